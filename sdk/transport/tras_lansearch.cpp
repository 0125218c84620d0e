// LAN search: the search socket (a streamer hears searches on the LAN listen
// port, a viewer answers on the reply port), the viewer's search, the
// streamer's answer, and the peer records of what was found.
//
// Threads and locks: all of it runs on the flow thread; searches and answers
// use short-lived sockets. Peer fields are written under hPeerMutex; the
// listen port is read under hAddrMutex. Packets come from anyone on the LAN:
// only whole 64-byte packets are read, the name is copied as at most 31
// bytes and terminated; a streamer makes or changes no peer by a search and
// a viewer's finds are bounded apart as unvouched peers (a refused record
// still gets its answer). Dropped-packet lines are limited to one a minute.
#include <array>
#include <cstring>
#include <mutex>

#include "cos_inet.h"
#include "cos_log.h"
#include "cos_str.h"
#include "mecf.h"
#include "tras_base.h"
#include "tras_int.h"

namespace {

constexpr uint32_t kPacketLen = 64;
constexpr uint8_t kTypeSearch = 1;
constexpr uint8_t kTypeAnswer = 16;
constexpr uint32_t kNameOff = 24;
constexpr uint32_t kNameLen = 32;  // 31 characters and the end mark
constexpr uint32_t kCidOff = 56;
constexpr int64_t kDropLogEveryS = 60;

using Packet = std::array<uint8_t, kPacketLen>;

stru_TRAS_DEPLOY_CFG Deploy() {
    stru_TRAS_DEPLOY_CFG c;
    Tras_GetDeployCfg(&c);
    return c;
}

// One line a minute for each kind of drop: each kind keeps its own time, so
// a failing broadcast does not silence the short-packet line.
struct DropLog {
    std::mutex mu;
    int64_t last = -kDropLogEveryS;
};

void LogDrop(DropLog &d, const char *text) {
    const int64_t now = Tras_GetMonoSec();
    std::lock_guard<std::mutex> lock(d.mu);
    if (now - d.last < kDropLogEveryS) return;
    d.last = now;
    COS_LOG_WARN(TRAS_LOGSTR, "%s", text);
}

DropLog g_broadcastDrop;
DropLog g_shortDrop;

Packet Build(stru_TRAS_BASE *b, uint8_t type, const char *name) {
    Packet p{};
    p[0] = type;
    uint32_t os = 0;
    Mecf_ParamGet_OsType(MECF_KEYID_OWNER, &os);
    p[1] = static_cast<uint8_t>(os);
    uint16_t port = 0;
    {
        CosLockGuard lock(&b->hAddrMutex);
        port = b->usListenPort;
    }
    p[2] = static_cast<uint8_t>(port >> 8);
    p[3] = static_cast<uint8_t>(port);
    if (name != nullptr) std::memcpy(p.data() + kNameOff, name, strnlen(name, kNameLen - 1));
    uint64_t cid = b->llidCid.load();
    for (int i = 7; i >= 0; --i, cid >>= 8) p[kCidOff + i] = static_cast<uint8_t>(cid);
    return p;
}

// Sends one packet to ip:port from a fresh UDP socket.
uint32_t SendTo(const Packet &p, const char *ip, uint16_t port) {
    stru_COS_INET_ADDR to{};
    to.usType = EN_CINET_TYPE_IPV4;
    to.usPort = port;
    uint32_t addr = 0;
    if (Cos_InetAddr(ip, &addr) != COS_OK) return COS_ERR;
    std::memcpy(to.aucAddr, &addr, 4);
    COS_SOCKET sock = COS_INVALID_SOCKET;
    if (Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_UDP, 1, 0, nullptr, &sock) != COS_OK) return COS_ERR;
    // the search goes to the broadcast address, which the system refuses
    // without this option; a unicast answer is unaffected by it
    Cos_SocketSetOptBroadcast(sock, 1);
    uint32_t len = kPacketLen;
    COS_BOOL closed = COS_FALSE;
    COS_BOOL wait = COS_FALSE;
    const uint32_t ret = Cos_SocketSendTo(sock, &to, p.data(), &len, &closed, &wait);
    Cos_SocketClose(sock);
    return ret;
}

}  // namespace

uint32_t TrasLanSearch_Listen() {
    stru_TRAS_BASE *b = TrasBase_Get();
    if (b == nullptr) {
        COS_LOG_ERR(TRAS_LOGSTR, "pstBase is NULL.");
        return COS_ERR;
    }
    if (b->ucNetType.load() == 1) {
        COS_LOG_INFO(TRAS_LOGSTR, "pstBase NetType is IPV6.");
        return COS_OK;
    }
    const stru_TRAS_DEPLOY_CFG cfg = Deploy();
    const uint16_t port = b->ucBaseType == EN_TRAS_BASE_STREAMER ? cfg.usLanListenPort : cfg.usLanReplyPort;
    COS_SOCKET sock = COS_INVALID_SOCKET;
    if (Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_UDP, 1, 1, nullptr, &sock) != COS_OK) {
        COS_LOG_ERR(TRAS_LOGSTR, "Open Search Socket Error.");
        return COS_ERR;
    }
    stru_COS_INET_ADDR any{};
    any.usType = EN_CINET_TYPE_IPV4;
    any.usPort = port;
    if (Cos_SocketBind(sock, &any) != COS_OK) {
        COS_LOG_ERR(TRAS_LOGSTR, "Bind Search Socket Error. Port is %u", port);
        Cos_SocketClose(sock);
        b->ucLanListenState.store(2, std::memory_order_release);
        return COS_ERR;
    }
    b->iLanSock.store(sock, std::memory_order_release);
    return COS_OK;
}

