// Cloud playback tasks: one task plays one cloud event for a player. It
// waits for the event's file information, then has a data-slice record
// download the event's slice files one after the other (the record's
// decoder fills the player's play caches), carries out seeks through a
// slice's "idex" block, and reports to the player through its state
// callback: (2,0) started, (5,0)/(5,1) seek done/failed, (9,16)+(9,17)
// everything downloaded, (9,18) no slice, (4,1) failure, (4,4) deleted.
//
// Owns: a pool of 32 task records, made on first need and kept until
// Cbmd_CDown_PlayDestory, and per task its event information and its
// data-slice record.
//
// Threads: tasks are made, paused, sought and stopped by the player's
// callers under the module mutex; the block step (block thread) and the
// non-blocking step (player thread) work on the same task. Fields handed
// between threads (state, stop, seek status, all-downloaded flag, the
// data-slice pointer) are atomics, stored with release after the writer's
// other fields and loaded with acquire. A stop is three-staged: the caller
// sets 1, the player thread's step acknowledges with 2, the block thread
// lets go with 3 (it never touches the task again), and the player thread
// frees it. The player thread's pass holds the step mutex, which a start
// (reusing a slot) and destruction take too, so no pass looks at a slot
// being reset. Locks, in order: step mutex, a data-slice record's step
// mutex (the block step), the module mutex, the data-slice pool's mutex;
// state reports are made without the module mutexes.
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>

#include "cbmd_cdown.h"
#include "cbmd_cdown_int.h"
#include "cbmd_player_int.h"
#include "cos_log.h"
#include "cos_thread.h"
#include "cos_types.h"
#include "mecf.h"
#include "medt_types.h"

