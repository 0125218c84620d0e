// TCP and UDP sockets on loopback, against socat and against our own
// listener: connect, send, receive and their flags, select, accept, the
// address queries, the local address list and the error filter.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include <chrono>
#include <memory>
#include <cstring>
#include <string>
#include <thread>

#include "cos_inet.h"
#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "inet_test_util.h"

namespace {

stru_COS_INET_ADDR Loopback(uint16_t port) {
    stru_COS_INET_ADDR a{};
    a.usType = EN_CINET_TYPE_IPV4;
    a.usPort = port;
    a.aucAddr[0] = 127;
    a.aucAddr[3] = 1;
    return a;
}

// A socket closed when the test ends.
struct Sock {
    COS_SOCKET s = COS_INVALID_SOCKET;
    ~Sock() {
        if (s != COS_INVALID_SOCKET) Cos_SocketClose(s);
    }
};

// Waits (1 s at most) until the socket is readable.
bool WaitReadable(COS_SOCKET s, uint32_t ms = 1000) {
    COS_FDSET set = nullptr;
    Cos_InetFDCreate(&set);
    Cos_InetFDZero(set);
    Cos_InetFDSet(s, set);
    int32_t n = 0;
    const uint32_t ret = Cos_SocketSelect(s + 1, set, nullptr, nullptr, ms, &n);
    const bool ready = ret == 0 && n == 1 && Cos_InetFDIsSet(s, set) == 1;
    Cos_InetFDFree(set);
    return ready;
}

// A TCP listener on a free loopback port; its address into `a`.
void Listen(Sock &listener, uint32_t block, stru_COS_INET_ADDR &a) {
    ASSERT_EQ(Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_TCP, block, 1, nullptr, &listener.s), 0u);
    a = Loopback(0);
    ASSERT_EQ(Cos_SocketBind(listener.s, &a), 0u);
    ASSERT_EQ(Cos_SocketListen(listener.s), 0u);
    ASSERT_EQ(Cos_SocketGetLocalIp(listener.s, &a), 0u);
    ASSERT_NE(a.usPort, 0);
}

// A connected pair over our own listener: client, accepted server end.
void MakePair(Sock &listener, Sock &client, Sock &server) {
    stru_COS_INET_ADDR a{};
    ASSERT_NO_FATAL_FAILURE(Listen(listener, 1, a));
    ASSERT_EQ(Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_TCP, 0, 0, nullptr, &client.s), 0u);
    COS_BOOL connected = 7;
    ASSERT_EQ(Cos_SocketConnect(client.s, &a, &connected), 0u);
    stru_COS_INET_ADDR peer{};
    ASSERT_EQ(Cos_SocketAccept(listener.s, &peer, 0, &server.s), 0u);
    ASSERT_NE(server.s, COS_INVALID_SOCKET);
    EXPECT_EQ(peer.aucAddr[0], 127);
}

// A blocking connection to a one-shot server that may still be starting: a
// probe would use up its one connection, so connect is retried (5 s at most).
void ConnectWhenListening(Sock &c, const stru_COS_INET_ADDR &a) {
    COS_BOOL connected = 0;
    for (int i = 0; i < 250 && !connected; ++i) {
        if (c.s != COS_INVALID_SOCKET) Cos_SocketClose(c.s);
        ASSERT_EQ(Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_TCP, 1, 0, nullptr, &c.s), 0u);
        CosLogCapture refusedWhileStarting;
        if (Cos_SocketConnect(c.s, &a, &connected) != 0 || !connected)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(connected, 1u);
}

// socat listening on a free loopback port with the given options and second
// address, and a client connected to it.
std::unique_ptr<inet_test::Child> SocatConnected(const std::string &listenOpts, const std::string &other, Sock &c,
                                                 uint16_t &port) {
    port = inet_test::FreePort();
    auto socat = std::make_unique<inet_test::Child>(std::vector<std::string>{
        "socat", "TCP-LISTEN:" + std::to_string(port) + ",bind=127.0.0.1," + listenOpts, other});
    EXPECT_TRUE(socat->Started());
    ConnectWhenListening(c, Loopback(port));
    return socat;
}

