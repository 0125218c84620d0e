// The cloud media transfer's byte readers: an ffmpeg-made clip turned into
// the transfer's RTP-in-'$' stream and index by the test servers' generator,
// cut into receives, depacketised and decoded again by ffmpeg; the
// depacketiser's and index reader's hostile cases; and a fixed-seed mutation
// loop over the fuzz entry (CBMT_FUZZ_RUNS sets its length; the long form is
// run by hand).
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "cbmt_int.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "cos_test_file.h"
#include "fuzz/cbmt_fuzz.h"

namespace {

// Collects what the analysis hands to the callbacks: each video access unit with its timestamp and
// key flag, a count of audio frames, and each (status, code) pair in the order reported.
struct Sink {
    std::vector<std::vector<uint8_t>> video;
    std::vector<uint32_t> videoTs, videoKey;
    uint32_t audio = 0;
    std::vector<std::pair<uint32_t, uint32_t>> status;
    // OnMedia refuses any video frame once this many are stored; the default of UINT32_MAX never
    // refuses in practice.
    uint32_t refuseAfter = UINT32_MAX;
};
// The callbacks get no user pointer, so they reach the sink through this global, set by the Ctx
// built last.
Sink *g_sink = nullptr;

// Kind 2 is only counted and always accepted; any other kind is stored as video unless the refusal
// limit is reached, in which case 1 is returned.
uint32_t OnMedia(uint32_t, uint32_t kind, const uint8_t *d, uint32_t n, uint32_t key, uint32_t ts) {
    if (kind == 2) {
        ++g_sink->audio;
        return 0;
    }
    if (g_sink->video.size() >= g_sink->refuseAfter) return 1;
    g_sink->video.emplace_back(d, d + n);
    g_sink->videoTs.push_back(ts);
    g_sink->videoKey.push_back(key);
    return 0;
}
void OnStatus(uint64_t, uint32_t, uint32_t st, uint32_t code) { g_sink->status.emplace_back(st, code); }

// Each Ctx points g_sink at its own sink and clears it when destroyed, so the callbacks fill the
// sink of the Ctx built most recently.
struct Ctx {
    std::unique_ptr<stru_CBMT_CLOUD_CTXT> c{new stru_CBMT_CLOUD_CTXT{}};
    Sink sink;
    Ctx() {
        g_sink = &sink;
        c->pfunMedia = OnMedia;
        c->pfunStatus = OnStatus;
        // Marks the context as reading, with no index or data socket open, and with an empty frame
        // assembler.
        c->ucReading = 1;
        c->uiAudioType = 1;
        c->iIndexSock = c->iDataSock = COS_INVALID_SOCKET;
        Cbmt_Cloud_FrameReset(&c->stFrame);
    }
    // Releases the frame's video and audio buffers and the index array that the analysis allocates
    // into the context.
    ~Ctx() {
        free(c->stFrame.pucVideo);
        free(c->stFrame.pucAudio);
        free(c->pstIndex);
        g_sink = nullptr;
    }
};

// The first byte carries version 2, the extension bit and the CSRC count, and the second carries
// the marker bit with payload type 96. seq fills only the low byte of the sequence number, and the
// SSRC is fixed at 1.
std::vector<uint8_t> Rtp(uint8_t seq, uint32_t ts, bool marker, const std::vector<uint8_t> &payload, uint8_t csrc = 0,
                         uint16_t extWords = 0, bool ext = false) {
    std::vector<uint8_t> p = {static_cast<uint8_t>(0x80 | (ext ? 0x10 : 0) | csrc),
                              static_cast<uint8_t>((marker ? 0x80 : 0) | 96),
                              0,
                              seq,
                              static_cast<uint8_t>(ts >> 24),
                              static_cast<uint8_t>(ts >> 16),
                              static_cast<uint8_t>(ts >> 8),
                              static_cast<uint8_t>(ts),
                              0, 0, 0, 1};
    // Each CSRC entry is 4 bytes ending in its index, so csrc 3 adds 12 bytes after the 12-byte
    // header.
    for (uint8_t i = 0; i < csrc; ++i) p.insert(p.end(), {0xCC, 0xCC, 0xCC, i});
    if (ext) {
        // The extension head is the 0xBEDE profile and then its length in 32-bit words,
        // big-endian, followed by that many filler words.
        p.insert(p.end(), {0xBE, 0xDE, static_cast<uint8_t>(extWords >> 8), static_cast<uint8_t>(extWords)});
        for (uint16_t i = 0; i < extWords; ++i) p.insert(p.end(), {0xEE, 0xEE, 0xEE, 0xEE});
    }
    p.insert(p.end(), payload.begin(), payload.end());
    return p;
}

std::vector<uint8_t> Dollar(uint8_t ch, const std::vector<uint8_t> &rtp) {
    // Interleaved framing: '$', the channel, and the RTP packet's length as a 16-bit big-endian
    // number.
    std::vector<uint8_t> d = {'$', ch, static_cast<uint8_t>(rtp.size() >> 8), static_cast<uint8_t>(rtp.size())};
    d.insert(d.end(), rtp.begin(), rtp.end());
    return d;
}

std::vector<uint8_t> Cat(std::initializer_list<std::vector<uint8_t>> parts) {
    std::vector<uint8_t> out;
    for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const std::vector<uint8_t> kSlice = {0x65, 0x88, 0x84, 0x21, 0x43};  // IDR slice head and a few bytes

// ------------------------------------------------------------ generated clip

class CbmtClip : public ::testing::Test {
protected:
    // An ffmpeg clip through the generator: the manifest's numbers.
    void Make(const std::string &genArgs) {
        // 60 frames at 25 fps with a key frame every 20 and no B-frames gives 3 key frames, hence
        // the 3 index entries checked later. Three slices per frame put several NAL units in each
        // access unit.
        const std::string clip = dir_.Sub("clip.h264");
        ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -frames:v 60 -c:v "
                                "libx264 -g 20 -bf 0 -x264-params slices=3 -pix_fmt yuv420p -f h264 " + clip)
                         .status);
        const CosToolResult r = CosRunTool(CosPython() + " " + CosTestSourceDir() +
                                           "/../../transport/tests/servers/cbmt_event_gen.py --in " + clip + " --out " +
                                           dir_.Sub("serve") + " --eid ev1 --file-size 16384 " + genArgs);
        ASSERT_EQ(0, r.status) << r.out;
        // Reads the numbers after the keys in the generator's output: `"frames": ` is 10
        // characters long and `"index_size": ` is 14.
        frames_ = static_cast<uint32_t>(std::stoul(r.out.substr(r.out.find("\"frames\": ") + 10)));
        indexPos_ = static_cast<uint32_t>(std::stoul(r.out.substr(r.out.find("\"index_size\": ") + 14)));
        event_ = CosReadFile(dir_.Sub("serve/ev1.event"));
        ASSERT_GT(event_.size(), indexPos_);
    }
    // The event through the analysis in receives of random sizes; the access
    // units written one after another are decoded by ffmpeg.
    void PlayAndDecode(uint32_t seed) {
        Ctx x;
        std::mt19937 rng(seed);
        size_t off = 0;
        int32_t r = 1;
        while (off < event_.size() && r == 1) {
            // Each receive is 1 to CBMT_RECV_PIECE bytes, clipped to what is left, so packets and
            // '$' heads fall across receive boundaries at points set by the seed.
            const size_t n = std::min<size_t>(1 + rng() % CBMT_RECV_PIECE, event_.size() - off);
            r = Cbmt_Cloud_AnalysisRecv(x.c.get(), reinterpret_cast<const uint8_t *>(event_.data()) + off,
                                        static_cast<uint32_t>(n));
            off += n;
        }
        EXPECT_EQ(0, r) << "the index tag ends the media";
        // The loop stops as soon as a receive returns 0, so reading ends at most one receive past
        // the index position.
        EXPECT_LE(off, indexPos_ + CBMT_RECV_PIECE);
        ASSERT_EQ(2u, x.sink.status.size());
        EXPECT_EQ(std::make_pair(9u, 16u), x.sink.status[0]);
        EXPECT_EQ(std::make_pair(9u, 17u), x.sink.status[1]);
        ASSERT_EQ(frames_, x.sink.video.size());
        // The first unit delivered must be a key frame, or the decoder would have no reference to
        // start from.
        EXPECT_EQ(1u, x.sink.videoKey[0]);
        std::string out;
        for (const auto &au : x.sink.video) out.append(au.begin(), au.end());
        const std::string path = dir_.Sub("out.h264");
        CosWriteFile(path, out);
        // withErr routes ffmpeg's diagnostics into out, which must stay empty for a clean decode
        // of the concatenated units.
        const CosToolResult dec = CosRunTool("ffmpeg -v error -f h264 -i " + path + " -f null -", {.withErr = true});
        EXPECT_EQ(0, dec.status);
        EXPECT_EQ("", dec.out);
        EXPECT_EQ(std::to_string(frames_),
                  CosRunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                             "-of csv=p=0 " + path).out);
        audio_ = x.sink.audio;
    }
    CosTestDir dir_;
    uint32_t frames_ = 0;
    uint32_t indexPos_ = 0;
    uint32_t audio_ = 0;
    std::string event_;
};

