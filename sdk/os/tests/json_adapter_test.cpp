// JSON adapter: the tolerant readers, the number-string creator, lookups,
// compact printing checked by jq, and the nesting limit on a 64 KiB stack.
#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "cos_thread.h"
#include "itrd_json.h"

namespace {

// Lets JsonPtr free the tree with iTrd_Json_Delete even when an ASSERT leaves the test early.
struct JsonDeleter {
    void operator()(ITRD_JSON *p) const { iTrd_Json_Delete(p); }
};
using JsonPtr = std::unique_ptr<ITRD_JSON, JsonDeleter>;

// Printed text is freed with iTrd_Json_Free, not with the C++ allocator.
struct TextDeleter {
    void operator()(char *p) const { iTrd_Json_Free(p); }
};
using TextPtr = std::unique_ptr<char, TextDeleter>;

// Returns an empty string when printing fails, so a comparison fails instead of building a string
// from a null pointer.
std::string Print(const ITRD_JSON *item) {
    TextPtr text(iTrd_Json_Print(item));
    return text ? std::string(text.get()) : std::string();
}

struct IntExCase {
    const char *json;  // a one-element array around the value
    // The return code of iTrd_Json_GetIntEx: 0 for read, 1 for refused.
    uint32_t ret;
    uint32_t out;
};

TEST(JsonGetIntEx, ValuesOfEveryKind) {
    // Strings read as decimal 32-bit values, signed or unsigned, with negatives wrapped: "-1"
    // gives 4294967295 and "-2147483648" gives 0x80000000; numbers are truncated (7.9 gives 7) and
    // -5 gives 2^32-5, which is 4294967291.
    const IntExCase cases[] = {
        {R"(["123"])", 0, 123},
        {R"(["+7"])", 0, 7},
        {R"(["-1"])", 0, 4294967295u},
        {R"(["-2147483648"])", 0, 0x80000000u},
        {R"(["-2147483649"])", 1, 0},
        {R"(["2147483647"])", 0, 2147483647u},
        // Unsigned settings are written with %u and must read back.
        {R"(["2147483648"])", 0, 2147483648u},
        {R"(["4294967295"])", 0, 4294967295u},
        {R"(["4294967296"])", 1, 0},
        {R"(["99999999999999999999999"])", 1, 0},
        {R"(["12a"])", 1, 0},
        {R"([" 12"])", 1, 0},
        {R"(["12 "])", 1, 0},
        {R"([""])", 1, 0},
        {R"(["-"])", 0, 0},
        {R"(["+"])", 0, 0},
        {R"(["--1"])", 1, 0},
        {R"(["0x10"])", 1, 0},
        {"[true]", 0, 1},
        {"[false]", 0, 0},
        {"[null]", 1, 0},
        {"[[1]]", 1, 0},
        {R"([{"a":1}])", 1, 0},
        {"[42]", 0, 42},
        {"[-5]", 0, 4294967291u},
        {"[7.9]", 0, 7},
        {"[4294967295]", 0, 4294967295u},
        {"[3000000000]", 0, 3000000000u},
        {"[4294967296]", 1, 0},
        {"[-2147483649]", 1, 0},
        {"[3000000000.5]", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        JsonPtr root(iTrd_Json_Parse(c.json));
        ASSERT_NE(root, nullptr);
        // A sentinel: each refused case expects 0, so a refused read always overwrites the output.
        uint32_t out = 0xDEADBEEF;
        EXPECT_EQ(iTrd_Json_GetIntEx(iTrd_Json_GetArrayItem(root.get(), 0), &out), c.ret);
        EXPECT_EQ(out, c.out);
    }
    uint32_t out = 0xDEADBEEF;
    // A null item is refused yet still clears the output.
    EXPECT_EQ(iTrd_Json_GetIntEx(nullptr, &out), 1u);
    EXPECT_EQ(out, 0u);
    JsonPtr one(iTrd_Json_Parse("1"));
    // A null output pointer is refused too.
    EXPECT_EQ(iTrd_Json_GetIntEx(one.get(), nullptr), 1u);
}

TEST(JsonGetInt, OnlyNumbersWithinTheSignedRange) {
    const struct {
        const char *json;
        uint32_t ret;
        int32_t out;
    } cases[] = {
        {"[5]", 0, 5}, {"[-2147483648]", 0, INT32_MIN}, {"[2147483647]", 0, INT32_MAX},
        {"[2147483648]", 1, -7}, {"[-2147483649]", 1, -7}, {"[1e300]", 1, -7},
        {"[2.9]", 0, 2}, {"[-2.9]", 0, -2}, {R"(["5"])", 1, -7}, {"[true]", 1, -7},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.json);
        JsonPtr root(iTrd_Json_Parse(c.json));
        // Unlike GetIntEx, a refused read here leaves the output at its sentinel, as every failing
        // row's -7 shows.
        int32_t out = -7;
        // Fractions truncate toward zero (2.9 gives 2, -2.9 gives -2); strings and booleans are
        // refused.
        EXPECT_EQ(iTrd_Json_GetInt(iTrd_Json_GetArrayItem(root.get(), 0), &out), c.ret);
        EXPECT_EQ(out, c.out);
    }
}

// Whole values print as integers (3e10 gives "30000000000", -0.0 gives "0"); others print with six
// decimals, as 2.5 gives "2.500000", or in exponent form, as 1e-7 and 1.5e9+0.5 show.
TEST(JsonCreateNumString, FollowsTheNumberTextRules) {
    const struct {
        double value;
        const char *text;
    } cases[] = {
        {0.0, "0"},           {-0.0, "0"},         {5.0, "5"},          {-42.0, "-42"},
        {2.5, "2.500000"},    {3e10, "30000000000"}, {1e-7, "1.000000e-07"},
        {2147483647.0, "2147483647"}, {4294967295.0, "4294967295"}, {1.5e9 + 0.5, "1.500000e+09"},
        {0.125, "0.125000"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text);
        JsonPtr item(iTrd_Json_CreateNumString(c.value));
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(iTrd_Json_ItemType(item.get()), EN_ITRD_JSON_STRING);
        const char *text = nullptr;
        ASSERT_EQ(iTrd_Json_GetString(item.get(), &text), 0u);
        EXPECT_STREQ(text, c.text);
        // A number item prints the same text, without the quotation marks.
        JsonPtr arr(iTrd_Json_CreateArray());
        // The array takes the new number, so deleting the array frees it as well.
        ASSERT_EQ(iTrd_Json_AddItemToArray(arr.get(), iTrd_Json_CreateNumber(c.value)), 0u);
        EXPECT_EQ(Print(arr.get()), std::string("[") + c.text + "]");
    }
}

// Printing leaves the tree as it was: numbers read back as numbers, a
// printed member leaves its siblings alone, and numbers JSON cannot spell
// print as null.
TEST(JsonPrint, NumbersPrintByTheTextRulesAndStayNumbers) {
    JsonPtr root(iTrd_Json_Parse(R"({"a":[0.5,{"b":-7}],"c":1e300})"));
    ASSERT_NE(root, nullptr);
    ITRD_JSON *a = iTrd_Json_GetObjectItem(root.get(), "a");
    // Printing a subtree prints only that subtree.
    EXPECT_EQ(Print(a), R"([0.500000,{"b":-7}])");
    EXPECT_EQ(Print(root.get()), R"({"a":[0.500000,{"b":-7}],"c":1.000000e+300})");
    // Printed twice with the same result: printing does not change the tree.
    EXPECT_EQ(Print(root.get()), R"({"a":[0.500000,{"b":-7}],"c":1.000000e+300})");
    double d = 0;
    EXPECT_EQ(iTrd_Json_ItemType(iTrd_Json_GetArrayItem(a, 0)), EN_ITRD_JSON_NUMBER);
    EXPECT_EQ(iTrd_Json_GetDouble(iTrd_Json_GetArrayItem(a, 0), &d), 0u);
    // After printing, the number is still a number with its exact value.
    EXPECT_EQ(d, 0.5);
    JsonPtr odd(iTrd_Json_CreateArray());
    // NaN and both infinities have no JSON spelling and print as null.
    for (double v : {NAN, INFINITY, -INFINITY}) iTrd_Json_AddItemToArray(odd.get(), iTrd_Json_CreateNumber(v));
    EXPECT_EQ(Print(odd.get()), "[null,null,null]");
}

TEST(JsonLookup, NamesMatchWithoutCaseAndTheFirstWins) {
    JsonPtr root(iTrd_Json_Parse(R"({"Name":"first","name":"second","Other":1})"));
    ASSERT_NE(root, nullptr);
    const char *text = nullptr;
    EXPECT_EQ(iTrd_Json_GetString(iTrd_Json_GetObjectItem(root.get(), "name"), &text), 0u);
    EXPECT_STREQ(text, "first");
    // Lookup ignores case and returns the same node that index 2 reaches, so object members are
    // also array items.
    EXPECT_EQ(iTrd_Json_GetObjectItem(root.get(), "OTHER"), iTrd_Json_GetArrayItem(root.get(), 2));
    // Names must match whole; a prefix does not match.
    EXPECT_EQ(iTrd_Json_GetObjectItem(root.get(), "nam"), nullptr);
    EXPECT_EQ(iTrd_Json_GetObjectItem(root.get(), nullptr), nullptr);
    EXPECT_EQ(iTrd_Json_GetObjectItem(nullptr, "name"), nullptr);

    // Deleting by name removes the first match only.
    EXPECT_EQ(iTrd_Json_DeleteItemFromObject(root.get(), "NAME"), 0u);
    EXPECT_EQ(iTrd_Json_GetString(iTrd_Json_GetObjectItem(root.get(), "name"), &text), 0u);
    EXPECT_STREQ(text, "second");
    // An absent name is not an error; two of the three members remain.
    EXPECT_EQ(iTrd_Json_DeleteItemFromObject(root.get(), "missing"), 0u);
    EXPECT_EQ(iTrd_Json_GetArraySize(root.get()), 2u);
}

TEST(JsonAccess, SiblingsNamesTypesAndNullSafety) {
    JsonPtr root(iTrd_Json_Parse(R"([1,"two",null,false,true,[],{}])"));
    ASSERT_NE(root, nullptr);
    const uint32_t types[] = {EN_ITRD_JSON_NUMBER, EN_ITRD_JSON_STRING, EN_ITRD_JSON_NULL, EN_ITRD_JSON_FALSE,
                              EN_ITRD_JSON_TRUE,   EN_ITRD_JSON_ARRAY,  EN_ITRD_JSON_OBJECT};
    ASSERT_EQ(iTrd_Json_GetArraySize(root.get()), 7u);
    ITRD_JSON *item = iTrd_Json_GetChild(root.get());
    // The first child has no previous sibling.
    EXPECT_EQ(iTrd_Json_GetPrev(item), nullptr);  // the first child has no previous sibling
    for (uint32_t t : types) {
        uint32_t got = 0;
        ASSERT_EQ(iTrd_Json_GetType(item, &got), 0u);
        EXPECT_EQ(got, t);
        // Preset to "x" so the check proves GetName writes null for an unnamed array item.
        const char *name = "x";
        EXPECT_EQ(iTrd_Json_GetName(item, &name), 0u);
        EXPECT_EQ(name, nullptr);
        ITRD_JSON *next = iTrd_Json_GetNext(item);
        if (next != nullptr) {
            // Siblings are linked both ways.
            EXPECT_EQ(iTrd_Json_GetPrev(next), item);
        }
        item = next;
    }
    // A null item gives the type 0xFFFF rather than a valid type.
    EXPECT_EQ(iTrd_Json_ItemType(nullptr), 0xFFFFu);
    // Indexes below zero or at the size give null.
    EXPECT_EQ(iTrd_Json_GetArrayItem(root.get(), -1), nullptr);
    EXPECT_EQ(iTrd_Json_GetArrayItem(root.get(), 7), nullptr);
    EXPECT_EQ(iTrd_Json_GetArraySize(nullptr), 0u);

    const char *text = "unchanged";
    EXPECT_EQ(iTrd_Json_GetString(iTrd_Json_GetArrayItem(root.get(), 0), &text), 1u);
    // A refused GetString still sets the text to an empty string.
    EXPECT_STREQ(text, "");
    double d = 0;
    EXPECT_EQ(iTrd_Json_GetDouble(iTrd_Json_GetArrayItem(root.get(), 0), &d), 0u);
    EXPECT_EQ(d, 1.0);
    // A string is not read as a double.
    EXPECT_EQ(iTrd_Json_GetDouble(iTrd_Json_GetArrayItem(root.get(), 1), &d), 1u);

    EXPECT_EQ(iTrd_Json_DeleteItemFromArray(root.get(), 1), 0u);
    // An index past the end deletes nothing but still returns 0; only a null container is refused.
    EXPECT_EQ(iTrd_Json_DeleteItemFromArray(root.get(), 99), 0u);
    EXPECT_EQ(iTrd_Json_DeleteItemFromArray(nullptr, 0), 1u);
    EXPECT_EQ(Print(root.get()), "[1,null,false,true,[],{}]");

    // The delete, free, print, create and get-type calls all accept a null without crashing.
    iTrd_Json_Delete(nullptr);
    iTrd_Json_Free(nullptr);
    EXPECT_EQ(iTrd_Json_Print(nullptr), nullptr);
    EXPECT_EQ(iTrd_Json_CreateString(nullptr), nullptr);
    EXPECT_EQ(iTrd_Json_GetType(root.get(), nullptr), 1u);
}

TEST(JsonBuild, TreesPrintCompactlyAndNamesRepeat) {
    JsonPtr obj(iTrd_Json_CreateObject());
    ASSERT_EQ(iTrd_Json_AddItemToObject(obj.get(), "n", iTrd_Json_CreateNumber(12)), 0u);
    ASSERT_EQ(iTrd_Json_AddItemToObject(obj.get(), "s", iTrd_Json_CreateString("a \"q\"\n")), 0u);
    // A repeated name adds a second member; the NumString value prints quoted.
    ASSERT_EQ(iTrd_Json_AddItemToObject(obj.get(), "n", iTrd_Json_CreateNumString(12)), 0u);
    ITRD_JSON *arr = iTrd_Json_CreateArray();
    // Any nonzero value makes a true item.
    ASSERT_EQ(iTrd_Json_AddItemToArray(arr, iTrd_Json_CreateBool(7)), 0u);
    ASSERT_EQ(iTrd_Json_AddItemToArray(arr, iTrd_Json_CreateFalse()), 0u);
    ASSERT_EQ(iTrd_Json_AddItemToArray(arr, iTrd_Json_CreateNull()), 0u);
    ASSERT_EQ(iTrd_Json_AddItemToArray(arr, iTrd_Json_CreateNumber(2.5)), 0u);
    ASSERT_EQ(iTrd_Json_AddItemToObject(obj.get(), "a", arr), 0u);
    // Quote and newline come out escaped, and members keep the order they were added in.
    EXPECT_EQ(Print(obj.get()), R"({"n":12,"s":"a \"q\"\n","n":"12","a":[true,false,null,2.500000]})");

