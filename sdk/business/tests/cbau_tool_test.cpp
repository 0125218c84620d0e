// Login and logout through the account module, run as one program
// (cbbs_tool, user-system flag 0) against the local test services: the own
// device's progress reports (message 0) through authentication, server
// allocation and a dropped link; a refused authentication; a viewer's
// tunnel reported as a usable peer (message 5) and marked on line in the
// store; no account file at any point.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "cbbs_test_util.h"
#include "cbbs_tool_runner.h"
#include "cos_run_tool.h"
#include "tras_tool_pair.h"

namespace {

const std::string kDevMsg = "{\"event\":\"msg\",\"src\":15,\"dst\":3,\"id\":0,";

std::string DevStep(int step) { return kDevMsg + "\"values\":[{\"key\":0,\"kind\":\"ui\",\"value\":" + std::to_string(step) + "}"; }

// The steps of the message-0 lines among those seen, in order.
std::vector<int> DevSteps(CbbsTool &tool) {
    std::vector<int> steps;
    for (const std::string &l : tool.Seen(kDevMsg)) {
        for (int s : {3, 4, 5, 10}) {
            if (l.find(DevStep(s)) != std::string::npos) steps.push_back(s);
        }
    }
    return steps;
}

class CbauToolRun : public CbbsToolRun {
protected:
    // The account files anywhere under the tool's folders ("" when none).
    std::string AccountFiles() {
        return CosRunTool("find " + dir_.Sub("work") + " " + Cache() + " -name 'cbau.*'").out;
    }
};

TEST_F(CbauToolRun, LoginReportsTheDevicesProgressAndLogoutStopsIt) {
    ASSERT_NO_FATAL_FAILURE(Up("", {"--company-id", "C", "--company-key", "K", "--app-id", "A", "--symbol", "S",
                                    "--pwd", "dev-SECRET-pw"}));
    ASSERT_EQ(0, Int(tool_->Cmd("init"), "ret"));
    ASSERT_EQ(0, Int(tool_->Cmd("login"), "ret"));
    ASSERT_NE("", tool_->WaitLine(DevStep(5)));
    EXPECT_EQ((std::vector<int>{3, 4, 5}), DevSteps(*tool_));
    for (const std::string &l : tool_->Seen(kDevMsg)) {
        EXPECT_NE(std::string::npos, l.find("{\"key\":3,\"kind\":\"ui\",")) << l;
    }
    EXPECT_EQ("", AccountFiles());

    // The server drops the link: the device connects again (step 4) and is
    // on line again once allocated (step 5). The transport reports its
    // server state by a pending-event flag read with the current state, so
    // the drop itself (step 10) shows only when the event thread reads it
    // before the link is reset; when it does, it comes first.
    tool_->Forget();
    ASSERT_NE(std::string::npos, svc_->P2pControl(R"({"cmd": "close"})").find("true"));
    ASSERT_NE("", tool_->WaitLine(DevStep(5), 30000));
    std::vector<int> steps = DevSteps(*tool_);
    ASSERT_GE(steps.size(), 2u);
    EXPECT_EQ((std::vector<int>{4, 5}), std::vector<int>(steps.end() - 2, steps.end()));
    for (size_t i = 0; i + 2 < steps.size(); ++i) EXPECT_EQ(10, steps[i]) << i;

    EXPECT_EQ(0, Int(tool_->Cmd("logout"), "ret"));
    EXPECT_EQ("", AccountFiles());
    // A second login works as the first: the transport holds its place at
    // the server again.
    EXPECT_EQ(0, Int(tool_->Cmd("login"), "ret"));
    bool allocated = false;
    for (int i = 0; i < 300 && !allocated; ++i) {
        allocated = Int(tool_->Cmd("status"), "server") == 8;
        if (!allocated) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(allocated);
    EXPECT_EQ(0, Int(tool_->Cmd("logout"), "ret"));
    EXPECT_EQ(0, Int(tool_->Cmd("destroy"), "ret"));
    Down();
    EXPECT_EQ("", AccountFiles());

    const auto log = CbbsRunLog(Cache());
    const int start = CbbsLogFind(log, " Start ");
    ASSERT_GE(start, 0);
    const int task = CbbsLogFind(log, "cbau task start", start);
    EXPECT_GT(task, start);
    // The transport starts after the business modules: the user goes over
    // and the server link begins only then.
    EXPECT_GT(CbbsLogFind(log, "user digest set: ***", task), task);
    EXPECT_GT(CbbsLogFind(log, "GOTO SERVER_STATUS"), CbbsLogFind(log, "user digest set: ***", task));
    EXPECT_GE(CbbsLogFind(log, "usr system flag is 0"), 0);
    const int autherd = CbbsLogFind(log, "cbau report self dev auther status  3:dev autherd uiCode 0", task);
    const int conn = CbbsLogFind(log, "cbau report self dev auther status  4:dev connect server", task);
    const int online = CbbsLogFind(log, "cbau report self dev auther status  5:dev online", task);
    EXPECT_GT(autherd, task);
    EXPECT_GT(conn, autherd);
    EXPECT_GT(online, conn);
    const int stop = CbbsLogFind(log, " Stop ", online);
    ASSERT_GT(stop, online);
    const int flag = CbbsLogFind(log, "Set Stop Flag.", stop);
    EXPECT_GT(flag, stop);
    EXPECT_GT(CbbsLogFind(log, "cbau task stop", flag), flag);
    EXPECT_EQ(-1, CbbsLogFind(log, "dev-SECRET-pw"));  // the device password never reaches the log
}

TEST_F(CbauToolRun, ARefusedDeviceReportsItsFailure) {
    ASSERT_NO_FATAL_FAILURE(Up(R"(, "/auth/device/query": {"body": {"code": 1000, "data": {"init_status": 3,
        "os_type": 3, "region": 2, "cid": "4242", "cpassword": "cp-new"}}})"));
    ASSERT_EQ(0, Int(tool_->Cmd("init"), "ret"));
    ASSERT_EQ(0, Int(tool_->Cmd("login"), "ret"));
    ASSERT_NE("", tool_->WaitLine("{\"event\":\"auther\",\"state\":100"));
    ASSERT_NE("", tool_->WaitLine(DevStep(10)));
    EXPECT_EQ(0, Int(tool_->Cmd("logout"), "ret"));
    EXPECT_EQ(0, Int(tool_->Cmd("destroy"), "ret"));
    Down();
    EXPECT_GE(CbbsLogFind(CbbsRunLog(Cache()), "self auther err"), 0);
}