TEST_F(CbmtClip, DepacketisedStreamDecodesWithTheSourceFrameCount) {
    Make("--audio");
    PlayAndDecode(7);
    // With --audio, one audio frame is expected for each video frame.
    EXPECT_EQ(frames_, audio_);
}

TEST_F(CbmtClip, CsrcListAndHeaderExtensionAreSkipped) {
    Make("--csrc 3 --ext");
    PlayAndDecode(11);
}

TEST_F(CbmtClip, IndexBlockReadsBackThroughItsHttpAnswer) {
    Make("");
    const std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: 99\r\n\r\n";
    // Takes the block head (the 4-byte tag and the count, 8 bytes) and three 8-byte entries, one
    // per key frame.
    const std::string body = event_.substr(indexPos_, 8 + 8 * 3);
    const std::string all = head + body;
    Ctx x;
    // Starting in the head state makes the feed parse the HTTP answer before the block.
    x.c->ucIndexState = EN_CBMT_INDEX_HEAD;
    // Byte by byte: the blank line and the block head straddle receives.
    for (size_t i = 0; i < all.size(); ++i)
        ASSERT_GE(Cbmt_Cloud_IndexFeed(x.c.get(), reinterpret_cast<const uint8_t *>(all.data()) + i, 1), 0) << i;
    ASSERT_EQ(EN_CBMT_INDEX_DONE, x.c->ucIndexState.load());
    ASSERT_EQ(3u, x.c->uiIndexNum);
    EXPECT_EQ(0u, x.c->pstIndex[0].uiPlayTime);
    EXPECT_EQ(0u, x.c->pstIndex[0].uiPos);
    EXPECT_EQ(800u, x.c->pstIndex[1].uiPlayTime);  // a key frame every 20 frames at 25 fps
    // An entry's position points at the '$' that starts a packet in the event.
    EXPECT_EQ('$', event_[x.c->pstIndex[1].uiPos]);
}

