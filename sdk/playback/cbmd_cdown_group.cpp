// Cloud event list groups: one request for the newest events of each of the
// last 31 days, queued as 31 day lists and delivered together as message 16.
// Equal requests while a group runs share it.
//
// Threads: requests take the hub mutex; starting groups and taking the day
// answers run on the player thread (the day answers inside the lists' step).
// Lock order: the hub mutex before the lists' mutex, everywhere. A group
// start holds the hub mutex and queues its day lists (which take the lists'
// mutex); the lists take the hub mutex first on every entry, so a day answer
// delivered under the lists' mutex already holds the hub mutex (both are
// recursive) and never waits for it with the lists' mutex held.
#include <array>
#include <cstdlib>
#include <cstring>

#include "cbmd.h"
#include "cbmd_cdown.h"
#include "cbmd_cdown_int.h"
#include "cos_log.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "cos_types.h"
#include "mecf.h"

namespace {

constexpr const char *kLog = "PID_CBMD_LIST_GROUP";
// At most 16 groups exist at once, and a request that finds no free slot fails.
constexpr uint32_t kSlots = 16;

struct Group {
    uint8_t ucGroupState = 0;  // 0 free, 1 taken, 2 requested, 3 queued
    int32_t iCameraId = -1;
    uint32_t uiSlotId = 0;
    // 100 is treated as the success status throughout, and this field ends up holding the first
    // non-100 status that any day answer reports.
    uint32_t uiErrId = 100;
    uint32_t uiFileType = 0, uiNum = 0, uiNeedDayNum = 0, uiStatusFilter = 0;
    uint64_t llidPeerCid = 0, lluReqId = 0;
    // Day list ids, where index i covers the day i days back from the start time; a day answer is
    // matched to its slot by this id.
    std::array<uint64_t, CBMD_CDOWN_GROUP_DAYS> alluListId{};
    // Array of CBMD_CDOWN_GROUP_DAYS entries, owned by the group until End hands it to the message
    // or frees it.
    stru_CBMD_LIST_GROUP_DAY *pstDays = nullptr;
};

struct GroupModule {
    uint8_t ucInit = 0;
    std::array<Group *, kSlots> slots{};
    // Each new group takes the next request id from here, so the first group gets 115000000 and
    // the next 115000001.
    uint64_t lluNextId = 115000000;
};

GroupModule g_grp;

// Frees each day's record buffer and then the array. Entries never filled are still null from
// calloc, so an array can be freed at any stage of a group.
void FreeDays(stru_CBMD_LIST_GROUP_DAY *d) {
    if (d == nullptr) return;
    for (uint32_t i = 0; i < CBMD_CDOWN_GROUP_DAYS; ++i) std::free(d[i].pucRecords);
    std::free(d);
}

uint32_t SendMsg(uint64_t cid, uint64_t id, stru_CBMD_LIST_GROUP_DAY *days, uint32_t status) {
    // Only a successful group hands its day array to the receiver; any other status sends a count
    // of 0 with a null list handle.
    if (status != 100) {
        FreeDays(days);
        days = nullptr;
    }
    stru_COS_MSG *msg = Cos_MsgAlloc(CBMD_PID, COS_PID_SA, 0, 0, EN_CBMD_SAMSG_LISTGROUP);
    if (msg == nullptr) {
        COS_LOG_ERR(kLog, "msg malloc fail");
        // Without a message the array has no other owner, so it is freed here; End ignores the
        // returned error.
        FreeDays(days);
        return COS_ERR;
    }
    Cos_MsgAddXXLSize(msg, EN_CBMD_SAMSG_KEY_PEERCID, cid);
    Cos_MsgAddXXLSize(msg, EN_CBMD_SAMSG_KEY_REQID, id);
    Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_COUNT, days != nullptr ? CBMD_CDOWN_GROUP_DAYS : 0);
    Cos_MsgAddHandle(msg, EN_CBMD_SAMSG_KEY_LIST, days);
    Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_REQSTATUS, status);
    Cos_MsgSend(msg);
    return COS_OK;
}

void End(Group *g, uint32_t status) {
    SendMsg(g->llidPeerCid, g->lluReqId, g->pstDays, status);
    // The pointer is cleared because ownership left with SendMsg. State 0 makes the slot reusable
    // and hides the group from later day answers.
    g->pstDays = nullptr;
    g->ucGroupState = 0;
}

