// The account client's request table: the device operations of device
// authentication, the two route queries with their reply handlers, and the
// auth-address lookup. Each operation builds its JSON body (keys in the
// order the service reads them, numbers as decimal strings, CIDs as "%llu",
// NULL texts left out) and hands it to the common POST of meau_core.cpp.
//
// Addresses from route replies are stored only after Tras_CheckServAddr.
// Runs on the callers' threads; the handlers on "HttpClientThread".
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "cos_log.h"
#include "cos_str.h"
#include "meau.h"
#include "meau_int.h"
#include "meau_req.h"
#include "tras.h"
#include "tras_addr.h"
#include "mecf.h"

namespace {

// One row per request type: the value matched against the caller's type, the text Meau_ReqTypeDesc
// returns for logs, and the URL path PathOf hands to the POST.
struct ReqType {
    uint32_t type;
    const char *desc;
    const char *path;
};

// Searched front to back by PathOf and Meau_ReqTypeDesc, so the first row with a matching type
// wins. A type missing here gets "unknow msg" as its description and a null path. The two
// verify-code types share one path and differ only in the verify_type value VerifyCode puts in the
// body.
constexpr ReqType kReqTypes[] = {
    {EN_MEAU_REQ_REGIST_STATUS, "get Regist status", "/auth/user/queryInitStatus"},
    {EN_MEAU_REQ_REGIST_VCODE, "get Regist verycode", "/auth/mobile/generateverifycode"},
    {EN_MEAU_REQ_SERVICE_VCODE, "get service verycode", "/auth/mobile/generateverifycode"},
    {EN_MEAU_REQ_USR_REGIST, "usr regist ", "/auth/user/register"},
    {EN_MEAU_REQ_USR_LOGIN, "usr log in ", "/auth/user/login"},
    {EN_MEAU_REQ_BIND_MOBILE, "usr bind mobile ", "/auth/user/bindmobilephone"},
    {EN_MEAU_REQ_BIND_EMAIL, "usr bind email ", "/auth/user/bindaccount"},
    {EN_MEAU_REQ_LOGOUT, "usr log out ", "/auth/user/logout"},
    {EN_MEAU_REQ_AUTH_SESSION, "usr auth session", "/auth/user/query"},
    {EN_MEAU_REQ_FIND_PASSWD, "usr find passwd", "/auth/user/findpassword"},
    {EN_MEAU_REQ_RESET_PASSWD, "usr reset passwd", "/auth/user/mobilephone/resetpassword"},
    {EN_MEAU_REQ_USR_REFRESH, "usr dev refresh usrsystem ", "/user/v3/member/refresh"},
    {EN_MEAU_REQ_USR_EXTENSION, "usr updata vcard usrsystem ", "/user/v3/member/updateExtension"},
    {EN_MEAU_REQ_USR_SESSION, "usr querry usrsystem session", "/user/v3/member/query"},
    {EN_MEAU_REQ_ADD_CID, "usr add cid", "/user/v3/zel/add"},
    {EN_MEAU_REQ_UPDATE_CID, "usr update cid", "/user/v3/zel/update"},
    {EN_MEAU_REQ_DEL_CID, "usr del cid", "/user/v3/zel/delete"},
    {EN_MEAU_REQ_SYNC_CIDS, "usr syn cid list", "/user/v3/zel/sync"},
    {EN_MEAU_REQ_TOTAL_POINT, "usr get total point ", "/user/v3/point/get"},
    {EN_MEAU_REQ_TASK_POINT, "usr get task point ", "/user/v3/point/task"},
    {EN_MEAU_REQ_ACCOUNT_BY_MID, "get accout inf by mid", "/auth/user/queryByMid"},
    {EN_MEAU_REQ_SEND_EMAIL, "usr send test email", "/message/email/send"},
    {EN_MEAU_REQ_TRANSFER, "usr transfer business", "/info/v3/config/support/0/transferBusiness"},
    {EN_MEAU_REQ_BIND, "bind zel ", "/info/v3/device/0/bind"},
    {EN_MEAU_REQ_UNBIND, "unbind zel", "/info/v3/device/0/unbind"},
    {EN_MEAU_REQ_DEV_REGIST, "usr dev regist", "/auth/device/register"},
    {EN_MEAU_REQ_DEV_UPDATE, "usr dev update", "/auth/device/update"},
    {EN_MEAU_REQ_DEV_QUERY, "usr dev auth by symbol", "/auth/device/query"},
    {EN_MEAU_REQ_DEV_BATCH_QUERY, "usr dev batch querr ", "/auth/device/batchquery"},
    {EN_MEAU_REQ_USRSYS_ROUTE, "usr dev get usrsystem addr", "/auth/route/query/user"},
    {EN_MEAU_REQ_SERVICE_ROUTE, "usr dev get service addr", "/auth/route/query/service"},
    {EN_MEAU_REQ_INIT_STATUS, "usr querry inf serv init status", "/auth/device/queryInitStatus"},
};

// Systems of a route query: flag bit, system digit, the own address it names.
struct RouteSystem {
    // Selects the row from the uiFlags of Meau_AUC_QueryServiceRouteInf; no row uses 0x02, so that
    // bit selects nothing.
    uint32_t bit;
    // Sent as "system_id" in the query and used as the log label when a returned host is refused;
    // it is always the decimal text of system.
    const char *digit;
    // Matched against the "system" integer of each entry in a reply's "urls"; an entry whose
    // system is in no row is ignored.
    uint32_t system;
    // Reads the owner's stored address, which the query sends back as "failed_host".
    const char *(*addr)(uint64_t);
    // Writes a host that passed StoreIfValid, under the key the reply handler chose.
    uint32_t (*store)(uint64_t, const char *);
};
// Example: uiFlags 0x05 picks the rows with bits 0x01 and 0x04, so the query lists systems "1" and
// "3", and a reply can refresh the info and push addresses.
const RouteSystem kRouteSystems[] = {
    {0x01, "1", 1, Mecf_ParamGet_InfoAddr, Mecf_ParamSet_InfoAddr},
    {0x04, "3", 3, Mecf_ParamGet_PushAddr, Mecf_ParamSet_PushAddr},
    {0x08, "4", 4, Mecf_ParamGet_CloudAddr, Mecf_ParamSet_CloudAddr},
    {0x10, "5", 5, Mecf_ParamGet_CommAddr, Mecf_ParamSet_CommAddr},
};

// The only reply code on which the route handlers read "data"; every code, this one included,
// still goes through Meau_ServerCodeToErrCode for the returned result.
constexpr uint32_t kCodeOk = 1000;
constexpr uint32_t kCodeNone = 0;  // a reply without "code" reads as 0

// Linear lookup in kReqTypes; nullptr for a type not in the table, which Post forwards unchanged
// as the path.
const char *PathOf(uint32_t type) {
    for (const ReqType &t : kReqTypes) {
        if (t.type == type) return t.path;
    }
    return nullptr;
}

// A body under construction: texts (NULL ones left out), decimal numbers
// as strings.
class Body {
public:
    // Each Body owns one JSON object from construction until Take or destruction.
    Body() : root_(iTrd_Json_CreateObject()) {}
    ~Body() { iTrd_Json_Delete(root_); }
    // A null value adds nothing, which is how optional fields drop out of a body; an empty string
    // is still sent as "".
    Body &Text(const char *key, const char *value) {
        if (value != nullptr) iTrd_Json_AddItemToObject(root_, key, iTrd_Json_CreateString(value));
        return *this;
    }
    // Drops both null and empty texts, unlike Text, which keeps "".
    Body &TextIfSet(const char *key, const char *value) { return Text(key, (value && value[0]) ? value : nullptr); }
    Body &Num(const char *key, uint64_t value) {
        // 24 bytes hold the longest uint64_t, 18446744073709551615 (20 digits), plus its
        // terminator.
        char t[24];
        Cos_Vsnprintf(t, sizeof(t), "%llu", static_cast<unsigned long long>(value));
        return Text(key, t);
    }
    // Attaches an already built node, such as the arrays for cid_list, system_list and param_list,
    // under key.
    Body &Item(const char *key, ITRD_JSON *item) {
        iTrd_Json_AddItemToObject(root_, key, item);
        return *this;
    }
    // Hands the tree to the caller and clears root_, so the destructor no longer deletes what was
    // handed on; a second call returns nullptr.
    ITRD_JSON *Take() {
        ITRD_JSON *r = root_;
        root_ = nullptr;
        return r;
    }

private:
    ITRD_JSON *root_;
};

// Stays 0 if Mecf_GetServiceType leaves the value unset.
uint32_t OwnService() {
    uint32_t s = 0;
    Mecf_GetServiceType(&s);
    return s;
}

// Reads the owner's language, 0 when nothing is written; several bodies send it as a decimal
// string.
uint32_t OwnLanguage() {
    uint32_t l = 0;
    Mecf_ParamGet_Language(MECF_KEYID_OWNER, &l);
    return l;
}

// The peers' service type: the other role.
const char *PeerService() {
    // Own type 1 gives "0" and own type 0 gives "1"; any other type is logged and also gives "1".
    const uint32_t own = OwnService();
    if (own == 1) return "0";
    if (own != 0) COS_LOG_ERR(MEAU_LOGSTR, "err service type");
    return "1";
}

// Logs once and returns COS_ERR_PARAM, so callers can return it straight from a failed check.
uint32_t BadParam() {
    COS_LOG_ERR(MEAU_LOGSTR, "parameter err ");
    return COS_ERR_PARAM;
}

// Every operation posts through here. It defaults to the auth server and the owner's key and
// resolves the path from the type.
uint32_t Post(uint32_t type, uint32_t id, Body &body, PFUN_MEAU_RSP rsp, PFUN_MEAU_RESULT result, void *user,
              EN_MEAU_SERVER server = EN_MEAU_SERVER_AUTH, uint64_t keyId = MECF_KEYID_OWNER) {
    // A zero request id is refused before Take, so the Body destructor then frees the unsent tree.
    if (id == 0) return BadParam();
    // Take passes the body to Meau_PostRequest, and the Body left behind holds nothing.
    return Meau_PostRequest(type, id, server, keyId, PathOf(type), body.Take(), nullptr, rsp, result, user);
}

// "code" of a reply as a number, boolean or numeric string; 0 when missing.
uint32_t ReplyCode(ITRD_JSON *root) {
    uint32_t code = kCodeNone;
    iTrd_Json_GetIntEx(iTrd_Json_GetObjectItem(root, "code"), &code);
    return code;
}

// Returns the text of obj[key], or nullptr when the getter fails; callers use it before deleting
// the parsed root.
const char *TextOf(ITRD_JSON *obj, const char *key) {
    const char *t = nullptr;
    if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(obj, key), &t) != COS_OK) return nullptr;
    return t;
}

