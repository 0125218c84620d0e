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

// Session callback (on the manager thread): status 1 started (first frame
// written), 2 stopped, 3 frames are not being recorded (the disk is full;
// once per spell), 4 recorded again after a 3.
inline constexpr uint32_t MERD_STATUS_STARTED = 1;
inline constexpr uint32_t MERD_STATUS_STOPPED = 2;
inline constexpr uint32_t MERD_STATUS_NOT_RECORDING = 3;
inline constexpr uint32_t MERD_STATUS_RECORDING = 4;
using PFUN_MERD_SESSION_STATUS = void (*)(uint32_t uiStatus, uint32_t uiReserved, stru_CBRD_EVENT_INF *pstInf,
                                          void *pvUserData);
// Done callback of a deletion by time (on the manager thread): failure 1.
using PFUN_MERD_DELTIME = void (*)(uint32_t uiUserValue, uint32_t uiFailed);

// ---- the store as a module (any thread unless said) ----
// 0 started or already started; 1 failure; 2 NULL path; 3 (MERD_START_BUSY)
// another process records on the base (one recorder per base: the start
// holds "record.lock" in the base locked until the stop or the process's
// end).
inline constexpr uint32_t MERD_START_BUSY = 3;
uint32_t Merd_Start(const char *pucPath);
// The tree under the base opened for the selections and lookups only: no
// thread, no start-up load or repair, no byte written, no lock taken, so it
// reads what a recorder (maybe another process) has written so far. 0, or
// 1 when the store runs or the base is no folder. Merd_StopRead closes it.
uint32_t Merd_StartRead(const char *pucPath);
uint32_t Merd_StopRead();
// Whether selections and lookups may run: started, or open for reading.
bool Merd_IsReadable();
// 0 stopped or never started; 1 failure, or called from a store callback.
uint32_t Merd_Stop();
// The session number; 0 when refused. Starts the store on the cache path
// when it is absent.
uint32_t Merd_SessionStart(uint32_t uiCamId, uint32_t uiStreamId, uint32_t uiSignId, uint32_t uiPreRecord,
                           uint32_t uiDuration, uint32_t uiIconMode, uint64_t *pullEventId, void *pvUserData,
                           PFUN_MERD_SESSION_STATUS pfunStatus);
uint32_t Merd_SessionStop(uint32_t uiSessionId);
uint32_t Merd_CheckParam(uint32_t uiCamId, uint32_t uiStreamId, uint32_t uiSignId, uint32_t uiPreRecord,
                         uint32_t uiDuration, uint32_t uiIconMode);
// 0 when the own device's configuration has the camera and stream.
uint32_t Merd_CheckChannelInfo(uint32_t uiCamId, uint32_t uiStreamId);

// Describes and event changes, queued for the manager thread. Names are
// shorter than 32 characters.
uint64_t Merd_AddDescribe(uint32_t uiCamId, uint32_t uiStreamId, uint32_t uiTime, uint32_t uiDuration,
                          uint32_t uiSignId, uint32_t uiIconMode, uint32_t uiProperty, const char *pucName);
uint32_t Merd_SetEventProperty(uint32_t uiCamId, uint64_t ullEventId, uint32_t uiSignId, uint32_t uiProperty,
                               const char *pucName);
uint32_t Merd_SetDescribeProperty(uint32_t uiCamId, uint64_t ullEventId, uint32_t uiSignId, uint32_t uiProperty,
                                  uint32_t uiDuration, const char *pucName);
uint32_t Merd_DelEvent(uint32_t uiCamId, const stru_CBRD_EVENT_INF *pstInf);
// Imports a clip of the older layout; waits for the manager thread (runs at
// once on it). 0 done, 1 failure (also when the store stops first).
uint32_t Merd_Compatible320(const char *pucOldDir, const char *pucOldName, uint32_t uiCamId, uint32_t uiStreamId,
                            uint32_t uiSignId, uint32_t uiStartTime, uint32_t uiDuration);

// Deletion by time (epoch seconds), queued: sign -1 (0xFFFFFFFF) for all.
uint32_t Merd_DelTime(uint32_t uiCamId, int64_t llStart, int64_t llStop);
uint32_t Merd_DelTimeEx(uint32_t uiCamId, uint32_t uiSignId, int64_t llStart, int64_t llStop, uint32_t uiUserValue,
                        PFUN_MERD_DELTIME pfunDone);
// Frees at least the bytes by removing the oldest days; waits for the
// manager thread (runs at once on it). The bytes freed, 0 when nothing was.
uint64_t Merd_DelOldFile(uint64_t ullBytes);

// ---- playback lookups (any thread; read only) ----
// 0 with the event's start and stop (stop 0 while it runs); 1 when absent.
uint32_t Merd_GetEventProperty(uint32_t uiCamId, uint64_t ullEventId, uint64_t ullPos,
                               stru_CBRD_EVENT_INF *pstEventInf);
// Path buffers hold MERD_PATH_LEN bytes.
uint32_t Merd_GetData(uint32_t uiCamId, const stru_CBRD_EVENT_INF *pstEventInf, char *pucDataFile, int32_t *piOffset);
uint32_t Merd_GetNextData(uint32_t uiCamId, const stru_CBRD_EVENT_INF *pstEventInf, char *pucDataFile,
                          stru_CBRD_EVENT_INF *pstEventNowInf, uint32_t *puiEnd);
uint32_t Merd_GetPreData(uint32_t uiCamId, const stru_CBRD_EVENT_INF *pstEventInf, char *pucDataFile,
                         stru_CBRD_EVENT_INF *pstEventNowInf, uint32_t *puiEnd);
// pullEventPos: {event id (0), position}.
uint32_t Merd_GetDataByTime(uint32_t uiCamId, uint32_t uiTime, char *pucDataFile, int32_t *piOffset,
                            uint64_t *pullEventPos);
// "record/<camera>/<day>/<file>.event", relative to the base path.
uint32_t Merd_GetEventPos(uint32_t uiCamId, uint64_t ullPos, char *pucOut);
