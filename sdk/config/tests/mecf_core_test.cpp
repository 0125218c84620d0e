// Records, key ids, attention list and the manager loop's schedule, driven
// step by step on the fake clock.
#include <gtest/gtest.h>

#include <algorithm>

#include "mecf_test_util.h"

namespace {

TEST(MecfNames, VersionClassTable) {
    const struct {
        const char *text;
        uint32_t cls;
    } cases[] = {{"2.9.99", 1}, {"2.99.99", 1}, {"3.0.4", 2}, {"3.0.5", 3}, {"3.2.99", 3}, {"3.3.0", 4},
                 {"", 1},       {"x", 1},       {"3", 2},     {"3.x", 2},   {"99999999999.0.0", 4}};
    for (const auto &c : cases) {
        // The output starts at 77, a value no case expects, so a parse that returned COS_OK
        // without writing the class fails the check below.
        uint32_t cls = 77;
        EXPECT_EQ(Mecf_ParseVersionClass(c.text, &cls), COS_OK) << c.text;
        EXPECT_EQ(cls, c.cls) << c.text;
    }
    // A null output pointer is the one input refused, with COS_ERR_PARAM rather than a default
    // class.
    EXPECT_EQ(Mecf_ParseVersionClass("3.0.0", nullptr), COS_ERR_PARAM);
}

// Out-of-range values behave differently per call: the type check maps 8 to 101 and lets 7
// through, the name lookups fall back to "UNKNOW", and the support name gives "SUPPORT" for 7 as
// well as for other nonzero values tested, with "NONSUPPORT" only for 0.
TEST(MecfNames, TypeCheckAndNames) {
    EXPECT_EQ(Mecf_CfgTypeCheck(7), 7u);
    EXPECT_EQ(Mecf_CfgTypeCheck(8), 101u);
    EXPECT_STREQ(Mecf_CfgTypeName(5), "DEV-INFO");
    EXPECT_STREQ(Mecf_CfgTypeName(8), "UNKNOW");
    EXPECT_STREQ(Mecf_SyncSrcName(2), "SERVER");
    EXPECT_STREQ(Mecf_ServiceTypeName(2), "UNKNOW");
    EXPECT_STREQ(Mecf_OnlineStatusName(1), "ON-LINE");
    EXPECT_STREQ(Mecf_CfgKindName(1), "ENG");
    EXPECT_STREQ(Mecf_SupportName(0), "NONSUPPORT");
    EXPECT_STREQ(Mecf_SupportName(7), "SUPPORT");
    EXPECT_STREQ(Mecf_QueryTypeName(6), "UNKNOW");
}

// A name that is not in the owner's support list still returns COS_OK and leaves the out value as
// it was (55 here), so callers must preset it. The lookup by module id returns the entry pointer
// itself, or null for an unknown id.
TEST_F(MecfStoreTest, PidByNameMissLeavesOutValue) {
    auto *e = static_cast<stru_MECF_SUPPORT *>(COS_MALLOCCLR(sizeof(stru_MECF_SUPPORT)));
    snprintf(e->aucName, sizeof(e->aucName), "B_TIMERECORD");
    e->uiModuleId = 4;
    // The node's data pointer is set to the entry, so a list walk can get back from the node to
    // its support entry.
    Cos_list_NodeInit(&e->stNode, e);
    {
        // The guard's scope ends before the lookups run, so the lookups are not called with the
        // store lock already held.
        MecfLockGuard lock;
        Cos_List_NodeAddTail(&g_stMecfMgr.stOwnerInf.stSupportList, &e->stNode);
    }
    uint32_t pid = 55;
    EXPECT_EQ(Mecf_GetPidByName("B_SENSOR", &pid), COS_OK);
    EXPECT_EQ(pid, 55u);
    EXPECT_EQ(Mecf_GetPidByName("B_TIMERECORD", &pid), COS_OK);
    EXPECT_EQ(pid, 4u);
    EXPECT_EQ(Mecf_GetPidSupportInf(4), e);
    EXPECT_EQ(Mecf_GetPidSupportInf(7), nullptr);
}

// The owner record starts with its magic and owner key, one camera and one microphone, storage
// mode 2, and sign 100 on every block. A peer added later starts with sign 0 and version class 0.
// The attention defaults are a maximum of 1 entry and an offline interval of 864000 s, which is
// ten days.
TEST_F(MecfStoreTest, RecordDefaultsOwnAndPeer) {
    const stru_MECF_KEYID_INF &own = g_stMecfMgr.stOwnerInf;
    EXPECT_EQ(own.uiMagic, MECF_MAGIC);
    EXPECT_EQ(own.ullKeyId, MECF_KEYID_OWNER);
    EXPECT_EQ(own.stAbility.cam_count, 1u);
    EXPECT_EQ(own.stAbility.mic_count, 1u);
    EXPECT_EQ(own.stAbility.storage_mode, 2u);
    for (uint32_t sign : {own.stCertificate.sign, own.stAbility.cam_sign, own.stAbility.mic_sign,
                          own.stAbility.storage_sign, own.stAbility.wlan_sign, own.stDevInf.sign, own.stService.sign}) {
        EXPECT_EQ(sign, 100u);
    }
    EXPECT_EQ(own.stService.stPush.uiUser, 0u);  // streamer
    EXPECT_EQ(own.stService.stCloud.uiUser, 1u);
    EXPECT_EQ(own.stService.stMessage.uiUser, 1u);
    EXPECT_EQ(own.stService.stEmail.uiUser, 0u);
    EXPECT_EQ(g_stMecfMgr.uiAttentionMaxCount, 1u);
    EXPECT_EQ(g_stMecfMgr.uiAttentionOffLineInterval, 864000u);

    // A new peer of this streamer store is recorded as a viewer, and its push user flag is 1, the
    // reverse of the owner's.
    stru_MECF_KEYID_INF *peer = AddPeer(42);
    ASSERT_NE(peer, nullptr);
    EXPECT_EQ(peer->stCertificate.service, EN_MECF_SERVICE_TYPE_VIEWER);
    EXPECT_EQ(peer->stService.stPush.uiUser, 1u);  // viewer record
    EXPECT_EQ(peer->stCertificate.sign, 0u);
    EXPECT_EQ(peer->stAbility.cam_sign, 0u);
    EXPECT_EQ(peer->stCertificate.version_class, 0u);  // no version text stored yet
    // Mapping a record back through its list node gives the same record, for the owner as well as
    // for a peer.
    EXPECT_EQ(Mecf_MemKeyIdGetByNodeInf(peer), peer);
    EXPECT_EQ(Mecf_MemKeyIdGetByNodeInf(&g_stMecfMgr.stOwnerInf), &g_stMecfMgr.stOwnerInf);

    // Restarting as a viewer re-initialises the owner record: its push user becomes 1 and the
    // attention list maximum drops to 0.
    Start(EN_MECF_SERVICE_TYPE_VIEWER);
    EXPECT_EQ(g_stMecfMgr.stOwnerInf.stService.stPush.uiUser, 1u);
    EXPECT_EQ(g_stMecfMgr.uiAttentionMaxCount, 0u);
}

// The table holds exactly MECF_KEYID_MAX peers. One more is refused with COS_ERR, logs once, and
// leaves no record behind. Adding a key that already exists, peer or owner, returns the existing
// record and sets the exist flag to 1.
TEST_F(MecfStoreTest, KeyIdLimitAndExisting) {
    for (uint64_t k = 1; k <= MECF_KEYID_MAX; ++k) ASSERT_EQ(Mecf_AddKeyId(k, 0), COS_OK);
    EXPECT_EQ(Mecf_MemKeyIdCount(), MECF_KEYID_MAX);
    // The log is cleared so the count below sees only the refused add.
    log_.Clear();
    EXPECT_EQ(Mecf_AddKeyId(MECF_KEYID_MAX + 1, 0), COS_ERR);
    EXPECT_EQ(log_.Count("Add Too Many Key"), 1u);
    EXPECT_EQ(Mecf_MemKeyIdGet(MECF_KEYID_MAX + 1), nullptr);
    uint32_t exist = 9;
    EXPECT_EQ(Mecf_MemKeyIdAdd(7, 0, &exist), Mecf_MemKeyIdGet(7));
    EXPECT_EQ(exist, 1u);
    EXPECT_EQ(Mecf_MemKeyIdAdd(MECF_KEYID_OWNER, 0, &exist), &g_stMecfMgr.stOwnerInf);
    EXPECT_EQ(exist, 1u);
}

// Key 0 and the owner key are both refused as peers and add no attention entry. Removing the
// owner, or a key that was never added, fails with its own log line.
TEST_F(MecfStoreTest, ZeroAndOwnKeyIdRefusedAsPeers) {
    for (uint64_t k : {uint64_t{0}, MECF_KEYID_OWNER}) {
        EXPECT_EQ(Mecf_AddKeyId(k, EN_MECF_SERVICE_TYPE_VIEWER), COS_ERR);
    }
    EXPECT_EQ(Mecf_MemAttentionCount(), 0u);
    EXPECT_EQ(Mecf_MemKeyIdRmv(MECF_KEYID_OWNER), COS_ERR);
    EXPECT_TRUE(log_.Has("Default Key Can't Rmv"));
    EXPECT_EQ(Mecf_RmvKeyId(99), COS_ERR);
    EXPECT_TRUE(log_.Has("KeyId 99 Not Exist"));
}

// With registration on, the dirty pass runs on every 50th step (two per 100 in the schedule test).
// So 5050 steps give 101 passes and the removed record is still held on the dirty list; the next
// 50 steps bring pass 102, which frees it and logs it once.
TEST_F(MecfStoreTest, RemovedRecordFreedOnThe102ndDirtyPass) {
    ASSERT_NE(AddPeer(5), nullptr);
    SetRegist(1);
    // Reading the recorder drains it, so the next read holds only the removal's calls.
    MecfCalls();
    ASSERT_EQ(Mecf_RmvKeyId(5), COS_OK);
    // The removed key vanishes from lookups at once, though its memory lives on in the dirty list.
    EXPECT_EQ(Mecf_MemKeyIdGet(5), nullptr);
    EXPECT_EQ(Mecf_MemKeyIdIsExist(5), 0u);
    EXPECT_EQ(MecfCalls(), std::vector<std::string>{"Mecf_SyncEngRmvKeyIdFile(5)"});
    Steps(101 * 50);
    EXPECT_EQ(g_stMecfMgr.stDirtyList.uiCount, 1u);
    EXPECT_FALSE(log_.Has("Rmv Dirty Peer:"));
    Steps(50);
    EXPECT_EQ(g_stMecfMgr.stDirtyList.uiCount, 0u);
    EXPECT_EQ(log_.Count("Rmv Dirty Peer:"), 1u);
    EXPECT_TRUE(log_.Has("KeyId:5"));
    // Removal keeping files records no file removal.
    ASSERT_NE(AddPeer(6), nullptr);
    MecfCalls();
    // Mecf_RmvMemKeyId removes only the in-memory record and asks the sync engine for no file
    // removal.
    EXPECT_EQ(Mecf_RmvMemKeyId(6), COS_OK);
    EXPECT_EQ(MecfCalls().size(), 0u);
}

// Unregistered, every step takes 1 s and only the file pass runs, on every tenth step. Registered,
// every step takes 100 ms: the first step also moves attention entries into peer records, and in
// each 100 steps the five passes run 10 times, timers 3 times, the dirty pass twice and the
// attention move once.
TEST_F(MecfStoreTest, StepScheduleByRegistration) {
    // Entry 77 has no record yet; the first registered step loads it as service type 1
    // ("Mecf_Load(77,1)").
    Mecf_MemAttentionAdd(77, static_cast<uint32_t>(MecfFakeClock::Now()), 0);
    MecfCalls();
    Steps(100);
    auto calls = MecfCalls();
    EXPECT_EQ(calls.size(), 10u);
    EXPECT_EQ(MecfCount(calls, "Mecf_SyncFileProc"), 10u);
    // Without registration the step logs the refusal once, not once per step.
    EXPECT_EQ(log_.Count("Auth Fobiden"), 1u);
    EXPECT_EQ(MecfFakeClock::Now(), MecfFakeClock::kStartS + 100);  // 1 s steps

    SetRegist(1);
    // 100 registered steps at 100 ms advance the clock only 10 s, bringing the total from 100 s to
    // the 110 s checked below.
    Steps(100);  // steps 101 to 200
    calls = MecfCalls();
    const std::vector<std::string> firstStep = {"Mecf_SyncFileProc()", "Mecf_MemAttentionToPeerList()",
                                                "Mecf_Load(77,1)"};
    ASSERT_GE(calls.size(), 3u);
    EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 3), firstStep);
    for (const char *pass : {"Mecf_QueryProc", "Mecf_SyncEngProc", "Mecf_SyncBusProc", "Mecf_CmdProc",
                             "Mecf_SyncFileProc"}) {
        EXPECT_EQ(MecfCount(calls, pass), 10u) << pass;
    }
    EXPECT_EQ(MecfCount(calls, "Mecf_TimerProc"), 3u);
    EXPECT_EQ(MecfCount(calls, "Mecf_MemDirtyRmvProc"), 2u);
    EXPECT_EQ(MecfCount(calls, "Mecf_MemAttentionToPeerList"), 1u);
    // Order within step 150: jobs, timers, commands, dirty pass.
    auto at = [&](const std::string &c, size_t from) {
        return std::find(calls.begin() + static_cast<long>(from), calls.end(), c) - calls.begin();
    };
    // Searching again just past the first timer pass finds the second one, which is the timer pass
    // of step 150.
    const size_t t2 = at("Mecf_TimerProc()", at("Mecf_TimerProc()", 0) + 1);
    EXPECT_EQ(calls[t2 - 1], "Mecf_SyncBusProc()");
    size_t after = t2 + 1;
    while (calls[after].rfind("Mecf_NtyQuery", 0) == 0) ++after;
    EXPECT_EQ(calls[after], "Mecf_CmdProc()");
    EXPECT_EQ(calls[after + 1], "Mecf_MemDirtyRmvProc()");
    EXPECT_EQ(MecfFakeClock::Now(), MecfFakeClock::kStartS + 110);  // 100 ms steps

    // Dropping registration returns the loop to the file pass alone.
    SetRegist(0);
    Steps(100);
    calls = MecfCalls();
    EXPECT_EQ(calls.size(), MecfCount(calls, "Mecf_SyncFileProc"));
    EXPECT_EQ(calls.size(), 10u);
}

