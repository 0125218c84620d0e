// The media adapter over the real stream caches (the media module's entry
// points are stand-ins that forward to them): module life cycle, write
// channels read back, talk-back forwarders, the encoder table, the JPEG
// callback and the on-demand encoder callbacks, the last also driven by the
// caches' own encode task from a raw-channel reader.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api_fakes.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "cos_run_tool.h"
#include "cos_slot.h"
#include "cos_test_dir.h"
#include "cos_test_file.h"
#include "cos_thread.h"
#include "medt.h"
#include "medt_astream.h"
#include "medt_hook.h"
#include "medt_types.h"
#include "medt_vraw.h"
#include "medt_vstream.h"
#include "sa_streamer_media.h"
#include "sa_streamer_media_int.h"

namespace {

using ApiFake::Arg;
using namespace std::chrono_literals;

// Every test shares this one default module, which is why TearDown clears both delegates: a
// delegate left set would reach the next test.
Sa_Streamer_Media &Media() { return Sa_Streamer_Media::defaultModule(); }

// Waits for a condition on a busy machine, without a fixed pause.
bool WaitFor(const std::function<bool()> &cond) {
    // The condition is polled every 2 ms for at most 30 s. The caller gets false on timeout, so an
    // ASSERT fails instead of the test hanging.
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// What the SDK's send functions received.
struct Sent {
    // The context pointer the frame was sent with, which the tests compare with the one that was
    // bound.
    void *ctx;
    std::vector<uint8_t> bytes;
    // This is 1 for SendBits and the NAL count for SendNalu.
    uint32_t count;
    uint32_t stamp;
    uint32_t type;
};
// Guards g_sent, because the sends can arrive from the caches' encode task as well as from the
// test thread.
std::mutex g_sentMu;
std::vector<Sent> g_sent;
void SendBits(void *ctx, uint8_t *data, uint32_t len, uint32_t stamp, uint32_t type) {
    std::lock_guard<std::mutex> lock(g_sentMu);
    // The bytes are copied, so the caller may reuse its buffer once the send returns.
    g_sent.push_back({ctx, std::vector<uint8_t>(data, data + len), 1, stamp, type});
}
void SendNalu(void *ctx, uint8_t **nals, uint32_t *lens, uint32_t count, uint32_t stamp, uint32_t type) {
    std::vector<uint8_t> all;
    // The NAL units are joined in order: the units of 5 and 4 bytes sent later give a 9-byte
    // record.
    for (uint32_t i = 0; i < count; i++) all.insert(all.end(), nals[i], nals[i] + lens[i]);
    std::lock_guard<std::mutex> lock(g_sentMu);
    g_sent.push_back({ctx, all, count, stamp, type});
}
// Takes everything recorded so far and leaves the list empty; SetUp calls it to drop what an
// earlier test left behind.
std::vector<Sent> TakeSent() {
    std::lock_guard<std::mutex> lock(g_sentMu);
    return std::exchange(g_sent, {});
}

// A test encoder delegate: records its calls; encode answers the next
// result of its script (default: one frame now).
class Encoder : public Sa_Streamer_Media_H264Encoder_Delegate {
public:
    // makeEmpty makes the create return nullptr, which models an encoder that could not be made.
    void *onVideoEncoderCreateWithWidth(uint64_t w, uint64_t h) override {
        Add("create " + std::to_string(w) + "x" + std::to_string(h));
        return makeEmpty ? nullptr : this;
    }
    // Records whether the caller asked for a key frame, then overwrites *needIFrame with
    // setIFrame, so a test can follow the flag both ways.
    int64_t onVideoEncodeFrameWithHandle(void *handle, bool *needIFrame, const uint8_t *, uint64_t stamp,
                                         uint8_t **out, uint64_t *outLen) override {
        Add(std::string("encode i=") + (*needIFrame ? "1" : "0"));
        lastHandle = handle;
        lastStamp = stamp;
        *needIFrame = setIFrame;
        *out = frame.data();
        *outLen = len != 0 ? len : frame.size();
        if (async) {
            // The output follows through the asynchronous write, as a
            // session-backed encoder's callback does.
            std::array<uint8_t *, 1> nals{frame.data()};
            std::array<uint32_t, 1> lens{static_cast<uint32_t>(frame.size())};
            // The frame is written to the same handle the encode was called with, so it goes out
            // through whatever entry is bound to that handle.
            Media().asynWriteH264NalData(nals.data(), lens.data(), 1, stamp, true, handle);
            return MEDT_ENCODE_ASYNC;
        }
        return result;
    }
    int32_t onVideoEncoderCloseWithHandle(void *handle) override {
        Add("close");
        lastHandle = handle;
        // The value 7 is distinct, so a test can see that Cbsa_OnVideoEncoderClose passes the
        // delegate's result through.
        return 7;
    }
    // Returns a copy taken under the lock, so the caller can read it while the encode task is
    // still adding calls.
    std::vector<std::string> Calls() {
        std::lock_guard<std::mutex> lock(mu_);
        return calls_;
    }

    // When true, create returns nullptr.
    bool makeEmpty = false;
    // The value encode writes back into *needIFrame.
    bool setIFrame = true;
    bool async = false;
    // Returned by a synchronous encode; this is the value whose mapping
    // EncodeResultsAndTheKeyFrameFlag checks.
    int64_t result = 1;
    uint64_t len = 0;
    // The handle and stamp of the last encode or close, kept so a test can check what was passed
    // in.
    void *lastHandle = nullptr;
    uint64_t lastStamp = 0;
    // Eight bytes starting with a start code; every encode lends this same array.
    std::array<uint8_t, 8> frame{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x21};

private:
    void Add(const std::string &s) {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(s);
    }
    std::mutex mu_;
    std::vector<std::string> calls_;
};

class MediaAdapter : public ::testing::Test {
protected:
    // Memory comes up before the work module, and the device ability is set before Medt_Init. The
    // hooks are reset after the caches exist, so each test starts with neither recorded calls nor
    // hooks.
    void SetUp() override {
        ApiFake::Reset();
        TakeSent();
        ASSERT_EQ(Cos_MemInit(), 0u);
        WorkModuleInit();
        Cos_SetDeviceAbility(EN_COS_DEVICE_ABILITY_LOW);
        ASSERT_EQ(Medt_Init(), 0u);
        Medt_Hook_Reset();
    }
    void TearDown() override {
        Medt_Destroy();   // ends encode tasks, which close their encoders
        Medt_Hook_Reset();
        // The work module and memory come down only after the caches have ended, in the reverse of
        // SetUp's order.
        Cos_WorkModuleDeInit();
        Cos_MemDeInit();
        Media().setDelegate(nullptr);
        Media().setH264EncoderDelegate(nullptr);
        ApiFake::Reset();
    }
    // Every whole frame a video reader has now, joined.
    static std::vector<std::vector<uint8_t>> ReadVideo(stru_MEDT_VREAD_HANDLE *rd) {
        std::vector<std::vector<uint8_t>> frames;
        for (;;) {
            stru_MEDT_AVFRAME *f = nullptr;
            uint32_t cnt = 0, day = 0, ts = 0, type = 0;
            if (Medt_VStream_ReadFrame(rd, &f, &cnt, &day, &ts, &type) != 0 || f == nullptr) return frames;
            std::vector<uint8_t> bytes;
            for (; f != nullptr; f = f->pstNext) bytes.insert(bytes.end(), f->pucData, f->pucData + f->usLen);
            frames.push_back(bytes);
            // Marks the frame as consumed, so the next ReadFrame moves on to the following frame.
            Medt_VStream_SetFrameUsed(rd);
        }
    }
};

TEST_F(MediaAdapter, ModuleLifeCycleInOrder) {
    // The two short-video entries of the media function table are pointed at recorders, so their
    // calls land in the same ordered list as the Cbmd_ ones.
    CosSlot init(Sa_GetMediaFuns().pfunShortVideoInit, +[]() { return ApiFake::Record("Cbsv_Init", {}); });
    CosSlot destroy(Sa_GetMediaFuns().pfunShortVideoDestroy, +[]() { return ApiFake::Record("Cbsv_Destroy", {}); });
    // The media module answers 5 and both short-video calls answer 1. initModule must return the
    // 5, so the short-video result does not replace it.
    ApiFake::SetResult("Cbmd_Init", 5);
    ApiFake::SetResult("Cbsv_Init", 1);
    ApiFake::SetResult("Cbsv_Destroy", 1);
    EXPECT_EQ(5u, Media().initModule());   // the media module's result
    const std::string jpeg = "Cbmd_SetJpegPutFun(" + Arg(reinterpret_cast<const void *>(&Cbsa_OnAutoPutJpeg)) + ")";
    // The order checked is: media init, then the JPEG put function registered as
    // Cbsa_OnAutoPutJpeg, then short-video init.
    EXPECT_EQ((std::vector<std::string>{"Cbmd_Init()", jpeg, "Cbsv_Init()"}), ApiFake::Calls());
    EXPECT_EQ(&Cbsa_OnAutoPutJpeg, Medt_Get_FunTable()->pfunJpeg.load());
    // No encoder hooks before an encoder delegate asks for them.
    EXPECT_EQ(nullptr, Medt_Get_FunTable()->pfunEncoderCreate.load());
    ApiFake::Reset();
    ApiFake::SetResult("Cbsv_Destroy", 1);
    // destroyModule returns 0 even though Cbsv_Destroy answered 1. Teardown runs short video
    // first, then the media module, the reverse of init.
    EXPECT_EQ(0u, Media().destroyModule());
    EXPECT_EQ((std::vector<std::string>{"Cbsv_Destroy()", "Cbmd_Destroy()"}), ApiFake::Calls());

    ApiFake::Reset();
    // setEncoder registers the three encoder callbacks in the order create, encode, close.
    Media().setEncoder();
    EXPECT_EQ((std::vector<std::string>{
                  "Cbmd_SetVideoEncoderFun(" + Arg(reinterpret_cast<const void *>(&Cbsa_OnVideoEncoderCreate)) + ")",
                  "Cbmd_SetVideoEncodeFun(" + Arg(reinterpret_cast<const void *>(&Cbsa_OnVideoEncodeFrame)) + ")",
                  "Cbmd_SetVideoEncoderCloseFun(" + Arg(reinterpret_cast<const void *>(&Cbsa_OnVideoEncoderClose)) +
                      ")"}),
              ApiFake::Calls());
}

TEST_F(MediaAdapter, WriteChannelsReachTheCachesAndFailedOpensGiveAnEmptyHandle) {
    // The address 8 is only a non-null marker, so the test can see a failed open reset the output
    // to nullptr instead of leaving it as it was.
    auto *const kSentinel = reinterpret_cast<stru_MEDT_VWRITE_CHANNEL *>(uintptr_t{8});
    // Compressed video: open then parameters.
    stru_MEDT_VWRITE_CHANNEL *ch = kSentinel;
    EXPECT_EQ(1u, Media().openVideoWritenChannelWithCamera(0, 0, 0, 640, 480, &ch));   // type 0 is refused
    EXPECT_EQ(nullptr, ch);
    ASSERT_EQ(0u, Media().openVideoWritenChannelWithCamera(0, 0, MEDT_VIDEO_H264, 640, 480, &ch));
    ASSERT_NE(nullptr, ch);
    struct_MEDT_VIDEO_DES des{};
    ASSERT_EQ(0u, Medt_VStream_GetStreamInfo(0, 0, &des));
    EXPECT_EQ(640u, des.uiWidth);
    EXPECT_EQ(480u, des.uiHeight);
    // The parameter change must reach the stream description: 640x480 becomes 1280x720.
    EXPECT_EQ(0u, Media().changeVideoWritenChannelParamWithHandle(ch, MEDT_VIDEO_H264, 1280, 720));
    ASSERT_EQ(0u, Medt_VStream_GetStreamInfo(0, 0, &des));
    EXPECT_EQ(1280u, des.uiWidth);
    EXPECT_EQ(720u, des.uiHeight);
    stru_MEDT_VREAD_HANDLE *rd = Medt_VStream_CreateReadHandle(0, 0, MEDT_VREAD_TYPE_LIVE);
    ASSERT_NE(nullptr, rd);
    std::vector<uint8_t> idr{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x10, 0x20};
    EXPECT_EQ(0u, Media().writeVideoData(ch, idr.data(), static_cast<uint32_t>(idr.size()), 1000, SA_FRAME_TYPE_I));
    std::vector<std::vector<uint8_t>> frames = ReadVideo(rd);
    ASSERT_EQ(1u, frames.size());
    EXPECT_EQ(idr, frames[0]);
    // NAL units: the count must fit the cache; the stamp keeps 32 bits.
    std::array<uint8_t, 7> p1{0, 0, 0, 1, 0x41, 0x9a, 0x01};
    std::array<uint8_t, 6> p2{0, 0, 0, 1, 0x41, 0x02};
    std::array<uint8_t *, 2> nals{p1.data(), p2.data()};
    std::array<uint32_t, 2> lens{7, 6};
    // Both calls are refused with 1. The count 2^32 + 2 would read as 2 if it were cut to 32 bits,
    // so the check must act on the full 64-bit value.
    EXPECT_EQ(1u, Media().writeNalVideoData(ch, nals.data(), lens.data(), SA_MAX_NAL_UNITS + 1, 1040,
                                            SA_FRAME_TYPE_P));
    EXPECT_EQ(1u, Media().writeNalVideoData(ch, nals.data(), lens.data(), (1ull << 32) + 2, 1040, SA_FRAME_TYPE_P));
    // Neither refused write left a frame in the cache.
    EXPECT_TRUE(ReadVideo(rd).empty());
    // The stamp is not range-checked the way the count is: 2^32 + 1040 is accepted.
    EXPECT_EQ(0u, Media().writeNalVideoData(ch, nals.data(), lens.data(), 2, (1ull << 32) + 1040, SA_FRAME_TYPE_P));
    frames = ReadVideo(rd);
    ASSERT_EQ(1u, frames.size());
    std::vector<uint8_t> joined(p1.begin(), p1.end());
    joined.insert(joined.end(), p2.begin(), p2.end());
    // The two units are stored as one frame of 7 + 6 = 13 bytes, in the order given.
    EXPECT_EQ(joined, frames[0]);
    Medt_VStream_DeleteReadHandle(rd);
    EXPECT_EQ(0u, Media().closeVideoWritenChannel(ch));

    // Raw video.
    stru_MEDT_VRAW *raw = reinterpret_cast<stru_MEDT_VRAW *>(uintptr_t{8});
    // As with compressed video, type 0 is refused and the handle comes back as nullptr.
    EXPECT_EQ(1u, Media().openRawVideoWritenChannelWithCamera(0, 0, 0, 320, 240, &raw));
    EXPECT_EQ(nullptr, raw);
    ASSERT_EQ(0u, Media().openRawVideoWritenChannelWithCamera(0, 0, MEDT_RAW_YUV, 320, 240, &raw));
    ASSERT_NE(nullptr, raw);
    ASSERT_EQ(0u, Medt_Vraw_GetInfo(0, 0, &des));
    EXPECT_EQ(MEDT_RAW_YUV, des.uiVideoType);
    EXPECT_EQ(320u, des.uiWidth);
    EXPECT_EQ(0u, Media().changeRawVideoWritenChannelParamWithHandle(raw, MEDT_RAW_YUV, 160, 120));
    ASSERT_EQ(0u, Medt_Vraw_GetInfo(0, 0, &des));
    EXPECT_EQ(160u, des.uiWidth);
    EXPECT_EQ(120u, des.uiHeight);
    stru_MEDT_VRAW_RHANDLE *rr = Medt_VRaw_CreatRHandle(0, 0, MEDT_VRAW_READ_NEWEST);
    ASSERT_NE(nullptr, rr);
    // 160 * 120 * 3 / 2 = 28800 bytes, a 4:2:0 picture at the new size. The values i * 7 wrap
    // modulo 256, so a misplaced byte would show in the memcmp.
    std::vector<uint8_t> pic(160 * 120 * 3 / 2);
    for (size_t i = 0; i < pic.size(); i++) pic[i] = static_cast<uint8_t>(i * 7);
    EXPECT_EQ(0u, Media().writeRawVideoData(raw, pic.data(), static_cast<uint32_t>(pic.size()), 2000));
    uint8_t *got = nullptr;
    uint32_t ts = 0, chg = 0;
    // Reads at most twice and stops at the first read that yields data.
    for (int i = 0; i < 2 && got == nullptr; i++) Medt_VRaw_ReadOneData(rr, &got, &ts, &chg);
    ASSERT_NE(nullptr, got);
    EXPECT_EQ(0, std::memcmp(got, pic.data(), pic.size()));
    Medt_VRaw_DeleteReadHandle(rr);
    EXPECT_EQ(0u, Media().closeRawVideoWritenChannel(raw));

    // Audio: open then parameters.
    stru_MEDT_AWRITE_CHANNEL *ach = reinterpret_cast<stru_MEDT_AWRITE_CHANNEL *>(uintptr_t{8});
    ASSERT_EQ(0u, Media().openAudioWritenChannelWithMic(0, MEDT_AUDIO_AAC, 16000, 1, 16, &ach));
    ASSERT_NE(nullptr, ach);
    stru_MEDT_AREAD_HANDLE *ar = Medt_AStream_CreateReadHandle(0, MEDT_AREAD_MODE_NEWEST);
    ASSERT_NE(nullptr, ar);
    struct_MEDT_AUDIO_DES ades{};
    ASSERT_EQ(0u, Medt_AStream_ReadStreamInfo(ar, &ades));
    EXPECT_EQ(MEDT_AUDIO_AAC, ades.uiAudioType);
    EXPECT_EQ(16000u, ades.uiSampleRate);
    EXPECT_EQ(1u, ades.uiChannel);
    EXPECT_EQ(16u, ades.uiDepth);
    std::vector<uint8_t> aac{0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 0x21, 0x00};
    // The nine bytes must come back unchanged through a reader opened after the channel.
    EXPECT_EQ(0u, Media().writeAudioData(ach, aac.data(), static_cast<uint32_t>(aac.size()), 3000));
    stru_MEDT_AVFRAME *af = nullptr;
    uint32_t cnt = 0, day = 0;
    ASSERT_EQ(0u, Medt_AStream_ReadFrame(ar, &af, &cnt, &day, &ts));
    ASSERT_NE(nullptr, af);
    std::vector<uint8_t> abytes;
    for (; af != nullptr; af = af->pstNext) abytes.insert(abytes.end(), af->pucData, af->pucData + af->usLen);
    EXPECT_EQ(aac, abytes);
    Medt_AStream_SetFrameUsed(ar);
    Medt_AStream_DeleteReadHandle(ar);
    EXPECT_EQ(0u, Media().closeAudioWritenChannel(ach));
    // Without the caches no audio channel opens.
    Medt_Destroy();
    ach = reinterpret_cast<stru_MEDT_AWRITE_CHANNEL *>(uintptr_t{8});
    EXPECT_EQ(1u, Media().openAudioWritenChannelWithMic(0, MEDT_AUDIO_AAC, 16000, 1, 16, &ach));
    EXPECT_EQ(nullptr, ach);
    ASSERT_EQ(0u, Medt_Init());
}

TEST_F(MediaAdapter, TalkBackForwarders) {
    static uint8_t frame[4] = {1, 2, 3, 4};
    // The player forwarders are pointed at recorders, so each forwarded call and its id can be
    // checked.
    CosSlot audio(Sa_GetMediaFuns().pfunPlayerGetAudioRaw,
                  +[](uint32_t id, uint8_t **data, uint32_t *len, uint32_t *ts) -> uint32_t {
                      ApiFake::Record("GetAudioRaw", {Arg(id)});
                      *data = frame;
                      *len = sizeof frame;
                      // The timestamp pointer is checked because the forwarder may pass none.
                      if (ts != nullptr) *ts = 77;
                      return 1;
                  });
    CosSlot desc(Sa_GetMediaFuns().pfunPlayerGetMediaDes, +[](uint32_t id, struct_MEDT_AV_DES *d) -> uint32_t {
        ApiFake::Record("GetMediaDes", {Arg(id)});
        d->stAudioDes.uiSampleRate = 8000;
        return 4;
    });
    uint8_t *data = nullptr;
    uint32_t len = 0, ts = 0;
    EXPECT_EQ(0u, Media().readMediaDataWithHandle(33, &data, &len, &ts));   // 0 whatever the player said
    EXPECT_EQ(frame, data);
    EXPECT_EQ(4u, len);
    EXPECT_EQ(77u, ts);
    struct_MEDT_AV_DES des{};
    // The player's 4 is passed through, unlike the read above, which gives 0.
    EXPECT_EQ(4u, Media().getMediaDataDes(&des, 65));
    EXPECT_EQ(8000u, des.stAudioDes.uiSampleRate);
    // The stop must reach Cbmd_Player_StopStream with the same id, 97.
    EXPECT_EQ(0u, Media().stopStreamWithHandle(97));
    EXPECT_EQ((std::vector<std::string>{"GetAudioRaw(33)", "GetMediaDes(65)", "Cbmd_Player_StopStream(97)"}),
              ApiFake::Calls());
    // A handle wider than the pool's names no player: nothing is asked.
    ApiFake::Reset();
    data = nullptr;
    // 2^32 would read as 0 if it were cut to 32 bits. Instead nothing is asked, and data stays
    // nullptr.
    EXPECT_EQ(0u, Media().readMediaDataWithHandle(1ull << 32, &data, &len, &ts));
    EXPECT_EQ(nullptr, data);
    // 2^32 + 65 does not become player 65, and a null description is refused: both return 1
    // without a call.
    EXPECT_EQ(1u, Media().getMediaDataDes(&des, (1ull << 32) + 65));
    EXPECT_EQ(1u, Media().getMediaDataDes(nullptr, 65));
    // The stop still reports 0 even though nothing was forwarded.
    EXPECT_EQ(0u, Media().stopStreamWithHandle(1ull << 32));
    EXPECT_TRUE(ApiFake::Calls().empty());
}

TEST_F(MediaAdapter, EncoderEntriesCarryTheSdkFunctionsUntilClose) {
    Encoder enc;
    int ctx = 0;
    // Without an encoder delegate there is no encoder.
    EXPECT_EQ(nullptr, Cbsa_OnVideoEncoderCreate(MEDT_RAW_YUV, 640, 480, &SendBits, &SendNalu, &ctx));
    EXPECT_EQ(-1, Cbsa_OnVideoEncoderClose(&enc));
    Media().setH264EncoderDelegate(&enc);
    // An empty handle binds nothing.
    enc.makeEmpty = true;
    EXPECT_EQ(nullptr, Cbsa_OnVideoEncoderCreate(MEDT_RAW_YUV, 640, 480, &SendBits, &SendNalu, &ctx));
    std::array<uint8_t, 5> bytes{0, 0, 0, 1, 0x65};
    // A write to the null handle returns 0 but reaches no send function.
    EXPECT_EQ(0u, Media().asynWriteVideoData(bytes.data(), bytes.size(), 1, true, nullptr));
    EXPECT_TRUE(TakeSent().empty());
    enc.makeEmpty = false;
    void *h = Cbsa_OnVideoEncoderCreate(MEDT_RAW_YUV, 640, 480, &SendBits, &SendNalu, &ctx);
    ASSERT_EQ(&enc, h);
    // Both creates reached the delegate, including the one that returned nullptr.
    EXPECT_EQ((std::vector<std::string>{"create 640x480", "create 640x480"}), enc.Calls());

    // The stamp 2^32 + 40 arrives at the SDK as 40, its low 32 bits.
    EXPECT_EQ(0u, Media().asynWriteVideoData(bytes.data(), bytes.size(), (1ull << 32) + 40, true, h));
    uint8_t *nals[2] = {bytes.data(), bytes.data()};
    uint32_t lens[2] = {5, 4};
    EXPECT_EQ(0u, Media().asynWriteH264NalData(nals, lens, 2, 80, false, h));
    // A NAL count above SA_MAX_NAL_UNITS and a length of 2^32 are both refused with 1 and send
    // nothing, so only two sends are recorded.
    EXPECT_EQ(1u, Media().asynWriteH264NalData(nals, lens, SA_MAX_NAL_UNITS + 1, 80, false, h));
    EXPECT_EQ(1u, Media().asynWriteVideoData(bytes.data(), 1ull << 32, 80, false, h));
    std::vector<Sent> sent = TakeSent();
    ASSERT_EQ(2u, sent.size());
    EXPECT_EQ(&ctx, sent[0].ctx);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.end()), sent[0].bytes);
    EXPECT_EQ(40u, sent[0].stamp);
    // A key-frame write of whole bits arrives as type 1, and the non-key NAL write below as type
    // 2.
    EXPECT_EQ(1u, sent[0].type);
    EXPECT_EQ(&ctx, sent[1].ctx);
    EXPECT_EQ(2u, sent[1].count);
    // The lengths 5 + 4 joined give 9 bytes.
    EXPECT_EQ(9u, sent[1].bytes.size());
    EXPECT_EQ(80u, sent[1].stamp);
    EXPECT_EQ(2u, sent[1].type);