TEST(InetSocket, TcpWithSocatSendReceiveAndPeerClose) {
    Sock c;
    uint16_t port = 0;
    auto socat = SocatConnected("reuseaddr", "EXEC:cat", c, port);
    ASSERT_FALSE(HasFatalFailure());
    const stru_COS_INET_ADDR a = Loopback(port);

    const char msg[] = "hello socat";
    uint32_t len = sizeof(msg);
    COS_BOOL closed = 9, wait = 9;
    ASSERT_EQ(Cos_SocketSend(c.s, msg, &len, &closed, &wait), 0u);
    EXPECT_EQ(len, sizeof(msg));
    EXPECT_EQ(closed, 0u);
    EXPECT_EQ(wait, 0u);

    char buf[64] = {};
    uint32_t got = 0;
    while (got < sizeof(msg)) {
        uint32_t n = sizeof(buf) - got;
        ASSERT_EQ(Cos_SocketRecv(c.s, buf + got, &n, &closed), 0u);
        ASSERT_EQ(closed, 0u);
        got += n;
    }
    EXPECT_STREQ(buf, msg);

    stru_COS_INET_ADDR remote{};
    ASSERT_EQ(Cos_SocketGetRemoteIp(c.s, &remote), 0u);
    EXPECT_EQ(remote.usPort, port);
    EXPECT_EQ(Cos_InetAddrCmp(&remote, &a), 0u);

    // Non-blocking with nothing sent back: no data yet, the peer is alive.
    ASSERT_EQ(Cos_SocketSetOptBlk(c.s, 0), 0u);
    uint32_t n = sizeof(buf);
    closed = 9;
    EXPECT_EQ(Cos_SocketRecv(c.s, buf, &n, &closed), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(closed, 0u);

    socat->Stop();
    ASSERT_TRUE(WaitReadable(c.s));
    n = sizeof(buf);
    EXPECT_EQ(Cos_SocketRecv(c.s, buf, &n, &closed), 0u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(closed, 1u);
}

TEST(InetSocket, SendToResetPeerReportsClosedAndProcessLives) {
    // Without the socket side's start the default SIGPIPE action would kill
    // the process; sends must not raise it.
    struct DefaultSigpipe {
        struct sigaction old {};
        DefaultSigpipe() {
            struct sigaction dfl {};
            dfl.sa_handler = SIG_DFL;
            sigaction(SIGPIPE, &dfl, &old);
        }
        ~DefaultSigpipe() { sigaction(SIGPIPE, &old, nullptr); }
    } sigpipe;

    Sock c;
    uint16_t port = 0;
    auto socat = SocatConnected("linger=0", "EXEC:true", c, port);
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(socat->WaitExit(3000));

    uint32_t ret = 0;
    COS_BOOL closed = 0, wait = 0;
    for (int i = 0; i < 50 && ret == 0; ++i) {
        uint32_t len = 100;
        char data[100] = {};
        ret = Cos_SocketSend(c.s, data, &len, &closed, &wait);
        if (ret == 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(ret, 1u);
    EXPECT_EQ(closed, 1u);
    EXPECT_EQ(wait, 0u);
}

TEST(InetSocket, ResetConnectionOnReceiveIsAFailure) {
    Sock l, c, s;
    MakePair(l, c, s);
    // The server end closes with a reset.
    struct linger lg {1, 0};
    ASSERT_EQ(setsockopt(s.s, SOL_SOCKET, SO_LINGER, &lg, sizeof(lg)), 0);
    Cos_SocketClose(s.s);
    s.s = COS_INVALID_SOCKET;
    ASSERT_TRUE(WaitReadable(c.s));
    char buf[16];
    uint32_t n = sizeof(buf);
    COS_BOOL closed = 0;
    CosLogCapture cap;
    EXPECT_EQ(Cos_SocketRecv(c.s, buf, &n, &closed), 1u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(closed, 1u);
    EXPECT_TRUE(cap.Has("call fun:(pfunSockRecv) err<" + std::to_string(ECONNRESET) + ">"));
}

TEST(InetSocket, FullSendBufferGivesWaitFlag) {
    Sock l, c, s;
    MakePair(l, c, s);
    ASSERT_EQ(Cos_SocketSetSendBuf(c.s, 4096), 0u);
    ASSERT_EQ(Cos_SocketSetRecvBuf(s.s, 4096), 0u);
    static char chunk[65536];
    uint32_t ret = 0;
    COS_BOOL closed = 0, wait = 0;
    uint32_t len = 0;
    {
        CosLogCapture cap;
        for (int i = 0; i < 10000 && ret == 0; ++i) {
            len = sizeof(chunk);
            ret = Cos_SocketSend(c.s, chunk, &len, &closed, &wait);
        }
        EXPECT_EQ(ret, static_cast<uint32_t>(EAGAIN));
        EXPECT_EQ(wait, 1u);
        EXPECT_EQ(closed, 0u);
        EXPECT_EQ(len, 0u);
        EXPECT_TRUE(cap.Lines().empty()) << cap.Lines().front();
    }
    // Send-to in the same state reports a plain failure and logs it.
    CosLogCapture cap;
    const stru_COS_INET_ADDR a = Loopback(1);
    len = sizeof(chunk);
    EXPECT_EQ(Cos_SocketSendTo(c.s, &a, chunk, &len, &closed, &wait), 1u);
    EXPECT_EQ(wait, 1u);
    EXPECT_TRUE(cap.Has("call fun:(pfunSockSendto)"));
}

TEST(InetSocket, ConnectInProgressAndAcceptWithNothingPending) {
    Sock l;
    stru_COS_INET_ADDR a{};
    ASSERT_NO_FATAL_FAILURE(Listen(l, 0, a));

    {
        CosLogCapture cap;
        stru_COS_INET_ADDR peer{};
        COS_SOCKET out = 5;
        EXPECT_EQ(Cos_SocketAccept(l.s, &peer, 0, &out), 0u);
        EXPECT_EQ(out, COS_INVALID_SOCKET);
        EXPECT_TRUE(cap.Lines().empty());  // nothing pending is no event
    }

    Sock c;
    ASSERT_EQ(Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_TCP, 0, 0, nullptr, &c.s), 0u);
    COS_BOOL connected = 1;
    EXPECT_EQ(Cos_SocketConnect(c.s, &a, &connected), 0u);
    EXPECT_EQ(connected, 0u);
    // Writable once the connection is made; accept then hands it out.
    COS_FDSET w = nullptr;
    ASSERT_EQ(Cos_InetFDCreate(&w), 0u);
    Cos_InetFDZero(w);
    Cos_InetFDSet(c.s, w);
    int32_t n = 0;
    EXPECT_EQ(Cos_SocketSelect(c.s + 1, nullptr, w, nullptr, 1000, &n), 0u);
    EXPECT_EQ(n, 1);
    Cos_InetFDFree(w);
    ASSERT_TRUE(WaitReadable(l.s));
    Sock s;
    stru_COS_INET_ADDR peer{};
    peer.usType = 5;  // served as IPv4
    {
        CosLogCapture cap;
        EXPECT_EQ(Cos_SocketAccept(l.s, &peer, 1, &s.s), 0u);
        EXPECT_TRUE(cap.Has("unkown usType<5>. use IPV4"));
    }
    EXPECT_NE(s.s, COS_INVALID_SOCKET);
    stru_COS_INET_ADDR local{};
    ASSERT_EQ(Cos_SocketGetLocalIp(c.s, &local), 0u);
    EXPECT_EQ(peer.usPort, local.usPort);
}

// A wait of 0 looks and returns at once: a silent connection is not waited on.
// A descriptor numbered past the select layout is watched like any other.
TEST(InetSocket, WaitOfZeroReturnsAtOnceAndHighDescriptorsAreWatched) {
    Sock l, c, s;
    ASSERT_NO_FATAL_FAILURE(MakePair(l, c, s));
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_FALSE(WaitReadable(s.s, 0));
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(100));

    rlimit lim{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
    if (lim.rlim_cur < 1600) GTEST_SKIP() << "descriptor limit below 1600";
    Sock high;
    high.s = fcntl(s.s, F_DUPFD_CLOEXEC, 1500);
    ASSERT_GE(high.s, 1500);
    EXPECT_FALSE(WaitReadable(high.s, 0));
    uint32_t len = 3;
    COS_BOOL closed = 0, wait = 0;
    ASSERT_EQ(Cos_SocketSend(c.s, "abc", &len, &closed, &wait), 0u);
    ASSERT_TRUE(WaitReadable(high.s, 5000));
    char buf[8];
    len = sizeof(buf);
    ASSERT_EQ(Cos_SocketRecv(high.s, buf, &len, &closed), 0u);
    EXPECT_EQ(std::string(buf, len), "abc");
}

TEST(InetSocket, UdpDatagramBothWaysWithSender) {
    const uint16_t port = inet_test::FreePort(SOCK_DGRAM);
    inet_test::Child socat({"socat", "UDP-RECVFROM:" + std::to_string(port) + ",bind=127.0.0.1,fork", "EXEC:cat"});
    ASSERT_TRUE(socat.Started());
    Sock u;
    ASSERT_EQ(Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_UDP, 1, 0, nullptr, &u.s), 0u);
    const stru_COS_INET_ADDR to = Loopback(port);
    const char ping[] = "ping";
    bool answered = false;
    for (int i = 0; i < 50 && !answered; ++i) {
        uint32_t len = sizeof(ping);
        COS_BOOL closed = 0, wait = 0;
        CosLogCapture quiet;  // refused datagrams while socat starts
        if (Cos_SocketSendTo(u.s, &to, ping, &len, &closed, &wait) != 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            continue;
        }
        EXPECT_EQ(len, sizeof(ping));
        answered = WaitReadable(u.s, 100);
    }
    ASSERT_TRUE(answered);
    char buf[32] = {};
    uint32_t len = sizeof(buf);
    stru_COS_INET_ADDR from{};
    ASSERT_EQ(Cos_SocketRecvFrom(u.s, &from, buf, &len), 0u);
    EXPECT_EQ(len, sizeof(ping));
    EXPECT_STREQ(buf, ping);
    EXPECT_EQ(Cos_InetAddrCmp(&from, &to), 0u) << from.usPort;
}

TEST(InetSocket, ArgumentChecks) {
    CosLogCapture cap;
    COS_SOCKET s = 0;
    EXPECT_EQ(Cos_SocketOpen(2, EN_COS_SOCK_TCP, 1, 0, nullptr, &s), 1u);
    EXPECT_EQ(s, COS_INVALID_SOCKET);
    EXPECT_TRUE(cap.Has("socket open err"));

    char b[4] = {};
    uint32_t len = 4;
    COS_BOOL closed = 0, wait = 0;
    EXPECT_EQ(Cos_SocketSend(COS_INVALID_SOCKET, b, &len, &closed, &wait), 2u);
    EXPECT_TRUE(cap.Has("inparam err ((sock)) == (((_SOCKET)-1))"));
    const stru_COS_INET_ADDR a = Loopback(9);
    len = 0;
    EXPECT_EQ(Cos_SocketSendTo(3, &a, b, &len, &closed, &wait), 2u);
    EXPECT_TRUE(cap.Has("inparam err ((*puiIOLen)) == (0)"));
    EXPECT_EQ(Cos_SocketRecv(3, nullptr, &len, &closed), 2u);
    EXPECT_TRUE(cap.Has("(_VOID *)(pvBuf)"));
    int32_t n = 0;
    EXPECT_EQ(Cos_SocketSelect(1, nullptr, nullptr, nullptr, 1, nullptr), 2u);
    EXPECT_EQ(Cos_SocketSelect(0, nullptr, nullptr, nullptr, 1, &n), 0u);

    // Options on a TCP socket.
    Sock t;
    ASSERT_EQ(Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_TCP, 1, 0, nullptr, &t.s), 0u);
    EXPECT_EQ(Cos_SocketSetOptNodelay(t.s, 1), 0u);
    EXPECT_EQ(Cos_SocketSetOptReuseAddr(t.s, 0), 0u);
    EXPECT_EQ(Cos_SocketSetSendTimeOut(t.s, 2), 0u);
    EXPECT_EQ(Cos_SocketSetRecvTimeOut(t.s, 2), 0u);
    EXPECT_EQ(Cos_SocketShutDown(t.s, 2), 0u);  // not connected counts as done
}

TEST(InetSocket, LocalAddresses) {
    stru_COS_INET_IPARRAY list{};
    ASSERT_EQ(Cos_InetGetLocalIps(&list), 0u);
    ASSERT_GT(list.uiCount, 0u);
    const stru_COS_INET_ADDR *firstV4 = nullptr;
    bool hasLoop = false;
    for (uint32_t i = 0; i < list.uiCount; ++i) {
        const auto &e = list.astIps[i];
        EXPECT_EQ(e.usPort, 0);
        if (e.usType == EN_CINET_TYPE_IPV4 && !firstV4) firstV4 = &e;
        if (e.usType == EN_CINET_TYPE_IPV4 && e.aucAddr[0] == 127 && e.aucAddr[3] == 1) hasLoop = true;
    }
    EXPECT_TRUE(hasLoop);
    ASSERT_NE(firstV4, nullptr);

    // A socket bound to the any-address reports the first local IPv4 address.
    Sock u;
    ASSERT_EQ(Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_UDP, 1, 0, nullptr, &u.s), 0u);
    stru_COS_INET_ADDR any{};
    ASSERT_EQ(Cos_SocketBind(u.s, &any), 0u);
    stru_COS_INET_ADDR local{};
    ASSERT_EQ(Cos_SocketGetLocalIp(u.s, &local), 0u);
    EXPECT_NE(local.usPort, 0);
    EXPECT_EQ(memcmp(local.aucAddr, firstV4->aucAddr, 4), 0);

    stru_COS_INET_IPARRAY dns{};
    EXPECT_EQ(Cos_InetGetDnsIps(&dns), 0u);
    for (uint32_t i = 0; i < dns.uiCount; ++i) EXPECT_EQ(dns.astIps[i].usType, EN_CINET_TYPE_IPV4);
}

// Local address lists served by a fake slot 16.
int g_fakeListKind = 0;
uint32_t FakeLocalIps(stru_COS_INET_IPARRAY *arr) {
    arr->uiCount = 0;
    auto add = [&](uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
        stru_COS_INET_ADDR &e = arr->astIps[arr->uiCount++];
        e = stru_COS_INET_ADDR{};
        e.aucAddr[0] = a, e.aucAddr[1] = b, e.aucAddr[2] = c, e.aucAddr[3] = d;
    };
    add(127, 0, 0, 1);
    if (g_fakeListKind == 1) {
        stru_COS_INET_ADDR &v6 = arr->astIps[arr->uiCount++];
        v6 = stru_COS_INET_ADDR{};
        v6.usType = EN_CINET_TYPE_IPV6;
        v6.aucAddr[15] = 1;
        add(0, 0, 0, 0);
        add(10, 1, 2, 3);
    }
    return 0;
}

TEST(InetSocket, OneLocalIpSkipsLoopbackAndAny) {
    CosSlot slot(Cos_GetInetFuns().pfunGetLocalIps, &FakeLocalIps);
    g_fakeListKind = 0;
    EXPECT_EQ(Cos_InetGetOneLocalIp(), 0u);
    g_fakeListKind = 1;
    const uint32_t ip = Cos_InetGetOneLocalIp();
    const uint8_t *b = reinterpret_cast<const uint8_t *>(&ip);
    EXPECT_EQ(b[0], 10);
    EXPECT_EQ(b[3], 3);
}

std::atomic<uint32_t> g_fakeTick{0};
uint32_t FakeTick() { return g_fakeTick.load(); }

TEST(InetSocket, ErrorFilterLogsFirstAndEveryThirtieth) {
    CosSlot tick(Cos_GetTimeFuns().pfunTickCount, &FakeTick);
    CosLogCapture cap;
    Cos_SocketErrFilterToLog("FilterTest", 1, 7777);
    cap.Clear();
    for (int i = 1; i <= 61; ++i) {
        g_fakeTick += 1000;  // a second between calls: every 30th repeat is written
        Cos_SocketErrFilterToLog("FilterTest", 10, 54);
        const size_t expected = i >= 61 ? 3 : (i >= 31 ? 2 : 1);
        ASSERT_EQ(cap.Lines().size(), expected) << "call " << i;
    }
    EXPECT_FALSE(cap.Has("has last-error<7777>"));  // a run of one has no count line
    EXPECT_EQ(cap.Count("FilterTest:10 has error<54>"), 3u);
    EXPECT_TRUE(cap.Has("FilterTest:10 has error<54>, has 30 times"));
    EXPECT_TRUE(cap.Has("FilterTest:10 has error<54>, has 60 times"));
    cap.Clear();
    Cos_SocketErrFilterToLog("FilterTest", 11, 60);
    const auto lines = cap.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("has last-error<54> has 60 times."), std::string::npos);
    EXPECT_NE(lines[1].find("FilterTest:11 has error<60>"), std::string::npos);

    // Within one second the 30th repeats are counted, not written.
    cap.Clear();
    for (int i = 0; i < 3000; ++i) Cos_SocketErrFilterToLog("FilterTest", 12, 61);
    EXPECT_LE(cap.Lines().size(), 3u);
    g_fakeTick += 1000;
    for (int i = 0; i < 30; ++i) Cos_SocketErrFilterToLog("FilterTest", 12, 61);
    EXPECT_TRUE(cap.Has("has error<61>, has 3000 times"));
}

