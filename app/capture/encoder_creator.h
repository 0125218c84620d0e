// On-demand H.264 encoders: the encoders the SDK's encode tasks ask the
// application for, kept by handle.
//
// Contract.
//  - EncoderCreator hands out handles 1, 2, 3 ... in order of creation,
//    never reused while it lives, and keeps each encoder in a dictionary
//    under the handle written with "%llu", guarded by its recursive lock.
//    Encode and retune look the encoder up under the lock and run outside
//    it, so different handles encode in parallel; the dictionary holds
//    shared ownership, so an encode running while its handle is closed
//    keeps the encoder alive until it returns.
//  - Two kinds, chosen when the creator is made: software (x264 on the
//    caller's thread, result 1 with the access unit in the out parameters)
//    and session (an H.264 session per encoder, result 2 at once, the NAL
//    units later on the session's thread through the NAL sink with the
//    caller's timestamp and the handle). Results follow the SDK's encode
//    hook: 2 accepted with output to come, 1 a frame now, 0 no frame, -1
//    failure or unknown handle.
//  - Rates (bit rate kbit/s, key interval, frame rate) are the live
//    encoder's, read through the owner at creation and at a retune. A
//    retune request makes every open encoder take the new rates at its next
//    encode.
//  - The creator, the owner and the sink outlive every call and every
//    encoder; the sink is called on session threads and must not call back
//    into the creator.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>

#include <x264.h>

#include "encoder_ports.h"

// Where the session encoders' NAL units go (the server communicator). Each
// unit begins with 00 00 00 01; a key frame starts with SPS and PPS.
class OnDemandNalSink {
public:
    virtual ~OnDemandNalSink() = default;
    virtual void asynSendH264NalData(uint8_t *const *nal, const uint32_t *nalLen, uint64_t nalNum,
                                     uint64_t timeStamp, bool isIFrame, uint64_t handle) = 0;
};

enum class OnDemandKind { kSoftware, kSession };

// The live encoder's rates as the on-demand encoders take them.
struct OnDemandRates {
    int32_t bitrate = 0;      // kbit/s
    int32_t keyInterval = 0;  // frames
    int32_t framerate = 0;    // frames per second
};

// What the creator shares with its encoders.
struct OnDemandContext {
    EncoderOwner *owner = nullptr;
    OnDemandNalSink *sink = nullptr;
    std::atomic<uint32_t> calls{0};          // software encode calls of all instances
    std::atomic<uint32_t> rateGeneration{0}; // bumped by each retune request
    OnDemandRates rates() const;
};

class H264Encoder {
public:
    virtual ~H264Encoder() = default;
    // needIFrame: in, a key frame is wanted; out (software), whether the
    // frame is one. The access unit stays the encoder's until its next call.
    virtual int64_t encodeOneFrameWithNeedIFrame(uint8_t *needIFrame, const uint8_t *yuv420Frame, uint64_t timeStamp,
                                                 uint8_t **h264Frame, uint64_t *h264FrameLen) {
        (void)needIFrame, (void)yuv420Frame, (void)timeStamp, (void)h264Frame, (void)h264FrameLen;
        return 0;
    }
    virtual void adjustEncoderParam() {}
};

class EncoderCreator {
public:
    EncoderCreator(OnDemandKind kind, EncoderOwner *owner, OnDemandNalSink *sink);
    ~EncoderCreator();
    EncoderCreator(const EncoderCreator &) = delete;
    EncoderCreator &operator=(const EncoderCreator &) = delete;

    // The new encoder's handle, or 0 when none could be made (a size that is
    // not positive and even, or a codec that does not open).
    uint64_t createEncoderWithWidth(uint64_t width, uint64_t height);
    int64_t encodeOneFrameWithHandle(uint64_t handle, uint8_t *needIFrame, const uint8_t *yuv420Frame,
                                     uint64_t timeStamp, uint8_t **h264Frame, uint64_t *h264FrameLen);
    // 0, also for an unknown handle (nothing removed).
    int64_t closeEncoderWithHandle(uint64_t handle);
    // The live rates changed: every open encoder takes them at its next
    // encode.
    void adjustEncoderParamWithHandle(uint64_t handle);

    OnDemandKind kind() const { return kind_; }
    size_t openCount();

private:
    std::shared_ptr<H264Encoder> find(uint64_t handle);

    const OnDemandKind kind_;
    OnDemandContext ctx_;
    std::recursive_mutex lock_;
    std::unordered_map<std::string, std::shared_ptr<H264Encoder>> encoders_;  // guarded by lock_
    uint64_t encoderFlag_ = 0;  // guarded by lock_: the last handle given
};

// The x264 parameters of a software on-demand encoder (preset, tune and
// profile as the live encoder's, qp 31): what a bare libx264 is opened with
// to compare. 0, or -1 when x264 refuses them.
int OnDemand_FillX264Param(x264_param_t *param, int32_t width, int32_t height, const OnDemandRates &rates);
