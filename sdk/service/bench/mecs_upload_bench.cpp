// Upload throughput of the cloud channel: 64 MiB through a task (small
// media pieces packed into 1440-byte buffers, 8 MiB slices, one PUT each)
// to a loopback TLS sink thread of this program that answers "100
// Continue" and "201", beside the baseline of iTrd_Ssl_Write in pieces of
// 16000 bytes after the same PUT head over an identical connection (the
// upload connection's 16000-byte send buffer and timeouts). Ends
// with the throughput ratio (target at least 0.6) and CPU per MB of the
// process. The cloud API posts are answered in-process (mecs_fake_net).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "cos_bench_ratio.h"
#include "cos_inet.h"
#include "cos_log.h"
#include "cos_inetmgr.h"
#include "cos_platform.h"
#include "cos_run_tool.h"
#include "cos_thread.h"
#include "itrd_ssl.h"
#include "mecf.h"
#include "mecf_int.h"
#include "mecs_chan.h"
#include "mecs_fake_net.h"
#include "mecs_int.h"
#include "mecs_tls_sink.h"

namespace {

constexpr uint64_t kTotal = 64ull << 20;
constexpr uint32_t kSlice = 8u << 20;
std::string g_dir;

using HttpSink = MecsTlsSink;

// One sink for the program: a URI the pool still holds from an earlier run
// of the benchmark names its port.
HttpSink &Sink() {
    static HttpSink sink(g_dir);
    return sink;
}

double CpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void BM_CloudSliceUpload(benchmark::State &state) {
    HttpSink &sink = Sink();
    const uint64_t before = sink.Count();
    MecsTlsSinkAnswerUris(sink);
    if (Mecs_ChanStart() != 0) {
        state.SkipWithError("channel did not start");
        return;
    }
    const std::string a(1000, 'a'), b(400, 'b');
    double cpu = 0;
    uint64_t sent = 0;
    for (auto _ : state) {
        const double c0 = CpuSeconds();
        MECS_TASK t = Mecs_ChanTaskOpen(0, 1, kSlice, nullptr, nullptr);
        for (uint64_t s = 0; s < kTotal / kSlice; ++s) {
            uint32_t added = 0;
            while (added + a.size() + b.size() <= kSlice) {
                Mecs_ChanTaskAddBuf(t, 1, reinterpret_cast<const uint8_t *>(a.data()), 1000);
                Mecs_ChanTaskAddBuf(t, 1, reinterpret_cast<const uint8_t *>(b.data()), 400);
                added += 1400;
            }
            Mecs_ChanTaskFillData(t, kSlice - added);
            Mecs_ChanSendSliceInfo(t, nullptr);
        }
        while (Mecs_ChanTaskSliceCount(t) != 0) usleep(1000);
        Mecs_ChanTaskCloseAsync(t);
        sent += kTotal;
        cpu += CpuSeconds() - c0;
    }
    if (sink.Count() - before != sent) state.SkipWithError("the sink did not receive every byte");
    state.SetBytesProcessed(static_cast<int64_t>(sent));
    state.counters["cpu_ms_per_MB"] = cpu * 1000 / (static_cast<double>(sent) / 1e6);
    Mecs_ChanStop();
}

void BM_SslWrite16000(benchmark::State &state) {
    HttpSink &sink = Sink();
    const uint64_t before = sink.Count();
    std::string piece(ITRD_SSL_WRITE_PIECE, 'x');
    double cpu = 0;
    uint64_t sent = 0;
    for (auto _ : state) {
        const double c0 = CpuSeconds();
        COS_SOCKET sock = COS_INVALID_SOCKET;
        stru_ITRD_SSL_CONN *conn = nullptr;
        Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_TCP, 1, 1, nullptr, &sock);
        // the upload connection's settings: its 16000-byte send buffer and timeouts
        Cos_SocketSetSendBuf(sock, 16000);
        Cos_SocketSetSendTimeOut(sock, 30);
        Cos_SocketSetRecvTimeOut(sock, 30);
        stru_COS_INET_ADDR addr{};
        addr.usPort = sink.port();
        addr.aucAddr[0] = 127;
        addr.aucAddr[3] = 1;
        COS_BOOL connected = 0;
        if (Cos_SocketConnect(sock, &addr, &connected) != 0 || iTrd_Ssl_Create(sock, &conn) != 0 ||
            iTrd_Ssl_SetHostName(conn, "127.0.0.1") != 0 || iTrd_Ssl_Connect(conn) != 0) {
            state.SkipWithError("no TLS connection");
            return;
        }
        for (uint64_t s = 0; s < kTotal / kSlice; ++s) {
            const std::string head = "PUT /b/x HTTP/1.1\r\nHost:127.0.0.1\r\nExpect:100-continue\r\n"
                                     "Connection: Keep-Alive\r\nContent-Length:" + std::to_string(kSlice) + "\r\n\r\n";
            uint32_t out = 0;
            iTrd_Ssl_Write(conn, head.data(), static_cast<uint32_t>(head.size()), &out);
            char rsp[256];
            int32_t got = 0;
            iTrd_Ssl_Read(conn, rsp, sizeof(rsp), &got);
            for (uint32_t done = 0; done < kSlice; done += out) {
                iTrd_Ssl_Write(conn, piece.data(), std::min<uint32_t>(ITRD_SSL_WRITE_PIECE, kSlice - done), &out);
            }
            iTrd_Ssl_Read(conn, rsp, sizeof(rsp), &got);
        }
        iTrd_Ssl_Free(conn);
        Cos_SocketClose(sock);
        sent += kTotal;
        cpu += CpuSeconds() - c0;
    }
    if (sink.Count() - before != sent) state.SkipWithError("the sink did not receive every byte");
    state.SetBytesProcessed(static_cast<int64_t>(sent));
    state.counters["cpu_ms_per_MB"] = cpu * 1000 / (static_cast<double>(sent) / 1e6);
}

