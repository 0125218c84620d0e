// The three "record.cfg" indexes: appends and in-place updates (manager
// thread), day entry lookups (any thread, read-only), the repair of a torn
// day index, the rebuild of root and channel indexes from the directories
// and the load that finishes what an unclean stop left open (both at start,
// before the manager thread runs). No state, no locks.
//
// A lookup never changes a file: a failed read is answered with 1 and a
// torn tail is skipped. Rebuilt indexes replace the old ones atomically.
#include <algorithm>
#include <vector>

#include "merd_cfg_int.h"
#include "merd_data_int.h"

namespace {

constexpr uint8_t kHead[MERD_CFG_HEAD_LEN] = {'1', '0', '0', 'V', 'V', '0', '0', '1', 0, 0, 0, 0, 0x20, 0x20, 0x0D, 0x0A};
constexpr uint32_t kMinDayIndex = MERD_CFG_HEAD_LEN + sizeof(stru_MERD_DATE_ENTRY);

// Appends one entry to an index, made with its head when missing. Root and
// channel indexes shorter than a head are removed (the next start rebuilds
// them) and the append fails.
uint32_t AddEntry(const char *index, const void *entry, uint32_t size, bool dropShort) {
    if (!Cos_FileIsExist(index) && Merd_CfgSaveHead(index) != COS_OK) return COS_ERR;
    uint32_t len = 0;
    if (!Merd_CfgFileSize(index, &len)) return COS_ERR;
    if (len < MERD_CFG_HEAD_LEN) {
        COS_LOG_ERR(MERD_LOGSTR, "File Len:%u < %u", len, MERD_CFG_HEAD_LEN);
        if (dropShort) Cos_FileRmv(index);
        return COS_ERR;
    }
    return Merd_CfgAppendRecord(index, entry, size);
}

// Names in a directory that are subdirectories (links never followed).
template <class Visit>
uint32_t ListDirs(const char *dir, Visit visit) {
    COS_DIR h = nullptr;
    if (Cos_DirOpen(dir, &h) != COS_OK) return COS_ERR;
    char name[COS_FILE_NAME_LEN];
    stru_COS_FILE_INFO info{};
    while (Cos_DirRead(h, name, sizeof(name), &info) == COS_OK)
        if (info.ucFileType == EN_COS_FILE_TYPE_DIR) visit(name);
    Cos_DirClose(h);
    return COS_OK;
}

bool CamDirValue(const char *name, uint32_t *cam) {
    if (name[0] == '\0' || strlen(name) > 3) return false;
    uint32_t v = 0;
    for (const char *p = name; *p; p++) {
        if (*p < '0' || *p > '9') return false;
        v = v * 10 + static_cast<uint32_t>(*p - '0');
    }
    *cam = v;
    return v < MERD_CAM_MAX;
}

// The index of a day directory, repaired when its tail is torn; the last
// whole entry. false when it holds none.
bool RepairDayIndex(const char *dayPath, stru_MERD_DATE_ENTRY *last) {
    char index[MERD_PATH_LEN];
    uint32_t size = 0;
    if (!Merd_CfgIndexPath(dayPath, index) || !Merd_CfgFileSize(index, &size) || size < kMinDayIndex) return false;
    return Merd_CfgDateRepair(index, last) == COS_OK;
}

// Finishes every data file of a day that lacks its trailer.
void RepairDayData(const char *dayPath) {
    COS_DIR h = nullptr;
    if (Cos_DirOpen(dayPath, &h) != COS_OK) return;
    char name[COS_FILE_NAME_LEN];
    stru_COS_FILE_INFO info{};
    std::vector<std::string> broken;
    while (Cos_DirRead(h, name, sizeof(name), &info) == COS_OK) {
        const char *dot = strrchr(name, '.');
        if (info.ucFileType != EN_COS_FILE_TYPE_REG || dot == nullptr || strcmp(dot + 1, MERD_EXT_DATA) != 0 ||
            dot == name || strspn(name, "0123456789") != static_cast<size_t>(dot - name))
            continue;
        char path[MERD_PATH_LEN];
        if (!Merd_PathFormat(path, "%s/%s", dayPath, name)) continue;
        // Only files whose last 32 bytes are no trailer are scanned, and
        // those whose media end in zeros (a gap a full disk once left
        // behind a valid trailer; the repair decides by the records).
        uint8_t tail[MERD_DATA_TRAILER_LEN];
        stru_MERD_TRAILER_VIEW tv{};
        const bool whole = info.uiSize >= MERD_DATA_TRAILER_LEN &&
                           Merd_CfgReadAt(path, info.uiSize - MERD_DATA_TRAILER_LEN, tail, sizeof(tail)) &&
                           Merd_DataParseTrailer(tail, &tv);
        uint8_t end[4] = {1, 1, 1, 1};
        const bool zeros = whole && tv.uiMediaLen >= sizeof(end) &&
                           Merd_CfgReadAt(path, tv.uiMediaLen - sizeof(end), end, sizeof(end)) &&
                           (end[0] | end[1] | end[2] | end[3]) == 0;
        if (!whole || zeros) broken.emplace_back(path);
    }
    Cos_DirClose(h);
    for (const std::string &path : broken) {
        uint32_t low = 0, high = 0;
        uint32_t ret = Merd_Data_RepairFile(path.c_str(), &low, &high);
        if (ret != COS_OK) COS_LOG_CALLERR(MERD_LOGSTR, "Merd_Data_RepairFile", ret);
    }
}

// Closes the event file of the day's newest entry and writes the stop it
// gets into that entry.
uint32_t CloseNewest(const char *dayPath, const stru_MERD_DATE_ENTRY &last) {
    stru_MERD_DATE_ENTRY e = last;
    bool closed = false;
    uint32_t ret = Merd_CfgLoadEventEx(dayPath, &e, &closed);
    if (ret != COS_OK && e.uiFileNum != last.uiFileNum) ret = Merd_CfgLoadEventEx(dayPath, &e, &closed);
    if (ret != COS_OK || !closed) return ret;
    char index[MERD_PATH_LEN];
    if (!Merd_CfgIndexPath(dayPath, index)) return COS_ERR;
    // The entry of the file closed, found by its number, gets its stop.
    stru_MERD_DATE_ENTRY stored{};
    const uint32_t at = Merd_CfgDateFindEntry(index, e.uiFileNum, &stored);
    if (at == 0 || stored.uiStopTime == e.uiStopTime) return COS_OK;
    stored.uiStopTime = e.uiStopTime;
    return Merd_CfgWriteAt(index, at, &stored, sizeof(stored)) ? COS_OK : COS_ERR;
}

// Whether a day entry names something recorded: its data file, or an
// imported clip in its event file (clips have no data file).
bool EntryHoldsRecording(const char *dayPath, const stru_MERD_DATE_ENTRY &e) {
    char path[MERD_PATH_LEN];
    if (!Merd_PathFormat(path, "%s/%u.%s", dayPath, e.uiFileNum, MERD_EXT_DATA)) return true;
    if (Cos_FileIsExist(path)) return true;
    if (!Merd_PathFormat(path, "%s/%u.%s", dayPath, e.uiFileNum, MERD_EXT_EVENT)) return true;
    bool clip = false;
    bool damaged = false;
    Merd_CfgWalk(path, sizeof(stru_MERD_EVENT), &damaged, [&](const void *rec, uint32_t) {
        stru_MERD_EVENT r;
        memcpy(&r, rec, sizeof(r));
        clip = r.uiValid && r.uiKind == EN_MERD_EVENT_MP4;
        return clip;
    });
    return clip;
}

// A kill between appending a day entry and writing its data file leaves a
// valid entry naming a file that is not there. Such newest entries are
// marked deleted (their event file stays, closed) so that no lookup lists
// them; the newest entry that holds a recording goes out. false when the
// day holds none.
bool SettleEmptyTail(const char *dayPath, stru_MERD_DATE_ENTRY *newest) {
    char index[MERD_PATH_LEN];
    if (!Merd_CfgIndexPath(dayPath, index)) return false;
    std::vector<std::pair<uint32_t, stru_MERD_DATE_ENTRY>> all;
    bool damaged = false;
    Merd_CfgWalk(index, sizeof(stru_MERD_DATE_ENTRY), &damaged, [&](const void *rec, uint32_t off) {
        stru_MERD_DATE_ENTRY e;
        memcpy(&e, rec, sizeof(e));
        all.emplace_back(off, e);
        return false;
    });
    for (size_t i = all.size(); i > 0; i--) {
        auto &[off, e] = all[i - 1];
        if (!e.uiValid) continue;
        if (EntryHoldsRecording(dayPath, e)) {
            *newest = e;
            return true;
        }
        COS_LOG_WARN(MERD_LOGSTR, "Day:%s File:%u Has No Data, Entry Dropped", dayPath, e.uiFileNum);
        e.uiValid = 0;
        Merd_CfgWriteAt(index, off, &e, sizeof(e));
    }
    return false;
}

// One camera at load: the newest day with a recording (walking back past
// days whose index is missing or empty, or whose entries name no file),
// its data files and those of the day before it finished, its newest event
// file closed.
uint32_t LoadCamera(const char *camPath) {
    char index[MERD_PATH_LEN];
    char tmp[MERD_PATH_LEN];
    if (!Merd_CfgIndexPath(camPath, index) || !Merd_PathFormat(tmp, "%s.%s", index, MERD_EXT_TMP)) return COS_ERR;
    if (!Cos_FileIsExist(index)) {
        if (!Cos_FileIsExist(tmp)) return COS_OK;
        Cos_FileRename(tmp, index);
    }
    std::vector<std::string> days;
    bool damaged = false;
    if (Merd_CfgWalk(index, sizeof(stru_MERD_CHANNEL_ENTRY), &damaged, [&](const void *rec, uint32_t) {
            stru_MERD_CHANNEL_ENTRY e;
            memcpy(&e, rec, sizeof(e));
            uint32_t v = 0;
            e.aucDate[11] = '\0';
            if (e.uiValid && Merd_DayNameValue(e.aucDate, &v)) days.emplace_back(e.aucDate);
            return false;
        }) != COS_OK)
        return COS_OK;
    if (damaged) {
        COS_LOG_ERR(MERD_LOGSTR, "Channel File:%s Err :%s ", index, "broken entry");
        return COS_ERR;
    }
    for (size_t i = days.size(); i > 0; i--) {
        char dayPath[MERD_PATH_LEN];
        stru_MERD_DATE_ENTRY last{};
        if (!Merd_PathFormat(dayPath, "%s/%s", camPath, days[i - 1].c_str()) || !RepairDayIndex(dayPath, &last)) {
            COS_LOG_INFO(MERD_LOGSTR, "File:%s/%s Size is:%u ", dayPath, MERD_CFG_NAME, 0u);
            continue;
        }
        RepairDayData(dayPath);
        char prevPath[MERD_PATH_LEN];
        if (i > 1 && Merd_PathFormat(prevPath, "%s/%s", camPath, days[i - 2].c_str())) RepairDayData(prevPath);
        // The newest event file is closed even when its entry is dropped
        // below: its records (a session's continuation) then end in a stop.
        uint32_t ret = CloseNewest(dayPath, last);
        stru_MERD_DATE_ENTRY newest{};
        if (!SettleEmptyTail(dayPath, &newest)) continue;
        if (newest.uiFileNum != last.uiFileNum && CloseNewest(dayPath, newest) != COS_OK) ret = COS_ERR;
        return ret;
    }
    return COS_OK;
}

}  // namespace

