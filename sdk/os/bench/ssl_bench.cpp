// Throughput of the TLS client's write path, the one the cloud upload uses:
// 64 MiB over a loopback TLS connection to a server thread of this program,
// once through iTrd_Ssl_Write (pieces of 16000 bytes) and once through plain
// SSL_write on an identical connection. The program ends with the ratio of
// the two throughputs (target: at least 0.9). A pass whose bytes do not all
// reach the server fails.
#include <benchmark/benchmark.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "../tests/inet_test_util.h"
#include "../tests/ssl_test_server.h"
#include "cos_inet.h"
#include "itrd_ssl.h"

namespace {

constexpr uint64_t kTotalBytes = 64ull << 20;
constexpr uint32_t kAppChunk = 1u << 20;  // what the caller hands over per call
constexpr const char *kHost = "cos-bench.local";

std::string g_dir;

// One verified client connection to a fresh sink server.
struct Connection {
    inet_test::TlsSinkServer server{g_dir + "/server.pem", g_dir + "/server.key", false};
    COS_SOCKET sock = COS_INVALID_SOCKET;
    stru_ITRD_SSL_CONN *conn = nullptr;
    bool ok = false;

    Connection() {
        if (server.port() == 0) return;
        if (Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_TCP, 1, 0, nullptr, &sock) != 0) return;
        stru_COS_INET_ADDR a{};
        a.usPort = server.port();
        a.aucAddr[0] = 127;
        a.aucAddr[3] = 1;
        COS_BOOL connected = 0;
        ok = Cos_SocketConnect(sock, &a, &connected) == 0 && connected && iTrd_Ssl_Create(sock, &conn) == 0 &&
             iTrd_Ssl_SetHostName(conn, kHost) == 0 && iTrd_Ssl_Connect(conn) == 0;
    }
    ~Connection() {
        if (conn) iTrd_Ssl_Free(conn);
        if (sock != COS_INVALID_SOCKET) Cos_SocketClose(sock);
    }
};

template <class WriteChunk>
void SendAll(benchmark::State &state, WriteChunk write) {
    Connection c;
    if (!c.ok) {
        state.SkipWithError("no TLS connection");
        return;
    }
    std::vector<char> chunk(kAppChunk, 'x');
    uint64_t sent = 0;
    for (auto _ : state) {
        for (uint64_t done = 0; done < kTotalBytes; done += kAppChunk) {
            if (!write(c, chunk.data(), kAppChunk)) {
                state.SkipWithError("write failed");
                return;
            }
        }
        sent += kTotalBytes;
        // Delivered, not only buffered, and every byte: a fast write that
        // loses data fails the run.
        if (!c.server.WaitCount(sent, 60000) || c.server.Count() != sent) {
            state.SkipWithError("the server did not receive every byte written");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(sent));
}

void BM_ItrdSslWrite(benchmark::State &state) {
    SendAll(state, [](Connection &c, const char *p, uint32_t n) {
        uint32_t out = 0;
        return iTrd_Ssl_Write(c.conn, p, n, &out) == 0 && out == n;
    });
}

void BM_PlainSslWrite(benchmark::State &state) {
    SendAll(state, [](Connection &c, const char *p, uint32_t n) {
        for (uint32_t off = 0; off < n;) {
            const int w = SSL_write(c.conn->pstSsl, p + off, static_cast<int>(n - off));
            if (w <= 0) return false;
            off += static_cast<uint32_t>(w);
        }
        return true;
    });
}

BENCHMARK(BM_ItrdSslWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_PlainSslWrite)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2.0);

// Averages each benchmark's throughput and CPU time per run (over
// --benchmark_repetitions) for the closing ratios.
class RatioReporter : public benchmark::ConsoleReporter {
public:
    struct Sum {
        double bytesPerSecond = 0, cpuPerIteration = 0;
        int runs = 0;
    };
    void ReportRuns(const std::vector<Run> &runs) override {
        for (const auto &r : runs) {
            if (r.run_type != Run::RT_Iteration || r.error_occurred) continue;
            const auto it = r.counters.find("bytes_per_second");
            if (it == r.counters.end()) continue;
            Sum &s = r.benchmark_name().find("Itrd") != std::string::npos ? itrd : plain;
            s.bytesPerSecond += it->second.value;
            s.cpuPerIteration += r.GetAdjustedCPUTime();
            ++s.runs;
        }
        ConsoleReporter::ReportRuns(runs);
    }
    Sum itrd, plain;
};

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string tmpl = (std::filesystem::temp_directory_path() / "ssl_bench_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    g_dir = tmpl;
    if (!inet_test::MakeTestCa(g_dir, kHost)) {
        fprintf(stderr, "openssl req could not make the test CA\n");
        return 1;
    }
    iTrd_Ssl_SetCaFile((g_dir + "/ca.pem").c_str());

    benchmark::Initialize(&argc, argv);
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    const auto &a = reporter.itrd, &b = reporter.plain;
    if (a.runs > 0 && b.runs > 0) {
        printf("throughput ratio iTrd_Ssl_Write / SSL_write = %.3f (target >= 0.9)\n",
               (a.bytesPerSecond / a.runs) / (b.bytesPerSecond / b.runs));
        printf("client CPU per 64 MiB, SSL_write / iTrd_Ssl_Write = %.3f\n",
               (b.cpuPerIteration / b.runs) / (a.cpuPerIteration / a.runs));
    }

    iTrd_Ssl_SetCaFile(nullptr);
    std::error_code ec;
    std::filesystem::remove_all(g_dir, ec);
    return 0;
}
