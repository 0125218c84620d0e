// Business modules: their hooks in the own support list, their enciphered
// files in each key id's "bus" folder, the once-per-record business-ready
// notice, and the key ids' folders.
//
// Locks: the support lists change and are walked under the store's mutex;
// listeners (support, change) are called after it is released. The file
// operations run in the caller's thread without the mutex; each business
// module serialises its own files. Folders are made owner-only (0700):
// they hold account and device passwords.
#include <cstring>
#include <vector>

#include "cos_cfgfile.h"
#include "cos_file.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"
#include "mecf_int.h"

namespace {

// Spare bytes behind a business text: the cipher pads to 8 in place.
constexpr uint32_t kEncrSpare = 15;

// Casts to the exact type that "%llu" expects, since uint64_t may be a different type of the same
// width.
unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Formats into a MECF_PATH_LEN buffer; false when the path would be cut.
template <class... Args>
bool FormatPath(char *out, const char *fmt, Args... args) {
    const int n = Cos_Vsnprintf(out, MECF_PATH_LEN, fmt, args...);
    // A zero or negative count (an empty result or a format error) fails. So does a count of
    // MECF_PATH_LEN or more, because the text was cut to fit.
    return n > 0 && static_cast<uint32_t>(n) < MECF_PATH_LEN;
}

// Matches by name only, whatever the module id, and returns the first such entry or nullptr.
stru_MECF_SUPPORT *FindByName(stru_COS_LIST *list, const char *name) {
    return Mecf_ListFind<stru_MECF_SUPPORT>(list,
                                            [&](stru_MECF_SUPPORT *p) { return Cos_StrCmp(p->aucName, name) == 0; });
}

stru_MECF_SUPPORT *NewSupport(uint32_t uiModuleId, const char *pucName) {
    // The entry starts zeroed: no hooks, support, need or received flag. It is in no list yet, so
    // the caller appends it.
    auto *e = static_cast<stru_MECF_SUPPORT *>(COS_MALLOCCLR(sizeof(stru_MECF_SUPPORT)));
    if (e == nullptr) return nullptr;
    e->uiModuleId = uiModuleId;
    Cos_Vsnprintf(e->aucName, sizeof(e->aucName), "%s", pucName);
    Cos_list_NodeInit(&e->stNode, e);
    return e;
}

// Loads "<dir>/<name>" into the caller's buffer; shared by the current and
// the 3.20 layout.
uint32_t LoadInto(uint64_t ullKeyId, const char *pucDir, const char *pucFile, uint32_t uiSize, char *pucBuf) {
    char path[MECF_PATH_LEN];
    if (!FormatPath(path, "%s/%s", pucDir, pucFile)) return 0;
    stru_COS_FILE_INFO info{};
    // The stat result is not checked. With the zeroed info, a file whose size cannot be read
    // passes the size check, and the load below decides.
    Cos_FileStat(path, &info);
    if (info.uiSize > uiSize) {
        COS_LOG_WARN(MECF_LOGSTR, "[%llu] In Buf Too Small %u < %u", Ull(ullKeyId), uiSize, info.uiSize);
        // The file is not read. Its size, which is above uiSize, is returned so the caller learns
        // how much room is needed.
        return info.uiSize;
    }
    unsigned char *text = nullptr;
    if (Cos_CfgFileLoadBuf(pucDir, pucFile, &text) != COS_OK) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] %s Exist Buf Load Failed ", Ull(ullKeyId), path);
        Mecf_BusCfgErrFun(ullKeyId, 0, 2);
        return 0;
    }
    // strlen measures the deciphered text up to its first zero byte, not the file size.
    const auto len = static_cast<uint32_t>(strlen(reinterpret_cast<char *>(text)));
    // Only a text shorter than the buffer is copied, so the caller's parser
    // always finds its end mark; a longer or equal one answers above the size.
    uint32_t rc = len;
    if (len < uiSize) {
        memcpy(pucBuf, text, len);
    } else {
        // Example: with uiSize 100, a 100-byte text answers 101 and a 120-byte text answers 120.
        // In both cases the buffer is left untouched.
        rc = len > uiSize ? len : uiSize + 1;
    }
    COS_FREE(text);
    return rc;
}

}  // namespace

// Builds "<cfg path>/<digest dir>/<key id>" without the vouch check and without making any folder.
// pucPath must hold MECF_PATH_LEN bytes.
uint32_t Mecf_GetKeyIdPath(uint64_t ullKeyId, char *pucPath) {
    COS_CHECK_PTR(COS_LOGSTR, pucPath);
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    return FormatPath(pucPath, "%s/%s/%llu", g_stMecfMgr.pucCfgPath, g_stMecfMgr.aucDigestDir, Ull(ullKeyId))
               ? COS_OK
               : COS_ERR;
}

