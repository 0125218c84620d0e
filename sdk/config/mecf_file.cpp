// Block files of a record: the presence tests, the engine-file loaders with
// their fall-back from ".db" to ".bak", the save of one enciphered block ( ".db", then ".bak" from the same bytes)
// and its removal, and the support file written as received.
//
// Every file goes through the OS layer's atomic save and the
// configuration-file cipher; a failed save leaves the old copies as they
// were. Loaders run in the caller's thread and take the store's mutex only
// around the parsers that do not take it themselves. Loaded texts are freed
// before a loader returns.
#include <cstring>
#include <string>
#include <vector>

#include "cos_cfgfile.h"
#include "cos_file.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"
#include "mecf_block_int.h"

namespace {

constexpr const char *kDb = "db";
constexpr const char *kBak = "bak";
// Room the cipher may add behind a text (padding to whole blocks).
constexpr uint32_t kEncrSpare = 8;

// Error codes given to the error listener with a file's error type.
constexpr uint32_t kErrRead = 2;
constexpr uint32_t kErrBadBackup = 4;
constexpr uint32_t kErrWrite = 1;

unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

std::string Join(const char *pucDir, const char *pucName, const char *pucExt) {
    return std::string(pucDir) + "/" + pucName + "." + pucExt;
}

// The key id's "sys" directory; false (logged) when it cannot be made. A
// made-up peer's record is kept in memory only: judged, when a record is
// written, on that record (whose mark never changes), not on whichever
// record the key id has by now.
bool SysDir(uint64_t ullKeyId, char (&dir)[MECF_PATH_LEN], const stru_MECF_KEYID_INF *pstRec = nullptr) {
    if (pstRec != nullptr ? pstRec->uiUnvouched != 0 : Mecf_KeyIdIsUnvouched(ullKeyId) == 1) return false;
    const uint32_t rc = Mecf_GetPath(ullKeyId, EN_MECF_CFG_KIND_ENG, dir);
    if (rc != COS_OK) COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_GetPath", rc);
    return rc == COS_OK;
}

// One engine file: its name, its error type, whether a ".bak" alone may be
// loaded, and its parser.
struct EngFile {
    const char *name;
    uint32_t errType;
    bool needDb;
    uint32_t (*parse)(const char *, stru_MECF_KEYID_INF *);
};

uint32_t ParseSupportText(const char *t, stru_MECF_KEYID_INF *p) {
    COS_LOG_INFO(MECF_LOGSTR, "%llu Load Support:%s", Ull(p->ullKeyId), t);
    return Mecf_Parse_Support(t, p);
}

constexpr EngFile kCert{"cfg_eng_certificate", 0, false, Mecf_Parse_CertificateBuf};
constexpr EngFile kAbility{"cfg_eng_ability", 1, false, Mecf_Parse_AbilityBuf};
constexpr EngFile kDevInf{"cfg_eng_devinf", 5, false, Mecf_Parse_DeviceInfoBuf};
constexpr EngFile kService{"cfg_eng_service", 6, false, Mecf_Parse_ServiceBuf};
constexpr EngFile kSupport{"cfg_eng_support", 7, false, ParseSupportText};
constexpr EngFile kAssist{"cfg_eng_assistinf", 109, false, Mecf_Parse_AssistInfBuf};
constexpr EngFile kTsInf{"cfg_eng_tsinf", 101, false, Mecf_Parse_TsInfBuf};
constexpr EngFile kEngStatus{"cfg_eng_status", 102, true, Mecf_Parse_EngStatusBuf};
constexpr EngFile kBusStatus{"cfg_bus_status", 103, true, Mecf_Parse_BusStatusBuf};

// The deciphered text of "<dir>/<name>.<ext>", without the cipher's pad.
bool LoadText(const char *pucDir, const char *pucName, const char *pucExt, std::string *out) {
    const std::string file = std::string(pucName) + "." + pucExt;
    unsigned char *text = nullptr;
    if (Cos_CfgFileLoadBuf(pucDir, file.c_str(), &text) != COS_OK || text == nullptr) return false;
    out->assign(reinterpret_cast<char *>(text));
    COS_FREE(text);
    while (!out->empty() && out->back() == ' ') out->pop_back();
    return true;
}

uint32_t Parse(const EngFile &f, const std::string &text, stru_MECF_KEYID_INF *p) {
    return f.parse(text.c_str(), p);
}

uint32_t LoadEng(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *p, const EngFile &f) {
    COS_CHECK_PTR(COS_LOGSTR, pucDir);
    COS_CHECK_PTR(COS_LOGSTR, p);
    const std::string db = std::string(f.name) + "." + kDb;
    const bool hasDb = Mecf_FileIsExist(pucDir, db.c_str()) != 0;
    const bool hasBak = Mecf_FileIsExist(pucDir, (std::string(f.name) + "." + kBak).c_str()) != 0;
    if (!hasDb && (f.needDb || !hasBak)) {
        COS_LOG_WARN(MECF_LOGSTR, "%s/%s Is Not Exist ", pucDir, db.c_str());
        return COS_ERR;
    }
    std::string text;
    bool fromBak = false;
    if (!hasDb || !LoadText(pucDir, f.name, kDb, &text)) {
        fromBak = true;
        if (!LoadText(pucDir, f.name, kBak, &text)) {
            Mecf_EngCfgErrFun(ullKeyId, f.errType, kErrRead);
            COS_LOG_CALLERR(MECF_LOGSTR, "Cos_CfgFileLoadBuf", COS_ERR);
            return COS_ERR;
        }
    }
    uint32_t rc = Parse(f, text, p);
    if (rc == COS_OK) return COS_OK;
    if (rc == COS_ERR) {
        if (fromBak) {
            COS_LOG_ERR(MECF_LOGSTR, "Can't Get KeyId:%llu Cfg Back-Up File Errro ", Ull(ullKeyId));
            return COS_ERR;
        }
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] Parse Error Read Bake-Up File ", Ull(ullKeyId));
        if (!LoadText(pucDir, f.name, kBak, &text)) {
            Mecf_EngCfgErrFun(ullKeyId, f.errType, kErrRead);
            COS_LOG_CALLERR(MECF_LOGSTR, "Cos_CfgFileLoadBuf", COS_ERR);
            return COS_ERR;
        }
        rc = Parse(f, text, p);
        if (rc == COS_OK) return COS_OK;
        Mecf_EngCfgErrFun(ullKeyId, f.errType, kErrBadBackup);
    }
    COS_LOG_CALLERR(MECF_LOGSTR, f.name, rc);
    return COS_ERR;
}

}  // namespace

