// Key-id memory and the attention list: peer records with their defaults,
// lookup, removal in two stages (out of the key-id list at once, freed by the
// dirty pass later), the attention list with its trim, and the support-list
// lookups of the own record.
//
// Locks: the key-id, dirty and attention lists and every record's support
// list change only under the store's recursive mutex. Calls that may re-enter
// the store or take long (queries, loads, removals' business delete hooks)
// run with the mutex released; what they need is collected first by key id
// and found again afterwards. A decision on a record or attention entry and
// the change it calls for are made in one hold of the mutex: a record is
// taken out only as it is at that moment.
//
// Memory: records and attention entries come from COS_MALLOCCLR with their
// list node inside and are freed with COS_FREE by the dirty pass, the end of
// the manager loop, the attention trim and Mecf_MemAttentionRmv. A removed
// record is freed only with the file lock held (the dirty pass, the trim of
// made-up peers' records), so a record used under that lock stays in memory.
#include <cstring>
#include <vector>

#include "cos_file.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"
#include "mecf_int.h"

namespace {

// An attention entry off line this long gets its SERVICE configuration
// asked again by the check (and no more often than that).
constexpr int64_t kAttentionSrvQueryS = 14400;
// The attention dirty counter's raise for an entry added by a live change:
// enough to have the file written at the next flush pass.
constexpr uint32_t kAttentionAddDirty = 5;

stru_MECF_KEYID_INF *FindPeer(uint64_t ullKeyId) {
    return Mecf_ListFind<stru_MECF_KEYID_INF>(&g_stMecfMgr.stKeyIdList,
                                              [&](stru_MECF_KEYID_INF *p) { return p->ullKeyId == ullKeyId; });
}

stru_MECF_ATTENTION *FindAttention(uint64_t ullKeyId) {
    return Mecf_ListFind<stru_MECF_ATTENTION>(&g_stMecfMgr.stAttentionList,
                                              [&](stru_MECF_ATTENTION *p) { return p->ullKeyId == ullKeyId; });
}

template <class T>
void FreeAll(stru_COS_LIST *pstList) {
    while (void *p = Cos_list_NodeTakeHead(pstList)) COS_FREE(static_cast<T *>(p));
}

void FreeRecord(stru_COS_LIST *pstList, stru_MECF_KEYID_INF *pstInf) {
    Mecf_MemFreeRecordLists(pstInf);
    Cos_list_NodeRmv(pstList, &pstInf->stNode);
    COS_FREE(pstInf);
}

bool StrEq(const char *a, const char *b) { return Cos_StrCmp(a, b) == 0; }

// Frees the oldest removed records nobody vouched for beyond
// MECF_DIRTY_UNVOUCHED_MAX. The caller holds the file lock (no record is
// freed mid-load) and the store's mutex.
void TrimUnvouchedDirtyLocked(stru_MECF_MGR *pstMgr) {
    uint32_t unvouched = 0;
    Mecf_ListEach<stru_MECF_KEYID_INF>(&pstMgr->stDirtyList,
                                       [&](stru_MECF_KEYID_INF *p) { unvouched += p->uiUnvouched != 0; });
    // The list runs oldest first.
    Mecf_ListEach<stru_MECF_KEYID_INF>(&pstMgr->stDirtyList, [&](stru_MECF_KEYID_INF *p) {
        if (unvouched <= MECF_DIRTY_UNVOUCHED_MAX || p->uiUnvouched == 0) return;
        --unvouched;
        FreeRecord(&pstMgr->stDirtyList, p);
    });
}

// Under the mutex: the record out of the key-id list onto the dirty list;
// true when nobody vouched for it.
bool MoveToDirtyLocked(stru_MECF_KEYID_INF *pstInf) {
    Cos_list_NodeRmv(&g_stMecfMgr.stKeyIdList, &pstInf->stNode);
    pstInf->uiInUse = 0;
    pstInf->uiDirtyAge = 0;
    Cos_List_NodeAddTail(&g_stMecfMgr.stDirtyList, &pstInf->stNode);
    return pstInf->uiUnvouched != 0;
}

// The trim at a removal: a caller that cannot have the file lock at once
// leaves it to the next removal or dirty pass.
void TrimUnvouchedDirty(stru_MECF_MGR *pstMgr) {
    std::unique_lock<std::recursive_mutex> files(Mecf_FileLock(), std::try_to_lock);
    if (!files.owns_lock()) return;
    MecfLockGuard lock;
    TrimUnvouchedDirtyLocked(pstMgr);
}

// A record taken out of the key-id list: its key id, where it went (only
// logged once the mutex is released: a trim may free it) and whether nobody
// vouched for it.
struct Taken {
    uint64_t ullKeyId = 0;
    stru_MECF_KEYID_INF *pstInf = nullptr;
    bool unvouched = false;
};

// Under the mutex: the record onto the dirty list.
Taken TakeLocked(stru_MECF_KEYID_INF *pstInf) {
    const uint64_t key = pstInf->ullKeyId;
    return {key, pstInf, MoveToDirtyLocked(pstInf)};
}

// Under the mutex: the key id's record onto the dirty list if `take` says
// so of it as it is now.
template <class Pred>
Taken TakePeerLocked(uint64_t ullKeyId, Pred take) {
    stru_MECF_KEYID_INF *p = FindPeer(ullKeyId);
    if (p == nullptr || !take(static_cast<const stru_MECF_KEYID_INF *>(p))) return {};
    return TakeLocked(p);
}

bool TakeAny(const stru_MECF_KEYID_INF *) { return true; }

// With the store's locks released, after a record was taken: the business
// stores drop their copies of the peer (reloaded from its files when asked
// again) and the removed made-up records are trimmed.
void AfterTaken(const Taken &t) {
    Mecf_MemKeyIdRmvBus(t.ullKeyId);
    COS_LOG_INFO(MECF_LOGSTR, "Move Peer:%p To Dirty, KeyId:%llu", static_cast<void *>(t.pstInf),
                 static_cast<unsigned long long>(t.ullKeyId));
    if (t.unvouched) TrimUnvouchedDirty(&g_stMecfMgr);
}

// Under the mutex: adds the entry or renews its time.
uint32_t AttentionAddLocked(uint64_t ullKeyId, uint32_t uiLastOnline, uint32_t uiFromFile) {
    if (stru_MECF_ATTENTION *p = FindAttention(ullKeyId)) {
        p->uiLastOnline = uiLastOnline;
        return COS_OK;
    }
    auto *p = static_cast<stru_MECF_ATTENTION *>(COS_MALLOCCLR(sizeof(stru_MECF_ATTENTION)));
    if (p == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pstInfoNode)");
        return COS_ERR_PARAM;
    }
    p->ullKeyId = ullKeyId;
    p->uiLastOnline = uiLastOnline;
    Cos_list_NodeInit(&p->stNode, p);
    Cos_List_NodeAddTail(&g_stMecfMgr.stAttentionList, &p->stNode);
    if (!uiFromFile) g_stMecfMgr.uiAttentionDirty += kAttentionAddDirty;
    return COS_OK;
}

