// Deletion of recordings: by time range (optionally one sign) over a
// camera's channel and day indexes, and space reclaim of the oldest days
// over every camera.
//
// Manager thread only (the one writer of the tree). An index entry is
// marked deleted before its files are removed, so no index points at a
// file that is gone; a crash in between leaves only unlisted files. Files
// that a record data writer or reader has open are never removed, and space
// reclaim keeps today's day and every file holding a protected event.
// Directory walks and removals never follow links.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cos_log.h"
#include "cos_thread.h"
#include "merd_cfg_int.h"
#include "merd_data.h"

namespace {

// Each day index entry is 32 bytes, and every offset handed to the writes below points at one of
// them.
constexpr uint32_t kEntryLen = sizeof(stru_MERD_DATE_ENTRY);
constexpr uint32_t kRecLen = sizeof(stru_MERD_EVENT);
// 48 bytes is the head plus one entry; a day index shorter than this lists no file, so the
// time-range and reclaim paths treat it as an error.
constexpr uint32_t kDayIndexMin = MERD_CFG_HEAD_LEN + kEntryLen;  // a day index with one entry
// This sign takes every valid record, default ones included, and makes the time-range paths drop
// whole file pairs.
constexpr uint32_t kSignAll = UINT32_MAX;

// An entry keeps the byte offset it was read from, so MarkDeleted can rewrite that entry in place
// and leave the rest of the index untouched.
struct DayEntry {
    stru_MERD_DATE_ENTRY e;
    uint32_t offset;
};

// A data file counts as in use while a writer or a reader has it. Every removal path checks this
// and leaves a busy pair, and its index entry, as they are.
bool InUse(const char *dataPath) { return Merd_Data_IsWriting(dataPath) != 0 || Merd_IsReading(dataPath) != 0; }

bool FilePath(const char *dayPath, uint32_t num, const char *ext, char *out) {
    return Merd_PathFormat(out, "%s/%u.%s", dayPath, num, ext);
}

// A size that cannot be read counts as 0. A reclaim then reports fewer bytes freed instead of
// failing.
uint64_t FileSize(const char *path) {
    uint32_t size = 0;
    return Merd_CfgFileSize(path, &size) ? size : 0;
}

// The whole entries of a day index in order; false when it cannot be read
// or holds a damaged entry (what was read before is still given).
bool ReadDay(const char *indexPath, std::vector<DayEntry> *out) {
    bool damaged = false;
    if (Merd_CfgWalk(indexPath, kEntryLen, &damaged, [&](const void *rec, uint32_t offset) {
            DayEntry d{};
            memcpy(&d.e, rec, kEntryLen);
            d.offset = offset;
            out->push_back(d);
            return false;
        }) != COS_OK)
        return false;
    if (damaged) COS_LOG_ERR(MERD_LOGSTR, "File:%s Broken ", indexPath);
    return !damaged;
}

// Only uiValid changes. The file number and times stay, so a reader of the index can still see
// which file the entry named.
bool MarkDeleted(const char *indexPath, const DayEntry &d) {
    stru_MERD_DATE_ENTRY e = d.e;
    e.uiValid = 0;
    if (Merd_CfgWriteAt(indexPath, d.offset, &e, kEntryLen)) return true;
    COS_LOG_ERR(MERD_LOGSTR, "File:%s Write Entry:%u Err", indexPath, d.offset);
    return false;
}

// Removes the icons and clips of the events that begin in the event file,
// then the event and data files. The entry was marked before.
void RemovePair(const char *dayPath, uint32_t num) {
    char eventPath[MERD_PATH_LEN], dataPath[MERD_PATH_LEN], side[MERD_PATH_LEN];
    if (!FilePath(dayPath, num, MERD_EXT_EVENT, eventPath) || !FilePath(dayPath, num, MERD_EXT_DATA, dataPath))
        return;
    bool damaged = false;
    Merd_CfgWalk(eventPath, kRecLen, &damaged, [&](const void *rec, uint32_t) {
        stru_MERD_EVENT e;
        memcpy(&e, rec, kRecLen);
        // A session's icon and clip are keyed by its event id and go with its start record (flag
        // 1). Its continuation and stop records are skipped, while every other kind with a nonzero
        // id is taken.
        if (e.ullEventId != 0 && (e.uiStartFlag == 1 || e.uiKind != EN_MERD_EVENT_SESSION)) {
            for (const char *ext : {MERD_EXT_JPG, MERD_EXT_MP4})
                if (Merd_PathFormat(side, "%s/%llu.%s", dayPath, static_cast<unsigned long long>(e.ullEventId), ext))
                    Cos_FileRmv(side);
        }
        return false;
    });
    Cos_FileRmv(eventPath);
    Cos_FileRmv(dataPath);
}

// Whether a deletion of the sign takes the record (a valid one).
bool SignTakes(const stru_MERD_EVENT &e, uint32_t sign) {
    if (!e.uiValid) return false;
    if (sign == kSignAll) return true;
    if (e.ullEventId == 0) return false;  // default records go with their file
    if (sign <= 1) return e.uiSignId <= 1;  // timing sessions and their slices
    return e.uiSignId == sign;
}

// Marks the sign's events of one event file deleted; when no valid event
// remains and the data file is free, the entry is marked and the pair goes.
uint32_t EventDelSign(const char *dayPath, const char *indexPath, const DayEntry *entry, uint32_t sign,
                      uint32_t *removed) {
    *removed = 0;
    const uint32_t num = entry->e.uiFileNum;
    char eventPath[MERD_PATH_LEN], dataPath[MERD_PATH_LEN];
    if (!FilePath(dayPath, num, MERD_EXT_EVENT, eventPath) || !FilePath(dayPath, num, MERD_EXT_DATA, dataPath))
        return COS_ERR;
    if (!Cos_FileIsExist(eventPath)) {
        COS_LOG_ERR(MERD_LOGSTR, "Date File:%s Not Exist", eventPath);
        return COS_ERR;
    }
    std::vector<std::pair<stru_MERD_EVENT, uint32_t>> taken;
    uint32_t remaining = 0;
    bool damaged = false;
    if (Merd_CfgWalk(eventPath, kRecLen, &damaged, [&](const void *rec, uint32_t offset) {
            stru_MERD_EVENT e;
            memcpy(&e, rec, kRecLen);
            if (SignTakes(e, sign)) taken.emplace_back(e, offset);
            else if (e.uiValid && e.ullEventId != 0) remaining++;
            return false;
        }) != COS_OK)
        return COS_ERR;
    char icon[MERD_PATH_LEN];
    for (auto &[e, offset] : taken) {
        e.uiValid = 0;
        // The first failed write stops the loop. Records already cleared stay cleared and the
        // later ones stay valid.
        if (!Merd_CfgWriteAt(eventPath, offset, &e, kRecLen)) return COS_ERR;
        // Only the icon is removed here. The clip goes when RemovePair removes the whole pair.
        if (e.ullEventId != 0 && Merd_PathFormat(icon, "%s/%llu.%s", dayPath,
                                                 static_cast<unsigned long long>(e.ullEventId), MERD_EXT_JPG))
            Cos_FileRmv(icon);
    }
    // A damaged event file still gets its readable records cleared, but the call then reports
    // COS_ERR so the caller counts the file as failed.
    if (remaining > 0) return damaged ? COS_ERR : COS_OK;
    if (InUse(dataPath)) {
        COS_LOG_INFO(MERD_LOGSTR, "File:%s In Using", dataPath);
        return damaged ? COS_ERR : COS_OK;
    }
    // The entry is marked before any file is removed. If the write fails, the files stay listed
    // and nothing is deleted.
    if (!MarkDeleted(indexPath, *entry)) return COS_ERR;
    RemovePair(dayPath, num);
    *removed = 1;
    COS_LOG_INFO(MERD_LOGSTR, "Rmv:%s ", eventPath);
    return damaged ? COS_ERR : COS_OK;
}

// Removes one file pair of a day unless in use: true when removed.
bool DropFile(const char *dayPath, const char *indexPath, const DayEntry &d) {
    char dataPath[MERD_PATH_LEN];
    if (!FilePath(dayPath, d.e.uiFileNum, MERD_EXT_DATA, dataPath)) return false;
    if (InUse(dataPath)) {
        COS_LOG_INFO(MERD_LOGSTR, "File:%s In Using", dataPath);
        return false;
    }
    COS_LOG_INFO(MERD_LOGSTR, "[DEL FILE]:DATA:%s", dataPath);
    if (!MarkDeleted(indexPath, d)) return false;
    RemovePair(dayPath, d.e.uiFileNum);
    return true;
}

// Any regular data file of the directory open for writing or reading.
bool DayInUse(const char *dayPath) {
    COS_DIR dir = nullptr;
    if (Cos_DirOpen(dayPath, &dir) != COS_OK) return false;
    char name[MERD_PATH_LEN], path[MERD_PATH_LEN];
    stru_COS_FILE_INFO info{};
    bool used = false;
    while (!used && Cos_DirRead(dir, name, sizeof(name), &info) == COS_OK) {
        const size_t len = strlen(name);
        if (len > 5 && strcmp(name + len - 5, ".data") == 0 && Merd_PathFormat(path, "%s/%s", dayPath, name))
            used = InUse(path);
    }
    Cos_DirClose(dir);
    return used;
}

// The size is reset first, so a failed lookup logs a size of 0 rather than a stale value.
bool DayIndex(const char *dayPath, char *indexPath, uint32_t *size) {
    *size = 0;
    return Merd_CfgIndexPath(dayPath, indexPath) && Merd_CfgFileSize(indexPath, size);
}

// The day number is year*10000 + month*100 + day, so numbers compare in calendar order just as the
// channel entries' "YYYYMMDD" names do.
struct LocalDay {
    uint32_t num;
    bool first;  // 00:00:00
    bool last;   // 23:59:59
};

// The conversion gives the local calendar day. The first and last flags show whether a bound sits
// exactly on that day's first or last second.
bool ToLocal(uint64_t t, LocalDay *out) {
    const int64_t tt = static_cast<int64_t>(t);
    stru_COS_SYSTIME st{};
    if (Cos_TimetoSysTime(&tt, &st) != COS_OK) return false;
    out->num = st.usYear * 10000u + st.usMonth * 100u + st.usDay;
    out->first = st.usHour == 0 && st.usMinute == 0 && st.usSecond == 0;
    out->last = st.usHour == 23 && st.usMinute == 59 && st.usSecond == 59;
    return true;
}

// aucDate may fill all 12 bytes with no terminator. Copying it into a zeroed 13-byte buffer keeps
// the parse inside the entry.
bool ChannelDayNum(const stru_MERD_CHANNEL_ENTRY &e, uint32_t *num) {
    char name[sizeof(e.aucDate) + 1] = {};
    memcpy(name, e.aucDate, sizeof(e.aucDate));
    return Merd_DayNameValue(name, num);
}

}  // namespace

