// The server link against the local P2P test server: register, allocate
// and publications up to ALLOCTED, the REGCID callback and the stored CID,
// the published listen port that accepts a connection, heartbeats paced by
// the replaced tick, a silent server ending the link, and a reconnect after
// the server closes it, a loopback capture of the run that the test
// server's decoder reads whole, and a framing table that the test server
// sends over the socket. Run as root, a UPnP mapping against Debian's
// miniupnpd in a network namespace pair the test makes (and against the test
// services' gateway stand-in that has no external address): the program runs
// itself again inside the device's namespace, where the test server and the
// device talk over that namespace's loopback.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "cos_log_capture.h"
#include "cos_test_dir.h"
#include "itrd_json.h"
#include "mecf.h"
#include "cos_run_tool.h"
#include "tras_capture.h"
#include "tras_child.h"
#include "tras_server_msg.h"
#include "tras_services.h"
#include "tras_test_base.h"

namespace {

// True when a line of "upnpc -l" shows the TCP mapping ("TCP", the mapping,
// then the description 'miniupnp', as words in a row).
bool ListsMapping(const std::string &list, const std::string &mapping) {
    std::istringstream lines(list);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string a, b, c;
        words >> a >> b;
        while (words >> c) {
            if (a == "TCP" && b == mapping && c == "'miniupnp'") return true;
            a = std::move(b);
            b = std::move(c);
        }
    }
    return false;
}

std::atomic<int> g_regCids{0};
void OnRegCid(uint64_t, const uint8_t *) { g_regCids.fetch_add(1); }

bool CanConnect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

class ServerLink : public TrasManualBase {
protected:
    void SetUp() override {
        TrasManualBase::SetUp();
        ASSERT_NE(0, svc_.p2pPort);
        ASSERT_EQ(0u, Mecf_SetAuthStatus(MECF_KEYID_OWNER, 1, static_cast<uint32_t>(Cos_Time())));
        ASSERT_EQ(0u, Mecf_ParamSet_AuthAddr(MECF_KEYID_OWNER, "127.0.0.1:9"));
        const std::string comm = "127.0.0.1:" + std::to_string(svc_.p2pPort);
        ASSERT_EQ(0u, Mecf_ParamSet_CommAddr(MECF_KEYID_OWNER, comm.c_str()));
        g_regCids.store(0);
        Tras_SetServerCallback(nullptr, nullptr, &OnRegCid);
        ASSERT_EQ(0u, Tras_SetLocalIp("127.0.0.1"));
        ASSERT_EQ(0u, Tras_Start());
    }
    // Runs flow and event passes until the condition holds (10 s at most).
    template <class F>
    bool RunUntil(F cond) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            TrasBase_FlowPass(base_);
            TrasBase_EventPass(base_);
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool Logged(const std::string &text) const {
        for (const std::string &l : log_.Lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    bool Allocted() { return base_->enServerState.load() == EN_TRAS_SERVER_STATE_ALLOCTED; }
    // Server log lines of messages from the device of that name.
    std::vector<std::string> In(const std::string &name) {
        std::vector<std::string> out;
        for (const std::string &l : svc_.P2pLog()) {
            if (l.find("\"dir\": \"in\"") != std::string::npos && l.find("\"msg\": \"" + name + "\"") != std::string::npos) {
                out.push_back(l);
            }
        }
        return out;
    }
    static int64_t Num(const std::string &line, const char *key) {
        ITRD_JSON *j = iTrd_Json_Parse(line.c_str());
        int32_t v = -1;
        iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, key), &v);
        iTrd_Json_Delete(j);
        return v;
    }
    static int64_t LocalPort(const std::string &line) {
        ITRD_JSON *j = iTrd_Json_Parse(line.c_str());
        int32_t v = -1;
        iTrd_Json_GetInt(iTrd_Json_GetObjectItem(iTrd_Json_GetObjectItem(j, "local"), "port"), &v);
        iTrd_Json_Delete(j);
        return v;
    }

    CosLogCapture log_;
    CosTestDir dir_;
    TrasServices svc_{"k", dir_.path()};
};