void AttentionRmvLocked(uint64_t ullKeyId) {
    if (stru_MECF_ATTENTION *p = FindAttention(ullKeyId)) {
        ++g_stMecfMgr.uiAttentionDirty;
        Cos_list_NodeRmv(&g_stMecfMgr.stAttentionList, &p->stNode);
        COS_FREE(p);
    }
}

}  // namespace

void Mecf_MemFreeRecordLists(stru_MECF_KEYID_INF *pstInf) {
    FreeAll<stru_MECF_SUPPORT>(&pstInf->stSupportList);
    FreeAll<stru_MECF_CHARGE>(&pstInf->stAssistInf.stChargeList);
}

void Mecf_MemFreeAttention(stru_MECF_MGR *pstMgr) { FreeAll<stru_MECF_ATTENTION>(&pstMgr->stAttentionList); }

uint32_t Mecf_MemKeyIdInit(stru_MECF_KEYID_INF *pstInf, uint32_t uiServiceType) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    pstInf->uiMagic = MECF_MAGIC;
    pstInf->stSupportList = stru_COS_LIST{};
    pstInf->stCertificate = stru_MECF_CERTIFICATE{};
    pstInf->stCertificate.service = uiServiceType;
    pstInf->stAbility = stru_MECF_ABILITY{};
    pstInf->stAbility.cam_count = 1;
    pstInf->stAbility.mic_count = 1;
    pstInf->stAbility.storage_mode = 2;
    pstInf->stDevInf = stru_MECF_DEVINF{};
    pstInf->stService = stru_MECF_SERVICE{};
    pstInf->stService.stCloud.uiUser = 1;
    pstInf->stService.stCloudView.uiUser = 1;
    pstInf->stService.stPush.uiUser = uiServiceType == EN_MECF_SERVICE_TYPE_VIEWER ? 1 : 0;
    pstInf->stService.stEmail.uiUser = 0;
    pstInf->stService.stMessage.uiUser = 1;
    pstInf->stTsInf = stru_MECF_TSINF{};
    for (auto &row : pstInf->astEngStatus) row = stru_MECF_ENG_STATUS{};
    if (pstInf->ullKeyId == MECF_KEYID_OWNER) {
        pstInf->stCertificate.sign = MECF_OWNER_SIGN_START;
        pstInf->stAbility.cam_sign = MECF_OWNER_SIGN_START;
        pstInf->stAbility.mic_sign = MECF_OWNER_SIGN_START;
        pstInf->stAbility.storage_sign = MECF_OWNER_SIGN_START;
        pstInf->stAbility.wlan_sign = MECF_OWNER_SIGN_START;
        pstInf->stDevInf.sign = MECF_OWNER_SIGN_START;
        pstInf->stService.sign = MECF_OWNER_SIGN_START;
    }
    return COS_OK;
}