// Without a body: the mapped failure; a broken path asks for a new
// auth-address lookup.
uint32_t RouteFailure(uint32_t id) {
    // Starts at 0 in case the node has no HTTP status to report.
    uint32_t status = 0;
    Meau_GetUsrNodeHttpErr(id, &status);
    const uint32_t code = Meau_HttpErrToErrCode(status);
    // Only these two mapped codes trigger a fresh auth-address lookup; any other failure is
    // returned as is.
    if (code == 2002 || code == 2003) Tras_SetGetAuthServAddr();
    return code;
}

bool StoreIfValid(const char *what, const char *host, uint32_t (*store)(uint64_t, const char *), uint64_t keyId) {
    // An absent or empty host is skipped without logging, and the stored address stays.
    if (host == nullptr || host[0] == '\0') return false;
    // The host must pass Tras_CheckServAddr, with TRAS_ADDR_STORE_MAX as the limit and the HTTP
    // and path flags, before store sees it.
    if (!Tras_CheckServAddr(host, TRAS_ADDR_STORE_MAX, TRAS_ADDR_HTTP | TRAS_ADDR_PATH)) {
        COS_LOG_WARN(MEAU_LOGSTR, "%s address refused, not stored", what);
        return false;
    }
    // The result of store is not examined, and the callers shown also ignore the returned bool.
    store(keyId, host);
    return true;
}

}  // namespace

