// Viewers' record lists and deletions through the manager's passes, on a
// built store of three cameras with alarm events on both sides of the
// 2024-10-27 clock change (Europe/Berlin). Requests are posted as the
// command module posts them (6 -> 4); every reply goes out through the real
// transport to its test peer (tunnel_peer.py) connected as the viewer, which
// reads each command-class message, checked by jq and by its key order.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "cbrd_peer_util.h"
#include "cbrd_test_util.h"
#include "itrd_json.h"

namespace {

// jq -e accepts the text, and its keys come in the order given (jq keeps it).
void CheckJson(const std::string &text, const std::string &keys) {
    // One file per process: ctest runs the cases of this program side by side.
    const std::string path = testing::TempDir() + "/cbrd_reply." + std::to_string(getpid()) + ".json";
    FILE *f = fopen(path.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(text.c_str(), f);
    fclose(f);
    const std::string cmd = "jq -e -c '[keys_unsorted, (.c | if type == \"object\" then keys_unsorted else null "
                            "end), (.c.ls // [] | map(keys_unsorted) | unique)]' " + path + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[512] = {};
    const size_t n = fread(buf, 1, sizeof(buf) - 1, p);
    EXPECT_EQ(pclose(p), 0) << text;
    std::remove(path.c_str());
    std::string out(buf, n);
    while (!out.empty() && out.back() == '\n') out.pop_back();
    EXPECT_EQ(out, keys) << text;
}

const char *kListKeys = R"([["c","t","i"],["tc","ls"],[["fn","ia","sz","ct","tr"]]])";
const char *kEmptyListKeys = R"([["c","t","i"],["tc","ls"],[]])";
const char *kResultKeys = R"([["t","i","s","c"],null,[]])";

stru_COS_SYSTIME Sys(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    stru_COS_SYSTIME t{};
    t.usYear = static_cast<uint16_t>(y);
    t.usMonth = static_cast<uint16_t>(mo);
    t.usDay = static_cast<uint16_t>(d);
    t.usHour = static_cast<uint16_t>(h);
    t.usMinute = static_cast<uint16_t>(mi);
    t.usSecond = static_cast<uint16_t>(s);
    return t;
}

class CbrdFileTest : public CbrdTest {
protected:
    void SetUp() override {
        CbrdTest::SetUp();
        CbrdSetCmdSend(nullptr);  // the transport's command-channel sender
        viewer_ = std::make_unique<CbrdViewerPeer>();
        ASSERT_TRUE(viewer_->Connect());
        // Cameras 0 and 1 share their times (ties), camera 2 is an hour later.
        // Each day: a file at 10:00 with two alarm events.
        const int days[] = {26, 27, 28};
        for (uint32_t cam = 0; cam < 3; cam++) {
            for (int d : days) {
                const int h = cam == 2 ? 11 : 10;
                const int64_t t0 = MerdLocal(2024, 10, d, h, 0, 0);
                const uint64_t e1 = 1000 * cam + 10 * d + 1, e2 = e1 + 1;
                data_.push_back(File(cam, t0, t0 + 600, {{e1, 1, 1, 2}, {e2, 1, 1, 2}, {e1, 0, 1, 2}, {e2, 0, 1, 2}}));
            }
        }
        MerdNow() = MerdLocal(2024, 11, 1, 12);
    }
    void TearDown() override {
        viewer_.reset();
        CbrdTest::TearDown();
    }
    // The replies the viewer received: exactly n (none within a short look for 0).
    std::vector<std::string> Take(size_t n) { return viewer_->Replies(n); }
    void PostList(const std::string &id, int32_t cam, uint32_t type, uint32_t size, uint32_t index) {
        stru_COS_MSG *m = Cos_MsgAlloc(CBRD_PID_CBCD, CBRD_PID, 0, 0, 1);
        Cos_MsgAddXXLSize(m, 0, CbrdViewerPeer::kViewer);
        Cos_MsgAddStr(m, 10, id.c_str());
        Cos_MsgAddUI(m, 0, static_cast<uint32_t>(cam));
        Cos_MsgAddUI(m, 70, type);
        Cos_MsgAddUI(m, 50, index);
        Cos_MsgAddUI(m, 60, size);
        const stru_COS_SYSTIME s = Sys(2024, 10, 1), e = Sys(2024, 11, 1);
        Cos_MsgAddStruct(m, 30, &s, sizeof(s));
        Cos_MsgAddStruct(m, 40, &e, sizeof(e));
        Cos_MsgAddUI(m, 80, 10);
        EXPECT_EQ(Cbrd_OnRecvMsg(m), 0u);
        Cos_MsgFree(m);
    }
    void PostDelete(const std::string &id, const std::string &name, uint32_t type, stru_COS_SYSTIME s,
                    stru_COS_SYSTIME e) {
        stru_COS_MSG *m = Cos_MsgAlloc(CBRD_PID_CBCD, CBRD_PID, 0, 0, 2);
        Cos_MsgAddXXLSize(m, 0, CbrdViewerPeer::kViewer);
        Cos_MsgAddStr(m, 10, id.c_str());
        Cos_MsgAddStr(m, 20, name.c_str());
        Cos_MsgAddStruct(m, 30, &s, sizeof(s));
        Cos_MsgAddStruct(m, 40, &e, sizeof(e));
        Cos_MsgAddUI(m, 70, type);
        Cos_MsgAddUI(m, 80, 8);
        EXPECT_EQ(Cbrd_OnRecvMsg(m), 0u);
        Cos_MsgFree(m);
    }
    void MgrPass() { Cbrd_MgrPass(base, 1); }

    struct List {
        int64_t tc = -1;
        int64_t s = -1;
        std::vector<std::string> names;
        std::vector<std::string> times;
    };
    static List Read(const std::string &text) {
        List l;
        ITRD_JSON *j = iTrd_Json_Parse(text.c_str());
        int32_t v = 0;
        if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, "s"), &v) == 0) l.s = v;
        ITRD_JSON *c = iTrd_Json_GetObjectItem(j, "c");
        if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(c, "tc"), &v) == 0) l.tc = v;
        ITRD_JSON *ls = iTrd_Json_GetObjectItem(c, "ls");
        for (uint32_t i = 0; i < iTrd_Json_GetArraySize(ls); i++) {
            ITRD_JSON *e = iTrd_Json_GetArrayItem(ls, static_cast<int32_t>(i));
            const char *fn = "", *ct = "";
            iTrd_Json_GetString(iTrd_Json_GetObjectItem(e, "fn"), &fn);
            iTrd_Json_GetString(iTrd_Json_GetObjectItem(e, "ct"), &ct);
            l.names.push_back(fn);
            l.times.push_back(ct);
        }
        iTrd_Json_Delete(j);
        return l;
    }
    // Runs one list request through one pass and reads its one reply.
    List ListOf(int32_t cam, uint32_t size, uint32_t index, uint32_t type = EN_CBRD_RECORD_TYPE_ALARM) {
        PostList("m", cam, type, size, index);
        MgrPass();
        std::vector<std::string> r = Take(1);
        if (r.size() != 1) {
            ADD_FAILURE() << "replies: " << r.size();
            return {};
        }
        const List l = Read(r[0]);
        CheckJson(r[0], l.s >= 0 ? kResultKeys : (l.names.empty() ? kEmptyListKeys : kListKeys));
        return l;
    }
    std::vector<std::string> data_;
    std::unique_ptr<CbrdViewerPeer> viewer_;
};

