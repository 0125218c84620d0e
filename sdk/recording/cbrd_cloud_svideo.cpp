// Short-video cloud upload: once a local day is over, each camera's folder
// of that day ("<cache>/shortvideo/YYYYMMDD/<cam>") becomes one cloud event
// of type 4: the day picture "1.jpg", then the data files in number order
// through a slicer, then the event information; the folder is removed only
// when every slice was confirmed (or it held no data file at all), so a
// failed upload is tried again at the next start.
//
// Threads: everything runs on "Cbrd_CloudMgr" except the slice-events
// callback on "MecsChan", which finds the task by id under g_sv.mu and only
// touches its atomics (state, slice count) and its cloud event's texts.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "cbrd.h"
#include "cbrd_cloud.h"
#include "cbrd_int.h"
#include "cbsv.h"
#include "cos_file.h"
#include "cos_log.h"
#include "cos_thread.h"
#include "itrd_json.h"
#include "mecf.h"
#include "medt_vstream.h"
#include "merd_data.h"

namespace fs = std::filesystem;

namespace {

constexpr int64_t kDay = 86400;
// Two days less one second. A day whose midnight lies more than that before now has been over for
// more than a day, so its upload begins without the random delay.
constexpr int64_t kLateS = 172799;          // a day older than this starts at once
// Together with kDelaySpanS, a day that has just ended waits 3600 + (random % 18000) seconds
// before its upload starts, from one hour up to six hours less a second.
constexpr uint32_t kDelayBaseS = 3600;
constexpr uint32_t kDelaySpanS = 18000;
constexpr int64_t kInitBackS = 259200;      // the first day: three days back
// Four days less one second. At start this keeps, outside clock changes, exactly the folders from
// three days back onward, which is where nextDay begins.
constexpr int64_t kInitKeepS = 345599;      // older day folders are removed at start
// The not-supported warning is written at most once per 30 minutes.
constexpr int64_t kNoSupportLogS = 1800;
// Each frame end adds 40 ms to the recorded duration, so 250 frames count as 10 seconds.
constexpr uint32_t kFrameMs = 40;
// Largest packet read at once; it stays below the 1536-byte buffer in ProcUpload.
constexpr uint32_t kReadMax = 1504;

struct SvMgr {
    std::mutex mu;                         // the task pointer against the callback
    stru_CBRD_SVIDEO_TASK *task = nullptr; // written by the manager thread under mu
    // Local midnight of the next day to upload. That day is taken only after the following
    // midnight has passed.
    int64_t nextDay = 0;
    // Starts far in the past so the first check logs at once without the subtraction overflowing.
    int64_t lastNoSupportLog = INT64_MIN / 2;
    // When set, start delays use this fixed seed instead of the tick count, so they repeat.
    bool seedSet = false;
    uint32_t seed = 0;
    // Ids start at 1 and reach the client as the callback's user value. A callback for a closed
    // task carries an id that no longer matches and stops.
    uint64_t nextId = 1;
    std::set<std::pair<int64_t, uint32_t>> kept;  // (day midnight, camera) left for the next start
    // Description of the last data file opened, carried across tasks. It is compared byte by byte
    // to decide whether a new file starts a new slice.
    struct_MEDT_AV_DES lastDes{};
};
SvMgr g_sv;

std::string Root() {
    const char *cache = Cos_GetCachePath();
    return std::string(cache != nullptr ? cache : ".") + "/shortvideo";
}
std::string DayName(const stru_COS_SYSTIME &d) {
    char b[16];
    std::snprintf(b, sizeof(b), "%04u%02u%02u", d.usYear, d.usMonth, d.usDay);
    return b;
}
std::string DayDir(const stru_COS_SYSTIME &d) { return Root() + "/" + DayName(d); }
std::string CamDir(const stru_COS_SYSTIME &d, uint32_t cam) { return DayDir(d) + "/" + std::to_string(cam); }

// Converts a time to its calendar date with the clock fields zeroed, so the result names the day
// for DayName and Cbrd_CloudLocalMidnight.
stru_COS_SYSTIME DateOf(int64_t t) {
    stru_COS_SYSTIME s{};
    Cos_TimetoSysTime(&t, &s);
    s.usHour = s.usMinute = s.usSecond = 0;
    return s;
}
// The local midnight that ends the day of a midnight (23, 24 or 25 hours on).
int64_t NextMidnight(int64_t llMidnight) {
    // Adding a day and a half lands near noon of the next day whatever the day's length, and
    // taking that date's midnight removes the offset. A midnight M gives M + 86400 on an ordinary
    // day.
    return Cbrd_CloudLocalMidnight(DateOf(llMidnight + kDay + kDay / 2));
}

// Accepts 1 to 9 decimal digits, so the value stays below 10^9 and fits 32 bits. Leading zeros are
// accepted; anything else, even a sign, is rejected.
bool ParseNum(const std::string &s, uint32_t *out) {
    if (s.empty() || s.size() > 9) return false;
    uint32_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<uint32_t>(c - '0');
    }
    *out = v;
    return true;
}

