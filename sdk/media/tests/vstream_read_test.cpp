// Read handles of the video stream cache: frames and nodes read back from a
// real stream, hooks at the first and last reader, the handle limit, channel
// close under open handles, the key-frame copy and resynchronisation.
#include <gtest/gtest.h>

#include <algorithm>

#include "cos_log_capture.h"
#include "medf_pool.h"
#include "medt_test_util.h"

namespace {

class VStreamReadTest : public MedtFixture {
protected:
    void SetUp() override {
        MedtFixture::SetUp();
        MedtHookLog::Register();
        frames_ = MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(MedtH264File(640, 480, 50)));
        ASSERT_EQ(frames_.size(), 50u);
    }
    stru_MEDT_VWRITE_CHANNEL *Open(int32_t cam = 0) {
        stru_MEDT_VWRITE_CHANNEL *ch = Medt_VStream_OpenWriteChannel(cam, 0, MEDT_VIDEO_H264);
        EXPECT_NE(ch, nullptr);
        EXPECT_EQ(Medt_VStream_SetParameter(ch, 640, 480, MEDT_VIDEO_H264), 0u);
        return ch;
    }
    void WriteFrames(stru_MEDT_VWRITE_CHANNEL *ch, size_t from, size_t to) {
        for (size_t i = from; i < to; i++) {
            auto &f = frames_[i % frames_.size()];
            ASSERT_EQ(Medt_VStream_WriteBitStream(ch, MEDT_SRC_APP, f.data.data(), static_cast<uint32_t>(f.data.size()),
                                                  stamp_ += 40, f.idr ? 1 : 0),
                      0u);
        }
    }
    // Reads every whole frame there is; returns their bytes.
    static std::vector<uint8_t> ReadAll(stru_MEDT_VREAD_HANDLE *h, uint32_t *frames = nullptr) {
        std::vector<uint8_t> out;
        for (;;) {
            stru_MEDT_AVFRAME *piece = nullptr;
            uint32_t cnt = 0, day = 0, stamp = 0, type = 0;
            EXPECT_EQ(Medt_VStream_ReadFrame(h, &piece, &cnt, &day, &stamp, &type), 0u);
            if (piece == nullptr) break;
            uint32_t n = 0;
            for (; piece != nullptr; piece = piece->pstNext, n++) out.insert(out.end(), piece->pucData, piece->pucData + piece->usLen);
            EXPECT_EQ(n, cnt);
            EXPECT_EQ(Medt_VStream_SetFrameUsed(h), 0u);
            if (frames != nullptr) (*frames)++;
        }
        return out;
    }
    std::vector<MedtFrame> frames_;
    uint32_t stamp_ = 0;
};

TEST_F(VStreamReadTest, FrameReaderGetsADecodableStreamAndHooksFire) {
    stru_MEDT_VWRITE_CHANNEL *ch = Open();
    std::string chs = MedtHookLog::Ptr(ch);
    WriteFrames(ch, 0, 10);  // nobody reads: not cached
    stru_MEDT_VREAD_HANDLE *h = Medt_VStream_CreateReadHandle(0, 0, 1);
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(MedtHookLog::Count("readstate " + chs + " 1 1"), 1u);
    EXPECT_EQ(MedtHookLog::Count("needi " + chs), 1u);  // created before any I-frame
    stru_MEDT_VREAD_HANDLE *h2 = Medt_VStream_CreateReadHandle(0, 0, 0);
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(MedtHookLog::Count("readstate " + chs + " 1 1"), 1u);
    WriteFrames(ch, 10, 50);  // P-frames dropped until the IDR at 25
    uint32_t n = 0;
    std::vector<uint8_t> out = ReadAll(h, &n);
    EXPECT_EQ(n, 25u);
    ASSERT_GT(out.size(), 5u);
    EXPECT_EQ(out[4] & 0x1F, 7);  // SPS, then the IDR
    std::string path = MedtTempDir() + "/read1.h264";
    CosWriteFile(path, out);
    CosToolResult dec = CosRunTool("ffmpeg -v error -f h264 -i " + path + " -f null -", {.withErr = true});
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(dec.out, "");
    struct_MEDT_VIDEO_DES des{};
    EXPECT_EQ(Medt_VStream_ReadStreamInfo(h, &des), 0u);
    EXPECT_EQ(des.uiVideoType, MEDT_VIDEO_H264_NALU);
    EXPECT_EQ(des.uiWidth, 640u);
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(h), 0u);
    EXPECT_EQ(MedtHookLog::Count("readstate " + chs + " 0 1"), 0u);
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(h2), 0u);
    EXPECT_EQ(MedtHookLog::Count("readstate " + chs + " 0 1"), 1u);
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(h2), 1u);
}

