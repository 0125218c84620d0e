// On-demand encoders (see encoder_creator.h for the contract).
#include "encoder_creator.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "capture_log.h"
#include "encoder.h"
#include "h264_session.h"
#include "hardware_encoder_int.h"
#include "medt_hook.h"
#include "software_encoder_int.h"
#include "sys_log.h"

namespace {

// Any level other than 0 to 2 is logged as an error.
constexpr int kLogErr = 3;
constexpr int32_t kOnDemandQp = 31;
// The counter lives in the shared context, so every encoder's calls advance it.
constexpr uint32_t kIdrEveryCalls = 30;  // software calls of all instances between forced IDRs
constexpr int32_t kMaxSide = 8192;
// Rates when no live encoder answers (kbit/s, frames, frames per second).
constexpr OnDemandRates kFallbackRates{512, 30, 15};
// The session counts bit/s; the live encoder keeps kbit/s of 1024 bits.
constexpr int64_t kSessionBitsPerKbit = 1024;

// I420 halves both sides for chroma, so odd sizes are refused. For example, 641x480 and 0x480 are
// both refused.
bool ValidSize(uint64_t w, uint64_t h) { return w > 0 && h > 0 && w <= kMaxSide && h <= kMaxSide && w % 2 == 0 && h % 2 == 0; }

// Handles are map keys as decimal strings, so handle 42 becomes "42".
std::string HandleKey(uint64_t handle) {
    char key[24];
    snprintf(key, sizeof(key), "%llu", static_cast<unsigned long long>(handle));
    return key;
}

// x264 on the caller's thread; one call at a time per encoder.
class H264SoftwareEncoder final : public H264Encoder {
public:
    // The constructor is private. A failed open yields null, and the creator then returns handle
    // 0.
    static std::shared_ptr<H264SoftwareEncoder> make(OnDemandContext *ctx, int32_t w, int32_t h) {
        auto e = std::shared_ptr<H264SoftwareEncoder>(new H264SoftwareEncoder(ctx, w, h));
        if (!e->open()) return nullptr;
        return e;
    }
    ~H264SoftwareEncoder() override { close(); }

    // Returns -1 for a null argument or an encode failure, 0 when no unit came out, and 1 with out
    // pointing at the encoder's buffer, which the next call rebuilds.
    int64_t encodeOneFrameWithNeedIFrame(uint8_t *needIFrame, const uint8_t *yuv, uint64_t, uint8_t **out,
                                         uint64_t *outLen) override {
        if (needIFrame == nullptr || yuv == nullptr || out == nullptr || outLen == nullptr) return -1;
        std::lock_guard<std::mutex> g(mu_);
        // A generation bump from adjustEncoderParamWithHandle reopens x264 with the owner's
        // current rates before this frame is encoded.
        if (generation_ != ctx_->rateGeneration.load(std::memory_order_acquire)) retune();
        // A failed reopen leaves no codec, so the call fails.
        if (x264_ == nullptr) return -1;
        const size_t luma = static_cast<size_t>(frameWidth_) * frameHeight_;
        memcpy(pic_.img.plane[0], yuv, luma);
        memcpy(pic_.img.plane[1], yuv + luma, luma / 2);  // U and V: the picture's planes are contiguous
        // fetch_add returns the old value, so adding 1 numbers calls from 1. Call 30 of all
        // encoders together gets an IDR even with a request flag of 0.
        const uint32_t call = ctx_->calls.fetch_add(1, std::memory_order_relaxed) + 1;
        // A pending IDR from a reopen stays requested until an IDR unit actually comes out.
        const bool want = *needIFrame != 0 || call % kIdrEveryCalls == 0 || idrPending_;
        pic_.i_type = want ? X264_TYPE_IDR : X264_TYPE_AUTO;
        pic_.i_pts = pts_++;
        x264_nal_t *nals = nullptr;
        int count = 0;
        x264_picture_t picOut;
        if (x264_encoder_encode(x264_, &nals, &count, &pic_, &picOut) < 0 || count < 1) return -1;
        bool idr = false;
        // Keeps the slices and, in front of an IDR, the parameter sets, and reports whether the
        // unit holds an IDR slice.
        const uint32_t len = body_.build(nals, count, &idr);
        // No unit: no frame, and the caller's request stays as it was.
        if (len == 0) return 0;
        if (idr) idrPending_ = false;
        *needIFrame = idr ? 1 : 0;
        *out = const_cast<uint8_t *>(body_.data());
        *outLen = len;
        return 1;
    }