// symlink_status does not follow links, so a link to a folder or file counts as neither, and a
// status error counts as no match.
bool IsDir(const fs::directory_entry &e) {
    std::error_code ec;
    return e.symlink_status(ec).type() == fs::file_type::directory;
}
bool IsFile(const fs::directory_entry &e) {
    std::error_code ec;
    return e.symlink_status(ec).type() == fs::file_type::regular;
}

// Gives an empty string when the task has no event or the event has no eid, so the result can go
// straight into logs and JSON.
const char *Eid(const stru_CBRD_SVIDEO_TASK *t) {
    const char *eid = t->hEvent != nullptr ? Mecs_EventGetEid(t->hEvent) : nullptr;
    return eid != nullptr ? eid : "";
}

// Reader id 0 means no open file. The id is set back to 0 after closing, so a second call does
// nothing.
void CloseReader(stru_CBRD_SVIDEO_TASK *t) {
    if (t->uiReader != 0) Merd_CloseDataReader(t->uiReader);
    t->uiReader = 0;
}

// Releases reader, event and slicer, then the task. Callers that want the cloud event removed call
// Mecs_DelEvent before this.
void FreeTask(stru_CBRD_SVIDEO_TASK *t) {
    CloseReader(t);
    if (t->hEvent != nullptr) Cbrd_CloudFreeEvent(t->hEvent);
    if (t->hStream != nullptr) Cbrd_StreamClose(t->hStream);
    delete t;
}

// The slicer's size from the camera's stream, else from the first data file.
bool VideoSize(stru_CBRD_SVIDEO_TASK *t, uint32_t *w, uint32_t *h) {
    struct_MEDT_VIDEO_DES v{};
    if (Medt_VStream_GetStreamInfo(static_cast<int32_t>(t->uiCam), 0, &v) == COS_OK && v.uiWidth != 0 &&
        v.uiHeight != 0) {
        *w = v.uiWidth;
        *h = v.uiHeight;
        return true;
    }
    char path[CBSV_PATH_LEN] = {};
    uint32_t num = 0;
    // Number 0 asks for the lowest-numbered data file above 0.
    if (Cbrd_Cloud_SVideoGetFile(t->uiCam, &t->stDay, path, &num) != 0) {
        // No data file: no slice will be made, any size does.
        *w = 640;
        *h = 480;
        return true;
    }
    // When the open fails or the size is missing, the result is false and ProcStart leaves the
    // slicer unopened, trying again on the next pass.
    const uint32_t r = Merd_OpenDataReader(path, 1);
    if (r == 0) return false;
    struct_MEDT_AV_DES d{};
    const bool ok = Merd_GetReaderDes(r, &d) == COS_OK && d.stVideoDes.uiWidth != 0 && d.stVideoDes.uiHeight != 0;
    Merd_CloseDataReader(r);
    *w = d.stVideoDes.uiWidth;
    *h = d.stVideoDes.uiHeight;
    return ok;
}

// Holds the task until its start time; the next pass of Cbrd_Cloud_SVideoProc then runs START.
uint32_t ProcIdle(stru_CBRD_SVIDEO_TASK *t) {
    if (Cos_Time() >= t->llStartTime) {
        t->uiState.store(EN_CBRD_SVIDEO_START, std::memory_order_release);
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD[SVideo] turn to start,camid:%d", t->uiCam);
    }
    return 0;
}

// Opens the slicer and allocates the event independently, so a failure of either is retried on the
// next pass without redoing the other. The day picture is sent once, right after the event is
// allocated. The task moves to UPLOAD only when both exist.
uint32_t ProcStart(stru_CBRD_SVIDEO_TASK *t) {
    if (t->hStream == nullptr) {
        uint32_t w = 0, h = 0;
        // The task id, not the task pointer, becomes the callback's user value, so the callback
        // can look the task up under g_sv.mu.
        if (VideoSize(t, &w, &h))
            t->hStream = Cbrd_StreamOpen(CBRD_SVIDEO_BUS, t->uiCam, w, h, &Cbrd_Cloud_SVideoSendCallback,
                                         reinterpret_cast<void *>(static_cast<uintptr_t>(t->ullId)));
    }
    if (t->hEvent == nullptr) {
        t->hEvent = Mecs_AllocEvent(CBRD_SVIDEO_BUS, t->uiType);
        if (t->hEvent == nullptr) {
            COS_LOG_ERR(CBRD_LOGSTR, "CBRD[SVideo] get event fail");
        } else {
            COS_LOG_INFO(CBRD_LOGSTR, "CBRD[SVideo] task start, cam:%d, eid:%s", t->uiCam, Eid(t));
            Cbrd_Cloud_SVideoSendJpg(t->hEvent, &t->stDay, t->uiCam);
        }
    }
    if (t->hStream != nullptr && t->hEvent != nullptr) t->uiState.store(EN_CBRD_SVIDEO_UPLOAD, std::memory_order_release);
    return 0;
}

