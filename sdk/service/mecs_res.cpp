// Cloud-storage resource manager: the thread "PID_MECS" that keeps the
// cloud server's address, the storage secret and the pools of prefetched
// cloud events and upload URIs; the cloud posts of the module.
//
// Threads and locks: only "PID_MECS" prefetches and purges; callers take
// items on their own threads. Each pool's item list is guarded by the
// pool's mutex; the pool list by the pool-list mutex (taken before a pool's
// mutex, never after). The address texts are guarded by the address mutex,
// since the channel posts read them. Flags shared with callers are atomics.
// Start and stop are serialised by the life mutex; stop joins the thread
// (cancelling its synchronous POST first) before it frees the pools.
//
// Ownership: items taken from a pool belong to the caller (Mecs_UriFree,
// Mecs_FreeEvent); replies of the HTTP client are freed with free().
#include <algorithm>
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cos_list.h"
#include "cos_log.h"
#include "cos_md5.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "cos_str.h"
#include "cos_thread.h"
#include "itrd_json.h"
#include "mecf.h"
#include "mecs_int.h"
#include "tras_addr.h"
#include "tras_http.h"

// Synchronous POST on the manager's own handle (defined with the posts below).
static uint32_t ResPost(const char *pucFormat, const char *pucBody, bool bNeedReady, char **ppucRsp, uint8_t *pucErr);

namespace {

// Markers stored in uiMagic when a pool is made and set to 0 by FreePools just before its memory
// is released.
constexpr uint32_t kEventPoolMagic = 0x63736574;
constexpr uint32_t kUriPoolMagic = 0x63736556;
// Each URI pool aims for 3 items. Its refill mark is below 3/2 = 1, so it is refilled only when
// empty, and then with 3 URIs.
constexpr uint32_t kUriTarget = 3;
constexpr uint32_t kAskAddrEveryMs = 20000;   // the cloud address is asked for at most this often
// Added to uiElapsedMs on each READY pass. At the 500 ms minimum interval the network step runs
// every third pass: 200, 400, then 600 reaches 500.
constexpr uint32_t kPassMs = 200;             // one pass of the thread, as counted by the network interval
// Bounds of the network interval. A good step sets it to 500; each failed step doubles it up to
// 5000 (500, 1000, 2000, 4000, 5000).
constexpr uint32_t kNetIntervalMinMs = 500;
constexpr uint32_t kNetIntervalMaxMs = 5000;
constexpr uint32_t kWaitLogEvery = 501;       // passes between "waiting" lines
constexpr uint32_t kWaitTimeoutMs = 2000;     // work-mode wait of one pass
constexpr uint32_t kWakePollMs = 50;          // the pause looks this often for a pool that ran low
// Time-out in seconds given to every synchronous POST. Mecs_ResStop cancels a POST in flight
// instead of waiting this long for it.
constexpr uint32_t kPostTimeoutS = 30;
constexpr uint32_t kSlowPrefetchMs = 1500;    // a prefetch this slow is logged
// An expire of 3600 s makes an item usable for 3300 s. An expire below 300 gives an expiry already
// past, so the first purge or pop drops that item.
constexpr int64_t kExpireMarginS = 300;       // items are dropped this long before the server's expiry
// TakeItem makes up to 10 attempts with 9 sleeps of 50 ms between them, so it sleeps about 450 ms
// at most.
constexpr uint32_t kAllocTries = 10;
constexpr uint32_t kAllocGapMs = 50;
// Size of the request path buffer in Mecs_ResPostWith. A formatted path that does not fit makes
// the post fail.
constexpr uint32_t kUrlLen = 1024;
// Buffer for user and password joined together. Mecs_GenSecret hashes at most 255 of their
// characters.
constexpr uint32_t kSecretBufLen = 256;
constexpr uint16_t kPortHttp = 80;
constexpr uint16_t kPortHttps = 443;
// Version part of every post path, filled into the second %s of the formats.
constexpr const char *kVersion = "v3";
// Used as user and password when the account has none: the design's word,
// kept as a setting so that stored hashes stay valid.
constexpr const char *kDefaultSecretWord = "guest";

// A pool of prefetched events of one type. uiTarget comes from EventTarget, and stList is only
// touched while hMutex is held.
struct stru_MECS_EVENT_POOL {
    uint32_t uiMagic;
    uint32_t uiType;
    uint32_t uiTarget;
    stru_COS_MUTEX hMutex;
    stru_COS_LIST stList;  // stru_MECS_EVENT
    stru_COS_LIST_NODE stNode;
};

// One pool for each camera and type pair. Its uiTarget is kUriTarget.
struct stru_MECS_URI_POOL {
    uint32_t uiMagic;
    uint32_t uiCam;
    uint32_t uiType;
    uint32_t uiTarget;
    stru_COS_MUTEX hMutex;
    stru_COS_LIST stList;  // stru_MECS_URI
    stru_COS_LIST_NODE stNode;
};

// All module state, held in one static object. The fields up to hThread are set by Mecs_ResStart
// while the life mutex is held.
struct MecsRes {
    std::mutex lifeMutex;
    // Non-zero from a good Mecs_ResStart until Mecs_ResStop. TakeItem hands out nothing while it
    // is 0.
    std::atomic<uint8_t> ucStarted{0};
    // Ends ResProc's loop and cuts Pause short. Cleared again at each start.
    std::atomic<uint8_t> ucStop{0};
    // Set at start and by Mecs_ResMarkSecretUpdate. The next network step consumes it and sends
    // the hash, and sets it back if that fails.
    std::atomic<uint8_t> ucSecretUpdate{0};
    // Set by Mecs_ResCheckNetErr on a time-out class error and cleared when an address is parsed.
    // While it is set, a READY pass drops back to asking for the address.
    std::atomic<uint8_t> ucAddrErr{0};
    // Set by a caller whose take left a pool at its refill mark: the thread
    // ends its pause and runs the network step at once, so an upload does
    // not wait out the pass spacing for its next URI.
    std::atomic<uint8_t> ucPoolLow{0};
    // Stage of the address state machine in Mecs_ResProcPass. Posts that need READY are refused in
    // any other stage.
    std::atomic<uint8_t> ucState{EN_MECS_RES_START};
    std::atomic<bool> bThreadless{false};
    // The manager's synchronous HTTP handle. It is made at each start and cancelled at stop.
    uint32_t uiSyncHandle = 0;
    // CID and service type read at start and sent in every prefetch body.
    uint64_t ullCid = 0;
    uint32_t uiServiceType = 0;
    COS_THREAD hThread = nullptr;

    std::mutex addrMutex;  // the three below
    std::string host;
    std::string path;
    // Port of the cloud address. It is reset to 80 at start and kept until a parsed address
    // supplies its own.
    uint16_t usPort = kPortHttp;

    std::once_flag poolMutexOnce;
    stru_COS_MUTEX hPoolMutex{};  // both pool lists; made once, kept for the process
    stru_COS_LIST stEventPools{};
    stru_COS_LIST stUriPools{};

    // Thread-side state (the thread, or the test driving the passes).
    std::string addr;
    // Spacing between network steps and the time counted since the last one. Both start at 500, so
    // the first READY pass runs the step at once.
    uint32_t uiIntervalMs = kNetIntervalMinMs;
    uint32_t uiElapsedMs = kNetIntervalMinMs;
    // Whether and when the address was last asked for. They limit asks to one every 20 s.
    bool bAsked = false;
    uint64_t ullLastAskMs = 0;
    // Counts waiting passes so that only every 501st one logs.
    uint32_t uiWaitPasses = 0;

