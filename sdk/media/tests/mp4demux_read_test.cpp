// MP4 reader: files of our writer and of ffmpeg read back frame by frame and
// compared with what was written and with what ffprobe reports; durations,
// seeking and loop play.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>

#include "cos_log_capture.h"
#include "mp4_test_fixture.h"

using namespace mp4test;

namespace {

// True only for a piece longer than the 4-byte start code 00 00 00 01 that opens it, so a bare
// start code with no unit after it fails.
bool StartsWithCode(const Bytes &p) { return p.size() > 4 && p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 1; }

// Splits tool output on newlines and drops empty lines, so the trailing newline of ffprobe's
// output adds no entry; each line keeps any other characters as they are.
std::vector<std::string> Lines(const std::string &s) {
    std::vector<std::string> out;
    std::istringstream in(s);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty()) out.push_back(line);
    }
    return out;
}

// Relies on the stream fixture for the temporary directory (dir_, held through a pointer here),
// the ADTS frames in audio_, the muxed input in video_ and the frame reading helpers; this class
// only adds a ten-frame synthetic file and an opener.
class Mp4Demux : public Mp4StreamTest {
protected:
    // Ten synthetic video frames 40 ms apart (key frames 1 and 6, the second
    // without parameter sets), each followed by an audio frame.
    std::string MuxSynthetic(const std::string &name, uint32_t audioType) {
        std::string out = dir_->Sub(name);
        uint32_t h = Mefc_Mp4Muxer_OpenFile(out.c_str(), 320, 240);
        // Type 0 leaves the audio type unset; the frame choice below still writes AAC for it, just
        // as for 40100.
        if (audioType != 0) {
            EXPECT_EQ(1, Mefc_Mp4Muxer_SetAudioType(h, audioType));
        }
        for (uint32_t i = 0; i < 10; i++) {
            Bytes f = JoinAnnexB(SyntheticFrame(i));
            EXPECT_GT(Mefc_Mp4Muxer_VideoWrite(h, f.data(), static_cast<uint32_t>(f.size()), i * 40), 0);
            // AAC writes the prepared ADTS frames; any other type gets 160 bytes all equal to the
            // frame index, so a reader test can tell which stored frame it got back. The timestamp
            // passed is 0 in both cases.
            Bytes a = audioType == 40100 || audioType == 0 ? audio_[i] : Bytes(160, static_cast<uint8_t>(i));
            EXPECT_GT(Mefc_Mp4Muxer_AudioWrite(h, a.data(), static_cast<uint32_t>(a.size()), 0), 0);
        }
        EXPECT_GT(Mefc_Mp4Muxer_CloseFile(h, 0), 0);
        return out;
    }
    // Frame 0 carries SPS, PPS and a key slice; frame 5 is a key slice alone, which is the case
    // the reader must complete; all others are non-key slices.
    static std::vector<Bytes> SyntheticFrame(uint32_t i) {
        if (i == 0) return {kSps, kPps, Slice(true, i)};
        return {Slice(i == 5, i)};
    }

    // Opens a reader and sizes buf to the frame buffer size it reports. The id is returned even
    // when it is 0, after the expectation has failed.
    uint32_t Open(const std::string &path, Bytes *buf) {
        uint32_t size = 0;
        uint32_t id = Mefc_Mp4DeMuxer_OpenFile(path.c_str(), &size);
        EXPECT_NE(0u, id) << path;
        // Any file opened here must report a buffer larger than 256 bytes; the frame offsets
        // checked below (256, 249) rely on that headroom.
        EXPECT_GT(size, 256u);
        buf->assign(size, 0);
        return id;
    }

};

