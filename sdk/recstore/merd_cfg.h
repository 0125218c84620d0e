// The recording tree: per camera and local day a directory, the three
// "record.cfg" indexes (root, channel, day) and beside each record data file
// its event file of 96-byte records. All files are little-endian: a 16-byte
// head "100VV001", then fixed-size entries that each end in the marker
// 0x0A0D2020.
//
// One writer: only the store's manager thread and its start-up load create,
// append, rewrite, truncate, rename or remove anything under "record". The
// lookups here are read-only and safe on any thread: they use the last whole
// entry or record and change nothing; a half-written entry is skipped by its
// marker. Functions keep no state and take no lock; every call opens and
// closes what it uses. Directories are owner-only, files 0600, and files
// are opened so that a planted link is refused.
#pragma once

#include <bit>
#include <cstdint>

#include "cos_file.h"
#include "merd.h"

static_assert(std::endian::native == std::endian::little, "index and event records are stored as laid out here");

constexpr uint32_t MERD_CFG_HEAD_LEN = 16;
constexpr uint32_t MERD_CFG_END = 0x0A0D2020;
constexpr uint32_t MERD_CAM_MAX = 8;
constexpr uint32_t MERD_DAY_MIN = 20000001;       // day directories a rebuild accepts
constexpr uint32_t MERD_DAY_LIMIT = 21000000;
constexpr uint32_t MERD_DATE_NUM_MIN = 19700000;  // day numbers the date operations accept
constexpr uint32_t MERD_DATE_NUM_MAX = 99999998;

struct stru_MERD_ROOT_ENTRY {
    uint32_t uiCamId;
    uint32_t uiEnd;
};
struct stru_MERD_CHANNEL_ENTRY {
    char aucDate[12];          // "YYYYMMDD", zero filled
    uint32_t uiValid;
    uint32_t uiEnd;
};
struct stru_MERD_DATE_ENTRY {
    uint64_t ullStartTs;       // record timestamp of the file's first record
    uint32_t uiFileNum;
    uint32_t uiStartTime;      // epoch seconds
    uint32_t uiStopTime;
    uint32_t uiValid;
    uint32_t uiKeep;
    uint32_t uiEnd;
};
struct stru_MERD_EVENT {
    uint64_t ullEventId;
    uint64_t ullTs;            // record timestamp
    uint64_t ullPos;           // day number << 32 | data file number
    uint32_t uiStartFlag;      // 1 start, 0 stop or single, 2.. continuation
    uint32_t uiKind;           // 0 default, 1 session, 2 describe, 3 MP4 clip
    uint32_t uiStreamId;
    uint32_t uiTime;           // epoch seconds
    uint32_t uiDataOffset;
    uint32_t uiSignId;
    uint32_t uiValid;
    uint32_t uiProperty;
    uint32_t uiDuration;       // ms for a clip, seconds for a describe
    char aucName[32];
    uint32_t uiEnd;
};
static_assert(sizeof(stru_MERD_ROOT_ENTRY) == 8);
static_assert(sizeof(stru_MERD_CHANNEL_ENTRY) == 20);
static_assert(sizeof(stru_MERD_DATE_ENTRY) == 32);
static_assert(sizeof(stru_MERD_EVENT) == 96);

enum EN_MERD_EVENT_KIND : uint32_t {
    EN_MERD_EVENT_DEFAULT = 0,
    EN_MERD_EVENT_SESSION = 1,
    EN_MERD_EVENT_DESCRIBE = 2,
    EN_MERD_EVENT_MP4 = 3,
};

// ---- paths (buffers of MERD_PATH_LEN bytes) ----
uint32_t Merd_GetRootPath(char *pucOut);
uint32_t Merd_GetRootCheckPath(char *pucOut);
uint32_t Merd_GetChannelPath(uint32_t uiCamId, char *pucOut);
uint32_t Merd_GetChannelCheckPath(uint32_t uiCamId, char *pucOut);
// Day name "YYYYMMDD" or NULL for today.
uint32_t Merd_GetDatePath(uint32_t uiCamId, const char *pucDay, char *pucOut, uint32_t *puiDayNum);
uint32_t Merd_GetDateCheckPath(uint32_t uiCamId, const char *pucDay, char *pucOut);
uint32_t Merd_GetNowDate(uint32_t *puiDayNum, char *pucDay);
uint32_t Merd_GetDateByTime(uint32_t uiTime, char *pucDay);
uint32_t Merd_GetUiActionDate(uint32_t uiDayNum, uint32_t uiNext, uint32_t *puiOutDayNum);

