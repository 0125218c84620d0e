// The account operations (user-system flag 1 mostly): each takes the
// caller's request id, sends one request of the account client and reports
// its outcome with that id to the object interface; the reply handlers run
// on "HttpClientThread". Also the local getters and setters.
//
// Lock: Cbau_Lock is taken to read and change the record and released
// before any request, report, transport or store call. Secrets (account
// and peer passwords, session ids) never reach the run log.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "cbau.h"
#include "cbau_int.h"
#include "cos_log.h"
#include "cos_md5.h"
#include "cos_mem.h"
#include "cos_thread.h"
#include "itrd_json.h"
#include "meau.h"
#include "meau_req.h"
#include "mecf.h"
#include "tras.h"
#include "tras_addr.h"

namespace {

// kNotAllowed is reported whenever a call's preconditions fail. kOk, kSessionGone and the raw
// codes below are compared with a reply's own "code". kNoLink1/2 are compared with mapped codes of
// failed requests, and kUnreadable is reported for bodies that cannot be used.
constexpr uint32_t kNotAllowed = 1012;
constexpr uint32_t kUnreadable = 2;
constexpr uint32_t kOk = 1000;
constexpr uint32_t kNoLink1 = 2002;
constexpr uint32_t kNoLink2 = 2003;
constexpr uint32_t kSessionGone = 2208;
constexpr uint32_t kNoAnswer = 2013;
// Least gap, in seconds of Cbau_MonoSecs, between two list refreshes that a user asks for.
constexpr uint32_t kRefreshGapS = 20;

stru_CBAU_MGR &M() { return *Cbau_GetMgr(); }

// The same recursive lock as the manager's. Calling Cbau_UnLock and then Cbau_Lock inside a Locked
// scope releases and retakes one level, so the destructor's unlock stays balanced.
class Locked {
public:
    Locked() { Cbau_Lock(); }
    ~Locked() { Cbau_UnLock(); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;
};

void Wipe(void *p, size_t n) {
    volatile unsigned char *v = static_cast<volatile unsigned char *>(p);
    while (n-- > 0) *v++ = 0;
}

template <size_t N>
void Copy(char (&dst)[N], const char *src) {
    // Always terminates and truncates to N-1 characters; a null source gives an empty text. For
    // example, a 10-character source into char[8] keeps 7 characters.
    std::snprintf(dst, N, "%s", src != nullptr ? src : "");
}

template <class F>
void ForEachPeer(F &&f) {
    // Unlike the manager's version, there is no early stop: f is called for every node. The caller
    // holds the lock.
    stru_COS_LIST_ITER it{};
    for (auto *p = static_cast<stru_CBAU_CID_INF *>(Cos_ListLoopHead(&M().stPeerList, &it)); p != nullptr;
         p = static_cast<stru_CBAU_CID_INF *>(Cos_ListLoopNext(&M().stPeerList, &it))) {
        f(p);
    }
}

// Authorised: the device authenticated or registered; flag: also the
// user-system flag 1.
bool Allowed(bool needFlag) {
    // The checks run in order: not initialised, or (when asked) not user-system mode, refuses;
    // then this run's auth flag; then the store's registration flag.
    if (M().ucInit.load() == 0) return false;
    if (needFlag && M().ucUsrSystemFlag != 1) return false;
    if (M().ucAutherOk.load() == 1) return true;
    uint32_t reg = 0;
    Mecf_ParamGet_RegistFlag(&reg);
    return reg == 1;
}
bool FlagOn() { return M().ucInit.load() != 0 && M().ucUsrSystemFlag == 1; }

// Pass ret to get Tras_SetSubInfo's result. Without it the result is dropped.
void Subscribe(uint64_t cid, const char *usr, const char *pwd, uint32_t *ret = nullptr) {
    // The P2P protocol fixes the digest: MD5 of the user name followed by the password.
    std::string s = std::string(usr) + pwd;
    unsigned char digest[COS_MD5_DIGEST_LEN] = {};
    Cos_Md5Digest(reinterpret_cast<const unsigned char *>(s.data()), static_cast<int32_t>(s.size()), digest);
    // The joined user and password text is wiped before the call, and the digest after it, so
    // neither copy outlives this function.
    Wipe(s.data(), s.size());
    COS_LOG_INFO(CBAU_LOGSTR, "Tras_SetSubInfo cid %llu", static_cast<unsigned long long>(cid));
    const uint32_t r = Tras_SetSubInfo(cid, digest, 0);
    if (ret != nullptr) *ret = r;
    Wipe(digest, sizeof(digest));
}

// The outcome of a reply: the mapped code and the parsed root (or NULL).
struct Reply {
    // kFailed means no body (the request failed); kUnparsable, a body that is not JSON; kNoCode,
    // JSON without an integer "code"; kCode, the raw code was read and mapped.
    enum Kind { kFailed, kUnparsable, kNoCode, kCode } kind = kFailed;
    uint32_t uiRawCode = 0;
    uint32_t uiCode = 0;  // mapped SDK code (2 for unparsable or no code)
    ITRD_JSON *pstRoot = nullptr;
    Reply(uint32_t uiReqId, const char *body) {
        if (body == nullptr) {
            uint32_t status = 0;
            // A failed request's HTTP error is read back from the client by request id and mapped
            // to an SDK code.
            Meau_GetUsrNodeHttpErr(uiReqId, &status);
            uiCode = Meau_HttpErrToErrCode(status);
            // A failed request is never a success, whatever its status was.
            if (uiCode == 0) uiCode = kNoAnswer;
            return;
        }
        // The parsed root belongs to this Reply and is freed by its destructor, so pointers into
        // it, including Data(), are valid only while the Reply lives.
        pstRoot = iTrd_Json_Parse(body);
        if (pstRoot == nullptr) {
            kind = kUnparsable;
            uiCode = kUnreadable;
            return;
        }
        if (iTrd_Json_GetIntEx(iTrd_Json_GetObjectItem(pstRoot, "code"), &uiRawCode) != COS_OK) {
            kind = kNoCode;
            uiCode = kUnreadable;
            return;
        }
        kind = kCode;
        uiCode = Meau_ServerCodeToErrCode(uiRawCode);
    }
    ~Reply() { iTrd_Json_Delete(pstRoot); }
    Reply(const Reply &) = delete;
    Reply &operator=(const Reply &) = delete;
    const ITRD_JSON *Data() const { return iTrd_Json_GetObjectItem(pstRoot, "data"); }
    // Only failed requests count here. A server "code" that maps to the same values is never
    // treated as a missing link.
    bool NoLink() const { return kind == kFailed && (uiCode == kNoLink1 || uiCode == kNoLink2); }
};

template <size_t N>
bool GetText(const ITRD_JSON *obj, const char *key, char (&dst)[N]) {
    const char *s = nullptr;
    // Returns false when the key is missing or not a string. dst is then left untouched, so
    // callers that write straight into record fields keep the old value.
    if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(obj, key), &s) != COS_OK || s == nullptr) return false;
    std::snprintf(dst, N, "%s", s);
    return true;
}
bool GetNum(const ITRD_JSON *obj, const char *key, uint32_t *out) {
    return iTrd_Json_GetIntEx(iTrd_Json_GetObjectItem(obj, key), out) == COS_OK;
}

// Session no longer valid: logged out locally.
void LocalLogout() {
    // Does nothing outside user-system mode. Otherwise it clears the login flag and makes the
    // session read as empty to Session::Empty and to the timer steps.
    Locked lock;
    if (M().ucInit.load() == 0 || M().ucUsrSystemFlag != 1) return;
    M().uiLoginFlag = 0;
    M().aucSessionId[0] = '\0';
}
void CheckSessionGone(const Reply &r) {
    // Only a parsed kSessionGone code logs out. A failed request or a codeless body never does.
    if (r.kind == Reply::kCode && r.uiRawCode == kSessionGone) LocalLogout();
}
// Peer operations and user-system steps: no link makes the user-system
// address due again (unless it is being asked or was given up).
void RegetAddrOnNoLink(const Reply &r) {
    // Step 2 (a query is waiting) and step 4 (given up) are left alone. Any other step becomes 1,
    // so ProcRegetAddr asks on its next tick.
    if (!r.NoLink()) return;
    Locked lock;
    if (M().ucRegetAddrStep != 2 && M().ucRegetAddrStep != 4) M().ucRegetAddrStep = 1;
}
// Registrations and logins: no link makes the transport look up the auth address.
void AuthAddrOnNoLink(uint32_t uiCode) {
    // Mapped codes of a missing link make the transport look up its auth server address again.
    if (uiCode == kNoLink1 || uiCode == kNoLink2) Tras_SetGetAuthServAddr();
}

std::string CidText(uint64_t cid) { return std::to_string(cid); }

// A copy of the session id, taken under the lock and wiped on leaving.
struct Session {
    // Sized like the record's session field.
    char s[CBAU_TEXT_64] = {};
    Session() {
        Locked lock;
        // Copied under the lock, so that the request can be sent with a consistent value after the
        // lock is released.
        Copy(s, M().aucSessionId);
    }
    ~Session() { Wipe(s, sizeof(s)); }
    bool Empty() const { return s[0] == '\0'; }
};

using Reporter = uint32_t (*)(uint32_t, uint32_t);

// The common reply: the mapped code, 2208 logging out first where asked.
uint32_t CommonRsp(uint32_t uiReqId, const char *body, Reporter report, bool sessionCheck) {
    // Parses the reply, optionally logs out on kSessionGone, then reports the mapped code. The
    // handler always returns COS_OK to the client.
    Reply r(uiReqId, body);
    if (sessionCheck) CheckSessionGone(r);
    report(uiReqId, r.uiCode);
    return COS_OK;
}
// A send failure of the client reported with its mapped code.
void ReportSend(uint32_t ret, uint32_t uiReqId, Reporter report) {
    // A successful send leaves the report to the reply handler. A failed send is reported at once
    // with the client's return value mapped.
    if (ret != COS_OK) report(uiReqId, Meau_RetToErrCode(ret));
}

}  // namespace

// ---------------------------------------------------------------------------
// Verify codes
namespace {
// Only a kCode reply can carry a verify code. A kCode reply without "data"."verify_code" is
// reported as kUnreadable with an empty code, even when its own code was an error.
uint32_t VerifyRsp(uint32_t uiReqId, const char *body, uint32_t (*report)(uint32_t, uint32_t, const char *)) {
    Reply r(uiReqId, body);
    char code[CBAU_TEXT_64] = {};
    uint32_t out = r.uiCode;
    if (r.kind == Reply::kCode && !GetText(r.Data(), "verify_code", code)) out = kUnreadable;
    if (r.kind != Reply::kCode) code[0] = '\0';
    // A missing link also makes the transport look up the auth address again.
    AuthAddrOnNoLink(out);
    report(uiReqId, out, code);
    return COS_OK;
}
}  // namespace

uint32_t Cbau_ProcRegstVerifycodeRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    return VerifyRsp(uiReqId, pucBody, &Cbau_ReportRegistVerifyCode);
}
uint32_t Cbau_ProcServiceVerifycodeRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    return VerifyRsp(uiReqId, pucBody, &Cbau_ReportServiceVerifyCode);
}

uint32_t Cbau_UsrGetRegstVerifycode(const char *pucMobile, uint32_t uiReqId) {
    // The comma expression sends the kNotAllowed report and then returns COS_OK, so the caller
    // learns of a refusal only through the report.
    if (!Allowed(true) || pucMobile == nullptr) return Cbau_ReportRegistVerifyCode(uiReqId, kNotAllowed, ""), COS_OK;
    const uint32_t ret = Meau_AUC_UsrGetRegstVerifycode(uiReqId, pucMobile, &Cbau_ProcRegstVerifycodeRsp, nullptr);
    if (ret != COS_OK) Cbau_ReportRegistVerifyCode(uiReqId, Meau_RetToErrCode(ret), "");
    return COS_OK;
}
uint32_t Cbau_UsrGetServiceVerifycode(const char *pucMobile, uint32_t uiReqId) {
    if (!Allowed(true) || pucMobile == nullptr) return Cbau_ReportServiceVerifyCode(uiReqId, kNotAllowed, ""), COS_OK;
    const uint32_t ret =
        Meau_AUC_UsrGetServiceVerifycode(uiReqId, pucMobile, &Cbau_ProcServiceVerifycodeRsp, nullptr);
    if (ret != COS_OK) Cbau_ReportServiceVerifyCode(uiReqId, Meau_RetToErrCode(ret), "");
    return COS_OK;
}

// ---------------------------------------------------------------------------
// Registration
namespace {
// The caller holds the lock. Clears every account-bound field (secrets wiped, texts emptied, user
// info defaulted), but leaves the peer list, the timer steps and ucSaveFlag.
void ClearAccountPart() {
    stru_CBAU_MGR &m = M();
    Wipe(m.aucPasswd, sizeof(m.aucPasswd));
    Wipe(m.aucSessionId, sizeof(m.aucSessionId));
    m.uiMemPwdFlag = m.uiBAutoLogin = m.uiType = m.uiRegistFlag = m.uiLoginFlag = 0;
    m.uiTotalPoint = m.uiAdvertFlag = 0;
    m.aucAccount[0] = m.aucSessionOut[0] = m.aucAutherStamp[0] = m.aucCidListStamp[0] = '\0';
    m.aucAccountStamp[0] = m.aucMid[0] = m.aucMidOut[0] = m.aucMobile[0] = m.aucShareUrl[0] = '\0';
    m.stUsrInf = stru_CBAU_USR_INF{};
    m.uiAuthRegion = m.uiReqRegion = 0;
    m.aucUserAddr[0] = '\0';
}
// On success the request id is kept in uiRegistReqId, on which ProcRegist reports the final
// outcome. On failure the mapped code is reported at once, and a missing link also makes the auth
// address looked up again.
void RegistSent(uint32_t ret, uint32_t uiReqId) {
    if (ret == COS_OK) {
        Locked lock;
        M().uiRegistReqId = uiReqId;
        return;
    }
    const uint32_t code = Meau_RetToErrCode(ret);
    AuthAddrOnNoLink(code);
    Cbau_ReportUsrRegistStatus(uiReqId, code);
}
}  // namespace

