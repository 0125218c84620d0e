// The H.264 compression session: what the live and on-demand "hardware"
// encoders drive. Frames go in as I420 pictures; compressed frames come out
// asynchronously, on the session's own thread, through the output callback:
// each sample holds the frame's NAL units, every one behind a 4-byte
// big-endian length (ISO/IEC 14496-15 sample format, length size 4), and the
// session's format description, an "avcC" decoder configuration record with
// the sequence and picture parameter sets. Backed by libx264 (baseline, one
// slice per frame, no frame reordering, no frame delay).
//
// Contract.
//  - Properties are set before or between frames. Those set before the
//    first frame (or before prepareToEncodeFrames) apply when the encoder
//    opens; afterwards the average bit rate applies to the next frame, and a
//    new key-frame interval or frame rate reopens the encoder at the next
//    frame, which is then a key frame with (possibly) new parameter sets.
//  - encodeFrame copies the picture and queues it (at most kH264SessionQueue
//    frames wait; beyond that it refuses); the callback gets the caller's
//    source-frame reference back with the frame's output. Frames come out in
//    the order they went in, one sample per frame.
//  - invalidate (and the destructor) drops the frames still waiting, waits
//    for a callback in progress and joins the thread: after it returns no
//    callback runs. It must not be called from the callback itself.
//  - One lock guards the queue and the pending properties; a second one
//    x264 (used by the session's thread, and by prepareToEncodeFrames
//    before it); the output buffers belong to the thread. The callback runs
//    without either lock, so it may take locks of its own.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

// Status codes (0 success).
constexpr int32_t kH264SessionOk = 0;
constexpr int32_t kH264SessionErrParam = -12902;        // bad argument or property value
constexpr int32_t kH264SessionErrUnsupported = -12900;  // property the session does not offer
constexpr int32_t kH264SessionErrInvalid = -12903;      // invalidated session
constexpr int32_t kH264SessionErrBusy = -12904;         // too many frames waiting
constexpr int32_t kH264SessionErrEncoder = -12911;      // the encoder failed

// Frames that may wait for the session's thread.
constexpr uint32_t kH264SessionQueue = 8;

enum class H264SessionProperty {
    kMaxKeyFrameInterval,   // frames; > 0
    kMaxFrameDelayCount,    // only 0 is offered
    kExpectedFrameRate,     // frames per second; > 0
    kAverageBitRate,        // bit/s; > 0 (until set: constant quality)
    kAllowFrameReordering,  // only 0 (false) is offered
};

// One compressed frame, valid during the callback only.
struct H264SessionSample {
    const uint8_t *data = nullptr;  // length-prefixed NAL units
    uint32_t dataLen = 0;
    const uint8_t *avcC = nullptr;  // the format description's decoder configuration record
    uint32_t avcCLen = 0;
    int64_t pts = 0;            // presentation time as given, in the timescale given
    int32_t timescale = 0;
    bool keyFrame = false;
};

// (source-frame reference, status, sample or null on failure).
using H264SessionOutput = std::function<void(void *sourceFrameRef, int32_t status, const H264SessionSample *sample)>;

struct H264SessionState;

class H264Session {
public:
    // A session for width x height (positive, even). Null with *status set
    // when it cannot be made.
    static std::unique_ptr<H264Session> create(int32_t width, int32_t height, H264SessionOutput output,
                                               int32_t *status);
    ~H264Session();
    H264Session(const H264Session &) = delete;
    H264Session &operator=(const H264Session &) = delete;

    int32_t setProperty(H264SessionProperty key, int64_t value);
    // Opens the encoder now with the properties set so far (the first frame
    // does it otherwise), so a failure shows before frames are sent.
    int32_t prepareToEncodeFrames();
    // Queues one tightly packed I420 picture of the session's size.
    int32_t encodeFrame(const uint8_t *i420, int64_t pts, int32_t timescale, bool forceKeyFrame,
                        void *sourceFrameRef);
    // Waits until every queued frame has come out.
    void completeFrames();
    void invalidate();

    int32_t width() const;
    int32_t height() const;

private:
    explicit H264Session(std::shared_ptr<H264SessionState> state);
    std::shared_ptr<H264SessionState> state_;
};