    // The word used as both user and password when the account has none. It is guarded because it
    // can be set on another thread than the one that hashes it.
    std::mutex wordMutex;
    std::string secretWord = kDefaultSecretWord;
};
MecsRes g_res;

// Monotonic milliseconds in 64 bits from the wrapping 32-bit tick.
uint64_t MonoMs() {
    static std::mutex m;
    static uint32_t last = 0;
    static uint64_t total = 0;
    static bool first = true;
    // One lock keeps last and total consistent between the thread and the callers.
    std::lock_guard<std::mutex> lock(m);
    const uint32_t now = Cos_GetTickCount();
    if (first) {
        first = false;
        last = now;
        total = 1000000;  // never 0, so "not yet" stays distinct
    }
    // The signed difference survives the 32-bit wrap: with last 0xFFFFFFF0 and now 0x00000010 the
    // step is 32.
    const int32_t step = static_cast<int32_t>(now - last);
    if (step > 0) total += static_cast<uint32_t>(step);  // a tick that steps back adds nothing
    last = now;
    return total;
}
// Whole seconds of the same clock. Every item expiry is measured in these.
int64_t MonoSec() { return static_cast<int64_t>(MonoMs() / 1000); }

// Events of types 1 and 2 keep 4 in their pool; every other type keeps 1.
uint32_t EventTarget(uint32_t type) { return (type == 1 || type == 2) ? 4 : 1; }
// Type number sent in the event prefetch body: 1 for types 1, 2, 4 and 1025, and 0 for any other.
uint32_t EventWireType(uint32_t type) { return (type == 1 || type == 2 || type == 4 || type == 1025) ? 1 : 0; }

// Frees the URI text and then the record. NULL is ignored.
void FreeUri(stru_MECS_URI *u) {
    if (u == nullptr) return;
    free(u->pucUri);
    free(u);
}

// Frees an event together with the URI it owns, so that URI must not be freed separately.
void FreeEvent(stru_MECS_EVENT *e) {
    if (e == nullptr) return;
    FreeUri(e->pstUri);
    free(e);
}

// Drops every item whose expiry is at or before now; the caller holds the
// pool's mutex. getExpire maps an item to its expiry.
template <typename Item, typename GetExpire>
void PurgeList(stru_COS_LIST *list, int64_t now, GetExpire getExpire, void (*freeItem)(Item *)) {
    stru_COS_LIST_ITER it{};
    for (auto *x = static_cast<Item *>(Cos_ListLoopHead(list, &it)); x != nullptr;
         x = static_cast<Item *>(Cos_ListLoopNext(list, &it))) {
        if (getExpire(x) <= now) {
            // Removing through the iterator keeps the loop valid. The item is freed only after it
            // has left the list.
            Cos_ListLoopRmv(list, &it);
            freeItem(x);
        }
    }
}

int64_t UriExpire(stru_MECS_URI *u) { return u->tExpireMono; }
// An event without a URI counts as expired at 0, so any purge or pop drops it.
int64_t EventExpire(stru_MECS_EVENT *e) { return e->pstUri != nullptr ? e->pstUri->tExpireMono : 0; }

// The pool-list mutex is made once per process, by whichever comes first: a start or a test count.
void InitPoolMutex() {
    std::call_once(g_res.poolMutexOnce, [] { Cos_MutexCreate(&g_res.hPoolMutex); });
}

// Finds the pool that matches, or makes one (zeroed, its mutex made, then
// filled by init and appended); the caller holds the pool-list mutex.
template <typename Pool, typename Match, typename Init>
Pool *FindOrMakePool(stru_COS_LIST *list, bool make, Match match, Init init, const char *mutexFailText) {
    stru_COS_LIST_ITER it{};
    for (auto *p = static_cast<Pool *>(Cos_ListLoopHead(list, &it)); p != nullptr;
         p = static_cast<Pool *>(Cos_ListLoopNext(list, &it))) {
        if (match(p)) return p;
    }
    // Lookups with make false never allocate; the test counters rely on this.
    if (!make) return nullptr;
    // The pool is zeroed, so every field starts cleared before init runs.
    auto *p = static_cast<Pool *>(COS_MALLOCCLR(sizeof(Pool)));
    if (p == nullptr) {
        COS_LOG_CALLERR(MECS_LOGSTR, "COS_MALLOCCLR", 1);
        return nullptr;
    }
    // A pool whose mutex cannot be made is freed and never added to the list.
    if (Cos_MutexCreate(&p->hMutex) != COS_OK) {
        COS_LOG_ERR(MECS_LOGSTR, "%s", mutexFailText);
        free(p);
        return nullptr;
    }
    init(p);
    // The pool is appended only after init, and the caller holds the pool-list mutex, so no taker
    // sees a half-made pool.
    Cos_list_NodeInit(&p->stNode, p);
    Cos_List_NodeAddTail(list, &p->stNode);
    return p;
}

stru_MECS_EVENT_POOL *EventPool(uint32_t type, bool make) {
    return FindOrMakePool<stru_MECS_EVENT_POOL>(
        &g_res.stEventPools, make, [&](const stru_MECS_EVENT_POOL *p) { return p->uiType == type; },
        [&](stru_MECS_EVENT_POOL *p) {
            p->uiMagic = kEventPoolMagic;
            p->uiType = type;
            p->uiTarget = EventTarget(type);
        },
        "Mecs event create mutex fail");
}

stru_MECS_URI_POOL *UriPool(uint32_t cam, uint32_t type, bool make) {
    return FindOrMakePool<stru_MECS_URI_POOL>(
        &g_res.stUriPools, make, [&](const stru_MECS_URI_POOL *p) { return p->uiCam == cam && p->uiType == type; },
        [&](stru_MECS_URI_POOL *p) {
            p->uiMagic = kUriPoolMagic;
            p->uiCam = cam;
            p->uiType = type;
            p->uiTarget = kUriTarget;
        },
        "mecs uri create mutex fail");
}

// Called by stop after the thread has ended. Every queued item is freed; items callers already
// took stay theirs.
void FreePools() {
    CosLockGuard lock(&g_res.hPoolMutex);
    while (auto *p = static_cast<stru_MECS_EVENT_POOL *>(Cos_list_NodeTakeHead(&g_res.stEventPools))) {
        while (auto *e = static_cast<stru_MECS_EVENT *>(Cos_list_NodeTakeHead(&p->stList))) FreeEvent(e);
        // The magic is cleared to mark the pool dead before its memory is freed.
        p->uiMagic = 0;
        Cos_MutexDelete(&p->hMutex);
        free(p);
    }
    while (auto *p = static_cast<stru_MECS_URI_POOL *>(Cos_list_NodeTakeHead(&g_res.stUriPools))) {
        while (auto *u = static_cast<stru_MECS_URI *>(Cos_list_NodeTakeHead(&p->stList))) FreeUri(u);
        p->uiMagic = 0;
        Cos_MutexDelete(&p->hMutex);
        free(p);
    }
}

// Pops the first item that has not expired (expired ones are dropped).
template <typename Pool, typename Item>
Item *PopLive(Pool *p, int64_t (*getExpire)(Item *), void (*freeItem)(Item *)) {
    // This is the pool's own mutex. TakeItem already holds the pool-list mutex, which keeps the
    // list-before-pool order.
    CosLockGuard lock(&p->hMutex);
    const int64_t now = MonoSec();
    // Takes items from the head, oldest first. Each expired one met is freed, until a live item or
    // the end is reached.
    while (auto *x = static_cast<Item *>(Cos_list_NodeTakeHead(&p->stList))) {
        if (getExpire(x) > now) return x;
        freeItem(x);
    }
    return nullptr;
}

// Expiry from the reply's "expire": false (with the log line) when it is no
// integer from 0 to 30 days.
bool ReadExpire(const ITRD_JSON *item, int64_t *out) {
    int32_t v = 0;
    // The type check makes a string or a missing member fail. The range check keeps the sum below
    // from overflowing.
    if (iTrd_Json_ItemType(item) != EN_ITRD_JSON_NUMBER || iTrd_Json_GetInt(item, &v) != COS_OK || v < 0 ||
        v > MECS_EXPIRE_MAX_S) {
        COS_LOG_ERR(MECS_LOGSTR, "invalid 'expire'");
        return false;
    }
    *out = MonoSec() + v - kExpireMarginS;
    return true;
}

bool ReadInt(const ITRD_JSON *obj, const char *name, int32_t *out) {
    const ITRD_JSON *item = iTrd_Json_GetObjectItem(obj, name);
    // False for a missing member or a non-number. In that case *out may be left unchanged.
    return iTrd_Json_ItemType(item) == EN_ITRD_JSON_NUMBER && iTrd_Json_GetInt(item, out) == COS_OK;
}

// A string member of 1 to max characters, or NULL.
const char *ReadText(const ITRD_JSON *obj, const char *name, size_t max) {
    const ITRD_JSON *item = iTrd_Json_GetObjectItem(obj, name);
    const char *s = nullptr;
    if (iTrd_Json_ItemType(item) != EN_ITRD_JSON_STRING || iTrd_Json_GetString(item, &s) != COS_OK) return nullptr;
    // strnlen with max+1 tells an over-long text from one of exactly max characters, without
    // reading past max+1.
    const size_t n = strnlen(s, max + 1);
    return (n == 0 || n > max) ? nullptr : s;
}

// A URI record from a reply's "uri" text: NULL (with a log line) when the
// text is too long, has no host or a file name of 128 characters or more.
stru_MECS_URI *MakeUri(const char *text, uint32_t type, uint32_t storeType, const char *fid, int64_t expire) {
    if (text == nullptr) {
        COS_LOG_ERR(MECS_LOGSTR, "failed to get uri");
        return nullptr;
    }
    char *host = nullptr;
    char *path = nullptr;
    uint16_t port = 0;
    // The URI is parsed only to prove it has a host and a valid port. The parts are freed at once.
    const uint32_t hostOk = Mecs_GetURIHost(text, &host, &port, &path);
    free(host);
    free(path);
    char file[MECS_FILE_NAME_LEN] = {};
    if (hostOk != COS_OK || Mecs_URI_GetFile(text, file) != COS_OK) {
        COS_LOG_ERR(MECS_LOGSTR, "invalid 'uri', skipped");
        return nullptr;
    }
    auto *u = static_cast<stru_MECS_URI *>(COS_MALLOCCLR(sizeof(stru_MECS_URI)));
    // The assignment inside the test copies the URI text; if the copy fails, the record is freed.
    if (u == nullptr || (u->pucUri = Cos_StrDup(text)) == nullptr) {
        COS_LOG_ERR(MECS_LOGSTR, "failed to MemAlloc");
        free(u);
        return nullptr;
    }
    u->uiType = type;
    u->uiStoreType = storeType;
    // The whole buffer is copied. Mecs_URI_GetFile already made sure the name fits with its NUL.
    memcpy(u->acFileName, file, sizeof(file));
    // Event URIs pass no fid, so their acFid stays zeroed.
    if (fid != nullptr) Cos_Vsnprintf(u->acFid, sizeof(u->acFid), "%s", fid);
    u->tExpireMono = expire;
    Cos_list_NodeInit(&u->stNode, u);
    return u;
}

void LogReply(const char *what, const char *rsp) {
    // Masks every query text before logging.
    const std::string shown = Mecs_RedactUris(rsp);
    COS_LOG_INFO(MECS_LOGSTR, "%s rsp: %s", what, shown.c_str());
}

// Reads an "…/uri" reply into the pool: only the good elements are kept.
uint32_t ParseURI(const char *rsp, stru_MECS_URI_POOL *pool) {
    // The top-level status, expire, store_type and urls are checked first, and one bad member
    // rejects the whole reply. A bad element only skips itself.
    ITRD_JSON *root = iTrd_Json_Parse(rsp);
    if (root == nullptr) {
        COS_LOG_CALLERR(MECS_LOGSTR, "iTrd_Json_Parse", 1);
        return COS_ERR;
    }
    int32_t status = -1;
    int32_t storeType = 0;
    int64_t expire = 0;
    const ITRD_JSON *urls = iTrd_Json_GetObjectItem(root, "urls");
    uint32_t ret = COS_ERR;
    if (!ReadInt(root, "status", &status) || status != 0) {
        COS_LOG_ERR(MECS_LOGSTR, "invalid 'status': %d", status);
    } else if (!ReadExpire(iTrd_Json_GetObjectItem(root, "expire"), &expire)) {
    } else if (!ReadInt(root, "store_type", &storeType) || storeType < 0) {
        COS_LOG_ERR(MECS_LOGSTR, "invalid 'store_type'");
    } else if (iTrd_Json_ItemType(urls) != EN_ITRD_JSON_ARRAY) {
        COS_LOG_ERR(MECS_LOGSTR, "invalid 'urls'");
    } else {
        // Success is reported even if every element is skipped; the next step then finds the pool
        // still low.
        ret = COS_OK;
        for (const ITRD_JSON *el = iTrd_Json_GetChild(urls); el != nullptr; el = iTrd_Json_GetNext(el)) {
            const char *fid = ReadText(el, "fid", MECS_ID_LEN - 1);
            const char *uri = ReadText(el, "uri", MECS_URI_MAX);
            if (fid == nullptr || uri == nullptr) {
                COS_LOG_ERR(MECS_LOGSTR, "element without a good 'fid' or 'uri', skipped");
                continue;
            }
            stru_MECS_URI *u = MakeUri(uri, pool->uiType, static_cast<uint32_t>(storeType), fid, expire);
            if (u == nullptr) continue;
            // The pool lock is held only for the append, so callers can take URIs while the rest
            // of the reply is parsed.
            CosLockGuard lock(&pool->hMutex);
            Cos_List_NodeAddTail(&pool->stList, &u->stNode);
        }
    }
    iTrd_Json_Delete(root);
    return ret;
}

// Reads an "…/eventid" reply into the pool: only the good elements are kept.
uint32_t ParseEID(const char *rsp, stru_MECS_EVENT_POOL *pool) {
    ITRD_JSON *root = iTrd_Json_Parse(rsp);
    if (root == nullptr) {
        COS_LOG_CALLERR(MECS_LOGSTR, "iTrd_Json_Parse", 1);
        return COS_ERR;
    }
    int32_t status = -1;
    int32_t storeType = 0;
    const ITRD_JSON *list = iTrd_Json_GetObjectItem(root, "eid_list");
    uint32_t ret = COS_ERR;
    if (!ReadInt(root, "status", &status) || status != 0) {
        COS_LOG_ERR(MECS_LOGSTR, "status error: %d", status);
    } else if (!ReadInt(root, "store_type", &storeType) || storeType < 0) {
        COS_LOG_ERR(MECS_LOGSTR, "failed to get store_type");
    } else if (iTrd_Json_ItemType(list) != EN_ITRD_JSON_ARRAY) {
        COS_LOG_ERR(MECS_LOGSTR, "failed to get Url");
    } else {
        ret = COS_OK;
        // Each element carries its own expire, unlike the URI reply, which has a single one.
        for (const ITRD_JSON *el = iTrd_Json_GetChild(list); el != nullptr; el = iTrd_Json_GetNext(el)) {
            const char *eid = ReadText(el, "eid", MECS_ID_LEN - 1);
            int64_t expire = 0;
            if (eid == nullptr) {
                COS_LOG_ERR(MECS_LOGSTR, "failed to get eid");
                continue;
            }
            if (!ReadExpire(iTrd_Json_GetObjectItem(el, "expire"), &expire)) continue;
            // A missing or bad uri makes MakeUri log and return NULL, which skips the element.
            stru_MECS_URI *u =
                MakeUri(ReadText(el, "uri", MECS_URI_MAX), pool->uiType, static_cast<uint32_t>(storeType), nullptr, expire);
            if (u == nullptr) continue;
            auto *e = static_cast<stru_MECS_EVENT *>(COS_MALLOCCLR(sizeof(stru_MECS_EVENT)));
            if (e == nullptr) {
                COS_LOG_ERR(MECS_LOGSTR, "failed to MemAlloc");
                FreeUri(u);
                continue;
            }
            // eid has at most 31 characters from ReadText, so it fits acEid with its NUL.
            Cos_Vsnprintf(e->acEid, sizeof(e->acEid), "%s", eid);
            e->pstUri = u;
            Cos_list_NodeInit(&e->stNode, e);
            CosLockGuard lock(&pool->hMutex);
            Cos_List_NodeAddTail(&pool->stList, &e->stNode);
        }
    }
    iTrd_Json_Delete(root);
    return ret;
}

// The compact text of an object built by fill, or empty on failure.
template <typename Fill>
std::string BuildJson(Fill fill) {
    // Any failing add in fill leaves out empty. The prefetches and UpdateSecret treat an empty
    // body as failure.
    ITRD_JSON *o = iTrd_Json_CreateObject();
    std::string out;
    if (o != nullptr && fill(o)) {
        if (char *t = iTrd_Json_Print(o)) {
            out = t;
            // The printed text is allocated by the JSON library and is released through it.
            iTrd_Json_Free(t);
        } else {
            COS_LOG_ERR(MECS_LOGSTR, "failed to print");
        }
    }
    iTrd_Json_Delete(o);
    return out;
}

// Numbers are sent as double; the uint32 values used here fit exactly.
bool AddNum(ITRD_JSON *o, const char *name, double v) {
    return iTrd_Json_AddItemToObject(o, name, iTrd_Json_CreateNumber(v)) == COS_OK;
}
bool AddStr(ITRD_JSON *o, const char *name, const char *v) {
    return iTrd_Json_AddItemToObject(o, name, iTrd_Json_CreateString(v)) == COS_OK;
}
std::string CidText() {
    // 24 bytes hold the 20 digits of the largest uint64 and the NUL.
    char buf[24];
    Cos_Vsnprintf(buf, sizeof(buf), "%" PRIu64, g_res.ullCid);
    return buf;
}

// One prefetch post with its request and reply lines and the slow warning.
uint32_t Prefetch(const char *format, const char *what, const char *slowWhat, const std::string &body,
                  char **rsp) {
    COS_LOG_INFO(MECS_LOGSTR, "%s req: %s", what, body.c_str());
    const uint64_t t0 = MonoMs();
    uint8_t err = 0;
    // Prefetches pass false for bNeedReady. They are only reached from the network step, which
    // runs in READY.
    const uint32_t ret = ResPost(format, body.c_str(), false, rsp, &err);
    const uint64_t took = MonoMs() - t0;
    // Timed with the module clock, so a tick wrap does not spoil the measurement.
    if (took >= kSlowPrefetchMs) {
        COS_LOG_WARN(MECS_LOGSTR, "too long time (%u) to %s(req: %s)", static_cast<uint32_t>(took), slowWhat,
                     body.c_str());
    }
    // The reply is logged only on success; on failure *rsp is NULL.
    if (ret == COS_OK) LogReply(what, *rsp);
    return ret;
}

uint32_t PrefetchURI(stru_MECS_URI_POOL *pool, uint32_t num) {
    const std::string body = BuildJson([&](ITRD_JSON *o) {
        return AddStr(o, "cid", CidText().c_str()) && AddNum(o, "type", pool->uiType) &&
               AddNum(o, "camera_id", pool->uiCam) && AddNum(o, "service", g_res.uiServiceType) &&
               AddNum(o, "store_type", 0) && AddNum(o, "num", num);
    });
    if (body.empty()) return COS_ERR;
    char *rsp = nullptr;
    // The format expands to the path, then /upload/v3/uri; for example a path of /api gives
    // /api/upload/v3/uri.
    if (Prefetch("%s/upload/%s/uri", "PrefetchURI", "prefetch uri", body, &rsp) != COS_OK) return COS_ERR;
    const uint32_t ret = ParseURI(rsp, pool);
    // The reply comes from the HTTP client and is freed with free().
    free(rsp);
    return ret;
}

uint32_t PrefetchEvent(stru_MECS_EVENT_POOL *pool, uint32_t num) {
    const std::string body = BuildJson([&](ITRD_JSON *o) {
        return AddStr(o, "cid", CidText().c_str()) && AddNum(o, "num", num) && AddStr(o, "file_extension", "jpg") &&
               AddNum(o, "store_type", 0) && AddNum(o, "service", g_res.uiServiceType) &&
               AddNum(o, "type", EventWireType(pool->uiType));
    });
    if (body.empty()) return COS_ERR;
    char *rsp = nullptr;
    if (Prefetch("%s/upload/%s/eventid", "PrefetchEID", "fetch eid", body, &rsp) != COS_OK) return COS_ERR;
    const uint32_t ret = ParseEID(rsp, pool);
    // A bad event reply is also logged in full, with its queries masked.
    if (ret != COS_OK) {
        const std::string shown = Mecs_RedactUris(rsp);
        COS_LOG_ERR(MECS_LOGSTR, "failed to ParseEID: %s", shown.c_str());
    }
    free(rsp);
    return ret;
}

// The pools as they are now; pools live until the stop, which runs after
// the thread ended, so the pointers stay good for the pass.
template <typename Pool>
std::vector<Pool *> Snapshot(stru_COS_LIST *list) {
    // Only pointers are copied under the pool-list mutex. The slow posts that follow never hold
    // it, so takers can still make new pools meanwhile.
    std::vector<Pool *> out;
    CosLockGuard lock(&g_res.hPoolMutex);
    stru_COS_LIST_ITER it{};
    for (auto *p = static_cast<Pool *>(Cos_ListLoopHead(list, &it)); p != nullptr;
         p = static_cast<Pool *>(Cos_ListLoopNext(list, &it))) {
        out.push_back(p);
    }
    return out;
}

// Drops the pool's expired items; the count left.
template <typename Item, typename Pool>
uint32_t PurgedCount(Pool *p, int64_t (*getExpire)(Item *), void (*freeItem)(Item *)) {
    // The count is read under the same lock as the purge.
    CosLockGuard lock(&p->hMutex);
    PurgeList<Item>(&p->stList, MonoSec(), getExpire, freeItem);
    return p->stList.uiCount;
}

uint32_t ProcUri() {
    uint32_t ret = COS_OK;
    for (stru_MECS_URI_POOL *p : Snapshot<stru_MECS_URI_POOL>(&g_res.stUriPools)) {
        const uint32_t count = PurgedCount<stru_MECS_URI>(p, UriExpire, FreeUri);
        // With target 3 the mark is 3/2 = 1, so a pool is refilled only when it is empty, and then
        // asks for 3.
        if (count < p->uiTarget / 2 && PrefetchURI(p, p->uiTarget - count) != COS_OK) {
            COS_LOG_ERR(MECS_LOGSTR, "failed to prefetch uri: cam:%d,Type:%u", static_cast<int>(p->uiCam), p->uiType);
            // The remaining pools are still served; the error only makes the interval grow.
            ret = COS_ERR;
        }
    }
    return ret;
}

uint32_t ProcEvent() {
    uint32_t ret = COS_OK;
    for (stru_MECS_EVENT_POOL *p : Snapshot<stru_MECS_EVENT_POOL>(&g_res.stEventPools)) {
        const uint32_t count = PurgedCount<stru_MECS_EVENT>(p, EventExpire, FreeEvent);
        // Event pools refill at or below half. With target 4 and 2 left, it asks for 2. With
        // target 1, it refills only when empty, since 0 <= 0.
        if (count <= p->uiTarget / 2 && PrefetchEvent(p, p->uiTarget - count) != COS_OK) {
            COS_LOG_ERR(MECS_LOGSTR, "fail to prefetch event , type:%u", p->uiType);
            ret = COS_ERR;
        }
    }
    return ret;
}

uint32_t UpdateSecret(const char *hash) {
    const std::string body =
        BuildJson([&](ITRD_JSON *o) { return AddStr(o, "cid", CidText().c_str()) && AddStr(o, "hash", hash); });
    if (body.empty()) return COS_ERR;
    char *rsp = nullptr;
    uint8_t err = 0;
    // Posts the hash and succeeds only when the reply's status is 0.
    if (ResPost("%s/upload/%s/updateHash", body.c_str(), false, &rsp, &err) != COS_OK) return COS_ERR;
    const uint32_t ok = Mecs_ResponseOK(rsp);
    free(rsp);
    if (ok != COS_OK) {
        COS_LOG_ERR(MECS_LOGSTR, "failed to ReportProgress");
        return COS_ERR;
    }
    return COS_OK;
}

void ReadOwnAddr() {
    // Reads the owner's cloud address. NULL gives an empty text, which makes a START pass ask for
    // one.
    const char *a = Mecf_ParamGet_CloudAddr(MECF_KEYID_OWNER);
    g_res.addr = a != nullptr ? a : "";
}

// The pass pause: the work-mode wait in short steps, ended early when a
// caller found a pool at its refill mark (or the stop).
void Pause() {
    // The unsigned tick difference keeps the 200 ms bound correct across a wrap. Stop and
    // ucPoolLow are rechecked after every work-mode wait.
    const uint32_t start = Cos_GetTickCount();
    while (g_res.ucStop.load(std::memory_order_acquire) == 0 && g_res.ucPoolLow.load(std::memory_order_acquire) == 0 &&
           Cos_GetTickCount() - start < kPassMs) {
        Cos_WorkModuleWait(1, kWaitTimeoutMs, kWakePollMs);
    }
}

uint32_t ResProc(void *) {
    while (g_res.ucStop.load(std::memory_order_acquire) == 0) {
        // A pool ran low: the network step runs in this pass, unless failures
        // have spaced the steps out.
        if (g_res.ucPoolLow.exchange(0) != 0 && g_res.uiIntervalMs == kNetIntervalMinMs) {
            g_res.uiElapsedMs = g_res.uiIntervalMs;
        }
        Mecs_ResProcPass();
        // Checked again so that a stop during the pass skips the pause.
        if (g_res.ucStop.load(std::memory_order_acquire) != 0) break;
        Pause();
    }
    return COS_OK;
}

// Default port by scheme; the scheme's length in *skip.
uint16_t SchemePort(const char *url, size_t *skip) {
    // Case-insensitive scheme check. A URL without a scheme is read from its start and gets port
    // 443.
    if (Cos_StrNCaseCmp(url, "https://", 8) == 0) {
        *skip = 8;
        return kPortHttps;
    }
    if (Cos_StrNCaseCmp(url, "http://", 7) == 0) {
        *skip = 7;
        return kPortHttp;
    }
    *skip = 0;
    return kPortHttps;
}

}  // namespace