// ---- presence ----

uint32_t Mecf_FileIsExist(const char *pucDir, const char *pucName) {
    if (pucDir == nullptr || pucName == nullptr) return 0;
    return Cos_FileIsExist((std::string(pucDir) + "/" + pucName).c_str()) != 0 ? 1 : 0;
}

uint32_t Mecf_CfgIsExist(uint64_t ullKeyId) {
    char dir[MECF_PATH_LEN];
    if (Mecf_GetPath(ullKeyId, EN_MECF_CFG_KIND_ENG, dir) != COS_OK) {
        COS_LOG_ERR(MECF_LOGSTR, "Can't Get KeyId:%llu Path", Ull(ullKeyId));
        return 0;
    }
    // Any block file makes a record: a device sets its name and abilities
    // long before its certificate is written, and those must not be lost.
    for (const EngFile *f : {&kCert, &kAbility, &kDevInf, &kService, &kSupport, &kAssist, &kTsInf, &kEngStatus,
                             &kBusStatus}) {
        for (const char *ext : {kDb, kBak}) {
            if (Mecf_FileIsExist(dir, (std::string(f->name) + "." + ext).c_str()) != 0) return 1;
        }
    }
    return 0;
}

// ---- loaders ----

uint32_t Mecf_LoadCertificate(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo) {
    return LoadEng(ullKeyId, pucDir, pstInfo, kCert);
}
uint32_t Mecf_LoadAbility(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo) {
    return LoadEng(ullKeyId, pucDir, pstInfo, kAbility);
}
uint32_t Mecf_LoadDeviceInfo(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo) {
    return LoadEng(ullKeyId, pucDir, pstInfo, kDevInf);
}
uint32_t Mecf_LoadSupport(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo) {
    return LoadEng(ullKeyId, pucDir, pstInfo, kSupport);
}
uint32_t Mecf_LoadService(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo) {
    return LoadEng(ullKeyId, pucDir, pstInfo, kService);
}
uint32_t Mecf_LoadAssistInf(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo) {
    return LoadEng(ullKeyId, pucDir, pstInfo, kAssist);
}
uint32_t Mecf_LoadTsInf(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo) {
    return LoadEng(ullKeyId, pucDir, pstInfo, kTsInf);
}
uint32_t Mecf_LoadEngStatus(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo) {
    return LoadEng(ullKeyId, pucDir, pstInfo, kEngStatus);
}
uint32_t Mecf_LoadBusStatus(uint64_t ullKeyId, const char *pucDir, stru_MECF_KEYID_INF *pstInfo) {
    return LoadEng(ullKeyId, pucDir, pstInfo, kBusStatus);
}

