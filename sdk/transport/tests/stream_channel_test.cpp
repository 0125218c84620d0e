// Stream channels over a real tunnel slot with the test peer on the other
// end, passes and tick driven by the test: the accepting side (live and
// file requests, accept, refusal, the self-accept at 16 s, keep-alive,
// pause and resume, the peer's close, this side's close) and the
// requesting side (the answers 200, 401, 402, a size no play cache may
// have, and no answer at all for 31 s).
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <vector>

#include "cos_log_capture.h"
#include "cos_mem.h"
#include "cos_run_tool.h"
#include "cos_slot.h"
#include "cos_test_dir.h"
#include "medt.h"
#include "medt_astream.h"
#include "medt_playcache.h"
#include "medt_vstream.h"
#include "mefc_lcr.h"
#include "mefc_mp4demuxer.h"
#include "merd.h"
#include "tras_media_clip.h"
#include "tras_stream.h"
#include "tras_tunnel_fixture.h"

namespace {

// One state report. g_reports is cleared in SetUp and again at the start of each looped case, so
// Reported sees only the current test's or case's reports.
struct StateReport {
    uint32_t ch, state, code;
};
std::vector<StateReport> g_reports;
// The callback drops the peer id in its first argument and keeps channel, state and code in call
// order.
void OnState(uint64_t, uint32_t ch, uint32_t state, uint32_t code) { g_reports.push_back({ch, state, code}); }

// A control message or destroy request the peer read.
struct PeerCtrl {
    // ch and id start at 0 and text starts empty, so a field the getters leave untouched reads as
    // that value.
    int ch = 0;
    int id = 0;
    std::string text;
};
struct PeerRead {
    std::vector<PeerCtrl> ctrl;
    // Each pair is the channel named in a destroy request and its flag.
    std::vector<std::pair<int, int>> destroy;  // channel, flag
};

// The recording service's name callbacks as the tests need them: names
// with "clip" or ".mp4" are MP4 clips (all at one path), the rest private
// data of camera 0.
std::string g_clipPath;
// Sets *cam to 0 and returns 1 for any name containing "clip" or ".mp4", otherwise 2. For example
// "1700000000-0-0-0-clip.event" gives 1 and "a/b.event" gives 2.
uint32_t MediaType(const char *name, uint32_t *cam) {
    *cam = 0;
    const std::string n(name);
    return n.find("clip") != std::string::npos || n.find(".mp4") != std::string::npos ? 1 : 2;
}
// Ignores the name and writes g_clipPath, cut to 255 characters plus the terminator. Every name
// therefore resolves to the same file.
uint32_t FullPath(const char *, char *path) {
    std::snprintf(path, 256, "%s", g_clipPath.c_str());
    return 0;
}

class StreamChannel : public TrasTunnelFixture {
protected:
    // kSvc is the service used on every control message. kPeerCh is the peer's own channel number,
    // and answers sent to the peer are expected to carry it.
    static constexpr uint32_t kSvc = 11;
    static constexpr uint32_t kPeerCh = 5;

    // The write channels are one 640x480 H.264 video stream and one AAC stream at 48000 Hz, mono,
    // 16-bit. The describe texts expected by the accepting tests carry exactly these values.
    void SetUp() override {
        TrasTunnelFixture::SetUp();
        g_reports.clear();
        ASSERT_EQ(Cos_MemInit(), 0u);
        ASSERT_EQ(Medt_Init(), 0u);
        ASSERT_EQ(Medt_VideoPlayCache_Init(), 0u);
        ASSERT_EQ(Medt_AudioPlayCache_Init(), 0u);
        ASSERT_EQ(Mefc_Mp4DeMuxer_Init(), 0u);
        ASSERT_EQ(Mefc_LCR_Init(), 0u);
        Mefc_LCR_SetMediaTypeFunc(&MediaType);
        Mefc_LCR_SetFullPathFunc(&FullPath);
        vch_ = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
        ASSERT_EQ(Medt_VStream_SetParameter(vch_, 640, 480, MEDT_VIDEO_H264), 0u);
        ach_ = Medt_AStream_OpenWriteChannel(0, MEDT_AUDIO_AAC);
        ASSERT_EQ(Medt_AStream_SetParameter(ach_, 48000, 1, 16, MEDT_AUDIO_AAC), 0u);
        ASSERT_EQ(TrasStream_SetStateCallback(&OnState), 0u);
    }
    // The recording service's callbacks are cleared before it is destroyed. The media modules then
    // go down in the reverse of their SetUp order.
    void TearDown() override {
        TrasTunnelFixture::TearDown();
        Mefc_LCR_SetMediaTypeFunc(nullptr);
        Mefc_LCR_SetFullPathFunc(nullptr);
        Mefc_LCR_Destory();
        Mefc_Mp4DeMuxer_Destory();
        Medt_VideoPlayCache_Destroyed();
        Medt_AudioPlayCache_Destroyed();
        Medt_Destroy();
        Cos_MemDeInit();
    }

