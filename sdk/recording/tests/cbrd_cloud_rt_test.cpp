// Real-time cloud recording in storage mode 1, over the real cloud-storage
// client and the local services: an alarm notice uploads 30 s of the live
// caches (with and without audio) as one event whose slices decode with
// ffmpeg; the first frame found with and without audio, old audio dropped,
// no frame at all (the event deleted) and an alarm across midnight.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "cbrd_cloud_ready.h"
#include "cbrd_cloud_util.h"

namespace {


// The test thread's OS sleeps return at once (the first-frame search);
// other threads sleep as usual.
thread_local bool tl_noSleep = false;
std::atomic<uint32_t> g_skipped{0};
std::atomic<int64_t> g_now{0};
int64_t FakeNow() { return g_now.load(); }
uint32_t (*g_realSleep)(uint32_t) = nullptr;
uint32_t TestSleep(uint32_t ms) {
    if (tl_noSleep) {
        g_skipped.fetch_add(1);
        return 0;
    }
    return g_realSleep(ms);
}

struct TaskView {
    size_t tasks = 0;
    uint32_t state = 0;
    uint32_t startTime = 0, startStamp = 0, endTime = 0, endStamp = 0;
};
TaskView View(stru_CBRD_CLOUD_NODE *n) {
    std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
    TaskView v;
    v.tasks = n->vTasks.size();
    if (!n->vTasks.empty()) {
        const stru_CBRD_CLOUD_TASK *t = n->vTasks.front();
        v = {v.tasks, t->uiState, t->uiStartTime, t->uiStartStamp, t->uiEndTime, t->uiEndStamp};
    }
    return v;
}

class CbrdCloudRt : public CbrdCloudAlarmLive {
protected:
    // One alarm of 30 s through the notice and the held manager's passes.
    void Alarm(bool audio) {
        OpenChannels(audio);
        Cbrd_CloudMgrHold(true);
        ASSERT_EQ(Cbrd_CloudMgrStart(), 0u);
        ASSERT_TRUE(CbrdCloudEventReady(2));
        ASSERT_EQ(Cbrd_CloudEventNtyEx(0, 0, 30, 2), 0u);
        ASSERT_EQ(Cbrd_CloudEventNtyEx(0, 0, 30, 2), 0u);  // dropped: the node lives
        ASSERT_TRUE(CbrdWaitFor([&] { return Bodies("/upload/v3/eventinfo").size() == 1; }));
        uint32_t nodes = 0;
        for (uint32_t t = 0; t <= 32000; t += 40) {
            WriteAudioTo(t);
            WriteVideo(t);
            Cbrd_CloudMgrPass(&nodes);
            ASSERT_EQ(nodes, 1u);
        }
        // The last slice's report closes the task; the node then goes.
        ASSERT_TRUE(CbrdWaitFor([&] {
            Cbrd_CloudMgrPass(&nodes);
            return nodes == 0;
        }));
        ASSERT_TRUE(CbrdWaitFor([&] { return Bodies("/update/v3/eventinfo").size() == 1; }));
        EXPECT_EQ(Bodies("/upload/v3/eventinfo").size(), 1u);

        const std::string up = Bodies("/upload/v3/eventinfo")[0];
        const std::string eid = CbrdJq(up, ".eid");
        EXPECT_EQ(CbrdJq(up, "[.status, .type, .time_lapse, .extension.camid]"), "[0,2,0,0]");
        const std::string upd = Bodies("/update/v3/eventinfo")[0];
        EXPECT_EQ(CbrdJq(upd, ".eid"), eid);
        const auto puts = Puts();
        ASSERT_GE(puts.size(), 2u) << "the noise fills more than one slice";
        const int lapse = std::stoi(CbrdJq(upd, ".time_lapse"));
        EXPECT_GE(lapse, 29);
        EXPECT_LE(lapse, 31);
        EXPECT_EQ(CbrdJq(upd, "[.status, .size]"), "[1," + std::to_string(puts.size() * 1228800) + "]");
        const auto infos = Bodies("/upload/v3/fileinfo");
        ASSERT_EQ(infos.size(), puts.size());
        for (size_t i = 0; i < infos.size(); i++)
            EXPECT_EQ(CbrdJq(infos[i], "[.event_list[] | [.eid, .index, .start_position, .end_position]]"),
                      "[[" + eid + "," + std::to_string(i + 1) + ",0,0]]")
                << i;

        std::string files;
        for (const std::string &p : puts) {
            EXPECT_EQ(CbrdJq(p, "[.len, .complete]"), "[1228800,true]");
            files += " " + StoredPath(p);
        }
        const std::string video = dir_.Sub("live.h264"), aac = dir_.Sub("live.aac");
        const CosToolResult chk =
            CosRunTool(CosPython() + " " + CosTestSourceDir() + "/cbrd_slice_check.py --size 1228800 --video " +
                       video + " --audio " + aac + files + " 2>&1");
        ASSERT_EQ(chk.status, 0) << chk.out;
        const CosToolResult dv = CosRunTool("ffmpeg -v error -f h264 -i " + video + " -f null - 2>&1");
        EXPECT_EQ(dv.status, 0);
        EXPECT_EQ(dv.out, "");
        const CosToolResult frames = CosRunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                                "stream=nb_read_frames -of csv=p=0 " + video);
        const int n = std::stoi(frames.out);
        EXPECT_GE(n, 750);  // 30 s at 25 a second, and the stop frame's neighbours
        EXPECT_LE(n, 760);
        const auto aacSize = std::filesystem::file_size(aac);
        if (audio) {
            ASSERT_GT(aacSize, 0u);
            const CosToolResult da = CosRunTool("ffmpeg -v error -f aac -i " + aac + " -f null - 2>&1");
            EXPECT_EQ(da.status, 0);
            EXPECT_EQ(da.out, "");
        } else {
            EXPECT_EQ(aacSize, 0u);
        }
    }
};

