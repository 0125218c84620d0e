// Record data files written from the real stream caches and read back: the
// python reader of the format, ffmpeg and ffprobe on the reassembled video,
// the AAC bytes; the packet cutting, the index and time rules, the writer
// limits, seeking, and the pre-record search across DST changes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <ctime>

#include "cos_test_time.h"
#include "cos_log_capture.h"
#include "merd_test_util.h"

namespace {


class DataFileTest : public MerdDataFixture {};

uint32_t TrailerVideoFrames(const std::string &path) {
    std::vector<uint8_t> b = CosReadFile<std::vector<uint8_t>>(path);
    if (b.size() < 32) return 0;
    const uint8_t *t = b.data() + b.size() - 32 + 8;
    return static_cast<uint32_t>(t[0]) << 24 | t[1] << 16 | t[2] << 8 | t[3];
}

TEST_F(DataFileTest, StreamFromCachesReadsBackWhole) {
    auto frames = MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(MedtH264File(640, 480, 100)));
    auto aac = mp4test::SplitAdts(CosReadFile<std::vector<uint8_t>>(MerdAacFile()));
    ASSERT_EQ(frames.size(), 100u);
    ASSERT_GT(aac.size(), 200u);
    struct_MEDT_AV_DES des = MerdDes();
    uint32_t w = Merd_Data_OpenWriter(&des);
    ASSERT_NE(w, 0u);
    const std::string path = Path("0.data");
    uint32_t written[3] = {};
    MerdCacheFeed::Sink sink = [&](uint32_t kind, stru_MEDT_AVFRAME *piece, uint32_t cnt, uint32_t type, uint32_t day,
                                   uint32_t stamp) {
        int32_t off = 0;
        uint32_t l = 0, h = 0;
        int32_t n = Merd_Data_WriteFrame(w, path.c_str(), kind, piece, cnt, type, stamp, day, &off, &l, &h);
        ASSERT_GT(n, 0) << "kind " << kind << " stamp " << stamp;
        written[kind]++;
    };
    {
        MerdCacheFeed feed;
        uint32_t vstamp = 0, astamp = 0;
        size_t ai = 0;
        for (size_t i = 0; i < frames.size(); i++) {
            if (i == 60) {
                struct_MEDT_AV_DES smaller = MerdDes(320, 240);
                ASSERT_EQ(Merd_Data_ResetWriter(w, &smaller), 0u);
            }
            feed.Video(frames[i], vstamp += 40);
            for (; ai < aac.size() && astamp + 23 <= vstamp; ai++) feed.Audio(aac[ai], astamp += 23);
            feed.Drain(sink);
        }
        for (; ai < aac.size(); ai++) {
            feed.Audio(aac[ai], astamp += 23);
            feed.Drain(sink);
        }
    }
    EXPECT_EQ(written[1], 100u);
    EXPECT_EQ(written[2], aac.size());
    ASSERT_EQ(Merd_Data_CloseWriter(w), 0);

    // The python reader accepts every record and hands out the payloads.
    const std::string h264 = Path("out.h264");
    const std::string audio = Path("out.aac");
    CosToolResult chk = MerdCheckFile(path, "--video " + h264 + " --audio " + audio);
    ASSERT_EQ(chk.status, 0) << chk.out;
    EXPECT_EQ(chk.out, "ok video=100 audio=" + std::to_string(aac.size()) + " entries=2 changes=1");
    EXPECT_EQ(MerdMd5(audio), MerdMd5(MerdAacFile()));
    CosToolResult dec = CosRunTool("ffmpeg -v error -f h264 -i " + h264 + " -f null - 2>&1");
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(dec.out, "");
    CosToolResult probe = CosRunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                     "stream=nb_read_frames -of csv=p=0 " + h264);
    EXPECT_EQ(probe.out, std::to_string(TrailerVideoFrames(path)));

    // Our reader gives the same frames, and the description change once.
    uint32_t r = Merd_OpenDataReader(path.c_str(), 1);
    ASSERT_NE(r, 0u);
    std::vector<MerdReadFrame> got;
    EXPECT_EQ(MerdReadAll(r, got), MERD_READ_END);
    std::vector<uint8_t> video;
    uint32_t counts[3] = {};
    for (auto &f : got) {
        counts[f.kind]++;
        if (f.kind == 1) video.insert(video.end(), f.bytes.begin(), f.bytes.end());
    }
    EXPECT_EQ(counts[1], 100u);
    EXPECT_EQ(counts[2], aac.size());
    EXPECT_EQ(video, CosReadFile<std::vector<uint8_t>>(h264));
    struct_MEDT_AV_DES back{};
    ASSERT_EQ(Merd_GetReaderDes(r, &back), 0u);
    EXPECT_EQ(back.stVideoDes.uiWidth, 320u);
    EXPECT_EQ(back.stAudioDes.uiAudioType, MEDT_AUDIO_AAC);
    EXPECT_EQ(back.stAudioDes.uiSampleRate, 44100u);
    EXPECT_EQ(Merd_IsReading(path.c_str()), 1u);
    EXPECT_EQ(Merd_CloseDataReader(r), 0u);
    EXPECT_EQ(Merd_IsReading(path.c_str()), 0u);
    EXPECT_EQ(Merd_CloseDataReader(r), 1u);
}

