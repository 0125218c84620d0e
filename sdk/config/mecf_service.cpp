// Typed accessors of the service block: the user flags of S_CLOUD, S_PUSH,
// S_EMAIL and S_MESSAGE, the push token, the notice address, the mobile
// number and the support flags of the five services. Same family rules and
// locking as the certificate accessors (mecf_param.cpp): the store's mutex
// around each lookup, support test, compare, copy and raise; announcements
// (SERVICE with the service's content bit) after it is released.
//
// A service's support flag says that it is in the record's service list;
// only the service-list parsers write it (Mecf_ServiceSupportPut stands in
// for them in tests). Flag and text getters answer only for a supported
// service (10, or NULL); most setters store without looking at it.
//
// The push token is a secret: log lines hold "***" in its place.
#include "cos_log.h"
#include "mecf_int.h"

namespace {

using S = MecfScope;
using Flag = stru_MECF_SERVICE_FLAG stru_MECF_SERVICE::*;

// One service: its name in log lines, its flags, its SERVICE content bit.
struct Service {
    const char *pucName;
    Flag flag;
    uint32_t uiBit;
};
constexpr Service kCloud{"CLOUD", &stru_MECF_SERVICE::stCloud, 1};
constexpr Service kPush{"PUSH", &stru_MECF_SERVICE::stPush, 2};
constexpr Service kEmail{"EMAIL", &stru_MECF_SERVICE::stEmail, 4};
constexpr Service kMessage{"MESSAGE", &stru_MECF_SERVICE::stMessage, 8};
constexpr Service kCloudView{"CLOUD VIEW", &stru_MECF_SERVICE::stCloudView, 16};

// A service change: dirty +1, the own record's sign +1, SERVICE with the
// service's bit for any record (none for the quiet setters).
constexpr stru_MECF_RULE SrvRule(const Service &s) {
    return {EN_MECF_FILE_SERVICE, 1, MecfSign::Service, S::Own, S::Any, EN_MECF_CFG_TYPE_SERVICE, s.uiBit, S::None, 0};
}
constexpr stru_MECF_RULE kQuietRule{EN_MECF_FILE_SERVICE, 1, MecfSign::Service, S::Own, S::None, 0, 0, S::None, 0};

unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

stru_MECF_SERVICE_FLAG &FlagOf(stru_MECF_KEYID_INF *p, const Service &s) { return p->stService.*s.flag; }

// 10 with the "Not Support" line when the record lacks the service (mutex held).
uint32_t Support(const char *pucFn, stru_MECF_KEYID_INF *p, const Service &s) {
    if (FlagOf(p, s).uiSupport != 0) return COS_OK;
    Cos_LogPrintf(pucFn, __LINE__, MECF_LOGSTR, EN_COS_LOG_LVL_INFO, "CFG_OP [%llu] SERVICE %s Not Support",
                  Ull(p->ullKeyId), s.pucName);
    return MECF_ERR_NOT_SUPPORT;
}

constexpr auto kNoCheck = [](stru_MECF_KEYID_INF *) { return uint32_t{COS_OK}; };

template <class Check>
uint32_t SetFlag(const char *pucFn, uint64_t ullKeyId, const Service &s, uint32_t uiFlag, const stru_MECF_RULE &stRule,
                 const stru_MECF_NUM_TEXT &stText, Check check) {
    return Mecf_ParamSetNumIf(
        pucFn, ullKeyId, 0, [&](stru_MECF_KEYID_INF *p) -> uint32_t & { return FlagOf(p, s).uiUser; }, uiFlag,
        stRule, stText, check);
}

// A flag getter: record, out pointer, support; then the value and, when a
// text is given, its line.
uint32_t GetFlag(const char *pucFn, uint64_t ullKeyId, const Service &s, uint32_t *puiFlag, const char *pucFmt) {
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    if (puiFlag == nullptr) {
        MECF_LOG_INPARAM("(_VOID *)(puiFlag)");
        return COS_ERR_PARAM;
    }
    if (const uint32_t rc = Support(pucFn, r.get(), s); rc != COS_OK) return rc;
    *puiFlag = FlagOf(r.get(), s).uiUser;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    if (pucFmt != nullptr) {
        Cos_LogPrintf(pucFn, __LINE__, MECF_LOGSTR, EN_COS_LOG_LVL_INFO, pucFmt, Ull(ullKeyId), *puiFlag);
    }
#pragma GCC diagnostic pop
    return COS_OK;
}

uint32_t GetSupport(uint64_t ullKeyId, const Service &s, uint32_t *puiSupport) {
    return Mecf_ParamGetNum(
        ullKeyId, puiSupport, "(_VOID *)(puiSupport)", [&](stru_MECF_KEYID_INF *p) { return FlagOf(p, s).uiSupport; },
        [] { return false; });
}

// A text getter: the text of a supported service and its line ("***" for
// a secret), else NULL.
template <size_t N>
const char *GetText(const char *pucFn, uint64_t ullKeyId, const Service &s, char (stru_MECF_SERVICE::*field)[N],
                    const char *pucFmt, bool bSecret) {
    MecfRecordLock r(ullKeyId);
    if (!r || Support(pucFn, r.get(), s) != COS_OK) return nullptr;
    const char *t = r->stService.*field;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    Cos_LogPrintf(pucFn, __LINE__, MECF_LOGSTR, EN_COS_LOG_LVL_INFO, pucFmt, Ull(ullKeyId), bSecret ? "***" : t);
#pragma GCC diagnostic pop
    return t;
}

template <size_t N, class Check>
uint32_t SetText(const char *pucFn, uint64_t ullKeyId, char (stru_MECF_SERVICE::*field)[N], const char *pucValue,
                 const char *pucExpr, const stru_MECF_RULE &stRule, const stru_MECF_STR_TEXT &stText, Check check) {
    return Mecf_ParamSetText(
        pucFn, ullKeyId, [&](stru_MECF_KEYID_INF *p) -> char(&)[N] { return p->stService.*field; }, pucValue,
        pucExpr, stRule, stText, check);
}

constexpr stru_MECF_NUM_TEXT kCloudText{"CFG_OP [%llu] SERVICE CLOUD Flag %u To %u ",
                                        "CFG_OP [%llu] Set The Same SERVICE CLOUD Flag:%u ", MecfLogArgs::Key};
constexpr stru_MECF_NUM_TEXT kPushText{"CFG_OP [%llu] SERVICE PUSH Flag %u To %u ",
                                       "CFG_OP [%llu] Set The Same SERVICE PUSH Flag:%u ", MecfLogArgs::Key};
constexpr stru_MECF_NUM_TEXT kEmailText{"CFG_OP [%llu] SERVICE EMAIL Flag %u To %u ",
                                        "CFG_OP [%llu] Set The Same SERVICE EMAIL Flag:%u ", MecfLogArgs::Key};
constexpr stru_MECF_NUM_TEXT kMessageText{"CFG_OP [%llu] SERVICE MESSAGE Flag %u To %u ",
                                          "CFG_OP [%llu] Set The Same SERVICE MESSAGE Flag:%u ", MecfLogArgs::Key};
constexpr stru_MECF_STR_TEXT kTokenText{"CFG_OP [%llu] SERVICE PUSH Token %s To %s ",
                                        "CFG_OP [%llu] Set The Same SERVICE PUSH Token:%s ", true, true};
constexpr stru_MECF_STR_TEXT kEmailAddrText{"CFG_OP [%llu] SERVICE EMAIL Addr %s To %s ",
                                            "CFG_OP [%llu] Set The Same SERVICE EMAIL Addr:%s ", true, false};
constexpr stru_MECF_STR_TEXT kMobileText{"CFG_OP [%llu] SERVICE MESSAGE Mobile %s To %s ",
                                         "CFG_OP [%llu] Set The Same SERVICE MESSAGE Mobile:%s ", true, false};

}  // namespace

