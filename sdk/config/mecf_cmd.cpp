// Peer configuration commands: the four JSON commands on the configuration
// channel (PUSH, PUSH-RSP, GET, GET-RSP), their builders, the receive path
// with its parsers and handlers, and the handshakes.
//
// Who may change what. The sender of a command is the peer CID that the
// channel reports, never the "CID" of the text. A command is handled only
// when the sender has a record here and the command's "CID" is the sender
// (its own copy here), or, for a PUSH, the own CID: a peer changes only
// its own copy or, when the transport let it in (authentication status 1),
// what a viewer edits of this device (names, language, service user
// settings of supported services, supported business units). Everything
// else is dropped with a log line and no answer.
//
// Log lines carry the head of a command (method, CID, ids, length), never
// its content: contents hold push tokens and notice addresses.
//
// Threads. Received commands are handled on the channel's receive thread;
// blocks are applied under the store's mutex inside a notice deferral;
// business hooks are called with the mutex released; answers are queued as
// jobs (mecf_cmd_job.cpp).
#include <algorithm>
#include <climits>
#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cos_log.h"
#include "fuzz/mecf_cmd_fuzz.h"
#include "mecf_block_int.h"
#include "mecf_cmd_int.h"
#include "mecf_sync_int.h"

namespace {

constexpr uint32_t kLen = MECF_CMD_BUF_LEN;
// Longest "CID" text read.
constexpr uint32_t kCidTextLen = 65;
// Content masks of a full engine block.
constexpr uint32_t kDevInfAll = 8191;

std::atomic<bool> g_cmdStarted{false};

using Ull = unsigned long long;

// The parsed tree of one text, deleted with the scope.
class Tree {
public:
    explicit Tree(const char *text) : p_(iTrd_Json_Parse(text)) {}
    ~Tree() { iTrd_Json_Delete(p_); }
    Tree(const Tree &) = delete;
    Tree &operator=(const Tree &) = delete;
    ITRD_JSON *get() const { return p_; }

private:
    ITRD_JSON *p_;
};

// The head of a command text for log lines: method, CID, ids, response
// type; never the content, which can hold tokens.
std::string HeadText(const char *pucText) {
    Tree t(pucText);
    if (t.get() == nullptr) return "<no json>";
    uint32_t md = 0, id = 0, ut = 0, pid = 0, rt = 0;
    char cid[kCidTextLen] = {};
    Mecf_Parse_UI(t.get(), "MD", &md);
    Mecf_Parse_String(t.get(), "CID", cid, sizeof(cid));
    Mecf_Parse_UI(t.get(), "ID", &id);
    Mecf_Parse_UI(t.get(), "UT", &ut);
    Mecf_Parse_UI(t.get(), "PID", &pid);
    Mecf_Parse_UI(t.get(), "RT", &rt);
    char out[192];
    snprintf(out, sizeof(out), "%s CID:%.20s ID:%u UT:%u PID:%u RT:%u", Mecf_CmdMethodName(md), cid, id, ut, pid,
             rt);
    return out;
}

// Compact text of the tree into the command buffer: 0, or 1 (logged) when
// the tree is bad or the text would reach the buffer's length.
uint32_t Out(const MecfJson &o, char *pucOut) {
    const std::string t = o.Print();
    if (t.empty()) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD CMD Build Error");
        return COS_ERR;
    }
    if (t.size() >= kLen) {
        COS_LOG_WARN(MECF_LOGSTR, "MECF_CMD CMD Have Extra Content");
        return COS_ERR;
    }
    memcpy(pucOut, t.c_str(), t.size() + 1);
    return COS_OK;
}

MecfJson Head(uint32_t uiMethod, uint64_t ullCid, uint32_t uiMsgId) {
    MecfJson o = MecfJson::Object();
    o.I32("MD", static_cast<int32_t>(uiMethod)).U64("CID", ullCid).U32("ID", uiMsgId);
    return o;
}

// "CT": the content text as a JSON object; false when it is none.
bool AddContent(MecfJson &o, const std::string &text) {
    MecfJson ct = MecfJson::Parsed(text.c_str());
    if (!ct.ok() || iTrd_Json_ItemType(ct.get()) != EN_ITRD_JSON_OBJECT) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD CMD Content Not Object");
        return false;
    }
    o.Add("CT", std::move(ct));
    return true;
}

// The own platform version ("PV"); false when the own record cannot be read.
bool OwnVersion(std::string &out) {
    MecfRecordLock r(MECF_KEYID_OWNER);
    if (!r) return false;
    const char *v = r->stCertificate.plat_version;
    out.assign(v, strnlen(v, MECF_TEXT_LEN));
    return true;
}

// ---- receiving ----

uint32_t LogMissing(const char *pucFn) {
    COS_LOG_CALLERR(MECF_LOGSTR, pucFn, COS_ERR);
    return COS_ERR;
}

