// Intrusive list cursors and the string helpers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "cos_list.h"
#include "cos_log_capture.h"
#include "cos_str.h"

namespace {

// Each Item carries its own list node, and Cos_list_NodeInit is given the Item's address. The
// cursor and removal functions therefore hand back the Item itself, which is why the tests cast
// their results to Item*.
struct Item {
    int value;
    stru_COS_LIST_NODE node;
};

// Before each test the fixture builds a fresh list of five Items valued 0 to 4, in that order. The
// Items live in the fixture, so every node outlives the list calls made on it.
struct ListFixture : ::testing::Test {
    stru_COS_LIST list{};
    Item items[5];
    void SetUp() override {
        for (int i = 0; i < 5; ++i) {
            items[i].value = i;
            // The node is initialised before AddTail. Its second argument is the pointer that the
            // walk and removal calls later return.
            Cos_list_NodeInit(&items[i].node, &items[i]);
            Cos_List_NodeAddTail(&list, &items[i].node);
        }
    }
    // Walks the list from head to tail through a cursor and collects the values, so a test can
    // compare the whole contents in one check.
    std::vector<int> Values() {
        std::vector<int> v;
        stru_COS_LIST_ITER it;
        for (auto *p = static_cast<Item *>(Cos_ListLoopHead(&list, &it)); p;
             p = static_cast<Item *>(Cos_ListLoopNext(&list, &it)))
            v.push_back(p->value);
        return v;
    }
};

// Removing the current node through the cursor must not disturb the walk. All five values are
// still seen, and removing 0, 2 and 4 leaves {1, 3} with a count of 2.
TEST_F(ListFixture, WalkRemovingCurrentVisitsEveryNode) {
    std::vector<int> seen;
    stru_COS_LIST_ITER it;
    for (auto *p = static_cast<Item *>(Cos_ListLoopHead(&list, &it)); p;
         p = static_cast<Item *>(Cos_ListLoopNext(&list, &it))) {
        seen.push_back(p->value);
        if (p->value % 2 == 0) {
            // The removal goes through the iterator, and Cos_ListLoopRmv reports success with 0.
            // The following Cos_ListLoopNext still continues at the node after the removed one.
            EXPECT_EQ(0u, Cos_ListLoopRmv(&list, &it));
        }
    }
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), seen);
    EXPECT_EQ((std::vector<int>{1, 3}), Values());
    EXPECT_EQ(2u, list.uiCount);
}

TEST_F(ListFixture, ReverseWalkRemovingCurrent) {
    std::vector<int> seen;
    stru_COS_LIST_ITER it;
    for (auto *p = static_cast<Item *>(Cos_ListLoopTail(&list, &it)); p;
         p = static_cast<Item *>(Cos_ListLoopNextRev(&list, &it))) {
        seen.push_back(p->value);
        // Here the node is removed directly rather than through the cursor. The reverse walk still
        // reaches every earlier node and ends with the list empty, its head and tail both null.
        Cos_list_NodeRmv(&list, &p->node);
    }
    EXPECT_EQ((std::vector<int>{4, 3, 2, 1, 0}), seen);
    EXPECT_EQ(0u, list.uiCount);
    EXPECT_EQ(nullptr, list.pstHead);
    EXPECT_EQ(nullptr, list.pstTail);
}

// Traced: {0,1,2,3,4} becomes {10,0,1,2,3,4} when front goes before the head. It becomes
// {...,4,11} when back goes after the tail, and {10,0,1,12,2,3,4,11} when mid goes after 1.
TEST_F(ListFixture, InsertAndRemoveKeepHeadAndTail) {
    Item front{10, {}}, back{11, {}}, mid{12, {}};
    Cos_list_NodeInit(&front.node, &front);
    Cos_list_NodeInit(&back.node, &back);
    Cos_list_NodeInit(&mid.node, &mid);
    Cos_List_NodeInsertPre(&list, &items[0].node, &front.node);
    Cos_List_NodeInsertNext(&list, &items[4].node, &back.node);
    Cos_List_NodeInsertNext(&list, &items[1].node, &mid.node);
    EXPECT_EQ((std::vector<int>{10, 0, 1, 12, 2, 3, 4, 11}), Values());
    // Removing the head and tail returns the owners given to NodeInit (front and back), and the
    // count drops from 8 to 6.
    EXPECT_EQ(&front, Cos_list_NodeRmvHead(&list));
    EXPECT_EQ(&back, Cos_list_NodeRmvTail(&list));
    // GetNext and GetPrv also return the owning Items rather than the nodes.
    EXPECT_EQ(&items[2], Cos_list_GetNext(&list, &mid.node));
    EXPECT_EQ(&items[1], Cos_list_GetPrv(&list, &mid.node));
    EXPECT_EQ(6u, list.uiCount);
}

