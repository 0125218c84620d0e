// The H.264 compression session over libx264 (see h264_session.h).
#include "h264_session.h"

#include <x264.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <pthread.h>

namespace {

constexpr int32_t kDefaultKeyInterval = 250;  // frames, x264's own default
constexpr int32_t kDefaultFrameRate = 30;     // frames per second
constexpr float kDefaultCrf = 23;             // constant quality until a bit rate is set
constexpr int64_t kMaxBitRate = 200000000;    // bit/s; well past any H.264 level in use
constexpr int64_t kMaxCount = 100000;         // key interval and frame rate bound

struct Props {
    int32_t keyInterval = kDefaultKeyInterval;
    int32_t frameRate = kDefaultFrameRate;
    int64_t bitRate = 0;  // bit/s, 0 constant quality
};

struct Job {
    std::vector<uint8_t> picture;
    int64_t pts = 0;
    int32_t timescale = 0;
    bool forceKey = false;
    void *ref = nullptr;
};

// Big-endian 16-bit length, then the bytes.
void PutParameterSet(std::vector<uint8_t> &out, const uint8_t *p, size_t n) {
    out.push_back(static_cast<uint8_t>(n >> 8));
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), p, p + n);
}

}  // namespace

struct H264SessionState {
    int32_t width = 0;
    int32_t height = 0;
    H264SessionOutput output;

    std::mutex mu;
    std::condition_variable cv;
    std::deque<Job> jobs;         // guarded by mu
    Props wanted;                 // guarded by mu: the properties set
    bool stop = false;            // guarded by mu
    bool busy = false;            // guarded by mu: a frame is being encoded
    bool invalidated = false;     // guarded by mu
    std::thread thread;
    std::mutex openMu;            // x264 set-up: the thread, or prepareToEncodeFrames before it runs

    // Under openMu (x264 set-up and use: the thread, or prepareToEncodeFrames).
    x264_t *x264 = nullptr;
    Props open;                   // the properties x264 was opened or last tuned with
    int64_t frameNo = 0;
    std::vector<uint8_t> avcC;

    // The thread's own: the output of the frame being handed on.
    std::vector<uint8_t> outSample;
    std::vector<uint8_t> outAvcC;

    int32_t openEncoder(const Props &p);
    int32_t applyProps(const Props &p);
    void encode(Job &job);
    int32_t encodeLocked(Job &job, const Props &p, bool *key);
    void run();
    void closeEncoder() {
        if (x264 != nullptr) x264_encoder_close(x264);
        x264 = nullptr;
    }
};

int32_t H264SessionState::openEncoder(const Props &p) {
    closeEncoder();
    x264_param_t param;
    if (x264_param_default_preset(&param, "veryfast", "zerolatency") != 0) return kH264SessionErrEncoder;
    param.i_threads = 1;
    param.b_sliced_threads = 0;
    param.i_slice_count = 1;  // one slice per frame
    param.i_width = width;
    param.i_height = height;
    param.i_csp = X264_CSP_I420;
    param.i_bframe = 0;  // no frame reordering
    param.b_vfr_input = 0;
    param.i_fps_num = static_cast<uint32_t>(p.frameRate);
    param.i_fps_den = 1;
    param.i_keyint_max = p.keyInterval;
    param.b_intra_refresh = 0;  // periodic IDR pictures, as a hardware session makes them
    param.b_annexb = 0;         // 4-byte big-endian lengths in place of start codes
    param.b_repeat_headers = 0; // parameter sets only in the format description
    param.i_level_idc = -1;
    param.i_log_level = X264_LOG_ERROR;
    if (p.bitRate > 0) {
        // The session counts bit/s, x264 kbit/s (of 1000 bits).
        const int kbit = static_cast<int>((p.bitRate + 999) / 1000);
        param.rc.i_rc_method = X264_RC_ABR;
        param.rc.i_bitrate = kbit;
        // With a VBV buffer from the start x264 honours a later bit rate.
        param.rc.i_vbv_max_bitrate = kbit;
        param.rc.i_vbv_buffer_size = kbit;
    } else {
        param.rc.i_rc_method = X264_RC_CRF;
        param.rc.f_rf_constant = kDefaultCrf;
    }
    if (x264_param_apply_profile(&param, "baseline") != 0) return kH264SessionErrEncoder;
    x264 = x264_encoder_open(&param);
    if (x264 == nullptr) return kH264SessionErrEncoder;

    // The format description: an avcC record of the one SPS and one PPS.
    x264_nal_t *nals = nullptr;
    int count = 0;
    if (x264_encoder_headers(x264, &nals, &count) < 0) {
        closeEncoder();
        return kH264SessionErrEncoder;
    }
    const uint8_t *sps = nullptr;
    const uint8_t *pps = nullptr;
    size_t spsLen = 0;
    size_t ppsLen = 0;
    for (int i = 0; i < count; ++i) {
        if (nals[i].i_payload <= 4) continue;
        const uint8_t *body = nals[i].p_payload + 4;  // past the length
        const size_t len = static_cast<size_t>(nals[i].i_payload) - 4;
        if (nals[i].i_type == NAL_SPS) sps = body, spsLen = len;
        if (nals[i].i_type == NAL_PPS) pps = body, ppsLen = len;
    }
    if (sps == nullptr || pps == nullptr || spsLen < 4 || spsLen > 0xFFFF || ppsLen > 0xFFFF) {
        closeEncoder();
        return kH264SessionErrEncoder;
    }
    avcC.clear();
    // version 1, profile, compatibility, level, 0xFF: 4-byte lengths.
    avcC.insert(avcC.end(), {1, sps[1], sps[2], sps[3], 0xFF, 0xE1});
    PutParameterSet(avcC, sps, spsLen);
    avcC.push_back(1);
    PutParameterSet(avcC, pps, ppsLen);
    open = p;
    frameNo = 0;
    return kH264SessionOk;
}

