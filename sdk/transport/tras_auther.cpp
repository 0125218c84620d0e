// Device authentication: the auther state machine run once per flow pass,
// the answer handlers the account client calls on "HttpClientThread", the
// auth-address lookup with its fallback, the public-address and region
// lookup, and the server-address re-query functions.
//
// No step blocks the flow thread: requests go out asynchronously and their
// answers set auther fields (atomics) that later passes read. The account
// client sits above the transport and is reached through its operation
// table (tras_meau.h); an empty entry counts as a refused request. Elapsed
// times are the transport's monotonic seconds; the auth status's age stays
// calendar time. Addresses from answers are stored only after
// Tras_CheckServAddr.
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "cos_inetmgr.h"
#include "cos_log.h"
#include "cos_md5.h"
#include "cos_str.h"
#include "itrd_json.h"
#include "tras.h"
#include "tras_addr.h"
#include "tras_base.h"
#include "tras_http.h"
#include "tras_int.h"
#include "tras_meau.h"
#include "mecf.h"

namespace {

// Compared against the calendar age of the stored auth status in InitStep; an older status keeps
// the authenticated state but marks a device query due.
constexpr int64_t kAuthMaxAgeS = 1296000;    // 15 days: the stored authentication is asked again
// The wait before a pending device query is sent again is 40 times ucQueryTries. For example, 3
// tries give 120 s, and the cap of 10 tries gives 400 s. A successful answer resets the tries to
// 1.
constexpr int64_t kQueryStepS = 40;          // device query pacing, times the tries
// DevRegister uses the same ucQueryTries counter as the device query, so registration spacing runs
// from 20 s up to 200 s.
constexpr int64_t kRegistStepS = 20;         // registration pacing, times the tries
// Caps ucQueryTries, which DevQuery and DevRegister both raise once per send.
constexpr uint8_t kTriesMax = 10;
constexpr int64_t kFirstSvcDeadlineS = 90;   // the first service-address query
constexpr int64_t kAddrDeadlineS = 60;       // later address queries
// AddrAnswer sets this deadline and puts the query back to pending. AddrStep turns it due only
// once the deadline has passed, so the same query goes out again about ten minutes later.
constexpr int64_t kAddrErrDelayS = 600;      // after an answer error 1001..1298
constexpr int64_t kReQueryS = 120;           // auth-address re-query, device update retry, status polls
constexpr int64_t kReQueryMinS = 30;         // Tras_SetGetAuthServAddr spacing
constexpr int64_t kFirstPollS = 3;           // registration status poll after "in progress"
// AuthAddrReQuery sends at once when ucSvcFailNum reaches this count. A timeout sets the count
// straight to it, while other failures add one each.
constexpr uint32_t kFailForce = 3;           // failed requests that force an auth-address re-query
constexpr uint32_t kDeviceInfoAgeS = 86400;  // public address and region at most once a day
// OnLookupRecv refuses the whole answer past this size. OnIpRecv only drops the chunks that do not
// fit.
constexpr uint32_t kLookupReplyMax = 16384;  // a lookup answer longer than this fails
constexpr uint32_t kLookupTimeoutS = 15;
constexpr size_t kServKindMax = 7;
constexpr uint32_t kCodeOk = 1000;
constexpr uint32_t kErrNoFields = 2;
constexpr uint32_t kErrRemoved = 1208;
constexpr uint32_t kRegistRemoved = 3;  // init_status of a device removed from the service

// The request cycle shared by the address queries, device query, peer query, device update and
// auth-address re-query: due sends and becomes pending with a deadline, an expired pending turns
// due again, and done returns to idle on the next step.
enum : uint8_t { kIdle = 0, kDue = 1, kPending = 2, kGivenUp = 3, kDone = 4 };
// Values of ucLookupState and ucIpInfoState, which the async GET callbacks set from the HTTP
// client thread.
enum : uint8_t { kLookupIdle = 0, kLookupPending = 1, kLookupOk = 2, kLookupFailed = 3 };
// Bits OR-ed into the route-query flags. SvcFlags always includes kSysComm.
enum : uint32_t { kSysInfo = 0x01, kSysPush = 0x04, kSysCloud = 0x08, kSysComm = 0x10 };

// Each table entry is an atomic loaded at the call. An entry that is empty at that moment is
// treated as a refused request.
stru_TRAS_MEAU_FUNCS &M() { return Tras_GetMeauFuncs(); }

// Returns 0 without an entry. Every caller treats id 0 like a failed send.
uint32_t NewId() {
    auto f = M().pfunMeau_GetOneEventId.load();
    return f ? f() : 0;
}

// Without a mapping entry the server's code passes through unchanged as the auther error.
uint32_t MapServerCode(uint32_t code) {
    auto f = M().pfunMeau_ServerCodeToErrCode.load();
    return f ? f(code) : code;
}

// Stays 0 when there is no entry or the entry does not fill the status, so CountFailure then only
// adds one.
uint32_t HttpErrOf(uint32_t id) {
    uint32_t st = 0;
    if (auto f = M().pfunMeau_GetUsrNodeHttpErr.load()) f(id, &st);
    return st;
}

// Returns 0 if the parameter getter leaves the value unwritten.
uint32_t OwnLanguage() {
    uint32_t l = 0;
    Mecf_ParamGet_Language(MECF_KEYID_OWNER, &l);
    return l;
}

bool Empty(const char *t) { return t == nullptr || t[0] == '\0'; }

// The error is written before the state, and the event flag is written last with release. A reader
// that sees the event with acquire therefore also sees the matching state and error. While the
// event is set, DevQuery and DevRegister skip their work.
void SetAuther(stru_TRAS_BASE *b, uint8_t state, uint32_t err) {
    b->uiAutherErr.store(err);
    b->ucAutherState.store(state, std::memory_order_release);
    b->ucAutherEvent.store(1, std::memory_order_release);
}

// A timeout or connect timeout jumps the count to kFailForce, so the next pass re-queries the auth
// address. Any other failure counts one, and the third such failure does the same.
void CountFailure(stru_TRAS_BASE *b, uint32_t id) {
    const uint32_t st = HttpErrOf(id);
    if (st == EN_TRAS_HTTP_TIMEOUT || st == EN_TRAS_HTTP_CONNECT_TIMEOUT) {
        b->ucSvcFailNum.store(kFailForce);
    } else {
        b->ucSvcFailNum.fetch_add(1);
    }
}

// The exchange clears the pending id, so Tras_CancelAutherReq no longer cancels a request that has
// answered. A mismatch is only logged, and the answer is processed anyway.
void CheckId(std::atomic<uint32_t> &pending, uint32_t id) {
    const uint32_t local = pending.exchange(0);
    if (local != id) COS_LOG_WARN(TRAS_LOGSTR, "recv requst id is %u local %u", id, local);
}

// A parsed answer: root, code, data; "ok" when it is JSON with a "code".
struct Answer {
    // ok needs a "code" item that reads as an integer. A body that is not JSON, or is JSON without
    // "code", leaves ok false, and the handlers treat that like a missing answer.
    explicit Answer(const char *body) : root(body ? iTrd_Json_Parse(body) : nullptr) {
        ITRD_JSON *c = iTrd_Json_GetObjectItem(root, "code");
        ok = c != nullptr && iTrd_Json_GetIntEx(c, &code) == COS_OK;
        data = iTrd_Json_GetObjectItem(root, "data");
    }
    // Owns the parsed tree. The data pointer and the items handed to Text and Num are only used
    // while the Answer lives.
    ~Answer() { iTrd_Json_Delete(root); }
    // Returns nullptr unless the key is present and reads as a string.
    const char *Text(ITRD_JSON *o, const char *k) const {
        const char *t = nullptr;
        return iTrd_Json_GetString(iTrd_Json_GetObjectItem(o, k), &t) == COS_OK ? t : nullptr;
    }
    // True only when the key is present and reads as an integer into v.
    bool Num(ITRD_JSON *o, const char *k, uint32_t *v) const {
        ITRD_JSON *i = iTrd_Json_GetObjectItem(o, k);
        return i != nullptr && iTrd_Json_GetIntEx(i, v) == COS_OK;
    }
    ITRD_JSON *root;
    ITRD_JSON *data;
    uint32_t code = 0;
    bool ok = false;
};

// Answer handlers and the address entries run on other threads than the
// transport's destruction: each holds the base through a TrasBaseHold.
std::atomic<uint32_t> g_baseHolds{0};
// WaitHandlers sleeps one unit per loop and gives up after this many loops, returning false so the
// caller keeps the base.
constexpr uint32_t kHoldWaitMs = 10000;  // holders still in after this: the base is kept

using BaseHold = TrasBaseHold;

// ---- Auth-address lookup and public-address lookup over async GETs ----

std::mutex g_lookupMutex;
// Reset before each lookup by TrasAddr_GetServAddr and handed off by swap in OnLookupFinished,
// always under g_lookupMutex.
std::string g_lookupBody;  // the answer being received (one lookup at a time)
bool g_lookupCut = false;  // the answer ran past kLookupReplyMax: it is refused
// The public-address answer and then the region answer both accumulate here, one after the other,
// since the region request is only sent from OnPublicIpFinished.
std::string g_ipBody;
std::string g_publicIp;
// Picks which resolved address ResolveText uses, as the turn modulo the count. FallbackAuthAddr
// advances it, so with 3 addresses, turn 4 picks index 1.
std::atomic<uint32_t> g_fallbackTurn{0};

// Resolves a host (an address text is used as it is) into text and IPv6 flag.
uint32_t ResolveText(const char *name, char *out, uint32_t *v6) {
    // Text that Cos_InetAddr accepts is copied as is and flagged not IPv6. Only names go through
    // the resolver, and an empty result fails.
    stru_COS_INET_ADDR a{};
    uint32_t v4 = 0;
    if (Cos_InetAddr(name, &v4) == COS_OK) {
        Cos_Vsnprintf(out, TRAS_HOST_LEN, "%s", name);
        *v6 = 0;
        return COS_OK;
    }
    stru_COS_INET_IPARRAY ips{};
    COS_BOOL wait = COS_FALSE;
    if (Cos_InetGetHostByName(name, &ips, &wait) != COS_OK || ips.uiCount == 0) return COS_ERR;
    a = ips.astIps[g_fallbackTurn.load() % ips.uiCount];
    *v6 = a.usType == EN_CINET_TYPE_IPV6 ? 1 : 0;
    return Cos_InetAddrNtop(a.usType, a.aucAddr, out, TRAS_HOST_LEN);
}

// The host of a pair by the region rule; NULL (and a log line) when unset.
const char *ByRegion(const char (&hosts)[2][TRAS_HOST_LEN], uint32_t language, const char *what) {
    // Language 1 or country "CN" picks hosts[0], and anything else picks hosts[1]. For example,
    // language 0 with country "US" takes hosts[1].
    const char *country = Mecf_ParamGet_CountryId(MECF_KEYID_OWNER);
    const bool first = language == 1 || Cos_StrCmp(country, "CN") == 0;
    const char *h = hosts[first ? 0 : 1];
    if (h[0] == '\0') {
        COS_LOG_INFO(TRAS_LOGSTR, "no %s host set, lookup skipped", what);
        return nullptr;
    }
    return h;
}

// With 16000 bytes held, a 500-byte chunk gives 16500 > 16384. The chunk is dropped and the answer
// marked cut, and the cut makes OnLookupFinished refuse the answer even if later chunks still fit.
void OnLookupRecv(const uint8_t *d, uint32_t n, void *) {
    std::lock_guard<std::mutex> lock(g_lookupMutex);
    if (g_lookupBody.size() + n <= kLookupReplyMax) {
        g_lookupBody.append(reinterpret_cast<const char *>(d), n);
    } else {
        g_lookupCut = true;
    }
}

// The body and cut flag are taken out under the lock and reset, so the next lookup starts empty.
// Parsing then runs outside the lock.
void OnLookupFinished(void *) {
    std::string body;
    bool cut = false;
    {
        std::lock_guard<std::mutex> lock(g_lookupMutex);
        body.swap(g_lookupBody);
        cut = std::exchange(g_lookupCut, false);
    }
    if (cut) COS_LOG_WARN(TRAS_LOGSTR, "auth address lookup answer longer than %u, refused", kLookupReplyMax);
    BaseHold hold;
    stru_TRAS_BASE *b = hold.get();
    // An empty, cut or unparsable answer marks the lookup failed. Parsing still runs while the
    // base is gone, because it writes to the parameter store rather than the base.
    const bool ok = !cut && !body.empty() && TrasAddr_ParseServAddrRsp(body.c_str()) == COS_OK;
    if (b != nullptr) b->ucLookupState.store(ok ? kLookupOk : kLookupFailed, std::memory_order_release);
}

// Drops any partial answer so the next lookup does not append to it.
void OnLookupFailed(void *, uint32_t status) {
    {
        std::lock_guard<std::mutex> lock(g_lookupMutex);
        g_lookupBody.clear();
        g_lookupCut = false;
    }
    COS_LOG_WARN(TRAS_LOGSTR, "auth address lookup failed, status %u", status);
    BaseHold hold;
    if (stru_TRAS_BASE *b = hold.get()) b->ucLookupState.store(kLookupFailed, std::memory_order_release);
}

void StoreIpInfo(const char *body);

// Chunks past kLookupReplyMax are dropped without a flag, so the finish handler sees only the text
// that fit.
void OnIpRecv(const uint8_t *d, uint32_t n, void *) {
    std::lock_guard<std::mutex> lock(g_lookupMutex);
    if (g_ipBody.size() + n <= kLookupReplyMax) g_ipBody.append(reinterpret_cast<const char *>(d), n);
}

// One failure handler serves both the public-address and the region request, and either failure
// marks the whole lookup failed.
void OnIpFailed(void *, uint32_t status) {
    {
        std::lock_guard<std::mutex> lock(g_lookupMutex);
        g_ipBody.clear();
    }
    COS_LOG_WARN(TRAS_LOGSTR, "public address lookup failed, status %u", status);
    BaseHold hold;
    if (stru_TRAS_BASE *b = hold.get()) b->ucIpInfoState.store(kLookupFailed);
}

// Marks the lookup ok even when StoreIpInfo stored no field.
void OnRegionFinished(void *) {
    std::string body;
    {
        std::lock_guard<std::mutex> lock(g_lookupMutex);
        body.swap(g_ipBody);
    }
    StoreIpInfo(body.c_str());
    BaseHold hold;
    if (stru_TRAS_BASE *b = hold.get()) b->ucIpInfoState.store(kLookupOk);
}

// The public address came: chain the region request.
void OnPublicIpFinished(void *) {
    std::string body;
    {
        std::lock_guard<std::mutex> lock(g_lookupMutex);
        body.swap(g_ipBody);
    }
    // Keeps the text up to the first CR or LF. For example, "a.b\r\n" leaves "a.b". An answer with
    // neither character is kept whole.
    const std::string ip = body.substr(0, body.find_first_of("\r\n"));
    stru_TRAS_DEPLOY_CFG cfg;
    Tras_GetDeployCfg(&cfg);
    char host[TRAS_HOST_LEN];
    uint32_t v6 = 0;
    BaseHold hold;
    stru_TRAS_BASE *b = hold.get();
    // The address must pass Tras_CheckServAddr and the region host must be set and resolve.
    // Otherwise the chain stops here and the lookup is marked failed.
    if (!Tras_CheckServAddr(ip.c_str(), TRAS_ADDR_LINE_MAX, 0) || cfg.acRegionHost[0] == '\0' ||
        ResolveText(cfg.acRegionHost, host, &v6) != COS_OK) {
        COS_LOG_WARN(TRAS_LOGSTR, "public address answer unusable (len %u)", static_cast<uint32_t>(ip.size()));
        if (b != nullptr) b->ucIpInfoState.store(kLookupFailed);
        return;
    }
    COS_LOG_INFO(TRAS_LOGSTR, "public ip %s", ip.c_str());
    {
        std::lock_guard<std::mutex> lock(g_lookupMutex);
        g_publicIp = ip;
    }
    char url[128];
    // The 128-byte buffer holds the path and the checked address, whose length Tras_CheckServAddr
    // bounds to TRAS_ADDR_LINE_MAX.
    Cos_Vsnprintf(url, sizeof(url), "/service/getIpInfo.php?ip=%s", ip.c_str());
    uint32_t h = 0;
    if (Tras_Httpclient_SendAsyncGetRequest(host, cfg.usRegionPort, url, OnIpRecv, OnRegionFinished, OnIpFailed,
                                            nullptr, &h) == COS_OK) {
        Tras_Httpclient_SetRequestTimeout(h, kLookupTimeoutS);
    }
}

// Reads the region answer's "data" object. Each of the six region keys is stored when present and
// shorter than TRAS_HOST_LEN, and missing keys leave the stored values as they were.
void StoreIpInfo(const char *body) {
    Answer a(body);
    struct Field {
        const char *key;
        uint32_t (*store)(uint64_t, const char *);
    };
    static const Field kFields[] = {
        {"country_id", Mecf_ParamSet_CountryId}, {"area_id", Mecf_ParamSet_AreaId},
        {"region_id", Mecf_ParamSet_RegionId},   {"city_id", Mecf_ParamSet_CityId},
        {"county_id", Mecf_ParamSet_CountyId},   {"isp_id", Mecf_ParamSet_ISPId},
    };
    for (const Field &f : kFields) {
        const char *v = a.Text(a.data, f.key);
        if (v != nullptr && std::strlen(v) < TRAS_HOST_LEN) f.store(MECF_KEYID_OWNER, v);
    }
    const char *ip = a.Text(a.data, "ip");
    // The "ip" field becomes the device IP only after Tras_CheckServAddr; a refused one is logged
    // with its length only.
    if (ip != nullptr && Tras_CheckServAddr(ip, TRAS_ADDR_LINE_MAX, 0)) {
        Mecf_ParamSet_DeviceIP(MECF_KEYID_OWNER, ip);
    } else if (ip != nullptr) {
        COS_LOG_WARN(TRAS_LOGSTR, "region answer ip refused (len %u)", static_cast<uint32_t>(std::strlen(ip)));
    }
}

// ---- Auther handlers of address queries ----

// The common end of an address query answer: 0 done, 1001..1298 later,
// 9999 given up, anything else by the variant's rule.
void AddrAnswer(std::atomic<uint8_t> &state, std::atomic<int64_t> &deadline, uint32_t err, const char *what,
                bool otherDone) {
    // Example: error 1100 sets pending with a deadline 600 s away, and AddrStep sends again after
    // that. An error such as 5 in a variant with otherDone false changes nothing, so the query
    // stays pending until its own deadline and is then resent.
    if (err == 0) {
        state.store(kDone);
    } else if (err >= 1001 && err <= 1298) {
        COS_LOG_WARN(TRAS_LOGSTR, "get %s server errcode is %u ", what, err);
        deadline.store(Tras_GetMonoSec() + kAddrErrDelayS);
        state.store(kPending);
    } else if (err == 9999) {
        state.store(kGivenUp);
    } else if (otherDone) {
        state.store(kDone);
    }
}

// Passes otherDone false, so an error outside the listed ranges leaves the service query pending
// and it is retried at its 60 or 90 s deadline.
void ProcGetServiceAddrRsp(uint32_t id, uint32_t err, void *) {
    BaseHold hold;
    if (stru_TRAS_BASE *b = hold.get()) {
        CheckId(b->uiSvcAddrReqId, id);
        AddrAnswer(b->ucSvcAddrState, b->tSvcAddrDeadline, err, "", false);
    }
}
void ProcGetCloudAddrRsp(uint32_t id, uint32_t err, void *) {
    BaseHold hold;
    if (stru_TRAS_BASE *b = hold.get()) {
        CheckId(b->uiCloudAddrReqId, id);
        AddrAnswer(b->ucCloudAddrState, b->tCloudDeadline, err, "cloud", true);
    }
}
void ProcGetMsgAddrRsp(uint32_t id, uint32_t err, void *) {
    BaseHold hold;
    if (stru_TRAS_BASE *b = hold.get()) {
        CheckId(b->uiMsgAddrReqId, id);
        AddrAnswer(b->ucMsgAddrState, b->tMsgDeadline, err, "msg", true);
    }
}
void ProcGetInfAddrRsp(uint32_t id, uint32_t err, void *) {
    BaseHold hold;
    if (stru_TRAS_BASE *b = hold.get()) {
        CheckId(b->uiInfAddrReqId, id);
        AddrAnswer(b->ucInfAddrState, b->tInfDeadline, err, "inf", true);
    }
}

// Error 9999 gives up. A success, or any other error for which the fallback host resolves and is
// stored, marks done. Otherwise the state stays pending, and AuthAddrReQuery turns it due again
// after 120 s.
void ProcGetAuthAddrRsp(uint32_t id, uint32_t err, void *) {
    BaseHold hold;
    stru_TRAS_BASE *b = hold.get();
    if (b == nullptr) return;
    CheckId(b->uiAuthAddrReqId, id);
    if (err == 9999) {
        b->ucAuthAddrReqState.store(kGivenUp);
        COS_LOG_ERR(TRAS_LOGSTR, "get inf server err err code is %u ", err);
    } else if (err == 0 || TrasAddr_FallbackAuthAddr(OwnLanguage()) == COS_OK) {
        b->ucAuthAddrReqState.store(kDone);
    }
}

// user carries the peer CID that PeerAddrStep passed in. An answer for a peer no longer in the
// list is dropped, and the peer lock is held while its state is updated.
void PeerAddrAnswer(uint32_t id, uint32_t err, void *user, bool info) {
    BaseHold hold;
    stru_TRAS_BASE *b = hold.get();
    if (b == nullptr) return;
    const auto cid = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(user));
    CosLockGuard lock(&b->hPeerMutex);
    stru_TRAS_PEER *p = TrasPeerInfo_Find(cid);
    if (p == nullptr) return;
    CheckId(info ? p->uiInfAddrReqId : p->uiCloudAddrReqId, id);
    AddrAnswer(info ? p->ucInfAddrState : p->ucCloudAddrState, info ? p->tInfAddrDeadline : p->tCloudAddrDeadline, err,
               "peer inf", true);
}
void ProcGetPeerInfAddrRsp(uint32_t id, uint32_t err, void *user) { PeerAddrAnswer(id, err, user, true); }
void ProcGetPeeCloudAddrRsp(uint32_t id, uint32_t err, void *user) { PeerAddrAnswer(id, err, user, false); }

