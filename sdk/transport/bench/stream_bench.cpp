// Live media over a loopback tunnel slot: the hot path of a stream.
//
// BM_LiveStreamLoopback: frames of a 4 Mbit/s 640x480 H.264 clip and its
// 48 kHz AAC written into the real stream caches (1400-byte video nodes,
// 320-byte audio nodes), a second of video ahead at a time. One manual
// transport base holds both ends: a sending peer whose live stream record
// reads the caches on slot A, and a receiving peer whose stream record
// owns the play caches on slot B, the two slots the ends of one loopback
// TCP connection. The send thread runs the tunnel's send pass
// (TrasTunnel_ProcessSend, which calls TrasStream_SendLivePacket) in a tight
// loop; the receive thread runs the receive pass (TrasTunnel_ProcessRecv,
// down the channel layer to TrasStream_ParseData) and reads each frame out
// of the play cache as it is committed. Beside it BM_PlainTcpLoopback: a
// plain TCP pair with the slot's socket buffers carrying packets of the same
// sizes (one write per packet) to a reader thread. Target: at least 0.7 of
// the plain pair.
//
// The latency variants go frame by frame: a frame is written (plain pair:
// its packets sent) only once the one before it has arrived, so that queues
// do not build up; the iteration time is the mean time from a frame's cache
// write (plain pair: its first packet's write) to the frame committed in and
// read from the play cache (plain pair: its last byte read). Target: at most
// 2 times the plain pair. The median of the same times is the counter
// median_us. Both sides send without Nagle (TCP_NODELAY), as a slot does.
//
// Both ends share one base, as a process holds one: the send pass also
// visits the receiving peer (its channel lock, which the receive pass holds
// while it parses) and the receive pass the sending slot.
//
// TRAS_BENCH_FRAMES sets the video frames per iteration (500: 20 s of video).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "cos_bench_ratio.h"
#include "cos_sys.h"
#include "medt.h"
#include "medt_playcache.h"
#include "tras_channel_int.h"
#include "tras_int.h"
#include "tras_media_clip.h"
#include "tras_media_live.h"
#include "tras_slot.h"
#include "tras_stream.h"
#include "tras_tcp_pair.h"
#include "tras_test_store.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kAhead = 25;  // throughput runs: video frames written ahead (one second)
constexpr int kSendSockBytes = 32768;  // the socket buffers a slot sets
constexpr int kRecvSockBytes = 262144;

size_t FramesPerIteration() {
    const char *v = std::getenv("TRAS_BENCH_FRAMES");
    const size_t n = v ? std::strtoull(v, nullptr, 10) : 500;
    return n == 0 ? 1 : n;
}

int64_t NowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The 4 Mbit/s clip: its video made here, its audio the tests' clip.
const TrasClip &BenchClip() {
    static TrasClip clip = [] {
        static CosTestDir dir;
        TrasClip c;
        c.h264Path = dir.Sub("clip4m.h264");
        CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -t 4 -c:v libx264 -profile:v "
                   "baseline -pix_fmt yuv420p -g 25 -bf 0 -b:v 4M -maxrate 4M -bufsize 1M -f h264 " + c.h264Path);
        c.video = MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(c.h264Path));
        c.audio = TrasMediaClip(4).audio;
        return c;
    }();
    return clip;
}

// The packets a live run sends, in order: sizes, and for each video frame
// the byte offset where it ends (its last packet's end).
struct Plan {
    std::vector<uint32_t> sizes;
    std::vector<size_t> firstPacket;  // per video frame: index of the first packet sent after its cache write
    std::vector<uint64_t> frameEnd;   // per video frame: stream offset of its last byte
    uint64_t total = 0;
};

const Plan &LivePlan() {
    static Plan plan = [] {
        Plan p;
        const TrasClip &clip = BenchClip();
        TrasLiveSource src(clip);
        stru_TRAS_MEDIA_TX tx{EN_TRAS_SERVICE_ID_MONITOR, 1, 2, 0, 0};
        for (size_t v = 0; v < FramesPerIteration(); ++v) {
            src.Write(v);
            p.firstPacket.push_back(p.sizes.size());
            src.Drain([&](stru_MEDT_NODE *n, uint8_t audio) {
                const uint32_t len = TrasStream_PutNodeHead(&tx, n, audio);
                p.sizes.push_back(len);
                p.total += len;
                if (!audio && (n->stFrame.ucPacketFlag & TRAS_MEDIA_FLAG_LAST)) p.frameEnd.push_back(p.total);
            });
        }
        return p;
    }();
    return plan;
}

