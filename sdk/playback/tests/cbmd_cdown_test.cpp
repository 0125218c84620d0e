// The cloud download's shared helpers and cache management, driven step by
// step on the test's thread (no block thread): request hashes against
// md5sum, server URLs, time texts, the cache notes under a moved clock, and
// cache measuring and deletion against find, with links planted in the
// caches.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>

#include "cbmd_cdown_fixture.h"
#include "cbmd_cdown_int.h"
#include "cos_log_capture.h"
#include "cos_test_time.h"
#include "tras.h"
#include "tras_addr.h"
#include "tras_base.h"

namespace {

// AddGlobalTestEnvironment takes ownership of the CDownOsEnv and runs its SetUp before the first
// test. The pointer is kept only so that the call happens during static initialization.
[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CDownOsEnv);

// Goes through a file so that text holding any bytes reaches md5sum without shell quoting. cut
// keeps the 32 hex digits and drops md5sum's trailing "  -".
std::string Md5Sum(const std::string &text) {
    const std::string f = CDownCache() + "/md5in";
    std::ofstream(f, std::ios::binary) << text;
    const std::string out = CDownSh("md5sum < '" + f + "' | cut -c1-32");
    std::remove(f.c_str());
    return out;
}

// Parent directories are made first, so a deep path under an empty cache works. The file holds
// exactly len bytes, which lets the size tests compare plain sums such as 100 + 7 + 300 + 264.
void WriteFile(const std::string &path, size_t len) {
    CDownSh("mkdir -p \"$(dirname '" + path + "')\"");
    std::ofstream(path, std::ios::binary) << std::string(len, 'x');
}

// lstat, not stat, so a planted symbolic link counts as present by itself and is never followed to
// its target.
bool Exists(const std::string &p) {
    struct stat st{};
    return lstat(p.c_str(), &st) == 0;
}

struct HashCase {
    const char *name;
    std::string user;
    std::string pwd;
    bool ok;
};

// The cases pin the limits: a user of up to 100 characters and a password of up to 99 are taken,
// one more of either is refused, and an empty user is refused while an empty password is not. A
// refusal returns 1; success returns 0 and the md5 of user followed by password.
TEST(CDownHash, MatchesMd5sumOfUserThenPassword) {
    const HashCase cases[] = {
        {"plain", "alice", "pw1", true},
        {"100-character user", std::string(100, 'u'), "p", true},
        {"empty password hashes the user alone", "bob", "", true},
        {"99-character password", "bob", std::string(99, 'p'), true},
        {"100-character password refused", "bob", std::string(100, 'p'), false},
        {"101-character user refused", std::string(101, 'u'), "p", false},
        {"empty user refused", "", "p", false},
    };
    for (const HashCase &c : cases) {
        // Zeroed so the hash compares as a C string against Md5Sum's result even if the function
        // writes no terminator past the digits.
        char hash[CBMD_CDOWN_HASH_LEN] = {};
        const uint32_t ret = Cbmd_CDown_MakeHash(hash, c.user.c_str(), c.pwd.c_str());
        EXPECT_EQ(c.ok ? 0u : 1u, ret) << c.name;
        if (c.ok) {
            EXPECT_EQ(Md5Sum(c.user + c.pwd), hash) << c.name;
        }
    }
}

TEST(CDownHash, ComesFromThePeersAccountInTheStore) {
    // The store gives peer 77 an account, so GetHash builds the hash from that user and password,
    // the same as MakeHash("carol", "secret").
    TrasTestStore_Reset(EN_MECF_SERVICE_TYPE_VIEWER);
    TrasTestStore_SetUser(77, "carol", "secret");
    char hash[CBMD_CDOWN_HASH_LEN] = {};
    ASSERT_EQ(0u, Cbmd_CDown_GetHash(77, hash));
    EXPECT_EQ(Md5Sum("carolsecret"), hash);
    CosLogCapture log;
    // Peer 79 has no account: the call returns 1 and logs a line naming pucUserWord.
    EXPECT_EQ(1u, Cbmd_CDown_GetHash(79, hash)) << "a peer without an account";
    EXPECT_TRUE(log.Has("pucUserWord"));
    // Without a transport no peer's address is known.
    char host[CBMD_CDOWN_HOST_LEN];
    uint16_t port = 0;
    EXPECT_EQ(nullptr, Cbmd_CDown_GetCloudUrl(77));
    EXPECT_EQ(1u, Cbmd_CDown_GetServerAddr(77, host, &port));
    TrasTestStore_Stop();
}

struct UrlCase {
    std::string url;
    bool ok;
    std::string host;
    uint16_t port;
};

// A missing, empty or zero port becomes 80. Hosts of up to 128 characters are taken and 129 are
// refused. Other schemes, an empty host and a port above 65535 are refused.
TEST(CDownUrl, HostAndPortOfHttpAddresses) {
    const UrlCase cases[] = {
        {"http://cloud.test:8081/api", true, "cloud.test", 8081},
        {"http://cloud.test/api/v3", true, "cloud.test", 80},
        {"http://cloud.test", true, "cloud.test", 80},
        {"http://cloud.test:", true, "cloud.test", 80},
        {"http://cloud.test:0/x", true, "cloud.test", 80},
        {"http://" + std::string(128, 'h') + ":99", true, std::string(128, 'h'), 99},
        {"http://" + std::string(129, 'h'), false, "", 0},
        {"https://cloud.test", false, "", 0},
        {"abcdef", false, "", 0},
        {"http://", false, "", 0},
        {"http://cloud.test:70000", false, "", 0},
    };
    for (const UrlCase &c : cases) {
        // A preset that a refusal must leave as it is, which shows that nothing is written into
        // host before the URL is accepted.
        char host[CBMD_CDOWN_HOST_LEN] = "unchanged";
        uint16_t port = 1;
        EXPECT_EQ(c.ok ? 0u : 1u, Cbmd_CDown_ParseServerUrl(c.url.c_str(), host, &port)) << c.url;
        if (c.ok) {
            EXPECT_EQ(c.host, host) << c.url;
            EXPECT_EQ(c.port, port) << c.url;
        } else {
            EXPECT_STREQ("unchanged", host) << c.url;
        }
    }
}

// The peer's cloud URL is handed out only while the transport says its
// address is known (state 4); the text then gives host and port.
TEST(CDownUrl, CloudUrlOnceTheTransportKnowsTheAddress) {
    constexpr uint64_t kPeer = 81;
    TrasTestStore_Reset(EN_MECF_SERVICE_TYPE_VIEWER);
    // Manual mode runs the transport base without its own thread, so the states below change only
    // through the calls this test makes.
    ASSERT_EQ(0u, Tras_SetManualMode(1));  // the base without its thread
    ASSERT_EQ(0u, Tras_Init(EN_TRAS_BASE_VIEWER));
    stru_TRAS_PEER *peer = nullptr;
    uint32_t created = 0;
    // The peer must exist in the transport before its cloud address state can be read; right after
    // creation that state is already 4.
    ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(kPeer, &peer, &created));
    uint32_t state = 0;
    ASSERT_EQ(0u, Tras_GetCloudServAddrState(kPeer, &state));
    ASSERT_EQ(4u, state);
    char host[CBMD_CDOWN_HOST_LEN] = {};
    uint16_t port = 0;
    {
        CosLogCapture log;
        EXPECT_EQ(nullptr, Cbmd_CDown_GetCloudUrl(kPeer)) << "known, but no address stored";
        EXPECT_TRUE(log.Has("pucServerUrl[] err 0"));
    }
    const struct {
        std::string url;
        uint32_t ret;
        std::string host;
        uint16_t port;
    } cases[] = {
        {"http://127.0.0.1:8089/cloud", 0, "127.0.0.1", 8089},
        {"http://cloud.test/v3", 0, "cloud.test", 80},
        {"https://cloud.test", 1, "", 0},  // handed out, but not a plain HTTP address
    };
    for (const auto &c : cases) {
        // The stored "cloud_serv" text is what GetCloudUrl hands back unchanged. GetServerAddr
        // then parses it: the https case shows the URL is returned while the address fails with 1.
        TrasTestStore_SetText(kPeer, "cloud_serv", c.url);
        const char *url = Cbmd_CDown_GetCloudUrl(kPeer);
        ASSERT_NE(nullptr, url) << c.url;
        EXPECT_EQ(c.url, url);
        // Cleared each round so that a port left over from the previous case cannot pass the
        // check.
        port = 0;
        EXPECT_EQ(c.ret, Cbmd_CDown_GetServerAddr(kPeer, host, &port)) << c.url;
        if (c.ret == 0) {
            EXPECT_EQ(c.host, host);
            EXPECT_EQ(c.port, port);
        }
    }
    // While the addresses are asked for again, none is handed out.
    TrasTestStore_SetText(kPeer, "cloud_serv", "http://127.0.0.1:8089/cloud");
    // Asking for the cloud addresses again, for the owner and then the peer, moves the peer's
    // state away from 4. The stored text is present, yet nothing is handed out.
    ASSERT_EQ(0u, Tras_SetGetCloudServAddr(MECF_KEYID_OWNER));
    ASSERT_EQ(0u, Tras_SetGetCloudServAddr(kPeer));
    ASSERT_EQ(0u, Tras_GetCloudServAddrState(kPeer, &state));
    EXPECT_NE(4u, state);
    EXPECT_EQ(nullptr, Cbmd_CDown_GetCloudUrl(kPeer));
    EXPECT_EQ(1u, Cbmd_CDown_GetServerAddr(kPeer, host, &port));
    EXPECT_EQ(nullptr, Cbmd_CDown_GetCloudUrl(kPeer + 1)) << "a peer the transport does not know";
    // The transport is destroyed before manual mode is left and the store is stopped.
    Tras_Destroy();
    Tras_SetManualMode(0);
    TrasTestStore_Stop();
}