// ---- Answers of the device requests ----

uint32_t ProcDevQurryRsp(uint32_t id, const char *body, uint32_t len, void *) {
    // Answers the own device query. Every path that returns COS_ERR leaves ucDevQueryState
    // pending, so DevQuery's pacing sends again.
    BaseHold hold;
    stru_TRAS_BASE *b = hold.get();
    if (b == nullptr) return COS_ERR;
    if (b->uiDevQueryReqId.exchange(0) != id) COS_LOG_WARN(TRAS_LOGSTR, "recv http handle may err ");
    b->uiAutherErr.store(0);
    Answer a(body);
    if (body == nullptr || len == 0 || !a.ok) {
        // No answer, or no usable one (a proxy's error page): retried by the pacing.
        if (body == nullptr) {
            // A null body counts as a failed request, and a timeout forces the auth-address
            // re-query.
            CountFailure(b, id);
        } else {
            b->ucSvcFailNum.fetch_add(1);
            COS_LOG_WARN(TRAS_LOGSTR, "device query answer unusable, asked again later");
        }
        return COS_ERR;
    }
    const uint32_t now = static_cast<uint32_t>(Cos_Time());
    // Codes 2204 and 2205: with a CID the device is taken as authenticated. Without one the symbol
    // is cleared, and the next DevQuery send then finds neither CID nor symbol and takes its
    // authenticated path.
    if (a.code == 2204 || a.code == 2205) {
        COS_LOG_WARN(TRAS_LOGSTR, "symbol or cid %u not exist,so change it", a.code);
        if (Mecf_ParamGet_Cid() != 0) {
            Mecf_SetAuthStatus(MECF_KEYID_OWNER, 1, now);
            b->ucDevQueryState.store(kDone);
            SetAuther(b, EN_TRAS_AUTHER_STATE_AUTHERD, 0);
        } else {
            Mecf_ParamSet_Symbol("");
        }
        return COS_OK;
    }
    // Any other code besides 1000 stores auth status 0 and moves the auther to error with the
    // mapped code.
    if (a.code != kCodeOk) {
        Mecf_SetAuthStatus(MECF_KEYID_OWNER, 0, now);
        SetAuther(b, EN_TRAS_AUTHER_STATE_ERR, MapServerCode(a.code));
        return COS_OK;
    }
    if (a.data == nullptr) {
        SetAuther(b, EN_TRAS_AUTHER_STATE_ERR, kErrNoFields);
        return COS_OK;
    }
    Mecf_SetAuthStatus(MECF_KEYID_OWNER, 1, now);
    uint32_t v = 0;
    if (a.Num(a.data, "init_status", &v)) {
        b->uiRegistFlag.store(v);
        Mecf_ParamSet_RegistFlag(v);
    }
    if (a.Num(a.data, "os_type", &v)) Mecf_ParamSet_OsType(MECF_KEYID_OWNER, v);
    uint32_t authRegion = 0;
    uint32_t reqRegion = 0;
    // Only the auth region changes. The request region already stored is kept, and nothing is
    // written if it cannot be read.
    if (a.Num(a.data, "region", &v) && Mecf_ParamGet_Region(MECF_KEYID_OWNER, &authRegion, &reqRegion) == COS_OK) {
        Mecf_ParamSet_Region(MECF_KEYID_OWNER, v, reqRegion);
    }
    const char *cid = a.Text(a.data, "cid");
    const char *cpass = a.Text(a.data, "cpassword");
    if (cid == nullptr || cpass == nullptr) {
        SetAuther(b, EN_TRAS_AUTHER_STATE_ERR, kErrNoFields);
        return COS_OK;
    }
    // Parsed base 10. A "cid" text that is not a number gives 0.
    Mecf_ParamSet_Cid(std::strtoull(cid, nullptr, 10), cpass);
    if (const char *sym = a.Text(a.data, "symbol")) Mecf_ParamSet_Symbol(sym);
    // The CID info is loaded once; a failed load is tried again on the next successful answer.
    if (b->ucCidInfoSet.load() == 0 && Tras_LoadCidInfo() == COS_OK) b->ucCidInfoSet.store(1);
    // Moves to authenticated only from the query state. A stale-status query that InitStep started
    // from the authenticated state leaves the state as it is.
    if (b->ucAutherState.load() == EN_TRAS_AUTHER_STATE_QUERY) {
        SetAuther(b, EN_TRAS_AUTHER_STATE_AUTHERD, 0);
        COS_LOG_INFO(TRAS_LOGSTR, "truns auther status to autherd");
    }
    b->ucDevQueryState.store(kDone);
    b->ucQueryTries.store(1);
    return COS_OK;
}