struct Result {
    double seconds = 0;
    uint64_t bytes = 0;
    double meanLatencyNs = 0;
    double medianLatencyNs = 0;
    bool ok = false;
};

// Mean and median of the frames' latencies (ns) into the result.
void SetLatency(Result *r, std::vector<int64_t> lat) {
    if (lat.empty()) return;
    double sum = 0;
    for (int64_t l : lat) sum += static_cast<double>(l);
    r->meanLatencyNs = sum / static_cast<double>(lat.size());
    std::nth_element(lat.begin(), lat.begin() + static_cast<long>(lat.size() / 2), lat.end());
    r->medianLatencyNs = static_cast<double>(lat[lat.size() / 2]);
}

enum class Pace { kAhead, kLockStep };

// A connected loopback pair of plain descriptors.
bool TcpPair(int fds[2]) {
    const int ls = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    fds[0] = fds[1] = -1;
    if (ls < 0 || ::bind(ls, reinterpret_cast<sockaddr *>(&a), n) != 0 || ::listen(ls, 1) != 0 ||
        ::getsockname(ls, reinterpret_cast<sockaddr *>(&a), &n) != 0) {
        if (ls >= 0) ::close(ls);
        return false;
    }
    fds[0] = ::socket(AF_INET, SOCK_STREAM, 0);
    if (::connect(fds[0], reinterpret_cast<sockaddr *>(&a), n) == 0) fds[1] = ::accept(ls, nullptr, nullptr);
    ::close(ls);
    return fds[1] >= 0;
}

// One manual base with both ends of a live stream on the two slots of a
// loopback connection: peer 1 sends from the caches on slot A, peer 2
// receives into its stream's play caches on slot B.
class LiveRig {
public:
    explicit LiveRig(TrasLiveSource &src) : src_(src) {}
    ~LiveRig() {
        if (sender_ != nullptr) {
            // The read handles are the source's: the stream lets go of them
            // (and of the nodes it holds) before the base goes.
            CosLockGuard lock(&sendPeer_->hChannelMutex);
            TrasStream_DropLiveSend(sender_);
            sender_->hVRead.store(nullptr);
            sender_->hARead.store(nullptr);
        }
        if (vrd_ != nullptr) Medt_VPlay_DeleteReadHandle(vrd_);
        if (ard_ != nullptr) Medt_APlay_DeleteReadHandle(ard_);
        if (rs_ != nullptr) Cos_InetFDFree(rs_);
        if (ws_ != nullptr) Cos_InetFDFree(ws_);
        if (TrasBase_Get() != nullptr) Tras_Destroy();
        Tras_SetManualMode(0);
    }
    LiveRig(const LiveRig &) = delete;
    LiveRig &operator=(const LiveRig &) = delete;

