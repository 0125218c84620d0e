// MD5 and HMAC-MD5 (see cos_md5.h for the contract). Words are read and the
// digest written little-endian whatever the host order.
#include "cos_md5.h"

#include <cstring>

#include "cos_file.h"
#include "cos_log.h"

namespace {

// Cos_Md5File reads the file through a stack buffer of this size, so its memory use does not grow
// with the file.
constexpr uint32_t kFilePiece = 1024;  // read size of Cos_Md5File
// RFC 2104's inner and outer pad bytes; each is XORed with every byte of the 64-byte key block to
// make the two pads kept in the context.
constexpr unsigned char kIpadByte = 0x36;
constexpr unsigned char kOpadByte = 0x5C;

// Builds a word from four bytes, lowest first: bytes 01 02 03 04 give 0x04030201 on any host.
inline uint32_t LoadLe32(const unsigned char *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}
// The inverse of LoadLe32, writing the lowest byte first; Md5Finish uses it for the bit length and
// for the digest words.
inline void StoreLe32(unsigned char *p, uint32_t v) {
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
    p[2] = static_cast<unsigned char>(v >> 16);
    p[3] = static_cast<unsigned char>(v >> 24);
}

// n is always one of the round shifts (4 to 23) and never 0, so the right shift by 32 - n stays
// below the word width.
inline uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }

// Word k of a block. On a little-endian host a plain (unaligned) load.
inline uint32_t Word(const unsigned char *p, unsigned k) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // memcpy rather than a pointer cast, so blocks at any alignment, such as caller data passed
    // straight through Md5Add, are read without undefined behaviour.
    uint32_t v;
    memcpy(&v, p + 4 * k, sizeof(v));
    return v;
#else
    // Hosts of other or unknown byte order assemble the word byte by byte, which gives the same
    // value.
    return LoadLe32(p + 4 * k);
#endif
}

// The RFC's steps, arranged for a short dependency chain: the word and the
// constant are added to a first (a is four steps old, so that sum is ready
// early), then the parts of f that do not wait for b (the newest value).
// G's two terms have no bit in common, so their OR is their sum and the term
// without b is added early. Same bits as the RFC's forms.
#define MD5_F(a, b, c, d, k, t, s)                 \
    (a) += Word(p, k) + (t);                        \
    (a) += (d) ^ ((b) & ((c) ^ (d)));               \
    (a) = Rotl((a), (s)) + (b)
#define MD5_G(a, b, c, d, k, t, s)                 \
    (a) += Word(p, k) + (t) + ((c) & ~(d));         \
    (a) += (b) & (d);                               \
    (a) = Rotl((a), (s)) + (b)
// H is a plain three-way XOR; the grouping only combines c and d before b, the newest value, is
// needed.
#define MD5_H(a, b, c, d, k, t, s)                 \
    (a) += Word(p, k) + (t);                        \
    (a) += (b) ^ ((c) ^ (d));                       \
    (a) = Rotl((a), (s)) + (b)
#define MD5_I(a, b, c, d, k, t, s)                 \
    (a) += Word(p, k) + (t);                        \
    (a) += (c) ^ ((b) | ~(d));                      \
    (a) = Rotl((a), (s)) + (b)

