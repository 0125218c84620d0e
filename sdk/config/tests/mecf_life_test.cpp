// Store start and stop, counters, change routing, business hooks and files.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstring>
#include <fstream>

#include "cos_cfgfile.h"
#include "cos_file.h"
#include "cos_run_tool.h"
#include "cos_smoke_support.h"
#include "mecf_doubles.h"
#include "mecf_test_util.h"

namespace {

// Returns the permission bits of path as an octal string, so a check reads as "700" or "600". The
// & 0777 drops the file-type and special bits, so a directory with mode 040700 gives "700". A path
// that stat cannot reach gives "missing" instead of failing, so the expectation shows what went
// wrong.
std::string Mode(const std::string &path) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) return "missing";
    char buf[8];
    snprintf(buf, sizeof(buf), "%o", st.st_mode & 0777);
    return buf;
}

// The digest folder name from md5sum, each byte without zero padding.
std::string DigestName(const std::string &text) {
    // printf %s writes the text with no trailing newline, so md5sum hashes exactly the given
    // characters; cut keeps the 32 hex digits and the output still ends in a newline.
    const auto r = CosRunTool("printf %s '" + text + "' | md5sum | cut -c1-32");
    std::string out;
    // Takes the digits two at a time and drops a pair's leading '0', so "0a1f" becomes "a1f". The
    // condition i + 1 < size stops at the last whole pair, which leaves the trailing newline out.
    for (size_t i = 0; i + 1 < r.out.size(); i += 2) {
        if (r.out[i] != '0') out += r.out[i];
        out += r.out[i + 1];
    }
    return out;
}

// Every start-and-stop test runs with its own work directory and captured log. TearDown calls
// Mecf_Destroy whether or not the test left the store running; a Destroy without a running store
// still returns COS_OK. It then resets the threadless flag, the recorder and the work path so the
// next test starts from defaults.
class MecfLifeTest : public ::testing::Test {
protected:
    // The work path is set before any Init because Init builds its folders under it. Without a
    // work path, Init fails with "Can't Get Work Path", as the last InitFailures row shows.
    void SetUp() override {
        Cos_SetWorkPath(dir_.path().c_str());
        Mecf_RecorderEnable(true);
    }
    void TearDown() override {
        Mecf_Destroy();
        Mecf_SetThreadless(false);
        Mecf_RecorderEnable(false);
        Cos_SetWorkPath(nullptr);
    }
    // Built with the fixture before SetUp runs, so the path exists when SetUp hands it to the
    // store; Sub() gives paths inside it.
    CosTestDir dir_;
    // Collects the store's log lines. Has() looks for a text in what was logged, and Clear()
    // empties it between steps.
    CosLogCapture log_;
};

// A successful Init logs its line, starts the PID_MECF thread and creates four nested owner-only
// (0700) folders: conf, the digest folder for company and app, a folder named 18446744073709551615
// (2^64 - 1) below that, and its sys folder. A second Init with other arguments returns COS_OK and
// keeps the first digest. Destroy stops the thread and drops the manager. A second Destroy still
// returns COS_OK and logs "Mecf Not Init.".
TEST_F(MecfLifeTest, InitMakesOwnerOnlyFoldersAndThread) {
    ASSERT_EQ(Mecf_Init(0, "COMPANY", "APP", nullptr), COS_OK);
    EXPECT_TRUE(log_.Has("Mecf Init Ok. CID:0 SDK VERSION: SERVICE:STREAMER"));
    EXPECT_TRUE(CosSmokeThreadsRunning({"PID_MECF"}));
    const std::string conf = dir_.Sub("conf");
    // The digest folder is named from company and app joined with no separator: "COMPANY" + "APP"
    // gives "COMPANYAPP".
    const std::string digest = conf + "/" + DigestName("COMPANYAPP");
    for (const std::string &p : {conf, digest, digest + "/18446744073709551615",
                                 digest + "/18446744073709551615/sys"}) {
        EXPECT_EQ(Mode(p), "700") << p;
    }
    EXPECT_EQ(std::string(g_stMecfMgr.aucDigestDir), DigestName("COMPANYAPP"));
    // A second start changes nothing.
    EXPECT_EQ(Mecf_Init(1, "X", "Y", "Z"), COS_OK);
    EXPECT_EQ(std::string(g_stMecfMgr.aucDigestDir), DigestName("COMPANYAPP"));
    EXPECT_EQ(Mecf_Destroy(), COS_OK);
    EXPECT_TRUE(CosSmokeThreadsGone({"PID_MECF"}));
    EXPECT_EQ(Mecf_GetMgr(), nullptr);
    EXPECT_EQ(Mecf_Destroy(), COS_OK);
    EXPECT_TRUE(log_.Has("Mecf Not Init."));
}