TEST_F(MecfStoreTest, AttentionCheckAtItsStep) {
    SetRegist(1);
    // The calls of the first 29,998 steps are drained, so only those of step 29,999 are inspected;
    // that step must run exactly one attention check with argument 0.
    Steps(29998);
    MecfCalls();
    Steps(1);
    EXPECT_EQ(MecfCount(MecfCalls(), "Mecf_MemAttentionCheck(0)"), 1u);
}

// The records cover version classes 0 to 4 (no text, then 2.0.0, 3.0.4, 3.1.0, 3.3.0). Every
// record, owner included, is queried for service and business support. Only classes 1 to 3 (keys
// 11 to 13) are also queried for device info, ability, business and service.
TEST_F(MecfStoreTest, TimerTableByVersionClass) {
    const struct {
        uint64_t key;
        const char *version;  // nullptr: class 0
    } peers[] = {{10, nullptr}, {11, "2.0.0"}, {12, "3.0.4"}, {13, "3.1.0"}, {14, "3.3.0"}};
    for (const auto &p : peers) ASSERT_NE(AddPeer(p.key, p.version), nullptr);
    MecfCalls();
    // Calling the timer pass directly keeps the clock still, so every query's due time is judged
    // at a single instant.
    Mecf_TimerProc(&g_stMecfMgr);
    const auto calls = MecfCalls();
    std::vector<std::string> want = {"Mecf_TimerProc()", "Mecf_NtyQuery(" + kOwnKey + ",SERVICE-SUPPORT)",
                                     "Mecf_NtyQuery(" + kOwnKey + ",BUS-SUPPORT)"};
    for (const auto &p : peers) {
        const std::string k = std::to_string(p.key);
        want.push_back("Mecf_NtyQuery(" + k + ",SERVICE-SUPPORT)");
        want.push_back("Mecf_NtyQuery(" + k + ",BUS-SUPPORT)");
        if (p.key >= 11 && p.key <= 13) {
            for (const char *kind : {"DEV-INFO", "ABILITY", "BUSINESS", "SERVICE"}) {
                want.push_back("Mecf_NtyQuery(" + k + "," + kind + ")");
            }
        }
    }
    EXPECT_EQ(calls, want);

    // Just over 4 h later only the business-support queries are due.
    MecfFakeClock::Advance(14401);
    Mecf_TimerProc(&g_stMecfMgr);
    auto again = MecfCalls();
    // The one extra entry is the "Mecf_TimerProc()" call itself; the six are the owner and the
    // five peers, each due again for business support after 14401 s, 4 h plus 1 s.
    EXPECT_EQ(again.size(), 1u + 6u);
    for (size_t i = 1; i < again.size(); ++i) EXPECT_NE(again[i].find("BUS-SUPPORT"), std::string::npos);

    // After the clock went back a day every stored time lies ahead: all due.
    MecfFakeClock::Advance(-86400);
    Mecf_TimerProc(&g_stMecfMgr);
    // Stored times later than the clock count as due, so a clock set back a day re-issues the full
    // first table.
    EXPECT_EQ(MecfCalls().size(), want.size());
}

