// Local MP4 playback: an ffmpeg-made file played through a local MP4
// player, the frames read back as the consumer reads them, checked against
// ffprobe; seeks, the end of the file, cyclic play and refused files.
#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "cbmd_player.h"
#include "cbmd_player_int.h"
#include "cbmd_stream_fixture.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "medt_playcache.h"
#include "mefc_lcr.h"
#include "mefc_mp4demuxer.h"
#include "mefc_mp4muxer.h"

namespace {

[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CbmdOsEnv);

struct Frame {
    uint32_t ms;
    uint32_t sec;
    uint32_t len;
};

class CbmdMp4LCPly : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new CosTestDir;
        mp4_ = dir_->Sub("clip.mp4");
        const CosToolResult made =
            CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc=d=10:s=320x240:r=25 -f lavfi -i sine=d=10 "
                       "-c:v libx264 -pix_fmt yuv420p -g 25 -c:a aac -shortest " + mp4_ + " 2>&1");
        ASSERT_EQ(made.status, 0) << made.out;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        CbmdMsgLog::Get().Clear();
        ASSERT_EQ(0u, Cos_PidRegister(COS_PID_SA, "PID_SA", nullptr, &CbmdMsgLog::OnMsg));
        ASSERT_EQ(0u, Medt_VideoPlayCache_Init());
        ASSERT_EQ(0u, Medt_AudioPlayCache_Init());
        ASSERT_EQ(0u, Mefc_Mp4Muxer_Init());
        ASSERT_EQ(0u, Mefc_Mp4DeMuxer_Init());
        ASSERT_EQ(0u, Mefc_LCR_Init());
        Cbmd_Player_SetManualMode(1);
        ASSERT_EQ(0u, Cbmd_Player_Init());
    }
    void TearDown() override {
        EXPECT_EQ(0u, Cbmd_Player_Destory());
        Cbmd_Player_SetManualMode(0);
        Mefc_LCR_Destory();
        Mefc_Mp4DeMuxer_Destory();
        Mefc_Mp4Muxer_Destory();
        Medt_VideoPlayCache_Destroyed();
        Medt_AudioPlayCache_Destroyed();
        Cos_PidUnRegister(COS_PID_SA);
    }

    // A started local player, opened and unpaced.
    uint32_t Start(const std::string &path) {
        uint32_t ret = 99;
        const uint32_t id = Cbmd_Player_Req_StartLocalMp4(path.c_str(), &ret);
        EXPECT_NE(0u, id) << ret << Dump();
        Pass();
        stru_CBMD_PLAYER *p = Cbmd_Player_FindById(id);
        EXPECT_NE(nullptr, p);
        if (p == nullptr) return 0;
        EXPECT_EQ(EN_CBMD_PLAYER_FSM_RUNNING, p->ucPlayerFsm.load());
        if (p->pstAVSync != nullptr) Cbmd_Player_SetAVSyncType(p->pstAVSync, 4);
        Cbmd_Player_Release(p);
        return id;
    }
    std::string Dump() const {
        std::string out;
        for (const std::string &l : log_.Lines()) out += l + "\n";
        return out;
    }
    void Pass() { Cbmd_Player_TaskPass(++tick_); }
    // Reads one medium until it runs dry; the frames read.
    static std::vector<Frame> Drain(uint32_t id, uint8_t av) {
        std::vector<Frame> out;
        for (;;) {
            uint8_t *f = nullptr;
            Frame fr{};
            uint32_t t = 0;
            if (Cbmd_Player_GetAV(id, av, 1, &f, &fr.len, &t, &fr.ms, &fr.sec, nullptr, nullptr) != 0) break;
            if (fr.len == 0) break;
            out.push_back(fr);
        }
        return out;
    }
    // Passes and reads until the player stops handing frames out (or ends).
    void PlayAll(uint32_t id, std::vector<Frame> *v, std::vector<Frame> *a, int passes = 5000) {
        for (int i = 0; i < passes; ++i) {
            Pass();
            std::vector<Frame> fv = Drain(id, 1);
            std::vector<Frame> fa = Drain(id, 2);
            v->insert(v->end(), fv.begin(), fv.end());
            a->insert(a->end(), fa.begin(), fa.end());
            if (CbmdMsgLog::Get().CountOf(EN_CBMD_SAMSG_PLAYERSTATUS) > 1) return;
            stru_CBMD_PLAYER *p = Cbmd_Player_FindById(id);
            if (p == nullptr) return;
            const uint8_t fsm = p->ucPlayerFsm.load();
            Cbmd_Player_Release(p);
            if (fsm >= EN_CBMD_PLAYER_FSM_STOPPING) return;
        }
    }
    // Decode times of the packets in file order, from the first one (the
    // reader counts from the start of the track, ffprobe from the edit).
    static std::vector<uint32_t> ProbeMs(const char *stream) {
        const CosToolResult r = CosRunTool("ffprobe -v error -select_streams " + std::string(stream) +
                                           " -show_entries packet=dts_time -of csv=p=0 " + mp4_);
        std::vector<uint32_t> out;
        std::istringstream in(r.out);
        double first = 0;
        for (std::string line; std::getline(in, line);) {
            if (line.empty()) continue;
            const double t = std::stod(line);
            if (out.empty()) first = t;
            out.push_back(static_cast<uint32_t>((t - first) * 1000.0 + 0.5));
        }
        return out;
    }
    static CbmdMsg LastStatus() {
        const std::vector<CbmdMsg> all = CbmdMsgLog::Get().Of({EN_CBMD_SAMSG_PLAYERSTATUS});
        return all.empty() ? CbmdMsg{} : all.back();
    }

    static CosTestDir *dir_;
    static std::string mp4_;
    uint32_t tick_ = 0;
    CosLogCapture log_;
};
CosTestDir *CbmdMp4LCPly::dir_ = nullptr;
std::string CbmdMp4LCPly::mp4_;

}  // namespace

