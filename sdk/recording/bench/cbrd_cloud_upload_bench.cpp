// Cost of uploading a recorded alarm event: BM_CloudEventUpload records a
// 64 MiB 1280x720 event into the store (synthetic 120 kB key frames each
// second, 60 kB frames between, on tmpfs) and uploads it through a cloud
// file node: its pending day-file record, the local reader by name, the
// stream slicer (1280x720 slices) and the real cloud-storage client, to the
// loopback TLS sink of the slicer's benchmark. The node's steps run back to
// back on the benchmark thread (the manager thread's 10 ms pause between
// steps paces a node by design and is left out). BM_CloudClientAlone adds
// the same record packets, read once, straight to one upload task of the
// client, ending a slice where the next packet would not fit. Both report
// MB/s (bytes of packets) and "cpu_ms_per_MB" (process CPU); the program
// ends with the throughput ratio (target at least 0.8). The cloud API posts
// are answered in-process by the client's test stand-ins.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "cbrd.h"
#include "cbrd_int.h"
#include "cbrd_cloud.h"
#include "cbrd_cloud_slice.h"
#include "cos_bench_ratio.h"
#include "cos_inetmgr.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "cos_run_tool.h"
#include "cos_slot.h"
#include "cos_thread.h"
#include "itrd_ssl.h"
#include "mecf.h"
#include "mecf_int.h"
#include "mecs.h"
#include "mecs_fake_net.h"
#include "mecs_int.h"
#include "mecs_tls_sink.h"
#include "medt.h"
#include "medt_hook.h"
#include "medt_vstream.h"
#include "mefc_lcr.h"
#include "merd.h"
#include "merd_data.h"
#include "merd_mgr.h"

namespace {

constexpr uint64_t kTotal = 64ull << 20;
constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr uint32_t kKeyBytes = 120000;
constexpr uint32_t kFrameBytes = 60000;
constexpr uint32_t kFps = 25;
constexpr uint32_t kPacketMax = 1504;  // what the node reads at once
std::string g_dir;

std::atomic<int64_t> g_now{1717408800};  // 2024-06-03 10:00 UTC, follows the frame time
int64_t Now() { return g_now.load(); }

double CpuSeconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + ts.tv_nsec / 1e9;
}

MecsTlsSink &Sink() {
    static MecsTlsSink sink(g_dir);
    return sink;
}

std::vector<uint8_t> Frame(uint32_t len, bool key) {
    std::vector<uint8_t> f(len, 0x55);
    f[0] = f[1] = f[2] = 0;
    f[3] = 1;
    f[4] = key ? 0x65 : 0x41;
    return f;
}

// The recorded event: its name, start pair, length and packets as read back.
struct Event {
    std::string name;
    uint32_t time = 0, stamp = 0, seconds = 0;
    int64_t eventTime = 0;
    std::vector<uint8_t> bytes;
    std::vector<std::pair<uint32_t, uint32_t>> packets;  // offset, length
    bool ok = false;
};

stru_CBRD_EVENT_INF g_started{};
std::atomic<int> g_status{0};
void OnStatus(uint32_t uiStatus, uint32_t, stru_CBRD_EVENT_INF *pstInf, void *) {
    if (uiStatus == MERD_STATUS_STARTED && pstInf != nullptr) g_started = *pstInf;
    g_status.store(static_cast<int>(uiStatus));
}

Event Why(Event ev, const char *what) {
    fprintf(stderr, "recording the event failed: %s\n", what);
    return ev;
}

