// What a viewer's stream costs the encoder thread: the time to publish one
// frame into the video stream cache, frame by frame, as a camera writes it.
//
// A 1080p-like GOP (one 150 KB I-frame with SPS and PPS, then 24 P-frames of
// 20 KB) is written at 25 frames per second, in real time, into a channel
// with a 4 s pre-record window and 0, 1, 8 or 32 readers that behave as the
// transport's send thread does (take every node, copy its payload out,
// release it; sleep 2 ms when caught up). For every frame the same run also
// times a cold memcpy of that frame (source and destination flushed from the
// caches first); the publish is given the same cold source. Reported per
// reader count: publish time p50 and p99 over the frames after the warm-up
// (wall time, and the writer thread's CPU time, which leaves out preemption
// on a busy machine but not interrupts served on its CPU nor a virtual CPU
// stalled by its host: single frames of 200-900 us there are the machine's,
// they land anywhere in the write, even in its few plain stores), the slowest
// frame's place in the GOP, the cold memcpy of the largest frame, and p50 and
// max per place in the GOP (the I-frame at 0), with the load average.
//
// The target is set against the floor of any cache made of nodes: the same
// I-frame copied cold into node-sized blocks, 1400 bytes at each block's
// payload place. On a virtual machine that alone costs 1.3 to 1.8 times the
// one-piece memcpy (every block's lines are fetched for ownership before
// they are written). p99 publish over all frames is at most 1.2 times that
// floor, and the P-frames just after the I-frame (places 1 to 12) cost what
// the later ones (13 to 24) cost: p50 within 10 %. The one-piece memcpy is
// reported beside it. The floor is taken at every frame, so its own p99 is
// known too: on a virtual machine it is about twice its p50 (interrupts,
// host stalls), which no publish can beat; p99 publish / p99 floor is
// printed beside the target as the like-for-like figure.
//
// Before the runs, the cost of one dependent load that misses the caches is
// printed, in a loop and after a frame interval asleep: a publish walks the
// nodes it releases and takes one by one, so on a machine where that load
// costs half a microsecond after a sleep (a virtual machine) a 20 KB frame's
// publish costs more than the 150 KB floor's copy, whatever its copy costs.
//
// The run length per reader count is MEDT_PUBLISH_SECONDS (default 20; the
// first 8 s fill the pre-record window and are not counted). Before the run,
// the frames read back by a reader are checked once against those written.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>
#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include "cos_bench_ratio.h"
#include "cos_mem.h"
#include "medt.h"
#include "medt_vstream.h"

