// Encode tasks end to end: raw pictures from ffmpeg's test source into a
// raw cache with pre-record, a pre-record video reader served by the SDK's
// "Encode" thread through the libx264 stand-in, the output checked by
// ffmpeg and ffprobe; picture change, restart and forced I-frames by the
// hook log; the application's producer when no encoder hook exists; and a
// task deleted while its encoder is stuck, with the teardown right after.
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "medt_vencode.h"
#include "medt_vraw.h"
#include "medt_vstream.h"
#include "x264_test_hook.h"

namespace {

constexpr uint32_t kSpacing = 40;

// An encoder whose encode call blocks until released; its handle is heap
// memory, so a use after close or a missing close shows under ASan/LSan.
class StuckEncoder {
public:
    static void Register() {
        std::lock_guard<std::mutex> lock(Mu());
        entered_ = false;
        released_ = false;
        closes_.store(0);
        Medt_Set_VideoEncoderFun(&Create);
        Medt_Set_VideoEncodeFrameFun(&Encode);
        Medt_Set_VideoEncoderCloseFun(&Close);
    }
    static bool WaitEntered() {
        std::unique_lock<std::mutex> lock(Mu());
        return Cv().wait_for(lock, std::chrono::seconds(10), [] { return entered_; });
    }
    static void Release() {
        std::lock_guard<std::mutex> lock(Mu());
        released_ = true;
        Cv().notify_all();
    }
    static int Closes() { return closes_.load(); }

private:
    struct Enc {
        std::array<uint8_t, 8> out{0, 0, 0, 1, 0x65, 0x88, 0x84, 0x00};
    };
    static std::mutex &Mu() {
        static std::mutex mu;
        return mu;
    }
    static std::condition_variable &Cv() {
        static std::condition_variable cv;
        return cv;
    }
    static void *Create(uint32_t, uint32_t, uint32_t, PFUN_MEDT_ENC_BITOUT, PFUN_MEDT_ENC_NALOUT, void *) {
        return new Enc;
    }
    static int32_t Encode(void *hEnc, uint32_t *, uint8_t *, uint32_t, uint8_t **ppucOut, uint32_t *puiLen) {
        {
            std::unique_lock<std::mutex> lock(Mu());
            entered_ = true;
            Cv().notify_all();
            Cv().wait(lock, [] { return released_; });
        }
        auto *e = static_cast<Enc *>(hEnc);
        *ppucOut = e->out.data();
        *puiLen = static_cast<uint32_t>(e->out.size());
        return 1;
    }
    static int32_t Close(void *hEnc) {
        delete static_cast<Enc *>(hEnc);
        closes_.fetch_add(1);
        return 0;
    }
    static inline bool entered_ = false;
    static inline bool released_ = false;
    static inline std::atomic<int> closes_{0};
};

// The OS layer's waits pass at once: giving up on a thread takes no time.
uint32_t NoSleep(uint32_t) {
    std::this_thread::yield();
    return 0;
}

class VencodePipelineTest : public MedtRawFixture {
protected:
    // Channel, pre-record and raw cache of camera 0 stream 0.
    void OpenCamera(uint32_t w, uint32_t h) {
        ch_ = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
        ASSERT_NE(ch_, nullptr);
        ASSERT_EQ(Medt_VStream_SetPreRecord(0, 0, 5), 0u);
        raw_ = Medt_VRaw_OpenWriteHandle(0, 0, w, h, MEDT_RAW_YUV);
        ASSERT_NE(raw_, nullptr);
    }
    void WritePics(const std::vector<std::vector<uint8_t>> &pics, size_t from, size_t count, uint32_t pauseMs = 0) {
        for (size_t i = 0; i < count; i++) {
            const auto &p = pics[(from + i) % pics.size()];
            ASSERT_EQ(Medt_VRaw_WriteData(raw_, p.data(), static_cast<uint32_t>(p.size()), stamp_), 0u);
            stamp_ += kSpacing;
            if (pauseMs != 0) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
        }
    }
    // Whole frames the reader has now; the first frame's stamp and type.
    size_t Drain(stru_MEDT_VREAD_HANDLE *rd, std::vector<uint8_t> *out) {
        size_t frames = 0;
        for (;;) {
            stru_MEDT_AVFRAME *f = nullptr;
            uint32_t cnt = 0;
            uint32_t day = 0;
            uint32_t ts = 0;
            uint32_t type = 0;
            if (Medt_VStream_ReadFrame(rd, &f, &cnt, &day, &ts, &type) != 0 || f == nullptr) return frames;
            if (firstStamp_ == UINT32_MAX) {
                firstStamp_ = ts;
                firstType_ = type;
            }
            for (; f != nullptr; f = f->pstNext) out->insert(out->end(), f->pucData, f->pucData + f->usLen);
            Medt_VStream_SetFrameUsed(rd);
            frames++;
        }
    }
    // Reads until no frame came for a while.
    size_t DrainSettled(stru_MEDT_VREAD_HANDLE *rd, std::vector<uint8_t> *out, size_t atLeast) {
        size_t total = 0;
        int quiet = 0;
        for (int i = 0; i < 2000 && (quiet < 60 || total < atLeast); i++) {
            size_t n = Drain(rd, out);
            total += n;
            quiet = n == 0 ? quiet + 1 : 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return total;
    }
    static std::vector<std::string> EncodeLines() {
        std::lock_guard<std::mutex> lock(MedtHookLog::Mu());
        std::vector<std::string> v;
        for (auto &l : MedtHookLog::Lines()) {
            if (l.rfind("encode", 0) == 0) v.push_back(l);
        }
        return v;
    }
    // A task of camera 0 whose thread is now inside the stuck encoder.
    void StartStuckTask(stru_MEDT_VENCODE_TASK **task) {
        StuckEncoder::Register();
        OpenCamera(320, 240);
        auto pics = X264TestPictures(320, 240, 3);
        WritePics(pics, 0, 3);
        *task = Medt_VEncode_CreatTask(0, 0, ch_);
        ASSERT_NE(*task, nullptr);
        ASSERT_EQ(Medt_VEncode_Start(*task, ch_), 0u);
        ASSERT_TRUE(StuckEncoder::WaitEntered());
    }
    static bool WaitFor(const std::function<bool()> &cond) {
        for (int i = 0; i < 1000; i++) {
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return cond();
    }

    stru_MEDT_VWRITE_CHANNEL *ch_ = nullptr;
    stru_MEDT_VRAW *raw_ = nullptr;
    uint32_t stamp_ = 100000;
    uint32_t firstStamp_ = UINT32_MAX;
    uint32_t firstType_ = 0;
};

TEST_F(VencodePipelineTest, PreRecordReaderGetsTheBufferedPastEncoded) {
    X264TestHook::Register(X264TestHook::kSync);
    OpenCamera(640, 480);
    auto pics = X264TestPictures(640, 480, 40);
    WritePics(pics, 0, 40);
    EXPECT_EQ(Medt_VRaw_GetBufCount(raw_), 30u);
    // Where a walking reader starts: the second-oldest buffered picture.
    stru_MEDT_VRAW_RHANDLE *probe = Medt_VRaw_CreatRHandle(0, 0, MEDT_VRAW_READ_WALK);
    ASSERT_NE(probe, nullptr);
    uint8_t *pic = nullptr;
    uint32_t secondOldest = 0;
    uint32_t chg = 0;
    ASSERT_EQ(Medt_VRaw_ReadOneData(probe, &pic, &secondOldest, &chg), 0u);
    ASSERT_NE(pic, nullptr);
    Medt_VRaw_DeleteReadHandle(probe);
    EXPECT_EQ(X264ThreadsNamed("Encode"), 0);

    stru_MEDT_VREAD_HANDLE *rd = Medt_VStream_CreateReadHandle(0, 0, 0);
    ASSERT_NE(rd, nullptr);
    EXPECT_EQ(X264ThreadsNamed("Encode"), 1);
    std::vector<uint8_t> out;
    size_t frames = DrainSettled(rd, &out, 20);
    EXPECT_GE(frames, 20u);
    EXPECT_EQ(firstType_, 1u);
    EXPECT_EQ(firstStamp_, secondOldest);
    auto nals = MedtSplitNals(out);
    ASSERT_GE(nals.size(), 3u);
    EXPECT_EQ(nals[0][0] & 0x1F, 7);  // SPS, PPS, then (after any SEI) the IDR slice
    EXPECT_EQ(nals[1][0] & 0x1F, 8);
    size_t slice = 2;
    while (slice < nals.size() && (nals[slice][0] & 0x1F) == 6) slice++;
    ASSERT_LT(slice, nals.size());
    EXPECT_EQ(nals[slice][0] & 0x1F, 5);
    const std::string path = MedtTempDir() + "/prerecord.h264";
    CosWriteFile(path, out);
    CosToolResult dec = CosRunTool("ffmpeg -v error -f h264 -i " + path + " -f null -", {.withErr = true});
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(dec.out, "");
    CosToolResult probeOut = CosRunTool(
        "ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + path, {.withErr = true});
    EXPECT_EQ(probeOut.out, std::to_string(frames));
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(rd), 0u);
    // One task per camera and stream, kept until teardown.
    rd = Medt_VStream_CreateReadHandle(0, 0, 0);
    EXPECT_EQ(X264ThreadsNamed("Encode"), 1);
    Medt_VStream_DeleteReadHandle(rd);
}

TEST_F(VencodePipelineTest, PictureChangeRemakesEncoderAndChannelSize) {
    X264TestHook::Register(X264TestHook::kSync);
    OpenCamera(640, 480);
    auto small = X264TestPictures(640, 480, 20);
    auto large = X264TestPictures(1280, 720, 20);
    WritePics(small, 0, 5);
    stru_MEDT_VREAD_HANDLE *rd = Medt_VStream_CreateReadHandle(0, 0, 0);
    ASSERT_NE(rd, nullptr);
    stru_MEDT_VRAW_RHANDLE *walk = Medt_VRaw_CreatRHandle(0, 0, MEDT_VRAW_READ_WALK);
    ASSERT_NE(walk, nullptr);
    std::vector<uint8_t> out;
    uint32_t changes = 0;
    auto readWalk = [&] {
        for (;;) {
            uint8_t *p = nullptr;
            uint32_t ts = 0;
            uint32_t chg = 0;
            Medt_VRaw_ReadOneData(walk, &p, &ts, &chg);
            changes += chg;
            if (p == nullptr) return;
            Medt_VRaw_SetFrameUsed(walk);
        }
    };
    for (size_t i = 0; i < 15; i++) {
        WritePics(small, i, 1, 15);
        readWalk();
        Drain(rd, &out);
    }
    DrainSettled(rd, &out, 0);
    ASSERT_EQ(Medt_VRaw_RestSetPictureInf(raw_, 1280, 720, 0), 0u);
    for (size_t i = 0; i < 20; i++) {
        WritePics(large, i, 1, 20);
        readWalk();
        Drain(rd, &out);
    }
    DrainSettled(rd, &out, 0);
    EXPECT_EQ(changes, 1u);
    {
        std::lock_guard<std::mutex> lock(MedtHookLog::Mu());
        const auto &lines = MedtHookLog::Lines();
        auto first = std::find(lines.begin(), lines.end(), "create 640x480");
        auto close = std::find(first, lines.end(), "close");
        auto again = std::find(close, lines.end(), "create 1280x720");
        EXPECT_NE(first, lines.end());
        EXPECT_NE(close, lines.end());
        EXPECT_NE(again, lines.end());
    }
    const std::string path = MedtTempDir() + "/change.h264";
    CosWriteFile(path, out);
    CosToolResult sizes =
        CosRunTool("ffprobe -v error -show_frames -show_entries frame=width,height -of csv=p=0 " + path + " | sort -u",
                   {.withErr = true});
    EXPECT_NE(sizes.out.find("640,480"), std::string::npos) << sizes.out;
    EXPECT_NE(sizes.out.find("1280,720"), std::string::npos) << sizes.out;
    Medt_VRaw_DeleteReadHandle(walk);
    Medt_VStream_DeleteReadHandle(rd);
}

TEST_F(VencodePipelineTest, RestartKeepsEncoderAndAsksForIFrame) {
    X264TestHook::Register(X264TestHook::kSync);
    OpenCamera(640, 480);
    auto pics = X264TestPictures(640, 480, 10);
    WritePics(pics, 0, 10);
    stru_MEDT_VREAD_HANDLE *rd = Medt_VStream_CreateReadHandle(0, 0, 0);
    ASSERT_TRUE(WaitFor([] { return EncodeLines().size() >= 9; }));
    Medt_VStream_DeleteReadHandle(rd);
    ASSERT_TRUE(WaitFor([] { return X264ThreadsNamed("Encode") == 1 && EncodeLines().size() >= 9; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(250));  // the stop is handled
    MedtHookLog::Clear();
    WritePics(pics, 0, 3);
    rd = Medt_VStream_CreateReadHandle(0, 0, 0);
    ASSERT_TRUE(WaitFor([] { return !EncodeLines().empty(); }));
    EXPECT_EQ(MedtHookLog::Count("create 640x480"), 0u);
    EXPECT_EQ(MedtHookLog::Count("close"), 0u);
    EXPECT_EQ(EncodeLines()[0], "encode i=1");
    Medt_VStream_DeleteReadHandle(rd);
}

TEST_F(VencodePipelineTest, ManyAsynchronousEncodesForceAnIFrame) {
    X264TestHook::Register(X264TestHook::kAsync);
    OpenCamera(320, 240);
    auto pics = X264TestPictures(320, 240, 25);
    WritePics(pics, 0, 2);
    stru_MEDT_VREAD_HANDLE *rd = Medt_VStream_CreateReadHandle(0, 0, 0);
    ASSERT_NE(rd, nullptr);
    for (size_t i = 0; i < 70 && EncodeLines().size() < 56; i++) {
        WritePics(pics, i, 1);
        WaitFor([&] { return EncodeLines().size() >= i + 1; });
    }
    auto lines = EncodeLines();
    ASSERT_GE(lines.size(), 53u);
    EXPECT_EQ(lines[0], "encode i=1");
    for (size_t i = 1; i <= 50; i++) EXPECT_EQ(lines[i], "encode i=0") << i;
    EXPECT_EQ(lines[51], "encode i=1");
    EXPECT_EQ(lines[52], "encode i=0");
    // The asynchronous output reached the channel.
    std::vector<uint8_t> out;
    EXPECT_GT(DrainSettled(rd, &out, 1), 0u);
    Medt_VStream_DeleteReadHandle(rd);
}

TEST_F(VencodePipelineTest, WithoutEncoderHookTheApplicationProduces) {
    MedtHookLog::Register();
    OpenCamera(320, 240);
    auto pics = X264TestPictures(320, 240, 25);
    WritePics(pics, 0, 25);
    EXPECT_LE(Medt_VRaw_GetBufCount(raw_), 5u);
    stru_MEDT_VREAD_HANDLE *rd = Medt_VStream_CreateReadHandle(0, 0, 0);
    ASSERT_NE(rd, nullptr);
    EXPECT_EQ(MedtHookLog::Count("readstate " + MedtHookLog::Ptr(ch_) + " 1 1"), 1u);
    EXPECT_EQ(X264ThreadsNamed("Encode"), 0);
    Medt_VStream_DeleteReadHandle(rd);
    EXPECT_EQ(MedtHookLog::Count("readstate " + MedtHookLog::Ptr(ch_) + " 0 1"), 1u);
}

TEST_F(VencodePipelineTest, DeletingTaskWithStuckEncoderLeavesTheRestToTheThread) {
    stru_MEDT_VENCODE_TASK *task = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartStuckTask(&task));
    {
        CosSlot fast(Cos_GetThreadFuns().pfunSleep, &NoSleep);
        EXPECT_EQ(Medt_VEncode_DeletTask(task), 0u);  // gives up on the thread
    }
    // The thread still uses the encoder: it is not closed under its feet.
    EXPECT_EQ(StuckEncoder::Closes(), 0);
    EXPECT_EQ(X264ThreadsNamed("Encode"), 1);
    StuckEncoder::Release();
    EXPECT_TRUE(WaitFor([] { return X264ThreadsNamed("Encode") == 0; }));
    EXPECT_EQ(StuckEncoder::Closes(), 1);
    // Its late output did not reach the channel of the deleted task (no
    // encoder hook now: the reader makes no task of its own).
    Medt_Hook_Reset();
    stru_MEDT_VREAD_HANDLE *rd = Medt_VStream_CreateReadHandle(0, 0, 0);
    ASSERT_NE(rd, nullptr);
    std::vector<uint8_t> out;
    EXPECT_EQ(Drain(rd, &out), 0u);
    Medt_VStream_DeleteReadHandle(rd);
}

// The deletion gives up on a stuck encoder and the media layer is torn down
// right after: the teardown waits for the thread (which still reads its raw
// read handle and picture, then closes the encoder and frees the task)
// before the raw cache goes. ASan and TSan watch the rest.
TEST_F(VencodePipelineTest, DestroyRightAfterAGivenUpTaskWaitsForItsThread) {
    stru_MEDT_VENCODE_TASK *task = nullptr;
    ASSERT_NO_FATAL_FAILURE(StartStuckTask(&task));
    CosLogCapture logs;
    constexpr auto kStuckAfterGiveUp = std::chrono::milliseconds(400);
    std::chrono::steady_clock::time_point released;
    {
        CosSlot fast(Cos_GetThreadFuns().pfunSleep, &NoSleep);
        EXPECT_EQ(Medt_VEncode_DeletTask(task), 0u);  // gives up on the thread
        std::thread releaser([&] {
            std::this_thread::sleep_for(kStuckAfterGiveUp);
            released = std::chrono::steady_clock::now();
            StuckEncoder::Release();
        });
        Medt_Destroy();
        const auto destroyed = std::chrono::steady_clock::now();
        releaser.join();
        EXPECT_GE(destroyed, released);
    }
    // The thread was out of the encoder and had closed it before the raw
    // cache went.
    EXPECT_EQ(StuckEncoder::Closes(), 1);
    EXPECT_TRUE(logs.Has("wait 1 encode thread end before raw cache destroy"));
    EXPECT_TRUE(logs.Has("encode thread end after"));
    EXPECT_TRUE(WaitFor([] { return X264ThreadsNamed("Encode") == 0; }));
    ASSERT_EQ(Medt_Init(), 0u);  // for the fixture's teardown
}

}  // namespace
