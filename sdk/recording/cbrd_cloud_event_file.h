// Cloud event day files: per camera and local day, fixed 128-byte records
// (little-endian) of the alarm events still to be uploaded from the local
// recordings, under "cloudv3" of the cache path. A record is addressed by its
// byte offset. One process-wide mutex serialises every open, append,
// read-modify-write and delete of the folder.
#pragma once

#include <atomic>
#include <cstdint>

#include "cos_thread.h"

constexpr uint32_t CBRD_CLOUD_EVENT_LEN = 128;
constexpr uint32_t CBRD_CLOUD_NAME_LEN = 64;
constexpr uint32_t CBRD_CLOUD_EID_LEN = 32;
constexpr uint32_t CBRD_CLOUD_FILE_NAME_LEN = 256;
constexpr uint32_t CBRD_CLOUD_PENDING_AGE = 86401;  // taken while now - event time is below this
constexpr uint32_t CBRD_CLOUD_REPAIR_AGE = 86399;   // repaired while now - event time is at most this
inline constexpr const char *CBRD_CLOUD_DIR = "cloudv3";

enum EN_CBRD_CLOUD_EVENT_STATE : uint8_t {
    EN_CBRD_CLOUD_EVENT_PENDING = 0,
    EN_CBRD_CLOUD_EVENT_UPLOADING = 1,
    EN_CBRD_CLOUD_EVENT_DONE = 2,
};

// The record as stored (host order, which is little-endian on our targets).
#pragma pack(push, 1)
struct stru_CBRD_CLOUD_EVENT {
    char aucName[CBRD_CLOUD_NAME_LEN];  // not terminated when 64 bytes long
    char aucEid[CBRD_CLOUD_EID_LEN];
    uint64_t ullEventTime;
    uint32_t uiStartTime;
    uint32_t uiStartStamp;
    uint32_t uiDuration;
    uint8_t ucType;
    uint8_t ucState;
    uint8_t aucReserved[10];
};
#pragma pack(pop)
static_assert(sizeof(stru_CBRD_CLOUD_EVENT) == CBRD_CLOUD_EVENT_LEN);

// The path of the day file in a new 256-byte text (freed with delete[]).
char *Cbrd_Cloud_GetFileName(const stru_COS_SYSTIME *pstTime, uint32_t uiCam);
uint32_t Cbrd_Cloud_GetBaseName(const char *pucPath, char *pucOut, uint32_t uiOutSize);
uint32_t Cbrd_Cloud_GetFileInf(const char *pucPath, stru_COS_SYSTIME *pstTime, uint32_t *puiCam);
uint32_t Cbrd_Cloud_AddEvent(const stru_CBRD_CLOUD_EVENT *pstEvent, uint32_t uiCam);
uint32_t Cbrd_Cloud_GetEvent(const stru_COS_SYSTIME *pstTime, uint32_t uiCam, uint32_t *puiPos,
                             stru_CBRD_CLOUD_EVENT *pstEvent);
uint32_t Cbrd_Cloud_SetEvent(const stru_COS_SYSTIME *pstTime, uint32_t uiCam, uint32_t uiOffset, const char *pucEid);
uint32_t Cbrd_Cloud_RmvEvent(const stru_COS_SYSTIME *pstTime, uint32_t uiCam, uint32_t uiOffset);
uint32_t Cbrd_Cloud_DelEventFile(const stru_COS_SYSTIME *pstTime, uint32_t uiCam);
uint32_t Cbrd_Cloud_RecoverEventFile(const stru_COS_SYSTIME *pstTime, uint32_t uiCam);
// The cloud's deletion of an interrupted upload's event that a repair asks
// for (Mecs_DelEvent), as a replaceable slot: tests and the fuzz entry put
// a recorder there.
std::atomic<uint32_t (*)(const char *pucCloudEid)> &Cbrd_Cloud_DelEventFun();
uint32_t Cbrd_Cloud_ResetEventTime(stru_COS_SYSTIME *pstTime, uint32_t uiCam);