namespace {

constexpr uint32_t kFps = 25;
constexpr uint32_t kGop = 25;                 // one I-frame per second
constexpr size_t kIFrameBytes = 150 * 1024;
constexpr size_t kPFrameBytes = 20 * 1024;
constexpr uint32_t kPreRecordSec = 4;
constexpr uint32_t kWarmupSec = 8;            // window (4 s + 2 s of slack) full, first releases done
constexpr uint32_t kDefaultSeconds = 20;
constexpr double kTargetRatio = 1.2;          // p99 publish / node-piece floor of the I-frame
constexpr double kEarlyLateTarget = 1.1;      // p50 of P-frames 1..12 / p50 of P-frames 13..24
constexpr uint32_t kEarlyEnd = kGop / 2;      // places 1 .. kEarlyEnd are "just after the I-frame"
constexpr auto kReaderIdle = std::chrono::milliseconds(2);

using Clock = std::chrono::steady_clock;

struct Frame {
    std::vector<uint8_t> bytes;
    bool idr = false;
};

// Start code + NAL header + payload bytes that can never form a start code.
void AddUnit(std::vector<uint8_t> *out, uint8_t nalHeader, size_t len, std::mt19937 *rng) {
    out->insert(out->end(), {0, 0, 0, 1, nalHeader});
    std::uniform_int_distribution<int> byte(2, 255);
    for (size_t i = 1; i < len; ++i) out->push_back(static_cast<uint8_t>(byte(*rng)));
}

const std::vector<Frame> &Gop() {
    static const std::vector<Frame> gop = [] {
        std::mt19937 rng(1080);
        std::vector<Frame> frames(kGop);
        AddUnit(&frames[0].bytes, 0x67, 12, &rng);  // SPS
        AddUnit(&frames[0].bytes, 0x68, 4, &rng);   // PPS
        AddUnit(&frames[0].bytes, 0x65, kIFrameBytes - frames[0].bytes.size() - 5, &rng);
        frames[0].idr = true;
        for (uint32_t i = 1; i < kGop; ++i) AddUnit(&frames[i].bytes, 0x41, kPFrameBytes - 4, &rng);
        return frames;
    }();
    return gop;
}

void Flush(const void *p, size_t len) {
#if defined(__x86_64__)
    const auto *c = static_cast<const char *>(p);
    for (size_t off = 0; off < len; off += 64) _mm_clflush(c + off);
    _mm_mfence();
#else
    (void)p;
    (void)len;
#endif
}

// Node-sized blocks apart from one another, as a pool's nodes are.
class PieceBlocks {
public:
    PieceBlocks() {
        const size_t n = (kIFrameBytes + MEDT_VNODE_PAYLOAD - 1) / MEDT_VNODE_PAYLOAD;
        for (size_t i = 0; i < n; ++i) blocks_.push_back(std::make_unique<stru_MEDT_VNODE>());
    }
    // Copies the frame in payload-sized pieces into cold blocks; microseconds.
    double CopyCold(const Frame &f) {
        for (auto &b : blocks_) Flush(b.get(), sizeof(stru_MEDT_VNODE));
        Flush(f.bytes.data(), f.bytes.size());
        const auto t0 = Clock::now();
        size_t off = 0;
        for (size_t i = 0; off < f.bytes.size(); ++i) {
            const size_t n = std::min<size_t>(MEDT_VNODE_PAYLOAD, f.bytes.size() - off);
            memcpy(blocks_[i]->aucData, f.bytes.data() + off, n);
            off += n;
        }
        const auto t1 = Clock::now();
        benchmark::DoNotOptimize(blocks_.front()->aucData);
        return std::chrono::duration<double, std::micro>(t1 - t0).count();
    }

private:
    std::vector<std::unique_ptr<stru_MEDT_VNODE>> blocks_;
};

struct CacheScope {
    stru_MEDT_VWRITE_CHANNEL *ch = nullptr;
    CacheScope() {
        Cos_MemInit();
        Medt_Init();
        Medt_VStream_SetPreRecord(0, 0, kPreRecordSec);
        ch = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
        Medt_VStream_SetParameter(ch, 1920, 1080, MEDT_VIDEO_H264);
    }
    ~CacheScope() {
        Medt_Destroy();
        Cos_MemDeInit();
    }
};

uint32_t Publish(stru_MEDT_VWRITE_CHANNEL *ch, const Frame &f, uint32_t *stamp) {
    return Medt_VStream_WriteBitStream(ch, MEDT_SRC_APP, const_cast<uint8_t *>(f.bytes.data()),
                                       static_cast<uint32_t>(f.bytes.size()), *stamp += 1000 / kFps, f.idr ? 1 : 0);
}

// Readers of camera 0 stream 0, each a send thread: every node's payload is
// copied out, then the node let go.
class Readers {
public:
    void Start(int n) {
        for (int i = 0; i < n; ++i) {
            stru_MEDT_VREAD_HANDLE *h = Medt_VStream_CreateReadHandle(0, 0, 0);
            if (h == nullptr) continue;
            threads_.emplace_back([this, h] {
                uint8_t packet[2048];
                while (!stop_.load(std::memory_order_relaxed)) {
                    stru_MEDT_VNODE *node = Medt_Vread_GetOneNode(h);
                    if (node == nullptr) {
                        std::this_thread::sleep_for(kReaderIdle);
                        continue;
                    }
                    memcpy(packet, node->stFrame.pucData, node->stFrame.usLen);
                    benchmark::DoNotOptimize(packet);
                    Medt_Vread_SetNodeUsedFlag(h);
                }
                Medt_VStream_DeleteReadHandle(h);
            });
        }
    }
    ~Readers() {
        stop_.store(true);
        for (auto &t : threads_) t.join();
    }

private:
    std::atomic<bool> stop_{false};
    std::vector<std::thread> threads_;
};

// CPU time of the calling thread: the publish's own work, without the time
// the thread was descheduled on a busy machine.
double ThreadCpuUs() {
    timespec ts{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    const size_t idx = std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size() - 1) + 0.5));
    return v[idx];
}

uint32_t RunSeconds() {
    const char *env = getenv("MEDT_PUBLISH_SECONDS");
    const long v = env ? strtol(env, nullptr, 10) : 0;
    return v > static_cast<long>(kWarmupSec) ? static_cast<uint32_t>(v) : kDefaultSeconds;
}

