// The Linux implementation behind the inet table: BSD sockets, getaddrinfo,
// getifaddrs, the resolver state and the ARP get request.
//
// Slot functions return 0 or the system error number; error numbers are
// compared by symbolic name. They keep no state besides the hardware-address
// interface setting (guarded by its own lock). Sockets are opened and accepted
// close-on-exec so that child processes never hold a connection open; sends
// use MSG_NOSIGNAL so a reset peer never raises SIGPIPE even where slot 0 did
// not run. EINTR is retried here, never at the call sites. Failures that can
// repeat in a loop (open, select, accept, send, receive) are logged through
// their site's repeat limit (cos_inet_int.h).
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <netpacket/packet.h>
#include <resolv.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <vector>
#include <mutex>
#include <string>

#include "cos_inet.h"
#include "cos_inet_int.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "cos_str.h"

namespace {

// Backlog passed to listen for every listening socket: how many completed connections the kernel
// queues before accept takes them.
constexpr int kListenBacklog = 5;
// Hop limit that each socket opened by Cios_SocketOpen gets through Cios_SocketSetOptTtl.
constexpr int kDefaultTtl = 128;

// Logs the platform's messages: module "cos", level 1.
#define CIOS_LOG(...) COS_LOG_ERR(COS_LOGSTR, __VA_ARGS__)

// The whole address family view of a record, for the calls that take one.
struct SockAddr {
    // Value-initialized, so the fields ToSockAddr does not set (padding, IPv6 flow label and
    // scope) stay zero.
    sockaddr_storage st{};
    // Bytes of st in use. Receive and name calls set it to the whole storage before the call and
    // read back the size the kernel wrote.
    socklen_t len = 0;
    sockaddr *sa() { return reinterpret_cast<sockaddr *>(&st); }
};

// Builds the system address of a record: 2 for a type other than 0 or 1.
uint32_t ToSockAddr(const stru_COS_INET_ADDR *pstAddr, SockAddr &out) {
    // Example: an IPv4 record with port 8080 and address bytes 192,168,1,10 becomes AF_INET with
    // sin_port htons(8080). The four bytes are copied as they are, since the record already holds
    // network order, and len is the IPv4 size.
    if (pstAddr->usType == EN_CINET_TYPE_IPV4) {
        auto *sin = reinterpret_cast<sockaddr_in *>(&out.st);
        sin->sin_family = AF_INET;
        sin->sin_port = htons(pstAddr->usPort);
        memcpy(&sin->sin_addr, pstAddr->aucAddr, 4);
        out.len = sizeof(sockaddr_in);
        return COS_OK;
    }
    // IPv6 copies all 16 bytes; its port is converted the same way.
    if (pstAddr->usType == EN_CINET_TYPE_IPV6) {
        auto *sin6 = reinterpret_cast<sockaddr_in6 *>(&out.st);
        sin6->sin6_family = AF_INET6;
        sin6->sin6_port = htons(pstAddr->usPort);
        memcpy(&sin6->sin6_addr, pstAddr->aucAddr, 16);
        out.len = sizeof(sockaddr_in6);
        return COS_OK;
    }
    // Any usType above 1 lands here, and the callers give a parameter error without touching the
    // socket.
    return COS_ERR_PARAM;
}

// Fills a record from a system address; false for another family.
bool FromSockAddr(const sockaddr *sa, stru_COS_INET_ADDR *pstAddr) {
    // The port goes back to host order; the address bytes stay in network order.
    if (sa->sa_family == AF_INET) {
        const auto *sin = reinterpret_cast<const sockaddr_in *>(sa);
        pstAddr->usType = EN_CINET_TYPE_IPV4;
        pstAddr->usPort = ntohs(sin->sin_port);
        // Clearing first keeps the record rule that an IPv4 record has zeros in bytes 4..15, so
        // two records of one address are equal byte for byte.
        memset(pstAddr->aucAddr, 0, sizeof(pstAddr->aucAddr));
        memcpy(pstAddr->aucAddr, &sin->sin_addr, 4);
        return true;
    }
    if (sa->sa_family == AF_INET6) {
        const auto *sin6 = reinterpret_cast<const sockaddr_in6 *>(sa);
        pstAddr->usType = EN_CINET_TYPE_IPV6;
        pstAddr->usPort = ntohs(sin6->sin6_port);
        memcpy(pstAddr->aucAddr, &sin6->sin6_addr, 16);
        return true;
    }
    // Other families, such as AF_PACKET entries from getifaddrs, leave the record unchanged.
    return false;
}

// Appends an interface or resolver address; false when the array is full.
bool AppendAddr(stru_COS_INET_IPARRAY *pstArray, const sockaddr *sa) {
    // The full check comes first, so once 128 entries are in, every further call returns false and
    // the callers stop walking their lists.
    if (pstArray->uiCount >= COS_INET_IPARRAY_MAX) return false;
    stru_COS_INET_ADDR rec{};
    // Returning true means "keep walking": only a full array ends the walk.
    if (!FromSockAddr(sa, &rec)) return true;  // other families are skipped
    // Array entries carry port 0, whatever port the system address had.
    rec.usPort = 0;
    pstArray->astIps[pstArray->uiCount++] = rec;
    return true;
}

// Writes six hardware bytes as lower-case text into a 64-byte buffer.
void MacText(const unsigned char *mac, char *pucOut) {
    // Example: bytes 0a 0b 0c 0d 0e 0f give "0a:0b:0c:0d:0e:0f", which is 17 characters and a
    // terminator, well inside the 64 bytes.
    Cos_Vsnprintf(pucOut, COS_INET_TEXT_LEN, "%02x:%02x:%02x:%02x:%02x:%02x", mac[0], mac[1], mac[2], mac[3],
                  mac[4], mac[5]);
}

// Interface list owned for one scope.
struct IfAddrs {
    // Null when getifaddrs failed; the destructor then frees nothing.
    ifaddrs *list = nullptr;
    // errno of the failed getifaddrs, taken at once before another call can change it; 0 on
    // success.
    int err = 0;
    IfAddrs() {
        if (getifaddrs(&list) != 0) err = errno;
    }
    ~IfAddrs() {
        if (list) freeifaddrs(list);
    }
};

// Serialises g_macDev between Cos_InetSetLocalMacDev and Cios_InetGetLocalMac.
std::mutex g_macDevMutex;
std::string g_macDev;  // guarded by g_macDevMutex; empty: first with an address

// ---- the slots ----

uint32_t InetInit() {
    // Ignoring SIGPIPE is process-wide: a write to a reset peer then fails with EPIPE instead of
    // ending the process. Sends also pass MSG_NOSIGNAL, so they do not depend on this.
    signal(SIGPIPE, SIG_IGN);
    return COS_OK;
}

uint32_t Cios_InetDeInit() { return COS_OK; }

// inet_pton with AF_INET takes only four-part dotted decimal, so shortened forms fail. On failure
// the output is 0xFFFFFFFF, so callers must test the return, not the output. On success the output
// is s_addr, in network order.
uint32_t InetAddr(const char *pucIp, uint32_t *puiOut) {
    in_addr a{};
    if (pucIp == nullptr || inet_pton(AF_INET, pucIp, &a) != 1) {
        *puiOut = 0xFFFFFFFFu;
        return COS_ERR;
    }
    *puiOut = a.s_addr;
    return COS_OK;
}

// The byte-order slots wrap the libc conversions so that a test can swap them like any other slot.
uint32_t Cios_Htonl(uint32_t v) { return htonl(v); }
uint32_t Cios_Ntohl(uint32_t v) { return ntohl(v); }
uint16_t Cios_Htons(uint16_t v) { return htons(v); }
uint16_t Cios_Ntohs(uint16_t v) { return ntohs(v); }

// A descriptor set: descriptors 0..1023 in the system's select layout at the
// start (bit fd mod 32 of 32-bit word fd / 32), higher ones in words added on
// demand, so a process with many connections can watch every one of them.
struct FdSet {
    // Word w holds descriptors 32w..32w+31. Example: fd 37 is bit 5 of low[1].
    uint32_t low[COS_INET_FDSET_BITS / 32];
    // Owned by the set. It stays null, with highWords 0, until a descriptor from 1024 on is added.
    uint32_t *high;       // words for descriptors from 1024 on
    // Count of words in high: 0, or a power of two from 32 up, since FdWord starts at 32 and
    // doubles.
    uint32_t highWords;
};
// The low words lead, so the handle points at bytes laid out as the system select set.
static_assert(offsetof(FdSet, low) == 0, "low descriptors lead the set");

// COS_INET_FD_MAX is 1<<20, so descriptors 0..1048575 pass; -1 (no socket) and anything larger
// fail.
bool FdInRange(COS_SOCKET fd) { return fd >= 0 && static_cast<uint32_t>(fd) < COS_INET_FD_MAX; }

// The word holding fd, grown when asked; nullptr when absent (or no memory).
uint32_t *FdWord(FdSet *set, COS_SOCKET fd, bool grow) {
    // Example of growth: fd 5000 gives w 156 and hw 124. An empty high part starts at 32 words and
    // doubles to 64, then 128, the first count above 124. So 128 words, covering descriptors
    // 1024..5119, are allocated and zeroed.
    const uint32_t w = static_cast<uint32_t>(fd) / 32;
    if (w < COS_INET_FDSET_BITS / 32) return &set->low[w];
    const uint32_t hw = w - COS_INET_FDSET_BITS / 32;
    if (hw < set->highWords) return &set->high[hw];
    if (!grow) return nullptr;
    uint32_t words = set->highWords == 0 ? 32 : set->highWords;
    while (words <= hw) words *= 2;
    // Old words are copied into the new block before the old block is freed, so bits already set
    // survive growth. With no memory the set is left as it was.
    auto *p = static_cast<uint32_t *>(COS_MALLOC(words * sizeof(uint32_t)));
    if (p == nullptr) return nullptr;
    memset(p, 0, words * sizeof(uint32_t));
    if (set->high != nullptr) memcpy(p, set->high, set->highWords * sizeof(uint32_t));
    COS_FREE(set->high);
    set->high = p;
    set->highWords = words;
    return &set->high[hw];
}

// Zeroed memory gives an empty set with high null and highWords 0, the state the other set
// functions expect of a new set.
uint32_t FdSetCreate(COS_FDSET *phOut) {
    auto *p = static_cast<FdSet *>(COS_MALLOC(sizeof(FdSet)));
    if (p == nullptr) return COS_ERR;
    memset(p, 0, sizeof(FdSet));
    *phOut = p;
    return COS_OK;
}
uint32_t FdSetFree(COS_FDSET h) {
    // A null handle is accepted and ignored; the high words are freed before the set itself.
    if (h == nullptr) return COS_OK;
    COS_FREE(static_cast<FdSet *>(h)->high);
    COS_FREE(h);
    return COS_OK;
}
uint32_t FdSetCopy(COS_FDSET dst, COS_FDSET src) {
    auto *d = static_cast<FdSet *>(dst);
    const auto *s = static_cast<const FdSet *>(src);
    // Copying a set onto itself does nothing; without this check the high words would be cleared
    // before being copied.
    if (d == s) return COS_OK;
    memcpy(d->low, s->low, sizeof(d->low));
    // Grows dst to at least src's high size by asking for the last descriptor src's high words can
    // hold. Example: src with 32 high words gives fd (32+32)*32-1 = 2047, word 63, hw 31, so an
    // empty dst gets 32 words. With no memory, dst keeps src's low words and its own old high
    // words.
    if (d->highWords < s->highWords &&
        FdWord(d, static_cast<COS_SOCKET>((COS_INET_FDSET_BITS / 32 + s->highWords) * 32 - 1), true) == nullptr)
        return COS_ERR;
    // dst may be larger than src; its extra words are cleared so that no stale descriptors remain.
    if (d->highWords > 0) memset(d->high, 0, d->highWords * sizeof(uint32_t));
    if (s->highWords > 0) memcpy(d->high, s->high, s->highWords * sizeof(uint32_t));
    return COS_OK;
}
uint32_t FdSetZero(COS_FDSET h) {
    auto *set = static_cast<FdSet *>(h);
    memset(set->low, 0, sizeof(set->low));
    if (set->highWords > 0) memset(set->high, 0, set->highWords * sizeof(uint32_t));
    return COS_OK;
}
// Adding grows the set as needed; COS_ERR comes only when that growth finds no memory.
uint32_t FdSetAdd(COS_SOCKET fd, COS_FDSET h) {
    if (!FdInRange(fd)) return COS_ERR_PARAM;
    uint32_t *w = FdWord(static_cast<FdSet *>(h), fd, true);
    if (w == nullptr) return COS_ERR;
    *w |= 1u << (fd % 32);
    return COS_OK;
}
// Never grows the set: a word past the high part means the descriptor is not in the set.
// Out-of-range descriptors read as 0.
uint32_t FdSetHas(COS_SOCKET fd, COS_FDSET h) {
    if (!FdInRange(fd)) return 0;
    const uint32_t *w = FdWord(static_cast<FdSet *>(h), fd, false);
    return (w != nullptr && (*w & (1u << (fd % 32))) != 0) ? 1 : 0;
}
// A word that was never allocated holds no bits, so clearing it succeeds with nothing to do.
uint32_t FdSetClear(COS_SOCKET fd, COS_FDSET h) {
    if (!FdInRange(fd)) return COS_ERR_PARAM;
    uint32_t *w = FdWord(static_cast<FdSet *>(h), fd, false);
    if (w != nullptr) *w &= ~(1u << (fd % 32));
    return COS_OK;
}

// Only bBlock equal to 1 clears O_NONBLOCK; 0, 2 or any other value sets it. The other status
// flags are read first and kept.
uint32_t SocketSetOptBlk(COS_SOCKET sock, uint32_t bBlock) {
    int flags = fcntl(sock, F_GETFL, 0);
    if (flags < 0) return static_cast<uint32_t>(errno);
    flags = (bBlock == 1) ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    if (fcntl(sock, F_SETFL, flags) != 0) return static_cast<uint32_t>(errno);
    return COS_OK;
}

// Every integer socket option goes through here, passed as an int, the size setsockopt expects for
// these options.
uint32_t SetIntOpt(COS_SOCKET sock, int level, int name, int value) {
    if (setsockopt(sock, level, name, &value, sizeof(value)) != 0) return static_cast<uint32_t>(errno);
    return COS_OK;
}

uint32_t SocketSetOptReuseAddr(COS_SOCKET sock, uint32_t bOn) {
    return SetIntOpt(sock, SOL_SOCKET, SO_REUSEADDR, bOn ? 1 : 0);
}
uint32_t SocketSetOptNoDelay(COS_SOCKET sock, uint32_t bOn) {
    return SetIntOpt(sock, IPPROTO_TCP, TCP_NODELAY, bOn ? 1 : 0);
}

// usType or uiKind above 1 gives COS_ERR_PARAM and opens no socket. SOCK_CLOEXEC is set in the
// same call that makes the socket, so no fork in between can inherit it without the flag.
uint32_t Cios_SocketOpen(uint16_t usType, uint32_t uiKind, uint32_t bBlock, uint32_t bReuse, COS_SOCKET *pOut) {
    if (usType > EN_CINET_TYPE_IPV6 || uiKind > EN_COS_SOCK_TCP) return COS_ERR_PARAM;
    const int family = (usType == EN_CINET_TYPE_IPV6) ? AF_INET6 : AF_INET;
    const int kind = (uiKind == EN_COS_SOCK_TCP) ? SOCK_STREAM : SOCK_DGRAM;
    const int sock = socket(family, kind | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        const int err = errno;
        // This failure can repeat in a loop, for example when the process runs out of descriptors,
        // so it goes through this site's repeat limit.
        COS_INET_REPEAT_LOG(err, "socket open:iErrCode<%d>", err);
        return static_cast<uint32_t>(err);
    }
    // After the socket exists, the options are set in this order: blocking mode, hop limit 128,
    // address reuse.
    SocketSetOptBlk(sock, bBlock);
    Cios_SocketSetOptTtl(sock, kDefaultTtl);
    SocketSetOptReuseAddr(sock, bReuse);
    *pOut = sock;
    return COS_OK;
}

uint32_t SocketClose(COS_SOCKET sock) {
    // Linux releases the descriptor even when close reports EINTR: no retry.
    if (close(sock) != 0 && errno != EINTR) return static_cast<uint32_t>(errno);
    return COS_OK;
}

uint32_t Cios_SocketShutDown(COS_SOCKET sock, uint32_t uiHow) {
    // uiHow 0 shuts reading and 1 shuts writing; 2 or any other value shuts both.
    const int how = uiHow == 0 ? SHUT_RD : (uiHow == 1 ? SHUT_WR : SHUT_RDWR);
    if (shutdown(sock, how) != 0) {
        const int err = errno;
        // ENOTCONN (the socket is not, or no longer, connected) counts as done, so shutting down a
        // connection the peer already dropped is not an error.
        if (err == ENOTCONN) return COS_OK;
        CIOS_LOG("socket shut down:iErrCode<%d>", err);
        return static_cast<uint32_t>(err);
    }
    return COS_OK;
}

// Adds the descriptors of one set (below iMaxFd) to the poll list.
void CollectFds(const FdSet *set, int32_t iMaxFd, short events, std::vector<pollfd> &fds) {
    // A null set adds nothing, so a caller can pass only the sets it needs.
    if (set == nullptr) return;
    const uint32_t words = COS_INET_FDSET_BITS / 32 + set->highWords;
    for (uint32_t w = 0; w < words; ++w) {
        uint32_t bits = w < COS_INET_FDSET_BITS / 32 ? set->low[w] : set->high[w - COS_INET_FDSET_BITS / 32];
        while (bits != 0) {
            // __builtin_ctz gives the lowest set bit and bits &= bits - 1 clears it, so
            // descriptors come out in rising order.
            const int fd = static_cast<int>(w * 32 + static_cast<uint32_t>(__builtin_ctz(bits)));
            bits &= bits - 1;
            // Because descriptors come out rising, the first one at or above iMaxFd ends the whole
            // set. Example: with iMaxFd 10, descriptors 3, 9 and 12 give 3 and 9.
            if (fd >= iMaxFd) return;
            fds.push_back(pollfd{fd, events, 0});
        }
    }
}

// Waits through poll, so any descriptor number can be watched; the sets come
// back holding the ready descriptors, as select leaves them. A wait of 0
// returns at once.
uint32_t Cios_SocketSelect(int32_t iMaxFd, COS_FDSET r, COS_FDSET w, COS_FDSET e, uint32_t uiMs,
                           int32_t *piCount) {
    auto *rs = static_cast<FdSet *>(r);
    auto *ws = static_cast<FdSet *>(w);
    auto *es = static_cast<FdSet *>(e);
    std::vector<pollfd> fds;
    CollectFds(rs, iMaxFd, POLLIN, fds);
    CollectFds(ws, iMaxFd, POLLOUT, fds);
    CollectFds(es, iMaxFd, POLLPRI, fds);
    // One entry per descriptor: a descriptor in more than one set asks for all.
    std::sort(fds.begin(), fds.end(), [](const pollfd &a, const pollfd &b) { return a.fd < b.fd; });
    // Merges in place, with n counting the kept entries. Example: read set {4,7} and write set {7}
    // sort to 4,7,7 and merge to 4 (POLLIN) and 7 (POLLIN|POLLOUT).
    size_t n = 0;
    for (size_t i = 0; i < fds.size(); ++i) {
        if (n > 0 && fds[n - 1].fd == fds[i].fd)
            fds[n - 1].events = static_cast<short>(fds[n - 1].events | fds[i].events);
        else
            fds[n++] = fds[i];
    }
    fds.resize(n);
    // poll takes an int and waits forever on a negative value, so values above INT32_MAX are
    // clamped rather than wrapped. Example: 0xFFFFFFFF ms would otherwise become -1.
    const int timeout = uiMs > static_cast<uint32_t>(INT32_MAX) ? INT32_MAX : static_cast<int>(uiMs);
    // With no descriptors, poll only sleeps for the timeout and returns 0.
    const int ret = poll(fds.data(), fds.size(), timeout);
    if (ret < 0) {
        const int err = errno;
        if (err == EINTR) {  // the wait ends early, nothing ready
            if (rs != nullptr) FdSetZero(rs);
            if (ws != nullptr) FdSetZero(ws);
            if (es != nullptr) FdSetZero(es);
            *piCount = 0;
            return COS_OK;
        }
        // Other poll failures return errno, and the sets still hold what the caller put in.
        COS_INET_REPEAT_LOG(err, "socket select:iErrCode<%d>", err);
        return static_cast<uint32_t>(err);
    }
    for (const pollfd &p : fds) {
        // A descriptor that is not open fails the wait, as select does.
        if ((p.revents & POLLNVAL) != 0) {
            // This check runs before the sets are cleared, so on EBADF the sets still hold what
            // the caller asked for.
            COS_INET_REPEAT_LOG(EBADF, "socket select:iErrCode<%d>", EBADF);
            return static_cast<uint32_t>(EBADF);
        }
    }
    if (rs != nullptr) FdSetZero(rs);
    if (ws != nullptr) FdSetZero(ws);
    if (es != nullptr) FdSetZero(es);
    // Counted per set, as select counts: a descriptor ready both to read and to write adds 2.
    int32_t count = 0;
    // A closed or failed connection reads (and writes) as ready, as with select.
    for (const pollfd &p : fds) {
        if ((p.events & POLLIN) != 0 && (p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            // The word is already allocated, because zeroing keeps the high words, so this add
            // needs no memory.
            FdSetAdd(p.fd, rs);
            ++count;
        }
        if ((p.events & POLLOUT) != 0 && (p.revents & (POLLOUT | POLLHUP | POLLERR)) != 0) {
            FdSetAdd(p.fd, ws);
            ++count;
        }
        // Only urgent data (POLLPRI) is reported in the error set; hang-ups and errors show in the
        // read and write sets instead.
        if ((p.events & POLLPRI) != 0 && (p.revents & POLLPRI) != 0) {
            FdSetAdd(p.fd, es);
            ++count;
        }
    }
    *piCount = count;
    return COS_OK;
}

// ToSockAddr rejects types above 1 before bind is called.
uint32_t Cios_SocketBind(COS_SOCKET sock, const stru_COS_INET_ADDR *pstAddr) {
    SockAddr a;
    if (ToSockAddr(pstAddr, a) != COS_OK) return COS_ERR_PARAM;
    if (bind(sock, a.sa(), a.len) != 0) {
        const int err = errno;
        CIOS_LOG("socket bind:iErrCode<%d>", err);
        return static_cast<uint32_t>(err);
    }
    return COS_OK;
}

uint32_t Cios_SocketListen(COS_SOCKET sock) {
    // A failure returns errno and is logged every time, not through a repeat limit.
    if (listen(sock, kListenBacklog) != 0) {
        const int err = errno;
        CIOS_LOG("listen error <%d>.", err);
        return static_cast<uint32_t>(err);
    }
    return COS_OK;
}

uint32_t Cios_SocketAccept(COS_SOCKET sock, stru_COS_INET_ADDR *pstPeer, uint32_t bBlock, COS_SOCKET *pOut) {
    // Only a record typed IPv4 is accepted. On success FromSockAddr rewrites it, to IPv6 too when
    // the peer is IPv6.
    if (pstPeer->usType != EN_CINET_TYPE_IPV4) return COS_ERR_PARAM;
    SockAddr a;
    int fd;
    do {
        // The length is reset on every try because accept4 overwrites it.
        a.len = sizeof(a.st);
        fd = accept4(sock, a.sa(), &a.len, SOCK_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        const int err = errno;
        // Nothing pending on a non-blocking listener gives 0 with the output set to -1 and no log
        // line; callers tell this case from a connection by the descriptor.
        if (err == EAGAIN || err == EWOULDBLOCK) {
            *pOut = COS_INVALID_SOCKET;
            return COS_OK;
        }
        COS_INET_REPEAT_LOG(err, "accept error <%d>.", err);
        return static_cast<uint32_t>(err);
    }
    // On Linux an accepted socket does not inherit O_NONBLOCK from the listener, so it starts
    // blocking; only bBlock 0 makes it non-blocking here.
    if (bBlock == 0) SocketSetOptBlk(fd, 0);
    FromSockAddr(a.sa(), pstPeer);
    *pOut = fd;
    return COS_OK;
}

uint32_t Cios_SocketConnect(COS_SOCKET sock, const stru_COS_INET_ADDR *pstPeer, COS_BOOL *pbConnected) {
    *pbConnected = COS_FALSE;
    SockAddr a;
    if (ToSockAddr(pstPeer, a) != COS_OK) return COS_ERR_PARAM;
    // An immediate 0 result is the only case that sets the flag. After a return of 0 with the flag
    // at 0, the caller waits for the socket to become writable to learn the outcome.
    if (connect(sock, a.sa(), a.len) == 0) {
        *pbConnected = COS_TRUE;
        return COS_OK;
    }
    const int err = errno;
    // Interrupted: the connection goes on in the background, as in progress.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINPROGRESS || err == EALREADY || err == EISCONN ||
        err == EINTR)
        return COS_OK;
    CIOS_LOG("connect error<%d>", err);
    return static_cast<uint32_t>(err);
}

// Errors after which the connection can carry no more data; callers see them through the closed
// flag.
bool IsClosedErr(int err) { return err == EPIPE || err == ECONNABORTED || err == ECONNRESET || err == ENOTCONN; }

// Shared body of send and send-to: sets the flags and the length, returns
// the error number (0 on success). Logging is left to the slot.
uint32_t SendCommon(COS_SOCKET sock, const SockAddr *to, const void *pvBuf, uint32_t *puiLen, COS_BOOL *pbClosed,
                    COS_BOOL *pbWait) {
    *pbClosed = COS_FALSE;
    *pbWait = COS_FALSE;
    ssize_t n;
    do {
        // A non-null address selects sendto; null selects send on a connected socket. MSG_NOSIGNAL
        // keeps a reset peer from raising SIGPIPE.
        n = to ? sendto(sock, pvBuf, *puiLen, MSG_NOSIGNAL, reinterpret_cast<const sockaddr *>(&to->st), to->len)
               : send(sock, pvBuf, *puiLen, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    // A partial send counts as success and lowers *puiLen to the bytes taken. Example: asking 1000
    // bytes when the buffer takes 600 gives 0 with length 600, and the caller sends the rest.
    if (n >= 0) {
        *puiLen = static_cast<uint32_t>(n);
        return COS_OK;
    }
    const int err = errno;
    *puiLen = 0;
    // At most one flag is set; an error that is neither leaves both at 0, so the slot logs it.
    if (IsClosedErr(err)) *pbClosed = COS_TRUE;
    else if (err == EAGAIN || err == EWOULDBLOCK) *pbWait = COS_TRUE;
    return static_cast<uint32_t>(err);
}

// The flags are cleared here too, so a bad record type returns COS_ERR_PARAM with both flags at 0.
uint32_t Cios_SocketSendTo(COS_SOCKET sock, const stru_COS_INET_ADDR *pstPeer, const void *pvBuf, uint32_t *puiLen,
                           COS_BOOL *pbClosed, COS_BOOL *pbWait) {
    *pbClosed = COS_FALSE;
    *pbWait = COS_FALSE;
    SockAddr a;
    if (ToSockAddr(pstPeer, a) != COS_OK) return COS_ERR_PARAM;
    const uint32_t err = SendCommon(sock, &a, pvBuf, puiLen, pbClosed, pbWait);
    // Send-to failures go through the shared error filter rather than a site limit; closed and
    // would-block outcomes are left to the caller, unlogged.
    if (err != COS_OK && !*pbClosed && !*pbWait) Cos_SocketErrFilterToLog(__FUNCTION__, __LINE__, static_cast<int32_t>(err));
    return err;
}

uint32_t Cios_SocketSend(COS_SOCKET sock, const void *pvBuf, uint32_t *puiLen, COS_BOOL *pbClosed,
                         COS_BOOL *pbWait) {
    const uint32_t err = SendCommon(sock, nullptr, pvBuf, puiLen, pbClosed, pbWait);
    // Plain sends log through this site's own repeat limit.
    if (err != COS_OK && !*pbClosed && !*pbWait) COS_INET_REPEAT_LOG(err, "send err <%d>", static_cast<int>(err));
    return err;
}

uint32_t Cios_SocketRecvFrom(COS_SOCKET sock, stru_COS_INET_ADDR *pstFrom, void *pvBuf, uint32_t *puiLen) {
    // A null pstFrom skips the sender address altogether; a record type above 1 is refused before
    // anything is read.
    if (pstFrom != nullptr && pstFrom->usType > EN_CINET_TYPE_IPV6) return COS_ERR_PARAM;
    SockAddr a;
    a.len = sizeof(a.st);
    ssize_t n;
    do {
        n = recvfrom(sock, pvBuf, *puiLen, 0, pstFrom ? a.sa() : nullptr, pstFrom ? &a.len : nullptr);
    } while (n < 0 && errno == EINTR);
    if (n < 0) {
        const int err = errno;
        *puiLen = 0;
        COS_INET_REPEAT_LOG(err, "recvfrom error <%d>.", err);
        return static_cast<uint32_t>(err);
    }
    *puiLen = static_cast<uint32_t>(n);
    // The record is filled only when the kernel wrote an address; a family other than IPv4 or IPv6
    // leaves it unchanged.
    if (pstFrom != nullptr && a.len > 0) FromSockAddr(a.sa(), pstFrom);
    return COS_OK;
}

// One recv with no retry: EINTR reports nothing read yet, with the closed flag at 0, and the
// caller calls again.
uint32_t SocketRecv(COS_SOCKET sock, void *pvBuf, uint32_t *puiLen, COS_BOOL *pbClosed) {
    *pbClosed = COS_FALSE;
    const ssize_t n = recv(sock, pvBuf, *puiLen, 0);
    if (n > 0) {
        *puiLen = static_cast<uint32_t>(n);
        return COS_OK;
    }
    *puiLen = 0;
    // A zero-byte result means the peer closed in order: 0 with the closed flag set and no error
    // number.
    if (n == 0) {
        *pbClosed = COS_TRUE;  // orderly close by the peer
        return COS_OK;
    }
    const int err = errno;
    // Nothing to read yet: the connection is alive.
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return COS_OK;
    *pbClosed = COS_TRUE;
    return static_cast<uint32_t>(err);
}

// getsockname / getpeername into a record; the record's type must be 0 or 1.
using NameQuery = int (*)(int, sockaddr *, socklen_t *);
// A record type above 1, or an address of another family, gives COS_ERR without setting *pErr.
// That lets callers tell a bad record (not logged) from a failed system call (errno logged).
uint32_t QueryName(NameQuery query, COS_SOCKET sock, stru_COS_INET_ADDR *pstAddr, int *pErr) {
    if (pstAddr->usType > EN_CINET_TYPE_IPV6) return COS_ERR;
    SockAddr a;
    a.len = sizeof(a.st);
    if (query(sock, a.sa(), &a.len) != 0) {
        *pErr = errno;
        return static_cast<uint32_t>(*pErr);
    }
    if (!FromSockAddr(a.sa(), pstAddr)) return COS_ERR;
    return COS_OK;
}

uint32_t Cios_SocketGetLocalIp(COS_SOCKET sock, stru_COS_INET_ADDR *pstAddr) {
    int err = 0;
    const uint32_t ret = QueryName(&getsockname, sock, pstAddr, &err);
    if (ret != COS_OK) {
        if (err != 0) CIOS_LOG("getlocalip: iErrCode<%d>", err);
        return ret;
    }
    uint32_t any = 0;
    memcpy(&any, pstAddr->aucAddr, 4);
    if (pstAddr->usType == EN_CINET_TYPE_IPV4 && any == 0) {
        // Bound to the any-address: report the first local IPv4 address.
        auto *list = static_cast<stru_COS_INET_IPARRAY *>(COS_MALLOCCLR(sizeof(stru_COS_INET_IPARRAY)));
        if (list == nullptr) return COS_ERR_MEM;
        if (Cios_InetGetLocalIpsNew(list) == COS_OK) {
            for (uint32_t i = 0; i < list->uiCount; ++i) {
                if (list->astIps[i].usType == EN_CINET_TYPE_IPV4) {
                    memcpy(pstAddr->aucAddr, list->astIps[i].aucAddr, 4);
                    break;
                }
            }
        }
        COS_FREE(list);
    }
    return COS_OK;
}

// A socket with no peer fails in getpeername, and that errno is logged and returned.
uint32_t Cios_SocketGetRemoteIp(COS_SOCKET sock, stru_COS_INET_ADDR *pstAddr) {
    int err = 0;
    const uint32_t ret = QueryName(&getpeername, sock, pstAddr, &err);
    if (ret != COS_OK && err != 0) CIOS_LOG("getremoteip: iErrCode<%d>", err);
    return ret;
}

// Fills slot 36: it does nothing and returns 0.
uint32_t Cios_Reserved() { return COS_OK; }

// Buffer sizes and time-outs: one body, each with its own failure line.
uint32_t SetOptLogged(COS_SOCKET sock, int name, const void *value, socklen_t len, const char *pucWhat,
                      uint32_t uiShown) {
    // The level is SOL_SOCKET for each caller. uiShown is only the caller's value, printed in the
    // failure line.
    if (setsockopt(sock, SOL_SOCKET, name, value, len) != 0) {
        const int err = errno;
        CIOS_LOG("set %s <%d>  err<%d>.", pucWhat, static_cast<int>(uiShown), err);
        return static_cast<uint32_t>(err);
    }
    return COS_OK;
}
uint32_t Cios_SocketSetRecvBuf(COS_SOCKET sock, uint32_t uiBytes) {
    // Linux doubles the requested buffer size for its own bookkeeping and clamps it to system
    // limits, so reading the option back does not give uiBytes.
    const int v = static_cast<int>(uiBytes);
    return SetOptLogged(sock, SO_RCVBUF, &v, sizeof(v), "recvbufsize", uiBytes);
}
uint32_t Cios_SocketSetSendBuf(COS_SOCKET sock, uint32_t uiBytes) {
    const int v = static_cast<int>(uiBytes);
    return SetOptLogged(sock, SO_SNDBUF, &v, sizeof(v), "sendbufsize", uiBytes);
}
uint32_t Cios_SocketSetSendTimeOut(COS_SOCKET sock, uint32_t uiSeconds) {
    // Whole seconds only, with microseconds 0; a value of 0 turns the time-out off.
    const timeval tv{static_cast<time_t>(uiSeconds), 0};
    return SetOptLogged(sock, SO_SNDTIMEO, &tv, sizeof(tv), "sendTimeOut", uiSeconds);
}
uint32_t Cios_SocketSetRecvTimeOut(COS_SOCKET sock, uint32_t uiSeconds) {
    const timeval tv{static_cast<time_t>(uiSeconds), 0};
    return SetOptLogged(sock, SO_RCVTIMEO, &tv, sizeof(tv), "recvTimeOut", uiSeconds);
}

// errno is per thread, so this reports the calling thread's last failure only.
uint32_t Cios_GetLastErr() { return static_cast<uint32_t>(errno); }

// F is the slot's pointer type and G converts to it at the store, so a function of the wrong
// signature does not compile. The relaxed store suffices because a reader needs one whole pointer,
// not an order against other memory.
template <class F, class G>
void Put(std::atomic<F> &slot, G fn) {
    slot.store(fn, std::memory_order_relaxed);
}

// Stores the 42 platform functions, one per slot, in the order the table declares them.
void FillInetFuns(stru_COS_INET_FUNS &f) {
    Put(f.pfunInit, &InetInit);
    Put(f.pfunDeInit, &Cios_InetDeInit);
    Put(f.pfunInetAddr, &InetAddr);
    Put(f.pfunHtonl, &Cios_Htonl);
    Put(f.pfunNtohl, &Cios_Ntohl);
    Put(f.pfunHtons, &Cios_Htons);
    Put(f.pfunNtohs, &Cios_Ntohs);
    Put(f.pfunFDCreate, &FdSetCreate);
    Put(f.pfunFDFree, &FdSetFree);
    Put(f.pfunFDCopy, &FdSetCopy);
    Put(f.pfunFDZero, &FdSetZero);
    Put(f.pfunFDSet, &FdSetAdd);
    Put(f.pfunFDIsSet, &FdSetHas);
    Put(f.pfunFDClr, &FdSetClear);
    Put(f.pfunGetHostByName, &Cios_InetGetHostByName);
    Put(f.pfunGetDnsIps, &Cios_InetGetDnsIps);
    Put(f.pfunGetLocalIps, &Cios_InetGetLocalIpsNew);
    Put(f.pfunGetLocalMac, &Cios_InetGetLocalMac);
    Put(f.pfunGetRemoteMac, &Cios_InetGetRemoteMac);
    Put(f.pfunSockOpen, &Cios_SocketOpen);
    Put(f.pfunSockClose, &SocketClose);
    Put(f.pfunSockShutDown, &Cios_SocketShutDown);
    Put(f.pfunSockSelect, &Cios_SocketSelect);
    Put(f.pfunSockBind, &Cios_SocketBind);
    Put(f.pfunSockListen, &Cios_SocketListen);
    Put(f.pfunSockAccept, &Cios_SocketAccept);
    Put(f.pfunSockConnect, &Cios_SocketConnect);
    Put(f.pfunSockSendto, &Cios_SocketSendTo);
    Put(f.pfunSockRecvFrom, &Cios_SocketRecvFrom);
    Put(f.pfunSockSend, &Cios_SocketSend);
    Put(f.pfunSockRecv, &SocketRecv);
    Put(f.pfunSockGetLocalIp, &Cios_SocketGetLocalIp);
    Put(f.pfunSockGetRemoteIp, &Cios_SocketGetRemoteIp);
    Put(f.pfunSockSetOptBlk, &SocketSetOptBlk);
    Put(f.pfunSockSetOptReuseAddr, &SocketSetOptReuseAddr);
    Put(f.pfunSockSetOptNoDelay, &SocketSetOptNoDelay);
    Put(f.pfunReserved, &Cios_Reserved);
    Put(f.pfunSockSetRecvBuf, &Cios_SocketSetRecvBuf);
    Put(f.pfunSockSetSendBuf, &Cios_SocketSetSendBuf);
    Put(f.pfunSockSetSendTimeOut, &Cios_SocketSetSendTimeOut);
    Put(f.pfunSockSetRecvTimeOut, &Cios_SocketSetRecvTimeOut);
    Put(f.pfunGetLastErr, &Cios_GetLastErr);
}

}  // namespace

// ---- platform functions named outside this file ----

uint32_t Cios_InetGetHostByName(const char *pucName, stru_COS_INET_IPARRAY *pstArray) {
    // Reset first, so a failed lookup leaves an empty array.
    pstArray->uiCount = 0;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // A single socket type makes each address come once; without it getaddrinfo returns one entry
    // per socket type.
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_V4MAPPED | AI_ADDRCONFIG;  // the platform's defaults
    addrinfo *res = nullptr;
    // getaddrinfo reports its own codes, not errno, hence gai_strerror; the call then returns
    // COS_ERR.
    const int rc = getaddrinfo(pucName, nullptr, &hints, &res);
    if (rc != 0) {
        CIOS_LOG("getaddrinfo err<%s>", gai_strerror(rc));
        return COS_ERR;
    }
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next) {
        if (ai->ai_addr == nullptr) continue;
        if (!AppendAddr(pstArray, ai->ai_addr)) break;
    }
    freeaddrinfo(res);
    // A lookup that yields only addresses of other families also fails here.
    return pstArray->uiCount > 0 ? COS_OK : COS_ERR;
}

uint32_t Cios_InetGetDnsIps(stru_COS_INET_IPARRAY *pstArray) {
    // The resolver state is large: keep it off the 64 KiB thread stacks.
    auto *state = static_cast<res_state>(calloc(1, sizeof(struct __res_state)));
    if (state == nullptr) {
        CIOS_LOG("malloc err");
        return COS_ERR;
    }
    // res_ninit reads the resolver configuration into this state only, leaving the process-wide
    // resolver state untouched.
    if (res_ninit(state) != 0) {
        CIOS_LOG("res_nint err");
        free(state);
        return COS_ERR;
    }
    // Adds after any entries already in the array, takes only IPv4 name servers, and stops at 128.
    for (int i = 0; i < state->nscount && pstArray->uiCount < COS_INET_IPARRAY_MAX; ++i) {
        const sockaddr_in &ns = state->nsaddr_list[i];
        if (ns.sin_family != AF_INET) continue;
        stru_COS_INET_ADDR &rec = pstArray->astIps[pstArray->uiCount++];
        // Value-initialized, so the type is IPv4 (0) and the port and bytes 4..15 are 0.
        rec = stru_COS_INET_ADDR{};
        memcpy(rec.aucAddr, &ns.sin_addr, 4);
    }
    // res_nclose pairs with res_ninit and runs before the memory is freed.
    res_nclose(state);
    free(state);
    return COS_OK;
}

uint32_t Cios_InetGetLocalIpsNew(stru_COS_INET_IPARRAY *pstArray) {
    // Unlike the name-server list, this one starts from an empty array.
    memset(pstArray, 0, sizeof(*pstArray));
    IfAddrs ifs;
    if (ifs.err != 0) {
        CIOS_LOG("getifaddrs :%d", ifs.err);
        return COS_ERR;
    }
    // One entry per interface address; link-layer entries and interfaces without an address are
    // skipped. Example: lo and eth0 with one IPv4 and one IPv6 address each give four entries.
    for (ifaddrs *i = ifs.list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        if (!AppendAddr(pstArray, i->ifa_addr)) break;
    }
    return COS_OK;
}

uint32_t Cos_InetSetLocalMacDev(const char *pucDevName) {
    // The name is copied, so the caller's string need not outlive the call; NULL is stored as
    // empty.
    std::lock_guard<std::mutex> lock(g_macDevMutex);
    g_macDev = (pucDevName != nullptr) ? pucDevName : "";
    return COS_OK;
}

uint32_t Cios_InetGetLocalMac(char *pucMac) {
    std::string wanted;
    {
        std::lock_guard<std::mutex> lock(g_macDevMutex);
        // The name is copied out and the lock released before getifaddrs, so the lock is never
        // held across the system call.
        wanted = g_macDev;
    }
    IfAddrs ifs;
    if (ifs.err != 0) {
        CIOS_LOG("getifaddrs :%d", ifs.err);
        return COS_ERR;
    }
    for (ifaddrs *i = ifs.list; i != nullptr; i = i->ifa_next) {
        // Only AF_PACKET entries carry a hardware address, in sll_addr.
        if (i->ifa_addr == nullptr || i->ifa_addr->sa_family != AF_PACKET) continue;
        // With a name set, every other interface is skipped, loopback included; with none set,
        // only loopback is skipped.
        if (!wanted.empty() ? wanted != i->ifa_name : (i->ifa_flags & IFF_LOOPBACK) != 0) continue;
        const auto *ll = reinterpret_cast<const sockaddr_ll *>(i->ifa_addr);
        if (ll->sll_halen != 6) continue;
        static constexpr unsigned char kZero[6] = {};
        // All-zero addresses are skipped only in the default search; a named interface is reported
        // even with zeros.
        if (wanted.empty() && memcmp(ll->sll_addr, kZero, 6) == 0) continue;
        MacText(ll->sll_addr, pucMac);
        COS_LOG_INFO(COS_LOGSTR, "Mac Address: %s", pucMac);
        return COS_OK;
    }
    // Reached when no interface matched.
    CIOS_LOG("no hardware address (%s)", wanted.empty() ? "first interface" : wanted.c_str());
    return COS_ERR;
}

uint32_t Cios_InetGetLocalDevName(const char *pucLocalIp, char *pucDevName) {
    IfAddrs ifs;
    if (ifs.err != 0) {
        CIOS_LOG("getifaddrs :%d", ifs.err);
        return COS_ERR;
    }
    for (ifaddrs *i = ifs.list; i != nullptr; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        char text[INET6_ADDRSTRLEN] = {};
        const int fam = i->ifa_addr->sa_family;
        const void *src = nullptr;
        if (fam == AF_INET) src = &reinterpret_cast<const sockaddr_in *>(i->ifa_addr)->sin_addr;
        else if (fam == AF_INET6) src = &reinterpret_cast<const sockaddr_in6 *>(i->ifa_addr)->sin6_addr;
        else continue;
        if (inet_ntop(fam, src, text, sizeof(text)) == nullptr) continue;
        if (Cos_StrCmp(text, pucLocalIp) != 0) continue;
        // Names are cut at 1023 characters plus the terminator.
        Cos_Vsnprintf(pucDevName, COS_INET_DEVNAME_LEN, "%s", i->ifa_name);
        return COS_OK;
    }
    return COS_ERR;
}

uint32_t Cios_InetGetRemoteMac(const char *pucLocalIp, const char *pucPeerIp, char *pucMac) {
    char dev[COS_INET_DEVNAME_LEN] = {};
    uint32_t ret = Cios_InetGetLocalDevName(pucLocalIp, dev);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(COS_LOGSTR, "Cios_InetGetLocalDevName", ret);
        return COS_ERR;
    }
    // The request names the peer's IPv4 address and the device; SIOCGARP reads the hardware
    // address from the kernel's ARP table. Nothing is sent on the network, so a peer not yet in
    // the table is not found.
    arpreq req{};
    auto *pa = reinterpret_cast<sockaddr_in *>(&req.arp_pa);
    pa->sin_family = AF_INET;
    if (inet_pton(AF_INET, pucPeerIp, &pa->sin_addr) != 1) return COS_ERR_PARAM;
    Cos_Vsnprintf(req.arp_dev, sizeof(req.arp_dev), "%s", dev);

    // This socket exists only to carry the ioctl and is closed on every path below.
    const int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) {
        const int err = errno;
        CIOS_LOG("socket open:iErrCode<%d>", err);
        return static_cast<uint32_t>(err);
    }
    if (ioctl(sock, SIOCGARP, &req) != 0) {
        const int err = errno;
        // ENXIO, meaning no table entry for this peer, is an expected outcome and is returned
        // unlogged.
        if (err != ENXIO) CIOS_LOG("ioctl arp:iErrCode<%d>", err);
        ret = static_cast<uint32_t>(err);
    } else if ((req.arp_flags & ATF_COM) == 0) {
        CIOS_LOG("ioctl arp incomplete");
        ret = COS_ERR;
    } else {
        MacText(reinterpret_cast<const unsigned char *>(req.arp_ha.sa_data), pucMac);
        ret = COS_OK;
    }
    close(sock);
    return ret;
}