uint32_t Cbau_UsrRegstByEmail(const char *pucAccount, const char *pucPasswd, uint32_t uiReqId) {
    if (!Allowed(true) || pucAccount == nullptr || pucPasswd == nullptr) {
        Cbau_ReportUsrRegistStatus(uiReqId, kNotAllowed);
        return COS_OK;
    }
    {
        Locked lock;
        stru_CBAU_MGR &m = M();
        // A different stored account starts a new registration: the old account data is cleared,
        // the file is marked to be saved and the new account is stored.
        if (m.aucAccount[0] != '\0' && std::strncmp(m.aucAccount, pucAccount, sizeof(m.aucAccount) - 1) != 0) {
            m.ucSaveFlag = 1;
            ClearAccountPart();
            Copy(m.aucAccount, pucAccount);
        } else if (m.uiRegistFlag == 1) {
            Cbau_UnLock();
            Cbau_ReportUsrRegistStatus(uiReqId, 1106);
            Cbau_Lock();
            return COS_OK;
        } else {
            Copy(m.aucAccount, pucAccount);
        }
        Copy(m.aucPasswd, pucPasswd);
        m.uiType = 1;
    }
    // Sent after the lock is released. RegistSent records the request id or reports the send
    // failure.
    RegistSent(Meau_AUC_UsrRegstByEmail(uiReqId, pucAccount, pucPasswd, &Cbau_ProcUsrRegstRsp, nullptr), uiReqId);
    return COS_OK;
}

uint32_t Cbau_UsrRegstByMobile(const char *pucMobile, const char *pucPasswd, const char *pucVerifyCode,
                               uint32_t uiReqId) {
    if (!Allowed(true) || pucMobile == nullptr || pucPasswd == nullptr || pucVerifyCode == nullptr) {
        Cbau_ReportUsrRegistStatus(uiReqId, kNotAllowed);
        return COS_OK;
    }
    bool already = false;
    {
        Locked lock;
        stru_CBAU_MGR &m = M();
        // A changed mobile with an account stored only marks the file to be saved. The same mobile
        // (or no account) with a registration already done is refused below.
        if (std::strncmp(m.aucMobile, pucMobile, sizeof(m.aucMobile) - 1) != 0 && m.aucAccount[0] != '\0') {
            m.ucSaveFlag = 1;
        } else if (m.uiRegistFlag == 1) {
            already = true;
        }
        if (!already) {
            // Runs for every accepted request: the account part is cleared, the stored mobile
            // included, before the new password and type 2 are stored.
            ClearAccountPart();
            Copy(m.aucPasswd, pucPasswd);
            m.uiType = 2;
        }
    }
    if (already) {
        Cbau_ReportUsrRegistStatus(uiReqId, 1107);
        // Unlike the other refusals here, this one also returns COS_ERR.
        return COS_ERR;
    }
    RegistSent(Meau_AUC_UsrRegstByMobile(uiReqId, pucMobile, pucPasswd, pucVerifyCode, &Cbau_ProcUsrRegstRsp, nullptr),
               uiReqId);
    return COS_OK;
}

uint32_t Cbau_ProcUsrRegstRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    Reply r(uiReqId, pucBody);
    const ITRD_JSON *data = r.Data();
    // A failed request, an unparsable or codeless body, or a reply without "data" is reported at
    // once with the mapped code, and no follow-up starts.
    if (r.kind != Reply::kCode || data == nullptr) {
        AuthAddrOnNoLink(r.uiCode);
        Cbau_ReportUsrRegistStatus(uiReqId, r.uiCode);
        return COS_OK;
    }
    char mid[CBAU_TEXT_64] = {};
    const bool hasMid = GetText(data, "mid", mid);
    bool report = false;
    {
        Locked lock;
        stru_CBAU_MGR &m = M();
        if (hasMid) Copy(m.aucMid, mid);
        // Raw kOk, 2106 and 2107 all mark the account registered, but only kOk starts the status
        // follow-up. Any other code is reported now.
        if (r.uiRawCode == kOk || r.uiRawCode == 2106 || r.uiRawCode == 2107) m.uiRegistFlag = 1;
        if (r.uiRawCode == kOk) {
            // Step 1 with ucRegistQueryCnt 3 makes ProcRegist send the status query on the third
            // tick. ucRegistTotalCnt 30 bounds the whole follow-up in ticks.
            m.ucRegistStep = 1;
        } else {
            // The follow-up only runs after a success; any other code is
            // reported here so that the caller is not left waiting.
            report = true;
        }
        m.ucSaveFlag = 1;
        m.ucRegistQueryCnt = 3;
        m.ucRegistTotalCnt = 30;
    }
    // The store is updated after the lock is released, only when the reply carried a mid.
    if (hasMid) Mecf_ParamSet_BindMid(MECF_KEYID_OWNER, mid);
    if (report) Cbau_ReportUsrRegistStatus(uiReqId, r.uiCode);
    return COS_OK;
}

uint32_t Cbau_ProcRegstStatusRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    Reply r(uiReqId, pucBody);
    Locked lock;
    stru_CBAU_MGR &m = M();
    if (r.kind == Reply::kFailed) {
        // A missing link queries again after 10 ticks. Other failures leave step 2 counting down
        // to its own retry.
        if (r.NoLink()) {
            m.ucRegistQueryCnt = 10;
            m.ucRegistStep = 1;
        }
        return COS_OK;
    }
    // Unparsable and codeless replies change nothing; step 2's countdown retries them.
    if (r.kind != Reply::kCode) return COS_OK;
    // Any other raw code moves to step 3, and ProcRegist ends the follow-up on its next tick.
    if (r.uiRawCode != kOk) {
        m.ucRegistStep = 3;
        return COS_OK;
    }
    char mid[CBAU_TEXT_64] = {};
    uint32_t status = 0;
    // A reply for another mid, or one without a mid, is ignored.
    if (!GetText(r.Data(), "mid", mid) || std::strcmp(mid, m.aucMid) != 0) return COS_OK;
    GetNum(r.Data(), "init_status", &status);
    // init_status 3 goes to step 3 and 1 to step 4. Anything else, including a missing value that
    // leaves 0, is queried again after 5 ticks.
    if (status == 3) {
        m.ucRegistStep = 3;
    } else if (status == 1) {
        m.ucRegistStep = 4;
    } else {
        m.ucRegistStep = 1;
        m.ucRegistQueryCnt = 5;
    }
    return COS_OK;
}

// ---------------------------------------------------------------------------
// Logins
namespace {
enum LoginKind { kEmail = 1, kMobile = 2, kThird = 3, kVerify = 4 };

// When already logged in: the code to report at once, or -1 to go on.
int64_t AlreadyLoggedIn(const char *pucAccount, bool compareAccount) {
    // Returns -1 when not logged in. Examples: logged in as "a" with a session, a login as "a"
    // gives 0 and makes the account query due; a login as "b" gives 5; logged in without a session
    // gives 4. Without compareAccount the account always counts as the same.
    Locked lock;
    stru_CBAU_MGR &m = M();
    if (m.uiLoginFlag != 1) return -1;
    const bool same =
        !compareAccount || std::strncmp(m.aucAccount, pucAccount, sizeof(m.aucAccount) - 1) == 0;
    const bool session = m.aucSessionId[0] != '\0';
    if (same && session) {
        m.ucQueryAccStep = 1;
        return 0;
    }
    return compareAccount && !same ? 5 : 4;
}

void StartLogin(const char *pucAccount, const char *pucPasswd, uint32_t uiType, bool storeAccount) {
    // The login flag is set before the request, so the timer and Stop see a login in progress. The
    // registration flag stays 0 until the reply confirms, and a third-party login keeps the stored
    // account.
    Locked lock;
    stru_CBAU_MGR &m = M();
    m.uiRegistFlag = 0;
    m.uiLoginFlag = 1;
    m.ucLogoutStep.store(0);
    if (storeAccount) Copy(m.aucAccount, pucAccount);
    Copy(m.aucPasswd, pucPasswd);
    m.uiType = uiType;
}

void LoginSent(uint32_t ret, uint32_t uiReqId) {
    // A successful send leaves the report to Cbau_ProcUsrLoginOperation.
    if (ret == COS_OK) return;
    const uint32_t code = Meau_RetToErrCode(ret);
    AuthAddrOnNoLink(code);
    Cbau_ReportLoginStatus(uiReqId, code);
}

uint32_t LoginByAccount(const char *pucAccount, const char *pucPasswd, uint32_t uiReqId, LoginKind kind) {
    if (!Allowed(true) || pucAccount == nullptr || pucPasswd == nullptr) {
        // A refused mobile login in user-system mode still makes the account query due.
        if (kind == kMobile && FlagOn()) {
            Locked lock;
            M().ucQueryAccStep = 1;
        }
        Cbau_ReportLoginStatus(uiReqId, kNotAllowed);
        return COS_OK;
    }
    const int64_t now = AlreadyLoggedIn(pucAccount, true);
    if (now >= 0) {
        Cbau_ReportLoginStatus(uiReqId, static_cast<uint32_t>(now));
        return COS_OK;
    }
    bool same = false;
    {
        Locked lock;
        same = std::strncmp(M().aucAccount, pucAccount, sizeof(M().aucAccount) - 1) == 0;
    }
    // For the same account, the account file is loaded again (mode 0) before StartLogin overwrites
    // the password and type.
    if (same) Cbau_LoadCfg(0);
    StartLogin(pucAccount, pucPasswd, kind, true);
    const uint32_t ret = kind == kEmail
                             ? Meau_AUC_UsrLoginByEmail(uiReqId, pucAccount, pucPasswd, &Cbau_ProcUsrLoginOperation,
                                                        nullptr)
                             : Meau_AUC_UsrLoginByMobile(uiReqId, pucAccount, pucPasswd, &Cbau_ProcUsrLoginOperation,
                                                         nullptr);
    LoginSent(ret, uiReqId);
    return COS_OK;
}
}  // namespace

uint32_t Cbau_UsrLoginByEmail(const char *pucAccount, const char *pucPasswd, uint32_t uiReqId) {
    return LoginByAccount(pucAccount, pucPasswd, uiReqId, kEmail);
}
uint32_t Cbau_UsrLoginByMobile(const char *pucMobile, const char *pucPasswd, uint32_t uiReqId) {
    return LoginByAccount(pucMobile, pucPasswd, uiReqId, kMobile);
}

uint32_t Cbau_UsrLoginByVerifycode(const char *pucMobile, const char *pucVerifyCode, uint32_t uiReqId) {
    if (!Allowed(true) || pucMobile == nullptr || pucVerifyCode == nullptr) {
        Cbau_ReportLoginStatus(uiReqId, kNotAllowed);
        return COS_OK;
    }
    {
        // This path has no already-logged-in check and no StartLogin: only the account and type
        // are stored, and the login flag is set by the reply.
        Locked lock;
        Copy(M().aucAccount, pucMobile);
        M().uiType = kVerify;
    }
    LoginSent(Meau_AUC_UsrLoginByVerifycode(uiReqId, pucMobile, pucVerifyCode, &Cbau_ProcUsrLoginOperation, nullptr),
              uiReqId);
    return COS_OK;
}

uint32_t Cbau_UsrLoginByThirdSymBol(const char *pucSymbol, const char *pucAccount, const char *pucPasswd,
                                    uint32_t uiReqId) {
    if (!Allowed(true) || pucSymbol == nullptr || pucAccount == nullptr || pucPasswd == nullptr) {
        Cbau_ReportLoginStatus(uiReqId, kNotAllowed);
        return COS_OK;
    }
    // Third-party logins compare no account: any login with a session reports 0 at once.
    const int64_t now = AlreadyLoggedIn(pucAccount, false);
    if (now >= 0) {
        Cbau_ReportLoginStatus(uiReqId, static_cast<uint32_t>(now));
        return COS_OK;
    }
    StartLogin(pucAccount, pucPasswd, kThird, false);
    LoginSent(Meau_AUC_UsrLoginByThirdSymBol(uiReqId, pucSymbol, pucAccount, pucPasswd, &Cbau_ProcUsrLoginOperation,
                                             nullptr),
              uiReqId);
    return COS_OK;
}

uint32_t Cbau_ProcUsrLoginOperation(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    Reply r(uiReqId, pucBody);
    const ITRD_JSON *data = r.Data();
    char session[CBAU_TEXT_64] = {};
    uint32_t fail = 0;
    // Examples: a failed request gives its mapped code; an unparsable or codeless body, or raw kOk
    // without "data", gives kUnreadable; another raw code gives its mapped code.
    if (r.kind == Reply::kFailed) {
        fail = r.uiCode;
        AuthAddrOnNoLink(fail);
    } else if (r.kind != Reply::kCode || (r.uiRawCode == kOk && data == nullptr)) {
        fail = kUnreadable;
    } else if (r.uiRawCode != kOk) {
        fail = r.uiCode;
    } else if (!GetText(data, "session_id", session) || session[0] == '\0') {
        // A success without a session cannot be used: unreadable.
        fail = kUnreadable;
    }
    // Any failure clears the login flag and reports. The other fields, the stored password
    // included, keep the values StartLogin gave them.
    if (fail != 0) {
        {
            Locked lock;
            M().uiLoginFlag = 0;
        }
        Cbau_ReportLoginStatus(uiReqId, fail);
        return COS_OK;
    }
    char mid[CBAU_TEXT_64] = {};
    char url[256] = {};
    const bool hasMid = GetText(data, "mid", mid);
    const ITRD_JSON *route = iTrd_Json_GetObjectItem(data, "route");
    // The user address is taken only from "route"."user_url".
    const bool hasUrl = route != nullptr && GetText(route, "user_url", url);
    bool late = false;
    {
        Locked lock;
        stru_CBAU_MGR &m = M();
        Copy(m.aucSessionId, session);
        if (hasMid) Copy(m.aucMid, mid);
        // A missing share_url or ts keeps the stored value, because GetText leaves the field
        // untouched.
        GetText(data, "share_url", m.aucShareUrl);
        GetText(data, "ts", m.aucAutherStamp);
        if (route != nullptr) {
            GetNum(route, "auth_region", &m.uiAuthRegion);
            GetNum(route, "request_region", &m.uiReqRegion);
            if (hasUrl) Copy(m.aucUserAddr, url);
        } else {
            // No route: the stored address is kept and asked for again.
            m.ucRegetAddrStep = 1;
        }
        m.uiRegistFlag = 1;
        m.uiLoginFlag = 1;
        // The refresh and the account query both become due on the timer's next tick.
        m.ucRefreshStep = 1;
        m.ucQueryAccStep = 1;
        // With peers listed, they are subscribed again and the login is reported now. With none,
        // the report is held until the account query or the list sync ends the login chain
        // (ReleaseLateLogin).
        if (m.uiPeerCount != 0) {
            m.ucSubscribe = 1;
        } else {
            m.uiLateLoginReqId = uiReqId;
            m.ucLoginReportLate = 1;
            late = true;
        }
    }
    Wipe(session, sizeof(session));
    if (hasMid) Mecf_ParamSet_BindMid(MECF_KEYID_OWNER, mid);
    if (hasUrl) Mecf_ParamSet_UserAddr(MECF_KEYID_OWNER, url);
    if (late) {
        COS_LOG_INFO(CBAU_LOGSTR, "need report late");
        // A held login writes the account file at once (mode 1). The report itself follows later.
        Cbau_SaveCfg(Cbau_GetMgr(), 1);
    } else {
        Cbau_ReportLoginStatus(uiReqId, 0);
    }
    return COS_OK;
}

