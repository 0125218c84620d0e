// The stream control protocol on its own: every coder's text against texts
// written down by hand from the message table (diffed with the real diff),
// the decoder table (names, keys, bounds, sizes a peer may ask for, the
// sequence rules) and a fixed-seed mutation loop over the parser.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "cos_mem.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "medt.h"
#include "medt_astream.h"
#include "medt_playcache.h"
#include "medt_vstream.h"
#include "tras_channel_int.h"
#include "tras_stream.h"
#include "tras_wire.h"

#ifndef TRAS_TESTS_DIR
#error "TRAS_TESTS_DIR names the transport's tests folder"
#endif

namespace {

// Camera 0, stream 1 and mic 0 are the ids SetUp opens write channels for, so read handles and
// descriptions built from these ids find a live cache.
constexpr int32_t kCam = 0;
constexpr int32_t kStream = 1;
constexpr int32_t kMic = 0;
// Only stored on the channel; no case in this file reads it back.
constexpr uint32_t kChannelId = 7;

// A stream record and a channel to hang it on, without a base.
struct Rec {
    // Both blocks come from calloc, so every field starts at zero before the two are linked both
    // ways and TrasStream_InitRecord runs. The decoder table's check that a push request leaves
    // iCamId at -1 depends on the values the record holds after InitRecord.
    Rec() {
        ch = static_cast<stru_TRAS_CHANNEL *>(std::calloc(1, sizeof(stru_TRAS_CHANNEL)));
        st = static_cast<stru_TRAS_STREAM *>(std::calloc(1, sizeof(stru_TRAS_STREAM)));
        ch->uiChannelId = kChannelId;
        ch->pstStream = st;
        st->pstChannel = ch;
        TrasStream_InitRecord(st);
    }
    // Releases whatever a case left on the record, such as the read handles the sender setup
    // creates or the play write handles a 200 answer makes, before freeing the raw blocks.
    ~Rec() {
        if (auto *v = st->hVRead.load()) Medt_VStream_DeleteReadHandle(v);
        if (auto *a = st->hARead.load()) Medt_AStream_DeleteReadHandle(a);
        if (st->stRx.pstVideo != nullptr) Medt_VPlay_deleteWriteHandle(st->stRx.pstVideo);
        if (st->stRx.pstAudio != nullptr) Medt_APlay_deleteWriteHandle(st->stRx.pstAudio);
        std::free(st);
        std::free(ch);
    }
    // Copying is deleted because two copies would each free the same channel and stream in their
    // destructors.
    Rec(const Rec &) = delete;
    Rec &operator=(const Rec &) = delete;
    // Each id is stored separately; -1 marks an id as absent, as the none setup below does for all
    // three.
    void Ids(int32_t cam, int32_t stream, int32_t mic) {
        st->iCamId.store(cam);
        st->iStreamId.store(stream);
        st->iMicId.store(mic);
    }
    stru_TRAS_CHANNEL *ch;
    stru_TRAS_STREAM *st;
};

// Text with its line ends made visible, one line per "\r\n".
std::string Visible(const std::string &text) {
    std::string out;
    // Each "\r\n" pair becomes the four visible characters \r\n plus a real newline, so the golden
    // file reads one protocol line per text line and diff can point at a single line. For example,
    // "a\r\nb" becomes "a\\r\\n", a newline, "b", and a newline.
    for (size_t i = 0; i < text.size(); ++i) {
        if (text.compare(i, 2, "\r\n") == 0) {
            out += "\\r\\n\n";
            // Skips the '\n' of the pair just consumed.
            ++i;
        } else {
            out += text[i];
        }
    }
    // A text that does not end in "\r\n" still gets a newline, so the next "==" title starts on a
    // line of its own.
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

// Each test runs against freshly initialised memory, media and play-cache modules, with one live
// video and one live audio write channel already open.
class StreamProto : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Cos_MemInit(), 0u);
        ASSERT_EQ(Medt_Init(), 0u);
        ASSERT_EQ(Medt_VideoPlayCache_Init(), 0u);
        ASSERT_EQ(Medt_AudioPlayCache_Init(), 0u);
        // The channel is opened first and its parameters set next. The 640x480 H264 and 48000 Hz,
        // 1 channel, 16-bit AAC values are what the live answer and the push and resolution coders
        // can describe.
        vch_ = Medt_VStream_OpenWriteChannel(kCam, kStream, MEDT_VIDEO_H264);
        ASSERT_NE(vch_, nullptr);
        ASSERT_EQ(Medt_VStream_SetParameter(vch_, 640, 480, MEDT_VIDEO_H264), 0u);
        ach_ = Medt_AStream_OpenWriteChannel(kMic, MEDT_AUDIO_AAC);
        ASSERT_NE(ach_, nullptr);
        ASSERT_EQ(Medt_AStream_SetParameter(ach_, 48000, 1, 16, MEDT_AUDIO_AAC), 0u);
    }
    // Teardown runs in the opposite order to SetUp: the play caches go first and the memory module
    // last.
    void TearDown() override {
        Medt_VideoPlayCache_Destroyed();
        Medt_AudioPlayCache_Destroyed();
        Medt_Destroy();
        Cos_MemDeInit();
    }
    // One coder's message: its text, or "(no message)" when it builds none.
    static std::string Code(Rec &r, PFUN_TRAS_STREAM_CODER coder) {
        // len goes in as the room in buf and comes back as the length of the whole message
        // written.
        uint8_t buf[TRAS_STREAM_CTRL_BUF];
        uint32_t len = sizeof(buf);
        // A non-zero return is recorded as a line in the output, so a coder that stops building a
        // message changes the golden text instead of being skipped silently.
        if (coder(r.st, buf, &len) != 0) return "(no message)\n";
        EXPECT_EQ(buf[0], '$');
        // The head is four bytes: '$', the message id, and a 16-bit body length that must equal
        // the written length minus the head.
        EXPECT_EQ(TrasWire_GetU16(buf + 2), len - TRAS_STREAM_HEAD_LEN);
        return Visible(std::string(reinterpret_cast<char *>(buf + 4), len - 4));
    }
    static uint8_t IdOf(Rec &r, PFUN_TRAS_STREAM_CODER coder) {
        uint8_t buf[TRAS_STREAM_CTRL_BUF];
        uint32_t len = sizeof(buf);
        // Returns 0 when the coder fails. That value can never match the ids 201 to 222 in the id
        // table.
        return coder(r.st, buf, &len) == 0 ? buf[1] : 0;
    }
    static uint32_t Parse(Rec &r, uint8_t id, const std::string &text) {
        std::vector<uint8_t> msg(TRAS_STREAM_HEAD_LEN + text.size());
        msg[0] = '$';
        msg[1] = id;
        // Builds the same four-byte head the coders write, so the decoder sees the text exactly as
        // a peer would have sent it.
        TrasWire_PutU16(msg.data() + 2, static_cast<uint16_t>(text.size()));
        std::memcpy(msg.data() + 4, text.data(), text.size());
        return TrasStream_ParseProtocal(r.st, msg.data(), static_cast<uint32_t>(msg.size()));
    }

    stru_MEDT_VWRITE_CHANNEL *vch_ = nullptr;
    stru_MEDT_AWRITE_CHANNEL *ach_ = nullptr;
};

