// Sa_Streamer_Msg over real module messages: the seven words through the
// record's fields, values by key and kind, the getters' presets and error
// lines, struct reads of the wrong size, and who frees what.
#include <gtest/gtest.h>

#include <cstring>

#include "cos_log_capture.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "sa_streamer_msg.h"

namespace {

struct Block {
    uint32_t a;
    uint64_t b;
};

TEST(StreamerMsg, WordsAreTheRecordsFields) {
    Sa_Streamer_Msg m(11, 3, 42);
    ASSERT_NE(nullptr, m.hMsg());
    stru_COS_MSG *raw = m.hMsg();
    EXPECT_EQ(11u, m.srcPid());
    EXPECT_EQ(3u, m.dstPid());
    EXPECT_EQ(0u, m.srcResId());
    EXPECT_EQ(0u, m.dstResId());
    EXPECT_EQ(42u, m.msg());
    EXPECT_EQ(COS_MSG_MAGIC, m.magic());
    m.setSrcPid(1);
    m.setDstPid(2);
    m.setSrcResId(3);
    m.setDstResId(4);
    m.setMsg(5);
    m.setFlag(6);
    EXPECT_EQ((std::vector<uint32_t>{1, 2, 3, 4, 5, COS_MSG_MAGIC, 6}),
              (std::vector<uint32_t>{raw->uiSrcPid, raw->uiDstPid, raw->uiSrcSubId, raw->uiDstSubId, raw->uiMsgId,
                                     raw->uiMagic, raw->uiFlag}));
    Sa_Streamer_Msg view(raw);   // a second view of the same record
    EXPECT_EQ(6u, view.flag());
    view.setMagic(0);
    EXPECT_EQ(0u, m.magic());
    m.setMagic(COS_MSG_MAGIC);   // valid again, so the owner frees it
}

TEST(StreamerMsg, ValuesByKeyAndKind) {
    Sa_Streamer_Msg m(0, 3, 1);
    int handle = 0;
    Block in{7, 0x0102030405060708ULL};
    EXPECT_EQ(0u, m.addUIWithTag(1, 100));
    EXPECT_EQ(0u, m.addStrWithTag(1, "text"));   // same key, other kind: both kept
    EXPECT_EQ(0u, m.addHandleWithTag(2, &handle));
    EXPECT_EQ(0u, m.addStructWithTag(3, &in, sizeof in));
    EXPECT_EQ(0u, m.addXXLSizeWithTag(4, UINT64_MAX - 1));
    EXPECT_EQ(0u, m.addUIWithTag(1, 101));       // replaces
    EXPECT_EQ(101u, m.getUIWithTag(1));
    EXPECT_STREQ("text", m.getStrWithTag(1));
    EXPECT_EQ(&handle, m.getHandleWithTag(2));
    Block out{};
    EXPECT_EQ(0u, m.getStructWithTag(3, &out, sizeof out));
    EXPECT_EQ(0, std::memcmp(&in, &out, sizeof in));
    EXPECT_EQ(UINT64_MAX - 1, m.getXXLSizeWithTag(4));
}

TEST(StreamerMsg, MissingKeysReadAsPresetsAndAreLogged) {
    CosLogCapture log;
    Sa_Streamer_Msg m(0, 3, 5);
    m.addUIWithTag(1, 1);
    EXPECT_EQ(0xFFFFFFFFu, m.getUIWithTag(9));
    EXPECT_EQ(nullptr, m.getStrWithTag(9));
    EXPECT_EQ(nullptr, m.getHandleWithTag(1));   // key 1 holds a number, not a handle
    EXPECT_EQ(UINT64_MAX, m.getXXLSizeWithTag(9));
    for (const char *line : {"Msg type[5] getUIWithTag [9] error", "Msg type[5] getStrWithTag [9] error",
                             "Msg type[5] getHandleWithTag [1] error", "Msg type[5] getXXLSizeWithTag [9] error"})
        EXPECT_EQ(1u, log.Count(line)) << line;
    for (const std::string &line : log.Lines()) EXPECT_NE(std::string::npos, line.find("PID_SA")) << line;

    // No message at all: the same presets, nothing touched.
    Sa_Streamer_Msg none(static_cast<stru_COS_MSG *>(nullptr));
    EXPECT_EQ(0xFFFFFFFFu, none.getUIWithTag(1));
    EXPECT_EQ(UINT64_MAX, none.getXXLSizeWithTag(1));
    EXPECT_EQ(0u, none.msg());
    none.setFlag(1);
}

TEST(StreamerMsg, StructOfTheWrongSizeLeavesTheDestinationZeroed) {
    CosLogCapture log;
    Sa_Streamer_Msg m(0, 3, 8);
    Block in{7, 9};
    m.addStructWithTag(3, &in, sizeof in);
    unsigned char out[sizeof(Block) + 4];
    std::memset(out, 0xAB, sizeof out);
    EXPECT_EQ(2u, m.getStructWithTag(3, out, sizeof out));
    for (unsigned char c : out) ASSERT_EQ(0, c);
    std::memset(out, 0xAB, sizeof out);
    EXPECT_EQ(1u, m.getStructWithTag(4, out, sizeof(Block)));   // absent
    EXPECT_EQ(0u, log.Count("getStructWithTag"));                // the record's own line only
}

// Handler of a module made for the test: sees what dispatch and send bring.
uint32_t g_seen = 0;
uint32_t TestHandler(stru_COS_MSG *msg) {
    g_seen = msg->uiMsgId;
    return 9;
}

TEST(StreamerMsg, DispatchRunsTheHandlerHereSendHandsTheMessageOn) {
    constexpr uint32_t kMod = 50;
    ASSERT_EQ(0u, Cos_PidRegister(kMod, "PID_MSGTEST", nullptr, &TestHandler));
    {
        Sa_Streamer_Msg m(0, kMod, 77);
        EXPECT_EQ(9u, m.dispatch());
        EXPECT_EQ(77u, g_seen);
        EXPECT_NE(nullptr, m.hMsg());   // still this wrapper's, freed with it
    }
    {
        // Send through a hook that takes the message over at once: the
        // wrapper holds nothing afterwards and frees nothing.
        static stru_COS_MSG *taken = nullptr;
        ASSERT_EQ(0u, Cos_PidSetSendFun(kMod, +[](stru_COS_MSG *msg) -> uint32_t {
                      taken = msg;
                      return 0;
                  }));
        Sa_Streamer_Msg m(0, kMod, 78);
        stru_COS_MSG *raw = m.hMsg();
        EXPECT_EQ(0u, m.send());
        EXPECT_EQ(nullptr, m.hMsg());
        EXPECT_EQ(raw, taken);
        EXPECT_EQ(1u, m.send());   // nothing left to send
        Cos_MsgFree(taken);
    }
    {
        // A wrapped message is not this wrapper's to send.
        stru_COS_MSG *raw = Cos_MsgAlloc(0, kMod, 0, 0, 79);
        Sa_Streamer_Msg view(raw);
        EXPECT_EQ(1u, view.send());
        EXPECT_EQ(raw, view.hMsg());
        Cos_MsgFree(raw);
    }
    Cos_PidUnRegister(kMod);
}

}  // namespace