// "CID" (text read as "%llu") and "ID" required; "PID", "UT", "RT" optional.
uint32_t ReadIds(const ITRD_JSON *root, stru_MECF_CMD_INF &inf) {
    char cid[kCidTextLen] = {};
    if (Mecf_Parse_String(root, "CID", cid, sizeof(cid)) != COS_OK) return LogMissing("Mecf_Parse_String");
    Ull v = 0;
    if (sscanf(cid, "%llu", &v) != 1) return LogMissing("Mecf_Parse_String");
    inf.ullKeyId = v;
    if (Mecf_Parse_UI(root, "ID", &inf.uiMsgId) != COS_OK) return LogMissing("Mecf_Parse_UI");
    Mecf_Parse_UI(root, "PID", &inf.uiModuleId);
    Mecf_Parse_UI(root, "UT", &inf.uiCfgType);
    Mecf_Parse_UI(root, "RT", &inf.uiRspType);
    return COS_OK;
}

bool IsBus(const stru_MECF_CMD_INF &inf) { return inf.uiModuleId != 0; }

// Whose record a command changes.
enum class Scope { Refused, Copy, Own };

bool PeerKnown(uint64_t ullPeer) {
    MecfLockGuard lock;
    return ullPeer != MECF_KEYID_OWNER && Mecf_MemKeyIdGet(ullPeer) != nullptr;
}

Scope SenderScope(uint64_t ullPeer, const stru_MECF_CMD_INF &inf) {
    const uint64_t cid = inf.ullKeyId;
    if (cid == 0 || cid == MECF_KEYID_OWNER) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD RECV [%llu] %s Illegal CID:%llu Dropped", Ull(ullPeer),
                    Mecf_CmdMethodName(inf.uiMethod), Ull(cid));
        return Scope::Refused;
    }
    if (!PeerKnown(ullPeer)) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD RECV [%llu] %s Unknown Sender Dropped", Ull(ullPeer),
                    Mecf_CmdMethodName(inf.uiMethod));
        return Scope::Refused;
    }
    if (cid == ullPeer) return Scope::Copy;
    const uint64_t own = Mecf_ParamGet_Cid();
    if (inf.uiMethod == EN_MECF_CMD_METHOD_PUSH && own != 0 && cid == own) return Scope::Own;
    COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD RECV [%llu] %s About Other CID:%llu Dropped", Ull(ullPeer),
                Mecf_CmdMethodName(inf.uiMethod), Ull(cid));
    return Scope::Refused;
}

bool SenderAuthed(uint64_t ullPeer) {
    MecfRecordLock r(ullPeer);
    return r && r->stCertificate.auth_status == 1;
}

bool RecordExists(uint64_t ullKeyId) {
    MecfLockGuard lock;
    return Mecf_MemKeyIdGet(ullKeyId) != nullptr;
}

// Members of the certificate a peer states about itself (its push form
// without "cid"); user, password, registration and authentication state
// are set here by the account module and the transport.
constexpr const char *kCertPeerKeys[] = {"service",   "os_type",   "sign",      "plat_version", "app_id",
                                         "info_serv", "user_serv", "push_serv", "auth_serv",    "comm_serv",
                                         "cloud_serv"};
constexpr const char *kDevInfOwnKeys[] = {"name", "language"};

// Deletes every member of the object that is not named in the list.
template <size_t N>
void KeepOnly(ITRD_JSON *obj, const char *const (&keys)[N]) {
    std::vector<std::string> drop;
    for (ITRD_JSON *c = iTrd_Json_GetChild(obj); c != nullptr; c = iTrd_Json_GetNext(c)) {
        const char *name = nullptr;
        if (iTrd_Json_GetName(c, &name) != COS_OK || name == nullptr) continue;
        bool keep = false;
        for (const char *k : keys) keep = keep || strcmp(k, name) == 0;
        if (!keep) drop.emplace_back(name);
    }
    for (const std::string &n : drop) iTrd_Json_DeleteItemFromObject(obj, n.c_str());
}

// An engine block about the sender into its copy here: 0 applied.
uint32_t ApplyCopyEng(uint64_t ullKeyId, uint32_t uiType, ITRD_JSON *ct) {
    if (uiType == EN_MECF_CFG_TYPE_SUPPORT) return Mecf_ApplySupportTree(ullKeyId, ct);
    if (uiType == EN_MECF_CFG_TYPE_AUTH) KeepOnly(ct, kCertPeerKeys);
    MecfNoticeDefer defer;
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    const uint32_t rc = Mecf_Parse_EngUnit(ct, uiType, r.get());
    if (rc == COS_OK) Mecf_SyncFileSet(r.get(), uiType);
    return rc;
}