    ITRD_JSON *orphan = iTrd_Json_CreateTrue();
    // A refused add returns 1 and leaves the item unowned.
    EXPECT_EQ(iTrd_Json_AddItemToObject(obj.get(), nullptr, orphan), 1u);
    EXPECT_EQ(iTrd_Json_AddItemToArray(nullptr, orphan), 1u);
    iTrd_Json_Delete(orphan);  // still the caller's after a refused add
}

TEST(JsonParse, FirstValueCountsAndIncompleteTextsFail) {
    // Leading white space is skipped and text after the first complete value is ignored.
    JsonPtr obj(iTrd_Json_Parse(R"(  {"a":1} trailing [[[ text)"));
    ASSERT_NE(obj, nullptr);
    EXPECT_EQ(Print(obj.get()), R"({"a":1})");
    // Empty, blank, truncated and partly spelled texts all give null.
    for (const char *bad : {"", "   ", "{", R"({"a":)", "[1,2", "nul"}) {
        SCOPED_TRACE(bad);
        EXPECT_EQ(iTrd_Json_Parse(bad), nullptr);
    }
    EXPECT_EQ(iTrd_Json_Parse(nullptr), nullptr);
}

// Wraps inner in depth brackets: Nested(2) is "[[1]]".
std::string Nested(uint32_t depth, const char *inner = "1") {
    return std::string(depth, '[') + inner + std::string(depth, ']');
}