// ---- start and stop ----

uint32_t Mecs_ResStart() {
    // The life mutex serialises start with stop. A second start while started changes nothing.
    std::lock_guard<std::mutex> life(g_res.lifeMutex);
    if (g_res.ucStarted.load() != 0) return COS_OK;
    InitPoolMutex();
    g_res.ullCid = Mecf_ParamGet_Cid();
    uint32_t type = 0;
    Mecf_GetServiceType(&type);
    g_res.uiServiceType = type;
    // The first network step after each start reports the storage hash.
    g_res.ucSecretUpdate.store(1, std::memory_order_release);
    g_res.ucStop.store(0, std::memory_order_release);
    g_res.ucAddrErr.store(0);
    g_res.ucState.store(EN_MECS_RES_START);
    {
        std::lock_guard<std::mutex> lock(g_res.addrMutex);
        g_res.usPort = kPortHttp;
        g_res.host.clear();
        g_res.path.clear();
    }
    // A new synchronous handle is made for each start; stop cancels it.
    g_res.uiSyncHandle = Tras_HttpCreateSyncHandleID();
    g_res.uiIntervalMs = kNetIntervalMinMs;
    g_res.uiElapsedMs = kNetIntervalMinMs;
    g_res.bAsked = false;
    g_res.uiWaitPasses = 0;
    // A known address lets the first pass skip asking and go straight to parsing.
    ReadOwnAddr();
    // In threadless mode no thread is made and a test drives the passes, yet the manager still
    // counts as started.
    if (!g_res.bThreadless.load() &&
        Cos_ThreadCreate("PID_MECS", EN_COS_THREAD_PRIO_NORMAL, COS_THREAD_STACK_DEFAULT, ResProc, nullptr, nullptr,
                         &g_res.hThread) != COS_OK) {
        COS_LOG_ERR(MECS_LOGSTR, "failed to Cos_ThreadCreate");
        g_res.hThread = nullptr;
        return COS_ERR;
    }
    // Set last, after everything else is ready, so takers only see a fully started manager.
    g_res.ucStarted.store(1, std::memory_order_release);
    COS_LOG_INFO(MECS_LOGSTR, "start mecs res mgr");
    return COS_OK;
}