    bool Make() {
        TrasTestStore_Reset();
        if (Tras_SetManualMode(1) != COS_OK || Tras_Init(EN_TRAS_BASE_STREAMER) != COS_OK) return false;
        base_ = TrasBase_Get();
        Cos_InetFDCreate(&rs_);
        Cos_InetFDCreate(&ws_);
        int fds[2];
        if (!TcpPair(fds)) return false;
        uint32_t created = 0;
        stru_TRAS_PEER *recvPeer = nullptr;
        TrasPeerInfo_FindAndCreate(1, &sendPeer_, &created);
        TrasPeerInfo_FindAndCreate(2, &recvPeer, &created);
        stru_TRAS_SLOT *a = nullptr;
        stru_TRAS_SLOT *b = nullptr;
        if (sendPeer_ == nullptr || recvPeer == nullptr || Tras_SlotCreateServer(fds[0], 0, 0, &a) != COS_OK ||
            Tras_SlotCreateServer(fds[1], 0, 0, &b) != COS_OK) {
            return false;
        }
        Tras_SlotSetRecvCallback(a, TrasTunnel_OnSlotRecv);
        Tras_SlotSetRecvCallback(b, TrasTunnel_OnSlotRecv);
        for (auto [peer, slot] : {std::pair{sendPeer_, a}, std::pair{recvPeer, b}}) {
            slot->pstPeer.store(peer);
            peer->pstBestSlot.store(slot);
            peer->ucTunnelState.store(EN_TRAS_PEER_STATE_PROC);
        }
        stru_TRAS_SERVICE *monitor = TrasServiceInfo_FindMonitor();
        stru_TRAS_CHANNEL *sendCh = nullptr;
        stru_TRAS_CHANNEL *recvCh = nullptr;
        stru_TRAS_STREAM *receiver = nullptr;
        if (monitor == nullptr || TrasChannel_Create(monitor, sendPeer_, &sendCh) != COS_OK ||
            TrasChannel_Create(monitor, recvPeer, &recvCh) != COS_OK ||
            TrasChannel_CreateStream(sendCh, &sender_) != COS_OK ||
            TrasChannel_CreateStream(recvCh, &receiver) != COS_OK) {
            return false;
        }
        for (auto [ch, peerCh] : {std::pair{sendCh, recvCh}, std::pair{recvCh, sendCh}}) {
            ch->ucKind.store(2);
            ch->uiPeerServiceId.store(EN_TRAS_SERVICE_ID_MONITOR);
            ch->uiPeerChannelId.store(peerCh->uiChannelId);
            ch->enReq.store(EN_TRAS_CHANNEL_REQ_CREATED);
            ch->enState.store(EN_TRAS_CHANNEL_STATE_OPEN);
        }
        sender_->ucType.store(EN_TRAS_STREAM_TYPE_LIVE);
        sender_->ucLiveSrc.store(1);
        sender_->hVRead.store(src_.videoReader());
        sender_->hARead.store(src_.audioReader());
        sender_->enState.store(EN_TRAS_STREAM_PHASE_OPEN);
        const uint32_t user = recvCh->uiChannelId;
        receiver->ucType.store(EN_TRAS_STREAM_TYPE_LIVE);
        receiver->ucRecvOnly.store(1);
        TrasStream_InitMediaRx(
            &receiver->stRx, 2, 1, user, sendCh->uiChannelId,
            Medt_VPlay_CreateWriteHandle(MEDT_PLAY_OWNER_TRANS, user, 0, MEDT_VIDEO_H264_NALU, 480, 640),
            Medt_APlay_CreateWriteHandle(MEDT_PLAY_OWNER_TRANS, user, 0, MEDT_AUDIO_AAC, 48000, 1, 16));
        receiver->enState.store(EN_TRAS_STREAM_PHASE_OPEN);
        vrd_ = Medt_VPlay_CreatReadHandle(MEDT_PLAY_OWNER_TRANS, user);
        ard_ = Medt_APlay_CreatReadHandle(MEDT_PLAY_OWNER_TRANS, user);
        receiver_ = receiver;
        return receiver->stRx.pstVideo != nullptr && receiver->stRx.pstAudio != nullptr && vrd_ != nullptr &&
               ard_ != nullptr;
    }
    // One send pass: true when it wrote nothing, nothing is in flight and
    // the socket took everything offered (the caches are drained).
    bool SendPass() {
        uint32_t pending = 0;
        const int32_t r = TrasTunnel_ProcessSend(base_, &pending);
        CosLockGuard lock(&sendPeer_->hChannelMutex);
        return r <= 1 && TrasStream_IsSendFinished(sender_) != 0 && sender_->ucSendBlocked.load() == 0;
    }
    void RecvPass() { TrasTunnel_ProcessRecv(base_, rs_, ws_); }
    uint64_t SentBytes() const { return sender_->stLive.ullSentBytes; }
    uint8_t Marks() const { return static_cast<uint8_t>(receiver_->ucIFrame.load() | receiver_->ucFileEnd.load()); }
    stru_MEDT_PLAY_READ_HANDLE *video() const { return vrd_; }
    stru_MEDT_PLAY_READ_HANDLE *audio() const { return ard_; }

private:
    TrasLiveSource &src_;
    stru_TRAS_BASE *base_ = nullptr;
    stru_TRAS_PEER *sendPeer_ = nullptr;
    stru_TRAS_STREAM *sender_ = nullptr;
    stru_TRAS_STREAM *receiver_ = nullptr;
    stru_MEDT_PLAY_READ_HANDLE *vrd_ = nullptr;
    stru_MEDT_PLAY_READ_HANDLE *ard_ = nullptr;
    COS_FDSET rs_ = nullptr;
    COS_FDSET ws_ = nullptr;
};

