// The software live encoder (see software_encoder.h for the contract).
#include "software_encoder.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "capture_log.h"
#include "yuv_convert.h"

namespace {

// CaptureLog levels.
constexpr int kLogWarn = 2;
constexpr int kLogErr = 3;
constexpr const char *kQueueName = "SoftwareEncodeQueue";
constexpr int32_t kCamera = 0;
constexpr int32_t kStream = 0;
constexpr uint8_t kBlackY = 0;
constexpr uint8_t kNeutralChroma = 128;

size_t I420Size(int32_t w, int32_t h) { return static_cast<size_t>(w) * static_cast<size_t>(h) * 3 / 2; }

bool ValidSize(int32_t w, int32_t h) { return w > 0 && h > 0 && w % 2 == 0 && h % 2 == 0; }

// x264's own warnings and errors go to the run log.
void X264Log(void *, int level, const char *fmt, va_list args) {
    char text[512];
    const int n = vsnprintf(text, sizeof(text), fmt, args);
    // x264 ends its lines with a line feed; the logger adds its own.
    if (n > 0 && static_cast<size_t>(n) < sizeof(text) && text[n - 1] == '\n') text[n - 1] = '\0';
    CaptureLog(level <= X264_LOG_ERROR ? kLogErr : kLogWarn, "x264: %s", text);
}

using PackedToI420 = uint32_t (*)(const uint8_t *, uint8_t *, uint32_t, uint32_t);

// Packed 4:2:2 layouts the capture may deliver; null for anything else.
PackedToI420 PackedConverter(uint32_t fourcc) {
    switch (fourcc) {
        case EN_YUV_FOURCC_YUY2:
        case EN_YUV_FOURCC_YUYV:
            return Yuv_Yuy2ToI420;
        case EN_YUV_FOURCC_YVYU:
            return Yuv_YvyuToI420;
        case EN_YUV_FOURCC_UYVY:
            return Yuv_UyvyToI420;
        default:
            return nullptr;
    }
}

bool IsPlanar420(uint32_t fourcc) { return fourcc == EN_YUV_FOURCC_I420 || fourcc == EN_YUV_FOURCC_IYUV; }

// Copies the rectangle (x0, y0, cw x ch) of a tightly packed I420 frame of
// w x h into a packed I420 frame of cw x ch. All values even.
void CropI420(const uint8_t *src, int32_t w, int32_t h, int32_t x0, int32_t y0, int32_t cw, int32_t ch,
              uint8_t *dst) {
    const uint8_t *sy = src;
    const uint8_t *su = sy + static_cast<size_t>(w) * h;
    const uint8_t *sv = su + static_cast<size_t>(w / 2) * (h / 2);
    uint8_t *dy = dst;
    uint8_t *du = dy + static_cast<size_t>(cw) * ch;
    uint8_t *dv = du + static_cast<size_t>(cw / 2) * (ch / 2);
    for (int32_t r = 0; r < ch; ++r) {
        memcpy(dy + static_cast<size_t>(r) * cw, sy + static_cast<size_t>(y0 + r) * w + x0, cw);
    }
    for (int32_t r = 0; r < ch / 2; ++r) {
        const size_t s = static_cast<size_t>(y0 / 2 + r) * (w / 2) + x0 / 2;
        memcpy(du + static_cast<size_t>(r) * (cw / 2), su + s, cw / 2);
        memcpy(dv + static_cast<size_t>(r) * (cw / 2), sv + s, cw / 2);
    }
}

}  // namespace

