// The SDK HTTP client: one client record, its thread "HttpClientThread",
// free and active request slots, pooled 4096-byte buffers and the body
// cipher.
//
// Locks: hActiveMutex guards the active list and every slot in it (the
// thread's socket work, cancel by handle); hFreeMutex the free list;
// hBufMutex the buffer pool; hHandleMutex the handle counter. Order:
// hActiveMutex, then hFreeMutex or hBufMutex. The finished and failed
// callbacks run with no lock held; the receive callback runs inside the
// parser with hActiveMutex held, so a request made from a callback must be
// asynchronous (a synchronous one made on this thread returns 11 at once).
//
// Slot life: free -> active (connecting or connected) -> finished or failed
// -> done -> reset onto the free list by the next pass. A synchronous slot
// is set done by its waiting caller, never by the thread. Status and the
// done mark are atomics: the thread writes them and the caller reads them.
//
// Timeouts are monotonic seconds from the transport's clock. Slots and the
// client are freed only by Tras_Httpclient_Destroy.
#include "tras_http.h"

#include <http_parser.h>

#include <cstring>
#include <mutex>
#include <string>

#include "cos_crypto.h"
#include "cos_inetmgr.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_pid.h"
#include "cos_str.h"
#include "itrd_json.h"
#include "tras_base.h"
#include "tras_int.h"
#include "mecf.h"