BENCHMARK(BM_CloudSliceUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_SslWrite16000)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string tmpl = (std::filesystem::temp_directory_path() / "mecs_bench_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    g_dir = tmpl;
    const std::string d = g_dir;
    const bool made = MecsTlsSinkMakeCerts(d);
    if (!made) {
        fprintf(stderr, "openssl could not make the test CA\n");
        return 1;
    }
    if (std::getenv("MECS_BENCH_LOG") != nullptr) {  // the run log on standard error, to see where time goes
        Cos_SetCachePath(d.c_str());
        Cos_LogInit();
        Cos_LogAddCbOutPut(COS_LOG_MASK_DEFAULT, nullptr, nullptr,
                           [](const char *line, uint32_t len) {
                               fprintf(stderr, "%llu ", static_cast<unsigned long long>(Cos_GetTickCount()));
                               fwrite(line, 1, len, stderr);
                           });
    }
    Cos_InetMgrInit();
    WorkModuleInit();  // as the SDK's start does: module pauses of their normal length
    iTrd_Ssl_SetCaFile((d + "/ca.pem").c_str());
    Cos_SetWorkPath(d.c_str());
    Mecf_SetThreadless(true);
    Mecf_Init(0, "COMPANY", "APP", nullptr);
    Mecf_ParamSet_Cid(4242, "cp");
    Mecf_ParamSet_CloudAddr(MECF_KEYID_OWNER, "http://127.0.0.1:8080/cloud");
    const int ret = CosBenchRatioMain(argc, argv, {{"BM_CloudSliceUpload/iterations:2/real_time", "BM_SslWrite16000/iterations:2/real_time", 0.6}});
    Mecs_Destroy();
    Mecs_ResStop();
    Mecf_Destroy();
    std::filesystem::remove_all(d);
    return ret;
}