// Answers the registration request. A missing or unusable body leaves uiDevRegistReqId at 0 after
// CheckId, so DevRegister may send again once its pacing allows.
uint32_t ProcDevRegistRsp(uint32_t id, const char *body, uint32_t len, void *) {
    BaseHold hold;
    stru_TRAS_BASE *b = hold.get();
    if (b == nullptr) return COS_ERR;
    CheckId(b->uiDevRegistReqId, id);
    Answer a(body);
    if (body == nullptr || len == 0 || !a.ok) {
        b->ucSvcFailNum.fetch_add(1);  // retried by the registration pacing
        return COS_ERR;
    }
    // Codes 1000, 2005, 2109 and 2110 are accepted, and any other code moves the auther to error.
    if (a.code != kCodeOk && a.code != 2005 && a.code != 2109 && a.code != 2110) {
        SetAuther(b, EN_TRAS_AUTHER_STATE_ERR, MapServerCode(a.code));
        return COS_OK;
    }
    if (a.data == nullptr) {
        SetAuther(b, EN_TRAS_AUTHER_STATE_ERR, kErrNoFields);
        return COS_OK;
    }
    uint32_t flag = 0;
    if (a.Num(a.data, "init_status", &flag) && flag == 2) b->tRegPoll.store(Tras_GetMonoSec() + kFirstPollS);
    // Any accepted code other than 1000 forces flag 1, overriding a returned init_status. Periodic
    // then raises the auther event and resets the flag to 0. For example, 2109 with init_status 2
    // schedules a poll, but the poll never runs because the flag is no longer 2.
    if (a.code != kCodeOk) flag = 1;
    b->uiRegistFlag.store(flag);
    Mecf_ParamSet_RegistFlag(flag);
    if (const char *sym = a.Text(a.data, "symbol")) Mecf_ParamSet_Symbol(sym);
    if (const char *ts = a.Text(a.data, "ts")) {
        CosLockGuard lock(&b->hAddrMutex);
        Cos_Vsnprintf(b->acRegTs, sizeof(b->acRegTs), "%s", ts);
    }
    SetAuther(b, EN_TRAS_AUTHER_STATE_REGIST, 0);
    COS_LOG_INFO(TRAS_LOGSTR, "truns auther status to regist");
    return COS_OK;
}

