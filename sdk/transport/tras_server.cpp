// The server link: one TCP connection to the communication server (connect,
// register, allocate, publications, subscriptions, heartbeats, connect
// requests, relayed data), its receive parser and message handlers, the
// local address, the listen port and the listen socket.
//
// Threads and locks. Everything runs on the flow thread except
// TrasServer_SendConnRequest and TrasServer_SendTurnMsg, which tunnels and
// channels call from their threads: every append to the server send buffer
// and every flush of it holds g_sendMutex (one base per process, so one
// mutex). acLocalIp, acUpnpExtIp and the two ports are read and written
// under the base's hAddrMutex (the mapping thread writes them too); the
// flags are atomics. The receive buffer is the flow thread's alone.
//
// Outside input. Every message from the server is checked before a field is
// read: a length below the head or above the buffer drops the link to
// INTERUPT (the next passes reconnect); a message shorter than its type's
// least length drops the link the same way; everything else is consumed by
// its own length field. Bad-message lines are rate-limited.
#include <array>
#include <algorithm>
#include <cstring>
#include <mutex>

#include "cos_inet.h"
#include "cos_inetmgr.h"
#include "cos_log.h"
#include "cos_md5.h"
#include "cos_platform.h"
#include "cos_str.h"
#include "mecf.h"
#include "tras_base.h"
#include "tras_int.h"

