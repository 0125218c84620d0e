// Media packets: head sizes and bytes, recordings cut into pieces (the
// 3000-byte unit), private packets and end markers, live nodes from the real
// stream caches, and the receiver putting frames back into real play caches
// - with its refusals of packets that do not add up, loss recovery at the
// next IDR, a full cache holding the message, and a fixed-seed mutation loop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cos_log_capture.h"
#include "cos_mem.h"
#include "medt.h"
#include "medt_playcache.h"
#include "tras_media_clip.h"
#include "tras_media_live.h"
#include "tras_media_rx_fixture.h"
#include "tras_stream_pkt.h"
#include "fuzz/tras_stream_pkt_fuzz.h"

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint32_t kDay = 1765497600;  // a midnight in epoch seconds

uint32_t U16(const uint8_t *p) { return (p[0] << 8) | p[1]; }
// Big-endian 32-bit read; the first byte is widened to uint32_t before the 24-bit shift, so a top
// bit of 1 cannot land in the sign of an int.
uint32_t U32(const uint8_t *p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (p[1] << 16) | (p[2] << 8) | p[3];
}
// Writes v most significant byte first: the loop fills p[3] down to p[0], shifting v right by 8 on
// each step.
void Put32(uint8_t *p, uint32_t v) {
    for (int i = 3; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

// Value-initialised, so both sequence counters start at 0. Service 11 and channel 0x0102 show up
// as bytes 6 to 9 of every framed packet (0, 11, 1, 2).
stru_TRAS_MEDIA_TX Tx(uint8_t kind) {
    stru_TRAS_MEDIA_TX tx{};
    tx.usPeerServiceId = 11;
    tx.usPeerChannelId = 0x0102;
    tx.ucKind = kind;
    return tx;
}

// A whole packet on the wire must frame itself: tunnel length, trailer and
// media length agree with its size.
void ExpectFramed(const Bytes &p) {
    // The first assert checks for at least the 16-byte end-marker size, which keeps every index
    // below in range. Media length is the size minus 15: a 30-byte head, 100 payload bytes and the
    // trailer make 131 bytes and a media length of 116.
    ASSERT_GE(p.size(), TRAS_MEDIA_END_LEN);
    EXPECT_EQ(U16(p.data()), 0x1000u);
    EXPECT_EQ(U16(p.data() + 2), p.size());
    EXPECT_EQ(U16(p.data() + 4), 0x1000u);
    EXPECT_EQ(p[10], '$');
    EXPECT_EQ(U16(p.data() + 12), p.size() - 15);
    EXPECT_EQ(p.back(), '#');
}

// One expected packet: its payload length and the flag byte at offset 14.
struct Piece {
    uint32_t len;
    uint8_t flags;
};

// A recording frame packed to the end.
std::vector<Bytes> PackFrame(stru_TRAS_MEDIA_TX &tx, const std::vector<Bytes> &units, bool key, bool video,
                             uint32_t stamp = 40) {
    // Reset for each frame. Every packet is copied out of f.aucPacket before the next pack call
    // reuses it, and f.pucFrame points into the local frame, so f is not used after the return.
    static stru_TRAS_FILE_HANDLE f;
    f = {};
    Bytes frame;
    for (const Bytes &u : units) {
        f.auiNaluLen[f.uiNaluNum++] = static_cast<uint32_t>(u.size());
        frame.insert(frame.end(), u.begin(), u.end());
    }
    f.pucFrame = frame.data();
    f.uiFrameBufLen = static_cast<uint32_t>(frame.size());
    f.uiFrameLen = static_cast<uint32_t>(frame.size());
    f.ucMediaKind = video ? 1 : 0;
    f.ucKeyFrame = key ? 1 : 0;
    f.uiTimeStamp = stamp;
    f.enFileState = EN_TRAS_FILE_STATE_PACKING;
    std::vector<Bytes> out;
    // Packs until the handle leaves the packing state or a call yields nothing. A call's return is
    // the new packet's length, which is also the whole packet still left to write.
    while (f.enFileState == EN_TRAS_FILE_STATE_PACKING) {
        const uint32_t n = TrasStream_PackFileFrame(&tx, &f);
        if (n == 0) break;
        EXPECT_EQ(n, f.uiPacketLen);
        EXPECT_EQ(n, f.uiPacketLeft);
        out.emplace_back(f.aucPacket + f.uiPacketOff, f.aucPacket + f.uiPacketOff + n);
    }
    return out;
}

// Bytes count up by one across all units and wrap at 256, so a piece taken from the wrong place or
// in the wrong order changes the payload compared later.
std::vector<Bytes> MakeUnits(const std::vector<uint32_t> &lens) {
    std::vector<Bytes> u;
    uint8_t v = 1;
    for (uint32_t l : lens) {
        Bytes b(l);
        for (auto &x : b) x = v++;
        u.push_back(b);
    }
    return u;
}

// Every frame of the clip came back, with its key-frame type.
void ExpectClipVideo(const TrasClip &clip, const std::vector<TrasPlayFrame> &got) {
    // Frames must come back in order and equal byte for byte; type 1 marks an IDR frame and 0 any
    // other.
    ASSERT_EQ(got.size(), clip.video.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].data, clip.video[i].data) << i;
        EXPECT_EQ(got[i].type, clip.video[i].idr ? 1u : 0u) << i;
    }
}

// ------------------------------------------------------------------ heads