uint32_t Merd_CfgGetHeadLen() { return MERD_CFG_HEAD_LEN; }

uint32_t Merd_CfgDateFindEntry(const char *pucIndexPath, uint32_t uiFileNum, stru_MERD_DATE_ENTRY *pstEntry) {
    uint32_t at = 0;
    bool damaged = false;
    Merd_CfgWalk(pucIndexPath, sizeof(*pstEntry), &damaged, [&](const void *rec, uint32_t off) {
        stru_MERD_DATE_ENTRY x;
        memcpy(&x, rec, sizeof(x));
        if (x.uiFileNum == uiFileNum) {
            at = off;
            *pstEntry = x;
        }
        return false;
    });
    return at;
}

std::vector<uint8_t> Merd_CfgFileBytes(const void *pvRecords, size_t uiBytes) {
    std::vector<uint8_t> out(sizeof(kHead) + uiBytes);
    memcpy(out.data(), kHead, sizeof(kHead));
    if (uiBytes != 0) memcpy(out.data() + sizeof(kHead), pvRecords, uiBytes);
    return out;
}

uint32_t Merd_CfgWriteHead(COS_FILE hFile) {
    uint32_t n = sizeof(kHead);
    return Cos_FileWrite(hFile, kHead, &n) == COS_OK && n == sizeof(kHead) ? COS_OK : COS_ERR;
}

