// Live media end to end: tras_tool as streamer, fed from an ffmpeg-made
// 640x480 25 fps H.264 (a key frame every second) and 48 kHz AAC, sends a
// live stream to the test peer, whose receiver (written from the packet
// tables alone) puts the frames back together into live.h264 and live.aac.
// The files must read back in ffprobe and decode clean in ffmpeg, with the
// frame count within one GOP of what was fed; on both head kinds. A
// recording arrives frame by frame as it was stored, closed by the two end
// markers: an MP4 clip as the demuxer reads it, and a private record file
// that the store's recorder wrote, as the file format's own checker reads
// it. The tool as the receiving side: a middle
// fragment the peer leaves out costs the frames up to the next IDR, with
// "QOX_IFRAME" asked of the peer, and the written file still decodes clean.
// A viewer that stops reading for 30 s (the one long test here, by its
// nature) leaves the streamer's memory flat, and video resumes at a key frame.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cos_md5.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "cos_test_file.h"
#include "itrd_json.h"
#include "cos_mem.h"
#include "mefc_mp4demuxer.h"
#include "medt.h"
#include "tras_media_live.h"
#include "tras_streamer_fixture.h"

namespace {

constexpr int kFps = 25;
constexpr double kSeconds = 10;

class StreamMediaBase : public TrasStreamerTest {
protected:
    void SetUp() override { ASSERT_NO_FATAL_FAILURE(MakeSources(4)); }
    // A live stream of camera 0, stream 0 and microphone 0, accepted.
    int OpenLive(int peerCh) { return Open(peerCh, "\"msg\":\"live_req\",\"ids\":\"cameraid=0&streamid=0&micid=0&\""); }
    // A stream the peer asks for with this control message, accepted.
    int Open(int peerCh, const std::string &req) {
        peer_.Ok("{\"op\":\"chan_create\",\"svc\":11,\"ch\":" + TrasNum(peerCh) + ",\"name\":\"MONITOR\"}");
        const auto rsp = peer_.Read(1);
        if (rsp.empty() || rsp[0].bytes.size() < 16) return -1;
        const int ch = rsp[0].bytes[14] << 8 | rsp[0].bytes[15];
        peer_.Ok("{\"op\":\"ctrl\",\"svc\":11,\"ch\":" + TrasNum(ch) + "," + req + "}");
        if (!tool_->WaitFor(Event(ch, 1, 0))) return -1;
        if (JsonInt(tool_->Cmd("accept 2002 " + TrasNum(ch) + " 1"), "ret") != 0) return -1;
        return ch;
    }
};

// The peer's flag byte in its test message: 1 gives kind-2 heads, 0 kind 1.
class StreamMediaTool : public StreamMediaBase, public ::testing::WithParamInterface<int> {};

TEST_P(StreamMediaTool, LiveStreamReassemblesIntoFilesThatDecodeClean) {
    const int flag = GetParam();
    ASSERT_NO_FATAL_FAILURE(StartStreamer(flag));
    ASSERT_EQ(0, JsonInt(tool_->Cmd("feed " + h264_ + " " + aac_), "ret"));
    const std::string out = dir_.Sub("out");
    peer_.Ok("{\"op\":\"media_start\",\"kind\":" + TrasNum(flag == 1 ? 2 : 1) + ",\"out\":\"" + out + "\"}");
    const int ch = OpenLive(5);
    ASSERT_GE(ch, 0);
    const std::string got = peer_.Cmd("{\"op\":\"media_read\",\"seconds\":" + std::to_string(kSeconds) + "}");
    peer_.Ok("{\"op\":\"ctrl\",\"svc\":11,\"ch\":" + TrasNum(ch) + ",\"msg\":\"close_req\",\"seq\":2}");
    peer_.Cmd("{\"op\":\"media_stop\"}");
    EXPECT_TRUE(tool_->WaitFor(Event(ch, 4, 0)));
    tool_->Cmd("destroy");

    EXPECT_EQ(0, JsonInt(got, "video_losses")) << got;
    EXPECT_EQ(0, JsonInt(got, "audio_losses")) << got;
    const std::string h264 = out + "/live.h264";
    const std::string aac = out + "/live.aac";
    TrasExpectLiveFiles(h264, aac);
    const int n = TrasVideoFrames(h264);
    EXPECT_GE(n, static_cast<int>(kSeconds * kFps) - kFps) << got;
    EXPECT_LE(n, static_cast<int>(kSeconds * kFps) + kFps) << got;
}

INSTANTIATE_TEST_SUITE_P(HeadKinds, StreamMediaTool, ::testing::Values(1, 0),
                         [](const auto &info) { return info.param == 1 ? std::string("Kind2") : std::string("Kind1"); });

// The resident set of a process in KiB (-1 once it is gone).
long RssKiB(pid_t pid) {
    const std::string status = CosRunTool("grep VmRSS: /proc/" + std::to_string(pid) + "/status").out;
    const size_t at = status.find_first_of("0123456789");
    return at == std::string::npos ? -1 : std::atol(status.c_str() + at);
}

// [timestamp, idr] pairs of the peer's frame log.
std::vector<std::pair<int64_t, int>> FrameLog(const std::string &json) {
    std::vector<std::pair<int64_t, int>> out;
    ITRD_JSON *j = iTrd_Json_Parse(json.c_str());
    ITRD_JSON *arr = iTrd_Json_GetObjectItem(j, "video_log");
    for (uint32_t i = 0; arr != nullptr && i < iTrd_Json_GetArraySize(arr); ++i) {
        ITRD_JSON *f = iTrd_Json_GetArrayItem(arr, static_cast<int32_t>(i));
        double stamp = 0;
        int32_t idr = 0;
        iTrd_Json_GetDouble(iTrd_Json_GetArrayItem(f, 0), &stamp);
        iTrd_Json_GetInt(iTrd_Json_GetArrayItem(f, 1), &idr);
        out.emplace_back(static_cast<int64_t>(stamp), idr);
    }
    iTrd_Json_Delete(j);
    return out;
}

// A viewer that stops reading for 30 s: the streamer's writes block, and
// what it cannot send must not pile up in its memory; once the viewer
// reads again, video goes on from a key frame and the file decodes clean.
TEST_F(StreamMediaBase, AStalledPeerLeavesTheStreamersMemoryFlatAndVideoResumesAtAKeyFrame) {
    constexpr int kStallS = 30;
    constexpr int kFirstSampleS = 5;
    constexpr long kRssSlackKiB = 2048;
    // A receive buffer the kernel does not grow: what the streamer sends
    // during the stall stays with the streamer, not in loopback buffers.
    ASSERT_NO_FATAL_FAILURE(StartStreamer(1, ",\"rcvbuf\":65536"));
    ASSERT_EQ(0, JsonInt(tool_->Cmd("feed " + h264_ + " " + aac_), "ret"));
    const std::string out = dir_.Sub("out");
    peer_.Ok("{\"op\":\"media_start\",\"kind\":2,\"log\":true,\"out\":\"" + out + "\"}");
    const int ch = OpenLive(5);
    ASSERT_GE(ch, 0);
    const std::string before = peer_.Cmd("{\"op\":\"media_read\",\"seconds\":3}");
    ASSERT_GT(JsonInt(before, "video_frames"), 25) << before;

    // The peer reads nothing now.
    const auto stall = std::chrono::steady_clock::now();
    long first = -1;
    long worst = 0;
    for (int s = 1; s <= kStallS; ++s) {
        std::this_thread::sleep_until(stall + std::chrono::seconds(s));
        if (s < kFirstSampleS) continue;
        const long rss = RssKiB(tool_->Pid());
        ASSERT_GT(rss, 0);
        if (first < 0) first = rss;
        worst = std::max(worst, std::abs(rss - first));
    }
    EXPECT_LE(worst, kRssSlackKiB) << "first sample " << first << " KiB";

    const std::string got = peer_.Cmd("{\"op\":\"media_read\",\"seconds\":4}");
    peer_.Ok("{\"op\":\"ctrl\",\"svc\":11,\"ch\":" + TrasNum(ch) + ",\"msg\":\"close_req\",\"seq\":2}");
    peer_.Cmd("{\"op\":\"media_stop\"}");
    EXPECT_TRUE(tool_->WaitFor(Event(ch, 4, 0)));
    tool_->Cmd("destroy");

    // The frames the streamer could not send are skipped, not queued: the
    // biggest step between frames is most of the stall, and the frame after
    // it is a key frame. At most the frame cut at the jump is lost.
    const auto log = FrameLog(got);
    ASSERT_GT(log.size(), 1u) << got;
    constexpr int64_t kDayMs = 86400000;  // live stamps count from local midnight
    const auto step = [&](size_t i) { return (log[i].first - log[i - 1].first + kDayMs) % kDayMs; };
    size_t jump = 1;
    for (size_t i = 1; i < log.size(); ++i) {
        if (step(i) > step(jump)) jump = i;
    }
    EXPECT_GT(step(jump), kStallS / 2 * 1000) << got.substr(0, 400);
    EXPECT_EQ(1, log[jump].second) << "frame " << jump << " of " << log.size();
    EXPECT_GT(log.size() - jump, 50u);  // and it goes on
    EXPECT_LE(JsonInt(got, "video_losses"), 1) << got.substr(0, 400);
    EXPECT_LE(JsonInt(got, "audio_losses"), 1) << got.substr(0, 400);
    TrasExpectDecodesClean(out + "/live.h264");
}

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

// What a recording must arrive as: each frame's MD5 ([0] video, [1] audio)
// and the NAL units of every video frame.
struct Recording {
    std::string name;  // the recording name the peer asks for
    std::vector<std::string> md5[2];
    std::vector<Sample> video;
};

// An ffmpeg-made MP4 clip under the record root, as the demuxer reads it.
void Mp4Recording(const std::string &root, const std::string &, const std::string &, Recording *rec) {
    ASSERT_EQ(0, CosRunTool("mkdir -p " + root + "/record").status);
    const std::string clip = root + "/record/7.mp4";
    const CosToolResult mk = CosRunTool("ffmpeg -loglevel error -f lavfi -i testsrc=size=640x480:rate=25 -f lavfi "
                                        "-i sine=frequency=440:sample_rate=48000 -t 3 -c:v libx264 -profile:v baseline "
                                        "-g 25 -pix_fmt yuv420p -c:a aac -ac 1 " + clip, {.withErr = true});
    ASSERT_EQ(0, mk.status) << mk.out;
    ASSERT_NO_FATAL_FAILURE(DemuxerMd5s(clip, rec->md5, &rec->video));
    rec->name = "7-0-3000-0-clip.event";
}

// A private record file the store's own recorder wrote from the source
// pair, as the independent reader of the file format finds its frames.
void PrivateRecording(const std::string &root, const std::string &h264, const std::string &aac, Recording *rec) {
    ASSERT_EQ(0, CosRunTool("mkdir -p " + root).status);
    const CosToolResult made =
        CosRunTool(std::string(MERD_DEMO_PATH) + " " + root + " record " + h264 + " " + aac + " 640 480 48000");
    ASSERT_EQ(0, made.status) << made.out;
    unsigned long long eid = 0, pos = 0;
    ASSERT_EQ(2, std::sscanf(made.out.c_str(), "recording %llu %llu", &eid, &pos)) << made.out;
    rec->name = std::to_string(eid) + "-" + std::to_string(pos) + "-6000-0-rec.event";
    const std::string data = CosRunTool("find " + root + "/record -name '*.data'").out;
    ASSERT_EQ(std::string::npos, data.find('\n')) << "one data file: " << data;
    const std::string frames = root + "/frames.json";
    const CosToolResult chk = CosRunTool(CosPython() + " " + MERD_DATA_CHECK + " " + data + " --frames " + frames);
    ASSERT_EQ(0, chk.status) << chk.out;
    std::istringstream lines(CosReadFile<std::string>(frames));
    for (std::string line; std::getline(lines, line);) {
        ITRD_JSON *j = iTrd_Json_Parse(line.c_str());
        int32_t type = 0;
        const char *md5 = "";
        iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, "type"), &type);
        iTrd_Json_GetString(iTrd_Json_GetObjectItem(j, "md5"), &md5);
        rec->md5[type == 0 ? 0 : 1].emplace_back(md5 != nullptr ? md5 : "");
        if (type == 0) {
            int32_t key = 0;
            iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, "key"), &key);
            Sample f{{}, key != 0};
            ITRD_JSON *units = iTrd_Json_GetObjectItem(j, "units");
            for (uint32_t i = 0; units != nullptr && i < iTrd_Json_GetArraySize(units); ++i) {
                int32_t n = 0;
                iTrd_Json_GetInt(iTrd_Json_GetArrayItem(units, static_cast<int32_t>(i)), &n);
                f.units.push_back(static_cast<uint32_t>(n));
            }
            rec->video.push_back(std::move(f));
        }
        iTrd_Json_Delete(j);
    }
}

