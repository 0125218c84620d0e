// Demo of the record store as a module: starts it on a cache path (one
// recorder per base: a second demo on the same base is refused), feeds a
// synthetic camera (ffmpeg-made H.264 and AAC) into the real stream caches
// under a replaced clock, records one session over 20 s of frame time and
// stops. The run log lands under "<cache path>/log".
//
// usage: merd_demo CACHE_DIR [--fast]
//          frames are fed at their own pace (25 a second) with the store's
//          work-mode wait started as the SDK's start does; --fast feeds as
//          fast as the store keeps up (the manager held and stepped after
//          every frame). Prints "fed N" (video frames fed during the
//          session); exit status 0 when every step worked and no frame was
//          refused (the session reported none lost to a full disk).
//        merd_demo CACHE_DIR soak START SEED H264 AAC
//          two cameras from frame time START (epoch seconds) with sessions
//          and describes starting and stopping from the seed, until killed.
//        merd_demo CACHE_DIR record H264 AAC WIDTH HEIGHT RATE
//          one session of 6 s from the given pair (video of that size, AAC
//          at that sample rate), with the manager held and stepped after
//          every frame, so that every frame is recorded; prints
//          "recording EVENT_ID DATA_POS" once the session has stopped.
#include <cstdio>
#include <string>
#include <vector>

#include "cos_log.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "mecf.h"
#include "merd.h"
#include "merd_data.h"
#include "merd_mgr.h"
#include "merd_test_util.h"

