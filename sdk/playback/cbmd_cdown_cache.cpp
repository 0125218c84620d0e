// Cache management of the cloud download: measuring and deleting the caches
// "cloud" and "cloud_vb" (of one peer or of all), for viewers.
//
// Owns: 8 deletion and 8 size task records, allocated at a slot's first use
// and kept for reuse until destroy. Slots and records change under the hub
// mutex. A task's state (0 free, 1 requested, 2 run) is an atomic: the
// caller sets 1, the player thread's gate sets 2, the block thread does the
// work without a lock and sets 0. While any task is not free the gates hold
// every other cloud download step back, so nothing writes into a folder
// being removed or measured. The cancel flag is read between top entries.
//
// Walks never follow links: a link in the caches (also one planted in
// place of a cache folder) is removed as a link and not counted.
#include <atomic>
#include <cstdlib>
#include <string>

#include "cbmd.h"
#include "cbmd_cdown.h"
#include "cbmd_cdown_int.h"
#include "cos_file.h"
#include "cos_log.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "cos_platform.h"
#include "cos_types.h"

namespace {

constexpr uint32_t kSlots = 8;
constexpr uint64_t kReqIdBase = CBMD_CDOWN_CACHE_REQID_BASE;
constexpr uint64_t kReqIdEnd = kReqIdBase + 200000;  // the next kind's ids are not reached

enum : uint8_t { kFree = 0, kRequested = 1, kRun = 2 };

struct stru_CBMD_CACHE_DEL_TASK {
    std::atomic<uint8_t> ucTaskState{kFree};
    std::atomic<uint8_t> ucCancel{0};
    uint64_t llidPeerCid = 0;
    uint64_t lluReqId = 0;
};

struct stru_CBMD_CACHE_SIZE_TASK {
    std::atomic<uint8_t> ucTaskState{kFree};
    uint64_t llidPeerCid = 0;
    uint64_t lluReqId = 0;
};

struct stru_CBMD_CACHE_MNG {
    std::atomic<uint8_t> ucInit{0};
    uint64_t lluNextReqId = kReqIdBase;
    stru_CBMD_CACHE_DEL_TASK *apstDel[kSlots] = {};
    stru_CBMD_CACHE_SIZE_TASK *apstSize[kSlots] = {};
};

stru_CBMD_CACHE_MNG g_stCache;

class HubLock {
public:
    HubLock() { Cbmd_CDown_Lock(); }
    ~HubLock() { Cbmd_CDown_UnLock(); }
    HubLock(const HubLock &) = delete;
    HubLock &operator=(const HubLock &) = delete;
};

uint64_t NextReqId() {
    const uint64_t id = g_stCache.lluNextReqId++;
    if (g_stCache.lluNextReqId >= kReqIdEnd) g_stCache.lluNextReqId = kReqIdBase;
    return id;
}

// A slot for a new task of the peer (under the hub mutex): refused when a
// task for that peer is pending or all slots are busy.
template <class T>
T *Alloc(T *(&slots)[kSlots], uint64_t llidPeerCid) {
    T *pstFree = nullptr;
    uint32_t uiEmpty = kSlots;
    for (uint32_t i = 0; i < kSlots; ++i) {
        T *t = slots[i];
        if (t == nullptr) {
            uiEmpty = i;
            break;
        }
        if (t->ucTaskState.load() != kFree) {
            if (t->llidPeerCid == llidPeerCid) {
                COS_LOG_ERR(CBMD_CDOWN_CACHE_LOGSTR, "have req lluReqId[%llu]",
                            static_cast<unsigned long long>(t->lluReqId));
                return nullptr;
            }
        } else if (pstFree == nullptr) {
            pstFree = t;
        }
    }
    if (pstFree == nullptr) {
        if (uiEmpty == kSlots) return nullptr;
        pstFree = new (std::nothrow) T();
        if (pstFree == nullptr) return nullptr;
        slots[uiEmpty] = pstFree;
    }
    pstFree->llidPeerCid = llidPeerCid;
    pstFree->lluReqId = NextReqId();
    return pstFree;
}

template <class T>
T *FirstNotFree(T *(&slots)[kSlots], uint8_t ucState) {
    for (T *t : slots) {
        if (t == nullptr) break;
        const uint8_t s = t->ucTaskState.load();
        if (ucState == kFree ? s != kFree : s == ucState) return t;
    }
    return nullptr;
}

std::string CacheDir(const char *kind, uint64_t llidPeerCid) {
    std::string d = std::string(Cos_GetCachePath()) + "/" + kind;
    if (llidPeerCid != CBMD_CDOWN_ALL_PEERS) d += "/" + std::to_string(llidPeerCid);
    return d;
}

// The type of a path's last component, links not followed (-1: missing).
int32_t LinkType(const std::string &path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return -1;
    COS_DIR h = nullptr;
    if (Cos_DirOpen(path.substr(0, slash).c_str(), &h) != COS_OK) return -1;
    const std::string name = path.substr(slash + 1);
    int32_t type = -1;
    char acName[COS_FILE_NAME_LEN];
    stru_COS_FILE_INFO info{};
    while (Cos_DirRead(h, acName, sizeof(acName), &info) == COS_OK) {
        if (name == acName) {
            type = info.ucFileType;
            break;
        }
    }
    Cos_DirClose(h);
    return type;
}

bool IsRealDir(const std::string &path) {
    // The cache path itself is the caller's; below it only real folders count.
    return Cos_GetCachePath() != nullptr && LinkType(path) == EN_COS_FILE_TYPE_DIR;
}

void Send(stru_COS_MSG *msg) {
    if (msg != nullptr) Cos_MsgSend(msg);
}

}  // namespace