// Compresses n whole blocks; the state stays in registers between them.
void Md5Blocks(uint32_t st[4], const unsigned char *p, size_t n) {
    // The state is copied into locals so it can stay in registers across all n blocks; st is
    // written only once, at the end.
    uint32_t a = st[0];
    uint32_t b = st[1];
    uint32_t c = st[2];
    uint32_t d = st[3];
    // n == 0 leaves the state unchanged, which Md5Add relies on when fewer than 64 bytes remain.
    for (; n != 0; --n, p += COS_MD5_BLOCK_LEN) {
        // The block's inputs are kept so the 64 steps' result can be added back to them at the
        // end.
        const uint32_t a0 = a;
        const uint32_t b0 = b;
        const uint32_t c0 = c;
        const uint32_t d0 = d;

        // The roles rotate each step: the register just written becomes b of the next call, so
        // every four steps write each register once.
        MD5_F(a, b, c, d, 0, 0xd76aa478, 7);
        MD5_F(d, a, b, c, 1, 0xe8c7b756, 12);
        MD5_F(c, d, a, b, 2, 0x242070db, 17);
        MD5_F(b, c, d, a, 3, 0xc1bdceee, 22);
        MD5_F(a, b, c, d, 4, 0xf57c0faf, 7);
        MD5_F(d, a, b, c, 5, 0x4787c62a, 12);
        MD5_F(c, d, a, b, 6, 0xa8304613, 17);
        MD5_F(b, c, d, a, 7, 0xfd469501, 22);
        MD5_F(a, b, c, d, 8, 0x698098d8, 7);
        MD5_F(d, a, b, c, 9, 0x8b44f7af, 12);
        MD5_F(c, d, a, b, 10, 0xffff5bb1, 17);
        MD5_F(b, c, d, a, 11, 0x895cd7be, 22);
        MD5_F(a, b, c, d, 12, 0x6b901122, 7);
        MD5_F(d, a, b, c, 13, 0xfd987193, 12);
        MD5_F(c, d, a, b, 14, 0xa679438e, 17);
        MD5_F(b, c, d, a, 15, 0x49b40821, 22);

        // The second round reads words (1 + 5i) mod 16: 1, 6, 11, 0, 5, and so on.
        MD5_G(a, b, c, d, 1, 0xf61e2562, 5);
        MD5_G(d, a, b, c, 6, 0xc040b340, 9);
        MD5_G(c, d, a, b, 11, 0x265e5a51, 14);
        MD5_G(b, c, d, a, 0, 0xe9b6c7aa, 20);
        MD5_G(a, b, c, d, 5, 0xd62f105d, 5);
        MD5_G(d, a, b, c, 10, 0x02441453, 9);
        MD5_G(c, d, a, b, 15, 0xd8a1e681, 14);
        MD5_G(b, c, d, a, 4, 0xe7d3fbc8, 20);
        MD5_G(a, b, c, d, 9, 0x21e1cde6, 5);
        MD5_G(d, a, b, c, 14, 0xc33707d6, 9);
        MD5_G(c, d, a, b, 3, 0xf4d50d87, 14);
        MD5_G(b, c, d, a, 8, 0x455a14ed, 20);
        MD5_G(a, b, c, d, 13, 0xa9e3e905, 5);
        MD5_G(d, a, b, c, 2, 0xfcefa3f8, 9);
        MD5_G(c, d, a, b, 7, 0x676f02d9, 14);
        MD5_G(b, c, d, a, 12, 0x8d2a4c8a, 20);

        // The third round reads words (5 + 3i) mod 16: 5, 8, 11, 14, 1, and so on.
        MD5_H(a, b, c, d, 5, 0xfffa3942, 4);
        MD5_H(d, a, b, c, 8, 0x8771f681, 11);
        MD5_H(c, d, a, b, 11, 0x6d9d6122, 16);
        MD5_H(b, c, d, a, 14, 0xfde5380c, 23);
        MD5_H(a, b, c, d, 1, 0xa4beea44, 4);
        MD5_H(d, a, b, c, 4, 0x4bdecfa9, 11);
        MD5_H(c, d, a, b, 7, 0xf6bb4b60, 16);
        MD5_H(b, c, d, a, 10, 0xbebfbc70, 23);
        MD5_H(a, b, c, d, 13, 0x289b7ec6, 4);
        MD5_H(d, a, b, c, 0, 0xeaa127fa, 11);
        MD5_H(c, d, a, b, 3, 0xd4ef3085, 16);
        MD5_H(b, c, d, a, 6, 0x04881d05, 23);
        MD5_H(a, b, c, d, 9, 0xd9d4d039, 4);
        MD5_H(d, a, b, c, 12, 0xe6db99e5, 11);
        MD5_H(c, d, a, b, 15, 0x1fa27cf8, 16);
        MD5_H(b, c, d, a, 2, 0xc4ac5665, 23);

        // The fourth round reads words 7i mod 16: 0, 7, 14, 5, 12, and so on.
        MD5_I(a, b, c, d, 0, 0xf4292244, 6);
        MD5_I(d, a, b, c, 7, 0x432aff97, 10);
        MD5_I(c, d, a, b, 14, 0xab9423a7, 15);
        MD5_I(b, c, d, a, 5, 0xfc93a039, 21);
        MD5_I(a, b, c, d, 12, 0x655b59c3, 6);
        MD5_I(d, a, b, c, 3, 0x8f0ccc92, 10);
        MD5_I(c, d, a, b, 10, 0xffeff47d, 15);
        MD5_I(b, c, d, a, 1, 0x85845dd1, 21);
        MD5_I(a, b, c, d, 8, 0x6fa87e4f, 6);
        MD5_I(d, a, b, c, 15, 0xfe2ce6e0, 10);
        MD5_I(c, d, a, b, 6, 0xa3014314, 15);
        MD5_I(b, c, d, a, 13, 0x4e0811a1, 21);
        MD5_I(a, b, c, d, 4, 0xf7537e82, 6);
        MD5_I(d, a, b, c, 11, 0xbd3af235, 10);
        MD5_I(c, d, a, b, 2, 0x2ad7d2bb, 15);
        MD5_I(b, c, d, a, 9, 0xeb86d391, 21);

        // The sums wrap modulo 2^32 through unsigned arithmetic, which the algorithm requires.
        a += a0;
        b += b0;
        c += c0;
        d += d0;
    }
    st[0] = a;
    st[1] = b;
    st[2] = c;
    st[3] = d;
}

