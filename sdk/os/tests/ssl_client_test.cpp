// The TLS client against a local openssl s_server (and a server thread of
// this program for the write-failure case), with a test CA made by
// openssl req: verification, SNI, writes in pieces, reads that would block.
#include <gtest/gtest.h>

#include <filesystem>
#include <openssl/ssl.h>
#include <fcntl.h>
#include <signal.h>

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cos_inet.h"
#include "cos_log_capture.h"
#include "cos_test_dir.h"
#include "inet_test_util.h"
#include "itrd_ssl.h"
#include "ssl_test_server.h"

namespace {

constexpr const char *kHost = "cos-test.local";

class SslClientTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        signal(SIGPIPE, SIG_IGN);  // what the socket side's start does
        dir_ = new CosTestDir;
        caReady_ = inet_test::MakeTestCa(dir_->path(), kHost);
    }
    static void TearDownTestSuite() {
        iTrd_Ssl_SetCaFile(nullptr);
        delete dir_;
        dir_ = nullptr;
    }
    void SetUp() override {
        ASSERT_TRUE(caReady_) << "openssl req could not make the test CA";
        iTrd_Ssl_SetCaFile(dir_->Sub("ca.pem").c_str());
    }

    // openssl s_server for one connection; received bytes go to data.bin,
    // the -trace output to trace.txt.
    std::unique_ptr<inet_test::Child> StartServer(uint16_t &port, const std::string &tag) {
        port = inet_test::FreePort();
        auto child = std::make_unique<inet_test::Child>(
            std::vector<std::string>{"openssl", "s_server", "-accept", "127.0.0.1:" + std::to_string(port), "-cert",
                                     dir_->Sub("server.pem"), "-key", dir_->Sub("server.key"), "-quiet", "-trace",
                                     "-msgfile", dir_->Sub(tag + "_trace.txt"), "-naccept", "1"},
            dir_->Sub(tag + "_data.bin"), dir_->Sub(tag + "_err.txt"));
        EXPECT_TRUE(child->Started());
        EXPECT_TRUE(inet_test::WaitListening(port));
        return child;
    }

    static COS_SOCKET Connect(uint16_t port) {
        COS_SOCKET s = COS_INVALID_SOCKET;
        EXPECT_EQ(Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_TCP, 1, 0, nullptr, &s), 0u);
        stru_COS_INET_ADDR a{};
        a.usPort = port;
        a.aucAddr[0] = 127;
        a.aucAddr[3] = 1;
        COS_BOOL connected = 0;
        EXPECT_EQ(Cos_SocketConnect(s, &a, &connected), 0u);
        EXPECT_EQ(connected, 1u);
        return s;
    }

    // A record over the connected socket, its handshake made with kHost;
    // nullptr (and a failure) when any step fails.
    static stru_ITRD_SSL_CONN *Handshake(COS_SOCKET s) {
        stru_ITRD_SSL_CONN *c = nullptr;
        EXPECT_EQ(iTrd_Ssl_Create(s, &c), 0u);
        if (c == nullptr) return nullptr;
        EXPECT_EQ(iTrd_Ssl_SetHostName(c, kHost), 0u);
        if (iTrd_Ssl_Connect(c) != 0) {
            ADD_FAILURE() << "handshake failed: " << iTrd_Ssl_GetLastErr(c);
            iTrd_Ssl_Free(c);
            return nullptr;
        }
        return c;
    }

    static CosTestDir *dir_;
    static bool caReady_;
};
CosTestDir *SslClientTest::dir_ = nullptr;
bool SslClientTest::caReady_ = false;

// Plain-text sizes of the application-data records the client writes (TLS
// 1.3 with an AEAD: 1 inner type byte and a 16-byte tag per record).
std::vector<int> *g_records = nullptr;
void RecordSizes(int writeP, int, int contentType, const void *buf, size_t len, SSL *, void *) {
    if (!writeP || contentType != SSL3_RT_HEADER || len < 5 || g_records == nullptr) return;
    const auto *h = static_cast<const unsigned char *>(buf);
    if (h[0] == SSL3_RT_APPLICATION_DATA) g_records->push_back(((h[3] << 8) | h[4]) - 17);
}