// ---------------------------------------------------------------------------
// Logout
uint32_t Cbau_UsrLogout(uint32_t uiReqId) {
    Session session;
    if (!Allowed(true) || session.Empty()) {
        Cbau_ReportUsrLogoutStatus(uiReqId, kNotAllowed);
        return COS_OK;
    }
    // Sent with the copied session before the record is cleared. The local logout below happens
    // whatever the send returns.
    const uint32_t ret = Meau_AUC_UsrLogOut(uiReqId, session.s, &Cbau_ProcUsrLogoutRsp, nullptr);
    {
        Locked lock;
        stru_CBAU_MGR &m = M();
        Wipe(m.aucSessionId, sizeof(m.aucSessionId));
        m.aucAutherStamp[0] = m.aucCidListStamp[0] = m.aucAccountStamp[0] = '\0';
        m.aucShareUrl[0] = m.aucMid[0] = '\0';
        m.uiBAutoLogin = m.uiLoginFlag = m.uiAdvertFlag = m.uiLastFreshTime = m.uiRegistFlag = 0;
        m.stUsrInf = stru_CBAU_USR_INF{};
    }
    // The owner's bind mid is cleared in the store, and the cleared account is written to the
    // file.
    Mecf_ParamSet_BindMid(MECF_KEYID_OWNER, "");
    Cbau_SaveCfg(Cbau_GetMgr(), 1);
    std::vector<uint64_t> gone;
    {
        Locked lock;
        // Used peers are released into free records. Their subscriptions and memory keys are
        // removed after the lock.
        ForEachPeer([&](stru_CBAU_CID_INF *p) {
            if (p->uiUsed != 1) return;
            gone.push_back(p->llCid);
            p->llCid = 0;
            p->uiCidStatus = 0;
            p->uiInSysFlag = 0;
            p->uiUsed = 0;
        });
        M().uiPeerCount = 0;
        M().ucFreshStep = 0;
    }
    for (uint64_t cid : gone) {
        Tras_RmvSubInfo(cid);
        Mecf_RmvMemKeyId(cid);
    }
    // On a send failure the logout is marked done here, which ends StopUsrSystem's wait, and it is
    // reported with 0.
    if (ret != COS_OK) {
        M().ucLogoutStep.store(CBAU_LOGOUT_DONE);
        Cbau_ReportUsrLogoutStatus(uiReqId, 0);
    }
    return ret;
}

uint32_t Cbau_ProcUsrLogoutRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    Reply r(uiReqId, pucBody);
    // A reply of any kind ends the logout. Only a parsed code is passed on; anything else is
    // reported as 0.
    M().ucLogoutStep.store(CBAU_LOGOUT_DONE);
    Cbau_ReportUsrLogoutStatus(uiReqId, r.kind == Reply::kCode ? r.uiCode : 0);
    return COS_OK;
}

// ---------------------------------------------------------------------------
// Binding a phone or e-mail, password recovery and reset
uint32_t Cbau_ProcUsrBindRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    // Bind replies log out on kSessionGone. The password recovery and reset replies below never
    // do.
    return CommonRsp(uiReqId, pucBody, &Cbau_ReportUsrBindStatus, true);
}
uint32_t Cbau_ProcFindPassWdRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    return CommonRsp(uiReqId, pucBody, &Cbau_ReportUsrFindPasswdStatus, false);
}
uint32_t Cbau_ProcRestPassWdRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    return CommonRsp(uiReqId, pucBody, &Cbau_ReportUsrResetPasswdStatus, false);
}

uint32_t Cbau_UsrBindMobile(const char *pucMobile, const char *pucVerifyCode, uint32_t uiReqId) {
    if (!Allowed(true) || pucMobile == nullptr || pucVerifyCode == nullptr) {
        return Cbau_ReportUsrBindStatus(uiReqId, kNotAllowed), COS_OK;
    }
    Session s;
    ReportSend(Meau_AUC_UsrBindMobile(uiReqId, s.s, pucMobile, pucVerifyCode, &Cbau_ProcUsrBindRsp, nullptr), uiReqId,
               &Cbau_ReportUsrBindStatus);
    return COS_OK;
}
uint32_t Cbau_UsrBindEmail(const char *pucEmail, const char *pucVerifyCode, uint32_t uiReqId) {
    if (!Allowed(true) || pucEmail == nullptr || pucVerifyCode == nullptr) {
        return Cbau_ReportUsrBindStatus(uiReqId, kNotAllowed), COS_OK;
    }
    Session s;
    ReportSend(Meau_AUC_UsrBindEmail(uiReqId, s.s, pucEmail, pucVerifyCode, &Cbau_ProcUsrBindRsp, nullptr), uiReqId,
               &Cbau_ReportUsrBindStatus);
    return COS_OK;
}
uint32_t Cbau_UsrFindPassWdByEmail(const char *pucEmail, uint32_t uiReqId) {
    if (!Allowed(true) || pucEmail == nullptr) return Cbau_ReportUsrFindPasswdStatus(uiReqId, kNotAllowed), COS_OK;
    ReportSend(Meau_AUC_UsrFindPassWdByEmail(uiReqId, pucEmail, &Cbau_ProcFindPassWdRsp, nullptr), uiReqId,
               &Cbau_ReportUsrFindPasswdStatus);
    return COS_OK;
}
uint32_t Cbau_UsrRestPassWdByPhone(const char *pucMobile, const char *pucNewPasswd, const char *pucVerifyCode,
                                   uint32_t uiReqId) {
    if (!Allowed(true) || pucMobile == nullptr || pucNewPasswd == nullptr || pucVerifyCode == nullptr) {
        return Cbau_ReportUsrResetPasswdStatus(uiReqId, kNotAllowed), COS_OK;
    }
    // The client takes the new password and verify code before the mobile.
    ReportSend(Meau_AUC_UsrRestPassWdByPhone(uiReqId, pucNewPasswd, pucVerifyCode, pucMobile, &Cbau_ProcRestPassWdRsp,
                                             nullptr),
               uiReqId, &Cbau_ReportUsrResetPasswdStatus);
    return COS_OK;
}

// ---------------------------------------------------------------------------
// Points
uint32_t Cbau_ProcTaskPointRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    // The report always carries a total: the reply's total_point when present (also stored), else
    // the stored one. Task and frequency stay 0 when absent.
    Reply r(uiReqId, pucBody);
    CheckSessionGone(r);
    uint32_t task = 0;
    uint32_t freq = 0;
    uint32_t total = 0;
    {
        Locked lock;
        total = M().uiTotalPoint;
        if (r.kind == Reply::kCode) {
            const ITRD_JSON *d = r.Data();
            GetNum(d, "reward_point", &task);
            GetNum(d, "frequency", &freq);
            uint32_t t = 0;
            if (GetNum(d, "total_point", &t)) total = M().uiTotalPoint = t;
        }
    }
    Cbau_ReportUsrGetTaskPointStatus(uiReqId, r.uiCode, task, total, freq);
    return COS_OK;
}

uint32_t Cbau_UsrGetOneTaskPoint(uint32_t uiTaskId, uint32_t uiReqId) {
    // Read before the check, so a refusal also reports the last known total.
    uint32_t total = 0;
    {
        Locked lock;
        total = M().uiTotalPoint;
    }
    if (!Allowed(true)) {
        COS_LOG_WARN(CBAU_LOGSTR, "Get Task Point TaskId:%u", uiTaskId);
        Cbau_ReportUsrGetTaskPointStatus(uiReqId, kNotAllowed, 0, total, 0);
        return COS_OK;
    }
    COS_LOG_INFO(CBAU_LOGSTR, "Get Task Point TaskId:%u", uiTaskId);
    Session s;
    const uint32_t ret =
        Meau_AUC_UsrGetTaskPoint(uiReqId, s.s, std::to_string(uiTaskId).c_str(), &Cbau_ProcTaskPointRsp, nullptr);
    if (ret != COS_OK) Cbau_ReportUsrGetTaskPointStatus(uiReqId, Meau_RetToErrCode(ret), 0, total, 0);
    return COS_OK;
}

uint32_t Cbau_ProcSyncPointRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    Reply r(uiReqId, pucBody);
    // Unparsable and codeless replies are dropped without a report. Failed requests report their
    // mapped code with the stored total.
    if (r.kind == Reply::kUnparsable || r.kind == Reply::kNoCode) {
        COS_LOG_WARN(CBAU_LOGSTR, "recv http code is %u ", r.uiRawCode);
        return COS_OK;
    }
    CheckSessionGone(r);
    uint32_t total = 0;
    {
        Locked lock;
        uint32_t t = 0;
        if (r.kind == Reply::kCode && r.uiRawCode == kOk && GetNum(r.Data(), "total_point", &t)) M().uiTotalPoint = t;
        total = M().uiTotalPoint;
    }
    Cbau_ReportSynTotalPoint(uiReqId, r.uiCode, total);
    return COS_OK;
}

uint32_t Cbau_SynTotalPoint(uint32_t uiReqId) {
    Session s;
    uint32_t total = 0;
    {
        Locked lock;
        total = M().uiTotalPoint;
    }
    // Refused outside user-system mode or without a session, and, unlike most refusals, also
    // returns COS_ERR.
    if (!FlagOn() || s.Empty()) {
        Cbau_ReportSynTotalPoint(uiReqId, kNotAllowed, total);
        return COS_ERR;
    }
    const uint32_t ret = Meau_AUC_UsrGetTatalPoint(uiReqId, s.s, &Cbau_ProcSyncPointRsp, nullptr);
    if (ret != COS_OK) Cbau_ReportSynTotalPoint(uiReqId, Meau_RetToErrCode(ret), total);
    return COS_OK;
}

// ---------------------------------------------------------------------------
// Member information
uint32_t Cbau_ProcSetUsrInfRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    Reply r(uiReqId, pucBody);
    // Unparsable and codeless replies are dropped without a report. A parsed reply's root-level ts
    // becomes the account stamp.
    if (r.kind == Reply::kUnparsable || r.kind == Reply::kNoCode) return COS_OK;
    if (r.kind == Reply::kCode) {
        Locked lock;
        GetText(r.pstRoot, "ts", M().aucAccountStamp);
    }
    Cbau_ReportSetUsrInf(uiReqId, r.uiCode);
    return COS_OK;
}

uint32_t Cbau_SetUsrInf(uint32_t uiReqId, const stru_CBAU_USR_INF *pstInf) {
    if (!Allowed(true) || pstInf == nullptr) {
        Cbau_ReportSetUsrInf(uiReqId, kNotAllowed);
        return COS_OK;
    }
    bool changed = false;
    {
        Locked lock;
        stru_CBAU_USR_INF &u = M().stUsrInf;
        // An empty incoming field never clears a stored one, and only a differing non-empty field
        // counts as a change. For example, stored nickname "a" with an empty incoming nickname
        // stays "a".
        auto take = [&](auto &dst, const char *src) {
            if (src[0] != '\0' && std::strncmp(dst, src, sizeof(dst) - 1) != 0) {
                std::snprintf(dst, sizeof(dst), "%s", src);
                changed = true;
            }
        };
        take(u.aucBirthday, pstInf->aucBirthday);
        take(u.aucProvice, pstInf->aucProvice);
        take(u.aucAddress, pstInf->aucAddress);
        take(u.aucNickname, pstInf->aucNickname);
        take(u.aucCity, pstInf->aucCity);
        take(u.aucCountry, pstInf->aucCountry);
        take(u.aucMid, pstInf->aucMid);
        if (u.uiMarried != pstInf->uiMarried) {
            u.uiMarried = pstInf->uiMarried;
            changed = true;
        }
        if (u.uiSex != pstInf->uiSex) {
            u.uiSex = pstInf->uiSex;
            changed = true;
        }
        M().ucSaveFlag = 1;
    }
    // With nothing changed, no request is sent and nothing is reported, though the save flag was
    // already set.
    if (!changed) return COS_OK;
    Session s;
    // The caller's whole struct is sent, including fields that did not change or were empty.
    const uint32_t ret = Meau_AUC_UsrUpdateExtension(uiReqId, s.s, pstInf->aucBirthday, pstInf->aucProvice,
                                                     pstInf->aucAddress, pstInf->aucNickname, pstInf->aucCity,
                                                     pstInf->aucCountry, pstInf->uiSex, pstInf->uiMarried,
                                                     &Cbau_ProcSetUsrInfRsp, nullptr);
    if (ret != COS_OK) Cbau_ReportSetUsrInf(uiReqId, Meau_RetToErrCode(ret));
    return ret;
}

