// The account client's core: request ids, request nodes, the common POST,
// reply accumulation, finish, fail and cancel, and the address splitters.
//
// Nodes: allocated zeroed, appended to one list and kept until
// Meau_AUC_Destroy; a node is free when its request id is 0. The list mutex
// guards the list, the id counter and the taking of a node. Each node's own
// mutex guards its fields against the HTTP callbacks (on "HttpClientThread",
// inside the HTTP client's active lock) and a cancel from any thread; the
// handlers run with no lock held, while the node is marked in-handler so
// that a cancel arriving then is refused and the handler runs exactly once.
// Lock order: the HTTP client's active lock, then a node mutex; the HTTP
// client is never called with a node mutex held. The engine ends this client
// while the HTTP client still runs: every entry that reaches nodes counts
// itself a user (Use) and leaves when the client is no longer initialised;
// Meau_AUC_Destroy clears the mark, waits for the users to leave, and only
// then cancels the requests (outside the list mutex) and frees the nodes.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "cos_list.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"
#include "cos_thread.h"
#include "meau.h"
#include "meau_int.h"
#include "meau_req.h"
#include "tras_http.h"
#include "tras_meau.h"
#include "mecf.h"

namespace {

constexpr uint32_t kFirstId = 1;       // the counter after init; the first id is 2
constexpr uint32_t kIdWrapAbove = 65000;
constexpr uint32_t kIdWrapTo = 10;     // the counter after 65001: ids go on from 11
constexpr uint32_t kFirstBuf = 2048;   // the first reply buffer
constexpr uint16_t kHttpPort = 80;
constexpr uint32_t kReqTypeLookup = 0;  // the auth-address lookup: a plain-text reply
constexpr const char *kUrlPrefix = "http://";
std::atomic<PFUN_MEAU_WATCH> g_watchSent{nullptr};
std::atomic<PFUN_MEAU_WATCH> g_watchDone{nullptr};

void Watch(const std::atomic<PFUN_MEAU_WATCH> &slot, uint32_t id, const char *path) {
    if (PFUN_MEAU_WATCH f = slot.load(std::memory_order_acquire)) f(id, path);
}

struct stru_MEAU_USR_NODE {
    stru_COS_MUTEX hMutex;
    uint8_t ucFailed;
    uint8_t ucCancelled;
    uint8_t ucResultFlag;
    uint8_t ucInHandler;
    char acUrl[MEAU_URL_LEN];
    uint32_t uiHttpErr;
    uint32_t uiReqType;
    std::atomic<uint32_t> uiReqId;
    uint32_t uiHttpHandle;
    uint32_t uiBufCap;
    uint32_t uiBufLen;
    uint8_t *pucBuf;
    void *pvUserData;
    PFUN_MEAU_RSP pfunRsp;
    PFUN_MEAU_RESULT pfunResult;
    stru_COS_LIST_NODE stNode;
};

struct MeauState {
    std::atomic<uint8_t> ucInit{0};
    std::atomic<uint32_t> uiUsers{0};  // entries reaching nodes right now
    uint32_t uiCounter = kFirstId;
    stru_COS_LIST stList{};
    stru_COS_MUTEX hMutex{};
};
MeauState g_meau;

constexpr uint32_t kDestroyWaitMs = 10000;  // users still in after this: the nodes are left allocated

// An entry that reaches nodes: counted before it looks at the init mark, so
// that Meau_AUC_Destroy, which clears the mark first, sees it or it sees
// the mark cleared.
struct Use {
    Use() { g_meau.uiUsers.fetch_add(1); }
    ~Use() { g_meau.uiUsers.fetch_sub(1); }
    Use(const Use &) = delete;
    Use &operator=(const Use &) = delete;
    bool Ok() const { return g_meau.ucInit.load() != 0; }
};

stru_MEAU_USR_NODE *FindNode(uint32_t id) {
    if (id == 0 || !g_meau.ucInit.load()) return nullptr;
    CosLockGuard lock(&g_meau.hMutex);
    stru_COS_LIST_ITER it{};
    for (auto *n = static_cast<stru_MEAU_USR_NODE *>(Cos_ListLoopHead(&g_meau.stList, &it)); n != nullptr;
         n = static_cast<stru_MEAU_USR_NODE *>(Cos_ListLoopNext(&g_meau.stList, &it))) {
        if (n->uiReqId.load() == id) return n;
    }
    return nullptr;
}

// Locks the node of the id when it still serves that request; NULL (and the
// log line) otherwise.
stru_MEAU_USR_NODE *LockNode(uint32_t id) {
    stru_MEAU_USR_NODE *n = FindNode(id);
    if (n != nullptr) {
        Cos_MutexLock(&n->hMutex);
        if (n->uiReqId.load() == id && !n->ucCancelled && !n->ucInHandler) return n;
        Cos_MutexUnLock(&n->hMutex);
    }
    COS_LOG_INFO(MEAU_LOGSTR, "meau task can not find node id %u", id);
    return nullptr;
}

void ReleaseNode(stru_MEAU_USR_NODE *n) {
    COS_FREE(n->pucBuf);
    n->pucBuf = nullptr;
    n->uiBufCap = 0;
    n->uiBufLen = 0;
    n->uiHttpHandle = 0;
    n->ucInHandler = 0;
    n->uiReqId.store(0);
}

// Calls the handler and the result callback with the node marked in-handler
// and unlocked, then frees the node. Entered and left with the node locked.
// The result callback gets the handler's result after a reply, the mapped
// HTTP status after a failed request.
void Complete(stru_MEAU_USR_NODE *n, uint32_t id, const char *body, uint32_t len, bool requestFailed,
              uint32_t httpErr) {
    const PFUN_MEAU_RSP rsp = n->pfunRsp;
    const PFUN_MEAU_RESULT result = n->ucResultFlag ? n->pfunResult : nullptr;
    void *user = n->pvUserData;
    n->ucInHandler = 1;
    Cos_MutexUnLock(&n->hMutex);
    const uint32_t ret = rsp ? rsp(id, body, len, user) : 0;
    if (result != nullptr) result(id, requestFailed ? Meau_HttpErrToErrCode(httpErr) : ret, user);
    Watch(g_watchDone, id, nullptr);
    Cos_MutexLock(&n->hMutex);
    ReleaseNode(n);
}

stru_MEAU_USR_NODE *GetUsrNode(uint32_t type, uint32_t id) {
    stru_MEAU_USR_NODE *n = nullptr;
    uint32_t counter;
    {
        CosLockGuard lock(&g_meau.hMutex);
        stru_COS_LIST_ITER it{};
        for (auto *c = static_cast<stru_MEAU_USR_NODE *>(Cos_ListLoopHead(&g_meau.stList, &it)); c != nullptr;
             c = static_cast<stru_MEAU_USR_NODE *>(Cos_ListLoopNext(&g_meau.stList, &it))) {
            uint32_t free = 0;
            if (c->uiReqId.compare_exchange_strong(free, id)) {
                n = c;
                break;
            }
        }
        if (n == nullptr) {
            void *mem = COS_MALLOCCLR(sizeof(stru_MEAU_USR_NODE));
            if (mem == nullptr) return nullptr;
            n = new (mem) stru_MEAU_USR_NODE{};
            if (Cos_MutexCreate(&n->hMutex) != COS_OK) {
                COS_FREE(mem);
                return nullptr;
            }
            n->uiReqId.store(id);
            Cos_list_NodeInit(&n->stNode, n);
            Cos_List_NodeAddTail(&g_meau.stList, &n->stNode);
        }
        counter = g_meau.uiCounter;
    }
    CosLockGuard lock(&n->hMutex);
    n->ucFailed = 0;
    n->ucCancelled = 0;
    n->ucInHandler = 0;
    n->uiBufLen = 0;
    n->uiHttpHandle = 0;
    n->uiHttpErr = 0;
    n->uiReqType = type;
    n->acUrl[0] = '\0';
    n->ucResultFlag = 0;
    n->pfunRsp = nullptr;
    n->pfunResult = nullptr;
    COS_LOG_INFO(MEAU_LOGSTR, "get meau node nodeid is %u reqtype %u,des %s ", counter, type, Meau_ReqTypeDesc(type));
    return n;
}

// "host[:port]" into host (cut to 127 characters) and port (0 after a bare
// colon; unchanged without one).
void SplitHostPort(const char *text, size_t hostEnd, char *host, uint16_t *port) {
    const size_t n = hostEnd < MEAU_HOST_LEN - 1 ? hostEnd : MEAU_HOST_LEN - 1;
    std::memcpy(host, text, n);
    host[n] = '\0';
    if (text[hostEnd] == ':') *port = static_cast<uint16_t>(std::strtoul(text + hostEnd + 1, nullptr, 10));
}

uint32_t SplitUrlAddr(const char *addr, const char *missingText, char *host, uint16_t *port) {
    const char *at = addr ? Cos_StrStr(addr, kUrlPrefix) : nullptr;
    if (at == nullptr) {
        COS_LOG_ERR(MEAU_LOGSTR, "%s", missingText);
        return COS_ERR;
    }
    at += std::strlen(kUrlPrefix);
    SplitHostPort(at, std::strcspn(at, ":/"), host, port);
    return COS_OK;
}

// Fills (or clears) the transport's table of this client's operations.
template <class F>
void Put(std::atomic<F> &slot, F fn, bool on) {
    slot.store(on ? fn : nullptr);
}

void FillTransportTable(bool on) {
    stru_TRAS_MEAU_FUNCS &t = Tras_GetMeauFuncs();
    Put(t.pfunMeau_GetOneEventId, &Meau_GetOneEventId, on);
    Put(t.pfunMeau_CancelUsrNode, &Meau_CancelUsrNode, on);
    Put(t.pfunMeau_GetUsrNodeHttpErr, &Meau_GetUsrNodeHttpErr, on);
    Put(t.pfunMeau_HttpErrToErrCode, &Meau_HttpErrToErrCode, on);
    Put(t.pfunMeau_ServerCodeToErrCode, &Meau_ServerCodeToErrCode, on);
    Put(t.pfunMeau_AUC_SelfDevRegist, &Meau_AUC_SelfDevRegist, on);
    Put(t.pfunMeau_AUC_SelfDevUpdate, &Meau_AUC_SelfDevUpdate, on);
    Put(t.pfunMeau_AUC_SelfDevQuery, &Meau_AUC_SelfDevQuery, on);
    Put(t.pfunMeau_AUC_PeerDevQuery, &Meau_AUC_PeerDevQuery, on);
    Put(t.pfunMeau_AUC_QueryServiceRouteInf, &Meau_AUC_QueryServiceRouteInf, on);
    Put(t.pfunMeau_AUC_QueryRegistStatus, &Meau_AUC_QueryRegistStatus, on);
    Put(t.pfunMeau_AUC_QueryAuthAddr, &Meau_AUC_QueryAuthAddr, on);
}

}  // namespace