// Updates the registration flag from a status poll. An unusable or refused answer changes nothing,
// and the next poll keeps the 120 × polls spacing Periodic already set.
uint32_t ProcQueryRegistStatusRsp(uint32_t id, const char *body, uint32_t, void *) {
    BaseHold hold;
    stru_TRAS_BASE *b = hold.get();
    if (b == nullptr) return COS_ERR;
    if (body == nullptr) {
        b->ucSvcFailNum.fetch_add(1);
        return COS_ERR;
    }
    CheckId(b->uiRegStatusReqId, id);
    Answer a(body);
    uint32_t flag = 0;
    if (a.ok && a.code == kCodeOk && a.data != nullptr && a.Num(a.data, "init_status", &flag)) {
        // Overrides Periodic's spacing with 5 s per poll counted so far. For example, after the
        // third poll the next one is due 15 s after this answer.
        if (flag == 2) b->tRegPoll.store(Tras_GetMonoSec() + 5 * static_cast<int64_t>(b->ucRegPollNum.load()));
        b->uiRegistFlag.store(flag);
        Mecf_ParamSet_RegistFlag(flag);
        if (const char *ts = a.Text(a.data, "ts")) {
            CosLockGuard lock(&b->hAddrMutex);
            Cos_Vsnprintf(b->acRegTs, sizeof(b->acRegTs), "%s", ts);
        }
    }
    return COS_OK;
}

// Any non-null body counts as success without being parsed.
uint32_t ProcDevUpdateRsp(uint32_t id, const char *body, uint32_t, void *) {
    BaseHold hold;
    stru_TRAS_BASE *b = hold.get();
    if (b == nullptr) return COS_ERR;
    CheckId(b->uiDevUpdateReqId, id);
    if (body == nullptr) {
        CountFailure(b, id);
        return COS_ERR;
    }
    uint8_t pending = kPending;
    // Only pending becomes done. If the 120 s timeout already turned the update due again, the
    // resend still goes out.
    b->ucDevUpdateState.compare_exchange_strong(pending, kDone);
    return COS_OK;
}

constexpr int64_t kPeerQueryS = 60;        // peers' device query spacing
// PeerQuery resends a peer marked 2 once its last query is more than this old.
constexpr int64_t kPeerRequeryS = 8;       // a peer queried this long ago may be asked again
constexpr int64_t kPeerFailRetryS = 10;
// ParsePeerCidInf shortens the batch deadline to this when an entry answers 2013.
constexpr int64_t kPeerBusyRetryS = 15;    // answer code 2013
constexpr int64_t kPeerSeriousRetryS = 5000;
constexpr uint32_t kPeerQueryMax = 128;    // CIDs in one batch query

// Applies one entry of a batch peer answer. Codes 1000 and 1004 refresh the peer's version, OS
// type, regions and addresses. Code 2013 re-marks the peer for a later batch. Any other code,
// including a missing code read as 0, marks the peer refused and removed.
void PeerEntry(stru_TRAS_BASE *b, ITRD_JSON *e, const Answer &a) {
    uint32_t code = 0;
    a.Num(e, "code", &code);
    const char *cidText = a.Text(e, "cid");
    if (cidText == nullptr) return;
    const uint64_t cid = std::strtoull(cidText, nullptr, 10);
    CosLockGuard lock(&b->hPeerMutex);
    stru_TRAS_PEER *p = TrasPeerInfo_Find(cid);
    if (p == nullptr) return;
    if (code == 1000 || code == 1004) {
        if (const char *v = a.Text(e, "plat_version")) Mecf_ParamSet_SDKVersion(cid, v);
        uint32_t os = 0;
        if (a.Num(e, "os_type", &os)) {
            Mecf_ParamSet_OsType(cid, os);
        } else {
            COS_LOG_WARN(TRAS_LOGSTR, "parse ostype err ");
        }
        p->ucDevQueryMark.store(0);
        uint8_t none = 0;
        // Sets the subscription request only when none is set, so a request already in progress is
        // left as it is.
        p->ucSubReq.compare_exchange_strong(none, 1);
        const uint8_t sub = p->enSubState.load();
        // Sub-states 0, 19 and 20 are reset to unknown, and any other sub-state is kept.
        if (sub == 0 || sub == 19 || sub == 20) p->enSubState.store(EN_TRAS_SUB_STATE_UNKNOWN);
        p->ucStateEvent.store(1, std::memory_order_release);
        ITRD_JSON *route = iTrd_Json_GetObjectItem(e, "route");
        uint32_t ar = 0;
        uint32_t rr = 0;
        if (a.Num(route, "auth_region", &ar) && a.Num(route, "request_region", &rr)) Mecf_ParamSet_Region(cid, ar, rr);
        for (ITRD_JSON *u = iTrd_Json_GetChild(iTrd_Json_GetObjectItem(route, "urls")); u != nullptr;
             u = iTrd_Json_GetNext(u)) {
            uint32_t system = 0;
            a.Num(u, "system", &system);
            const char *host = a.Text(u, "host");
            // A host that fails Tras_CheckServAddr is skipped. System 4 stores the cloud address
            // and system 1 the info address, and other system values are ignored.
            if (host == nullptr || !Tras_CheckServAddr(host, TRAS_ADDR_STORE_MAX, TRAS_ADDR_HTTP | TRAS_ADDR_PATH)) continue;
            if (system == 4) Mecf_ParamSet_CloudAddr(cid, host);
            if (system == 1) Mecf_ParamSet_InfoAddr(cid, host);
        }
        Mecf_SetAuthStatus(cid, 1, static_cast<uint32_t>(Cos_Time()));
    } else if (code == 2013) {
        b->tPeerQueryDeadline.store(Tras_GetMonoSec() + kPeerBusyRetryS);
        p->ucDevQueryMark.store(1);
    } else {
        p->enSubState.store(code == 2205 ? EN_TRAS_SUB_STATE_QUERYREFUSED2 : EN_TRAS_SUB_STATE_QUERYREFUSED);
        p->ucStateEvent.store(1, std::memory_order_release);
        p->ucRemoved.store(1, std::memory_order_release);
    }
}