uint32_t Merd_CfgSaveHead(const char *pucPath) {
    COS_CHECK_PTR(COS_LOGSTR, pucPath);
    COS_FILE h = nullptr;
    if (Cos_FileOpen(pucPath, MERD_CFG_FLAG_NEW, &h) != COS_OK) {
        COS_LOG_ERR(MERD_LOGSTR, "File:%s Create Err", pucPath);
        return COS_ERR;
    }
    uint32_t ret = Merd_CfgWriteHead(h);
    if (Cos_FileClose(h) != COS_OK) ret = COS_ERR;
    return ret;
}

uint32_t Merd_CfgRootAddChannel(const char *pucRootPath, const stru_MERD_ROOT_ENTRY *pstEntry) {
    COS_CHECK_PTR(COS_LOGSTR, pucRootPath);
    COS_CHECK_PTR(COS_LOGSTR, pstEntry);
    char index[MERD_PATH_LEN];
    if (!Merd_CfgIndexPath(pucRootPath, index)) return COS_ERR;
    return AddEntry(index, pstEntry, sizeof(*pstEntry), true);
}

uint32_t Merd_CfgChannelAddDate(const char *pucCamPath, const stru_MERD_CHANNEL_ENTRY *pstEntry) {
    COS_CHECK_PTR(COS_LOGSTR, pucCamPath);
    COS_CHECK_PTR(COS_LOGSTR, pstEntry);
    char index[MERD_PATH_LEN];
    if (!Merd_CfgIndexPath(pucCamPath, index)) return COS_ERR;
    return AddEntry(index, pstEntry, sizeof(*pstEntry), true);
}

