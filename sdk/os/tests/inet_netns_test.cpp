// Hardware addresses, read inside two network namespaces joined by a veth
// pair that the test makes itself (skipped where namespaces cannot be made),
// and a datagram to the broadcast address from A to B. The lookups and
// sends run on threads that have entered a namespace.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "cos_inet.h"
#include "inet_test_util.h"

namespace {

// Two namespaces "A" and "B" with a veth pair 10.231.0.1 <-> 10.231.0.2;
// removed (with the pair) when the object leaves scope.
class NetnsPair {
public:
    NetnsPair() {
        const std::string id = std::to_string(getpid() % 100000);
        nsA = "cosnetA" + id;
        nsB = "cosnetB" + id;
        ifA = "cva" + id;
        ifB = "cvb" + id;
        const std::string cmd = "ip netns add " + nsA + " && ip netns add " + nsB + " && ip link add " + ifA +
                                " type veth peer name " + ifB + " && ip link set " + ifA + " netns " + nsA +
                                " && ip link set " + ifB + " netns " + nsB + " && ip -n " + nsA + " addr add " + kIpA +
                                "/24 dev " + ifA + " && ip -n " + nsB + " addr add " + kIpB + "/24 dev " + ifB +
                                " && ip -n " + nsA + " link set " + ifA + " up && ip -n " + nsB + " link set " + ifB +
                                " up && ip -n " + nsA + " link set lo up 2>&1";
        int status = 0;
        const CosToolResult r = CosRunTool(cmd, {.raw = true});
        error = r.out;
        status = r.status;
        ok = status == 0;
    }
    ~NetnsPair() { CosRunTool("ip netns del " + nsA + " 2>/dev/null; ip netns del " + nsB + " 2>/dev/null"); }

    static constexpr const char *kIpA = "10.231.0.1";
    static constexpr const char *kIpB = "10.231.0.2";
    std::string nsA, nsB, ifA, ifB, error;
    bool ok = false;
};

bool Enter(const std::string &ns) {
    const int fd = open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool ok = setns(fd, CLONE_NEWNET) == 0;
    close(fd);
    return ok;
}

TEST(InetNetns, LocalAndPeerHardwareAddresses) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; skipped";
    NetnsPair net;
    if (!net.ok) GTEST_SKIP() << "cannot make network namespaces: " << net.error;

    std::string localMac, peerMac;
    uint32_t localRet = 99, peerRet = 99;
    bool entered = false;
    std::thread inA([&] {
        entered = Enter(net.nsA);
        if (!entered) return;
        char mac[COS_INET_TEXT_LEN] = {};
        localRet = Cos_InetGetLocalMac(mac);
        localMac = mac;

        // A datagram to the peer makes the kernel ask for its address.
        COS_SOCKET u = COS_INVALID_SOCKET;
        if (Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_UDP, 1, 0, nullptr, &u) != 0) return;
        stru_COS_INET_ADDR to{};
        to.usPort = 9;
        uint32_t v4 = 0;
        Cos_InetAddr(NetnsPair::kIpB, &v4);
        memcpy(to.aucAddr, &v4, 4);
        for (int i = 0; i < 100 && peerRet != 0; ++i) {
            uint32_t len = 4;
            COS_BOOL closed = 0, wait = 0;
            Cos_SocketSendTo(u, &to, "ping", &len, &closed, &wait);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            char peer[COS_INET_TEXT_LEN] = {};
            peerRet = Cos_InetGetRemoteMac(NetnsPair::kIpA, NetnsPair::kIpB, peer);
            peerMac = peer;
        }
        Cos_SocketClose(u);
    });
    inA.join();
    ASSERT_TRUE(entered) << "could not enter " << net.nsA;

    const std::string sysMac =
        CosRunTool("ip netns exec " + net.nsA + " cat /sys/class/net/" + net.ifA + "/address").out;
    EXPECT_EQ(localRet, 0u);
    EXPECT_EQ(localMac, sysMac);

    const std::string neigh = CosRunTool("ip -n " + net.nsA + " neigh show " + NetnsPair::kIpB, {.raw = true}).out;
    const size_t at = neigh.find("lladdr ");
    ASSERT_NE(at, std::string::npos) << neigh;
    EXPECT_EQ(peerRet, 0u);
    EXPECT_EQ(peerMac, neigh.substr(at + 7, 17));
    // And that is B's own address.
    EXPECT_EQ(peerMac, CosRunTool("ip netns exec " + net.nsB + " cat /sys/class/net/" + net.ifB + "/address").out);
}

// The system refuses a send to 255.255.255.255 unless the socket allows
// broadcasts; with the option the datagram reaches the other namespace.
TEST(InetNetns, BroadcastSendNeedsTheOption) {
    if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root; skipped";
    NetnsPair net;
    if (!net.ok) GTEST_SKIP() << "cannot make network namespaces: " << net.error;
    // A default route over the pair, so the limited broadcast has a way out.
    ASSERT_EQ(0, CosRunTool("ip -n " + net.nsA + " route add default dev " + net.ifA).status);
    constexpr uint16_t kPort = 5544;
    std::atomic<bool> ready{false};
    std::string got;
    std::thread inB([&] {
        if (!Enter(net.nsB)) return;
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(kPort);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        timeval tv{5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        ready = true;
        char buf[64] = {};
        const ssize_t n = recv(fd, buf, sizeof(buf), 0);
        if (n > 0) got.assign(buf, static_cast<size_t>(n));
        close(fd);
    });
    uint32_t without = 0;
    uint32_t with = 99;
    std::thread inA([&] {
        if (!Enter(net.nsA)) return;
        while (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        COS_SOCKET u = COS_INVALID_SOCKET;
        if (Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_UDP, 1, 0, nullptr, &u) != 0) return;
        stru_COS_INET_ADDR to{};
        to.usPort = kPort;
        std::memset(to.aucAddr, 0xFF, 4);
        uint32_t len = 5;
        COS_BOOL closed = 0, wait = 0;
        without = Cos_SocketSendTo(u, &to, "bcast", &len, &closed, &wait);
        EXPECT_EQ(0u, Cos_SocketSetOptBroadcast(u, 1));
        len = 5;
        with = Cos_SocketSendTo(u, &to, "bcast", &len, &closed, &wait);
        Cos_SocketClose(u);
    });
    inA.join();
    inB.join();
    EXPECT_NE(0u, without);
    EXPECT_EQ(0u, with);
    EXPECT_EQ("bcast", got);
}

}  // namespace
