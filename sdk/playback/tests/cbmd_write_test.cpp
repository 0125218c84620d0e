// The media module's write side: an ffmpeg-made H.264 (640x480, a key frame
// every second) and ADTS AAC written frame by frame through the wrappers
// into camera 0, stream 0 and microphone 0; cache readers dump what they
// read, ffprobe counts the same frames as in the sources and every dumped
// frame has its source frame's MD5. The raw-video wrappers put the picture
// size and type where the caches expect them, and each hook setter fills the
// hook it names.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbmd.h"
#include "cos_md5.h"
#include "cos_mem.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "cos_test_file.h"
#include "medt.h"
#include "medt_astream.h"
#include "medt_hook.h"
#include "medt_types.h"
#include "medt_vraw.h"
#include "medt_vstream.h"
#include "mefc_lcr.h"
#include "tests/medt_h264_split.h"
#include "tras_media_check.h"
#include "tras_media_clip.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Hashes the bytes with Cos_Md5Digest and writes each digest byte as two lowercase hex digits,
// high nibble first. For example, byte 0x3a becomes "3a". Comparing strings gives readable gtest
// failure messages.
std::string Md5(const Bytes &b) {
    unsigned char d[COS_MD5_DIGEST_LEN];
    Cos_Md5Digest(b.data(), static_cast<int32_t>(b.size()), d);
    std::string out;
    for (unsigned char c : d) {
        static const char *kHex = "0123456789abcdef";
        out += kHex[c >> 4];
        out += kHex[c & 15];
    }
    return out;
}

// Concatenates a frame delivered as a chain of pieces linked by pstNext, taking usLen bytes from
// each piece; a null chain gives an empty buffer.
Bytes Join(stru_MEDT_AVFRAME *piece) {
    Bytes out;
    for (; piece != nullptr; piece = piece->pstNext) out.insert(out.end(), piece->pucData, piece->pucData + piece->usLen);
    return out;
}

// Has ffprobe decode and count the frames of the selected stream. The output is parsed with atoi,
// so a failed run or empty output counts as 0.
int Frames(const std::string &path, const char *stream) {
    return std::atoi(CosRunTool(std::string("ffprobe -v quiet -count_frames -select_streams ") + stream +
                                " -show_entries stream=nb_read_frames -of csv=p=0 " + path)
                         .out.c_str());
}

class CbmdWrite : public ::testing::Test {
protected:
    void SetUp() override {
        // Memory is set up before the media module, and the hook table is reset so setters called
        // by an earlier test cannot affect this one.
        ASSERT_EQ(0u, Cos_MemInit());
        ASSERT_EQ(0u, Medt_Init());
        Medt_Hook_Reset();
    }
    // Teardown runs in the reverse order of SetUp: the media module is destroyed before memory is
    // released, and the hooks are cleared again.
    void TearDown() override {
        Medt_Destroy();
        Medt_Hook_Reset();
        Cos_MemDeInit();
    }
    CosTestDir dir_;
};