// Each row gives bad arguments plus the return code and log line they must produce. The rows share
// one test, so the log is cleared per row; otherwise a line from an earlier row could satisfy a
// later one. The work path is set per row because only the last row runs without one. The fourth
// argument is "T" only for the unknown type 2 and "" otherwise.
TEST_F(MecfLifeTest, InitFailures) {
    const struct {
        uint32_t type;
        const char *company;
        const char *app;
        bool workPath;
        uint32_t rc;
        const char *line;
    } cases[] = {
        {2, "C", "A", true, 1, "Unknow Service Type:2"},
        {0, "", "", true, 1, "App Key ID Err"},
        {0, nullptr, nullptr, true, 1, "call fun:(Mecf_StrcatAlloc) err<1>"},
        {0, "C", "A", false, 2, "Can't Get Work Path"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        Cos_SetWorkPath(c.workPath ? dir_.path().c_str() : nullptr);
        log_.Clear();
        EXPECT_EQ(Mecf_Init(c.type, c.company, c.app, c.type == 2 ? "T" : ""), c.rc);
        EXPECT_TRUE(log_.Has(c.line));
        // Every refusal must leave no manager behind, so a later Init starts from nothing.
        EXPECT_EQ(Mecf_GetMgr(), nullptr);
    }
}

// Thread-create hook that returns 1 without creating anything, which makes the store's thread
// start fail.
uint32_t RefuseThread(stru_COS_THREAD *, uint32_t, uint32_t) { return 1; }

// Inside the block, thread creation is refused. Init returns COS_OK + 1, logs the failure and must
// undo its work, leaving neither a manager nor a config path. After the block, a plain Init,
// adding a key and Destroy all succeed, which shows the failed start left nothing that blocks the
// next one.
TEST_F(MecfLifeTest, RefusedThreadUndoesEverythingAndNextInitWorks) {
    {
        // CosSlot puts RefuseThread into the platform's thread-create slot for the life of this
        // block.
        CosSlot refuse(Cos_GetThreadFuns().pfunThreadCreate, &RefuseThread);
        ASSERT_EQ(Mecf_Init(0, "COMPANY", "APP", nullptr), COS_OK + 1);
        EXPECT_TRUE(log_.Has("Thread Create Failed"));
        EXPECT_EQ(Mecf_GetMgr(), nullptr);
        EXPECT_EQ(g_stMecfMgr.pucCfgPath, nullptr);
    }
    ASSERT_EQ(Mecf_Init(0, "COMPANY", "APP", nullptr), COS_OK);
    EXPECT_EQ(Mecf_AddKeyId(5, 1), COS_OK);
    EXPECT_EQ(Mecf_Destroy(), COS_OK);
}

// Routing tests run on the store from MecfStoreTest with the doubles installed. TearDown reverses
// SetUp: the doubles are removed and module registrations reset before the base fixture tears the
// store down.
class MecfRouteTest : public MecfStoreTest {
protected:
    void SetUp() override {
        MecfStoreTest::SetUp();
        mecf_doubles::Install();
    }
    void TearDown() override {
        mecf_doubles::Remove();
        mecf_doubles::ResetModules();
        MecfStoreTest::TearDown();
    }
};

// Both counters skip zero when they wrap. A message id at UINT32_MAX gives 1 next. A support
// generation at UINT32_MAX - 1 gives UINT32_MAX and then 1. The seeds are written while
// MecfLockGuard is held.
TEST_F(MecfRouteTest, CountersSkipZero) {
    {
        MecfLockGuard lock;
        g_stMecfMgr.uiMsgId = UINT32_MAX;
        g_stMecfMgr.uiSupportGen = UINT32_MAX - 1;
    }
    EXPECT_EQ(Mecf_NewMsgId(), 1u);
    EXPECT_EQ(Mecf_NewMsgId(), 2u);
    EXPECT_EQ(Mecf_NewSupportGen(), UINT32_MAX);
    EXPECT_EQ(Mecf_NewSupportGen(), 1u);
}

// Module 4 is registered, but the owner's support list does not name it yet, so the update is
// refused with MECF_ERR_NOT_SUPPORT. Once the list supports it, a UI change queues a push and an
// upload with need 12. A change that came from the server queues only the push.
TEST_F(MecfRouteTest, NtyUpdateRoutes) {
    ASSERT_EQ(mecf_doubles::RegisterModule(4, "B_TIMERECORD", ""), COS_OK);
    // Draining the recorded calls here means each later comparison sees only the calls made by the
    // step under test; the same idiom recurs through these tests.
    MecfCalls();
    EXPECT_EQ(Mecf_NtyUpdate(MECF_KEYID_OWNER, 4, EN_MECF_SYNC_SRC_UI), MECF_ERR_NOT_SUPPORT);
    EXPECT_TRUE(log_.Has("Module:4 Not Support"));
    ASSERT_EQ(Mecf_SupportPut(MECF_KEYID_OWNER, "B_TIMERECORD", 0, 1, 0), COS_OK);
    const std::string push = "Mecf_CmdAdd(" + kOwnKey + ",1,0,4,0,0)";
    EXPECT_EQ(Mecf_NtyUpdate(MECF_KEYID_OWNER, 4, EN_MECF_SYNC_SRC_UI), COS_OK);
    EXPECT_EQ(MecfCalls(), (std::vector<std::string>{push, "Mecf_SyncBusAdd(" + kOwnKey + ",4,12)"}));
    EXPECT_EQ(Mecf_NtyUpdate(MECF_KEYID_OWNER, 4, EN_MECF_SYNC_SRC_SERVER), COS_OK);
    EXPECT_EQ(MecfCalls(), std::vector<std::string>{push});

    // Expected results by peer version and source. Versions 2.0.0 and 3.1.0 get only an upload
    // with need 8, and 3.3.0 gets only a push. A peer with no version gets both a push and an
    // upload with need 10. A server-sourced change to a 3.3.0 peer queues nothing.
    const struct {
        const char *version;
        uint32_t src;
        std::vector<std::string> calls;
    } peers[] = {
        {"2.0.0", EN_MECF_SYNC_SRC_UI, {"Mecf_SyncBusAdd(40,4,8)"}},
        {"3.1.0", EN_MECF_SYNC_SRC_CMD, {"Mecf_SyncBusAdd(40,4,8)"}},
        {"3.3.0", EN_MECF_SYNC_SRC_UI, {"Mecf_CmdAdd(40,1,0,4,0,0)"}},
        {nullptr, EN_MECF_SYNC_SRC_UI, {"Mecf_CmdAdd(40,1,0,4,0,0)", "Mecf_SyncBusAdd(40,4,10)"}},
        {"3.3.0", EN_MECF_SYNC_SRC_SERVER, {}},
    };
    for (const auto &p : peers) {
        // Each row drops peer 40 and runs the dirty-removal pass, so AddPeer makes a fresh record
        // that carries that row's version.
        Mecf_RmvMemKeyId(40);
        Mecf_MemDirtyRmvProc(&g_stMecfMgr);
        ASSERT_NE(AddPeer(40, p.version), nullptr);
        MecfCalls();
        EXPECT_EQ(Mecf_NtyUpdate(40, 4, p.src), COS_OK);
        EXPECT_EQ(MecfCalls(), p.calls) << (p.version ? p.version : "none") << " src " << p.src;
    }
    // A key with no record is refused with COS_ERR_PARAM.
    EXPECT_EQ(Mecf_NtyUpdate(999, 4, 0), COS_ERR_PARAM);
}

// With the owner's cid set to 777, a change reported for cid 777 queues nothing. For any other
// cid, each mask gives Tras_SetUpdateState(777, mask) followed by one owner-key Mecf_NtyQuery per
// listed kind, in that order. A kind can repeat, as the two BUS-SUPPORT queries for 0x008 show.
// Mask 0x400 gives only the state call.
TEST_F(MecfRouteTest, ServerChangeMaskTable) {
    const std::string own = kOwnKey;
    {
        MecfLockGuard lock;
        g_stMecfMgr.stOwnerInf.stCertificate.cid = 777;
    }
    EXPECT_EQ(Mecf_NtyServerCfgChanged(777, 0x040), COS_OK);
    EXPECT_TRUE(MecfCalls().empty());
    const struct {
        uint32_t mask;
        std::vector<std::string> kinds;
    } cases[] = {
        {0x040, {"BUS-SUPPORT", "SERVICE-SUPPORT"}},
        {0x001, {"DEV-INFO"}},
        {0x002, {"ABILITY"}},
        {0x100, {"BUS-SUPPORT"}},
        {0x080, {"SERVICE"}},
        {0x200, {"BUSINESS"}},
        {0x008, {"BUS-SUPPORT", "SERVICE-SUPPORT", "BUS-SUPPORT", "SERVICE"}},
        {0x004, {"DEV-INFO", "SERVICE", "BUSINESS"}},
        {0x400, {}},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(Mecf_NtyServerCfgChanged(123, c.mask), COS_OK);
        std::vector<std::string> want = {"Tras_SetUpdateState(777," + std::to_string(c.mask) + ")"};
        for (const auto &k : c.kinds) want.push_back("Mecf_NtyQuery(" + own + "," + k + ")");
        EXPECT_EQ(MecfCalls(), want) << c.mask;
    }
    // A viewer store queries the peer named, unless it is of class 4.
    Start(EN_MECF_SERVICE_TYPE_VIEWER);
    // The doubles are installed again once the store has been started as a viewer.
    mecf_doubles::Install();
    ASSERT_NE(AddPeer(50, "3.3.0"), nullptr);
    ASSERT_NE(AddPeer(51, "3.0.0"), nullptr);
    MecfCalls();
    // Both peers report the same 0x002 change. Peer 50, on 3.3.0, gets no query, while peer 51, on
    // 3.0.0, gets one ABILITY query on its own key.
    EXPECT_EQ(Mecf_NtyServerCfgChanged(50, 0x002), COS_OK);
    EXPECT_TRUE(MecfCalls().empty());
    EXPECT_EQ(Mecf_NtyServerCfgChanged(51, 0x002), COS_OK);
    EXPECT_EQ(MecfCalls(), std::vector<std::string>{"Mecf_NtyQuery(51,ABILITY)"});
}

// Going online queries ABILITY, BUS-SUPPORT, SERVICE-SUPPORT, DEV-INFO and SERVICE in that order.
// A peer with no version then gets a handshake, and a 3.0.5 peer a BUSINESS query. The status then
// reads back as 1, and the attention list's last entry holds key 60 stamped with the fake clock. A
// 3.3.0 peer gets only the handshake, going offline queues nothing, and an unknown key is refused.
TEST_F(MecfRouteTest, OnlineStatusQueriesHandshakeAndAttention) {
    const struct {
        const char *version;
        std::vector<std::string> tail;
    } cases[] = {
        {nullptr, {"Mecf_Cmd_HandShake(60)"}},
        {"3.0.5", {"Mecf_NtyQuery(60,BUSINESS)"}},
    };
    for (const auto &c : cases) {
        // Each round clears peer 60's record and its attention entry and then runs the removal
        // pass, so the new record and the list's tail belong to this round.
        Mecf_RmvMemKeyId(60);
        Mecf_MemAttentionRmv(60);
        Mecf_MemDirtyRmvProc(&g_stMecfMgr);
        ASSERT_NE(AddPeer(60, c.version), nullptr);
        MecfCalls();
        // Moving the clock forward lets the uiLastOnline check tell a fresh stamp from one set
        // earlier.
        MecfFakeClock::Advance(100);
        EXPECT_EQ(Mecf_SetOnlineStatus(60, 1), COS_OK);
        std::vector<std::string> want;
        for (const char *k : {"ABILITY", "BUS-SUPPORT", "SERVICE-SUPPORT", "DEV-INFO", "SERVICE"}) {
            want.push_back(std::string("Mecf_NtyQuery(60,") + k + ")");
        }
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        EXPECT_EQ(MecfCalls(), want);
        EXPECT_EQ(Mecf_GetOnlineStatus(60), 1u);
        // The guard holds the lock until the end of the iteration while the list tail is read, and
        // releases it before the next round calls into the store.
        MecfLockGuard lock;
        auto *e = static_cast<stru_MECF_ATTENTION *>(g_stMecfMgr.stAttentionList.pstTail->pvData);
        EXPECT_EQ(e->ullKeyId, 60u);
        EXPECT_EQ(e->uiLastOnline, static_cast<uint32_t>(MecfFakeClock::Now()));
    }
    ASSERT_NE(AddPeer(61, "3.3.0"), nullptr);
    MecfCalls();
    EXPECT_EQ(Mecf_SetOnlineStatus(61, 1), COS_OK);
    EXPECT_EQ(MecfCalls(), std::vector<std::string>{"Mecf_Cmd_HandShake(61)"});
    EXPECT_EQ(Mecf_SetOnlineStatus(61, 0), COS_OK);
    EXPECT_TRUE(MecfCalls().empty());
    EXPECT_EQ(Mecf_SetOnlineStatus(999, 1), COS_ERR_PARAM);
}

// Bus status for peer 70 with need 10 queues a push and an upload. The same call for the owner
// queues nothing and only stores 8 in the entry's uiNeed. The engine status calls and
// Mecf_NtyPushDevInf together account for the remaining three expected calls. A null record is
// refused.
TEST_F(MecfRouteTest, StatusReplayAndPushDevInf) {
    ASSERT_NE(AddPeer(70, "3.3.0"), nullptr);
    ASSERT_EQ(mecf_doubles::RegisterModule(7, "B_SENSOR", ""), COS_OK);
    MecfCalls();
    stru_MECF_SUPPORT *own = Mecf_GetPidSupportInf(7);
    ASSERT_NE(own, nullptr);
    EXPECT_EQ(Mecf_Nty_BusStatus(Mecf_MemKeyIdGet(70), own, 10, 7), COS_OK);
    EXPECT_EQ(Mecf_Nty_BusStatus(&g_stMecfMgr.stOwnerInf, own, 8, 7), COS_OK);
    EXPECT_EQ(own->uiNeed, 8u);
    EXPECT_EQ(Mecf_Nty_EngStatus(Mecf_MemKeyIdGet(70), 1, 2), COS_OK);
    EXPECT_EQ(Mecf_Nty_EngStatus(&g_stMecfMgr.stOwnerInf, 5, 12), COS_OK);
    EXPECT_EQ(Mecf_Nty_EngStatus(&g_stMecfMgr.stOwnerInf, 5, 0), COS_OK);
    EXPECT_EQ(Mecf_NtyPushDevInf(), COS_OK);
    EXPECT_EQ(MecfCalls(), (std::vector<std::string>{
                               "Mecf_CmdAdd(70,1,0,7,0,0)", "Mecf_SyncBusAdd(70,7,10)", "Mecf_CmdAdd(70,1,1,1,0,0)",
                               "Mecf_SyncAdd(" + kOwnKey + ",5,4294967295,12)",
                               "Mecf_CmdAdd(" + kOwnKey + ",1,1,5,0,0)"}));
    EXPECT_EQ(Mecf_Nty_BusStatus(nullptr, own, 8, 7), COS_ERR_PARAM);
}

TEST_F(MecfRouteTest, RegistrationBeforeAndAfterSupportList) {
    // After: the list made the entry (no module id); registration completes it.
    ASSERT_EQ(Mecf_SupportPut(MECF_KEYID_OWNER, "B_TIMERECORD", 0, 1, 0), COS_OK);
    ASSERT_EQ(mecf_doubles::RegisterModule(4, "B_TIMERECORD", ""), COS_OK);
    // Before: registration makes the entry; the list then sets its flag.
    ASSERT_EQ(mecf_doubles::RegisterModule(20, "B_SHORTRECORD", ""), COS_OK);
    ASSERT_EQ(Mecf_SupportPut(MECF_KEYID_OWNER, "B_SHORTRECORD", 0, 1, 0), COS_OK);
    // After both orders the owner has two entries, one per name, so neither order makes a
    // duplicate.
    EXPECT_EQ(g_stMecfMgr.stOwnerInf.stSupportList.uiCount, 2u);
    // Only the module that registered after its list entry existed fires listener_support. A list
    // that arrives after registration sets the flag (ullSupport 1) without a listener call.
    EXPECT_EQ(MecfCalls(), std::vector<std::string>{"listener_support(4,1)"});
    EXPECT_EQ(Mecf_GetPidSupportInf(20)->ullSupport, 1u);
    // Registering again replaces the hooks of the same entry.
    ASSERT_EQ(mecf_doubles::RegisterModule(4, "B_TIMERECORD", ""), COS_OK);
    EXPECT_EQ(g_stMecfMgr.stOwnerInf.stSupportList.uiCount, 2u);
    // Pid 0 is refused with COS_ERR and a log line, and a null name with COS_ERR_PARAM.
    EXPECT_EQ(Mecf_RegCfgFun(0, "B_X", nullptr, nullptr, nullptr), COS_ERR);
    EXPECT_TRUE(log_.Has("Pid is Illegal "));
    EXPECT_EQ(Mecf_RegCfgFun(3, nullptr, nullptr, nullptr, nullptr), COS_ERR_PARAM);
    // A pending upload is queued when the module registers.
    ASSERT_EQ(Mecf_SupportPut(MECF_KEYID_OWNER, "B_SENSOR", 0, 1, 0), COS_OK);
    // The B_SENSOR entry's uiNeed is set to 8 directly, so the registration below finds a pending
    // upload and queues SyncBusAdd with that need.
    Mecf_ListFind<stru_MECF_SUPPORT>(&g_stMecfMgr.stOwnerInf.stSupportList, [](stru_MECF_SUPPORT *e) {
        return strcmp(e->aucName, "B_SENSOR") == 0;
    })->uiNeed = 8;
    MecfCalls();
    ASSERT_EQ(mecf_doubles::RegisterModule(7, "B_SENSOR", ""), COS_OK);
    EXPECT_EQ(MecfCalls(), (std::vector<std::string>{"listener_support(7,1)", "Mecf_SyncBusAdd(" + kOwnKey + ",7,8)"}));
    // Removing a peer calls every module's delete hook.
    ASSERT_NE(AddPeer(80), nullptr);
    MecfCalls();
    Mecf_RmvMemKeyId(80);
    // Three distinct modules are registered (4, 20 and 7, since the second registration of 4
    // reused its entry), so removing peer 80 calls hook_del three times.
    EXPECT_EQ(MecfCount(MecfCalls(), "hook_del("), 3u);
}

// SupportPut gives peer 90 an entry for module 4, and Mecf_PeerSetRegCfgFun then sets that entry's
// pfunCfgDl and pfunCfgUl to the owner's hooks for module 4. A null list is refused.
TEST_F(MecfRouteTest, PeerListTakesOwnHooks) {
    ASSERT_EQ(mecf_doubles::RegisterModule(4, "B_TIMERECORD", ""), COS_OK);
    ASSERT_NE(AddPeer(90), nullptr);
    ASSERT_EQ(Mecf_SupportPut(90, "B_TIMERECORD", 4, 1, 0), COS_OK);
    stru_MECF_KEYID_INF *peer = Mecf_MemKeyIdGet(90);
    EXPECT_EQ(Mecf_PeerSetRegCfgFun(&peer->stSupportList), COS_OK);
    stru_MECF_SUPPORT *e = Mecf_KeyIdGetPidSupportInf(peer, 4);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->pfunCfgDl, Mecf_GetPidSupportInf(4)->pfunCfgDl);
    EXPECT_EQ(e->pfunCfgUl, Mecf_GetPidSupportInf(4)->pfunCfgUl);
    EXPECT_EQ(Mecf_PeerSetRegCfgFun(nullptr), COS_ERR_PARAM);
}

