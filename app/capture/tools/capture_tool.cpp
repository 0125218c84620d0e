// Runs the capture library's image routines on files, for checks from
// outside (real decoders and ffmpeg read what it writes):
//
//   capture_tool yuyv2i420 W H IN OUT          every packed YUYV frame of IN to I420
//   capture_tool jpeg FORMAT W H QUALITY IN OUT [TAG]
//                                              one frame of a JPEG input layout
//   capture_tool snap full|half|thumb W H IN OUT
//                                              a snapshot of one I420 frame
//   capture_tool jpegdec IN OUT.ycc OUT.pgm    a JPEG file to packed Y Cb Cr and
//                                              a PGM of its luma; prints format, W, H
//   capture_tool scale SW SH IN DW DH OUT      a packed 24-bit picture resized down
//
// The output is written whole or not at all; exit 0 on success, 1 on a
// refused or failed conversion (the routine's result is printed), 2 on a
// usage error or an input file of the wrong length.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cos_file.h"
#include "cos_types.h"
#include "image_tools.h"
#include "jpeg_decoder.h"
#include "jpeg_encoder.h"
#include "jpeg_snap.h"
#include "yuv_convert.h"

namespace {

int Usage() {
    fprintf(stderr,
            "usage: capture_tool yuyv2i420 W H IN OUT\n"
            "       capture_tool jpeg FORMAT W H QUALITY IN OUT [TAG]\n"
            "       capture_tool snap full|half|thumb W H IN OUT\n"
            "       capture_tool jpegdec IN OUT.ycc OUT.pgm\n"
            "       capture_tool scale SW SH IN DW DH OUT\n");
    return 2;
}

bool ParseU32(const char *s, uint32_t &out) {
    char *end = nullptr;
    const unsigned long v = strtoul(s, &end, 10);
    if (end == s || *end != '\0' || v > 0xFFFFFFFFul) return false;
    out = static_cast<uint32_t>(v);
    return true;
}

bool Load(const char *path, std::vector<uint8_t> &out) {
    unsigned char *buf = nullptr;
    uint32_t len = 0;
    if (Cos_FileLoad(path, &buf, &len) != COS_OK) {
        fprintf(stderr, "cannot read %s\n", path);
        return false;
    }
    out.assign(buf, buf + len);
    free(buf);
    return true;
}

int Save(const char *path, const uint8_t *data, size_t len) {
    if (len > 0xFFFFFFFFu || Cos_FileSave(path, data, static_cast<uint32_t>(len)) != COS_OK) {
        fprintf(stderr, "cannot write %s\n", path);
        return 1;
    }
    return 0;
}

int Failed(const char *what, uint32_t r) {
    fprintf(stderr, "%s failed: %u\n", what, r);
    return 1;
}

// Input bytes of a JPEG layout of W x H (0 for an unknown format).
size_t LayoutBytes(uint32_t format, uint32_t w, uint32_t h) {
    const size_t n = static_cast<size_t>(w) * h;
    switch (format) {
        case EN_JPEG_FMT_GREY: return n;
        case EN_JPEG_FMT_YUV420_GROUPS:
        case EN_JPEG_FMT_I420: return n + n / 2;
        case EN_JPEG_FMT_YUYV:
        case EN_JPEG_FMT_I422: return 2 * n;
        case EN_JPEG_FMT_YUV444:
        case EN_JPEG_FMT_RGB24:
        case EN_JPEG_FMT_BGR24:
        case EN_JPEG_FMT_I444:
        case EN_JPEG_FMT_RGB_PLANES:
        case EN_JPEG_FMT_BGR_PLANES: return 3 * n;
        default: return 0;
    }
}

int Yuyv2I420(char **argv) {
    uint32_t w = 0, h = 0;
    if (!ParseU32(argv[2], w) || !ParseU32(argv[3], h)) return Usage();
    std::vector<uint8_t> in;
    if (!Load(argv[4], in)) return 2;
    const size_t frameIn = static_cast<size_t>(w) * h * 2;
    const size_t frameOut = static_cast<size_t>(w) * h * 3 / 2;
    if (frameIn == 0 || in.size() % frameIn != 0) {
        fprintf(stderr, "input is not whole %ux%u frames\n", w, h);
        return 2;
    }
    const size_t frames = in.size() / frameIn;
    std::vector<uint8_t> out(frames * frameOut);
    for (size_t f = 0; f < frames; ++f) {
        const uint32_t r = Yuv_Yuy2ToI420(in.data() + f * frameIn, out.data() + f * frameOut, w, h);
        if (r != COS_OK) return Failed("Yuv_Yuy2ToI420", r);
    }
    return Save(argv[5], out.data(), out.size());
}

int Jpeg(int argc, char **argv) {
    uint32_t format = 0, w = 0, h = 0, quality = 0;
    if (!ParseU32(argv[2], format) || !ParseU32(argv[3], w) || !ParseU32(argv[4], h) || !ParseU32(argv[5], quality)) {
        return Usage();
    }
    std::vector<uint8_t> in;
    if (!Load(argv[6], in)) return 2;
    const size_t need = LayoutBytes(format, w, h);
    if (need == 0 || in.size() != need) {
        fprintf(stderr, "input is not one frame of format %u at %ux%u\n", format, w, h);
        return 2;
    }
    const char *tag = argc > 8 ? argv[8] : JPEG_SNAP_TAG;
    // Room for noisy pictures at high quality (four times a three-byte-a-pixel
    // frame); a picture that still does not fit is refused by the encoder.
    std::vector<uint8_t> out(static_cast<size_t>(w) * h * 12 + 4096);
    uint32_t len = 0;
    const uint32_t r = Jpeg_EncodeImage(in.data(), out.data(), static_cast<uint32_t>(out.size()), quality, format, w,
                                        h, tag, &len);
    if (r != COS_OK) return Failed("Jpeg_EncodeImage", r);
    return Save(argv[7], out.data(), len);
}

int Snap(char **argv) {
    const std::string kind = argv[2];
    uint32_t w = 0, h = 0;
    if (!ParseU32(argv[3], w) || !ParseU32(argv[4], h)) return Usage();
    auto *fn = kind == "full" ? Jpeg_SnapEncodeFull
               : kind == "half" ? Jpeg_SnapEncodeHalf
               : kind == "thumb" ? Jpeg_SnapEncodeThumb
                                 : nullptr;
    if (fn == nullptr) return Usage();
    std::vector<uint8_t> in;
    if (!Load(argv[5], in)) return 2;
    if (in.size() != static_cast<size_t>(w) * h * 3 / 2) {
        fprintf(stderr, "input is not one I420 frame of %ux%u\n", w, h);
        return 2;
    }
    stru_JPEG_SNAP_CTX *ctx = Jpeg_SnapCtxCreate();
    if (ctx == nullptr) return Failed("Jpeg_SnapCtxCreate", COS_ERR);
    uint8_t *jpeg = nullptr;
    uint32_t len = 0;
    const uint32_t r = fn(ctx, in.data(), &len, &jpeg, w, h);
    int rc = r == COS_OK ? Save(argv[6], jpeg, len) : Failed(kind.c_str(), r);
    Jpeg_SnapCtxDestroy(ctx);
    return rc;
}

int JpegDec(char **argv) {
    std::vector<uint8_t> in;
    if (!Load(argv[2], in)) return 2;
    stru_JPEG_DEC_RECORD *rec = Jpeg_DecCreate();
    if (rec == nullptr) return Failed("jpegdec", COS_ERR_MEM);
    uint8_t *pic = nullptr;
    uint16_t format = 0, height = 0, width = 0;
    const uint16_t r =
        Jpeg_DecodeImage(rec, in.data(), static_cast<uint32_t>(in.size()), &pic, &format, &height, &width);
    int rc;
    if (r != EN_JPEG_DEC_OK) {
        rc = Failed("jpegdec", r);
    } else {
        const size_t pixels = static_cast<size_t>(width) * height;
        std::string pgm = "P5\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
        for (size_t i = 0; i < pixels; ++i) pgm += static_cast<char>(pic[3 * i]);
        rc = Save(argv[3], pic, pixels * 3);
        if (rc == 0) rc = Save(argv[4], reinterpret_cast<const uint8_t *>(pgm.data()), pgm.size());
        if (rc == 0) printf("format %u width %u height %u\n", format, width, height);
    }
    Jpeg_DecDestroy(rec);
    return rc;
}

int Scale(char **argv) {
    uint32_t sw, sh, dw, dh;
    if (!ParseU32(argv[2], sw) || !ParseU32(argv[3], sh) || !ParseU32(argv[5], dw) || !ParseU32(argv[6], dh) ||
        sw > 0xFFFF || sh > 0x7FFFFFFF || dw > 0xFFFF || dh > 0xFFFF)
        return Usage();
    std::vector<uint8_t> in;
    if (!Load(argv[4], in)) return 2;
    if (in.size() != static_cast<size_t>(sw) * sh * 3) {
        fprintf(stderr, "%s: expected %zu bytes\n", argv[4], static_cast<size_t>(sw) * sh * 3);
        return 2;
    }
    std::vector<uint8_t> out(static_cast<size_t>(dw) * dh * 3);
    const uint32_t r = Rgb_ScaleDown(in.data(), static_cast<int32_t>(sh), static_cast<uint16_t>(sw), out.data(),
                                     static_cast<uint16_t>(dh), static_cast<uint16_t>(dw));
    return r == 0 ? Save(argv[7], out.data(), out.size()) : Failed("scale", r);
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) return Usage();
    const std::string cmd = argv[1];
    if (cmd == "yuyv2i420" && argc == 6) return Yuyv2I420(argv);
    if (cmd == "jpeg" && (argc == 8 || argc == 9)) return Jpeg(argc, argv);
    if (cmd == "snap" && argc == 7) return Snap(argv);
    if (cmd == "jpegdec" && argc == 5) return JpegDec(argv);
    if (cmd == "scale" && argc == 8) return Scale(argv);
    return Usage();
}