TEST_F(VStreamReadTest, NodeWalkerSeesEveryNodeInOrder) {
    stru_MEDT_VWRITE_CHANNEL *ch = Open();
    stru_MEDT_VREAD_HANDLE *h = Medt_VStream_CreateReadHandle(0, 0, 0);
    ASSERT_NE(h, nullptr);
    WriteFrames(ch, 25, 50);
    std::vector<uint8_t> out;
    uint16_t lastSeq = 0;
    bool first = true;
    while (stru_MEDT_VNODE *node = Medt_Vread_GetOneNode(h)) {
        if (!first) {
            EXPECT_EQ(node->usSeq, static_cast<uint16_t>(lastSeq + 1));
        }
        first = false;
        lastSeq = node->usSeq;
        out.insert(out.end(), node->stFrame.pucData, node->stFrame.pucData + node->stFrame.usLen);
        // The transport writes its head into the room and a trailer after the payload.
        Medt_NodeHeadRoom(node)[0] = 'H';
        node->stFrame.pucData[node->stFrame.usLen] = MEDT_NODE_TRAILER;
        Medt_Vread_SetNodeUsedFlag(h);
    }
    std::vector<uint8_t> expect;
    for (size_t i = 25; i < 50; i++) expect.insert(expect.end(), frames_[i].data.begin(), frames_[i].data.end());
    EXPECT_EQ(MedtSplitNals(out), MedtSplitNals(expect));
    // More frames: the handle goes on from its waiting node.
    WriteFrames(ch, 0, 1);
    ASSERT_NE(Medt_Vread_GetOneNode(h), nullptr);
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(h), 0u);
}

TEST_F(VStreamReadTest, HandleLimitIsSharedByAllChannels) {
    Open(0);
    Open(1);
    std::vector<stru_MEDT_VREAD_HANDLE *> hs;
    for (int i = 0; i < 32; i++) {
        hs.push_back(Medt_VStream_CreateReadHandle(i % 2, 0, 1));
        ASSERT_NE(hs.back(), nullptr) << i;
    }
    CosLogCapture logs;
    EXPECT_EQ(Medt_VStream_CreateReadHandle(0, 0, 1), nullptr);
    EXPECT_EQ(logs.Count("video read cnt more then set "), 1u);
    uint32_t freed = hs[7]->uiReadIdx;
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(hs[7]), 0u);
    stru_MEDT_VREAD_HANDLE *again = Medt_VStream_CreateReadHandle(1, 0, 0);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(again->uiReadIdx, freed);
    hs[7] = again;
    for (auto *h : hs) EXPECT_EQ(Medt_VStream_DeleteReadHandle(h), 0u);
    EXPECT_EQ(Medt_VStream_SetMaxReadNum(2), 0u);
    stru_MEDT_VREAD_HANDLE *a = Medt_VStream_CreateReadHandle(0, 0, 1);
    stru_MEDT_VREAD_HANDLE *b = Medt_VStream_CreateReadHandle(0, 0, 1);
    EXPECT_EQ(Medt_VStream_CreateReadHandle(0, 0, 1), nullptr);
    Medt_VStream_DeleteReadHandle(a);
    Medt_VStream_DeleteReadHandle(b);
}

TEST_F(VStreamReadTest, ClosedChannelHandlesGiveNothingUntilDeleted) {
    stru_MEDT_VWRITE_CHANNEL *ch = Open();
    stru_MEDT_VREAD_HANDLE *h = Medt_VStream_CreateReadHandle(0, 0, 0);
    ASSERT_NE(h, nullptr);
    WriteFrames(ch, 25, 40);
    stru_MEDT_AVFRAME *piece = nullptr;
    uint32_t cnt = 0;
    ASSERT_EQ(Medt_VStream_ReadFrame(h, &piece, &cnt, nullptr, nullptr, nullptr), 0u);
    ASSERT_NE(piece, nullptr);  // the handle holds a frame while the channel closes
    EXPECT_EQ(Medt_VStream_CloseWriteChannel(ch), 0u);
    EXPECT_EQ(Medt_VStream_ReadFrame(h, &piece, &cnt, nullptr, nullptr, nullptr), 1u);
    EXPECT_EQ(Medt_Vread_GetOneNode(h), nullptr);
    // Reopened: the same channel record, read normally by a new handle.
    stru_MEDT_VWRITE_CHANNEL *ch2 = Open();
    EXPECT_EQ(ch2, ch);
    stru_MEDT_VREAD_HANDLE *h2 = Medt_VStream_CreateReadHandle(0, 0, 0);
    ASSERT_NE(h2, nullptr);
    EXPECT_EQ(Medt_VStream_ReadFrame(h, &piece, &cnt, nullptr, nullptr, nullptr), 1u);
    WriteFrames(ch2, 25, 50);
    uint32_t n = 0;
    ReadAll(h2, &n);
    EXPECT_EQ(n, 25u);
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(h), 0u);
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(h2), 0u);
}