namespace {

constexpr uint32_t kFrameMs = 40;        // 25 frames a second
constexpr uint32_t kSessionMs = 20000;   // frame time of the session
constexpr uint32_t kSettleMs = 300;      // real time the paced run leaves the store to catch up
constexpr uint32_t kRecordMs = 6000;     // frame time of the record mode's session
constexpr uint32_t kAacFrame = 1024;     // samples of one AAC frame
constexpr uint32_t kPreRecordS = 2;      // the session records from the first frame fed

std::atomic<int64_t> g_now{0};
int64_t Now() { return g_now.load(); }
std::atomic<uint32_t> g_calls{0};
std::atomic<uint32_t> g_lost{0};  // reports of frames not recorded
stru_CBRD_EVENT_INF g_stopped{};  // the session's event as its stop reported it
void OnStatus(uint32_t status, uint32_t, stru_CBRD_EVENT_INF *inf, void *) {
    if (status == MERD_STATUS_NOT_RECORDING) g_lost++;
    if (status == MERD_STATUS_STARTED || status == MERD_STATUS_STOPPED) g_calls++;
    if (status == MERD_STATUS_STOPPED) g_stopped = *inf;
    COS_LOG_INFO(MERD_LOGSTR, "demo callback status:%u eid:%llu", status,
                 static_cast<unsigned long long>(inf->ullEventId));
}
uint8_t g_jpeg[] = {0xFF, 0xD8, 0xFF, 0xD9};
int32_t Jpeg(int32_t, int32_t, uint32_t, uint8_t **out, uint32_t *len) {
    *out = g_jpeg;
    *len = sizeof(g_jpeg);
    return 0;
}

int Fail(const char *what) {
    fprintf(stderr, "merd_demo: %s\n", what);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    const bool soak = argc == 7 && std::string(argv[2]) == "soak";
    const bool record = argc == 8 && std::string(argv[2]) == "record";
    const bool fast = argc == 3 && std::string(argv[2]) == "--fast";
    if (argc != 2 && !soak && !record && !fast) {
        return Fail("usage: merd_demo CACHE_DIR [--fast | soak START SEED H264 AAC | record H264 AAC WIDTH HEIGHT RATE]");
    }
    const bool stepped = record || fast;
    const uint32_t width = record ? static_cast<uint32_t>(std::stoul(argv[5])) : 320;
    const uint32_t height = record ? static_cast<uint32_t>(std::stoul(argv[6])) : 240;
    const uint32_t rate = record ? static_cast<uint32_t>(std::stoul(argv[7])) : 44100;
    const std::string cache = argv[1];
    CosSlot clock(Cos_GetTimeFuns().pfunTime, &Now);
    g_now = soak ? std::stoll(argv[3]) : 1717408800;  // 2024-06-03 10:00 UTC
    const uint32_t cams = soak ? 2 : 1;
    if (Cos_SetCachePath(cache.c_str()) != 0 || Cos_SetWorkPath(cache.c_str()) != 0) return Fail("paths");
    if (Cos_LogInit() != 0 || Cos_MemInit() != 0 || WorkModuleInit() != 0 || Medt_Init() != 0 ||
        Merd_Data_Init() != 0)
        return Fail("init");
    if (Mecf_Init(0, "COMPANY", "APP", nullptr) != 0 || Mecf_ParamSet_CamCount(cams) != 0) return Fail("configuration");
    for (uint32_t c = 0; c < cams; c++)
        if (Mecf_ParamSet_CamStreamCount(c, 1) != 0) return Fail("configuration");
    Medt_Set_JpegFun(&Jpeg);
    // A killed run leaves no temporary media behind: the soak reads the
    // parent's files.
    const std::string h264 = soak ? argv[5] : record ? argv[3] : MedtH264File(320, 240, 250);
    const std::string adts = soak ? argv[6] : record ? argv[4] : MerdAacFile();
    const std::vector<MedtFrame> frames = MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(h264));
    auto aac = mp4test::SplitAdts(CosReadFile<std::vector<uint8_t>>(adts));
    if (frames.empty() || aac.empty()) return Fail("media");
    std::vector<stru_MEDT_VWRITE_CHANNEL *> v(cams);
    std::vector<stru_MEDT_AWRITE_CHANNEL *> a(cams);
    for (uint32_t c = 0; c < cams; c++) {
        v[c] = Medt_VStream_OpenWriteChannel(c, 0, MEDT_VIDEO_H264);
        a[c] = Medt_AStream_OpenWriteChannel(c, MEDT_AUDIO_AAC);
        if (v[c] == nullptr || a[c] == nullptr || Medt_VStream_SetParameter(v[c], width, height, MEDT_VIDEO_H264) != 0 ||
            Medt_AStream_SetParameter(a[c], rate, 1, 16, MEDT_AUDIO_AAC) != 0)
            return Fail("caches");
        Medt_VStream_SetPreRecord(static_cast<int32_t>(c), 0, kPreRecordS);
        Medt_AStream_SetPreRecord(static_cast<int32_t>(c), kPreRecordS);
    }
    const uint32_t started = Merd_Start(cache.c_str());
    if (started == MERD_START_BUSY) return Fail(("base " + cache + " is in use by another recorder").c_str());
    if (started != 0) return Fail("store start");
    const int64_t start = g_now.load();
    uint32_t at = 0;
    uint32_t aacIdx = 0;
    auto tick = [&](uint32_t t) {
        g_now = start + t / 1000;
        const MedtFrame &f = frames[(t / kFrameMs) % frames.size()];
        for (uint32_t c = 0; c < cams; c++)
            Medt_VStream_WriteBitStream(v[c], MEDT_SRC_APP, const_cast<uint8_t *>(f.data.data()),
                                        static_cast<uint32_t>(f.data.size()), t, f.idr ? 1 : 0);
        for (; at <= t; at = static_cast<uint32_t>(uint64_t(++aacIdx) * kAacFrame * 1000 / rate)) {
            auto &s = aac[aacIdx % aac.size()];
            for (uint32_t c = 0; c < cams; c++)
                Medt_AStream_WriteBitStream(a[c], s.data(), static_cast<uint32_t>(s.size()), at);
        }
        if (!stepped) {
            Cos_Sleep(kFrameMs);
            return;
        }
        stru_MERD_MGR *mgr = Merd_MgrGet();
        for (int i = 0; mgr != nullptr && i < 20 && Merd_MgrPass(mgr) > 0; i++) {
        }
    };
    if (soak) {
        // Sessions of both cameras start and stop at seeded frame counts;
        // runs until the parent kills it.
        uint32_t seed = static_cast<uint32_t>(std::stoul(argv[4]));
        auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) % 100; };
        uint32_t open[2] = {0, 0};
        for (uint32_t t = 0;; t += kFrameMs) {
            tick(t);
            const uint32_t r = next();
            const uint32_t c = r % 2;
            if (r < 4 && open[c] == 0) open[c] = Merd_SessionStart(c, 0, c == 0 ? 2 : 8, 2, 0, 0, nullptr, nullptr, nullptr);
            else if (r >= 96 && open[c] != 0 && Merd_SessionStop(open[c]) == 0) open[c] = 0;
            else if (r == 50) Merd_AddDescribe(1, 0, 0, 600, 1, 2, 0, "slice");
        }
    }
    // The stepped modes step the manager themselves.
    if (stepped) Merd_MgrHold(true);
    // A pre-record reads the caches from their start: the first frame fed
    // is the first recorded.
    const uint32_t id = Merd_SessionStart(0, 0, 2, kPreRecordS, 0, 0, nullptr, nullptr, &OnStatus);
    if (id == 0) return Fail("session start");
    uint32_t t = 0;
    uint32_t fed = 0;
    for (; t < (record ? kRecordMs : kSessionMs); t += kFrameMs, fed++) tick(t);
    if (!stepped) Cos_Sleep(kSettleMs);
    Merd_SessionStop(id);
    // The stop comes with the next frame.
    for (int i = 0; i < 100 && g_calls.load() < 2; i++, t += kFrameMs) tick(t);
    const uint32_t stop = Merd_Stop();
    Merd_MgrHold(false);
    if (!record) printf("fed %u\n", fed);
    if (record && g_calls.load() == 2) {
        printf("recording %llu %llu\n", static_cast<unsigned long long>(g_stopped.ullEventId),
               static_cast<unsigned long long>(g_stopped.ullDataPos));
    }
    Medt_VStream_CloseWriteChannel(v[0]);
    Medt_AStream_CloseWriteChannel(a[0]);
    Mecf_Destroy();
    Merd_Data_Destory();
    Medt_Destroy();
    Cos_WorkModuleDeInit();
    Cos_LogDeInit();
    if (g_lost.load() != 0) return Fail("frames were not recorded (disk full)");
    return stop == 0 && g_calls.load() == 2 ? 0 : Fail("stop or callbacks");
}
