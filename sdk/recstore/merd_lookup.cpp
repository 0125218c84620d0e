// Lookups for playback: one event's start and stop, the data file and
// offset where it begins, the data files before and after a position, and
// the data file and offset of a point in time.
//
// Read-only and on the caller's thread, without locks, while the manager
// appends: a record whose marker is not yet written counts as absent, so a
// torn last record means "no next file for now". Nothing is repaired here.
// Day steps use the calendar stepping of the tree; a stop search never
// walks past today.
#include <cstdio>
#include <cstring>

#include "cos_log.h"
#include "merd_cfg_int.h"
#include "merd_data.h"
#include "merd_mgr.h"

namespace {

constexpr uint32_t kRecLen = sizeof(stru_MERD_EVENT);

bool Started() {
    if (Merd_IsReadable()) return true;
    COS_LOG_ERR(MERD_LOGSTR, "Module Not Start ");
    return false;
}

uint32_t Day(uint64_t pos) { return static_cast<uint32_t>(pos >> 32); }
uint32_t Num(uint64_t pos) { return static_cast<uint32_t>(pos); }
uint64_t Pos(uint32_t day, uint32_t num) { return uint64_t(day) << 32 | num; }

bool PosPath(const char *camPath, uint32_t day, uint32_t num, const char *ext, char *out) {
    return Merd_PathFormat(out, "%s/%u/%u.%s", camPath, day, num, ext);
}

// The last whole record of an event file; false when the file is shorter
// than one record, ends in a torn record or its last marker is missing.
bool LastRecord(const char *path, stru_MERD_EVENT *rec) {
    uint32_t size = 0;
    if (!Merd_CfgFileSize(path, &size) || size < MERD_CFG_HEAD_LEN + kRecLen ||
        (size - MERD_CFG_HEAD_LEN) % kRecLen != 0)
        return false;
    return Merd_CfgReadAt(path, size - kRecLen, rec, kRecLen) && Merd_CfgRecordOk(rec, kRecLen);
}

bool IsDefaultStop(const stru_MERD_EVENT &e) { return e.ullEventId == 0 && e.uiStartFlag == 0; }

// The start record of an event (a start record, or one not of kind 1).
bool StartRecord(const char *camPath, uint64_t eid, uint64_t pos, stru_MERD_EVENT *rec) {
    char path[MERD_PATH_LEN];
    if (!PosPath(camPath, Day(pos), Num(pos), MERD_EXT_EVENT, path)) return false;
    bool found = false, damaged = false;
    Merd_CfgWalk(path, kRecLen, &damaged, [&](const void *p, uint32_t) {
        stru_MERD_EVENT e;
        memcpy(&e, p, kRecLen);
        if (e.ullEventId == eid && e.uiValid && (e.uiStartFlag == 1 || e.uiKind != EN_MERD_EVENT_SESSION)) {
            *rec = e;
            found = true;
        }
        return found;
    });
    return found;
}

uint32_t Today() {
    uint32_t today = 0;
    Merd_GetNowDate(&today, nullptr);
    return today;
}

enum class Scan { Found, NotHere, Error };

// One event file of the stop search; *seen carries across files.
Scan ScanStop(const char *path, uint64_t eid, uint32_t sign, uint32_t kind, bool *seen, stru_MERD_EVENT *out) {
    Scan result = Scan::NotHere;
    bool damaged = false;
    Merd_CfgWalk(path, kRecLen, &damaged, [&](const void *p, uint32_t) {
        stru_MERD_EVENT e;
        memcpy(&e, p, kRecLen);
        const bool self = e.ullEventId == eid;
        if (IsDefaultStop(e) && *seen) {
            *out = e;
            result = Scan::Found;
        } else if (kind == EN_MERD_EVENT_SESSION) {
            if (self && e.uiStartFlag == 1) *seen = true;
            if (self && e.uiStartFlag == 0) {
                *out = e;
                result = Scan::Found;
            }
        } else if (kind == EN_MERD_EVENT_DESCRIBE) {
            if (*seen && !self && e.uiSignId == sign) {
                *out = e;
                result = Scan::Found;
            }
            if (self) *seen = true;
        } else {
            COS_LOG_ERR(MERD_LOGSTR, "TYPE :%u ", kind);
            result = Scan::Error;
        }
        return result != Scan::NotHere;
    });
    return result;
}

}  // namespace

