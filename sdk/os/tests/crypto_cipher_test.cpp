// Cipher contexts: the 2-round Blowfish against an independent Python
// reference, DES and triple-DES against published answers and
// pycryptodome, the space-padding buffer cipher and its refusals.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cos_crypto.h"
#include "cos_log_capture.h"
#include "cos_run_tool.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Takes two hex digits at a time; a lone trailing digit is dropped by the i + 1 bound, and a
// non-hex pair makes std::stoi throw.
Bytes FromHex(const std::string &hex) {
    Bytes out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

std::string Hex(const Bytes &b) { return CosHex(b.data(), b.size()); }

// Excludes the terminating 0, so Text("key") is 3 bytes.
Bytes Text(const char *s) { return Bytes(s, s + strlen(s)); }

// Lets std::unique_ptr free contexts through Cos_DeleteCrypto, so an ASSERT that returns early
// still releases them.
struct CryptoDeleter {
    void operator()(stru_COS_CRYPTO *p) const { Cos_DeleteCrypto(p); }
};
using CryptoPtr = std::unique_ptr<stru_COS_CRYPTO, CryptoDeleter>;

// A refused key gives a null context, which becomes an empty pointer that the tests check with
// ASSERT_NE.
CryptoPtr Make(const Bytes &key, int32_t type) {
    return CryptoPtr(Cos_CreateCrypto(key.data(), static_cast<int32_t>(key.size()), type));
}

// Keeps the low 8 bits of each draw. The fixed seeds give the same keys and data on every run, so
// the Python runs see the same input too.
Bytes Random(std::mt19937 &rng, size_t n) {
    Bytes b(n);
    for (auto &c : b) c = static_cast<unsigned char>(rng());
    return b;
}

// Command prefix for the reference script; callers append a subcommand such as "selftest" or "enc
// 2" with hex key and data.
std::string BfRef() { return CosPython() + " " + CosTestSourceDir() + "/bf_ref.py"; }

// Enciphers with the context and hands back the enciphered bytes.
Bytes BfEncr(stru_COS_CRYPTO *ctx, Bytes data) {
    const auto len = static_cast<int32_t>(data.size());
    data.resize(data.size() + 8);
    const int32_t out = Cos_CryptoBF_Encr(ctx, data.data(), len);
    data.resize(static_cast<size_t>(out));
    return data;
}

// Checks the reference script itself at 16 rounds, so the 2-round comparisons below lean on a
// script that matches the standard where it can be checked.
TEST(BlowfishReference, ReferenceMeetsPublishedVectorsAt16Rounds) {
    const auto r = CosRunTool(BfRef() + " selftest");
    ASSERT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "ok");
}

TEST(Blowfish, TwoRoundsAgreeWithTheReferenceAndDifferFromStandard) {
    std::mt19937 rng(1234);
    // The key lengths reach below and above the 16 bytes the context keeps, up to the standard's
    // 56. The data is 40 plus keyLen % 8 bytes, so lengths 1, 4, 10 and 20 need padding (41, 44,
    // 42 and 44 become 48), while 16 and 56 do not.
    for (size_t keyLen : {1u, 4u, 10u, 16u, 20u, 56u}) {
        const Bytes key = Random(rng, keyLen);
        const Bytes data = Random(rng, 8 * 5 + keyLen % 8);
        CryptoPtr ctx = Make(key, EN_COS_CRYPTO_BF);
        ASSERT_NE(ctx, nullptr);
        const Bytes mine = BfEncr(ctx.get(), data);
        const auto ref = CosRunTool(BfRef() + " enc 2 " + Hex(key) + " " + Hex(data));
        ASSERT_EQ(ref.status, 0);
        EXPECT_EQ(Hex(mine), ref.out) << "key length " << keyLen;

        if (keyLen < 4) continue;  // the standard library takes 4 to 56 key bytes
        Bytes padded = data;
        // The standard cipher gets the very bytes ours enciphered, spaces included, so any
        // difference lies in the cipher alone.
        padded.resize(mine.size(), ' ');
        const auto standard = CosRunTool(CosPython() +
                                         " -c 'import sys; from Cryptodome.Cipher import Blowfish as B; "
                                         "print(B.new(bytes.fromhex(sys.argv[1]), B.MODE_ECB)"
                                         ".encrypt(bytes.fromhex(sys.argv[2])).hex())' " +
                                         Hex(key) + " " + Hex(padded));
        ASSERT_EQ(standard.status, 0);
        // The lengths are compared first, so the inequality below cannot come from a length
        // mismatch.
        ASSERT_EQ(standard.out.size(), Hex(mine).size());
        EXPECT_NE(Hex(mine), standard.out);
    }
}

