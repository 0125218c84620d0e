// Cloud event lists: one day context per (peer, file type, day) holding the
// day's events newest first, filled from the cloud query in small
// time-bounded pages and kept in a list cache file; callers' page requests
// are queued per day and served one at a time on the player thread.
//
// Threads: requests are queued by any thread under the list mutex; the
// non-blocking step runs on the player thread; the HTTP callbacks run on
// "HttpClientThread" and touch only their own request's buffer while its
// status (an atomic) is 1; the player thread reads the buffer only after
// the status moved on. The callbacks find their request by id in the
// flight table and hold its lock while they run, and a request leaves the
// table under that lock before it is freed: a callback that the HTTP client
// took before a cancel can never run on a freed request.
//
// Lock order: hub mutex, then the lists' mutex, then the flight table's.
// Every entry here takes the hub mutex before the lists' mutex (ListLock):
// a delivery under the lists' mutex calls the list groups, which take the
// hub mutex, and the list groups queue day lists while holding it.
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <list>
#include <map>
#include <mutex>
#include <string>

#include "cbmd.h"
#include "cbmd_cdown.h"
#include "cbmd_cdown_int.h"
#include "cos_log.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "cos_platform.h"
#include "cos_sys.h"
#include "cos_thread.h"
#include "cos_types.h"
#include "fuzz/cbmd_cdown_list_fuzz.h"
#include "itrd_json.h"
#include "mecf.h"
#include "tras_addr.h"
#include "tras_http.h"