TEST_F(CbrdFileTest, TotalCountsOfPages) {
    // Camera 0 holds 6 events: (size, index) -> tc and entries.
    struct Case {
        int32_t cam;
        uint32_t size, index;
        int64_t tc, n, s;
    } cases[] = {
        {0, 3, 0, 6, 3, -1},    // a full page says another may follow
        {0, 4, 1, 6, 2, -1},    // 4 + 2 found
        {0, 2, 2, 6, 2, -1},    // page 2 full: 4 + 2 + 2... (skip 4, 2 found)
        {0, 10, 0, 6, 6, -1},   // 6 found of 10
        {0, 4, 5, -1, 0, 30005},  // past the end: nothing selected
        {0, 0, 0, -1, 0, 30005},  // page size 0
        {0, 501, 0, -1, 0, 30005},
        {0, 3, 0xFFFFFFFF, -1, 0, 30005},  // a huge index does not wrap
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::to_string(c.size) + "x" + std::to_string(c.index));
        const List l = ListOf(c.cam, c.size, c.index);
        EXPECT_EQ(l.s, c.s);
        if (c.s < 0) {
            const int64_t skip = int64_t(c.size) * c.index;
            EXPECT_EQ(l.tc, skip + c.n + (c.n >= c.size ? c.size : 0));
            EXPECT_EQ(static_cast<int64_t>(l.names.size()), c.n);
        }
    }
    // Newest first, local times across the clock change.
    const List all = ListOf(0, 10, 0);
    ASSERT_EQ(all.times.size(), 6u);
    EXPECT_EQ(all.times.front().substr(0, 16), "2024-10-28 10:00");
    EXPECT_EQ(all.times.back().substr(0, 16), "2024-10-26 10:00");
    EXPECT_TRUE(std::is_sorted(all.times.rbegin(), all.times.rend()));
    // Timing lists read describes: none here.
    EXPECT_EQ(ListOf(0, 10, 0, EN_CBRD_RECORD_TYPE_TIMING).s, 30005);
    EXPECT_EQ(ListOf(0, 10, 0, 5).s, 30005);
}