uint32_t Cios_SocketSetOptTtl(COS_SOCKET sock, uint32_t uiHops) {
    // Cios_SocketOpen passes 128 here for each socket it opens. IP_TTL at level IPPROTO_IP sets
    // the IPv4 hop limit.
    const uint32_t err = SetIntOpt(sock, IPPROTO_IP, IP_TTL, static_cast<int>(uiHops));
    if (err != COS_OK) CIOS_LOG("socket setoptTtl(%d) iErrCode = %d", static_cast<int>(uiHops), static_cast<int>(err));
    return err;
}

uint32_t Cios_SocketSetOptBroadcast(COS_SOCKET sock, uint32_t bOn) {
    const uint32_t err = SetIntOpt(sock, SOL_SOCKET, SO_BROADCAST, bOn ? 1 : 0);
    if (err != COS_OK) CIOS_LOG("socket setoptBroadcast(%u) iErrCode = %d", bOn, static_cast<int>(err));
    return err;
}

uint32_t Cios_SocketUnreadBytes(COS_SOCKET sock) {
    int n = 0;
    // A failed ioctl and an empty buffer both give 0, so 0 cannot tell a bad socket from one with
    // nothing unread.
    return ioctl(sock, FIONREAD, &n) == 0 && n > 0 ? static_cast<uint32_t>(n) : 0;
}

