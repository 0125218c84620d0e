// Loopback double of the transport's configuration channel, shared by the
// tests and the store tool: registered in the store's neighbour table in
// place of the transport. A send is one UDP datagram on 127.0.0.1 to the
// port set for the peer's CID, holding the sender's CID (8 bytes, little
// endian) and then the data; the receive thread "TunnelRecvThread" hands
// every datagram to the registered callback as (sender CID, data, length,
// NULL). A python3 peer speaks the same datagrams.
//
// One channel per process (the transport's callbacks carry no context).
#pragma once

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "cos_inet.h"
#include "cos_thread.h"
#include "mecf_int.h"

namespace mecf_cfgchan {

constexpr uint32_t kHeadLen = 8;
constexpr uint32_t kDatagramMax = 65507;

struct Channel {
    std::mutex mu;
    std::map<uint64_t, uint16_t> ports;  // peer CID -> port
    uint64_t ownCid = 0;
    uint16_t port = 0;
    std::atomic<COS_SOCKET> sock{COS_INVALID_SOCKET};
    std::atomic<bool> stop{false};
    std::atomic<bool> exited{false};  // set by the receive thread as it returns
    std::atomic<PFUN_MECF_CFG_CHANNEL> recv{nullptr};
    std::atomic<uint32_t> sent{0};
    std::atomic<uint32_t> failed{0};
    COS_THREAD thread = nullptr;
};

inline Channel &Chan() {
    static Channel c;
    return c;
}

inline stru_COS_INET_ADDR Loopback(uint16_t port) {
    stru_COS_INET_ADDR a{};
    a.usType = EN_CINET_TYPE_IPV4;
    a.usPort = port;
    uint32_t addr = 0;
    Cos_InetAddr("127.0.0.1", &addr);
    memcpy(a.aucAddr, &addr, 4);
    return a;
}

inline uint32_t SendRaw(uint16_t port, uint64_t fromCid, const unsigned char *data, uint32_t len) {
    Channel &c = Chan();
    if (len > kDatagramMax - kHeadLen) return COS_ERR;
    std::vector<unsigned char> d(kHeadLen + len);
    for (uint32_t i = 0; i < kHeadLen; ++i) d[i] = static_cast<unsigned char>(fromCid >> (8 * i));
    if (len != 0) memcpy(d.data() + kHeadLen, data, len);
    const stru_COS_INET_ADDR to = Loopback(port);
    uint32_t n = static_cast<uint32_t>(d.size());
    COS_BOOL closed = COS_FALSE;
    COS_BOOL wait = COS_FALSE;
    return Cos_SocketSendTo(c.sock.load(), &to, d.data(), &n, &closed, &wait);
}

inline uint32_t Send(uint64_t ullPeerCid, const unsigned char *pucData, uint32_t *puiLen, uint64_t /*flags*/) {
    Channel &c = Chan();
    if (pucData == nullptr || puiLen == nullptr) return COS_ERR;
    uint16_t port = 0;
    uint64_t own = 0;
    {
        std::lock_guard<std::mutex> lock(c.mu);
        auto it = c.ports.find(ullPeerCid);
        if (it != c.ports.end()) port = it->second;
        own = c.ownCid;
    }
    if (own == 0) own = Mecf_ParamGet_Cid();  // the store's own CID, as the transport would send it
    if (port == 0 || c.sock.load() == COS_INVALID_SOCKET || SendRaw(port, own, pucData, *puiLen) != COS_OK) {
        ++c.failed;
        return COS_ERR;
    }
    ++c.sent;
    return COS_OK;
}

inline uint32_t SetCallback(PFUN_MECF_CFG_CHANNEL pfunRecv) {
    Chan().recv.store(pfunRecv);
    return COS_OK;
}

inline uint32_t RecvThread(void *) {
    Channel &c = Chan();
    std::vector<unsigned char> buf(kDatagramMax);
    while (!c.stop.load()) {
        uint32_t len = static_cast<uint32_t>(buf.size());
        stru_COS_INET_ADDR from{};
        if (Cos_SocketRecvFrom(c.sock.load(), &from, buf.data(), &len) != COS_OK) continue;  // time-out
        if (c.stop.load() || len < kHeadLen) continue;
        uint64_t cid = 0;
        for (uint32_t i = 0; i < kHeadLen; ++i) cid |= static_cast<uint64_t>(buf[i]) << (8 * i);
        if (PFUN_MECF_CFG_CHANNEL f = c.recv.load()) {
            f(cid, buf.data() + kHeadLen, static_cast<int32_t>(len - kHeadLen), nullptr);
        }
    }
    c.exited.store(true, std::memory_order_release);
    return 0;
}

inline const stru_MECF_EXT_FUNCS &Table() {
    static stru_MECF_EXT_FUNCS t;
    t.Tras_SendCfgChannelData = &Send;
    t.Tras_SetCfgChannelCallback = &SetCallback;
    return t;
}

// Binds 127.0.0.1:port (0: a free one; the bound port is returned through
// pusPort), sends as ullOwnCid (0: the store's own CID), starts the
// receive thread and registers the two operations.
inline uint32_t Start(uint64_t ullOwnCid, uint16_t *pusPort) {
    Channel &c = Chan();
    if (c.sock.load() != COS_INVALID_SOCKET) return COS_ERR;
    const stru_COS_INET_ADDR local = Loopback(pusPort != nullptr ? *pusPort : 0);
    COS_SOCKET s = COS_INVALID_SOCKET;
    if (Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_UDP, 1, 0, nullptr, &s) != COS_OK) return COS_ERR;
    if (Cos_SocketBind(s, &local) != COS_OK) {
        Cos_SocketClose(s);
        return COS_ERR;
    }
    Cos_SocketSetRecvTimeOut(s, 1);
    stru_COS_INET_ADDR bound{};
    Cos_SocketGetLocalIp(s, &bound);
    {
        std::lock_guard<std::mutex> lock(c.mu);
        c.ownCid = ullOwnCid;
        c.port = bound.usPort;
    }
    if (pusPort != nullptr) *pusPort = bound.usPort;
    c.stop.store(false);
    c.exited.store(false);
    c.sock.store(s);
    if (Cos_ThreadCreate("TunnelRecvThread", EN_COS_THREAD_PRIO_NORMAL, COS_THREAD_STACK_DEFAULT, &RecvThread, nullptr,
                         nullptr, &c.thread) != COS_OK) {
        c.sock.store(COS_INVALID_SOCKET);
        Cos_SocketClose(s);
        return COS_ERR;
    }
    Mecf_SetExtFuncs(&Table());
    return COS_OK;
}