// ---- saving ----

uint32_t Mecf_SyncEngRmvFile(const char *pucDir, const char *pucName) {
    COS_CHECK_PTR(COS_LOGSTR, pucDir);
    COS_CHECK_PTR(COS_LOGSTR, pucName);
    const std::string db = Join(pucDir, pucName, kDb);
    COS_LOG_INFO(MECF_LOGSTR, "SYNC_FILE Rmv %s", db.c_str());
    if (Cos_FileIsExist(db.c_str()) != 0) Cos_FileRmv(db.c_str());
    const std::string bak = Join(pucDir, pucName, kBak);
    if (Cos_FileIsExist(bak.c_str()) != 0) Cos_FileRmv(bak.c_str());
    return COS_OK;
}

uint32_t Mecf_SyncEngSaveFile(uint64_t ullKeyId, uint32_t /*uiLevel*/, const char *pucDir, const char *pucName,
                              unsigned char *pucText, uint32_t uiLen) {
    // The save level once chose which old copies a failed write deleted;
    // the atomic save leaves them intact instead, so a full disk never
    // costs the last good copy of a block.
    COS_CHECK_PTR(COS_LOGSTR, pucDir);
    COS_CHECK_PTR(COS_LOGSTR, pucName);
    COS_CHECK_PTR(COS_LOGSTR, pucText);
    const int32_t n = Cos_CfgFileEncrBuf(pucText, static_cast<int32_t>(uiLen));
    if (n <= 0) {
        COS_LOG_ERR(MECF_LOGSTR, "SYNC_FILE Encr Error ");
        Mecf_CfgErrFun(ullKeyId, 0);
        return COS_ERR;
    }
    const std::string db = Join(pucDir, pucName, kDb);
    if (Cos_FileSave(db.c_str(), pucText, static_cast<uint32_t>(n)) != COS_OK) {
        COS_LOG_INFO(MECF_LOGSTR, "SYNC_FILE [%llu] Save File:%s Error, Old Copies Kept", Ull(ullKeyId), db.c_str());
        Mecf_CfgErrFun(ullKeyId, kErrWrite);
        COS_LOG_CALLERR(MECF_LOGSTR, "Cos_FileSave", COS_ERR);
        return COS_ERR;
    }
    COS_LOG_INFO(MECF_LOGSTR, "SYNC_FILE Save File:%s", db.c_str());
    if (Mecf_ParamBStorage() == 1) {
        const std::string bak = Join(pucDir, pucName, kBak);
        if (Cos_FileSave(bak.c_str(), pucText, static_cast<uint32_t>(n)) != COS_OK) {
            // The old backup stays: it is whole, only older than the ".db".
            COS_LOG_INFO(MECF_LOGSTR, "SYNC_FILE [%llu] Save Bak File:%s Error ", Ull(ullKeyId), bak.c_str());
            Mecf_CfgErrFun(ullKeyId, kErrWrite);
        }
    }
    return COS_OK;
}

