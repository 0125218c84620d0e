// Typed values of a message: add, replace and get by kind and key, the
// byte-block size check, owned values released with the message, and the
// refusal of a message whose check word was overwritten.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "cos_log_capture.h"
#include "cos_mem.h"
#include "cos_msg.h"
#include "cos_pid.h"

namespace {

// Every table case reads and writes this one key.
constexpr uint32_t kKey = 5;

// Every getter of one key, as read back after the adds of one case.
struct Readout {
    // The getters' return codes, which the table expects to be 0 when the value is found and 1
    // when it is absent.
    uint32_t uiRet, xxlRet, strRet, handleRet;
    uint32_t ui;
    uint64_t xxl;
    const char *str;
    void *handle;
};

// All four getters are called with kKey. The first table row shows they overwrite their outs even
// when nothing is found, with 0xFFFFFFFF, ~0, null and null.
Readout ReadAll(stru_COS_MSG *msg) {
    Readout r{};
    r.uiRet = Cos_MsgGetUI(msg, kKey, &r.ui);
    r.xxlRet = Cos_MsgGetXXLSize(msg, kKey, &r.xxl);
    r.strRet = Cos_MsgGetStr(msg, kKey, &r.str);
    r.handleRet = Cos_MsgGetHandle(msg, kKey, &r.handle);
    return r;
}

struct AddCase {
    const char *name;
    void (*add)(stru_COS_MSG *);
    // This is the expected stValList.uiCount after add has run on a fresh message.
    uint32_t valueCount;
    Readout want;  // str compared as text
};

// Only this variable's address is used, as a handle value.
int g_handleTarget;

// Under one key, values of different kinds are kept side by side, while a second add of the same
// kind replaces the first. So five adds in the four-kinds row still give four values.
const AddCase kAddCases[] = {
    {"nothing: absent gives 1 and the presets", [](stru_COS_MSG *) {}, 0,
     {1, 1, 1, 1, 0xFFFFFFFFu, ~0ull, nullptr, nullptr}},
    {"u32 twice: one value holding the second",
     [](stru_COS_MSG *m) {
         Cos_MsgAddUI(m, kKey, 1);
         Cos_MsgAddUI(m, kKey, 2);
     },
     1, {0, 1, 1, 1, 2, ~0ull, nullptr, nullptr}},
    {"u32 and u64 share the key as two values",
     [](stru_COS_MSG *m) {
         Cos_MsgAddUI(m, kKey, 7);
         Cos_MsgAddXXLSize(m, kKey, 0x123456789ull);
     },
     2, {0, 0, 1, 1, 7, 0x123456789ull, nullptr, nullptr}},
    {"text replaced: the old copy released",
     [](stru_COS_MSG *m) {
         Cos_MsgAddStr(m, kKey, "first");
         Cos_MsgAddStr(m, kKey, "second");
     },
     1, {1, 1, 0, 1, 0xFFFFFFFFu, ~0ull, "second", nullptr}},
    {"NULL text stored as a NULL text value",
     [](stru_COS_MSG *m) { Cos_MsgAddStr(m, kKey, nullptr); }, 1,
     {1, 1, 0, 1, 0xFFFFFFFFu, ~0ull, nullptr, nullptr}},
    {"all four kinds under one key",
     [](stru_COS_MSG *m) {
         Cos_MsgAddUI(m, kKey, 3);
         Cos_MsgAddStr(m, kKey, "t");
         Cos_MsgAddHandle(m, kKey, &g_handleTarget);
         Cos_MsgAddXXLSize(m, kKey, 9);
         Cos_MsgAddHandle(m, kKey, &g_handleTarget);
     },
     4, {0, 0, 0, 0, 3, 9, "t", &g_handleTarget}},
    {"other key only: absent",
     [](stru_COS_MSG *m) {
         Cos_MsgAddUI(m, kKey + 1, 3);
         Cos_MsgAddXXLSize(m, kKey + 1, 3);
     },
     2, {1, 1, 1, 1, 0xFFFFFFFFu, ~0ull, nullptr, nullptr}},
};

TEST(CosMsgValues, AddReplaceGetTable) {
    for (const AddCase &c : kAddCases) {
        SCOPED_TRACE(c.name);
        // The fifth argument is the message id that later appears in log lines and in custom-free
        // calls. A fresh message per case keeps counts from carrying over.
        stru_COS_MSG *msg = Cos_MsgAlloc(1, 2, 0, 0, 77);
        ASSERT_NE(nullptr, msg);
        c.add(msg);
        EXPECT_EQ(c.valueCount, msg->stValList.uiCount);
        Readout r = ReadAll(msg);
        EXPECT_EQ(c.want.uiRet, r.uiRet);
        EXPECT_EQ(c.want.xxlRet, r.xxlRet);
        EXPECT_EQ(c.want.strRet, r.strRet);
        EXPECT_EQ(c.want.handleRet, r.handleRet);
        EXPECT_EQ(c.want.ui, r.ui);
        EXPECT_EQ(c.want.xxl, r.xxl);
        EXPECT_EQ(c.want.handle, r.handle);
        if (c.want.str == nullptr) EXPECT_EQ(nullptr, r.str);
        else EXPECT_STREQ(c.want.str, r.str);
        Cos_MsgFree(msg);
    }
}

// More values than the message's own room: the rest are allocated one by
// one; replacing and freeing work the same on both kinds of record.
TEST(CosMsgValues, ManyValuesBeyondTheRecordsOwnRoom) {
    stru_COS_MSG *msg = Cos_MsgAlloc(1, 2, 0, 0, 1);
    // Each of COS_MSG_INLINE_VALS + 3 keys gets a u32 and a text, giving 2 * kCount values, more
    // than the inline room.
    constexpr uint32_t kCount = COS_MSG_INLINE_VALS + 3;
    for (uint32_t k = 0; k < kCount; ++k) {
        ASSERT_EQ(0u, Cos_MsgAddUI(msg, k, k));
        ASSERT_EQ(0u, Cos_MsgAddStr(msg, k, std::to_string(k).c_str()));
    }
    // Replacing the text on every key, whether its record is inline or allocated, must leave the
    // count at 2 * kCount.
    for (uint32_t k = 0; k < kCount; ++k) ASSERT_EQ(0u, Cos_MsgAddStr(msg, k, ("v" + std::to_string(k)).c_str()));
    EXPECT_EQ(2 * kCount, msg->stValList.uiCount);
    for (uint32_t k = 0; k < kCount; ++k) {
        uint32_t ui = 0;
        const char *str = nullptr;
        EXPECT_EQ(0u, Cos_MsgGetUI(msg, k, &ui));
        EXPECT_EQ(k, ui);
        EXPECT_EQ(0u, Cos_MsgGetStr(msg, k, &str));
        EXPECT_EQ("v" + std::to_string(k), str);
    }
    Cos_MsgFree(msg);
}

TEST(CosMsgValues, AllocSetsTheLeadingWords) {
    stru_COS_MSG *msg = Cos_MsgAlloc(11, 3, 4, 5, 1234);
    ASSERT_NE(nullptr, msg);
    // The first five words are the Cos_MsgAlloc arguments in order, followed by a fixed word and a
    // zero.
    const std::array<uint32_t, 7> want{11, 3, 4, 5, 1234, 0xA5A5A5AC, 0};
    std::array<uint32_t, 7> words{};
    memcpy(words.data(), msg, sizeof(words));  // the object interface reads these words directly
    EXPECT_EQ(want, words);
    EXPECT_EQ(0u, msg->stValList.uiCount);
    Cos_MsgFree(msg);
}

TEST(CosMsgValues, TextIsACopyOwnedByTheMessage) {
    stru_COS_MSG *msg = Cos_MsgAlloc(1, 2, 0, 0, 1);
    char text[] = "camera";
    ASSERT_EQ(0u, Cos_MsgAddStr(msg, kKey, text));
    // Changing the caller's buffer after the add must not reach the stored text, which lives at a
    // different address.
    text[0] = 'X';
    const char *got = nullptr;
    ASSERT_EQ(0u, Cos_MsgGetStr(msg, kKey, &got));
    EXPECT_STREQ("camera", got);
    EXPECT_NE(text, got);
    Cos_MsgFree(msg);
}

TEST(CosMsgValues, ByteBlockCopiedAndSizeChecked) {
    struct Rec {
        uint32_t a;
        uint64_t b;
    };
    // With its 8-byte member aligned, Rec is 16 bytes, the size the log line reports.
    const Rec in{0xABCD, 0x1122334455667788ull};
    stru_COS_MSG *msg = Cos_MsgAlloc(1, 2, 0, 0, 42);
    ASSERT_EQ(0u, Cos_MsgAddStruct(msg, 9, &in, sizeof(in)));
    Rec out{};
    EXPECT_EQ(0u, Cos_MsgGetStruct(msg, 9, &out, sizeof(out)));
    EXPECT_EQ(0, memcmp(&in, &out, sizeof(in)));

    CosLogCapture log;
    std::array<unsigned char, 8> small;
    small.fill(0xEE);
    // A size mismatch returns 2, logs both sizes, and zeroes the caller's 8 bytes.
    EXPECT_EQ(2u, Cos_MsgGetStruct(msg, 9, small.data(), small.size()));
    EXPECT_TRUE(log.Has("msg:42 input size:8 doesn't equal msg struct size :16"));
    EXPECT_TRUE(log.Has("cos ERR: [Cos_MsgGetStruct:"));
    for (unsigned char b : small) EXPECT_EQ(0, b);

    small.fill(0xEE);
    // A missing key returns 1 and also zeroes the buffer.
    EXPECT_EQ(1u, Cos_MsgGetStruct(msg, 10, small.data(), small.size()));
    for (unsigned char b : small) EXPECT_EQ(0, b);

    // A null destination returns 2, and the null parameter is named in the log.
    EXPECT_EQ(2u, Cos_MsgGetStruct(msg, 9, nullptr, 8));
    EXPECT_TRUE(log.Has("inparam err ((_VOID *)(ptrStruct)) == COS_NULL"));
    Cos_MsgFree(msg);
}

TEST(CosMsgValues, ByteBlockOfLengthZeroRefused) {
    stru_COS_MSG *msg = Cos_MsgAlloc(1, 2, 0, 0, 1);
    unsigned char b = 1;
    // A zero-length block is refused with 1, and nothing is stored.
    EXPECT_EQ(1u, Cos_MsgAddStruct(msg, 1, &b, 0));
    EXPECT_EQ(0u, msg->stValList.uiCount);
    Cos_MsgFree(msg);
}

TEST(CosMsgValues, NullOutsAreLoggedWithTheirNames) {
    stru_COS_MSG *msg = Cos_MsgAlloc(1, 2, 0, 0, 1);
    CosLogCapture log;
    // Each getter with a null out returns 2 and logs that out's parameter name.
    EXPECT_EQ(2u, Cos_MsgGetUI(msg, 1, nullptr));
    EXPECT_EQ(2u, Cos_MsgGetStr(msg, 1, nullptr));
    EXPECT_EQ(2u, Cos_MsgGetHandle(msg, 1, nullptr));
    EXPECT_EQ(2u, Cos_MsgGetXXLSize(msg, 1, nullptr));
    EXPECT_EQ(2u, Cos_MsgGetCusFreeAddr(msg, 1, nullptr));
    for (const char *name : {"puiValue", "ppucValue", "hValue", "pxxlVal", "pvMemAddr"}) {
        EXPECT_TRUE(log.Has(std::string("inparam err ((_VOID *)(") + name + ")) == COS_NULL")) << name;
    }
    Cos_MsgFree(msg);
}

// A message whose check word was overwritten: every operation refuses it and
// leaves it alone (the test frees it itself after restoring the word).
TEST(CosMsgValues, WrongCheckWordRefusedEverywhere) {
    stru_COS_MSG *msg = Cos_MsgAlloc(1, 2, 0, 0, 1);
    ASSERT_EQ(0u, Cos_MsgAddUI(msg, 1, 10));
    // Once the check word is overwritten, adds return 1, and getters return 2 while resetting
    // their outs to the absent presets.
    msg->uiMagic = 0x12345678;
    uint32_t ui = 0;
    uint64_t xxl = 0;
    const char *str = "x";
    void *h = &ui;
    unsigned char buf[4] = {1, 2, 3, 4};
    EXPECT_EQ(1u, Cos_MsgAddUI(msg, 1, 2));
    EXPECT_EQ(1u, Cos_MsgAddStr(msg, 1, "a"));
    EXPECT_EQ(1u, Cos_MsgAddHandle(msg, 1, h));
    EXPECT_EQ(1u, Cos_MsgAddStruct(msg, 1, buf, sizeof(buf)));
    EXPECT_EQ(1u, Cos_MsgAddXXLSize(msg, 1, 2));
    EXPECT_EQ(1u, Cos_MsgAddPtr(msg, 1, nullptr));
    EXPECT_EQ(1u, Cos_MsgAddCusFreeAddr(msg, 1, nullptr));
    EXPECT_EQ(2u, Cos_MsgGetUI(msg, 1, &ui));
    EXPECT_EQ(0xFFFFFFFFu, ui);
    EXPECT_EQ(2u, Cos_MsgGetXXLSize(msg, 1, &xxl));
    EXPECT_EQ(~0ull, xxl);
    EXPECT_EQ(2u, Cos_MsgGetStr(msg, 1, &str));
    EXPECT_EQ(nullptr, str);
    EXPECT_EQ(2u, Cos_MsgGetHandle(msg, 1, &h));
    EXPECT_EQ(nullptr, h);
    EXPECT_EQ(2u, Cos_MsgGetStruct(msg, 1, buf, sizeof(buf)));
    // Send and DRun refuse the message with 1.
    EXPECT_EQ(1u, Cos_MsgSend(msg));
    EXPECT_EQ(1u, Cos_MsgDRun(msg, nullptr));
    Cos_MsgFree(msg);  // ignored
    // The count still being 1 shows that the free above released nothing.
    EXPECT_EQ(1u, msg->stValList.uiCount);
    // Restoring COS_MSG_MAGIC lets the real free run.
    msg->uiMagic = COS_MSG_MAGIC;
    Cos_MsgFree(msg);

    // A null message gets the same codes as a wrong check word: 1 for add, send and run, and 2 for
    // get.
    EXPECT_EQ(1u, Cos_MsgAddUI(nullptr, 1, 2));
    EXPECT_EQ(2u, Cos_MsgGetUI(nullptr, 1, &ui));
    EXPECT_EQ(1u, Cos_MsgSend(nullptr));
    EXPECT_EQ(1u, Cos_MsgDRun(nullptr, nullptr));
    Cos_MsgFree(nullptr);
}

// Owned pointers (kind 6) are freed with the message (LeakSanitizer checks);
// custom-free addresses (kind 7) go to the destination's custom-free function.
struct CusFreeCall {
    uint32_t msgId, key;
    void *addr;
};
std::vector<CusFreeCall> g_cusFreeCalls;
// Records every custom-free call in the order it arrives.
void RecordCusFree(uint32_t msgId, uint32_t key, void *addr) { g_cusFreeCalls.push_back({msgId, key, addr}); }

TEST(CosMsgValues, OwnedAndCustomFreeValuesReleased) {
    constexpr uint32_t kPid = 33;
    // The message below names kPid as its second argument, so its kind-7 values go to
    // RecordCusFree.
    ASSERT_EQ(0u, Cos_PidRegister(kPid, "cusfree_test", nullptr, nullptr));
    ASSERT_EQ(0u, Cos_PidSetCusFreeFun(kPid, &RecordCusFree));
    g_cusFreeCalls.clear();
    int a = 0, b = 0;
    stru_COS_MSG *msg = Cos_MsgAlloc(1, kPid, 0, 0, 88);
    ASSERT_EQ(0u, Cos_MsgAddPtr(msg, 1, COS_MALLOC(100)));
    ASSERT_EQ(0u, Cos_MsgAddPtr(msg, 1, COS_MALLOC(50)));  // appended, not replaced
    // Custom-free addresses also append rather than replace, and the getter returns the first one,
    // &a.
    ASSERT_EQ(0u, Cos_MsgAddCusFreeAddr(msg, 2, &a));
    ASSERT_EQ(0u, Cos_MsgAddCusFreeAddr(msg, 2, &b));
    EXPECT_EQ(4u, msg->stValList.uiCount);
    void *addr = nullptr;
    EXPECT_EQ(0u, Cos_MsgGetCusFreeAddr(msg, 2, &addr));
    EXPECT_EQ(&a, addr);
    // The free makes one call per custom-free value, in insertion order, each carrying message id
    // 88 and key 2.
    Cos_MsgFree(msg);
    ASSERT_EQ(2u, g_cusFreeCalls.size());
    EXPECT_EQ(88u, g_cusFreeCalls[0].msgId);
    EXPECT_EQ(2u, g_cusFreeCalls[0].key);
    EXPECT_EQ(&a, g_cusFreeCalls[0].addr);
    EXPECT_EQ(&b, g_cusFreeCalls[1].addr);

    // Without a registered destination the address is simply dropped.
    Cos_PidUnRegister(kPid);
    msg = Cos_MsgAlloc(1, kPid, 0, 0, 88);
    ASSERT_EQ(0u, Cos_MsgAddCusFreeAddr(msg, 2, &a));
    Cos_MsgFree(msg);
    // The count stays at 2, so no call was made.
    EXPECT_EQ(2u, g_cusFreeCalls.size());
}

}  // namespace