// Camera names below the own camera count.
uint32_t ApplyOwnCamNames(uint64_t ullSender, const ITRD_JSON *ct) {
    const ITRD_JSON *infos = iTrd_Json_GetObjectItem(iTrd_Json_GetObjectItem(ct, "camera_info"), "infos");
    if (iTrd_Json_ItemType(infos) != EN_ITRD_JSON_ARRAY) return COS_ERR;
    MecfNoticeDefer defer;
    MecfRecordLock r(MECF_KEYID_OWNER);
    if (!r || !SenderAuthed(ullSender)) return COS_ERR_PARAM;
    stru_MECF_ABILITY &a = r->stAbility;
    const uint32_t n = std::min({a.cam_count, MECF_CAM_MAX, iTrd_Json_GetArraySize(infos)});
    bool changed = false;
    for (uint32_t i = 0; i < n; ++i) {
        char name[MECF_TEXT_LEN] = {};
        const ITRD_JSON *cam = iTrd_Json_GetArrayItem(infos, static_cast<int32_t>(i));
        if (Mecf_Parse_String(cam, "name", name, sizeof(name)) != COS_OK) continue;
        if (Mecf_TextSame(a.astCam[i].name, MECF_TEXT_LEN, name)) continue;
        Mecf_TextCopy(a.astCam[i].name, MECF_TEXT_LEN, name);
        changed = true;
    }
    if (changed) {
        ++a.cam_sign;
        Mecf_SyncFileSet(r.get(), EN_MECF_CFG_TYPE_CAMINFO);
        Mecf_CfgChangeFun(MECF_KEYID_OWNER, EN_MECF_CFG_TYPE_CAMINFO);
    }
    return COS_OK;
}

// User settings of the services the own list supports (never a support flag).
uint32_t ApplyOwnService(uint64_t ullSender, const ITRD_JSON *ct) {
    struct Srv {
        const char *member;
        stru_MECF_SERVICE_FLAG stru_MECF_SERVICE::*flag;
        const char *textKey;
        size_t textOff;
        uint32_t textSize;
    };
    static constexpr Srv kSrv[] = {
        {"S_CLOUD", &stru_MECF_SERVICE::stCloud, nullptr, 0, 0},
        {"S_CLOUD_VIEW", &stru_MECF_SERVICE::stCloudView, nullptr, 0, 0},
        {"S_PUSH", &stru_MECF_SERVICE::stPush, "token", offsetof(stru_MECF_SERVICE, push_token), MECF_ADDR_LEN},
        {"S_EMAIL", &stru_MECF_SERVICE::stEmail, "email", offsetof(stru_MECF_SERVICE, email), MECF_ADDR_LEN},
        {"S_MESSAGE", &stru_MECF_SERVICE::stMessage, "message", offsetof(stru_MECF_SERVICE, mobile), MECF_TEXT_LEN},
    };
    const ITRD_JSON *b = iTrd_Json_GetObjectItem(ct, "service");
    if (b == nullptr) b = ct;
    if (iTrd_Json_ItemType(b) != EN_ITRD_JSON_OBJECT) return COS_ERR;
    MecfNoticeDefer defer;
    MecfRecordLock r(MECF_KEYID_OWNER);
    if (!r || !SenderAuthed(ullSender)) return COS_ERR_PARAM;
    stru_MECF_SERVICE &s = r->stService;
    bool any = false;
    for (const Srv &d : kSrv) {
        const ITRD_JSON *item = iTrd_Json_GetObjectItem(b, d.member);
        stru_MECF_SERVICE_FLAG &f = s.*d.flag;
        if (item == nullptr || f.uiSupport == 0) continue;
        Mecf_Parse_UI(item, "flag", &f.uiUser);
        if (d.textKey != nullptr) {
            Mecf_Parse_String(item, d.textKey, reinterpret_cast<char *>(&s) + d.textOff, d.textSize);
        }
        any = true;
    }
    if (any) {
        ++s.sign;
        Mecf_SyncFileSet(r.get(), EN_MECF_CFG_TYPE_SERVICE);
        Mecf_CfgChangeFun(MECF_KEYID_OWNER, EN_MECF_CFG_TYPE_SERVICE);
    }
    return COS_OK;
}

// An engine block into the own record, within what a viewer edits: the
// response type (0, 3 a block no viewer sends for a device, 7 not applied).
// The sender's authentication is checked again in the hold that applies
// the block, so one revoked since the push came changes nothing.
uint32_t ApplyOwnEng(uint64_t ullSender, uint32_t uiType, ITRD_JSON *ct) {
    uint32_t rc;
    switch (uiType) {
    case EN_MECF_CFG_TYPE_CAMINFO: rc = ApplyOwnCamNames(ullSender, ct); break;
    case EN_MECF_CFG_TYPE_SERVICE: rc = ApplyOwnService(ullSender, ct); break;
    case EN_MECF_CFG_TYPE_DEVINFO: {
        KeepOnly(ct, kDevInfOwnKeys);
        MecfNoticeDefer defer;
        MecfRecordLock r(MECF_KEYID_OWNER);
        if (!r || !SenderAuthed(ullSender)) return EN_MECF_CMD_RT_FAILED;
        rc = Mecf_Parse_EngUnit(ct, uiType, r.get());
        if (rc == COS_OK) Mecf_SyncFileSet(r.get(), uiType);
        break;
    }
    default:
        COS_LOG_WARN(MECF_LOGSTR, "MECF_CMD RECV OWNER CFG [%s] Not Taken From Peer", Mecf_CfgTypeName(uiType));
        return EN_MECF_CMD_RT_NOT_SUPPORT;
    }
    return rc == COS_OK ? EN_MECF_CMD_RT_OK : EN_MECF_CMD_RT_FAILED;
}