stru_MECF_KEYID_INF *Mecf_MemKeyIdGet(uint64_t ullKeyId) {
    MECF_CHECK_MGR_RET(nullptr);
    if (ullKeyId == MECF_KEYID_OWNER) return &g_stMecfMgr.stOwnerInf;
    stru_MECF_KEYID_INF *pstInf = nullptr;
    bool found = false;
    {
        MecfLockGuard lock;
        if (stru_MECF_KEYID_INF *p = FindPeer(ullKeyId)) {
            found = true;
            if (p->uiInUse) pstInf = p;
        }
    }
    if (!found) COS_LOG_INFO(MECF_LOGSTR, "Can't Get [%llu]", static_cast<unsigned long long>(ullKeyId));
    return pstInf;
}

uint32_t Mecf_MemKeyIdIsExist(uint64_t ullKeyId) {
    if (!Mecf_IsStarted()) return 0;
    if (ullKeyId == MECF_KEYID_OWNER) return 1;
    MecfLockGuard lock;
    return FindPeer(ullKeyId) != nullptr ? 1 : 0;
}

stru_MECF_KEYID_INF *Mecf_MemKeyIdGetByNodeInf(void *ptrNode) {
    COS_CHECK_PTR_NULL(COS_LOGSTR, ptrNode);
    MECF_CHECK_MGR_RET(nullptr);
    if (ptrNode == &g_stMecfMgr.stOwnerInf) return &g_stMecfMgr.stOwnerInf;
    MecfLockGuard lock;
    return Mecf_ListFind<stru_MECF_KEYID_INF>(
        &g_stMecfMgr.stKeyIdList, [&](stru_MECF_KEYID_INF *p) { return p->uiInUse && p->pstSelf == ptrNode; });
}

uint32_t Mecf_MemKeyIdCount() {
    if (!Mecf_IsStarted()) return 0;
    MecfLockGuard lock;
    return g_stMecfMgr.stKeyIdList.uiCount;
}

uint32_t Mecf_MemDirtyCount() {
    if (!Mecf_IsStarted()) return 0;
    MecfLockGuard lock;
    return g_stMecfMgr.stDirtyList.uiCount;
}

stru_MECF_KEYID_INF *Mecf_MemKeyIdAdd(uint64_t ullKeyId, uint32_t uiServiceType, uint32_t *puiExist) {
    return Mecf_MemKeyIdAddMarked(ullKeyId, uiServiceType, puiExist, MecfMark::None, false);
}

stru_MECF_KEYID_INF *Mecf_MemKeyIdAddMarked(uint64_t ullKeyId, uint32_t uiServiceType, uint32_t *puiExist,
                                            MecfMark mark, bool bFilledLater) {
    MECF_CHECK_MGR_RET(nullptr);
    uint32_t exist = 1;
    stru_MECF_KEYID_INF *pstInf = nullptr;
    bool replaced = false;
    {
        MecfLockGuard lock;
        if (mark == MecfMark::Listed && ullKeyId != MECF_KEYID_OWNER && FindAttention(ullKeyId) == nullptr) {
            COS_LOG_INFO(MECF_LOGSTR, "Key Id:%llu No Longer Listed", static_cast<unsigned long long>(ullKeyId));
            if (puiExist != nullptr) *puiExist = 0;
            return nullptr;
        }
        pstInf = ullKeyId == MECF_KEYID_OWNER ? &g_stMecfMgr.stOwnerInf : FindPeer(ullKeyId);
        // Every load is vouched for: a memory-only record (a slot test of the
        // peer made it after its vouching add removed the last one) gives
        // way here, under the same lock, so no slot test can slip in again.
        if (pstInf != nullptr && pstInf->uiUnvouched != 0) {
            COS_LOG_INFO(MECF_LOGSTR, "Key Id:%llu Vouched For", static_cast<unsigned long long>(ullKeyId));
            replaced = MoveToDirtyLocked(pstInf);
            pstInf = nullptr;
        }
        if (pstInf != nullptr) {
            COS_LOG_INFO(MECF_LOGSTR, "KeyId:%llu Is Exist", static_cast<unsigned long long>(ullKeyId));
        } else {
            exist = 0;
            uint32_t vouched = 0;
            Mecf_ListEach<stru_MECF_KEYID_INF>(&g_stMecfMgr.stKeyIdList,
                                               [&](stru_MECF_KEYID_INF *p) { vouched += p->uiUnvouched == 0; });
            if (vouched >= MECF_KEYID_MAX) {
                COS_LOG_WARN(MECF_LOGSTR, "Add Too Many Key");
            } else if ((pstInf = static_cast<stru_MECF_KEYID_INF *>(COS_MALLOCCLR(sizeof(*pstInf)))) == nullptr) {
                MECF_LOG_INPARAM("(_VOID *)(pstInfoNode)");
            } else {
                pstInf->pstSelf = pstInf;
                pstInf->ullKeyId = ullKeyId;
                Mecf_MemKeyIdInit(pstInf, uiServiceType);
                pstInf->uiInUse = bFilledLater ? 0 : 1;
                Cos_list_NodeInit(&pstInf->stNode, pstInf);
                Cos_List_NodeAddTail(&g_stMecfMgr.stKeyIdList, &pstInf->stNode);
                COS_LOG_INFO(MECF_LOGSTR, "Add Peer:%p, KeyId:%llu", static_cast<void *>(pstInf),
                             static_cast<unsigned long long>(ullKeyId));
            }
        }
        if (pstInf != nullptr && ullKeyId != MECF_KEYID_OWNER) {
            if (mark == MecfMark::Kept) {
                pstInf->uiKept = 1;
                pstInf->uiVisitor = 0;
                if (uiServiceType == EN_MECF_SERVICE_TYPE_VIEWER) {
                    AttentionAddLocked(ullKeyId, static_cast<uint32_t>(Cos_Time()), 0);
                }
            } else if (mark == MecfMark::Visitor && exist == 0) {
                pstInf->uiVisitor = 1;
            }
        }
    }
    if (replaced) TrimUnvouchedDirty(&g_stMecfMgr);
    if (puiExist != nullptr) *puiExist = exist;
    return pstInf;
}