// A refresh sends the business-support and service-support queries. A second refresh 10 s later
// returns 5 and sends nothing, and one 300 s after the first accepted refresh passes again. A
// clock set back a day does not block a refresh. An unknown key gives COS_ERR_PARAM, and the owner
// gives COS_OK with only a log line.
TEST_F(MecfStoreTest, RefreshThreeHundredSecondRule) {
    ASSERT_NE(AddPeer(20), nullptr);
    MecfCalls();
    EXPECT_EQ(Mecf_RefreshSupport(20), COS_OK);
    EXPECT_EQ(MecfCalls(), (std::vector<std::string>{"Mecf_NtyQuery(20,BUS-SUPPORT)",
                                                     "Mecf_NtyQuery(20,SERVICE-SUPPORT)"}));
    MecfFakeClock::Advance(10);
    EXPECT_EQ(Mecf_RefreshSupport(20), 5u);
    EXPECT_TRUE(MecfCalls().empty());
    MecfFakeClock::Advance(290);
    EXPECT_EQ(Mecf_RefreshSupport(20), COS_OK);
    MecfFakeClock::Advance(-86400);
    EXPECT_EQ(Mecf_RefreshSupport(20), COS_OK);
    EXPECT_EQ(Mecf_RefreshSupport(999), COS_ERR_PARAM);
    EXPECT_EQ(Mecf_RefreshCfg(MECF_KEYID_OWNER), COS_OK);
    EXPECT_TRUE(log_.Has("Onwer Cfg Not Need Refresh"));
}