// ------------------------------------------------------------ hostile cases

TEST(CbmtIndex, BadAnswersFailTheIndex) {
    struct Case {
        const char *what;
        std::string bytes;
    };
    auto be = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
    const std::string ok = "HTTP/1.1 206 X\r\n\r\n";
    // A count of 3601 and a count of 0 are both refused. The last case sends CBMT_HEAD_BUF bytes
    // with no blank line, so the head never ends inside its buffer.
    const Case cases[] = {
        {"count 3601", ok + "idex" + be(3601)},
        {"count 0", ok + "idex" + be(0)},
        {"wrong tag", ok + "idey" + be(1)},
        {"error status", "HTTP/1.1 404 Not Found\r\n\r\nidex" + be(1) + be(0) + be(0)},
        {"head outgrows its buffer", "HTTP/1.1 206 X\r\n" + std::string(CBMT_HEAD_BUF, 'h')},
    };
    for (const Case &k : cases) {
        Ctx x;
        x.c->ucIndexState = EN_CBMT_INDEX_HEAD;
        int32_t r = 0;
        // Feeding stops at the first negative result, which every case must reach.
        for (size_t off = 0; off < k.bytes.size() && r >= 0; off += CBMT_RECV_PIECE) {
            const size_t n = std::min<size_t>(CBMT_RECV_PIECE, k.bytes.size() - off);
            r = Cbmt_Cloud_IndexFeed(x.c.get(), reinterpret_cast<const uint8_t *>(k.bytes.data()) + off,
                                     static_cast<uint32_t>(n));
        }
        EXPECT_EQ(-1, r) << k.what;
        EXPECT_EQ(EN_CBMT_INDEX_FAILED, x.c->ucIndexState.load()) << k.what;
    }
}

