// Record channels and sessions: the session requests carried out on the
// manager thread, and the channel step that reads one frame per kind,
// turns the stream into event records (default start and stop, session
// start, block point, stop, describe), ends data files at a block point or
// a day change, restarts sessions after a time jump and makes the session
// callbacks.
//
// Manager thread only. Links of the channel and session lists change under
// the manager mutex, so the session count may be read from other threads.
// Records are kept in the free lists for reuse and freed by
// Merd_MgrTearDown. A callback runs with no lock held.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "cos_log.h"
#include "cos_mem.h"
#include "medt.h"
#include "merd_cfg.h"
#include "merd_data.h"
#include "merd_mgr_int.h"

namespace {

constexpr uint32_t kWarnEverySteps = 300;  // "Unknow Err" lines: one in this many steps

void LocalName(char *out) {
    stru_COS_SYSTIME st{};
    Cos_GetSysTime(&st);
    snprintf(out, MERD_NAME_LEN, "%04u%02u%02u_%02u%02u%02u", st.usYear % 10000u, st.usMonth % 100u, st.usDay % 100u,
             st.usHour % 100u, st.usMinute % 100u, st.usSecond % 100u);
}

template <class T>
T *TakeRecord(stru_COS_LIST *freeList) {
    T *p = static_cast<T *>(Cos_list_NodeTakeHead(freeList));
    if (p != nullptr) {
        *p = T{};
    } else {
        p = static_cast<T *>(COS_MALLOCCLR(sizeof(T)));
        if (p == nullptr) return nullptr;
    }
    Cos_list_NodeInit(&p->stNode, p);
    return p;
}

stru_MERD_CHANNEL *FindChannel(stru_MERD_MGR *mgr, uint32_t cam) {
    stru_COS_LIST_ITER it{};
    for (auto *ch = static_cast<stru_MERD_CHANNEL *>(Cos_ListLoopHead(&mgr->stChannels, &it)); ch != nullptr;
         ch = static_cast<stru_MERD_CHANNEL *>(Cos_ListLoopNext(&mgr->stChannels, &it)))
        if (ch->uiCamId == cam) return ch;
    return nullptr;
}

// Moves a session from its channel to the free list.
void FreeSession(stru_MERD_MGR *mgr, stru_MERD_CHANNEL *ch, stru_MERD_SESSION *s) {
    CosLockGuard lock(&mgr->stMutex);
    Cos_list_NodeRmv(&ch->stSessions, &s->stNode);
    Cos_List_NodeAddTail(&mgr->stFreeSessions, &s->stNode);
}

void Notify(stru_MERD_SESSION *s, uint32_t status) {
    if (s->pfunStatus != nullptr) s->pfunStatus(status, 0, &s->stInf, s->pvUserData);
}

// The running event sessions whose start was reported.
void NotifyRunning(stru_MERD_CHANNEL *ch, uint32_t status) {
    stru_COS_LIST_ITER it{};
    for (auto *s = static_cast<stru_MERD_SESSION *>(Cos_ListLoopHead(&ch->stSessions, &it)); s != nullptr;
         s = static_cast<stru_MERD_SESSION *>(Cos_ListLoopNext(&ch->stSessions, &it)))
        if (s->uiKind == EN_MERD_KIND_EVENT && s->uiState == 2 && s->uiFrames > 0) Notify(s, status);
}

uint32_t Now() { return static_cast<uint32_t>(Cos_Time()); }

// The channel's current data file gets its stop time.
void SetStopNow(stru_MERD_CHANNEL *ch) {
    if (ch->uiDayNum != 0) Merd_CfgDateSetStop(ch->uiCamId, ch->uiDayNum, ch->uiFileNum, Now());
}

uint64_t FilePos(const stru_MERD_CHANNEL *ch) { return uint64_t(ch->uiDayNum) << 32 | ch->uiFileNum; }

// Adds a record for the running recording; a new data file's path, day and
// number become the channel's. Any other record goes to the channel's
// current data file: around midnight the frames' day lags the clock's, and
// a record stored by the clock's day would lie apart from its data.
uint32_t AddRecord(stru_MERD_CHANNEL *ch, stru_MERD_EVENT *rec, bool newFile) {
    const bool inFile = !newFile && ch->uiDayNum != 0;
    uint32_t ret = inFile ? Merd_CfgEventAddToFile(ch->uiCamId, FilePos(ch), rec)
                          : Merd_CfgEventAdd(ch->uiCamId, 0, rec, newFile ? 1 : 0,
                                             newFile ? ch->aucDataPath : nullptr);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(MERD_LOGSTR, inFile ? "Merd_CfgEventAddToFile" : "Merd_CfgEventAdd", ret);
        return ret;
    }
    if (newFile) {
        ch->uiDayNum = static_cast<uint32_t>(rec->ullPos >> 32);
        ch->uiFileNum = static_cast<uint32_t>(rec->ullPos);
    }
    return COS_OK;
}

uint32_t DefaultEvent(stru_MERD_CHANNEL *ch, uint32_t startFlag, uint32_t high, uint32_t low, bool newFile) {
    stru_MERD_EVENT rec{};
    rec.uiStartFlag = startFlag;
    rec.uiKind = EN_MERD_EVENT_DEFAULT;
    rec.ullTs = Merd_MakeRdTs(high, low);
    rec.uiTime = Now();
    rec.uiDataOffset = static_cast<uint32_t>(ch->iDataOffset);
    rec.uiValid = 1;
    return AddRecord(ch, &rec, newFile);
}