    // Close: the entry goes first, then the delegate's close and result.
    EXPECT_EQ(7, Cbsa_OnVideoEncoderClose(h));
    EXPECT_EQ("close", enc.Calls().back());
    // After the close, writes still return 0 but reach no send function.
    EXPECT_EQ(0u, Media().asynWriteVideoData(bytes.data(), bytes.size(), 120, true, h));
    EXPECT_EQ(0u, Media().asynWriteH264NalData(nals, lens, 2, 120, true, h));
    EXPECT_TRUE(TakeSent().empty());
    // Without a delegate the close still unbinds and reports -1.
    ASSERT_EQ(h, Cbsa_OnVideoEncoderCreate(MEDT_RAW_YUV, 320, 240, &SendBits, &SendNalu, &ctx));
    Media().setH264EncoderDelegate(nullptr);
    EXPECT_EQ(-1, Cbsa_OnVideoEncoderClose(h));
    EXPECT_EQ(0u, Media().asynWriteVideoData(bytes.data(), bytes.size(), 160, true, h));
    EXPECT_TRUE(TakeSent().empty());
    // Binding refuses an empty handle and replaces an older entry.
    EXPECT_EQ(1u, Media().bindAVHandle(nullptr, &ctx, &SendBits, &SendNalu));
    int other = 0;
    EXPECT_EQ(0u, Media().bindAVHandle(h, &ctx, &SendBits, &SendNalu));
    // Rebinding h replaces the entry: the context becomes &other and there is no NAL function.
    EXPECT_EQ(0u, Media().bindAVHandle(h, &other, &SendBits, nullptr));
    EXPECT_EQ(0u, Media().asynWriteVideoData(bytes.data(), bytes.size(), 1, true, h));
    EXPECT_EQ(0u, Media().asynWriteH264NalData(nals, lens, 2, 1, true, h));   // no NAL function: dropped
    sent = TakeSent();
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(&other, sent[0].ctx);
    Media().unbindAVHandle(h);
    Media().unbindAVHandle(h);   // twice is harmless
}