uint32_t Meau_AUC_Init() {
    if (g_meau.ucInit.load()) return COS_OK;
    Cos_MutexCreate(&g_meau.hMutex);
    g_meau.uiCounter = kFirstId;
    g_meau.stList = stru_COS_LIST{};
    FillTransportTable(true);
    g_meau.ucInit.store(1, std::memory_order_release);
    COS_LOG_INFO(MEAU_LOGSTR, "meau task init");
    return COS_OK;
}

uint32_t Meau_AUC_Destroy() {
    if (!g_meau.ucInit.exchange(0)) return COS_OK;
    FillTransportTable(false);
    // Replies and handlers already inside finish first; later ones see the
    // client gone and touch no node.
    uint32_t waited = 0;
    for (; g_meau.uiUsers.load() != 0 && waited < kDestroyWaitMs; ++waited) Cos_Sleep(1);
    if (g_meau.uiUsers.load() != 0) {
        COS_LOG_ERR(MEAU_LOGSTR, "meau nodes still in use, left allocated");
        return COS_ERR;
    }
    stru_COS_LIST nodes{};
    {
        CosLockGuard lock(&g_meau.hMutex);
        while (auto *n = static_cast<stru_MEAU_USR_NODE *>(Cos_list_NodeTakeHead(&g_meau.stList))) {
            Cos_List_NodeAddTail(&nodes, &n->stNode);
        }
        g_meau.uiCounter = kFirstId;
    }
    // The HTTP client is called with no lock of ours held.
    while (auto *n = static_cast<stru_MEAU_USR_NODE *>(Cos_list_NodeTakeHead(&nodes))) {
        if (n->uiHttpHandle != 0) Tras_Httpclient_CancelAsyncRequest(n->uiHttpHandle);
        COS_FREE(n->pucBuf);
        Cos_MutexDelete(&n->hMutex);
        n->~stru_MEAU_USR_NODE();
        COS_FREE(n);
    }
    COS_LOG_INFO(MEAU_LOGSTR, "meau task destroyd");
    return COS_OK;
}

