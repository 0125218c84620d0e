// The synthetic camera: a YUYV test picture at 15 frames a second on a
// thread of its own, for machines without a camera (and for tests).
//
// Contract.
//  - Offers its native size and, when configured so, 1280x720; start picks
//    the one nearest the size asked, as a real device would.
//  - The picture: eight colour bars, a box moving one step a frame, the
//    frame number and the wall-clock time as text (bottom right), and the
//    capture-time code (camera.h) taken at delivery.
//  - Frames are paced on absolute deadlines of the steady clock, so a late
//    frame does not shift the later ones, and no frame follows the last
//    sooner than half a period; while the plug is out nothing is
//    delivered. stop() wakes and joins the thread.
#include <errno.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "cam_int.h"

namespace {

struct Yuv {
    uint8_t y, u, v;
};

// 75 % bars, BT.601 limited range: white, yellow, cyan, green, magenta,
// red, blue, black.
constexpr Yuv kBars[8] = {{180, 128, 128}, {162, 44, 142}, {131, 156, 44}, {112, 72, 58},
                          {84, 184, 198},  {65, 100, 212}, {35, 212, 114}, {16, 128, 128}};
constexpr int32_t kBox = 64;      // moving box side
constexpr int32_t kGlyphW = 5, kGlyphH = 7, kGlyphScale = 3;

// 5x7 glyphs, one byte a row (low 5 bits, bit 4 leftmost), for "0-9 :.#".
const uint8_t *Glyph(char c) {
    static const uint8_t kDigits[10][7] = {
        {14, 17, 19, 21, 25, 17, 14}, {4, 12, 4, 4, 4, 4, 14},     {14, 17, 1, 2, 4, 8, 31},
        {31, 2, 4, 2, 1, 17, 14},     {2, 6, 10, 18, 31, 2, 2},    {31, 16, 30, 1, 1, 17, 14},
        {6, 8, 16, 30, 17, 17, 14},   {31, 1, 2, 4, 8, 8, 8},      {14, 17, 17, 14, 17, 17, 14},
        {14, 17, 17, 15, 1, 2, 12}};
    static const uint8_t kColon[7] = {0, 12, 12, 0, 12, 12, 0};
    static const uint8_t kDot[7] = {0, 0, 0, 0, 0, 12, 12};
    static const uint8_t kHash[7] = {10, 10, 31, 10, 31, 10, 10};
    if (c >= '0' && c <= '9') return kDigits[c - '0'];
    if (c == ':') return kColon;
    if (c == '.') return kDot;
    if (c == '#') return kHash;
    return nullptr;
}

inline void PutY(CamBuffer &b, int32_t x, int32_t y, uint8_t v) {
    if (x < 0 || y < 0 || x >= b.width || y >= b.height) return;
    b.bytes[static_cast<size_t>(y) * b.stride + static_cast<size_t>(x) * 2] = v;
}

void FillRect(CamBuffer &b, int32_t x0, int32_t y0, int32_t w, int32_t h, Yuv c) {
    const int32_t x1 = std::min(b.width, x0 + w), y1 = std::min(b.height, y0 + h);
    x0 = std::max(0, x0) & ~1;
    y0 = std::max(0, y0);
    for (int32_t y = y0; y < y1; ++y) {
        uint8_t *row = b.bytes.data() + static_cast<size_t>(y) * b.stride;
        for (int32_t x = x0; x < x1; x += 2) {
            row[x * 2] = c.y;
            row[x * 2 + 1] = c.u;
            row[x * 2 + 2] = c.y;
            row[x * 2 + 3] = c.v;
        }
    }
}

void DrawText(CamBuffer &b, int32_t x, int32_t y, const char *text) {
    const int32_t n = static_cast<int32_t>(strlen(text));
    FillRect(b, x - 4, y - 4, n * (kGlyphW + 1) * kGlyphScale + 8, kGlyphH * kGlyphScale + 8, {16, 128, 128});
    for (int32_t i = 0; i < n; ++i) {
        const uint8_t *g = Glyph(text[i]);
        if (g == nullptr) continue;
        const int32_t gx = x + i * (kGlyphW + 1) * kGlyphScale;
        for (int32_t r = 0; r < kGlyphH * kGlyphScale; ++r)
            for (int32_t col = 0; col < kGlyphW * kGlyphScale; ++col)
                if ((g[r / kGlyphScale] >> (kGlyphW - 1 - col / kGlyphScale)) & 1) PutY(b, gx + col, y + r, 235);
    }
}

void DrawCode(CamBuffer &b, uint32_t code) {
    for (int32_t i = 0; i < kCamCodeBits; ++i) {
        const bool one = (code >> (kCamCodeBits - 1 - i)) & 1;
        FillRect(b, kCamCodeLeft + i * kCamCodeBlock, kCamCodeTop, kCamCodeBlock, kCamCodeBlock,
                 one ? Yuv{235, 128, 128} : Yuv{16, 128, 128});
    }
}

class SyntheticDevice final : public CamDevice {
public:
    explicit SyntheticDevice(const CamSyntheticConfig &cfg) : cfg_(cfg), info_(CamSyntheticInfo(cfg)) {}
    ~SyntheticDevice() override { stop(); }

    const CamDeviceInfo &info() const override { return info_; }

    int open(std::string *why) override {
        if (cfg_.plug->unplugged.load()) {
            *why = "is unplugged";
            return ENODEV;
        }
        return 0;
    }