// Returns 0 when the group ended before any day list was queued, and 1 once queuing began, even if
// the group then ended; the unblock pass adds these up as its work count.
uint32_t Start(Group *g) {
    g->pstDays = static_cast<stru_CBMD_LIST_GROUP_DAY *>(std::calloc(CBMD_CDOWN_GROUP_DAYS, sizeof(*g->pstDays)));
    if (g->pstDays == nullptr) {
        COS_LOG_INFO(kLog, "task[%p] send msg lluReqId[%llu] malloc ", static_cast<void *>(g),
                     static_cast<unsigned long long>(g->lluReqId));
        End(g, 104);
        return 0;
    }
    char now[CBMD_CDOWN_TIMESTR_LEN] = {0};
    if (Cbmd_CDown_GetNowTimeStr(now) != COS_OK) {
        COS_LOG_INFO(kLog, "task[%p] send msg lluReqId[%llu] get time", static_cast<void *>(g),
                     static_cast<unsigned long long>(g->lluReqId));
        End(g, 108);
        return 0;
    }
    if (Mecf_BusBHaveCloud(g->llidPeerCid) == 0) {
        COS_LOG_INFO(kLog, "task[%p] send msg lluReqId[%llu] not support", static_cast<void *>(g),
                     static_cast<unsigned long long>(g->lluReqId));
        End(g, 110);
        return 0;
    }
    // The counter and state 3 are set before the first list is queued, so every answer whose id
    // matches finds the group queued and a counter to decrement.
    g->uiNeedDayNum = CBMD_CDOWN_GROUP_DAYS;
    g->ucGroupState = 3;
    for (uint32_t i = 0; i < CBMD_CDOWN_GROUP_DAYS; ++i) {
        char t[CBMD_CDOWN_TIMESTR_LEN] = {0};
        if (Cbmd_CDown_DayTextBack(now, i, t) != COS_OK) {
            COS_LOG_INFO(kLog, "task[%p] send msg lluReqId[%llu] get time", static_cast<void *>(g),
                         static_cast<unsigned long long>(g->lluReqId));
            End(g, 108);  // day answers already queued find no group; their arrays are freed there
            return 1;
        }
        // Only the first 8 characters of the day text are kept, and the rest stays zero from
        // calloc. This buffer, not t, is passed on, so the text lives as long as the group.
        std::memcpy(g->pstDays[i].aucDayText, t, 8);
        if (Cbmd_CDown_SearchFileListProcess(g->llidPeerCid, g->uiFileType, g->iCameraId, 1, g->uiNum,
                                             reinterpret_cast<void *>(&Cbmd_CDown_FileListOnReturn),
                                             g->pstDays[i].aucDayText, g->uiStatusFilter,
                                             &g->alluListId[i]) != COS_OK) {
            g->uiErrId = 102;
            COS_LOG_INFO(kLog, "task[%p] send msg lluReqId[%llu] req ", static_cast<void *>(g),
                         static_cast<unsigned long long>(g->lluReqId));
            End(g, 102);  // day answers still to come find no group; their arrays are freed there
            return 1;
        }
    }
    return 1;
}

}  // namespace

uint32_t Cbmd_CDown_ListGroupInit() {
    if (g_grp.ucInit != 0) {
        COS_LOG_WARN(kLog, "have init");
        return COS_ERR;
    }
    g_grp.slots.fill(nullptr);
    g_grp.lluNextId = 115000000;
    COS_LOG_INFO(kLog, "init ok");
    g_grp.ucInit = 1;
    return COS_OK;
}

uint32_t Cbmd_CDown_ListGroupDestory() {
    if (g_grp.ucInit == 0) {
        COS_LOG_WARN(kLog, "not init");
        return COS_ERR;
    }
    Cbmd_CDown_Lock();
    // Running groups are dropped together with their day arrays and get no message. Day answers
    // that arrive afterwards find no group and are freed in the return handler.
    for (Group *&g : g_grp.slots) {
        if (g != nullptr) FreeDays(g->pstDays);
        delete g;
        g = nullptr;
    }
    Cbmd_CDown_UnLock();
    COS_LOG_INFO(kLog, "destory ok");
    g_grp.ucInit = 0;
    return COS_OK;
}