// A damaged index is not fatal here: any entry read before the damage can still match. The first
// valid entry with that file number is the one used.
uint32_t Merd_CfgEventDelSign(const char *pucDayPath, uint32_t uiFileNum, uint32_t uiSignId, uint32_t *puiRemoved) {
    COS_CHECK_PTR(COS_LOGSTR, pucDayPath);
    COS_CHECK_PTR(COS_LOGSTR, puiRemoved);
    char index[MERD_PATH_LEN];
    std::vector<DayEntry> entries;
    *puiRemoved = 0;
    if (!Merd_CfgIndexPath(pucDayPath, index)) return COS_ERR;
    ReadDay(index, &entries);
    for (const DayEntry &d : entries)
        if (d.e.uiValid && d.e.uiFileNum == uiFileNum) return EventDelSign(pucDayPath, index, &d, uiSignId, puiRemoved);
    COS_LOG_ERR(MERD_LOGSTR, "Date File:%s/%u Not Exist", pucDayPath, uiFileNum);
    return COS_ERR;
}

// One failing file does not stop the others; any failure, or a damaged index, makes the result
// COS_ERR.
uint32_t Merd_CfgDateDelWhole(const char *pucDayPath, uint32_t uiSignId) {
    COS_CHECK_PTR(COS_LOGSTR, pucDayPath);
    char index[MERD_PATH_LEN];
    std::vector<DayEntry> entries;
    if (!Merd_CfgIndexPath(pucDayPath, index)) return COS_ERR;
    uint32_t ret = ReadDay(index, &entries) ? COS_OK : COS_ERR;
    for (const DayEntry &d : entries) {
        uint32_t removed = 0;
        if (d.e.uiValid && EventDelSign(pucDayPath, index, &d, uiSignId, &removed) != COS_OK) ret = COS_ERR;
    }
    return ret;
}