bool Mecf_MemKeyIdIsListed(uint64_t ullKeyId, const stru_MECF_KEYID_INF *pstInf) {
    MecfLockGuard lock;
    return FindPeer(ullKeyId) == pstInf;
}

void Mecf_MemKeyIdFilled(uint64_t ullKeyId, stru_MECF_KEYID_INF *pstInf) {
    MecfLockGuard lock;
    if (FindPeer(ullKeyId) == pstInf) pstInf->uiInUse = 1;
}

namespace {
// The key id's record onto the dirty list (with bOnlyUnvouched, only a
// record nobody vouched for: decided under the same lock, so a vouched one
// made meanwhile stays); false when none went.
bool RmvPeer(uint64_t ullKeyId, bool bOnlyUnvouched) {
    Taken t;
    {
        MecfLockGuard lock;
        t = TakePeerLocked(ullKeyId,
                           [&](const stru_MECF_KEYID_INF *p) { return !bOnlyUnvouched || p->uiUnvouched != 0; });
    }
    if (t.pstInf == nullptr) return false;
    AfterTaken(t);
    return true;
}

// Any record of the key id out, and with bFiles its files too, in the same
// hold of the file lock: a load of the peer comes wholly before (and goes
// with them) or after (and finds none).
uint32_t RmvPeerAndFiles(uint64_t ullKeyId, bool bFiles) {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    if (ullKeyId == MECF_KEYID_OWNER) {
        COS_LOG_WARN(MECF_LOGSTR, "Default Key Can't Rmv");
        return COS_ERR;
    }
    Taken t;
    {
        std::unique_lock<std::recursive_mutex> files(Mecf_FileLock(), std::defer_lock);
        if (bFiles) files.lock();
        {
            MecfLockGuard lock;
            t = TakePeerLocked(ullKeyId, TakeAny);
        }
        if (t.pstInf != nullptr && bFiles) Mecf_SyncEngRmvKeyIdFile(ullKeyId);
    }
    if (t.pstInf == nullptr) {
        COS_LOG_WARN(MECF_LOGSTR, "KeyId %llu Not Exist", static_cast<unsigned long long>(ullKeyId));
        return COS_ERR;
    }
    AfterTaken(t);
    return COS_OK;
}
}  // namespace

uint32_t Mecf_MemKeyIdRmv(uint64_t ullKeyId) { return RmvPeerAndFiles(ullKeyId, false); }

uint32_t Mecf_MemKeyIdRmvBus(uint64_t ullKeyId) {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    std::vector<PFUN_MECF_CFG_DEL> hooks;
    {
        MecfLockGuard lock;
        Mecf_ListEach<stru_MECF_SUPPORT>(&g_stMecfMgr.stOwnerInf.stSupportList, [&](stru_MECF_SUPPORT *p) {
            if (p->pfunCfgDel != nullptr) hooks.push_back(p->pfunCfgDel);
        });
    }
    for (PFUN_MECF_CFG_DEL hook : hooks) hook(ullKeyId);
    return COS_OK;
}