Event Record() {
    Event ev;
    stru_MEDT_VWRITE_CHANNEL *v = Medt_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
    if (v == nullptr || Medt_VStream_SetParameter(v, kWidth, kHeight, MEDT_VIDEO_H264) != 0) return Why(ev, "channel");
    Merd_MgrHold(true);
    if (Merd_Start(Cos_GetCachePath()) != 0 || Merd_MgrGet() == nullptr) return Why(ev, "store start");
    uint64_t eid = 0;
    const std::vector<uint8_t> key = Frame(kKeyBytes, true), inter = Frame(kFrameBytes, false);
    const int64_t start = g_now.load();
    uint32_t t = 0, session = 0;
    uint64_t fed = 0;
    auto tick = [&] {
        const bool k = (t / 40) % kFps == 0;
        g_now = start + t / 1000;
        const std::vector<uint8_t> &f = k ? key : inter;
        Medt_VStream_WriteBitStream(v, MEDT_SRC_APP, const_cast<uint8_t *>(f.data()), static_cast<uint32_t>(f.size()),
                                    t, k ? 1 : 0);
        t += 40;
        for (int i = 0; i < 50 && Merd_MgrPass(Merd_MgrGet()) > 0; i++) {
        }
        return f.size();
    };
    for (uint32_t i = 0; i < kFps; i++) tick();  // a second in the cache first
    session = Merd_SessionStart(0, 0, EN_CBRD_RECORD_TYPE_ALARM, 0, 3600, 0, &eid, nullptr, &OnStatus);
    if (session == 0) return Why(ev, "session start");
    // A little more than 64 MiB fed: the event starts at a key frame.
    while (fed < kTotal + (4u << 20) || g_status.load() != static_cast<int>(MERD_STATUS_STARTED)) fed += tick();
    Merd_SessionStop(session);
    for (int i = 0; i < 200 && g_status.load() != static_cast<int>(MERD_STATUS_STOPPED); i++) tick();
    Merd_MgrHold(false);
    if (g_status.load() != static_cast<int>(MERD_STATUS_STOPPED)) return Why(ev, "session stop");
    // The store stopped closes the data file (its end found by the
    // readers); the tree stays open for reading.
    if (Merd_Stop() != 0 || Merd_StartRead(Cos_GetCachePath()) != 0) return Why(ev, "store reopen");
    char name[CBRD_NAME_LEN] = {};
    Cbrd_EventInfToName(&g_started, name, sizeof(name));
    ev.name = name;
    Merd_RdTsToDataTs(g_started.ullStartTs, &ev.time, &ev.stamp);
    ev.eventTime = g_started.uiStartTime;
    ev.seconds = t / 1000 + 2;
    // The packets as the node reads them.
    const uint32_t reader = Mefc_LCR_OpenPrivateFileByName(0, 2, name);
    if (reader == 0) return Why(ev, "reader open");
    std::vector<uint8_t> buf(kPacketMax + 32);
    int32_t last = 0;
    for (int idle = 0; idle < 100000;) {
        uint32_t kind = 0, head = 0, pos = 0, nal = 0;
        const int32_t got = Mefc_LCR_ReadPrivatePackect(reader, buf.data(), kPacketMax, &kind, &head, &pos, &nal);
        last = got;
        if (got < 0) {
            ev.ok = got == -2;
            break;
        }
        if (got == 0) {
            idle++;
            continue;
        }
        ev.packets.emplace_back(static_cast<uint32_t>(ev.bytes.size()), static_cast<uint32_t>(got));
        ev.bytes.insert(ev.bytes.end(), buf.begin(), buf.begin() + got);
    }
    Mefc_LCR_CloseFile(reader);
    ev.ok = ev.ok && ev.bytes.size() >= kTotal;
    if (!ev.ok) fprintf(stderr, "read back %zu bytes of %s, last read %d\n", ev.bytes.size(), name, last);
    return ev;
}

const Event &Ev() {
    static Event ev = Record();
    return ev;
}

void Report(benchmark::State &state, MecsTlsSink &sink, uint64_t before, uint64_t expect, uint64_t payload,
            double cpu) {
    if (sink.Count() - before != expect) state.SkipWithError("the sink did not receive every byte");
    state.SetBytesProcessed(static_cast<int64_t>(payload));
    state.counters["cpu_ms_per_MB"] = payload > 0 ? cpu * 1000.0 / (static_cast<double>(payload) / 1e6) : 0.0;
}

void BM_CloudEventUpload(benchmark::State &state) {
    MecsTlsSink &sink = Sink();
    MecsTlsSinkAnswerUris(sink);
    const Event &ev = Ev();
    if (!ev.ok) {
        state.SkipWithError("the event could not be recorded and read back");
        return;
    }
    const uint64_t before = sink.Count();
    uint64_t expect = 0, payload = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = CpuSeconds();
        stru_CBRD_CLOUD_EVENT rec{};
        std::memcpy(rec.aucName, ev.name.data(), std::min<size_t>(ev.name.size(), sizeof(rec.aucName)));
        rec.ullEventTime = static_cast<uint64_t>(ev.eventTime);
        rec.uiStartTime = ev.time;
        rec.uiStartStamp = ev.stamp;
        rec.uiDuration = ev.seconds;
        rec.ucType = EN_CBRD_RECORD_TYPE_ALARM;
        rec.ucState = EN_CBRD_CLOUD_EVENT_PENDING;
        if (Cbrd_Cloud_AddEvent(&rec, 0) != 0) {
            state.SkipWithError("no day-file record");
            return;
        }
        stru_CBRD_CLOUD_NODE *node = Cbrd_CloudCreateFileNode(0, 0, Now());
        if (node == nullptr) {
            state.SkipWithError("no file node");
            return;
        }
        bool opened = false;
        for (;;) {
            const int32_t r = Cbrd_CloudFileProc(node);
            size_t tasks = 0;
            {
                std::lock_guard<std::recursive_mutex> lock(node->stTaskMutex);
                tasks = node->vTasks.size();
            }
            opened = opened || tasks > 0;
            if (opened && tasks == 0 && Cbrd_StreamNeedWaitSend(node->hStream) == 0) break;
            if (r < 0) usleep(200);
        }
        expect += Cbrd_StreamGetSendLen(node->hStream);
        payload += ev.bytes.size();
        Cbrd_CloudDestroyNode(node);
        cpu += CpuSeconds() - c0;
    }
    Report(state, sink, before, expect, payload, cpu);
}