// Answers a batch peer query. An unusable answer retries in 10 s and 9999 in 5000 s. Other
// refusals keep PeerQuery's 60 s deadline, and only code 1000 walks "route_list" at the root.
uint32_t ParsePeerCidInf(uint32_t, const char *body, uint32_t len, void *) {
    BaseHold hold;
    stru_TRAS_BASE *b = hold.get();
    if (b == nullptr) return COS_ERR;
    Answer a(body);
    if (body == nullptr || len == 0 || !a.ok) {
        b->tPeerQueryDeadline.store(Tras_GetMonoSec() + kPeerFailRetryS);
        return COS_ERR;
    }
    if (a.code == 9999) {
        b->tPeerQueryDeadline.store(Tras_GetMonoSec() + kPeerSeriousRetryS);
    } else if (a.code == kCodeOk) {
        for (ITRD_JSON *e = iTrd_Json_GetChild(iTrd_Json_GetObjectItem(a.root, "route_list")); e != nullptr;
             e = iTrd_Json_GetNext(e)) {
            PeerEntry(b, e, a);
        }
    }
    return COS_OK;
}

// ---- Auther pass steps ----

// Sends an address query when due: state 1 -> 2 with the deadline; 2 -> 1
// once the deadline passed; 4 -> 0.
void AddrStep(stru_TRAS_BASE *b, std::atomic<uint8_t> &state, std::atomic<int64_t> &deadline,
              std::atomic<uint32_t> &reqId, uint32_t flags, int64_t wait, PFUN_TRAS_MEAU_RESULT done, int64_t now) {
    // Example: due at t=100 with wait 60 sends and sets the deadline to 160. A pass at 161 turns
    // it due, and the pass after that sends, so a resend takes two passes past the deadline. A
    // refused send clears the id and counts a failure, but the state stays pending until the
    // deadline.
    const uint8_t s = state.load();
    if (s == kDone) {
        state.store(kIdle);
    } else if (s == kPending && now > deadline.load()) {
        state.store(kDue);
    } else if (s == kDue) {
        state.store(kPending);
        deadline.store(now + wait);
        const uint32_t id = NewId();
        reqId.store(id);
        auto f = M().pfunMeau_AUC_QueryServiceRouteInf.load();
        if (id == 0 || f == nullptr || f(id, MECF_KEYID_OWNER, flags, done, nullptr) != COS_OK) {
            reqId.store(0);
            b->ucSvcFailNum.fetch_add(1);
        }
    }
}

void DevQuery(stru_TRAS_BASE *b, int64_t now) {
    // While an auther event is pending the query waits. Otherwise a send in the same pass could
    // act on a state that has not yet been taken in.
    if (b->ucAutherEvent.load(std::memory_order_acquire)) return;
    const uint8_t s = b->ucDevQueryState.load();
    if (s == kDone) {
        b->ucDevQueryState.store(kIdle);
        return;
    }
    // Example: with ucQueryTries 3, a pending query sent at t=1000 is sent again only from t=1120.
    // Idle and due send at once.
    if (s == kPending && now - b->tDevQuery.load() < kQueryStepS * b->ucQueryTries.load()) return;
    b->tDevQuery.store(now);
    b->ucDevQueryState.store(kPending);
    const uint64_t cid = Mecf_ParamGet_Cid();
    const char *sym = Mecf_ParamGet_Symbol();
    // Neither a CID nor a symbol is known yet.
    if (cid == 0 && Empty(sym)) {
        // Neither CID nor symbol: counts as authenticated; the server link
        // registers and the P2P server assigns the CID.
        Mecf_SetAuthStatus(MECF_KEYID_OWNER, 1, static_cast<uint32_t>(Cos_Time()));
        b->ucDevQueryState.store(kDone);
        SetAuther(b, EN_TRAS_AUTHER_STATE_AUTHERD, 0);
        COS_LOG_INFO(TRAS_LOGSTR, "truns auther status to autherd");
        return;
    }
    char cidText[24];
    Cos_Vsnprintf(cidText, sizeof(cidText), "%llu", static_cast<unsigned long long>(cid));
    const uint32_t id = NewId();
    b->uiDevQueryReqId.store(id);
    auto f = M().pfunMeau_AUC_SelfDevQuery.load();
    // The CID is sent when known, else the symbol, never both. A failed send keeps the pending
    // state and pacing, so the query is tried again after the step.
    if (id == 0 || f == nullptr || f(id, cid ? nullptr : sym, cid ? cidText : nullptr, ProcDevQurryRsp, nullptr) != 0) {
        b->ucSvcFailNum.fetch_add(1);
    }
    if (b->ucQueryTries.load() < kTriesMax) b->ucQueryTries.fetch_add(1);
}

// The first query also asks for each of the info, push and cloud addresses that is stored empty.
// For example, with only the cloud address stored, the flags are 0x10 | 0x01 | 0x04 = 0x15.
uint32_t SvcFlags(bool first) {
    uint32_t flags = kSysComm;
    if (first) {
        if (Empty(Mecf_ParamGet_InfoAddr(MECF_KEYID_OWNER))) flags |= kSysInfo;
        if (Empty(Mecf_ParamGet_PushAddr(MECF_KEYID_OWNER))) flags |= kSysPush;
        if (Empty(Mecf_ParamGet_CloudAddr(MECF_KEYID_OWNER))) flags |= kSysCloud;
    }
    return flags;
}

// Needs a CID and password. With a symbol, the stored registration flag decides the state: 0
// becomes 2 and status polls follow, 1 becomes 0, and other values enter the registration state
// without an event. Without a symbol a registration request is sent, paced and never while one is
// outstanding. The first service-address step runs on every pass.
void DevRegister(stru_TRAS_BASE *b, int64_t now) {
    const uint64_t cid = Mecf_ParamGet_Cid();
    const char *cpass = Mecf_ParamGet_CPass();
    if (cid != 0 && !Empty(cpass)) {
        if (!Empty(Mecf_ParamGet_Symbol())) {
            if (!b->ucAutherEvent.load(std::memory_order_acquire)) {
                uint32_t flag = 0;
                Mecf_ParamGet_RegistFlag(&flag);
                // The store clears its flag when told the device was removed;
                // the removal stays ours to report, not a reason to register anew.
                if (b->uiRegistFlag.load() == kRegistRemoved) flag = kRegistRemoved;
                if (flag == 0) {
                    flag = 2;
                    Mecf_ParamSet_RegistFlag(flag);
                    SetAuther(b, EN_TRAS_AUTHER_STATE_REGIST, 0);
                } else if (flag == 1) {
                    flag = 0;
                    SetAuther(b, EN_TRAS_AUTHER_STATE_REGIST, 0);
                } else {
                    b->uiAutherErr.store(0);
                    b->ucAutherState.store(EN_TRAS_AUTHER_STATE_REGIST);
                }
                b->uiRegistFlag.store(flag);
                COS_LOG_INFO(TRAS_LOGSTR, "truns auther status to regist");
            }
        } else if (now - b->tRegist.load() > kRegistStepS * b->ucQueryTries.load() && b->uiDevRegistReqId.load() == 0) {
            char cidText[24];
            Cos_Vsnprintf(cidText, sizeof(cidText), "%llu", static_cast<unsigned long long>(cid));
            const uint32_t id = NewId();
            b->uiDevRegistReqId.store(id);
            auto f = M().pfunMeau_AUC_SelfDevRegist.load();
            if (id == 0 || f == nullptr || f(id, cidText, cpass, ProcDevRegistRsp, nullptr) != 0) {
                b->uiDevRegistReqId.store(0);
                b->ucSvcFailNum.fetch_add(1);
            }
            if (b->ucQueryTries.load() < kTriesMax) b->ucQueryTries.fetch_add(1);
            b->tRegist.store(now);
        }
    }
    AddrStep(b, b->ucSvcAddrState, b->tSvcAddrDeadline, b->uiSvcAddrReqId, SvcFlags(true), kFirstSvcDeadlineS,
             ProcGetServiceAddrRsp, now);
}

void PeerQuery(stru_TRAS_BASE *b, int64_t now);
void PeerAddrs(stru_TRAS_BASE *b, int64_t now);