#undef MD5_F
#undef MD5_G
#undef MD5_H
#undef MD5_I

// Only the count and the state are reset; the pads are left alone, so HMAC can reset between its
// inner and outer hash and keep them.
void Md5Reset(stru_COS_MD5_CTX *c) {
    c->auiCount[0] = 0;
    c->auiCount[1] = 0;
    c->auiState[0] = 0x67452301;
    c->auiState[1] = 0xEFCDAB89;
    c->auiState[2] = 0x98BADCFE;
    c->auiState[3] = 0x10325476;
}

void Md5Add(stru_COS_MD5_CTX *c, const unsigned char *p, uint32_t len) {
    // The bytes waiting in aucBuffer follow from the low count word alone, because 2^32 is a
    // multiple of 64.
    const uint32_t used = c->auiCount[0] % COS_MD5_BLOCK_LEN;
    c->auiCount[0] += len;
    // A wrapped addition leaves the low word below len, e.g. 0xFFFFFFF0 + 0x20 = 0x10 < 0x20, so
    // the high word takes the carry.
    if (c->auiCount[0] < len) ++c->auiCount[1];
    if (used != 0) {
        const uint32_t room = COS_MD5_BLOCK_LEN - used;
        // With 60 bytes waiting, 3 new bytes only join the buffer; 10 new bytes complete the block
        // with 4 and carry 6 onward.
        if (len < room) {
            memcpy(c->aucBuffer + used, p, len);
            return;
        }
        memcpy(c->aucBuffer + used, p, room);
        Md5Blocks(c->auiState, c->aucBuffer, 1);
        p += room;
        len -= room;
    }
    // Whole blocks are compressed straight from the caller's memory; the tail, under 64 bytes,
    // moves to the start of the buffer.
    const uint32_t whole = len / COS_MD5_BLOCK_LEN;
    Md5Blocks(c->auiState, p, whole);
    p += whole * COS_MD5_BLOCK_LEN;
    len -= whole * COS_MD5_BLOCK_LEN;
    memcpy(c->aucBuffer, p, len);
}

void Md5Finish(stru_COS_MD5_CTX *c, unsigned char *out) {
    // The bit length is the 64-bit byte count times 8; bits shifted out of the top give the length
    // modulo 2^64.
    const uint64_t bits = ((static_cast<uint64_t>(c->auiCount[1]) << 32) | c->auiCount[0]) << 3;
    const uint32_t used = c->auiCount[0] % COS_MD5_BLOCK_LEN;
    // The padding is 0x80 followed by zeros; padLen is at most 64 (when 56 bytes are waiting), so
    // this buffer always holds it.
    unsigned char pad[2 * COS_MD5_BLOCK_LEN] = {0x80};
    // Brings the count to 56 mod 64 so the 8 length bytes end a block: 10 waiting bytes take 46
    // pad bytes, 60 take 60, giving two final blocks.
    const uint32_t padLen = (used < 56 ? 56 : 120) - used;
    unsigned char lenBytes[8];
    StoreLe32(lenBytes, static_cast<uint32_t>(bits));
    StoreLe32(lenBytes + 4, static_cast<uint32_t>(bits >> 32));
    // These calls also raise the count, but bits was taken before them, so the length field covers
    // only the message.
    Md5Add(c, pad, padLen);
    Md5Add(c, lenBytes, sizeof(lenBytes));
    // After the length the buffer is empty, so the state is final; the context needs a reset
    // before it is used again.
    for (uint32_t i = 0; i < 4; ++i) StoreLe32(out + 4 * i, c->auiState[i]);
}

}  // namespace

// The bare compression: no padding and no count update, and pucBlock must hold 64 bytes.
void Cos_Md5Transform(uint32_t auiState[4], const unsigned char *pucBlock) { Md5Blocks(auiState, pucBlock, 1); }