// ---------------------------------------------------------------------------
// Peer CIDs
uint32_t Cbau_UsrAddPeerCid(uint32_t uiReqId, const stru_CBAU_PEER_INF *pstPeer) {
    // A null peer is the only case that returns without a report.
    if (pstPeer == nullptr) return COS_ERR_PARAM;
    const uint64_t cid = pstPeer->llCid;
    // Adding a peer does not need user-system mode. The check runs before the lock, because
    // Allowed may read the store.
    const bool allowed = Allowed(false);
    uint32_t status = 0;
    {
        Locked lock;
        uint32_t refuse = 0;
        // A full list and missing authorisation are refused alike with kNotAllowed, and a cid
        // already listed with 1303. The lock is released around the report and retaken for the
        // destructor.
        if (!allowed || M().uiPeerCount >= CBAU_PEER_MAX) {
            COS_LOG_ERR(CBAU_LOGSTR, "usr add peeer cid %llu err wait dev auther",
                        static_cast<unsigned long long>(cid));
            refuse = kNotAllowed;
        } else if (Cbau_FindPeerCidFromListByCid(cid) != nullptr) {
            COS_LOG_INFO(CBAU_LOGSTR, "usr add peeer cid %llu alread have", static_cast<unsigned long long>(cid));
            refuse = 1303;
        }
        if (refuse != 0) {
            Cbau_UnLock();
            Cbau_ReportUsrAddCidStatus(uiReqId, refuse);
            Cbau_Lock();
            return COS_OK;
        }
        stru_CBAU_CID_INF *p = Cbau_GetFreePeerNode();
        if (p == nullptr) {
            // A new zeroed node is marked used and appended, and the list owns it from then on.
            p = static_cast<stru_CBAU_CID_INF *>(COS_MALLOCCLR(sizeof(stru_CBAU_CID_INF)));
            if (p == nullptr) {
                COS_LOG_ERR(CBAU_LOGSTR, "cid %llu No Mem", static_cast<unsigned long long>(cid));
                return COS_ERR;
            }
            p->uiUsed = 1;
            Cbau_AddPeerNode(p);
        }
        ++M().uiPeerCount;
        p->llCid = cid;
        p->ucAddReport = 1;
        p->ucOpType = 1;
        p->ucDelReason = 0;
        p->uiBindReqId = 0;
        p->uiReqId = uiReqId;
        Copy(p->aucUsr, pstPeer->aucUsr);
        Copy(p->aucPasswd, pstPeer->aucPasswd);
        // When logged in the entry is ADDING: the node pass sends the add once the transport
        // reports the peer reachable. When logged out it is LOCALADD, and the transport status
        // alone completes it.
        p->uiCidStatus = M().uiLoginFlag == 1 ? EN_CBAU_CID_STATUS_ADDING : EN_CBAU_CID_STATUS_LOCALADD;
        status = p->uiCidStatus;
        M().ucSaveFlag = 1;
    }
    Mecf_AddKeyId(cid, 0);
    Mecf_ParamSet_PeerUser(cid, pstPeer->aucUsr, pstPeer->aucPasswd);
    uint32_t ret = 0;
    Subscribe(cid, pstPeer->aucUsr, pstPeer->aucPasswd, &ret);
    COS_LOG_INFO(CBAU_LOGSTR, "usr add cid %llu ReqId:%u status %u", static_cast<unsigned long long>(cid), uiReqId,
                 status);
    // Returns the subscribe result. The add's own result arrives later as a report on uiReqId.
    return ret;
}

uint32_t Cbau_ProcAddPeerCidRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    Reply r(uiReqId, pucBody);
    // An unparsable reply is dropped without a report, and the record keeps its request id and
    // child status.
    if (r.kind == Reply::kUnparsable) return COS_OK;
    CheckSessionGone(r);
    RegetAddrOnNoLink(r);
    bool update = false;
    bool found = false;
    {
        Locked lock;
        stru_CBAU_CID_INF *p = Cbau_FindPeerCidByReqId(uiReqId);
        found = p != nullptr;
        if (p != nullptr) {
            update = p->ucOpType == 2;
            if (r.kind == Reply::kNoCode) {
                // Not a success: the add stays due for the timer to send again.
                p->uiChildStatus = EN_CBAU_CHILD_REACHABLE;
            } else if (r.kind == Reply::kCode) {
                // Raw kOk, 1004 and 4101 all count as listed on the server: the entry becomes
                // ADDED, which the next node pass turns into SYNCED. Any kCode reply ends the
                // request.
                if (r.uiRawCode == kOk || r.uiRawCode == 1004 || r.uiRawCode == 4101) {
                    p->uiChildStatus = EN_CBAU_CHILD_ADDED;
                    p->uiInSysFlag = 1;
                }
                char ts[CBAU_TEXT_64] = {};
                // An empty ts leaves the list stamp as it was.
                if (GetText(r.pstRoot, "ts", ts) && ts[0] != '\0') Copy(M().aucCidListStamp, ts);
                p->uiReqId = 0;
            }
            p->ucAddReport = 0;
            p->ucUpdateReport = 0;
        }
    }
    // The result is reported as an update only when an update took over the add (op type 2).
    // Unknown request ids are reported as adds.
    if (found && update) Cbau_ReportUsrUpdateCidStatus(uiReqId, r.uiCode);
    else Cbau_ReportUsrAddCidStatus(uiReqId, r.uiCode);
    return COS_OK;
}

uint32_t Cbau_UsrUpdatePeerCid(uint32_t uiReqId, const stru_CBAU_PEER_INF *pstPeer) {
    if (pstPeer == nullptr) return COS_ERR_PARAM;
    if (!Allowed(false)) {
        Cbau_ReportUsrUpdateCidStatus(uiReqId, kNotAllowed);
        return COS_OK;
    }
    const uint64_t cid = pstPeer->llCid;
    enum { kNotListed, kSame, kAddCarries, kLocal, kSend } what = kNotListed;
    uint32_t cancel = 0;
    {
        Locked lock;
        stru_CBAU_CID_INF *p = Cbau_FindPeerCidFromListByCid(cid);
        if (p == nullptr) {
            what = kNotListed;
        } else if (std::strncmp(p->aucUsr, pstPeer->aucUsr, sizeof(p->aucUsr) - 1) == 0 &&
                   std::strncmp(p->aucPasswd, pstPeer->aucPasswd, sizeof(p->aucPasswd) - 1) == 0) {
            // The same credentials change nothing. Success is reported and the subscription is
            // refreshed.
            what = kSame;
        } else {
            // The pending request of this peer, add or earlier update, is cancelled after the
            // lock.
            cancel = p->uiReqId;
            // On an entry still being added, the update rides on the add with the new credentials.
            // The child status goes back to WAIT until the transport finds the peer reachable
            // again, and the result is reported as an update.
            if (p->uiCidStatus == EN_CBAU_CID_STATUS_ADDING) {
                p->uiChildStatus = EN_CBAU_CHILD_WAIT;
                p->ucUpdateReport = 1;
                p->ucOpType = 2;
                p->uiReqId = uiReqId;
                what = kAddCarries;
            } else if (p->uiInSysFlag == 0) {
                p->uiReqId = 0;
                what = kLocal;
            } else {
                // An entry on the server list becomes UPDATING and a request is sent with this id.
                p->uiCidStatus = EN_CBAU_CID_STATUS_UPDATING;
                p->uiReqId = uiReqId;
                what = kSend;
            }
            Copy(p->aucUsr, pstPeer->aucUsr);
            Copy(p->aucPasswd, pstPeer->aucPasswd);
            M().ucSaveFlag = 1;
        }
    }
    if (what == kNotListed || what == kSame || what == kLocal) Cbau_ReportUsrUpdateCidStatus(uiReqId, 0);
    if (what == kNotListed) return COS_OK;
    if (cancel != 0) Meau_CancelUsrNode(cancel);
    if (what == kSend) {
        Session s;
        const uint32_t ret = Meau_AUC_UsrUpdateZelCid(uiReqId, s.s, CidText(cid).c_str(), pstPeer->aucUsr,
                                                      pstPeer->aucPasswd, &Cbau_ProcUpdatePeerCidRsp, nullptr);
        if (ret != COS_OK) Cbau_ReportUsrUpdateCidStatus(uiReqId, Meau_RetToErrCode(ret));
    }
    // The store keeps the new credentials in every case but kSame.
    if (what != kSame) Mecf_ParamSet_PeerUser(cid, pstPeer->aucUsr, pstPeer->aucPasswd);
    Subscribe(cid, pstPeer->aucUsr, pstPeer->aucPasswd);
    COS_LOG_INFO(CBAU_LOGSTR, "update peer cid %llu usrname %s", static_cast<unsigned long long>(cid), "***");
    return COS_OK;
}

uint32_t Cbau_ProcUpdatePeerCidRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    Reply r(uiReqId, pucBody);
    if (r.kind == Reply::kUnparsable) return COS_OK;
    CheckSessionGone(r);
    RegetAddrOnNoLink(r);
    {
        Locked lock;
        stru_CBAU_CID_INF *p = Cbau_FindPeerCidByReqId(uiReqId);
        // Only kCode replies change the record. kOk makes it SYNCED and on the server; other codes
        // end the request and keep the status.
        if (p != nullptr && r.kind == Reply::kCode) {
            if (r.uiRawCode == kOk) {
                p->uiCidStatus = EN_CBAU_CID_STATUS_SYNCED;
                p->uiInSysFlag = 1;
            }
            GetText(r.pstRoot, "ts", M().aucCidListStamp);
            p->uiReqId = 0;
            M().ucSaveFlag = 1;
        }
        // Without "code" the update stays pending (status 1).
    }
    Cbau_ReportUsrUpdateCidStatus(uiReqId, r.uiCode);
    return COS_OK;
}

uint32_t Cbau_UsrDeletePeerCid(uint64_t llCid, uint32_t uiReqId) {
    if (!Allowed(false)) {
        Cbau_ReportUsrDeleteCidStatus(uiReqId, kNotAllowed);
        return COS_OK;
    }
    enum { kNotListed, kLocal, kSend } what = kNotListed;
    uint32_t cancel = 0;
    {
        Locked lock;
        stru_CBAU_CID_INF *p = Cbau_FindPeerCidFromListByCid(llCid);
        if (p != nullptr) {
            cancel = p->uiReqId;
            // A status above 10 is removed locally without any server request. Its store key is
            // removed after the lock.
            if (p->uiCidStatus > 10) {
                what = kLocal;
                p->uiUsed = 0;
                p->uiReqId = 0;
                p->llCid = 0;
                if (M().uiPeerCount > 0) --M().uiPeerCount;
                M().ucSaveFlag = 1;
            } else {
                // Other entries become DELETING with reason 0, a user request, so that the reply
                // reports to the caller.
                what = kSend;
                p->ucDelReason = 0;
                p->uiReqId = uiReqId;
                p->uiChildStatus = EN_CBAU_CHILD_DELSENT;
                p->uiCidStatus = EN_CBAU_CID_STATUS_DELETING;
            }
        }
    }
    if (what == kNotListed) {
        // A cid not in the list is reported with 3.
        Cbau_ReportUsrDeleteCidStatus(uiReqId, 3);
        return COS_OK;
    }
    if (cancel != 0) Meau_CancelUsrNode(cancel);
    if (what == kLocal) {
        Cbau_ReportUsrDeleteCidStatus(uiReqId, 0);
        Mecf_RmvKeyId(llCid);
    } else {
        Session s;
        const uint32_t ret =
            Meau_AUC_UsrDeleteZelCid(uiReqId, s.s, CidText(llCid).c_str(), &Cbau_ProcDeltePeerCidRsp, nullptr);
        // If the send fails, the request id is cleared so no reply is matched, and the record
        // stays DELETING.
        if (ret != COS_OK) {
            {
                Locked lock;
                if (stru_CBAU_CID_INF *p = Cbau_FindPeerCidByReqId(uiReqId)) p->uiReqId = 0;
            }
            Cbau_ReportUsrDeleteCidStatus(uiReqId, Meau_RetToErrCode(ret));
        }
    }
    // The subscription is removed for every listed cid, whether deleted locally or on the server.
    Tras_RmvSubInfo(llCid);
    COS_LOG_INFO(CBAU_LOGSTR, "delete peer cid %llu", static_cast<unsigned long long>(llCid));
    return COS_OK;
}

uint32_t Cbau_ProcDeltePeerCidRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    Reply r(uiReqId, pucBody);
    if (r.kind == Reply::kUnparsable) return COS_OK;
    CheckSessionGone(r);
    RegetAddrOnNoLink(r);
    uint64_t cid = 0;
    uint32_t reason = 0;
    uint32_t code = r.uiCode;
    bool removeKey = false;
    bool report = true;
    {
        Locked lock;
        stru_CBAU_CID_INF *p = Cbau_FindPeerCidByReqId(uiReqId);
        // A reply whose request id is no longer in the list is dropped without a report.
        if (p == nullptr) {
            COS_LOG_WARN(CBAU_LOGSTR, "can not find the requstid %u", uiReqId);
            return COS_OK;
        }
        cid = p->llCid;
        reason = p->ucDelReason;
        if (r.kind == Reply::kFailed) {
            removeKey = true;
            // Deletes started by the timer (reason 1 or 2) report nothing when the request fails.
            report = reason == 0;
            // An entry never on the server is released when its delete fails. One on the server
            // stays DELETING with child WAIT, for a later send.
            if (p->uiInSysFlag == 0) {
                p->llCid = 0;
                p->uiUsed = 0;
                p->uiReqId = 0;
                if (M().uiPeerCount > 0) --M().uiPeerCount;
                M().ucSaveFlag = 1;
            } else {
                // Stays in status 3; the delete is sent again later.
                p->uiReqId = 0;
                p->uiChildStatus = EN_CBAU_CHILD_WAIT;
            }
        } else if (r.kind == Reply::kNoCode) {
            // Not a success: stays in status 3 for the timer's retry.
            p->uiReqId = 0;
            p->uiChildStatus = EN_CBAU_CHILD_WAIT;
            report = reason == 0;
        } else {
            const uint32_t c = r.uiRawCode;
            // Example: raw 1004 or 2301 is reported as 0 and clears uiInSysFlag, while raw 2208
            // (kSessionGone) or 2150 keeps its mapped code. Every kCode reply frees the record.
            if (c == kOk || c == 1004 || (c > 2200 && c != kSessionGone)) {
                p->uiInSysFlag = 0;
                code = 0;
            }
            GetText(r.pstRoot, "ts", M().aucCidListStamp);
            p->uiReqId = 0;
            p->uiCidStatus = 0;
            p->uiUsed = 0;
            p->llCid = 0;
            if (M().uiPeerCount > 0) --M().uiPeerCount;
            M().ucSaveFlag = 1;
            removeKey = true;
        }
    }
    if (removeKey && cid != 0) Mecf_RmvKeyId(cid);
    if (!report) return COS_OK;
    // Reasons 1 (bind check) and 2 (removed) report their own events, and only for a kCode reply.
    // Everything else reports the delete status.
    if (r.kind == Reply::kCode && reason == 1) {
        Cbau_ReportUsrBindCidRemoveStatus(cid);
    } else if (r.kind == Reply::kCode && reason == 2) {
        Cbau_ReportUsrNoRightCidRemoveStatus(cid);
    } else {
        Cbau_ReportUsrDeleteCidStatus(uiReqId, code);
    }
    return COS_OK;
}

