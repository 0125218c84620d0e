// The business settings store, written once for the four blocks (timing
// record, short video, alarm record, sensor). Each block hands in a constant
// description (cbcfg_int.h) and keeps one static store record.
//
// What a store owns: its manager (check word, service and config type, the
// two mutexes, 0 to 2 change listeners), the own configuration (streamer
// side, key id -1) or one configuration per peer (viewer side, made on first
// use), and the dirty list of peers' configurations retired by the delete
// hook. The block's ".db" and ".bak" files in the key id's "bus" folder go
// through the configuration store's business-file writer and reader.
//
// Locks: hMutex (recursive) guards the lists and every record; getters copy
// under it, so no pointer to a record leaves the store except through
// GetKeyIdInf, whose caller holds the lock. hSaveMutex serialises the file
// writes: a save takes it first, then copies the record under hMutex and
// writes outside hMutex, so every write carries the state of its moment and
// a later change always writes after it (files never go back to an older
// text). Order: hSaveMutex before hMutex before the configuration store's
// mutex; the configuration store never calls the hooks with its mutex held.
// Listeners, the change report (Mecf_NtyUpdate) and dirty freeing run with
// no store lock held.
//
// Life: Init publishes the manager; Destory unpublishes it, waits until no
// entry still uses it (uiUsers) and frees it. Hooks stay registered with the
// configuration store and answer "not initialised" until the next Init.
#include <algorithm>
#include <cstring>
#include <vector>

#include "cbcfg_int.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_types.h"