// One golden entry: its title is written as an "==" line, then the coder's output on a record that
// setup has prepared.
struct GoldenCase {
    const char *title;
    PFUN_TRAS_STREAM_CODER coder;
    std::function<void(Rec &)> setup;
};

// Every case runs on a fresh record with usSeq at 5, and calls its coder twice. The second text
// shows what the first call changed in the record, such as the sequence number.
TEST_F(StreamProto, EveryCoderMatchesTheTextsWrittenFromTheTable) {
    auto live = [](Rec &r) {
        r.Ids(kCam, kStream, kMic);
        r.st->ucType = EN_TRAS_STREAM_TYPE_LIVE;
    };
    // All three ids at -1, so coders that write ids or descriptions show the form they take when
    // nothing is selected.
    auto none = [](Rec &r) { r.Ids(-1, -1, -1); };
    // Builds a setup that only sets ucCode, for answers whose text carries a status and nothing
    // else.
    auto code = [](uint8_t c) { return [c](Rec &r) { r.st->ucCode = c; }; };
    auto file = [](Rec &r) {
        r.st->ucType = EN_TRAS_STREAM_TYPE_FILE;
        // The name is 37 characters, well under the 255 the decoder table accepts.
        std::strcpy(r.st->aucFileName, "1700000000-0-0-1700000000-clip.event");
    };
    // A sender with read handles on the live caches (the push request
    // opens its own).
    auto sender = [](Rec &r) {
        r.Ids(kCam, kStream, kMic);
        r.st->ucType = EN_TRAS_STREAM_TYPE_DC;
        // The read handles are stored on the record, so Rec's destructor releases them after each
        // case.
        r.st->hVRead = Medt_VStream_CreateReadHandle(kCam, kStream, MEDT_VREAD_TYPE_LIVE);
        r.st->hARead = Medt_AStream_CreateReadHandle(kMic, MEDT_AREAD_MODE_NEWEST);
    };
    const std::vector<GoldenCase> cases = {
        {"201 live request, camera, stream and mic", TrasStreamOld_GetMonitorLiveDescribeReq, live},
        {"201 live request, no ids", TrasStreamOld_GetMonitorLiveDescribeReq, none},
        {"201 live request, camera and stream only", TrasStreamOld_GetMonitorLiveDescribeReq,
         [](Rec &r) { r.Ids(kCam, kStream, -1); }},
        {"201 live request, mic only", TrasStreamOld_GetMonitorLiveDescribeReq, [](Rec &r) { r.Ids(-1, -1, kMic); }},
        {"201 file request", TrasStreamOld_GetMonitorFileDescribeReq, file},
        {"201 file request, no name", TrasStreamOld_GetMonitorFileDescribeReq, none},
        {"202 live answer 200, ids and descriptions", TrasStreamOld_GetMonitorLiveDescribeRes, live},
        {"202 live answer 401, ids", TrasStreamOld_GetMonitorLiveDescribeRes,
         [&](Rec &r) {
             // Reuses the live setup, then turns the answer into a refusal.
             live(r);
             r.st->ucCode = EN_TRAS_STREAM_CODE_REFUSED;
         }},
        {"202 live answer 200, no ids", TrasStreamOld_GetMonitorLiveDescribeRes, none},
        {"202 file answer 401", TrasStreamOld_GetMonitorFileDescribeRes,
         [&](Rec &r) {
             file(r);
             r.st->ucCode = EN_TRAS_STREAM_CODE_REFUSED;
         }},
        {"203 push request, ids and descriptions", TrasStreamOld_GetDCDescribeReq, sender},
        {"203 push request, no ids", TrasStreamOld_GetDCDescribeReq, none},
        {"204 push answer, code 0", TrasStreamOld_GetDCDescribeRes, code(0)},
        {"204 push answer, code 4", TrasStreamOld_GetDCDescribeRes, code(4)},
        {"205 pause request", TrasStreamOld_GetPauseReq, none},
        {"206 pause answer", TrasStreamOld_GetPauseRes, code(1)},
        {"207 resume request", TrasStreamOld_GetRestartReq, none},
        {"208 resume answer", TrasStreamOld_GetRestartRes, code(1)},
        {"209 keep-alive request", TrasStreamOld_GetGetParamReq, none},
        {"210 keep-alive answer", TrasStreamOld_GetGetParamRes, code(1)},
        {"211 close request", TrasStreamOld_GetTeardownReq, none},
        {"212 close answer", TrasStreamOld_GetTeardownRes, code(0)},
        {"213 seek request", TrasStreamOld_GetSetSeekReq,
         [](Rec &r) {
             // Both play times are set so the seek request's text shows each of its fields.
             r.st->uiPlayTime = 1500;
             r.st->uiPlayDTime = 1699999200;
         }},
        {"214 seek answer, code 0", TrasStreamOld_GetSetParamRes, code(0)},
        {"214 seek answer, code 1", TrasStreamOld_GetSetParamRes, code(1)},
        {"215 close request (older form)", TrasStreamOld_GetCloseReq, none},
        {"216 close answer (older form)", TrasStreamOld_GetCloseRes, code(0)},
        {"217 source change, video and audio", TrasStreamOld_GetSetSrcReq, sender},
        {"217 source change, audio only", TrasStreamOld_GetSetSrcReq,
         [&](Rec &r) {
             sender(r);
             // exchange leaves a null in hVRead, so the destructor does not delete the same handle
             // a second time.
             Medt_VStream_DeleteReadHandle(r.st->hVRead.exchange(nullptr));
         }},
        {"217 source change, no description", TrasStreamOld_GetSetSrcReq,
         [](Rec &r) { r.st->ucType = EN_TRAS_STREAM_TYPE_DC; }},
        {"218 source change answer", TrasStreamOld_GetSetSrcRes, code(0)},
        {"219 resolution change, video and audio", TrasStreamOld_GetChgResReq, sender},
        {"219 resolution change, no parts", TrasStreamOld_GetChgResReq, none},
        {"220 resolution change answer, video and audio", TrasStreamOld_GetChgResRes, sender},
        {"220 resolution change answer, no parts", TrasStreamOld_GetChgResRes, none},
        {"221 key frame request", TrasStreamOld_GetNeedIFrameReq, none},
        {"222 key frame answer", TrasStreamOld_GetNeedIFrameRes, code(0)},
    };
    std::string out;
    for (const GoldenCase &c : cases) {
        Rec r;
        c.setup(r);
        // Set after setup so every case starts counting from the same value, whatever its setup
        // touched.
        r.st->usSeq = 5;
        out += std::string("== ") + c.title + "\n";
        out += Code(r, c.coder);
        // The second call runs on the record the first call left behind.
        out += Code(r, c.coder);
    }
    CosTestDir dir;
    const std::string path = dir.Sub("coders.txt");
    // Binary mode writes each newline as a single byte, so the file compares byte for byte with
    // the golden text.
    std::ofstream(path, std::ios::binary) << out;
    const std::string golden = std::string(TRAS_TESTS_DIR) + "/data/stream_proto_golden.txt";
    // diff -u exits 0 with no output only when the two files are identical. withErr also captures
    // diff's error output, so a missing golden file shows up in the failure message.
    const CosToolResult diff = CosRunTool("diff -u " + golden + " " + path, {.withErr = true});
    EXPECT_EQ(diff.status, 0) << diff.out;
    EXPECT_EQ(diff.out, "");
}