// Bytes the library skips before the first value: a byte-order mark at the
// very start, then anything from 0x01 to 0x20. The nesting limit must hold
// whatever of these precede the first bracket.
const std::vector<std::string> &Prefixes() {
    // Each prefix is parsed on every case below, so the limit must hold after every skipped byte
    // and every mark.
    static const std::vector<std::string> prefixes = {
        "", " ", "\t", "\r\n", "\x01", "\x0c", "\x1f", " \x01 \x1f",
        "\xEF\xBB\xBF", "\xEF\xBB\xBF\x01", "\xEF\xBB\xBF \x0c\x1f\t",
        std::string("\x01\x02\x03\x04\x05\x06\x07\x08\x0b\x0e\x10\x11\x18\x1b\x1e"),
    };
    return prefixes;
}

TEST(JsonParse, NestingBeyondTheLimitIsRefusedWhateverPrecedesIt) {
    for (const std::string &prefix : Prefixes()) {
        SCOPED_TRACE(::testing::PrintToString(prefix));
        // The library does parse each prefix: the limit, not the prefix, refuses.
        JsonPtr ok(iTrd_Json_Parse((prefix + Nested(ITRD_JSON_MAX_DEPTH)).c_str()));
        EXPECT_NE(ok, nullptr);
        // One bracket past the limit is refused.
        EXPECT_EQ(iTrd_Json_Parse((prefix + Nested(ITRD_JSON_MAX_DEPTH + 1)).c_str()), nullptr);
        std::string objects;
        // Runs ITRD_JSON_MAX_DEPTH+1 times, one object level past the limit.
        for (uint32_t i = 0; i <= ITRD_JSON_MAX_DEPTH; ++i) objects += "{\"k\":";
        objects += "1" + std::string(ITRD_JSON_MAX_DEPTH + 1, '}');
        EXPECT_EQ(iTrd_Json_Parse((prefix + objects).c_str()), nullptr);
        // Mixed objects and arrays count together.
        std::string mixed;
        // Each step opens two levels and runs ITRD_JSON_MAX_DEPTH/2+1 times, so at least
        // ITRD_JSON_MAX_DEPTH+1 levels whether the limit is even or odd.
        for (uint32_t i = 0; i <= ITRD_JSON_MAX_DEPTH / 2; ++i) mixed += "{\"k\":[";
        EXPECT_EQ(iTrd_Json_Parse((prefix + mixed).c_str()), nullptr);
    }
    // Brackets inside strings do not nest, escaped quotes included.
    const std::string quoted = "\x01[\"" + std::string(500, '[') + "\\\"{\"]";
    JsonPtr str(iTrd_Json_Parse(quoted.c_str()));
    EXPECT_NE(str, nullptr);
    // A mark after other bytes is not skipped by the library: no value there.
    EXPECT_EQ(iTrd_Json_Parse(("\x01\xEF\xBB\xBF" + Nested(1)).c_str()), nullptr);
    // A scalar first value ignores deep text after it, as the library does.
    JsonPtr scalar(iTrd_Json_Parse(("\x01\"s\" " + Nested(ITRD_JSON_MAX_DEPTH + 1)).c_str()));
    ASSERT_NE(scalar, nullptr);
    EXPECT_EQ(iTrd_Json_ItemType(scalar.get()), EN_ITRD_JSON_STRING);
}