// A 10-byte key gives the same context as those 10 bytes followed by their first 6, and a 20-byte
// key the same as its first 16. So key bytes past the 16th are ignored, and shorter keys are
// repeated up to 16.
TEST(Blowfish, OnlyTheFirst16KeyBytesCount) {
    const Bytes ten = Text("0123456789");
    Bytes sixteen = ten;
    sixteen.insert(sixteen.end(), ten.begin(), ten.begin() + 6);
    const Bytes twenty = Text("abcdefghijklmnopqrst");
    const Bytes firstSixteen(twenty.begin(), twenty.begin() + 16);
    const auto same = [](const Bytes &a, const Bytes &b) {
        CryptoPtr x = Make(a, EN_COS_CRYPTO_BF);
        CryptoPtr y = Make(b, EN_COS_CRYPTO_BF);
        // Compares the whole context byte for byte, so every key-dependent table has to match, not
        // just the output for one block.
        return memcmp(x.get(), y.get(), sizeof(stru_COS_CRYPTO)) == 0;
    };
    EXPECT_TRUE(same(ten, sixteen));
    EXPECT_TRUE(same(twenty, firstSixteen));
    EXPECT_FALSE(same(ten, twenty));
    CryptoPtr ctx = Make(ten, EN_COS_CRYPTO_BF);
    // Only the first four P entries are filled; every entry from index 4 up to COS_BF_PWORDS stays
    // 0.
    for (uint32_t i = 4; i < COS_BF_PWORDS; ++i) EXPECT_EQ(ctx->stBf.auiP[i], 0u);
}

TEST(Blowfish, SpacePaddingTable) {
    CryptoPtr ctx = Make(Text("kovrim3920"), EN_COS_CRYPTO_BF);
    const struct {
        int32_t len;
        int32_t out;
    } cases[] = {{13, 16}, {16, 16}, {1, 8}, {7, 8}, {8, 8}, {0, 0}, {-5, 0}};
    // Lengths round up to the next multiple of 8: 13 becomes 16, 1 and 7 become 8, and 16 and 8
    // are unchanged. A length of 0 or below returns 0 and writes nothing.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        Bytes buf(32, 0xAB);
        EXPECT_EQ(Cos_CryptoBF_Encr(ctx.get(), buf.data(), c.len), c.out);
        if (c.out == 0) {
            EXPECT_EQ(buf, Bytes(32, 0xAB));
            continue;
        }
        EXPECT_EQ(buf[static_cast<size_t>(c.out)], 0xAB);  // nothing written past the padding
        // Deciphering gives back the caller's 0xAB bytes, and the padding between len and out
        // reads as spaces.
        ASSERT_EQ(Cos_CryptoBF_Decr(ctx.get(), buf.data(), c.out), 0u);
        for (int32_t i = 0; i < c.len; ++i) EXPECT_EQ(buf[static_cast<size_t>(i)], 0xAB);
        for (int32_t i = c.len; i < c.out; ++i) EXPECT_EQ(buf[static_cast<size_t>(i)], ' ');
    }
    Bytes buf(16, 1);
    // A null context also returns 0 and leaves the buffer unchanged.
    EXPECT_EQ(Cos_CryptoBF_Encr(nullptr, buf.data(), 16), 0);
    EXPECT_EQ(buf, Bytes(16, 1));
}

TEST(Blowfish, DecipheringRefusesPartialBlocks) {
    CryptoPtr ctx = Make(Text("key"), EN_COS_CRYPTO_BF);
    // 12 and 1 are not multiples of 8 and -8 is negative, so all three are refused with 1, logged
    // with the length, and leave the buffer alone. A length of 0 below returns 0.
    for (int32_t len : {12, -8, 1}) {
        SCOPED_TRACE(len);
        CosLogCapture log;
        Bytes buf(16, 0x5A);
        EXPECT_EQ(Cos_CryptoBF_Decr(ctx.get(), buf.data(), len), 1u);
        EXPECT_EQ(buf, Bytes(16, 0x5A));
        EXPECT_TRUE(log.Has("err param iLen:" + std::to_string(len)));
    }
    Bytes buf(8, 0);
    EXPECT_EQ(Cos_CryptoBF_Decr(ctx.get(), buf.data(), 0), 0u);
    CosLogCapture log;
    EXPECT_EQ(Cos_CryptoBF_Decr(nullptr, buf.data(), 8), 2u);
    EXPECT_TRUE(log.Has("inparam err ((_VOID *)(hCryptoCtx)) == COS_NULL"));
    EXPECT_EQ(Cos_CryptoBF_Decr(ctx.get(), nullptr, 8), 2u);
    EXPECT_TRUE(log.Has("inparam err ((_VOID *)(pucBuf)) == COS_NULL"));
}

