// MD5 and HMAC-MD5 (see cos_md5.h for the contract). Words are read and the
// digest written little-endian whatever the host order.
#include "cos_md5.h"

#include <cstring>

#include "cos_file.h"
#include "cos_log.h"

namespace {

constexpr uint32_t kFilePiece = 1024;  // read size of Cos_Md5File
constexpr unsigned char kIpadByte = 0x36;
constexpr unsigned char kOpadByte = 0x5C;

inline uint32_t LoadLe32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
inline void StoreLe32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// The RFC's auxiliary functions; F and G in the forms with one operation
// fewer, which give the same bits.
inline uint32_t F(uint32_t x, uint32_t y, uint32_t z) { return z ^ (x & (y ^ z)); }
inline uint32_t G(uint32_t x, uint32_t y, uint32_t z) { return y ^ (z & (x ^ y)); }
inline uint32_t H(uint32_t x, uint32_t y, uint32_t z) { return x ^ y ^ z; }
inline uint32_t I(uint32_t x, uint32_t y, uint32_t z) { return y ^ (x | ~z); }
inline uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

#define MD5_STEP(f, a, b, c, d, xk, t, s) (a) = (b) + Rotl((a) + f((b), (c), (d)) + (xk) + (t), (s))

void Md5Reset(stru_COS_MD5_CTX *c) {
    c->auiCount[0] = 0;
    c->auiCount[1] = 0;
    c->auiState[0] = 0x67452301;
    c->auiState[1] = 0xEFCDAB89;
    c->auiState[2] = 0x98BADCFE;
    c->auiState[3] = 0x10325476;
}

void Md5Add(stru_COS_MD5_CTX *c, const unsigned char *p, uint32_t len) {
    const uint32_t used = c->auiCount[0] % COS_MD5_BLOCK_LEN;
    c->auiCount[0] += len;
    if (c->auiCount[0] < len) ++c->auiCount[1];
    if (used != 0) {
        const uint32_t room = COS_MD5_BLOCK_LEN - used;
        if (len < room) {
            memcpy(c->aucBuffer + used, p, len);
            return;
        }
        memcpy(c->aucBuffer + used, p, room);
        Cos_Md5Transform(c->auiState, c->aucBuffer);
        p += room;
        len -= room;
    }
    for (; len >= COS_MD5_BLOCK_LEN; p += COS_MD5_BLOCK_LEN, len -= COS_MD5_BLOCK_LEN) {
        Cos_Md5Transform(c->auiState, p);
    }
    memcpy(c->aucBuffer, p, len);
}

void Md5Finish(stru_COS_MD5_CTX *c, unsigned char *out) {
    const uint64_t bits = ((static_cast<uint64_t>(c->auiCount[1]) << 32) | c->auiCount[0]) << 3;
    const uint32_t used = c->auiCount[0] % COS_MD5_BLOCK_LEN;
    unsigned char pad[2 * COS_MD5_BLOCK_LEN] = {0x80};
    const uint32_t padLen = (used < 56 ? 56 : 120) - used;
    unsigned char lenBytes[8];
    StoreLe32(lenBytes, static_cast<uint32_t>(bits));
    StoreLe32(lenBytes + 4, static_cast<uint32_t>(bits >> 32));
    Md5Add(c, pad, padLen);
    Md5Add(c, lenBytes, sizeof(lenBytes));
    for (uint32_t i = 0; i < 4; ++i) StoreLe32(out + 4 * i, c->auiState[i]);
}

}  // namespace