TEST(CbmtIndex, ListEndsAtTheFirstZeroPairAfterTheFirst) {
    stru_CBMT_CLOUD_INDEX e[4];
    // Each entry is two big-endian 32-bit words, play time then position. Entry 1 is 0x3E8 = 1000
    // ms at 0x00010000 = 65536. Entry 2 is all zero, so entry 3 is never counted.
    const uint8_t raw[32] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 3, 0xE8, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 0, 9};
    memcpy(e, raw, sizeof(raw));
    ASSERT_EQ(2u, Cbmt_Cloud_IndexConvert(e, 4));
    EXPECT_EQ(1000u, e[1].uiPlayTime);
    EXPECT_EQ(65536u, e[1].uiPos);
}

TEST(CbmtRtp, PacketSplitAcrossReceivesIsKeptPending) {
    Ctx x;
    const auto s = Cat({Dollar(0, Rtp(0, 90, true, kSlice)), Dollar(0, Rtp(1, 180, true, kSlice)), {'i', 'd', 'e', 'x', 0}});
    // Every cut point is tried: the first part must ask for more (1), and the rest must reach the
    // index tag (0).
    for (size_t cut = 1; cut < s.size(); ++cut) {
        Ctx y;
        ASSERT_EQ(1, Cbmt_Cloud_AnalysisRecv(y.c.get(), s.data(), static_cast<uint32_t>(cut)));
        ASSERT_EQ(0, Cbmt_Cloud_AnalysisRecv(y.c.get(), s.data() + cut, static_cast<uint32_t>(s.size() - cut))) << cut;
        ASSERT_EQ(2u, y.sink.video.size()) << cut;
        EXPECT_EQ(180u, y.sink.videoTs[1]);
        const std::vector<uint8_t> want = Cat({{0, 0, 0, 1}, kSlice});
        // The delivered unit is the NAL with a 4-byte start code in front.
        EXPECT_EQ(want, y.sink.video[1]);
    }
}

TEST(CbmtRtp, OtherChannelsAndStrayBytesAreSkipped) {
    Ctx x;
    // This packet's payload holds a '$' and a channel byte, so a channel-1 packet with a plausible
    // NAL is ignored without its inner bytes being taken for a new frame.
    std::vector<uint8_t> chan1 = Dollar(1, Rtp(0, 1, true, {0x41, 1, 2, 3, '$', 0}));
    // The head {'$',0,0,5} announces 5 bytes, fewer than a 12-byte RTP header, yet the channel-0
    // packet after it must still be delivered.
    const auto s = Cat({{'x', 'y', 'z'}, chan1, {'$', 0, 0, 5}, Dollar(0, Rtp(0, 90, true, kSlice)), {'i', 'd', 'e', 'x', 0}});
    EXPECT_EQ(0, Cbmt_Cloud_AnalysisRecv(x.c.get(), s.data(), static_cast<uint32_t>(s.size())));
    ASSERT_EQ(1u, x.sink.video.size());
    EXPECT_EQ(90u, x.sink.videoTs[0]);
    // kSlice begins with 0x65, whose low five bits give NAL type 5, so the frame is reported as
    // key.
    EXPECT_EQ(1u, x.sink.videoKey[0]);
}