// Support entry of a record's module under the mutex: its received flag is
// set; out: whether it is there and supported, and its download hook.
bool TouchSupport(uint64_t ullKeyId, uint32_t uiModuleId, bool &supported, PFUN_MECF_CFG_DL &dl) {
    bool found = false;
    {
        MecfLockGuard lock;
        stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(ullKeyId);
        stru_MECF_SUPPORT *s = p != nullptr ? Mecf_KeyIdGetPidSupportInf(p, uiModuleId) : nullptr;
        if (s != nullptr) {
            found = true;
            s->uiReceived = 1;
            supported = s->ullSupport != 0;
            dl = s->pfunCfgDl;
        }
    }
    if (found) Mecf_CheckBusBReady(nullptr, ullKeyId);
    return found;
}

// The content given to a download hook with the mutex released: 0 taken.
uint32_t Download(PFUN_MECF_CFG_DL dl, uint64_t ullKeyId, const ITRD_JSON *ct) {
    char *text = iTrd_Json_Print(ct);
    if (text == nullptr) return COS_ERR;
    const uint32_t rc = dl(ullKeyId, 0, EN_MECF_SYNC_SRC_CMD, text);
    iTrd_Json_Free(text);
    return rc;
}

const char *ModuleName(uint32_t uiModuleId) {
    static thread_local char name[MECF_TEXT_LEN];
    MecfLockGuard lock;
    stru_MECF_SUPPORT *s = Mecf_GetPidSupportInf(uiModuleId);
    snprintf(name, sizeof(name), "%s", s != nullptr ? s->aucName : "");
    return name;
}

uint32_t ParsePush(uint64_t ullPeer, ITRD_JSON *root, stru_MECF_CMD_INF &inf, bool own) {
    const uint64_t cid = inf.ullKeyId;
    if (own) {
        COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD RECV RECV %llu PUSH Need RSP ", Ull(cid));
    } else {
        COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD RECV RECV %llu PUSH Not Need RSP ", Ull(cid));
    }
    const uint64_t key = own ? MECF_KEYID_OWNER : cid;
    ITRD_JSON *ct = iTrd_Json_GetObjectItem(root, "CT");
    if (ct == nullptr) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD [%llu] Msg:%u Have No Content", Ull(cid), inf.uiMsgId);
        return COS_ERR;
    }
    if (!RecordExists(key)) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD [%llu] Not Exist", Ull(cid));
        return COS_ERR;
    }
    const bool bus = IsBus(inf);
    const uint32_t kind = bus ? EN_MECF_CFG_KIND_BUS : EN_MECF_CFG_KIND_ENG;
    const uint32_t content = bus ? inf.uiModuleId : inf.uiCfgType;
    auto answer = [&](uint32_t rt) {
        Mecf_CmdAddJob(ullPeer, EN_MECF_CMD_METHOD_PUSH_RSP, kind, content, rt, inf.uiMsgId);
    };
    if (own && !SenderAuthed(ullPeer)) {
        COS_LOG_WARN(MECF_LOGSTR, "MECF_CMD RECV [%llu] PUSH To Owner From Peer Not Authed", Ull(ullPeer));
        answer(EN_MECF_CMD_RT_FAILED);
        return COS_OK;
    }
    if (!bus) {
        const uint32_t type = inf.uiCfgType;
        if (!own) {
            ApplyCopyEng(key, type, ct);
            return COS_OK;
        }
        const uint32_t rt = ApplyOwnEng(ullPeer, type, ct);
        answer(rt);
        if (rt == EN_MECF_CMD_RT_OK) {
            COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD RECV OWNER CFG [%s] CHANGED NEED SYNC TO SERVER && BROADCAST ",
                         Mecf_CfgTypeName(type));
            Mecf_NtySync(MECF_KEYID_OWNER, type, kDevInfAll, EN_MECF_SYNC_SRC_UI);
        }
        return COS_OK;
    }
    bool supported = false;
    PFUN_MECF_CFG_DL dl = nullptr;
    bool taken = false;
    {
        // A peer's record is held from the support check through the
        // download, as an answer's is: a removal of the peer with its files
        // comes wholly before (no record, nothing taken) or after. The own
        // record is never freed and needs no hold.
        const MecfRecordHold held(own ? &g_stMecfMgr.stOwnerInf : nullptr, key);
        if (!held || !TouchSupport(key, inf.uiModuleId, supported, dl) || !supported) {
            COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD RECV CFG [%u] Not Support %p", inf.uiModuleId,
                         static_cast<void *>(ct));
            answer(EN_MECF_CMD_RT_NOT_SUPPORT);
            return COS_OK;
        }
        if (dl == nullptr) return COS_OK;
        taken = Download(dl, key, ct) == COS_OK;
    }
    if (taken) Mecf_CfgBusChangeFun(key, inf.uiModuleId);
    if (own) {
        answer(taken ? EN_MECF_CMD_RT_OK : EN_MECF_CMD_RT_FAILED);
        if (taken) {
            COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD RECV OWNER CFG [%s] CHANGED NEED SYNC TO SERVER && BROADCAST ",
                         ModuleName(inf.uiModuleId));
            Mecf_NtyUpdate(MECF_KEYID_OWNER, inf.uiModuleId, EN_MECF_SYNC_SRC_UI);
        }
    }
    return COS_OK;
}

