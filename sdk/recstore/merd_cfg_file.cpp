// File helpers of the index and event files: paths, positioned reads and
// writes, appends and the cut of a torn tail. No state, no locks; each call
// opens and closes its file. Writes open with links refused.
#include <cstdarg>

#include "cos_str.h"
#include "merd_cfg_int.h"

bool Merd_PathFormat(char *pucOut, const char *pucFormat, ...) {
    va_list args;
    va_start(args, pucFormat);
    int n = Cos_VVsnprintf(pucOut, MERD_PATH_LEN, pucFormat, args);
    va_end(args);
    // A count that is negative or reaches MERD_PATH_LEN means the path and its terminator did not
    // fit; the buffer is emptied so no cut-off path is left behind.
    if (n < 0 || n >= static_cast<int>(MERD_PATH_LEN)) {
        pucOut[0] = '\0';
        COS_LOG_ERR(MERD_LOGSTR, "path too long (%s)", pucFormat);
        return false;
    }
    return true;
}

namespace {

// Runs the body on the open handle, then always closes it. A failed close turns a successful body
// into false, so a write whose close fails is reported as failed.
template <class Body>
bool WithFile(const char *path, uint32_t flags, Body body) {
    COS_FILE h = nullptr;
    if (Cos_FileOpen(path, flags, &h) != COS_OK) return false;
    bool ok = body(h);
    if (Cos_FileClose(h) != COS_OK) ok = false;
    return ok;
}

}  // namespace

bool Merd_CfgFileSize(const char *pucPath, uint32_t *puiSize) {
    return WithFile(pucPath, MERD_CFG_FLAG_READ, [&](COS_FILE h) { return Cos_FileSize(h, puiSize) == COS_OK; });
}

bool Merd_CfgReadAt(const char *pucPath, uint32_t uiOffset, void *pvBuf, uint32_t uiLen) {
    return WithFile(pucPath, MERD_CFG_FLAG_READ, [&](COS_FILE h) {
        uint32_t n = uiLen;
        // The offset goes to the seek as a signed 32-bit value. A short read, such as one that
        // stops at end of file, counts as a failure.
        return Cos_FileSeek(h, EN_COS_FILE_SEEK_SET, static_cast<int32_t>(uiOffset)) == COS_OK &&
               Cos_FileRead(h, pvBuf, &n) == COS_OK && n == uiLen;
    });
}

bool Merd_CfgWriteAt(const char *pucPath, uint32_t uiOffset, const void *pvBuf, uint32_t uiLen) {
    return WithFile(pucPath, MERD_CFG_FLAG_RW, [&](COS_FILE h) {
        uint32_t n = uiLen;
        // Success needs the full length written and then flushed.
        return Cos_FileSeek(h, EN_COS_FILE_SEEK_SET, static_cast<int32_t>(uiOffset)) == COS_OK &&
               Cos_FileWrite(h, pvBuf, &n) == COS_OK && n == uiLen && Cos_FileFlush(h) == COS_OK;
    });
}

// Appends to a file that exists.
static bool AppendToFile(const char *pucPath, const void *pvBuf, uint32_t uiLen) {
    // A missing file is reported as a failure here rather than being opened for append.
    if (!Cos_FileIsExist(pucPath)) return false;
    return WithFile(pucPath, MERD_CFG_FLAG_APPEND, [&](COS_FILE h) {
        uint32_t n = uiLen;
        return Cos_FileWrite(h, pvBuf, &n) == COS_OK && n == uiLen && Cos_FileFlush(h) == COS_OK;
    });
}