TEST(CDownTime, ShiftsLocalTimeTexts) {
    // The zone is fixed so that the daylight-saving cases hold on any machine; tzset makes the C
    // library reread TZ.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    struct Case {
        const char *in;
        int32_t sec;
        const char *out;
    } const cases[] = {
        {"20260101000000", -86400, "20251231000000"},
        {"20260329120000", -86400, "20260328110000"},  // the day of the change has 23 hours
        {"20261025120000", 3600, "20261025130000"},
        {"20240228235959", 1, "20240229000000"},
    };
    for (const Case &c : cases) {
        char out[CBMD_CDOWN_TIMESTR_LEN] = {};
        ASSERT_EQ(0u, Cbmd_CDown_TimeStrAddSec(c.in, c.sec, out)) << c.in;
        EXPECT_STREQ(c.out, out) << c.in;
    }
    char out[CBMD_CDOWN_TIMESTR_LEN] = {};
    // A non-digit in the 14-character text is refused with 1, before any shifting.
    EXPECT_EQ(1u, Cbmd_CDown_TimeStrAddSec("2026010100000x", 0, out));
    // Swaps the library's time function for CDownTestTime while clock lives, so "now" is whatever
    // g_cdownNow holds. Two days back from 2026-07-10 08:30:00 gives 2026-07-08 08:30:00.
    CosSlot clock(Cos_GetTimeFuns().pfunTime, &CDownTestTime);
    g_cdownNow.store(CosLocalEpoch(2026, 7, 10, 8, 30, 0));
    ASSERT_EQ(0u, Cbmd_CDown_GetNowTimeStr(out));
    EXPECT_STREQ("20260710083000", out);
    ASSERT_EQ(0u, Cbmd_CDown_GetDaysAgoTimeStr(2, out));
    EXPECT_STREQ("20260708083000", out);
}