    // A receive pass, the state machines and reports, a send pass.
    void Cycle(int n = 1) {
        for (int i = 0; i < n; ++i) {
            Recv();
            Flow();
            TrasTunnel_ProcessEvent(base_);
            Send(1);
        }
    }
    // `extra` is pasted raw inside the JSON object, so it has to start with a comma, or be empty.
    void Ctrl(TrasTestPeer &peer, uint32_t ch, const std::string &msg, const std::string &extra = "") {
        peer.Ok("{\"op\":\"ctrl\",\"svc\":" + TrasNum(kSvc) + ",\"ch\":" + TrasNum(ch) + ",\"msg\":\"" + msg + "\"" +
                extra + "}");
    }
    // Asks the peer for up to `count` control messages within `timeoutS` seconds. With `destroy`
    // set, destroy requests are collected too, and count 0 with destroy set is how the tests read
    // only those. std::to_string writes 0.3 as "0.300000".
    static PeerRead ReadCtrl(TrasTestPeer &peer, int count, double timeoutS = 2, bool destroy = false) {
        const std::string a = peer.Cmd("{\"op\":\"ctrl_read\",\"count\":" + std::to_string(count) +
                                       ",\"timeout\":" + std::to_string(timeoutS) +
                                       (destroy ? ",\"destroy\":true}" : "}"));
        PeerRead out;
        ITRD_JSON *j = iTrd_Json_Parse(a.c_str());
        ITRD_JSON *arr = iTrd_Json_GetObjectItem(j, "ctrl");
        // Each loop checks `arr` for null first, so an answer with no "ctrl" or "destroy" array
        // gives empty vectors.
        for (uint32_t i = 0; arr != nullptr && i < iTrd_Json_GetArraySize(arr); ++i) {
            ITRD_JSON *m = iTrd_Json_GetArrayItem(arr, static_cast<int32_t>(i));
            PeerCtrl c;
            const char *text = "";
            iTrd_Json_GetInt(iTrd_Json_GetObjectItem(m, "ch"), &c.ch);
            iTrd_Json_GetInt(iTrd_Json_GetObjectItem(m, "id"), &c.id);
            iTrd_Json_GetString(iTrd_Json_GetObjectItem(m, "text"), &text);
            // A null text becomes an empty string. Each string is copied into c.text before the
            // parsed tree is deleted below.
            c.text = text != nullptr ? text : "";
            out.ctrl.push_back(c);
        }
        arr = iTrd_Json_GetObjectItem(j, "destroy");
        for (uint32_t i = 0; arr != nullptr && i < iTrd_Json_GetArraySize(arr); ++i) {
            ITRD_JSON *m = iTrd_Json_GetArrayItem(arr, static_cast<int32_t>(i));
            int ch = 0;
            int flag = 0;
            iTrd_Json_GetInt(iTrd_Json_GetObjectItem(m, "ch"), &ch);
            iTrd_Json_GetInt(iTrd_Json_GetObjectItem(m, "flag"), &flag);
            out.destroy.emplace_back(ch, flag);
        }
        iTrd_Json_Delete(j);
        return out;
    }
    // Cycles until the peer has read `count` control messages.
    PeerRead Await(TrasTestPeer &peer, int count = 1) {
        // Runs up to 6 rounds of one cycle and one read. Each read asks only for the messages
        // still missing and waits 0.3 s. Destroy requests seen on the way are kept. Fewer messages
        // can come back, so callers check the size before they index.
        PeerRead all;
        for (int i = 0; i < 6 && static_cast<int>(all.ctrl.size()) < count; ++i) {
            Cycle();
            PeerRead r = ReadCtrl(peer, count - static_cast<int>(all.ctrl.size()), 0.3);
            all.ctrl.insert(all.ctrl.end(), r.ctrl.begin(), r.ctrl.end());
            all.destroy.insert(all.destroy.end(), r.destroy.begin(), r.destroy.end());
        }
        return all;
    }
    // True if any report so far has this state and code, whatever its channel.
    bool Reported(uint32_t state, uint32_t code) const {
        for (const StateReport &r : g_reports) {
            if (r.state == state && r.code == code) return true;
        }
        return false;
    }
    // Cycles until the state was reported.
    bool AwaitReport(uint32_t state, uint32_t code) {
        // Checks before each cycle, so a report that already came runs no cycle. It gives up after
        // 8 cycles.
        for (int i = 0; i < 8 && !Reported(state, code); ++i) Cycle();
        return Reported(state, code);
    }
    // The peer opens a MONITOR channel; this side's channel id.
    uint32_t OpenMonitor(TrasTestPeer &peer) {
        // Besides the EXPECT failure, a missing response or one shorter than 20 bytes makes this
        // return 0. Otherwise the id is read big-endian from bytes 14 and 15, after one more
        // cycle.
        peer.Ok("{\"op\":\"chan_create\",\"svc\":11,\"ch\":" + TrasNum(kPeerCh) + ",\"name\":\"MONITOR\"}");
        RecvUntil([&] { return false; }, 1);
        Send();
        const auto rsp = peer.Read(1);
        EXPECT_EQ(1u, rsp.size());
        if (rsp.empty() || rsp[0].bytes.size() < 20) return 0;
        Cycle();
        return static_cast<uint32_t>(rsp[0].bytes[14] << 8 | rsp[0].bytes[15]);
    }
    // A live request from the peer, reported here as state 1.
    uint32_t LiveRequest(TrasTestPeer &peer) {
        const uint32_t ch = OpenMonitor(peer);
        // The ids name camera 0, stream 0 and microphone 0. These are the sources SetUp opened,
        // and the accepted answer echoes them.
        Ctrl(peer, ch, "live_req", ",\"ids\":\"cameraid=0&streamid=0&micid=0&\"");
        EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_REQUEST, 0));
        return ch;
    }

    stru_MEDT_VWRITE_CHANNEL *vch_ = nullptr;
    stru_MEDT_AWRITE_CHANNEL *ach_ = nullptr;
};

TEST_F(StreamChannel, AcceptedLiveStreamDescribesTheCachesAndAnswersItsPeer) {
    TrasTestPeer peer;
    DialogueToProc(peer);
    const uint32_t ch = LiveRequest(peer);
    ASSERT_EQ(0u, TrasStream_AcceptChannel(kPeerCid, ch, 1));
    PeerRead r = Await(peer);
    ASSERT_EQ(1u, r.ctrl.size());
    // The answer comes with id 202 on the peer's channel number. Its describe lines carry the
    // write channels' values from SetUp, and its sequence number is 1.
    EXPECT_EQ(202, r.ctrl[0].id);
    EXPECT_EQ(kPeerCh, static_cast<uint32_t>(r.ctrl[0].ch));
    EXPECT_EQ("QOX_RET_AV_DESCRIBE 200 QUELMO1.0\r\nseq:1\r\ncameraid=0&streamid=0&micid=0&"
              "describe_video:v_type=10101;v_w=640;v_h=480;\r\n"
              "describe_audio:a_type=40100;a_sample=48000;a_depth=16;a_channel=1;\r\n\r\n",
              r.ctrl[0].text);
    EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_OPEN, 0));

    // Keep-alive, pause and resume are answered, in sequence.
    Ctrl(peer, ch, "getparam_req", ",\"seq\":1");
    r = Await(peer);
    ASSERT_EQ(1u, r.ctrl.size());
    // Each answer's sequence number is the peer's plus one: 1 gives 2, 2 gives 3, and 3 gives 4
    // below.
    EXPECT_EQ("QOX_RET_GET_PARAM 200 QUELMO1.0\r\nseq:2\r\n\r\n", r.ctrl[0].text);
    Ctrl(peer, ch, "pause_req", ",\"seq\":2");
    r = Await(peer);
    ASSERT_EQ(1u, r.ctrl.size());
    EXPECT_EQ("QOX_RET_PAUSE 200 QUELMO1.0\r\nseq:3\r\n\r\n", r.ctrl[0].text);
    EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_PAUSED, 0));
    Ctrl(peer, ch, "restart_req", ",\"seq\":3");
    r = Await(peer);
    ASSERT_EQ(1u, r.ctrl.size());
    EXPECT_EQ("QOX_RET_RE_START 200 QUELMO1.0\r\nseq:4\r\n\r\n", r.ctrl[0].text);
    EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_RESTART, 0));

    // The peer closes with the coder's own text: a close, not a decode failure.
    Ctrl(peer, ch, "close_req", ",\"seq\":4");
    EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_CLOSE, 0));
    EXPECT_FALSE(Reported(EN_TRAS_STREAM_STATE_CLOSE, EN_TRAS_STREAM_CODE_DECODE));
    // Count 0 with destroy set collects only destroy requests. The first pair's channel is
    // compared with this side's id.
    r = ReadCtrl(peer, 0, 1, true);
    ASSERT_EQ(1u, r.destroy.size());
    EXPECT_EQ(ch, static_cast<uint32_t>(r.destroy[0].first));  // the destroy request names this side's id
}

