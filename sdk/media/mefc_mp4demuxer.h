// MP4 reader: reads back the files of the MP4 writer and plain (not
// fragmented) MP4 files with one H.264 video track and at most one AAC or
// G.711 track, up to 32 readers at once.
//
// Readers are addressed by ids as the writer's tasks (slot + 32 x opens, 0
// never valid). The open loads the sample tables of the file, checking every
// count, length and offset against its table, its parent box and the file;
// a damaged or crafted file is refused with a log line. Frames then come in
// file order: video in Annex B form with 4-byte start codes (the SPS and PPS
// in front of key frames stored without them), AAC behind a fresh 7-byte
// ADTS header, G.711 as stored. The frame is built in the caller's buffer,
// which must hold the size the open gave (the largest sample plus 256).
//
// Threads: the table lock covers choosing, looking up and freeing a slot;
// one reader is used by one thread at a time. Nothing returned needs freeing.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr uint32_t MEFC_MP4DMX_MAX_PIECES = 32;        // NAL units handed out per video frame
constexpr uint32_t MEFC_MP4DMX_MAX_SAMPLES = 100000;   // per track, and chunks per track
constexpr uint32_t MEFC_MP4DMX_MAX_SYNC = 10000;
constexpr uint32_t MEFC_MP4DMX_PARAMSET_LEN = 256;     // SPS and PPS with their start codes
constexpr uint32_t MEFC_MP4DMX_HEADROOM = 256;         // in front of every frame in the buffer
constexpr uint32_t MEFC_MP4DMX_VIDEO_TYPE = 10101;     // H.264 byte stream

enum : uint8_t {
    MEFC_MP4DMX_KIND_VIDEO = 1,
    MEFC_MP4DMX_KIND_AUDIO = 2,
};

uint32_t Mefc_Mp4DeMuxer_Init();
uint32_t Mefc_Mp4DeMuxer_Destory();

// The reader id, or 0. *puiBufSize: the buffer size ReadFrame needs.
uint32_t Mefc_Mp4DeMuxer_OpenFile(const char *pucFileName, uint32_t *puiBufSize);
int32_t Mefc_Mp4DeMuxer_CloseFile(uint32_t uiId);
// 1 a frame, 0 the end (without loop), -1 bad id or argument, -2 a broken
// sample (skipped; read on). The frame's pieces lie back to back from
// pucBuf + *puiDataOffset; puiPieceLen holds MEFC_MP4DMX_MAX_PIECES entries.
int32_t Mefc_Mp4DeMuxer_ReadFrame(uint32_t uiId, uint8_t *pucBuf, uint32_t *puiPieceNum, uint32_t *puiPieceLen,
                                  uint8_t *pucKind, uint32_t *puiTimeStamp, uint32_t *puiDataOffset,
                                  uint8_t *pucKeyFrame);
// 1 found (reading goes on at the first key frame at or after the time),
// 0 none (position unchanged), -1 bad id.
int32_t Mefc_Mp4DeMuxer_SeekFile(uint32_t uiId, uint32_t uiTimeStamp);
int32_t Mefc_Mp4DeMuxer_SetCyclePlay(uint32_t uiId, uint8_t ucFlag);
// 1; every out pointer may be NULL. The parameter sets (SPS then PPS, each
// behind 00 00 00 01) are copied when the buffer and both sizes are asked.
int32_t Mefc_Mp4DeMuxer_GetVideoDes(uint32_t uiId, uint32_t *puiType, uint32_t *puiWidth, uint32_t *puiHeight,
                                    uint8_t *pucParamSet, uint32_t *puiSpsSize, uint32_t *puiPpsSize);
// 1, or 0 when the file has no audio.
int32_t Mefc_Mp4DeMuxer_GetAudioDes(uint32_t uiId, uint32_t *puiType, uint32_t *puiProfile, uint32_t *puiSampleRate,
                                    uint32_t *puiChannels);
// Duration of a file from its movie header in ms, whole seconds: 0, -3 none
// found (out 0), -1 bad argument or a file that cannot be opened.
int32_t Mefc_Mp4DeMuxer_GetTotalTime(const char *pucFileName, uint32_t *puiTimeMs);