// Records of a note file as "time path" lines, read with python3 struct.
std::string Notes(const std::string &file) {
    return CDownSh("/usr/bin/python3 -c \"import struct,sys\n"
                   "d=open(sys.argv[1],'rb').read()\n"
                   "assert len(d)%264==0, len(d)\n"
                   "for i in range(0,len(d),264):\n"
                   "  t,=struct.unpack('<Q',d[i:i+8]); print(t, d[i+8:i+264].split(b'\\\\0')[0].decode())\" '" +
                   file + "'");
}

// Trace: at t0 four paths are noted in list_1.new. More than a day later (t0+86401), noting b
// turns new into old and starts a new list with b. A second day later, noting d deletes the files
// of the old list: a goes, while the paths that reach outside, by "..", by the planted link or
// directly, leave keep in place.
TEST(CDownNotes, NotedFilesGoAfterADayAndOnlyUnderTheCache) {
    ASSERT_EQ(0u, Cbmd_CDown_Init());
    CosSlot clock(Cos_GetTimeFuns().pfunTime, &CDownTestTime);
    const std::string c = CDownCache();
    const std::string out = c + "/../outside";
    CDownSh("rm -rf '" + c + "/cloud_vb' '" + c + "/cloud' '" + out + "'");
    // Noting an icon is what creates cloud_vb here, and it is created with mode 700.
    ASSERT_EQ(0u, Cbmd_CDown_AutoDel(EN_CBMD_CDOWN_NOTE_ICON, (c + "/cloud_vb/9/i.jpg").c_str()));
    EXPECT_EQ("700", CDownSh("stat -c %a '" + c + "/cloud_vb'"));
    const std::string a = c + "/cloud_vb/9/a.data";
    const std::string b = c + "/cloud_vb/9/b.data";
    const std::string d = c + "/cloud_vb/9/d.data";
    WriteFile(a, 10);
    WriteFile(out + "/keep", 10);
    WriteFile(c + "/cloud/old/x", 10);
    // A link inside the cache that points outside it; noting link/keep must not let the later
    // deletion reach the outside file.
    ASSERT_EQ(0, symlink(out.c_str(), (c + "/cloud_vb/9/link").c_str()));
    const int64_t t0 = 1783000000;
    g_cdownNow.store(t0);
    ASSERT_EQ(0u, Cbmd_CDown_AutoDel(EN_CBMD_CDOWN_NOTE_DATA, a.c_str()));
    ASSERT_EQ(0u, Cbmd_CDown_AutoDel(EN_CBMD_CDOWN_NOTE_DATA, (out + "/keep").c_str()));
    ASSERT_EQ(0u, Cbmd_CDown_AutoDel(EN_CBMD_CDOWN_NOTE_DATA, (c + "/cloud_vb/9/link/keep").c_str()));
    ASSERT_EQ(0u, Cbmd_CDown_AutoDel(EN_CBMD_CDOWN_NOTE_DATA, (c + "/cloud_vb/../../outside/keep").c_str()));
    // The note file is written with mode 600.
    EXPECT_EQ("600", CDownSh("stat -c %a '" + c + "/cloud_vb/list_1.new'"));

    g_cdownNow.store(t0 + 86401);
    WriteFile(b, 10);
    ASSERT_EQ(0u, Cbmd_CDown_AutoDel(EN_CBMD_CDOWN_NOTE_DATA, b.c_str()));
    EXPECT_TRUE(Exists(a));
    // The rotation also removed the separate cloud directory that was planted with cloud/old/x.
    EXPECT_FALSE(Exists(c + "/cloud")) << "rotating data notes removes the older cache";
    EXPECT_EQ(std::to_string(t0) + " " + a + "\n" + std::to_string(t0) + " " + out + "/keep\n" + std::to_string(t0) +
                  " " + c + "/cloud_vb/9/link/keep\n" + std::to_string(t0) + " " + c +
                  "/cloud_vb/../../outside/keep",
              Notes(c + "/cloud_vb/list_1.old"));
    EXPECT_EQ(std::to_string(t0 + 86401) + " " + b, Notes(c + "/cloud_vb/list_1.new"));

    g_cdownNow.store(t0 + 2 * 86401);
    WriteFile(d, 10);
    ASSERT_EQ(0u, Cbmd_CDown_AutoDel(EN_CBMD_CDOWN_NOTE_DATA, d.c_str()));
    EXPECT_FALSE(Exists(a));
    EXPECT_TRUE(Exists(b));
    EXPECT_TRUE(Exists(out + "/keep"));
    EXPECT_EQ(std::to_string(t0 + 86401) + " " + b, Notes(c + "/cloud_vb/list_1.old"));

    // A window dated in the future is kept and appended to.
    g_cdownNow.store(t0);
    ASSERT_EQ(0u, Cbmd_CDown_AutoDel(EN_CBMD_CDOWN_NOTE_DATA, a.c_str()));
    EXPECT_EQ(std::to_string(t0 + 2 * 86401) + " " + d + "\n" + std::to_string(t0) + " " + a,
              Notes(c + "/cloud_vb/list_1.new"));
    EXPECT_EQ(0u, Cbmd_CDown_Destory());
}