// Only entries lying wholly inside the range are taken. For a range of 100 to 200, a file from 120
// to 180 is taken, but one from 90 to 150 stays.
uint32_t Merd_CfgDateDel(const char *pucDayPath, uint32_t uiSignId, uint64_t ullStart, uint64_t ullStop) {
    COS_CHECK_PTR(COS_LOGSTR, pucDayPath);
    char index[MERD_PATH_LEN];
    uint32_t size = 0;
    if (!DayIndex(pucDayPath, index, &size) || size < kDayIndexMin) {
        COS_LOG_ERR(MERD_LOGSTR, "File:%s Size is:%u ", index, size);
        return COS_ERR;
    }
    std::vector<DayEntry> entries;
    uint32_t ret = ReadDay(index, &entries) ? COS_OK : COS_ERR;
    for (const DayEntry &d : entries) {
        if (!d.e.uiValid || d.e.uiStartTime < ullStart || d.e.uiStopTime > ullStop) continue;
        if (uiSignId == kSignAll) {
            // With every sign the pair is dropped directly. A file in use is skipped without an
            // error and stays listed.
            DropFile(pucDayPath, index, d);
        } else {
            uint32_t removed = 0;
            if (EventDelSign(pucDayPath, index, &d, uiSignId, &removed) != COS_OK) ret = COS_ERR;
        }
    }
    return ret;
}