uint32_t Mecf_MemDirtyRmvProc(stru_MECF_MGR *pstMgr) {
    COS_CHECK_PTR(COS_LOGSTR, pstMgr);
    Mecf_RecordCall("Mecf_MemDirtyRmvProc");
    std::lock_guard<std::recursive_mutex> files(Mecf_FileLock());  // no record freed mid-load
    MecfLockGuard lock;
    Mecf_ListEach<stru_MECF_KEYID_INF>(&pstMgr->stDirtyList, [&](stru_MECF_KEYID_INF *p) {
        if (p->uiDirtyAge <= MECF_DIRTY_AGE_MAX) {
            ++p->uiDirtyAge;
            return;
        }
        COS_LOG_INFO(MECF_LOGSTR, "Rmv Dirty Peer:%p KeyId:%llu", static_cast<void *>(p),
                     static_cast<unsigned long long>(p->ullKeyId));
        FreeRecord(&pstMgr->stDirtyList, p);
    });
    TrimUnvouchedDirtyLocked(pstMgr);
    return COS_OK;
}

uint32_t Mecf_MemRmvPeerList(stru_COS_LIST *pstList) {
    COS_CHECK_PTR(COS_LOGSTR, pstList);
    Mecf_ListEach<stru_MECF_KEYID_INF>(pstList, [&](stru_MECF_KEYID_INF *p) {
        COS_LOG_INFO(MECF_LOGSTR, "Rmv [%p] Peer:%p KeyId:%llu", static_cast<void *>(pstList), static_cast<void *>(p),
                     static_cast<unsigned long long>(p->ullKeyId));
        FreeRecord(pstList, p);
    });
    return COS_OK;
}

uint32_t Mecf_MemRmvAllPeer(stru_MECF_MGR *pstMgr) {
    COS_CHECK_PTR(COS_LOGSTR, pstMgr);
    Mecf_MemRmvPeerList(&pstMgr->stDirtyList);
    Mecf_MemRmvPeerList(&pstMgr->stKeyIdList);
    return COS_OK;
}

namespace {
// The record of a peer made or kept; bVisitor: for a visit (the visitor
// flag goes only on a record this call makes and no keeper holds), else
// vouched for by a keeper (kept from then on).
uint32_t AddKeyId(uint64_t ullKeyId, uint32_t uiServiceType, bool bVisitor);
}  // namespace

uint32_t Mecf_AddKeyId(uint64_t ullKeyId, uint32_t uiServiceType) { return AddKeyId(ullKeyId, uiServiceType, false); }

uint32_t Mecf_AddVisitorKeyId(uint64_t ullKeyId, uint32_t uiServiceType) {
    return AddKeyId(ullKeyId, uiServiceType, true);
}

uint32_t Mecf_RmvVisitorKeyId(uint64_t ullKeyId) {
    if (ullKeyId == 0 || ullKeyId == MECF_KEYID_OWNER || !Mecf_IsStarted()) return COS_ERR;
    Taken t;
    {
        // A keeper marks the record kept under this mutex: the check and the
        // removal in one hold never take a record it keeps.
        MecfLockGuard lock;
        t = TakePeerLocked(ullKeyId, [](const stru_MECF_KEYID_INF *p) {
            return p->uiKept == 0 && (p->uiVisitor != 0 || p->uiUnvouched != 0);
        });
        if (t.pstInf == nullptr) return COS_ERR;
        AttentionRmvLocked(ullKeyId);
    }
    COS_LOG_INFO(MECF_LOGSTR, "Visit Over, Key Id:%llu", static_cast<unsigned long long>(ullKeyId));
    AfterTaken(t);
    return COS_OK;
}

namespace {
uint32_t AddKeyId(uint64_t ullKeyId, uint32_t uiServiceType, bool bVisitor) {
    // -1 is the own record: a peer list naming it must not enter the own
    // device in the attention list as a peer.
    if (ullKeyId == 0 || ullKeyId == MECF_KEYID_OWNER) {
        COS_LOG_ERR(MECF_LOGSTR, "Add Key Id:%llu Type:%u", static_cast<unsigned long long>(ullKeyId), uiServiceType);
        return COS_ERR;
    }
    MECF_CHECK_MGR_RET(COS_ERR);
    // Vouched for now: the memory-only record gives way to a full one (one
    // a slot test makes after this gives way in the load).
    if (RmvPeer(ullKeyId, true)) {
        COS_LOG_INFO(MECF_LOGSTR, "Key Id:%llu Vouched For", static_cast<unsigned long long>(ullKeyId));
    }
    COS_LOG_INFO(MECF_LOGSTR, "Add Key Id:%llu Type:%u", static_cast<unsigned long long>(ullKeyId), uiServiceType);
    if (uiServiceType == EN_MECF_SERVICE_TYPE_VIEWER) {
        Mecf_MemAttentionAdd(ullKeyId, static_cast<uint32_t>(Cos_Time()), 0);
    }
    // The mark goes on in the hold that finds or makes the record (a
    // memory-only record made meanwhile gives way there): a visit's end
    // never sees a keeper's record unmarked, and a visit marks only the
    // record it made, never one a keeper took.
    const uint32_t rc = Mecf_LoadMarked(ullKeyId, uiServiceType, bVisitor ? MecfMark::Visitor : MecfMark::Kept);
    if (rc != COS_OK) {
        COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_Load", rc);
        return COS_ERR;
    }
    return COS_OK;
}
}  // namespace

