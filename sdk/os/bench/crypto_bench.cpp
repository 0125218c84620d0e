// Cipher and digest throughput against OpenSSL on 4096-byte buffers (the
// size of an HTTP body piece): 2-round Blowfish ECB against EVP bf-ecb
// (16 rounds), DES ECB against EVP des-ecb (both from the legacy
// provider), MD5 against EVP MD5. Ratios and targets are printed at the end
// (medians of the repetitions). Before the run, DES and MD5 outputs are
// checked once against OpenSSL's and Blowfish against its own inverse.
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cos_bench_ratio.h"
#include "cos_crypto.h"
#include "cos_md5.h"

namespace {

constexpr size_t kBufLen = 4096;
// Every benchmark encrypts this one buffer in place, so each iteration works on the previous
// iteration's ciphertext. The contents do not affect throughput, and the zero start is never
// checked.
std::array<unsigned char, kBufLen> g_buf{};
const unsigned char kKey[24] = {'k', 'o', 'v', 'r', 'i', 'm', '3', '9', '2', '0', 1, 2, 3, 4, 5, 6,
                                7,   8,   9,   10,  11,  12,  13,  14};

// Both key lengths match the EVP counterparts below: 10 key bytes for Blowfish and 8 for DES. Each
// side therefore reads the same leading bytes of kKey. Blowfish encrypts the whole buffer in one
// call, while DES is driven one block at a time.
void BenchCos(benchmark::State &state, int32_t type) {
    COS_CRYPTO ctx = Cos_CreateCrypto(kKey, type == EN_COS_CRYPTO_BF ? 10 : 8, type);
    for (auto _ : state) {
        if (type == EN_COS_CRYPTO_BF) {
            benchmark::DoNotOptimize(Cos_CryptoBF_Encr(ctx, g_buf.data(), static_cast<int32_t>(kBufLen)));
        } else {
            // Each step encrypts a whole block at off, so kBufLen has to be a multiple of
            // COS_CRYPTO_BLOCK or the last block would run past the buffer.
            for (size_t off = 0; off < kBufLen; off += COS_CRYPTO_BLOCK) Cos_DesEncrBlock(ctx, g_buf.data() + off);
        }
        // Makes the in-place writes count as observed, so the optimizer cannot drop the loop body.
        benchmark::ClobberMemory();
    }
    // For example, 1000 iterations report 4,096,000 bytes, and the library turns that into the
    // bytes-per-second figure the ratios compare.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufLen));
    Cos_DeleteCrypto(ctx);
}

// Initialization is split in two steps. The cipher is set first so the key length can be changed
// before the key is given; the second init then loads the key.
void BenchEvp(benchmark::State &state, const char *name, int keyLen) {
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    if (cipher == nullptr || ctx == nullptr) {
        // This happens when the legacy provider did not load. EVP_CIPHER_CTX_free and
        // EVP_CIPHER_free accept null, so cleanup below still runs.
        state.SkipWithError("legacy provider or cipher not available");
    } else {
        EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr);
        EVP_CIPHER_CTX_set_key_length(ctx, keyLen);
        EVP_EncryptInit_ex(ctx, nullptr, nullptr, kKey, nullptr);
        // With padding off, the context never adds a padding block. Each update over the 4096
        // bytes is plain ECB, like the library side.
        EVP_CIPHER_CTX_set_padding(ctx, 0);
        for (auto _ : state) {
            int outLen = 0;
            EVP_EncryptUpdate(ctx, g_buf.data(), &outLen, g_buf.data(), static_cast<int>(kBufLen));
            benchmark::DoNotOptimize(outLen);
            benchmark::ClobberMemory();
        }
        state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufLen));
    }
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
}

void BM_CosBf2Ecb(benchmark::State &state) { BenchCos(state, EN_COS_CRYPTO_BF); }
void BM_EvpBfEcb(benchmark::State &state) { BenchEvp(state, "BF-ECB", 10); }
void BM_CosDesEcb(benchmark::State &state) { BenchCos(state, EN_COS_CRYPTO_DES); }
void BM_EvpDesEcb(benchmark::State &state) { BenchEvp(state, "DES-ECB", 8); }

void BM_CosMd5(benchmark::State &state) {
    unsigned char digest[COS_MD5_DIGEST_LEN];
    for (auto _ : state) {
        Cos_Md5Digest(g_buf.data(), static_cast<int32_t>(kBufLen), digest);
        benchmark::DoNotOptimize(digest);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufLen));
}

void BM_EvpMd5(benchmark::State &state) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    // The digest is fetched once, outside the timed loop, so provider lookup is not measured.
    EVP_MD *md5 = EVP_MD_fetch(nullptr, "MD5", nullptr);
    if (md5 == nullptr) {
        state.SkipWithError("MD5 not available");
        return;
    }
    for (auto _ : state) {
        // A failed digest stops the loop at once rather than timing failures.
        if (EVP_Digest(g_buf.data(), kBufLen, digest, &len, md5, nullptr) != 1) {
            state.SkipWithError("EVP_Digest failed");
            break;
        }
        benchmark::DoNotOptimize(digest);
    }
    EVP_MD_free(md5);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBufLen));
}