TEST_F(CbrdCloudRt, AlarmUploadsThirtySecondsWithAudio) { Alarm(true); }
TEST_F(CbrdCloudRt, AlarmUploadsVideoAloneWithoutAudioCache) { Alarm(false); }

// The first frame through the node step: video only, audio with the video,
// audio 250 ms older than the video (dropped up to the first within 200 ms),
// no frame at all (node destroyed, its event deleted), and a 30 s alarm
// whose first frame is at 23:59:50 (stamp 86,390,000).
TEST_F(CbrdCloudRt, FirstFrameTable) {
    g_realSleep = Cos_GetThreadFuns().pfunSleep.load();
    CosSlot<uint32_t (*)(uint32_t)> sleep(Cos_GetThreadFuns().pfunSleep, &TestSleep);
    // Only the node step's sleeps are skipped (the client's event take waits for its pool).
    auto step = [](stru_CBRD_CLOUD_NODE *n) {
        tl_noSleep = true;
        const int32_t r = Cbrd_CloudRtimeProc(n);
        tl_noSleep = false;
        return r;
    };
    const struct {
        const char *name;
        bool audio;
        int audioLead;  // ms of audio before the first video frame; -1 no frames at all, -2 no audio
        int64_t start;
    } rows[] = {{"video only", false, 0, MerdLocal(2024, 6, 3, 12, 0, 0)},
                {"audio and video", true, 0, MerdLocal(2024, 6, 3, 12, 10, 0)},
                {"audio 250 ms older", true, 250, MerdLocal(2024, 6, 3, 12, 20, 0)},
                {"no frame", true, -1, MerdLocal(2024, 6, 3, 12, 30, 0)},
                {"silent microphone", true, -2, MerdLocal(2024, 6, 3, 12, 40, 0)},
                {"across midnight", false, 0, MerdLocal(2024, 6, 3, 23, 59, 50)}};
    for (const auto &r : rows) {
        SCOPED_TRACE(r.name);
        start_ = r.start;
        MerdNow() = start_;
        at_ = 0;
        OpenChannels(r.audio);
        stru_CBRD_CLOUD_NODE *n = Cbrd_CloudCreateRealNode(0, 0, start_, 2);
        ASSERT_NE(n, nullptr);
        EXPECT_EQ(n->hAudio != nullptr, r.audio);
        ASSERT_TRUE(CbrdCloudEventReady(2));
        ASSERT_EQ(Cbrd_CloudAddRtimeTask(n, 30, 2), 0u);
        ASSERT_EQ(Cbrd_CloudAddRtimeTask(n, 30, 2), 0u);  // one task per type
        EXPECT_EQ(View(n).tasks, 1u);
        g_skipped = 0;
        log_.Clear();
        if (r.audioLead < 0) {
            EXPECT_EQ(step(n), 1);
            EXPECT_TRUE(n->bDestroy);
            EXPECT_EQ(g_skipped.load(), 51u);
            EXPECT_TRUE(log_.Has("find first frame fail, stop all task"));
            std::string eid;
            {
                std::lock_guard<std::recursive_mutex> lock(n->stTaskMutex);
                eid = Mecs_EventGetEid(n->vTasks.front()->hEvent);
            }
            EXPECT_TRUE(CbrdWaitFor([&] {
                for (const std::string &l : HttpLines("/delete/v3/event"))
                    if (l.find(eid) != std::string::npos) return true;
                return false;
            }));
        } else {
            const uint32_t lead = r.audioLead > 0 ? static_cast<uint32_t>(r.audioLead) : 0;
            if (r.audioLead >= 0) WriteAudioTo(lead);
            WriteVideo(lead, 0);  // a key frame
            EXPECT_EQ(step(n), 0);
            EXPECT_TRUE(n->bFirstSent);
            const TaskView v = View(n);
            EXPECT_EQ(v.state, EN_CBRD_CLOUD_TASK_RUN);
            uint32_t secs = static_cast<uint32_t>(r.start - MerdLocal(2024, 6, 3)) * 1000;
            EXPECT_EQ(v.startStamp, secs + lead);
            if (!r.audio) {
                EXPECT_TRUE(log_.Has("don't need to find start frame"));
            } else if (r.audioLead == -2) {
                EXPECT_TRUE(log_.Has("no audio frame, video first"));
                EXPECT_EQ(g_skipped.load(), 51u);
            } else {
                // The audio sent first is the first one within 200 ms of the video.
                std::string line;
                for (const std::string &l : log_.Lines())
                    if (l.find("first frame stamp video:") != std::string::npos) line = l;
                const auto at = line.find("video:");
                uint32_t vs = 0, as = 0;
                ASSERT_EQ(std::sscanf(line.c_str() + at, "video:%u,audio :%u", &vs, &as), 2) << line;
                EXPECT_EQ(vs, v.startStamp);
                EXPECT_LE(vs - as, 200u);
                EXPECT_GT(vs - as + 23, 200u > lead ? lead : 200u);
            }
            if (std::string(r.name) == "across midnight") {
                EXPECT_EQ(v.startStamp, 86390000u);
                EXPECT_EQ(v.endTime, v.startTime + 86400);
                EXPECT_EQ(v.endStamp, 20000u);
                // Frames across midnight until the task stops: the first frame after its end.
                uint32_t stopAt = 0;
                for (uint32_t t = 40; t <= 32000 && stopAt == 0; t += 40) {
                    WriteVideo(t);
                    step(n);
                    const TaskView w = View(n);
                    if (w.tasks == 0 || w.state == EN_CBRD_CLOUD_TASK_STOP) stopAt = t;
                }
                EXPECT_EQ(stopAt, 30040u);
                EXPECT_EQ(n->hVideo, nullptr) << "readers freed once every task stopped";
            }
        }
        Cbrd_CloudDestroyNode(n);
        CloseChannels();
    }
}