uint32_t Mecf_KeyIdIsUnvouched(uint64_t ullKeyId) {
    if (!Mecf_IsStarted() || ullKeyId == MECF_KEYID_OWNER) return 0;
    MecfLockGuard lock;
    const stru_MECF_KEYID_INF *p = FindPeer(ullKeyId);
    return p != nullptr && p->uiUnvouched != 0 ? 1 : 0;
}

uint32_t Mecf_AddUnvouchedKeyId(uint64_t ullKeyId, uint32_t uiServiceType) {
    if (ullKeyId == 0 || ullKeyId == MECF_KEYID_OWNER) return COS_ERR;
    MECF_CHECK_MGR_RET(COS_ERR);
    {
        MecfLockGuard lock;
        if (FindPeer(ullKeyId) != nullptr) return COS_OK;
    }
    // Files of the peer: the user or the server added it before (looked for
    // without making its folder).
    char path[MECF_PATH_LEN] = {};
    if (Mecf_GetKeyIdPath(ullKeyId, path) == COS_OK && Cos_DirIsExist(path) != 0 && Mecf_CfgIsExist(ullKeyId)) {
        return Mecf_AddKeyId(ullKeyId, uiServiceType);
    }
    auto *p = static_cast<stru_MECF_KEYID_INF *>(COS_MALLOCCLR(sizeof(stru_MECF_KEYID_INF)));
    if (p == nullptr) return COS_ERR;
    p->pstSelf = p;
    p->ullKeyId = ullKeyId;
    Mecf_MemKeyIdInit(p, uiServiceType);
    p->stCertificate.cid = ullKeyId;
    p->stCertificate.auth_status = 0;
    p->uiUnvouched = 1;
    p->uiInUse = 1;
    Cos_list_NodeInit(&p->stNode, p);
    Taken dropped;
    {
        MecfLockGuard lock;
        if (FindPeer(ullKeyId) != nullptr) {  // made meanwhile
            COS_FREE(p);
            return COS_OK;
        }
        // The oldest made-up record gives way at the cap, chosen and taken in
        // this hold: one vouched for meanwhile is made-up no longer and stays.
        uint32_t unvouched = 0;
        stru_MECF_KEYID_INF *first = nullptr;
        // The list runs oldest first.
        Mecf_ListEach<stru_MECF_KEYID_INF>(&g_stMecfMgr.stKeyIdList, [&](stru_MECF_KEYID_INF *e) {
            if (e->uiUnvouched == 0) return;
            if (unvouched++ == 0) first = e;
        });
        if (unvouched >= MECF_KEYID_UNVOUCHED_MAX && first != nullptr) dropped = TakeLocked(first);
        Cos_List_NodeAddTail(&g_stMecfMgr.stKeyIdList, &p->stNode);
        COS_LOG_INFO(MECF_LOGSTR, "Add Unvouched Peer:%p, KeyId:%llu", static_cast<void *>(p),
                     static_cast<unsigned long long>(ullKeyId));
    }
    if (dropped.pstInf != nullptr) AfterTaken(dropped);
    return COS_OK;
}

namespace {
uint32_t RmvKeyId(uint64_t ullKeyId, bool withFiles) {
    MECF_CHECK_MGR_RET(COS_ERR);
    const uint32_t rc = RmvPeerAndFiles(ullKeyId, withFiles);
    if (rc != COS_OK) {
        COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_MemKeyIdRmv", rc);
        return COS_ERR;
    }
    return COS_OK;
}
}  // namespace

uint32_t Mecf_RmvKeyId(uint64_t ullKeyId) {
    COS_LOG_INFO(MECF_LOGSTR, "Rmv Key Id:%llu", static_cast<unsigned long long>(ullKeyId));
    return RmvKeyId(ullKeyId, true);
}

uint32_t Mecf_RmvMemKeyId(uint64_t ullKeyId) {
    COS_LOG_INFO(MECF_LOGSTR, "Rmv Mem Key Id:%llu", static_cast<unsigned long long>(ullKeyId));
    return RmvKeyId(ullKeyId, false);
}

