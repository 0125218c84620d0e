// Private readers of the local record reader over a real recording: an
// event opened by its recording name yields every frame to its stop, then
// -2, and the reassembled H.264 decodes; packets carry the same data; a
// live reader gets 0 at once when nothing is new; names outside the
// grammar, a 33rd reader and stale ids are refused.
#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <string>

#include "mefc_lcr.h"
#include "mefc_mp4demuxer.h"
#include "merd_name_util.h"
#include "merd_store_util.h"

namespace {

std::string Name(const stru_CBRD_EVENT_INF &inf) { return MerdRecordingName(inf.ullEventId, inf.ullDataPos); }

// One frame of a private reader and its outs.
struct Frame {
    uint8_t *data = nullptr;
    uint32_t len = 0, type = 0, low = 0, high = 0, kind = 0, changed = 0;
    int64_t Ms() const { return MerdInstant(high, low); }
};
int32_t ReadFrame(uint32_t r, Frame *f) {
    return Mefc_LCR_ReadPrivateFrame(r, &f->data, &f->len, &f->type, &f->low, &f->high, &f->kind, &f->changed);
}

class LcrTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(Mefc_LCR_Init(), 0u);
        ASSERT_EQ(Mefc_Mp4DeMuxer_Init(), 0u);
        Mefc_LCR_SetEventInfFunc(&MerdNameEventInf);
        ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    }
    void TearDown() override {
        Mefc_LCR_Destory();
        Mefc_Mp4DeMuxer_Destory();
        Mefc_LCR_SetFullPathFunc(nullptr);
        StoreTest::TearDown();
    }
    // Moves the recording's start to a local time.
    void StartAt(int64_t t) {
        start_ = t;
        MerdNow() = start_;
        // The cache takes its day base when the channel opens.
        Medt_VStream_CloseWriteChannel(vch_);
        vch_ = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
        ASSERT_EQ(Medt_VStream_SetParameter(vch_, 320, 240, MEDT_VIDEO_H264), 0u);
    }
    // Records one alarm session from 2 s to 12 s and finishes the file.
    stru_CBRD_EVENT_INF Record() {
        Feed(2000);
        const uint32_t id = Merd_SessionStart(0, 0, 2, 0, 0, 0, nullptr, nullptr, &OnStatus);
        EXPECT_NE(id, 0u);
        Feed(12000);
        Merd_SessionStop(id);
        Feed(15000);
        EXPECT_EQ(g_calls.size(), 2u);
        return g_calls.empty() ? stru_CBRD_EVENT_INF{} : g_calls.back().inf;
    }
};

