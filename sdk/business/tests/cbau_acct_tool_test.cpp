// The account operations run as one program (cbbs_tool --user-system 1)
// against the local test services, the device authenticated: a user login
// sends its request, holds its result without peers and writes the account
// file (owner-only, enciphered, no password unless kept); the decision table
// of further logins; failures of the login request; 200 peers subscribed at
// the P2P server and loaded back after a restart; and with the flag 0 no
// request and no file. Secrets never reach the run log.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cbbs_test_util.h"
#include "cbbs_tool_runner.h"
#include "cos_run_tool.h"
#include "meau.h"

namespace {

constexpr const char *kLoginOk =
    R"({"body": {"code": 1000, "data": {"session_id": "SESS-SECRET-77", "mid": "M77", "ts": "t1",
        "share_url": "http://share.test/x", "route": {"auth_region": 1, "request_region": 2,
        "user_url": "127.0.0.1:{port}"}}}})";

std::string Report(int id, int code, int reqId) {
    return "\"id\":" + std::to_string(id) + ",\"values\":[{\"key\":3,\"kind\":\"ui\",\"value\":" +
           std::to_string(code) + "},{\"key\":5,\"kind\":\"ui\",\"value\":" + std::to_string(reqId) + "}";
}

class CbauAcctToolRun : public CbbsToolRun {
protected:
    // A viewer (service type 1) subscribes its peers at the P2P server.
    void UpAcct(const std::string &routes, const char *flag = "1", const char *serviceType = "0") {
        ASSERT_NO_FATAL_FAILURE(Up(routes, {"--company-id", "C", "--company-key", "K", "--app-id", "A", "--symbol",
                                            "S", "--user-system", flag, "--service-type", serviceType}));
        ASSERT_EQ(0, Int(tool_->Cmd("init"), "ret"));
        ASSERT_EQ(0, Int(tool_->Cmd("login"), "ret"));
        // Authenticated and on line: the account operations are allowed.
        ASSERT_NE("", tool_->WaitLine("\"id\":0,\"values\":[{\"key\":0,\"kind\":\"ui\",\"value\":5}", 30000));
    }
    // One account operation; its request id.
    int Acct(const std::string &args, int ret = 0) {
        const std::string a = tool_->Cmd("acct " + args);
        EXPECT_EQ(ret, Int(a, "ret")) << args << " " << a;
        return Int(a, "reqid");
    }
    // The report of an operation (15 s at most).
    void ExpectReport(int id, int code, int reqId) {
        EXPECT_NE("", tool_->WaitLine(Report(id, code, reqId))) << id << " " << code << " " << reqId;
    }
    bool FileIs(const char *which) {
        for (int i = 0; i < 150; ++i) {
            if (Int(tool_->Cmd("acct file"), which) == 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }
    std::vector<std::string> Requests(const std::string &path) {
        std::vector<std::string> out;
        for (const std::string &l : svc_->HttpLog()) {
            if (Str(l, "path").rfind(path, 0) == 0) out.push_back(l);
        }
        return out;
    }
    std::string CfgPath() {
        return CosRunTool("find " + dir_.Sub("work") + " -name cbau.cfg").out;
    }
    // The account file as the cipher reference reads it (the store's default key).
    std::string CfgText() {
        const std::string keyHex = CosHex(reinterpret_cast<const unsigned char *>("kovrim3920"), 10);
        return CosRunTool(CosPython() + " " + CosTestSourceDir() + "/../../os/tests/bf_ref.py dec 2 " + keyHex +
                              " $(od -An -v -tx1 " + CfgPath() + " | tr -d ' \\n') | " + CosPython() +
                              " -c 'import sys; sys.stdout.write(bytes.fromhex(sys.stdin.read().strip())"
                              ".rstrip(b\"\\0\").decode())'",
                          {.raw = true})
            .out;
    }
};

TEST_F(CbauAcctToolRun, ALoginWritesTheAccountFileAndKeepsSecretsOutOfTheLog) {
    ASSERT_NO_FATAL_FAILURE(UpAcct(std::string(R"(, "/auth/user/login": )") + kLoginOk));
    const int login = Acct("login email u@example.test PW-SECRET-9");
    ASSERT_TRUE(FileIs("cfg"));  // held without peers: written at once
    const auto sent = Requests("/auth/user/login");
    ASSERT_EQ(1u, sent.size());
    const std::string body = Str(sent[0], "body");
    for (const char *key : {"\"account\"", "\"password\"", "\"type\"", "\"cid\""}) {
        EXPECT_NE(std::string::npos, body.find(key)) << key << " " << body;
    }
    struct stat st {};
    ASSERT_EQ(0, stat(CfgPath().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777u);
    std::string cfg = CfgText();
    ITRD_JSON *j = iTrd_Json_Parse(cfg.c_str());
    ASSERT_NE(nullptr, j) << cfg;
    const ITRD_JSON *acc = iTrd_Json_GetObjectItem(j, "accoutinf");
    const char *v = nullptr;
    iTrd_Json_GetString(iTrd_Json_GetObjectItem(acc, "accont"), &v);
    EXPECT_STREQ("u@example.test", v);
    iTrd_Json_GetString(iTrd_Json_GetObjectItem(acc, "sessionid"), &v);
    EXPECT_STREQ("SESS-SECRET-77", v);
    EXPECT_EQ(nullptr, iTrd_Json_GetObjectItem(acc, "passwd"));
    iTrd_Json_Delete(j);

    // Kept on request, the password is written.
    Acct("mempw 1");
    Acct("save");
    EXPECT_NE(std::string::npos, CfgText().find("\"passwd\":\"PW-SECRET-9\""));

    // Logged in: the same account answers at once, another one is refused.
    const int again = Acct("login email u@example.test PW-SECRET-9");
    const int other = Acct("login email o@example.test PW-SECRET-9");
    ExpectReport(103, 0, again);
    ExpectReport(103, 5, other);
    EXPECT_EQ(1u, Requests("/auth/user/login").size());
    EXPECT_EQ("", tool_->WaitLine(Report(103, 0, login), 200));  // still held (no account query yet)

    const int out = Acct("logout");
    ExpectReport(104, 0, out);
    EXPECT_EQ(1u, Requests("/auth/user/logout").size());
    Down();
    const auto log = CbbsRunLog(Cache());
    EXPECT_GE(CbbsLogFind(log, "need report late"), 0);
    EXPECT_EQ(-1, CbbsLogFind(log, "PW-SECRET-9"));
    EXPECT_EQ(-1, CbbsLogFind(log, "SESS-SECRET-77"));
}

TEST_F(CbauAcctToolRun, LoginFailuresAreReportedOnce) {
    ASSERT_NO_FATAL_FAILURE(UpAcct(R"(, "/auth/user/login": [{"body": {"code": 2005}}, {"body": "<html>"},
                                       {"status": 500}])"));
    const size_t lookups = Requests("/api/servAuthAddr.php").size();
    const int refused = Acct("login email u@example.test pw");
    ExpectReport(103, static_cast<int>(Meau_ServerCodeToErrCode(2005)), refused);
    const int garbled = Acct("login email u@example.test pw");
    ExpectReport(103, 2, garbled);
    // No link to the auth server: its address is looked up again (the
    // transport spaces lookups 30 s apart, so the failure is repeated until
    // one is due).
    bool lookedUp = false;
    int failures = 0;
    for (int i = 0; i < 40 && !lookedUp; ++i) {
        const int broken = Acct("login email u@example.test pw");
        ExpectReport(103, 2003, broken);
        ++failures;
        for (int k = 0; k < 20 && !lookedUp; ++k) {
            lookedUp = Requests("/api/servAuthAddr.php").size() > lookups;
            if (!lookedUp) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }
    EXPECT_TRUE(lookedUp);
    EXPECT_EQ(static_cast<size_t>(2 + failures), tool_->Seen("\"id\":103,").size());
    EXPECT_EQ(0, Int(tool_->Cmd("acct file"), "cfg"));
}

// On a streamer the transport takes no subscription (the add answers its
// refusal, 1), the list and the file are kept all the same.
TEST_F(CbauAcctToolRun, TwoHundredPeersComeBackAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(UpAcct(std::string(R"(, "/auth/user/login": )") + kLoginOk));
    Acct("login email u@example.test pw");
    ASSERT_TRUE(FileIs("cfg"));
    Acct("autologin 1");  // the session stays over the stop
    for (int i = 1; i <= 200; ++i) {
        Acct("add " + std::to_string(70000 + i) + " user" + std::to_string(i) + " cpw", 1);
        if (i == 1) ExpectReport(110, 1303, Acct("add 70001 user1 cpw"));
    }
    ExpectReport(110, 1012, Acct("add 80000 u p"));  // the 201st
    EXPECT_EQ(0, Int(tool_->Cmd("logout"), "ret"));
    EXPECT_EQ(0, Int(tool_->Cmd("destroy"), "ret"));
    EXPECT_GT(CfgText().size(), 4096u);

    // Restarted on the same folders: the account and its peers are back.
    ASSERT_EQ(0, Int(tool_->Cmd("init"), "ret"));
    ASSERT_EQ(0, Int(tool_->Cmd("login"), "ret"));
    const std::string list = tool_->Cmd("acct list");
    ITRD_JSON *j = iTrd_Json_Parse(list.c_str());
    EXPECT_EQ(200u, iTrd_Json_GetArraySize(iTrd_Json_GetObjectItem(j, "peers")));
    iTrd_Json_Delete(j);
    EXPECT_EQ(std::string::npos, list.find("cpw"));  // no passwords in the copy
    EXPECT_EQ(0, Int(tool_->Cmd("logout"), "ret"));
}

// A viewer's add while logged in goes to the transport as a subscription.
TEST_F(CbauAcctToolRun, AViewersAddSubscribesThePeer) {
    ASSERT_NO_FATAL_FAILURE(UpAcct(std::string(R"(, "/auth/user/login": )") + kLoginOk, "1", "1"));
    Acct("login email u@example.test pw");
    ASSERT_TRUE(FileIs("cfg"));
    Acct("add 70200 user cpw");
    const std::string list = tool_->Cmd("acct list");
    EXPECT_NE(std::string::npos, list.find("\"cid\":\"70200\""));
    Down();
    const auto log = CbbsRunLog(Cache());
    EXPECT_GE(CbbsLogFind(log, "usr add cid 70200 ReqId:"), 0);
    EXPECT_GE(CbbsLogFind(log, "status 2"), 0);
    EXPECT_GE(CbbsLogFind(log, "Sub PeerCID: 70200"), 0);
}

TEST_F(CbauAcctToolRun, FlagZeroSendsNoAccountRequestAndWritesNoFile) {
    ASSERT_NO_FATAL_FAILURE(UpAcct(std::string(R"(, "/auth/user/login": )") + kLoginOk, "0"));
    const int login = Acct("login email u@example.test pw");
    const int regist = Acct("regist email u@example.test pw");
    ExpectReport(103, 1012, login);
    ExpectReport(102, 1012, regist);
    EXPECT_EQ(0, Int(tool_->Cmd("acct file"), "cfg"));
    EXPECT_EQ(0, Int(tool_->Cmd("logout"), "ret"));
    EXPECT_EQ(0, Int(tool_->Cmd("acct file"), "cfg"));
    EXPECT_TRUE(Requests("/auth/user/login").empty());
    EXPECT_TRUE(Requests("/auth/user/register").empty());
}

}  // namespace