    // x264 applies neither a new key interval nor a new frame rate to a
    // running encoder: the codec is opened again, and its next frame is an
    // IDR picture.
    void adjustEncoderParam() override {
        std::lock_guard<std::mutex> g(mu_);
        retune();
    }

private:
    H264SoftwareEncoder(OnDemandContext *ctx, int32_t w, int32_t h) : ctx_(ctx), frameWidth_(w), frameHeight_(h) {}

    // The generation is read before the rates, so a bump that lands between the two leaves a stale
    // generation and the next encode reopens again.
    bool open() {
        generation_ = ctx_->rateGeneration.load(std::memory_order_acquire);
        const OnDemandRates r = ctx_->rates();
        if (OnDemand_FillX264Param(&param_, frameWidth_, frameHeight_, r) != 0) return false;
        x264_ = x264_encoder_open(&param_);
        if (x264_ == nullptr) {
            CaptureLog(kLogErr, "on-demand x264 open failed: %dx%d %d fps %d kbit/s key interval %d", frameWidth_,
                       frameHeight_, r.framerate, r.bitrate, r.keyInterval);
            return false;
        }
        // The picture is allocated once and kept across reopens, since the size never changes.
        if (!picAllocated_) {
            x264_picture_init(&pic_);
            // If the picture allocation fails, the codec just opened is closed again so nothing
            // stays half open.
            if (x264_picture_alloc(&pic_, X264_CSP_I420, frameWidth_, frameHeight_) != 0) {
                close();
                return false;
            }
            picAllocated_ = true;
        }
        pic_.i_type = X264_TYPE_AUTO;
        return true;
    }
    // Each handle is reset after release, so a second call does nothing.
    void close() {
        if (x264_ != nullptr) x264_encoder_close(x264_);
        x264_ = nullptr;
        if (picAllocated_) x264_picture_clean(&pic_);
        picAllocated_ = false;
    }
    void retune() {
        if (x264_ != nullptr) x264_encoder_close(x264_);
        x264_ = nullptr;
        open();
        // The next unit after a reopen must be an IDR picture.
        idrPending_ = true;
    }

    OnDemandContext *const ctx_;
    const int32_t frameWidth_;
    const int32_t frameHeight_;
    std::mutex mu_;
    x264_param_t param_{};
    x264_picture_t pic_{};
    bool picAllocated_ = false;
    x264_t *x264_ = nullptr;
    SwEncBody body_;
    int64_t pts_ = 0;
    uint32_t generation_ = 0;
    bool idrPending_ = false;
};

// An H.264 session per encoder; output on the session's thread.
class H264HardwareEncoder final : public H264Encoder {
public:
    // The handle is passed in so each output unit can be tagged with its encoder.
    static std::shared_ptr<H264HardwareEncoder> make(OnDemandContext *ctx, int32_t w, int32_t h, uint64_t handle) {
        auto e = std::shared_ptr<H264HardwareEncoder>(new H264HardwareEncoder(ctx, w, h, handle));
        if (!e->open()) return nullptr;
        return e;
    }
    // The session's thread is joined: no output after.
    ~H264HardwareEncoder() override { session_.reset(); }

    // Output comes later through the sink, so the out pointers go unused and the call returns
    // MEDT_ENCODE_ASYNC.
    int64_t encodeOneFrameWithNeedIFrame(uint8_t *needIFrame, const uint8_t *yuv, uint64_t timeStamp, uint8_t **,
                                         uint64_t *) override {
        if (needIFrame == nullptr || yuv == nullptr) return -1;
        std::lock_guard<std::mutex> g(mu_);
        if (generation_ != ctx_->rateGeneration.load(std::memory_order_acquire)) retune();
        // Each frame advances the time by the timescale over the creation frame rate. For example,
        // 10000 / 15 gives 666 ticks.
        const int64_t next = curTime_ + static_cast<int64_t>(static_cast<double>(kHwEncTimescale) / frameRate_);
        // The session copies the picture: nothing is left to release on any path.
        const int32_t status = session_->encodeFrame(yuv, next, kHwEncTimescale, *needIFrame != 0,
                                                     reinterpret_cast<void *>(static_cast<uintptr_t>(timeStamp)));
        if (status != kH264SessionOk) return -1;
        // The time advances only when the session accepted the frame.
        curTime_ = next;
        return MEDT_ENCODE_ASYNC;
    }