uint32_t Mecf_SyncFileEngSupport(uint64_t ullKeyId, const char *pucText) {
    // Support file: normal level for the own record, low for a peer's.
    COS_CHECK_PTR(COS_LOGSTR, pucText);
    char dir[MECF_PATH_LEN];
    if (!SysDir(ullKeyId, dir)) return COS_ERR;
    const size_t len = strlen(pucText);
    if (len == 0 || len >= UINT32_MAX - kEncrSpare) return COS_ERR_PARAM;
    std::vector<unsigned char> buf(len + kEncrSpare, 0);
    memcpy(buf.data(), pucText, len);
    const uint32_t level = ullKeyId == MECF_KEYID_OWNER ? 1 : 2;
    if (Mecf_SyncEngSaveFile(ullKeyId, level, dir, kSupport.name, buf.data(), static_cast<uint32_t>(len)) != COS_OK) {
        COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_SyncEngSaveFile", COS_ERR);
        return COS_ERR;
    }
    return COS_OK;
}

// ---- block writers ----

namespace {

// A block writer: its file, its save levels (own, peer) and its builder.
struct Writer {
    const char *name;
    uint32_t levelOwn, levelPeer;
    uint32_t (*build)(stru_MECF_KEYID_INF *, uint64_t, uint32_t, char *);
    bool emptyRemoves;  // a text of length 0 means nothing pending: files removed
};

constexpr uint32_t kLocalBuf = 4096;  // most block texts fit; larger ones are allocated

constexpr Writer kWCert{kCert.name, 0, 1,
                        [](stru_MECF_KEYID_INF *p, uint64_t k, uint32_t n, char *b) {
                            return Mecf_Build_Certificate(p, k, 1, n, b);
                        },
                        false};
constexpr Writer kWAbility{kAbility.name, 1, 2,
                           [](stru_MECF_KEYID_INF *p, uint64_t k, uint32_t n, char *b) {
                               return Mecf_Build_Ability(p, k, 1, n, b);
                           },
                           false};
constexpr Writer kWDevInf{kDevInf.name, 1, 2,
                          [](stru_MECF_KEYID_INF *p, uint64_t k, uint32_t n, char *b) {
                              return Mecf_Build_DeviceInfo(p, k, 1, MECF_DEVINF_MASK_ALL, n, b);
                          },
                          false};
constexpr Writer kWService{kService.name, 1, 2,
                           [](stru_MECF_KEYID_INF *p, uint64_t k, uint32_t n, char *b) {
                               return Mecf_Build_Service(p, k, 1, EN_MECF_SRV_CONTENT_ALL, n, b);
                           },
                           false};
constexpr Writer kWAssist{kAssist.name, 2, 3, Mecf_Build_AssistInf, false};
constexpr Writer kWTsInf{kTsInf.name, 2, 2, Mecf_Build_TsInf, false};
constexpr Writer kWEngStatus{kEngStatus.name, 2, 3, Mecf_Build_EngStatus, true};

// The block text built under the store's mutex (a second build into an
// allocation when it does not fit the local size); empty when none.
std::vector<unsigned char> BuildBlock(stru_MECF_KEYID_INF *p, const Writer &w, uint32_t *puiLen) {
    MecfLockGuard lock;
    std::vector<unsigned char> buf(kLocalBuf, 0);
    uint32_t len = w.build(p, p->ullKeyId, kLocalBuf, reinterpret_cast<char *>(buf.data()));
    if (len >= kLocalBuf) {
        buf.assign(static_cast<size_t>(len) + kEncrSpare, 0);
        const uint32_t again = w.build(p, p->ullKeyId, static_cast<uint32_t>(buf.size()),
                                       reinterpret_cast<char *>(buf.data()));
        if (again == 0 || again >= buf.size()) {
            COS_LOG_WARN(MECF_LOGSTR, "SYNC_FILE [%llu] Save File Get Buf Len:%u", Ull(p->ullKeyId), again);
            len = 0;
        }
    }
    *puiLen = len;
    return buf;
}

uint32_t WriteBlock(stru_MECF_KEYID_INF *p, const Writer &w) {
    COS_CHECK_PTR(COS_LOGSTR, p);
    const uint64_t key = p->ullKeyId;
    char dir[MECF_PATH_LEN];
    if (!SysDir(key, dir, p)) return COS_ERR;
    uint32_t len = 0;
    std::vector<unsigned char> text = BuildBlock(p, w, &len);
    if (len == 0) {
        if (w.emptyRemoves) {
            Mecf_SyncEngRmvFile(dir, w.name);
            COS_LOG_INFO(MECF_LOGSTR, "SYNC_FILE [%llu] Sync Finished No Status Content", Ull(key));
            return COS_OK;
        }
        COS_LOG_WARN(MECF_LOGSTR, "SYNC_FILE [%llu] Save File Get Buf Error", Ull(key));
        return COS_ERR;
    }
    const uint32_t level = key == MECF_KEYID_OWNER ? w.levelOwn : w.levelPeer;
    if (Mecf_SyncEngSaveFile(key, level, dir, w.name, text.data(), len) != COS_OK) {
        COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_SyncEngSaveFile", COS_ERR);
        return COS_ERR;
    }
    return COS_OK;
}

// A key-id writer: the record is held while its file is built and written.
uint32_t WriteKeyId(uint64_t ullKeyId, uint32_t (*write)(stru_MECF_KEYID_INF *)) {
    const MecfRecordHold p(ullKeyId);
    if (!p) {
        MECF_LOG_INPARAM("(_VOID *)(pstInf)");
        return COS_ERR_PARAM;
    }
    return write(p.get());
}

}  // namespace

