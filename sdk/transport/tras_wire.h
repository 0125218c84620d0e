// Big-endian field access for the peer wire formats (transport only).
#pragma once

#include <cstdint>

// High byte first, so 0x1234 is written as 0x12 then 0x34.
inline void TrasWire_PutU16(uint8_t *p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
// Fills p[7] down to p[0], shifting v right eight bits each step, so the lowest byte ends last.
inline void TrasWire_PutU64(uint8_t *p, uint64_t v) {
    for (int i = 7; i >= 0; --i) {
        p[i] = static_cast<uint8_t>(v);
        v >>= 8;
    }
}
inline uint16_t TrasWire_GetU16(const uint8_t *p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
// Shifts in p[0] first, so it ends as the top byte; p needs eight readable bytes.
inline uint64_t TrasWire_GetU64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 0; i < 8; ++i) v = (v << 8) | p[i];
    return v;
}