TEST_F(LcrTest, EventFramesToItsStopDecode) {
    const stru_CBRD_EVENT_INF inf = Record();
    ASSERT_EQ(Merd_Stop(), 0u);
    ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    const uint32_t r = Mefc_LCR_OpenPrivateFileByName(0, 0, Name(inf).c_str());
    ASSERT_NE(r, 0u);
    struct_MEDT_AV_DES des{};
    const std::string h264 = dir_.Sub("out.h264");
    std::ofstream out(h264, std::ios::binary);
    uint32_t video = 0, audio = 0, keys = 0;
    int32_t n = 0;
    const int64_t stopMs = TsMs(inf.ullStopTs);
    for (int i = 0; i < 5000; i++) {
        Frame f;
        n = ReadFrame(r, &f);
        if (n <= 0) break;
        ASSERT_EQ(static_cast<uint32_t>(n), f.len);
        if (f.kind == 1) {
            out.write(reinterpret_cast<const char *>(f.data), f.len);
            video++;
            keys += f.type == MEDT_FRAME_TYPE_I;
            EXPECT_LE(f.Ms(), stopMs);
        } else {
            audio++;
        }
    }
    out.close();
    EXPECT_EQ(n, -2);
    EXPECT_EQ(Mefc_LCR_GetPrivateDes(r, &des), 0u);
    EXPECT_EQ(des.stVideoDes.uiWidth, 320u);
    // 10 s of 25 frames a second from the first key frame.
    EXPECT_GE(video, 240u);
    EXPECT_LE(video, 251u);
    EXPECT_GE(keys, 9u);
    EXPECT_GT(audio, 300u);
    CosToolResult dec = CosRunTool("ffmpeg -v error -i " + h264 + " -f null - 2>&1");
    EXPECT_EQ(dec.status, 0) << dec.out;
    EXPECT_TRUE(dec.out.empty()) << dec.out;
    CosToolResult cnt = CosRunTool("ffprobe -v error -count_frames -select_streams v -show_entries "
                                   "stream=nb_read_frames -of csv=p=0 " + h264);
    EXPECT_EQ(std::stoul(cnt.out), video);
    EXPECT_EQ(Mefc_LCR_CloseFile(r), 0u);
    EXPECT_EQ(Mefc_LCR_CloseFile(r), 1u);

    // Packets: the same video bytes.
    const uint32_t p = Mefc_LCR_OpenPrivateFileByName(0, 0, Name(inf).c_str());
    ASSERT_NE(p, 0u);
    std::string bytes;
    uint8_t buf[1536];
    for (int i = 0; i < 100000; i++) {
        uint32_t kind = 0, head = 0, pos = 0, nal = 0;
        const int32_t got = Mefc_LCR_ReadPrivatePackect(p, buf, sizeof(buf), &kind, &head, &pos, &nal);
        if (got < 0 || (got == 0 && i > 10)) break;
        if (got > 0 && kind == 1) bytes.append(reinterpret_cast<char *>(buf) + head, got - head);
    }
    EXPECT_EQ(bytes, CosReadFile<std::string>(h264));
    Mefc_LCR_CloseFile(p);
}

TEST_F(LcrTest, LiveReaderAndRefusals) {
    Feed(2000);
    ASSERT_NE(Merd_SessionStart(0, 0, 2, 0, 0, 0, nullptr, nullptr, &OnStatus), 0u);
    Feed(6000);
    ASSERT_EQ(g_calls.size(), 1u);
    const std::string name = Name(g_calls[0].inf);
    const uint32_t r = Mefc_LCR_OpenPrivateFileByName(0, 2, name.c_str());
    ASSERT_NE(r, 0u);
    uint32_t frames = 0;
    int32_t n = 0;
    for (int i = 0; i < 2000; i++) {
        Frame f;
        n = ReadFrame(r, &f);
        if (n <= 0) break;
        frames += f.kind == 1;
    }
    EXPECT_EQ(n, 0);  // caught up: nothing new, at once
    EXPECT_GE(frames, 60u);  // from the first key frame after 2 s to 6 s
    Feed(8000);
    Frame f;
    EXPECT_GT(ReadFrame(r, &f), 0);
    Mefc_LCR_CloseFile(r);

    for (const char *bad : {"/etc/passwd", "../x.event", "1-2-0-0-a/b.event", "1-2-0-0-..event",
                            "1-2-0-0-abcdefghijklmnopqrstuvwxy.event", "1-2-0-x-a.event", "1-2-0-0-a.mp4", ""})
        EXPECT_EQ(Mefc_LCR_OpenPrivateFileByName(0, 0, bad), 0u) << bad;
    EXPECT_EQ(Mefc_LCR_OpenPrivateFileByName(0, 3, name.c_str()), 0u);
    EXPECT_TRUE(Mefc_LCR_NameValid("1-2-0-0-abcdefghijklmnopqrstuvwx.event"));

    std::vector<uint32_t> ids;
    for (int i = 0; i < 32; i++) {
        ids.push_back(Mefc_LCR_OpenPrivateFileByName(0, 2, name.c_str()));
        ASSERT_NE(ids.back(), 0u);
    }
    EXPECT_EQ(Mefc_LCR_OpenPrivateFileByName(0, 2, name.c_str()), 0u);
    ASSERT_EQ(Mefc_LCR_CloseFile(ids[5]), 0u);
    const uint32_t again = Mefc_LCR_OpenPrivateFileByName(0, 2, name.c_str());
    ASSERT_NE(again, 0u);
    EXPECT_NE(again, ids[5]);
    EXPECT_EQ((again - ids[5]) % 32, 0u);
    EXPECT_EQ(Mefc_LCR_CloseFile(ids[5]), 1u);
    ids[5] = again;
    for (uint32_t id : ids) EXPECT_EQ(Mefc_LCR_CloseFile(id), 0u);
}