namespace {

// Log tag passed to every log call in this file.
inline constexpr const char *kLog = "PID_HTTP";
// Process id that Init registers for the client and that Destroy and a failed thread start
// unregister.
constexpr uint32_t kHttpPid = 23;
constexpr const char *kHttpPidName = "PID_HTTP";
// The body key's default: the form the services hold unless configured.
constexpr const char *kDefaultBodyKey = "qvxlmo3826";
// Stack size given to HttpClientThread at creation.
constexpr uint32_t kStackBytes = 64 * 1024;
// Buffers placed in the pool by Init; TakeBuf adds TRAS_SOCKBUF_BATCH more each time the pool runs
// dry.
constexpr uint32_t kStartBufs = 5;            // pool buffers at start
// Bounds both the select in ProcessLoop and its condition wait when no socket is watched, so the
// run flag is checked at least about once per second.
constexpr uint32_t kSelectMs = 1000;          // select timeout; also the idle wait
constexpr uint32_t kBusyPauseMs = 100;        // pause after a pass that had work
// A synchronous caller in SendSync polls the slot status at this interval, so its answer arrives
// up to this much after the thread finishes it.
constexpr uint32_t kSyncStepMs = 200;         // a synchronous caller checks this often
// Asynchronous slots keep this timeout unless Tras_Httpclient_SetRequestTimeout changes it;
// SendSync sets its caller's own value.
constexpr uint32_t kDefaultTimeoutS = 30;     // asynchronous requests
// Size of each user-agent field; Init truncates longer names or versions to fit.
constexpr uint32_t kUaLen = 256;
// Size of a slot's host text; CreateSlot truncates longer hosts to 63 characters.
constexpr uint32_t kHostLen = 64;             // IPv6 texts fit
// Destruction waits so long for a synchronous slot's caller: it checks every
// kSyncStepMs, but a busy machine may wake it much later. The slot is freed
// only once its caller is done with it, and left allocated when the caller
// never comes back within this bound.
constexpr uint32_t kDestroyWaitMs = 10000;
// OnSyncBody stops the parser once the collected body would pass this, which FeedSlot turns into a
// parse error.
constexpr uint32_t kSyncBodyMax = 4u << 20;   // a synchronous answer above this fails (4)
// Each plaintext piece is one buffer's worth, so each enciphered piece is aimed at one pooled
// buffer.
constexpr uint32_t kPieceLen = TRAS_SOCKBUF_DATA;  // body cipher piece
// Largest handle NextHandle issues before it wraps back to 1.
constexpr uint32_t kMaxHandle = 0x7FFFFFFE;

// Arguments in order: URL, host, port, user-agent name and version.
constexpr const char *kGetHead =
    "GET %s HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: %s/%s\r\nAccept: */*\r\nAccept-Language: zh-cn\r\n"
    "Content-Type: application/json\r\nConnection: keep-alive\r\n\r\n";
// Used when a synchronous GET names a host: the Host header carries that name and no port, while
// the connection still goes to the resolved address and port.
constexpr const char *kGetHeadByName =
    "GET %s HTTP/1.1\r\nHost: %s\r\nUser-Agent: %s/%s\r\nAccept: */*\r\nAccept-Language: zh-cn\r\n"
    "Connection: keep-alive\r\n\r\n";
// Content-Length gets the enciphered length, which BuildRequest passes in after padding.
constexpr const char *kPostHead =
    "POST %s HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: %s/%s\r\nContent-Length: %d\r\nAccept: */*\r\n"
    "Accept-Language: zh-cn\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n\r\n";

// One request from creation to recycling; it moves between the free and active lists through
// stNode and is reused, never freed, until FreeClient.
struct stru_TRAS_HTTP_SLOT {
    // Set by CreateSlot; ProcessSlot clears it once the send chain is empty, and ProcessLoop
    // watches the socket for writing only while it is set.
    std::atomic<uint8_t> ucSendPending{0};
    // 1 for a request whose caller waits in SendSync: the body is collected into pstRecv, and only
    // that caller may set ucDone.
    uint8_t ucSync = 0;
    // Set by SetCancel; both passes then skip the socket, and ProcessSlot ends the slot with the
    // cancelled status.
    std::atomic<uint8_t> ucCancel{0};
    std::atomic<uint8_t> enStatus{0};
    // 0 on a free slot; asynchronous requests take one from NextHandle, and synchronous ones get
    // the caller's handle.
    uint32_t uiHandle = 0;
    COS_SOCKET iSocket = COS_INVALID_SOCKET;
    char acHost[kHostLen]{};
    uint16_t usPort = 0;
    // Tells ProcessSlot to take the slot off the active list and reset it; acquire and release
    // order makes the caller's last reads happen before the reset.
    std::atomic<uint8_t> ucDone{0};
    uint32_t uiTimeout = kDefaultTimeoutS;
    // Monotonic seconds when the slot was made; both timeouts count from here, so the connect time
    // is part of the whole request's timeout.
    int64_t tStart = 0;
    stru_TRAS_SOCKBUF *pstSend = nullptr;
    stru_TRAS_SOCKBUF *pstRecv = nullptr;  // synchronous answers
    // Body bytes collected so far for a synchronous answer, checked against kSyncBodyMax.
    uint32_t uiRecvLen = 0;
    uint8_t ucComplete = 0;                 // the parser saw the whole message
    // Either kAsyncSettings or kSyncSettings; it decides whether body bytes go to the receive
    // callback or into pstRecv.
    const http_parser_settings *pstSettings = nullptr;
    http_parser stParser{};
    PFUN_TRAS_HTTP_RECV pfunRecv = nullptr;
    PFUN_TRAS_HTTP_FINISHED pfunFinished = nullptr;
    PFUN_TRAS_HTTP_FAILED pfunFailed = nullptr;
    void *pUserData = nullptr;
    // List link shared by the free and active lists; a slot is on at most one at a time.
    stru_COS_LIST_NODE stNode{};
};

// The one client instance, published through g_client; its thread, slots and buffers are all
// reached from here.
struct stru_TRAS_HTTP_CLIENT {
    // 1 while the thread should run; Destroy clears it and signals stWake so an idle thread leaves
    // its wait.
    std::atomic<uint8_t> ucRun{0};
    // Next handle to issue, guarded by hHandleMutex; it starts at 1, so 0 is never a handle.
    uint32_t uiNextHandle = 1;
    char acUaName[kUaLen]{};
    char acUaVersion[kUaLen]{};
    // The thread handle Destroy passes to Cos_ThreadDelete.
    COS_THREAD hThread = nullptr;
    // Select sets, cleared and refilled on each pass of ProcessLoop.
    COS_FDSET pstReadSet = nullptr;
    COS_FDSET pstWriteSet = nullptr;
    stru_COS_MUTEX hHandleMutex{};
    stru_COS_MUTEX hFreeMutex{};
    stru_COS_MUTEX hActiveMutex{};
    stru_COS_MUTEX hBufMutex{};
    stru_COS_COND stWake{};  // a new request wakes the idle thread
    // Free send and receive buffers, guarded by hBufMutex.
    stru_TRAS_SOCKBUF *pstBufPool = nullptr;
    // Body cipher made from g_bodyKey at Init; it enciphers POST bodies and deciphers POST answers
    // and Tras_Http_DecrBuffer input.
    COS_CRYPTO hCrypto = nullptr;
    stru_COS_LIST stFreeList{};
    stru_COS_LIST stActiveList{};
    // The thread's id, used by SendSync to refuse waiting on the thread itself.
    std::atomic<uint32_t> uiThreadId{0};
};

// Null until Init publishes the client and again after Destroy; public calls load it without
// taking g_lifeMutex.
std::atomic<stru_TRAS_HTTP_CLIENT *> g_client{nullptr};
// Orders Init, Destroy and SetBodyKey against one another.
std::mutex g_lifeMutex;
std::mutex g_keyMutex;
// Key for the next cipher that Init creates; changing it has no effect on a client that already
// exists.
std::string g_bodyKey = kDefaultBodyKey;

// Parser callbacks.
int OnAsyncBody(http_parser *p, const char *at, size_t len) {
    auto *slot = static_cast<stru_TRAS_HTTP_SLOT *>(p->data);
    if (!slot->ucSync && slot->pfunRecv != nullptr) {
        slot->pfunRecv(reinterpret_cast<const uint8_t *>(at), static_cast<uint32_t>(len), slot->pUserData);
    }
    return 0;
}

// The mark FeedSlot checks to treat the answer as whole.
int OnComplete(http_parser *p) {
    static_cast<stru_TRAS_HTTP_SLOT *>(p->data)->ucComplete = 1;
    return 0;
}

// Declared here so kSyncSettings can name it before TakeBuf, which it uses, is defined.
int OnSyncBody(http_parser *p, const char *at, size_t len);

// Only the body and message-complete callbacks are set; header events run with no handler.
http_parser_settings MakeSettings(http_data_cb body) {
    http_parser_settings s{};
    s.on_body = body;
    s.on_message_complete = OnComplete;
    return s;
}
const http_parser_settings kAsyncSettings = MakeSettings(OnAsyncBody);
const http_parser_settings kSyncSettings = MakeSettings(OnSyncBody);

// Refills an empty pool with a batch before popping; the result is still null when neither the
// pool nor the refill has a buffer.
stru_TRAS_SOCKBUF *TakeBuf(stru_TRAS_HTTP_CLIENT *c) {
    CosLockGuard lock(&c->hBufMutex);
    if (c->pstBufPool == nullptr) c->pstBufPool = Tras_Malloc_SockBuf(TRAS_SOCKBUF_BATCH);
    return TrasBase_PopSockBuf(&c->pstBufPool);
}

// Pushes a whole chain back; null is ignored, so callers may pass slot fields that were never
// filled.
void GiveBuf(stru_TRAS_HTTP_CLIENT *c, stru_TRAS_SOCKBUF *chain) {
    if (chain == nullptr) return;
    CosLockGuard lock(&c->hBufMutex);
    TrasBase_PushSockBuf(&c->pstBufPool, chain);
}

// Appends at the end of the receive chain and adds buffers as each fills; with 100 bytes of room
// left and 250 arriving, 100 go to the last buffer and 150 to a fresh one.
int OnSyncBody(http_parser *p, const char *at, size_t len) {
    auto *slot = static_cast<stru_TRAS_HTTP_SLOT *>(p->data);
    stru_TRAS_HTTP_CLIENT *c = g_client.load();
    // A nonzero return halts http_parser_execute early, so FeedSlot sees fewer bytes parsed than
    // given.
    if (slot->uiRecvLen + len > kSyncBodyMax) return 1;  // halts the parser: status 4
    stru_TRAS_SOCKBUF *last = slot->pstRecv;
    while (last->pstNext != nullptr) last = last->pstNext;
    while (len > 0) {
        uint32_t room = TRAS_SOCKBUF_DATA - last->usOffset - last->usLen;
        if (room == 0) {
            last->pstNext = TakeBuf(c);
            if (last->pstNext == nullptr) return 1;
            last = last->pstNext;
            room = TRAS_SOCKBUF_DATA;
        }
        const uint32_t n = len < room ? static_cast<uint32_t>(len) : room;
        std::memcpy(last->aucData + last->usOffset + last->usLen, at, n);
        last->usLen = static_cast<uint16_t>(last->usLen + n);
        slot->uiRecvLen += n;
        at += n;
        len -= n;
    }
    return 0;
}

// Marks the socket invalid after closing it, so later closes do nothing and both passes skip the
// slot.
void CloseSlotSocket(stru_TRAS_HTTP_SLOT *s) {
    if (s->iSocket == COS_INVALID_SOCKET) return;
    Cos_SocketClose(s->iSocket);
    s->iSocket = COS_INVALID_SOCKET;
}

// Ends the slot for good, buffers included; ResetSlot instead keeps the memory on the free list.
void FreeSlot(stru_TRAS_HTTP_CLIENT *c, stru_TRAS_HTTP_SLOT *s) {
    CloseSlotSocket(s);
    GiveBuf(c, s->pstSend);
    GiveBuf(c, s->pstRecv);
    s->~stru_TRAS_HTTP_SLOT();
    COS_FREE(s);
}

// Resolves the host: dotted IPv4, or through the host-name cache on an IPv6
// network. 0 with the address.
uint32_t Resolve(const char *host, uint16_t port, stru_COS_INET_ADDR *addr) {
    // The address is zeroed first, so only the fields set below carry values.
    std::memset(addr, 0, sizeof(*addr));
    addr->usPort = port;
    stru_TRAS_BASE *base = TrasBase_Get();
    // Net type 1 takes the name lookup; every other type accepts only a dotted IPv4 text.
    if (base != nullptr && base->ucNetType.load() == 1) {
        stru_COS_INET_IPARRAY ips{};
        COS_BOOL wait = COS_FALSE;
        if (Cos_InetGetHostByName(host, &ips, &wait) != COS_OK || ips.uiCount == 0) return COS_ERR;
        *addr = ips.astIps[0];
        addr->usPort = port;
        return COS_OK;
    }
    addr->usType = EN_CINET_TYPE_IPV4;
    uint32_t v4 = 0;
    if (Cos_InetAddr(host, &v4) != COS_OK) return COS_ERR;
    std::memcpy(addr->aucAddr, &v4, sizeof(v4));
    return COS_OK;
}

// A slot connecting to host:port, not yet in a list; an immediate connect
// failure gives a slot already in status 8. NULL when none can be made.
stru_TRAS_HTTP_SLOT *CreateSlot(stru_TRAS_HTTP_CLIENT *c, const char *host, uint16_t port) {
    stru_COS_INET_ADDR addr;
    // Stays CONNECTING when the connect is still in progress, to be settled by ProcessLoop through
    // the write set.
    uint8_t status = EN_TRAS_HTTP_CONNECTING;
    COS_SOCKET sock = COS_INVALID_SOCKET;
    if (Resolve(host, port, &addr) != COS_OK) {
        COS_LOG_ERR(kLog, "bad host %s", host);
        return nullptr;
    }
    if (Cos_SocketOpen(addr.usType, EN_COS_SOCK_TCP, 0, 1, nullptr, &sock) != COS_OK) {
        COS_LOG_ERR(kLog, "OpenSocket Error!");
        return nullptr;
    }
    COS_BOOL connected = COS_FALSE;
    if (Cos_SocketConnect(sock, &addr, &connected) != COS_OK) {
        COS_LOG_ERR(kLog, "Socket Connect Error!");
        // The slot is still built and returned, so the thread reports this error through the
        // failed callback rather than the caller getting null.
        status = EN_TRAS_HTTP_CONNECT_ERR;
    } else if (connected) {
        status = EN_TRAS_HTTP_CONNECTED;
    }
    stru_TRAS_HTTP_SLOT *s = nullptr;
    {
        CosLockGuard lock(&c->hFreeMutex);
        // Reuses a recycled slot when there is one; its node was set up on first allocation and is
        // kept across resets.
        s = static_cast<stru_TRAS_HTTP_SLOT *>(Cos_list_NodeTakeHead(&c->stFreeList));
    }
    if (s == nullptr) {
        void *mem = COS_MALLOCCLR(sizeof(stru_TRAS_HTTP_SLOT));
        if (mem == nullptr) {
            COS_LOG_ERR(kLog, "Malloc HTTPSLOT Error!");
            Cos_SocketClose(sock);
            return nullptr;
        }
        s = new (mem) stru_TRAS_HTTP_SLOT{};
        Cos_list_NodeInit(&s->stNode, s);
    }
    s->iSocket = sock;
    s->uiTimeout = kDefaultTimeoutS;
    s->enStatus.store(status);
    s->tStart = Tras_GetMonoSec();
    // Every slot starts with one send buffer; PutHead writes the request head into it.
    s->pstSend = TakeBuf(c);
    if (s->pstSend == nullptr) {
        COS_LOG_ERR(kLog, "Malloc SockBuffer Error!");
        FreeSlot(c, s);
        return nullptr;
    }
    // Marks the head, and any body chained after it, as still to be sent.
    s->ucSendPending.store(1);
    Cos_Vsnprintf(s->acHost, sizeof(s->acHost), "%s", host);
    s->usPort = port;
    return s;
}

// Back to the free list: flags cleared, buffers returned, callbacks cleared.
void ResetSlot(stru_TRAS_HTTP_CLIENT *c, stru_TRAS_HTTP_SLOT *s) {
    CloseSlotSocket(s);
    GiveBuf(c, s->pstSend);
    GiveBuf(c, s->pstRecv);
    s->pstSend = s->pstRecv = nullptr;
    s->ucSendPending.store(0);
    s->ucSync = 0;
    s->ucCancel.store(0);
    s->enStatus.store(EN_TRAS_HTTP_IDLE);
    s->ucDone.store(0);
    s->uiHandle = 0;
    s->uiTimeout = kDefaultTimeoutS;
    s->uiRecvLen = 0;
    s->ucComplete = 0;
    s->pfunRecv = nullptr;
    s->pfunFinished = nullptr;
    s->pfunFailed = nullptr;
    s->pUserData = nullptr;
    CosLockGuard lock(&c->hFreeMutex);
    Cos_List_NodeAddTail(&c->stFreeList, &s->stNode);
}

// Makes the slot visible to the thread; handle, callbacks and sync mark must be set before this,
// since the thread and FindActive can see it at once.
void Activate(stru_TRAS_HTTP_CLIENT *c, stru_TRAS_HTTP_SLOT *s, const http_parser_settings *settings) {
    http_parser_init(&s->stParser, HTTP_RESPONSE);
    s->stParser.data = s;
    s->pstSettings = settings;
    {
        CosLockGuard lock(&c->hActiveMutex);
        Cos_List_NodeAddTail(&c->stActiveList, &s->stNode);
    }
    // Wakes a thread idling in ProcessLoop's condition wait, so the request does not wait up to
    // kSelectMs.
    Cos_CondSignal(&c->stWake);
}

// Counts up from 1 and wraps after kMaxHandle: a call returning 0x7FFFFFFE leaves 1 for the next,
// so 0 is never issued.
uint32_t NextHandle(stru_TRAS_HTTP_CLIENT *c) {
    CosLockGuard lock(&c->hHandleMutex);
    const uint32_t id = c->uiNextHandle;
    c->uiNextHandle = id >= kMaxHandle ? 1 : id + 1;
    return id;
}

// Writes the request head into the slot's first buffer; 1 when it does not fit.
uint32_t PutHead(stru_TRAS_HTTP_SLOT *s, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
uint32_t PutHead(stru_TRAS_HTTP_SLOT *s, const char *fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    const int n = Cos_VVsnprintf(reinterpret_cast<char *>(s->pstSend->aucData), TRAS_SOCKBUF_DATA, fmt, ap);
    va_end(ap);
    // A negative or truncated result fails, so the head must fit in the one buffer whole.
    if (n < 0 || n >= static_cast<int>(TRAS_SOCKBUF_DATA)) return COS_ERR;
    s->pstSend->usOffset = 0;
    s->pstSend->usLen = static_cast<uint16_t>(n);
    return COS_OK;
}

// Enciphers the body piece by piece into pooled buffers; the chain and the
// enciphered length, or NULL when buffers ran out.
stru_TRAS_SOCKBUF *EncipherBody(stru_TRAS_HTTP_CLIENT *c, const uint8_t *body, uint32_t len, uint32_t *outLen) {
    stru_TRAS_SOCKBUF *head = nullptr;
    stru_TRAS_SOCKBUF **tail = &head;
    uint32_t total = 0;
    // One plaintext piece per buffer; the last piece may be short.
    for (uint32_t off = 0; off < len; off += kPieceLen) {
        const uint32_t piece = len - off < kPieceLen ? len - off : kPieceLen;
        stru_TRAS_SOCKBUF *buf = TakeBuf(c);
        if (buf == nullptr) {
            GiveBuf(c, head);
            return nullptr;
        }
        std::memcpy(buf->aucData, body + off, piece);
        // Rounds each piece up to whole cipher blocks; a piece one byte longer than a block grows
        // to two blocks, the extra filled with spaces by the next step.
        const uint32_t padded = (piece + COS_CRYPTO_BLOCK - 1) / COS_CRYPTO_BLOCK * COS_CRYPTO_BLOCK;
        std::memset(buf->aucData + piece, ' ', padded - piece);
        // Each block is enciphered on its own, in place.
        for (uint32_t b = 0; b < padded; b += COS_CRYPTO_BLOCK) Cos_BfEncrBlock(c->hCrypto, buf->aucData + b);
        buf->usLen = static_cast<uint16_t>(padded);
        total += padded;
        *tail = buf;
        tail = &buf->pstNext;
    }
    *outLen = total;
    return head;
}

// Length limit is inclusive: a URL of exactly TRAS_HTTP_URL_MAX characters passes.
bool UrlOk(const char *url) { return url != nullptr && std::strlen(url) <= TRAS_HTTP_URL_MAX; }

// Builds a request slot (not yet active) with its head and, for a POST,
// its enciphered body. The failure status or 0.
uint32_t BuildRequest(stru_TRAS_HTTP_CLIENT *c, const char *host, uint16_t port, const char *hostName,
                      const char *url, const uint8_t *body, uint32_t bodyLen, bool post, stru_TRAS_HTTP_SLOT **out) {
    // Resolving, connecting and taking the first buffer all happen here; every failure of
    // CreateSlot maps to the no-slot status.
    stru_TRAS_HTTP_SLOT *s = CreateSlot(c, host, port);
    if (s == nullptr) {
        COS_LOG_ERR(kLog, "Create HTTP Slot Error!");
        return EN_TRAS_HTTP_NO_SLOT;
    }
    uint32_t ret = COS_OK;
    if (!post) {
        ret = hostName ? PutHead(s, kGetHeadByName, url, hostName, c->acUaName, c->acUaVersion)
                       : PutHead(s, kGetHead, url, host, port, c->acUaName, c->acUaVersion);
    } else {
        uint32_t encLen = 0;
        // A POST with no body or zero length sends Content-Length 0 and nothing after the head.
        stru_TRAS_SOCKBUF *enc = (body != nullptr && bodyLen > 0) ? EncipherBody(c, body, bodyLen, &encLen) : nullptr;
        // Body buffers ran out, which fails the request like a head that does not fit.
        if (bodyLen > 0 && body != nullptr && enc == nullptr) ret = COS_ERR;
        if (ret == COS_OK) {
            ret = PutHead(s, kPostHead, url, host, port, c->acUaName, c->acUaVersion, static_cast<int>(encLen));
        }
        if (ret == COS_OK && enc != nullptr) {
            stru_TRAS_SOCKBUF *first = s->pstSend;
            // When head and enciphered body fit in one buffer, the body is copied in after the
            // head and its buffers go back to the pool; otherwise the chain follows the head.
            if (first->usLen + encLen <= TRAS_SOCKBUF_DATA) {
                for (stru_TRAS_SOCKBUF *b = enc; b != nullptr; b = b->pstNext) {
                    std::memcpy(first->aucData + first->usLen, b->aucData, b->usLen);
                    first->usLen = static_cast<uint16_t>(first->usLen + b->usLen);
                }
                GiveBuf(c, enc);
            } else {
                first->pstNext = enc;
            }
            // Cleared once the body is used, so the GiveBuf below returns only a body that was not
            // attached.
            enc = nullptr;
        }
        GiveBuf(c, enc);
    }
    if (ret != COS_OK) {
        COS_LOG_ERR(kLog, "request head does not fit");
        // Returns the slot, its socket closed and buffers pooled, to the free list.
        ResetSlot(c, s);
        return EN_TRAS_HTTP_NO_SLOT;
    }
    *out = s;
    return COS_OK;
}

uint32_t SendAsync(const char *host, uint16_t port, const char *url, const uint8_t *body, uint32_t bodyLen, bool post,
                   PFUN_TRAS_HTTP_RECV recv, PFUN_TRAS_HTTP_FINISHED finished, PFUN_TRAS_HTTP_FAILED failed,
                   void *user, uint32_t *outHandle) {
    stru_TRAS_HTTP_CLIENT *c = g_client.load();
    // Every failure is reported both through the failed callback, called on the caller's thread
    // before returning, and as 1.
    auto fail = [&](uint32_t status) {
        if (failed != nullptr) failed(user, status);
        return COS_ERR;
    };
    if (c == nullptr || c->ucRun.load() != 1) {
        COS_LOG_ERR(kLog, "HttpBase is Not Initialized or not run.");
        return fail(EN_TRAS_HTTP_NOT_RUN);
    }
    if (!UrlOk(url) || host == nullptr) {
        COS_LOG_ERR(kLog, post ? "SendASyncPostRequest URL is NULL OR too Long!"
                               : "SendASyncGetRequest URL is NULL OR too Long!");
        // A bad URL or null host is reported with the not-running status.
        return fail(EN_TRAS_HTTP_NOT_RUN);
    }
    stru_TRAS_HTTP_SLOT *s = nullptr;
    const uint32_t st = BuildRequest(c, host, port, nullptr, url, body, bodyLen, post, &s);
    if (st != COS_OK) return fail(st);
    s->pfunRecv = recv;
    s->pfunFinished = finished;
    s->pfunFailed = failed;
    s->pUserData = user;
    s->ucSync = 0;
    // The handle is set before Activate, so cancel and timeout calls can find the slot once the
    // thread sees it.
    s->uiHandle = NextHandle(c);
    if (outHandle != nullptr) *outHandle = s->uiHandle;
    COS_LOG_INFO(kLog, "Slot is %p, Socket %d,index is %u serv %s:%u Url len %u", static_cast<void *>(s), s->iSocket,
                 s->uiHandle, s->acHost, s->usPort, static_cast<uint32_t>(std::strlen(url)));
    Activate(c, s, &kAsyncSettings);
    return COS_OK;
}

// Collects a synchronous answer: a new zero-terminated body, deciphered
// when asked. 1 when there is none.
uint32_t ProcessSyncFinished(stru_TRAS_HTTP_CLIENT *c, stru_TRAS_SOCKBUF *chain, char **out, uint32_t *outLen,
                             bool decipher) {
    uint32_t len = 0;
    // Totals the chain up to its first empty buffer.
    for (stru_TRAS_SOCKBUF *b = chain; b != nullptr && b->usLen > 0; b = b->pstNext) len += b->usLen;
    if (len == 0) return COS_ERR;
    // One byte beyond the answer, zeroed by the allocation, ends the text.
    char *text = static_cast<char *>(COS_MALLOCCLR(len + 1));
    if (text == nullptr) {
        COS_LOG_ERR(kLog, "Malloc Recv buffer Error. Len is %d", static_cast<int>(len));
        return COS_ERR;
    }
    uint32_t at = 0;
    for (stru_TRAS_SOCKBUF *b = chain; b != nullptr && b->usLen > 0; b = b->pstNext) {
        std::memcpy(text + at, b->aucData + b->usOffset, b->usLen);
        at += b->usLen;
    }
    // Deciphered in place over the whole length; SendSync asks for this only for POST answers.
    if (decipher && Cos_CryptoBF_Decr(c->hCrypto, reinterpret_cast<unsigned char *>(text),
                                      static_cast<int32_t>(len)) != COS_OK) {
        COS_LOG_ERR(kLog, "answer of %u bytes does not decipher", len);
        COS_FREE(text);
        return COS_ERR;
    }
    // Only the redacted form reaches the log.
    char *shown = Tras_HttpRedactAlloc(text, len);
    COS_LOG_INFO(kLog, "Tras_Httpclient_SendSyncPostRequest Response is %s ", shown ? shown : "");
    COS_FREE(shown);
    *out = text;
    *outLen = len;
    return COS_OK;
}

uint32_t SendSync(uint32_t handle, const char *host, uint16_t port, const char *hostName, const char *url,
                  const uint8_t *body, uint32_t bodyLen, bool post, uint32_t timeoutS, char **outRsp,
                  uint32_t *outLen, uint8_t *outStatus) {
    COS_CHECK_PTR(kLog, outRsp);
    COS_CHECK_PTR(kLog, outLen);
    COS_CHECK_PTR(kLog, outStatus);
    stru_TRAS_HTTP_CLIENT *c = g_client.load();
    *outStatus = EN_TRAS_HTTP_NOT_RUN;
    // Each early failure leaves the not-running status set just above.
    if (c == nullptr || c->ucRun.load() != 1 || host == nullptr || !UrlOk(url)) {
        COS_LOG_ERR(kLog, "HttpBase is Not Initialized or not run.");
        return COS_ERR;
    }
    // The answer could only come from this thread's own passes, so the wait would never end.
    if (c->uiThreadId.load() == Cos_ThreadSelf()) {
        // Waiting here would block the only thread that could answer.
        COS_LOG_ERR(kLog, "synchronous request on the client's own thread refused");
        return COS_ERR;
    }
    stru_TRAS_HTTP_SLOT *s = nullptr;
    const uint32_t st = BuildRequest(c, host, port, hostName, url, body, bodyLen, post, &s);
    if (st != COS_OK) {
        *outStatus = static_cast<uint8_t>(st);
        return COS_ERR;
    }
    // The first receive buffer is taken here; OnSyncBody adds more as the body grows.
    s->pstRecv = TakeBuf(c);
    if (s->pstRecv == nullptr) {
        COS_LOG_ERR(kLog, "Get RecvBuffer Error!");
        ResetSlot(c, s);
        *outStatus = EN_TRAS_HTTP_NO_SLOT;
        return COS_ERR;
    }
    s->uiTimeout = timeoutS;
    s->uiHandle = handle;
    s->ucSync = 1;
    COS_LOG_INFO(kLog, "Create Slot %p, Socket %d, index %u,serv %s:%u url len %u", static_cast<void *>(s),
                 s->iSocket, handle, s->acHost, s->usPort, static_cast<uint32_t>(std::strlen(url)));
    Activate(c, s, &kSyncSettings);
    uint8_t status;
    // Polls every kSyncStepMs until the thread, or FreeClient, moves the status out of connecting
    // and connected; the slot's own timeout bounds this wait.
    while ((status = s->enStatus.load(std::memory_order_acquire)) == EN_TRAS_HTTP_CONNECTING ||
           status == EN_TRAS_HTTP_CONNECTED) {
        Cos_Sleep(kSyncStepMs);
    }
    uint32_t ret = COS_ERR;
    if (status == EN_TRAS_HTTP_FINISHED) {
        ret = ProcessSyncFinished(c, s->pstRecv, outRsp, outLen, post);
        *outStatus = ret == COS_OK ? EN_TRAS_HTTP_FINISHED : 0;
    } else {
        *outStatus = status;
        COS_LOG_WARN(kLog, "Http Socket Slot is %p, Slot index is %u,status:%u", static_cast<void *>(s), handle, status);
    }
    // The slot is not touched after this store, since the thread may reset it at any time.
    s->ucDone.store(1, std::memory_order_release);  // the thread recycles the slot and its buffers
    return ret;
}

// The failed callback and its argument, taken under the active lock so a
// cancel racing the report either wins (nothing is called) or comes too late.
struct FailedCall {
    PFUN_TRAS_HTTP_FAILED cb = nullptr;
    void *user = nullptr;
};

// Clears the callback so a failure is reported once, and closes the socket; an asynchronous slot
// is also marked done, while a synchronous one waits for its caller.
FailedCall TakeFailed(stru_TRAS_HTTP_SLOT *s) {
    FailedCall f{s->pfunFailed, s->pUserData};
    s->pfunFailed = nullptr;
    CloseSlotSocket(s);
    if (!s->ucSync) s->ucDone.store(1);
    return f;
}

// The callback runs only when one is set; a cancelled request passes none.
void ReportFailed(const FailedCall &f, uint8_t status) {
    COS_LOG_INFO(kLog, "http failed  errcode %u ", status);
    if (f.cb != nullptr) f.cb(f.user, status);
}

// Sends what the slot holds; 1 on a send error.
uint32_t SendBuf(stru_TRAS_HTTP_CLIENT *c, stru_TRAS_HTTP_SLOT *s) {
    // Only a connected slot that is not cancelled sends; otherwise nothing is done and 0 is
    // returned.
    if (s->enStatus.load() != EN_TRAS_HTTP_CONNECTED || s->ucCancel.load()) return COS_OK;
    while (stru_TRAS_SOCKBUF *b = s->pstSend) {
        if (b->usLen > 0) {
            uint32_t n = b->usLen;
            COS_BOOL closed = COS_FALSE;
            COS_BOOL wait = COS_FALSE;
            const uint32_t r = Cos_SocketSend(s->iSocket, b->aucData + b->usOffset, &n, &closed, &wait);
            // A send that would block leaves the rest for a later pass; the thread never sleeps
            // while holding hActiveMutex.
            if (r != COS_OK && wait) return COS_OK;  // full: the next pass tries again (no sleep under the lock)
            if (r != COS_OK || closed) {
                COS_LOG_ERR(kLog, "Http send buf fail,Slot is %p, Socket is %d, Slot index is %u",
                            static_cast<void *>(s), s->iSocket, s->uiHandle);
                return COS_ERR;
            }
            b->usOffset = static_cast<uint16_t>(b->usOffset + n);
            b->usLen = static_cast<uint16_t>(b->usLen - n);
            // A partial send keeps the buffer at the head of the chain with its offset moved past
            // the bytes sent.
            if (b->usLen > 0) return COS_OK;
        }
        // Drained buffers go back to the pool one by one, so when the chain is empty pstSend is
        // null.
        s->pstSend = b->pstNext;
        b->pstNext = nullptr;
        GiveBuf(c, b);
    }
    return COS_OK;
}

// Feeds received bytes (and the peer's close) to the slot's parser and sets
// the status they lead to.
void FeedSlot(stru_TRAS_HTTP_SLOT *s, const uint8_t *buf, uint32_t n, bool closed) {
    // A zero length would tell the parser the input ended: only bytes here.
    const size_t parsed =
        n == 0 ? 0 : http_parser_execute(&s->stParser, s->pstSettings, reinterpret_cast<const char *>(buf), n);
    // Bytes left after a complete message are ignored; before completion, any shortfall means the
    // parser stopped on an error or on OnSyncBody's limit.
    if (!s->ucComplete && parsed != n) {
        COS_LOG_WARN(kLog, "Http Failed Slot is %p, Socket is %d, index  %u recv len %u parse len %u ",
                     static_cast<void *>(s), s->iSocket, s->uiHandle, n, static_cast<uint32_t>(parsed));
        s->enStatus.store(EN_TRAS_HTTP_PARSE_ERR);
        return;
    }
    if (closed && !s->ucComplete) {
        // End of input: a body that runs to the close completes now, a cut
        // one stays incomplete.
        http_parser_execute(&s->stParser, s->pstSettings, nullptr, 0);
        if (!s->ucComplete) {
            COS_LOG_WARN(kLog, "Http Failed Slot %p, Socket %d, Slot %u", static_cast<void *>(s), s->iSocket,
                         s->uiHandle);
            s->enStatus.store(EN_TRAS_HTTP_RECV_ERR);
            return;
        }
    }
    // Checked even before the message completes: a status line of 404 makes the slot fail as soon
    // as it has been parsed.
    if (s->stParser.status_code >= 300) {
        COS_LOG_WARN(kLog, "Http ErrCode Slot is %p, Socket is %d, index %u, Response Code  %d", static_cast<void *>(s),
                     s->iSocket, s->uiHandle, static_cast<int>(s->stParser.status_code));
        s->enStatus.store(EN_TRAS_HTTP_SERVER_ERR);
    } else if (s->ucComplete) {
        COS_LOG_INFO(kLog, "Http Finished Slot is %p, Socket is %d, Slot index is %u", static_cast<void *>(s),
                     s->iSocket, s->uiHandle);
        // Release order publishes the collected body before SendSync's acquire load sees this
        // status.
        s->enStatus.store(EN_TRAS_HTTP_FINISHED, std::memory_order_release);
    }
}

// Reads what a connected slot's socket holds and feeds the parser.
void ReadSlot(stru_TRAS_HTTP_SLOT *s) {
    uint8_t buf[TRAS_SOCKBUF_DATA];
    uint32_t n = sizeof(buf);
    COS_BOOL closed = COS_FALSE;
    // A receive error fails the slot at once; nothing is fed to the parser.
    if (Cos_SocketRecv(s->iSocket, buf, &n, &closed) != COS_OK) {
        COS_LOG_WARN(kLog, "Http Recv Error Slot  %p, Socket %d, Slot %u", static_cast<void *>(s), s->iSocket,
                     s->uiHandle);
        s->enStatus.store(EN_TRAS_HTTP_RECV_ERR);
        return;
    }
    // Zero bytes with the peer still open means nothing has arrived.
    if (n == 0 && !closed) return;  // nothing yet
    FeedSlot(s, buf, n, closed);
}

// The select pass; 0 when nothing was ready.
uint32_t ProcessLoop(stru_TRAS_HTTP_CLIENT *c) {
    // Both sets are rebuilt from the active list on every pass.
    Cos_InetFDZero(c->pstReadSet);
    Cos_InetFDZero(c->pstWriteSet);
    int32_t maxFd = -1;
    {
        CosLockGuard lock(&c->hActiveMutex);
        stru_COS_LIST_ITER it{};
        for (auto *s = static_cast<stru_TRAS_HTTP_SLOT *>(Cos_ListLoopHead(&c->stActiveList, &it)); s != nullptr;
             s = static_cast<stru_TRAS_HTTP_SLOT *>(Cos_ListLoopNext(&c->stActiveList, &it))) {
            if (s->ucCancel.load() || s->iSocket == COS_INVALID_SOCKET) continue;
            const uint8_t st = s->enStatus.load();
            // A connect in progress is watched for writability, which marks its outcome.
            if (st == EN_TRAS_HTTP_CONNECTING) {
                Cos_InetFDSet(s->iSocket, c->pstWriteSet);
            } else if (st == EN_TRAS_HTTP_CONNECTED) {
                Cos_InetFDSet(s->iSocket, c->pstReadSet);
                // Write interest follows the pending mark only; the sending itself is done in
                // ProcessSlot.
                if (s->ucSendPending.load()) Cos_InetFDSet(s->iSocket, c->pstWriteSet);
            } else {
                continue;
            }
            if (s->iSocket > maxFd) maxFd = s->iSocket;
        }
    }
    // Without a socket to watch the thread waits on stWake, which Activate and Destroy signal.
    if (maxFd < 0) {
        // Nothing to watch: wait for a new request (or a second).
        Cos_CondTimedWait(&c->stWake, kSelectMs);
        return 0;
    }
    int32_t ready = 0;
    if (Cos_SocketSelect(maxFd + 1, c->pstReadSet, c->pstWriteSet, nullptr, kSelectMs, &ready) != COS_OK) {
        COS_LOG_FILTER(kLog, EN_COS_LOG_LVL_ERR, "Select Socket Error");
        // A select failure counts as work, so the thread pauses kBusyPauseMs before the next pass.
        return 1;
    }
    if (ready <= 0) return 0;
    // The lock is taken again after select; a slot changed in between is checked against its
    // current status and the sets.
    CosLockGuard lock(&c->hActiveMutex);
    stru_COS_LIST_ITER it{};
    for (auto *s = static_cast<stru_TRAS_HTTP_SLOT *>(Cos_ListLoopHead(&c->stActiveList, &it)); s != nullptr;
         s = static_cast<stru_TRAS_HTTP_SLOT *>(Cos_ListLoopNext(&c->stActiveList, &it))) {
        if (s->ucCancel.load() || s->iSocket == COS_INVALID_SOCKET) continue;
        const uint8_t st = s->enStatus.load();
        if (st == EN_TRAS_HTTP_CONNECTING && Cos_InetFDIsSet(s->iSocket, c->pstWriteSet)) {
            // The connect's outcome: a connected socket has a peer address.
            stru_COS_INET_ADDR peer{};
            // A completed connect that has no peer address failed.
            if (Cos_SocketGetRemoteIp(s->iSocket, &peer) != COS_OK) {
                s->enStatus.store(EN_TRAS_HTTP_CONNECT_ERR);
            } else {
                s->enStatus.store(EN_TRAS_HTTP_CONNECTED);
                COS_LOG_INFO(kLog, "Http Socket Connected Slot %p, Socket %d,index %u", static_cast<void *>(s),
                             s->iSocket, s->uiHandle);
            }
        } else if (st == EN_TRAS_HTTP_CONNECTED && Cos_InetFDIsSet(s->iSocket, c->pstReadSet)) {
            ReadSlot(s);
        }
    }
    // Any ready socket counts as work for the pause in ThreadProc.
    return 1;
}

// The slot pass: recycling, cancels, failures, timeouts, sends, finishes.
uint32_t ProcessSlot(stru_TRAS_HTTP_CLIENT *c, int64_t now) {
    uint32_t work = 0;
    CosLockGuard lock(&c->hActiveMutex);
    stru_COS_LIST_ITER it{};
    for (auto *s = static_cast<stru_TRAS_HTTP_SLOT *>(Cos_ListLoopHead(&c->stActiveList, &it)); s != nullptr;
         s = static_cast<stru_TRAS_HTTP_SLOT *>(Cos_ListLoopNext(&c->stActiveList, &it))) {
        // Done slots are recycled first, and the acquire load matches the caller's release store.
        if (s->ucDone.load(std::memory_order_acquire)) {
            Cos_list_NodeRmv(&c->stActiveList, &s->stNode);
            ResetSlot(c, s);
            continue;
        }
        uint8_t st = s->enStatus.load();
        // The cancel is seen once: the status change stops this branch from running again on the
        // same slot.
        if (s->ucCancel.load() && st != EN_TRAS_HTTP_CANCELLED) {
            s->enStatus.store(EN_TRAS_HTTP_CANCELLED);
            st = EN_TRAS_HTTP_CANCELLED;
            // With the callback cleared, ReportFailed only logs, so it can run under the lock.
            s->pfunFailed = nullptr;  // a cancelled request calls nothing
            ReportFailed(TakeFailed(s), st);
            ++work;
            continue;
        }
        // A cancelled synchronous slot stays until its caller sets ucDone; a cancelled
        // asynchronous one was marked done above.
        if (st == EN_TRAS_HTTP_CANCELLED) continue;  // a synchronous caller collects it
        // Statuses from the parse error up are failures.
        if (st >= EN_TRAS_HTTP_PARSE_ERR) {
            // A closed socket on a synchronous slot shows that TakeFailed already ran.
            if (s->iSocket == COS_INVALID_SOCKET && s->ucSync) continue;  // reported, owner not back yet
            const FailedCall f = TakeFailed(s);
            // The callback runs without hActiveMutex, so it may make a new request or cancel one.
            Cos_MutexUnLock(&c->hActiveMutex);
            ReportFailed(f, st);
            Cos_MutexLock(&c->hActiveMutex);
            ++work;
            continue;
        }
        // Connect timeout, in whole seconds: with tStart 100 and timeout 30, a pass at 131 fires
        // it and one at 130 does not.
        if (st == EN_TRAS_HTTP_CONNECTING && now - s->tStart > static_cast<int64_t>(s->uiTimeout)) {
            s->enStatus.store(EN_TRAS_HTTP_CONNECT_TIMEOUT);
            ++work;
        } else if (st == EN_TRAS_HTTP_CONNECTED) {
            if (now - s->tStart > static_cast<int64_t>(s->uiTimeout)) {
                s->enStatus.store(EN_TRAS_HTTP_TIMEOUT);
                ++work;
            } else if (s->ucSendPending.load() && s->pstSend != nullptr) {
                if (SendBuf(c, s) != COS_OK) {
                    // A send failure is reported with the receive-error status.
                    s->enStatus.store(EN_TRAS_HTTP_RECV_ERR);
                } else if (s->pstSend == nullptr) {
                    s->ucSendPending.store(0);
                }
                ++work;
            }
        } else if (st == EN_TRAS_HTTP_FINISHED && s->iSocket != COS_INVALID_SOCKET) {
            PFUN_TRAS_HTTP_FINISHED cb = s->pfunFinished;
            void *user = s->pUserData;
            s->pfunFinished = nullptr;
            COS_LOG_INFO(kLog, "Http  Finished Slot is %p, Socket is %d, Slot is %u", static_cast<void *>(s),
                         s->iSocket, s->uiHandle);
            CloseSlotSocket(s);
            if (!s->ucSync) s->ucDone.store(1);
            if (cb != nullptr) {
                Cos_MutexUnLock(&c->hActiveMutex);
                cb(user);
                Cos_MutexLock(&c->hActiveMutex);
            }
            ++work;
        }
    }
    return work;
}

// Each turn runs a select pass and then a slot pass, and pauses briefly only when either did
// something.
uint32_t ThreadProc(void *arg) {
    auto *c = static_cast<stru_TRAS_HTTP_CLIENT *>(arg);
    c->uiThreadId.store(Cos_ThreadSelf());
    while (c->ucRun.load(std::memory_order_acquire) == 1) {
        const uint32_t r1 = ProcessLoop(c);
        const uint32_t r2 = ProcessSlot(c, Tras_GetMonoSec());
        if (r1 != 0 || r2 != 0) Cos_Sleep(kBusyPauseMs);
    }
    return 0;
}

// Fails or frees every slot; the thread must already be stopped, since nothing else locks out its
// passes here.
void FreeClient(stru_TRAS_HTTP_CLIENT *c) {
    {
        CosLockGuard lock(&c->hActiveMutex);
        while (auto *s = static_cast<stru_TRAS_HTTP_SLOT *>(Cos_list_NodeTakeHead(&c->stActiveList))) {
            const uint8_t st = s->enStatus.load();
            // Waiting synchronous callers see a failure and stop polling.
            if (st == EN_TRAS_HTTP_CONNECTING || st == EN_TRAS_HTTP_CONNECTED) s->enStatus.store(EN_TRAS_HTTP_PARSE_ERR);
            // Up to kDestroyWaitMs sleeps of one millisecond for the caller to set ucDone, all the
            // while holding hActiveMutex.
            for (uint32_t waited = 0; s->ucSync && !s->ucDone.load() && waited < kDestroyWaitMs; ++waited) Cos_Sleep(1);
            if (s->ucSync && !s->ucDone.load()) {
                // Its caller still holds it: a leak is better than a free under it.
                COS_LOG_ERR(kLog, "synchronous slot %p kept by its caller, left allocated", static_cast<void *>(s));
                CloseSlotSocket(s);
                continue;
            }
            FreeSlot(c, s);
        }
    }
    while (auto *s = static_cast<stru_TRAS_HTTP_SLOT *>(Cos_list_NodeTakeHead(&c->stFreeList))) FreeSlot(c, s);
    // Mutexes go only after both lists are emptied, since FreeSlot takes hBufMutex through
    // GiveBuf.
    for (stru_COS_MUTEX *m : {&c->hHandleMutex, &c->hFreeMutex, &c->hActiveMutex, &c->hBufMutex}) Cos_MutexDelete(m);
    Cos_CondDelete(&c->stWake);
    TrasBase_FreeSockBuf(&c->pstBufPool);
    Cos_InetFDFree(c->pstReadSet);
    Cos_InetFDFree(c->pstWriteSet);
    Cos_DeleteCrypto(c->hCrypto);
    c->~stru_TRAS_HTTP_CLIENT();
    COS_FREE(c);
}

// Redaction: keys whose values never reach a log.
constexpr const char *kSecretKeys[] = {"password", "cpassword", "cpasswd", "passwd", "pwd", "company_key",
                                       "session_id", "verify_code", "token", "uri", "urls", "user_pwd", "cpass"};

// Key names are matched without regard to case; a nameless item never matches.
bool IsSecretKey(const char *name) {
    if (name == nullptr) return false;
    for (const char *k : kSecretKeys) {
        if (Cos_StrCaseCmp(k, name) == 0) return true;
    }
    return false;
}

// Walks objects and arrays; values of secret keys become "***" and are not searched further.
void RedactTree(ITRD_JSON *item) {
    const uint32_t type = iTrd_Json_ItemType(item);
    if (type != EN_ITRD_JSON_OBJECT && type != EN_ITRD_JSON_ARRAY) return;
    // Secret names are gathered first and replaced after the loop, so no child is deleted while
    // the loop still walks the list.
    std::string secrets[32];
    uint32_t n = 0;
    for (ITRD_JSON *child = iTrd_Json_GetChild(item); child != nullptr; child = iTrd_Json_GetNext(child)) {
        const char *name = nullptr;
        iTrd_Json_GetName(child, &name);
        if (type == EN_ITRD_JSON_OBJECT && IsSecretKey(name)) {
            if (n < 32) secrets[n++] = name;
        } else {
            RedactTree(child);
        }
    }
    for (uint32_t i = 0; i < n; ++i) {
        iTrd_Json_DeleteItemFromObject(item, secrets[i].c_str());
        // The replacement is appended, so it moves to the end of the object.
        iTrd_Json_AddItemToObject(item, secrets[i].c_str(), iTrd_Json_CreateString("***"));
    }
}

// The client's operations the configuration store calls.
stru_MECF_EXT_FUNCS &ExtFuncs() {
    // One static table, so the registration in Init and the clearing in Destroy pass the same
    // object.
    static stru_MECF_EXT_FUNCS funcs;
    funcs.Tras_Httpclient_SendAsyncPostRequest.store(&Tras_Httpclient_SendAsyncPostRequest);
    funcs.Tras_Http_DecrBuffer.store(&Tras_Http_DecrBuffer);
    return funcs;
}

}  // namespace

// Gives a new string for logging: the length, then the redacted JSON or a note that the text is
// not shown; the caller frees it.
char *Tras_HttpRedactAlloc(const char *pucText, uint32_t uiLen) {
    if (pucText == nullptr) return Cos_StrDup("len 0");
    // The copy stops at the first zero or at uiLen, whichever comes first, so a text without a
    // terminator is read no further than uiLen.
    std::string copy(pucText, strnlen(pucText, uiLen));
    ITRD_JSON *root = iTrd_Json_Parse(copy.c_str());
    if (root == nullptr) return Cos_VsPrintfAlloc("len %u (not JSON, not shown)", uiLen);
    RedactTree(root);
    char *printed = iTrd_Json_Print(root);
    iTrd_Json_Delete(root);
    char *out = Cos_VsPrintfAlloc("len %u %s", uiLen, printed ? printed : "");
    // When the prefixed text cannot be made, the redacted JSON alone is kept.
    if (out == nullptr && printed != nullptr) {
        // Longer than the print limit: keep the redacted text itself.
        out = Cos_StrDup(printed);
    }
    iTrd_Json_Free(printed);
    return out;
}

uint32_t Tras_Httpclient_SetBodyKey(const char *pucKey) {
    COS_CHECK_PTR(kLog, pucKey);
    const size_t len = std::strlen(pucKey);
    // An empty key or one over TRAS_HTTP_BODY_KEY_MAX characters is refused.
    if (len == 0 || len > TRAS_HTTP_BODY_KEY_MAX) return COS_ERR_PARAM;
    std::lock_guard<std::mutex> life(g_lifeMutex);
    // The cipher is made from the key at Init, so the key can change only while no client exists.
    if (g_client.load() != nullptr) return COS_ERR;
    std::lock_guard<std::mutex> lock(g_keyMutex);
    g_bodyKey = pucKey;
    return COS_OK;
}

// Repeat calls keep the existing client and only set the user agent again, starting the thread if
// it is not running.
uint32_t Tras_Httpclient_Init(const char *pucUaName, const char *pucUaVersion) {
    std::lock_guard<std::mutex> life(g_lifeMutex);
    stru_TRAS_HTTP_CLIENT *c = g_client.load();
    if (c == nullptr) {
        void *mem = COS_MALLOCCLR(sizeof(stru_TRAS_HTTP_CLIENT));
        if (mem == nullptr) return COS_ERR_MEM;
        c = new (mem) stru_TRAS_HTTP_CLIENT{};
        uint32_t failed = 0;
        for (stru_COS_MUTEX *m : {&c->hHandleMutex, &c->hFreeMutex, &c->hActiveMutex, &c->hBufMutex}) {
            // Failures are ORed together so one check covers every creation step.
            failed |= Cos_MutexCreate(m);
        }
        failed |= Cos_CondCreate(&c->stWake);
        failed |= Cos_InetFDCreate(&c->pstReadSet);
        failed |= Cos_InetFDCreate(&c->pstWriteSet);
        c->pstBufPool = Tras_Malloc_SockBuf(kStartBufs);
        {
            std::lock_guard<std::mutex> lock(g_keyMutex);
            c->hCrypto = Cos_CreateCrypto(reinterpret_cast<const unsigned char *>(g_bodyKey.data()),
                                          static_cast<int32_t>(g_bodyKey.size()), EN_COS_CRYPTO_BF);
        }
        if (failed || c->hCrypto == nullptr) {
            // FreeClient also clears a client that was only partly built.
            FreeClient(c);
            return COS_ERR;
        }
        Cos_PidRegister(kHttpPid, kHttpPidName, nullptr, nullptr);
        // Published before the configuration store gets the functions that load it.
        g_client.store(c, std::memory_order_release);
        Mecf_SetExtFuncs(&ExtFuncs());
    }
    Cos_Vsnprintf(c->acUaName, sizeof(c->acUaName), "%s", pucUaName ? pucUaName : "");
    Cos_Vsnprintf(c->acUaVersion, sizeof(c->acUaVersion), "%s", pucUaVersion ? pucUaVersion : "");
    if (c->ucRun.load() != 1) {
        c->ucRun.store(1, std::memory_order_release);
        if (Cos_ThreadCreate("HttpClientThread", EN_COS_THREAD_PRIO_NORMAL, kStackBytes, ThreadProc, c, nullptr,
                             &c->hThread) != COS_OK) {
            c->ucRun.store(0);
            // A failed thread start unpublishes and frees the client, so the next Init builds a
            // new one.
            g_client.store(nullptr);
            Cos_PidUnRegister(kHttpPid);
            FreeClient(c);
            return COS_ERR;
        }
    }
    COS_LOG_INFO(kLog, "Httpclient Initialize success!");
    return COS_OK;
}

uint32_t Tras_Httpclient_Destroy() {
    std::lock_guard<std::mutex> life(g_lifeMutex);
    stru_TRAS_HTTP_CLIENT *c = g_client.load();
    if (c == nullptr) return COS_ERR;
    // The release store pairs with the acquire load in ThreadProc's loop.
    c->ucRun.store(0, std::memory_order_release);
    Cos_CondSignal(&c->stWake);
    if (c->hThread != nullptr && Cos_ThreadDelete(c->hThread) != COS_OK) {
        COS_LOG_ERR(kLog, "HttpClientThread did not stop");
        // The client stays published, so a later Destroy can try again.
        return COS_ERR;  // the thread still uses the client: keep it
    }
    // Unpublished before the free, so later loads of g_client see null.
    g_client.store(nullptr, std::memory_order_release);
    Mecf_ClearExtFuncs(&ExtFuncs());
    FreeClient(c);
    COS_LOG_INFO(kLog, "Httpclient Destroyed!");
    Cos_PidUnRegister(kHttpPid);
    return COS_OK;
}

// 0 when no client exists; handles share the asynchronous counter, so cancel and timeout can find
// either kind.
uint32_t Tras_HttpCreateSyncHandleID() {
    stru_TRAS_HTTP_CLIENT *c = g_client.load();
    if (c == nullptr) {
        COS_LOG_ERR(kLog, "HttpBase is Not Initialized.");
        return 0;
    }
    return NextHandle(c);
}

uint32_t Tras_Httpclient_SendAsyncGetRequest(const char *pucHost, uint16_t usPort, const char *pucUrl,
                                             PFUN_TRAS_HTTP_RECV pfunRecv, PFUN_TRAS_HTTP_FINISHED pfunFinished,
                                             PFUN_TRAS_HTTP_FAILED pfunFailed, void *pvUser, uint32_t *puiHandle) {
    return SendAsync(pucHost, usPort, pucUrl, nullptr, 0, false, pfunRecv, pfunFinished, pfunFailed, pvUser,
                     puiHandle);
}

uint32_t Tras_Httpclient_SendAsyncPostRequest(const char *pucHost, uint16_t usPort, const char *pucUrl,
                                              const uint8_t *pucBody, uint32_t uiBodyLen,
                                              PFUN_TRAS_HTTP_RECV pfunRecv, PFUN_TRAS_HTTP_FINISHED pfunFinished,
                                              PFUN_TRAS_HTTP_FAILED pfunFailed, void *pvUser, uint32_t *puiHandle) {
    return SendAsync(pucHost, usPort, pucUrl, pucBody, uiBodyLen, true, pfunRecv, pfunFinished, pfunFailed, pvUser,
                     puiHandle);
}

uint32_t Tras_Httpclient_SendSyncGetRequest(uint32_t uiHandleId, const char *pucHost, uint16_t usPort,
                                            const char *pucHostName, const char *pucUrl, uint32_t uiTimeoutS,
                                            char **ppucRsp, uint32_t *puiRspLen, uint8_t *pucStatus) {
    return SendSync(uiHandleId, pucHost, usPort, pucHostName, pucUrl, nullptr, 0, false, uiTimeoutS, ppucRsp,
                    puiRspLen, pucStatus);
}

uint32_t Tras_Httpclient_SendSyncPostRequest(uint32_t uiHandleId, const char *pucHost, uint16_t usPort,
                                             const char *pucUrl, const uint8_t *pucBody, uint32_t uiBodyLen,
                                             uint32_t uiTimeoutS, char **ppucRsp, uint32_t *puiRspLen,
                                             uint8_t *pucStatus) {
    return SendSync(uiHandleId, pucHost, usPort, nullptr, pucUrl, pucBody, uiBodyLen, true, uiTimeoutS, ppucRsp,
                    puiRspLen, pucStatus);
}

// The active slot of a request handle; the caller holds hActiveMutex.
static stru_TRAS_HTTP_SLOT *FindActive(stru_TRAS_HTTP_CLIENT *c, uint32_t uiHandleId) {
    stru_COS_LIST_ITER it{};
    for (auto *s = static_cast<stru_TRAS_HTTP_SLOT *>(Cos_ListLoopHead(&c->stActiveList, &it)); s != nullptr;
         s = static_cast<stru_TRAS_HTTP_SLOT *>(Cos_ListLoopNext(&c->stActiveList, &it))) {
        if (s->uiHandle == uiHandleId) return s;
    }
    return nullptr;
}

// Cancels the request with that handle: its callbacks are dropped at once,
// the next pass ends it with status 5. Answers 1, as both cancels do.
static uint32_t SetCancel(uint32_t uiHandleId) {
    // 0 is never issued, so it cannot name a request.
    if (uiHandleId == 0) {
        COS_LOG_INFO(kLog, "uiHandleID is 0.");
        return COS_ERR;
    }
    stru_TRAS_HTTP_CLIENT *c = g_client.load();
    if (c == nullptr) {
        COS_LOG_ERR(kLog, "HttpBase is Not Initialized.");
        return COS_ERR;
    }
    CosLockGuard lock(&c->hActiveMutex);
    if (stru_TRAS_HTTP_SLOT *s = FindActive(c, uiHandleId)) {
        // Callbacks and user data are cleared under the lock the thread uses for callbacks, so
        // none runs after this returns.
        s->pfunRecv = nullptr;
        s->pfunFinished = nullptr;
        s->pfunFailed = nullptr;
        s->pUserData = nullptr;
        s->ucCancel.store(1, std::memory_order_release);
    }
    return COS_ERR;
}

uint32_t Tras_Httpclient_CancelAsyncRequest(uint32_t uiHandleId) { return SetCancel(uiHandleId); }

uint32_t Tras_Httpclient_SetRequestTimeout(uint32_t uiHandleId, uint32_t uiTimeoutS) {
    stru_TRAS_HTTP_CLIENT *c = g_client.load();
    if (c == nullptr || uiHandleId == 0) return COS_ERR;
    CosLockGuard lock(&c->hActiveMutex);
    stru_TRAS_HTTP_SLOT *s = FindActive(c, uiHandleId);
    if (s == nullptr) return COS_ERR;
    // The new timeout still counts from tStart: a slot started at 100 and set to 10 at 105 times
    // out on the first pass after 110.
    s->uiTimeout = uiTimeoutS;
    return COS_OK;
}
uint32_t Tras_Httpclient_CancelSyncRequest(uint32_t uiHandleId) { return SetCancel(uiHandleId); }

// Deciphers in place with the client's body cipher; 1 without a client or buffer.
uint32_t Tras_Http_DecrBuffer(uint8_t *pucBuf, uint32_t uiLen) {
    COS_LOG_INFO(kLog, "Tras_Http_DecrBuffer pucBuf[0x%x] uiLen[%d]",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(pucBuf)), static_cast<int>(uiLen));
    stru_TRAS_HTTP_CLIENT *c = g_client.load();
    if (pucBuf == nullptr || c == nullptr) return COS_ERR;
    return Cos_CryptoBF_Decr(c->hCrypto, pucBuf, static_cast<int32_t>(uiLen)) == COS_OK ? COS_OK : COS_ERR;
}