namespace {

// Log tag of the day lists and their requests.
constexpr const char *kLog = "PID_CBMD_CDOWN_LIST";
// Stamp a live Task carries from construction; FreeTask and the test entry zero it before the
// record goes, and CheckTask refuses a record without it.
constexpr uint32_t kCheck = 0xAB1287BC;
// Reply buffer size. OnRecv refuses a chunk that would make the total reach it, so at least one
// byte stays free for the terminator OnFinished writes.
constexpr uint32_t kBufLen = 10240;
// Cap on events kept for one day: AddToInfoList fails a reply that grows the list past it, and it
// is also the largest page size SearchFileListProcess accepts.
constexpr size_t kMaxEvents = 4320;
// A day without requests is saved and freed once the tick has moved more than this past its last
// use; the check runs on every 50th idle pass.
constexpr uint32_t kExpireMs = 60000;
// FindIconInfoByEid skips days not used for longer than this.
constexpr uint32_t kIconAliveMs = 50000;
// Icon info older than this, counted from when its reply was parsed, is refused.
constexpr uint32_t kIconTokenMs = 86400000;
// Sixteen '0' characters; SetTime copies exactly 16 bytes from it. Tod of such a text is
// "00000000", which never equals "000000" or "235959".
constexpr const char *kZeroTime = "0000000000000000";

// Request statuses: 0 new, 1 post in flight, 2 reply received, 4 post failed. Values from 100 up
// are final: the next pass closes the request with that status. 105 and 109 stand for service
// statuses 100 and 101 (see Cbmd_CDown_MapListStatus).
enum : uint32_t {
    ST_NEW = 0, ST_SENT = 1, ST_RECV = 2, ST_FAIL = 4,
    ST_DONE = 100, ST_NOCFG = 101, ST_ERR = 103, ST_SVC100 = 105, ST_LISTERR = 108, ST_SVC101 = 109, ST_NOCLOUD = 110,
};

// Picture name, host and header lines of an event from the reply's "pic" item, and the clock tick
// at which they were parsed.
struct IconInfo {
    uint32_t uiLastUseTime = 0;
    std::string name, host, headers;
};

// One event of a day: rec is what the list file stores, while the icon info lives in memory only
// and is lost when the day is saved.
struct Event {
    stru_CBMD_CLOUD_FILEINFO_REC rec{};
    // Freed by FreeEvent. Copying an Event copies the pointer, so only one copy may keep it
    // (DelOneDayLocal clears the original before freeing).
    IconInfo *pstIcon = nullptr;  // owned
};
using EventList = std::list<Event>;

struct DayCtxt;

// One caller's page request for a day, queued on DayCtxt::reqs. Only the front request of a day
// advances, and it may need several posts before it closes.
struct Task {
    uint32_t uiCheck = kCheck;
    // Written by the HTTP callbacks under g_flightMu and read by the player thread; the buffer is
    // read only after this has left 1.
    std::atomic<uint32_t> uiStatus{ST_NEW};
    // 1 while a first-page update inserts newer events in front of itMarker (the newest event
    // known before the update) instead of appending older ones at the back.
    uint8_t ucHaveMarker = 0;
    // When set, matching reply items are counted but not copied; the page is then taken from the
    // whole list by ServeFromList.
    uint8_t ucNoCollect = 0;
    // The page really asked for while the request is being served as a first page; 1 otherwise.
    // Close restarts the request with it.
    uint32_t uiSavedPage = 1;
    uint32_t uiHttpHandle = 0;
    // Matching events seen so far; the first (uiPageIndex - 1) * uiPageSize of them are skipped.
    uint32_t uiMatchCount = 0;
    uint32_t uiPageIndex = 1, uiPageSize = 0;
    // Id handed to the caller and key in g_flight; the HTTP callbacks receive it as their user
    // pointer.
    uint64_t lluReqId = 0;
    uint8_t aucBuf[kBufLen]{};
    uint32_t uiRecvLen = 0;
    int32_t iCameraId = -1;
    // 1 keeps only events whose status is set; 0 keeps all.
    uint32_t uiStatusFilter = 0;
    // Handed over by Deliver and cleared there, so FreeTask does not free what the receiver got.
    stru_CBMD_CLOUD_FILEINFO_REC *pstResult = nullptr;  // malloc'd, uiPageSize records
    // Useful items added by this request's posts; DropOldCache weighs it against the time they
    // span.
    uint32_t uiNewCount = 0;
    uint32_t uiListSize = 0;
    // Position in the day's std::list: inserting before it leaves it valid, and ClearMarker moves
    // it to end().
    EventList::iterator itMarker;
    DayCtxt *pstDay = nullptr;
    PFUN_CBMD_FILELIST_RETURN pfunResult = nullptr;
};

// One (peer, file type, day) context: its events newest first, the span they cover and its queue
// of requests.
struct DayCtxt {
    uint64_t llidPeerCid = 0;
    uint32_t uiFileType = 0;
    uint32_t uiLastUseTime = 0;
    // Passes the day had no request; reset by ProcessReq and at 50 by the expiry check.
    uint32_t uiIdleCount = 0;
    // 1 for today or yesterday, recomputed at each request's start: such a day can still get
    // events, so the download end follows the newest event instead of 23:59:59.
    uint32_t bNeedUpdata = 0;
    char aucDay[9]{};
    EventList events;
    // The span the list covers. A "from" whose time part is "000000" means the list reaches the
    // start of the day; a "to" of "235959" means nothing newer can come.
    char aucDownFromTime[17]{};
    char aucDownToTime[17]{};
    // Bounds of the next post, set before each SendReq.
    char aucReqFromTime[17]{};
    char aucReqToTime[17]{};
    char aucRequstUrl[128]{};
    // Page size of the first page served; later pages must use the same size, since each page's
    // bounds are counted over the same list.
    uint32_t uiFirstPageSize = 0;
    // Served in order; only the front request advances.
    std::list<Task *> reqs;
};

struct ListModule {
    // Set last by FileListInit and cleared by FileListDestory; every entry point and callback
    // checks it first.
    std::atomic<uint8_t> ucInit{0};
    stru_COS_MUTEX hMutex{};
    std::list<DayCtxt *> days;
    uint64_t lluNextId = 0;
    // Tick given to the last non-blocking step; used for expiry and for stamping icon info.
    std::atomic<uint32_t> uiClock{0};
    // Throttles the "not init" log to every 35th call.
    uint32_t uiNotInitCount = 0;
};

ListModule g_list;

// The hub mutex (when the hub made it) and then the lists' mutex.
class ListLock {
public:
    // The hub lock is released only if taking it succeeded; the lists' mutex is taken either way.
    ListLock() : hub_(Cbmd_CDown_Lock() == COS_OK) { Cos_MutexLock(&g_list.hMutex); }
    ~ListLock() {
        Cos_MutexUnLock(&g_list.hMutex);
        if (hub_) Cbmd_CDown_UnLock();
    }
    // A copy would release both locks twice.
    ListLock(const ListLock &) = delete;
    ListLock &operator=(const ListLock &) = delete;

private:
    bool hub_;
};

// Requests by id for the HTTP callbacks; its lock is held through a callback.
std::mutex g_flightMu;
// A request is in it from SendReq until FreeTask erases it; callbacks look it up by id, so one
// arriving after FreeTask finds nothing.
std::map<uint64_t, Task *> g_flight;

// ----------------------------------------------------------------- helpers

void SetTime(char *dst, const char *src) {
    // Always copies 16 bytes, so the source must have 16 readable bytes (kZeroTime, a create-time
    // field, or a literal padded with zeros as in the test entry).
    std::memcpy(dst, src, 16);
    dst[16] = '\0';
}

// The first 8 characters of day followed by hms, e.g. "20240301" and "235959" give
// "20240301235959".
void SetDayTime(char *dst, const char *day, const char *hms) { std::snprintf(dst, 17, "%.8s%s", day, hms); }

// The part after the date: "20240301235959" gives "235959", a 16-character text gives its last 8
// characters, and a text shorter than 14 gives "000000".
const char *Tod(const char *t) { return std::strlen(t) >= 14 ? t + 8 : "000000"; }

// Minutes of the day from the hour and minute digits: "20240301113000" gives 11 * 60 + 30 = 690; a
// text shorter than 12 gives 0. Digits are not checked.
uint32_t Minutes(const char *t) {
    if (std::strlen(t) < 12) return 0;
    return static_cast<uint32_t>((t[8] - '0') * 10 + (t[9] - '0')) * 60 + static_cast<uint32_t>((t[10] - '0') * 10 + (t[11] - '0'));
}

// The pointer is cleared so a second call frees nothing.
void FreeEvent(Event &e) {
    delete e.pstIcon;
    e.pstIcon = nullptr;
}

void ClearEvents(DayCtxt *d) {
    for (Event &e : d->events) FreeEvent(e);
    d->events.clear();
}

// Filter used when serving from the list: deleted events never match, a camera id of 0 or more
// must be equal, and status filter 1 drops events of status 0.
bool Matches(const Task *t, const stru_CBMD_CLOUD_FILEINFO_REC &r) {
    if (t->iCameraId >= 0 && t->iCameraId != r.iCameraId) return false;
    if (r.ucIsDel != 0) return false;
    if (t->uiStatusFilter == 1 && r.ucStatus == 0) return false;
    return true;
}

// "<cache>/cloud_vb/<cid>/list_vb/<type>/<day>.list"; SaveAndFree creates the directories on the
// way.
std::string ListPath(const DayCtxt *d) {
    char buf[512];
    std::snprintf(buf, sizeof(buf), "%s/cloud_vb/%llu/list_vb/%d/%s.list", Cos_GetCachePath(),
                  static_cast<unsigned long long>(d->llidPeerCid), static_cast<int>(d->uiFileType), d->aucDay);
    return buf;
}

// Builds a throwaway context so that both overloads share one path format; the day is cut to 8
// characters.
std::string ListPath(uint64_t cid, uint32_t type, const char *day) {
    DayCtxt d;
    d.llidPeerCid = cid;
    d.uiFileType = type;
    std::snprintf(d.aucDay, sizeof(d.aucDay), "%.8s", day);
    return ListPath(&d);
}

// Location of lists in the older 96-byte layout; LoadFromLocal reads it only when the new file is
// absent.
std::string OldListPath(const DayCtxt *d) {
    char buf[512];
    std::snprintf(buf, sizeof(buf), "%s/cloud/%llu/%d/%s.list", Cos_GetCachePath(),
                  static_cast<unsigned long long>(d->llidPeerCid), static_cast<int>(d->uiFileType), d->aucDay);
    return buf;
}

// True when the first 8 characters match today's or yesterday's local date; a failing time call
// counts as no match.
bool IsRecentDay(const char *day) {
    char now[CBMD_CDOWN_TIMESTR_LEN] = {0};
    char ago[CBMD_CDOWN_TIMESTR_LEN] = {0};
    if (Cbmd_CDown_GetNowTimeStr(now) == COS_OK && std::strncmp(now, day, 8) == 0) return true;
    if (Cbmd_CDown_GetDaysAgoTimeStr(1, ago) == COS_OK && std::strncmp(ago, day, 8) == 0) return true;
    return false;
}

// Reads a cache file of records of uiRecLen bytes (100, or 96 in the older
// layout). Records come from disk: texts are terminated here, and a file
// whose length is not the header plus whole records is refused.
void LoadFile(DayCtxt *d, const std::string &path, uint32_t uiRecLen) {
    struct stat st{};
    // No file: the list stays empty with the zero times the caller set.
    if (stat(path.c_str(), &st) != 0) return;
    COS_LOG_INFO(kLog, "DAYtask[%p] have temp file ", static_cast<void *>(d));
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f == nullptr) {
        COS_LOG_INFO(kLog, "DAYtask[%p] open file %s err", static_cast<void *>(d), path.c_str());
        // A file that cannot be opened is removed so it is not tried again.
        std::remove(path.c_str());
        return;
    }
    // Zeroed again so that a refused file leaves the day covering nothing.
    SetTime(d->aucDownFromTime, kZeroTime);
    SetTime(d->aucDownToTime, kZeroTime);
    // A 32-byte head of two times, then whole records: with 100-byte records a 332-byte file (32 +
    // 3 * 100) passes and a 333-byte one is removed.
    const bool sizeOk = st.st_size >= 32 && (st.st_size - 32) % uiRecLen == 0;
    char times[32];
    if (!sizeOk || std::fread(times, 1, 32, f) != 32) {
        COS_LOG_ERR(kLog, "DAYtask[%p] read temp file err, aucDownFromTime %s, uiReadTemp %u", static_cast<void *>(d),
                    d->aucDownFromTime, static_cast<unsigned>(st.st_size));
        std::fclose(f);
        std::remove(path.c_str());
        return;
    }
    // The head holds the download from and to times, 16 bytes each.
    SetTime(d->aucDownFromTime, times);
    SetTime(d->aucDownToTime, times + 16);
    d->aucDownFromTime[15] = d->aucDownToTime[15] = '\0';
    uint32_t uiTotal = 32;
    const stru_CBMD_CLOUD_FILEINFO_REC *last = nullptr;
    uint8_t raw[sizeof(stru_CBMD_CLOUD_FILEINFO_REC)];
    while (std::fread(raw, 1, uiRecLen, f) == uiRecLen) {
        uiTotal += uiRecLen;
        Event e;
        // Only uiRecLen bytes are copied, so the fields a 96-byte record lacks keep the zeros of
        // the value-initialised rec.
        std::memcpy(&e.rec, raw, uiRecLen);
        e.rec.aucEid[sizeof(e.rec.aucEid) - 1] = '\0';
        e.rec.aucCreateTime[sizeof(e.rec.aucCreateTime) - 1] = '\0';
        // Records of the older layout get the fields they lack: version 97, status 1, not deleted.
        if (uiRecLen != sizeof(e.rec)) {
            e.rec.ucVersion = 97;
            e.rec.ucStatus = 1;
            e.rec.ucIsDel = 0;
            e.rec.ucReserved = 0;
        }
        // Records without an id are skipped; reading goes on.
        if (e.rec.aucEid[0] == '\0') continue;
        // The first implausible record ends the load: negative camera, duration above 10000, size
        // above 1024000000, or a create time whose year differs from the day's.
        if (e.rec.iCameraId < 0 || e.rec.uiDuration > 10000 || e.rec.uiFileSize > 1024000000 ||
            std::strncmp(e.rec.aucCreateTime, d->aucDay, 4) != 0) {
            // Events kept so far stay, and the from time moves to the oldest of them, so older
            // events are asked for again; with none kept both times are zeroed.
            if (last != nullptr) {
                SetTime(d->aucDownFromTime, kZeroTime);
                std::snprintf(d->aucDownFromTime, 17, "%s", last->aucCreateTime);
            } else {
                SetTime(d->aucDownFromTime, kZeroTime);
                SetTime(d->aucDownToTime, kZeroTime);
            }
            COS_LOG_ERR(kLog, "DAYtask[%p] load, read err info", static_cast<void *>(d));
            break;
        }
        COS_LOG_ERR(kLog, "task[%p], add eid[%s],time[%s],status[%d],isdel[%d]", static_cast<void *>(d), e.rec.aucEid,
                    e.rec.aucCreateTime, e.rec.ucStatus, e.rec.ucIsDel);
        d->events.push_back(e);
        // std::list elements do not move, so this pointer stays valid while more are appended.
        last = &d->events.back().rec;
    }
    COS_LOG_ERR(kLog, "DAYtask[%p] load, read ok uiTotalSize %d", static_cast<void *>(d), static_cast<int>(uiTotal));
    std::fclose(f);
}

// Reads the day's list file, or else the older-layout file, which is then removed; its events are
// saved under the new path when the day is freed.
void LoadFromLocal(DayCtxt *d) {
    SetTime(d->aucDownFromTime, kZeroTime);
    SetTime(d->aucDownToTime, kZeroTime);
    const std::string path = ListPath(d);
    struct stat st{};
    if (stat(path.c_str(), &st) == 0) {
        LoadFile(d, path, sizeof(stru_CBMD_CLOUD_FILEINFO_REC));
        return;
    }
    const std::string old = OldListPath(d);
    if (stat(old.c_str(), &st) == 0) {
        LoadFile(d, old, 96);
        std::remove(old.c_str());
    }
}

