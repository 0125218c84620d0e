// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104), no outside library.
//
// Contract: the functions keep no state outside the caller's context; the
// one-shot forms use a context on the stack, so any thread may call them at
// any time. Digests are 16 raw bytes; callers format text themselves. HMAC
// keys stay in the caller's context (pads) and are wiped by the Final calls.
#pragma once

#include <cstdint>

constexpr uint32_t COS_MD5_DIGEST_LEN = 16;
constexpr uint32_t COS_MD5_BLOCK_LEN = 64;

struct stru_COS_MD5_CTX {
    uint32_t auiCount[2];  // bytes hashed: low, high word
    uint32_t auiState[4];  // A, B, C, D
    unsigned char aucBuffer[COS_MD5_BLOCK_LEN];
    unsigned char aucIpad[COS_MD5_BLOCK_LEN];  // HMAC only
    unsigned char aucOpad[COS_MD5_BLOCK_LEN];  // HMAC only
};

void Cos_Md5Init(stru_COS_MD5_CTX *pstCtx);
// A length of 0 or less leaves the context unchanged.
void Cos_Md5Update(stru_COS_MD5_CTX *pstCtx, const unsigned char *pucData, int32_t iLen);
void Cos_Md5Final(stru_COS_MD5_CTX *pstCtx, unsigned char aucDigest[COS_MD5_DIGEST_LEN]);
// The compression of one 64-byte block into the state.
void Cos_Md5Transform(uint32_t auiState[4], const unsigned char *pucBlock);

void Cos_Md5Digest(const unsigned char *pucData, int32_t iLen, unsigned char aucDigest[COS_MD5_DIGEST_LEN]);
// 0 with the digest of the file's bytes; 1 when it cannot be opened for
// reading, 2 after a read error (or for a NULL argument, logged).
uint32_t Cos_Md5File(const char *pucPath, unsigned char aucDigest[COS_MD5_DIGEST_LEN]);

void Cos_HmacMd5Init(stru_COS_MD5_CTX *pstCtx, const unsigned char *pucKey, int32_t iKeyLen);
void Cos_HmacMd5Update(stru_COS_MD5_CTX *pstCtx, const unsigned char *pucData, int32_t iLen);
void Cos_HmacMd5Final(stru_COS_MD5_CTX *pstCtx, unsigned char aucDigest[COS_MD5_DIGEST_LEN]);
void Cos_HmacMd5(const unsigned char *pucKey, int32_t iKeyLen, const unsigned char *pucData, int32_t iLen,
                 unsigned char aucDigest[COS_MD5_DIGEST_LEN]);