int32_t H264SessionState::applyProps(const Props &p) {
    if (x264 == nullptr || p.keyInterval != open.keyInterval || p.frameRate != open.frameRate ||
        (p.bitRate > 0) != (open.bitRate > 0)) {
        // x264 takes neither a new key interval nor a new frame rate on a
        // running encoder: a new one starts with an IDR picture.
        return openEncoder(p);
    }
    if (p.bitRate != open.bitRate) {
        x264_param_t param;
        x264_encoder_parameters(x264, &param);
        const int kbit = static_cast<int>((p.bitRate + 999) / 1000);
        param.rc.i_bitrate = kbit;
        param.rc.i_vbv_max_bitrate = kbit;
        param.rc.i_vbv_buffer_size = kbit;
        if (x264_encoder_reconfig(x264, &param) < 0) return kH264SessionErrParam;
        open.bitRate = p.bitRate;
    }
    return kH264SessionOk;
}

void H264SessionState::encode(Job &job) {
    Props p;
    {
        std::lock_guard<std::mutex> g(mu);
        p = wanted;
    }
    int32_t status = kH264SessionOk;
    bool key = false;
    {
        // x264 is used under openMu; the output goes out after it, from the
        // thread's own copies, so a callback may take any lock of its own.
        std::lock_guard<std::mutex> g(openMu);
        status = encodeLocked(job, p, &key);
    }
    if (status != kH264SessionOk || outSample.empty()) {
        output(job.ref, status, nullptr);  // a failure, or a dropped frame
        return;
    }
    H264SessionSample s;
    s.data = outSample.data();
    s.dataLen = static_cast<uint32_t>(outSample.size());
    s.avcC = outAvcC.data();
    s.avcCLen = static_cast<uint32_t>(outAvcC.size());
    s.pts = job.pts;
    s.timescale = job.timescale;
    s.keyFrame = key;
    output(job.ref, kH264SessionOk, &s);
}

int32_t H264SessionState::encodeLocked(Job &job, const Props &p, bool *key) {
    outSample.clear();
    const int32_t status = applyProps(p);
    if (status != kH264SessionOk && x264 == nullptr) return status;
    x264_picture_t in;
    x264_picture_t out;
    x264_picture_init(&in);
    const size_t lumaSize = static_cast<size_t>(width) * height;
    in.img.i_csp = X264_CSP_I420;
    in.img.i_plane = 3;
    in.img.plane[0] = job.picture.data();
    in.img.plane[1] = job.picture.data() + lumaSize;
    in.img.plane[2] = job.picture.data() + lumaSize + lumaSize / 4;
    in.img.i_stride[0] = width;
    in.img.i_stride[1] = width / 2;
    in.img.i_stride[2] = width / 2;
    in.i_pts = frameNo++;
    in.i_type = job.forceKey ? X264_TYPE_IDR : X264_TYPE_AUTO;
    x264_nal_t *nals = nullptr;
    int count = 0;
    if (x264_encoder_encode(x264, &nals, &count, &in, &out) < 0) return kH264SessionErrEncoder;
    for (int i = 0; i < count; ++i) {
        // Parameter sets belong to the format description only; x264's
        // own SEI (its version and options) is no part of the picture.
        if (nals[i].i_type == NAL_SPS || nals[i].i_type == NAL_PPS || nals[i].i_type == NAL_SEI) continue;
        outSample.insert(outSample.end(), nals[i].p_payload, nals[i].p_payload + nals[i].i_payload);
    }
    outAvcC = avcC;
    *key = out.b_keyframe != 0;
    return kH264SessionOk;
}