uint32_t Cios_InetGetLocalIps(stru_COS_INET_IPARRAY *pstArray) {
    char host[256] = {};
    // One byte is held back and the buffer is zeroed, so the name stays terminated even when
    // gethostname truncates it.
    if (gethostname(host, sizeof(host) - 1) != 0) {
        COS_LOG_ERR(COS_LOGSTR, "gethostname failed");
        return COS_ERR;
    }
    char name[300] = {};
    // Example: host "cam" gives "cam.local", which is resolved for IPv4 only.
    Cos_Vsnprintf(name, sizeof(name), "%s.local", host);
    pstArray->uiCount = 0;
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *res = nullptr;
    if (getaddrinfo(name, nullptr, &hints, &res) != 0) return COS_ERR;
    // A null address ends the walk, as does a full array. A failed lookup returns COS_ERR with the
    // count at 0.
    for (addrinfo *ai = res; ai != nullptr; ai = ai->ai_next)
        if (ai->ai_addr == nullptr || !AppendAddr(pstArray, ai->ai_addr)) break;
    freeaddrinfo(res);
    return COS_OK;
}

uint32_t Cios_FdRead(int32_t iFd, void *pvBuf, uint32_t *puiLen) {
    ssize_t n;
    do {
        n = read(iFd, pvBuf, *puiLen);
    } while (n < 0 && errno == EINTR);
    *puiLen = n > 0 ? static_cast<uint32_t>(n) : 0;
    return n < 0 ? COS_ERR : COS_OK;
}

uint32_t Cios_SockRead(COS_SOCKET sock, void *pvBuf, uint32_t *puiLen) {
    ssize_t n;
    do {
        // recv with flags 0 reads the socket like read, with the same length and return rules as
        // Cios_FdRead.
        n = recv(sock, pvBuf, *puiLen, 0);
    } while (n < 0 && errno == EINTR);
    *puiLen = n > 0 ? static_cast<uint32_t>(n) : 0;
    return n < 0 ? COS_ERR : COS_OK;
}

// The table is filled on first use, so every module finds working slots
// before the OS start-up runs LoadCos.
stru_COS_INET_FUNS &Cos_GetInetFuns() {
    // Function-local statics are initialized once, thread-safely, on the first call. filled runs
    // FillInetFuns inside that one initialization, so later calls return at once.
    static stru_COS_INET_FUNS funs{};
    static const bool filled = (FillInetFuns(funs), true);
    (void)filled;
    return funs;
}

uint32_t LoadInetSys() {
    // Stores every slot again, so a slot swapped before this runs goes back to its platform
    // function.
    FillInetFuns(Cos_GetInetFuns());
    return COS_OK;
}
