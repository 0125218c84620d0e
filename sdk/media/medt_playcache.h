// Play caches: whole frames from a source that plays media to the SDK (the
// transport's receive side for a peer's stream, a player reading a recording,
// a cloud file or a local MP4 file) to their consumers (the players and the
// talk-back pull of the object interface).
//
// Each cache is keyed by owner kind and user id (video and audio apart) and is
// a ring of frames, each behind a 16-byte little-endian head:
//   '#', frame type (1 video I-frame), u16 marker (1 description record),
//   u32 payload length, u32 time word 1, u32 time word 2.
// The time words are opaque: callers pass the seconds part (epoch seconds of
// the base midnight, 0 for audio writers that have none) and the
// milliseconds part, and get them back as they were written.
//
// Threads: one writer per cache (the transport's receive thread or a
// player's thread) makes every write-side call of that cache; readers run on
// their own threads. Creating and deleting caches takes the cache lock,
// creating and deleting readers the reader lock (cache lock first); writing
// and reading take no lock. Frames are handed out in place: a frame stays
// valid until the same reader's next read or its deletion, and the writer
// refuses (1002) a frame rather than overwrite what a reader has not read.
//
// Ownership: caches and readers are records of this module, reused after
// deletion and freed only by the Destroyed calls; a deleted cache's readers
// are closed and must still be deleted by their owners.
#pragma once

#include <cstdint>

#include "medt_types.h"

struct stru_MEDT_PLAY_CACHE;
struct stru_MEDT_PLAY_READ_HANDLE;

// Codes of the frame functions' out parameter.
enum EN_MEDT_PLAY_CODE : uint32_t {
    EN_MEDT_PLAY_OK = 1000,
    EN_MEDT_PLAY_ERR_PARAM = 1001,     // bad handle or arguments
    EN_MEDT_PLAY_ERR_NOROOM = 1002,    // no room (for now) or no memory
    EN_MEDT_PLAY_DES_CHANGED = 1003,   // the description changed
    EN_MEDT_PLAY_NEED_IFRAME = 1004,   // frame dropped while waiting for an I-frame
};

// Owner kinds of the cache key.
constexpr uint32_t MEDT_PLAY_OWNER_TRANS = 0;   // the transport's receive side (user id = channel id)
constexpr uint32_t MEDT_PLAY_OWNER_PLAYER = 1;  // a player (user id = player handle)

// Stream type 1: 4 MiB ring, no overrun of a ring without readers,
// description changes in-band. Any other value: live-sized rings.
constexpr uint32_t MEDT_PLAY_STREAM_TYPE_RECORD = 1;

constexpr uint32_t MEDT_PLAY_HEAD_LEN = 16;
constexpr uint32_t MEDT_PLAY_FRAME_I = 1;
constexpr uint32_t MEDT_PLAY_AUDIO_RING = 409600;

// Module set-up.
uint32_t Medt_VideoPlayCache_Init();
uint32_t Medt_VideoPlayCache_Destroyed();
uint32_t Medt_AudioPlayCache_Init();
uint32_t Medt_AudioPlayCache_Destroyed();

// Writers.
stru_MEDT_PLAY_CACHE *Medt_VPlay_CreateWriteHandle(uint32_t uiOwnerKind, uint32_t uiUserId, uint32_t uiStreamType,
                                                   uint32_t uiVideoType, uint32_t uiHeight, uint32_t uiWidth);
stru_MEDT_PLAY_CACHE *Medt_APlay_CreateWriteHandle(uint32_t uiOwnerKind, uint32_t uiUserId, uint32_t uiStreamType,
                                                   uint32_t uiAudioType, uint32_t uiSampleRate, uint32_t uiChannel,
                                                   uint32_t uiDepth);
// 0, 1 for a cache not in use, 2 for NULL.
uint32_t Medt_VPlay_ResetParameter(stru_MEDT_PLAY_CACHE *hCache, uint32_t uiVideoType, uint32_t uiHeight,
                                   uint32_t uiWidth);