uint32_t Mecf_SyncFileEngCertificate(stru_MECF_KEYID_INF *pstInf) { return WriteBlock(pstInf, kWCert); }
uint32_t Mecf_SyncFileEngAbility(stru_MECF_KEYID_INF *pstInf) { return WriteBlock(pstInf, kWAbility); }
uint32_t Mecf_SyncFileEngDevInf(stru_MECF_KEYID_INF *pstInf) { return WriteBlock(pstInf, kWDevInf); }
uint32_t Mecf_SyncFileEngServiceInf(stru_MECF_KEYID_INF *pstInf) { return WriteBlock(pstInf, kWService); }
uint32_t Mecf_SyncFileEngAssistInf(stru_MECF_KEYID_INF *pstInf) { return WriteBlock(pstInf, kWAssist); }
uint32_t Mecf_SyncFileEngTsInf(stru_MECF_KEYID_INF *pstInf) { return WriteBlock(pstInf, kWTsInf); }
uint32_t Mecf_SyncFileEngStatus(stru_MECF_KEYID_INF *pstInf) { return WriteBlock(pstInf, kWEngStatus); }

uint32_t Mecf_SyncFileKeyIdEngCertificate(uint64_t ullKeyId) {
    return WriteKeyId(ullKeyId, Mecf_SyncFileEngCertificate);
}
uint32_t Mecf_SyncFileKeyIdEngAbility(uint64_t ullKeyId) { return WriteKeyId(ullKeyId, Mecf_SyncFileEngAbility); }
uint32_t Mecf_SyncFileKeyIdEngDevInf(uint64_t ullKeyId) { return WriteKeyId(ullKeyId, Mecf_SyncFileEngDevInf); }
uint32_t Mecf_SyncFileKeyIdEngServiceInf(uint64_t ullKeyId) {
    return WriteKeyId(ullKeyId, Mecf_SyncFileEngServiceInf);
}
uint32_t Mecf_SyncFileKeyIdEngAssistInf(uint64_t ullKeyId) { return WriteKeyId(ullKeyId, Mecf_SyncFileEngAssistInf); }
uint32_t Mecf_SyncFileKeyIdEngTsInf(uint64_t ullKeyId) { return WriteKeyId(ullKeyId, Mecf_SyncFileEngTsInf); }
uint32_t Mecf_SyncFileKeyIdEngStatus(uint64_t ullKeyId) { return WriteKeyId(ullKeyId, Mecf_SyncFileEngStatus); }