// Seeking an event that runs over midnight into the next day's file and
// back: the reader switches files and gives a key frame at or after the time.
TEST_F(LcrTest, SeekAcrossFiles) {
    StartAt(MerdLocal(2024, 6, 3, 23, 59, 40));
    Feed(2000);
    const uint32_t id = Merd_SessionStart(0, 0, 2, 0, 0, 0, nullptr, nullptr, &OnStatus);
    ASSERT_NE(id, 0u);
    Feed(150000);
    Merd_SessionStop(id);
    Feed(152000);
    ASSERT_EQ(g_calls.size(), 2u);
    const stru_CBRD_EVENT_INF inf = g_calls.back().inf;
    ASSERT_EQ(Merd_Stop(), 0u);
    ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    ASSERT_TRUE(Cos_FileIsExist((Day(0, "20240604") + "/0.data").c_str())) << MerdTree("decode", root_).out;
    const uint32_t r = Mefc_LCR_OpenPrivateFileByName(0, 1, Name(inf).c_str());
    ASSERT_NE(r, 0u);
    auto nextVideo = [&](uint32_t *type) -> int64_t {
        for (int i = 0; i < 200; i++) {
            Frame f;
            const int32_t n = ReadFrame(r, &f);
            if (n < 0) return -1;
            *type = f.type;
            if (n > 0 && f.kind == 1) return f.Ms();
        }
        return -1;
    };
    const uint32_t base4 = static_cast<uint32_t>(MerdLocal(2024, 6, 4));
    const uint32_t base3 = static_cast<uint32_t>(MerdLocal(2024, 6, 3));
    uint32_t type = 0;
    ASSERT_EQ(Mefc_LCR_Seek(r, base4, 100500), 0u);
    int64_t at = nextVideo(&type);
    EXPECT_GE(at, int64_t(base4) * 1000 + 100500);
    EXPECT_LE(at, int64_t(base4) * 1000 + 103000);  // the next indexed key frame
    EXPECT_EQ(type, MEDT_FRAME_TYPE_I);
    ASSERT_EQ(Mefc_LCR_Seek(r, base3, 86400000 - 15500), 0u);
    at = nextVideo(&type);
    EXPECT_GE(at, int64_t(base3) * 1000 + 86400000 - 15500);
    EXPECT_LE(at, int64_t(base3) * 1000 + 86400000 - 12500);
    EXPECT_EQ(type, MEDT_FRAME_TYPE_I);
    Mefc_LCR_CloseFile(r);
}