uint32_t Merd_CfgDateAdd(uint32_t uiCamId, const char *pucDay, const stru_MERD_DATE_ENTRY *pstEntry) {
    COS_CHECK_PTR(COS_LOGSTR, pstEntry);
    char day[MERD_PATH_LEN];
    char index[MERD_PATH_LEN];
    uint32_t ret = Merd_GetDatePath(uiCamId, pucDay, day, nullptr);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(MERD_LOGSTR, "Merd_GetDatePath", ret);
        return COS_ERR;
    }
    if (!Merd_CfgIndexPath(day, index)) return COS_ERR;
    return AddEntry(index, pstEntry, sizeof(*pstEntry), false);
}

uint32_t Merd_CfgDateSetStop(uint32_t uiCamId, uint32_t uiDayNum, uint32_t uiFileNum, uint32_t uiStopTime) {
    char name[16];
    char day[MERD_PATH_LEN];
    char index[MERD_PATH_LEN];
    snprintf(name, sizeof(name), "%08u", uiDayNum);
    if (Merd_GetDateCheckPath(uiCamId, name, day) != COS_OK || !Merd_CfgIndexPath(day, index)) return COS_ERR;
    stru_MERD_DATE_ENTRY e{};
    const uint32_t at = Merd_CfgDateFindEntry(index, uiFileNum, &e);
    if (at == 0) {
        COS_LOG_ERR(MERD_LOGSTR, "File:%s No Entry Of %u", index, uiFileNum);
        return COS_ERR;
    }
    e.uiStopTime = uiStopTime;
    return Merd_CfgWriteAt(index, at, &e, sizeof(e)) ? COS_OK : COS_ERR;
}

uint32_t Merd_CfgSetChannel(const char *pucCamPath, const stru_MERD_CHANNEL_ENTRY *pstEntry, uint32_t uiOffset) {
    COS_CHECK_PTR(COS_LOGSTR, pucCamPath);
    COS_CHECK_PTR(COS_LOGSTR, pstEntry);
    char index[MERD_PATH_LEN];
    if (!Merd_CfgIndexPath(pucCamPath, index)) return COS_ERR;
    if (uiOffset < MERD_CFG_HEAD_LEN + sizeof(*pstEntry)) {
        COS_LOG_ERR(MERD_LOGSTR, "File:%s Offset:%u Err", index, uiOffset);
        return COS_ERR;
    }
    return Merd_CfgWriteAt(index, uiOffset - sizeof(*pstEntry), pstEntry, sizeof(*pstEntry)) ? COS_OK : COS_ERR;
}