void H264SessionState::run() {
    pthread_setname_np(pthread_self(), "H264Session");
    std::unique_lock<std::mutex> g(mu);
    for (;;) {
        cv.wait(g, [this] { return stop || !jobs.empty(); });
        if (stop) break;
        Job job = std::move(jobs.front());
        jobs.pop_front();
        busy = true;
        g.unlock();
        encode(job);
        g.lock();
        busy = false;
        cv.notify_all();
    }
    g.unlock();
    std::lock_guard<std::mutex> o(openMu);
    closeEncoder();
}

std::unique_ptr<H264Session> H264Session::create(int32_t width, int32_t height, H264SessionOutput output,
                                                 int32_t *status) {
    int32_t dummy = 0;
    if (status == nullptr) status = &dummy;
    if (width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || width > 8192 || height > 8192 || !output) {
        *status = kH264SessionErrParam;
        return nullptr;
    }
    auto state = std::make_shared<H264SessionState>();
    state->width = width;
    state->height = height;
    state->output = std::move(output);
    state->thread = std::thread([s = state.get()] { s->run(); });
    *status = kH264SessionOk;
    return std::unique_ptr<H264Session>(new H264Session(std::move(state)));
}

H264Session::H264Session(std::shared_ptr<H264SessionState> state) : state_(std::move(state)) {}

H264Session::~H264Session() { invalidate(); }

int32_t H264Session::width() const { return state_->width; }
int32_t H264Session::height() const { return state_->height; }

int32_t H264Session::setProperty(H264SessionProperty key, int64_t value) {
    std::lock_guard<std::mutex> g(state_->mu);
    if (state_->invalidated) return kH264SessionErrInvalid;
    Props &p = state_->wanted;
    switch (key) {
        case H264SessionProperty::kMaxKeyFrameInterval:
            if (value <= 0 || value > kMaxCount) return kH264SessionErrParam;
            p.keyInterval = static_cast<int32_t>(value);
            return kH264SessionOk;
        case H264SessionProperty::kExpectedFrameRate:
            if (value <= 0 || value > kMaxCount) return kH264SessionErrParam;
            p.frameRate = static_cast<int32_t>(value);
            return kH264SessionOk;
        case H264SessionProperty::kAverageBitRate:
            if (value <= 0 || value > kMaxBitRate) return kH264SessionErrParam;
            p.bitRate = value;
            return kH264SessionOk;
        case H264SessionProperty::kMaxFrameDelayCount:
        case H264SessionProperty::kAllowFrameReordering:
            // The session never delays or reorders frames.
            return value == 0 ? kH264SessionOk : kH264SessionErrUnsupported;
    }
    return kH264SessionErrUnsupported;
}

int32_t H264Session::prepareToEncodeFrames() {
    Props p;
    {
        std::lock_guard<std::mutex> g(state_->mu);
        if (state_->invalidated) return kH264SessionErrInvalid;
        p = state_->wanted;
    }
    std::lock_guard<std::mutex> o(state_->openMu);
    return state_->applyProps(p);
}

int32_t H264Session::encodeFrame(const uint8_t *i420, int64_t pts, int32_t timescale, bool forceKeyFrame,
                                 void *sourceFrameRef) {
    if (i420 == nullptr) return kH264SessionErrParam;
    const size_t size = static_cast<size_t>(state_->width) * state_->height * 3 / 2;
    Job job;
    job.picture.assign(i420, i420 + size);
    job.pts = pts;
    job.timescale = timescale;
    job.forceKey = forceKeyFrame;
    job.ref = sourceFrameRef;
    std::lock_guard<std::mutex> g(state_->mu);
    if (state_->invalidated) return kH264SessionErrInvalid;
    if (state_->jobs.size() >= kH264SessionQueue) return kH264SessionErrBusy;
    state_->jobs.push_back(std::move(job));
    state_->cv.notify_all();
    return kH264SessionOk;
}

void H264Session::completeFrames() {
    std::unique_lock<std::mutex> g(state_->mu);
    state_->cv.wait(g, [this] { return state_->stop || (state_->jobs.empty() && !state_->busy); });
}

void H264Session::invalidate() {
    {
        std::lock_guard<std::mutex> g(state_->mu);
        if (state_->invalidated) return;
        state_->invalidated = true;
        state_->stop = true;
        state_->jobs.clear();
        state_->cv.notify_all();
    }
    if (state_->thread.joinable()) state_->thread.join();
}