// What the checked run keeps of the play caches.
struct Received {
    std::vector<std::vector<uint8_t>> video;
    size_t audio = 0;
    size_t audioWritten = 0;
    uint64_t sent = 0;
    uint8_t marks = 0;
};

Result LiveRun(Pace pace, Received *keep = nullptr) {
    Result res;
    const TrasClip &clip = BenchClip();
    const size_t frames = FramesPerIteration();
    TrasLiveSource src(clip);
    if (!src.ok()) return res;
    LiveRig rig(src);
    if (!rig.Make()) return res;
    std::vector<int64_t> written(frames, 0);
    std::atomic<size_t> committed{0};
    std::atomic<bool> stop{false};
    int64_t lastCommit = 0;
    std::vector<int64_t> latency;
    latency.reserve(frames);
    std::thread receiver([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            rig.RecvPass();
            for (;;) {
                uint8_t *p = nullptr;
                uint32_t len = 0, t1 = 0, t2 = 0, type = 0, fill = 0, err = 0;
                const int32_t got = Medt_VPlay_ReadFrame(rig.video(), &p, &len, &t1, &t2, &type, &fill, &err);
                if (got < 0 && err == EN_MEDT_PLAY_DES_CHANGED) continue;
                if (got < 0 || len == 0 || p == nullptr) break;
                const int64_t now = NowNs();
                const size_t k = committed.load(std::memory_order_relaxed);
                if (k < frames) latency.push_back(now - written[k]);
                if (keep != nullptr) keep->video.emplace_back(p, p + len);
                lastCommit = now;
                committed.store(k + 1, std::memory_order_release);
            }
            const size_t a = TrasReadPlayFrames(rig.audio(), false).size();
            if (keep != nullptr) keep->audio += a;
        }
    });
    const int64_t start = NowNs();
    const auto deadline = Clock::now() + std::chrono::seconds(30);  // a stuck sender fails the run
    bool wrote = true;
    for (size_t v = 0; wrote && v < frames && Clock::now() < deadline;) {
        const size_t batch = pace == Pace::kAhead ? std::min(kAhead, frames - v) : 1;
        for (size_t i = 0; wrote && i < batch; ++i, ++v) {
            written[v] = NowNs();
            wrote = src.Write(v);
        }
        while (!rig.SendPass() && Clock::now() < deadline) {
        }
        // Lock step: the next frame waits for this one to arrive.
        while (pace == Pace::kLockStep && committed.load(std::memory_order_acquire) < v && Clock::now() < deadline) {
        }
    }
    while (wrote && committed.load(std::memory_order_acquire) < frames && Clock::now() < deadline) {
        std::this_thread::yield();
    }
    stop.store(true);
    receiver.join();
    res.seconds = static_cast<double>(lastCommit - start) / 1e9;
    res.bytes = rig.SentBytes();
    res.ok = wrote && committed.load() == frames;
    SetLatency(&res, std::move(latency));
    if (keep != nullptr) {
        keep->audioWritten = src.AudioWritten();
        keep->sent = rig.SentBytes();
        keep->marks = rig.Marks();
    }
    return res;
}

Result PlainRun(Pace pace) {
    Result res;
    const Plan &plan = LivePlan();
    int fds[2];
    if (!TcpPair(fds)) return res;
    ::setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &kSendSockBytes, sizeof(kSendSockBytes));
    ::setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &kRecvSockBytes, sizeof(kRecvSockBytes));
    const int one = 1;
    ::setsockopt(fds[0], IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    const size_t frames = plan.frameEnd.size();
    std::vector<int64_t> written(frames, 0);
    std::atomic<size_t> arrived{0};
    int64_t lastRead = 0;
    std::vector<int64_t> latency;
    latency.reserve(frames);
    std::thread reader([&] {
        std::vector<uint8_t> buf(1 << 18);
        uint64_t total = 0;
        size_t k = 0;
        for (;;) {
            const ssize_t n = ::recv(fds[1], buf.data(), buf.size(), 0);
            if (n <= 0) break;
            total += static_cast<uint64_t>(n);
            const int64_t now = NowNs();
            for (; k < frames && plan.frameEnd[k] <= total; ++k) {
                latency.push_back(now - written[k]);
                lastRead = now;
                arrived.store(k + 1, std::memory_order_release);
            }
        }
        res.bytes = total;
    });
    std::vector<uint8_t> packet(2048, 0x5A);
    const int64_t start = NowNs();
    size_t frame = 0;
    for (size_t i = 0; i < plan.sizes.size(); ++i) {
        while (frame < frames && plan.firstPacket[frame] == i) {
            while (pace == Pace::kLockStep && arrived.load(std::memory_order_acquire) < frame) {
            }
            written[frame++] = NowNs();
        }
        if (::send(fds[0], packet.data(), plan.sizes[i], MSG_NOSIGNAL) != static_cast<ssize_t>(plan.sizes[i])) break;
    }
    ::shutdown(fds[0], SHUT_WR);
    reader.join();
    ::close(fds[0]);
    ::close(fds[1]);
    res.seconds = static_cast<double>(lastRead - start) / 1e9;
    res.ok = res.bytes == plan.total;
    SetLatency(&res, std::move(latency));
    return res;
}