// Writes the day to its list file, newest event first after the two times; the events are cleared
// even when saving fails, and the caller deletes the context.
void SaveAndFree(DayCtxt *d) {
    const char *cache = Cos_GetCachePath();
    // A missing cache path or one over 200 characters skips saving only.
    if (cache == nullptr || std::strlen(cache) > 200) {
        COS_LOG_WARN(kLog, "DAYtask[%p] pucLocalPath %p err", static_cast<void *>(d), static_cast<const void *>(cache));
    } else {
        const std::string base = std::string(cache) + "/cloud_vb";
        const std::string peer = base + "/" + std::to_string(d->llidPeerCid);
        const std::string lists = peer + "/list_vb";
        const std::string type = lists + "/" + std::to_string(static_cast<int>(d->uiFileType));
        // Each level is made in order; mkdir failing on an existing directory is ignored.
        for (const std::string &dir : {base, peer, lists, type}) mkdir(dir.c_str(), 0700);
        const std::string path = ListPath(d);
        Cbmd_CDown_AutoDel(EN_CBMD_CDOWN_NOTE_LIST, path.c_str());
        COS_LOG_INFO(kLog, "DAYtask[%p] save", static_cast<void *>(d));
        FILE *f = std::fopen(path.c_str(), "wb");
        if (f == nullptr) {
            COS_LOG_WARN(kLog, "DAYtask[%p] open file %s", static_cast<void *>(d), path.c_str());
        } else if (std::fwrite(d->aucDownFromTime, 1, 16, f) != 16 || std::fwrite(d->aucDownToTime, 1, 16, f) != 16) {
            COS_LOG_WARN(kLog, "DAYtask[%p] write aucDownFromTime %s", static_cast<void *>(d), path.c_str());
            std::fclose(f);
            std::remove(path.c_str());
        } else {
            for (const Event &e : d->events) {
                // A partly written record leaves a length that is not head plus whole records,
                // which LoadFile refuses and removes.
                if (std::fwrite(&e.rec, 1, sizeof(e.rec), f) != sizeof(e.rec)) {
                    COS_LOG_WARN(kLog, "DAYtask[%p] write file info %s", static_cast<void *>(d), path.c_str());
                    break;
                }
            }
            std::fclose(f);
        }
    }
    ClearEvents(d);
}

// ------------------------------------------------------------ delivering

void FreeTask(Task *t) {
    {
        std::lock_guard<std::mutex> lock(g_flightMu);
        g_flight.erase(t->lluReqId);
    }
    std::free(t->pstResult);
    t->uiCheck = 0;
    delete t;
}

// Frees a request, cancelling its post when one is in flight.
void ReleaseTask(Task *t) {
    // Only a status-1 request has a post to cancel; in any other status the callbacks ignore the
    // request.
    if (t->uiStatus.load() == ST_SENT) Tras_Httpclient_CancelAsyncRequest(t->uiHttpHandle);
    FreeTask(t);
}

// Hands the page to the caller: the count is uiListSize only for status 100, and the array is
// freed here when the status is not 100, the page is empty or no message can be made.
void Deliver(Task *t, uint32_t uiStatus) {
    const uint32_t uiCount = uiStatus == ST_DONE ? t->uiListSize : 0;
    stru_CBMD_CLOUD_FILEINFO_REC *arr = t->pstResult;
    t->pstResult = nullptr;
    if (uiStatus != ST_DONE || uiCount == 0) {
        std::free(arr);
        arr = nullptr;
    }
    const uint64_t cid = t->pstDay != nullptr ? t->pstDay->llidPeerCid : 0;
    COS_LOG_INFO(kLog, "task[%p], DAYtask[%p] send msg, llidPeerCid %llu, lluListId %llu, uiListSize %u, "
                 "pstCbmdCloudFileInfo %p, uiStatus %u",
                 static_cast<void *>(t), static_cast<void *>(t->pstDay), static_cast<unsigned long long>(cid),
                 static_cast<unsigned long long>(t->lluReqId), uiCount, static_cast<void *>(arr), uiStatus);
    // A result callback takes precedence over the message to the SA module.
    if (t->pfunResult != nullptr) {
        t->pfunResult(cid, t->lluReqId, arr != nullptr ? uiCount : 0, arr, uiStatus);
        return;
    }
    stru_COS_MSG *msg = Cos_MsgAlloc(CBMD_PID, COS_PID_SA, 0, 0, EN_CBMD_SAMSG_FILELIST);
    if (msg == nullptr) {
        std::free(arr);
        return;
    }
    if (arr != nullptr) {
        for (uint32_t i = 0; i < uiCount; ++i) {
            COS_LOG_INFO(kLog, "send eid: %s, tm: %s, stat: %d", arr[i].aucEid, arr[i].aucCreateTime, arr[i].ucStatus);
        }
    }
    Cos_MsgAddXXLSize(msg, EN_CBMD_SAMSG_KEY_PEERCID, cid);
    Cos_MsgAddXXLSize(msg, EN_CBMD_SAMSG_KEY_REQID, t->lluReqId);
    Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_COUNT, arr != nullptr ? uiCount : 0);
    // The array pointer travels in the message and is not freed here.
    Cos_MsgAddHandle(msg, EN_CBMD_SAMSG_KEY_LIST, arr);
    Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_REQSTATUS, uiStatus);
    Cos_MsgSend(msg);
}

// Every pending request of the day ends with 108 (a local deletion changed
// the list under it).
void CancelDayReqs(DayCtxt *d) {
    for (Task *t : d->reqs) {
        // Cleared before Deliver, which then sends no records with status 108.
        t->uiListSize = 0;
        Deliver(t, ST_LISTERR);
        ReleaseTask(t);
    }
    d->reqs.clear();
}

// ---------------------------------------------------------- HTTP callbacks

// The caller holds g_flightMu.
Task *CheckTask(void *pvUser) {
    if (g_list.ucInit.load() == 0) {
        COS_LOG_ERR(kLog, "not init");
        return nullptr;
    }
    // The user pointer carries the request id, not an address; the lookup is what keeps a freed
    // request from being touched.
    const auto found = g_flight.find(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pvUser)));
    Task *t = found != g_flight.end() ? found->second : nullptr;
    if (t == nullptr || t->uiCheck != kCheck) {
        COS_LOG_ERR(kLog, "task[%p] check", pvUser);
        return nullptr;
    }
    // Only a request waiting on its post is served; after OnRecv set 103, later data, finish and
    // failure are ignored.
    if (t->uiStatus.load() != ST_SENT) {
        COS_LOG_ERR(kLog, "task[%p] uiStatus %d", pvUser, static_cast<int>(t->uiStatus.load()));
        return nullptr;
    }
    return t;
}

// Appends a chunk; one that would reach kBufLen ends the request with 103, e.g. 10000 bytes held
// plus 240 new makes 10240, which is refused.
void OnRecv(const uint8_t *pucData, uint32_t uiLen, void *pvUser) {
    std::lock_guard<std::mutex> lock(g_flightMu);
    Task *t = CheckTask(pvUser);
    if (t == nullptr) return;
    if (t->uiRecvLen + uiLen < kBufLen) {
        std::memcpy(t->aucBuf + t->uiRecvLen, pucData, uiLen);
        t->uiRecvLen += uiLen;
    } else {
        COS_LOG_ERR(kLog, "task[%p] recv too many data,uiRecvLen %u, uiLen %u", pvUser, t->uiRecvLen, uiLen);
        t->uiStatus.store(ST_ERR);
    }
}

// Terminates the received text and only then sets status 2, so the player thread parses a complete
// buffer.
void OnFinished(void *pvUser) {
    std::lock_guard<std::mutex> lock(g_flightMu);
    Task *t = CheckTask(pvUser);
    if (t == nullptr) return;
    Tras_Http_DecrBuffer(t->aucBuf, t->uiRecvLen);
    t->aucBuf[t->uiRecvLen < kBufLen ? t->uiRecvLen : kBufLen - 1] = 0;
    COS_LOG_INFO(kLog, "task[%p] len %d recv %s", pvUser, static_cast<int>(t->uiRecvLen), t->aucBuf);
    t->uiStatus.store(ST_RECV);
}

// For HTTP statuses from EN_TRAS_HTTP_TIMEOUT to EN_TRAS_HTTP_CONNECT_TIMEOUT,
// Tras_SetGetCloudServAddr is called for the peer; the status 4 set then makes the next pass run
// Failed.
void OnFailed(void *pvUser, uint32_t uiStatus) {
    std::lock_guard<std::mutex> lock(g_flightMu);
    Task *t = CheckTask(pvUser);
    if (t == nullptr) return;
    COS_LOG_WARN(kLog, "task[%p] recv fail, have recv %d", pvUser, static_cast<int>(t->uiRecvLen));
    if (uiStatus >= EN_TRAS_HTTP_TIMEOUT && uiStatus <= EN_TRAS_HTTP_CONNECT_TIMEOUT && t->pstDay != nullptr) {
        Tras_SetGetCloudServAddr(t->pstDay->llidPeerCid);
    }
    t->uiStatus.store(ST_FAIL);
}

// --------------------------------------------------------------- queries

