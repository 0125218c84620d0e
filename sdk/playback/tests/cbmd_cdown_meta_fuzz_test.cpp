// Fixed-seed mutation run over the fuzz entries of the event-details and
// file-URL replies, the ".inf" cache files and picture reply heads: seeds
// cut, flipped and spliced with hostile values must never crash, overread
// or let a negative range, an unsafe file id or a miscounted file through.
// CBMD_FUZZ_RUNS sets the number of mutated inputs per seed (long form).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "cbmd_cdown.h"
#include "cbmd_cdown_fixture.h"
#include "cos_run_tool.h"
#include "cos_test_file.h"
#include "fuzz/cbmd_cdown_meta_fuzz.h"

namespace {

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CDownOsEnv);

constexpr int kRunsPerSeed = 300;

std::string Details() {
    return R"({"status":0,"eid_status":1,"file_list":[{"index":0,"store_type":1,"start_position":0,"end_position":0,)"
           R"("fid":"f_1","extension":{"indexpos":50,"indexsize":25,"startstamp":0,"starttime":1,"endstamp":9,)"
           R"("endtime":2,"video_type":1,"video_width":640,"video_height":360,"audio_type":2,"sample_rate":8000,)"
           R"("channel":1,"audio_depth":16},"url":{"Host":"h","name":"/d","headers":"X: t\r\n"}}]})";
}

std::string Inf() {
    stru_CBMD_EID_FILE f{};
    f.iIndexPos = 50;
    f.iIndexSize = 25;
    f.iEndPosition = 75;
    std::strcpy(f.aucFid, "f_1");
    std::strcpy(f.aucName, "/d");
    std::string s("\x02\0\0\0", 4);
    s.append(reinterpret_cast<const char *>(&f), CBMD_EID_FILE_SAVE_LEN);
    s.append(reinterpret_cast<const char *>(&f), CBMD_EID_FILE_SAVE_LEN);
    return s;
}

const char *const kHostile[] = {"-1", "2147483647", "-2147483648", "\"../x\"", "\"\"", "0", "null", "[]", "{}",
                                "99999999999", "\xff\xff\xff\x7f", "\r\n\r\n", "Content-Length: 4294967296"};

std::string Mutate(std::string s, std::mt19937 &rnd) {
    const int edits = 1 + static_cast<int>(rnd() % 4);
    for (int e = 0; e < edits && !s.empty(); ++e) {
        const size_t at = rnd() % s.size();
        switch (rnd() % 4) {
            case 0: s[at] = static_cast<char>(rnd()); break;
            case 1: s.erase(at, 1 + rnd() % 16); break;
            case 2: s.insert(at, kHostile[rnd() % (sizeof(kHostile) / sizeof(kHostile[0]))]); break;
            default: s.resize(at); break;
        }
    }
    return s;
}

TEST(CDownMetaFuzz, SeedsReadAsTheyShould) {
    const std::string d = Details();
    EXPECT_EQ(1, Cbmd_CDown_Eid_FuzzOne(reinterpret_cast<const uint8_t *>(d.data()), d.size()));
    const std::string head = "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nabcde";
    EXPECT_EQ(1, Cbmd_CDown_IconHead_FuzzOne(reinterpret_cast<const uint8_t *>(head.data()), head.size()));
    EXPECT_EQ(0, Cbmd_CDown_IconHead_FuzzOne(reinterpret_cast<const uint8_t *>(head.data()), 20));
}

TEST(CDownMetaFuzz, MutatedInputsAreReadOrRefused) {
    const char *env = std::getenv("CBMD_FUZZ_RUNS");
    const int runs = env != nullptr ? std::atoi(env) : kRunsPerSeed;
    std::mt19937 rnd(20261213);
    const std::string seeds[] = {Details(), Inf(), "HTTP/1.1 206 Partial\r\nContent-Length: 5\r\nX: y\r\n\r\nabc"};
    for (const std::string &seed : seeds) {
        for (int i = 0; i < runs; ++i) {
            const std::string m = Mutate(seed, rnd);
            const auto *p = reinterpret_cast<const uint8_t *>(m.data());
            ASSERT_NE(-3, Cbmd_CDown_Eid_FuzzOne(p, m.size())) << i;
            ASSERT_GE(Cbmd_CDown_IconHead_FuzzOne(p, m.size() < 2048 ? m.size() : 2048), 0) << i;
        }
    }
}

// The fuzz program's seed corpus (fuzz/cbmd_cdown_meta_seeds): event
// details with two files and with status 102, a file-URL reply, an ".inf"
// file of two entries, picture reply heads.
TEST(CDownMetaFuzz, TheFuzzSeedsReadAsTheyShould) {
    const std::string dir = CosTestSourceDir() + "/../fuzz/cbmd_cdown_meta_seeds/";
    const auto eid = [&](const std::string &name) {
        const std::string t = CosReadFile(dir + name);
        EXPECT_FALSE(t.empty()) << name;
        return Cbmd_CDown_Eid_FuzzOne(reinterpret_cast<const uint8_t *>(t.data()), t.size());
    };
    EXPECT_EQ(2, eid("event_details.json"));
    EXPECT_EQ(-2, eid("event_details_102.json"));
    for (const char *name : {"file_url.json", "two_files.inf", "picture_head.http"}) EXPECT_GE(eid(name), -1) << name;
    for (const char *name : {"picture_head.http", "picture_partial.http"}) {
        const std::string t = CosReadFile(dir + name);
        EXPECT_EQ(1, Cbmd_CDown_IconHead_FuzzOne(reinterpret_cast<const uint8_t *>(t.data()), t.size())) << name;
    }
}

}  // namespace