// Runs in the registration state. It steps the four own address queries with a 60 s deadline, runs
// a device query when InitStep or an answer left one going, steps the peer work, then acts on the
// registration flag and the device update.
void Periodic(stru_TRAS_BASE *b, int64_t now) {
    AddrStep(b, b->ucSvcAddrState, b->tSvcAddrDeadline, b->uiSvcAddrReqId, kSysComm, kAddrDeadlineS,
             ProcGetServiceAddrRsp, now);
    AddrStep(b, b->ucCloudAddrState, b->tCloudDeadline, b->uiCloudAddrReqId, kSysCloud, kAddrDeadlineS,
             ProcGetCloudAddrRsp, now);
    AddrStep(b, b->ucMsgAddrState, b->tMsgDeadline, b->uiMsgAddrReqId, kSysPush, kAddrDeadlineS, ProcGetMsgAddrRsp,
             now);
    AddrStep(b, b->ucInfAddrState, b->tInfDeadline, b->uiInfAddrReqId, kSysInfo, kAddrDeadlineS, ProcGetInfAddrRsp,
             now);
    if (b->ucDevQueryState.load() != kIdle) DevQuery(b, now);
    PeerQuery(b, now);
    PeerAddrs(b, now);
    const uint32_t flag = b->uiRegistFlag.load();
    // A removed device keeps being reported as error 1208 on every pass, since the flag stays 3.
    if (flag == kRegistRemoved) {
        SetAuther(b, EN_TRAS_AUTHER_STATE_ERR, kErrRemoved);
    } else if (flag == 2 && now >= b->tRegPoll.load()) {
        // Each poll spaces the next one further apart: the first after 120 s, the second after 240
        // s. The count is not reset here.
        const uint8_t polls = static_cast<uint8_t>(b->ucRegPollNum.fetch_add(1) + 1);
        b->tRegPoll.store(now + kReQueryS * polls);
        char ts[TRAS_HOST_LEN];
        {
            CosLockGuard lock(&b->hAddrMutex);
            // The timestamp is copied under the same mutex the answer handlers write it under, so
            // a torn value is not sent.
            Cos_Vsnprintf(ts, sizeof(ts), "%s", b->acRegTs);
        }
        const uint32_t id = NewId();
        b->uiRegStatusReqId.store(id);
        auto f = M().pfunMeau_AUC_QueryRegistStatus.load();
        if (id == 0 || f == nullptr || f(id, Mecf_ParamGet_Cid(), ts, ProcQueryRegistStatusRsp, nullptr) != 0) {
            b->ucSvcFailNum.fetch_add(1);
        }
    } else if (flag == 1) {
        b->ucAutherEvent.store(1, std::memory_order_release);
        b->uiRegistFlag.store(0);
    }
    const uint8_t upd = b->ucDevUpdateState.load();
    // A pending update with no answer for more than 120 s turns due and is sent on the following
    // pass. Only a due state sends.
    if (upd == kPending && now - b->tDevUpdate.load() > kReQueryS) {
        b->ucDevUpdateState.store(kDue);
    } else if (upd == kDue) {
        b->ucDevUpdateState.store(kPending);
        b->tDevUpdate.store(now);
        const uint32_t id = NewId();
        b->uiDevUpdateReqId.store(id);
        auto f = M().pfunMeau_AUC_SelfDevUpdate.load();
        if (id == 0 || f == nullptr || f(id, ProcDevUpdateRsp, nullptr) != 0) b->ucSvcFailNum.fetch_add(1);
    }
}

// A pending batch with an expired deadline turns due and sends in the same pass. Peers marked 1,
// or marked 2 and last queried more than 8 s ago, are collected, at most 128 per batch. The rest
// wait for a later due state. With nothing to send, the state stays pending until the next
// deadline.
void PeerQuery(stru_TRAS_BASE *b, int64_t now) {
    const uint8_t s = b->ucPeerQueryState.load();
    if (s == kPending && now > b->tPeerQueryDeadline.load()) b->ucPeerQueryState.store(kDue);
    if (b->ucPeerQueryState.load() != kDue) return;
    b->tPeerQueryDeadline.store(now + kPeerQueryS);
    b->ucPeerQueryState.store(kPending);
    uint64_t cids[kPeerQueryMax];
    uint32_t n = 0;
    {
        CosLockGuard lock(&b->hPeerMutex);
        stru_COS_LIST_ITER it{};
        for (auto *p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopHead(&b->stPeerList, &it)); p != nullptr && n < kPeerQueryMax;
             p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopNext(&b->stPeerList, &it))) {
            const uint8_t mark = p->ucDevQueryMark.load();
            if (mark == 1 || (mark == 2 && now - p->tDevQueryTime.load() > kPeerRequeryS)) {
                p->ucDevQueryMark.store(2);
                p->tDevQueryTime.store(now);
                cids[n++] = p->llidPeerCid;
            }
        }
    }
    if (n == 0) return;
    const uint32_t id = NewId();
    auto f = M().pfunMeau_AUC_PeerDevQuery.load();
    // The request id is not kept, so Tras_CancelAutherReq cannot cancel a batch peer query.
    if (id == 0 || f == nullptr || f(id, cids, n, ParsePeerCidInf, nullptr) != COS_OK) b->ucSvcFailNum.fetch_add(1);
}

// One peer's address query step; true when the peer had work.
bool PeerAddrStep(stru_TRAS_PEER *p, std::atomic<uint8_t> &state, std::atomic<int64_t> &deadline,
                  std::atomic<uint32_t> &reqId, uint32_t flag, PFUN_TRAS_MEAU_RESULT done, int64_t now) {
    // Returns false for done (then reset to idle) and for idle. It returns true for pending or a
    // send, which keeps PeerAddrs running. A refused send only clears the id, and the pending
    // state retries at its deadline without counting a failure.
    const uint8_t s = state.load();
    if (s == kDone) {
        state.store(kIdle);
        return false;
    }
    if (s == kPending && now > deadline.load()) state.store(kDue);
    if (state.load() != kDue) return s == kPending;
    state.store(kPending);
    deadline.store(now + kAddrDeadlineS);
    const uint32_t id = NewId();
    reqId.store(id);
    auto f = M().pfunMeau_AUC_QueryServiceRouteInf.load();
    if (id == 0 || f == nullptr ||
        f(id, p->llidPeerCid, flag, done, reinterpret_cast<void *>(static_cast<uintptr_t>(p->llidPeerCid))) != COS_OK) {
        reqId.store(0);
    }
    return true;
}

// Runs only after SetGetAddr flagged peer work, and clears the flag once no peer is pending or
// due. The peer mutex is held across the sends.
void PeerAddrs(stru_TRAS_BASE *b, int64_t now) {
    if (b->ucPeerAddrWork.load() == 0) return;
    bool work = false;
    CosLockGuard lock(&b->hPeerMutex);
    stru_COS_LIST_ITER it{};
    for (auto *p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopHead(&b->stPeerList, &it)); p != nullptr;
         p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopNext(&b->stPeerList, &it))) {
        work |= PeerAddrStep(p, p->ucInfAddrState, p->tInfAddrDeadline, p->uiInfAddrReqId, kSysInfo,
                             ProcGetPeerInfAddrRsp, now);
        work |= PeerAddrStep(p, p->ucCloudAddrState, p->tCloudAddrDeadline, p->uiCloudAddrReqId, kSysCloud,
                             ProcGetPeeCloudAddrRsp, now);
    }
    if (!work) b->ucPeerAddrWork.store(0);
}

void InitStep(stru_TRAS_BASE *b) {
    // Waits, pass after pass, until an auth address is stored by the lookup or its fallback.
    if (Empty(Mecf_ParamGet_AuthAddr(MECF_KEYID_OWNER))) return;
    uint32_t status = 0;
    uint32_t when = 0;
    Mecf_GetAuthStatus(MECF_KEYID_OWNER, &status, &when);
    // A stored status of 1 goes straight to authenticated, and an age over 15 days also marks a
    // device query due. Any other status starts with a query.
    if (status == 1) {
        b->uiAutherErr.store(0);
        b->ucAutherState.store(EN_TRAS_AUTHER_STATE_AUTHERD);
        if (Cos_Time() - static_cast<int64_t>(when) > kAuthMaxAgeS) b->ucDevQueryState.store(kDue);
    } else {
        b->ucAutherState.store(EN_TRAS_AUTHER_STATE_QUERY);
    }
    b->ucAutherEvent.store(1, std::memory_order_release);
    for (const char *(*get)(uint64_t) :
         {Mecf_ParamGet_CommAddr, Mecf_ParamGet_InfoAddr, Mecf_ParamGet_PushAddr, Mecf_ParamGet_CloudAddr}) {
        // Any of the four own addresses stored empty makes the service-address query due.
        if (Empty(get(MECF_KEYID_OWNER))) b->ucSvcAddrState.store(kDue);
    }
    if (Tras_LoadCidInfo() == COS_OK) b->ucCidInfoSet.store(1);
}

// Below the failure count, the state follows the usual cycle with a 120 s pending timeout. At the
// failure count a request is sent whatever the state is, unless it was given up, and the count
// restarts at 0. A refused send leaves the state pending with id 0.
void AuthAddrReQuery(stru_TRAS_BASE *b, int64_t now) {
    const uint8_t s = b->ucAuthAddrReqState.load();
    bool send = false;
    if (b->ucSvcFailNum.load() < kFailForce) {
        if (s == kDone) {
            b->ucAuthAddrReqState.store(kIdle);
        } else if (s == kPending && now - b->tAuthAddrQuery.load() > kReQueryS) {
            b->ucAuthAddrReqState.store(kDue);
        } else if (s == kDue) {
            send = true;
        }
    } else if (s != kGivenUp) {
        b->ucSvcFailNum.store(0);
        send = true;
    }
    if (!send) return;
    b->tAuthAddrQuery.store(now);
    const uint32_t id = NewId();
    b->uiAuthAddrReqId.store(id);
    b->ucAuthAddrReqState.store(kPending);
    auto f = M().pfunMeau_AUC_QueryAuthAddr.load();
    if (id == 0 || f == nullptr || f(id, ProcGetAuthAddrRsp) != COS_OK) b->uiAuthAddrReqId.store(0);
}

