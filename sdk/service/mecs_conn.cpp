// Cloud-storage upload connections: a blocking IPv4 TCP socket with TLS
// (chain and host name verified by the OS layer's client, SNI sent) to the
// host of an upload URI, one PUT per slice with "Expect:100-continue", the
// body written in pieces, the final status read after the last body byte;
// and the JSON posts to the cloud server that go with uploads.
//
// Threads: every operation runs on "MecsChan", except
// Mecs_ConnShutDownAll from the stopping thread. A connection's socket
// mutex guards its transport pointer and descriptor against that one
// outside call: the stopping thread only shuts the descriptor down under
// it; "MecsChan" opens (after checking the stop mark under it) and frees
// under it, but reads and writes without it. The registry mutex guards the
// list of live connections.
//
// Ownership: a connection owns its transport and, once started, its URI
// (one-off picture connections borrow the event's URI).
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cos_inet.h"
#include "cos_inetmgr.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"
#include "cos_thread.h"
#include "itrd_ssl.h"
#include "mecs_conn.h"

namespace {

constexpr uint32_t kConnMagic = 0x6373636e;
constexpr uint32_t kSocketMagic = 0x6373736b;
constexpr uint32_t kTimeOutDefaultS = 30;   // send and receive on upload sockets
constexpr uint32_t kSendBufBytes = 16000;
constexpr uint32_t kHeadMax = 512;          // request head, with its NUL
constexpr uint32_t kRspMax = 1024;          // response head buffer; 1023 bytes read at most
constexpr uint32_t kRspWaitMs = 15000;      // longest wait for a response head
constexpr uint32_t kRspWaitS = 15;
constexpr uint32_t kIdleWarnMs = 13000;     // a connection idle this long may have been dropped by the server
constexpr uint32_t kSlowSendMs = 1500;
constexpr uint32_t kHeadTries = 2;
constexpr uint32_t kHeadRetryMs = 100;
constexpr uint32_t kFinalFailsMax = 2;      // refused bodies before the URI is given up

struct stru_MECS_CONN_SOCKET {
    uint32_t uiMagic;
    char *pucPath;
    char *pucHost;
    uint16_t usPort;
    COS_SOCKET iSock;
    stru_ITRD_SSL_CONN *pstSsl;
    uint32_t uiLastUse;  // tick of the last successful send, 0 before
    uint32_t uiSent;
};

}  // namespace

struct stru_MECS_CONN {
    uint32_t uiMagic;
    uint32_t uiCam;
    uint32_t uiType;
    uint32_t uiContentLen;
    uintptr_t bHeadSent;
    uint32_t uiHeadStatus;   // status that answered the head (100 or 200)
    uint32_t uiBodySent;     // body bytes of the current PUT
    uint32_t uiFinalFails;   // bodies refused on this URI
    bool bBorrowedUri;       // a one-off connection: the URI belongs to the event
    stru_MECS_URI *pstUri;
    std::mutex sockMutex;
    stru_MECS_CONN_SOCKET *pstSocket;
};

