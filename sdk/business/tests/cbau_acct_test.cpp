// The account file and the account operations in one process over a
// threadless store: the file written and read back (caps, 200 peers, the
// temporary list, secrets kept out of the run log), the reply handlers fed
// with reply texts (login decision table, peer add, update and delete), the
// refusals, and a fixed-seed mutation loop over the parser.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "cbau.h"
#include "cbau_int.h"
#include "cbau_test_util.h"
#include "itrd_json.h"
#include "cos_thread.h"
#include "meau.h"

namespace {

using Lines = std::vector<std::string>;

// Builds the expected report line for the recorder: Rep(103, 2013, 7) gives "103 3=2013 5=7".
// Reports with other fields are written out in full in the tests.
std::string Rep(uint32_t msg, uint32_t code, uint32_t reqId) {
    return std::to_string(msg) + " 3=" + std::to_string(code) + " 5=" + std::to_string(reqId);
}
// Expected codes go through the module's own mapping, so a row checks which server code was passed
// on, not the mapping's values.
uint32_t Map(uint32_t serverCode) { return Meau_ServerCodeToErrCode(serverCode); }

// Counts the matching lines, while CbbsLogFind only tells whether and where one is found (-1 when
// none).
int CountLog(const std::vector<std::string> &log, const std::string &text) {
    int n = 0;
    for (const auto &l : log) n += l.find(text) != std::string::npos ? 1 : 0;
    return n;
}

// The deciphered text of a business file of the own device ("" when none).
std::string BusText(const char *name) {
    // The first call, with size 0 and a one-byte probe, only asks for the length. The second gets
    // len + 1 bytes so the text and its end fit, and the string is cut to what was read.
    char probe = 0;
    const uint32_t len = Mecf_LoadBusCfg(MECF_KEYID_OWNER, name, 0, &probe);
    if (len == 0) return "";
    std::string buf(len + 1, '\0');
    const uint32_t got = Mecf_LoadBusCfg(MECF_KEYID_OWNER, name, len + 1, buf.data());
    buf.resize(got);
    return buf;
}

// Starts the module with flag 1, which keeps an account file;
// FlagZeroRefusesTheAccountAndWritesNoFile restarts it with 0.
class CbauAcct : public CbauFixture {
protected:
    void SetUp() override {
        CbauFixture::SetUp();
        ASSERT_EQ(0u, Cbau_Init(1));
    }
    // The module anew, as after a restart with the same files.
    void Restart() {
        // The tests keep using a manager pointer taken before this, which relies on Cbau_GetMgr()
        // giving the same record after Destroy and Init.
        Cbau_Destroy();
        ASSERT_EQ(0u, Cbau_Init(1));
    }
    void Authenticate() { Cbau_SelfDevAutherStatus(12, 0); }
    // Takes Cbau_Lock because the record is shared with the handlers. snprintf cuts a long text to
    // the field.
    void SetSession(const char *s) {
        Cbau_Lock();
        std::snprintf(Cbau_GetMgr()->aucSessionId, sizeof(Cbau_GetMgr()->aucSessionId), "%s", s);
        Cbau_UnLock();
    }
    // Gives the peer the user "u<cid>" and the password "pw-<cid>"; cid 1199 gets "pw-1199", which
    // is checked after the restart. The peer count is raised here by hand beside the entry
    // CbauNewPeer makes, so the two stay in step.
    stru_CBAU_CID_INF *AddPeer(uint64_t cid, uint32_t status, uint32_t reqId = 0) {
        stru_CBAU_CID_INF *p = CbauNewPeer(cid, status, 0, reqId);
        std::snprintf(p->aucUsr, sizeof(p->aucUsr), "u%llu", static_cast<unsigned long long>(cid));
        std::snprintf(p->aucPasswd, sizeof(p->aucPasswd), "pw-%llu", static_cast<unsigned long long>(cid));
        Cbau_Lock();
        ++Cbau_GetMgr()->uiPeerCount;
        Cbau_UnLock();
        return p;
    }
    CbauSaRecorder sa_;
};

TEST_F(CbauAcct, TheAccountFileKeepsTheAccountAndItsPeersAcrossARestart) {
    stru_CBAU_MGR *m = Cbau_GetMgr();
    Cbau_Lock();
    std::snprintf(m->aucAccount, sizeof(m->aucAccount), "u@example.test");
    std::snprintf(m->aucPasswd, sizeof(m->aucPasswd), "acct-SECRET-pw");
    std::snprintf(m->aucSessionId, sizeof(m->aucSessionId), "sess-SECRET-id");
    std::snprintf(m->aucMid, sizeof(m->aucMid), "mid-1");
    std::snprintf(m->stUsrInf.aucNickname, sizeof(m->stUsrInf.aucNickname), "nick");
    std::snprintf(m->aucUserAddr, sizeof(m->aucUserAddr), "127.0.0.1:1");
    m->uiType = 1;
    m->uiRegistFlag = 1;
    m->uiTotalPoint = 77;
    m->uiAuthRegion = 3;
    Cbau_UnLock();
    // Peers 1000 to 1199 fill the list to its cap of 200. Only the last gets status 11, to show
    // that a status comes back from the file.
    for (uint64_t cid = 1000; cid < 1200; ++cid) AddPeer(cid, cid == 1199 ? 11 : 0);
    ASSERT_EQ(0u, Cbau_SaveCfg(m, 1));

    const std::string text = BusText("cbau.cfg");
    ASSERT_GT(text.size(), 4096u);  // read back in a second pass
    EXPECT_EQ(std::string::npos, text.find("\"passwd\""));  // not kept without mempwflag
    // Checks the exact order and number form of the first account fields.
    EXPECT_NE(std::string::npos, text.find("\"accont\":\"u@example.test\",\"Type\":1,\"registflag\":1"));
    EXPECT_EQ("", BusText("cbau.tmp"));  // a session: no temporary list

    // After this restart, every value comes only from the file written above.
    Restart();
    Cbau_LoadCfg(1);
    EXPECT_STREQ("u@example.test", m->aucAccount);
    EXPECT_STREQ("sess-SECRET-id", m->aucSessionId);
    EXPECT_STREQ("mid-1", m->aucMid);
    EXPECT_STREQ("nick", m->stUsrInf.aucNickname);
    EXPECT_STREQ("127.0.0.1:1", m->aucUserAddr);
    // Without the keep flag the password is neither written nor restored, while the session comes
    // back.
    EXPECT_STREQ("", m->aucPasswd);
    EXPECT_EQ(0u, m->uiRegistFlag);  // written, never restored
    EXPECT_EQ(77u, m->uiTotalPoint);
    EXPECT_EQ(3u, m->uiAuthRegion);
    EXPECT_EQ(200u, m->uiPeerCount);
    const stru_CBAU_CID_INF *p = Cbau_FindPeerCidFromListByCid(1199);
    ASSERT_NE(nullptr, p);
    EXPECT_STREQ("pw-1199", p->aucPasswd);
    EXPECT_EQ(11u, p->uiCidStatus);

    // With the password kept, it is written.
    ASSERT_EQ(0u, Cbau_SetMemoryUsrPasswdFlag(1));
    // The password has to be set again, because the load above left it empty.
    Cbau_Lock();
    std::snprintf(m->aucPasswd, sizeof(m->aucPasswd), "acct-SECRET-pw");
    Cbau_UnLock();
    ASSERT_EQ(0u, Cbau_SaveCfg(m, 0));  // on the save flag
    EXPECT_NE(std::string::npos, BusText("cbau.cfg").find("\"passwd\":\"acct-SECRET-pw\""));
    // The run log holds neither secret: "SECRET" is in both the password and the session, and the
    // session shows as ***.
    const auto log = RunLog();
    EXPECT_EQ(-1, CbbsLogFind(log, "SECRET"));
    EXPECT_GE(CbbsLogFind(log, "save cbau cfg session *** uiBAutoLogin 0"), 0);
    EXPECT_GE(CbbsLogFind(log, "AutoLogin Flag:0 session ***"), 0);
}

TEST_F(CbauAcct, FilesGiveAtMost200PeersAndTextsAreCutToTheirFields) {
    std::string list;
    // Builds 300 peers, cids 5001 to 5300, against a cap of 200. The first 200 are kept, so 5200
    // is found and 5201 is not.
    for (int i = 1; i <= 300; ++i) {
        list += std::string(i > 1 ? "," : "") + "{\"cid\":\"" + std::to_string(5000 + i) +
                "\",\"cusr\":\"u\",\"cpasswd\":\"p\",\"cidstatus\":\"0\",\"insystermflag\":1}";
    }
    const std::string long300(300, 'x');
    // Each text is longer than its field (300 x, 600 s). "Type" comes as the text "2" and is read
    // as 2.
    const std::string text = "{\"accoutinf\":{\"accont\":\"" + long300 + "\",\"Type\":\"2\",\"sessionid\":\"" +
                             long300 + "\",\"share_url\":\"" + std::string(600, 's') + "\",\"birthday\":\"" +
                             long300 + "\",\"provice\":\"" + long300 + "\"},\"routeinf\":{\"authregion\":1," +
                             "\"reqregion\":2,\"addrinf\":\"" + long300 + "\"},\"cidlist\":[" + list + "]}";
    ASSERT_EQ(0u, Cbau_ParseCfg(text.c_str(), static_cast<uint32_t>(text.size()), 0));
    stru_CBAU_MGR *m = Cbau_GetMgr();
    // Each expected length is the most that field keeps, so changing a field's size changes the
    // number here.
    EXPECT_EQ(127u, std::strlen(m->aucAccount));
    EXPECT_EQ(63u, std::strlen(m->aucSessionId));
    EXPECT_EQ(511u, std::strlen(m->aucShareUrl));
    EXPECT_EQ(31u, std::strlen(m->stUsrInf.aucBirthday));
    EXPECT_EQ(63u, std::strlen(m->stUsrInf.aucProvice));
    EXPECT_EQ(255u, std::strlen(m->aucUserAddr));
    EXPECT_EQ(2u, m->uiType);
    EXPECT_EQ(200u, m->uiPeerCount);
    EXPECT_NE(nullptr, Cbau_FindPeerCidFromListByCid(5200));
    EXPECT_EQ(nullptr, Cbau_FindPeerCidFromListByCid(5201));
    // Unparsable: refused, only the length logged.
    const std::string bad = "{\"accoutinf\":{\"passwd\":\"leak-SECRET\"";
    EXPECT_NE(0u, Cbau_ParseCfg(bad.c_str(), static_cast<uint32_t>(bad.size()), 1));
    const auto log = RunLog();
    // There is exactly one such line in the whole log, so the 100 entries past the cap in the
    // first parse do not log one each.
    EXPECT_EQ(1, CountLog(log, "further file entries skipped"));
    EXPECT_EQ(-1, CbbsLogFind(log, "leak-SECRET"));
    // The error line gives the byte count, here the length of bad, and not the text.
    EXPECT_GE(CbbsLogFind(log, "parse object (" + std::to_string(bad.size()) + " bytes) err"), 0);
}

TEST_F(CbauAcct, TheTemporaryListHoldsOnlyLocalEntriesAndGoesWithThem) {
    stru_CBAU_MGR *m = Cbau_GetMgr();
    // The statuses are 0, 3, 11 and 13; only the last two are expected in "cbau.tmp".
    AddPeer(1, 0);
    AddPeer(2, 3);
    AddPeer(3, 11);
    stru_CBAU_CID_INF *local = AddPeer(4, 13);
    ASSERT_EQ(0u, Cbau_SaveCfg(m, 1));  // no session: the temporary list too
    const std::string tmp = BusText("cbau.tmp");
    EXPECT_EQ(std::string::npos, tmp.find("\"cid\":\"1\""));
    EXPECT_EQ(std::string::npos, tmp.find("\"cid\":\"2\""));
    // The entry's keys come in the order cid, cpasswd, cusr, cidstatus, with the status as a
    // number.
    EXPECT_NE(std::string::npos, tmp.find("{\"cid\":\"3\",\"cpasswd\":\"pw-3\",\"cusr\":\"u3\",\"cidstatus\":11}"));
    EXPECT_NE(std::string::npos, tmp.find("\"cid\":\"4\""));

    // At start without a session: the list from "cbau.tmp", not "cidlist".
    Restart();
    // The file saved above lists all four peers, yet only the two from "cbau.tmp" remain after
    // both loads.
    Cbau_LoadCfg(1);
    Cbau_LoadCidTmpCfg();
    EXPECT_EQ(2u, m->uiPeerCount);
    EXPECT_EQ(nullptr, Cbau_FindPeerCidFromListByCid(1));
    ASSERT_NE(nullptr, Cbau_FindPeerCidFromListByCid(3));
    EXPECT_EQ(13u, Cbau_FindPeerCidFromListByCid(4)->uiCidStatus);
    Cbau_LoadCidTmpCfg();  // listed CIDs are not taken twice
    EXPECT_EQ(2u, m->uiPeerCount);

    (void)local;
    // With both local entries marked unused, the save writes no temporary list: "cbau.tmp" is
    // removed while "cbau.cfg" stays.
    Cbau_Lock();
    Cbau_FindPeerCidFromListByCid(3)->uiUsed = 0;
    Cbau_FindPeerCidFromListByCid(4)->uiUsed = 0;
    Cbau_UnLock();
    ASSERT_EQ(0u, Cbau_SaveCfg(m, 1));
    EXPECT_FALSE(CbauBusFileExists("cbau.tmp"));
    EXPECT_TRUE(CbauBusFileExists("cbau.cfg"));
}

// Each row runs on a fresh module with request id 7. A nullptr reply means a failed request and
// reports 2013; an unreadable reply, a reply with no code, or a success without data reports 2.
TEST_F(CbauAcct, LoginRepliesFollowTheDecisionTable) {
    Authenticate();
    const struct {
        const char *name;
        const char *reply;  // nullptr: the request failed
        bool peer;
        Lines expect;
        uint32_t loginFlag;
    } rows[] = {
        {"no reply", nullptr, false, {Rep(103, 2013, 7)}, 0},
        {"not JSON", "<html>", false, {Rep(103, 2, 7)}, 0},
        {"no code", "{\"data\":{}}", false, {Rep(103, 2, 7)}, 0},
        {"success without data", "{\"code\":1000}", false, {Rep(103, 2, 7)}, 0},
        {"refused", "{\"code\":2005}", false, {Rep(103, Map(2005), 7)}, 0},
        {"success with a peer listed",
         R"({"code":1000,"data":{"session_id":"S1","mid":"M1","ts":"T","route":{"auth_region":1,"request_region":2,"user_url":"127.0.0.1:9"}}})",
         true, {Rep(103, 0, 7)}, 1},
        {"success without peers is held", R"({"code":1000,"data":{"session_id":"S2","mid":"M2"}})", false, {}, 1},
    };
    // Restarts for each row, so no row sees the previous row's login or peers. The row with a peer
    // adds cid 99 first.
    for (const auto &row : rows) {
        Restart();
        Authenticate();
        if (row.peer) AddPeer(99, 0);
        // Passes the reply's strlen as the length, or 0 for nullptr.
        Cbau_ProcUsrLoginOperation(7, row.reply, row.reply ? static_cast<uint32_t>(std::strlen(row.reply)) : 0, nullptr);
        EXPECT_EQ(row.expect, sa_.UpToMarker()) << row.name;
        EXPECT_EQ(row.loginFlag, Cbau_GetMgr()->uiLoginFlag) << row.name;
    }
    // The held one: saved at once, the route asked again, the result late.
    stru_CBAU_MGR *m = Cbau_GetMgr();
    // These checks see the last row, the held one: the answer to request 7 waits, the address is
    // asked for again, mid M2 is bound and session S2 is in the file.
    EXPECT_EQ(1, m->ucLoginReportLate);
    EXPECT_EQ(7u, m->uiLateLoginReqId);
    EXPECT_EQ(1, m->ucRegetAddrStep);
    EXPECT_STREQ("M2", Mecf_ParamGet_BindMid(MECF_KEYID_OWNER));
    EXPECT_NE(std::string::npos, BusText("cbau.cfg").find("\"sessionid\":\"S2\""));

    // Logged in now: the same account with a session reports 0 at once.
    Cbau_Lock();
    // Sets the account to a@x while session S2 from the held row is still there, and clears the
    // query step.
    std::snprintf(m->aucAccount, sizeof(m->aucAccount), "a@x");
    m->ucQueryAccStep = 0;
    Cbau_UnLock();
    Cbau_UsrLoginByEmail("a@x", "pw", 8);
    Cbau_UsrLoginByEmail("b@x", "pw", 9);
    SetSession("");
    Cbau_UsrLoginByEmail("a@x", "pw", 10);
    // The same account with a session answers 0 at once; another account answers 5; the same
    // account after the session is cleared answers 4. The query step is 1 afterwards, so one of
    // these calls started the account query.
    EXPECT_EQ((Lines{Rep(103, 0, 8), Rep(103, 5, 9), Rep(103, 4, 10)}), sa_.UpToMarker());
    EXPECT_EQ(1, m->ucQueryAccStep);
    EXPECT_GE(CbbsLogFind(RunLog(), "need report late"), 0);
}

// Each add row starts from peer 77 in the adding state, with request 21 sent and a report owed.
// The row gives the report, the sub-status and the pending request expected afterwards.
TEST_F(CbauAcct, PeerRepliesReportOnceAndKeepTheListRight) {
    Authenticate();
    stru_CBAU_MGR *m = Cbau_GetMgr();
    const struct {
        const char *name;
        const char *reply;
        Lines expect;
        uint32_t child;   // sub-status after
        uint32_t reqId;   // pending request after
    } adds[] = {
        {"added", "{\"code\":1000,\"ts\":\"L1\"}", {Rep(110, 0, 21)}, EN_CBAU_CHILD_ADDED, 0},
        {"already on the list", "{\"code\":4101}", {Rep(110, Map(4101), 21)}, EN_CBAU_CHILD_ADDED, 0},
        {"no code stays pending", "{\"x\":1}", {Rep(110, 2, 21)}, EN_CBAU_CHILD_REACHABLE, 21},
        {"failed request", nullptr, {Rep(110, 2013, 21)}, EN_CBAU_CHILD_ADDSENT, 21},
        {"unreadable: nothing", "{{", {}, EN_CBAU_CHILD_ADDSENT, 21},
    };
    for (const auto &row : adds) {
        Restart();
        Authenticate();
        stru_CBAU_CID_INF *p = AddPeer(77, EN_CBAU_CID_STATUS_ADDING, 21);
        p->uiChildStatus = EN_CBAU_CHILD_ADDSENT;
        p->ucAddReport = 1;
        // The length is 0 even when a text is given, yet the rows differ by their text, so the
        // handler goes by the text and not this length.
        Cbau_ProcAddPeerCidRsp(21, row.reply, 0, nullptr);
        // An unreadable reply gives no report and leaves request 21 pending, unlike a failed
        // request, which reports 2013.
        EXPECT_EQ(row.expect, sa_.UpToMarker()) << row.name;
        EXPECT_EQ(row.child, p->uiChildStatus) << row.name;
        EXPECT_EQ(row.reqId, p->uiReqId) << row.name;
    }
    // After the last add row the peer is still not marked as in the system.
    EXPECT_EQ(0u, Cbau_FindPeerCidFromListByCid(77)->uiInSysFlag);

    const struct {
        const char *name;
        const char *reply;
        Lines expect;
        uint32_t used;  // the record after
        uint32_t loginFlag;
    } dels[] = {
        {"deleted", "{\"code\":1000}", {Rep(112, 0, 31)}, 0, 1},
        {"2204 counts as deleted", "{\"code\":2204}", {Rep(112, 0, 31)}, 0, 1},
        {"2208 logs out and is reported", "{\"code\":2208}", {Rep(112, Map(2208), 31)}, 0, 0},
        {"no code stays for the retry", "{}", {Rep(112, 2, 31)}, 1, 1},
    };
    // Each delete row starts logged in, with session S and peer 88 being deleted under request 31.
    for (const auto &row : dels) {
        Restart();
        Authenticate();
        SetSession("S");
        Cbau_GetMgr()->uiLoginFlag = 1;
        stru_CBAU_CID_INF *p = AddPeer(88, EN_CBAU_CID_STATUS_DELETING, 31);
        p->uiInSysFlag = 1;
        Cbau_ProcDeltePeerCidRsp(31, row.reply, 0, nullptr);
        EXPECT_EQ(row.expect, sa_.UpToMarker()) << row.name;
        // p is read after the reply, so a deleted entry stays allocated with uiUsed 0. Only a
        // reply without a code keeps the entry, still deleting, for the retry. Code 2208 also
        // clears the login flag.
        EXPECT_EQ(row.used, p->uiUsed) << row.name;
        if (row.used == 1) {
            EXPECT_EQ(EN_CBAU_CID_STATUS_DELETING, p->uiCidStatus) << row.name;
        }
        EXPECT_EQ(row.loginFlag, m->uiLoginFlag) << row.name;
    }
}

TEST_F(CbauAcct, LocalOperationsRefuseAndAnswerAtOnce) {
    // Not authenticated: the list operations are refused.
    stru_CBAU_PEER_INF peer{};
    peer.llCid = 55;
    std::snprintf(peer.aucUsr, sizeof(peer.aucUsr), "pu");
    std::snprintf(peer.aucPasswd, sizeof(peer.aucPasswd), "pp");
    // Before Authenticate, each list call answers 1012 in its own message: 110 for add, 112 for
    // delete, 113 for refresh.
    Cbau_UsrAddPeerCid(1, &peer);
    Cbau_UsrDeletePeerCid(55, 2);
    Cbau_UsrFreshPeerCidlist(3);
    EXPECT_EQ((Lines{Rep(110, 1012, 1), Rep(112, 1012, 2), Rep(113, 1012, 3)}), sa_.UpToMarker());

    Authenticate();
    // Not logged in, the add makes a local entry and creates the key id's directory, found through
    // Mecf_GetKeyIdPath.
    Cbau_UsrAddPeerCid(4, &peer);  // not logged in: a local entry
    stru_CBAU_CID_INF *p = Cbau_FindPeerCidFromListByCid(55);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(EN_CBAU_CID_STATUS_LOCALADD, p->uiCidStatus);
    char keyDir[512] = {};
    ASSERT_EQ(0u, Mecf_GetKeyIdPath(55, keyDir));
    EXPECT_EQ(0, access(keyDir, F_OK)) << keyDir;
    Cbau_UsrAddPeerCid(5, &peer);     // listed
    Cbau_UsrUpdatePeerCid(6, &peer);  // unchanged
    std::snprintf(peer.aucPasswd, sizeof(peer.aucPasswd), "pp2");
    Cbau_UsrUpdatePeerCid(7, &peer);  // a local entry: no request
    Cbau_UsrDeletePeerCid(56, 8);     // not listed
    Cbau_UsrFreshPeerCidlist(9);      // not logged in: at once
    Cbau_UsrDeletePeerCid(55, 10);    // a local entry goes at once
    // The answers come in call order for request ids 5 to 10: adding a listed cid gives 1303,
    // deleting an unlisted one gives 3, and the rest give 0.
    EXPECT_EQ((Lines{Rep(110, 1303, 5), Rep(111, 0, 6), Rep(111, 0, 7), Rep(112, 3, 8), Rep(113, 0, 9),
                     Rep(112, 0, 10)}),
              sa_.UpToMarker());
    EXPECT_EQ(nullptr, Cbau_FindPeerCidFromListByCid(55));
    // Deleting the local entry also removed its directory and brought the count back to 0.
    EXPECT_NE(0, access(keyDir, F_OK));  // the key id went with its files
    EXPECT_EQ(0u, Cbau_GetMgr()->uiPeerCount);

    // The 201st peer is refused.
    for (uint64_t cid = 1; cid <= 200; ++cid) {
        // Fills the list to 200 with request 100. UpToMarker then drops those answers, so only the
        // 201st's remains.
        peer.llCid = cid;
        Cbau_UsrAddPeerCid(100, &peer);
    }
    peer.llCid = 201;
    sa_.UpToMarker();
    Cbau_UsrAddPeerCid(11, &peer);
    EXPECT_EQ((Lines{Rep(110, 1012, 11)}), sa_.UpToMarker());
    uint32_t n = 0;
    stru_CBAU_PEER_INF *list = nullptr;
    // The copied list holds the 200 peers and is freed by the caller with COS_FREE.
    ASSERT_EQ(0u, Cbau_GetPeerCidlist(&list, &n));
    EXPECT_EQ(200u, n);
    COS_FREE(list);
    EXPECT_GE(CbbsLogFind(RunLog(), "interval too small"), 0);
}

TEST_F(CbauAcct, FlagZeroRefusesTheAccountAndWritesNoFile) {
    // Restarts with flag 0, so no account file is kept.
    Cbau_Destroy();
    ASSERT_EQ(0u, Cbau_Init(0));
    Authenticate();
    // Each account call is refused with 1012 in its own message. Task point (109), total point
    // (121) and verify code (100) carry extra fields, so their lines are written out in full.
    Cbau_UsrLoginByEmail("a", "b", 1);
    Cbau_UsrRegstByEmail("a", "b", 2);
    Cbau_UsrLogout(3);
    Cbau_UsrBindEmail("e", "c", 4);
    Cbau_UsrFindPassWdByEmail("e", 5);
    Cbau_UsrGetOneTaskPoint(1, 6);
    Cbau_SynTotalPoint(7);
    Cbau_BindZelCid(1, 8);
    Cbau_UsrGetRegstVerifycode("1", 9);
    EXPECT_EQ((Lines{Rep(103, 1012, 1), Rep(102, 1012, 2), Rep(104, 1012, 3), Rep(106, 1012, 4),
                     Rep(107, 1012, 5), "109 7=0 8=0 3=1012 5=6 14=0", "121 3=1012 5=7 8=0L", Rep(118, 1012, 8),
                     "100 3=1012 5=9 6=''"}),
              sa_.UpToMarker());
    // The setters answer 1, and nothing has written "cbau.cfg".
    EXPECT_EQ(1u, Cbau_SetAutoLoginFlag(1));
    EXPECT_EQ(1u, Cbau_SetUsrSessionId("x"));
    EXPECT_FALSE(CbauBusFileExists("cbau.cfg"));
}

// The other replies: one report each, with the mapped code or 2.
TEST_F(CbauAcct, OtherRepliesReportTheirMappedCodes) {
    Authenticate();
    using Rsp = uint32_t (*)(uint32_t, const char *, uint32_t, void *);
    // Each row calls its handler once, with request 1 and length 0, and expects exactly one line.
    // The task point row shows that "total_point" given as the text "90" still reports 8=90.
    const struct {
        const char *name;
        Rsp rsp;
        const char *reply;
        std::string expect;
    } rows[] = {
        {"bind", &Cbau_ProcUsrBindRsp, "{\"code\":1000}", Rep(106, 0, 1)},
        {"bind refused", &Cbau_ProcUsrBindRsp, "{\"code\":2005}", Rep(106, Map(2005), 1)},
        {"find password unreadable", &Cbau_ProcFindPassWdRsp, "nope", Rep(107, 2, 1)},
        {"reset password", &Cbau_ProcRestPassWdRsp, "{\"code\":1000}", Rep(108, 0, 1)},
        {"verify code", &Cbau_ProcRegstVerifycodeRsp, R"({"code":1000,"data":{"verify_code":"4711"}})",
         "100 3=0 5=1 6='4711'"},
        {"verify code missing", &Cbau_ProcServiceVerifycodeRsp, "{\"code\":1000}", "101 3=2 5=1 6=''"},
        {"task point", &Cbau_ProcTaskPointRsp,
         R"({"code":1000,"data":{"reward_point":5,"total_point":"90","frequency":2}})", "109 7=5 8=90 3=0 5=1 14=2"},
        {"total point", &Cbau_ProcSyncPointRsp, R"({"code":1000,"data":{"total_point":91}})", "121 3=0 5=1 8=91L"},
        {"account of a mid", &Cbau_ProcGetAccountByMidRsp,
         R"({"code":1000,"data":{"account":"a@x","mobile":"123"}})", "122 3=0 5=1 12='a@x' 13='123'"},
        {"account of a mid, no mobile", &Cbau_ProcGetAccountByMidRsp, R"({"code":1000,"data":{"account":"a@x"}})",
         Rep(122, 0, 1)},
        {"test e-mail without code", &Cbau_ProcSendTestEmailRsp, "{}", Rep(115, Map(0), 1)},
        {"member information", &Cbau_ProcSetUsrInfRsp, R"({"code":1000,"ts":"A2"})", Rep(117, 0, 1)},
        {"registration refused with data", &Cbau_ProcUsrRegstRsp, R"({"code":2005,"data":{"mid":"RM"}})",
         Rep(102, Map(2005), 1)},
        {"registration without data", &Cbau_ProcUsrRegstRsp, R"({"code":2106})", Rep(102, Map(2106), 1)},
    };
    for (const auto &row : rows) {
        row.rsp(1, row.reply, 0, nullptr);
        EXPECT_EQ(Lines{row.expect}, sa_.UpToMarker()) << row.name;
    }
    // These are values the rows left in the record: total point 91 from the sync, stamp A2 from
    // the member information, and mid RM from a refused registration that still carried data.
    EXPECT_EQ(91u, Cbau_GetMgr()->uiTotalPoint);
    EXPECT_STREQ("A2", Cbau_GetMgr()->aucAccountStamp);
    EXPECT_STREQ("RM", Cbau_GetMgr()->aucMid);
    // A successful registration is reported by the follow-up, not here.
    Cbau_ProcUsrRegstRsp(2, R"({"code":1000,"data":{"mid":"RM2"}})", 0, nullptr);
    // A registration with code 1000 reports nothing here, but it sets the registration step and
    // the regist flag.
    EXPECT_EQ(Lines{}, sa_.UpToMarker());
    EXPECT_EQ(1, Cbau_GetMgr()->ucRegistStep);
    EXPECT_EQ(1u, Cbau_GetMgr()->uiRegistFlag);

    // Logged in, a refresh within 20 s of the last answers at once.
    Cbau_Lock();
    // Setting the last refresh time to now makes the next refresh fall inside the interval. It
    // still sets ucSubscribe.
    Cbau_GetMgr()->uiLoginFlag = 1;
    Cbau_GetMgr()->uiLastFreshTime = Cbau_MonoSecs();
    Cbau_UnLock();
    Cbau_UsrFreshPeerCidlist(3);
    EXPECT_EQ((Lines{Rep(113, 0, 3)}), sa_.UpToMarker());
    EXPECT_EQ(1, Cbau_GetMgr()->ucSubscribe);
    EXPECT_GE(CbbsLogFind(RunLog(), "interval too small"), 0);
}

// Random damage to a valid file never reads past the text or crashes.
TEST_F(CbauAcct, DamagedFilesParseSafely) {
    // A valid file is the base of the mutations: a cidlist entry, a negative "married" text and
    // the keep flag set.
    std::string good = R"({"accoutinf":{"accont":"a","Type":1,"autologin":1,"mempwflag":1,"passwd":"p","sessionid":"s",)"
                       R"("accoutmid":"m","married":"-3","sex":1},"routeinf":{"authregion":1,"reqregion":2,"addrinf":"x"},)"
                       R"("cidlist":[{"cid":"12","cpasswd":"p","cusr":"u","cidstatus":0,"insystermflag":1}]})";
    // The seed is fixed, so each run makes the same 2000 variants.
    std::mt19937 rng(85);
    for (int i = 0; i < 2000; ++i) {
        std::string t = good;
        // Each variant gets 1 to 4 edits: a random byte, a cut of 1 to 8 bytes, or one inserted
        // JSON sign or 0.
        const int edits = 1 + static_cast<int>(rng() % 4);
        for (int e = 0; e < edits; ++e) {
            const size_t at = rng() % t.size();
            switch (rng() % 3) {
                case 0: t[at] = static_cast<char>(rng() % 256); break;
                case 1: t.erase(at, 1 + rng() % 8); break;
                default: t.insert(at, 1, "{}[]\",:0"[rng() % 8]); break;
            }
            // An emptied text is replaced by "{", so the next rng() % t.size() never divides by
            // zero.
            if (t.empty()) t = "{";
        }
        // Each variant goes through both readers, with the flag 0 or 1 at random.
        Cbau_ParseCfg(t.c_str(), static_cast<uint32_t>(t.size()), rng() % 2);
        Cbau_ParseCidTmpCfg(t.c_str());
    }
    // The only end check is that the peer count stayed within 200 after all the variants.
    EXPECT_LE(Cbau_GetMgr()->uiPeerCount, 200u);
}

}  // namespace
