// Helpers of the live encoder's tests and benchmark: camera frames from
// ffmpeg's testsrc2, a sink that records what the encoder sends, a stepping
// clock, a watermark service over the media library's real date-time text,
// a NAL unit walker, and frame traffic from two threads.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "cbrd_watermark.h"
#include "encoder.h"
#include "encoder_ports.h"

namespace enctest {

using Bytes = std::vector<uint8_t>;

// Reads raw frames of one size from ffmpeg's testsrc2, one at a time (ten
// seconds of 720p would not sit well in memory).
class TestsrcFrames {
public:
    TestsrcFrames(int w, int h, const char *pixFmt, int count, int rate = 15)
        : size_(static_cast<size_t>(w) * h * (strcmp(pixFmt, "yuv420p") == 0 ? 3 : 4) / 2) {
        const std::string cmd = "ffmpeg -v error -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                                std::to_string(h) + ":rate=" + std::to_string(rate) +
                                " -frames:v " + std::to_string(count) + " -pix_fmt " + pixFmt + " -f rawvideo -";
        fp_ = popen(cmd.c_str(), "r");
    }
    ~TestsrcFrames() {
        if (fp_ != nullptr) pclose(fp_);
    }
    TestsrcFrames(const TestsrcFrames &) = delete;
    TestsrcFrames &operator=(const TestsrcFrames &) = delete;

    // False at the end of the stream.
    bool next(Bytes &frame) {
        frame.resize(size_);
        return fp_ != nullptr && fread(frame.data(), 1, size_, fp_) == size_;
    }

private:
    size_t size_;
    FILE *fp_ = nullptr;
};

struct SentUnit {
    Bytes data;
    uint32_t ts = 0;
    bool key = false;
};

// Records every unit and raw frame; waits on them with a limit.
class RecordingSink : public EncoderFrameSink {
public:
    void sendVideoStream(const uint8_t *buf, uint32_t len, uint32_t ts, bool key, int32_t camera,
                         int32_t stream) override {
        std::lock_guard<std::mutex> g(mu_);
        units_.push_back({Bytes(buf, buf + len), ts, key});
        badTarget_ = badTarget_ || camera != 0 || stream != 0;
        cv_.notify_all();
    }
    void sendYUVVideoStream(const uint8_t *buf, uint32_t len, uint32_t ts, int32_t camera,
                            int32_t stream) override {
        std::lock_guard<std::mutex> g(mu_);
        raws_.push_back({keepRaw_ ? Bytes(buf, buf + len) : Bytes(), ts, false});
        rawLens_.push_back(len);
        badTarget_ = badTarget_ || camera != 0 || stream != 0;
        cv_.notify_all();
    }

    // Waits until the predicate holds (checked under the sink's lock) or the
    // limit passes; the limit is generous, for a loaded machine.
    bool waitUntil(const std::function<bool()> &pred, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, limit, pred);
    }
    size_t unitCount() {
        std::lock_guard<std::mutex> g(mu_);
        return units_.size();
    }
    size_t rawCount() {
        std::lock_guard<std::mutex> g(mu_);
        return raws_.size();
    }
    std::vector<SentUnit> units() {
        std::lock_guard<std::mutex> g(mu_);
        return units_;
    }
    std::vector<SentUnit> raws() {
        std::lock_guard<std::mutex> g(mu_);
        return raws_;
    }
    std::vector<uint32_t> rawLens() {
        std::lock_guard<std::mutex> g(mu_);
        return rawLens_;
    }
    bool badTarget() {
        std::lock_guard<std::mutex> g(mu_);
        return badTarget_;
    }
    void keepRawData(bool keep) {
        std::lock_guard<std::mutex> g(mu_);
        keepRaw_ = keep;
    }
    // Unlocked views for predicates passed to waitUntil.
    const std::vector<SentUnit> &unitsLocked() const { return units_; }
    const std::vector<uint32_t> &rawLensLocked() const { return rawLens_; }
    const std::vector<SentUnit> &rawsLocked() const { return raws_; }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<SentUnit> units_;
    std::vector<SentUnit> raws_;
    std::vector<uint32_t> rawLens_;
    bool badTarget_ = false;
    bool keepRaw_ = true;
};

// Stamps like StepClock; the time the encoder paces its frames by is the
// test's, set with at() (it never runs on its own).
class PaceClock : public EncoderClock {
public:
    uint32_t getCurrentTicket() override { return ++tick_; }
    std::chrono::steady_clock::time_point paceNow() override {
        return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns_.load()));
    }
    void at(std::chrono::nanoseconds t) { ns_.store(t.count()); }

private:
    std::atomic<uint32_t> tick_{1000};
    std::atomic<int64_t> ns_{0};
};

// Each reading is one more than the last, so the order of sends shows.
class StepClock : public EncoderClock {
public:
    uint32_t getCurrentTicket() override { return ++now_; }

private:
    std::atomic<uint32_t> now_{1000};
};