uint32_t Meau_GetOneEventId() {
    uint32_t id;
    {
        CosLockGuard lock(&g_meau.hMutex);
        id = g_meau.uiCounter + 1;
        g_meau.uiCounter = id > kIdWrapAbove ? kIdWrapTo : id;
    }
    COS_LOG_INFO(MEAU_LOGSTR, "pre get enventid %u ", id);
    return id;
}

uint32_t Meau_CancelUsrNode(uint32_t uiReqId) {
    Use use;
    stru_MEAU_USR_NODE *n = use.Ok() ? FindNode(uiReqId) : nullptr;
    if (n == nullptr) return COS_ERR;
    uint32_t handle = 0;
    {
        CosLockGuard lock(&n->hMutex);
        // A node whose handler already runs is past cancelling.
        if (n->uiReqId.load() != uiReqId || n->ucInHandler) return COS_ERR;
        n->ucCancelled = 1;
        handle = n->uiHttpHandle;
        n->uiHttpHandle = 0;
        n->uiBufLen = 0;
        n->pfunRsp = nullptr;
        n->pfunResult = nullptr;
        n->uiReqId.store(0);
    }
    if (handle != 0) Tras_Httpclient_CancelAsyncRequest(handle);
    Watch(g_watchDone, uiReqId, nullptr);
    return COS_OK;
}