namespace {

constexpr const char *kNotInit = "Module Not Init Cant Operate The Cfg";
constexpr uint64_t kEnableHigh = 0xFFFFFFFF00000000ULL;

unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Counts itself as a user of the store's manager for its scope.
class StoreRef {
public:
    // The count is raised before the manager pointer is loaded. Cbcfg_Destroy unpublishes the
    // pointer first and then waits for the count to reach zero, so this entry either sees nullptr
    // or is counted before the manager is freed. Loading first and counting afterwards would leave
    // a gap in which Destroy sees no users and frees a manager this entry still holds.
    explicit StoreRef(stru_CBCFG_STORE *s) : s_(s) {
        s_->uiUsers.fetch_add(1);
        m_ = s_->pstMgr.load();
    }
    // Each entry that leaves early (Cbcfg_DelFun, Cbcfg_GetCloudSupportInf) wraps its StoreRef in
    // an inner scope, so the count drops before the next call takes its own StoreRef. The mgr()
    // pointer must not be used after this runs.
    ~StoreRef() { s_->uiUsers.fetch_sub(1); }
    StoreRef(const StoreRef &) = delete;
    StoreRef &operator=(const StoreRef &) = delete;
    stru_CBCFG_MGR *mgr() const { return m_; }
    // A manager counts as ready only when it is published, carries CBCFG_CHECK_WORD and has a
    // non-zero init count. A manager that fails any of the three makes every entry that calls
    // Check() return early.
    bool Inited() const { return m_ != nullptr && m_->uiCheck == CBCFG_CHECK_WORD && m_->uiInitCount != 0; }
    // Logs the warning when not initialised.
    bool Check() const {
        if (Inited()) return true;
        COS_LOG_WARN(s_->pstDesc->pucLog, "%s", kNotInit);
        return false;
    }

private:
    stru_CBCFG_STORE *s_;
    stru_CBCFG_MGR *m_ = nullptr;
};

// Every record must start with stru_CBCFG_HEAD (key id, sign, retire time), so a record pointer
// also serves as its header pointer.
stru_CBCFG_HEAD *Head(void *rec) { return static_cast<stru_CBCFG_HEAD *>(rec); }
const stru_CBCFG_HEAD *Head(const void *rec) { return static_cast<const stru_CBCFG_HEAD *>(rec); }
// The list node is embedded in the record at the descriptor's uiNodeOffset. Moving a record from
// the key id list to the dirty list therefore relinks the record itself, with no copy and no
// allocation.
stru_COS_LIST_NODE *Node(const stru_CBCFG_DESC *d, void *rec) {
    return reinterpret_cast<stru_COS_LIST_NODE *>(static_cast<char *>(rec) + d->uiNodeOffset);
}
// The offset must be that of a uint32_t member of the block's record, as given by offsetof. The
// getters and setters read and write through it with no other check.
uint32_t *Field(void *rec, size_t off) { return reinterpret_cast<uint32_t *>(static_cast<char *>(rec) + off); }
// The record holds one schedule table per camera at tablesOffset. Callers index it with a camera
// index already checked against CBBS_CFG_CAM_MAX.
stru_CBBS_SCHEDULE_TABLE *Tables(void *rec, size_t off) {
    return reinterpret_cast<stru_CBBS_SCHEDULE_TABLE *>(static_cast<char *>(rec) + off);
}

// A failed camera count query gives 0, so the builders emit no camera tables. A reported count
// above CBBS_CFG_CAM_MAX is cut to that maximum.
uint32_t CamCount(uint64_t key) {
    uint32_t n = 0;
    if (Mecf_ParamGet_CamCount(key, &n) != COS_OK) return 0;
    return std::min(n, CBBS_CFG_CAM_MAX);
}

// The record of a key id; hMutex held.
void *GetRec(const stru_CBCFG_DESC *d, stru_CBCFG_MGR *m, uint64_t key) {
    // The streamer side only ever has its own record, under MECF_KEYID_OWNER. The viewer side only
    // has peer records, searched one by one on the key id list.
    if (m->uiServiceType == EN_MECF_SERVICE_TYPE_STREAMER) {
        if (key == MECF_KEYID_OWNER) return m->pvOwn;
        COS_LOG_WARN(d->pucLog, "Streamer Have No Peer[%llu] Bus Cfg", Ull(key));
        return nullptr;
    }
    if (key == MECF_KEYID_OWNER) {
        COS_LOG_WARN(d->pucLog, "Viewer Have No Owner Bus Cfg");
        return nullptr;
    }
    stru_COS_LIST_ITER it{};
    for (void *r = Cos_ListLoopHead(&m->stKeyIdList, &it); r != nullptr; r = Cos_ListLoopNext(&m->stKeyIdList, &it)) {
        if (Head(r)->ullKeyId == key) return r;
    }
    // A peer seen for the first time gets a record here. It is zeroed, keyed and loaded from its
    // files, so any getter or hook call for an unknown peer adds that peer to the list. An
    // allocation failure returns nullptr, which every caller logs as "No Cfg".
    void *rec = COS_MALLOCCLR(d->uiRecSize);
    if (rec == nullptr) return nullptr;
    Head(rec)->ullKeyId = key;
    // Cbcfg_Load fills in defaults before it reads anything, so a peer with no usable files still
    // gets a record with default values. Its return code is not checked. Cbcfg_Load may write
    // files, which happens here with hMutex held; that fits the lock order.
    Cbcfg_Load(d, rec);
    // The node is initialised with the record as its data, so the list loops hand back record
    // pointers that Head() can read.
    Cos_list_NodeInit(Node(d, rec), rec);
    Cos_List_NodeAddTail(&m->stKeyIdList, Node(d, rec));
    return rec;
}

// Builds the save text of a record (the caller's copy) and writes the .db,
// then the .bak from the same text while the device keeps backups.
uint32_t WriteFiles(const stru_CBCFG_DESC *d, uint64_t key, const void *rec) {
    // First try: the text form is built into a fixed buffer. Cbcfg_BuildBuf returns the full
    // length but copies only when the text fits, so a length of CBCFG_WORK_BUF or more, or 0,
    // means the buffer holds nothing usable.
    std::vector<char> work(CBCFG_WORK_BUF, 0);
    uint32_t len = Cbcfg_BuildBuf(d, rec, 1, 0, CBCFG_WORK_BUF, work.data());
    const char *text = work.data();
    char *longText = nullptr;
    if (len == 0 || len >= CBCFG_WORK_BUF) {
        // Fallback: the JSON tree form. It is wrapped in the block member, unlike the unwrapped
        // text form. Cbcfg_ParseJson reads either form.
        longText = Cbcfg_BuildBufMalloc(d, rec, 1);
        if (longText == nullptr) {
            COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(pucBuf)", "COS_NULL");
            return COS_ERR_PARAM;
        }
        text = longText;
        len = static_cast<uint32_t>(strlen(longText));
    }
    // The return codes of the writes are not checked. Only a failed build makes WriteFiles report
    // an error.
    Mecf_SaveBusCfg(key, d->pucDbFile, text, len);
    if (Mecf_ParamBStorage() == 1) Mecf_SaveBusCfg(key, d->pucBakFile, text, len);
    iTrd_Json_Free(longText);
    COS_LOG_INFO(d->pucLog, "[%llu] Save File", Ull(key));
    return COS_OK;
}

// Frees only the retired records whose retire time is at least CBCFG_DIRTY_KEEP_MS behind the
// current tick; younger ones stay for a later pass. Passes run after saves, plain reads, schedule
// reads and Cbcfg_FreeDirty.
uint32_t FreeDirtyIn(const stru_CBCFG_DESC *d, stru_CBCFG_MGR *m) {
    CosLockGuard lock(&m->hMutex);
    if (m->stDirtyList.uiCount == 0) return COS_OK;
    const uint32_t now = Cos_GetTickCount();
    stru_COS_LIST_ITER it{};
    for (void *r = Cos_ListLoopHead(&m->stDirtyList, &it); r != nullptr; r = Cos_ListLoopNext(&m->stDirtyList, &it)) {
        if (now - Head(r)->uiRetireTime < CBCFG_DIRTY_KEEP_MS) continue;
        Cos_ListLoopRmv(&m->stDirtyList, &it);
        COS_LOG_INFO(d->pucLog, "[%llu] Free Dirty Buf [%p]", Ull(Head(r)->ullKeyId), r);
        // The node is embedded in the record, so a single free releases both once the record is
        // off the list.
        COS_FREE(r);
    }
    return COS_OK;
}

// The save of Algorithms "Save": files from a copy, listeners, dirty freeing.
// pvRec NULL: the key id's record as it is now.
uint32_t SaveIn(const stru_CBCFG_DESC *d, stru_CBCFG_MGR *m, uint64_t key, const void *pvRec) {
    // The record is copied before the files are written, so the slow write never runs under hMutex
    // and cannot see a half-finished edit.
    std::vector<unsigned char> copy(d->uiRecSize);
    uint32_t rc = COS_OK;
    {
        // hSaveMutex is held from the copy through the write. Two saves of the same store
        // therefore write in the order in which they copied.
        CosLockGuard save(&m->hSaveMutex);
        bool have = true;
        {
            CosLockGuard lock(&m->hMutex);
            // When the caller passes a record (Cbcfg_Save), that record is written as given, and
            // the store's own record is neither looked up nor changed.
            const void *rec = pvRec != nullptr ? pvRec : GetRec(d, m, key);
            if (rec == nullptr) {
                have = false;
            } else {
                memcpy(copy.data(), rec, d->uiRecSize);
            }
        }
        // If the record is missing, neither listeners nor dirty freeing run.
        if (!have) return COS_ERR;
        rc = WriteFiles(d, key, copy.data());
    }
    // The listener slots are copied under hMutex and called without it, so a listener may call
    // back into the store or register another listener.
    PFUN_CBCFG_LISTEN_CHANGE listen[CBCFG_LISTEN_MAX] = {};
    {
        CosLockGuard lock(&m->hMutex);
        std::copy(std::begin(m->apfunListen), std::end(m->apfunListen), listen);
    }
    for (PFUN_CBCFG_LISTEN_CHANGE f : listen) {
        if (f != nullptr) f(key, 0);
    }
    FreeDirtyIn(d, m);
    // WriteFiles only returns COS_OK or COS_ERR_PARAM, so this passes its result on unchanged.
    return rc == COS_ERR_PARAM ? rc : COS_OK;
}

// kNone: nothing was read (the call returned 0). kBad: the text was too long or changed size
// between reads. kOk: text taken.
enum class TextState { kNone, kBad, kOk };

// A stored text of any length up to CBCFG_LOAD_MAX, its pad spaces cut.
TextState ReadText(const stru_CBCFG_DESC *d, uint64_t key, const char *file, std::string *out) {
    std::vector<char> buf(CBCFG_WORK_BUF, 0);
    // A return value at or above the buffer size means the text did not fit.
    uint32_t n = Mecf_LoadBusCfg(key, file, CBCFG_WORK_BUF, buf.data());
    if (n == 0) return TextState::kNone;
    if (n >= CBCFG_WORK_BUF) {
        // The answer is the file's size (or the size + 1): grow once and read
        // again.
        if (n > CBCFG_LOAD_MAX) {
            COS_LOG_ERR(d->pucLog, "Load Cfg Len:%u", n);
            return TextState::kBad;
        }
        // A zeroed buffer of n + 2 bytes is read with a limit of n + 1. An answer of up to n bytes
        // then leaves a terminating zero, and an answer above n means the file grew between the
        // two reads, which counts as bad.
        buf.assign(static_cast<size_t>(n) + 2, 0);
        const uint32_t n2 = Mecf_LoadBusCfg(key, file, n + 1, buf.data());
        if (n2 == 0 || n2 > n) {
            COS_LOG_ERR(d->pucLog, "Load Cfg Len:%u", n2);
            return TextState::kBad;
        }
        n = n2;
    }
    // Only the n reported bytes are taken. Trailing pad spaces are then cut, so "{...}   " becomes
    // "{...}".
    out->assign(buf.data(), n);
    while (!out->empty() && out->back() == ' ') out->pop_back();
    return TextState::kOk;
}

}  // namespace

// ---- life ----

