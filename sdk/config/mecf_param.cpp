// Typed accessors of the certificate block and the rules of the accessor
// family: lookup, refusals, comparison with the value as it would be stored,
// copy cut to the field, sign and dirty raises, announcement.
//
// Locking: every accessor holds the store's recursive mutex around its
// lookup, comparison, copy and raises, and releases it before it announces
// (change routing, listeners, transport and cloud-client calls), so no
// neighbour is entered under the store's lock. Text getters return pointers
// into the record, valid while the record lives.
//
// Secrets (CID password, account passwords, company key) are never logged:
// their place in a log line holds "***".
#include <cstring>
#include <string_view>

#include "cos_log.h"
#include "cos_str.h"
#include "mecf_int.h"

namespace {

// Written in place of every secret in log lines, old and new alike, so neither a secret nor its
// length reaches the log.
constexpr const char *kSecret = "***";
// A withdrawn registration: the flag value that clears the identity.
constexpr uint32_t kRegistWithdraw = 3;
// The registration and auth-change flags are written sooner (dirty +5).
constexpr uint32_t kFlagDirty = 5;

using S = MecfScope;
// Each rule is read by Mecf_ParamRaise as: file to mark, dirty step, sign, sign scope, sync scope,
// sync type and content, change scope and change type. For the CID, the own record's certificate
// sign rises, dirty grows by 1 and an AUTH change is announced, with no sync.
constexpr stru_MECF_RULE kCidRule{EN_MECF_FILE_CERT, 1, MecfSign::Cert, S::Own, S::None, 0, 0, S::Own,
                                  EN_MECF_CFG_TYPE_AUTH};
// As the CID rule, but the change is announced with the OWNER type instead of AUTH.
constexpr stru_MECF_RULE kSymbolRule{EN_MECF_FILE_CERT, 1, MecfSign::Cert, S::Own, S::None, 0, 0, S::Own,
                                     EN_MECF_CFG_TYPE_OWNER};
// App id: the certificate file's dirty count grows by 1; no sign moves and nothing is announced.
constexpr stru_MECF_RULE kAppIdRule{EN_MECF_FILE_CERT, 1, MecfSign::None, S::None, S::None, 0, 0, S::None, 0};
// Registration and auth-change flags: dirty +5, the own record's certificate sign rises and an
// AUTH sync is sent for it; no change is announced.
constexpr stru_MECF_RULE kFlagRule{EN_MECF_FILE_CERT, kFlagDirty, MecfSign::Cert, S::Own, S::Own,
                                   EN_MECF_CFG_TYPE_AUTH, 0, S::None, 0};
// OS type by key: sign and AUTH sync only for the own record, so a peer's OS type change only
// marks the file dirty.
constexpr stru_MECF_RULE kOsTypeRule{EN_MECF_FILE_CERT, 1, MecfSign::Cert, S::Own, S::Own, EN_MECF_CFG_TYPE_AUTH, 0,
                                     S::None, 0};
// The 200 variant: the own sign rises but nothing is synced or announced.
constexpr stru_MECF_RULE kOsType200Rule{EN_MECF_FILE_CERT, 1, MecfSign::Cert, S::Own, S::None, 0, 0, S::None, 0};
// Region: every record, own or peer, gets its sign raised and an AUTH sync.
constexpr stru_MECF_RULE kRegionRule{EN_MECF_FILE_CERT, 1, MecfSign::Cert, S::Any, S::Any, EN_MECF_CFG_TYPE_AUTH, 0,
                                     S::None, 0};
// Addresses: the sign rises only on the own record, but the AUTH sync goes out for any key.
constexpr stru_MECF_RULE kAddrRule{EN_MECF_FILE_CERT, 1, MecfSign::Cert, S::Own, S::Any, EN_MECF_CFG_TYPE_AUTH, 0,
                                   S::None, 0};

// Widens to the type %llu expects, so log arguments match the format on every platform.
unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }
// The own record is the one stored under MECF_KEYID_OWNER; every other key id counts as a peer.
bool Own(const stru_MECF_KEYID_INF *p) { return p->ullKeyId == MECF_KEYID_OWNER; }

// Maps a sign kind to its counter in the record; None has no counter and yields NULL, so callers
// must rule it out before dereferencing.
uint32_t *SignOf(stru_MECF_KEYID_INF *p, MecfSign s) {
    switch (s) {
    case MecfSign::Cert: return &p->stCertificate.sign;
    case MecfSign::Cam: return &p->stAbility.cam_sign;
    case MecfSign::Mic: return &p->stAbility.mic_sign;
    case MecfSign::Storage: return &p->stAbility.storage_sign;
    case MecfSign::Wlan: return &p->stAbility.wlan_sign;
    case MecfSign::DevInf: return &p->stDevInf.sign;
    case MecfSign::Service: return &p->stService.sign;
    case MecfSign::None: break;
    }
    return nullptr;
}