TEST_F(MediaAdapter, EncodeResultsAndTheKeyFrameFlag) {
    Encoder enc;
    uint8_t yuv[6] = {};
    uint8_t preset = 0;
    uint8_t *out = &preset;
    uint32_t outLen = 12345;
    uint32_t flag = 1;
    // With no delegate the result is -1, and the encoder's call log stays empty.
    EXPECT_EQ(-1, Cbsa_OnVideoEncodeFrame(&enc, &flag, yuv, 5, &out, &outLen));   // no delegate
    EXPECT_TRUE(enc.Calls().empty());
    Media().setH264EncoderDelegate(&enc);

    struct Case {
        int64_t answer;
        uint64_t len;
        int32_t seen;
        bool filled;
    };
    // Answer 0 gives 0 and 1 gives 1, but only 1 fills the outputs. A 2 passes through unfilled.
    // Values outside 32 bits (2^40, -2^40), and a frame length of 2^32, all become -1 with the
    // outputs left at their preset values.
    const Case cases[] = {
        {0, 0, 0, false},          {1, 0, 1, true},           {2, 0, 2, false},
        {-1, 0, -1, false},        {1ll << 40, 0, -1, false}, {-(1ll << 40), 0, -1, false},
        {1, 1ull << 32, -1, false},   // a frame longer than the SDK's 32-bit length
    };
    for (const Case &c : cases) {
        enc.result = c.answer;
        enc.len = c.len;
        out = &preset;
        outLen = 12345;
        flag = 0;
        // The stamp 0xFFFFFFF0 is just under 2^32; the checks after the loop show the delegate got
        // it unchanged.
        EXPECT_EQ(c.seen, Cbsa_OnVideoEncodeFrame(&enc, &flag, yuv, 0xFFFFFFF0u, &out, &outLen)) << c.answer;
        EXPECT_EQ(c.filled ? enc.frame.data() : &preset, out) << c.answer;
        EXPECT_EQ(c.filled ? enc.frame.size() : 12345u, outLen) << c.answer;
    }
    EXPECT_EQ(&enc, enc.lastHandle);
    EXPECT_EQ(0xFFFFFFF0u, enc.lastStamp);

    // The flag's low byte is the BOOL both ways; the other bytes stay.
    enc.result = 1;
    enc.len = 0;
    struct Flag {
        uint32_t in;
        bool set;
        const char *heard;
        uint32_t outFlag;
    };
    // Take 0xAB000000: its low byte is 0, so the delegate hears i=0; setting true makes the low
    // byte 1, giving 0xAB000001. With 0x00000100 bit 8 is ignored and the flag stays. With
    // 0x00000001 the delegate hears i=1, and clearing it gives 0.
    for (const Flag &f : {Flag{0xAB000000u, true, "encode i=0", 0xAB000001u},
                          Flag{0x00000100u, false, "encode i=0", 0x00000100u},
                          Flag{0x00000001u, false, "encode i=1", 0x00000000u},
                          Flag{0x12345601u, true, "encode i=1", 0x12345601u}}) {
        enc.setIFrame = f.set;
        flag = f.in;
        EXPECT_EQ(1, Cbsa_OnVideoEncodeFrame(&enc, &flag, yuv, 0, &out, &outLen));
        EXPECT_EQ(f.heard, enc.Calls().back());
        EXPECT_EQ(f.outFlag, flag);
    }
}