TEST(CbmtRtp, DepacketiserCases) {
    struct Case {
        const char *what;
        std::vector<std::vector<uint8_t>> pkts;
        // The analysis returns -1 when a frame is whole and 1 when it waits for more.
        int32_t last;                  // result of the last packet
        std::vector<uint8_t> frame;    // assembled bytes when whole
    };
    // 0x7C has NAL type 28 (fragmentation unit). The headers 0x85 and 0x45 carry type 5 with the
    // start and end bit respectively, so the rebuilt NAL header is (0x7C & 0xE0) | 5 = 0x65.
    const std::vector<uint8_t> fuStart = {0x7C, 0x85, 0xAA, 0xBB};
    const std::vector<uint8_t> fuEnd = {0x7C, 0x45, 0xCC};
    const Case cases[] = {
        {"single NAL", {Rtp(0, 5, true, {0x41, 1, 2})}, -1, {0, 0, 0, 1, 0x41, 1, 2}},
        {"FU-A start and end", {Rtp(0, 5, false, fuStart), Rtp(1, 5, true, fuEnd)}, -1, {0, 0, 0, 1, 0x65, 0xAA, 0xBB, 0xCC}},
        {"FU-A of 13 bytes has no header", {Rtp(0, 5, true, {0x7C})}, 1, {}},
        {"CSRC and extension", {Rtp(0, 5, true, {0x41, 9}, 2, 1, true)}, -1, {0, 0, 0, 1, 0x41, 9}},
        {"fragment without its start", {Rtp(0, 5, true, fuEnd)}, 1, {}},
        {"lost packet restarts the frame", {Rtp(0, 5, false, {0x41, 1}), Rtp(2, 5, true, {0x41, 2})}, -1, {0, 0, 0, 1, 0x41, 2}},
        {"aggregation packet", {Rtp(0, 5, true, {0x18, 0, 2, 0x41, 1})}, 1, {}},
    };
    for (const Case &k : cases) {
        stru_CBMT_FRAME_ASM f{};
        Cbmt_Cloud_FrameReset(&f);
        int32_t r = 0;
        for (const auto &p : k.pkts) r = Cbmt_Cloud_AnalysisRtpH264(&f, p.data(), static_cast<uint32_t>(p.size()));
        EXPECT_EQ(k.last, r) << k.what;
        if (r == -1) {
            EXPECT_EQ(k.frame, std::vector<uint8_t>(f.pucVideo, f.pucVideo + f.uiVideoLen)) << k.what;
        }
        free(f.pucVideo);
    }
    // An extension that claims more words than the packet holds.
    std::vector<uint8_t> bad = Rtp(0, 5, true, {}, 0, 0, true);
    // Overwrites the extension length with 40 words (160 bytes) in a 17-byte packet, and a payload
    // offset of 0 must result.
    bad[14] = 0;
    bad[15] = 40;
    bad.push_back(0x41);
    EXPECT_EQ(0u, Cbmt_Cloud_RtpPayloadOffset(bad.data(), static_cast<uint32_t>(bad.size()), nullptr));
}

// A frame reaching 32 units is delivered broken, with the previous timestamp.
TEST(CbmtRtp, ThirtyOneUnitsAreWholeAndThirtyTwoBroken) {
    for (const int units : {31, 32}) {
        Ctx x;
        std::vector<uint8_t> s = Dollar(0, Rtp(0, 1000, true, kSlice));
        uint8_t seq = 1;
        for (int i = 0; i < units; ++i)
            s = Cat({s, Dollar(0, Rtp(seq, 2000, i == units - 1, {0x41, static_cast<uint8_t>(i)}))}), ++seq;
        s = Cat({s, {'i', 'd', 'e', 'x', 0}});
        ASSERT_EQ(0, Cbmt_Cloud_AnalysisRecv(x.c.get(), s.data(), static_cast<uint32_t>(s.size())));
        // Whether the frame is whole or broken, two frames reach the sink.
        ASSERT_EQ(2u, x.sink.video.size());
        EXPECT_EQ(units == 31 ? 2000u : 1000u, x.sink.videoTs[1]) << units;
    }
}