// An event whose pre-record reaches back over a data file switch starts in
// the previous file (a negative offset): read by name it gives every video
// frame from there to its stop, across the switch, and the H.264 decodes.
TEST_F(LcrTest, EventStartingInThePreviousFileReadsAcross) {
    Feed(1000);
    const uint32_t first = Merd_SessionStart(0, 0, 2, 0, 0, 0, nullptr, nullptr, &OnStatus);
    ASSERT_NE(first, 0u);
    Feed(10000);
    // The block end the manager makes past 40 MiB, without writing 40 MiB.
    auto *ch = static_cast<stru_MERD_CHANNEL *>(Merd_MgrGet()->stChannels.pstHead->pvData);
    ch->uiBlockBytes = MERD_BLOCK_BYTES + 1;
    const std::string next = Day(0, "20240603") + "/1.data";
    for (uint32_t t = 10200; t < 20000 && !Cos_FileIsExist(next.c_str()); t += 200) Feed(t);
    ASSERT_TRUE(Cos_FileIsExist(next.c_str())) << MerdTree("decode", root_).out;
    // 2 s into the new file a 6 s pre-record reaches back into file 0.
    const uint32_t switchAt = t_;
    Feed(switchAt + 2000);
    uint64_t eid = 0;
    const uint32_t id = Merd_SessionStart(0, 0, 2, 6, 0, 0, &eid, nullptr, &OnStatus);
    ASSERT_NE(id, 0u);
    Feed(switchAt + 10000);
    Merd_SessionStop(id);
    Merd_SessionStop(first);
    Feed(switchAt + 12000);
    ASSERT_EQ(Merd_Stop(), 0u);
    ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    stru_CBRD_EVENT_INF inf{};
    for (const Callback &c : g_calls)
        if (c.inf.ullEventId == eid) inf = c.inf;
    ASSERT_EQ(inf.ullEventId, eid);
    ASSERT_EQ(inf.ullDataPos, uint64_t(20240603) << 32 | 1) << MerdTree("decode", root_).out;
    char data[MERD_PATH_LEN];
    int32_t offset = 0;
    ASSERT_EQ(Merd_GetData(0, &inf, data, &offset), 0u);
    ASSERT_LT(offset, 0) << MerdTree("decode", root_).out;

    const uint32_t r = Mefc_LCR_OpenPrivateFileByName(0, 0, Name(inf).c_str());
    ASSERT_NE(r, 0u);
    const std::string h264 = dir_.Sub("prev.h264");
    std::ofstream out(h264, std::ios::binary);
    const int64_t switchMs = start_ * 1000 + switchAt;
    std::vector<int64_t> times;
    int32_t n = 0;
    for (int i = 0; i < 5000; i++) {
        Frame f;
        n = ReadFrame(r, &f);
        if (n <= 0) break;
        if (f.kind != 1) continue;
        if (times.empty()) {
            EXPECT_EQ(f.type, MEDT_FRAME_TYPE_I);
        }
        out.write(reinterpret_cast<const char *>(f.data), f.len);
        times.push_back(f.Ms());
    }
    out.close();
    EXPECT_EQ(n, -2);
    Mefc_LCR_CloseFile(r);
    ASSERT_FALSE(times.empty());
    // From a key frame of file 0, 6 s or less before the session start, to
    // the stop, with no frame missing at the switch.
    EXPECT_LT(times.front(), switchMs);
    EXPECT_GE(times.front(), switchMs + 2000 - 6000 - 3000);
    EXPECT_GT(times.back(), switchMs + 5000);
    EXPECT_LE(times.back(), TsMs(inf.ullStopTs));
    for (size_t i = 1; i < times.size(); i++) ASSERT_EQ(times[i] - times[i - 1], 40) << "frame " << i;
    CosToolResult cnt = CosRunTool("ffprobe -v error -count_frames -select_streams v -show_entries "
                                   "stream=nb_read_frames -of csv=p=0 " + h264);
    EXPECT_EQ(std::stoul(cnt.out), times.size());
    CosToolResult dec = CosRunTool("ffmpeg -v error -i " + h264 + " -f null - 2>&1");
    EXPECT_TRUE(dec.out.empty()) << dec.out;
}

// Damaged data files (fixed seeds: bytes changed, cut short) only give
// errors or fewer frames.
TEST_F(LcrTest, MutatedFilesReadSafely) {
    const stru_CBRD_EVENT_INF inf = Record();
    ASSERT_EQ(Merd_Stop(), 0u);
    ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
    const std::string data = Day(0, "20240603") + "/0.data";
    const std::string good = CosReadFile<std::string>(data);
    ASSERT_GT(good.size(), 1000u);
    uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    for (int round = 0; round < 40; round++) {
        std::string bad = good;
        if (round % 5 == 4) {
            bad.resize(next() % bad.size());
        } else {
            for (int k = 0; k < 1 + round % 7; k++) bad[next() % bad.size()] = static_cast<char>(next());
        }
        { std::ofstream(data, std::ios::binary | std::ios::trunc) << bad; }
        for (uint32_t mode : {0u, 2u}) {
            const uint32_t r = Mefc_LCR_OpenPrivateFileByName(0, mode, Name(inf).c_str());
            if (r == 0) continue;
            for (int i = 0; i < 3000; i++) {
                Frame f;
                const int32_t n = ReadFrame(r, &f);
                if (n == -2 || n == 0) break;
                if (n > 0) {
                    ASSERT_LE(static_cast<uint32_t>(n), MEFC_LCR_FRAME_MAX);
                }
            }
            uint8_t buf[1536];
            for (int i = 0; i < 3000; i++) {
                uint32_t kind = 0, head = 0, pos = 0, nal = 0;
                if (Mefc_LCR_ReadPrivatePackect(r, buf, sizeof(buf), &kind, &head, &pos, &nal) < 0) break;
            }
            EXPECT_EQ(Mefc_LCR_CloseFile(r), 0u);
        }
    }
}

