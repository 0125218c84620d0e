// MP4 writer: box layout (read back by a python box reader), time tables,
// G.711 marking, handles and refusals, with synthetic H.264 frames.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>

#include "cos_file.h"
#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "mp4_test_fixture.h"

using namespace mp4test;

namespace {

// Writes files through the muxer API and checks them with the box reader's key-to-text facts. Each
// test gets its own temporary directory.
class Mp4MuxBoxes : public Mp4Test {
protected:

    std::string Path(const std::string &name) { return dir_.Sub(name); }
    BoxFacts Boxes(const std::string &name) { return ReadBoxes(dir_.path(), Path(name)); }

    // Key frame with SPS and PPS in front, or a P frame.
    static Bytes Frame(uint32_t n, bool key) {
        std::vector<Bytes> nals;
        if (key) nals = {kSps, kPps};
        nals.push_back(Slice(key, n));
        return JoinAnnexB(nals);
    }

    // Writes frames (key every 5th from 0) with the given timestamps and closes.
    int32_t WriteVideoFile(const std::string &name, const std::vector<uint32_t> &ts, uint32_t rate) {
        uint32_t h = Mefc_Mp4Muxer_OpenFile(Path(name).c_str(), 320, 240);
        EXPECT_NE(0u, h);
        for (uint32_t i = 0; i < ts.size(); i++) {
            // Frames 0, 5, 10 … are key frames with SPS and PPS in front; all others are single P
            // slices.
            Bytes f = Frame(i, i % 5 == 0);
            EXPECT_GT(Mefc_Mp4Muxer_VideoWrite(h, f.data(), static_cast<uint32_t>(f.size()), ts[i]), 0);
        }
        return Mefc_Mp4Muxer_CloseFile(h, rate);
    }

    CosTestDir dir_;
};

// Timestamps 0, 40, 80 … for n frames, i.e. 25 frames a second in ms.
std::vector<uint32_t> Every40(uint32_t n) {
    std::vector<uint32_t> ts;
    for (uint32_t i = 0; i < n; i++) ts.push_back(i * 40);
    return ts;
}

// A constant clock value, so that any time the writer reads from the platform does not depend on
// when the test runs.
int64_t FixedTime() { return 1700000000; }

// Timescale is 600. At rate 7 a frame lasts 600/7 = 85.7 ticks, stored as five 86s and two 85s,
// which add up to exactly 600 per 7 frames: 14 frames give 1200, and a 15th adds 86 for 1286. With
// timestamps 40 ms apart a delta is 40*600/1000 = 24, and the duration 72 spans only the three
// gaps. Rate 25 gives 24 a frame, 10 frames 240. The no-time case falls back to 600/15 = 40, 4
// frames 160.
TEST_F(Mp4MuxBoxes, TimeTablesByCase) {
    struct Case {
        const char *name;
        std::vector<uint32_t> ts;
        uint32_t rate;
        const char *stts;
        const char *duration;
    } cases[] = {
        {"rate7x14", Every40(14), 7, "5,86;2,85;5,86;2,85", "1200"},
        {"rate7x15", Every40(15), 7, "5,86;2,85;5,86;2,85;1,86", "1286"},
        {"ts40", {0, 40, 80, 120}, 0, "4,24", "72"},
        {"rate25", Every40(10), 25, "10,24", "240"},
        // No timestamps and all frames within one second: 15 frames a second.
        {"notime", {0, 0, 0, 0}, 0, "4,40", "160"},
    };
    // Installs FixedTime as the platform time function for as long as clock exists.
    CosSlot clock(Cos_GetTimeFuns().pfunTime, &FixedTime);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = std::string(c.name) + ".mp4";
        ASSERT_GT(WriteVideoFile(name, c.ts, c.rate), 0);
        BoxFacts f = Boxes(name);
        EXPECT_EQ(0u, f.count("error"));
        EXPECT_EQ(c.stts, f["video.stts"]);
        EXPECT_EQ(c.duration, f["video.duration"]);
        EXPECT_EQ(c.duration, f["movie.duration"]);
        EXPECT_EQ(c.duration, f["video.tkhd.duration"]);
        EXPECT_EQ("600", f["video.timescale"]);
        EXPECT_EQ(std::to_string(c.ts.size()), f["video.stsz.count"]);
    }
}

