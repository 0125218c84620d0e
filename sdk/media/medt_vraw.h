// Raw video cache: one small ring of whole uncompressed pictures per camera
// and stream, written by the application's capture thread and read by the
// encode task (walking every picture), motion detection and the short-video
// reader (newest picture only).
//
// Locks: lock A guards the cache list and cache open/close; lock B the read
// handles (creation, deletion, counts); each cache has a writer mutex taken
// by every write, picture change, close and by read-handle creation (to place
// the new handle exactly). Order: A before B before a writer mutex. Readers
// take no lock: they hold buffers with their hold byte (see medt_vraw.cpp),
// and announce themselves in the cache's in-call count so that buffers are
// freed only while no reader is inside a call. Open and close hand the
// camera's open cache to the video stream cache outside lock A (its lock is
// held around application hooks that may open a raw cache), then look again
// and hand it over anew if an open or close came in between.
//
// Records: cache and handle records live until Medt_Vraw_Destroy; a closed
// cache record is not reused, a deleted handle record is. A handle of a
// closed cache gives nothing; the picture it last took stays valid until its
// owner deletes it.
#pragma once

#include <cstdint>

#include "medt_types.h"

inline constexpr const char *MEDT_VRAW_LOGSTR = "rawcache";

struct stru_MEDT_VRAW;
struct stru_MEDT_VRAW_RHANDLE;

constexpr uint32_t MEDT_VRAW_READ_WALK = 0;      // every picture in order
constexpr uint32_t MEDT_VRAW_READ_NEWEST = 2;    // always the newest picture
constexpr uint16_t MEDT_VRAW_MAX_READERS = 16;
constexpr uint32_t MEDT_VRAW_HEAD = 40;          // buffer head before the picture

// Bytes of one picture of the raw type (0 when the size does not fit 32 bits).
uint32_t Medt_VRaw_PictureSize(uint32_t uiWidth, uint32_t uiHeight, uint32_t uiRawType);

uint32_t Medt_Vraw_Init();
uint32_t Medt_Vraw_Destroy();

// The open cache of the camera and stream (same size and type), a new one,
// or NULL (different parameters, bad arguments, no memory).
stru_MEDT_VRAW *Medt_VRaw_OpenWriteHandle(int32_t iCamera, int32_t iStream, uint32_t uiWidth, uint32_t uiHeight,
                                          uint32_t uiRawType);
uint32_t Medt_VRaw_CloseWriteHandle(stru_MEDT_VRAW *pstCache);
uint32_t Medt_Vraw_GetInfo(int32_t iCamera, int32_t iStream, struct_MEDT_VIDEO_DES *pstDes);
// Picture change; a raw type of 0 keeps the type. Size or type changed puts
// every reader into change state until it has seen the change.
uint32_t Medt_VRaw_RestSetPictureInf(stru_MEDT_VRAW *pstCache, uint32_t uiWidth, uint32_t uiHeight,
                                     uint32_t uiRawType);
// 1: pre-record spacing and buffer count by device ability; else 100 ms.
uint32_t Medt_VRaw_SetPreRecord(stru_MEDT_VRAW *pstCache, uint32_t uiOn);
// Caches one picture: 0 cached or dropped by rule, 1 bad cache or too long.
uint32_t Medt_VRaw_WriteData(stru_MEDT_VRAW *pstCache, const uint8_t *pucPicture, uint32_t uiLen,
                             uint32_t uiTimeStamp);

stru_MEDT_VRAW_RHANDLE *Medt_VRaw_CreatRHandle(int32_t iCamera, int32_t iStream, uint32_t uiMode);
uint32_t Medt_VRaw_DeleteReadHandle(stru_MEDT_VRAW_RHANDLE *pstHandle);
// Does not consume. 0 with a picture or none (picture NULL); changed 1 once
// per picture change; 1 for a bad or closed handle.
uint32_t Medt_VRaw_ReadOneData(stru_MEDT_VRAW_RHANDLE *pstHandle, uint8_t **ppucPicture, uint32_t *puiTimeStamp,
                               uint32_t *puiChanged);
uint32_t Medt_VRaw_SetFrameUsed(stru_MEDT_VRAW_RHANDLE *pstHandle);

// Buffers the cache has allocated now (tests and diagnostics).
uint32_t Medt_VRaw_GetBufCount(stru_MEDT_VRAW *pstCache);