uint32_t Merd_CfgDateReadInfo(const char *pucIndexPath, uint32_t uiTime, stru_MERD_DATE_ENTRY *pstEntry) {
    COS_CHECK_PTR(COS_LOGSTR, pucIndexPath);
    COS_CHECK_PTR(COS_LOGSTR, pstEntry);
    if (uiTime == 0) {
        uint32_t size = 0;
        uint32_t end = 0;
        stru_MERD_DATE_ENTRY e{};
        if (!Merd_CfgFileSize(pucIndexPath, &size) || !Merd_CfgLastGood(pucIndexPath, sizeof(e), &e, &end)) {
            COS_LOG_ERR(MERD_LOGSTR, "Check Base:%s Err ", pucIndexPath);
            return COS_ERR;
        }
        if (end != size) COS_LOG_WARN(MERD_LOGSTR, "File:%s End Check Err Need Repair", pucIndexPath);
        if (end == MERD_CFG_HEAD_LEN) return COS_ERR;
        *pstEntry = e;
        return COS_OK;
    }
    bool found = false;
    bool later = false;
    bool havePrior = false;
    stru_MERD_DATE_ENTRY prior{};
    bool damaged = false;
    if (Merd_CfgWalk(pucIndexPath, sizeof(prior), &damaged, [&](const void *rec, uint32_t) {
            stru_MERD_DATE_ENTRY e;
            memcpy(&e, rec, sizeof(e));
            if (e.uiStartTime > uiTime) {
                later = true;
                return true;
            }
            if (!e.uiValid) return false;
            if (e.uiStopTime > uiTime) {
                *pstEntry = e;
                found = true;
                return true;
            }
            prior = e;
            havePrior = true;
            return false;
        }) != COS_OK)
        return COS_ERR;
    if (found) return COS_OK;
    if (damaged) {
        COS_LOG_ERR(MERD_LOGSTR, "File:%s End Check Err ", pucIndexPath);
        return COS_ERR;
    }
    // Past the day's last entry: a running file's stop lags behind now, so
    // the last entry started before the time answers.
    if (!later && havePrior) {
        *pstEntry = prior;
        return COS_OK;
    }
    return COS_ERR;
}

uint32_t Merd_CfgDateRepair(const char *pucIndexPath, stru_MERD_DATE_ENTRY *pstEntry) {
    COS_CHECK_PTR(COS_LOGSTR, pucIndexPath);
    stru_MERD_DATE_ENTRY last{};
    last.uiEnd = 0;
    if (Merd_CfgCutTail(pucIndexPath, sizeof(last), &last) != COS_OK || last.uiEnd != MERD_CFG_END) return COS_ERR;
    if (pstEntry != nullptr) *pstEntry = last;
    return COS_OK;
}

uint32_t Merd_CfgDateGetInfo(uint32_t uiCamId, uint32_t uiTime, stru_MERD_DATE_ENTRY *pstEntry) {
    COS_CHECK_PTR(COS_LOGSTR, pstEntry);
    char day[MERD_PATH_LEN];
    return Merd_CfgDateGetEventPosByTime(uiCamId, uiTime, day, pstEntry);
}

uint32_t Merd_CfgDateGetLastInfo(const char *pucDayPath, stru_MERD_DATE_ENTRY *pstEntry) {
    COS_CHECK_PTR(COS_LOGSTR, pucDayPath);
    COS_CHECK_PTR(COS_LOGSTR, pstEntry);
    char index[MERD_PATH_LEN];
    if (!Merd_CfgIndexPath(pucDayPath, index)) return COS_ERR;
    return Merd_CfgDateReadInfo(index, 0, pstEntry);
}