// Each idle call (first argument 0) adds 10 ms to the sleep, from 20 up to a cap of 100, and the
// timeout is ten times the sleep. A first argument of 5 gives sleep 10 and timeout 400, and the
// next idle call starts again at 20. A first argument of 100 gives sleep 1 and timeout 40.
TEST(CDownBlockWait, IdleSleepGrowsToAHundredMs) {
    uint32_t idle = 1, to = 0, sl = 0;
    std::vector<uint32_t> sleeps;
    for (int i = 0; i < 11; ++i) {
        Cbmd_CDown_BlockWait(0, &idle, &to, &sl);
        sleeps.push_back(sl);
        EXPECT_EQ(sl * 10, to);
    }
    EXPECT_EQ((std::vector<uint32_t>{20, 30, 40, 50, 60, 70, 80, 90, 100, 100, 100}), sleeps);
    Cbmd_CDown_BlockWait(5, &idle, &to, &sl);
    EXPECT_EQ(10u, sl);
    EXPECT_EQ(400u, to);
    Cbmd_CDown_BlockWait(0, &idle, &to, &sl);
    EXPECT_EQ(20u, sl);
    Cbmd_CDown_BlockWait(100, &idle, &to, &sl);
    EXPECT_EQ(1u, sl);
    EXPECT_EQ(40u, to);
}