void Meau_SetRequestWatch(PFUN_MEAU_WATCH pfunSent, PFUN_MEAU_WATCH pfunDone) {
    g_watchSent.store(pfunSent, std::memory_order_release);
    g_watchDone.store(pfunDone, std::memory_order_release);
}

uint32_t Meau_GetUsrNodeHttpErr(uint32_t uiReqId, uint32_t *puiStatus) {
    if (puiStatus == nullptr || uiReqId == 0) return COS_ERR;
    Use use;
    stru_MEAU_USR_NODE *n = use.Ok() ? FindNode(uiReqId) : nullptr;
    if (n == nullptr) return COS_ERR;
    CosLockGuard lock(&n->hMutex);
    if (n->uiReqId.load() != uiReqId) return COS_ERR;
    *puiStatus = n->uiHttpErr;
    return COS_OK;
}

void Meau_RcvHttpRespose(const uint8_t *pucData, uint32_t uiLen, void *pvUser) {
    const auto id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pvUser));
    Use use;
    stru_MEAU_USR_NODE *n = use.Ok() ? LockNode(id) : nullptr;
    if (n == nullptr) return;
    if (n->pucBuf == nullptr) {
        n->pucBuf = static_cast<uint8_t *>(COS_MALLOC(kFirstBuf));
        n->uiBufCap = n->pucBuf ? kFirstBuf : 0;
    }
    if (n->pucBuf == nullptr) {
        n->ucFailed = 1;
    } else if (uiLen + n->uiBufLen >= n->uiBufCap) {
        const uint64_t cap = (static_cast<uint64_t>(uiLen) + n->uiBufCap) * 2;
        uint8_t *grown = cap <= MEAU_REPLY_MAX * 2ull ? static_cast<uint8_t *>(COS_MALLOC(cap)) : nullptr;
        if (grown == nullptr || n->uiBufLen + uiLen > MEAU_REPLY_MAX) {
            COS_FREE(grown);
            n->ucFailed = 1;  // too long or no memory: the finish reports a failure
        } else {
            std::memcpy(grown, n->pucBuf, n->uiBufLen);
            COS_FREE(n->pucBuf);
            n->pucBuf = grown;
            n->uiBufCap = static_cast<uint32_t>(cap);
        }
    }
    if (!n->ucFailed && uiLen + n->uiBufLen < n->uiBufCap) {
        std::memcpy(n->pucBuf + n->uiBufLen, pucData, uiLen);
        n->uiBufLen += uiLen;
    }
    Cos_MutexUnLock(&n->hMutex);
}

void Meau_UsrFinishRecvHttpResPose(void *pvUser) {
    const auto id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pvUser));
    Use use;
    stru_MEAU_USR_NODE *n = use.Ok() ? LockNode(id) : nullptr;
    if (n == nullptr) return;
    COS_LOG_INFO(MEAU_LOGSTR, "recv http response len Is  %u uiReqType = %u", n->uiBufLen, n->uiReqType);
    if (n->pucBuf == nullptr || n->uiBufLen == 0) {
        // Finished without a body: a failure, so the handler still runs.
        n->uiHttpErr = 4;
        Complete(n, id, nullptr, 0, true, n->uiHttpErr);
        Cos_MutexUnLock(&n->hMutex);
        return;
    }
    if (n->uiReqType != kReqTypeLookup && Tras_Http_DecrBuffer(n->pucBuf, n->uiBufLen) != COS_OK) n->ucFailed = 1;
    if (n->ucFailed) {
        // Too long or not deciphered: a broken reply, as one that did not
        // parse, so handlers asking for the status never read a success.
        n->uiHttpErr = EN_TRAS_HTTP_PARSE_ERR;
        Complete(n, id, nullptr, 0, true, n->uiHttpErr);
    } else {
        n->pucBuf[n->uiBufLen] = '\0';
        char *shown = Tras_HttpRedactAlloc(reinterpret_cast<char *>(n->pucBuf), n->uiBufLen);
        COS_LOG_INFO(MEAU_LOGSTR, "recv http response is %s uiReqType =%u ", shown ? shown : "", n->uiReqType);
        COS_FREE(shown);
        Complete(n, id, reinterpret_cast<char *>(n->pucBuf), n->uiBufLen, false, 0);
    }
    Cos_MutexUnLock(&n->hMutex);
}