uint32_t Merd_CfgChannelDelDate(const char *pucDayPath, const char *pucCamPath, const stru_MERD_CHANNEL_ENTRY *pstEntry,
                                uint32_t uiOffset, uint32_t uiSignId) {
    COS_CHECK_PTR(COS_LOGSTR, pucDayPath);
    COS_CHECK_PTR(COS_LOGSTR, pucCamPath);
    COS_CHECK_PTR(COS_LOGSTR, pstEntry);
    // A single sign never removes the directory or the channel entry, even when the day ends up
    // empty.
    if (uiSignId != kSignAll) return Merd_CfgDateDelWhole(pucDayPath, uiSignId);
    // This mirrors the marked-before-removed rule at day level: the channel entry stays valid
    // while any of its files is open.
    if (DayInUse(pucDayPath)) {
        // A file of the day is being recorded or played: the others go one by one.
        char index[MERD_PATH_LEN];
        std::vector<DayEntry> entries;
        if (!Merd_CfgIndexPath(pucDayPath, index)) return COS_ERR;
        const uint32_t ret = ReadDay(index, &entries) ? COS_OK : COS_ERR;
        for (const DayEntry &d : entries)
            if (d.e.uiValid) DropFile(pucDayPath, index, d);
        return ret;
    }
    stru_MERD_CHANNEL_ENTRY e = *pstEntry;
    e.uiValid = 0;
    if (Merd_CfgSetChannel(pucCamPath, &e, uiOffset) != COS_OK) return COS_ERR;
    if (Cos_DirRecurRmv(pucDayPath) != COS_OK) {
        // Left unlisted: the next start's rebuild lists what remains.
        COS_LOG_ERR(MERD_LOGSTR, "Rmv Path:%s Err", pucDayPath);
        return COS_ERR;
    }
    return COS_OK;
}