uint32_t Mecf_GetPath(uint64_t ullKeyId, uint32_t uiKind, char *pucPath) {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    COS_CHECK_PTR(COS_LOGSTR, pucPath);
    // Nothing of a peer nobody vouched for reaches the disk.
    if (Mecf_KeyIdIsUnvouched(ullKeyId) == 1) return COS_ERR;
    char path[MECF_PATH_LEN];
    // Each level is appended only after its parent folder was made, owner-only. The first failure
    // stops every later step. Example: cfg path "/c", digest dir "d", key id 7 and a bus kind give
    // "/c/d/7/bus".
    if (!FormatPath(path, "%s/%s", g_stMecfMgr.pucCfgPath, g_stMecfMgr.aucDigestDir)) return COS_ERR;
    uint32_t rc = Cos_DirMake(path, EN_COS_FILE_PERM_USR);
    const size_t n = strlen(path);
    if (rc == COS_OK && !FormatPath(path + n, "/%llu", Ull(ullKeyId))) rc = COS_ERR;
    if (rc == COS_OK) rc = Cos_DirMake(path, EN_COS_FILE_PERM_USR);
    const size_t m = strlen(path);
    // Only EN_MECF_CFG_KIND_ENG maps to "sys"; every other kind maps to "bus".
    if (rc == COS_OK && !FormatPath(path + m, "/%s", uiKind == EN_MECF_CFG_KIND_ENG ? "sys" : "bus")) rc = COS_ERR;
    if (rc == COS_OK) rc = Cos_DirMake(path, EN_COS_FILE_PERM_USR);
    // The whole MECF_PATH_LEN buffer is copied, so pucPath must be at least that large. It is
    // written only on full success.
    if (rc == COS_OK) memcpy(pucPath, path, MECF_PATH_LEN);
    return rc;
}

uint32_t Mecf_RegCfgFun(uint32_t uiModuleId, const char *pucName, PFUN_MECF_CFG_DL pfunDl, PFUN_MECF_CFG_UL pfunUl,
                        PFUN_MECF_CFG_DEL pfunDel) {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    COS_CHECK_PTR(COS_LOGSTR, pucName);
    if (uiModuleId == 0) {
        COS_LOG_ERR(MECF_LOGSTR, "Pid is Illegal ");
        return COS_ERR;
    }
    COS_LOG_INFO(MECF_LOGSTR, "Module %s [%u] Set Dl Fun [%p] Ul Fun [%p]", pucName, uiModuleId,
                 reinterpret_cast<void *>(pfunDl), reinterpret_cast<void *>(pfunUl));
    stru_MECF_SUPPORT *entry = nullptr;
    uint64_t support = 0;
    uint32_t need = 0;
    {
        // Lookup and append in one hold, so two registrations of one name
        // cannot both append.
        MecfLockGuard lock;
        stru_COS_LIST *list = &g_stMecfMgr.stOwnerInf.stSupportList;
        // An entry with the same name and module id 0, as Mecf_SupportPut can leave, is adopted.
        // The same name under another nonzero id does not match and gets a new entry.
        entry = Mecf_ListFind<stru_MECF_SUPPORT>(list, [&](stru_MECF_SUPPORT *p) {
            return Cos_StrCmp(p->aucName, pucName) == 0 && (p->uiModuleId == 0 || p->uiModuleId == uiModuleId);
        });
        if (entry == nullptr) {
            stru_MECF_SUPPORT *e = NewSupport(uiModuleId, pucName);
            if (e == nullptr) {
                COS_LOG_ERR(MECF_LOGSTR, "No Mem");
                return COS_ERR;
            }
            e->pfunCfgDl = pfunDl;
            e->pfunCfgUl = pfunUl;
            e->pfunCfgDel = pfunDel;
            // A new entry has no support or need yet, so this returns without a support-change
            // notice or a sync.
            Cos_List_NodeAddTail(list, &e->stNode);
            return COS_OK;
        }
        // The new id and all three hooks replace the old ones, nullptr hooks included. Support and
        // need are copied out to be used after the mutex is released.
        entry->uiModuleId = uiModuleId;
        entry->pfunCfgDl = pfunDl;
        entry->pfunCfgUl = pfunUl;
        entry->pfunCfgDel = pfunDel;
        support = entry->ullSupport;
        need = entry->uiNeed;
    }
    COS_LOG_INFO(MECF_LOGSTR, "SUPPORT-INF BUSS:%s PID:%u [%s]", entry->aucName, uiModuleId,
                 Mecf_SupportName(support));
    Mecf_SupportChangeFun(uiModuleId, support);
    // Own support entries live until the store is destroyed.
    if (need != 0) Mecf_SyncBusAdd(&g_stMecfMgr.stOwnerInf, MECF_KEYID_OWNER, uiModuleId, need, entry);
    return COS_OK;
}