TEST_F(ServerLink, RegistersAllocatesPublishesAndReconnects) {
    TrasCapture capture(dir_.Sub("lo.pcap"), static_cast<uint16_t>(svc_.p2pPort));
    ASSERT_TRUE(RunUntil([&] { return Allocted() && In("publication").size() >= 2; }));
    EXPECT_TRUE(Logged("GOTO SERVER_STATUS: EN_TRAS_SERVER_STATE_ALLOCTED"));
    const auto reg = In("register");
    ASSERT_EQ(1u, reg.size());
    EXPECT_EQ(238, Num(reg[0], "len"));
    EXPECT_EQ(1, Num(reg[0], "role"));
    EXPECT_EQ(1, Num(reg[0], "heart"));
    const auto alloc = In("allocate");
    ASSERT_EQ(1u, alloc.size());
    EXPECT_EQ(32, Num(alloc[0], "len"));  // the server answered 0 only for the right digest
    const auto pubs = In("publication");
    EXPECT_EQ(57, Num(pubs[0], "len"));
    EXPECT_EQ(11, Num(pubs[1], "len"));
    const int64_t port = LocalPort(pubs[0]);
    EXPECT_EQ(base_->usListenPort, port);
    EXPECT_TRUE(Logged("Listen success, the port is " + std::to_string(port) + "."));
    EXPECT_TRUE(CanConnect(static_cast<uint16_t>(port)));
    ASSERT_TRUE(RunUntil([&] { return g_regCids.load() > 0; }));
    EXPECT_EQ(1, g_regCids.load());
    EXPECT_EQ(base_->llidCid.load(), Mecf_ParamGet_Cid());
    EXPECT_NE(0u, Mecf_ParamGet_Cid());

    // The server closes the link: the device connects again, allocates with
    // its CID and publishes again.
    EXPECT_NE(std::string::npos, svc_.P2pControl(R"({"cmd": "close"})").find("true"));
    ASSERT_TRUE(RunUntil([&] { return In("allocate").size() == 2 && In("publication").size() >= 4 && Allocted(); }));
    EXPECT_EQ(1u, In("register").size());
    EXPECT_EQ(1, g_regCids.load());

    // Every message of the capture, both ways, is one the server's decoder
    // knows, and the register and allocates are among them.
    if (!capture.Started() || !capture.Stop()) GTEST_SKIP() << "no loopback capture here";
    const CosToolResult out =
        CosRunTool(CosPython() + " " + TRAS_SERVERS_DIR + "/p2p_service.py --decode " + dir_.Sub("lo.pcap") +
                   " --port " + std::to_string(svc_.p2pPort));
    ASSERT_EQ(0, out.status) << out.out;
    EXPECT_EQ(std::string::npos, out.out.find("undecodable")) << out.out;
    EXPECT_NE(std::string::npos, out.out.find("\"msg\": \"register\"")) << out.out;
    EXPECT_NE(std::string::npos, out.out.find("\"msg\": \"register answer\"")) << out.out;
    EXPECT_NE(std::string::npos, out.out.find("\"msg\": \"allocate answer\"")) << out.out;
}

