// Sa_Streamer_Media: the adapter of the media module (module 11). For now
// it holds the two delegates through which the module reaches the media
// part (JPEG requests and on-demand encoders); making and freeing the
// module itself are still empty steps that succeed.
//
// Threads: the delegate pointers are atomic; each delegate must outlive its
// registration.
//
// Selector -> C++:
//   defaultModule (class)                  static defaultModule()
//   initModule / destroyModule             initModule() / destroyModule()
//   delegate, setDelegate:                 delegate(), setDelegate(d)
//   h264EncoderDelegate, setH264EncoderDelegate:
//                                          h264EncoderDelegate(), setH264EncoderDelegate(d)
#pragma once

#include <atomic>
#include <cstdint>

#include "sa_streamer_delegates.h"

class Sa_Streamer_Media {
public:
    static Sa_Streamer_Media &defaultModule();
    uint32_t initModule();
    uint32_t destroyModule();

    Sa_Streamer_Media_Delegate *delegate() const { return delegate_.load(std::memory_order_acquire); }
    void setDelegate(Sa_Streamer_Media_Delegate *d) { delegate_.store(d, std::memory_order_release); }
    Sa_Streamer_Media_H264Encoder_Delegate *h264EncoderDelegate() const {
        return h264Delegate_.load(std::memory_order_acquire);
    }
    void setH264EncoderDelegate(Sa_Streamer_Media_H264Encoder_Delegate *d) {
        h264Delegate_.store(d, std::memory_order_release);
    }

private:
    Sa_Streamer_Media() = default;
    std::atomic<Sa_Streamer_Media_Delegate *> delegate_{nullptr};
    std::atomic<Sa_Streamer_Media_H264Encoder_Delegate *> h264Delegate_{nullptr};
};
