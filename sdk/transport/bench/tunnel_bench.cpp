// Tunnel framing under load.
//
// BM_TunnelLoopback: 4000-byte tunnel data messages queued with
// TrasTunnel_SendMsg, sent by the send pass and parsed by the receive pass
// over a loopback TCP slot pair, the passes driven in tight loops on two
// threads; beside BM_TcpLoopback, a plain TCP socket pair moving the same
// 4005-byte writes to a reader thread, with the socket buffer sizes a slot
// sets. Target ratio 0.7.
//
// BM_TunnelParse: the receive buffer's parse over framed 4000-byte data
// messages in memory, beside a memchr scan of the same bytes for "#".
// Target ratio 0.5.
//
// TRAS_BENCH_MIB sets the bytes moved per loopback iteration (256 MiB).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "cos_bench_ratio.h"
#include "cos_sys.h"
#include "tras_test_store.h"
#include "tras_int.h"

namespace {

constexpr uint32_t kDataLen = 4000;
constexpr uint32_t kFrameLen = kDataLen + 5;

uint64_t BytesPerIteration() {
    const char *v = std::getenv("TRAS_BENCH_MIB");
    const uint64_t mib = v ? std::strtoull(v, nullptr, 10) : 256;
    return (mib == 0 ? 1 : mib) << 20;
}

// A connected loopback TCP pair (plain descriptors).
bool TcpPair(int fds[2]) {
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    if (bind(ls, reinterpret_cast<sockaddr *>(&a), n) != 0 || listen(ls, 1) != 0) return false;
    getsockname(ls, reinterpret_cast<sockaddr *>(&a), &n);
    fds[0] = socket(AF_INET, SOCK_STREAM, 0);
    if (connect(fds[0], reinterpret_cast<sockaddr *>(&a), n) != 0) return false;
    fds[1] = accept(ls, nullptr, nullptr);
    close(ls);
    return fds[1] >= 0;
}

std::atomic<uint64_t> g_parsed{0};

int32_t CountingRecv(stru_TRAS_SLOT *slot) {
    const uint32_t before = slot->pstRecvBuf->usLen;
    const int32_t r = TrasTunnel_OnSlotRecv(slot);
    g_parsed.fetch_add(before - slot->pstRecvBuf->usLen, std::memory_order_relaxed);
    return r;
}

// A manual-mode base with a sending peer on slot A and a receiving peer on
// slot B, the two ends of one loopback connection.
struct Pair {
    stru_TRAS_BASE *base = nullptr;
    stru_TRAS_PEER *sender = nullptr;
    stru_TRAS_SLOT *a = nullptr;
    stru_TRAS_SLOT *b = nullptr;