// Frames must come back interleaved as stored in the file: video frame i at i*40 ms with a key
// frame every 25th, and audio frame i at i*1024*1000/44100 ms. For example frame 3 gives
// 3072000/44100 = 69 after integer division.
TEST_F(Mp4Demux, MuxerFileReadsBackInFileOrder) {
    std::string path = MuxInput("ours.mp4", audio_);
    std::vector<Frame> frames = ReadFrames(path);
    size_t vi = 0, ai = 0;
    Bytes aac;
    for (const Frame &f : frames) {
        if (f.kind == MEFC_MP4DMX_KIND_VIDEO) {
            ASSERT_LT(vi, video_.size());
            EXPECT_TRUE(video_[vi] == Nals(f)) << vi;
            // Every video piece must arrive in Annex B form with a 4-byte start code, even though
            // the file stores length fields.
            for (const Bytes &p : f.pieces) EXPECT_TRUE(StartsWithCode(p));
            EXPECT_EQ(vi * 40, f.ts);
            EXPECT_EQ(vi % 25 == 0, f.key == 1) << vi;
            vi++;
        } else {
            ASSERT_EQ(MEFC_MP4DMX_KIND_AUDIO, f.kind);
            ASSERT_EQ(1u, f.pieces.size());
            ASSERT_LT(ai, audio_.size());
            // Only the payloads are compared, because the reader rebuilds the ADTS header itself.
            EXPECT_EQ(AdtsPayload(audio_[ai]), AdtsPayload(f.pieces[0]));
            EXPECT_EQ(ai * 1024 * 1000 / 44100, f.ts);
            aac.insert(aac.end(), f.pieces[0].begin(), f.pieces[0].end());
            ai++;
        }
    }
    EXPECT_EQ(video_.size(), vi);
    EXPECT_EQ(audio_.size(), ai);
    // A file from our writer opens with a video frame, since the writer refuses audio before the
    // first key frame.
    EXPECT_EQ(MEFC_MP4DMX_KIND_VIDEO, frames.front().kind);
    std::string out = dir_->Sub("back.aac");
    CosWriteFile(out, aac);
    // The rebuilt ADTS stream must decode with no errors and yield exactly as many frames as were
    // written, which shows every header the reader built is valid.
    EXPECT_EQ("", CosRunTool("ffmpeg -v error -f aac -i " + out + " -f null - 2>&1", {.raw = true}).out);
    EXPECT_EQ(std::to_string(audio_.size()) + "\n",
              CosRunTool("ffprobe -v error -count_frames -show_entries stream=nb_read_frames -of csv=p=0 " + out,
                         {.raw = true})
                  .out);

    Bytes buf;
    uint32_t id = Open(path, &buf);
    ExpectAudioDes(id, 40100, 44100, 2);
    uint32_t type = 0, w = 0, h = 0, sps = 0, pps = 0;
    uint8_t sets[256];
    // sps and pps receive the two lengths; the sets are written back to back into sets, each with
    // its start code.
    EXPECT_EQ(1, Mefc_Mp4DeMuxer_GetVideoDes(id, &type, &w, &h, sets, &sps, &pps));
    EXPECT_EQ(10101u, type);
    EXPECT_EQ(640u, w);
    EXPECT_EQ(480u, h);
    Bytes want = JoinAnnexB({video_[0][0], video_[0][1]});
    EXPECT_EQ(want, Bytes(sets, sets + sps + pps));
    EXPECT_EQ(1, Mefc_Mp4DeMuxer_CloseFile(id));
    // A second close of the same id fails with -1, so a closed id is not a live reader.
    EXPECT_EQ(-1, Mefc_Mp4DeMuxer_CloseFile(id));
}

// The file alternates video and audio, so video frame i is entry 2i and its audio is entry 2i+1.
TEST_F(Mp4Demux, KeyFramesWithoutParameterSetsGetThemInFront) {
    std::string path = MuxSynthetic("synthetic.mp4", 40100);
    std::vector<Frame> frames = ReadFrames(path);
    ASSERT_EQ(20u, frames.size());
    for (uint32_t i = 0; i < 10; i++) {
        const Frame &v = frames[2 * i];
        SCOPED_TRACE(i);
        ASSERT_EQ(MEFC_MP4DMX_KIND_VIDEO, v.kind);
        EXPECT_EQ(i * 40, v.ts);
        EXPECT_EQ(i == 0 || i == 5, v.key == 1);
        std::vector<Bytes> want = SyntheticFrame(i);
        // Key frame 5 was written without parameter sets; the reader must put the file's SPS and
        // PPS in front of it.
        if (i == 5) want.insert(want.begin(), {kSps, kPps});
        EXPECT_TRUE(want == Nals(v));
        // The offset is where the frame starts in the buffer. For frame 5 the inserted SPS, PPS
        // and their two 4-byte start codes (the 8) sit just before 256, so the frame starts that
        // many bytes earlier.
        EXPECT_EQ(i == 5 ? 256u - 8 - kSps.size() - kPps.size() : 256u, v.offset);
        EXPECT_EQ(MEFC_MP4DMX_KIND_AUDIO, frames[2 * i + 1].kind);
        // Audio starts at 249 = 256 - 7, which leaves room for the 7-byte ADTS header the reader
        // writes in front of the payload.
        EXPECT_EQ(249u, frames[2 * i + 1].offset);
    }
}

