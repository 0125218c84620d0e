// MP4 writer: H.264 video with an optional AAC or G.711 track into an ISO
// base media file, up to 32 files at once.
//
// Tasks are addressed by handles: the slot (0..31) plus 32 times the number
// of opens of that slot, 0 never valid. The file is created by the first
// video key frame that brings its SPS and PPS; every frame is appended at
// once; the sample tables stay in memory and the movie box is written behind
// the media data by Mefc_Mp4Muxer_CloseFile, which also patches the media
// data size at offset 24. A file whose task was never closed keeps a media
// data size of 0 and is refused by readers.
//
// Results: byte counts or 1 on success, 0 for a frame dropped by rule,
// -1 bad handle or argument, -2 too many frames or a bad length, -3 no NAL
// units or not AAC, -4 file cannot be created, -5 write failed, -6 no memory
// for the movie box.
//
// Threads: the table lock is taken to choose, look up and free slots; one
// task is driven by one thread at a time. Nothing returned needs freeing.
#pragma once

#include <cstdint>

#include "medt_types.h"

constexpr uint32_t MEFC_MP4MUX_MAX_FRAMES = 35999;    // per track; the next frame is refused
constexpr uint32_t MEFC_MP4MUX_MAX_NALS = 8;          // per frame given as one Annex B buffer
constexpr uint32_t MEFC_MP4MUX_PARAMSET_LEN = 1024;   // SPS + PPS of the first key frame
constexpr uint32_t MEFC_MP4MUX_NAME_LEN = 256;
constexpr uint32_t MEFC_MP4MUX_TIMESCALE = 600;
constexpr uint32_t MEFC_MP4MUX_VFN_PIECE_MAX = 2048;  // bytes per frame piece

uint32_t Mefc_Mp4Muxer_Init();
uint32_t Mefc_Mp4Muxer_Destory();

uint32_t Mefc_Mp4Muxer_OpenFile(const char *pucFileName, uint16_t usWidth, uint16_t usHeight);
int32_t Mefc_Mp4Muxer_SetAudioType(uint32_t uiTaskId, uint32_t uiAudioType);
int32_t Mefc_Mp4Muxer_CloseFile(uint32_t uiTaskId, uint32_t uiFrameRate);

// Video: one Annex B access unit (3- or 4-byte start codes).
int32_t Mefc_Mp4Muxer_VideoWrite(uint32_t uiTaskId, const uint8_t *pucData, uint32_t uiLen, uint32_t uiTimeStamp);
// Video given as NAL units, each pointer and length including its start code.
int32_t Mefc_Mp4Muxer_NaluWrite(uint32_t uiTaskId, uint32_t uiNalNum, const uint8_t *const *ppucNal,
                                const uint32_t *puiNalLen, uint32_t uiTimeStamp);
// Audio: ADTS AAC or G.711, as the task's audio type says.
int32_t Mefc_Mp4Muxer_AudioWrite(uint32_t uiTaskId, const uint8_t *pucData, uint32_t uiLen, uint32_t uiTimeStamp);
int32_t Mefc_Mp4Muxer_AacWrite(uint32_t uiTaskId, const uint8_t *pucData, uint32_t uiLen);
int32_t Mefc_Mp4Muxer_G711Write(uint32_t uiTaskId, const uint8_t *pucData, uint32_t uiLen);

// Entry points kept for other callers (none in this system).
int32_t Mefc_Mp4Muxer_VideoWriteSimple(uint32_t uiTaskId, const uint8_t *pucData, uint32_t uiLen,
                                       uint32_t uiTimeStamp);
int32_t Mefc_Mp4Muxer_VFNWrite(uint32_t uiTaskId, const stru_MEDT_AVFRAME *pstFrame, uint32_t uiTimeStamp);
int32_t Mefc_Mp4Muxer_AFNWrite(uint32_t uiTaskId, const stru_MEDT_AVFRAME *pstFrame, uint32_t uiTimeStamp);

// Audio transcoder hooks: the place for a G.711-to-AAC encoder. None is built:
// open gives NULL, the others 0.
void *Mefc_AacEnc_Open(uint32_t uiAudioType, uint32_t uiSampleRate, uint32_t uiChannel, uint32_t uiBits,
                       uint32_t uiBitRate);
int32_t Mefc_AacEnc_Encode(void *hEnc, const uint8_t *pucIn, uint32_t uiLen, uint8_t *pucOut);
int32_t Mefc_AacEnc_Close(void *hEnc);