uint32_t Cbau_UsrFreshPeerCidlist(uint32_t uiReqId) {
    if (!Allowed(false)) {
        Cbau_ReportUsrSyncCidListStatus(uiReqId, kNotAllowed);
        return COS_OK;
    }
    const uint32_t now = Cbau_MonoSecs();
    bool soon = false;
    char stamp[CBAU_TEXT_64] = {};
    {
        Locked lock;
        stru_CBAU_MGR &m = M();
        // Example: last refresh at 100 s and now 115 s gives 15 < kRefreshGapS, so the refresh is
        // refused. A refresh still pending, or not being logged in, is refused too.
        if ((m.uiLastFreshTime != 0 && now - m.uiLastFreshTime < kRefreshGapS) || m.uiFreshReqId != 0 || m.ucFreshStep != 0 ||
            m.uiLoginFlag == 0) {
            // A refused refresh still makes the local subscription due and is reported as 0.
            m.ucSubscribe = 1;
            soon = true;
            COS_LOG_INFO(CBAU_LOGSTR, "Fresh Cid List:%u interval too small %u logflag %u", uiReqId,
                         now - m.uiLastFreshTime, m.uiLoginFlag);
        } else {
            m.uiLastFreshTime = now;
            // The user's id in uiFreshReqId tells this reply apart from the timer's syncs.
            // ucSyncCnt 250 also restarts the timer sync's wait.
            m.ucFreshStep = 2;
            m.ucSyncCnt = 250;
            m.uiFreshReqId = uiReqId;
            Copy(stamp, m.aucCidListStamp);
        }
    }
    if (soon) {
        Cbau_ReportUsrSyncCidListStatus(uiReqId, 0);
        return COS_OK;
    }
    Session s;
    const uint32_t ret = Meau_AUC_UsrSyncZelCidList(uiReqId, s.s, stamp, &Cbau_ProcSyncCidlistRsp, nullptr);
    COS_LOG_INFO(CBAU_LOGSTR, "usr Fresh Cid List:%u", uiReqId);
    // A failed send undoes the throttle and the pending id, so the user can retry at once.
    if (ret != COS_OK) {
        {
            Locked lock;
            M().ucFreshStep = 0;
            M().uiLastFreshTime = 0;
            M().uiFreshReqId = 0;
        }
        Cbau_ReportUsrSyncCidListStatus(uiReqId, Meau_RetToErrCode(ret));
    }
    return COS_OK;
}

// ---------------------------------------------------------------------------
// CIDs on the info server
namespace {
uint32_t BindZel(uint64_t llCid, uint32_t uiReqId, bool bind) {
    Reporter report = bind ? &Cbau_ReportBinZelCid : &Cbau_ReportUnBinZelCid;
    if (!Allowed(true)) return report(uiReqId, kNotAllowed), COS_OK;
    uint32_t cancel = 0;
    char mid[CBAU_TEXT_64] = {};
    {
        Locked lock;
        stru_CBAU_CID_INF *p = Cbau_FindPeerCidFromListByCid(llCid);
        if (p == nullptr) {
            Cbau_UnLock();
            // A cid not in the list is reported with 1001.
            report(uiReqId, 1001);
            Cbau_Lock();
            return COS_OK;
        }
        // Only one bind request is tracked per peer; an earlier bind or unbind is cancelled after
        // the lock.
        cancel = p->uiBindReqId;
        p->uiBindReqId = 0;
        Copy(mid, M().aucMid);
    }
    if (cancel != 0) Meau_CancelUsrNode(cancel);
    const uint32_t ret = bind ? Meau_INF_BindCid(uiReqId, llCid, mid, &Cbau_ProcBindZelCidRsp, nullptr)
                              : Meau_INF_UnBindCid(uiReqId, llCid, mid, &Cbau_ProcUnBindZelCidRsp, nullptr);
    if (ret != COS_OK) {
        report(uiReqId, Meau_RetToErrCode(ret));
        return COS_OK;
    }
    Locked lock;
    // Looked up again because the list may have changed while unlocked. If the peer is gone, the
    // reply finds no record and only reports.
    if (stru_CBAU_CID_INF *p = Cbau_FindPeerCidFromListByCid(llCid)) p->uiBindReqId = uiReqId;
    return COS_OK;
}

uint32_t BindZelRsp(uint32_t uiReqId, const char *body, bool bind) {
    Reply r(uiReqId, body);
    // Only unbind replies check for kSessionGone.
    if (!bind) CheckSessionGone(r);
    // An unreadable reply is no success: it reports 2 and leaves the bind mid.
    const uint32_t code = r.uiCode;
    uint64_t cid = 0;
    char mid[CBAU_TEXT_64] = {};
    {
        Locked lock;
        ForEachPeer([&](stru_CBAU_CID_INF *p) {
            if (p->uiUsed == 1 && p->uiBindReqId == uiReqId && uiReqId != 0) {
                p->uiBindReqId = 0;
                cid = p->llCid;
            }
        });
        if (bind) Copy(mid, M().aucMid);
    }
    // On success the peer's bind mid in the store becomes the own mid for a bind, and an empty
    // text for an unbind, since mid stays empty there.
    if (code == 0 && cid != 0) Mecf_ParamSet_BindMid(cid, mid);
    (bind ? &Cbau_ReportBinZelCid : &Cbau_ReportUnBinZelCid)(uiReqId, code);
    return COS_OK;
}
}  // namespace

uint32_t Cbau_BindZelCid(uint64_t llCid, uint32_t uiReqId) { return BindZel(llCid, uiReqId, true); }
uint32_t Cbau_UnBindZelCid(uint64_t llCid, uint32_t uiReqId) { return BindZel(llCid, uiReqId, false); }
uint32_t Cbau_ProcBindZelCidRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    return BindZelRsp(uiReqId, pucBody, true);
}
uint32_t Cbau_ProcUnBindZelCidRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    return BindZelRsp(uiReqId, pucBody, false);
}

// ---------------------------------------------------------------------------
// Test e-mail, business transfer, account of a mid
namespace {
// An unreadable reply or one without "code" maps the value 0.
uint32_t CodeOrZero(const Reply &r) {
    // Example: an unparsable body is reported as Meau_ServerCodeToErrCode(0) instead of
    // kUnreadable.
    return r.kind == Reply::kCode || r.kind == Reply::kFailed ? r.uiCode : Meau_ServerCodeToErrCode(0);
}
}  // namespace

uint32_t Cbau_ProcSendTestEmailRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    Reply r(uiReqId, pucBody);
    Cbau_ReportSendTestEmaiStatus(uiReqId, CodeOrZero(r));
    return COS_OK;
}

uint32_t Cbau_SendTestEmail(const char *pucEmail, const char *const *ppucParams, uint32_t uiCount, uint32_t uiReqId) {
    // A null address is reported with 3.
    if (pucEmail == nullptr) return Cbau_ReportSendTestEmaiStatus(uiReqId, 3), COS_OK;
    ReportSend(Meau_MSG_SendEmail(uiReqId, pucEmail, 5, ppucParams, uiCount, &Cbau_ProcSendTestEmailRsp, nullptr),
               uiReqId, &Cbau_ReportSendTestEmaiStatus);
    return COS_OK;
}

namespace {
// Allocated per request and passed as the client's user data. It is freed by the reply handler, or
// here when the send fails.
struct TransferCids {
    uint64_t from;
    uint64_t to;
};
}  // namespace

uint32_t Cbau_ProcTransferRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *pvUserData) {
    Reply r(uiReqId, pucBody);
    auto *cids = static_cast<TransferCids *>(pvUserData);
    // Only a raw kOk flags both cids as changed, the target first.
    if (cids != nullptr && r.kind == Reply::kCode && r.uiRawCode == kOk) {
        Cbau_SetBussChgFlag(cids->to);
        Cbau_SetBussChgFlag(cids->from);
    }
    delete cids;
    Cbau_ReportTransferStatus(uiReqId, CodeOrZero(r));
    return COS_OK;
}

uint32_t Cbau_TransferBusiness(uint64_t llFromCid, uint64_t llToCid, uint32_t uiReqId) {
    const char *addr = Mecf_ParamGet_InfoAddr(llFromCid);
    std::string url = addr != nullptr ? addr : "";
    // Without an info address nothing is sent and nothing is reported.
    if (url.empty()) return COS_OK;
    auto *cids = new TransferCids{llFromCid, llToCid};
    const uint32_t ret =
        Meau_INF_TransferBusiness(uiReqId, llFromCid, url.c_str(), llToCid, &Cbau_ProcTransferRsp, cids);
    if (ret != COS_OK) {
        delete cids;
        Cbau_ReportTransferStatus(uiReqId, Meau_RetToErrCode(ret));
    }
    return COS_OK;
}

uint32_t Cbau_ProcGetAccountByMidRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    Reply r(uiReqId, pucBody);
    char account[CBAU_TEXT_128] = {};
    char mobile[CBAU_TEXT_32] = {};
    bool hasMobile = false;
    if (r.kind == Reply::kCode && r.uiRawCode == kOk) {
        GetText(r.Data(), "account", account);
        hasMobile = GetText(r.Data(), "mobile", mobile);
    }
    // Without a mobile, null is passed. The account stays empty unless a kOk reply had one.
    Cbau_ReportGetCidBindAccountInf(uiReqId, CodeOrZero(r), account, hasMobile ? mobile : nullptr);
    return COS_OK;
}

uint32_t Cbau_GetCidBindAccountInf(const char *pucMid, uint32_t uiReqId) {
    if (pucMid == nullptr || pucMid[0] == '\0') {
        Cbau_ReportGetCidBindAccountInf(uiReqId, 3, nullptr, nullptr);
        return COS_OK;
    }
    const uint32_t ret = Meau_AUC_UsrGetAccoutByMid(uiReqId, pucMid, &Cbau_ProcGetAccountByMidRsp, nullptr);
    if (ret != COS_OK) Cbau_ReportGetCidBindAccountInf(uiReqId, Meau_RetToErrCode(ret), nullptr, nullptr);
    return COS_OK;
}

// ---------------------------------------------------------------------------
// Local getters and setters
uint32_t Cbau_SetMemoryUsrPasswdFlag(uint32_t uiFlag) {
    if (!FlagOn()) return COS_ERR;
    Locked lock;
    M().uiMemPwdFlag = uiFlag;
    M().ucSaveFlag = 1;
    COS_LOG_INFO(CBAU_LOGSTR, "cbau save mempawwwd flag %u ", uiFlag);
    return COS_OK;
}

uint32_t Cbau_SetAutoLoginFlag(uint32_t uiFlag) {
    if (!FlagOn()) return COS_ERR;
    Locked lock;
    M().uiBAutoLogin = uiFlag;
    // Setting auto-login, to any value, also turns on password memory.
    M().uiMemPwdFlag = 1;
    M().ucSaveFlag = 1;
    COS_LOG_INFO(CBAU_LOGSTR, "cbau save auto login %u ", uiFlag);
    return COS_OK;
}

uint32_t Cbau_SetUsrSessionId(const char *pucSessionId) {
    if (!FlagOn()) {
        COS_LOG_WARN(CBAU_LOGSTR, "have not use systerm ");
        return COS_ERR;
    }
    if (pucSessionId == nullptr || pucSessionId[0] == '\0') return COS_ERR_PARAM;
    Locked lock;
    stru_CBAU_MGR &m = M();
    // An existing session is never replaced; the call is refused instead.
    if (m.aucSessionId[0] != '\0') {
        COS_LOG_WARN(CBAU_LOGSTR, "local have sessionid ");
        return COS_ERR;
    }
    Copy(m.aucSessionId, pucSessionId);
    // A session set this way behaves like an auto-login start: the session check, auto-login and
    // address query all become due.
    m.ucSessionStep = 1;
    m.uiBAutoLogin = 1;
    m.uiLoginFlag = 1;
    m.ucRegetAddrStep = 1;
    COS_LOG_INFO(CBAU_LOGSTR, "set local sessionid %s", "***");
    return COS_OK;
}

uint32_t Cbau_GetUsrLoginInf(char *pucAccount, char *pucPasswd, uint32_t *puiType, uint32_t *puiMemPwdFlag,
                             uint32_t *puiAutoLogin) {
    if (!FlagOn()) return COS_ERR;
    Locked lock;
    const stru_CBAU_MGR &m = M();
    // The caller's buffers must hold CBAU_TEXT_128 bytes for the account and CBAU_TEXT_64 bytes
    // for the password.
    if (pucAccount != nullptr) std::snprintf(pucAccount, CBAU_TEXT_128, "%s", m.aucAccount);
    if (puiType != nullptr) *puiType = m.uiType;
    if (puiMemPwdFlag != nullptr) {
        // *puiMemPwdFlag is both input and output: 1 on input asks for the password, and on output
        // it holds the stored flag.
        const uint32_t want = *puiMemPwdFlag;
        *puiMemPwdFlag = m.uiMemPwdFlag;
        if (pucPasswd != nullptr && want == 1) std::snprintf(pucPasswd, CBAU_TEXT_64, "%s", m.aucPasswd);
    }
    if (puiAutoLogin != nullptr) *puiAutoLogin = m.uiBAutoLogin;
    return COS_OK;
}

uint32_t Cbau_GetUsrInf(stru_CBAU_USR_INF *pstInf) {
    if (pstInf == nullptr || !FlagOn()) return COS_ERR;
    Locked lock;
    *pstInf = M().stUsrInf;
    return COS_OK;
}

uint32_t Cbau_GetUsrSessionId(const char **ppucSessionId) {
    if (ppucSessionId == nullptr || !FlagOn()) return COS_ERR;
    Locked lock;
    // Returns a pointer into the record's aucSessionOut buffer, which the next call overwrites.
    // Cbau_GetUsrMid works the same way with aucMidOut.
    Copy(M().aucSessionOut, M().aucSessionId);
    *ppucSessionId = M().aucSessionOut;
    return COS_OK;
}

uint32_t Cbau_GetUsrMid(const char **ppucMid) {
    if (ppucMid == nullptr || !FlagOn()) return COS_ERR;
    Locked lock;
    Copy(M().aucMidOut, M().aucMid);
    *ppucMid = M().aucMidOut;
    return COS_OK;
}