TEST_F(CbrdFileTest, MergedPagesHoldEachEntryOnce) {
    std::vector<std::string> merged, times;
    for (uint32_t page = 0; page < 4; page++) {
        const List l = ListOf(-1, 5, page);
        if (page == 3) {
            EXPECT_EQ(l.tc, 15 + 3);
            EXPECT_EQ(l.names.size(), 3u);
        } else {
            EXPECT_EQ(l.tc, 5 * page + 10);
        }
        merged.insert(merged.end(), l.names.begin(), l.names.end());
        times.insert(times.end(), l.times.begin(), l.times.end());
    }
    ASSERT_EQ(merged.size(), 18u);
    EXPECT_EQ(std::set<std::string>(merged.begin(), merged.end()).size(), 18u);
    EXPECT_TRUE(std::is_sorted(times.rbegin(), times.rend()));
    // Ties go to the lower camera: camera 0's entry before camera 1's of the
    // same time (the camera is the name's fourth number).
    auto cam = [](const std::string &n) {
        size_t p = 0;
        for (int i = 0; i < 3; i++) p = n.find('-', p) + 1;
        return n.substr(p, n.find('-', p) - p);
    };
    for (size_t i = 0; i + 1 < merged.size(); i++) {
        if (times[i] == times[i + 1]) {
            EXPECT_LT(cam(merged[i]), cam(merged[i + 1]));
        }
    }
    // Out of reach of one store page per camera: refused, not a wrong page.
    EXPECT_EQ(ListOf(-1, 100, 5).s, 30005);
    // No cameras configured.
    ASSERT_EQ(Mecf_ParamSet_CamCount(0), 0u);
    EXPECT_EQ(ListOf(-1, 5, 0).s, 30005);
}

TEST_F(CbrdFileTest, QueuedListsAnsweredInOrder) {
    PostList("first", 0, EN_CBRD_RECORD_TYPE_ALARM, 2, 0);
    PostList("second", 1, EN_CBRD_RECORD_TYPE_ALARM, 2, 1);
    EXPECT_TRUE(Take(0).empty());
    MgrPass();
    const std::vector<std::string> r = Take(2);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_NE(r[0].find("\"i\":\"first\""), std::string::npos) << r[0];
    EXPECT_NE(r[1].find("\"i\":\"second\""), std::string::npos) << r[1];
    // Stopped: refused at once.
    ASSERT_EQ(Cbrd_Stop(), 0u);
    PostList("late", 0, EN_CBRD_RECORD_TYPE_ALARM, 2, 0);
    const std::vector<std::string> late = Take(1);
    ASSERT_EQ(late.size(), 1u);
    EXPECT_EQ(late[0], R"({"t":10,"i":"late","s":30005,"c":null})");
}

TEST_F(CbrdFileTest, DeleteByTimeAnswersAfterEveryCamera) {
    // The 26th of every camera.
    PostDelete("d", "", EN_CBRD_RECORD_TYPE_ALARM, Sys(2024, 10, 26), Sys(2024, 10, 26, 23, 59, 59));
    MgrPass();  // queued with the store
    EXPECT_TRUE(Take(0).empty());
    MgrPass();  // the store has not run
    EXPECT_TRUE(Take(0).empty());
    Pass();     // the store's pass: every camera's done callback
    MgrPass();
    const std::vector<std::string> r = Take(1);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0], R"({"t":8,"i":"d","s":0,"c":null})");
    CheckJson(r[0], kResultKeys);
    for (int32_t cam = 0; cam < 3; cam++) {
        const List l = ListOf(cam, 10, 0);
        ASSERT_EQ(l.times.size(), 4u);
        for (const std::string &t : l.times) EXPECT_EQ(t.find("2024-10-26"), std::string::npos);
    }
    // Cameras 0 and 1: the 26th's data files are gone with their events.
    EXPECT_FALSE(Exists(data_[0]));
    EXPECT_FALSE(Exists(data_[3]));
    EXPECT_TRUE(Exists(data_[1]));
    // Bad ranges and types are refused at once.
    PostDelete("r", "", EN_CBRD_RECORD_TYPE_ALARM, Sys(1900, 1, 1), Sys(2024, 1, 1));
    PostDelete("y", "", EN_CBRD_RECORD_TYPE_ALARM, Sys(2024, 1, 1), Sys(2023, 1, 1));
    PostDelete("k", "", 4, Sys(2024, 1, 1), Sys(2024, 2, 1));
    MgrPass();
    EXPECT_EQ(Take(3), (std::vector<std::string>{R"({"t":8,"i":"r","s":30005,"c":null})",
                                                R"({"t":8,"i":"y","s":30005,"c":null})",
                                                R"({"t":8,"i":"k","s":30005,"c":null})"}));
}