// Own-or-peer address state helpers of the re-query functions.
uint32_t SetGetAddr(uint64_t cid, std::atomic<uint8_t> stru_TRAS_BASE::*own, std::atomic<int64_t> stru_TRAS_BASE::*ownDl,
                    std::atomic<uint8_t> stru_TRAS_PEER::*peerState, std::atomic<int64_t> stru_TRAS_PEER::*peerDl,
                    const char *what) {
    // For the own device, idle becomes due only when the last deadline has passed, and a pending
    // or due query is left alone. For a peer, the same change also flags peer work for PeerAddrs.
    BaseHold hold;
    stru_TRAS_BASE *b = hold.get();
    if (b == nullptr) return COS_ERR;
    const int64_t now = Tras_GetMonoSec();
    COS_LOG_INFO(TRAS_LOGSTR, "reget cid %llu %s addr ", static_cast<unsigned long long>(cid), what);
    if (cid == MECF_KEYID_OWNER) {
        uint8_t idle = kIdle;
        if (now > (b->*ownDl).load()) (b->*own).compare_exchange_strong(idle, kDue);
        return COS_OK;
    }
    CosLockGuard lock(&b->hPeerMutex);
    stru_TRAS_PEER *p = TrasPeerInfo_Find(cid);
    if (p == nullptr) return COS_ERR;
    uint8_t idle = kIdle;
    if (now > (p->*peerDl).load() && (p->*peerState).compare_exchange_strong(idle, kDue)) {
        b->ucPeerAddrWork.store(1);
        p->ucPeerAddrWork.store(1);
    }
    return COS_OK;
}

// Reports idle as done: an address not being queried counts as ready.
uint32_t ReadyState(uint8_t s) { return s == kIdle ? static_cast<uint32_t>(kDone) : s; }

}  // namespace

// The lookup host is chosen by region and resolved; the port comes from the deployment config.
uint32_t TrasAddr_GetAuthAddrServer(char *pucHost, uint16_t *pusPort, uint32_t uiLanguage, uint32_t *puiIpv6) {
    COS_CHECK_PTR(TRAS_LOGSTR, pucHost);
    COS_CHECK_PTR(TRAS_LOGSTR, pusPort);
    COS_CHECK_PTR(TRAS_LOGSTR, puiIpv6);
    stru_TRAS_DEPLOY_CFG cfg;
    Tras_GetDeployCfg(&cfg);
    const char *name = ByRegion(cfg.acLookupHost, uiLanguage, "lookup");
    if (name == nullptr || ResolveText(name, pucHost, puiIpv6) != COS_OK) return COS_ERR;
    *pusPort = cfg.usLookupPort;
    return COS_OK;
}

// Null company, app or stored auth address is written as empty text. Output that does not fit is
// refused rather than sent cut; for example, 600 characters do not fit a 512-byte buffer.
uint32_t TrasAddr_BuildQueryPath(char *pucBuf, uint32_t uiSize) {
    COS_CHECK_PTR(TRAS_LOGSTR, pucBuf);
    const char *company = Mecf_ParamGet_CompanyId();
    const char *app = Mecf_ParamGet_AppId();
    const char *failed = Mecf_ParamGet_AuthAddr(MECF_KEYID_OWNER);
    const int n = Cos_Vsnprintf(pucBuf, uiSize, "/api/servAuthAddr.php?cid=%llu&companyid=%s&appid=%sfailip=%s",
                                static_cast<unsigned long long>(Mecf_ParamGet_Cid()), company ? company : "",
                                app ? app : "", failed ? failed : "");
    if (n < 0 || static_cast<uint32_t>(n) >= uiSize) {
        COS_LOG_ERR(TRAS_LOGSTR, "lookup path of %d characters does not fit, not sent", n);
        return COS_ERR;
    }
    return COS_OK;
}

// Scans records of the form serv=K&info=A followed by the four characters of kEnd. Only kind "0"
// is stored, as the auth address after Tras_CheckServAddr. The first malformed or oversized record
// stops the scan, and success needs only one parsed record, even if none was stored.
uint32_t TrasAddr_ParseServAddrRsp(const char *pucRsp) {
    if (pucRsp == nullptr) return COS_ERR;
    static constexpr const char kEnd[] = "\\r\\n";  // four printable characters
    uint32_t lines = 0;
    const char *p = pucRsp;
    while (const char *serv = std::strstr(p, "serv=")) {
        serv += 5;
        const char *info = std::strstr(serv, "&info=");
        if (info == nullptr) break;
        const char *end = std::strstr(info + 6, kEnd);
        if (end == nullptr) break;
        const size_t kindLen = static_cast<size_t>(info - serv);
        const size_t addrLen = static_cast<size_t>(end - info - 6);
        if (kindLen > kServKindMax || addrLen > TRAS_ADDR_LINE_MAX) break;
        const std::string kind(serv, kindLen);
        const std::string addr(info + 6, addrLen);
        ++lines;
        if (kind == "0") {
            if (Tras_CheckServAddr(addr.c_str(), TRAS_ADDR_LINE_MAX, 0)) {
                Mecf_ParamSet_AuthAddr(MECF_KEYID_OWNER, addr.c_str());
            } else {
                COS_LOG_WARN(TRAS_LOGSTR, "auth address of a lookup answer refused (len %u)",
                             static_cast<uint32_t>(addrLen));
            }
        }
        // Skips the four characters of kEnd.
        p = end + 4;
    }
    return lines > 0 ? COS_OK : COS_ERR;
}

// Resolves the region's auth host and stores it as host:port, for example h and port 8080 as
// h:8080. Advancing the turn makes the next resolution pick the following address of a
// multi-address name.
uint32_t TrasAddr_FallbackAuthAddr(uint32_t uiLanguage) {
    stru_TRAS_DEPLOY_CFG cfg;
    Tras_GetDeployCfg(&cfg);
    const char *name = ByRegion(cfg.acAuthHost, uiLanguage, "auth");
    char host[TRAS_HOST_LEN];
    uint32_t v6 = 0;
    if (name == nullptr || ResolveText(name, host, &v6) != COS_OK) return COS_ERR;
    g_fallbackTurn.fetch_add(1);
    // Leaves room for the colon and a five-digit port after the host text.
    char addr[TRAS_HOST_LEN + 8];
    Cos_Vsnprintf(addr, sizeof(addr), "%s:%u", host, cfg.usAuthPort);
    return Mecf_ParamSet_AuthAddr(MECF_KEYID_OWNER, addr) == COS_OK ? COS_OK : COS_ERR;
}

// A stored auth address makes the lookup ok at once with no request. Otherwise the buffers are
// reset, the lookup is set pending, and its outcome comes from the callbacks.
uint32_t TrasAddr_GetServAddr(stru_TRAS_BASE *pstBase) {
    const uint32_t language = OwnLanguage();
    COS_LOG_INFO(TRAS_LOGSTR, "Get addr flag is uiLanguage =%u ", language);
    if (!Empty(Mecf_ParamGet_AuthAddr(MECF_KEYID_OWNER))) {
        pstBase->ucLookupState.store(kLookupOk);
        return COS_OK;
    }
    char host[TRAS_HOST_LEN];
    uint16_t port = 0;
    uint32_t v6 = 0;
    char path[512];
    if (TrasAddr_GetAuthAddrServer(host, &port, language, &v6) != COS_OK ||
        TrasAddr_BuildQueryPath(path, sizeof(path)) != COS_OK) {
        return COS_ERR;
    }
    // Records whether the lookup host resolved to IPv6.
    pstBase->ucNetType.store(static_cast<uint8_t>(v6));
    {
        std::lock_guard<std::mutex> lock(g_lookupMutex);
        g_lookupBody.clear();
        g_lookupCut = false;
    }
    pstBase->ucLookupState.store(kLookupPending);
    uint32_t h = 0;
    if (Tras_Httpclient_SendAsyncGetRequest(host, port, path, OnLookupRecv, OnLookupFinished, OnLookupFailed, nullptr,
                                            &h) != COS_OK) {
        return COS_OK;  // the failed callback has set the outcome
    }
    pstBase->uiLookupHandle.store(h);
    Tras_Httpclient_SetRequestTimeout(h, kLookupTimeoutS);
    return COS_OK;
}

// Runs at most once per day of the stored device-info time; for example, an age of 3600 s returns
// at once. The public-address answer chains the region request, and the outcome lands in
// ucIpInfoState.
uint32_t Tras_GetLocalIpInfo(stru_TRAS_BASE *pstBase) {
    uint32_t ts = 0;
    Mecf_GetDeviceInfoTs(&ts);
    if (Cos_Time() - static_cast<int64_t>(ts) < kDeviceInfoAgeS) return COS_OK;
    stru_TRAS_DEPLOY_CFG cfg;
    Tras_GetDeployCfg(&cfg);
    char host[TRAS_HOST_LEN];
    uint32_t v6 = 0;
    if (cfg.acPubIpHost[0] == '\0') {
        COS_LOG_INFO(TRAS_LOGSTR, "no public-address host set, lookup skipped");
        return COS_ERR;
    }
    if (ResolveText(cfg.acPubIpHost, host, &v6) != COS_OK) return COS_ERR;
    {
        std::lock_guard<std::mutex> lock(g_lookupMutex);
        g_ipBody.clear();
    }
    pstBase->ucIpInfoState.store(kLookupPending);
    uint32_t h = 0;
    if (Tras_Httpclient_SendAsyncGetRequest(host, cfg.usPubIpPort, "/dyndns/getip", OnIpRecv, OnPublicIpFinished,
                                            OnIpFailed, nullptr, &h) == COS_OK) {
        Tras_Httpclient_SetRequestTimeout(h, kLookupTimeoutS);
    }
    return COS_OK;
}

