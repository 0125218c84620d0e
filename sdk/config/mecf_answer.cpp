// Info-server answers: the {"code","ts","data"} check, the server stamps
// kept per block, each query kind applied to a record through the block
// parsers and the business modules' download hooks, the pushes to peers
// that follow a change of the own record, the upload acknowledgements, and
// the push-notice body with the peers' tokens.
//
// Threads. Answers are applied on "HttpClientThread" with no lock held by
// the caller. A block is applied under the store's mutex inside a notice
// deferral, so the parsers' change notices (and the cloud-secret renewal)
// run after the mutex is released; the support list parses with its own
// locking; a business unit's hook is called with the mutex released. The
// push-notice body walks the peers under the mutex. A stamp is stored only
// after its block was applied: a block that failed keeps the old stamp, so
// the server sends it again.
#include <cstring>
#include <functional>
#include <vector>

#include "cos_log.h"
#include "mecf_block_int.h"
#include "mecf_sync_int.h"

namespace {

constexpr uint32_t kCodeOk = 1000;
constexpr uint32_t kCodeSame = 1004;  // query answers: nothing changed
constexpr uint32_t kCmdPush = 1;      // peer command method
// The business core accepts push parameter lists up to this length.
constexpr size_t kPushParamMax = 511;

// ---- notice deferral ----
struct Deferred {
    uint32_t depth = 0;
    std::vector<std::function<void()>> queue;
};
thread_local Deferred t_defer;

}  // namespace

char *Mecf_QueryStampSlot(stru_MECF_TSINF &t, uint32_t uiKind) {
    switch (uiKind) {
    case EN_MECF_QUERY_TYPE_BUSSUPPORT: return t.s_spt;
    case EN_MECF_QUERY_TYPE_ABILITY: return t.s_abi;
    case EN_MECF_QUERY_TYPE_DEVINFO: return t.s_dev;
    case EN_MECF_QUERY_TYPE_SERVICE: return t.s_srv;
    case EN_MECF_QUERY_TYPE_BUSINESS: return t.s_bus;
    default: return nullptr;
    }
}