void SendReq(Task *t) {
    DayCtxt *d = t->pstDay;
    uint32_t uiService = 0;
    // Missing service type, hash or server address closes the request with 101.
    if (Mecf_GetServiceTypeByKey(d->llidPeerCid, &uiService) != COS_OK) {
        COS_LOG_ERR(kLog, "get config");
        t->uiStatus.store(ST_NOCFG);
        return;
    }
    char hash[CBMD_CDOWN_HASH_LEN] = {0};
    char host[CBMD_CDOWN_HOST_LEN] = {0};
    uint16_t port = 80;
    if (Cbmd_CDown_GetHash(d->llidPeerCid, hash) != COS_OK ||
        Cbmd_CDown_GetServerAddr(d->llidPeerCid, host, &port) != COS_OK) {
        COS_LOG_INFO(kLog, "task[%p], DAYtask[%p] get config", static_cast<void *>(t), static_cast<void *>(d));
        t->uiStatus.store(ST_NOCFG);
        return;
    }
    char body[256];
    const char *fmt = "{\"cid\":\"%llu\",\"service\":%u,\"from\":\"%s\",\"to\":\"%s\",\"hash\":\"%s\",\"type\":%d,"
                      "\"pager\":{\"page_no\":1,\"page_size\":10}}";
    std::snprintf(body, sizeof(body), fmt, static_cast<unsigned long long>(d->llidPeerCid), uiService,
                  d->aucReqFromTime, d->aucReqToTime, hash, static_cast<int>(d->uiFileType));
    // The buffer is cleared and status 1 set before registering and posting, so a callback that
    // comes at once finds both ready.
    std::memset(t->aucBuf, 0, sizeof(t->aucBuf));
    t->uiRecvLen = 0;
    t->uiStatus.store(ST_SENT);
    {
        std::lock_guard<std::mutex> lock(g_flightMu);
        // Registered before the post starts, since the callbacks find the request only through
        // this table.
        g_flight[t->lluReqId] = t;
    }
    const uint32_t ret = Tras_Httpclient_SendAsyncPostRequest(
        host, port, d->aucRequstUrl, reinterpret_cast<const uint8_t *>(body), static_cast<uint32_t>(std::strlen(body)),
        OnRecv, OnFinished, OnFailed, reinterpret_cast<void *>(static_cast<uintptr_t>(t->lluReqId)), &t->uiHttpHandle);
    // The body carries the hash: it is logged with the hash hidden.
    char shown[256];
    std::snprintf(shown, sizeof(shown), fmt, static_cast<unsigned long long>(d->llidPeerCid), uiService,
                  d->aucReqFromTime, d->aucReqToTime, "***", static_cast<int>(d->uiFileType));
    if (ret == COS_OK) {
        COS_LOG_INFO(kLog, "task[%p], DAYtask[%p] send post %s", static_cast<void *>(t), static_cast<void *>(d), shown);
    } else {
        // A post that did not start is handled like a failed reply on the next pass (Failed,
        // status 103); the request stays in g_flight until FreeTask.
        t->uiStatus.store(ST_FAIL);
        COS_LOG_ERR(kLog, "task[%p], DAYtask[%p] send req aucServerIp %s, usPort %d, "
                    "pstCbmdFileInfoCtxtNode->aucRequstUrl %s, aucSendPos %s",
                    static_cast<void *>(t), static_cast<void *>(d), host, port, d->aucRequstUrl, shown);
    }
}

// Serves the page from the list, or asks for older events when the list
// does not yet reach the start of the day.
void ServeFromList(Task *t) {
    DayCtxt *d = t->pstDay;
    // Allocated once per request, with at least one record; no memory closes the request with 108.
    if (t->pstResult == nullptr) {
        t->pstResult = static_cast<stru_CBMD_CLOUD_FILEINFO_REC *>(
            std::calloc(t->uiPageSize != 0 ? t->uiPageSize : 1, sizeof(stru_CBMD_CLOUD_FILEINFO_REC)));
        if (t->pstResult == nullptr) {
            COS_LOG_ERR(kLog, "task[%p], DAYtask[%p] malloc", static_cast<void *>(t), static_cast<void *>(d));
            t->uiStatus.store(ST_LISTERR);
            return;
        }
    }
    t->uiListSize = 0;
    t->uiMatchCount = 0;
    // Matches to pass over: page 3 of size 10 skips 20 and takes matches 21 to 30.
    const uint64_t skip = static_cast<uint64_t>(t->uiPageIndex - 1) * t->uiPageSize;
    bool full = false;
    for (const Event &e : d->events) {
        if (!Matches(t, e.rec)) continue;
        ++t->uiMatchCount;
        if (t->uiMatchCount <= skip) continue;
        t->pstResult[t->uiListSize++] = e.rec;
        if (t->uiListSize >= t->uiPageSize) {
            full = true;
            break;
        }
    }
    // Finished when the page is full or the list reaches the start of the day; a short page is
    // then the last one.
    if (full || std::strcmp(Tod(d->aucDownFromTime), "000000") == 0) {
        COS_LOG_ERR(kLog, "task[%p], DAYtask[%p] find from cache", static_cast<void *>(t), static_cast<void *>(d));
        t->uiStatus.store(ST_DONE);
        return;
    }
    // An empty list that does not reach the start of the day cannot be extended downwards: 108.
    if (d->events.empty()) {
        COS_LOG_ERR(kLog, "task[%p], DAYtask[%p] stFileInfoList err", static_cast<void *>(t), static_cast<void *>(d));
        t->uiStatus.store(ST_LISTERR);
        return;
    }
    COS_LOG_ERR(kLog, "need req more");
    // Otherwise asks for the start of the day up to the oldest known event; with the marker
    // cleared the new events are appended at the back.
    SetTime(d->aucReqToTime, d->events.back().rec.aucCreateTime);
    SetDayTime(d->aucReqFromTime, d->aucDay, "000000");
    t->ucHaveMarker = 0;
    SendReq(t);
}

// Before a first page, events at the front whose status is not 1 are dropped so they are fetched
// again; the to time then moves to the newest remaining event, or both times are zeroed when none
// is left.
void TrimHead(DayCtxt *d) {
    bool removed = false;
    while (!d->events.empty() && d->events.front().rec.ucStatus != 1) {
        FreeEvent(d->events.front());
        d->events.pop_front();
        removed = true;
    }
    if (!removed) return;
    if (d->events.empty()) {
        SetTime(d->aucDownFromTime, kZeroTime);
        SetTime(d->aucDownToTime, kZeroTime);
    } else {
        std::snprintf(d->aucDownToTime, 17, "%s", d->events.front().rec.aucCreateTime);
    }
}

void StartReq(Task *t) {
    DayCtxt *d = t->pstDay;
    // A peer without cloud service closes the request with 110.
    if (Mecf_BusBHaveCloud(d->llidPeerCid) == 0) {
        COS_LOG_ERR(kLog, "task[%p] not support", static_cast<void *>(t));
        t->uiStatus.store(ST_NOCLOUD);
        return;
    }
    // First page: after trimming, if the list does not reach 23:59:59, newer events may exist.
    // They are fetched up to the end of the day, from the newest known create time (marker at the
    // front, nothing collected, so they go in front and the page comes from the list later) or
    // from the start of the day when the list is empty.
    if (t->uiPageIndex == 1) {
        TrimHead(d);
        d->uiFirstPageSize = t->uiPageSize;
        if (std::strcmp(Tod(d->aucDownToTime), "235959") < 0) {
            COS_LOG_INFO(kLog, "req first page, cache not have lastest data aucDownToTime %s", d->aucDownToTime);
            if (!d->events.empty()) {
                SetTime(d->aucReqFromTime, d->events.front().rec.aucCreateTime);
                t->ucHaveMarker = 1;
                t->ucNoCollect = 1;
                t->itMarker = d->events.begin();
                COS_LOG_INFO(kLog, "req first page, have cache");
            } else {
                SetDayTime(d->aucReqFromTime, d->aucDay, "000000");
                t->ucHaveMarker = 0;
                COS_LOG_INFO(kLog, "req first page, have no cache");
            }
            SetDayTime(d->aucReqToTime, d->aucDay, "235959");
            SendReq(t);
            return;
        }
        COS_LOG_INFO(kLog, "req first page, cache have lastest data");
        ServeFromList(t);
        return;
    }
    // Later pages must keep the first page's size, else 108.
    if (d->uiFirstPageSize != 0 && d->uiFirstPageSize != t->uiPageSize) {
        COS_LOG_ERR(kLog, "req %u page, page size %d != %d", t->uiPageIndex, static_cast<int>(t->uiPageSize),
                    static_cast<int>(d->uiFirstPageSize));
        t->uiStatus.store(ST_LISTERR);
        return;
    }
    // No first page served yet and the list not up to the end of the day: the request is served as
    // page 1 first, keeping the asked page in uiSavedPage with status 0; Close then restarts it
    // with that page if the first page produced records.
    if (d->uiFirstPageSize == 0 && std::strcmp(Tod(d->aucDownToTime), "235959") != 0) {
        t->ucNoCollect = 1;
        t->uiSavedPage = t->uiPageIndex;
        t->uiPageIndex = 1;
        COS_LOG_ERR(kLog, "req %u page, but not have req first page, to req first page", t->uiSavedPage);
        return;
    }
    // A later page on a list already complete to the end of the day fixes the page size itself.
    if (d->uiFirstPageSize == 0) d->uiFirstPageSize = t->uiPageSize;
    COS_LOG_INFO(kLog, "req %u page, cache have lastest data", t->uiPageIndex);
    ServeFromList(t);
}

// ------------------------------------------------------------ the reply

// The event already in the list at or next to a reference entry: same
// create time and id, looked for while create times stay equal.
bool KnownFrom(const DayCtxt *d, EventList::const_iterator ref, const char *eid, const char *tm, bool towardsNewer) {
    // No reference entry: nothing counts as known.
    if (ref == d->events.end()) return false;
    auto it = ref;
    while (true) {
        // Only events sharing the create time are compared; the first different time ends the
        // search. With the test entry's list k1 12:00, k2 11:00, k3 11:00, item k2 at 11:00
        // checked from k3 towards newer finds k2 in one step.
        if (std::strcmp(it->rec.aucCreateTime, tm) != 0) return false;
        if (std::strcmp(it->rec.aucEid, eid) == 0) return true;
        if (towardsNewer) {
            if (it == d->events.begin()) return false;
            --it;
        } else {
            ++it;
            if (it == d->events.end()) return false;
        }
    }
}