// Readiness fires listener_change(95, 9, 0) only once every supported entry has arrived; an
// unsupported entry is never waited for. It fires once, since the repeated check queues nothing
// more. The record is left with cfgbready 1 and its assist file dirty once. An unknown key is
// refused.
TEST_F(MecfRouteTest, BusinessReadyOnceAfterEverySupportedUnitArrived) {
    ASSERT_NE(AddPeer(95), nullptr);
    MecfCalls();
    // No supported unit: never ready.
    ASSERT_EQ(Mecf_SupportPut(95, "B_SENSOR", 7, 0, 0), COS_OK);
    EXPECT_EQ(Mecf_CheckBusBReady(nullptr, 95), COS_OK);
    EXPECT_TRUE(MecfCalls().empty());
    // Two supported: one received, one registered but not yet received.
    ASSERT_EQ(Mecf_SupportPut(95, "B_TIMERECORD", 4, 1, 1), COS_OK);
    ASSERT_EQ(Mecf_SupportPut(95, "B_SHORTRECORD", 20, 1, 0), COS_OK);
    EXPECT_EQ(Mecf_CheckBusBReady(nullptr, 95), COS_OK);
    EXPECT_TRUE(MecfCalls().empty());
    ASSERT_EQ(Mecf_SupportPut(95, "B_SHORTRECORD", 20, 1, 1), COS_OK);
    EXPECT_EQ(Mecf_CheckBusBReady(nullptr, 95), COS_OK);
    EXPECT_EQ(Mecf_CheckBusBReady(nullptr, 95), COS_OK);
    EXPECT_EQ(MecfCalls(), std::vector<std::string>{"listener_change(95,9,0)"});
    stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(95);
    EXPECT_EQ(p->stAssistInf.cfgbready, 1u);
    EXPECT_EQ(p->auiDirty[EN_MECF_FILE_ASSIST], 1u);
    EXPECT_EQ(Mecf_CheckBusBReady(nullptr, 999), COS_ERR_PARAM);
}