void BM_CloudClientAlone(benchmark::State &state) {
    MecsTlsSink &sink = Sink();
    MecsTlsSinkAnswerUris(sink);
    const Event &ev = Ev();
    if (!ev.ok) {
        state.SkipWithError("the event could not be recorded and read back");
        return;
    }
    const uint32_t slice = Cbrd_StreamCalcSliceSize(kWidth, kHeight);
    const uint64_t before = sink.Count();
    uint64_t expect = 0, payload = 0;
    double cpu = 0;
    for (auto _ : state) {
        const double c0 = CpuSeconds();
        MECS_TASK t = Mecs_TaskOpen(33, 0, 2, slice, nullptr, nullptr);
        if (t == nullptr) {
            state.SkipWithError("no upload task");
            return;
        }
        uint32_t inSlice = 0;
        for (const auto &[off, len] : ev.packets) {
            if (inSlice + len > slice) {
                Mecs_TaskFillData(t, slice - inSlice);
                Mecs_TaskSendSliceInfo(t, nullptr);
                expect += slice;
                inSlice = 0;
            }
            Mecs_TaskAddBuf(t, 1, ev.bytes.data() + off, len);
            inSlice += len;
        }
        Mecs_TaskFillData(t, slice - inSlice);
        Mecs_TaskSendSliceInfo(t, nullptr);
        expect += slice;
        while (Mecs_TaskIsBusy(t) != 0) usleep(200);
        Mecs_TaskCloseAsync(t);
        payload += ev.bytes.size();
        cpu += CpuSeconds() - c0;
    }
    Report(state, sink, before, expect, payload, cpu);
}

BENCHMARK(BM_CloudEventUpload)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);
BENCHMARK(BM_CloudClientAlone)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(2);

// Cloud storage on for the alarm-recording business, as the client reads it.
bool SeedCloud() {
    stru_MECF_SUPPORT_ITEM item{};
    item.stCloud.uiPresent = 1;
    return Mecf_ParamSet_CamCount(1) == 0 && Mecf_ParamSet_CamStreamCount(0, 1) == 0 &&
           Mecf_ParamSet_StorageMode(2) == 0 && Mecf_ParamSet_Cid(4242, "cp") == 0 &&
           Mecf_ParamSet_CloudAddr(MECF_KEYID_OWNER, "http://127.0.0.1:8080/cloud") == 0 &&
           Mecf_ServiceSupportPut(MECF_KEYID_OWNER, EN_MECF_SRV_CONTENT_CLOUD) == 0 &&
           Mecf_ParamSet_ServiceCloudFlag(MECF_KEYID_OWNER, 1) == 0 &&
           Mecf_SupportPut(MECF_KEYID_OWNER, "B_ALARMRECORD", 33, 1, 0) == 0 &&
           Mecf_SupportItemPut(MECF_KEYID_OWNER, 33, item) == 0;
}

uint8_t g_jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
int32_t Jpeg(int32_t, int32_t, uint32_t, uint8_t **out, uint32_t *len) {
    *out = g_jpeg;
    *len = sizeof(g_jpeg);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    // tmpfs: the recording's writes and reads are not the cost measured.
    std::string tmpl = "/dev/shm/cbrd_cloud_upload_XXXXXX";
    if (mkdtemp(tmpl.data()) == nullptr) return 1;
    g_dir = tmpl;
    const std::string d = g_dir;
    const bool made = MecsTlsSinkMakeCerts(d);
    if (!made) {
        fprintf(stderr, "openssl could not make the test CA\n");
        return 1;
    }
    CosSlot<int64_t (*)()> clock(Cos_GetTimeFuns().pfunTime, &Now);
    Cos_MemInit();
    Cos_InetMgrInit();
    WorkModuleInit();  // as the SDK's start does: module pauses of their normal length
    iTrd_Ssl_SetCaFile((d + "/ca.pem").c_str());
    std::filesystem::create_directories(d + "/work");
    std::filesystem::create_directories(d + "/cache");
    Cos_SetWorkPath((d + "/work").c_str());
    Cos_SetCachePath((d + "/cache").c_str());
    Medt_Init();
    Medt_Set_JpegFun(&Jpeg);
    Merd_Data_Init();
    Mefc_LCR_Init();
    Mecf_SetThreadless(true);
    Mecf_Init(0, "COMPANY", "APP", nullptr);
    if (!SeedCloud()) {
        fprintf(stderr, "the configuration store could not be seeded\n");
        return 1;
    }
    // The module set up but not started: the local reader finds recordings
    // by name through it; no cloud manager thread competes for the node.
    Cbrd_Init();
    const int ret = CosBenchRatioMain(
        argc, argv,
        {{"BM_CloudEventUpload/iterations:2/real_time", "BM_CloudClientAlone/iterations:2/real_time", 0.8}});
    Cbrd_Destroy();
    Merd_StopRead();
    Mecs_Destroy();
    Mecs_ResStop();
    Mefc_LCR_Destory();
    Merd_Data_Destory();
    Medt_Destroy();
    Mecf_Destroy();
    std::filesystem::remove_all(d);
    return ret;
}