// CID and password give type 0 keyed with the MD5 digest of the password. Otherwise an empty
// symbol gives type 1 with no key, and a symbol alone returns COS_ERR, so ucCidInfoSet stays 0 and
// the load is tried again.
uint32_t Tras_LoadCidInfo() {
    const uint64_t cid = Mecf_ParamGet_Cid();
    const char *cpass = Mecf_ParamGet_CPass();
    if (cid != 0 && !Empty(cpass)) {
        uint8_t digest[COS_MD5_DIGEST_LEN];
        Cos_Md5Digest(reinterpret_cast<const unsigned char *>(cpass), static_cast<int32_t>(std::strlen(cpass)), digest);
        return Tras_SetCidInfo(0, cid, digest);
    }
    if (Empty(Mecf_ParamGet_Symbol())) return Tras_SetCidInfo(1, 0, nullptr);
    return COS_ERR;
}

// The auth-address re-query step runs in every state before the per-state step. In the error state
// a stop is requested only while the flow state is 2.
uint32_t Tras_ProcAuther(stru_TRAS_BASE *pstBase, int64_t tNow) {
    if (pstBase == nullptr) return COS_ERR;
    AuthAddrReQuery(pstBase, tNow);
    switch (pstBase->ucAutherState.load(std::memory_order_acquire)) {
    case EN_TRAS_AUTHER_STATE_INIT:
        InitStep(pstBase);
        break;
    case EN_TRAS_AUTHER_STATE_QUERY:
        DevQuery(pstBase, tNow);
        break;
    case EN_TRAS_AUTHER_STATE_AUTHERD:
        DevRegister(pstBase, tNow);
        break;
    case EN_TRAS_AUTHER_STATE_REGIST:
        Periodic(pstBase, tNow);
        break;
    case EN_TRAS_AUTHER_STATE_ERR:
        if (pstBase->ucFlowState.load() == 2) {
            COS_LOG_ERR(TRAS_LOGSTR, "tras auther autherd faild stop tras task");
            pstBase->ucStopReq.store(TRAS_STOP_REQ_HALT, std::memory_order_release);
        }
        break;
    default:
        break;
    }
    return COS_OK;
}

// Each exchange leaves 0 behind, so a late answer's CheckId only logs a mismatch. Without a cancel
// entry the ids are left as they are; the lookup GET is cancelled either way.
uint32_t Tras_CancelAutherReq(stru_TRAS_BASE *pstBase) {
    if (pstBase == nullptr) return COS_ERR;
    if (auto cancel = M().pfunMeau_CancelUsrNode.load()) {
        for (std::atomic<uint32_t> *id :
             {&pstBase->uiDevQueryReqId, &pstBase->uiDevRegistReqId, &pstBase->uiSvcAddrReqId,
              &pstBase->uiAuthAddrReqId, &pstBase->uiDevUpdateReqId, &pstBase->uiRegStatusReqId,
              &pstBase->uiInfAddrReqId, &pstBase->uiCloudAddrReqId, &pstBase->uiMsgAddrReqId}) {
            const uint32_t v = id->exchange(0);
            if (v != 0) cancel(v);
        }
    }
    const uint32_t h = pstBase->uiLookupHandle.exchange(0);
    if (h != 0) Tras_Httpclient_CancelAsyncRequest(h);
    return COS_OK;
}

// Example: with the last send 20 s ago the call is ignored. Past 30 s and not pending, the state
// turns due and AuthAddrReQuery sends on the next pass.
uint32_t Tras_SetGetAuthServAddr() {
    BaseHold hold;
    stru_TRAS_BASE *b = hold.get();
    if (b == nullptr) return COS_ERR;
    const int64_t now = Tras_GetMonoSec();
    if (b->ucAuthAddrReqState.load() != kPending && now - b->tAuthAddrQuery.load() > kReQueryMinS) {
        b->ucAuthAddrReqState.store(kDue);
    }
    return COS_OK;
}

// Marks the info address due for the own device or a peer, through SetGetAddr.
uint32_t Tras_SetGetInfServAddr(uint64_t llidCid) {
    return SetGetAddr(llidCid, &stru_TRAS_BASE::ucInfAddrState, &stru_TRAS_BASE::tInfDeadline,
                      &stru_TRAS_PEER::ucInfAddrState, &stru_TRAS_PEER::tInfAddrDeadline, "inf");
}

// Marks the cloud address due for the own device or a peer, through SetGetAddr.
uint32_t Tras_SetGetCloudServAddr(uint64_t llidCid) {
    return SetGetAddr(llidCid, &stru_TRAS_BASE::ucCloudAddrState, &stru_TRAS_BASE::tCloudDeadline,
                      &stru_TRAS_PEER::ucCloudAddrState, &stru_TRAS_PEER::tCloudAddrDeadline, "cloud");
}

// Own device only: idle becomes due once the last deadline has passed.
uint32_t Tras_SetGetMsgServAddr() {
    BaseHold hold;
    stru_TRAS_BASE *b = hold.get();
    if (b == nullptr) return COS_ERR;
    COS_LOG_INFO(TRAS_LOGSTR, "reget msg addr ");
    uint8_t idle = kIdle;
    if (Tras_GetMonoSec() > b->tMsgDeadline.load()) b->ucMsgAddrState.compare_exchange_strong(idle, kDue);
    return COS_OK;
}

// Reports the query state of the own device or of a peer, with idle shown as done; an unknown peer
// returns COS_ERR.
uint32_t Tras_GetInfServAddrState(uint64_t llidCid, uint32_t *puiState) {
    COS_CHECK_PTR(TRAS_LOGSTR, puiState);
    BaseHold hold;
    stru_TRAS_BASE *b = hold.get();
    if (b == nullptr) return COS_ERR;
    if (llidCid == MECF_KEYID_OWNER) {
        *puiState = ReadyState(b->ucInfAddrState.load());
        return COS_OK;
    }
    CosLockGuard lock(&b->hPeerMutex);
    stru_TRAS_PEER *p = TrasPeerInfo_Find(llidCid);
    if (p == nullptr) return COS_ERR;
    *puiState = ReadyState(p->ucInfAddrState.load());
    return COS_OK;
}

uint32_t Tras_GetMsgServAddrState(uint32_t *puiState) {
    COS_CHECK_PTR(TRAS_LOGSTR, puiState);
    BaseHold hold;
    stru_TRAS_BASE *b = hold.get();
    if (b == nullptr) return COS_ERR;
    *puiState = ReadyState(b->ucMsgAddrState.load());
    return COS_OK;
}

// A peer counts as done when its own query is idle or when the own cloud address is ready. For
// example, own pending (2) and peer due (1) report 1.
uint32_t Tras_GetCloudServAddrState(uint64_t llidCid, uint32_t *puiState) {
    COS_CHECK_PTR(TRAS_LOGSTR, puiState);
    BaseHold hold;
    stru_TRAS_BASE *b = hold.get();
    if (b == nullptr) return COS_ERR;
    const uint32_t own = ReadyState(b->ucCloudAddrState.load());
    if (llidCid == MECF_KEYID_OWNER) {
        *puiState = own;
        return COS_OK;
    }
    CosLockGuard lock(&b->hPeerMutex);
    stru_TRAS_PEER *p = TrasPeerInfo_Find(llidCid);
    if (p == nullptr) return COS_ERR;
    const uint8_t s = p->ucCloudAddrState.load();
    *puiState = (s == kIdle || own == kDone) ? static_cast<uint32_t>(kDone) : s;
    return COS_OK;
}

// The count is raised before the base is read, and the fence pairs with the one in
// TrasAuther_WaitHandlers. Either the waiter sees this holder, or this holder sees the cleared
// base and gets null.
stru_TRAS_BASE *TrasBase_HoldEnter() {
    g_baseHolds.fetch_add(1);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    return TrasBase_Get();
}

// Each TrasBase_HoldEnter needs exactly one leave, or the wait times out.
void TrasBase_HoldLeave() { g_baseHolds.fetch_sub(1); }

// Returns true once no holder is counted. It returns false after kHoldWaitMs sleeps, and the
// caller then keeps the base.
bool TrasAuther_WaitHandlers() {
    std::atomic_thread_fence(std::memory_order_seq_cst);
    // One reading of no holder is enough: the base is cleared, so a holder
    // counted after it finds none. (Reading again would take a holder that
    // just came in, and found no base, for one still using it.)
    for (uint32_t waited = 0;; ++waited) {
        if (g_baseHolds.load() == 0) return true;
        if (waited >= kHoldWaitMs) return false;
        Cos_Sleep(1);
    }
}