// A node that read its day file to the end and is done goes at the
// manager's next pass; a notice in between must not leave its record to
// it: the record gets a node of its own and is tried.
TEST_F(CbrdCloudRt, ANoticeBesideANodeOnItsWayOutGetsItsOwnNode) {
    OpenChannels(false);
    g_now.store(Cos_Time());
    CosSlot<int64_t (*)()> clock(Cos_GetTimeFuns().pfunTime, &FakeNow);
    Cbrd_CloudMgrHold(true);
    ASSERT_EQ(Cbrd_CloudMgrStart(), 0u);
    const auto notice = [](const char *name) {
        return Cbrd_CloudEventNty(0, 0, name, 10, static_cast<uint32_t>(g_now.load()), 7, 8, 2);
    };
    uint32_t nodes = 0;
    ASSERT_EQ(notice("1-2-0-0-a.event"), 0u);
    Cbrd_CloudMgrPass(&nodes);  // no recording behind it: its open fails
    EXPECT_EQ(nodes, 1u);
    EXPECT_TRUE(log_.Has("open file fail,Eid:1-2-0-0-a.event"));
    g_now.fetch_add(10);
    Cbrd_CloudMgrPass(&nodes);  // the file read to its end, idle: done
    ASSERT_EQ(notice("1-2-0-0-b.event"), 0u);
    for (int pass = 0; pass < 4 && !log_.Has("open file fail,Eid:1-2-0-0-b.event"); ++pass) {
        Cbrd_CloudMgrPass(&nodes);
    }
    EXPECT_TRUE(log_.Has("open file fail,Eid:1-2-0-0-b.event"));
}