void SaveIcon(stru_MERD_CHANNEL *ch, const stru_MERD_SESSION *s, const stru_MERD_EVENT *rec) {
    uint8_t *jpeg = nullptr;
    uint32_t len = 0;
    if (Medt_GetOneJpg(static_cast<int32_t>(ch->uiCamId), static_cast<int32_t>(ch->uiStreamId), s->uiIconMode, &jpeg,
                       &len) == COS_OK &&
        jpeg != nullptr && len > 0)
        Merd_CfgEventSaveIcon(ch->uiCamId, rec, jpeg, len);
}

stru_MERD_EVENT SessionRecord(const stru_MERD_CHANNEL *ch, const stru_MERD_SESSION *s, uint32_t high, uint32_t low,
                              int32_t offset) {
    stru_MERD_EVENT rec{};
    rec.ullEventId = s->ullEventId;
    rec.ullTs = Merd_MakeRdTs(high, low);
    rec.uiStreamId = ch->uiStreamId;
    rec.uiTime = Now();
    rec.uiDataOffset = static_cast<uint32_t>(offset);
    rec.uiSignId = s->uiSignId;
    rec.uiValid = 1;
    rec.uiProperty = s->uiProperty;
    memcpy(rec.aucName, s->aucName, sizeof(rec.aucName));
    return rec;
}

uint32_t Merd_MgrCreateSessionEvent(stru_MERD_CHANNEL *ch, stru_MERD_SESSION *s, uint32_t high, uint32_t low,
                                    int32_t offset, uint32_t startFlag, bool newFile) {
    stru_MERD_EVENT rec = SessionRecord(ch, s, high, low, offset);
    rec.uiStartFlag = startFlag;
    rec.uiKind = EN_MERD_EVENT_SESSION;
    stru_CBRD_EVENT_INF &inf = s->stInf;
    inf.uiCamId = ch->uiCamId;
    if (startFlag == 1) {
        inf.ullEventId = s->ullEventId;
        inf.uiStreamId = ch->uiStreamId;
        inf.uiSignId = s->uiSignId;
        inf.uiProperty = s->uiProperty;
        inf.uiKind = EN_MERD_EVENT_SESSION;
        memcpy(inf.aucName, s->aucName, sizeof(inf.aucName) - 1);
        inf.ullStartTs = rec.ullTs;
        inf.uiStartTime = rec.uiTime;
    } else if (startFlag == 0) {
        inf.ullStopTs = rec.ullTs;
        inf.uiStopTime = rec.uiTime;
    }
    uint32_t ret = AddRecord(ch, &rec, newFile);
    if (ret == COS_OK && startFlag == 1) {
        inf.ullDataPos = rec.ullPos;
        SaveIcon(ch, s, &rec);
    }
    return ret;
}

uint32_t Merd_MgrCreateDescribeEvent(stru_MERD_CHANNEL *ch, stru_MERD_SESSION *s, uint32_t high, uint32_t low,
                                     int32_t offset) {
    LocalName(s->aucName);
    stru_MERD_EVENT rec = SessionRecord(ch, s, high, low, offset);
    rec.uiKind = EN_MERD_EVENT_DESCRIBE;
    rec.uiDuration = s->uiDuration;
    // A describe of now marks the channel's current data file.
    const bool inFile = s->uiDesTime == 0 && ch->uiDayNum != 0;
    uint32_t ret = inFile ? Merd_CfgEventAddToFile(ch->uiCamId, FilePos(ch), &rec)
                          : Merd_CfgDescribeAdd(ch->uiCamId, s->uiDesTime, &rec);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(MERD_LOGSTR, inFile ? "Merd_CfgEventAddToFile" : "Merd_CfgDescribeAdd", ret);
        return ret;
    }
    SaveIcon(ch, s, &rec);
    COS_LOG_INFO(MERD_LOGSTR, "[LR_PROC SESSION] [MERD_CHANNEL:%p] [MERD_SESSION:%p] SET DESCRIBE Offset:%d",
                 static_cast<void *>(ch), static_cast<void *>(s), offset);
    return COS_OK;
}

uint32_t ChannelStart(stru_MERD_CHANNEL *ch) {
    // A channel restarted after a time jump keeps its instance and its
    // pending frame; a fresh one waits for a key frame.
    const bool kept = ch->stChannelMedia.uiReadMade != 0;
    if (!kept && Merd_MediaCreateInst(ch) != COS_OK) {
        COS_LOG_CALLERR(MERD_LOGSTR, "Merd_MediaCreateInst", COS_ERR);
        return COS_ERR;
    }
    // The recording starts at the first key frame at or after the earliest
    // pre-record point of the sessions that start it.
    ch->llStartTarget = 0;
    stru_COS_LIST_ITER it{};
    for (auto *s = static_cast<stru_MERD_SESSION *>(Cos_ListLoopHead(&ch->stSessions, &it)); s != nullptr;
         s = static_cast<stru_MERD_SESSION *>(Cos_ListLoopNext(&ch->stSessions, &it))) {
        if (s->uiState != 1 || s->uiKind != EN_MERD_KIND_EVENT) continue;
        const int64_t target = int64_t(s->ullEventId >> 32) * 1000 - int64_t(s->uiPreRecord) * 1000;
        if (ch->llStartTarget == 0 || target < ch->llStartTarget) ch->llStartTarget = target;
    }
    ch->uiRunning = 1;
    ch->uiStepCount = 0;
    ch->uiVideoWritten = 0;
    ch->uiAudioWritten = 0;
    ch->iDataOffset = 0;
    ch->uiBlockBytes = 0;
    ch->uiLastHigh = ch->uiLastLow = 0;
    ch->uiIndexHigh = ch->uiIndexLow = 0;
    ch->uiDayNum = ch->uiFileNum = 0;  // the run's default start names its first file
    COS_LOG_INFO(MERD_LOGSTR, "[LR_PROC CHANNEL] [MERD_CHANNEL:%p] [CAM:%u STREAM:%u] START RUN ",
                 static_cast<void *>(ch), ch->uiCamId, ch->uiStreamId);
    return COS_OK;
}