    void adjustEncoderParam() override {
        std::lock_guard<std::mutex> g(mu_);
        retune();
    }

private:
    H264HardwareEncoder(OnDemandContext *ctx, int32_t w, int32_t h, uint64_t handle)
        : ctx_(ctx), frameWidth_(w), frameHeight_(h), encoderHandle_(handle) {}

    bool open() {
        generation_ = ctx_->rateGeneration.load(std::memory_order_acquire);
        const OnDemandRates r = ctx_->rates();
        frameRate_ = r.framerate;
        int32_t status = 0;
        session_ = H264Session::create(
            frameWidth_, frameHeight_,
            [this](void *ref, int32_t st, const H264SessionSample *s) { extractData(ref, st, s); }, &status);
        if (session_ != nullptr) status = setRates(r);
        if (session_ != nullptr && status == kH264SessionOk) status = session_->prepareToEncodeFrames();
        if (session_ == nullptr || status != kH264SessionOk) {
            CaptureLog(kLogErr, "on-demand H.264 session failed (%d): %dx%d %d fps %d kbit/s key interval %d", status,
                       frameWidth_, frameHeight_, r.framerate, r.bitrate, r.keyInterval);
            session_.reset();
            return false;
        }
        return true;
    }
    // Stops at the first refused property, so the properties after it are left unset.
    int32_t setRates(const OnDemandRates &r) {
        const struct {
            H264SessionProperty key;
            int64_t value;
        } props[] = {
            {H264SessionProperty::kMaxKeyFrameInterval, r.keyInterval},
            {H264SessionProperty::kMaxFrameDelayCount, 0},
            {H264SessionProperty::kExpectedFrameRate, frameRate_},  // the creation's rate, kept
            {H264SessionProperty::kAverageBitRate, int64_t{r.bitrate} * kSessionBitsPerKbit},
            {H264SessionProperty::kAllowFrameReordering, 0},
        };
        for (const auto &p : props) {
            const int32_t status = session_->setProperty(p.key, p.value);
            if (status != kH264SessionOk) return status;
        }
        return kH264SessionOk;
    }
    // Only the properties are sent again and the session stays open. A refusal is logged and
    // encoding goes on.
    void retune() {
        generation_ = ctx_->rateGeneration.load(std::memory_order_acquire);
        const OnDemandRates r = ctx_->rates();
        const int32_t status = setRates(r);
        if (status != kH264SessionOk) {
            CaptureLog(kLogErr, "on-demand H.264 session refused rates (%d): %d kbit/s key interval %d", status,
                       r.bitrate, r.keyInterval);
        }
    }
    // The session's thread.
    void extractData(void *ref, int32_t status, const H264SessionSample *s) {
        // Failed samples and samples arriving with no sink are dropped.
        if (status != kH264SessionOk || s == nullptr || ctx_->sink == nullptr) return;
        HwEncFrame f;
        if (!out_.extractData(s->avcC, s->avcCLen, s->data, s->dataLen, &f)) return;
        // The reference turns back into the caller's time stamp.
        ctx_->sink->asynSendH264NalData(f.nal, f.nalLen, f.count, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(ref)),
                                        f.key, encoderHandle_);
    }

    OnDemandContext *const ctx_;
    const int32_t frameWidth_;
    const int32_t frameHeight_;
    const uint64_t encoderHandle_;
    std::mutex mu_;
    int32_t frameRate_ = 0;
    int64_t curTime_ = 0;  // timescale 10000
    uint32_t generation_ = 0;
    HwEncAssembler out_;   // the session's thread
    // Declared last, so it is also destroyed first even without the explicit reset.
    std::unique_ptr<H264Session> session_;  // last: its thread ends first
};

}  // namespace

int OnDemand_FillX264Param(x264_param_t *param, int32_t width, int32_t height, const OnDemandRates &rates) {
    // x264 counts kbit/s of 1000 bits; the live encoder's figure goes in as it is.
    if (SwEnc_FillParam(param, width, height, rates.framerate, rates.bitrate, rates.keyInterval, 0) != 0) return -1;
    // The constant QP is set after the shared fill, so it overrides whatever the fill chose.
    param->rc.i_qp_constant = kOnDemandQp;
    return 0;
}