uint32_t ParsePushRes(const ITRD_JSON *root, stru_MECF_CMD_INF &inf) {
    const uint64_t cid = inf.ullKeyId;
    COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD RECV RECV %llu PUSH RSP Not Need RSP", Ull(cid));
    if (Mecf_Parse_UI(root, "RT", &inf.uiRspType) != COS_OK) return LogMissing("Mecf_Parse_UI");
    if (inf.uiRspType == EN_MECF_CMD_RT_OK) {
        COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD RECV RECV %llu PUSH RSP OK", Ull(cid));
    } else {
        COS_LOG_WARN(MECF_LOGSTR, "MECF_CMD [%llu] Recv RSPTYPE:%u", Ull(cid), inf.uiRspType);
    }
    Mecf_CmdPushSetOver(cid, inf.uiModuleId, inf.uiCfgType, inf.uiRspType, inf.uiMsgId);
    return COS_OK;
}

uint32_t ParseGet(const ITRD_JSON *root, stru_MECF_CMD_INF &inf) {
    const uint64_t cid = inf.ullKeyId;
    COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD RECV RECV %llu GET  NEED RSP", Ull(cid));
    if (Mecf_Parse_String(root, "HS", inf.aucHs, sizeof(inf.aucHs)) != COS_OK || inf.aucHs[0] == '\0') {
        return LogMissing("Mecf_Parse_String");
    }
    const ITRD_JSON *pv = iTrd_Json_GetObjectItem(root, "PV");
    if (iTrd_Json_ItemType(pv) == EN_ITRD_JSON_STRING) {
        const char *v = nullptr;
        if (iTrd_Json_GetString(pv, &v) == COS_OK && v != nullptr) Mecf_ParamSet_SDKVersion(cid, v);
    }
    if (!IsBus(inf)) {
        const uint32_t type = inf.uiCfgType;
        char sign[MECF_CMD_SIGN_LEN] = {};
        if (Mecf_ParamGet_Sign(MECF_KEYID_OWNER, type, sign) != COS_OK) return COS_ERR;
        if (strcmp(sign, inf.aucHs) != 0) {
            return Mecf_CmdAddJob(cid, EN_MECF_CMD_METHOD_GET_RSP, EN_MECF_CFG_KIND_ENG, type,
                                  EN_MECF_CMD_RT_CONTENT, inf.uiMsgId);
        }
        COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD RECV RECV %llu Sign:%s TYPE[%u] NOT NEED RSP ", Ull(cid), sign, type);
        return COS_OK;
    }
    PFUN_MECF_CFG_UL ul = nullptr;
    {
        MecfLockGuard lock;
        stru_MECF_SUPPORT *s = Mecf_KeyIdGetPidSupportInf(&g_stMecfMgr.stOwnerInf, inf.uiModuleId);
        if (s != nullptr && s->ullSupport != 0) ul = s->pfunCfgUl;
    }
    if (ul == nullptr) {
        return Mecf_CmdAddJob(cid, EN_MECF_CMD_METHOD_GET_RSP, EN_MECF_CFG_KIND_BUS, inf.uiModuleId,
                              EN_MECF_CMD_RT_NOT_SUPPORT, inf.uiMsgId);
    }
    // Zeroed before the hook writes it; compared within its size.
    char sign[MECF_CMD_SIGN_LEN] = {};
    const uint32_t n = ul(MECF_KEYID_OWNER, 1, MECF_CMD_SIGN_LEN, sign);
    sign[MECF_CMD_SIGN_LEN - 1] = '\0';
    if (n == 0 || n >= MECF_CMD_SIGN_LEN) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD RECV [%llu] Get UlCfg Len:%u", Ull(cid), n);
    }
    if (strncmp(sign, inf.aucHs, MECF_CMD_SIGN_LEN) != 0) {
        return Mecf_CmdAddJob(cid, EN_MECF_CMD_METHOD_GET_RSP, EN_MECF_CFG_KIND_BUS, inf.uiModuleId,
                              EN_MECF_CMD_RT_CONTENT, inf.uiMsgId);
    }
    COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD RECV RECV %llu Sign:%s Module:%s [%u] MSG[%u] NOT NEED RSP ", Ull(cid), sign,
                 ModuleName(inf.uiModuleId), inf.uiModuleId, inf.uiMsgId);
    return COS_OK;
}

