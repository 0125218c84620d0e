// Storage housekeeping on "[CBRD MGR]": the disk check that keeps free space
// above a floor by removing the oldest days, the daily deletion of what is
// older than N days, and at start the move of the older on-disk layouts
// ("alarmvideo"/"timervideo", then type/day folders) into the store.
//
// The store's waiting calls (Merd_DelOldFile, Merd_Compatible320) run with
// no module lock held. Old files are never overwritten or deleted: an entry
// that cannot move stays where it is, and old folders go only when empty.
#include <algorithm>
#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>

#include "cbrd_int.h"
#include "cos_file.h"
#include "cos_log.h"
#include "mecf.h"
#include "mefc_mp4demuxer.h"

namespace {

// The disk check frees at most this much: it aims for min(floor, 500) MB of free space, not for
// the full 15% floor.
constexpr uint64_t kFloorCapMb = 500;
// The disk check acts only when free space is both below the 15% floor and at most 499 MB. Above
// 499 MB nothing is removed, even on a large disk whose floor is higher.
constexpr uint64_t kShortMb = 499;
// A disk check makes at most this many Merd_DelOldFile calls before it gives up and logs a
// warning.
constexpr uint32_t kDelRounds = 11;
// N-day settings outside 1..364 delete nothing, but the day is still recorded as handled.
constexpr uint32_t kNDayMax = 364;
// Folders made here get owner read, write and search rights only.
constexpr uint16_t kDirPerm = EN_COS_FILE_PERM_USR_R | EN_COS_FILE_PERM_USR_W | EN_COS_FILE_PERM_USR_X;

// g_dayMu guards g_lastDay, so two callers on the same day cannot both pass the once-per-day test.
std::mutex g_dayMu;
uint32_t g_lastDay = 0;  // YYYYMMDD of the last N-day run, 0 none

// Checks exactly n characters and no more, so the caller must make sure that many are readable.
// Cbrd_Compatible20FileName checks for at least 16 characters first.
bool Digits(const char *s, size_t n) {
    for (size_t i = 0; i < n; i++)
        if (!isdigit(static_cast<unsigned char>(s[i]))) return false;
    return true;
}

bool EndsWith(const std::string &s, const char *tail) {
    const size_t n = strlen(tail);
    return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}

// A calendar day YYYYMMDD of the accepted range of old recordings.
bool DayValid(const char *name) {
    // Each field is checked only against its own range. For example, "20240315" gives v=20240315,
    // so y=2024, m=3 and d=15, and it is accepted.
    if (strlen(name) != 8 || !Digits(name, 8)) return false;
    const unsigned v = static_cast<unsigned>(strtoul(name, nullptr, 10));
    const unsigned y = v / 10000, m = v / 100 % 100, d = v % 100;
    return y >= 2014 && y <= 2100 && m >= 1 && m <= 12 && d >= 1 && d <= 31;
}

// Moves one 2.0 entry into its day folder; false when it stays.
bool MoveOne(const std::string &src, const std::string &typeDir, const char *name) {
    // The buffer starts zeroed, so an empty result after COS_OK means the name did not match the
    // old pattern and the entry stays where it is.
    char renamed[CBRD_NAME_LEN] = {};
    if (Cbrd_Compatible20FileName(name, renamed) != COS_OK || renamed[0] == '\0') return false;
    // The day folder is named from the first 8 characters. "20200101_120000.mp4" becomes
    // typeDir/20200101/20200101_120000_timing_Cam0.mp4.
    const std::string dayDir = typeDir + "/" + std::string(name, 8);
    if (Cos_DirMake(dayDir.c_str(), kDirPerm) != COS_OK) return false;
    const std::string from = src + "/" + name, to = dayDir + "/" + renamed;
    // An existing target is never replaced: both files stay, and the source folder then cannot be
    // removed.
    if (Cos_FileIsExist(to.c_str()) || Cos_DirIsExist(to.c_str())) {
        COS_LOG_WARN(CBRD_LOGSTR, "[FILE MGR] %s Exists, %s Kept", to.c_str(), from.c_str());
        return false;
    }
    return Cos_FileRename(from.c_str(), to.c_str()) == COS_OK;
}

// Builds root/<type string> and makes that folder. The result is Cos_DirMake's code; the path is
// returned through out.
uint32_t CompatibleTypeDir(uint32_t type, const char *root, std::string *out) {
    *out = std::string(root) + "/" + Cbrd_GetStringByType(type);
    return Cos_DirMake(out->c_str(), kDirPerm);
}

uint32_t MoveLayout20(const char *root, const char *old, uint32_t type, const char *text) {
    const std::string src = std::string(root) + "/" + old;
    // A missing old folder counts as done, so a later start skips layouts that were already moved.
    if (!Cos_DirIsExist(src.c_str())) return COS_OK;
    COS_LOG_INFO(CBRD_LOGSTR, "%s", text);
    std::string typeDir;
    if (CompatibleTypeDir(type, root, &typeDir) != COS_OK) {
        COS_LOG_CALLERR(CBRD_LOGSTR, "Cos_DirMake", COS_ERR);
        return COS_ERR;
    }
    return Cbrd_DirMove(src.c_str(), typeDir.c_str());
}

}  // namespace

