// Sockets and addresses: the inet function table and the portable
// Cos_Inet* / Cos_Socket* functions over it.
//
// Every system call of the network side sits behind one slot of the 42-slot
// table stru_COS_INET_FUNS, filled by LoadInetSys (cos_inet_sys.cpp) with the
// BSD-socket functions Cios_*. The portable functions (cos_inet.cpp) check
// their arguments, call one slot and turn a slot failure (the system error
// number) into 1 with the "call fun:(%s) err<%d>" line. Slots are atomic so a
// test can swap one while SDK threads run (tests/support/cos_slot.h).
//
// No locks are held by these functions. Sockets and descriptor sets belong to
// their callers; a caller serialises the sends of one socket. The texts
// returned by the Ntoa/Mactoa functions come from a ring of 40 buffers kept
// per thread: a text stays valid until the same thread takes 40 more.
// The error filter (Cos_SocketErrFilterToLog) keeps two counters under a lock.
// Failures that can repeat in a loop (open, select, accept, send, receive)
// write a few lines a second at most, with the count of those left out; an
// accept with nothing pending logs nothing.
#pragma once

#include <atomic>
#include <cstdint>

#include "cos_types.h"

// Socket descriptor; -1 is none.
using COS_SOCKET = int32_t;
constexpr COS_SOCKET COS_INVALID_SOCKET = -1;

enum EN_COS_INET_TYPE : uint16_t {
    EN_CINET_TYPE_IPV4 = 0,
    EN_CINET_TYPE_IPV6 = 1,
};

enum EN_COS_SOCK_TYPE : uint32_t {
    EN_COS_SOCK_UDP = 0,
    EN_COS_SOCK_TCP = 1,
};

constexpr uint32_t COS_INET_ADDR_LEN = 16;
constexpr uint32_t COS_INET_IPARRAY_MAX = 128;
constexpr uint32_t COS_INET_TEXT_LEN = 64;     // ring buffers, MAC texts
constexpr uint32_t COS_INET_DEVNAME_LEN = 1024;
constexpr uint32_t COS_INET_FDSET_BITS = 1024;  // descriptors held in the select layout
constexpr uint32_t COS_INET_FD_MAX = 1u << 20;   // a set takes descriptors 0..FD_MAX-1

// Address record: the port in host order, the address in network order (IPv4
// in the first 4 bytes, the rest zero; IPv6 in all 16).
struct stru_COS_INET_ADDR {
    uint16_t usType;  // EN_COS_INET_TYPE
    uint16_t usPort;
    uint8_t aucAddr[COS_INET_ADDR_LEN];
};

// Up to 128 addresses; further addresses are not taken. Ports are 0.
struct stru_COS_INET_IPARRAY {
    uint32_t uiCount;
    stru_COS_INET_ADDR astIps[COS_INET_IPARRAY_MAX];
};

// Handle of a descriptor set: descriptors 0..1023 laid out as the system's
// select set, higher ones kept past them (the set grows on demand).
using COS_FDSET = void *;