TEST_F(StreamChannel, RefusalAnswers401AndClosesBothSides) {
    TrasTestPeer peer;
    DialogueToProc(peer);
    const uint32_t ch = LiveRequest(peer);
    ASSERT_EQ(0u, TrasStream_AcceptChannel(kPeerCid, ch, 0));
    const PeerRead r = Await(peer);
    ASSERT_EQ(1u, r.ctrl.size());
    // A refusal echoes the ids line with no describe lines and ends with a single CRLF.
    EXPECT_EQ("QOX_RET_AV_DESCRIBE 401 QUELMO1.0\r\nseq:1\r\ncameraid=0&streamid=0&micid=0&\r\n", r.ctrl[0].text);
    EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_CLOSE, EN_TRAS_STREAM_CODE_REFUSED));
    EXPECT_EQ(1u, ReadCtrl(peer, 0, 1, true).destroy.size());
    // Reported once.
    size_t closes = 0;
    // The closes are counted over all reports; the refusal must not give a second close report.
    for (const StateReport &s : g_reports) closes += s.state == EN_TRAS_STREAM_STATE_CLOSE;
    EXPECT_EQ(1u, closes);
}

TEST_F(StreamChannel, UndecidedRequestIsAcceptedAfterSixteenSeconds) {
    TrasTestPeer peer;
    DialogueToProc(peer);
    LiveRequest(peer);
    // At 15 s, one cycle and a 0.3 s read show the request still undecided. One second more, 16 s
    // in all, brings the self-accept.
    Advance(15);
    Cycle();
    EXPECT_TRUE(ReadCtrl(peer, 1, 0.3).ctrl.empty());
    Advance(1);
    const PeerRead r = Await(peer);
    ASSERT_EQ(1u, r.ctrl.size());
    EXPECT_EQ(0u, r.ctrl[0].text.find("QOX_RET_AV_DESCRIBE 200 QUELMO1.0\r\n"));
    EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_OPEN, 0));
}

TEST_F(StreamChannel, DestroyingAnOpenStreamReportsCodeFiveAndTellsThePeer) {
    TrasTestPeer peer;
    DialogueToProc(peer);
    const uint32_t ch = LiveRequest(peer);
    ASSERT_EQ(0u, TrasStream_AcceptChannel(kPeerCid, ch, 1));
    Await(peer);
    ASSERT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_OPEN, 0));
    ASSERT_EQ(0u, TrasStream_DestroyChannel(kPeerCid, ch));
    PeerRead r = Await(peer);
    ASSERT_EQ(1u, r.ctrl.size());
    // A destroy from this side sends the peer id 211 with tear_down_flag:3. The peer's destroy
    // request may come during Await or only later, which is why it is read again when Await did
    // not collect it.
    EXPECT_EQ(211, r.ctrl[0].id);
    EXPECT_EQ("QOX_GET_PARAM QUELMO1.0\r\ntear_down_flag:3\r\nseq:1\r\n\r\n", r.ctrl[0].text);
    EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_CLOSE, EN_TRAS_STREAM_CODE_CLOSED));
    if (r.destroy.empty()) r = ReadCtrl(peer, 0, 1, true);
    EXPECT_EQ(1u, r.destroy.size());
    Cycle(2);
    // After two more cycles the channel has been freed, so a second destroy fails with 1.
    EXPECT_EQ(1u, TrasStream_DestroyChannel(kPeerCid, ch));  // gone
}

TEST_F(StreamChannel, FileNamesOutsideTheRecordingsCloseWithCodeFourAndNoAnswer) {
    // A parent reference, an absolute path and a subdirectory each end in a close with code NOFILE
    // after the accept, and no 202 answer is sent. Each case closes its peer, cycles and reaps, so
    // the next case starts from a fresh tunnel.
    for (const char *name : {"../x.mp4", "/x.mp4", "a/b.event"}) {
        SCOPED_TRACE(name);
        g_reports.clear();
        TrasTestPeer peer;
        DialogueToProc(peer);
        const uint32_t ch = OpenMonitor(peer);
        Ctrl(peer, ch, "file_req", std::string(",\"name\":\"") + name + "\"");
        ASSERT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_REQUEST, 0));
        ASSERT_EQ(0u, TrasStream_AcceptChannel(kPeerCid, ch, 1));
        EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_CLOSE, EN_TRAS_STREAM_CODE_NOFILE));
        const PeerRead r = ReadCtrl(peer, 0, 1, true);
        for (const PeerCtrl &c : r.ctrl) EXPECT_NE(202, c.id);
        EXPECT_EQ(1u, r.destroy.size());
        peer.Ok("{\"op\":\"close\"}");
        Cycle(2);
        Reap();
    }
}

