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
//    tick's buffer and the tick timer (one frame period). A tick copies the
//    current frame only when a new one arrived since the last tick and the
//    encoder is not paused, sends it raw when the raw stream is on, and hands
//    it to the codec (encodeTickFrame) when the encoded stream is on. The
//    timer runs while either stream is on.
//  - start, stop, startGetRawVideo, stopGetRawVideo, pause, resume,
//    forceEncodeIDRFrame and AdjustEncoderParamFramerate queue their work
//    and return; changeResolutionWithWidth waits for it: it closes the
//    codec, resizes the buffers, opens the codec at the new size and asks
//    for an IDR picture, and once it returns no frame of the old size is
//    sent. A new frame rate restarts a running timer at the new period.
//  - Locks: the encoder's recursive lock guards the current frame, its
//    conversion buffers, the frame counters and the picture size. The ports
//    are called with it held only from frame arrival (the watermark
//    service); the sink and the clock are called on the queue without it.
//  - The hooks run on the queue. The derived encoder's destructor calls
//    shutdown() (stops the timer, closes the codec, joins the queue) before
//    its own members go; the owner stops feeding frames first.
#pragma once

#include <atomic>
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
    // Tests drive the ticks themselves through EncodeAndSend: the timer's
    // state is kept but no timer fires.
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
    // Whether the encode tick is armed (either stream on), once the work
    // queued before the call has run.
    bool timerRunning();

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
    // Queue only.
    void startTimer();
    void stopTimer();
    void timerCallBack() { EncodeAndSend(); }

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
    DispatchTimer encodeTimer_;  // queue only
};