uint32_t Merd_CfgDateGetEventPosByTime(uint32_t uiCamId, uint32_t uiTime, char *pucDatePath,
                                       stru_MERD_DATE_ENTRY *pstDateInfo) {
    COS_CHECK_PTR(COS_LOGSTR, pucDatePath);
    COS_CHECK_PTR(COS_LOGSTR, pstDateInfo);
    char name[16];
    char index[MERD_PATH_LEN];
    if (Merd_GetDateByTime(uiTime, name) != COS_OK || Merd_GetDateCheckPath(uiCamId, name, pucDatePath) != COS_OK ||
        !Merd_CfgIndexPath(pucDatePath, index))
        return COS_ERR;
    uint32_t size = 0;
    if (!Merd_CfgFileSize(index, &size)) {
        COS_LOG_INFO(MERD_LOGSTR, "File:%s Not Exist ", index);
        return COS_ERR;
    }
    if (size < kMinDayIndex) {
        COS_LOG_INFO(MERD_LOGSTR, "File:%s Size is:%u ", index, size);
        return COS_ERR;
    }
    return Merd_CfgDateReadInfo(index, uiTime, pstDateInfo);
}

uint32_t Merd_CfgGetChannelInfo(const char *pucCamPath, COS_FILE *phFile, stru_MERD_CHANNEL_ENTRY *pstEntry,
                                uint32_t *puiOffset) {
    COS_CHECK_PTR(COS_LOGSTR, pucCamPath);
    COS_CHECK_PTR(COS_LOGSTR, phFile);
    COS_CHECK_PTR(COS_LOGSTR, pstEntry);
    COS_CHECK_PTR(COS_LOGSTR, puiOffset);
    auto done = [&]() {
        if (*phFile != nullptr) Cos_FileClose(*phFile);
        *phFile = nullptr;
        return COS_ERR;
    };
    if (*phFile == nullptr) {
        char index[MERD_PATH_LEN];
        uint8_t head[MERD_CFG_HEAD_LEN];
        uint32_t n = sizeof(head);
        if (!Merd_CfgIndexPath(pucCamPath, index) || Cos_FileOpen(index, MERD_CFG_FLAG_READ, phFile) != COS_OK)
            return done();
        if (Cos_FileRead(*phFile, head, &n) != COS_OK || n != sizeof(head)) return done();
        *puiOffset = MERD_CFG_HEAD_LEN;
    }
    for (;;) {
        stru_MERD_CHANNEL_ENTRY e;
        uint32_t n = sizeof(e);
        if (Cos_FileRead(*phFile, &e, &n) != COS_OK || n != sizeof(e)) return done();
        if (!Merd_CfgRecordOk(&e, sizeof(e))) {
            COS_LOG_ERR(MERD_LOGSTR, "File:%s Broken ", pucCamPath);
            return done();
        }
        *puiOffset += sizeof(e);
        if (e.uiValid) {
            *pstEntry = e;
            return COS_OK;
        }
    }
}