TEST_F(StreamChannel, FileStreamOfAClipPausesResumesAndSeeks) {
    CosTestDir dir;
    ASSERT_EQ(0u, Merd_SetBasePath(dir.path().c_str()));
    const std::string rec = dir.Sub("record");
    g_clipPath = rec + "/clip.mp4";
    // A 2 s clip, 320x240 at 25 fps with a key frame at least every 10 frames, and a 440 Hz mono
    // AAC track at 48000 Hz. The requested name below contains "clip", so MediaType gives 1 and
    // FullPath leads to this file.
    ASSERT_EQ(0, CosRunTool("mkdir -p " + rec + " && ffmpeg -loglevel error -f lavfi -i testsrc=size=320x240:rate=25 "
                             "-f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:v libx264 -g 10 -pix_fmt yuv420p "
                             "-c:a aac -ac 1 " + g_clipPath, {.withErr = true}).status);
    TrasTestPeer peer;
    DialogueToProc(peer);
    const uint32_t ch = OpenMonitor(peer);
    Ctrl(peer, ch, "file_req", ",\"name\":\"1700000000-0-0-0-clip.event\"");
    ASSERT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_REQUEST, 0));
    char name[64] = {};
    // `video` starts at 9, so the 0 the call writes shows that the sending side makes no play
    // cache. The audio pointer is null and is skipped.
    uint32_t video = 9;
    ASSERT_EQ(0u, TrasStream_GetFileChannelInfo(kPeerCid, ch, 3, name, sizeof(name), &video, nullptr));
    EXPECT_STREQ("1700000000-0-0-0-clip.event", name);
    EXPECT_EQ(0u, video);  // the sending side makes no play cache
    ASSERT_EQ(0u, TrasStream_AcceptChannel(kPeerCid, ch, 1));
    PeerRead r = Await(peer);
    ASSERT_EQ(1u, r.ctrl.size());
    EXPECT_NE(std::string::npos, r.ctrl[0].text.find("QOX_RET_AV_DESCRIBE 200 QUELMO1.0\r\n")) << r.ctrl[0].text;
    // The describe answer takes its size and sample rate from the clip, not from the 640x480 write
    // channel.
    EXPECT_NE(std::string::npos, r.ctrl[0].text.find("v_w=320;v_h=240;")) << r.ctrl[0].text;
    EXPECT_NE(std::string::npos, r.ctrl[0].text.find("a_sample=48000;")) << r.ctrl[0].text;
    ASSERT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_OPEN, 0));

    // This side pauses and resumes: the peer answers, both report here.
    ASSERT_EQ(0u, TrasStream_PauseChannel(kPeerCid, ch));
    r = Await(peer);
    ASSERT_EQ(1u, r.ctrl.size());
    // Requests from this side number their own sequence: pause 1, then resume 2. The peer's
    // answers carry 2 and 3.
    EXPECT_EQ("QOX_PAUSE QUELMO1.0\r\nseq:1\r\n\r\n", r.ctrl[0].text);
    Ctrl(peer, ch, "pause_rsp", ",\"seq\":2");
    EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_PAUSED, 0));
    ASSERT_EQ(0u, TrasStream_ResumeChannel(kPeerCid, ch));
    r = Await(peer);
    ASSERT_EQ(1u, r.ctrl.size());
    EXPECT_EQ("QOX_RE_START QUELMO1.0\r\nseq:2\r\n\r\n", r.ctrl[0].text);
    Ctrl(peer, ch, "restart_rsp", ",\"seq\":3");
    EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_RESTART, 0));

    // The peer seeks: the clip's reader moves and the answer says so.
    Ctrl(peer, ch, "seek_req", ",\"seq\":3,\"time\":1000,\"dtime\":0");
    r = Await(peer);
    ASSERT_EQ(1u, r.ctrl.size());
    // The peer's seek with seq 3 is answered with seq 4.
    EXPECT_EQ("QOX_RET_SET_PARAM 200 QUELMO1.0\r\nseq:4\r\n\r\n", r.ctrl[0].text);
}

TEST_F(StreamChannel, SourceChangeMovesTheReadHandlesOrKeepsTheOldSource) {
    // A second video source, stream 1 at 320x240, so a source change to stream 1 can succeed.
    stru_MEDT_VWRITE_CHANNEL *second = Medt_VStream_OpenWriteChannel(0, 1, MEDT_VIDEO_H264);
    ASSERT_EQ(Medt_VStream_SetParameter(second, 320, 240, MEDT_VIDEO_H264), 0u);
    TrasTestPeer peer;
    DialogueToProc(peer);
    const uint32_t ch = LiveRequest(peer);
    ASSERT_EQ(0u, TrasStream_AcceptChannel(kPeerCid, ch, 1));
    Await(peer);
    ASSERT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_OPEN, 0));
    // The viewer asks for stream 1; its request names the source only.
    const std::string ask = ",\"seq\":1,\"des\":\"describe_video:cameraid=0&streamid=1&v_type=1&v_w=0&v_h=0&\\r\\n\"";
    Ctrl(peer, ch, "setsrc_req", ask);
    PeerRead r = Await(peer);
    ASSERT_EQ(1u, r.ctrl.size());
    // The change to stream 1 is answered with 200 and reported with code 0. The request has no
    // audio part, so the microphone reads -1.
    EXPECT_EQ("QOX_RET_SETSRC 200 QUELMO1.0\r\nseq:2\r\n\r\n", r.ctrl[0].text);
    EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_SETSRC, 0));
    int32_t cam = -1, stream = -1, mic = -1;
    ASSERT_EQ(0u, TrasStream_GetLiveChannelInfo(kPeerCid, ch, 1, &cam, &stream, &mic));
    EXPECT_EQ(1, stream);
    EXPECT_EQ(-1, mic);  // no audio part: the microphone is given up
    // A source this side does not have: refused, the old one kept.
    Ctrl(peer, ch, "setsrc_req",
         ",\"seq\":2,\"des\":\"describe_video:cameraid=0&streamid=5&v_type=1&v_w=0&v_h=0&\\r\\n\"");
    r = Await(peer);
    ASSERT_EQ(1u, r.ctrl.size());
    // Stream 5 has no write channel: the answer is 400, the report carries code 1, and the channel
    // stays on stream 1.
    EXPECT_EQ("QOX_RET_SETSRC 400 QUELMO1.0\r\nseq:3\r\n\r\n", r.ctrl[0].text);
    EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_SETSRC, 1));
    ASSERT_EQ(0u, TrasStream_GetLiveChannelInfo(kPeerCid, ch, 1, &cam, &stream, &mic));
    EXPECT_EQ(1, stream);
    Medt_VStream_CloseWriteChannel(second);
}