int SwEnc_FillParam(x264_param_t *param, int32_t width, int32_t height, int32_t framerate, int32_t bitrate,
                    int32_t keyInterval, int32_t imageQuality) {
    if (x264_param_default_preset(param, "veryfast", "zerolatency") != 0) return -1;
    param->i_threads = 1;
    param->i_width = width;
    param->i_height = height;
    param->b_cabac = 0;
    param->i_bframe = 0;
    param->b_interlaced = 0;
    param->rc.i_rc_method = X264_RC_ABR;
    param->rc.i_qp_constant = (102 - imageQuality) / 2;
    // x264 picks the lowest level the size and rates fit, so the SPS is true.
    param->i_level_idc = -1;
    param->rc.i_bitrate = bitrate;
    // Without VBV at open x264 ignores a later bit rate; one second of buffer.
    param->rc.i_vbv_max_bitrate = bitrate;
    param->rc.i_vbv_buffer_size = bitrate;
    param->b_intra_refresh = 1;
    param->b_annexb = 1;
    param->i_keyint_max = keyInterval;
    param->i_fps_num = static_cast<uint32_t>(framerate);
    param->i_csp = X264_CSP_I420;
    param->i_fps_den = 1;
    param->b_sliced_threads = 0;
    param->i_log_level = X264_LOG_WARNING;
    param->pf_log = X264Log;
    return x264_param_apply_profile(param, "baseline") == 0 ? 0 : -1;
}

void SwEncBody::grow(uint64_t newCapacity, uint32_t keep) {
    std::vector<uint8_t> bigger(newCapacity);
    memcpy(bigger.data(), buf_.data(), keep);
    buf_.swap(bigger);
}

uint32_t SwEncBody::copyTo264Buf(uint32_t n, const x264_nal_t &nal) {
    const uint32_t start = n;
    const uint32_t size = nal.i_payload > 0 ? static_cast<uint32_t>(nal.i_payload) : 0;
    if (size >= 3 && nal.p_payload[2] == 1) {
        if (n >= capacity()) grow(2ull * capacity(), n);
        buf_[n++] = 0;
    }
    if (static_cast<uint64_t>(n) + size > capacity()) grow(2ull * capacity() + size, n);
    if (size > 0) memcpy(buf_.data() + n, nal.p_payload, size);
    return n + size - start;
}

uint32_t SwEncBody::build(const x264_nal_t *nals, int count, bool *idr) {
    uint32_t n = 0;
    int sps = -1;
    int pps = -1;
    bool gotIdr = false;
    for (int i = 0; i < count; ++i) {
        switch (nals[i].i_type) {
            case NAL_SPS:
                sps = i;
                break;
            case NAL_PPS:
                pps = i;
                break;
            case NAL_SLICE:
                n += copyTo264Buf(n, nals[i]);
                break;
            case NAL_SLICE_IDR:
                if (sps >= 0) n += copyTo264Buf(n, nals[sps]);
                if (pps >= 0) n += copyTo264Buf(n, nals[pps]);
                n += copyTo264Buf(n, nals[i]);
                gotIdr = true;
                break;
            default:  // SEI, delimiters and the rest never reach the stream cache
                break;
        }
    }
    *idr = gotIdr;
    return n;
}