void Cos_Md5Transform(uint32_t auiState[4], const unsigned char *pucBlock) {
    uint32_t x[16];
    for (uint32_t i = 0; i < 16; ++i) x[i] = LoadLe32(pucBlock + 4 * i);
    uint32_t a = auiState[0];
    uint32_t b = auiState[1];
    uint32_t c = auiState[2];
    uint32_t d = auiState[3];

    MD5_STEP(F, a, b, c, d, x[0], 0xd76aa478, 7);
    MD5_STEP(F, d, a, b, c, x[1], 0xe8c7b756, 12);
    MD5_STEP(F, c, d, a, b, x[2], 0x242070db, 17);
    MD5_STEP(F, b, c, d, a, x[3], 0xc1bdceee, 22);
    MD5_STEP(F, a, b, c, d, x[4], 0xf57c0faf, 7);
    MD5_STEP(F, d, a, b, c, x[5], 0x4787c62a, 12);
    MD5_STEP(F, c, d, a, b, x[6], 0xa8304613, 17);
    MD5_STEP(F, b, c, d, a, x[7], 0xfd469501, 22);
    MD5_STEP(F, a, b, c, d, x[8], 0x698098d8, 7);
    MD5_STEP(F, d, a, b, c, x[9], 0x8b44f7af, 12);
    MD5_STEP(F, c, d, a, b, x[10], 0xffff5bb1, 17);
    MD5_STEP(F, b, c, d, a, x[11], 0x895cd7be, 22);
    MD5_STEP(F, a, b, c, d, x[12], 0x6b901122, 7);
    MD5_STEP(F, d, a, b, c, x[13], 0xfd987193, 12);
    MD5_STEP(F, c, d, a, b, x[14], 0xa679438e, 17);
    MD5_STEP(F, b, c, d, a, x[15], 0x49b40821, 22);

    MD5_STEP(G, a, b, c, d, x[1], 0xf61e2562, 5);
    MD5_STEP(G, d, a, b, c, x[6], 0xc040b340, 9);
    MD5_STEP(G, c, d, a, b, x[11], 0x265e5a51, 14);
    MD5_STEP(G, b, c, d, a, x[0], 0xe9b6c7aa, 20);
    MD5_STEP(G, a, b, c, d, x[5], 0xd62f105d, 5);
    MD5_STEP(G, d, a, b, c, x[10], 0x02441453, 9);
    MD5_STEP(G, c, d, a, b, x[15], 0xd8a1e681, 14);
    MD5_STEP(G, b, c, d, a, x[4], 0xe7d3fbc8, 20);
    MD5_STEP(G, a, b, c, d, x[9], 0x21e1cde6, 5);
    MD5_STEP(G, d, a, b, c, x[14], 0xc33707d6, 9);
    MD5_STEP(G, c, d, a, b, x[3], 0xf4d50d87, 14);
    MD5_STEP(G, b, c, d, a, x[8], 0x455a14ed, 20);
    MD5_STEP(G, a, b, c, d, x[13], 0xa9e3e905, 5);
    MD5_STEP(G, d, a, b, c, x[2], 0xfcefa3f8, 9);
    MD5_STEP(G, c, d, a, b, x[7], 0x676f02d9, 14);
    MD5_STEP(G, b, c, d, a, x[12], 0x8d2a4c8a, 20);

    MD5_STEP(H, a, b, c, d, x[5], 0xfffa3942, 4);
    MD5_STEP(H, d, a, b, c, x[8], 0x8771f681, 11);
    MD5_STEP(H, c, d, a, b, x[11], 0x6d9d6122, 16);
    MD5_STEP(H, b, c, d, a, x[14], 0xfde5380c, 23);
    MD5_STEP(H, a, b, c, d, x[1], 0xa4beea44, 4);
    MD5_STEP(H, d, a, b, c, x[4], 0x4bdecfa9, 11);
    MD5_STEP(H, c, d, a, b, x[7], 0xf6bb4b60, 16);
    MD5_STEP(H, b, c, d, a, x[10], 0xbebfbc70, 23);
    MD5_STEP(H, a, b, c, d, x[13], 0x289b7ec6, 4);
    MD5_STEP(H, d, a, b, c, x[0], 0xeaa127fa, 11);
    MD5_STEP(H, c, d, a, b, x[3], 0xd4ef3085, 16);
    MD5_STEP(H, b, c, d, a, x[6], 0x04881d05, 23);
    MD5_STEP(H, a, b, c, d, x[9], 0xd9d4d039, 4);
    MD5_STEP(H, d, a, b, c, x[12], 0xe6db99e5, 11);
    MD5_STEP(H, c, d, a, b, x[15], 0x1fa27cf8, 16);
    MD5_STEP(H, b, c, d, a, x[2], 0xc4ac5665, 23);

    MD5_STEP(I, a, b, c, d, x[0], 0xf4292244, 6);
    MD5_STEP(I, d, a, b, c, x[7], 0x432aff97, 10);
    MD5_STEP(I, c, d, a, b, x[14], 0xab9423a7, 15);
    MD5_STEP(I, b, c, d, a, x[5], 0xfc93a039, 21);
    MD5_STEP(I, a, b, c, d, x[12], 0x655b59c3, 6);
    MD5_STEP(I, d, a, b, c, x[3], 0x8f0ccc92, 10);
    MD5_STEP(I, c, d, a, b, x[10], 0xffeff47d, 15);
    MD5_STEP(I, b, c, d, a, x[1], 0x85845dd1, 21);
    MD5_STEP(I, a, b, c, d, x[8], 0x6fa87e4f, 6);
    MD5_STEP(I, d, a, b, c, x[15], 0xfe2ce6e0, 10);
    MD5_STEP(I, c, d, a, b, x[6], 0xa3014314, 15);
    MD5_STEP(I, b, c, d, a, x[13], 0x4e0811a1, 21);
    MD5_STEP(I, a, b, c, d, x[4], 0xf7537e82, 6);
    MD5_STEP(I, d, a, b, c, x[11], 0xbd3af235, 10);
    MD5_STEP(I, c, d, a, b, x[2], 0x2ad7d2bb, 15);
    MD5_STEP(I, b, c, d, a, x[9], 0xeb86d391, 21);

    auiState[0] += a;
    auiState[1] += b;
    auiState[2] += c;
    auiState[3] += d;
}

