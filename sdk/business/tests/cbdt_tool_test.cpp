// The road of a motion alarm through the whole SDK (cbbs_tool --manual on
// the local test services): the synthetic camera's moving box arms and
// trips the motion plug-in, module 3's stand-in gets the status and the
// alarm, module 4's stand-in the recording requests (at most one per 2 s),
// the message server one push and one e-mail notice per 180 s whose bodies
// are valid JSON with the names unchanged; no token or notice address in
// detection's log lines.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include "cbbs_tool_runner.h"
#include "cos_run_tool.h"

namespace {

constexpr const char *kToken = "tok-SECRET-9";
constexpr const char *kMail = "owner@mail.example";

class CbdtTool : public CbbsToolRun {
protected:
    void Start(const std::string &dev, const std::string &cam) {
        // The route answer names the HTTP service as the push (message) server.
        const std::string route = R"(, "/auth/route/query/service": {"body": {"code": 1000, "data": {"cid": "0",
            "route": {"auth_region": 1, "request_region": 2, "urls": [{"system": 1, "host": "http://127.0.0.1:{port}"},
            {"system": 3, "host": "http://127.0.0.1:{port}"}, {"system": 4, "host": "127.0.0.1:{port}"},
            {"system": 5, "host": "127.0.0.1:{p2p_port}"}]}}}})";
        ASSERT_NO_FATAL_FAILURE(
            Up(route, {"--company-id", "C", "--company-key", "K", "--app-id", "A", "--symbol", "S", "--manual"}));
        ASSERT_EQ(0, Int(tool_->Cmd("init"), "ret"));
        const std::string cert = dir_.Sub("viewer_cert.json");
        std::ofstream(cert) << R"({"app_id":"VIEWERAPP"})";
        const std::vector<std::string> steps = {
            "device cameras 1",
            "store set DevName -1 " + Quoted(dev),
            "store set CamName -1 0 " + Quoted(cam),
            "store srvsupport -1 6",
            "store set ServicePushFlag -1 1",
            "store set ServiceEmailFlag -1 1",
            std::string("store set ServiceEmailAddr -1 ") + kMail,
            "store add 777",
            "store parse cert 777 " + cert,
            "store srvsupport 777 2",
            std::string("store set ServicePushToken 777 ") + kToken,
            "store set ServicePushFlag 777 1",
            "store support -1 B_SENSOR 1 1 7",
            "store support -1 B_ALARMRECORD 1 1 33",
            R"(bus sched B_ALARMRECORD 0 [{"enable":1,"weekday_flag":127,"start_time":0,"stop_time":86400,"interval":0}])",
            "bus set B_SENSOR sensors_setflag 1",
        };
        for (const std::string &s : steps) {
            const std::string a = tool_->Cmd(s);
            ASSERT_TRUE(Int(a, "ret") == 0 || Int(a, "rc") == 0 || Int(a, "ret") == 10) << s << " -> " << a;
        }
        ASSERT_NO_FATAL_FAILURE(Login());
        ASSERT_EQ(0, Int(tool_->Cmd("support 7 1"), "ret"));
        ASSERT_EQ(0, Int(tool_->Cmd("camera synthetic"), "ret"));
    }
    // A word of the store tool's commands: quotes and backslashes escaped.
    static std::string Quoted(const std::string &text) {
        std::string out = "\"";
        for (char c : text) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        return out + "\"";
    }
    // Passes until n lines holding the text were printed.
    bool PassUntil(const std::string &text, size_t n, int maxPasses = 300) {
        for (int i = 0; i < maxPasses; ++i) {
            if (tool_->Seen(text).size() >= n) return true;
            tool_->Cmd("pass 1");
        }
        return tool_->Seen(text).size() >= n;
    }
    bool PassUntilRecords(size_t n) { return PassUntil("\"src\":7,\"dst\":4,\"id\":0", n); }
    // The posts to the path, once at least n arrived (the notice worker
    // posts them on its own thread; 15 s at most).
    std::vector<std::string> Posts(const std::string &path, size_t n = 0) const {
        for (int waited = 0; waited < 15000 && Logged(path).size() < n; waited += 20) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return Logged(path);
    }
    std::vector<std::string> Logged(const std::string &path) const {
        std::vector<std::string> out;
        for (const std::string &l : svc_->HttpLog()) {
            if (l.find("\"path\": \"" + path + "\"") != std::string::npos) out.push_back(l);
        }
        return out;
    }
    static std::string Body(const std::string &line) {
        std::string body = Str(line, "body");
        while (!body.empty() && body.back() == ' ') body.pop_back();
        return body;
    }
    static std::string Jq(const std::string &text, const std::string &filter) {
        const CosToolResult r = CosRunTool("jq -e -r -c '" + filter + "' <<'EOT'\n" + text + "\nEOT\n");
        std::string out = r.out;
        while (!out.empty() && out.back() == '\n') out.pop_back();
        return r.status == 0 ? out : "<jq failed>";
    }
};