uint32_t Mecf_PeerSetRegCfgFun(stru_COS_LIST *pstPeerSupportList) {
    COS_CHECK_PTR(COS_LOGSTR, pstPeerSupportList);
    if (!Mecf_IsStarted()) {
        MECF_LOG_INPARAM("(_VOID *)(pstOwnerInfo)");
        return COS_ERR_PARAM;
    }
    MecfLockGuard lock;
    // Each peer entry missing either its download or its upload hook takes both from the own entry
    // with the same module id. Entries with both hooks keep theirs, the delete hook is never
    // copied, and entries without an own match stay unchanged.
    Mecf_ListEach<stru_MECF_SUPPORT>(pstPeerSupportList, [](stru_MECF_SUPPORT *p) {
        if (p->pfunCfgDl != nullptr && p->pfunCfgUl != nullptr) return;
        if (stru_MECF_SUPPORT *own = Mecf_GetPidSupportInf(p->uiModuleId)) {
            p->pfunCfgDl = own->pfunCfgDl;
            p->pfunCfgUl = own->pfunCfgUl;
        }
    });
    return COS_OK;
}

uint32_t Mecf_SaveBusCfg(uint64_t ullKeyId, const char *pucFile, const char *pucText, uint32_t uiLen) {
    COS_CHECK_PTR(COS_LOGSTR, pucFile);
    COS_CHECK_PTR(COS_LOGSTR, pucText);
    char dir[MECF_PATH_LEN];
    // Mecf_GetPath refuses unvouched key ids and makes the key id's folders before anything is
    // written.
    const uint32_t prc = Mecf_GetPath(ullKeyId, EN_MECF_CFG_KIND_BUS, dir);
    if (prc != COS_OK) {
        COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_GetPath", prc);
        return COS_ERR;
    }
    char path[MECF_PATH_LEN];
    if (!FormatPath(path, "%s/%s", dir, pucFile)) return COS_ERR;
    // uiLen is widened before the spare is added, so the allocation size cannot wrap. Example:
    // uiLen 13 allocates 28 zeroed bytes.
    auto *buf = static_cast<unsigned char *>(COS_MALLOCCLR(static_cast<size_t>(uiLen) + kEncrSpare));
    if (buf == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pucEncrBuf)");
        return COS_ERR_PARAM;
    }
    memcpy(buf, pucText, uiLen);
    const int32_t encLen = Cos_CfgFileEncrBuf(buf, static_cast<int32_t>(uiLen));
    if (encLen <= 0) {
        COS_LOG_ERR(MECF_LOGSTR, "Encr Error ");
        Mecf_CfgErrFun(ullKeyId, 0);
        COS_FREE(buf);
        return COS_ERR;
    }
    // Only the enciphered length is written, not the whole buffer.
    const uint32_t rc = Cos_FileSave(path, buf, static_cast<uint32_t>(encLen));
    if (rc != COS_OK) Mecf_BusCfgErrFun(ullKeyId, 0, 1);
    COS_FREE(buf);
    return rc;
}

// Returns 0 for null arguments, an unbuildable path or a missing file; otherwise it returns
// LoadInto's answer. Even a load makes the folders through Mecf_GetPath.
uint32_t Mecf_LoadBusCfg(uint64_t ullKeyId, const char *pucFile, uint32_t uiSize, char *pucBuf) {
    if (pucFile == nullptr || pucBuf == nullptr) return 0;
    char dir[MECF_PATH_LEN];
    if (Mecf_GetPath(ullKeyId, EN_MECF_CFG_KIND_BUS, dir) != COS_OK) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] %s Can't Get Cfg Path", Ull(ullKeyId), pucFile);
        return 0;
    }
    char path[MECF_PATH_LEN];
    if (!FormatPath(path, "%s/%s", dir, pucFile) || !Cos_FileIsExist(path)) {
        COS_LOG_WARN(MECF_LOGSTR, "[%llu] %s Not Exist", Ull(ullKeyId), pucFile);
        return 0;
    }
    return LoadInto(ullKeyId, dir, pucFile, uiSize, pucBuf);
}

uint32_t Mecf_DelBusCfg(uint64_t ullKeyId, const char *pucFile) {
    COS_CHECK_PTR(COS_LOGSTR, pucFile);
    char dir[MECF_PATH_LEN];
    char path[MECF_PATH_LEN];
    // Deleting also makes the key id's folders as a side effect of Mecf_GetPath. The result is
    // Cos_FileRmv's code.
    if (Mecf_GetPath(ullKeyId, EN_MECF_CFG_KIND_BUS, dir) != COS_OK || !FormatPath(path, "%s/%s", dir, pucFile)) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] %s Can't Get Cfg Path", Ull(ullKeyId), pucFile);
        return COS_ERR;
    }
    return Cos_FileRmv(path);
}

