// Directories: listing, making, tree size and tree removal, with links to
// outside folders and dangling links in the tree. Sizes are checked against
// find(1).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "cos_file.h"
#include "cos_log_capture.h"
#include "cos_run_tool.h"
#include "cos_slot.h"
#include "cos_test_dir.h"

namespace {

// Writes n 'x' bytes, replacing any file already there.
void WriteBytes(const std::string &path, size_t n) { std::ofstream(path, std::ios::binary) << std::string(n, 'x'); }

// lstat does not follow links, so a dangling link counts as existing and a link is checked as
// itself.
bool Exists(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

// A tree with files at three levels, a link to a folder outside it and a
// dangling link:
//   tree/a (10)  tree/sub/b (5)  tree/sub/deep/c (1234)  tree/sub/deep/empty/
//   tree/out -> outside/   tree/sub/gone -> tree/nothing
struct Tree {
    // Declared before tree and outside, whose initializers call base.Sub, so it is built first.
    CosTestDir base;
    std::string tree = base.Sub("tree");
    std::string outside = base.Sub("outside");
    Tree() {
        mkdir(tree.c_str(), 0700);
        mkdir((tree + "/sub").c_str(), 0700);
        mkdir((tree + "/sub/deep").c_str(), 0700);
        mkdir((tree + "/sub/deep/empty").c_str(), 0700);
        WriteBytes(tree + "/a", 10);
        WriteBytes(tree + "/sub/b", 5);
        WriteBytes(tree + "/sub/deep/c", 1234);
        mkdir(outside.c_str(), 0700);
        WriteBytes(outside + "/keep", 777);
        EXPECT_EQ(0, symlink(outside.c_str(), (tree + "/out").c_str()));
        EXPECT_EQ(0, symlink((tree + "/nothing").c_str(), (tree + "/sub/gone").c_str()));
    }
};

// Reads until Cos_DirRead stops returning 0, then reads once more to check it still returns 1 at
// the end. When types is given, it collects each entry's ucFileType.
std::set<std::string> ListNames(const std::string &path, std::set<uint8_t> *types = nullptr) {
    std::set<std::string> names;
    COS_DIR dir = nullptr;
    EXPECT_EQ(0u, Cos_DirOpen(path.c_str(), &dir));
    char name[COS_FILE_NAME_LEN];
    stru_COS_FILE_INFO info{};
    while (Cos_DirRead(dir, name, sizeof(name), &info) == 0) {
        names.insert(name);
        if (types != nullptr) types->insert(info.ucFileType);
    }
    EXPECT_EQ(1u, Cos_DirRead(dir, name, sizeof(name), &info));  // still at the end
    EXPECT_EQ(0u, Cos_DirClose(dir));
    return names;
}

TEST(CosDir, ListingSkipsDotsAndShowsLinksAsLinks) {
    Tree t;
    std::set<uint8_t> types;
    // "." and ".." never appear, and the link "out" is reported as a link, not as the folder it
    // points to.
    EXPECT_EQ((std::set<std::string>{"a", "sub", "out"}), ListNames(t.tree, &types));
    EXPECT_EQ((std::set<uint8_t>{EN_COS_FILE_TYPE_REG, EN_COS_FILE_TYPE_DIR, EN_COS_FILE_TYPE_LNK}), types);
    types.clear();
    EXPECT_EQ((std::set<std::string>{"b", "deep", "gone"}), ListNames(t.tree + "/sub", &types));
    EXPECT_TRUE(types.count(EN_COS_FILE_TYPE_LNK));  // the dangling link is listed, and the rest too
    EXPECT_TRUE(ListNames(t.tree + "/sub/deep/empty").empty());
}

// After the first read, one of the two unread files is removed. The rest of the listing must then
// hold only the last file, so an entry gone since the listing was taken is skipped without ending
// the loop early.
TEST(CosDir, AnEntryRemovedDuringTheListingIsSkipped) {
    CosTestDir d;
    for (const char *n : {"f1", "f2", "f3"}) WriteBytes(d.Sub(n), 1);
    COS_DIR dir = nullptr;
    ASSERT_EQ(0u, Cos_DirOpen(d.path().c_str(), &dir));
    char name[COS_FILE_NAME_LEN];
    stru_COS_FILE_INFO info{};
    ASSERT_EQ(0u, Cos_DirRead(dir, name, sizeof(name), &info));  // the listing is read now
    std::set<std::string> rest = {"f1", "f2", "f3"};
    rest.erase(name);
    const std::string removed = *rest.begin();
    ASSERT_EQ(0, unlink(d.Sub(removed).c_str()));
    rest.erase(removed);
    std::set<std::string> seen;
    while (Cos_DirRead(dir, name, sizeof(name), &info) == 0) seen.insert(name);
    Cos_DirClose(dir);
    EXPECT_EQ(rest, seen);
}

// An 8-byte buffer holds 7 characters and a 0, so "short" fits. The 18-character name is skipped,
// not cut, and it is logged.
TEST(CosDir, NamesThatDoNotFitAreSkippedNotCut) {
    CosTestDir d;
    WriteBytes(d.Sub("short"), 1);
    WriteBytes(d.Sub("a_rather_long_name"), 1);
    CosLogCapture log;
    COS_DIR dir = nullptr;
    ASSERT_EQ(0u, Cos_DirOpen(d.path().c_str(), &dir));
    char name[8];
    stru_COS_FILE_INFO info{};
    std::set<std::string> seen;
    while (Cos_DirRead(dir, name, sizeof(name), &info) == 0) seen.insert(name);
    Cos_DirClose(dir);
    EXPECT_EQ((std::set<std::string>{"short"}), seen);
    EXPECT_TRUE(log.Has("a_rather_long_name"));
}

TEST(CosDir, PathsThatDoNotFitAreRefused) {
    CosTestDir d;
    std::string deep = d.path();
    // Each step adds 41 characters until the path is at least 300 long. Every level is made with
    // mkdir, so only the path length is at issue.
    while (deep.size() < 300) {
        deep += "/" + std::string(40, 'd');
        ASSERT_EQ(0, mkdir(deep.c_str(), 0700));
    }
    WriteBytes(deep + "/f", 3);
    CosLogCapture log;
    COS_DIR dir = nullptr;
    EXPECT_EQ(1u, Cos_DirOpen(deep.c_str(), &dir));
    EXPECT_EQ(nullptr, dir);
    EXPECT_TRUE(log.Has("opendir pucDirName:" + deep));
    // The part of the tree that cannot be named is left, and so is reported.
    EXPECT_EQ(1u, Cos_DirRecurRmv(d.Sub(std::string(40, 'd')).c_str()));
    EXPECT_TRUE(Exists(deep + "/f"));
}

// USR makes mode 700. A second make with ALL on the existing folder returns 0 and changes neither
// its mode nor its content. A missing parent gives 1 and a log line, and removing a non-empty
// folder directly gives 1.
TEST(CosDir, MakeOneLevel) {
    CosTestDir d;
    const std::string sub = d.Sub("sub");
    EXPECT_EQ(0u, Cos_DirMake(sub.c_str(), EN_COS_FILE_PERM_USR));
    EXPECT_EQ("700", CosRunTool("stat -c %a " + sub).out);
    WriteBytes(sub + "/f", 1);
    EXPECT_EQ(0u, Cos_DirMake(sub.c_str(), EN_COS_FILE_PERM_ALL));  // already there: untouched
    EXPECT_EQ("700", CosRunTool("stat -c %a " + sub).out);
    EXPECT_TRUE(Exists(sub + "/f"));
    CosLogCapture log;
    const std::string orphan = d.Sub("no/parent");
    EXPECT_EQ(1u, Cos_DirMake(orphan.c_str(), EN_COS_FILE_PERM_ALL));
    EXPECT_TRUE(log.Has("mkdir pucDirName:" + orphan));
    EXPECT_EQ(1u, Cos_DirRmv(sub.c_str()));  // not empty
    EXPECT_TRUE(log.Has("rmdir pucDirName:" + sub));
}

// find counts only regular files, so neither the link to outside nor the dangling link adds
// anything: 10 + 5 + 1234 = 1249. A file, a missing path, the empty string and null all give 0.
TEST(CosDir, SizeEqualsTheSumOfTheRegularFiles) {
    Tree t;
    const std::string sum =
        CosRunTool("find " + t.tree + " -type f -printf '%s\\n' | awk '{s+=$1} END {print s+0}'").out;
    EXPECT_EQ(std::strtoull(sum.c_str(), nullptr, 10), Cos_DirSize(t.tree.c_str()));
    EXPECT_EQ(10u + 5u + 1234u, Cos_DirSize(t.tree.c_str()));
    EXPECT_EQ(0u, Cos_DirSize((t.tree + "/a").c_str()));
    EXPECT_EQ(0u, Cos_DirSize(t.base.Sub("missing").c_str()));
    EXPECT_EQ(0u, Cos_DirSize(""));
    EXPECT_EQ(0u, Cos_DirSize(nullptr));
}

// Removing the tree deletes the link out but not the folder it points to, whose 777-byte file
// remains.
TEST(CosDir, RecursiveRemovalKeepsWhatLinksPointTo) {
    Tree t;
    EXPECT_EQ(0u, Cos_DirRecurRmv(t.tree.c_str()));
    EXPECT_FALSE(Exists(t.tree));
    EXPECT_TRUE(Exists(t.outside + "/keep"));
    EXPECT_EQ(777u, Cos_DirSize(t.outside.c_str()));
}

// A regular file, a missing path and the empty string each return 0 and remove nothing.
TEST(CosDir, RecursiveRemovalOfWhatIsNoDirectoryRemovesNothing) {
    Tree t;
    const std::string file = t.tree + "/a";
    EXPECT_EQ(0u, Cos_DirRecurRmv(file.c_str()));
    EXPECT_TRUE(Exists(file));
    EXPECT_EQ(0u, Cos_DirRecurRmv(t.base.Sub("missing").c_str()));
    EXPECT_EQ(0u, Cos_DirRecurRmv(""));
}

// Refuses to remove any file named "c".
uint32_t (*g_realRmv)(const char *) = nullptr;
// Fails with 1 for any path ending in "/c", so only tree/sub/deep/c is kept; every other remove
// goes to the original function.
uint32_t RmvAllButC(const char *path) {
    const std::string p(path);
    return p.size() >= 2 && p.compare(p.size() - 2, 2, "/c") == 0 ? 1u : g_realRmv(path);
}

TEST(CosDir, RecursiveRemovalReportsATreeItCouldNotRemove) {
    Tree t;
    // Puts RmvAllButC in the remove slot of the file function table for the slot's lifetime; old()
    // is the function it replaced.
    CosSlot slot(Cos_GetFileFuns().pfunFileRmv, &RmvAllButC);
    g_realRmv = slot.old();
    // The failure is reported with 1, yet removal went on: a and the link out are gone, while c
    // and the folders above it stay.
    EXPECT_EQ(1u, Cos_DirRecurRmv(t.tree.c_str()));
    EXPECT_TRUE(Exists(t.tree + "/sub/deep/c"));
    EXPECT_FALSE(Exists(t.tree + "/a"));
    EXPECT_FALSE(Exists(t.tree + "/out"));
    EXPECT_TRUE(Exists(t.outside + "/keep"));
}

}  // namespace
