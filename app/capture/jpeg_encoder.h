// The JPEG encoder: one uncompressed frame in one of eleven layouts to a
// baseline sequential JPEG (Huffman, 8-bit, the example tables of ITU-T T.81
// Annex K, no restart markers) in one pass, with fixed-point arithmetic only.
// The file carries two APP0 segments with the application's tags in place of
// a standard JFIF header.
//
// No state survives a call and nothing is allocated: the encoder record
// lives on the caller's stack, so calls on different buffers may run on any
// threads at once. The RGB layouts are converted in place, so those calls
// modify the caller's frame.
#pragma once

#include <cstdint>

// Input layouts (the number is the format argument); W x H pixels, tightly
// packed, rows top to bottom. Number 3 is not a format.
enum EN_JPEG_INPUT_FORMAT : uint32_t {
    EN_JPEG_FMT_GREY = 1,           // one byte of luma per pixel
    EN_JPEG_FMT_YUV420_GROUPS = 2,  // per row pair and column pair: Y TL, Y TR, Y BL, Y BR, Cb, Cr
    EN_JPEG_FMT_YUYV = 4,           // per pixel pair: Y0, Cb, Y1, Cr
    EN_JPEG_FMT_YUV444 = 5,         // per pixel: Y, Cb, Cr
    EN_JPEG_FMT_RGB24 = 6,          // per pixel: R, G, B (converted in place to format 5)
    EN_JPEG_FMT_BGR24 = 7,          // per pixel: B, G, R (converted in place to format 5)
    EN_JPEG_FMT_I420 = 8,           // Y plane, Cb and Cr planes (W/2) x (H/2)
    EN_JPEG_FMT_I422 = 9,           // Y plane, Cb and Cr planes (W/2) x H
    EN_JPEG_FMT_I444 = 10,          // Y, Cb, Cr planes W x H
    EN_JPEG_FMT_RGB_PLANES = 11,    // R, G, B planes (converted in place to format 10)
    EN_JPEG_FMT_BGR_PLANES = 12,    // B, G, R planes (converted in place to format 10)
};

// Results of Jpeg_EncodeImage beyond COS_OK (0) and COS_ERR_PARAM (2).
constexpr uint32_t JPEG_ERR_FULL = 6;  // the picture does not fit the output buffer

// Characters of the tag that go into the first APP0 payload "JFIF0<tag>".
constexpr uint32_t JPEG_TAG_LEN = 9;

// Encodes the frame at quality 0..100 (above 100 counts as 100; 50 writes
// the Annex K tables as they are) into pucOut, which holds uiOutCap bytes.
// pcTag must have at least nine characters; the first nine are written.
// On COS_OK *puiLen is the picture's length (SOI to EOI). COS_ERR_PARAM for a
// null pointer, an unknown format, a zero size or one above 65535, an odd
// width (formats 2, 4, 8, 9) or height (2, 8), or a short tag: nothing is
// written then. JPEG_ERR_FULL when the picture would pass uiOutCap: the
// buffer holds a partial picture that must not be used.
uint32_t Jpeg_EncodeImage(uint8_t *pucFrame, uint8_t *pucOut, uint32_t uiOutCap, uint32_t uiQuality,
                          uint32_t uiFormat, uint32_t uiWidth, uint32_t uiHeight, const char *pcTag,
                          uint32_t *puiLen);