// Same first-match search as PathOf, with a fixed text for types not in kReqTypes.
const char *Meau_ReqTypeDesc(uint32_t uiReqType) {
    for (const ReqType &t : kReqTypes) {
        if (t.type == uiReqType) return t.desc;
    }
    return "unknow msg";
}

// Registers this device. The cid and password are required; company, app and version come from
// configuration and are left out when unset.
uint32_t Meau_AUC_SelfDevRegist(uint32_t uiReqId, const char *pucCid, const char *pucCPass, PFUN_MEAU_RSP pfunRsp,
                                void *pvUserData) {
    if (pucCid == nullptr || pucCPass == nullptr) return BadParam();
    Body b;
    b.Text("company_id", Mecf_ParamGet_CompanyId())
        .Text("company_key", Mecf_ParamGet_CompanyKey())
        .Text("app_id", Mecf_ParamGet_AppId())
        .Text("plat_version", Mecf_ParamGet_SDKVersion(MECF_KEYID_OWNER))
        .Num("service", OwnService())
        .Text("cid", pucCid)
        .Text("cpassword", pucCPass);
    // Only a reply handler is given; device operations pass no result callback.
    return Post(EN_MEAU_REQ_DEV_REGIST, uiReqId, b, pfunRsp, nullptr, pvUserData);
}

// Nothing to check: the cid is read from configuration and sent as a decimal string, the password
// as its stored text.
uint32_t Meau_AUC_SelfDevUpdate(uint32_t uiReqId, PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    Body b;
    b.Text("plat_version", Mecf_ParamGet_SDKVersion(MECF_KEYID_OWNER))
        .Num("cid", Mecf_ParamGet_Cid())
        .Text("cpassword", Mecf_ParamGet_CPass())
        .Text("company_id", Mecf_ParamGet_CompanyId())
        .Text("company_key", Mecf_ParamGet_CompanyKey())
        .Text("app_id", Mecf_ParamGet_AppId())
        .Num("service", OwnService());
    return Post(EN_MEAU_REQ_DEV_UPDATE, uiReqId, b, pfunRsp, nullptr, pvUserData);
}

// Queries by cid when one is given, otherwise by symbol; if both are null, neither key is sent.
uint32_t Meau_AUC_SelfDevQuery(uint32_t uiReqId, const char *pucSymbol, const char *pucCid, PFUN_MEAU_RSP pfunRsp,
                               void *pvUserData) {
    Body b;
    if (pucCid != nullptr) {
        b.Text("cid", pucCid);
    } else {
        b.Text("symbol", pucSymbol);
    }
    b.Text("company_id", Mecf_ParamGet_CompanyId())
        .Text("company_key", Mecf_ParamGet_CompanyKey())
        .Text("app_id", Mecf_ParamGet_AppId())
        .Num("service", OwnService());
    return Post(EN_MEAU_REQ_DEV_QUERY, uiReqId, b, pfunRsp, nullptr, pvUserData);
}

// Builds one cid_list entry per peer; a null array is accepted only with a zero count, which gives
// an empty list.
uint32_t Meau_AUC_PeerDevQuery(uint32_t uiReqId, const uint64_t *pllidCids, uint32_t uiCount, PFUN_MEAU_RSP pfunRsp,
                               void *pvUserData) {
    if (pllidCids == nullptr && uiCount != 0) return BadParam();
    ITRD_JSON *list = iTrd_Json_CreateArray();
    for (uint32_t i = 0; i < uiCount; ++i) {
        const char *inf = Mecf_ParamGet_InfoAddr(pllidCids[i]);
        const char *cloud = Mecf_ParamGet_CloudAddr(pllidCids[i]);
        // The flag is "0" when both the info and cloud addresses are already known for that peer
        // and "1" otherwise. For example, a peer with an info address but an empty cloud address
        // is sent with "1".
        const bool known = inf && inf[0] && cloud && cloud[0];
        Body e;
        e.Num("cid", pllidCids[i]).Text("flag", known ? "0" : "1");
        iTrd_Json_AddItemToArray(list, e.Take());
    }
    Body b;
    b.Text("company_id", Mecf_ParamGet_CompanyId())
        .Text("company_key", Mecf_ParamGet_CompanyKey())
        .TextIfSet("isp_id", Mecf_ParamGet_ISPId(MECF_KEYID_OWNER))
        .Text("app_id", Mecf_ParamGet_AppId())
        .Num("cid", Mecf_ParamGet_Cid())
        .Text("service", PeerService())
        .Item("cid_list", list);
    return Post(EN_MEAU_REQ_DEV_BATCH_QUERY, uiReqId, b, pfunRsp, nullptr, pvUserData);
}