// Clip names resolve through the full-path callback to the day directory
// of their camera; this one lets a test point a name anywhere.
std::string g_clipPath;
uint32_t FullPath(const char *, char *path) {
    snprintf(path, MERD_PATH_LEN, "%s", g_clipPath.c_str());
    return 0;
}

TEST_F(LcrTest, Mp4ClipsAndPaths) {
    const std::string mp4 = dir_.Sub("clip.mp4");
    CosToolResult made = CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc=d=2:s=320x240:r=25 -f lavfi -i "
                                    "sine=d=2 -c:v libx264 -pix_fmt yuv420p -c:a aac -shortest " + mp4 + " 2>&1");
    ASSERT_EQ(made.status, 0) << made.out;
    auto probe = [&](const char *stream) {
        return std::stoul(CosRunTool("ffprobe -v error -count_packets -select_streams " + std::string(stream) +
                                     " -show_entries stream=nb_read_packets -of csv=p=0 " + mp4)
                              .out);
    };
    const uint32_t r = Mefc_LCR_OpenMp4File(mp4.c_str());
    ASSERT_NE(r, 0u);
    uint32_t counts[3] = {0, 0, 0};
    uint32_t lens[MEFC_MP4DMX_MAX_PIECES];
    auto readAll = [&](uint32_t id, uint32_t limit) {
        for (uint32_t i = 0; i < limit; i++) {
            uint8_t *frame = nullptr;
            uint32_t pieces = 0, kind = 0, time = 0, off = 0, key = 0;
            EXPECT_EQ(Mefc_LCR_ReadFrame(id, &frame, &pieces, lens, &kind, &time, &off, &key), 0u);
            if (pieces == 0) return;
            counts[kind < 3 ? kind : 0]++;
        }
    };
    readAll(r, 10000);
    EXPECT_EQ(counts[1], probe("v"));
    EXPECT_EQ(counts[2], probe("a"));
    uint32_t w = 0, h = 0, vt = 0;
    EXPECT_EQ(Mefc_LCR_GetDes(r, nullptr, nullptr, nullptr, nullptr, &vt, &w, &h, nullptr, nullptr, nullptr), 0u);
    EXPECT_EQ(w, 320u);
    EXPECT_EQ(h, 240u);
    // Cycle play: the reader starts again after the last frame.
    EXPECT_EQ(Mefc_LCR_SetCyclePlay(r, 1), 0u);
    counts[1] = counts[2] = 0;
    readAll(r, 500);
    EXPECT_EQ(counts[1] + counts[2], 500u);
    Mefc_LCR_CloseFile(r);

    // Names from a peer: only the grammar, only under the record root.
    Mefc_LCR_SetFullPathFunc(&FullPath);
    g_clipPath = mp4;  // outside the record root
    for (const char *bad : {mp4.c_str(), "../x.mp4", "a/b.mp4", "1-2-0-0-x.event"})
        EXPECT_EQ(Mefc_LCR_OpenFile(bad), 0u) << bad;
    EXPECT_TRUE(log_.Has("open mp4 fail"));
    const std::string day = root_ + "/0/20240603";
    ASSERT_EQ(CosRunTool("mkdir -p " + day + " && cp " + mp4 + " " + day + "/77.mp4").status, 0);
    g_clipPath = day + "/77.mp4";
    const uint32_t clip = Mefc_LCR_OpenFile("77-86989268221984768-0-0-77.event");
    EXPECT_NE(clip, 0u);
    Mefc_LCR_CloseFile(clip);
    g_clipPath = day + "/../../0/20240603/77.mp4";
    EXPECT_EQ(Mefc_LCR_OpenFile("77-86989268221984768-0-0-77.event"), 0u);
}

}  // namespace