TEST(StreamPktHead, SizeFollowsTheFirstFlagAndTheChannelKind) {
    // By these cases the 0x40 bit alone decides the head size. Clear means a first fragment, with
    // a 26-byte head on kind 1 and 30 on kind 2. Set means a following fragment, 18 bytes on
    // either kind, whatever the other bits are.
    struct Case {
        uint8_t flags, kind;
        uint32_t len;
    } cases[] = {
        {0x00, 1, 26}, {0x00, 2, 30}, {0x25, 2, 30}, {0x80, 1, 26}, {0xA5, 2, 30},  // first fragments
        {0x40, 1, 18}, {0x40, 2, 18}, {0x60, 2, 18}, {0xC5, 1, 18}, {0xE0, 2, 18},  // following ones
    };
    for (const Case &c : cases) {
        EXPECT_EQ(TrasStream_MediaHeadLen(c.flags, c.kind), c.len) << int(c.flags) << " kind " << int(c.kind);
    }
}

TEST(StreamPktHead, FieldsSitWhereTheWireSaysOnBothKinds) {
    // Audio type, flags 0x20, sequence 0xBEEF, frame length 3000, stamp 0x01020304 and the day
    // word. With 100 payload bytes the kind-2 head is 30 bytes of a 131-byte packet.
    stru_TRAS_MEDIA_HEAD h{TRAS_MEDIA_AUDIO, 0x20, 0xBEEF, 3000, 0x01020304, kDay};
    uint8_t out[64] = {};
    stru_TRAS_MEDIA_TX tx2 = Tx(2);
    ASSERT_EQ(TrasStream_PutMediaHead(out, &tx2, &h, 100), 30u);
    // In order: tunnel words and total length 131, service and channel, '$', the type byte, media
    // length 116, the flags, a zero byte, the sequence, the frame length, the stamp, then the day
    // word at offset 26.
    const uint8_t want2[30] = {0x10, 0x00, 0,    131,  0x10, 0x00, 0,    11,   0x01, 0x02, '$', 0x20, 0,    116, 0x20,
                               0,    0xBE, 0xEF, 0,    0,    0x0B, 0xB8, 0x01, 0x02, 0x03, 0x04, 0x69, 0x3B, 0x5B, 0x00};
    EXPECT_EQ(Bytes(out, out + 30), Bytes(want2, want2 + 30));
    stru_TRAS_MEDIA_TX tx1 = Tx(1);
    // Kind 1 drops the day word: 26 + 100 + 1 = 127 bytes, media length 112, and the stamp stays
    // at offset 22.
    ASSERT_EQ(TrasStream_PutMediaHead(out, &tx1, &h, 100), 26u);
    EXPECT_EQ(U16(out + 2), 127u);
    EXPECT_EQ(U16(out + 12), 112u);
    EXPECT_EQ(U32(out + 22), 0x01020304u);
    // A following fragment keeps only the 18-byte head: 18 + 7 + 1 = 26 bytes and media length 11,
    // with byte 15 zero.
    h.ucFlags = 0xC0;
    ASSERT_EQ(TrasStream_PutMediaHead(out, &tx2, &h, 7), 18u);
    EXPECT_EQ(U16(out + 2), 26u);
    EXPECT_EQ(U16(out + 12), 11u);
    EXPECT_EQ(out[14], 0xC0);
    EXPECT_EQ(out[15], 0);
}

// ------------------------------------------------------------ recordings

struct CutCase {
    const char *name;
    std::vector<uint32_t> units;
    bool key;
    std::vector<Piece> pieces;
};

// Flag bits as the cases show them: 0x40 on every piece after the frame's first, 0x20 while the
// unit goes on, 0x80 on the frame's last piece and 5 on a key frame. A unit of exactly 1400 bytes
// is one piece. Zero-length units make no piece, so the first non-empty unit carries the frame's
// first piece.
TEST(StreamPktRecording, EachUnitIsCutIntoPiecesOfAtMost1400Bytes) {
    const CutCase cases[] = {
        {"3000-byte key unit", {3000}, true, {{1400, 0x25}, {1400, 0x65}, {200, 0xC5}}},
        {"3000-byte unit", {3000}, false, {{1400, 0x20}, {1400, 0x60}, {200, 0xC0}}},
        {"sps pps slice", {20, 4, 1400, 1401}, true, {{20, 0x05}, {4, 0x45}, {1400, 0x45}, {1400, 0x65}, {1, 0xC5}}},
        {"one small unit", {100}, false, {{100, 0x80}}},
        {"exactly 1400", {1400}, false, {{1400, 0x80}}},
        {"empty units skipped", {0, 50, 0, 10}, false, {{50, 0x00}, {10, 0xC0}}},
    };
    for (const CutCase &c : cases) {
        SCOPED_TRACE(c.name);
        for (uint8_t kind : {1, 2}) {
            stru_TRAS_MEDIA_TX tx = Tx(kind);
            // Packets take the sequence numbers 65534, 65535, 0, 1 and so on, checked per packet
            // by masking to 16 bits.
            tx.usVideoSeq = 65534;  // wraps
            const std::vector<Bytes> units = MakeUnits(c.units);
            Bytes all;
            for (const Bytes &u : units) all.insert(all.end(), u.begin(), u.end());
            const std::vector<Bytes> pkts = PackFrame(tx, units, c.key, true, 1234);
            ASSERT_EQ(pkts.size(), c.pieces.size());
            Bytes payload;
            for (size_t i = 0; i < pkts.size(); ++i) {
                const Bytes &p = pkts[i];
                ExpectFramed(p);
                // The head length comes from the packet's own flag byte, so the payload is the
                // size less the head and the trailing '#'.
                const uint32_t h = TrasStream_MediaHeadLen(p[14], kind);
                EXPECT_EQ(p.size() - h - 1, c.pieces[i].len) << i;
                EXPECT_EQ(p[14], c.pieces[i].flags) << i;
                EXPECT_EQ(p[11], TRAS_MEDIA_VIDEO);
                EXPECT_EQ(U16(p.data() + 16), (65534u + i) & 0xFFFF);
                if (i == 0) {
                    EXPECT_EQ(h, kind == 2 ? 30u : 26u);
                    // Only the first piece carries the whole frame's length at offset 18 and its
                    // stamp at offset 22.
                    EXPECT_EQ(U32(p.data() + 18), all.size());
                    EXPECT_EQ(U32(p.data() + 22), 1234u);
                    if (kind == 2) { EXPECT_EQ(U32(p.data() + 26), 0u); }  // MP4 recordings have no day word
                }
                // The concatenated payloads must equal the units in order, which shows no byte is
                // lost or repeated between pieces.
                payload.insert(payload.end(), p.begin() + h, p.end() - 1);
            }
            EXPECT_EQ(payload, all);
            // Only the video counter moves, by one per packet, wrapping in 16 bits.
            EXPECT_EQ(tx.usVideoSeq, static_cast<uint16_t>(65534 + pkts.size()));
            EXPECT_EQ(tx.usAudioSeq, 0);
        }
    }
}