// The channel entries are taken to be in ascending day order: days before the start are skipped,
// and the first day past the stop ends the loop.
uint32_t Merd_CfgDelTime(uint32_t uiCamId, uint32_t uiSignId, uint64_t ullStart, uint64_t ullStop) {
    LocalDay s{}, e{};
    if (!ToLocal(ullStart, &s) || !ToLocal(ullStop, &e)) return COS_ERR;
    char camPath[MERD_PATH_LEN], index[MERD_PATH_LEN];
    uint32_t size = 0;
    if (Merd_GetChannelCheckPath(uiCamId, camPath) != COS_OK || !Merd_CfgIndexPath(camPath, index) ||
        !Cos_FileIsExist(index)) {
        COS_LOG_ERR(MERD_LOGSTR, "Channel File:%s Not Exist", camPath);
        return COS_ERR;
    }
    // A channel index holding only its head lists no day, so there is nothing to delete.
    if (!Merd_CfgFileSize(index, &size) || size <= MERD_CFG_HEAD_LEN) {
        COS_LOG_ERR(MERD_LOGSTR, "Describe Size:%d ", static_cast<int>(size));
        return COS_ERR;
    }
    struct ChanEntry {
        stru_MERD_CHANNEL_ENTRY e;
        uint32_t end;  // offset just past the entry
    };
    std::vector<ChanEntry> days;
    bool damaged = false;
    if (Merd_CfgWalk(index, sizeof(stru_MERD_CHANNEL_ENTRY), &damaged, [&](const void *rec, uint32_t offset) {
            ChanEntry c{};
            memcpy(&c.e, rec, sizeof(c.e));
            // This stores the offset just past the entry, which is what Merd_CfgSetChannel is
            // given when the day goes whole.
            c.end = offset + sizeof(c.e);
            days.push_back(c);
            return false;
        }) != COS_OK) {
        COS_LOG_ERR(MERD_LOGSTR, "Read File:%s Err ", index);
        return COS_ERR;
    }
    uint32_t ret = COS_OK;
    for (const ChanEntry &c : days) {
        uint32_t d = 0;
        if (!c.e.uiValid || !ChannelDayNum(c.e, &d) || d < s.num) continue;
        if (d > e.num) break;
        char dayPath[MERD_PATH_LEN];
        if (!Merd_PathFormat(dayPath, "%s/%u", camPath, d)) continue;
        COS_LOG_INFO(MERD_LOGSTR, " Cam:%u Rmv:%u [%u-%u] File:%u", uiCamId, d, static_cast<uint32_t>(ullStart),
                     static_cast<uint32_t>(ullStop), uiSignId);
        // A day goes whole when it lies strictly inside the range or a bound sits exactly on its
        // edge. For a range from 00:00:00 of day D to noon of D+2, D and D+1 go whole while D+2 is
        // handled file by file.
        const bool whole = (d > s.num || s.first) && (d < e.num || e.last);
        const uint32_t r = whole ? Merd_CfgChannelDelDate(dayPath, camPath, &c.e, c.end, uiSignId)
                                 : Merd_CfgDateDel(dayPath, uiSignId, ullStart, ullStop);
        if (r != COS_OK) ret = COS_ERR;
    }
    // Days read before the damage point were still processed; the damage only turns the result
    // into COS_ERR.
    if (damaged) {
        COS_LOG_ERR(MERD_LOGSTR, "File:%s Broken ", index);
        ret = COS_ERR;
    }
    COS_LOG_INFO(MERD_LOGSTR, " Cam:%u Rmv:%u [%u-%u] Over", uiCamId, e.num, static_cast<uint32_t>(ullStart),
                 static_cast<uint32_t>(ullStop));
    return ret;
}

// ---- space reclaim ----