uint32_t Merd_CfgChunkChannelFile(const char *pucCamPath) {
    COS_CHECK_PTR(COS_LOGSTR, pucCamPath);
    if (!Cos_DirIsExist(pucCamPath)) {
        COS_LOG_INFO(MERD_LOGSTR, "Channel Path:%s Not Exist ", pucCamPath);
        return COS_OK;
    }
    std::vector<uint32_t> days;
    ListDirs(pucCamPath, [&](const char *name) {
        uint32_t v = 0;
        if (Merd_DayNameValue(name, &v) && v >= MERD_DAY_MIN && v < MERD_DAY_LIMIT) days.push_back(v);
        else COS_LOG_WARN(MERD_LOGSTR, "Channel:%s Doucment:%s Not Recog", pucCamPath, name);
    });
    if (days.empty()) return COS_OK;
    std::sort(days.begin(), days.end());
    days.erase(std::unique(days.begin(), days.end()), days.end());
    std::vector<stru_MERD_CHANNEL_ENTRY> entries(days.size());
    for (size_t i = 0; i < days.size(); i++) {
        snprintf(entries[i].aucDate, sizeof(entries[i].aucDate), "%08u", days[i]);
        entries[i].uiValid = 1;
        entries[i].uiEnd = MERD_CFG_END;
    }
    std::vector<uint8_t> bytes = Merd_CfgFileBytes(entries.data(), entries.size() * sizeof(entries[0]));
    char index[MERD_PATH_LEN];
    if (!Merd_CfgIndexPath(pucCamPath, index)) return COS_ERR;
    return Cos_FileSave(index, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

uint32_t Merd_CfgChunkRoot(const char *pucRootPath) {
    COS_CHECK_PTR(COS_LOGSTR, pucRootPath);
    if (!Cos_DirIsExist(pucRootPath)) {
        COS_LOG_INFO(MERD_LOGSTR, "Root:%s Not Exist", pucRootPath);
        return COS_OK;
    }
    std::vector<stru_MERD_ROOT_ENTRY> cams;
    ListDirs(pucRootPath, [&](const char *name) {
        uint32_t cam = 0;
        char camPath[MERD_PATH_LEN];
        if (!CamDirValue(name, &cam)) {
            COS_LOG_WARN(MERD_LOGSTR, "Root:%s Doucment:%s Not Recog", pucRootPath, name);
            return;
        }
        cams.push_back({cam, MERD_CFG_END});
        if (Merd_PathFormat(camPath, "%s/%s", pucRootPath, name)) Merd_CfgChunkChannelFile(camPath);
    });
    char index[MERD_PATH_LEN];
    if (!Merd_CfgIndexPath(pucRootPath, index)) return COS_ERR;
    if (cams.empty()) {
        if (Cos_FileIsExist(index)) Cos_FileRmv(index);
        return COS_OK;
    }
    std::vector<uint8_t> bytes = Merd_CfgFileBytes(cams.data(), cams.size() * sizeof(cams[0]));
    return Cos_FileSave(index, bytes.data(), static_cast<uint32_t>(bytes.size()));
}

uint32_t Merd_CfgRmvStaleTmp(const char *pucRootPath) {
    COS_CHECK_PTR(COS_LOGSTR, pucRootPath);
    // Saves killed mid-way leave temporaries beside indexes, event files and
    // icons; a save of the same name removes them, but most names are never
    // saved again.
    uint32_t removed = 0;
    uint32_t n = 0;
    if (Cos_DirRmvStaleTemporaries(pucRootPath, &n) != COS_OK) return COS_ERR;
    removed += n;
    ListDirs(pucRootPath, [&](const char *cam) {
        uint32_t id = 0;
        char camPath[MERD_PATH_LEN];
        if (!CamDirValue(cam, &id) || !Merd_PathFormat(camPath, "%s/%s", pucRootPath, cam)) return;
        if (Cos_DirRmvStaleTemporaries(camPath, &n) == COS_OK) removed += n;
        ListDirs(camPath, [&](const char *day) {
            uint32_t v = 0;
            char dayPath[MERD_PATH_LEN];
            if (!Merd_DayNameValue(day, &v) || !Merd_PathFormat(dayPath, "%s/%s", camPath, day)) return;
            if (Cos_DirRmvStaleTemporaries(dayPath, &n) == COS_OK) removed += n;
        });
    });
    if (removed != 0) COS_LOG_INFO(MERD_LOGSTR, "Root:%s Stale Temporaries Removed:%u", pucRootPath, removed);
    return COS_OK;
}

uint32_t Merd_CfgLoadRoot(const char *pucRootPath) {
    COS_CHECK_PTR(COS_LOGSTR, pucRootPath);
    char index[MERD_PATH_LEN];
    if (!Merd_CfgIndexPath(pucRootPath, index)) return COS_ERR;
    std::vector<uint32_t> cams;
    bool damaged = false;
    if (Merd_CfgWalk(index, sizeof(stru_MERD_ROOT_ENTRY), &damaged, [&](const void *rec, uint32_t) {
            stru_MERD_ROOT_ENTRY e;
            memcpy(&e, rec, sizeof(e));
            cams.push_back(e.uiCamId);
            return false;
        }) != COS_OK)
        return COS_OK;  // no root index: nothing to load
    uint32_t ret = COS_OK;
    for (uint32_t cam : cams) {
        char camPath[MERD_PATH_LEN];
        if (cam >= MERD_CAM_MAX || !Merd_PathFormat(camPath, "%s/%u", pucRootPath, cam)) continue;
        if (LoadCamera(camPath) != COS_OK) ret = COS_ERR;
    }
    if (damaged) {
        COS_LOG_ERR(MERD_LOGSTR, "Root File:%s Check Err :%s ", index, "broken entry");
        return COS_ERR;
    }
    return ret;
}