// -1 unusable, -2 a service status (mapped into the request), 0 the query
// found the day complete, 1 more may exist.
int32_t AddToInfoList(Task *t) {
    DayCtxt *d = t->pstDay;
    void *vt = t;
    void *vd = d;
    const char *buf = reinterpret_cast<const char *>(t->aucBuf);
    // An empty reply cannot be parsed: -1.
    if (t->uiRecvLen == 0) return -1;
    ITRD_JSON *root = iTrd_Json_Parse(buf);
    if (root == nullptr) {
        COS_LOG_ERR(kLog, "task[%p], DAYtask[%p] recv buf %s", vt, vd, buf);
        return -1;
    }
    struct JsonFree {
        ITRD_JSON *j;
        ~JsonFree() { iTrd_Json_Delete(j); }
    } guard{root};
    int32_t iStatus = 0;
    if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(root, "status"), &iStatus) != 0) {
        COS_LOG_ERR(kLog, "task[%p], DAYtask[%p] recv buf %s get status", vt, vd, buf);
        return -1;
    }
    // A non-zero service status is stored in the request as mapped, e.g. 100 becomes 105; RecvOk
    // leaves it and the next pass closes the request with it.
    if (iStatus != 0) {
        t->uiStatus.store(Cbmd_CDown_MapListStatus(static_cast<uint32_t>(iStatus)));
        return -2;
    }
    ITRD_JSON *pager = iTrd_Json_GetObjectItem(root, "pager");
    int32_t pageNo = 0, pageSize = 0, total = 0;
    if (pager == nullptr) {
        COS_LOG_ERR(kLog, "task[%p], DAYtask[%p] recv buf %s get pager", vt, vd, buf);
        return -1;
    }
    // page_no must be present and non-zero, page_size positive; total_rows must only be present.
    if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(pager, "page_no"), &pageNo) != 0 || pageNo == 0) {
        COS_LOG_ERR(kLog, "task[%p], DAYtask[%p] recv buf %s get page_no", vt, vd, buf);
        return -1;
    }
    if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(pager, "page_size"), &pageSize) != 0 || pageSize <= 0) {
        COS_LOG_ERR(kLog, "task[%p], DAYtask[%p] recv buf %s get page_size", vt, vd, buf);
        return -1;
    }
    if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(pager, "total_rows"), &total) != 0) {
        COS_LOG_ERR(kLog, "task[%p], DAYtask[%p] recv buf %s get total_rows", vt, vd, buf);
        return -1;
    }
    ITRD_JSON *list = iTrd_Json_GetObjectItem(root, "resultList");
    if (list == nullptr) {
        COS_LOG_ERR(kLog, "task[%p], DAYtask[%p] recv buf %s get resultList", vt, vd, buf);
        return -1;
    }
    const uint32_t n = iTrd_Json_GetArraySize(list);
    // Reference point: the oldest event this query inserted before the
    // marker, or the list's oldest event.
    auto refOf = [&]() -> EventList::iterator {
        if (t->ucHaveMarker != 0) {
            if (t->itMarker == d->events.begin()) return d->events.end();
            return std::prev(t->itMarker);
        }
        return d->events.empty() ? d->events.end() : std::prev(d->events.end());
    };
    // Leading items already found among the events sharing the reference's create time are
    // skipped; the first unknown item ends this check for the rest of the reply.
    bool leading = true;
    uint32_t uiUseful = 0;
    const uint64_t skip = static_cast<uint64_t>(t->uiPageIndex - 1) * t->uiPageSize;
    for (uint32_t i = 0; i < n; ++i) {
        ITRD_JSON *it = iTrd_Json_GetArrayItem(list, static_cast<int32_t>(i));
        if (it == nullptr) {
            COS_LOG_ERR(kLog, "task[%p], DAYtask[%p] recv buf %s get list", vt, vd, buf);
            return -1;
        }
        const char *eid = nullptr;
        // An item without an id, or with one of 64 characters or more, is skipped.
        if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(it, "eid"), &eid) != 0 || eid == nullptr ||
            std::strlen(eid) >= 64) {
            COS_LOG_WARN(kLog, "task[%p], DAYtask[%p] recv buf %s, i %d get eid", vt, vd, buf, static_cast<int>(i));
            continue;
        }
        const char *ct = nullptr;
        char tm[16] = {0};
        // A missing or overlong create time leaves an empty time; the item is still added.
        if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(it, "create_time"), &ct) != 0 || ct == nullptr ||
            std::strlen(ct) >= 16) {
            COS_LOG_WARN(kLog, "task[%p], DAYtask[%p] ,i %d, aucCreateTime %s get create_time", vt, vd,
                         static_cast<int>(i), ct != nullptr ? ct : "");
        } else {
            std::snprintf(tm, sizeof(tm), "%s", ct);
        }
        if (leading) {
            auto ref = refOf();
            if (KnownFrom(d, ref, eid, tm, true)) {
                COS_LOG_INFO(kLog, "eid: %s, tm: %s", eid, tm);
                continue;
            }
            leading = false;
        }
        // During an update, meeting an event already at or after the marker means the new events
        // have reached the old list: stop.
        if (t->ucHaveMarker != 0 && KnownFrom(d, t->itMarker, eid, tm, false)) break;
        Event e;
        std::snprintf(e.rec.aucEid, sizeof(e.rec.aucEid), "%s", eid);
        std::memcpy(e.rec.aucCreateTime, tm, sizeof(tm));
        const char *ver = nullptr;
        if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(it, "version"), &ver) == 0 && ver != nullptr) {
            const size_t vl = std::strlen(ver);
            // A version of one or two characters stores its last character plus 47, e.g. "2" gives
            // 50 + 47 = 97.
            if (vl == 1 || vl == 2) e.rec.ucVersion = static_cast<uint8_t>(static_cast<uint8_t>(ver[vl - 1]) + 47);
        }
        int32_t v = 0;
        if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(it, "status"), &v) == 0) e.rec.ucStatus = static_cast<uint8_t>(v);
        v = 0;
        // A missing camid leaves camera 0.
        iTrd_Json_GetInt(iTrd_Json_GetObjectItem(iTrd_Json_GetObjectItem(it, "extension"), "camid"), &v);
        e.rec.iCameraId = v;
        if (v < 0) COS_LOG_WARN(kLog, "task[%p], DAYtask[%p] ,i %d, iCameraId %d get size", vt, vd, static_cast<int>(i), v);
        uint32_t u = 0;
        iTrd_Json_GetIntEx(iTrd_Json_GetObjectItem(it, "size"), &u);
        e.rec.uiFileSize = u;
        if (u == 0) COS_LOG_WARN(kLog, "task[%p], DAYtask[%p] ,i %d, uiFileSize %u get size", vt, vd, static_cast<int>(i), u);
        u = 0;
        iTrd_Json_GetIntEx(iTrd_Json_GetObjectItem(it, "time_lapse"), &u);
        e.rec.uiDuration = u;
        if (u == 0) COS_LOG_WARN(kLog, "task[%p], DAYtask[%p] ,i %d, uiDuration %u get size", vt, vd, static_cast<int>(i), u);
        e.rec.uiFileType = d->uiFileType;
        ITRD_JSON *pic = iTrd_Json_GetObjectItem(it, "pic");
        const char *pn = nullptr, *ph = nullptr, *phd = nullptr;
        if (pic != nullptr && iTrd_Json_GetString(iTrd_Json_GetObjectItem(pic, "name"), &pn) == 0 &&
            iTrd_Json_GetString(iTrd_Json_GetObjectItem(pic, "Host"), &ph) == 0 &&
            iTrd_Json_GetString(iTrd_Json_GetObjectItem(pic, "headers"), &phd) == 0 && pn != nullptr && ph != nullptr &&
            phd != nullptr) {
            // Icon info is kept only when name, Host and headers are all strings.
            e.pstIcon = new IconInfo{g_list.uiClock.load(), pn, ph, phd};
        }
        // Counting here keeps status 1 only under filter 1; items from a reply are never marked
        // deleted.
        if ((t->iCameraId < 0 || t->iCameraId == e.rec.iCameraId) &&
            (t->uiStatusFilter != 1 || e.rec.ucStatus == 1)) {
            ++t->uiMatchCount;
            // Counted past the skip while the page has room; copied only when collecting, so under
            // ucNoCollect uiListSize still tells how many would fit.
            if (t->uiMatchCount > skip && t->uiListSize < t->uiPageSize) {
                if (t->ucNoCollect == 0 && t->pstResult != nullptr) t->pstResult[t->uiListSize] = e.rec;
                ++t->uiListSize;
            }
        }
        // Items that make a full reply mean more may exist: all of them without a filter, else
        // those with a set status.
        if (e.rec.ucStatus != 0 || t->uiStatusFilter == 0) ++uiUseful;
        // During an update each item goes in front of the marker, keeping the reply's order;
        // otherwise it goes to the back.
        if (t->ucHaveMarker != 0) {
            d->events.insert(t->itMarker, e);
        } else {
            d->events.push_back(e);
        }
        // More than 4320 events fail the reply; the event just added stays in the list.
        if (d->events.size() > kMaxEvents) {
            COS_LOG_WARN(kLog, "task[%p], DAYtask[%p] ,i %d, list size is too lager", vt, vd, static_cast<int>(i));
            return -1;
        }
    }
    // A full reply (at least page_size items) with at least one useful item means older events may
    // follow: 1. Ten items all of status 0 under filter 1 give 0.
    if (n >= static_cast<uint32_t>(pageSize) && uiUseful > 0) {
        t->uiNewCount += uiUseful;
        return 1;
    }
    if (n < static_cast<uint32_t>(pageSize)) {
        COS_LOG_INFO(kLog, "task[%p], DAYtask[%p], uiResultListCount[%u] have down ok", vt, vd, n);
    } else {
        COS_LOG_INFO(kLog, "task[%p], DAYtask[%p], uiResultListCount[%u] uiHttpPageNum[%u] have down ok", vt, vd, n,
                     static_cast<uint32_t>(pageSize));
    }
    return 0;
}