TEST_F(StreamChannel, PushedStreamMakesThePlayCachesOnAccept) {
    TrasTestPeer peer;
    DialogueToProc(peer);
    // Service 12 with a DUPLEXCHANNEL name. Its channel id is read from bytes 14 and 15 as in
    // OpenMonitor.
    peer.Ok("{\"op\":\"chan_create\",\"svc\":12,\"ch\":6,\"name\":\"DUPLEXCHANNEL\"}");
    RecvUntil([&] { return false; }, 1);
    Send();
    const auto rsp = peer.Read(1);
    ASSERT_EQ(1u, rsp.size());
    const uint32_t ch = static_cast<uint32_t>(rsp[0].bytes[14] << 8 | rsp[0].bytes[15]);
    // The push request describes audio only, at 16000 Hz. This side answers PUSH_DESCRIBE 200 with
    // no describe of its own.
    peer.Ok("{\"op\":\"ctrl\",\"svc\":12,\"ch\":" + TrasNum(ch) +
            ",\"msg\":\"push_req\",\"des\":\"describe_audio:a_type=40100;a_sample=16000;a_depth=16;a_channel=1;\\r\\n\"}");
    ASSERT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_REQUEST, 0));
    uint32_t type = 0;
    ASSERT_EQ(0u, TrasStream_GetChannelType(kPeerCid, ch, &type));
    EXPECT_EQ(EN_TRAS_STREAM_TYPE_DC, type);
    ASSERT_EQ(0u, TrasStream_AcceptChannel(kPeerCid, ch, 1));
    const PeerRead r = Await(peer);
    ASSERT_EQ(1u, r.ctrl.size());
    EXPECT_EQ("QOX_RET_PUSH_DESCRIBE 200 QUELMO1.0\r\nseq:1\r\n\r\n", r.ctrl[0].text);
    EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_OPEN, 0));
    // An audio read handle for owner TRANS on this channel exists only if the accept made the play
    // cache. It is deleted again so that teardown finds no open handle.
    stru_MEDT_PLAY_READ_HANDLE *a = Medt_APlay_CreatReadHandle(MEDT_PLAY_OWNER_TRANS, ch);
    EXPECT_NE(nullptr, a);
    if (a != nullptr) Medt_APlay_DeleteReadHandle(a);
}

// This side requests; the peer plays the streamer from the message table.
// A socket that takes `g_fullBudget` bytes more and then would block, as
// when its peer stops reading: the one of the slot that carries the stream.
COS_SOCKET g_fullSock = COS_INVALID_SOCKET;
// Bytes the filled socket still takes. It is lowered only by sends that succeed.
uint32_t g_fullBudget = 0;
uint32_t (*g_realSend)(COS_SOCKET, const void *, uint32_t *, COS_BOOL *, COS_BOOL *) = nullptr;
// Calls for other sockets go straight to the saved send. With no budget left it reports EAGAIN
// with *wait set and 0 bytes. Otherwise it clamps the length: with a budget of 100, a send of 1000
// writes 100 and the next call would block.
uint32_t FillingSend(COS_SOCKET sock, const void *buf, uint32_t *len, COS_BOOL *closed, COS_BOOL *wait) {
    if (sock != g_fullSock) return g_realSend(sock, buf, len, closed, wait);
    *closed = COS_FALSE;
    *wait = COS_FALSE;
    if (g_fullBudget == 0) {
        *len = 0;
        *wait = COS_TRUE;
        return EAGAIN;
    }
    *len = std::min(*len, g_fullBudget);
    const uint32_t r = g_realSend(sock, buf, len, closed, wait);
    if (r == COS_OK) g_fullBudget -= *len;
    return r;
}

// For its lifetime the slot's socket takes `budget` bytes more, then would
// block (the budget may be raised meanwhile through g_fullBudget).
class FullSocket {
public:
    // send_ is built before this body runs, so old() already returns the send function it
    // replaced.
    FullSocket(const stru_TRAS_SLOT *slot, uint32_t budget) {
        g_realSend = send_.old();
        g_fullSock = slot->iSock.load();
        g_fullBudget = budget;
    }

private:
    // The CosSlot member puts FillingSend in the socket send hook for as long as the object lives.
    CosSlot<decltype(Cos_GetInetFuns().pfunSockSend.load())> send_{Cos_GetInetFuns().pfunSockSend, &FillingSend};
};

// The first 30 frames of the test clip and their audio, into the live caches.
void FeedClip(stru_MEDT_VWRITE_CHANNEL *vch, stru_MEDT_AWRITE_CHANNEL *ach) {
    const TrasClip &clip = TrasMediaClip();
    size_t audio = 0;
    for (size_t v = 0; v < 30; ++v) {
        std::vector<uint8_t> f = clip.video[v].data;
        // Frame v gets time 40 * v ms, 25 frames a second, and its key-frame flag from the clip.
        ASSERT_EQ(0u, Medt_VStream_WriteBitStream(vch, MEDT_SRC_APP, f.data(), static_cast<uint32_t>(f.size()),
                                                  static_cast<uint32_t>(40 * v), clip.video[v].idr ? 1 : 0));
        // Writes audio packets while audio * 1024 / 48000 s is not later than v / 25 s. At v = 0
        // only packet 0 goes out. At v = 1 packet 1 joins it (25600 <= 48000) and packet 2 waits
        // (51200 > 48000).
        for (; audio * 1024 * 25 <= v * 48000; ++audio) {
            std::vector<uint8_t> s = clip.audio[audio].data;
            ASSERT_EQ(0u, Medt_AStream_WriteBitStream(ach, s.data(), static_cast<uint32_t>(s.size()), 0));
        }
    }
}