uint32_t Merd_CfgGetStopEventInf(uint64_t ullEventId, uint64_t ullPos, uint32_t uiSignId, uint32_t uiKind,
                                 const char *pucCamPath, stru_MERD_EVENT *pstEvent) {
    COS_CHECK_PTR(MERD_LOGSTR, pucCamPath);
    COS_CHECK_PTR(MERD_LOGSTR, pstEvent);
    uint32_t day = Day(ullPos), num = Num(ullPos);
    const uint32_t today = Today();
    bool seen = false;
    while (day <= today) {
        char path[MERD_PATH_LEN];
        if (!PosPath(pucCamPath, day, num, MERD_EXT_EVENT, path)) return COS_ERR;
        if (Cos_FileIsExist(path)) {
            const Scan s = ScanStop(path, ullEventId, uiSignId, uiKind, &seen, pstEvent);
            if (s == Scan::Found) return COS_OK;
            if (s == Scan::Error) return COS_ERR;
            num++;
            continue;
        }
        if (Merd_GetUiActionDate(day, 1, &day) != COS_OK) return COS_ERR;
        num = 0;
    }
    // Past today: the event still runs.
    *pstEvent = stru_MERD_EVENT{};
    return COS_OK;
}

uint32_t Merd_GetEventProperty(uint32_t uiCamId, uint64_t ullEventId, uint64_t ullPos,
                               stru_CBRD_EVENT_INF *pstEventInf) {
    COS_CHECK_PTR(MERD_LOGSTR, pstEventInf);
    if (!Started()) return COS_ERR;
    char camPath[MERD_PATH_LEN];
    stru_MERD_EVENT start{};
    if (Merd_GetChannelCheckPath(uiCamId, camPath) != COS_OK || !StartRecord(camPath, ullEventId, ullPos, &start)) {
        COS_LOG_ERR(MERD_LOGSTR, "Cam:%u Eid:%llu Pos:%llx No Start", uiCamId,
                    static_cast<unsigned long long>(ullEventId), static_cast<unsigned long long>(ullPos));
        return COS_ERR;
    }
    uint64_t stopTs = 0;
    uint32_t stopTime = 0;
    if (start.uiKind == EN_MERD_EVENT_MP4) {
        stopTs = start.ullTs + start.uiDuration;
        stopTime = start.uiTime + start.uiDuration / 1000;
    } else {
        stru_MERD_EVENT stop{};
        if (Merd_CfgGetStopEventInf(ullEventId, ullPos, start.uiSignId, start.uiKind, camPath, &stop) == COS_OK) {
            stopTs = stop.ullTs;
            stopTime = stop.uiTime;
        }
    }
    pstEventInf->ullEventId = ullEventId;
    pstEventInf->ullDataPos = ullPos;
    pstEventInf->ullStartTs = start.ullTs;
    pstEventInf->ullStopTs = stopTs;
    pstEventInf->uiStreamId = start.uiStreamId;
    pstEventInf->uiSignId = start.uiSignId;
    pstEventInf->uiProperty = start.uiProperty;
    pstEventInf->uiStartTime = start.uiTime;
    pstEventInf->uiStopTime = stopTime;
    memset(pstEventInf->aucName, 0, sizeof(pstEventInf->aucName));
    memcpy(pstEventInf->aucName, start.aucName, strnlen(start.aucName, sizeof(pstEventInf->aucName) - 1));
    return COS_OK;
}

