// The recording store's module-wide pieces: the base path under which the
// "record" tree lives, the "PID_MERD" memory owner with Merd_Malloc and
// Merd_Free, the record timestamp helpers and the event information record
// the store reports.
//
// The base path and the memory owner are set up once by the store's start
// (before its manager thread exists) and torn down by its stop; other
// threads only read them. Merd_Malloc gives NULL while no owner exists.
#pragma once

#include <cstdint>

inline constexpr const char *MERD_LOGSTR = "PID_MERD";

constexpr uint32_t MERD_PATH_LEN = 256;         // path buffers of the store (255 characters)
constexpr uint32_t MERD_MEM_LIMIT = 98304;      // bytes the store's memory owner may hold

// An event as the store reports it to the recording service.
struct stru_CBRD_EVENT_INF {
    uint64_t ullEventId;
    uint64_t ullDataPos;       // day number << 32 | data file number of the start
    uint64_t ullStartTs;       // record timestamps
    uint64_t ullStopTs;
    uint32_t uiCamId;
    uint32_t uiStreamId;
    uint32_t uiSignId;
    uint32_t uiProperty;
    uint32_t uiStartTime;      // epoch seconds
    uint32_t uiStopTime;
    uint32_t uiKind;           // 0 default record, 1 session event, 2 describe, 3 MP4 clip
    char aucName[24];
};

// Base path: copied (at most 255 characters); NULL clears it. 0, 1 too long.
uint32_t Merd_SetBasePath(const char *pucPath);
// The base path, "" when none is set.
const char *Merd_GetBasePath();

// Memory owner "PID_MERD" (limit 96 KiB, pool sets of 48, 40 and 128 bytes).
uint32_t Merd_MemInit();
void Merd_MemDeInit();
void *Merd_Malloc(uint32_t uiLen);
void Merd_Free(void *pvBuf);

// Record timestamps: day base seconds << 32 | milliseconds since it.
uint32_t Merd_RdTsToDataTs(uint64_t ullTs, uint32_t *puiHigh, uint32_t *puiLow);
uint32_t Merd_RdTsDiff(uint64_t ullFrom, uint64_t ullTo);
inline uint64_t Merd_MakeRdTs(uint32_t uiHigh, uint32_t uiLow) { return uint64_t(uiHigh) << 32 | uiLow; }