void ChannelStop(stru_MERD_CHANNEL *ch, uint32_t high, uint32_t low) {
    COS_LOG_INFO(MERD_LOGSTR, "[LR_PROC CHANNEL] [MERD_CHANNEL:%p] [CAM:%u STREAM:%u] STOP RUN Write:%u ",
                 static_cast<void *>(ch), ch->uiCamId, ch->uiStreamId, ch->uiBlockBytes);
    // A run that never reached its first frame has no default start: its
    // stop would land alone in some other run's (or a new) event file.
    if (ch->uiStepCount > 0) {
        DefaultEvent(ch, 0, high, low, false);
        SetStopNow(ch);
    }
    Merd_MediaDeleteInst(ch, 1, 0);
    ch->uiRunning = 0;
    ch->stChannelMedia.uiNeedBlock = 0;
}

// Ends every session of a channel at the time (manager close, or the
// channel stopped by write errors): stop records, callbacks 2, the default
// stop, read handles released, the writer closed or its file ended.
void EndChannel(stru_MERD_MGR *mgr, stru_MERD_CHANNEL *ch, uint32_t high, uint32_t low, bool closeWriter) {
    const uint32_t count = ch->stSessions.uiCount;
    COS_LOG_INFO(MERD_LOGSTR, "[LR_CLOSE SESSION] [MERD_CHANNEL:%p] Have %u Session ", static_cast<void *>(ch), count);
    const bool wrote = ch->uiRunning && ch->uiStepCount > 0;
    stru_COS_LIST_ITER it{};
    for (auto *s = static_cast<stru_MERD_SESSION *>(Cos_ListLoopHead(&ch->stSessions, &it)); s != nullptr;
         s = static_cast<stru_MERD_SESSION *>(Cos_ListLoopNext(&ch->stSessions, &it))) {
        if (s->uiState != 3 && s->uiKind == EN_MERD_KIND_EVENT && wrote && s->uiStartWritten)
            Merd_MgrCreateSessionEvent(ch, s, high, low, 0, 0, false);
        FreeSession(mgr, ch, s);
        COS_LOG_INFO(MERD_LOGSTR, "[LR_CLOSE SESSION][SESSION:%u] [MERD_CHANNEL:%p] [MERD_SESSION:%p] STOP RUN ",
                     s->uiSessionId, static_cast<void *>(ch), static_cast<void *>(s));
        Notify(s, 2);
    }
    COS_LOG_INFO(MERD_LOGSTR, "[LR_CLOSE SESSION] [MERD_CHANNEL:%p] Finished %u Sessions ", static_cast<void *>(ch),
                 count);
    if (wrote) {
        ch->iDataOffset = 0;
        DefaultEvent(ch, 0, high, low, false);
        SetStopNow(ch);
        COS_LOG_INFO(MERD_LOGSTR, "[LR_CLOSE SESSION] [MERD_CHANNEL:%p] Finished And Set Default Stop Event ",
                     static_cast<void *>(ch));
    }
    Merd_MediaDeleteInst(ch, 1, closeWriter ? 1 : 0);
    ch->uiRunning = 0;
    ch->stChannelMedia.uiNeedBlock = 0;
    COS_LOG_INFO(MERD_LOGSTR, "[LR_CLOSE CHANNEL] [MERD_CHANNEL:%p] [CAM:%u STREAM:%u] STOP RUN ",
                 static_cast<void *>(ch), ch->uiCamId, ch->uiStreamId);
}

// After a time jump: running sessions are reported stopped and start again
// as new events; the channel stops and restarts in the same step.
void BackStage(stru_MERD_MGR *mgr, stru_MERD_CHANNEL *ch) {
    stru_COS_LIST_ITER it{};
    for (auto *s = static_cast<stru_MERD_SESSION *>(Cos_ListLoopHead(&ch->stSessions, &it)); s != nullptr;
         s = static_cast<stru_MERD_SESSION *>(Cos_ListLoopNext(&ch->stSessions, &it))) {
        if (s->uiState == 1) continue;
        if (s->uiState == 2 && s->uiKind == EN_MERD_KIND_EVENT) Notify(s, 2);
        const uint64_t old = s->ullEventId;
        s->uiState = 1;
        s->uiStartWritten = 0;
        s->uiSessionId = Merd_MgrNewSessionId(mgr);
        s->ullEventId = uint64_t(static_cast<uint32_t>(Cos_Time())) << 32 | s->uiSessionId;
        s->stInf = stru_CBRD_EVENT_INF{};
        COS_LOG_INFO(MERD_LOGSTR, "[LR_PROC SESSION] [MERD_CHANNEL:%p] [MERD_SESSION:%p] EID:%llu -> %llu",
                     static_cast<void *>(ch), static_cast<void *>(s), static_cast<unsigned long long>(old),
                     static_cast<unsigned long long>(s->ullEventId));
    }
    if (ch->uiRunning) {
        ch->uiRunning = 0;
        if (ch->uiStepCount > 0) {
            DefaultEvent(ch, 0, ch->uiLastVHigh, ch->uiLastVLow, false);
            SetStopNow(ch);
        }
    }
}

