// Live media end to end: tras_tool as streamer, fed from an ffmpeg-made
// 640x480 25 fps H.264 (a key frame every second) and 48 kHz AAC, sends a
// live stream to the test peer, whose receiver (written from the packet
// tables alone) puts the frames back together into live.h264 and live.aac.
// The files must read back in ffprobe and decode clean in ffmpeg, with the
// frame count within one GOP of what was fed; on both head kinds. A
// recording (an MP4 clip) arrives frame by frame as the demuxer reads it,
// closed by the two end markers. The tool as the receiving side: a middle
// fragment the peer leaves out costs the frames up to the next IDR, with
// "QOX_IFRAME" asked of the peer, and the written file still decodes clean.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "cos_md5.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "itrd_json.h"
#include "cos_mem.h"
#include "mefc_mp4demuxer.h"
#include "medt.h"
#include "tras_media_live.h"
#include "tras_test_peer.h"
#include "tras_tool_proc.h"

namespace {

std::string Num(uint64_t v) { return std::to_string(v); }

constexpr int kFps = 25;
constexpr double kSeconds = 10;

class StreamMediaBase : public ::testing::Test {
protected:
    void SetUp() override {
        h264_ = dir_.Sub("src.h264");
        aac_ = dir_.Sub("src.aac");
        const CosToolResult v = CosRunTool("ffmpeg -loglevel error -f lavfi -i testsrc=size=640x480:rate=25 -t 4 "
                                           "-c:v libx264 -profile:v baseline -g 25 -pix_fmt yuv420p -f h264 " + h264_,
                                           {.withErr = true});
        ASSERT_EQ(0, v.status) << v.out;
        const CosToolResult a = CosRunTool("ffmpeg -loglevel error -f lavfi -i sine=frequency=440:sample_rate=48000 "
                                           "-t 4 -c:a aac -ac 1 -f adts " + aac_, {.withErr = true});
        ASSERT_EQ(0, a.status) << a.out;
    }
    void Start(int flag) {
        tool_ = std::make_unique<ToolProc>(std::vector<std::string>{"--role", "streamer", "--work", dir_.Sub("w"),
                                                                    "--cache", dir_.Sub("c"), "--authed", "1",
                                                                    "--cid", "1001", "--cpass", "pw"});
        ASSERT_NE("", tool_->Cmd("init"));
        tool_->Cmd("localip 127.0.0.1");
        tool_->Cmd("start");
        int port = 0;
        for (int i = 0; i < 100 && port <= 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            port = JsonInt(tool_->Cmd("auther"), "state") == 11 ? JsonInt(tool_->Cmd("server"), "listenPort") : 0;
        }
        ASSERT_GT(port, 0);
        peer_.Ok("{\"op\":\"connect\",\"port\":" + Num(port) + "}");
        peer_.Ok("{\"op\":\"test\",\"kind\":1,\"flag\":" + Num(flag) + ",\"src\":2002,\"dst\":1001}");
        ASSERT_EQ(1u, peer_.Read(1).size());
        bool proc = false;
        for (int i = 0; i < 100 && !proc; ++i) {
            proc = tool_->Cmd("tunnel 2002").find("EN_TRAS_PEER_STATE_PROC") != std::string::npos;
            if (!proc) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        ASSERT_TRUE(proc);
    }
    static std::string Event(int ch, int state, int code) {
        return "{\"event\":\"stream\",\"cid\":\"2002\",\"channel\":" + Num(ch) + ",\"state\":" + Num(state) +
               ",\"code\":" + Num(code) + "}";
    }
    // A live stream of camera 0, stream 0 and microphone 0, accepted.
    int OpenLive(int peerCh) { return Open(peerCh, "\"msg\":\"live_req\",\"ids\":\"cameraid=0&streamid=0&micid=0&\""); }
    // A stream the peer asks for with this control message, accepted.
    int Open(int peerCh, const std::string &req) {
        peer_.Ok("{\"op\":\"chan_create\",\"svc\":11,\"ch\":" + Num(peerCh) + ",\"name\":\"MONITOR\"}");
        const auto rsp = peer_.Read(1);
        if (rsp.empty() || rsp[0].bytes.size() < 16) return -1;
        const int ch = rsp[0].bytes[14] << 8 | rsp[0].bytes[15];
        peer_.Ok("{\"op\":\"ctrl\",\"svc\":11,\"ch\":" + Num(ch) + "," + req + "}");
        if (!tool_->WaitFor(Event(ch, 1, 0))) return -1;
        if (JsonInt(tool_->Cmd("accept 2002 " + Num(ch) + " 1"), "ret") != 0) return -1;
        return ch;
    }

    CosTestDir dir_;
    std::string h264_;
    std::string aac_;
    std::unique_ptr<ToolProc> tool_;
    TrasTestPeer peer_;
};

// The peer's flag byte in its test message: 1 gives kind-2 heads, 0 kind 1.
class StreamMediaTool : public StreamMediaBase, public ::testing::WithParamInterface<int> {};

TEST_P(StreamMediaTool, LiveStreamReassemblesIntoFilesThatDecodeClean) {
    const int flag = GetParam();
    ASSERT_NO_FATAL_FAILURE(Start(flag));
    ASSERT_EQ(0, JsonInt(tool_->Cmd("feed " + h264_ + " " + aac_), "ret"));
    const std::string out = dir_.Sub("out");
    peer_.Ok("{\"op\":\"media_start\",\"kind\":" + Num(flag == 1 ? 2 : 1) + ",\"out\":\"" + out + "\"}");
    const int ch = OpenLive(5);
    ASSERT_GE(ch, 0);
    const std::string got = peer_.Cmd("{\"op\":\"media_read\",\"seconds\":" + std::to_string(kSeconds) + "}");
    peer_.Ok("{\"op\":\"ctrl\",\"svc\":11,\"ch\":" + Num(ch) + ",\"msg\":\"close_req\",\"seq\":2}");
    peer_.Cmd("{\"op\":\"media_stop\"}");
    EXPECT_TRUE(tool_->WaitFor(Event(ch, 4, 0)));
    tool_->Cmd("destroy");

    EXPECT_EQ(0, JsonInt(got, "video_losses")) << got;
    EXPECT_EQ(0, JsonInt(got, "audio_losses")) << got;
    const std::string h264 = out + "/live.h264";
    const std::string aac = out + "/live.aac";
    EXPECT_EQ("h264,640,480", CosRunTool("ffprobe -v error -select_streams v:0 -show_entries "
                                           "stream=codec_name,width,height -of csv=p=0 " + h264).out);
    EXPECT_EQ("aac,48000", CosRunTool("ffprobe -v error -select_streams a:0 -show_entries "
                                        "stream=codec_name,sample_rate -of csv=p=0 " + aac).out);
    const CosToolResult dec = CosRunTool("ffmpeg -v error -i " + h264 + " -f null -", {.withErr = true});
    EXPECT_EQ(0, dec.status);
    EXPECT_EQ("", dec.out);
    const std::string frames = CosRunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                          "stream=nb_read_frames -of csv=p=0 " + h264).out;
    const int n = std::atoi(frames.c_str());
    EXPECT_GE(n, static_cast<int>(kSeconds * kFps) - kFps) << got;
    EXPECT_LE(n, static_cast<int>(kSeconds * kFps) + kFps) << got;
}

INSTANTIATE_TEST_SUITE_P(HeadKinds, StreamMediaTool, ::testing::Values(1, 0),
                         [](const auto &info) { return info.param == 1 ? std::string("Kind2") : std::string("Kind1"); });

std::string Md5Hex(const uint8_t *data, uint32_t len) {
    unsigned char d[COS_MD5_DIGEST_LEN];
    Cos_Md5Digest(data, static_cast<int32_t>(len), d);
    static const char *kHex = "0123456789abcdef";
    std::string out;
    for (unsigned char c : d) {
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// A video sample's NAL unit lengths and whether it is a key frame.
struct Sample {
    std::vector<uint32_t> units;
    bool key;
};

// The MD5 of every sample as the demuxer hands it out: [0] video, [1] audio.
void DemuxerMd5s(const std::string &path, std::vector<std::string> out[2], std::vector<Sample> *video) {
    Mefc_Mp4DeMuxer_Init();
    uint32_t size = 0;
    const uint32_t id = Mefc_Mp4DeMuxer_OpenFile(path.c_str(), &size);
    ASSERT_NE(0u, id);
    std::vector<uint8_t> buf(size);
    for (;;) {
        uint32_t num = 0, lens[MEFC_MP4DMX_MAX_PIECES] = {}, ts = 0, off = 0;
        uint8_t kind = 0, key = 0;
        const int32_t got = Mefc_Mp4DeMuxer_ReadFrame(id, buf.data(), &num, lens, &kind, &ts, &off, &key);
        if (got == -2) continue;
        if (got != 1) break;
        uint32_t len = 0;
        for (uint32_t i = 0; i < num; ++i) len += lens[i];
        out[kind == 1 ? 0 : 1].push_back(Md5Hex(buf.data() + off, len));
        if (kind == 1) video->push_back({std::vector<uint32_t>(lens, lens + num), key != 0});
    }
    Mefc_Mp4DeMuxer_CloseFile(id);
    Mefc_Mp4DeMuxer_Destory();
}

std::vector<std::string> Strings(const std::string &json, const char *key) {
    std::vector<std::string> out;
    ITRD_JSON *j = iTrd_Json_Parse(json.c_str());
    ITRD_JSON *arr = iTrd_Json_GetObjectItem(j, key);
    for (uint32_t i = 0; arr != nullptr && i < iTrd_Json_GetArraySize(arr); ++i) {
        const char *t = "";
        iTrd_Json_GetString(iTrd_Json_GetArrayItem(arr, static_cast<int32_t>(i)), &t);
        out.emplace_back(t != nullptr ? t : "");
    }
    iTrd_Json_Delete(j);
    return out;
}

TEST_F(StreamMediaBase, RecordingArrivesAsTheDemuxerReadsItAndEndsWithTwoMarkers) {
    const std::string root = dir_.Sub("rec");
    ASSERT_EQ(0, CosRunTool("mkdir -p " + root + "/record").status);
    const std::string clip = root + "/record/7.mp4";
    const CosToolResult mk = CosRunTool("ffmpeg -loglevel error -f lavfi -i testsrc=size=640x480:rate=25 -f lavfi "
                                        "-i sine=frequency=440:sample_rate=48000 -t 3 -c:v libx264 -profile:v baseline "
                                        "-g 25 -pix_fmt yuv420p -c:a aac -ac 1 " + clip, {.withErr = true});
    ASSERT_EQ(0, mk.status) << mk.out;
    std::vector<std::string> want[2];
    std::vector<Sample> samples;
    ASSERT_NO_FATAL_FAILURE(DemuxerMd5s(clip, want, &samples));
    ASSERT_FALSE(want[0].empty());

    ASSERT_NO_FATAL_FAILURE(Start(1));
    ASSERT_EQ(0, JsonInt(tool_->Cmd("recroot " + root), "ret"));
    peer_.Ok("{\"op\":\"media_start\",\"kind\":2,\"md5\":true,\"pieces\":true}");
    const int ch = Open(5, "\"msg\":\"file_req\",\"name\":\"7-0-3000-0-clip.event\"");
    ASSERT_GE(ch, 0);
    const std::string got = peer_.Cmd("{\"op\":\"media_read\",\"seconds\":10,\"ends\":2}");
    peer_.Ok("{\"op\":\"ctrl\",\"svc\":11,\"ch\":" + Num(ch) + ",\"msg\":\"close_req\",\"seq\":2}");
    EXPECT_TRUE(tool_->WaitFor(Event(ch, 4, 0)));
    tool_->Cmd("destroy");

    EXPECT_EQ(0, JsonInt(got, "video_losses"));
    EXPECT_EQ(0, JsonInt(got, "audio_losses"));
    EXPECT_EQ(want[0], Strings(got, "video_md5"));
    EXPECT_EQ(want[1], Strings(got, "audio_md5"));
    // Every NAL unit cut into pieces of 1400 bytes and a rest: 0x20 while
    // the unit goes on, 0x40 after the frame's first piece, 0x80 on its
    // last, type 5 on a key frame.
    std::string pieces;
    for (const Sample &f : samples) {
        for (size_t u = 0; u < f.units.size(); ++u) {
            for (uint32_t done = 0; done < f.units[u];) {
                const uint32_t n = std::min<uint32_t>(1400, f.units[u] - done);
                const bool first = u == 0 && done == 0;
                done += n;
                const bool unitEnd = done == f.units[u];
                uint32_t flags = (first ? 0 : 0x40) | (unitEnd ? 0 : 0x20) | (f.key ? 5 : 0);
                if (unitEnd && u + 1 == f.units.size()) flags |= 0x80;
                pieces += (pieces.empty() ? "" : ", ") + std::string("[0, ") + Num(n) + ", " + Num(flags) + "]";
            }
        }
    }
    const size_t at = got.find("\"pieces\": [");
    ASSERT_NE(std::string::npos, at);
    const std::string gotPieces = got.substr(at + 11, got.find("]]", at) + 1 - (at + 11));
    EXPECT_TRUE(gotPieces == pieces) << gotPieces.substr(0, 300) << "\nwant " << pieces.substr(0, 300);
    // Video then audio, each flagged complete.
    EXPECT_NE(std::string::npos, got.find("\"ends\": [[0, 1], [32, 1]]")) << got.substr(0, 400);
}

// The peer pauses the live stream: no media until it resumes; then the
// stream goes on live from a key frame, not from where it stopped.
TEST_F(StreamMediaBase, PauseHoldsTheMediaAndResumeGoesOnLiveFromAKeyFrame) {
    ASSERT_NO_FATAL_FAILURE(Start(1));
    ASSERT_EQ(0, JsonInt(tool_->Cmd("feed " + h264_ + " " + aac_), "ret"));
    const std::string out = dir_.Sub("out");
    peer_.Ok("{\"op\":\"media_start\",\"kind\":2,\"out\":\"" + out + "\"}");
    const int ch = OpenLive(5);
    ASSERT_GE(ch, 0);
    auto read = [&](int seconds) { return peer_.Cmd("{\"op\":\"media_read\",\"seconds\":" + Num(seconds) + "}"); };
    auto ctrl = [&](const char *msg, int seq) {
        peer_.Ok("{\"op\":\"ctrl\",\"svc\":11,\"ch\":" + Num(ch) + ",\"msg\":\"" + msg + "\",\"seq\":" + Num(seq) + "}");
    };
    const std::string playing = read(2);
    ASSERT_GT(JsonInt(playing, "video_frames"), 0) << playing;
    ctrl("pause_req", 2);
    const std::string answered = read(1);  // the answer, and what was on its way
    EXPECT_NE(std::string::npos, answered.find("QOX_RET_PAUSE 200")) << answered;
    EXPECT_TRUE(tool_->WaitFor(Event(ch, 3, 0)));
    const std::string held = read(2);
    EXPECT_EQ(JsonInt(answered, "packets"), JsonInt(held, "packets")) << held;
    ctrl("restart_req", 3);
    const std::string resumed = read(3);
    EXPECT_NE(std::string::npos, resumed.find("QOX_RET_RE_START 200")) << resumed;
    EXPECT_TRUE(tool_->WaitFor(Event(ch, 8, 0)));
    ctrl("close_req", 4);
    peer_.Cmd("{\"op\":\"media_stop\"}");
    EXPECT_TRUE(tool_->WaitFor(Event(ch, 4, 0)));
    tool_->Cmd("destroy");

    // Three seconds of frames from the last key frame on; going on from the
    // pause would have sent the two held seconds on top.
    const int after = JsonInt(resumed, "video_frames") - JsonInt(held, "video_frames");
    EXPECT_GE(after, 2 * kFps) << resumed;
    EXPECT_LE(after, 4 * kFps) << resumed;
    EXPECT_GT(JsonInt(resumed, "idr_frames"), JsonInt(held, "idr_frames"));
    EXPECT_EQ(0, JsonInt(resumed, "video_losses")) << resumed;
    const CosToolResult dec = CosRunTool("ffmpeg -v error -i " + out + "/live.h264 -f null -", {.withErr = true});
    EXPECT_EQ(0, dec.status);
    EXPECT_EQ("", dec.out);
}

TEST_F(StreamMediaBase, ALeftOutFragmentAsksForAKeyFrameAndTheFileStillDecodes) {
    ASSERT_NO_FATAL_FAILURE(Start(1));
    const std::string out = dir_.Sub("out");
    ASSERT_EQ(0, CosRunTool("mkdir -p " + out).status);
    ASSERT_EQ(0, JsonInt(tool_->Cmd("out " + out), "ret"));
    const std::string live = tool_->Cmd("live 2002 0 0 0");
    ASSERT_EQ(0, JsonInt(live, "ret"));
    const int ch = JsonInt(live, "channel");
    ASSERT_EQ(1u, peer_.Read(1).size());  // the create request
    peer_.Ok("{\"op\":\"chan_rsp\",\"svc\":11,\"ch\":" + Num(ch) + ",\"status\":0,\"rsvc\":11,\"rch\":9}");
    const std::string req = peer_.Cmd("{\"op\":\"ctrl_read\",\"count\":1,\"timeout\":5}");
    ASSERT_NE(std::string::npos, req.find("QOX_GET_AV_DESCRIBR")) << req;
    peer_.Ok("{\"op\":\"ctrl\",\"svc\":11,\"ch\":" + Num(ch) + ",\"msg\":\"av_rsp\",\"seq\":1,\"des\":"
             "\"describe_video:v_type=10101;v_w=640;v_h=480;\\r\\ndescribe_audio:a_type=40100;a_sample=48000;"
             "a_depth=16;a_channel=1;\\r\\n\"}");
    ASSERT_TRUE(tool_->WaitFor(Event(ch, 2, 0)));

    // The clip's live packets as the stream caches give them, one middle
    // fragment of a P-frame after the first second left out.
    ASSERT_EQ(0u, Cos_MemInit());
    ASSERT_EQ(0u, Medt_Init());
    std::string hex;
    size_t lost = 0;
    {
        const TrasClip &clip = TrasMediaClip(4);
        TrasLiveSource src(clip);
        ASSERT_TRUE(src.ok());
        stru_TRAS_MEDIA_TX tx{11, static_cast<uint16_t>(ch), 2, 0, 0};
        static const char *kHex = "0123456789abcdef";
        for (size_t v = 0; v < clip.video.size(); ++v) {
            ASSERT_TRUE(src.Write(v));
            src.Drain([&](stru_MEDT_NODE *n, uint8_t a) {
                const uint32_t len = TrasStream_PutNodeHead(&tx, n, a);
                const uint8_t *p = TrasStream_NodePacket(n);
                ++(a ? tx.usAudioSeq : tx.usVideoSeq);
                const uint8_t flags = p[14];
                if (lost == 0 && a == 0 && v >= 30 && (flags & TRAS_MEDIA_FLAG_FOLLOW) != 0 &&
                    (flags & TRAS_MEDIA_FLAG_LAST) == 0) {
                    lost = v;
                    return;
                }
                for (uint32_t i = 0; i < len; ++i) {
                    hex += kHex[p[i] >> 4];
                    hex += kHex[p[i] & 15];
                }
            });
        }
    }
    Medt_Destroy();
    Cos_MemDeInit();
    ASSERT_GT(lost, 0u) << "no P-frame of three pieces or more";
    peer_.Ok("{\"op\":\"raw\",\"hex\":\"" + hex + "\"}");
    const std::string asked = peer_.Cmd("{\"op\":\"ctrl_read\",\"count\":1,\"timeout\":5}");
    EXPECT_NE(std::string::npos, asked.find("QOX_IFRAME")) << asked;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the writer drains the caches
    ASSERT_EQ(0, JsonInt(tool_->Cmd("close 2002 " + Num(ch)), "ret"));
    EXPECT_TRUE(tool_->WaitFor(Event(ch, 4, 5)));
    tool_->Cmd("destroy");

    const std::string h264 = out + "/" + Num(ch) + ".h264";
    const CosToolResult dec = CosRunTool("ffmpeg -v error -i " + h264 + " -f null -", {.withErr = true});
    EXPECT_EQ(0, dec.status);
    EXPECT_EQ("", dec.out);
    // The frames from the lost one to the next key frame are gone, no more.
    const int frames = std::atoi(CosRunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                            "stream=nb_read_frames -of csv=p=0 " + h264).out.c_str());
    const int gop = 25;
    EXPECT_EQ(100 - (gop - static_cast<int>(lost) % gop), frames);
    EXPECT_NE("", CosRunTool("grep -rl CancelPacket " + dir_.Sub("c")).out);
}

}  // namespace
