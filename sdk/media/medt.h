// The media stream caches: start-up and teardown of the video and audio
// stream caches and their frame pools, and the helpers they share with their
// users (local day base, JPEG snapshots). The caches themselves are in
// medt_vstream.h and medt_astream.h; the hook table in medt_hook.h.
#pragma once

#include <cstdint>

#include "medt_types.h"

inline constexpr const char *MEDT_LOGSTR = "STR_CACHE";

// Makes the frame pools' owners, the video cache, the audio cache, the raw
// video cache and the short-video reader.
// 0, or 1 when the pools' owners cannot be made.
uint32_t Medt_Init();
// Tears down the video cache, the audio cache and the pools' owners. No cache
// call may run concurrently or afterwards.
void Medt_Destroy();

// Epoch seconds of the last local midnight and the seconds since it (local
// hours * 3600 + minutes * 60 + seconds). Writes nothing when the local time
// cannot be had.
void Medt_GetLocalDayBase(uint32_t *puiDayBase, uint32_t *puiSeconds);

// Asks the JPEG hook for a snapshot; the bytes stay the provider's until this
// thread asks again. 0 with bytes, else 1 (bad arguments, no hook, the hook
// failed or gave no bytes).
uint32_t Medt_GetOneJpg(int32_t iCamera, int32_t iStream, uint32_t uiFlag, uint8_t **ppucJpeg, uint32_t *puiLen);