// Inet table: 42 slots. Slot functions return 0 on success; most socket
// slots return the system error number on failure.
struct stru_COS_INET_FUNS {
    std::atomic<uint32_t (*)()> pfunInit;                                   // 0 ignores SIGPIPE
    std::atomic<uint32_t (*)()> pfunDeInit;                                 // 1
    std::atomic<uint32_t (*)(const char *, uint32_t *)> pfunInetAddr;       // 2 dotted text
    std::atomic<uint32_t (*)(uint32_t)> pfunHtonl;                          // 3
    std::atomic<uint32_t (*)(uint32_t)> pfunNtohl;                          // 4
    std::atomic<uint16_t (*)(uint16_t)> pfunHtons;                          // 5
    std::atomic<uint16_t (*)(uint16_t)> pfunNtohs;                          // 6
    std::atomic<uint32_t (*)(COS_FDSET *)> pfunFDCreate;                    // 7 cleared
    std::atomic<uint32_t (*)(COS_FDSET)> pfunFDFree;                        // 8
    std::atomic<uint32_t (*)(COS_FDSET, COS_FDSET)> pfunFDCopy;             // 9 (dst, src)
    std::atomic<uint32_t (*)(COS_FDSET)> pfunFDZero;                        // 10
    std::atomic<uint32_t (*)(COS_SOCKET, COS_FDSET)> pfunFDSet;             // 11
    std::atomic<uint32_t (*)(COS_SOCKET, COS_FDSET)> pfunFDIsSet;           // 12 1 when set
    std::atomic<uint32_t (*)(COS_SOCKET, COS_FDSET)> pfunFDClr;             // 13
    std::atomic<uint32_t (*)(const char *, stru_COS_INET_IPARRAY *)> pfunGetHostByName;  // 14
    std::atomic<uint32_t (*)(stru_COS_INET_IPARRAY *)> pfunGetDnsIps;       // 15
    std::atomic<uint32_t (*)(stru_COS_INET_IPARRAY *)> pfunGetLocalIps;     // 16
    std::atomic<uint32_t (*)(char *)> pfunGetLocalMac;                      // 17 out 64 bytes
    std::atomic<uint32_t (*)(const char *, const char *, char *)> pfunGetRemoteMac;  // 18
    std::atomic<uint32_t (*)(uint16_t, uint32_t, uint32_t, uint32_t, COS_SOCKET *)> pfunSockOpen;  // 19
    std::atomic<uint32_t (*)(COS_SOCKET)> pfunSockClose;                    // 20
    std::atomic<uint32_t (*)(COS_SOCKET, uint32_t)> pfunSockShutDown;       // 21
    std::atomic<uint32_t (*)(int32_t, COS_FDSET, COS_FDSET, COS_FDSET, uint32_t, int32_t *)>
        pfunSockSelect;                                                     // 22
    std::atomic<uint32_t (*)(COS_SOCKET, const stru_COS_INET_ADDR *)> pfunSockBind;  // 23
    std::atomic<uint32_t (*)(COS_SOCKET)> pfunSockListen;                   // 24
    std::atomic<uint32_t (*)(COS_SOCKET, stru_COS_INET_ADDR *, uint32_t, COS_SOCKET *)>
        pfunSockAccept;                                                     // 25
    std::atomic<uint32_t (*)(COS_SOCKET, const stru_COS_INET_ADDR *, COS_BOOL *)> pfunSockConnect;  // 26
    std::atomic<uint32_t (*)(COS_SOCKET, const stru_COS_INET_ADDR *, const void *, uint32_t *, COS_BOOL *,
                             COS_BOOL *)>
        pfunSockSendto;                                                     // 27
    std::atomic<uint32_t (*)(COS_SOCKET, stru_COS_INET_ADDR *, void *, uint32_t *)> pfunSockRecvFrom;  // 28
    std::atomic<uint32_t (*)(COS_SOCKET, const void *, uint32_t *, COS_BOOL *, COS_BOOL *)>
        pfunSockSend;                                                       // 29
    std::atomic<uint32_t (*)(COS_SOCKET, void *, uint32_t *, COS_BOOL *)> pfunSockRecv;  // 30
    std::atomic<uint32_t (*)(COS_SOCKET, stru_COS_INET_ADDR *)> pfunSockGetLocalIp;     // 31
    std::atomic<uint32_t (*)(COS_SOCKET, stru_COS_INET_ADDR *)> pfunSockGetRemoteIp;    // 32
    std::atomic<uint32_t (*)(COS_SOCKET, uint32_t)> pfunSockSetOptBlk;       // 33 1 blocking
    std::atomic<uint32_t (*)(COS_SOCKET, uint32_t)> pfunSockSetOptReuseAddr; // 34
    std::atomic<uint32_t (*)(COS_SOCKET, uint32_t)> pfunSockSetOptNoDelay;   // 35
    std::atomic<uint32_t (*)()> pfunReserved;                                // 36 does nothing
    std::atomic<uint32_t (*)(COS_SOCKET, uint32_t)> pfunSockSetRecvBuf;      // 37 bytes
    std::atomic<uint32_t (*)(COS_SOCKET, uint32_t)> pfunSockSetSendBuf;      // 38 bytes
    std::atomic<uint32_t (*)(COS_SOCKET, uint32_t)> pfunSockSetSendTimeOut;  // 39 seconds
    std::atomic<uint32_t (*)(COS_SOCKET, uint32_t)> pfunSockSetRecvTimeOut;  // 40 seconds
    std::atomic<uint32_t (*)()> pfunGetLastErr;                              // 41 errno
};
stru_COS_INET_FUNS &Cos_GetInetFuns();

