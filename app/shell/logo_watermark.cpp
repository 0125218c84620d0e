// Logo decoding, conversion and blending: see logo_watermark.h.
#include "logo_watermark.h"

#include <png.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

constexpr int32_t kMaxLogoSide = 4096;  // far above any watermark; bounds the spans' 16-bit fields

// Example: logo 200, frame 100, alpha 128 gives (25600 + 12700) / 255 = 150. Alpha 255 gives the
// logo's value exactly and alpha 0 the frame's, which is what lets spans copy or skip.
inline uint8_t Blend(uint32_t logo, uint32_t frame, uint32_t a) {
    return static_cast<uint8_t>((logo * a + frame * (255 - a)) / 255);
}

// A failed load leaves width 0, which Logo_Blend treats as an empty logo.
void Clear(LogoWaterMark *logo) { *logo = LogoWaterMark(); }

// Appends the spans of one row of classes (0 transparent, 1 partial,
// 2 opaque): runs of equal class, transparent runs dropped.
void AddSpans(const std::vector<uint8_t> &cls, uint16_t row, std::vector<LogoSpan> *spans) {
    // Example: classes [0,2,2,1,0] on row 3 give {3,1,2,copy} and {3,3,1,blend}; both zeros make
    // no span.
    const size_t n = cls.size();
    for (size_t x = 0; x < n;) {
        size_t end = x + 1;
        while (end < n && cls[end] == cls[x]) ++end;
        if (cls[x] != 0)
            spans->push_back({row, static_cast<uint16_t>(x), static_cast<uint16_t>(end - x), cls[x] == 1});
        x = end;
    }
}

uint8_t ClassOf(uint8_t a) { return a == 0 ? 0 : a == 255 ? 2 : 1; }

}  // namespace

void Yuv_RgbaToYuv420(const uint8_t *rgba, int32_t width, int32_t height, uint8_t *out) {
    // Cb starts right after the Y plane and Cr a quarter plane later, so both chroma planes hold
    // width * height / 4 bytes.
    const uint32_t size = static_cast<uint32_t>(width) * static_cast<uint32_t>(height);
    uint8_t *y = out;
    uint8_t *cb = out + size;
    uint8_t *cr = out + size + size / 4;
    for (int32_t i = 0; i < height; ++i) {
        for (int32_t j = 0; j < width; ++j) {
            const uint8_t *p = rgba + (static_cast<size_t>(i) * width + j) * 4;
            const int r = p[0], g = p[1], b = p[2];
            *y++ = static_cast<uint8_t>(((66 * r + 129 * g + 25 * b + 128) >> 8) + 16);
            // Only even columns carry chroma; an even row writes its Cb, the following odd row its
            // Cr. For width 4, row 0 writes two Cb and row 1 two Cr, so each plane gets one sample
            // per 2x2 block.
            if (j % 2 != 0) continue;
            if (i % 2 == 0)
                *cb++ = static_cast<uint8_t>(((-38 * r - 74 * g + 112 * b + 128) >> 8) + 128);
            else
                *cr++ = static_cast<uint8_t>(((112 * r - 94 * g - 18 * b + 128) >> 8) + 128);
        }
    }
}

bool Logo_FromRgba(const uint8_t *rgba, int32_t width, int32_t height, LogoWaterMark *logo, std::string *why) {
    Clear(logo);
    if (rgba == nullptr || width <= 0 || height <= 0 || width % 2 != 0 || height % 2 != 0 || width > kMaxLogoSide ||
        height > kMaxLogoSide) {
        if (why != nullptr)
            *why = "logo size " + std::to_string(width) + "x" + std::to_string(height) +
                   " is not positive, even and at most 4096";
        return false;
    }
    const size_t pixels = static_cast<size_t>(width) * height;
    logo->rgba.assign(rgba, rgba + pixels * 4);
    // Example: 100x50 gives 5000 Y bytes plus 1250 Cb and 1250 Cr, 7500 in all.
    logo->yuv420.resize(pixels * 3 / 2);
    Yuv_RgbaToYuv420(logo->rgba.data(), width, height, logo->yuv420.data());
    logo->width = width;
    logo->heigt = height;

    const auto alpha = [&](int32_t i, int32_t j) { return rgba[(static_cast<size_t>(i) * width + j) * 4 + 3]; };
    std::vector<uint8_t> cls(static_cast<size_t>(width));
    for (int32_t i = 0; i < height; ++i) {
        for (int32_t j = 0; j < width; ++j) cls[j] = ClassOf(alpha(i, j));
        AddSpans(cls, static_cast<uint16_t>(i), &logo->lumaSpans);
    }
    // A chroma block is copied only when all four of its pixels are opaque
    // and skipped only when all four are transparent.
    cls.resize(static_cast<size_t>(width / 2));
    for (int32_t m = 0; m < height / 2; ++m) {
        for (int32_t n = 0; n < width / 2; ++n) {
            const uint8_t c[4] = {ClassOf(alpha(2 * m, 2 * n)), ClassOf(alpha(2 * m, 2 * n + 1)),
                                  ClassOf(alpha(2 * m + 1, 2 * n)), ClassOf(alpha(2 * m + 1, 2 * n + 1))};
            const bool same = c[0] == c[1] && c[0] == c[2] && c[0] == c[3];
            // A mixed block, e.g. three opaque pixels and one transparent, counts as partial and
            // is blended; its alpha-0 pass leaves the value unchanged.
            cls[n] = same ? c[0] : 1;
        }
        AddSpans(cls, static_cast<uint16_t>(m), &logo->chromaSpans);
    }
    return true;
}

