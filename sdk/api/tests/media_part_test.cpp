// The media part over the media adapter and the real stream caches (the
// media module's entry points are stand-ins that forward to them):
// description checks, frames read back, the undescribed-write log, JPEG and
// encoder forwarding, the talk-back timer with a stand-in player source,
// and the collect flags of module messages through the ferry.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string>
#include <vector>

#include "api_fakes.h"
#include "cos_log_capture.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "cos_thread.h"
#include "kiv_streamer_media.h"
#include "medt.h"
#include "medt_astream.h"
#include "medt_hook.h"
#include "medt_types.h"
#include "medt_vstream.h"
#include "sa_streamer_media.h"
#include "sa_streamer_media_int.h"
#include "streamer_test_support.h"

namespace {

using namespace std::chrono_literals;
using ApiFake::Arg;

// Polls cond every 2 ms and returns true as soon as it holds, or false once 60 s pass without it;
// callers wrap it in ASSERT_TRUE so a stall fails the test instead of hanging it.
bool WaitFor(const std::function<bool()> &cond) {
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// Keeps the ApiFake::Calls() entries that begin with prefix, in recorded order; rfind(prefix, 0)
// == 0 is the starts-with test.
std::vector<std::string> CallsStartingWith(const std::string &prefix) {
    std::vector<std::string> out;
    for (const auto &c : ApiFake::Calls())
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

// A 640x480 stream description that differs only in its first field, videoType; the other values
// are the same wherever it is used.
stKIV_STREAMER_MEDIA_STREAMPROPERTY Vga(uint64_t videoType = 1) {
    return {videoType, 640, 480, 4000000, 25, 50, 80};
}
const stKIV_STREAMER_MEDIA_AUDIOPROPERTY kAac{1, 48000, 1, 16};

// Media delegates of the application: the calls they received.
class MediaApp : public Kiv_Streamer_Media_AV_Delegate,
                 public Kiv_Streamer_Media_RevStream_Delegate,
                 public Kiv_Streamer_Media_H264Encoder_Delegate {
public:
    // Each notice becomes a string such as "video(1,0,0)" in calls_, so tests compare the exact
    // sequence through Take.
    void onVideoCollectFlagNotify(int32_t f, uint64_t c, uint64_t s) override {
        Add("video(" + N(f) + "," + N(c) + "," + N(s) + ")");
    }
    void onRawVideoCollectFlagNotify(int32_t f, uint64_t c, uint64_t s) override {
        Add("raw(" + N(f) + "," + N(c) + "," + N(s) + ")");
    }
    void onAudioCollectFlagNotify(int32_t f, uint64_t m) override { Add("audio(" + N(f) + "," + N(m) + ")"); }
    void onKeyFrameRequiredForCamera(uint64_t c, uint64_t s) override { Add("key(" + N(c) + "," + N(s) + ")"); }
    // Records the request, then hands out the app's own jpeg buffer with jpegLen; a test can set
    // jpegLen beyond the four bytes to check the part's length limit.
    void onGetJpegFrame(uint8_t **frame, uint64_t *length, int32_t type, uint64_t c, uint64_t s) override {
        Add("jpeg(" + N(type) + "," + N(c) + "," + N(s) + ")");
        *frame = jpeg.data();
        *length = jpegLen;
    }
    // Keeps a copy of each frame with its peer, type and arrival time; the arrival times feed the
    // gap figures of the 20 ms test.
    void onRevStreamDataToPlay(const uint8_t *data, uint64_t len, int32_t type, uint64_t peer) override {
        std::lock_guard<std::mutex> lock(mu_);
        delivered.push_back({peer, std::string(reinterpret_cast<const char *>(data), len), type,
                             std::chrono::steady_clock::now()});
    }
    int64_t onRevStreamStatus(uint64_t peer, const char *url, uint64_t status) override {
        Add("revStatus(" + N(peer) + "," + (url == nullptr ? "null" : url) + "," + N(status) + ")");
        return 0;
    }
    void *onVideoEncoderCreateWithWidth(uint64_t w, uint64_t h) override {
        Add("create(" + N(w) + "," + N(h) + ")");
        return this;
    }
    // Flips *needIFrame so a test can see that the part passed its flag through by pointer, and
    // returns encodeResult, 5 unless changed.
    int64_t onVideoEncodeFrameWithHandle(void *, bool *needIFrame, const uint8_t *, uint64_t, uint8_t **,
                                         uint64_t *) override {
        *needIFrame = !*needIFrame;
        return encodeResult;
    }
    int64_t onVideoEncoderCloseWithHandle(void *) override { return closeResult; }

    // Returns the recorded calls and empties the list in one locked step, so the next Take sees
    // only newer calls.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mu_);
        return std::exchange(calls_, {});
    }
    struct Delivery {
        uint64_t peer;
        std::string bytes;
        int32_t type;
        std::chrono::steady_clock::time_point at;
    };
    // Returns a copy under the lock, so callers can walk it while the tick thread keeps appending.
    std::vector<Delivery> Delivered() {
        std::lock_guard<std::mutex> lock(mu_);
        return delivered;
    }

    // Tests set these to steer the delegate: the JPEG bytes and the length reported for them, and
    // the encode and close results.
    std::array<uint8_t, 4> jpeg{0xFF, 0xD8, 0xFF, 0xD9};
    uint64_t jpegLen = 4;
    int64_t encodeResult = 5;
    int64_t closeResult = 0;
    std::vector<Delivery> delivered;

private:
    // Three overloads, so int32_t, int64_t and uint64_t arguments each find an exact match instead
    // of an ambiguous conversion.
    static std::string N(uint64_t v) { return std::to_string(v); }
    static std::string N(int64_t v) { return std::to_string(v); }
    static std::string N(int32_t v) { return std::to_string(v); }
    void Add(const std::string &c) {
        std::lock_guard<std::mutex> lock(mu_);
        calls_.push_back(c);
    }
    std::mutex mu_;
    std::vector<std::string> calls_;
};

// Each test gets a fresh part, set as the default module's media and encoder delegate, over
// freshly started memory, work module and caches.
class MediaPart : public ::testing::Test {
protected:
    // Memory and the work module come before Medt_Init, and the caches exist before the part is
    // created and registered.
    void SetUp() override {
        ApiFake::Reset();
        ASSERT_EQ(Cos_MemInit(), 0u);
        WorkModuleInit();
        Cos_SetDeviceAbility(EN_COS_DEVICE_ABILITY_LOW);
        ASSERT_EQ(Medt_Init(), 0u);
        Medt_Hook_Reset();
        part_ = std::make_unique<Kiv_Streamer_Media>();
        Sa_Streamer_Media::defaultModule().setDelegate(part_.get());
        Sa_Streamer_Media::defaultModule().setH264EncoderDelegate(part_.get());
    }
    // The part is shut down while the caches still exist, and the module's delegates are cleared
    // before part_ is destroyed, so the module holds no pointer to a dead part.
    void TearDown() override {
        part_->shutdown();
        Medt_Destroy();
        Medt_Hook_Reset();
        Cos_WorkModuleDeInit();
        Cos_MemDeInit();
        Sa_Streamer_Media::defaultModule().setDelegate(nullptr);
        Sa_Streamer_Media::defaultModule().setH264EncoderDelegate(nullptr);
        part_.reset();
        ApiFake::Reset();
    }
    Kiv_Streamer_Media &P() { return *part_; }
    std::unique_ptr<Kiv_Streamer_Media> part_;
    MediaApp app_;
};

// Count 0 forwards only the count; count 2 is expected to forward it and then set PTZ, torch and
// rotate to 1 for camera 0, then for camera 1, in that order.
TEST_F(MediaPart, CameraCountSetsCapacitiesOfEveryCamera) {
    EXPECT_EQ(0, P().setCameraCount(0));
    EXPECT_EQ(std::vector<std::string>{"Cbbs_Device_SetCameraCount(0)"}, ApiFake::Calls());
    ApiFake::Reset();
    EXPECT_EQ(0, P().setCameraCount(2));
    EXPECT_EQ((std::vector<std::string>{"Cbbs_Device_SetCameraCount(2)", "Cbbs_Device_SetPtzMove(0,1)",
                                        "Cbbs_Device_SetTorchMode(0,1)", "Cbbs_Device_SetRotateMode(0,1)",
                                        "Cbbs_Device_SetPtzMove(1,1)", "Cbbs_Device_SetTorchMode(1,1)",
                                        "Cbbs_Device_SetRotateMode(1,1)"}),
              ApiFake::Calls());
    ApiFake::Reset();
    EXPECT_EQ(-1, P().setCameraCount(9));   // beyond the SDK's eight cameras
    // A refused count sends nothing at all.
    EXPECT_TRUE(ApiFake::Calls().empty());
}

// Index checks: equal to the count passes, greater fails, and the SDK's
// limits (camera < 8, stream < 2, microphone < 1) hold besides.
TEST_F(MediaPart, DescriptionIndexChecks) {
    const auto vga = Vga();
    // Nothing counted: camera 0, stream 0 and microphone 0 open.
    EXPECT_EQ(0, P().setCameraStreamProperty(&vga, 0, 0));
    EXPECT_EQ(-1, P().setCameraStreamProperty(&vga, 0, 1));   // no stream count: only stream 0
    EXPECT_EQ(-1, P().setCameraStreamProperty(&vga, 1, 0));   // camera above the count 0
    EXPECT_EQ(0, P().setAudioProperty(&kAac, 0));
    EXPECT_EQ(-1, P().setAudioProperty(&kAac, 1));
    EXPECT_EQ(-1, P().setMicCount(2));

    // A row holds a label for SCOPED_TRACE, the camera count set first, the call under test and
    // its expected result; 9 marks a failed setStreamCount, apart from 0 and -1.
    struct Row {
        const char *what;
        uint64_t cameraCount;
        std::function<int64_t(Kiv_Streamer_Media &)> call;
        int64_t result;
    };
    const std::vector<Row> rows = {
        {"stream count, camera = count", 1, [](auto &m) { return m.setStreamCount(2, 1); }, 0},
        {"stream count, camera > count", 1, [](auto &m) { return m.setStreamCount(2, 2); }, -1},
        {"stream count, camera 8 of 8", 8, [](auto &m) { return m.setStreamCount(1, 8); }, -1},
        {"stream count 3", 2, [](auto &m) { return m.setStreamCount(3, 0); }, -1},
        {"property, camera > count", 1, [&vga](auto &m) { return m.setCameraStreamProperty(&vga, 2, 0); }, -1},
        {"property, camera 8 of 8", 8, [&vga](auto &m) { return m.setCameraStreamProperty(&vga, 8, 0); }, -1},
        {"property, stream 1 of 1", 1,
         [&vga](auto &m) { return m.setStreamCount(1, 1) == 0 ? m.setCameraStreamProperty(&vga, 1, 1) : 9; }, 0},
        {"property, stream 2 of 2", 1,
         [&vga](auto &m) { return m.setStreamCount(2, 1) == 0 ? m.setCameraStreamProperty(&vga, 1, 2) : 9; }, -1},
        {"change of an unopened stream", 1, [&vga](auto &m) { return m.changeCameraStreamProperty(&vga, 1, 1); }, -1},
        {"change of camera 8", 8, [&vga](auto &m) { return m.changeCameraStreamProperty(&vga, 8, 0); }, -1},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        // A separate part per row, not the fixture's, so no row sees another's counts; e.g.
        // setStreamCount(1, 1) admits stream 1 of camera 1, while setStreamCount(2, 1) still
        // refuses stream 2.
        Kiv_Streamer_Media m;
        ASSERT_EQ(0, m.setCameraCount(r.cameraCount));
        EXPECT_EQ(r.result, r.call(m));
    }
}

TEST_F(MediaPart, VideoTypesAndChangesReachTheCache) {
    struct_MEDT_VIDEO_DES des{};
    ASSERT_EQ(0, P().setCameraCount(3));
    // The camera index follows the type, so types 0, 1 and 2 land on cameras 0, 1 and 2, all
    // within the count of 3.
    for (uint64_t type : {0ull, 1ull, 2ull}) {
        SCOPED_TRACE(type);
        const auto p = Vga(type);
        const auto camera = static_cast<int32_t>(type);
        ASSERT_EQ(0, P().setCameraStreamProperty(&p, type, 0));
        ASSERT_EQ(0u, Medt_VStream_GetStreamInfo(camera, 0, &des));
        // Type 1 is expected to be stored as MEDT_VIDEO_SECOND and the other two as H.264 codes.
        if (type == 1) {
            EXPECT_EQ(MEDT_VIDEO_SECOND, des.uiVideoType);
        } else {
            EXPECT_TRUE(Medt_IsH264Type(des.uiVideoType)) << des.uiVideoType;
        }
    }
    const stKIV_STREAMER_MEDIA_STREAMPROPERTY hd{1, 1280, 720, 4000000, 25, 50, 80};
    // Capture starts only here, so the success line must come from the change.
    CosLogCapture log;
    EXPECT_EQ(0, P().changeCameraStreamProperty(&hd, 0, 0));
    ASSERT_EQ(0u, Medt_VStream_GetStreamInfo(0, 0, &des));
    EXPECT_EQ(1280u, des.uiWidth);
    EXPECT_EQ(720u, des.uiHeight);
    EXPECT_TRUE(log.Has("SA Streamer change video yuv channel param  success camindex[0] streamindex[0]"));
}

TEST_F(MediaPart, FramesReadBackWithTheirTypes) {
    const auto p = Vga();
    ASSERT_EQ(0, P().setCameraStreamProperty(&p, 0, 0));
    ASSERT_EQ(0, P().setAudioProperty(&kAac, 0));
    stru_MEDT_VREAD_HANDLE *vr = Medt_VStream_CreateReadHandle(0, 0, MEDT_VREAD_TYPE_LIVE);
    stru_MEDT_AREAD_HANDLE *ar = Medt_AStream_CreateReadHandle(0, 0);
    ASSERT_NE(nullptr, vr);
    ASSERT_NE(nullptr, ar);
    // idr is a start code with NAL header 0x65, pf a start code with 0x41.
    std::vector<uint8_t> idr{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x10, 0x20};
    std::vector<uint8_t> pf{0, 0, 0, 1, 0x41, 0x9a, 0x01};
    EXPECT_EQ(0, P().writeVideoData(idr.data(), idr.size(), 1000, true, 0, 0));
    // The type forwarded to the SDK follows the key flag passed in.
    EXPECT_EQ(SA_FRAME_TYPE_I, ApiFake::LastVideoFrameType());
    EXPECT_EQ(0, P().writeVideoData(pf.data(), pf.size(), 1040, false, 0, 0));
    EXPECT_EQ(SA_FRAME_TYPE_P, ApiFake::LastVideoFrameType());
    std::array<uint8_t *, 1> nals{pf.data()};
    std::array<uint32_t, 1> lens{static_cast<uint32_t>(pf.size())};
    EXPECT_EQ(0, P().writeH264NalData(nals.data(), lens.data(), 1, 1080, true, 0, 0));
    EXPECT_EQ(SA_FRAME_TYPE_I, ApiFake::LastVideoFrameType());
    // A length beyond the SDK's 32 bits is refused, not cut.
    EXPECT_EQ(-1, P().writeVideoData(idr.data(), (1ull << 32) + idr.size(), 1120, true, 0, 0));
    std::vector<std::vector<uint8_t>> frames;
    std::vector<uint32_t> stamps;
    for (;;) {
        stru_MEDT_AVFRAME *f = nullptr;
        uint32_t cnt = 0, day = 0, ts = 0, type = 0;
        // Reads until the cache reports an error or no frame; each frame is a chain of pieces
        // joined through pstNext.
        if (Medt_VStream_ReadFrame(vr, &f, &cnt, &day, &ts, &type) != 0 || f == nullptr) break;
        std::vector<uint8_t> bytes;
        for (; f != nullptr; f = f->pstNext) bytes.insert(bytes.end(), f->pucData, f->pucData + f->usLen);
        frames.push_back(bytes);
        stamps.push_back(ts);
        // Marks the frame consumed, so the next read moves on.
        Medt_VStream_SetFrameUsed(vr);
    }
    // Three frames, not four: the oversized write added nothing.
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ(idr, frames[0]);
    EXPECT_EQ(pf, frames[1]);
    // The cache rebases stamps; the spacing is the producer's.
    EXPECT_EQ(40u, stamps[1] - stamps[0]);
    EXPECT_EQ(40u, stamps[2] - stamps[1]);

    std::vector<uint8_t> aac(200, 0x5a);
    // An audio stamp above 32 bits is accepted, returning 0, unlike an oversized video length.
    EXPECT_EQ(0, P().writeAudioData(aac.data(), aac.size(), (1ull << 32) + 2000, 0));
    stru_MEDT_AVFRAME *f = nullptr;
    uint32_t cnt = 0, day = 0, ts = 0;
    ASSERT_EQ(0u, Medt_AStream_ReadFrame(ar, &f, &cnt, &day, &ts));
    ASSERT_NE(nullptr, f);
    std::vector<uint8_t> got;
    for (; f != nullptr; f = f->pstNext) got.insert(got.end(), f->pucData, f->pucData + f->usLen);
    EXPECT_EQ(aac, got);
    Medt_VStream_DeleteReadHandle(vr);
    Medt_AStream_DeleteReadHandle(ar);
}

// A producer that writes before describing gets -1 each time but one log
// line per index; the next description tells how many were refused.
TEST_F(MediaPart, UndescribedWritesLogOncePerIndex) {
    CosLogCapture log;
    std::vector<uint8_t> frame(100, 1);
    // Each round tries a compressed, a raw and an audio write to camera 0 stream 0 and mic 0, none
    // of them described yet.
    for (int i = 0; i < 1000; ++i) {
        ASSERT_EQ(-1, P().writeVideoData(frame.data(), frame.size(), i, true, 0, 0));
        ASSERT_EQ(-1, P().writeRawVideoData(frame.data(), frame.size(), i, 0, 0));
        ASSERT_EQ(-1, P().writeAudioData(frame.data(), frame.size(), i, 0));
    }
    // 2000 video refusals for one index still give a single line.
    EXPECT_EQ(1u, log.Count("canot find channel fro cameraid[0] streamid[0]"));
    EXPECT_EQ(1u, log.Count("canot find channel fro micId[0]"));
    // A new index, camera 1, gets its own single line.
    EXPECT_EQ(-1, P().writeVideoData(frame.data(), frame.size(), 0, true, 1, 0));
    EXPECT_EQ(1u, log.Count("canot find channel fro cameraid[1] streamid[0]"));
    for (int i = 0; i < 100; ++i) EXPECT_EQ(-1, P().writeAudioData(frame.data(), frame.size(), 0, 5));
    EXPECT_GE(3u, log.Count("canot find channel fro micId[5]"));   // filtered
    const auto p = Vga();
    ASSERT_EQ(0, P().setCameraStreamProperty(&p, 0, 0));
    ASSERT_EQ(0, P().setAudioProperty(&kAac, 0));
    // 2000 is camera 0 stream 0's 1000 compressed plus 1000 raw refusals; camera 1's write and mic
    // 5's 100 are not in these counts.
    EXPECT_TRUE(log.Has("camindex[0] streamindex[0] refused [2000] writes"));
    EXPECT_TRUE(log.Has("micindex[0] refused [1000] writes"));
}

TEST_F(MediaPart, CapacityAndFrameOperationsRefuseValuesBeyond32Bits) {
    // The capacity is expected to forward PTZ, torch, rotate and definition from fields 0, 1, 2
    // and 4; field 3 gives no call.
    const stKIV_STREAMER_MEDIA_CAMERACAPACITY ok{1, 0, 1, 7, 2};
    EXPECT_EQ(0, P().setCameraCapacity(&ok, 0));
    EXPECT_EQ((std::vector<std::string>{"Cbbs_Device_SetPtzMove(0,1)", "Cbbs_Device_SetTorchMode(0,0)",
                                        "Cbbs_Device_SetRotateMode(0,1)", "Cbbs_Device_SetDefinition(0,2)"}),
              ApiFake::Calls());
    ApiFake::Reset();
    for (int field = 0; field < 5; ++field) {
        if (field == 3) continue;   // streamMode is only logged
        uint64_t v[5] = {1, 0, 1, 7, 2};
        // Each pass sets one field to 2^32 + 1 = 4294967297; every call must fail, and the check
        // after the loop shows none reached the SDK.
        v[field] = (1ull << 32) + 1;
        const stKIV_STREAMER_MEDIA_CAMERACAPACITY big{v[0], v[1], v[2], v[3], v[4]};
        EXPECT_EQ(-1, P().setCameraCapacity(&big, 0)) << field;
    }
    EXPECT_TRUE(ApiFake::Calls().empty());
    std::vector<uint8_t> yuv(64 * 48 * 3 / 2, 16);
    // A width above 32 bits is refused.
    EXPECT_EQ(-1, P().brightnessAdjustWithYUVData(yuv.data(), (1ull << 32) + 64, 48));
    // The schedule call is expected to succeed and the motion-detect query to report no settings.
    EXPECT_EQ(0, P().setScheduleRecordSettings({}, 0));
    EXPECT_EQ(std::nullopt, P().getMotionDetectSettingsForCamera(0));
}

TEST_F(MediaPart, JpegRequestsGoToTheMediaDelegate) {
    uint8_t *buf = nullptr;
    uint32_t len = 77;
    // Without a delegate nothing is touched.
    EXPECT_EQ(0, P().onAutoPutJpegDataWithCamera(0, 0, 1, &buf, &len));
    EXPECT_EQ(77u, len);
    P().setMediaDelegate(&app_);
    EXPECT_EQ(0, P().onAutoPutJpegDataWithCamera(0, 1, 2, &buf, &len));
    // The pointer handed back is the app's own buffer.
    EXPECT_EQ(app_.jpeg.data(), buf);
    EXPECT_EQ(4u, len);
    // The delegate gets type 2 first, then camera 0 and stream 1.
    EXPECT_EQ(std::vector<std::string>{"jpeg(2,0,1)"}, app_.Take());
    // Through the adapter's callback the SDK gets a copy.
    uint8_t *sdkBuf = nullptr;
    uint32_t sdkLen = 0;
    // Through the adapter entry point the SDK is expected to receive four bytes equal to the
    // app's.
    EXPECT_EQ(0, Cbsa_OnAutoPutJpeg(0, 0, 0, &sdkBuf, &sdkLen));
    ASSERT_EQ(4u, sdkLen);
    EXPECT_EQ(0, std::memcmp(sdkBuf, app_.jpeg.data(), 4));
    // A length the SDK cannot hold: no picture.
    app_.jpegLen = (1ull << 32) + 4;
    CosLogCapture log;
    // With jpegLen above 32 bits the call fails and clears both outputs.
    EXPECT_EQ(-1, P().onAutoPutJpegDataWithCamera(0, 0, 0, &buf, &len));
    EXPECT_EQ(nullptr, buf);
    EXPECT_EQ(0u, len);
    EXPECT_TRUE(log.Has("above 32 bits, refused"));
}

TEST_F(MediaPart, EncoderDelegateRegistersTheHooksAndTakesTheCalls) {
    bool key = true;
    uint8_t *out = nullptr;
    uint64_t outLen = 0;
    // Before a delegate is set, create gives null, encode and close give -1, and no encoder hook
    // is registered.
    EXPECT_EQ(nullptr, P().onVideoEncoderCreateWithWidth(640, 480));
    EXPECT_EQ(-1, P().onVideoEncodeFrameWithHandle(nullptr, &key, nullptr, 0, &out, &outLen));
    EXPECT_EQ(-1, P().onVideoEncoderCloseWithHandle(nullptr));
    EXPECT_EQ(nullptr, Medt_Get_FunTable()->pfunEncoderCreate.load());
    P().setH264EncoderDelegate(&app_);
    // Setting the delegate puts the adapter's create callback into the media hook table.
    EXPECT_EQ(&Cbsa_OnVideoEncoderCreate, Medt_Get_FunTable()->pfunEncoderCreate.load());
    EXPECT_EQ(&app_, P().onVideoEncoderCreateWithWidth(640, 480));
    EXPECT_EQ(5, P().onVideoEncodeFrameWithHandle(&app_, &key, nullptr, 0, &out, &outLen));
    // key started true and the app flipped it, so the flag reached the app by pointer.
    EXPECT_FALSE(key);
    app_.closeResult = int64_t{1} << 40;   // narrowed to the SDK's int: failure
    EXPECT_EQ(-1, P().onVideoEncoderCloseWithHandle(&app_));
    app_.closeResult = 3;
    // A close result that fits in int passes through unchanged.
    EXPECT_EQ(3, P().onVideoEncoderCloseWithHandle(&app_));
}

// Player 99 fails; player 34 reports audio code 12345, which has no interface type; any other
// player reports G711A at 8000 Hz, one channel, 16 bits, over 320x240 H.264.
uint32_t DesOf(uint32_t player, struct_MEDT_AV_DES *des) {
    if (player == 99) return 1;
    des->stVideoDes = {MEDT_VIDEO_H264, 320, 240};
    des->stAudioDes = {player == 34 ? 12345u : MEDT_AUDIO_G711A, 8000, 1, 16};
    return 0;
}

TEST_F(MediaPart, ReverseStreamPropertyFillsTheAudioFieldsOnly) {
    CosSlot des(Sa_GetMediaFuns().pfunPlayerGetMediaDes, &DesOf);
    // d starts with videoType 7 and width 1, so the test can see which fields the call leaves
    // alone.
    stKIV_STREAMER_MEDIA_AVDESC d{7, 1, 2, 0, 0, 0, 0};
    // Viewer 501 has no player bound yet.
    EXPECT_EQ(-1, P().getRevProperty(&d, 501));   // no player for the viewer
    P().bindCid(501, 33);
    P().bindCid(502, 34);
    P().bindCid(503, 99);
    EXPECT_EQ(0, P().getRevProperty(&d, 501));
    // G711A is expected to come back as audioType 2.
    EXPECT_EQ(2, d.audioType);
    EXPECT_EQ(8000u, d.samplerate);
    EXPECT_EQ(1u, d.channle);
    EXPECT_EQ(16u, d.depth);
    EXPECT_EQ(7, d.videoType);   // the caller's
    EXPECT_EQ(1u, d.width);
    stKIV_STREAMER_MEDIA_AVDESC untouched{};
    EXPECT_EQ(-1, P().getRevProperty(&untouched, 502));   // a code without an interface type
    // After the refused code the description stays untouched.
    EXPECT_EQ(0, untouched.audioType);
    EXPECT_EQ(-1, P().getRevProperty(&untouched, 503));   // the pool knows no such player
}

// Talk-back with a stand-in player source of 20 ms frames.
struct Source {
    static std::mutex mu;
    static std::map<uint32_t, std::string> frames;   // player -> its frame; none: no frame
    // Returns 0 whether or not a frame exists; a player without an entry leaves data, len and
    // stamp unset, and the tick is expected to call nothing for it.
    static uint32_t Read(uint32_t player, uint8_t **data, uint32_t *len, uint32_t *stamp) {
        std::lock_guard<std::mutex> lock(mu);
        auto it = frames.find(player);
        if (it == frames.end()) return 0;
        *data = reinterpret_cast<uint8_t *>(it->second.data());
        *len = static_cast<uint32_t>(it->second.size());
        *stamp = 0;
        return 0;
    }
    // A nullopt removes the player's frame; frames is static and outlives each test, so tests
    // clear their players at the end.
    static void Set(uint32_t player, std::optional<std::string> frame) {
        std::lock_guard<std::mutex> lock(mu);
        if (frame) frames[player] = *frame;
        else frames.erase(player);
    }
};
std::mutex Source::mu;
std::map<uint32_t, std::string> Source::frames;

TEST_F(MediaPart, TalkBackTimerFollowsThePlayers) {
    CosSlot audio(Sa_GetMediaFuns().pfunPlayerGetAudioRaw, &Source::Read);
    P().setRevStreamDelegate(&app_);
    constexpr uint64_t kCidA = 1001, kCidB = 1002;
    constexpr uint64_t kPlayerA = 33, kPlayerB = 34;
    P().recvRevStreamNotify(kPlayerA, kCidA);
    P().recvRevStreamNotify(kPlayerB, kCidB);
    // Each notice reports status 0 with a null URL to its peer.
    EXPECT_EQ((std::vector<std::string>{"revStatus(1001,null,0)", "revStatus(1002,null,0)"}), app_.Take());
    // The peer 1002 maps back to player 34.
    EXPECT_EQ(kPlayerB, P().getHandleWithCid(kCidB));
    // A tick without frames calls nothing.
    P().timerCallBack();
    EXPECT_TRUE(app_.Delivered().empty());

    P().recvPlayerStatusNotify(kPlayerA, 2);
    P().recvPlayerStatusNotify(kPlayerB, 2);
    // Two playing players share one timer.
    EXPECT_EQ(1u, P().talkBackTimerCount());
    Source::Set(kPlayerA, std::string("aac-A"));
    Source::Set(kPlayerB, std::string("aac-B"));
    // Waits for three deliveries to B; every delivery must then have type 1 and carry its own
    // player's bytes.
    ASSERT_TRUE(WaitFor([&] {
        auto d = app_.Delivered();
        return std::count_if(d.begin(), d.end(), [](auto &x) { return x.peer == kCidB; }) >= 3;
    }));
    for (const auto &d : app_.Delivered()) {
        EXPECT_EQ(1, d.type);
        EXPECT_EQ(d.peer == kCidA ? "aac-A" : "aac-B", d.bytes);
    }

    ApiFake::Reset();
    // A's status 4 stops its stream and unbinds its peer while B keeps the timer; B's status 4
    // then drops the timer and empties the viewer table.
    P().recvPlayerStatusNotify(kPlayerA, 4);
    EXPECT_EQ(1u, P().talkBackTimerCount());
    EXPECT_EQ(std::vector<std::string>{"Cbmd_Player_StopStream(33)"}, ApiFake::Calls());
    EXPECT_EQ(std::nullopt, P().getHandleWithCid(kCidA));
    P().recvPlayerStatusNotify(kPlayerB, 4);
    EXPECT_EQ(0u, P().talkBackTimerCount());
    EXPECT_TRUE(P().remoteAVDicIsEmpty());
    // A status 4 of an unknown player stops nothing.
    ApiFake::Reset();
    P().recvPlayerStatusNotify(99, 4);
    EXPECT_TRUE(ApiFake::Calls().empty());
    Source::Set(kPlayerA, std::nullopt);
    Source::Set(kPlayerB, std::nullopt);
}

// Delivery spacing of the 20 ms tick. Short by default; the long form
// (KIV_TALKBACK_SECONDS=30) gives the figure of the closing note.
TEST_F(MediaPart, TalkBackDeliversEvery20Milliseconds) {
    const char *env = std::getenv("KIV_TALKBACK_SECONDS");
    // Unset means 2 seconds; a value below 1 or one atoi cannot read ("abc" gives 0) becomes 1.
    const int seconds = env != nullptr ? std::max(1, std::atoi(env)) : 2;
    CosSlot audio(Sa_GetMediaFuns().pfunPlayerGetAudioRaw, &Source::Read);
    P().setRevStreamDelegate(&app_);
    P().recvRevStreamNotify(40, 2001);
    Source::Set(40, std::string(160, 'x'));
    P().recvPlayerStatusNotify(40, 2);
    // At 50 ticks a second, 2 seconds want 100 deliveries.
    const size_t want = static_cast<size_t>(seconds) * 50;
    ASSERT_TRUE(WaitFor([&] { return app_.Delivered().size() >= want; }));
    P().recvPlayerStatusNotify(40, 4);
    EXPECT_EQ(0u, P().talkBackTimerCount());
    Source::Set(40, std::nullopt);
    auto d = app_.Delivered();
    std::vector<double> gaps;
    for (size_t i = 1; i < d.size(); ++i)
        gaps.push_back(std::chrono::duration<double, std::milli>(d[i].at - d[i - 1].at).count());
    std::sort(gaps.begin(), gaps.end());
    // With 100 deliveries there are 99 sorted gaps: the median is index 49, and p99 is index
    // min(98, 98) = 98, the largest gap.
    const double median = gaps[gaps.size() / 2];
    const double p99 = gaps[std::min(gaps.size() - 1, gaps.size() * 99 / 100)];
    std::printf("talk-back: %zu deliveries, median %.2f ms, p99 %.2f ms\n", d.size(), median, p99);
    // Only the median is checked, within 2 ms of 20; p99 is only printed.
    EXPECT_NEAR(20.0, median, 2.0);
}

// ------------------------------------------------------- through the ferry
using namespace streamer_test;

// Records the media callbacks through App::Add in the same form as MediaApp; the expected strings
// carry an "@FerryThread" suffix naming the thread that ran the callback.
class FerryApp : public App {
public:
    void onVideoCollectFlagNotify(int32_t f, uint64_t c, uint64_t s) override {
        App::Add("video(" + std::to_string(f) + "," + std::to_string(c) + "," + std::to_string(s) + ")");
    }
    void onRawVideoCollectFlagNotify(int32_t f, uint64_t c, uint64_t s) override {
        App::Add("raw(" + std::to_string(f) + "," + std::to_string(c) + "," + std::to_string(s) + ")");
    }
    void onAudioCollectFlagNotify(int32_t f, uint64_t m) override {
        App::Add("audio(" + std::to_string(f) + "," + std::to_string(m) + ")");
    }
    void onKeyFrameRequiredForCamera(uint64_t c, uint64_t s) override {
        App::Add("key(" + std::to_string(c) + "," + std::to_string(s) + ")");
    }
};

TEST(MediaPartFerry, CollectFlagsAndKeyFramesArriveOnFerryThread) {
    // t provides the running streamer whose messages this test sends; Medt_Init here and
    // Medt_Destroy at the end bracket the caches.
    Started t;
    ASSERT_EQ(Medt_Init(), 0u);
    FerryApp app;
    Kiv_Streamer_Media &m = t.streamer->streamerMedia();
    m.setMediaDelegate(&app);
    ASSERT_EQ(0, m.setCameraCount(2));
    ASSERT_EQ(0, m.setStreamCount(1, 1));
    const auto vga = Vga();
    ASSERT_EQ(0, m.setCameraStreamProperty(&vga, 0, 0));
    // LastOpened after each description keeps that camera's handles; distinct video handles let a
    // message tell the cameras apart.
    const ApiFake::OpenedChannels cam0 = ApiFake::LastOpened();
    ASSERT_EQ(0, m.setCameraStreamProperty(&vga, 1, 0));
    const ApiFake::OpenedChannels cam1 = ApiFake::LastOpened();
    ASSERT_EQ(0, m.setAudioProperty(&kAac, 0));
    const uint64_t mic = ApiFake::LastOpened().audio;
    ASSERT_NE(cam0.video, cam1.video);

    CosLogCapture log;
    struct Row {
        uint32_t id;
        std::optional<uint32_t> flag;
        uint64_t handle;
        std::string want;
    };
    // Message id 10 carries a video or raw collect flag, 11 an audio flag, 12 a key-frame request
    // without a flag; the handle picks the camera and stream or the mic, e.g. cam1.raw gives
    // raw(1,1,0).
    const std::vector<Row> rows = {
        {10, 1, cam0.video, "video(1,0,0)"},
        {10, 0, cam0.video, "video(0,0,0)"},
        {10, 1, cam1.raw, "raw(1,1,0)"},
        {11, 1, mic, "audio(1,0)"},
        {12, std::nullopt, cam1.video, "key(1,0)"},
    };
    for (const Row &r : rows) {
        SCOPED_TRACE(r.want);
        // Each message must produce exactly one delegate call, run on the ferry thread.
        Msg msg(11, r.id);
        if (r.flag) msg.UI(32, *r.flag);
        msg.Handle(8, r.handle);
        ASSERT_EQ(0u, msg.Send());
        ASSERT_TRUE(app.WaitFor(r.want));
        EXPECT_EQ(std::vector<std::string>{r.want + "@FerryThread"}, app.Take());
    }
    // Handle 0x42, logged as 66, matches no opened channel, so only a log line follows and no
    // call.
    Msg unknown(11, 10);
    unknown.UI(32, 1).Handle(8, 0x42);
    unknown.Deliver(*t.streamer);
    EXPECT_TRUE(log.Has("channelid[66] writeflag[1] Error,can not find the camereid and streamid"));
    EXPECT_TRUE(app.Take().empty());
    // With the delegate cleared, a key-frame request for a known channel is logged and dropped.
    m.setMediaDelegate(nullptr);
    Msg noDelegate(11, 12);
    noDelegate.Handle(8, cam1.video);
    noDelegate.Deliver(*t.streamer);
    EXPECT_TRUE(log.Has("cameraid[1] streamid[0] Error, mediaDelegate is not set"));
    Medt_Destroy();
}

}  // namespace