// Removes a cache folder entry by entry while the task is not cancelled:
// 0 when everything went, 1 when an entry or the listing failed, 2 for a
// missing name. A cancel leaves the rest (and the folder) in place.
static uint32_t Cbmd_CDown_DirRecurRmv(stru_CBMD_CACHE_DEL_TASK *pstTask, const char *pucDirName) {
    COS_CHECK_PTR_RET("cos", pucDirName, 2u);
    if (!IsRealDir(pucDirName)) return COS_OK;
    COS_DIR h = nullptr;
    if (Cos_DirOpen(pucDirName, &h) != COS_OK) {
        COS_LOG_ERR(CBMD_CDOWN_CACHE_LOGSTR, "open dir(%s)", pucDirName);
        return COS_ERR;
    }
    uint32_t uiRet = COS_OK;
    char acName[COS_FILE_NAME_LEN];
    stru_COS_FILE_INFO info{};
    while (pstTask->ucCancel.load() == 0 && Cos_DirRead(h, acName, sizeof(acName), &info) == COS_OK) {
        const std::string sub = std::string(pucDirName) + "/" + acName;
        if (info.ucFileType == EN_COS_FILE_TYPE_DIR) {
            if (Cos_DirRecurRmv(sub.c_str()) != COS_OK) uiRet = COS_ERR;
            if (Cos_DirIsExist(sub.c_str()) && Cos_DirRmv(sub.c_str()) != COS_OK) uiRet = COS_ERR;
        } else if (Cos_FileRmv(sub.c_str()) != COS_OK) {
            uiRet = COS_ERR;
        }
    }
    Cos_DirClose(h);
    if (pstTask->ucCancel.load() != 0) return uiRet;
    if (Cos_DirRmv(pucDirName) != COS_OK) uiRet = COS_ERR;
    return uiRet;
}