const char *EncPrep_Frame(const CameraFrame &frame, int32_t W, int32_t H, uint8_t *dst, EncPrepScratch &scratch,
                          EncoderWatermark *watermark, bool useBrightness) {
    const int32_t w = frame.width;
    const int32_t h = frame.height;
    const PackedToI420 packed = PackedConverter(frame.fourcc);
    if (frame.data == nullptr || !ValidSize(w, h)) {
        return "size";
    }
    if (packed == nullptr && !IsPlanar420(frame.fourcc)) {
        return "pixel format";
    }
    const int64_t rowBytes = packed != nullptr ? 2ll * w : w;
    if (frame.stride < rowBytes || (packed == nullptr && frame.stride != rowBytes)) {
        return "stride";
    }

    // A camera picture larger than the stream is cropped to its centre; the
    // offsets stay even so that chroma pairs and packed pixel pairs hold.
    const int32_t cw = std::min(w, W);
    const int32_t ch = std::min(h, H);
    const int32_t x0 = ((w - cw) / 2) & ~1;
    const int32_t y0 = ((h - ch) / 2) & ~1;
    const bool fills = cw == W && ch == H;
    if (scratch.oldYuvBuf.size() < I420Size(cw, ch)) scratch.oldYuvBuf.resize(I420Size(cw, ch));
    uint8_t *target = fills ? dst : scratch.oldYuvBuf.data();

    if (packed != nullptr) {
        const size_t cropRow = static_cast<size_t>(cw) * 2;
        const uint8_t *src = frame.data + static_cast<size_t>(y0) * frame.stride + static_cast<size_t>(x0) * 2;
        if (static_cast<size_t>(frame.stride) != cropRow) {
            // Rows with padding, or a crop: the converter takes packed rows.
            scratch.packBuf.resize(cropRow * ch);
            for (int32_t r = 0; r < ch; ++r) {
                memcpy(scratch.packBuf.data() + cropRow * r, src + static_cast<size_t>(r) * frame.stride, cropRow);
            }
            src = scratch.packBuf.data();
        }
        packed(src, target, static_cast<uint32_t>(cw), static_cast<uint32_t>(ch));
    } else if (cw == w && ch == h) {
        memcpy(target, frame.data, I420Size(w, h));
    } else {
        CropI420(frame.data, w, h, x0, y0, cw, ch, target);
    }

    const bool bright = useBrightness && watermark != nullptr;
    uint8_t *Y = dst;
    uint8_t *U = Y + static_cast<size_t>(W) * H;
    uint8_t *V = U + static_cast<size_t>(W) * H / 4;
    if (fills) {
        if (bright) watermark->brightnessAdjustWithYUVData(Y, W, H);
    } else {
        // The smaller camera picture centred on black.
        memset(Y, kBlackY, static_cast<size_t>(W) * H);
        memset(U, kNeutralChroma, static_cast<size_t>(W) * H / 2);
        if (bright) watermark->brightnessAdjustWithYUVData(scratch.oldYuvBuf.data(), cw, ch);
        const uint8_t *sy = scratch.oldYuvBuf.data();
        const uint8_t *su = sy + static_cast<size_t>(cw) * ch;
        const uint8_t *sv = su + static_cast<size_t>(cw) * ch / 4;
        const int32_t offX = (W - cw) / 2;
        const int32_t offY = (H - ch) / 2;
        for (int32_t i = 0; i < ch; ++i) {
            memcpy(Y + static_cast<size_t>(W) * (i + offY) + offX, sy + static_cast<size_t>(i) * cw, cw);
        }
        const int32_t cOffX = (W / 2 - cw / 2) / 2;
        const int32_t cOffY = (H / 2 - ch / 2) / 2;
        for (int32_t i = 0; i < ch / 2; ++i) {
            const size_t d = static_cast<size_t>(W / 2) * (i + cOffY) + cOffX;
            memcpy(U + d, su + static_cast<size_t>(i) * (cw / 2), cw / 2);
            memcpy(V + d, sv + static_cast<size_t>(i) * (cw / 2), cw / 2);
        }
    }
    if (watermark != nullptr) {
        watermark->addWaterMark(Y, W, H);
        watermark->addLogoWaterMarkWithYBuf(Y, U, V, W, H);
    }
    return nullptr;
}

std::unique_ptr<SoftwareEncoder> SoftwareEncoder::initWithWidth(const SoftwareEncoderPorts &ports, int32_t width,
                                                                int32_t height, int32_t maxQuanlity,
                                                                int32_t bitrate, int32_t framerate,
                                                                int32_t keyInterval) {
    if (sizeRefused(width, height)) return nullptr;
    std::unique_ptr<SoftwareEncoder> enc(new SoftwareEncoder(ports));
    enc->setInitial(width, height, maxQuanlity, bitrate, framerate, keyInterval);
    enc->openOnQueue();  // a failed open is logged; a later set-up retries
    return enc;
}

SoftwareEncoder::SoftwareEncoder(const SoftwareEncoderPorts &ports) : LiveEncoderBase(ports, kQueueName) {}

SoftwareEncoder::~SoftwareEncoder() { shutdown(); }

