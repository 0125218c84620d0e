// Helpers of the capture tests: test frames, PSNR, and reading a picture
// back through djpeg (the real decoder every JPEG test answers to).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "cos_run_tool.h"
#include "cos_test_file.h"

using Bytes = std::vector<uint8_t>;

inline Bytes RandomBytes(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(n);
    for (auto &v : b) v = static_cast<uint8_t>(rng());
    return b;
}

// PSNR in dB of two equal-length sample arrays (99 when equal).
inline double Psnr(const uint8_t *a, const uint8_t *b, size_t n) {
    double se = 0;
    for (size_t i = 0; i < n; ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        se += d * d;
    }
    if (se == 0) return 99;
    return 10 * std::log10(255.0 * 255.0 * static_cast<double>(n) / se);
}

// A smooth moving picture in I420 (gradients, a disc, bars): what a camera
// gives, so the JPEG round trip is held to photographic quality.
inline Bytes SceneI420(uint32_t w, uint32_t h, uint32_t frame) {
    Bytes f(static_cast<size_t>(w) * h * 3 / 2);
    uint8_t *y = f.data();
    uint8_t *cb = y + static_cast<size_t>(w) * h;
    uint8_t *cr = cb + static_cast<size_t>(w / 2) * (h / 2);
    const double cx = w * (0.3 + 0.02 * frame), cy = h * 0.5, rad = std::min(w, h) * 0.25;
    for (uint32_t j = 0; j < h; ++j) {
        for (uint32_t i = 0; i < w; ++i) {
            double v = 40 + 160.0 * i / w + 30.0 * std::sin(j * 0.05 + frame);
            if ((i - cx) * (i - cx) + (j - cy) * (j - cy) < rad * rad) v = 220 - 0.2 * j;
            y[static_cast<size_t>(j) * w + i] = static_cast<uint8_t>(std::clamp(v, 16.0, 235.0));
        }
    }
    for (uint32_t j = 0; j < h / 2; ++j) {
        for (uint32_t i = 0; i < w / 2; ++i) {
            const size_t k = static_cast<size_t>(j) * (w / 2) + i;
            cb[k] = static_cast<uint8_t>(128 + 60.0 * std::cos(i * 0.02 + frame));
            cr[k] = static_cast<uint8_t>(128 + 60.0 * std::sin(j * 0.03));
        }
    }
    return f;
}

// JFIF colour conversion (what a decoder applies) of one Y, Cb, Cr sample.
inline void JfifRgb(int y, int cb, int cr, uint8_t *rgb) {
    const double r = y + 1.402 * (cr - 128);
    const double g = y - 0.344136 * (cb - 128) - 0.714136 * (cr - 128);
    const double b = y + 1.772 * (cb - 128);
    rgb[0] = static_cast<uint8_t>(std::clamp(std::lround(r), 0L, 255L));
    rgb[1] = static_cast<uint8_t>(std::clamp(std::lround(g), 0L, 255L));
    rgb[2] = static_cast<uint8_t>(std::clamp(std::lround(b), 0L, 255L));
}

// RGB of an I420 frame as a decoder without smoothing shows it (each chroma
// sample repeated over its 2x2 pixels).
inline Bytes I420ToJfifRgb(const uint8_t *f, uint32_t w, uint32_t h) {
    Bytes rgb(static_cast<size_t>(w) * h * 3);
    const uint8_t *cb = f + static_cast<size_t>(w) * h;
    const uint8_t *cr = cb + static_cast<size_t>(w / 2) * (h / 2);
    for (uint32_t j = 0; j < h; ++j) {
        for (uint32_t i = 0; i < w; ++i) {
            const size_t c = static_cast<size_t>(j / 2) * (w / 2) + i / 2;
            JfifRgb(f[static_cast<size_t>(j) * w + i], cb[c], cr[c], &rgb[(static_cast<size_t>(j) * w + i) * 3]);
        }
    }
    return rgb;
}

struct Decoded {
    bool ok = false;
    uint32_t width = 0, height = 0, channels = 0;
    Bytes pixels;  // RGB (3 channels) or grey (1)
    std::string messages;
};

// Decodes a JPEG file with djpeg (no fancy upsampling: chroma is repeated,
// as I420ToJfifRgb does) and parses its PNM output.
inline Decoded DjpegDecode(const std::string &jpegPath, const std::string &pnmPath) {
    Decoded d;
    const CosToolResult r = CosRunTool("djpeg -nosmooth -outfile " + pnmPath + " " + jpegPath + " 2>&1");
    d.messages = r.out;
    if (r.status != 0) return d;
    const std::string pnm = CosReadFile(pnmPath);
    int consumed = 0;
    char magic[3] = {};
    unsigned w = 0, h = 0, maxv = 0;
    if (sscanf(pnm.c_str(), "%2s %u %u %u%n", magic, &w, &h, &maxv, &consumed) != 4 || maxv != 255) return d;
    d.channels = std::string(magic) == "P6" ? 3 : (std::string(magic) == "P5" ? 1 : 0);
    const size_t start = static_cast<size_t>(consumed) + 1;  // one white-space byte after maxval
    const size_t need = static_cast<size_t>(w) * h * d.channels;
    if (d.channels == 0 || pnm.size() < start + need) return d;
    d.width = w, d.height = h;
    d.pixels.assign(pnm.begin() + static_cast<long>(start), pnm.begin() + static_cast<long>(start + need));
    d.ok = true;
    return d;
}

// Writes a raw file for the tools.
inline void WriteBytes(const std::string &path, const Bytes &b) { CosWriteFile(path, b); }