TEST_F(MediaAdapter, RawChannelReaderDrivesCreateEncodeAndClose) {
    for (bool async : {false, true}) {
        SCOPED_TRACE(async ? "asynchronous" : "synchronous");
        Encoder enc;
        enc.async = async;
        Media().setH264EncoderDelegate(&enc);
        // setEncoder registers the encoder callbacks, so the caches can create an encoder for the
        // raw channel.
        Media().setEncoder();
        stru_MEDT_VWRITE_CHANNEL *ch = nullptr;
        stru_MEDT_VRAW *raw = nullptr;
        ASSERT_EQ(0u, Media().openVideoWritenChannelWithCamera(0, 0, MEDT_VIDEO_H264, 320, 240, &ch));
        ASSERT_EQ(0u, Medt_VStream_SetPreRecord(0, 0, 5));
        ASSERT_EQ(0u, Media().openRawVideoWritenChannelWithCamera(0, 0, MEDT_RAW_YUV, 320, 240, &raw));
        // 320 * 240 * 3 / 2 = 115200 bytes of 0x80 per picture. Three pictures go in with stamps
        // 100000, 100040 and 100080.
        std::vector<uint8_t> pic(320 * 240 * 3 / 2, 0x80);
        uint32_t stamp = 100000;
        for (int i = 0; i < 3; i++, stamp += 40)
            ASSERT_EQ(0u, Media().writeRawVideoData(raw, pic.data(), static_cast<uint32_t>(pic.size()), stamp));
        stru_MEDT_VREAD_HANDLE *rd = Medt_VStream_CreateReadHandle(0, 0, MEDT_VREAD_TYPE_PRERECORD);
        ASSERT_NE(nullptr, rd);
        std::vector<std::vector<uint8_t>> frames;
        // Encoding runs on the caches' own task, so the reader is polled instead of read once.
        ASSERT_TRUE(WaitFor([&] {
            for (auto &f : ReadVideo(rd)) frames.push_back(f);
            return !frames.empty();
        }));
        const std::vector<uint8_t> want(enc.frame.begin(), enc.frame.end());
        // In both modes the first frame read is the encoder's 8 bytes. In the asynchronous pass
        // they arrive through asynWriteH264NalData on the encoder's handle.
        EXPECT_EQ(want, frames[0]);
        Medt_VStream_DeleteReadHandle(rd);
        Medt_Destroy();   // the task ends and closes its encoder
        std::vector<std::string> calls = enc.Calls();
        ASSERT_GE(calls.size(), 3u);
        EXPECT_EQ("create 320x240", calls.front());
        EXPECT_EQ("encode i=1", calls[1]);   // a new encoder starts with a key frame
        EXPECT_EQ("close", calls.back());
        // Every call between the create and the close is an encode.
        for (size_t i = 1; i + 1 < calls.size(); i++) EXPECT_EQ(0u, calls[i].rfind("encode", 0)) << calls[i];
        // The caches are brought back for the next pass and for TearDown, and the delegate and
        // hooks are cleared before the next Encoder exists.
        ASSERT_EQ(Medt_Init(), 0u);
        Media().setH264EncoderDelegate(nullptr);
        Medt_Hook_Reset();
    }
}