// Recent days end the covered span at the newest event (unchanged when the list is empty); older
// days are taken as complete up to 23:59:59.
void SetDownTo(DayCtxt *d) {
    if (d->bNeedUpdata == 1) {
        if (!d->events.empty()) std::snprintf(d->aucDownToTime, 17, "%s", d->events.front().rec.aucCreateTime);
    } else {
        SetDayTime(d->aucDownToTime, d->aucDay, "235959");
    }
}

// After a first-page update that brought at least a page of useful events, decides whether to drop
// the old events instead of fetching the gap up to them. covered is the minutes spanned by the new
// events, gap the minutes from the oldest new one to the old newest; the old list stays when new +
// new * gap / covered is at most 100. E.g. 10 new over 20 minutes with a gap of 60 gives 10 + 30 =
// 40, kept; 30 over 5 minutes with the same gap gives 390, dropped.
bool DropOldCache(Task *t) {
    DayCtxt *d = t->pstDay;
    if (t->uiPageIndex != 1 || t->uiNewCount < t->uiPageSize || d->events.empty()) return false;
    auto newest = d->events.begin();
    auto oldNew = t->itMarker == d->events.begin() ? newest : std::prev(t->itMarker);
    auto diff = [](uint32_t a, uint32_t b) -> uint32_t {
        const int32_t v = static_cast<int32_t>(a) - static_cast<int32_t>(b);
        // Negative differences and those over 1440 minutes count as 0; a covered of 0 always
        // drops.
        return v < 0 || v > 1440 ? 0 : static_cast<uint32_t>(v);
    };
    const uint32_t covered = diff(Minutes(newest->rec.aucCreateTime), Minutes(oldNew->rec.aucCreateTime));
    const uint32_t gap = t->itMarker == d->events.end()
                             ? 0
                             : diff(Minutes(oldNew->rec.aucCreateTime), Minutes(t->itMarker->rec.aucCreateTime));
    if (covered != 0 && t->uiNewCount + t->uiNewCount * gap / covered <= 100) return false;
    // Dropping frees the marker and everything older, and moves the from time to the oldest
    // remaining event, so older pages are fetched again.
    SetDownTo(d);
    if (t->itMarker != d->events.end()) {
        auto first = t->itMarker;
        for (auto it = first; it != d->events.end(); ++it) FreeEvent(*it);
        d->events.erase(first, d->events.end());
    }
    if (!d->events.empty()) std::snprintf(d->aucDownFromTime, 17, "%s", d->events.back().rec.aucCreateTime);
    return true;
}

void ClearMarker(Task *t) {
    t->ucHaveMarker = 0;
    t->ucNoCollect = 0;
    // Marker reset to end() so later events are appended at the back.
    t->itMarker = t->pstDay->events.end();
}

void RecvOk(Task *t) {
    DayCtxt *d = t->pstDay;
    // Allocated if still missing, so matching items can be copied while parsing.
    if (t->pstResult == nullptr && t->uiPageSize != 0) {
        t->pstResult = static_cast<stru_CBMD_CLOUD_FILEINFO_REC *>(
            std::calloc(t->uiPageSize, sizeof(stru_CBMD_CLOUD_FILEINFO_REC)));
    }
    const int32_t r = AddToInfoList(t);
    // -2 keeps the status already mapped into the request; -1 closes it with 103.
    if (r < 0) {
        COS_LOG_ERR(kLog, "task[%p], DAYtask[%p] send msg, add have err", static_cast<void *>(t), static_cast<void *>(d));
        if (r == -1) t->uiStatus.store(ST_ERR);
        return;
    }
    // Nothing more in the queried span: without a marker the list now reaches the start of the day
    // and the page is done; during an update the new events have met the old list and the page is
    // served from the whole list.
    if (r == 0) {
        SetDownTo(d);
        if (t->ucHaveMarker == 0) {
            COS_LOG_INFO(kLog, "have down all bNeedUpdata %d", static_cast<int>(d->bNeedUpdata));
            SetDayTime(d->aucDownFromTime, d->aucDay, "000000");
            t->uiStatus.store(ST_DONE);
        } else {
            COS_LOG_INFO(kLog, "have down all,but need down all, bNeedUpdata %d", static_cast<int>(d->bNeedUpdata));
            ClearMarker(t);
            ServeFromList(t);
        }
        return;
    }
    // Walking back without a marker: a page that is not yet full asks for the stretch ending at
    // the oldest event; a full page is done, with the from time at that oldest event.
    if (t->ucHaveMarker == 0) {
        SetDownTo(d);
        if (t->uiListSize < t->uiPageSize) {
            COS_LOG_INFO(kLog, "need down, bNeedUpdata %d", static_cast<int>(d->bNeedUpdata));
            std::snprintf(d->aucDownFromTime, 17, "%s", d->events.back().rec.aucCreateTime);
            SetTime(d->aucReqToTime, d->aucDownFromTime);
            SendReq(t);
        } else {
            COS_LOG_INFO(kLog, "have down enough, bNeedUpdata %d", static_cast<int>(d->bNeedUpdata));
            std::snprintf(d->aucDownFromTime, 17, "%s", d->events.back().rec.aucCreateTime);
            t->uiStatus.store(ST_DONE);
        }
        return;
    }
    // Update with more to come: either the old events are dropped and the page served, or the next
    // post ends at the oldest newly inserted event, just in front of the marker.
    if (DropOldCache(t)) {
        ClearMarker(t);
        ServeFromList(t);
        return;
    }
    if (t->itMarker != d->events.begin()) {
        COS_LOG_INFO(kLog, "need to down all, bNeedUpdata %d", static_cast<int>(d->bNeedUpdata));
        SetTime(d->aucReqToTime, std::prev(t->itMarker)->rec.aucCreateTime);
        SendReq(t);
        return;
    }
    // A marker still at the front means the update inserted nothing, yet more was reported: 103.
    COS_LOG_ERR(kLog, "task[%p], DAYtask[%p] send msg, add have err", static_cast<void *>(t), static_cast<void *>(d));
    t->uiStatus.store(ST_ERR);
}

void Failed(Task *t) {
    DayCtxt *d = t->pstDay;
    // The request closes on the next pass with 103 and no records.
    t->uiStatus.store(ST_ERR);
    t->uiListSize = 0;
    if (t->ucHaveMarker != 0) {
        // Events of a half-finished update leave the list.
        for (auto it = d->events.begin(); it != t->itMarker; ++it) FreeEvent(*it);
        d->events.erase(d->events.begin(), t->itMarker);
    }
}

// Returns 1 when the request was closed (taken out of the day).
bool Close(Task *t) {
    // A request served as a first page for a later one (uiSavedPage not 1) that produced records
    // restarts with status 0 and its saved page, staying at the queue's front.
    if (t->uiSavedPage != 1 && t->uiListSize != 0) {
        std::memset(t->aucBuf, 0, sizeof(t->aucBuf));
        t->uiRecvLen = 0;
        t->uiMatchCount = 0;
        t->uiListSize = 0;
        t->uiNewCount = 0;
        t->uiPageIndex = t->uiSavedPage;
        t->uiSavedPage = 1;
        std::free(t->pstResult);
        t->pstResult = nullptr;
        t->ucHaveMarker = 0;
        t->ucNoCollect = 0;
        t->uiStatus.store(ST_NEW);
        COS_LOG_INFO(kLog, "task[%p] have req first page, to req %u page", static_cast<void *>(t), t->uiPageIndex);
        return false;
    }
    // Always the front, the only request ProcessReq works on.
    t->pstDay->reqs.pop_front();
    Deliver(t, t->uiStatus.load());
    FreeTask(t);
    return true;
}

// One step of the day's front request. Returns 1 for a step, or 100 once the request was closed or
// restarted, which ends the current pass of FileListUnBlockProcess.
uint32_t ProcessReq(DayCtxt *d) {
    Task *t = d->reqs.front();
    d->uiIdleCount = 0;
    d->uiLastUseTime = g_list.uiClock.load();
    const uint32_t st = t->uiStatus.load();
    if (st == ST_NEW) {
        d->bNeedUpdata = IsRecentDay(d->aucDay) ? 1 : 0;
        StartReq(t);
        return 1;
    }
    if (st == ST_RECV) {
        RecvOk(t);
        return 1;
    }
    if (st == ST_FAIL) {
        Failed(t);
        return 1;
    }
    // Status 1: still waiting for the callbacks.
    if (st == ST_SENT) return 1;
    Close(t);
    return 100;
}

