// The portable socket and address functions over the inet table.
//
// Each function checks its arguments (NULL pointers and the invalid socket
// are logged and answered with 2), calls one slot of stru_COS_INET_FUNS and
// turns a slot failure into 1 with "call fun:(%s) err<%d>" naming the slot's
// field. An empty slot gives 1. Nothing here holds a lock except the error
// filter, whose two counters are guarded by their own mutex, and the repeat
// limits of the calls that can fail in a loop (cos_inet_int.h), each with its
// own mutex, never held while logging. Texts handed out
// by the Ntoa/Mactoa functions live in a per-thread ring of 40 buffers.
#include <algorithm>
#include <array>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>

#include <endian.h>

#include "cos_inet.h"
#include "cos_inet_int.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"

namespace {

// Forty texts per thread: a pointer from the Ntoa or Mactoa functions stays valid until that
// thread takes forty more. The forty-first call reuses the first buffer.
constexpr uint32_t kRingSize = 40;
// An IPv6 address is 16 bytes, read as 8 groups of 16 bits. The high byte comes first.
constexpr uint32_t kIpv6Groups = 8;
// With the count starting at 0 after a new error, the 30th, 60th, and later repeats are the ones
// that may reach the log. The one-line-per-interval check can still hold them back.
constexpr uint32_t kErrFilterEvery = 30;  // repeats of one error between log lines

// Calls a slot; an empty slot gives 1, a failing one is logged under the
// slot's field name (through the call site's repeat limit where one is
// given) and gives 1.
template <class F, class... A>
uint32_t SlotCall(const char *pucFunc, uint32_t uiLine, CosRepeatLimit *pstLimit, std::atomic<F> &slot,
                  const char *pucField, A... args) {
    // The slot is read once, so a table swapped at runtime is seen as one whole pointer. The
    // relaxed load orders nothing else. An empty slot returns 1 without writing any log line.
    const F fn = slot.load(std::memory_order_relaxed);
    if (fn == nullptr) return COS_ERR;
    const uint32_t ret = fn(args...);
    if (ret != COS_OK) {
        if (pstLimit != nullptr)
            COS_INET_REPEAT_LOG_AT(*pstLimit, pucFunc, uiLine, ret, "call fun:(%s) err<%d>", pucField,
                                   static_cast<int>(ret));
        else
            Cos_LogPrintf(pucFunc, uiLine, COS_LOGSTR, EN_COS_LOG_LVL_ERR, "call fun:(%s) err<%d>", pucField,
                          static_cast<int>(ret));
        return COS_ERR;
    }
    return COS_OK;
}
// The caller's function name, its line and the stringized field name are passed on, so the log
// names the slot that failed. __VA_OPT__ drops the comma for slots that take no arguments.
#define COS_INET_CALL(field, ...) \
    SlotCall(__FUNCTION__, __LINE__, nullptr, Cos_GetInetFuns().field, #field __VA_OPT__(, ) __VA_ARGS__)
// For the calls that can fail in a loop: accept, receive, send, select.
#define COS_INET_CALL_REPEAT(field, ...)                                                                     \
    SlotCall(__FUNCTION__, __LINE__, &COS_INET_REPEAT_SITE(), Cos_GetInetFuns().field, #field __VA_OPT__(, ) \
             __VA_ARGS__)

// The invalid socket is refused like a NULL pointer.
#define COS_CHECK_SOCK_RET(s, ret)                                                                     \
    do {                                                                                               \
        if ((s) == COS_INVALID_SOCKET) {                                                               \
            COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", "(" #s ")", "(((_SOCKET)-1))");          \
            return ret;                                                                                \
        }                                                                                              \
    } while (0)
// A failure here returns COS_ERR_PARAM (2), unlike the 1 given for a slot failure, so callers can
// tell a bad argument from a failed call.
#define COS_CHECK_SOCK(s) COS_CHECK_SOCK_RET(s, COS_ERR_PARAM)

// A set holds descriptors 0..COS_INET_FD_MAX-1.
#define COS_CHECK_FD_RET(fd, ret)                                                                            \
    do {                                                                                                     \
        COS_CHECK_SOCK_RET(fd, ret);                                                                         \
        if ((fd) < 0 || static_cast<uint32_t>(fd) >= COS_INET_FD_MAX) {                                  \
            COS_LOG_ERR(COS_LOGSTR, "descriptor <%d> outside the set (0..%u)", static_cast<int>(fd),        \
                        COS_INET_FD_MAX - 1);                                                            \
            return ret;                                                                                      \
        }                                                                                                    \
    } while (0)

// Records of an unknown type are served as IPv4.
#define COS_FIX_ADDR_TYPE(a)                                                                    \
    do {                                                                                        \
        if ((a)->usType > EN_CINET_TYPE_IPV6) {                                                 \
            COS_LOG_WARN(COS_LOGSTR, "unkown usType<%d>. use IPV4", static_cast<int>((a)->usType)); \
            (a)->usType = EN_CINET_TYPE_IPV4;                                                   \
        }                                                                                       \
    } while (0)

// Per-thread text ring: a text stays valid until this thread takes 40 more.
char *RingTake() {
    // Each thread has its own ring and cursor, so nothing here needs a lock. A text handed to
    // another thread is still overwritten when the owning thread takes forty more.
    thread_local std::array<std::array<char, COS_INET_TEXT_LEN>, kRingSize> ring{};
    thread_local uint32_t next = 0;
    char *buf = ring[next].data();
    next = (next + 1) % kRingSize;
    // The buffer is cleared, so a text that fails to format reads as empty rather than as an older
    // text.
    memset(buf, 0, COS_INET_TEXT_LEN);
    return buf;
}

// Copies a finished text when it fits with its terminator; else 1, nothing written.
uint32_t PutText(const char *text, size_t len, char *pucBuf, uint32_t uiSize) {
    if (len + 1 > uiSize) return COS_ERR;
    memcpy(pucBuf, text, len + 1);
    return COS_OK;
}

// IPv4 text of 4 network-order bytes; false when the first byte is 0.
bool Ipv4Text(const uint8_t *a, char (&out)[16]) {
    if (a[0] == 0) return false;
    snprintf(out, sizeof(out), "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
    return true;
}

// IPv6 text by the rules of this system (the zero-run choice differs from
// RFC 5952 in favouring a trailing run of two or more).
bool Ipv6Text(const uint8_t *a, std::string &out) {
    uint16_t g[kIpv6Groups];
    for (uint32_t i = 0; i < kIpv6Groups; ++i) g[i] = static_cast<uint16_t>((a[2 * i] << 8) | a[2 * i + 1]);

    int best = -1, bestLen = 0;
    // The loop scans each run of zero groups once and picks the run that "::" will replace. A run
    // that is not at the end wins only if it is strictly longer than the best so far. A run that
    // reaches the last group wins whenever it has 2 or more groups. For example, 1:0:0:0:2:3:0:0
    // gives "1:0:0:0:2:3::".
    for (uint32_t i = 0; i < kIpv6Groups;) {
        if (g[i] != 0) {
            ++i;
            continue;
        }
        uint32_t j = i;
        while (j < kIpv6Groups && g[j] == 0) ++j;
        const int len = static_cast<int>(j - i);
        const bool reachesLast = (j == kIpv6Groups);
        // A single zero group in the middle is still chosen when nothing longer came first. For
        // example, 1:0:2:3:4:5:6:7 becomes "1::2:3:4:5:6:7". A single trailing zero prints as
        // ":0".
        if (reachesLast ? len >= 2 : len > bestLen) {
            best = static_cast<int>(i);
            bestLen = len;
        }
        i = j;
    }

    char v4[16];
    // Six leading zero groups print as "::a.b.c.d". Five zero groups followed by ffff print as
    // "::ffff:a.b.c.d". The all-zero address has bestLen 8, skips this branch, and prints "::".
    if (best == 0 && (bestLen == 6 || (bestLen == 5 && g[5] == 0xffff))) {
        if (!Ipv4Text(a + 12, v4)) return false;
        out = (bestLen == 6) ? "::" : "::ffff:";
        out += v4;
        return true;
    }
    out.clear();
    char grp[8];
    // When the loop reaches the chosen run, it writes "::" and jumps past the run. The check on
    // out.back() keeps the next group from getting a third colon after "::".
    for (int i = 0; i < static_cast<int>(kIpv6Groups);) {
        if (i == best) {
            out += "::";
            i += bestLen;
            continue;
        }
        if (!out.empty() && out.back() != ':') out += ':';
        // Groups print in lowercase hex without leading zeros, so 0x00ab prints as "ab". The
        // 8-byte buffer holds up to 4 digits.
        snprintf(grp, sizeof(grp), "%x", g[i]);
        out += grp;
        ++i;
    }
    return true;
}

// Any non-hex character returns -1. This ends the digit loop of a group in Cos_InetPton6, leaving
// the parser on ':', '.', or the terminator.
int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The mutex guards all four filter fields below. Cos_SocketErrFilterToLog holds it for its whole
// run, including its log calls.
std::mutex g_errFilterMutex;
int32_t g_errFilterLast = 0;      // guarded by g_errFilterMutex
uint32_t g_errFilterCount = 0;    // guarded by g_errFilterMutex
uint32_t g_errFilterLineMs = 0;   // guarded by g_errFilterMutex: tick of its last repeat line
bool g_errFilterLined = false;    // guarded by g_errFilterMutex: a repeat line was written

}  // namespace

// ---- addresses and texts ----

uint32_t Cos_InetAddr(const char *pucIp, uint32_t *puiOutAddr) {
    // A NULL input or output pointer is answered through COS_CHECK_PTR before any slot is read.
    COS_CHECK_PTR(COS_LOGSTR, pucIp);
    COS_CHECK_PTR(COS_LOGSTR, puiOutAddr);
    // When no parser is installed, the output is set to 0 and 1 is returned. A parser failure is
    // passed on as 1 without logging.
    const auto fn = Cos_GetInetFuns().pfunInetAddr.load(std::memory_order_relaxed);
    if (fn == nullptr) {
        *puiOutAddr = 0;
        return COS_ERR;
    }
    return fn(pucIp, puiOutAddr) == COS_OK ? COS_OK : COS_ERR;
}

uint32_t Cos_InetAddrPton(uint32_t uiInetType, const char *pucIp, uint8_t *pucOutAddr) {
    COS_CHECK_PTR(COS_LOGSTR, pucIp);
    COS_CHECK_PTR(COS_LOGSTR, pucOutAddr);
    // IPv6 text is parsed here. IPv4 text goes through the installed parser, and its 4 bytes are
    // copied in memory order.
    if (uiInetType == EN_CINET_TYPE_IPV6) return Cos_InetPton6(pucIp, pucOutAddr);
    if (uiInetType == EN_CINET_TYPE_IPV4) {
        uint32_t addr = 0;
        const uint32_t ret = Cos_InetAddr(pucIp, &addr);
        // The 4 bytes are copied even when parsing fails. With an empty slot they are zeros.
        memcpy(pucOutAddr, &addr, 4);
        return ret;
    }
    COS_LOG_ERR(COS_LOGSTR, "input err iInetType: %d", static_cast<int>(uiInetType));
    return COS_ERR_PARAM;
}

uint32_t Cos_InetPton6(const char *pucIp, uint8_t *pucOutAddr) {
    COS_CHECK_PTR(COS_LOGSTR, pucIp);
    COS_CHECK_PTR(COS_LOGSTR, pucOutAddr);
    // The output is zeroed first, so a refused text leaves the all-zero address. An empty string
    // is accepted and gives that address.
    memset(pucOutAddr, 0, COS_INET_ADDR_LEN);
    const char *p = pucIp;
    if (*p == '\0') return COS_OK;
    uint16_t g[kIpv6Groups] = {};
    uint32_t n = 0;
    int gap = -1;  // index where "::" stands
    bool startsWithGap = false;
    // A leading colon must belong to "::". That "::" counts as the gap before group 0, and only in
    // that case may the text end in a dotted IPv4 tail.
    if (p[0] == ':') {
        if (p[1] != ':') return COS_ERR;
        gap = 0;
        startsWithGap = true;
        p += 2;
    }
    while (*p != '\0') {
        const char *groupStart = p;
        uint32_t val = 0, digits = 0;
        for (int d; (d = HexDigit(*p)) >= 0; ++p) {
            // A fifth hex digit in one group is refused, so "12345::" fails.
            if (++digits > 4) return COS_ERR;
            val = (val << 4) | static_cast<uint32_t>(d);
        }
        if (*p == '.') {
            // A dotted tail only after a leading "::" and at most one ffff group.
            if (!startsWithGap || n > 1 || (n == 1 && g[0] != 0xffff) || n + 2 > kIpv6Groups) return COS_ERR;
            uint32_t v4 = 0;
            if (Cos_InetAddr(groupStart, &v4) != COS_OK) return COS_ERR;
            const auto *b = reinterpret_cast<const uint8_t *>(&v4);
            g[n++] = static_cast<uint16_t>((b[0] << 8) | b[1]);
            g[n++] = static_cast<uint16_t>((b[2] << 8) | b[3]);
            break;
        }
        // An empty group, as in "1:::2", or a ninth group is refused.
        if (digits == 0 || n == kIpv6Groups) return COS_ERR;
        g[n++] = static_cast<uint16_t>(val);
        if (*p == '\0') break;
        if (*p != ':') return COS_ERR;
        ++p;
        if (*p == ':') {
            // A second "::" is refused, because the count of zero groups would be ambiguous.
            if (gap >= 0) return COS_ERR;
            // The gap index is the number of groups before it. For example, "1::2" gives gap 1.
            gap = static_cast<int>(n);
            ++p;
        } else if (*p == '\0') {
            return COS_ERR;  // a trailing single ":"
        }
    }
    if (gap < 0 && n < kIpv6Groups) return COS_ERR;  // groups missing and no "::" to stand for them
    // The groups after the gap are moved to the end and the space between is filled with zeros.
    // For "1::2": n 2, gap 1, tail 1, so g[7] becomes 2 and g[1..6] become 0, giving
    // 1:0:0:0:0:0:0:2.
    if (gap >= 0 && n < kIpv6Groups) {
        const uint32_t tail = n - static_cast<uint32_t>(gap);
        std::copy_backward(g + gap, g + n, g + kIpv6Groups);
        std::fill(g + gap, g + kIpv6Groups - tail, 0);
    }
    // The groups are written out high byte first, which is network order.
    for (uint32_t i = 0; i < kIpv6Groups; ++i) {
        pucOutAddr[2 * i] = static_cast<uint8_t>(g[i] >> 8);
        pucOutAddr[2 * i + 1] = static_cast<uint8_t>(g[i]);
    }
    return COS_OK;
}

uint32_t Cos_InetAddrNtop(uint32_t uiInetType, const void *pvAddr, char *pucBuf, uint32_t uiSize) {
    COS_CHECK_PTR(COS_LOGSTR, pvAddr);
    COS_CHECK_PTR(COS_LOGSTR, pucBuf);
    const auto *a = static_cast<const uint8_t *>(pvAddr);
    // The address bytes are read in memory order. IPv4 reads 4 bytes and IPv6 reads 16. Any other
    // type is logged and answered with 2.
    if (uiInetType == EN_CINET_TYPE_IPV4) {
        char v4[16];
        if (!Ipv4Text(a, v4)) return COS_ERR;
        return PutText(v4, strlen(v4), pucBuf, uiSize);
    }
    if (uiInetType == EN_CINET_TYPE_IPV6) {
        std::string text;
        if (!Ipv6Text(a, text)) return COS_ERR;
        return PutText(text.c_str(), text.size(), pucBuf, uiSize);
    }
    COS_LOG_ERR(COS_LOGSTR, "input err iInetType: %d", static_cast<int>(uiInetType));
    return COS_ERR_PARAM;
}

uint32_t Cos_InetAddrNtopWithPort(uint32_t uiInetType, const void *pvAddr, char *pucBuf, uint32_t uiSize,
                                  uint16_t usPort) {
    COS_CHECK_PTR(COS_LOGSTR, pvAddr);
    COS_CHECK_PTR(COS_LOGSTR, pucBuf);
    char addr[COS_INET_TEXT_LEN] = {};
    // If the address cannot be made into text, only the port is shown. For example, a refused
    // address with port 80 gives ":80". The function still succeeds if that fits.
    if (Cos_InetAddrNtop(uiInetType, pvAddr, addr, sizeof(addr)) != COS_OK) addr[0] = '\0';
    // The extra 8 bytes cover ':' and five port digits, so snprintf never truncates and len is the
    // real length.
    char text[COS_INET_TEXT_LEN + 8];
    const int len = snprintf(text, sizeof(text), "%s:%u", addr, static_cast<unsigned>(usPort));
    return PutText(text, static_cast<size_t>(len), pucBuf, uiSize);
}

uint32_t Cos_InetNtoa4ByAddr(uint32_t uiAddr, const char **ppucOutStr) {
    COS_CHECK_PTR(COS_LOGSTR, ppucOutStr);
    // The bytes are printed in memory order, so a network-order value stored as read from the wire
    // prints in the usual order.
    const auto *b = reinterpret_cast<const uint8_t *>(&uiAddr);
    char *buf = RingTake();
    snprintf(buf, COS_INET_TEXT_LEN, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    *ppucOutStr = buf;
    return COS_OK;
}

uint32_t Cos_InetNtoa6ByAddr(const uint8_t *pucAddr, const char **ppucOutStr) {
    COS_CHECK_PTR(COS_LOGSTR, pucAddr);
    COS_CHECK_PTR(COS_LOGSTR, ppucOutStr);
    char *buf = RingTake();
    // The text is checked against the same limit as Cos_InetAddrNtop. Any failure, such as too
    // little room or a refused embedded IPv4, leaves an empty text, and 0 is still returned.
    if (Cos_InetAddrNtop(EN_CINET_TYPE_IPV6, pucAddr, buf, COS_INET_TEXT_LEN) != COS_OK) buf[0] = '\0';
    *ppucOutStr = buf;
    return COS_OK;
}

uint32_t Cos_InetAddrNtoa(const stru_COS_INET_ADDR *pstAddr, const char **ppucOutStr) {
    COS_CHECK_PTR(COS_LOGSTR, pstAddr);
    COS_CHECK_PTR(COS_LOGSTR, ppucOutStr);
    if (pstAddr->usType == EN_CINET_TYPE_IPV6) return Cos_InetNtoa6ByAddr(pstAddr->aucAddr, ppucOutStr);
    if (pstAddr->usType == EN_CINET_TYPE_IPV4) {
        uint32_t v4 = 0;
        // Only the first 4 bytes of aucAddr are read for IPv4.
        memcpy(&v4, pstAddr->aucAddr, 4);
        return Cos_InetNtoa4ByAddr(v4, ppucOutStr);
    }
    COS_LOG_ERR(COS_LOGSTR, "input err pstAddr->usType: %d", static_cast<int>(pstAddr->usType));
    return COS_ERR_PARAM;
}

uint32_t Cos_InetAddrCmp(const stru_COS_INET_ADDR *pstA, const stru_COS_INET_ADDR *pstB) {
    COS_CHECK_PTR(COS_LOGSTR, pstA);
    COS_CHECK_PTR(COS_LOGSTR, pstB);
    // The result is 0 only when type, port and address bytes all match, and 1 otherwise. It gives
    // no ordering.
    if (pstA->usType != pstB->usType || pstA->usPort != pstB->usPort) return 1;
    // IPv4 compares only the first 4 bytes, so leftover bytes after them do not matter. Every
    // other type compares the full COS_INET_ADDR_LEN.
    const size_t len = pstA->usType == EN_CINET_TYPE_IPV4 ? 4 : COS_INET_ADDR_LEN;
    return memcmp(pstA->aucAddr, pstB->aucAddr, len) == 0 ? 0 : 1;
}

uint32_t Cos_InetMactoa(const uint8_t *pucMac, const char **ppucOutStr) {
    COS_CHECK_PTR(COS_LOGSTR, pucMac);
    COS_CHECK_PTR(COS_LOGSTR, ppucOutStr);
    char *buf = RingTake();
    // Six bytes print in uppercase hex, two digits each, separated by colons. pucMac must point to
    // at least 6 bytes.
    snprintf(buf, COS_INET_TEXT_LEN, "%02X:%02X:%02X:%02X:%02X:%02X", pucMac[0], pucMac[1], pucMac[2], pucMac[3],
             pucMac[4], pucMac[5]);
    *ppucOutStr = buf;
    return COS_OK;
}

namespace {
// This is shared by the four slot-based conversions. The value given for an empty slot is returned
// as is.
template <class T, class F>
T ByteOrder(std::atomic<F> &slot, T v, T whenEmpty) {
    const F fn = slot.load(std::memory_order_relaxed);
    // An empty slot gives all ones, which callers must not mistake for a real conversion of
    // 0xFFFFFFFF.
    return fn ? fn(v) : whenEmpty;
}
}  // namespace

uint32_t Cos_InetHtonl(uint32_t v) { return ByteOrder<uint32_t>(Cos_GetInetFuns().pfunHtonl, v, 0xFFFFFFFFu); }
uint32_t Cos_InetNtohl(uint32_t v) { return ByteOrder<uint32_t>(Cos_GetInetFuns().pfunNtohl, v, 0xFFFFFFFFu); }
uint16_t Cos_InetHtons(uint16_t v) { return ByteOrder<uint16_t>(Cos_GetInetFuns().pfunHtons, v, 0xFFFF); }
uint16_t Cos_InetNtohs(uint16_t v) { return ByteOrder<uint16_t>(Cos_GetInetFuns().pfunNtohs, v, 0xFFFF); }
// The 64-bit conversions use the C library's endian.h directly and never touch the table.
uint64_t Cos_InetHtonll(uint64_t v) { return htobe64(v); }
uint64_t Cos_InetNtohll(uint64_t v) { return be64toh(v); }

// ---- descriptor sets ----

uint32_t Cos_InetFDCreate(COS_FDSET *phOutSet) {
    COS_CHECK_PTR(COS_LOGSTR, phOutSet);
    // The set's handle comes only from the installed slot. Any other FD function may be handed a
    // set made here.
    return COS_INET_CALL(pfunFDCreate, phOutSet);
}

// No NULL check is done here, so a NULL set is passed on to the slot as it is.
uint32_t Cos_InetFDFree(COS_FDSET hSet) { return COS_INET_CALL(pfunFDFree, hSet); }

uint32_t Cos_InetFDCopy(COS_FDSET hDst, COS_FDSET hSrc) {
    COS_CHECK_PTR(COS_LOGSTR, hDst);
    COS_CHECK_PTR(COS_LOGSTR, hSrc);
    return COS_INET_CALL(pfunFDCopy, hDst, hSrc);
}

uint32_t Cos_InetFDZero(COS_FDSET hSet) {
    COS_CHECK_PTR(COS_LOGSTR, hSet);
    return COS_INET_CALL(pfunFDZero, hSet);
}

uint32_t Cos_InetFDSet(COS_SOCKET iFd, COS_FDSET hSet) {
    // The descriptor must be valid and within 0..COS_INET_FD_MAX-1 before the set pointer is
    // checked.
    COS_CHECK_FD_RET(iFd, COS_ERR_PARAM);
    COS_CHECK_PTR(COS_LOGSTR, hSet);
    return COS_INET_CALL(pfunFDSet, iFd, hSet);
}

uint32_t Cos_InetFDClr(COS_SOCKET iFd, COS_FDSET hSet) {
    COS_CHECK_FD_RET(iFd, COS_ERR_PARAM);
    COS_CHECK_PTR(COS_LOGSTR, hSet);
    return COS_INET_CALL(pfunFDClr, iFd, hSet);
}

uint32_t Cos_InetFDIsSet(COS_SOCKET iFd, COS_FDSET hSet) {
    // Errors in the arguments answer 0, the same as "not set". An empty slot also answers 0, and
    // any nonzero answer from the slot becomes exactly 1.
    COS_CHECK_FD_RET(iFd, 0);
    COS_CHECK_PTR_RET(COS_LOGSTR, hSet, 0);
    const auto fn = Cos_GetInetFuns().pfunFDIsSet.load(std::memory_order_relaxed);
    return (fn != nullptr && fn(iFd, hSet) != 0) ? 1 : 0;
}

// ---- local host ----

uint32_t Cos_InetGetDnsIps(stru_COS_INET_IPARRAY *pstArray) {
    COS_CHECK_PTR(COS_LOGSTR, pstArray);
    // The count is cleared before the call. With an empty slot, the result is an empty list.
    pstArray->uiCount = 0;
    return COS_INET_CALL(pfunGetDnsIps, pstArray);
}

uint32_t Cos_InetGetLocalIps(stru_COS_INET_IPARRAY *pstArray) {
    COS_CHECK_PTR(COS_LOGSTR, pstArray);
    pstArray->uiCount = 0;
    return COS_INET_CALL(pfunGetLocalIps, pstArray);
}

uint32_t Cos_InetGetOneLocalIp() {
    // The list is taken from the heap, zeroed, and freed before return.
    auto *list = static_cast<stru_COS_INET_IPARRAY *>(COS_MALLOCCLR(sizeof(stru_COS_INET_IPARRAY)));
    if (list == nullptr) {
        COS_LOG_ERR(COS_LOGSTR, "malloc fail");
        // A failed allocation gives all ones, which is distinct from the 0 returned when nothing
        // usable is found.
        return 0xFFFFFFFFu;
    }
    uint32_t found = 0;
    if (Cos_InetGetLocalIps(list) == COS_OK) {
        static constexpr uint8_t kLoop[4] = {127, 0, 0, 1};
        static constexpr uint8_t kAny[4] = {0, 0, 0, 0};
        for (uint32_t i = 0; i < list->uiCount; ++i) {
            const stru_COS_INET_ADDR &a = list->astIps[i];
            if (a.usType != EN_CINET_TYPE_IPV4) continue;
            if (memcmp(a.aucAddr, kLoop, 4) == 0 || memcmp(a.aucAddr, kAny, 4) == 0) continue;
            memcpy(&found, a.aucAddr, 4);
            break;
        }
    }
    COS_FREE(list);
    // The result is 0 when the query fails or no IPv4 entry passes.
    return found;
}

uint32_t Cos_InetGetLocalMac(char *pucMac) {
    COS_CHECK_PTR(COS_LOGSTR, pucMac);
    // The text is cleared first, so an empty slot leaves an empty MAC text.
    pucMac[0] = '\0';
    return COS_INET_CALL(pfunGetLocalMac, pucMac);
}

uint32_t Cos_InetGetRemoteMac(const char *pucLocalIp, const char *pucPeerIp, char *pucMac) {
    COS_CHECK_PTR(COS_LOGSTR, pucLocalIp);
    COS_CHECK_PTR(COS_LOGSTR, pucPeerIp);
    COS_CHECK_PTR(COS_LOGSTR, pucMac);
    // The output text is cleared before the slot runs, just as in Cos_InetGetLocalMac.
    pucMac[0] = '\0';
    return COS_INET_CALL(pfunGetRemoteMac, pucLocalIp, pucPeerIp, pucMac);
}

// ---- sockets ----

uint32_t Cos_SocketOpen(uint32_t uiInetType, uint32_t uiSockType, uint32_t bBlock, uint32_t bReuseAddr,
                        const stru_COS_INET_ADDR *pstLocal, COS_SOCKET *pOutSock) {
    (void)pstLocal;  // not used: binding is a separate call
    COS_CHECK_PTR(COS_LOGSTR, pOutSock);
    *pOutSock = COS_INVALID_SOCKET;
    const auto fn = Cos_GetInetFuns().pfunSockOpen.load(std::memory_order_relaxed);
    COS_SOCKET sock = COS_INVALID_SOCKET;
    // The type is clamped rather than cut off. For example, 0x10004 becomes 0xFFFF, not 4, so an
    // oversized value cannot alias a valid type.
    const uint16_t type = static_cast<uint16_t>(std::min<uint32_t>(uiInetType, 0xFFFF));
    const uint32_t ret = fn != nullptr ? fn(type, uiSockType, bBlock, bReuseAddr, &sock) : COS_ERR;
    if (ret != COS_OK) {
        // Open failures go through the repeat limit, because a loop that keeps retrying would
        // otherwise log every attempt.
        COS_INET_REPEAT_LOG(ret, "socket open err");
        return COS_ERR;
    }
    COS_LOG_INFO(COS_LOGSTR, "socket<%ld> open ok", static_cast<long>(sock));
    *pOutSock = sock;
    return COS_OK;
}

uint32_t Cos_SocketClose(COS_SOCKET sock) {
    COS_CHECK_SOCK(sock);
    const uint32_t ret = COS_INET_CALL(pfunSockClose, sock);
    // Only a successful close is logged at info level. A failure is logged once by SlotCall.
    if (ret == COS_OK) COS_LOG_INFO(COS_LOGSTR, "socket<%ld> closed", static_cast<long>(sock));
    return ret;
}

uint32_t Cos_SocketShutDown(COS_SOCKET sock, uint32_t uiHow) {
    COS_CHECK_SOCK(sock);
    // uiHow is passed to the slot unchecked.
    return COS_INET_CALL(pfunSockShutDown, sock, uiHow);
}

uint32_t Cos_SocketSelect(int32_t iMaxFd, COS_FDSET hRead, COS_FDSET hWrite, COS_FDSET hErr, uint32_t uiTimeOutMs,
                          int32_t *piOutCount) {
    COS_CHECK_PTR(COS_LOGSTR, piOutCount);
    *piOutCount = 0;
    return COS_INET_CALL_REPEAT(pfunSockSelect, iMaxFd, hRead, hWrite, hErr, uiTimeOutMs, piOutCount);
}

uint32_t Cos_SocketBind(COS_SOCKET sock, const stru_COS_INET_ADDR *pstAddr) {
    COS_CHECK_SOCK(sock);
    COS_CHECK_PTR(COS_LOGSTR, pstAddr);
    return COS_INET_CALL(pfunSockBind, sock, pstAddr);
}

uint32_t Cos_SocketListen(COS_SOCKET sock) {
    COS_CHECK_SOCK(sock);
    return COS_INET_CALL(pfunSockListen, sock);
}

uint32_t Cos_SocketAccept(COS_SOCKET sock, stru_COS_INET_ADDR *pstPeer, uint32_t bBlock, COS_SOCKET *pOutSock) {
    return Cos_SocketAcceptEx(sock, pstPeer, bBlock, pOutSock, nullptr);
}

uint32_t Cos_SocketAcceptEx(COS_SOCKET sock, stru_COS_INET_ADDR *pstPeer, uint32_t bBlock, COS_SOCKET *pOutSock,
                            uint32_t *puiFailKind) {
    // The default kind is LISTENER. Bad arguments, an empty slot, and errors not listed below all
    // report that the listening socket itself failed.
    if (puiFailKind != nullptr) *puiFailKind = EN_COS_ACCEPT_FAIL_LISTENER;
    COS_CHECK_SOCK(sock);
    COS_CHECK_PTR(COS_LOGSTR, pstPeer);
    COS_CHECK_PTR(COS_LOGSTR, pOutSock);
    *pOutSock = COS_INVALID_SOCKET;
    // An unknown address type in the caller's record is set to IPv4 before the slot fills it.
    COS_FIX_ADDR_TYPE(pstPeer);
    const auto fn = Cos_GetInetFuns().pfunSockAccept.load(std::memory_order_relaxed);
    const uint32_t err = fn != nullptr ? fn(sock, pstPeer, bBlock, pOutSock) : COS_ERR;
    if (err == COS_OK) {
        if (puiFailKind != nullptr) *puiFailKind = EN_COS_ACCEPT_OK;
        // Nothing pending (would block) is no event: not logged.
        if (*pOutSock != COS_INVALID_SOCKET)
            COS_LOG_INFO(COS_LOGSTR, "socket<%ld> accepted", static_cast<long>(*pOutSock));
        return COS_OK;
    }
    COS_INET_REPEAT_LOG_AT(COS_INET_REPEAT_SITE(), __FUNCTION__, __LINE__, err, "call fun:(%s) err<%d>",
                           "pfunSockAccept", static_cast<int>(err));
    if (puiFailKind != nullptr) {
        const int e = static_cast<int>(err);
        // The slot's error is read as an errno value. A shortage of descriptors, buffers or memory
        // is reported as exhausted.
        if (e == EMFILE || e == ENFILE || e == ENOBUFS || e == ENOMEM)
            *puiFailKind = EN_COS_ACCEPT_FAIL_EXHAUSTED;
        else if (e == ECONNABORTED || e == EPROTO || e == EPERM || e == ENETDOWN || e == ENOPROTOOPT ||
                 e == EHOSTDOWN || e == ENONET || e == EHOSTUNREACH || e == EOPNOTSUPP || e == ENETUNREACH)
            *puiFailKind = EN_COS_ACCEPT_FAIL_CONNECTION;  // that connection only (see accept(2))
    }
    return COS_ERR;
}

uint32_t Cos_SocketConnect(COS_SOCKET sock, const stru_COS_INET_ADDR *pstPeer, COS_BOOL *pbConnected) {
    COS_CHECK_SOCK(sock);
    COS_CHECK_PTR(COS_LOGSTR, pstPeer);
    COS_CHECK_PTR(COS_LOGSTR, pbConnected);
    *pbConnected = COS_FALSE;
    return COS_INET_CALL(pfunSockConnect, sock, pstPeer, pbConnected);
}

// Checks shared by the two send functions; both flags are cleared.
#define COS_CHECK_SEND_ARGS()                                                                   \
    do {                                                                                        \
        COS_CHECK_SOCK(sock);                                                                   \
        COS_CHECK_PTR(COS_LOGSTR, pvBuf);                                                       \
        COS_CHECK_PTR(COS_LOGSTR, puiIOLen);                                                    \
        COS_CHECK_PTR(COS_LOGSTR, pbClosed);                                                    \
        COS_CHECK_PTR(COS_LOGSTR, pbWait);                                                      \
        if (*puiIOLen == 0) {                                                                   \
            COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", "(*puiIOLen)", "(0)");            \
            return COS_ERR_PARAM;                                                               \
        }                                                                                       \
        *pbClosed = COS_FALSE;                                                                  \
        *pbWait = COS_FALSE;                                                                    \
    } while (0)

uint32_t Cos_SocketSendTo(COS_SOCKET sock, const stru_COS_INET_ADDR *pstPeer, const void *pvBuf, uint32_t *puiIOLen,
                          COS_BOOL *pbClosed, COS_BOOL *pbWait) {
    // The peer is checked before the shared checks, so a NULL peer is reported even when the
    // socket is invalid.
    COS_CHECK_PTR(COS_LOGSTR, pstPeer);
    COS_CHECK_SEND_ARGS();
    return COS_INET_CALL_REPEAT(pfunSockSendto, sock, pstPeer, pvBuf, puiIOLen, pbClosed, pbWait);
}

uint32_t Cos_SocketSend(COS_SOCKET sock, const void *pvBuf, uint32_t *puiIOLen, COS_BOOL *pbClosed,
                        COS_BOOL *pbWait) {
    COS_CHECK_SEND_ARGS();
    const auto fn = Cos_GetInetFuns().pfunSockSend.load(std::memory_order_relaxed);
    // An empty slot gives 1 without logging, the same as in SlotCall.
    if (fn == nullptr) return COS_ERR;
    const uint32_t ret = fn(sock, pvBuf, puiIOLen, pbClosed, pbWait);
    if (ret == COS_OK) return COS_OK;
    // When the slot reports a wait, its nonzero code is returned unchanged and nothing is logged.
    // Callers must look at *pbWait rather than treating every nonzero result as failure.
    if (*pbWait) return ret;  // try again later: the system's own would-block number
    COS_INET_REPEAT_LOG(ret, "call fun:(%s) err<%d>", "pfunSockSend", static_cast<int>(ret));
    return COS_ERR;
}

uint32_t Cos_SocketRecvFrom(COS_SOCKET sock, stru_COS_INET_ADDR *pstFrom, void *pvBuf, uint32_t *puiIOLen) {
    COS_CHECK_SOCK(sock);
    COS_CHECK_PTR(COS_LOGSTR, pvBuf);
    COS_CHECK_PTR(COS_LOGSTR, puiIOLen);
    // The source record is optional. When one is given, an unknown type is set to IPv4 first.
    if (pstFrom != nullptr) COS_FIX_ADDR_TYPE(pstFrom);
    return COS_INET_CALL_REPEAT(pfunSockRecvFrom, sock, pstFrom, pvBuf, puiIOLen);
}

uint32_t Cos_SocketRecv(COS_SOCKET sock, void *pvBuf, uint32_t *puiIOLen, COS_BOOL *pbClosed) {
    COS_CHECK_SOCK(sock);
    COS_CHECK_PTR(COS_LOGSTR, pvBuf);
    COS_CHECK_PTR(COS_LOGSTR, puiIOLen);
    COS_CHECK_PTR(COS_LOGSTR, pbClosed);
    // Unlike the send functions, *pbClosed is not cleared here. It holds whatever the slot writes.
    return COS_INET_CALL_REPEAT(pfunSockRecv, sock, pvBuf, puiIOLen, pbClosed);
}

uint32_t Cos_SocketGetLocalIp(COS_SOCKET sock, stru_COS_INET_ADDR *pstAddr) {
    COS_CHECK_SOCK(sock);
    COS_CHECK_PTR(COS_LOGSTR, pstAddr);
    // The address type is corrected before the slot fills the record, as for accept.
    COS_FIX_ADDR_TYPE(pstAddr);
    return COS_INET_CALL(pfunSockGetLocalIp, sock, pstAddr);
}

uint32_t Cos_SocketGetRemoteIp(COS_SOCKET sock, stru_COS_INET_ADDR *pstAddr) {
    COS_CHECK_SOCK(sock);
    COS_CHECK_PTR(COS_LOGSTR, pstAddr);
    COS_FIX_ADDR_TYPE(pstAddr);
    return COS_INET_CALL(pfunSockGetRemoteIp, sock, pstAddr);
}

// Options: one socket and one number each.
#define COS_SOCKET_OPT_FUN(name, field)             \
    uint32_t name(COS_SOCKET sock, uint32_t uiValue) { \
        COS_CHECK_SOCK(sock);                        \
        return COS_INET_CALL(field, sock, uiValue);  \
    }
// Each line expands to one setter that checks the socket and passes the value to its slot
// unchecked. The setter's name and the slot field are spelled separately, as in Nodelay and
// NoDelay.
COS_SOCKET_OPT_FUN(Cos_SocketSetOptBlk, pfunSockSetOptBlk)
COS_SOCKET_OPT_FUN(Cos_SocketSetOptReuseAddr, pfunSockSetOptReuseAddr)
COS_SOCKET_OPT_FUN(Cos_SocketSetOptNodelay, pfunSockSetOptNoDelay)
COS_SOCKET_OPT_FUN(Cos_SocketSetRecvBuf, pfunSockSetRecvBuf)
COS_SOCKET_OPT_FUN(Cos_SocketSetSendBuf, pfunSockSetSendBuf)
COS_SOCKET_OPT_FUN(Cos_SocketSetSendTimeOut, pfunSockSetSendTimeOut)
COS_SOCKET_OPT_FUN(Cos_SocketSetRecvTimeOut, pfunSockSetRecvTimeOut)

uint32_t Cos_SocketSetOptBroadcast(COS_SOCKET sock, uint32_t bOn) {
    COS_CHECK_SOCK(sock);
    // This calls Cios_SocketSetOptBroadcast directly instead of going through the inet table, so
    // no slot failure is logged here.
    return Cios_SocketSetOptBroadcast(sock, bOn);
}

uint32_t Cos_SocketUnreadBytes(COS_SOCKET sock) {
    // The invalid socket answers 0 unread bytes with no log line, so it cannot be told apart from
    // an empty socket.
    if (sock == COS_INVALID_SOCKET) return 0;
    return Cios_SocketUnreadBytes(sock);
}

uint32_t Cos_SocketGetLastErr() {
    const auto fn = Cos_GetInetFuns().pfunGetLastErr.load(std::memory_order_relaxed);
    // With no slot installed, this reports 0.
    return fn ? fn() : 0;
}

void Cos_SocketErrFilterToLog(const char *pucFunc, uint32_t uiLine, int32_t iErr) {
    std::lock_guard<std::mutex> lock(g_errFilterMutex);
    const char *func = pucFunc ? pucFunc : "";
    // The first value stored is 0, so a first call with error 0 counts as a repeat rather than as
    // a new error.
    if (iErr == g_errFilterLast) {
        ++g_errFilterCount;
        if (g_errFilterCount % kErrFilterEvery != 0) return;
        // A fast loop reaches every 30th repeat often: one line a second at most.
        const uint32_t now = Cos_GetTickCount();
        // The unsigned subtraction stays correct across a tick wrap. The time of the last repeat
        // line is kept across changes of error, so the interval can hold back a new error's first
        // repeat line.
        if (g_errFilterLined && now - g_errFilterLineMs < COS_INET_REPEAT_MS) return;
        g_errFilterLined = true;
        g_errFilterLineMs = now;
        COS_LOG_ERR(COS_LOGSTR, "%s:%d has error<%d>, has %d times", func, static_cast<int>(uiLine), iErr,
                    static_cast<int>(g_errFilterCount));
        return;
    }
    // On a change of error, the old error's repeat count is written before the new one is logged.
    // For example, A followed by 30 more A and then B logs A, "A has 30 times", the summary of 30,
    // and then B.
    if (g_errFilterCount != 0)
        COS_LOG_ERR(COS_LOGSTR, "has last-error<%d> has %d times.", g_errFilterLast,
                    static_cast<int>(g_errFilterCount));
    g_errFilterLast = iErr;
    g_errFilterCount = 0;
    // Every new error is logged once at once, with its call site. Only the repeats are thinned.
    COS_LOG_ERR(COS_LOGSTR, "%s:%d has error<%d>", func, static_cast<int>(uiLine), iErr);
}