// For an on-line class 4 peer, the refresh is one handshake command. For an off-line class 4 peer,
// it is four queries. A class 0 peer gets the four queries with the handshake placed before the
// business query. A refresh repeated at once returns 5 in every case.
TEST_F(MecfStoreTest, RefreshCfgByClassAndStatus) {
    const struct {
        const char *version;
        uint32_t online;
        std::vector<std::string> calls;
    } cases[] = {
        {"3.3.0", 1, {"Mecf_Cmd_HandShakeCfg(30)"}},
        {"3.3.0", 0, {"Mecf_NtyQuery(30,ABILITY)", "Mecf_NtyQuery(30,DEV-INFO)", "Mecf_NtyQuery(30,SERVICE)",
                      "Mecf_NtyQuery(30,BUSINESS)"}},
        {nullptr, 1, {"Mecf_NtyQuery(30,ABILITY)", "Mecf_NtyQuery(30,DEV-INFO)", "Mecf_NtyQuery(30,SERVICE)",
                      "Mecf_Cmd_HandShakeCfg(30)", "Mecf_NtyQuery(30,BUSINESS)"}},
    };
    for (const auto &c : cases) {
        // Restarting the store each round makes key 30 a new peer, with no refresh time left over
        // from the previous case.
        Start(EN_MECF_SERVICE_TYPE_STREAMER);
        stru_MECF_KEYID_INF *p = AddPeer(30, c.version);
        ASSERT_NE(p, nullptr);
        Mecf_AtomicSet(p->uiOnlineStatus, c.online);
        MecfCalls();
        EXPECT_EQ(Mecf_RefreshCfg(30), COS_OK);
        EXPECT_EQ(MecfCalls(), c.calls);
        EXPECT_EQ(Mecf_RefreshCfg(30), 5u);
    }
}

