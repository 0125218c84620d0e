// Viewers' commands through the SDK run as one program (cbbs_tool): the
// dispatcher's answers as the harness's "cmd" hands texts over, the bind
// decision table against the HTTP test service, set-login without the
// password in the run log, and a tunnel test peer that sends commands and
// custom data on the device's listen port.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cbbs_tool_runner.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "itrd_json.h"
#include "meau.h"
#include "tras_child.h"
#include "tras_services.h"
#include "tras_test_peer.h"

namespace {

std::string Hex(const std::string &s) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

// cbbs_tool as one process; event lines printed meanwhile kept in order.
class Tool {
public:
    explicit Tool(const std::vector<std::string> &args) : child_(Args(args), false) {}
    std::string Cmd(const std::string &line) {
        const std::string word = line.substr(0, line.find(' '));
        child_.WriteLine(line);
        std::string out;
        while (child_.ReadLine(out, 20000)) {
            if (out.rfind("{\"cmd\":\"" + word + "\"", 0) == 0) return out;
            seen_.push_back(out);
        }
        return "";
    }
    // The first unconsumed event line holding the text, consumed (the
    // other lines stay); "" when none came in time.
    std::string Next(const std::string &text, int ms = 60000) {
        for (size_t i = 0; i < seen_.size(); ++i) {
            if (seen_[i].find(text) != std::string::npos) {
                std::string l = seen_[i];
                seen_.erase(seen_.begin() + static_cast<long>(i));
                return l;
            }
        }
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end && child_.ReadLine(out, ms)) {
            if (out.find(text) != std::string::npos) return out;
            seen_.push_back(out);
        }
        return "";
    }
    // The answers (texts) module 6 sent to the CID up to the marker answer.
    std::vector<std::string> Answers(const std::string &cid) {
        const std::string marker = R"({"t":100,"i":"4242424","s":30004})";
        Cmd("cmd " + cid + R"( {"t":99,"i":"4242424"})");
        std::vector<std::string> out;
        for (;;) {
            const std::string l = Next("\"event\":\"rsp\"");
            if (l.empty()) {
                ADD_FAILURE() << "the marker never came";
                break;
            }
            if (Str(l, "text") == marker) break;
            EXPECT_EQ(Hex(Str(l, "text")) + "00", Str(l, "hex")) << l;  // the text and one zero byte
            EXPECT_EQ(static_cast<int>(Str(l, "text").size()) + 1, Int(l, "len")) << l;
            out.push_back(Str(l, "text"));
        }
        return out;
    }
    std::vector<std::string> &Seen() { return seen_; }
    bool Close() { return child_.Close(); }
    int ExitCode() const { return child_.ExitCode(); }

private:
    static std::vector<std::string> Args(const std::vector<std::string> &args) {
        std::vector<std::string> all = {CBBS_TOOL_PATH};
        all.insert(all.end(), args.begin(), args.end());
        return all;
    }
    TrasChild child_;
    std::vector<std::string> seen_;
};

class CbcdTool : public ::testing::Test {
protected:
    // With services: logged in at the P2P server; without: only started.
    void Up(bool services, const std::string &extraRoutes = "") {
        std::vector<std::string> args = {"--work", dir_.Sub("work"), "--cache", Cache(), "--user", "u1", "--pwd", "p1",
                                         "--company-id", "C", "--company-key", "K", "--app-id", "A", "--symbol", "S"};
        if (services) {
            const std::string script = dir_.Sub("script.json");
            std::ofstream(script) << Script(extraRoutes);
            svc_ = std::make_unique<TrasServices>(kKey, dir_.path(), script);
            ASSERT_NE(0, svc_->httpPort);
            const std::string lines = dir_.Sub("services.txt");
            std::ofstream(lines) << "{\"service\": \"p2p\", \"port\": " << svc_->p2pPort << "}\n"
                                 << "{\"service\": \"http\", \"port\": " << svc_->httpPort << "}\n"
                                 << "{\"ready\": true}\n";
            for (const char *a : {"--services", lines.c_str(), "--body-key", kKey}) args.emplace_back(a);
        }
        tool_ = std::make_unique<Tool>(args);
        ASSERT_EQ(0, Int(tool_->Cmd("init"), "ret"));
        for (const char *c : {"device cameras 1", "device streams 0 2", "localip 127.0.0.1"}) {
            ASSERT_EQ(0, Int(tool_->Cmd(c), "ret")) << c;
        }
        ASSERT_EQ(0, Int(tool_->Cmd("login"), "ret"));
        if (services) {
            ASSERT_NE("", tool_->Next("{\"event\":\"server\",\"state\":8}"));
        }
    }
    void Down() {
        if (!tool_) return;
        EXPECT_TRUE(tool_->Close());
        EXPECT_EQ(0, tool_->ExitCode());  // under the sanitizers: no leak, no fault
        tool_.reset();
    }
    void TearDown() override { Down(); }
    std::string Cache() const { return dir_.Sub("cache"); }
    int HttpCount(const std::string &path) const {
        int n = 0;
        for (const std::string &l : svc_->HttpLog()) n += Str(l, "path") == path ? 1 : 0;
        return n;
    }

