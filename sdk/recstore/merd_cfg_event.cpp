// Event files: the 96-byte records beside each data file that say where the
// channel and its sessions started and stopped, describes and imported
// clips; their creation, appends and inserts by time, lookups, deletion by
// event id, property changes, icons and clip paths, and the close of a file
// that an unclean stop left open.
//
// Writes run on the manager thread (and the start-up load) only; lookups
// are read-only on any thread and skip a record being written by its
// marker. Creation and inserts write the whole file atomically (temporary
// file, checked, synced, renamed), so a reader or a kill sees no file or
// the old one, or the new one whole.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "merd_cfg_int.h"
#include "merd_data.h"

namespace {

constexpr uint32_t kRec = sizeof(stru_MERD_EVENT);
constexpr uint32_t kMinEventFile = MERD_CFG_HEAD_LEN + kRec;

bool EventPath(const char *dayPath, uint32_t num, const char *ext, char *out) {
    return Merd_PathFormat(out, "%s/%u.%s", dayPath, num, ext);
}

uint64_t Pos(uint32_t dayNum, uint32_t fileNum) { return uint64_t(dayNum) << 32 | fileNum; }

// "%s/%u/%llu.%s" of the camera directory, the day of the position, the id.
uint32_t EventFileName(uint32_t cam, uint64_t eid, uint64_t pos, const char *ext, char *out) {
    char camPath[MERD_PATH_LEN];
    if (Merd_GetChannelCheckPath(cam, camPath) != COS_OK) return COS_ERR;
    return Merd_PathFormat(out, "%s/%u/%llu.%s", camPath, static_cast<uint32_t>(pos >> 32),
                           static_cast<unsigned long long>(eid), ext)
               ? COS_OK
               : COS_ERR;
}

// Where a new data file's span starts: the event's clock time, or its first
// frame's time when that is earlier. The recording thread may run behind
// the camera, so a file opened at second N can begin with frames of second
// N-1, and a span from the clock alone would not cover them.
uint32_t SpanStart(const stru_MERD_EVENT &ev) {
    const uint64_t base = ev.ullTs >> 32;
    if (base == 0) return ev.uiTime;
    const uint64_t frame = base + (ev.ullTs & 0xFFFFFFFFu) / 1000;
    return frame < ev.uiTime ? static_cast<uint32_t>(frame) : ev.uiTime;
}

// The entry of the day's last data file, when the day has one.
bool DayLast(const char *dayPath, stru_MERD_DATE_ENTRY *last) {
    return Merd_CfgDateGetLastInfo(dayPath, last) == COS_OK;
}

// Finds a record by id in the event files of one day directory, in file
// number order (a session's start comes before its continuations).
bool FindInDay(const char *dayPath, uint64_t eid, char *path, stru_MERD_EVENT *rec, uint32_t *offset) {
    COS_DIR h = nullptr;
    if (Cos_DirOpen(dayPath, &h) != COS_OK) return false;
    char name[COS_FILE_NAME_LEN];
    stru_COS_FILE_INFO info{};
    std::vector<uint32_t> nums;
    while (Cos_DirRead(h, name, sizeof(name), &info) == COS_OK) {
        char *end = nullptr;
        const unsigned long n = strtoul(name, &end, 10);
        if (info.ucFileType == EN_COS_FILE_TYPE_REG && end != name && n <= UINT32_MAX && *end == '.' &&
            strcmp(end + 1, MERD_EXT_EVENT) == 0)
            nums.push_back(static_cast<uint32_t>(n));
    }
    Cos_DirClose(h);
    std::sort(nums.begin(), nums.end());
    for (uint32_t n : nums)
        if (EventPath(dayPath, n, MERD_EXT_EVENT, path) && Merd_CfgEventReadInfo(path, eid, rec, offset) == COS_OK)
            return true;
    return false;
}

// The event file that holds a record of the id: by its position, or - for
// a position 0 - in the local day of the id's time, then the day after.
bool LocateEvent(uint32_t cam, uint64_t eid, uint64_t pos, char *path, stru_MERD_EVENT *rec, uint32_t *offset) {
    char camPath[MERD_PATH_LEN];
    if (Merd_GetChannelCheckPath(cam, camPath) != COS_OK) return false;
    if (pos != 0) {
        char dayPath[MERD_PATH_LEN];
        return Merd_PathFormat(dayPath, "%s/%u", camPath, static_cast<uint32_t>(pos >> 32)) &&
               EventPath(dayPath, static_cast<uint32_t>(pos), MERD_EXT_EVENT, path) &&
               Merd_CfgEventReadInfo(path, eid, rec, offset) == COS_OK;
    }
    char name[16];
    uint32_t day = 0;
    if (Merd_GetDateByTime(static_cast<uint32_t>(eid >> 32), name) != COS_OK || !Merd_DayNameValue(name, &day))
        return false;
    for (int i = 0; i < 2; i++) {
        char dayPath[MERD_PATH_LEN];
        if (Merd_PathFormat(dayPath, "%s/%u", camPath, day) && FindInDay(dayPath, eid, path, rec, offset))
            return true;
        if (Merd_GetUiActionDate(day, 1, &day) != COS_OK) return false;
    }
    return false;
}

}  // namespace