uint32_t Mecf_SyncFileBusStatus(stru_MECF_KEYID_INF *pstInf) {
    // Level of the business-status file, own and peer alike.
    constexpr uint32_t kBusStatusLevel = 2;
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    const uint64_t key = pstInf->ullKeyId;
    char dir[MECF_PATH_LEN];
    if (!SysDir(key, dir, pstInf)) return COS_ERR;
    std::string text;
    uint32_t members = 0;
    {
        MecfLockGuard lock;
        MecfJson o = MecfJson::Object();
        Mecf_ListEach<stru_MECF_SUPPORT>(&pstInf->stSupportList, [&](stru_MECF_SUPPORT *e) {
            if (e->uiNeed == 0) return;
            char name[MECF_TEXT_LEN];
            Cos_Vsnprintf(name, sizeof(name), "%s", e->aucName);
            o.I32(name, static_cast<int32_t>(e->uiNeed));  // need bits: a bare number
            ++members;
        });
        text = members != 0 ? o.Print() : std::string();
    }
    if (members == 0) {
        Mecf_SyncEngRmvFile(dir, kBusStatus.name);
        COS_LOG_INFO(MECF_LOGSTR, "SYNC_FILE [%llu] Sync Finished No Status Content", Ull(key));
        return COS_OK;
    }
    if (text.empty() || text.size() >= kLocalBuf) {
        COS_LOG_ERR(MECF_LOGSTR, "SYNC_FILE [%llu] Have Too Many Bus Count:%u Len:%u", Ull(key), members,
                    static_cast<uint32_t>(text.size()));
        return COS_ERR;
    }
    std::vector<unsigned char> buf(text.begin(), text.end());
    buf.resize(text.size() + kEncrSpare, 0);
    if (Mecf_SyncEngSaveFile(key, kBusStatusLevel, dir, kBusStatus.name, buf.data(),
                             static_cast<uint32_t>(text.size())) != COS_OK) {
        COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_SyncEngSaveFile", COS_ERR);
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Mecf_SyncAttentionFile() {
    constexpr uint32_t kAttentionLevel = 2;
    constexpr const char *kAttention = "cfg_eng_attention";
    // Built and written in one hold: of two writers at once (the store's
    // flush and a stop's), the text built last is the one saved last.
    std::lock_guard<std::recursive_mutex> files(Mecf_FileLock());
    char dir[MECF_PATH_LEN];
    if (!SysDir(MECF_KEYID_OWNER, dir)) return COS_ERR;
    if (Mecf_MemAttentionCount() == 0) {
        COS_LOG_WARN(MECF_LOGSTR, "SYNC_FILE Attention Is Empty");
        Mecf_SyncEngRmvFile(dir, kAttention);
        return COS_OK;
    }
    const uint32_t len = Mecf_Build_Attention(0, nullptr);
    std::vector<unsigned char> buf(static_cast<size_t>(len) + kEncrSpare, 0);
    if (len == 0 || Mecf_Build_Attention(static_cast<uint32_t>(buf.size()), reinterpret_cast<char *>(buf.data())) != len) {
        COS_LOG_WARN(MECF_LOGSTR, "SYNC_FILE Save File Get Buf Error");
        return COS_ERR;
    }
    if (Mecf_SyncEngSaveFile(MECF_KEYID_OWNER, kAttentionLevel, dir, kAttention, buf.data(), len) != COS_OK) {
        COS_LOG_CALLERR(MECF_LOGSTR, "Mecf_SyncEngSaveFile", COS_ERR);
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Mecf_SyncFileSet(stru_MECF_KEYID_INF *pstInf, uint32_t uiType) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    uint32_t file;
    switch (uiType) {
    case EN_MECF_CFG_TYPE_AUTH: file = EN_MECF_FILE_CERT; break;
    case EN_MECF_CFG_TYPE_CAMINFO:
    case EN_MECF_CFG_TYPE_MICINFO:
    case EN_MECF_CFG_TYPE_STORAGE:
    case EN_MECF_CFG_TYPE_WLAN: file = EN_MECF_FILE_ABILITY; break;
    case EN_MECF_CFG_TYPE_DEVINFO: file = EN_MECF_FILE_DEVINF; break;
    case EN_MECF_CFG_TYPE_SERVICE: file = EN_MECF_FILE_SERVICE; break;
    default: return COS_OK;
    }
    MecfLockGuard lock;
    ++pstInf->auiDirty[file];
    return COS_OK;
}

// ---- record load ----

uint32_t Mecf_LoadCfg(uint64_t ullKeyId, stru_MECF_KEYID_INF *pstInfo) {
    if (pstInfo == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pstInfo)");
        return COS_ERR_PARAM;
    }
    char dir[MECF_PATH_LEN];
    if (!SysDir(ullKeyId, dir)) return COS_ERR;
    const bool peer = ullKeyId != MECF_KEYID_OWNER;
    Mecf_LoadCertificate(ullKeyId, dir, pstInfo);
    if (Mecf_LoadAbility(ullKeyId, dir, pstInfo) != COS_OK && peer) {
        Mecf_NtyQuery(ullKeyId, EN_MECF_QUERY_TYPE_ABILITY);
    }
    if (Mecf_LoadDeviceInfo(ullKeyId, dir, pstInfo) != COS_OK && peer) {
        Mecf_NtyQuery(ullKeyId, EN_MECF_QUERY_TYPE_DEVINFO);
    }
    Mecf_LoadAssistInf(ullKeyId, dir, pstInfo);
    if (Mecf_LoadService(ullKeyId, dir, pstInfo) != COS_OK) {
        Mecf_NtyQuery(ullKeyId, EN_MECF_QUERY_TYPE_SRVSUPPORT);
        Mecf_NtyQuery(ullKeyId, EN_MECF_QUERY_TYPE_SERVICE);
    }
    if (Mecf_LoadSupport(ullKeyId, dir, pstInfo) != COS_OK) Mecf_NtyQuery(ullKeyId, EN_MECF_QUERY_TYPE_BUSSUPPORT);
    {
        MecfLockGuard lock;
        pstInfo->uiBaseInfChanged = 0;
    }
    Mecf_LoadTsInf(ullKeyId, dir, pstInfo);
    Mecf_LoadEngStatus(ullKeyId, dir, pstInfo);
    Mecf_LoadBusStatus(ullKeyId, dir, pstInfo);
    return COS_OK;
}

uint32_t Mecf_LoadAttention() {
    Mecf_RecordCall("Mecf_LoadAttention");
    constexpr EngFile kAttentionFile{"cfg_eng_attention", 104, true,
                                     [](const char *t, stru_MECF_KEYID_INF *) { return Mecf_Parse_AttentionBuf(t); }};
    char dir[MECF_PATH_LEN];
    if (!SysDir(MECF_KEYID_OWNER, dir)) return COS_ERR;
    return LoadEng(MECF_KEYID_OWNER, dir, &g_stMecfMgr.stOwnerInf, kAttentionFile);
}