// The day is compared on its first 8 characters.
DayCtxt *FindDay(uint64_t cid, uint32_t type, const char *day) {
    for (DayCtxt *d : g_list.days) {
        if (d->llidPeerCid == cid && d->uiFileType == type && std::strncmp(d->aucDay, day, 8) == 0) return d;
    }
    return nullptr;
}

}  // namespace

// Test entry: parses arbitrary reply bytes against a fixed day of three known events. The first
// byte picks the case: bit 0 recent day, bits 1 and 2 page index minus one, bits 3 to 6 page size
// minus one, bit 6 also the status filter, bit 7 camera 0; bit 1 also makes it an update with the
// marker at the front.
int32_t Cbmd_CDown_List_FuzzOne(const uint8_t *pucData, size_t size) {
    if (pucData == nullptr || size == 0) return -1;
    const uint8_t shape = pucData[0];
    ++pucData;
    --size;
    DayCtxt d;
    d.llidPeerCid = 1;
    d.uiFileType = 2;
    std::snprintf(d.aucDay, sizeof(d.aucDay), "20240301");
    d.bNeedUpdata = shape & 1;
    SetTime(d.aucDownFromTime, "20240301000000\0\0");
    SetTime(d.aucDownToTime, "20240301120000\0\0");
    static const char *const kKnown[][2] = {{"k1", "20240301120000"}, {"k2", "20240301110000"}, {"k3", "20240301110000"}};
    for (const auto &k : kKnown) {
        Event e;
        std::snprintf(e.rec.aucEid, sizeof(e.rec.aucEid), "%s", k[0]);
        std::snprintf(e.rec.aucCreateTime, sizeof(e.rec.aucCreateTime), "%s", k[1]);
        e.rec.ucStatus = 1;
        d.events.push_back(e);
    }
    Task t;
    t.pstDay = &d;
    t.uiPageIndex = 1 + ((shape >> 1) & 3);
    t.uiPageSize = 1 + ((shape >> 3) & 15);
    t.iCameraId = (shape & 0x80) != 0 ? 0 : -1;
    t.uiStatusFilter = (shape >> 6) & 1;
    t.itMarker = d.events.end();
    if ((shape & 2) != 0) {  // an update: newer events go in front of the newest known
        t.ucHaveMarker = 1;
        t.itMarker = d.events.begin();
    }
    // At most kBufLen - 1 bytes, leaving room for the terminator, as OnRecv and OnFinished do.
    t.uiRecvLen = static_cast<uint32_t>(size < kBufLen - 1 ? size : kBufLen - 1);
    std::memcpy(t.aucBuf, pucData, t.uiRecvLen);
    t.aucBuf[t.uiRecvLen] = 0;
    t.pstResult = static_cast<stru_CBMD_CLOUD_FILEINFO_REC *>(std::calloc(t.uiPageSize, sizeof(*t.pstResult)));
    const int32_t r = AddToInfoList(&t);
    // DropOldCache only after an update that may have more, the same case RecvOk uses it in.
    if (r == 1 && t.ucHaveMarker != 0) DropOldCache(&t);
    // Aborts when AddToInfoList breaks what it keeps: at most one event past the cap, no page past
    // its size, every id and time terminated.
    if (d.events.size() > kMaxEvents + 1 || t.uiListSize > t.uiPageSize) std::abort();
    for (const Event &e : d.events) {
        if (std::memchr(e.rec.aucEid, 0, sizeof(e.rec.aucEid)) == nullptr ||
            std::memchr(e.rec.aucCreateTime, 0, sizeof(e.rec.aucCreateTime)) == nullptr) {
            std::abort();
        }
    }
    ClearEvents(&d);
    std::free(t.pstResult);
    t.uiCheck = 0;
    return r;
}

// Service status to request status: 0 to 100, 100 to 105, 101 to 109, any other to 108.
uint32_t Cbmd_CDown_MapListStatus(uint32_t uiServiceStatus) {
    switch (uiServiceStatus) {
        case 0: return ST_DONE;
        case 100: return ST_SVC100;
        case 101: return ST_SVC101;
        default: return ST_LISTERR;
    }
}

uint32_t Cbmd_CDown_FileListInit() {
    // A second call succeeds without starting again.
    if (g_list.ucInit.load() != 0) {
        COS_LOG_INFO(kLog, "have init");
        return COS_OK;
    }
    // Request ids start here and rise by one per request.
    g_list.lluNextId = 115500000;
    g_list.uiClock.store(Cos_GetTickCount());
    g_list.days.clear();
    // ucInit is set only once the mutex exists.
    if (Cos_MutexCreate(&g_list.hMutex) != COS_OK) {
        COS_LOG_ERR(kLog, "create lock");
        return COS_ERR;
    }
    g_list.ucInit.store(1);
    COS_LOG_INFO(kLog, "Init ok");
    return COS_OK;
}

// Releases every queued request (posts cancelled, no result delivered), saves and frees every day,
// then clears ucInit and deletes the mutex after unlocking it.
uint32_t Cbmd_CDown_FileListDestory() {
    if (g_list.ucInit.load() == 0) {
        COS_LOG_INFO(kLog, "not init");
        return COS_OK;
    }
    {
        ListLock lock;
        for (DayCtxt *d : g_list.days) {
            COS_LOG_INFO(kLog, "DAYtask[%p] not process ok, aucDay %s", static_cast<void *>(d), d->aucDay);
            for (Task *t : d->reqs) ReleaseTask(t);
            d->reqs.clear();
            SaveAndFree(d);
            delete d;
        }
        g_list.days.clear();
    }
    g_list.ucInit.store(0);
    Cos_MutexDelete(&g_list.hMutex);
    COS_LOG_INFO(kLog, "Destory ok");
    return COS_OK;
}

// Checks the arguments, finds or creates the day (loading its list file), and queues a request; it
// returns at once with the id, and the page arrives later through pfunResult or an
// EN_CBMD_SAMSG_FILELIST message.
uint32_t Cbmd_CDown_SearchFileListProcess(uint64_t llidPeerCid, uint32_t uiFileType, int32_t iCamId,
                                          uint32_t uiPageIndex, uint32_t uiPageSize, void *pfunResult,
                                          const char *pucDay, uint32_t uiStatus, uint64_t *plluReqId) {
    if (g_list.ucInit.load() == 0) {
        COS_LOG_INFO(kLog, "not init");
        return COS_ERR;
    }
    if (pucDay == nullptr || std::strlen(pucDay) != 8) {
        COS_LOG_ERR(kLog, "pucDay %p error", static_cast<const void *>(pucDay));
        return COS_ERR;
    }
    // Page index from 1, page size from 1 to 4320.
    if (uiPageIndex == 0 || uiPageSize == 0 || uiPageSize > kMaxEvents) {
        COS_LOG_ERR(kLog, "page %u size %u", uiPageIndex, uiPageSize);
        return COS_ERR;
    }
    ListLock lock;
    DayCtxt *d = FindDay(llidPeerCid, uiFileType, pucDay);
    if (d == nullptr) {
        const char *url = Cbmd_CDown_GetCloudUrl(llidPeerCid);
        // The server URL plus the query path must fit the 128-byte field with its terminator.
        if (url == nullptr || std::strlen(url) + std::strlen("/query/v3/eventlist") >= sizeof(d->aucRequstUrl)) {
            COS_LOG_ERR(kLog, "pucServerUrl is error");
            COS_LOG_INFO(kLog, "DAYtask alloc err");
            return COS_ERR;
        }
        d = new DayCtxt;
        d->llidPeerCid = llidPeerCid;
        d->uiFileType = uiFileType;
        std::snprintf(d->aucDay, sizeof(d->aucDay), "%s", pucDay);
        std::snprintf(d->aucRequstUrl, sizeof(d->aucRequstUrl), "%s/query/v3/eventlist", url);
        LoadFromLocal(d);
        d->uiLastUseTime = g_list.uiClock.load();
        g_list.days.push_back(d);
        COS_LOG_INFO(kLog, "DAYtask[%p] alloc", static_cast<void *>(d));
    }
    Task *t = new Task;
    t->iCameraId = iCamId;
    t->uiStatusFilter = uiStatus;
    t->uiPageIndex = uiPageIndex;
    t->uiPageSize = uiPageSize;
    t->lluReqId = g_list.lluNextId++;
    t->pstDay = d;
    t->itMarker = d->events.end();
    // A null callback means the result goes out as a message.
    t->pfunResult = reinterpret_cast<PFUN_CBMD_FILELIST_RETURN>(pfunResult);
    if (plluReqId != nullptr) *plluReqId = t->lluReqId;
    d->reqs.push_back(t);
    COS_LOG_INFO(kLog, "task[%p] add to DAYtask[%p], llidPeerCid %llu, uiFileType %d, iCameraId %d, uiPageIndex %d, "
                 "uiPageSize %d, pucDay %s plluReqId = %llu",
                 static_cast<void *>(t), static_cast<void *>(d), static_cast<unsigned long long>(llidPeerCid),
                 static_cast<int>(uiFileType), iCamId, static_cast<int>(uiPageIndex), static_cast<int>(uiPageSize),
                 pucDay, static_cast<unsigned long long>(t->lluReqId));
    return COS_OK;
}