uint32_t ParseGetRes(ITRD_JSON *root, stru_MECF_CMD_INF &inf) {
    const uint64_t cid = inf.ullKeyId;
    COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD RECV RECV %llu GET RSP Not NEED RSP", Ull(cid));
    if (inf.uiRspType == EN_MECF_CMD_RT_NOT_SUPPORT) {
        COS_LOG_WARN(MECF_LOGSTR, "MECF_CMD RECV RECV %llu GET RSP Forbiden", Ull(cid));
        return COS_OK;
    }
    if (inf.uiRspType != EN_MECF_CMD_RT_CONTENT) return COS_OK;
    ITRD_JSON *ct = iTrd_Json_GetObjectItem(root, "CT");
    if (ct == nullptr) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD [%llu] Msg:%u Have No Content", Ull(cid), inf.uiMsgId);
        return COS_ERR;
    }
    if (!RecordExists(cid)) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD [%llu] Not Exist", Ull(cid));
        return COS_ERR;
    }
    if (!IsBus(inf)) {
        ApplyCopyEng(cid, inf.uiCfgType, ct);
        return COS_OK;
    }
    bool supported = false;
    PFUN_MECF_CFG_DL dl = nullptr;
    if (!TouchSupport(cid, inf.uiModuleId, supported, dl) || !supported) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD RECV [%llu] CFG [%u] Not Support", Ull(cid), inf.uiModuleId);
        return COS_OK;
    }
    if (dl != nullptr && Download(dl, cid, ct) == COS_OK) Mecf_CfgBusChangeFun(cid, inf.uiModuleId);
    return COS_OK;
}

}  // namespace

// ---- names, start and stop ----

const char *Mecf_CmdMethodName(uint32_t uiMethod) {
    switch (uiMethod) {
    case EN_MECF_CMD_METHOD_PUSH: return "PUSH";
    case EN_MECF_CMD_METHOD_PUSH_RSP: return "PUSH-RSP";
    case EN_MECF_CMD_METHOD_GET: return "GET";
    case EN_MECF_CMD_METHOD_GET_RSP: return "GET-RSP";
    default: return "UNKNOW";
    }
}

bool Mecf_CmdStarted() { return g_cmdStarted.load(std::memory_order_acquire); }

uint32_t Mecf_Cmd_Init() {
    if (Mecf_CmdStarted()) return COS_OK;
    const uint32_t rc = Mecf_Ext_SetCfgChannelCallback(&Mecf_Cmd_Recv);
    if (rc != COS_OK) {
        COS_LOG_ERR(MECF_LOGSTR, "call fun:(%s) err<%d>", "Tras_SetCfgChannelCallback", static_cast<int>(rc));
        return rc;
    }
    g_cmdStarted.store(true, std::memory_order_release);
    return COS_OK;
}

uint32_t Mecf_Cmd_Destroy() {
    g_cmdStarted.store(false, std::memory_order_release);
    return COS_OK;
}


uint32_t Mecf_Cmd_Send(uint64_t ullPeerCid, const char *pucText) {
    if (pucText == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pucText)");
        return COS_ERR;
    }
    const uint32_t len = static_cast<uint32_t>(strnlen(pucText, kLen));
    COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD SEND [%llu] [%u] SEND:%s", Ull(ullPeerCid), len,
                 HeadText(pucText).c_str());
    return Mecf_Ext_SendCfgChannelData(ullPeerCid, pucText, len);
}

// ---- builders ----

uint32_t Mecf_CmdBuildBusPush(uint64_t ullCid, uint32_t uiModuleId, uint32_t uiMsgId, const char *pucMembers,
                              char *pucOut) {
    if (pucMembers == nullptr || pucOut == nullptr) return COS_ERR_PARAM;
    MecfJson o = Head(EN_MECF_CMD_METHOD_PUSH, ullCid, uiMsgId);
    o.U32("PID", uiModuleId).U32("RT", EN_MECF_CMD_RT_CONTENT);
    if (!AddContent(o, std::string("{") + pucMembers + "}")) return COS_ERR;
    return Out(o, pucOut);
}

uint32_t Mecf_CmdBuildEngPush(uint64_t ullCid, uint32_t uiCfgType, uint32_t uiMethod, uint32_t uiMsgId,
                              const char *pucBlock, char *pucOut) {
    if (pucBlock == nullptr || pucOut == nullptr) return COS_ERR_PARAM;
    MecfJson o = Head(uiMethod, ullCid, uiMsgId);
    o.U32("UT", uiCfgType).U32("RT", EN_MECF_CMD_RT_CONTENT);
    if (!AddContent(o, pucBlock)) return COS_ERR;
    return Out(o, pucOut);
}

uint32_t Mecf_CmdBuildPushRes(const stru_MECF_CMD_INF *pstInf, char *pucOut) {
    if (pstInf == nullptr || pucOut == nullptr) return COS_ERR_PARAM;
    MecfJson o = Head(EN_MECF_CMD_METHOD_PUSH_RSP, pstInf->ullKeyId, pstInf->uiMsgId);
    o.U32("UT", pstInf->uiCfgType).U32("PID", pstInf->uiModuleId).U32("RT", pstInf->uiRspType);
    return Out(o, pucOut);
}