// A peer's text of 100,000 nested arrays behind each prefix, parsed on an SDK
// thread with the stack every SDK thread has.
struct DeepParse {
    std::string text;
    // Atomic because the SDK thread writes it and the test thread reads it.
    std::atomic<bool> refused{false};
};
// Stores only whether the parse was refused.
uint32_t ParseDeep(void *arg) {
    auto *job = static_cast<DeepParse *>(arg);
    job->refused = iTrd_Json_Parse(job->text.c_str()) == nullptr;
    return 0;
}

TEST(JsonParse, DeepTextOnAnSdkThreadIsRefusedWithoutACrash) {
    for (const std::string &prefix : Prefixes()) {
        SCOPED_TRACE(::testing::PrintToString(prefix));
        DeepParse job;
        job.text = prefix + Nested(100000);
        COS_THREAD th = nullptr;
        ASSERT_EQ(0u, Cos_ThreadCreate("json_deep", EN_COS_THREAD_PRIO_NORMAL, COS_THREAD_STACK_DEFAULT,
                                       &ParseDeep, &job, nullptr, &th));
        ASSERT_EQ(0u, Cos_ThreadDelete(th));
        EXPECT_TRUE(job.refused.load());
    }
}

// The same on a bare 64 KiB system thread, below any sanitizer's stack floor.
void *ParseDeepOnSmallStack(void *arg) {
    auto *text = static_cast<std::string *>(arg);
    return iTrd_Json_Parse(text->c_str());
}