namespace {

struct StateName {
    uint32_t state;
    const char *name;
};
// Maps each server state to its log text; TrasServer_StateName returns "?" for a value not in this
// table.
constexpr StateName kStateNames[] = {
    {EN_TRAS_SERVER_STATE_INIT, "EN_TRAS_SERVER_STATE_INIT"},
    {EN_TRAS_SERVER_STATE_STARTCONN, "EN_TRAS_SERVER_STATE_STARTCONN"},
    {EN_TRAS_SERVER_STATE_CONNECTING, "EN_TRAS_SERVER_STATE_CONNECTING"},
    {EN_TRAS_SERVER_STATE_CONNECTED, "EN_TRAS_SERVER_STATE_CONNECTED"},
    {EN_TRAS_SERVER_STATE_REGISTING, "EN_TRAS_SERVER_STATE_REGISTING"},
    {EN_TRAS_SERVER_STATE_REGISTED, "EN_TRAS_SERVER_STATE_REGISTED"},
    {EN_TRAS_SERVER_STATE_ALLOCING, "EN_TRAS_SERVER_STATE_ALLOCING"},
    {EN_TRAS_SERVER_STATE_ALLOCTED, "EN_TRAS_SERVER_STATE_ALLOCTED"},
    {EN_TRAS_SERVER_STATE_CONNERR, "EN_TRAS_SERVER_STATE_CONNERR"},
    {EN_TRAS_SERVER_STATE_REGISTERR, "EN_TRAS_SERVER_STATE_REGISTERR"},
    {EN_TRAS_SERVER_STATE_ALLOCERR, "EN_TRAS_SERVER_STATE_ALLOCERR"},
    {EN_TRAS_SERVER_STATE_INTERUPT, "EN_TRAS_SERVER_STATE_INTERUPT"},
    {EN_TRAS_SERVER_STATE_TIMEOUT, "EN_TRAS_SERVER_STATE_TIMEOUT"},
};

constexpr const char *kNoAddress = "0.0.0.0";
constexpr const char *kLoopback = "127.0.0.1";

// Bytes 2..3 of every message head carry this value. PutHead writes it, and the parser skips, by
// its length field, any received message that carries another.
constexpr uint16_t kCheckValue = 0xA423;
// The head is type, check value and length, each 16-bit big-endian. The length counts the head
// itself, so no message is shorter than 6 bytes.
constexpr uint32_t kHeadLen = 6;
constexpr uint32_t kBufLen = TRAS_SOCKBUF_DATA;  // one message never spans more than one buffer
constexpr uint16_t kStreamerCommPort = 3678;    // comm address without a port
constexpr uint16_t kViewerCommPort = 3688;
// Listen port = role base + last octet of the local IPv4 + 256 x (Cos_Time() mod 10). Example: a
// streamer first learning an address ending in .23 at a time ending in 4 gets 8600 + 23 + 1024 =
// 9647.
constexpr uint16_t kStreamerListenBase = 8600;
constexpr uint16_t kViewerListenBase = 5000;
constexpr uint16_t kStreamerNoAddrPort = 8001;  // listen port without a usable local address
constexpr uint16_t kViewerNoAddrPort = 6001;
constexpr uint16_t kPortSpread = 256;           // x (epoch seconds mod 10): spreads restarts
constexpr int64_t kStepTimeoutS = 16;           // connect, register and allocate
constexpr int64_t kPubIntervalS = 10;           // streamer publications / heartbeat spacing
constexpr int64_t kSubIntervalS = 60;           // viewer subscriptions / long heart type
constexpr int64_t kSubRetryS = 16;              // an unanswered subscription is sent again
// ucHbOutstanding rises by one for each heartbeat sent and is zeroed by any heartbeat answer; at
// this count Running moves the link to TIMEOUT.
constexpr uint8_t kHbMissMax = 6;               // unanswered heartbeats that end the link
// After this many failed connects, and at least kReQuerySpacingS since the last such request,
// TrasServer_Connect sets ucSvcAddrState to 1 and clears the count.
constexpr uint8_t kConnFailReQuery = 3;         // failed connects before the addresses are queried again
constexpr int64_t kReQuerySpacingS = 61;
constexpr uint32_t kBadMsgLogEveryS = 60;       // one line a minute for bad server messages

// Sent message lengths.
constexpr uint32_t kRegisterLen = 238;
// Each sent message is a zero-filled array of exactly this size, with the size in its head's
// length field. Only the turn message adds its payload after the 24-byte head, and its length
// field covers both.
constexpr uint32_t kAllocateLen = 32;
constexpr uint32_t kSubscribeLen = 40;
constexpr uint32_t kConnReqLen = 56;
constexpr uint32_t kInfoPubLen = 57;
constexpr uint32_t kStatePubLen = 11;
constexpr uint32_t kHeartbeatLen = 6;
constexpr uint32_t kTurnHeadLen = 24;

// Sent types.
constexpr uint16_t kTypeRegister = 1;
constexpr uint16_t kTypeAllocate = 2;
constexpr uint16_t kTypeSubscribe = 3;
constexpr uint16_t kTypeConnReq = 5;
constexpr uint16_t kTypePublish = 6;
constexpr uint16_t kTypeHeartbeat = 0x1100;
constexpr uint16_t kTypeTurn = 0x1000;

// Received classes (type AND 0x1110) and their least lengths.
constexpr uint16_t kClassMask = 0x1110;
// A received type is classed by type AND kClassMask and, for answers, by its low 4 bits. For
// example, type 0x0013 is an answer (0x0010) of kind 3, a subscribe answer, which must be at least
// 16 bytes.
constexpr uint16_t kClassAnswer = 0x0010;
constexpr uint16_t kClassPeerPub = 0x0100;
constexpr uint16_t kClassConnCmd = 0x0110;
constexpr uint16_t kClassTurn = 0x1000;
constexpr uint16_t kClassHbAnswer = 0x1100;
// Each least length covers the last byte its handler reads: 28 for the 12-byte registration
// information at 16, 7 for a result at byte 6, 16 for the CID at 8, 66 for the ext-valid byte at
// 64 of an address publication, 20 for byte 19 of a state publication, 81 for byte 80 of a connect
// command, 24 for the turn head.
constexpr uint32_t kRegAnswerMin = 28;
constexpr uint32_t kAllocAnswerMin = 7;
constexpr uint32_t kSubAnswerMin = 16;
constexpr uint32_t kConnAnswerMin = 16;
constexpr uint32_t kPubAnswerMin = 7;
constexpr uint32_t kPeerPubAddrMin = 66;
constexpr uint32_t kPeerPubStateMin = 20;
constexpr uint32_t kConnCmdMin = 81;
constexpr uint32_t kTurnMin = 24;

constexpr uint8_t kSubWrongSecret = 3;  // subscribe answer result
constexpr uint32_t kRegInfoLen = 12;    // registration information in a register answer

std::mutex g_sendMutex;  // every append to and flush of the server send buffer

// Big-endian fields.
uint16_t Get16(const uint8_t *p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }
// Reads eight bytes most significant first.
uint64_t Get64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = v << 8 | p[i];
    return v;
}
void Put16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
void Put64(uint8_t *p, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// The length is cut to 16 bits; callers keep it within kBufLen.
void PutHead(uint8_t *p, uint16_t type, uint32_t len) {
    Put16(p, type);
    Put16(p + 2, kCheckValue);
    Put16(p + 4, static_cast<uint16_t>(len));
}

// 16-byte address record: 0, family 2, port, IPv4 (network order), zeros.
void PutAddr(uint8_t *p, const char *ip, uint16_t port) {
    std::memset(p, 0, 16);
    p[1] = 2;
    Put16(p + 2, port);
    uint32_t addr = 0;
    // A null or empty ip leaves the address at 0, which reads back as 0.0.0.0.
    if (ip != nullptr && ip[0] != '\0') Cos_InetAddr(ip, &addr);
    std::memcpy(p + 4, &addr, 4);
}

// The address record's IPv4 address as text and its port.
void GetAddr(const uint8_t *p, char (&ip)[32], uint16_t *port) {
    // Only bytes 2..7 are read: the family byte is not checked, and anything past the IPv4 bytes
    // is ignored.
    stru_COS_INET_ADDR a{};
    a.usType = EN_CINET_TYPE_IPV4;
    std::memcpy(a.aucAddr, p + 4, 4);
    Cos_InetAddrNtop(EN_CINET_TYPE_IPV4, a.aucAddr, ip, sizeof(ip));
    *port = Get16(p + 2);
}

bool Streamer(const stru_TRAS_BASE *b) { return b->ucBaseType == EN_TRAS_BASE_STREAMER; }

// With event set, ucSrvStateEvent is raised for whoever reports state changes. The steps back to
// INIT pass false, so those alone raise no event.
void SetState(stru_TRAS_BASE *b, uint8_t state, bool event) {
    b->enServerState.store(state, std::memory_order_release);
    COS_LOG_INFO(TRAS_LOGSTR, "GOTO SERVER_STATUS: %s", TrasServer_StateName(state));
    if (event) b->ucSrvStateEvent.store(1, std::memory_order_release);
}

// Logs a bad server message at most once a minute, with the count left out.
void LogBadMsg(const char *what, uint32_t type, uint32_t len) {
    // The state is static and shared by all callers under mu. last starts at -60, so the first bad
    // message is logged. Later ones within 60 s of the last logged line only bump skipped, which
    // the next logged line reports and then clears.
    static std::mutex mu;
    static int64_t last = -kBadMsgLogEveryS;
    static uint32_t skipped = 0;
    const int64_t now = Tras_GetMonoSec();
    std::lock_guard<std::mutex> lock(mu);
    if (now - last < kBadMsgLogEveryS) {
        ++skipped;
        return;
    }
    COS_LOG_WARN(TRAS_LOGSTR, "server message %s: type 0x%04x len %u (%u more not logged)", what, type, len, skipped);
    last = now;
    skipped = 0;
}

// Room left at the free end of a buffer.
uint32_t Room(const stru_TRAS_SOCKBUF *s) { return kBufLen - s->usOffset - s->usLen; }

// Appends a whole message to the send buffer; false when it does not fit.
bool AppendLocked(stru_TRAS_BASE *b, const uint8_t *msg, uint32_t len) {
    // Caller holds g_sendMutex. The message goes right after the bytes still waiting to be sent,
    // at usOffset + usLen, and is refused whole when it does not fit, so a message is never split.
    stru_TRAS_SOCKBUF *s = b->pstSrvSendBuf;
    if (s == nullptr || Room(s) < len) return false;
    std::memcpy(s->aucData + s->usOffset + s->usLen, msg, len);
    s->usLen = static_cast<uint16_t>(s->usLen + len);
    return true;
}

void ResetBuf(stru_TRAS_SOCKBUF *s) {
    if (s != nullptr) s->usOffset = s->usLen = 0;
}

// Drops the link after a fault: socket closed, INTERUPT with its event.
void DropLink(stru_TRAS_BASE *b, const char *why) {
    // Both link flags are cleared and the state event raised. The INTERUPT case of
    // TrasServer_ProcState then closes the socket again and returns to INIT, from which the next
    // passes reconnect.
    COS_LOG_WARN(TRAS_LOGSTR, "%s, link dropped", why);
    TrasBase_CloseSock(b->iSrvSock);
    b->ucSrvConnected.store(0);
    b->ucSrvConnecting.store(0);
    SetState(b, EN_TRAS_SERVER_STATE_INTERUPT, true);
}

// Caller holds g_sendMutex. Sends the waiting window once and keeps what the socket did not take:
// with 100 bytes waiting and 60 sent, usOffset moves on by 60 and usLen drops to 40. An empty
// buffer returns OK without touching the socket. A send error that is not a would-block closes the
// socket and moves to INTERUPT.
uint32_t SendLocked(stru_TRAS_BASE *b) {
    stru_TRAS_SOCKBUF *s = b->pstSrvSendBuf;
    const COS_SOCKET sock = b->iSrvSock.load();
    if (sock == COS_INVALID_SOCKET || s == nullptr) return COS_ERR;
    if (s->usLen == 0) return COS_OK;
    uint32_t len = s->usLen;
    COS_BOOL closed = COS_FALSE;
    COS_BOOL wait = COS_FALSE;
    if (Cos_SocketSend(sock, s->aucData + s->usOffset, &len, &closed, &wait) != COS_OK && !wait) {
        TrasBase_CloseSock(b->iSrvSock);
        SetState(b, EN_TRAS_SERVER_STATE_INTERUPT, true);
        COS_LOG_ERR(TRAS_LOGSTR, "Server Socket SendBuffer Error, Send Closed");
        return COS_ERR;
    }
    if (len >= s->usLen) {
        ResetBuf(s);
    } else {
        s->usOffset = static_cast<uint16_t>(s->usOffset + len);
        s->usLen = static_cast<uint16_t>(s->usLen - len);
    }
    return COS_OK;
}

// Puts one request in the send buffer (reset first, or appended) and sends
// at once; a failed send drops the link with the request's own line.
uint32_t SendNow(stru_TRAS_BASE *b, const uint8_t *msg, uint32_t len, bool reset, const char *errLine) {
    // With reset, bytes still queued from before are discarded before the request goes in. A
    // request that does not fit returns an error with nothing sent and the state unchanged.
    std::lock_guard<std::mutex> lock(g_sendMutex);
    if (reset) ResetBuf(b->pstSrvSendBuf);
    if (!AppendLocked(b, msg, len)) return COS_ERR;
    if (SendLocked(b) != COS_OK) {
        COS_LOG_ERR(TRAS_LOGSTR, "%s", errLine);
        SetState(b, EN_TRAS_SERVER_STATE_INTERUPT, true);
        return COS_ERR;
    }
    return COS_OK;
}

// Base type + 1 and the heart kind, bytes 6 and 7 of register and allocate.
void PutRole(const stru_TRAS_BASE *b, uint8_t *msg) {
    msg[6] = static_cast<uint8_t>(b->ucBaseType + 1);
    msg[7] = b->ucHeartType.load() == 1 ? 2 : 1;
}

// No address to connect to: none learned yet, or the server gave none.
bool NoAddr(const char *ip, uint16_t port) { return port == 0 || ip[0] == '\0' || Cos_StrCmp(ip, "0.0.0.0") == 0; }

// Compares an address record with a peer's stored address and stores it
// when it changed; an unchanged one that was given up is tried again.
// A first address is no change: no slot went to the old one, and the
// change countdown would close the peer's slots, a relay slot carrying the
// tunnel among them, so its slot is simply made. Caller holds hPeerMutex.
void TakeAddr(const uint8_t *rec, char (&have)[32], uint16_t &havePort, std::atomic<uint8_t> &state,
              std::atomic<uint8_t> &chg, stru_TRAS_PEER *p) {
    char ip[32];
    uint16_t port = 0;
    GetAddr(rec, ip, &port);
    if (Cos_StrCmp(ip, have) == 0 && port == havePort) {
        if (state.load() >= 3) state.store(1);
        return;
    }
    const bool first = NoAddr(have, havePort);
    if (first && NoAddr(ip, port)) return;
    Cos_Vsnprintf(have, sizeof(have), "%s", ip);
    havePort = port;
    if (first) {
        state.store(1);
        return;
    }
    p->ucIpChgFlag.store(1);
    chg.store(1);
}

// Byte 6 is the result; any nonzero value sets ucRegisterResult to 2, which REGISTING turns into
// REGISTERR. aucRegInfo is cleared before the result is read, so a refused answer leaves none
// behind.
void OnRegisterAnswer(stru_TRAS_BASE *b, const uint8_t *m) {
    const uint8_t result = m[6];
    COS_LOG_INFO(TRAS_LOGSTR, "TrasServer_ProcessRegisterResponse ResultFlag: %d\n", result);
    std::memset(b->aucRegInfo, 0, sizeof(b->aucRegInfo));
    if (result != 0) {
        b->ucRegisterResult.store(2, std::memory_order_release);
        return;
    }
    const uint64_t cid = Get64(m + 8);
    std::memcpy(b->aucRegInfo, m + 16, kRegInfoLen);
    {
        CosLockGuard lock(&b->hAddrMutex);
        // The digest is computed under hAddrMutex because TrasServer_SendAllocateRequest copies
        // aucRegDigest under that same lock.
        Cos_Md5Digest(b->aucRegInfo, kRegInfoLen, b->aucRegDigest);
    }
    b->llidCid.store(cid, std::memory_order_release);
    b->ucRegisterResult.store(1, std::memory_order_release);
    // The CID and digest are in place before ucRegisterResult becomes 1, which is what REGISTING
    // waits for before it sends the allocate request.
    b->ucRegCidEvent.store(1, std::memory_order_release);
    // The registration information is the CID password the store keeps.
    char cpass[kRegInfoLen + 1] = {};
    std::memcpy(cpass, b->aucRegInfo, kRegInfoLen);
    Mecf_ParamSet_Cid(cid, cpass);
}

// Answers for a CID not in the peer list are dropped. ucSubReq 3 marks the subscription answered,
// so TrasServer_SendSubZelRequest neither sends nor retries it. A wrong-secret result overrides
// the state; any other result keeps ONLINE when a state publication already set it and otherwise
// gives UNKNOWN.
void OnSubscribeAnswer(stru_TRAS_BASE *b, const uint8_t *m) {
    const uint8_t result = m[6];
    const uint64_t cid = Get64(m + 8);
    COS_LOG_INFO(TRAS_LOGSTR, "TrasServer_ProcessSubscribeResponse ResultFlag: %d\n", result);
    CosLockGuard lock(&b->hPeerMutex);
    stru_TRAS_PEER *p = TrasPeerInfo_FindLocked(b, cid);
    if (p == nullptr) return;
    p->ucSubReq.store(3);
    p->ucConnReqMark.store(0);
    if (result == kSubWrongSecret) {
        p->enSubState.store(EN_TRAS_SUB_STATE_WRONGSECRET);
    } else if (p->enSubState.load() != EN_TRAS_SUB_STATE_ONLINE) {
        p->enSubState.store(EN_TRAS_SUB_STATE_UNKNOWN);
    }
    COS_LOG_INFO(TRAS_LOGSTR, "PeerCid is %llu, SubState is %d", static_cast<unsigned long long>(cid),
                 p->enSubState.load());
    p->ucStateEvent.store(1, std::memory_order_release);
}

// low is the type's low 4 bits. Connect and publication answers (5, 6) are only logged. An
// allocate answer with a nonzero byte 6 sets ucAllocResult to 2, otherwise to 1.
void OnAnswer(stru_TRAS_BASE *b, const uint8_t *m, uint32_t low) {
    switch (low) {
    case 1:
        OnRegisterAnswer(b, m);
        break;
    case 2:
        COS_LOG_INFO(TRAS_LOGSTR, "TrasServer_ProcessAllocateResponse ResultFlag: %d\n", m[6]);
        b->ucAllocResult.store(m[6] != 0 ? 2 : 1, std::memory_order_release);
        break;
    case 3:
        OnSubscribeAnswer(b, m);
        break;
    case 5:
        COS_LOG_INFO(TRAS_LOGSTR, "TrasServer_ProcessConnResponse ResultFlag: %d\n", m[6]);
        break;
    case 6:
        COS_LOG_INFO(TRAS_LOGSTR, "TrasServer_InfoPub response %d", m[6]);
        break;
    default:
        break;
    }
}

// Least length of an answer by its low bits; 0 for answers we skip.
uint32_t AnswerMin(uint32_t low) {
    // 0 marks an answer kind OnAnswer ignores, so no length is required of it.
    switch (low) {
    case 1: return kRegAnswerMin;
    case 2: return kAllocAnswerMin;
    case 3: return kSubAnswerMin;
    case 5: return kConnAnswerMin;
    case 6: return kPubAnswerMin;
    default: return 0;
    }
}

// What one message needs before its fields are read: 0 skip it, else its
// least length.
uint32_t LeastLen(uint16_t type, const uint8_t *m, uint32_t len) {
    // A peer publication's kind is byte 6, so a shorter one gets a least length of 7 and is
    // dropped as short before byte 6 is read. Kind 1 needs 66 bytes, kind 2 needs 20, and any
    // other kind gets 0, so the parser skips it with a log line. Heartbeat answers and all other
    // classes read no field and get 0.
    const uint16_t cls = type & kClassMask;
    const uint32_t low = type & 0xF;
    switch (cls) {
    case kClassAnswer: return AnswerMin(low);
    case kClassPeerPub:
        if (len < 7) return 7;
        return m[6] == 1 ? kPeerPubAddrMin : m[6] == 2 ? kPeerPubStateMin : 0;
    case kClassConnCmd: return low == 1 ? kConnCmdMin : 0;
    case kClassTurn: return kTurnMin;
    default: return 0;
    }
}

}  // namespace