namespace {

std::mutex g_regMutex;
std::vector<stru_MECS_CONN *> g_live;  // guarded by g_regMutex
std::atomic<bool> g_stopping{false};
std::atomic<uint32_t> g_timeOutS{kTimeOutDefaultS};

// Hosts whose connects fail are tried again after 1 s, then 2, 4 ... 60 s,
// so a host that never works (a certificate that fails, a closed port)
// costs a handshake a minute, not one a pass. Logged once when a host starts
// failing and once when it works again, with the count of failures.
constexpr uint32_t kBackoffFirstMs = 1000;
constexpr uint32_t kBackoffMaxMs = 60000;
constexpr size_t kBackoffHostsMax = 32;
struct HostBackoff {
    std::string key;      // host:port
    uint32_t uiFailures;  // failed connects in this run
    uint32_t uiDelayMs;
    uint32_t uiLastFail;  // tick
};
std::mutex g_backMutex;
std::vector<HostBackoff> g_backoff;  // guarded by g_backMutex

HostBackoff *FindBackoff(const std::string &key) {
    for (HostBackoff &b : g_backoff)
        if (b.key == key) return &b;
    return nullptr;
}

// 0: try now (first: no failure yet in this run); else the ms still to wait.
uint32_t BackoffLeftMs(const std::string &key, bool *first) {
    std::lock_guard<std::mutex> lock(g_backMutex);
    const HostBackoff *b = FindBackoff(key);
    *first = b == nullptr;
    if (b == nullptr) return 0;
    const uint32_t since = Cos_GetTickCount() - b->uiLastFail;
    return since >= b->uiDelayMs ? 0 : b->uiDelayMs - since;
}

void BackoffFailed(const std::string &key) {
    uint32_t delay = kBackoffFirstMs;
    {
        std::lock_guard<std::mutex> lock(g_backMutex);
        HostBackoff *b = FindBackoff(key);
        if (b != nullptr) {
            ++b->uiFailures;
            b->uiDelayMs = std::min(b->uiDelayMs * 2, kBackoffMaxMs);
            b->uiLastFail = Cos_GetTickCount();
            return;
        }
        if (g_backoff.size() >= kBackoffHostsMax) g_backoff.erase(g_backoff.begin());  // the oldest run
        g_backoff.push_back(HostBackoff{key, 1, delay, Cos_GetTickCount()});
    }
    COS_LOG_ERR(MECS_LOGSTR, "cloud host %s: connect failed, retrying after %u ms, then doubling up to %u s",
                key.c_str(), delay, kBackoffMaxMs / 1000);
}

void BackoffSucceeded(const std::string &key) {
    uint32_t failures = 0;
    {
        std::lock_guard<std::mutex> lock(g_backMutex);
        HostBackoff *b = FindBackoff(key);
        if (b == nullptr) return;
        failures = b->uiFailures;
        g_backoff.erase(g_backoff.begin() + (b - g_backoff.data()));
    }
    COS_LOG_INFO(MECS_LOGSTR, "cloud host %s: connected again after %u failed connects", key.c_str(), failures);
}

uint32_t Ptr32(const void *p) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(p)); }

void Register(stru_MECS_CONN *c) {
    std::lock_guard<std::mutex> lock(g_regMutex);
    g_live.push_back(c);
}
void Unregister(stru_MECS_CONN *c) {
    std::lock_guard<std::mutex> lock(g_regMutex);
    g_live.erase(std::remove(g_live.begin(), g_live.end(), c), g_live.end());
}

// A host or path that would change the request head (control characters,
// spaces) is refused.
bool HeadSafe(const char *s) {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(s); *p != '\0'; ++p) {
        if (*p <= 0x20 || *p == 0x7f) return false;
    }
    return true;
}

void FreeSocket(stru_MECS_CONN_SOCKET *s) {
    if (s == nullptr) return;
    if (s->pstSsl != nullptr) iTrd_Ssl_Free(s->pstSsl);
    if (s->iSock != COS_INVALID_SOCKET) {
        Cos_SocketShutDown(s->iSock, 2);
        Cos_SocketClose(s->iSock);
    }
    free(s->pucHost);
    free(s->pucPath);
    s->uiMagic = 0;
    free(s);
}

// Mecs_SocketCloseConn: the transport is detached under the socket mutex
// and freed.
void CloseTransport(stru_MECS_CONN *c) {
    stru_MECS_CONN_SOCKET *s = nullptr;
    {
        std::lock_guard<std::mutex> lock(c->sockMutex);
        s = c->pstSocket;
        c->pstSocket = nullptr;
    }
    FreeSocket(s);
    c->bHeadSent = 0;
    c->uiBodySent = 0;
}

