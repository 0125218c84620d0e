// What the two live encoders (software_encoder.h, hardware_encoder.h) share:
// the messages, the frame preparation, the tick timer and the stream bits.
// Each encoder adds its codec through the hooks below.
//
// Contract.
//  - Frame arrival (recvOutputSampleBuffer, on the capture thread): under the
//    encoder's lock the camera frame is prepared into the current frame, an
//    I420 picture of the encoder's size (EncPrep_Frame). Only the newest
//    frame is kept. A run of refused frames is logged once, and their end
//    once.
//  - The encoder's serial queue (named by the encoder) owns the codec, the
//    tick's buffer and the pacing. A tick copies the current frame only
//    when a new one arrived since the last tick and the encoder is not
//    paused, sends it raw when the raw stream is on, and hands it to the
//    codec (encodeTickFrame) when the encoded stream is on.
//  - Ticks follow the camera: while either stream is on, each frame's
//    arrival queues a tick at once, so a frame waits for no timer phase.
//    The pace is held to the frame rate by a cell-rate rule: a tick may run
//    from 15/16 of a frame period before its due time, and the due time moves
//    on one period per frame sent (from the later of the due time and the
//    send). A frame that comes earlier waits for a one-shot wake when the
//    wait is short (a quarter period) and the frame before did not wait;
//    otherwise it is left to the next frame, and a late wake (half a
//    period after the due time) sends it only if none came. A wake takes
//    the newest frame of its moment. So the long-run rate never exceeds
//    the frame rate and no second holds more ticks than a timer of one
//    period would give (the frame rate, plus one on the window's edge); a
//    camera at the frame rate with up to 15/16 of a period of jitter has
//    every frame encoded on arrival, and a faster one every frame the rate
//    takes, none held for long.
//  - start, stop, startGetRawVideo, stopGetRawVideo, pause, resume,
//    forceEncodeIDRFrame and AdjustEncoderParamFramerate queue their work
//    and return; changeResolutionWithWidth waits for it: it closes the
//    codec, resizes the buffers, opens the codec at the new size and asks
//    for an IDR picture, and once it returns no frame of the old size is
//    sent. A new frame rate takes effect from the next frame.
//  - Locks: the encoder's recursive lock guards the current frame, its
//    conversion buffers, the frame counters and the picture size. The ports
//    are called with it held only from frame arrival (the watermark
//    service); the sink and the clock are called on the queue without it.
//  - The hooks run on the queue. The derived encoder's destructor calls
//    shutdown() (stops the timer, closes the codec, joins the queue) before
//    its own members go; the owner stops feeding frames first.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <vector>

#include "cos_thread.h"
#include "dispatch_queue.h"
#include "encoder.h"
#include "encoder_ports.h"
#include "software_encoder_int.h"

struct SoftwareEncoderPorts {
    EncoderFrameSink *sink = nullptr;       // null: output dropped
    EncoderWatermark *watermark = nullptr;  // null: frames go out undrawn
    EncoderClock *clock = nullptr;          // null: timestamps 0
    // Tests drive the ticks themselves through EncodeAndSend: the pacing
    // state is kept but no frame arrival or wake runs a tick.
    bool manualTicks = false;
};

class LiveEncoderBase : public Encoder {
public:
    // Stream bits of `streamtype`.
    static constexpr int32_t kStreamEncoded = 1;
    static constexpr int32_t kStreamRaw = 2;

    // True (and logged) for a size that is not positive and even.
    static bool sizeRefused(int32_t width, int32_t height);

    ~LiveEncoderBase() override;
    LiveEncoderBase(const LiveEncoderBase &) = delete;
    LiveEncoderBase &operator=(const LiveEncoderBase &) = delete;

    void start() override;
    void stop() override;
    void startGetRawVideo() override;
    void stopGetRawVideo() override;
    void pause() override;
    void resume() override;
    void forceEncodeIDRFrame() override;
    void AdjustEncoderParamFramerate(int32_t framerate, int32_t bitrate, int32_t keyInterval,
                                     int32_t imageQuanlity) override;
    void changeResolutionWithWidth(int32_t width, int32_t height, int32_t framerate, int32_t bitrate,
                                   int32_t keyInterval, int32_t imageQuanlity) override;
    bool GetOneFrameToDetectWithFrameData(std::vector<uint8_t> &frameData, int32_t *width, int32_t *height) override;
    bool GetOneFrameToPictureWithFrameData(std::vector<uint8_t> &frameData, int32_t *width,
                                           int32_t *height) override;
    void recvOutputSampleBuffer(const CameraFrame &frame) override;