// SetUp plants 100 + 7 bytes under cloud and 300 + 264 under cloud_vb. A 5000-byte file lies
// outside the caches and is reached by two links, so any size that includes 5000 or any deletion
// of big shows a link was followed.
class CDownCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        CDownMsgLog::Get().Clear();
        c_ = CDownCache();
        out_ = c_ + "/../outside";
        CDownSh("rm -rf '" + c_ + "/cloud_vb' '" + c_ + "/cloud' '" + out_ + "'");
        WriteFile(c_ + "/cloud/5/a", 100);
        WriteFile(c_ + "/cloud/6/a", 7);
        WriteFile(c_ + "/cloud_vb/5/b/c", 300);
        WriteFile(c_ + "/cloud_vb/list_1.new", 264);
        WriteFile(out_ + "/big", 5000);
        ASSERT_EQ(0, symlink(out_.c_str(), (c_ + "/cloud_vb/5/outlink").c_str()));
        ASSERT_EQ(0, symlink(out_.c_str(), (c_ + "/cloud/7").c_str()));
        ASSERT_EQ(0u, Cbmd_CDown_Init());
    }
    void TearDown() override { EXPECT_EQ(0u, Cbmd_CDown_Destory()); }
    // What the player thread and the block thread would do for one task.
    static void RunOne() {
        EXPECT_EQ(1u, Cbmd_CDown_UnBlockProcess(0));
        EXPECT_EQ(1u, Cbmd_CDown_BlockProcess());
    }
    // find does not follow symbolic links by default, so the linked outside file is left out.
    // Missing paths are silenced, and s+0 prints 0 when nothing matches.
    uint64_t FindSum(const std::string &what) {
        return std::stoull(CDownSh("cd '" + c_ + "' && find " + what +
                                   " -type f -printf '%s\\n' 2>/dev/null | awk '{s+=$1} END {print s+0}'"));
    }
    std::string c_, out_;
};

// Request ids are handed out in order from at least CBMD_CDOWN_CACHE_REQID_BASE, so the second
// request gets all + 1. Each answer is found by its id: all = 671 bytes, peer 5 = 100 + 300, and
// peer 404, which has no cache, gets 0.
TEST_F(CDownCacheTest, SizeIsTheSumOfRegularFilesLinksNotCounted) {
    uint64_t all = 0, peer = 0, none = 0;
    ASSERT_EQ(0u, Cbmd_CDown_GetCacheSizeProcess(CBMD_CDOWN_ALL_PEERS, &all));
    ASSERT_EQ(0u, Cbmd_CDown_GetCacheSizeProcess(5, &peer));
    ASSERT_EQ(0u, Cbmd_CDown_GetCacheSizeProcess(404, &none));
    EXPECT_GE(all, CBMD_CDOWN_CACHE_REQID_BASE);
    EXPECT_EQ(all + 1, peer);
    for (int i = 0; i < 3; ++i) RunOne();
    // With the three tasks done the queue is empty, and UnBlockProcess returns 0.
    EXPECT_EQ(0u, Cbmd_CDown_UnBlockProcess(0));
    CDownMsg m;
    ASSERT_TRUE(CDownMsgLog::Get().Wait(all, &m));
    EXPECT_EQ(uint32_t{EN_CBMD_SAMSG_CACHESIZE}, m.id);
    EXPECT_EQ(FindSum("cloud cloud_vb"), m.size);
    EXPECT_EQ(100u + 7u + 300u + 264u, m.size);
    ASSERT_TRUE(CDownMsgLog::Get().Wait(peer, &m));
    EXPECT_EQ(FindSum("cloud/5 cloud_vb/5"), m.size);
    ASSERT_TRUE(CDownMsgLog::Get().Wait(none, &m));
    EXPECT_EQ(0u, m.size);
}

