// Pieces of the software encoder shared with its tests and benchmark: the
// codec parameters (so that a bare libx264 can be opened with the very same
// record) and the access-unit builder.
#pragma once

#include <cstdint>
#include <vector>

#include <x264.h>

#include "encoder.h"
#include "encoder_ports.h"

// Scratch buffers of the frame preparation, kept between frames.
struct EncPrepScratch {
    std::vector<uint8_t> oldYuvBuf;  // a differently sized camera picture, converted
    std::vector<uint8_t> packBuf;    // packed rows of a cropped or padded camera frame
};

// Prepares one camera frame into dst, an I420 picture of W x H (both the
// live encoders do it the same way): converted to 4:2:0 (a smaller camera
// picture centred on black, Y 0 and U/V 128; a larger one cropped to its
// centre), then the brightness adjustment when it is on, then the date-time
// text, then the logo. Returns null, or the reason of a refusal ("size",
// "pixel format", "stride"); dst is then untouched.
const char *EncPrep_Frame(const CameraFrame &frame, int32_t W, int32_t H, uint8_t *dst, EncPrepScratch &scratch,
                          EncoderWatermark *watermark, bool useBrightness);

// Initial capacity of the access-unit buffer: a 720p key frame at the rates
// in use fits, so steady encoding never grows it.
constexpr uint32_t kSwEncBodyInitial = 262144;

// Fills the live stream's x264 parameters: preset "veryfast", tune
// "zerolatency", baseline profile, one thread, no B-frames, no CABAC, average
// bit rate held by a one-second VBV buffer (so that a new bit rate takes
// effect on reconfiguration), intra refresh instead of periodic IDR
// pictures, Annex B output, I420 input, the level left to x264.
// Rates as the encoder keeps them (kbit/s, frames per second, frames).
// Returns 0, or -1 when x264 refuses the preset or profile.
int SwEnc_FillParam(x264_param_t *param, int32_t width, int32_t height, int32_t framerate, int32_t bitrate,
                    int32_t keyInterval, int32_t imageQuality);

// The output access unit. NAL units are appended with 4-byte start codes;
// the buffer only grows (to twice its capacity plus the NAL's size when a
// NAL does not fit).
class SwEncBody {
public:
    SwEncBody() : buf_(kSwEncBodyInitial) {}

    // Appends one NAL unit (payload with its start code) at length n; a
    // 3-byte start code gets a leading zero. Returns the bytes appended.
    uint32_t copyTo264Buf(uint32_t n, const x264_nal_t &nal);

    // Builds the access unit of one encode call from length 0: slices of
    // type 1 are kept; an IDR slice (type 5) is preceded by the last
    // sequence (7) and picture (8) parameter sets seen before it; parameter
    // sets anywhere else and every other NAL type are dropped. Returns the
    // length; *idr tells whether an IDR slice went in.
    uint32_t build(const x264_nal_t *nals, int count, bool *idr);

    const uint8_t *data() const { return buf_.data(); }
    uint32_t capacity() const { return static_cast<uint32_t>(buf_.size()); }

private:
    void grow(uint64_t newCapacity, uint32_t keep);
    std::vector<uint8_t> buf_;
};