namespace {

constexpr const char *kLog = "CBMD_CDOWN_PLAY_MANAGE";
constexpr uint32_t kPool = 32;
constexpr uint32_t kFirstSliceDelayMs = 200;  // the first slice is asked for this long after the task was made

enum : uint8_t { kFree = 0, kAlloc = 1, kWaitInfo = 2, kDown = 3, kEnded = 100 };
enum : uint8_t { kSeekNone = 0, kSeekAsked = 1, kSeekIndex = 2, kSeekGot = 3 };

struct stru_CBMD_CDOWN_PLAY {
    std::atomic<uint32_t> uiUserId{0};
    std::atomic<uint8_t> ucState{kFree};
    std::atomic<uint8_t> ucStop{0};
    std::atomic<uint8_t> ucDownAll{0};
    std::atomic<uint8_t> ucSeekStatus{kSeekNone};
    std::atomic<uint8_t> ucPause{0};
    uint32_t uiCreateTick = 0;
    uint32_t uiSliceIdx = 0;
    uint32_t uiMangeId = 0;
    uint32_t uiSeekSlice = 0;
    uint32_t uiSeekPos = 0;
    uint32_t uiSeekTS = 0;
    uint32_t uiSeekTSB = 0;
    uint64_t llidPeerCid = 0;
    stru_CBMD_EID_INF *pstEidInfo = nullptr;
    std::atomic<stru_CBMD_DSLICE *> pstDSlice{nullptr};
    PFUN_CBMD_CDOWN_STATE pfunState = nullptr;
};

struct PlayModule {
    std::atomic<uint8_t> ucInit{0};
    std::array<stru_CBMD_CDOWN_PLAY *, kPool> pool{};  // under the module mutex
    std::mutex stepMu;  // the player thread's pass, a slot's reuse, destruction (before the module mutex)
    uint32_t auiGen[kPool] = {};
};
PlayModule g_play;

std::recursive_mutex g_mu;  // the pool, pause bytes, task fields set by callers

const void *T(const stru_CBMD_CDOWN_PLAY *p) { return p; }

void Report(stru_CBMD_CDOWN_PLAY *p, uint32_t st, uint32_t code) {
    // All ones: the second value is the player handle.
    if (p->pfunState != nullptr) p->pfunState(UINT64_MAX, p->uiMangeId, st, code);
}

void Fail(stru_CBMD_CDOWN_PLAY *p, uint32_t st, uint32_t code) {
    p->ucState.store(kEnded, std::memory_order_release);
    Report(p, st, code);
}

// Under the module mutex: the task of an id, or nullptr.
stru_CBMD_CDOWN_PLAY *FindLocked(uint32_t id) {
    stru_CBMD_CDOWN_PLAY *p = g_play.pool[id & (kPool - 1)];
    if (p == nullptr || p->ucState.load() == kFree || p->uiUserId.load() != id) {
        COS_LOG_ERR(kLog, "uiUserId[%u], task[%p] can't find", id, static_cast<const void *>(p));
        return nullptr;
    }
    return p;
}

void NodeFree(stru_CBMD_CDOWN_PLAY *p) {
    if (stru_CBMD_DSLICE *d = p->pstDSlice.exchange(nullptr)) Cbmd_CDown_DSliceFree(d);
    if (p->pstEidInfo != nullptr) Cbmd_CDown_EidInfoFree(p->pstEidInfo);
    p->pstEidInfo = nullptr;
    p->ucState.store(kFree, std::memory_order_release);
}

// Two time pairs compared as instants: a >= b.
bool AtOrAfter(uint32_t aSec, uint32_t aMs, uint32_t bSec, uint32_t bMs) {
    return aSec != bSec ? aSec > bSec : aMs >= bMs;
}

struct_MEDT_AV_DES DesOf(const stru_CBMD_EID_FILE &f) {
    struct_MEDT_AV_DES d{};
    d.stVideoDes.uiVideoType = static_cast<uint32_t>(f.iVideoType);
    d.stVideoDes.uiWidth = static_cast<uint32_t>(f.iVideoWidth);
    d.stVideoDes.uiHeight = static_cast<uint32_t>(f.iVideoHeight);
    d.stAudioDes.uiAudioType = static_cast<uint32_t>(f.iAudioType);
    d.stAudioDes.uiSampleRate = static_cast<uint32_t>(f.iSampleRate);
    d.stAudioDes.uiChannel = static_cast<uint32_t>(f.iChannel);
    d.stAudioDes.uiDepth = static_cast<uint32_t>(f.iAudioDepth);
    return d;
}

// The slice at uiSliceIdx from uiFrom (its start when 0xFFFFFFFF): 0, 1.
uint32_t DSliceReq(stru_CBMD_CDOWN_PLAY *p, uint32_t uiFrom = UINT32_MAX) {
    stru_CBMD_EID_INF *e = p->pstEidInfo;
    if (p->uiSliceIdx >= e->uiFileNum || e->pstFiles[p->uiSliceIdx].iIndex != static_cast<int32_t>(p->uiSliceIdx + 1)) {
        COS_LOG_ERR(kLog, "task[%p] eid err", T(p));
        return COS_ERR;
    }
    stru_CBMD_EID_FILE &f = e->pstFiles[p->uiSliceIdx];
    const struct_MEDT_AV_DES des = DesOf(f);
    const uint32_t s = uiFrom != UINT32_MAX ? uiFrom : static_cast<uint32_t>(f.iStartPosition);
    return Cbmd_CDown_DSlice(p->pstDSlice.load(), &f, s, static_cast<uint32_t>(f.iEndPosition), &des);
}

void SeekProcess(stru_CBMD_CDOWN_PLAY *p) {
    const uint8_t st = p->ucSeekStatus.load(std::memory_order_acquire);
    stru_CBMD_EID_INF *e = p->pstEidInfo;
    if (st == kSeekAsked) {
        for (uint32_t i = 0; i < e->uiFileNum; ++i) {
            stru_CBMD_EID_FILE &f = e->pstFiles[i];
            if (f.iIndexSize <= 0 ||
                !AtOrAfter(static_cast<uint32_t>(f.iEndTime), static_cast<uint32_t>(f.iEndStamp), p->uiSeekTSB,
                           p->uiSeekTS))
                continue;
            p->uiSeekSlice = i;
            p->ucSeekStatus.store(kSeekIndex, std::memory_order_release);
            if (Cbmd_CDown_GetSliceIndx(p->pstDSlice.load(), &f, static_cast<uint32_t>(f.iIndexPos),
                                        static_cast<uint32_t>(f.iIndexSize), Cbmd_CDown_OnRecvIndex) != COS_OK) {
                p->ucSeekStatus.store(kSeekNone);
                COS_LOG_ERR(kLog, "task[%p] seek fail", T(p));
                Report(p, 5, 1);
                return;
            }
            uint8_t all = 1;
            p->ucDownAll.compare_exchange_strong(all, 2);
            COS_LOG_INFO(kLog, "task[%p] seek index[%u]", T(p), i);
            return;
        }
        COS_LOG_ERR(kLog, "task[%p] fail", T(p));
        p->ucSeekStatus.store(kSeekNone);
        Report(p, 5, 1);
        return;
    }
    if (st != kSeekGot) return;
    // The block thread may be in the middle of a request: try again later.
    if (Cbmd_CDown_DSliceStop(p->pstDSlice.load()) != COS_OK) return;
    const uint32_t old = p->uiSliceIdx;
    p->uiSliceIdx = p->uiSeekSlice;
    if (DSliceReq(p, p->uiSeekPos) == COS_OK) {
        COS_LOG_INFO(kLog, "task[%p] seek ok", T(p));
        p->ucDownAll.store(0);
        p->ucSeekStatus.store(kSeekNone);
        Report(p, 5, 0);
        return;
    }
    p->uiSliceIdx = old;
    p->ucSeekStatus.store(kSeekNone);
    uint8_t two = 2;
    p->ucDownAll.compare_exchange_strong(two, 1);
    COS_LOG_ERR(kLog, "task[%p] Cbmd_CDown_DSlice fail", T(p));
    Report(p, 5, 1);
}

uint32_t NodeBlock(stru_CBMD_CDOWN_PLAY *p) {
    uint8_t two = 2;
    // The player thread has seen the stop: this thread lets go of the task
    // (3) and the player thread frees it.
    if (p->ucStop.compare_exchange_strong(two, 3, std::memory_order_acq_rel)) return 1;
    if (p->ucStop.load(std::memory_order_acquire) != 0) return 0;
    if (p->ucDownAll.load() == 1 && p->ucSeekStatus.load() == kSeekNone) return 0;
    if (p->ucState.load(std::memory_order_acquire) != kDown) return 1;
    const int32_t ret = Cbmd_CDown_DSliceBlock(p->pstDSlice.load());
    if (ret < 0) {
        COS_LOG_ERR(kLog, "task[%p] Cbmd_CDown_DSliceBlock", T(p));
        Fail(p, 4, 1);
        return 1;
    }
    return static_cast<uint32_t>(ret);
}

uint32_t NodeUnBlock(stru_CBMD_CDOWN_PLAY *p, uint32_t uiTick) {
    uint8_t one = 1;
    if (p->ucStop.compare_exchange_strong(one, 2, std::memory_order_acq_rel)) return 1;
    if (p->ucStop.load(std::memory_order_acquire) == 3) {
        std::lock_guard<std::recursive_mutex> lock(g_mu);
        NodeFree(p);
        return 1;
    }
    if (p->ucStop.load() == 2) return 1;
    const uint8_t state = p->ucState.load(std::memory_order_acquire);
    if (state == kDown && p->ucSeekStatus.load(std::memory_order_acquire) != kSeekNone) {
        SeekProcess(p);
        if (p->ucSeekStatus.load() == kSeekIndex && Cbmd_CDown_DSIndxUnBlock(p->pstDSlice.load()) < 0) {
            p->ucSeekStatus.store(kSeekNone);
            Report(p, 5, 1);
        }
        return 1;
    }
    if (p->ucDownAll.load() == 1) return 0;
    uint32_t units = 0;
    if (state == kWaitInfo) {
        const uint8_t es = p->pstEidInfo->ucEidState.load(std::memory_order_acquire);
        if (es == EN_CBMD_EID_STATE_READY) {
            if (uiTick - p->uiCreateTick < kFirstSliceDelayMs) return 1;
            stru_CBMD_DSLICE *d = Cbmd_CDown_DSliceAlloc(p->uiUserId.load(), p->uiMangeId, p->llidPeerCid);
            if (d == nullptr) {
                COS_LOG_ERR(kLog, "task[%p] malloc", T(p));
                Fail(p, 4, 1);
                return 1;
            }
            p->pstDSlice.store(d, std::memory_order_release);
            p->uiSliceIdx = 0;
            if (DSliceReq(p) != COS_OK) {
                COS_LOG_ERR(kLog, "task[%p] Cbmd_CDown_DSliceReq", T(p));
                Fail(p, 4, 1);
                return 1;
            }
            COS_LOG_INFO(kLog, "task[%p] start", T(p));
            p->ucState.store(kDown, std::memory_order_release);
            Report(p, 2, 0);
            units = 1;
        } else if (es == EN_CBMD_EID_STATE_SVC102) {
            COS_LOG_ERR(kLog, "task[%p] del", T(p));
            Cbmd_CDown_DelEidLocal(p->llidPeerCid, p->pstEidInfo->uiFileType, p->pstEidInfo->aucDay,
                                   p->pstEidInfo->aucEid);
            Fail(p, 4, 4);
            return 1;
        } else if (es == EN_CBMD_EID_STATE_NOFILE) {
            COS_LOG_ERR(kLog, "task[%p] no slice", T(p));
            Fail(p, 9, 18);
            return 1;
        } else if (es == EN_CBMD_EID_STATE_FAIL) {
            COS_LOG_ERR(kLog, "task[%p] fail", T(p));
            Fail(p, 4, 1);
            return 1;
        } else {
            return 1;
        }
    }
    if (p->ucState.load() != kDown) return units;
    const int32_t ret = Cbmd_CDown_DSliceUnBlock(p->pstDSlice.load());
    if (ret < 0) {
        COS_LOG_ERR(kLog, "task[%p] Cbmd_CDown_DSliceUnBlock", T(p));
        Fail(p, 4, 1);
        return 1;
    }
    if (ret > 0) return static_cast<uint32_t>(ret) + units;
    ++p->uiSliceIdx;
    if (p->uiSliceIdx >= p->pstEidInfo->uiFileNum) {
        COS_LOG_INFO(kLog, "task[%p] down all", T(p));
        Report(p, 9, 16);
        Report(p, 9, 17);
        p->ucDownAll.store(1);
        return units + 1;
    }
    if (DSliceReq(p) != COS_OK) {
        COS_LOG_ERR(kLog, "task[%p] down fail", T(p));
        Fail(p, 4, 1);
    }
    return units + 1;
}

// A task's pointer for the steps: in use and not free. Slots are never
// deleted while the module lives, so the pointer stays valid.
stru_CBMD_CDOWN_PLAY *Slot(uint32_t i) {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    stru_CBMD_CDOWN_PLAY *p = g_play.pool[i];
    return p != nullptr && p->ucState.load(std::memory_order_acquire) != kFree ? p : nullptr;
}

}  // namespace

