// Audio stream cache: an ADTS AAC file written and read back frame by frame,
// node packing of AAC and G.711, length limits, hooks and the re-base flag.
#include <gtest/gtest.h>

#include <algorithm>

#include "cos_log_capture.h"
#include "medt_test_util.h"

namespace {

// ADTS frames of a buffer (frame length from each header).
std::vector<std::vector<uint8_t>> SplitAdts(const std::vector<uint8_t> &buf) {
    // Collects each frame whole; a frame is never split across two entries, so the list can be
    // written back frame by frame.
    std::vector<std::vector<uint8_t>> frames;
    size_t pos = 0;
    // Scanning stops at the end of the buffer, at a byte pair without the 0xFFF sync bits, or when
    // fewer than the 7 header bytes remain.
    while (pos + 7 <= buf.size() && buf[pos] == 0xFF && (buf[pos + 1] & 0xF0) == 0xF0) {
        // The frame length is 13 bits: the low 2 bits of byte 3, all of byte 4 and the top 3 bits
        // of byte 5. For example, bytes 0x01, 0x02, 0x40 give 2048 + 16 + 2 = 2066.
        size_t len = ((buf[pos + 3] & 3u) << 11) | (buf[pos + 4] << 3) | (buf[pos + 5] >> 5);
        // A length below the header size would never move pos forward, and one past the end would
        // copy beyond the buffer, so either ends the split.
        if (len < 7 || pos + len > buf.size()) break;
        frames.emplace_back(buf.begin() + static_cast<long>(pos), buf.begin() + static_cast<long>(pos + len));
        pos += len;
    }
    // An early stop leaves pos short of the end, so a file that does not split cleanly fails the
    // test here.
    EXPECT_EQ(pos, buf.size());
    return frames;
}

class AStreamTest : public MedtFixture {
protected:
    void SetUp() override {
        MedtFixture::SetUp();
        MedtHookLog::Register();
    }
    // Drains every frame readable now. A frame comes as a chain of pieces linked by pstNext and is
    // joined into one buffer. When flags is given, it gets one entry per frame holding each
    // piece's packet flag, in chain order. The loop ends when ReadFrame hands back no piece.
    std::vector<std::vector<uint8_t>> ReadFrames(stru_MEDT_AREAD_HANDLE *h, std::vector<std::vector<uint8_t>> *flags = nullptr) {
        std::vector<std::vector<uint8_t>> out;
        for (;;) {
            stru_MEDT_AVFRAME *piece = nullptr;
            uint32_t cnt = 0, day = 0, stamp = 0;
            EXPECT_EQ(Medt_AStream_ReadFrame(h, &piece, &cnt, &day, &stamp), 0u);
            if (piece == nullptr) break;
            std::vector<uint8_t> f, fl;
            for (; piece != nullptr; piece = piece->pstNext) {
                f.insert(f.end(), piece->pucData, piece->pucData + piece->usLen);
                fl.push_back(piece->ucPacketFlag);
            }
            out.push_back(f);
            if (flags != nullptr) flags->push_back(fl);
            // Each frame is marked used before the next ReadFrame, so every test that uses this
            // helper releases frames one at a time.
            EXPECT_EQ(Medt_AStream_SetFrameUsed(h), 0u);
        }
        return out;
    }
};

TEST_F(AStreamTest, AdtsFileRoundTripsFrameByFrame) {
    std::string in = MedtTempDir() + "/sine.aac";
    // Makes 3 seconds of a 440 Hz sine, AAC-encoded in a raw ADTS stream, as the input file.
    CosToolResult mk = CosRunTool("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=3 -c:a aac -f adts " + in,
                                  {.withErr = true});
    ASSERT_EQ(mk.status, 0) << mk.out;
    std::vector<std::vector<uint8_t>> frames = SplitAdts(CosReadFile<std::vector<uint8_t>>(in));
    // At 44.1 kHz and 1024 samples per AAC frame, 3 seconds gives about 129 frames.
    ASSERT_GT(frames.size(), 100u);
    stru_MEDT_AWRITE_CHANNEL *ch = Medt_AStream_OpenWriteChannel(0, MEDT_AUDIO_AAC);
    ASSERT_NE(ch, nullptr);
    ASSERT_EQ(Medt_AStream_SetParameter(ch, 44100, 1, 16, MEDT_AUDIO_AAC), 0u);
    std::string chs = MedtHookLog::Ptr(ch);
    stru_MEDT_AREAD_HANDLE *h = Medt_AStream_CreateReadHandle(0, 0);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(MedtHookLog::Count("readstate " + chs + " 1 2"), 1u);
    std::vector<uint8_t> out;
    uint32_t stamp = 0, read = 0;
    for (auto &f : frames) {
        // Stamps rise by 23 per frame, close to 1024 samples at 44.1 kHz in milliseconds. Reading
        // after each write keeps the reader at the tail.
        ASSERT_EQ(Medt_AStream_WriteBitStream(ch, f.data(), static_cast<uint32_t>(f.size()), stamp += 23), 0u);
        for (auto &r : ReadFrames(h)) {
            out.insert(out.end(), r.begin(), r.end());
            read++;
        }
    }
    // Every written frame is read exactly once, neither dropped nor repeated.
    EXPECT_EQ(read, frames.size());
    std::string outPath = MedtTempDir() + "/sine_out.aac";
    CosWriteFile(outPath, out);
    // The frames read back, concatenated, must be byte for byte the input file.
    EXPECT_EQ(CosRunTool("md5sum < " + in, {.withErr = true}).out,
              CosRunTool("md5sum < " + outPath, {.withErr = true}).out);
    std::string probe = "ffprobe -v error -count_packets -show_entries stream=nb_read_packets -of csv=p=0 ";
    // ffprobe must count as many packets in the output as in the input, and as many as SplitAdts
    // found.
    EXPECT_EQ(CosRunTool(probe + outPath, {.withErr = true}).out, CosRunTool(probe + in, {.withErr = true}).out);
    EXPECT_EQ(CosRunTool(probe + outPath, {.withErr = true}).out, std::to_string(frames.size()));
    struct_MEDT_AUDIO_DES des{};
    EXPECT_EQ(Medt_AStream_ReadStreamInfo(h, &des), 0u);
    EXPECT_EQ(des.uiSampleRate, 44100u);
    EXPECT_NE(Medt_AStream_GetTailStamp(h), 0u);
    EXPECT_EQ(Medt_AStream_DeleteReadHandle(h), 0u);
    EXPECT_EQ(MedtHookLog::Count("readstate " + chs + " 0 2"), 1u);
    // Nobody reads, no pre-record time: refused.
    EXPECT_EQ(Medt_AStream_WriteBitStream(ch, frames[0].data(), static_cast<uint32_t>(frames[0].size()), stamp), 1u);
    EXPECT_EQ(Medt_AStream_CloseWriteChannel(ch), 0u);
}

// flags holds, per frame, the packet flag of each piece; sizes holds the expected frame lengths in
// read order.
struct PackCase {
    const char *name;
    uint32_t type;
    std::vector<std::vector<uint8_t>> flags;
    std::vector<size_t> sizes;
};

// Makes gtest print a case by its name instead of its bytes.
void PrintTo(const PackCase &c, std::ostream *os) { *os << c.name; }

class AStreamPackTest : public AStreamTest, public ::testing::WithParamInterface<PackCase> {};

TEST_P(AStreamPackTest, SevenHundredBytes) {
    const PackCase &c = GetParam();
    stru_MEDT_AWRITE_CHANNEL *ch = Medt_AStream_OpenWriteChannel(1, c.type);
    ASSERT_NE(ch, nullptr);
    stru_MEDT_AREAD_HANDLE *h = Medt_AStream_CreateReadHandle(1, 0);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> buf(700);
    for (size_t i = 0; i < buf.size(); i++) buf[i] = static_cast<uint8_t>(i);
    ASSERT_EQ(Medt_AStream_WriteBitStream(ch, buf.data(), 700, 100), 0u);
    std::vector<std::vector<uint8_t>> flags;
    std::vector<std::vector<uint8_t>> frames = ReadFrames(h, &flags);
    EXPECT_EQ(flags, c.flags);
    ASSERT_EQ(frames.size(), c.sizes.size());
    std::vector<uint8_t> all;
    for (size_t i = 0; i < frames.size(); i++) {
        EXPECT_EQ(frames[i].size(), c.sizes[i]);
        all.insert(all.end(), frames[i].begin(), frames[i].end());
    }
    EXPECT_EQ(all, buf);
    EXPECT_EQ(Medt_AStream_DeleteReadHandle(h), 0u);
}

// AAC keeps the 700 bytes as one frame of three pieces flagged 0x00, 0x40, 0xC0. G.711 cuts them
// into frames of 320 + 320 + 60 = 700, each a single piece flagged 0x80.
INSTANTIATE_TEST_SUITE_P(Table, AStreamPackTest,
                         ::testing::Values(PackCase{"aac", MEDT_AUDIO_AAC, {{0x00, 0x40, 0xC0}}, {700}},
                                           PackCase{"g711", MEDT_AUDIO_G711A, {{0x80}, {0x80}, {0x80}}, {320, 320, 60}}),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(AStreamTest, LengthLimitAndRebaseFlag) {
    stru_MEDT_AWRITE_CHANNEL *ch = Medt_AStream_OpenWriteChannel(2, MEDT_AUDIO_AAC);
    stru_MEDT_AREAD_HANDLE *h = Medt_AStream_CreateReadHandle(2, 1);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> buf(8001, 1);
    // 8000 bytes is accepted and 8001 refused, so 8000 is the largest frame length.
    EXPECT_EQ(Medt_AStream_WriteBitStream(ch, buf.data(), 8000, 0), 0u);
    CosLogCapture logs;
    EXPECT_EQ(Medt_AStream_WriteBitStream(ch, buf.data(), 8001, 20), 1u);
    EXPECT_TRUE(logs.Has("write frame may err  uiFrameLen 8001"));
    // A video re-base raises the flag; the next audio frame takes it.
    Medt_AStream_SetTimeReset();
    EXPECT_EQ(Medt_AStream_WriteBitStream(ch, buf.data(), 100, 40), 0u);
    // The flag is taken by that write, so reading it afterwards gives 0.
    EXPECT_EQ(Medt_AStream_GetTimeReset(), 0u);
    EXPECT_EQ(Medt_AStream_DeleteReadHandle(h), 0u);
}

TEST_F(AStreamTest, HandleLimitAndClosedChannel) {
    stru_MEDT_AWRITE_CHANNEL *a = Medt_AStream_OpenWriteChannel(0, MEDT_AUDIO_AAC);
    Medt_AStream_OpenWriteChannel(1, MEDT_AUDIO_G711A);
    std::vector<stru_MEDT_AREAD_HANDLE *> hs;
    // 32 handles, 16 on each of channels 0 and 1; a 33rd on channel 0 is refused.
    for (int i = 0; i < 32; i++) {
        hs.push_back(Medt_AStream_CreateReadHandle(i % 2, 0));
        ASSERT_NE(hs.back(), nullptr);
    }
    EXPECT_EQ(Medt_AStream_CreateReadHandle(0, 0), nullptr);
    EXPECT_EQ(Medt_AStream_CloseWriteChannel(a), 0u);
    stru_MEDT_AVFRAME *piece = nullptr;
    uint32_t cnt = 0;
    EXPECT_EQ(Medt_AStream_ReadFrame(hs[0], &piece, &cnt, nullptr, nullptr), 1u);
    EXPECT_EQ(Medt_Aread_GetNewData(hs[0]), nullptr);
    for (auto *h : hs) EXPECT_EQ(Medt_AStream_DeleteReadHandle(h), 0u);
}

TEST_F(AStreamTest, SlowReaderFallsOntoSideLists) {
    stru_MEDT_AWRITE_CHANNEL *ch = Medt_AStream_OpenWriteChannel(3, MEDT_AUDIO_AAC);
    stru_MEDT_AREAD_HANDLE *slow = Medt_AStream_CreateReadHandle(3, 0);
    stru_MEDT_AREAD_HANDLE *fast = Medt_AStream_CreateReadHandle(3, 0);
    std::vector<uint8_t> buf(500, 7);
    uint32_t stamp = 0;
    ASSERT_EQ(Medt_AStream_WriteBitStream(ch, buf.data(), 500, stamp += 23), 0u);
    stru_MEDT_AVFRAME *piece = nullptr;
    uint32_t cnt = 0;
    // The slow reader takes the first frame and, without SetFrameUsed, keeps holding it through
    // the 400 writes.
    ASSERT_EQ(Medt_AStream_ReadFrame(slow, &piece, &cnt, nullptr, nullptr), 0u);
    ASSERT_NE(piece, nullptr);  // holds the first frame
    for (int i = 0; i < 400; i++) {
        ASSERT_EQ(Medt_AStream_WriteBitStream(ch, buf.data(), 500, stamp += 23), 0u);
        ReadFrames(fast);
        // While the slow reader pins an old node, the channel's node count stays at or below 302
        // and older frames go to side lists.
        EXPECT_LE(ch->stList.uiNodeCnt, 302u);
    }
    EXPECT_GT(Medt_List_SideCount(&ch->stList), 0u);
    // The slow reader goes on from the side list, then to the tail.
    EXPECT_EQ(Medt_AStream_SetFrameUsed(slow), 0u);
    EXPECT_FALSE(ReadFrames(slow).empty());
    for (int i = 0; i < 60; i++) ASSERT_EQ(Medt_AStream_WriteBitStream(ch, buf.data(), 500, stamp += 23), 0u);
    // Once no reader needs them, 60 further writes leave no side list behind.
    EXPECT_EQ(Medt_List_SideCount(&ch->stList), 0u);
    Medt_AStream_DeleteReadHandle(slow);
    Medt_AStream_DeleteReadHandle(fast);
}

// A reader caught up at the tail waits there while the writer has linked a
// frame but not published the new tail yet (a busy machine's moment): it
// never runs into that frame and back to the tail's frame again.
TEST_F(AStreamTest, ReaderAtTheTailWaitsForTheTailToBePublished) {
    stru_MEDT_AWRITE_CHANNEL *ch = Medt_AStream_OpenWriteChannel(4, MEDT_AUDIO_AAC);
    stru_MEDT_AREAD_HANDLE *h = Medt_AStream_CreateReadHandle(4, 0);
    ASSERT_NE(h, nullptr);
    std::vector<uint8_t> buf(500, 7);
    std::vector<uint32_t> stamps;
    auto read = [&] {
        size_t n = 0;
        // The 1000 limit turns a reader that loops back to the tail's frame into a failed count
        // instead of a hang.
        for (; n < 1000; ++n) {  // bounded: a reader sent back would go round
            stru_MEDT_AVFRAME *piece = nullptr;
            uint32_t cnt = 0, day = 0, stamp = 0;
            EXPECT_EQ(Medt_AStream_ReadFrame(h, &piece, &cnt, &day, &stamp), 0u);
            if (piece == nullptr) break;
            stamps.push_back(stamp);
            EXPECT_EQ(Medt_AStream_SetFrameUsed(h), 0u);
        }
        return n;
    };
    uint32_t stamp = 0;
    for (int i = 0; i < 3; i++) ASSERT_EQ(Medt_AStream_WriteBitStream(ch, buf.data(), 500, stamp += 23), 0u);
    ASSERT_GT(read(), 0u);
    // The write runs with its frame linked but the tail not yet published; a read in that window
    // must return nothing.
    MedtWithTailUnpublished(
        &ch->stList, [&] { ASSERT_EQ(Medt_AStream_WriteBitStream(ch, buf.data(), 500, stamp += 23), 0u); },
        [&] { EXPECT_EQ(read(), 0u); });
    // Once the tail is published, exactly that one frame is read.
    EXPECT_EQ(read(), 1u);
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    // Sorted with no equal neighbours means strictly rising stamps: no frame was read twice.
    EXPECT_EQ(std::adjacent_find(stamps.begin(), stamps.end()), stamps.end());  // nothing twice
    EXPECT_EQ(Medt_AStream_DeleteReadHandle(h), 0u);
}

}  // namespace
