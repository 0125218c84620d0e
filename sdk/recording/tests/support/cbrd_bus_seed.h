// The business core's settings stores the recording module reads, seeded
// for the tests, the tool and the benchmark: the timing-record store and
// detection's alarm-record store, started fresh on the configuration store
// of the run (until detection's own init owns the alarm-record store).
// Seeding saves, so the stores call their listeners as they do for a peer's
// change; Fire* calls the module's listener once more with a chosen key id.
#pragma once

#include <cstdint>
#include <vector>

#include "cbdt_cfg.h"
#include "cbrd_cfg.h"
#include "cbrd_int.h"
#include "mecf.h"

namespace cbrdseed {

// Both stores fresh (destroyed first when they run), the alarm flags 0 as
// a device that never armed alarm recordings. The configuration store runs.
inline void Start() {
    if (Cbrd_Cfg_IsInit() != 0) Cbrd_Cfg_Destory();
    if (Cbdt_MCfg_IsInit() != 0) Cbdt_MCfg_Destory();
    Cbrd_Cfg_Init();
    Cbdt_MCfg_Init();
    Cbdt_MCfg_SetRecordFlag(MECF_KEYID_OWNER, 0);
    Cbdt_MCfg_SetCloudFlag(MECF_KEYID_OWNER, 0);
}
// Before the configuration store stops.
inline void Stop() {
    if (Cbrd_Cfg_IsInit() != 0) Cbrd_Cfg_Destory();
    if (Cbdt_MCfg_IsInit() != 0) Cbdt_MCfg_Destory();
}

inline void SetTiming(uint32_t cam, const std::vector<stru_CBBS_SCHEDULE_INF> &s) {
    const stru_CBBS_SCHEDULE_INF none{};
    Cbrd_Cfg_SetSchedules(MECF_KEYID_OWNER, cam, static_cast<uint32_t>(s.size()), s.empty() ? &none : s.data());
}
inline void SetAlarm(uint32_t cam, const std::vector<stru_CBBS_SCHEDULE_INF> &s) {
    const stru_CBBS_SCHEDULE_INF none{};
    Cbdt_MCfg_SetSchedules(MECF_KEYID_OWNER, cam, static_cast<uint32_t>(s.size()), s.empty() ? &none : s.data());
}
inline void SetAlarmFlags(uint32_t record, uint32_t cloud) {
    Cbdt_MCfg_SetRecordFlag(MECF_KEYID_OWNER, record);
    Cbdt_MCfg_SetCloudFlag(MECF_KEYID_OWNER, cloud);
}
// Timing-record reads fail (the store is gone) until the next Start.
inline void SetTimingFail() { Cbrd_Cfg_Destory(); }
inline void FireTiming(uint64_t keyId) { Cbrd_MgrOnTimingCfgChange(keyId, 0); }
inline void FireAlarm(uint64_t keyId) { Cbrd_MgrOnAlarmCfgChange(keyId, 0); }

// A window on the given week bits (all days by default), enabled.
inline stru_CBBS_SCHEDULE_INF Window(uint32_t start, uint32_t stop, uint32_t week = 0x7F, uint32_t value = 0) {
    return stru_CBBS_SCHEDULE_INF{1, week, start, stop, value};
}
inline stru_CBBS_SCHEDULE_INF AllDay() { return Window(0, 86399); }

}  // namespace cbrdseed