uint32_t Cbcfg_Init(stru_CBCFG_STORE *pstStore) {
    const stru_CBCFG_DESC *d = pstStore->pstDesc;
    uint32_t type = 0;
    // The service type has to be known first, because it decides whether an own record exists and
    // how GetRec answers.
    if (Mecf_GetServiceType(&type) != COS_OK) {
        COS_LOG_ERR(d->pucLog, "Init Error! Depend Module May Error ");
        return COS_ERR;
    }
    // A second Init on a live manager is a plain success and leaves uiInitCount at 1. A single
    // Destroy therefore undoes any number of Inits. A published manager that fails the checks is
    // refused.
    if (stru_CBCFG_MGR *old = pstStore->pstMgr.load()) {
        if (old->uiCheck == CBCFG_CHECK_WORD && old->uiInitCount != 0) return COS_OK;
        COS_LOG_ERR(d->pucLog, "[%p] Magic[0x%x] INIT(%u)", static_cast<void *>(old), old->uiCheck, old->uiInitCount);
        return COS_ERR;
    }
    // Zeroed memory leaves the lists empty, every listener slot null and pvOwn null until it is
    // set below.
    auto *m = static_cast<stru_CBCFG_MGR *>(COS_MALLOCCLR(sizeof(stru_CBCFG_MGR)));
    if (m == nullptr) {
        COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", d->pucMgrExpr, "COS_NULL");
        return COS_ERR_PARAM;
    }
    if (Cos_MutexCreate(&m->hMutex) != COS_OK) {
        COS_FREE(m);
        COS_LOG_CALLERR(d->pucLog, "Cos_MutexCreate", COS_ERR);
        return COS_ERR;
    }
    // Each failure path deletes exactly what was created before it, in reverse order.
    if (Cos_MutexCreate(&m->hSaveMutex) != COS_OK) {
        Cos_MutexDelete(&m->hMutex);
        COS_FREE(m);
        COS_LOG_CALLERR(d->pucLog, "Cos_MutexCreate", COS_ERR);
        return COS_ERR;
    }
    if (type == EN_MECF_SERVICE_TYPE_STREAMER) {
        m->pvOwn = COS_MALLOCCLR(d->uiRecSize);
        if (m->pvOwn == nullptr) {
            Cos_MutexDelete(&m->hSaveMutex);
            Cos_MutexDelete(&m->hMutex);
            COS_FREE(m);
            COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", d->pucMgrExpr, "COS_NULL");
            return COS_ERR_PARAM;
        }
        Head(m->pvOwn)->ullKeyId = MECF_KEYID_OWNER;
        Head(m->pvOwn)->uiSign = CBBS_CFG_SIGN_START;
        // The own record is loaded before the manager is published, so no other entry sees it half
        // loaded.
        Cbcfg_Load(d, m->pvOwn);
    }
    m->uiServiceType = type;
    m->uiCfgType = d->uiCfgType;
    m->uiCheck = CBCFG_CHECK_WORD;
    m->uiInitCount = 1;
    stru_CBCFG_MGR *expected = nullptr;
    // The manager is published only if no other Init has published one since the check above. The
    // loser frees everything it built.
    if (!pstStore->pstMgr.compare_exchange_strong(expected, m)) {
        // Another Init won the race: that one stands.
        COS_FREE(m->pvOwn);
        Cos_MutexDelete(&m->hSaveMutex);
        Cos_MutexDelete(&m->hMutex);
        COS_FREE(m);
        return COS_OK;
    }
    // The hooks are registered only by the Init that published its manager.
    Mecf_RegCfgFun(d->uiCfgType, d->pucBlock, d->pfunDl, d->pfunUl, d->pfunDel);
    COS_LOG_INFO(d->pucLog, "Init Ok Service Type:%u", type);
    return COS_OK;
}

uint32_t Cbcfg_Destroy(stru_CBCFG_STORE *pstStore) {
    const stru_CBCFG_DESC *d = pstStore->pstDesc;
    stru_CBCFG_MGR *m = pstStore->pstMgr.load();
    if (m == nullptr) {
        COS_LOG_ERR(d->pucLog, "Module Not Init");
        return COS_ERR;
    }
    if (m->uiCheck != CBCFG_CHECK_WORD || m->uiInitCount == 0) {
        COS_LOG_ERR(d->pucLog, "[%p] Magic[0x%x] INIT(%u)", static_cast<void *>(m), m->uiCheck, m->uiInitCount);
        return COS_ERR;
    }
    // The manager is unpublished only if it is still this one; a concurrent Destroy that got there
    // first makes this call fail.
    if (!pstStore->pstMgr.compare_exchange_strong(m, nullptr)) {
        COS_LOG_ERR(d->pucLog, "Module Not Init");
        return COS_ERR;
    }
    // Entries that took the manager before it was unpublished finish first.
    while (pstStore->uiUsers.load() != 0) Cos_Sleep(1);
    // Live peer records and retired ones are both freed here. After this, any record pointer
    // earlier handed out by Cbcfg_GetKeyIdInf points to freed memory.
    for (stru_COS_LIST *list : {&m->stKeyIdList, &m->stDirtyList}) {
        while (void *r = Cos_list_NodeTakeHead(list)) COS_FREE(r);
    }
    COS_FREE(m->pvOwn);
    Cos_MutexDelete(&m->hSaveMutex);
    Cos_MutexDelete(&m->hMutex);
    m->uiCheck = 0;
    m->uiInitCount = 0;
    COS_FREE(m);
    COS_LOG_INFO(d->pucLog, "Destroy Ok");
    return COS_OK;
}

uint32_t Cbcfg_ListenChange(stru_CBCFG_STORE *pstStore, PFUN_CBCFG_LISTEN_CHANGE pfunListen) {
    StoreRef r(pstStore);
    // When the store is not initialised, this only logs the warning and still returns COS_OK.
    if (!r.Check()) return COS_OK;
    const stru_CBCFG_DESC *d = pstStore->pstDesc;
    stru_CBCFG_MGR *m = r.mgr();
    CosLockGuard lock(&m->hMutex);
    // A block with one slot simply overwrites slot 0, and passing nullptr clears it.
    if (d->uiListenSlots == 1) {
        m->apfunListen[0] = pfunListen;
        return COS_OK;
    }
    // A function already registered keeps its slot: a start after a logout
    // registers the same listeners again.
    for (uint32_t i = 0; i < d->uiListenSlots && i < CBCFG_LISTEN_MAX; ++i) {
        if (m->apfunListen[i] == pfunListen) return COS_OK;
    }
    // The first free slot is taken, searching no further than both uiListenSlots and
    // CBCFG_LISTEN_MAX. When all slots are full, or the descriptor has 0 slots, the call fails.
    for (uint32_t i = 0; i < d->uiListenSlots && i < CBCFG_LISTEN_MAX; ++i) {
        if (m->apfunListen[i] == nullptr) {
            m->apfunListen[i] = pfunListen;
            return COS_OK;
        }
    }
    COS_LOG_WARN(d->pucLog, "Listen Change Failed");
    return COS_ERR;
}

// The lock is taken without a StoreRef. hMutex is recursive, so store calls made while holding it
// still take the lock and proceed on the same thread.
uint32_t Cbcfg_Lock(stru_CBCFG_STORE *pstStore) {
    stru_CBCFG_MGR *m = pstStore->pstMgr.load();
    return m != nullptr ? Cos_MutexLock(&m->hMutex) : COS_ERR;
}

uint32_t Cbcfg_UnLock(stru_CBCFG_STORE *pstStore) {
    stru_CBCFG_MGR *m = pstStore->pstMgr.load();
    return m != nullptr ? Cos_MutexUnLock(&m->hMutex) : COS_ERR;
}

uint32_t Cbcfg_IsInit(stru_CBCFG_STORE *pstStore) {
    StoreRef r(pstStore);
    return r.Inited() ? 1 : 0;
}

uint32_t Cbcfg_GetCfgType(const stru_CBCFG_STORE *pstStore) { return pstStore->pstDesc->uiCfgType; }

// ---- hooks ----