// The manager thread's CPU while it uploads a live 4 Mbit/s stream in real
// time (frames at their own pace). Short by default; CBRD_RT_CPU_SECONDS
// sets the length for the long form.
TEST_F(CbrdCloudRt, ManagerCpuAtFourMbits) {
    static CosTestDir dir;
    const std::string h264 = dir.Sub("4m.h264");
    const CosToolResult made = CosRunTool(
        "ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -vf noise=alls=20:allf=t -frames:v 250 "
        "-c:v libx264 -preset ultrafast -profile:v baseline -pix_fmt yuv420p -b:v 4M -minrate 4M -maxrate 4M "
        "-bufsize 2M -g 25 -keyint_min 25 -sc_threshold 0 -bf 0 -x264-params nal-hrd=cbr -f h264 " + h264,
        {.withErr = true});
    ASSERT_EQ(made.status, 0) << made.out;
    frames_ = MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(h264));
    ASSERT_GE(frames_.size(), 250u);  // filler units of the constant rate may split off
    const char *env = std::getenv("CBRD_RT_CPU_SECONDS");
    const uint32_t secs = env != nullptr ? static_cast<uint32_t>(std::atoi(env)) : 4;
    OpenChannels(true);
    ASSERT_EQ(Cbrd_CloudMgrStart(), 0u);
    ASSERT_TRUE(CbrdCloudEventReady(2));
    ASSERT_EQ(Cbrd_CloudEventNtyEx(0, 0, secs + 10, 2), 0u);
    // The manager thread's CPU ticks (user + system).
    auto ticks = [] {
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
            std::ifstream comm(e.path() / "comm");
            std::string name;
            std::getline(comm, name);
            if (name != "Cbrd_CloudMgr") continue;
            std::ifstream stat(e.path() / "stat");
            std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
            std::istringstream rest(all.substr(all.rfind(')') + 2));
            std::string f;
            uint64_t ut = 0, st = 0;
            for (int i = 3; i <= 15 && rest >> f; i++) {
                if (i == 14) ut = std::stoull(f);
                if (i == 15) st = std::stoull(f);
            }
            return static_cast<int64_t>(ut + st);
        }
        return int64_t{-1};
    };
    const auto t0 = std::chrono::steady_clock::now();
    int64_t c0 = -1;
    uint64_t bytes = 0;
    std::chrono::steady_clock::time_point m0;
    for (uint32_t i = 0; i < secs * 25; i++) {
        const uint32_t t = i * 40;
        WriteAudioTo(t);
        WriteVideo(t);
        if (i >= 25) bytes += frames_[i % frames_.size()].data.size();
        std::this_thread::sleep_until(t0 + std::chrono::milliseconds(t + 40));
        if (i == 24) {  // measured after the first second
            c0 = ticks();
            m0 = std::chrono::steady_clock::now();
        }
    }
    const int64_t c1 = ticks();
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - m0).count();
    ASSERT_GE(c0, 0);
    const double cpu = static_cast<double>(c1 - c0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall * 100.0;
    const double mbits = static_cast<double>(bytes) * 8 / wall / 1e6;
    std::printf("cloud manager thread: %.1f%% of one core over %.1f s of %.2f Mbit/s video with AAC\n", cpu, wall,
                mbits);
    RecordProperty("manager_cpu_percent", std::to_string(cpu));
    EXPECT_GT(mbits, 3.5);
    EXPECT_LT(cpu, 50.0);
    EXPECT_TRUE(CbrdWaitFor([&] { return Puts().size() >= 1; }));
}

}  // namespace
