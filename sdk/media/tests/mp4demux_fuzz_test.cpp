// MP4 reader against damaged and crafted files: truncations at every box
// boundary, crafted tables and a fixed-seed mutation run through the fuzz
// entry, and a share of them through real files and the reader's table.
#include <gtest/gtest.h>

#include <cstring>
#include <random>

#include "cos_fuzz_run.h"
#include "cos_log_capture.h"
#include "cos_run_tool.h"
#include "fuzz/mefc_mp4demuxer_fuzz.h"
#include "mp4_test_fixture.h"

using namespace mp4test;

namespace {

uint32_t Be32(const Bytes &b, size_t o) {
    return static_cast<uint32_t>(b[o]) << 24 | static_cast<uint32_t>(b[o + 1]) << 16 | b[o + 2] << 8 | b[o + 3];
}
void Put32(Bytes &b, size_t o, uint32_t v) {
    b[o] = static_cast<uint8_t>(v >> 24);
    b[o + 1] = static_cast<uint8_t>(v >> 16);
    b[o + 2] = static_cast<uint8_t>(v >> 8);
    b[o + 3] = static_cast<uint8_t>(v);
}

// Start of the first box of a type (searched by its name; inside the movie
// box for anything but the movie box itself).
size_t BoxStart(const Bytes &b, const char *type) {
    size_t from = strcmp(type, "moov") == 0 ? 4 : BoxStart(b, "moov") + 8;
    for (size_t i = from; i + 4 <= b.size(); i++) {
        if (memcmp(&b[i], type, 4) == 0) return i - 4;
    }
    ADD_FAILURE() << "no " << type;
    return 0;
}

// Offsets where a box begins or ends, walking the usual containers.
void Boundaries(const Bytes &b, size_t off, size_t end, std::vector<size_t> *out) {
    while (off + 8 <= end) {
        size_t size = Be32(b, off);
        if (size < 8 || off + size > end) return;
        out->push_back(off);
        out->push_back(off + 8);
        std::string type(reinterpret_cast<const char *>(&b[off + 4]), 4);
        if (type == "moov" || type == "trak" || type == "mdia" || type == "minf" || type == "stbl") {
            Boundaries(b, off + 8, off + size, out);
        }
        off += size;
        out->push_back(off);
    }
}

class Mp4DemuxFuzz : public Mp4Test {
protected:
    void SetUp() override {
        Mp4Test::SetUp();
        std::string aac = dir_.Sub("a.aac");
        const int rc = CosRunTool("ffmpeg -v error -y -f lavfi -i sine=d=1 -c:a aac -f adts " + aac + " 2>&1").status;
        ASSERT_EQ(0, rc);
        audio_ = SplitAdts(CosReadFile<Bytes>(aac));
        ASSERT_GE(audio_.size(), 12u);
    }
    // A small file of our writer: 12 frames, key frames 1 and 7, AAC (or a
    // G.711 type); frame 4 optionally holds 40 NAL units and audio frame 5
    // optionally is too long for an ADTS header.
    Bytes Ours(const std::string &name, uint32_t audioType, bool crafted = false) {
        std::string path = dir_.Sub(name);
        uint32_t h = Mefc_Mp4Muxer_OpenFile(path.c_str(), 64, 64);
        Mefc_Mp4Muxer_SetAudioType(h, audioType);
        for (uint32_t i = 0; i < 12; i++) {
            std::vector<Bytes> nals;
            if (i == 0) nals = {kSps, kPps};
            nals.push_back(Slice(i == 0 || i == 6, i));
            if (crafted && i == 4) {
                for (int k = 0; k < 39; k++) nals.push_back(Slice(false, i, 6));
            }
            std::vector<Bytes> entries;
            std::vector<const uint8_t *> ptrs;
            std::vector<uint32_t> lens;
            for (const Bytes &n : nals) entries.push_back(JoinAnnexB({n}));
            for (const Bytes &e : entries) {
                ptrs.push_back(e.data());
                lens.push_back(static_cast<uint32_t>(e.size()));
            }
            EXPECT_GT(Mefc_Mp4Muxer_NaluWrite(h, static_cast<uint32_t>(ptrs.size()), ptrs.data(), lens.data(), i * 40),
                      0);
            Bytes a = audioType == 40100 ? audio_[i] : Bytes(160, 0x55);
            if (crafted && i == 5 && audioType == 40100) {
                a.resize(9007, 0x11);
            }
            EXPECT_GT(Mefc_Mp4Muxer_AudioWrite(h, a.data(), static_cast<uint32_t>(a.size()), 0), 0);
        }
        EXPECT_GT(Mefc_Mp4Muxer_CloseFile(h, 0), 0);
        return CosReadFile<Bytes>(path);
    }

