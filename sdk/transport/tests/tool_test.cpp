// tras_tool end to end: a manual run's stand-in call record answers as JSON
// lines, a threaded run with default settings reaches no address outside
// loopback (strace over the whole process), a threaded streamer speaks
// channels with the test peer, and two tools, streamer and viewer, find
// each other through the P2P test server and exchange channel data and a
// live stream's states.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <sstream>
#include <string>

#include <chrono>
#include <thread>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "tras_child.h"
#include "tras_services.h"
#include "tras_tool_proc.h"
#include "tras_tunnel_fixture.h"

namespace {

std::string Tool() { return TRAS_TOOL_PATH; }

std::string RunScript(const CosTestDir &dir, const std::string &script, const std::string &args) {
    const std::string cmd = "printf '" + script + "' | " + Tool() + " --role streamer --work " + dir.Sub("w") +
                            " --cache " + dir.Sub("c") + " " + args;
    return CosRunTool(cmd, {.raw = true}).out;
}

TEST(TrasTool, ManualRunAnswersEachCommandWithJson) {
    CosTestDir dir;
    const std::string out =
        RunScript(dir, "init\\nstart\\npass 4\\nclock 30\\npass 1\\nstatus\\nstop\\npass 1\\nstatus\\ndestroy\\n",
            "--manual");
    std::istringstream lines(out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        ++n;
        const CosToolResult jq = CosRunTool("printf '%s' '" + line + "' | jq -e .cmd >/dev/null && echo ok");
        EXPECT_EQ("ok", jq.out) << line;
    }
    EXPECT_EQ(10, n);
    // Three region waits, then a lookup on the 4th pass and one 30 s later
    // (each lookup's first line in the run log).
    const CosToolResult lookups =
        CosRunTool("cat " + dir.Sub("c") + "/log/*.log | grep -c 'Get addr flag is uiLanguage'");
    EXPECT_EQ("2", lookups.out);
    EXPECT_NE(std::string::npos, out.find("\"flow\":1,")) << out;  // logged out: waiting for a start
}

TEST(TrasTool, SlotsAndTunnelAnswer) {
    CosTestDir dir;
    const std::string out = RunScript(dir, "init\\nslots\\ntunnel 5\\ndestroy\\n", "--manual");
    EXPECT_NE(std::string::npos, out.find("{\"cmd\":\"slots\",\"ret\":0,\"slots\":[]}")) << out;
    EXPECT_NE(std::string::npos, out.find("{\"cmd\":\"tunnel\",\"ret\":1}")) << out;  // no such peer
}

TEST(TrasTool, ThreadedRunStaysOnLoopback) {
    if (CosRunTool("command -v strace").status != 0) GTEST_SKIP() << "strace not installed";
    const char *env = std::getenv("TRAS_STRACE_SECONDS");
    const int seconds = env ? std::atoi(env) : 2;  // the long form: 30
    CosTestDir dir;
    const std::string trace = dir.Sub("trace.txt");
    const std::string cmd = "(echo init; echo start; sleep " + std::to_string(seconds) +
                            "; echo destroy) | strace -f -e trace=network -o " + trace + " " + Tool() +
                            " --role streamer --upnp 0 --work " + dir.Sub("w") + " --cache " + dir.Sub("c") + " >/dev/null";
    const CosToolResult r = CosRunTool(cmd);
    if (r.status != 0) GTEST_SKIP() << "strace cannot trace here";
    const CosToolResult calls = CosRunTool("grep -E 'connect\\(|sendto\\(|sendmsg\\(' " + trace + " || true");
    std::istringstream lines(calls.out);
    std::string line;
    const std::string inet = "inet_addr(\"";
    while (std::getline(lines, line)) {
        const size_t at = line.find(inet);
        if (at != std::string::npos) {
            const size_t from = at + inet.size();
            EXPECT_EQ(0u, line.compare(from, 4, "127.")) << line;
        }
        EXPECT_EQ(std::string::npos, line.find("AF_INET6")) << line;
    }
}


TEST(TrasTool, StreamerSpeaksChannelsWithTheTestPeer) {
    CosTestDir dir;
    ToolProc tool({"--role", "streamer", "--work", dir.Sub("w"), "--cache", dir.Sub("c"), "--authed", "1", "--cid",
                   "1001", "--cpass", "pw"});
    ASSERT_NE("", tool.Cmd("init"));
    tool.Cmd("localip 127.0.0.1");
    tool.Cmd("start");
    const int port = TrasListenPort(tool);
    ASSERT_GT(port, 0);
    TrasCapture capture(dir.Sub("lo.pcap"), static_cast<uint16_t>(port));
    TrasTestPeer peer;
    peer.Ok("{\"op\":\"connect\",\"port\":" + std::to_string(port) + "}");
    peer.Ok("{\"op\":\"test\",\"kind\":1,\"flag\":1,\"src\":2002,\"dst\":1001}");
    const auto rsp = peer.Read(1);
    ASSERT_EQ(1u, rsp.size());
    EXPECT_EQ(0x0101, rsp[0].type);
    EXPECT_EQ(0, rsp[0].bytes[6]);
    bool proc = false;  // the tunnel takes data once in PROC
    for (int i = 0; i < 100 && !proc; ++i) {
        proc = tool.Cmd("tunnel 2002").find("EN_TRAS_PEER_STATE_PROC") != std::string::npos;
        if (!proc) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(proc);

    peer.Ok("{\"op\":\"chan_fixed\",\"cls\":16384,\"hex\":\"68656c6c6f\"}");
    EXPECT_TRUE(tool.WaitFor("{\"event\":\"recv\",\"class\":\"cmd\",\"cid\":\"2002\",\"len\":5,\"hex\":\"68656c6c6f\"}"));
    peer.Ok("{\"op\":\"chan_fixed\",\"cls\":40960,\"hex\":\"\"}");
    EXPECT_TRUE(tool.WaitFor("{\"event\":\"recv\",\"class\":\"cfg\",\"cid\":\"2002\",\"len\":0,\"hex\":\"\"}"));
    EXPECT_EQ("{\"cmd\":\"send\",\"ret\":0,\"len\":3}", tool.Cmd("send cmd 2002 7b7d00"));
    auto got = peer.Read(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ("1000000e4000000000007b7d0023", CosHex(got[0].bytes.data(), got[0].bytes.size()));
    EXPECT_EQ("{\"cmd\":\"send\",\"ret\":2}", tool.Cmd("send cmd 2002 7b7"));

    const int svc = JsonInt(tool.Cmd("svc reg ECHO 1.0"), "service");
    ASSERT_GE(svc, 16);
    peer.Ok("{\"op\":\"chan_create\",\"svc\":" + std::to_string(svc) + ",\"ch\":5,\"name\":\"ECHO\"}");
    got = peer.Read(1);
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(0, got[0].bytes[10]);  // created
    bool open = false;
    for (int i = 0; i < 40 && !open; ++i) {
        open = tool.Cmd("channels 2002").find("\"peerId\":5,\"peerService\":" + std::to_string(svc) +
                                             ",\"state\":\"EN_TRAS_CHANNEL_STATE_OPEN\"") != std::string::npos;
        if (!open) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_TRUE(open);
    const int mine = got[0].bytes[14] << 8 | got[0].bytes[15];
    EXPECT_TRUE(tool.WaitFor("{\"event\":\"svcstate\",\"cid\":\"2002\",\"channel\":" + std::to_string(mine) +
                             ",\"state\":2}"));
    EXPECT_EQ("{\"cmd\":\"svc\",\"ret\":0,\"len\":2}", tool.Cmd("svc send 2002 " + std::to_string(mine) + " abcd"));
    got = peer.Read(1);
    ASSERT_EQ(1u, got.size());
    char head[16];
    std::snprintf(head, sizeof(head), "1000%04x0005", svc);  // the peer's service and channel ids
    EXPECT_EQ("1000000d" + std::string(head) + "abcd23", CosHex(got[0].bytes.data(), got[0].bytes.size()));

    // A flood of create requests: the tool never lists more than 32 channels.
    peer.Ok("{\"op\":\"chan_create\",\"svc\":11,\"ch\":100,\"name\":\"MONITOR\",\"count\":2000}");
    size_t most = 0;
    size_t listed = 0;
    for (int i = 0; i < 60 && listed < TRAS_CHANNEL_PEER_MAX; ++i) {
        const std::string list = tool.Cmd("channels 2002");
        listed = 0;
        for (size_t at = list.find("{\"id\":"); at != std::string::npos; at = list.find("{\"id\":", at + 1)) ++listed;
        most = std::max(most, listed);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    EXPECT_EQ(TRAS_CHANNEL_PEER_MAX, listed);
    EXPECT_LE(most, TRAS_CHANNEL_PEER_MAX);
    peer.Drain(0.2);
    tool.Cmd("destroy");

    if (!capture.Started() || !capture.Stop()) GTEST_SKIP() << "no loopback capture here";
    std::vector<std::string> fromTool;
    for (const TrasCapturedMsg &m : TrasDecodeCapture(dir.Sub("lo.pcap"), static_cast<uint16_t>(port))) {
        if (!m.toPort && m.bytes.size() >= 10 && m.bytes[4] == 0x40) fromTool.push_back(CosHex(m.bytes.data(), m.bytes.size()));
    }
    EXPECT_EQ((std::vector<std::string>{"1000000e4000000000007b7d0023"}), fromTool);
}

// Polls a command until its answer holds the text (a minute at most).
bool PollFor(ToolProc &tool, const std::string &cmd, const std::string &text) {
    // A limit for a busy machine: a passing wait ends as soon as the text shows.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
        if (tool.Cmd(cmd).find(text) != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

std::string RegCid(ToolProc &tool) {
    for (int i = 0; i < 200; ++i) {
        const std::string s = tool.Cmd("server");
        if (s.find("EN_TRAS_SERVER_STATE_ALLOCTED") != std::string::npos && s.find("\"cid\":\"0\"") == std::string::npos) {
            const size_t at = s.find("\"cid\":\"") + 7;
            return s.substr(at, s.find('"', at) - at);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return "";
}

// A streamer and a viewer tool registered with the P2P test server, the
// viewer subscribed to the streamer and both tunnels in PROC.
class TrasToolPair : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_NE(0, svc_.p2pPort);
        for (ToolProc *t : {&streamer_, &viewer_}) {
            ASSERT_NE("", t->Cmd("init"));
            t->Cmd("localip 127.0.0.1");
            t->Cmd("start");
        }
        s_ = RegCid(streamer_);
        v_ = RegCid(viewer_);
        ASSERT_NE("", s_);
        ASSERT_NE("", v_);
        // The test server hands a subscriber only the publications it holds: wait for the streamer's.
        auto published = [&] {
            for (const std::string &l : svc_.P2pLog()) {
                if (l.find("\"msg\": \"publication\", \"kind\": 2") != std::string::npos &&
                    l.find("\"from\": " + s_ + "}") != std::string::npos) {
                    return true;
                }
            }
            return false;
        };
        for (int i = 0; i < 200 && !published(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(published());
        viewer_.Cmd("peerauth " + s_);
        EXPECT_EQ("{\"cmd\":\"sub\",\"ret\":0}", viewer_.Cmd("sub " + s_ + " secret 0"));
        // Subscription, connect request, connect commands, a local slot: both tunnels in PROC.
        ASSERT_TRUE(PollFor(viewer_, "tunnel " + s_, "EN_TRAS_PEER_STATE_PROC\",\"bestType\":"));
        ASSERT_TRUE(PollFor(streamer_, "tunnel " + v_, "EN_TRAS_PEER_STATE_PROC\",\"bestType\":"));
        ASSERT_TRUE(PollFor(viewer_, "tunnel " + s_, "\"bestType\":1"));
    }
    void TearDown() override {
        for (ToolProc *t : {&streamer_, &viewer_}) t->Cmd("destroy");
    }
    static std::vector<std::string> Args(const char *role, const std::string &work, const std::string &cache,
                                         const std::string &comm) {
        return {"--role", role, "--work", work, "--cache", cache, "--authed", "1", "--comm-addr", comm};
    }
    std::string Comm() const { return "127.0.0.1:" + std::to_string(svc_.p2pPort); }

    CosTestDir dir_;
    TrasServices svc_{"k", dir_.path()};
    ToolProc streamer_{Args("streamer", dir_.Sub("sw"), dir_.Sub("sc"), Comm())};
    ToolProc viewer_{Args("viewer", dir_.Sub("vw"), dir_.Sub("vc"), Comm())};
    std::string s_;
    std::string v_;
};

TEST_F(TrasToolPair, StreamerAndViewerExchangeChannelDataThroughTheP2PServer) {
    ToolProc &streamer = streamer_;
    ToolProc &viewer = viewer_;
    const std::string &s = s_;
    const std::string &v = v_;

    EXPECT_EQ("{\"cmd\":\"send\",\"ret\":0,\"len\":8}", viewer.Cmd("send cfg " + s + " 7b224d44223a327d"));
    EXPECT_TRUE(streamer.WaitFor("{\"event\":\"recv\",\"class\":\"cfg\",\"cid\":\"" + v +
                                 "\",\"len\":8,\"hex\":\"7b224d44223a327d\"}"));
    EXPECT_EQ("{\"cmd\":\"send\",\"ret\":0,\"len\":8}", streamer.Cmd("send cfg " + v + " 7b224d44223a337d"));
    EXPECT_TRUE(viewer.WaitFor("{\"event\":\"recv\",\"class\":\"cfg\",\"cid\":\"" + s +
                               "\",\"len\":8,\"hex\":\"7b224d44223a337d\"}"));

    // The viewer's update notice reaches the streamer through the tunnel.
    EXPECT_EQ("{\"cmd\":\"update\",\"ret\":0}", viewer.Cmd("update " + s + " 5"));
    EXPECT_TRUE(streamer.WaitFor("{\"event\":\"peerupdate\",\"cid\":\"" + v + "\",\"bits\":5}"));

    // A custom service channel opened by the viewer carries data both ways.
    const int id = JsonInt(streamer.Cmd("svc reg ECHO 1.0"), "service");
    ASSERT_EQ(id, JsonInt(viewer.Cmd("svc reg ECHO 1.0"), "service"));
    const int ch = JsonInt(viewer.Cmd("svc open " + std::to_string(id) + " " + s), "channel");
    ASSERT_TRUE(viewer.WaitFor("{\"event\":\"svcstate\",\"cid\":\"" + s + "\",\"channel\":" + std::to_string(ch) +
                               ",\"state\":2}"));
    EXPECT_EQ("{\"cmd\":\"svc\",\"ret\":0,\"len\":2}", viewer.Cmd("svc send " + s + " " + std::to_string(ch) + " beef"));
    EXPECT_TRUE(streamer.WaitFor("\"event\":\"svcdata\",\"channel\""));
    EXPECT_TRUE(streamer.WaitFor("\"cid\":\"" + v + "\",\"len\":2,\"hex\":\"beef\"}"));
    EXPECT_EQ("{\"cmd\":\"svc\",\"ret\":0}", viewer.Cmd("svc close " + s + " " + std::to_string(ch) + " 1"));
    EXPECT_TRUE(viewer.WaitFor(",\"state\":3}"));
    EXPECT_TRUE(PollFor(streamer, "channels " + v, "\"channels\":[]"));

    // A live stream the viewer asks for (no particular source): both sides
    // report open, pause, resume and the viewer's close.
    const std::string live = viewer.Cmd("live " + s + " -1 -1 -1");
    ASSERT_EQ(0, JsonInt(live, "ret"));
    const std::string vch = std::to_string(JsonInt(live, "channel"));
    const std::string req = streamer.WaitLine("{\"event\":\"stream\",\"cid\":\"" + v + "\"");
    ASSERT_NE(std::string::npos, req.find(",\"state\":1,\"code\":0}")) << req;
    const std::string sch = std::to_string(JsonInt(req, "channel"));
    auto state = [](const std::string &cid, const std::string &channel, int st, int code) {
        return "{\"event\":\"stream\",\"cid\":\"" + cid + "\",\"channel\":" + channel + ",\"state\":" +
               std::to_string(st) + ",\"code\":" + std::to_string(code) + "}";
    };
    EXPECT_EQ(0, JsonInt(streamer.Cmd("accept " + v + " " + sch + " 1"), "ret"));
    EXPECT_TRUE(viewer.WaitFor(state(s, vch, 2, 0)));
    EXPECT_TRUE(streamer.WaitFor(state(v, sch, 2, 0)));
    EXPECT_EQ(0, JsonInt(viewer.Cmd("pause " + s + " " + vch), "ret"));
    EXPECT_TRUE(viewer.WaitFor(state(s, vch, 3, 0)));
    EXPECT_TRUE(streamer.WaitFor(state(v, sch, 3, 0)));
    EXPECT_EQ(0, JsonInt(viewer.Cmd("resume " + s + " " + vch), "ret"));
    EXPECT_TRUE(viewer.WaitFor(state(s, vch, 8, 0)));
    EXPECT_TRUE(streamer.WaitFor(state(v, sch, 8, 0)));
    EXPECT_EQ(0, JsonInt(viewer.Cmd("close " + s + " " + vch), "ret"));
    EXPECT_TRUE(viewer.WaitFor(state(s, vch, 4, 5)));
    EXPECT_TRUE(streamer.WaitFor(state(v, sch, 4, 0)));

    // The playback of a clip from the streamer's records: the viewer seeks.
    const std::string rec = dir_.Sub("rec");
    ASSERT_EQ(0, CosRunTool("mkdir -p " + rec + "/record && ffmpeg -loglevel error -f lavfi -i "
                            "testsrc=size=320x240:rate=25 -t 2 -c:v libx264 -g 10 -pix_fmt yuv420p " + rec +
                            "/record/1700000000.mp4", {.withErr = true}).status);
    EXPECT_EQ(0, JsonInt(streamer.Cmd("recroot " + rec), "ret"));
    streamer.Forget();
    const std::string file = viewer.Cmd("file " + s + " 1700000000-0-0-0-clip.event");
    ASSERT_EQ(0, JsonInt(file, "ret"));
    const std::string fch = std::to_string(JsonInt(file, "channel"));
    const std::string freq = streamer.WaitLine(",\"state\":1,\"code\":0}");
    const std::string sfch = std::to_string(JsonInt(freq, "channel"));
    EXPECT_EQ(0, JsonInt(streamer.Cmd("accept " + v + " " + sfch + " 1"), "ret"));
    EXPECT_TRUE(viewer.WaitFor(state(s, fch, 2, 0)));
    EXPECT_EQ(0, JsonInt(viewer.Cmd("seek " + s + " " + fch + " 0 1000"), "ret"));
    EXPECT_TRUE(viewer.WaitFor(state(s, fch, 5, 0)));
    EXPECT_EQ(0, JsonInt(viewer.Cmd("close " + s + " " + fch), "ret"));
    EXPECT_TRUE(streamer.WaitFor(state(v, sfch, 4, 0)));
}

// The wire carries no credential on a direct connection: a second process
// naming the device's CID in its slot test is accepted (it may view), but
// its rename of the device is refused with the store's answer 7 and the name
// stays. (A peer the server introduced renames: the test below.)
TEST(TrasTool, ADirectPeerCannotRenameTheStreamer) {
    CosTestDir dir;
    ToolProc tool({"--role", "streamer", "--work", dir.Sub("w"), "--cache", dir.Sub("c"), "--authed", "1", "--cid",
                   "1001", "--cpass", "pw"});
    ASSERT_NE("", tool.Cmd("init"));
    tool.Cmd("localip 127.0.0.1");
    tool.Cmd("start");
    const int port = TrasListenPort(tool);
    ASSERT_GT(port, 0);
    EXPECT_EQ(0, JsonInt(tool.Cmd("store set DevName -1 door"), "rc"));
    EXPECT_EQ(0, JsonInt(tool.Cmd("store cmd init"), "rc"));
    TrasTestPeer peer;
    peer.Ok("{\"op\":\"connect\",\"port\":" + std::to_string(port) + "}");
    peer.Ok("{\"op\":\"test\",\"kind\":1,\"flag\":1,\"src\":6666,\"dst\":1001}");
    const auto rsp = peer.Read(1);
    ASSERT_EQ(1u, rsp.size());
    EXPECT_EQ(0, rsp[0].bytes[6]);  // the wire's answer: accepted
    ASSERT_TRUE(PollFor(tool, "tunnel 6666", "EN_TRAS_PEER_STATE_PROC\",\"bestType\":"));

    const std::string push = "{\"MD\":1,\"CID\":\"1001\",\"ID\":\"9\",\"UT\":\"5\",\"RT\":\"1\",\"CT\":{\"name\":\"PWNED\"}}";
    peer.Ok("{\"op\":\"chan_fixed\",\"cls\":40960,\"hex\":\"" +
            CosHex(reinterpret_cast<const unsigned char *>(push.data()), push.size()) + "\"}");
    // The store's answer comes back on the configuration class: refused.
    std::string answer;
    for (int i = 0; i < 100 && answer.empty(); ++i) {
        tool.Cmd("store cmd proc");
        for (const TrasPeerMsg &m : peer.Read(1, 0.1)) {
            const std::string text(m.bytes.begin(), m.bytes.end());
            if (text.find("\"MD\":2") != std::string::npos || text.find("\"MD\":\"2\"") != std::string::npos) answer = text;
        }
    }
    EXPECT_TRUE(answer.find("\"RT\":7") != std::string::npos || answer.find("\"RT\":\"7\"") != std::string::npos)
        << answer;
    EXPECT_NE(std::string::npos, tool.Cmd("store get DevName -1").find("\"text\":\"door\""));
    tool.Cmd("destroy");
}

// Silent connections that reconnect whenever they are dropped do not keep
// viewers out: the device drops the oldest silent ones for newer ones, never
// one whose slot test waits unread, so the viewers' tests, sent at once, get
// through. The long form by hand:
// TRAS_FLOOD_CONNECTIONS=1200.
TEST(TrasTool, ViewersGetThroughAFloodOfSilentConnections) {
    CosTestDir dir;
    ToolProc tool({"--role", "streamer", "--work", dir.Sub("w"), "--cache", dir.Sub("c"), "--authed", "1", "--cid",
                   "1001", "--cpass", "pw"});
    ASSERT_NE("", tool.Cmd("init"));
    tool.Cmd("localip 127.0.0.1");
    tool.Cmd("start");
    const int port = TrasListenPort(tool);
    ASSERT_GT(port, 0);
    const char *env = std::getenv("TRAS_FLOOD_CONNECTIONS");
    const int count = env != nullptr ? std::atoi(env) : 300;
    TrasChild flood({"silent_flood.py", std::to_string(port), std::to_string(count)});
    std::string line;
    ASSERT_TRUE(flood.ReadLine(line, 30000));
    ASSERT_NE(std::string::npos, line.find("\"ready\": true")) << line;
    // The flood churns: the device drops silent connections and they come back.
    bool churning = false;
    for (int i = 0; i < 300 && !churning; ++i) {
        ASSERT_TRUE(flood.WriteLine("status"));
        ASSERT_TRUE(flood.ReadLine(line, 10000));
        churning = line.find("\"reconnects\": 0}") == std::string::npos;
        if (!churning) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(churning);

    // A well-behaved viewer whose slot was dropped in the churn connects
    // again, as a real one does; it gets a few tries.
    constexpr int kViewers = 6;
    constexpr int kTries = 3;
    int served = 0;
    for (int i = 0; i < kViewers; ++i) {
        const std::string cid = std::to_string(3000 + i);
        for (int t = 0; t < kTries; ++t) {
            // Its slot test goes out as soon as it is connected, as a real
            // viewer's does.
            TrasTestPeer viewer;
            if (viewer.Cmd("{\"op\":\"connect\",\"port\":" + std::to_string(port) +
                           ",\"test\":{\"kind\":1,\"flag\":1,\"src\":" + cid + ",\"dst\":1001}}")
                    .find("\"ok\": true") == std::string::npos) {
                continue;
            }
            const auto rsp = viewer.Read(1);
            if (rsp.size() == 1 && rsp[0].bytes[6] == 0 &&
                PollFor(tool, "tunnel " + cid, "EN_TRAS_PEER_STATE_PROC\",\"bestType\":")) {
                ++served;
                break;
            }
        }
    }
    ASSERT_TRUE(flood.WriteLine("status"));
    ASSERT_TRUE(flood.ReadLine(line, 10000));
    printf("silent flood of %d: %d of %d viewers served; %s\n", count, served, kViewers, line.c_str());
    EXPECT_GE(served, kViewers - 1);
    tool.Cmd("destroy");
}

// Lines of a tool's run logs that match the extended regular expression.
int LogCount(const std::string &cache, const std::string &pattern) {
    const std::string grep = "cat " + cache + "/log/qox_run_*.log | grep -c -E -- '" + pattern + "' || true";
    return std::atoi(CosRunTool(grep).out.c_str());
}

// The configuration store of each tool speaks its peer commands over the
// configuration channel: the viewer renames camera 0 of its copy of the
// streamer, the streamer takes the name, answers, queues its upload and
// broadcasts its camera information back.
TEST_F(TrasToolPair, ViewerRenamesTheStreamersCameraOverTheConfigurationChannel) {
    // Each the other's authenticated peer of version 3.3.1, on version 3.3.1
    // itself, on line, with one camera; then the store's commands start.
    const struct {
        ToolProc *tool;
        std::string peer;
        std::string camCount;  // its own, or its copy's of the streamer
    } sides[] = {{&streamer_, v_, "CamCount 1"}, {&viewer_, s_, "200_CamCount " + s_ + " 1"}};
    for (const auto &side : sides) {
        ToolProc &t = *side.tool;
        EXPECT_EQ("{\"cmd\":\"peerauth\",\"ret\":0}", t.Cmd("peerauth " + side.peer));
        const std::string steps[] = {"version " + side.peer + " 3.3.1", "set SDKVersion -1 3.3.1",
                                     "set " + side.camCount, "setonline " + side.peer + " 1", "cmd init"};
        for (const std::string &c : steps) {
            EXPECT_EQ(0, JsonInt(t.Cmd("store " + c), "rc")) << c;
        }
    }
    ASSERT_EQ(0, JsonInt(viewer_.Cmd("store set CamName " + s_ + " 0 door"), "rc"));
    const auto renamed = std::chrono::steady_clock::now();
    // The command passes run once a second in a running store; here 10 a second.
    auto passUntil = [&](const std::function<bool()> &done, std::chrono::steady_clock::time_point end) {
        while (!done() && std::chrono::steady_clock::now() < end) {
            for (ToolProc *t : {&streamer_, &viewer_}) t->Cmd("store cmd proc");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return done();
    };
    EXPECT_TRUE(passUntil(
        [&] { return streamer_.Cmd("store get CamName -1 0").find("\"text\":\"door\"") != std::string::npos; },
        renamed + std::chrono::seconds(5)));
    // Within the same 5 s neither store holds a command job any more (the
    // handshakes answered, the rename's push settled, the broadcast sent).
    EXPECT_TRUE(passUntil(
        [&] {
            return streamer_.Cmd("store jobs").find("\"commands\":[]") != std::string::npos &&
                   viewer_.Cmd("store jobs").find("\"commands\":[]") != std::string::npos;
        },
        renamed + std::chrono::seconds(5)));
    // The upload of the camera information waits in the streamer's store.
    EXPECT_NE(std::string::npos, streamer_.Cmd("store jobs").find("\"type\":\"CAM-INFO\""));
    for (ToolProc *t : {&streamer_, &viewer_}) {
        t->Cmd("destroy");
        EXPECT_TRUE(t->Close());  // its run log is whole once it ended
        EXPECT_EQ(0, t->ExitCode());  // under the sanitizers: no leak, no fault
    }
    // The streamer answered 0 and queued a broadcast of its cameras, which
    // reached the viewer; the viewer's push is over after the answer.
    const std::string all = "18446744073709551615";
    const std::string sc = dir_.Sub("sc");
    const std::string vc = dir_.Sub("vc");
    const struct {
        std::string cache;
        std::string pattern;
    } lines[] = {
        {sc, "SEND \\[" + v_ + "\\] .* SEND:PUSH-RSP CID:" + s_ + " .* UT:1 .* RT:0"},
        {sc, "Need To SYNC:\\[CAM-INFO\\]"},
        {sc, "MECF_CMD \\[" + all + "\\] Add .* \\[PUSH\\] ENG \\[CAM-INFO\\]"},
        {vc, "RECV \\[" + s_ + "\\] .* RECV:PUSH-RSP CID:" + s_ + " .* UT:1 .* RT:0"},
        {vc, "MECF_CMD " + s_ + " .* CMD TYPE:1  Content:1 Is Over"},
        {vc, "RECV \\[" + s_ + "\\] .* RECV:PUSH CID:" + s_ + " ID:[0-9]+ UT:1 "},
    };
    for (const auto &l : lines) EXPECT_GE(LogCount(l.cache, l.pattern), 1) << l.pattern;
    // Coming on line each queued the handshake's seven engine GETs (no
    // business unit with an upload hook runs in the tool).
    EXPECT_EQ(7, LogCount(sc, "MECF_CMD \\[" + v_ + "\\] Add .* \\[GET\\] ENG"));
    EXPECT_EQ(7, LogCount(vc, "MECF_CMD \\[" + s_ + "\\] Add .* \\[GET\\] ENG"));
}

}  // namespace