// Asks the auth server for the addresses of the systems picked by uiFlags. The query is for
// llidCid, or for this device when llidCid is MECF_KEYID_OWNER.
uint32_t Meau_AUC_QueryServiceRouteInf(uint32_t uiReqId, uint64_t llidCid, uint32_t uiFlags,
                                       PFUN_MEAU_RESULT pfunResult, void *pvUserData) {
    const bool own = llidCid == MECF_KEYID_OWNER;
    // The owner key is replaced in the body by the stored own cid.
    const uint64_t cid = own ? Mecf_ParamGet_Cid() : llidCid;
    ITRD_JSON *systems = iTrd_Json_CreateArray();
    for (const RouteSystem &s : kRouteSystems) {
        if (!(uiFlags & s.bit)) continue;
        Body e;
        e.Text("system_id", s.digit);
        // The address is the record's own text, which a route answer on the
        // HTTP thread may rewrite: it is copied under the store's mutex.
        Mecf_Lock();
        // failed_host always names the owner's address, even when the query is for a peer cid.
        e.TextIfSet("failed_host", s.addr(MECF_KEYID_OWNER));
        Mecf_UnLock();
        iTrd_Json_AddItemToArray(systems, e.Take());
    }
    Body b;
    b.Text("company_id", Mecf_ParamGet_CompanyId())
        .Text("isp_id", Mecf_ParamGet_ISPId(MECF_KEYID_OWNER))
        .Text("app_id", Mecf_ParamGet_AppId());
    // An own query sends the numeric own service type; a peer query sends the peer role as text.
    if (own) {
        b.Num("service", OwnService());
    } else {
        b.Text("service", PeerService());
    }
    // A zero cid, as when no own cid is stored, is left out of the body.
    if (cid != 0) b.Num("cid", cid);
    b.Item("system_list", systems);
    // Meau_ProcServiceRouteRsp handles the reply and picks the key the addresses are stored under;
    // pfunResult receives its outcome.
    return Post(EN_MEAU_REQ_SERVICE_ROUTE, uiReqId, b, Meau_ProcServiceRouteRsp, pfunResult, pvUserData);
}

// pucLoginId is not checked: a null login simply drops session_id from the body.
uint32_t Meau_AUC_QueryUsrSysTermRouteInf(uint32_t uiReqId, const char *pucLoginId, PFUN_MEAU_RESULT pfunResult,
                                          void *pvUserData) {
    Body b;
    b.Text("session_id", pucLoginId)
        .TextIfSet("isp_id", Mecf_ParamGet_ISPId(MECF_KEYID_OWNER))
        .TextIfSet("failed_host", Mecf_ParamGet_UserAddr(MECF_KEYID_OWNER));
    return Post(EN_MEAU_REQ_USRSYS_ROUTE, uiReqId, b, Meau_ProcUsrSysRouteRsp, pfunResult, pvUserData);
}

uint32_t Meau_AUC_QueryRegistStatus(uint32_t uiReqId, uint64_t llidCid, const char *pucTs, PFUN_MEAU_RSP pfunRsp,
                                    void *pvUserData) {
    Body b;
    // ts is left out when it is null or empty.
    b.Num("cid", llidCid).Num("service", OwnService()).TextIfSet("ts", pucTs);
    return Post(EN_MEAU_REQ_INIT_STATUS, uiReqId, b, pfunRsp, nullptr, pvUserData);
}

// A GET rather than a POST: host and port come from TrasAddr for the owner's language, and the
// path from TrasAddr_BuildQueryPath.
uint32_t Meau_AUC_QueryAuthAddr(uint32_t uiReqId, PFUN_MEAU_RESULT pfunResult) {
    char host[TRAS_HOST_LEN];
    uint16_t port = 0;
    uint32_t v6 = 0;
    // v6 is filled in but not used further here.
    if (TrasAddr_GetAuthAddrServer(host, &port, OwnLanguage(), &v6) != COS_OK) return COS_ERR;
    char url[MEAU_URL_LEN];
    if (TrasAddr_BuildQueryPath(url, sizeof(url)) != COS_OK) return COS_ERR;
    // No user data is passed, and the reply goes to Meau_ProcAuthAddrRsp.
    return Meau_GetRequest(EN_MEAU_REQ_AUTH_ADDR, uiReqId, host, port, url, Meau_ProcAuthAddrRsp, pfunResult, nullptr);
}

uint32_t Meau_ProcAuthAddrRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    // A null body is treated as a failed transfer, and the node's HTTP status is mapped to an
    // error code.
    if (pucBody == nullptr) {
        uint32_t status = 0;
        Meau_GetUsrNodeHttpErr(uiReqId, &status);
        return Meau_HttpErrToErrCode(status);
    }
    // TrasAddr_ParseServAddrRsp handles the reply text; any failure there is reported as
    // COS_ERR_PARAM.
    return TrasAddr_ParseServAddrRsp(pucBody) == COS_OK ? COS_OK : COS_ERR_PARAM;
}