TEST_F(Mp4MuxBoxes, LayoutOfAClosedFile) {
    ASSERT_GT(WriteVideoFile("v.mp4", Every40(12), 0), 0);
    BoxFacts f = Boxes("v.mp4");
    // The media data box starts at 24. Its size must reach exactly to the movie box, so nothing
    // lies between them.
    EXPECT_EQ("24", f["mdat.offset"]);
    EXPECT_EQ(std::stoul(f["moov.offset"]) - 24, std::stoul(f["mdat.size"]));
    EXPECT_EQ(Hex(kSps), f["video.avcC.sps"]);
    EXPECT_EQ(Hex(kPps), f["video.avcC.pps"]);
    // avcC is 19 fixed bytes plus the raw SPS and PPS.
    EXPECT_EQ(std::to_string(19 + kSps.size() + kPps.size()), f["video.avcC.size"]);
    // Sample numbers are 1-based, so key frames 0, 5 and 10 appear as 1, 6, 11.
    EXPECT_EQ("1,6,11", f["video.stss"]);
    EXPECT_EQ("1,1,1", f["video.stsc"]);
    // The first sample is at 24 + 8, right after the media data box header.
    EXPECT_EQ("32", f["video.stco.first"]);
    EXPECT_EQ("320,240", f["video.avc1.size"]);
    EXPECT_EQ("320,240", f["video.tkhd.size"]);
    EXPECT_EQ("quelmo rux", f["video.hdlr.name"]);
    EXPECT_EQ("2143658721436587", f["movie.times"]);
    EXPECT_EQ("0", f["movie.next_track"]);
    EXPECT_EQ(0u, f.count("audio.entry"));  // no audio written, no audio track

    struct stat st {};
    ASSERT_EQ(0, stat(Path("v.mp4").c_str(), &st));
    // The file is created readable and writable by its owner only.
    EXPECT_EQ(0600u, st.st_mode & 0777);
}

TEST_F(Mp4MuxBoxes, StartCodesOfThreeAndFourBytesStoreTheSameUnits) {
    // The first frame with 3-byte codes, the second with 4-byte codes.
    uint32_t h = Mefc_Mp4Muxer_OpenFile(Path("sc.mp4").c_str(), 320, 240);
    Bytes f3;
    for (const Bytes &n : {kSps, kPps, Slice(true, 0)}) {
        f3.insert(f3.end(), {0, 0, 1});
        f3.insert(f3.end(), n.begin(), n.end());
    }
    Bytes f4 = Frame(0, true);
    int32_t w3 = Mefc_Mp4Muxer_VideoWrite(h, f3.data(), static_cast<uint32_t>(f3.size()), 0);
    int32_t w4 = Mefc_Mp4Muxer_VideoWrite(h, f4.data(), static_cast<uint32_t>(f4.size()), 40);
    EXPECT_EQ(w3, w4);
    // Each stored unit gets a 4-byte length field, whatever the length of its start code: three
    // fields, the two sets and the 40-byte slice.
    EXPECT_EQ(static_cast<int32_t>(12 + kSps.size() + kPps.size() + 40), w3);
    ASSERT_GT(Mefc_Mp4Muxer_CloseFile(h, 0), 0);
    Bytes file = CosReadFile<Bytes>(Path("sc.mp4"));
    ASSERT_GT(file.size(), 32u + 2 * w3);
    // The second frame must be stored byte for byte like the first, directly after it at 32 + w3.
    EXPECT_TRUE(std::equal(file.begin() + 32, file.begin() + 32 + w3, file.begin() + 32 + w3));
}

TEST_F(Mp4MuxBoxes, NineUnitsBecomeEightEntries) {
    uint32_t h = Mefc_Mp4Muxer_OpenFile(Path("nine.mp4").c_str(), 320, 240);
    std::vector<Bytes> nals = {kSps, kPps};
    // Seven 20-byte key slices after the two sets make nine units in one frame, one more than the
    // eight entries a frame may hold.
    for (int i = 0; i < 7; i++) nals.push_back(Slice(true, static_cast<uint32_t>(i), 20));
    Bytes f = JoinAnnexB(nals);
    int32_t w = Mefc_Mp4Muxer_VideoWrite(h, f.data(), static_cast<uint32_t>(f.size()), 0);
    // Eight length fields; the eighth unit keeps the start code between the last two.
    EXPECT_EQ(static_cast<int32_t>(f.size() - 9 * 4 + 8 * 4 + 4), w);
    ASSERT_GT(Mefc_Mp4Muxer_CloseFile(h, 0), 0);
}

