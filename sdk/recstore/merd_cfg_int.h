// Shared by the index and event file code only: path formatting, whole
// record files read and written by fixed-size records, and the entry-size
// alignment repair that only the manager's appends and the load run.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

#include "cos_file.h"
#include "cos_log.h"
#include "merd_cfg.h"

inline constexpr const char *MERD_CFG_NAME = "record.cfg";
inline constexpr const char *MERD_EXT_DATA = "data";
inline constexpr const char *MERD_EXT_EVENT = "event";
inline constexpr const char *MERD_EXT_JPG = "jpg";
inline constexpr const char *MERD_EXT_MP4 = "mp4";
inline constexpr const char *MERD_EXT_TMP = "tmp";
constexpr uint16_t MERD_DIR_PERM = EN_COS_FILE_PERM_USR;  // owner-only folders

// Opens of the store's own files: a link planted in their place is refused.
constexpr uint32_t MERD_CFG_FLAG_READ = EN_COS_FILE_FLAG_RD | EN_COS_FILE_FLAG_BIN;
constexpr uint32_t MERD_CFG_FLAG_RW = EN_COS_FILE_FLAG_RD | EN_COS_FILE_FLAG_WR | EN_COS_FILE_FLAG_BIN |
                                      EN_COS_FILE_FLAG_NOFOLLOW;
constexpr uint32_t MERD_CFG_FLAG_APPEND = EN_COS_FILE_FLAG_APPEND | EN_COS_FILE_FLAG_BIN | EN_COS_FILE_FLAG_NOFOLLOW;
constexpr uint32_t MERD_CFG_FLAG_NEW = EN_COS_FILE_FLAG_CREATE | EN_COS_FILE_FLAG_BIN | EN_COS_FILE_FLAG_NOFOLLOW;

// Formats a path into a MERD_PATH_LEN buffer; false (and logged) when it
// would not fit.
bool Merd_PathFormat(char *pucOut, const char *pucFormat, ...) __attribute__((format(printf, 2, 3)));
// "<dir>/record.cfg".
inline bool Merd_CfgIndexPath(const char *pucDir, char *pucOut) {
    return Merd_PathFormat(pucOut, "%s/%s", pucDir, MERD_CFG_NAME);
}

// The whole bytes of an index or event file: its head, then the records.
std::vector<uint8_t> Merd_CfgFileBytes(const void *pvRecords, size_t uiBytes);
// Size of an existing file; false when it cannot be opened.
bool Merd_CfgFileSize(const char *pucPath, uint32_t *puiSize);
// Reads exactly the length at the offset; false otherwise.
bool Merd_CfgReadAt(const char *pucPath, uint32_t uiOffset, void *pvBuf, uint32_t uiLen);
// Writes the bytes in place at the offset of an existing file.
bool Merd_CfgWriteAt(const char *pucPath, uint32_t uiOffset, const void *pvBuf, uint32_t uiLen);

// Record files: a head, then records of a fixed size that end in the marker.
inline bool Merd_CfgRecordOk(const void *pvRec, uint32_t uiSize) {
    uint32_t end = 0;
    memcpy(&end, static_cast<const uint8_t *>(pvRec) + uiSize - 4, 4);
    return end == MERD_CFG_END;
}
// Walks the whole records of a file from the first, one read for the file:
// visit(record bytes, offset) returns true to stop. Ends quietly at a torn
// tail; a damaged record ends the walk with false in *pbDamaged. 1 when the
// file cannot be read.
template <class Visit>
uint32_t Merd_CfgWalk(const char *pucPath, uint32_t uiRecSize, bool *pbDamaged, Visit visit);
// Offset just past the last whole record with a good marker (the head when
// none), and that record (when given). Read-only.
bool Merd_CfgLastGood(const char *pucPath, uint32_t uiRecSize, void *pvRec, uint32_t *puiEnd);
// Manager and load only: cuts a record file after its last whole good
// record, so that appends stay aligned. 0, or 1 when it cannot be cut.
uint32_t Merd_CfgCutTail(const char *pucPath, uint32_t uiRecSize, void *pvLast);
// Manager and load only: appends one record after cutting a torn tail.
uint32_t Merd_CfgAppendRecord(const char *pucPath, const void *pvRec, uint32_t uiRecSize);

// Decimal day name of 8 digits; false otherwise.
bool Merd_DayNameValue(const char *pucName, uint32_t *puiValue);
// Offset of the (last) entry of a data file number in a day index, 0 when
// none; the entry goes out. Read-only.
uint32_t Merd_CfgDateFindEntry(const char *pucIndexPath, uint32_t uiFileNum, stru_MERD_DATE_ENTRY *pstEntry);
// Next free data file number of a day: above the last entry's number, with
// neither data nor event file present.
uint32_t Merd_CfgNextFileNum(const char *pucDayPath, const stru_MERD_DATE_ENTRY *pstLast);

// Closes an event file left open (as Merd_CfgLoadEvent); *pbClosed tells
// whether a default stop was appended and the entry's stop set.
uint32_t Merd_CfgLoadEventEx(const char *pucDayPath, stru_MERD_DATE_ENTRY *pstEntry, bool *pbClosed);

// ---- implementation of the walk ----
template <class Visit>
uint32_t Merd_CfgWalk(const char *pucPath, uint32_t uiRecSize, bool *pbDamaged, Visit visit) {
    *pbDamaged = false;
    COS_FILE h = nullptr;
    if (Cos_FileOpen(pucPath, MERD_CFG_FLAG_READ, &h) != COS_OK) return COS_ERR;
    uint8_t head[MERD_CFG_HEAD_LEN];
    uint32_t n = sizeof(head);
    if (Cos_FileRead(h, head, &n) != COS_OK || n != sizeof(head)) {
        Cos_FileClose(h);
        COS_LOG_ERR(MERD_LOGSTR, "Check Base:%s Err ", pucPath);
        return COS_ERR;
    }
    uint8_t rec[96];
    uint32_t offset = MERD_CFG_HEAD_LEN;
    for (;;) {
        n = uiRecSize;
        if (Cos_FileRead(h, rec, &n) != COS_OK || n != uiRecSize) break;
        if (!Merd_CfgRecordOk(rec, uiRecSize)) {
            *pbDamaged = true;
            break;
        }
        if (visit(static_cast<const void *>(rec), offset)) break;
        offset += uiRecSize;
    }
    Cos_FileClose(h);
    return COS_OK;
}