// A record of this step named the next data file: the current one ends at
// once (when it is due to end), so that whatever this step still records
// in the new file - a session starting at this frame with its pre-record
// offset, a describe - refers to the new file, in which the ended file's
// entries are the previous file's (negated offsets).
void EndCurrentFile(stru_MERD_CHANNEL *ch) {
    stru_MERD_CHANNEL_MEDIA &media = ch->stChannelMedia;
    if (!media.uiNeedBlock) return;
    Merd_MeidaForceSetBlock(ch, 0);
    media.uiNeedBlock = 0;
    // The newest entry, as the writer keeps it now (none when the ended file
    // had no entry of its own).
    ch->iDataOffset = ch->iDataOffset > 0 ? -ch->iDataOffset : 0;
}

// The first frame of a session: its start record, at the first key frame
// at or after the pre-record point when the channel wrote before this step;
// else at the channel's first frame, which opens the data file.
void SessionStart(stru_MERD_CHANNEL *ch, stru_MERD_SESSION *s, uint32_t high, uint32_t low, bool written) {
    LocalName(s->aucName);
    uint32_t startHigh = high, startLow = low;
    int32_t offset = 0;
    if (written) {
        uint32_t eh = 0, el = 0;
        if (Merd_MediaGetPrevIndex(ch, high, low, s->uiPreRecord, &eh, &el, &offset) != COS_OK) {
            s->uiBlockCount = 2;
            s->uiStartLow = low;
            COS_LOG_ERR(MERD_LOGSTR, "[MERD_CHANNEL:%p] [MERD_SESSION:%p] Read Index Err", static_cast<void *>(ch),
                        static_cast<void *>(s));
            return;
        }
        if (eh != 0) {
            startHigh = eh;
            startLow = el;
        }
    } else {
        COS_LOG_INFO(MERD_LOGSTR, "[MERD_CHANNEL:%p] [MERD_SESSION:%p] The First Frame", static_cast<void *>(ch),
                     static_cast<void *>(s));
    }
    // A start in the day before counts its time there as earlier days.
    if (startHigh != high) {
        s->ullEarlierMs = static_cast<uint64_t>(Merd_TsMs(high, 0) - Merd_TsMs(startHigh, startLow));
        s->uiStartLow = 0;
    } else {
        s->uiStartLow = startLow;
    }
    s->uiBlockCount = 2;
    if (Merd_MgrCreateSessionEvent(ch, s, startHigh, startLow, offset, 1, false) == COS_OK) s->uiStartWritten = 1;
    COS_LOG_INFO(MERD_LOGSTR,
                 "[MERD_CHANNEL:%p] [MERD_SESSION:%p] LastDayTs:%u NowDayTs:%u Low:%u Start:%u PreTime:%u Offset:%d "
                 "Des:%s",
                 static_cast<void *>(ch), static_cast<void *>(s), ch->uiLastHigh, high, low, startLow, s->uiPreRecord,
                 offset, s->aucName);
}

}  // namespace

uint32_t Merd_MgrSetUp(stru_MERD_MGR *pstMgr) {
    COS_CHECK_PTR(COS_LOGSTR, pstMgr);
    *pstMgr = stru_MERD_MGR{};
    if (Cos_MutexCreate(&pstMgr->stMutex) != COS_OK) {
        COS_LOG_ERR(MERD_LOGSTR, "Create Mutex Err");
        return COS_ERR;
    }
    pstMgr->uiMagic = MERD_MGR_MAGIC;
    return COS_OK;
}

void Merd_MgrTearDown(stru_MERD_MGR *pstMgr) {
    if (pstMgr == nullptr || pstMgr->uiMagic != MERD_MGR_MAGIC) return;
    for (stru_COS_LIST *list : {&pstMgr->stChannels, &pstMgr->stFreeChannels}) {
        while (auto *ch = static_cast<stru_MERD_CHANNEL *>(Cos_list_NodeTakeHead(list))) {
            while (void *s = Cos_list_NodeTakeHead(&ch->stSessions)) COS_FREE(s);
            COS_FREE(ch);
        }
    }
    for (stru_COS_LIST *list : {&pstMgr->stFreeSessions, &pstMgr->stBusyMsgs, &pstMgr->stFreeMsgs})
        while (void *p = Cos_list_NodeTakeHead(list)) COS_FREE(p);
    Cos_MutexDelete(&pstMgr->stMutex);
    pstMgr->uiMagic = 0;
}

uint32_t Merd_MgrNewSessionId(stru_MERD_MGR *pstMgr) {
    CosLockGuard lock(&pstMgr->stMutex);
    if (++pstMgr->uiSessionCounter == 0) pstMgr->uiSessionCounter = 1;
    return pstMgr->uiSessionCounter;
}

uint32_t Merd_SsMgrGetSessionCount(stru_MERD_MGR *pstMgr, uint32_t uiCamId, uint32_t uiStreamId) {
    CosLockGuard lock(&pstMgr->stMutex);
    stru_MERD_CHANNEL *ch = FindChannel(pstMgr, uiCamId);
    return ch != nullptr && ch->uiStreamId == uiStreamId ? ch->stSessions.uiCount : 0;
}