const char *TrasServer_StateName(uint32_t uiState) {
    for (const StateName &s : kStateNames) {
        if (s.state == uiState) return s.name;
    }
    return "?";
}

uint32_t TrasServer_SetLocalIP(stru_TRAS_BASE *pstBase, const char *pucIp) {
    if (pstBase == nullptr) return COS_ERR;
    if (pucIp == nullptr) {
        COS_LOG_ERR(TRAS_LOGSTR, "SetLocalIP the pucIp is NULL");
        return COS_ERR;
    }
    {
        CosLockGuard lock(&pstBase->hAddrMutex);
        if (Cos_StrCmp(pstBase->acLocalIp, pucIp) == 0) {
            COS_LOG_INFO(TRAS_LOGSTR, "SetLocalIP is same as LocalIp, IP is %s.", pucIp);
            return COS_OK;
        }
        Cos_Vsnprintf(pstBase->acLocalIp, sizeof(pstBase->acLocalIp), "%s", pucIp);
    }
    if (Cos_StrCmp(pucIp, kNoAddress) != 0) {
        pstBase->ucNeedLanSearch.store(1, std::memory_order_release);
        pstBase->ucStopReq.store(0, std::memory_order_release);
        pstBase->ucRestartReq.store(1, std::memory_order_release);
    } else {
        pstBase->ucRestartReq.store(0, std::memory_order_release);
        pstBase->ucStopReq.store(TRAS_STOP_REQ_HALT, std::memory_order_release);
    }
    COS_LOG_INFO(TRAS_LOGSTR, "Reset Local IP %s \n", pucIp);
    return COS_OK;
}

// Closes the listen, LAN and server sockets and flags the first two to be set up again;
// ucSrvConnected 2 is the failed value the connect paths use. The server state itself is not
// changed here.
uint32_t TrasServer_CloseSockets(stru_TRAS_BASE *pstBase) {
    if (pstBase == nullptr) return COS_ERR;
    TrasBase_CloseSock(pstBase->iListenSock);
    pstBase->ucNeedListen.store(1, std::memory_order_release);
    TrasBase_CloseSock(pstBase->iLanSock);
    pstBase->ucLanListenState.store(1, std::memory_order_release);
    TrasBase_CloseSock(pstBase->iSrvSock);
    pstBase->ucSrvConnecting.store(0);
    pstBase->ucSrvConnected.store(2);
    return COS_OK;
}

uint32_t TrasServer_GetLocalIp(stru_TRAS_BASE *pstBase) {
    if (pstBase == nullptr) return COS_ERR;
    // With net type 1 no local address or listen port is set, so TrasServer_Listen opens nothing.
    if (pstBase->ucNetType.load() == 1) return COS_OK;
    const bool streamer = Streamer(pstBase);
    const uint32_t addr = Cos_InetGetOneLocalIp();
    char text[COS_INET_TEXT_LEN] = {};
    // 0 and all-ones are not usable addresses, nor is one that cannot be turned into text.
    const bool have = addr != 0 && addr != 0xFFFFFFFFu &&
                      Cos_InetAddrNtop(EN_CINET_TYPE_IPV4, &addr, text, sizeof(text)) == COS_OK;
    uint16_t port = 0;
    bool resume = false;
    {
        CosLockGuard lock(&pstBase->hAddrMutex);
        if (!have) {
            // With no usable address, an earlier local address is kept (loopback if there was
            // none) and the fixed no-address port is used.
            if (pstBase->acLocalIp[0] == '\0') Cos_Vsnprintf(pstBase->acLocalIp, TRAS_HOST_LEN, "%s", kLoopback);
            port = streamer ? kStreamerNoAddrPort : kViewerNoAddrPort;
        } else {
            if (Cos_StrCmp(text, kNoAddress) == 0) Cos_Vsnprintf(text, sizeof(text), "%s", kLoopback);
            uint32_t octet = 0;
            // The address and its last octet are taken only when no local address is set yet. With
            // one already set, octet stays 0 and the port is the role base alone. Example: a
            // viewer first learning an address ending .23 gets 5000 + 23 before the spread.
            if (pstBase->acLocalIp[0] == '\0') {
                Cos_Vsnprintf(pstBase->acLocalIp, TRAS_HOST_LEN, "%s", text);
                const char *dot = std::strrchr(text, '.');
                octet = dot != nullptr ? static_cast<uint32_t>(std::atoi(dot + 1)) & 0xFF : 0;
            }
            port = static_cast<uint16_t>((streamer ? kStreamerListenBase : kViewerListenBase) + octet);
            resume = Cos_StrCmp(text, kLoopback) != 0;
        }
        // The spread adds 0..2304, so a streamer port stays below 11160 and cannot wrap the 16-bit
        // field.
        port = static_cast<uint16_t>(port + kPortSpread * (Cos_Time() % 10));
        pstBase->usListenPort = port;
    }
    // A resume is requested only when a non-loopback address was found.
    if (resume) pstBase->ucResumeReq.store(1, std::memory_order_release);
    return COS_OK;
}

