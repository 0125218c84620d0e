// Record load from its files (or the older layouts and the info server), the
// flush pass that writes changed blocks back by their dirty counters, the
// flush now of every pending block, removal of a key id's files and the
// space-freeing flush.
//
// The flush pass runs on the store's thread; flush now runs at stop (after
// the loop's last step) or from a caller's thread. Due files are picked
// under the store's mutex and written with it released. Loading a record,
// writing a peer's file, removing its folder and freeing a removed record
// are serialised by the file lock (taken before the store's mutex), so a
// peer removed meanwhile never gets its folder back and a record is never
// freed while its files are read.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cos_file.h"
#include "cos_log.h"
#include "mecf_block_int.h"

namespace {

// A counter above this is written at the next pass, however recent.
constexpr uint32_t kDirtyWriteAbove = 5;

unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

std::recursive_mutex &FileLock() { return Mecf_FileLock(); }

// Writers by file, in the order the pass examines them.
using WriteFn = uint32_t (*)(stru_MECF_KEYID_INF *);
struct DueOrder {
    uint32_t file;
    WriteFn write;
};
constexpr DueOrder kOrder[] = {
    {EN_MECF_FILE_BUSSTATUS, Mecf_SyncFileBusStatus}, {EN_MECF_FILE_ENGSTATUS, Mecf_SyncFileEngStatus},
    {EN_MECF_FILE_CERT, Mecf_SyncFileEngCertificate}, {EN_MECF_FILE_ABILITY, Mecf_SyncFileEngAbility},
    {EN_MECF_FILE_DEVINF, Mecf_SyncFileEngDevInf},    {EN_MECF_FILE_SERVICE, Mecf_SyncFileEngServiceInf},
    {EN_MECF_FILE_TSINF, Mecf_SyncFileEngTsInf},      {EN_MECF_FILE_ASSIST, Mecf_SyncFileEngAssistInf},
};

struct Due {
    uint64_t keyId;
    uint32_t order;  // index in kOrder
    uint32_t count;  // counter taken, restored when the write fails
};

// Under the mutex: the record's due files, their counters set to 0. With
// `now`, every counter not 0 is due; otherwise one above the limit or
// unchanged since the previous pass.
void PickDue(stru_MECF_KEYID_INF *p, bool now, std::vector<Due> *out) {
    for (uint32_t i = 0; i < std::size(kOrder); ++i) {
        const uint32_t f = kOrder[i].file;
        const uint32_t c = p->auiDirty[f];
        if (c == 0) continue;
        if (now || c > kDirtyWriteAbove || c == p->auiPrevDirty[f]) {
            p->auiDirty[f] = 0;
            p->auiPrevDirty[f] = 0;
            out->push_back({p->ullKeyId, i, c});
        } else {
            p->auiPrevDirty[f] = c;
        }
    }
}

void PickAll(stru_MECF_MGR *m, bool now, std::vector<Due> *out) {
    MecfLockGuard lock;
    PickDue(&m->stOwnerInf, now, out);
    Mecf_ListEach<stru_MECF_KEYID_INF>(&m->stKeyIdList, [&](stru_MECF_KEYID_INF *p) { PickDue(p, now, out); });
}

// A record's file the flush writes is waiting (made-up peers' never are).
bool WriteDueIn(const stru_MECF_KEYID_INF *p) {
    if (p->uiUnvouched != 0) return false;
    for (const auto &o : kOrder) {
        if (p->auiDirty[o.file] != 0) return true;
    }
    return false;
}

// Writes the due files by key id: a key id gone from the list meanwhile is
// skipped; a failed write gives its counter back so a later pass retries.
// False when a write failed.
bool WriteDue(const std::vector<Due> &due) {
    bool allOk = true;
    for (const Due &d : due) {
        std::lock_guard<std::recursive_mutex> files(FileLock());
        stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(d.keyId);
        if (p == nullptr) continue;
        if (kOrder[d.order].write(p) == COS_OK) continue;
        allOk = false;
        // Still listed: the file lock keeps its removal waiting.
        MecfLockGuard lock;
        p->auiDirty[kOrder[d.order].file] += d.count;
    }
    return allOk;
}

}  // namespace

std::recursive_mutex &Mecf_FileLock() {
    static std::recursive_mutex mu;
    return mu;
}

// ---- load ----

uint32_t Mecf_Load(uint64_t ullKeyId, uint32_t uiServiceType) {
    return Mecf_LoadMarked(ullKeyId, uiServiceType, MecfMark::None);
}