uint32_t Cbcfg_DlFun(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId, uint32_t uiFlag, uint32_t uiSrc,
                     const char *pucBuf) {
    if (pucBuf == nullptr) {
        COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(pucBuf)", "COS_NULL");
        return COS_ERR_PARAM;
    }
    StoreRef r(pstStore);
    if (!r.Check()) return COS_ERR;
    const stru_CBCFG_DESC *d = pstStore->pstDesc;
    stru_CBCFG_MGR *m = r.mgr();
    {
        CosLockGuard lock(&m->hMutex);
        // GetRec may create the peer's record, loaded from its files, before the downloaded text
        // is applied.
        void *rec = GetRec(d, m, ullKeyId);
        if (rec == nullptr) {
            COS_LOG_ERR(d->pucLog, "[%llu] No Cfg", Ull(ullKeyId));
            return COS_ERR;
        }
        // A non-zero flag is accepted without parsing and without a save.
        if (uiFlag != 0) return COS_OK;
        // A text that is no JSON object changes nothing and is not taken.
        if (Cbcfg_ParseBuf(d, rec, pucBuf, 0) != COS_OK) return COS_ERR;
    }
    COS_LOG_INFO(d->pucLog, "[%llu] Dl Cfg From Src:%u", Ull(ullKeyId), uiSrc);
    // The record is saved as it stands after the parse. The save result is not checked, and no
    // Mecf_NtyUpdate is sent here, unlike the setters.
    SaveIn(d, m, ullKeyId, nullptr);
    return COS_OK;
}

// Returns the length of the text built, or 0 on any failure. The caller's buffer is filled only
// when the text fits.
uint32_t Cbcfg_UlFun(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId, uint32_t uiType, uint32_t uiSize, char *pucBuf) {
    if (pucBuf == nullptr) return 0;
    StoreRef r(pstStore);
    if (!r.Check()) return 0;
    const stru_CBCFG_DESC *d = pstStore->pstDesc;
    stru_CBCFG_MGR *m = r.mgr();
    std::vector<unsigned char> copy(d->uiRecSize);
    {
        CosLockGuard lock(&m->hMutex);
        void *rec = GetRec(d, m, ullKeyId);
        if (rec == nullptr) {
            COS_LOG_ERR(d->pucLog, "[%llu] No Cfg", Ull(ullKeyId));
            return 0;
        }
        memcpy(copy.data(), rec, d->uiRecSize);
    }
    // Type 0 builds the member form "block":{...}, with the sign included only for the owner
    // record. Type 1 gives only the sign as decimal text.
    if (uiType == 0) return Cbcfg_BuildBuf(d, copy.data(), 0, 1, uiSize, pucBuf);
    if (uiType == 1) return Cbcfg_BuildSignBuf(copy.data(), uiSize, pucBuf);
    COS_LOG_ERR(d->pucLog, "[%llu] UL Cfg Type[%u]", Ull(ullKeyId), uiType);
    return 0;
}

uint32_t Cbcfg_DelFun(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId) {
    {
        StoreRef r(pstStore);
        if (!r.Check()) return COS_ERR;
    }
    // Cbcfg_RmvKeyIdInf runs its own check and takes its own StoreRef.
    return Cbcfg_RmvKeyIdInf(pstStore, ullKeyId);
}

// ---- records ----

void *Cbcfg_GetKeyIdInf(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId) {
    // The guard below is released on return. The returned record stays guarded only while the
    // caller holds Cbcfg_Lock, taken before this call; the lock is recursive, so that works.
    StoreRef r(pstStore);
    if (!r.Check()) return nullptr;
    CosLockGuard lock(&r.mgr()->hMutex);
    return GetRec(pstStore->pstDesc, r.mgr(), ullKeyId);
}

// The caller's record is written to the files and the listeners are called, but the record the
// store keeps is not updated.
uint32_t Cbcfg_Save(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId, const void *pvRec) {
    if (pvRec == nullptr) {
        COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(pstInf)", "COS_NULL");
        return COS_ERR_PARAM;
    }
    StoreRef r(pstStore);
    if (!r.Check()) return COS_ERR;
    return SaveIn(pstStore->pstDesc, r.mgr(), ullKeyId, pvRec);
}

uint32_t Cbcfg_Load(const stru_CBCFG_DESC *pstDesc, void *pvRec) {
    if (pvRec == nullptr) {
        COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(pstInf)", "COS_NULL");
        return COS_ERR_PARAM;
    }
    const stru_CBCFG_DESC *d = pstDesc;
    // The caller must set the key id in the header first, because it chooses which files are read.
    const uint64_t key = Head(pvRec)->ullKeyId;
    // Defaults go in first, so any member absent from the text keeps its default value.
    d->pfunDefaults(pvRec);
    std::string text;
    // The order is .db, then .bak, then the 3.20 import; the first text that parses as a JSON
    // object wins.
    if (ReadText(d, key, d->pucDbFile, &text) == TextState::kOk && Cbcfg_ParseBuf(d, pvRec, text.c_str(), 1) == 0) {
        return COS_OK;
    }
    // A .db that is missing, undecipherable or no JSON: the backup stands in,
    // and the .db is written again from it (the same text, so the .bak keeps
    // its bytes).
    if (ReadText(d, key, d->pucBakFile, &text) == TextState::kOk && Cbcfg_ParseBuf(d, pvRec, text.c_str(), 1) == 0) {
        COS_LOG_WARN(d->pucLog, "[%llu] %s Unusable, Loaded %s", Ull(key), d->pucDbFile, d->pucBakFile);
        WriteFiles(d, key, pvRec);
        return COS_OK;
    }
    // If the import fails too, COS_ERR is returned and the record still holds the defaults, since
    // a failed ParseBuf changes nothing.
    return Cbcfg_Load_320(d, pvRec);
}

uint32_t Cbcfg_Load_320(const stru_CBCFG_DESC *pstDesc, void *pvRec) {
    if (pvRec == nullptr) {
        COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(pstInf)", "COS_NULL");
        return COS_ERR_PARAM;
    }
    const uint64_t key = Head(pvRec)->ullKeyId;
    std::vector<char> buf(CBCFG_320_BUF, 0);
    // The owner reads "extra.db" and peers read "common.db". There is a single fixed buffer: a
    // text of CBCFG_320_BUF bytes or more is refused rather than read again, unlike ReadText.
    const uint32_t n =
        Mecf_LoadBus320Cfg(key, key == MECF_KEYID_OWNER ? "extra.db" : "common.db", CBCFG_320_BUF, buf.data());
    if (n == 0 || n >= CBCFG_320_BUF) {
        COS_LOG_ERR(pstDesc->pucLog, "Load Cfg Len:%u Failed ", n);
        return COS_ERR;
    }
    const std::string text(buf.data(), n);
    if (Cbcfg_Parse320Buf(pstDesc, pvRec, text.c_str()) != COS_OK) return COS_ERR;
    COS_LOG_INFO(pstDesc->pucLog, "[%llu] Imported The 3.20 Cfg", Ull(key));
    // Once imported, the record is written in the current format, so the next Load finds the .db
    // and does not import again.
    WriteFiles(pstDesc, key, pvRec);
    return COS_OK;
}

uint32_t Cbcfg_ParseBuf(const stru_CBCFG_DESC *pstDesc, void *pvRec, const char *pucBuf, uint32_t uiFromFile) {
    if (pvRec == nullptr || pucBuf == nullptr) {
        COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", pvRec == nullptr ? "(_VOID *)(pstInf)" : "(_VOID *)(pucBuf)",
                    "COS_NULL");
        return COS_ERR_PARAM;
    }
    // A text that does not parse, or whose root is not an object, returns COS_ERR and leaves the
    // record untouched. Once the root is an object, COS_OK is returned whatever members it holds.
    ITRD_JSON *root = iTrd_Json_Parse(pucBuf);
    if (root == nullptr) {
        COS_LOG_CALLERR(pstDesc->pucLog, "iTrd_Json_Parse", 0);
        return COS_ERR;
    }
    if (iTrd_Json_ItemType(root) != EN_ITRD_JSON_OBJECT) {
        COS_LOG_ERR(pstDesc->pucLog, "[%llu] Cfg Is Not An Object", Ull(Head(pvRec)->ullKeyId));
        iTrd_Json_Delete(root);
        return COS_ERR;
    }
    // Any key id other than MECF_KEYID_OWNER is parsed as a peer's configuration.
    Cbcfg_ParseJson(pstDesc, pvRec, root, uiFromFile, Head(pvRec)->ullKeyId != MECF_KEYID_OWNER ? 1 : 0);
    iTrd_Json_Delete(root);
    return COS_OK;
}

