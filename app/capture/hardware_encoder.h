// The session-backed live encoder: the camera stream's H.264 encoder on an
// H.264 compression session (platform/h264session) in place of x264 on the
// encoder's own queue.
//
// Contract.
//  - Same messages, frame preparation, stream bits, timer and pause as the
//    software encoder (software_encoder.h): frames are prepared on the
//    capture thread under the encoder's lock; the serial queue
//    "HardwareEncodeQueue" runs ticks, flag and rate changes and, waiting
//    for it, the resolution change.
//  - A tick with a new prepared frame sends it raw from a buffer of the
//    tick's own when the raw stream is on, and submits it to the session
//    when the encoded stream is on, stamped every 10000 / frame rate units
//    of a 10000 timescale. A key-frame request stays pending until a
//    submission succeeds.
//  - The session's output arrives on its own thread, which alone owns the
//    output assembly (hardware_encoder_int.h): the NAL units go to the sink
//    through sendH264NalData with the clock's tick of that moment, a key
//    frame (any IDR slice) from its SPS and PPS on, flagged.
//  - Rates: bitRate is kbit/s as the software encoder keeps it; the session
//    is given bitRate * 1024 bit/s.
//  - A resolution change ends the old session (no output of it after) and
//    makes a new one, whose own parameter sets go in front of key frames.
//  - Destruction stops the timer, ends the session and joins the queue; the
//    owner stops feeding frames first.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "cos_thread.h"
#include "dispatch_queue.h"
#include "encoder.h"
#include "encoder_ports.h"
#include "h264_session.h"
#include "hardware_encoder_int.h"
#include "software_encoder.h"
#include "software_encoder_int.h"

class HardwareEncoder final : public Encoder {
public:
    static constexpr int32_t kStreamEncoded = 1;
    static constexpr int32_t kStreamRaw = 2;

    // Creates the encoder and its session; the timer is not started. Null
    // for a size that is not positive and even, or when no session can be
    // made (see HardwareEncoder_Create for the fallback).
    static std::unique_ptr<HardwareEncoder> initWithWidth(const SoftwareEncoderPorts &ports, int32_t width,
                                                          int32_t height, int32_t maxQuanlity, int32_t bitrate,
                                                          int32_t framerate, int32_t keyInterval);
    ~HardwareEncoder() override;
    HardwareEncoder(const HardwareEncoder &) = delete;
    HardwareEncoder &operator=(const HardwareEncoder &) = delete;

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

    // One encode tick; off the queue it runs there and waits.
    void EncodeAndSend();
    // Waits until every frame submitted so far has come out of the session
    // and been handed on (tests and the benchmark).
    void completeFrames();
    bool timerRunning();

    // Draws the date-time text ("YYYY-MM-dd HH:mm:ss", Liberation Serif 25
    // px, white) into a BGRA picture at (5, 450) from its bottom-left
    // corner. The live stream's text is the SDK's watermark: nothing calls
    // this.
    static void addWater(uint8_t *bgra, int32_t width, int32_t height, int32_t bytesPerRow);

private:
    explicit HardwareEncoder(const SoftwareEncoderPorts &ports);

    // Queue only.
    bool initHardwareEncodeParam();
    void destoryEncoder();
    void startTimer();
    void stopTimer();
    void timerCallBack() { EncodeAndSend(); }
    void submit();
    // Session thread only.
    void extractData(int32_t status, const H264SessionSample *sample);

    bool expandVideoBufferAndAddWater(const CameraFrame &frame);
    void allocFrameBuffers();
    void logRefusedFrame(const char *why, const CameraFrame &frame);

    const SoftwareEncoderPorts ports_;
    std::unique_ptr<DispatchQueue> queue_;

    // Guarded by lock_.
    stru_COS_MUTEX lock_;
    std::vector<uint8_t> curFrame_;
    bool curReady_ = false;
    EncPrepScratch prep_;
    int32_t curFrameCount_ = 0;
    int32_t lastFrameCount_ = 0;
    const char *refusedWhy_ = nullptr;
    uint32_t refusedCount_ = 0;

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
    std::vector<uint8_t> tickBuf_;  // the frame of this tick
    std::unique_ptr<H264Session> session_;
    int64_t curTime_ = 0;  // presentation time of the last submission, timescale 10000
    bool isIDRFrame_ = false;
    bool sessionFailLogged_ = false;
    int32_t lastSubmitStatus_ = 0;
    DispatchTimer encodeTimer_;

    // Session thread only (between sessions, the queue).
    HwEncAssembler out_;
};

// The live encoder of the "session" backend: a HardwareEncoder, or, when
// its session cannot be made, the software encoder (logged).
std::unique_ptr<Encoder> HardwareEncoder_Create(const SoftwareEncoderPorts &ports, int32_t width, int32_t height,
                                                int32_t maxQuanlity, int32_t bitrate, int32_t framerate,
                                                int32_t keyInterval);