// Each case sets a frame record whose start, lengths or unit count disagree. Packing emits the
// pieces that still fit before the disagreement shows, then the handle ends in the error state.
// For example, units of 900 + 200 in a 1000-byte frame give one packet, and 1000 + 1000 in a
// 3000-byte frame give two.
TEST(StreamPktRecording, AFrameRecordThatDoesNotAddUpEndsInTheErrorState) {
    Bytes frame = MakeUnits({4000})[0];
    struct Case {
        const char *name;
        uint32_t start, len, bufLen, num;
        std::vector<uint32_t> units;
        size_t packed;  // packets made before the refusal
    } cases[] = {
        {"frame beyond its buffer", 100, 3950, 4000, 1, {3950}, 0},
        {"start beyond its buffer", 5000, 10, 4000, 1, {10}, 0},
        {"units short of the frame", 0, 3000, 4000, 2, {1000, 1000}, 2},
        {"units beyond the frame", 0, 1000, 4000, 2, {900, 200}, 1},
        {"too many units", 0, 100, 4000, 33, {100}, 0},
        {"empty frame", 0, 0, 4000, 1, {0}, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        stru_TRAS_MEDIA_TX tx = Tx(2);
        static stru_TRAS_FILE_HANDLE f;
        f = {};
        f.pucFrame = frame.data();
        f.uiFrameBufLen = c.bufLen;
        f.uiFrameStart = c.start;
        f.uiFrameLen = c.len;
        f.uiNaluNum = c.num;
        for (size_t i = 0; i < c.units.size(); ++i) f.auiNaluLen[i] = c.units[i];
        f.ucMediaKind = 1;
        f.enFileState = EN_TRAS_FILE_STATE_PACKING;
        size_t packed = 0;
        while (f.enFileState == EN_TRAS_FILE_STATE_PACKING && TrasStream_PackFileFrame(&tx, &f) != 0) ++packed;
        // Both the packet count and the final state are checked, so a refusal must stop packing
        // and not only flag it.
        EXPECT_EQ(packed, c.packed);
        EXPECT_EQ(f.enFileState, EN_TRAS_FILE_STATE_ERROR);
    }
}

// The cases show the position codes. Positions 0 and 3 close the frame (0x80 set, state back to
// read). Positions 2 and 3 get the 18-byte following head, and 0 and 1 the 30-byte first head. The
// key flag adds 5 and an unfinished unit adds 0x20. A change flag makes the call return 0 on
// positions 0 and 1, while position 2 still returns 1.
TEST(StreamPktRecording, PrivatePacketsCarryTheirPositionFlags) {
    struct Case {
        uint8_t pos, nalEnd, key, changed;
        uint8_t flags;
        uint32_t head;
        uint8_t state;
        int32_t ret;
    } cases[] = {
        {0, 1, 1, 0, 0x85, 30, EN_TRAS_FILE_STATE_READ, 1},
        {1, 0, 1, 0, 0x25, 30, EN_TRAS_FILE_STATE_PACKING, 1},
        {1, 1, 0, 1, 0x00, 30, EN_TRAS_FILE_STATE_PACKING, 0},
        {2, 0, 0, 1, 0x60, 18, EN_TRAS_FILE_STATE_PACKING, 1},  // a change flag only counts on a frame's start
        {3, 1, 0, 0, 0xC0, 18, EN_TRAS_FILE_STATE_READ, 1},
        {0, 1, 0, 1, 0x80, 30, EN_TRAS_FILE_STATE_READ, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(testing::Message() << "pos " << int(c.pos) << " flags " << int(c.flags));
        stru_TRAS_MEDIA_TX tx = Tx(2);
        static stru_TRAS_FILE_HANDLE f;
        f = {};
        f.ucMediaKind = 1;
        f.ucKeyFrame = c.key;  // what a first packet of the frame left
        const uint32_t dataOff = 12;  // the stored packet's own head
        const uint32_t dataLen = 1400;
        // The payload is laid into the handle's own packet buffer where the stored packet left it,
        // past its 12-byte head.
        for (uint32_t i = 0; i < dataLen; ++i) f.aucPacket[TRAS_FILE_PRIVATE_OFF + dataOff + i] = static_cast<uint8_t>(i);
        // Fields in order: offset, length, position, unit end, change flag and key flag, then
        // frame length 5000, the day word and stamp 777, which the first head carries. The last
        // two fields are set to 1.
        stru_TRAS_PRIVATE_PACKET p{dataOff, dataLen, c.pos, c.nalEnd, c.changed, c.key, 5000, kDay, 777, 1, 1};
        EXPECT_EQ(TrasStream_PackPrivatePacket(&tx, &f, &p), c.ret);
        const uint8_t *pkt = f.aucPacket + f.uiPacketOff;
        const Bytes whole(pkt, pkt + f.uiPacketLen);
        ExpectFramed(whole);
        EXPECT_EQ(whole[14], c.flags);
        EXPECT_EQ(f.uiPacketOff + c.head, TRAS_FILE_PRIVATE_OFF + dataOff);  // in front of the payload, no copy
        // The packet is head, payload and the trailing '#'.
        EXPECT_EQ(f.uiPacketLen, c.head + dataLen + 1);
        EXPECT_EQ(f.enFileState, c.state);
        // Only the 30-byte first head carries the frame length, the stamp and the day word.
        if (c.head == 30) {
            EXPECT_EQ(U32(pkt + 18), 5000u);
            EXPECT_EQ(U32(pkt + 22), 777u);
            EXPECT_EQ(U32(pkt + 26), kDay);
        }
    }
}

// These cases are refused: a 1401-byte payload; payloads that reach 1441, whether by the offset
// alone or by offset plus length; position 4; and an offset or length at UINT32_MAX, whose sum
// would wrap. No packet is started and no sequence number is used.
TEST(StreamPktRecording, PrivatePacketsOutsideTheBufferAreRefused) {
    struct Case {
        uint32_t off, len;
        uint8_t pos;
    } cases[] = {{0, 1401, 0}, {100, 1341, 1}, {1441, 0, 2}, {0, 10, 4}, {UINT32_MAX, 2, 0}, {2, UINT32_MAX, 0}};
    for (const Case &c : cases) {
        stru_TRAS_MEDIA_TX tx = Tx(2);
        static stru_TRAS_FILE_HANDLE f;
        f = {};
        stru_TRAS_PRIVATE_PACKET p{c.off, c.len, c.pos, 1, 0, 0, 10, 0, 0, 1, 1};
        EXPECT_EQ(TrasStream_PackPrivatePacket(&tx, &f, &p), -1) << c.off << " " << c.len;
        EXPECT_EQ(f.uiPacketLen, 0u);
        EXPECT_EQ(tx.usVideoSeq, 0);
    }
}

// Two 16-byte markers, each with total length 16, media length 1, the type at offset 11 (0x00
// video, 0x20 audio), the flag byte at 14 and then '#'.
TEST(StreamPktRecording, EndMarkersAreSixteenBytesEach) {
    stru_TRAS_MEDIA_TX tx = Tx(2);
    static stru_TRAS_FILE_HANDLE f;
    f = {};
    ASSERT_EQ(TrasStream_PackFileEnd(&tx, &f, 1), 32u);
    const uint8_t video[16] = {0x10, 0, 0, 16, 0x10, 0, 0, 11, 1, 2, '$', 0x00, 0, 1, 1, '#'};
    const uint8_t audio[16] = {0x10, 0, 0, 16, 0x10, 0, 0, 11, 1, 2, '$', 0x20, 0, 1, 1, '#'};
    EXPECT_EQ(Bytes(f.aucPacket, f.aucPacket + 16), Bytes(video, video + 16));
    EXPECT_EQ(Bytes(f.aucPacket + 16, f.aucPacket + 32), Bytes(audio, audio + 16));
    // All 32 bytes are left to write as one run, and the handle is finished.
    EXPECT_EQ(f.uiPacketLeft, 32u);
    EXPECT_EQ(f.enFileState, EN_TRAS_FILE_STATE_FINISHED);
    // With 0, only the video marker is made, and its flag byte is 0.
    f = {};
    ASSERT_EQ(TrasStream_PackFileEnd(&tx, &f, 0), 16u);
    EXPECT_EQ(f.aucPacket[11], 0x00);
    EXPECT_EQ(f.aucPacket[14], 0);
    EXPECT_EQ(f.aucPacket[15], '#');
}

// A recording's packet goes out whole through short, blocked and failed
// writes, and only its last write reports (its own bytes).
TEST(StreamPktRecording, APacketIsWrittenToTheEndThroughShortBlockedAndFailedWrites) {
    // Call outcomes cycle every four calls: at most 100 bytes taken, then 0 (would block), then -1
    // (failed, nothing taken), then everything offered.
    struct Writer {
        Bytes out;
        uint32_t calls = 0;
        static int32_t Write(void *ctx, const uint8_t *d, uint32_t n) {
            Writer *w = static_cast<Writer *>(ctx);
            switch (++w->calls % 4) {
                case 1: n = std::min(n, 100u); break;  // short
                case 2: return 0;                      // would block
                case 3: return -1;                     // failed: the bytes stay pending
                default: break;
            }
            w->out.insert(w->out.end(), d, d + n);
            return static_cast<int32_t>(n);
        }
    };
    stru_TRAS_MEDIA_TX tx = Tx(2);
    static stru_TRAS_FILE_HANDLE f;
    f = {};
    Bytes frame = MakeUnits({1000})[0];
    f.pucFrame = frame.data();
    f.uiFrameBufLen = f.uiFrameLen = f.auiNaluLen[0] = 1000;
    f.uiNaluNum = 1;
    f.ucMediaKind = 1;
    f.enFileState = EN_TRAS_FILE_STATE_PACKING;
    const uint32_t len = TrasStream_PackFileFrame(&tx, &f);
    // A 30-byte kind-2 head, 1000 payload bytes and the trailer.
    ASSERT_EQ(len, 1031u);
    Writer w;
    std::vector<int32_t> results;
    uint8_t blocked = 0;
    while (f.uiPacketLeft > 0 && w.calls < 20) results.push_back(TrasStream_WriteFilePacket(&f, &Writer::Write, &w, &blocked));
    // Call 1 writes 100, call 2 blocks, call 3 fails and call 4 writes the other 931. Only that
    // last call reports, with its own byte count rather than the full 1031.
    EXPECT_EQ(results, (std::vector<int32_t>{0, 0, 0, 931}));  // the last write's bytes
    // The would-block write leaves the blocked flag set.
    EXPECT_EQ(blocked, 1);
    EXPECT_EQ(w.out, Bytes(f.aucPacket + f.uiPacketOff, f.aucPacket + f.uiPacketOff + len));
    EXPECT_EQ(TrasStream_WriteFilePacket(&f, &Writer::Write, &w, &blocked), 0);  // nothing pending
}

// ---------------------------------------------------------- receive side

using StreamRx = TrasMediaRxFixture;

// For each kind, the play caches are reopened as a recording and the clip is replayed frame by
// frame.
TEST_F(StreamRx, RecordingFramesComeBackWholeOnBothKinds) {
    const TrasClip &clip = TrasMediaClip();
    ASSERT_GE(clip.video.size(), 50u);
    ASSERT_GE(clip.audio.size(), 90u);
    for (uint8_t kind : {1, 2}) {
        SCOPED_TRACE(int(kind));
        Close();
        Open(kind, 0, MEDT_PLAY_STREAM_TYPE_RECORD);
        stru_TRAS_MEDIA_TX tx = Tx(kind);
        size_t a = 0;
        uint64_t bytes = 0;
        std::vector<TrasPlayFrame> gotV, gotA;
        for (size_t v = 0; v < clip.video.size(); ++v) {
            // Video frames are stamped 40 apart, one per frame at 25 fps.
            for (const Bytes &p : PackFrame(tx, clip.video[v].nalus, clip.video[v].idr, true, 40 * v)) {
                ASSERT_EQ(Feed(p), 0);
                // The expected received-byte count is the sum of media lengths, bytes 12 and 13 of
                // each packet.
                bytes += U16(p.data() + 12);
            }
            // Interleaves audio by start time. Audio frame a (1024 samples at 48 kHz) goes in once
            // a * 1024 * 25 <= v * 48000; for v = 1 that lets in frames 0 and 1.
            for (; a < clip.audio.size() && a * 1024 * 25 <= v * 48000; ++a) {
                for (const Bytes &p : PackFrame(tx, clip.audio[a].nalus, false, false, 1000 + a)) {
                    ASSERT_EQ(Feed(p), 0);
                    bytes += U16(p.data() + 12);
                }
            }
            // The caches are drained after every video frame so they never fill.
            for (auto &f : Video()) gotV.push_back(f);
            for (auto &f : Audio()) gotA.push_back(f);
        }
        ExpectClipVideo(clip, gotV);
        // The stamp given to the packer comes back as time2.
        for (size_t i = 0; i < gotV.size(); ++i) EXPECT_EQ(gotV[i].time2, 40 * i);
        ASSERT_EQ(gotA.size(), a);
        for (size_t i = 0; i < gotA.size(); ++i) EXPECT_EQ(gotA[i].data, clip.audio[i].data) << i;
        EXPECT_EQ(rx_.ucNeedIFrame.load(), 0);
        EXPECT_EQ(rx_.ullRecvBytes.load(), bytes);
    }
}

// Live nodes from the real stream caches, headed in place, go back together
// into the same frames; the packet starts where the head begins in the room.
TEST_F(StreamRx, LiveNodesHeadedInPlaceComeBackAsTheirFrames) {
    const TrasClip &clip = TrasMediaClip();
    TrasLiveSource src(clip);
    ASSERT_TRUE(src.ok());
    stru_TRAS_MEDIA_TX tx = Tx(2);
    std::vector<TrasPlayFrame> gotV, gotA;
    size_t nodes = 0;
    for (size_t v = 0; v < clip.video.size(); ++v) {
        ASSERT_TRUE(src.Write(v));
        nodes += src.Drain([&](stru_MEDT_NODE *n, uint8_t audio) {
            // The head is written in place in front of the node's payload. The returned length is
            // the head (sized by the node's flag byte, kind 2) + payload + '#'.
            const uint32_t len = TrasStream_PutNodeHead(&tx, n, audio);
            ASSERT_EQ(len, TrasStream_MediaHeadLen(n->stFrame.ucPacketFlag, 2) + n->stFrame.usLen + 1);
            const uint8_t *pkt = TrasStream_NodePacket(n);
            EXPECT_EQ(pkt + len - 1, n->stFrame.pucData + n->stFrame.usLen);  // ends with the payload's "#"
            const Bytes p(pkt, pkt + len);
            ExpectFramed(p);
            EXPECT_EQ(p[14], n->stFrame.ucPacketFlag);
            // Only a first fragment carries the node's day base, at offset 26.
            if ((p[14] & TRAS_MEDIA_FLAG_FOLLOW) == 0) {
                EXPECT_EQ(U32(p.data() + 26), n->uiDayBase);
            }
            ASSERT_EQ(Feed(p), 0);
            // The sequence is advanced here, once per packet of its kind, after the node is fed.
            ++(audio ? tx.usAudioSeq : tx.usVideoSeq);
        });
        for (auto &fr : Video()) gotV.push_back(fr);
        for (auto &fr : Audio()) gotA.push_back(fr);
    }
    ExpectClipVideo(clip, gotV);
    for (size_t i = 0; i < gotV.size(); ++i) EXPECT_NE(gotV[i].time1, 0u);  // the node's day base
    // Audio is compared against the tail of what was written: the frames that arrived must be the
    // last ones, in order. More than half of those written must arrive.
    const size_t a = src.AudioWritten();
    ASSERT_GT(gotA.size(), a / 2);
    for (size_t i = 0; i < gotA.size(); ++i) EXPECT_EQ(gotA[i].data, clip.audio[a - gotA.size() + i].data) << i;
    // More nodes than frames means some frames went out as several fragments.
    EXPECT_GT(nodes, clip.video.size() + gotA.size());
}

// Packets that do not add up are losses with a log line, never a copy; each
// case starts from a valid three-piece P-frame and breaks one packet.
TEST_F(StreamRx, PacketsThatDoNotAddUpAreLossesNeverCopies) {
    // The breaks, case by case: the media length off by one either way; a first packet cut to 20
    // bytes plus '#' with media length 6, shorter than its 30-byte head; a following piece grown
    // to 1410 bytes, with media length 0x0586 = 1414 to match; a frame length of 100 under a
    // 1400-byte first piece; the 200-byte last piece grown by 100, making 3100 > 3000; the last
    // piece cut by 10, leaving 2990; and a frame length of 0xFFFFFFFF.
    struct Case {
        const char *name;
        size_t which;                                // packet to break
        void (*breakIt)(Bytes &);
        int32_t want;
        const char *log;
    } const cases[] = {
        {"media length above the message", 0, [](Bytes &p) { p[13] += 1; }, -1, "media length disagrees"},
        {"media length below the message", 1, [](Bytes &p) { p[13] -= 1; }, -1, "media length disagrees"},
        {"head longer than the packet", 0, [](Bytes &p) { p.erase(p.begin() + 20, p.end() - 1); p[12] = 0; p[13] = 6; },
         -1, "head longer than the packet"},
        {"payload above 1400", 1, [](Bytes &p) { p.insert(p.end() - 1, 10, 0); p[12] = 0x05; p[13] = 0x86; },
         -1, "payload above 1400 bytes"},
        {"payload beyond the frame length", 0, [](Bytes &p) { Put32(p.data() + 18, 100); }, -1,
         "payload beyond the frame length"},
        {"fragment beyond the frame", 2,
         [](Bytes &p) {
             p.insert(p.end() - 1, 100, 0);
             const uint32_t ml = U16(p.data() + 12) + 100;
             p[12] = static_cast<uint8_t>(ml >> 8);
             p[13] = static_cast<uint8_t>(ml);
         },
         -1, "fragment beyond the frame length"},
        {"last fragment short", 2, [](Bytes &p) { p.erase(p.begin() + 30, p.begin() + 40); p[13] -= 10; }, -1,
         "last fragment leaves the frame short"},
        {"frame of 4 GiB - 1", 0, [](Bytes &p) { Put32(p.data() + 18, 0xFFFFFFFFu); }, -1,
         "frame longer than the play cache"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Close();
        // Kind 2, live; the 3000-byte frame goes as pieces of 1400, 1400 and 200.
        Open(2, 1);
        stru_TRAS_MEDIA_TX tx = Tx(2);
        std::vector<Bytes> pkts = PackFrame(tx, MakeUnits({3000}), false, true);
        ASSERT_EQ(pkts.size(), 3u);
        c.breakIt(pkts[c.which]);
        CosLogCapture log;
        for (size_t i = 0; i < pkts.size(); ++i) {
            const int32_t r = Feed(pkts[i]);
            // Only the broken packet's result is checked, since what follows it may be dropped as
            // part of the lost frame.
            if (i == c.which) { EXPECT_EQ(r, c.want); }
        }
        EXPECT_TRUE(log.Has(c.log)) << c.log;
        EXPECT_EQ(rx_.ucNeedIFrame.load(), 1);
        EXPECT_TRUE(Video().empty());
        // The next IDR frame goes through whatever came before.
        for (const Bytes &p : PackFrame(tx, MakeUnits({20, 4, 2000}), true, true)) EXPECT_EQ(Feed(p), 0);
        const std::vector<TrasPlayFrame> v = Video();
        ASSERT_FALSE(v.empty());
        EXPECT_EQ(v.back().type, 1u);
        // The IDR frame's units add up to 20 + 4 + 2000 bytes.
        EXPECT_EQ(v.back().data.size(), 2024u);
        EXPECT_EQ(rx_.ucNeedIFrame.load(), 0);
    }
}

// A lost middle fragment: "CancelPacket", the I-frame mark, P-frames dropped
// until the next IDR; audio goes on.
TEST_F(StreamRx, ALostFragmentDropsVideoUntilTheNextIdr) {
    // Kind 1, live.
    stru_TRAS_MEDIA_TX tx = Tx(1);
    Close();
    Open(1, 1);
    CosLogCapture log;
    std::vector<Bytes> idr = PackFrame(tx, MakeUnits({20, 4, 2000}), true, true);
    for (const Bytes &p : idr) ASSERT_EQ(Feed(p), 0);
    // 4000 bytes go as pieces of 1400, 1400 and 1200.
    std::vector<Bytes> p1 = PackFrame(tx, MakeUnits({4000}), false, true);
    ASSERT_EQ(p1.size(), 3u);
    EXPECT_EQ(Feed(p1[0]), 0);
    EXPECT_EQ(Feed(p1[2]), -1);  // the middle one never came
    EXPECT_TRUE(log.Has("CancelPacket"));
    EXPECT_EQ(rx_.ucNeedIFrame.load(), 1);
    // Every P-frame is refused until an IDR arrives.
    for (const Bytes &p : PackFrame(tx, MakeUnits({900}), false, true)) EXPECT_EQ(Feed(p), -1);
    // Audio is not affected by the video loss.
    for (const Bytes &p : PackFrame(tx, MakeUnits({700}), false, false)) EXPECT_EQ(Feed(p), 0);
    for (const Bytes &p : idr) EXPECT_EQ(Feed(p), 0);
    for (const Bytes &p : PackFrame(tx, MakeUnits({900}), false, true)) EXPECT_EQ(Feed(p), 0);
    // The IDR fed twice and then the 900-byte P-frame make three frames.
    const std::vector<TrasPlayFrame> v = Video();
    ASSERT_EQ(v.size(), 3u);
    EXPECT_EQ(v[0].type, 1u);
    EXPECT_EQ(v[1].type, 1u);
    EXPECT_EQ(v[2].data.size(), 900u);
    EXPECT_EQ(Audio().size(), 1u);

    // A frame whose last fragment is lost is given up by the next first one;
    // a P-frame cannot follow it.
    log.Clear();
    std::vector<Bytes> p2 = PackFrame(tx, MakeUnits({2000}), false, true);
    // Only the first of the frame's two pieces is fed. The next P-frame's first piece then cancels
    // the unfinished frame and is itself refused with -1.
    EXPECT_EQ(Feed(p2[0]), 0);
    EXPECT_EQ(Feed(PackFrame(tx, MakeUnits({500}), false, true)[0]), -1);
    EXPECT_TRUE(log.Has("CancelPacket"));
    EXPECT_EQ(rx_.ucNeedIFrame.load(), 1);
    // Audio: the new frame replaces the lost one.
    std::vector<Bytes> a1 = PackFrame(tx, MakeUnits({2000}), false, false);
    // The unfinished 2000-byte audio frame is replaced by the complete 300-byte one, so exactly
    // one frame of 300 bytes comes out.
    EXPECT_EQ(Feed(a1[0]), 0);
    for (const Bytes &p : PackFrame(tx, MakeUnits({300}), false, false)) EXPECT_EQ(Feed(p), 0);
    const std::vector<TrasPlayFrame> a = Audio();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].data.size(), 300u);
}

// A full play cache holds the message (1) until a reader makes room; the
// same message offered again then goes in.
TEST_F(StreamRx, AFullPlayCacheHoldsTheMessage) {
    stru_TRAS_MEDIA_TX tx = Tx(2);
    std::vector<Bytes> key = PackFrame(tx, MakeUnits({30000}), true, true);
    int frames = 0;
    int32_t r = 0;
    Bytes held;
    // Feeds 30000-byte frames (22 pieces each, the first frame an IDR) without reading, until a
    // feed returns non-zero.
    for (; frames < 100 && r == 0; ++frames) {
        for (const Bytes &p : PackFrame(tx, MakeUnits({30000}), frames == 0, true)) {
            r = Feed(p);
            if (r != 0) {
                held = p;
                break;
            }
        }
    }
    ASSERT_EQ(r, 1);
    EXPECT_EQ(held[14] & TRAS_MEDIA_FLAG_FOLLOW, 0);  // only a first fragment waits for room
    const uint64_t bytes = rx_.ullRecvBytes.load();
    // Offered again while the cache is still full, it is held again and not counted.
    EXPECT_EQ(Feed(held), 1);
    EXPECT_EQ(rx_.ullRecvBytes.load(), bytes);  // a held message counts once, when it goes in
    EXPECT_EQ(rx_.ucNeedIFrame.load(), 0);
    // Reading frames out makes room.
    EXPECT_GE(Video().size(), 5u);
    EXPECT_EQ(Feed(held), 0);
    // Once in, the message counts its media length, which is its size less 15.
    EXPECT_EQ(rx_.ullRecvBytes.load(), bytes + held.size() - 15);
}

TEST_F(StreamRx, EndMarkersReportOnlyOnRecordings) {
    struct Case {
        const char *name;
        uint8_t live;
        std::vector<Bytes> markers;
        uint8_t report;
        const char *log;
    };
    // A 16-byte marker on peer channel 7, with the type at offset 11 and the flags at offset 14.
    auto marker = [](uint8_t type, uint8_t flags) {
        return Bytes{0x10, 0, 0, 16, 0x10, 0, 0, 11, 0, 7, '$', type, 0, 1, flags, '#'};
    };
    Bytes shortOne = marker(0x00, 1);
    shortOne.erase(shortOne.begin() + 14);  // no flags byte
    // Reports seen: 0x16 for both complete markers, 0x12 for a complete video marker alone and
    // 0x11 for a video marker with flag 0. Live streams, short markers and unknown flags report
    // nothing and log a line.
    const Case cases[] = {
        {"complete", 0, {marker(0x00, 1), marker(0x20, 1)}, 0x16, nullptr},
        {"video only", 0, {marker(0x00, 1)}, 0x12, nullptr},
        {"read error", 0, {marker(0x00, 0)}, 0x11, nullptr},
        {"on a live stream", 1, {marker(0x00, 1), marker(0x20, 1)}, 0, "end marker on a live stream dropped"},
        {"shorter than 16 bytes", 0, {shortOne}, 0, "end marker of 15 bytes"},
        {"unknown flags", 0, {marker(0x20, 9)}, 0, "end marker flags 9"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Close();
        Open(2, c.live);
        // Reset so each case's report is its own.
        rx_.ucEndReport.store(0);
        CosLogCapture log;
        for (const Bytes &m : c.markers) EXPECT_EQ(Feed(m), 0);
        EXPECT_EQ(rx_.ucEndReport.load(), c.report);
        if (c.log) { EXPECT_TRUE(log.Has(c.log)); }
        // Markers never count as received bytes.
        EXPECT_EQ(rx_.ullRecvBytes.load(), 0u);
    }
    // Packets of another media type, or of a kind with no play cache, are dropped.
    stru_TRAS_MEDIA_TX tx = Tx(2);
    Bytes other = PackFrame(tx, MakeUnits({10}), false, true)[0];
    // Type 0x40 is neither video (0x00) nor audio (0x20), so the packet is dropped with a return
    // of 0.
    other[11] = 0x40;
    EXPECT_EQ(Feed(other), 0);
    // With no audio play cache, an audio packet is dropped and still returns 0.
    Medt_APlay_deleteWriteHandle(rx_.pstAudio);
    rx_.pstAudio = nullptr;
    EXPECT_EQ(Feed(PackFrame(tx, MakeUnits({10}), false, false)[0]), 0);
}

// Fixed-seed mutations of valid packet runs straight into the receiver, each
// packet in a buffer of exactly its length (clean under the sanitizers).
TEST_F(StreamRx, MutatedPacketsStayInsideTheirMessage) {
    // Seeds: the five packets of a key frame with units of 20, 4 and 3000 bytes, three packets of
    // a 2900-byte P-frame, one audio packet and the video end marker.
    stru_TRAS_MEDIA_TX tx = Tx(2);
    std::vector<Bytes> seeds;
    for (auto &p : PackFrame(tx, MakeUnits({20, 4, 3000}), true, true)) seeds.push_back(p);
    for (auto &p : PackFrame(tx, MakeUnits({2900}), false, true)) seeds.push_back(p);
    for (auto &p : PackFrame(tx, MakeUnits({700}), false, false)) seeds.push_back(p);
    static stru_TRAS_FILE_HANDLE f;
    f = {};
    TrasStream_PackFileEnd(&tx, &f, 1);
    seeds.emplace_back(f.aucPacket, f.aucPacket + 16);
    // A fixed seed, so any failure repeats round for round.
    std::mt19937 rng(20261213);
    const char *env = std::getenv("TRAS_MEDIA_MUTATIONS");  // the long form: a few million
    // TRAS_MEDIA_MUTATIONS sets the round count, at least 1; without it the test runs 40000
    // rounds.
    const int rounds = env ? std::max(1, std::atoi(env)) : 40000;
    for (int round = 0; round < rounds; ++round) {
        if (round % 5000 == 0) {
            Close();
            // The kind alternates between 1 and 2 every 5000 rounds and the live flag every 10000,
            // so every 20000 rounds cover all four pairs with fresh caches.
            Open(1 + round / 5000 % 2, round / 10000 % 2);
        }
        Bytes m = seeds[rng() % seeds.size()];
        const int flips = static_cast<int>(rng() % 4);
        // Up to three random bytes are overwritten. The index is taken from the seed's unchanged
        // length, which is never zero.
        for (int i = 0; i < flips; ++i) m[rng() % m.size()] = static_cast<uint8_t>(rng());
        // A quarter of the messages are truncated to a shorter length, possibly empty.
        if (rng() % 4 == 0) m.resize(rng() % m.size());
        // An eighth get up to 1499 filler bytes before the last byte (or at the start when empty),
        // so lengths above the payload limit are tried.
        if (rng() % 8 == 0) m.insert(m.end() - (m.empty() ? 0 : 1), rng() % 1500, 0xAB);
        const int32_t r = Feed(m);
        // Any other return would be a result outside the receiver's three outcomes.
        ASSERT_TRUE(r == -1 || r == 0 || r == 1) << r;
        // The caches are drained every 64 rounds so that a full cache does not end up holding
        // every message.
        if (round % 64 == 0) {
            Video();
            Audio();
        }
    }
}

// The fuzz entry over runs of mutated packets, several messages per input.
TEST_F(StreamRx, FuzzEntryTakesMutatedRunsOfMessages) {
    // An empty input is refused with -1.
    EXPECT_EQ(TrasStream_Media_FuzzOne(nullptr, 0), -1);
    stru_TRAS_MEDIA_TX tx = Tx(2);
    // The run starts with one byte of 1. Each message follows as a two-byte big-endian length and
    // then its body, from TRAS_MEDIA_BODY_OFF to just before the '#'.
    Bytes run{1};
    for (auto &p : PackFrame(tx, MakeUnits({20, 4, 3000}), true, true)) {
        const size_t n = p.size() - TRAS_MEDIA_BODY_OFF - 1;
        run.push_back(static_cast<uint8_t>(n >> 8));
        run.push_back(static_cast<uint8_t>(n));
        run.insert(run.end(), p.begin() + TRAS_MEDIA_BODY_OFF, p.end() - 1);
    }
    // The five messages, the key frame's five pieces, give a result of 5.
    EXPECT_EQ(TrasStream_Media_FuzzOne(run.data(), run.size()), 5);
    std::mt19937 rng(20261214);
    for (int round = 0; round < 3000; ++round) {
        Bytes m = run;
        const int flips = static_cast<int>(rng() % 6);
        for (int i = 0; i < flips; ++i) m[rng() % m.size()] = static_cast<uint8_t>(rng());
        // Truncation always keeps the leading byte, and a mutated run must never return a negative
        // count.
        if (rng() % 4 == 0) m.resize(1 + rng() % m.size());
        ASSERT_GE(TrasStream_Media_FuzzOne(m.data(), m.size()), 0);
    }
}

}  // namespace