namespace {

uint32_t BuildGet(const char *pucWhichKey, uint32_t uiWhich, uint32_t uiMsgId, const char *pucSign, char *pucOut) {
    if (pucSign == nullptr || pucOut == nullptr) return COS_ERR_PARAM;
    MecfJson o = Head(EN_MECF_CMD_METHOD_GET, Mecf_ParamGet_Cid(), uiMsgId);
    o.U32(pucWhichKey, uiWhich);
    std::string pv;
    if (OwnVersion(pv)) o.Str("PV", pv);
    o.Str("HS", pucSign);
    return Out(o, pucOut);
}

}  // namespace

uint32_t Mecf_CmdBuildBusGet(uint32_t uiModuleId, uint32_t uiMsgId, const char *pucSign, char *pucOut) {
    return BuildGet("PID", uiModuleId, uiMsgId, pucSign, pucOut);
}

uint32_t Mecf_CmdBuildEngGet(uint32_t uiCfgType, uint32_t uiMsgId, const char *pucSign, char *pucOut) {
    return BuildGet("UT", uiCfgType, uiMsgId, pucSign, pucOut);
}

uint32_t Mecf_CmdBuildBusGetRes(const stru_MECF_CMD_INF *pstInf, uint32_t uiRspType, const char *pucMembers,
                                char *pucOut) {
    if (pstInf == nullptr || pucOut == nullptr) return COS_ERR_PARAM;
    MecfJson o = Head(EN_MECF_CMD_METHOD_GET_RSP, pstInf->ullKeyId, pstInf->uiMsgId);
    o.U32("PID", pstInf->uiModuleId).U32("RT", uiRspType);
    if (uiRspType == EN_MECF_CMD_RT_CONTENT) {
        if (pucMembers == nullptr) return COS_ERR_PARAM;
        if (!AddContent(o, std::string("{") + pucMembers + "}")) return COS_ERR;
    }
    return Out(o, pucOut);
}

uint32_t Mecf_CmdBuildEngGetRsp(uint64_t ullCid, uint32_t uiCfgType, uint32_t uiMethod, uint32_t uiMsgId,
                                uint32_t uiRspType, const char *pucBlock, char *pucOut) {
    if (pucOut == nullptr) return COS_ERR_PARAM;
    MecfJson o = Head(uiMethod, ullCid, uiMsgId);
    o.U32("UT", uiCfgType).U32("RT", uiRspType);
    if (uiRspType == EN_MECF_CMD_RT_CONTENT) {
        if (pucBlock == nullptr) return COS_ERR_PARAM;
        if (!AddContent(o, pucBlock)) return COS_ERR;
    }
    return Out(o, pucOut);
}

uint32_t Mecf_CmdBuildEngGetRes(const stru_MECF_CMD_INF *pstInf, uint32_t uiRspType, const char *pucBlock,
                                char *pucOut) {
    if (pstInf == nullptr || pucOut == nullptr) return COS_ERR_PARAM;
    MecfJson o = Head(EN_MECF_CMD_METHOD_GET_RSP, Mecf_ParamGet_Cid(), pstInf->uiMsgId);
    o.U32("UT", pstInf->uiCfgType).U32("RT", uiRspType);
    if (uiRspType == EN_MECF_CMD_RT_CONTENT) {
        if (pucBlock == nullptr) return COS_ERR_PARAM;
        o.Str("CT", pucBlock);  // this form carries the block as a quoted text
    }
    return Out(o, pucOut);
}

// ---- receiving ----

uint32_t Mecf_CmdParseRecv(uint64_t ullPeerCid, const char *pucText, stru_MECF_CMD_INF *pstInf) {
    if (pucText == nullptr || pstInf == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pucText)");
        return COS_ERR_PARAM;
    }
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);  // the channel may deliver before the store starts or after it ends
    memset(pstInf, 0, sizeof(*pstInf));
    Tree t(pucText);
    ITRD_JSON *root = t.get();
    if (root == nullptr) {
        COS_LOG_CALLERR(MECF_LOGSTR, "iTrd_Json_Parse", COS_ERR);
        return COS_ERR;
    }
    if (Mecf_Parse_UI(root, "MD", &pstInf->uiMethod) != COS_OK) return LogMissing("Mecf_Parse_UI");
    const uint32_t md = pstInf->uiMethod;
    COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD RECV RECV :%s ", Mecf_CmdMethodName(md));
    if (md != EN_MECF_CMD_METHOD_PUSH && md != EN_MECF_CMD_METHOD_PUSH_RSP && md != EN_MECF_CMD_METHOD_GET &&
        md != EN_MECF_CMD_METHOD_GET_RSP) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD Recv Cmd Format Err!Content:%s", HeadText(pucText).c_str());
        return COS_ERR;
    }
    if (ReadIds(root, *pstInf) != COS_OK) return COS_ERR;
    // An engine command names one of the eight blocks; any other type
    // would only make jobs that answer nothing.
    if (!IsBus(*pstInf) && pstInf->uiCfgType > EN_MECF_CFG_TYPE_SUPPORT) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD [%llu] Illegal Sync Type:%u ", Ull(pstInf->ullKeyId), pstInf->uiCfgType);
        return COS_ERR;
    }
    const Scope scope = SenderScope(ullPeerCid, *pstInf);
    if (scope == Scope::Refused) return COS_ERR;
    switch (md) {
    case EN_MECF_CMD_METHOD_PUSH: return ParsePush(ullPeerCid, root, *pstInf, scope == Scope::Own);
    case EN_MECF_CMD_METHOD_PUSH_RSP: return ParsePushRes(root, *pstInf);
    case EN_MECF_CMD_METHOD_GET: return ParseGet(root, *pstInf);
    default: return ParseGetRes(root, *pstInf);
    }
}