namespace {

// The camera directory for a lookup of an event of that camera.
bool CamFor(uint32_t cam, const stru_CBRD_EVENT_INF *inf, char *camPath) {
    COS_LOG_INFO(MERD_LOGSTR, "GET DATA Cam:%u Eid:%llu Pos:%llx ", cam, static_cast<unsigned long long>(inf->ullEventId),
                 static_cast<unsigned long long>(inf->ullDataPos));
    if (inf->uiCamId != cam) COS_LOG_WARN(MERD_LOGSTR, "Cam Id %u != %u ", inf->uiCamId, cam);
    return Merd_GetChannelCheckPath(cam, camPath) == COS_OK;
}

// A file whose day entry is marked deleted while its files are still there
// (a deletion killed half way): no recording to read on into. A file without
// an entry yet (just opened) is read as before.
bool Deleted(const char *camPath, uint32_t day, uint32_t num) {
    char dayPath[MERD_PATH_LEN];
    char index[MERD_PATH_LEN];
    stru_MERD_DATE_ENTRY e{};
    if (!Merd_PathFormat(dayPath, "%s/%u", camPath, day) || !Merd_CfgIndexPath(dayPath, index) ||
        Merd_CfgDateFindEntry(index, num, &e) == 0 || e.uiValid) {
        return false;
    }
    COS_LOG_INFO(MERD_LOGSTR, "Day:%s File:%u Deleted", dayPath, num);
    return true;
}

}  // namespace

uint32_t Merd_CfgNextData(const char *pucCamPath, uint64_t ullPos, char *pucDataFile, uint64_t *pullNextPos,
                          uint32_t *puiEnd) {
    char path[MERD_PATH_LEN];
    *puiEnd = 0;
    if (!PosPath(pucCamPath, Day(ullPos), Num(ullPos), MERD_EXT_EVENT, path)) return COS_ERR;
    if (!Cos_FileIsExist(path)) {
        COS_LOG_INFO(MERD_LOGSTR, "File:%s No Exist, May be No Next Data  PosInf:%llx", path,
                     static_cast<unsigned long long>(ullPos));
        return COS_ERR;
    }
    stru_MERD_EVENT last{};
    if (!LastRecord(path, &last)) return COS_ERR;
    if (IsDefaultStop(last)) {
        COS_LOG_INFO(MERD_LOGSTR, "File:%s End Is STOP EVENT", path);
        *puiEnd = 1;
        return COS_OK;
    }
    if (PosPath(pucCamPath, Day(ullPos), Num(ullPos) + 1, MERD_EXT_DATA, pucDataFile) &&
        Cos_FileIsExist(pucDataFile)) {
        if (Deleted(pucCamPath, Day(ullPos), Num(ullPos) + 1)) return COS_ERR;
        *pullNextPos = Pos(Day(ullPos), Num(ullPos) + 1);
        return COS_OK;
    }
    uint32_t next = 0;
    if (Merd_GetUiActionDate(Day(ullPos), 1, &next) != COS_OK || !PosPath(pucCamPath, next, 0, MERD_EXT_DATA, pucDataFile))
        return COS_ERR;
    if (!Cos_FileIsExist(pucDataFile)) {
        COS_LOG_INFO(MERD_LOGSTR, "Data File:%s Not Exist", pucDataFile);
        return COS_ERR;
    }
    if (Deleted(pucCamPath, next, 0)) return COS_ERR;
    *pullNextPos = Pos(next, 0);
    return COS_OK;
}

uint32_t Merd_CfgPreData(const char *pucCamPath, uint64_t ullPos, char *pucDataFile, uint64_t *pullPrePos,
                         uint32_t *puiEnd) {
    *puiEnd = 0;
    uint32_t day = Day(ullPos), num = Num(ullPos);
    char dayPath[MERD_PATH_LEN];
    char index[MERD_PATH_LEN];
    stru_MERD_DATE_ENTRY e{};
    if (num > 0) {
        if (!Merd_PathFormat(dayPath, "%s/%u", pucCamPath, day) || !Merd_CfgIndexPath(dayPath, index)) return COS_ERR;
        // A number without an entry (a torn index tail, a clip's number) is
        // read as before, by its files; only an entry marked deleted stops.
        if (Merd_CfgDateFindEntry(index, num - 1, &e) == 0) {
            e.uiFileNum = num - 1;
            e.uiValid = 1;
        }
    } else if (Merd_GetUiActionDate(day, 0, &day) != COS_OK || !Merd_PathFormat(dayPath, "%s/%u", pucCamPath, day) ||
               Merd_CfgDateGetLastInfo(dayPath, &e) != COS_OK) {
        return COS_ERR;
    }
    num = e.uiFileNum;
    // A deleted entry lists no recording, even while a deletion killed half
    // way or the load's drop of an empty newest entry left its files: the
    // recording before it is gone, so there is no previous file to read on.
    if (!e.uiValid) {
        COS_LOG_INFO(MERD_LOGSTR, "Day:%s File:%u Deleted", dayPath, num);
        return COS_ERR;
    }
    char event[MERD_PATH_LEN];
    if (!PosPath(pucCamPath, day, num, MERD_EXT_DATA, pucDataFile) || !PosPath(pucCamPath, day, num, MERD_EXT_EVENT, event))
        return COS_ERR;
    if (!Cos_FileIsExist(pucDataFile)) {
        COS_LOG_INFO(MERD_LOGSTR, "Data File:%s Not Exist", pucDataFile);
        return COS_ERR;
    }
    stru_MERD_EVENT last{};
    if (LastRecord(event, &last) && IsDefaultStop(last)) {
        COS_LOG_INFO(MERD_LOGSTR, "File:%s End Is STOP EVENT", event);
        *puiEnd = 1;
        return COS_OK;
    }
    *pullPrePos = Pos(day, num);
    return COS_OK;
}

