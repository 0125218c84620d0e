// cbbs_tool's commands of detection:
//   clock EPOCH | clock +SECONDS          the tool's clock (--manual): set, or moved on
//   pass N                                N loop passes of "PID_CBDT" (--manual), each after
//                                         one new picture of the camera when one is set
//   detect                                each plug-in: key, alarm id and type, state,
//                                         started, detect count, threshold, alarm count,
//                                         failed starts
//   camera synthetic|still|off            a 640x480 picture into camera 0's raw cache (stream 0):
//                                         flat gray with a 128x128 box moving across the upper
//                                         half, or without the box; off stops the pictures.
//                                         Without --manual a writer puts one every 100 ms.
#include "cbbs_tool_cbdt.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "cbdt.h"
#include "cbdt_int.h"
#include "cos_thread.h"
#include "itrd_json.h"
#include "medt_types.h"
#include "medt_vraw.h"

namespace {

constexpr uint32_t kW = 640, kH = 480, kBox = 128;
constexpr uint32_t kFrameMs = 100;

std::atomic<int64_t> g_clock{0};
std::atomic<uint32_t> g_manual{0};
int64_t ToolTime() { return g_clock.load(); }

enum class Cam { Off, Still, Synthetic };
std::mutex g_camMutex;  // the cache handle, the mode and the frame number
Cam g_cam = Cam::Off;
stru_MEDT_VRAW *g_raw = nullptr;
uint32_t g_frame = 0;
uint32_t g_stamp = 1000;
std::thread g_writer;
std::atomic<bool> g_writerStop{false};

void Emit(ITRD_JSON *o) {
    char *text = iTrd_Json_Print(o);
    std::printf("%s\n", text != nullptr ? text : "{}");
    std::fflush(stdout);
    iTrd_Json_Free(text);
    iTrd_Json_Delete(o);
}
void AddNum(ITRD_JSON *o, const char *n, double v) { iTrd_Json_AddItemToObject(o, n, iTrd_Json_CreateNumber(v)); }
ITRD_JSON *Answer(const std::string &cmd, uint32_t ret) {
    ITRD_JSON *o = iTrd_Json_CreateObject();
    iTrd_Json_AddItemToObject(o, "cmd", iTrd_Json_CreateString(cmd.c_str()));
    AddNum(o, "ret", ret);
    return o;
}

// One I420 picture: flat gray, the box (when moving) 16 px further each frame.
void WriteFrameLocked() {
    if (g_cam == Cam::Off || g_raw == nullptr) return;
    std::vector<uint8_t> pic(size_t{kW} * kH * 3 / 2, 128);
    std::memset(pic.data(), 100, size_t{kW} * kH);
    if (g_cam == Cam::Synthetic) {
        const uint32_t x = 16 * (g_frame % 32), y = 48;
        for (uint32_t r = y; r < y + kBox; ++r) std::memset(&pic[size_t{r} * kW + x], 130, kBox);
    }
    ++g_frame;
    g_stamp += kFrameMs;
    Medt_VRaw_WriteData(g_raw, pic.data(), static_cast<uint32_t>(pic.size()), g_stamp);
}

void WriterLoop() {
    while (!g_writerStop.load()) {
        {
            std::lock_guard<std::mutex> lock(g_camMutex);
            WriteFrameLocked();
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(kFrameMs));
    }
}

void StopWriter() {
    if (!g_writer.joinable()) return;
    g_writerStop = true;
    g_writer.join();
    g_writerStop = false;
}

uint32_t Camera(const std::string &mode) {
    const Cam want = mode == "synthetic" ? Cam::Synthetic : mode == "still" ? Cam::Still : Cam::Off;
    if (want == Cam::Off && mode != "off") return 2;
    {
        std::lock_guard<std::mutex> lock(g_camMutex);
        if (want != Cam::Off && g_raw == nullptr) {
            g_raw = Medt_VRaw_OpenWriteHandle(0, 0, kW, kH, MEDT_RAW_YUV);
            if (g_raw == nullptr) return 1;
        }
        g_cam = want;
        WriteFrameLocked();
    }
    if (g_manual.load() == 0 && want != Cam::Off && !g_writer.joinable()) g_writer = std::thread(WriterLoop);
    if (want == Cam::Off) StopWriter();
    return 0;
}

void Detect(const std::string &cmd) {
    uint64_t keys[64] = {};
    const uint32_t n = Cbdt_GetPlugKeys(keys, 64);
    ITRD_JSON *o = Answer(cmd, 0);
    ITRD_JSON *arr = iTrd_Json_CreateArray();
    for (uint32_t i = 0; i < n && i < 64; ++i) {
        stru_CBDT_PLUG_VIEW v{};
        if (Cbdt_GetPlugView(keys[i], &v) != 0) continue;
        ITRD_JSON *p = iTrd_Json_CreateObject();
        AddNum(p, "id", static_cast<double>(keys[i] >> 32));
        AddNum(p, "type", static_cast<double>(keys[i] & 0xFFFFFFFFu));
        AddNum(p, "state", v.uiState);
        AddNum(p, "started", v.uiStarted);
        AddNum(p, "detects", v.uiDetectCount);
        AddNum(p, "threshold", v.uiThreshold);
        AddNum(p, "alarm", v.uiAlarmCount);
        AddNum(p, "startFails", v.uiStartFailCount);
        iTrd_Json_AddItemToArray(arr, p);
    }
    iTrd_Json_AddItemToObject(o, "plugs", arr);
    AddNum(o, "passes", Cbdt_GetPassCount());
    Emit(o);
}

}  // namespace

void CbbsToolCbdtManual() {
    g_manual = 1;
    g_clock = Cos_Time();
    Cos_GetTimeFuns().pfunTime.store(&ToolTime);
    Cbdt_SetManual(1);
}

void CbbsToolCbdtDown() {
    StopWriter();
    std::lock_guard<std::mutex> lock(g_camMutex);
    g_cam = Cam::Off;
    if (g_raw != nullptr) Medt_VRaw_CloseWriteHandle(g_raw);
    g_raw = nullptr;
}

bool CbbsToolCbdtCmd(const std::string &cmd, std::istringstream &in) {
    if (cmd == "clock") {
        std::string v;
        in >> v;
        uint32_t ret = 2;
        if (g_manual.load() != 0 && !v.empty()) {
            const long long n = std::strtoll(v.c_str(), nullptr, 10);
            if (v[0] == '+' || v[0] == '-') g_clock += n;
            else g_clock = n;
            ret = 0;
        }
        ITRD_JSON *o = Answer(cmd, ret);
        AddNum(o, "now", static_cast<double>(Cos_Time()));
        Emit(o);
        return true;
    }
    if (cmd == "pass") {
        uint32_t n = 0;
        in >> n;
        uint32_t ret = g_manual.load() != 0 ? 0 : 2;
        for (uint32_t i = 0; i < n && ret == 0; ++i) {
            {
                std::lock_guard<std::mutex> lock(g_camMutex);
                WriteFrameLocked();
            }
            ret = Cbdt_RunPasses(1);
        }
        ITRD_JSON *o = Answer(cmd, ret);
        AddNum(o, "passes", Cbdt_GetPassCount());
        Emit(o);
        return true;
    }
    if (cmd == "detect") {
        Detect(cmd);
        return true;
    }
    if (cmd == "camera") {
        std::string mode;
        in >> mode;
        Emit(Answer(cmd, Camera(mode)));
        return true;
    }
    return false;
}