TEST_F(Mp4Demux, G711FileReportsItsTypeAndFramesAsStored) {
    std::string path = MuxSynthetic("alaw.mp4", 40201);
    Bytes buf;
    uint32_t id = Open(path, &buf);
    // A G.711 file (type 40201) must report 8000 Hz and one channel. The close result is not
    // checked here.
    ExpectAudioDes(id, 40201, 8000, 1);
    Mefc_Mp4DeMuxer_CloseFile(id);
    uint32_t n = 0;
    for (const Frame &f : ReadFrames(path)) {
        if (f.kind != MEFC_MP4DMX_KIND_AUDIO) continue;
        EXPECT_EQ(Bytes(160, static_cast<uint8_t>(n)), f.pieces.at(0));
        // Each 160-byte frame lasts 160 samples at 8000 Hz, i.e. 20 ms, so frame 3 is at 60 ms.
        EXPECT_EQ(n * 160 * 1000 / 8000, f.ts);
        // G.711 frames get no header, so they start at 256 itself.
        EXPECT_EQ(256u, f.offset);
        n++;
    }
    EXPECT_EQ(10u, n);
}

// Runs twice: first with the movie box after the media data, then with it moved to the front.
TEST_F(Mp4Demux, FfmpegFilesMatchFfprobe) {
    for (const char *flags : {"", "-movflags +faststart"}) {
        SCOPED_TRACE(flags);
        std::string name = std::string("ff") + (*flags ? "_fast" : "") + ".mp4";
        std::string path = dir_->Sub(name);
        const int rc =
            CosRunTool(std::string("ffmpeg -v error -y -f lavfi -i testsrc=d=5:s=320x240 -f lavfi -i sine=d=5 "
                                   "-c:v libx264 -profile:v baseline -pix_fmt yuv420p -c:a aac ") +
                       flags + " " + path + " 2>&1")
                .status;
        ASSERT_EQ(0, rc);
        std::vector<Frame> frames = ReadFrames(path);
        std::vector<Frame> video;
        size_t audio = 0;
        for (const Frame &f : frames) {
            if (f.kind == MEFC_MP4DMX_KIND_VIDEO) video.push_back(f);
            else audio++;
        }
        auto count = [&](const char *sel) {
            return CosRunTool(std::string("ffprobe -v error -count_packets -select_streams ") + sel +
                                  " -show_entries stream=nb_read_packets -of csv=p=0 " + path,
                              {.raw = true})
                .out;
        };
        EXPECT_EQ(std::to_string(video.size()) + "\n", count("v"));
        EXPECT_EQ(std::to_string(audio) + "\n", count("a"));

        std::string tb =
            CosRunTool("ffprobe -v error -select_streams v -show_entries stream=time_base -of csv=p=0 " + path,
                       {.raw = true})
                .out;
        // stoull stops at '/', so for a time base such as "1/12800" num is 1 and den is 12800.
        uint64_t num = std::stoull(tb), den = std::stoull(tb.substr(tb.find('/') + 1));
        std::vector<std::string> packets =
            Lines(CosRunTool("ffprobe -v error -select_streams v -show_entries packet=dts,flags -of csv=p=0 " + path,
                             {.raw = true})
                      .out);
        ASSERT_EQ(video.size(), packets.size());
        for (size_t i = 0; i < packets.size(); i++) {
            uint64_t dts = std::stoull(packets[i]);
            // ffprobe prints flags such as "K_" right after the comma for key packets.
            bool key = packets[i].find(",K") != std::string::npos;
            // Converts ticks to ms. For example dts 512 at 1/12800 gives 512*1*1000/12800 = 40.
            EXPECT_EQ(dts * num * 1000 / den, video[i].ts) << i;
            EXPECT_EQ(key, video[i].key == 1) << i;
        }

        std::string h264 = dir_->Sub(name + ".h264");
        CosRunTool("ffmpeg -v error -y -i " + path + " -c:v copy -bsf:v h264_mp4toannexb -f h264 " + h264 + " 2>&1");
        // ffmpeg puts the parameter sets right before the IDR slice, we put
        // them in front of the frame: compare the other units in order and
        // the sets where they stand.
        auto isSet = [](const Bytes &n) { return (n[0] & 0x1F) == 7 || (n[0] & 0x1F) == 8; };
        std::vector<Bytes> want, got, wantSets;
        // The low five bits of an H.264 unit header give its type: 7 is SPS and 8 is PPS. These
        // are kept apart, because their position differs between ffmpeg's output and ours.
        for (const Bytes &n : SplitAnnexB(CosReadFile<Bytes>(h264))) (isSet(n) ? wantSets : want).push_back(n);
        for (const Frame &f : video) {
            std::vector<Bytes> nals = Nals(f);
            // Each key frame must open with two sets equal to the first two of ffmpeg's stream.
            if (f.key) {
                ASSERT_GE(nals.size(), 3u);
                EXPECT_TRUE(isSet(nals[0]) && isSet(nals[1]));
                EXPECT_TRUE(std::vector<Bytes>(wantSets.begin(), wantSets.begin() + 2) ==
                            std::vector<Bytes>(nals.begin(), nals.begin() + 2));
            }
            for (const Bytes &n : nals) {
                if (!isSet(n)) got.push_back(n);
            }
        }
        // All other units must match ffmpeg's in count and order.
        EXPECT_TRUE(want == got);
    }
}