uint32_t Merd_CfgDelOldEvent(const char *pucDayPath, const char *pucIndexPath, const stru_MERD_DATE_ENTRY *pstEntry,
                             uint32_t uiOffset, uint64_t *pullFreed, uint32_t *puiProtected, uint32_t *puiInUse) {
    COS_CHECK_PTR(COS_LOGSTR, pucDayPath);
    COS_CHECK_PTR(COS_LOGSTR, pstEntry);
    *pullFreed = 0;
    *puiProtected = 0;
    *puiInUse = 0;
    char eventPath[MERD_PATH_LEN], dataPath[MERD_PATH_LEN];
    if (!FilePath(pucDayPath, pstEntry->uiFileNum, MERD_EXT_EVENT, eventPath) ||
        !FilePath(pucDayPath, pstEntry->uiFileNum, MERD_EXT_DATA, dataPath) || !Cos_FileIsExist(eventPath))
        return COS_OK;
    // Every whole record counts, also in a short or damaged file: a
    // protected event keeps its file whatever else is wrong with it.
    bool damaged = false;
    if (Merd_CfgWalk(eventPath, kRecLen, &damaged, [&](const void *rec, uint32_t) {
            stru_MERD_EVENT e;
            memcpy(&e, rec, kRecLen);
            // Any valid record with a nonzero property protects the file; the count is returned so
            // the caller can store it in the entry.
            if (e.uiValid && e.uiProperty != 0) (*puiProtected)++;
            return false;
        }) != COS_OK)
        COS_LOG_ERR(MERD_LOGSTR, "File:%s Head Err!", eventPath);
    if (*puiProtected > 0) return COS_OK;
    if (InUse(dataPath)) {
        COS_LOG_INFO(MERD_LOGSTR, "File:%s In Using", dataPath);
        *puiInUse = 1;
        return COS_OK;
    }
    COS_LOG_INFO(MERD_LOGSTR, "[DEL FILE]:DATA:%s", dataPath);
    // Sizes are taken before removal, since afterwards there is nothing left to measure.
    const uint64_t bytes = FileSize(eventPath) + FileSize(dataPath);
    if (!MarkDeleted(pucIndexPath, DayEntry{*pstEntry, uiOffset})) return COS_ERR;
    RemovePair(pucDayPath, pstEntry->uiFileNum);
    *pullFreed = bytes;
    return COS_OK;
}

// The kept count is what stops ReclaimStep from removing the directory whole. Any entry marked
// keep, protected, busy or failing adds one.
uint32_t Merd_CfgDelOldDate(const char *pucDayPath, uint64_t ullNeed, uint64_t *pullFreed, uint32_t *puiKept) {
    COS_CHECK_PTR(COS_LOGSTR, pucDayPath);
    *pullFreed = 0;
    *puiKept = 0;
    char index[MERD_PATH_LEN];
    uint32_t size = 0;
    if (!Merd_CfgIndexPath(pucDayPath, index) || !Cos_FileIsExist(index)) return COS_OK;
    if (!Merd_CfgFileSize(index, &size) || size < kDayIndexMin) {
        COS_LOG_ERR(MERD_LOGSTR, "File:%s Size is:%u ", index, size);
        return COS_ERR;
    }
    std::vector<DayEntry> entries;
    uint32_t ret = ReadDay(index, &entries) ? COS_OK : COS_ERR;
    if (ret != COS_OK) (*puiKept)++;  // a damaged index keeps the directory
    for (const DayEntry &d : entries) {
        if (!d.e.uiValid) continue;
        // An entry already marked keep is skipped without opening its event file.
        if (d.e.uiKeep != 0) {
            (*puiKept)++;
            continue;
        }
        uint64_t freed = 0;
        uint32_t prot = 0, inUse = 0;
        if (Merd_CfgDelOldEvent(pucDayPath, index, &d.e, d.offset, &freed, &prot, &inUse) != COS_OK) {
            (*puiKept)++;
            ret = COS_ERR;
            continue;
        }
        if (prot > 0) {
            stru_MERD_DATE_ENTRY e = d.e;
            // The protected count is stored in the entry, so later passes skip this file at once.
            // A failed write only costs a re-read next time.
            e.uiKeep = prot;
            Merd_CfgWriteAt(index, d.offset, &e, kEntryLen);
            (*puiKept)++;
        }
        if (inUse) {
            COS_LOG_INFO(MERD_LOGSTR, "Path:%s Have In Using Cant Del Whole Path", pucDayPath);
            (*puiKept)++;
        }
        *pullFreed += freed;
        // The loop stops once enough is freed. Entries after that point are neither examined nor
        // counted as kept.
        if (*pullFreed >= ullNeed) {
            COS_LOG_INFO(MERD_LOGSTR, "File:%s Del:%llu Need Del:%llu !", pucDayPath,
                         static_cast<unsigned long long>(*pullFreed), static_cast<unsigned long long>(ullNeed));
            break;
        }
    }
    return ret;
}