uint32_t Merd_SsMgrSessionSetStart(stru_MERD_MGR *pstMgr, const stru_MERD_MSG *pstMsg) {
    COS_CHECK_PTR(COS_LOGSTR, pstMsg);
    CosLockGuard lock(&pstMgr->stMutex);
    stru_MERD_CHANNEL *ch = FindChannel(pstMgr, pstMsg->uiCamId);
    stru_MERD_SESSION *s = nullptr;
    if (ch != nullptr) {
        if (ch->uiStreamId != pstMsg->uiStreamId) {
            COS_LOG_INFO(MERD_LOGSTR, "[MSG RECV START] [SESSION:%u] [MERD_CHANNEL:%p] Cam:%d Stream %d Change To %d",
                         pstMsg->uiSessionId, static_cast<void *>(ch), static_cast<int>(ch->uiCamId),
                         static_cast<int>(ch->uiStreamId), static_cast<int>(pstMsg->uiStreamId));
            ch->uiStreamId = pstMsg->uiStreamId;
            // The read handles follow the new stream at once.
            if (ch->stChannelMedia.uiReadMade) ch->uiReopenRead = 1;
        }
        ch->uiPreRecord = std::max(ch->uiPreRecord, pstMsg->uiPreRecord);
        if (ch->stSessions.uiCount >= MERD_SESSION_MAX) {
            COS_LOG_WARN(MERD_LOGSTR,
                         "[MSG RECV START] [SESSION:%u] [MERD_CHANNEL:%p] Cam:%d Stream:%d Session List Too Long [STOP:%u]",
                         pstMsg->uiSessionId, static_cast<void *>(ch), static_cast<int>(pstMsg->uiCamId),
                         static_cast<int>(pstMsg->uiStreamId), ch->uiProgress);
            return COS_ERR;
        }
        s = TakeRecord<stru_MERD_SESSION>(&pstMgr->stFreeSessions);
        if (s == nullptr) {
            COS_LOG_WARN(MERD_LOGSTR, "[MSG RECV START] [SESSION:%u] [MERD_CHANNEL:%p] Cam:%d Stream:%d No Mem",
                         pstMsg->uiSessionId, static_cast<void *>(ch), static_cast<int>(pstMsg->uiCamId),
                         static_cast<int>(pstMsg->uiStreamId));
            return COS_ERR;
        }
    } else {
        const uint32_t inUse = pstMgr->stChannels.uiCount + pstMgr->stFreeChannels.uiCount;
        if (inUse >= MERD_CHANNEL_MAX && pstMgr->stFreeChannels.uiCount == 0) {
            COS_LOG_WARN(MERD_LOGSTR, "[MSG RECV START] [SESSION:%u] Channel Count:%u Free:%u", pstMsg->uiSessionId,
                         pstMgr->stChannels.uiCount, pstMgr->stFreeChannels.uiCount);
            return COS_ERR;
        }
        ch = TakeRecord<stru_MERD_CHANNEL>(&pstMgr->stFreeChannels);
        if (ch == nullptr) {
            COS_LOG_ERR(MERD_LOGSTR, "[MSG RECV START] [SESSION:%u] Cam:%d Stream:%d No Mem", pstMsg->uiSessionId,
                        static_cast<int>(pstMsg->uiCamId), static_cast<int>(pstMsg->uiStreamId));
            return COS_ERR;
        }
        ch->uiCamId = pstMsg->uiCamId;
        ch->uiStreamId = pstMsg->uiStreamId;
        s = TakeRecord<stru_MERD_SESSION>(&pstMgr->stFreeSessions);
        if (s == nullptr) {
            COS_LOG_ERR(MERD_LOGSTR, "[MSG RECV START] [SESSION:%u] [MERD_CHANNEL:%p] Cam:%d Stream:%d No Mem",
                        pstMsg->uiSessionId, static_cast<void *>(ch), static_cast<int>(pstMsg->uiCamId),
                        static_cast<int>(pstMsg->uiStreamId));
            Cos_List_NodeAddTail(&pstMgr->stFreeChannels, &ch->stNode);
            return COS_ERR;
        }
        ch->uiPreRecord = pstMsg->uiPreRecord;
        Cos_List_NodeAddTail(&pstMgr->stChannels, &ch->stNode);
    }
    s->uiKind = pstMsg->uiKind;
    s->uiSessionId = s->uiReqSessionId = pstMsg->uiSessionId;
    s->uiPreRecord = pstMsg->uiPreRecord;
    s->uiDuration = pstMsg->uiDuration;
    s->uiIconMode = pstMsg->uiIconMode;
    s->uiProperty = pstMsg->uiProperty;
    s->uiSignId = pstMsg->uiSignId;
    s->ullEventId = pstMsg->ullEventId;
    s->pfunStatus = reinterpret_cast<PFUN_MERD_SESSION_STATUS>(pstMsg->pfunCallback);
    s->pvUserData = pstMsg->pvUserData;
    s->uiState = 1;
    Cos_List_NodeAddTail(&ch->stSessions, &s->stNode);
    COS_LOG_INFO(MERD_LOGSTR, "[MSG RECV START] [SESSION:%u] [MERD_CHANNEL:%p] [MERD_SESSION:%p] Cam:%d Stream:%d ",
                 pstMsg->uiSessionId, static_cast<void *>(ch), static_cast<void *>(s),
                 static_cast<int>(pstMsg->uiCamId), static_cast<int>(pstMsg->uiStreamId));
    return COS_OK;
}

uint32_t Merd_SsMgrSessionSetStop(stru_MERD_MGR *pstMgr, uint32_t uiSessionId) {
    stru_COS_LIST_ITER ci{};
    for (auto *ch = static_cast<stru_MERD_CHANNEL *>(Cos_ListLoopHead(&pstMgr->stChannels, &ci)); ch != nullptr;
         ch = static_cast<stru_MERD_CHANNEL *>(Cos_ListLoopNext(&pstMgr->stChannels, &ci))) {
        stru_COS_LIST_ITER si{};
        for (auto *s = static_cast<stru_MERD_SESSION *>(Cos_ListLoopHead(&ch->stSessions, &si)); s != nullptr;
             s = static_cast<stru_MERD_SESSION *>(Cos_ListLoopNext(&ch->stSessions, &si))) {
            if (s->uiSessionId != uiSessionId && s->uiReqSessionId != uiSessionId) continue;
            s->uiState = 3;
            COS_LOG_INFO(MERD_LOGSTR, "[MSG RECV STOP] [SESSION:%u] [MERD_CHANNEL:%p] [MERD_SESSION:%p] Cam:%d Stream:%d STOP",
                         uiSessionId, static_cast<void *>(ch), static_cast<void *>(s), static_cast<int>(ch->uiCamId),
                         static_cast<int>(ch->uiStreamId));
            return COS_OK;
        }
    }
    COS_LOG_WARN(MERD_LOGSTR, "[MSG RECV STOP] [SESSION:%u] Can't Find STOP", uiSessionId);
    return COS_ERR;
}