TEST_F(CbmdWrite, FramesReachTheCachesWholeAndInOrder) {
    std::string h264Path, aacPath;
    ASSERT_NO_FATAL_FAILURE(TrasMakeSources(dir_, 3, &h264Path, &aacPath));
    const std::vector<MedtFrame> video = MedtSplitFrames(CosReadFile<Bytes>(h264Path));
    const std::vector<TrasClipFrame> audio = TrasSplitAdts(CosReadFile<Bytes>(aacPath));
    // 75 frames at the 40 ms step used below span 3000 ms of video.
    ASSERT_EQ(75u, video.size());
    ASSERT_GT(audio.size(), 100u);

    // Opens camera 0 stream 0 and microphone 0. Parameters are set before any bitstream is
    // written.
    stru_MEDT_VWRITE_CHANNEL *vch = Cbmd_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
    stru_MEDT_AWRITE_CHANNEL *ach = Cbmd_AStream_OpenWriteChannel(0, MEDT_AUDIO_AAC);
    ASSERT_NE(nullptr, vch);
    ASSERT_NE(nullptr, ach);
    ASSERT_EQ(0u, Cbmd_VStream_SetParameter(vch, 640, 480, MEDT_VIDEO_H264));
    ASSERT_EQ(0u, Cbmd_AStream_SetParameter(ach, 48000, 1, 16, MEDT_AUDIO_AAC));
    // The live readers exist before the first write, so the test can expect every written frame to
    // come back.
    stru_MEDT_VREAD_HANDLE *vr = Medt_VStream_CreateReadHandle(0, 0, MEDT_VREAD_TYPE_LIVE);
    stru_MEDT_AREAD_HANDLE *ar = Medt_AStream_CreateReadHandle(0, 0);
    ASSERT_NE(nullptr, vr);
    ASSERT_NE(nullptr, ar);

    std::vector<Bytes> gotV, gotA;
    std::vector<uint32_t> keys;
    // Reads each cache until a read reports n == 0, keeping every frame's joined bytes and its
    // type. SetFrameUsed releases a frame before the next read is made.
    auto drain = [&] {
        for (;;) {
            stru_MEDT_AVFRAME *f = nullptr;
            uint32_t n = 0, day = 0, stamp = 0, type = 0;
            ASSERT_EQ(0u, Medt_VStream_ReadFrame(vr, &f, &n, &day, &stamp, &type));
            if (n == 0) break;
            gotV.push_back(Join(f));
            keys.push_back(type);
            Medt_VStream_SetFrameUsed(vr);
        }
        for (;;) {
            stru_MEDT_AVFRAME *f = nullptr;
            uint32_t n = 0, day = 0, stamp = 0;
            ASSERT_EQ(0u, Medt_AStream_ReadFrame(ar, &f, &n, &day, &stamp));
            if (n == 0) break;
            gotA.push_back(Join(f));
            Medt_AStream_SetFrameUsed(ar);
        }
    };
    // Interleaved by time as capture and microphone would write them.
    size_t ai = 0;
    for (size_t vi = 0; vi < video.size(); ++vi) {
        // Frame vi is stamped vi × 40 ms, so frame 25 is at 1000 ms.
        const uint32_t vMs = static_cast<uint32_t>(vi * 40);
        // Each AAC frame lasts 1024 samples at 48000 Hz. Before video frame 25 (1000 ms), audio 46
        // is written (46 × 1024000 / 48000 = 981). Audio 47 gives 1002, which is over 1000, so it
        // waits for the next video frame.
        for (; ai < audio.size() && ai * 1024 * 1000 / 48000 <= vMs; ++ai) {
            Bytes a = audio[ai].data;
            ASSERT_EQ(0u, Cbmd_AStream_WriteBitStream(ach, a.data(), static_cast<uint32_t>(a.size()),
                                                      static_cast<uint32_t>(ai * 1024 * 1000 / 48000)));
        }
        Bytes v = video[vi].data;
        // The last argument marks the frame as a key frame: 1 for IDR, 0 otherwise.
        ASSERT_EQ(0u, Cbmd_VStream_WriteBitStream(vch, v.data(), static_cast<uint32_t>(v.size()), vMs,
                                                  video[vi].idr ? 1 : 0));
        ASSERT_NO_FATAL_FAILURE(drain());
    }
    // The audio stamped after the last video frame (2960 ms) is written here, and the final drain
    // picks it up.
    for (; ai < audio.size(); ++ai) {
        Bytes a = audio[ai].data;
        ASSERT_EQ(0u, Cbmd_AStream_WriteBitStream(ach, a.data(), static_cast<uint32_t>(a.size()),
                                                  static_cast<uint32_t>(ai * 1024 * 1000 / 48000)));
    }
    ASSERT_NO_FATAL_FAILURE(drain());
    // Read handles are deleted before the write channels are closed.
    Medt_VStream_DeleteReadHandle(vr);
    Medt_AStream_DeleteReadHandle(ar);
    EXPECT_EQ(0u, Cbmd_VStream_CloseWriteChannel(vch));
    EXPECT_EQ(0u, Cbmd_AStream_CloseWriteChannel(ach));

    // The counts must match before the index-wise loops, which read gotV[i], keys[i] and gotA[i].
    ASSERT_EQ(video.size(), gotV.size());
    ASSERT_EQ(audio.size(), gotA.size());
    Bytes h264, aac;
    for (size_t i = 0; i < video.size(); ++i) {
        EXPECT_EQ(Md5(video[i].data), Md5(gotV[i])) << "video frame " << i;
        // The type read back must repeat the key flag that was written with each frame.
        EXPECT_EQ(video[i].idr ? 1u : 0u, keys[i]) << "video frame " << i;
        h264.insert(h264.end(), gotV[i].begin(), gotV[i].end());
    }
    for (size_t i = 0; i < audio.size(); ++i) {
        EXPECT_EQ(Md5(audio[i].data), Md5(gotA[i])) << "audio frame " << i;
        aac.insert(aac.end(), gotA[i].begin(), gotA[i].end());
    }
    // Besides the per-frame MD5 checks, the dumps must parse as whole streams with the same frame
    // counts as the sources.
    const std::string outV = dir_.Sub("dump.h264");
    const std::string outA = dir_.Sub("dump.aac");
    CosWriteFile(outV, h264);
    CosWriteFile(outA, aac);
    EXPECT_EQ(Frames(h264Path, "v:0"), Frames(outV, "v:0"));
    EXPECT_EQ(Frames(aacPath, "a:0"), Frames(outA, "a:0"));
    EXPECT_EQ(75, Frames(outV, "v:0"));
    TrasExpectLiveFiles(outV, outA);
}