// The bytes of the first server_name extension in an s_server -trace text.
std::string TracedServerName(const std::string &trace) {
    const size_t at = trace.find("extension_type=server_name(0)");
    if (at == std::string::npos) return "";
    std::string bytes;
    std::istringstream ss(trace.substr(trace.find('\n', at) + 1));
    for (std::string line; std::getline(ss, line);) {
        const size_t dash = line.find(" - ");
        if (dash == std::string::npos || line.find("extension_type") != std::string::npos) break;
        std::istringstream hex(line.substr(dash + 3, 48));
        for (std::string h; hex >> h;) {
            for (const std::string &part : {h.substr(0, 2), h.size() > 3 ? h.substr(3, 2) : std::string()})
                if (part.size() == 2) bytes += static_cast<char>(std::stoi(part, nullptr, 16));
        }
    }
    return bytes;
}

TEST_F(SslClientTest, VerifiedHandshakeSniPiecesAndNonBlockingRead) {
    uint16_t port = 0;
    auto server = StartServer(port, "ok");
    const COS_SOCKET s = Connect(port);

    stru_ITRD_SSL_CONN *c = nullptr;
    ASSERT_EQ(iTrd_Ssl_Create(s, &c), 0u);
    ASSERT_EQ(iTrd_Ssl_SetHostName(c, kHost), 0u);
    ASSERT_EQ(iTrd_Ssl_Connect(c), 0u);
    EXPECT_EQ(iTrd_Ssl_GetLastErr(c), 0u);

    std::vector<int> records;
    g_records = &records;
    SSL_set_msg_callback(c->pstSsl, &RecordSizes);
    std::string payload(40000, '\0');
    std::mt19937 rng(5);
    for (auto &ch : payload) ch = static_cast<char>(rng());
    uint32_t written = 0;
    ASSERT_EQ(iTrd_Ssl_Write(c, payload.data(), static_cast<uint32_t>(payload.size()), &written), 0u);
    EXPECT_EQ(written, 40000u);
    SSL_set_msg_callback(c->pstSsl, nullptr);
    g_records = nullptr;
    EXPECT_EQ(records, (std::vector<int>{16000, 16000, 8000}));

    ASSERT_EQ(Cos_SocketSetOptBlk(s, 0), 0u);
    char buf[256];
    int32_t got = 7;
    EXPECT_EQ(iTrd_Ssl_Read(c, buf, sizeof(buf), &got), 1u);
    EXPECT_EQ(got, 0);
    EXPECT_EQ(iTrd_Ssl_GetLastErr(c), 258u);

    EXPECT_EQ(iTrd_Ssl_Shutdown(c), 0u);
    EXPECT_EQ(iTrd_Ssl_Free(c), 0u);
    Cos_SocketClose(s);
    ASSERT_TRUE(server->WaitExit(5000));

    {
        std::ofstream f(dir_->Sub("sent.bin"), std::ios::binary);
        f << payload;
    }
    const std::string sums = CosRunTool("cd '" + dir_->path() + "' && md5sum sent.bin ok_data.bin", {.raw = true}).out;
    std::istringstream lines(sums);
    std::string sentSum, sentName, gotSum, gotName;
    lines >> sentSum >> sentName >> gotSum >> gotName;
    ASSERT_EQ(gotName, "ok_data.bin") << sums;
    EXPECT_EQ(sentSum, gotSum);

    const std::string trace = CosReadFile(dir_->Sub("ok_trace.txt"));
    // server_name list: length (2), type 0, name length (2), name.
    const std::string sni = TracedServerName(trace);
    ASSERT_GE(sni.size(), 5u) << trace.substr(0, 2000);
    EXPECT_EQ(sni.substr(5), kHost);
}

struct RefusalCase {
    const char *name;
    bool caFile;
    const char *host;  // nullptr: never set
    uint32_t lastErr;
};

class SslRefusalTest : public SslClientTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(SslRefusalTest, HandshakeFails) {
    const RefusalCase &rc = GetParam();
    if (!rc.caFile) iTrd_Ssl_SetCaFile(nullptr);
    uint16_t port = 0;
    auto server = StartServer(port, rc.name);
    const COS_SOCKET s = Connect(port);
    stru_ITRD_SSL_CONN *c = nullptr;
    ASSERT_EQ(iTrd_Ssl_Create(s, &c), 0u);
    if (rc.host) {
        ASSERT_EQ(iTrd_Ssl_SetHostName(c, rc.host), 0u);
    }
    EXPECT_EQ(iTrd_Ssl_Connect(c), 1u);
    if (rc.lastErr) {
        EXPECT_EQ(iTrd_Ssl_GetLastErr(c), rc.lastErr);
        EXPECT_NE(SSL_get_verify_result(c->pstSsl), X509_V_OK);
    }
    EXPECT_EQ(iTrd_Ssl_Free(c), 0u);
    Cos_SocketClose(s);
}