uint32_t Cbmd_CDown_PlayInit() {
    if (g_play.ucInit.load() != 0) {
        COS_LOG_ERR(kLog, "have init");
        return COS_ERR;
    }
    Cbmd_CDown_DSliceInit();
    g_play.ucInit.store(1);
    return COS_OK;
}

uint32_t Cbmd_CDown_PlayDestory() {
    if (g_play.ucInit.load() == 0) {
        COS_LOG_ERR(kLog, "not init");
        return COS_ERR;
    }
    std::lock_guard<std::mutex> step(g_play.stepMu);
    g_play.ucInit.store(0);
    {
        std::lock_guard<std::recursive_mutex> lock(g_mu);
        for (stru_CBMD_CDOWN_PLAY *&p : g_play.pool) {
            if (p == nullptr) continue;
            if (p->ucState.load() != kFree) NodeFree(p);
            delete p;
            p = nullptr;
        }
    }
    Cbmd_CDown_DSliceDestroy();
    Cbmd_CDown_EidInfFreeAll();
    return COS_OK;
}

uint32_t Cbmd_CDown_PlayStart(const char *pucEid, uint64_t llidPeerCid, uint32_t uiMangeId, const char *pucDay,
                              uint32_t uiFileType, PFUN_CBMD_CDOWN_STATE pfunState) {
    if (g_play.ucInit.load() == 0 || pucEid == nullptr) return 0;
    if (Mecf_BusBHaveCloud(llidPeerCid) == 0) {
        COS_LOG_ERR(kLog, "pucEid[%s], llidPeerCid[%llu] not support", pucEid,
                    static_cast<unsigned long long>(llidPeerCid));
        return 0;
    }
    stru_CBMD_CDOWN_PLAY *p = nullptr;
    uint32_t slot = 0;
    std::lock_guard<std::mutex> step(g_play.stepMu);  // no player pass looks at a slot being reused
    {
        std::lock_guard<std::recursive_mutex> lock(g_mu);
        for (uint32_t i = 0; i < kPool; ++i) {
            if (g_play.pool[i] == nullptr) g_play.pool[i] = new (std::nothrow) stru_CBMD_CDOWN_PLAY;
            if (g_play.pool[i] == nullptr) break;
            if (g_play.pool[i]->ucState.load() != kFree) continue;
            p = g_play.pool[i];
            slot = i;
            break;
        }
        if (p == nullptr) {
            COS_LOG_ERR(kLog, "malloc");
            return 0;
        }
        ++g_play.auiGen[slot];
        p->uiUserId.store(slot + kPool * g_play.auiGen[slot]);
        p->ucStop.store(0);
        p->ucDownAll.store(0);
        p->ucSeekStatus.store(kSeekNone);
        p->ucPause.store(0);
        p->uiSliceIdx = 0;
        p->uiCreateTick = Cos_GetTickCount();
        p->pstDSlice.store(nullptr);
        p->pstEidInfo = nullptr;
        p->llidPeerCid = llidPeerCid;
        p->uiMangeId = uiMangeId;
        p->pfunState = pfunState;
        p->ucState.store(kAlloc);
    }
    stru_CBMD_EID_INF *e = Cbmd_CDown_GetEidInfo(pucEid, pucDay, uiFileType, llidPeerCid);
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    if (e == nullptr) {
        COS_LOG_ERR(kLog, "pucEid[%s], llidPeerCid[%llu] get eid create", pucEid,
                    static_cast<unsigned long long>(llidPeerCid));
        p->ucState.store(kFree);
        return 0;
    }
    p->pstEidInfo = e;
    p->ucState.store(kWaitInfo, std::memory_order_release);
    const uint32_t id = p->uiUserId.load();
    COS_LOG_INFO(kLog, "uiUserId[%u], task[%p] create ok,pucEid[%s]", id, T(p), pucEid);
    return id;
}