namespace {

// Which stamp slot an engine upload's acknowledgement fills.
char *SyncStamp(stru_MECF_TSINF &t, uint32_t uiType) {
    switch (uiType) {
    case EN_MECF_CFG_TYPE_CAMINFO:
    case EN_MECF_CFG_TYPE_MICINFO:
    case EN_MECF_CFG_TYPE_STORAGE:
    case EN_MECF_CFG_TYPE_WLAN: return t.s_abi;
    case EN_MECF_CFG_TYPE_DEVINFO: return t.s_dev;
    case EN_MECF_CFG_TYPE_SERVICE: return t.s_srv;
    default: return nullptr;
    }
}

// Stores a stamp when it differs (cut to the slot); the caller holds the mutex.
void StoreStamp(stru_MECF_KEYID_INF *p, char *pucSlot, const char *pucTs) {
    if (pucSlot == nullptr || pucTs == nullptr || Mecf_TextSame(pucSlot, MECF_TEXT_LEN, pucTs)) return;
    Mecf_TextCopy(pucSlot, MECF_TEXT_LEN, pucTs);
    ++p->auiDirty[EN_MECF_FILE_TSINF];
}

// The answer object: code (0 when missing), "ts" when a string, "data".
struct Answer {
    MecfJsonDoc doc;
    uint32_t code = 0;
    const char *ts = nullptr;
    const ITRD_JSON *data = nullptr;
    explicit Answer(const char *text) : doc(text) {
        const ITRD_JSON *root = doc.get();
        if (root == nullptr) return;
        iTrd_Json_GetIntEx(iTrd_Json_GetObjectItem(root, "code"), &code);
        const ITRD_JSON *t = iTrd_Json_GetObjectItem(root, "ts");
        if (iTrd_Json_ItemType(t) == EN_ITRD_JSON_STRING) iTrd_Json_GetString(t, &ts);
        data = iTrd_Json_GetObjectItem(root, "data");
    }
};

// The answer text read: 2 for none, 1 (logged) when it does not parse,
// else fn(answer); the code is handed out whenever the text parses.
template <class Fn>
uint32_t WithAnswer(const char *pucBuf, uint32_t *puiCode, Fn fn) {
    if (pucBuf == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(pucBuf)");
        return COS_ERR_PARAM;
    }
    Answer a(pucBuf);
    if (a.doc.get() == nullptr) {
        COS_LOG_CALLERR(MECF_LOGSTR, "iTrd_Json_Parse", 0);
        return COS_ERR;
    }
    if (puiCode != nullptr) *puiCode = a.code;
    return fn(a);
}

void Push(uint32_t uiType) { Mecf_CmdAdd(MECF_KEYID_OWNER, kCmdPush, EN_MECF_CFG_KIND_ENG, uiType, 0, 0); }

// Applies one block under the mutex (notices after it); the parser's
// result; on success the stamp and the dirty counter go with it.
uint32_t ApplyLocked(uint64_t ullKeyId, uint32_t uiKind, const char *pucTs, uint32_t uiFile,
                     const std::function<uint32_t(stru_MECF_KEYID_INF *)> &parse) {
    MecfNoticeDefer defer;
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    const uint32_t rc = parse(r.get());
    if (rc != COS_OK) return rc;
    if (uiFile < EN_MECF_FILE_NUM) ++r->auiDirty[uiFile];
    StoreStamp(r.get(), Mecf_QueryStampSlot(r->stTsInf, uiKind), pucTs);
    return COS_OK;
}

uint32_t ApplySupport(uint64_t ullKeyId, const ITRD_JSON *hData, const char *pucTs) {
    {
        // The stamp goes on the record the list was parsed into, not on one
        // the key id has by now (whose own query it would answer "same").
        const MecfRecordHold r(ullKeyId);
        if (!r) return COS_ERR_PARAM;
        const uint32_t rc = Mecf_ApplySupportTree(ullKeyId, hData, r.get());
        if (rc != COS_OK) return rc;
        MecfLockGuard lock;
        StoreStamp(r.get(), r->stTsInf.s_spt, pucTs);
    }
    if (ullKeyId == MECF_KEYID_OWNER) Push(EN_MECF_CFG_TYPE_SUPPORT);
    return COS_OK;
}

uint32_t ApplySrvSupport(uint64_t ullKeyId, const ITRD_JSON *hData) {
    bool changed = false;
    const uint32_t rc = ApplyLocked(ullKeyId, EN_MECF_QUERY_TYPE_SRVSUPPORT, nullptr, EN_MECF_FILE_NUM,
                                    [&](stru_MECF_KEYID_INF *p) {
                                        const uint32_t before = p->stService.sign;
                                        const uint32_t r = Mecf_Parse_SrvSupport(hData, p);
                                        changed = p->stService.sign != before;
                                        return r;
                                    });
    if (rc != COS_OK) return rc;
    if (changed) {
        Mecf_SyncFileKeyIdEngServiceInf(ullKeyId);
        if (ullKeyId == MECF_KEYID_OWNER) Push(EN_MECF_CFG_TYPE_SERVICE);
    }
    return COS_OK;
}

}  // namespace

// ---- notice deferral ----

MecfNoticeDefer::MecfNoticeDefer() { ++t_defer.depth; }

MecfNoticeDefer::~MecfNoticeDefer() {
    if (--t_defer.depth != 0) return;
    std::vector<std::function<void()>> q;
    q.swap(t_defer.queue);
    for (auto &f : q) f();
}

bool Mecf_NoticeDeferChange(uint64_t ullKeyId, uint32_t uiType, uint32_t uiValue) {
    if (t_defer.depth == 0) return false;
    t_defer.queue.emplace_back([=] {
        if (PFUN_MECF_CFG_CHANGE f = g_stMecfMgr.pfunCfgChange.load()) f(ullKeyId, uiType, uiValue);
    });
    return true;
}

bool Mecf_NoticeDeferSecret() {
    if (t_defer.depth == 0) return false;
    t_defer.queue.emplace_back([] { Mecf_Ext_SetUpdateSecret(); });
    return true;
}

// ---- texts ----

std::string Mecf_JsonQuote(const char *pucText) {
    ITRD_JSON *s = iTrd_Json_CreateString(pucText != nullptr ? pucText : "");
    char *printed = s != nullptr ? iTrd_Json_Print(s) : nullptr;
    std::string out = printed != nullptr ? printed : "\"\"";
    iTrd_Json_Free(printed);
    iTrd_Json_Delete(s);
    return out;
}