uint32_t Mecf_LoadMarked(uint64_t ullKeyId, uint32_t uiServiceType, MecfMark mark) {
    Mecf_RecordCall("Mecf_Load", {Mecf_KeyIdText(ullKeyId), std::to_string(uiServiceType)});
    // The record is filled outside the store's mutex: the file lock keeps it
    // from being freed meanwhile.
    std::lock_guard<std::recursive_mutex> files(FileLock());
    uint32_t exist = 0;
    stru_MECF_KEYID_INF *pstInfo = Mecf_MemKeyIdAddMarked(ullKeyId, uiServiceType, &exist, mark, true);
    if (pstInfo == nullptr) {
        // A peer no longer listed is no fault.
        if (mark != MecfMark::Listed) MECF_LOG_INPARAM("(_VOID *)(pstInfo)");
        return COS_ERR_PARAM;
    }
    const bool own = ullKeyId == MECF_KEYID_OWNER;
    // A peer's record made here comes into use when this load ends, on
    // every way out.
    struct Filled {
        uint64_t key;
        stru_MECF_KEYID_INF *p;
        ~Filled() {
            if (p != nullptr) Mecf_MemKeyIdFilled(key, p);
        }
    } filled{ullKeyId, !own && exist == 0 ? pstInfo : nullptr};
    {
        MecfLockGuard lock;
        stru_MECF_KEYID_INF *o = &g_stMecfMgr.stOwnerInf;
        if (!own && o->uiVersionChangeCnt != 0) {
            ++o->uiVersionNtyCnt;
            ++pstInfo->uiVersionNtyPending;
            COS_LOG_INFO(MECF_LOGSTR, "Need Nty [%llu] My Version Changed [%u %u]", Ull(ullKeyId), o->uiVersionNtyCnt,
                         o->uiVersionNtySentCnt);
        }
        if (!own && exist) {
            COS_LOG_INFO(MECF_LOGSTR, "[%llu] Reload Cfg", Ull(ullKeyId));
            return COS_OK;
        }
        // Removed since it was made: nothing to fill, nobody to ask.
        if (!own && !Mecf_MemKeyIdIsListed(ullKeyId, pstInfo)) {
            COS_LOG_INFO(MECF_LOGSTR, "[%llu] Removed While Loading", Ull(ullKeyId));
            return COS_OK;
        }
        if (own) pstInfo->uiInUse = 1;
        pstInfo->stCertificate.service = uiServiceType;
        pstInfo->ullKeyId = ullKeyId;
        if (!own) pstInfo->stCertificate.cid = ullKeyId;
    }
    if (Mecf_CfgIsExist(ullKeyId)) {
        const uint32_t rc = Mecf_LoadCfg(ullKeyId, pstInfo);
        if (rc != COS_OK) {
            COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_LoadCfg", rc);
            return COS_ERR;
        }
        Mecf_RmvOldCfg(ullKeyId);
    } else {
        if (!own) {
            for (uint32_t q : {EN_MECF_QUERY_TYPE_SRVSUPPORT, EN_MECF_QUERY_TYPE_BUSSUPPORT, EN_MECF_QUERY_TYPE_ABILITY,
                               EN_MECF_QUERY_TYPE_DEVINFO, EN_MECF_QUERY_TYPE_SERVICE}) {
                Mecf_NtyQuery(ullKeyId, q);
            }
        } else {
            Mecf_NtyQuery(ullKeyId, EN_MECF_QUERY_TYPE_DEVINFO);
        }
        if (Mecf_320CfgIsExist(ullKeyId)) {
            COS_LOG_INFO(MECF_LOGSTR, "Cfg Is Not Exist,Load 320....");
            if (Mecf_Load320Cfg(ullKeyId, pstInfo) != COS_OK) {
                COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_Load320Cfg", COS_ERR);
                return COS_ERR;
            }
        } else if (Mecf_300CfgIsExist(ullKeyId)) {
            COS_LOG_INFO(MECF_LOGSTR, "Cfg Is Not Exist,Load 300....");
            if (Mecf_Load300Cfg(ullKeyId, pstInfo) != COS_OK) {
                COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_Load300Cfg", COS_ERR);
                return COS_ERR;
            }
        } else if (Mecf_200CfgIsExist() && own &&
                   Mecf_OwnServiceType() == EN_MECF_SERVICE_TYPE_STREAMER) {
            COS_LOG_INFO(MECF_LOGSTR, "Cfg Is Not Exist,Load 200....");
            if (Mecf_Load200Cfg(MECF_KEYID_OWNER, pstInfo) != COS_OK) {
                COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_Load200Cfg", COS_ERR);
                return COS_ERR;
            }
        } else {
            COS_LOG_INFO(MECF_LOGSTR, "Cfg Is Not Exist");
            Mecf_CheckBusBReady(pstInfo, ullKeyId);
            return COS_OK;
        }
        // Once any current file exists, the next load removes the old ones:
        // every block the import filled must reach its own file by then.
        MecfLockGuard lock;
        for (uint32_t f : {EN_MECF_FILE_CERT, EN_MECF_FILE_ABILITY, EN_MECF_FILE_DEVINF, EN_MECF_FILE_SERVICE}) {
            ++pstInfo->auiDirty[f];
        }
    }
    Mecf_CheckBusBReady(pstInfo, ullKeyId);
    return COS_OK;
}