uint32_t Cbmd_CDown_PlayFind(uint32_t uiUserId) {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    return FindLocked(uiUserId) != nullptr ? COS_OK : COS_ERR;
}

uint32_t Cbmd_CDown_PlayCheck(uint32_t uiUserId) { return Cbmd_CDown_PlayFind(uiUserId); }

uint32_t Cbmd_CDown_PlayPause(uint32_t uiPlayId) {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    stru_CBMD_CDOWN_PLAY *p = FindLocked(uiPlayId);
    if (p == nullptr) return COS_ERR;
    if (p->ucPause.load() != 0) {
        COS_LOG_ERR(kLog, "uiUserId[%u], task[%p] have pause", uiPlayId, T(p));
        return COS_ERR;
    }
    p->ucPause.store(1);
    if (stru_CBMD_DSLICE *d = p->pstDSlice.load()) Cbmd_CDown_PauseSlice(d);
    COS_LOG_INFO(kLog, "uiUserId[%u], task[%p] pause ok", uiPlayId, T(p));
    return COS_OK;
}

uint32_t Cbmd_CDown_PlayResume(uint32_t uiPlayId) {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    stru_CBMD_CDOWN_PLAY *p = FindLocked(uiPlayId);
    if (p == nullptr) return COS_ERR;
    if (p->ucPause.load() == 0) {
        COS_LOG_ERR(kLog, "uiUserId[%u], task[%p] not pause", uiPlayId, T(p));
        return COS_ERR;
    }
    if (stru_CBMD_DSLICE *d = p->pstDSlice.load()) Cbmd_CDown_ResumeSlice(d);
    p->ucPause.store(0);
    COS_LOG_INFO(kLog, "uiUserId[%u], task[%p] Resume ok", uiPlayId, T(p));
    return COS_OK;
}

