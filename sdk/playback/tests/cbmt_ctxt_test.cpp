// The cloud media transfer end to end in one process: an ffmpeg clip turned
// into an event by the test servers' generator, described by the HTTP
// service and served with Range by the TLS storage service; the block and
// non-blocking steps are driven on the test's thread. Also the road ids,
// the 32-context limit, a refused seek and the reuse of a stopped context.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "cbmd_cdown_meta_fixture.h"
#include "cbmt.h"
#include "cbmt_int.h"
#include "cos_log_capture.h"
#include "cos_run_tool.h"
#include "cos_test_file.h"
#include "cos_platform.h"
#include "cos_thread.h"

namespace {

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CDownOsEnv);

struct Sink {
    std::vector<std::pair<uint32_t, uint32_t>> status;
    std::string video;
    uint32_t frames = 0;
    bool Has(uint32_t st, uint32_t code) const {
        for (const auto &s : status)
            if (s.first == st && s.second == code) return true;
        return false;
    }
};
Sink g_sink;

void OnStatus(uint64_t, uint32_t, uint32_t st, uint32_t code) { g_sink.status.emplace_back(st, code); }
uint32_t OnMedia(uint32_t, uint32_t kind, const uint8_t *d, uint32_t n, uint32_t, uint32_t) {
    if (kind == 1) {
        g_sink.video.append(reinterpret_cast<const char *>(d), n);
        ++g_sink.frames;
    }
    return 0;
}

class CbmtCtxt : public cdown_meta::CDownMeta {
protected:
    void SetUp() override {
        g_sink = Sink{};
        ASSERT_EQ(0u, Cbmt_CloudViewer_Init());
    }
    void TearDown() override {
        Cbmt_CloudViewer_Destory();
        cdown_meta::CDownMeta::TearDown();
    }
    // The generated event (60 frames, key every 20) and the services.
    void StartEvent(const std::string &upScript = "") {
        const std::string clip = dir_.Sub("clip.h264");
        ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 60 -c:v "
                                "libx264 -g 20 -bf 0 -pix_fmt yuv420p -f h264 " + clip)
                         .status);
        const CosToolResult r = CosRunTool(CosPython() + " " + CosTestSourceDir() +
                                           "/../../transport/tests/servers/cbmt_event_gen.py --in " + clip +
                                           " --out " + Serve() + " --eid ev1 --file-size 65536 --path / --audio");
        ASSERT_EQ(0, r.status) << r.out;
        frames_ = static_cast<uint32_t>(std::stoul(r.out.substr(r.out.find("\"frames\": ") + 10)));
        Start(R"({"cloud":{"event_des":{"ev1":)" + CosReadFile(Serve() + "/ev1.json") + "}}}", upScript);
    }
    uint32_t Request(uint32_t expect = 0) {
        uint32_t road = 0;
        EXPECT_EQ(expect, Cbmt_Cloud_Request("ev1", cdown_meta::kPeer, 7, "20260101", OnStatus, OnMedia, &road));
        return road;
    }
    // Both steps until the condition holds (30 s at most).
    template <typename F>
    bool DriveUntil(F done) {
        for (int i = 0; i < 15000; ++i) {
            Cbmt_CloudVa_Block();
            Cbmt_CloudVa_UnBlock(Cos_GetTickCount());
            if (done()) return true;
            Cos_Sleep(2);
        }
        return false;
    }
    bool StopAndFree(uint32_t road) {
        EXPECT_EQ(0u, Cbmt_Cloud_StopStream(road, 3));
        return DriveUntil([road] { return Cbmt_Cloud_CheckRoadId(road) == 1; });
    }
    size_t StorageGets() { return UpLog("\"method\": \"GET\"").size(); }
    uint32_t frames_ = 0;
};