void SoftwareEncoder::pointPicture() {
    const int32_t w = frameWidth_;
    const int32_t h = frameHeight_;
    x264_picture_init(&p264Pic_);
    p264Pic_.img.i_csp = X264_CSP_I420;
    p264Pic_.img.i_plane = 3;
    p264Pic_.img.plane[0] = tickBuf_.data();
    p264Pic_.img.plane[1] = tickBuf_.data() + static_cast<size_t>(w) * h;
    p264Pic_.img.plane[2] = tickBuf_.data() + static_cast<size_t>(w) * h * 5 / 4;
    p264Pic_.img.i_stride[0] = w;
    p264Pic_.img.i_stride[1] = w / 2;
    p264Pic_.img.i_stride[2] = w / 2;
}

bool SoftwareEncoder::initSoftwareEncodeParam() {
    destoryEncoder();
    // x264 refuses an average bit rate of 0 or below, and leaks a little on
    // each refused open: such a set-up fails here without asking it.
    if (bitRate_ > 0 && SwEnc_FillParam(&p264Param_, frameWidth_, frameHeight_, frameRate_, bitRate_, keyInterval_,
                                        imageQuality_) == 0) {
        p264Handle_ = x264_encoder_open(&p264Param_);
    }
    pts_ = 0;
    if (p264Handle_ == nullptr) {
        if (!openFailLogged_) {
            CaptureLog(kLogErr, "x264 open failed: %dx%d %d fps %d kbit/s key interval %d", frameWidth_.load(),
                        frameHeight_.load(), frameRate_.load(), bitRate_.load(), keyInterval_.load());
            openFailLogged_ = true;
        }
        return false;
    }
    openFailLogged_ = false;
    pointPicture();
    return true;
}

void SoftwareEncoder::destoryEncoder() {
    if (p264Handle_ != nullptr) {
        x264_encoder_close(p264Handle_);
        p264Handle_ = nullptr;
    }
}

void SoftwareEncoder::applyRates(bool newRate, bool newKeyInterval) {
    if (newRate || newKeyInterval || p264Handle_ == nullptr) {
        // x264 never applies a new key interval or frame rate to a running
        // encoder: reopen it, and the new stream starts with an IDR.
        initSoftwareEncodeParam();
        idrPending_ = true;
        return;
    }
    const int32_t bitrate = bitRate_;
    x264_encoder_parameters(p264Handle_, &p264Param_);
    p264Param_.rc.i_bitrate = bitrate;
    p264Param_.rc.i_vbv_max_bitrate = bitrate;
    p264Param_.rc.i_vbv_buffer_size = bitrate;
    if (x264_encoder_reconfig(p264Handle_, &p264Param_) < 0) {
        CaptureLog(kLogErr, "x264 refused bit rate %d kbit/s", bitrate);
    }
}

bool SoftwareEncoder::codecParameters(x264_param_t *param) {
    bool ok = false;
    queue_->sync([&] {
        if (p264Handle_ == nullptr) return;
        x264_encoder_parameters(p264Handle_, param);
        ok = true;
    });
    return ok;
}

void SoftwareEncoder::encodeTickFrame() {
    if (p264Handle_ == nullptr) {
        if (!openFailLogged_) {
            CaptureLog(kLogErr, "no open x264 encoder: frames are not encoded");
            openFailLogged_ = true;
        }
        return;
    }
    p264Pic_.i_type = idrPending_ ? X264_TYPE_IDR : X264_TYPE_AUTO;
    p264Pic_.i_pts = pts_++;
    x264_nal_t *nals = nullptr;
    int count = 0;
    x264_picture_t out;
    if (x264_encoder_encode(p264Handle_, &nals, &count, &p264Pic_, &out) < 0 || count < 1) return;
    bool idr = false;
    const uint32_t len = body_.build(nals, count, &idr);
    if (len == 0) return;
    // The key flag follows the unit's content: x264 also marks the start of
    // each intra-refresh wave as a key frame, but that unit is a P slice
    // whose parameter sets were dropped, and a new reader cannot start there.
    if (idr) idrPending_ = false;
    if (ports_.sink != nullptr) {
        const uint32_t ts = ports_.clock != nullptr ? ports_.clock->getCurrentTicket() : 0;
        ports_.sink->sendVideoStream(body_.data(), len, ts, idr, kCamera, kStream);
    }
}