uint32_t Merd_SsMgrSessionAddDescribe(stru_MERD_MGR *pstMgr, const stru_MERD_MSG *pstMsg) {
    COS_CHECK_PTR(COS_LOGSTR, pstMsg);
    CosLockGuard lock(&pstMgr->stMutex);
    stru_MERD_CHANNEL *ch = FindChannel(pstMgr, pstMsg->uiCamId);
    if (ch == nullptr) {
        COS_LOG_WARN(MERD_LOGSTR, "[MSG RECV ADD DES]  Not Find Channel Cam:%d ", static_cast<int>(pstMsg->uiCamId));
        return COS_ERR;
    }
    if (ch->stSessions.uiCount >= MERD_SESSION_MAX) {
        COS_LOG_WARN(MERD_LOGSTR, "[MSG RECV ADD DES][MERD_CHANNEL:%p] Cam:%d Session List Too Long [STOP:%u]",
                     static_cast<void *>(ch), static_cast<int>(pstMsg->uiCamId), ch->uiProgress);
        return COS_ERR;
    }
    stru_MERD_SESSION *s = TakeRecord<stru_MERD_SESSION>(&pstMgr->stFreeSessions);
    if (s == nullptr) {
        COS_LOG_WARN(MERD_LOGSTR, "[MSG RECV ADD DES] [SESSION:%u] [MERD_CHANNEL:%p] Cam:%d Stream:%d No Mem",
                     pstMsg->uiSessionId, static_cast<void *>(ch), static_cast<int>(pstMsg->uiCamId),
                     static_cast<int>(pstMsg->uiStreamId));
        return COS_ERR;
    }
    s->uiKind = EN_MERD_KIND_DESCRIBE;
    s->uiSessionId = s->uiReqSessionId = pstMsg->uiSessionId;
    s->uiDesTime = pstMsg->uiTimeTakenNow ? 0 : static_cast<uint32_t>(pstMsg->ullEventId >> 32);
    s->uiDuration = pstMsg->uiDuration;
    s->uiIconMode = pstMsg->uiIconMode;
    s->uiProperty = pstMsg->uiProperty;
    s->uiSignId = pstMsg->uiSignId;
    s->ullEventId = pstMsg->ullEventId;
    memcpy(s->aucName, pstMsg->aucText, sizeof(pstMsg->aucText));
    s->uiState = 1;
    Cos_List_NodeAddTail(&ch->stSessions, &s->stNode);
    COS_LOG_INFO(MERD_LOGSTR, "[MSG RECV ADD DES] [SESSION:%u] [MERD_CHANNEL:%p] [MERD_SESSION:%p] Cam:%d Stream:%d ",
                 pstMsg->uiSessionId, static_cast<void *>(ch), static_cast<void *>(s),
                 static_cast<int>(pstMsg->uiCamId), static_cast<int>(pstMsg->uiStreamId));
    return COS_OK;
}