TEST_F(CbmtCtxt, PlaysTheEventAndAgainFromTheCacheWithoutRequests) {
    StartEvent();
    CosLogCapture log;
    const uint32_t road = Request();
    EXPECT_EQ(110000000u, road);
    EXPECT_TRUE(log.Has("roadid is 110000000"));
    ASSERT_TRUE(DriveUntil([] { return g_sink.Has(9, 17); }));
    // The index arrives on its own connection, maybe after the media end.
    stru_CBMT_CLOUD_CTXT *c = Cbmt_Cloud_FindCloudCtxtByRoadId(road);
    ASSERT_NE(nullptr, c);
    ASSERT_TRUE(DriveUntil([c] { return c->ucIndexState.load() == EN_CBMT_INDEX_DONE; }));
    ASSERT_GE(g_sink.status.size(), 3u);
    EXPECT_EQ(std::make_pair(2u, 0u), g_sink.status[0]);
    EXPECT_EQ(std::make_pair(9u, 16u), g_sink.status[1]);
    EXPECT_EQ(std::make_pair(9u, 17u), g_sink.status[2]);
    EXPECT_EQ(frames_, g_sink.frames);
    const std::string out = dir_.Sub("out.h264");
    CosWriteFile(out, g_sink.video);
    const CosToolResult dec = CosRunTool("ffmpeg -v error -f h264 -i " + out + " -f null -", {.withErr = true});
    EXPECT_EQ(0, dec.status);
    EXPECT_EQ("", dec.out);
    EXPECT_EQ(std::to_string(frames_),
              CosRunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                         "-of csv=p=0 " + out).out);
    // The token lines: CR LF between the two, none after the last. (The index
    // comes on its own connection: its request may be the first.)
    const auto gets = UpLog("\"method\": \"GET\"");
    const auto media = std::find_if(gets.begin(), gets.end(),
                                    [](const std::string &g) { return g.find("X-Cbmt-Token: tok1") != std::string::npos; });
    ASSERT_NE(gets.end(), media);
    EXPECT_NE(std::string::npos, media->find(R"(X-Cbmt-Token: tok1\r\nX-Cbmt-Sign: s1\r\nRange: bytes=0-)")) << *media;
    for (const std::string &l : log.Lines()) EXPECT_EQ(std::string::npos, l.find("tok1")) << l;
    ASSERT_TRUE(StopAndFree(road));
    // The description file: "va", a big-endian length, a complete download.
    const std::string des = CDownCache() + "/cloud_vb/" + std::to_string(cdown_meta::kPeer) + "/eid_vb/ev1_vb_2";
    EXPECT_EQ("va 1", CosRunTool(CosPython() + " -c \"import json,struct; d=open('" + des +
                                 "','rb').read(); n=struct.unpack('>H',d[2:4])[0]; "
                                 "print(d[:2].decode(), json.loads(d[4:4+n])['if_download_ok'])\"")
                          .out);

    // Again: the same slot with the next road id, and nothing asked.
    const size_t queries = Queries("/query/v3/event?");
    const size_t storage = StorageGets();
    g_sink = Sink{};
    const uint32_t again = Request();
    EXPECT_EQ(110000001u, again);
    EXPECT_EQ(c, Cbmt_Cloud_FindCloudCtxtByRoadId(again)) << "the stopped context is reused";
    ASSERT_TRUE(DriveUntil([] { return g_sink.Has(9, 17); }));
    EXPECT_EQ(frames_, g_sink.frames);
    EXPECT_EQ(queries, Queries("/query/v3/event?"));
    EXPECT_EQ(storage, StorageGets());
    // A seek with the cached index: performed.
    ASSERT_EQ(0u, Cbmt_Cloud_SetPlayTime(again, 1000));
    ASSERT_TRUE(DriveUntil([] { return g_sink.Has(5, 0); }));
    EXPECT_TRUE(StopAndFree(again));
}