// What the test server sends over the link: framing that keeps the link,
// messages that are skipped, and lengths that drop it (the device connects
// again and allocates anew).
TEST_F(ServerLink, FramingSentByTheServer) {
    ASSERT_TRUE(RunUntil([&] { return Allocted() && In("publication").size() >= 2; }));
    stru_TRAS_PEER *peer = nullptr;
    uint32_t created = 0;
    for (uint64_t cid : {900, 901, 902}) ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(cid, &peer, &created));
    auto state = [](uint64_t cid, uint8_t hb) {
        TrasBytes b = TrasSrvMsg(0x0100, 20);
        b[6] = 2;
        TrasPut64(b, 8, cid);
        b[18] = 1;   // offline
        b[19] = hb;  // update bits
        return b;
    };
    auto send = [&](const TrasBytes &b) {
        return svc_.P2pControl(R"({"cmd": "raw", "hex": ")" + TrasHex(b) + R"("})");
    };
    auto updated = [](uint64_t cid, uint8_t bits) {
        stru_TRAS_PEER *p = TrasPeerInfo_Find(cid);
        return p != nullptr && (p->ucUpdateBits.load() & bits) == bits;  // bits add up
    };
    // Two messages in one write.
    ASSERT_NE(std::string::npos, send(TrasCat({state(900, 3), state(901, 3)})).find("true"));
    ASSERT_TRUE(RunUntil([&] { return updated(900, 3) && updated(901, 3); }));
    // One message over three writes.
    const uint8_t lan[4] = {192, 168, 1, 23};
    const TrasBytes addr = TrasPeerAddrPub(902, lan, 8623);
    const std::string parts = "[\"" + TrasHex(TrasBytes(addr.begin(), addr.begin() + 5)) + "\", \"" +
                              TrasHex(TrasBytes(addr.begin() + 5, addr.begin() + 40)) + "\", \"" +
                              TrasHex(TrasBytes(addr.begin() + 40, addr.end())) + "\"]";
    ASSERT_NE(std::string::npos,
              svc_.P2pControl(R"({"cmd": "rawparts", "gap_ms": 30, "parts": )" + parts + "}").find("true"));
    ASSERT_TRUE(RunUntil([&] { return std::string(TrasPeerInfo_Find(902)->acLanAddr) == "192.168.1.23"; }));
    // A bad check value and a peer publication of kind 7 are skipped; what
    // follows them is read.
    TrasBytes kind7 = TrasSrvMsg(0x0100, 30);
    kind7[6] = 7;
    ASSERT_NE(std::string::npos, send(TrasCat({TrasSrvMsg(0x0012, 9, 0x1234), kind7, state(900, 4)})).find("true"));
    ASSERT_TRUE(RunUntil([&] { return updated(900, 4); }));
    EXPECT_TRUE(Allocted());
    EXPECT_EQ(1u, In("allocate").size());

    // Each of these drops the link; the device connects again and allocates.
    struct Case {
        const char *name;
        TrasBytes bytes;
    };
    const Case cases[] = {
        {"length 0", TrasSrvMsg(0x1100, 0)},
        {"length 5", TrasSrvMsg(0x1100, 5)},
        {"length 5000", TrasBytes(100, 0)},
        {"register answer of 20", TrasSrvMsg(0x0011, 20)},
        {"connect command of 80", TrasSrvMsg(0x0111, 80)},
    };
    size_t allocs = 1;
    for (const Case &c : cases) {
        TrasBytes b = c.bytes;
        if (std::string(c.name) == "length 5000") {
            const TrasBytes head = TrasSrvMsg(0x1100, 5000);
            std::copy(head.begin(), head.begin() + 6, b.begin());
        }
        ASSERT_NE(std::string::npos, send(b).find("true")) << c.name;
        ASSERT_TRUE(RunUntil([&] { return In("allocate").size() == allocs + 1 && Allocted(); })) << c.name;
        ++allocs;
    }
    EXPECT_TRUE(Logged("GOTO SERVER_STATUS: EN_TRAS_SERVER_STATE_INTERUPT"));
    EXPECT_EQ(1u, In("register").size());
}

TEST_F(ServerLink, HeartbeatsFollowTheTickAndSilenceEndsTheLink) {
    ASSERT_TRUE(RunUntil([&] { return Allocted(); }));
    ASSERT_TRUE(RunUntil([&] { return In("publication").size() >= 2; }));
    EXPECT_EQ(0u, In("heartbeat").size());
    Advance(10);
    Pass(3);
    EXPECT_EQ(0u, In("heartbeat").size());  // 10 s is not more than the interval
    Advance(1);
    ASSERT_TRUE(RunUntil([&] { return In("heartbeat").size() == 1; }));
    ASSERT_TRUE(RunUntil([&] { return base_->ucHbOutstanding.load() == 0; }));  // answered
    Advance(11);
    ASSERT_TRUE(RunUntil([&] { return In("heartbeat").size() == 2; }));

    // Silent server: the sixth unanswered heartbeat ends the link, and the
    // device connects anew.
    ASSERT_NE(std::string::npos, svc_.P2pControl(R"({"cmd": "silence", "on": true})").find("true"));
    ASSERT_TRUE(RunUntil([&] { return base_->ucHbOutstanding.load() == 0; }));
    for (int i = 0; i < 6; ++i) {
        Advance(11);
        const size_t want = 3u + i;
        ASSERT_TRUE(RunUntil([&] { return In("heartbeat").size() == want; })) << i;
    }
    ASSERT_TRUE(RunUntil([&] { return Logged("GOTO SERVER_STATUS: EN_TRAS_SERVER_STATE_TIMEOUT"); }));
    ASSERT_NE(std::string::npos, svc_.P2pControl(R"({"cmd": "silence", "on": false})").find("true"));
    ASSERT_TRUE(RunUntil([&] { return In("allocate").size() == 2 && Allocted(); }));
}

TEST_F(ServerLink, LongHeartTypeSpacesHeartbeatsAMinute) {
    Tras_SetServerHeartType(1);
    ASSERT_TRUE(RunUntil([&] { return Allocted(); }));
    EXPECT_EQ(2, Num(In("register")[0], "heart"));
    Advance(60);
    Pass(3);
    EXPECT_EQ(0u, In("heartbeat").size());
    Advance(1);
    ASSERT_TRUE(RunUntil([&] { return In("heartbeat").size() == 1; }));
}

// Inside the device's namespace (set up by UpnpGateway below): the link
// reaches ALLOCTED, the mapping of the listen port succeeds, and the next
// address publication carries UPnP flag 1 and the gateway's external address.
constexpr const char *kGatewayEnv = "TRAS_UPNP_GATEWAY";
constexpr const char *kGatewayExtIp = "20.0.0.7";  // public-looking, so miniupnpd accepts it