// Feeds bytes straight to FeedSlot through a slot that is on no list and has no socket; 1 when the
// answer finished, -2 when it lacks its terminator, 0 otherwise, -1 on bad input.
int32_t Tras_Http_FuzzOne(const uint8_t *pucData, size_t uiSize) {
    stru_TRAS_HTTP_CLIENT *c = g_client.load();
    if (c == nullptr || pucData == nullptr || uiSize < 2) return -1;
    // Byte 0: the receive piece length (0: all at once); byte 1: bit 0 an
    // asynchronous request, bit 1 the server closes after the bytes.
    const uint32_t piece = pucData[0];
    // Bit 0 set takes the asynchronous settings; clear, the synchronous ones with their receive
    // buffer.
    const bool async = pucData[1] & 1;
    const bool close = pucData[1] & 2;
    pucData += 2;
    uiSize -= 2;
    void *mem = COS_MALLOCCLR(sizeof(stru_TRAS_HTTP_SLOT));
    if (mem == nullptr) return -1;
    auto *s = new (mem) stru_TRAS_HTTP_SLOT{};
    uint64_t received = 0;
    s->ucSync = async ? 0 : 1;
    // The capture-free lambda converts to the callback type and counts bytes into received through
    // pUserData.
    s->pfunRecv = [](const uint8_t *data, uint32_t len, void *user) {
        // Every byte handed over must be readable.
        volatile uint8_t sink = 0;
        for (uint32_t i = 0; i < len; ++i) sink = static_cast<uint8_t>(sink ^ data[i]);
        *static_cast<uint64_t *>(user) += len;
    };
    s->pUserData = &received;
    s->pstRecv = async ? nullptr : TakeBuf(c);
    http_parser_init(&s->stParser, HTTP_RESPONSE);
    s->stParser.data = s;
    s->pstSettings = async ? &kAsyncSettings : &kSyncSettings;
    s->enStatus.store(EN_TRAS_HTTP_CONNECTED);
    int32_t ret = 0;
    if (async || s->pstRecv != nullptr) {
        size_t at = 0;
        do {
            // With 10 bytes and a piece length of 4, the feeds are 4, 4 and 2, and only the last
            // may signal the close.
            const size_t n = piece == 0 || uiSize - at < piece ? uiSize - at : piece;
            const bool last = at + n == uiSize;
            FeedSlot(s, pucData + at, static_cast<uint32_t>(n), last && close);
            at += n;
        } while (at < uiSize && s->enStatus.load() == EN_TRAS_HTTP_CONNECTED);
        if (s->enStatus.load() == EN_TRAS_HTTP_FINISHED) {
            ret = 1;
            char *text = nullptr;
            uint32_t len = 0;
            if (!async && ProcessSyncFinished(c, s->pstRecv, &text, &len, true) == COS_OK) {
                // ProcessSyncFinished allocates one byte beyond the answer, zeroed, so the byte at
                // the answer's length must be 0.
                if (text[len] != '\0') ret = -2;  // the answer must end in its terminator
                COS_FREE(text);
            }
        }
    }
    // FreeSlot returns the receive chain to the pool.
    FreeSlot(c, s);
    return ret;
}