TEST_F(VStreamReadTest, KeyFrameCopyWhileNobodyAndWhileRead) {
    stru_MEDT_VWRITE_CHANNEL *ch = Open();
    EXPECT_EQ(Medt_VStream_CreateReadHandle(0, 0, 2), nullptr);  // fewer than 40 offers
    WriteFrames(ch, 0, 40);
    stru_MEDT_VREAD_HANDLE *k = Medt_VStream_CreateReadHandle(0, 0, 2);
    ASSERT_NE(k, nullptr);
    uint8_t *data = nullptr;
    uint32_t len = 0, stamp = 0, flag = 0, changed = 0;
    WriteFrames(ch, 50, 60);  // the IDR at 50
    ASSERT_EQ(Medt_VStream_GetIFrameCopy(k, &data, &len, &stamp, &flag, &changed), 0u);
    ASSERT_EQ(len, frames_[0].data.size());
    EXPECT_EQ(std::vector<uint8_t>(data, data + len), frames_[0].data);
    // Given again until released.
    ASSERT_EQ(Medt_VStream_GetIFrameCopy(k, &data, &len, &stamp, &flag, &changed), 0u);
    EXPECT_EQ(len, frames_[0].data.size());
    EXPECT_EQ(Medt_VStream_SetIFrameCopyUsed(k), 0u);
    // While the channel is read the copy comes from the cache, once per I-frame.
    stru_MEDT_VREAD_HANDLE *r = Medt_VStream_CreateReadHandle(0, 0, 1);
    ASSERT_NE(r, nullptr);
    WriteFrames(ch, 75, 80);
    ASSERT_EQ(Medt_VStream_GetIFrameCopy(k, &data, &len, &stamp, &flag, &changed), 0u);
    EXPECT_EQ(MedtSplitNals(std::vector<uint8_t>(data, data + len)), MedtSplitNals(frames_[25].data));
    ASSERT_EQ(Medt_VStream_GetIFrameCopy(k, &data, &len, &stamp, &flag, &changed), 0u);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(r), 0u);
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(k), 0u);
}

TEST_F(VStreamReadTest, WaitingNodeCutOffResumesAtTheNextIFrame) {
    stru_MEDT_VWRITE_CHANNEL *ch = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
    ASSERT_EQ(Medt_VStream_SetParameter(ch, 160, 120, MEDT_VIDEO_H264), 0u);  // 200-node cache
    stru_MEDT_VREAD_HANDLE *h = Medt_VStream_CreateReadHandle(0, 0, 0);
    ASSERT_NE(h, nullptr);
    WriteFrames(ch, 25, 26);
    ReadAll(h);  // waits at the tail, holding it
    EXPECT_NE(h->pstLastPos.load(), nullptr);
    WriteFrames(ch, 26, 50 + 25 * 8);  // far past the hard size
    EXPECT_GT(Medt_List_SideCount(&ch->stList), 0u);
    // Lost its place: the next frames it gets start with an I-frame.
    uint32_t n = 0;
    std::vector<uint8_t> out;
    for (int i = 0; i < 8 && out.empty(); i++) out = ReadAll(h, &n);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(MedtSplitNals(out).front()[0] & 0x1F, 7);
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(h), 0u);
}