// The job is zeroed first. With no root index it stays closed, so the first step ends the job at
// once.
uint32_t Merd_CfgReclaimOpen(const char *pucRootPath, uint64_t ullNeed, stru_MERD_RECLAIM *pstJob) {
    COS_CHECK_PTR(COS_LOGSTR, pucRootPath);
    COS_CHECK_PTR(COS_LOGSTR, pstJob);
    *pstJob = stru_MERD_RECLAIM{};
    pstJob->ullNeed = ullNeed;
    char index[MERD_PATH_LEN];
    if (!Merd_CfgIndexPath(pucRootPath, index) || !Cos_FileIsExist(index)) return COS_OK;
    bool damaged = false;
    bool tooMany = false;
    Merd_CfgWalk(index, sizeof(stru_MERD_ROOT_ENTRY), &damaged, [&](const void *rec, uint32_t) {
        stru_MERD_ROOT_ENTRY r;
        memcpy(&r, rec, sizeof(r));
        // Returning true stops the walk. At most MERD_CAM_MAX cameras take part and the remaining
        // root entries are ignored.
        if (pstJob->uiCams >= MERD_CAM_MAX) {
            tooMany = true;
            return true;
        }
        stru_MERD_RECLAIM_CAM &c = pstJob->astCams[pstJob->uiCams];
        // A camera whose path cannot be formatted is left out, and its slot is reused by the next
        // one.
        if (Merd_PathFormat(c.aucPath, "%s/%u", pucRootPath, r.uiCamId)) {
            c.uiAlive = 1;
            c.uiNeedNext = 1;
            pstJob->uiCams++;
        }
        return false;
    });
    if (tooMany) COS_LOG_WARN(MERD_LOGSTR, "Too Many Channels:%u", pstJob->uiCams);
    if (damaged) {
        COS_LOG_ERR(MERD_LOGSTR, "Channel File:%s Err :%s ", index, "Broken");
        Merd_CfgReclaimClose(pstJob);
        return COS_ERR;
    }
    pstJob->uiOpen = 1;
    return COS_OK;
}