namespace {

// The receive path of one channel message: 0 handled, else refused (logged).
uint32_t Receive(uint64_t ullPeerCid, const unsigned char *pucData, int32_t iLen) {
    if (pucData == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pucData)");
        return COS_ERR_PARAM;
    }
    if (iLen < 0 || static_cast<uint32_t>(iLen) >= kLen) {
        COS_LOG_ERR(MECF_LOGSTR, "MECF_CMD RECV [%llu] [%d] RECV:%s", Ull(ullPeerCid), iLen, "<dropped: length>");
        return COS_ERR;
    }
    const uint32_t len = static_cast<uint32_t>(iLen);
    char text[kLen] = {};
    memcpy(text, pucData, len);
    COS_LOG_INFO(MECF_LOGSTR, "MECF_CMD RECV [%llu] [%u] RECV:%s", Ull(ullPeerCid), len, HeadText(text).c_str());
    auto inf = std::make_unique<stru_MECF_CMD_INF>();
    const uint32_t rc = Mecf_CmdParseRecv(ullPeerCid, text, inf.get());
    if (rc != COS_OK) {
        COS_LOG_WARN(MECF_LOGSTR, "MECF_CMD RECV [%llu] [%u] Recv:%s", Ull(ullPeerCid), len, HeadText(text).c_str());
    }
    return rc;
}

}  // namespace

void Mecf_Cmd_Recv(uint64_t ullPeerCid, const unsigned char *pucData, int32_t iLen, void * /*pvPeer*/) {
    Receive(ullPeerCid, pucData, iLen);
}

// ---- handshakes ----

uint32_t Mecf_Cmd_HandShakeBus(uint64_t ullKeyId) {
    MECF_CHECK_MGR_RET(COS_ERR_PARAM);
    std::vector<uint32_t> modules;
    {
        MecfLockGuard lock;
        Mecf_ListEach<stru_MECF_SUPPORT>(&g_stMecfMgr.stOwnerInf.stSupportList, [&](stru_MECF_SUPPORT *s) {
            if (s->pfunCfgUl != nullptr) {
                modules.push_back(s->uiModuleId);
            } else {
                COS_LOG_WARN(MECF_LOGSTR, "MECF_CMD [%llu] Pid:%u Support[%u] DlCb[%p]", Ull(ullKeyId),
                             s->uiModuleId, static_cast<uint32_t>(s->ullSupport),
                             reinterpret_cast<void *>(s->pfunCfgDl));
            }
        });
    }
    for (uint32_t m : modules) Mecf_CmdAddJob(ullKeyId, EN_MECF_CMD_METHOD_GET, EN_MECF_CFG_KIND_BUS, m, 0, 0);
    return COS_OK;
}

namespace {

uint32_t HandShake(uint64_t ullKeyId, const char *pucName) {
    for (uint32_t t = EN_MECF_CFG_TYPE_AUTH; t <= EN_MECF_CFG_TYPE_SERVICE; ++t) {
        Mecf_CmdAddJob(ullKeyId, EN_MECF_CMD_METHOD_GET, EN_MECF_CFG_KIND_ENG, t, 0, 0);
    }
    Mecf_Cmd_HandShakeBus(ullKeyId);
    COS_LOG_WARN(MECF_LOGSTR, "MECF_CMD [%llu] %s", Ull(ullKeyId), pucName);
    return COS_OK;
}

}  // namespace

uint32_t Mecf_Cmd_HandShake(uint64_t ullKeyId) {
    Mecf_RecordCall("Mecf_Cmd_HandShake", {Mecf_KeyIdText(ullKeyId)});
    return HandShake(ullKeyId, "HandShake");
}

uint32_t Mecf_Cmd_HandShakeCfg(uint64_t ullKeyId) {
    Mecf_RecordCall("Mecf_Cmd_HandShakeCfg", {Mecf_KeyIdText(ullKeyId)});
    return HandShake(ullKeyId, "HandShake Cfg");
}

int32_t Mecf_Cmd_FuzzOne(const uint8_t *pucData, size_t size) {
    if (pucData == nullptr) return 0;
    const int32_t len = size > INT32_MAX ? INT32_MAX : static_cast<int32_t>(size);
    return Receive(MECF_CMD_FUZZ_PEER, pucData, len) == COS_OK ? 1 : 0;
}