// A bind or listen failure closes the socket, moves usListenPort on by one and leaves ucNeedListen
// set, so the next pass tries the next port; the logged port is that next one. On success the
// listen port also becomes usExtPort and a LAN search is asked for.
uint32_t TrasServer_Listen(stru_TRAS_BASE *pstBase) {
    if (pstBase == nullptr) return COS_ERR;
    uint16_t port = 0;
    {
        CosLockGuard lock(&pstBase->hAddrMutex);
        port = pstBase->usListenPort;
    }
    if (pstBase->ucNetType.load() == 1 || port == 0) {
        COS_LOG_INFO(TRAS_LOGSTR, "Listen NetType is 1. Listen LocalPort is 0.");
        pstBase->ucNeedListen.store(0);
        return COS_OK;
    }
    COS_SOCKET sock = COS_INVALID_SOCKET;
    if (Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_TCP, 0, 1, nullptr, &sock) != COS_OK) {
        COS_LOG_ERR(TRAS_LOGSTR, "Listen Open Socket Error!");
        return COS_ERR;
    }
    stru_COS_INET_ADDR any{};
    any.usType = EN_CINET_TYPE_IPV4;
    any.usPort = port;
    const bool bound = Cos_SocketBind(sock, &any) == COS_OK;
    if (!bound || Cos_SocketListen(sock) != COS_OK) {
        Cos_SocketClose(sock);
        {
            CosLockGuard lock(&pstBase->hAddrMutex);
            port = ++pstBase->usListenPort;
        }
        if (!bound) {
            COS_LOG_WARN(TRAS_LOGSTR, "Listen Bind Error the port is %u.", port);
        } else {
            COS_LOG_WARN(TRAS_LOGSTR, "Listen Listen Error the port is %u.", port);
        }
        return COS_ERR;
    }
    pstBase->iListenSock.store(sock, std::memory_order_release);
    {
        CosLockGuard lock(&pstBase->hAddrMutex);
        pstBase->usExtPort = port;
    }
    pstBase->ucNeedListen.store(0);
    pstBase->ucNeedLanSearch.store(1, std::memory_order_release);
    COS_LOG_INFO(TRAS_LOGSTR, "Listen success, the port is %u.", port);
    return COS_OK;
}

uint32_t TrasServer_ProcListenAccept(stru_TRAS_BASE *pstBase, int64_t) {
    if (pstBase == nullptr) return COS_ERR;
    stru_COS_INET_ADDR peer{};
    COS_SOCKET sock = COS_INVALID_SOCKET;
    uint32_t kind = EN_COS_ACCEPT_OK;
    if (Cos_SocketAcceptEx(pstBase->iListenSock.load(), &peer, 0, &sock, &kind) != COS_OK) {
        // The hold doubles each time descriptors run out, from TRAS_ACCEPT_HOLD_MIN_MS up to
        // TRAS_ACCEPT_HOLD_MAX_MS, and uiAcceptHoldUntil records when it ends; one successful
        // accept resets it to 0.
        if (kind == EN_COS_ACCEPT_FAIL_EXHAUSTED) {
            // Out of descriptors: the listener stays; the oldest silent
            // connection gives its descriptor back and accepting rests.
            const uint32_t hold = pstBase->uiAcceptHoldMs == 0
                                      ? TRAS_ACCEPT_HOLD_MIN_MS
                                      : std::min(pstBase->uiAcceptHoldMs * 2, TRAS_ACCEPT_HOLD_MAX_MS);
            pstBase->uiAcceptHoldMs = hold;
            pstBase->uiAcceptHoldUntil = Cos_GetTickCount() + hold;
            Tras_SlotDropOldestInTest(pstBase, 0);
            COS_LOG_FILTER(TRAS_LOGSTR, EN_COS_LOG_LVL_ERR, "Accept Error: out of descriptors, accepting rests %u ms",
                           hold);
            return COS_ERR;
        }
        if (kind == EN_COS_ACCEPT_FAIL_CONNECTION) return COS_ERR;  // that connection only
        // Any other failure closes the listener and flags it to be opened again.
        COS_LOG_ERR(TRAS_LOGSTR, "Accept Error.");
        TrasBase_CloseSock(pstBase->iListenSock);
        pstBase->ucNeedListen.store(1, std::memory_order_release);
        return COS_ERR;
    }
    if (sock == COS_INVALID_SOCKET) return COS_OK;  // the connection went before it was taken
    pstBase->uiAcceptHoldMs = 0;
    uint32_t addr = 0;
    std::memcpy(&addr, peer.aucAddr, 4);
    stru_TRAS_SLOT *slot = nullptr;
    // If slot creation fails, the accepted socket is closed here.
    if (Tras_SlotCreateServer(sock, addr, peer.usPort, &slot) != COS_OK || slot == nullptr) {
        Cos_SocketClose(sock);
        return COS_ERR;
    }
    // Data arriving on the accepted connection goes to the tunnel code.
    Tras_SlotSetRecvCallback(slot, TrasTunnel_OnSlotRecv);
    COS_LOG_INFO(TRAS_LOGSTR, "Received connect in Slot, Slot is %p, SlotCount is %d", static_cast<void *>(slot),
                 static_cast<int>(pstBase->uiSlotCount.load()));
    return COS_OK;
}

uint32_t TrasServer_Connect(stru_TRAS_BASE *pstBase, int64_t tNow) {
    if (pstBase == nullptr) return COS_ERR;
    COS_LOG_INFO(TRAS_LOGSTR, "To Connect Server, ServerIP is %s, Port is %u fail cnt %u status %u", pstBase->acSrvHost,
                 pstBase->usSrvPort, pstBase->ucConnFailNum.load(), pstBase->ucSvcAddrState.load());
    // Example: after 3 failed connects and 61 s since the last request, with ucSvcAddrState at 0,
    // the count is cleared and ucSvcAddrState set to 1. The connect itself still goes ahead with
    // the current address.
    if (pstBase->ucConnFailNum.load() >= kConnFailReQuery && tNow - pstBase->tCommReqTime >= kReQuerySpacingS &&
        pstBase->ucSvcAddrState.load() == 0) {
        pstBase->ucSvcAddrState.store(1, std::memory_order_release);
        pstBase->ucConnFailNum.store(0);
        pstBase->tCommReqTime = tNow;
    }
    stru_COS_INET_ADDR to{};
    to.usType = EN_CINET_TYPE_IPV4;
    to.usPort = pstBase->usSrvPort;
    // A name lookup still in progress counts as a failed try: the STARTCONN case counts it and
    // passes through CONNERR back to INIT.
    if (pstBase->ucNetType.load() == 1) {
        // Through the host-name cache: a name not resolved yet fails this try.
        stru_COS_INET_IPARRAY ips{};
        COS_BOOL wait = COS_FALSE;
        if (Cos_InetGetHostByName(pstBase->acSrvHost, &ips, &wait) != COS_OK || wait || ips.uiCount == 0) return COS_ERR;
        to = ips.astIps[0];
        to.usPort = pstBase->usSrvPort;
    } else {
        // A dotted text only: the link never waits on a name lookup.
        uint32_t addr = 0;
        // A host text that is not a dotted address, or is all-ones, fails with ucSrvConnected 2.
        if (Cos_InetAddr(pstBase->acSrvHost, &addr) != COS_OK || addr == 0xFFFFFFFFu) {
            pstBase->ucSrvConnected.store(2);
            return COS_ERR;
        }
        std::memcpy(to.aucAddr, &addr, 4);
    }
    pstBase->ucSrvConnecting.store(0);
    pstBase->ucSrvConnected.store(0);
    // Any earlier server socket is closed before the new one is opened.
    TrasBase_CloseSock(pstBase->iSrvSock);
    COS_SOCKET sock = COS_INVALID_SOCKET;
    if (Cos_SocketOpen(to.usType, EN_COS_SOCK_TCP, 0, 0, nullptr, &sock) != COS_OK) {
        pstBase->ucSrvConnected.store(2);
        return COS_ERR;
    }
    COS_BOOL connected = COS_FALSE;
    if (Cos_SocketConnect(sock, &to, &connected) != COS_OK) {
        Cos_SocketClose(sock);
        pstBase->ucSrvConnected.store(2);
        return COS_ERR;
    }
    pstBase->iSrvSock.store(sock, std::memory_order_release);
    // A connect that completes at once sets ucSrvConnected to 1. Otherwise ucSrvConnecting is set
    // to 1 and TrasServer_CheckConnect settles it, which the CONNECTING case then reads.
    if (connected) {
        pstBase->ucSrvConnected.store(1, std::memory_order_release);
    } else {
        pstBase->ucSrvConnecting.store(1, std::memory_order_release);
    }
    return COS_OK;
}

