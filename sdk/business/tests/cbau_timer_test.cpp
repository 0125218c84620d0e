// The account timer over a threadless store: ticks driven directly, replies
// fed as texts. Ticks wait for the device's authentication, the bind check
// keeps its 120/60 rhythm, failed session checks back off 5, 10, 15 ... s up
// to the 250 s reply wait, a sync reply adopts the server's list (caps,
// bad entries, removals, promotions) and the node pass reports its codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cbau.h"
#include "cbau_int.h"
#include "cbau_test_util.h"

namespace {

using Lines = std::vector<std::string>;

// Builds the recorder's line for a report carrying a code (key 3) and a request id (key 5). For
// example, Rep(110, 1204, 501) gives "110 3=1204 5=501".
std::string Rep(uint32_t msg, uint32_t code, uint32_t reqId) {
    return std::to_string(msg) + " 3=" + std::to_string(code) + " 5=" + std::to_string(reqId);
}

// sa_ is a member, so it is registered when the fixture is built, before SetUp. Every report from
// Cbau_Init onward is recorded.
class CbauTimer : public CbauFixture {
protected:
    void SetUp() override {
        CbauFixture::SetUp();
        ASSERT_EQ(0u, Cbau_Init(1));
    }
    // Status 12 with 0 marks the device authenticated. Ticks before this do not count.
    void Authenticate() { Cbau_SelfDevAutherStatus(12, 0); }
    void Ticks(uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) Cbau_Proc_TimerMsg();
    }
    // On top of CbauNewPeer, this fills in the user and password texts and the in-system flag, and
    // counts the peer in uiPeerCount under the module lock. The "pw-" prefix lets the sync test
    // check that no password reaches the log.
    stru_CBAU_CID_INF *AddPeer(uint64_t cid, uint32_t status, uint32_t child = 0, uint32_t inSys = 0) {
        stru_CBAU_CID_INF *p = CbauNewPeer(cid, status, child, 0);
        std::snprintf(p->aucUsr, sizeof(p->aucUsr), "u%llu", static_cast<unsigned long long>(cid));
        std::snprintf(p->aucPasswd, sizeof(p->aucPasswd), "pw-%llu", static_cast<unsigned long long>(cid));
        p->uiInSysFlag = inSys;
        Cbau_Lock();
        ++Cbau_GetMgr()->uiPeerCount;
        Cbau_UnLock();
        return p;
    }
    CbauSaRecorder sa_;
};

// 500 ticks before authentication change nothing. After it, tick 119 leaves the bind count at 1
// and tick 120 reloads it to 60. It is 60 again 60 ticks later, so the check recurs every 60.
TEST_F(CbauTimer, TicksCountOnlyWhileAuthenticatedAndTheBindCheckKeepsItsRhythm) {
    stru_CBAU_MGR *m = Cbau_GetMgr();
    Ticks(500);
    EXPECT_EQ(0u, m->uiTimerCnt);
    EXPECT_EQ(CBAU_BINDCHECK_FIRST, m->ucBindCheckCnt);
    Authenticate();
    Ticks(119);
    EXPECT_EQ(119u, m->uiTimerCnt);
    EXPECT_EQ(1u, m->ucBindCheckCnt);
    Ticks(1);
    EXPECT_EQ(60u, m->ucBindCheckCnt);
    Ticks(60);
    EXPECT_EQ(60u, m->ucBindCheckCnt);
}

