// The session-backed live encoder (see hardware_encoder.h for the contract)
// and the output assembly it shares with the on-demand encoder.
#include "hardware_encoder.h"

#include <cairo.h>

#include <cstring>
#include <ctime>

#include "capture_log.h"

namespace {

constexpr int kLogErr = 3;
constexpr const char *kQueueName = "HardwareEncodeQueue";
constexpr int32_t kCamera = 0;
constexpr int32_t kStream = 0;
constexpr uint8_t kStartCode[4] = {0, 0, 0, 1};
// The session counts bit/s; the encoder keeps kbit/s of 1024 bits.
constexpr int64_t kSessionBitsPerKbit = 1024;
// The time text of addWater.
constexpr const char *kWaterFont = "Liberation Serif";  // stands in for Times New Roman
constexpr double kWaterFontPx = 25;
constexpr double kWaterX = 5;
constexpr double kWaterYFromBottom = 450;

uint32_t Be32(const uint8_t *p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// One kind of parameter set of an avcC record at *off: a count (the byte at
// *off masked with countMask), then each a 16-bit length and its bytes,
// appended to dst. False when the record runs short or dst would overflow.
bool ReadParamSets(const uint8_t *rec, uint32_t len, uint32_t *off, uint8_t countMask, uint8_t *dst,
                   uint32_t *dstLen) {
    if (*off >= len) return false;
    const uint32_t count = rec[(*off)++] & countMask;
    uint32_t total = 0;
    for (uint32_t i = 0; i < count; ++i) {
        if (len - *off < 2) return false;
        const uint32_t n = (uint32_t{rec[*off]} << 8) | rec[*off + 1];
        *off += 2;
        if (len - *off < n || kHwEncParamSetSize - total < n) return false;
        memcpy(dst + total, rec + *off, n);
        total += n;
        *off += n;
    }
    if (total == 0) return false;
    *dstLen = total;
    return true;
}

}  // namespace

// ---- output assembly ----

HwEncAssembler::HwEncAssembler() : h264bufdata_(kHwEncAreaSize) {}

void HwEncAssembler::reset() {
    isGetSPSAndPPSSuc_ = false;
    avcC_.clear();
}

bool HwEncAssembler::getPPSAndSPS(const uint8_t *avcC, uint32_t avcCLen) {
    constexpr uint32_t kSpsCountOffset = 5;  // version, profile, compatibility, level, length size
    if (avcC == nullptr || avcCLen <= kSpsCountOffset) return false;
    std::array<uint8_t, kHwEncParamSetSize> sps;
    std::array<uint8_t, kHwEncParamSetSize> pps;
    uint32_t spsLen = 0;
    uint32_t ppsLen = 0;
    uint32_t off = kSpsCountOffset;
    if (!ReadParamSets(avcC, avcCLen, &off, 0x1F, sps.data(), &spsLen) ||
        !ReadParamSets(avcC, avcCLen, &off, 0xFF, pps.data(), &ppsLen)) {
        return false;
    }
    h264sps_ = sps;
    h264pps_ = pps;
    h264spslen_ = spsLen;
    h264ppslen_ = ppsLen;
    // Several sets of one kind go out as one unit behind one start code.
    uint8_t *p = h264bufdata_.data();
    memcpy(p, kStartCode, 4);
    memcpy(p + 4, h264sps_.data(), spsLen);
    memcpy(p + 4 + spsLen, kStartCode, 4);
    memcpy(p + 8 + spsLen, h264pps_.data(), ppsLen);
    nalBufInfo_[0] = p;
    nalLenInfo_[0] = spsLen + 4;
    nalBufInfo_[1] = p + 4 + spsLen;
    nalLenInfo_[1] = ppsLen + 4;
    avcC_.assign(avcC, avcC + avcCLen);
    isGetSPSAndPPSSuc_ = true;
    return true;
}

bool HwEncAssembler::extractData(const uint8_t *avcC, uint32_t avcCLen, const uint8_t *data, uint32_t dataLen,
                                 HwEncFrame *out) {
    // The session's format can change under it (a reopened encoder): its
    // record is compared, and read again when it differs.
    const bool sameFormat = isGetSPSAndPPSSuc_ && avcC != nullptr && avcC_.size() == avcCLen &&
                            memcmp(avcC_.data(), avcC, avcCLen) == 0;
    if (!sameFormat && !getPPSAndSPS(avcC, avcCLen)) return false;
    if (!isGetSPSAndPPSSuc_ || data == nullptr || dataLen == 0) return false;
    const uint32_t prefix = h264spslen_ + h264ppslen_ + 8;
    if (dataLen > kHwEncAreaSize - prefix) return false;
    uint8_t *base = h264bufdata_.data() + prefix;
    memcpy(base, data, dataLen);

    uint32_t units = 0;
    bool key = false;
    uint32_t pos = 0;
    while (pos < dataLen) {
        if (dataLen - pos < 5) return false;  // no room for a length and a header byte
        const uint32_t n = Be32(base + pos);
        if (n == 0 || n > dataLen - pos - 4) return false;
        if (units >= kHwEncMaxSentNals) return false;
        key = key || (base[pos + 4] & 0x1F) == 5;
        memcpy(base + pos, kStartCode, 4);
        nalBufInfo_[2 + units] = base + pos;
        nalLenInfo_[2 + units] = n + 4;
        ++units;
        pos += n + 4;
    }
    if (key && units + 2 > kHwEncMaxSentNals) return false;
    const uint32_t from = key ? 0 : 2;
    out->nal = nalBufInfo_.data() + from;
    out->nalLen = nalLenInfo_.data() + from;
    out->count = key ? units + 2 : units;
    out->key = key;
    return true;
}

// ---- the live encoder ----

std::unique_ptr<HardwareEncoder> HardwareEncoder::initWithWidth(const SoftwareEncoderPorts &ports, int32_t width,
                                                                int32_t height, int32_t maxQuanlity,
                                                                int32_t bitrate, int32_t framerate,
                                                                int32_t keyInterval) {
    if (sizeRefused(width, height)) return nullptr;
    std::unique_ptr<HardwareEncoder> enc(new HardwareEncoder(ports));
    enc->setInitial(width, height, maxQuanlity, bitrate, framerate, keyInterval);
    if (!enc->openOnQueue()) return nullptr;
    return enc;
}

std::unique_ptr<Encoder> HardwareEncoder_Create(const SoftwareEncoderPorts &ports, int32_t width, int32_t height,
                                                int32_t maxQuanlity, int32_t bitrate, int32_t framerate,
                                                int32_t keyInterval) {
    if (LiveEncoderBase::sizeRefused(width, height)) return nullptr;
    std::unique_ptr<Encoder> enc =
        HardwareEncoder::initWithWidth(ports, width, height, maxQuanlity, bitrate, framerate, keyInterval);
    if (enc != nullptr) return enc;
    CaptureLog(kLogErr, "no H.264 session for %dx%d: the software encoder takes the stream", width, height);
    return SoftwareEncoder::initWithWidth(ports, width, height, maxQuanlity, bitrate, framerate, keyInterval);
}

HardwareEncoder::HardwareEncoder(const SoftwareEncoderPorts &ports) : LiveEncoderBase(ports, kQueueName) {}

HardwareEncoder::~HardwareEncoder() { shutdown(); }

bool HardwareEncoder::initHardwareEncodeParam() {
    destoryEncoder();
    int32_t status = 0;
    session_ = H264Session::create(
        frameWidth_, frameHeight_,
        [this](void *, int32_t st, const H264SessionSample *sample) { extractData(st, sample); }, &status);
    // Every property is checked: a session that does not take the stream's
    // rates is no session for it.
    const struct {
        H264SessionProperty key;
        int64_t value;
    } props[] = {
        {H264SessionProperty::kMaxKeyFrameInterval, keyInterval_},
        {H264SessionProperty::kMaxFrameDelayCount, 0},
        {H264SessionProperty::kExpectedFrameRate, frameRate_},
        {H264SessionProperty::kAverageBitRate, int64_t{bitRate_} * kSessionBitsPerKbit},
        {H264SessionProperty::kAllowFrameReordering, 0},
    };
    for (const auto &p : props) {
        if (session_ == nullptr) break;
        status = session_->setProperty(p.key, p.value);
        if (status != kH264SessionOk) session_.reset();
    }
    if (session_ != nullptr) {
        status = session_->prepareToEncodeFrames();
        if (status != kH264SessionOk) session_.reset();
    }
    if (session_ == nullptr) {
        if (!sessionFailLogged_) {
            CaptureLog(kLogErr, "H.264 session failed (%d): %dx%d %d fps %d kbit/s key interval %d", status,
                       frameWidth_.load(), frameHeight_.load(), frameRate_.load(), bitRate_.load(),
                       keyInterval_.load());
            sessionFailLogged_ = true;
        }
        return false;
    }
    sessionFailLogged_ = false;
    return true;
}

void HardwareEncoder::destoryEncoder() {
    // The session's thread is joined: its output is over before the
    // assembly is reset for the next session.
    if (session_ != nullptr) session_->invalidate();
    session_.reset();
    out_.reset();
}

void HardwareEncoder::applyRates(bool, bool) {
    if (session_ == nullptr) return;
    const int32_t framerate = frameRate_;
    const int32_t bitrate = bitRate_;
    const int32_t keyInterval = keyInterval_;
    const int32_t s1 = session_->setProperty(H264SessionProperty::kMaxKeyFrameInterval, keyInterval);
    const int32_t s2 = session_->setProperty(H264SessionProperty::kExpectedFrameRate, framerate);
    const int32_t s3 =
        session_->setProperty(H264SessionProperty::kAverageBitRate, int64_t{bitrate} * kSessionBitsPerKbit);
    if (s1 != kH264SessionOk || s2 != kH264SessionOk || s3 != kH264SessionOk) {
        CaptureLog(kLogErr, "H.264 session refused rates: %d fps %d kbit/s key interval %d (%d %d %d)", framerate,
                   bitrate, keyInterval, s1, s2, s3);
    }
}

void HardwareEncoder::completeFrames() {
    queue_->sync([this] {
        if (session_ != nullptr) session_->completeFrames();
    });
}

void HardwareEncoder::encodeTickFrame() {
    if (session_ == nullptr) {
        if (!sessionFailLogged_) {
            CaptureLog(kLogErr, "no H.264 session: frames are not encoded");
            sessionFailLogged_ = true;
        }
        return;
    }
    const int32_t fps = frameRate_ > 0 ? frameRate_.load() : 1;
    const int64_t pts = curTime_ + static_cast<int64_t>(static_cast<double>(kHwEncTimescale) / fps);
    const int32_t status = session_->encodeFrame(tickBuf_.data(), pts, kHwEncTimescale, idrPending_, nullptr);
    if (status != kH264SessionOk) {
        // The key-frame request stays for the next submission.
        if (status != lastSubmitStatus_) CaptureLog(kLogErr, "H.264 session refused a frame (%d)", status);
        lastSubmitStatus_ = status;
        return;
    }
    lastSubmitStatus_ = status;
    curTime_ = pts;
    idrPending_ = false;
}

void HardwareEncoder::extractData(int32_t status, const H264SessionSample *sample) {
    if (status != kH264SessionOk || sample == nullptr) return;
    HwEncFrame f;
    if (!out_.extractData(sample->avcC, sample->avcCLen, sample->data, sample->dataLen, &f)) return;
    if (ports_.sink == nullptr) return;
    const uint32_t ts = ports_.clock != nullptr ? ports_.clock->getCurrentTicket() : 0;
    ports_.sink->sendH264NalData(f.nal, f.nalLen, f.count, ts, f.key, kCamera, kStream);
}

void HardwareEncoder::addWater(uint8_t *bgra, int32_t width, int32_t height, int32_t bytesPerRow) {
    if (bgra == nullptr || width <= 0 || height <= 0 ||
        bytesPerRow < cairo_format_stride_for_width(CAIRO_FORMAT_ARGB32, width)) {
        return;
    }
    // Cairo's ARGB32 is a native-endian 32-bit word: B, G, R, A in memory on
    // this machine, the buffer's byte order.
    cairo_surface_t *surface =
        cairo_image_surface_create_for_data(bgra, CAIRO_FORMAT_ARGB32, width, height, bytesPerRow);
    cairo_t *cr = cairo_create(surface);
    char text[64];
    const time_t now = time(nullptr);
    struct tm local;
    localtime_r(&now, &local);
    // The calendar year: the design's "YYYY" is the week-based year, which
    // shows the next year in the last days of December.
    strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    cairo_select_font_face(cr, kWaterFont, CAIRO_FONT_SLANT_NORMAL, CAIRO_FONT_WEIGHT_NORMAL);
    cairo_set_font_size(cr, kWaterFontPx);
    cairo_set_source_rgba(cr, 1, 1, 1, 1);
    cairo_move_to(cr, kWaterX, height - kWaterYFromBottom);  // cairo counts from the top
    cairo_show_text(cr, text);
    cairo_destroy(cr);
    cairo_surface_flush(surface);
    cairo_surface_destroy(surface);
}