// The head and the first record land together (temporary file, checked,
// synced, renamed): a kill never leaves a head-only file that appends
// would refuse. An existing file is left alone, as the old create did.
uint32_t Merd_CfgCreateEvent(const char *pucPath, const stru_MERD_EVENT *pstEvent) {
    COS_CHECK_PTR(COS_LOGSTR, pucPath);
    COS_CHECK_PTR(COS_LOGSTR, pstEvent);
    if (Cos_FileIsExist(pucPath)) {
        COS_LOG_ERR(MERD_LOGSTR, "Event File:%s Create Head Err", pucPath);
        return COS_ERR;
    }
    const std::vector<uint8_t> bytes = Merd_CfgFileBytes(pstEvent, kRec);
    if (Cos_FileSave(pucPath, bytes.data(), static_cast<uint32_t>(bytes.size())) != COS_OK) {
        COS_LOG_ERR(MERD_LOGSTR, "Event File:%s Create Event Err", pucPath);
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Merd_CfgSaveEvent(const char *pucPath, const stru_MERD_EVENT *pstEvent) {
    COS_CHECK_PTR(COS_LOGSTR, pucPath);
    COS_CHECK_PTR(COS_LOGSTR, pstEvent);
    unsigned char *buf = nullptr;
    uint32_t len = 0;
    if (Cos_FileLoad(pucPath, &buf, &len) != COS_OK) return COS_ERR;
    if (len < kMinEventFile || (len - MERD_CFG_HEAD_LEN) % kRec != 0) {
        COS_LOG_ERR(MERD_LOGSTR, "Event File:%s Size is:%u  BodyLen:%u", pucPath, len, len - MERD_CFG_HEAD_LEN);
        free(buf);
        return COS_ERR;
    }
    // Before the first record of an equal or later time.
    uint32_t at = len;
    for (uint32_t off = MERD_CFG_HEAD_LEN; off < len; off += kRec) {
        stru_MERD_EVENT r;
        memcpy(&r, buf + off, kRec);
        if (r.uiTime >= pstEvent->uiTime) {
            at = off;
            break;
        }
    }
    uint32_t ret = COS_OK;
    if (at == len) {
        ret = Merd_CfgAppendRecord(pucPath, pstEvent, kRec);
    } else {
        std::vector<uint8_t> out(buf, buf + at);
        const uint8_t *p = reinterpret_cast<const uint8_t *>(pstEvent);
        out.insert(out.end(), p, p + kRec);
        out.insert(out.end(), buf + at, buf + len);
        ret = Cos_FileSave(pucPath, out.data(), static_cast<uint32_t>(out.size()));
        if (ret != COS_OK) COS_LOG_ERR(MERD_LOGSTR, "Event File:%s Save Event Err", pucPath);
    }
    free(buf);
    return ret;
}

uint32_t Merd_CfgWriteEvent(const char *pucPath, uint32_t uiTime, const stru_MERD_EVENT *pstEvent) {
    COS_CHECK_PTR(COS_LOGSTR, pucPath);
    COS_CHECK_PTR(COS_LOGSTR, pstEvent);
    if (!Cos_FileIsExist(pucPath)) {
        char tmp[MERD_PATH_LEN];
        if (Merd_PathFormat(tmp, "%s.%s", pucPath, MERD_EXT_TMP) && Cos_FileIsExist(tmp)) {
            Cos_FileRename(tmp, pucPath);
        } else if (uiTime == 0 || pstEvent->uiKind == EN_MERD_EVENT_MP4) {
            return Merd_CfgCreateEvent(pucPath, pstEvent);
        } else {
            COS_LOG_ERR(MERD_LOGSTR, "Event File:%s Not Exist", pucPath);
            return COS_ERR;
        }
    }
    if (uiTime != 0) return Merd_CfgSaveEvent(pucPath, pstEvent);
    uint32_t size = 0;
    if (!Merd_CfgFileSize(pucPath, &size) || size < kMinEventFile) {
        COS_LOG_ERR(MERD_LOGSTR, "Event File:%s Size is:%u", pucPath, size);
        return COS_ERR;
    }
    return Merd_CfgAppendRecord(pucPath, pstEvent, kRec);
}

uint32_t Merd_CfgEventAdd(uint32_t uiCamId, uint32_t uiTime, stru_MERD_EVENT *pstEvent, uint32_t uiNewFile,
                          char *pucDataPath) {
    COS_CHECK_PTR(COS_LOGSTR, pstEvent);
    (void)uiTime;  // the running recording always writes into today's current file
    char dayPath[MERD_PATH_LEN];
    uint32_t dayNum = 0;
    uint32_t ret = Merd_GetDatePath(uiCamId, nullptr, dayPath, &dayNum);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(MERD_LOGSTR, "Merd_GetDatePath", ret);
        return COS_ERR;
    }
    stru_MERD_DATE_ENTRY last{};
    uint32_t num = 0;
    const bool have = DayLast(dayPath, &last);
    char path[MERD_PATH_LEN];
    if (!have || uiNewFile) {
        char data0[MERD_PATH_LEN];
        // A deleted file 0 (one a kill left without data) is never written again.
        if (have && last.uiValid && last.uiFileNum == 0 && EventPath(dayPath, 0, MERD_EXT_DATA, data0) && !Cos_FileIsExist(data0)) {
            COS_LOG_WARN(MERD_LOGSTR, "Cam:%d  Time:%u Type:%d Need Block But Data File:%s Not Exist",
                         static_cast<int>(uiCamId), pstEvent->uiTime, static_cast<int>(pstEvent->uiKind), data0);
        } else {
            stru_MERD_DATE_ENTRY e{};
            e.ullStartTs = pstEvent->ullTs;
            e.uiFileNum = have ? Merd_CfgNextFileNum(dayPath, &last) : 0;
            e.uiStartTime = SpanStart(*pstEvent);
            e.uiStopTime = pstEvent->uiTime + 1;
            e.uiValid = 1;
            e.uiKeep = have ? last.uiKeep : pstEvent->uiProperty;
            e.uiEnd = MERD_CFG_END;
            // The day lists a file only once its event file exists: a
            // failed creation (a full disk) leaves no entry and the number
            // free for the next try.
            pstEvent->ullPos = Pos(dayNum, e.uiFileNum);
            pstEvent->uiEnd = MERD_CFG_END;
            if (!EventPath(dayPath, e.uiFileNum, MERD_EXT_EVENT, path)) return COS_ERR;
            // An unlisted event file of that number is a leftover of a
            // creation cut short: it starts again.
            if (Cos_FileIsExist(path)) Cos_FileRmv(path);
            ret = Merd_CfgCreateEvent(path, pstEvent);
            if (ret != COS_OK) return ret;
            char name[16];
            snprintf(name, sizeof(name), "%08u", dayNum);
            ret = Merd_CfgDateAdd(uiCamId, name, &e);
            if (ret != COS_OK) {
                COS_LOG_CALLERR(MERD_LOGSTR, "Merd_CfgDateAdd", ret);
                Cos_FileRmv(path);
                return COS_ERR;
            }
            if (pucDataPath != nullptr && !EventPath(dayPath, e.uiFileNum, MERD_EXT_DATA, pucDataPath)) return COS_ERR;
            return COS_OK;
        }
    }
    num = last.uiFileNum;
    pstEvent->ullPos = Pos(dayNum, num);
    pstEvent->uiEnd = MERD_CFG_END;
    if (!EventPath(dayPath, num, MERD_EXT_EVENT, path)) return COS_ERR;
    ret = Merd_CfgWriteEvent(path, 0, pstEvent);
    if (ret == COS_OK && pucDataPath != nullptr && !EventPath(dayPath, num, MERD_EXT_DATA, pucDataPath))
        return COS_ERR;
    return ret;
}

uint32_t Merd_CfgEventAddToFile(uint32_t uiCamId, uint64_t ullPos, stru_MERD_EVENT *pstEvent) {
    COS_CHECK_PTR(COS_LOGSTR, pstEvent);
    char camPath[MERD_PATH_LEN];
    char path[MERD_PATH_LEN];
    if (Merd_GetChannelCheckPath(uiCamId, camPath) != COS_OK ||
        !Merd_PathFormat(path, "%s/%u/%u.%s", camPath, static_cast<uint32_t>(ullPos >> 32),
                         static_cast<uint32_t>(ullPos), MERD_EXT_EVENT))
        return COS_ERR;
    pstEvent->ullPos = ullPos;
    pstEvent->uiEnd = MERD_CFG_END;
    return Merd_CfgWriteEvent(path, 0, pstEvent);
}

uint32_t Merd_CfgDescribeAdd(uint32_t uiCamId, uint32_t uiTime, stru_MERD_EVENT *pstEvent) {
    COS_CHECK_PTR(COS_LOGSTR, pstEvent);
    if (pstEvent->uiKind != EN_MERD_EVENT_DESCRIBE) {
        COS_LOG_ERR(MERD_LOGSTR, "Cam:%d Type:%d Err", static_cast<int>(uiCamId), static_cast<int>(pstEvent->uiKind));
        return COS_ERR;
    }
    pstEvent->uiEnd = MERD_CFG_END;
    char dayPath[MERD_PATH_LEN];
    char name[16];
    uint32_t dayNum = 0;
    stru_MERD_DATE_ENTRY e{};
    const bool ok = uiTime != 0 ? Merd_CfgDateGetEventPosByTime(uiCamId, uiTime, dayPath, &e) == COS_OK
                                : Merd_GetDateByTime(0, name) == COS_OK &&
                                      Merd_GetDateCheckPath(uiCamId, name, dayPath) == COS_OK && DayLast(dayPath, &e);
    if (!ok || Merd_GetDateByTime(uiTime, name) != COS_OK || !Merd_DayNameValue(name, &dayNum)) {
        COS_LOG_ERR(MERD_LOGSTR, "Cam:%d Time:%u Can't Get Date Info Type:%d", static_cast<int>(uiCamId), uiTime,
                    static_cast<int>(pstEvent->uiKind));
        return COS_ERR;
    }
    pstEvent->ullPos = Pos(dayNum, e.uiFileNum);
    char path[MERD_PATH_LEN];
    if (!EventPath(dayPath, e.uiFileNum, MERD_EXT_EVENT, path)) return COS_ERR;
    return Merd_CfgWriteEvent(path, uiTime, pstEvent);
}

uint32_t Merd_CfgEventAddMp4(uint32_t uiCamId, uint32_t uiTime, stru_MERD_EVENT *pstEvent, uint32_t uiNewEntry) {
    COS_CHECK_PTR(COS_LOGSTR, pstEvent);
    pstEvent->uiEnd = MERD_CFG_END;
    char name[16];
    char dayPath[MERD_PATH_LEN];
    char index[MERD_PATH_LEN];
    uint32_t dayNum = 0;
    if (Merd_GetDateByTime(uiTime, name) != COS_OK || Merd_GetDatePath(uiCamId, name, dayPath, &dayNum) != COS_OK ||
        !Merd_CfgIndexPath(dayPath, index))
        return COS_ERR;
    stru_MERD_DATE_ENTRY found{};
    stru_MERD_DATE_ENTRY last{};
    const bool covered = Cos_FileIsExist(index) && Merd_CfgDateReadInfo(index, uiTime, &found) == COS_OK;
    const bool have = DayLast(dayPath, &last);
    uint32_t num = found.uiFileNum;
    if (!covered || uiNewEntry) {
        // A new entry takes a number no file of the day uses.
        stru_MERD_DATE_ENTRY e{};
        e.ullStartTs = pstEvent->ullTs;
        e.uiFileNum = have ? Merd_CfgNextFileNum(dayPath, &last) : 0;
        e.uiStartTime = pstEvent->uiTime;
        e.uiStopTime = covered ? pstEvent->uiTime + pstEvent->uiDuration / 1000 : pstEvent->uiTime + 1;
        e.uiValid = 1;
        e.uiKeep = covered ? found.uiKeep : pstEvent->uiProperty;
        e.uiEnd = MERD_CFG_END;
        uint32_t ret = Merd_CfgDateAdd(uiCamId, name, &e);
        if (ret != COS_OK) {
            COS_LOG_CALLERR(MERD_LOGSTR, "Merd_CfgDateAdd", ret);
            return COS_ERR;
        }
        num = e.uiFileNum;
    }
    pstEvent->ullPos = Pos(dayNum, num);
    char path[MERD_PATH_LEN];
    if (!EventPath(dayPath, num, MERD_EXT_EVENT, path)) return COS_ERR;
    return Merd_CfgWriteEvent(path, uiTime, pstEvent);
}

uint32_t Merd_CfgEventSet(uint32_t uiCamId, const stru_MERD_EVENT *pstEvent) {
    COS_CHECK_PTR(COS_LOGSTR, pstEvent);
    char path[MERD_PATH_LEN];
    stru_MERD_EVENT stored{};
    uint32_t offset = 0;
    if (!LocateEvent(uiCamId, pstEvent->ullEventId, pstEvent->ullPos, path, &stored, &offset)) {
        COS_LOG_ERR(MERD_LOGSTR, "Cam:%u Eid:%llx Not Found", uiCamId,
                    static_cast<unsigned long long>(pstEvent->ullEventId));
        return COS_ERR;
    }
    stored.uiProperty = pstEvent->uiProperty;
    stored.uiValid = 1;
    stored.uiSignId = pstEvent->uiSignId;
    memcpy(stored.aucName, pstEvent->aucName, sizeof(stored.aucName));
    if (stored.uiKind == EN_MERD_EVENT_DESCRIBE && pstEvent->uiDuration != 0) stored.uiDuration = pstEvent->uiDuration;
    return Merd_CfgWriteAt(path, offset, &stored, kRec) ? COS_OK : COS_ERR;
}

uint32_t Merd_CfgEventSaveIcon(uint32_t uiCamId, const stru_MERD_EVENT *pstEvent, const uint8_t *pucJpeg,
                               uint32_t uiLen) {
    COS_CHECK_PTR(COS_LOGSTR, pstEvent);
    COS_CHECK_PTR(COS_LOGSTR, pucJpeg);
    char path[MERD_PATH_LEN];
    if (Merd_CfgEventGetIconName(uiCamId, pstEvent->ullEventId, pstEvent->ullPos, path) != COS_OK) return COS_ERR;
    return Cos_FileSave(path, pucJpeg, uiLen);
}

uint32_t Merd_CfgEventReadInfo(const char *pucPath, uint64_t ullEventId, stru_MERD_EVENT *pstEvent,
                               uint32_t *puiOffset) {
    COS_CHECK_PTR(COS_LOGSTR, pucPath);
    COS_CHECK_PTR(COS_LOGSTR, pstEvent);
    if (ullEventId == 0) {
        uint32_t end = 0;
        stru_MERD_EVENT r{};
        if (!Merd_CfgLastGood(pucPath, kRec, &r, &end) || end == MERD_CFG_HEAD_LEN) return COS_ERR;
        *pstEvent = r;
        if (puiOffset != nullptr) *puiOffset = end - kRec;
        return COS_OK;
    }
    bool found = false;
    bool damaged = false;
    Merd_CfgWalk(pucPath, kRec, &damaged, [&](const void *rec, uint32_t off) {
        stru_MERD_EVENT r;
        memcpy(&r, rec, kRec);
        if (r.ullEventId != ullEventId) return false;
        *pstEvent = r;
        if (puiOffset != nullptr) *puiOffset = off;
        found = true;
        return true;
    });
    if (!found && damaged) COS_LOG_ERR(MERD_LOGSTR, "File:%s End Check Err ", pucPath);
    return found ? COS_OK : COS_ERR;
}

uint32_t Merd_CfgEventReadFirstInfo(const char *pucPath, stru_MERD_EVENT *pstEvent) {
    COS_CHECK_PTR(COS_LOGSTR, pucPath);
    COS_CHECK_PTR(COS_LOGSTR, pstEvent);
    stru_MERD_EVENT r;
    if (!Merd_CfgReadAt(pucPath, MERD_CFG_HEAD_LEN, &r, kRec) || !Merd_CfgRecordOk(&r, kRec)) return COS_ERR;
    *pstEvent = r;
    return COS_OK;
}

uint32_t Merd_CfgEventReadLastInfo(const char *pucPath, stru_MERD_EVENT *pstEvent) {
    COS_CHECK_PTR(COS_LOGSTR, pucPath);
    COS_CHECK_PTR(COS_LOGSTR, pstEvent);
    uint32_t size = 0;
    if (!Merd_CfgFileSize(pucPath, &size) || size < kMinEventFile) {
        COS_LOG_INFO(MERD_LOGSTR, "Check Base:%s Size:%u ", pucPath, size);
        return COS_ERR;
    }
    return Merd_CfgEventReadInfo(pucPath, 0, pstEvent, nullptr);
}

uint32_t Merd_CfgEventRepair(const char *pucPath, stru_MERD_EVENT *pstEvent) {
    COS_CHECK_PTR(COS_LOGSTR, pucPath);
    stru_MERD_EVENT last{};
    if (Merd_CfgCutTail(pucPath, kRec, &last) != COS_OK || last.uiEnd != MERD_CFG_END) return COS_ERR;
    if (pstEvent != nullptr) *pstEvent = last;
    return COS_OK;
}

uint32_t Merd_CfgDelEvent(const char *pucPath, uint64_t ullEventId, uint32_t *puiStartFlag) {
    COS_CHECK_PTR(COS_LOGSTR, pucPath);
    COS_CHECK_PTR(COS_LOGSTR, puiStartFlag);
    uint32_t at = 0;
    stru_MERD_EVENT hit{};
    bool damaged = false;
    Merd_CfgWalk(pucPath, kRec, &damaged, [&](const void *rec, uint32_t off) {
        stru_MERD_EVENT r;
        memcpy(&r, rec, kRec);
        // A session's stop record is never matched: its start (or its
        // continuation in a later file) stands for it.
        if (!r.uiValid || r.ullEventId != ullEventId || (r.uiStartFlag == 0 && r.uiKind == EN_MERD_EVENT_SESSION))
            return false;
        hit = r;
        at = off;
        return true;
    });
    if (at == 0) return COS_ERR;
    hit.uiValid = 0;
    if (!Merd_CfgWriteAt(pucPath, at, &hit, kRec)) return COS_ERR;
    *puiStartFlag = hit.uiStartFlag;
    return COS_OK;
}

uint32_t Merd_CfgEventDelEid(uint32_t uiCamId, uint64_t ullEventId, uint64_t ullPos) {
    char camPath[MERD_PATH_LEN];
    if (Merd_GetChannelCheckPath(uiCamId, camPath) != COS_OK) return COS_ERR;
    uint32_t day = static_cast<uint32_t>(ullPos >> 32);
    uint32_t num = static_cast<uint32_t>(ullPos);
    char dayPath[MERD_PATH_LEN];
    char path[MERD_PATH_LEN];
    uint32_t flag = 0;
    if (!Merd_PathFormat(dayPath, "%s/%u", camPath, day) || !EventPath(dayPath, num, MERD_EXT_EVENT, path) ||
        Merd_CfgDelEvent(path, ullEventId, &flag) != COS_OK || flag == 0)
        return COS_OK;
    // A session start: its continuations follow in the next files of the
    // day and then of the following days, until a file has none.
    for (;;) {
        for (num++; EventPath(dayPath, num, MERD_EXT_EVENT, path) && Cos_FileIsExist(path); num++)
            if (Merd_CfgDelEvent(path, ullEventId, &flag) != COS_OK) return COS_OK;
        if (Merd_GetUiActionDate(day, 1, &day) != COS_OK) return COS_ERR;
        if (!Merd_PathFormat(dayPath, "%s/%u", camPath, day) || !Cos_DirIsExist(dayPath)) return COS_OK;
        num = 0;
        if (!EventPath(dayPath, 0, MERD_EXT_EVENT, path) || Merd_CfgDelEvent(path, ullEventId, &flag) != COS_OK)
            return COS_OK;
    }
}

uint32_t Merd_CfgEventGetIconName(uint32_t uiCamId, uint64_t ullEventId, uint64_t ullPos, char *pucOut) {
    COS_CHECK_PTR(COS_LOGSTR, pucOut);
    return EventFileName(uiCamId, ullEventId, ullPos, MERD_EXT_JPG, pucOut);
}

uint32_t Merd_CfgEventGetMp4Name(uint32_t uiCamId, uint64_t ullEventId, uint64_t ullPos, char *pucOut) {
    COS_CHECK_PTR(COS_LOGSTR, pucOut);
    return EventFileName(uiCamId, ullEventId, ullPos, MERD_EXT_MP4, pucOut);
}

static uint32_t EventInfPath(const stru_CBRD_EVENT_INF *pstInf, char *pucOut, const char *ext) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    COS_CHECK_PTR(COS_LOGSTR, pucOut);
    if (pstInf->ullEventId == 0) {
        COS_LOG_ERR(MERD_LOGSTR, "EID:%u ", 0u);
        return COS_ERR;
    }
    return EventFileName(pstInf->uiCamId, pstInf->ullEventId, pstInf->ullDataPos, ext, pucOut);
}