uint32_t Cbcfg_ParseJson(const stru_CBCFG_DESC *pstDesc, void *pvRec, const ITRD_JSON *hRoot, uint32_t uiFromFile,
                         uint32_t uiPeer) {
    if (pvRec == nullptr || hRoot == nullptr) {
        COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", pvRec == nullptr ? "(_VOID *)(pstInf)" : "(_VOID *)(hRoot)",
                    "COS_NULL");
        return COS_ERR_PARAM;
    }
    // Both built forms are read. The tree form wraps the values in the block's member; the text
    // form does not, so when that member is missing or not an object, the root itself holds the
    // values.
    const ITRD_JSON *obj = iTrd_Json_GetObjectItem(hRoot, pstDesc->pucBlock);
    if (iTrd_Json_ItemType(obj) != EN_ITRD_JSON_OBJECT) obj = hRoot;
    // The descriptor's bSignLast decides whether the sign is read before or after the block's
    // values.
    if (!pstDesc->bSignLast) Mecf_Parse_Sign(obj, &Head(pvRec)->uiSign, uiFromFile, uiPeer);
    pstDesc->pfunParseValues(pvRec, obj);
    if (pstDesc->bSignLast) Mecf_Parse_Sign(obj, &Head(pvRec)->uiSign, uiFromFile, uiPeer);
    return COS_OK;
}

uint32_t Cbcfg_Parse320Buf(const stru_CBCFG_DESC *pstDesc, void *pvRec, const char *pucBuf) {
    if (pvRec == nullptr || pucBuf == nullptr) {
        COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(pucBuf)", "COS_NULL");
        return COS_ERR_PARAM;
    }
    ITRD_JSON *root = iTrd_Json_Parse(pucBuf);
    if (root == nullptr) {
        COS_LOG_CALLERR(pstDesc->pucLog, "iTrd_Json_Parse", 0);
        return COS_ERR;
    }
    // Either 3.20 parser may be absent. Unlike ParseBuf, a root that is not an object is not
    // refused here.
    if (pstDesc->pfunParse320Common != nullptr) pstDesc->pfunParse320Common(pvRec, root);
    if (pstDesc->pfunParse320Cfg != nullptr) pstDesc->pfunParse320Cfg(pvRec, root);
    iTrd_Json_Delete(root);
    return COS_OK;
}

uint32_t Cbcfg_RmvKeyIdInf(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId) {
    // The own record can never be removed.
    if (ullKeyId == MECF_KEYID_OWNER) return COS_ERR;
    StoreRef r(pstStore);
    if (!r.Check()) return COS_ERR;
    const stru_CBCFG_DESC *d = pstStore->pstDesc;
    stru_CBCFG_MGR *m = r.mgr();
    CosLockGuard lock(&m->hMutex);
    stru_COS_LIST_ITER it{};
    for (void *rec = Cos_ListLoopHead(&m->stKeyIdList, &it); rec != nullptr;
         rec = Cos_ListLoopNext(&m->stKeyIdList, &it)) {
        if (Head(rec)->ullKeyId != ullKeyId) continue;
        // The record is not freed here. It moves to the dirty list stamped with the current tick
        // and is freed by a later FreeDirtyIn pass once CBCFG_DIRTY_KEEP_MS has passed. Its files
        // are left in place.
        Cos_ListLoopRmv(&m->stKeyIdList, &it);
        Head(rec)->uiRetireTime = Cos_GetTickCount();
        Cos_List_NodeAddTail(&m->stDirtyList, Node(d, rec));
        COS_LOG_INFO(d->pucLog, "[%llu] Rmv To Dirty Buf [%p]", Ull(ullKeyId), rec);
        // One record at most matches, since GetRec only adds a key id after finding none. An
        // unknown key id still returns COS_OK.
        break;
    }
    return COS_OK;
}

uint32_t Cbcfg_FreeDirty(stru_CBCFG_STORE *pstStore) {
    StoreRef r(pstStore);
    // Uses Inited rather than Check, so an uninitialised store fails without the warning.
    if (!r.Inited()) return COS_ERR;
    return FreeDirtyIn(pstStore->pstDesc, r.mgr());
}

uint32_t Cbcfg_GetCfgSign(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId, uint32_t *puiSign) {
    COS_CHECK_PTR(COS_LOGSTR, puiSign);
    // The null text skips the value log in Cbcfg_GetU32.
    return Cbcfg_GetU32(pstStore, ullKeyId, offsetof(stru_CBCFG_HEAD, uiSign), puiSign, nullptr);
}

uint32_t Cbcfg_GetCloudSupportInf(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId, int32_t *piCloudFlag,
                                  const char **ppucExpireDate) {
    {
        StoreRef r(pstStore);
        if (!r.Check()) return 0;
    }
    // The answer comes from the configuration store, not from any record here. The store's check
    // only gates the call.
    const uint32_t rc = Mecf_ModuleSupportCloudInf(ullKeyId, pstStore->pstDesc->uiCfgType, piCloudFlag, ppucExpireDate);
    COS_LOG_INFO(pstStore->pstDesc->pucLog, "[%llu] Cloud Is Support:%u ", Ull(ullKeyId), rc);
    return rc;
}

// ---- builders ----

uint32_t Cbcfg_BuildBuf(const stru_CBCFG_DESC *pstDesc, const void *pvRec, uint32_t bSign, uint32_t bMember,
                        uint32_t uiSize, char *pucBuf) {
    if (pvRec == nullptr) return 0;
    const stru_CBCFG_HEAD *h = Head(pvRec);
    CbcfgText t;
    // bMember prefixes "block": so the text can be placed inside a larger object. With sign 7 for
    // the owner this yields "block":{"sign":"7", followed by the body that pfunBuildBody writes.
    if (bMember != 0) t.Put("\"%s\":", pstDesc->pucBlock);
    t.Put("{");
    if (bSign != 0 || h->ullKeyId == MECF_KEYID_OWNER) t.Put("\"sign\":\"%u\",", h->uiSign);
    pstDesc->pfunBuildBody(pvRec, CamCount(h->ullKeyId), t);
    const auto len = static_cast<uint32_t>(t.str().size());
    // Only a whole text is handed out; the length tells a caller it did not fit.
    if (pucBuf != nullptr && len < uiSize) memcpy(pucBuf, t.str().c_str(), static_cast<size_t>(len) + 1);
    return len;
}