uint32_t Merd_GetData(uint32_t uiCamId, const stru_CBRD_EVENT_INF *pstEventInf, char *pucDataFile, int32_t *piOffset) {
    COS_CHECK_PTR(MERD_LOGSTR, pstEventInf);
    COS_CHECK_PTR(MERD_LOGSTR, pucDataFile);
    COS_CHECK_PTR(MERD_LOGSTR, piOffset);
    if (!Started()) return COS_ERR;
    char camPath[MERD_PATH_LEN];
    stru_MERD_EVENT start{};
    const uint64_t pos = pstEventInf->ullDataPos;
    if (!CamFor(uiCamId, pstEventInf, camPath) || !StartRecord(camPath, pstEventInf->ullEventId, pos, &start) ||
        !PosPath(camPath, Day(pos), Num(pos), MERD_EXT_DATA, pucDataFile))
        return COS_ERR;
    *piOffset = static_cast<int32_t>(start.uiDataOffset);
    COS_LOG_INFO(MERD_LOGSTR, "EID:%llu Pos:%llx Pos:%d ", static_cast<unsigned long long>(pstEventInf->ullEventId),
                 static_cast<unsigned long long>(pos), *piOffset);
    return COS_OK;
}

namespace {

using StepFn = uint32_t (*)(const char *, uint64_t, char *, uint64_t *, uint32_t *);

// The next or previous data file of an event's current file.
uint32_t Step(StepFn step, uint32_t cam, const stru_CBRD_EVENT_INF *inf, char *dataFile, stru_CBRD_EVENT_INF *now,
              uint32_t *end) {
    COS_CHECK_PTR(MERD_LOGSTR, inf);
    COS_CHECK_PTR(MERD_LOGSTR, dataFile);
    COS_CHECK_PTR(MERD_LOGSTR, now);
    COS_CHECK_PTR(MERD_LOGSTR, end);
    if (!Started()) return COS_ERR;
    char camPath[MERD_PATH_LEN];
    uint64_t pos = 0;
    if (!CamFor(cam, inf, camPath) || step(camPath, inf->ullDataPos, dataFile, &pos, end) != COS_OK) return COS_ERR;
    if (*end) return COS_OK;
    *now = *inf;
    now->ullDataPos = pos;
    return COS_OK;
}

}  // namespace

uint32_t Merd_GetNextData(uint32_t uiCamId, const stru_CBRD_EVENT_INF *pstEventInf, char *pucDataFile,
                          stru_CBRD_EVENT_INF *pstEventNowInf, uint32_t *puiEnd) {
    return Step(&Merd_CfgNextData, uiCamId, pstEventInf, pucDataFile, pstEventNowInf, puiEnd);
}

uint32_t Merd_GetPreData(uint32_t uiCamId, const stru_CBRD_EVENT_INF *pstEventInf, char *pucDataFile,
                         stru_CBRD_EVENT_INF *pstEventNowInf, uint32_t *puiEnd) {
    return Step(&Merd_CfgPreData, uiCamId, pstEventInf, pucDataFile, pstEventNowInf, puiEnd);
}