uint32_t Merd_MgrProcChannel(stru_MERD_MGR *pstMgr, stru_MERD_CHANNEL *pstChannel) {
    stru_MERD_CHANNEL *ch = pstChannel;
    stru_MERD_CHANNEL_MEDIA &media = ch->stChannelMedia;
    // 1. Write errors in a row: the channel stops as at a channel stop, once;
    // a later session may start it again.
    if (ch->uiWriteErrors >= MERD_WRITE_ERR_STOP) {
        COS_LOG_ERR(MERD_LOGSTR, "[MERD_CHANNEL:%p] Have Write Err STOP RECORD", static_cast<void *>(ch));
        EndChannel(pstMgr, ch, ch->uiLastHigh, ch->uiLastLow, true);
        ch->uiWriteErrors = 0;
        return 1;
    }
    uint32_t high = 0, low = 0;
    bool work = false;
    uint32_t needBlock = 0;
    if (ch->uiRunning) {
        ch->uiProgress = 2;
        if (ch->uiReopenRead) {
            Merd_DeleteReadInst(ch);
            Merd_CreateReadInst(ch, ch->uiPreRecord != 0 ? 0 : 1);
            media.uiWaitStart = 1;
            ch->uiReopenRead = 0;
        }
        const uint32_t r = Merd_MediaReadData(ch, &high, &low);
        if (r != COS_OK || media.uiWaitStart) return 1;
        if (high != 0) {
            const int64_t gap = Merd_TsMs(high, low) - Merd_TsMs(ch->uiLastVHigh, ch->uiLastVLow);
            if (ch->uiLastVHigh != 0 && gap > MERD_GAP_RESTART_MS) {
                media.uiNeedBlock = 1;
                COS_LOG_WARN(MERD_LOGSTR, "[MERD_CHANNEL:%p] Maybe BackStage [%u %u] Need Block", static_cast<void *>(ch),
                             high, low);
                BackStage(pstMgr, ch);
                work = true;
            }
            ch->uiLastVHigh = high;
            ch->uiLastVLow = low;
        } else {
            high = ch->uiLastHigh;
            low = ch->uiLastLow;
        }
        needBlock = Merd_MeidaNeedBlock(ch);
        // A new day base ends the data file before any session writes this
        // step's records: a session stopping or starting at this very frame
        // must not leave the new day's first frame in the old day's file.
        if (high != 0 && ch->uiLastHigh != 0 && ch->uiLastHigh != high && !needBlock) {
            needBlock = 1;
            media.uiNeedBlock = 1;
            COS_LOG_INFO(MERD_LOGSTR, "[MEDIA NEED SET BLOCK] [MERD_CHANNEL:%p] LastDayTs:%u NowDayTs:%u ",
                         static_cast<void *>(ch), ch->uiLastHigh, high);
        }
    }
    // 3. The sessions.
    ch->uiProgress = 3;
    ch->uiShortSession = 0;
    bool walked = false;
    bool newFile = false;   // a record of this step opened the next data file
    bool firstFrame = false;  // this step's frame is the channel's first
    bool started = false;
    stru_COS_LIST_ITER it{};
    for (auto *s = static_cast<stru_MERD_SESSION *>(Cos_ListLoopHead(&ch->stSessions, &it)); s != nullptr;
         s = static_cast<stru_MERD_SESSION *>(Cos_ListLoopNext(&ch->stSessions, &it))) {
        walked = true;
        bool fresh = false;  // started in this step: its start record is in the new file already
        if (s->uiState == 1) {
            if (!ch->uiRunning && ChannelStart(ch) != COS_OK) return 1;
            if (s->uiKind == EN_MERD_KIND_DESCRIBE) {
                s->uiState = 3;
            } else {
                s->uiFrames = 0;
                s->ullEarlierMs = 0;
                s->uiState = 2;
                COS_LOG_INFO(MERD_LOGSTR, "[LR_PROC SESSION][SESSION:%u] [MERD_CHANNEL:%p] [MERD_SESSION:%p] START RUN ",
                             s->uiSessionId, static_cast<void *>(ch), static_cast<void *>(s));
            }
        }
        if (s->uiKind == EN_MERD_KIND_EVENT && s->uiDuration >= MERD_SHORT_MIN_S && s->uiDuration <= MERD_SHORT_MAX_S)
            ch->uiShortSession = 1;
        if (s->uiState == 3 && s->uiKind == EN_MERD_KIND_EVENT && !s->uiStartWritten) {
            // Stopped before its start was recorded: a stop record would
            // stand alone (and, before the run's first frame, land in the
            // previous run's event file).
            COS_LOG_INFO(MERD_LOGSTR,
                         "[LR_PROC SESSION] [SESSION:%u] [MERD_CHANNEL:%p] [MERD_SESSION:%p] STOP RUN No Start Record",
                         s->uiSessionId, static_cast<void *>(ch), static_cast<void *>(s));
            FreeSession(pstMgr, ch, s);
            Notify(s, 2);
            continue;
        }
        if (s->uiState == 2 && high != 0) {
            if (ch->uiStepCount == 0) {
                ch->uiLastHigh = ch->uiIndexHigh = high;
                ch->uiLastLow = ch->uiIndexLow = low;
                if (DefaultEvent(ch, 1, high, low, true) == COS_OK) newFile = true;
                firstFrame = true;
                COS_LOG_INFO(MERD_LOGSTR, "[LR_PROC SESSION] [MERD_CHANNEL:%p] Create Default Start Event",
                             static_cast<void *>(ch));
            }
            if (s->uiFrames == 0) {
                // Every session meeting the channel's first frame starts
                // with it: the writer holds no entry of the file it opens.
                SessionStart(ch, s, high, low, ch->uiStepCount != 0 && !firstFrame);
                s->uiStartNotify = 1;
                started = true;
                fresh = true;
            }
            ch->uiStepCount++;
            s->uiFrames++;
            if (ch->uiLastHigh != 0 && ch->uiLastHigh != high) {
                // A new day base: the session's time goes on, the data file ends.
                s->ullEarlierMs += static_cast<uint64_t>(Merd_TsMs(high, 0) - Merd_TsMs(ch->uiLastHigh, s->uiStartLow));
                s->uiStartLow = 0;
                if (!needBlock) {
                    needBlock = 1;
                    media.uiNeedBlock = 1;
                    COS_LOG_INFO(MERD_LOGSTR, "[MEDIA NEED SET BLOCK] [MERD_CHANNEL:%p] LastDayTs:%u NowDayTs:%u ",
                                 static_cast<void *>(ch), ch->uiLastHigh, high);
                }
            }
            if (s->uiDuration >= MERD_SHORT_MIN_S) {
                const uint64_t run = (s->ullEarlierMs + low - s->uiStartLow) / 1000;
                if (run >= s->uiDuration) {
                    s->uiState = 3;
                    COS_LOG_INFO(MERD_LOGSTR,
                                 "[LR_PROC SESSION] [TIME OUT] [SESSION:%u] [MERD_CHANNEL:%p] [MERD_SESSION:%p] NEED STOP "
                                 "RUN [Run:%u Set:%u] High:%u Low:%u Start:%u xduration:%llu",
                                 s->uiSessionId, static_cast<void *>(ch), static_cast<void *>(s),
                                 static_cast<uint32_t>(run), s->uiDuration, high, low, s->uiStartLow,
                                 static_cast<unsigned long long>(s->ullEarlierMs));
                }
            }
            work = true;
        } else if (s->uiState == 3 && high != 0) {
            if (s->uiKind == EN_MERD_KIND_EVENT) {
                // A pending block is taken before the stop: with no running
                // session left to take it, this step's frame would go on
                // into the file that should have ended.
                if (needBlock && !newFile && s->uiBlockCount >= 2) {
                    SetStopNow(ch);
                    if (Merd_MgrCreateSessionEvent(ch, s, high, low, 0, s->uiBlockCount, true) == COS_OK) {
                        newFile = true;
                        s->uiBlockCount++;
                        EndCurrentFile(ch);
                    }
                }
                Merd_MgrCreateSessionEvent(ch, s, high, low, ch->iDataOffset, 0, false);
                COS_LOG_INFO(MERD_LOGSTR, "[LR_PROC SESSION] [SESSION:%u] [MERD_CHANNEL:%p] [MERD_SESSION:%p] STOP RUN ",
                             s->uiSessionId, static_cast<void *>(ch), static_cast<void *>(s));
            } else {
                Merd_MgrCreateDescribeEvent(ch, s, high, low, ch->iDataOffset);
            }
            FreeSession(pstMgr, ch, s);
            Notify(s, 2);
            work = true;
            continue;
        } else if (ch->uiStepCount % kWarnEverySteps == 0) {
            COS_LOG_WARN(MERD_LOGSTR,
                         "[LR_PROC SESSION] [MERD_CHANNEL:%p] [MERD_SESSION:%p] Unknow Err:ChStatus:%u SsStatus:%u "
                         "Session:%u Cam:%d Stream:%d Sign:%d Ts:%u",
                         static_cast<void *>(ch), static_cast<void *>(s), ch->uiRunning, s->uiState, s->uiSessionId,
                         static_cast<int>(ch->uiCamId), static_cast<int>(ch->uiStreamId),
                         static_cast<int>(s->uiSignId), high);
        }
        // Block point: the first session's record opens the next data file.
        if (needBlock && s->uiBlockCount >= 2 && high != 0 && !fresh) {
            const bool opens = !newFile;
            if (opens) SetStopNow(ch);
            if (Merd_MgrCreateSessionEvent(ch, s, high, low, 0, s->uiBlockCount, opens) == COS_OK) {
                newFile = true;
                s->uiBlockCount++;
                if (opens) EndCurrentFile(ch);
                COS_LOG_INFO(MERD_LOGSTR,
                             "[LR_PROC SESSION] [MERD_CHANNEL:%p] [MERD_SESSION:%p] SET BLOCK Session:%u Cam:%d "
                             "Stream:%d Name:%s",
                             static_cast<void *>(ch), static_cast<void *>(s), s->uiSessionId,
                             static_cast<int>(ch->uiCamId), static_cast<int>(ch->uiStreamId), s->aucName);
            }
        }
    }
    // 4. and 5. Writing: the data file ends only when this step named its
    // successor; one pending frame goes to the current path.
    ch->uiProgress = 5;
    if (high != 0 && ch->uiRunning) {
        ch->uiLastHigh = high;
        ch->uiLastLow = low;
    }
    if (walked && work && ch->uiRunning) {
        if (newFile) EndCurrentFile(ch);
        bool indexed = false;
        const uint32_t noSpace = ch->uiNoSpace;
        Merd_MediaWriteData(ch, &ch->uiIndexHigh, &ch->uiIndexLow, &ch->iDataOffset, &indexed);
        if (indexed) SetStopNow(ch);
        // The sessions learn once that frames are being lost, and once that
        // recording goes on.
        if (ch->uiNoSpace != noSpace) NotifyRunning(ch, ch->uiNoSpace ? MERD_STATUS_NOT_RECORDING : MERD_STATUS_RECORDING);
    }
    // 6. Started callbacks, after the first write.
    if (started) {
        stru_COS_LIST_ITER ni{};
        for (auto *s = static_cast<stru_MERD_SESSION *>(Cos_ListLoopHead(&ch->stSessions, &ni)); s != nullptr;
             s = static_cast<stru_MERD_SESSION *>(Cos_ListLoopNext(&ch->stSessions, &ni))) {
            if (!s->uiStartNotify) continue;
            s->uiStartNotify = 0;
            Notify(s, 1);
        }
    }
    // 7. No session left: the channel stops.
    if (ch->stSessions.uiCount == 0 && ch->uiRunning) {
        ChannelStop(ch, high != 0 ? high : ch->uiLastHigh, high != 0 ? low : ch->uiLastLow);
    }
    ch->uiProgress = 8;
    return 0;
}

