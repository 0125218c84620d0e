// What the live encoders share (see live_encoder_base.h for the contract).
#include "live_encoder_base.h"

#include <algorithm>
#include <cstring>

#include "capture_log.h"

namespace {

// CaptureLog levels.
constexpr int kLogInfo = 1;
constexpr int kLogErr = 3;
constexpr int32_t kCamera = 0;
constexpr int32_t kStream = 0;

size_t I420Size(int32_t w, int32_t h) { return static_cast<size_t>(w) * static_cast<size_t>(h) * 3 / 2; }

}  // namespace

bool LiveEncoderBase::sizeRefused(int32_t width, int32_t height) {
    if (width > 0 && height > 0 && width % 2 == 0 && height % 2 == 0) return false;
    CaptureLog(kLogErr, "encoder size %dx%d refused", width, height);
    return true;
}

LiveEncoderBase::LiveEncoderBase(const SoftwareEncoderPorts &ports, const char *queueName)
    : ports_(ports), queue_(std::make_unique<DispatchQueue>(queueName)) {
    Cos_MutexCreate(&lock_);
}

LiveEncoderBase::~LiveEncoderBase() { Cos_MutexDelete(&lock_); }

void LiveEncoderBase::setInitial(int32_t width, int32_t height, int32_t maxQuanlity, int32_t bitrate,
                                 int32_t framerate, int32_t keyInterval) {
    frameWidth_ = width;
    frameHeight_ = height;
    frameRate_ = framerate;
    bitRate_ = bitrate;
    keyInterval_ = keyInterval;
    imageQuality_ = maxQuanlity;
    allocFrameBuffers();
}

bool LiveEncoderBase::openOnQueue() {
    bool made = false;
    queue_->sync([&made, this] { made = openCodec(); });
    return made;
}

void LiveEncoderBase::shutdown() {
    queue_->sync([this] {
        stopTimer();
        destoryEncoder();
    });
    queue_->stopAndDrain();
}

void LiveEncoderBase::allocFrameBuffers() {
    CosLockGuard g(&lock_);
    const size_t size = I420Size(frameWidth_, frameHeight_);
    curFrame_.assign(size, 0);
    prep_.oldYuvBuf.assign(size, 0);
    prep_.packBuf.clear();
    prep_.packBuf.shrink_to_fit();
    curReady_ = false;
    tickBuf_.assign(size, 0);  // the queue's; callers hold the queue or run before it
}

void LiveEncoderBase::startTimer() {
    if (timerOn_) return;
    const int32_t fps = frameRate_;
    if (fps <= 0) {
        CaptureLog(kLogErr, "encode tick not started: frame rate %d", fps);
        return;
    }
    due_ = Clock::time_point{};  // the first frame goes at once
    lastWaited_ = false;
    timerOn_.store(true, std::memory_order_release);
}

void LiveEncoderBase::stopTimer() {
    wake_.cancel();
    timerOn_.store(false, std::memory_order_release);
}

void LiveEncoderBase::kick() {
    if (ports_.manualTicks || !timerOn_.load(std::memory_order_acquire)) return;
    if (kickQueued_.exchange(true, std::memory_order_acq_rel)) return;  // the queued tick takes this frame too
    if (!queue_->async([this] {
            kickQueued_.store(false, std::memory_order_release);
            pacedTick(false);
        })) {
        kickQueued_.store(false, std::memory_order_release);
    }
}

void LiveEncoderBase::pacedTick(bool woken) {
    const int32_t fps = frameRate_;
    if (!timerOn_ || fps <= 0) return;
    const auto period = std::chrono::nanoseconds(1000000000LL / fps);
    const auto now = ports_.clock != nullptr ? ports_.clock->paceNow() : Clock::now();
    // A frame may go from nearly a period before its due time: a camera at
    // the frame rate is encoded on arrival through that much jitter (a frame
    // right after a late one included), and still no second holds more than
    // the frame rate and one.
    const auto earliest = due_ - (period - period / 16);
    if (now < earliest) {
        // Too soon after the last frame sent. A short wait is made once: the
        // wake takes whatever frame is newest then. A longer one, or one
        // right after a frame that waited, would keep every later frame of
        // an even camera waiting as well: this frame is left to the next
        // one, and a late wake sends it only if no newer frame came.
        const bool hold = !lastWaited_ && earliest - now <= period / 4;
        const auto at = hold ? earliest : due_ + period / 2;
        if (!wake_.active() || at < wakeAt_) {
            wakeAt_ = at;
            wake_ = queue_->startTimer(at - now, std::chrono::nanoseconds(0), [this] { pacedTick(true); });
        }
        return;
    }
    if (!tick()) return;
    wake_.cancel();  // the frame it waited for, or a newer one, is sent
    lastWaited_ = woken;
    due_ = std::max(due_, now) + period;
    pacedTicks_.fetch_add(1, std::memory_order_relaxed);
    if (woken) wokenTicks_.fetch_add(1, std::memory_order_relaxed);
}

void LiveEncoderBase::start() {
    queue_->async([this] {
        {
            CosLockGuard g(&lock_);
            lastFrameCount_ = curFrameCount_ = 0;
        }
        idrPending_ = true;
        streamtype_ |= kStreamEncoded;
        startTimer();
    });
}

void LiveEncoderBase::stop() {
    queue_->async([this] {
        if ((streamtype_ &= ~kStreamEncoded) == 0) stopTimer();
    });
}

