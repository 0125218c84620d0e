// The SDK's own viewer end to end: tras_tool as the streamer and cbmd_tool
// as the viewer, two processes through the local test services over
// loopback. A live stream read for 10 s, paused for 3 s and resumed, and a
// private recording played at its own pace to its end, land in files that
// ffprobe reads and ffmpeg decodes without a word.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "cos_test_file.h"
#include "itrd_json.h"
#include "tras_child.h"
#include "tras_media_check.h"
#include "tras_tool_pair.h"

namespace {

// cbmd_tool as a child: a command and its answer, the event lines kept.
class Viewer {
public:
    explicit Viewer(const std::vector<std::string> &args) : child_(Args(args)) {}
    std::string Cmd(const std::string &line, int ms = 5000) {
        child_.WriteLine(line);
        return WaitLine("\"cmd\":\"" + line.substr(0, line.find(' ')) + "\"", ms, seen_.size());
    }
    std::string WaitLine(const std::string &text, int ms = 5000, size_t from = 0) {
        for (size_t i = from; i < seen_.size(); ++i) {
            if (seen_[i].find(text) != std::string::npos) return seen_[i];
        }
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end && child_.ReadLine(out, ms)) {
            seen_.push_back(out);
            if (out.find(text) != std::string::npos) return out;
        }
        return "";
    }
    // Reads lines until the predicate holds over the frame lines.
    template <class F>
    bool WaitFrames(F done, int ms) {
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (!done(Frames())) {
            if (std::chrono::steady_clock::now() > end || !child_.ReadLine(out, ms)) return false;
            seen_.push_back(out);
        }
        return true;
    }
    struct Frame {
        int64_t size, ms, sec, mono;
        size_t line;  // index among all lines
    };
    std::vector<Frame> Frames() const {
        std::vector<Frame> out;
        for (size_t i = 0; i < seen_.size(); ++i) {
            if (seen_[i].find("\"event\":\"frame\"") == std::string::npos) continue;
            ITRD_JSON *j = iTrd_Json_Parse(seen_[i].c_str());
            double v[4] = {};
            const char *keys[4] = {"size", "ms", "sec", "mono"};
            for (int k = 0; k < 4; ++k) iTrd_Json_GetDouble(iTrd_Json_GetObjectItem(j, keys[k]), &v[k]);
            iTrd_Json_Delete(j);
            out.push_back({static_cast<int64_t>(v[0]), static_cast<int64_t>(v[1]), static_cast<int64_t>(v[2]),
                           static_cast<int64_t>(v[3]), i});
        }
        return out;
    }
    size_t IndexOf(const std::string &text) const {
        for (size_t i = 0; i < seen_.size(); ++i) {
            if (seen_[i].find(text) != std::string::npos) return i;
        }
        return seen_.size();
    }
    // Ends its input and waits for its exit (up to 20 s: a sanitizer build
    // on a busy machine takes its time).
    bool Close() {
        for (int i = 0; i < 4; ++i) {
            if (child_.Close()) return true;
        }
        return false;
    }
    int ExitCode() const { return child_.ExitCode(); }
    const std::string &Line(size_t k) const { return seen_[k]; }
    size_t Seen() const { return seen_.size(); }

private:
    static std::vector<std::string> Args(const std::vector<std::string> &args) {
        std::vector<std::string> all = {CBMD_TOOL_PATH};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    TrasChild child_;
    std::vector<std::string> seen_;
};

int64_t Instant(const Viewer::Frame &f) { return f.sec * 1000 + f.ms; }

class CbmdTool : public ::testing::Test {
protected:
    // The streamer registered and published, the viewer up with its CID.
    void StartBoth() {
        svc_ = std::make_unique<TrasServices>("k", dir_.path());
        ASSERT_NE(0, svc_->p2pPort);
        const std::string comm = "127.0.0.1:" + std::to_string(svc_->p2pPort);
        streamer_ = std::make_unique<ToolProc>(std::vector<std::string>{
            "--role", "streamer", "--work", dir_.Sub("sw"), "--cache", dir_.Sub("sc"), "--authed", "1", "--comm-addr", comm});
        ASSERT_NE("", streamer_->Cmd("init"));
        streamer_->Cmd("localip 127.0.0.1");
        streamer_->Cmd("start");
        s_ = TrasRegCid(*streamer_);
        ASSERT_NE("", s_);
        viewer_ = std::make_unique<Viewer>(std::vector<std::string>{
            "--role", "viewer", "--work", dir_.Sub("vw"), "--cache", dir_.Sub("vc"), "--authed", "1", "--comm-addr", comm,
            "--local-ip", "127.0.0.1"});
        ASSERT_EQ(0, JsonInt(viewer_->WaitLine("\"cmd\":\"init\"", 20000), "ret"));
        const std::string reg = viewer_->WaitLine("\"event\":\"regcid\"", 20000);
        ASSERT_NE("", reg);
        ITRD_JSON *j = iTrd_Json_Parse(reg.c_str());
        const char *cid = "";
        iTrd_Json_GetString(iTrd_Json_GetObjectItem(j, "cid"), &cid);
        v_ = cid != nullptr ? cid : "";
        iTrd_Json_Delete(j);
        ASSERT_NE("", v_);
        auto published = [&] {
            for (const std::string &l : svc_->P2pLog()) {
                if (l.find("\"msg\": \"publication\", \"kind\": 2") != std::string::npos &&
                    l.find("\"from\": " + s_ + "}") != std::string::npos) {
                    return true;
                }
            }
            return false;
        };
        for (int i = 0; i < 400 && !published(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(published());
    }
    // Sends the request; the streamer accepts the channel it hears of. A
    // request that is gone by the time of the answer (the viewer asked
    // again on a loaded machine) is passed over for the next one.
    void Open(const std::string &line) {
        streamer_->Forget();
        const std::string ans = viewer_->Cmd(line, 40000);
        ASSERT_EQ(0, JsonInt(ans, "ret")) << ans;
        size_t from = 0;
        for (int accepted = 1; accepted != 0;) {
            const std::string req = streamer_->WaitLineFrom(
                "{\"event\":\"stream\",\"cid\":\"" + v_ + "\",\"channel\":", &from, 20000);
            ASSERT_NE("", req);
            const size_t after = from;
            accepted = JsonInt(streamer_->Cmd("accept " + v_ + " " + std::to_string(JsonInt(req, "channel")) + " 1"), "ret");
            from = after;
        }
        ASSERT_NE("", viewer_->WaitLine("\"status\":2,\"code\":0", 20000));
    }
    void TearDown() override {
        if (viewer_) viewer_->Close();
        if (streamer_) streamer_->Cmd("destroy");
    }

    CosTestDir dir_;
    std::unique_ptr<TrasServices> svc_;
    std::unique_ptr<ToolProc> streamer_;
    std::unique_ptr<Viewer> viewer_;
    std::string s_, v_;
};

// Live for 10 s, a pause of 3 s, live again: one file of each medium, the
// video as many frames as the stream's time span holds (within a GOP), no
// gap beyond the pause, clean throughout.
TEST_F(CbmdTool, LiveWithPauseAndResumeWritesCleanFiles) {
    std::string h264, aac;
    ASSERT_NO_FATAL_FAILURE(TrasMakeSources(dir_, 6, &h264, &aac));
    ASSERT_NO_FATAL_FAILURE(StartBoth());
    ASSERT_EQ(0, JsonInt(streamer_->Cmd("feed " + h264 + " " + aac), "ret"));
    const std::string out = dir_.Sub("out");
    ASSERT_EQ(0, CosRunTool("mkdir -p " + out).status);
    ASSERT_EQ(0, JsonInt(viewer_->Cmd("out " + out), "ret"));
    ASSERT_NO_FATAL_FAILURE(Open("live " + s_));

    auto spans = [](int64_t ms) {
        return [ms](const std::vector<Viewer::Frame> &f) { return !f.empty() && f.back().mono - f.front().mono >= ms * 1000000; };
    };
    ASSERT_TRUE(viewer_->WaitFrames(spans(10000), 30000));
    const std::vector<Viewer::Frame> live = viewer_->Frames();
    ASSERT_EQ(0, JsonInt(viewer_->Cmd("pause"), "ret"));
    std::this_thread::sleep_for(std::chrono::seconds(3));  // the pause under test
    ASSERT_EQ(0, JsonInt(viewer_->Cmd("resume"), "ret"));
    const size_t before = viewer_->Frames().size();
    ASSERT_TRUE(viewer_->WaitFrames([&](const std::vector<Viewer::Frame> &f) { return f.size() >= before + 50; }, 20000));
    ASSERT_EQ(0, JsonInt(viewer_->Cmd("stop"), "ret"));
    const std::vector<Viewer::Frame> all = viewer_->Frames();
    ASSERT_TRUE(viewer_->Close());
    EXPECT_EQ(0, viewer_->ExitCode());  // also: nothing the sanitizers found

    // The live part: 25 fps by the frames' own times, within one GOP.
    const int64_t spanMs = Instant(live.back()) - Instant(live.front());
    EXPECT_NEAR(static_cast<double>(spanMs / 40 + 1), static_cast<double>(live.size()), 25.0);
    int64_t maxGapMs = 0, maxJumpMs = 0;
    bool stepBackShown = false;
    for (size_t i = 1; i < all.size(); ++i) {
        maxGapMs = std::max(maxGapMs, (all[i].mono - all[i - 1].mono) / 1000000);
        maxJumpMs = std::max(maxJumpMs, Instant(all[i]) - Instant(all[i - 1]));
        EXPECT_GT(Instant(all[i]), Instant(all[i - 1])) << i;
        if (Instant(all[i]) <= Instant(all[i - 1]) && !stepBackShown) {
            // Seen once on a machine loaded beyond its cores: what the viewer
            // printed around the step and what both ends logged of slots,
            // key-frame jumps and losses tell where the frames came from.
            stepBackShown = true;
            for (size_t k = all[i >= 10 ? i - 10 : 0].line; k <= all[std::min(i + 3, all.size() - 1)].line; ++k)
                printf("viewer: %s\n", viewer_->Line(k).c_str());
            printf("%s\n", CosRunTool("grep -rIhiE 'slot|iframe|lost|reset|des change|jump' " + dir_.path() +
                                       " | grep -v 'cache need Iframe' | tail -80")
                                .out.c_str());
        }
    }
    EXPECT_LT(maxGapMs, 3000 + 1500);   // nothing missing beyond the pause
    EXPECT_LT(maxJumpMs, 3000 + 1500);  // the resume goes on at the last key frame
    EXPECT_GE(maxGapMs, 2500);

    TrasExpectLiveFiles(out + "/video.h264", out + "/audio.aac");
    EXPECT_EQ(static_cast<int>(all.size()), TrasVideoFrames(out + "/video.h264"));
}

// A private recording made by the record store's demo under the folder;
// its name as the streamer serves it and its video frame count as the
// file checker finds them.
void MakeRecording(const CosTestDir &dir, std::string *name, int *videoFrames) {
    std::string h264, aac;
    ASSERT_NO_FATAL_FAILURE(TrasMakeSources(dir, 6, &h264, &aac));
    const std::string root = dir.Sub("rec");
    ASSERT_EQ(0, CosRunTool("mkdir -p " + root).status);
    const CosToolResult made =
        CosRunTool(std::string(MERD_DEMO_PATH) + " " + root + " record " + h264 + " " + aac + " 640 480 48000");
    ASSERT_EQ(0, made.status) << made.out;
    unsigned long long eid = 0, pos = 0;
    ASSERT_EQ(2, std::sscanf(made.out.c_str(), "recording %llu %llu", &eid, &pos)) << made.out;
    *name = std::to_string(eid) + "-" + std::to_string(pos) + "-6000-0-rec.event";
    const std::string data = CosRunTool("find " + root + "/record -name '*.data'").out;
    const std::string framesJson = root + "/frames.json";
    const CosToolResult chk = CosRunTool(CosPython() + " " + MERD_DATA_CHECK + " " + data + " --frames " + framesJson);
    ASSERT_EQ(0, chk.status) << chk.out;
    *videoFrames = 0;
    std::istringstream lines(CosReadFile<std::string>(framesJson));
    for (std::string l; std::getline(lines, l);) *videoFrames += l.find("\"type\": 0") != std::string::npos ? 1 : 0;
    ASSERT_GT(*videoFrames, 100);
}

// A private recording made by the record store's demo, served from the
// streamer's record root: its frames come out at their own pace (their
// time span ± 0.2 s of wall clock), all of them, clean, and the end (4, 17)
// only after the last one was read.
TEST_F(CbmdTool, RecordingPlaysAtItsPaceToItsEnd) {
    std::string name;
    int stored = 0;
    ASSERT_NO_FATAL_FAILURE(MakeRecording(dir_, &name, &stored));
    ASSERT_NO_FATAL_FAILURE(StartBoth());
    ASSERT_EQ(0, JsonInt(streamer_->Cmd("recroot " + dir_.Sub("rec")), "ret"));
    const std::string out = dir_.Sub("out");
    ASSERT_EQ(0, CosRunTool("mkdir -p " + out).status);
    ASSERT_EQ(0, JsonInt(viewer_->Cmd("out " + out), "ret"));
    ASSERT_NO_FATAL_FAILURE(Open("record " + s_ + " " + name));
    const std::string end = viewer_->WaitLine("\"status\":4,", 30000);
    ASSERT_NE("", end);
    EXPECT_EQ(17, JsonInt(end, "code"));
    const std::vector<Viewer::Frame> f = viewer_->Frames();
    ASSERT_TRUE(viewer_->Close());
    EXPECT_EQ(0, viewer_->ExitCode());

    ASSERT_EQ(static_cast<size_t>(stored), f.size());
    EXPECT_LT(f.back().line, viewer_->IndexOf("\"status\":4,"));
    const double wallMs = static_cast<double>(f.back().mono - f.front().mono) / 1e6;
    EXPECT_NEAR(static_cast<double>(Instant(f.back()) - Instant(f.front())), wallMs, 200.0);
    TrasExpectDecodesClean(out + "/video.h264");
    EXPECT_EQ(stored, TrasVideoFrames(out + "/video.h264"));
}

// A seek 3 s back from 4 s into the recording goes to the source: the
// frames after it start again from the source's seek point, at or after the
// target, and the recording still plays to its end (the end reported after
// the seek, not the one before it), decoding clean.
TEST_F(CbmdTool, SeekBackGoesToTheSource) {
    std::string name;
    int stored = 0;
    ASSERT_NO_FATAL_FAILURE(MakeRecording(dir_, &name, &stored));
    ASSERT_NO_FATAL_FAILURE(StartBoth());
    ASSERT_EQ(0, JsonInt(streamer_->Cmd("recroot " + dir_.Sub("rec")), "ret"));
    const std::string out = dir_.Sub("out");
    ASSERT_EQ(0, CosRunTool("mkdir -p " + out).status);
    ASSERT_EQ(0, JsonInt(viewer_->Cmd("out " + out), "ret"));
    ASSERT_NO_FATAL_FAILURE(Open("record " + s_ + " " + name));
    ASSERT_TRUE(viewer_->WaitFrames(
        [](const std::vector<Viewer::Frame> &f) { return !f.empty() && Instant(f.back()) - Instant(f.front()) >= 4000; },
        20000));
    const size_t before = viewer_->Frames().size();
    const int64_t start = Instant(viewer_->Frames().front());
    ASSERT_EQ(0, JsonInt(viewer_->Cmd("seekrel 1000"), "ret"));
    const std::string end = viewer_->WaitLine("\"status\":4,", 30000);
    ASSERT_NE("", end);
    EXPECT_EQ(17, JsonInt(end, "code"));
    const std::vector<Viewer::Frame> f = viewer_->Frames();
    ASSERT_TRUE(viewer_->Close());
    EXPECT_EQ(0, viewer_->ExitCode());

    // The first step back after the seek.
    size_t back = 0;
    for (size_t i = before; i < f.size() && back == 0; ++i) {
        if (Instant(f[i]) < Instant(f[i - 1])) back = i;
    }
    ASSERT_NE(0u, back) << "no frame went back";
    // The store's reader seeks to the index entry at or after the target.
    EXPECT_GE(Instant(f[back]) - start, 1000);
    EXPECT_LT(Instant(f[back]), Instant(f[back - 1]));
    EXPECT_GT(f.size(), static_cast<size_t>(stored));  // the seconds replayed come on top
    TrasExpectDecodesClean(out + "/video.h264");
}

}  // namespace

// A local MP4 file played by the tool: its video written out decodes
// cleanly, and the end of the file is reported as (4, 17).
TEST_F(CbmdTool, LocalMp4PlaysToItsEnd) {
    const std::string mp4 = dir_.Sub("clip.mp4");
    const CosToolResult made = CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc=d=4:s=320x240:r=25 -f lavfi -i sine=d=4 "
                                          "-c:v libx264 -pix_fmt yuv420p -c:a aac -shortest " + mp4 + " 2>&1");
    ASSERT_EQ(0, made.status) << made.out;
    viewer_ = std::make_unique<Viewer>(std::vector<std::string>{"--work", dir_.Sub("vw"), "--cache", dir_.Sub("vc")});
    ASSERT_EQ(0, JsonInt(viewer_->WaitLine("\"cmd\":\"init\"", 20000), "ret"));
    const std::string out = dir_.Sub("out");
    ASSERT_EQ(0, CosRunTool("mkdir -p " + out).status);
    ASSERT_EQ(0, JsonInt(viewer_->Cmd("out " + out), "ret"));
    ASSERT_EQ(0, JsonInt(viewer_->Cmd("mp4 " + mp4), "ret"));
    ASSERT_NE("", viewer_->WaitLine("\"status\":4,\"code\":17", 30000));
    ASSERT_TRUE(viewer_->Close());
    const CosToolResult dec = CosRunTool("ffmpeg -v error -i " + out + "/video.h264 -f null - 2>&1");
    EXPECT_EQ(0, dec.status);
    EXPECT_EQ("", dec.out);
}

// The live stream recorded by the viewer: ".tmp" while recording, ".mp4"
// after the stop, with both media, decoding cleanly.
TEST_F(CbmdTool, LiveStreamRecordedToMp4) {
    std::string h264, aac;
    ASSERT_NO_FATAL_FAILURE(TrasMakeSources(dir_, 6, &h264, &aac));
    ASSERT_NO_FATAL_FAILURE(StartBoth());
    ASSERT_EQ(0, JsonInt(streamer_->Cmd("feed " + h264 + " " + aac), "ret"));
    ASSERT_NO_FATAL_FAILURE(Open("live " + s_));
    const std::string mp4 = dir_.Sub("x.mp4");
    ASSERT_EQ(0, JsonInt(viewer_->Cmd("rec " + mp4), "ret"));
    const size_t before = viewer_->Frames().size();
    ASSERT_TRUE(viewer_->WaitFrames([&](const std::vector<Viewer::Frame> &f) { return f.size() >= before + 100; }, 30000));
    EXPECT_EQ(0, CosRunTool("test -f " + dir_.Sub("x.tmp")).status);
    ASSERT_EQ(0, JsonInt(viewer_->Cmd("recstop"), "ret"));
    EXPECT_NE(0, CosRunTool("test -f " + dir_.Sub("x.tmp")).status);
    const CosToolResult streams = CosRunTool("ffprobe -v error -show_streams -count_frames " + mp4);
    EXPECT_NE(std::string::npos, streams.out.find("codec_name=h264")) << streams.out;
    EXPECT_NE(std::string::npos, streams.out.find("codec_name=aac")) << streams.out;
    const CosToolResult dec = CosRunTool("ffmpeg -v error -i " + mp4 + " -f null - 2>&1");
    EXPECT_EQ(0, dec.status);
    EXPECT_EQ("", dec.out);
    ASSERT_EQ(0, JsonInt(viewer_->Cmd("stop"), "ret"));
}

// A cloud event of the older transfer (cloud 'a'), made by the generator,
// described by the HTTP service and served by the TLS storage service:
// (2,0), frames, (9,16) and (9,17) as (4,17); the video written out decodes
// with the source's frame count; played again from the cache, nothing is
// asked of either service.
TEST_F(CbmdTool, OlderCloudEventPlaysAndAgainFromTheCache) {
    const std::string serve = dir_.Sub("serve");
    const std::string clip = dir_.Sub("clip.h264");
    ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=320x240:rate=25 -frames:v 60 -c:v libx264 "
                            "-g 20 -bf 0 -pix_fmt yuv420p -f h264 " + clip)
                     .status);
    const CosToolResult gen =
        CosRunTool(CosPython() + " " + CosTestSourceDir() + "/../../transport/tests/servers/cbmt_event_gen.py --in " +
                   clip + " --out " + serve + " --eid ev1 --file-size 65536 --path /");
    ASSERT_EQ(0, gen.status) << gen.out;
    const std::string frames = gen.out.substr(gen.out.find("\"frames\": ") + 10, 2);
    const std::string script = dir_.Sub("script.json");
    CosWriteFile(script, R"({"cloud":{"event_des":{"ev1":)" + CosReadFile(serve + "/ev1.json") + "}}}");
    svc_ = std::make_unique<TrasServices>("k", dir_.path(), script, dir_.Sub("up"),
                                          std::vector<std::string>{"--upload-serve", serve});
    ASSERT_GT(svc_->uploadPort, 0);
    viewer_ = std::make_unique<Viewer>(std::vector<std::string>{
        "--work", dir_.Sub("vw"), "--cache", dir_.Sub("vc"), "--ca-file", svc_->caFile, "--storage-port",
        std::to_string(svc_->uploadPort)});
    ASSERT_EQ(0, JsonInt(viewer_->WaitLine("\"cmd\":\"init\"", 20000), "ret"));
    const std::string url = "http://127.0.0.1:" + std::to_string(svc_->httpPort) + "/c";
    ASSERT_EQ(0, JsonInt(viewer_->Cmd("cloudpeer 7373 dave pw " + url), "ret"));
    auto play = [&](const std::string &out) {
        ASSERT_EQ(0, CosRunTool("mkdir -p " + out).status);
        ASSERT_EQ(0, JsonInt(viewer_->Cmd("out " + out), "ret"));
        const size_t from = viewer_->Frames().size();
        const size_t line = viewer_->Seen();
        ASSERT_EQ(0, JsonInt(viewer_->Cmd("cloud 7373 ev1 20260101"), "ret"));
        ASSERT_NE("", viewer_->WaitLine("\"status\":2,\"code\":0", 20000, line));
        ASSERT_NE("", viewer_->WaitLine("\"status\":4,\"code\":17", 30000, line));
        EXPECT_GT(viewer_->Frames().size(), from);
    };
    auto gets = [&] {
        size_t n = 0;
        std::ifstream f(dir_.Sub("up") + "/upload.jsonl");
        for (std::string l; std::getline(f, l);) n += l.find("\"method\": \"GET\"") != std::string::npos;
        return n;
    };
    play(dir_.Sub("out1"));
    const size_t open = viewer_->IndexOf("\"status\":2,\"code\":0");
    const size_t end = viewer_->IndexOf("\"status\":4,\"code\":17");
    ASSERT_LT(open, end);
    auto decode = [&](const std::string &out) {
        const CosToolResult dec = CosRunTool("ffmpeg -v error -f h264 -i " + out + "/video.h264 -f null - 2>&1");
        EXPECT_EQ(0, dec.status);
        EXPECT_EQ("", dec.out);
        EXPECT_EQ(frames, CosRunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                     "stream=nb_read_frames -of csv=p=0 " + out + "/video.h264")
                              .out);
    };
    decode(dir_.Sub("out1"));
    const size_t queries = svc_->HttpLog().size();
    const size_t storage = gets();
    EXPECT_GT(storage, 0u);
    // The end stopped the player; its transfer is freed (and its description
    // saved) before the second play, which finds the cache.
    const std::string freed = "grep -rh 'Cbmt_Cloud_ConTextFree ev1' " + dir_.Sub("vc") + " | wc -l";
    for (int i = 0; i < 200 && CosRunTool(freed).out == "0"; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ("1", CosRunTool(freed).out);
    play(dir_.Sub("out2"));
    decode(dir_.Sub("out2"));
    EXPECT_EQ(queries, svc_->HttpLog().size());
    EXPECT_EQ(storage, gets());
    ASSERT_TRUE(viewer_->Close());
    const std::string log = CosRunTool("grep -rh 'roadid is' " + dir_.Sub("vc") + " | head -1").out;
    EXPECT_NE(std::string::npos, log.find("roadid is 110000000")) << log;
}