// A key one byte short of 8 for DES or of 24 for DES3, or a zero or negative length for Blowfish,
// makes creation return null and log the length.
TEST(CryptoCreate, KeysTooShortAreRefused) {
    const struct {
        int32_t len;
        int32_t type;
    } cases[] = {{7, EN_COS_CRYPTO_DES}, {23, EN_COS_CRYPTO_DES3}, {0, EN_COS_CRYPTO_BF}, {-1, EN_COS_CRYPTO_BF}};
    const Bytes key(32, 7);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.len);
        CosLogCapture log;
        EXPECT_EQ(Cos_CreateCrypto(key.data(), c.len, c.type), nullptr);
        EXPECT_TRUE(log.Has("err param iKeyLen:" + std::to_string(c.len)));
    }
    CosLogCapture log;
    EXPECT_EQ(Cos_CreateCrypto(nullptr, 8, EN_COS_CRYPTO_DES), nullptr);
    EXPECT_TRUE(log.Has("inparam err"));
    // Deleting null only logs; the check below finds the message.
    Cos_DeleteCrypto(nullptr);
    EXPECT_TRUE(log.Has("inparam err ((_VOID *)(hCryptoCtx)) == COS_NULL"));

    // An unknown type gives a context without a key; blocks pass untouched.
    CryptoPtr other = Make(key, 9);
    ASSERT_NE(other, nullptr);
    unsigned char block[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    // The block call is given type 9 as well, matching the context, and still leaves the block
    // unchanged.
    Cos_CryptoEncrBlock(other.get(), block, 9);
    EXPECT_EQ(block[0], 1);
}

// Makes a fresh context and runs each 8-byte block on its own, with no chaining, so equal input
// blocks give equal output.
Bytes DesBlock(const Bytes &key, int32_t type, const Bytes &in, bool encrypt) {
    CryptoPtr ctx = Make(key, type);
    Bytes out = in;
    for (size_t off = 0; off < out.size(); off += 8) {
        if (encrypt) {
            Cos_CryptoEncrBlock(ctx.get(), out.data() + off, type);
        } else {
            Cos_CryptoDecrBlock(ctx.get(), out.data() + off, type);
        }
    }
    return out;
}

TEST(Des, PublishedKnownAnswers) {
    const struct {
        const char *key;
        const char *plain;
        const char *cipher;
    } cases[] = {
        {"133457799bbcdff1", "0123456789abcdef", "85e813540f0ab405"},
        {"0123456789abcdef", "4e6f772069732074", "3fa40e8a984d4815"},
        {"0101010101010101", "95f8a5e5dd31d900", "8000000000000000"},
        {"0101010101010101", "0000000000000000", "8ca64de9c1b123a7"},
        {"8001010101010101", "0000000000000000", "95a8d72813daa94d"},
    };
    // Each known answer is checked both ways: the plain block enciphers to the cipher block, and
    // the cipher block deciphers back.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.key);
        EXPECT_EQ(Hex(DesBlock(FromHex(c.key), EN_COS_CRYPTO_DES, FromHex(c.plain), true)), c.cipher);
        EXPECT_EQ(Hex(DesBlock(FromHex(c.key), EN_COS_CRYPTO_DES, FromHex(c.cipher), false)), c.plain);
    }
}