TEST_F(CbmtCtxt, SeekWithoutTheIndexIsRefused) {
    // The first GET (data) is served, the second (the index) is not.
    StartEvent(R"({"get":[{"header_bytes":1},{"status":404}]})");
    const uint32_t road = Request();
    ASSERT_EQ(0u, Cbmt_Cloud_SetPlayTime(road, 1000));
    EXPECT_EQ(1u, Cbmt_Cloud_SetPlayTime(road, 2000)) << "one seek at a time";
    ASSERT_TRUE(DriveUntil([] { return g_sink.Has(5, 1) || g_sink.Has(5, 0); }));
    EXPECT_TRUE(g_sink.Has(2, 0));
    EXPECT_TRUE(g_sink.Has(5, 1));
    EXPECT_FALSE(g_sink.Has(5, 0));
    EXPECT_TRUE(StopAndFree(road));
}

std::atomic<uint32_t> g_tick{0};
uint32_t FakeTick() { return g_tick.load(); }

TEST_F(CbmtCtxt, TokensAreRenewedAfterTwoHours) {
    StartEvent();
    auto &fun = Cos_GetTimeFuns().pfunTickCount;
    auto *const real = fun.load();
    g_tick.store(real());
    fun.store(&FakeTick);
    const uint32_t road = Request();
    ASSERT_TRUE(DriveUntil([] { return g_sink.Has(2, 0); }));
    EXPECT_EQ(1u, Queries("/query/v3/event?"));
    for (int i = 0; i < 600; ++i) Cbmt_CloudVa_Block();
    EXPECT_EQ(1u, Queries("/query/v3/event?")) << "not before two hours";
    g_tick.fetch_add(7200001);
    CosLogCapture log;
    for (int i = 0; i < 600; ++i) Cbmt_CloudVa_Block();
    EXPECT_TRUE(log.Has("INFO get a sign from server"));
    EXPECT_EQ(2u, Queries("/query/v3/event?"));
    EXPECT_FALSE(g_sink.Has(4, 1));
    fun.store(real);
    EXPECT_TRUE(StopAndFree(road));
}

TEST_F(CbmtCtxt, ThirtyThirdRequestIsRefusedAndControlsCheckTheirArguments) {
    Start("{}");
    CosLogCapture log;
    std::vector<uint32_t> roads;
    for (int i = 0; i < 32; ++i) roads.push_back(Request());
    EXPECT_EQ(110000031u, roads.back());
    uint32_t road = 0;
    EXPECT_NE(0u, Cbmt_Cloud_Request("ev1", cdown_meta::kPeer, 7, "20260101", OnStatus, OnMedia, &road));
    EXPECT_TRUE(log.Has("pstCbmtCloudViewer is null"));
    struct Case {
        const char *eid;
        uint64_t peer;
        uint32_t ret;
    };
    const std::string longEid(101, 'a');
    for (const Case &k : {Case{"../x", cdown_meta::kPeer, 1}, Case{longEid.c_str(), cdown_meta::kPeer, 1},
                          Case{nullptr, cdown_meta::kPeer, 2}, Case{"ev1", 999, 1}}) {
        EXPECT_EQ(k.ret, Cbmt_Cloud_Request(k.eid, k.peer, 7, "20260101", OnStatus, OnMedia, &road))
            << (k.eid != nullptr ? k.eid : "NULL") << " " << k.peer;
    }
    EXPECT_EQ(1u, Cbmt_Cloud_Pause(1));
    EXPECT_EQ(0u, Cbmt_Cloud_Pause(roads[0]));
    EXPECT_EQ(0u, Cbmt_Cloud_Resume(roads[0]));
    EXPECT_EQ(1u, Cbmt_Cloud_SetPlayTime(1, 0));
    // Stopped contexts go back to the pool (stopped before their
    // description, so nothing is asked): a request fits again.
    for (uint32_t r : roads) EXPECT_EQ(0u, Cbmt_Cloud_StopStream(r, 3));
    ASSERT_TRUE(DriveUntil([&roads] { return Cbmt_Cloud_CheckRoadId(roads.back()) == 1; }));
    EXPECT_EQ(0u, Queries("/query/v3/event?"));
    EXPECT_EQ(110000032u, Request());
}

}  // namespace
