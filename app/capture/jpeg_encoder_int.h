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