bool Resolve(const char *host, uint16_t port, stru_COS_INET_ADDR *peer, bool logFailure) {
    memset(peer, 0, sizeof(*peer));
    peer->usType = EN_CINET_TYPE_IPV4;
    peer->usPort = port;
    uint32_t ip = 0;
    if (Cos_InetAddr(host, &ip) == COS_OK) {
        memcpy(peer->aucAddr, &ip, 4);
        return true;
    }
    stru_COS_INET_IPARRAY arr{};
    COS_BOOL wait = 0;
    if (Cos_InetGetHostByName(host, &arr, &wait) != COS_OK) {
        if (logFailure) COS_LOG_ERR(MECS_LOGSTR, "Get host by name failed,host: %s", host);
        return false;
    }
    for (uint32_t i = 0; i < arr.uiCount && i < COS_INET_IPARRAY_MAX; ++i) {
        if (arr.astIps[i].usType == EN_CINET_TYPE_IPV4) {
            memcpy(peer->aucAddr, arr.astIps[i].aucAddr, 4);
            return true;
        }
    }
    return false;
}

// Mecs_CreateCSSocket and Mecs_SocketOpenConn: split the URI, open the
// socket with its time-outs (set before the connect, so the connect and
// the handshake are bounded too), connect and run the handshake.
uint32_t OpenTransport(stru_MECS_CONN *c) {
    auto *s = static_cast<stru_MECS_CONN_SOCKET *>(COS_MALLOCCLR(sizeof(stru_MECS_CONN_SOCKET)));
    if (s == nullptr) return COS_ERR;
    s->uiMagic = kSocketMagic;
    s->iSock = COS_INVALID_SOCKET;
    if (Mecs_URI_GetHost(c->pstUri, &s->pucHost, &s->usPort, &s->pucPath) != COS_OK) {
        COS_LOG_ERR(MECS_LOGSTR, "failed to parse uri");
        FreeSocket(s);
        return COS_ERR;
    }
    if (s->pucPath[0] == '\0') {
        free(s->pucPath);
        s->pucPath = Cos_StrDup("/");
    }
    if (s->pucPath == nullptr || !HeadSafe(s->pucHost) || !HeadSafe(s->pucPath)) {
        COS_LOG_ERR(MECS_LOGSTR, "invalid upload uri: refused");
        FreeSocket(s);
        return 2;  // the URI itself is bad
    }
    // Only the first failure of a run is told in detail; the rest are counted.
    const std::string key = std::string(s->pucHost) + ":" + std::to_string(s->usPort);
    bool first = true;
    const uint32_t left = BackoffLeftMs(key, &first);
    if (left != 0) {
        FreeSocket(s);
        return MECS_CONN_HELD;
    }
    const uint32_t timeOut = g_timeOutS.load();
    COS_SOCKET sock = COS_INVALID_SOCKET;
    if (Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_TCP, 1, 1, nullptr, &sock) != COS_OK) {
        COS_LOG_ERR(MECS_LOGSTR, "failed to create socket");
        FreeSocket(s);
        return COS_ERR;
    }
    s->iSock = sock;
    Cos_SocketSetSendBuf(sock, kSendBufBytes);
    Cos_SocketSetSendTimeOut(sock, timeOut);
    Cos_SocketSetRecvTimeOut(sock, timeOut);
    {
        // Published before the connect, so a stop can break it; after a
        // stop began nothing opens.
        std::lock_guard<std::mutex> lock(c->sockMutex);
        if (g_stopping.load()) {
            FreeSocket(s);
            return COS_ERR;
        }
        c->pstSocket = s;
    }
    stru_COS_INET_ADDR peer{};
    COS_BOOL connected = 0;
    uint32_t ret = COS_ERR;
    if (!Resolve(s->pucHost, s->usPort, &peer, first)) {
    } else if (Cos_SocketConnect(sock, &peer, &connected) != COS_OK) {
        if (first) COS_LOG_ERR(MECS_LOGSTR, "socket connect failed,socket: 0x%x", static_cast<uint32_t>(sock));
    } else {
        stru_ITRD_SSL_CONN *ssl = nullptr;
        if (iTrd_Ssl_Create(sock, &ssl) != COS_OK || iTrd_Ssl_SetHostName(ssl, s->pucHost) != COS_OK ||
            iTrd_Ssl_SetConnectState(ssl, 1) != COS_OK || iTrd_Ssl_Connect(ssl) != COS_OK) {
            if (first) COS_LOG_ERR(MECS_LOGSTR, "SSL connect err: %u", iTrd_Ssl_GetLastErr(ssl));
            iTrd_Ssl_Free(ssl);
        } else {
            s->pstSsl = ssl;
            ret = COS_OK;
        }
    }
    if (ret != COS_OK) {
        // A connect broken by a stop is no failure of the host.
        if (!g_stopping.load()) {
            if (first) COS_LOG_ERR(MECS_LOGSTR, "failed to open conn(0x%x)", Ptr32(c));
            BackoffFailed(key);
        }
        CloseTransport(c);
        return COS_ERR;
    }
    BackoffSucceeded(key);
    COS_LOG_INFO(MECS_LOGSTR, "Mecs conn open end, conn = 0x%x, sock=0x%x", Ptr32(c), static_cast<uint32_t>(sock));
    return COS_OK;
}

