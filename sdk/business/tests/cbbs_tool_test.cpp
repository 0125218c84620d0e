// The SDK run as one program (cbbs_tool) against the local test services:
// start, login and logout, teardown; a failed start; the run control of the
// recording service's stand-in; the unbind answers; secrets kept out of the
// run log.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "cbbs_test_util.h"
#include "cbbs_tool_runner.h"
#include "cos_test_dir.h"
#include "itrd_json.h"
#include "meau.h"
#include "tras_child.h"
#include "tras_services.h"
#include "tras_tool_pair.h"

namespace {

bool HasThread(const std::string &threads, const char *name) {
    return threads.find(std::string("\"") + name + "\"") != std::string::npos;
}

TEST_F(CbbsToolRun, StartsLogsInAndTearsDownAsOneProgram) {
    ASSERT_NO_FATAL_FAILURE(Up());
    EXPECT_EQ(0, Int(tool_->Cmd("init"), "ret"));
    const std::string threads = tool_->Cmd("threads");
    for (const char *t : {"PID_MECF", "TrasFlowThread", "HttpClientThrea", "FerryThread"}) {
        EXPECT_TRUE(HasThread(threads, t)) << t << " " << threads;
    }
    EXPECT_EQ("3.3.1", Str(tool_->Cmd("version"), "version"));
    // A second start changes nothing.
    EXPECT_EQ(0, Int(tool_->Cmd("init"), "ret"));
    EXPECT_EQ(threads, tool_->Cmd("threads"));

    ASSERT_NO_FATAL_FAILURE(Login());
    const std::string status = tool_->Cmd("status");
    EXPECT_EQ(12, Int(status, "auther")) << status;
    EXPECT_EQ("4242", Str(status, "cid"));
    EXPECT_EQ(1, Int(status, "listening"));
    // The first request of a first start already names the version.
    const auto http = svc_->HttpLog();
    ASSERT_FALSE(http.empty());
    EXPECT_NE(std::string::npos, HexText(Str(http[0], "head_hex")).find("User-Agent: QUELMO SDK/3.3.1\r\n"));
    bool query = false;
    for (const std::string &l : http) query = query || Str(l, "path") == "/auth/device/query";
    EXPECT_TRUE(query);
    bool allocated = false;
    for (const std::string &l : svc_->P2pLog()) {
        allocated = allocated || (l.find("\"msg\": \"allocate\"") != std::string::npos &&
                                  l.find("\"cid\": 4242") != std::string::npos);
    }
    EXPECT_TRUE(allocated);

    EXPECT_EQ(0, Int(tool_->Cmd("logout"), "ret"));
    EXPECT_EQ(0, Int(tool_->Cmd("destroy"), "ret"));
    EXPECT_EQ("{\"cmd\":\"threads\",\"ret\":0,\"threads\":[\"cbbs_tool\"]}", tool_->Cmd("threads"));
    Down();
    const auto log = CbbsRunLog(Cache());
    EXPECT_GE(CbbsLogFind(log, "sdk[; time=Wed Nov 30 13:58:03 CST 2016"), 0);
    EXPECT_GE(CbbsLogFind(log, "init succeeded [Nov 30 2016 13:58:08]"), 0);
    const int stop = CbbsLogFind(log, " Stop ");
    ASSERT_GE(stop, 0);
    EXPECT_GT(CbbsLogFind(log, "Set Stop Flag.", stop), stop);
    EXPECT_GE(CbbsLogFind(log, "sdk destroy succeeded"), 0);
}

// Polls until the condition holds (true) or 20 s pass (false).
template <class F>
bool PollFor(F cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// Allocations of the device at the P2P server so far.
size_t Allocates(const TrasServices &svc) {
    size_t n = 0;
    for (const std::string &l : svc.P2pLog())
        n += l.find("\"msg\": \"allocate\"") != std::string::npos && l.find("\"cid\": 4242") != std::string::npos;
    return n;
}

// Login and logout alternate: each login allocates the device anew and ends
// at server state 8; after each logout the link is gone at the server and
// the state no longer says 8. CBBS_LOGIN_CYCLES sets a longer run by hand.
TEST_F(CbbsToolRun, LoginAndLogoutAlternate) {
    const char *env = std::getenv("CBBS_LOGIN_CYCLES");
    const int cycles = env != nullptr ? std::max(1, std::atoi(env)) : 3;
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_EQ(0, Int(tool_->Cmd("init"), "ret"));
    for (int i = 0; i < cycles; ++i) {
        SCOPED_TRACE(i);
        tool_->Forget();
        ASSERT_NO_FATAL_FAILURE(Login());
        EXPECT_EQ(static_cast<size_t>(i + 1), Allocates(*svc_));
        EXPECT_EQ(8, Int(tool_->Cmd("status"), "server"));
        ASSERT_EQ(0, Int(tool_->Cmd("logout"), "ret"));
        EXPECT_TRUE(PollFor([&] { return Int(tool_->Cmd("status"), "server") != 8; }));
        EXPECT_TRUE(PollFor([&] { return svc_->P2pControl(R"({"cmd": "links"})").find("\"links\": []") !=
                                               std::string::npos; }))
            << svc_->P2pControl(R"({"cmd": "links"})");
    }
}

TEST_F(CbbsToolRun, WithoutCompanyAndAppIdsNothingStartsUntilTheyAreGiven) {
    ASSERT_NO_FATAL_FAILURE(Up("", {"--symbol", "S"}));
    EXPECT_EQ(1, Int(tool_->Cmd("init"), "ret"));
    const std::string threads = tool_->Cmd("threads");
    for (const char *t : {"PID_MECF", "TrasFlowThread", "HttpClientThrea", "COS_PID_MGR"}) {
        EXPECT_FALSE(HasThread(threads, t)) << t;
    }
    EXPECT_EQ(0, Int(tool_->Cmd("init C A"), "ret"));
    EXPECT_TRUE(HasThread(tool_->Cmd("threads"), "TrasFlowThread"));
    EXPECT_EQ(0, Int(tool_->Cmd("destroy"), "ret"));
    Down();
    const auto log = CbbsRunLog(Cache());
    const int step = CbbsLogFind(log, "call fun:(Mecf_Init) err<1>");
    ASSERT_GE(step, 0);
    const int set = CbbsLogFind(log, "call fun:(Cbbs_EngineSet) err<1>", step);
    EXPECT_GT(set, step);
    // No step after the store ran in the failed start.
    for (int i = step; i < set; ++i) EXPECT_EQ(std::string::npos, log[i].find("Set Auth Inf")) << log[i];
}

TEST_F(CbbsToolRun, TheRecordingServiceRunsWhileSupportedAndLoggedIn) {
    ASSERT_NO_FATAL_FAILURE(Up());
    const struct {
        std::vector<std::string> steps;
        std::vector<int> runs;  // the direct-runs module 4 got, in order
    } rows[] = {
        {{"support 4 1", "login"}, {1000}},                      // supported before login: starts at login
        {{"login", "support 4 1", "support 4 1"}, {1000}},       // twice supported: one start
        {{"login", "support 4 1", "support 4 0"}, {1000, 1001}}, // unsupported while started: one stop
        {{"support 4 0", "login", "support 4 0", "logout"}, {}}, // never supported: nothing
        {{"support 4 1", "support 7 1", "support 4 0", "login", "logout"}, {}},  // logout stops only started ones
        {{"support 4 1", "login", "logout"}, {1000, 1001}},
    };
    for (const auto &row : rows) {
        ASSERT_EQ(0, Int(tool_->Cmd("init"), "ret"));
        tool_->Forget();
        for (const std::string &s : row.steps) EXPECT_EQ(0, Int(tool_->Cmd(s), "ret")) << s;
        std::vector<int> got;
        // Direct-runs print in the caller's thread, before the command's answer.
        for (const std::string &l : tool_->Seen("\"event\":\"drun\"")) {
            if (Int(l, "dst") == 4) got.push_back(Int(l, "id"));
        }
        EXPECT_EQ(row.runs, got) << row.steps.front();
        tool_->Cmd("logout");
        EXPECT_EQ(0, Int(tool_->Cmd("destroy"), "ret"));
    }
}

// What the store reports reaches the object interface's stand-in on
// "FerryThread" as messages 1 and 2.
TEST_F(CbbsToolRun, StoreChangesAndErrorsReachTheObjectInterface) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_EQ(0, Int(tool_->Cmd("init"), "ret"));
    // The store announces no change the device made itself.
    EXPECT_EQ(0, Int(tool_->Cmd("device name Garden"), "ret"));
    const std::string head = "{\"event\":\"msg\",\"src\":0,\"dst\":3,";
    auto ui = [](int key, uint32_t value) {
        return "{\"key\":" + std::to_string(key) + ",\"kind\":\"ui\",\"value\":" + std::to_string(value) + "}";
    };
    const struct {
        std::string cmd;
        std::string line;
    } rows[] = {
        {"storechange -1 5", head + "\"id\":1,\"values\":[" + ui(1, 2) + "]}"},
        {"storechange 77 100 4", head + "\"id\":1,\"values\":[{\"key\":0,\"kind\":\"xxl\",\"value\":\"77\"}," +
                                     ui(1, 6) + "," + ui(2, 4) + "]}"},
        {"storeerr -1 5 0 5", head + "\"id\":2,\"values\":[" + ui(1, 2) + "," + ui(3, 3006) + "]}"},
        {"storeerr -1 0 0 2205", head + "\"id\":2,\"values\":[" + ui(1, 0) + "," +
                                     ui(3, Meau_ServerCodeToErrCode(2205)) + "]}"},
    };
    for (const auto &row : rows) {
        tool_->Forget();
        EXPECT_EQ(0, Int(tool_->Cmd(row.cmd), "ret")) << row.cmd;
        EXPECT_EQ(row.line, tool_->WaitLine(head)) << row.cmd;
    }
}

TEST_F(CbbsToolRun, UnbindAnswersReachTheObjectInterface) {
    // One behaviour per unbind, in turn.
    ASSERT_NO_FATAL_FAILURE(Up(R"(, "/info/v3/device/0/unbind": [{"status": 404}, {"body": "not json"},
        {"body": {"code": 2205}}, {"body": {"code": 1000}}])"));
    ASSERT_EQ(0, Int(tool_->Cmd("init"), "ret"));
    EXPECT_EQ(1, Int(tool_->Cmd("unbind"), "ret"));  // no bind mid: nothing to release
    ASSERT_NO_FATAL_FAILURE(Login());
    const struct {
        uint32_t code;
        std::string mid;  // the bind mid afterwards
    } rows[] = {{2003, "mid-1"}, {2013, "mid-1"}, {Meau_ServerCodeToErrCode(2205), "mid-1"}, {0, ""}};
    for (const auto &row : rows) {
        ASSERT_EQ("mid-1", Str(tool_->Cmd("bindmid mid-1"), "mid"));
        tool_->Forget();
        ASSERT_EQ(0, Int(tool_->Cmd("unbind"), "ret"));
        const std::string msg = tool_->WaitLine("{\"event\":\"msg\",\"src\":0,\"dst\":3,\"id\":3,");
        EXPECT_NE(std::string::npos,
                  msg.find("\"values\":[{\"key\":3,\"kind\":\"ui\",\"value\":" + std::to_string(row.code) + "}]"))
            << msg;
        EXPECT_EQ(row.mid, Str(tool_->Cmd("bindmid"), "mid")) << row.code;
    }
    int unbinds = 0;
    for (const std::string &l : svc_->HttpLog()) unbinds += Str(l, "path") == "/info/v3/device/0/unbind" ? 1 : 0;
    EXPECT_EQ(4, unbinds);
}

TEST_F(CbbsToolRun, ThePushTokenIsShownButNeverLogged) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_EQ(0, Int(tool_->Cmd("init"), "ret"));
    ASSERT_EQ(0, Int(tool_->Cmd("store srvsupport -1 2"), "rc"));
    ASSERT_EQ(0, Int(tool_->Cmd("device token tok-SECRET-77"), "ret"));
    ASSERT_EQ(0, Int(tool_->Cmd("device pushflag 1"), "ret"));
    const std::string info = tool_->Cmd("info service");
    EXPECT_NE(std::string::npos, info.find("\"push\":{\"support\":1,\"flag\":1,\"text\":\"tok-SECRET-77\"}")) << info;
    EXPECT_EQ(0, Int(info, "ret"));
    EXPECT_EQ(0, Int(tool_->Cmd("destroy"), "ret"));
    Down();
    const auto log = CbbsRunLog(Cache());
    EXPECT_GE(CbbsLogFind(log, "PUSH:Support1 Flag:1 Token:***"), 0);
    EXPECT_EQ(-1, CbbsLogFind(log, "tok-SECRET-77"));
}