TEST_F(CbauTimer, FailedSessionChecksBackOffUpToTheReplyWaitAndReportFromTheSixth) {
    stru_CBAU_MGR *m = Cbau_GetMgr();
    Lines expect;
    for (uint32_t i = 1; i <= 100; ++i) {
        Cbau_ProcAutherSessionRsp(0, nullptr, 0, nullptr);
        // Failure i waits i * 5 s up to 250. The third waits 15, and the fiftieth and later wait
        // 250.
        const uint32_t want = i * 5 < 250 ? i * 5 : 250;
        ASSERT_EQ(want, m->ucSessionCnt) << "failure " << i;
        // Only failures 6 through 100 report message 102 with code 2013, which gives 95 lines.
        if (i > 5) expect.push_back(Rep(102, 2013, 0));
    }
    EXPECT_EQ(expect, sa_.UpToMarker());
    // An answer resets the count: the next failure waits 5 s again.
    const std::string ok = "{\"code\":1004}";
    Cbau_ProcAutherSessionRsp(0, ok.c_str(), static_cast<uint32_t>(ok.size()), nullptr);
    EXPECT_EQ(0u, m->ucSessionRetry);
    EXPECT_EQ(1u, m->ucQueryAccStep);
    Cbau_ProcAutherSessionRsp(0, nullptr, 0, nullptr);
    EXPECT_EQ(5u, m->ucSessionCnt);
    const std::string bad = "not json";
    // An unparsable body is expected to set the wait to 30 s, not the next 5 s step.
    Cbau_ProcAutherSessionRsp(0, bad.c_str(), static_cast<uint32_t>(bad.size()), nullptr);
    EXPECT_EQ(30u, m->ucSessionCnt);
}

// Three local peers, a held login with request id 77, and sync step 2. The list has three bad
// entries ("12ab", "0", and "9" with a numeric user) and 300 valid ones. After the sync the peer
// count stops at 200.
TEST_F(CbauTimer, ASyncAdoptsTheServersListWithinItsCaps) {
    stru_CBAU_MGR *m = Cbau_GetMgr();
    AddPeer(11, EN_CBAU_CID_STATUS_SYNCED, 0, 1);   // on the server before, missing now
    AddPeer(12, EN_CBAU_CID_STATUS_LOCALADD, 0, 0);  // a local entry
    AddPeer(13, EN_CBAU_CID_STATUS_DELETING, 0, 0);  // a delete to send again
    Cbau_Lock();
    m->ucLoginReportLate = 1;
    m->uiLateLoginReqId = 77;
    m->ucSyncStep = 2;
    Cbau_UnLock();
    std::string list = "{\"cid\":\"12ab\",\"cuser\":\"x\",\"cpasswd\":\"y\"},{\"cid\":\"0\",\"cuser\":\"x\",\"cpasswd\":\"y\"},"
                       "{\"cid\":\"9\",\"cuser\":5,\"cpasswd\":\"y\"}";
    for (int i = 1; i <= 300; ++i)
        list += ",{\"cid\":\"" + std::to_string(5000 + i) + "\",\"cuser\":\"u\",\"cpasswd\":\"p\"}";
    const std::string body = "{\"code\":1000,\"ts\":\"t-1\",\"data\":[" + list + "]}";
    Cbau_ProcSyncCidlistRsp(4242, body.c_str(), static_cast<uint32_t>(body.size()), nullptr);
    EXPECT_STREQ("t-1", m->aucCidListStamp);
    EXPECT_EQ(3u, m->ucSyncStep);
    EXPECT_EQ(200u, m->uiPeerCount);
    EXPECT_EQ(nullptr, Cbau_FindPeerCidFromListByCid(9));
    // Applying the result removes 11, moves 12 from local add to adding and resends 13's delete.
    // This drops the count to 199.
    Cbau_ProcCidListSyncResult(0);
    EXPECT_EQ(nullptr, Cbau_FindPeerCidFromListByCid(11));
    const stru_CBAU_CID_INF *local = Cbau_FindPeerCidFromListByCid(12);
    ASSERT_NE(nullptr, local);
    EXPECT_EQ(static_cast<uint32_t>(EN_CBAU_CID_STATUS_ADDING), local->uiCidStatus);
    const stru_CBAU_CID_INF *del = Cbau_FindPeerCidFromListByCid(13);
    ASSERT_NE(nullptr, del);
    EXPECT_EQ(static_cast<uint32_t>(EN_CBAU_CHILD_DELSENT), del->uiChildStatus);
    EXPECT_EQ(199u, m->uiPeerCount);
    // The held login is released with code 0 under request 77, followed by one step-status line.
    EXPECT_EQ((Lines{Rep(103, 0, 77), "10 2=4 3=0 10=1"}), sa_.UpToMarker());
    const auto log = RunLog();
    EXPECT_GE(CbbsLogFind(log, "cid 11 removed for sync list for serv"), 0);
    EXPECT_GE(CbbsLogFind(log, "peer cid 13 status is deling, so delet it"), 0);
    EXPECT_GE(CbbsLogFind(log, "report login status in sync cid list"), 0);
    EXPECT_GE(CbbsLogFind(log, "delet cfg "), 0);
    EXPECT_EQ(-1, CbbsLogFind(log, "pw-"));
}