uint32_t TrasServer_CheckConnect(stru_TRAS_BASE *pstBase) {
    if (pstBase == nullptr) return COS_ERR;
    // A socket with a peer address is connected; a failed connect has none.
    stru_COS_INET_ADDR peer{};
    const COS_SOCKET sock = pstBase->iSrvSock.load();
    // On failure the socket is closed and ucSrvConnected set to 2, which the CONNECTING case turns
    // into CONNERR.
    if (sock == COS_INVALID_SOCKET || Cos_SocketGetRemoteIp(sock, &peer) != COS_OK) {
        TrasBase_CloseSock(pstBase->iSrvSock);
        pstBase->ucSrvConnected.store(2, std::memory_order_release);
    } else {
        pstBase->ucSrvConnected.store(1, std::memory_order_release);
    }
    pstBase->ucSrvConnecting.store(0, std::memory_order_release);
    return COS_OK;
}

uint32_t TrasServer_SendBuffer(stru_TRAS_BASE *pstBase) {
    if (pstBase == nullptr) return COS_ERR;
    std::lock_guard<std::mutex> lock(g_sendMutex);
    return SendLocked(pstBase);
}

// Only the head and role are filled. The reset drops anything left queued from an earlier link, so
// the register request starts the buffer.
uint32_t TrasServer_SendRegisterRequest(stru_TRAS_BASE *pstBase) {
    std::array<uint8_t, kRegisterLen> m{};
    PutHead(m.data(), kTypeRegister, kRegisterLen);
    PutRole(pstBase, m.data());
    COS_LOG_INFO(TRAS_LOGSTR, "Tras_Server Send Register Request.");
    return SendNow(pstBase, m.data(), kRegisterLen, true, "Server Socket SendReister Error");
}

// Layout: role in bytes 6..7, own CID big-endian at 8, the 16-byte registration digest at 16..31.
uint32_t TrasServer_SendAllocateRequest(stru_TRAS_BASE *pstBase) {
    std::array<uint8_t, kAllocateLen> m{};
    PutHead(m.data(), kTypeAllocate, kAllocateLen);
    PutRole(pstBase, m.data());
    Put64(m.data() + 8, pstBase->llidCid.load());
    {
        CosLockGuard lock(&pstBase->hAddrMutex);
        std::memcpy(m.data() + 16, pstBase->aucRegDigest, 16);
    }
    COS_LOG_INFO(TRAS_LOGSTR, "TrasServer Send Allocate Request. ");
    return SendNow(pstBase, m.data(), kAllocateLen, true, "Server Socket SendAllocate Error");
}

// Appended rather than reset, so publications or subscriptions queued in the same pass go out in
// the same send.
uint32_t TrasServer_SendHeartBeatRequest(stru_TRAS_BASE *pstBase) {
    std::array<uint8_t, kHeartbeatLen> m{};
    PutHead(m.data(), kTypeHeartbeat, kHeartbeatLen);
    return SendNow(pstBase, m.data(), kHeartbeatLen, false, "Server Socket SendHeartbeat Error");
}

// Each publication is queued only when it is due (state 1) and there is room; otherwise it stays
// due for a later pass. Queued ones are marked 2 and flushed by Running or the heartbeat, not
// here. INIT sets both back to 1 on every new link.
uint32_t TrasServer_SendInfoPubRequest(stru_TRAS_BASE *pstBase) {
    if (pstBase == nullptr) return COS_ERR;
    std::lock_guard<std::mutex> lock(g_sendMutex);
    if (pstBase->ucInfoPubState.load() == 1 && Room(pstBase->pstSrvSendBuf) >= kInfoPubLen) {
        std::array<uint8_t, kInfoPubLen> m{};
        // Info layout: kind 1 at 6, user digest at 7..22, external address record at 23..38, local
        // record with the listen port at 39..54, UPnP mapped flag at 55, byte 56 zero.
        PutHead(m.data(), kTypePublish, kInfoPubLen);
        m[6] = 1;
        char local[TRAS_HOST_LEN];
        {
            CosLockGuard addr(&pstBase->hAddrMutex);
            std::memcpy(m.data() + 7, pstBase->aucUserDigest, 16);
            PutAddr(m.data() + 23, pstBase->acUpnpExtIp, pstBase->usExtPort);
            PutAddr(m.data() + 39, pstBase->acLocalIp, pstBase->usListenPort);
            Cos_Vsnprintf(local, sizeof(local), "%s", pstBase->acLocalIp);
        }
        m[55] = pstBase->ucUpnpMapped.load();
        AppendLocked(pstBase, m.data(), kInfoPubLen);
        pstBase->ucInfoPubState.store(2);
        COS_LOG_INFO(TRAS_LOGSTR, "Tras_Server Send InfoPub Request LocalIP Addr InfoPub: %s\n", local);
    }
    if (pstBase->ucStatePubState.load() == 1 && Room(pstBase->pstSrvSendBuf) >= kStatePubLen) {
        std::array<uint8_t, kStatePubLen> m{};
        PutHead(m.data(), kTypePublish, kStatePubLen);
        m[6] = 2;
        // The exchanges read and clear the own publication and update states, so each value is
        // published once; bytes 8 and 9 stay zero.
        m[7] = pstBase->ucOwnPubState.exchange(0);
        m[10] = pstBase->ucOwnUpdateState.exchange(0);
        AppendLocked(pstBase, m.data(), kStatePubLen);
        COS_LOG_INFO(TRAS_LOGSTR, "Tras_Server Send State Pub Request PubState is %d, UpdateState is %d", m[7], m[10]);
        pstBase->ucStatePubState.store(2);
    }
    return COS_OK;
}

uint32_t TrasServer_SendSubZelRequest(stru_TRAS_BASE *pstBase, int64_t tNow) {
    if (pstBase == nullptr) return COS_ERR;
    const uint64_t own = pstBase->llidCid.load();
    // Lock order here is hPeerMutex, then g_sendMutex.
    CosLockGuard peers(&pstBase->hPeerMutex);
    std::lock_guard<std::mutex> lock(g_sendMutex);
    stru_COS_LIST_ITER it{};
    for (auto *p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopHead(&pstBase->stPeerList, &it)); p != nullptr;
         p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopNext(&pstBase->stPeerList, &it))) {
        if (p->ucRemoved.load()) continue;
        // Example: a subscription sent at t=100 and still unanswered is made due again at t=116
        // and sent in that pass.
        if (p->ucSubReq.load() == 2 && tNow - p->tSubTime.load() >= kSubRetryS) p->ucSubReq.store(1);
        if (p->ucSubReq.load() != 1) continue;
        // A full buffer stops the walk; peers not reached keep ucSubReq 1 and go out in a later
        // pass.
        if (Room(pstBase->pstSrvSendBuf) < kSubscribeLen) break;
        std::array<uint8_t, kSubscribeLen> m{};
        PutHead(m.data(), kTypeSubscribe, kSubscribeLen);
        // Layout: own CID at 8, the peer's CID at 16, the peer's subscription information from 24;
        // bytes 6..7 stay zero.
        Put64(m.data() + 8, own);
        Put64(m.data() + 16, p->llidPeerCid);
        std::memcpy(m.data() + 24, p->aucSubInfo, TRAS_SUBINFO_LEN);
        AppendLocked(pstBase, m.data(), kSubscribeLen);
        p->ucSubReq.store(2);
        p->tSubTime.store(tNow);
        COS_LOG_INFO(TRAS_LOGSTR, "Tras_Server Send Sub Zel %llu, Local Cid is %llu",
                     static_cast<unsigned long long>(p->llidPeerCid), static_cast<unsigned long long>(own));
    }
    return COS_OK;
}

uint32_t TrasServer_SendConnRequest(stru_TRAS_BASE *pstBase, uint64_t llidPeerCid, uint8_t ucNetType) {
    // Called from tunnel threads. Only an allocated link takes connect requests, and SendNow
    // appends and flushes under g_sendMutex.
    if (pstBase == nullptr || pstBase->enServerState.load() != EN_TRAS_SERVER_STATE_ALLOCTED) return COS_ERR;
    std::array<uint8_t, kConnReqLen> m{};
    PutHead(m.data(), kTypeConnReq, kConnReqLen);
    // Layout: net type at 6, UPnP mapped flag at 7, own CID at 8, peer CID at 16, external address
    // record at 24, local record at 40.
    m[6] = ucNetType;
    m[7] = pstBase->ucUpnpMapped.load();
    const uint64_t own = pstBase->llidCid.load();
    Put64(m.data() + 8, own);
    Put64(m.data() + 16, llidPeerCid);
    {
        CosLockGuard lock(&pstBase->hAddrMutex);
        PutAddr(m.data() + 24, pstBase->acUpnpExtIp, pstBase->usExtPort);
        PutAddr(m.data() + 40, pstBase->acLocalIp, pstBase->usListenPort);
    }
    COS_LOG_INFO(TRAS_LOGSTR, "Tras_Server Send Connect Request SrcCid: %llu, PeerCid: %llu, ConnFlag: %d",
                 static_cast<unsigned long long>(own), static_cast<unsigned long long>(llidPeerCid), ucNetType);
    return SendNow(pstBase, m.data(), kConnReqLen, false,
                   "Server Socket SendConnRequest Error, Server State goto EN_TRAS_SERVER_STATE_INTERUPT");
}

