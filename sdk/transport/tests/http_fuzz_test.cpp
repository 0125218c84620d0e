// Fixed-seed mutation run over the HTTP answer path's fuzz entry: answers
// with every framing, cut, flipped, spliced with hostile tokens and fed in
// pieces, must end with a status and never read outside what they hold (the
// sanitizer flavour checks). TRAS_FUZZ_RUNS sets the mutated answers per
// seed (the long form run by hand).
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>

#include "cos_crypto.h"
#include "tras_int.h"

namespace {

// The key is 10 characters, the length passed to Cos_CreateCrypto, and SetUp gives the same key to
// the client so it can decipher the seeds.
constexpr const char *kKey = "fuzzkey123";
constexpr int kRunsPerSeed = 400;  // mutated answers per seed in the CI form

// A JSON body enciphered with the key, as the services send it.
std::string Enciphered(std::string body) {
    // Pads with spaces to a multiple of 8. The seed JSON is 56 bytes, so it stays 56, while 10
    // bytes would become 16.
    body.resize((body.size() + 7) / 8 * 8, ' ');
    COS_CRYPTO h = Cos_CreateCrypto(reinterpret_cast<const unsigned char *>(kKey), 10, EN_COS_CRYPTO_BF);
    Cos_CryptoBF_Encr(h, reinterpret_cast<unsigned char *>(body.data()), static_cast<int32_t>(body.size()));
    Cos_DeleteCrypto(h);
    return body;
}

// Lowercase hex with no prefix, as chunk-size lines need: 48 gives "30".
std::string Hex(size_t n) {
    char t[32];
    snprintf(t, sizeof(t), "%zx", n);
    return t;
}

// Seeds: a length-framed answer, a chunked one split into 8 bytes plus the rest, one ended by
// closing, a 404, and a 100 Continue followed by an empty 200.
std::vector<std::string> Seeds() {
    const std::string json = Enciphered(R"({"code":1000,"data":{"session_id":"s3cr3t","x":[1,2,3]}})");
    return {
        "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(json.size()) + "\r\n\r\n" + json,
        "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n8\r\n" + json.substr(0, 8) + "\r\n" +
            Hex(json.size() - 8) + "\r\n" + json.substr(8) + "\r\n0\r\n\r\n",
        "HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + json,
        "HTTP/1.1 404 Not Found\r\nContent-Length: 8\r\n\r\nnot here",
        "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
    };
}

const char *const kTokens[] = {"\r\n", "\r\n\r\n", ":", "Content-Length: 4294967296\r\n", "ffffffffffffffff\r\n",
                               "Transfer-Encoding: chunked\r\n", "0\r\n\r\n", "HTTP/1.1 ", "\x00", "\xff",
                               "-1", "Content-Length: 99999999\r\n"};

int RunsPerSeed() {
    const char *env = getenv("TRAS_FUZZ_RUNS");
    // Only a positive TRAS_FUZZ_RUNS overrides the default of 400.
    return env != nullptr && atoi(env) > 0 ? atoi(env) : kRunsPerSeed;
}

class TrasHttpFuzz : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(0u, Tras_Httpclient_SetBodyKey(kKey));
        ASSERT_EQ(0u, Tras_Httpclient_Init("FUZZ", "1.0"));
    }
    void TearDown() override { Tras_Httpclient_Destroy(); }
    // Prefixes the answer with the piece byte and the flags byte, giving the input layout
    // Tras_Http_FuzzOne reads, and returns its result.
    static int32_t Run(uint8_t piece, uint8_t flags, const std::string &answer) {
        std::string in;
        in += static_cast<char>(piece);
        in += static_cast<char>(flags);
        in += answer;
        return Tras_Http_FuzzOne(reinterpret_cast<const uint8_t *>(in.data()), in.size());
    }
};

TEST_F(TrasHttpFuzz, SeedsFinishInEveryFramingAndPiecing) {
    const std::vector<std::string> seeds = Seeds();
    for (uint8_t flags = 0; flags < 4; ++flags) {
        for (uint8_t piece : {0, 1, 7, 64}) {
            // The length-framed and chunked seeds give 1 for every flags and piece value. The
            // close-ended seed gives 1 only when flag bit 2 is set, the 404 gives 0, and a null
            // input gives -1.
            EXPECT_EQ(1, Run(piece, flags, seeds[0])) << int(flags) << " " << int(piece);
            EXPECT_EQ(1, Run(piece, flags, seeds[1])) << int(flags) << " " << int(piece);
            EXPECT_EQ(flags & 2 ? 1 : 0, Run(piece, flags, seeds[2])) << int(flags) << " " << int(piece);
            EXPECT_EQ(0, Run(piece, flags, seeds[3])) << int(flags) << " " << int(piece);
        }
    }
    EXPECT_EQ(-1, Tras_Http_FuzzOne(nullptr, 0));
}

TEST_F(TrasHttpFuzz, MutationRunEndsClean) {
    // A fixed seed makes every run produce the same mutations, so a failing answer can be
    // reproduced.
    std::mt19937 rng(20261212);
    const int runs = RunsPerSeed();
    int finished = 0, total = 0;
    for (const std::string &seed : Seeds()) {
        for (int iter = 0; iter < runs; ++iter) {
            std::string t = seed;
            // Each answer gets 1 to 4 edits: overwrite a byte, insert a token, erase 1 to 8 bytes,
            // or replace up to 3 bytes with a token.
            const int edits = 1 + static_cast<int>(rng() % 4);
            for (int e = 0; e < edits && !t.empty(); ++e) {
                const size_t pos = rng() % t.size();
                const char *tok = kTokens[rng() % std::size(kTokens)];
                switch (rng() % 4) {
                case 0: t[pos] = static_cast<char>(rng()); break;
                case 1: t.insert(pos, tok); break;
                case 2: t.erase(pos, 1 + rng() % 8); break;
                default: t.replace(pos, std::min<size_t>(t.size() - pos, 3), tok); break;
                }
            }
            // About one answer in ten is cut to a random length, possibly empty.
            if (rng() % 10 == 0) t.resize(rng() % (t.size() + 1));
            // About a third of the runs use piece 0; the rest use a random byte.
            const int32_t r = Run(static_cast<uint8_t>(rng() % 3 == 0 ? 0 : rng()), static_cast<uint8_t>(rng() % 4), t);
            // Every mutated answer must end with 0 or 1; the failing answer is printed.
            ASSERT_GE(r, 0) << t;
            finished += r;
            ++total;
        }
    }
    RecordProperty("finished", finished);
    // Both outcomes must occur over the run, so the mutations neither leave everything intact nor
    // break everything.
    EXPECT_GT(finished, 0);
    EXPECT_LT(finished, total);
}

}  // namespace
