// Single files: open modes, handle operations, argument checks and the
// whole-file helpers, read back with real tools (cmp, md5sum, stat).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "cos_file.h"
#include "cos_log_capture.h"
#include "cos_run_tool.h"
#include "cos_slot.h"
#include "cos_test_dir.h"

namespace {

// Writes the text in binary mode, replacing any earlier content.
void WriteText(const std::string &path, const std::string &text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Returns the whole file as bytes; a missing file gives an empty string.
std::string ReadText(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// stat follows links, so a link counts only when its target exists.
bool Exists(const std::string &path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

// What an open with the flags allows, seen through the handle.
struct OpenCase {
    // Flag bits passed to Cos_FileOpen as given; the trailing comments of the table name the stdio
    // mode each one acts as.
    uint32_t flags;
    bool opensMissing;  // creates a missing file
    bool canRead;
    bool canWrite;
    // The existing content is gone as soon as the file is opened.
    bool truncates;
    bool appends;       // a write after seeking to the start still lands at the end
};

class FileOpenModes : public ::testing::TestWithParam<OpenCase> {};

// Each case first opens a missing name, then a file holding "abc". It reads up to 8 bytes, seeks
// to 0, writes one "Z" and compares the file with what the mode should leave.
TEST_P(FileOpenModes, FlagsMapToTheStdioMode) {
    const OpenCase c = GetParam();
    CosTestDir dir;
    const std::string missing = dir.Sub("missing");
    // A non-null sentinel, so a failed open must set the handle to null.
    COS_FILE h = reinterpret_cast<COS_FILE>(1);
    EXPECT_EQ(c.opensMissing ? 0u : 1u, Cos_FileOpen(missing.c_str(), c.flags, &h));
    if (c.opensMissing) {
        EXPECT_TRUE(Exists(missing));
        Cos_FileClose(h);
    } else {
        EXPECT_EQ(nullptr, h);
        EXPECT_FALSE(Exists(missing));
    }

    const std::string path = dir.Sub("f");
    WriteText(path, "abc");
    ASSERT_EQ(0u, Cos_FileOpen(path.c_str(), c.flags, &h));
    char buf[8] = {};
    uint32_t len = sizeof(buf);
    // The return code is not checked; len alone shows how much came back, 3 or 0.
    Cos_FileRead(h, buf, &len);
    EXPECT_EQ(c.canRead && !c.truncates ? 3u : 0u, len);
    ASSERT_EQ(0u, Cos_FileSeek(h, EN_COS_FILE_SEEK_SET, 0));
    len = 1;
    EXPECT_EQ(c.canWrite ? 0u : 1u, Cos_FileWrite(h, "Z", &len));
    Cos_FileClose(h);

    std::string want = c.truncates ? "" : "abc";
    // r+b overwrites the first byte to give "Zbc"; ab and a+b append despite the seek, giving
    // "abcZ"; wb and w+b truncate, giving "Z".
    if (c.canWrite) want = c.appends ? want + "Z" : "Z" + (want.empty() ? "" : want.substr(1));
    EXPECT_EQ(want, ReadText(path));
}

INSTANTIATE_TEST_SUITE_P(Table, FileOpenModes,
                         ::testing::Values(OpenCase{0x21, false, true, false, false, false},   // rb
                                           OpenCase{0x22, true, false, true, true, false},     // wb
                                           OpenCase{0x23, false, true, true, false, false},    // r+b
                                           OpenCase{0x24, true, false, true, true, false},     // wb
                                           OpenCase{0x26, true, false, true, true, false},     // wb
                                           OpenCase{0x28, true, false, true, false, true},     // ab
                                           OpenCase{0x29, true, true, true, false, true},      // a+b
                                           OpenCase{0x2E, true, false, true, false, true},     // ab
                                           OpenCase{0x30, true, true, true, true, false},      // w+b
                                           OpenCase{0x25, true, true, true, true, false}));    // w+b

// 0x20 and 0 carry no mode, so even an existing file is not opened: the call returns 1 and sets
// the handle to null.
TEST(CosFile, FlagsWithoutAModeOpenNothing) {
    CosTestDir dir;
    const std::string path = dir.Sub("f");
    WriteText(path, "abc");
    for (uint32_t flags : {0x20u, 0x00u}) {
        COS_FILE h = reinterpret_cast<COS_FILE>(1);
        EXPECT_EQ(1u, Cos_FileOpen(path.c_str(), flags, &h)) << flags;
        EXPECT_EQ(nullptr, h);
    }
}

// Files made by a creating open, by Cos_FileSave and by Cos_FileWriteAppend all get mode 600.
TEST(CosFile, NewFilesAreOwnerOnly) {
    CosTestDir dir;
    const std::string opened = dir.Sub("opened"), saved = dir.Sub("saved"), appended = dir.Sub("appended");
    COS_FILE h = nullptr;
    ASSERT_EQ(0u, Cos_FileOpen(opened.c_str(), 0x24, &h));
    Cos_FileClose(h);
    ASSERT_EQ(0u, Cos_FileSave(saved.c_str(), "x", 1));
    uint32_t len = 1;
    ASSERT_EQ(0u, Cos_FileWriteAppend(appended.c_str(), "x", &len));
    for (const auto &p : {opened, saved, appended}) EXPECT_EQ("600", CosRunTool("stat -c %a " + p).out) << p;
}

// Reading the size leaves the position at 123. A read of 2000 then gets 1000 - 123 = 877 bytes and
// still returns 0; only after that does Cos_FileEof report 1.
TEST(CosFile, SizeKeepsThePosition) {
    CosTestDir dir;
    const std::string path = dir.Sub("f");
    WriteText(path, std::string(1000, 'q'));
    COS_FILE h = nullptr;
    ASSERT_EQ(0u, Cos_FileOpen(path.c_str(), 0x21, &h));
    ASSERT_EQ(0u, Cos_FileSeek(h, EN_COS_FILE_SEEK_SET, 123));
    uint32_t size = 0, pos = 0;
    EXPECT_EQ(0u, Cos_FileSize(h, &size));
    EXPECT_EQ(1000u, size);
    EXPECT_EQ(0u, Cos_FileTell(h, &pos));
    EXPECT_EQ(123u, pos);
    EXPECT_EQ(0u, Cos_FileEof(h));
    char buf[2000];
    uint32_t len = sizeof(buf);
    EXPECT_EQ(0u, Cos_FileRead(h, buf, &len));  // a short read at the end is no error
    EXPECT_EQ(877u, len);
    EXPECT_EQ(1u, Cos_FileEof(h));
    Cos_FileClose(h);
}

// Buffered bytes that cannot be written out at close make the close fail.
TEST(CosFile, CloseReportsBytesThatCouldNotBeWritten) {
    COS_FILE h = nullptr;
    // /dev/full opens for writing, but every write that reaches the device fails for lack of
    // space.
    ASSERT_EQ(0u, Cos_FileOpen("/dev/full", 0x22, &h));
    const char data[100] = {};
    uint32_t len = sizeof(data);
    ASSERT_EQ(0u, Cos_FileWrite(h, data, &len));  // still in the stream's buffer
    EXPECT_EQ(1u, Cos_FileClose(h));
}

TEST(CosFile, SeekWithABadWhenceIsRefusedQuietly) {
    CosTestDir dir;
    const std::string path = dir.Sub("f");
    WriteText(path, "abc");
    COS_FILE h = nullptr;
    ASSERT_EQ(0u, Cos_FileOpen(path.c_str(), 0x21, &h));
    CosLogCapture log;
    // Whence 3 is refused with 2 and logs nothing, while a negative offset fails with 1 and is
    // logged with both values.
    EXPECT_EQ(2u, Cos_FileSeek(h, 3, 0));
    EXPECT_TRUE(log.Lines().empty());
    EXPECT_EQ(1u, Cos_FileSeek(h, EN_COS_FILE_SEEK_SET, -5));
    EXPECT_TRUE(log.Has("seekfile usFlag :0,uiOffSet:-5"));
    Cos_FileClose(h);
}

// The three ways a NULL argument is answered.
TEST(CosFile, NullArguments) {
    CosLogCapture log;
    COS_FILE h = nullptr;
    char buf[4];
    uint32_t len = 1, u32 = 0;
    uint64_t u64 = 0;
    stru_COS_FILE_INFO info{};
    unsigned char *data = nullptr;
    struct Case {
        const char *what;
        uint32_t got;
        uint32_t want;
        const char *logged;  // NULL: nothing logged
    };
    // Every call runs while the array is built, so the log already holds all messages when the
    // loop checks them. The handle 1 given to Size and DirRead is never a real one; those cases
    // answer 2 from the null output argument. Cos_FileEof answers a null handle with 0 yet still
    // logs it.
    const Case cases[] = {
        {"Stat", Cos_FileStat(nullptr, &info), 2, "(_VOID *)(pucFileName)"},
        {"StatInfo", Cos_FileStat("/", nullptr), 2, "(_VOID *)(pstInfo)"},
        {"Rmv", Cos_FileRmv(nullptr), 2, "(_VOID *)(pucFileName)"},
        {"Rename", Cos_FileRename("a", nullptr), 2, "(_VOID *)(pucNewName)"},
        {"Read", Cos_FileRead(nullptr, buf, &len), 2, "(_VOID *)(hFile)"},
        {"Size", Cos_FileSize(reinterpret_cast<COS_FILE>(1), nullptr), 2, "(_VOID *)(puiSize)"},
        {"Seek", Cos_FileSeek(nullptr, 0, 0), 2, "(_VOID *)(hFile)"},
        {"Tell", Cos_FileTell(nullptr, &u32), 2, "(_VOID *)(hFile)"},
        {"TrunCate", Cos_FileTrunCate(nullptr, 0), 2, "(_VOID *)(pucFileName)"},
        {"Truncate", Cos_FileTruncate(nullptr), 2, "(_VOID *)(pucFileName)"},
        {"DirOpen", Cos_DirOpen("/", nullptr), 2, "(_VOID *)(phOutDir)"},
        {"DirClose", Cos_DirClose(nullptr), 2, "(_VOID *)(hDir)"},
        {"DirRead", Cos_DirRead(reinterpret_cast<COS_DIR>(1), buf, 4, nullptr), 2, "(_VOID *)(pstInfo)"},
        {"DirRmv", Cos_DirRmv(nullptr), 2, "(_VOID *)(pucDirName)"},
        {"Load", Cos_FileLoad("x", &data, nullptr), 2, "(_VOID *)(puiLen)"},
        {"WriteEx", Cos_FileWriteEx("x", nullptr, &len, 0), 2, "(_VOID *)(pvBuf)"},
        {"ReadEx", Cos_FileReadEx(nullptr, buf, &len, 0), 2, "(_VOID *)(pucFileName)"},
        {"Append", Cos_FileWriteAppend("x", buf, nullptr), 2, "(_VOID *)(puiLen)"},
        {"RecurRmv", Cos_DirRecurRmv(nullptr), 2, "(_VOID *)(pucDirName)"},
        {"DiskSize", Cos_GetDiskSize("/", nullptr, &u64), 2, "(_VOID *)(pullFreeMb)"},
        {"Eof", Cos_FileEof(nullptr), 0, "(_VOID *)(hFile)"},
        {"Open", Cos_FileOpen(nullptr, 0x21, &h), 1, nullptr},
        {"OpenOut", Cos_FileOpen("x", 0x21, nullptr), 1, nullptr},
        {"Close", Cos_FileClose(nullptr), 1, nullptr},
        {"Write", Cos_FileWrite(nullptr, buf, &len), 1, nullptr},
        {"Flush", Cos_FileFlush(nullptr), 1, nullptr},
        {"Save", Cos_FileSave(nullptr, buf, 1), 1, nullptr},
        {"SaveEmpty", Cos_FileSave("x", buf, 0), 1, nullptr},
        {"DirMake", Cos_DirMake(nullptr, 511), 1, nullptr},
        {"DirMakeEmpty", Cos_DirMake("", 511), 1, nullptr},
        {"DiskSizePath", Cos_GetDiskSize("", &u64, &u64), 1, nullptr},
    };
    // logged counts the cases that expect a message. The totals of "inparam err" and "== COS_NULL"
    // must equal it, so the cases answering 1 log neither phrase and no case logs twice.
    size_t logged = 0;
    for (const Case &c : cases) {
        EXPECT_EQ(c.want, c.got) << c.what;
        if (c.logged != nullptr) {
            EXPECT_TRUE(log.Has(c.logged)) << c.what;
            ++logged;
        }
    }
    EXPECT_EQ(logged, log.Count("inparam err"));
    EXPECT_EQ(logged, log.Count("== COS_NULL"));
}

TEST(CosFile, EmptySlotsFail) {
    // Puts null functions in the open and stat slots; the casts give nullptr the slot's pointer
    // type.
    CosSlot open(Cos_GetFileFuns().pfunFileOpen, static_cast<uint32_t (*)(const char *, uint32_t, COS_FILE *)>(nullptr));
    CosSlot stat(Cos_GetFileFuns().pfunFileStat, static_cast<uint32_t (*)(const char *, stru_COS_FILE_INFO *)>(nullptr));
    COS_FILE h = nullptr;
    stru_COS_FILE_INFO info{};
    // With these slots empty, even "/" is not opened or stat'ed, is not seen as a folder, and has
    // size 0.
    EXPECT_EQ(1u, Cos_FileOpen("/", 0x21, &h));
    EXPECT_EQ(1u, Cos_FileStat("/", &info));
    EXPECT_EQ(0u, Cos_DirIsExist("/"));
    EXPECT_EQ(0u, Cos_DirSize("/"));
}

// An empty file is refused like a missing one: it gives 1, a null buffer and a length of 0.
TEST(CosFile, LoadEmptyAndNonEmptyFiles) {
    CosTestDir dir;
    const std::string empty = dir.Sub("empty"), full = dir.Sub("full");
    WriteText(empty, "");
    WriteText(full, std::string("a\0b", 3));
    // Sentinels, so the test sees both outputs reset on failure.
    unsigned char *buf = reinterpret_cast<unsigned char *>(1);
    uint32_t len = 7;
    EXPECT_EQ(1u, Cos_FileLoad(empty.c_str(), &buf, &len));
    EXPECT_EQ(nullptr, buf);
    EXPECT_EQ(0u, len);
    {
        CosLogCapture log;
        EXPECT_EQ(1u, Cos_FileLoad(dir.Sub("missing").c_str(), &buf, &len));
        EXPECT_TRUE(log.Has("file open pucFileName:" + dir.Sub("missing")));
    }
    ASSERT_EQ(0u, Cos_FileLoad(full.c_str(), &buf, &len));
    ASSERT_EQ(3u, len);
    // The comparison reads 4 bytes: the 3 loaded and the 0 the loader adds behind them, so the
    // buffer holds len + 1 bytes.
    EXPECT_EQ(0, memcmp(buf, "a\0b\0", 4));  // one 0 byte behind the data
    free(buf);
}

// A file past 4 GiB (sparse, so it costs no disk): sizes never wrap to a
// small number, and a load refuses it instead of handing out a piece.
TEST(CosFile, FilesBeyond32BitSizesAreNotWrapped) {
    CosTestDir dir;
    const std::string big = dir.Sub("big");
    WriteText(big, "");
    // Sets the size to 2^32 + 10 bytes, which would read as 10 if cut to 32 bits.
    ASSERT_EQ(0, truncate(big.c_str(), (off_t{1} << 32) + 10));
    stru_COS_FILE_INFO info{};
    ASSERT_EQ(0u, Cos_FileStat(big.c_str(), &info));
    // Stat caps the size at UINT32_MAX rather than wrapping it.
    EXPECT_EQ(UINT32_MAX, info.uiSize);
    COS_FILE h = nullptr;
    ASSERT_EQ(0u, Cos_FileOpen(big.c_str(), EN_COS_FILE_FLAG_RD | EN_COS_FILE_FLAG_BIN, &h));
    uint32_t size = 7;
    // Cos_FileSize fails with 1 and writes 0, while Cos_FileTell below also fails but leaves its
    // output alone.
    EXPECT_EQ(1u, Cos_FileSize(h, &size));
    EXPECT_EQ(0u, size);
    ASSERT_EQ(0u, Cos_FileSeek(h, EN_COS_FILE_SEEK_END, 0));
    uint32_t pos = 7;
    EXPECT_EQ(1u, Cos_FileTell(h, &pos));
    EXPECT_EQ(7u, pos);  // out untouched on failure
    Cos_FileClose(h);
    unsigned char *buf = nullptr;
    uint32_t len = 0;
    EXPECT_EQ(1u, Cos_FileLoad(big.c_str(), &buf, &len));
    EXPECT_EQ(nullptr, buf);
    EXPECT_EQ(0u, len);
}

TEST(CosFile, SaveThenLoadRandomBinariesCompareEqual) {
    CosTestDir dir;
    std::mt19937 rng(7);
    // Sizes on both sides of 4096, plus one of 300001 bytes. Each is saved, compared with cmp,
    // loaded and compared again.
    for (size_t size : {1u, 4095u, 4096u, 300001u}) {
        std::vector<unsigned char> data(size);
        for (auto &b : data) b = static_cast<unsigned char>(rng());
        const std::string ref = dir.Sub("ref"), saved = dir.Sub("saved"), back = dir.Sub("back");
        std::ofstream(ref, std::ios::binary).write(reinterpret_cast<const char *>(data.data()), data.size());
        ASSERT_EQ(0u, Cos_FileSave(saved.c_str(), data.data(), static_cast<uint32_t>(size)));
        // cmp exits 0 only when both files hold the same bytes.
        EXPECT_EQ(0, CosRunTool("cmp " + ref + " " + saved).status) << size;
        unsigned char *buf = nullptr;
        uint32_t len = 0;
        ASSERT_EQ(0u, Cos_FileLoad(saved.c_str(), &buf, &len));
        std::ofstream(back, std::ios::binary).write(reinterpret_cast<const char *>(buf), len);
        free(buf);
        EXPECT_EQ(0, CosRunTool("cmp " + ref + " " + back).status) << size;
    }
    // ls lists the names sorted, one per line, so any temporary left by the saves would add a
    // name.
    EXPECT_EQ("back\nref\nsaved", CosRunTool("ls " + dir.path()).out);  // no temporary left behind
}

TEST(CosFile, SaveOverAnExistingFileReplacesIt) {
    CosTestDir dir;
    const std::string path = dir.Sub("f");
    WriteText(path, "a much longer old content");
    ASSERT_EQ(0u, Cos_FileSave(path.c_str(), "new", 3));
    EXPECT_EQ("new", ReadText(path));
    // A zero length is refused with 1, and the old file is left as it was.
    EXPECT_EQ(1u, Cos_FileSave(path.c_str(), "zzz", 0));
    EXPECT_EQ("new", ReadText(path));
}

// Writes half of what is asked and reports the short write.
uint32_t (*g_realWrite)(COS_FILE, const void *, uint32_t *) = nullptr;
// Halves the request through the real write, for example 100000 to 50000, and reports that short
// count with 1.
uint32_t HalfWrite(COS_FILE h, const void *buf, uint32_t *len) {
    uint32_t half = *len / 2;
    g_realWrite(h, buf, &half);
    *len = half;
    return 1;
}
// Always reports a failed rename, so the save cannot put its temporary in place.
uint32_t FailRename(const char *, const char *) { return 1; }

// Both a short write and a failed rename make the save return 1 with the old bytes unchanged, as
// md5sum shows. Afterwards the folder holds only f, so the temporary is removed on either failure.
TEST(CosFile, FailedSaveKeepsTheOldFile) {
    CosTestDir dir;
    const std::string path = dir.Sub("f");
    WriteText(path, "the good old file\n");
    const std::string before = CosRunTool("md5sum < " + path).out;
    std::vector<unsigned char> data(100000, 0x5A);
    {
        // The braces end each swap before the next check runs.
        CosSlot slot(Cos_GetFileFuns().pfunFileWrite, &HalfWrite);
        g_realWrite = slot.old();
        EXPECT_EQ(1u, Cos_FileSave(path.c_str(), data.data(), static_cast<uint32_t>(data.size())));
    }
    EXPECT_EQ(before, CosRunTool("md5sum < " + path).out);
    {
        CosSlot slot(Cos_GetFileFuns().pfunFileRename, &FailRename);
        EXPECT_EQ(1u, Cos_FileSave(path.c_str(), data.data(), 10));
    }
    EXPECT_EQ(before, CosRunTool("md5sum < " + path).out);
    EXPECT_EQ("f", CosRunTool("ls " + dir.path()).out);
}

// Names in the folder that are temporaries of "f".
std::vector<std::string> Temporaries(const std::string &dir) {
    std::vector<std::string> names;
    std::istringstream ls(CosRunTool("ls -A " + dir).out);
    // rfind from position 0 matches only at the start, so this keeps names beginning with "f.tmp".
    for (std::string n; std::getline(ls, n);)
        if (n.rfind("f.tmp", 0) == 0) names.push_back(n);
    // In byte order: ls sorts by the locale, and process ids differ in length.
    std::sort(names.begin(), names.end());
    return names;
}

// An attacker who wins the race plants a link at the very name the save is
// about to create: the open is refused (logged once), the save takes another
// name, and the file outside is never written.
std::string g_outside;
bool g_planted = false;  // set by the test: each run plants once
uint32_t (*g_realOpen)(const char *, uint32_t, COS_FILE *) = nullptr;
// On the first open of a name containing ".tmp", makes that name a link to g_outside just before
// the real open. The save therefore finds its temporary name already taken.
uint32_t PlantLinkFirst(const char *path, uint32_t flags, COS_FILE *out) {
    if (!g_planted && strstr(path, ".tmp") != nullptr) {
        g_planted = true;
        symlink(g_outside.c_str(), path);
    }
    return g_realOpen(path, flags, out);
}

TEST(CosFile, SaveNeverFollowsALinkAtItsTemporaryName) {
    CosTestDir dir, elsewhere;
    const std::string path = dir.Sub("f");
    g_outside = elsewhere.Sub("victim");
    WriteText(g_outside, "outside, must stay\n");
    CosLogCapture cap;
    g_planted = false;
    {
        CosSlot slot(Cos_GetFileFuns().pfunFileOpen, &PlantLinkFirst);
        g_realOpen = slot.old();
        ASSERT_EQ(0u, Cos_FileSave(path.c_str(), "saved", 5));
    }
    EXPECT_EQ("outside, must stay\n", ReadText(g_outside));
    EXPECT_EQ("saved", ReadText(path));
    EXPECT_EQ(1u, cap.Count("refused: the name exists"));
    EXPECT_TRUE(Temporaries(dir.path()).empty());  // the planted link is gone too
    // The saved file is owner-only, like any new file.
    EXPECT_EQ("600", CosRunTool("stat -c %a " + path).out);

    // A plain open with the no-follow flag refuses a link, once logged.
    const std::string link = dir.Sub("link");
    ASSERT_EQ(0, symlink(g_outside.c_str(), link.c_str()));
    COS_FILE h = nullptr;
    cap.Clear();
    // Even with CREATE_RW, NOFOLLOW makes the open of a link fail with 1 and leaves its target as
    // it was.
    EXPECT_EQ(1u, Cos_FileOpen(link.c_str(), EN_COS_FILE_FLAG_CREATE_RW | EN_COS_FILE_FLAG_NOFOLLOW, &h));
    EXPECT_EQ(1u, cap.Count("refused: it is a link"));
    EXPECT_EQ("outside, must stay\n", ReadText(g_outside));
    // A folder given as a link is the caller's choice: followed.
    const std::string folderLink = dir.Sub("via");
    ASSERT_EQ(0, symlink(elsewhere.path().c_str(), folderLink.c_str()));
    // The link is in the folder part of the path, so the save goes through it and the file lands
    // in the other folder.
    ASSERT_EQ(0u, Cos_FileSave((folderLink + "/other").c_str(), "ok", 2));
    EXPECT_EQ("ok", ReadText(elsewhere.Sub("other")));
}

// Number of kill -9 runs: a short CI form, more by hand (COS_KILL_SAVES=100).
int KilledSaves() {
    // An unset variable, 0, a negative value or a non-numeric one (atoi gives 0) falls back to 20
    // runs.
    const char *env = getenv("COS_KILL_SAVES");
    const int n = env != nullptr ? atoi(env) : 0;
    return n > 0 ? n : 20;
}

// Saves killed with kill -9 leave temporaries; the next save of the name
// removes those of processes that are gone and of this process's earlier
// namesakes, and leaves a live process's own temporary alone.
TEST(CosFile, KilledSavesLeaveNoStaleTemporaries) {
    CosTestDir dir;
    const std::string path = dir.Sub("f");
    const std::vector<unsigned char> data(1 << 20, 0x6B);
    std::mt19937 rng(17);
    const int runs = KilledSaves();
    size_t leftMax = 0;
    for (int i = 0; i < runs; ++i) {
        // Each run forks a child that saves f over and over until it is killed.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child never leaves this loop, so it never reaches the parent's code or its gtest
            // checks.
            for (;;) Cos_FileSave(path.c_str(), data.data(), static_cast<uint32_t>(data.size()));
        }
        // Waits 1000 to 15999 microseconds, so the kills land at different points of a save.
        usleep(1000 + rng() % 15000);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
        // leftMax is only printed: it is the most temporaries found after any one kill.
        leftMax = std::max(leftMax, Temporaries(dir.path()).size());
    }
    // A live process's temporary, and two of this process's id: one older
    // than its start (an earlier namesake), one of now.
    const pid_t live = fork();
    ASSERT_GE(live, 0);
    // Stays in pause() until the SIGKILL after the save, so its process id belongs to a live
    // process during the save.
    if (live == 0) {
        pause();
        _exit(0);
    }
    // Names take the form f.tmp<pid>.<16 hex digits>, with the hex part set by hand here.
    const std::string liveTmp = "f.tmp" + std::to_string(live) + ".00000000000000aa";
    const std::string ownOld = "f.tmp" + std::to_string(getpid()) + ".00000000000000bb";
    const std::string ownNow = "f.tmp" + std::to_string(getpid()) + ".00000000000000cc";
    for (const auto &n : {liveTmp, ownOld, ownNow}) WriteText(dir.Sub(n), "partial");
    // touch gives ownOld a modification time long before this process started, which marks it as
    // left by an earlier process with the same id.
    ASSERT_EQ(0, CosRunTool("touch -d '2000-01-01' " + dir.Sub(ownOld)).status);
    // The three planted names are subtracted, leaving only what the killed saves left.
    const size_t killedLeft = Temporaries(dir.path()).size() - 3;

    // This one save clears the stale temporaries of f, both those of the killed children and
    // ownOld; liveTmp and ownNow stay.
    ASSERT_EQ(0u, Cos_FileSave(path.c_str(), data.data(), static_cast<uint32_t>(data.size())));
    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
    // The last count subtracts the two names that are kept.
    printf("%d killed saves left %zu temporaries (at most %zu at once); after one save: %zu\n", runs, killedLeft,
           leftMax, Temporaries(dir.path()).size() - 2);
    std::vector<std::string> kept{ownNow, liveTmp};
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(Temporaries(dir.path()), kept);
    // The file has its full 1 MiB, so the final save wrote all of it despite the leftovers.
    EXPECT_EQ(data.size(), ReadText(path).size());
}

// A folder sweep removes the stale temporaries of every name, by the rule
// of a save, and nothing else: not a live process's, not a fresh one of
// this process, not names that only look alike, not what lies below.
TEST(CosDir, SweepRemovesStaleTemporariesOfAnyName) {
    CosTestDir dir;
    // The first child exits at once and is reaped, so its id no longer names a running process;
    // the second child waits in pause().
    const pid_t gone = fork();
    ASSERT_GE(gone, 0);
    if (gone == 0) _exit(0);
    waitpid(gone, nullptr, 0);
    const pid_t live = fork();
    ASSERT_GE(live, 0);
    if (live == 0) {
        pause();
        _exit(0);
    }
    const std::string g = std::to_string(gone), l = std::to_string(live), self = std::to_string(getpid());
    // Stale names end in ".tmp" and the dead id, either alone or followed by "." and hex digits,
    // wherever else ".tmp" occurs in the name. This process's id also counts on a file older than
    // the process's start.
    const std::vector<std::string> stale = {"3.event.tmp" + g + ".00000000000000aa", "17.jpg.tmp" + g,
                                            "x.tmp.tmp" + g + ".0f", "old.tmp" + self + ".01"};
    // Kept names cover no id, a live id, this process's id on a fresh file, "tmpx", a non-hex
    // suffix, an empty name before ".tmp", and a plain ".tmp" ending.
    const std::vector<std::string> kept = {"3.event.tmp", "3.event.tmp" + l + ".00000000000000bb",
                                           "now.tmp" + self + ".02", "a.tmpx" + g, "b.tmp" + g + ".xyz",
                                           ".tmp" + g, "record.cfg.tmp"};
    for (const auto &n : stale) WriteText(dir.Sub(n), "partial");
    for (const auto &n : kept) WriteText(dir.Sub(n), "partial");
    ASSERT_EQ(0, CosRunTool("touch -d '2000-01-01' " + dir.Sub("old.tmp" + self + ".01")).status);
    ASSERT_EQ(0, mkdir(dir.Sub("d").c_str(), 0700));
    // A stale-looking name in a subfolder, which the sweep leaves because it does not descend.
    WriteText(dir.Sub("d/f.tmp" + g), "below");
    uint32_t removed = 0;
    EXPECT_EQ(0u, Cos_DirRmvStaleTemporaries(dir.path().c_str(), &removed));
    kill(live, SIGKILL);
    waitpid(live, nullptr, 0);
    // removed counts exactly the four stale files.
    EXPECT_EQ(removed, stale.size());
    for (const auto &n : stale) EXPECT_FALSE(Exists(dir.Sub(n))) << n;
    for (const auto &n : kept) EXPECT_TRUE(Exists(dir.Sub(n))) << n;
    EXPECT_TRUE(Exists(dir.Sub("d/f.tmp" + g)));
    // A missing folder gives 1.
    EXPECT_EQ(1u, Cos_DirRmvStaleTemporaries(dir.Sub("none").c_str(), &removed));
}

TEST(CosFile, WriteExReadExAppend) {
    CosTestDir dir;
    const std::string path = dir.Sub("f");
    uint32_t len = 3;
    // WriteEx does not create: with no file it fails, and no file appears.
    EXPECT_EQ(1u, Cos_FileWriteEx(path.c_str(), "xyz", &len, 0));  // the file must exist
    EXPECT_FALSE(Exists(path));
    WriteText(path, "0123456789");
    len = 3;
    // Overwrites 3 bytes in place at offset 4, so "0123456789" becomes "0123abc789" and the length
    // is unchanged.
    EXPECT_EQ(0u, Cos_FileWriteEx(path.c_str(), "abc", &len, 4));
    EXPECT_EQ(3u, len);
    EXPECT_EQ("0123abc789", ReadText(path));
    char buf[16] = {};
    len = 10;
    // Asks for 10 bytes from offset 7 and gets the 3 that remain, "789", with len set to 3.
    EXPECT_EQ(0u, Cos_FileReadEx(path.c_str(), buf, &len, 7));
    EXPECT_EQ(3u, len);
    EXPECT_STREQ("789", buf);
    len = 2;
    // Adds at the end, giving "0123abc789" followed by "!!".
    EXPECT_EQ(0u, Cos_FileWriteAppend(path.c_str(), "!!", &len));
    EXPECT_EQ("0123abc789!!", ReadText(path));
    len = 1;
    EXPECT_EQ(1u, Cos_FileReadEx(dir.Sub("missing").c_str(), buf, &len, 0));
}

TEST(CosFile, RenameRemoveTruncateStatAndExistence) {
    CosTestDir dir;
    const std::string a = dir.Sub("a"), b = dir.Sub("b");
    WriteText(a, "12345");
    WriteText(b, "old");
    // 0640 is owner read and write plus group read, the three bits checked below.
    chmod(a.c_str(), 0640);
    stru_COS_FILE_INFO info{};
    ASSERT_EQ(0u, Cos_FileStat(a.c_str(), &info));
    EXPECT_EQ(EN_COS_FILE_TYPE_REG, info.ucFileType);
    EXPECT_EQ(EN_COS_FILE_PERM_USR_R | EN_COS_FILE_PERM_USR_W | EN_COS_FILE_PERM_GRP_R, info.usPerm);
    EXPECT_EQ(5u, info.uiSize);
    EXPECT_GT(info.llModifyTime, 1600000000);
    // Cuts a to its first 2 bytes, "12".
    EXPECT_EQ(0u, Cos_FileTrunCate(a.c_str(), 2));
    EXPECT_EQ("12", ReadText(a));
    EXPECT_EQ(1u, Cos_FileTruncate(a.c_str()));
    // Renaming onto the existing b replaces its content "old".
    EXPECT_EQ(0u, Cos_FileRename(a.c_str(), b.c_str()));  // replaces the target
    EXPECT_EQ("12", ReadText(b));
    {
        CosLogCapture log;
        // a is gone now, so renaming or removing it fails with 1 and logs the paths.
        EXPECT_EQ(1u, Cos_FileRename(a.c_str(), b.c_str()));
        EXPECT_TRUE(log.Has("rename file <" + a + "> to file<" + b + "> failed"));
        EXPECT_EQ(1u, Cos_FileRmv(a.c_str()));
        EXPECT_TRUE(log.Has("remove file " + a + " failed"));
    }
    EXPECT_EQ(1u, Cos_FileIsExist(b.c_str()));
    // FileIsExist is 1 only for a regular file and DirIsExist only for a folder; the empty string
    // and null give 0.
    EXPECT_EQ(0u, Cos_FileIsExist(dir.path().c_str()));
    EXPECT_EQ(1u, Cos_DirIsExist(dir.path().c_str()));
    EXPECT_EQ(0u, Cos_DirIsExist(b.c_str()));
    EXPECT_EQ(0u, Cos_FileIsExist(""));
    EXPECT_EQ(0u, Cos_DirIsExist(nullptr));
    EXPECT_EQ(0u, Cos_FileRmv(b.c_str()));
    EXPECT_EQ(0u, Cos_FileIsExist(b.c_str()));
    // Stat on a missing file fails with 1 and still clears uiSize, which held 5 from the first
    // stat.
    EXPECT_EQ(1u, Cos_FileStat(b.c_str(), &info));
    EXPECT_EQ(0u, info.uiSize);
}

TEST(CosFile, DiskSizeOfTheVolume) {
    CosTestDir dir;
    uint64_t freeMb = 0, totalMb = 0;
    ASSERT_EQ(0u, Cos_GetDiskSize(dir.path().c_str(), &freeMb, &totalMb));
    // df -B1M prints the volume size in 1 MiB units, and tail -1 drops its header.
    const std::string df = CosRunTool("df -B1M --output=size " + dir.path() + " | tail -1").out;
    // Must be within 1 MiB of the df total, which allows for rounding.
    EXPECT_NEAR(static_cast<double>(std::strtoull(df.c_str(), nullptr, 10)), static_cast<double>(totalMb), 1.0);
    EXPECT_LE(freeMb, totalMb);
    // A missing path fails with 1.
    EXPECT_EQ(1u, Cos_GetDiskSize(dir.Sub("missing").c_str(), &freeMb, &totalMb));
}

}  // namespace
