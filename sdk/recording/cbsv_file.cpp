// Short-video file names: numbering inside a camera's day folder and the
// stamp a new file continues at. Nothing here deletes a file: a stray name
// is left alone, and a previous file that cannot be read is kept under
// "<n>.data.bad" (its number stays taken) so a transient failure never
// loses a recording.
#include <cstdio>
#include <cstring>

#include "cbsv.h"
#include "cos_file.h"
#include "cos_log.h"
#include "cos_platform.h"
#include "merd_data.h"

namespace {

constexpr uint16_t CBSV_DIR_MODE = EN_COS_FILE_PERM_USR;  // 0700

// Same folder layout the writer's files live in.
void CamFolder(const stru_COS_SYSTIME *d, int32_t cam, char *out) {
    snprintf(out, CBSV_PATH_LEN, "%s/shortvideo/%04u%02u%02u/%d", Cos_GetCachePath(), d->usYear, d->usMonth, d->usDay,
             cam);
}

// A file a killed process left without trailer is finished; a finished one
// is left as it is. One that does not even begin with a record, or that the
// repair cannot finish, is set aside whole as "<n>.data.bad". True when the
// file is whole now.
bool FinishFile(const char *path) {
    uint8_t first = 0;
    uint32_t len = 1;
    // Only a file whose first byte is the record magic is handed to the repair; an empty or
    // unreadable file counts as not a record file.
    const bool ours = Cos_FileReadEx(path, &first, &len, 0) == COS_OK && len == 1 && first == MERD_REC_MAGIC;
    uint32_t low = 0, high = 0;
    if (ours && Merd_Data_RepairFile(path, &low, &high) == COS_OK) return true;
    char bad[CBSV_PATH_LEN + 24];
    snprintf(bad, sizeof(bad), "%s.bad", path);
    COS_LOG_ERR(CBSV_LOGSTR, "Cbsv file open fail,%s (kept as .bad)", path);
    // The rename result is not checked; the file counts as not whole either way.
    Cos_FileRename(path, bad);
    return false;
}

// Highest "<n>.data" of a folder (0 when none).
uint32_t NewestData(const char *dir) {
    COS_DIR h = nullptr;
    if (Cos_DirOpen(dir, &h) != COS_OK) return 0;
    char name[CBSV_PATH_LEN];
    stru_COS_FILE_INFO inf{};
    uint32_t max = 0, n = 0;
    bool bad = false;
    while (Cos_DirRead(h, name, sizeof(name), &inf) == COS_OK)
        if (inf.ucFileType == EN_COS_FILE_TYPE_REG && Cbsv_ParseDataName(name, &n, &bad) && !bad && n > max) max = n;
    Cos_DirClose(h);
    return max;
}

}  // namespace

uint32_t Cbsv_FinishTree() {
    char root[CBSV_PATH_LEN];
    // A cache path too long to hold the root is an error; a missing root only means nothing was
    // written yet.
    if (snprintf(root, sizeof(root), "%s/shortvideo", Cos_GetCachePath()) >= static_cast<int>(sizeof(root)))
        return COS_ERR;
    COS_DIR days = nullptr;
    if (Cos_DirOpen(root, &days) != COS_OK) return COS_OK;  // nothing written yet
    char day[CBSV_PATH_LEN], cam[CBSV_PATH_LEN];
    stru_COS_FILE_INFO inf{};
    while (Cos_DirRead(days, day, sizeof(day), &inf) == COS_OK) {
        // Only folders named by exactly eight digits are taken as days; anything else is skipped.
        if (inf.ucFileType != EN_COS_FILE_TYPE_DIR || strlen(day) != 8 || strspn(day, "0123456789") != 8) continue;
        // The joined paths get buffers several times the name length, so joining a root, a day and
        // a camera name is not cut short.
        char dayPath[CBSV_PATH_LEN * 2];
        snprintf(dayPath, sizeof(dayPath), "%s/%s", root, day);
        COS_DIR cams = nullptr;
        if (Cos_DirOpen(dayPath, &cams) != COS_OK) continue;
        while (Cos_DirRead(cams, cam, sizeof(cam), &inf) == COS_OK) {
            if (inf.ucFileType != EN_COS_FILE_TYPE_DIR) continue;
            char camPath[CBSV_PATH_LEN * 3], path[CBSV_PATH_LEN * 3 + 16];
            snprintf(camPath, sizeof(camPath), "%s/%s", dayPath, cam);
            // Only the newest file of each camera and day is finished; the result of the repair is
            // not used.
            const uint32_t n = NewestData(camPath);
            if (n == 0) continue;
            snprintf(path, sizeof(path), "%s/%u.data", camPath, n);
            FinishFile(path);
        }
        Cos_DirClose(cams);
    }
    Cos_DirClose(days);
    return COS_OK;
}

uint32_t Cbsv_GetBaseName(const char *pucPath, char *pucName) {
    if (pucPath == nullptr || pucName == nullptr) return COS_ERR_PARAM;
    const char *slash = strrchr(pucPath, '/');
    // The output buffer must hold CBSV_PATH_LEN bytes; longer names are cut.
    snprintf(pucName, CBSV_PATH_LEN, "%s", slash != nullptr ? slash + 1 : pucPath);
    return COS_OK;
}