uint32_t Cbau_GetAdvertFlag(uint32_t *puiFlag) {
    if (puiFlag == nullptr || !FlagOn()) return COS_ERR;
    Locked lock;
    *puiFlag = M().uiAdvertFlag != 1 ? 1 : 0;
    return COS_OK;
}

uint32_t Cbau_GetUsrTotalPoint(uint32_t *puiPoint) {
    if (puiPoint == nullptr || !FlagOn()) return COS_ERR;
    Locked lock;
    *puiPoint = M().uiTotalPoint;
    COS_LOG_INFO(CBAU_LOGSTR, "total Point %u ", *puiPoint);
    return COS_OK;
}

uint32_t Cbau_GetShareUrl(char *pucUrl, uint32_t uiSize) {
    if (pucUrl == nullptr || uiSize == 0 || !FlagOn()) return COS_ERR;
    Locked lock;
    // Truncated to uiSize-1 characters, always terminated.
    std::snprintf(pucUrl, uiSize, "%s", M().aucShareUrl);
    return COS_OK;
}

uint32_t Cbau_GetPeerCidlist(stru_CBAU_PEER_INF **ppstList, uint32_t *puiCount) {
    if (!FlagOn() || puiCount == nullptr || ppstList == nullptr) return COS_ERR;
    Locked lock;
    // Sized for every node plus one. Unused and DELETING records are skipped, so n may be smaller.
    // The caller frees the array with COS_FREE, and n 0 gives null.
    auto *arr = static_cast<stru_CBAU_PEER_INF *>(
        COS_MALLOCCLR(sizeof(stru_CBAU_PEER_INF) * (static_cast<size_t>(M().stPeerList.uiCount) + 1)));
    if (arr == nullptr) return COS_ERR;
    uint32_t n = 0;
    ForEachPeer([&](stru_CBAU_CID_INF *p) {
        if (p->uiUsed != 1 || p->uiCidStatus == EN_CBAU_CID_STATUS_DELETING) return;
        stru_CBAU_PEER_INF &e = arr[n++];
        Copy(e.aucUsr, p->aucUsr);
        Copy(e.aucPasswd, p->aucPasswd);
        e.uiInSysFlag = p->uiInSysFlag;
        e.llCid = p->llCid;
        COS_LOG_DBG(CBAU_LOGSTR, "get Peer Cid %llu", static_cast<unsigned long long>(p->llCid));
    });
    COS_LOG_INFO(CBAU_LOGSTR, "get cid list cnt %u ", n);
    if (n == 0) {
        COS_FREE(arr);
        arr = nullptr;
    }
    *ppstList = arr;
    *puiCount = n;
    return COS_OK;
}

uint32_t Cbau_GetCidBindFlag(uint64_t llCid, uint32_t *puiFlag) {
    if (puiFlag == nullptr || !Allowed(true)) return COS_ERR;
    const char *mid = Mecf_ParamGet_BindMid(llCid);
    *puiFlag = mid != nullptr && mid[0] != '\0' ? 1 : 0;
    return COS_OK;
}

uint32_t Cbau_GetRequestId(uint32_t *puiReqId) {
    if (puiReqId == nullptr) return COS_ERR;
    *puiReqId = Meau_GetOneEventId();
    // 0 is not a valid request id.
    return *puiReqId == 0 ? COS_ERR : COS_OK;
}

uint32_t Cbau_CancelRequest(uint32_t uiReqId) { return Meau_CancelUsrNode(uiReqId); }

uint32_t Cbau_SetBussChgFlag(uint64_t llCid) {
    constexpr uint32_t kBusChanged = 844;
    COS_LOG_INFO(CBAU_LOGSTR, "[%llu] chang flag %u ", static_cast<unsigned long long>(llCid), kBusChanged);
    return Tras_SetUpdateState(llCid, kBusChanged);
}

// ---------------------------------------------------------------------------
// The timer: one tick a second keeps the session, the account and the peer
// list in step with the user-system server. Each step is a small state
// machine (1 due, 2 waiting with a countdown in ticks); the lock is held to
// change the record and released around every request and report.
namespace {

// All counts here are in timer ticks. kWaitReply is how long a step waits before it sends again;
// kWaitAddr and kWaitUnreadable are the waits after an address query and after an unparsable
// reply.
constexpr uint32_t kWaitReply = 250;  // longest wait for a reply
constexpr uint32_t kWaitAddr = 60;
constexpr uint32_t kWaitUnreadable = 30;
constexpr uint32_t kBindCheckGap = 60;
// Registration follow-up: kRegistQuery ticks for a status reply, then kRegistRetry ticks before
// the next query.
constexpr uint32_t kRegistQuery = 40;
constexpr uint32_t kRegistRetry = 5;
// kDeviceGone and kPeerRemoved are reported for removed peers. kTimedOut ends a registration
// follow-up, and kGiveUp is the address query's final result.
constexpr uint32_t kDeviceGone = 1204;
constexpr uint32_t kPeerRemoved = 2102;
constexpr uint32_t kTimedOut = 2002;
constexpr uint32_t kGiveUp = 9999;

// Waits after failures grow by 5 s each time; the cap keeps an unreachable
// server from being asked ever faster when a narrow counter would wrap.
uint32_t BackOff(uint32_t &retry) {
    // Example: retry 0 gives 5 ticks, 1 gives 10, 48 gives 245, and 49 or more gives kWaitReply
    // (250). retry stops growing at kWaitReply.
    const uint32_t wait = retry >= (kWaitReply - 5) / 5 ? kWaitReply : retry * 5 + 5;
    if (retry < kWaitReply) ++retry;
    return wait;
}

// Credentials copied under the lock for use after it. The destructor wipes both copies.
struct Digest {
    uint64_t cid;
    std::string usr;
    std::string pwd;
    ~Digest() {
        Wipe(usr.data(), usr.size());
        Wipe(pwd.data(), pwd.size());
    }
};

void SendDelete(uint64_t cid, uint32_t reqId) {
    Session s;
    // The send result is ignored. The reply handler finds the record by request id.
    Meau_AUC_UsrDeleteZelCid(reqId, s.s, CidText(cid).c_str(), &Cbau_ProcDeltePeerCidRsp, nullptr);
}

void ProcRegist() {
    uint32_t sendId = 0;
    char mid[CBAU_TEXT_64] = {};
    bool report = false;
    uint32_t reportId = 0;
    uint32_t code = 0;
    {
        Locked lock;
        stru_CBAU_MGR &m = M();
        if (m.ucRegistStep == 0) return;
        // The total count falls on every tick, whatever the step.
        if (m.ucRegistTotalCnt > 0) --m.ucRegistTotalCnt;
        bool reached = false;
        switch (m.ucRegistStep) {
            case 1:
                if (m.ucRegistQueryCnt > 0) --m.ucRegistQueryCnt;
                // Example: after a successful registration (count 3) the status query goes out on
                // the third tick, and the step then waits kRegistQuery ticks.
                if (m.ucRegistQueryCnt == 0) {
                    reached = true;
                    sendId = m.uiRegistReqId;
                    Copy(mid, m.aucMid);
                    m.ucRegistStep = 2;
                    m.ucRegistQueryCnt = kRegistQuery;
                }
                break;
            case 2:
                if (m.ucRegistQueryCnt > 0) --m.ucRegistQueryCnt;
                if (m.ucRegistQueryCnt == 0) {
                    reached = true;
                    m.ucRegistStep = 1;
                    m.ucRegistQueryCnt = kRegistRetry;
                }
                break;
            case 3:
            case 4:
                report = true;
                reportId = m.uiRegistReqId;
                // Step 3 reports kOk and step 4 reports 0, and either ends the follow-up.
                code = m.ucRegistStep == 3 ? kOk : 0;
                m.ucRegistStep = 0;
                m.uiRegistReqId = 0;
                break;
            default:
                break;
        }
        // The timeout fires only in a tick that neither sent a query nor changed step. Example: 30
        // ticks after the registration reply with no final status, kTimedOut is reported.
        if (!report && !reached && m.ucRegistTotalCnt == 0) {
            report = true;
            reportId = m.uiRegistReqId;
            code = kTimedOut;
            m.ucRegistStep = 0;
            m.uiRegistReqId = 0;
        }
    }
    if (sendId != 0) Meau_AUC_UsrGetRegstStatus(sendId, mid, &Cbau_ProcRegstStatusRsp, nullptr);
    if (report) Cbau_ReportUsrRegistStatus(reportId, code);
}

void ProcCheckBindInterVal() {
    std::vector<std::pair<uint64_t, uint32_t>> dels;
    {
        Locked lock;
        stru_CBAU_MGR &m = M();
        if (m.ucBindCheckCnt > 0) --m.ucBindCheckCnt;
        if (m.ucBindCheckCnt != 0) return;
        m.ucBindCheckCnt = kBindCheckGap;
        // Without an own mid there is nothing to compare.
        if (m.aucMid[0] == '\0') return;
        ForEachPeer([&](stru_CBAU_CID_INF *p) {
            if (p->uiUsed == 0 || p->uiCidStatus == EN_CBAU_CID_STATUS_DELETING) return;
            const char *bind = Mecf_ParamGet_BindMid(p->llCid);
            // A peer with no bind mid, or one whose first 63 characters match the own mid, is
            // kept.
            if (bind == nullptr || bind[0] == '\0' || std::strncmp(bind, m.aucMid, 63) == 0) return;
            COS_LOG_INFO(CBAU_LOGSTR, "own mid %.4s", m.aucMid);
            p->uiCidStatus = EN_CBAU_CID_STATUS_DELETING;
            p->ucDelReason = 1;
            p->uiChildStatus = EN_CBAU_CHILD_DELSENT;
            // Each mismatched peer gets a new request id, reason 1 and DELSENT, so the delete
            // reply reports a bind removal. The subscription and the delete request follow after
            // the lock.
            p->uiReqId = Meau_GetOneEventId();
            dels.emplace_back(p->llCid, p->uiReqId);
        });
    }
    for (const auto &d : dels) {
        Tras_RmvSubInfo(d.first);
        SendDelete(d.first, d.second);
    }
}

void SubLocalCidList() {
    std::vector<Digest> subs;
    {
        Locked lock;
        // Runs only when a login, a start or a refused refresh has set ucSubscribe.
        if (M().ucSubscribe != 1) return;
        ForEachPeer([&](stru_CBAU_CID_INF *p) {
            if (p->uiUsed == 0 || p->uiCidStatus == EN_CBAU_CID_STATUS_DELETING ||
                p->uiCidStatus == EN_CBAU_CID_STATUS_REMOVE)
                return;
            subs.push_back(Digest{p->llCid, p->aucUsr, p->aucPasswd});
        });
        // Cleared under the lock before the work, so a flag set meanwhile runs again on the next
        // tick.
        M().ucSubscribe = 0;
    }
    for (const auto &d : subs) {
        Subscribe(d.cid, d.usr.c_str(), d.pwd.c_str());
        Mecf_ParamSet_PeerUser(d.cid, d.usr.c_str(), d.pwd.c_str());
    }
}

// A step of states 1 (due) and 2 (waiting): true when its request is due now.
bool StepDue(uint8_t &step, uint32_t &cnt) {
    // Step 2 counts down and returns to 1 at zero, resending kWaitReply ticks after the last send.
    // Step 1 becomes 2 and returns true once. Steps 0 and 3 are left to their owners.
    if (step == 2) {
        if (cnt > 0) --cnt;
        if (cnt == 0) step = 1;
        return false;
    }
    if (step != 1) return false;
    step = 2;
    cnt = kWaitReply;
    return true;
}

void ProcSession() {
    char stamp[CBAU_TEXT_64] = {};
    {
        Locked lock;
        if (!StepDue(M().ucSessionStep, M().ucSessionCnt)) return;
        Copy(stamp, M().aucAutherStamp);
    }
    Session s;
    // A fresh event id is used for each send. The reply is matched through the record's steps, not
    // through the id.
    Meau_AUC_AutherSession(Meau_GetOneEventId(), s.s, stamp, &Cbau_ProcAutherSessionRsp, nullptr);
}

void ProcRefresh() {
    {
        Locked lock;
        if (!StepDue(M().ucRefreshStep, M().ucRefreshCnt)) return;
    }
    // The request names the device's own cid as decimal text.
    const uint64_t own = Mecf_ParamGet_Cid();
    Session s;
    Meau_AUC_UsrReFresh(Meau_GetOneEventId(), CidText(own).c_str(), s.s, &Cbau_ProcRefreshUsrRsp, nullptr);
}

void ProcQueryAcc() {
    char stamp[CBAU_TEXT_64] = {};
    {
        Locked lock;
        if (!StepDue(M().ucQueryAccStep, M().ucQueryAccCnt)) return;
        Copy(stamp, M().aucAccountStamp);
    }
    Session s;
    Meau_AUC_QuerySessionAccount(Meau_GetOneEventId(), s.s, stamp, &Cbau_ProcQueryAccountInfRsp, nullptr);
}

void ProcSync() {
    bool apply = false;
    bool send = false;
    bool applyFresh = false;
    char stamp[CBAU_TEXT_64] = {};
    {
        Locked lock;
        stru_CBAU_MGR &m = M();
        // Does nothing while neither the timer's sync nor a user refresh is active.
        if (m.ucSyncStep == 0 && m.ucFreshStep == 0) return;
        // Step 3 means ProcSyncCidlistRsp has marked the records. The result is applied here on
        // the timer thread, with user flag 0.
        if (m.ucSyncStep == 3) {
            apply = true;
            m.ucSyncStep = 0;
        } else if (StepDue(m.ucSyncStep, m.ucSyncCnt)) {
            send = true;
            Copy(stamp, m.aucCidListStamp);
        }
        // A user refresh that has finished is applied with user flag 1, which reports to the
        // user's request.
        if (m.ucFreshStep == 3) {
            applyFresh = true;
            m.ucFreshStep = 0;
        }
    }
    if (apply) Cbau_ProcCidListSyncResult(0);
    if (send) {
        Session s;
        Meau_AUC_UsrSyncZelCidList(Meau_GetOneEventId(), s.s, stamp, &Cbau_ProcSyncCidlistRsp, nullptr);
    }
    if (applyFresh) Cbau_ProcCidListSyncResult(1);
}

// One deferred action of the node pass, run after the lock. Credentials are copied only for kAdd
// and wiped by the destructor.
struct NodeAct {
    enum { kDelete, kAdd, kReportAdd, kReportUpdate } kind;
    uint64_t cid;
    uint32_t reqId;
    uint32_t code;
    std::string usr;
    std::string pwd;
    ~NodeAct() {
        Wipe(usr.data(), usr.size());
        Wipe(pwd.data(), pwd.size());
    }
};

void ProcCidNodeChgFlag() {
    std::vector<NodeAct> acts;
    std::vector<std::pair<uint64_t, uint32_t>> gone;
    {
        Locked lock;
        stru_CBAU_MGR &m = M();
        // Runs only while changes are unhandled. ucNodeProcCnt rises by one per pass with no entry
        // being added, so three changes take three passes.
        if (m.ucNodeChgCnt == m.ucNodeProcCnt) return;
        bool adding = false;
        uint32_t n = 0;
        ForEachPeer([&](stru_CBAU_CID_INF *p) {
            if (p->uiUsed == 0) return;
            // Logs on the 2nd, 22nd, 42nd... used record of a pass.
            if (++n % 20 == 2)
                COS_LOG_INFO(CBAU_LOGSTR, "proc node chg uiNodeCnt = %u %u", static_cast<uint32_t>(m.ucNodeProcCnt),
                             static_cast<uint32_t>(m.ucNodeChgCnt));
            switch (p->uiCidStatus) {
                case EN_CBAU_CID_STATUS_REMOVE: {
                    const uint32_t code = p->uiChildStatus == EN_CBAU_CHILD_GONE ? kDeviceGone : kPeerRemoved;
                    // The peer's old request is cancelled, and its subscription and store key
                    // removed, after the lock.
                    gone.emplace_back(p->llCid, p->uiReqId);
                    // With no report pending, the peer is deleted from the server list with reason
                    // 2: it gets a new id, becomes DELETING with DELSENT, and the delete reply
                    // reports a no-right removal.
                    if (p->ucAddReport == 0 && p->ucUpdateReport == 0) {
                        p->ucDelReason = 2;
                        p->uiReqId = Meau_GetOneEventId();
                        p->uiCidStatus = EN_CBAU_CID_STATUS_DELETING;
                        p->uiChildStatus = EN_CBAU_CHILD_DELSENT;
                        acts.push_back(NodeAct{NodeAct::kDelete, p->llCid, p->uiReqId, 0, {}, {}});
                    }
                    const bool addPending = p->ucAddReport == 1;
                    // A pending add ends here with kDeviceGone or kPeerRemoved, and the count is
                    // lowered because the entry never reached the list.
                    if (addPending) {
                        acts.push_back(NodeAct{NodeAct::kReportAdd, p->llCid, p->uiReqId, code, {}, {}});
                        p->ucAddReport = 0;
                        if (m.uiPeerCount > 0) --m.uiPeerCount;
                    }
                    if (p->ucUpdateReport == 1) {
                        acts.push_back(NodeAct{NodeAct::kReportUpdate, p->llCid, p->uiReqId, code, {}, {}});
                        p->ucUpdateReport = 0;
                    }
                    // An add that never reached the server's list ends with its
                    // report: the record goes with the count, so a later pass
                    // neither deletes it from the server nor counts it again.
                    if (addPending) {
                        p->uiUsed = 0;
                        p->llCid = 0;
                        p->uiReqId = 0;
                    }
                    m.ucSaveFlag = 1;
                    break;
                }
                case EN_CBAU_CID_STATUS_LOCALADD:
                    // A local entry found reachable becomes LOCALREACH, and ProcCidListSyncResult
                    // later promotes it to ADDING.
                    if (p->uiChildStatus == EN_CBAU_CHILD_REACHABLE) {
                        p->uiCidStatus = EN_CBAU_CID_STATUS_LOCALREACH;
                        p->uiChildStatus = EN_CBAU_CHILD_WAIT;
                        m.ucSaveFlag = 1;
                    }
                    break;
                case EN_CBAU_CID_STATUS_ADDING:
                    // While any entry is being added the processed count does not move, so the
                    // pass repeats every tick until each add is settled.
                    adding = true;
                    if (p->uiChildStatus == EN_CBAU_CHILD_REACHABLE) {
                        p->uiChildStatus = EN_CBAU_CHILD_ADDSENT;
                        // A request id kept from an update is reused, so the result reports on the
                        // caller's id; otherwise a new one is taken.
                        if (p->uiReqId == 0) p->uiReqId = Meau_GetOneEventId();
                        acts.push_back(NodeAct{NodeAct::kAdd, p->llCid, p->uiReqId, 0, p->aucUsr, p->aucPasswd});
                    } else if (p->uiChildStatus == EN_CBAU_CHILD_ADDED) {
                        p->uiCidStatus = EN_CBAU_CID_STATUS_SYNCED;
                        p->uiChildStatus = EN_CBAU_CHILD_WAIT;
                        m.ucSaveFlag = 1;
                    } else if (p->uiChildStatus == EN_CBAU_CHILD_OFFLINE ||
                               p->uiChildStatus == EN_CBAU_CHILD_BADPASSWD) {
                        const uint32_t code =
                            p->uiChildStatus == EN_CBAU_CHILD_OFFLINE ? CBAU_ERR_PEER_OFFLINE : CBAU_ERR_PEER_PASSWD;
                        // Off-line and bad-password results are reported once on the pending id.
                        // The entry stays ADDING until the transport finds it reachable.
                        if (p->ucAddReport == 1)
                            acts.push_back(NodeAct{NodeAct::kReportAdd, p->llCid, p->uiReqId, code, {}, {}});
                        if (p->ucUpdateReport == 1)
                            acts.push_back(NodeAct{NodeAct::kReportUpdate, p->llCid, p->uiReqId, code, {}, {}});
                        p->ucAddReport = 0;
                        p->ucUpdateReport = 0;
                    }
                    break;
                default:
                    break;
            }
        });
        if (!adding) ++m.ucNodeProcCnt;
    }
    for (const auto &g : gone) {
        if (g.second != 0) Meau_CancelUsrNode(g.second);
        Tras_RmvSubInfo(g.first);
        Mecf_RmvKeyId(g.first);
    }
    // Actions run in the order collected, after every cancellation and removal above.
    for (const auto &a : acts) {
        switch (a.kind) {
            case NodeAct::kDelete:
                SendDelete(a.cid, a.reqId);
                break;
            case NodeAct::kAdd: {
                Session s;
                Meau_AUC_UsrAddZelCid(a.reqId, s.s, CidText(a.cid).c_str(), a.usr.c_str(), a.pwd.c_str(),
                                      &Cbau_ProcAddPeerCidRsp, nullptr);
                break;
            }
            case NodeAct::kReportAdd:
                Cbau_ReportUsrAddCidStatus(a.reqId, a.code);
                break;
            case NodeAct::kReportUpdate:
                Cbau_ReportUsrUpdateCidStatus(a.reqId, a.code);
                break;
        }
    }
}

void ProcRegetAddr() {
    {
        Locked lock;
        stru_CBAU_MGR &m = M();
        switch (m.ucRegetAddrStep) {
            // Step 1 sends the route query and waits kWaitAddr ticks in step 2. When the wait runs
            // out, the query is sent again.
            case 1:
                m.ucRegetAddrStep = 2;
                m.ucRegetAddrCnt = kWaitAddr;
                break;
            case 2:
                if (m.ucRegetAddrCnt > 0) --m.ucRegetAddrCnt;
                if (m.ucRegetAddrCnt == 0) m.ucRegetAddrStep = 1;
                return;
            case 3:
                // Step 3 (success) goes back to 0. Step 4 (given up) stays until RegetAddrOnNoLink
                // or a login sets it again.
                m.ucRegetAddrStep = 0;
                return;
            default:
                return;
        }
    }
    Session s;
    Meau_AUC_QueryUsrSysTermRouteInf(Meau_GetOneEventId(), s.s, &Cbau_ProcrRegetUsrAddrRsp, nullptr);
}

}  // namespace