// Falls back on the whole set when there is no owner or no live encoder. Otherwise each
// nonpositive field is replaced on its own, so a live bit rate of 0 at 20 fps gives 512 kbit/s at
// 20 fps.
OnDemandRates OnDemandContext::rates() const {
    Encoder *live = owner != nullptr ? owner->getEncoder() : nullptr;
    if (live == nullptr) return kFallbackRates;
    OnDemandRates r{live->getBitrate(), live->getKeyFrameInterval(), live->getFramerate()};
    if (r.bitrate <= 0) r.bitrate = kFallbackRates.bitrate;
    if (r.keyInterval <= 0) r.keyInterval = kFallbackRates.keyInterval;
    if (r.framerate <= 0) r.framerate = kFallbackRates.framerate;
    return r;
}

EncoderCreator::EncoderCreator(OnDemandKind kind, EncoderOwner *owner, OnDemandNalSink *sink) : kind_(kind) {
    ctx_.owner = owner;
    ctx_.sink = sink;
    encoders_.reserve(3);
}

// Encoders still held by an encode that is in progress outlive the map and are destroyed when that
// encode returns.
EncoderCreator::~EncoderCreator() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    encoders_.clear();
}

// Handle 0 always means failure.
uint64_t EncoderCreator::createEncoderWithWidth(uint64_t width, uint64_t height) {
    if (!ValidSize(width, height)) {
        SysLog_Write("EncoderCreator refused a h264 encoder of %llux%llu", static_cast<unsigned long long>(width),
                     static_cast<unsigned long long>(height));
        return 0;
    }
    uint64_t handle = 0;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        // Handles start at 1 and keep rising. A failed creation still uses up its number.
        handle = ++encoderFlag_;
        std::shared_ptr<H264Encoder> enc;
        if (kind_ == OnDemandKind::kSoftware) {
            enc = H264SoftwareEncoder::make(&ctx_, static_cast<int32_t>(width), static_cast<int32_t>(height));
        } else {
            enc = H264HardwareEncoder::make(&ctx_, static_cast<int32_t>(width), static_cast<int32_t>(height), handle);
        }
        if (enc == nullptr) handle = 0;
        else encoders_[HandleKey(handle)] = std::move(enc);
    }
    // Logs outside the lock.
    if (handle == 0) {
        SysLog_Write("EncoderCreator could not create a h264 encoder of %llux%llu",
                     static_cast<unsigned long long>(width), static_cast<unsigned long long>(height));
        return 0;
    }
    SysLog_Write("EncoderCreator create a h264 encoder, handle[%llu]", static_cast<unsigned long long>(handle));
    return handle;
}

// Returns a shared copy, so the encode runs without the creator's lock and a concurrent close
// cannot destroy the encoder under it.
std::shared_ptr<H264Encoder> EncoderCreator::find(uint64_t handle) {
    std::lock_guard<std::recursive_mutex> g(lock_);
    auto it = encoders_.find(HandleKey(handle));
    return it == encoders_.end() ? nullptr : it->second;
}

int64_t EncoderCreator::encodeOneFrameWithHandle(uint64_t handle, uint8_t *needIFrame, const uint8_t *yuv420Frame,
                                                 uint64_t timeStamp, uint8_t **h264Frame, uint64_t *h264FrameLen) {
    std::shared_ptr<H264Encoder> enc = find(handle);
    if (enc == nullptr) return -1;
    return enc->encodeOneFrameWithNeedIFrame(needIFrame, yuv420Frame, timeStamp, h264Frame, h264FrameLen);
}

// Returns 0 whether or not the handle existed.
int64_t EncoderCreator::closeEncoderWithHandle(uint64_t handle) {
    SysLog_Write("EncoderCreator close a h264 encoder, handle[%llu]", static_cast<unsigned long long>(handle));
    std::shared_ptr<H264Encoder> gone;
    {
        std::lock_guard<std::recursive_mutex> g(lock_);
        auto it = encoders_.find(HandleKey(handle));
        if (it == encoders_.end()) return 0;
        gone = std::move(it->second);
        encoders_.erase(it);
    }
    // Destroyed here, outside the lock, unless an encode still holds it.
    return 0;
}

// The handle is only logged. The bump reaches every encoder of this creator, and each retunes on
// its next encode.
void EncoderCreator::adjustEncoderParamWithHandle(uint64_t handle) {
    SysLog_Write("EncoderCreator adjustEncoderParam, handle[%llu]", static_cast<unsigned long long>(handle));
    ctx_.rateGeneration.fetch_add(1, std::memory_order_acq_rel);
}

// Counts the encoders still in the map.
size_t EncoderCreator::openCount() {
    std::lock_guard<std::recursive_mutex> g(lock_);
    return encoders_.size();
}