TEST_F(CbdtTool, AMovingBoxArmsRecordsAndNotifies) {
    const std::string dev = R"(Front "door" \ 1)";
    ASSERT_NO_FATAL_FAILURE(Start(dev, dev));
    tool_->Cmd("pass 20");  // the 20th pass is the first status pass
    const std::string status =
        tool_->WaitLine(R"("src":7,"dst":3,"id":3,"values":[{"key":0,"kind":"ui","value":1},{"key":1,"kind":"ui","value":0},{"key":9,"kind":"ui","value":1}])");
    ASSERT_NE("", status);
    ASSERT_TRUE(PassUntilRecords(1));
    const std::string record = tool_->Seen("\"src\":7,\"dst\":4,\"id\":0").front();
    EXPECT_NE(std::string::npos, record.find(R"({"key":0,"kind":"ui","value":1},{"key":1,"kind":"ui","value":0},{"key":2,"kind":"ui","value":0},{"key":3,"kind":"ui","value":)")) << record;
    EXPECT_NE("", tool_->WaitLine(R"("src":7,"dst":3,"id":2)"));
    // The clock 1 s on between passes: at most one request per 2 s.
    for (int s = 1; s <= 12; ++s) {
        tool_->Cmd("clock +1");
        tool_->Cmd("pass 3");
    }
    const size_t records = tool_->Seen("\"src\":7,\"dst\":4,\"id\":0").size();
    EXPECT_LE(records, 1u + 6u);
    EXPECT_GE(records, 3u);
    const std::string detect = tool_->Cmd("detect");
    EXPECT_NE(std::string::npos, detect.find(R"("threshold":5)")) << detect;

    // The notices: one of each, bodies valid JSON, names unchanged.
    ASSERT_EQ(1u, Posts("/message/push/send", 1).size());
    ASSERT_EQ(1u, Posts("/message/email/send", 1).size());
    const std::string push = Body(Posts("/message/push/send")[0]);
    const std::string mail = Body(Posts("/message/email/send")[0]);
    EXPECT_EQ(dev, Jq(push, ".param_list[0]"));
    EXPECT_EQ(dev, Jq(push, ".param_list[1]"));
    EXPECT_EQ("4242", Jq(push, ".param_list[3]"));
    EXPECT_EQ("0", Jq(push, ".param_list[4]"));
    EXPECT_EQ(kToken, Jq(push, ".token_list[0].token"));
    EXPECT_EQ(R"(["email","app_id","language","type","param_list"])", Jq(mail, "keys_unsorted"));
    EXPECT_EQ(Jq(push, ".param_list"), Jq(mail, ".param_list"));

    // No second notice at +179 s, one at +180 s, one at once after the clock
    // is set back (the first notice went at the start of the 12 s above).
    const std::string alarm = "\"src\":7,\"dst\":3,\"id\":2";
    ASSERT_EQ(1u, tool_->Seen(alarm).size());
    tool_->Cmd("clock +167");
    tool_->Cmd("pass 30");
    EXPECT_EQ(1u, tool_->Seen(alarm).size());
    EXPECT_EQ(1u, Posts("/message/push/send").size());
    tool_->Cmd("clock +1");
    ASSERT_TRUE(PassUntil(alarm, 2));
    tool_->Cmd("clock -100");
    ASSERT_TRUE(PassUntil(alarm, 3));
    EXPECT_EQ(3u, Posts("/message/push/send", 3).size());
    EXPECT_EQ(3u, Posts("/message/email/send", 3).size());

    tool_->Cmd("logout");
    EXPECT_EQ(0, Int(tool_->Cmd("destroy"), "ret"));
    Down();
    const auto log = CbbsRunLog(Cache());
    EXPECT_GE(CbbsLogFind(log, "[0 1] Strat Motion In Time"), 0);
    for (const std::string &l : log) {
        EXPECT_EQ(std::string::npos, l.find(kToken)) << l;
        if (l.find("PID_CBDT") != std::string::npos) {
            EXPECT_EQ(std::string::npos, l.find(kMail)) << l;
        }
    }
}

}  // namespace