// Every video frame in file order with the file's times, then the end.
TEST_F(CbmdMp4LCPly, PlaysTheWholeFileThenEnds) {
    const uint32_t id = Start(mp4_);
    ASSERT_NE(0u, id);
    std::vector<Frame> v, a;
    PlayAll(id, &v, &a);
    const std::vector<uint32_t> want = ProbeMs("v");
    const uint32_t counted = static_cast<uint32_t>(std::stoul(
        CosRunTool("ffprobe -v error -count_frames -select_streams v -show_entries stream=nb_read_frames -of csv=p=0 " +
                   mp4_)
            .out));
    EXPECT_EQ(counted, v.size());
    ASSERT_EQ(want.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_NEAR(static_cast<double>(want[i]), static_cast<double>(v[i].ms), 1.0) << i;
        EXPECT_EQ(0u, v[i].sec) << i;
    }
    EXPECT_EQ(ProbeMs("a").size(), a.size());
    const CbmdMsg m = LastStatus();
    EXPECT_EQ(4u, m.status);
    EXPECT_EQ(17u, m.code);
    Cbmd_Player_StopStream(id);
}

namespace {

stru_CBMD_MP4LCPLY *PlyOf(uint32_t id) {
    stru_CBMD_PLAYER *p = Cbmd_Player_FindById(id);
    if (p == nullptr) return nullptr;
    stru_CBMD_MP4LCPLY *r = p->pstMp4LCPly;
    Cbmd_Player_Release(p);  // the test's own player: it stays while the test looks
    return r;
}

// A second seek while one is pending is refused; the pending one is
// reported by the next step; after the end a seek makes the file read again.
TEST_F(CbmdMp4LCPly, SeeksPendingAndAfterTheEnd) {
    const uint32_t id = Start(mp4_);
    ASSERT_NE(0u, id);
    stru_CBMD_MP4LCPLY *r = PlyOf(id);
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(0u, Cbmd_Player_Mp4LCPlySeek(r, 5000, 0));
    EXPECT_EQ(1u, Cbmd_Player_Mp4LCPlySeek(r, 6000, 0));
    EXPECT_GT(Cbmd_Player_Mp4LCPlyProcess(r), 0u);
    EXPECT_EQ(0u, Cbmd_Player_Mp4LCPlySeek(r, 0, 0));  // taken: a new one is accepted
    // Read to the end at the record level: the step stops doing work.
    uint32_t work = 1;
    for (int i = 0; i < 5000 && work != 0; ++i) {
        work = Cbmd_Player_Mp4LCPlyProcess(r);
        Drain(id, 1);
        Drain(id, 2);
    }
    EXPECT_EQ(0u, work);
    EXPECT_EQ(0u, Cbmd_Player_Mp4LCPlyProcess(r));  // ended: nothing until a seek
    EXPECT_EQ(0u, Cbmd_Player_Mp4LCPlySeek(r, 0, 0));
    EXPECT_GT(Cbmd_Player_Mp4LCPlyProcess(r), 0u);  // reading again
    Cbmd_Player_StopStream(id);
}

// MP4 output: a player's own tracks written to one file instead of to a
// consumer. The whole source ends as status 4 in a file ffmpeg reads with
// every frame, and the player closes itself; a file that cannot be created
// (at the first key frame) ends as status 2 with nothing written.
TEST_F(CbmdMp4LCPly, Mp4OutputWritesTheWholeSourceAndStops) {
    struct Case {
        std::string out;
        uint32_t status;
    };
    // Without B-frames, as the cameras send: the muxer writes no reordering.
    const std::string src = dir_->Sub("ip.mp4");
    const CosToolResult made =
        CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc=d=4:s=320x240:r=25 -f lavfi -i sine=d=4 "
                   "-c:v libx264 -bf 0 -pix_fmt yuv420p -g 25 -c:a aac -shortest " + src + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    const std::vector<Case> cases = {{dir_->Sub("out.mp4"), 4}, {dir_->Sub("none/out.mp4"), 2}};
    for (const Case &c : cases) {
        CbmdMsgLog::Get().Clear();
        uint32_t ret = 99;
        const uint32_t id = Cbmd_Player_Req_StartLocalMp4(src.c_str(), &ret);
        ASSERT_NE(0u, id) << ret;
        stru_CBMD_PLAYER *p = Cbmd_Player_FindById(id);
        ASSERT_NE(nullptr, p);
        p->ucMp4Output = 1;  // before the first pass opens it, as the cloud starts set it
        std::snprintf(p->aucMp4OutFile, sizeof(p->aucMp4OutFile), "%s", c.out.c_str());
        Cbmd_Player_Release(p);
        bool closed = false;
        for (int i = 0; i < 20000 && !closed; ++i) {
            Pass();
            p = Cbmd_Player_FindById(id);
            closed = p == nullptr;
            if (p != nullptr) Cbmd_Player_Release(p);
        }
        ASSERT_TRUE(closed) << c.out << Dump();
        const std::vector<CbmdMsg> done = CbmdMsgLog::Get().Of({EN_CBMD_SAMSG_MP4OUTPUT});
        ASSERT_EQ(1u, done.size()) << c.out;
        EXPECT_EQ(c.status, done[0].status) << c.out;
        EXPECT_EQ(id, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(done[0].player)));
        EXPECT_TRUE(CbmdMsgLog::Get().Of({EN_CBMD_SAMSG_PLAYERSTATUS}).empty());  // no consumer to tell
        if (c.status != 4) {
            EXPECT_NE(0, access(c.out.c_str(), F_OK));
            continue;
        }
        const std::string count = " -v error -count_packets -show_entries stream=codec_name,nb_read_packets -of csv=p=0 ";
        EXPECT_EQ(CosRunTool("ffprobe" + count + src).out, CosRunTool("ffprobe" + count + c.out).out);
        const CosToolResult dec = CosRunTool("ffmpeg -v error -i " + c.out + " -f null - 2>&1");
        EXPECT_EQ(0, dec.status);
        EXPECT_EQ("", dec.out);
    }
}