TEST_F(CbrdFileTest, DeleteByTimeFailureIsReported) {
    PostDelete("f", "", EN_CBRD_RECORD_TYPE_CUSTOM, Sys(2024, 10, 26), Sys(2024, 10, 27));
    MgrPass();
    // One camera's deletion reports failure (as the store's callback does).
    Cbrd_DelByTimepFun(base->uiDelSeq.load(), 1);
    Pass();
    MgrPass();
    EXPECT_EQ(Take(1), (std::vector<std::string>{R"({"t":8,"i":"f","s":30005,"c":null})"}));
    Cbrd_DelByTimepFun(999999, 0);
    EXPECT_TRUE(log_.Has("DelByTime Not Find Msg:999999"));
}

TEST_F(CbrdFileTest, DeleteByNameInItsOwnPass) {
    const List before = ListOf(1, 10, 0);
    ASSERT_EQ(before.names.size(), 6u);
    PostDelete("n", before.names[0], EN_CBRD_RECORD_TYPE_ALARM, {}, {});
    PostDelete("bad1", "../x", EN_CBRD_RECORD_TYPE_ALARM, {}, {});
    PostDelete("bad2", "1-2-3-1-a/b.event", EN_CBRD_RECORD_TYPE_ALARM, {}, {});
    PostDelete("bad3", "nonsense", EN_CBRD_RECORD_TYPE_ALARM, {}, {});
    MgrPass();
    EXPECT_EQ(Take(4), (std::vector<std::string>{R"({"t":8,"i":"n","s":0,"c":null})",
                                                R"({"t":8,"i":"bad1","s":30005,"c":null})",
                                                R"({"t":8,"i":"bad2","s":30005,"c":null})",
                                                R"({"t":8,"i":"bad3","s":30005,"c":null})"}));
    Pass();
    const List after = ListOf(1, 10, 0);
    ASSERT_EQ(after.names.size(), 5u);
    EXPECT_EQ(std::find(after.names.begin(), after.names.end(), before.names[0]), after.names.end());
}

TEST_F(CbrdFileTest, ApplicationStorageIsPaged) {
    ASSERT_EQ(Mecf_ParamSet_StorageMode(1), 0u);
    base->uiStorageMode = 1;
    ASSERT_EQ(Cbrd_AddPrvSelectFile([](uint32_t, uint32_t, uint32_t, uint32_t, void **out) -> uint32_t {
                  auto *list = static_cast<stru_COS_LIST *>(calloc(1, sizeof(stru_COS_LIST)));
                  for (int i = 0; i < 5; i++) {
                      auto *n = static_cast<stru_CBRD_PRV_FILE_NODE *>(calloc(1, sizeof(stru_CBRD_PRV_FILE_NODE)));
                      n->uiSize = 100 + i;
                      n->uiDuration = 1000;
                      n->ullCreateTime = i == 4 ? 0 : 1700000000 + i;
                      snprintf(n->aucIcon, sizeof(n->aucIcon), "jpg");
                      snprintf(n->aucName, sizeof(n->aucName), "f%d.mp4", i);
                      Cos_list_NodeInit(&n->stNode, n);
                      Cos_List_NodeAddTail(list, &n->stNode);
                  }
                  *out = list;
                  return 0;
              }),
              0u);
    List l = ListOf(0, 2, 1);
    EXPECT_EQ(l.tc, 5);
    EXPECT_EQ(l.names, (std::vector<std::string>{"f2.mp4", "f3.mp4"}));
    l = ListOf(0, 2, 2);
    EXPECT_EQ(l.names, (std::vector<std::string>{"f4.mp4"}));
    EXPECT_EQ(l.times, (std::vector<std::string>{""}));
    EXPECT_EQ(ListOf(0, 2, 3).s, 30005);
    // Deletion by name without a callback is a failure, not a success.
    PostDelete("n", "f1.mp4", EN_CBRD_RECORD_TYPE_ALARM, {}, {});
    MgrPass();
    EXPECT_EQ(Take(1), (std::vector<std::string>{R"({"t":8,"i":"n","s":30005,"c":null})"}));
}

}  // namespace