// Short-video files: whole frames cut into packets, no index entries.
TEST_F(DataFileTest, WholeFrameFilesReadBack) {
    struct_MEDT_AV_DES des = MerdDes();
    uint32_t w = Merd_Data_OpenWriter(&des);
    const std::string path = Path("1.data");
    std::vector<std::vector<uint8_t>> sent;
    for (uint32_t i = 0; i < 20; i++) {
        std::vector<uint8_t> f(i % 2 ? 333 : 1400 * (i % 5) + 17, static_cast<uint8_t>(i));
        const uint32_t kind = i % 2 ? 2 : 1;
        ASSERT_GT(Merd_Data_WriteFileByWholeFrame(w, path.c_str(), kind, f.data(), static_cast<uint32_t>(f.size()),
                                                  i == 0, 1000 + i * 20, 0),
                  0);
        sent.push_back(f);
    }
    EXPECT_EQ(Merd_Data_WriteFileByWholeFrame(w, path.c_str(), 1, sent[0].data(), 0, 1, 2000, 0), -1);
    ASSERT_EQ(Merd_Data_CloseWriter(w), 0);
    CosToolResult chk = MerdCheckFile(path);
    ASSERT_EQ(chk.status, 0) << chk.out;
    EXPECT_EQ(chk.out, "ok video=10 audio=10 entries=0 changes=0");
    uint32_t r = Merd_OpenDataReader(path.c_str(), 1);
    std::vector<MerdReadFrame> got;
    EXPECT_EQ(MerdReadAll(r, got), MERD_READ_END);
    ASSERT_EQ(got.size(), sent.size());
    for (size_t i = 0; i < got.size(); i++) EXPECT_EQ(got[i].bytes, sent[i]) << i;
    EXPECT_EQ(Merd_CloseDataReader(r), 0u);
}