uint32_t Mecs_ResStop() {
    std::lock_guard<std::mutex> life(g_res.lifeMutex);
    COS_LOG_INFO(MECS_LOGSTR, "stop mecs res mgr");
    if (g_res.ucStarted.load() == 0) return COS_OK;
    // Started is cleared first so that takers stop. The stop flag ends the loop, and the cancel
    // releases a POST that could block for up to 30 s.
    g_res.ucStarted.store(0, std::memory_order_release);
    g_res.ucStop.store(1, std::memory_order_release);
    Tras_Httpclient_CancelSyncRequest(g_res.uiSyncHandle);
    if (g_res.hThread != nullptr) {
        // Waits for the thread to end. Only then are the pools freed, since the pass holds their
        // pointers in snapshots.
        Cos_ThreadDelete(g_res.hThread);
        g_res.hThread = nullptr;
    }
    FreePools();
    std::lock_guard<std::mutex> lock(g_res.addrMutex);
    g_res.host.clear();
    g_res.path.clear();
    return COS_OK;
}

void Mecs_ResMarkSecretUpdate() { g_res.ucSecretUpdate.store(1, std::memory_order_release); }

uint32_t Mecs_ResIsStarted() { return g_res.ucStarted.load(std::memory_order_acquire); }
uint8_t Mecs_ResGetState() { return g_res.ucState.load(); }
void Mecs_ResSetThreadless(bool bOn) { g_res.bThreadless.store(bOn); }
uint32_t Mecs_ResNetIntervalMs() { return g_res.uiIntervalMs; }