uint32_t Merd_GetIcon(const stru_CBRD_EVENT_INF *pstInf, char *pucOut) {
    return EventInfPath(pstInf, pucOut, MERD_EXT_JPG);
}

uint32_t Merd_GetMp4(const stru_CBRD_EVENT_INF *pstInf, char *pucOut) {
    return EventInfPath(pstInf, pucOut, MERD_EXT_MP4);
}

uint32_t Merd_CfgLoadEventEx(const char *pucDayPath, stru_MERD_DATE_ENTRY *pstEntry, bool *pbClosed) {
    *pbClosed = false;
    char path[MERD_PATH_LEN];
    uint32_t size = 0;
    if (!EventPath(pucDayPath, pstEntry->uiFileNum, MERD_EXT_EVENT, path) || !Merd_CfgFileSize(path, &size) ||
        size < kMinEventFile) {
        COS_LOG_WARN(MERD_LOGSTR, "Event File:%s Size is:%u", path, size);
        if (pstEntry->uiFileNum > 0) pstEntry->uiFileNum--;
        return COS_ERR;
    }
    stru_MERD_EVENT last{};
    if (Merd_CfgEventRepair(path, &last) != COS_OK) return COS_ERR;
    // Closed already when it ends with a default stop (a default start has
    // id 0 too, but opens the file).
    if (last.ullEventId == 0 && last.uiStartFlag == 0) return COS_OK;
    // The stop goes at the last frame of the data file; without video there,
    // at the last record's own time.
    char data[MERD_PATH_LEN];
    uint32_t low = 0, high = 0;
    uint64_t ts = last.ullTs;
    if (EventPath(pucDayPath, pstEntry->uiFileNum, MERD_EXT_DATA, data) &&
        Merd_GetFileLastTime(data, &low, &high) == COS_OK)
        ts = Merd_MakeRdTs(high, low);
    const int64_t lastMs = int64_t(last.ullTs >> 32) * 1000 + static_cast<uint32_t>(last.ullTs);
    const int64_t stopMs = int64_t(ts >> 32) * 1000 + static_cast<uint32_t>(ts);
    const int64_t diff = stopMs > lastMs ? stopMs - lastMs : 0;
    // A default stop as a channel stop writes it: the last record (often a
    // session's start) lends only its file position, never its kind, sign
    // or name, or the stop would read as that kind's stop of event 0.
    stru_MERD_EVENT stop{};
    stop.ullPos = last.ullPos;
    stop.uiKind = EN_MERD_EVENT_DEFAULT;
    stop.ullTs = ts;
    stop.uiTime = last.uiTime + static_cast<uint32_t>((diff + 999) / 1000);
    stop.uiDataOffset = 0;
    stop.uiValid = 1;
    stop.uiEnd = MERD_CFG_END;
    if (Merd_CfgAppendRecord(path, &stop, kRec) != COS_OK) return COS_ERR;
    pstEntry->uiStopTime = stop.uiTime;
    *pbClosed = true;
    return COS_OK;
}

