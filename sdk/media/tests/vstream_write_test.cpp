// Write side of the video stream cache: a real 720p stream through the cache
// and back out, the node layout and flags, the size check with side lists,
// and the JPEG hook.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>

#include "cos_log_capture.h"
#include "medf_pool.h"
#include "medt_hook.h"
#include "medt_test_util.h"

namespace {

// Every write in these tests claims the app as its source.
constexpr uint32_t kApp = MEDT_SRC_APP;

class VStreamWriteTest : public MedtFixture {
protected:
    // Opens channel 0/0 and sets its picture size. It uses EXPECT rather than ASSERT, because
    // gtest ASSERTs can only sit in functions returning void.
    stru_MEDT_VWRITE_CHANNEL *Open(uint32_t type, uint32_t w, uint32_t h) {
        stru_MEDT_VWRITE_CHANNEL *ch = Medt_VStream_OpenWriteChannel(0, 0, type);
        EXPECT_NE(ch, nullptr);
        EXPECT_EQ(Medt_VStream_SetParameter(ch, w, h, type), 0u);
        return ch;
    }
};

TEST_F(VStreamWriteTest, StreamRoundTripsThroughTheMainList) {
    const std::string &in = MedtH264File(1280, 720, 50);
    std::vector<uint8_t> inBytes = CosReadFile<std::vector<uint8_t>>(in);
    std::vector<MedtFrame> frames = MedtSplitFrames(inBytes);
    ASSERT_EQ(frames.size(), 50u);
    // A pre-record window keeps frames in the main list even without a reader.
    ASSERT_EQ(Medt_VStream_SetPreRecord(0, 0, 10), 0u);
    stru_MEDT_VWRITE_CHANNEL *ch = Open(MEDT_VIDEO_H264, 1280, 720);
    uint32_t stamp = 1000;
    for (auto &f : frames) {
        ASSERT_EQ(Medt_VStream_WriteBitStream(ch, kApp, f.data.data(), static_cast<uint32_t>(f.data.size()), stamp,
                                              f.idr ? 1 : 0),
                  0u);
        stamp += 40;
    }
    std::vector<uint8_t> out = MedtMainPayload(ch);
    std::string outPath = MedtTempDir() + "/roundtrip.h264";
    CosWriteFile(outPath, out);
    // With -v error and the null muxer, ffmpeg prints only decode errors, so empty output means
    // the cached stream decodes cleanly.
    CosToolResult dec = CosRunTool("ffmpeg -v error -i " + outPath + " -f null -", {.withErr = true});
    EXPECT_EQ(dec.status, 0);
    EXPECT_EQ(dec.out, "");
    CosToolResult cnt = CosRunTool(
        "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
        "-of csv=p=0 " +
            outPath,
        {.withErr = true});
    // ffprobe must count every one of the 50 input frames after the round trip.
    EXPECT_EQ(cnt.out, "50");
    // The NAL units coming out must equal those going in, unit for unit.
    EXPECT_EQ(MedtSplitNals(out), MedtSplitNals(inBytes));

    // Node dump: payload limits, header room, frame links.
    for (stru_MEDT_NODE *n : MedtMainList(ch)) {
        EXPECT_LE(n->stFrame.usLen, MEDT_VNODE_PAYLOAD);
        EXPECT_EQ(n->usHeadRoom, MEDT_NODE_HEADROOM);
        // The payload pointer points into the node's own data array.
        EXPECT_EQ(n->stFrame.pucData, static_cast<stru_MEDT_VNODE *>(n)->aucData);
        EXPECT_EQ(Medt_NodeHeadRoom(n), static_cast<stru_MEDT_VNODE *>(n)->aucHeadRoom);
        EXPECT_EQ(n->ucMagic.load(), MEDT_VNODE_MAGIC);
        EXPECT_EQ(n->stFrame.ucNalFlag, 1);
        uint8_t low = n->stFrame.ucPacketFlag & MEDT_PKT_TYPE_MASK;
        // The low bits of the packet flag must be 5 on nodes of frame type 1 and 0 on all others.
        EXPECT_EQ(low, Medt_FrameType(n->ucFrameFlag) == 1 ? 5 : 0);
    }
    EXPECT_EQ(Medt_VStream_CloseWriteChannel(ch), 0u);
}

struct PackCase {
    const char *name;
    uint32_t videoType;
    std::vector<uint32_t> unitLens;  // NAL mode: unit bytes after the start code; whole: frame bytes
    uint8_t firstNal;                // NAL type of the first unit (5 IDR, 1 slice)
    bool iframe;
    std::vector<uint8_t> pktFlags;
    std::vector<uint8_t> frameFlags;
    std::vector<uint16_t> lens;
};

// Makes gtest print the case name instead of the struct's raw bytes.
void PrintTo(const PackCase &c, std::ostream *os) { *os << c.name; }

class VStreamPackTest : public VStreamWriteTest, public ::testing::WithParamInterface<PackCase> {};

TEST_P(VStreamPackTest, NodesCarryTheTableFlags) {
    const PackCase &c = GetParam();
    ASSERT_EQ(Medt_VStream_SetPreRecord(0, 0, 10), 0u);
    stru_MEDT_VWRITE_CHANNEL *ch = Open(c.videoType, 640, 480);
    std::vector<uint8_t> frame;
    if (Medt_IsH264Type(c.videoType)) {
        for (size_t u = 0; u < c.unitLens.size(); u++) {
            std::vector<uint8_t> unit(c.unitLens[u], 0x55);
            // The last unit gets c.firstNal as its header byte and each earlier unit gets 7. For
            // nal_i this builds 4+10 bytes of SPS plus 4+2000 bytes of slice, 2018 bytes in all,
            // which fits 14 | 1400 | 604.
            unit[0] = u == c.unitLens.size() - 1 ? c.firstNal : 7;
            frame.insert(frame.end(), {0, 0, 0, 1});
            frame.insert(frame.end(), unit.begin(), unit.end());
        }
    } else {
        // Whole-frame types take the bytes as they are, so only the length matters.
        frame.assign(c.unitLens[0], 0x33);
    }
    // The channel needs an I-frame first.
    if (!c.iframe) {
        // The writes under test are P-frames here, so a small IDR (header 0x65) goes in first.
        std::vector<uint8_t> idr = {0, 0, 0, 1, 0x65, 1, 2, 3};
        ASSERT_EQ(Medt_VStream_WriteBitStream(ch, kApp, idr.data(), 8, 0, 1), 0u);
    }
    size_t before = MedtMainList(ch).size();
    ASSERT_EQ(Medt_VStream_WriteBitStream(ch, kApp, frame.data(), static_cast<uint32_t>(frame.size()), 40,
                                          c.iframe ? 1 : 0),
              0u);
    std::vector<stru_MEDT_NODE *> nodes = MedtMainList(ch);
    // Drops the nodes that were already present, such as that leading IDR, so only the new frame's
    // nodes are checked.
    nodes.erase(nodes.begin(), nodes.begin() + static_cast<long>(before));
    ASSERT_EQ(nodes.size(), c.pktFlags.size());
    // bytes starts at the frame's total and shrinks per node. Each node's uiFrameLen is thus the
    // bytes from that node to the frame's end, and usNodeLeft counts that node and those after it.
    // For nal_p_three (3004 bytes) this gives 3004/3, 1604/2 and 204/1.
    uint32_t bytes = 0;
    for (auto *n : nodes) bytes += n->stFrame.usLen;
    for (size_t i = 0; i < nodes.size(); i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(nodes[i]->stFrame.ucPacketFlag, c.pktFlags[i]);
        EXPECT_EQ(nodes[i]->ucFrameFlag, c.frameFlags[i]);
        EXPECT_EQ(nodes[i]->stFrame.usLen, c.lens[i]);
        EXPECT_EQ(nodes[i]->usNodeLeft, nodes.size() - i);
        EXPECT_EQ(nodes[i]->uiFrameLen, bytes);
        EXPECT_EQ(nodes[i]->pstFirst, nodes[0]);
        // Nodes of one frame are chained through stFrame.pstNext; the last node ends the chain.
        EXPECT_EQ(nodes[i]->stFrame.pstNext, i + 1 < nodes.size() ? &nodes[i + 1]->stFrame : nullptr);
        bytes -= nodes[i]->stFrame.usLen;
    }
}

// In these cases the frame flag carries 0x02 on a frame's first node, 0x01 on its last, both on a
// lone node, and 0x10 is added for I-frames. NAL lengths include a 4-byte start code per unit.
INSTANTIATE_TEST_SUITE_P(
    Table, VStreamPackTest,
    ::testing::Values(
        // SPS (10+4) and an IDR slice of 2000 bytes (+4): 14 | 1400 | 604.
        PackCase{"nal_i", MEDT_VIDEO_H264, {10, 2000}, 5, true, {0x05, 0x65, 0xC5}, {0x12, 0x10, 0x11}, {14, 1400, 604}},
        // One P slice of 100 bytes.
        PackCase{"nal_p_one", MEDT_VIDEO_H264, {100}, 1, false, {0x80}, {0x03}, {104}},
        // A P slice of 3000 bytes: 1400 | 1400 | 204.
        PackCase{"nal_p_three", MEDT_VIDEO_H264_NALU, {3000}, 1, false, {0x20, 0x60, 0xC0}, {0x02, 0x00, 0x01},
                 {1400, 1400, 204}},
        PackCase{"whole_i_one", MEDT_VIDEO_SECOND, {900}, 0, true, {0x85}, {0x13}, {900}},
        PackCase{"whole_i_three", MEDT_VIDEO_SECOND, {3000}, 0, true, {0x25, 0x65, 0xC5}, {0x12, 0x10, 0x11},
                 {1400, 1400, 200}},
        PackCase{"whole_p_two", MEDT_VIDEO_SECOND, {1401}, 0, false, {0x20, 0xC0}, {0x02, 0x01}, {1400, 1}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(VStreamWriteTest, SequenceWrapsWithoutABreak) {
    ASSERT_EQ(Medt_VStream_SetPreRecord(0, 0, 2), 0u);
    stru_MEDT_VWRITE_CHANNEL *ch = Open(MEDT_VIDEO_SECOND, 64, 64);
    uint8_t frame[16] = {};
    uint32_t stamp = 0;
    // Each 16-byte frame takes one node, so 65736 writes drive the 16-bit sequence number past
    // 65535.
    for (uint32_t i = 0; i < 65536 + 200; i++) {
        ASSERT_EQ(Medt_VStream_WriteBitStream(ch, kApp, frame, sizeof(frame), stamp, i % 25 == 0 ? 1 : 0), 0u);
        stamp += 40;
    }
    std::vector<stru_MEDT_NODE *> nodes = MedtMainList(ch);
    ASSERT_GT(nodes.size(), 1u);
    bool sawWrap = false;
    for (size_t i = 1; i < nodes.size(); i++) {
        // Sequence numbers run on by one, modulo 65536, with no gap across the wrap.
        EXPECT_EQ(static_cast<uint16_t>(nodes[i - 1]->usSeq + 1), nodes[i]->usSeq);
        sawWrap |= nodes[i]->usSeq == 0;
    }
    // The short window keeps only recent nodes. Either the wrap lies inside them, or they all lie
    // on one side of it and then rise from front to back.
    EXPECT_TRUE(sawWrap || nodes.front()->usSeq < nodes.back()->usSeq);
    // The last node is the 65736th written: 65735 truncated to 16 bits is 199, so numbering starts
    // at 0.
    EXPECT_EQ(nodes.back()->usSeq, static_cast<uint16_t>(65536 + 200 - 1));
}

TEST_F(VStreamWriteTest, HeldHeadIsBoundedAndSideListsDrain) {
    const std::string &in = MedtH264File(1280, 720, 50);
    std::vector<MedtFrame> frames = MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(in));
    // Sizes of a small picture (200 nodes) so that 720p frames overrun them.
    stru_MEDT_VWRITE_CHANNEL *ch = Open(MEDT_VIDEO_H264, 320, 240);
    ch->uiSrcType.store(kApp);  // as after a first reader
    uint32_t maxFrameNodes = 0;
    // Nodes of 1400 bytes plus slack of 8, as an upper bound for one frame.
    for (auto &f : frames) maxFrameNodes = std::max<uint32_t>(maxFrameNodes, static_cast<uint32_t>(f.data.size() / 1400 + 8));
    CosLogCapture logs;
    uint32_t stamp = 0;
    bool held = false;
    uint32_t maxSide = 0;
    auto writeAll = [&](int rounds) {
        for (int r = 0; r < rounds; r++) {
            for (auto &f : frames) {
                ASSERT_EQ(Medt_VStream_WriteBitStream(ch, kApp, f.data.data(), static_cast<uint32_t>(f.data.size()),
                                                      stamp, f.idr ? 1 : 0),
                          0u);
                stamp += 40;
                if (!held) {
                    // Reader 7 holds the head node once and never lets go. The writer then cannot
                    // return it to the pool and moves nodes to side lists instead.
                    Medf_Node_SetUsedFlag(ch->stList.pstHead.load(), 7);
                    held = true;
                }
                // The main list may pass its hard size by at most one frame's nodes.
                EXPECT_LE(ch->stList.uiNodeCnt, ch->uiHardSize + maxFrameNodes);
                maxSide = std::max(maxSide, Medt_List_SideCount(&ch->stList));
            }
        }
    };
    writeAll(6);
    EXPECT_GT(maxSide, 0u);
    // The hold outlived 40 passes and was forced off.
    EXPECT_TRUE(logs.Has("two cache read time too long"));
    // Once the hold is forced off, one more pass must empty every side list.
    writeAll(1);
    EXPECT_EQ(Medt_List_SideCount(&ch->stList), 0u);
}

TEST_F(VStreamWriteTest, HeldHeadClearedByItsReaderDrains) {
    std::vector<uint8_t> frame(3000, 0x11);
    // Window 0: with the source set, trimming starts as soon as the list fills.
    ASSERT_EQ(Medt_VStream_SetPreRecord(0, 0, 0), 0u);
    stru_MEDT_VWRITE_CHANNEL *ch = Open(MEDT_VIDEO_SECOND, 320, 240);
    ch->uiSrcType.store(kApp);
    uint32_t stamp = 0;
    stru_MEDT_NODE *holdNode = nullptr;
    for (uint32_t i = 0; i < 400; i++) {
        ASSERT_EQ(Medt_VStream_WriteBitStream(ch, kApp, frame.data(), 3000, stamp += 40, 1), 0u);
        if (holdNode == nullptr) {
            holdNode = ch->stList.pstHead.load();
            Medf_Node_SetUsedFlag(holdNode, 3);
        }
        // Stops writing as soon as the held head has pushed nodes into a side list.
        if (Medt_List_SideCount(&ch->stList) > 0) break;
    }
    ASSERT_GT(Medt_List_SideCount(&ch->stList), 0u);
    // The reader clears its own hold, so the next writes must drain the side list without a forced
    // release.
    Medf_Node_ClearUsedFlag(holdNode, 3);
    for (uint32_t i = 0; i < 100; i++) ASSERT_EQ(Medt_VStream_WriteBitStream(ch, kApp, frame.data(), 3000, stamp += 40, 1), 0u);
    EXPECT_EQ(Medt_List_SideCount(&ch->stList), 0u);
}

// With a pre-record window, a whole GOP leaves the cache each second (the
// old I-frame leaves the window, then the P-frames up to the next I-frame
// start). That work is spread over the next writes: no write releases more
// than a fraction of a GOP, the list stays under its hard size, and
// pre-record readers always find an I-frame start to begin at (readers
// of type 0 begin at the list's start).
TEST_F(VStreamWriteTest, WindowTrimIsSpreadOverWrites) {
    constexpr uint32_t kNodeBytes = 1400;
    constexpr uint32_t kINodes = 100;
    constexpr uint32_t kPNodes = 20;
    constexpr uint32_t kGop = 25;
    // 100 + 24*20 = 580 nodes per GOP, so a single write may release at most 144.
    constexpr uint32_t kGopNodes = kINodes + (kGop - 1) * kPNodes;
    ASSERT_EQ(Medt_VStream_SetPreRecord(0, 0, 1), 0u);
    stru_MEDT_VWRITE_CHANNEL *ch = Open(MEDT_VIDEO_SECOND, 1920, 1080);
    ch->uiSrcType.store(kApp);
    std::vector<uint8_t> iFrame(kINodes * kNodeBytes, 0x21);
    std::vector<uint8_t> pFrame(kPNodes * kNodeBytes, 0x22);
    uint32_t stamp = 0;
    uint32_t maxReleased = 0;
    uint32_t trims = 0;
    for (uint32_t i = 0; i < 10 * kGop; i++) {
        std::vector<uint8_t> &f = i % kGop == 0 ? iFrame : pFrame;
        const uint32_t before = ch->stList.uiNodeCnt;
        // The comparison yields true or false, which is passed on as 1 or 0 for the I-frame flag.
        ASSERT_EQ(Medt_VStream_WriteBitStream(ch, kApp, f.data(), static_cast<uint32_t>(f.size()), stamp, i % kGop == 0),
                  0u);
        stamp += 40;
        // Frames are exact multiples of 1400 bytes, so f.size()/1400 is the number of nodes added.
        // What is missing after the write was released.
        const uint32_t released = before + static_cast<uint32_t>(f.size() / kNodeBytes) - ch->stList.uiNodeCnt;
        maxReleased = std::max(maxReleased, released);
        if (released != 0) trims++;
        ASSERT_LT(ch->stList.uiNodeCnt, ch->uiHardSize) << "write " << i;
        // The pre-record start must always be the first node of an I-frame.
        stru_MEDT_NODE *start = ch->stList.pstStart.load();
        ASSERT_NE(start, nullptr) << "write " << i;
        EXPECT_EQ(Medt_FrameType(start->ucFrameFlag), MEDT_FRAME_TYPE_I) << "write " << i;
        EXPECT_NE(start->ucFrameFlag & MEDT_FRAME_FIRST, 0) << "write " << i;
    }
    EXPECT_GT(trims, 0u);
    EXPECT_LT(maxReleased, kGopNodes / 4);
}

// A reader took a frame's first node through the head after the writer had
// looked at the head nodes and seen them unheld (the writer then unlinks them
// and looks at the holds again). The reader reads the whole frame under that
// one hold: all of it must stay out of the pool, not the held node alone.
class HoldBeforeUnlinkTest : public VStreamWriteTest {
protected:
    static constexpr uint32_t kFrameNodes = 3;
    static constexpr uint32_t kReader = 3;
    stru_MEDT_VWRITE_CHANNEL *ch = nullptr;
    std::vector<stru_MEDT_NODE *> nodes;  // four frames of three nodes, head first

    void SetUp() override {
        VStreamWriteTest::SetUp();
        ch = Open(MEDT_VIDEO_SECOND, 320, 240);
        ch->uiSrcType.store(kApp);
        for (uint8_t i = 0; i < 4; i++) {
            // Two full payloads plus 200 bytes take three nodes. The fill byte 0x40+i marks frame
            // i so that ExpectFrameIntact can check it.
            std::vector<uint8_t> frame(2 * MEDT_VNODE_PAYLOAD + 200, static_cast<uint8_t>(0x40 + i));
            ASSERT_EQ(Medt_VStream_WriteBitStream(ch, kApp, frame.data(), static_cast<uint32_t>(frame.size()), 40u * (i + 1), 1), 0u);
        }
        nodes = MedtMainList(ch);
        ASSERT_EQ(nodes.size(), 4 * kFrameNodes);
    }
    stru_MEDT_NODE *First(uint32_t frame) { return nodes[frame * kFrameNodes]; }
    // A node sent back to the pool loses its magic, which is how these tests see that it left the
    // cache.
    static bool InCache(stru_MEDT_NODE *n) { return n->ucMagic.load() == MEDT_VNODE_MAGIC; }
    // The frame reads whole and unchanged from its first node.
    void ExpectFrameIntact(uint32_t frame) {
        uint32_t cnt = 0;
        stru_MEDT_NODE *last = nullptr;
        // Follows the frame from its first node and yields the node count and the last node.
        ASSERT_TRUE(Medt_FrameWalk(First(frame), &cnt, &last));
        EXPECT_EQ(cnt, kFrameNodes);
        for (uint32_t k = 0; k < kFrameNodes; k++) {
            stru_MEDT_NODE *n = nodes[frame * kFrameNodes + k];
            EXPECT_TRUE(InCache(n)) << "frame " << frame << " node " << k << " went back to the pool";
            EXPECT_EQ(n->stFrame.pucData[0], 0x40 + frame);
        }
    }
    // The side list's chain, first to last.
    std::vector<stru_MEDT_NODE *> SideChain() {
        std::vector<stru_MEDT_NODE *> chain;
        stru_COS_LIST_ITER it{};
        for (auto *two = static_cast<stru_MEDT_TWOCACHE *>(Cos_ListLoopHead(&ch->stList.stTwoList, &it)); two != nullptr;
             two = static_cast<stru_MEDT_TWOCACHE *>(Cos_ListLoopNext(&ch->stList.stTwoList, &it))) {
            // Slots with ucUsed 0 hold no chain.
            if (two->ucUsed == 0) continue;
            for (stru_MEDT_NODE *n = two->pstChain; n != nullptr; n = n->pstNext.load()) chain.push_back(n);
        }
        return chain;
    }
    void TearDown() override {
        // Each test holds one of these two frames; clearing both covers either.
        Medf_Node_ClearUsedFlag(First(1), kReader);
        Medf_Node_ClearUsedFlag(First(2), kReader);
        VStreamWriteTest::TearDown();
    }
};

TEST_F(HoldBeforeUnlinkTest, RunOfWholeFramesKeepsTheHeldFrameAndWhatFollows) {
    Medf_Node_SetUsedFlag(First(1), kReader);
    {
        // Taken as the writer would hold it around a release.
        CosLockGuard lock(&ch->stWriteMutex);
        // The run is nodes 0 to 8, ending at frame 2's last node. Frame 0 goes back to the pool.
        // Held frame 1 and frame 2 behind it move to the side chain, leaving frame 3 (3 nodes) in
        // the main list.
        Medt_List_ReleaseRun(&ch->stList, nodes[3 * kFrameNodes - 1], 3 * kFrameNodes);
    }
    for (uint32_t k = 0; k < kFrameNodes; k++) EXPECT_FALSE(InCache(nodes[k]));
    ExpectFrameIntact(1);
    ExpectFrameIntact(2);
    EXPECT_EQ(SideChain(), std::vector<stru_MEDT_NODE *>(nodes.begin() + kFrameNodes, nodes.begin() + 3 * kFrameNodes));
    EXPECT_EQ(MedtMainList(ch), std::vector<stru_MEDT_NODE *>(nodes.begin() + 3 * kFrameNodes, nodes.end()));
    EXPECT_EQ(ch->stList.uiNodeCnt, kFrameNodes);
}

TEST_F(HoldBeforeUnlinkTest, RunEndingInsideTheHeldFrameTakesTheFrameAlong) {
    Medf_Node_SetUsedFlag(First(1), kReader);
    {
        CosLockGuard lock(&ch->stWriteMutex);
        // The run is the 4 head nodes, ending at frame 1's first node, inside the held frame. All
        // of frame 1 moves to the side chain, and the main list keeps frames 2 and 3, 6 nodes.
        Medt_List_ReleaseRun(&ch->stList, First(1), kFrameNodes + 1);
    }
    ExpectFrameIntact(1);
    EXPECT_EQ(SideChain(), std::vector<stru_MEDT_NODE *>(nodes.begin() + kFrameNodes, nodes.begin() + 2 * kFrameNodes));
    EXPECT_EQ(MedtMainList(ch), std::vector<stru_MEDT_NODE *>(nodes.begin() + 2 * kFrameNodes, nodes.end()));
    EXPECT_EQ(ch->stList.uiNodeCnt, 2 * kFrameNodes);
}

TEST_F(HoldBeforeUnlinkTest, ReleaseAllKeepsEverythingFromTheFirstHeldNode) {
    Medf_Node_SetUsedFlag(First(2), kReader);
    {
        CosLockGuard lock(&ch->stWriteMutex);
        // With frame 2 held, frames 0 and 1 go to the pool. Frames 2 and 3, 6 nodes, move to the
        // side chain and the main list is left empty.
        Medt_List_ReleaseAll(&ch->stList);
    }
    for (uint32_t k = 0; k < 2 * kFrameNodes; k++) EXPECT_FALSE(InCache(nodes[k]));
    ExpectFrameIntact(2);
    ExpectFrameIntact(3);
    EXPECT_TRUE(MedtMainList(ch).empty());
    EXPECT_EQ(SideChain().size(), 2 * kFrameNodes);
}

TEST_F(VStreamWriteTest, OpenTwiceGivesTheSameChannel) {
    stru_MEDT_VWRITE_CHANNEL *a = Medt_VStream_OpenWriteChannel(1, 2, MEDT_VIDEO_H264);
    stru_MEDT_VWRITE_CHANNEL *b = Medt_VStream_OpenWriteChannel(1, 2, MEDT_VIDEO_H264);
    EXPECT_EQ(a, b);
    // The second open of camera 1, stream 2 returns the same channel and raises its open count to
    // 2.
    EXPECT_EQ(a->pstCache->ucOpenCnt.load(), 2);
    // A negative camera and an unknown video type are both refused.
    EXPECT_EQ(Medt_VStream_OpenWriteChannel(-1, 0, MEDT_VIDEO_H264), nullptr);
    EXPECT_EQ(Medt_VStream_OpenWriteChannel(0, 0, 20000), nullptr);
}

TEST_F(VStreamWriteTest, NoReaderNoPreRecordCachesNothingButCopiesAnIFrame) {
    stru_MEDT_VWRITE_CHANNEL *ch = Open(MEDT_VIDEO_H264, 640, 480);
    uint8_t idr[] = {0, 0, 0, 1, 0x65, 9, 9, 9};
    EXPECT_EQ(Medt_VStream_WriteBitStream(ch, kApp, idr, sizeof(idr), 0, 1), 0u);
    EXPECT_TRUE(MedtMainList(ch).empty());
    EXPECT_EQ(ch->uiCopyLen.load(), 0u);
    // The copy buffer is filled only while a key-frame-copy reader is counted.
    ch->usCopyReadCnt.store(1);  // a key-frame-copy reader waits
    EXPECT_EQ(Medt_VStream_WriteBitStream(ch, kApp, idr, sizeof(idr), 40, 1), 0u);
    EXPECT_EQ(ch->uiCopyLen.load(), sizeof(idr));
    EXPECT_EQ(memcmp(ch->pucCopy, idr, sizeof(idr)), 0);
    // NAL form: a frame that does not fit leaves the copy as it was.
    ch->uiCopyLen.store(0);
    // One byte more than the copy buffer holds. Bytes 3 and 4 turn the leading zeros into a start
    // code 0,0,0,1 and an IDR header 0x65.
    std::vector<uint8_t> big(ch->uiCopyCap + 1, 0);
    big[3] = 1;
    big[4] = 0x65;
    uint8_t *nal = big.data();
    uint32_t len = static_cast<uint32_t>(big.size());
    EXPECT_EQ(Medt_VStream_WriteNaluStream(ch, kApp, &nal, &len, 1, 80, 1), 0u);
    EXPECT_EQ(ch->uiCopyLen.load(), 0u);
    EXPECT_EQ(memcmp(ch->pucCopy, idr, sizeof(idr)), 0);
}

TEST_F(VStreamWriteTest, BoundedScanKeepsStartCodesBeyondTheLimit) {
    ASSERT_EQ(Medt_VStream_SetPreRecord(0, 0, 10), 0u);
    stru_MEDT_VWRITE_CHANNEL *ch = Open(MEDT_VIDEO_H264, 640, 480);
    uint8_t first[] = {0, 0, 0, 1, 0x65, 1};
    ASSERT_EQ(Medt_VStream_WriteBitStream(ch, kApp, first, sizeof(first), 0, 1), 0u);
    // SPS, PPS and an IDR slice start within 80 bytes; a start code at byte
    // 200 stays inside the slice.
    std::vector<uint8_t> f = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65};
    f.resize(300, 0x44);
    f[200] = 0;
    f[201] = 0;
    f[202] = 1;
    size_t before = MedtMainList(ch).size();
    ASSERT_EQ(Medt_VStream_WriteBitStream(ch, kApp, f.data(), static_cast<uint32_t>(f.size()), 40, 1), 0u);
    std::vector<stru_MEDT_NODE *> nodes = MedtMainList(ch);
    ASSERT_EQ(nodes.size() - before, 3u);
    // The slice starts at byte 16 after a 3-byte start code, so 300-16 = 284 bytes plus 4 gives
    // 288. The start code at byte 200 stays inside this unit.
    EXPECT_EQ(nodes[before + 2]->stFrame.uiNalSize, 300u - 16 + 4);
    for (size_t i = before; i < nodes.size(); i++) EXPECT_EQ(nodes[i]->stFrame.ucStartCode, 1);
}

TEST_F(VStreamWriteTest, SplitStream1FindsEveryUnit) {
    uint8_t f[] = {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 3, 4};
    uint8_t *nal[32];
    uint32_t len[32];
    uint32_t cnt = 0, total = 0, nodes = 0;
    // The units are 0x67,1 and 0x68,2 (2 bytes each) and 0x65,3,4 (3 bytes). The total counts 4
    // bytes of start code per unit, 3-byte codes included: 7+12. There is one node per unit.
    ASSERT_EQ(Medt_VCache_SplitStream1(f, sizeof(f), nal, len, &cnt, &total, &nodes), 0u);
    EXPECT_EQ(cnt, 3u);
    EXPECT_EQ(len[0], 2u);
    EXPECT_EQ(len[2], 3u);
    EXPECT_EQ(total, 2u + 2 + 3 + 12);
    EXPECT_EQ(nodes, 3u);
    CosLogCapture logs;
    // Four bytes are only a start code with no unit after it, which is an error.
    EXPECT_EQ(Medt_VCache_SplitStream1(f, 4, nal, len, &cnt, &total, &nodes), 1u);
    EXPECT_TRUE(logs.Has("frame err pucData["));
    uint8_t none[] = {1, 2, 3, 4, 5, 6};
    // Bytes without any start code give no unit and fail.
    EXPECT_EQ(Medt_VCache_SplitStream1(none, sizeof(none), nal, len, &cnt, &total, &nodes), 1u);
    EXPECT_TRUE(logs.Has("frame err uiNalNum[0]"));
}

TEST_F(VStreamWriteTest, PoolExhaustionDropsTheWholeFrame) {
    ASSERT_EQ(Medt_VStream_SetPreRecord(0, 0, 10), 0u);
    stru_MEDT_VWRITE_CHANNEL *ch = Open(MEDT_VIDEO_SECOND, 640, 480);
    ch->stList.pstPool->usGrowCnt = 2;
    std::vector<uint8_t> frame(4000, 1);
    // Only 100 bytes, so one node.
    ASSERT_EQ(Medt_VStream_WriteBitStream(ch, kApp, frame.data(), 100, 0, 1), 0u);
    ch->stList.pstPool->usGrowCnt = 0;  // one free node left, and no more
    CosLogCapture logs;
    // 4000 bytes need three nodes but one is free. The frame is refused whole: the main list keeps
    // only the first frame and the free count stays 1, so no node is taken.
    EXPECT_EQ(Medt_VStream_WriteBitStream(ch, kApp, frame.data(), 4000, 40, 1), 1u);
    EXPECT_TRUE(logs.Has("video  malloc pool node err "));
    EXPECT_EQ(MedtMainList(ch).size(), 1u);
    EXPECT_EQ(ch->stList.pstPool->uiFreeCnt, 1u);
}

// JPEG hook: one buffer per asking thread, bytes stay the provider's.
thread_local std::vector<uint8_t> t_jpeg;
int32_t JpegHook(int32_t cam, int32_t stream, uint32_t flag, uint8_t **buf, uint32_t *len) {
    MedtHookLog::Add("jpeg " + std::to_string(cam) + " " + std::to_string(stream) + " " + std::to_string(flag));
    t_jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
    *buf = t_jpeg.data();
    *len = static_cast<uint32_t>(t_jpeg.size());
    return 0;
}
// Reports success yet leaves buf and len untouched; Medt_GetOneJpg still returns 1 for it.
int32_t EmptyJpegHook(int32_t, int32_t, uint32_t, uint8_t **, uint32_t *) {
    MedtHookLog::Add("jpeg empty");
    return 0;
}

TEST_F(VStreamWriteTest, JpegHookServesSnapshots) {
    uint8_t *buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(Medt_GetOneJpg(0, 0, 1, &buf, &len), 1u);  // no hook
    Medt_Set_JpegFun(&JpegHook);
    Medt_Set_JpegFun(nullptr);  // keeps the hook
    EXPECT_EQ(Medt_GetOneJpg(0, 1, 2, &buf, &len), 0u);
    EXPECT_EQ(MedtHookLog::Count("jpeg 0 1 2"), 1u);
    ASSERT_EQ(len, 4u);
    EXPECT_EQ(buf[0], 0xFF);
    // A negative camera is refused.
    EXPECT_EQ(Medt_GetOneJpg(-1, 0, 1, &buf, &len), 1u);
    Medt_Set_JpegFun(&EmptyJpegHook);
    EXPECT_EQ(Medt_GetOneJpg(0, 0, 1, &buf, &len), 1u);
    EXPECT_EQ(MedtHookLog::Count("jpeg empty"), 1u);
}

TEST_F(VStreamWriteTest, WrongSourceIsDroppedWithAWarning) {
    stru_MEDT_VWRITE_CHANNEL *ch = Open(MEDT_VIDEO_H264, 640, 480);
    // The channel now expects another source, so the app's frames are dropped. The write still
    // returns 0.
    ch->uiSrcType.store(MEDT_SRC_ENCODE_TASK);
    CosLogCapture logs;
    uint8_t idr[] = {0, 0, 0, 1, 0x65, 9};
    EXPECT_EQ(Medt_VStream_WriteBitStream(ch, kApp, idr, sizeof(idr), 0, 1), 0u);
    EXPECT_TRUE(logs.Has("data src diffrent from set uiSrcType = 10 11"));
    EXPECT_TRUE(MedtMainList(ch).empty());
    // A null frame of length 0 is refused with 1.
    EXPECT_EQ(Medt_VStream_WriteBitStream(ch, kApp, nullptr, 0, 0, 1), 1u);
    EXPECT_TRUE(logs.Has("recv len is err uiFrameLen =0"));
}

// The stream-frame hook wakes the sender: once for each frame taken into
// the cache, never for one refused or dropped for its source.
TEST_F(VStreamWriteTest, EachFrameTakenTellsTheStreamFrameHook) {
    // Static, so the lambda needs no capture. It is reset because a static keeps its value across
    // repeated runs.
    static std::atomic<int> told{0};
    told = 0;
    Medt_Set_StreamFrameNtyFun([] { ++told; });
    ASSERT_EQ(Medt_VStream_SetPreRecord(0, 0, 10), 0u);  // kept without a reader
    stru_MEDT_VWRITE_CHANNEL *ch = Open(MEDT_VIDEO_H264, 640, 480);
    uint8_t idr[] = {0, 0, 0, 1, 0x65, 9};
    ASSERT_EQ(Medt_VStream_WriteBitStream(ch, kApp, idr, sizeof(idr), 0, 1), 0u);
    EXPECT_EQ(1, told.load());
    // A refused write must not reach the hook.
    EXPECT_EQ(Medt_VStream_WriteBitStream(ch, kApp, nullptr, 0, 0, 1), 1u);
    ch->uiSrcType.store(MEDT_SRC_ENCODE_TASK);
    CosLogCapture logs;  // the source warning
    // A frame dropped for its source must not reach the hook either.
    EXPECT_EQ(Medt_VStream_WriteBitStream(ch, kApp, idr, sizeof(idr), 0, 1), 0u);
    EXPECT_EQ(1, told.load());
}

}  // namespace