// The lists have no blocking step.
uint32_t Cbmd_CDown_FileListBlockProcess() { return 0; }

uint32_t Cbmd_CDown_FileListUnBlockProcess(uint32_t uiTick) {
    // The tick is stored even before init so the clock stays current.
    g_list.uiClock.store(uiTick);
    if (g_list.ucInit.load() == 0) {
        if (g_list.uiNotInitCount++ % 35 == 0) COS_LOG(kLog, EN_COS_LOG_LVL_WARNFILTER, "not init");
        return 0;
    }
    ListLock lock;
    uint32_t uiWork = 0;
    // Each day with requests gets one step costing 1; a closed request costs 100 and ends the pass
    // after it. Every 50th idle pass of a day costs 100 and checks expiry.
    for (auto it = g_list.days.begin(); it != g_list.days.end() && uiWork <= 99;) {
        DayCtxt *d = *it;
        if (!d->reqs.empty()) {
            uiWork += ProcessReq(d);
            ++it;
            continue;
        }
        if (++d->uiIdleCount < 50) {
            ++it;
            continue;
        }
        d->uiIdleCount = 0;
        uiWork += 100;
        // Unsigned subtraction survives tick wrap: last use 4294960000 and tick 60000 give 67296,
        // over 60000, so the day expires.
        if (uiTick - d->uiLastUseTime > kExpireMs) {
            // Erased from the list before being freed, and the iterator moves on.
            it = g_list.days.erase(it);
            SaveAndFree(d);
            delete d;
        } else {
            ++it;
        }
    }
    return uiWork;
}

// Looks through the peer's days used within the last 50 seconds; the first event with that id
// decides. No icon info or info older than a day is an error; otherwise host, name and headers are
// copied, cut to the given lengths.
uint32_t Cbmd_CDown_FindIconInfoByEid(uint64_t llidPeerCid, const char *pucEid, char *pucHost, uint32_t uiHostLen,
                                      char *pucName, uint32_t uiNameLen, char *pucHeaders, uint32_t uiHeadersLen) {
    if (g_list.ucInit.load() == 0 || pucEid == nullptr) return COS_ERR;
    ListLock lock;
    const uint32_t now = g_list.uiClock.load();
    for (DayCtxt *d : g_list.days) {
        if (d->llidPeerCid != llidPeerCid) continue;
        if (now - d->uiLastUseTime > kIconAliveMs) {
            COS_LOG_WARN(kLog, "pucEid %s DAYtask[%p] timeout %d %d, may need to free", pucEid, static_cast<void *>(d),
                         static_cast<int>(now), static_cast<int>(d->uiLastUseTime));
            continue;
        }
        for (const Event &e : d->events) {
            if (std::strcmp(e.rec.aucEid, pucEid) != 0) continue;
            if (e.pstIcon == nullptr) {
                COS_LOG_WARN(kLog, "pucEid %s have no icon info in mem", pucEid);
                return COS_ERR;
            }
            if (now - e.pstIcon->uiLastUseTime > kIconTokenMs) {
                COS_LOG_WARN(kLog, "pucEid %s token is out time %d %d", pucEid, static_cast<int>(now),
                             static_cast<int>(e.pstIcon->uiLastUseTime));
                return COS_ERR;
            }
            if (pucHost != nullptr) std::snprintf(pucHost, uiHostLen, "%s", e.pstIcon->host.c_str());
            if (pucName != nullptr) std::snprintf(pucName, uiNameLen, "%s", e.pstIcon->name.c_str());
            if (pucHeaders != nullptr) std::snprintf(pucHeaders, uiHeadersLen, "%s", e.pstIcon->headers.c_str());
            COS_LOG_INFO(kLog, "pucEid %s have get icon info from file list", pucEid);
            return COS_OK;
        }
    }
    return COS_ERR;
}

// Cancels the day's pending requests with 108, marks every matching event of the day in memory
// deleted, and marks the first matching record of the list file; it returns OK whether or not the
// id was found.
uint32_t Cbmd_CDown_DelEidLocal(uint64_t llidPeerCid, uint32_t uiFileType, const char *pucDay, const char *pucEid) {
    if (g_list.ucInit.load() == 0 || pucDay == nullptr || pucEid == nullptr || std::strlen(pucDay) < 8) return COS_ERR;
    ListLock lock;
    if (DayCtxt *d = FindDay(llidPeerCid, uiFileType, pucDay)) {
        CancelDayReqs(d);
        for (Event &e : d->events) {
            if (std::strcmp(e.rec.aucEid, pucEid) == 0) {
                e.rec.ucIsDel = 1;
                COS_LOG_INFO(kLog, "pucEid %s dele ok", pucEid);
            }
        }
    }
    const std::string path = ListPath(llidPeerCid, uiFileType, pucDay);
    // The file is updated even when the day is not in memory.
    FILE *f = std::fopen(path.c_str(), "r+b");
    if (f == nullptr) {
        COS_LOG_ERR(kLog, "have no list temp file %s ", path.c_str());
    } else if (std::fseek(f, 32, SEEK_SET) != 0) {
        COS_LOG_ERR(kLog, "aucTempFileName %s seek err", path.c_str());
        std::fclose(f);
    } else {
        stru_CBMD_CLOUD_FILEINFO_REC r{};
        bool found = false;
        long pos = 32;
        while (std::fread(&r, 1, sizeof(r), f) == sizeof(r)) {
            r.aucEid[sizeof(r.aucEid) - 1] = '\0';
            if (std::strcmp(r.aucEid, pucEid) == 0) {
                r.ucIsDel = 1;
                // The seek between reading and writing is required by C for a stream opened for
                // update.
                if (std::fseek(f, pos, SEEK_SET) == 0) std::fwrite(&r, 1, sizeof(r), f);
                found = true;
                break;
            }
            pos += static_cast<long>(sizeof(r));
        }
        if (!found) COS_LOG_ERR(kLog, "file %s can't have eid[%s]", path.c_str(), pucEid);
        std::fclose(f);
    }
    COS_LOG_INFO(kLog, "llidPeerCid %llu, pucEid %s dele ok", static_cast<unsigned long long>(llidPeerCid), pucEid);
    return COS_OK;
}

// Cancels pending requests with 108 and keeps only the day's newest event, marked status 1 and
// deleted, with the from time at the start of the day so the list counts as complete; the list
// file is rewritten the same way.
uint32_t Cbmd_CDown_DelOneDayLocal(uint64_t llidPeerCid, uint32_t uiFileType, const char *pucDay) {
    if (g_list.ucInit.load() == 0 || pucDay == nullptr || std::strlen(pucDay) < 8) return COS_ERR;
    ListLock lock;
    if (DayCtxt *d = FindDay(llidPeerCid, uiFileType, pucDay)) {
        CancelDayReqs(d);
        // Keep the newest event only, as a deleted marker of the day.
        if (!d->events.empty()) {
            Event keep = d->events.front();
            // The icon pointer moves to the kept copy before ClearEvents frees the rest.
            d->events.front().pstIcon = nullptr;
            ClearEvents(d);
            keep.rec.ucStatus = 1;
            keep.rec.ucIsDel = 1;
            d->events.push_back(keep);
        }
        SetDayTime(d->aucDownFromTime, d->aucDay, "000000");
    }
    const std::string path = ListPath(llidPeerCid, uiFileType, pucDay);
    FILE *f = std::fopen(path.c_str(), "rb");
    if (f != nullptr) {
        char times[32];
        stru_CBMD_CLOUD_FILEINFO_REC r{};
        // The file's first record is the newest event, as SaveAndFree writes the list front first.
        const bool ok = std::fread(times, 1, 32, f) == 32 && std::fread(&r, 1, sizeof(r), f) == sizeof(r);
        std::fclose(f);
        if (!ok) {
            COS_LOG_ERR(kLog, "file %s can't have eid[%s]", path.c_str(), "");
        } else {
            r.ucStatus = 1;
            r.ucIsDel = 1;
            char from[16] = {0};
            // "<day>000000" fills 14 of the 16 bytes; the rest stays zero from the initialiser.
            std::snprintf(from, sizeof(from), "%.8s000000", pucDay);
            f = std::fopen(path.c_str(), "wb");
            bool wrote = f != nullptr && std::fwrite(from, 1, 16, f) == 16;
            if (!wrote) COS_LOG_ERR(kLog, "aucTempFileName %s write aucFromTime fail", path.c_str());
            if (wrote && (std::fwrite(times + 16, 1, 16, f) != 16 || std::fwrite(&r, 1, sizeof(r), f) != sizeof(r))) {
                COS_LOG_ERR(kLog, "aucTempFileName %s write aucToTime fail", path.c_str());
                wrote = false;
            }
            if (f != nullptr) std::fclose(f);
            // A file that could not be fully written is removed.
            if (!wrote) std::remove(path.c_str());
        }
    }
    COS_LOG_INFO(kLog, "del pucDay[%s], llidPeerCid[%llu], uiFileType[%u]", pucDay,
                 static_cast<unsigned long long>(llidPeerCid), uiFileType);
    return COS_OK;
}