TEST(Des3, PublishedKnownAnswerAndSingleKeyEqualsDes) {
    const Bytes key = FromHex("0123456789abcdef23456789abcdef01456789abcdef0123");
    const Bytes plain = Text("The qufck brown fox jump");
    const std::string cipher = "a826fd8ce53b855fcce21c8112256fe668d5c05dd9b6b900";
    // Three 8-byte blocks under the 24-byte key are enciphered, then deciphered back to the text.
    EXPECT_EQ(Hex(DesBlock(key, EN_COS_CRYPTO_DES3, plain, true)), cipher);
    EXPECT_EQ(DesBlock(key, EN_COS_CRYPTO_DES3, FromHex(cipher), false), plain);

    // With the same 8 bytes used three times, enciphering, deciphering and enciphering again under
    // one key reduce to single DES, so the two must agree on any data.
    std::mt19937 rng(99);
    for (int i = 0; i < 8; ++i) {
        const Bytes k1 = Random(rng, 8);
        Bytes k3 = k1;
        k3.insert(k3.end(), k1.begin(), k1.end());
        k3.insert(k3.end(), k1.begin(), k1.end());
        const Bytes data = Random(rng, 32);
        EXPECT_EQ(DesBlock(k3, EN_COS_CRYPTO_DES3, data, true), DesBlock(k1, EN_COS_CRYPTO_DES, data, true));
    }

    // The two-key form uses K1 as the third key.
    const Bytes k1 = Random(rng, 8), k2 = Random(rng, 8);
    // Zero-initialized, so the memcmp below holds only if Cos_Des3SetKey2 leaves the context
    // exactly as creation from K1 K2 K1 does.
    stru_COS_CRYPTO two{};
    Cos_Des3SetKey2(&two, k1.data(), k2.data());
    Bytes k121 = k1;
    k121.insert(k121.end(), k2.begin(), k2.end());
    k121.insert(k121.end(), k1.begin(), k1.end());
    CryptoPtr three = Make(k121, EN_COS_CRYPTO_DES3);
    EXPECT_EQ(memcmp(&two, three.get(), sizeof(two)), 0);
}

// Random keys and blocks, enciphered here and by pycryptodome.
TEST(Des, AgreesWithPycryptodomeOnRandomKeysAndBlocks) {
    std::mt19937 rng(4242);
    std::string args;
    std::vector<std::string> mine;
    // Odd i use 24-byte keys and even i use 8-byte ones. Each case is also deciphered here, and
    // all 40 go to one Python run as key:data arguments.
    for (int i = 0; i < 40; ++i) {
        const bool triple = i % 2 == 1;
        const Bytes key = Random(rng, triple ? 24 : 8);
        const Bytes data = Random(rng, 16);
        const int32_t type = triple ? EN_COS_CRYPTO_DES3 : EN_COS_CRYPTO_DES;
        const Bytes enc = DesBlock(key, type, data, true);
        EXPECT_EQ(DesBlock(key, type, enc, false), data);
        mine.push_back(Hex(enc));
        args += " " + Hex(key) + ":" + Hex(data);
    }
    // adjust_key_parity changes only the low bit of each key byte, which DES does not use, so
    // pycryptodome enciphers with the same effective key as ours. It prints one hex line per
    // argument, in order.
    const auto r = CosRunTool(CosPython() +
                              " -c 'import sys\n"
                              "from Cryptodome.Cipher import DES, DES3\n"
                              "for a in sys.argv[1:]:\n"
                              "  k, d = (bytes.fromhex(x) for x in a.split(\":\"))\n"
                              "  c = DES.new(k, DES.MODE_ECB) if len(k) == 8 else "
                              "DES3.new(DES3.adjust_key_parity(k), DES3.MODE_ECB)\n"
                              "  print(c.encrypt(d).hex())'" +
                              args);
    ASSERT_EQ(r.status, 0) << r.out;
    std::string expected;
    // The expected text is joined by newlines with none at the end, matching the form of the
    // output it is compared with.
    for (const auto &m : mine) expected += (expected.empty() ? "" : "\n") + m;
    EXPECT_EQ(r.out, expected);
}

// Two block calls on the halves equal the buffer cipher on all 16 bytes, which need no padding.
// Bf_Encrypt followed by Bf_Decrypt on one pair of halves gives the pair back.
TEST(Crypto, BlockOperationsMatchTheBufferCipher) {
    CryptoPtr ctx = Make(Text("body key"), EN_COS_CRYPTO_BF);
    Bytes data = Text("0123456789abcdef");
    const Bytes whole = BfEncr(ctx.get(), data);
    Cos_CryptoEncrBlock(ctx.get(), data.data(), EN_COS_CRYPTO_BF);
    Cos_CryptoEncrBlock(ctx.get(), data.data() + 8, EN_COS_CRYPTO_BF);
    EXPECT_EQ(data, whole);
    uint32_t l = 0x01234567, r = 0x89ABCDEF;
    Bf_Encrypt(ctx.get(), &l, &r);
    Bf_Decrypt(ctx.get(), &l, &r);
    EXPECT_EQ(l, 0x01234567u);
    EXPECT_EQ(r, 0x89ABCDEFu);
    Cos_CryptoEncrBlock(nullptr, data.data(), EN_COS_CRYPTO_DES);  // nothing happens
}

}  // namespace