// Any matches every record, Own only the owner's, and None matches no record.
bool InScope(MecfScope s, const stru_MECF_KEYID_INF *p) { return s == S::Any || (s == S::Own && Own(p)); }

// A text setter of the own record whose value is only stored (or stored and
// raised by the rule); logs after every accepted call.
template <size_t N>
uint32_t SetOwnText(char (stru_MECF_CERTIFICATE::*field)[N], const char *pucValue, const stru_MECF_RULE *pstRule) {
    // Stays as constructed unless the text changed and a rule was given; it is run only after the
    // record lock's block has closed.
    stru_MECF_ANNOUNCE a;
    {
        MecfRecordLock r(MECF_KEYID_OWNER);
        // No owner record gives COS_ERR_PARAM; the public setters log only on COS_OK, so such a
        // call leaves no log line.
        if (!r) return COS_ERR_PARAM;
        char *f = r->stCertificate.*field;
        // N comes from the field's array type, so comparison and copy both cut at N-1 characters;
        // a value longer than the field compares equal to its stored cut and does not raise a
        // second time.
        if (!Mecf_TextSame(f, N, pucValue)) {
            Mecf_TextCopy(f, N, pucValue);
            if (pstRule != nullptr) a = Mecf_ParamRaise(r.get(), *pstRule);
        }
    }
    a.Run();
    return COS_OK;
}

// Keyed address setter: "Set :%s" on a change, nothing when the same.
uint32_t SetAddr(const char *pucFn, uint64_t ullKeyId, char (stru_MECF_CERTIFICATE::*field)[MECF_ADDR_LEN],
                 const char *pucAddr) {
    stru_MECF_ANNOUNCE a;
    {
        // An unknown key is refused before the address pointer is checked.
        MecfRecordLock r(ullKeyId);
        if (!r) return COS_ERR_PARAM;
        COS_CHECK_PTR(COS_LOGSTR, pucAddr);
        char *f = r->stCertificate.*field;
        // The same text returns with no log line, no sign and no dirty mark.
        if (Mecf_TextSame(f, MECF_ADDR_LEN, pucAddr)) return COS_OK;
        Mecf_TextCopy(f, MECF_ADDR_LEN, pucAddr);
        // pucFn carries the public setter's name; the logged text is the stored field, already cut
        // to MECF_ADDR_LEN-1 characters.
        Cos_LogPrintf(pucFn, __LINE__, MECF_LOGSTR, EN_COS_LOG_LVL_INFO, "CFG_OP [%llu] Set :%s", Ull(ullKeyId), f);
        a = Mecf_ParamRaise(r.get(), kAddrRule);
    }
    a.Run();
    return COS_OK;
}

// The returned pointer outlives the lock that found the record; pick is a plain function pointer,
// so only capture-free lambdas fit. Returns NULL when the owner record is missing.
const char *GetOwnText(const char *(*pick)(stru_MECF_KEYID_INF *)) {
    MecfRecordLock r(MECF_KEYID_OWNER);
    return r ? pick(r.get()) : nullptr;
}

// As GetOwnText, for any key id; NULL when the key id has no record.
const char *GetKeyText(uint64_t ullKeyId, const char *(*pick)(stru_MECF_KEYID_INF *)) {
    MecfRecordLock r(ullKeyId);
    return r ? pick(r.get()) : nullptr;
}

template <class Pick>
uint32_t GetNum(uint64_t ullKeyId, uint32_t *puiOut, const char *pucExpr, Pick pick) {
    return Mecf_ParamGetNum(ullKeyId, puiOut, pucExpr, pick, [] { return false; });
}

}  // namespace

// ---- family rules ----

void stru_MECF_ANNOUNCE::Run() const {
    // Sync goes out before the change listeners are called; each part runs only when
    // Mecf_ParamRaise set it for the record's scope, and the sync source is always UI.
    if (bSync) Mecf_NtySync(ullKeyId, uiSyncType, uiContent, EN_MECF_SYNC_SRC_UI);
    if (bChange) Mecf_CfgChangeFun(ullKeyId, uiChangeType);
}

// Changes one record as the rule says and returns what to announce instead of announcing it, so
// the caller can drop the lock first. Example: kAddrRule on a peer adds 1 to the certificate dirty
// count and sets only the sync part, since its sign scope is Own and its change scope None.
stru_MECF_ANNOUNCE Mecf_ParamRaise(stru_MECF_KEYID_INF *pstInf, const stru_MECF_RULE &stRule) {
    if (stRule.enSign != MecfSign::None && InScope(stRule.enSignScope, pstInf)) ++*SignOf(pstInf, stRule.enSign);
    // The step is added, not set, so changes accumulate: two flag changes add 10 to the
    // certificate file's count.
    pstInf->auiDirty[stRule.uiFile] += stRule.uiDirty;
    stru_MECF_ANNOUNCE a;
    a.ullKeyId = pstInf->ullKeyId;
    if (InScope(stRule.enSyncScope, pstInf)) {
        a.bSync = true;
        a.uiSyncType = stRule.uiSyncType;
        a.uiContent = stRule.uiContent;
    }
    if (InScope(stRule.enChangeScope, pstInf)) {
        a.bChange = true;
        a.uiChangeType = stRule.uiChangeType;
    }
    return a;
}

