// The check every server address from outside passes before it is stored:
// a host name, IPv4 text, bracketed IPv6 text with a port or bare IPv6 text,
// an optional ":port" of 1 to 65535, optionally an "http://" prefix and a
// path where the stored form has one; no spaces or control characters.
// Pure function, any thread.
#include <cctype>
#include <cstring>

#include "tras.h"

namespace {

constexpr const char *kHttpPrefix = "http://";
constexpr uint32_t kMaxPort = 65535;

bool HostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' || c == '_'; }
bool Ipv6Char(char c) { return std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.'; }

}  // namespace

uint32_t Tras_CheckServAddr(const char *pucAddr, uint32_t uiMaxLen, uint32_t uiFlags) {
    if (pucAddr == nullptr) return 0;
    const size_t len = std::strlen(pucAddr);
    if (len == 0 || len > uiMaxLen) return 0;
    for (size_t i = 0; i < len; ++i) {
        if (static_cast<unsigned char>(pucAddr[i]) <= ' ' || pucAddr[i] == 0x7F) return 0;
    }
    const char *p = pucAddr;
    const size_t prefix = std::strlen(kHttpPrefix);
    if (std::strncmp(p, kHttpPrefix, prefix) == 0) {
        if (!(uiFlags & TRAS_ADDR_HTTP)) return 0;
        p += prefix;
    }
    // Host.
    if (*p == '[') {
        const char *end = std::strchr(p, ']');
        if (end == nullptr || end == p + 1) return 0;
        for (const char *q = p + 1; q < end; ++q) {
            if (!Ipv6Char(*q)) return 0;
        }
        p = end + 1;
    } else {
        const char *start = p;
        size_t colons = 0;
        for (const char *q = p; *q && *q != '/'; ++q) colons += *q == ':';
        if (colons >= 2) {  // bare IPv6 text, no port
            for (; *p && *p != '/'; ++p) {
                if (!Ipv6Char(*p)) return 0;
            }
            if (p == start) return 0;
        } else {
            while (HostChar(*p)) ++p;
            if (p == start || *start == '-' || *start == '.') return 0;
        }
    }
    // Port.
    if (*p == ':') {
        ++p;
        uint32_t port = 0;
        const char *digits = p;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            port = port * 10 + static_cast<uint32_t>(*p - '0');
            if (port > kMaxPort) return 0;
            ++p;
        }
        if (p == digits || port == 0) return 0;
    }
    // Path.
    if (*p == '/') return (uiFlags & TRAS_ADDR_PATH) ? 1 : 0;
    return *p == '\0' ? 1 : 0;
}