    int start(int32_t width, int32_t height, CamFramePublisher *out, std::string *why) override {
        stop();
        if (cfg_.plug->unplugged.load()) {
            *why = "is unplugged";
            return ENODEV;
        }
        int32_t w = cfg_.width, h = cfg_.height;
        if (cfg_.supports720p &&
            std::abs(width - 1280) + std::abs(height - 720) < std::abs(width - w) + std::abs(height - h)) {
            w = 1280;
            h = 720;
        }
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = false;
        }
        thread_ = std::thread([this, out, w, h] { Run(out, w, h); });
        return 0;
    }

    void stop() override {
        if (!thread_.joinable()) return;
        {
            std::lock_guard<std::mutex> g(mu_);
            stop_ = true;
        }
        wake_.notify_all();
        thread_.join();
    }

    bool focusPointSupported() const override { return cfg_.focusPoint; }
    bool setFocusPoint(double x, double y) override {
        if (!cfg_.focusPoint) return false;
        cfg_.plug->focusX.store(x);
        cfg_.plug->focusY.store(y);
        return true;
    }

private:
    void Run(CamFramePublisher *out, int32_t w, int32_t h) {
        using Clock = std::chrono::steady_clock;
        const auto period = std::chrono::microseconds(1000000 / kCamFramesPerSecond);
        auto next = Clock::now();
        uint64_t n = 0;
        std::unique_lock<std::mutex> lock(mu_);
        while (!stop_) {
            lock.unlock();
            if (!cfg_.plug->unplugged.load()) {
                CamBuffer &b = out->frameBuffer();
                Cam_DrawTestPicture(b, w, h, n, 0);
                b.captureMs = Cam_MonotonicMs();
                DrawCode(b, b.captureMs);
                b.sequence = n++;
                out->publishFrame();
            }
            // After a late frame the schedule moves on rather than catching
            // up: no burst, and no frame sooner than half a period after the
            // last, as a sensor running at the frame rate would give.
            next = std::max(next + period, Clock::now() + period / 2);
            lock.lock();
            wake_.wait_until(lock, next, [this] { return stop_; });
        }
    }

    const CamSyntheticConfig cfg_;
    const CamDeviceInfo info_;
    std::mutex mu_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace

uint32_t Cam_MonotonicMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

void Cam_DrawTestPicture(CamBuffer &b, int32_t w, int32_t h, uint64_t n, uint32_t code) {
    b.width = w;
    b.height = h;
    b.stride = w * 2;
    b.bytes.resize(static_cast<size_t>(b.stride) * h);
    // Bars: the first row is built, the others copy it.
    uint8_t *row0 = b.bytes.data();
    for (int32_t x = 0; x < w; x += 2) {
        const Yuv c = kBars[std::min(7, x * 8 / w)];
        row0[x * 2] = c.y;
        row0[x * 2 + 1] = c.u;
        row0[x * 2 + 2] = c.y;
        row0[x * 2 + 3] = c.v;
    }
    for (int32_t y = 1; y < h; ++y) memcpy(row0 + static_cast<size_t>(y) * b.stride, row0, b.stride);
    // The box moves 8 pixels a frame across the lower middle of the picture.
    const int32_t span = std::max(1, w - kBox);
    const int32_t bx = static_cast<int32_t>((n * 8) % static_cast<uint64_t>(span));
    FillRect(b, bx, h / 2, kBox, kBox, {235, 128, 128});
    FillRect(b, bx + kBox / 4, h / 2 + kBox / 4, kBox / 2, kBox / 2, {16, 128, 128});
    // Frame number and clock, bottom right (the logo sits bottom left).
    char text[48];
    const time_t now = time(nullptr);
    struct tm tmv {};
    localtime_r(&now, &tmv);
    snprintf(text, sizeof(text), "#%llu %02d:%02d:%02d", static_cast<unsigned long long>(n), tmv.tm_hour,
             tmv.tm_min, tmv.tm_sec);
    const int32_t tw = static_cast<int32_t>(strlen(text)) * (kGlyphW + 1) * kGlyphScale;
    DrawText(b, w - tw - 16, h - kGlyphH * kGlyphScale - 16, text);
    DrawCode(b, code);
}

uint32_t Cam_ReadCode(const uint8_t *luma, int32_t stride, int32_t x0, int32_t y0) {
    uint32_t code = 0;
    const int32_t y = y0 + kCamCodeTop + kCamCodeBlock / 2;
    for (int32_t i = 0; i < kCamCodeBits; ++i) {
        const int32_t x = x0 + kCamCodeLeft + i * kCamCodeBlock + kCamCodeBlock / 2;
        code = (code << 1) | (luma[static_cast<size_t>(y) * stride + x] > 128 ? 1u : 0u);
    }
    return code;
}

CamDeviceInfo CamSyntheticInfo(const CamSyntheticConfig &cfg) {
    CamDeviceInfo i;
    i.id = "synthetic";
    i.name = "synthetic test picture";
    i.synthetic = true;
    i.supports720p = cfg.supports720p || (cfg.width == 1280 && cfg.height == 720);
    return i;
}

std::unique_ptr<CamDevice> CamMakeSyntheticDevice(const CamSystemConfig &sys) {
    return std::make_unique<SyntheticDevice>(sys.synthetic);
}
