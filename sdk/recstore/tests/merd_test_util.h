// Helpers of the record store tests: a fixture that starts memory, the
// stream caches and the record data tables; a feed that writes ffmpeg-made
// H.264 and AAC into the real caches and hands the read handles' piece lists
// on; synthetic piece lists; reading a data file back through the reader;
// and the python checker of the file format.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <mutex>
#include <memory>
#include <string>
#include <vector>

#include "cos_file.h"
#include "cos_platform.h"
#include "cos_run_tool.h"
#include "cos_slot.h"
#include "cos_test_dir.h"
#include "medt_test_util.h"
#include "merd_data.h"
#include "mp4_test_util.h"

// Starts memory, the caches and the record data tables for each test.
class MerdDataFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Cos_MemInit(), 0u);
        ASSERT_EQ(Medt_Init(), 0u);
        Medt_Hook_Reset();
        ASSERT_EQ(Merd_Data_Init(), 0u);
    }
    void TearDown() override {
        Merd_Data_Destory();
        Medt_Destroy();
        Medt_Hook_Reset();
        Cos_MemDeInit();
    }
    std::string Path(const std::string &name) const { return dir_.Sub(name); }
    CosTestDir dir_;
};

// A frame as a list of pieces over caller bytes, cut at the given sizes
// (the last piece takes the rest). Every piece begins a NAL unit unless
// told otherwise.
struct MerdPieces {
    std::unique_ptr<stru_MEDT_AVFRAME[]> pieces;
    uint32_t count = 0;

    MerdPieces(std::vector<uint8_t> &bytes, const std::vector<uint32_t> &cuts, bool nalStarts = true) {
        std::vector<uint32_t> sizes;
        uint32_t pos = 0;
        for (uint32_t c : cuts) {
            if (pos + c >= bytes.size()) break;
            sizes.push_back(c);
            pos += c;
        }
        sizes.push_back(static_cast<uint32_t>(bytes.size()) - pos);
        count = static_cast<uint32_t>(sizes.size());
        pieces.reset(new stru_MEDT_AVFRAME[count]{});
        pos = 0;
        for (uint32_t i = 0; i < count; i++) {
            stru_MEDT_AVFRAME &p = pieces[i];
            p.ucStartCode = p.ucNalFlag = nalStarts ? 1 : 0;
            p.usLen = static_cast<uint16_t>(sizes[i]);
            p.pucData = bytes.data() + pos;
            p.pstNext = i + 1 < count ? &pieces[i + 1] : nullptr;
            pos += sizes[i];
        }
    }
    // Pieces of at most 1,400 bytes.
    static std::vector<uint32_t> Even(size_t len) { return std::vector<uint32_t>((len + 1399) / 1400, 1400); }
    stru_MEDT_AVFRAME *First() { return &pieces[0]; }
};