// ---- index files ----
uint32_t Merd_CfgGetHeadLen();
uint32_t Merd_CfgSaveHead(const char *pucPath);
uint32_t Merd_CfgWriteHead(COS_FILE hFile);
uint32_t Merd_CfgRootAddChannel(const char *pucRootPath, const stru_MERD_ROOT_ENTRY *pstEntry);
uint32_t Merd_CfgChannelAddDate(const char *pucCamPath, const stru_MERD_CHANNEL_ENTRY *pstEntry);
uint32_t Merd_CfgDateAdd(uint32_t uiCamId, const char *pucDay, const stru_MERD_DATE_ENTRY *pstEntry);
// Rewrites the stop time of the entry of that data file, in its place.
uint32_t Merd_CfgDateSetStop(uint32_t uiCamId, uint32_t uiDayNum, uint32_t uiFileNum, uint32_t uiStopTime);
uint32_t Merd_CfgSetChannel(const char *pucCamPath, const stru_MERD_CHANNEL_ENTRY *pstEntry, uint32_t uiOffset);
// Time 0: the last whole entry; else the valid entry covering the time (or
// the last one started before it).
uint32_t Merd_CfgDateReadInfo(const char *pucIndexPath, uint32_t uiTime, stru_MERD_DATE_ENTRY *pstEntry);
uint32_t Merd_CfgDateRepair(const char *pucIndexPath, stru_MERD_DATE_ENTRY *pstEntry);
uint32_t Merd_CfgDateGetInfo(uint32_t uiCamId, uint32_t uiTime, stru_MERD_DATE_ENTRY *pstEntry);
uint32_t Merd_CfgDateGetLastInfo(const char *pucDayPath, stru_MERD_DATE_ENTRY *pstEntry);
uint32_t Merd_CfgDateGetEventPosByTime(uint32_t uiCamId, uint32_t uiTime, char *pucDayPath,
                                       stru_MERD_DATE_ENTRY *pstEntry);
uint32_t Merd_CfgGetChannelInfo(const char *pucCamPath, COS_FILE *phFile, stru_MERD_CHANNEL_ENTRY *pstEntry,
                                uint32_t *puiOffset);
// Start-up: rebuild root and channel indexes from the directories, then
// finish what an unclean stop left open.
uint32_t Merd_CfgChunkRoot(const char *pucRootPath);
uint32_t Merd_CfgChunkChannelFile(const char *pucCamPath);
uint32_t Merd_CfgLoadRoot(const char *pucRootPath);
// Removes the temporaries that killed saves left in the root, camera and day
// folders and that no running process owns.
uint32_t Merd_CfgRmvStaleTmp(const char *pucRootPath);

// ---- event files ----
uint32_t Merd_CfgEventAdd(uint32_t uiCamId, uint32_t uiTime, stru_MERD_EVENT *pstEvent, uint32_t uiNewFile,
                          char *pucDataPath);
// Appends a record of the running recording to the event file of the data
// file at the position (day number << 32 | file number), whatever the
// clock's day: the records of a file go where its frames are.
uint32_t Merd_CfgEventAddToFile(uint32_t uiCamId, uint64_t ullPos, stru_MERD_EVENT *pstEvent);
uint32_t Merd_CfgDescribeAdd(uint32_t uiCamId, uint32_t uiTime, stru_MERD_EVENT *pstEvent);
uint32_t Merd_CfgEventAddMp4(uint32_t uiCamId, uint32_t uiTime, stru_MERD_EVENT *pstEvent, uint32_t uiNewEntry);
uint32_t Merd_CfgEventSet(uint32_t uiCamId, const stru_MERD_EVENT *pstEvent);
uint32_t Merd_CfgEventSaveIcon(uint32_t uiCamId, const stru_MERD_EVENT *pstEvent, const uint8_t *pucJpeg,
                               uint32_t uiLen);
uint32_t Merd_CfgWriteEvent(const char *pucPath, uint32_t uiTime, const stru_MERD_EVENT *pstEvent);
uint32_t Merd_CfgCreateEvent(const char *pucPath, const stru_MERD_EVENT *pstEvent);
uint32_t Merd_CfgSaveEvent(const char *pucPath, const stru_MERD_EVENT *pstEvent);
uint32_t Merd_CfgEventReadInfo(const char *pucPath, uint64_t ullEventId, stru_MERD_EVENT *pstEvent,
                               uint32_t *puiOffset);
