// MD5 and HMAC-MD5: the RFC 1321 and RFC 2202 vectors, arbitrary pieces,
// and agreement with md5sum and openssl on random data and files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cos_md5.h"
#include "cos_platform.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Digests are compared as hex text, so a mismatch prints both values readably; the length is
// always COS_MD5_DIGEST_LEN bytes.
std::string DigestHex(const unsigned char *d) { return CosHex(d, COS_MD5_DIGEST_LEN); }

// One-shot digest of a whole buffer. The size is cast to int32_t, so the buffers used here must
// stay far below 2^31 bytes.
std::string Md5Hex(const Bytes &b) {
    unsigned char d[COS_MD5_DIGEST_LEN];
    Cos_Md5Digest(b.data(), static_cast<int32_t>(b.size()), d);
    return DigestHex(d);
}

// Copies the characters without a terminating NUL, so "" gives an empty buffer and therefore the
// empty-input digest.
Bytes Text(const std::string &s) { return Bytes(s.begin(), s.end()); }

class Md5Test : public ::testing::Test {
protected:
    // Every test of this fixture stops in setup unless LoadCos() returns 0.
    void SetUp() override { ASSERT_EQ(LoadCos(), 0u); }
};

// Each entry pairs an input text with its expected hex digest. The first test checks every entry
// both whole and split into pieces.
const struct {
    const char *text;
    const char *digest;
} kRfc1321[] = {
    {"", "d41d8cd98f00b204e9800998ecf8427e"},
    {"a", "0cc175b9c0f1b6a831c399e269772661"},
    {"abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
    {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
    {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
};

// Seed 7 makes the random piece sizes repeat on every run.
TEST_F(Md5Test, Rfc1321InputsWholeAndInRandomPieces) {
    std::mt19937 rng(7);
    for (const auto &c : kRfc1321) {
        SCOPED_TRACE(c.text);
        const Bytes data = Text(c.text);
        EXPECT_EQ(Md5Hex(data), c.digest);
        for (int round = 0; round < 20; ++round) {
            stru_COS_MD5_CTX ctx;
            Cos_Md5Init(&ctx);
            size_t off = 0;
            while (off < data.size()) {
                // Pieces are 0 to 69 bytes, clipped to what is left, so empty updates are mixed
                // in. Because the cap exceeds the 64-byte MD5 block, a piece can cross a block
                // boundary. For "" the loop never runs, so Init followed directly by Final must
                // give the empty digest.
                const size_t n = std::min<size_t>(rng() % 70, data.size() - off);
                Cos_Md5Update(&ctx, data.data() + off, static_cast<int32_t>(n));
                off += n;
            }
            unsigned char d[COS_MD5_DIGEST_LEN];
            Cos_Md5Final(&ctx, d);
            EXPECT_EQ(DigestHex(d), c.digest);
        }
    }
}

// A snapshot of the whole context is taken after "abc". Zero, negative and null-with-zero updates
// must leave every byte equal, padding included, because memcmp compares raw bytes.
TEST_F(Md5Test, EmptyOrNegativeUpdatesChangeNothing) {
    stru_COS_MD5_CTX ctx;
    Cos_Md5Init(&ctx);
    Cos_Md5Update(&ctx, reinterpret_cast<const unsigned char *>("abc"), 3);
    stru_COS_MD5_CTX before;
    memcpy(&before, &ctx, sizeof(ctx));
    Cos_Md5Update(&ctx, reinterpret_cast<const unsigned char *>("x"), 0);
    Cos_Md5Update(&ctx, reinterpret_cast<const unsigned char *>("x"), -4);
    Cos_Md5Update(&ctx, nullptr, 0);
    EXPECT_EQ(memcmp(&before, &ctx, sizeof(ctx)), 0);
}

TEST_F(Md5Test, LongInputsAgreeWithMd5sum) {
    CosTestDir dir;
    std::mt19937 rng(11);
    // These lengths sit on MD5 padding edges. At 55 the 0x80 byte and the 8-byte length still fit
    // in the last block; 56 forces one extra block. 63, 64 and 65 straddle one block, 1023 to 1025
    // straddle sixteen, and 100000 is a long run.
    for (size_t len : {55u, 56u, 63u, 64u, 65u, 1023u, 1024u, 1025u, 100000u}) {
        SCOPED_TRACE(len);
        Bytes data(len);
        for (auto &b : data) b = static_cast<unsigned char>(rng());
        const std::string path = dir.Sub("data.bin");
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                                    static_cast<std::streamsize>(len));
        // md5sum prints the 32 hex characters of the digest before the path, so the first 32
        // characters are the reference.
        const auto r = CosRunTool("md5sum " + path);
        ASSERT_EQ(r.status, 0);
        const std::string expected = r.out.substr(0, 32);
        EXPECT_EQ(Md5Hex(data), expected);
        unsigned char d[COS_MD5_DIGEST_LEN];
        // Hashing the same bytes back from disk must succeed with 0 and give the same digest as
        // the in-memory call.
        ASSERT_EQ(Cos_Md5File(path.c_str(), d), 0u);
        EXPECT_EQ(DigestHex(d), expected);
    }
}

TEST_F(Md5Test, FileMissingEmptyOrUnreadable) {
    CosTestDir dir;
    unsigned char d[COS_MD5_DIGEST_LEN];
    // The return codes seen here: 1 for a missing path, 0 with the empty digest for an empty file,
    // nonzero for a directory, and 2 for a null path.
    EXPECT_EQ(Cos_Md5File(dir.Sub("missing").c_str(), d), 1u);
    std::ofstream(dir.Sub("empty")).close();
    ASSERT_EQ(Cos_Md5File(dir.Sub("empty").c_str(), d), 0u);
    EXPECT_EQ(DigestHex(d), "d41d8cd98f00b204e9800998ecf8427e");
    // A directory opens but cannot be read.
    EXPECT_NE(Cos_Md5File(dir.path().c_str(), d), 0u);
    EXPECT_EQ(Cos_Md5File(nullptr, d), 2u);
}

// One-shot HMAC; both lengths are cast to int32_t.
std::string HmacHex(const Bytes &key, const Bytes &data) {
    unsigned char d[COS_MD5_DIGEST_LEN];
    Cos_HmacMd5(key.data(), static_cast<int32_t>(key.size()), data.data(), static_cast<int32_t>(data.size()), d);
    return DigestHex(d);
}

TEST_F(Md5Test, HmacMeetsTheRfcCasesIncludingLongKeys) {
    Bytes key4;
    // key4 holds the bytes 1 through 25, in order.
    for (unsigned char i = 1; i <= 25; ++i) key4.push_back(i);
    const struct {
        Bytes key;
        Bytes data;
        const char *mac;
    } cases[] = {
        {Bytes(16, 0x0b), Text("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
        {Text("Jefe"), Text("what do ya want for nothing?"), "750c783e6ab0b503eaa86e310a5db738"},
        {Bytes(16, 0xaa), Bytes(50, 0xdd), "56be34521d144c88dbb8c733f0e8b3f6"},
        {key4, Bytes(50, 0xcd), "697eaf0aca3a3aea3a75164746ffaa79"},
        {Bytes(16, 0x0c), Text("Test With Truncation"), "56461ef2342edc00f9bab995690efd4c"},
        {Bytes(80, 0xaa), Text("Test Using Larger Than Block-Size Key - Hash Key First"),
         "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
        {Bytes(80, 0xaa), Text("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
         "6f630fad67cda0ee1fb1f562db3aa53e"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.mac);
        // The last two cases use 80-byte keys, longer than the 64-byte MD5 block, so HMAC must
        // hash the key before use.
        EXPECT_EQ(HmacHex(c.key, c.data), c.mac);
        // The streaming form, fed in two pieces.
        stru_COS_MD5_CTX ctx;
        Cos_HmacMd5Init(&ctx, c.key.data(), static_cast<int32_t>(c.key.size()));
        // For odd lengths, the second piece takes the extra byte. Init takes the key, the updates
        // take the data, and Final writes the MAC.
        const auto half = static_cast<int32_t>(c.data.size() / 2);
        Cos_HmacMd5Update(&ctx, c.data.data(), half);
        Cos_HmacMd5Update(&ctx, c.data.data() + half, static_cast<int32_t>(c.data.size()) - half);
        unsigned char d[COS_MD5_DIGEST_LEN];
        Cos_HmacMd5Final(&ctx, d);
        EXPECT_EQ(DigestHex(d), c.mac);
    }
}

TEST_F(Md5Test, HmacAgreesWithOpensslOnRandomData) {
    CosTestDir dir;
    std::mt19937 rng(23);
    // Key lengths around the 64-byte block: 64 is used as it is, while 65 and 200 must first be
    // hashed down. Data is 1 to 3000 bytes long and never empty.
    for (size_t keyLen : {1u, 16u, 64u, 65u, 200u}) {
        SCOPED_TRACE(keyLen);
        Bytes key(keyLen), data(rng() % 3000 + 1);
        for (auto &b : key) b = static_cast<unsigned char>(rng());
        for (auto &b : data) b = static_cast<unsigned char>(rng());
        const std::string path = dir.Sub("hmac.bin");
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(data.data()),
                                                    static_cast<std::streamsize>(data.size()));
        // The key is passed as hex through hexkey, so zero and non-printing bytes survive the
        // command line. The -r option puts the digest first, so its first 32 characters are
        // compared.
        const auto r = CosRunTool("openssl dgst -md5 -mac HMAC -macopt hexkey:" + CosHex(key.data(), key.size()) +
                                  " -r " + path);
        ASSERT_EQ(r.status, 0) << r.out;
        EXPECT_EQ(HmacHex(key, data), r.out.substr(0, 32));
    }
}

}  // namespace