    CosTestDir dir_;
    std::unique_ptr<TrasServices> svc_;
    std::unique_ptr<Tool> tool_;
};

TEST_F(CbcdTool, TheDispatchersAnswersThroughTheHarness) {
    ASSERT_NO_FATAL_FAILURE(Up(false));
    using V = std::vector<std::string>;
    const struct {
        std::string cmd;
        V answers;
    } rows[] = {
        {R"({"t":99,"i":"7","c":{}})", {R"({"t":100,"i":"7","s":30004})"}},
        {R"({"t":39,"i":"7"})", {R"({"t":40,"i":"7","s":30001})"}},
        {R"({"t":99})", {R"({"t":100,"i":"0","s":30004})"}},
        {R"({"t":99,"i":"18446744073709551615"})", {R"({"t":100,"i":"18446744073709551615","s":30004})"}},
        {R"({"t":0,"i":"3"})", {R"({"t":1,"i":"3","s":30004})"}},
        {R"({"msgtype":"a","msgindict":"b"})",
         {R"({"msgtype":"a","msgindict":"b","status":-1,"content":{"status":-1,"reason":"version not supported"}})"}},
        {"{}", {}},
        {"abcd", {}},
        {"no json here", {}},
        {R"({"t":13,"i":"5","c":{}})", {R"({"t":14,"i":"5","s":0})"}},
    };
    std::string all;
    for (const auto &row : rows) {
        tool_->Cmd("cmd 77 " + row.cmd);
        const V got = tool_->Answers("77");
        EXPECT_EQ(row.answers, got) << row.cmd;
        for (const std::string &a : got) all += a + "\n";
    }
    // The key frame's message: camera 0, stream 0, no common keys.
    EXPECT_EQ(R"({"event":"msg","src":6,"dst":3,"id":10,"values":[{"key":100,"kind":"ui","value":0},{"key":101,"kind":"ui","value":0}]})",
              tool_->Next(R"("src":6,"dst":3,"id":10,)"));
    // Stream quality without "sq": 30001 and no message at module 3.
    tool_->Cmd(R"(cmd 77 {"t":11,"i":"8","c":{"br":1,"fr":2,"fi":3,"ci":0,"si":0}})");
    EXPECT_EQ(V{R"({"t":12,"i":"8","s":30001})"}, tool_->Answers("77"));
    EXPECT_EQ(V{}, tool_->Answers("77"));  // a second round: queued messages are out
    for (const std::string &l : tool_->Seen()) EXPECT_EQ(std::string::npos, l.find("\"id\":110")) << l;
    // The application's answers and its PTZ hook, through the harness.
    tool_->Cmd("submittime 77 9 0 -60 2024-01-01 00:00:00");
    tool_->Cmd("submit 77 10 11 30001");
    EXPECT_EQ((V{R"({"t":16,"i":"9","c":{"tm":"2024-01-01 00:00:00","tz":-60,"sf":0}})",
                 R"({"t":12,"i":"10","s":30001})"}),
              tool_->Answers("77"));
    ASSERT_EQ(0, Int(tool_->Cmd("device ptz 0 8"), "ret"));
    const std::string move = R"(cmd 77 {"t":37,"i":"11","c":{"ci":0,"tp":1,"xv":3,"yv":4,"zv":5}})";
    const struct {
        std::string hook;
        V answers;
    } ptz[] = {{"on", {R"({"t":38,"i":"11","s":0})"}}, {"fail", {R"({"t":38,"i":"11","s":30001})"}}, {"off", {}}};
    for (const auto &row : ptz) {
        tool_->Cmd("ptzhook " + row.hook);
        tool_->Cmd(move);
        EXPECT_EQ(row.answers, tool_->Answers("77")) << row.hook;
    }
    EXPECT_EQ(R"({"event":"ptz","cid":"77","camera":0,"type":1,"x":3,"y":4,"z":5})", tool_->Next("\"event\":\"ptz\""));
    EXPECT_NE("", tool_->Next(R"("src":6,"dst":3,"id":220,)"));  // without the hook: handed on
    const std::string file = dir_.Sub("answers.jsonl");
    std::ofstream(file) << all;
    const CosToolResult jq = CosRunTool("jq -e -c . " + file);
    EXPECT_EQ(0, jq.status) << jq.out;
}

