// What the recording module tells the object interface (module 3): schedule
// changes (message 0) and record starts and stops (message 1), and the
// store's session status callback that drives the latter.
//
// Cbrd_StatusCb runs on the store's thread "[MERD MGR]". It takes the module
// lock only for the task's fields and never waits for anything else, and it
// never stops or starts the store (the store refuses that on its thread).
// Messages go out with Cos_MsgSend, which never blocks.
#include <cstring>

#include "cbrd_int.h"
#include "cos_log.h"

namespace {

// Bounds for Cbrd_ThresholdLevel: above 50 gives level 3, 36 to 50 gives 2, and 4 to 35 gives 1.
constexpr uint32_t kThresholdHigh = 50;
constexpr uint32_t kThresholdMid = 36;
constexpr uint32_t kThresholdLow = 4;

// Returns the send result, though the callers in this file ignore it.
uint32_t Post(stru_COS_MSG *msg) { return Cos_MsgSend(msg); }

}  // namespace

// Custom recordings share the "timing" text. Unknown types are logged and get "record".
const char *Cbrd_GetStringByType(uint32_t uiType) {
    switch (uiType) {
    case EN_CBRD_RECORD_TYPE_TIMING:
    case EN_CBRD_RECORD_TYPE_CUSTOM:
        return "timing";
    case EN_CBRD_RECORD_TYPE_ALARM:
        return "alarm";
    case EN_CBRD_RECORD_TYPE_SHORT:
        return "short";
    case EN_CBRD_RECORD_TYPE_CLOUD:
        return "cloud";
    default:
        COS_LOG_ERR(CBRD_LOGSTR, "Get String By Type:%d", static_cast<int>(uiType));
        return "record";
    }
}

// An alarm schedule's sensitivity as the level viewers show (1 to 3).
uint32_t Cbrd_ThresholdLevel(uint32_t uiThreshold) {
    // Worked values: 60 gives 3, 50 and 36 give 2, 35 and 4 give 1. Values 1 to 3 pass through
    // unchanged, and 0 becomes 1.
    if (uiThreshold > kThresholdHigh) return 3;
    if (uiThreshold >= kThresholdMid) return 2;
    if (uiThreshold >= kThresholdLow) return 1;
    return uiThreshold == 0 ? 1 : uiThreshold;
}

uint32_t CbrdNtySchedule(uint32_t uiKind, int32_t iCamId, uint32_t uiIndex, const stru_CBBS_SCHEDULE_INF &s) {
    // Only alarm schedules are converted to a level. Other kinds send the interval raw in the
    // threshold slot.
    const uint32_t threshold = uiKind == EN_CBRD_RECORD_TYPE_ALARM ? Cbrd_ThresholdLevel(s.uiInterval) : s.uiInterval;
    const auto enable = static_cast<uint32_t>(s.bEnable);
    COS_LOG_INFO(CBRD_LOGSTR,
                 "[%s] NTY SA SCHEDULES CHANGE Schedule update Cam%d,uiSeq:%d,uiStartTime:%d,uiStopTime:%d,"
                 "uiThreshold:%d,uiEnable:%d,uiWeekFlag:%d",
                 Cbrd_GetStringByType(uiKind), iCamId, static_cast<int>(uiIndex), static_cast<int>(s.uiStartTime),
                 static_cast<int>(s.uiStopTime), static_cast<int>(threshold), static_cast<int>(enable),
                 static_cast<int>(s.uiWeekFlag));
    stru_COS_MSG *msg = Cos_MsgAlloc(CBRD_PID, CBRD_PID_SA, 0, 0, EN_CBRD_SAMSG_SCHEDULECHANGE);
    if (msg == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "NTY SA SCHEDULES CHANGE Alloc Msg Error");
        return COS_ERR_MEM;
    }
    const uint32_t values[] = {uiKind,         static_cast<uint32_t>(iCamId), uiIndex,    enable,
                               s.uiWeekFlag,   s.uiStartTime,                 s.uiStopTime, threshold};
    // Slots 0 to 7 carry kind, camera, index, enable, week flag, start, stop and threshold, in
    // that order.
    for (uint32_t k = 0; k < 8; k++) Cos_MsgAddUI(msg, k, values[k]);
    Post(msg);
    return COS_OK;
}

uint32_t Cbrd_LocalNtyScheduleChange(const stru_CBRD_CHANNEL_NODE *pstTask, uint32_t uiIndex) {
    stru_CBRD_BASE *base = CbrdBase();
    // The index is checked against the array, not the task's current count, so a cleared slot
    // beyond it can still be announced.
    if (pstTask == nullptr || base == nullptr || uiIndex >= CBBS_SCHEDULE_MAX) return COS_ERR_PARAM;
    uint32_t kind = 0;
    int32_t cam = 0;
    stru_CBBS_SCHEDULE_INF s{};
    {
        CosLockGuard lock(&base->stMutex);
        kind = pstTask->uiKind;
        cam = pstTask->iCamId;
        s = pstTask->astSchedules[uiIndex];
    }
    return CbrdNtySchedule(kind, cam, uiIndex, s);
}