// Mecs_SendData: every byte through TLS, in pieces of at most 16000.
uint32_t SendData(stru_MECS_CONN_SOCKET *s, const uint8_t *data, uint32_t len) {
    if (s == nullptr || s->uiMagic != kSocketMagic) {
        COS_LOG_ERR(MECS_LOGSTR, "invalid conn magic: %#x", s != nullptr ? s->uiMagic : 0u);
        return COS_ERR;
    }
    const uint32_t t0 = Cos_GetTickCount();
    if (s->uiLastUse != 0 && (!Cos_TickAfterEq(t0, s->uiLastUse) || t0 - s->uiLastUse >= kIdleWarnMs)) {
        COS_LOG_WARN(MECS_LOGSTR, "connection(0x%x) may be expired: now(%u)-last(%u)=%d", Ptr32(s), t0, s->uiLastUse,
                     static_cast<int>(t0 - s->uiLastUse));
    }
    uint32_t done = 0;
    while (done < len) {
        const uint32_t piece = std::min(len - done, ITRD_SSL_WRITE_PIECE);
        uint32_t wrote = 0;
        if (iTrd_Ssl_Write(s->pstSsl, data + done, piece, &wrote) != COS_OK) {
            done += std::min(wrote, piece);
            COS_LOG_ERR(MECS_LOGSTR, "failed to ssl_write(0x%x) [%s] len:%d bytes: error=%u, sys err=%u, sent=%u",
                        Ptr32(s), Mecs_RedactUris(s->pucPath).c_str(), static_cast<int>(len),
                        iTrd_Ssl_GetLastErr(s->pstSsl), Cos_SocketGetLastErr(), done);
            return COS_ERR;
        }
        done += piece;
    }
    const uint32_t t1 = Cos_GetTickCount();
    s->uiLastUse = t1 != 0 ? t1 : 1;
    s->uiSent += len;
    if (t1 - t0 >= kSlowSendMs) {
        COS_LOG_WARN(MECS_LOGSTR, "too long time (%u) to send: connsocket=0x%x", t1 - t0, Ptr32(s));
    }
    return COS_OK;
}