uint32_t Cbmd_CDown_PlaySeek(uint32_t uiPlayId, uint32_t uiMs, uint32_t uiSec) {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    stru_CBMD_CDOWN_PLAY *p = FindLocked(uiPlayId);
    if (p == nullptr) return COS_ERR;
    if (p->ucSeekStatus.load() != kSeekNone) {
        COS_LOG_ERR(kLog, "uiUserId[%u], task[%p] have seek", uiPlayId, T(p));
        return COS_ERR;
    }
    p->uiSeekTS = uiMs;
    p->uiSeekTSB = uiSec;
    p->ucSeekStatus.store(kSeekAsked, std::memory_order_release);
    COS_LOG_INFO(kLog, "uiUserId[%u], task[%p] seeking uiSeekTime[%u %u]", uiPlayId, T(p), uiMs, uiSec);
    return COS_OK;
}

uint32_t Cbmd_CDown_GetAVDes(uint32_t uiPlayId, struct_MEDT_AV_DES *pstDes) {
    if (pstDes == nullptr) {
        COS_LOG_ERR(kLog, "in parm");
        return COS_ERR;
    }
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    stru_CBMD_CDOWN_PLAY *p = FindLocked(uiPlayId);
    if (p == nullptr) return COS_ERR;
    stru_CBMD_EID_INF *e = p->pstEidInfo;
    if (e == nullptr || e->ucEidState.load(std::memory_order_acquire) != EN_CBMD_EID_STATE_READY ||
        e->uiFileNum == 0) {
        COS_LOG_ERR(kLog, "uiUserId[%u], task[%p] have not get des", uiPlayId, T(p));
        return COS_ERR;
    }
    *pstDes = DesOf(e->pstFiles[0]);
    return COS_OK;
}