// Returns printed JSON of the form {"block":{...}} that the caller frees with iTrd_Json_Free, as
// WriteFiles and Cbcfg_FuzzParse do. Returns nullptr on any failure.
char *Cbcfg_BuildBufMalloc(const stru_CBCFG_DESC *pstDesc, const void *pvRec, uint32_t bSign) {
    if (pvRec == nullptr) return nullptr;
    const stru_CBCFG_HEAD *h = Head(pvRec);
    ITRD_JSON *root = iTrd_Json_CreateObject();
    ITRD_JSON *obj = iTrd_Json_CreateObject();
    bool ok = root != nullptr && obj != nullptr;
    // Once added, obj is owned by root and freed with it. If the add fails, obj is deleted on its
    // own below.
    if (ok && iTrd_Json_AddItemToObject(root, pstDesc->pucBlock, obj) != 0) ok = false;
    if (!ok) iTrd_Json_Delete(obj);
    if (ok) {
        // Same rule as the text form: the sign is included when asked for, and always for the
        // owner record.
        ok = pstDesc->pfunBuildTree(pvRec, CamCount(h->ullKeyId), bSign != 0 || h->ullKeyId == MECF_KEYID_OWNER, obj);
    }
    char *text = ok ? iTrd_Json_Print(root) : nullptr;
    iTrd_Json_Delete(root);
    if (text == nullptr) COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(hRoot)", "COS_NULL");
    return text;
}

uint32_t Cbcfg_BuildSignBuf(const void *pvRec, uint32_t uiSize, char *pucBuf) {
    if (pvRec == nullptr) return 0;
    // 16 bytes hold the largest uint32_t in decimal (10 digits) plus the terminator.
    char sign[16];
    const int n = Cos_Vsnprintf(sign, sizeof(sign), "%u", Head(pvRec)->uiSign);
    const auto len = static_cast<uint32_t>(n > 0 ? n : 0);
    // Same rule as Cbcfg_BuildBuf: copied only when the text and its terminator fit, and the
    // length is returned either way.
    if (pucBuf != nullptr && len < uiSize) memcpy(pucBuf, sign, static_cast<size_t>(len) + 1);
    return len;
}

// ---- common getter and setter ----

uint32_t Cbcfg_GetU32(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId, size_t offset, uint32_t *puiValue,
                      const char *pucText) {
    StoreRef r(pstStore);
    if (!r.Check()) return COS_ERR;
    const stru_CBCFG_DESC *d = pstStore->pstDesc;
    stru_CBCFG_MGR *m = r.mgr();
    uint32_t v = 0;
    {
        CosLockGuard lock(&m->hMutex);
        void *rec = GetRec(d, m, ullKeyId);
        if (rec == nullptr) {
            COS_LOG_ERR(d->pucLog, "[%llu] Have No Cfg", Ull(ullKeyId));
            return COS_ERR;
        }
        // The value is read under hMutex and stored in the caller's variable only after the lock
        // is released.
        v = *Field(rec, offset);
    }
    *puiValue = v;
    FreeDirtyIn(d, m);
    // pucText is a format string that takes the key id and then the value.
    if (pucText != nullptr) COS_LOG_INFO(d->pucLog, pucText, Ull(ullKeyId), v);
    return COS_OK;
}

uint32_t Cbcfg_SetU32s(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId, uint32_t uiCount, const size_t *pOffsets,
                       const uint32_t *puiValues, const char *const *pucTexts) {
    StoreRef r(pstStore);
    if (!r.Check()) return COS_ERR;
    const stru_CBCFG_DESC *d = pstStore->pstDesc;
    stru_CBCFG_MGR *m = r.mgr();
    constexpr uint32_t kMax = 4;
    // At most four fields are handled; with a count of 6, only the first 4 are compared and set.
    uiCount = std::min(uiCount, kMax);
    uint32_t old[kMax] = {};
    bool changed = false;
    {
        CosLockGuard lock(&m->hMutex);
        void *rec = GetRec(d, m, ullKeyId);
        if (rec == nullptr) {
            COS_LOG_ERR(d->pucLog, "[%llu] Have No Cfg", Ull(ullKeyId));
            return COS_ERR;
        }
        for (uint32_t i = 0; i < uiCount; ++i) {
            old[i] = *Field(rec, pOffsets[i]);
            // One differing field is enough to write all of them.
            changed = changed || old[i] != puiValues[i];
        }
        if (changed) {
            for (uint32_t i = 0; i < uiCount; ++i) *Field(rec, pOffsets[i]) = puiValues[i];
            // The owner's sign goes up once per call, not once per field: with sign 5 and two
            // changed fields it becomes 6. Peer signs are left alone.
            if (ullKeyId == MECF_KEYID_OWNER) ++Head(rec)->uiSign;
        }
    }
    if (!changed) {
        // If nothing changed there is no save and no notice. Each format gets the key id, then the
        // old value twice.
        for (uint32_t i = 0; i < uiCount; ++i) COS_LOG_INFO(d->pucLog, pucTexts[i], Ull(ullKeyId), old[i], old[i]);
        return COS_OK;
    }
    // The save result is not checked. The caller gets the result of Mecf_NtyUpdate.
    SaveIn(d, m, ullKeyId, nullptr);
    const uint32_t rc = Mecf_NtyUpdate(ullKeyId, d->uiCfgType, 0);
    for (uint32_t i = 0; i < uiCount; ++i) COS_LOG_INFO(d->pucLog, pucTexts[i], Ull(ullKeyId), old[i], puiValues[i]);
    return rc;
}

uint32_t Cbcfg_Read(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId,
                    const std::function<uint32_t(const void *pvRec)> &fnRead) {
    StoreRef r(pstStore);
    if (!r.Check()) return COS_ERR;
    const stru_CBCFG_DESC *d = pstStore->pstDesc;
    stru_CBCFG_MGR *m = r.mgr();
    uint32_t rc = COS_OK;
    {
        CosLockGuard lock(&m->hMutex);
        const void *rec = GetRec(d, m, ullKeyId);
        if (rec == nullptr) {
            COS_LOG_ERR(d->pucLog, "[%llu] Have No Cfg", Ull(ullKeyId));
            return COS_ERR;
        }
        // The callback runs with hMutex held and gets the live record. It must not keep the
        // pointer after it returns, and its return code becomes the call's result.
        rc = fnRead(rec);
    }
    FreeDirtyIn(d, m);
    return rc;
}

uint32_t Cbcfg_Edit(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId,
                    const std::function<uint32_t(void *pvRec, bool *pbChanged)> &fnEdit) {
    StoreRef r(pstStore);
    if (!r.Check()) return COS_ERR;
    const stru_CBCFG_DESC *d = pstStore->pstDesc;
    stru_CBCFG_MGR *m = r.mgr();
    {
        CosLockGuard lock(&m->hMutex);
        void *rec = GetRec(d, m, ullKeyId);
        if (rec == nullptr) {
            COS_LOG_ERR(d->pucLog, "[%llu] Have No Cfg", Ull(ullKeyId));
            return COS_ERR;
        }
        bool changed = false;
        const uint32_t rc = fnEdit(rec, &changed);
        // Returns without a save if the callback fails or reports no change. Any changes it made
        // in place stay in memory and are not written.
        if (rc != COS_OK || !changed) return rc;
        if (ullKeyId == MECF_KEYID_OWNER) ++Head(rec)->uiSign;
    }
    SaveIn(d, m, ullKeyId, nullptr);
    return Mecf_NtyUpdate(ullKeyId, d->uiCfgType, 0);
}

// ---- schedules ----

