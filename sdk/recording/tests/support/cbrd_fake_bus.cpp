// The fake settings stores (see cbrd_fake_bus.h). One mutex guards the
// tables; listeners are called without it, as the stores call theirs.
#include "cbrd_fake_bus.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <mutex>

#include "mecf.h"

namespace {

// g_mu guards every variable below. The schedule tables are keyed by camera index.
std::mutex g_mu;
std::map<uint32_t, std::vector<stru_CBBS_SCHEDULE_INF>> g_timing;
std::map<uint32_t, std::vector<stru_CBBS_SCHEDULE_INF>> g_alarm;
uint32_t g_record = 0;
uint32_t g_cloud = 0;
bool g_timingFail = false;
// Set only by Cbrd_Cfg_Init and cleared by Cbrd_Cfg_Destory. Reset leaves it as it is.
bool g_init = false;
PFUN_CBBS_CFG_LISTEN g_timingListen = nullptr;
// Two alarm listener slots, filled in the order of registration.
PFUN_CBBS_CFG_LISTEN g_alarmListen[2] = {};

// Shared by both stores' schedule reads. A null output answers 2 and a key other than the owner
// answers 1, both before locking. An unknown camera answers 0 with a count of 0. The count is
// capped at CBBS_SCHEDULE_MAX, so windows past the cap are dropped.
template <class Info>
uint32_t Get(std::map<uint32_t, std::vector<stru_CBBS_SCHEDULE_INF>> &table, uint64_t key, uint32_t cam, Info *out) {
    if (out == nullptr) return 2;
    if (key != MECF_KEYID_OWNER) return 1;
    std::lock_guard<std::mutex> lock(g_mu);
    *out = Info{};
    out->iCamIndex = static_cast<int32_t>(cam);
    auto it = table.find(cam);
    if (it == table.end()) return 0;
    out->uiCount = static_cast<uint32_t>(std::min<size_t>(it->second.size(), CBBS_SCHEDULE_MAX));
    std::copy_n(it->second.begin(), out->uiCount, out->astSchedules);
    return 0;
}

}  // namespace

namespace cbrdfake {

// Listeners are cleared too, so the module must register again after a reset.
void Reset() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_timing.clear();
    g_alarm.clear();
    g_record = g_cloud = 0;
    g_timingFail = false;
    g_timingListen = nullptr;
    g_alarmListen[0] = g_alarmListen[1] = nullptr;
}
void SetTiming(uint32_t cam, const std::vector<stru_CBBS_SCHEDULE_INF> &s) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_timing[cam] = s;
}
void SetAlarm(uint32_t cam, const std::vector<stru_CBBS_SCHEDULE_INF> &s) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_alarm[cam] = s;
}
void SetAlarmFlags(uint32_t record, uint32_t cloud) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_record = record;
    g_cloud = cloud;
}
void SetTimingFail(bool fail) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_timingFail = fail;
}
void FireTiming(uint64_t keyId) {
    // The pointer is copied under the lock and called outside it. This lets a listener read the
    // tables through the non-recursive mutex without deadlock.
    PFUN_CBBS_CFG_LISTEN f = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        f = g_timingListen;
    }
    if (f != nullptr) f(keyId);
}
void FireAlarm(uint64_t keyId) {
    PFUN_CBBS_CFG_LISTEN f[2] = {};
    {
        std::lock_guard<std::mutex> lock(g_mu);
        f[0] = g_alarmListen[0];
        f[1] = g_alarmListen[1];
    }
    // Null slots are skipped.
    for (auto *l : f)
        if (l != nullptr) l(keyId);
}
uint32_t AlarmListeners() {
    std::lock_guard<std::mutex> lock(g_mu);
    return (g_alarmListen[0] != nullptr) + (g_alarmListen[1] != nullptr);
}

}  // namespace cbrdfake

uint32_t Cbrd_Cfg_Init() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_init = true;
    return 0;
}
uint32_t Cbrd_Cfg_Destory() {
    std::lock_guard<std::mutex> lock(g_mu);
    g_init = false;
    return 0;
}
uint32_t Cbrd_Cfg_GetSchedules(uint64_t ullKeyId, uint32_t uiCamIndex, stru_CBRD_TIMERECORDINFO *pstInfo) {
    {
        std::lock_guard<std::mutex> lock(g_mu);
        // Timing reads answer 1 while failure is set or before Cbrd_Cfg_Init. Alarm reads make
        // neither check.
        if (g_timingFail || !g_init) return 1;
    }
    return Get(g_timing, ullKeyId, uiCamIndex, pstInfo);
}
// Always zero days, whatever the key.
uint32_t Cbrd_Cfg_GetDelNDayFlag(uint64_t, uint32_t *puiDays) {
    if (puiDays == nullptr) return 2;
    *puiDays = 0;
    return 0;
}
// One slot only: a later registration replaces the earlier one.
uint32_t Cbrd_Cfg_ListenChange(PFUN_CBBS_CFG_LISTEN pfunListen) {
    std::lock_guard<std::mutex> lock(g_mu);
    g_timingListen = pfunListen;
    return 0;
}
uint32_t Cbdt_MCfg_GetSchedules(uint64_t ullKeyId, uint32_t uiCamIndex, stru_CBDT_ALARMRECORDINFO *pstInfo) {
    return Get(g_alarm, ullKeyId, uiCamIndex, pstInfo);
}
uint32_t Cbdt_MCfg_GetRecordFlag(uint64_t, uint32_t *puiFlag) {
    if (puiFlag == nullptr) return 2;
    std::lock_guard<std::mutex> lock(g_mu);
    *puiFlag = g_record;
    return 0;
}
uint32_t Cbdt_MCfg_GetCloudFlag(uint64_t, uint32_t *puiFlag) {
    if (puiFlag == nullptr) return 2;
    std::lock_guard<std::mutex> lock(g_mu);
    *puiFlag = g_cloud;
    return 0;
}
uint32_t Cbdt_MCfg_ListenChange(PFUN_CBBS_CFG_LISTEN pfunListen) {
    std::lock_guard<std::mutex> lock(g_mu);
    // Takes the first free slot. A third registration answers 1 and is dropped until Reset.
    for (auto &l : g_alarmListen) {
        if (l == nullptr) {
            l = pfunListen;
            return 0;
        }
    }
    return 1;
}