// A file that cannot be read whole keeps the folder for the next start.
void GiveUpFile(stru_CBRD_SVIDEO_TASK *t) {
    CloseReader(t);
    t->bSkipped = true;
}

// uiFileNum holds the number of the last file taken, so each call moves on to the next higher
// number. A file that fails to open is passed over on the next call, not retried.
uint32_t OpenNextFile(stru_CBRD_SVIDEO_TASK *t) {
    char path[CBSV_PATH_LEN] = {};
    uint32_t num = t->uiFileNum;
    if (Cbrd_Cloud_SVideoGetFile(t->uiCam, &t->stDay, path, &num) != 0) {
        Cbrd_StreamSendLastData(t->hStream);
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD[SVideo] cam:%d, date:%s upload over", t->uiCam, DayName(t->stDay).c_str());
        // Nothing sent: no slice will report back, the task is done now.
        const bool none = Cbrd_StreamGetSendLen(t->hStream) == 0;
        t->uiState.store(none ? EN_CBRD_SVIDEO_DONE : EN_CBRD_SVIDEO_SENT, std::memory_order_release);
        return 0;
    }
    t->uiFileNum = num;
    t->uiReader = Merd_OpenDataReader(path, 1);
    if (t->uiReader == 0) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[SVideo] file open fail,%s", path);
        t->bSkipped = true;
        return 1;
    }
    struct_MEDT_AV_DES d{};
    // Only a slice already holding packets is ended, so the first file of a fresh slicer never
    // ends one.
    if (Merd_GetReaderDes(t->uiReader, &d) == COS_OK && Cbrd_StreamSliceSendlen(t->hStream) != 0 &&
        std::memcmp(&d, &g_sv.lastDes, sizeof(d)) != 0) {
        // A slice describes one stream: a new description starts a new slice.
        Cbrd_StreamSendLastData(t->hStream);
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD[SVideo] av des change,cam:%d", t->uiCam);
    }
    // Stored even when the description read failed, as zeros, and the next file compares against
    // that.
    g_sv.lastDes = d;
    // The slicer takes the reader's description for its slice information; a bad description keeps
    // the previous one.
    Cbrd_StreamSetParaSv(t->hStream, t->uiReader);
    t->uiEmptyReads = 0;
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD[SVideo] file open ok,handle:0x%x,fileid:%u,size:%u", t->uiReader, num,
                 ec ? 0u : static_cast<uint32_t>(size));
    return 0;
}