// The same-value form gets only the new value, the change form old then new, both after the key or
// index when enArgs asks for it. Example: Key with old 1 and new 2 passes key, 1, 2.
void Mecf_ParamLogNum(const char *pucFn, const stru_MECF_NUM_TEXT &stText, bool bSame, uint64_t ullKeyId,
                      uint32_t uiIndex, uint32_t uiOld, uint32_t uiNew) {
    const char *fmt = bSame ? stText.pucSame : stText.pucChange;
    // __LINE__ is this line, not the caller's; only pucFn identifies the caller.
    auto log = [&](auto... args) { Cos_LogPrintf(pucFn, __LINE__, MECF_LOGSTR, EN_COS_LOG_LVL_INFO, fmt, args...); };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    switch (stText.enArgs) {
    case MecfLogArgs::Plain: bSame ? log(uiNew) : log(uiOld, uiNew); break;
    case MecfLogArgs::Key: bSame ? log(Ull(ullKeyId), uiNew) : log(Ull(ullKeyId), uiOld, uiNew); break;
    case MecfLogArgs::Index: bSame ? log(uiIndex, uiNew) : log(uiIndex, uiOld, uiNew); break;
    }
#pragma GCC diagnostic pop
}

void Mecf_ParamLogText(const char *pucFn, const stru_MECF_STR_TEXT &stText, bool bSame, uint64_t ullKeyId,
                       const char *pucOld, const char *pucNew) {
    const char *fmt = bSame ? stText.pucSame : stText.pucChange;
    // For a secret both values are replaced, so each %s slot of the format still gets an argument.
    const char *o = stText.bSecret ? kSecret : pucOld;
    const char *n = stText.bSecret ? kSecret : pucNew;
    auto log = [&](auto... args) { Cos_LogPrintf(pucFn, __LINE__, MECF_LOGSTR, EN_COS_LOG_LVL_INFO, fmt, args...); };
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
#pragma GCC diagnostic ignored "-Wformat-security"
    // bKey puts the key id first, for formats that open with [%llu].
    if (stText.bKey) {
        bSame ? log(Ull(ullKeyId), n) : log(Ull(ullKeyId), o, n);
    } else {
        bSame ? log(n) : log(o, n);
    }
#pragma GCC diagnostic pop
}

// Compares the field with the value cut to uiSize-1 characters, that is with what Mecf_TextCopy
// would store, so equality means a copy would change nothing. uiSize must be at least 1.
bool Mecf_TextSame(const char *pucField, uint32_t uiSize, const char *pucValue) {
    const size_t n = strnlen(pucValue, uiSize - 1);
    return std::string_view(pucField) == std::string_view(pucValue, n);
}

// Copies at most uiSize-1 characters and always terminates; with size 4 and "abcdef" the field
// holds "abc".
void Mecf_TextCopy(char *pucField, uint32_t uiSize, const char *pucValue) {
    const size_t n = strnlen(pucValue, uiSize - 1);
    memcpy(pucField, pucValue, n);
    pucField[n] = '\0';
}

// ---- identity ----

uint32_t Mecf_ParamSet_Cid(uint64_t ullCid, const char *pucCPass) {
    // The password is checked before the lock is taken, so a NULL password touches nothing.
    COS_CHECK_PTR(COS_LOGSTR, pucCPass);
    stru_MECF_ANNOUNCE a;
    {
        MecfRecordLock r(MECF_KEYID_OWNER);
        if (!r) return COS_ERR_PARAM;
        auto &c = r->stCertificate;
        // Either part differing rewrites both and raises once; an unchanged pair raises nothing.
        if (c.cid != ullCid || !Mecf_TextSame(c.cpass, MECF_TEXT_LEN, pucCPass)) {
            c.cid = ullCid;
            Mecf_TextCopy(c.cpass, MECF_TEXT_LEN, pucCPass);
            a = Mecf_ParamRaise(r.get(), kCidRule);
        }
    }
    // Logged on every call that found the owner record, changed or not, with the password masked.
    COS_LOG_INFO(MECF_LOGSTR, "CFG_OP Owner Cid:%llu  CPASS:%s", Ull(ullCid), kSecret);
    a.Run();
    return COS_OK;
}

uint64_t Mecf_ParamGet_Cid() {
    MecfRecordLock r(MECF_KEYID_OWNER);
    // 0 both when the owner record is missing and after a withdrawal cleared the CID.
    return r ? r->stCertificate.cid : 0;
}

const char *Mecf_ParamGet_CPass() {
    return GetOwnText([](stru_MECF_KEYID_INF *p) -> const char * { return p->stCertificate.cpass; });
}

