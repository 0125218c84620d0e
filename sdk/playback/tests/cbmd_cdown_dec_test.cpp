// Downloaded-packet decoding and the pure parts of a slice download:
// packet cases as a table over the real play caches (whole frames,
// fragments, losses, the extension, short packets, frames that can never
// fit, a full cache), the buffer scan, the "idex" parser, the block map and
// the range plans; then slices that the test servers' generator makes from
// an ffmpeg-made clip, checked by the slicer's own slice reader and decoded
// back frame for frame (MD5 against ffmpeg's framemd5 of the source).
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "cbmd_cdown_dec_fixture.h"
#include "cos_log_capture.h"
#include "cos_test_file.h"
#include "merd_data.h"

namespace {

using namespace cdowndec;

// Registers OsEnv once for this binary, so the OS layer is up before the play caches are set up.
[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new OsEnv);

constexpr uint8_t V = CBMD_CDOWN_PKT_VIDEO;
constexpr uint8_t A = CBMD_CDOWN_PKT_AUDIO;

// The expected frame. Its fields follow the table order {data, type, ms, sec}, while Frame takes
// ms before sec.
struct Want {
    Bytes data;
    uint32_t type;
    uint32_t ms;
    uint32_t sec;
};

// Concatenates packet lists in order. Several cases mix frames whose sequences come from one
// shared counter.
std::vector<Pkt> Join(std::initializer_list<std::vector<Pkt>> parts) {
    std::vector<Pkt> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Frames of the cases: K key frames, P others, a audio; each its own bytes.
const Bytes K1 = Pattern(3000, 1), P1 = Pattern(2000, 2), P2 = Pattern(900, 3), K2 = Pattern(1500, 4);
// Each frame has its own Pattern seed, so a frame put in the wrong place fails the byte
// comparison. A1 at 300 bytes makes three packets when cut into 100-byte pieces.
const Bytes A1 = Pattern(300, 5), A2 = Pattern(200, 6), A3 = Pattern(100, 7);

// log, when set, is a line the case expects in the captured log.
struct Case {
    const char *name;
    std::function<std::vector<Pkt>()> pkts;
    std::vector<Want> video;
    std::vector<Want> audio;
    const char *log = nullptr;  // a line expected in the log
};

class CDownDecPkt : public DecTest {};

// Each case gets a fresh decoder and log capture. It then expects every packet to answer its body
// length (size - 4), even a packet whose frame is dropped: a loss never shows at the packet level.
TEST_F(CDownDecPkt, CasesOverThePlayCaches) {
    const Case cases[] = {
        {"a whole frame in one packet is committed at once",
         [] {
             uint16_t s = 0;
             // P2 (900 bytes) fits in one 1400-byte piece, so its single packet is both first and
             // last (flags 1 | 0x80).
             return Frame(V, 1, P2, &s, 40, 86400);
         },
         {{P2, 1, 40, 86400}},
         {}},
        {"fragments are assembled; the type passes unchanged",
         [] {
             // The sequence starts at 7, not 0. K1 takes 7, 8, 9 and P1 takes 10, 11.
             uint16_t s = 7;
             return Join({Frame(V, 1, K1, &s, 0, 100), Frame(V, 0, P1, &s, 40, 100)});
         },
         {{K1, 1, 0, 100}, {P1, 0, 40, 100}},
         {}},
        {"the sequence wraps at 65535",
         [] {
             // K1's three packets get 65534, 65535 and 0, because the uint16 counter wraps. The
             // decoder must take 0 as the next after 65535.
             uint16_t s = 65534;
             return Frame(V, 1, K1, &s, 0, 1);
         },
         {{K1, 1, 0, 1}},
         {}},
        {"a lost middle fragment drops frames up to the next key frame",
         [] {
             uint16_t s = 0;
             std::vector<Pkt> k = Frame(V, 1, K1, &s, 0, 1);
             // K1 had sequences 0, 1, 2. Removing index 1 leaves 0 followed by 2, the gap the
             // expected log line names. P1 and P2 are then dropped until K2.
             k.erase(k.begin() + 1);
             return Join({k, Frame(V, 0, P1, &s, 40, 1), Frame(V, 0, P2, &s, 80, 1), Frame(V, 1, K2, &s, 120, 1),
                          Frame(V, 0, P2, &s, 160, 1)});
         },
         {{K2, 1, 120, 1}, {P2, 0, 160, 1}},
         {},
         "seq[2] after [0]"},
        {"the extension bit shifts head and data by four bytes",
         [] {
             uint16_t s = 0;
             // One counter is shared across both media, with the extension on every packet. A1 is
             // committed when A2 starts. A2 has no successor, so it stays uncommitted.
             return Join({Frame(V, 1, K1, &s, 0, 1, true), Frame(A, 1, A1, &s, 5, 1, true),
                          Frame(A, 1, A2, &s, 69, 1, true)});
         },
         {{K1, 1, 0, 1}},
         {{A1, 0, 5, 1}}},
        {"audio is committed when the next audio frame starts",
         [] {
             uint16_t s = 0, v = 0;
             // Video uses its own counter v. A2 is cut into 150-byte pieces (two packets). A1 is
             // committed when A2 starts and A2 when A3 starts, while A3 stays pending.
             return Join({Frame(A, 1, A1, &s, 0, 1), Frame(V, 1, P2, &v, 10, 1), Frame(A, 1, A2, &s, 64, 1, false, 150),
                          Frame(A, 1, A3, &s, 128, 1)});
         },
         {{P2, 1, 10, 1}},
         {{A1, 0, 0, 1}, {A2, 0, 64, 1}}},
        {"an audio frame with a sequence gap is cancelled",
         [] {
             uint16_t s = 0;
             std::vector<Pkt> a = Frame(A, 1, A1, &s, 0, 1, false, 100);
             // A1's 300 bytes in 100-byte pieces make three packets. Dropping the middle one
             // leaves a gap, so A1 is cancelled and A2 is committed by A3.
             a.erase(a.begin() + 1);
             return Join({a, Frame(A, 1, A2, &s, 64, 1), Frame(A, 1, A3, &s, 128, 1)});
         },
         {},
         {{A2, 0, 64, 1}}},
        {"a frame length of 4 GiB - 1 never fits: dropped with its fragments",
         [] {
             uint16_t s = 0;
             std::vector<Pkt> big = Frame(V, 1, P1, &s, 0, 1);
             // Build writes frameLen only into a first packet (flags bit 6 clear), so only the
             // first packet carries 4294967295. P2, a non-key frame, is dropped as well until K2.
             for (Pkt &p : big) p.frameLen = 0xFFFFFFFF;
             return Join({big, Frame(V, 0, P2, &s, 40, 1), Frame(V, 1, K2, &s, 80, 1)});
         },
         {{K2, 1, 80, 1}},
         {},
         "frame len[4294967295] never fits"},
        {"data beyond the frame length cancels the frame",
         [] {
             uint16_t s = 0;
             std::vector<Pkt> f = Frame(V, 1, P1, &s, 0, 1);
             // The header says 1500 bytes, but P1 brings 2000 in two packets, so the second packet
             // overflows the frame and cancels it.
             f[0].frameLen = 1500;
             return Join({f, Frame(V, 1, K2, &s, 80, 1)});
         },
         {{K2, 1, 80, 1}},
         {},
         "frame overflow"},
        {"fragments of no frame being assembled are dropped",
         [] {
             uint16_t s = 0;
             std::vector<Pkt> f = Frame(V, 1, K1, &s, 0, 1);
             std::vector<Pkt> a = Frame(A, 1, A1, &s, 0, 1, false, 100);
             // Only the middle and last fragments of K1 and of A1 are sent, without the first
             // packets. No frame is being assembled, so all four are dropped.
             return Join({{f[1], f[2]}, {a[1], a[2]}, Frame(V, 1, K2, &s, 80, 1)});
         },
         {{K2, 1, 80, 1}},
         {}},
        {"a short first packet (19 bytes) is a loss: frames wait for a key frame",
         [] {
             uint16_t s = 0;
             std::vector<Pkt> k = Frame(V, 1, K1, &s, 0, 1);
             std::vector<Pkt> cut = Frame(V, 0, P2, &s, 40, 1);
             // Cut to 19 bytes, the body is 15, one short of a first packet's 16-byte head (4
             // bytes flags/ext/seq plus 12 bytes length and time). P2 is lost, and P1 waits for
             // the key frame K2.
             cut[0].cutTo = 19;
             return Join({k, cut, Frame(V, 0, P1, &s, 80, 1), Frame(V, 1, K2, &s, 120, 1)});
         },
         {{K1, 1, 0, 1}, {K2, 1, 120, 1}},
         {},
         "short packet L[15]"},
        {"a short fragment (11 bytes with the extension) cancels its frame",
         [] {
             uint16_t s = 0;
             std::vector<Pkt> k = Frame(V, 1, K1, &s, 0, 1, true);
             // A fragment's head is 4 bytes plus 4 for the extension, 8 in all. Cut to 11 bytes,
             // the body is 7, so K1 is cancelled and P1 is dropped until K2.
             k[1].cutTo = 11;
             return Join({k, Frame(V, 0, P1, &s, 40, 1, true), Frame(V, 1, K2, &s, 120, 1, true)});
         },
         {{K2, 1, 120, 1}},
         {},
         "short packet L[7]"},
        {"a frame length of 0 is dropped",
         [] {
             uint16_t s = 0;
             std::vector<Pkt> f = Frame(V, 1, P2, &s, 0, 1);
             f[0].frameLen = 0;
             // A first packet with length 0 and no data: a frame of nothing, which the decoder
             // drops.
             f[0].data.clear();
             return Join({f, Frame(V, 1, K2, &s, 80, 1)});
         },
         {{K2, 1, 80, 1}},
         {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        CosLogCapture log;
        OpenDec(Des());
        for (const Pkt &p : c.pkts()) {
            const Bytes b = Build(p);
            EXPECT_EQ(static_cast<int32_t>(b.size() - 4), Dec(b));
        }
        const std::vector<Got> v = ReadVideo();
        const std::vector<Got> a = ReadAudio();
        // The sizes are asserted before the loop, so indexing v by the expected count cannot run
        // past it.
        ASSERT_EQ(c.video.size(), v.size());
        for (size_t i = 0; i < v.size(); ++i) {
            EXPECT_EQ(c.video[i].data, v[i].data) << i;
            EXPECT_EQ(c.video[i].type, v[i].type) << i;
            EXPECT_EQ(c.video[i].ms, v[i].ms) << i;
            EXPECT_EQ(c.video[i].sec, v[i].sec) << i;
        }
        ASSERT_EQ(c.audio.size(), a.size());
        // Audio types are not compared: the audio reader gives no type.
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(c.audio[i].data, a[i].data) << i;
            EXPECT_EQ(c.audio[i].ms, a[i].ms) << i;
            EXPECT_EQ(c.audio[i].sec, a[i].sec) << i;
        }
        if (c.log != nullptr) EXPECT_TRUE(log.Has(c.log)) << c.log;
        // The decoder and readers are closed after each case, so the next case starts with empty
        // caches and a new sequence state.
        CloseDec();
    }
}

// Raw packets that are not well-formed media packets.
TEST_F(CDownDecPkt, MalformedAndShortPackets) {
    // Video only, so the audio row below meets a decoder that has no audio.
    OpenDec(Des(true, false));
    uint16_t s = 0;
    // The first and only packet of P2: a whole, well-formed packet the rows below alter one byte
    // at a time.
    const Bytes good = Build(Frame(V, 1, P2, &s, 0, 1)[0]);
    struct Raw {
        const char *name;
        Bytes b;
        // Length passed to the decoder; 0 means the bytes' own size.
        uint32_t len;  // length given (0: the bytes' own)
        int32_t want;
    };
    Bytes noDollar = good;
    noDollar[0] = '#';
    Bytes otherMedium = good;
    // Medium 0x40 is neither video nor audio.
    otherMedium[1] = 0x40;
    Bytes audio = good;
    audio[1] = A;
    // Framing faults (no '$', a length that disagrees, L of 0, audio on a video-only decoder)
    // answer -1. A body too short for its head is consumed and answers its L, and a foreign medium
    // its full body length.
    const Raw raws[] = {
        {"no '$'", noDollar, 0, -1},
        {"length field and length disagree", good, static_cast<uint32_t>(good.size() - 1), -1},
        {"L of 0", {'$', V, 0, 0}, 0, -1},
        {"shorter than a head", {'$', V, 0, 1, 0x81}, 0, 1},
        {"first packet of 19 bytes", {'$', V, 0, 15, 0x81, 0, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0}, 0, 15},
        {"first packet of 20 bytes with the extension (needs 24)",
         {'$', V, 0, 16, 0x81, 0x81, 0, 0, 0, 0, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0},
         0,
         16},
        {"fragment of 11 bytes with the extension (needs 12)", {'$', V, 0, 7, 0x40, 0x80, 0, 1, 0, 0, 0}, 0, 7},
        {"a medium that is neither video nor audio is consumed", otherMedium, 0, static_cast<int32_t>(good.size() - 4)},
        {"audio on a decoder without audio", audio, 0, -1},
    };
    for (const Raw &r : raws) {
        SCOPED_TRACE(r.name);
        const uint32_t n = r.len != 0 ? r.len : static_cast<uint32_t>(r.b.size());
        EXPECT_EQ(r.want, Cbmd_CDown_DecPkt(dec_, r.b.data(), n));
    }
    // None of the rows produced a readable frame.
    EXPECT_TRUE(ReadVideo().empty());
    // A null decoder or null data answers -1 before anything is read.
    EXPECT_EQ(-1, Cbmd_CDown_DecPkt(nullptr, good.data(), static_cast<uint32_t>(good.size())));
    EXPECT_EQ(-1, Cbmd_CDown_DecPkt(dec_, nullptr, 10));
}

// A cache without room answers 0 and takes the same packet once a reader
// has read; a stale decoder finds nothing.
TEST_F(CDownDecPkt, FullCacheIsRetriedAndStaleRecordRefused) {
    OpenDec(Des(true, false));
    // Each 200,000-byte frame makes 143 packets of at most 1400 bytes.
    const Bytes big = Pattern(200000, 9);
    uint16_t s = 0;
    int32_t r = 1;
    Bytes held;
    int frames = 0;
    // ++frames runs before the condition is checked. So when a packet answers 0 (no room), frames
    // counts the refused frame too, and held keeps that packet for the retries below.
    for (; frames < 200 && r != 0; ++frames) {
        std::vector<Pkt> f = Frame(V, frames == 0 ? 1 : 0, big, &s, static_cast<uint32_t>(frames) * 40, 1);
        for (const Pkt &p : f) {
            held = Build(p);
            r = Dec(held);
            if (r == 0) break;
        }
    }
    ASSERT_EQ(0, r) << "a 4 MiB ring took " << frames << " frames of 200 kB";
    // With nothing read yet, the same packet is still refused.
    EXPECT_EQ(0, Dec(held));  // still full
    const std::vector<Got> got = ReadVideo();
    // Every frame before the refused one is whole and readable: frames - 1 of them.
    EXPECT_EQ(static_cast<size_t>(frames - 1), got.size());
    // The reader's last frame stays in place until its next read.
    ReadVideo();
    // After the second read frees room, the same packet is taken and answers its body length.
    EXPECT_EQ(static_cast<int32_t>(held.size() - 4), Dec(held));
    // Once freed, the old pointer is no longer among the decoder records, so decode, free and
    // reset each answer -1.
    stru_CBMD_CDOWN_DECPKT *stale = dec_;
    CloseDec();
    EXPECT_EQ(-1, Cbmd_CDown_DecPkt(stale, held.data(), static_cast<uint32_t>(held.size())));
    EXPECT_EQ(-1, Cbmd_CDown_DecPktFree(stale));
    EXPECT_EQ(-1, Cbmd_CDown_DecPktReset(stale));
}

TEST_F(CDownDecPkt, AllocNeedsAMedium) {
    CosLogCapture log;
    // No description, or one with neither medium, gives no decoder. The log line is matched
    // exactly as the decoder writes it.
    EXPECT_EQ(nullptr, Cbmd_CDown_DecPktAlloc(kPlayer, nullptr));
    const struct_MEDT_AV_DES none = Des(false, false);
    EXPECT_EQ(nullptr, Cbmd_CDown_DecPktAlloc(kPlayer, &none));
    EXPECT_TRUE(log.Has("create data write handle faile"));
    OpenDec(Des());
    const struct_MEDT_AV_DES d = Des(true, true, 640, 480);
    // ReSetDes takes a new description (0) and refuses null (1).
    EXPECT_EQ(0u, Cbmd_CDown_ReSetDes(dec_, &d));
    EXPECT_EQ(1u, Cbmd_CDown_ReSetDes(dec_, nullptr));
    EXPECT_EQ(0, Cbmd_CDown_DecPktReset(dec_));
    struct_MEDT_AV_DES out{};
    // The video reader can still give a description after the ReSetDes and the reset.
    EXPECT_EQ(0u, Medt_VPlay_GetVideoDes(rv_, &out));
}

// ------------------------------------------------------------ buffer scan

TEST_F(CDownDecPkt, BufferScanSkipsResyncsAndKeepsTheRest) {
    OpenDec(Des(true, false));
    uint16_t s = 0;
    Bytes stream;
    std::vector<Bytes> frames = {Pattern(1000, 1), Pattern(2500, 2), Pattern(50, 3)};
    for (size_t i = 0; i < frames.size(); ++i) {
        // Garbage between packets: a '$' with a length of 1451 and stray bytes.
        const Bytes junk = {'$', V, 0x05, 0xAB, 'x', '$', 0x40, 0, 8};
        stream.insert(stream.end(), junk.begin(), junk.end());
        for (const Pkt &p : Frame(V, i == 0 ? 1 : 0, frames[i], &s, static_cast<uint32_t>(i) * 40, 1)) {
            const Bytes b = Build(p);
            stream.insert(stream.end(), b.begin(), b.end());
        }
    }
    // 100 bytes fetched for the cache only, then the range's bytes, then
    // bytes past the range that must not be decoded.
    Bytes all = Pattern(100, 0x24);
    all.insert(all.end(), stream.begin(), stream.end());
    uint16_t s2 = s;
    const Bytes beyond = Build(Frame(V, 0, Pattern(10, 4), &s2, 200, 1)[0]);
    all.insert(all.end(), beyond.begin(), beyond.end());
    uint32_t skip = 100, left = static_cast<uint32_t>(stream.size());
    Bytes buf(4096 + 1500);
    uint32_t have = 0;
    for (size_t at = 0; at < all.size();) {
        // Chunks of at most 4096 bytes, as a receive step reads them.
        const size_t n = std::min<size_t>(4096 - have, all.size() - at);
        std::memcpy(buf.data() + have, all.data() + at, n);
        have += static_cast<uint32_t>(n);
        at += n;
        // Each call succeeds and keeps fewer than 4096 bytes, so the junk '$' heads with lengths
        // of 1451 and 8 never stall the scan.
        ASSERT_EQ(0, Cbmd_CDown_DecBuf(dec_, buf.data(), &have, &skip, &left));
        ASSERT_LT(have, 4096u);
    }
    // Skip and left are both used up and nothing is kept, so beyond's bytes were discarded, not
    // buffered.
    EXPECT_EQ(0u, skip);
    EXPECT_EQ(0u, left);
    EXPECT_EQ(0u, have);
    const std::vector<Got> v = ReadVideo();
    // Exactly the three frames: no junk and no frame from beyond reached the cache.
    ASSERT_EQ(frames.size(), v.size());
    for (size_t i = 0; i < v.size(); ++i) EXPECT_EQ(frames[i], v[i].data);
}

// ------------------------------------------------------------------ index

Bytes Idex(uint32_t n, uint32_t count, const char *tag = "idex") {
    Bytes b(tag, tag + 4);
    PutBe32(b, count);
    for (uint32_t i = 0; i < n; ++i) {
        PutBe32(b, i * 40);
        PutBe32(b, 1700000000 + i);
        PutBe32(b, i * 8192 + 17);
    }
    return b;
}

TEST(CDownIdex, Table) {
    struct C {
        const char *name;
        Bytes b;
        uint32_t cap;
        bool ok;
        uint32_t n;
    };
    Bytes truncated = Idex(3, 3);
    truncated.pop_back();
    // Rules the rows pin down: at most 1024 entries whatever the room; 8 + 12 * count must fit in
    // the bytes; count must fit the caller's room; the tag must match; extra bytes after the
    // entries are ignored.
    const C cases[] = {
        {"no entry", Idex(0, 0), 1024, true, 0},
        {"one entry", Idex(1, 1), 1024, true, 1},
        {"1024 entries", Idex(1024, 1024), 1024, true, 1024},
        {"1025 entries refused", Idex(1025, 1025), 2048, false, 0},
        {"count above the entries present", Idex(2, 3), 1024, false, 0},
        {"a byte short", truncated, 1024, false, 0},
        {"count above the caller's room", Idex(5, 5), 4, false, 0},
        {"another tag", Idex(1, 1, "idey"), 1024, false, 0},
        {"count 4 GiB - 1", Idex(0, 0xFFFFFFFF), 1024, false, 0},
        {"head only, 7 bytes", Bytes{'i', 'd', 'e', 'x', 0, 0, 0}, 1024, false, 0},
        {"trailing bytes after the entries are ignored", [] {
             Bytes b = Idex(2, 2);
             b.resize(b.size() + 100);
             return b;
         }(), 1024, true, 2},
    };
    for (const C &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<stru_CBMD_CDOWN_INDX> e(std::max<uint32_t>(c.cap, 1));
        // n starts at 99, so a refused parse can be shown to leave it untouched.
        uint32_t n = 99;
        const uint32_t r = Cbmd_CDown_IdexParse(c.b.data(), static_cast<uint32_t>(c.b.size()), e.data(), c.cap, &n);
        EXPECT_EQ(c.ok ? 0u : 1u, r);
        if (!c.ok) {
            EXPECT_EQ(99u, n);  // untouched
            continue;
        }
        ASSERT_EQ(c.n, n);
        for (uint32_t i = 0; i < n; ++i) {
            EXPECT_EQ(i * 40, e[i].uiTS);
            EXPECT_EQ(1700000000 + i, e[i].uiTSB);
            EXPECT_EQ(i * 8192 + 17, e[i].uiOffset);
        }
    }
    uint32_t n = 0;
    const Bytes head = Idex(0, 1025);
    // IdexHead reads only the 8-byte head: a count of 1025 is refused, and 1024 is accepted and
    // returned.
    EXPECT_EQ(1u, Cbmd_CDown_IdexHead(head.data(), 8, &n));
    const Bytes ok = Idex(0, 1024);
    EXPECT_EQ(0u, Cbmd_CDown_IdexHead(ok.data(), 8, &n));
    EXPECT_EQ(1024u, n);
}

// ------------------------------------------------------------ block cache

constexpr uint8_t H = CBMD_CDOWN_BLOCK_HELD;
constexpr uint32_t B = CBMD_CDOWN_BLOCK;

// Each row plans one range: start s, end e, whether it is the first range, the block map, and
// bytes already buffered. For example, s = B + 100 on an uncached block with first set fetches
// from B, skips 100, downloads B and leaves B - 100.
TEST(CDownBlockCache, RangePlans) {
    struct C {
        const char *name;
        Bytes map;  // empty: no cache
        uint32_t s, e;
        bool first;
        uint32_t buffered;
        stru_CBMD_CDOWN_RANGE want;
    };
    const C cases[] = {
        {"no cache: the whole rest from the cloud", {}, 100, 5 * B, true, 0, {0, 100, 0, 5 * B - 100, 5 * B - 100}},
        {"all cached: read the whole rest", {H, H, H}, 0, 3 * B - 10, true, 0, {1, 0, 0, 3 * B - 10, 3 * B - 10}},
        {"none cached: whole blocks up to the end's block", {0, 0, 0}, 0, 2 * B + 5, true, 0,
         {0, 0, 0, 3 * B, 2 * B + 5}},
        {"100 bytes into an uncached block: from the block's start, 100 skipped", {0, 0}, B + 100, 2 * B, true, 0,
         {0, B, 100, B, B - 100}},
        {"a later range of an uncached block goes on where it stood", {0, 0}, B + 100, 2 * B, false, 0,
         {0, B + 100, 0, B - 100, B - 100}},
        {"mixed: held blocks first, read up to the first missing one", {H, H, 0, H}, 10, 4 * B, true, 0,
         {1, 10, 0, 2 * B - 10, 2 * B - 10}},
        {"mixed: missing blocks first, fetched up to the first held one", {H, 0, 0, H}, 2 * B - 1 + 1, 4 * B, false,
         0, {0, B * 2, 0, B, B}},
        {"mixed: a missing run in the middle, from inside its first block", {H, 0, 0, H}, B + 8000, 4 * B, true, 0,
         {0, B, 8000, 2 * B, 2 * B - 8000}},
        {"bytes already buffered count into what is left", {0}, 0, 1000, true, 333, {0, 0, 0, B, 1333}},
        {"a map shorter than the file: blocks past it are missing", {H}, 0, 3 * B, true, 0, {1, 0, 0, B, B}},
        {"the end inside a held block stops there", {0, H, H}, B, B + 50, false, 0, {1, B, 0, 50, 50}},
    };
    for (const C &c : cases) {
        SCOPED_TRACE(c.name);
        // Every field starts at 9, so a field the plan failed to write shows as 9.
        stru_CBMD_CDOWN_RANGE r{9, 9, 9, 9, 9};
        ASSERT_EQ(0u, Cbmd_CDown_PlanRange(c.s, c.e, c.first ? 1 : 0, c.map.empty() ? nullptr : c.map.data(),
                                           static_cast<uint32_t>(c.map.size()), c.buffered, &r));
        EXPECT_EQ(c.want.ucFromCache, r.ucFromCache);
        EXPECT_EQ(c.want.uiFileOffset, r.uiFileOffset);
        EXPECT_EQ(c.want.uiSkipLen, r.uiSkipLen);
        EXPECT_EQ(c.want.uiNeedDownLen, r.uiNeedDownLen);
        EXPECT_EQ(c.want.uiLeftLen, r.uiLeftLen);
    }
    stru_CBMD_CDOWN_RANGE r{};
    // An empty range (s == e) is refused.
    EXPECT_EQ(1u, Cbmd_CDown_PlanRange(5, 5, 1, nullptr, 0, 0, &r));
    // A file ending near 4 GiB: its last range is fetched to its last byte.
    ASSERT_EQ(0u, Cbmd_CDown_PlanRange(0xFFFFF000u, 0xFFFFFFFFu, 1, Bytes(524288, 0).data(), 524288, 0, &r));
    EXPECT_EQ(0xFFFFE000u, r.uiFileOffset);
    EXPECT_EQ(0x1FFFu, r.uiNeedDownLen);
}

TEST(CDownBlockCache, FlagFileAndMarks) {
    // The flag file: a 4-byte little-endian block count, then `bytes` marks, all held. Count and
    // byte count can differ on purpose.
    auto File = [](uint32_t n, size_t bytes) {
        Bytes b{static_cast<uint8_t>(n), static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n >> 16),
                static_cast<uint8_t>(n >> 24)};
        b.resize(4 + bytes, H);
        return b;
    };
    struct C {
        const char *name;
        Bytes file;
        uint32_t blocks;
        bool ok;
        uint32_t mapLen;
    };
    // The count must be 1 to 10240 and equal to the stored bytes. The map is as long as the larger
    // of the stored count and the slice's blocks, and blocks past the stored ones start unmarked.
    const C cases[] = {
        {"as many blocks as the file", File(3, 3), 3, true, 3},
        {"the file's map grows to the slice's blocks", File(2, 2), 5, true, 5},
        {"a longer stored map is kept whole", File(6, 6), 2, true, 6},
        {"10240 blocks", File(10240, 10240), 1, true, 10240},
        {"10241 blocks refused", File(10241, 10241), 1, false, 0},
        {"0 blocks refused", File(0, 0), 1, false, 0},
        {"fewer bytes than stored", File(4, 3), 4, false, 0},
        {"more bytes than stored", File(4, 5), 4, false, 0},
        {"no length", Bytes{1, 0}, 1, false, 0},
    };
    for (const C &c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t *map = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(c.ok ? 0u : 1u,
                  Cbmd_CDown_FlagParse(c.file.data(), static_cast<uint32_t>(c.file.size()), c.blocks, &map, &len));
        if (!c.ok) continue;
        EXPECT_EQ(c.mapLen, len);
        const uint32_t stored = static_cast<uint32_t>(c.file.size() - 4);
        for (uint32_t i = 0; i < len; ++i) EXPECT_EQ(i < stored ? H : 0, map[i]) << i;
        uint8_t *out = nullptr;
        uint32_t outLen = 0;
        // Building a file from the map and parsing it back with 0 blocks must give the same marks.
        ASSERT_EQ(0u, Cbmd_CDown_FlagBuild(map, len, &out, &outLen));
        uint8_t *again = nullptr;
        uint32_t againLen = 0;
        ASSERT_EQ(0u, Cbmd_CDown_FlagParse(out, outLen, 0, &again, &againLen));
        EXPECT_EQ(0, std::memcmp(map, again, len));
        free(again);
        free(out);
        free(map);
    }
    uint8_t *out = nullptr;
    uint32_t outLen = 0;
    Bytes tooBig(10241, H);
    // Build refuses more than 10240 blocks, as Parse does.
    EXPECT_EQ(1u, Cbmd_CDown_FlagBuild(tooBig.data(), 10241, &out, &outLen));

    // Receive steps of at most 4096 bytes mark each block as it completes.
    Bytes map(4, 0);
    const uint32_t off = B;  // a range from block 1
    // A range starting at block 1 grows by 4096 bytes up to 2 * B received. Only blocks 1 and 2,
    // each received whole, get marked.
    for (uint32_t recv = 4096; recv <= 2 * B; recv += 4096) Cbmd_CDown_MarkBlock(map.data(), 4, off, recv);
    EXPECT_EQ((Bytes{0, H, H, 0}), map);
    Cbmd_CDown_MarkBlock(map.data(), 4, 0, B - 1);  // below a block: nothing
    Cbmd_CDown_MarkBlock(map.data(), 4, 3 * B, 2 * B);  // past the map: nothing
    EXPECT_EQ((Bytes{0, H, H, 0}), map);
    // Block counts round up: 2 * B + 1 bytes need 3 blocks, and 0xFFFFFFFF bytes give 524288 with
    // no overflow.
    EXPECT_EQ(3u, Cbmd_CDown_BlockCnt(2 * B + 1));
    EXPECT_EQ(524288u, Cbmd_CDown_BlockCnt(0xFFFFFFFFu));
}

// ------------------------------------------------- generated slices

struct Manifest {
    uint32_t sliceSize = 0;
    std::vector<std::string> files;
    std::vector<uint32_t> indexPos, indexSize;
    uint32_t videoFrames = 0, audioFrames = 0;
};

// The few numbers of the generator's JSON the test needs, read with jq.
Manifest ReadManifest(const std::string &json) {
    Manifest m;
    const CosToolResult r = CosRunTool("jq -r '.slice_size, .video_frames, .audio_frames, "
                                       "(.slices[] | \"\\(.file) \\(.indexpos) \\(.indexsize)\")' " + json);
    std::istringstream in(r.out);
    in >> m.sliceSize >> m.videoFrames >> m.audioFrames;
    std::string f;
    uint32_t p = 0, s = 0;
    while (in >> f >> p >> s) {
        m.files.push_back(f);
        m.indexPos.push_back(p);
        m.indexSize.push_back(s);
    }
    return m;
}

struct SrcFrame {
    uint32_t len, key, sec, ms;
};

// Each line of a frame list: length, key flag, second time, ms time.
std::vector<SrcFrame> ReadFrames(const std::string &txt) {
    std::vector<SrcFrame> out;
    std::ifstream in(txt);
    SrcFrame f{};
    while (in >> f.len >> f.key >> f.sec >> f.ms) out.push_back(f);
    return out;
}

class CDownSlices : public DecTest {
protected:
    // The clip is made once per suite and shared by every test in it; dir_ and clip_ are static
    // for that reason.
    static void SetUpTestSuite() {
        dir_ = new CosTestDir;
        clip_ = dir_->Sub("clip.mp4");
        // Enough bits for three 512 KiB slices, a key frame every 25.
        const CosToolResult made = CosRunTool(
            "ffmpeg -v error -y -f lavfi -i testsrc2=d=8:s=320x240:r=25 -f lavfi -i sine=d=8:r=16000 "
            "-c:v libx264 -preset veryfast -b:v 1500k -pix_fmt yuv420p -g 25 -c:a aac -shortest " + clip_ + " 2>&1");
        ASSERT_EQ(0, made.status) << made.out;
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    // Slices of the clip into a folder of their own.
    std::string Generate(const std::string &name, const std::string &extra) {
        const std::string out = dir_->Sub(name);
        const CosToolResult r = CosRunTool("python3 " CLOUD_SLICE_GEN " --clip " + clip_ + " --out " + out +
                                           " " + extra + " 2>&1");
        EXPECT_EQ(0, r.status) << r.out;
        return out;
    }
    // Feeds a slice's bytes from `from` to its index through the buffer
    // scan, 4096 bytes at a time; reads the caches as it goes.
    // Returns the bytes of the range left undecoded (an incomplete packet).
    uint32_t Feed(const Bytes &slice, uint32_t from, uint32_t to, std::vector<Got> *v, std::vector<Got> *a) {
        uint32_t skip = 0, left = to - from, have = 0;
        Bytes buf(4096);
        // The loop goes on past `to` while bytes are kept, then n is 0. The break below ends it
        // once nothing new arrives and the scan keeps the rest.
        for (uint32_t at = from; at < to || have != 0;) {
            const uint32_t n = std::min<uint32_t>(4096 - have, to - at);
            std::memcpy(buf.data() + have, slice.data() + at, n);
            have += n;
            at += n;
            const int32_t r = Cbmd_CDown_DecBuf(dec_, buf.data(), &have, &skip, &left);
            EXPECT_GE(r, 0);
            if (r < 0) break;
            std::vector<Got> fv = ReadVideo(), fa = ReadAudio();
            v->insert(v->end(), fv.begin(), fv.end());
            a->insert(a->end(), fa.begin(), fa.end());
            if (at == to && n == 0 && r == 0) break;  // an incomplete tail stays behind
        }
        return left;
    }
    // Compares decoded video with the source frames from firstVideo on: length, key flag and both
    // times. It writes the frames as raw H.264 and matches their framemd5 with the source's, then
    // checks that ffmpeg decodes them without error output.
    void CheckAgainstSource(const std::string &out, const std::vector<Got> &v, const std::vector<Got> &a,
                            size_t firstVideo) {
        // The source frames, cut by ffmpeg's own H.264 parser.
        const CosToolResult md5 =
            CosRunTool("ffmpeg -v error -i " + out + "/event.video -c copy -f framemd5 - | grep -v '^#' | "
                       "awk -F', *' '{print $NF}'");
        std::vector<std::string> want;
        std::istringstream in(md5.out);
        for (std::string l; in >> l;) want.push_back(l);
        const std::vector<SrcFrame> src = ReadFrames(out + "/event.video.txt");
        ASSERT_EQ(src.size(), want.size());
        // Every source frame from firstVideo on must have been decoded, none more.
        ASSERT_EQ(src.size() - firstVideo, v.size());
        const std::string h264 = out + "/played.h264";
        std::ofstream played(h264, std::ios::binary);
        std::string md5in;
        for (size_t i = 0; i < v.size(); ++i) {
            const SrcFrame &s = src[firstVideo + i];
            EXPECT_EQ(s.len, v[i].data.size()) << i;
            EXPECT_EQ(s.key, v[i].type) << i;
            EXPECT_EQ(s.sec, v[i].sec) << i;
            EXPECT_EQ(s.ms, v[i].ms) << i;
            played.write(reinterpret_cast<const char *>(v[i].data.data()), static_cast<long>(v[i].data.size()));
        }
        played.close();
        const CosToolResult mine = CosRunTool("ffmpeg -v error -i " + h264 +
                                              " -c copy -f framemd5 - | grep -v '^#' | awk -F', *' '{print $NF}'");
        std::vector<std::string> got;
        std::istringstream in2(mine.out);
        for (std::string l; in2 >> l;) got.push_back(l);
        EXPECT_EQ(std::vector<std::string>(want.begin() + static_cast<long>(firstVideo), want.end()), got);
        EXPECT_EQ("", CosRunTool("ffmpeg -v error -i " + h264 + " -f null - 2>&1").out);
        // Audio: every frame but the last, which waits for a next one.
        const std::vector<SrcFrame> asrc = ReadFrames(out + "/event.audio.txt");
        const std::string aac = CosReadFile(out + "/event.audio");
        ASSERT_FALSE(asrc.empty());
        // Audio is checked only from the start of the clip. The last audio frame is never
        // committed, so one frame fewer is expected.
        if (firstVideo == 0) {
            ASSERT_EQ(asrc.size() - 1, a.size());
            size_t at = 0;
            for (size_t i = 0; i < a.size(); ++i) {
                EXPECT_EQ(aac.substr(at, asrc[i].len), std::string(a[i].data.begin(), a[i].data.end())) << i;
                EXPECT_EQ(asrc[i].ms, a[i].ms) << i;
                // at walks the concatenated audio file frame by frame, by each source length.
                at += asrc[i].len;
            }
        }
    }

    static CosTestDir *dir_;
    static std::string clip_;
};
CosTestDir *CDownSlices::dir_ = nullptr;
std::string CDownSlices::clip_;

TEST_F(CDownSlices, GeneratedSlicesPlayBackFrameForFrame) {
    // The same checks run over plain slices and slices made with --ext, each in its own folder.
    for (const char *extra : {"", "--ext"}) {
        SCOPED_TRACE(extra);
        const std::string out = Generate(*extra ? "ext" : "plain", extra);
        const Manifest m = ReadManifest(out + "/event.json");
        ASSERT_GE(m.files.size(), 2u);
        // The slicer's own reader of uploaded slices takes them.
        std::string files;
        for (const std::string &f : m.files) files += " " + out + "/" + f;
        // The slicer's checker must take every slice at the manifest's size and report "ok
        // slices=" with their count.
        const CosToolResult chk = CosRunTool("python3 " CBRD_SLICE_CHECK " --size " + std::to_string(m.sliceSize) +
                                             files + " 2>&1");
        EXPECT_EQ(0, chk.status) << chk.out;
        EXPECT_NE(std::string::npos, chk.out.find("ok slices=" + std::to_string(m.files.size()))) << chk.out;
        OpenDec(Des());
        std::vector<Got> v, a;
        for (size_t i = 0; i < m.files.size(); ++i) {
            const std::string s = CosReadFile(out + "/" + m.files[i]);
            ASSERT_EQ(m.sliceSize, s.size());
            const Bytes slice(s.begin(), s.end());
            // Each slice is fed from its start up to its index, and every byte of that range must
            // be decoded (left 0).
            EXPECT_EQ(0u, Feed(slice, 0, m.indexPos[i], &v, &a));
        }
        CheckAgainstSource(out, v, a, 0);
        CloseDec();
    }
}

// The generator's packets are the record store's own: the packet tasks
// the slicer cuts frames with make the same bytes from the source frames.
TEST_F(CDownSlices, GeneratedPacketsAreTheRecordStoresOwn) {
    const std::string out = Generate("pkt", "");
    const Manifest m = ReadManifest(out + "/event.json");
    std::vector<Bytes> got[2];  // video, audio packets in slice order
    for (size_t i = 0; i < m.files.size(); ++i) {
        const std::string s = CosReadFile(out + "/" + m.files[i]);
        // Walks each slice's packets up to its index by their L field (n = L + 4). Audio packets
        // go to got[1], and every other medium to got[0].
        for (uint32_t p = 0; p + 4 <= m.indexPos[i];) {
            const auto *u = reinterpret_cast<const uint8_t *>(s.data()) + p;
            const uint32_t n = (static_cast<uint32_t>(u[2]) << 8 | u[3]) + 4;
            ASSERT_LE(p + n, m.indexPos[i]);
            got[u[1] == A ? 1 : 0].emplace_back(u, u + n);
            p += n;
        }
    }
    for (int k = 0; k < 2; ++k) {
        SCOPED_TRACE(k == 0 ? "video" : "audio");
        const std::string name = out + (k == 0 ? "/event.video" : "/event.audio");
        const std::string all = CosReadFile(name);
        const std::vector<SrcFrame> src = ReadFrames(name + ".txt");
        stru_MERD_PKT_TASK *task = Merd_Data_StartPacket(static_cast<uint8_t>(k + 1));
        ASSERT_NE(nullptr, task);
        std::vector<Bytes> want;
        size_t at = 0;
        for (const SrcFrame &f : src) {
            // The frame in pieces of 1400 bytes, as a stream cache holds it.
            std::vector<stru_MEDT_AVFRAME> pieces((f.len + 1399) / 1400);
            for (size_t i = 0; i < pieces.size(); ++i) {
                stru_MEDT_AVFRAME &pc = pieces[i];
                pc.pucData = reinterpret_cast<uint8_t *>(const_cast<char *>(all.data())) + at + i * 1400;
                pc.usLen = static_cast<uint16_t>(std::min<size_t>(1400, f.len - i * 1400));
                // The start-code flag is set only where a piece begins with 00 00 00 01.
                pc.ucStartCode = pc.usLen >= 4 && std::memcmp(pc.pucData, "\0\0\0\1", 4) == 0 ? 1 : 0;
                pc.ucNalFlag = 1;
                pc.pstNext = i + 1 < pieces.size() ? &pieces[i + 1] : nullptr;
            }
            // The first call hands over the piece chain, and later calls pass nullptr to go on
            // with it. An answer of 2 ends the frame; audio always goes as type 1.
            for (bool first = true;; first = false) {
                uint8_t *head = nullptr, *body = nullptr;
                uint32_t hl = 0, bl = 0;
                const int32_t r = Merd_Data_GetPacket(task, first ? pieces.data() : nullptr,
                                                      static_cast<uint32_t>(pieces.size()),
                                                      static_cast<uint8_t>(k == 0 ? f.key : 1), f.ms, f.sec, &head,
                                                      &hl, &body, &bl);
                ASSERT_GT(r, 0);
                Bytes pkt(head, head + hl);
                pkt.insert(pkt.end(), body, body + bl);
                want.push_back(pkt);
                if (r == 2) break;
            }
            at += f.len;
        }
        Merd_Data_StopPacket(task);
        ASSERT_EQ(want.size(), got[k].size());
        // Every packet must match the slice's packet byte for byte and in the same order.
        for (size_t i = 0; i < want.size(); ++i) ASSERT_EQ(want[i], got[k][i]) << "packet " << i;
    }
}

// A seek: the index of the second slice, read from the slice itself, gives
// the offset from which decoding starts at a key frame.
TEST_F(CDownSlices, SeekThroughTheIndexStartsAtItsKeyFrame) {
    const std::string out = Generate("seek", "");
    const Manifest m = ReadManifest(out + "/event.json");
    ASSERT_GE(m.files.size(), 2u);
    const std::string s = CosReadFile(out + "/" + m.files[1]);
    const Bytes slice(s.begin(), s.end());
    std::vector<stru_CBMD_CDOWN_INDX> e(CBMD_CDOWN_IDEX_MAX);
    uint32_t n = 0;
    // The index is read from the slice's own bytes at indexPos, with the manifest's index size.
    ASSERT_EQ(0u, Cbmd_CDown_IdexParse(slice.data() + m.indexPos[1], m.indexSize[1], e.data(), CBMD_CDOWN_IDEX_MAX,
                                       &n));
    // At least two entries are needed so that the seek goes to the second one.
    ASSERT_GE(n, 2u);
    OpenDec(Des());
    // Half a slice of the first one was played; the seek resets the caches.
    const std::string s0 = CosReadFile(out + "/" + m.files[0]);
    std::vector<Got> v, a;
    Feed(Bytes(s0.begin(), s0.end()), 0, m.indexPos[0] / 2, &v, &a);
    // The reset comes after half of the first slice; the reads that follow are thrown away, so v
    // and a hold only frames from after the seek.
    ASSERT_EQ(0, Cbmd_CDown_DecPktReset(dec_));
    v.clear();
    a.clear();
    ReadVideo();
    ReadAudio();
    // Decoding from entry 1's offset to the index takes the whole range, with no incomplete tail.
    EXPECT_EQ(0u, Feed(slice, e[1].uiOffset, m.indexPos[1], &v, &a));
    ASSERT_FALSE(v.empty());
    // The first frame after the seek is a key frame whose times equal the entry's: uiTS as ms,
    // uiTSB as sec.
    EXPECT_EQ(1u, v[0].type);
    EXPECT_EQ(e[1].uiTS, v[0].ms);
    EXPECT_EQ(e[1].uiTSB, v[0].sec);
    const std::vector<SrcFrame> src = ReadFrames(out + "/event.video.txt");
    size_t first = 0;
    while (first < src.size() && !(src[first].ms == e[1].uiTS && src[first].sec == e[1].uiTSB)) ++first;
    ASSERT_LT(first, src.size());
    // From the sought frame to the end of that slice.
    for (size_t i = 0; i < v.size(); ++i) {
        EXPECT_EQ(src[first + i].len, v[i].data.size());
        EXPECT_EQ(src[first + i].ms, v[i].ms);
    }
}

}  // namespace
