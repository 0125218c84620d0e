// Cloud playback against the local test services: a generated event plays
// frame for frame from the storage service, a second time from the block
// cache alone; seeks go through a slice's index; storage answers and
// events that cannot play are reported to the player.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>

#include "cbmd_cdown_play_fixture.h"
#include "cos_log_capture.h"
#include "tras_child.h"
#include "tras_media_stamps.h"

namespace {

// The constant exists only so that its initializer registers CDownOsEnv as a global environment
// when the test binary loads.
[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CDownOsEnv);

using namespace cdown_play;

// One index entry of a slice: 12 bytes in three big-endian words, read in the order ms, sec, off.
struct Entry {
    uint32_t ms, sec, off;
};

// The count is the word at pos+4, and the entries start at pos+8, 12 bytes each; the word at pos
// is not read. It returns nothing if the file is shorter than pos+8, and stops before any entry
// that would run past the end: for example, a count of 3 needs at least pos+44 bytes. The 64-bit
// constants keep the sums from overflowing.
std::vector<Entry> SliceIndex(const std::string &file, uint32_t pos) {
    const std::string b = ReadAll(file);
    std::vector<Entry> out;
    if (b.size() < pos + 8ull) return out;
    const auto *p = reinterpret_cast<const uint8_t *>(b.data()) + pos;
    const uint32_t n = Be32(p + 4);
    for (uint32_t i = 0; i < n && pos + 8ull + 12ull * (i + 1) <= b.size(); ++i)
        out.push_back({Be32(p + 8 + 12 * i), Be32(p + 12 + 12 * i), Be32(p + 16 + 12 * i)});
    return out;
}

TEST_F(CDownPlay, EventPlaysFrameForFrameThenFromTheCacheAlone) {
    StartPlay();
    const uint32_t id = Play();
    ASSERT_NE(0u, id);
    // After {9,17}, 50 more passes drain the frames still in the caches before the counts are
    // compared.
    ASSERT_TRUE(Until({9, 17})) << "no end of download";
    for (int i = 0; i < 50; ++i) Pass();
    const std::vector<Report> r = Reports::Get().All();
    ASSERT_GE(r.size(), 3u);
    EXPECT_EQ((Report{2, 0}), r.front());
    EXPECT_EQ((Report{9, 16}), r[r.size() - 2]);
    EXPECT_EQ((Report{9, 17}), r.back());
    ASSERT_EQ(ev_->video.size(), got_.size());
    std::string h264;
    for (size_t i = 0; i < got_.size(); ++i) {
        EXPECT_EQ(ev_->video[i].data, got_[i].data) << "frame " << i;
        // Any nonzero frame type counts as a key frame.
        EXPECT_EQ(ev_->video[i].key, got_[i].key != 0 ? 1u : 0u) << "frame " << i;
        h264.append(got_[i].data.begin(), got_[i].data.end());
    }
    EXPECT_GT(audio_, 0u);
    std::ofstream(dir_.Sub("video.h264"), std::ios::binary) << h264;
    // withErr also captures stderr, so an empty output means ffmpeg reported no decoding errors.
    const CosToolResult dec = CosRunTool("ffmpeg -v error -i '" + dir_.Sub("video.h264") + "' -f null -", {.withErr = true});
    EXPECT_EQ(0, dec.status);
    EXPECT_EQ("", dec.out);
    // Kept so the second play can be shown to send no new GET.
    const size_t gets = Gets().size();
    EXPECT_GE(gets, ev_->slices.size());
    StopAndSettle(id);

    // Again: every block is held, the storage service hears nothing.
    for (size_t n = 1; n <= ev_->slices.size(); ++n) {
        // Layout checked: bytes 0 and 1 hold a little-endian count, bytes 2 and 3 are not checked,
        // and then come count bytes of 0xff. For example, 03 00 x x ff ff ff gives a count of 3
        // and a size of 7.
        const std::string f = ReadAll(FlagFile(static_cast<int>(n)));
        ASSERT_GT(f.size(), 4u) << n;
        const uint32_t cnt = static_cast<uint8_t>(f[0]) | static_cast<uint8_t>(f[1]) << 8;
        EXPECT_EQ(f.size(), 4u + cnt);
        EXPECT_EQ(std::string(cnt, '\xff'), f.substr(4)) << "slice " << n;
    }
    // Closing the readers makes Drain open new ones after the second play's {2,0}, and clearing
    // got_ restarts the frame count.
    CloseReaders();
    got_.clear();
    Reports::Get().Clear();
    const uint32_t id2 = Play();
    ASSERT_NE(0u, id2);
    ASSERT_TRUE(Until({9, 17}));
    for (int i = 0; i < 50; ++i) Pass();
    EXPECT_EQ(ev_->video.size(), got_.size());
    EXPECT_EQ(gets, Gets().size()) << "no storage request on the second play";
    StopAndSettle(id2);
}

// The SDK's own viewer plays the event (cloud version 'b') to its end.
TEST_F(CDownPlay, CbmdToolPlaysTheEventFrameForFrame) {
    StartPlay();
    const std::string out = dir_.Sub("out");
    CDownSh("mkdir -p '" + out + "'");
    // The tool runs as a child process; commands go to it as lines on its stdin, and it answers
    // with JSON lines that wait searches.
    TrasChild tool({CBMD_TOOL_PATH, "--work", dir_.Sub("tw"), "--cache", dir_.Sub("tc"), "--ca-file", svc_->caFile,
                    "--storage-port", std::to_string(svc_->uploadPort), "--http-key", cdown_meta::kKey},
                   false);
    std::vector<std::string> lines;
    // Lines already read are searched first, because the text may have come in while an earlier
    // wait was reading; after that, lines are read until the deadline.
    auto wait = [&](const std::string &text, int ms) {
        for (const std::string &l : lines)
            if (l.find(text) != std::string::npos) return true;
        std::string l;
        const uint32_t end = Cos_GetTickCount() + static_cast<uint32_t>(ms);
        while (static_cast<int32_t>(end - Cos_GetTickCount()) > 0 && tool.ReadLine(l, ms)) {
            lines.push_back(l);
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    };
    ASSERT_TRUE(wait("\"cmd\":\"init\",\"ret\":0", 20000));
    tool.WriteLine("cloudpeer " + std::to_string(cdown_meta::kPeer) + " dave pw http://127.0.0.1:" +
                   std::to_string(svc_->httpPort) + "/c");
    ASSERT_TRUE(wait("\"cmd\":\"cloudpeer\",\"ret\":0", 10000));
    tool.WriteLine("out " + out);
    ASSERT_TRUE(wait("\"cmd\":\"out\",\"ret\":0", 10000));
    tool.WriteLine("cloud " + std::to_string(cdown_meta::kPeer) + " ev 20231114 b");
    ASSERT_TRUE(wait("\"cmd\":\"cloud\",\"ret\":0", 10000));
    ASSERT_TRUE(wait("\"status\":2,\"code\":0", 20000));
    ASSERT_TRUE(wait("\"status\":4,\"code\":17", 120000)) << "the end of the event";
    tool.WriteLine("quit");
    EXPECT_TRUE(tool.Close());
    std::vector<std::string> keys;
    // For each frame line, the key is the text between "key":" (7 characters) and the next quote.
    for (const std::string &l : lines) {
        const size_t k = l.find("\"key\":\"");
        if (l.find("\"event\":\"frame\"") != std::string::npos && k != std::string::npos)
            keys.push_back(l.substr(k + 7, l.find('"', k + 7) - k - 7));
    }
    ASSERT_EQ(ev_->video.size(), keys.size());
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(TrasMediaStamps_Key(ev_->video[i].data.data(), ev_->video[i].data.size()), keys[i]) << "frame " << i;
    const CosToolResult dec = CosRunTool("ffmpeg -v error -i '" + out + "/video.h264' -f null -", {.withErr = true});
    EXPECT_EQ(0, dec.status);
    EXPECT_EQ("", dec.out);
}

TEST_F(CDownPlay, SeekInsideSliceTwoFetchesItsIndexThenItsRange) {
    ASSERT_GE(ev_->slices.size(), 2u);
    // The second entry of slice 2's index is used, or the first one if the index has only one.
    const std::vector<Entry> idx = SliceIndex(ev_->dir + "/event_2", ev_->slices[1].indexpos);
    ASSERT_FALSE(idx.empty());
    const Entry e = idx[idx.size() > 1 ? 1 : 0];
    StartPlay();
    const uint32_t id = Play();
    ASSERT_TRUE(Until({2, 0}));
    ASSERT_EQ(0u, Cbmd_CDown_PlaySeek(id, e.ms, e.sec));
    // A second seek while the first is still pending is refused with 1.
    EXPECT_EQ(1u, Cbmd_CDown_PlaySeek(id, e.ms, e.sec)) << "one seek at a time";
    ASSERT_TRUE(Until({5, 0}));
    // The data request must start at the entry's offset rounded down to 8192: an offset of 20000
    // gives bytes=16384-.
    const std::string dataRange = "\"bytes=" + std::to_string(e.off - e.off % 8192) + "-";
    for (int i = 0; i < 20000 && Gets().back().find(dataRange) == std::string::npos; ++i) Pass();
    const std::vector<std::string> g = Gets();
    // The end of the range is inclusive: indexpos 500000 with indexsize 120 gives
    // bytes=500000-500119; the closing quote keeps a longer range from matching.
    const std::string idxRange = "\"bytes=" + std::to_string(ev_->slices[1].indexpos) + "-" +
                                 std::to_string(ev_->slices[1].indexpos + ev_->slices[1].indexsize - 1) + "\"";
    size_t at = g.size(), dat = g.size();
    // Only requests for event_2 count: at is the first index GET, and dat is the first data GET
    // after it, so the order is checked as well.
    for (size_t i = 0; i < g.size(); ++i) {
        if (g[i].find("/data/event_2") == std::string::npos) continue;
        if (at == g.size() && g[i].find(idxRange) != std::string::npos) at = i;
        if (at != g.size() && dat == g.size() && g[i].find(dataRange) != std::string::npos) dat = i;
    }
    ASSERT_LT(at, g.size()) << "index GET";
    EXPECT_LT(dat, g.size()) << "Range GET from the key frame's block";
    EXPECT_GT(dat, at);
    // Past the end of the event.
    ASSERT_EQ(0u, Cbmd_CDown_PlaySeek(id, 0, ev_->slices.back().endtime + 100));
    ASSERT_TRUE(Until({5, 1}));
    StopAndSettle(id);
}

// Storage answers, one play each: the first GET's answer decides.
TEST_F(CDownPlay, StorageAnswersAcceptOnlyTheRangeAskedFor) {
    struct Case {
        const char *name;
        std::string script;
        Report want;
        const char *log;
        bool pad = false;  // the served file runs 8 KiB past the last block asked for
    };
    // Each script goes to the storage service as upScript; log is text expected in the captured
    // log, and an empty log means a case that must finish normally.
    const Case cases[] = {
        {"206", "", {9, 17}, ""},
        {"416", R"({"get":[{"status":416}]})", {4, 1}, "iHttpStatus[416]"},
        {"200 to a range", R"({"get":[{"ignore_range":true}]})", {4, 1}, "iHttpStatus[200]", true},
        {"200 for the whole file", R"({"get":[{"ignore_range":true}]})", {9, 17}, ""},
        {"long head", R"({"get":[{"header_bytes":3000}]})", {4, 1}, "reply head over 2048"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        // The services and caches are set up fresh for each case by calling the fixture's TearDown
        // by hand; resetting started_ stops it from running twice.
        if (started_) {
            TearDown();
            started_ = false;
            got_.clear();
        }
        StartPlay("", c.script);
        // 8 KiB of zeros are added to event_1, so a whole-file 200 is longer than the range asked
        // for; this separates the refused "200 to a range" case from the accepted "200 for the
        // whole file" case.
        if (c.pad) CDownSh("head -c 8192 /dev/zero >> '" + Serve() + "/data/event_1'");
        CosLogCapture cap;
        const uint32_t id = Play();
        ASSERT_NE(0u, id);
        EXPECT_TRUE(Until(c.want));
        if (c.log[0] != '\0') {
            EXPECT_TRUE(cap.Has(c.log));
            EXPECT_FALSE(Reports::Get().Has({9, 17}));
        }
        StopAndSettle(id);
    }
}

TEST_F(CDownPlay, IndexOf1025EntriesIsRefused) {
    // A copy of slice 1 whose index claims 1025 entries.
    StartPlay(R"(,"big":)" + std::string(ev_->details).replace(ev_->details.find("/data/event_1"), 13, "/data/big_1"));
    std::string b = ReadAll(ev_->dir + "/event_1");
    const uint32_t pos = ev_->slices[0].indexpos;
    // Writes the count 00 00 04 01, which is 1025 read big-endian, into the index header.
    b[pos + 4] = 0;
    b[pos + 5] = 0;
    b[pos + 6] = 4;
    b[pos + 7] = 1;
    std::ofstream(Serve() + "/data/big_1", std::ios::binary) << b;
    const uint32_t id = Play("big");
    ASSERT_TRUE(Until({2, 0}));
    CosLogCapture cap;
    // Seeking to slice 1's start makes the task fetch that slice's index.
    ASSERT_EQ(0u, Cbmd_CDown_PlaySeek(id, ev_->slices[0].startstamp, ev_->slices[0].starttime));
    ASSERT_TRUE(Until({5, 1}));
    EXPECT_TRUE(cap.Has("index count[1025] too big"));
    StopAndSettle(id);
}

// The event ids of one day's list, as the lists module answers a page.
std::vector<std::string> DayList(const std::string &day) {
    // Polls the list step up to 3000 times with 5 ms sleeps, and returns the event ids of the
    // message for this request's id.
    uint64_t id = 0;
    EXPECT_EQ(0u, Cbmd_CDown_SearchFileListProcess(cdown_meta::kPeer, 2, -1, 1, 10, nullptr, day.c_str(), 0, &id));
    CDownMsg m;
    for (int i = 0; i < 3000; ++i) {
        Cbmd_CDown_FileListUnBlockProcess(Cos_GetTickCount());
        if (CDownMsgLog::Get().Wait(id, &m, 0)) return m.eids;
        Cos_Sleep(5);
    }
    ADD_FAILURE() << "no list message";
    return {};
}

TEST_F(CDownPlay, DeletedOrEmptyEventsAndRefusedStartsAreReported) {
    char t[CBMD_CDOWN_TIMESTR_LEN] = {};
    ASSERT_EQ(0u, Cbmd_CDown_GetDaysAgoTimeStr(3, t));
    // The first 8 characters of the time string are the day, which the create_time values extend
    // with HHMMSS.
    const std::string day(t, 8);
    std::string ev;
    // "gone" is created at 12:00 and "kept" at 11:00; the list is expected to give gone before
    // kept.
    for (const char *e : {"gone", "kept"})
        ev += std::string(ev.empty() ? "" : ",") + R"({"eid":")" + e + R"(","create_time":")" + day +
              (e[0] == 'g' ? "120000" : "110000") +
              R"(","version":"v2","status":1,"extension":{"camid":0},"size":1000,"time_lapse":10,)"
              R"("pic":{"name":"n","Host":"h","headers":"x"}})";
    // "gone" answers status 102, and "empty" answers a success with no file_list.
    StartPlay(R"(,"gone":{"status":102},"empty":{"status":0,"eid_status":1})", "",
              R"({")" + day + R"(":[)" + ev + "]}");
    ASSERT_EQ(0u, Cbmd_CDown_FileListInit());
    EXPECT_EQ((std::vector<std::string>{"gone", "kept"}), DayList(day));
    const uint32_t id = Play("gone", day);
    ASSERT_NE(0u, id);
    EXPECT_TRUE(Until({4, 4}));
    EXPECT_EQ((std::vector<std::string>{"kept"}), DayList(day)) << "marked deleted in the day's list";
    Cbmd_CDown_FileListDestory();
    StopAndSettle(id);
    const uint32_t id2 = Play("empty");
    EXPECT_TRUE(Until({9, 18}));
    StopAndSettle(id2);
    // A device without cloud business, an event id that names no file.
    EXPECT_EQ(0u, Cbmd_CDown_PlayStart("ev", 4242, kPlayer, "", 0, &Reports::On));
    EXPECT_EQ(0u, Play("../x"));
    struct_MEDT_AV_DES d{};
    // id was freed by StopAndSettle, so calls with it return 1.
    EXPECT_EQ(1u, Cbmd_CDown_GetAVDes(id, &d)) << "a freed task";
    EXPECT_EQ(1u, Cbmd_CDown_PlayPause(id));
}

TEST_F(CDownPlay, PausedDownloadResumesWhereItStopped) {
    StartPlay();
    const uint32_t id = Play();
    ASSERT_TRUE(Until({2, 0}));
    for (int i = 0; i < 20; ++i) Pass();
    ASSERT_EQ(0u, Cbmd_CDown_PlayPause(id));
    EXPECT_EQ(1u, Cbmd_CDown_PlayPause(id));
    // 50 passes let the work already under way finish before the frame count is taken.
    for (int i = 0; i < 50; ++i) Pass();
    const size_t frames = got_.size();
    for (int i = 0; i < 50; ++i) Pass();
    EXPECT_EQ(frames, got_.size()) << "nothing arrives while paused";
    ASSERT_EQ(0u, Cbmd_CDown_PlayResume(id));
    EXPECT_EQ(1u, Cbmd_CDown_PlayResume(id));
    ASSERT_TRUE(Until({9, 17}));
    for (int i = 0; i < 50; ++i) Pass();
    ASSERT_EQ(ev_->video.size(), got_.size());
    for (size_t i = 0; i < got_.size(); ++i) EXPECT_EQ(ev_->video[i].data, got_[i].data) << "frame " << i;
    struct_MEDT_AV_DES d{};
    EXPECT_EQ(0u, Cbmd_CDown_GetAVDes(id, &d));
    // 320 is the width of the clip made in SetUpTestSuite.
    EXPECT_EQ(320u, d.stVideoDes.uiWidth);
    StopAndSettle(id);
}

TEST(CDownPlayStatus, ListStatusesMapToRequestStatuses) {
    // Each pair is a list status and the request status it must map to.
    const uint32_t cases[][2] = {{0, 100}, {100, 105}, {101, 109}, {1, 108}, {102, 108}};
    for (const auto &c : cases) EXPECT_EQ(c[1], Cbmd_CDown_MapListStatus(c[0])) << c[0];
}

// The download's speed beside curl's on the same ranges of the same storage
// service: a figure read by hand (CBMD_CDOWN_SPEED=1), not a CI check. The
// steps run as the player thread runs them: a pass that did little work
// waits as the thread waits.
TEST_F(CDownPlay, DownloadSpeedBesideCurl) {
    if (std::getenv("CBMD_CDOWN_SPEED") == nullptr) GTEST_SKIP() << "set CBMD_CDOWN_SPEED=1 to measure";
    StartPlay();
    const auto t0 = std::chrono::steady_clock::now();
    const uint32_t id = Play();
    ASSERT_NE(0u, id);
    // Stays equal to t0 until the first {2,0}, and is then set once.
    auto tPlay = t0;  // the play's start (its first frames on the way)
    while (!Reports::Get().Has({9, 16})) {
        ASSERT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(60)) << "no end of download";
        Cbmd_CDown_PlayBlockProcess();
        const uint32_t units = Cbmd_CDown_PlayUnBlockProcess(Cos_GetTickCount());
        Drain();
        if (tPlay == t0 && Reports::Get().Has({2, 0})) tPlay = std::chrono::steady_clock::now();
        if (units < 100) Cos_WorkModuleWait(1, 100, 10);
    }
    const auto t1 = std::chrono::steady_clock::now();
    const double sdkS = std::chrono::duration<double>(t1 - t0).count();
    const double playS = std::chrono::duration<double>(t1 - tPlay).count();
    for (int i = 0; i < 2000 && got_.size() < ev_->video.size(); ++i) Pass();
    ASSERT_EQ(ev_->video.size(), got_.size());
    for (size_t i = 0; i < got_.size(); ++i) EXPECT_EQ(ev_->video[i].data, got_[i].data) << "frame " << i;

