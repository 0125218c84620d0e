// JPEG decoder of the codec set: baseline, extended 8-bit sequential and
// progressive Huffman JPEG with one or three components, to packed Y Cb Cr
// (three bytes a pixel, no colour conversion, chroma repeated over the
// pixels it covers).
//
// Contract: a decoder record owns the working memory (the output picture
// and the coefficients), sized when it is made; each record serves one
// decode at a time, so threads decode at once with records of their own.
// The input is read within the length given, never past it. A picture that
// does not fit the record's buffers is refused. The picture a decode
// returns stays valid until the record's next decode or its destruction.
// Nothing is allocated during a decode.
#pragma once

#include <cstdint>

// Results (16-bit codes; the numbers are the decoder's documented results).
enum EN_JPEG_DEC_RESULT : uint16_t {
    EN_JPEG_DEC_OK = 0,
    EN_JPEG_DEC_SECOND_FRAME = 1000,
    EN_JPEG_DEC_SOS_BEFORE_FRAME = 1001,
    EN_JPEG_DEC_SOI_INSIDE = 1002,
    EN_JPEG_DEC_NO_SOI = 1003,
    EN_JPEG_DEC_PRECISION = 2008,
    EN_JPEG_DEC_COMPONENTS = 2009,
    EN_JPEG_DEC_SOF_LENGTH = 2010,
    EN_JPEG_DEC_H_FACTOR = 2011,
    EN_JPEG_DEC_V_FACTOR = 2012,
    EN_JPEG_DEC_QUANT_ID = 2013,
    EN_JPEG_DEC_SOS_COMPONENTS = 2016,
    EN_JPEG_DEC_SOS_LENGTH = 2017,
    EN_JPEG_DEC_SPECTRAL_START = 2018,
    EN_JPEG_DEC_SPECTRAL_END = 2019,
    EN_JPEG_DEC_APPROX_HIGH = 2020,
    EN_JPEG_DEC_APPROX_LOW = 2021,
    EN_JPEG_DEC_DQT_BYTE = 2022,
    EN_JPEG_DEC_DQT_ID = 2023,
    EN_JPEG_DEC_DQT_ZERO = 2024,
    EN_JPEG_DEC_DRI_LENGTH = 2026,
    EN_JPEG_DEC_DC_TABLE = 2060,
    EN_JPEG_DEC_AC_TABLE = 2061,
    EN_JPEG_DEC_DHT_CLASS = 2062,
    EN_JPEG_DEC_DHT_COUNTS = 2063,
    EN_JPEG_DEC_DHT_ID = 2065,
    EN_JPEG_DEC_SOS_COMPONENT_ID = 2067,
    EN_JPEG_DEC_RESTART_ORDER = 2082,
    EN_JPEG_DEC_NO_MARKER = 2083,
    EN_JPEG_DEC_BAD_CODE = 2084,
    EN_JPEG_DEC_DQT_LENGTH = 2085,
    EN_JPEG_DEC_HEIGHT_ZERO = 2086,
    EN_JPEG_DEC_HEIGHT_LARGE = 2087,
    EN_JPEG_DEC_WIDTH_ZERO = 2088,
    EN_JPEG_DEC_WIDTH_LARGE = 2089,
    // The data ends before EOI (the input's length is known here).
    EN_JPEG_DEC_TRUNCATED = 2090,
    // The picture or its coefficients do not fit the record's buffers.
    EN_JPEG_DEC_TOO_LARGE = 2091,
    EN_JPEG_DEC_RST_OUTSIDE = 3074,  // 3074 + n for RSTn
    EN_JPEG_DEC_NO_QUANT = 3086,
    EN_JPEG_DEC_SOF3 = 5003,  // 5000 + n for the other unsupported SOFn
    EN_JPEG_DEC_JPG = 5031,
    EN_JPEG_DEC_DAC = 5038,
    EN_JPEG_DEC_DNL = 5039,
    EN_JPEG_DEC_DHP = 5041,
    EN_JPEG_DEC_EXP = 5042,
    EN_JPEG_DEC_JPG0 = 5043,  // 5043 + n for JPGn
    EN_JPEG_DEC_TEM = 5057,
    EN_JPEG_DEC_OTHER_MARKER = 5058,
    EN_JPEG_DEC_SAMPLING = 5059,
    EN_JPEG_DEC_PRECISION_12 = 5060,
    EN_JPEG_DEC_DQT_16BIT = 5061,
};

// Format codes of a decoded picture, by the luma sampling factors.
enum EN_JPEG_DEC_FORMAT : uint16_t {
    EN_JPEG_DEC_FMT_GREY = 1,  // "YUV 400"
    EN_JPEG_DEC_FMT_H2V2 = 2,  // "YUV 420"
    EN_JPEG_DEC_FMT_H1V2 = 3,  // "YUV 411"
    EN_JPEG_DEC_FMT_H2V1 = 4,  // "YUV 422"
    EN_JPEG_DEC_FMT_H1V1 = 5,  // "YUV 444"
};

// The default output capacity: 1280 x 768 pixels of three bytes.
constexpr uint32_t JPEG_DEC_OUT_BYTES = 2949120;

struct stru_JPEG_DEC_RECORD;

// A record whose output holds uiOutBytes (its coefficients four times as
// many bytes); NULL when that cannot be allocated or uiOutBytes is 0.
stru_JPEG_DEC_RECORD *Jpeg_DecCreate(uint32_t uiOutBytes = JPEG_DEC_OUT_BYTES);
void Jpeg_DecDestroy(stru_JPEG_DEC_RECORD *pstRec);

// Decodes uiLen bytes. On EN_JPEG_DEC_OK the outputs are set (the picture
// is the record's output buffer, width x height x 3 bytes); on any other
// result *ppucPic is NULL and the other outputs are untouched.
uint16_t Jpeg_DecodeImage(stru_JPEG_DEC_RECORD *pstRec, const uint8_t *pucJpeg, uint32_t uiLen, uint8_t **ppucPic,
                          uint16_t *pusFormat, uint16_t *pusHeight, uint16_t *pusWidth);

// The record's small readers, over a byte range.
bool Jpeg_DecIsSoi(const uint8_t *pucData, uint32_t uiLen);
void Jpeg_DecClearWords(int16_t *psWords, uint32_t uiCount);
void Jpeg_DecCopyWords(int16_t *psDst, const int16_t *psSrc, uint32_t uiCount);