uint32_t Mecf_ParamSet_Symbol(const char *pucsymbol) {
    COS_CHECK_PTR(COS_LOGSTR, pucsymbol);
    // kSymbolRule announces the symbol change with the OWNER change type.
    const uint32_t rc = SetOwnText(&stru_MECF_CERTIFICATE::symbol, pucsymbol, &kSymbolRule);
    // Logs the caller's text, which may be longer than what was stored.
    if (rc == COS_OK) COS_LOG_INFO(MECF_LOGSTR, "CFG_OP Owner Symbol:%s", pucsymbol);
    return rc;
}

const char *Mecf_ParamGet_Symbol() {
    return GetOwnText([](stru_MECF_KEYID_INF *p) -> const char * { return p->stCertificate.symbol; });
}

uint32_t Mecf_ParamSet_CompanyId(const char *pucCompanyId) {
    COS_CHECK_PTR(COS_LOGSTR, pucCompanyId);
    // No rule: the id is stored only, with no sign, dirty mark or announcement.
    const uint32_t rc = SetOwnText(&stru_MECF_CERTIFICATE::company_id, pucCompanyId, nullptr);
    if (rc == COS_OK) COS_LOG_INFO(MECF_LOGSTR, "CFG_OP Owner pucCompanyId:%s", pucCompanyId);
    return rc;
}

const char *Mecf_ParamGet_CompanyId() {
    return GetOwnText([](stru_MECF_KEYID_INF *p) -> const char * { return p->stCertificate.company_id; });
}

uint32_t Mecf_ParamSet_CompanyKey(const char *pucCompanyKey) {
    COS_CHECK_PTR(COS_LOGSTR, pucCompanyKey);
    // No rule, and the log line carries no value, since the key is a secret.
    const uint32_t rc = SetOwnText(&stru_MECF_CERTIFICATE::company_key, pucCompanyKey, nullptr);
    if (rc == COS_OK) COS_LOG_INFO(MECF_LOGSTR, "CFG_OP ");
    return rc;
}

const char *Mecf_ParamGet_CompanyKey() {
    return GetOwnText([](stru_MECF_KEYID_INF *p) -> const char * { return p->stCertificate.company_key; });
}

uint32_t Mecf_ParamSet_AppId(const char *pucAppId) {
    COS_CHECK_PTR(COS_LOGSTR, pucAppId);
    // Only the certificate dirty count moves; the log line leaves the value out.
    const uint32_t rc = SetOwnText(&stru_MECF_CERTIFICATE::app_id, pucAppId, &kAppIdRule);
    if (rc == COS_OK) COS_LOG_INFO(MECF_LOGSTR, "CFG_OP ");
    return rc;
}

const char *Mecf_ParamGet_AppId() {
    return GetOwnText([](stru_MECF_KEYID_INF *p) -> const char * { return p->stCertificate.app_id; });
}

// ---- registration and flags ----

uint32_t Mecf_ParamSet_RegistFlag(uint32_t uiFlag) {
    // Logged on entry, before the owner record is looked up, so refused calls are logged too.
    COS_LOG_INFO(MECF_LOGSTR, "CFG_OP Set RegistFlag:%u", uiFlag);
    // Withdrawal clears the identity instead of storing 3: afterwards the flag reads 0, CID, auth
    // time and status are 0 and the symbol is empty.
    if (uiFlag == kRegistWithdraw) {
        {
            MecfRecordLock r(MECF_KEYID_OWNER);
            if (!r) return COS_ERR_PARAM;
            auto &c = r->stCertificate;
            c.cid = 0;
            c.auth_time = 0;
            c.auth_status = 0;
            Mecf_AtomicSet(c.dev_regist, 0);
            c.symbol[0] = '\0';
            // Dirty +5 as for other flag changes, but no sign rises and no sync is sent; only an
            // OWNER change is announced, after the lock.
            r->auiDirty[EN_MECF_FILE_CERT] += kFlagDirty;
        }
        Mecf_CfgChangeFun(MECF_KEYID_OWNER, EN_MECF_CFG_TYPE_OWNER);
        return COS_OK;
    }
    stru_MECF_ANNOUNCE a;
    {
        MecfRecordLock r(MECF_KEYID_OWNER);
        if (!r) return COS_ERR_PARAM;
        uint32_t &f = r->stCertificate.dev_regist;
        const uint32_t old = Mecf_AtomicGet(f);
        // The same flag again returns with no sign, dirty mark or announcement.
        if (old == uiFlag) return COS_OK;
        COS_LOG_INFO(MECF_LOGSTR, "CFG_OP RegistFlag Change From:%u To:%u", old, uiFlag);
        Mecf_AtomicSet(f, uiFlag);  // the store's loop reads it without the mutex
        a = Mecf_ParamRaise(r.get(), kFlagRule);
    }
    a.Run();
    return COS_OK;
}