INSTANTIATE_TEST_SUITE_P(Refusals, SslRefusalTest,
                         ::testing::Values(RefusalCase{"noca", false, kHost, 256 + SSL_ERROR_SSL},
                                           RefusalCase{"wrongname", true, "other.local", 256 + SSL_ERROR_SSL},
                                           RefusalCase{"nohost", true, nullptr, 0}),
                         [](const auto &info) { return std::string(info.param.name); });

// The trust store is loaded once per CA setting: a CA file replaced in place
// is read again by the next connection.
TEST_F(SslClientTest, TrustFollowsTheCaFileReplacedInPlace) {
    CosTestDir other;
    ASSERT_TRUE(inet_test::MakeTestCa(other.path(), kHost));
    const std::string trust = dir_->Sub("trust.pem");
    auto handshake = [&](const std::string &from, const char *tag) {
        std::filesystem::copy_file(from, trust, std::filesystem::copy_options::overwrite_existing);
        iTrd_Ssl_SetCaFile(trust.c_str());
        uint16_t port = 0;
        auto server = StartServer(port, tag);
        const COS_SOCKET s = Connect(port);
        stru_ITRD_SSL_CONN *c = nullptr;
        EXPECT_EQ(iTrd_Ssl_Create(s, &c), 0u);
        EXPECT_EQ(iTrd_Ssl_SetHostName(c, kHost), 0u);
        const uint32_t ret = iTrd_Ssl_Connect(c);
        iTrd_Ssl_Free(c);
        Cos_SocketClose(s);
        return ret;
    };
    EXPECT_EQ(0u, handshake(dir_->Sub("ca.pem"), "trust1"));
    EXPECT_EQ(1u, handshake(other.Sub("ca.pem"), "trust2"));  // another CA: the server is not trusted
    EXPECT_EQ(0u, handshake(dir_->Sub("ca.pem"), "trust3"));
}