uint32_t Cbmd_CDown_SearchFileInfoListGroup(uint64_t llidPeerCid, uint32_t uiFileType, int32_t iCamId,
                                            uint32_t uiNumPerDay, uint32_t uiStatus, uint64_t *plluReqId) {
    if (plluReqId == nullptr) {
        COS_LOG_ERR(kLog, "in parm");
        return COS_ERR;
    }
    Cbmd_CDown_Lock();
    // A request equal in peer, file type, camera, per-day count and status filter to any group not
    // in state 0 gets that group's id, and no new group is made.
    for (Group *g : g_grp.slots) {
        if (g != nullptr && g->ucGroupState != 0 && g->llidPeerCid == llidPeerCid && g->uiFileType == uiFileType &&
            g->iCameraId == iCamId && g->uiNum == uiNumPerDay && g->uiStatusFilter == uiStatus) {
            COS_LOG_INFO(kLog, "have req");
            *plluReqId = g->lluReqId;
            Cbmd_CDown_UnLock();
            return COS_OK;
        }
    }
    Group *g = nullptr;
    // Takes the first slot that is either empty, creating its Group, or holds a finished group.
    // For example, with slots 0 and 1 busy and slot 2 empty, slot 2 gets a new Group and the loop
    // stops.
    for (uint32_t i = 0; i < kSlots && g == nullptr; ++i) {
        if (g_grp.slots[i] == nullptr) {
            g_grp.slots[i] = new Group;
            g_grp.slots[i]->uiSlotId = i;
            g = g_grp.slots[i];
        } else if (g_grp.slots[i]->ucGroupState == 0) {
            g = g_grp.slots[i];
        }
    }
    if (g == nullptr) {
        Cbmd_CDown_UnLock();
        COS_LOG_ERR(kLog, "pstListGroup malloc fail");
        return COS_ERR;
    }
    // A reused slot always gets a fresh request id, so an answer for the old group's id can't
    // reach the new one.
    g->lluReqId = g_grp.lluNextId++;
    g->uiSlotId += 16;
    g->pstDays = nullptr;
    g->uiErrId = 100;
    g->ucGroupState = 1;
    g->llidPeerCid = llidPeerCid;
    g->uiFileType = uiFileType;
    g->iCameraId = iCamId;
    g->uiNum = uiNumPerDay;
    g->uiStatusFilter = uiStatus;
    *plluReqId = g->lluReqId;
    // State 2 leaves the work to the next unblock pass, which runs Start on the player thread
    // rather than on the requesting thread.
    g->ucGroupState = 2;
    Cbmd_CDown_UnLock();
    COS_LOG_INFO(kLog, "task[%p] create ok, reqid[%llu], llidPeerCid[%llu], uiFileType[%u], iCameraId[%d], uiNum[%u]",
                 static_cast<void *>(g), static_cast<unsigned long long>(*plluReqId),
                 static_cast<unsigned long long>(llidPeerCid), uiFileType, iCamId, uiNumPerDay);
    return COS_OK;
}

uint32_t Cbmd_CDown_ListGroupUnBlockProcess(uint32_t) {
    uint32_t work = 0;
    Cbmd_CDown_Lock();
    for (Group *g : g_grp.slots) {
        // Only groups waiting in state 2 are started; queued groups move on only through day
        // answers.
        if (g != nullptr && g->ucGroupState == 2) work += Start(g);
    }
    Cbmd_CDown_UnLock();
    return work;
}

void Cbmd_CDown_FileListOnReturn(uint64_t, uint64_t lluReqId, uint32_t uiCount,
                                 stru_CBMD_CLOUD_FILEINFO_REC *pstRecords, uint32_t uiStatus) {
    Cbmd_CDown_Lock();
    for (Group *g : g_grp.slots) {
        // Only queued groups can own a day answer, so ids left in ended groups are never matched.
        if (g == nullptr || g->ucGroupState != 3) continue;
        for (uint32_t i = 0; i < CBMD_CDOWN_GROUP_DAYS; ++i) {
            if (g->alluListId[i] != lluReqId) continue;
            g->pstDays[i].pucRecords = pstRecords;
            g->pstDays[i].uiRecordNum = uiCount;
            // The count starts at CBMD_CDOWN_GROUP_DAYS. When it reaches 0, every day is in and
            // the whole array is sent with the group's error id.
            --g->uiNeedDayNum;
            // For example, answers with statuses 100, 105 and 107 in that order leave uiErrId at
            // 105.
            if (g->uiErrId == 100) g->uiErrId = uiStatus;
            COS_LOG_INFO(kLog, "task[%p] get uiListId[%llu], uiListSize[%u], uiErrId[%d], day[%s], uiNeedDayNum[%u]",
                         static_cast<void *>(g), static_cast<unsigned long long>(lluReqId), uiCount,
                         static_cast<int>(g->uiErrId), g->pstDays[i].aucDayText, g->uiNeedDayNum);
            if (g->uiNeedDayNum == 0) {
                COS_LOG_INFO(kLog, "task[%p] send msg lluReqId[%llu], pstFileInfoGroup[%p], uiErrId[%u]",
                             static_cast<void *>(g), static_cast<unsigned long long>(g->lluReqId),
                             static_cast<void *>(g->pstDays), g->uiErrId);
                End(g, g->uiErrId);
            }
            Cbmd_CDown_UnLock();
            return;
        }
    }
    Cbmd_CDown_UnLock();
    COS_LOG_ERR(kLog, "pstListGroup find fail uiListId %u", static_cast<unsigned>(lluReqId));
    std::free(pstRecords);  // no group takes it
}