void Meau_UsrFailRcvHttpRespose(void *pvUser, uint32_t uiStatus) {
    const auto id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pvUser));
    Use use;
    stru_MEAU_USR_NODE *n = use.Ok() ? LockNode(id) : nullptr;
    if (n == nullptr) return;
    COS_FREE(n->pucBuf);
    n->pucBuf = nullptr;
    n->uiBufLen = 0;
    n->uiBufCap = 0;
    n->uiHttpErr = uiStatus;
    Complete(n, id, nullptr, 0, true, uiStatus);
    Cos_MutexUnLock(&n->hMutex);
}

uint32_t Meau_GetAutherServAddr(char *pucHost, uint16_t *pusPort) {
    COS_CHECK_PTR(MEAU_LOGSTR, pucHost);
    COS_CHECK_PTR(MEAU_LOGSTR, pusPort);
    const char *addr = Mecf_ParamGet_AuthAddr(MECF_KEYID_OWNER);
    if (addr == nullptr || addr[0] == '\0') {
        COS_LOG_ERR(MEAU_LOGSTR, "have no auther addr");
        return MEAU_RET_NO_ADDR;
    }
    SplitHostPort(addr, std::strcspn(addr, ":"), pucHost, pusPort);
    return COS_OK;
}

uint32_t Meau_GetUsrSystemAddr(char *pucHost, uint16_t *pusPort) {
    COS_CHECK_PTR(MEAU_LOGSTR, pucHost);
    COS_CHECK_PTR(MEAU_LOGSTR, pusPort);
    return SplitUrlAddr(Mecf_ParamGet_UserAddr(MECF_KEYID_OWNER), "have no usr addr", pucHost, pusPort);
}

uint32_t Meau_GetInfSystemAddr(uint64_t llidKeyId, char *pucHost, uint16_t *pusPort) {
    COS_CHECK_PTR(MEAU_LOGSTR, pucHost);
    COS_CHECK_PTR(MEAU_LOGSTR, pusPort);
    return SplitUrlAddr(Mecf_ParamGet_InfoAddr(llidKeyId), "have no inf addr", pucHost, pusPort);
}