uint32_t Cbmd_CDown_PlayStop(uint32_t uiPlayId) {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    stru_CBMD_CDOWN_PLAY *p = FindLocked(uiPlayId);
    if (p == nullptr) return COS_ERR;
    uint8_t zero = 0;
    p->ucStop.compare_exchange_strong(zero, 1, std::memory_order_acq_rel);
    return COS_OK;
}

uint32_t Cbmd_CDown_PlayBlockProcess() {
    if (g_play.ucInit.load() == 0) return 0;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kPool; ++i) {
        stru_CBMD_CDOWN_PLAY *p = Slot(i);
        if (p != nullptr) sum += NodeBlock(p);
    }
    return sum;
}

uint32_t Cbmd_CDown_PlayUnBlockProcess(uint32_t uiTick) {
    std::lock_guard<std::mutex> step(g_play.stepMu);
    if (g_play.ucInit.load() == 0) return 0;
    uint32_t sum = 0;
    for (uint32_t i = 0; i < kPool; ++i) {
        stru_CBMD_CDOWN_PLAY *p = Slot(i);
        if (p != nullptr && p->ucState.load(std::memory_order_acquire) != kAlloc) sum += NodeUnBlock(p, uiTick);
    }
    return sum;
}

void Cbmd_CDown_OnRecvIndex(uint32_t uiUserId, uint32_t uiCount, const stru_CBMD_CDOWN_INDX *pstIndx) {
    stru_CBMD_CDOWN_PLAY *p = nullptr;
    {
        std::lock_guard<std::recursive_mutex> lock(g_mu);
        p = FindLocked(uiUserId);
    }
    if (p == nullptr) return;
    if (p->ucSeekStatus.load(std::memory_order_acquire) != kSeekIndex) {
        COS_LOG_ERR(kLog, "task[%p] status[%u]", T(p), static_cast<uint32_t>(p->ucSeekStatus.load()));
        return;
    }
    if (uiCount == 0 || pstIndx == nullptr) {
        COS_LOG_ERR(kLog, "task[%p] not recv index", T(p));
        p->ucSeekStatus.store(kSeekNone);
        Report(p, 5, 1);
        return;
    }
    uint32_t pick = uiCount - 1;
    for (uint32_t i = 0; i < uiCount; ++i) {
        if (AtOrAfter(pstIndx[i].uiTSB, pstIndx[i].uiTS, p->uiSeekTSB, p->uiSeekTS)) {
            pick = i;
            break;
        }
    }
    const stru_CBMD_EID_FILE &f = p->pstEidInfo->pstFiles[p->uiSeekSlice];
    // Every slice, not only the last: a key frame at or past the slice's
    // media end would make an empty or reversed range.
    if (pstIndx[pick].uiOffset < static_cast<uint32_t>(f.iStartPosition) ||
        pstIndx[pick].uiOffset >= static_cast<uint32_t>(f.iEndPosition)) {
        COS_LOG_ERR(kLog, "task[%p] index err", T(p));
        p->ucSeekStatus.store(kSeekNone);
        Report(p, 5, 1);
        return;
    }
    COS_LOG_INFO(kLog, "task[%p] index [%u/%u] [%u][%u]  [%u]", T(p), pick, uiCount, pstIndx[pick].uiTS,
                 pstIndx[pick].uiTSB, pstIndx[pick].uiOffset);
    p->uiSeekPos = pstIndx[pick].uiOffset;
    p->ucSeekStatus.store(kSeekGot, std::memory_order_release);
}
