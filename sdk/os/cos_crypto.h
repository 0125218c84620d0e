// Block cipher contexts: Blowfish run with 2 rounds (type 0), DES (type 1)
// and triple-DES EDE (type 2), 64-bit blocks, enciphered in place.
//
// Contract: Cos_CreateCrypto hands out one zeroed allocation (COS_MALLOCCLR)
// that only Cos_DeleteCrypto frees. The type is not stored in the context:
// callers pass it to the single-block operations and use the Cos_CryptoBF_
// buffer operations only with Blowfish contexts. Nothing writes to a context
// after creation, so any number of threads may use one context at once
// without a lock; deleting it while in use is the caller's affair.
//
// The Blowfish form keys and uses only P[0] to P[3] and so differs from
// standard 16-round Blowfish; every configuration file and HTTP body of the
// SDK depends on exactly this form. Keys are never logged.
#pragma once

#include <cstdint>

enum EN_COS_CRYPTO_TYPE : int32_t {
    EN_COS_CRYPTO_BF = 0,    // Blowfish, 2 rounds
    EN_COS_CRYPTO_DES = 1,   // DES, FIPS 46-3
    EN_COS_CRYPTO_DES3 = 2,  // triple-DES EDE with three keys
};

constexpr uint32_t COS_CRYPTO_BLOCK = 8;
constexpr uint32_t COS_BF_ROUNDS = 2;
constexpr uint32_t COS_BF_PWORDS = 18;
constexpr uint32_t COS_DES_ROUNDS = 16;
constexpr int32_t COS_DES_KEYLEN = 8;
constexpr int32_t COS_DES3_KEYLEN = 24;

// A DES round key packed as two words: the even 6-bit key groups (1, 3, 5, 7
// of the standard's numbering) in the low 6 bits of each byte of word 0, the
// odd groups likewise in word 1, matching how a round expands R.
using COS_DES_ROUNDKEY = uint32_t[2];

struct stru_COS_CRYPTO {
    union {
        struct {
            uint32_t auiP[COS_BF_PWORDS];  // only P[0..3] keyed and used
            uint32_t auiS[4][256];
        } stBf;
        struct {
            COS_DES_ROUNDKEY astEnc[COS_DES_ROUNDS];
            COS_DES_ROUNDKEY astDec[COS_DES_ROUNDS];
        } stDes;
        struct {
            COS_DES_ROUNDKEY astEnc[3 * COS_DES_ROUNDS];  // K1, K2 reversed, K3
            COS_DES_ROUNDKEY astDec[3 * COS_DES_ROUNDS];  // K3 reversed, K2, K1 reversed
        } stDes3;
    };
};
using COS_CRYPTO = stru_COS_CRYPTO *;

// A new context, or NULL (NULL key; Blowfish key length 0 or less; DES key
// shorter than 8 or triple-DES key shorter than 24 bytes; no memory). Any
// other type code gives a zeroed context without a key.
COS_CRYPTO Cos_CreateCrypto(const unsigned char *pucKey, int32_t iKeyLen, int32_t iType);
void Cos_DeleteCrypto(COS_CRYPTO hCryptoCtx);

// Blowfish ECB in place. Encr pads the data with spaces up to a multiple of
// 8 (the caller leaves room for up to 7 bytes) and returns the enciphered
// length; 0 for a NULL context or buffer or a length of 0 or less.
int32_t Cos_CryptoBF_Encr(COS_CRYPTO hCryptoCtx, unsigned char *pucBuf, int32_t iLen);
// 0 deciphered (pad spaces stay); 1 for a length that is negative or not a
// multiple of 8 (buffer untouched); 2 for a NULL context or buffer.
uint32_t Cos_CryptoBF_Decr(COS_CRYPTO hCryptoCtx, unsigned char *pucBuf, int32_t iLen);

// One 8-byte block in place with the cipher of the given type; any other
// type does nothing.
void Cos_CryptoEncrBlock(COS_CRYPTO hCryptoCtx, unsigned char *pucBlock, int32_t iType);
void Cos_CryptoDecrBlock(COS_CRYPTO hCryptoCtx, unsigned char *pucBlock, int32_t iType);

// Per-cipher operations; blocks are two big-endian 32-bit halves.
void Cos_BfSetKey(COS_CRYPTO hCryptoCtx, const unsigned char *pucKey, int32_t iKeyLen);
void Cos_BfEncrBlock(COS_CRYPTO hCryptoCtx, unsigned char *pucBlock);
void Cos_BfDecrBlock(COS_CRYPTO hCryptoCtx, unsigned char *pucBlock);
void Cos_DesSetKey(COS_CRYPTO hCryptoCtx, const unsigned char *pucKey);
void Cos_DesEncrBlock(COS_CRYPTO hCryptoCtx, unsigned char *pucBlock);
void Cos_DesDecrBlock(COS_CRYPTO hCryptoCtx, unsigned char *pucBlock);
void Cos_Des3SetKey3(COS_CRYPTO hCryptoCtx, const unsigned char *pucK1, const unsigned char *pucK2,
                     const unsigned char *pucK3);
void Cos_Des3SetKey2(COS_CRYPTO hCryptoCtx, const unsigned char *pucK1, const unsigned char *pucK2);
void Cos_Des3EncrBlock(COS_CRYPTO hCryptoCtx, unsigned char *pucBlock);
void Cos_Des3DecrBlock(COS_CRYPTO hCryptoCtx, unsigned char *pucBlock);

// Cipher cores (no argument checks; the operations above check).
void Bf_SetKey(COS_CRYPTO hCryptoCtx, const unsigned char *pucKey, int32_t iKeyLen);
void Bf_Encrypt(const stru_COS_CRYPTO *pstCtx, uint32_t *puiLeft, uint32_t *puiRight);
void Bf_Decrypt(const stru_COS_CRYPTO *pstCtx, uint32_t *puiLeft, uint32_t *puiRight);
void Des_SetKey(COS_DES_ROUNDKEY *pastRoundKeys, const unsigned char *pucKey);
void Des_CryptEcb(const COS_DES_ROUNDKEY *pastSchedule, const unsigned char *pucIn, unsigned char *pucOut);
void Des3_CryptEcb(const COS_DES_ROUNDKEY *pastSchedule, const unsigned char *pucIn, unsigned char *pucOut);