TEST_F(Mp4MuxBoxes, G711TracksCarryTheirMarks) {
    struct Case {
        uint32_t type;
        const char *channel;
    } cases[] = {{40201, "5"}, {40202, "6"}};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.type);
        std::string name = "g711_" + std::to_string(c.type) + ".mp4";
        uint32_t h = Mefc_Mp4Muxer_OpenFile(Path(name).c_str(), 320, 240);
        ASSERT_EQ(1, Mefc_Mp4Muxer_SetAudioType(h, c.type));
        EXPECT_EQ(0, Mefc_Mp4Muxer_SetAudioType(h, c.type));  // only once
        Bytes pcm(320, 0xD5);
        for (uint32_t i = 0; i < 6; i++) {
            Bytes v = Frame(i, i == 0);
            ASSERT_GT(Mefc_Mp4Muxer_VideoWrite(h, v.data(), static_cast<uint32_t>(v.size()), i * 40), 0);
            ASSERT_EQ(320, Mefc_Mp4Muxer_AudioWrite(h, pcm.data(), 320, i * 40));
        }
        ASSERT_GT(Mefc_Mp4Muxer_CloseFile(h, 0), 0);
        BoxFacts f = Boxes(name);
        EXPECT_EQ("mp4a", f["audio.entry"]);
        EXPECT_EQ("75", f["audio.mp4a.size"]);
        EXPECT_EQ("39", f["audio.esds.size"]);
        EXPECT_EQ("4", f["audio.esds.aot"]);
        EXPECT_EQ("11", f["audio.esds.index"]);
        EXPECT_EQ(c.channel, f["audio.esds.channel"]);
        EXPECT_EQ(c.channel, f["audio.mp4a.channels"]);
        EXPECT_EQ("8000", f["audio.timescale"]);
        EXPECT_EQ("8000", f["audio.mp4a.rate"]);
        // Six 320-byte frames of 320 ticks each at 8000 Hz, i.e. 40 ms apiece, give 1920.
        EXPECT_EQ("6,320", f["audio.stts"]);
        EXPECT_EQ("1920", f["audio.duration"]);
        EXPECT_EQ(f["video.tkhd.duration"], f["audio.tkhd.duration"]);
        // The audio track follows the video track, so its id is 2.
        EXPECT_EQ("2", f["audio.tkhd.id"]);
    }
}

TEST_F(Mp4MuxBoxes, RefusalsByCase) {
    Bytes key = Frame(0, true);
    Bytes p = Frame(1, false);
    Bytes idrOnly = JoinAnnexB({Slice(true, 0)});
    Bytes bigSets = JoinAnnexB({Bytes(700, 0x67), Bytes(400, 0x68), Slice(true, 0)});
    // Byte 2 = 0x50 | 0x34 sets profile bits 01 and sampling index 13.
    Bytes adts13 = {0xFF, 0xF1, 0x50 | (13 << 2), 0x80, 0x02, 0x1F, 0xFC, 1, 2, 3};
    Bytes pcm(160, 0x55);
    struct Case {
        const char *name;
        int32_t expect;
        // Whether the output file exists after the call. It does only in the cases where a key
        // frame was accepted first.
        bool fileMade;
        std::function<int32_t(uint32_t)> call;
    } cases[] = {
        {"audio before video", 0, false,
         [&](uint32_t h) { return Mefc_Mp4Muxer_AudioWrite(h, adts13.data(), 10, 0); }},
        {"first frame not key", 0, false,
         [&](uint32_t h) { return Mefc_Mp4Muxer_VideoWrite(h, p.data(), static_cast<uint32_t>(p.size()), 0); }},
        {"key without sps/pps", 0, false,
         [&](uint32_t h) {
             return Mefc_Mp4Muxer_VideoWrite(h, idrOnly.data(), static_cast<uint32_t>(idrOnly.size()), 0);
         }},
        {"oversized sps/pps", 0, false,
         [&](uint32_t h) {
             return Mefc_Mp4Muxer_VideoWrite(h, bigSets.data(), static_cast<uint32_t>(bigSets.size()), 0);
         }},
        {"adts index 13", -3, true,
         [&](uint32_t h) {
             Mefc_Mp4Muxer_VideoWrite(h, key.data(), static_cast<uint32_t>(key.size()), 0);
             return Mefc_Mp4Muxer_AudioWrite(h, adts13.data(), static_cast<uint32_t>(adts13.size()), 0);
         }},
        {"aac too short", -1, true,
         [&](uint32_t h) {
             Mefc_Mp4Muxer_VideoWrite(h, key.data(), static_cast<uint32_t>(key.size()), 0);
             return Mefc_Mp4Muxer_AudioWrite(h, adts13.data(), 7, 0);
         }},
        {"no start code", -1, false,
         [&](uint32_t h) { return Mefc_Mp4Muxer_VideoWrite(h, pcm.data(), static_cast<uint32_t>(pcm.size()), 0); }},
        {"too short", -1, false, [&](uint32_t h) { return Mefc_Mp4Muxer_VideoWrite(h, key.data(), 4, 0); }},
        {"empty nal entry", -3, false,
         [&](uint32_t h) {
             // The null pointer in the second entry makes the whole write fail with -3.
             const uint8_t *nal[2] = {key.data(), nullptr};
             uint32_t len[2] = {static_cast<uint32_t>(key.size()), 8};
             return Mefc_Mp4Muxer_NaluWrite(h, 2, nal, len, 0);
         }},
        {"bad handle", -1, false, [&](uint32_t h) { return Mefc_Mp4Muxer_VideoWrite(h + 1, key.data(), 40, 0); }},
    };
    int n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::string name = Path("refuse" + std::to_string(n++) + ".mp4");
        uint32_t h = Mefc_Mp4Muxer_OpenFile(name.c_str(), 320, 240);
        ASSERT_NE(0u, h);
        EXPECT_EQ(c.expect, c.call(h));
        EXPECT_EQ(c.fileMade, Cos_FileIsExist(name.c_str()) == 1);
        Mefc_Mp4Muxer_CloseFile(h, 0);
    }
    // Handle 0 and an unknown handle are refused with -1.
    EXPECT_EQ(-1, Mefc_Mp4Muxer_CloseFile(0, 0));
    EXPECT_EQ(-1, Mefc_Mp4Muxer_SetAudioType(12345, 40100));
}