// Mecs_RecvResHeader: up to 1023 bytes until the blank line, a failed read
// or 15 s. The receive time-out is lowered to the wait for the head.
uint32_t RecvResHeader(stru_MECS_CONN_SOCKET *s, char *buf) {
    Cos_SocketSetRecvTimeOut(s->iSock, std::min(kRspWaitS, g_timeOutS.load()));
    const uint32_t t0 = Cos_GetTickCount();
    uint32_t n = 0;
    while (n < kRspMax - 1) {
        int32_t got = 0;
        if (iTrd_Ssl_Read(s->pstSsl, buf + n, static_cast<int32_t>(kRspMax - 1 - n), &got) != COS_OK || got <= 0) {
            COS_LOG_ERR(MECS_LOGSTR, "recv data len: %d, err=%u", got, iTrd_Ssl_GetLastErr(s->pstSsl));
            break;
        }
        n += static_cast<uint32_t>(got);
        buf[n] = '\0';
        if (n > 4 && strstr(buf, "\r\n\r\n") != nullptr) break;
        if (Cos_GetTickCount() - t0 >= kRspWaitMs) break;
    }
    if (n >= kRspMax - 1) COS_LOG_WARN(MECS_LOGSTR, "recv data too large: %d >= %d", static_cast<int>(n), kRspMax - 1);
    buf[n] = '\0';
    Cos_SocketSetRecvTimeOut(s->iSock, g_timeOutS.load());
    return n;
}

// The status of a response head, 0 when there is none.
uint32_t ResponseStatus(stru_MECS_CONN_SOCKET *s, const char *buf, uint32_t n) {
    if (n == 0) {
        COS_LOG_ERR(MECS_LOGSTR, "recv no response(0x%x)", Ptr32(s));
        return 0;
    }
    const char *h = strstr(buf, "HTTP/1.1");
    if (h == nullptr) {
        COS_LOG_ERR(MECS_LOGSTR, "invalid http(0x%x): %s", Ptr32(s), Mecs_RedactUris(buf).c_str());
        return 0;
    }
    const size_t rest = strlen(h);
    if (rest < 12) return 0;
    uint32_t code = 0;
    for (size_t i = 9; i < 12; ++i) {
        if (h[i] < '0' || h[i] > '9') return 0;
        code = code * 10 + static_cast<uint32_t>(h[i] - '0');
    }
    return code;
}

// Mecs_ProcHeader and Mecs_ProcResponse: the head out, its answer in; 100
// and 200 let the body follow.
uint32_t ProcHeader(stru_MECS_CONN *c) {
    stru_MECS_CONN_SOCKET *s = c->pstSocket;
    if (s->pucPath == nullptr || s->pucHost == nullptr) {
        COS_LOG_ERR(MECS_LOGSTR, "null sub uri or host: 0x%x", Ptr32(s));
        return COS_ERR;
    }
    char head[kHeadMax];
    const int n = snprintf(head, sizeof(head),
                           "PUT %s HTTP/1.1\r\nHost:%s\r\nExpect:100-continue\r\nConnection: Keep-Alive\r\n"
                           "Content-Length:%u\r\n\r\n",
                           s->pucPath, s->pucHost, c->uiContentLen);
    if (n < 0 || static_cast<uint32_t>(n) >= kHeadMax) {
        COS_LOG_ERR(MECS_LOGSTR, "Http header len over maxlen");
        return COS_ERR;
    }
    COS_LOG_INFO(MECS_LOGSTR, "req header(0x%x): %s", Ptr32(s), Mecs_RedactUris(head).c_str());
    if (SendData(s, reinterpret_cast<const uint8_t *>(head), static_cast<uint32_t>(n)) != COS_OK) {
        COS_LOG_CALLERR(MECS_LOGSTR, "Mecs_SendData", 1);
        return COS_ERR;
    }
    char rsp[kRspMax];
    const uint32_t got = RecvResHeader(s, rsp);
    const uint32_t code = ResponseStatus(s, rsp, got);
    if (code == 100 || code == 200) {
        c->uiHeadStatus = code;
        return COS_OK;
    }
    COS_LOG_INFO(MECS_LOGSTR, "http response(0x%x): %s", Ptr32(s), Mecs_RedactUris(rsp).c_str());
    COS_LOG_CALLERR(MECS_LOGSTR, "Mecs_ProcResponse", 1);
    return COS_ERR;
}