namespace {
void HideTokens(ITRD_JSON *item) {
    for (ITRD_JSON *c = iTrd_Json_GetChild(item); c != nullptr; c = iTrd_Json_GetNext(c)) HideTokens(c);
    if (iTrd_Json_ItemType(item) != EN_ITRD_JSON_OBJECT) return;
    // The lookup ignores letter case, so every spelling of "token" goes.
    if (iTrd_Json_GetObjectItem(item, "token") == nullptr) return;
    iTrd_Json_DeleteItemFromObject(item, "token");
    iTrd_Json_AddItemToObject(item, "token", iTrd_Json_CreateString("***"));
}
}  // namespace

std::string Mecf_LogText(const char *pucText) {
    if (pucText == nullptr) return "";
    ITRD_JSON *root = iTrd_Json_Parse(pucText);
    if (root == nullptr) return "(not JSON, not shown)";
    HideTokens(root);
    char *printed = iTrd_Json_Print(root);
    std::string out = printed != nullptr ? printed : "";
    iTrd_Json_Free(printed);
    iTrd_Json_Delete(root);
    return out;
}

// ---- query answers ----

uint32_t Mecf_ParseQueryRsp(uint64_t ullKeyId, uint32_t uiKind, const char *pucBuf, uint32_t *puiCode) {
    return WithAnswer(pucBuf, puiCode, [&](const Answer &a) -> uint32_t {
        if (a.code == kCodeSame) return COS_OK;
        if (a.code != kCodeOk || a.ts == nullptr || a.data == nullptr) return COS_ERR;
        return Mecf_ParseQuery(ullKeyId, uiKind, a.data, a.ts);
    });
}

uint32_t Mecf_ParseQuery(uint64_t ullKeyId, uint32_t uiKind, const ITRD_JSON *hData, const char *pucTs) {
    if (uiKind >= EN_MECF_QUERY_TYPE_NUM) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] Query Unknow Type[%u]", Mecf_Ull(ullKeyId), uiKind);
        return COS_ERR;
    }
    if (!Mecf_MemKeyIdIsExist(ullKeyId)) {
        MECF_LOG_INPARAM("(_VOID *)(pstInf)");
        return COS_ERR_PARAM;
    }
    const bool own = ullKeyId == MECF_KEYID_OWNER;
    const uint32_t peer = own ? 0 : 1;
    uint32_t rc = COS_OK;
    switch (uiKind) {
    case EN_MECF_QUERY_TYPE_BUSSUPPORT:
        return ApplySupport(ullKeyId, hData, pucTs);
    case EN_MECF_QUERY_TYPE_SRVSUPPORT:
        return ApplySrvSupport(ullKeyId, hData);
    case EN_MECF_QUERY_TYPE_ABILITY:
        rc = ApplyLocked(ullKeyId, uiKind, pucTs, EN_MECF_FILE_ABILITY,
                         [&](stru_MECF_KEYID_INF *p) { return Mecf_Parse_Ability(hData, p, 0); });
        if (rc == COS_OK && own) {
            for (uint32_t t : {EN_MECF_CFG_TYPE_CAMINFO, EN_MECF_CFG_TYPE_MICINFO, EN_MECF_CFG_TYPE_STORAGE,
                               EN_MECF_CFG_TYPE_WLAN}) {
                Push(t);
            }
        }
        return rc;
    case EN_MECF_QUERY_TYPE_DEVINFO:
        rc = ApplyLocked(ullKeyId, uiKind, pucTs, EN_MECF_FILE_DEVINF,
                         [&](stru_MECF_KEYID_INF *p) { return Mecf_Parse_DeviceInfo(hData, p, 0, peer, 0); });
        if (rc == COS_OK && own) Push(EN_MECF_CFG_TYPE_DEVINFO);
        return rc;
    case EN_MECF_QUERY_TYPE_SERVICE:
        rc = ApplyLocked(ullKeyId, uiKind, pucTs, EN_MECF_FILE_SERVICE,
                         [&](stru_MECF_KEYID_INF *p) { return Mecf_Parse_Service(hData, p, 0, peer); });
        if (rc == COS_OK && own) Push(EN_MECF_CFG_TYPE_SERVICE);
        return rc;
    default: {  // BUSINESS
        // Held across the parse (its hooks are called with the mutex
        // released) and the stamp, which goes on the record parsed.
        const MecfRecordHold p(ullKeyId);
        Mecf_Parse_BusList(hData, p.get());
        if (p) {
            MecfLockGuard lock;
            StoreStamp(p.get(), p->stTsInf.s_bus, pucTs);
        }
        return COS_OK;
    }
    }
}