void Mecs_SetDefaultSecretWord(const char *pucWord) {
    std::lock_guard<std::mutex> lock(g_res.wordMutex);
    // NULL or an empty text restores the default word.
    g_res.secretWord = (pucWord != nullptr && *pucWord != '\0') ? pucWord : kDefaultSecretWord;
}

// ---- the thread's pass ----

void Mecs_ResProcPass() {
    // The state is read once, advanced through as many stages as this pass allows, and stored at
    // the end. One pass can go from START through PARSE_ADDR to READY.
    uint8_t state = g_res.ucState.load();
    // START depends on whether start read an address: none means ask for one, one means parse it.
    if (state == EN_MECS_RES_START) state = g_res.addr.empty() ? EN_MECS_RES_ASK_ADDR : EN_MECS_RES_PARSE_ADDR;
    if (state == EN_MECS_RES_ASK_ADDR) {
        const uint64_t now = MonoMs();
        // The first ask happens at once, then at most every 20 s. Asked at 1,000,000 ms, the next
        // ask comes after 1,020,000. In between, the state stays ASK_ADDR and only polls.
        if (!g_res.bAsked || now - g_res.ullLastAskMs > kAskAddrEveryMs) {
            COS_LOG_INFO(MECS_LOGSTR, "To get cloud addr");
            Tras_SetGetCloudServAddr(MECF_KEYID_OWNER);
            g_res.bAsked = true;
            g_res.ullLastAskMs = now;
            state = EN_MECS_RES_WAIT_ADDR;
        }
    }
    if (state == EN_MECS_RES_ASK_ADDR || state == EN_MECS_RES_WAIT_ADDR) {
        uint32_t addrState = 0;
        // An address state of 4 counts as the address having arrived, and it is then re-read from
        // the parameters.
        if (Tras_GetCloudServAddrState(MECF_KEYID_OWNER, &addrState) == COS_OK && addrState == 4) {
            ReadOwnAddr();
            state = EN_MECS_RES_PARSE_ADDR;
        } else if (++g_res.uiWaitPasses % kWaitLogEvery == 0) {
            COS_LOG_INFO(MECS_LOGSTR, "to waiting get cloud addr");
        }
    }
    if (state == EN_MECS_RES_PARSE_ADDR) {
        char *host = nullptr;
        char *path = nullptr;
        uint16_t port = 0;
        if (Mecs_GetURIHost(g_res.addr.c_str(), &host, &port, &path) != COS_OK) {
            COS_LOG_ERR(MECS_LOGSTR, "fail to parse uri: %s", g_res.addr.c_str());
            // An address that cannot be parsed sends the machine back to asking, still limited to
            // one ask every 20 s.
            state = EN_MECS_RES_ASK_ADDR;
        } else {
            // Host, path and port are replaced together under the address mutex, so a channel post
            // never mixes old and new parts.
            std::lock_guard<std::mutex> lock(g_res.addrMutex);
            g_res.host = host;
            g_res.path = path;
            g_res.usPort = port;
            g_res.ucAddrErr.store(0);
            state = EN_MECS_RES_READY;
        }
        free(host);
        free(path);
    }
    if (state == EN_MECS_RES_READY) {
        // A network error since the last parse sends the machine back to asking. The stored state
        // then refuses posts that need READY.
        if (g_res.ucAddrErr.load() != 0) state = EN_MECS_RES_ASK_ADDR;
        g_res.ucState.store(state);
        g_res.uiElapsedMs += kPassMs;
        if (g_res.uiElapsedMs >= g_res.uiIntervalMs) {
            const uint32_t ret = Mecs_ResProcNet();
            g_res.uiElapsedMs = 0;
            // A good step resets the interval to 500. A failed one doubles it: 500 becomes 1000,
            // then 2000, 4000, and stays at 5000. The elapsed time restarts from 0 after every
            // step.
            g_res.uiIntervalMs =
                ret == COS_OK ? kNetIntervalMinMs : std::min(g_res.uiIntervalMs * 2, kNetIntervalMaxMs);
        }
        return;
    }
    g_res.ucState.store(state);
}