uint32_t TrasServer_SendTurnMsg(stru_TRAS_BASE *pstBase, uint8_t ucChannel, uint64_t llidPeerCid,
                                const uint8_t *pucData, uint32_t *puiLen) {
    if (pstBase == nullptr || pucData == nullptr || puiLen == nullptr) return COS_ERR_PARAM;
    if (pstBase->enServerState.load() != EN_TRAS_SERVER_STATE_ALLOCTED) return COS_ERR;
    const uint32_t n = *puiLen;
    // A payload that could never fit beside the head in one buffer is refused as a parameter
    // error.
    if (n > kBufLen - kTurnHeadLen) return COS_ERR_PARAM;
    std::lock_guard<std::mutex> lock(g_sendMutex);
    if (pstBase->pstSrvSendBuf == nullptr || Room(pstBase->pstSrvSendBuf) < kTurnHeadLen + n) {
        *puiLen = 0;  // no room now: the caller tries again later
        return COS_OK;
    }
    std::array<uint8_t, kTurnHeadLen> h{};
    // The head length is 24 + n: a 1000-byte payload needs 1024 bytes of room and carries 1024 in
    // its length field. Byte 6 is 1 on a streamer and byte 7 is the channel, followed by the own
    // and peer CIDs.
    PutHead(h.data(), kTypeTurn, kTurnHeadLen + n);
    h[6] = Streamer(pstBase) ? 1 : 0;
    h[7] = ucChannel;
    Put64(h.data() + 8, pstBase->llidCid.load());
    Put64(h.data() + 16, llidPeerCid);
    // Both appends run under one lock, so no other message can land between the head and its
    // payload, and the room check above makes both succeed. The data is only queued: Running
    // flushes it, and *puiLen stays n.
    AppendLocked(pstBase, h.data(), kTurnHeadLen);
    AppendLocked(pstBase, pucData, n);
    COS_LOG_INFO(TRAS_LOGSTR, "Tras_Server send turn msg to %llu", static_cast<unsigned long long>(llidPeerCid));
    return COS_OK;
}

// Only a peer already in the list is updated. None is created, and because FindLocked is used, its
// tLastUse is not refreshed. An unknown CID is logged, and the parser still consumes the message.
uint32_t TrasServer_ProcessInfoPubMsg(stru_TRAS_BASE *pstBase, const uint8_t *pucMsg, uint32_t) {
    const uint64_t cid = Get64(pucMsg + 8);
    CosLockGuard lock(&pstBase->hPeerMutex);
    stru_TRAS_PEER *p = TrasPeerInfo_FindLocked(pstBase, cid);
    if (p == nullptr) {
        COS_LOG_WARN(TRAS_LOGSTR, "TrasServer_ProcessInfoPubMsg Error, Cann't find the PeerCID %llu.",
                     static_cast<unsigned long long>(cid));
        return COS_ERR;
    }
    if (pucMsg[6] == 1) {
        // Kind 1: the LAN record at 48 is always taken, the external record at 32 only when byte
        // 64 is 1.
        p->ucExtAddrValid = pucMsg[64];
        TakeAddr(pucMsg + 48, p->acLanAddr, p->usLanPort, p->ucLanAddrState, p->ucLanAddrChg, p);
        if (pucMsg[64] == 1) TakeAddr(pucMsg + 32, p->acExtAddr, p->usExtPort, p->ucExtAddrState, p->ucExtAddrChg, p);
        COS_LOG_INFO(TRAS_LOGSTR, "PeerCid is %llu, Zel Info Pub P2P IP is %s peer localip %s start p2l flag %u ipchg flag %u\n",
                     static_cast<unsigned long long>(cid), p->acExtAddr, p->acLanAddr, p->ucExtAddrValid,
                     p->ucIpChgFlag.load());
        return COS_OK;
    }
    // Kind 2: byte 18 is the subscription state, byte 19 holds update bits OR'ed into the peer's,
    // byte 16 is the publication state.
    p->ucConnReqMark.store(0);
    switch (pucMsg[18]) {
    case 0:
        // Only a change to ONLINE raises ucStateEvent; the other states are stored without the
        // event.
        if (p->enSubState.load() != EN_TRAS_SUB_STATE_ONLINE) {
            p->enSubState.store(EN_TRAS_SUB_STATE_ONLINE);
            p->ucStateEvent.store(1, std::memory_order_release);
        }
        COS_LOG_INFO(TRAS_LOGSTR, " PeerCid is %llu, SubState is %d , EN_TRAS_SUB_STATE_ONLINE",
                     static_cast<unsigned long long>(cid), p->enSubState.load());
        break;
    case 1:
        p->enSubState.store(EN_TRAS_SUB_STATE_OFFLINE);
        // An offline peer's heartbeat interval is set to 2; a later vouched or unvouched lookup
        // sets it back to kPeerHbIntervalS.
        p->uiHbInterval.store(2);
        COS_LOG_INFO(TRAS_LOGSTR, " PeerCid is %llu, SubState is %d , EN_TRAS_SUB_STATE_OFFLINE",
                     static_cast<unsigned long long>(cid), p->enSubState.load());
        break;
    case 2:
        p->enSubState.store(EN_TRAS_SUB_STATE_UNKNOWN);
        COS_LOG_INFO(TRAS_LOGSTR, " PeerCid is %llu, SubState is %d , EN_TRAS_SUB_STATE_UNKNOWN",
                     static_cast<unsigned long long>(cid), p->enSubState.load());
        break;
    case 3:
        p->enSubState.store(EN_TRAS_SUB_STATE_WRONGSECRET);
        COS_LOG_INFO(TRAS_LOGSTR, " PeerCid is %llu, SubState is %d , EN_TRAS_SUB_STATE_ERRSECRET",
                     static_cast<unsigned long long>(cid), p->enSubState.load());
        break;
    default:
        break;
    }
    if (pucMsg[19] != 0) {
        p->ucUpdateBits.fetch_or(pucMsg[19]);
        p->ucUpdateEvent.store(1, std::memory_order_release);
        COS_LOG_INFO(TRAS_LOGSTR, "PeerCid is %llu, UpdateNotice State is %d, Update State %d",
                     static_cast<unsigned long long>(cid), pucMsg[19], p->ucUpdateBits.load());
    }
    p->ucPubState.store(pucMsg[16]);
    if (pucMsg[16] != 0) {
        p->ucPubEvent.store(1, std::memory_order_release);
        COS_LOG_INFO(TRAS_LOGSTR, "PeerCid is %llu, PubState is %d, Update State %d", static_cast<unsigned long long>(cid),
                     pucMsg[16], p->ucUpdateBits.load());
    }
    return COS_OK;
}