// Adds the config-file module to the routing fixture: it starts after the store's setup and stops
// after the store's teardown.
class MecfBusFileTest : public MecfRouteTest {
protected:
    void SetUp() override {
        MecfRouteTest::SetUp();
        ASSERT_EQ(Cos_CfgFileInit(), COS_OK);
    }
    void TearDown() override {
        MecfRouteTest::TearDown();
        Cos_CfgFileDeInit();
    }
    // Returns the bus folder path of a key as given by Mecf_GetPath, with the call's result
    // checked by EXPECT_EQ.
    std::string BusDir(uint64_t key) {
        char path[MECF_PATH_LEN];
        EXPECT_EQ(Mecf_GetPath(key, EN_MECF_CFG_KIND_BUS, path), COS_OK);
        return path;
    }
};

// A 9-byte text saved and loaded back comes out as 16 bytes: the text and seven spaces. The file
// is owner read-write (600) and its folder owner-only (700). A missing file loads 0 bytes and logs
// its name.
TEST_F(MecfBusFileTest, SaveLoadAndSizes) {
    const std::string text = "{\"a\":\"1\"}";
    ASSERT_EQ(Mecf_SaveBusCfg(MECF_KEYID_OWNER, "bus_timing.db", text.c_str(), text.size()), COS_OK);
    EXPECT_EQ(Mode(BusDir(MECF_KEYID_OWNER) + "/bus_timing.db"), "600");
    EXPECT_EQ(Mode(BusDir(MECF_KEYID_OWNER)), "700");
    char buf[64] = {};
    EXPECT_EQ(Mecf_LoadBusCfg(MECF_KEYID_OWNER, "bus_timing.db", sizeof(buf), buf), 16u);  // text and pad
    EXPECT_EQ(std::string(buf), text + "       ");
    EXPECT_EQ(Mecf_LoadBusCfg(MECF_KEYID_OWNER, "none.db", sizeof(buf), buf), 0u);
    EXPECT_TRUE(log_.Has("none.db Not Exist"));

    // Answers up to 4096 mean the text was copied and out[0] is 'x'; answers above it mean nothing
    // was copied. 5000 answers its own length, 4096 and 4095 both answer 4097, and 4088 fits.
    const struct {
        size_t textLen;
        uint32_t want;  // answer for a 4096-byte buffer
    } sizes[] = {{5000, 5000}, {4096, 4097}, {4095, 4097}, {4088, 4088}};
    for (const auto &s : sizes) {
        const std::string big(s.textLen, 'x');
        ASSERT_EQ(Mecf_SaveBusCfg(MECF_KEYID_OWNER, "big.db", big.c_str(), big.size()), COS_OK);
        std::vector<char> out(4096, '\0');
        EXPECT_EQ(Mecf_LoadBusCfg(MECF_KEYID_OWNER, "big.db", 4096, out.data()), s.want) << s.textLen;
        EXPECT_EQ(out[0], s.want <= 4096 ? 'x' : '\0') << s.textLen;
    }
    // After deletion the file loads 0 bytes, and a null name is refused for both save and delete.
    EXPECT_EQ(Mecf_DelBusCfg(MECF_KEYID_OWNER, "big.db"), COS_OK);
    EXPECT_EQ(Mecf_LoadBusCfg(MECF_KEYID_OWNER, "big.db", 64, buf), 0u);
    EXPECT_EQ(Mecf_SaveBusCfg(MECF_KEYID_OWNER, nullptr, "x", 1), COS_ERR_PARAM);
    EXPECT_EQ(Mecf_DelBusCfg(MECF_KEYID_OWNER, nullptr), COS_ERR_PARAM);
}