// Uploads one frame per pass: packets are read and sent until one ends a frame, then control
// returns to the manager loop. Nothing is read while the client is busy.
uint32_t ProcUpload(stru_CBRD_SVIDEO_TASK *t) {
    if (Cbrd_StreamNeedWaitSend(t->hStream) != 0) return 0;
    if (t->uiReader == 0) {
        const uint32_t ret = OpenNextFile(t);
        // A nonzero result, or still no reader, means the day has just finished or the file was
        // passed over.
        if (ret != 0 || t->uiReader == 0) return ret;
    }
    uint8_t buf[1536];
    for (;;) {
        uint32_t kind = 0, head = 0, pos = 0, nal = 0;
        const int32_t got = Merd_ReadOnePackect(t->uiReader, buf, kReadMax, &kind, &head, &pos, &nal);
        if (got == MERD_READ_END) {
            COS_LOG_INFO(CBRD_LOGSTR, "CBRD[SVideo] file read over,0x%x,fileid:%u", t->uiReader, t->uiFileNum);
            CloseReader(t);
            t->vSent.push_back(std::to_string(t->uiFileNum) + ".data");
            return 0;
        }
        if (got < 0) {
            COS_LOG_ERR(CBRD_LOGSTR, "CBRD[SVideo] file read fail,0x%x,fileid:%u", t->uiReader, t->uiFileNum);
            GiveUpFile(t);
            return 0;
        }
        if (got <= 1) {
            // A closed file hands out every packet: a run of empty reads means
            // it is damaged; it is left for the next start.
            if (++t->uiEmptyReads >= CBRD_SVIDEO_EMPTY_READS) {
                COS_LOG_ERR(CBRD_LOGSTR, "CBRD[SVideo] file read none packet,0x%x,fileid:%u", t->uiReader,
                            t->uiFileNum);
                GiveUpFile(t);
                return 0;
            }
            continue;
        }
        t->uiEmptyReads = 0;
        // Positions 0 and 1 begin a frame and 0 and 3 end one, so 0 is a frame in a single packet.
        // The frame's stamp and I-frame flag are read at its start and reused for its later
        // packets.
        const bool frameStart = pos == 0 || pos == 1;
        if (frameStart) {
            uint32_t frameLen = 0, high = 0, type = 0, changed = 0;
            if (Merd_GetPacketInfo(t->uiReader, &frameLen, &high, &t->uiFrameStamp, &type, &changed) == COS_OK)
                t->bFrameIFrame = type == MEDT_FRAME_TYPE_I ? 1 : 0;
        }
        // When the packet would not fit, the slice is ended first and the packet opens the next
        // slice.
        if (Cbrd_StreamSliceLenExceed(t->hStream, static_cast<uint32_t>(got)) != 0) {
            Cbrd_StreamSendLastData(t->hStream);
            COS_LOG_INFO(CBRD_LOGSTR, "CBRD[SVideo] slice end,cam:%d", t->uiCam);
        }
        const uint32_t key = kind == 1 && frameStart && t->bFrameIFrame != 0 ? 1 : 0;
        // Time is passed as 0 with the frame stamp, so slice pairs and key gaps compare stamps
        // alone.
        const uint32_t ret =
            Cbrd_StreamSendPacket(t->hStream, buf, static_cast<uint32_t>(got), 0, t->uiFrameStamp, key);
        if (ret != 0) {
            COS_LOG_ERR(CBRD_LOGSTR, "CBRD[SVideo] send packet fail,cam:%d,stream:%d", t->uiCam, 0);
            if (Cbrd_StreamIsBroken(t->hStream) != 0) {
                // The slicer takes nothing more: this day is tried again at the next start.
                GiveUpFile(t);
                t->bBroken = true;
                t->uiState.store(EN_CBRD_SVIDEO_DONE, std::memory_order_release);
            }
            return ret;
        }
        if (pos == 0 || pos == 3) {
            t->uiRecDuration += kFrameMs;
            return 0;
        }
    }
}

}  // namespace

// Fixes the seed of later start delays. Each call of Cbrd_Cloud_SVideoGetStartTime builds a new
// generator from it, so every delay then equals the first value drawn from that seed.
void Cbrd_Cloud_SVideoSeed(uint32_t uiSeed) {
    g_sv.seedSet = true;
    g_sv.seed = uiSeed;
}
int64_t Cbrd_Cloud_SVideoNextDay() { return g_sv.nextDay; }
void Cbrd_Cloud_SVideoSetNextDay(int64_t llMidnight) { g_sv.nextDay = llMidnight; }
stru_CBRD_SVIDEO_TASK *Cbrd_Cloud_SVideoCurrent() {
    std::lock_guard<std::mutex> lock(g_sv.mu);
    return g_sv.task;
}

// Sets the first day to the local midnight three days back, forgets kept folders, then deletes day
// folders older than kInitKeepS. Only 8-character names giving exactly three numbers are
// considered; other folders are not touched.
uint32_t Cbrd_Cloud_SVideoDirInit() {
    const int64_t now = Cos_Time();
    const int64_t today = Cbrd_CloudLocalMidnight(DateOf(now));
    // Half a day is added before taking the date, so the result lands inside the intended day
    // across a clock change.
    g_sv.nextDay = Cbrd_CloudLocalMidnight(DateOf(today - kInitBackS + kDay / 2));
    g_sv.kept.clear();
    const std::string root = Root();
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return 0;
    fs::directory_iterator it(root, ec);
    if (ec) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[SVideo] dir open failed:%s", root.c_str());
        return 1;
    }
    for (const auto &e : it) {
        if (!IsDir(e)) continue;
        const std::string name = e.path().filename().string();
        uint32_t y = 0, m = 0, d = 0;
        char tail = 0;
        if (name.size() != 8 || std::sscanf(name.c_str(), "%4u%2u%2u%c", &y, &m, &d, &tail) != 3) continue;
        stru_COS_SYSTIME day{};
        day.usYear = static_cast<uint16_t>(y);
        day.usMonth = static_cast<uint16_t>(m);
        day.usDay = static_cast<uint16_t>(d);
        // At 10:00, a folder three days back is 259200 + 36000 = 295200 s old and stays; one four
        // days back is 381600 s old and goes.
        if (now - Cbrd_CloudLocalMidnight(day) > kInitKeepS) {
            // Removal errors are ignored; the folder is met again at the next start.
            fs::remove_all(e.path(), ec);
            COS_LOG_INFO(CBRD_LOGSTR, "CBRD[SVideo] del shortvideo by date:%s", name.c_str());
        }
    }
    return 0;
}