uint32_t TrasServer_OnConnCmd(stru_TRAS_BASE *pstBase, const uint8_t *pucMsg) {
    // Layout: viewer CID at 16, streamer CID at 24, connection id at 32, the relay's IPv4 bytes at
    // 40..43. Those bytes are put in an address record only so GetAddr can be reused.
    const uint64_t client = Get64(pucMsg + 16);
    const uint64_t streamer = Get64(pucMsg + 24);
    const uint64_t connId = Get64(pucMsg + 32);
    const uint64_t own = pstBase->llidCid.load();
    char relay[32];
    uint8_t relayRec[16] = {};
    relayRec[1] = 2;
    std::memcpy(relayRec + 4, pucMsg + 40, 4);
    uint16_t ignored = 0;
    GetAddr(relayRec, relay, &ignored);
    uint8_t chg = 0;
    // A command naming neither this streamer nor this viewer changes nothing and still returns OK.
    if (Streamer(pstBase) && streamer == own) {
        stru_TRAS_PEER *p = nullptr;
        uint32_t created = 0;
        // The vouched lookup may create the peer or evict an idle one to make room; a full list
        // with no victim refuses the command.
        if (TrasPeerInfo_FindAndCreate(client, &p, &created) != COS_OK || p == nullptr) return COS_ERR;
        // The server vouches for the viewer (it checked the viewer's
        // password): the service treats it as authenticated, also when its
        // own slot test came first.
        uint32_t auth = 0;
        uint32_t authTime = 0;
        // The visitor is registered and marked authenticated when the peer is new or the store
        // does not already report it authenticated; TrasPeer_VisitMutex serialises these store
        // updates.
        if (created || Mecf_GetAuthStatus(client, &auth, &authTime) != COS_OK || auth != 1) {
            std::lock_guard<std::mutex> visits(TrasPeer_VisitMutex());
            Mecf_AddVisitorKeyId(client, EN_MECF_SERVICE_TYPE_VIEWER);
            Mecf_SetAuthStatus(client, 1, static_cast<uint32_t>(Cos_Time()));
        }
        CosLockGuard lock(&pstBase->hPeerMutex);
        // FindAndCreate released hPeerMutex before returning, so the pointer is checked again
        // under the lock before any field is written.
        if (TrasPeerInfo_FindLocked(pstBase, client) != p) return COS_ERR;  // evicted meanwhile
        p->llidProxyConnId = connId;
        Cos_Vsnprintf(p->acProxyIp, sizeof(p->acProxyIp), "%s", relay);
        // On the streamer side the relay port is read from bytes 46..47, the LAN record from 64,
        // the ext-valid byte from 80 and the external record from 48.
        p->usProxyPort = Get16(pucMsg + 46);
        p->ucProxyReady.store(1);
        TakeAddr(pucMsg + 64, p->acLanAddr, p->usLanPort, p->ucLanAddrState, p->ucLanAddrChg, p);
        p->ucExtAddrValid = pucMsg[80];
        p->ucConnCmd.store(1, std::memory_order_release);
        if (pucMsg[80] == 1) TakeAddr(pucMsg + 48, p->acExtAddr, p->usExtPort, p->ucExtAddrState, p->ucExtAddrChg, p);
        chg = p->ucIpChgFlag.load();
    } else if (!Streamer(pstBase) && client == own) {
        CosLockGuard lock(&pstBase->hPeerMutex);
        // A viewer only updates a peer it already has; the relay port comes from bytes 44..45.
        stru_TRAS_PEER *p = TrasPeerInfo_FindLocked(pstBase, streamer);
        if (p != nullptr) {
            p->llidProxyConnId = connId;
            Cos_Vsnprintf(p->acProxyIp, sizeof(p->acProxyIp), "%s", relay);
            p->usProxyPort = Get16(pucMsg + 44);
            p->ucProxyReady.store(1);
            chg = p->ucIpChgFlag.load();
        }
    }
    COS_LOG_INFO(TRAS_LOGSTR, "TrasServer_OnConnCmd llidClientCid: %llu, llidZelCid: %llu, ProxyIP: %s pstPeer->uiIpchgFlag = %u\n",
                 static_cast<unsigned long long>(client), static_cast<unsigned long long>(streamer), relay, chg);
    return COS_OK;
}

uint32_t TrasServer_ParseServerMsg(stru_TRAS_BASE *pstBase) {
    if (pstBase == nullptr || pstBase->pstSrvRecvBuf == nullptr) return COS_ERR_PARAM;
    stru_TRAS_SOCKBUF *r = pstBase->pstSrvRecvBuf;
    // Example: the buffer holds 30 bytes, a 20-byte message and 10 bytes of one whose length field
    // says 40. The first is handled, usOffset moves to 20 and usLen to 10, and the call returns
    // COS_ERR to wait for more; ProcServRecv then moves those 10 bytes to the front.
    while (r->usLen > 0) {
        const uint8_t *m = r->aucData + r->usOffset;
        const uint32_t avail = r->usLen;
        // Fewer than 6 bytes is an incomplete head, not a fault: the bytes stay for the next
        // receive.
        if (avail < kHeadLen) {
            COS_LOG_DBG(TRAS_LOGSTR, "len err");
            return COS_ERR;
        }
        const uint16_t type = Get16(m);
        const uint32_t len = Get16(m + 4);
        // A length outside 6..kBufLen cannot be framed, so the rest of the buffer is thrown away
        // and the link dropped instead of searching for the next message.
        if (len < kHeadLen || len > kBufLen) {
            LogBadMsg("with a length outside 6..4096", type, len);
            ResetBuf(r);
            DropLink(pstBase, "bad server message length");
            return TRAS_SERVER_PARSE_DROPPED;
        }
        if (len > avail) {
            COS_LOG_DBG(TRAS_LOGSTR, "data len err");
            return COS_ERR;
        }
        if (Get16(m + 2) == kCheckValue) {
            const uint32_t least = LeastLen(type, m, len);
            if (len < least) {
                LogBadMsg("shorter than its type needs", type, len);
                ResetBuf(r);
                DropLink(pstBase, "short server message");
                return TRAS_SERVER_PARSE_DROPPED;
            }
            const uint16_t cls = type & kClassMask;
            if (cls == kClassHbAnswer) {
                pstBase->ucHbOutstanding.store(0, std::memory_order_release);
            } else if (cls == kClassTurn) {
                // TrasPeerInfo_Find takes hPeerMutex and refreshes the peer's tLastUse. The
                // payload after the 24-byte head goes to the peer's channels, and a relayed
                // message for an unknown CID is dropped.
                stru_TRAS_PEER *p = TrasPeerInfo_Find(Get64(m + 8));
                if (p != nullptr) TrasChannel_ParseMsg(p, m + kTurnHeadLen, len - kTurnHeadLen);
            } else if (cls == kClassAnswer) {
                OnAnswer(pstBase, m, type & 0xF);
            } else if (cls == kClassPeerPub && least != 0) {
                TrasServer_ProcessInfoPubMsg(pstBase, m, len);
            } else if (cls == kClassConnCmd && least != 0) {
                TrasServer_OnConnCmd(pstBase, m);
            } else if (cls == kClassPeerPub) {
                LogBadMsg("a peer publication of an unknown kind, skipped", type, len);
            }
        } else {
            LogBadMsg("with a wrong check value, skipped", type, len);
        }
        // Every message that does not drop the link, whether handled or skipped, is consumed by
        // its own length field.
        r->usOffset = static_cast<uint16_t>(r->usOffset + len);
        r->usLen = static_cast<uint16_t>(r->usLen - len);
    }
    // Everything was consumed, so the window returns to the start.
    ResetBuf(r);
    return COS_OK;
}

uint32_t TrasServer_ProcServRecv(stru_TRAS_BASE *pstBase, int64_t) {
    if (pstBase == nullptr || pstBase->pstSrvRecvBuf == nullptr) return COS_ERR;
    stru_TRAS_SOCKBUF *r = pstBase->pstSrvRecvBuf;
    // Compacting first makes Room the whole space after the waiting bytes.
    if (r->usOffset != 0 && r->usLen != 0) {
        std::memmove(r->aucData, r->aucData + r->usOffset, r->usLen);
        r->usOffset = 0;
    }
    uint32_t len = Room(r);
    COS_BOOL closed = COS_FALSE;
    const uint32_t ret = Cos_SocketRecv(pstBase->iSrvSock.load(), r->aucData + r->usOffset + r->usLen, &len, &closed);
    // A receive error or an orderly close drops the link: the socket is closed, the receive buffer
    // emptied, and the state set to INTERUPT with its event.
    if (ret != COS_OK || (len == 0 && closed)) {
        TrasBase_CloseSock(pstBase->iSrvSock);
        pstBase->ucSrvConnected.store(0);
        ResetBuf(r);
        SetState(pstBase, EN_TRAS_SERVER_STATE_INTERUPT, true);
        return COS_ERR;
    }
    if (len == 0) {
        COS_LOG_DBG(TRAS_LOGSTR, "recv data len ==0 ");
        return COS_OK;
    }
    r->usLen = static_cast<uint16_t>(r->usLen + len);
    TrasServer_ParseServerMsg(pstBase);
    // Leftover bytes of an incomplete message move to the front. Since no accepted length exceeds
    // kBufLen, the whole message fits once it arrives.
    if (r->usLen != 0 && r->usOffset != 0) {
        std::memmove(r->aucData, r->aucData + r->usOffset, r->usLen);
        r->usOffset = 0;
    }
    return COS_OK;
}