    Bytes Ffmpeg(const std::string &name, const char *flags) {
        std::string path = dir_.Sub(name);
        const int rc =
            CosRunTool(
                std::string("ffmpeg -v error -y -f lavfi -i testsrc=d=1:s=64x64 -f lavfi -i sine=d=1 -c:v libx264 "
                            "-profile:v baseline -pix_fmt yuv420p -c:a aac ") +
                flags + " " + path + " 2>&1")
                .status;
        EXPECT_EQ(0, rc);
        return CosReadFile<Bytes>(path);
    }

    // Opens an image through a real file: the reader id, 0 when refused.
    // Every refusal must be logged; an accepted file is read to its end.
    uint32_t OpenAndRead(const Bytes &image, int *broken = nullptr) {
        std::string path = dir_.Sub("case.mp4");
        CosWriteFile(path, image);
        CosLogCapture log;
        uint32_t id = 0;
        int bad = 0;
        std::vector<Frame> frames = ReadFrames(path, &bad, &id);
        if (id == 0) {
            EXPECT_TRUE(log.Has("have err") || log.Has("err"));
        }
        EXPECT_GE(bad, 0);
        for (const Frame &f : frames) EXPECT_LE(f.pieces.size(), MEFC_MP4DMX_MAX_PIECES);
        if (broken) *broken = bad;
        return id;
    }