    bool Make() {
        TrasTestStore_Reset();
        Tras_SetManualMode(1);
        if (Tras_Init(EN_TRAS_BASE_STREAMER) != COS_OK) return false;
        base = TrasBase_Get();
        int fds[2];
        if (!TcpPair(fds)) return false;
        stru_TRAS_PEER *receiver = nullptr;
        uint32_t created = 0;
        TrasPeerInfo_FindAndCreate(1, &sender, &created);
        TrasPeerInfo_FindAndCreate(2, &receiver, &created);
        if (Tras_SlotCreateServer(fds[0], 0, 0, &a) != COS_OK || Tras_SlotCreateServer(fds[1], 0, 0, &b) != COS_OK)
            return false;
        Tras_SlotSetRecvCallback(b, CountingRecv);
        a->pstPeer.store(sender);
        sender->pstBestSlot.store(a);
        b->pstPeer.store(receiver);
        receiver->pstBestSlot.store(b);
        receiver->ucTunnelState.store(EN_TRAS_PEER_STATE_PROC);
        return true;
    }
    ~Pair() {
        if (TrasBase_Get() != nullptr) Tras_Destroy();
        Tras_SetManualMode(0);
    }
};

void BM_TunnelLoopback(benchmark::State &state) {
    Pair pair;
    if (!pair.Make()) {
        state.SkipWithError("no loopback pair");
        return;
    }
    const uint64_t total = BytesPerIteration() / kFrameLen * kFrameLen;
    std::vector<uint8_t> data(kDataLen, 0x5A);
    COS_FDSET rs = nullptr;
    COS_FDSET ws = nullptr;
    Cos_InetFDCreate(&rs);
    Cos_InetFDCreate(&ws);
    for (auto _ : state) {
        g_parsed.store(0);
        std::atomic<bool> stop{false};
        std::thread receiver([&] {
            while (!stop.load(std::memory_order_relaxed) && g_parsed.load(std::memory_order_relaxed) < total) {
                TrasTunnel_ProcessRecv(pair.base, rs, ws);
            }
        });
        uint64_t queued = 0;
        while (g_parsed.load(std::memory_order_relaxed) < total) {
            while (queued < total &&
                   TrasTunnel_SendMsg(pair.base, pair.sender, data.data(), kDataLen, 0) == static_cast<int32_t>(kDataLen)) {
                queued += kFrameLen;
            }
            uint32_t pending = 0;
            TrasTunnel_ProcessSend(pair.base, &pending);
        }
        stop.store(true);
        receiver.join();
    }
    Cos_InetFDFree(rs);
    Cos_InetFDFree(ws);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

void BM_TcpLoopback(benchmark::State &state) {
    int fds[2];
    if (!TcpPair(fds)) {
        state.SkipWithError("no loopback pair");
        return;
    }
    // The socket buffers a slot sets, so the pair differs in framing only.
    const int sendBytes = 32768;
    const int recvBytes = 262144;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &sendBytes, sizeof(sendBytes));
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &recvBytes, sizeof(recvBytes));
    const uint64_t total = BytesPerIteration() / kFrameLen * kFrameLen;
    std::vector<uint8_t> frame(kFrameLen, 0x5A);
    for (auto _ : state) {
        std::thread reader([&] {
            std::vector<uint8_t> buf(65536);
            uint64_t got = 0;
            while (got < total) {
                const ssize_t r = recv(fds[1], buf.data(), buf.size(), 0);
                if (r <= 0) break;
                got += static_cast<uint64_t>(r);
            }
        });
        for (uint64_t sent = 0; sent < total; sent += kFrameLen) {
            size_t off = 0;
            while (off < kFrameLen) {
                const ssize_t w = send(fds[0], frame.data() + off, kFrameLen - off, MSG_NOSIGNAL);
                if (w <= 0) break;
                off += static_cast<size_t>(w);
            }
        }
        reader.join();
    }
    close(fds[0]);
    close(fds[1]);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * total));
}

std::vector<uint8_t> FramedMessage() {
    std::vector<uint8_t> m(kFrameLen, 0x5A);
    m[0] = 0x10;
    m[1] = 0x00;
    m[2] = static_cast<uint8_t>(kFrameLen >> 8);
    m[3] = static_cast<uint8_t>(kFrameLen);
    m[kFrameLen - 1] = '#';
    return m;
}

void BM_TunnelParse(benchmark::State &state) {
    Pair pair;
    if (!pair.Make()) {
        state.SkipWithError("no base");
        return;
    }
    const std::vector<uint8_t> msg = FramedMessage();
    stru_TRAS_SOCKBUF *buf = pair.b->pstRecvBuf;
    std::memcpy(buf->aucData, msg.data(), msg.size());
    for (auto _ : state) {  // the parse leaves the bytes as they are
        buf->usOffset = 0;
        buf->usLen = static_cast<uint16_t>(msg.size());
        TrasTunnel_OnSlotRecv(pair.b);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}

void BM_MemchrScan(benchmark::State &state) {
    const std::vector<uint8_t> msg = FramedMessage();
    for (auto _ : state) {
        benchmark::DoNotOptimize(std::memchr(msg.data(), '#', msg.size()));
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * msg.size()));
}

}  // namespace

BENCHMARK(BM_TunnelLoopback)->Iterations(2)->UseRealTime();
BENCHMARK(BM_TcpLoopback)->Iterations(2)->UseRealTime();
BENCHMARK(BM_TunnelParse);
BENCHMARK(BM_MemchrScan);

int main(int argc, char **argv) {
    char dir[] = "/tmp/tunnel_bench.XXXXXX";  // run logs of this run only
    if (mkdtemp(dir) == nullptr || Cos_SysInit(dir, dir) != 0) return 1;
    const int r = CosBenchRatioMain(argc, argv,
                                    {{"BM_TunnelLoopback/iterations:2/real_time", "BM_TcpLoopback/iterations:2/real_time", 0.7},
                                     {"BM_TunnelParse", "BM_MemchrScan", 0.5}});
    Cos_SysDeInit();
    return r;
}