namespace {

// Offset of the timestamp in a data file: -1 before its first index entry,
// -2 after its last, else the key frame at or after it.
int32_t OffsetIn(const char *dataFile, uint32_t high, uint32_t low, bool lastOnAfter) {
    const int32_t off = Merd_GetFileOffsetByTime(dataFile, high, low);
    if (off != -2 || !lastOnAfter) return off;
    const uint32_t id = Merd_OpenDataReader(dataFile, 1);
    if (id == 0) return off;
    uint32_t fl = 0, fh = 0, ll = 0, lh = 0;
    int32_t last = off;
    if (Merd_GetFileTime(id, &fl, &fh, &ll, &lh) == COS_OK) last = Merd_GetOffsetByTime(id, lh, ll);
    Merd_CloseDataReader(id);
    return last;
}

}  // namespace

uint32_t Merd_GetDataByTime(uint32_t uiCamId, uint32_t uiTime, char *pucDataFile, int32_t *piOffset,
                            uint64_t *pullEventPos) {
    COS_CHECK_PTR(MERD_LOGSTR, pucDataFile);
    COS_CHECK_PTR(MERD_LOGSTR, piOffset);
    COS_CHECK_PTR(MERD_LOGSTR, pullEventPos);
    if (!Started()) return COS_ERR;
    char dayPath[MERD_PATH_LEN], camPath[MERD_PATH_LEN], event[MERD_PATH_LEN], data[MERD_PATH_LEN];
    char name[16];
    stru_MERD_DATE_ENTRY e{};
    uint32_t day = 0;
    if (Merd_CfgDateGetEventPosByTime(uiCamId, uiTime, dayPath, &e) != COS_OK ||
        Merd_GetDateByTime(uiTime, name) != COS_OK || !Merd_DayNameValue(name, &day) ||
        Merd_GetChannelCheckPath(uiCamId, camPath) != COS_OK)
        return COS_ERR;
    if (uiTime < e.uiStartTime) COS_LOG_WARN(MERD_LOGSTR, "UnKnow ERR %u > %u", e.uiStartTime, uiTime);
    uint64_t pos = Pos(day, e.uiFileNum);
    stru_MERD_EVENT first{};
    if (!PosPath(camPath, day, e.uiFileNum, MERD_EXT_EVENT, event) ||
        Merd_CfgEventReadFirstInfo(event, &first) != COS_OK ||
        !PosPath(camPath, day, e.uiFileNum, MERD_EXT_DATA, data))
        return COS_ERR;
    uint32_t high = 0, low = 0;
    Merd_RdTsToDataTs(first.ullTs, &high, &low);
    const int64_t ms = int64_t(low) + (int64_t(uiTime) - int64_t(e.uiStartTime)) * 1000;
    low = static_cast<uint32_t>(ms < 0 ? 0 : ms);
    int32_t off = OffsetIn(data, high, low, true);
    if (off == -1) {
        // Before this file's first key frame: the previous file has it.
        uint64_t prePos = 0;
        uint32_t end = 0;
        char pre[MERD_PATH_LEN];
        if (Merd_CfgPreData(camPath, pos, pre, &prePos, &end) == COS_OK && !end) {
            off = OffsetIn(pre, high, low, true);
            pos = prePos;
            memcpy(data, pre, sizeof(data));
        }
    }
    if (off < 0) return COS_ERR;
    memcpy(pucDataFile, data, MERD_PATH_LEN);
    *piOffset = off;
    pullEventPos[0] = 0;
    pullEventPos[1] = pos;
    return COS_OK;
}

uint32_t Merd_GetEventPos(uint32_t uiCamId, uint64_t ullPos, char *pucOut) {
    COS_CHECK_PTR(MERD_LOGSTR, pucOut);
    if (!Started()) return COS_ERR;
    char rel[64];
    snprintf(rel, sizeof(rel), "%u/%u.%s", Day(ullPos), Num(ullPos), MERD_EXT_EVENT);
    return Merd_PathFormat(pucOut, "record/%d/%s", static_cast<int>(uiCamId), rel) ? COS_OK : COS_ERR;
}
