// Fakes of the on-demand encoder tests and benchmark (no test framework):
// a live encoder whose rates the caller sets, its owner, and a NAL sink that
// records what the session encoders hand on.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "encoder.h"
#include "encoder_creator.h"

namespace odtest {

using Bytes = std::vector<uint8_t>;

// Only the rates matter to the on-demand encoders.
class FakeLive : public Encoder {
public:
    // Every control call does nothing, so the only state a test can change is the three atomic
    // rates below.
    void start() override {}
    void stop() override {}
    void startGetRawVideo() override {}
    void stopGetRawVideo() override {}
    void pause() override {}
    void resume() override {}
    void forceEncodeIDRFrame() override {}
    void AdjustEncoderParamFramerate(int32_t, int32_t, int32_t, int32_t) override {}
    void changeResolutionWithWidth(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override {}
    bool GetOneFrameToDetectWithFrameData(std::vector<uint8_t> &, int32_t *, int32_t *) override { return false; }
    bool GetOneFrameToPictureWithFrameData(std::vector<uint8_t> &, int32_t *, int32_t *) override { return false; }
    void recvOutputSampleBuffer(const CameraFrame &) override {}
    int32_t getWidth() const override { return 640; }
    int32_t getHeight() const override { return 480; }
    // The rate getters read atomics, so a test thread can change a rate while an encoder's thread
    // reads it, with no lock.
    int32_t getFramerate() const override { return framerate.load(); }
    int32_t getBitrate() const override { return bitrate.load(); }
    int32_t getQuality() const override { return 90; }
    int32_t getKeyFrameInterval() const override { return keyInterval.load(); }

    std::atomic<int32_t> bitrate{512};
    std::atomic<int32_t> framerate{15};
    std::atomic<int32_t> keyInterval{30};
};

class FakeOwner : public EncoderOwner {
public:
    // Always hands out the same FakeLive member, so every encoder asking this owner sees the same
    // rates.
    Encoder *getEncoder() override { return &live; }
    FakeLive live;
};

// One call of asynSendH264NalData: its NAL units joined in order, their types, and the
// steady-clock time it was recorded.
struct NalList {
    Bytes joined;
    std::vector<int> types;
    uint64_t ts;
    bool key;
    uint64_t handle;
    std::chrono::steady_clock::time_point at;
};

class CollectSink : public OnDemandNalSink {
public:
    void asynSendH264NalData(uint8_t *const *nal, const uint32_t *len, uint64_t num, uint64_t ts, bool key,
                             uint64_t handle) override {
        // The time is taken before the lock, so it marks the call's arrival rather than when the
        // mutex came free.
        NalList l{{}, {}, ts, key, handle, std::chrono::steady_clock::now()};
        for (uint64_t i = 0; i < num; ++i) {
            l.joined.insert(l.joined.end(), nal[i], nal[i] + len[i]);
            // Byte 4 is the header after a 4-byte start code, and its low five bits are the NAL
            // type, e.g. 0x65 & 0x1F = 5; a unit of 4 bytes or fewer records -1.
            l.types.push_back(len[i] > 4 ? nal[i][4] & 0x1F : -1);
        }
        // Appending under the mutex before notifying means waitFor's predicate, checked under the
        // same mutex, cannot miss the new count.
        std::lock_guard<std::mutex> g(mu_);
        lists_.push_back(std::move(l));
        cv_.notify_all();
    }
    // Returns false if fewer than n lists have arrived when the limit (60 s by default) runs out.
    bool waitFor(size_t n, std::chrono::seconds limit = std::chrono::seconds(60)) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, limit, [&] { return lists_.size() >= n; });
    }
    // Returns a copy taken under the lock, so the caller can read it while more calls keep
    // arriving.
    std::vector<NalList> lists() {
        std::lock_guard<std::mutex> g(mu_);
        return lists_;
    }
    void clear() {
        std::lock_guard<std::mutex> g(mu_);
        lists_.clear();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<NalList> lists_;
};

}  // namespace odtest