// ---- attention list ----

uint32_t Mecf_MemAttentionAdd(uint64_t ullKeyId, uint32_t uiLastOnline, uint32_t uiFromFile) {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    COS_LOG_INFO(MECF_LOGSTR, "[%llu] Last Online Time:%u ", static_cast<unsigned long long>(ullKeyId), uiLastOnline);
    MecfLockGuard lock;
    return AttentionAddLocked(ullKeyId, uiLastOnline, uiFromFile);
}

uint32_t Mecf_MemAttentionRmv(uint64_t ullKeyId) {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    MecfLockGuard lock;
    AttentionRmvLocked(ullKeyId);
    return COS_OK;
}

uint32_t Mecf_MemAttentionCount() {
    if (!Mecf_IsStarted()) return 0;
    MecfLockGuard lock;
    return g_stMecfMgr.stAttentionList.uiCount;
}

namespace {

struct SrvQueryDue {
    uint64_t ullKeyId;
    uint32_t uiLastOnline;
    uint32_t uiLastSrvQuery;
};

// Under the mutex: the entry off line longest (first on a tie), or none.
stru_MECF_ATTENTION *OldestAttention(stru_MECF_MGR *pstMgr) {
    stru_MECF_ATTENTION *oldest = nullptr;
    Mecf_ListEach<stru_MECF_ATTENTION>(&pstMgr->stAttentionList, [&](stru_MECF_ATTENTION *p) {
        if (p->uiLastOnline != 0 && (oldest == nullptr || p->uiLastOnline < oldest->uiLastOnline)) oldest = p;
    });
    return oldest;
}

// Under the mutex: the list is too long and the entry has been off line
// longer than the interval.
bool TrimDue(stru_MECF_MGR *pstMgr, const stru_MECF_ATTENTION *p, int64_t now) {
    return pstMgr->stAttentionList.uiCount > pstMgr->uiAttentionMaxCount &&
           now > static_cast<int64_t>(p->uiLastOnline) + pstMgr->uiAttentionOffLineInterval;
}

// Removes the candidate, found again by key id (another thread may have
// renewed or removed it since it was chosen), with its record and files: the
// check, the entry's and the record's removal in one hold of the mutex, the
// files' in the same hold of the file lock, so a keeper adding the peer
// meanwhile comes wholly before (and renews the entry) or after.
void TrimAttention(stru_MECF_MGR *pstMgr, uint64_t ullKeyId, int64_t now) {
    const auto now32 = static_cast<uint32_t>(now);
    Taken t;
    {
        std::lock_guard<std::recursive_mutex> files(Mecf_FileLock());
        {
            MecfLockGuard lock;
            stru_MECF_ATTENTION *p = FindAttention(ullKeyId);
            if (p == nullptr || p->uiLastOnline == 0 || !TrimDue(pstMgr, p, now)) return;
            const uint32_t count = pstMgr->stAttentionList.uiCount;
            if (Mecf_GetOnlineStatus(ullKeyId) == EN_MECF_ONLINE_STATUS_ONLINE) {
                p->uiLastOnline = now32;
                COS_LOG_INFO(
                    MECF_LOGSTR,
                    "AttentionList Too Long [%u] Need Rmv [%llu] But It Still Online Last Online Time:%u Now:%u",
                    count, static_cast<unsigned long long>(ullKeyId), now32, now32);
                return;
            }
            COS_LOG_INFO(MECF_LOGSTR, "AttentionList Too Long [%u] Need Rmv [%llu] Last Online Time:%u Now:%u", count,
                         static_cast<unsigned long long>(ullKeyId), p->uiLastOnline, now32);
            AttentionRmvLocked(ullKeyId);
            t = TakePeerLocked(ullKeyId, TakeAny);
        }
        COS_LOG_INFO(MECF_LOGSTR, "Rmv Key Id:%llu", static_cast<unsigned long long>(ullKeyId));
        if (t.pstInf != nullptr) Mecf_SyncEngRmvKeyIdFile(ullKeyId);
    }
    if (t.pstInf != nullptr) AfterTaken(t);
}

}  // namespace