uint32_t Medt_APlay_ResetReadParMeter(stru_MEDT_PLAY_CACHE *hCache, uint32_t uiAudioType, uint32_t uiSampleRate,
                                      uint32_t uiChannel, uint32_t uiDepth);

// Whole-frame writes: the length written; 0 when not written for now (1002
// no room, 1004 waiting for an I-frame); -1 when refused (1001, or 1002 for
// a frame that can never fit or a missing ring).
int32_t Medt_VPlay_WriteFrame(stru_MEDT_PLAY_CACHE *hCache, const uint8_t *pucData, uint32_t uiLen,
                              uint32_t uiFrameType, uint32_t uiTime1, uint32_t uiTime2, uint32_t uiSeq,
                              uint32_t *puiErr);
// uiSeq is ignored.
int32_t Medt_APlay_WriteFrame(stru_MEDT_PLAY_CACHE *hCache, const uint8_t *pucData, uint32_t uiLen, uint32_t uiTime1,
                              uint32_t uiTime2, uint32_t uiSeq, uint32_t *puiErr);

// Two-phase writes: room for uiLen payload bytes (fill it in place), then
// SetFrameInfo commits (0; 1 without a reservation, for a length of 0 or one
// above the reservation) or CancelFrameBuff drops it.
uint8_t *Medt_VPlay_GetFrameBuff(stru_MEDT_PLAY_CACHE *hCache, uint32_t uiLen, uint32_t *puiErr);
uint32_t Medt_Vplay_SetFrameInfo(stru_MEDT_PLAY_CACHE *hCache, uint32_t uiFrameType, uint32_t uiTime1,
                                 uint32_t uiTime2, uint32_t uiLen);
uint32_t Medt_VPlay_CancelFrameBuff(stru_MEDT_PLAY_CACHE *hCache);
uint8_t *Medt_APlay_GetFrameBuff(stru_MEDT_PLAY_CACHE *hCache, uint32_t uiLen, uint32_t *puiErr);
uint32_t Medt_Aplay_SetFrameInfo(stru_MEDT_PLAY_CACHE *hCache, uint32_t uiTime1, uint32_t uiTime2, uint32_t uiLen);
uint32_t Medt_Aplay_CancelFrameBuff(stru_MEDT_PLAY_CACHE *hCache);

// Every reader continues at the current write position.
uint32_t Medt_VPlay_ResetWriteHandle(stru_MEDT_PLAY_CACHE *hCache);
uint32_t Medt_APlay_ResetWriteHandle(stru_MEDT_PLAY_CACHE *hCache);
uint32_t Medt_VPlay_deleteWriteHandle(stru_MEDT_PLAY_CACHE *hCache);
uint32_t Medt_APlay_deleteWriteHandle(stru_MEDT_PLAY_CACHE *hCache);
// The largest payload a frame can have in the cache's ring (audio: in the
// ring its first write makes), so that a writer told 1002 can tell "full for
// now" (the frame is not longer: wait for readers) from "can never fit" (it
// is longer; a video cache without a ring answers 0). Asked by the writer
// after a refusal: a ring change that waited for an open frame is made by
// the next write. 0, 1 for a cache not in use, 2 for NULL.
uint32_t Medt_VPlay_GetMaxFrameLen(stru_MEDT_PLAY_CACHE *hCache, uint32_t *puiMaxLen);
uint32_t Medt_APlay_GetMaxFrameLen(stru_MEDT_PLAY_CACHE *hCache, uint32_t *puiMaxLen);
// Smallest room any reader leaves the writer (the ring size without readers).
uint32_t Medt_VPlay_GetBuffSpace(stru_MEDT_PLAY_CACHE *hCache, uint32_t *puiSize, uint32_t *puiFree);