// The audio packet the peer's first stream has in flight (empty without one).
stru_TRAS_LIVE_PACKET AudioInFlight(stru_TRAS_PEER *p) {
    // Holds the channel mutex while it reads the first channel and returns the packet by value.
    // The value-initialized packet has a null pstNode.
    CosLockGuard lock(&p->hChannelMutex);
    stru_COS_LIST_ITER it{};
    const auto *chan = static_cast<stru_TRAS_CHANNEL *>(Cos_ListLoopHead(&p->stChannelList, &it));
    return chan != nullptr && chan->pstStream != nullptr ? chan->pstStream->stLive.stAudio : stru_TRAS_LIVE_PACKET{};
}

// The best slot moves while the old one is full: a packet cut short there
// leaves its byte stream inside a tunnel message, so the old slot is closed;
// a packet of which nothing went out leaves it open. Either way the new slot
// carries the stream from a key frame.
struct SwitchCase {
    uint32_t budget;  // bytes the old slot still takes
    bool closes;
};
// Runs the StreamChannel setup with one SwitchCase per instance.
class StreamSlotSwitch : public StreamChannel, public ::testing::WithParamInterface<SwitchCase> {};

TEST_P(StreamSlotSwitch, ClosesTheOldSlotOnlyWhenAPacketWasCutThere) {
    const SwitchCase c = GetParam();
    TrasTestPeer peerA;
    // Two dialogues give the same peer two slots. The first one is the best slot at the start.
    stru_TRAS_SLOT *a = DialogueToProc(peerA);
    TrasTestPeer peerB;
    stru_TRAS_SLOT *b = DialogueToProc(peerB);
    stru_TRAS_PEER *p = a->pstPeer.load();
    ASSERT_NE(nullptr, p);
    ASSERT_EQ(a, p->pstBestSlot.load());
    const uint32_t ch = LiveRequest(peerA);
    ASSERT_EQ(0u, TrasStream_AcceptChannel(kPeerCid, ch, 1));
    Await(peerA);
    ASSERT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_OPEN, 0));
    // The second peer starts its media reader with pieces on, so the flags of the first piece it
    // gets can be checked below.
    peerB.Ok("{\"op\":\"media_start\",\"pieces\":true}");
    {
        FullSocket full(a, c.budget);
        ASSERT_NO_FATAL_FAILURE(FeedClip(vch_, ach_));
        Send(1);
        const stru_TRAS_LIVE_PACKET pkt = AudioInFlight(p);
        ASSERT_NE(nullptr, pkt.pstNode);  // in flight on the full slot
        // The audio packet stopped on the full slot after exactly the budget: 100 bytes, or none
        // at all.
        EXPECT_EQ(c.budget, pkt.uiSent);
        // The full slot has missed its heartbeats, so tunnel data on the
        // second slot may take the peer over and make it the best slot.
        a->ucHbMissNum.store(2);
        peerB.Ok("{\"op\":\"chan_update\",\"state\":0}");
        ASSERT_TRUE(RecvUntil([&] { return p->pstBestSlot.load() == b; }));
        Send(1);
        // Checked before the FullSocket scope ends. The budget still holds at this point, so the
        // old slot cannot drain before the check.
        EXPECT_EQ(c.closes, a->ucSignal.load() == EN_TRAS_SLOT_SIGNAL_CLOSE);
    }
    Send(60);  // one packet per pass: the key frame and those after it
    const std::string got = peerB.Cmd("{\"op\":\"media_read\",\"seconds\":1}");
    ITRD_JSON *j = iTrd_Json_Parse(got.c_str());
    int32_t losses = -1;
    int32_t frames = 0;
    int32_t idr = 0;
    int32_t flags = 0;
    iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, "video_losses"), &losses);
    iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, "video_frames"), &frames);
    iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, "idr_frames"), &idr);
    ITRD_JSON *pieces = iTrd_Json_GetObjectItem(j, "pieces");
    if (pieces != nullptr && iTrd_Json_GetArraySize(pieces) > 0) {
        // The flags are element 2 of the first piece.
        iTrd_Json_GetInt(iTrd_Json_GetArrayItem(iTrd_Json_GetArrayItem(pieces, 0), 2), &flags);
    }
    iTrd_Json_Delete(j);
    EXPECT_EQ(0, losses) << got;
    EXPECT_EQ(5, frames) << got;  // 25 to 29: from the cache's last key frame
    EXPECT_EQ(1, idr) << got;
    EXPECT_EQ(5, flags & 0x5F) << got;  // the first video piece opens a key frame
}

// Budget 100 cuts the packet and must close the old slot. Budget 0 writes none of it and must
// leave the slot open.
INSTANTIATE_TEST_SUITE_P(Cut, StreamSlotSwitch, ::testing::Values(SwitchCase{100, true}, SwitchCase{0, false}),
                         [](const auto &info) { return info.param.closes ? "HalfWritten" : "NothingWritten"; });

// The viewer changes the source while a packet is partly written on a full
// slot: the replaced read handle is kept until that packet is finished, so
// the slot's byte stream stays whole (the answer and the media after it
// arrive intact, with no loss).
TEST_F(StreamChannel, SourceChangeFinishesThePacketInFlightFirst) {
    stru_MEDT_VWRITE_CHANNEL *second = Medt_VStream_OpenWriteChannel(0, 1, MEDT_VIDEO_H264);
    ASSERT_EQ(Medt_VStream_SetParameter(second, 320, 240, MEDT_VIDEO_H264), 0u);
    TrasTestPeer peer;
    stru_TRAS_SLOT *a = DialogueToProc(peer);
    stru_TRAS_PEER *p = a->pstPeer.load();
    ASSERT_NE(nullptr, p);
    const uint32_t ch = LiveRequest(peer);
    ASSERT_EQ(0u, TrasStream_AcceptChannel(kPeerCid, ch, 1));
    Await(peer);
    ASSERT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_OPEN, 0));
    peer.Ok("{\"op\":\"media_start\"}");
    FullSocket full(a, 100);
    ASSERT_NO_FATAL_FAILURE(FeedClip(vch_, ach_));
    Send(1);
    // The audio packet stops 100 bytes in.
    ASSERT_EQ(100u, AudioInFlight(p).uiSent);
    // Stream 1 and no audio part: both read handles are replaced (the
    // microphone given up) while the audio packet is a hundred bytes in.
    Ctrl(peer, ch, "setsrc_req",
         ",\"seq\":1,\"des\":\"describe_video:cameraid=0&streamid=1&v_type=1&v_w=0&v_h=0&\\r\\n\"");
    ASSERT_TRUE(RecvUntil([&] {
        // `mic` starts at 0, so the -1 test only passes once the call has written the given-up
        // microphone.
        int32_t cam = -1, stream = -1, mic = 0;
        return TrasStream_GetLiveChannelInfo(kPeerCid, ch, 1, &cam, &stream, &mic) == 0 && stream == 1 && mic == -1;
    }));
    // The raised budget lets the slot drain. The cycles and sends then finish the packet, carry
    // the answer, and send the media after it.
    g_fullBudget = 1u << 30;
    Cycle(3);
    Send(20);
    const std::string got = peer.Cmd("{\"op\":\"media_read\",\"seconds\":1}");
    EXPECT_NE(std::string::npos, got.find("QOX_RET_SETSRC 200")) << got;
    // The matches are against the peer's answer text. The counts are checked to exactly one packet
    // and no losses.
    EXPECT_NE(std::string::npos, got.find("\"packets\": 1,")) << got;  // the audio packet, whole
    EXPECT_NE(std::string::npos, got.find("\"audio_losses\": 0,")) << got;
    EXPECT_NE(std::string::npos, got.find("\"video_losses\": 0,")) << got;
    EXPECT_NE(EN_TRAS_SLOT_SIGNAL_CLOSE, a->ucSignal.load());
    Medt_VStream_CloseWriteChannel(second);
}