namespace {

// INIT: the comm address into host and port; false while there is none.
bool TakeCommAddr(stru_TRAS_BASE *b) {
    // The store hands out its own text, which its setters rewrite under the
    // store's lock: copy it out under that lock.
    char text[MECF_ADDR_LEN] = {};
    Mecf_Lock();
    const char *addr = Mecf_ParamGet_CommAddr(MECF_KEYID_OWNER);
    if (addr != nullptr) Cos_Vsnprintf(text, sizeof(text), "%s", addr);
    Mecf_UnLock();
    if (text[0] == '\0') return false;
    // Text after the first colon is the port; with no colon the role's fixed comm port is used.
    char *colon = std::strchr(text, ':');
    if (colon != nullptr) {
        *colon = '\0';
        b->usSrvPort = static_cast<uint16_t>(std::atoi(colon + 1));
    } else {
        b->usSrvPort = Streamer(b) ? kStreamerCommPort : kViewerCommPort;
    }
    Cos_Vsnprintf(b->acSrvHost, sizeof(b->acSrvHost), "%s", text);
    return true;
}

void StepTimeout(stru_TRAS_BASE *b, int64_t now) {
    // Example: a step entered at t=100 times out at the first pass with now of 117 or later, and
    // the fail count rises.
    if (now - b->tSrvStateTime.load() > kStepTimeoutS) {
        SetState(b, EN_TRAS_SERVER_STATE_TIMEOUT, true);
        b->ucConnFailNum.fetch_add(1);
    }
}

// A register or allocate answer: 1 accepted, 2 refused, 0 none yet (the
// step times out). Entering ALLOCTED starts the heartbeat spacing.
void AwaitAnswer(stru_TRAS_BASE *b, uint8_t result, uint8_t okState, uint8_t errState, int64_t now) {
    if (result == 2) {
        SetState(b, errState, true);
    } else if (result == 1) {
        // From here tSrvStateTime serves as Running's heartbeat clock.
        if (okState == EN_TRAS_SERVER_STATE_ALLOCTED) b->tSrvStateTime.store(now);
        SetState(b, okState, true);
    } else {
        StepTimeout(b, now);
    }
}

void Running(stru_TRAS_BASE *b, int64_t now) {
    const bool streamer = Streamer(b);
    // Heartbeat spacing is more than 10 s on a streamer, and more than 60 s on a viewer or when
    // the heart type is 1.
    int64_t interval = streamer ? kPubIntervalS : kSubIntervalS;
    if (b->ucHeartType.load() == 1) interval = kSubIntervalS;
    if (streamer) {
        TrasServer_SendInfoPubRequest(b);
    } else {
        TrasServer_SendSubZelRequest(b, now);
    }
    // A heartbeat marked due in an earlier pass is sent now, and SendNow flushes the publications
    // or subscriptions queued just above along with it. A failed send has already moved the state
    // to INTERUPT.
    if (b->ucHbDue.exchange(0) == 1) {
        if (TrasServer_SendHeartBeatRequest(b) != COS_OK) return;
        b->ucHbOutstanding.fetch_add(1);
    }
    // Six unanswered heartbeats, each sent more than one spacing apart, end the link. TIMEOUT is
    // stored directly, so no state event is raised.
    if (b->ucHbOutstanding.load() >= kHbMissMax) {
        b->enServerState.store(EN_TRAS_SERVER_STATE_TIMEOUT, std::memory_order_release);
        COS_LOG_WARN(TRAS_LOGSTR, "GOTO SERVER_STATUS: %s", TrasServer_StateName(EN_TRAS_SERVER_STATE_TIMEOUT));
        return;
    }
    bool pending = false;
    {
        std::lock_guard<std::mutex> lock(g_sendMutex);
        pending = b->pstSrvSendBuf != nullptr && b->pstSrvSendBuf->usLen != 0;
    }
    // Whatever is still queued, including relayed data appended by other threads, is flushed every
    // pass.
    if (pending && TrasServer_SendBuffer(b) != COS_OK) {
        SetState(b, EN_TRAS_SERVER_STATE_INTERUPT, true);
        COS_LOG_ERR(TRAS_LOGSTR,
                    "Server Socket SendBuffer Error! ServerState goto EN_TRAS_SERVER_STATE_INTERUPT");
        return;
    }
    // The due flag is set here and acted on at the next pass.
    if (now - b->tSrvStateTime.load() > interval) {
        b->ucHbDue.store(1);
        b->tSrvStateTime.store(now);
    }
    if (b->iSrvSock.load() == COS_INVALID_SOCKET) {
        SetState(b, EN_TRAS_SERVER_STATE_INTERUPT, true);
        return;
    }
    // A pass that got this far counts as a working link and clears the connect-failure count.
    b->ucConnFailNum.store(0);
}

}  // namespace

uint32_t TrasServer_ProcState(stru_TRAS_BASE *pstBase, int64_t tNow) {
    if (pstBase == nullptr) return COS_ERR;
    stru_TRAS_BASE *b = pstBase;
    switch (b->enServerState.load()) {
    // INIT waits, with the socket closed, until a comm address is available. It then clears the
    // link flags and heartbeat counters, marks both publications due and empties the receive
    // buffer.
    case EN_TRAS_SERVER_STATE_INIT:
        TrasBase_CloseSock(b->iSrvSock);
        if (!TakeCommAddr(b)) break;
        b->ucHbOutstanding.store(0);
        b->ucHbDue.store(0);
        b->ucSrvConnected.store(0);
        b->ucSrvConnecting.store(0);
        b->ucAllocResult.store(0);
        b->ucInfoPubState.store(1);
        b->ucStatePubState.store(1);
        ResetBuf(b->pstSrvRecvBuf);
        SetState(b, EN_TRAS_SERVER_STATE_STARTCONN, true);
        break;
    case EN_TRAS_SERVER_STATE_STARTCONN:
        // A failed start counts as a connect failure; a connect still pending goes to CONNECTING
        // with its timer started.
        if (TrasServer_Connect(b, tNow) != COS_OK) {
            b->ucConnFailNum.fetch_add(1);
            SetState(b, EN_TRAS_SERVER_STATE_CONNERR, true);
        } else if (b->ucSrvConnected.load() == 1) {
            SetState(b, EN_TRAS_SERVER_STATE_CONNECTED, true);
        } else {
            b->tSrvStateTime.store(tNow);
            SetState(b, EN_TRAS_SERVER_STATE_CONNECTING, true);
        }
        break;
    case EN_TRAS_SERVER_STATE_CONNECTING:
        if (b->ucSrvConnected.load() == 2) {
            b->ucConnFailNum.fetch_add(1);
            SetState(b, EN_TRAS_SERVER_STATE_CONNERR, true);
        } else if (b->ucSrvConnected.load() == 1) {
            SetState(b, EN_TRAS_SERVER_STATE_CONNECTED, true);
        } else {
            StepTimeout(b, tNow);
        }
        break;
    // The send buffer is emptied under g_sendMutex because other threads append to it. A base that
    // already has a CID skips registration and allocates at once; otherwise the register result is
    // cleared first so a stale answer is not read as this one's.
    case EN_TRAS_SERVER_STATE_CONNECTED: {
        {
            std::lock_guard<std::mutex> lock(g_sendMutex);
            ResetBuf(b->pstSrvSendBuf);
        }
        b->tSrvStateTime.store(tNow);
        if (b->llidCid.load() != 0) {
            SetState(b, EN_TRAS_SERVER_STATE_ALLOCING, true);
            TrasServer_SendAllocateRequest(b);
        } else {
            b->ucRegisterResult.store(0);
            SetState(b, EN_TRAS_SERVER_STATE_REGISTING, true);
            TrasServer_SendRegisterRequest(b);
        }
        break;
    }
    case EN_TRAS_SERVER_STATE_REGISTING:
        AwaitAnswer(b, b->ucRegisterResult.load(), EN_TRAS_SERVER_STATE_REGISTED, EN_TRAS_SERVER_STATE_REGISTERR, tNow);
        break;
    case EN_TRAS_SERVER_STATE_REGISTED:
        b->tSrvStateTime.store(tNow);
        SetState(b, EN_TRAS_SERVER_STATE_ALLOCING, true);
        TrasServer_SendAllocateRequest(b);
        break;
    case EN_TRAS_SERVER_STATE_ALLOCING:
        AwaitAnswer(b, b->ucAllocResult.load(), EN_TRAS_SERVER_STATE_ALLOCTED, EN_TRAS_SERVER_STATE_ALLOCERR, tNow);
        break;
    case EN_TRAS_SERVER_STATE_ALLOCTED:
        Running(b, tNow);
        break;
    // Error states return to INIT without an event, and INIT reconnects on the following passes.
    case EN_TRAS_SERVER_STATE_CONNERR:
    case EN_TRAS_SERVER_STATE_REGISTERR:
    case EN_TRAS_SERVER_STATE_ALLOCERR:
        SetState(b, EN_TRAS_SERVER_STATE_INIT, false);
        break;
    case EN_TRAS_SERVER_STATE_INTERUPT:
    case EN_TRAS_SERVER_STATE_TIMEOUT:
        // A viewer sets every subscription that had been requested back to due (1), so all are
        // sent again once the new link is allocated.
        if (!Streamer(b)) {
            CosLockGuard lock(&b->hPeerMutex);
            stru_COS_LIST_ITER it{};
            for (auto *p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopHead(&b->stPeerList, &it)); p != nullptr;
                 p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopNext(&b->stPeerList, &it))) {
                if (p->ucSubReq.load() != 0) p->ucSubReq.store(1);
            }
        }
        TrasBase_CloseSock(b->iSrvSock);
        SetState(b, EN_TRAS_SERVER_STATE_INIT, false);
        break;
    default:
        SetState(b, EN_TRAS_SERVER_STATE_INIT, false);
        break;
    }
    return COS_OK;
}