uint32_t Mecf_LoadBus320Cfg(uint64_t ullKeyId, const char *pucFile, uint32_t uiSize, char *pucBuf) {
    if (pucFile == nullptr || pucBuf == nullptr || !Mecf_IsStarted()) return 0;
    char dirs[2][MECF_PATH_LEN];
    // Reads the key id's folder itself, not its "bus" subfolder. It tries the digest layout before
    // the flat "<cfg path>/<key id>", and the first existing file wins. A layout whose path cannot
    // be built is skipped. No folder is made and no vouch check runs.
    const bool ok0 = FormatPath(dirs[0], "%s/%s/%llu", g_stMecfMgr.pucCfgPath, g_stMecfMgr.aucDigestDir,
                                Ull(ullKeyId));
    const bool ok1 = FormatPath(dirs[1], "%s/%llu", g_stMecfMgr.pucCfgPath, Ull(ullKeyId));
    for (int i = 0; i < 2; ++i) {
        char path[MECF_PATH_LEN];
        if ((i == 0 ? ok0 : ok1) && FormatPath(path, "%s/%s", dirs[i], pucFile) && Cos_FileIsExist(path)) {
            return LoadInto(ullKeyId, dirs[i], pucFile, uiSize, pucBuf);
        }
    }
    COS_LOG_WARN(MECF_LOGSTR, "[%llu] Cfg %s Not Exist", Ull(ullKeyId), pucFile);
    return 0;
}

uint32_t Mecf_CheckBusBReady(stru_MECF_KEYID_INF *pstInf, uint64_t ullKeyId) {
    bool announce = false;
    {
        MecfLockGuard lock;
        stru_MECF_KEYID_INF *p = pstInf != nullptr ? pstInf : Mecf_MemKeyIdGet(ullKeyId);
        if (p == nullptr) {
            MECF_LOG_INPARAM("(_VOID *)(pstInf)");
            return COS_ERR_PARAM;
        }
        // The notified flag is read and set in one hold of the mutex, so concurrent callers
        // announce at most once per record.
        if (p->uiBReadyNotified) return COS_OK;
        if (p->stAssistInf.cfgbready) {
            announce = true;
        } else {
            uint32_t supported = 0;
            uint32_t pending = 0;
            Mecf_ListEach<stru_MECF_SUPPORT>(&p->stSupportList, [&](stru_MECF_SUPPORT *e) {
                // Only entries with ullSupport exactly 1 count. An entry with module id 0 counts
                // as supported but never as pending. Example: (support 1, id 5, received),
                // (support 1, id 0, not received) and (support 2, id 6, not received) give
                // supported 2 and pending 0, so the record becomes ready.
                if (e->ullSupport != 1) return;
                ++supported;
                if (!e->uiReceived && e->uiModuleId != 0) ++pending;
            });
            // A record with no supported entry never becomes ready through this path, only through
            // an already set assist flag.
            if (supported != 0 && pending == 0) {
                p->stAssistInf.cfgbready = 1;
                // Counts a change of the assist file, so the new flag is written with it.
                ++p->auiDirty[EN_MECF_FILE_ASSIST];
                announce = true;
            }
        }
        if (announce) p->uiBReadyNotified = 1;
    }
    if (announce) {
        // The change notice goes out after the mutex is released, since listeners run outside it.
        Mecf_CfgChangeFun(ullKeyId, EN_MECF_CFG_TYPE_BREADY);
        COS_LOG_INFO(MECF_LOGSTR, "[%llu] Cfg Is Ready ", Ull(ullKeyId));
    }
    return COS_OK;
}

uint32_t Mecf_SupportPut(uint64_t ullKeyId, const char *pucName, uint32_t uiModuleId, uint64_t ullSupport,
                         uint32_t uiReceived) {
    COS_CHECK_PTR(COS_LOGSTR, pucName);
    MecfLockGuard lock;
    stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(ullKeyId);
    if (p == nullptr) return COS_ERR_PARAM;
    // Updates or appends the entry with this name. A module id of 0 keeps the stored id, while
    // support and received are always overwritten. The result is COS_ERR_PARAM for an unknown
    // record and COS_ERR_MEM when memory runs out.
    stru_MECF_SUPPORT *e = FindByName(&p->stSupportList, pucName);
    if (e == nullptr) {
        if ((e = NewSupport(uiModuleId, pucName)) == nullptr) return COS_ERR_MEM;
        Cos_List_NodeAddTail(&p->stSupportList, &e->stNode);
    } else if (uiModuleId != 0) {
        e->uiModuleId = uiModuleId;
    }
    e->ullSupport = ullSupport;
    e->uiReceived = uiReceived;
    return COS_OK;
}