template <class Run>
void Measure(benchmark::State &state, Run run, bool latency) {
    uint64_t bytes = 0;
    for (auto _ : state) {
        const Result r = run();
        if (!r.ok) {
            state.SkipWithError("transfer incomplete");
            return;
        }
        bytes += r.bytes;
        state.SetIterationTime(latency ? r.meanLatencyNs / 1e9 : r.seconds);
        state.counters["latency_us"] = r.meanLatencyNs / 1000;
        state.counters["median_us"] = r.medianLatencyNs / 1000;
    }
    if (!latency) state.SetBytesProcessed(static_cast<int64_t>(bytes));
}

void BM_LiveStreamLoopback(benchmark::State &state) {
    Measure(state, [] { return LiveRun(Pace::kAhead); }, false);
}
void BM_PlainTcpLoopback(benchmark::State &state) {
    Measure(state, [] { return PlainRun(Pace::kAhead); }, false);
}
void BM_LiveStreamLatency(benchmark::State &state) {
    Measure(state, [] { return LiveRun(Pace::kLockStep); }, true);
}
void BM_PlainTcpLatency(benchmark::State &state) {
    Measure(state, [] { return PlainRun(Pace::kLockStep); }, true);
}

// One checked run: every video frame comes out of the play cache whole and
// in order, every audio frame arrives, no loss was marked, and the bytes
// sent are the plan's, which the plain pair carries.
bool CheckedRun() {
    Received got;
    if (!LiveRun(Pace::kAhead, &got).ok) return false;
    const TrasClip &clip = BenchClip();
    if (got.video.size() != FramesPerIteration() || got.audio != got.audioWritten || got.marks != 0) return false;
    for (size_t v = 0; v < got.video.size(); ++v) {
        if (got.video[v] != clip.video[v % clip.video.size()].data) return false;
    }
    return got.sent == LivePlan().total && LivePlan().frameEnd.size() == FramesPerIteration();
}

}  // namespace

BENCHMARK(BM_LiveStreamLoopback)->Iterations(3)->UseManualTime();
BENCHMARK(BM_PlainTcpLoopback)->Iterations(3)->UseManualTime();
BENCHMARK(BM_LiveStreamLatency)->Iterations(3)->UseManualTime();
BENCHMARK(BM_PlainTcpLatency)->Iterations(3)->UseManualTime();

int main(int argc, char **argv) {
    char dir[] = "/tmp/stream_bench.XXXXXX";  // run logs of this run only
    if (mkdtemp(dir) == nullptr || Cos_SysInit(dir, dir) != 0 || Medt_Init() != 0 ||
        Medt_VideoPlayCache_Init() != 0 || Medt_AudioPlayCache_Init() != 0) {
        return 1;
    }
    const int r = CosBenchRatioMain(
        argc, argv,
        {{"BM_LiveStreamLoopback/iterations:3/manual_time", "BM_PlainTcpLoopback/iterations:3/manual_time", 0.7},
         {"BM_LiveStreamLatency/iterations:3/manual_time", "BM_PlainTcpLatency/iterations:3/manual_time", 2.0,
          CosBenchGoal::kTimeAtMost}},
        CheckedRun);
    Medt_VideoPlayCache_Destroyed();
    Medt_AudioPlayCache_Destroyed();
    Medt_Destroy();
    Cos_SysDeInit();
    return r;
}