// The attention maximum accepts 256 and refuses 257 with COS_ERR_PARAM. A refused call changes
// neither value: the maximum stays at its default of 1.
TEST_F(MecfStoreTest, SetAttentionInfoLimits) {
    EXPECT_EQ(Mecf_SetAttentionInfo(257, 5), COS_ERR_PARAM);
    EXPECT_EQ(g_stMecfMgr.uiAttentionMaxCount, 1u);
    EXPECT_EQ(Mecf_SetAttentionInfo(256, 5), COS_OK);
    EXPECT_EQ(g_stMecfMgr.uiAttentionOffLineInterval, 5u);
    EXPECT_TRUE(log_.Has("MaxCount:256 OffLineInterval:5"));
}

// Adds made from the file do not raise the dirty counter, and a repeated add only updates the
// time. The two removals raise the counter by one in total, and the second removal, of a key that
// is already gone, still returns COS_OK.
TEST_F(MecfStoreTest, AttentionAddRmvCounters) {
    EXPECT_EQ(Mecf_MemAttentionAdd(1, 100, 0), COS_OK);
    EXPECT_EQ(Mecf_MemAttentionAdd(2, 100, 1), COS_OK);  // from the file: not dirty
    EXPECT_EQ(Mecf_MemAttentionAdd(1, 200, 0), COS_OK);  // existing: time only
    EXPECT_EQ(g_stMecfMgr.uiAttentionDirty, 5u);
    EXPECT_EQ(Mecf_MemAttentionCount(), 2u);
    EXPECT_EQ(Mecf_MemAttentionRmv(1), COS_OK);
    EXPECT_EQ(Mecf_MemAttentionRmv(1), COS_OK);
    EXPECT_EQ(g_stMecfMgr.uiAttentionDirty, 6u);
    EXPECT_EQ(Mecf_MemAttentionCount(), 1u);
}