    CosTestDir dir_;
    std::vector<Bytes> audio_;
};

TEST_F(Mp4DemuxFuzz, TruncationsAtEveryBoxBoundary) {
    for (const Bytes &seed : {Ours("o.mp4", 40100), Ffmpeg("f.mp4", ""), Ffmpeg("ff.mp4", "-movflags +faststart")}) {
        std::vector<size_t> cuts;
        Boundaries(seed, 0, seed.size(), &cuts);
        ASSERT_GT(cuts.size(), 40u);
        for (size_t cut : cuts) {
            if (cut >= seed.size()) continue;
            Bytes part(seed.begin(), seed.begin() + static_cast<long>(cut));
            Mefc_Mp4DeMuxer_FuzzOne(part.data(), part.size());
            OpenAndRead(part);
            uint32_t ms = 0;
            std::string path = dir_.Sub("case.mp4");
            int32_t r = Mefc_Mp4DeMuxer_GetTotalTime(path.c_str(), &ms);
            EXPECT_TRUE(r == 0 || r == -3);
        }
        EXPECT_EQ(1, Mefc_Mp4DeMuxer_FuzzOne(seed.data(), seed.size()));
    }
}

TEST_F(Mp4DemuxFuzz, CraftedTablesAreRefused) {
    const Bytes seed = Ours("seed.mp4", 40100);
    struct Case {
        const char *name;
        const char *box;
        size_t field;  // offset from the box start
        uint32_t value;
        const char *rename = nullptr;
    } cases[] = {
        {"mdhd timescale 0", "mdhd", 20, 0},
        {"stsz count huge", "stsz", 16, 0xFFFFFFFF},
        {"stsz count beyond the box", "stsz", 16, 5000},
        {"stts count huge", "stts", 12, 0x20000000},
        {"stts too few samples", "stts", 16, 1},
        {"stco count huge", "stco", 12, 0xFFFFFFF0},
        {"stco offset beyond the file", "stco", 16, 0xFFFFFF00},
        {"stss count huge", "stss", 12, 0x7FFFFFFF},
        {"stss sample 0", "stss", 16, 0},
        {"stss sample beyond", "stss", 16, 1000},
        {"stsc first chunk 0", "stsc", 16, 0},
        {"stsc no entries", "stsc", 12, 0},
        {"stsz sample huge", "stsz", 20, 0xFFFFFFF0},
        {"sps length 0xffff", "avcC", 14, 0xFFFF},  // 16 bits
        {"box beyond its parent", "stbl", 0, 0x7FFFFFFF},
        {"box smaller than its head", "minf", 0, 4},
        {"64-bit chunk offsets", "stco", 0, 0, "co64"},
        {"fragmented", "mvhd", 0, 0, "mvex"},
        {"video is not avc1", "avc1", 0, 0, "hvc1"},
        {"audio is not mp4a", "mp4a", 0, 0, "ulaw"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = seed;
        size_t at = BoxStart(b, c.box);
        if (c.rename != nullptr) {
            memcpy(&b[at + 4], c.rename, 4);
        } else if (std::string(c.box) == "avcC") {
            b[at + c.field] = static_cast<uint8_t>(c.value >> 8);
            b[at + c.field + 1] = static_cast<uint8_t>(c.value);
        } else {
            Put32(b, at + c.field, c.value);
        }
        EXPECT_EQ(0, Mefc_Mp4DeMuxer_FuzzOne(b.data(), b.size()));
        EXPECT_EQ(0u, OpenAndRead(b));
    }
    // Audio configuration 0 and the movie header's timescale 0.
    Bytes b = seed;
    size_t esds = BoxStart(b, "esds");
    b[esds + 34] = b[esds + 35] = 0;
    CosLogCapture log;
    EXPECT_EQ(0, Mefc_Mp4DeMuxer_FuzzOne(b.data(), b.size()));
    EXPECT_TRUE(log.Has("configinfo err"));
    b = seed;
    Put32(b, BoxStart(b, "mvhd") + 20, 0);
    std::string path = dir_.Sub("mvhd0.mp4");
    CosWriteFile(path, b);
    uint32_t ms = 7;
    EXPECT_EQ(-3, Mefc_Mp4DeMuxer_GetTotalTime(path.c_str(), &ms));
    EXPECT_EQ(0u, ms);
}

TEST_F(Mp4DemuxFuzz, BrokenSamplesAreSkipped) {
    // 40 NAL units in a sample, and an AAC sample too long for ADTS.
    Bytes crafted = Ours("crafted.mp4", 40100, true);
    int broken = 0;
    EXPECT_NE(0u, OpenAndRead(crafted, &broken));
    EXPECT_EQ(2, broken);
    // NAL lengths that overrun their sample.
    Bytes b = Ours("lens.mp4", 40100);
    size_t stco = BoxStart(b, "stco");
    Put32(b, Be32(b, stco + 16 + 4 * 2), 0x00FFFFFF);
    EXPECT_NE(0u, OpenAndRead(b, &broken));
    EXPECT_EQ(1, broken);
}

TEST_F(Mp4DemuxFuzz, MutationRunEndsClean) {
    std::vector<Bytes> seeds = {Ours("m1.mp4", 40100), Ours("m2.mp4", 40201), Ffmpeg("m3.mp4", ""),
                                Ffmpeg("m4.mp4", "-movflags +faststart")};
    std::mt19937 rng(20261212);
    const uint32_t kInteresting[] = {0, 1, 7, 8, 0x7F, 0xFF, 0xFFFF, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF};
    int accepted = 0, runs = 0;
    for (const Bytes &seed : seeds) {
        size_t moov = BoxStart(seed, "moov");
        for (int iter = 0; iter < 3000; iter++) {
            Bytes b = seed;
            int edits = 1 + static_cast<int>(rng() % 6);
            for (int e = 0; e < edits; e++) {
                // Mostly inside the movie box, where the tables are.
                size_t lo = (rng() % 4 != 0) ? moov : 0;
                size_t pos = lo + rng() % (b.size() - lo);
                if (rng() % 2 == 0 && pos + 4 <= b.size()) {
                    Put32(b, pos, kInteresting[rng() % std::size(kInteresting)]);
                } else {
                    b[pos] = static_cast<uint8_t>(rng());
                }
            }
            if (rng() % 10 == 0) b.resize(rng() % b.size());
            accepted += Mefc_Mp4DeMuxer_FuzzOne(b.data(), b.size());
            if (iter % 25 == 0) OpenAndRead(b);
            runs++;
        }
    }
    EXPECT_GT(accepted, 0);
    EXPECT_LT(accepted, runs);
    // The table is whole afterwards: 32 readers open at once.
    std::string good = dir_.Sub("m1.mp4");
    uint32_t ids[32], size = 0;
    for (uint32_t &id : ids) {
        id = Mefc_Mp4DeMuxer_OpenFile(good.c_str(), &size);
        EXPECT_NE(0u, id);
    }
    for (uint32_t id : ids) EXPECT_EQ(1, Mefc_Mp4DeMuxer_CloseFile(id));
}

// The fuzz program's seed corpus (fuzz/mp4_seeds): our writer's file and
// ffmpeg's (the movie box at the end and moved to the front, audio only,
// fragmented), then the brief fixed-seed mutation run over it.
TEST_F(Mp4DemuxFuzz, TheFuzzSeedsAreReadAndTheirMutationsEndClean) {
    const std::vector<std::string> seeds = CosFuzzSeeds(CosTestSourceDir() + "/../fuzz/mp4_seeds");
    ASSERT_EQ(5u, seeds.size());
    const auto entry = [](const std::string &t) {
        return Mefc_Mp4DeMuxer_FuzzOne(reinterpret_cast<const uint8_t *>(t.data()), t.size());
    };
    // By name: AAC only (refused: the reader wants a video track), H.264 and
    // AAC, fragmented (refused: no samples in its movie box), H.264 with the
    // movie box last, ours.
    const int32_t read[] = {0, 1, 0, 1, 1};
    for (size_t i = 0; i < seeds.size(); ++i) EXPECT_EQ(read[i], entry(seeds[i])) << i;
    const CosFuzzStats st = CosFuzzRun(seeds, {"moov", "trak", "stsz", "stco", "co64", "stsc", "stts", "avcC",
                                               std::string("\xff\xff\xff\xff", 4), std::string(4, '\0')},
                                       entry);
    EXPECT_GT(st.taken, 0);
    EXPECT_LT(st.taken, st.runs);
}

}  // namespace