// Platform functions of the table that callers (and tests) name directly,
// and the three that stand outside it.
uint32_t Cios_InetGetHostByName(const char *pucName, stru_COS_INET_IPARRAY *pstArray);
uint32_t Cios_InetGetDnsIps(stru_COS_INET_IPARRAY *pstArray);
uint32_t Cios_InetGetLocalIpsNew(stru_COS_INET_IPARRAY *pstArray);
uint32_t Cios_InetGetLocalMac(char *pucMac);
uint32_t Cios_InetGetRemoteMac(const char *pucLocalIp, const char *pucPeerIp, char *pucMac);
uint32_t Cios_SocketSetOptTtl(COS_SOCKET sock, uint32_t uiHops);
// SO_BROADCAST: a UDP socket may send to a broadcast address (1 on).
uint32_t Cios_SocketSetOptBroadcast(COS_SOCKET sock, uint32_t bOn);
// Bytes received on the socket and not read yet (FIONREAD); 0 on failure.
uint32_t Cios_SocketUnreadBytes(COS_SOCKET sock);
// The interface whose address text equals pucLocalIp; the name (1024 bytes).
uint32_t Cios_InetGetLocalDevName(const char *pucLocalIp, char *pucDevName);
// Local IPv4 addresses by resolving "<host name>.local" (nothing calls it).
uint32_t Cios_InetGetLocalIps(stru_COS_INET_IPARRAY *pstArray);
// Receive helpers over read() and recv() (nothing calls them): the length
// becomes the bytes read (0 on failure); 1 on failure.
uint32_t Cios_FdRead(int32_t iFd, void *pvBuf, uint32_t *puiLen);
uint32_t Cios_SockRead(COS_SOCKET sock, void *pvBuf, uint32_t *puiLen);

// Interface whose hardware address Cos_InetGetLocalMac reports; NULL or ""
// (the default) takes the first non-loopback interface that has one.
uint32_t Cos_InetSetLocalMacDev(const char *pucDevName);

// Addresses and texts.
uint32_t Cos_InetAddr(const char *pucIp, uint32_t *puiOutAddr);
uint32_t Cos_InetAddrPton(uint32_t uiInetType, const char *pucIp, uint8_t *pucOutAddr);
uint32_t Cos_InetPton6(const char *pucIp, uint8_t *pucOutAddr);
uint32_t Cos_InetAddrNtoa(const stru_COS_INET_ADDR *pstAddr, const char **ppucOutStr);
uint32_t Cos_InetNtoa4ByAddr(uint32_t uiAddr, const char **ppucOutStr);
uint32_t Cos_InetNtoa6ByAddr(const uint8_t *pucAddr, const char **ppucOutStr);
uint32_t Cos_InetAddrNtop(uint32_t uiInetType, const void *pvAddr, char *pucBuf, uint32_t uiSize);
uint32_t Cos_InetAddrNtopWithPort(uint32_t uiInetType, const void *pvAddr, char *pucBuf, uint32_t uiSize,
                                  uint16_t usPort);
uint32_t Cos_InetAddrCmp(const stru_COS_INET_ADDR *pstA, const stru_COS_INET_ADDR *pstB);
uint32_t Cos_InetMactoa(const uint8_t *pucMac, const char **ppucOutStr);
uint32_t Cos_InetHtonl(uint32_t v);
uint32_t Cos_InetNtohl(uint32_t v);
uint16_t Cos_InetHtons(uint16_t v);
uint16_t Cos_InetNtohs(uint16_t v);
uint64_t Cos_InetHtonll(uint64_t v);
uint64_t Cos_InetNtohll(uint64_t v);

// Descriptor sets. Descriptors outside 0..COS_INET_FD_MAX-1 are refused with 2.
uint32_t Cos_InetFDCreate(COS_FDSET *phOutSet);
uint32_t Cos_InetFDFree(COS_FDSET hSet);
uint32_t Cos_InetFDCopy(COS_FDSET hDst, COS_FDSET hSrc);
uint32_t Cos_InetFDZero(COS_FDSET hSet);
uint32_t Cos_InetFDSet(COS_SOCKET iFd, COS_FDSET hSet);
uint32_t Cos_InetFDClr(COS_SOCKET iFd, COS_FDSET hSet);
// 1 when set; 0 when not set or the arguments are bad.
uint32_t Cos_InetFDIsSet(COS_SOCKET iFd, COS_FDSET hSet);

// Local host.
uint32_t Cos_InetGetDnsIps(stru_COS_INET_IPARRAY *pstArray);
uint32_t Cos_InetGetLocalIps(stru_COS_INET_IPARRAY *pstArray);
// First IPv4 address other than 127.0.0.1 and 0.0.0.0, network order; 0 when
// none; 0xFFFFFFFF when no memory.
uint32_t Cos_InetGetOneLocalIp();
uint32_t Cos_InetGetLocalMac(char *pucMac);
uint32_t Cos_InetGetRemoteMac(const char *pucLocalIp, const char *pucPeerIp, char *pucMac);

// Sockets.
uint32_t Cos_SocketOpen(uint32_t uiInetType, uint32_t uiSockType, uint32_t bBlock, uint32_t bReuseAddr,
                        const stru_COS_INET_ADDR *pstLocal, COS_SOCKET *pOutSock);