uint32_t Mecs_ResProcNet() {
    // The exchange clears the request before trying. The failure path sets it back, so the next
    // step retries the hash before any prefetch.
    if (g_res.ucSecretUpdate.exchange(0) != 0) {
        COS_LOG_INFO(MECS_LOGSTR, "to proc secret change");
        char hash[MECS_HASH_LEN] = {};
        if (Mecs_GenSecret(hash) != COS_OK || UpdateSecret(hash) != COS_OK) {
            g_res.ucSecretUpdate.store(1);
            COS_LOG_ERR(MECS_LOGSTR, "failed to report user code");
            return COS_ERR;
        }
    }
    // A failing URI pass skips the event pass for this step, and the doubled interval spaces out
    // the retries.
    if (ProcUri() != COS_OK) {
        COS_LOG_ERR(MECS_LOGSTR, "Mecs proc uri fail");
        return COS_ERR;
    }
    if (ProcEvent() != COS_OK) {
        COS_LOG_ERR(MECS_LOGSTR, "Mecs proc event fail");
        return COS_ERR;
    }
    return COS_OK;
}

// ---- cloud posts ----

int64_t Mecs_MonoSec() { return MonoSec(); }
uint64_t Mecs_MonoMs() { return MonoMs(); }
uint64_t Mecs_OwnCid() { return Mecf_ParamGet_Cid(); }
// The manager's own posts use its handle, which is the one stop cancels.
static uint32_t ResPost(const char *pucFormat, const char *pucBody, bool bNeedReady, char **ppucRsp, uint8_t *pucErr) {
    return Mecs_ResPostWith(g_res.uiSyncHandle, pucFormat, pucBody, bNeedReady, ppucRsp, pucErr);
}

uint32_t Mecs_ResPostWith(uint32_t uiHandle, const char *pucFormat, const char *pucBody, bool bNeedReady,
                          char **ppucRsp, uint8_t *pucErr) {
    *ppucRsp = nullptr;
    *pucErr = 0;
    // bNeedReady lets channel posts refuse until the address is parsed and no network error is
    // pending.
    if (bNeedReady && g_res.ucState.load() != EN_MECS_RES_READY) return COS_ERR;
    std::string host;
    uint16_t port = 0;
    char url[kUrlLen];
    {
        std::lock_guard<std::mutex> lock(g_res.addrMutex);
        host = g_res.host;
        port = g_res.usPort;
        // The format takes the path, then the version. A result that would not fit the 1024-byte
        // buffer fails instead of being cut.
        const int n = snprintf(url, sizeof(url), pucFormat, g_res.path.c_str(), kVersion);
        if (n < 0 || static_cast<size_t>(n) >= sizeof(url)) return COS_ERR;
    }
    // An empty host means no address has been parsed since start, or stop has cleared it.
    if (host.empty()) return COS_ERR;
    uint32_t rspLen = 0;
    uint8_t status = 0;
    if (Tras_Httpclient_SendSyncPostRequest(uiHandle, host.c_str(), port, url,
                                            reinterpret_cast<const uint8_t *>(pucBody),
                                            static_cast<uint32_t>(strlen(pucBody)), kPostTimeoutS, ppucRsp, &rspLen,
                                            &status) != COS_OK) {
        COS_LOG_ERR(MECS_LOGSTR, "failed to SendSyncPostRequest");
        // A time-out class error flags the address for re-asking.
        Mecs_ResCheckNetErr(status);
        *pucErr = status;
        *ppucRsp = nullptr;
        return COS_ERR;
    }
    // A call that reports success but returns no reply is still a failure.
    if (*ppucRsp == nullptr) return COS_ERR;
    return COS_OK;
}

uint32_t Mecs_ResCheckNetErr(uint8_t ucErr) {
    // Covers every code from EN_TRAS_HTTP_TIMEOUT to EN_TRAS_HTTP_CONNECT_TIMEOUT inclusive, in
    // enum order; other codes leave the address alone. It always returns COS_OK.
    if (ucErr >= EN_TRAS_HTTP_TIMEOUT && ucErr <= EN_TRAS_HTTP_CONNECT_TIMEOUT) {
        g_res.ucAddrErr.store(1, std::memory_order_release);
    }
    return COS_OK;
}