// Deletes stream 0 of each camera. A failing camera is only logged: the loop goes on and the
// result is always COS_OK.
uint32_t Cbrd_DelBeforeTime(int64_t llTime) {
    const uint32_t count = Cbrd_GetCamCount();
    for (uint32_t cam = 0; cam < count; cam++) {
        const uint32_t ret = Merd_DelTime(cam, 0, llTime);
        if (ret != COS_OK) COS_LOG_CALLERR(CBRD_LOGSTR, "Merd_DelTime", ret);
    }
    return COS_OK;
}

uint32_t CbrdDelNDayAt(int64_t llNow, uint32_t uiDays) {
    stru_COS_SYSTIME st{};
    if (Cos_TimetoSysTime(&llNow, &st) != COS_OK) return COS_ERR;
    // Builds a local-date key, for example 2024-03-15 becomes 20240315, which g_lastDay is
    // compared against.
    const uint32_t day = st.usYear * 10000u + st.usMonth * 100u + st.usDay;
    {
        std::lock_guard<std::mutex> lock(g_dayMu);
        if (day == g_lastDay) return COS_OK;
        // The day is claimed before the deletion runs, so a second caller on the same day returns
        // at once even while the first is still deleting.
        g_lastDay = day;
    }
    if (uiDays >= 1 && uiDays <= kNDayMax) {
        COS_LOG_INFO(CBRD_LOGSTR, "[D_N_DAY] Delete N day File DelDays:%u ", uiDays);
        // For example, uiDays=7 removes everything older than llNow-604800 seconds.
        Cbrd_DelBeforeTime(llNow - int64_t(uiDays) * 86400);
    }
    return COS_OK;
}

// Clears the day key so the next CbrdDelNDayAt call runs again, even on the same day.
void CbrdDelNDayReset() {
    std::lock_guard<std::mutex> lock(g_dayMu);
    g_lastDay = 0;
}

uint32_t Cbrd_MgrDelNDayFile() {
    uint32_t days = 0;
    // If the setting cannot be read, days is 0: nothing is deleted, but the day is still marked as
    // handled.
    if (Cbrd_Cfg_GetDelNDayFlag(MECF_KEYID_OWNER, &days) != COS_OK) days = 0;
    return CbrdDelNDayAt(Cos_Time(), days);
}

