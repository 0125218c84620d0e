// Helpers shared by the play-cache tests: numbered frames whose bytes tell
// which frame they are, read wrappers, and a fixture that brings the video
// and audio play caches up and down around each test.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "medt_playcache.h"

namespace playcache_test {

// Frame bytes: the id in the first four bytes (little-endian), then a
// pattern that depends on id and offset.
inline std::vector<uint8_t> MakeFrame(uint32_t id, uint32_t len) {
    std::vector<uint8_t> v(len);
    for (uint32_t i = 0; i < len; ++i) v[i] = static_cast<uint8_t>(id * 131u + i * 7u + (i >> 8));
    for (uint32_t i = 0; i < 4 && i < len; ++i) v[i] = static_cast<uint8_t>(id >> (8 * i));
    return v;
}

inline uint32_t FrameId(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

// True when the bytes are exactly frame id of that length.
inline bool FrameIntact(const uint8_t *p, uint32_t len) {
    if (p == nullptr || len < 4) return false;
    const std::vector<uint8_t> want = MakeFrame(FrameId(p), len);
    for (uint32_t i = 0; i < len; ++i)
        if (p[i] != want[i]) return false;
    return true;
}

struct ReadResult {
    int32_t ret = 0;
    uint8_t *data = nullptr;
    uint32_t len = 0, time1 = 0, time2 = 0, type = 0, fill = 0, err = 0;
    uint32_t id() const { return data != nullptr && len >= 4 ? FrameId(data) : UINT32_MAX; }
};

inline ReadResult ReadV(stru_MEDT_PLAY_READ_HANDLE *rd) {
    ReadResult r;
    r.ret = Medt_VPlay_ReadFrame(rd, &r.data, &r.len, &r.time1, &r.time2, &r.type, &r.fill, &r.err);
    return r;
}

inline ReadResult ReadA(stru_MEDT_PLAY_READ_HANDLE *rd) {
    ReadResult r;
    r.ret = Medt_APlay_ReadFrame(rd, &r.data, &r.len, &r.time1, &r.time2, &r.fill, &r.err);
    return r;
}

// Ids of every frame a video reader can read now (stops at the first
// read without a frame or with an error code).
inline std::vector<uint32_t> DrainV(stru_MEDT_PLAY_READ_HANDLE *rd) {
    std::vector<uint32_t> ids;
    for (;;) {
        ReadResult r = ReadV(rd);
        if (r.err != EN_MEDT_PLAY_OK || r.len == 0) return ids;
        EXPECT_TRUE(FrameIntact(r.data, r.len));
        ids.push_back(r.id());
    }
}

inline int32_t WriteV(stru_MEDT_PLAY_CACHE *c, uint32_t id, uint32_t len, bool key, uint32_t seq, uint32_t *err) {
    const std::vector<uint8_t> f = MakeFrame(id, len);
    return Medt_VPlay_WriteFrame(c, f.data(), len, key ? 1 : 0, 1700000000u, id * 40u, seq, err);
}

inline int32_t WriteA(stru_MEDT_PLAY_CACHE *c, uint32_t id, uint32_t len, uint32_t *err) {
    const std::vector<uint8_t> f = MakeFrame(id, len);
    return Medt_APlay_WriteFrame(c, f.data(), len, 0, id * 20u, 0, err);
}

class PlayCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Medt_VideoPlayCache_Init(), 0u);
        ASSERT_EQ(Medt_AudioPlayCache_Init(), 0u);
    }
    void TearDown() override {
        Medt_VideoPlayCache_Destroyed();
        Medt_AudioPlayCache_Destroyed();
    }
};

}  // namespace playcache_test