TEST_F(SslClientTest, FailedWriteReportsBytesTakenAndRetryCompletes) {
    inet_test::TlsSinkServer server(dir_->Sub("server.pem"), dir_->Sub("server.key"), true);
    ASSERT_NE(server.port(), 0);
    const COS_SOCKET s = Connect(server.port());
    stru_ITRD_SSL_CONN *c = Handshake(s);
    ASSERT_NE(c, nullptr);

    server.SetPaused(true);
    ASSERT_EQ(Cos_SocketSetSendBuf(s, 8192), 0u);
    ASSERT_EQ(Cos_SocketSetOptBlk(s, 0), 0u);
    std::string payload(4 << 20, '\0');
    std::mt19937 rng(9);
    for (auto &ch : payload) ch = static_cast<char>(rng());
    uint32_t taken = 0;
    ASSERT_EQ(iTrd_Ssl_Write(c, payload.data(), static_cast<uint32_t>(payload.size()), &taken), 1u);
    EXPECT_EQ(iTrd_Ssl_GetLastErr(c), 256u + SSL_ERROR_WANT_WRITE);
    EXPECT_GT(taken, 0u);
    EXPECT_LT(taken, payload.size());

    // The caller continues from the bytes taken; nothing is sent twice.
    server.SetPaused(false);
    uint32_t total = taken;
    for (int i = 0; i < 20000 && total < payload.size(); ++i) {
        uint32_t n = 0;
        const uint32_t ret = iTrd_Ssl_Write(c, payload.data() + total, static_cast<uint32_t>(payload.size() - total), &n);
        total += n;
        if (ret != 0) {
            ASSERT_EQ(iTrd_Ssl_GetLastErr(c), 256u + SSL_ERROR_WANT_WRITE);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    ASSERT_EQ(total, payload.size());
    ASSERT_TRUE(server.WaitCount(payload.size(), 5000));
    EXPECT_TRUE(server.Data() == payload);
    iTrd_Ssl_Free(c);
    Cos_SocketClose(s);
}

TEST_F(SslClientTest, RecordsWithoutTheTagAndOtherRefusals) {
    stru_ITRD_SSL_CONN fake{};
    char buf[8];
    int32_t got = 0;
    uint32_t n = 0;
    EXPECT_EQ(iTrd_Ssl_Connect(&fake), 1u);
    EXPECT_EQ(iTrd_Ssl_Read(&fake, buf, sizeof(buf), &got), 1u);
    EXPECT_EQ(iTrd_Ssl_Write(&fake, buf, sizeof(buf), &n), 1u);
    EXPECT_EQ(iTrd_Ssl_Shutdown(&fake), 1u);
    EXPECT_EQ(iTrd_Ssl_Free(&fake), 1u);
    EXPECT_EQ(iTrd_Ssl_GetLastErr(&fake), 1u);
    EXPECT_EQ(iTrd_Ssl_SetConnectState(&fake, 1), 1u);
    EXPECT_EQ(iTrd_Ssl_SetHostName(&fake, kHost), 1u);
    EXPECT_EQ(iTrd_Ssl_GetLastErr(nullptr), 1u);
    EXPECT_EQ(iTrd_Ssl_Create(3, nullptr), 1u);

    // A socket that is not connected: the record is made, the handshake fails.
    COS_SOCKET s = COS_INVALID_SOCKET;
    ASSERT_EQ(Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_TCP, 1, 0, nullptr, &s), 0u);
    stru_ITRD_SSL_CONN *c = nullptr;
    ASSERT_EQ(iTrd_Ssl_Create(s, &c), 0u);
    ASSERT_EQ(iTrd_Ssl_SetHostName(c, kHost), 0u);
    EXPECT_EQ(iTrd_Ssl_Connect(c), 1u);
    EXPECT_EQ(iTrd_Ssl_Read(c, buf, -1, &got), 1u);
    EXPECT_EQ(iTrd_Ssl_Write(c, buf, 0, &n), 1u);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(iTrd_Ssl_Free(c), 0u);
    Cos_SocketClose(s);

    // An IP literal is accepted as a name to check (against IP entries).
    ASSERT_EQ(Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_TCP, 1, 0, nullptr, &s), 0u);
    ASSERT_EQ(iTrd_Ssl_Create(s, &c), 0u);
    EXPECT_EQ(iTrd_Ssl_SetHostName(c, "127.0.0.1"), 0u);
    EXPECT_EQ(iTrd_Ssl_SetHostName(c, ""), 1u);
    EXPECT_EQ(iTrd_Ssl_Free(c), 0u);
    Cos_SocketClose(s);
}

// A loopback listener that completes TCP connections (the kernel does) and
// never says a word.
struct SilentListener {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    uint16_t port = 0;
    SilentListener() {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 && listen(fd, 4) == 0 &&
            getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
            port = ntohs(a.sin_port);
    }
    ~SilentListener() { close(fd); }
};

uint32_t ElapsedMs(std::chrono::steady_clock::time_point since) {
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// A blocking handshake with a server that accepts TCP and then sends
// nothing ends at its deadline: the setting, or the socket's own shorter
// time-out. The socket stays blocking, and a read then ends at the socket's
// receive time-out.
TEST_F(SslClientTest, HandshakeWithASilentServerEndsAtItsDeadline) {
    SilentListener silent;
    ASSERT_NE(silent.port, 0);
    struct Case {
        uint32_t settingMs;
        uint32_t socketS;  // receive time-out of the socket, 0: none
        uint32_t expectMs;
    } cases[] = {{400, 0, 400}, {30000, 1, 1000}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.expectMs);
        iTrd_Ssl_SetHandshakeTimeOut(k.settingMs);
        const COS_SOCKET s = Connect(silent.port);
        if (k.socketS != 0) {
            ASSERT_EQ(Cos_SocketSetRecvTimeOut(s, k.socketS), 0u);
        }
        stru_ITRD_SSL_CONN *c = nullptr;
        ASSERT_EQ(iTrd_Ssl_Create(s, &c), 0u);
        ASSERT_EQ(iTrd_Ssl_SetHostName(c, kHost), 0u);
        CosLogCapture log;
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(iTrd_Ssl_Connect(c), 1u);
        const uint32_t ms = ElapsedMs(t0);
        printf("handshake with a silent server ended after %u ms (deadline %u ms)\n", ms, k.expectMs);
        EXPECT_GE(ms + 20, k.expectMs);
        EXPECT_LT(ms, k.expectMs + 1500);
        EXPECT_EQ(iTrd_Ssl_GetLastErr(c), ITRD_SSL_ERR_SYSCALL);
        EXPECT_EQ(Cos_SocketGetLastErr(), static_cast<uint32_t>(ETIMEDOUT));
        EXPECT_EQ(log.Count("timed out after " + std::to_string(k.expectMs) + " ms"), 1u);
        EXPECT_EQ(fcntl(s, F_GETFL) & O_NONBLOCK, 0);  // blocking as the caller left it
        if (k.socketS != 0) {
            char buf[16];
            int32_t got = 0;
            const auto t1 = std::chrono::steady_clock::now();
            EXPECT_EQ(iTrd_Ssl_Read(c, buf, sizeof(buf), &got), 1u);
            EXPECT_LT(ElapsedMs(t1), k.socketS * 1000 + 1500);
        }
        iTrd_Ssl_Free(c);
        Cos_SocketClose(s);
    }
    iTrd_Ssl_SetHandshakeTimeOut(0);
}