uint32_t Mecf_ParamGet_RegistFlag(uint32_t *puiFlag) {
    COS_CHECK_PTR(COS_LOGSTR, puiFlag);
    MecfRecordLock r(MECF_KEYID_OWNER);
    if (!r) return COS_ERR_PARAM;
    *puiFlag = Mecf_AtomicGet(r->stCertificate.dev_regist);
    COS_LOG_INFO(MECF_LOGSTR, "CFG_OP Get RegistFlag:%u", *puiFlag);
    return COS_OK;
}

uint32_t Mecf_ParamSet_AuthChangeFlag(uint32_t uiFlag) {
    static constexpr stru_MECF_NUM_TEXT kText{"CFG_OP AuthChangeFlag Change From:%u To:%u",
                                              "CFG_OP Set The Same AuthChangeFlag:%u", MecfLogArgs::Plain};
    // Shared numeric setter on the owner record with index 0; the picker hands back a reference to
    // the field, and kFlagRule gives the same raises as a registration change.
    return Mecf_ParamSetNum(
        __FUNCTION__, MECF_KEYID_OWNER, 0,
        [](stru_MECF_KEYID_INF *p) -> uint32_t & { return p->stCertificate.auth_change_flag; }, uiFlag, kFlagRule,
        kText);
}

uint32_t Mecf_ParamGet_AuthChangeFlag(uint32_t *puiFlag) {
    COS_CHECK_PTR(COS_LOGSTR, puiFlag);
    MecfRecordLock r(MECF_KEYID_OWNER);
    if (!r) return COS_ERR_PARAM;
    *puiFlag = r->stCertificate.auth_change_flag;
    COS_LOG_INFO(MECF_LOGSTR, "CFG_OP Get AuthChangeFlag:%u", *puiFlag);
    return COS_OK;
}

// ---- SDK version ----

uint32_t Mecf_ParamSet_SDKVersion(uint64_t ullKeyId, const char *pucVersion) {
    // These flags carry decisions made under the lock to the calls made after it, none of which
    // run under the store mutex.
    bool own = false;
    bool baseChanged = false;
    bool handshake = false;
    {
        MecfRecordLock r(ullKeyId);
        if (!r) return COS_ERR_PARAM;
        COS_CHECK_PTR(COS_LOGSTR, pucVersion);
        auto &c = r->stCertificate;
        // The check compares the cut text, so a version longer than MECF_TEXT_LEN-1 characters
        // counts as unchanged once stored.
        if (Mecf_TextSame(c.plat_version, MECF_TEXT_LEN, pucVersion)) {
            COS_LOG_INFO(MECF_LOGSTR, "CFG_OP [%llu] Set The Same SDK Version:%s", Ull(ullKeyId), pucVersion);
            return COS_OK;
        }
        COS_LOG_INFO(MECF_LOGSTR, "CFG_OP [%llu] SDK Version Change From %s To %s", Ull(ullKeyId), c.plat_version,
                     pucVersion);
        // Read before the copy: only replacing a non-empty version counts as a base-info change;
        // setting the first version does not.
        const bool wasSet = c.plat_version[0] != '\0';
        Mecf_TextCopy(c.plat_version, MECF_TEXT_LEN, pucVersion);
        // The class is parsed from the stored, possibly cut text, so it always matches
        // plat_version. Example: "3.3.0" gives 30300, above 30299, so class 4; "3.0.4" gives
        // 30004, class 2.
        Mecf_ParseVersionClass(c.plat_version, &c.version_class);
        // The certificate file is marked dirty for own and peer records alike.
        ++r->auiDirty[EN_MECF_FILE_CERT];
        own = Own(r.get());
        if (own) {
            ++c.sign;
            // Counts every own-version change, the first one included.
            ++r->uiVersionChangeCnt;
            if (wasSet) {
                baseChanged = true;
                r->uiBaseInfChanged = 1;
            }
        } else {
            // A class-4 peer that is online at this moment gets a handshake; any other peer gets a
            // BUSINESS query marked instead.
            handshake = c.version_class == EN_MECF_VERSION_CLASS_4 &&
                        Mecf_AtomicGet(r->uiOnlineStatus) == EN_MECF_ONLINE_STATUS_ONLINE;
        }
    }
    if (own) {
        if (baseChanged) Mecf_Ext_SetDevBaseInfChgFlag();
        // The own version is synced as AUTH with content 0 from UI; no query or handshake is made
        // for it.
        Mecf_NtySync(MECF_KEYID_OWNER, EN_MECF_CFG_TYPE_AUTH, 0, EN_MECF_SYNC_SRC_UI);
    } else if (handshake) {
        Mecf_Cmd_HandShake(ullKeyId);
    } else {
        Mecf_NtyQuery(ullKeyId, EN_MECF_QUERY_TYPE_BUSINESS);
    }
    // An AUTH change is announced for every accepted version, own or peer, after the branch's
    // call.
    Mecf_CfgChangeFun(ullKeyId, EN_MECF_CFG_TYPE_AUTH);
    return COS_OK;
}