std::array<unsigned char, kBufLen> Pattern() {
    std::array<unsigned char, kBufLen> b{};
    // Byte i is (i*131+7) mod 256, so i=0 gives 7 and i=2 gives 269-256=13. Because 131 is odd,
    // every run of 256 bytes holds each value once.
    for (size_t i = 0; i < kBufLen; ++i) b[i] = static_cast<unsigned char>(i * 131 + 7);
    return b;
}

bool EvpEncrypt(const char *name, int keyLen, unsigned char *buf) {
    EVP_CIPHER *cipher = EVP_CIPHER_fetch(nullptr, name, nullptr);
    EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
    int outLen = 0;
    // The && chain stops at the first step that does not return 1. It also requires all 4096 bytes
    // out in one update. The frees run either way.
    const bool ok = cipher && ctx && EVP_EncryptInit_ex(ctx, cipher, nullptr, nullptr, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_key_length(ctx, keyLen) == 1 &&
                    EVP_EncryptInit_ex(ctx, nullptr, nullptr, kKey, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, buf, &outLen, buf, static_cast<int>(kBufLen)) == 1 &&
                    outLen == static_cast<int>(kBufLen);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(cipher);
    return ok;
}

bool CheckOutputs() {
    const auto plain = Pattern();
    auto ours = plain;
    auto theirs = plain;
    COS_CRYPTO des = Cos_CreateCrypto(kKey, 8, EN_COS_CRYPTO_DES);
    for (size_t off = 0; off < kBufLen; off += COS_CRYPTO_BLOCK) Cos_DesEncrBlock(des, ours.data() + off);
    Cos_DeleteCrypto(des);
    // DES must match OpenSSL byte for byte over every block.
    bool ok = EvpEncrypt("DES-ECB", 8, theirs.data()) && ours == theirs;

    unsigned char md[COS_MD5_DIGEST_LEN];
    unsigned char ref[EVP_MAX_MD_SIZE];
    unsigned int refLen = 0;
    Cos_Md5Digest(plain.data(), static_cast<int32_t>(kBufLen), md);
    // The reference also checks that the digest is exactly COS_MD5_DIGEST_LEN bytes before
    // comparing contents.
    ok = ok && EVP_Digest(plain.data(), kBufLen, ref, &refLen, EVP_md5(), nullptr) == 1 &&
         refLen == COS_MD5_DIGEST_LEN && memcmp(md, ref, refLen) == 0;

    auto bf = plain;
    COS_CRYPTO ctx = Cos_CreateCrypto(kKey, 10, EN_COS_CRYPTO_BF);
    Cos_CryptoBF_Encr(ctx, bf.data(), static_cast<int32_t>(kBufLen));
    // Without this check, an encrypt that left the data unchanged would still pass the round trip
    // below.
    const bool changed = bf != plain;
    Cos_CryptoBF_Decr(ctx, bf.data(), static_cast<int32_t>(kBufLen));
    Cos_DeleteCrypto(ctx);
    return ok && changed && bf == plain;
}

}  // namespace

BENCHMARK(BM_CosBf2Ecb);
BENCHMARK(BM_EvpBfEcb);
BENCHMARK(BM_CosDesEcb);
BENCHMARK(BM_EvpDesEcb);
BENCHMARK(BM_CosMd5);
BENCHMARK(BM_EvpMd5);

int main(int argc, char **argv) {
    // Blowfish and DES live in the legacy provider; loading it explicitly
    // means the default one must be loaded too. Both stay for the run.
    OSSL_PROVIDER *legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    OSSL_PROVIDER *deflt = OSSL_PROVIDER_load(nullptr, "default");
    // The run goes on after this warning; the EVP cipher benchmarks then skip with an error.
    if (legacy == nullptr || deflt == nullptr) fprintf(stderr, "OpenSSL legacy provider not loaded\n");
    // Each entry pairs a library benchmark with its OpenSSL counterpart and a target ratio.
    // CheckOutputs is passed in to run before the benchmarks.
    const int ret = CosBenchRatioMain(argc, argv,
                             {{"BM_CosBf2Ecb", "BM_EvpBfEcb", 3.0},
                              {"BM_CosDesEcb", "BM_EvpDesEcb", 0.8},
                              {"BM_CosMd5", "BM_EvpMd5", 1.0}},
                             &CheckOutputs);
    // Providers are unloaded only after every benchmark has finished, in reverse load order.
    if (deflt) OSSL_PROVIDER_unload(deflt);
    if (legacy) OSSL_PROVIDER_unload(legacy);
    return ret;
}