// A day over for more than a day starts now; one that has just ended waits a random 1 to 6 hours.
// With the day's midnight 90000 s ago, the result is now + 3600 + (random % 18000).
int64_t Cbrd_Cloud_SVideoGetStartTime(const stru_COS_SYSTIME *pstDay) {
    const int64_t now = Cos_Time();
    if (now - Cbrd_CloudLocalMidnight(*pstDay) > kLateS) return now;
    std::mt19937 rng(g_sv.seedSet ? g_sv.seed : Cos_GetTickCount());
    return now + static_cast<int64_t>(rng() % kDelaySpanS) + kDelayBaseS;
}

// Each task gets a new id, and the day is copied with its clock fields zeroed so DayName and
// Cbrd_CloudLocalMidnight see a plain date.
stru_CBRD_SVIDEO_TASK *Cbrd_Cloud_SVideoTaskOpen(const stru_COS_SYSTIME *pstDay, uint32_t uiCam) {
    if (pstDay == nullptr) return nullptr;
    auto *t = new (std::nothrow) stru_CBRD_SVIDEO_TASK();
    if (t == nullptr) return nullptr;
    t->ullId = g_sv.nextId++;
    t->uiCam = uiCam;
    t->stDay = *pstDay;
    t->stDay.usHour = t->stDay.usMinute = t->stDay.usSecond = 0;
    t->uiType = 4;
    t->llStartTime = Cbrd_Cloud_SVideoGetStartTime(&t->stDay);
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD[SVideo] task open, cam:%d, data:%04d%02d%02d", uiCam, pstDay->usYear,
                 pstDay->usMonth, pstDay->usDay);
    return t;
}

// Runs one step of the state machine, IDLE to START to UPLOAD. SENT and DONE do nothing here;
// Cbrd_Cloud_SVideoProc handles DONE before calling this.
uint32_t Cbrd_Cloud_SVideoTaskProc(stru_CBRD_SVIDEO_TASK *t) {
    if (t == nullptr) return 2;
    switch (t->uiState.load(std::memory_order_acquire)) {
    case EN_CBRD_SVIDEO_IDLE: return ProcIdle(t);
    case EN_CBRD_SVIDEO_START: return ProcStart(t);
    case EN_CBRD_SVIDEO_UPLOAD: return ProcUpload(t);
    default: return 0;  // sent: the slice-events callback moves it on
    }
}

// Builds the event information and uploads it. Returns 1 when nothing was recorded or the object
// cannot be made, 2 when building or printing failed, and 3 when the upload is refused.
uint32_t Cbrd_Cloud_SVideoUploadInfo(stru_CBRD_SVIDEO_TASK *t) {
    if (t->uiRecDuration == 0) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[SVideo] no duration, cam:%d, data:%s", t->uiCam, DayName(t->stDay).c_str());
        return 1;
    }
    ITRD_JSON *o = iTrd_Json_CreateObject();
    if (o == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "call fun:(%s) err<%d>", "iTrd_Json_CreateObject", 0);
        return 1;
    }
    bool ok = true;
    // After the first failure, later values are deleted instead of added, since an item not added
    // belongs to no tree. This also frees the extension object when an earlier add failed.
    auto add = [&](ITRD_JSON *obj, const char *key, ITRD_JSON *v, const char *logKey) {
        if (!ok) {
            if (v != nullptr) iTrd_Json_Delete(v);
            return;
        }
        if (v == nullptr || iTrd_Json_AddItemToObject(obj, key, v) != 0) {
            COS_LOG_ERR(CBRD_LOGSTR, "failed to add item: %s", logKey);
            ok = false;
        }
    };
    const char *fn = Mecs_EventGetFileName(t->hEvent);
    // create_time is the day's date followed by six zeros for its midnight clock.
    const std::string ct = DayName(t->stDay) + "000000";
    add(o, "eid", iTrd_Json_CreateString(Eid(t)), "eid");
    add(o, "cid", iTrd_Json_CreateNumber(static_cast<double>(Cbrd_CloudGetCid())), "cid");
    add(o, "service", iTrd_Json_CreateNumber(0), "service");
    add(o, "create_time", iTrd_Json_CreateString(ct.c_str()), "create_time");
    add(o, "type", iTrd_Json_CreateNumber(4), "type");
    add(o, "store_type", iTrd_Json_CreateNumber(Mecs_EventGetStoreType(t->hEvent)), "store_type");
    add(o, "status", iTrd_Json_CreateNumber(1), "status");
    // Duration in whole seconds, rounded down, so 1999 ms gives 1.
    add(o, "time_lapse", iTrd_Json_CreateNumber(t->uiRecDuration / 1000u), "duration");
    add(o, "extension_uri", iTrd_Json_CreateString(fn != nullptr ? fn : ""), "extension_uri");
    ITRD_JSON *ext = iTrd_Json_CreateObject();
    if (ext == nullptr) {
        if (ok) COS_LOG_ERR(CBRD_LOGSTR, "failed to create object(extension)");
        ok = false;
    } else {
        add(ext, "camid", iTrd_Json_CreateNumber(t->uiCam), "camid");
        add(o, "extension", ext, "extension");
    }
    // Size counts every reported slice at full slice size, filler included, so three slices of
    // 524288 give 1572864.
    add(o, "size",
        iTrd_Json_CreateNumber(static_cast<double>(t->uiSliceCount.load()) * Cbrd_StreamGetSliceSize(t->hStream)),
        "size");
    char *text = ok ? iTrd_Json_Print(o) : nullptr;
    if (ok && text == nullptr) COS_LOG_ERR(CBRD_LOGSTR, "failed to print");
    // The tree is freed whether or not printing worked. The text is used and freed after this, so
    // it does not depend on the tree.
    iTrd_Json_Delete(o);
    if (text == nullptr) return 2;
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD_TASK[SVideo] upload event info: %s", text);
    const uint32_t ret = Mecs_UploadEvent(text, static_cast<uint32_t>(std::strlen(text)));
    iTrd_Json_Free(text);
    return ret == 0 ? 0 : 3;
}