const char *Mecf_ParamGet_SDKVersion(uint64_t ullKeyId) {
    MecfRecordLock r(ullKeyId);
    if (!r) return nullptr;
    // Only peer reads are logged.
    if (!Own(r.get())) {
        COS_LOG_INFO(MECF_LOGSTR, "CFG_OP [%llu] SDK Version:%s ", Ull(ullKeyId), r->stCertificate.plat_version);
    }
    return r->stCertificate.plat_version;
}

// ---- account user ----
// User names in log lines carry these filler letters around them.
#define MECF_USER_FMT "ZQ%sQZ"

uint32_t Mecf_ParamSet_User(const char *pusUser, const char *pucPwd) {
    COS_CHECK_PTR(COS_LOGSTR, pusUser);
    COS_CHECK_PTR(COS_LOGSTR, pucPwd);
    // Local copies let the external user-info call see stable texts after the lock is dropped,
    // even if another thread rewrites the record.
    char user[MECF_TEXT_LEN];
    char pwd[MECF_TEXT_LEN];
    bool cloud = false;
    {
        MecfRecordLock r(MECF_KEYID_OWNER);
        if (!r) return COS_ERR_PARAM;
        auto &c = r->stCertificate;
        // Only a match of both user and password counts as the same; either differing rewrites
        // both.
        if (Mecf_TextSame(c.user, MECF_TEXT_LEN, pusUser) && Mecf_TextSame(c.user_pwd, MECF_TEXT_LEN, pucPwd)) {
            COS_LOG_INFO(MECF_LOGSTR, "CFG_OP Set The Same User:" MECF_USER_FMT " Pwd:%s", c.user, kSecret);
            return COS_OK;
        }
        COS_LOG_INFO(MECF_LOGSTR, "CFG_OP User Change From " MECF_USER_FMT " Pwd:%s To " MECF_USER_FMT " Pwd:%s",
                     c.user, kSecret, pusUser, kSecret);
        Mecf_TextCopy(c.user, MECF_TEXT_LEN, pusUser);
        Mecf_TextCopy(c.user_pwd, MECF_TEXT_LEN, pucPwd);
        // Dirty +1 and the certificate sign rise, but no sync is sent.
        ++r->auiDirty[EN_MECF_FILE_CERT];
        ++c.sign;
        memcpy(user, c.user, sizeof(user));
        memcpy(pwd, c.user_pwd, sizeof(pwd));
        // Cloud support decides the follow-up: with it the secret update is requested, without it
        // uiUserChangeCnt is set to 1, not incremented.
        cloud = r->stService.stCloud.uiSupport != 0;
        if (!cloud) r->uiUserChangeCnt = 1;
    }
    Mecf_Ext_SetUsrInfo(user, pwd);
    if (cloud) {
        Mecf_Ext_SetUpdateSecret();
    } else {
        COS_LOG_INFO(MECF_LOGSTR, "CFG_OP User Changed But Have Not Support Cloud");
    }
    // The password copy is wiped before returning; the user copy is not.
    memset(pwd, 0, sizeof(pwd));
    Mecf_CfgChangeFun(MECF_KEYID_OWNER, EN_MECF_CFG_TYPE_AUTH);
    return COS_OK;
}

uint32_t Mecf_ParamSet_PeerUser(uint64_t ullKeyId, const char *pusUser, const char *pucPwd) {
    // The owner key is refused with COS_ERR before any lookup.
    if (ullKeyId == MECF_KEYID_OWNER) return COS_ERR;
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    COS_CHECK_PTR(COS_LOGSTR, pusUser);
    COS_CHECK_PTR(COS_LOGSTR, pucPwd);
    auto &c = r->stCertificate;
    if (Mecf_TextSame(c.user, MECF_TEXT_LEN, pusUser) && Mecf_TextSame(c.user_pwd, MECF_TEXT_LEN, pucPwd)) {
        COS_LOG_INFO(MECF_LOGSTR, "CFG_OP [%llu] Set The Same Peer User:" MECF_USER_FMT " Pwd:%s", Ull(ullKeyId),
                     c.user, kSecret);
        return COS_OK;
    }
    COS_LOG_INFO(MECF_LOGSTR,
                 "CFG_OP [%llu] Peer User Change From " MECF_USER_FMT " Pwd:%s To " MECF_USER_FMT " Pwd:%s",
                 Ull(ullKeyId), c.user, kSecret, pusUser, kSecret);
    // Peer accounts are only stored: no dirty mark, sign or announcement, so the lock can be held
    // to the end.
    Mecf_TextCopy(c.user, MECF_TEXT_LEN, pusUser);
    Mecf_TextCopy(c.user_pwd, MECF_TEXT_LEN, pucPwd);
    return COS_OK;
}

uint32_t Mecf_ParamGet_User(uint64_t ullKeyId, const char **pusUser, const char **pucPwd) {
    COS_CHECK_PTR(COS_LOGSTR, pusUser);
    COS_CHECK_PTR(COS_LOGSTR, pucPwd);
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    *pusUser = r->stCertificate.user;
    *pucPwd = r->stCertificate.user_pwd;
    // Both outputs point into the record; the password never reaches the log.
    COS_LOG_INFO(MECF_LOGSTR, "CFG_OP [%llu] Get User:" MECF_USER_FMT " Pwd:%s", Ull(ullKeyId), *pusUser, kSecret);
    return COS_OK;
}