uint32_t Mecf_Parse_BusList(const ITRD_JSON *hData, stru_MECF_KEYID_INF *pstInf) {
    if (!Mecf_ParserArgs(hData, pstInf)) return COS_ERR_PARAM;
    const ITRD_JSON *units = iTrd_Json_GetChild(hData);
    if (iTrd_Json_ItemType(units) != EN_ITRD_JSON_OBJECT) return COS_OK;
    for (const ITRD_JSON *u = iTrd_Json_GetChild(units); u != nullptr; u = iTrd_Json_GetNext(u)) {
        Mecf_Parse_BusUnit(u, pstInf);
    }
    return COS_OK;
}

uint32_t Mecf_Parse_BusUnit(const ITRD_JSON *hUnit, stru_MECF_KEYID_INF *pstInf) {
    if (!Mecf_ParserArgs(hUnit, pstInf)) return COS_ERR_PARAM;
    const uint64_t key = pstInf->ullKeyId;
    const char *name = nullptr;
    if (iTrd_Json_GetName(hUnit, &name) != 0 || name == nullptr) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] Parse Support Error ", Mecf_Ull(key));
        return COS_ERR;
    }
    PFUN_MECF_CFG_DL dl;
    uint32_t moduleId;
    char *text;
    {
        MecfLockGuard lock;
        stru_MECF_SUPPORT *e = Mecf_ListFind<stru_MECF_SUPPORT>(
            &pstInf->stSupportList, [&](stru_MECF_SUPPORT *s) { return strcmp(s->aucName, name) == 0; });
        if (e == nullptr) {
            COS_LOG_WARN(MECF_LOGSTR, "[%llu] Query BUS[%s] Cant Find ", Mecf_Ull(key), name);
            return COS_ERR;
        }
        e->uiReceived = 1;
        if (e->ullSupport == 0) {
            COS_LOG_INFO(MECF_LOGSTR, "[%llu] Query BUS[%s] Not Support ", Mecf_Ull(key), name);
            return COS_OK;
        }
        if (e->pfunCfgDl == nullptr) {
            COS_LOG_ERR(MECF_LOGSTR, "[%llu] Query BUS[%s] Not Set DL CFG CB", Mecf_Ull(key), name);
            return COS_ERR;
        }
        text = iTrd_Json_Print(hUnit);
        if (text == nullptr) {
            COS_LOG_ERR(MECF_LOGSTR, "[%llu] Query BUS[%s] Error", Mecf_Ull(key), name);
            return COS_ERR;
        }
        dl = e->pfunCfgDl;
        moduleId = e->uiModuleId;
    }
    if (dl(key, 0, EN_MECF_SYNC_SRC_SERVER, text) == COS_OK) {
        Mecf_CfgBusChangeFun(key, moduleId);
    } else {
        COS_LOG_WARN(MECF_LOGSTR, "[%llu] BUS[%s] Parse Err ", Mecf_Ull(key), name);
    }
    iTrd_Json_Free(text);
    return COS_OK;
}

// ---- upload acknowledgements ----

uint32_t Mecf_ParseSyncEngRsp(uint64_t ullKeyId, uint32_t uiType, const char *pucBuf, uint32_t *puiCode) {
    return WithAnswer(pucBuf, puiCode, [&](const Answer &a) -> uint32_t {
        if (a.code != kCodeOk || a.ts == nullptr) return COS_ERR;
        return Mecf_ParseSyncEng(ullKeyId, uiType, a.ts) == COS_OK ? COS_OK : COS_ERR;
    });
}

uint32_t Mecf_ParseSyncEng(uint64_t ullKeyId, uint32_t uiType, const char *pucTs) {
    if (uiType < EN_MECF_CFG_TYPE_CAMINFO || uiType > EN_MECF_CFG_TYPE_SERVICE) {
        COS_LOG_ERR(MECF_LOGSTR, "[%llu] Sync Unknow Type[%u]", Mecf_Ull(ullKeyId), uiType);
        return COS_ERR;
    }
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    StoreStamp(r.get(), SyncStamp(r->stTsInf, uiType), pucTs);
    return COS_OK;
}

