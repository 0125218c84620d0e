// The software live encoder: the camera stream's H.264 encoder, on x264.
//
// Contract.
//  - Frame arrival (recvOutputSampleBuffer, on the capture thread): under the
//    encoder's lock the camera frame is prepared into the current frame, an
//    I420 picture of the encoder's size: converted to 4:2:0 (a smaller
//    camera picture centred on black, Y 0 and U/V 128; a larger one cropped
//    to its centre), then the brightness adjustment when it is on, then the
//    date-time text, then the logo. Only the newest frame is kept.
//  - The serial queue "SoftwareEncodeQueue" owns x264, the encode buffers
//    and the tick timer (one frame period). A tick copies the current frame
//    only when a new one arrived since the last tick, sends it raw when the
//    raw stream is on, and encodes it into one Annex B access unit when the
//    encoded stream is on. The timer runs while either stream is on.
//  - start, stop, startGetRawVideo, stopGetRawVideo, pause, resume,
//    forceEncodeIDRFrame and AdjustEncoderParamFramerate queue their work
//    and return; changeResolutionWithWidth waits for it, and once it
//    returns no frame of the old size is sent.
//  - A bit-rate change reconfigures the running codec; a change of key
//    interval or frame rate reopens it and sends an IDR picture.
//  - Locks: the encoder's recursive lock guards the current frame, its
//    conversion buffers, the frame counters and the picture size. The ports
//    are called with it held only from frame arrival (the watermark
//    service); the sink and the clock are called on the queue without it.
//  - When x264 cannot be opened the ticks encode nothing (logged once) until
//    a later set-up (a rate or resolution change) opens it.
//  - Destruction stops the timer, closes x264 and joins the queue; the
//    owner stops feeding frames first.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <x264.h>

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

class SoftwareEncoder final : public Encoder {
public:
    // Stream bits of `streamtype`.
    static constexpr int32_t kStreamEncoded = 1;
    static constexpr int32_t kStreamRaw = 2;

    // Creates the encoder: buffers for the size, the queue, the codec. The
    // timer is not started. Null for a size that is not positive and even.
    static std::unique_ptr<SoftwareEncoder> initWithWidth(const SoftwareEncoderPorts &ports, int32_t width,
                                                          int32_t height, int32_t maxQuanlity, int32_t bitrate,
                                                          int32_t framerate, int32_t keyInterval);
    ~SoftwareEncoder() override;
    SoftwareEncoder(const SoftwareEncoder &) = delete;
    SoftwareEncoder &operator=(const SoftwareEncoder &) = delete;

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
    // Runs a job on the encoder's queue and waits for it (the benchmark
    // times the tick there, as the timer runs it).
    void runOnQueue(const std::function<void()> &job) { queue_->sync(job); }
    // Whether the ticks are paused (camera gone), once the work queued
    // before the call has run.
    bool paused() {
        queue_->sync([] {});
        return ispause_.load();
    }
    // Whether the encode tick is armed (either stream on), once the work
    // queued before the call has run.
    bool timerRunning();
    // The running codec's parameters (x264_encoder_parameters); false
    // without an open codec. Waits for the queue.
    bool codecParameters(x264_param_t *param);

private:
    explicit SoftwareEncoder(const SoftwareEncoderPorts &ports);

    // Queue only.
    bool initSoftwareEncodeParam();
    void destoryEncoder();
    void startTimer();
    void stopTimer();
    void timerCallBack() { EncodeAndSend(); }
    void encodeCurrent();
    void pointPicture();

    // Under the lock.
    bool expandVideoBufferAndAddWater(const CameraFrame &frame);
    void allocFrameBuffers();
    void logRefusedFrame(const char *why, const CameraFrame &frame);

    const SoftwareEncoderPorts ports_;
    std::unique_ptr<DispatchQueue> queue_;

    // Guarded by lock_.
    stru_COS_MUTEX lock_;
    std::vector<uint8_t> curFrame_;   // the newest prepared frame
    bool curReady_ = false;           // curFrame_ holds a prepared frame
    std::vector<uint8_t> oldYuvBuf_;  // a differently sized camera picture, converted
    std::vector<uint8_t> packBuf_;    // packed rows of a cropped or padded camera frame
    int32_t curFrameCount_ = 0;
    int32_t lastFrameCount_ = 0;
    const char *refusedWhy_ = nullptr;  // last refusal logged, so a run of them logs once
    uint32_t refusedCount_ = 0;

    // Written on the queue (the size also under lock_), read anywhere.
    std::atomic<int32_t> frameWidth_{0};
    std::atomic<int32_t> frameHeight_{0};
    std::atomic<int32_t> frameRate_{0};
    std::atomic<int32_t> bitRate_{0};
    std::atomic<int32_t> keyInterval_{0};
    std::atomic<int32_t> imageQuality_{0};
    std::atomic<bool> isYUVBufAvailable_{false};
    std::atomic<bool> ispause_{false};
    std::atomic<int32_t> streamtype_{0};
    std::atomic<bool> timerOn_{false};

    // Queue only.
    std::vector<uint8_t> yuvBuf_;  // the frame being sent
    SwEncBody body_;
    x264_param_t p264Param_{};
    x264_picture_t p264Pic_{};
    x264_t *p264Handle_ = nullptr;
    int64_t pts_ = 0;
    bool idrPending_ = false;
    bool openFailLogged_ = false;
    DispatchTimer encodeTimer_;
};