TEST(CbmtRtp, RefusedFrameStopsTheRead) {
    Ctx x;
    x.sink.refuseAfter = 1;
    const auto s = Cat({Dollar(0, Rtp(0, 90, true, kSlice)), Dollar(0, Rtp(1, 180, true, kSlice)),
                        Dollar(0, Rtp(2, 270, true, kSlice))});
    // The second frame is refused by the sink, which makes the receive fail after only one frame
    // is stored.
    EXPECT_EQ(-1, Cbmt_Cloud_AnalysisRecv(x.c.get(), s.data(), static_cast<uint32_t>(s.size())));
    EXPECT_EQ(1u, x.sink.video.size());
    EXPECT_EQ(-1, Cbmt_Cloud_AnalysisRecv(x.c.get(), s.data(), CBMT_ANALYSIS_BUF)) << "more than the buffer holds";
}

// ------------------------------------------------------------ mutation loop

TEST(CbmtFuzz, FixedSeedMutationsStayInBounds) {
    const char *env = std::getenv("CBMT_FUZZ_RUNS");
    // A value atoi cannot read gives 0 runs.
    const int runs = env != nullptr ? std::atoi(env) : 3000;
    std::vector<uint8_t> seed1 = Cat({{7}, Dollar(0, Rtp(0, 5, false, {0x7C, 0x85, 1, 2, 3})),
                                      Dollar(0, Rtp(1, 5, true, {0x7C, 0x45, 4})), Dollar(2, Rtp(2, 6, true, {1, 2, 3})),
                                      Dollar(1, Rtp(3, 6, true, {1, 2})), Dollar(0, Rtp(4, 7, true, {0x41, 1}, 3, 2, true)),
                                      {'i', 'd', 'e', 'x', 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 9, 9}});
    std::vector<uint8_t> seed2 = {3, 'i', 'd', 'e', 'x', 0, 0, 0x0E, 0x11, 1, 2, 3, 4};
    std::vector<uint8_t> seed3 = {0};
    // Thirty-two packets sharing one timestamp, with the marker on the last, reach the 32-unit
    // limit.
    for (int i = 0; i < 32; ++i) seed3 = Cat({seed3, Dollar(0, Rtp(static_cast<uint8_t>(i), 9, i == 31, {0x41, 0}))});
    const std::vector<std::vector<uint8_t>> seeds = {seed1, seed2, seed3};
    // A fixed seed makes every run's mutations repeatable, so a failing run number can be
    // replayed.
    std::mt19937 rng(20261213);
    for (int i = 0; i < runs; ++i) {
        std::vector<uint8_t> d = seeds[static_cast<size_t>(i) % seeds.size()];
        const int edits = 1 + static_cast<int>(rng() % 8);
        // An erase can empty the buffer, and rng() % d.size() must not run on size 0.
        for (int e = 0; e < edits && !d.empty(); ++e) {
            const size_t at = rng() % d.size();
            switch (rng() % 5) {
            case 0: d[at] = static_cast<uint8_t>(rng()); break;
            case 1: d[at] ^= static_cast<uint8_t>(1u << (rng() % 8)); break;
            case 2: d.erase(d.begin() + static_cast<long>(at), d.begin() + static_cast<long>(std::min(d.size(), at + 1 + rng() % 16))); break;
            // Inserts a '$' head for channel 0 to 2 claiming 13 to 32 bytes, which is a
            // header-sized packet or a little more.
            case 3: d.insert(d.begin() + static_cast<long>(at), {'$', static_cast<uint8_t>(rng() % 3), 0, static_cast<uint8_t>(13 + rng() % 20)}); break;
            default: {
                const auto &o = seeds[rng() % seeds.size()];
                // Every seed is non-empty, so the modulo is never by zero.
                const size_t from = rng() % o.size();
                d.insert(d.begin() + static_cast<long>(at), o.begin() + static_cast<long>(from), o.end());
            }
            }
        }
        ASSERT_GE(Cbmt_Cloud_FuzzOne(d.data(), d.size()), 0) << "run " << i;
    }
}

}  // namespace

