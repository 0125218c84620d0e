// The JPEG encoder's record and its coding steps, shared with the encoder's
// tests (which check the tables, the transform and the bit writer one by
// one). Jpeg_EncodeImage runs them in this order: the RGB preparation
// (RGB layouts only), Jpeg_InitEncoder, Jpeg_InitQuantTables, the marker
// writers, then per MCU Jpeg_ReadMcu and Jpeg_EncodeMcu, and last
// Jpeg_CloseBitstream.
#pragma once

#include <cstddef>
#include <cstdint>

#include "jpeg_encoder.h"

// Bytes of the headers (SOI to SOS) of a colour and of a grey picture.
constexpr uint32_t JPEG_HEADER_BYTES_COLOUR = 635;
constexpr uint32_t JPEG_HEADER_BYTES_GREY = 625;
// The one DHT segment (marker included) with the four Annex K tables.
constexpr uint32_t JPEG_DHT_BYTES = 420;

// One component's samples as the readers address them: sample (x, y) is at
// pucBase + y * uiStride + x * uiStep, except the luma of the 4:2:0 groups
// layout (bGrouped), whose 2x2 luma blocks sit in 6-byte groups.
struct stru_JPEG_PLANE {
    const uint8_t *pucBase;
    size_t uiStride;
    uint32_t uiStep;
    uint32_t uiWidth;   // valid samples across
    uint32_t uiHeight;  // valid rows
    bool bGrouped;
};

struct stru_JPEG_ENCODER {
    int16_t asY1[64], asY2[64], asY3[64], asY4[64], asCb[64], asCr[64];  // natural order
    int16_t asCoef[64];                                                  // zigzag order, [0] = DC
    int16_t sDcY, sDcCb, sDcCr;                                          // DC predictors
    uint8_t aucLumaTable[64];    // quantisers in zigzag order, as written to DQT 0
    uint8_t aucChromaTable[64];  // the same for DQT 1
    uint16_t ausLumaRecip[64];   // floor(32767 / quantiser), natural order
    uint16_t ausChromaRecip[64];
    uint32_t uiFormat;  // after the RGB preparation: 1, 2, 4, 5, 8, 9 or 10
    uint32_t uiWidth, uiHeight;
    uint32_t uiMcuWidth, uiMcuHeight;   // 8 or 16
    uint32_t uiMcusAcross, uiMcusDown;
    uint32_t uiLumaBlocks;              // 1, 2 or 4 per MCU
    uint32_t uiComponents;              // 1 or 3
    stru_JPEG_PLANE astPlane[3];        // Y, Cb, Cr
    uint32_t uiMcuRow, uiMcuCol;        // 0-based, of the MCU being read
    // Bit writer: bits not yet written, right-aligned, and their count.
    uint64_t ullBits;
    uint32_t uiBitCount;
    uint8_t *pucOut;     // next output byte
    uint8_t *pucOutEnd;  // one past the caller's buffer
    bool bFull;          // the output buffer ran out; nothing more is written
    const uint8_t *pucImage;
};

// RGB preparation in place: packed (formats 6, 7) to packed Y, Cb, Cr; planar
// (11, 12) to planes Y, Cb, Cr.
void Jpeg_RgbToYuv444(uint8_t *pucFrame, uint32_t uiWidth, uint32_t uiHeight, uint32_t uiFormat);
void Jpeg_RgbPlanesToYuv444(uint8_t *pucFrame, uint32_t uiWidth, uint32_t uiHeight, uint32_t uiFormat);

// Geometry and the readers' planes for a frame of a coding format (1, 2, 4,
// 5, 8, 9, 10); predictors and bit writer cleared.
void Jpeg_InitEncoder(stru_JPEG_ENCODER *pstEnc, const uint8_t *pucImage, uint32_t uiFormat, uint32_t uiWidth,
                      uint32_t uiHeight, uint8_t *pucOut, uint8_t *pucOutEnd);
void Jpeg_InitQuantTables(stru_JPEG_ENCODER *pstEnc, uint32_t uiQuality);
// floor(32767 / q) for q in 1..255, by a 16-step restoring division.
uint16_t Jpeg_Reciprocal15(uint32_t uiQ);

// Marker writers: each writes its segment at pucOut and returns the byte
// after it. The caller has checked that the headers fit.
uint8_t *Jpeg_WriteSoi(uint8_t *pucOut);
uint8_t *Jpeg_WriteApp0(uint8_t *pucOut, const char *pcPayload, uint32_t uiPayloadLen);
uint8_t *Jpeg_WriteDqt(uint8_t *pucOut, const stru_JPEG_ENCODER *pstEnc);
uint8_t *Jpeg_WriteDht(uint8_t *pucOut);
uint8_t *Jpeg_WriteSof0(uint8_t *pucOut, const stru_JPEG_ENCODER *pstEnc);
uint8_t *Jpeg_WriteSos(uint8_t *pucOut, const stru_JPEG_ENCODER *pstEnc);