class MecfAttentionTrim : public MecfStoreTest {
protected:
    // A limit of one entry and a 1000 s offline interval, so any second entry makes the list too
    // long.
    static constexpr uint32_t kInterval = 1000;
    void SetUp() override {
        MecfStoreTest::SetUp();
        ASSERT_EQ(Mecf_SetAttentionInfo(1, kInterval), COS_OK);
    }
    // Two peers with records; 'older' was last on line before 'newer'.
    void TwoPeers(uint64_t older, uint64_t newer, bool olderFirst) {
        const auto now = static_cast<uint32_t>(MecfFakeClock::Now());
        for (uint64_t k : {older, newer}) ASSERT_NE(Mecf_MemKeyIdAdd(k, 1, nullptr), nullptr);
        const uint64_t first = olderFirst ? older : newer;
        const uint64_t second = olderFirst ? newer : older;
        for (uint64_t k : {first, second}) Mecf_MemAttentionAdd(k, k == older ? now - 5000 : now - 10, 0);
        MecfCalls();
    }
};

// One check removes the older of the two entries whichever comes first in the list, together with
// its record and its files. A second check finds the list within its limit and removes nothing.
// Each round restarts the store, so the interval is set again.
TEST_F(MecfAttentionTrim, OlderOfflineRemovedOnePerCheck) {
    for (bool olderFirst : {true, false}) {
        Start(EN_MECF_SERVICE_TYPE_STREAMER);
        ASSERT_EQ(Mecf_SetAttentionInfo(1, kInterval), COS_OK);
        TwoPeers(100, 200, olderFirst);
        EXPECT_EQ(Mecf_MemAttentionCheck(&g_stMecfMgr, 0), COS_OK);
        const auto calls = MecfCalls();
        EXPECT_EQ(MecfCount(calls, "Mecf_SyncEngRmvKeyIdFile(100)"), 1u);
        EXPECT_EQ(Mecf_MemAttentionCount(), 1u);
        EXPECT_EQ(Mecf_MemKeyIdGet(100), nullptr);
        EXPECT_NE(Mecf_MemKeyIdGet(200), nullptr);
        EXPECT_TRUE(log_.Has("AttentionList Too Long [2] Need Rmv [100]"));
        // The list is now within its limit.
        Mecf_MemAttentionCheck(&g_stMecfMgr, 0);
        EXPECT_EQ(MecfCount(MecfCalls(), "Mecf_SyncEngRmvKeyIdFile"), 0u);
    }
}