// After the last body byte: the server's final word on the body.
uint32_t ReadFinal(stru_MECS_CONN *c) {
    if (c->uiHeadStatus == 200) return COS_OK;  // the final answer came before the body
    stru_MECS_CONN_SOCKET *s = c->pstSocket;
    char rsp[kRspMax];
    uint32_t got = RecvResHeader(s, rsp);
    uint32_t code = ResponseStatus(s, rsp, got);
    if (code == 100) {  // an interim answer the server sent late: the final one follows
        got = RecvResHeader(s, rsp);
        code = ResponseStatus(s, rsp, got);
    }
    if (code >= 200 && code < 300) return COS_OK;
    COS_LOG_ERR(MECS_LOGSTR, "http response(0x%x): %s", Ptr32(s), Mecs_RedactUris(rsp).c_str());
    return COS_ERR;
}

bool ConnOk(stru_MECS_CONN *c) { return c != nullptr && c->uiMagic == kConnMagic; }

// The reply's "status", or -1 without a reply.
int32_t PostStatus(uint32_t handle, const char *format, bool needReady, const char *json, uint8_t *err,
                   const char *failText) {
    COS_CHECK_PTR_RET(MECS_LOGSTR, json, -1);
    char *rsp = nullptr;
    if (Mecs_ResPostWith(handle, format, json, needReady, &rsp, err) != COS_OK) return -1;
    const int32_t status = Mecs_ResponseStatus(rsp);
    free(rsp);
    if (status != 0) COS_LOG_ERR(MECS_LOGSTR, "%s, errcode:%d", failText, static_cast<int>(status));
    return status;
}

}  // namespace

stru_MECS_CONN *Mecs_ConnOpen(uint32_t uiCam, uint32_t uiType, uint32_t uiContentLen) {
    auto *c = new (std::nothrow) stru_MECS_CONN();
    if (c == nullptr) {
        COS_LOG_CALLERR(MECS_LOGSTR, "Cos_MemAlloc", 1);
        return nullptr;
    }
    c->uiMagic = kConnMagic;
    c->uiCam = uiCam;
    c->uiType = uiType;
    c->uiContentLen = uiContentLen;
    Register(c);
    return c;
}

uint32_t Mecs_ConnStart(stru_MECS_CONN *pstCSConn) {
    COS_CHECK_PTR(MECS_LOGSTR, pstCSConn);
    if (!ConnOk(pstCSConn)) {
        COS_LOG_ERR(MECS_LOGSTR, "invalid resource magic");
        return COS_ERR;
    }
    if (pstCSConn->pstUri == nullptr) {
        pstCSConn->pstUri = Mecs_UriAlloc(pstCSConn->uiCam, pstCSConn->uiType);
        pstCSConn->uiFinalFails = 0;
        if (pstCSConn->pstUri == nullptr) {
            COS_LOG_CALLERR(MECS_LOGSTR, "Mecs_UriAlloc", 1);
            return COS_ERR;
        }
    }
    if (pstCSConn->pstSocket != nullptr) return COS_OK;
    const uint32_t ret = OpenTransport(pstCSConn);
    if (ret == 2 && !pstCSConn->bBorrowedUri) Mecs_ConnStop(pstCSConn);  // a URI that can never work is dropped
    if (ret == MECS_CONN_HELD) return MECS_CONN_HELD;
    return ret == COS_OK ? COS_OK : COS_ERR;
}