TEST_F(CbcdTool, RecordListsAndDeletesOnlyWithValidValues) {
    ASSERT_NO_FATAL_FAILURE(Up(false));
    tool_->Cmd(R"(cmd 9 {"t":9,"i":"21","c":{"ci":0,"pi":1,"np":10,"ft":1,"bt":"2024-03-01 08:00:00","et":"2024-03-01 09:30:15"}})");
    // The two time records as their 16 bytes (eight little-endian u16: year,
    // month, day, weekday 0, hour, minute, second, no DST).
    const std::string select = tool_->Next(R"("src":6,"dst":4,"id":1,)");
    EXPECT_NE(std::string::npos,
              select.find(R"({"key":50,"kind":"ui","value":0},{"key":60,"kind":"ui","value":10},)"
                          R"({"key":30,"kind":"blk","value":"e8070300010000000800000000000000"},)"
                          R"({"key":40,"kind":"blk","value":"e80703000100000009001e000f000000"}])"))
        << select;
    for (const std::string &bad : {
             std::string(R"({"t":9,"i":"22","c":{"ci":0,"pi":1,"np":10,"bt":"2024-03-01","et":"2024-03-01 09:30:15"}})"),
             std::string(R"({"t":9,"i":"22","c":{"ci":0,"pi":1,"np":10,"bt":"2024-13-01 00:00:00","et":"2024-03-01 09:30:15"}})"),
             std::string(R"({"t":9,"i":"22","c":{"ci":1,"pi":1,"np":10,"bt":"2024-03-01 08:00:00","et":"2024-03-01 09:30:15"}})"),
             std::string(R"({"t":7,"i":"22","c":{"fn":"../cbau.cfg","ft":1}})"),
         }) {
        tool_->Cmd("cmd 9 " + bad);
        const auto got = tool_->Answers("9");
        ASSERT_EQ(1u, got.size()) << bad;
        EXPECT_NE(std::string::npos, got[0].find("\"s\":30001")) << bad;
    }
    EXPECT_EQ(std::vector<std::string>{}, tool_->Answers("9"));  // a second round: queued messages are out
    for (const std::string &l : tool_->Seen()) EXPECT_EQ(std::string::npos, l.find("\"dst\":4,\"id\"")) << l;
}

TEST_F(CbcdTool, BindDecisionTable) {
    ASSERT_NO_FATAL_FAILURE(Up(true, R"(, "/info/v3/device/0/bind": [{"body": {"code": 2205}}, {"body": {"msg": "x"}},
        {"body": {"code": 1000}}], "/info/v3/device/0/unbind": [{"body": {"code": 1000}}])"));
    const std::string mapped2205 = std::to_string(Meau_ServerCodeToErrCode(2205));
    for (const char *c : {"store add 11 1", "store add 12 1", "store set BindMid 11 mA", "store set BindMid 12 mB"}) {
        ASSERT_EQ(0, Int(tool_->Cmd(c), "rc")) << c;
    }
    const struct {
        std::string cmd;
        std::string answer;
        std::string mid;  // the own bind mid afterwards
        int binds, unbinds;  // requests so far
    } rows[] = {
        {R"({"t":43,"i":"1","c":{"s":1,"mid":"m1"}})", R"({"t":44,"i":"1","s":1412,"f":1})", "", 0, 0},
        {R"({"t":43,"i":"2","c":{"s":1,"l":1,"mid":"m1"}})", R"({"t":44,"i":"2","s":)" + mapped2205 + R"(,"f":1})", "", 1, 0},
        {R"({"t":43,"i":"3","c":{"s":1,"l":1,"mid":"m1"}})", R"({"t":44,"i":"3","s":2013,"f":1})", "", 2, 0},
        {R"({"t":43,"i":"4","c":{"s":1,"l":1,"mid":"m1"}})", R"({"t":44,"i":"4","s":0,"f":1})", "m1", 3, 0},
        {R"({"t":43,"i":"5","c":{"s":1,"l":1,"mid":"m2"}})", R"({"t":44,"i":"5","s":1401,"f":1})", "m1", 3, 0},
        {R"({"t":43,"i":"6","c":{"s":0,"mid":"m2"}})", R"({"t":44,"i":"6","s":1401,"f":0})", "m1", 3, 0},
        {R"({"t":43,"i":"7","c":{"s":0,"mid":"m1"}})", R"({"t":44,"i":"7","s":0,"f":0})", "", 3, 1},
        {R"({"t":43,"i":"8","c":{"s":0,"mid":"m1"}})", R"({"t":44,"i":"8","s":0,"f":0})", "", 3, 1},
    };
    for (const auto &row : rows) {
        tool_->Cmd("cmd 31 " + row.cmd);
        // Bind answers come from the HTTP client's thread: wait for this one.
        const std::string l = tool_->Next("\"text\":\"" + std::string("{\\\"t\\\":44,\\\"i\\\":\\\"") +
                                          Str(row.answer, "i") + "\\\"");
        EXPECT_EQ(row.answer, Str(l, "text")) << row.cmd;
        EXPECT_EQ(row.mid, Str(tool_->Cmd("bindmid"), "mid")) << row.cmd;
        EXPECT_EQ(row.binds, HttpCount("/info/v3/device/0/bind")) << row.cmd;
        EXPECT_EQ(row.unbinds, HttpCount("/info/v3/device/0/unbind")) << row.cmd;
    }
}