// The total time is truncated to whole seconds, so ffprobe's duration is truncated the same way
// before comparing.
TEST_F(Mp4Demux, TotalTimeInWholeSeconds) {
    std::string path = MuxInput("total.mp4", audio_);
    uint32_t ms = 1;
    EXPECT_EQ(0, Mefc_Mp4DeMuxer_GetTotalTime(path.c_str(), &ms));
    std::string dur =
        CosRunTool("ffprobe -v error -select_streams v -show_entries stream=duration -of csv=p=0 " + path).out;
    EXPECT_EQ(static_cast<uint32_t>(std::strtod(dur.c_str(), nullptr)) * 1000, ms) << dur;

    // 99 frames at 10 a second: 9.9 s.
    std::string ten = dir_->Sub("ten.mp4");
    // Without audio the file holds video only. The close passes rate 10, and 99 frames at 100 ms
    // make 9.9 s, which is reported as 9000.
    uint32_t h = Mefc_Mp4Muxer_OpenFile(ten.c_str(), 320, 240);
    for (uint32_t i = 0; i < 99; i++) {
        Bytes f = JoinAnnexB(SyntheticFrame(i % 10));
        ASSERT_GT(Mefc_Mp4Muxer_VideoWrite(h, f.data(), static_cast<uint32_t>(f.size()), i * 100), 0);
    }
    ASSERT_GT(Mefc_Mp4Muxer_CloseFile(h, 10), 0);
    EXPECT_EQ(0, Mefc_Mp4DeMuxer_GetTotalTime(ten.c_str(), &ms));
    EXPECT_EQ(9000u, ms);

    // A file whose writing was never closed: media data size 0, no movie box.
    Bytes file = CosReadFile<Bytes>(path);
    // The media data box sits at offset 24, and its 32-bit big-endian size is read from there.
    uint32_t mdat = static_cast<uint32_t>(file[24]) << 24 | file[25] << 16 | file[26] << 8 | file[27];
    // Cutting at the end of the media data drops the movie box that follows it. Zeroing the size
    // then leaves the state of a file whose close never ran.
    file.resize(24 + mdat);
    file[24] = file[25] = file[26] = file[27] = 0;
    std::string open = dir_->Sub("unfinished.mp4");
    CosWriteFile(open, file);
    // -3 marks a file without a usable movie box, and ms is reset to 0 rather than left at its old
    // value.
    EXPECT_EQ(-3, Mefc_Mp4DeMuxer_GetTotalTime(open.c_str(), &ms));
    EXPECT_EQ(0u, ms);
    CosLogCapture log;
    uint32_t size = 0;
    EXPECT_EQ(0u, Mefc_Mp4DeMuxer_OpenFile(open.c_str(), &size));
    EXPECT_TRUE(log.Has("have err"));
    // A missing path and a null path both give -1.
    EXPECT_EQ(-1, Mefc_Mp4DeMuxer_GetTotalTime(dir_->Sub("missing.mp4").c_str(), &ms));
    EXPECT_EQ(-1, Mefc_Mp4DeMuxer_GetTotalTime(nullptr, &ms));
}