uint32_t Cbrd_MgrCheckDisk() {
    stru_CBRD_BASE *base = CbrdBase();
    if (base == nullptr) return COS_ERR;
    char path[CBRD_PATH_LEN] = {};
    // The path is copied under the module lock, so the slow disk query and the store calls below
    // run without it.
    CbrdCopyPath(base, path);
    if (path[0] == '\0') {
        COS_LOG_WARN(CBRD_LOGSTR, "[D_A_FILE] Cbrd Path is Empty ");
        return COS_ERR;
    }
    const uint32_t t0 = Cos_GetTickCount();
    uint64_t freeMb = 0, totalMb = 0;
    const uint32_t ret = Cos_GetDiskSize(path, &freeMb, &totalMb);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBRD_LOGSTR, "Cos_GetDiskSize", ret);
        return COS_ERR;
    }
    // Unsigned subtraction keeps the elapsed time right even if the tick counter wraps between the
    // two reads.
    const uint32_t used = Cos_GetTickCount() - t0;
    if (used > 1000) COS_LOG_WARN(CBRD_LOGSTR, "[D_A_FILE] Get Free Size Used %d Ms ", static_cast<int>(used));
    // The floor is 15% of the total. With 2000 MB total, the floor is 300; with 250 MB free, the
    // need is min(300,500)-250 = 50 MB.
    const uint64_t floor = totalMb * 3 / 20;
    COS_LOG_INFO(CBRD_LOGSTR, "[D_A_FILE] Check SpaceFree %" PRIu64 " Total:%" PRIu64 " Interval:%" PRIu64
                 " Used %d Ms ", freeMb, totalMb, floor, static_cast<int>(used));
    if (freeMb >= floor || freeMb > kShortMb) return COS_OK;
    // This cannot underflow: past the test above, free is below the floor and at most 499 MB. With
    // 10000 MB total and 400 MB free, the need is min(1500,500)-400 = 100 MB.
    const uint64_t needMb = std::min(floor, kFloorCapMb) - freeMb;
    COS_LOG_INFO(CBRD_LOGSTR, "[D_A_FILE] Space Free %" PRIu64 " Interval:%" PRIu64 "  Need Delete:%lld", freeMb,
                 floor, static_cast<long long>(needMb));
    // Converts MB to bytes: 50 MB gives 52428800. Each round's return is counted against what is
    // still wanted.
    uint64_t left = needMb << 20;
    uint64_t last = 0;
    for (uint32_t round = 0; round < kDelRounds; round++) {
        last = Merd_DelOldFile(left);
        if (last >= left) {
            COS_LOG_INFO(CBRD_LOGSTR, "[D_A_FILE] Deleted, Pass Used %u Ms ", Cos_GetTickCount() - t0);
            return COS_OK;
        }
        left -= last;
        if (last == 0) break;  // nothing older is left to remove
    }
    // Reached after 11 rounds or after a round that freed nothing. It is still reported as COS_OK.
    COS_LOG_WARN(CBRD_LOGSTR, "[D_A_FILE] No File Or Delete Too Many Times. Once Delete:%lld,Count:%u,",
                 static_cast<long long>(last), kDelRounds);
    return COS_OK;
}

// ---- older layouts ----

uint32_t Cbrd_Compatible20FileName(const char *pucName, char *pucOut) {
    // Returns COS_ERR_PARAM for null pointers and COS_ERR for names under 16 characters. COS_OK
    // comes back both when pucOut is filled and when it is left untouched.
    if (pucName == nullptr || pucOut == nullptr) return COS_ERR_PARAM;
    const std::string name = pucName;
    if (name.size() < 16) return COS_ERR;
    // YYYYMMDD_hhmmss: anything else stays where it is.
    if (!Digits(pucName, 8) || pucName[8] != '_' || !Digits(pucName + 9, 6)) return COS_OK;
    const char *ext = EndsWith(name, ".jpg") ? "jpg" : EndsWith(name, ".mp4") ? "mp4" : nullptr;
    if (ext == nullptr) return COS_OK;
    // The kind comes from "alarm" appearing anywhere in the name, not from the folder the file
    // came from. "20200101_120000_alarm.jpg" becomes "20200101_120000_alarm_Cam0.jpg".
    const char *kind = name.find("alarm") != std::string::npos ? "alarm" : "timing";
    snprintf(pucOut, CBRD_NAME_LEN, "%.15s_%s_Cam0.%s", pucName, kind, ext);
    return COS_OK;
}

uint32_t Cbrd_DirMove(const char *pucSrc, const char *pucTypeDir) {
    if (pucSrc == nullptr || pucTypeDir == nullptr) return COS_ERR_PARAM;
    if (!Cos_DirIsExist(pucSrc) || !Cos_DirIsExist(pucTypeDir)) {
        COS_LOG_INFO(CBRD_LOGSTR, "[FILE MGR] %s Or %s Is Not Exist ", pucSrc, pucTypeDir);
        return COS_ERR;
    }
    COS_DIR dir = nullptr;
    uint32_t ret = Cos_DirOpen(pucSrc, &dir);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBRD_LOGSTR, "Cos_DirOpen", ret);
        return COS_ERR;
    }
    char name[CBRD_NAME_LEN];
    stru_COS_FILE_INFO info{};
    while (Cos_DirRead(dir, name, sizeof(name), &info) == COS_OK) {
        // Failures of single moves are ignored, so one stuck file does not stop the rest from
        // moving.
        if (info.ucFileType != EN_COS_FILE_TYPE_REG) continue;  // links and folders stay
        MoveOne(pucSrc, pucTypeDir, name);
    }
    ret = Cos_DirClose(dir);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBRD_LOGSTR, "Cos_DirClose", ret);
        return COS_ERR;
    }
    // The result is the removal's, so a folder with entries left over makes the whole move report
    // that result.
    return Cos_DirRmv(pucSrc);  // only when everything moved
}