// Removing a node that belongs to another list returns 1 and changes neither count, but logs an
// error line. RmvHead on an empty list returns null and logs the text of the failed check.
TEST_F(ListFixture, ForeignNodeIsLeftAlone) {
    stru_COS_LIST other{};
    Item stranger{99, {}};
    Cos_list_NodeInit(&stranger.node, &stranger);
    Cos_List_NodeAddTail(&other, &stranger.node);
    // The capture is created before the calls whose log lines the test looks for.
    CosLogCapture log;
    EXPECT_EQ(1u, Cos_list_NodeRmv(&list, &stranger.node));
    EXPECT_EQ(5u, list.uiCount);
    EXPECT_EQ(1u, other.uiCount);
    EXPECT_TRUE(log.Has("pstNode in error pstList,list:0x"));
    stru_COS_LIST empty{};
    EXPECT_EQ(nullptr, Cos_list_NodeRmvHead(&empty));
    EXPECT_TRUE(log.Has("(_VOID *)(pstList->pstHead)"));
}

// TakeHead drains the list from head to tail, returning each owner in turn. It writes no "inparam
// err" line, even when the list runs empty or the list pointer is null.
TEST_F(ListFixture, TakeHeadDrainsInOrderWithoutAnErrorLine) {
    CosLogCapture log;
    std::vector<int> drained;
    while (auto *p = static_cast<Item *>(Cos_list_NodeTakeHead(&list))) drained.push_back(p->value);
    EXPECT_EQ((std::vector<int>{0, 1, 2, 3, 4}), drained);
    EXPECT_EQ(0u, list.uiCount);
    EXPECT_EQ(nullptr, Cos_list_NodeTakeHead(nullptr));
    EXPECT_EQ(0u, log.Count("inparam err"));
}

struct CmpCase {
    const char *a;
    const char *b;
    int expected;
};

TEST(CosStr, Compare) {
    // Null sorts before every text, even the empty one, and two nulls compare equal.
    const CmpCase cmp[] = {{nullptr, nullptr, 0}, {nullptr, "", -1}, {"", nullptr, 1}, {"abc", "abc", 0}};
    for (const auto &c : cmp) EXPECT_EQ(c.expected, Cos_StrCmp(c.a, c.b)) << (c.a ? c.a : "NULL");
    // These two pairs give -1 in both orders: "abc" against "ABCD", and "ABCD" against "abc".
    const CmpCase casecmp[] = {{"Content-Length", "content-length", 0},
                               {"abc", "ABCD", -1},
                               {"ABCD", "abc", -1},  // whole texts must match
                               {"abc", "abd", -1},
                               {nullptr, nullptr, 0},
                               {nullptr, "x", -1},
                               {"x", nullptr, 1}};
    // Both texts go into the failure message, so a failing case can be identified.
    for (const auto &c : casecmp)
        EXPECT_EQ(c.expected, Cos_StrCaseCmp(c.a, c.b)) << (c.a ? c.a : "NULL") << " / " << (c.b ? c.b : "NULL");
    // The bounded form keeps its prefix rule.
    EXPECT_EQ(0, Cos_StrNCaseCmp("ABCD", "abc", 3));
    // With n = 4 the fourth bytes differ, the terminator against 'D', so the prefix rule no longer
    // makes the texts equal.
    EXPECT_EQ(-1, Cos_StrNCaseCmp("abc", "ABCD", 4));
}