// A viewer reaching the device through the P2P test server: once its tunnel
// has its best slot the object interface hears of a usable peer and the
// store marks it on line; when the viewer ends, it fails and goes off line.
TEST_F(CbauToolRun, AViewersTunnelIsReportedAndMarkedOnLine) {
    ASSERT_NO_FATAL_FAILURE(Up());
    ASSERT_EQ(0, Int(tool_->Cmd("init"), "ret"));
    ASSERT_EQ(0, Int(tool_->Cmd("localip 127.0.0.1"), "ret"));
    ASSERT_EQ(0, Int(tool_->Cmd("login"), "ret"));
    ASSERT_NE("", tool_->WaitLine(DevStep(5)));
    const std::string s = "4242";
    auto viewer = std::make_unique<ToolProc>(std::vector<std::string>{
        "--role", "viewer", "--work", dir_.Sub("vw"), "--cache", dir_.Sub("vc"), "--authed", "1", "--comm-addr",
        "127.0.0.1:" + std::to_string(svc_->p2pPort)});
    ASSERT_NE("", viewer->Cmd("init"));
    viewer->Cmd("localip 127.0.0.1");
    viewer->Cmd("start");
    const std::string v = TrasRegCid(*viewer);
    ASSERT_NE("", v);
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
    viewer->Cmd("peerauth " + s);
    ASSERT_EQ("{\"cmd\":\"sub\",\"ret\":0}", viewer->Cmd("sub " + s + " secret 0"));
    const std::string peerMsg = "{\"event\":\"msg\",\"src\":15,\"dst\":3,\"id\":5,\"values\":[{\"key\":1,\"kind\":\"ui\",\"value\":";
    const std::string cidVal = "{\"key\":4,\"kind\":\"xxl\",\"value\":\"" + v + "\"}";
    const std::string usable = tool_->WaitLine(peerMsg + "3}", 30000);
    ASSERT_NE("", usable);
    EXPECT_NE(std::string::npos, usable.find(cidVal)) << usable;
    const std::string dump = tool_->Cmd("store dump " + v);
    EXPECT_NE(std::string::npos, dump.find("\"online\":1")) << dump;
    // On line, the store asks the peer for its configuration: handshake
    // commands or info-server queries, by its version class.
    EXPECT_NE(std::string::npos, tool_->Cmd("store jobs").find(v));

    viewer->Cmd("destroy");
    EXPECT_TRUE(viewer->Close());
    viewer.reset();
    const std::string failed = tool_->WaitLine(peerMsg + "10}", 60000);
    ASSERT_NE("", failed);
    EXPECT_NE(std::string::npos, failed.find(cidVal)) << failed;
    const std::string after = tool_->Cmd("store dump " + v);
    EXPECT_NE(std::string::npos, after.find("\"online\":0")) << after;
    EXPECT_EQ(0, Int(tool_->Cmd("logout"), "ret"));
}

}  // namespace