inline void SetPeer(uint64_t ullCid, uint16_t usPort) {
    Channel &c = Chan();
    std::lock_guard<std::mutex> lock(c.mu);
    c.ports[ullCid] = usPort;
}

inline void SetOwnCid(uint64_t ullCid) {
    Channel &c = Chan();
    std::lock_guard<std::mutex> lock(c.mu);
    c.ownCid = ullCid;
}

// Unregisters, wakes and waits out the receive thread, closes the socket.
inline void Stop() {
    Channel &c = Chan();
    Mecf_ClearExtFuncs(&Table());
    c.recv.store(nullptr);
    if (c.sock.load() == COS_INVALID_SOCKET) return;
    c.stop.store(true);
    SendRaw(c.port, 0, nullptr, 0);  // wakes the receive
    if (c.thread != nullptr) {
        Cos_ThreadDelete(c.thread);
        // The delete gives up after a few seconds on a busy machine; the
        // socket may only close once the thread has left its receive.
        for (int i = 0; i < 6000 && !c.exited.load(std::memory_order_acquire); ++i) Cos_Sleep(10);
    }
    c.thread = nullptr;
    Cos_SocketClose(c.sock.exchange(COS_INVALID_SOCKET));
    std::lock_guard<std::mutex> lock(c.mu);
    c.ports.clear();
}

}  // namespace mecf_cfgchan