// The JPEG delegate: a different picture per call, always in the same
// buffer of its own, which the next call overwrites.
class Jpeg : public Sa_Streamer_Media_Delegate {
public:
    // The flag parameter is one byte, so the 0x102 sent later arrives as 2, which is why the
    // expected text is "1/2/2".
    int32_t onAutoPutJpegDataWithCamera(uint32_t camera, uint32_t stream, uint8_t flag, uint8_t **buf,
                                        uint32_t *len) override {
        std::lock_guard<std::mutex> lock(mu);
        heard.push_back(std::to_string(camera) + "/" + std::to_string(stream) + "/" + std::to_string(flag));
        // An empty answer returns 0 and leaves *buf and *len untouched.
        if (empty) return 0;
        const uint32_t n = ++calls;
        // The picture lent to the SDK stays valid until this thread asks
        // again; the caller scribbles over it once the call has returned.
        std::vector<uint8_t> &out = lent[std::this_thread::get_id()];
        // Call n makes a picture of 1000 + 37n bytes filled with n, with every 13th byte set to i
        // ^ n, so each call differs in both size and content.
        out.assign(1000 + n * 37, static_cast<uint8_t>(n));
        for (size_t i = 0; i < out.size(); i += 13) out[i] = static_cast<uint8_t>(i ^ n);
        // A copy of what was lent, kept apart from the buffer that Scribble overwrites.
        given[std::this_thread::get_id()] = out;
        *buf = out.data();
        *len = static_cast<uint32_t>(out.size());
        return 0;
    }
    // Overwrites the calling thread's lent buffer with 0xEE, as a delegate reusing its buffer
    // would.
    void Scribble() {
        std::lock_guard<std::mutex> lock(mu);
        std::vector<uint8_t> &out = lent[std::this_thread::get_id()];
        std::fill(out.begin(), out.end(), 0xEE);
    }
    std::mutex mu;
    bool empty = false;
    uint32_t calls = 0;
    // One buffer per calling thread, reused on that thread's next call.
    std::map<std::thread::id, std::vector<uint8_t>> lent;
    std::vector<std::string> heard;
    std::map<std::thread::id, std::vector<uint8_t>> given;
};

