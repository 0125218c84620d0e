// The logo watermark: a PNG decoded once to straight RGBA, converted once to
// planar 4:2:0, and blended into every live frame 12 pixels right of the
// left edge and 12 pixels above the bottom edge.
//
// The blend's arithmetic is fixed (the stream's look depends on it): each
// luma sample is (logoY * a + Y * (255 - a)) / 255, and each chroma sample
// under the logo is blended four times in succession, once with the alpha
// of each pixel of its 2x2 block (top-left, top-right, bottom-left,
// bottom-right), all divisions truncating. To keep that cheap on every
// frame, the logo's rows are cut at load time into spans of opaque pixels
// (copied: a blend with alpha 255 gives the logo's value) and partly
// transparent pixels (blended); fully transparent pixels are left alone
// (alpha 0 gives the frame's value). The result equals the sample-by-sample
// rule exactly.
//
// A record is filled once and read-only afterwards, so any thread may blend
// with it. A blend allocates nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Where the logo sits: this many pixels from the left and from the bottom.
constexpr int32_t kLogoMarginPx = 12;

struct LogoSpan {
    uint16_t row;    // logo row (luma) or block row (chroma)
    uint16_t x;      // first column (luma) or block column (chroma)
    uint16_t len;
    bool blend;      // false: copied (opaque)
};

struct LogoWaterMark {
    std::vector<uint8_t> rgba;    // width * height * 4, R G B A, rows unpadded
    std::vector<uint8_t> yuv420;  // Y (width * height), Cb, Cr (width * height / 4 each)
    int32_t width = 0;
    int32_t heigt = 0;
    // Derived at load time for the blend.
    std::vector<LogoSpan> lumaSpans;
    std::vector<LogoSpan> chromaSpans;
};

// The logo's colour conversion (BT.601 studio range in integers): Y from
// every pixel, Cb from even rows and columns, Cr from odd rows and even
// columns, each written in sequence. `out` holds width * height * 3 / 2
// bytes; width and height must be even.
void Yuv_RgbaToYuv420(const uint8_t *rgba, int32_t width, int32_t height, uint8_t *out);

// Fills the record from straight RGBA pixels. False (record left empty)
// for a size that is not positive and even or above 4096 on a side.
bool Logo_FromRgba(const uint8_t *rgba, int32_t width, int32_t height, LogoWaterMark *logo, std::string *why);

// Decodes a PNG file (palette and grey expanded, 16-bit reduced to 8,
// alpha added when absent) and fills the record. False with the reason and
// the record left empty when the file cannot be read or decoded.
bool Logo_LoadPng(const std::string &path, LogoWaterMark *logo, std::string *why);

// Blends the logo into an I420 frame of W x H (Y rows of W bytes, U and V
// rows of W / 2). Nothing happens for an empty logo. Returns false, drawing
// nothing, when the logo does not fit (w + 12 > W or h + 12 > H) or the
// frame size is odd.
bool Logo_Blend(const LogoWaterMark &logo, uint8_t *y, uint8_t *u, uint8_t *v, int32_t W, int32_t H);