uint32_t Cbcfg_GetSchedules(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId, size_t tablesOffset, uint32_t uiCamIndex,
                            int32_t *piCamIndex, uint32_t *puiCount, stru_CBBS_SCHEDULE_INF *pstSchedules,
                            const char *pucGetText, bool bLogAll) {
    StoreRef r(pstStore);
    if (!r.Check()) return COS_ERR;
    const stru_CBCFG_DESC *d = pstStore->pstDesc;
    stru_CBCFG_MGR *m = r.mgr();
    uint32_t cams = 0;
    if (Mecf_ParamGet_CamCount(ullKeyId, &cams) != COS_OK) {
        COS_LOG_ERR(d->pucLog, "[%llu] Cant No Cam Infos", Ull(ullKeyId));
        return COS_ERR;
    }
    cams = std::min(cams, CBBS_CFG_CAM_MAX);
    // The index must be below both the compile-time maximum and the reported camera count: with 2
    // cameras, index 2 is refused.
    if (uiCamIndex >= CBBS_CFG_CAM_MAX || uiCamIndex >= cams) {
        COS_LOG_ERR(d->pucLog, "[%llu] CamIndex :%u > Cam Count:%u ", Ull(ullKeyId), uiCamIndex, cams);
        return COS_ERR;
    }
    stru_CBBS_SCHEDULE_TABLE table{};
    {
        CosLockGuard lock(&m->hMutex);
        void *rec = GetRec(d, m, ullKeyId);
        if (rec == nullptr) {
            COS_LOG_ERR(d->pucLog, "[%llu] Have No Cfg", Ull(ullKeyId));
            return COS_ERR;
        }
        // The whole table is copied under the lock; the clamping, copying out and logging run
        // without it.
        table = Tables(rec, tablesOffset)[uiCamIndex];
    }
    // The count is clamped before the copy, so the caller's pstSchedules needs room for at most
    // CBBS_SCHEDULE_MAX entries.
    table.uiCount = std::min(table.uiCount, CBBS_SCHEDULE_MAX);
    *piCamIndex = static_cast<int32_t>(uiCamIndex);
    *puiCount = table.uiCount;
    memcpy(pstSchedules, table.astSchedules, sizeof(stru_CBBS_SCHEDULE_INF) * table.uiCount);
    COS_LOG_INFO(d->pucLog, pucGetText, Ull(ullKeyId), uiCamIndex, table.uiCount);
    for (uint32_t i = 0; i < table.uiCount; ++i) {
        const stru_CBBS_SCHEDULE_INF &s = table.astSchedules[i];
        // When bLogAll is false and the block logs enabled entries only, any entry whose whole
        // bEnable value is not 1 is skipped in the log.
        if (!bLogAll && d->bSchedLogEnabledOnly && s.bEnable != 1) continue;
        COS_LOG_INFO(d->pucLog, "Enable[%u] WeekFlag:[%u] TimeZone[%u-%u],Interval:%u",
                     static_cast<uint32_t>(s.bEnable), s.uiWeekFlag, s.uiStartTime, s.uiStopTime, s.uiInterval);
    }
    FreeDirtyIn(d, m);
    return COS_OK;
}

uint32_t Cbcfg_SetSchedules(stru_CBCFG_STORE *pstStore, uint64_t ullKeyId, size_t tablesOffset, uint32_t uiCamIndex,
                            uint32_t uiCount, const stru_CBBS_SCHEDULE_INF *pstSchedules) {
    StoreRef r(pstStore);
    if (!r.Check()) return COS_ERR;
    const stru_CBCFG_DESC *d = pstStore->pstDesc;
    stru_CBCFG_MGR *m = r.mgr();
    uint32_t cams = 0;
    if (Mecf_ParamGet_CamCount(ullKeyId, &cams) != COS_OK) {
        COS_LOG_ERR(d->pucLog, d->pucSchedNoCamSet, Ull(ullKeyId));
        return COS_ERR;
    }
    cams = std::min(cams, CBBS_CFG_CAM_MAX);
    if (uiCamIndex >= CBBS_CFG_CAM_MAX || uiCamIndex >= cams) {
        COS_LOG_ERR(d->pucLog, "[%llu] CamIndex :%u > Cam Count:%u ", Ull(ullKeyId), uiCamIndex, cams);
        return COS_ERR;
    }
    {
        CosLockGuard lock(&m->hMutex);
        void *rec = GetRec(d, m, ullKeyId);
        if (rec == nullptr) {
            COS_LOG_ERR(d->pucLog, "[%llu] Have No Cfg", Ull(ullKeyId));
            return COS_ERR;
        }
        // The count is checked only after the record has been fetched, so an oversized request for
        // an unknown peer still creates that peer's record.
        if (uiCount > CBBS_SCHEDULE_MAX) {
            COS_LOG_ERR(d->pucLog, "[%llu] Mem Error", Ull(ullKeyId));
            return COS_ERR;
        }
        stru_CBBS_SCHEDULE_TABLE &t = Tables(rec, tablesOffset)[uiCamIndex];
        const size_t bytes = sizeof(stru_CBBS_SCHEDULE_INF) * uiCount;
        // The same count with identical schedule bytes counts as no change. Two empty tables match
        // without a compare.
        if (uiCount == t.uiCount && (bytes == 0 || memcmp(t.astSchedules, pstSchedules, bytes) == 0)) {
            COS_LOG_INFO(d->pucLog, d->pucSchedNoChange, Ull(ullKeyId));
            return COS_OK;
        }
        if (ullKeyId == MECF_KEYID_OWNER) ++Head(rec)->uiSign;
        t.uiCount = uiCount;
        // Entries past the new count keep their old contents; only the first uiCount are written.
        if (bytes != 0) memcpy(t.astSchedules, pstSchedules, bytes);
    }
    SaveIn(d, m, ullKeyId, nullptr);
    const uint32_t rc = Mecf_NtyUpdate(ullKeyId, d->uiCfgType, 0);
    COS_LOG_INFO(d->pucLog, "[%llu] Set Schedules ", Ull(ullKeyId));
    return rc;
}

// ---- pieces of the blocks with schedule tables ----

void Cbcfg_BuildIntervals(const stru_CBBS_SCHEDULE_TABLE *pstTable, CbcfgText &text) {
    // Each schedule becomes an object whose numbers are quoted strings, with a comma before every
    // entry but the first. Only the low 32 bits of bEnable are printed.
    const uint32_t n = std::min(pstTable->uiCount, CBBS_SCHEDULE_MAX);
    for (uint32_t j = 0; j < n; ++j) {
        const stru_CBBS_SCHEDULE_INF &s = pstTable->astSchedules[j];
        text.Put(
            "%s{\"enable\":\"%u\",\"weekday_flag\":\"%u\",\"start_time\":\"%"
            "u\",\"stop_time\":\"%u\","
            "\"interval\":\"%u\"}",
            j == 0 ? "" : ",", static_cast<uint32_t>(s.bEnable), s.uiWeekFlag, s.uiStartTime, s.uiStopTime,
            s.uiInterval);
    }
}

void Cbcfg_BuildTables(const stru_CBBS_SCHEDULE_TABLE *pstTables, uint32_t uiCamCount, CbcfgText &text) {
    // Example with 2 cameras holding 1 and 0 schedules:
    // "infos":[{"index":"0","count":"1","schedules":[{...}]},{"index":"1","count":"0","schedules":[]}].
    text.Put("\"infos\":[");
    for (uint32_t i = 0; i < uiCamCount && i < CBBS_CFG_CAM_MAX; ++i) {
        text.Put("%s{\"index\":\"%u\",\"count\":\"%u\",\"schedules\":[", i == 0 ? "" : ",", i,
                 std::min(pstTables[i].uiCount, CBBS_SCHEDULE_MAX));
        Cbcfg_BuildIntervals(&pstTables[i], text);
        text.Put("]}");
    }
    text.Put("]");
}

