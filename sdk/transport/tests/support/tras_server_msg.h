// Server-link messages built by the tests: a big-endian head (type, check
// value, length) and a zeroed body that the test fills in.
#pragma once

#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

using TrasBytes = std::vector<uint8_t>;

inline void TrasPut16(TrasBytes &b, size_t at, uint16_t v) {
    b[at] = static_cast<uint8_t>(v >> 8);
    b[at + 1] = static_cast<uint8_t>(v);
}
inline void TrasPut64(TrasBytes &b, size_t at, uint64_t v) {
    for (int i = 7; i >= 0; --i, v >>= 8) b[at + i] = static_cast<uint8_t>(v);
}

// A message of that type and length with a good head and a zero body (at
// least the 6 bytes of the head, whatever the length field says).
inline TrasBytes TrasSrvMsg(uint16_t type, size_t len, uint16_t check = 0xA423) {
    TrasBytes b(len < 6 ? 6 : len, 0);
    TrasPut16(b, 0, type);
    TrasPut16(b, 2, check);
    TrasPut16(b, 4, static_cast<uint16_t>(len));
    return b;
}

// A peer's address publication (kind 1) naming its LAN address and port.
inline TrasBytes TrasPeerAddrPub(uint64_t cid, const uint8_t (&ip)[4], uint16_t port) {
    TrasBytes b = TrasSrvMsg(0x0100, 66);
    b[6] = 1;
    TrasPut64(b, 8, cid);
    b[49] = 2;
    TrasPut16(b, 50, port);
    for (int i = 0; i < 4; ++i) b[52 + i] = ip[i];
    return b;
}

inline TrasBytes TrasCat(std::initializer_list<TrasBytes> parts) {
    TrasBytes out;
    for (const TrasBytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline std::string TrasHex(const TrasBytes &b) {
    std::string out;
    char h[3];
    for (uint8_t c : b) {
        std::snprintf(h, sizeof(h), "%02x", c);
        out += h;
    }
    return out;
}