// StrStr returns the first match and StrRStr the last. An empty pattern in StrRStr gives the
// terminator (t + 5 for the five-byte "a/b/c"). A pattern longer than the text, or a null text,
// gives null.
TEST(CosStr, Search) {
    const char *t = "a/b/c";
    EXPECT_EQ(t + 1, Cos_StrStr(t, "/"));
    EXPECT_EQ(t + 3, Cos_StrRStr(t, "/"));
    EXPECT_EQ(t + 5, Cos_StrRStr(t, ""));
    EXPECT_EQ(nullptr, Cos_StrRStr("ab", "abc"));
    EXPECT_EQ(nullptr, Cos_StrStr(nullptr, "a"));
}

// The result is 0 on success and 1 for text that is not a number. v starts at 123, so each case
// shows that a failure also writes 0. For example, 4294967295 fits in 32 bits, while 4294967296 is
// one above it and fails.
TEST(CosStr, ToUint) {
    struct Case {
        const char *text;
        uint32_t result;
        uint32_t value;
    } cases[] = {{"4294967295", 0, 4294967295u}, {"4294967296", 1, 0}, {"12a", 1, 0}, {"", 1, 0}, {"0", 0, 0}, {"007", 0, 7}};
    for (const auto &c : cases) {
        uint32_t v = 123;
        EXPECT_EQ(c.result, Cos_StrToUint(c.text, &v)) << c.text;
        EXPECT_EQ(c.value, v) << c.text;
    }
    uint32_t v = 0;
    // The hex form reads the given number of bytes and accepts either case, so "fF" gives 255.
    // With a length of 0 it succeeds. A null text gives 2 in the decimal form.
    EXPECT_EQ(0u, Cos_XStrToUint("fF", 2, &v));
    EXPECT_EQ(255u, v);
    EXPECT_EQ(1u, Cos_XStrToUint("fg", 2, &v));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(0u, Cos_XStrToUint("zz", 0, &v));
    EXPECT_EQ(2u, Cos_StrToUint(nullptr, &v));
}

// Results are allocated and must be freed with free. A text with no match comes back as an
// unchanged copy.
TEST(CosStr, ReplaceAlloc) {
    char *out = Cos_StrReplaceAlloc("C:\\work\\conf\\", "\\", "/");
    ASSERT_NE(nullptr, out);
    EXPECT_STREQ("C:/work/conf/", out);
    free(out);
    out = Cos_StrReplaceAlloc("plain", "\\", "/");
    EXPECT_STREQ("plain", out);
    free(out);
    // A replacement that holds the pattern, or a result too long, is refused.
    EXPECT_EQ(nullptr, Cos_StrReplaceAlloc("a-b", "-", "--"));
    std::string many(600, 'x');
    // 600 'x' bytes each turned into "yy" would make 1200 bytes and are refused. So is a 1024-byte
    // input, even though its replacement has the same length.
    EXPECT_EQ(nullptr, Cos_StrReplaceAlloc(many.c_str(), "x", "yy"));
    EXPECT_EQ(nullptr, Cos_StrReplaceAlloc(std::string(1024, 'a').c_str(), "a", "b"));
    EXPECT_EQ(nullptr, Cos_StrReplaceAlloc("abc", "", "x"));
}

TEST(CosStr, PrintAlloc) {
    // An empty result gives null rather than an empty string, and a 3000-byte result is cut to
    // 2047 bytes.
    char *s = Cos_VsPrintfAlloc("%s-%d", "id", 7);
    EXPECT_STREQ("id-7", s);
    free(s);
    EXPECT_EQ(nullptr, Cos_VsPrintfAlloc("%s", ""));
    std::string big(3000, 'q');
    s = Cos_VsPrintfAlloc("%s", big.c_str());
    ASSERT_NE(nullptr, s);
    EXPECT_EQ(2047u, strlen(s));
    free(s);
    // StrNDup copies at most n bytes and terminates the copy, so "abcdef" with n = 3 gives "abc".
    char *d = Cos_StrNDup("abcdef", 3);
    EXPECT_STREQ("abc", d);
    free(d);
}

}  // namespace
