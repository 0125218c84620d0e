// Cost of slicing cloud uploads: BM_StreamSlicer sends 64 MiB of record
// packets (the store's packet task over 20 kB frames, a 60 kB key frame each
// second) through a stream slicer of 640x480 (1,228,800-byte slices with
// their "idex" blocks and filler) and the real cloud-storage client to a
// loopback TLS sink thread of this program that answers "100 Continue" and
// "201". BM_ClientAlone adds the same bytes to one upload task of the client
// as plain 1440-byte buffers, the same slice size. Ends with the throughput
// ratio (target at least 0.9: slicing adds at most a tenth). The cloud API
// posts are answered in-process (the client's test stand-ins).
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cbrd_cloud_slice.h"
#include "cos_bench_ratio.h"
#include "cos_inetmgr.h"
#include "cos_run_tool.h"
#include "cos_thread.h"
#include "itrd_ssl.h"
#include "mecf.h"
#include "mecf_int.h"
#include "mecs.h"
#include "mecs_chan.h"
#include "mecs_fake_net.h"
#include "mecs_int.h"
#include "merd_data.h"
#include "mecs_tls_sink.h"

namespace {

constexpr uint64_t kTotal = 64ull << 20;
constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 480;
constexpr uint32_t kFrameBytes = 20000;
constexpr uint32_t kKeyBytes = 60000;
constexpr uint32_t kPlain = 1440;  // the client's own buffer size
std::string g_dir;

using HttpSink = MecsTlsSink;

HttpSink &Sink() {
    static HttpSink sink(g_dir);
    return sink;
}

struct Packet {
    uint32_t offset;
    uint32_t len;
    uint32_t time;
    uint32_t stamp;
    uint32_t key;  // first packet of a key frame
};

// 64 MiB of the store's packets, cut from synthetic frames, 40 ms apart.
struct Recording {
    std::vector<uint8_t> bytes;
    std::vector<Packet> packets;