int g_upnpResult = -1;
std::string g_upnpExt;
void OnUpnp(int32_t r, const char *lan, const char *ext, uint32_t in, uint32_t out, uint32_t user) {
    g_upnpExt = ext != nullptr ? ext : "";
    g_upnpResult = r;
    TrasBase_OnUpnpResult(r, lan, ext, in, out, user);
}

TEST_F(ServerLink, InGatewayNamespaceMapsAndPublishes) {
    const char *mode = std::getenv(kGatewayEnv);
    if (mode == nullptr) GTEST_SKIP() << "runs inside UpnpGateway's namespace only";
    ASSERT_TRUE(RunUntil([&] { return Allocted() && In("publication").size() >= 2; }));
    g_upnpResult = -1;
    ASSERT_EQ(0u, Tras_UpnpAddMap("TCP", base_->usListenPort, base_->usListenPort, 0, OnUpnp));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(15);
    while (g_upnpResult < 0 && std::chrono::steady_clock::now() < end) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("listen port %u\n", base_->usListenPort);
    if (std::string(mode) == "noext") {
        EXPECT_EQ(13, g_upnpResult);
        EXPECT_EQ(0, base_->ucUpnpMapped.load());
        EXPECT_EQ("127.0.0.1", g_upnpExt);
        return;
    }
    ASSERT_EQ(0, g_upnpResult);
    EXPECT_EQ(kGatewayExtIp, g_upnpExt);
    ASSERT_TRUE(RunUntil([&] {
        for (const std::string &l : In("publication")) {
            if (l.find("\"upnp\": 1") != std::string::npos && l.find(kGatewayExtIp) != std::string::npos) return true;
        }
        return false;
    }));
}