TEST_F(Mp4MuxBoxes, AdtsWithCrcIsStrippedOfNineBytes) {
    uint32_t h = Mefc_Mp4Muxer_OpenFile(Path("crc.mp4").c_str(), 320, 240);
    Bytes key = Frame(0, true);
    ASSERT_GT(Mefc_Mp4Muxer_VideoWrite(h, key.data(), static_cast<uint32_t>(key.size()), 0), 0);
    // A 7-byte header with no CRC: byte 2 = 0x50 gives profile 1, so object type 2, and index
    // (0x50>>2)&15 = 4, i.e. 44100. Its low bit with the top two bits of 0x80 gives channel 2.
    Bytes plain = {0xFF, 0xF1, 0x50, 0x80, 0x02, 0x1F, 0xFC, 1, 2, 3, 4};
    Bytes crc = AdtsWithCrc(plain);
    EXPECT_EQ(4, Mefc_Mp4Muxer_AudioWrite(h, plain.data(), static_cast<uint32_t>(plain.size()), 0));
    // Both writes return the 4 payload bytes: 7 header bytes are removed from the plain frame and
    // 9 from the one with a CRC.
    EXPECT_EQ(4, Mefc_Mp4Muxer_AudioWrite(h, crc.data(), static_cast<uint32_t>(crc.size()), 0));
    ASSERT_GT(Mefc_Mp4Muxer_CloseFile(h, 0), 0);
    BoxFacts f = Boxes("crc.mp4");
    EXPECT_EQ("44100", f["audio.timescale"]);
    EXPECT_EQ("2", f["audio.esds.aot"]);
    EXPECT_EQ("4", f["audio.esds.index"]);
    EXPECT_EQ("2", f["audio.esds.channel"]);
}

TEST_F(Mp4MuxBoxes, HandlesCountOpensPerSlot) {
    uint32_t h[32];
    for (uint32_t i = 0; i < 32; i++) {
        h[i] = Mefc_Mp4Muxer_OpenFile(Path("h" + std::to_string(i)).c_str(), 16, 16);
        // Handles follow the reader's rule, slot + 32 times the opens of that slot, so the first
        // opens give 32 to 63.
        EXPECT_EQ(i + 32, h[i]);
    }
    CosLogCapture log;
    EXPECT_EQ(0u, Mefc_Mp4Muxer_OpenFile(Path("h32").c_str(), 16, 16));
    EXPECT_TRUE(log.Has("mp4 muxer have full"));
    // The close fails because no frame was written, yet it frees slot 5: the next open returns 37
    // + 32 = 69.
    EXPECT_EQ(-1, Mefc_Mp4Muxer_CloseFile(h[5], 0));  // nothing written: closed with -1
    EXPECT_EQ(69u, Mefc_Mp4Muxer_OpenFile(Path("h5b").c_str(), 16, 16));
    EXPECT_EQ(-1, Mefc_Mp4Muxer_CloseFile(h[5], 0));  // the old handle is gone
    // The stale handle 37 is logged as not found.
    EXPECT_TRUE(log.Has("tast[") && log.Has("not found"));
    std::string longName(256, 'a');
    // A 256-character name and an empty name are both refused with 0.
    EXPECT_EQ(0u, Mefc_Mp4Muxer_OpenFile(longName.c_str(), 16, 16));
    EXPECT_EQ(0u, Mefc_Mp4Muxer_OpenFile("", 16, 16));
    for (uint32_t i = 0; i < 32; i++) Mefc_Mp4Muxer_CloseFile(i == 5 ? 69 : h[i], 0);
}