struct RecordingCase {
    const char *name;
    void (*make)(const std::string &root, const std::string &h264, const std::string &aac, Recording *rec);
};

class StreamRecording : public StreamMediaBase, public ::testing::WithParamInterface<RecordingCase> {};

// A file stream sends the recording's frames as they were stored, every
// NAL unit cut into pieces of 1400 bytes and a rest, and ends with the two
// markers.
TEST_P(StreamRecording, ArrivesFrameByFrameInPiecesAndEndsWithTwoMarkers) {
    const std::string root = dir_.Sub("rec");
    Recording want;
    ASSERT_NO_FATAL_FAILURE(GetParam().make(root, h264_, aac_, &want));
    ASSERT_FALSE(want.md5[0].empty());

    ASSERT_NO_FATAL_FAILURE(StartStreamer(1));
    ASSERT_EQ(0, JsonInt(tool_->Cmd("recroot " + root), "ret"));
    peer_.Ok("{\"op\":\"media_start\",\"kind\":2,\"md5\":true,\"pieces\":true}");
    const int ch = Open(5, "\"msg\":\"file_req\",\"name\":\"" + want.name + "\"");
    ASSERT_GE(ch, 0);
    const std::string got = peer_.Cmd("{\"op\":\"media_read\",\"seconds\":10,\"ends\":2}");
    peer_.Ok("{\"op\":\"ctrl\",\"svc\":11,\"ch\":" + TrasNum(ch) + ",\"msg\":\"close_req\",\"seq\":2}");
    EXPECT_TRUE(tool_->WaitFor(Event(ch, 4, 0)));
    tool_->Cmd("destroy");

    EXPECT_EQ(0, JsonInt(got, "video_losses"));
    EXPECT_EQ(0, JsonInt(got, "audio_losses"));
    EXPECT_EQ(want.md5[0], Strings(got, "video_md5"));
    EXPECT_EQ(want.md5[1], Strings(got, "audio_md5"));
    // Every NAL unit cut into pieces of 1400 bytes and a rest: 0x20 while
    // the unit goes on, 0x40 after the frame's first piece, 0x80 on its
    // last, type 5 on a key frame.
    std::string pieces;
    for (const Sample &f : want.video) {
        for (size_t u = 0; u < f.units.size(); ++u) {
            for (uint32_t done = 0; done < f.units[u];) {
                const uint32_t n = std::min<uint32_t>(1400, f.units[u] - done);
                const bool first = u == 0 && done == 0;
                done += n;
                const bool unitEnd = done == f.units[u];
                uint32_t flags = (first ? 0 : 0x40) | (unitEnd ? 0 : 0x20) | (f.key ? 5 : 0);
                if (unitEnd && u + 1 == f.units.size()) flags |= 0x80;
                pieces += (pieces.empty() ? "" : ", ") + std::string("[0, ") + TrasNum(n) + ", " + TrasNum(flags) + "]";
            }
        }
    }
    const size_t at = got.find("\"pieces\": [");
    ASSERT_NE(std::string::npos, at);
    const std::string gotPieces = got.substr(at + 11, got.find("]]", at) + 1 - (at + 11));
    const size_t diff = std::mismatch(gotPieces.begin(), gotPieces.end(), pieces.begin(), pieces.end()).first -
                        gotPieces.begin();
    const size_t from = diff < 150 ? 0 : diff - 150;
    EXPECT_TRUE(gotPieces == pieces) << "first difference at " << diff << ": " << gotPieces.substr(from, 300)
                                     << "\nwant " << pieces.substr(from, 300);
    // Video then audio, each flagged complete.
    EXPECT_NE(std::string::npos, got.find("\"ends\": [[0, 1], [32, 1]]")) << got.substr(0, 400);
}