void BM_VStreamPublish(benchmark::State &state) {
    const auto &gop = Gop();
    const uint32_t frames = RunSeconds() * kFps;
    std::vector<uint8_t> dst(kIFrameBytes + 64);
    std::vector<double> publishUs, cpuUs, copyUs, copyIUs, pieceIUs, earlyUs, lateUs;
    std::vector<std::vector<double>> byPlace(kGop);
    PieceBlocks pieces;
    std::pair<double, uint32_t> worst{0, 0};  // slowest publish and its frame's place in the GOP
    for (auto _ : state) {
        CacheScope scope;
        Readers readers;
        readers.Start(static_cast<int>(state.range(0)));
        uint32_t stamp = 0;
        uint32_t failed = 0;
        auto next = Clock::now();
        for (uint32_t i = 0; i < frames; ++i) {
            const Frame &f = gop[i % kGop];
            Flush(f.bytes.data(), f.bytes.size());
            Flush(dst.data(), f.bytes.size());
            auto t0 = Clock::now();
            memcpy(dst.data(), f.bytes.data(), f.bytes.size());
            auto t1 = Clock::now();
            benchmark::DoNotOptimize(dst.data());
            Flush(f.bytes.data(), f.bytes.size());
            const double c2 = ThreadCpuUs();
            auto t2 = Clock::now();
            failed += Publish(scope.ch, f, &stamp) != 0 ? 1 : 0;
            auto t3 = Clock::now();
            const double c3 = ThreadCpuUs();
            if (i >= kWarmupSec * kFps) {
                publishUs.push_back(std::chrono::duration<double, std::micro>(t3 - t2).count());
                cpuUs.push_back(c3 - c2);
                if (publishUs.back() > worst.first) worst = {publishUs.back(), i % kGop};
                byPlace[i % kGop].push_back(publishUs.back());
                if (i % kGop != 0) (i % kGop <= kEarlyEnd ? earlyUs : lateUs).push_back(publishUs.back());
                copyUs.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
                if (f.idr) copyIUs.push_back(copyUs.back());
                // The floor is sampled at every frame, after the publish: its
                // own tail is this machine's, and is compared with the
                // publish's tail.
                pieceIUs.push_back(pieces.CopyCold(gop[0]));
            }
            next += std::chrono::microseconds(1000000 / kFps);
            std::this_thread::sleep_until(next);
        }
        if (failed != 0) state.SkipWithError("a frame was refused by the cache");
    }
    const double coldI = Percentile(copyIUs, 0.5);
    state.counters["publish_p50_us"] = Percentile(publishUs, 0.5);
    state.counters["publish_p99_us"] = Percentile(publishUs, 0.99);
    state.counters["publish_max_us"] = Percentile(publishUs, 1.0);
    state.counters["max_at_gop_pos"] = worst.second;
    state.counters["publish_cpu_p50_us"] = Percentile(cpuUs, 0.5);
    state.counters["publish_cpu_p99_us"] = Percentile(cpuUs, 0.99);
    state.counters["memcpy_cold_p50_us"] = Percentile(copyUs, 0.5);
    state.counters["memcpy_cold_I_us"] = coldI;
    state.counters["p99_over_cold_I"] = coldI > 0 ? Percentile(publishUs, 0.99) / coldI : 0;
    const double pieceI = Percentile(pieceIUs, 0.5);
    state.counters["pieces_cold_I_us"] = pieceI;
    state.counters["p99_over_pieces_I"] = pieceI > 0 ? Percentile(publishUs, 0.99) / pieceI : 0;
    state.counters["i_p50_over_pieces_I"] = pieceI > 0 ? Percentile(byPlace[0], 0.5) / pieceI : 0;
    const double pieceI99 = Percentile(pieceIUs, 0.99);
    state.counters["pieces_cold_I_p99_us"] = pieceI99;
    state.counters["p99_over_pieces_I_p99"] = pieceI99 > 0 ? Percentile(publishUs, 0.99) / pieceI99 : 0;
    const double late = Percentile(lateUs, 0.5);
    state.counters["early_over_late_p50"] = late > 0 ? Percentile(earlyUs, 0.5) / late : 0;
    // Per place in the GOP: p50/max in microseconds.
    printf("%lld readers, publish per GOP place (p50/max us; node-piece floor of the I-frame %.1f us):",
           static_cast<long long>(state.range(0)), pieceI);
    for (uint32_t g = 0; g < kGop; g++)
        printf("%s %u: %.1f/%.1f", g % 5 == 0 ? "\n " : "", g, Percentile(byPlace[g], 0.5), Percentile(byPlace[g], 1.0));
    printf("\n");
    fflush(stdout);
}
BENCHMARK(BM_VStreamPublish)->Arg(0)->Arg(1)->Arg(8)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond);

// Two GOPs written and read back by one reader: each frame must arrive
// whole, in order, byte for byte.
bool CheckReadBack() {
    const auto &gop = Gop();
    CacheScope scope;
    stru_MEDT_VREAD_HANDLE *h = Medt_VStream_CreateReadHandle(0, 0, 0);
    if (h == nullptr) return false;
    uint32_t stamp = 0;
    for (uint32_t i = 0; i < 2 * kGop; ++i)
        if (Publish(scope.ch, gop[i % kGop], &stamp) != 0) return false;
    std::vector<uint8_t> frame;
    uint32_t got = 0;
    bool ok = true;
    while (stru_MEDT_VNODE *node = Medt_Vread_GetOneNode(h)) {
        if (node->ucFrameFlag & MEDT_FRAME_FIRST) frame.clear();
        frame.insert(frame.end(), node->stFrame.pucData, node->stFrame.pucData + node->stFrame.usLen);
        if (node->ucFrameFlag & MEDT_FRAME_LAST) ok = ok && frame == gop[got++ % kGop].bytes;
        Medt_Vread_SetNodeUsedFlag(h);
    }
    Medt_VStream_DeleteReadHandle(h);
    return ok && got == 2 * kGop;
}