TEST_F(DataFileTest, FrameIsCutIntoSequencedPackets) {
    stru_MERD_PKT_TASK *t = Merd_Data_StartPacket(1);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(Merd_Data_StartPacket(3), nullptr);
    std::vector<uint8_t> bytes(3000, 0xAB);
    MerdPieces p(bytes, {1400, 1400});
    p.pieces[1].ucStartCode = 0;  // the second piece goes on with a NAL unit
    struct Want {
        int32_t ret;
        uint8_t flags;
        uint32_t headLen;
        uint32_t dataLen;
    };
    const Want want[] = {{1, 0x01, 20, 1400}, {1, 0x61, 8, 1400}, {2, 0xC1, 8, 200}};
    uint16_t seq0 = 0;
    for (size_t i = 0; i < 3; i++) {
        uint8_t *head = nullptr, *data = nullptr;
        uint32_t hl = 0, dl = 0;
        int32_t r = Merd_Data_GetPacket(t, i == 0 ? p.First() : nullptr, p.count, 1, 500, 86400, &head, &hl, &data,
                                        &dl);
        ASSERT_EQ(r, want[i].ret) << i;
        EXPECT_EQ(head[0], '$');
        EXPECT_EQ(head[1], 0x00);
        EXPECT_EQ(head[4], want[i].flags) << i;
        EXPECT_EQ(hl, want[i].headLen);
        EXPECT_EQ(dl, want[i].dataLen);
        EXPECT_EQ(static_cast<uint32_t>(head[2] << 8 | head[3]), hl - 4 + dl);
        uint16_t seq = static_cast<uint16_t>(head[6] << 8 | head[7]);
        if (i == 0) {
            seq0 = seq;
            EXPECT_EQ(head[8] << 24 | head[9] << 16 | head[10] << 8 | head[11], 3000);
        } else {
            EXPECT_EQ(seq, static_cast<uint16_t>(seq0 + i));
        }
    }
    uint8_t *head = nullptr, *data = nullptr;
    uint32_t hl = 0, dl = 0;
    EXPECT_EQ(Merd_Data_GetPacket(t, nullptr, 0, 1, 0, 0, &head, &hl, &data, &dl), 0);
    EXPECT_EQ(Merd_Data_GetPacket(t, nullptr, 0, 1, 0, 0, nullptr, &hl, &data, &dl), -1);
    // A list shorter than its count is refused before anything is handed out.
    EXPECT_EQ(Merd_Data_GetPacket(t, p.First(), 4, 1, 0, 0, &head, &hl, &data, &dl), 0);
    // With a description offset the heads grow by 4 bytes.
    EXPECT_EQ(Merd_Data_SetAVDesOffset(t, 77), 0);
    EXPECT_EQ(Merd_Data_GetPacket(t, p.First(), p.count, 1, 0, 0, &head, &hl, &data, &dl), 1);
    EXPECT_EQ(hl, 24u);
    EXPECT_EQ(head[5], 0x81);
    EXPECT_EQ(Merd_Data_StopPacket(t), 0);
    EXPECT_EQ(Merd_Data_StopPacket(nullptr), -1);
}

// Key frames and older frames: what the index and the time rules make of them.
TEST_F(DataFileTest, IndexAndTimeRules) {
    struct_MEDT_AV_DES des = MerdDes();
    uint32_t w = Merd_Data_OpenWriter(&des);
    const std::string path = Path("rules.data");
    const uint32_t day = 1700000000;
    struct Step {
        uint32_t type;
        uint32_t low;
        bool written;
    };
    const Step steps[] = {
        {0, 1000, false},   // no key frame yet
        {1, 1000, true},    // first entry
        {1, 2500, true},    // 1,500 ms later: no entry
        {1, 3500, true},    // 2,500 ms after the entry: an entry
        {0, 3540, true},
        {0, 500, false},    // 3,040 ms older: refused, a key frame is needed
        {0, 3600, false},   // still waiting for one
        {1, 6000, true},    // entry
        {1, 7000 + 40000, true},
        {1, 17000, true},   // 30,000 ms older: written as a new run, an entry
    };
    for (const Step &s : steps) {
        int32_t n = MerdWriteSynth(w, path, 1, 3000, s.type, s.low, day);
        if (s.written) {
            EXPECT_GT(n, 96) << s.low;
        } else {
            EXPECT_TRUE(n == 0 || n == 96) << s.low;  // at most the descriptions of the first call
        }
    }
    EXPECT_EQ(Merd_Data_CheckTimeBoolCover(w, day, 17000), 0u);
    EXPECT_EQ(Merd_Data_CheckTimeBoolCover(w, day, 17001), 1u);
    // Compared as instants, also across day bases.
    EXPECT_EQ(Merd_Data_CheckTimeBoolCover(w, day - 86400, 86400000 + 17000 - 20000), 1u);
    EXPECT_EQ(Merd_Data_CheckTimeBoolCover(w, day - 86400, 86400000 + 17000 - 19999), 0u);
    EXPECT_EQ(Merd_Data_IsIndexFull(w), 0u);
    EXPECT_EQ(Merd_Data_IsWriting(path.c_str()), 1u);
    EXPECT_GT(Merd_Data_SetBlock(w, 1), 0);
    EXPECT_EQ(Merd_Data_IsWriting(path.c_str()), 0u);
    EXPECT_EQ(Merd_Data_SetBlock(w, 1), 0);
    CosToolResult chk = MerdCheckFile(path);
    ASSERT_EQ(chk.status, 0) << chk.out;
    EXPECT_EQ(chk.out, "ok video=7 audio=0 entries=5 changes=0");
    // Audio-only files index their audio frames by the same rule.
    struct_MEDT_AV_DES aonly{};
    aonly.stAudioDes = {MEDT_AUDIO_G711A, 8000, 1, 16};
    uint32_t wa = Merd_Data_OpenWriter(&aonly);
    const std::string apath = Path("audio.data");
    for (uint32_t i = 0; i < 100; i++) EXPECT_GT(MerdWriteSynth(wa, apath, 2, 320, 1, i * 100, day), 0);
    EXPECT_EQ(MerdWriteSynth(wa, apath, 1, 3000, 1, 20000, day), 0);  // no video here
    EXPECT_EQ(Merd_Data_CloseWriter(wa), 0);
    chk = MerdCheckFile(apath);
    ASSERT_EQ(chk.status, 0) << chk.out;
    EXPECT_EQ(chk.out, "ok video=0 audio=100 entries=5 changes=0");
    EXPECT_EQ(Merd_Data_CloseWriter(w), 0);
    EXPECT_EQ(Merd_Data_CloseWriter(w), -1);
}