// First checks the id byte each coder writes on a freshly initialised record. Then it checks how
// the pause request treats the room it is given in len.
TEST_F(StreamProto, CodersWriteTheirIdAndRefuseARoomTheyFill) {
    const std::vector<std::pair<PFUN_TRAS_STREAM_CODER, uint8_t>> ids = {
        {TrasStreamOld_GetMonitorLiveDescribeReq, 201}, {TrasStreamOld_GetMonitorLiveDescribeRes, 202},
        {TrasStreamOld_GetDCDescribeReq, 203},          {TrasStreamOld_GetDCDescribeRes, 204},
        {TrasStreamOld_GetPauseReq, 205},               {TrasStreamOld_GetPauseRes, 206},
        {TrasStreamOld_GetRestartReq, 207},             {TrasStreamOld_GetRestartRes, 208},
        {TrasStreamOld_GetGetParamReq, 209},            {TrasStreamOld_GetGetParamRes, 210},
        {TrasStreamOld_GetTeardownReq, 211},            {TrasStreamOld_GetTeardownRes, 212},
        {TrasStreamOld_GetSetSeekReq, 213},             {TrasStreamOld_GetSetParamRes, 214},
        {TrasStreamOld_GetCloseReq, 215},               {TrasStreamOld_GetCloseRes, 216},
        {TrasStreamOld_GetSetSrcRes, 218},              {TrasStreamOld_GetChgResReq, 219},
        {TrasStreamOld_GetChgResRes, 220},              {TrasStreamOld_GetNeedIFrameReq, 221},
        {TrasStreamOld_GetNeedIFrameRes, 222},
    };
    // A fresh record per coder, so no coder sees state left by another.
    for (const auto &[coder, id] : ids) {
        Rec r;
        EXPECT_EQ(IdOf(r, coder), id);
    }
    // "QOX_PAUSE QUELMO1.0\r\nseq:0\r\n\r\n" is 30 characters: a room of 31
    // bytes (35 with the head) leaves its last byte for the end mark and
    // counts as full; 32 takes it.
    for (const auto &[room, ok] : std::vector<std::pair<uint32_t, bool>>{{0, false}, {4, false}, {35, false}, {36, true}}) {
        Rec r;
        uint8_t buf[64];
        uint32_t len = room;
        EXPECT_EQ(TrasStreamOld_GetPauseReq(r.st, buf, &len) == 0, ok) << room;
        if (ok) {
            EXPECT_EQ(len, 34u);
        }
    }
}

