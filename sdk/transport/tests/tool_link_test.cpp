// tras_tool end to end against the local P2P test server: a streamer and a
// viewer show the server state and CID, a LAN search answered on the default
// ports, a connect command's peer, and the viewer's subscription bringing the
// streamer's publications.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <unistd.h>
#include <functional>
#include <thread>
#include <sstream>
#include <string>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "itrd_json.h"
#include "tras_child.h"
#include "tras_services.h"

namespace {

std::string Tool() { return TRAS_TOOL_PATH; }

class ToolRun {
public:
    ToolRun(const CosTestDir &dir, const std::string &name, const std::vector<std::string> &args)
        : child_(Args(dir, name, args), false) {}
    // The answer line of the command (callback lines in between are skipped).
    std::string Cmd(const std::string &line) {
        const std::string cmd = line.substr(0, line.find(' '));
        if (!child_.WriteLine(line)) return "";
        std::string out;
        while (child_.ReadLine(out, 5000)) {
            if (out.find("\"cmd\":\"" + cmd + "\"") != std::string::npos) return out;
        }
        return "";
    }
    // Repeats the command until its answer satisfies the check (15 s at most).
    std::string Until(const std::string &line, const std::function<bool(const std::string &)> &ok) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
        std::string out;
        while (std::chrono::steady_clock::now() < end) {
            out = Cmd(line);
            if (ok(out)) return out;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return out;
    }

private:
    static std::vector<std::string> Args(const CosTestDir &dir, const std::string &name,
                                         const std::vector<std::string> &extra) {
        std::vector<std::string> a = {Tool(), "--work", dir.Sub(name + "_w"), "--cache", dir.Sub(name + "_c")};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    TrasChild child_;
};

std::string Field(const std::string &json, const char *key) {
    ITRD_JSON *j = iTrd_Json_Parse(json.c_str());
    ITRD_JSON *item = iTrd_Json_GetObjectItem(j, key);
    std::string out;
    const char *text = nullptr;
    int32_t n = 0;
    if (iTrd_Json_GetString(item, &text) == 0 && text != nullptr) {
        out = text;
    } else if (iTrd_Json_GetInt(item, &n) == 0) {
        out = std::to_string(n);
    }
    iTrd_Json_Delete(j);
    return out;
}

// The peer of that CID in a "peers" answer, as its JSON text ("" if none).
std::string PeerOf(const std::string &answer, const std::string &cid) {
    ITRD_JSON *j = iTrd_Json_Parse(answer.c_str());
    ITRD_JSON *arr = iTrd_Json_GetObjectItem(j, "peers");
    std::string out;
    for (uint32_t i = 0; arr != nullptr && i < iTrd_Json_GetArraySize(arr); ++i) {
        char *text = iTrd_Json_Print(iTrd_Json_GetArrayItem(arr, static_cast<int32_t>(i)));
        if (text != nullptr && Field(text, "cid") == cid) out = text;
        iTrd_Json_Free(text);
    }
    iTrd_Json_Delete(j);
    return out;
}

// As root the run goes into a network namespace of its own (only its
// loopback up), so the default LAN ports are free whatever else runs; else
// it runs here, under the CTest lock of those ports.
constexpr const char *kNetnsEnv = "TRAS_TOOL_IN_NETNS";

TEST(TrasTool, StreamerAndViewerOverTheTestServer) {
    if (std::getenv(kNetnsEnv) == nullptr && geteuid() == 0) {
        char self[4096] = {};
        ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
        const CosToolResult r = CosRunTool(std::string("unshare -n sh -c 'ip link set lo up && ") + kNetnsEnv + "=1 exec " +
                                               self + " --gtest_filter=TrasTool.StreamerAndViewerOverTheTestServer'",
                                           {.withErr = true});
        if (r.out.find("[  PASSED  ] 1 test") != std::string::npos || r.out.find("[  FAILED  ]") != std::string::npos) {
            EXPECT_EQ(0, r.status) << r.out;
            EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ] 1 test")) << r.out;
            return;
        }
        // no namespace here: run in place
    }
    CosTestDir dir;
    TrasServices svc("k", dir.path());
    ASSERT_NE(0, svc.p2pPort);
    const std::string comm = "127.0.0.1:" + std::to_string(svc.p2pPort);
    // Authenticated a moment ago, so the link starts with no service query;
    // searches go to loopback only.
    const std::vector<std::string> common = {"--comm-addr", comm, "--set", "auth_status=1", "--set", "auth_time=now",
                                             "--set", "auth_serv=127.0.0.1:9", "--lan-broadcast", "127.0.0.1"};
    std::vector<std::string> sargs = {"--role", "streamer", "--name", "Porch"};
    sargs.insert(sargs.end(), common.begin(), common.end());
    ToolRun streamer(dir, "s", sargs);
    EXPECT_EQ("0", Field(streamer.Cmd("init"), "ret"));
    EXPECT_EQ("0", Field(streamer.Cmd("localip 127.0.0.1"), "ret"));
    EXPECT_EQ("0", Field(streamer.Cmd("start"), "ret"));
    const std::string server = streamer.Until("server", [](const std::string &a) { return Field(a, "state") == "8"; });
    ASSERT_EQ("8", Field(server, "state")) << server;
    const std::string cid = Field(server, "cid");
    const std::string listenPort = Field(server, "listenPort");
    EXPECT_NE("0", cid);