uint32_t Meau_ProcUsrSysRouteRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    // RouteFailure may also ask for a new auth-address lookup.
    if (pucBody == nullptr) return RouteFailure(uiReqId);
    ITRD_JSON *root = iTrd_Json_Parse(pucBody);
    const uint32_t code = ReplyCode(root);
    // The mapped reply code is the result even when StoreIfValid refuses the user address.
    uint32_t ret = Meau_ServerCodeToErrCode(code);
    if (code == kCodeOk) {
        ITRD_JSON *route = iTrd_Json_GetObjectItem(iTrd_Json_GetObjectItem(root, "data"), "route");
        if (route == nullptr) {
            ret = Meau_ServerCodeToErrCode(kCodeNone);  // a success without addresses: ask again
        } else {
            // Only user_url is read, and it is stored under the owner key.
            StoreIfValid("user", TextOf(route, "user_url"), Mecf_ParamSet_UserAddr, MECF_KEYID_OWNER);
        }
    }
    iTrd_Json_Delete(root);
    return ret;
}

uint32_t Meau_ProcServiceRouteRsp(uint32_t uiReqId, const char *pucBody, uint32_t, void *) {
    if (pucBody == nullptr) return RouteFailure(uiReqId);
    ITRD_JSON *root = iTrd_Json_Parse(pucBody);
    const uint32_t code = ReplyCode(root);
    uint32_t ret = Meau_ServerCodeToErrCode(code);
    if (code == kCodeOk) {
        ITRD_JSON *data = iTrd_Json_GetObjectItem(root, "data");
        ITRD_JSON *route = iTrd_Json_GetObjectItem(data, "route");
        // Example: "cid":"0", a missing cid or the device's own cid all store under
        // MECF_KEYID_OWNER, while "cid":"42" stores under key 42; text that strtoull cannot read
        // gives 0 and so the owner key.
        const char *cidText = TextOf(data, "cid");
        const uint64_t cid = cidText ? std::strtoull(cidText, nullptr, 10) : 0;
        const uint64_t keyId = (cid == 0 || cid == Mecf_ParamGet_Cid()) ? MECF_KEYID_OWNER : cid;
        if (route == nullptr) {
            ret = Meau_ServerCodeToErrCode(kCodeNone);  // a success without addresses: ask again
        } else {
            int32_t authRegion = 0;
            int32_t reqRegion = 0;
            // The region is written only when both values read as integers; otherwise the stored
            // region stays.
            if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(route, "auth_region"), &authRegion) == COS_OK &&
                iTrd_Json_GetInt(iTrd_Json_GetObjectItem(route, "request_region"), &reqRegion) == COS_OK) {
                Mecf_ParamSet_Region(keyId, static_cast<uint32_t>(authRegion), static_cast<uint32_t>(reqRegion));
            }
            ITRD_JSON *urls = iTrd_Json_GetObjectItem(route, "urls");
            // Each child of "urls" pairs a system number with a host.
            for (ITRD_JSON *u = iTrd_Json_GetChild(urls); u != nullptr; u = iTrd_Json_GetNext(u)) {
                int32_t system = 0;
                // system stays 0 when missing, and 0 matches no row of kRouteSystems.
                iTrd_Json_GetInt(iTrd_Json_GetObjectItem(u, "system"), &system);
                for (const RouteSystem &s : kRouteSystems) {
                    // Each host is stored through its row's setter only after StoreIfValid accepts
                    // it.
                    if (s.system == static_cast<uint32_t>(system)) StoreIfValid(s.digit, TextOf(u, "host"), s.store, keyId);
                }
            }
        }
    } else if (code == 9999) {
        COS_LOG_ERR(MEAU_LOGSTR, "recv serious err 9999");
    }
    iTrd_Json_Delete(root);
    return ret;
}

// ---- User operations ----

namespace {

// True when at least one of the given pointers is null; used for the required-argument checks.
bool Any(std::initializer_list<const char *> required) {
    for (const char *p : required) {
        if (p == nullptr) return true;
    }
    return false;
}

// Company, key, app: the identity trio most user bodies start with.
Body &Identity(Body &b, bool withKey = true) {
    b.Text("company_id", Mecf_ParamGet_CompanyId());
    if (withKey) b.Text("company_key", Mecf_ParamGet_CompanyKey());
    return b.Text("app_id", Mecf_ParamGet_AppId());
}

// verifyType is "0" for the registration code and "1" for the service code.
uint32_t VerifyCode(uint32_t type, uint32_t id, const char *phone, const char *verifyType, PFUN_MEAU_RSP rsp,
                    void *user) {
    if (phone == nullptr) return BadParam();
    Body b;
    Identity(b).Num("language", OwnLanguage()).Text("verify_type", verifyType).Text("mobile_phone", phone);
    return Post(type, id, b, rsp, nullptr, user);
}

// Login by phone: "password" holds the password or the verify code.
uint32_t LoginByPhone(uint32_t id, const char *phone, const char *secret, const char *type, PFUN_MEAU_RSP rsp,
                      void *user) {
    if (Any({phone, secret})) return BadParam();
    Body b;
    Identity(b).Num("service", OwnService()).Num("cid", Mecf_ParamGet_Cid());
    b.Text("mobile_phone", phone).Text("password", secret).Text("type", type);
    return Post(EN_MEAU_REQ_USR_LOGIN, id, b, rsp, nullptr, user);
}

// A body with session_id alone, posted to the given server.
uint32_t SessionOnly(uint32_t type, uint32_t id, const char *login, PFUN_MEAU_RSP rsp, void *user,
                     EN_MEAU_SERVER server) {
    if (login == nullptr) return BadParam();
    Body b;
    b.Text("session_id", login);
    return Post(type, id, b, rsp, nullptr, user, server);
}

uint32_t SessionTs(uint32_t type, uint32_t id, const char *login, const char *ts, PFUN_MEAU_RSP rsp, void *user,
                   EN_MEAU_SERVER server) {
    if (login == nullptr) return BadParam();
    Body b;
    // A null ts drops its key; only the login is required.
    b.Text("session_id", login).Text("ts", ts);
    return Post(type, id, b, rsp, nullptr, user, server);
}

// All four texts are required, and the body goes to the user server.
uint32_t ZelCid(uint32_t type, uint32_t id, const char *login, const char *cid, const char *user, const char *pwd,
                PFUN_MEAU_RSP rsp, void *ud) {
    if (Any({login, cid, user, pwd})) return BadParam();
    Body b;
    b.Text("session_id", login).Text("cuser", user).Text("cpasswd", pwd).Text("cid", cid);
    return Post(type, id, b, rsp, nullptr, ud, EN_MEAU_SERVER_USER);
}

// Neither cid nor mid is checked, and a null mid drops bind_mid.
uint32_t BindInf(uint32_t type, uint32_t id, uint64_t cid, const char *mid, PFUN_MEAU_RSP rsp, void *user) {
    Body b;
    b.Num("cid", cid).Text("bind_mid", mid);
    // The own cid is posted under the owner key, any other cid under its own key.
    const uint64_t key = cid == Mecf_ParamGet_Cid() ? MECF_KEYID_OWNER : cid;
    // A zero id is replaced by a fresh event id, so callers may pass 0.
    return Post(type, id ? id : Meau_GetOneEventId(), b, rsp, nullptr, user, EN_MEAU_SERVER_INFO, key);
}

}  // namespace