INSTANTIATE_TEST_SUITE_P(Kinds, StreamRecording,
                         ::testing::Values(RecordingCase{"Mp4Clip", &Mp4Recording},
                                           RecordingCase{"PrivateRecordFile", &PrivateRecording}),
                         [](const auto &info) { return std::string(info.param.name); });

// The peer pauses the live stream: no media until it resumes; then the
// stream goes on live from a key frame, not from where it stopped.
TEST_F(StreamMediaBase, PauseHoldsTheMediaAndResumeGoesOnLiveFromAKeyFrame) {
    ASSERT_NO_FATAL_FAILURE(StartStreamer(1));
    ASSERT_EQ(0, JsonInt(tool_->Cmd("feed " + h264_ + " " + aac_), "ret"));
    const std::string out = dir_.Sub("out");
    peer_.Ok("{\"op\":\"media_start\",\"kind\":2,\"out\":\"" + out + "\"}");
    const int ch = OpenLive(5);
    ASSERT_GE(ch, 0);
    auto read = [&](int seconds) { return peer_.Cmd("{\"op\":\"media_read\",\"seconds\":" + TrasNum(seconds) + "}"); };
    auto ctrl = [&](const char *msg, int seq) {
        peer_.Ok("{\"op\":\"ctrl\",\"svc\":11,\"ch\":" + TrasNum(ch) + ",\"msg\":\"" + msg + "\",\"seq\":" + TrasNum(seq) + "}");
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
    TrasExpectDecodesClean(out + "/live.h264");
}

TEST_F(StreamMediaBase, ALeftOutFragmentAsksForAKeyFrameAndTheFileStillDecodes) {
    ASSERT_NO_FATAL_FAILURE(StartStreamer(1));
    const std::string out = dir_.Sub("out");
    ASSERT_EQ(0, CosRunTool("mkdir -p " + out).status);
    ASSERT_EQ(0, JsonInt(tool_->Cmd("out " + out), "ret"));
    const std::string live = tool_->Cmd("live 2002 0 0 0");
    ASSERT_EQ(0, JsonInt(live, "ret")) << live;
    const int ch = JsonInt(live, "channel");
    ASSERT_EQ(1u, peer_.Read(1).size());  // the create request
    peer_.Ok("{\"op\":\"chan_rsp\",\"svc\":11,\"ch\":" + TrasNum(ch) + ",\"status\":0,\"rsvc\":11,\"rch\":9}");
    const std::string req = peer_.Cmd("{\"op\":\"ctrl_read\",\"count\":1,\"timeout\":5}");
    ASSERT_NE(std::string::npos, req.find("QOX_GET_AV_DESCRIBR")) << req;
    peer_.Ok("{\"op\":\"ctrl\",\"svc\":11,\"ch\":" + TrasNum(ch) + ",\"msg\":\"av_rsp\",\"seq\":1,\"des\":"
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
    ASSERT_EQ(0, JsonInt(tool_->Cmd("close 2002 " + TrasNum(ch)), "ret"));
    EXPECT_TRUE(tool_->WaitFor(Event(ch, 4, 5)));
    tool_->Cmd("destroy");

    const std::string h264 = out + "/" + TrasNum(ch) + ".h264";
    TrasExpectDecodesClean(h264);
    // The frames from the lost one to the next key frame are gone, no more.
    const int frames = TrasVideoFrames(h264);
    const int gop = 25;
    EXPECT_EQ(100 - (gop - static_cast<int>(lost) % gop), frames);
    // The run log is written out in batches; at the latest when the tool ends.
    tool_->Close();
    EXPECT_NE("", CosRunTool("grep -rl CancelPacket " + dir_.Sub("c")).out);
}

}  // namespace