// Two removed peers still have an add to report. A gone child reports 1204, the other 2102, each
// under its own request id. Peer 23 is local and reachable.
TEST_F(CbauTimer, TheNodePassReportsRemovedPeersPerRecord) {
    stru_CBAU_MGR *m = Cbau_GetMgr();
    Authenticate();
    struct Row {
        uint64_t cid;
        uint32_t child;
        uint32_t reqId;
        uint32_t code;
    } rows[] = {{21, EN_CBAU_CHILD_GONE, 501, 1204}, {22, 0, 502, 2102}};
    for (const auto &r : rows) {
        stru_CBAU_CID_INF *p = AddPeer(r.cid, EN_CBAU_CID_STATUS_REMOVE, r.child);
        p->uiReqId = r.reqId;
        p->ucAddReport = 1;
    }
    AddPeer(23, EN_CBAU_CID_STATUS_LOCALADD, EN_CBAU_CHILD_REACHABLE);
    Cbau_Lock();
    // Raising the change count is what makes the next tick run the node pass. After the pass, the
    // processed count matches it.
    ++m->ucNodeChgCnt;
    Cbau_UnLock();
    Ticks(1);
    EXPECT_EQ(m->ucNodeChgCnt, m->ucNodeProcCnt);
    Lines expect;
    for (const auto &r : rows) expect.push_back(Rep(110, r.code, r.reqId));
    EXPECT_EQ(expect, sa_.UpToMarker());
    // Only peer 23 is left. The pass moved it to the local-reachable status.
    EXPECT_EQ(1u, m->uiPeerCount);
    // Their adds ended with the reports: the records are gone, so a later
    // pass deletes nothing.
    for (const auto &r : rows) EXPECT_EQ(nullptr, Cbau_FindPeerCidFromListByCid(r.cid)) << r.cid;
    const stru_CBAU_CID_INF *local = Cbau_FindPeerCidFromListByCid(23);
    ASSERT_NE(nullptr, local);
    EXPECT_EQ(static_cast<uint32_t>(EN_CBAU_CID_STATUS_LOCALREACH), local->uiCidStatus);
}

// At address step 2, a reply with code 0 moves the step to 3 and the query step to 1. Code 9999
// moves it to 4, where 300 authenticated ticks leave it.
TEST_F(CbauTimer, AnAddressQueryAnswering9999IsNotAskedAgain) {
    stru_CBAU_MGR *m = Cbau_GetMgr();
    Cbau_Lock();
    m->ucRegetAddrStep = 2;
    m->ucQueryAccStep = 2;
    Cbau_UnLock();
    Cbau_ProcrRegetUsrAddrRsp(1, 0, nullptr);
    EXPECT_EQ(3u, m->ucRegetAddrStep);
    EXPECT_EQ(1u, m->ucQueryAccStep);
    Cbau_ProcrRegetUsrAddrRsp(1, 9999, nullptr);
    EXPECT_EQ(4u, m->ucRegetAddrStep);
    Authenticate();
    Ticks(300);
    EXPECT_EQ(4u, m->ucRegetAddrStep);
    EXPECT_GE(CbbsLogFind(RunLog(), "reget usr addr retrun 9999"), 0);
}

}  // namespace