TEST_F(DataFileTest, WriterLimitsAndRefusals) {
    CosLogCapture log;
    struct_MEDT_AV_DES des = MerdDes();
    std::vector<uint32_t> ids;
    for (int i = 0; i < 16; i++) {
        ids.push_back(Merd_Data_OpenWriter(&des));
        EXPECT_EQ(ids.back(), static_cast<uint32_t>(i + 16));
    }
    EXPECT_EQ(Merd_Data_OpenWriter(&des), 0u);
    EXPECT_TRUE(log.Has("too many road"));
    EXPECT_EQ(Merd_Data_OpenWriter(nullptr), 0u);
    for (uint32_t id : ids) EXPECT_EQ(Merd_Data_CloseWriter(id), 0);
    uint32_t w = Merd_Data_OpenWriter(&des);
    EXPECT_EQ(w, 32u);  // slot 0 again, one use later
    EXPECT_EQ(Merd_Data_WriteFrame(ids[0], "x", 1, nullptr, 0, 1, 0, 0, nullptr, nullptr, nullptr), -1);

    // A data file is created new only: an existing path (or a link planted
    // there) is refused and the writer waits for the end of its file.
    const std::string path = Path("exists.data");
    CosWriteFile(path, std::vector<uint8_t>{1, 2, 3});
    EXPECT_EQ(MerdWriteSynth(w, path, 1, 100, 1, 1000, 1), MERD_DATA_ERR_WRITE);
    EXPECT_EQ(CosReadFile<std::vector<uint8_t>>(path), (std::vector<uint8_t>{1, 2, 3}));
    const std::string link = Path("link.data");
    ASSERT_EQ(symlink(Path("target.data").c_str(), link.c_str()), 0);
    EXPECT_EQ(MerdWriteSynth(w, link, 1, 100, 1, 1000, 1), MERD_DATA_ERR_WRITE);
    EXPECT_EQ(Merd_Data_SetBlock(w, 1), 0);
    EXPECT_FALSE(CosReadFile<std::vector<uint8_t>>(Path("target.data")).size());
    EXPECT_GT(MerdWriteSynth(w, Path("new.data"), 1, 100, 1, 1000, 1), 0);
    EXPECT_EQ(Merd_Data_CloseWriter(w), 0);
    EXPECT_EQ(MerdCheckFile(Path("new.data")).status, 0);
}