// ---- older layouts ----

uint32_t Mecf_RmvOldCfg(uint64_t ullKeyId) {
    uint32_t rc = Mecf_Rmv200Cfg(ullKeyId);
    if (rc != COS_OK) {
        COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_Rmv200Cfg", rc);
        return COS_ERR;
    }
    rc = Mecf_Rmv320Cfg(ullKeyId);
    if (rc != COS_OK) {
        COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_Rmv320Cfg", rc);
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Mecf_RmvOwnerOldCfg() { return Mecf_RmvOldCfg(MECF_KEYID_OWNER); }

// ---- removal ----

uint32_t Mecf_SyncEngRmvKeyIdFile(uint64_t ullKeyId) {
    Mecf_RecordCall("Mecf_SyncEngRmvKeyIdFile", {Mecf_KeyIdText(ullKeyId)});
    char path[MECF_PATH_LEN];
    const uint32_t rc = Mecf_GetKeyIdPath(ullKeyId, path);
    if (rc != COS_OK) {
        COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_GetKeyIdPath", rc);
        return COS_ERR;
    }
    std::lock_guard<std::recursive_mutex> files(FileLock());
    COS_LOG_INFO(MECF_LOGSTR, "RMV_FILE  :%s", path);
    return Cos_DirRecurRmv(path);
}

// ---- flush pass ----

uint32_t Mecf_SyncFileAttentionCheck(stru_MECF_MGR *pstMgr) {
    COS_CHECK_PTR(COS_LOGSTR, pstMgr);
    if (Mecf_OwnServiceType() != EN_MECF_SERVICE_TYPE_STREAMER) return COS_OK;
    uint32_t taken = 0;
    {
        MecfLockGuard lock;
        if (pstMgr->uiAttentionDirty == 0) return COS_OK;
        if (++pstMgr->uiAttentionDirty <= kDirtyWriteAbove) return COS_OK;
        taken = pstMgr->uiAttentionDirty;
        pstMgr->uiAttentionDirty = 0;
    }
    if (Mecf_SyncAttentionFile() != COS_OK) {
        MecfLockGuard lock;
        pstMgr->uiAttentionDirty += taken;  // written again at the next pass
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Mecf_SyncFileKeyIdCheck(stru_MECF_KEYID_INF *pstInf) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    std::vector<Due> due;
    {
        MecfLockGuard lock;
        PickDue(pstInf, false, &due);
    }
    WriteDue(due);
    return COS_OK;
}

uint32_t Mecf_SyncFileProc(stru_MECF_MGR *pstMgr) {
    Mecf_RecordCall("Mecf_SyncFileProc");
    COS_CHECK_PTR(COS_LOGSTR, pstMgr);
    Mecf_SyncFileAttentionCheck(pstMgr);
    std::vector<Due> due;
    PickAll(pstMgr, false, &due);
    WriteDue(due);
    return COS_OK;
}

bool Mecf_SyncAnyDueLocked(stru_MECF_MGR *pstMgr) {
    bool any = WriteDueIn(&pstMgr->stOwnerInf) ||
               (pstMgr->uiAttentionDirty != 0 &&
                pstMgr->stOwnerInf.stCertificate.service == EN_MECF_SERVICE_TYPE_STREAMER);
    Mecf_ListEach<stru_MECF_KEYID_INF>(&pstMgr->stKeyIdList,
                                       [&](stru_MECF_KEYID_INF *p) { any = any || WriteDueIn(p); });
    return any;
}

uint32_t Mecf_SyncFileFlushDirty() {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    stru_MECF_MGR *m = &g_stMecfMgr;
    uint32_t attention = 0;
    {
        MecfLockGuard lock;
        if (m->stOwnerInf.stCertificate.service == EN_MECF_SERVICE_TYPE_STREAMER) {
            attention = m->uiAttentionDirty;
            m->uiAttentionDirty = 0;
        }
    }
    uint32_t rc = COS_OK;
    if (attention != 0 && Mecf_SyncAttentionFile() != COS_OK) {
        MecfLockGuard lock;
        m->uiAttentionDirty += attention;
        rc = COS_ERR;
    }
    std::vector<Due> due;
    PickAll(m, true, &due);
    if (!WriteDue(due)) rc = COS_ERR;
    return rc;
}

// ---- space-freeing flush ----

namespace {

// Calls `fn(name, info)` for every entry of a directory; false when it
// cannot be opened.
template <typename Fn>
bool EachEntry(const char *pucDir, Fn fn) {
    COS_DIR h = nullptr;
    if (Cos_DirOpen(pucDir, &h) != COS_OK) return false;
    char name[MECF_PATH_LEN];
    stru_COS_FILE_INFO info{};
    while (Cos_DirRead(h, name, sizeof(name), &info) == COS_OK) fn(name, info);
    Cos_DirClose(h);
    return true;
}

// A whole decimal key id; false for anything else.
bool ReadKeyId(const char *pucName, uint64_t *pullKeyId) {
    if (*pucName < '0' || *pucName > '9') return false;
    char *end = nullptr;
    errno = 0;
    const unsigned long long v = strtoull(pucName, &end, 10);
    if (errno != 0 || end == nullptr || *end != '\0') return false;
    *pullKeyId = v;
    return true;
}

}  // namespace

uint32_t Mecf_SyncFileFlushBakFile(const char *pucPath) {
    COS_CHECK_PTR(COS_LOGSTR, pucPath);
    const bool opened = EachEntry(pucPath, [&](const char *name, const stru_COS_FILE_INFO &info) {
        if (info.ucFileType != EN_COS_FILE_TYPE_REG || strstr(name, ".bak") == nullptr) return;
        const std::string file = std::string(pucPath) + "/" + name;
        COS_LOG_INFO(MECF_LOGSTR, "Rmv %s ", file.c_str());
        Cos_FileRmv(file.c_str());
    });
    if (!opened) {
        COS_LOG_ERR(MECF_LOGSTR, "open dir(%s)", pucPath);
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Mecf_SyncFileFlushKeyId(uint64_t ullKeyId, uint32_t uiLevel, const char *pucPath) {
    COS_CHECK_PTR(COS_LOGSTR, pucPath);
    if (ullKeyId == MECF_KEYID_OWNER) {
        if (uiLevel != 0) return COS_OK;
        return Mecf_SyncFileFlushBakFile((std::string(pucPath) + "/bus").c_str());
    }
    const std::string target = uiLevel <= 1 ? std::string(pucPath) : std::string(pucPath) + "/bus";
    std::lock_guard<std::recursive_mutex> files(FileLock());
    COS_LOG_INFO(MECF_LOGSTR, "Rmv %s ", target.c_str());
    return Cos_DirIsExist(target.c_str()) != 0 ? Cos_DirRecurRmv(target.c_str()) : COS_OK;
}

uint32_t Mecf_SyncFileFlush(uint32_t uiLevel) {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    COS_LOG_WARN(MECF_LOGSTR, "In Flush Cfg Level[%u]", uiLevel);
    Mecf_RmvOwnerOldCfg();
    const std::string digest = std::string(g_stMecfMgr.pucCfgPath) + "/" + g_stMecfMgr.aucDigestDir;
    if (Cos_DirIsExist(digest.c_str()) == 0) return COS_OK;
    const bool opened = EachEntry(digest.c_str(), [&](const char *name, const stru_COS_FILE_INFO &info) {
        const std::string path = digest + "/" + name;
        uint64_t key = 0;
        const bool isKey = ReadKeyId(name, &key);
        if (info.ucFileType == EN_COS_FILE_TYPE_DIR) {
            if (!isKey) {
                // A folder of no key id is none of ours to judge: left alone.
                COS_LOG_WARN(MECF_LOGSTR, "Skip %s,Its Name Is Not a Key Id", path.c_str());
                return;
            }
            Mecf_SyncFileFlushKeyId(key, uiLevel, path.c_str());
        } else if (isKey && key == MECF_KEYID_OWNER) {
            COS_LOG_ERR(MECF_LOGSTR, "%s Is Not a Document", path.c_str());
        } else {
            COS_LOG_WARN(MECF_LOGSTR, "Rmv %s,But This File Is Not a Document", path.c_str());
            Cos_FileRmv(path.c_str());
        }
    });
    if (!opened) {
        COS_LOG_ERR(MECF_LOGSTR, "open dir(%s)", digest.c_str());
        return COS_ERR;
    }
    COS_LOG_WARN(MECF_LOGSTR, "Out Flush Cfg Level[%u]", uiLevel);
    return COS_OK;
}