uint32_t Meau_AUC_UsrGetRegstStatus(uint32_t uiReqId, const char *pucMid, PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    if (pucMid == nullptr) return BadParam();
    Body b;
    b.Text("mid", pucMid);
    return Post(EN_MEAU_REQ_REGIST_STATUS, uiReqId, b, pfunRsp, nullptr, pvUserData);
}

uint32_t Meau_AUC_UsrGetRegstVerifycode(uint32_t uiReqId, const char *pucPhone, PFUN_MEAU_RSP pfunRsp,
                                        void *pvUserData) {
    return VerifyCode(EN_MEAU_REQ_REGIST_VCODE, uiReqId, pucPhone, "0", pfunRsp, pvUserData);
}

uint32_t Meau_AUC_UsrGetServiceVerifycode(uint32_t uiReqId, const char *pucPhone, PFUN_MEAU_RSP pfunRsp,
                                          void *pvUserData) {
    return VerifyCode(EN_MEAU_REQ_SERVICE_VCODE, uiReqId, pucPhone, "1", pfunRsp, pvUserData);
}

uint32_t Meau_AUC_UsrRegstByEmail(uint32_t uiReqId, const char *pucAccount, const char *pucPwd, PFUN_MEAU_RSP pfunRsp,
                                  void *pvUserData) {
    if (Any({pucAccount, pucPwd})) return BadParam();
    Body b;
    // Email registration is type "1"; mobile registration below uses "2".
    Identity(b).Num("language", OwnLanguage()).Text("account", pucAccount).Text("password", pucPwd).Text("type", "1");
    return Post(EN_MEAU_REQ_USR_REGIST, uiReqId, b, pfunRsp, nullptr, pvUserData);
}

uint32_t Meau_AUC_UsrRegstByMobile(uint32_t uiReqId, const char *pucPhone, const char *pucPwd, const char *pucCode,
                                   PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    // The verify code is optional here: a null pucCode drops verify_code, and this body carries no
    // app_id.
    if (Any({pucPhone, pucPwd})) return BadParam();
    Body b;
    b.Text("company_id", Mecf_ParamGet_CompanyId())
        .Text("company_key", Mecf_ParamGet_CompanyKey())
        .Num("language", OwnLanguage())
        .Text("type", "2")
        .Text("mobile_phone", pucPhone)
        .Text("password", pucPwd)
        .Text("verify_code", pucCode);
    return Post(EN_MEAU_REQ_USR_REGIST, uiReqId, b, pfunRsp, nullptr, pvUserData);
}

uint32_t Meau_AUC_UsrLoginByEmail(uint32_t uiReqId, const char *pucAccount, const char *pucPwd, PFUN_MEAU_RSP pfunRsp,
                                  void *pvUserData) {
    if (Any({pucAccount, pucPwd})) return BadParam();
    Body b;
    // account and password are added before the identity fields, unlike the phone logins.
    b.Text("account", pucAccount).Text("password", pucPwd);
    Identity(b).Num("service", OwnService()).Text("type", "1").Num("cid", Mecf_ParamGet_Cid());
    return Post(EN_MEAU_REQ_USR_LOGIN, uiReqId, b, pfunRsp, nullptr, pvUserData);
}

uint32_t Meau_AUC_UsrLoginByMobile(uint32_t uiReqId, const char *pucPhone, const char *pucPwd, PFUN_MEAU_RSP pfunRsp,
                                   void *pvUserData) {
    return LoginByPhone(uiReqId, pucPhone, pucPwd, "2", pfunRsp, pvUserData);
}

uint32_t Meau_AUC_UsrLoginByVerifycode(uint32_t uiReqId, const char *pucPhone, const char *pucCode,
                                       PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    return LoginByPhone(uiReqId, pucPhone, pucCode, "4", pfunRsp, pvUserData);
}

uint32_t Meau_AUC_UsrLoginByThirdSymBol(uint32_t uiReqId, const char *pucSymbol, const char *pucAccount,
                                        const char *pucPwd, PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    if (Any({pucSymbol, pucAccount, pucPwd})) return BadParam();
    Body b;
    Identity(b).Num("service", OwnService()).Num("cid", Mecf_ParamGet_Cid());
    b.Text("third_symbol", pucSymbol).Text("account", pucAccount).Text("password", pucPwd).Text("type", "3");
    return Post(EN_MEAU_REQ_USR_LOGIN, uiReqId, b, pfunRsp, nullptr, pvUserData);
}