// Fills the MCU's blocks (uiMcuRow, uiMcuCol) with its samples, replicating
// the last valid column and row into the part outside the picture.
void Jpeg_ReadMcu(stru_JPEG_ENCODER *pstEnc);
// Codes the MCU's blocks: Y1..Y4 (those the format has), Cb, Cr. Where the
// processor has AVX2 each block takes a vector form of Jpeg_EncodeBlock that
// writes the same bits.
void Jpeg_EncodeMcu(stru_JPEG_ENCODER *pstEnc);
// One block of samples: shift, transform, quantise, Huffman-code.
// uiComp 0 = Y, 1 = Cb, 2 = Cr.
void Jpeg_EncodeBlock(stru_JPEG_ENCODER *pstEnc, int16_t *psBlock, uint32_t uiComp);
void Jpeg_LevelShift(int16_t *psBlock);
void Jpeg_ForwardDct(int16_t *psBlock);
void Jpeg_Quantize(const int16_t *psBlock, const uint16_t *pusRecip, int16_t *psCoef);
void Jpeg_HuffmanBlock(stru_JPEG_ENCODER *pstEnc, uint32_t uiComp);

// Writes a field of uiCount bits (at most 27), stuffing 0x00 after each 0xFF.
void Jpeg_PutBits(stru_JPEG_ENCODER *pstEnc, uint32_t uiBits, uint32_t uiCount);
// Pads the last byte with zero bits, writes it and then EOI.
void Jpeg_CloseBitstream(stru_JPEG_ENCODER *pstEnc);

// Position in the zigzag sequence of each coefficient in natural order
// (T.81 Figure A.6).
inline constexpr uint8_t g_aucJpegZigzag[64] = {0,  1,  5,  6,  14, 15, 27, 28, 2,  4,  7,  13, 16, 26, 29, 42,
                                                3,  8,  12, 17, 25, 30, 41, 43, 9,  11, 18, 24, 31, 40, 44, 53,
                                                10, 19, 23, 32, 39, 45, 52, 54, 20, 22, 33, 38, 46, 51, 55, 60,
                                                21, 34, 37, 47, 50, 56, 59, 61, 35, 36, 48, 49, 57, 58, 62, 63};

// ITU-T T.81 Annex K.3 to K.6: code-length counts and symbol values (the
// encoder writes them; the decoder preloads them for pictures without DHT).
inline constexpr uint8_t kDcLumaBits[16] = {0, 1, 5, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0, 0, 0};
inline constexpr uint8_t kDcChromaBits[16] = {0, 3, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0, 0, 0, 0, 0};
inline constexpr uint8_t kDcVals[12] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11};
inline constexpr uint8_t kAcLumaBits[16] = {0, 2, 1, 3, 3, 2, 4, 3, 5, 5, 4, 4, 0, 0, 1, 0x7d};
inline constexpr uint8_t kAcLumaVals[162] = {
    0x01, 0x02, 0x03, 0x00, 0x04, 0x11, 0x05, 0x12, 0x21, 0x31, 0x41, 0x06, 0x13, 0x51, 0x61, 0x07, 0x22, 0x71,
    0x14, 0x32, 0x81, 0x91, 0xa1, 0x08, 0x23, 0x42, 0xb1, 0xc1, 0x15, 0x52, 0xd1, 0xf0, 0x24, 0x33, 0x62, 0x72,
    0x82, 0x09, 0x0a, 0x16, 0x17, 0x18, 0x19, 0x1a, 0x25, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x34, 0x35, 0x36, 0x37,
    0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58, 0x59,
    0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a, 0x83,
    0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a, 0xa2, 0xa3,
    0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba, 0xc2, 0xc3,
    0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda, 0xe1, 0xe2,
    0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf1, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
inline constexpr uint8_t kAcChromaBits[16] = {0, 2, 1, 2, 4, 4, 3, 4, 7, 5, 4, 4, 0, 1, 2, 0x77};
inline constexpr uint8_t kAcChromaVals[162] = {
    0x00, 0x01, 0x02, 0x03, 0x11, 0x04, 0x05, 0x21, 0x31, 0x06, 0x12, 0x41, 0x51, 0x07, 0x61, 0x71, 0x13, 0x22,
    0x32, 0x81, 0x08, 0x14, 0x42, 0x91, 0xa1, 0xb1, 0xc1, 0x09, 0x23, 0x33, 0x52, 0xf0, 0x15, 0x62, 0x72, 0xd1,
    0x0a, 0x16, 0x24, 0x34, 0xe1, 0x25, 0xf1, 0x17, 0x18, 0x19, 0x1a, 0x26, 0x27, 0x28, 0x29, 0x2a, 0x35, 0x36,
    0x37, 0x38, 0x39, 0x3a, 0x43, 0x44, 0x45, 0x46, 0x47, 0x48, 0x49, 0x4a, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58,
    0x59, 0x5a, 0x63, 0x64, 0x65, 0x66, 0x67, 0x68, 0x69, 0x6a, 0x73, 0x74, 0x75, 0x76, 0x77, 0x78, 0x79, 0x7a,
    0x82, 0x83, 0x84, 0x85, 0x86, 0x87, 0x88, 0x89, 0x8a, 0x92, 0x93, 0x94, 0x95, 0x96, 0x97, 0x98, 0x99, 0x9a,
    0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7, 0xa8, 0xa9, 0xaa, 0xb2, 0xb3, 0xb4, 0xb5, 0xb6, 0xb7, 0xb8, 0xb9, 0xba,
    0xc2, 0xc3, 0xc4, 0xc5, 0xc6, 0xc7, 0xc8, 0xc9, 0xca, 0xd2, 0xd3, 0xd4, 0xd5, 0xd6, 0xd7, 0xd8, 0xd9, 0xda,
    0xe2, 0xe3, 0xe4, 0xe5, 0xe6, 0xe7, 0xe8, 0xe9, 0xea, 0xf2, 0xf3, 0xf4, 0xf5, 0xf6, 0xf7, 0xf8, 0xf9, 0xfa};