void LiveEncoderBase::startGetRawVideo() {
    queue_->async([this] {
        startTimer();
        streamtype_ |= kStreamRaw;
    });
}

void LiveEncoderBase::stopGetRawVideo() {
    queue_->async([this] {
        if ((streamtype_ &= ~kStreamRaw) == 0) stopTimer();
    });
}

void LiveEncoderBase::pause() {
    queue_->async([this] { ispause_ = true; });
}

void LiveEncoderBase::resume() {
    queue_->async([this] { ispause_ = false; });
}

void LiveEncoderBase::forceEncodeIDRFrame() {
    queue_->async([this] { idrPending_ = true; });
}

void LiveEncoderBase::AdjustEncoderParamFramerate(int32_t framerate, int32_t bitrate, int32_t keyInterval,
                                                  int32_t imageQuanlity) {
    queue_->async([=, this] {
        // A frame rate of 0 (or below) ignores the whole request.
        if (framerate <= 0) return;
        const bool newRate = framerate != frameRate_;
        const bool newKeyInterval = keyInterval != keyInterval_;
        bitRate_ = bitrate;
        imageQuality_ = imageQuanlity;
        keyInterval_ = keyInterval;
        frameRate_ = framerate;
        applyRates(newRate, newKeyInterval);
        if (newRate) due_ = Clock::time_point{};  // the new pace starts with the next frame
    });
}

void LiveEncoderBase::changeResolutionWithWidth(int32_t width, int32_t height, int32_t framerate, int32_t bitrate,
                                                int32_t keyInterval, int32_t imageQuanlity) {
    if (sizeRefused(width, height)) return;
    queue_->sync([=, this] {
        destoryEncoder();
        {
            CosLockGuard g(&lock_);
            isYUVBufAvailable_ = false;
            frameWidth_ = width;
            frameHeight_ = height;
            allocFrameBuffers();
        }
        frameRate_ = framerate;
        bitRate_ = bitrate;
        keyInterval_ = keyInterval;
        imageQuality_ = imageQuanlity;
        openCodec();
        idrPending_ = true;
        due_ = Clock::time_point{};
    });
}

bool LiveEncoderBase::timerRunning() {
    bool on = false;
    queue_->sync([&] { on = timerOn_; });
    return on;
}

bool LiveEncoderBase::GetOneFrameToDetectWithFrameData(std::vector<uint8_t> &frameData, int32_t *width,
                                                       int32_t *height) {
    CosLockGuard g(&lock_);
    if (!curReady_) return false;
    frameData.assign(curFrame_.begin(), curFrame_.end());
    *width = frameWidth_;
    *height = frameHeight_;
    return true;
}

bool LiveEncoderBase::GetOneFrameToPictureWithFrameData(std::vector<uint8_t> &frameData, int32_t *width,
                                                        int32_t *height) {
    return GetOneFrameToDetectWithFrameData(frameData, width, height);
}

void LiveEncoderBase::logRefusedFrame(const char *why, const CameraFrame &frame) {
    ++refusedCount_;
    if (refusedWhy_ == why) return;
    refusedWhy_ = why;
    CaptureLog(kLogErr, "camera frame refused (%s): %dx%d stride %d fourcc 0x%08x", why, frame.width,
               frame.height, frame.stride, frame.fourcc);
}

void LiveEncoderBase::recvOutputSampleBuffer(const CameraFrame &frame) {
    bool ready = false;
    {
        CosLockGuard g(&lock_);
        ++curFrameCount_;
        curReady_ = expandVideoBufferAndAddWater(frame);
        ready = curReady_;
        if (curReady_) {
            if (refusedWhy_ != nullptr) {
                CaptureLog(kLogInfo, "camera frames accepted again after %u refused", refusedCount_);
                refusedWhy_ = nullptr;
                refusedCount_ = 0;
            }
            isYUVBufAvailable_ = true;
        }
    }
    // A frame that could not be prepared is skipped by the tick anyway.
    if (ready) kick();
}

bool LiveEncoderBase::expandVideoBufferAndAddWater(const CameraFrame &frame) {
    const char *why = EncPrep_Frame(frame, frameWidth_, frameHeight_, curFrame_.data(), prep_, ports_.watermark,
                                    useBrightness());
    if (why != nullptr) logRefusedFrame(why, frame);
    return why == nullptr;
}

void LiveEncoderBase::EncodeAndSend() {
    if (!queue_->isCurrent()) {
        queue_->sync([this] { EncodeAndSend(); });
        return;
    }
    tick();
}

bool LiveEncoderBase::tick() {
    if (!isYUVBufAvailable_ || ispause_) return false;
    {
        CosLockGuard g(&lock_);
        if (curFrameCount_ == lastFrameCount_) return false;
        lastFrameCount_ = curFrameCount_;
        // A frame that could not be prepared is skipped, never replaced by
        // what the buffer held before nor sent as the camera gave it.
        if (!curReady_ || curFrame_.size() != tickBuf_.size()) return false;
        memcpy(tickBuf_.data(), curFrame_.data(), tickBuf_.size());
    }
    const int32_t streams = streamtype_;
    if ((streams & kStreamRaw) != 0 && ports_.sink != nullptr) {
        const uint32_t ts = ports_.clock != nullptr ? ports_.clock->getCurrentTicket() : 0;
        ports_.sink->sendYUVVideoStream(tickBuf_.data(), static_cast<uint32_t>(tickBuf_.size()), ts, kCamera,
                                        kStream);
    }
    if ((streams & kStreamEncoded) != 0) encodeTickFrame();
    return true;
}