uint32_t Meau_AUC_UsrBindMobile(uint32_t uiReqId, const char *pucLoginId, const char *pucPhone, const char *pucCode,
                                PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    if (Any({pucLoginId, pucPhone, pucCode})) return BadParam();
    Body b;
    b.Text("session_id", pucLoginId).Text("account", pucPhone).Text("verify_code", pucCode);
    return Post(EN_MEAU_REQ_BIND_MOBILE, uiReqId, b, pfunRsp, nullptr, pvUserData);
}

uint32_t Meau_AUC_UsrBindEmail(uint32_t uiReqId, const char *pucLoginId, const char *pucAccount, const char *pucCode,
                               PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    // pucAccount is not checked, and a null account drops the key.
    if (Any({pucLoginId, pucCode})) return BadParam();
    Body b;
    b.Text("session_id", pucLoginId).Text("account", pucAccount).Text("verify_code", pucCode);
    return Post(EN_MEAU_REQ_BIND_EMAIL, uiReqId, b, pfunRsp, nullptr, pvUserData);
}

uint32_t Meau_AUC_UsrLogOut(uint32_t uiReqId, const char *pucLoginId, PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    return SessionOnly(EN_MEAU_REQ_LOGOUT, uiReqId, pucLoginId, pfunRsp, pvUserData, EN_MEAU_SERVER_AUTH);
}

uint32_t Meau_AUC_AutherSession(uint32_t uiReqId, const char *pucLoginId, const char *pucTs, PFUN_MEAU_RSP pfunRsp,
                                void *pvUserData) {
    return SessionTs(EN_MEAU_REQ_AUTH_SESSION, uiReqId, pucLoginId, pucTs, pfunRsp, pvUserData, EN_MEAU_SERVER_AUTH);
}

uint32_t Meau_AUC_UsrFindPassWdByEmail(uint32_t uiReqId, const char *pucAccount, PFUN_MEAU_RSP pfunRsp,
                                       void *pvUserData) {
    // The body carries company_id and app_id but no company_key.
    if (pucAccount == nullptr) return BadParam();
    Body b;
    b.Text("company_id", Mecf_ParamGet_CompanyId())
        .Text("app_id", Mecf_ParamGet_AppId())
        .Num("language", OwnLanguage())
        .Text("account", pucAccount);
    return Post(EN_MEAU_REQ_FIND_PASSWD, uiReqId, b, pfunRsp, nullptr, pvUserData);
}

uint32_t Meau_AUC_UsrRestPassWdByPhone(uint32_t uiReqId, const char *pucNewPwd, const char *pucCode,
                                       const char *pucPhone, PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    if (Any({pucNewPwd, pucCode, pucPhone})) return BadParam();
    Body b;
    // Only company_id identifies the caller; no key or app is sent.
    b.Text("company_id", Mecf_ParamGet_CompanyId())
        .Text("mobile_phone", pucPhone)
        .Text("password", pucNewPwd)
        .Text("verify_code", pucCode);
    return Post(EN_MEAU_REQ_RESET_PASSWD, uiReqId, b, pfunRsp, nullptr, pvUserData);
}

uint32_t Meau_AUC_UsrReFresh(uint32_t uiReqId, const char *pucCid, const char *pucLoginId, PFUN_MEAU_RSP pfunRsp,
                             void *pvUserData) {
    if (Any({pucCid, pucLoginId})) return BadParam();
    Body b;
    b.Text("session_id", pucLoginId).Text("cid", pucCid);
    return Post(EN_MEAU_REQ_USR_REFRESH, uiReqId, b, pfunRsp, nullptr, pvUserData, EN_MEAU_SERVER_USER);
}

uint32_t Meau_AUC_UsrUpdateExtension(uint32_t uiReqId, const char *pucLoginId, const char *pucBirthday,
                                     const char *pucProvince, const char *pucAddress, const char *pucNickname,
                                     const char *pucCity, const char *pucCountry, uint32_t uiSex, uint32_t uiMarried,
                                     PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    if (pucLoginId == nullptr) return BadParam();
    Body b;
    // Empty texts are left out, while sex and married are always sent as decimal strings, even
    // when they are 0.
    b.Text("session_id", pucLoginId)
        .TextIfSet("birthday", pucBirthday)
        .TextIfSet("provice", pucProvince)
        .TextIfSet("address", pucAddress)
        .TextIfSet("nickname", pucNickname)
        .TextIfSet("city", pucCity)
        .TextIfSet("country", pucCountry)
        .Num("sex", uiSex)
        .Num("married", uiMarried);
    return Post(EN_MEAU_REQ_USR_EXTENSION, uiReqId, b, pfunRsp, nullptr, pvUserData, EN_MEAU_SERVER_USER);
}

uint32_t Meau_AUC_QuerySessionAccount(uint32_t uiReqId, const char *pucLoginId, const char *pucTs,
                                      PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    return SessionTs(EN_MEAU_REQ_USR_SESSION, uiReqId, pucLoginId, pucTs, pfunRsp, pvUserData, EN_MEAU_SERVER_USER);
}

uint32_t Meau_AUC_UsrAddZelCid(uint32_t uiReqId, const char *pucLoginId, const char *pucCid, const char *pucUser,
                               const char *pucPwd, PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    return ZelCid(EN_MEAU_REQ_ADD_CID, uiReqId, pucLoginId, pucCid, pucUser, pucPwd, pfunRsp, pvUserData);
}