void Cos_Md5Init(stru_COS_MD5_CTX *pstCtx) {
    COS_CHECK_PTR_VOID(COS_LOGSTR, pstCtx);
    Md5Reset(pstCtx);
}

void Cos_Md5Update(stru_COS_MD5_CTX *pstCtx, const unsigned char *pucData, int32_t iLen) {
    if (iLen <= 0) return;
    COS_CHECK_PTR_VOID(COS_LOGSTR, pstCtx);
    COS_CHECK_PTR_VOID(COS_LOGSTR, pucData);
    Md5Add(pstCtx, pucData, static_cast<uint32_t>(iLen));
}

void Cos_Md5Final(stru_COS_MD5_CTX *pstCtx, unsigned char aucDigest[COS_MD5_DIGEST_LEN]) {
    COS_CHECK_PTR_VOID(COS_LOGSTR, pstCtx);
    COS_CHECK_PTR_VOID(COS_LOGSTR, aucDigest);
    Md5Finish(pstCtx, aucDigest);
}

void Cos_Md5Digest(const unsigned char *pucData, int32_t iLen, unsigned char aucDigest[COS_MD5_DIGEST_LEN]) {
    COS_CHECK_PTR_VOID(COS_LOGSTR, aucDigest);
    stru_COS_MD5_CTX stCtx;
    Md5Reset(&stCtx);
    Cos_Md5Update(&stCtx, pucData, iLen);
    Md5Finish(&stCtx, aucDigest);
}