// A write failure in mid-frame: the file is cut back to its last whole frame
// and still finished with index and trailer.
TEST_F(DataFileTest, WriteFailureCutsBackToWholeFrames) {
    static std::atomic<int> failAfter{-1};
    static uint32_t (*realWrite)(COS_FILE, const void *, uint32_t *) = nullptr;
    realWrite = Cos_GetFileFuns().pfunFileWrite.load();
    CosSlot slot(Cos_GetFileFuns().pfunFileWrite, +[](COS_FILE h, const void *b, uint32_t *len) -> uint32_t {
        if (failAfter.load() == 0) {
            *len = 0;
            return COS_ERR;
        }
        if (failAfter.load() > 0) failAfter--;
        return realWrite(h, b, len);
    });
    CosSlot sleep(Cos_GetThreadFuns().pfunSleep, +[](uint32_t) -> uint32_t { return 0; });
    struct_MEDT_AV_DES des = MerdDes();
    uint32_t w = Merd_Data_OpenWriter(&des);
    const std::string path = Path("torn.data");
    EXPECT_GT(MerdWriteSynth(w, path, 1, 5000, 1, 1000, 1), 0);
    EXPECT_GT(MerdWriteSynth(w, path, 1, 5000, 0, 1040, 1), 0);
    failAfter = 3;  // the second packet's payload fails
    EXPECT_EQ(MerdWriteSynth(w, path, 1, 5000, 0, 1080, 1), MERD_DATA_ERR_WRITE);
    EXPECT_EQ(MerdWriteSynth(w, path, 1, 5000, 0, 1120, 1), MERD_DATA_ERR_WRITE);
    failAfter = -1;
    EXPECT_GT(Merd_Data_SetBlock(w, 0), 0);
    CosToolResult chk = MerdCheckFile(path);
    ASSERT_EQ(chk.status, 0) << chk.out;
    EXPECT_EQ(chk.out, "ok video=2 audio=0 entries=1 changes=0");
    EXPECT_EQ(Merd_Data_CloseWriter(w), 0);
}

TEST_F(DataFileTest, SeekAndOffsetsFollowTheIndex) {
    struct_MEDT_AV_DES des = MerdDes();
    uint32_t w = Merd_Data_OpenWriter(&des);
    const std::string path = Path("seek.data");
    const uint32_t day = 1700000000;
    std::vector<int32_t> keyOffsets;
    for (uint32_t i = 0; i < 50; i++) {  // a key frame every 3 s, 25 fps in between
        const uint32_t t = 10000 + i * 600;
        const bool key = i % 5 == 0;
        EXPECT_GT(MerdWriteSynth(w, path, 1, 2000, key ? 1 : 0, t, day), 0);
        if (key) {
            int32_t off = 0;
            uint32_t l = 0, h = 0;
            ASSERT_EQ(Merd_Data_GetPrevTimeIndex(w, day, t, 0, &off, &l, &h), 0);
            EXPECT_EQ(l, t);
            keyOffsets.push_back(off);
        }
    }
    EXPECT_EQ(Merd_Data_CloseWriter(w), 0);
    uint32_t r = Merd_OpenDataReader(path.c_str(), 1);
    ASSERT_NE(r, 0u);
    uint32_t fl = 0, fh = 0, ll = 0, lh = 0;
    ASSERT_EQ(Merd_GetFileTime(r, &fl, &fh, &ll, &lh), 0u);
    EXPECT_EQ(fl, 10000u);
    EXPECT_EQ(ll, 10000u + 45 * 600);
    struct Case {
        uint32_t low;
        int32_t offset;     // GetOffsetByTime
        uint32_t seekLow;   // time of the frame a seek lands on
    };
    const Case cases[] = {
        {9999, -1, 10000},
        {10000, keyOffsets[0], 10000},
        {10001, keyOffsets[1], 13000},
        {14000, keyOffsets[2], 16000},
        {37000, keyOffsets[9], 37000},
        {37001, -2, 37000},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Merd_GetOffsetByTime(r, day, c.low), c.offset) << c.low;
        ASSERT_EQ(Merd_SeekFileByTime(r, day, c.low), 0u);
        std::vector<MerdReadFrame> frames;
        MerdReadAll(r, frames);
        ASSERT_FALSE(frames.empty());
        EXPECT_EQ(frames[0].low, c.seekLow) << c.low;
        EXPECT_EQ(frames[0].type, 1u);
    }
    ASSERT_EQ(Merd_SeekFileByOffset(r, static_cast<uint32_t>(keyOffsets[3])), 0u);
    std::vector<MerdReadFrame> frames;
    MerdReadAll(r, frames);
    EXPECT_EQ(frames.size(), 35u);
    EXPECT_EQ(Merd_CloseDataReader(r), 0u);
    EXPECT_EQ(Merd_GetFileOffsetByTime(path.c_str(), day, 14000), keyOffsets[2]);
    uint32_t low = 0, high = 0;
    ASSERT_EQ(Merd_GetFileLastTime(path.c_str(), &low, &high), 0u);
    EXPECT_EQ(low, 10000u + 49 * 600);
    EXPECT_EQ(high, day);

    // A file of 31 bytes is no finished file; one without trailer reads to
    // its end and cannot seek.
    CosWriteFile(Path("short.data"), std::vector<uint8_t>(31));
    EXPECT_EQ(Merd_OpenDataReader(Path("short.data").c_str(), 1), 0u);
    std::vector<uint8_t> whole = CosReadFile<std::vector<uint8_t>>(path);
    std::vector<uint8_t> cut(whole.begin(), whole.begin() + keyOffsets[4]);
    CosWriteFile(Path("cut.data"), cut);
    r = Merd_OpenDataReader(Path("cut.data").c_str(), 1);
    ASSERT_NE(r, 0u);
    EXPECT_EQ(Merd_SeekFileByTime(r, day, 14000), 1u);
    frames.clear();
    EXPECT_EQ(MerdReadAll(r, frames), MERD_READ_END);
    EXPECT_EQ(frames.size(), 20u);
    EXPECT_EQ(Merd_CloseDataReader(r), 0u);
}