TEST_F(MediaAdapter, JpegRequests) {
    uint8_t preset = 0;
    uint8_t *buf = &preset;
    uint32_t len = 99;
    // Without a delegate the call returns 0 and leaves both outputs at their preset values.
    EXPECT_EQ(0, Cbsa_OnAutoPutJpeg(0, 0, 1, &buf, &len));   // no delegate: outputs as preset
    EXPECT_EQ(&preset, buf);
    EXPECT_EQ(99u, len);
    Jpeg jpeg;
    Media().setDelegate(&jpeg);
    jpeg.empty = true;
    // The delegate returned 0 but gave no picture, so the call answers -1 and the outputs stay as
    // they were.
    EXPECT_EQ(-1, Cbsa_OnAutoPutJpeg(1, 2, 0x102, &buf, &len));   // no picture is no success
    EXPECT_EQ(&preset, buf);
    EXPECT_EQ("1/2/2", jpeg.heard.back());
    jpeg.empty = false;

    // Four SDK threads at once: each keeps its own bytes whatever the
    // delegate's buffers hold after the calls returned.
    CosTestDir dir;
    constexpr int kThreads = 4;
    std::vector<std::vector<uint8_t>> got(kThreads);
    std::mutex mu;
    std::condition_variable cv;
    int asked = 0;
    std::vector<std::thread> threads;
    // Each thread asks for a picture, scribbles over its own lent buffer, then waits until all
    // four have asked, so every picture exists before any thread reads its p.
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([&, t] {
            uint8_t *p = nullptr;
            uint32_t n = 0;
            EXPECT_EQ(0, Cbsa_OnAutoPutJpeg(t, 0, 2, &p, &n));
            jpeg.Scribble();
            std::unique_lock<std::mutex> lock(mu);
            asked++;
            cv.notify_all();
            cv.wait_for(lock, 30s, [&] { return asked == kThreads; });
            // p must still hold the picture made for this thread even though the delegate's buffer
            // now holds 0xEE. That means the call must hand back bytes other than the delegate's
            // own buffer.
            got[t].assign(p, p + n);
            CosWriteFile(dir.Sub("got" + std::to_string(t)), got[t]);
            // jpeg.mu is held while given is read, because other threads may still be in the
            // delegate.
            std::lock_guard<std::mutex> dl(jpeg.mu);
            CosWriteFile(dir.Sub("gave" + std::to_string(t)), jpeg.given[std::this_thread::get_id()]);
        });
    }
    for (auto &th : threads) th.join();
    EXPECT_EQ(static_cast<uint32_t>(kThreads), jpeg.calls);
    std::set<std::string> sums;
    for (int t = 0; t < kThreads; t++) {
        // Each thread's received bytes and the bytes it was given are compared by md5sum of the
        // files written above.
        std::string g = CosRunTool("md5sum < " + dir.Sub("got" + std::to_string(t))).out;
        std::string w = CosRunTool("md5sum < " + dir.Sub("gave" + std::to_string(t))).out;
        EXPECT_EQ(w, g) << t;
        sums.insert(g);
    }
    EXPECT_EQ(static_cast<size_t>(kThreads), sums.size());   // four different pictures
}

}  // namespace