uint32_t TrasLansearch_StartSearch() {
    stru_TRAS_BASE *b = TrasBase_Get();
    if (b == nullptr) return COS_ERR;
    if (b->ucNetType.load() == 1 || b->ucBaseType == EN_TRAS_BASE_STREAMER) {
        COS_LOG_INFO(TRAS_LOGSTR, "IPV6 and zel Not Search.");
        return COS_OK;
    }
    const char *user = nullptr;
    const char *pwd = nullptr;
    Mecf_ParamGet_User(MECF_KEYID_OWNER, &user, &pwd);
    const Packet p = Build(b, kTypeSearch, user);
    const stru_TRAS_DEPLOY_CFG cfg = Deploy();
    char peer[TRAS_HOST_LEN];
    {
        CosLockGuard lock(&b->hAddrMutex);
        Cos_Vsnprintf(peer, sizeof(peer), "%s", b->acLanPeerIp);
    }
    if (peer[0] != '\0') {
        SendTo(p, peer, cfg.usLanListenPort);
        COS_LOG_INFO(TRAS_LOGSTR, "send to peer ip is %s len %u  \n", peer, kPacketLen);
    }
    // A broadcast address that does not parse or that the system refuses
    // fails here and is logged once a minute.
    if (SendTo(p, cfg.acLanBroadcast, cfg.usLanListenPort) != COS_OK) {
        LogDrop(g_broadcastDrop, "lan search broadcast not sent");
    }
    COS_LOG_INFO(TRAS_LOGSTR, " Start Search \n");
    return COS_OK;
}

uint32_t TrasLanSearch_SendReply(const char *pucAddr) {
    stru_TRAS_BASE *b = TrasBase_Get();
    if (b == nullptr || pucAddr == nullptr) return COS_ERR;
    const Packet p = Build(b, kTypeAnswer, Mecf_ParamGet_DevName(MECF_KEYID_OWNER));
    const stru_TRAS_DEPLOY_CFG cfg = Deploy();
    return SendTo(p, pucAddr, b->ucBaseType == EN_TRAS_BASE_STREAMER ? cfg.usLanReplyPort : cfg.usLanListenPort);
}

uint32_t TrasBase_ProcLanSearch(uint64_t llidPeerCid, const char *pucName, uint8_t ucOsType, const char *pucAddr,
                                uint16_t usPort) {
    stru_TRAS_BASE *b = TrasBase_Get();
    if (b == nullptr || pucName == nullptr || pucAddr == nullptr) return COS_ERR;
    if (llidPeerCid == b->llidCid.load()) return COS_OK;
    COS_LOG_INFO(TRAS_LOGSTR, "lan search find cid is %llu ", static_cast<unsigned long long>(llidPeerCid));
    // Anyone on the LAN can send these packets with any CID. A streamer
    // answers a search but makes or changes no peer by it (the viewer comes
    // to it; a made-up CID must not fill its table nor point a known peer's
    // tunnel elsewhere); a viewer's finds are peers nobody vouched for,
    // bounded apart.
    if (b->ucBaseType == EN_TRAS_BASE_STREAMER) return COS_OK;
    stru_TRAS_PEER *found = nullptr;
    uint32_t created = 0;
    if (TrasPeerInfo_FindAndCreateUnvouched(llidPeerCid, &found, &created) != COS_OK || found == nullptr) {
        return COS_ERR;
    }
    CosLockGuard lock(&b->hPeerMutex);
    stru_TRAS_PEER *p = TrasPeerInfo_FindLocked(b, llidPeerCid);
    if (p == nullptr) return COS_ERR;  // evicted meanwhile
    p->ucLanFound.store(1, std::memory_order_release);
    if (Cos_StrCmp(p->acLanAddr, pucAddr) != 0 || p->usLanPort != usPort) {
        Cos_Vsnprintf(p->acLanAddr, sizeof(p->acLanAddr), "%s", pucAddr);
        p->usLanPort = usPort;
        p->ucLanAddrState.store(1);
    } else if (p->ucLanAddrState.load() > 2) {
        p->ucLanAddrState.store(1);
    }
    Cos_Vsnprintf(p->acName, sizeof(p->acName), "%s", pucName);
    p->ucOsType.store(ucOsType);
    return COS_OK;
}

uint32_t TrasLanSearch_ProcRecv(stru_TRAS_BASE *pstBase) {
    if (pstBase == nullptr) return COS_ERR;
    Packet p{};
    stru_COS_INET_ADDR from{};
    uint32_t len = kPacketLen;
    if (Cos_SocketRecvFrom(pstBase->iLanSock.load(), &from, p.data(), &len) != COS_OK) {
        TrasBase_CloseSock(pstBase->iLanSock);
        pstBase->ucLanListenState.store(1, std::memory_order_release);
        return COS_ERR;
    }
    if (len < kPacketLen) {
        LogDrop(g_shortDrop, "Broadcast recv packet too little.");
        return COS_ERR;
    }
    char name[kNameLen] = {};
    std::memcpy(name, p.data() + kNameOff, kNameLen - 1);
    uint64_t cid = 0;
    for (uint32_t i = 0; i < 8; ++i) cid = cid << 8 | p[kCidOff + i];
    char addr[COS_INET_TEXT_LEN] = {};
    Cos_InetAddrNtop(EN_CINET_TYPE_IPV4, from.aucAddr, addr, sizeof(addr));
    const uint16_t port = static_cast<uint16_t>(p[2] << 8 | p[3]);
    TrasBase_ProcLanSearch(cid, name, p[1], addr, port);
    if (p[0] == kTypeSearch) TrasLanSearch_SendReply(addr);
    COS_LOG_INFO(TRAS_LOGSTR, "Broadcast recv  peercid is %llu msgtype %u", static_cast<unsigned long long>(cid), p[0]);
    return COS_OK;
}
