// The narrow interfaces through which a live encoder reaches the rest of
// the application: where its output goes (the frame sink), who draws on its
// frames (the watermark service), where its timestamps come from (the
// clock), and who owns the live encoder (the encoder-control owner that the
// on-demand encoders ask for the stream's rates).
//
// The server communicator implements the sink, the watermark service and
// the clock; the video manager is the owner. Tests give fakes. Every
// implementation must outlive the encoder that holds it, and must accept
// calls from the encoder's threads: the watermark service is called on the
// capture thread under the encoder's lock (so it must not call back into the
// encoder), the sink and the clock on the encoder's queue (the
// session-backed encoder's encoded output on its session's thread).
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

class Encoder;

// Takes the encoder's output. The buffers are the encoder's own and valid
// only during the call.
class EncoderFrameSink {
public:
    virtual ~EncoderFrameSink() = default;
    // One Annex B access unit: every NAL unit begins with 00 00 00 01; a key
    // unit begins with the sequence and picture parameter sets, then the IDR
    // slice.
    virtual void sendVideoStream(const uint8_t *buf, uint32_t bufLen, uint32_t timeStamp, bool isKeyFrame,
                                 int32_t camera, int32_t stream) = 0;
    // The NAL units of one frame (the session-backed encoder's output, on
    // the session's thread), each beginning with 00 00 00 01: a key frame
    // starts with the sequence and the picture parameter set. By default
    // they go on joined, as one access unit.
    virtual void sendH264NalData(uint8_t *const *nal, const uint32_t *nalLen, uint64_t nalNum, uint32_t timeStamp,
                                 bool isIFrame, int32_t camera, int32_t stream) {
        std::vector<uint8_t> unit;
        for (uint64_t i = 0; i < nalNum; ++i) unit.insert(unit.end(), nal[i], nal[i] + nalLen[i]);
        sendVideoStream(unit.data(), static_cast<uint32_t>(unit.size()), timeStamp, isIFrame, camera, stream);
    }
    // One raw I420 frame of width * height * 3 / 2 bytes.
    virtual void sendYUVVideoStream(const uint8_t *buf, uint32_t bufLen, uint32_t timeStamp, int32_t camera,
                                    int32_t stream) = 0;
};

// Draws on a prepared frame in place. Planes are tightly packed (row length
// equals the plane width).
class EncoderWatermark {
public:
    virtual ~EncoderWatermark() = default;
    // The low-light brightness adjustment of a luma plane.
    virtual void brightnessAdjustWithYUVData(uint8_t *y, int32_t width, int32_t height) = 0;
    // The date-time text on the luma plane.
    virtual void addWaterMark(uint8_t *y, int32_t width, int32_t height) = 0;
    // The logo on the three planes of an I420 frame.
    virtual void addLogoWaterMarkWithYBuf(uint8_t *y, uint8_t *u, uint8_t *v, int32_t width, int32_t height) = 0;
};

// The application's millisecond tick that stamps every frame handed on,
// and the steady time the live encoder paces its frames by (tests step it).
class EncoderClock {
public:
    virtual ~EncoderClock() = default;
    virtual uint32_t getCurrentTicket() = 0;
    virtual std::chrono::steady_clock::time_point paceNow() { return std::chrono::steady_clock::now(); }
};

// Owner of the live encoder (the video manager).
class EncoderOwner {
public:
    virtual ~EncoderOwner() = default;
    virtual Encoder *getEncoder() = 0;
};