namespace {

// A fully cached event read from the local data file: the index comes from
// the file, every read is local, the media end at the index with status 9;
// seeks go to the entry at or after the time, and are refused before the index.
TEST_F(CbmtClip, CachedEventIsReadLocallyAndSeeks) {
    Make("");
    const std::string path = dir_.Sub("ev_vb_1");
    CosWriteFile(path, event_);
    Ctx x;
    stru_CBMT_CLOUD_CTXT *c = x.c.get();
    c->uiFileSize = 16384;
    // The generator was run with --file-size 16384, so the event spans event_.size() / 16384 whole
    // files.
    c->uiFileNum = static_cast<uint32_t>(event_.size() / 16384);
    c->uiIndexPos = indexPos_;
    c->uiBlockCount = c->uiFileNum * 2;
    c->uiReqCap = CBMT_READ_CAP;
    // Every flag byte is fully set, so each block counts as cached, and no request may be sent.
    std::vector<uint8_t> flags(c->uiBlockCount, 0xFF);
    c->pucDataFlag = flags.data();
    c->ucSeek = 1;
    c->uiSeekTime = 900;
    // Before the index is read a seek is refused, with a single status reported.
    EXPECT_EQ(-1, Cbmt_Cloud_SetPlayTimeProcess(c)) << "no index yet";
    ASSERT_EQ(1u, x.sink.status.size());
    EXPECT_EQ(std::make_pair(5u, 1u), x.sink.status[0]);
    ASSERT_EQ(0u, Cos_FileOpen(path.c_str(), EN_COS_FILE_FLAG_RD | EN_COS_FILE_FLAG_WR | EN_COS_FILE_FLAG_BIN, &c->hFileData));
    c->ucLocalCache = 1;
    ASSERT_EQ(0u, Cbmt_Cloud_StartSet(c));
    EXPECT_EQ(EN_CBMT_INDEX_DONE, c->ucIndexState.load());
    EXPECT_EQ(3u, c->uiIndexNum);
    EXPECT_EQ(1u, c->uiLocalReading);
    uint8_t buf[CBMT_RECV_PIECE];
    // The guard ends a stuck read after 100000 turns instead of hanging the test.
    for (int guard = 0; c->ucReading != 0 && guard < 100000; ++guard) {
        if (c->uiLocalReading != 0) {
            Cbmt_Cloud_ReadLocal(c, buf);
        } else {
            ASSERT_EQ(0u, c->uiReqPending.load()) << "no GET for a cached event";
            Cbmt_Cloud_StartReadBlockData(c);
        }
    }
    EXPECT_EQ(frames_, x.sink.video.size());
    EXPECT_EQ(std::make_pair(9u, 17u), x.sink.status.back());
    c->ucSeek = 1;
    // The entries sit at 0, 800 and 1600 ms. Entry 1 (800) is before 900, so the seek lands on
    // entry 2.
    EXPECT_EQ(1, Cbmt_Cloud_SetPlayTimeProcess(c));
    EXPECT_EQ(std::make_pair(5u, 0u), x.sink.status.back());
    EXPECT_EQ(c->pstIndex[2].uiPos, c->uiReadPos) << "the first entry at or after 900 ms";
    EXPECT_EQ(1u, c->ucReading);
    Cos_FileClose(c->hFileData);
    // Drops the pointer to the local vector so the context keeps none once the vector is
    // destroyed.
    c->pucDataFlag = nullptr;
}

}  // namespace