void Cos_Md5Init(stru_COS_MD5_CTX *pstCtx) {
    COS_CHECK_PTR_VOID(COS_LOGSTR, pstCtx);
    Md5Reset(pstCtx);
}

void Cos_Md5Update(stru_COS_MD5_CTX *pstCtx, const unsigned char *pucData, int32_t iLen) {
    // The length is checked before the pointers, so a NULL buffer with length 0 passes without a
    // log.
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

// NULL data with a positive length is logged and skipped inside Cos_Md5Update, leaving the digest
// of no input.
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
    // A key longer than a block is replaced by its 16-byte digest with zeros after it; a shorter
    // key is zero-padded; a NULL key or a length of 0 or less copies nothing.
    if (iKeyLen > static_cast<int32_t>(COS_MD5_BLOCK_LEN)) {
        Cos_Md5Digest(pucKey, iKeyLen, aucKey);
    } else if (iKeyLen > 0 && pucKey != nullptr) {
        memcpy(aucKey, pucKey, static_cast<size_t>(iKeyLen));
    }
    for (uint32_t i = 0; i < COS_MD5_BLOCK_LEN; ++i) {
        pstCtx->aucIpad[i] = static_cast<unsigned char>(aucKey[i] ^ kIpadByte);
        pstCtx->aucOpad[i] = static_cast<unsigned char>(aucKey[i] ^ kOpadByte);
    }
    // explicit_bzero, so the wipe of the key copy cannot be removed as a dead store.
    explicit_bzero(aucKey, sizeof(aucKey));
    Md5Reset(pstCtx);
    // The inner hash starts with the whole ipad block, so caller data begins on a block boundary.
    Md5Add(pstCtx, pstCtx->aucIpad, COS_MD5_BLOCK_LEN);
}

void Cos_HmacMd5Update(stru_COS_MD5_CTX *pstCtx, const unsigned char *pucData, int32_t iLen) {
    // Cos_Md5Update's checks and its rule for lengths of 0 or less apply unchanged.
    Cos_Md5Update(pstCtx, pucData, iLen);
}

void Cos_HmacMd5Final(stru_COS_MD5_CTX *pstCtx, unsigned char aucDigest[COS_MD5_DIGEST_LEN]) {
    COS_CHECK_PTR_VOID(COS_LOGSTR, pstCtx);
    COS_CHECK_PTR_VOID(COS_LOGSTR, aucDigest);
    unsigned char aucInner[COS_MD5_DIGEST_LEN];
    // The inner digest covers ipad and the data; the same context then hashes opad followed by
    // that digest, using the pads that survived Md5Reset.
    Md5Finish(pstCtx, aucInner);
    Md5Reset(pstCtx);
    Md5Add(pstCtx, pstCtx->aucOpad, COS_MD5_BLOCK_LEN);
    Md5Add(pstCtx, aucInner, COS_MD5_DIGEST_LEN);
    Md5Finish(pstCtx, aucDigest);
    // Once the pads are wiped, the context cannot produce another HMAC until Cos_HmacMd5Init runs
    // again.
    explicit_bzero(pstCtx->aucIpad, sizeof(pstCtx->aucIpad));
    explicit_bzero(pstCtx->aucOpad, sizeof(pstCtx->aucOpad));
}

// Runs on a stack context, so nothing of the key outlives the call beyond what Final wipes.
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
    // An open failure returns before any hashing and leaves the digest untouched.
    if (Cos_FileOpen(pucPath, EN_COS_FILE_FLAG_RD | EN_COS_FILE_FLAG_BIN, &hFile) != COS_OK) return 1;
    stru_COS_MD5_CTX stCtx;
    Md5Reset(&stCtx);
    unsigned char aucPiece[kFilePiece];
    uint32_t uiRet = COS_OK;
    for (;;) {
        uint32_t uiLen = sizeof(aucPiece);
        // uiLen is in and out: the piece's capacity goes in, the bytes read come out, and 0 ends
        // the loop at end of file.
        if (Cos_FileRead(hFile, aucPiece, &uiLen) != COS_OK) {
            uiRet = COS_ERR_PARAM;  // 2: the read failed part-way
            break;
        }
        if (uiLen == 0) break;
        Md5Add(&stCtx, aucPiece, uiLen);
    }
    Cos_FileClose(hFile);
    // After a read error the digest is never written; the context is wiped in every case because
    // it held file data.
    if (uiRet == COS_OK) Md5Finish(&stCtx, aucDigest);
    explicit_bzero(&stCtx, sizeof(stCtx));
    return uiRet;
}