// What one load that misses every cache costs on this machine when each
// depends on the last, as a walk along linked nodes does: in a tight loop, and
// after 40 ms asleep (a frame's interval), when a publish starts. On a virtual
// machine the second is several times the first.
void PrintMissCost() {
    constexpr size_t kLines = (64u << 20) / 64;
    struct alignas(64) Line {
        Line *next;
    };
    std::vector<size_t> order(kLines);
    for (size_t i = 0; i < kLines; ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), std::mt19937_64(64));
    std::vector<Line> lines(kLines);
    for (size_t i = 0; i < kLines; ++i) lines[order[i]].next = &lines[order[(i + 1) % kLines]];
    Line *p = &lines[order[0]];
    constexpr int kLoop = 1000000;
    const auto t0 = Clock::now();
    for (int i = 0; i < kLoop; ++i) p = p->next;
    const double loopNs = std::chrono::duration<double, std::nano>(Clock::now() - t0).count() / kLoop;
    constexpr int kWalk = 30;
    std::vector<double> afterSleep;
    for (int r = 0; r < 50; ++r) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1000 / kFps));
        const auto a = Clock::now();
        for (int i = 0; i < kWalk; ++i) p = p->next;
        afterSleep.push_back(std::chrono::duration<double, std::nano>(Clock::now() - a).count() / kWalk);
    }
    benchmark::DoNotOptimize(p);
    printf("a dependent load missing the caches: %.0f ns in a loop, %.0f ns (p99 %.0f ns) after %u ms asleep\n", loopNs,
           Percentile(afterSleep, 0.5), Percentile(afterSleep, 0.99), 1000 / kFps);
}

// Prints the figures of each reader count and the target line.
class PublishReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run &r : runs) {
            if (r.error_occurred) {
                missed_ = true;
                continue;
            }
            auto c = [&r](const char *k) {
                auto it = r.counters.find(k);
                return it == r.counters.end() ? 0.0 : it->second.value;
            };
            const double ratio = c("p99_over_pieces_I");
            const double early = c("early_over_late_p50");
            const bool met = ratio > 0 && ratio <= kTargetRatio && early > 0 && early <= kEarlyLateTarget;
            missed_ = missed_ || !met;
            printf("%s: publish p50 %.1f us, p99 %.1f us, max %.1f us (frame %.0f of the GOP); thread CPU p50 %.1f us, "
                   "p99 %.1f us; cold memcpy p50 %.1f us, of the I-frame %.1f us, of the I-frame in node pieces %.1f us; "
                   "p99 / node-piece floor = %.2f (target <= %.2f), p50 P-frames 1-%u / %u-%u = %.2f (target <= %.2f) "
                   "%s; p99 / cold I-frame memcpy = %.2f; the floor's own p99 %.1f us (%.2f times its p50), "
                   "publish p99 / floor p99 = %.2f, I-frame publish p50 / floor p50 = %.2f\n",
                   r.benchmark_name().c_str(), c("publish_p50_us"), c("publish_p99_us"), c("publish_max_us"),
                   c("max_at_gop_pos"), c("publish_cpu_p50_us"), c("publish_cpu_p99_us"), c("memcpy_cold_p50_us"),
                   c("memcpy_cold_I_us"), c("pieces_cold_I_us"), ratio, kTargetRatio, kEarlyEnd, kEarlyEnd + 1, kGop - 1, early,
                   kEarlyLateTarget, met ? "met" : "MISSED", c("p99_over_cold_I"), c("pieces_cold_I_p99_us"),
                   c("pieces_cold_I_us") > 0 ? c("pieces_cold_I_p99_us") / c("pieces_cold_I_us") : 0.0,
                   c("p99_over_pieces_I_p99"), c("i_p50_over_pieces_I"));
        }
    }
    bool Missed() const { return missed_; }

private:
    bool missed_ = false;
};

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!CheckReadBack()) {
        fprintf(stderr, "output check failed: frames read back differ from those written\n");
        return 1;
    }
    CosBenchPrintLoad("before");
    PrintMissCost();
    PublishReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    CosBenchPrintLoad("after");
    benchmark::Shutdown();
    return reporter.Missed() ? 1 : 0;
}