static void Cbmd_CDown_CacheDel(stru_CBMD_CACHE_DEL_TASK *pstTask) {
    uint32_t uiRet = COS_OK;
    if (pstTask->ucCancel.load() == 0) {
        uiRet |= Cbmd_CDown_DirRecurRmv(pstTask, CacheDir("cloud", pstTask->llidPeerCid).c_str());
    }
    if (pstTask->ucCancel.load() == 0) {
        uiRet |= Cbmd_CDown_DirRecurRmv(pstTask, CacheDir("cloud_vb", pstTask->llidPeerCid).c_str());
    }
    if (pstTask->ucCancel.load() == 0) {
        COS_LOG_INFO(CBMD_CDOWN_CACHE_LOGSTR, "task[%p] del ok", static_cast<void *>(pstTask));
        stru_COS_MSG *msg = Cos_MsgAlloc(CBMD_PID, COS_PID_SA, 0, 0, EN_CBMD_SAMSG_CACHEDEL);
        Cos_MsgAddXXLSize(msg, EN_CBMD_SAMSG_KEY_REQID, pstTask->lluReqId);
        // An entry that could not be removed makes the deletion a failure.
        Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_CACHEDELRESULT, uiRet == COS_OK ? 1u : 0u);
        Send(msg);
    }
    pstTask->ucTaskState.store(kFree);
}

static void Cbmd_CDown_CacheSize(stru_CBMD_CACHE_SIZE_TASK *pstTask) {
    uint64_t lluTotal = 0;
    for (const char *kind : {"cloud", "cloud_vb"}) {
        const std::string d = CacheDir(kind, pstTask->llidPeerCid);
        if (IsRealDir(d)) lluTotal += Cos_DirSize(d.c_str());
    }
    COS_LOG_INFO(CBMD_CDOWN_CACHE_LOGSTR, "task[%p] llTotalSize[%llu]", static_cast<void *>(pstTask),
                 static_cast<unsigned long long>(lluTotal));
    stru_COS_MSG *msg = Cos_MsgAlloc(CBMD_PID, COS_PID_SA, 0, 0, EN_CBMD_SAMSG_CACHESIZE);
    Cos_MsgAddXXLSize(msg, EN_CBMD_SAMSG_KEY_REQID, pstTask->lluReqId);
    Cos_MsgAddXXLSize(msg, EN_CBMD_SAMSG_KEY_CACHESIZE, lluTotal);
    Send(msg);
    pstTask->ucTaskState.store(kFree);
}

uint32_t Cbmd_CDown_CacheInit() {
    HubLock lock;
    if (g_stCache.ucInit.load() != 0) {
        COS_LOG_ERR(CBMD_CDOWN_CACHE_LOGSTR, "have init");
        return COS_ERR;
    }
    g_stCache.lluNextReqId = kReqIdBase;
    for (auto &p : g_stCache.apstDel) p = nullptr;
    for (auto &p : g_stCache.apstSize) p = nullptr;
    g_stCache.ucInit.store(1);
    return COS_OK;
}

uint32_t Cbmd_CDown_CacheDestory() {
    HubLock lock;
    if (g_stCache.ucInit.load() == 0) {
        COS_LOG_ERR(CBMD_CDOWN_CACHE_LOGSTR, "not init");
        return COS_ERR;
    }
    g_stCache.ucInit.store(0);
    for (auto &p : g_stCache.apstDel) {
        delete p;
        p = nullptr;
    }
    for (auto &p : g_stCache.apstSize) {
        delete p;
        p = nullptr;
    }
    return COS_OK;
}