TEST(JsonParse, DeepTextOnA64KiBStackIsRefusedWithoutACrash) {
    for (const std::string &prefix : Prefixes()) {
        SCOPED_TRACE(::testing::PrintToString(prefix));
        // 3000 levels, fewer than the SDK thread test, but enough to need a lot of a 64 KiB stack
        // without a depth limit.
        std::string deep = prefix + Nested(3000);
        pthread_attr_t attr;
        ASSERT_EQ(pthread_attr_init(&attr), 0);
        ASSERT_EQ(pthread_attr_setstacksize(&attr, 64 * 1024), 0);
        pthread_t th;
        ASSERT_EQ(pthread_create(&th, &attr, &ParseDeepOnSmallStack, &deep), 0);
        // Preset to non-null so the check shows the thread really returned null.
        void *result = reinterpret_cast<void *>(1);
        ASSERT_EQ(pthread_join(th, &result), 0);
        pthread_attr_destroy(&attr);
        EXPECT_EQ(result, nullptr);
    }
}

// The printed text has no white space between tokens, and jq reads the
// same tree from it as from the original text.
TEST(JsonPrint, CompactTextParsesToTheSameTreeWithJq) {
    // Texts with white space around every token, escapes, a non-ASCII letter, empty containers and
    // 32-bit extremes.
    const char *texts[] = {
        R"({ "cid" : "123456789012", "list" : [ 1 , 2.5 , -3e2 , true , false , null ],
             "nested" : { "name" : "a b\tc \u00e9 \"q\" \\ /", "empty" : {}, "none" : [ ] },
             "big" : 4294967295, "neg" : -2147483648 })",
        R"([ { "t" : 1, "i" : 2, "c" : { "x" : [ [ [ "deep" ] ] ] } } , "tail" ])",
    };
    CosTestDir dir;
    for (const char *text : texts) {
        JsonPtr root(iTrd_Json_Parse(text));
        ASSERT_NE(root, nullptr);
        const std::string printed = Print(root.get());
        // Walks the output, skipping the byte after each backslash inside strings so an escaped
        // quote does not end the string; any white space outside strings fails.
        bool inString = false;
        for (size_t i = 0; i < printed.size(); ++i) {
            const char c = printed[i];
            if (inString) {
                if (c == '\\') ++i;
                else if (c == '"') inString = false;
            } else if (c == '"') {
                inString = true;
            } else {
                EXPECT_FALSE(isspace(static_cast<unsigned char>(c))) << printed;
            }
        }
        std::ofstream(dir.Sub("orig.json")) << text;
        std::ofstream(dir.Sub("printed.json")) << printed;
        // jq -S sorts keys and -c prints compactly, so equal outputs mean equal trees, whatever
        // the spacing or key order.
        const auto a = CosRunTool("jq -S -c . " + dir.Sub("orig.json"));
        const auto b = CosRunTool("jq -S -c . " + dir.Sub("printed.json"));
        ASSERT_EQ(a.status, 0);
        ASSERT_EQ(b.status, 0);
        EXPECT_EQ(a.out, b.out);
    }
}