// ---- S_CLOUD and S_CLOUD_VIEW ----

uint32_t Mecf_ParamSet_ServiceCloudFlag(uint64_t ullKeyId, uint32_t uiFlag) {
    static constexpr stru_MECF_RULE kRule = SrvRule(kCloud);
    return SetFlag(__FUNCTION__, ullKeyId, kCloud, uiFlag, kRule, kCloudText,
                   [fn = __FUNCTION__](stru_MECF_KEYID_INF *p) { return Support(fn, p, kCloud); });
}

uint32_t Mecf_ParamGet_ServiceCloudFlag(uint64_t ullKeyId, uint32_t *puiFlag) {
    return GetFlag(__FUNCTION__, ullKeyId, kCloud, puiFlag, nullptr);
}

uint32_t Mecf_ParamGet_ServiceCloudSupport(uint64_t ullKeyId, uint32_t *puiSupport) {
    return GetSupport(ullKeyId, kCloud, puiSupport);
}

uint32_t Mecf_ParamGet_ServiceCloudViewSupport(uint64_t ullKeyId, uint32_t *puiSupport) {
    return GetSupport(ullKeyId, kCloudView, puiSupport);
}

// ---- S_PUSH ----

uint32_t Mecf_ParamSet_ServicePushFlag(uint64_t ullKeyId, uint32_t uiFlag) {
    static constexpr stru_MECF_RULE kRule = SrvRule(kPush);
    return SetFlag(__FUNCTION__, ullKeyId, kPush, uiFlag, kRule, kPushText, kNoCheck);
}