namespace {

struct PngSource {
    const uint8_t *data;
    size_t size;
    size_t at;
};

void ReadFromMemory(png_structp png, png_bytep out, png_size_t n) {
    auto *src = static_cast<PngSource *>(png_get_io_ptr(png));
    // The position never passes size, so the subtraction cannot wrap; png_error does not return
    // but jumps back to the setjmp in DecodeRgba.
    if (n > src->size - src->at) png_error(png, "file ends inside the picture");
    std::memcpy(out, src->data + src->at, n);
    src->at += n;
}

// Straight 8-bit RGBA rows of the picture; false with the reason.
bool DecodeRgba(const std::vector<uint8_t> &file, std::vector<uint8_t> *rgba, uint32_t *width, uint32_t *height,
                std::string *why) {
    // The signature is checked before libpng is set up, so a non-PNG file gets its own reason.
    if (file.size() < 8 || png_sig_cmp(file.data(), 0, 8) != 0) {
        *why = "not a PNG file";
        return false;
    }
    png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png != nullptr ? png_create_info_struct(png) : nullptr;
    if (info == nullptr) {
        png_destroy_read_struct(png != nullptr ? &png : nullptr, nullptr, nullptr);
        *why = "out of memory";
        return false;
    }
    PngSource src{file.data(), file.size(), 0};
    std::vector<png_bytep> rows;
    bool ok = false;
    // Every png_error raised below, from the reader, the size check or the row check, lands in the
    // else branch, and the structures are freed on both paths.
    if (setjmp(png_jmpbuf(png)) == 0) {
        png_set_read_fn(png, &src, ReadFromMemory);
        png_read_info(png, info);
        const png_uint_32 w = png_get_image_width(png, info);
        const png_uint_32 h = png_get_image_height(png, info);
        // Rejecting the size before allocating bounds the buffer at 4096 * 4096 * 4 bytes, 64 MiB.
        if (w == 0 || h == 0 || w > static_cast<png_uint_32>(kMaxLogoSide) ||
            h > static_cast<png_uint_32>(kMaxLogoSide))
            png_error(png, "size out of range");
        // Palette and low-depth grey to 8 bits, transparency to alpha,
        // 16-bit samples stripped to their high byte, grey to RGB, and an
        // opaque alpha where there is none.
        png_set_expand(png);
        png_set_strip_16(png);
        png_set_gray_to_rgb(png);
        png_set_add_alpha(png, 0xFF, PNG_FILLER_AFTER);
        // With interlace handling, png_read_image delivers complete rows for interlaced pictures
        // too.
        png_set_interlace_handling(png);
        png_read_update_info(png, info);
        // Confirms the transforms above produced exactly four bytes per pixel before the rows are
        // filled.
        if (png_get_rowbytes(png, info) != static_cast<size_t>(w) * 4) png_error(png, "not 8-bit RGBA after expansion");
        rgba->assign(static_cast<size_t>(w) * h * 4, 0);
        rows.resize(h);
        // Each row pointer aims into one contiguous buffer, giving the unpadded rows Logo_FromRgba
        // expects.
        for (png_uint_32 i = 0; i < h; ++i) rows[i] = rgba->data() + static_cast<size_t>(i) * w * 4;
        png_read_image(png, rows.data());
        png_read_end(png, nullptr);
        *width = w;
        *height = h;
        ok = true;
    } else {
        *why = "bad or truncated PNG";
    }
    png_destroy_read_struct(&png, &info, nullptr);
    return ok;
}

}  // namespace