    // A search from 127.0.0.1:5566 to the streamer's default port.
    const std::string py = CosPython() + " -c '\nimport socket, struct, sys\ns = socket.socket(socket.AF_INET, "
                           "socket.SOCK_DGRAM)\ns.bind((\"127.0.0.1\", 5566))\ns.settimeout(1)\n"
                           "p = bytes([1, 3, 0x13, 0x88]) + bytes(20) + b\"viewer\".ljust(32, b\"\\0\") + "
                           "struct.pack(\">Q\", 4711)\nfor _ in range(10):\n    s.sendto(p, (\"127.0.0.1\", 5544))\n"
                           "    try:\n        a = s.recv(128)\n        break\n    except OSError:\n        a = b\"\"\n"
                           "print(len(a), a[0] if a else -1, struct.unpack(\">H\", a[2:4])[0] if a else 0, "
                           "a[24:56].split(b\"\\0\")[0].decode() if a else \"\", struct.unpack(\">Q\", a[56:64])[0] if a "
                           "else 0)\n'";
    const CosToolResult lan = CosRunTool(py, {.withErr = true});
    EXPECT_EQ("64 16 " + listenPort + " Porch " + cid, lan.out);

    // A connect command for a viewer the streamer never saw.
    const std::string cc = R"({"cmd": "conncmd", "to": )" + cid + R"(, "client": 9001, "streamer": )" + cid +
                           R"(, "relay_ip": "127.0.0.9", "relay_vport": 6000, "relay_sport": 6000, "lan_ip": "127.0.0.1", "lan_port": 5017})";
    const std::string ans = svc.P2pControl(cc);
    EXPECT_NE(std::string::npos, ans.find("true")) << ans;
    const std::string peers =
        streamer.Until("peers", [](const std::string &a) {
        const std::string p = PeerOf(a, "9001");  // the key id comes a moment before the addresses
        return Field(p, "auth") == "1" && Field(p, "relayAddr") == "127.0.0.9";
    });
    const std::string viewerPeer = PeerOf(peers, "9001");
    EXPECT_EQ("127.0.0.1", Field(viewerPeer, "lanAddr")) << peers;
    EXPECT_EQ("5017", Field(viewerPeer, "lanPort"));
    EXPECT_EQ("127.0.0.9", Field(viewerPeer, "relayAddr"));
    EXPECT_EQ("6000", Field(viewerPeer, "relayPort"));
    EXPECT_EQ("1", Field(viewerPeer, "auth"));

    // A viewer subscribes to the streamer and learns where it listens.
    std::vector<std::string> vargs = {"--role", "viewer"};
    vargs.insert(vargs.end(), common.begin(), common.end());
    ToolRun viewer(dir, "v", vargs);
    EXPECT_EQ("0", Field(viewer.Cmd("init"), "ret"));
    EXPECT_EQ("0", Field(viewer.Cmd("localip 127.0.0.1"), "ret"));
    EXPECT_EQ("0", Field(viewer.Cmd("start"), "ret"));
    ASSERT_EQ("8", Field(viewer.Until("server", [](const std::string &a) { return Field(a, "state") == "8"; }), "state"));
    EXPECT_EQ("0", Field(viewer.Cmd("set " + cid + " auth_status 1"), "ret"));
    EXPECT_EQ("0", Field(viewer.Cmd("set " + cid + " auth_time now"), "ret"));
    EXPECT_EQ("0", Field(viewer.Cmd("sub " + cid + " secret 0"), "ret"));
    // The server answers the subscription with the streamer's two stored
    // publications (the viewer may have met it by its LAN search already).
    auto subscribed = [&] {
        size_t subs = 0;
        size_t pubs = 0;
        for (const std::string &l : svc.P2pLog()) {
            subs += l.find("\"msg\": \"subscribe\"") != std::string::npos &&
                    l.find("\"peer\": " + cid) != std::string::npos;
            pubs += l.find("\"msg\": \"peer publication\"") != std::string::npos;
        }
        return subs == 1 && pubs == 2;
    };
    const std::string vpeers = viewer.Until("peers", [&](const std::string &) { return subscribed(); });
    EXPECT_TRUE(subscribed());
    const std::string streamerPeer = PeerOf(viewer.Cmd("peers"), cid);
    EXPECT_EQ("127.0.0.1", Field(streamerPeer, "lanAddr")) << streamerPeer;
    EXPECT_EQ(listenPort, Field(streamerPeer, "lanPort")) << streamerPeer;
    EXPECT_EQ("2", Field(streamerPeer, "sub")) << streamerPeer;  // online, from its state publication
    streamer.Cmd("destroy");
    viewer.Cmd("destroy");
}

}  // namespace