uint32_t Mecf_ParamSet200_ServicePushFlag(uint64_t ullKeyId, uint32_t uiFlag) {
    return SetFlag(__FUNCTION__, ullKeyId, kPush, uiFlag, kQuietRule, kPushText, kNoCheck);
}

uint32_t Mecf_ParamGet_ServicePushFlag(uint64_t ullKeyId, uint32_t *puiFlag) {
    return GetFlag(__FUNCTION__, ullKeyId, kPush, puiFlag, "CFG_OP [%llu] Get SERVICE PUSH Flag:%u ");
}

uint32_t Mecf_ParamSet_ServicePushToken(uint64_t ullKeyId, const char *pucToken) {
    static constexpr stru_MECF_RULE kRule = SrvRule(kPush);
    return SetText(__FUNCTION__, ullKeyId, &stru_MECF_SERVICE::push_token, pucToken, "(_VOID *)(pucToken)", kRule,
                   kTokenText, kNoCheck);
}

const char *Mecf_ParamGet_ServicePushToken(uint64_t ullKeyId) {
    return GetText(__FUNCTION__, ullKeyId, kPush, &stru_MECF_SERVICE::push_token,
                   "CFG_OP [%llu] Get SERVICE PUSH Token:%s ", true);
}

uint32_t Mecf_ParamGet_ServicePushSupport(uint64_t ullKeyId, uint32_t *puiSupport) {
    return GetSupport(ullKeyId, kPush, puiSupport);
}

// ---- S_EMAIL ----

uint32_t Mecf_ParamSet_ServiceEmailFlag(uint64_t ullKeyId, uint32_t uiFlag) {
    static constexpr stru_MECF_RULE kRule = SrvRule(kEmail);
    return SetFlag(__FUNCTION__, ullKeyId, kEmail, uiFlag, kRule, kEmailText, kNoCheck);
}

uint32_t Mecf_ParamSet200_ServiceEmailFlag(uint64_t ullKeyId, uint32_t uiFlag) {
    return SetFlag(__FUNCTION__, ullKeyId, kEmail, uiFlag, kQuietRule, kEmailText,
                   [fn = __FUNCTION__](stru_MECF_KEYID_INF *p) { return Support(fn, p, kEmail); });
}