TEST_F(CbcdTool, SetLoginAnswersOnceAndKeepsThePasswordOutOfTheRunLog) {
    ASSERT_NO_FATAL_FAILURE(Up(false));
    tool_->Cmd(R"(cmd 5 {"t":5,"i":"40","c":{"un":"viewer-set","pw":"Pw-Out-Of-Log-1"}})");
    EXPECT_EQ(std::vector<std::string>{R"({"t":6,"i":"40","s":0})"}, tool_->Answers("5"));
    EXPECT_NE("", tool_->Next(R"("src":6,"dst":3,"id":0,"values":[{"key":200,"kind":"str","value":"viewer-set"})"));
    EXPECT_EQ("viewer-set", Str(tool_->Cmd("store get User -1"), "user"));
    tool_->Cmd(R"(cmd 5 {"t":29,"i":"41","c":{"id":"net","pw":"Wifi-Out-Of-Log-2"}})");
    tool_->Answers("5");
    EXPECT_EQ(0, Int(tool_->Cmd("destroy"), "ret"));
    Down();
    const auto log = CbbsRunLog(Cache());
    EXPECT_GE(CbbsLogFind(log, "recv cmd from 5: t=5 i=40"), 0);
    EXPECT_EQ(-1, CbbsLogFind(log, "Pw-Out-Of-Log-1"));
    EXPECT_EQ(-1, CbbsLogFind(log, "Wifi-Out-Of-Log-2"));
}