    Recording() {
        bytes.reserve(kTotal);
        stru_MERD_PKT_TASK *task = Merd_Data_StartPacket(1);
        // Each piece in a buffer of its own with room around it, as the
        // caches' nodes have.
        constexpr uint32_t kRoom = 32;
        const uint32_t maxPieces = (kKeyBytes + MERD_DATA_PIECE_MAX - 1) / MERD_DATA_PIECE_MAX;
        std::vector<std::vector<uint8_t>> rooms(maxPieces, std::vector<uint8_t>(MERD_DATA_PIECE_MAX + 2 * kRoom));
        for (uint32_t p = 0; p < maxPieces; ++p)
            for (uint32_t i = 0; i < MERD_DATA_PIECE_MAX; ++i) rooms[p][kRoom + i] = static_cast<uint8_t>(p * 31 + i * 7);
        std::vector<stru_MEDT_AVFRAME> pieces(maxPieces);
        const uint32_t time = 1700000000;
        for (uint32_t n = 0; bytes.size() < kTotal; ++n) {
            const bool key = n % 25 == 0;
            const uint32_t len = key ? kKeyBytes : kFrameBytes;
            const uint32_t cnt = (len + MERD_DATA_PIECE_MAX - 1) / MERD_DATA_PIECE_MAX;
            for (uint32_t p = 0; p < cnt; ++p) {
                pieces[p].ucStartCode = p == 0 ? 1 : 0;
                pieces[p].usLen = static_cast<uint16_t>(std::min(MERD_DATA_PIECE_MAX, len - p * MERD_DATA_PIECE_MAX));
                pieces[p].pucData = rooms[p].data() + kRoom;
                pieces[p].pstNext = p + 1 < cnt ? &pieces[p + 1] : nullptr;
            }
            const uint32_t stamp = n * 40;
            for (bool first = true;; first = false) {
                uint8_t *head = nullptr, *body = nullptr;
                uint32_t headLen = 0, bodyLen = 0;
                const int32_t r = Merd_Data_GetPacket(task, pieces.data(), cnt, key ? 1 : 0, stamp, time, &head,
                                                      &headLen, &body, &bodyLen);
                if (r <= 0) break;
                if (bytes.size() + headLen + bodyLen > kTotal) {
                    bytes.resize(kTotal);  // never handed out: the last packets stay whole
                    break;
                }
                packets.push_back({static_cast<uint32_t>(bytes.size()), headLen + bodyLen, time, stamp,
                                   first && key ? 1u : 0u});
                bytes.insert(bytes.end(), head, head + headLen);
                bytes.insert(bytes.end(), body, body + bodyLen);
                if (r == 2) break;
            }
        }
        Merd_Data_StopPacket(task);
        bytes.resize(packets.back().offset + packets.back().len);
    }
};

const Recording &Rec() {
    static Recording rec;
    return rec;
}

void Finish(benchmark::State &state, HttpSink &sink, uint64_t before, uint64_t expect, uint64_t payload) {
    if (sink.Count() - before != expect) state.SkipWithError("the sink did not receive every byte");
    state.SetBytesProcessed(static_cast<int64_t>(payload));
}

void WaitSent(MECS_TASK t) {
    while (Mecs_TaskIsBusy(t) != 0) usleep(1000);
}

void BM_StreamSlicer(benchmark::State &state) {
    HttpSink &sink = Sink();
    MecsTlsSinkAnswerUris(sink);
    const Recording &rec = Rec();
    const uint64_t before = sink.Count();
    uint64_t expect = 0, payload = 0;
    for (auto _ : state) {
        CBRD_STREAM s = Cbrd_StreamOpen(33, 0, kWidth, kHeight, nullptr, nullptr);
        if (s == nullptr) {
            state.SkipWithError("no slicer");
            return;
        }
        for (const Packet &p : rec.packets) {
            if (Cbrd_StreamSliceLenExceed(s, p.len) != 0) Cbrd_StreamSendLastData(s);
            if (Cbrd_StreamSendPacket(s, rec.bytes.data() + p.offset, p.len, p.time, p.stamp, p.key) != 0) {
                state.SkipWithError("a packet was refused");
                Cbrd_StreamClose(s);
                return;
            }
        }
        Cbrd_StreamSendLastData(s);
        while (Cbrd_StreamNeedWaitSend(s) != 0) usleep(1000);
        expect += Cbrd_StreamGetSendLen(s);
        payload += rec.bytes.size();
        Cbrd_StreamClose(s);
    }
    Finish(state, sink, before, expect, payload);
}

void BM_ClientAlone(benchmark::State &state) {
    HttpSink &sink = Sink();
    MecsTlsSinkAnswerUris(sink);
    const Recording &rec = Rec();
    const uint32_t slice = Cbrd_StreamCalcSliceSize(kWidth, kHeight);
    const uint64_t before = sink.Count();
    uint64_t expect = 0, payload = 0;
    for (auto _ : state) {
        MECS_TASK t = Mecs_TaskOpen(33, 0, 2, slice, nullptr, nullptr);
        if (t == nullptr) {
            state.SkipWithError("no upload task");
            return;
        }
        uint32_t inSlice = 0;
        uint64_t sent = 0;
        for (uint64_t at = 0; at < rec.bytes.size();) {
            const uint32_t len = static_cast<uint32_t>(std::min<uint64_t>(
                {kPlain, rec.bytes.size() - at, static_cast<uint64_t>(slice - inSlice)}));
            Mecs_TaskAddBuf(t, 1, rec.bytes.data() + at, len);
            at += len;
            inSlice += len;
            if (inSlice == slice || at == rec.bytes.size()) {
                if (inSlice < slice) Mecs_TaskFillData(t, slice - inSlice);
                Mecs_TaskSendSliceInfo(t, nullptr);
                sent += slice;
                inSlice = 0;
            }
        }
        WaitSent(t);
        Mecs_TaskCloseAsync(t);
        expect += sent;
        payload += rec.bytes.size();
    }
    Finish(state, sink, before, expect, payload);
}

BENCHMARK(BM_StreamSlicer)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_ClientAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Cloud storage on for the alarm-recording business, as the client reads it.
bool SeedCloud() {
    stru_MECF_SUPPORT_ITEM item{};
    item.stCloud.uiPresent = 1;
    return Mecf_ParamSet_Cid(4242, "cp") == 0 &&
           Mecf_ParamSet_CloudAddr(MECF_KEYID_OWNER, "http://127.0.0.1:8080/cloud") == 0 &&
           Mecf_ServiceSupportPut(MECF_KEYID_OWNER, EN_MECF_SRV_CONTENT_CLOUD) == 0 &&
           Mecf_ParamSet_ServiceCloudFlag(MECF_KEYID_OWNER, 1) == 0 &&
           Mecf_SupportPut(MECF_KEYID_OWNER, "B_ALARMRECORD", 33, 1, 0) == 0 &&
           Mecf_SupportItemPut(MECF_KEYID_OWNER, 33, item) == 0;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    std::string tmpl = (std::filesystem::temp_directory_path() / "cbrd_slicer_XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    g_dir = tmpl;
    const std::string d = g_dir;
    const bool made = MecsTlsSinkMakeCerts(d);
    if (!made) {
        fprintf(stderr, "openssl could not make the test CA\n");
        return 1;
    }
    Cos_InetMgrInit();
    WorkModuleInit();  // as the SDK's start does: module pauses of their normal length
    iTrd_Ssl_SetCaFile((d + "/ca.pem").c_str());
    Cos_SetWorkPath(d.c_str());
    Mecf_SetThreadless(true);
    Mecf_Init(0, "COMPANY", "APP", nullptr);
    if (!SeedCloud()) {
        fprintf(stderr, "the configuration store could not be seeded\n");
        return 1;
    }
    const int ret = CosBenchRatioMain(
        argc, argv, {{"BM_StreamSlicer/iterations:2/real_time", "BM_ClientAlone/iterations:2/real_time", 0.9}});
    Mecs_Destroy();
    Mecs_ResStop();
    Mecf_Destroy();
    std::filesystem::remove_all(d);
    return ret;
}