// Cyclic play: the reader wraps, the player never sees the end.
TEST_F(CbmdMp4LCPly, CyclicPlayWrapsToTheStart) {
    const uint32_t id = Start(mp4_);
    ASSERT_NE(0u, id);
    ASSERT_EQ(0u, Cbmd_Player_CyclePlayMp4(id, 1));
    EXPECT_NE(0u, Cbmd_Player_CyclePlayMp4(id + 1000, 1));
    const size_t once = ProbeMs("v").size();
    std::vector<Frame> v, a;
    for (int i = 0; i < 20000 && v.size() < once + 30; ++i) {
        Pass();
        std::vector<Frame> fv = Drain(id, 1);
        v.insert(v.end(), fv.begin(), fv.end());
        Drain(id, 2);
    }
    ASSERT_GE(v.size(), once + 30);
    EXPECT_EQ(0u, v[once].ms);  // the first frame again
    EXPECT_EQ(2u, LastStatus().status);  // only the open was reported
    Cbmd_Player_StopStream(id);
}

// Names that do not open give the start result 2; a file whose frame can
// never fit the player's cache ends the player with (4, 4).
TEST_F(CbmdMp4LCPly, RefusedFilesAndAFrameLargerThanTheCache) {
    const std::string upper = dir_->Sub("CLIP.MP4");  // not known by its name, no content type without a store
    ASSERT_EQ(0, CosRunTool("cp " + mp4_ + " " + upper).status);
    for (const std::string &bad : {upper, dir_->Sub("none.mp4"), std::string("x")}) {
        uint32_t ret = 0;
        EXPECT_EQ(0u, Cbmd_Player_Req_StartLocalMp4(bad.c_str(), &ret)) << bad;
        EXPECT_EQ(2u, ret) << bad;
    }
    const std::string big = dir_->Sub("big.mp4");
    const CosToolResult made =
        CosRunTool("ffmpeg -v error -y -f lavfi -i 'nullsrc=s=1920x1080:d=0.2:r=10,geq=random(1)*255:random(1)*255:random(1)*255' "
                   "-c:v libx264 -qp 0 -pix_fmt yuv444p " + big + " 2>&1");
    ASSERT_EQ(0, made.status) << made.out;
    const uint32_t id = Start(big);
    ASSERT_NE(0u, id);
    std::vector<Frame> v, a;
    PlayAll(id, &v, &a, 50);
    ASSERT_TRUE(CbmdMsgLog::Get().WaitNth(EN_CBMD_SAMSG_PLAYERSTATUS, 2));
    const CbmdMsg m = LastStatus();
    EXPECT_EQ(4u, m.status);
    EXPECT_EQ(4u, m.code);
    EXPECT_TRUE(log_.Has("write fail"));
    Cbmd_Player_StopStream(id);
}

}  // namespace