uint32_t Cbmd_CDown_DelAllCacheProcess(uint64_t llidPeerCid, uint64_t *plluReqId) {
    COS_CHECK_PTR(CBMD_CDOWN_CACHE_LOGSTR, plluReqId);
    HubLock lock;
    stru_CBMD_CACHE_DEL_TASK *t = g_stCache.ucInit.load() ? Alloc(g_stCache.apstDel, llidPeerCid) : nullptr;
    if (t == nullptr) {
        COS_LOG_ERR(CBMD_CDOWN_CACHE_LOGSTR, "malloc fail llidPeerCid[%llu]",
                    static_cast<unsigned long long>(llidPeerCid));
        return COS_ERR;
    }
    t->ucCancel.store(0);
    t->ucTaskState.store(kRequested);
    *plluReqId = t->lluReqId;
    COS_LOG_INFO(CBMD_CDOWN_CACHE_LOGSTR, "task[%p], id[%llu] create", static_cast<void *>(t),
                 static_cast<unsigned long long>(t->lluReqId));
    return COS_OK;
}

uint32_t Cbmd_CDown_GetCacheSizeProcess(uint64_t llidPeerCid, uint64_t *plluReqId) {
    COS_CHECK_PTR(CBMD_CDOWN_CACHE_LOGSTR, plluReqId);
    HubLock lock;
    stru_CBMD_CACHE_SIZE_TASK *t = g_stCache.ucInit.load() ? Alloc(g_stCache.apstSize, llidPeerCid) : nullptr;
    if (t == nullptr) {
        COS_LOG_ERR(CBMD_CDOWN_CACHE_LOGSTR, "malloc fail llidPeerCid[%llu]",
                    static_cast<unsigned long long>(llidPeerCid));
        return COS_ERR;
    }
    t->ucTaskState.store(kRequested);
    *plluReqId = t->lluReqId;
    COS_LOG_INFO(CBMD_CDOWN_CACHE_LOGSTR, "task[%p], id[%llu] llidPeerCid[%llu] create", static_cast<void *>(t),
                 static_cast<unsigned long long>(t->lluReqId), static_cast<unsigned long long>(llidPeerCid));
    return COS_OK;
}

uint32_t Cbmd_CDown_CancleDelCacheProcess(uint64_t lluReqId) {
    HubLock lock;
    for (stru_CBMD_CACHE_DEL_TASK *t : g_stCache.apstDel) {
        if (t == nullptr) break;
        if (t->ucTaskState.load() != kFree && t->lluReqId == lluReqId) {
            t->ucCancel.store(1);
            COS_LOG_INFO(CBMD_CDOWN_CACHE_LOGSTR, "task[%p], id[%llu] cancle", static_cast<void *>(t),
                         static_cast<unsigned long long>(lluReqId));
            return COS_OK;
        }
    }
    COS_LOG_ERR(CBMD_CDOWN_CACHE_LOGSTR, "find del fail, lluReqId[%llu]", static_cast<unsigned long long>(lluReqId));
    return COS_ERR;
}

uint32_t Cbmd_CDown_CacheUnBlockProcess() {
    HubLock lock;
    if (g_stCache.ucInit.load() == 0) return 0;
    std::atomic<uint8_t> *state = nullptr;
    if (auto *d = FirstNotFree(g_stCache.apstDel, kFree)) {
        state = &d->ucTaskState;
    } else if (auto *s = FirstNotFree(g_stCache.apstSize, kFree)) {
        state = &s->ucTaskState;
    }
    if (state == nullptr) return 0;
    uint8_t expected = kRequested;
    state->compare_exchange_strong(expected, kRun);
    return 1;
}

uint32_t Cbmd_CDown_CacheBlockProcess() {
    stru_CBMD_CACHE_DEL_TASK *d = nullptr;
    stru_CBMD_CACHE_SIZE_TASK *s = nullptr;
    {
        HubLock lock;
        if (g_stCache.ucInit.load() == 0) return 0;
        d = FirstNotFree(g_stCache.apstDel, kRun);
        if (d == nullptr) s = FirstNotFree(g_stCache.apstSize, kRun);
    }
    // The records stay until destroy, which stops this thread first.
    if (d != nullptr) {
        Cbmd_CDown_CacheDel(d);
        return 1;
    }
    if (s != nullptr) {
        Cbmd_CDown_CacheSize(s);
        return 1;
    }
    return 0;
}