bool Merd_CfgLastGood(const char *pucPath, uint32_t uiRecSize, void *pvRec, uint32_t *puiEnd) {
    uint32_t size = 0;
    // A file shorter than the head is an error. A file of exactly the head holds no records, so
    // the loop below does not run.
    if (!Merd_CfgFileSize(pucPath, &size) || size < MERD_CFG_HEAD_LEN) return false;
    uint8_t rec[96];
    // Back from the last whole record to the first one with its marker.
    for (uint32_t count = (size - MERD_CFG_HEAD_LEN) / uiRecSize; count > 0; count--) {
        // With a 16-byte head, 32-byte records and a size of 90, count starts at (90 - 16) / 32 =
        // 2. The torn 10 bytes are skipped, and the first offset read is 16 + 32 = 48.
        const uint32_t off = MERD_CFG_HEAD_LEN + (count - 1) * uiRecSize;
        if (!Merd_CfgReadAt(pucPath, off, rec, uiRecSize)) return false;
        if (Merd_CfgRecordOk(rec, uiRecSize)) {
            if (pvRec != nullptr) memcpy(pvRec, rec, uiRecSize);
            *puiEnd = off + uiRecSize;
            return true;
        }
    }
    *puiEnd = MERD_CFG_HEAD_LEN;
    // No whole record carries its marker, so the end is the head itself. The result is still true,
    // because the file was readable.
    return true;
}

uint32_t Merd_CfgCutTail(const char *pucPath, uint32_t uiRecSize, void *pvLast) {
    // The whole records from the start while each carries its marker.
    uint32_t good = MERD_CFG_HEAD_LEN;
    bool damaged = false;
    // The visitor never stops the walk, so good ends just past the last record before the first
    // torn or damaged one. Any records after a damaged one are cut as well.
    if (Merd_CfgWalk(pucPath, uiRecSize, &damaged, [&](const void *rec, uint32_t off) {
            if (pvLast != nullptr) memcpy(pvLast, rec, uiRecSize);
            good = off + uiRecSize;
            return false;
        }) != COS_OK)
        return COS_ERR;
    uint32_t size = 0;
    if (!Merd_CfgFileSize(pucPath, &size)) return COS_ERR;
    // Already aligned and undamaged: nothing is truncated and nothing is logged.
    if (size == good) return COS_OK;
    COS_LOG_WARN(MERD_LOGSTR, "File:%s cut from %u to %u", pucPath, size, good);
    return Cos_FileTrunCate(pucPath, good) == COS_OK ? COS_OK : COS_ERR;
}

uint32_t Merd_CfgAppendRecord(const char *pucPath, const void *pvRec, uint32_t uiRecSize) {
    uint32_t size = 0;
    if (!Merd_CfgFileSize(pucPath, &size)) return COS_ERR;
    if (size < MERD_CFG_HEAD_LEN) return COS_ERR;
    // The cut runs only when the bytes past the head are not a whole number of records.
    if ((size - MERD_CFG_HEAD_LEN) % uiRecSize != 0 && Merd_CfgCutTail(pucPath, uiRecSize, nullptr) != COS_OK)
        return COS_ERR;
    return AppendToFile(pucPath, pvRec, uiRecSize) ? COS_OK : COS_ERR;
}

bool Merd_DayNameValue(const char *pucName, uint32_t *puiValue) {
    // Exactly eight decimal digits, so "12345678" gives 12345678. Signs, spaces or any other
    // length are refused.
    if (pucName == nullptr || strlen(pucName) != 8) return false;
    uint32_t v = 0;
    for (int i = 0; i < 8; i++) {
        if (pucName[i] < '0' || pucName[i] > '9') return false;
        v = v * 10 + static_cast<uint32_t>(pucName[i] - '0');
    }
    *puiValue = v;
    return true;
}

uint32_t Merd_CfgNextFileNum(const char *pucDayPath, const stru_MERD_DATE_ENTRY *pstLast) {
    char data[MERD_PATH_LEN];
    char event[MERD_PATH_LEN];
    // Starts one above the last entry's number and skips every number whose data or event file
    // exists. If a path cannot be formatted, the search ends with that number.
    for (uint32_t num = pstLast->uiFileNum + 1;; num++) {
        if (!Merd_PathFormat(data, "%s/%u.%s", pucDayPath, num, MERD_EXT_DATA) ||
            !Merd_PathFormat(event, "%s/%u.%s", pucDayPath, num, MERD_EXT_EVENT))
            return num;
        if (!Cos_FileIsExist(data) && !Cos_FileIsExist(event)) return num;
    }
}
