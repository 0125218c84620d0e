// The newest-frame slot: a single-producer, single-consumer triple buffer
// through which a camera's capture thread hands frames to whoever takes
// them, without a lock and without ever waiting on the taker.
//
// Contract.
//  - The producer fills back() and calls publish(); publish never blocks.
//    A frame published before the previous one was taken replaces it (the
//    late frame is dropped) and publish answers true.
//  - The consumer calls take(): the newest frame not yet taken, or null.
//    The buffer it returns is the consumer's until its next take().
//  - One producer thread and one consumer thread at a time; callers with
//    several consumers serialise take() themselves.
//  - waitFresh() blocks the consumer until a frame is waiting (for
//    consumers on a thread of their own, such as the benchmark's).
// A buffer grows only when the frame size grows.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <vector>

// One packed 4:2:2 frame (Y0 Cb Y1 Cr) and when it was captured.
struct CamBuffer {
    std::vector<uint8_t> bytes;  // at least stride * height
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;       // bytes per row
    uint32_t captureMs = 0;   // low 32 bits of the monotonic clock in ms
    uint64_t sequence = 0;    // the device's frame number
};

class CamFrameSlot {
public:
    CamBuffer &back() { return bufs_[back_]; }

    bool publish() {
        const uint32_t prev = middle_.exchange(back_ | kFresh, std::memory_order_acq_rel);
        back_ = prev & kIndex;
        middle_.notify_one();
        return (prev & kFresh) != 0;
    }

    const CamBuffer *take() {
        if ((middle_.load(std::memory_order_acquire) & kFresh) == 0) return nullptr;
        // Only the producer sets the mark and only we clear it, so the
        // exchange still finds it set.
        const uint32_t prev = middle_.exchange(front_, std::memory_order_acq_rel);
        front_ = prev & kIndex;
        return &bufs_[front_];
    }

    void waitFresh() {
        uint32_t v = middle_.load(std::memory_order_acquire);
        while ((v & kFresh) == 0) {
            middle_.wait(v, std::memory_order_acquire);
            v = middle_.load(std::memory_order_acquire);
        }
    }

    // True while a published frame waits to be taken.
    bool fresh() const { return (middle_.load(std::memory_order_acquire) & kFresh) != 0; }

private:
    static constexpr uint32_t kIndex = 3;
    static constexpr uint32_t kFresh = 4;
    std::array<CamBuffer, 3> bufs_;
    uint32_t back_ = 0;   // producer only
    uint32_t front_ = 1;  // consumer only
    alignas(64) std::atomic<uint32_t> middle_{2};
};