// Plain ints, since only the test thread parses and frees while the hooks are set.
int g_hookAllocs = 0;
int g_hookFrees = 0;
void *CountingMalloc(size_t n) {
    ++g_hookAllocs;
    return malloc(n);
}
void CountingFree(void *p) {
    ++g_hookFrees;
    free(p);
}

TEST(JsonHooks, BothFunctionsOrNothing) {
    g_hookAllocs = g_hookFrees = 0;                 // counted afresh on every repeat
    iTrd_Json_InitHooks(&CountingMalloc, nullptr);  // ignored
    JsonPtr a(iTrd_Json_CreateString("x"));
    // With one function missing, the hooks are not installed, so nothing was counted.
    EXPECT_EQ(g_hookAllocs, 0);
    a.reset();

    iTrd_Json_InitHooks(&CountingMalloc, &CountingFree);
    JsonPtr b(iTrd_Json_CreateString("x"));
    char *text = iTrd_Json_Print(b.get());
    b.reset();
    iTrd_Json_Free(text);
    EXPECT_GT(g_hookAllocs, 0);
    // Every allocation, for the tree and for the printed text, went back through the counting
    // free.
    EXPECT_EQ(g_hookAllocs, g_hookFrees);
    // Puts the standard allocator back for the tests that follow.
    iTrd_Json_InitHooks(&malloc, &free);
}

}  // namespace