// The synthetic file has key frames at 0 and 200 ms, and audio frame k at k*1024*1000/44100 ms.
// For example audio frame 5 is at 5120000/44100 = 116.
TEST_F(Mp4Demux, SeekAndLoopByCase) {
    std::string path = MuxSynthetic("seek.mp4", 40100);
    struct Case {
        const char *name;
        uint32_t readFirst;  // frames read before
        int32_t seekTo;      // -1: no seek
        int32_t seekResult;
        uint8_t loop;
        uint32_t readAfter;  // frames read after the seek
        int32_t lastResult;
        uint32_t lastTs;     // of the last frame read when it is 1
        uint8_t lastKind;
    } cases[] = {
        {"seek 0 lands on the first key frame", 6, 0, 1, 0, 1, 1, 0, MEFC_MP4DMX_KIND_VIDEO},
        {"seek 100 lands on the key frame at 200", 0, 100, 1, 0, 1, 1, 200, MEFC_MP4DMX_KIND_VIDEO},
        {"audio follows the key frame", 0, 100, 1, 0, 2, 1, 116, MEFC_MP4DMX_KIND_AUDIO},
        {"past the last key frame keeps the position", 4, 201, 0, 0, 1, 1, 80, MEFC_MP4DMX_KIND_VIDEO},
        {"end without loop", 20, -1, 0, 0, 1, 0, 0, 0},
        {"end with loop gives the first video frame", 20, -1, 0, 1, 1, 1, 0, MEFC_MP4DMX_KIND_VIDEO},
    };
    // Each case opens a fresh reader, so no position or loop flag carries over from the case
    // before.
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        Bytes buf;
        uint32_t id = Open(path, &buf);
        Frame f;
        for (uint32_t i = 0; i < c.readFirst; i++) ASSERT_EQ(1, ReadOne(id, buf, &f));
        if (c.seekTo >= 0) {
            EXPECT_EQ(c.seekResult, Mefc_Mp4DeMuxer_SeekFile(id, static_cast<uint32_t>(c.seekTo)));
        }
        // Loop play is set in every case, after any seek, and must return 1. It matters only once
        // the 20 stored frames are used up.
        EXPECT_EQ(1, Mefc_Mp4DeMuxer_SetCyclePlay(id, c.loop));
        int32_t r = 0;
        // Only the result of the last read is checked; with loop on, reading past the end starts
        // again at video frame 0.
        for (uint32_t i = 0; i < c.readAfter; i++) r = ReadOne(id, buf, &f);
        EXPECT_EQ(c.lastResult, r);
        if (r == 1) {
            EXPECT_EQ(c.lastTs, f.ts);
            EXPECT_EQ(c.lastKind, f.kind);
        }
        Mefc_Mp4DeMuxer_CloseFile(id);
    }
}

// With 32 slots, an id is the slot number plus 32 times the number of opens of that slot. A first
// open gives slot+32, a reopen of slot 3 gives 3+64 = 67.
TEST_F(Mp4Demux, ReadersCountOpensPerSlot) {
    std::string path = MuxSynthetic("slots.mp4", 40100);
    uint32_t ids[32], size = 0;
    for (uint32_t i = 0; i < 32; i++) {
        ids[i] = Mefc_Mp4DeMuxer_OpenFile(path.c_str(), &size);
        EXPECT_EQ(i + 32, ids[i]);
    }
    CosLogCapture log;
    EXPECT_EQ(0u, Mefc_Mp4DeMuxer_OpenFile(path.c_str(), &size));
    // The 33rd open is refused and logged.
    EXPECT_TRUE(log.Has("too many road"));
    EXPECT_EQ(1, Mefc_Mp4DeMuxer_CloseFile(ids[3]));
    EXPECT_EQ(67u, Mefc_Mp4DeMuxer_OpenFile(path.c_str(), &size));
    Bytes buf(size);
    uint32_t num, lens[32], ts, off;
    uint8_t kind, key;
    // The closed id 35 refers to an earlier open of a slot that is now reused, so it is refused.
    EXPECT_EQ(-1, Mefc_Mp4DeMuxer_ReadFrame(ids[3], buf.data(), &num, lens, &kind, &ts, &off, &key));
    // A null count pointer is refused and logged, even for a live reader.
    EXPECT_EQ(-1, Mefc_Mp4DeMuxer_ReadFrame(67, buf.data(), nullptr, lens, &kind, &ts, &off, &key));
    EXPECT_TRUE(log.Has("inpar is null"));
    for (uint32_t i = 0; i < 32; i++) Mefc_Mp4DeMuxer_CloseFile(i == 3 ? 67 : ids[i]);
    // A file that cannot be opened gives 0 and a log line naming the path.
    EXPECT_EQ(0u, Mefc_Mp4DeMuxer_OpenFile(dir_->Sub("missing.mp4").c_str(), &size));
    EXPECT_TRUE(log.Has("missing.mp4 err"));
}

}  // namespace