// A viewer on the device's listen port: its command is handed on to the
// object interface and answered when the application submits; custom data
// reaches the application; after logout nothing is answered.
TEST_F(CbcdTool, ATunnelPeersCommandsAndCustomData) {
    ASSERT_NO_FATAL_FAILURE(Up(true));
    const std::string status = tool_->Cmd("status");
    const int port = Int(status, "listenPort");
    ASSERT_GT(port, 0) << status;
    TrasTestPeer peer;
    peer.Ok("{\"op\":\"connect\",\"port\":" + std::to_string(port) + "}");
    peer.Ok("{\"op\":\"test\",\"kind\":1,\"flag\":1,\"src\":2002,\"dst\":4242}");
    ASSERT_EQ(1u, peer.Read(1).size());
    // Until the tunnel takes data, a probe command goes unanswered; retry.
    auto sendCmd = [&](const std::string &text) {
        peer.Ok("{\"op\":\"chan_fixed\",\"cls\":16384,\"hex\":\"" + Hex(text) + "00\"}");
    };
    auto answerOf = [&](const std::vector<TrasPeerMsg> &msgs, const std::string &text) {
        // The answer's text and zero byte, or (for a prefix ending in ",")
        // the text's start.
        const std::string want = text.back() == ',' ? Hex(text) : Hex(text) + "00";
        for (const TrasPeerMsg &m : msgs) {
            if (Hex(std::string(m.bytes.begin(), m.bytes.end())).find(want) != std::string::npos) return true;
        }
        return false;
    };
    // Messages until one carries the answer, on a busy machine too (the
    // store may push its own changes on other channels first); the
    // messages read, which hold no answer when none came in time.
    auto readUntil = [&](const std::string &text) {
        std::vector<TrasPeerMsg> all;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < end) {
            const std::vector<TrasPeerMsg> got = peer.Read(1, 1.0);
            all.insert(all.end(), got.begin(), got.end());
            if (answerOf(got, text)) break;
        }
        return all;
    };
    bool up = false;
    double latencyMs = 0;
    for (int i = 0; i < 50 && !up; ++i) {
        const auto t0 = std::chrono::steady_clock::now();
        sendCmd(R"({"t":99,"i":"1"})");
        up = answerOf(peer.Read(1, 0.5), R"({"t":100,"i":"1","s":30004})");
        latencyMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
    }
    ASSERT_TRUE(up);
    std::printf("receive-to-answer latency of one command: %.1f ms\n", latencyMs);
    sendCmd(R"({"t":11,"i":"55","c":{"br":800,"fr":20,"fi":40,"ci":0,"si":1,"sq":2}})");
    const std::string msg = tool_->Next(R"("src":6,"dst":3,"id":110,)");
    std::string keys;
    ITRD_JSON *j = iTrd_Json_Parse(msg.c_str());
    ITRD_JSON *vals = iTrd_Json_GetObjectItem(j, "values");
    for (uint32_t i = 0; i < iTrd_Json_GetArraySize(vals); ++i) {
        int32_t k = 0;
        iTrd_Json_GetInt(iTrd_Json_GetObjectItem(iTrd_Json_GetArrayItem(vals, static_cast<int32_t>(i)), "key"), &k);
        keys += std::to_string(k) + " ";
    }
    iTrd_Json_Delete(j);
    EXPECT_EQ("0 1 2 100 101 301 300 302 303 ", keys) << msg;
    // Handed on: no answer to it yet (a late answer to a probe may come).
    EXPECT_FALSE(answerOf(peer.Read(3, 0.5), R"({"t":12,"i":"55",)"));
    EXPECT_EQ(0, Int(tool_->Cmd("submit 2002 55 11 0"), "ret"));
    EXPECT_TRUE(answerOf(readUntil(R"({"t":12,"i":"55",)"), R"({"t":12,"i":"55","s":0})"));

    // Set-login from the peer: one answer, the name in the store, message 0.
    sendCmd(R"({"t":5,"i":"56","c":{"un":"peer-set","pw":"Peer-Pw-Not-Logged"}})");
    // Exactly one answer to it: what came until it, and a second more.
    std::vector<TrasPeerMsg> loginMsgs = readUntil(R"({"t":6,"i":"56",)");
    for (const TrasPeerMsg &m : peer.Read(5, 1.0)) loginMsgs.push_back(m);
    int answers = 0;
    bool ok = false;
    for (const TrasPeerMsg &m : loginMsgs) {
        if (answerOf({m}, R"({"t":6,"i":"56",)")) {
            ++answers;
            ok = ok || answerOf({m}, R"({"t":6,"i":"56","s":0})");
        }
    }
    EXPECT_EQ(1, answers);
    EXPECT_TRUE(ok);
    EXPECT_NE("", tool_->Next(R"("src":6,"dst":3,"id":0,"values":[{"key":200,"kind":"str","value":"peer-set"})"));
    EXPECT_EQ("peer-set", Str(tool_->Cmd("store get User -1"), "user"));

    peer.Ok("{\"op\":\"chan_fixed\",\"cls\":32768,\"hex\":\"\"}");
    peer.Ok("{\"op\":\"chan_fixed\",\"cls\":32768,\"hex\":\"0102ff\"}");
    const std::string custom = tool_->Next("\"event\":\"custom\"");
    EXPECT_EQ(R"({"event":"custom","cid":"2002","len":3,"hex":"0102ff"})", custom);

    // Custom data to the peer on the extra channel (class 0x8000).
    EXPECT_EQ(0, Int(tool_->Cmd("custom 2002 0a0b0c"), "ret"));
    // Read until it comes (the store may push its own changes first).
    bool extra = false;
    const auto extraEnd = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!extra && std::chrono::steady_clock::now() < extraEnd) {
        for (const TrasPeerMsg &m : peer.Read(1, 1.0)) {
            const std::string hex = Hex(std::string(m.bytes.begin(), m.bytes.end()));
            extra = extra || (hex.substr(8, 4) == "8000" && hex.find("0a0b0c") != std::string::npos);
        }
    }
    EXPECT_TRUE(extra);

    EXPECT_EQ(0, Int(tool_->Cmd("logout"), "ret"));
    tool_->Cmd("cmd 2002 {\"t\":99,\"i\":\"2\"}");  // as the transport would, after logout
    EXPECT_EQ(0, Int(tool_->Cmd("destroy"), "ret"));
    Down();
    const auto log = CbbsRunLog(Cache());
    EXPECT_GE(CbbsLogFind(log, "cmd from 2002 dropped (len=17): module not started"), 0);
    EXPECT_EQ(-1, CbbsLogFind(log, "Peer-Pw-Not-Logged"));
}

}  // namespace