// Uploads the event information when possible, deletes the event when it would stay empty, frees
// the task and then decides what happens to the folder. Fields are copied out first because
// FreeTask deletes the task.
uint32_t Cbrd_Cloud_SVideoTaskClose(stru_CBRD_SVIDEO_TASK *t) {
    if (t == nullptr) return 2;
    CloseReader(t);
    const bool hadData = t->uiRecDuration != 0;
    uint32_t info = 1;
    if (t->hEvent != nullptr && !t->bBroken) info = Cbrd_Cloud_SVideoUploadInfo(t);
    // Done when what was read reached the cloud, or there was nothing to send.
    const bool done = !t->bBroken && (hadData ? info == 0 : true);
    // An event that gets no information would stay empty for ever.
    if (t->hEvent != nullptr && (!hadData || info != 0)) Mecs_DelEvent(Eid(t));
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD[SVideo] task close, cam:%d, data:%04d%02d%02d,eid:%s", t->uiCam, t->stDay.usYear,
                 t->stDay.usMonth, t->stDay.usDay, Eid(t));
    const stru_COS_SYSTIME day = t->stDay;
    const uint32_t cam = t->uiCam;
    const bool skipped = t->bSkipped;
    const std::vector<std::string> sent = t->vSent;
    FreeTask(t);
    // With files 1, 2 and 3 and file 2 unreadable, skipped is set. 1.data and 3.data are removed,
    // while 2.data and 1.jpg stay, and the day and camera go into kept so Cbrd_Cloud_SVideoGetDir
    // passes over them.
    if (done && !skipped) {
        Cbrd_Cloud_SVideoDelFile(&day, cam);
    } else {
        // Files sent go; unreadable ones (and the picture) stay for the next start.
        if (done) {
            std::error_code ec;
            for (const std::string &name : sent) fs::remove(CamDir(day, cam) + "/" + name, ec);
        }
        // Entries are cleared only by Cbrd_Cloud_SVideoDirInit and Cbrd_Cloud_SVideoDestroy.
        g_sv.kept.insert({Cbrd_CloudLocalMidnight(day), cam});
    }
    return 0;
}