TEST_F(Mp4MuxBoxes, TheFrameAfter35999IsRefused) {
    uint32_t h = Mefc_Mp4Muxer_OpenFile(Path("full.mp4").c_str(), 16, 16);
    Bytes key = Frame(0, true);
    Bytes p = JoinAnnexB({Bytes{0x41, 0x9A, 0x01, 0x02, 0x03}});
    ASSERT_GT(Mefc_Mp4Muxer_VideoWrite(h, key.data(), static_cast<uint32_t>(key.size()), 0), 0);
    for (uint32_t i = 1; i < MEFC_MP4MUX_MAX_FRAMES; i++) {
        // A 5-byte P unit is stored as a 4-byte length plus the unit, so each write returns 9. The
        // key frame and these writes fill the frame table to its limit.
        ASSERT_EQ(9, Mefc_Mp4Muxer_VideoWrite(h, p.data(), static_cast<uint32_t>(p.size()), i * 40));
    }
    // One frame past the limit returns -2 and is not stored, whatever its timestamp.
    EXPECT_EQ(-2, Mefc_Mp4Muxer_VideoWrite(h, p.data(), static_cast<uint32_t>(p.size()), 0));
    ASSERT_GT(Mefc_Mp4Muxer_CloseFile(h, 25), 0);
    BoxFacts f = Boxes("full.mp4");
    EXPECT_EQ("35999", f["video.stsz.count"]);
    // Rate 25 makes every delta 600/25 = 24.
    EXPECT_EQ("35999,24", f["video.stts"]);
}

TEST_F(Mp4MuxBoxes, AFailedWriteEndsTheTask) {
    // Small frames gather in the task's write cache; a frame larger than the
    // cache makes it go to the file, and that write fails.
    uint32_t h = Mefc_Mp4Muxer_OpenFile(Path("fail.mp4").c_str(), 16, 16);
    Bytes key = Frame(0, true);
    ASSERT_GT(Mefc_Mp4Muxer_VideoWrite(h, key.data(), static_cast<uint32_t>(key.size()), 0), 0);
    key = JoinAnnexB({kSps, kPps, Slice(true, 1, 70000)});
    {
        // The replacement write reports 0 bytes written and returns 1, which the writer treats as
        // a failure.
        CosSlot fail(Cos_GetFileFuns().pfunFileWrite,
                     +[](COS_FILE, const void *, uint32_t *len) -> uint32_t {
                         *len = 0;
                         return 1;
                     });
        CosLogCapture log;
        EXPECT_EQ(-5, Mefc_Mp4Muxer_VideoWrite(h, key.data(), static_cast<uint32_t>(key.size()), 40));
        EXPECT_TRUE(log.Has("write data have error"));
    }
    // The task stays failed after the real write function is back, so later writes and the close
    // fail too.
    EXPECT_EQ(-5, Mefc_Mp4Muxer_VideoWrite(h, key.data(), static_cast<uint32_t>(key.size()), 80));
    EXPECT_EQ(-1, Mefc_Mp4Muxer_CloseFile(h, 0));
}

TEST_F(Mp4MuxBoxes, ACloseWhoseLastBytesCannotBeWrittenFails) {
    // The media data size is the close's last write; the stream may hold it
    // until the file is closed, so a failure there must still be reported.
    uint32_t h = Mefc_Mp4Muxer_OpenFile(Path("late.mp4").c_str(), 16, 16);
    Bytes key = Frame(0, true);
    ASSERT_GT(Mefc_Mp4Muxer_VideoWrite(h, key.data(), static_cast<uint32_t>(key.size()), 0), 0);
    // Only the flush fails here, so the data writes before it succeed and the failure first
    // surfaces when the close flushes.
    CosSlot fail(Cos_GetFileFuns().pfunFileFlush, +[](COS_FILE) -> uint32_t { return 1; });
    CosLogCapture log;
    EXPECT_EQ(-5, Mefc_Mp4Muxer_CloseFile(h, 0));
    EXPECT_TRUE(log.Has("write error iWriteLen"));
}

}  // namespace