// Each case feeds one hand-written message to TrasStream_ParseProtocal on a fresh record. It
// compares the result with the expected value, then checks the fields the decoder should have set.
TEST_F(StreamProto, DecoderTable) {
    // result is the parser's return: 0 for accepted and 1 for rejected. check is optional and sees
    // the record after parsing.
    struct Case {
        const char *what;
        uint8_t id;
        std::string text;
        uint32_t result;
        std::function<void(const stru_TRAS_STREAM &)> check;
    };
    // 255 characters are accepted and 256 are rejected, so these two names sit on each side of the
    // file name bound.
    const std::string longName(256, 'a');
    const std::string maxName(255, 'a');
    const std::vector<Case> cases = {
        {"live request without seq", 201, "QOX_GET_AV_DESCRIBR QUELMO1.0\r\nurl:QUELMO://livestream&cameraid=1&\r\n\r\n",
         1, [](const stru_TRAS_STREAM &s) { EXPECT_EQ(s.ucCode, 9); }},
        {"camera without digits asks for camera 0", 201,
         "QOX_GET_AV_DESCRIBR QUELMO1.0\r\nurl:QUELMO://livestream&cameraid=&streamid=2&\r\nseq:3\r\n\r\n", 0,
         [](const stru_TRAS_STREAM &s) {
             // "cameraid=" with no digits still yields camera 0, while an id not named in the url
             // stays -1.
             EXPECT_EQ(s.iCamId, 0);
             EXPECT_EQ(s.iStreamId, 2);
             EXPECT_EQ(s.iMicId, -1);
             EXPECT_EQ(s.ucType, EN_TRAS_STREAM_TYPE_LIVE);
             EXPECT_EQ(s.ucAccepting, 1);
             EXPECT_EQ(s.ucCtrl, EN_TRAS_STREAM_CTRL_RECV_REQ);
             EXPECT_EQ(s.usSeq, 3);  // the request's value
         }},
        {"file name of 255 characters", 201,
         "QOX_GET_AV_DESCRIBR QUELMO1.0\r\nurl:QUELMO://record&filename=" + maxName + "&\r\nseq:0\r\n\r\n", 0,
         [&](const stru_TRAS_STREAM &s) {
             EXPECT_EQ(std::string(s.aucFileName), maxName);
             // The file url switches the record from the LIVE type the loop presets to FILE.
             EXPECT_EQ(s.ucType, EN_TRAS_STREAM_TYPE_FILE);
         }},
        {"file name of 256 characters", 201,
         "QOX_GET_AV_DESCRIBR QUELMO1.0\r\nurl:QUELMO://record&filename=" + longName + "&\r\nseq:0\r\n\r\n", 1,
         [](const stru_TRAS_STREAM &s) {
             // A name that is too long is not copied in part; the name stays empty.
             EXPECT_EQ(s.ucCode, 9);
             EXPECT_EQ(s.aucFileName[0], '\0');
         }},
        {"file request without the closing &", 201,
         "QOX_GET_AV_DESCRIBR QUELMO1.0\r\nurl:QUELMO://record&filename=x.mp4\r\nseq:0\r\n\r\n", 1,
         [](const stru_TRAS_STREAM &s) { EXPECT_EQ(s.ucCtrl, EN_TRAS_STREAM_CTRL_CLOSE); }},
        {"wrong name", 201, "QOX_GET_AV_DESCRIBE QUELMO1.0\r\nurl:QUELMO://livestream&\r\nseq:0\r\n\r\n", 1, nullptr},
        {"answer 401", 202, "QOX_RET_AV_DESCRIBE 401 QUELMO1.0\r\nseq:1\r\n\r\n", 0,
         [](const stru_TRAS_STREAM &s) {
             EXPECT_EQ(s.ucCode, EN_TRAS_STREAM_CODE_REFUSED);
             EXPECT_EQ(s.ucCtrl, EN_TRAS_STREAM_CTRL_RECV_RSP);
         }},
        {"answer 402", 202, "QOX_RET_AV_DESCRIBE 402 QUELMO1.0\r\nseq:1\r\n\r\n", 0,
         [](const stru_TRAS_STREAM &s) { EXPECT_EQ(s.ucCode, EN_TRAS_STREAM_CODE_NOFILE); }},
        {"answer 500", 202, "QOX_RET_AV_DESCRIBE 500 QUELMO1.0\r\nseq:1\r\n\r\n", 0,
         [](const stru_TRAS_STREAM &s) { EXPECT_EQ(s.ucCode, EN_TRAS_STREAM_CODE_FAIL); }},
        {"answer without a status", 202, "QOX_RET_AV_DESCRIBE", 0,
         [](const stru_TRAS_STREAM &s) { EXPECT_EQ(s.ucCode, EN_TRAS_STREAM_CODE_FAIL); }},
        {"answer 200 makes both play caches", 202,
         "QOX_RET_AV_DESCRIBE 200 QUELMO1.0\r\nseq:1\r\ndescribe_video:v_type=10101;v_w=640;v_h=480;\r\n"
         "describe_audio:a_type=40100;a_sample=48000;a_depth=16;a_channel=1;\r\n\r\n",
         0,
         [](const stru_TRAS_STREAM &s) {
             EXPECT_EQ(s.ucCode, 0);
             EXPECT_NE(s.stRx.pstVideo, nullptr);
             EXPECT_NE(s.stRx.pstAudio, nullptr);
         }},
        {"a width of 100000 makes no cache", 202,
         "QOX_RET_AV_DESCRIBE 200 QUELMO1.0\r\nseq:1\r\ndescribe_video:v_type=10101;v_w=100000;v_h=480;\r\n"
         "describe_audio:a_type=40100;a_sample=48000;a_depth=16;a_channel=1;\r\n\r\n",
         1,
         [](const stru_TRAS_STREAM &s) {
             // The width is refused before either cache is built, so even the valid audio
             // description makes no audio cache.
             EXPECT_EQ(s.ucCode, 9);
             EXPECT_EQ(s.stRx.pstVideo, nullptr);
             EXPECT_EQ(s.stRx.pstAudio, nullptr);
         }},
        {"9 audio channels", 202,
         "QOX_RET_AV_DESCRIBE 200 QUELMO1.0\r\nseq:1\r\ndescribe_audio:a_type=40100;a_sample=48000;a_depth=16;"
         "a_channel=9;\r\n\r\n",
         1, [](const stru_TRAS_STREAM &s) { EXPECT_EQ(s.stRx.pstAudio, nullptr); }},
        {"a sample rate of 7999", 203,
         "QOX_PUSH_AV_DESCRIBE QUELMO1.0\r\nurl:livestream&\r\nseq:0\r\ndescribe_audio:a_type=1;a_sample=7999;"
         "a_depth=16;a_channel=1;\r\n\r\n",
         1, nullptr},
        {"push request", 203,
         "QOX_PUSH_AV_DESCRIBE QUELMO1.0\r\nurl:livestream&cameraid=4&\r\nseq:0\r\n"
         "describe_video:v_type=10101;v_w=16;v_h=8192;\r\n\r\n",
         0,
         [](const stru_TRAS_STREAM &s) {
             // The push request switches the record to DC type and makes a video play cache. A
             // width of 16 and a height of 8192 are both accepted.
             EXPECT_EQ(s.ucType, EN_TRAS_STREAM_TYPE_DC);
             EXPECT_EQ(s.ucRecvOnly, 1);
             EXPECT_EQ(s.iCamId, -1);  // the ids are not read
             EXPECT_NE(s.stRx.pstVideo, nullptr);
             EXPECT_EQ(s.ucCtrl, EN_TRAS_STREAM_CTRL_RECV_DCREQ);
         }},
        {"the coder's close", 211, "QOX_GET_PARAM QUELMO1.0\r\ntear_down_flag:3\r\nseq:0\r\n\r\n", 0,
         [](const stru_TRAS_STREAM &s) { EXPECT_EQ(s.ucCtrl, EN_TRAS_STREAM_CTRL_RECV_CLOSE); }},
        {"the older close", 211, "QOX_TEAR_DOWN QUELMO1.0\r\nseq:0\r\n\r\n", 0,
         [](const stru_TRAS_STREAM &s) { EXPECT_EQ(s.ucCtrl, EN_TRAS_STREAM_CTRL_RECV_CLOSE); }},
        {"a keep-alive under the close id", 211, "QOX_GET_PARAM QUELMO1.0\r\nseq:0\r\n\r\n", 1, nullptr},
        {"215 goes to the push decoder", 215, "QOX_CLOSE QUELMO1.0\r\nclose_flag:0\r\nseq:0\r\n\r\n", 1,
         [](const stru_TRAS_STREAM &s) {
             // Id 215 is rejected here, with the same decode code and closing phase as any other
             // rejected message.
             EXPECT_EQ(s.ucCode, 9);
             EXPECT_EQ(s.enState, EN_TRAS_STREAM_PHASE_CLOSING);
         }},
        {"212", 212, "QOX_RET_TEAR_DOWN 200 QUELMO1.0\r\nseq:0\r\n\r\n", 1, nullptr},
        {"216", 216, "QOX_RES_ClOSE 200 QUELMO1.0\r\nseq:0\r\n\r\n", 1, nullptr},
        {"pause request", 205, "QOX_PAUSE QUELMO1.0\r\nseq:0\r\n\r\n", 0,
         [](const stru_TRAS_STREAM &s) { EXPECT_EQ(s.ucPause, EN_TRAS_STREAM_SUB_RECVD); }},
        {"pause answer 400", 206, "QOX_RET_PAUSE 400 QUELMO1.0\r\nseq:0\r\n\r\n", 0,
         [](const stru_TRAS_STREAM &s) { EXPECT_EQ(s.ucPause, EN_TRAS_STREAM_SUB_FAILED_REPORT); }},
        {"resume answer", 208, "QOX_RET_RE_START 200 QUELMO1.0\r\nseq:0\r\n\r\n", 0,
         [](const stru_TRAS_STREAM &s) { EXPECT_EQ(s.ucRestart, EN_TRAS_STREAM_SUB_DONE_REPORT); }},
        {"seek request keeps what is absent", 213, "QOX_SET_PARAM QUELMO1.0\r\nplay_time:2500\r\nseq:0\r\n\r\n", 0,
         [](const stru_TRAS_STREAM &s) {
             // play_dtime is missing, so uiPlayDTime keeps the 77 the loop preset.
             EXPECT_EQ(s.uiPlayTime, 2500u);
             EXPECT_EQ(s.uiPlayDTime, 77u);
             EXPECT_EQ(s.ucSeek, EN_TRAS_STREAM_SUB_RECVD);
         }},
        {"seek answer 200", 214, "QOX_RET_SET_PARAM 200 QUELMO1.0\r\nseq:0\r\n\r\n", 0,
         [](const stru_TRAS_STREAM &s) { EXPECT_EQ(s.ucSeek, EN_TRAS_STREAM_SUB_DONE_REPORT); }},
        {"resolution change answer without status", 220, "QOX_RET_CHGRES", 0,
         [](const stru_TRAS_STREAM &s) { EXPECT_EQ(s.ucChgRes, EN_TRAS_STREAM_SUB_FAILED_REPORT); }},
        {"resolution change request stores the ids", 219,
         "QOX_CHGRES QUELMO1.0\r\ndescribe_audio:micid=3&a_type=1&\r\nseq:0\r\n\r\n", 0,
         [](const stru_TRAS_STREAM &s) {
             // Only the mic id named in the text is stored; the camera id stays -1.
             EXPECT_EQ(s.iCamId, -1);
             EXPECT_EQ(s.iMicId, 3);
             EXPECT_EQ(s.ucChgRes, EN_TRAS_STREAM_SUB_RECVD_REPORT);
         }},
        {"key frame request with a wrong name", 221, "QOX_IFRAMES", 0, nullptr},
        {"key frame request, wrong name", 221, "QOX_FRAME QUELMO1.0\r\nseq:0\r\n\r\n", 1, nullptr},
        {"key frame answer", 222, "QOX_RET_IFRAME 402 QUELMO1.0\r\nseq:0\r\n\r\n", 0,
         [](const stru_TRAS_STREAM &s) { EXPECT_EQ(s.ucCode, EN_TRAS_STREAM_CODE_NOFILE); }},
        {"ids outside the protocol are ignored", 223, "anything", 0,
         [](const stru_TRAS_STREAM &s) { EXPECT_EQ(s.ucCode, 0); }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        Rec r;
        // A known uiPlayDTime, a LIVE type and the receive-only flag are preset so that checks can
        // tell which fields a decoder wrote and which it left alone.
        r.st->uiPlayDTime = 77;
        r.st->ucType = EN_TRAS_STREAM_TYPE_LIVE;
        r.st->ucRecvOnly = 1;
        EXPECT_EQ(Parse(r, c.id, c.text), c.result);
        // Every rejection, whatever its id, must leave the same decode code and put the stream
        // into the closing phase.
        if (c.result == 1) {
            EXPECT_EQ(r.st->ucCode, EN_TRAS_STREAM_CODE_DECODE);
            EXPECT_EQ(r.st->enState, EN_TRAS_STREAM_PHASE_CLOSING);
        }
        if (c.check) c.check(*r.st);
    }
}

// Two records pass real coder output to each other through the parser. This shows which value each
// message carries and where each side's usSeq ends up.
TEST_F(StreamProto, SequenceNumbersFollowTheRules) {
    Rec a;  // requester
    Rec b;  // accepter
    a.st->usSeq = 5;
    uint8_t buf[TRAS_STREAM_CTRL_BUF];
    auto send = [&](Rec &from, Rec &to, PFUN_TRAS_STREAM_CODER coder) {
        uint32_t len = sizeof(buf);
        ASSERT_EQ(coder(from.st, buf, &len), 0u);
        ASSERT_EQ(TrasStream_ParseProtocal(to.st, buf, len), 0u);
    };
    send(a, b, TrasStreamOld_GetMonitorLiveDescribeReq);  // carries 5, a at 6
    EXPECT_EQ(b.st->usSeq, 5);
    send(b, a, TrasStreamOld_GetMonitorLiveDescribeRes);  // b at 6, carries 6
    EXPECT_EQ(a.st->usSeq, 6);
    send(a, b, TrasStreamOld_GetPauseReq);  // carries 6, a at 7
    send(b, a, TrasStreamOld_GetPauseRes);  // carries 7
    EXPECT_EQ(a.st->usSeq, 7);
    EXPECT_EQ(b.st->usSeq, 7);
    // A difference is repaired to the value after the received one.
    const std::string text = "QOX_PAUSE QUELMO1.0\r\nseq:40\r\n\r\n";
    // The 31-byte text fits in the low length byte, so byte 2 of the head is 0.
    std::vector<uint8_t> msg = {'$', 205, 0, static_cast<uint8_t>(text.size())};
    msg.insert(msg.end(), text.begin(), text.end());
    ASSERT_EQ(TrasStream_ParseProtocal(b.st, msg.data(), static_cast<uint32_t>(msg.size())), 0u);
    // The received 40 replaces b's 7, and the value stored is the one after it.
    EXPECT_EQ(b.st->usSeq, 41);
}

// Random changes to valid messages of every id, under a fixed seed: the
// decoders never read past the text (the sanitizer flavours check that)
// and every result is 0 or 1.
TEST_F(StreamProto, MutatedMessagesAreDecodedSafely) {
    // One valid text for each kind of decoder. Each round mutates one of them and sends it under a
    // random id.
    const std::vector<std::string> seeds = {
        "QOX_GET_AV_DESCRIBR QUELMO1.0\r\nurl:QUELMO://livestream&cameraid=0&streamid=1&micid=0&\r\nseq:5\r\n\r\n",
        "QOX_GET_AV_DESCRIBR QUELMO1.0\r\nurl:QUELMO://record&filename=1-2-3-4-a.event&\r\nseq:5\r\n\r\n",
        "QOX_RET_AV_DESCRIBE 200 QUELMO1.0\r\nseq:6\r\ncameraid=0&streamid=1&describe_video:v_type=10101;v_w=640;"
        "v_h=480;\r\ndescribe_audio:a_type=40100;a_sample=48000;a_depth=16;a_channel=1;\r\n\r\n",
        "QOX_PUSH_AV_DESCRIBE QUELMO1.0\r\nurl:livestream&\r\nseq:0\r\ndescribe_video:v_type=1;v_w=32;v_h=32;\r\n\r\n",
        "QOX_SET_PARAM QUELMO1.0\r\nplay_time:1\r\nplay_dtime:2\r\nseq:3\r\n\r\n",
        "QOX_SETSRC QUELMO1.0\r\ndescribe_video:cameraid=0&streamid=1&v_type=1&v_w=64&v_h=64&\r\nseq:5\r\n\r\n",
        "QOX_RET_CHGRES 200 QUELMO1.0\r\ndescribe_audio:micid=0&a_type=1&a_sample=8000&a_depth=8&a_channel=2&\r\n"
        "seq:5\r\n\r\n",
        "QOX_GET_PARAM QUELMO1.0\r\ntear_down_flag:3\r\nseq:5\r\n\r\n",
    };
    // sizeof minus 1 leaves out the terminating zero, so only the listed characters, including the
    // byte 0xff, are ever inserted.
    const char alphabet[] = "0123456789=&;:-\r\n QOX_seq:v_w=describe_video:\xff";
    // The fixed seed makes every run produce the same sequence of messages, so a failing round
    // index can be reproduced.
    std::mt19937 rng(20261212);
    // TRAS_STREAM_MUTATIONS overrides the 20000 rounds. A value atoi cannot read gives 0, and then
    // no rounds run.
    const int rounds = std::getenv("TRAS_STREAM_MUTATIONS") != nullptr ? std::atoi(std::getenv("TRAS_STREAM_MUTATIONS"))
                                                                       : 20000;
    for (int i = 0; i < rounds; ++i) {
        std::string text = seeds[rng() % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 6);
        // Stops once the text is empty, because rng() % text.size() would then divide by zero.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const size_t at = rng() % text.size();
            // Each edit either replaces one character, erases 1 to 8 characters, inserts a run of
            // 1 to 12 copies of one character, or cuts the text off at the chosen position.
            switch (rng() % 4) {
            case 0: text[at] = alphabet[rng() % (sizeof(alphabet) - 1)]; break;
            case 1: text.erase(at, 1 + rng() % 8); break;
            case 2: text.insert(at, std::string(1 + rng() % 12, alphabet[rng() % (sizeof(alphabet) - 1)])); break;
            default: text.resize(at); break;
            }
        }
        Rec r;
        r.st->ucRecvOnly = rng() % 2;
        // Types 1 to 3 and both receive-only settings are mixed in, so decoders that branch on the
        // record's state take each branch.
        r.st->ucType = static_cast<uint8_t>(1 + rng() % 3);
        // Picks one of 23 consecutive ids starting at TRAS_STREAM_PROTO_FIRST.
        const auto id = static_cast<uint8_t>(TRAS_STREAM_PROTO_FIRST + rng() % 23);
        // The text sits at the end of its own allocation, so a read past
        // it is caught.
        std::vector<uint8_t> msg(TRAS_STREAM_HEAD_LEN + text.size());
        // Bytes 2 and 3, the length field, are left at 0. The parser is given the message's full
        // size as its length.
        msg[0] = '$';
        msg[1] = id;
        std::memcpy(msg.data() + 4, text.data(), text.size());
        const uint32_t ret = TrasStream_ParseProtocal(r.st, msg.data(), static_cast<uint32_t>(msg.size()));
        // ASSERT stops at the first bad result and reports the round index.
        ASSERT_LE(ret, 1u) << i;
    }
}

}  // namespace