// While it lives, file writes through the platform slots fail with ENOSPC
// (nothing taken) on every file whose path contains the mark, as on a full
// disk (or from Fill() on when made with full false); Free() gives the
// space back. With flushes set, the writes are taken into the stream's
// buffer and the flushes fail instead (the bytes reach the file later, at
// its close). Files opened before it was made are not affected. One at a
// time.
class MerdFullDisk {
public:
    explicit MerdFullDisk(bool full = true, const std::string &mark = "/record/", bool flushes = false)
        : open_(Cos_GetFileFuns().pfunFileOpen, &Open), close_(Cos_GetFileFuns().pfunFileClose, &Close),
          write_(Cos_GetFileFuns().pfunFileWrite, &Write), flush_(Cos_GetFileFuns().pfunFileFlush, &Flush) {
        std::lock_guard<std::mutex> lock(Mu());
        St() = State{};
        St().realOpen = open_.old();
        St().realClose = close_.old();
        St().realWrite = write_.old();
        St().realFlush = flush_.old();
        St().flushes = flushes;
        St().mark = mark;
        St().full = full;
    }
    MerdFullDisk(const MerdFullDisk &) = delete;
    MerdFullDisk &operator=(const MerdFullDisk &) = delete;
    void Free() { Set(false); }
    void Fill() { Set(true); }
    // Writes refused so far.
    uint32_t Refused() {
        std::lock_guard<std::mutex> lock(Mu());
        return St().refused;
    }

private:
    static void Set(bool full) {
        std::lock_guard<std::mutex> lock(Mu());
        St().full = full;
    }
    struct State {
        uint32_t (*realOpen)(const char *, uint32_t, COS_FILE *) = nullptr;
        uint32_t (*realClose)(COS_FILE) = nullptr;
        uint32_t (*realWrite)(COS_FILE, const void *, uint32_t *) = nullptr;
        uint32_t (*realFlush)(COS_FILE) = nullptr;
        bool flushes = false;
        std::string mark;
        std::vector<COS_FILE> handles;
        bool full = false;
        uint32_t refused = 0;
    };
    static std::mutex &Mu() {
        static std::mutex mu;
        return mu;
    }
    static State &St() {
        static State st;
        return st;
    }
    static uint32_t Open(const char *path, uint32_t flags, COS_FILE *h) {
        const uint32_t r = St().realOpen(path, flags, h);
        std::lock_guard<std::mutex> lock(Mu());
        if (r == COS_OK && std::string(path).find(St().mark) != std::string::npos) St().handles.push_back(*h);
        return r;
    }
    static uint32_t Close(COS_FILE h) {
        {
            std::lock_guard<std::mutex> lock(Mu());
            auto &v = St().handles;
            v.erase(std::remove(v.begin(), v.end(), h), v.end());
        }
        return St().realClose(h);
    }
    // Whether the call on the handle fails (mutex held).
    static bool Refuse(COS_FILE h, bool flush) {
        const auto &v = St().handles;
        return St().full && St().flushes == flush && std::find(v.begin(), v.end(), h) != v.end();
    }
    static uint32_t Flush(COS_FILE h) {
        {
            std::lock_guard<std::mutex> lock(Mu());
            if (Refuse(h, true)) {
                St().refused++;
                errno = ENOSPC;
                return COS_ERR;
            }
        }
        return St().realFlush(h);
    }
    static uint32_t Write(COS_FILE h, const void *buf, uint32_t *len) {
        {
            std::lock_guard<std::mutex> lock(Mu());
            if (Refuse(h, false)) {
                St().refused++;
                *len = 0;
                errno = ENOSPC;
                return COS_ERR;
            }
        }
        return St().realWrite(h, buf, len);
    }
    CosSlot<uint32_t (*)(const char *, uint32_t, COS_FILE *)> open_;
    CosSlot<uint32_t (*)(COS_FILE)> close_;
    CosSlot<uint32_t (*)(COS_FILE, const void *, uint32_t *)> write_;
    CosSlot<uint32_t (*)(COS_FILE)> flush_;
};

inline int64_t MerdInstant(uint32_t high, uint32_t low) { return int64_t(high) * 1000 + low; }

inline struct_MEDT_AV_DES MerdDes(uint32_t w = 640, uint32_t h = 480, bool audio = true) {
    struct_MEDT_AV_DES d{};
    d.stVideoDes = {MEDT_VIDEO_H264, w, h};
    if (audio) d.stAudioDes = {MEDT_AUDIO_AAC, 44100, 1, 16};
    return d;
}

// Writes one synthetic frame of the length through the writer.
inline int32_t MerdWriteSynth(uint32_t writer, const std::string &path, uint32_t kind, uint32_t len, uint32_t type,
                              uint32_t low, uint32_t high, int32_t *offset = nullptr) {
    std::vector<uint8_t> bytes(len);
    for (uint32_t i = 0; i < len; i++) bytes[i] = static_cast<uint8_t>(i * 7 + low);
    MerdPieces p(bytes, MerdPieces::Even(len));
    int32_t off = 0;
    uint32_t l = 0, h = 0;
    return Merd_Data_WriteFrame(writer, path.c_str(), kind, p.First(), p.count, type, low, high,
                                offset ? offset : &off, &l, &h);
}

// One frame as the reader hands it back.
struct MerdReadFrame {
    uint32_t kind = 0;
    uint32_t type = 0;
    uint32_t high = 0;
    uint32_t low = 0;
    std::vector<uint8_t> bytes;
};

// Reads packets until the reader gives a negative result (returned) or
// `zeros` zero results in a row; whole frames are collected.
inline int32_t MerdReadAll(uint32_t reader, std::vector<MerdReadFrame> &frames, int zeros = 1000) {
    std::vector<uint8_t> buf(2048);
    MerdReadFrame cur[3];
    int idle = 0;
    for (;;) {
        uint32_t kind = 0, headLen = 0, pos = 0, nal = 0;
        int32_t n = Merd_ReadOnePackect(reader, buf.data(), static_cast<uint32_t>(buf.size()), &kind, &headLen, &pos,
                                        &nal);
        if (n < 0) return n;
        if (n <= 1) {
            uint32_t fl, h, l, t, ch;
            Merd_GetPacketInfo(reader, &fl, &h, &l, &t, &ch);
            if (n == 0 && !ch && ++idle >= zeros) return 0;
            continue;
        }
        idle = 0;
        MerdReadFrame &f = cur[kind];
        if (pos == 0 || pos == 1) {
            f = MerdReadFrame{};
            uint32_t fl, ch;
            Merd_GetPacketInfo(reader, &fl, &f.high, &f.low, &f.type, &ch);
            f.kind = kind;
        }
        f.bytes.insert(f.bytes.end(), buf.begin() + headLen, buf.begin() + n);
        if (pos == 0 || pos == 3) frames.push_back(f);
    }
}