uint32_t Merd_MgrProcChannels(stru_MERD_MGR *pstMgr) {
    uint32_t busy = 0;
    stru_COS_LIST_ITER it{};
    for (auto *ch = static_cast<stru_MERD_CHANNEL *>(Cos_ListLoopHead(&pstMgr->stChannels, &it)); ch != nullptr;
         ch = static_cast<stru_MERD_CHANNEL *>(Cos_ListLoopNext(&pstMgr->stChannels, &it))) {
        for (int i = 0; i < 5; i++) {
            if (Merd_MgrProcChannel(pstMgr, ch) != 0) break;
            busy++;
            if (!ch->uiRunning) break;
        }
    }
    return busy;
}

void Merd_MgrCloseChannel(stru_MERD_MGR *pstMgr) {
    stru_COS_LIST_ITER it{};
    for (auto *ch = static_cast<stru_MERD_CHANNEL *>(Cos_ListLoopHead(&pstMgr->stChannels, &it)); ch != nullptr;
         ch = static_cast<stru_MERD_CHANNEL *>(Cos_ListLoopNext(&pstMgr->stChannels, &it))) {
        uint32_t high = 0, low = 0;
        if (ch->uiRunning && !ch->stChannelMedia.uiWaitStart) Merd_MediaReadData(ch, &high, &low);
        if (high == 0) {
            high = ch->uiLastHigh;
            low = ch->uiLastLow;
        }
        EndChannel(pstMgr, ch, high, low, true);
    }
    COS_LOG_INFO(MERD_LOGSTR, "[LR_CLOSE ALL] STOP RUN ");
}