// Runs on the client's thread for each reported slice. The lock is held throughout, and the
// manager clears g_sv.task under the same lock before freeing a task, so t stays valid here. A
// mismatched id means the slice belongs to a task already closed.
uint32_t Cbrd_Cloud_SVideoSendCallback(void *pvTask, const stru_MECS_SLICE_TIME * /*pstTimes*/, ITRD_JSON **ppstOut) {
    if (ppstOut == nullptr) return 2;
    const uint64_t id = reinterpret_cast<uintptr_t>(pvTask);
    std::lock_guard<std::mutex> lock(g_sv.mu);
    stru_CBRD_SVIDEO_TASK *t = g_sv.task;
    if (t == nullptr || t->ullId != id) return 2;  // the task is gone
    ITRD_JSON *arr = iTrd_Json_CreateArray();
    if (arr == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "call fun:(%s) err<%d>", "iTrd_Json_CreateArray", 0);
        return 1;
    }
    // Slices are numbered from 1 in the order the callback runs. The count advances even when the
    // entry object cannot be built.
    const uint32_t index = t->uiSliceCount.fetch_add(1, std::memory_order_acq_rel) + 1;
    ITRD_JSON *o = iTrd_Json_CreateObject();
    if (o == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "failed to create object");
    } else {
        const struct {
            const char *key;
            ITRD_JSON *val;
        } items[] = {{"eid", iTrd_Json_CreateString(Eid(t))},
                     {"index", iTrd_Json_CreateNumber(index)},
                     {"start_position", iTrd_Json_CreateNumber(0)},
                     {"end_position", iTrd_Json_CreateNumber(0)}};
        for (const auto &i : items)
            if (i.val == nullptr || iTrd_Json_AddItemToObject(o, i.key, i.val) != 0)
                COS_LOG_ERR(CBRD_LOGSTR, "failed to add item: %s", i.key);
        if (iTrd_Json_AddItemToArray(arr, o) != 0) COS_LOG_ERR(CBRD_LOGSTR, "failed to add item to array");
    }
    // Only a task already in SENT, whose last slice has been ended, moves to DONE; callbacks
    // during UPLOAD only count slices.
    uint32_t sent = EN_CBRD_SVIDEO_SENT;
    t->uiState.compare_exchange_strong(sent, EN_CBRD_SVIDEO_DONE, std::memory_order_acq_rel);
    *ppstOut = arr;
    return 0;
}

// Sends the camera's 1.jpg, loaded whole, as the event's picture. A missing or linked file only
// gives a warning, and the task goes on without a picture.
uint32_t Cbrd_Cloud_SVideoSendJpg(MECS_EVENT hEvent, const stru_COS_SYSTIME *pstDay, uint32_t uiCam) {
    const std::string path = CamDir(*pstDay, uiCam) + "/1.jpg";
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(path, ec))) {
        COS_LOG_WARN(CBRD_LOGSTR, "CBRD[SVideo] icon none exist,%s", path.c_str());
        return 1;
    }
    unsigned char *buf = nullptr;
    uint32_t len = 0;
    if (Cos_FileLoad(path.c_str(), &buf, &len) != COS_OK || buf == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[SVideo] load icon fail,%s", path.c_str());
        return 1;
    }
    Cbrd_CloudSendPicture(CBRD_SVIDEO_BUS, hEvent, buf, len);
    free(buf);
    return 0;
}

// Any regular file counts, the picture included; a missing folder gives 0.
uint32_t Cbrd_Cloud_SVideoFileCheck(const stru_COS_SYSTIME *pstDay, uint32_t uiCam) {
    std::error_code ec;
    fs::directory_iterator it(CamDir(*pstDay, uiCam), ec);
    if (ec) return 0;
    for (const auto &e : it)
        if (IsFile(e)) return 1;
    return 0;
}

// Camera folders are tried in ascending number. The first one not kept that holds a file is
// returned, and folders found without files are removed along the way.
uint32_t Cbrd_Cloud_SVideoGetDir(const stru_COS_SYSTIME *pstDay, uint32_t *puiCam) {
    std::error_code ec;
    fs::directory_iterator it(DayDir(*pstDay), ec);
    if (ec) return 1;
    std::vector<uint32_t> cams;
    for (const auto &e : it) {
        uint32_t cam = 0;
        if (IsDir(e) && ParseNum(e.path().filename().string(), &cam)) cams.push_back(cam);
    }
    std::sort(cams.begin(), cams.end());
    const int64_t mid = Cbrd_CloudLocalMidnight(*pstDay);
    for (uint32_t cam : cams) {
        if (g_sv.kept.count({mid, cam}) != 0) continue;
        if (Cbrd_Cloud_SVideoFileCheck(pstDay, cam) != 0) {
            *puiCam = cam;
            return 0;
        }
        fs::remove_all(CamDir(*pstDay, cam), ec);
    }
    return 1;
}

// Picks the smallest data-file number above *puiNum, so successive calls walk the files in number
// order. With 3, 5 and 9 present, 3 gives 5, and 9 gives 1 (no file). A path too long for
// CBSV_PATH_LEN also counts as no file.
uint32_t Cbrd_Cloud_SVideoGetFile(uint32_t uiCam, const stru_COS_SYSTIME *pstDay, char *pucPath, uint32_t *puiNum) {
    if (pstDay == nullptr || pucPath == nullptr || puiNum == nullptr) return 2;
    const std::string dir = CamDir(*pstDay, uiCam);
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return 1;
    bool found = false;
    uint32_t best = 0;
    for (const auto &e : it) {
        if (!IsFile(e)) continue;
        uint32_t num = 0;
        bool bad = false;
        // Only "<digits>.data" is a data file; anything else stays untouched.
        if (!Cbsv_ParseDataName(e.path().filename().c_str(), &num, &bad) || bad) continue;
        if (num > *puiNum && (!found || num < best)) {
            best = num;
            found = true;
        }
    }
    if (!found) return 1;
    if (std::snprintf(pucPath, CBSV_PATH_LEN, "%s/%u.data", dir.c_str(), best) >= static_cast<int>(CBSV_PATH_LEN))
        return 1;
    *puiNum = best;
    return 0;
}

