// The account timer end to end: cbbs_tool --user-system 1 --manual against
// the local test services, ticks driven by "tick N" (each tick on the
// manager thread, followed by its requests' replies). A login's chain
// (refresh, account query, list sync) and a stored session's check; no tick
// while the device is not authenticated; session checks backing off up to
// the reply wait; a sync adopting the server's list within its caps,
// releasing the held login, a later sync removing a vanished CID, and the
// first bind check 120 ticks in.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cbbs_test_util.h"
#include "cbbs_tool_runner.h"
#include "itrd_json.h"

namespace {

constexpr const char *kLogin = "/auth/user/login";
constexpr const char *kSession = "/auth/user/query";
constexpr const char *kRefresh = "/user/v3/member/refresh";
constexpr const char *kQuery = "/user/v3/member/query";
constexpr const char *kSync = "/user/v3/zel/sync";
constexpr const char *kDelete = "/user/v3/zel/delete";

constexpr const char *kLoginOk =
    R"({"body": {"code": 1000, "data": {"session_id": "SESS-T", "mid": "M77", "ts": "t1",
        "route": {"auth_region": 1, "request_region": 2, "user_url": "http://127.0.0.1:{port}"}}}})";
constexpr const char *kQueryOk = R"({"body": {"code": 1000, "ts": "a1", "data": {"mid": "M77", "point": 3}}})";
constexpr const char *kSessionOk =
    R"({"body": {"code": 1000, "ts": "s1", "data": {"mid": "M77", "account": "u@example.test"}}})";

// A sync reply's body with the CIDs from..to, plus the extra entries given.
std::string SyncList(int from, int to, const std::string &extra = "") {
    std::string s = R"({"body": {"code": 1000, "ts": "l1", "data": [)";
    for (int c = from; c <= to; ++c) {
        s += R"({"cid": ")" + std::to_string(c) + R"(", "cuser": "u", "cpasswd": "p"},)";
    }
    s += extra.empty() ? std::string() : extra + ",";
    s.back() = ']';
    return s + "}}";
}

// One tick answer: the paths sent, each with its tick number (counted on
// from `base`).
struct Sent {
    int tick;
    std::string path;
};