uint32_t Cbrd_Compatible20RdFile(const char *pucRoot) {
    if (pucRoot == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(pucDirBase)", "COS_NULL");
        return COS_ERR_PARAM;
    }
    COS_LOG_INFO(CBRD_LOGSTR, "[FILE MGR] Compatible old file ");
    if (pucRoot[0] == '\0') {
        COS_LOG_WARN(CBRD_LOGSTR, "[FILE MGR] Local Path is Empty ");
        return COS_ERR;
    }
    // A missing root is not an error: there is nothing old to move.
    if (!Cos_DirIsExist(pucRoot)) return COS_OK;
    // Alarm files move before timer files; the result of each layout move is ignored.
    MoveLayout20(pucRoot, "alarmvideo", EN_CBRD_RECORD_TYPE_ALARM, "[FILE MGR] Compatible Alarmrecord file ");
    MoveLayout20(pucRoot, "timervideo", EN_CBRD_RECORD_TYPE_TIMING, "[FILE MGR] Compatible Timerecord file ");
    return COS_OK;
}

uint32_t Cbrd_CompatibleGetFileInfo(const char *pucDir, const char *pucName, stru_CBRD_COMPAT_FILE *pstOut) {
    if (pucDir == nullptr || pucName == nullptr || pstOut == nullptr) return COS_ERR_PARAM;
    int y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    // The trailing "_Cam" is not a conversion, so any name with six leading date-time fields
    // passes. "20200101_120000_Cam1.mp4" gives cam 1 and base name "20200101_120000_Cam1".
    if (sscanf(pucName, "%4d%02d%02d_%02d%02d%02d_Cam", &y, &mo, &d, &h, &mi, &s) < 6) {
        COS_LOG_WARN(CBRD_LOGSTR, "%s Name:%s Err", pucDir, pucName);
        return COS_ERR;
    }
    const char *cam = strstr(pucName, "Cam");
    // A name without "Cam" gets camera 0. A negative number here makes Cbrd_Compatible320DateFile
    // skip the file.
    pstOut->iCamId = cam != nullptr ? atoi(cam + 3) : 0;
    pstOut->iStreamId = 0;
    stru_COS_SYSTIME st{};
    st.usYear = static_cast<uint16_t>(y);
    st.usMonth = static_cast<uint16_t>(mo);
    st.usDay = static_cast<uint16_t>(d);
    st.usHour = static_cast<uint16_t>(h);
    st.usMinute = static_cast<uint16_t>(mi);
    st.usSecond = static_cast<uint16_t>(s);
    int64_t t = 0;
    // The name's date-time is read as local time. Epoch 0 or earlier is rejected like a bad name.
    if (Cos_SysTimetoTime(&st, &t) != COS_OK || t <= 0) {
        COS_LOG_WARN(CBRD_LOGSTR, "%s Name:%s Err", pucDir, pucName);
        return COS_ERR;
    }
    pstOut->ullStartTime = static_cast<uint64_t>(t);
    const std::string file = std::string(pucDir) + "/" + pucName;
    pstOut->uiDuration = 0;
    // A file whose total time cannot be read is still imported, with duration 0.
    if (Mefc_Mp4DeMuxer_GetTotalTime(file.c_str(), &pstOut->uiDuration) != 0) pstOut->uiDuration = 0;
    const size_t n = strlen(pucName);
    // Drops the last four characters (the extension); names shorter than four give an empty base
    // name.
    snprintf(pstOut->aucBaseName, sizeof(pstOut->aucBaseName), "%.*s", static_cast<int>(n >= 4 ? n - 4 : 0),
             pucName);
    return COS_OK;
}