// COS_OK means more days may follow; COS_ERR means the need is met or no day is left to take.
uint32_t Merd_CfgReclaimStep(stru_MERD_RECLAIM *pstJob) {
    COS_CHECK_PTR(COS_LOGSTR, pstJob);
    if (!pstJob->uiOpen || pstJob->ullFreed >= pstJob->ullNeed) return COS_ERR;
    bool any = false;
    for (uint32_t i = 0; i < pstJob->uiCams; i++) {
        stru_MERD_RECLAIM_CAM &c = pstJob->astCams[i];
        // Only a camera whose day was just taken, or a new one, reads its next channel entry
        // through its kept handle. The others keep their current entry for the comparison.
        if (c.uiAlive && c.uiNeedNext) {
            c.uiNeedNext = 0;
            if (Merd_CfgGetChannelInfo(c.aucPath, &c.hFile, &c.stEntry, &c.uiOffset) != COS_OK) c.uiAlive = 0;
        }
        any = any || c.uiAlive;
    }
    if (!any) {
        COS_LOG_INFO(MERD_LOGSTR, "No Useful Channel Exist");
        return COS_ERR;
    }
    stru_MERD_RECLAIM_CAM *oldest = nullptr;
    uint32_t oldestDay = 0;
    for (uint32_t i = 0; i < pstJob->uiCams; i++) {
        stru_MERD_RECLAIM_CAM &c = pstJob->astCams[i];
        uint32_t d = 0;
        if (!c.uiAlive || !ChannelDayNum(c.stEntry, &d) || d < MERD_DAY_MIN || d >= MERD_DAY_LIMIT) continue;
        // The strict comparison means that on equal days the camera listed first in the root index
        // is taken.
        if (oldest == nullptr || d < oldestDay) {
            oldest = &c;
            oldestDay = d;
        }
    }
    if (oldest == nullptr) {
        COS_LOG_INFO(MERD_LOGSTR, "Can't Get Old Date");
        return COS_ERR;
    }
    // Only the chosen camera moves on next step, even if its day stays on disk because files were
    // kept.
    oldest->uiNeedNext = 1;
    char dayPath[MERD_PATH_LEN];
    if (!Merd_PathFormat(dayPath, "%s/%u", oldest->aucPath, oldestDay)) return COS_OK;
    // This cannot underflow, since the entry check already returned when enough was freed.
    const uint64_t still = pstJob->ullNeed - pstJob->ullFreed;
    uint64_t freed = 0;
    uint32_t kept = 0;
    Merd_CfgDelOldDate(dayPath, still, &freed, &kept);
    pstJob->ullFreed += freed;
    uint32_t today = 0;
    Merd_GetNowDate(&today, nullptr);
    // The directory goes whole only when this pass freed no more than was still needed, counted
    // nothing kept, and is not today. For example, with 500 bytes still needed, 300 freed and
    // nothing kept, it goes.
    if (freed <= still && kept == 0 && oldestDay != today && Cos_DirIsExist(dayPath)) {
        COS_LOG_INFO(MERD_LOGSTR, "[DEL FILE]:WHOLE PATH:%s", dayPath);
        const uint64_t size = Cos_DirSize(dayPath);
        stru_MERD_CHANNEL_ENTRY e = oldest->stEntry;
        e.uiValid = 0;
        if (Merd_CfgSetChannel(oldest->aucPath, &e, oldest->uiOffset) == COS_OK) {
            Cos_DirRecurRmv(dayPath);
            // Only the shrinkage counts. If the directory is not fully removed the remaining size
            // is subtracted, and min keeps the result from wrapping if it grew.
            pstJob->ullFreed += size - std::min(size, Cos_DirSize(dayPath));
        }
    }
    return pstJob->ullFreed >= pstJob->ullNeed ? COS_ERR : COS_OK;
}

// Handles are cleared after closing, so a second call finds nothing to close.
void Merd_CfgReclaimClose(stru_MERD_RECLAIM *pstJob) {
    if (pstJob == nullptr) return;
    for (uint32_t i = 0; i < pstJob->uiCams; i++) {
        if (pstJob->astCams[i].hFile != nullptr) Cos_FileClose(pstJob->astCams[i].hFile);
        pstJob->astCams[i].hFile = nullptr;
    }
    pstJob->uiOpen = 0;
}

// This runs the whole job in one call. The result reflects only the open, while the bytes freed
// are reported in every case.
uint32_t Merd_CfgRootDelOld(const char *pucRootPath, uint64_t ullNeed, uint64_t *pullFreed) {
    COS_CHECK_PTR(COS_LOGSTR, pullFreed);
    stru_MERD_RECLAIM job;
    const uint32_t ret = Merd_CfgReclaimOpen(pucRootPath, ullNeed, &job);
    while (ret == COS_OK && Merd_CfgReclaimStep(&job) == COS_OK) {
    }
    Merd_CfgReclaimClose(&job);
    *pullFreed = job.ullFreed;
    return ret;
}
