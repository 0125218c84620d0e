// PNG output of a QR symbol through libpng.
#include "qr_png.h"

#include <png.h>

#include <cstdio>
#include <vector>

#include "qr_encode.h"

namespace {
// Four light modules on each side; the border exists only in the pixels and is never stored in the
// module grid.
constexpr int kQuietModules = 4;  // the standard's quiet zone
}

bool QrWritePng(const CQR_Encode &qr, const std::string &path, int scale) {
    // A failed encoding leaves the size at 0, so no file is created for it; a scale of 0 or below
    // would give an image without pixels.
    if (qr.m_nSymbleSize <= 0 || scale <= 0) return false;
    // Example: version 1 has 21 modules, plus 2 × 4 quiet modules gives 29; at scale 4 the image
    // is 116 pixels a side.
    const int modules = qr.m_nSymbleSize + 2 * kQuietModules;
    const int side = modules * scale;
    FILE *fp = fopen(path.c_str(), "wb");
    if (fp == nullptr) return false;
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png ? png_create_info_struct(png) : nullptr;
    std::vector<png_byte> row(side);
    bool ok = png != nullptr && info != nullptr;
    // On an error libpng jumps back to this setjmp, which then returns nonzero, so the test fails
    // and the else branch marks the write as failed.
    if (ok && setjmp(png_jmpbuf(png)) == 0) {
        png_init_io(png, fp);
        png_set_IHDR(png, info, side, side, 8, PNG_COLOR_TYPE_GRAY, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        png_write_info(png, info);
        for (int py = 0; py < side; ++py) {
            // At scale 4, pixel rows 0 to 15 give y from -4 to -1: the top quiet zone, which the
            // inside test below paints white.
            int y = py / scale - kQuietModules;
            for (int px = 0; px < side; ++px) {
                int x = px / scale - kQuietModules;
                bool inside = x >= 0 && y >= 0 && x < qr.m_nSymbleSize && y < qr.m_nSymbleSize;
                // The grid is indexed column first, [x][y]; a dark module becomes black (0) and
                // everything else white (255).
                row[px] = (inside && qr.m_byModuleData[x][y]) ? 0 : 255;
            }
            png_write_row(png, row.data());
        }
        png_write_end(png, nullptr);
    } else {
        ok = false;
    }
    png_destroy_write_struct(png ? &png : nullptr, info ? &info : nullptr);
    if (fclose(fp) != 0) ok = false;
    // Any failure, including one reported by fclose, deletes the partly written file.
    if (!ok) remove(path.c_str());
    return ok;
}
