// The session-backed live encoder: the camera stream's H.264 encoder on an
// H.264 compression session (platform/h264session) in place of x264 on the
// encoder's own queue.
//
// Contract.
//  - Messages, frame preparation, stream bits, timer, pause and locks as
//    every live encoder has them (live_encoder_base.h), with the software
//    encoder's frame preparation (software_encoder.h); the serial queue is
//    "HardwareEncodeQueue".
//  - A tick with the encoded stream on submits its frame to the session,
//    stamped every 10000 / frame rate units of a 10000 timescale. A
//    key-frame request stays pending until a submission succeeds.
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

#include <cstdint>
#include <memory>

#include "h264_session.h"
#include "hardware_encoder_int.h"
#include "live_encoder_base.h"
#include "software_encoder.h"

class HardwareEncoder final : public LiveEncoderBase {
public:
    // Creates the encoder and its session; the timer is not started. Null
    // for a size that is not positive and even, or when no session can be
    // made (see HardwareEncoder_Create for the fallback).
    static std::unique_ptr<HardwareEncoder> initWithWidth(const SoftwareEncoderPorts &ports, int32_t width,
                                                          int32_t height, int32_t maxQuanlity, int32_t bitrate,
                                                          int32_t framerate, int32_t keyInterval);
    ~HardwareEncoder() override;

    // Waits until every frame submitted so far has come out of the session
    // and been handed on (tests and the benchmark).
    void completeFrames();

    // Draws the date-time text ("YYYY-MM-dd HH:mm:ss", Liberation Serif 25
    // px, white) into a BGRA picture at (5, 450) from its bottom-left
    // corner. The live stream's text is the SDK's watermark: nothing calls
    // this.
    static void addWater(uint8_t *bgra, int32_t width, int32_t height, int32_t bytesPerRow);

private:
    explicit HardwareEncoder(const SoftwareEncoderPorts &ports);

    // Queue only.
    bool openCodec() override { return initHardwareEncodeParam(); }
    void destoryEncoder() override;
    void applyRates(bool newRate, bool newKeyInterval) override;
    void encodeTickFrame() override;
    bool initHardwareEncodeParam();
    // Session thread only.
    void extractData(int32_t status, const H264SessionSample *sample);

    // Queue only.
    std::unique_ptr<H264Session> session_;
    int64_t curTime_ = 0;  // presentation time of the last submission, timescale 10000
    bool sessionFailLogged_ = false;
    int32_t lastSubmitStatus_ = 0;

    // Session thread only (between sessions, the queue).
    HwEncAssembler out_;
};

// The live encoder of the "session" backend: a HardwareEncoder, or, when
// its session cannot be made, the software encoder (logged).
std::unique_ptr<Encoder> HardwareEncoder_Create(const SoftwareEncoderPorts &ports, int32_t width, int32_t height,
                                                int32_t maxQuanlity, int32_t bitrate, int32_t framerate,
                                                int32_t keyInterval);