uint32_t Mecs_ConnSend(stru_MECS_CONN *pstCSConn, const uint8_t *pucData, uint32_t uiLen, uint32_t bStopOnFail) {
    COS_CHECK_PTR(MECS_LOGSTR, pstCSConn);
    COS_CHECK_PTR(MECS_LOGSTR, pucData);
    stru_MECS_CONN *c = pstCSConn;
    if (!ConnOk(c)) {
        COS_LOG_ERR(MECS_LOGSTR, "invalid resource");
        return COS_ERR;
    }
    if (c->pstSocket == nullptr) {
        COS_LOG_ERR(MECS_LOGSTR, "invalid conn");
        return COS_ERR;
    }
    if (c->uiBodySent + static_cast<uint64_t>(uiLen) > c->uiContentLen) {
        COS_LOG_ERR(MECS_LOGSTR, "body beyond Content-Length refused: %u + %u > %u", c->uiBodySent, uiLen,
                    c->uiContentLen);
        return COS_ERR;
    }
    for (uint32_t i = 1; c->bHeadSent == 0 && i <= kHeadTries; ++i) {
        if (c->pstSocket == nullptr && OpenTransport(c) != COS_OK) break;
        if (ProcHeader(c) == COS_OK) {
            c->bHeadSent = 1;
            c->uiBodySent = 0;
            break;
        }
        COS_LOG_ERR(MECS_LOGSTR, "failed(%d) to send header(0x%x): %s", static_cast<int>(i), Ptr32(c->pstSocket),
                    c->pstSocket != nullptr ? c->pstSocket->pucHost : "");
        CloseTransport(c);  // the answer may have closed it: the next try opens anew
        if (i < kHeadTries) Cos_Sleep(kHeadRetryMs);
    }
    if (c->bHeadSent == 0) {
        COS_LOG_ERR(MECS_LOGSTR, "have not sent header(0x%x)", Ptr32(c));
        if (bStopOnFail) Mecs_ConnStop(c);
        return COS_ERR;
    }
    if (SendData(c->pstSocket, pucData, uiLen) != COS_OK) return COS_ERR;
    c->uiBodySent += uiLen;
    if (c->uiBodySent < c->uiContentLen) return COS_OK;
    if (ReadFinal(c) == COS_OK) return COS_OK;
    if (++c->uiFinalFails >= kFinalFailsMax && !c->bBorrowedUri) {
        COS_LOG_ERR(MECS_LOGSTR, "body refused %u times: uri given up", c->uiFinalFails);
        Mecs_ConnStop(c);
    }
    return COS_ERR;
}

uint32_t Mecs_ConnStop(stru_MECS_CONN *pstCSConn) {
    COS_CHECK_PTR(MECS_LOGSTR, pstCSConn);
    COS_LOG_INFO(MECS_LOGSTR, "Mecs conn stop, conn = 0x%x", Ptr32(pstCSConn));
    CloseTransport(pstCSConn);
    if (!pstCSConn->bBorrowedUri) Mecs_UriFree(pstCSConn->pstUri);
    pstCSConn->pstUri = nullptr;
    pstCSConn->uiFinalFails = 0;
    return COS_OK;
}

uint32_t Mecs_ConnSocketClose(stru_MECS_CONN *pstCSConn) {
    COS_CHECK_PTR(MECS_LOGSTR, pstCSConn);
    CloseTransport(pstCSConn);
    return COS_OK;
}

uint32_t Mecs_ConnClose(stru_MECS_CONN *pstCSConn) {
    if (pstCSConn == nullptr) return COS_OK;
    if (!ConnOk(pstCSConn)) {
        COS_LOG_ERR(MECS_LOGSTR, "Invalid magic num:0x%x", pstCSConn->uiMagic);
        return COS_ERR;
    }
    Unregister(pstCSConn);
    CloseTransport(pstCSConn);
    COS_LOG_INFO(MECS_LOGSTR, "close Conn, conn=0x%x,uri=0x%x", Ptr32(pstCSConn), Ptr32(pstCSConn->pstUri));
    if (!pstCSConn->bBorrowedUri) Mecs_UriFree(pstCSConn->pstUri);
    pstCSConn->uiMagic = 0;
    delete pstCSConn;
    return COS_OK;
}