uint32_t Cbau_Proc_TimerMsg() {
    // Counted as the tick ends, so a caller that waits on the count sees
    // everything the tick did.
    struct CountAtEnd {
        ~CountAtEnd() { Cbau_PendingCount(EN_CBAU_PENDING_TIMER); }
    } counted;
    // Until the module is initialised and authenticated, each tick does nothing but is still
    // counted.
    if (M().ucInit.load() == 0 || M().ucAutherOk.load() == 0) return COS_OK;
    uint32_t tick = 0;
    {
        Locked lock;
        tick = M().uiTimerCnt;
    }
    if (tick % 60 == 0) COS_LOG_INFO(CBAU_LOGSTR, "enter cbau timer run ");
    // Registration first, then the bind check, subscriptions, session, refresh, account query and
    // list sync. The node changes follow, and the address query comes last.
    ProcRegist();
    ProcCheckBindInterVal();
    SubLocalCidList();
    ProcSession();
    ProcRefresh();
    ProcQueryAcc();
    ProcSync();
    ProcCidNodeChgFlag();
    ProcRegetAddr();
    bool save = false;
    {
        Locked lock;
        // The save runs on even ticks only, so at most every second tick. The flag is read under
        // the lock and the file is written after it.
        save = M().ucSaveFlag == 1 && tick % 2 == 0;
    }
    if (save) Cbau_SaveCfg(Cbau_GetMgr(), 0);
    if (tick % 60 == 0) COS_LOG_INFO(CBAU_LOGSTR, "left cbau timer fun");
    Locked lock;
    // Incremented last, so the tick-based conditions above all see the same value within one tick.
    ++M().uiTimerCnt;
    return COS_OK;
}

// ---------------------------------------------------------------------------
// Replies of the timer's requests (on "HttpClientThread").
namespace {
// A no-link failure of a user-system request makes the address query due.
void RegetOnNoLinkCode(uint32_t code) {
    // Same rule as RegetAddrOnNoLink, for handlers that hold only a mapped code.
    if (code != kNoLink1 && code != kNoLink2) return;
    Locked lock;
    if (M().ucRegetAddrStep != 2 && M().ucRegetAddrStep != 4) M().ucRegetAddrStep = 1;
}
// A member that is a JSON string (numbers and other kinds give NULL).
void StrItem(const ITRD_JSON *obj, const char *key, const char **out) {
    // *out is null unless the member is a JSON string, so numeric cids are rejected by the sync
    // parser.
    const ITRD_JSON *item = iTrd_Json_GetObjectItem(obj, key);
    uint32_t type = 0;
    *out = nullptr;
    if (iTrd_Json_GetType(item, &type) == COS_OK && type == EN_ITRD_JSON_STRING) iTrd_Json_GetString(item, out);
}
// The held login result, released once the login chain ends.
void ReleaseLateLogin(bool fromSync) {
    uint32_t id = 0;
    bool late = false;
    {
        Locked lock;
        // Taken and cleared under the lock, so the held login is reported at most once, whichever
        // handler ends the chain first.
        late = M().ucLoginReportLate == 1;
        id = M().uiLateLoginReqId;
        M().ucLoginReportLate = 0;
        M().uiLateLoginReqId = 0;
    }
    if (!late) return;
    if (fromSync) COS_LOG_INFO(CBAU_LOGSTR, "report login status in sync cid list");
    Cbau_ReportLoginStatus(id, 0);
}
}  // namespace

uint32_t Cbau_ProcAutherSessionRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    Reply r(uiReqId, pucBody);
    if (r.kind == Reply::kFailed) {
        uint32_t retry = 0;
        {
            Locked lock;
            // A failed request stays in step 2 with a growing wait. After six or more failures in
            // a row, each further failure is reported as a registration status with id 0.
            M().ucSessionCnt = BackOff(M().ucSessionRetry);
            retry = M().ucSessionRetry;
        }
        AuthAddrOnNoLink(r.uiCode);
        if (retry > 5) Cbau_ReportUsrRegistStatus(0, r.uiCode);
        return COS_OK;
    }
    uint32_t step = 0;
    uint32_t code = 0;
    char mid[CBAU_TEXT_64] = {};
    {
        Locked lock;
        stru_CBAU_MGR &m = M();
        m.ucSessionRetry = 0;
        if (r.kind == Reply::kUnparsable) {
            // An unparsable reply waits kWaitUnreadable ticks and stays in step 2; a codeless one
            // waits kWaitReply.
            m.ucSessionCnt = kWaitUnreadable;
            return COS_OK;
        }
        if (r.kind == Reply::kNoCode) {
            COS_LOG_WARN(CBAU_LOGSTR, "parse json err");
            m.ucSessionCnt = kWaitReply;
            return COS_OK;
        }
        bool logout = false;
        // kOk refreshes the stamp and takes mid, account and mobile from "data". 1004 changes
        // nothing, and any other code logs out and reports a login error.
        if (r.uiRawCode == kOk) {
            GetText(r.pstRoot, "ts", m.aucAutherStamp);
            const ITRD_JSON *data = r.Data();
            if (data == nullptr) {
                step = EN_CBAU_USR_STEP_LOGINERR;
                code = kUnreadable;
            } else {
                if (GetText(data, "mid", m.aucMid)) Copy(mid, m.aucMid);
                GetText(data, "account", m.aucAccount);
                GetText(data, "mobile", m.aucMobile);
            }
        } else if (r.uiRawCode != 1004) {
            logout = true;
            step = EN_CBAU_USR_STEP_LOGINERR;
            code = r.uiCode;
        }
        m.ucSessionStep = 0;
        // Both kOk and 1004 make the account query due, which continues the login chain.
        if (r.uiRawCode == kOk || r.uiRawCode == 1004) m.ucQueryAccStep = 1;
        if (logout && m.ucInit.load() != 0 && m.ucUsrSystemFlag == 1) {
            m.uiLoginFlag = 0;
            m.aucSessionId[0] = '\0';
        }
    }
    // The owner's bind mid in the store is updated after the lock.
    if (mid[0] != '\0') Mecf_ParamSet_BindMid(MECF_KEYID_OWNER, mid);
    if (step != 0) Cbau_ReportUsrLogStepStatus(step, code, 0);
    return COS_OK;
}

uint32_t Cbau_ProcRefreshUsrRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    Reply r(uiReqId, pucBody);
    if (r.kind == Reply::kFailed) {
        RegetOnNoLinkCode(r.uiCode);
        Locked lock;
        // A failed refresh stays in step 2 with a backed-off wait.
        M().ucRefreshCnt = BackOff(M().ucRefreshRetry);
        return COS_OK;
    }
    Locked lock;
    M().ucRefreshRetry = 0;
    if (r.kind == Reply::kUnparsable) {
        M().ucRefreshCnt = kWaitUnreadable;
        return COS_OK;
    }
    if (r.uiRawCode != kOk) COS_LOG_INFO(CBAU_LOGSTR, "refresh usrsysterm err %u", r.uiRawCode);
    // Any parsed reply, whatever its code, ends the refresh step.
    M().ucRefreshStep = 0;
    return COS_OK;
}