uint32_t Merd_CfgEventReadFirstInfo(const char *pucPath, stru_MERD_EVENT *pstEvent);
uint32_t Merd_CfgEventReadLastInfo(const char *pucPath, stru_MERD_EVENT *pstEvent);
uint32_t Merd_CfgEventRepair(const char *pucPath, stru_MERD_EVENT *pstEvent);
uint32_t Merd_CfgDelEvent(const char *pucPath, uint64_t ullEventId, uint32_t *puiStartFlag);
uint32_t Merd_CfgEventDelEid(uint32_t uiCamId, uint64_t ullEventId, uint64_t ullPos);
uint32_t Merd_CfgEventGetIconName(uint32_t uiCamId, uint64_t ullEventId, uint64_t ullPos, char *pucOut);
uint32_t Merd_CfgEventGetMp4Name(uint32_t uiCamId, uint64_t ullEventId, uint64_t ullPos, char *pucOut);
uint32_t Merd_CfgLoadEvent(const char *pucDayPath, stru_MERD_DATE_ENTRY *pstEntry);
// The import of a clip of the older layout ("%s/%s.mp4" and ".jpg" of the
// old directory and base name) as an MP4 clip event; the manager runs it.
uint32_t Merd_CfgCompatible320(const char *pucOldDir, const char *pucOldName, uint32_t uiCamId, uint32_t uiStreamId,
                               uint32_t uiSignId, uint32_t uiStartTime, uint32_t uiDuration);

// ---- deletion (manager thread) ----
// Sign ids: UINT32_MAX deletes everything; 0 or 1 the timing sessions and
// their slices (signs 0 and 1); any other sign only its own events. Default
// records go with their file once no valid event remains in it.
uint32_t Merd_CfgDelTime(uint32_t uiCamId, uint32_t uiSignId, uint64_t ullStart, uint64_t ullStop);
// A whole day; the channel entry's offset is the one just past it.
uint32_t Merd_CfgChannelDelDate(const char *pucDayPath, const char *pucCamPath, const stru_MERD_CHANNEL_ENTRY *pstEntry,
                                uint32_t uiOffset, uint32_t uiSignId);
uint32_t Merd_CfgDateDel(const char *pucDayPath, uint32_t uiSignId, uint64_t ullStart, uint64_t ullStop);
uint32_t Merd_CfgDateDelWhole(const char *pucDayPath, uint32_t uiSignId);
uint32_t Merd_CfgEventDelSign(const char *pucDayPath, uint32_t uiFileNum, uint32_t uiSignId, uint32_t *puiRemoved);

// Space reclaim: the oldest days over every camera, one day per step.
struct stru_MERD_RECLAIM_CAM {
    char aucPath[MERD_PATH_LEN];
    COS_FILE hFile;                    // the channel index, read on
    stru_MERD_CHANNEL_ENTRY stEntry;   // current entry
    uint32_t uiOffset;                 // just past it
    uint32_t uiAlive;
    uint32_t uiNeedNext;
};
struct stru_MERD_RECLAIM {
    uint32_t uiOpen;
    uint32_t uiCams;
    uint64_t ullNeed;
    uint64_t ullFreed;
    stru_MERD_RECLAIM_CAM astCams[MERD_CAM_MAX];
};
uint32_t Merd_CfgReclaimOpen(const char *pucRootPath, uint64_t ullNeed, stru_MERD_RECLAIM *pstJob);
// 0 when more days may follow; 1 when the job is finished.
uint32_t Merd_CfgReclaimStep(stru_MERD_RECLAIM *pstJob);
void Merd_CfgReclaimClose(stru_MERD_RECLAIM *pstJob);
uint32_t Merd_CfgRootDelOld(const char *pucRootPath, uint64_t ullNeed, uint64_t *pullFreed);
uint32_t Merd_CfgDelOldDate(const char *pucDayPath, uint64_t ullNeed, uint64_t *pullFreed, uint32_t *puiKept);
uint32_t Merd_CfgDelOldEvent(const char *pucDayPath, const char *pucIndexPath, const stru_MERD_DATE_ENTRY *pstEntry,
                             uint32_t uiOffset, uint64_t *pullFreed, uint32_t *puiProtected, uint32_t *puiInUse);

// ---- playback lookups (read only) ----
// The stop record of an event, searched from its position across files and
// days up to today; a cleared record (stop 0) while the event runs.
uint32_t Merd_CfgGetStopEventInf(uint64_t ullEventId, uint64_t ullPos, uint32_t uiSignId, uint32_t uiKind,
                                 const char *pucCamPath, stru_MERD_EVENT *pstEvent);
uint32_t Merd_CfgNextData(const char *pucCamPath, uint64_t ullPos, char *pucDataFile, uint64_t *pullNextPos,
                          uint32_t *puiEnd);
// The data file before a position: the previous number's entry, or the
// previous day's last one; 1 when that entry is missing or marked deleted.
uint32_t Merd_CfgPreData(const char *pucCamPath, uint64_t ullPos, char *pucDataFile, uint64_t *pullPrePos,
                         uint32_t *puiEnd);

// Icon and clip paths of an event ("%s/%u/%llu.%s" of its camera directory).
uint32_t Merd_GetIcon(const stru_CBRD_EVENT_INF *pstInf, char *pucOut);
uint32_t Merd_GetMp4(const stru_CBRD_EVENT_INF *pstInf, char *pucOut);