// Two namespaces joined by a veth pair: a gateway running miniupnpd (its
// external side a second veth pair with a public-looking address, its
// nftables chains made here) and the device's, with a default route to the
// gateway. Removed with everything in them when the object leaves scope.
class UpnpNetns {
public:
    explicit UpnpNetns(const std::string &dir) : dir_(dir) {
        // The namespace names are the host's: the whole process id keeps two
        // runs at once apart (and still fits an interface name).
        const std::string id = std::to_string(getpid());
        gw = "tupgw" + id;
        dev = "tupdev" + id;
        const std::string lanGw = "tul" + id, lanDev = "tud" + id, ext = "tue" + id, extPeer = "tuf" + id;
        ext_ = ext;
        std::ofstream(dir_ + "/gw.nft") << R"(table inet filter {
    chain forward { type filter hook forward priority 0; policy accept; jump miniupnpd; }
    chain miniupnpd { }
    chain prerouting { type nat hook prerouting priority -100; policy accept; jump prerouting_miniupnpd; }
    chain postrouting { type nat hook postrouting priority 100; policy accept; jump postrouting_miniupnpd; }
    chain prerouting_miniupnpd { }
    chain postrouting_miniupnpd { }
}
)";
        std::ofstream(dir_ + "/miniupnpd.conf")
            << "ext_ifname=" << ext << "\nlistening_ip=" << lanGw << "\nport=0\nenable_natpmp=no\nenable_upnp=yes\n"
            << "secure_mode=yes\nsystem_uptime=yes\nuuid=3e2d4b5c-1111-2222-3333-444455556666\n"
            << "upnp_table_name=filter\nupnp_nat_table_name=filter\nupnp_forward_chain=miniupnpd\n"
            << "upnp_nat_chain=prerouting_miniupnpd\nupnp_nat_postrouting_chain=postrouting_miniupnpd\n"
            << "minissdpdsocket=" << dir_ << "/minissdpd.sock\n"
            << "allow 1024-65535 10.233.0.0/24 1024-65535\ndeny 0-65535 0.0.0.0/0 0-65535\n";
        const std::string g = "ip -n " + gw + " ", d = "ip -n " + dev + " ";
        const CosToolResult r = CosRunTool(
            "ip netns add " + gw + " && ip netns add " + dev + " && ip link add " + lanGw + " type veth peer name " +
                lanDev + " && ip link set " + lanGw + " netns " + gw + " && ip link set " + lanDev + " netns " + dev +
                " && " + g + "addr add 10.233.0.1/24 dev " + lanGw + " && " + d + "addr add 10.233.0.2/24 dev " +
                lanDev + " && " + g + "link set " + lanGw + " up && " + d + "link set " + lanDev + " up && " + g +
                "link set lo up && " + d + "link set lo up && " + d + "route add default via 10.233.0.1 && " + g +
                "link add " + ext + " type veth peer name " + extPeer + " && " + g + "link set " + ext + " up && " +
                g + "link set " + extPeer + " up && ip netns exec " + gw + " nft -f " + dir_ + "/gw.nft",
            {.withErr = true});
        ok = r.status == 0;
        error = r.out;
    }
    ~UpnpNetns() {
        StopGateway();
        CosRunTool("ip netns del " + gw + " 2>/dev/null; ip netns del " + dev + " 2>/dev/null");
    }
    // miniupnpd in the gateway's namespace, its external address set. Its
    // files are the test's own: the default pid file is the host's, and a
    // second run beside this one would take this gateway for its own and
    // refuse to start.
    bool StartGateway() {
        StopGateway();
        CosRunTool("ip -n " + gw + " addr flush dev " + ext_);
        CosRunTool("ip -n " + gw + " addr add " + std::string(kGatewayExtIp) + "/24 dev " + ext_);
        const CosToolResult r = CosRunTool("ip netns exec " + gw + " /usr/sbin/miniupnpd -d -f " + dir_ +
                                           "/miniupnpd.conf -P " + dir_ + "/miniupnpd.pid >" + dir_ +
                                           "/miniupnpd.log 2>&1 & echo $!");
        pid_ = std::atoi(r.out.c_str());
        for (int i = 0; i < 100 && pid_ > 0; ++i) {  // up once its HTTP port listens
            if (CosRunTool("grep -q 'HTTP listening' " + dir_ + "/miniupnpd.log").status == 0) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    void StopGateway() {
        if (pid_ <= 0) return;
        kill(pid_, SIGTERM);
        for (int i = 0; i < 100 && kill(pid_, 0) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
        pid_ = -1;
    }
    std::string gw, dev, error;
    bool ok = false;

private:
    std::string dir_, ext_;
    pid_t pid_ = -1;
};

TEST(UpnpGateway, MapsTheListenPortAndPublishesTheExternalAddress) {
    if (std::getenv(kGatewayEnv) != nullptr) GTEST_SKIP() << "the inner run";
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; skipped";
    if (access("/usr/sbin/miniupnpd", X_OK) != 0 || CosRunTool("command -v nft upnpc").status != 0) {
        GTEST_SKIP() << "miniupnpd, nft or upnpc not installed";
    }
    CosTestDir dir;
    UpnpNetns net(dir.path());
    if (!net.ok) GTEST_SKIP() << "cannot make network namespaces: " << net.error;
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof(self) - 1), 0);
    auto inner = [&](const char *mode) {
        return CosRunTool("ip netns exec " + net.dev + " env " + kGatewayEnv + "=" + mode + " " + self +
                              " --gtest_filter=ServerLink.InGatewayNamespaceMapsAndPublishes",
                          {.withErr = true});
    };
    ASSERT_TRUE(net.StartGateway()) << CosRunTool("cat " + dir.Sub("miniupnpd.log")).out;
    // The mark scripts/two-at-once.sh starts a second run at.
    std::printf("gateway up\n");
    std::fflush(stdout);
    const CosToolResult r = inner("ext");
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("[  PASSED  ] 1 test")) << r.out;
    const size_t at = r.out.find("listen port ");
    ASSERT_NE(std::string::npos, at) << r.out;
    const std::string port = std::to_string(std::atoi(r.out.c_str() + at + 12));
    // upnpc's own discovery now and then hears no answer in its wait: asked again.
    const std::string want = port + "->10.233.0.2:" + port;
    std::string list;
    for (int i = 0; i < 3 && !ListsMapping(list, want); ++i) {
        list = CosRunTool("ip netns exec " + net.dev + " upnpc -l", {.withErr = true}).out;
    }
    EXPECT_TRUE(ListsMapping(list, want)) << list;

    // A gateway that has no external address yet takes mappings: the test
    // services' stand-in (miniupnpd refuses mappings without one).
    net.StopGateway();
    TrasChild standIn({"/usr/bin/env", "ip", "netns", "exec", net.gw, CosPython(),
                       std::string(TRAS_SERVERS_DIR) + "/upnp_gateway.py", "--lan-ip", "10.233.0.1"},
                      false);
    std::string ready;
    ASSERT_TRUE(standIn.ReadLine(ready, 10000)) << "the gateway stand-in did not start";
    const CosToolResult r2 = inner("noext");
    EXPECT_NE(std::string::npos, r2.out.find("[  PASSED  ] 1 test")) << r2.out;
}

}  // namespace