uint32_t Mecs_GenSecret(char *pucHash) {
    COS_CHECK_PTR(MECS_LOGSTR, pucHash);
    const char *user = nullptr;
    const char *pwd = nullptr;
    Mecf_ParamGet_User(MECF_KEYID_OWNER, &user, &pwd);
    std::string word;
    {
        std::lock_guard<std::mutex> lock(g_res.wordMutex);
        word = g_res.secretWord;
    }
    // The word is used for both when either one is missing or both are empty. One empty and one
    // set are hashed as they are.
    if (user == nullptr || pwd == nullptr || (*user == '\0' && *pwd == '\0')) {
        user = word.c_str();
        pwd = word.c_str();
    }
    char buf[kSecretBufLen];
    const int n = snprintf(buf, sizeof(buf), "%s%s", user, pwd);
    // snprintf returns the untruncated length. Capping it at 255 hashes exactly what the buffer
    // holds.
    const int32_t len = std::min(n, static_cast<int>(sizeof(buf)) - 1);
    unsigned char digest[COS_MD5_DIGEST_LEN];
    Cos_Md5Digest(reinterpret_cast<const unsigned char *>(buf), len, digest);
    // Each byte becomes two lowercase hex digits. The size 3 leaves room for the NUL, so the last
    // write ends the 32-character text at index 32.
    for (uint32_t i = 0; i < COS_MD5_DIGEST_LEN; ++i) snprintf(pucHash + 2 * i, 3, "%02x", digest[i]);
    // The hash itself is never logged.
    COS_LOG_DBG(MECS_LOGSTR, "storage secret made: ***");
    return COS_OK;
}

uint32_t Mecs_ResponseOK(const char *pucJson) {
    COS_CHECK_PTR(MECS_LOGSTR, pucJson);
    ITRD_JSON *root = iTrd_Json_Parse(pucJson);
    if (root == nullptr) {
        COS_LOG_CALLERR(MECS_LOGSTR, "iTrd_Json_Parse", 1);
        return COS_ERR;
    }
    int32_t status = -1;
    // A missing or non-number status leaves -1 for the log line.
    const bool ok = ReadInt(root, "status", &status) && status == 0;
    iTrd_Json_Delete(root);
    if (!ok) {
        COS_LOG_ERR(MECS_LOGSTR, "invalid 'status': %d", status);
        return COS_ERR;
    }
    return COS_OK;
}

int32_t Mecs_ResponseStatus(const char *pucJson) {
    ITRD_JSON *root = iTrd_Json_Parse(pucJson);
    int32_t status = -1;
    // Returns -1 for text that cannot be parsed or has no status; otherwise the status as sent.
    if (root == nullptr || !ReadInt(root, "status", &status)) status = -1;
    iTrd_Json_Delete(root);
    return status;
}

// ---- URLs ----

uint32_t Mecs_GetURIHost(const char *pucURL, char **ppucOutHost, uint16_t *pusOutPort, char **ppucOutSubUri) {
    COS_CHECK_PTR(MECS_LOGSTR, pucURL);
    COS_CHECK_PTR(MECS_LOGSTR, ppucOutHost);
    COS_CHECK_PTR(MECS_LOGSTR, pusOutPort);
    COS_CHECK_PTR(MECS_LOGSTR, ppucOutSubUri);
    size_t skip = 0;
    // The scheme sets the default port and how many characters to skip.
    uint16_t port = SchemePort(pucURL, &skip);
    const char *h = pucURL + skip;
    const char *slash = strchr(h, '/');
    const char *colon = strchr(h, ':');
    // A colon after the first slash belongs to the path, not to a port.
    if (colon != nullptr && slash != nullptr && colon > slash) colon = nullptr;  // a colon in the path
    const char *hostEnd = colon != nullptr ? colon : slash;
    // With no slash and no colon the end of the host cannot be found, so a bare host text fails.
    if (hostEnd == nullptr) return COS_ERR;
    const size_t hostLen = static_cast<size_t>(hostEnd - h);
    // The host must have 1 to 1023 characters; a colon or slash right after the scheme gives
    // length 0.
    if (hostLen < 1 || hostLen > MECS_HOST_MAX) return COS_ERR;
    if (colon != nullptr) {
        const char *end = slash != nullptr ? slash : colon + strlen(colon);
        uint32_t v = 0;
        // Only digits up to the slash, or up to the end, are allowed. The running check rejects a
        // port above 65535 as soon as it is passed.
        for (const char *p = colon + 1; p < end; ++p) {
            if (*p < '0' || *p > '9') return COS_ERR;
            v = v * 10 + static_cast<uint32_t>(*p - '0');
            if (v > UINT16_MAX) return COS_ERR;
        }
        port = static_cast<uint16_t>(v);
    }
    std::string path = slash != nullptr ? slash : "";
    // The trailing slash is dropped so that the %s/upload formats produce a single slash.
    if (!path.empty() && path.back() == '/') path.pop_back();
    char *host = Cos_StrNDup(h, hostLen);
    char *sub = Cos_StrDup(path.c_str());
    if (host == nullptr || sub == nullptr) {
        free(host);
        free(sub);
        return COS_ERR;
    }
    *ppucOutHost = host;
    *ppucOutSubUri = sub;
    *pusOutPort = port;
    return COS_OK;
}

uint32_t Mecs_URI_GetHost(stru_MECS_URI *pstConnUri, char **ppucOutHost, uint16_t *pusOutPort, char **ppucOutSubUri) {
    COS_CHECK_PTR(MECS_LOGSTR, pstConnUri);
    return Mecs_GetURIHost(pstConnUri->pucUri, ppucOutHost, pusOutPort, ppucOutSubUri);
}

uint32_t Mecs_URI_GetFile(const char *pucUri, char *pucOutFile) {
    COS_CHECK_PTR(MECS_LOGSTR, pucUri);
    COS_CHECK_PTR(MECS_LOGSTR, pucOutFile);
    size_t skip = 0;
    SchemePort(pucUri, &skip);
    // Example: a path of /d/x.jpg?sig=1 gives the name /d/x.jpg; the query is not part of the
    // name.
    const char *slash = strchr(pucUri + skip, '/');
    pucOutFile[0] = '\0';
    // A URI without a path gives an empty name and still succeeds.
    if (slash == nullptr) return COS_OK;
    const size_t len = strcspn(slash, "?");
    // A name of 128 characters or more cannot fit with its NUL.
    if (len >= MECS_FILE_NAME_LEN) {
        COS_LOG_ERR(MECS_LOGSTR, "too long file name");
        return COS_ERR;
    }
    memcpy(pucOutFile, slash, len);
    pucOutFile[len] = '\0';
    return COS_OK;
}

// Example: x.jpg?sig=1 followed by a quote becomes x.jpg?*** followed by the quote. The skip stops
// before a quote, space, CR or LF, so JSON quoting and the log layout survive.
std::string Mecs_RedactUris(const char *pucText) {
    if (pucText == nullptr) return "(null)";
    std::string out;
    for (const char *p = pucText; *p != '\0'; ++p) {
        out.push_back(*p);
        if (*p == '?') {
            out += "***";
            while (p[1] != '\0' && p[1] != '"' && p[1] != ' ' && p[1] != '\r' && p[1] != '\n') ++p;
        }
    }
    return out;
}

// ---- pools ----