// Seconds the descriptor-limit run lasts: a short CI form, longer by hand
// (COS_FLOOD_SECONDS).
uint32_t FloodSeconds() {
    const char *env = getenv("COS_FLOOD_SECONDS");
    const int n = env != nullptr ? atoi(env) : 0;
    return n > 0 ? static_cast<uint32_t>(n) : 2u;
}

// A child process that makes `count` connections to the port as fast as it
// can (non-blocking, at most 200 open at a time) and then waits to be killed.
pid_t ConnectStorm(uint16_t port, int count) {
    const pid_t pid = fork();
    if (pid != 0) return pid;
    rlimit lim{4096, 4096};
    setrlimit(RLIMIT_NOFILE, &lim);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::vector<int> open;
    for (int i = 0; i < count; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) break;
        connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        open.push_back(fd);
        if (open.size() >= 200) {
            close(open.front());
            open.erase(open.begin());
        }
    }
    for (;;) pause();
}

// With the descriptor limit reached, a listener whose connections cannot be
// accepted makes an accept loop spin; the failures write a few lines a
// second, and accepting resumes once descriptors are free again.
TEST(InetSocket, AcceptAtTheDescriptorLimitDoesNotFloodTheLog) {
    Sock l;
    stru_COS_INET_ADDR a{};
    ASSERT_NO_FATAL_FAILURE(Listen(l, 0, a));
    CosLogCapture cap;
    const pid_t storm = ConnectStorm(a.usPort, 2000);
    ASSERT_GT(storm, 0);

    // Use up every descriptor below a lowered limit.
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(l.s + 64);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    ASSERT_EQ(errno, EMFILE);

    uint64_t failures = 0;
    uint32_t accepted = 0;
    const auto spin = [&](uint32_t ms) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end) {
            if (!WaitReadable(l.s, 50)) continue;
            stru_COS_INET_ADDR peer{};
            COS_SOCKET s = COS_INVALID_SOCKET;
            if (Cos_SocketAccept(l.s, &peer, 0, &s) != 0) {
                ++failures;
            } else if (s != COS_INVALID_SOCKET) {
                ++accepted;
                Cos_SocketClose(s);
            }
        }
    };
    const uint32_t seconds = FloodSeconds();
    spin(seconds * 1000);
    const size_t floodLines = cap.Lines().size();
    const uint64_t floodFailures = failures;

    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    spin(300);
    kill(storm, SIGKILL);
    waitpid(storm, nullptr, 0);

    printf("descriptor limit: %llu accept failures in %u s wrote %zu log lines; %u accepted afterwards\n",
           static_cast<unsigned long long>(floodFailures), seconds, floodLines, accepted);
    EXPECT_GT(floodFailures, 100u);  // the loop did spin on the fault
    EXPECT_LE(floodLines, 10u * seconds);
    EXPECT_GT(cap.Count("accept error <24>."), 0u);
    EXPECT_GT(accepted, 0u);
}

}  // namespace