// Readers.
stru_MEDT_PLAY_READ_HANDLE *Medt_VPlay_CreatReadHandle(uint32_t uiOwnerKind, uint32_t uiUserId);
stru_MEDT_PLAY_READ_HANDLE *Medt_APlay_CreatReadHandle(uint32_t uiOwnerKind, uint32_t uiUserId);
// Starts as far back as the ring still holds.
stru_MEDT_PLAY_READ_HANDLE *Medt_APlay_CreatReadHandleEx(uint32_t uiOwnerKind, uint32_t uiUserId);
uint32_t Medt_VPlay_DeleteReadHandle(stru_MEDT_PLAY_READ_HANDLE *hReader);
uint32_t Medt_APlay_DeleteReadHandle(stru_MEDT_PLAY_READ_HANDLE *hReader);

// The next frame, in place. Returns how many I-frames (audio: frames) the
// reader is behind, 0 when no frame is there (*puiLen 0), -1 with 1001 (bad
// or closed reader), 1002 (broken ring) or 1003 (description changed; the
// reader then goes on from the new description).
int32_t Medt_VPlay_ReadFrame(stru_MEDT_PLAY_READ_HANDLE *hReader, uint8_t **ppucData, uint32_t *puiLen,
                             uint32_t *puiTime1, uint32_t *puiTime2, uint32_t *puiFrameType, uint32_t *puiFill,
                             uint32_t *puiErr);
int32_t Medt_APlay_ReadFrame(stru_MEDT_PLAY_READ_HANDLE *hReader, uint8_t **ppucData, uint32_t *puiLen,
                             uint32_t *puiTime1, uint32_t *puiTime2, uint32_t *puiFill, uint32_t *puiErr);

// Time words of the cache's last I-frame (audio: last frame): 0, 1 when
// there is none or it is no longer in the ring, 2 for NULL.
uint32_t Medt_VPlay_GetLastIFrameTS(stru_MEDT_PLAY_READ_HANDLE *hReader, uint32_t *puiTime1, uint32_t *puiTime2);
uint32_t Medt_APlay_GetLastIFrameTS(stru_MEDT_PLAY_READ_HANDLE *hReader, uint32_t *puiTime1, uint32_t *puiTime2);
// Moves the reader to the write position (video: and waits for an I-frame).
uint32_t Medt_VPlay_ResetReadHandle(stru_MEDT_PLAY_READ_HANDLE *hReader);
uint32_t Medt_APlay_ResetReadHandle(stru_MEDT_PLAY_READ_HANDLE *hReader);
// Unread bytes as a percentage of the ring.
uint32_t Medt_VPlay_GetDataPCT(stru_MEDT_PLAY_READ_HANDLE *hReader, uint32_t *puiPct);
uint32_t Medt_APlay_GetDataPCT(stru_MEDT_PLAY_READ_HANDLE *hReader, uint32_t *puiPct);
// Fill only the video (or audio) part of the description.
uint32_t Medt_VPlay_GetVideoDes(stru_MEDT_PLAY_READ_HANDLE *hReader, struct_MEDT_AV_DES *pstDes);
uint32_t Medt_APlay_GetAudioDes(stru_MEDT_PLAY_READ_HANDLE *hReader, struct_MEDT_AV_DES *pstDes);
// Frames written minus frames read, never below 0.
uint32_t Medt_VPlay_GetUnreadCnt(stru_MEDT_PLAY_READ_HANDLE *hReader);

// Play memory pool of video rings: size key 0 gives 307,200 bytes, 1 gives
// 1,036,800, any other 4,194,304. A freed buffer is handed out again only
// once no reader stands in it.
constexpr uint32_t MEDT_PLAYMEM_SIZE_SMALL = 307200;
constexpr uint32_t MEDT_PLAYMEM_SIZE_MID = 1036800;
constexpr uint32_t MEDT_PLAYMEM_SIZE_BIG = 4194304;
uint32_t Medt_playMemPool_Init();
uint8_t *Medt_playMemPool_Alloc(uint32_t uiSizeKey, uint32_t *puiSize);
// 0, 1 when the buffer is not the pool's.
uint32_t Medt_playMemPool_Free(uint8_t *pucBuf);
uint32_t Medt_playMemPool_Destroy();