uint32_t Meau_PostRequest(uint32_t uiReqType, uint32_t uiReqId, EN_MEAU_SERVER enServer, uint64_t llidKeyId,
                          const char *pucPath, ITRD_JSON *pstBody, const char *pucLogText, PFUN_MEAU_RSP pfunRsp,
                          PFUN_MEAU_RESULT pfunResult, void *pvUserData) {
    Use use;
    if (uiReqId == 0 || pstBody == nullptr || pucPath == nullptr || !use.Ok()) {
        iTrd_Json_Delete(pstBody);
        COS_LOG_ERR(MEAU_LOGSTR, "parameter err ");
        return COS_ERR_PARAM;
    }
    char host[MEAU_HOST_LEN] = {};
    uint16_t port = kHttpPort;
    if (enServer == EN_MEAU_SERVER_MSG) {
        // The push address: an optional "http://", host, optional port; its path is not used.
        const char *addr = Mecf_ParamGet_PushAddr(MECF_KEYID_OWNER);
        if (addr == nullptr || addr[0] == '\0') {
            iTrd_Json_Delete(pstBody);
            return COS_ERR_PARAM;
        }
        if (std::strncmp(addr, kUrlPrefix, std::strlen(kUrlPrefix)) == 0) addr += std::strlen(kUrlPrefix);
        SplitHostPort(addr, std::strcspn(addr, ":/"), host, &port);
    } else {
        const uint32_t r = enServer == EN_MEAU_SERVER_AUTH   ? Meau_GetAutherServAddr(host, &port)
                           : enServer == EN_MEAU_SERVER_USER ? Meau_GetUsrSystemAddr(host, &port)
                                                             : Meau_GetInfSystemAddr(llidKeyId, host, &port);
        if (r != COS_OK) {
            iTrd_Json_Delete(pstBody);
            return MEAU_RET_NO_ADDR;
        }
    }
    stru_MEAU_USR_NODE *n = GetUsrNode(uiReqType, uiReqId);
    if (n == nullptr) {
        iTrd_Json_Delete(pstBody);
        return COS_ERR_MEM;
    }
    char *text = iTrd_Json_Print(pstBody);
    iTrd_Json_Delete(pstBody);
    if (text == nullptr) {
        // Nothing is sent: the node goes back at once and the caller hears 3.
        CosLockGuard lock(&n->hMutex);
        ReleaseNode(n);
        return COS_ERR_MEM;
    }
    {
        CosLockGuard lock(&n->hMutex);
        n->pvUserData = pvUserData;
        n->pfunRsp = pfunRsp;
        n->pfunResult = pfunResult;
        n->ucResultFlag = pfunResult != nullptr ? 1 : 0;
        Cos_Vsnprintf(n->acUrl, sizeof(n->acUrl), "%s%s:%u%s", kUrlPrefix, host, port, pucPath);
    }
    if (pucLogText != nullptr) {
        COS_LOG_INFO(MEAU_LOGSTR, "%s", pucLogText);
    } else {
        char *shown = Tras_HttpRedactAlloc(text, static_cast<uint32_t>(std::strlen(text)));
        COS_LOG_INFO(MEAU_LOGSTR, "get http requst %s", shown ? shown : "");
        COS_FREE(shown);
    }
    Watch(g_watchSent, uiReqId, pucPath);
    // The HTTP client reports a refusal through the failed callback, which
    // completes the request: the result is 0 either way.
    uint32_t handle = 0;
    Tras_Httpclient_SendAsyncPostRequest(host, port, n->acUrl, reinterpret_cast<const uint8_t *>(text),
                                         static_cast<uint32_t>(std::strlen(text)), Meau_RcvHttpRespose,
                                         Meau_UsrFinishRecvHttpResPose, Meau_UsrFailRcvHttpRespose,
                                         reinterpret_cast<void *>(static_cast<uintptr_t>(uiReqId)), &handle);
    iTrd_Json_Free(text);
    {
        CosLockGuard lock(&n->hMutex);
        if (n->uiReqId.load() == uiReqId && !n->ucCancelled) n->uiHttpHandle = handle;
    }
    return COS_OK;
}

uint32_t Meau_NodeBufCap(uint32_t uiReqId) {
    Use use;
    stru_MEAU_USR_NODE *n = use.Ok() ? FindNode(uiReqId) : nullptr;
    if (n == nullptr) return 0;
    CosLockGuard lock(&n->hMutex);
    return n->uiReqId.load() == uiReqId ? n->uiBufCap : 0;
}

uint32_t Meau_GetRequest(uint32_t uiReqType, uint32_t uiReqId, const char *pucHost, uint16_t usPort,
                         const char *pucUrl, PFUN_MEAU_RSP pfunRsp, PFUN_MEAU_RESULT pfunResult, void *pvUserData) {
    Use use;
    if (!use.Ok()) return COS_ERR_PARAM;
    stru_MEAU_USR_NODE *n = GetUsrNode(uiReqType, uiReqId);
    if (n == nullptr) return COS_ERR_MEM;
    {
        CosLockGuard lock(&n->hMutex);
        n->pvUserData = pvUserData;
        n->pfunRsp = pfunRsp;
        n->pfunResult = pfunResult;
        n->ucResultFlag = pfunResult != nullptr ? 1 : 0;
        Cos_Vsnprintf(n->acUrl, sizeof(n->acUrl), "%s", pucUrl);
    }
    Watch(g_watchSent, uiReqId, pucUrl);
    uint32_t handle = 0;
    Tras_Httpclient_SendAsyncGetRequest(pucHost, usPort, n->acUrl, Meau_RcvHttpRespose, Meau_UsrFinishRecvHttpResPose,
                                        Meau_UsrFailRcvHttpRespose,
                                        reinterpret_cast<void *>(static_cast<uintptr_t>(uiReqId)), &handle);
    CosLockGuard lock(&n->hMutex);
    if (n->uiReqId.load() == uiReqId && !n->ucCancelled) n->uiHttpHandle = handle;
    return COS_OK;
}