namespace {
// The counts at which the thread's next network step asks for more.
bool AtRefillMark(stru_MECS_URI_POOL *p) {
    // These are the same tests ProcUri and ProcEvent use, so a take wakes the thread exactly when
    // the next step would refill.
    CosLockGuard lock(&p->hMutex);
    return p->stList.uiCount < p->uiTarget / 2;
}
bool AtRefillMark(stru_MECS_EVENT_POOL *p) {
    CosLockGuard lock(&p->hMutex);
    return p->stList.uiCount <= p->uiTarget / 2;
}

// Up to 10 tries 50 ms apart: the pool (made when missing) and its first
// live item; a take that leaves the pool at its refill mark wakes the thread. NULL after the tries or when the manager is not started.
template <typename Item, typename GetPool, typename Pop>
Item *TakeItem(GetPool getPool, Pop pop) {
    for (uint32_t i = 0; i < kAllocTries; ++i) {
        // Checked on every attempt, so a stop during the retries ends them at once.
        if (g_res.ucStarted.load(std::memory_order_acquire) == 0) {
            COS_LOG_ERR(MECS_LOGSTR, "mecs[res] does not start");
            return nullptr;
        }
        {
            // The pool-list mutex covers finding or making the pool and the pop. It is released
            // before the sleep.
            CosLockGuard lock(&g_res.hPoolMutex);
            if (auto *p = getPool()) {
                Item *x = pop(p);
                // An empty pool, or one left at its mark, sets ucPoolLow, which ends the thread's
                // pause.
                if (x == nullptr || AtRefillMark(p)) g_res.ucPoolLow.store(1, std::memory_order_release);
                if (x != nullptr) return x;
            }
        }
        if (i + 1 < kAllocTries) Cos_Sleep(kAllocGapMs);
    }
    return nullptr;
}
}  // namespace

stru_MECS_EVENT *Mecs_ResAllocEvent(uint32_t uiEventType) {
    // The pool is made on first use. A new empty pool wakes the thread, whose next step fills it,
    // and the retries wait for that.
    auto *e = TakeItem<stru_MECS_EVENT>([&] { return EventPool(uiEventType, true); }, [](stru_MECS_EVENT_POOL *p) {
        return PopLive<stru_MECS_EVENT_POOL, stru_MECS_EVENT>(p, EventExpire, FreeEvent);
    });
    // Warns only while started; the not-started case has already logged in TakeItem.
    if (e == nullptr && g_res.ucStarted.load() != 0) COS_LOG_WARN(MECS_LOGSTR, "get event failed,type:%u", uiEventType);
    return e;
}

stru_MECS_URI *Mecs_UriAlloc(uint32_t uiCam, uint32_t uiType) {
    auto *u = TakeItem<stru_MECS_URI>([&] { return UriPool(uiCam, uiType, true); }, [](stru_MECS_URI_POOL *p) {
        return PopLive<stru_MECS_URI_POOL, stru_MECS_URI>(p, UriExpire, FreeUri);
    });
    if (u == nullptr && g_res.ucStarted.load() != 0) {
        COS_LOG_WARN(MECS_LOGSTR, "get uri failed,Cam:%d,type:%u", static_cast<int>(uiCam), uiType);
    }
    return u;
}

int32_t Mecs_ResEventPoolCount(uint32_t uiType) {
    // The mutex is made here too, so tests can count before any start. A missing pool is not made,
    // and -1 is returned.
    InitPoolMutex();
    CosLockGuard lock(&g_res.hPoolMutex);
    stru_MECS_EVENT_POOL *p = EventPool(uiType, false);
    if (p == nullptr) return -1;
    CosLockGuard pl(&p->hMutex);
    return static_cast<int32_t>(p->stList.uiCount);
}

int32_t Mecs_ResUriPoolCount(uint32_t uiCam, uint32_t uiType) {
    InitPoolMutex();
    CosLockGuard lock(&g_res.hPoolMutex);
    stru_MECS_URI_POOL *p = UriPool(uiCam, uiType, false);
    if (p == nullptr) return -1;
    CosLockGuard pl(&p->hMutex);
    return static_cast<int32_t>(p->stList.uiCount);
}

// Frees the text and the record; the pointer must not be used afterwards.
uint32_t Mecs_UriFree(stru_MECS_URI *pstURI) {
    COS_CHECK_PTR(MECS_LOGSTR, pstURI);
    FreeUri(pstURI);
    return COS_OK;
}

// The getters return pointers into the record, valid until it is freed.
const char *Mecs_UriGetFid(stru_MECS_URI *pstURI) {
    COS_CHECK_PTR_NULL(MECS_LOGSTR, pstURI);
    return pstURI->acFid;
}
const char *Mecs_UriGetFileName(stru_MECS_URI *pstURI) {
    COS_CHECK_PTR_NULL(MECS_LOGSTR, pstURI);
    return pstURI->acFileName;
}
const char *Mecs_UriGetKey(stru_MECS_URI *pstURI) {
    COS_CHECK_PTR_NULL(MECS_LOGSTR, pstURI);
    return pstURI->pucUri;
}
// Returns 0 for NULL, like Mecs_ResGetStoreType.
uint32_t Mecs_UriGetStoreType(stru_MECS_URI *pstURI) { return pstURI != nullptr ? pstURI->uiStoreType : 0; }

const char *Mecs_ResGetEid(stru_MECS_EVENT *hEvent) {
    COS_CHECK_PTR_NULL(MECS_LOGSTR, hEvent);
    return hEvent->acEid;
}
const char *Mecs_ResGetFileName(stru_MECS_EVENT *hEvent) {
    COS_CHECK_PTR_NULL(MECS_LOGSTR, hEvent);
    // The file name belongs to the event's URI.
    return hEvent->pstUri != nullptr ? hEvent->pstUri->acFileName : nullptr;
}
// The returned URI is owned by the event. Mecs_FreeEvent frees it, so it must not also be given to
// Mecs_UriFree.
stru_MECS_URI *Mecs_GetEventExtUri(stru_MECS_EVENT *hEvent) {
    COS_CHECK_PTR_NULL(MECS_LOGSTR, hEvent);
    return hEvent->pstUri;
}
uint32_t Mecs_ResGetStoreType(stru_MECS_EVENT *hEvent) {
    return (hEvent != nullptr && hEvent->pstUri != nullptr) ? hEvent->pstUri->uiStoreType : 0;
}

uint32_t Mecs_FreeEvent(MECS_EVENT hEvent) {
    COS_CHECK_PTR(MECS_LOGSTR, hEvent);
    FreeEvent(hEvent);
    return COS_OK;
}

// ---- limits by device ability ----

namespace {
struct stru_MECS_LIMITS {
    uint32_t uiReserveRes, uiReserveChan, uiMaxBuf, uiChanTasks;
};
// One row for each device ability level from 0 to 2, its values in the struct's field order.
constexpr stru_MECS_LIMITS kLimits[] = {
    {4, 4, 8640000, 2},
    {2, 2, 6480000, 2},
    {2, 2, 3600000, 1},
};
const stru_MECS_LIMITS &Limits() {
    const uint32_t level = Cos_GetDeviceAbility();
    // Levels outside the table fall back to the last row, with a log line.
    if (level < std::size(kLimits)) return kLimits[level];
    COS_LOG_INFO(MECS_LOGSTR, "unkown device enDeviceAbility :%d", static_cast<int>(level));
    return kLimits[2];
}
}  // namespace

uint32_t Mecs_GetReserveResourceNum() { return Limits().uiReserveRes; }
uint32_t Mecs_GetReserveChanNum() { return Limits().uiReserveChan; }
uint32_t Mecs_GetMaxBufSize() { return Limits().uiMaxBuf; }
uint32_t Mecs_GetChanTaskMaxNum() { return Limits().uiChanTasks; }