// The store's peer commands, started by the SDK's own set-up, over a tunnel
// from a viewer: the viewer renames camera 0 and the SDK takes the name and
// tells the object interface.
TEST_F(CbbsToolRun, AViewerRenamesTheCameraThroughTheStoresPeerCommands) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_EQ(0, Int(tool_->Cmd("init"), "ret"));
    ASSERT_EQ(0, Int(tool_->Cmd("device cameras 1"), "ret"));
    ASSERT_EQ(0, Int(tool_->Cmd("localip 127.0.0.1"), "ret"));
    ASSERT_NO_FATAL_FAILURE(Login());
    const std::string s = "4242";
    ToolProc viewer({"--role", "viewer", "--work", dir_.Sub("vw"), "--cache", dir_.Sub("vc"), "--authed", "1",
                     "--comm-addr", "127.0.0.1:" + std::to_string(svc_->p2pPort)});
    const std::string v = TrasStartRegistered(viewer);
    ASSERT_NE("", v);
    // The test server hands a subscriber only the publications it holds.
    auto published = [&] {
        for (const std::string &l : svc_->P2pLog()) {
            if (l.find("\"msg\": \"publication\", \"kind\": 2") != std::string::npos &&
                l.find("\"from\": " + s + "}") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    for (int i = 0; i < 200 && !published(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(published());
    viewer.Cmd("peerauth " + s);
    ASSERT_EQ("{\"cmd\":\"sub\",\"ret\":0}", viewer.Cmd("sub " + s + " secret 0"));
    ASSERT_TRUE(TrasPollFor(viewer, "tunnel " + s, "\"bestType\":1"));
    // Each the other's authenticated peer of version 3.3.1, on line; the
    // viewer's copy of the device has one camera. The SDK's store started
    // its peer commands itself.
    for (const std::string &c : {"add " + v + " 1", "auth " + v + " 1", "version " + v + " 3.3.1",
                                 "setonline " + v + " 1"}) {
        EXPECT_EQ(0, Int(tool_->Cmd("store " + c), "rc")) << c;
    }
    for (const std::string &c : std::vector<std::string>{"version " + s + " 3.3.1", "set SDKVersion -1 3.3.1", "set 200_CamCount " + s + " 1",
                                 "setonline " + s + " 1", "cmd init"}) {
        EXPECT_EQ(0, JsonInt(viewer.Cmd("store " + c), "rc")) << c;
    }
    tool_->Forget();
    ASSERT_EQ(0, JsonInt(viewer.Cmd("store set CamName " + s + " 0 door"), "rc"));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool renamed = false;
    while (!renamed && std::chrono::steady_clock::now() < end) {
        viewer.Cmd("store cmd proc");  // the viewer's store runs without its thread
        renamed = tool_->Cmd("info cam").find("\"name\":\"door\"") != std::string::npos;
        if (!renamed) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(renamed);
    EXPECT_NE("", tool_->WaitLine(
                      "{\"event\":\"msg\",\"src\":0,\"dst\":3,\"id\":1,\"values\":[{\"key\":1,\"kind\":\"ui\",\"value\":1}]}",
                      5000));
    viewer.Cmd("destroy");
    EXPECT_TRUE(viewer.Close());
    EXPECT_EQ(0, viewer.ExitCode());
}

}  // namespace