uint32_t Meau_AUC_UsrUpdateZelCid(uint32_t uiReqId, const char *pucLoginId, const char *pucCid, const char *pucUser,
                                  const char *pucPwd, PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    return ZelCid(EN_MEAU_REQ_UPDATE_CID, uiReqId, pucLoginId, pucCid, pucUser, pucPwd, pfunRsp, pvUserData);
}

uint32_t Meau_AUC_UsrDeleteZelCid(uint32_t uiReqId, const char *pucLoginId, const char *pucCid, PFUN_MEAU_RSP pfunRsp,
                                  void *pvUserData) {
    if (Any({pucLoginId, pucCid})) return BadParam();
    Body b;
    b.Text("session_id", pucLoginId).Text("cid", pucCid);
    return Post(EN_MEAU_REQ_DEL_CID, uiReqId, b, pfunRsp, nullptr, pvUserData, EN_MEAU_SERVER_USER);
}

uint32_t Meau_AUC_UsrSyncZelCidList(uint32_t uiReqId, const char *pucLoginId, const char *pucTs,
                                    PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    return SessionTs(EN_MEAU_REQ_SYNC_CIDS, uiReqId, pucLoginId, pucTs, pfunRsp, pvUserData, EN_MEAU_SERVER_USER);
}

uint32_t Meau_AUC_UsrGetTatalPoint(uint32_t uiReqId, const char *pucLoginId, PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    return SessionOnly(EN_MEAU_REQ_TOTAL_POINT, uiReqId, pucLoginId, pfunRsp, pvUserData, EN_MEAU_SERVER_USER);
}

uint32_t Meau_AUC_UsrGetTaskPoint(uint32_t uiReqId, const char *pucLoginId, const char *pucTaskId,
                                  PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    if (pucLoginId == nullptr) return BadParam();
    Body b;
    // task_id is optional and is dropped when null.
    b.Text("session_id", pucLoginId).Text("task_id", pucTaskId);
    return Post(EN_MEAU_REQ_TASK_POINT, uiReqId, b, pfunRsp, nullptr, pvUserData, EN_MEAU_SERVER_USER);
}

uint32_t Meau_AUC_UsrGetAccoutByMid(uint32_t uiReqId, const char *pucMid, PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    if (pucMid == nullptr) return BadParam();
    Body b;
    b.Text("mid", pucMid);
    return Post(EN_MEAU_REQ_ACCOUNT_BY_MID, uiReqId, b, pfunRsp, nullptr, pvUserData, EN_MEAU_SERVER_USER);
}

uint32_t Meau_MSG_SendEmail(uint32_t uiReqId, const char *pucEmail, uint32_t uiType, const char *const *ppucParams,
                            uint32_t uiCount, PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    // Unlike the other operations, this check returns without logging.
    if (pucEmail == nullptr) return COS_ERR_PARAM;
    ITRD_JSON *params = iTrd_Json_CreateArray();
    // Copies parameters until uiCount or the first null entry; for example, {"a", nullptr, "b"}
    // with a count of 3 sends only ["a"].
    for (uint32_t i = 0; ppucParams != nullptr && i < uiCount && ppucParams[i] != nullptr; ++i) {
        iTrd_Json_AddItemToArray(params, iTrd_Json_CreateString(ppucParams[i]));
    }
    Body b;
    b.Text("email", pucEmail)
        .Text("app_id", Mecf_ParamGet_AppId())
        .Num("language", OwnLanguage())
        .Num("type", uiType)
        .Item("param_list", params);
    // A zero id becomes a fresh event id, and the body goes to the message server.
    return Post(EN_MEAU_REQ_SEND_EMAIL, uiReqId ? uiReqId : Meau_GetOneEventId(), b, pfunRsp, nullptr, pvUserData,
                EN_MEAU_SERVER_MSG);
}

uint32_t Meau_INF_TransferBusiness(uint32_t uiReqId, uint64_t llidFromCid, const char *pucFromInfoUrl,
                                   uint64_t llidToCid, PFUN_MEAU_RSP pfunRsp, void *pvUserData) {
    Body b;
    // operator is the own cid, and a null pucFromInfoUrl drops fromInfoUrl.
    b.Num("fromCid", llidFromCid).Num("toCid", llidToCid).Num("operator", Mecf_ParamGet_Cid()).Text("fromInfoUrl",
                                                                                                   pucFromInfoUrl);
    // The key is always llidToCid, without the owner mapping that BindInf applies.
    return Post(EN_MEAU_REQ_TRANSFER, uiReqId ? uiReqId : Meau_GetOneEventId(), b, pfunRsp, nullptr, pvUserData,
                EN_MEAU_SERVER_INFO, llidToCid);
}

// Thin wrappers over BindInf that differ only in type, and so in path.
uint32_t Meau_INF_BindCid(uint32_t uiReqId, uint64_t llidCid, const char *pucMid, PFUN_MEAU_RSP pfunRsp,
                          void *pvUserData) {
    return BindInf(EN_MEAU_REQ_BIND, uiReqId, llidCid, pucMid, pfunRsp, pvUserData);
}

uint32_t Meau_INF_UnBindCid(uint32_t uiReqId, uint64_t llidCid, const char *pucMid, PFUN_MEAU_RSP pfunRsp,
                            void *pvUserData) {
    return BindInf(EN_MEAU_REQ_UNBIND, uiReqId, llidCid, pucMid, pfunRsp, pvUserData);
}