// The wrapper takes (camera, stream, type, width, height); the caches take
// the size first. A swap shows as a wrong size or type, or no cache at all.
TEST_F(CbmdWrite, RawWrappersPassSizeAndTypeInTheCachesOrder) {
    // The arguments are in the wrapper's order: camera, stream, type, width, height.
    stru_MEDT_VRAW *raw = Cbmd_VRaw_OpenWriteHandle(0, 0, MEDT_RAW_YUV, 640, 480);
    ASSERT_NE(nullptr, raw);
    struct_MEDT_VIDEO_DES des{};
    ASSERT_EQ(0u, Medt_Vraw_GetInfo(0, 0, &des));
    EXPECT_EQ(MEDT_RAW_YUV, des.uiVideoType);
    EXPECT_EQ(640u, des.uiWidth);
    EXPECT_EQ(480u, des.uiHeight);
    // 640 × 480 × 3 / 2 = 460800 bytes, which is a 4:2:0 picture: 307200 luma bytes plus two
    // chroma planes of 76800 bytes each.
    const Bytes picture(640 * 480 * 3 / 2, 0x80);
    EXPECT_EQ(0u, Cbmd_VRaw_WriteData(raw, picture.data(), static_cast<uint32_t>(picture.size()), 40));

    // SetPictureInf takes width, height and type, and the cache's info must follow the change.
    ASSERT_EQ(0u, Cbmd_VRaw_SetPictureInf(raw, 320, 240, MEDT_RAW_YUV));
    ASSERT_EQ(0u, Medt_Vraw_GetInfo(0, 0, &des));
    EXPECT_EQ(320u, des.uiWidth);
    EXPECT_EQ(240u, des.uiHeight);
    EXPECT_EQ(0u, Cbmd_VRaw_CloseWriteHandle(raw));
}

// These are callbacks with the hook signatures. Create, Encode, Close and Jpeg are only compared
// by address; the four Rec functions are registered as the record reader.
void *Create(uint32_t, uint32_t, uint32_t, PFUN_MEDT_ENC_BITOUT, PFUN_MEDT_ENC_NALOUT, void *) { return nullptr; }
int32_t Encode(void *, uint32_t *, uint8_t *, uint32_t, uint8_t **, uint32_t *) { return 0; }
int32_t Close(void *) { return 0; }
int32_t Jpeg(int32_t, int32_t, uint32_t, uint8_t **, uint32_t *) { return -1; }
uint64_t RecOpen(const char *) { return 0; }
void RecClose(uint64_t) {}
uint32_t RecFrame(uint64_t, uint8_t **, uint32_t *, uint32_t *, uint32_t *, uint32_t *) { return 1; }
uint32_t RecDes(uint64_t, uint32_t *, uint32_t *, uint32_t *, uint32_t *, uint32_t *, uint32_t *, uint32_t *,
                uint8_t *, uint32_t *, uint32_t *) {
    return 1;
}

TEST_F(CbmdWrite, EachSetterFillsTheHookItNames) {
    // The setters store into this table's atomic members, which are read back with load().
    stru_MEDT_FUNCS *t = Medt_Get_FunTable();
    EXPECT_EQ(0u, Cbmd_SetVideoEncoderFun(Create));
    EXPECT_EQ(0u, Cbmd_SetVideoEncodeFun(Encode));
    EXPECT_EQ(0u, Cbmd_SetVideoEncoderCloseFun(Close));
    EXPECT_EQ(0u, Cbmd_SetJpegPutFun(Jpeg));
    EXPECT_EQ(0u, Cbmd_SetEncodeFlag(1));
    EXPECT_EQ(&Create, t->pfunEncoderCreate.load());
    EXPECT_EQ(&Encode, t->pfunEncodeFrame.load());
    EXPECT_EQ(&Close, t->pfunEncoderClose.load());
    EXPECT_EQ(&Jpeg, t->pfunJpeg.load());
    EXPECT_EQ(1, t->iEncodeFlag.load());
    // Even with all three encoder hooks set, flag 1 keeps EncoderReady false; flag 0 makes it
    // true.
    EXPECT_FALSE(Medt_Hook_EncoderReady());  // flag 1: no encode tasks
    EXPECT_EQ(0u, Cbmd_SetEncodeFlag(0));
    EXPECT_TRUE(Medt_Hook_EncoderReady());

    // The record reader: four callbacks required, then the reader uses them.
    uint32_t v = 0;
    // Without the close callback the setter returns 2 and the lookup still gives 0. With all four
    // callbacks it gives 1, and clearing them with nulls returns it to 0.
    EXPECT_EQ(2u, Cbmd_SetRecordReaderFun(RecOpen, nullptr, RecFrame, RecDes, nullptr));
    EXPECT_EQ(0u, Mefc_LCR_GetMediaType("1-2-3-0-x.event", &v));
    EXPECT_EQ(0u, Cbmd_SetRecordReaderFun(RecOpen, RecClose, RecFrame, RecDes, nullptr));
    EXPECT_EQ(1u, Mefc_LCR_GetMediaType("1-2-3-0-x.event", &v));
    EXPECT_EQ(0u, Cbmd_SetRecordReaderFun(nullptr, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(0u, Mefc_LCR_GetMediaType("1-2-3-0-x.event", &v));
}

}  // namespace