bool Cbcfg_AddNum(ITRD_JSON *hObj, const char *pucName, uint32_t uiValue) {
    // If the add fails, the item is not owned by hObj, so it is deleted here.
    ITRD_JSON *n = iTrd_Json_CreateNumString(static_cast<double>(uiValue));
    if (n == nullptr) return false;
    if (iTrd_Json_AddItemToObject(hObj, pucName, n) != 0) {
        iTrd_Json_Delete(n);
        return false;
    }
    return true;
}

ITRD_JSON *Cbcfg_IntervalsTree(const stru_CBBS_SCHEDULE_TABLE *pstTable) {
    ITRD_JSON *arr = iTrd_Json_CreateArray();
    if (arr == nullptr) return nullptr;
    const uint32_t n = std::min(pstTable->uiCount, CBBS_SCHEDULE_MAX);
    for (uint32_t j = 0; j < n; ++j) {
        const stru_CBBS_SCHEDULE_INF &s = pstTable->astSchedules[j];
        ITRD_JSON *o = iTrd_Json_CreateObject();
        // Each object goes into the array before its fields are added, so deleting the array on a
        // later failure frees it too. An object whose own add failed is deleted separately.
        if (o == nullptr || iTrd_Json_AddItemToArray(arr, o) != 0) {
            iTrd_Json_Delete(o);
            iTrd_Json_Delete(arr);
            return nullptr;
        }
        if (!Cbcfg_AddNum(o, "enable", static_cast<uint32_t>(s.bEnable)) ||
            !Cbcfg_AddNum(o, "weekday_flag", s.uiWeekFlag) || !Cbcfg_AddNum(o, "start_time", s.uiStartTime) ||
            !Cbcfg_AddNum(o, "stop_time", s.uiStopTime) || !Cbcfg_AddNum(o, "interval", s.uiInterval)) {
            iTrd_Json_Delete(arr);
            return nullptr;
        }
    }
    return arr;
}

bool Cbcfg_BuildTablesTree(const stru_CBBS_SCHEDULE_TABLE *pstTables, uint32_t uiCamCount, ITRD_JSON *hObj) {
    ITRD_JSON *infos = iTrd_Json_CreateArray();
    if (infos == nullptr) return false;
    // infos is attached to hObj first. On a later failure, the partly built tree stays inside hObj
    // and goes when the caller deletes the root. Unlike the text form, camera objects carry no
    // "index" member; Cbcfg_ParseTables goes by array position.
    if (iTrd_Json_AddItemToObject(hObj, "infos", infos) != 0) {
        iTrd_Json_Delete(infos);
        return false;
    }
    for (uint32_t i = 0; i < uiCamCount && i < CBBS_CFG_CAM_MAX; ++i) {
        ITRD_JSON *cam = iTrd_Json_CreateObject();
        if (cam == nullptr || iTrd_Json_AddItemToArray(infos, cam) != 0) {
            iTrd_Json_Delete(cam);
            return false;
        }
        if (!Cbcfg_AddNum(cam, "count", std::min(pstTables[i].uiCount, CBBS_SCHEDULE_MAX))) return false;
        ITRD_JSON *sched = Cbcfg_IntervalsTree(&pstTables[i]);
        if (sched == nullptr) return false;
        if (iTrd_Json_AddItemToObject(cam, "schedules", sched) != 0) {
            iTrd_Json_Delete(sched);
            return false;
        }
    }
    return true;
}

void Cbcfg_ParseIntervals(const ITRD_JSON *hEntry, stru_CBBS_SCHEDULE_TABLE *pstTable) {
    // A missing "count" keeps the current count. The number taken is the least of count, array
    // length and CBBS_SCHEDULE_MAX: a count of 5 over 3 items takes 3.
    uint32_t count = pstTable->uiCount;
    Mecf_Parse_UI(hEntry, "count", &count);
    const ITRD_JSON *sched = iTrd_Json_GetObjectItem(hEntry, "schedules");
    const uint32_t items = iTrd_Json_ItemType(sched) == EN_ITRD_JSON_ARRAY ? iTrd_Json_GetArraySize(sched) : 0;
    const uint32_t take = std::min({count, items, CBBS_SCHEDULE_MAX});
    for (uint32_t j = 0; j < take; ++j) {
        const ITRD_JSON *item = iTrd_Json_GetArrayItem(sched, static_cast<int32_t>(j));
        stru_CBBS_SCHEDULE_INF &s = pstTable->astSchedules[j];
        auto low = static_cast<uint32_t>(s.bEnable);
        Mecf_Parse_UI(item, "enable", &low);
        // Only the low 32 bits of bEnable are replaced; the high bits are kept. Fields missing
        // from an item keep their previous values.
        s.bEnable = (s.bEnable & kEnableHigh) | low;
        Mecf_Parse_UI(item, "weekday_flag", &s.uiWeekFlag);
        Mecf_Parse_UI(item, "start_time", &s.uiStartTime);
        Mecf_Parse_UI(item, "stop_time", &s.uiStopTime);
        Mecf_Parse_UI(item, "interval", &s.uiInterval);
    }
    // A missing or non-array "schedules" leaves the count at 0.
    pstTable->uiCount = take;
}

void Cbcfg_ParseTables(const ITRD_JSON *hObj, stru_CBBS_SCHEDULE_TABLE *pstTables) {
    const ITRD_JSON *infos = iTrd_Json_GetObjectItem(hObj, "infos");
    // Without an "infos" array, every table is left as it was. Tables past the array's length are
    // untouched too.
    if (iTrd_Json_ItemType(infos) != EN_ITRD_JSON_ARRAY) return;
    const uint32_t n = std::min(iTrd_Json_GetArraySize(infos), CBBS_CFG_CAM_MAX);
    for (uint32_t i = 0; i < n; ++i) {
        Cbcfg_ParseIntervals(iTrd_Json_GetArrayItem(infos, static_cast<int32_t>(i)), &pstTables[i]);
    }
}

// ---- fuzz entry ----

int32_t Cbcfg_FuzzParse(const stru_CBCFG_DESC *pstDesc, const uint8_t *pucData, size_t size) {
    // The input bytes are parsed as a file text into an owner record that starts from defaults.
    // The string adds the terminator the raw data lacks, and an embedded zero byte ends the text
    // there.
    std::vector<unsigned char> rec(pstDesc->uiRecSize, 0);
    Head(rec.data())->ullKeyId = MECF_KEYID_OWNER;
    pstDesc->pfunDefaults(rec.data());
    const std::string text(reinterpret_cast<const char *>(pucData), size);
    const uint32_t rc = Cbcfg_ParseBuf(pstDesc, rec.data(), text.c_str(), 1);
    // What was taken must build again into a text that reads back the same.
    std::vector<unsigned char> again(pstDesc->uiRecSize, 0);
    Head(again.data())->ullKeyId = MECF_KEYID_OWNER;
    pstDesc->pfunDefaults(again.data());
    char *built = Cbcfg_BuildBufMalloc(pstDesc, rec.data(), 1);
    if (built == nullptr) return -1;
    const uint32_t rc2 = Cbcfg_ParseBuf(pstDesc, again.data(), built, 1);
    iTrd_Json_Free(built);
    if (rc2 != COS_OK) return -1;
    // Returns -1 when the tree form cannot be built or does not parse back. Otherwise returns 1
    // when the input parsed as an object and 0 when it did not.
    return rc == COS_OK ? 1 : 0;
}