uint32_t Cos_SocketClose(COS_SOCKET sock);
uint32_t Cos_SocketShutDown(COS_SOCKET sock, uint32_t uiHow);
// Waits (poll) until a descriptor below iMaxFd in a set is ready, for at most
// uiTimeOutMs; 0 returns at once. The sets come back holding the ready ones.
uint32_t Cos_SocketSelect(int32_t iMaxFd, COS_FDSET hRead, COS_FDSET hWrite, COS_FDSET hErr, uint32_t uiTimeOutMs,
                          int32_t *piOutCount);
uint32_t Cos_SocketBind(COS_SOCKET sock, const stru_COS_INET_ADDR *pstAddr);
uint32_t Cos_SocketListen(COS_SOCKET sock);
uint32_t Cos_SocketAccept(COS_SOCKET sock, stru_COS_INET_ADDR *pstPeer, uint32_t bBlock, COS_SOCKET *pOutSock);
// Accept that also tells what a failure means for the listening socket:
// out of descriptors or memory (keep listening, back off), a failure of the
// one connection (keep listening), or a broken listener (open it anew).
enum EN_COS_ACCEPT_FAIL : uint32_t {
    EN_COS_ACCEPT_OK = 0,
    EN_COS_ACCEPT_FAIL_EXHAUSTED = 1,
    EN_COS_ACCEPT_FAIL_CONNECTION = 2,
    EN_COS_ACCEPT_FAIL_LISTENER = 3,
};
uint32_t Cos_SocketAcceptEx(COS_SOCKET sock, stru_COS_INET_ADDR *pstPeer, uint32_t bBlock, COS_SOCKET *pOutSock,
                            uint32_t *puiFailKind);
uint32_t Cos_SocketConnect(COS_SOCKET sock, const stru_COS_INET_ADDR *pstPeer, COS_BOOL *pbConnected);
uint32_t Cos_SocketSendTo(COS_SOCKET sock, const stru_COS_INET_ADDR *pstPeer, const void *pvBuf, uint32_t *puiIOLen,
                          COS_BOOL *pbClosed, COS_BOOL *pbWait);
// A would-block failure returns the system's own error number with the wait
// flag set, unlogged; other failures give 1.
uint32_t Cos_SocketSend(COS_SOCKET sock, const void *pvBuf, uint32_t *puiIOLen, COS_BOOL *pbClosed,
                        COS_BOOL *pbWait);
uint32_t Cos_SocketRecvFrom(COS_SOCKET sock, stru_COS_INET_ADDR *pstFrom, void *pvBuf, uint32_t *puiIOLen);
// 0 with bytes; 0, length 0, closed 0: nothing to read yet; 0, length 0,
// closed 1: the peer closed; 1 (closed 1): the connection failed.
uint32_t Cos_SocketRecv(COS_SOCKET sock, void *pvBuf, uint32_t *puiIOLen, COS_BOOL *pbClosed);
uint32_t Cos_SocketGetLocalIp(COS_SOCKET sock, stru_COS_INET_ADDR *pstAddr);
uint32_t Cos_SocketGetRemoteIp(COS_SOCKET sock, stru_COS_INET_ADDR *pstAddr);
uint32_t Cos_SocketSetOptBlk(COS_SOCKET sock, uint32_t bBlock);
uint32_t Cos_SocketSetOptReuseAddr(COS_SOCKET sock, uint32_t bOn);
uint32_t Cos_SocketSetOptNodelay(COS_SOCKET sock, uint32_t bOn);
// Lets a UDP socket send to a broadcast address (the system refuses it
// otherwise); outside the table, like the TTL option.
uint32_t Cos_SocketSetOptBroadcast(COS_SOCKET sock, uint32_t bOn);
// Bytes the peer sent that were not read yet; 0 for a bad socket.
uint32_t Cos_SocketUnreadBytes(COS_SOCKET sock);
uint32_t Cos_SocketSetRecvBuf(COS_SOCKET sock, uint32_t uiBytes);
uint32_t Cos_SocketSetSendBuf(COS_SOCKET sock, uint32_t uiBytes);
uint32_t Cos_SocketSetSendTimeOut(COS_SOCKET sock, uint32_t uiSeconds);
uint32_t Cos_SocketSetRecvTimeOut(COS_SOCKET sock, uint32_t uiSeconds);
uint32_t Cos_SocketGetLastErr();
// Logs the 1st error of a run, every 30th repeat (one such line a second at
// most), and the run's count when the error changes.
void Cos_SocketErrFilterToLog(const char *pucFunc, uint32_t uiLine, int32_t iErr);