uint32_t Mecf_ParamGet_ServiceEmailFlag(uint64_t ullKeyId, uint32_t *puiFlag) {
    return GetFlag(__FUNCTION__, ullKeyId, kEmail, puiFlag, "CFG_OP [%llu] Get SERVICE EMAIL Flag:%u ");
}

uint32_t Mecf_ParamSet_ServiceEmailAddr(uint64_t ullKeyId, const char *pucEmail) {
    static constexpr stru_MECF_RULE kRule = SrvRule(kEmail);
    return SetText(__FUNCTION__, ullKeyId, &stru_MECF_SERVICE::email, pucEmail, "(_VOID *)(pucEmail)", kRule,
                   kEmailAddrText, kNoCheck);
}

uint32_t Mecf_ParamSet200_ServiceEmailAddr(uint64_t ullKeyId, const char *pucEmail) {
    return SetText(__FUNCTION__, ullKeyId, &stru_MECF_SERVICE::email, pucEmail, "(_VOID *)(pucEmail)", kQuietRule,
                   kEmailAddrText,
                   [fn = __FUNCTION__](stru_MECF_KEYID_INF *p) { return Support(fn, p, kEmail); });
}

const char *Mecf_ParamGet_ServiceEmailAddr(uint64_t ullKeyId) {
    return GetText(__FUNCTION__, ullKeyId, kEmail, &stru_MECF_SERVICE::email,
                   "CFG_OP [%llu] Get SERVICE EMAIL Addr:%s ", true);
}

uint32_t Mecf_ParamGet_ServiceEmailSupport(uint64_t ullKeyId, uint32_t *puiSupport) {
    return GetSupport(ullKeyId, kEmail, puiSupport);
}

// ---- S_MESSAGE ----

uint32_t Mecf_ParamSet_ServiceMessageFlag(uint64_t ullKeyId, uint32_t uiFlag) {
    static constexpr stru_MECF_RULE kRule = SrvRule(kMessage);
    return SetFlag(__FUNCTION__, ullKeyId, kMessage, uiFlag, kRule, kMessageText, kNoCheck);
}

uint32_t Mecf_ParamGet_ServiceMessageFlag(uint64_t ullKeyId, uint32_t *puiFlag) {
    return GetFlag(__FUNCTION__, ullKeyId, kMessage, puiFlag, "CFG_OP [%llu] Get SERVICE MESSAGE Flag:%u ");
}

uint32_t Mecf_ParamSet_ServiceMessageMobile(uint64_t ullKeyId, const char *pucMobile) {
    static constexpr stru_MECF_RULE kRule = SrvRule(kMessage);
    return SetText(__FUNCTION__, ullKeyId, &stru_MECF_SERVICE::mobile, pucMobile, "(_VOID *)(pucMobile)", kRule,
                   kMobileText, kNoCheck);
}

const char *Mecf_ParamGet_ServiceMessageMobile(uint64_t ullKeyId) {
    return GetText(__FUNCTION__, ullKeyId, kMessage, &stru_MECF_SERVICE::mobile,
                   "CFG_OP [%llu] Get SERVICE MESSAGE Mobile:%s ", false);
}

uint32_t Mecf_ParamGet_ServiceMessageSupport(uint64_t ullKeyId, uint32_t *puiSupport) {
    return GetSupport(ullKeyId, kMessage, puiSupport);
}

// ---- stand-in for the service-list parsers ----

uint32_t Mecf_ServiceSupportPut(uint64_t ullKeyId, uint32_t uiMask) {
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    for (const Service *s : {&kCloud, &kPush, &kEmail, &kMessage, &kCloudView}) {
        FlagOf(r.get(), *s).uiSupport = (uiMask & s->uiBit) != 0 ? 1 : 0;
    }
    return COS_OK;
}