// A TLS server that completes the handshake and closes: the client's next
// segment meets a reset, and a write after that meets EPIPE (the error that
// raises SIGPIPE).
class ClosingServer {
public:
    ClosingServer(const std::string &cert, const std::string &key) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        thread_ = std::thread([this] { Run(); });
    }
    ~ClosingServer() {
        if (thread_.joinable()) thread_.join();
        SSL_CTX_free(ctx_);
    }
    uint16_t port() const { return listener_.port; }
    bool Closed() const { return closed_.load(); }

private:
    void Run() {
        const int fd = accept4(listener_.fd, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        SSL_accept(ssl);
        SSL_free(ssl);
        close(fd);
        closed_ = true;
    }
    SilentListener listener_;
    SSL_CTX *ctx_ = nullptr;
    std::thread thread_;
    std::atomic<bool> closed_{false};
};

// Writes to a reset peer fail and the process lives, whether SIGPIPE is
// ignored (the socket side's start) or left at its default (no start).
TEST_F(SslClientTest, WriteToAResetPeerFailsWithoutSigpipe) {
    for (auto disposition : {SIG_DFL, SIG_IGN}) {
        SCOPED_TRACE(disposition == SIG_DFL ? "default SIGPIPE" : "SIGPIPE ignored");
        signal(SIGPIPE, disposition);
        ClosingServer server(dir_->Sub("server.pem"), dir_->Sub("server.key"));
        ASSERT_NE(server.port(), 0);
        const COS_SOCKET s = Connect(server.port());
        stru_ITRD_SSL_CONN *c = Handshake(s);
        ASSERT_NE(c, nullptr);
        for (int i = 0; i < 500 && !server.Closed(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        ASSERT_TRUE(server.Closed());
        const std::string bytes(4096, 'x');
        uint32_t failures = 0;
        for (int i = 0; i < 20 && failures == 0; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the reset of the last write arrives
            uint32_t n = 0;
            failures += iTrd_Ssl_Write(c, bytes.data(), static_cast<uint32_t>(bytes.size()), &n);
        }
        EXPECT_EQ(failures, 1u);
        EXPECT_NE(iTrd_Ssl_GetLastErr(c), 0u);
        iTrd_Ssl_Free(c);  // its close notification meets the reset too
        Cos_SocketClose(s);
    }
    signal(SIGPIPE, SIG_IGN);
}

TEST(SslLockTable, InitAndDeInit) {
    iTrd_Ssl_LockDeInit();
    EXPECT_EQ(iTrd_Ssl_LockDeInit(), 0u);
    EXPECT_EQ(iTrd_Ssl_LockInit(), 1u);
    iTrd_Ssl_LockCb(CRYPTO_LOCK, 0, __FILE__, __LINE__);
    iTrd_Ssl_LockCb(0, 0, __FILE__, __LINE__);
    EXPECT_EQ(iTrd_Ssl_LockDeInit(), 1u);
    EXPECT_EQ(iTrd_Ssl_LockDeInit(), 0u);
    EXPECT_EQ(iTrd_Ssl_Init(), 0u);
    EXPECT_EQ(iTrd_Ssl_DeInit(), 0u);
    EXPECT_EQ(iTrd_Ssl_LockDeInit(), 0u);
}

}  // namespace
