// The account module with the transport's callbacks called directly: the
// own device's progress (message 0), the peers' states (message 5) and the
// local entries' pending results, the peer records, the 25 report senders,
// its message handler, and a login whose transport cannot start.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cbau.h"
#include "cbau_int.h"
#include "cbau_test_util.h"
#include "meau.h"
#include "tras.h"
#include "tras_base.h"

namespace {

using Lines = std::vector<std::string>;

// Expected line for message 0, with the step at key 0 and the code at key 3; Dev(5, 7) gives "0
// 0=5 3=7".
std::string Dev(uint32_t step, uint32_t code) {
    return "0 0=" + std::to_string(step) + " 3=" + std::to_string(code);
}
// Expected line for message 5, with the step at key 1, the sub-state's error code at key 3 and the
// cid at key 4, ending in L; cid 77 at step 3 gives "5 1=3 3=<code> 4=77L".
std::string Peer(uint64_t cid, uint32_t step, uint32_t subState) {
    return "5 1=" + std::to_string(step) + " 3=" + std::to_string(Meau_SubStateToErrCode(subState)) +
           " 4=" + std::to_string(cid) + "L";
}
// Maps a server-link state to the code that own-device reports carry when the link causes them.
uint32_t Srv(uint32_t state) { return Meau_ServerStateToErrCode(state); }

// Each test starts the module with flag 0, and sa_ collects the interface lines, which the tests
// read back step by step with UpToMarker.
class CbauCallbacks : public CbauFixture {
protected:
    void SetUp() override {
        CbauFixture::SetUp();
        ASSERT_EQ(0u, Cbau_Init(0));
    }
    CbauSaRecorder sa_;
};

// One transport event: 'a' auther (state, code), 's' server-link (state).
struct Ev {
    // 'a' is an auther event carrying a state and a code; any other kind is a server-link event,
    // and only its state is used.
    char kind;
    uint32_t state;
    uint32_t code = 0;
};

TEST_F(CbauCallbacks, OwnDeviceProgressFollowsAutherAndServerStates) {
    const struct {
        const char *name;
        std::vector<Ev> events;
        Lines expect;
    } rows[] = {
        {"auther before allocation waits for it", {{'a', 12, 7}}, {}},
        {"then the allocation reports on line", {{'a', 12, 7}, {'s', 8}}, {Dev(5, Srv(8))}},
        {"allocation first waits for the auther", {{'s', 8}, {'a', 12, 9}}, {Dev(5, 9)}},
        {"authenticated reported once", {{'a', 10, 3}, {'a', 10, 3}, {'a', 11, 4}}, {Dev(3, 3)}},
        {"connecting reported once per link start",
         {{'s', 0}, {'s', 2}, {'s', 7}, {'s', 1}, {'s', 9}, {'s', 21}, {'s', 24}},
         {Dev(4, Srv(0))}},
        {"errors before allocation report nothing", {{'s', 2}, {'s', 17}, {'s', 20}, {'s', 23}}, {Dev(4, Srv(2))}},
        {"a drop after allocation fails, a new link connects again",
         {{'a', 12, 0}, {'s', 2}, {'s', 8}, {'s', 20}, {'s', 23}, {'s', 2}, {'s', 3}, {'s', 8}},
         {Dev(4, Srv(2)), Dev(5, Srv(8)), Dev(10, Srv(20)), Dev(10, Srv(23)), Dev(4, Srv(2)), Dev(5, Srv(8))}},
        {"auther error fails and takes the auther back", {{'a', 12, 0}, {'a', 100, 55}, {'s', 8}}, {Dev(10, 55)}},
    };
    for (const auto &row : rows) {
        // Each row gets a fresh module, so the once-only reports of one row do not hide the
        // reports of the next.
        Cbau_Destroy();
        ASSERT_EQ(0u, Cbau_Init(0));
        for (const Ev &e : row.events) {
            if (e.kind == 'a') Cbau_SelfDevAutherStatus(static_cast<uint8_t>(e.state), e.code);
            else Cbau_MediaServerStatus(static_cast<uint8_t>(e.state));
        }
        // In "then the allocation reports on line", auther 12 with code 7 followed by server 8
        // gives one Dev(5, Srv(8)); in the reverse order, the auther's own code 9 is reported.
        EXPECT_EQ(row.expect, sa_.UpToMarker()) << row.name;
    }
}

// With the registration flag set, server state 8 alone reports on line, while the same event
// without the flag waits for the auther.
TEST_F(CbauCallbacks, TheRegistrationFlagStandsInForTheAuther) {
    ASSERT_EQ(0u, Mecf_ParamSet_RegistFlag(1));
    Cbau_MediaServerStatus(8);
    EXPECT_EQ(Lines{Dev(5, Srv(8))}, sa_.UpToMarker());
}

TEST_F(CbauCallbacks, PeerStatesReachTheInterfaceAndTheStore) {
    constexpr uint64_t kCid = 9001;
    ASSERT_EQ(0u, Mecf_AddKeyId(kCid, 0));
    // Sub-state 3 gives step 3 and marks the peer on line; 16, 17 and 19 give step 10 and mark it
    // off line; 20 gives step 0; 1 and 2 leave the mark alone.
    const struct {
        uint32_t sub, step, online;  // online: the store's mark afterwards (2: unchanged)
    } rows[] = {{3, 3, 1}, {1, 1, 2}, {2, 2, 2}, {16, 10, 0}, {3, 3, 1}, {17, 10, 0}, {3, 3, 1},
                {19, 10, 0}, {3, 3, 1}, {20, 0, 2}};
    // The starting mark is read from the store, so the rows that leave it unchanged compare
    // against whatever value the key had when it was added.
    uint32_t online = Mecf_GetOnlineStatus(kCid);
    for (const auto &row : rows) {
        Cbau_PeerListProcSubStatus(kCid, row.sub);
        if (row.online != 2) online = row.online;
        EXPECT_EQ(Lines{Peer(kCid, row.step, row.sub)}, sa_.UpToMarker()) << row.sub;
        EXPECT_EQ(online, Mecf_GetOnlineStatus(kCid)) << row.sub;
    }
}

// Listed peers: the list status and sub-status a sub-state leaves, and the
// pending result of a user's add or update it reports first.
TEST_F(CbauCallbacks, ListedPeersFollowTheirSubStates) {
    constexpr uint64_t kCid = 77;
    const struct {
        const char *name;
        // status and child are the record's list status and sub-status before the call; reqId is
        // the pending request; add and update mark a user's pending add or update result.
        uint32_t status, child, reqId;
        uint8_t add, update;
        uint32_t sub;
        uint32_t wantStatus, wantChild, wantReqId;
        Lines before;  // reports ahead of message 5
    } rows[] = {
        {"local add goes off line: 2100 at once, add kept", 11, 0, 41, 1, 0, 16, 11, 4, 41,
         {"110 3=2100 5=41"}},
        {"local add reachable: 0, request taken", 11, 0, 42, 1, 0, 3, 11, 1, 0, {"110 3=0 5=42"}},
        {"local update with a wrong password", 11, 0, 43, 0, 1, 17, 11, 5, 0, {"111 3=2101 5=43"}},
        {"already off line: nothing again", 11, 4, 44, 1, 0, 16, 11, 4, 44, {}},
        {"nothing pending: only the sub-status", 11, 0, 45, 0, 0, 2, 11, 1, 0, {}},
        {"adding, reachable", 2, 0, 0, 0, 0, 2, 2, 1, 0, {}},
        {"adding, off line", 2, 1, 0, 0, 0, 16, 2, 4, 0, {}},
        {"add sent: kept", 2, 2, 0, 0, 0, 16, 2, 2, 0, {}},
        {"gone for good", 0, 0, 0, 0, 0, 20, 13, 7, 0, {}},
        {"refused", 2, 1, 0, 0, 0, 19, 13, 13, 0, {}},
    };
    for (const auto &row : rows) {
        Cbau_Destroy();
        ASSERT_EQ(0u, Cbau_Init(0));
        stru_CBAU_CID_INF *p = CbauNewPeer(kCid, row.status, row.child, row.reqId);
        p->ucAddReport = row.add;
        p->ucUpdateReport = row.update;
        // The change counter is an 8-bit value, so the difference below is cast back to uint8_t; a
        // step from 255 to 0 still counts as one change.
        const uint8_t chg = Cbau_GetMgr()->ucNodeChgCnt;
        Cbau_PeerListProcSubStatus(kCid, row.sub);
        Lines want = row.before;
        // Step by sub-state: 20 gives 0, 3 gives 3, 2 gives 2, and every other sub-state in these
        // rows gives 10.
        want.push_back(Peer(kCid, row.sub == 20 ? 0 : row.sub == 3 ? 3 : row.sub == 2 ? 2 : 10, row.sub));
        EXPECT_EQ(want, sa_.UpToMarker()) << row.name;
        // The record's fields are read under the module lock, as the transport callbacks write
        // them.
        Cbau_Lock();
        EXPECT_EQ(row.wantStatus, p->uiCidStatus) << row.name;
        EXPECT_EQ(row.wantChild, p->uiChildStatus) << row.name;
        EXPECT_EQ(row.wantReqId, p->uiReqId) << row.name;
        // In "local add goes off line" the sub-status goes from 0 to 4, so the add flag is cleared
        // and the counter rises by 1; in "already off line" it stays at 4, and the flag stays 1.
        const bool changed = row.wantStatus != row.status || row.wantChild != row.child;
        // A pending result is reported once, when the sub-status changes.
        EXPECT_EQ(changed ? 0 : row.add + row.update, p->ucAddReport + p->ucUpdateReport) << row.name;
        EXPECT_EQ(changed ? 1 : 0, static_cast<uint8_t>(Cbau_GetMgr()->ucNodeChgCnt - chg)) << row.name;
        Cbau_UnLock();
    }
}

TEST_F(CbauCallbacks, PeerRecordsAreFoundOnlyWhileInUse) {
    // Record a carries request 500 with list status 0; record b carries no request.
    stru_CBAU_CID_INF *a = CbauNewPeer(1, 0, 0, 500);
    stru_CBAU_CID_INF *b = CbauNewPeer(2, 11, 3, 0);
    EXPECT_EQ(a, Cbau_FindPeerCidFromListByCid(1));
    EXPECT_EQ(a, Cbau_FindPeerCidByReqId(500));
    // A lookup for request id 0 finds nothing, even though b's request id is 0.
    EXPECT_EQ(nullptr, Cbau_FindPeerCidByReqId(0));  // record b has no request
    // Both records are in use, so no free one is found.
    EXPECT_EQ(nullptr, Cbau_GetFreePeerNode());
    // A freed record keeps its old request id, and a reply for it finds nothing.
    a->uiUsed = 0;
    EXPECT_EQ(nullptr, Cbau_FindPeerCidFromListByCid(1));
    EXPECT_EQ(nullptr, Cbau_FindPeerCidByReqId(500));
    a->ucAddReport = 1;
    a->uiChildStatus = 5;
    a->uiInSysFlag = 1;
    a->uiSyncMark = 2;
    // Taking the freed record back marks it used and clears its request id, sub-status, in-system
    // flag, sync mark and add flag, so the old request 500 stays unmatched.
    EXPECT_EQ(a, Cbau_GetFreePeerNode());
    EXPECT_EQ(1u, a->uiUsed);
    EXPECT_EQ(0u, a->uiReqId + a->uiChildStatus + a->uiInSysFlag + a->uiSyncMark + a->ucAddReport);
    EXPECT_EQ(nullptr, Cbau_FindPeerCidByReqId(500));
    ASSERT_EQ(0u, Mecf_AddKeyId(2, 0));
    // The reset clears the in-use flag and status of every record and the peer count, but the list
    // keeps its two records.
    EXPECT_EQ(0u, Cbau_ResetPeerCidList());
    EXPECT_EQ(nullptr, Cbau_FindPeerCidFromListByCid(2));
    EXPECT_EQ(0u, b->uiUsed + b->uiCidStatus);
    EXPECT_EQ(0u, Cbau_GetMgr()->uiPeerCount);
    EXPECT_EQ(2u, Cbau_GetMgr()->stPeerList.uiCount);  // kept for reuse
    EXPECT_EQ(2u, Cbau_AddPeerNode(nullptr));
}

TEST_F(CbauCallbacks, TheMessageHandlerRunsTheTickOnlyForTheTimer) {
    // Clears the pending-call counters, so the timer count below starts at 0.
    Cbau_PendingReset();
    // A null message returns 1; a message of type 7 returns 0 without running the tick and logs
    // the unknown type.
    EXPECT_EQ(1u, Cbau_Manage_RecvMsg(nullptr));
    stru_COS_MSG *other = Cos_MsgAlloc(2, CBAU_PID, 0, 0, 7);
    EXPECT_EQ(0u, Cbau_Manage_RecvMsg(other));
    Cos_MsgFree(other);
    EXPECT_EQ(0u, Cbau_PendingCalls(EN_CBAU_PENDING_TIMER));
    // Only a message of type CBAU_MSG_TIMER adds a pending timer call.
    stru_COS_MSG *tick = Cos_MsgAlloc(2, CBAU_PID, 0, 0, CBAU_MSG_TIMER);
    EXPECT_EQ(0u, Cbau_Manage_RecvMsg(tick));
    Cos_MsgFree(tick);
    EXPECT_EQ(1u, Cbau_PendingCalls(EN_CBAU_PENDING_TIMER));
    const auto log = RunLog();
    EXPECT_GE(CbbsLogFind(log, "err msgtype [7] src[]"), 0);
    EXPECT_GE(CbbsLogFind(log, "usr system flag is 0"), 0);
}

// The 25 senders: message id, keys and kinds, and the log line.
TEST_F(CbauCallbacks, EverySenderBuildsItsMessage) {
    // The key gets a bound mid, so message 114 can carry it at key 11.
    ASSERT_EQ(0u, Mecf_AddKeyId(3003, 0));
    ASSERT_EQ(0u, Mecf_ParamSet_BindMid(3003, "mid-at-report"));
    const struct {
        std::function<uint32_t()> send;
        std::string line;
        std::string log;
    } rows[] = {
        {[] { return Cbau_ReportSelfDevAutherStatus(5, 7); }, "0 0=5 3=7",
         "cbau report self dev auther status  5:dev online uiCode 7"},
        {[] { return Cbau_ReportSelfDevAutherStatus(11, 0); }, "0 0=11 3=0",
         "cbau report self dev auther status  11:unknow dev step uiCode 0"},
        {[] { return Cbau_ReportPeerDevAutherStatus(12345678901234ULL, 2, 0); }, "5 1=2 3=0 4=12345678901234L",
         "cbau report peer dev 12345678901234 auther status 2: perr dev online  uiCode 0"},
        {[] { return Cbau_ReportUsrLogStepStatus(4, 0, 1); }, "10 2=4 3=0 10=1",
         "cbau report autologin step status 4:usr systerm success code = 0"},
        {[] { return Cbau_ReportRegistVerifyCode(8, 0, "1234"); }, "100 3=0 5=8 6='1234'",
         "cbau report get regist verifycode requst code 0  ReqId:8"},
        {[] { return Cbau_ReportServiceVerifyCode(9, 1, "99"); }, "101 3=1 5=9 6='99'",
         "cbau report get service requst code 1  ReqId:9"},
        {[] { return Cbau_ReportUsrRegistStatus(10, 2); }, "102 3=2 5=10", "cbau report regist requst code 2  ReqId:10"},
        {[] { return Cbau_ReportLoginStatus(11, 3); }, "103 3=3 5=11", "cbau report login requst code = 3  ReqId:11"},
        {[] { return Cbau_ReportUsrLogoutStatus(12, 4); }, "104 3=4 5=12", "cbau report logout requst code = 4 ReqId:12"},
        {[] { return Cbau_ReportUsrBindStatus(13, 5); }, "106 3=5 5=13", "cbau report bind requst code = 5 ReqId:13"},
        {[] { return Cbau_ReportUsrFindPasswdStatus(14, 6); }, "107 3=6 5=14",
         "cbau report find password requst code = 6  ReqId:14"},
        {[] { return Cbau_ReportUsrResetPasswdStatus(15, 7); }, "108 3=7 5=15",
         "cbau report reset password requst code = 7  ReqId:15"},
        {[] { return Cbau_ReportUsrGetTaskPointStatus(16, 0, 5, 500, 2); }, "109 7=5 8=500 3=0 5=16 14=2",
         "cbau report get task point requst 0  TaskPoint:5 TotalPoint:500 ReqId:16"},
        {[] { return Cbau_ReportUsrAddCidStatus(17, 2100); }, "110 3=2100 5=17", "cbau report add cid status 2100 uiReqId:17"},
        {[] { return Cbau_ReportUsrUpdateCidStatus(18, 0); }, "111 3=0 5=18", "cbau report update cid status 0 uiReqId:18"},
        {[] { return Cbau_ReportUsrDeleteCidStatus(19, 3); }, "112 3=3 5=19", "cbau report del cid status 3  uiReqId:19"},
        {[] { return Cbau_ReportUsrSyncCidListStatus(20, 1); }, "113 3=1 5=20", "cbau report sync cid list reqid 20,status 1"},
        {[] { return Cbau_ReportUsrBindCidRemoveStatus(3003); }, "114 4=3003L 11='mid-at-report'",
         "cbau report cid remove for bind 3003 Mid:mid-at-report"},
        {[] { return Cbau_ReportSendTestEmaiStatus(21, 0); }, "115 3=0 5=21",
         "cbau report sync cid list status 0  uiReqId:21"},
        {[] { return Cbau_ReportTransferStatus(22, 0); }, "116 3=0 5=22", "cbau report strasfer status 0  uiReqId:22"},
        {[] { return Cbau_ReportSetUsrInf(23, 0); }, "117 3=0 5=23", "cbau report set account inf  status 0  uiReqId:23"},
        {[] { return Cbau_ReportBinZelCid(24, 0); }, "118 3=0 5=24", "cbau report bind zel cid status 0  uiReqId:24"},
        {[] { return Cbau_ReportUnBinZelCid(25, 1); }, "119 3=1 5=25", "cbau report bind zel cid status 1  uiReqId:25"},
        {[] { return Cbau_ReportSynTotalPoint(26, 0, 5000000000ULL); }, "121 3=0 5=26 8=5000000000L",
         "cbau reportsyn point code 0, totalpoint  5000000000  uiReqId:26"},
        {[] { return Cbau_ReportGetCidBindAccountInf(27, 0, "a@b.c", "555"); }, "122 3=0 5=27 12='a@b.c' 13='555'",
         "cbau report get accout code 0 a@b.c"},
        {[] { return Cbau_ReportGetCidBindAccountInf(28, 0, "a@b.c", nullptr); }, "122 3=0 5=28",
         "cbau report get accout code 0 a@b.c"},
        {[] { return Cbau_ReportUsrNoRightCidRemoveStatus(3004); }, "123 4=3004L",
         "cbau report cid remove for no right 3004 Mid"},
    };
    for (const auto &row : rows) {
        // Each sender returns 0 and adds exactly one line to the interface.
        EXPECT_EQ(0u, row.send());
        EXPECT_EQ(Lines{row.line}, sa_.UpToMarker()) << row.line;
    }
    // The mid is read when the report is made.
    ASSERT_EQ(0u, Mecf_ParamSet_BindMid(3003, ""));
    Cbau_ReportUsrBindCidRemoveStatus(3003);
    const Lines now = sa_.UpToMarker();
    ASSERT_EQ(1u, now.size());
    EXPECT_TRUE(now[0] == "114 4=3003L 11=''" || now[0] == "114 4=3003L") << now[0];
    const auto log = RunLog();
    for (const auto &row : rows) EXPECT_GE(CbbsLogFind(log, row.log), 0) << row.log;
}

// ---- login and logout ----
std::mutex g_runMu;
std::vector<uint32_t> g_runs;
// Runs for the CBRD pid are recorded under a mutex; TakeRuns swaps the list out, so each run is
// returned once.
uint32_t RecordRun(stru_COS_MSG *msg, uint64_t *) {
    std::lock_guard<std::mutex> lock(g_runMu);
    g_runs.push_back(msg->uiMsgId);
    return 0;
}
std::vector<uint32_t> TakeRuns() {
    std::lock_guard<std::mutex> lock(g_runMu);
    std::vector<uint32_t> out;
    out.swap(g_runs);
    return out;
}

// Registers the CBRD pid with the recorder and turns on its change support, so each login and
// logout appears there as message 1000 or 1001; runs left over from SetUp are drained.
class CbauLogin : public CbauFixture {
protected:
    void SetUp() override {
        CbauFixture::SetUp();
        Cos_PidRegister(CBBS_PID_CBRD, "PID_CBRD", &RecordRun, nullptr);
        ASSERT_EQ(0u, Cbbs_SupportOnChangeFun(CBBS_PID_CBRD, 1));
        TakeRuns();
        Cbau_PendingReset();
    }
    void TearDown() override {
        // Stops the module before destroying the transport, and destroys the transport only if the
        // test brought it up.
        Cbau_Stop();
        if (trasUp_) Tras_Destroy();
        Tras_SetManualMode(0);
        Cos_PidUnRegister(CBBS_PID_CBRD);
        CbauFixture::TearDown();
    }
    void TrasUp() {
        ASSERT_EQ(0u, Tras_SetManualMode(1));
        ASSERT_EQ(0u, Tras_Init(EN_TRAS_BASE_STREAMER));
        trasUp_ = true;
    }
    bool trasUp_ = false;
};

TEST_F(CbauLogin, AFailedTransportStartUndoesTheLogin) {
    ASSERT_EQ(0u, Cbau_Init(0));
    // No transport: its start fails.
    EXPECT_NE(0u, Cbau_Start());
    EXPECT_EQ((std::vector<uint32_t>{1000, 1001}), TakeRuns());
    EXPECT_EQ(0, Cbau_GetMgr()->ucStart.load());
    EXPECT_EQ(0u, Cbau_Stop());
    EXPECT_EQ(std::vector<uint32_t>{}, TakeRuns());
    ASSERT_NO_FATAL_FAILURE(TrasUp());
    // Once the transport is up, the first start sends 1000, a second start sends nothing, and the
    // stop sends 1001.
    EXPECT_EQ(0u, Cbau_Start());
    EXPECT_EQ(std::vector<uint32_t>{1000}, TakeRuns());
    EXPECT_EQ(0u, Cbau_Start());  // already logged in
    EXPECT_EQ(std::vector<uint32_t>{}, TakeRuns());
    EXPECT_EQ(0u, Cbau_Stop());
    EXPECT_EQ(std::vector<uint32_t>{1001}, TakeRuns());
    const auto log = RunLog();
    // The log must show " Start " before "cbau task start"; after the Tras_Start error come " Stop
    // ", then "Set Stop Flag.", then "cbau task stop".
    const int start = CbbsLogFind(log, " Start ");
    ASSERT_GE(start, 0);
    EXPECT_GT(CbbsLogFind(log, "cbau task start", start), start);
    EXPECT_GE(CbbsLogFind(log, "call fun:(Tras_Start) err<1>"), 0);
    const int stop = CbbsLogFind(log, " Stop ", CbbsLogFind(log, "call fun:(Tras_Start) err<1>"));
    ASSERT_GE(stop, 0);
    const int flag = CbbsLogFind(log, "Set Stop Flag.", stop);
    EXPECT_GT(flag, stop);
    EXPECT_GT(CbbsLogFind(log, "cbau task stop", flag), flag);
}

TEST_F(CbauLogin, LoginWiresTheCallbacksAndHandsOverTheUserWithoutLoggingThePassword) {
    ASSERT_EQ(0u, Cbau_Init(0));
    ASSERT_NO_FATAL_FAILURE(TrasUp());
    ASSERT_EQ(0u, Mecf_ParamSet_User("dev-user", "pw-SECRET-42"));
    ASSERT_EQ(0u, Cbau_Start());
    stru_TRAS_BASE *b = TrasBase_Get();
    ASSERT_NE(nullptr, b);
    // Login hands each transport slot its account callback: server state, auther state, received
    // cid, peer sub-state, publication and update.
    EXPECT_EQ(&Cbau_MediaServerStatus, b->pfunServerState.load());
    EXPECT_EQ(&Cbau_SelfDevAutherStatus, b->pfunAutherState.load());
    EXPECT_EQ(&Cbau_RecvCidInfo, b->pfunRegCid.load());
    EXPECT_EQ(&Cbau_PeerListProcSubStatus, b->pfunPeerState.load());
    EXPECT_EQ(&Cbau_PeerPubStatus, b->pfunPeerPub.load());
    EXPECT_EQ(&Cbau_PeerUpdateEvent, b->pfunPeerUpdate.load());
    EXPECT_EQ(1, b->ucStartFlag.load());
    // The user was handed to the transport, while the log shows only a masked digest and no
    // password.
    EXPECT_EQ(1, b->ucInfoPubState.load());  // the user went to the transport
    // Nothing of the account file at flag 0.
    EXPECT_EQ(0u, Cbau_Stop());
    EXPECT_FALSE(CbauBusFileExists("cbau.cfg"));
    EXPECT_EQ(0u, Cbau_PendingCalls(EN_CBAU_PENDING_TIMER));
    const auto log = RunLog();
    EXPECT_GE(CbbsLogFind(log, "user digest set: ***"), 0);
    EXPECT_EQ(-1, CbbsLogFind(log, "pw-SECRET-42"));
}

// With the user-system flag 1 the account parts run around the login: the
// file is read at login and written at logout (no session: no logout request).
TEST_F(CbauLogin, TheUserSystemReadsAtLoginAndWritesAtLogout) {
    ASSERT_EQ(0u, Cbau_Init(1));
    ASSERT_NO_FATAL_FAILURE(TrasUp());
    CbauSaRecorder sa;
    ASSERT_EQ(0u, Cbau_Start());
    // With flag 1, login reports message 10 twice, at step 0 and then step 1, and starts the
    // module timer.
    EXPECT_EQ((Lines{"10 2=0 3=0 10=0", "10 2=1 3=0 10=0"}), sa.UpToMarker());
    EXPECT_EQ(1u, Cos_TimerIsRunning(Cbau_GetMgr()->hTimer));
    EXPECT_FALSE(CbauBusFileExists("cbau.cfg"));
    EXPECT_EQ(0u, Cbau_Stop());
    EXPECT_EQ(0u, Cos_TimerIsRunning(Cbau_GetMgr()->hTimer));
    // The account file is absent after login and written at logout, and the logout step ends at
    // CBAU_LOGOUT_DONE.
    EXPECT_TRUE(CbauBusFileExists("cbau.cfg"));
    EXPECT_EQ(CBAU_LOGOUT_DONE, Cbau_GetMgr()->ucLogoutStep.load());
    // A stored session logs out instead; not authenticated, the logout is
    // refused and the stop gives up waiting after a second.
    ASSERT_EQ(0u, Cbau_Start());
    Cbau_Lock();
    // A session id is written under the lock and the logout step is set back to 0, so the next
    // stop sends a logout; earlier lines are discarded first.
    std::snprintf(Cbau_GetMgr()->aucSessionId, sizeof(Cbau_GetMgr()->aucSessionId), "sess");
    Cbau_GetMgr()->ucLogoutStep.store(0);
    Cbau_UnLock();
    sa.UpToMarker();
    EXPECT_EQ(0u, Cbau_Stop());
    const Lines got = sa.UpToMarker();
    ASSERT_EQ(1u, got.size());
    // Not authenticated, the logout is refused with 1012 under some request id, and the stop still
    // returns 0.
    EXPECT_EQ(0u, got[0].rfind("104 3=1012 5=", 0)) << got[0];
}

}  // namespace