uint32_t Mecf_ParseSyncBusRsp(uint64_t ullKeyId, const char *pucBuf, uint32_t *puiCode) {
    return WithAnswer(pucBuf, puiCode, [&](const Answer &a) -> uint32_t {
        if (a.code != kCodeOk || a.ts == nullptr) return COS_ERR;
        MecfLockGuard lock;
        if (stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(ullKeyId)) StoreStamp(p, p->stTsInf.s_bus, a.ts);
        return COS_OK;
    });
}

// ---- push-notice body ----

char *Mecf_Build_PushInfMalloc(uint32_t uiType, const char *pucParam) {
    if (pucParam == nullptr) {
        COS_LOG_ERR(MECF_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(pucParam)", "COS_NULL");
        return nullptr;
    }
    if (!Mecf_IsStarted()) {
        MECF_LOG_INPARAM("(_VOID *)(pstMgr)");
        return nullptr;
    }
    // Sized from the parameter, so a list the business core accepts is
    // wrapped whole; a longer one is refused rather than cut.
    if (strlen(pucParam) > kPushParamMax) {
        COS_LOG_ERR(MECF_LOGSTR, "Push Param Too Long:%zu", strlen(pucParam));
        return nullptr;
    }
    const std::string wrapped = std::string("{\"param_list\":") + pucParam + "}";
    MecfJsonDoc doc(wrapped.c_str());
    const ITRD_JSON *param = iTrd_Json_GetObjectItem(doc.get(), "param_list");
    if (param == nullptr) {
        COS_LOG_CALLERR(MECF_LOGSTR, "iTrd_Json_Parse", 0);
        return nullptr;
    }
    // The parsed value moves into the body (as a copy of its own); the
    // wrapper goes with the document.
    char *valueText = iTrd_Json_Print(param);
    ITRD_JSON *value = valueText != nullptr ? iTrd_Json_Parse(valueText) : nullptr;
    iTrd_Json_Free(valueText);
    ITRD_JSON *body = iTrd_Json_CreateObject();
    ITRD_JSON *list = iTrd_Json_CreateArray();
    if (body == nullptr || list == nullptr || value == nullptr) {
        COS_LOG_CALLERR(MECF_LOGSTR, "iTrd_Json_CreateObject", 0);
        iTrd_Json_Delete(body);
        iTrd_Json_Delete(list);
        iTrd_Json_Delete(value);
        return nullptr;
    }
    iTrd_Json_AddItemToObject(body, "type", iTrd_Json_CreateString(std::to_string(uiType).c_str()));
    iTrd_Json_AddItemToObject(body, "param_list", value);
    uint32_t tokens = 0;
    {
        MecfLockGuard lock;
        Mecf_ListEach<stru_MECF_KEYID_INF>(&g_stMecfMgr.stKeyIdList, [&](stru_MECF_KEYID_INF *p) {
            const stru_MECF_SERVICE &s = p->stService;
            const char *appId = p->stCertificate.app_id;
            if (s.push_token[0] != '\0' && appId[0] != '\0' && s.stPush.uiUser != 0) {
                ITRD_JSON *o = iTrd_Json_CreateObject();
                if (o == nullptr) return;
                iTrd_Json_AddItemToObject(o, "token", iTrd_Json_CreateString(std::string(s.push_token, strnlen(s.push_token, MECF_ADDR_LEN)).c_str()));
                iTrd_Json_AddItemToObject(o, "app_id", iTrd_Json_CreateString(std::string(appId, strnlen(appId, MECF_TEXT_LEN)).c_str()));
                iTrd_Json_AddItemToObject(o, "language", iTrd_Json_CreateString(std::to_string(p->stDevInf.language).c_str()));
                iTrd_Json_AddItemToArray(list, o);
                ++tokens;
            } else {
                COS_LOG_WARN(MECF_LOGSTR, "[%llu] Have Invalid Token[%s] Appid[%s] Flag:%u", Mecf_Ull(p->ullKeyId),
                             "***", std::string(appId, strnlen(appId, MECF_TEXT_LEN)).c_str(), s.stPush.uiUser);
            }
        });
    }
    iTrd_Json_AddItemToObject(body, "token_list", list);
    char *out = tokens != 0 ? iTrd_Json_Print(body) : nullptr;
    iTrd_Json_Delete(body);
    return out;
}