uint32_t Cbrd_Cloud_SVideoDelFile(const stru_COS_SYSTIME *pstDay, uint32_t uiCam) {
    std::error_code ec;
    fs::remove_all(CamDir(*pstDay, uiCam), ec);
    COS_LOG_INFO(CBRD_LOGSTR, "CBRD[SVideo] del shortvideo by cam:%s", std::to_string(uiCam).c_str());
    return 0;
}

uint32_t Cbrd_Cloud_SVideoDelDir(const stru_COS_SYSTIME *pstDay) {
    std::error_code ec;
    if (fs::remove_all(DayDir(*pstDay), ec) > 0)
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD[SVideo] del shortvideo by date:%s", DayName(*pstDay).c_str());
    return 0;
}

// One pass of the manager. With no task, it takes the next camera folder of the oldest pending day
// and opens a task for it. With a task, it closes the task once it is DONE and the client is idle,
// or else advances it one step. A day with no camera left is removed, and nextDay moves on one day
// per pass.
uint32_t Cbrd_Cloud_SVideoProc() {
    stru_CBRD_SVIDEO_TASK *t = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_sv.mu);
        t = g_sv.task;
    }
    if (t == nullptr) {
        const int64_t now = Cos_Time();
        if (Mecf_ModuleIsSupportCloud(CBRD_SVIDEO_BUS) == 0) {
            if (now - g_sv.lastNoSupportLog > kNoSupportLogS) {
                g_sv.lastNoSupportLog = now;
                COS_LOG_WARN(CBRD_LOGSTR, "CBRD[SVideo] not support cloud");
            }
            return 0;
        }
        // Without the start-up scan, start three days back as it would (a
        // walk from 1970, one day a pass, would only flood the log).
        if (g_sv.nextDay == 0) g_sv.nextDay = Cbrd_CloudLocalMidnight(DateOf(now - kInitBackS));
        const int64_t dayEnd = NextMidnight(g_sv.nextDay);
        // A nextDay of M waits until now passes M + 86400 on an ordinary day.
        if (now <= dayEnd) return 0;  // the day is not over
        const stru_COS_SYSTIME day = DateOf(g_sv.nextDay);
        uint32_t cam = 0;
        if (Cbrd_Cloud_SVideoGetDir(&day, &cam) != 0) {
            // Camera folders kept for the next start keep their day folder.
            bool keep = false;
            // Kept entries store the day's midnight, so comparing with nextDay finds kept cameras
            // of this day.
            for (const auto &k : g_sv.kept) keep = keep || k.first == g_sv.nextDay;
            if (!keep) Cbrd_Cloud_SVideoDelDir(&day);
            g_sv.nextDay = dayEnd;
            return 0;
        }
        t = Cbrd_Cloud_SVideoTaskOpen(&day, cam);
        if (t == nullptr) {
            COS_LOG_ERR(CBRD_LOGSTR, "CBRD[SVideo] task open fail");
            return 1;
        }
        // The new task is published under the lock and processed in this same pass.
        std::lock_guard<std::mutex> lock(g_sv.mu);
        g_sv.task = t;
    }
    if (t->uiState.load(std::memory_order_acquire) == EN_CBRD_SVIDEO_DONE) {
        // Done means confirmed: the last slices must have left the client.
        if (t->hStream != nullptr && Cbrd_StreamNeedWaitSend(t->hStream) != 0) return 0;
        {
            // The pointer is cleared before closing, so a late callback finds no task and returns
            // 2.
            std::lock_guard<std::mutex> lock(g_sv.mu);
            g_sv.task = nullptr;
        }
        Cbrd_Cloud_SVideoTaskClose(t);
        return 0;
    }
    return Cbrd_Cloud_SVideoTaskProc(t);
}

uint32_t Cbrd_Cloud_SVideoDestroy() {
    g_sv.kept.clear();  // the next start tries them again
    stru_CBRD_SVIDEO_TASK *t = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_sv.mu);
        t = g_sv.task;
        g_sv.task = nullptr;
    }
    if (t != nullptr) {
        // Stopped before its information: the next start sends the day again
        // as a new event, so this one goes.
        if (t->hEvent != nullptr) Mecs_DelEvent(Eid(t));
        // The folder is left as it is, so the next start can take the day again.
        FreeTask(t);
    }
    return 0;
}