class CbauTimerToolRun : public CbbsToolRun {
protected:
    void UpTimer(const std::string &routes, bool authenticate = true) {
        ASSERT_NO_FATAL_FAILURE(Up(routes, {"--company-id", "C", "--company-key", "K", "--app-id", "A", "--symbol",
                                            "S", "--user-system", "1", "--manual"}));
        ASSERT_EQ(0, Int(tool_->Cmd("init"), "ret"));
        ASSERT_EQ(0, Int(tool_->Cmd("login"), "ret"));
        if (authenticate) {
            ASSERT_NO_FATAL_FAILURE(WaitOnline());
        }
    }
    // The device reported online and the module's timer running: after a
    // restart the online report may come from the stored registration, before
    // the transport's registration reaches the module.
    void WaitOnline() {
        ASSERT_NE("", tool_->WaitLine("\"id\":0,\"values\":[{\"key\":0,\"kind\":\"ui\",\"value\":5}", 30000));
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
        while (Int(tool_->Cmd("acct authed"), "authed") != 1 && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_EQ(1, Int(tool_->Cmd("acct authed"), "authed"));
    }
    int Acct(const std::string &args) { return Int(tool_->Cmd("acct " + args), "reqid"); }
    // A user login whose reply has been handled: reported at once with
    // peers listed, else held and the account file written.
    int Login() {
        const bool peers = Peers() != 0;
        const int id = Acct("login email u@example.test pw");
        if (peers) {
            EXPECT_NE("", tool_->WaitLine("\"id\":103,\"values\":[{\"key\":3,\"kind\":\"ui\",\"value\":0},"
                                          "{\"key\":5,\"kind\":\"ui\",\"value\":" +
                                          std::to_string(id) + "}"));
            return id;
        }
        for (int i = 0; i < 300 && Int(tool_->Cmd("acct file"), "cfg") != 1; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_EQ(1, Int(tool_->Cmd("acct file"), "cfg"));
        return id;
    }
    // N ticks in commands of at most 1000; every request they sent.
    std::vector<Sent> Tick(int n) {
        std::vector<Sent> out;
        while (n > 0) {
            const int k = n < 1000 ? n : 1000;
            // The OS layer's print of an over-long log text goes to standard
            // output without a line end: the answer starts at its brace.
            std::string a = tool_->Cmd("tick " + std::to_string(k));
            a.erase(0, a.find('{') == std::string::npos ? 0 : a.find('{'));
            EXPECT_EQ(0, Int(a, "ret")) << a;
            EXPECT_EQ(0, Int(a, "unanswered")) << a;
            ITRD_JSON *j = iTrd_Json_Parse(a.c_str());
            const ITRD_JSON *sent = iTrd_Json_GetObjectItem(j, "sent");
            for (int32_t i = 0; i < static_cast<int32_t>(iTrd_Json_GetArraySize(sent)); ++i) {
                const ITRD_JSON *t = iTrd_Json_GetArrayItem(sent, i);
                int32_t tick = 0;
                iTrd_Json_GetInt(iTrd_Json_GetObjectItem(t, "tick"), &tick);
                const ITRD_JSON *paths = iTrd_Json_GetObjectItem(t, "paths");
                for (int32_t p = 0; p < static_cast<int32_t>(iTrd_Json_GetArraySize(paths)); ++p) {
                    const char *v = nullptr;
                    iTrd_Json_GetString(iTrd_Json_GetArrayItem(paths, p), &v);
                    out.push_back({ticks_ + tick, v != nullptr ? v : ""});
                }
            }
            iTrd_Json_Delete(j);
            ticks_ += k;
            n -= k;
        }
        return out;
    }
    static std::vector<int> TicksOf(const std::vector<Sent> &sent, const std::string &path) {
        std::vector<int> out;
        for (const Sent &s : sent) {
            if (s.path == path) out.push_back(s.tick);
        }
        return out;
    }
    std::vector<std::string> HttpPaths() {
        std::vector<std::string> out;
        for (const std::string &l : svc_->HttpLog()) out.push_back(Str(l, "path"));
        return out;
    }
    size_t Peers() {
        ITRD_JSON *j = iTrd_Json_Parse(tool_->Cmd("acct list").c_str());
        const size_t n = static_cast<size_t>(iTrd_Json_GetArraySize(iTrd_Json_GetObjectItem(j, "peers")));
        iTrd_Json_Delete(j);
        return n;
    }
    int ticks_ = 0;
};

TEST_F(CbauTimerToolRun, ALoginsChainAndAStoredSessionsCheck) {
    ASSERT_NO_FATAL_FAILURE(UpTimer(std::string(", \"") + kLogin + "\": " + kLoginOk + ", \"" + kQuery +
                                    "\": " + kQueryOk + ", \"" + kSync + "\": " + SyncList(70001, 70002) + ", \"" +
                                    kSession + "\": " + kSessionOk));
    const int login = Login();
    Acct("autologin 1");
    const auto sent = Tick(3);
    std::vector<std::string> order;
    for (const Sent &s : sent) {
        if (s.path == kRefresh || s.path == kQuery || s.path == kSync) order.push_back(s.path);
    }
    EXPECT_EQ((std::vector<std::string>{kRefresh, kQuery, kSync}), order);
    EXPECT_EQ(std::vector<int>{2}, TicksOf(sent, kSync));  // after the query's 1000 with "data"
    std::vector<std::string> seen;
    for (const std::string &p : HttpPaths()) {
        if (p == kRefresh || p == kQuery || p == kSync) seen.push_back(p);
    }
    ASSERT_EQ(3u, seen.size());
    EXPECT_EQ(kSync, seen[2]);
    EXPECT_EQ(2u, Peers());
    // Held without peers, the login is reported once the sync is applied.
    EXPECT_NE("", tool_->WaitLine("\"id\":103,\"values\":[{\"key\":3,\"kind\":\"ui\",\"value\":0},{\"key\":5,"
                                  "\"kind\":\"ui\",\"value\":" +
                                  std::to_string(login) + "}"));

    // The session kept over a restart: the first request is its check.
    EXPECT_EQ(0, Int(tool_->Cmd("logout"), "ret"));
    EXPECT_EQ(0, Int(tool_->Cmd("restart"), "ret"));
    tool_->Forget();
    ASSERT_EQ(0, Int(tool_->Cmd("login"), "ret"));
    ASSERT_NO_FATAL_FAILURE(WaitOnline());
    const auto after = Tick(1);
    ASSERT_FALSE(after.empty());
    EXPECT_EQ(kSession, after[0].path);
}

TEST_F(CbauTimerToolRun, NothingTicksWhileTheDeviceIsNotAuthenticated) {
    ASSERT_NO_FATAL_FAILURE(UpTimer(R"(, "/auth/device/query": {"body": {"code": 2205}})", false));
    Acct("session SID-1");  // a session check and an address query are due
    const size_t before = svc_->HttpLog().size();
    EXPECT_TRUE(Tick(500).empty());
    const auto log = svc_->HttpLog();
    for (size_t i = before; i < log.size(); ++i) EXPECT_EQ(std::string::npos, Str(log[i], "path").find("/user"));
}

// Failed session checks: each wait 5 ticks longer, from the sixth failure on
// also reported as registration message 102, the wait capped at 250 ticks;
// the answer that comes back ends the checks and makes the account query due.
TEST_F(CbauTimerToolRun, FailedSessionChecksBackOffUpToTheReplyWait) {
    std::string fails = "[";
    for (int i = 0; i < 100; ++i) fails += R"({"status": 503},)";
    fails += std::string(kSessionOk) + "]";
    ASSERT_NO_FATAL_FAILURE(UpTimer(std::string(", \"") + kSession + "\": " + fails + ", \"" + kQuery +
                                    R"(": {"body": {"code": 1004}}, "/auth/route/query/user": {"body": {"code": 1000,
                                        "data": {"route": {"user_url": "http://127.0.0.1:{port}"}}}})"));
    Acct("session SID-1");
    const auto sent = Tick(19200);
    const auto checks = TicksOf(sent, kSession);
    ASSERT_EQ(101u, checks.size());
    for (size_t i = 1; i < checks.size(); ++i) {
        const int want = i * 5 < 250 ? static_cast<int>(i) * 5 : 250;
        EXPECT_EQ(want, checks[i] - checks[i - 1] - 1) << "wait after failure " << i;
    }
    EXPECT_EQ(95u, tool_->Seen("\"id\":102,").size());
    const auto query = TicksOf(sent, kQuery);
    ASSERT_FALSE(query.empty());
    EXPECT_EQ(checks.back() + 1, query[0]);
}

TEST_F(CbauTimerToolRun, ASyncAdoptsTheListPromotesLocalEntriesRemovesVanishedCidsAndTheBindCheckComesAt120) {
    const std::string bad = R"({"cid": "12ab", "cuser": "u", "cpasswd": "p"}, {"cid": "0", "cuser": "u", "cpasswd": "p"})";
    const std::string lists = "[" + SyncList(70001, 70300, bad) + ", " + SyncList(70002, 70200) + "]";
    ASSERT_NO_FATAL_FAILURE(UpTimer(std::string(", \"") + kLogin + "\": " + kLoginOk + ", \"" + kQuery +
                                    "\": " + kQueryOk + ", \"" + kSync + "\": " + lists + ", \"" + kSession +
                                    "\": " + kSessionOk + ", \"" + kDelete +
                                    R"(": [{"body": {"code": 1000}}, {"status": 503}, {"body": {"code": 1000}}])"));
    // A local entry, added before the login: kept in "cbau.tmp".
    Acct("add 70500 lu lp");
    Acct("save");
    EXPECT_EQ(1, Int(tool_->Cmd("acct file"), "tmp"));
    Login();
    Acct("autologin 1");
    Tick(3);
    const std::string list = tool_->Cmd("acct list");
    EXPECT_NE(std::string::npos, list.find("\"cid\":\"70500\",\"usr\":\"lu\",\"insys\":0")) << list;
    EXPECT_EQ(0, Int(tool_->Cmd("acct file"), "tmp"));  // promoted: the temporary file is gone
    EXPECT_EQ(200u, Peers());  // 199 of 300 listed and the local one; "12ab" and "0" skipped

    // The bind check: first at the 120th authenticated tick, then every 60.
    tool_->Cmd("store set BindMid 70002 OTHER-MID");
    EXPECT_TRUE(TicksOf(Tick(116), kDelete).empty());
    EXPECT_EQ(std::vector<int>{120}, TicksOf(Tick(1), kDelete));
    EXPECT_NE("", tool_->WaitLine("\"id\":114,"));
    // A delete whose request fails stays to be sent again with the next sync.
    const int del = Acct("delete 70003");
    EXPECT_NE("", tool_->WaitLine("\"id\":112,\"values\":[{\"key\":3,\"kind\":\"ui\",\"value\":"));
    (void)del;

    // Restarted on the stored session: the next sync lacks 70001.
    EXPECT_EQ(0, Int(tool_->Cmd("logout"), "ret"));
    EXPECT_EQ(0, Int(tool_->Cmd("restart"), "ret"));
    tool_->Forget();
    ASSERT_EQ(0, Int(tool_->Cmd("login"), "ret"));
    // Its ticks count only once the module has the transport's registration.
    ASSERT_NO_FATAL_FAILURE(WaitOnline());
    const auto sent = Tick(4);
    EXPECT_EQ(1u, TicksOf(sent, kSync).size());
    EXPECT_EQ(1u, TicksOf(sent, kDelete).size());  // 70003's, again
    EXPECT_EQ(std::string::npos, tool_->Cmd("acct list").find("\"cid\":\"70001\""));
    Down();
    const auto log = CbbsRunLog(Cache());
    EXPECT_GE(CbbsLogFind(log, "cid 70001 removed for sync list for serv"), 0);
    EXPECT_GE(CbbsLogFind(log, "sync list over 200 peers, rest skipped"), 0);
    EXPECT_GE(CbbsLogFind(log, "sync entry 300 skipped: bad cid or user"), 0);
    EXPECT_GE(CbbsLogFind(log, "peer cid 70003 status is deling, so delet it"), 0);
}

// The node pass over peer states the transport reports: a reachable added
// peer is added on the server once; a removed one with its add pending
// reports the add with 1204 (peer gone) or 2102, each on its own, and sends
// no delete; a listed one that is removed is deleted.
TEST_F(CbauTimerToolRun, TheNodePassAddsReachablePeersAndReportsRemovedOnes) {
    ASSERT_NO_FATAL_FAILURE(UpTimer(std::string(", \"") + kLogin + "\": " + kLoginOk + ", \"" + kQuery +
                                    "\": " + kQueryOk + ", \"" + kSync + "\": " + SyncList(70100, 70100) +
                                    R"(, "/user/v3/zel/add": {"body": {"code": 1000}})"));
    Login();
    Tick(3);
    const int reach = Acct("add 70101 u p");
    const int gone = Acct("add 70102 u p");
    const int removed = Acct("add 70103 u p");
    tool_->Cmd("peerstate 70101 2");   // on line
    tool_->Cmd("peerstate 70102 20");  // refused: gone
    tool_->Cmd("peerstate 70103 19");  // refused
    tool_->Cmd("peerstate 70100 19");  // a listed peer, no report pending
    const auto sent = Tick(5);
    EXPECT_EQ(1u, TicksOf(sent, "/user/v3/zel/add").size());
    EXPECT_EQ(1u, TicksOf(sent, kDelete).size());  // 70100's only
    const auto rep = [](int code, int id) {
        return "\"id\":110,\"values\":[{\"key\":3,\"kind\":\"ui\",\"value\":" + std::to_string(code) +
               "},{\"key\":5,\"kind\":\"ui\",\"value\":" + std::to_string(id) + "}";
    };
    EXPECT_NE("", tool_->WaitLine(rep(0, reach)));
    EXPECT_NE("", tool_->WaitLine(rep(1204, gone)));
    EXPECT_NE("", tool_->WaitLine(rep(2102, removed)));
    const std::string list = tool_->Cmd("acct list");
    EXPECT_NE(std::string::npos, list.find("\"cid\":\"70101\"")) << list;
    for (const char *cid : {"\"70100\"", "\"70102\"", "\"70103\""}) EXPECT_EQ(std::string::npos, list.find(cid));
}

TEST_F(CbauTimerToolRun, AnAddressQueryAnswering9999IsNotAskedAgain) {
    ASSERT_NO_FATAL_FAILURE(UpTimer(R"(, "/auth/route/query/user": {"body": {"code": 9999}})"));
    Acct("session SID-1");
    const auto sent = Tick(400);
    EXPECT_EQ(1u, TicksOf(sent, "/auth/route/query/user").size());
    Down();
    EXPECT_GE(CbbsLogFind(CbbsRunLog(Cache()), "reget usr addr retrun 9999"), 0);
}

}  // namespace