// An older entry that is still on line is kept, so the list stays at two, and its last-online time
// is renewed to now. olderFirst makes it the head of the list.
TEST_F(MecfAttentionTrim, OnlineKeptAndRenewed) {
    TwoPeers(100, 200, true);
    Mecf_AtomicSet(Mecf_MemKeyIdGet(100)->uiOnlineStatus, EN_MECF_ONLINE_STATUS_ONLINE);
    Mecf_MemAttentionCheck(&g_stMecfMgr, 0);
    EXPECT_EQ(MecfCount(MecfCalls(), "Mecf_SyncEngRmvKeyIdFile"), 0u);
    EXPECT_EQ(Mecf_MemAttentionCount(), 2u);
    EXPECT_TRUE(log_.Has("But It Still Online"));
    // The guard is held while reading the list head directly, outside the store's own calls.
    MecfLockGuard lock;
    auto *first = static_cast<stru_MECF_ATTENTION *>(g_stMecfMgr.stAttentionList.pstHead->pvData);
    EXPECT_EQ(first->uiLastOnline, static_cast<uint32_t>(MecfFakeClock::Now()));
}

TEST_F(MecfAttentionTrim, ZeroTimeIgnoredAndServiceQueryEvery4h) {
    const auto now = static_cast<uint32_t>(MecfFakeClock::Now());
    Mecf_MemAttentionAdd(300, 0, 0);           // never on line: no candidate, no query
    Mecf_MemAttentionAdd(400, now - 20000, 0);  // off line 5.5 h
    MecfCalls();
    Mecf_MemAttentionCheck(&g_stMecfMgr, 0);
    auto calls = MecfCalls();
    EXPECT_EQ(MecfCount(calls, "Mecf_NtyQuery(400,SERVICE)"), 1u);
    EXPECT_EQ(MecfCount(calls, "Mecf_NtyQuery(300"), 0u);
    EXPECT_EQ(MecfCount(calls, "Mecf_SyncEngRmvKeyIdFile(400)"), 0u);  // 400 has no record: removal fails
    EXPECT_EQ(Mecf_MemAttentionCount(), 1u);
    EXPECT_EQ(MecfCount(calls, "Mecf_SyncEngRmvKeyIdFile(300)"), 0u);
}

// A limit of 10 leaves this single entry untrimmed, so only the query timing is exercised. A check
// 3600 s after the first query asks nothing; a check 14400 s after that, 5 h after the first
// query, asks again.
TEST_F(MecfAttentionTrim, ServiceQueryNotRepeatedWithin4h) {
    ASSERT_EQ(Mecf_SetAttentionInfo(10, kInterval), COS_OK);
    Mecf_MemAttentionAdd(500, static_cast<uint32_t>(MecfFakeClock::Now()) - 20000, 0);
    MecfCalls();
    Mecf_MemAttentionCheck(&g_stMecfMgr, 0);
    EXPECT_EQ(MecfCount(MecfCalls(), "Mecf_NtyQuery(500,SERVICE)"), 1u);
    MecfFakeClock::Advance(3600);
    Mecf_MemAttentionCheck(&g_stMecfMgr, 0);
    EXPECT_EQ(MecfCount(MecfCalls(), "Mecf_NtyQuery"), 0u);
    MecfFakeClock::Advance(14400);
    Mecf_MemAttentionCheck(&g_stMecfMgr, 0);
    EXPECT_EQ(MecfCount(MecfCalls(), "Mecf_NtyQuery(500,SERVICE)"), 1u);
}

}  // namespace