// ---- OS type, regions, service type ----

uint32_t Mecf_ParamSet_OsType(uint64_t ullKeyId, uint32_t uiOsType) {
    // Writes the same field as the 200 variant; here the own record also syncs AUTH and the log
    // names the key.
    static constexpr stru_MECF_NUM_TEXT kText{"CFG_OP [%llu] OsType Change From:%u To:%u",
                                              "CFG_OP [%llu] Set The Same OsType:%u", MecfLogArgs::Key};
    return Mecf_ParamSetNum(
        __FUNCTION__, ullKeyId, 0, [](stru_MECF_KEYID_INF *p) -> uint32_t & { return p->stCertificate.os_type; },
        uiOsType, kOsTypeRule, kText);
}

// The log leaves the key id out, and kOsType200Rule sends no sync.
uint32_t Mecf_ParamSet200_OsType(uint64_t ullKeyId, uint32_t uiOsType) {
    static constexpr stru_MECF_NUM_TEXT kText{"CFG_OP OsType Change From:%u To:%u", "CFG_OP Set The Same OsType:%u",
                                              MecfLogArgs::Plain};
    return Mecf_ParamSetNum(
        __FUNCTION__, ullKeyId, 0, [](stru_MECF_KEYID_INF *p) -> uint32_t & { return p->stCertificate.os_type; },
        uiOsType, kOsType200Rule, kText);
}

uint32_t Mecf_ParamGet_OsType(uint64_t ullKeyId, uint32_t *puiOsType) {
    const uint32_t rc = GetNum(ullKeyId, puiOsType, "(_VOID *)(puiOsType)",
                               [](stru_MECF_KEYID_INF *p) { return p->stCertificate.os_type; });
    // *puiOsType is logged only when the read succeeded and wrote it.
    if (rc == COS_OK) COS_LOG_INFO(MECF_LOGSTR, "CFG_OP [%llu] Get OsType:%u", Ull(ullKeyId), *puiOsType);
    return rc;
}

uint32_t Mecf_ParamSet_Region(uint64_t ullKeyId, uint32_t uiAuthRegion, uint32_t uiRequestRegion) {
    stru_MECF_ANNOUNCE a;
    {
        MecfRecordLock r(ullKeyId);
        if (!r) return COS_ERR_PARAM;
        auto &c = r->stCertificate;
        // Compared as a pair: either value differing rewrites both and raises once via
        // kRegionRule.
        if (c.auth_region == uiAuthRegion && c.request_region == uiRequestRegion) {
            // The same-value log omits the key id.
            COS_LOG_INFO(MECF_LOGSTR, "CFG_OP Set The Same Region:%u  %u", uiAuthRegion, uiRequestRegion);
            return COS_OK;
        }
        COS_LOG_INFO(MECF_LOGSTR, "CFG_OP [%llu] Region Change From %u %u To %u %u", Ull(ullKeyId), c.auth_region,
                     c.request_region, uiAuthRegion, uiRequestRegion);
        c.auth_region = uiAuthRegion;
        c.request_region = uiRequestRegion;
        a = Mecf_ParamRaise(r.get(), kRegionRule);
    }
    a.Run();
    return COS_OK;
}

uint32_t Mecf_ParamGet_Region(uint64_t ullKeyId, uint32_t *puiAuthRegion, uint32_t *puiRequestRegion) {
    MecfRecordLock r(ullKeyId);
    // The record lookup comes before the pointer checks, so a missing record gives COS_ERR_PARAM
    // whatever the outputs are.
    if (!r) return COS_ERR_PARAM;
    COS_CHECK_PTR(COS_LOGSTR, puiAuthRegion);
    COS_CHECK_PTR(COS_LOGSTR, puiRequestRegion);
    *puiAuthRegion = r->stCertificate.auth_region;
    *puiRequestRegion = r->stCertificate.request_region;
    COS_LOG_INFO(MECF_LOGSTR, "CFG_OP [%llu] Get AuthRegion:%u RequestRegion:%u", Ull(ullKeyId), *puiAuthRegion,
                 *puiRequestRegion);
    return COS_OK;
}

uint32_t Mecf_ParamGet_SDKType(uint64_t ullKeyId, uint32_t *puiServiceType) {
    const uint32_t rc = GetNum(ullKeyId, puiServiceType, "(_VOID *)(puiServiceType)",
                               [](stru_MECF_KEYID_INF *p) { return p->stCertificate.service; });
    if (rc == COS_OK) COS_LOG_INFO(MECF_LOGSTR, "CFG_OP [%llu] Get Service:%u", Ull(ullKeyId), *puiServiceType);
    return rc;
}

// ---- server addresses ----

