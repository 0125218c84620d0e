// The business core's settings the recording module reads: the timing-record
// store ("B_TIMERECORD", Cbrd_Cfg_*) and the detection module's alarm-record
// store ("B_ALARMRECORD", Cbdt_MCfg_*), with their schedule records.
//
// The business core defines these functions; this header only declares them
// with the core's names and signatures for the recording module. Getters
// copy under the store's own lock and may run on any thread; a change
// listener is called on the thread that changed the store, with the key id
// whose configuration changed (-1 the own device).
#pragma once

#include <cstdint>

constexpr uint32_t CBBS_SCHEDULE_MAX = 16;

// One weekly window: enable (the whole slot equal to 1 means on), week-day
// bits (bit 0 Monday .. bit 6 Sunday), start and stop in seconds of the
// local day (both inclusive), and a fifth value (an alarm schedule's
// sensitivity, a timing schedule's interval).
struct stru_CBBS_SCHEDULE_INF {
    uint64_t bEnable;
    uint32_t uiWeekFlag;
    uint32_t uiStartTime;
    uint32_t uiStopTime;
    uint32_t uiInterval;
};

struct stru_CBRD_TIMERECORDINFO {
    int32_t iCamIndex;
    uint32_t uiCount;
    stru_CBBS_SCHEDULE_INF astSchedules[CBBS_SCHEDULE_MAX];
};

struct stru_CBDT_ALARMRECORDINFO {
    int32_t iCamIndex;
    uint32_t uiCount;
    stru_CBBS_SCHEDULE_INF astSchedules[CBBS_SCHEDULE_MAX];
};

using PFUN_CBBS_CFG_LISTEN = uint32_t (*)(uint64_t ullKeyId);

// Timing-record store.
uint32_t Cbrd_Cfg_Init();
uint32_t Cbrd_Cfg_Destory();
// 0; 1 not initialised or no configuration for the key id; 2 NULL record.
uint32_t Cbrd_Cfg_GetSchedules(uint64_t ullKeyId, uint32_t uiCamIndex, stru_CBRD_TIMERECORDINFO *pstInfo);
uint32_t Cbrd_Cfg_GetDelNDayFlag(uint64_t ullKeyId, uint32_t *puiDays);
// The one listener (a later call replaces it); 0.
uint32_t Cbrd_Cfg_ListenChange(PFUN_CBBS_CFG_LISTEN pfunListen);

// Alarm-record store of the detection module.
uint32_t Cbdt_MCfg_GetSchedules(uint64_t ullKeyId, uint32_t uiCamIndex, stru_CBDT_ALARMRECORDINFO *pstInfo);
uint32_t Cbdt_MCfg_GetRecordFlag(uint64_t ullKeyId, uint32_t *puiFlag);
uint32_t Cbdt_MCfg_GetCloudFlag(uint64_t ullKeyId, uint32_t *puiFlag);
// At most two listeners; a third fails ("Listen Change Failed"): 0, or 1.
uint32_t Cbdt_MCfg_ListenChange(PFUN_CBBS_CFG_LISTEN pfunListen);