class StreamRequester : public StreamChannel {
protected:
    // A live channel to the peer, opened by its create response; the
    // request the peer read.
    uint32_t Request(TrasTestPeer &peer, PeerCtrl *req) {
        uint32_t ch = 0;
        // The request this produces names camera 0, stream 1, microphone 0 and sequence 0, as the
        // first test below checks.
        EXPECT_EQ(0u, TrasStream_CreateLiveChannel(kPeerCid, 0, 0, 1, &ch));
        Cycle();
        const auto create = peer.Read(1);
        EXPECT_EQ(1u, create.size());
        // The peer accepts the create with status 0 and names its own service and channel 5. This
        // side then sends the request that Await collects.
        peer.Ok("{\"op\":\"chan_rsp\",\"svc\":11,\"ch\":" + TrasNum(ch) + ",\"status\":0,\"rsvc\":11,\"rch\":" +
                TrasNum(kPeerCh) + "}");
        const PeerRead r = Await(peer);
        EXPECT_EQ(1u, r.ctrl.size());
        if (!r.ctrl.empty()) *req = r.ctrl[0];
        return ch;
    }
};

TEST_F(StreamRequester, AnswersSetTheStreamCode) {
    struct Case {
        const char *what;
        std::string answer;  // the ctrl command's extra fields, "" for none
        uint32_t state, code;
        bool playCaches;
    };
    // Each answer is sent as av_rsp with seq 1. A width of 100000 is one no play cache may have,
    // so it closes with code DECODE and no play cache is made.
    const std::vector<Case> cases = {
        {"200", ",\"status\":200,\"seq\":1,\"des\":\"describe_video:v_type=10101;v_w=640;v_h=480;\\r\\n"
                "describe_audio:a_type=40100;a_sample=48000;a_depth=16;a_channel=1;\\r\\n\"",
         EN_TRAS_STREAM_STATE_OPEN, 0, true},
        {"401", ",\"status\":401,\"seq\":1", EN_TRAS_STREAM_STATE_CLOSE, EN_TRAS_STREAM_CODE_REFUSED, false},
        {"402", ",\"status\":402,\"seq\":1", EN_TRAS_STREAM_STATE_CLOSE, EN_TRAS_STREAM_CODE_NOFILE, false},
        {"v_w=100000", ",\"status\":200,\"seq\":1,\"des\":\"describe_video:v_type=10101;v_w=100000;v_h=480;\\r\\n\"",
         EN_TRAS_STREAM_STATE_CLOSE, EN_TRAS_STREAM_CODE_DECODE, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        g_reports.clear();
        TrasTestPeer peer;
        DialogueToProc(peer);
        PeerCtrl req;
        const uint32_t ch = Request(peer, &req);
        EXPECT_EQ("QOX_GET_AV_DESCRIBR QUELMO1.0\r\nurl:QUELMO://livestream&cameraid=0&streamid=1&micid=0&\r\n"
                  "seq:0\r\n\r\n",
                  req.text);
        Ctrl(peer, ch, "av_rsp", c.answer);
        EXPECT_TRUE(AwaitReport(c.state, c.code));
        // A video read handle exists only when the answer opened the channel with its play caches.
        stru_MEDT_PLAY_READ_HANDLE *v = Medt_VPlay_CreatReadHandle(MEDT_PLAY_OWNER_TRANS, ch);
        EXPECT_EQ(c.playCaches, v != nullptr);
        if (v != nullptr) Medt_VPlay_DeleteReadHandle(v);
        if (c.state == EN_TRAS_STREAM_STATE_OPEN) {
            uint32_t type = 0;
            ASSERT_EQ(0u, TrasStream_GetChannelType(kPeerCid, ch, &type));
            EXPECT_EQ(1u, type);
            int32_t cam = 9, stream = 9, mic = 9;
            ASSERT_EQ(0u, TrasStream_GetLiveChannelInfo(kPeerCid, ch, 1, &cam, &stream, &mic));
            EXPECT_EQ(0, cam);
            EXPECT_EQ(1, stream);
            EXPECT_EQ(0, mic);
            // A live channel has no file info, so the call returns 1.
            EXPECT_EQ(1u, TrasStream_GetFileChannelInfo(kPeerCid, ch, 3, nullptr, 0, nullptr, nullptr));
            // The keep-alive goes out after 16 s.
            Advance(16);
            const PeerRead r = Await(peer);
            ASSERT_EQ(1u, r.ctrl.size());
            EXPECT_EQ("QOX_GET_PARAM QUELMO1.0\r\nseq:1\r\n\r\n", r.ctrl[0].text);
        }
        // Each case closes its peer and reaps, so the next case starts from a fresh tunnel.
        peer.Ok("{\"op\":\"close\"}");
        Cycle(2);
        Reap();
    }
}

TEST_F(StreamRequester, ViewerAsksForAnotherLiveSource) {
    TrasTestPeer peer;
    DialogueToProc(peer);
    PeerCtrl req;
    const uint32_t ch = Request(peer, &req);
    Ctrl(peer, ch, "av_rsp", ",\"seq\":1,\"des\":\"describe_video:v_type=10101;v_w=640;v_h=480;\\r\\n\"");
    ASSERT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_OPEN, 0));
    // Camera -1 keeps the current camera, 0. The request goes out with id 217 and stream 2, and
    // the peer's answer with seq 2 is reported as code 0.
    ASSERT_EQ(0u, TrasStream_ChangeLiveStream(kPeerCid, ch, -1, 0, 2));
    const PeerRead r = Await(peer);
    ASSERT_EQ(1u, r.ctrl.size());
    EXPECT_EQ(217, r.ctrl[0].id);
    EXPECT_EQ(0u, r.ctrl[0].text.find("QOX_SETSRC QUELMO1.0\r\ndescribe_video:cameraid=0&streamid=2&")) << r.ctrl[0].text;
    Ctrl(peer, ch, "setsrc_rsp", ",\"seq\":2");
    EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_SETSRC, 0));
}