void Cos_HmacMd5Init(stru_COS_MD5_CTX *pstCtx, const unsigned char *pucKey, int32_t iKeyLen) {
    COS_CHECK_PTR_VOID(COS_LOGSTR, pstCtx);
    unsigned char aucKey[COS_MD5_BLOCK_LEN] = {0};
    if (iKeyLen > static_cast<int32_t>(COS_MD5_BLOCK_LEN)) {
        Cos_Md5Digest(pucKey, iKeyLen, aucKey);
    } else if (iKeyLen > 0 && pucKey != nullptr) {
        memcpy(aucKey, pucKey, static_cast<size_t>(iKeyLen));
    }
    for (uint32_t i = 0; i < COS_MD5_BLOCK_LEN; ++i) {
        pstCtx->aucIpad[i] = static_cast<unsigned char>(aucKey[i] ^ kIpadByte);
        pstCtx->aucOpad[i] = static_cast<unsigned char>(aucKey[i] ^ kOpadByte);
    }
    explicit_bzero(aucKey, sizeof(aucKey));
    Md5Reset(pstCtx);
    Md5Add(pstCtx, pstCtx->aucIpad, COS_MD5_BLOCK_LEN);
}

void Cos_HmacMd5Update(stru_COS_MD5_CTX *pstCtx, const unsigned char *pucData, int32_t iLen) {
    Cos_Md5Update(pstCtx, pucData, iLen);
}

void Cos_HmacMd5Final(stru_COS_MD5_CTX *pstCtx, unsigned char aucDigest[COS_MD5_DIGEST_LEN]) {
    COS_CHECK_PTR_VOID(COS_LOGSTR, pstCtx);
    COS_CHECK_PTR_VOID(COS_LOGSTR, aucDigest);
    unsigned char aucInner[COS_MD5_DIGEST_LEN];
    Md5Finish(pstCtx, aucInner);
    Md5Reset(pstCtx);
    Md5Add(pstCtx, pstCtx->aucOpad, COS_MD5_BLOCK_LEN);
    Md5Add(pstCtx, aucInner, COS_MD5_DIGEST_LEN);
    Md5Finish(pstCtx, aucDigest);
    explicit_bzero(pstCtx->aucIpad, sizeof(pstCtx->aucIpad));
    explicit_bzero(pstCtx->aucOpad, sizeof(pstCtx->aucOpad));
}

void Cos_HmacMd5(const unsigned char *pucKey, int32_t iKeyLen, const unsigned char *pucData, int32_t iLen,
                 unsigned char aucDigest[COS_MD5_DIGEST_LEN]) {
    COS_CHECK_PTR_VOID(COS_LOGSTR, aucDigest);
    stru_COS_MD5_CTX stCtx;
    Cos_HmacMd5Init(&stCtx, pucKey, iKeyLen);
    Cos_Md5Update(&stCtx, pucData, iLen);
    Cos_HmacMd5Final(&stCtx, aucDigest);
}

uint32_t Cos_Md5File(const char *pucPath, unsigned char aucDigest[COS_MD5_DIGEST_LEN]) {
    COS_CHECK_PTR(COS_LOGSTR, pucPath);
    COS_CHECK_PTR(COS_LOGSTR, aucDigest);
    COS_FILE hFile = nullptr;
    if (Cos_FileOpen(pucPath, EN_COS_FILE_FLAG_RD | EN_COS_FILE_FLAG_BIN, &hFile) != COS_OK) return 1;
    stru_COS_MD5_CTX stCtx;
    Md5Reset(&stCtx);
    unsigned char aucPiece[kFilePiece];
    uint32_t uiRet = COS_OK;
    for (;;) {
        uint32_t uiLen = sizeof(aucPiece);
        if (Cos_FileRead(hFile, aucPiece, &uiLen) != COS_OK) {
            uiRet = COS_ERR_PARAM;  // 2: the read failed part-way
            break;
        }
        if (uiLen == 0) break;
        Md5Add(&stCtx, aucPiece, uiLen);
    }
    Cos_FileClose(hFile);
    if (uiRet == COS_OK) Md5Finish(&stCtx, aucDigest);
    explicit_bzero(&stCtx, sizeof(stCtx));
    return uiRet;
}