// The real date-time text; brightness and logo are marks a test can see:
// brightness adds 1 to every luma sample of the picture it is given, the
// logo paints an 8x8 white square in the picture's bottom-right corner.
class TestWatermark : public EncoderWatermark {
public:
    explicit TestWatermark(bool drawTime = true) : time_(drawTime ? Cbrd_WaterMark_Create() : nullptr) {}
    ~TestWatermark() override { Cbrd_WaterMark_Destroy(time_); }
    TestWatermark(const TestWatermark &) = delete;
    TestWatermark &operator=(const TestWatermark &) = delete;

    void brightnessAdjustWithYUVData(uint8_t *y, int32_t w, int32_t h) override {
        order_ += "b";
        brightW_ = w;
        brightH_ = h;
        for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) y[i] = static_cast<uint8_t>(y[i] + 1);
    }
    void addWaterMark(uint8_t *y, int32_t w, int32_t h) override {
        order_ += "t";
        if (time_ != nullptr) Cbrd_WaterMark_Add(time_, y, static_cast<uint32_t>(w), static_cast<uint32_t>(h));
    }
    void addLogoWaterMarkWithYBuf(uint8_t *y, uint8_t *, uint8_t *, int32_t w, int32_t h) override {
        order_ += "l";
        for (int r = h - kLogo; r < h; ++r) memset(y + static_cast<size_t>(r) * w + (w - kLogo), 255, kLogo);
    }

    static constexpr int kLogo = 8;
    std::string order_;  // calls in order: b brightness, t time, l logo
    int32_t brightW_ = 0, brightH_ = 0;

private:
    stru_MEWM_INST *time_;
};

struct Nal {
    int type;
    size_t startCode;  // 3 or 4
    size_t offset;     // of the start code
    size_t size;       // start code included
};

// The NAL units of an Annex B buffer, by their start codes.
inline std::vector<Nal> SplitNals(const uint8_t *p, size_t n) {
    std::vector<Nal> out;
    size_t i = 0;
    while (i + 3 <= n) {
        if (p[i] == 0 && p[i + 1] == 0 && p[i + 2] == 1) {
            const bool four = i > 0 && p[i - 1] == 0;
            if (!out.empty()) out.back().size = (four ? i - 1 : i) - out.back().offset;
            if (i + 3 < n) out.push_back({p[i + 3] & 0x1f, four ? 4u : 3u, four ? i - 1 : i, 0});
            i += 3;
        } else {
            ++i;
        }
    }
    if (!out.empty()) out.back().size = n - out.back().offset;
    return out;
}

inline std::vector<int> NalTypes(const Bytes &b) {
    std::vector<int> t;
    for (const auto &nal : SplitNals(b.data(), b.size())) t.push_back(nal.type);
    return t;
}

inline void WriteFile(const std::string &path, const std::vector<SentUnit> &units, size_t from = 0) {
    FILE *fp = fopen(path.c_str(), "wb");
    for (size_t i = from; fp != nullptr && i < units.size(); ++i) {
        fwrite(units[i].data.data(), 1, units[i].data.size(), fp);
    }
    if (fp != nullptr) fclose(fp);
}

// Until stop(): one thread feeds `frame` to the encoder, another takes
// copies of the current frame (counting those that are not a whole frame of
// the size returned) and flips the brightness switch. Each rests after a
// call at least as long as the call took, as a camera and a motion detector
// leave the encoder's lock free most of the time: looping on it flat out
// starved the encoder's own tick of it for minutes on a loaded machine (a
// test artefact, not a fault a camera can cause).
class FrameTraffic {
public:
    FrameTraffic(Encoder &enc, Bytes frame, CameraFrame shape) : enc_(enc), frame_(std::move(frame)), shape_(shape) {
        shape_.data = frame_.data();
        feeder_ = std::thread([this] {
            while (!done_) {
                Rested([&] { enc_.recvOutputSampleBuffer(shape_); });
            }
        });
        reader_ = std::thread([this] {
            std::vector<uint8_t> copy;
            while (!done_) {
                Rested([&] {
                    int32_t w = 0, h = 0;
                    if (enc_.GetOneFrameToDetectWithFrameData(copy, &w, &h) &&
                        copy.size() != static_cast<size_t>(w) * h * 3 / 2) {
                        ++badCopies_;
                    }
                    enc_.setUseBrightness(!enc_.useBrightness());
                });
            }
        });
    }
    ~FrameTraffic() { stop(); }
    FrameTraffic(const FrameTraffic &) = delete;
    FrameTraffic &operator=(const FrameTraffic &) = delete;

    void stop() {
        done_ = true;
        if (feeder_.joinable()) feeder_.join();
        if (reader_.joinable()) reader_.join();
    }
    int badCopies() const { return badCopies_.load(); }

private:
    template <typename Call>
    static void Rested(Call call) {
        const auto start = std::chrono::steady_clock::now();
        call();
        std::this_thread::sleep_for(
            std::max<std::chrono::steady_clock::duration>(std::chrono::steady_clock::now() - start, kMinRest));
    }
    static constexpr std::chrono::milliseconds kMinRest{2};

    Encoder &enc_;
    const Bytes frame_;
    CameraFrame shape_;
    std::atomic<bool> done_{false};
    std::atomic<int> badCopies_{0};
    std::thread feeder_;
    std::thread reader_;
};

}  // namespace enctest