bool Logo_LoadPng(const std::string &path, LogoWaterMark *logo, std::string *why) {
    Clear(logo);
    std::ifstream in(path, std::ios::binary);
    // A path that cannot be opened yields no bytes and is reported as missing or empty.
    const std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::string reason;
    std::vector<uint8_t> rgba;
    uint32_t width = 0, height = 0;
    if (file.empty())
        reason = "missing or empty";
    else if (DecodeRgba(file, &rgba, &width, &height, &reason))
        return Logo_FromRgba(rgba.data(), static_cast<int32_t>(width), static_cast<int32_t>(height), logo, why);
    if (why != nullptr) *why = path + ": " + reason;
    return false;
}

bool Logo_Blend(const LogoWaterMark &logo, uint8_t *y, uint8_t *u, uint8_t *v, int32_t W, int32_t H) {
    const int32_t w = logo.width;
    const int32_t h = logo.heigt;
    // An empty logo draws nothing and counts as success.
    if (w < 1 || h < 1) return true;
    if (y == nullptr || u == nullptr || v == nullptr || W <= 0 || H <= 0 || W % 2 != 0 || H % 2 != 0 ||
        w + kLogoMarginPx > W || h + kLogoMarginPx > H)
        return false;
    // Example: H 720 and h 64 give t 644, so the logo covers rows 644 to 707 and leaves 12 rows
    // beneath it.
    const int32_t t = H - kLogoMarginPx - h;  // even: H and h are
    const uint8_t *logoY = logo.yuv420.data();
    const uint8_t *logoCb = logoY + static_cast<size_t>(w) * h;
    // Cr begins w * h / 4 bytes after Cb, which begins w * h after Y.
    const uint8_t *logoCr = logoY + static_cast<size_t>(w) * h * 5 / 4;
    const uint8_t *rgba = logo.rgba.data();

    for (const LogoSpan &s : logo.lumaSpans) {
        // Luma row t + row, column 12 + x; the logo's own sample and alpha share index at.
        uint8_t *dst = y + static_cast<size_t>(t + s.row) * W + kLogoMarginPx + s.x;
        const size_t at = static_cast<size_t>(s.row) * w + s.x;
        if (!s.blend) {
            std::memcpy(dst, logoY + at, s.len);
            continue;
        }
        for (uint32_t k = 0; k < s.len; ++k) dst[k] = Blend(logoY[at + k], dst[k], rgba[(at + k) * 4 + 3]);
    }

    const int32_t cw = W / 2;
    const int32_t lw = w / 2;
    for (const LogoSpan &s : logo.chromaSpans) {
        // In the half-size planes the logo starts at row t / 2 and column 6.
        const size_t off = static_cast<size_t>(t / 2 + s.row) * cw + kLogoMarginPx / 2 + s.x;
        const size_t at = static_cast<size_t>(s.row) * lw + s.x;
        if (!s.blend) {
            std::memcpy(u + off, logoCb + at, s.len);
            std::memcpy(v + off, logoCr + at, s.len);
            continue;
        }
        // top points at the alpha byte of the block's top-left pixel; neighbouring blocks lie two
        // pixels, 8 bytes, apart, the right pixel 4 bytes on, and bottom one logo row of w * 4
        // bytes lower.
        const uint8_t *top = rgba + (static_cast<size_t>(2 * s.row) * w + 2 * s.x) * 4 + 3;
        const uint8_t *bottom = top + static_cast<size_t>(w) * 4;
        for (uint32_t k = 0; k < s.len; ++k) {
            // The order of the four blends is that of the pixel walk: the
            // top pair during the upper row, the bottom pair during the next.
            const uint8_t a[4] = {top[8 * k], top[8 * k + 4], bottom[8 * k], bottom[8 * k + 4]};
            uint8_t cu = u[off + k], cv = v[off + k];
            for (uint8_t alpha : a) {
                // Example: logo Cb 200, frame 100, four alphas of 128: 100 becomes 150, then 175,
                // 187 and 193, each division truncating.
                cu = Blend(logoCb[at + k], cu, alpha);
                cv = Blend(logoCr[at + k], cv, alpha);
            }
            u[off + k] = cu;
            v[off + k] = cv;
        }
    }
    return true;
}