uint32_t Mecf_MemAttentionCheck(stru_MECF_MGR *pstMgr, int64_t llNow) {
    COS_CHECK_PTR(COS_LOGSTR, pstMgr);
    Mecf_RecordCall("Mecf_MemAttentionCheck", {std::to_string(llNow)});
    const int64_t now = llNow != 0 ? llNow : Cos_Time();
    std::vector<SrvQueryDue> due;
    uint64_t trimKeyId = 0;
    {
        MecfLockGuard lock;
        Mecf_ListEach<stru_MECF_ATTENTION>(&pstMgr->stAttentionList, [&](stru_MECF_ATTENTION *p) {
            if (p->uiLastOnline != 0 && now > p->uiLastOnline + kAttentionSrvQueryS &&
                now > p->uiLastSrvQuery + kAttentionSrvQueryS) {
                due.push_back({p->ullKeyId, p->uiLastOnline, p->uiLastSrvQuery});
            }
        });
        if (stru_MECF_ATTENTION *oldest = OldestAttention(pstMgr); oldest != nullptr && TrimDue(pstMgr, oldest, now)) {
            trimKeyId = oldest->ullKeyId;
        }
    }
    for (const SrvQueryDue &d : due) {
        COS_LOG_INFO(MECF_LOGSTR, "[%llu] Last Online Time:%u Now:%u, Last Cfg Time:%u Need SERVICE",
                     static_cast<unsigned long long>(d.ullKeyId), d.uiLastOnline, static_cast<uint32_t>(now),
                     d.uiLastSrvQuery);
        Mecf_NtyQuery(d.ullKeyId, EN_MECF_QUERY_TYPE_SERVICE);
        MecfLockGuard lock;
        if (stru_MECF_ATTENTION *p = FindAttention(d.ullKeyId)) p->uiLastSrvQuery = static_cast<uint32_t>(now);
    }
    if (trimKeyId != 0) TrimAttention(pstMgr, trimKeyId, now);
    return COS_OK;
}

uint32_t Mecf_MemAttentionToPeerList() {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    Mecf_RecordCall("Mecf_MemAttentionToPeerList");
    std::vector<uint64_t> keys;
    {
        MecfLockGuard lock;
        Mecf_ListEach<stru_MECF_ATTENTION>(&g_stMecfMgr.stAttentionList,
                                           [&](stru_MECF_ATTENTION *p) { keys.push_back(p->ullKeyId); });
    }
    // Each made only while still listed: a visit that ended meanwhile took
    // its entry, and its record must not come back.
    for (uint64_t k : keys) Mecf_LoadMarked(k, EN_MECF_SERVICE_TYPE_VIEWER, MecfMark::Listed);
    return COS_OK;
}

uint32_t Mecf_SetAttentionInfo(uint32_t uiMaxCount, uint32_t uiOffLineInterval) {
    COS_LOG_INFO(MECF_LOGSTR, "MaxCount:%u OffLineInterval:%u", uiMaxCount, uiOffLineInterval);
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    if (uiMaxCount > MECF_ATTENTION_MAX) return COS_ERR_PARAM;
    MecfLockGuard lock;
    g_stMecfMgr.uiAttentionMaxCount = uiMaxCount;
    g_stMecfMgr.uiAttentionOffLineInterval = uiOffLineInterval;
    return COS_OK;
}

// ---- status and support lookups ----

uint32_t Mecf_GetOnlineStatus(uint64_t ullKeyId) {
    if (!Mecf_IsStarted()) return EN_MECF_ONLINE_STATUS_OFFLINE;
    MecfLockGuard lock;
    stru_MECF_KEYID_INF *pstInf = Mecf_MemKeyIdGet(ullKeyId);
    return pstInf != nullptr ? Mecf_AtomicGet(pstInf->uiOnlineStatus) : EN_MECF_ONLINE_STATUS_OFFLINE;
}

stru_MECF_SUPPORT *Mecf_KeyIdGetPidSupportInf(stru_MECF_KEYID_INF *pstInf, uint32_t uiModuleId) {
    COS_CHECK_PTR_NULL(COS_LOGSTR, pstInf);
    return Mecf_ListFind<stru_MECF_SUPPORT>(&pstInf->stSupportList,
                                            [&](stru_MECF_SUPPORT *p) { return p->uiModuleId == uiModuleId; });
}

stru_MECF_SUPPORT *Mecf_GetPidSupportInf(uint32_t uiModuleId) {
    MECF_CHECK_MGR_RET(nullptr);
    return Mecf_KeyIdGetPidSupportInf(&g_stMecfMgr.stOwnerInf, uiModuleId);
}

uint32_t Mecf_GetPidByName(const char *pucName, uint32_t *puiModuleId) {
    COS_CHECK_PTR(COS_LOGSTR, pucName);
    COS_CHECK_PTR(COS_LOGSTR, puiModuleId);
    if (!Mecf_IsStarted()) {
        MECF_LOG_INPARAM("(_VOID *)(pstOwnerInfo)");
        return COS_ERR_PARAM;
    }
    MecfLockGuard lock;
    if (stru_MECF_SUPPORT *p = Mecf_ListFind<stru_MECF_SUPPORT>(
            &g_stMecfMgr.stOwnerInf.stSupportList, [&](stru_MECF_SUPPORT *s) { return StrEq(s->aucName, pucName); })) {
        *puiModuleId = p->uiModuleId;
    }
    return COS_OK;
}
