// The software live encoder: the camera stream's H.264 encoder, on x264.
//
// Contract.
//  - Messages, frame preparation, stream bits, timer, pause and locks as
//    every live encoder has them (live_encoder_base.h). The frame is
//    prepared as EncPrep_Frame does it: converted to 4:2:0 (a smaller camera
//    picture centred on black, Y 0 and U/V 128; a larger one cropped to its
//    centre), then the brightness adjustment when it is on, then the
//    date-time text, then the logo.
//  - The serial queue "SoftwareEncodeQueue" owns x264 and the encode
//    buffers. A tick with the encoded stream on encodes its frame into one
//    Annex B access unit.
//  - A bit-rate change reconfigures the running codec; a change of key
//    interval or frame rate reopens it and sends an IDR picture.
//  - When x264 cannot be opened the ticks encode nothing (logged once) until
//    a later set-up (a rate or resolution change) opens it.
//  - Destruction stops the timer, closes x264 and joins the queue; the
//    owner stops feeding frames first.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include <x264.h>

#include "live_encoder_base.h"
#include "software_encoder_int.h"

class SoftwareEncoder final : public LiveEncoderBase {
public:
    // Creates the encoder: buffers for the size, the queue, the codec. The
    // timer is not started. Null for a size that is not positive and even.
    static std::unique_ptr<SoftwareEncoder> initWithWidth(const SoftwareEncoderPorts &ports, int32_t width,
                                                          int32_t height, int32_t maxQuanlity, int32_t bitrate,
                                                          int32_t framerate, int32_t keyInterval);
    ~SoftwareEncoder() override;

    // Runs a job on the encoder's queue and waits for it (the benchmark
    // times the tick there, as the timer runs it).
    void runOnQueue(const std::function<void()> &job) { queue_->sync(job); }
    // Whether the ticks are paused (camera gone), once the work queued
    // before the call has run.
    bool paused() {
        queue_->sync([] {});
        return ispause_.load();
    }
    // The running codec's parameters (x264_encoder_parameters); false
    // without an open codec. Waits for the queue.
    bool codecParameters(x264_param_t *param);

private:
    explicit SoftwareEncoder(const SoftwareEncoderPorts &ports);

    // Queue only.
    bool openCodec() override { return initSoftwareEncodeParam(); }
    void destoryEncoder() override;
    void applyRates(bool newRate, bool newKeyInterval) override;
    void encodeTickFrame() override;
    bool initSoftwareEncodeParam();
    void pointPicture();

    // Queue only.
    SwEncBody body_;
    x264_param_t p264Param_{};
    x264_picture_t p264Pic_{};
    x264_t *p264Handle_ = nullptr;
    int64_t pts_ = 0;
    bool openFailLogged_ = false;
};