TEST_F(CDownCacheTest, DeletionRemovesTheCachesButNothingALinkPointsTo) {
    uint64_t peer = 0, all = 0, dup = 0, size = 0;
    ASSERT_EQ(0u, Cbmd_CDown_DelAllCacheProcess(5, &peer));
    // A second deletion for a peer that already has one queued is refused with 1.
    EXPECT_EQ(1u, Cbmd_CDown_DelAllCacheProcess(5, &dup)) << "a second request for the same peer";
    ASSERT_EQ(0u, Cbmd_CDown_DelAllCacheProcess(CBMD_CDOWN_ALL_PEERS, &all));
    ASSERT_EQ(0u, Cbmd_CDown_GetCacheSizeProcess(CBMD_CDOWN_ALL_PEERS, &size));
    RunOne();
    CDownMsg m;
    ASSERT_TRUE(CDownMsgLog::Get().Wait(peer, &m));
    EXPECT_EQ(uint32_t{EN_CBMD_SAMSG_CACHEDEL}, m.id);
    EXPECT_EQ(1u, m.result);
    // Peer 5's directories go in both caches while peer 6's file stays; the answer's result is 1.
    EXPECT_FALSE(Exists(c_ + "/cloud/5"));
    EXPECT_FALSE(Exists(c_ + "/cloud_vb/5"));
    EXPECT_TRUE(Exists(c_ + "/cloud/6/a"));
    RunOne();
    ASSERT_TRUE(CDownMsgLog::Get().Wait(all, &m));
    EXPECT_EQ(1u, m.result);
    EXPECT_FALSE(Exists(c_ + "/cloud"));
    EXPECT_FALSE(Exists(c_ + "/cloud_vb"));
    // Both caches are gone, yet the outside file reached by two links inside them is still there.
    EXPECT_TRUE(Exists(out_ + "/big"));
    RunOne();
    ASSERT_TRUE(CDownMsgLog::Get().Wait(size, &m));
    EXPECT_EQ(0u, m.size) << "a size queued behind a deletion measures after it";
}

// Cancelling by id returns 0 for the queued deletion and 1 for an id no task has. The cancelled
// task still takes one RunOne but sends no message, so the size answer is the only one, and the
// files are untouched.
TEST_F(CDownCacheTest, CancelledDeletionRemovesNothingAndSaysNothing) {
    uint64_t id = 0, size = 0;
    ASSERT_EQ(0u, Cbmd_CDown_DelAllCacheProcess(CBMD_CDOWN_ALL_PEERS, &id));
    EXPECT_EQ(0u, Cbmd_CDown_CancleDelCacheProcess(id));
    EXPECT_EQ(1u, Cbmd_CDown_CancleDelCacheProcess(id + 1000));
    RunOne();
    ASSERT_EQ(0u, Cbmd_CDown_GetCacheSizeProcess(CBMD_CDOWN_ALL_PEERS, &size));
    RunOne();
    CDownMsg m;
    ASSERT_TRUE(CDownMsgLog::Get().Wait(size, &m));
    EXPECT_EQ(1u, CDownMsgLog::Get().Count());
    EXPECT_TRUE(Exists(c_ + "/cloud_vb/5/b/c"));
    EXPECT_EQ(1u, Cbmd_CDown_CancleDelCacheProcess(id)) << "done tasks cannot be cancelled";
}

// Eight deletions for distinct peers fill their kind, and the ninth is refused. A size request is
// still taken, so the limit is per kind. Cancelling id-8 to id-1 shows that the eight deletions
// hold the eight ids just before the size request's id, so the refused ninth took none.
TEST_F(CDownCacheTest, EightTasksOfAKindAtMost) {
    uint64_t id = 0;
    for (uint64_t p = 0; p < 8; ++p) ASSERT_EQ(0u, Cbmd_CDown_DelAllCacheProcess(1000 + p, &id));
    EXPECT_EQ(1u, Cbmd_CDown_DelAllCacheProcess(2000, &id));
    EXPECT_EQ(0u, Cbmd_CDown_GetCacheSizeProcess(2000, &id));
    for (uint64_t p = 0; p < 8; ++p) EXPECT_EQ(0u, Cbmd_CDown_CancleDelCacheProcess(id - 8 + p));
}

}  // namespace
