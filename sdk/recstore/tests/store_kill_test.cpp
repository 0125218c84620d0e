// Nothing recorded is lost: a child process records two cameras with
// sessions and describes, frame times crossing 2024-10-27 00:00 in
// Europe/Berlin, and is killed with SIGKILL at seeded moments, round after
// round on the same base. After each round the store is started and
// stopped here (its load finishes what was left open) and the tree is
// checked: every data file finished and readable, its bytes before the kill
// kept up to its last whole packet, listed by a valid day entry covering
// its frames, and the newest event file ending in a default stop.
// MERD_KILL_ROUNDS sets a longer run by hand.
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <sstream>
#include <string>

#include "merd_data_int.h"
#include "merd_mgr.h"
#include "merd_tree_util.h"

namespace {

std::map<std::string, std::vector<uint8_t>> Snapshot(const std::string &root) {
    std::map<std::string, std::vector<uint8_t>> out;
    std::istringstream lines(CosRunTool("find " + root + " -name '*.data' 2>/dev/null | sort").out);
    for (std::string f; std::getline(lines, f);) out[f] = CosReadFile<std::vector<uint8_t>>(f);
    return out;
}

// Whether a file's bytes begin with a whole record (a killed file may end
// inside its first one, and then keeps none).
bool FirstRecordWhole(const std::vector<uint8_t> &f) {
    return f.size() >= 4 && f[0] == 0x24 && 4u + (static_cast<uint32_t>(f[2]) << 8 | f[3]) <= f.size();
}

// Whether a file is finished (ends in a trailer); its media length goes out.
bool Finished(const std::vector<uint8_t> &f, uint32_t *media) {
    stru_MERD_TRAILER_VIEW t{};
    if (f.size() < MERD_DATA_TRAILER_LEN || !Merd_DataParseTrailer(f.data() + f.size() - MERD_DATA_TRAILER_LEN, &t))
        return false;
    *media = t.uiMediaLen;
    return true;
}

// The sanitizers slow the demo's start several times; the kills must still
// land after it has written.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr double kSlowdown = 3.0;
#else
constexpr double kSlowdown = 1.0;
#endif

TEST_F(MerdTreeFixture, KilledRecorderLosesNothing) {
    const char *env = getenv("MERD_KILL_ROUNDS");
    const int rounds = env != nullptr ? atoi(env) : 4;
    const std::string h264 = MedtH264File(320, 240, 250);
    const std::string aac = MerdAacFile();
    const int64_t first = MerdLocal(2024, 10, 26, 23, 59, 0);
    for (int r = 0; r < rounds; r++) {
        SCOPED_TRACE(r);
        const uint32_t seed = 1000 + 7 * static_cast<uint32_t>(r);
        const int64_t start = first + 25 * r;
        char delay[16];
        snprintf(delay, sizeof(delay), "%.2f", (0.8 + (seed % 7) * 0.15) * kSlowdown);
        CosToolResult run = CosRunTool("TZ=Europe/Berlin timeout -s KILL " + std::string(delay) + " " + MERD_DEMO_PATH +
                                       " " + dir_.path() + " soak " + std::to_string(start) + " " +
                                       std::to_string(seed) + " " + h264 + " " + aac + " 2>&1");
        ASSERT_NE(run.status, 0) << run.out;  // killed, not ended
        const auto before = Snapshot(root_);
        MerdNow() = start + 120;
        ASSERT_EQ(Merd_Start(dir_.path().c_str()), 0u);
        ASSERT_EQ(Merd_Stop(), 0u);
        ASSERT_EQ(Merd_SetBasePath(dir_.path().c_str()), 0u);
        CosToolResult chk = MerdTree("killed", root_);
        ASSERT_EQ(chk.status, 0) << chk.out;
        for (const auto &[path, old] : before) {
            const std::vector<uint8_t> now = CosReadFile<std::vector<uint8_t>>(path);
            uint32_t media = 0;
            if (Finished(old, &media)) {
                EXPECT_EQ(now, old) << path;  // finished before: untouched
                continue;
            }
            ASSERT_TRUE(Finished(now, &media)) << path;
            if (media == 0) {
                // Killed inside its first record: there was nothing whole to keep.
                EXPECT_FALSE(FirstRecordWhole(old)) << path;
                continue;
            }
            ASSERT_LE(media, old.size()) << path;
            EXPECT_TRUE(std::equal(now.begin(), now.begin() + media, old.begin())) << path;
        }
        // The newest file of each camera that kept media decodes whole (a
        // file killed inside its first record is finished empty).
        for (const char *cam : {"0", "1"}) {
            std::istringstream files(CosRunTool("find " + root_ + "/" + cam +
                                                " -name '*.data' -printf '%T@ %p\\n' 2>/dev/null | sort -rn | cut -d' ' -f2")
                                         .out);
            std::string last;
            for (std::string f; last.empty() && std::getline(files, f);) {
                uint32_t media = 0;
                if (Finished(CosReadFile<std::vector<uint8_t>>(f), &media) && media != 0) last = f;
            }
            if (last.empty()) continue;
            const std::string v = dir_.path() + "/v.h264";
            ASSERT_EQ(MerdCheckFile(last, "--video " + v).status, 0) << last;
            CosToolResult dec = CosRunTool("ffmpeg -v error -i " + v + " -f null - 2>&1");
            EXPECT_EQ(dec.status, 0) << dec.out;
            EXPECT_TRUE(dec.out.empty()) << last << ": " << dec.out;
        }
    }
    const std::string days = CosRunTool("ls " + root_ + "/0").out;
    EXPECT_NE(days.find("20241027"), std::string::npos) << days;
}

}  // namespace