const char *Mecs_ConnGetFid(stru_MECS_CONN *pstCSConn) {
    return ConnOk(pstCSConn) && pstCSConn->pstUri != nullptr ? pstCSConn->pstUri->acFid : nullptr;
}
const char *Mecs_ConnGetFName(stru_MECS_CONN *pstCSConn) {
    return ConnOk(pstCSConn) && pstCSConn->pstUri != nullptr ? pstCSConn->pstUri->acFileName : nullptr;
}
const char *Mecs_ConnGetUri(stru_MECS_CONN *pstCSConn) {
    return ConnOk(pstCSConn) && pstCSConn->pstUri != nullptr ? pstCSConn->pstUri->pucUri : nullptr;
}
uint32_t Mecs_ConnGetStoreType(stru_MECS_CONN *pstCSConn) {
    return ConnOk(pstCSConn) && pstCSConn->pstUri != nullptr ? pstCSConn->pstUri->uiStoreType : 0;
}

uint32_t Mecs_ConnSendExt(stru_MECS_URI *pstURI, const uint8_t *pucData, uint32_t uiLen) {
    COS_CHECK_PTR(MECS_LOGSTR, pstURI);
    COS_CHECK_PTR(MECS_LOGSTR, pucData);
    stru_MECS_CONN *c = Mecs_ConnOpen(0, 0, uiLen);
    if (c == nullptr) return COS_ERR;
    c->bBorrowedUri = true;
    c->pstUri = pstURI;
    uint32_t ret = Mecs_ConnStart(c);
    if (ret != COS_OK) {
        // A host in its back-off was not tried: nothing new to tell.
        if (ret != MECS_CONN_HELD) COS_LOG_ERR(MECS_LOGSTR, "Mecs conn start fail,0x%x", Ptr32(c));
    } else if ((ret = Mecs_ConnSend(c, pucData, uiLen, 0)) != COS_OK) {
        COS_LOG_ERR(MECS_LOGSTR, "Mecs conn send fail,0x%x", Ptr32(c));
    }
    Mecs_ConnClose(c);
    return ret;
}

void Mecs_ConnShutDownAll() {
    g_stopping.store(true);
    std::lock_guard<std::mutex> lock(g_regMutex);
    for (stru_MECS_CONN *c : g_live) {
        std::lock_guard<std::mutex> sl(c->sockMutex);
        if (c->pstSocket != nullptr && c->pstSocket->iSock != COS_INVALID_SOCKET) {
            Cos_SocketShutDown(c->pstSocket->iSock, 2);
        }
    }
}

void Mecs_ConnAllowOpen() {
    g_stopping.store(false);
    std::lock_guard<std::mutex> lock(g_backMutex);
    g_backoff.clear();  // a new start tries every host at once
}

void Mecs_ConnSetTimeOutS(uint32_t uiSeconds) { g_timeOutS.store(uiSeconds != 0 ? uiSeconds : kTimeOutDefaultS); }

uint32_t Mecs_ConnSendSliceInfo(uint32_t uiHandle, const char *pucJson, uint8_t *pucErr) {
    COS_CHECK_PTR(MECS_LOGSTR, pucJson);
    char *rsp = nullptr;
    const uint32_t ret = Mecs_ResPostWith(uiHandle, "%s/upload/%s/fileinfo", pucJson, true, &rsp, pucErr);
    if (ret != COS_OK) return ret;
    const uint32_t ok = Mecs_ResponseOK(rsp);
    free(rsp);
    if (ok != COS_OK) COS_LOG_ERR(MECS_LOGSTR, "failed to Send SliceInfo");
    return ok;
}

int32_t Mecs_ConnSendEventInfo(uint32_t uiHandle, const char *pucJson, uint8_t *pucErr) {
    return PostStatus(uiHandle, "%s/upload/%s/eventinfo", true, pucJson, pucErr, "failed to send eventInfo");
}
int32_t Mecs_ConnUpdateEventInfo(uint32_t uiHandle, const char *pucJson, uint8_t *pucErr) {
    return PostStatus(uiHandle, "%s/update/%s/eventinfo", false, pucJson, pucErr, "failed to update eventInfo");
}
int32_t Mecs_ConnDelEventInfo(uint32_t uiHandle, const char *pucJson, uint8_t *pucErr) {
    return PostStatus(uiHandle, "%s/delete/%s/event", false, pucJson, pucErr, "failed to del event");
}