bool Cbsv_ParseDataName(const char *pucName, uint32_t *puiNum, bool *pbBad) {
    if (pucName == nullptr) return false;
    uint64_t v = 0;
    const char *p = pucName;
    // The value is checked after every digit, so "4294967296.data" is rejected rather than
    // wrapped; leading zeros are accepted, so "007.data" gives 7.
    for (; *p >= '0' && *p <= '9'; p++) {
        v = v * 10 + static_cast<uint64_t>(*p - '0');
        if (v > UINT32_MAX) return false;
    }
    // A name without leading digits, such as ".data", is rejected.
    if (p == pucName) return false;
    bool bad = false;
    // The suffix must match exactly, so "12.data.tmp" is rejected.
    if (strcmp(p, ".data") == 0) bad = false;
    else if (strcmp(p, ".data.bad") == 0) bad = true;
    else return false;
    if (puiNum != nullptr) *puiNum = static_cast<uint32_t>(v);
    if (pbBad != nullptr) *pbBad = bad;
    return true;
}

uint32_t Cbsv_GetFileName(const stru_COS_SYSTIME *pstDay, int32_t iCam, uint32_t *puiNum, char *pucPath) {
    if (pstDay == nullptr || puiNum == nullptr || pucPath == nullptr) return COS_ERR_PARAM;
    char dir[CBSV_PATH_LEN];
    snprintf(dir, sizeof(dir), "%s/shortvideo", Cos_GetCachePath());
    // The root and day folders are made here; their results are not checked, and a failure shows
    // up at the camera folder.
    Cos_DirMake(dir, CBSV_DIR_MODE);
    snprintf(dir, sizeof(dir), "%s/shortvideo/%04u%02u%02u", Cos_GetCachePath(), pstDay->usYear, pstDay->usMonth,
             pstDay->usDay);
    Cos_DirMake(dir, CBSV_DIR_MODE);
    CamFolder(pstDay, iCam, dir);
    uint32_t max = 0;
    if (Cos_DirIsExist(dir)) {
        COS_DIR h = nullptr;
        const uint32_t ret = Cos_DirOpen(dir, &h);
        if (ret != COS_OK) {
            COS_LOG_ERR(CBSV_LOGSTR, "Cbsv dir open failed:%s", dir);
            return ret;
        }
        char name[CBSV_PATH_LEN];
        stru_COS_FILE_INFO inf{};
        while (Cos_DirRead(h, name, sizeof(name), &inf) == COS_OK) {
            if (inf.ucFileType != EN_COS_FILE_TYPE_REG) continue;
            char base[CBSV_PATH_LEN];
            Cbsv_GetBaseName(name, base);
            uint32_t n = 0;
            // Passing no bad flag counts "<n>.data.bad" as well, so a set-aside number stays
            // taken, e.g. 1.data and 2.data.bad give 3.
            if (Cbsv_ParseDataName(base, &n, nullptr)) {
                if (n > max) max = n;
            } else if (strstr(base, ".data") != nullptr) {
                COS_LOG_DBG(CBSV_LOGSTR, "Cbsv get file info fail, %s", base);
            }
        }
        Cos_DirClose(h);
    } else if (Cos_DirMake(dir, CBSV_DIR_MODE) != COS_OK) {
        COS_LOG_ERR(CBSV_LOGSTR, "Cbsv dir open failed:%s", dir);
        return COS_ERR;
    }
    // The next number would wrap to 0, so the camera and day get no new file.
    if (max == UINT32_MAX) {
        COS_LOG_ERR(CBSV_LOGSTR, "Cbsv get file name fail, numbers used up: %s", dir);
        return COS_ERR;
    }
    *puiNum = max + 1;
    // A path too long for the buffer is emptied, which TaskProc treats as having no file.
    if (snprintf(pucPath, CBSV_PATH_LEN, "%s/%u.data", dir, *puiNum) >= static_cast<int>(CBSV_PATH_LEN)) {
        COS_LOG_ERR(CBSV_LOGSTR, "Cbsv get file name fail, path too long: %s", dir);
        pucPath[0] = '\0';
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Cbsv_GetLastTimeStamp(const stru_COS_SYSTIME *pstDay, int32_t iCam, uint32_t uiNum, uint32_t *puiStamp) {
    if (pstDay == nullptr || puiStamp == nullptr) return COS_ERR_PARAM;
    *puiStamp = 0;
    char dir[CBSV_PATH_LEN], path[CBSV_PATH_LEN + 16];
    CamFolder(pstDay, iCam, dir);
    snprintf(path, sizeof(path), "%s/%u.data", dir, uiNum);
    if (!Cos_FileIsExist(path)) return COS_OK;  // set aside earlier: the new file starts at 0
    // A file that cannot be made whole is renamed ".bad" and the call returns 1 with stamp 0;
    // TaskOpen does not check this result.
    if (!FinishFile(path)) return COS_ERR;
    uint32_t high = 0;
    uint32_t last = 0;
    // The new file starts one step after the last stamp, e.g. 4000 gives 4040; when the last time
    // cannot be read the stamp stays 0.
    if (Merd_GetFileLastTime(path, &last, &high) == COS_OK) {
        *puiStamp = last + CBSV_STAMP_STEP;
        COS_LOG_INFO(CBSV_LOGSTR, "Cbsv file read over,fileid:%s,laststamp:%u", path, last);
    }
    return COS_OK;
}