    int32_t getWidth() const override { return frameWidth_.load(std::memory_order_relaxed); }
    int32_t getHeight() const override { return frameHeight_.load(std::memory_order_relaxed); }
    int32_t getFramerate() const override { return frameRate_.load(std::memory_order_relaxed); }
    int32_t getBitrate() const override { return bitRate_.load(std::memory_order_relaxed); }
    int32_t getQuality() const override { return imageQuality_.load(std::memory_order_relaxed); }
    int32_t getKeyFrameInterval() const override { return keyInterval_.load(std::memory_order_relaxed); }

    // One encode tick. Called off the queue it runs there and waits, after
    // everything queued before it (the tests' way to drive ticks).
    void EncodeAndSend();
    // Whether ticks are armed (either stream on), once the work queued
    // before the call has run.
    bool timerRunning();
    // Ticks run by frame arrivals and wakes (not by EncodeAndSend) that
    // sent a frame, and those of them that waited for the pace (a wake).
    uint64_t pacedTicks() const { return pacedTicks_.load(std::memory_order_relaxed); }
    uint64_t wokenTicks() const { return wokenTicks_.load(std::memory_order_relaxed); }

protected:
    LiveEncoderBase(const SoftwareEncoderPorts &ports, const char *queueName);

    // Off the queue, before any queued work: the rates and size of a new
    // encoder, and its buffers.
    void setInitial(int32_t width, int32_t height, int32_t maxQuanlity, int32_t bitrate, int32_t framerate,
                    int32_t keyInterval);
    // Opens the codec on the queue and waits; false when it cannot be opened.
    bool openOnQueue();
    // For the derived destructor: stops the timer, closes the codec, joins
    // the queue.
    void shutdown();

    // Hooks, on the queue. Opens the codec for the current size and rates
    // (closing an open one first); false when it cannot be opened.
    virtual bool openCodec() = 0;
    virtual void destoryEncoder() = 0;
    // The rates were stored; newRate / newKeyInterval tell what changed.
    virtual void applyRates(bool newRate, bool newKeyInterval) = 0;
    // The encoded stream is on and tickBuf_ holds this tick's new frame.
    virtual void encodeTickFrame() = 0;

    const SoftwareEncoderPorts ports_;
    std::unique_ptr<DispatchQueue> queue_;

    // Written on the queue (the size also under lock_), read anywhere.
    std::atomic<int32_t> frameWidth_{0};
    std::atomic<int32_t> frameHeight_{0};
    std::atomic<int32_t> frameRate_{0};
    std::atomic<int32_t> bitRate_{0};
    std::atomic<int32_t> keyInterval_{0};
    std::atomic<int32_t> imageQuality_{0};
    std::atomic<bool> ispause_{false};
    std::atomic<int32_t> streamtype_{0};

    // Queue only.
    std::vector<uint8_t> tickBuf_;  // the frame of this tick
    bool idrPending_ = false;       // the next encoded picture is an IDR picture

private:
    using Clock = std::chrono::steady_clock;

    // Queue only.
    void startTimer();
    void stopTimer();
    // One tick; true when it took a new frame.
    bool tick();
    // A tick under the pace, from a frame's arrival or a wake.
    void pacedTick(bool woken);
    // Off the queue: queues a paced tick unless one is queued already.
    void kick();

    // Under the lock.
    bool expandVideoBufferAndAddWater(const CameraFrame &frame);
    void allocFrameBuffers();
    void logRefusedFrame(const char *why, const CameraFrame &frame);

    // Guarded by lock_.
    stru_COS_MUTEX lock_;
    std::vector<uint8_t> curFrame_;   // the newest prepared frame
    bool curReady_ = false;           // curFrame_ holds a prepared frame
    EncPrepScratch prep_;
    int32_t curFrameCount_ = 0;
    int32_t lastFrameCount_ = 0;
    const char *refusedWhy_ = nullptr;  // last refusal logged, so a run of them logs once
    uint32_t refusedCount_ = 0;

    std::atomic<bool> isYUVBufAvailable_{false};
    std::atomic<bool> timerOn_{false};
    std::atomic<bool> kickQueued_{false};  // a paced tick is queued and has not begun
    std::atomic<uint64_t> pacedTicks_{0};
    std::atomic<uint64_t> wokenTicks_{0};
    // Queue only: the pace.
    Clock::time_point due_{};     // when the next tick is due (one period after the last, or now)
    bool lastWaited_ = false;     // the last frame sent waited for a wake
    DispatchTimer wake_;          // a tick held back by the pace
    Clock::time_point wakeAt_{};  // when wake_ fires
};