TEST_F(StreamRequester, PushOpensOnThePeersAnswer) {
    TrasTestPeer peer;
    DialogueToProc(peer);
    uint32_t ch = 0;
    ASSERT_EQ(0u, TrasStream_CreateDCChannel(kPeerCid, 0, 0, 0, &ch));
    Cycle();
    ASSERT_EQ(1u, peer.Read(1).size());
    peer.Ok("{\"op\":\"chan_rsp\",\"svc\":12,\"ch\":" + TrasNum(ch) + ",\"status\":0,\"rsvc\":12,\"rch\":6}");
    const PeerRead r = Await(peer);
    ASSERT_EQ(1u, r.ctrl.size());
    EXPECT_EQ("QOX_PUSH_AV_DESCRIBE QUELMO1.0\r\nurl:livestream&cameraid=0&streamid=0&micid=0&\r\nseq:0\r\n"
              "describe_video:v_type=10101;v_w=640;v_h=480;\r\n"
              "describe_audio:a_type=40100;a_sample=48000;a_depth=16;a_channel=1;\r\n\r\n",
              r.ctrl[0].text);
    peer.Ok("{\"op\":\"ctrl\",\"svc\":12,\"ch\":" + TrasNum(ch) + ",\"msg\":\"push_rsp\",\"seq\":1}");
    EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_OPEN, 0));
}

TEST_F(StreamRequester, FilePlaybackPausesAndSeeks) {
    TrasTestPeer peer;
    DialogueToProc(peer);
    uint32_t ch = 0;
    ASSERT_EQ(0u, TrasStream_CreateFileChannel(kPeerCid, "1700000000-0-0-0-clip.event", &ch));
    Cycle();
    ASSERT_EQ(1u, peer.Read(1).size());
    peer.Ok("{\"op\":\"chan_rsp\",\"svc\":11,\"ch\":" + TrasNum(ch) + ",\"status\":0,\"rsvc\":11,\"rch\":5}");
    PeerRead r = Await(peer);
    ASSERT_EQ(1u, r.ctrl.size());
    EXPECT_EQ("QOX_GET_AV_DESCRIBR QUELMO1.0\r\nurl:QUELMO://record&filename=1700000000-0-0-0-clip.event&\r\n"
              "seq:0\r\n\r\n",
              r.ctrl[0].text);
    Ctrl(peer, ch, "av_rsp", ",\"seq\":1,\"des\":\"describe_video:v_type=10101;v_w=320;v_h=240;\\r\\n\"");
    ASSERT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_OPEN, 0));
    // The answer described video only. `audio` starts at 9, so the 0 that comes back is written by
    // the call.
    uint32_t video = 0, audio = 9;
    ASSERT_EQ(0u, TrasStream_GetFileChannelInfo(kPeerCid, ch, 3, nullptr, 0, &video, &audio));
    EXPECT_EQ(1u, video);
    EXPECT_EQ(0u, audio);

    ASSERT_EQ(0u, TrasStream_SetPlayTime(kPeerCid, ch, 1699999200, 1500));
    r = Await(peer);
    ASSERT_EQ(1u, r.ctrl.size());
    // The second argument goes out as play_time and the first as play_dtime, with this side's seq
    // 1.
    EXPECT_EQ("QOX_SET_PARAM QUELMO1.0\r\nplay_time:1500\r\nplay_dtime:1699999200\r\nseq:1\r\n\r\n", r.ctrl[0].text);
    Ctrl(peer, ch, "seek_rsp", ",\"seq\":2");
    EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_SEEK, 0));

    // A pause the peer refuses is reported as failed; an unanswered seek
    // fails after 15 s.
    ASSERT_EQ(0u, TrasStream_PauseChannel(kPeerCid, ch));
    ASSERT_EQ(1u, Await(peer).ctrl.size());
    // The refusal is sent as raw text with id 206 and status 400. It is reported as paused with
    // code 1.
    peer.Ok("{\"op\":\"ctrl\",\"svc\":11,\"ch\":" + TrasNum(ch) +
            ",\"id\":206,\"text\":\"QOX_RET_PAUSE 400 QUELMO1.0\\r\\nseq:3\\r\\n\\r\\n\"}");
    EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_PAUSED, 1));
    ASSERT_EQ(0u, TrasStream_SetPlayTime(kPeerCid, ch, 1699999200, 2500));
    ASSERT_EQ(1u, Await(peer).ctrl.size());
    // The seek gets no answer, and after 16 s it is reported with code 1.
    Advance(16);
    EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_SEEK, 1));
}

TEST_F(StreamRequester, UnansweredRequestGivesUpAtThirtyOneSeconds) {
    TrasTestPeer peer;
    DialogueToProc(peer);
    PeerCtrl req;
    Request(peer, &req);
    // At 30 s, two cycles give no report at all. One second more, 31 s, brings the timeout close.
    Advance(30);
    Cycle(2);
    EXPECT_TRUE(g_reports.empty());
    Advance(1);
    EXPECT_TRUE(AwaitReport(EN_TRAS_STREAM_STATE_CLOSE, EN_TRAS_STREAM_CODE_TIMEOUT));
}

}  // namespace