uint32_t Cbau_ProcQueryAccountInfRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    Reply r(uiReqId, pucBody);
    if (r.kind == Reply::kFailed) {
        RegetOnNoLinkCode(r.uiCode);
        Locked lock;
        // A failed query stays in step 2 with a backed-off wait, and a missing link makes the
        // address query due.
        M().ucQueryAccCnt = BackOff(M().ucQueryAccRetry);
        return COS_OK;
    }
    bool release = false;
    uint32_t step = 0;
    uint32_t code = 0;
    {
        Locked lock;
        stru_CBAU_MGR &m = M();
        m.ucQueryAccRetry = 0;
        if (r.kind == Reply::kUnparsable) {
            m.ucQueryAccCnt = kWaitUnreadable;
            return COS_OK;
        }
        if (r.kind == Reply::kNoCode) {
            COS_LOG_WARN(CBAU_LOGSTR, "parse json err ");
            // A codeless reply ends the query step without any report.
            m.ucQueryAccStep = 0;
            return COS_OK;
        }
        if (r.uiRawCode == kOk) {
            GetText(r.pstRoot, "ts", m.aucAccountStamp);
            const ITRD_JSON *d = r.Data();
            if (d != nullptr) {
                stru_CBAU_USR_INF &u = m.stUsrInf;
                GetText(d, "address", u.aucAddress);
                GetText(d, "birthday", u.aucBirthday);
                GetText(d, "country", u.aucCountry);
                GetText(d, "mid", u.aucMid);
                GetText(d, "nickname", u.aucNickname);
                GetText(d, "provice", u.aucProvice);
                GetText(d, "city", u.aucCity);
                GetNum(d, "married", &u.uiMarried);
                GetNum(d, "point", &m.uiTotalPoint);
                GetNum(d, "sex", &u.uiSex);
                GetNum(d, "flag", &m.uiAdvertFlag);
                // A kOk reply with "data" fills the user info and makes the list sync due. Missing
                // members keep their stored values.
                m.ucSyncStep = 1;
            }
        } else if (r.uiRawCode == 1004) {
            // 1004 skips the sync, reports the login chain as done and releases a held login.
            step = EN_CBAU_USR_STEP_SUCCESS;
            m.ucSyncStep = 0;
            release = true;
        } else {
            // Any other code logs out and reports a login error.
            if (m.ucInit.load() != 0 && m.ucUsrSystemFlag == 1) {
                m.uiLoginFlag = 0;
                m.aucSessionId[0] = '\0';
            }
            step = EN_CBAU_USR_STEP_LOGINERR;
            code = r.uiCode;
        }
        m.ucQueryAccStep = 0;
    }
    if (step != 0) Cbau_ReportUsrLogStepStatus(step, code, 0);
    if (release) ReleaseLateLogin(false);
    return COS_OK;
}

uint32_t Cbau_ProcSyncCidlistRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    Cbau_PendingCount(EN_CBAU_PENDING_SYNCRSP);
    Reply r(uiReqId, pucBody);
    bool user = false;
    {
        Locked lock;
        // A reply belongs to the user's refresh only when its id matches the pending uiFreshReqId;
        // all others belong to the timer sync.
        user = M().uiFreshReqId != 0 && M().uiFreshReqId == uiReqId;
    }
    if (r.kind == Reply::kFailed) {
        RegetOnNoLinkCode(r.uiCode);
        {
            Locked lock;
            if (user) {
                M().uiFreshReqId = 0;
                M().ucFreshStep = 0;
                // A failed user refresh raises the retry count without changing the timer's wait,
                // and is reported to the user.
                BackOff(M().ucSyncRetry);
            } else {
                M().ucSyncCnt = BackOff(M().ucSyncRetry);
            }
        }
        if (user) Cbau_ReportUsrSyncCidListStatus(uiReqId, r.uiCode);
        return COS_OK;
    }
    std::vector<std::pair<uint64_t, std::pair<std::string, std::string>>> adds;
    std::vector<uint64_t> newKeys;
    {
        Locked lock;
        stru_CBAU_MGR &m = M();
        m.ucSyncRetry = 0;
        // An unparsable reply waits kWaitUnreadable ticks with the step unchanged and reports
        // nothing.
        if (r.kind == Reply::kUnparsable) {
            m.ucSyncCnt = kWaitUnreadable;
            return COS_OK;
        }
        const ITRD_JSON *data = r.kind == Reply::kCode && r.uiRawCode == kOk ? r.Data() : nullptr;
        if (data != nullptr) {
            GetText(r.pstRoot, "ts", m.aucCidListStamp);
            ForEachPeer([&](stru_CBAU_CID_INF *p) {
                if (p->uiUsed == 0) return;
                // Records on the server get mark 1. Entries listed in the reply set mark 2, so the
                // records still marked 1 afterwards are the ones the server dropped.
                if (p->uiInSysFlag == 1) {
                    p->uiSyncMark = 1;
                } else {
                    COS_LOG_INFO(CBAU_LOGSTR, "fresh local cid list not in systerm %llu ",
                                 static_cast<unsigned long long>(p->llCid));
                }
            });
            const uint32_t cnt = static_cast<uint32_t>(iTrd_Json_GetArraySize(data));
            COS_LOG_INFO(CBAU_LOGSTR, " sync cid list cnt %u", cnt);
            bool capLogged = false;
            for (uint32_t i = 0; i < cnt; ++i) {
                const ITRD_JSON *e = iTrd_Json_GetArrayItem(data, static_cast<int32_t>(i));
                const char *cidText = nullptr;
                const char *usr = nullptr;
                const char *pwd = nullptr;
                StrItem(e, "cid", &cidText);
                StrItem(e, "cuser", &usr);
                StrItem(e, "cpasswd", &pwd);
                uint64_t cid = 0;
                // Examples: "123" is accepted; " 12" fails the first-character test; "12a" leaves
                // end on 'a'; "0" gives cid 0; a value beyond 64 bits sets errno. Each of these
                // entries is skipped with a warning.
                bool ok =
                    cidText != nullptr && cidText[0] >= '0' && cidText[0] <= '9' && usr != nullptr && pwd != nullptr;
                if (ok) {
                    char *end = nullptr;
                    errno = 0;
                    cid = std::strtoull(cidText, &end, 10);
                    ok = errno == 0 && end != nullptr && *end == '\0' && cid != 0;
                }
                if (!ok) {
                    COS_LOG_WARN(CBAU_LOGSTR, "sync entry %u skipped: bad cid or user", i);
                    continue;
                }
                COS_LOG_INFO(CBAU_LOGSTR, "sync cid is %llu ", static_cast<unsigned long long>(cid));
                stru_CBAU_CID_INF *p = Cbau_FindPeerCidFromListByCid(cid);
                if (p == nullptr) {
                    // New cids beyond CBAU_PEER_MAX are skipped, with one warning per reply. Cids
                    // already listed are still updated.
                    if (m.uiPeerCount >= CBAU_PEER_MAX) {
                        if (!capLogged)
                            COS_LOG_WARN(CBAU_LOGSTR, "sync list over %u peers, rest skipped", CBAU_PEER_MAX);
                        capLogged = true;
                        continue;
                    }
                    p = Cbau_GetFreePeerNode();
                    if (p == nullptr) {
                        p = static_cast<stru_CBAU_CID_INF *>(COS_MALLOCCLR(sizeof(stru_CBAU_CID_INF)));
                        if (p == nullptr) continue;  // no memory: the entry is skipped
                        Cbau_AddPeerNode(p);
                    }
                    p->llCid = cid;
                    p->uiUsed = 1;
                    p->uiCidStatus = EN_CBAU_CID_STATUS_SYNCED;
                    p->uiChildStatus = EN_CBAU_CHILD_WAIT;
                    ++m.uiPeerCount;
                    newKeys.push_back(cid);
                }
                Copy(p->aucUsr, usr);
                Copy(p->aucPasswd, pwd);
                p->uiSyncMark = 2;
                p->uiInSysFlag = 1;
                // Copies for the store are taken under the lock and wiped after use.
                adds.push_back({cid, {p->aucUsr, p->aucPasswd}});
            }
            // Step 3 hands the marked list to ProcSync, which applies it on the next tick.
            if (user) {
                m.ucFreshStep = 3;
            } else {
                m.ucSyncStep = 3;
            }
        } else if (r.kind == Reply::kCode && r.uiRawCode != kOk && r.uiRawCode != 1004) {
            m.uiLoginFlag = 0;
        }
        // Any parsed reply restarts the refresh throttle.
        m.uiLastFreshTime = Cbau_MonoSecs();
    }
    for (uint64_t cid : newKeys) Mecf_AddKeyId(cid, 0);
    for (auto &a : adds) {
        Mecf_ParamSet_PeerUser(a.first, a.second.first.c_str(), a.second.second.c_str());
        Wipe(a.second.first.data(), a.second.first.size());
        Wipe(a.second.second.data(), a.second.second.size());
    }
    if (r.kind == Reply::kCode && r.uiRawCode == kOk) return COS_OK;
    // A codeless reply or 1004 ends the chain as a success, and any other code as a login error.
    // Either way the active step is cleared.
    const bool soft = r.kind == Reply::kNoCode || (r.kind == Reply::kCode && r.uiRawCode == 1004);
    {
        Locked lock;
        if (user) {
            M().uiFreshReqId = 0;
            M().ucFreshStep = 0;
        } else {
            M().ucSyncStep = 0;
        }
    }
    if (user) {
        Cbau_ReportUsrSyncCidListStatus(uiReqId, r.uiCode);
    } else {
        Cbau_ReportUsrLogStepStatus(soft ? EN_CBAU_USR_STEP_SUCCESS : EN_CBAU_USR_STEP_LOGINERR, r.uiCode, 0);
    }
    return COS_OK;
}

uint32_t Cbau_ProcCidListSyncResult(uint32_t uiUsrFlag) {
    std::vector<std::pair<uint64_t, uint32_t>> dels;
    std::vector<uint64_t> removed;
    std::vector<Digest> subs;
    bool promoted = false;
    uint32_t freshId = 0;
    {
        Locked lock;
        stru_CBAU_MGR &m = M();
        ForEachPeer([&](stru_CBAU_CID_INF *p) {
            if (p->uiUsed == 0) return;
            if (p->uiCidStatus == EN_CBAU_CID_STATUS_DELETING) {
                // A DELETING record whose delete was not sent yet gets reason 2, a new id and
                // DELSENT, and the delete is sent after the lock.
                if (p->uiChildStatus == EN_CBAU_CHILD_DELSENT) return;
                p->ucDelReason = 2;
                p->uiChildStatus = EN_CBAU_CHILD_DELSENT;
                p->uiReqId = Meau_GetOneEventId();
                COS_LOG_INFO(CBAU_LOGSTR, "peer cid %llu status is deling, so delet it",
                             static_cast<unsigned long long>(p->llCid));
                dels.emplace_back(p->llCid, p->uiReqId);
                return;
            }
            // Mark 1 means the record is on the server but was missing from the reply, so it is
            // released and its subscription and key removed.
            if (p->uiSyncMark == 1) {
                p->uiUsed = 0;
                if (m.uiPeerCount > 0) --m.uiPeerCount;
                COS_LOG_INFO(CBAU_LOGSTR, "cid %llu removed for sync list for serv",
                             static_cast<unsigned long long>(p->llCid));
                removed.push_back(p->llCid);
                return;
            }
            // A status above 10 is promoted to ADDING, so the node pass adds it to the server once
            // the peer is reachable.
            if (p->uiCidStatus > 10) {
                p->uiCidStatus = EN_CBAU_CID_STATUS_ADDING;
                promoted = true;
            }
            // Every remaining record is subscribed again and its store key added, after the lock.
            subs.push_back(Digest{p->llCid, p->aucUsr, p->aucPasswd});
        });
        if (uiUsrFlag == 1) {
            freshId = m.uiFreshReqId;
            m.uiFreshReqId = 0;
        }
        m.ucSaveFlag = 1;
    }
    for (const auto &d : dels) SendDelete(d.first, d.second);
    for (uint64_t cid : removed) {
        Tras_RmvSubInfo(cid);
        Mecf_RmvKeyId(cid);
    }
    for (const auto &d : subs) {
        Mecf_AddKeyId(d.cid, 0);
        Subscribe(d.cid, d.usr.c_str(), d.pwd.c_str());
    }
    // The timer's sync ends the login chain, so a held login result is released here.
    if (uiUsrFlag == 0) ReleaseLateLogin(true);
    if (promoted) {
        COS_LOG_INFO(CBAU_LOGSTR, "delet cfg ");
        // Once any entry is promoted, the "cbau.tmp" business file is deleted from the owner's
        // store.
        Mecf_DelBusCfg(MECF_KEYID_OWNER, "cbau.tmp");
    }
    if (uiUsrFlag == 1) {
        Cbau_ReportUsrSyncCidListStatus(freshId, 0);
    } else {
        Cbau_ReportUsrLogStepStatus(EN_CBAU_USR_STEP_SUCCESS, 0, 1);
    }
    return COS_OK;
}

void Cbau_ProcrRegetUsrAddrRsp(uint32_t, uint32_t uiResult, void *) {
    Locked lock;
    stru_CBAU_MGR &m = M();
    // kGiveUp sets step 4, which ProcRegetAddr and RegetAddrOnNoLink leave alone.
    if (uiResult == kGiveUp) {
        COS_LOG_INFO(CBAU_LOGSTR, "reget usr addr retrun 9999");
        m.ucRegetAddrStep = 4;
    } else if (uiResult != 0) {
        // Another failure only lengthens the current wait to 255 ticks. The step stays 2 and the
        // query is sent again when the wait runs out.
        m.ucRegetAddrCnt = 255;
    } else {
        m.ucRegetAddrStep = 3;
        // On success, an account query that is waiting (step 2) is sent again at once.
        if (m.ucQueryAccStep == 2) m.ucQueryAccStep = 1;
        COS_LOG_INFO(CBAU_LOGSTR, "regetusr addr success");
    }
}