uint32_t Cbrd_MsgNtyLocalStatus(uint32_t uiType, uint32_t uiCamId, uint32_t uiStatus) {
    // Other types are dropped silently with COS_OK.
    if (uiType != EN_CBRD_RECORD_TYPE_TIMING && uiType != EN_CBRD_RECORD_TYPE_ALARM &&
        uiType != EN_CBRD_RECORD_TYPE_CUSTOM)
        return COS_OK;
    const char *text = Cbrd_GetStringByType(uiType);
    COS_LOG_INFO(CBRD_LOGSTR, "[Nty SA] [%s] uiRecordType:%d uiAlarmId:%d,enStatus:%d", text,
                 static_cast<int>(uiType), static_cast<int>(uiCamId), static_cast<int>(uiStatus));
    stru_COS_MSG *msg = Cos_MsgAlloc(CBRD_PID, CBRD_PID_SA, 0, 0, EN_CBRD_SAMSG_LOCALSTATUS);
    if (msg == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "[Nty SA] [%s] Alloc Msg Error[%d %d %d]", text, static_cast<int>(uiType),
                    static_cast<int>(uiCamId), static_cast<int>(uiStatus));
        return COS_ERR_PARAM;
    }
    // The type goes in slot 0, the camera in slot 1 and the status in slot 8. Status 1 means
    // started and 2 means stopped.
    Cos_MsgAddUI(msg, 0, uiType);
    Cos_MsgAddUI(msg, 1, uiCamId);
    Cos_MsgAddUI(msg, 8, uiStatus);
    Post(msg);
    return COS_OK;
}

// A status-1 record without an event id means the store found no
// pre-record point: nothing was recorded under a name, so it is logged and
// neither counted nor announced, and its stop is ignored alike.
void Cbrd_StatusCb(uint32_t uiStatus, uint32_t, stru_CBRD_EVENT_INF *pstEventInf, void *pUserData) {
    COS_CHECK_PTR_VOID(CBRD_LOGSTR, pstEventInf);
    COS_CHECK_PTR_VOID(CBRD_LOGSTR, pUserData);
    stru_CBRD_BASE *base = CbrdBase();
    // A callback that arrives after the module stopped is only logged.
    if (base == nullptr || !Cbrd_IsStarted()) {
        COS_LOG_WARN(CBRD_LOGSTR, "Module Not Work But Have CallBack!");
        return;
    }
    // This is the task pointer StartSession passed as user data.
    auto *task = static_cast<stru_CBRD_CHANNEL_NODE *>(pUserData);
    uint32_t kind = 0, mode = 0, duration = 0;
    int32_t cam = 0;
    {
        CosLockGuard lock(&base->stMutex);
        kind = task->uiKind;
        cam = task->iCamId;
        mode = task->uiAlarmMode;
        duration = task->uiAlarmDuration;
    }
    COS_LOG_INFO(CBRD_LOGSTR, "[Nty SA] [Cam:%d] Type:0x%x enStatus:%d", cam, kind, static_cast<int>(uiStatus));
    if (uiStatus != MERD_STATUS_STARTED && uiStatus != MERD_STATUS_STOPPED) return;
    if (pstEventInf->ullEventId == 0) {
        COS_LOG_WARN(CBRD_LOGSTR, "[Nty SA] [Cam:%d] Type:0x%x enStatus:%d Empty Event", cam, kind,
                     static_cast<int>(uiStatus));
        return;
    }
    // Alarm handling follows the event's sign id, not the task's kind.
    const bool alarm = pstEventInf->uiSignId == EN_CBRD_RECORD_TYPE_ALARM;
    if (uiStatus == MERD_STATUS_STARTED) {
        if (alarm) {
            {
                CosLockGuard lock(&base->stMutex);
                // Counts the alarm records of this task that have been announced as started and
                // not yet as stopped.
                task->iTriggerCount++;
            }
            // The cloud notice uses the mode and duration stored by the latest alarm that claimed
            // the task.
            if (mode & 2) {
                char name[CBRD_NAME_LEN];
                Cbrd_EventInfToName(pstEventInf, name, sizeof(name));
                uint32_t high = 0, low = 0;
                Merd_RdTsToDataTs(pstEventInf->ullStartTs, &high, &low);
                Cbrd_CloudEventNty(static_cast<uint32_t>(cam), pstEventInf->uiStreamId, name, duration,
                                   pstEventInf->uiStartTime, high, low, EN_CBRD_RECORD_TYPE_ALARM);
            }
        }
        Cbrd_MsgNtyLocalStatus(kind, static_cast<uint32_t>(cam), 1);
        return;
    }
    if (alarm) {
        int32_t c = 0;
        {
            CosLockGuard lock(&base->stMutex);
            c = task->iTriggerCount;
            task->iTriggerCount = c > 0 ? c - 1 : 0;
        }
        // A stop with no open count is logged and dropped.
        if (c <= 0) {
            COS_LOG_WARN(CBRD_LOGSTR, "[Nty SA] [Cam:%d] Type:0x%x enStatus:%d %d", cam, kind,
                         static_cast<int>(uiStatus), c);
            return;
        }
        // Other records are still open, so this stop stays silent. For example, two starts give a
        // count of 2: the first stop sees 2 and is silent, and the second sees 1 and is announced.
        if (c >= 2) {
            COS_LOG_INFO(CBRD_LOGSTR, "[Nty SA] [Cam:%d] Type:0x%x enStatus:%d TriggerCount:%d", cam, kind,
                         static_cast<int>(uiStatus), c - 1);
            return;
        }
    }
    Cbrd_MsgNtyLocalStatus(kind, static_cast<uint32_t>(cam), 2);
}