uint32_t Cbrd_Compatible320DateFile(const char *pucDir, uint32_t uiType) {
    COS_DIR dir = nullptr;
    uint32_t ret = Cos_DirOpen(pucDir, &dir);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBRD_LOGSTR, "Cos_DirOpen", ret);
        return COS_ERR;
    }
    char name[CBRD_NAME_LEN];
    stru_COS_FILE_INFO info{};
    while (Cos_DirRead(dir, name, sizeof(name), &info) == COS_OK) {
        // Only regular .mp4 files are imported; jpg snapshots are left in the folder, which then
        // stays.
        if (info.ucFileType != EN_COS_FILE_TYPE_REG || !EndsWith(name, ".mp4")) continue;
        stru_CBRD_COMPAT_FILE f{};
        if (Cbrd_CompatibleGetFileInfo(pucDir, name, &f) != COS_OK || f.iCamId < 0) continue;
        // The start time is narrowed to 32 bits for the store. A failed import is only logged, and
        // the loop goes on with the next file.
        ret = Merd_Compatible320(pucDir, f.aucBaseName, static_cast<uint32_t>(f.iCamId), 0, uiType,
                                 static_cast<uint32_t>(f.ullStartTime), f.uiDuration);
        if (ret != COS_OK) COS_LOG_CALLERR(CBRD_LOGSTR, "Merd_Compatible320", ret);
    }
    Cos_DirClose(dir);
    return COS_OK;
}

uint32_t Cbrd_Compatible320TypeFile(const char *pucRoot, uint32_t uiType) {
    const char *text = Cbrd_GetStringByType(uiType);
    const std::string typeDir = std::string(pucRoot) + "/" + text;
    // A missing type folder counts as done, so already-imported layouts cost only this check.
    if (!Cos_DirIsExist(typeDir.c_str())) {
        COS_LOG_INFO(CBRD_LOGSTR, "Path:%s Is Not Exist", typeDir.c_str());
        return COS_OK;
    }
    COS_LOG_INFO(CBRD_LOGSTR, "Compatible 3.2.0 File Path:%s Type:%d", typeDir.c_str(), static_cast<int>(uiType));
    COS_DIR dir = nullptr;
    uint32_t ret = Cos_DirOpen(typeDir.c_str(), &dir);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBRD_LOGSTR, "Cos_DirOpen", ret);
        return COS_ERR;
    }
    char name[CBRD_NAME_LEN];
    stru_COS_FILE_INFO info{};
    while (Cos_DirRead(dir, name, sizeof(name), &info) == COS_OK) {
        if (info.ucFileType != EN_COS_FILE_TYPE_DIR) continue;
        // Folders that are not valid YYYYMMDD dates are left untouched, which keeps the type
        // folder from being removed.
        if (!DayValid(name)) {
            COS_LOG_WARN(CBRD_LOGSTR, "[%s] Unknow Date:%s", text, name);
            continue;
        }
        const std::string dayDir = typeDir + "/" + name;
        COS_LOG_INFO(CBRD_LOGSTR, "Compatible 3.2.0 File DatePath:%s ", dayDir.c_str());
        Cbrd_Compatible320DateFile(dayDir.c_str(), uiType);
        Cos_DirRmv(dayDir.c_str());  // only when everything was imported
    }
    Cos_DirClose(dir);
    // Removes the type folder only if every day folder inside it went away.
    Cos_DirRmv(typeDir.c_str());
    return COS_OK;
}

uint32_t Cbrd_Compatible320RdFile(const char *pucRoot) {
    if (pucRoot == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(pucDirBase)", "COS_NULL");
        return COS_ERR_PARAM;
    }
    COS_LOG_INFO(CBRD_LOGSTR, "Compatible 3.2.0 File Path:%s", pucRoot);
    // Timing is imported before alarm; both results are ignored, and the call always returns
    // COS_OK for a non-null root.
    Cbrd_Compatible320TypeFile(pucRoot, EN_CBRD_RECORD_TYPE_TIMING);
    Cbrd_Compatible320TypeFile(pucRoot, EN_CBRD_RECORD_TYPE_ALARM);
    return COS_OK;
}

uint32_t Cbrd_CompLoad(const char *pucPath) {
    const uint32_t t0 = Cos_GetTickCount();
    COS_LOG_INFO(CBRD_LOGSTR, "Compatible 2.0 File");
    if (pucPath != nullptr && pucPath[0] != '\0') {
        // Order matters: the 2.0 pass moves files into type/day folders with names like
        // "20200101_120000_alarm_Cam0.mp4". The 3.2.0 pass that follows then reads and imports
        // them in the same call.
        Cbrd_Compatible20RdFile(pucPath);
        Cbrd_Compatible320RdFile(pucPath);
    }
    COS_LOG_INFO(CBRD_LOGSTR, "Compatible End");
    COS_LOG_INFO(CBRD_LOGSTR, "[FILE MGR] Compatible Used %u Ms", Cos_GetTickCount() - t0);
    return COS_OK;
}