TEST_F(VStreamReadTest, ReadDelayAndJumpToNewestIFrame) {
    stru_MEDT_VWRITE_CHANNEL *ch = Open();
    stru_MEDT_VREAD_HANDLE *h = Medt_VStream_CreateReadHandle(0, 0, 0);
    ASSERT_NE(h, nullptr);
    WriteFrames(ch, 25, 60);
    stru_MEDT_AVFRAME *piece = nullptr;
    uint32_t cnt = 0;
    ASSERT_EQ(Medt_VStream_ReadFrame(h, &piece, &cnt, nullptr, nullptr, nullptr), 0u);
    uint32_t lag = 0, behind = 0;
    ASSERT_EQ(Medt_VStream_GetReadDelay(h, &lag, &behind), 0u);
    EXPECT_EQ(lag, 34u * 40);
    EXPECT_EQ(behind, 1u);
    EXPECT_NE(Medt_VStream_GetTailDayBase(h), 0u);
    EXPECT_EQ(Medt_VStream_SetReadHandle(h), 0u);
    ASSERT_EQ(Medt_VStream_GetReadDelay(h, &lag, &behind), 0u);
    EXPECT_EQ(lag, 9u * 40);
    EXPECT_EQ(behind, 0u);
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(h), 0u);
}

// The writer links a frame to the tail before it publishes the new tail. A
// live reader caught up at the tail meets that moment on a busy machine: it
// must wait there, not run into the frame and take its end for a cut (which
// sent it back to the key frame, and the viewer saw those frames twice).
TEST_F(VStreamReadTest, ReaderAtTheTailWaitsForTheTailToBePublished) {
    stru_MEDT_VWRITE_CHANNEL *ch = Open();
    stru_MEDT_VREAD_HANDLE *h = Medt_VStream_CreateReadHandle(0, 0, MEDT_VREAD_TYPE_LIVE);
    ASSERT_NE(h, nullptr);
    std::vector<uint32_t> stamps;  // of each node handed out
    auto readNodes = [&] {
        size_t n = 0;
        // Bounded: a reader sent back to the key frame would go round for ever.
        while (stru_MEDT_VNODE *node = n < 1000 ? Medt_Vread_GetOneNode(h) : nullptr) {
            stamps.push_back(node->uiTimeStamp);
            Medt_Vread_SetNodeUsedFlag(h);
            ++n;
        }
        return n;
    };
    WriteFrames(ch, 25, 30);  // the I-frame at 25, four P-frames
    ASSERT_GT(readNodes(), 0u);
    stru_MEDT_NODE *linked = MedtWithTailUnpublished(&ch->stList, [&] { WriteFrames(ch, 30, 31); },
                                                     [&] { EXPECT_EQ(readNodes(), 0u); });
    EXPECT_GT(readNodes(), 0u);
    EXPECT_TRUE(std::is_sorted(stamps.begin(), stamps.end()));
    EXPECT_EQ(stamps.back(), linked->uiTimeStamp);
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(h), 0u);
}

// A handle that has not stood on a node yet (made before any frame) or that
// waits at the tail jumps as well: it reads from the newest I-frame on, not
// from the oldest one the cache holds.
TEST_F(VStreamReadTest, JumpMovesAHandleWithoutACurrentNode) {
    stru_MEDT_VWRITE_CHANNEL *ch = Open();
    stru_MEDT_VREAD_HANDLE *fresh = Medt_VStream_CreateReadHandle(0, 0, 1);
    stru_MEDT_VREAD_HANDLE *waiting = Medt_VStream_CreateReadHandle(0, 0, 1);
    ASSERT_NE(fresh, nullptr);
    ASSERT_NE(waiting, nullptr);
    WriteFrames(ch, 0, 5);
    ReadAll(waiting);
    ASSERT_NE(waiting->pstLastPos.load(), nullptr);
    ASSERT_EQ(fresh->pstCurPos.load(), nullptr);
    WriteFrames(ch, 5, 60);  // I-frames at 0, 25 and 50
    for (stru_MEDT_VREAD_HANDLE *h : {fresh, waiting}) {
        SCOPED_TRACE(h == fresh ? "fresh" : "waiting");
        EXPECT_EQ(Medt_VStream_SetReadHandle(h), 0u);
        uint32_t n = 0;
        const std::vector<uint8_t> out = ReadAll(h, &n);
        EXPECT_EQ(n, 10u);
        ASSERT_GT(out.size(), 5u);
        EXPECT_EQ(out[4] & 0x1F, 7);  // SPS first: the I-frame
    }
    // Nothing newer than the tail it waits at: an I-frame is asked for and
    // the handle goes on from the next one.
    EXPECT_EQ(Medt_VStream_SetReadHandle(waiting), 0u);
    WriteFrames(ch, 60, 62);
    uint32_t n = 0;
    ReadAll(waiting, &n);
    EXPECT_EQ(n, 0u);
    WriteFrames(ch, 62, 76);  // the I-frame at 75
    ReadAll(waiting, &n);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(fresh), 0u);
    EXPECT_EQ(Medt_VStream_DeleteReadHandle(waiting), 0u);
}

}  // namespace