uint32_t Merd_CfgLoadEvent(const char *pucDayPath, stru_MERD_DATE_ENTRY *pstEntry) {
    COS_CHECK_PTR(COS_LOGSTR, pucDayPath);
    COS_CHECK_PTR(COS_LOGSTR, pstEntry);
    bool closed = false;
    return Merd_CfgLoadEventEx(pucDayPath, pstEntry, &closed);
}

uint32_t Merd_CfgCompatible320(const char *pucOldDir, const char *pucOldName, uint32_t uiCamId, uint32_t uiStreamId,
                               uint32_t uiSignId, uint32_t uiStartTime, uint32_t uiDuration) {
    COS_CHECK_PTR(COS_LOGSTR, pucOldDir);
    COS_CHECK_PTR(COS_LOGSTR, pucOldName);
    if (strchr(pucOldName, '/') != nullptr || strcmp(pucOldName, "..") == 0 || pucOldName[0] == '\0') {
        COS_LOG_ERR(MERD_LOGSTR, "Name:%s Err", pucOldName);
        return COS_ERR;
    }
    stru_MERD_EVENT e{};
    e.ullEventId = uint64_t(uiStartTime) << 32 | uiSignId;
    e.ullTs = uint64_t(uiStartTime) * 1000;
    e.uiKind = EN_MERD_EVENT_MP4;
    e.uiStreamId = uiStreamId;
    e.uiTime = uiStartTime;
    e.uiSignId = uiSignId;
    e.uiValid = 1;
    e.uiDuration = uiDuration;
    snprintf(e.aucName, sizeof(e.aucName), "%llu", static_cast<unsigned long long>(e.ullEventId));
    uint32_t ret = Merd_CfgEventAddMp4(uiCamId, uiStartTime, &e, 1);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(MERD_LOGSTR, "Merd_CfgEventAddMp4", ret);
        return COS_ERR;
    }
    struct Move {
        const char *ext;
        uint32_t (*name)(uint32_t, uint64_t, uint64_t, char *);
    };
    for (const Move &m : {Move{MERD_EXT_MP4, &Merd_CfgEventGetMp4Name}, Move{MERD_EXT_JPG, &Merd_CfgEventGetIconName}}) {
        char from[MERD_PATH_LEN];
        char to[MERD_PATH_LEN];
        if (!Merd_PathFormat(from, "%s/%s.%s", pucOldDir, pucOldName, m.ext) || !Cos_FileIsExist(from) ||
            m.name(uiCamId, e.ullEventId, e.ullPos, to) != COS_OK)
            continue;
        // Never over another clip of the same second and sign.
        if (Cos_FileIsExist(to)) {
            COS_LOG_WARN(MERD_LOGSTR, "File:%s Exist, %s Kept", to, from);
            continue;
        }
        Cos_FileRename(from, to);
    }
    return COS_OK;
}