uint32_t Mecf_ParamSet_CloudAddr(uint64_t ullKeyId, const char *pucAddr) {
    stru_MECF_ANNOUNCE a;
    {
        MecfRecordLock r(ullKeyId);
        if (!r) return COS_ERR_PARAM;
        COS_CHECK_PTR(COS_LOGSTR, pucAddr);
        char *f = r->stCertificate.cloud_serv;
        // Unlike SetAddr, the cloud address logs the same case and the old value.
        if (Mecf_TextSame(f, MECF_ADDR_LEN, pucAddr)) {
            COS_LOG_INFO(MECF_LOGSTR, "CFG_OP [%llu] Set The Same Cloud Addr :%s", Ull(ullKeyId), pucAddr);
            return COS_OK;
        }
        COS_LOG_INFO(MECF_LOGSTR, "CFG_OP [%llu] Set CloudAddr From:%s To %s", Ull(ullKeyId), f, pucAddr);
        // Logged before the copy so the old value is still there to show.
        Mecf_TextCopy(f, MECF_ADDR_LEN, pucAddr);
        a = Mecf_ParamRaise(r.get(), kAddrRule);
    }
    a.Run();
    return COS_OK;
}

uint32_t Mecf_ParamSet_AuthAddr(uint64_t k, const char *p) {
    // The keyed address setters differ only in the field; all share kAddrRule.
    return SetAddr(__FUNCTION__, k, &stru_MECF_CERTIFICATE::auth_serv, p);
}
uint32_t Mecf_ParamSet_CommAddr(uint64_t k, const char *p) {
    return SetAddr(__FUNCTION__, k, &stru_MECF_CERTIFICATE::comm_serv, p);
}
uint32_t Mecf_ParamSet_InfoAddr(uint64_t k, const char *p) {
    return SetAddr(__FUNCTION__, k, &stru_MECF_CERTIFICATE::info_serv, p);
}
uint32_t Mecf_ParamSet_UserAddr(uint64_t k, const char *p) {
    return SetAddr(__FUNCTION__, k, &stru_MECF_CERTIFICATE::user_serv, p);
}
uint32_t Mecf_ParamSet_PushAddr(uint64_t k, const char *p) {
    return SetAddr(__FUNCTION__, k, &stru_MECF_CERTIFICATE::push_serv, p);
}

const char *Mecf_ParamGet_CloudAddr(uint64_t k) {
    // Each address getter returns NULL for a key id with no record.
    return GetKeyText(k, [](stru_MECF_KEYID_INF *p) -> const char * { return p->stCertificate.cloud_serv; });
}
const char *Mecf_ParamGet_AuthAddr(uint64_t k) {
    return GetKeyText(k, [](stru_MECF_KEYID_INF *p) -> const char * { return p->stCertificate.auth_serv; });
}
const char *Mecf_ParamGet_CommAddr(uint64_t k) {
    return GetKeyText(k, [](stru_MECF_KEYID_INF *p) -> const char * { return p->stCertificate.comm_serv; });
}
const char *Mecf_ParamGet_InfoAddr(uint64_t k) {
    return GetKeyText(k, [](stru_MECF_KEYID_INF *p) -> const char * { return p->stCertificate.info_serv; });
}
const char *Mecf_ParamGet_UserAddr(uint64_t k) {
    return GetKeyText(k, [](stru_MECF_KEYID_INF *p) -> const char * { return p->stCertificate.user_serv; });
}
const char *Mecf_ParamGet_PushAddr(uint64_t k) {
    return GetKeyText(k, [](stru_MECF_KEYID_INF *p) -> const char * { return p->stCertificate.push_serv; });
}

// ---- signs ----

uint32_t Mecf_ParamGet_Sign(uint64_t ullKeyId, uint32_t uiType, char *pucSign) {
    COS_CHECK_PTR(COS_LOGSTR, pucSign);
    // Types above OWNER are refused before the lookup.
    if (uiType > EN_MECF_CFG_TYPE_OWNER) return COS_ERR;
    MecfRecordLock r(ullKeyId);
    if (!r) return COS_ERR_PARAM;
    static constexpr MecfSign kSigns[] = {MecfSign::Cert,    MecfSign::Cam,    MecfSign::Mic,
                                          MecfSign::Storage, MecfSign::Wlan,   MecfSign::DevInf,
                                          MecfSign::Service};
    uint32_t sign = 0;
    // Types 0 to 6 read the matching sign counter through SignOf; SUPPORT reads the support-parse
    // count; any other accepted type writes 0.
    if (uiType < std::size(kSigns)) {
        sign = *SignOf(r.get(), kSigns[uiType]);
    } else if (uiType == EN_MECF_CFG_TYPE_SUPPORT) {
        sign = r->uiSupportParseCnt;
    }
    // 11 bytes hold the largest u32, 4294967295, ten digits plus the terminator; pucSign must have
    // room for all 11.
    Cos_Vsnprintf(pucSign, 11, "%u", sign);
    return COS_OK;
}