inline CosToolResult MerdCheckFile(const std::string &path, const std::string &extra = "") {
    return CosRunTool(CosPython() + " " + CosTestSourceDir() + "/merd_data_check.py " + path + " " + extra + " 2>&1");
}

inline std::string MerdMd5(const std::string &path) {
    CosToolResult r = CosRunTool("md5sum " + path + " | cut -d' ' -f1");
    return r.out;
}

// ffmpeg-made ADTS AAC (44.1 kHz mono), made once per program.
inline const std::string &MerdAacFile() {
    static std::string path = MedtTempDir() + "/merd_sine.aac";
    static bool made = [] {
        CosToolResult r = CosRunTool("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=6 -c:a aac -f adts " +
                                     path + " 2>&1");
        return r.status == 0;
    }();
    EXPECT_TRUE(made);
    return path;
}

// Writes video frames and audio frames into the real stream caches of a
// camera and hands every frame the read handles give to the sink, in the
// order the caches give them (video, then the audio up to its time).
class MerdCacheFeed {
public:
    using Sink = std::function<void(uint32_t kind, stru_MEDT_AVFRAME *piece, uint32_t cnt, uint32_t type,
                                    uint32_t day, uint32_t stamp)>;

    explicit MerdCacheFeed(int32_t cam = 0, uint32_t w = 640, uint32_t h = 480) : cam_(cam) {
        vch_ = Medt_VStream_OpenWriteChannel(cam, 0, MEDT_VIDEO_H264);
        EXPECT_NE(vch_, nullptr);
        EXPECT_EQ(Medt_VStream_SetParameter(vch_, w, h, MEDT_VIDEO_H264), 0u);
        ach_ = Medt_AStream_OpenWriteChannel(cam, MEDT_AUDIO_AAC);
        EXPECT_NE(ach_, nullptr);
        EXPECT_EQ(Medt_AStream_SetParameter(ach_, 44100, 1, 16, MEDT_AUDIO_AAC), 0u);
        vh_ = Medt_VStream_CreateReadHandle(cam, 0, 0);
        ah_ = Medt_AStream_CreateReadHandle(cam, 0);
        EXPECT_NE(vh_, nullptr);
        EXPECT_NE(ah_, nullptr);
    }
    ~MerdCacheFeed() {
        Medt_VStream_DeleteReadHandle(vh_);
        Medt_AStream_DeleteReadHandle(ah_);
        Medt_VStream_CloseWriteChannel(vch_);
        Medt_AStream_CloseWriteChannel(ach_);
    }
    void Video(const MedtFrame &f, uint32_t stamp) {
        ASSERT_EQ(Medt_VStream_WriteBitStream(vch_, MEDT_SRC_APP, const_cast<uint8_t *>(f.data.data()),
                                              static_cast<uint32_t>(f.data.size()), stamp, f.idr ? 1 : 0),
                  0u);
    }
    void Audio(const std::vector<uint8_t> &f, uint32_t stamp) {
        ASSERT_EQ(Medt_AStream_WriteBitStream(ach_, const_cast<uint8_t *>(f.data()), static_cast<uint32_t>(f.size()),
                                              stamp),
                  0u);
    }
    void Drain(const Sink &sink) {
        for (;;) {
            stru_MEDT_AVFRAME *piece = nullptr;
            uint32_t cnt = 0, day = 0, stamp = 0, type = 0;
            ASSERT_EQ(Medt_VStream_ReadFrame(vh_, &piece, &cnt, &day, &stamp, &type), 0u);
            if (cnt == 0) break;
            sink(1, piece, cnt, type, day, stamp);
            Medt_VStream_SetFrameUsed(vh_);
        }
        for (;;) {
            stru_MEDT_AVFRAME *piece = nullptr;
            uint32_t cnt = 0, day = 0, stamp = 0;
            ASSERT_EQ(Medt_AStream_ReadFrame(ah_, &piece, &cnt, &day, &stamp), 0u);
            if (cnt == 0) break;
            sink(2, piece, cnt, 1, day, stamp);
            Medt_AStream_SetFrameUsed(ah_);
        }
    }

private:
    int32_t cam_;
    stru_MEDT_VWRITE_CHANNEL *vch_ = nullptr;
    stru_MEDT_AWRITE_CHANNEL *ach_ = nullptr;
    stru_MEDT_VREAD_HANDLE *vh_ = nullptr;
    stru_MEDT_AREAD_HANDLE *ah_ = nullptr;
};