// Seven plain bytes go straight into peer 7's bus folder. The ofstream is a temporary, so it is
// closed, with the bytes on disk, before the load. The load returns 0, reports listener_err(7,
// 100, 0, 2) and logs the failure.
TEST_F(MecfBusFileTest, DamagedFileReportsReadError) {
    const std::string path = BusDir(7) + "/bus_motion.db";
    std::ofstream(path) << "seven b";  // not a whole cipher block
    MecfCalls();
    char buf[64] = {};
    EXPECT_EQ(Mecf_LoadBusCfg(7, "bus_motion.db", sizeof(buf), buf), 0u);
    EXPECT_EQ(MecfCalls(), std::vector<std::string>{"listener_err(7,100,0,2)"});
    EXPECT_TRUE(log_.Has("Exist Buf Load Failed"));
}

// Before any file exists, the load gives 0 and logs. A file saved under conf/8 holding
// Cos_CfgFileEncrBuf's output is then found, and its 7 text bytes load as 8: the text and one
// space. The length saved is n, the value the encryption returned, not 7.
TEST_F(MecfBusFileTest, Import320LayoutFromEitherFolder) {
    char buf[64] = {};
    EXPECT_EQ(Mecf_LoadBus320Cfg(8, "old.db", sizeof(buf), buf), 0u);
    EXPECT_TRUE(log_.Has("Cfg old.db Not Exist"));
    // The oldest layout: directly under "conf".
    const std::string oldest = dir_.Sub("conf/8");
    ASSERT_EQ(Cos_DirMake(oldest.c_str(), EN_COS_FILE_PERM_USR), COS_OK);
    unsigned char enc[16] = "{\"o\":1}";
    const int32_t n = Cos_CfgFileEncrBuf(enc, 7);
    ASSERT_EQ(Cos_FileSave((oldest + "/old.db").c_str(), enc, static_cast<uint32_t>(n)), COS_OK);
    EXPECT_EQ(Mecf_LoadBus320Cfg(8, "old.db", sizeof(buf), buf), 8u);
    EXPECT_EQ(std::string(buf), "{\"o\":1} ");
}

}  // namespace