// Local midnight as epoch seconds, under the zone the test set.
uint32_t Midnight(int y, int m, int d) { return static_cast<uint32_t>(CosLocalEpoch(y, m, d)); }

// Pre-record reaching back over midnight: the entry is chosen by instants,
// also into the day after a DST change (23 and 25 hour days) and back into
// the entries kept from the previous file.
TEST_F(DataFileTest, PrevTimeIndexAcrossMidnightAndDst) {
    const char *oldTz = getenv("TZ");
    std::string savedTz = oldTz ? oldTz : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    struct Day {
        int y, m, d;
    };
    // The change days and the days after them (whose day before is 23 or 25 hours long).
    for (Day day : {Day{2024, 3, 31}, Day{2024, 4, 1}, Day{2024, 10, 27}, Day{2024, 10, 28}, Day{2024, 1, 15}}) {
        const uint32_t today = Midnight(day.y, day.m, day.d);
        const uint32_t yesterday = Midnight(day.y, day.m, day.d - 1);
        struct_MEDT_AV_DES des = MerdDes();
        uint32_t w = Merd_Data_OpenWriter(&des);
        const std::string path = Path("dst" + std::to_string(today) + ".data");
        std::vector<int64_t> entries;  // instants of key frames 3 s apart
        for (int64_t t = int64_t(today) * 1000 - 60000; t < int64_t(today) * 1000 + 60000; t += 3000) {
            const uint32_t high = t < int64_t(today) * 1000 ? yesterday : today;
            const uint32_t low = static_cast<uint32_t>(t - int64_t(high) * 1000);
            ASSERT_GT(MerdWriteSynth(w, path, 1, 500, 1, low, high), 0);
            entries.push_back(t);
        }
        // Request at 00:00:30 with 45 s pre-record: the first key frame at or
        // after 23:59:45 of the day before.
        int32_t off = 0;
        uint32_t low = 0, high = 0;
        ASSERT_EQ(Merd_Data_GetPrevTimeIndex(w, today, 30000, 45, &off, &low, &high), 0);
        EXPECT_EQ(MerdInstant(high, low), int64_t(today) * 1000 - 15000);
        EXPECT_EQ(high, yesterday);
        EXPECT_EQ(low, (today - yesterday) * 1000 - 15000);
        // After a block end, the kept entries answer with negated offsets.
        ASSERT_GT(Merd_Data_SetBlock(w, 0), 0);
        ASSERT_EQ(Merd_Data_GetPrevTimeIndex(w, today, 59000, 5, &off, &low, &high), 0);
        EXPECT_LT(off, 0);
        EXPECT_EQ(MerdInstant(high, low), int64_t(today) * 1000 + 54000);
        // Nothing at or after the target: the newest entry (pre-record 0).
        ASSERT_EQ(Merd_Data_GetPrevTimeIndex(w, today, 70000, 0, &off, &low, &high), 0);
        EXPECT_EQ(MerdInstant(high, low), entries.back());
        EXPECT_EQ(Merd_Data_CloseWriter(w), 0);
    }
    if (oldTz) setenv("TZ", savedTz.c_str(), 1);
    else unsetenv("TZ");
    tzset();
}

}  // namespace