    // The same ranges with curl, one process, one transfer after the other.
    const std::regex path("/data/event_[0-9]+"), range("bytes=([0-9]+)-([0-9]+)");
    std::string cmd = "curl -s";
    uint64_t bytes = 0;
    size_t ranges = 0;
    for (const std::string &g : Gets()) {
        std::smatch p, r;
        if (!std::regex_search(g, p, path) || !std::regex_search(g, r, range)) continue;
        bytes += std::stoull(r[2]) - std::stoull(r[1]) + 1;
        ++ranges;
        // "curl -s" is 7 characters, so every transfer after the first gets --next; each transfer
        // prints its time_total on a line of its own, and those times are added up below.
        cmd += std::string(cmd.size() > 8 ? " --next" : "") + " --cacert '" + svc_->caFile +
               "' -H 'X-Token: tok' -r " + r[1].str() + "-" + r[2].str() + " -o /dev/null -w '%{time_total}\\n' " +
               "https://localhost:" + std::to_string(svc_->uploadPort) + p[0].str();
    }
    ASSERT_GT(bytes, 0u);
    const CosToolResult c = CosRunTool(cmd);
    ASSERT_EQ(0, c.status) << c.out;
    double curlS = 0;
    std::istringstream in(c.out);
    for (double t = 0; in >> t;) curlS += t;
    ASSERT_GT(curlS, 0);
    std::printf("download of %.0f bytes in %zu ranges: SDK %.3f s from the request (%.2f MB/s), %.3f s from the "
                "play's start; curl %.3f s (%.2f MB/s); ratio SDK/curl %.2f\n",
                static_cast<double>(bytes), ranges, sdkS, bytes / sdkS / 1e6, playS, curlS, bytes / curlS / 1e6,
                curlS / sdkS);
    StopAndSettle(id);
}

}  // namespace
