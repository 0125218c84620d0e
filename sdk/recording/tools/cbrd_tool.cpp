// cbrd_tool: runs the recording module on a fresh base from the command
// line: the OS layer, the media caches, the recording store and Cbrd, with
// the business settings stores seeded and a stand-in of the object
// interface that keeps the module's messages.
//
//   cbrd_tool --work DIR --cache DIR [--manual 1] [--cams N] [--size WxH]
//             [--cid N] [--cloud-addr URL] [--ca-file PEM] [--body-key K]
//             [--storage-mode M] [--cloud-pause-ms N]
//             [--role streamer [--local-ip IP] [tras_tool's settings flags]]
//             [--jpeg FILE]
//
// Storage mode 2 (default) records into the store; 1 records nothing and
// sends alarms with the cloud bit straight from the caches to the cloud.
//
// With --role streamer the transport runs as a streamer with the peer
// command module on its command channel (cbrd_tool_streamer.h): viewers'
// requests reach the module through it and its replies go back on the
// command channel ("replies" then stays empty). Its own CID prints as
// {"event":"regcid","cid"}; "peer CID" answers the peer's best slot type.
// --cid keeps its meaning here; the settings flags' --cid is not taken.
// The cache folder is the recording base ("record" under it) and holds the
// run log ("log/"). One command a line on standard input, one JSON line per
// answer. Commands:
//   feed H264 AAC [CAM]     media to feed a camera (all cameras without CAM)
//   run MS                  MS of frame time fed to every camera with media:
//                           manual mode steps the store's manager after each
//                           frame (so no frame waits in a cache); otherwise
//                           frames go at their own pace (25 a second)
//   clock S                 manual mode: the clock reads S (epoch seconds),
//                           then follows the frame time fed
//   pass N                  manual mode: N passes of the recording manager
//                           (the first after a start also moves the older
//                           recording layouts into the store, as the
//                           manager thread does)
//   schedule CAM all-day|none|START STOP [WEEK]   timing schedule of a camera
//   alarmflags RECORD CLOUD the alarm-record flags
//   alarm CAM [STREAM]      a detection alarm (message 7 -> 4)
//   alarmnow CAM [STREAM]   the same, handled by the module before the answer
//   custom start|stop CAM   a custom recording
//   select CAM SIGN [describe]   the camera's events (or describes) of a sign
//   read NAME FILE          the recording read by name through the local
//                           reader, its video written to FILE as H.264
//   notices                 the module's messages to module 3 since the last
//   filelist ID CAM TYPE SIZE INDEX START STOP   a viewer's record list as the
//                           command module posts it (message 1 from module
//                           6; START and STOP epoch seconds)
//   filedel ID TYPE NAME [START STOP]   a viewer's deletion (message 2): by
//                           name, or by time with NAME "-"
//   replies                 the replies sent on the command channel since
//                           the last, as texts (each sent with its NUL)
//   cloud                   the records of the cloud event day files: name,
//                           eid, state (0 pending, 1 uploading, 2 done)
//   refuseslice N           the next N slice informations of the cloud
//                           uploads are refused by the client (the slicer breaks)
//   stop, start             the module (direct-run 1001, 1000 from module 0)
//   shortvideo MODE S       short video on (mode 1 interval, 2 motion; S
//                           seconds), or off with "shortvideo off"
//   svpass N                manual mode: N passes of the short-video task
//                           manager at the clock (its pauses skipped)
//   svstart, svstop         the short-video module (direct-run 1000, 1001
//                           from module 0): its own thread "Cbsv[SHORTVIDEO]"
//   cloudready TYPE         up to 60 s for the cloud client's pool of events
//                           of TYPE (made when missing) to hold one
//   quit
// With --cloud-addr the cloud-storage client runs (the HTTP client, its
// resource manager) against that address, trusting --ca-file, with the
// service's cloud flag on and cloud support listed for the alarm-recording
// business: recorded alarm events with the alarm cloud flag are uploaded.
// --jpeg: the camera's snapshot (event icons, day pictures) is that file.
// --cloud-pause-ms N: the cloud manager's pauses between its
// steps (one frame a step) last at most N ms, so that a test uploads an
// event in seconds rather than at the manager's own pace.
#include <sys/prctl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cbrd_bus_seed.h"
#include "cbrd_cloud.h"
#include "cbrd_cloud_ready.h"
#include "cbrd_cloud_event_file.h"
#include "cbrd_int.h"
#include "cbrd_tool_streamer.h"
#include "cbsv.h"
#include "cbsv_cfg.h"
#include "cos_pid.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "cos_sys.h"
#include "itrd_json.h"
#include "itrd_ssl.h"
#include "mecf.h"
#include "mecf_int.h"
#include "mecs.h"
#include "mecs_int.h"
#include "mefc_lcr.h"
#include "merd_data.h"
#include "merd_mgr.h"
#include "merd_select.h"
#include "merd_test_util.h"
#include "tras_http.h"

namespace {

constexpr uint32_t kFrameMs = 40;      // 25 frames a second
constexpr uint32_t kAacFrame = 1024;   // samples of an AAC frame
constexpr uint32_t kAacRate = 44100;
constexpr uint32_t kPreRecordS = 10;   // what the caches keep for alarm pre-records
constexpr uint32_t kMaxCams = 8;
constexpr uint32_t kReadGuard = 2000000;  // reads of one recording before giving up

std::atomic<int64_t> g_now{0};
int64_t Now() { return g_now.load(); }

// Manual mode: the manager's 200 ms pause is skipped on the tool's own
// thread (its passes are the commands), other threads sleep as usual.
thread_local bool tl_noPause = false;
uint32_t (*g_sleep)(uint32_t) = nullptr;
// --cloud-pause-ms: the cloud manager's pauses are cut to this (0: as they are).
uint32_t g_cloudPauseMs = 0;
bool OnCloudManager() {
    char name[16] = {};
    prctl(PR_GET_NAME, name, 0, 0, 0);
    return std::strcmp(name, "Cbrd_CloudMgr") == 0;
}
uint32_t Sleep(uint32_t ms) {
    if (tl_noPause) return 0;
    if (g_cloudPauseMs != 0 && ms > g_cloudPauseMs && OnCloudManager()) ms = g_cloudPauseMs;
    return g_sleep(ms);
}

struct JsonDel {
    void operator()(ITRD_JSON *j) const { iTrd_Json_Delete(j); }
};
using Json = std::unique_ptr<ITRD_JSON, JsonDel>;

void Emit(ITRD_JSON *obj) {
    char *text = iTrd_Json_Print(obj);
    std::printf("%s\n", text ? text : "{}");
    std::fflush(stdout);
    iTrd_Json_Free(text);
}
void AddNum(ITRD_JSON *o, const char *k, double v) { iTrd_Json_AddItemToObject(o, k, iTrd_Json_CreateNumber(v)); }
void AddStr(ITRD_JSON *o, const char *k, const std::string &v) {
    iTrd_Json_AddItemToObject(o, k, iTrd_Json_CreateString(v.c_str()));
}
Json Answer(const std::string &cmd, uint32_t ret) {
    Json o(iTrd_Json_CreateObject());
    AddStr(o.get(), "cmd", cmd);
    AddNum(o.get(), "ret", ret);
    return o;
}

// The command channel's stand-in: the replies to viewers, as texts.
std::mutex g_rspMu;
std::vector<std::string> g_rsp;
uint32_t CmdSend(uint64_t, const uint8_t *data, uint32_t *len, uint64_t) {
    if (data == nullptr || len == nullptr || *len == 0 || data[*len - 1] != 0) return 1;  // text and NUL
    std::lock_guard<std::mutex> lock(g_rspMu);
    g_rsp.emplace_back(reinterpret_cast<const char *>(data), *len - 1);
    return 0;
}

// Module 3's stand-in: the module's messages as "ID k=v ..." lines.
std::mutex g_saMu;
std::vector<std::string> g_sa;
uint32_t SaSend(stru_COS_MSG *msg) {
    std::string line = std::to_string(msg->uiMsgId);
    stru_COS_LIST_ITER it{};
    for (auto *v = static_cast<stru_COS_MSG_VAL *>(Cos_ListLoopHead(&msg->stValList, &it)); v != nullptr;
         v = static_cast<stru_COS_MSG_VAL *>(Cos_ListLoopNext(&msg->stValList, &it)))
        line += " " + std::to_string(v->uiKey) + "=" + std::to_string(v->unValue.uiValue);
    {
        std::lock_guard<std::mutex> lock(g_saMu);
        g_sa.push_back(line);
    }
    Cos_MsgFree(msg);
    return 0;
}

std::vector<uint8_t> g_jpeg = {0xFF, 0xD8, 0xFF, 0xD9};
int32_t Jpeg(int32_t, int32_t, uint32_t, uint8_t **out, uint32_t *len) {
    *out = g_jpeg.data();
    *len = static_cast<uint32_t>(g_jpeg.size());
    return 0;
}

struct Options {
    std::string work = "/tmp/cbrd_tool_work";
    std::string cache = "/tmp/cbrd_tool_cache";
    bool manual = false;
    uint32_t cams = 1;
    uint32_t width = 640;
    uint32_t height = 480;
    uint64_t cid = 4242;
    uint64_t viewer = 2002;  // the peer whose list and deletion requests come in
    std::string cloudAddr, caFile, bodyKey;
    uint32_t storageMode = 2;
    std::string jpeg;
    uint32_t cloudPauseMs = 0;
};

bool ParseArgs(int argc, char **argv, Options &o) {
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        const char *v = argv[i + 1];
        if (a == "--work") o.work = v;
        else if (a == "--cache") o.cache = v;
        else if (a == "--manual") o.manual = std::atoi(v) != 0;
        else if (a == "--cams") o.cams = static_cast<uint32_t>(std::atoi(v));
        else if (a == "--size") {
            if (std::sscanf(v, "%ux%u", &o.width, &o.height) != 2) return false;
        } else if (a == "--cid") o.cid = std::strtoull(v, nullptr, 10);
        else if (a == "--cloud-addr") o.cloudAddr = v;
        else if (a == "--ca-file") o.caFile = v;
        else if (a == "--body-key") o.bodyKey = v;
        else if (a == "--storage-mode") o.storageMode = static_cast<uint32_t>(std::atoi(v));
        else if (a == "--jpeg") o.jpeg = v;
        else if (a == "--cloud-pause-ms") o.cloudPauseMs = static_cast<uint32_t>(std::atoi(v));
        else if (!CbrdToolStreamerFlag(a, v)) return false;
    }
    return argc % 2 == 1 && o.cams >= 1 && o.cams <= kMaxCams;
}

struct Camera {
    stru_MEDT_VWRITE_CHANNEL *video = nullptr;
    stru_MEDT_AWRITE_CHANNEL *audio = nullptr;
    std::vector<MedtFrame> frames;
    std::vector<std::vector<uint8_t>> aac;
    uint32_t next = 0;      // next video frame index
    uint32_t aacNext = 0;   // next AAC frame index
};

class Tool {
public:
    explicit Tool(const Options &o) : opt_(o), cams_(o.cams) {}

    bool Open() {
        for (uint32_t c = 0; c < opt_.cams; c++) {
            Camera &cam = cams_[c];
            cam.video = Medt_VStream_OpenWriteChannel(c, 0, MEDT_VIDEO_H264);
            cam.audio = Medt_AStream_OpenWriteChannel(c, MEDT_AUDIO_AAC);
            if (cam.video == nullptr || cam.audio == nullptr ||
                Medt_VStream_SetParameter(cam.video, opt_.width, opt_.height, MEDT_VIDEO_H264) != 0 ||
                Medt_AStream_SetParameter(cam.audio, kAacRate, 1, 16, MEDT_AUDIO_AAC) != 0)
                return false;
            Medt_VStream_SetPreRecord(static_cast<int32_t>(c), 0, kPreRecordS);
            Medt_AStream_SetPreRecord(static_cast<int32_t>(c), kPreRecordS);
        }
        return true;
    }
    void Close() {
        for (Camera &cam : cams_) {
            Medt_VStream_CloseWriteChannel(cam.video);
            Medt_AStream_CloseWriteChannel(cam.audio);
        }
    }

    void Run(const std::string &line) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd.empty()) return;
        if (cmd == "feed") Feed(cmd, in);
        else if (cmd == "run") RunFrames(cmd, in);
        else if (cmd == "clock") Clock(cmd, in);
        else if (cmd == "pass") Pass(cmd, in);
        else if (cmd == "schedule") Schedule(cmd, in);
        else if (cmd == "alarmflags") {
            uint32_t record = 0, cloud = 0;
            in >> record >> cloud;
            cbrdseed::SetAlarmFlags(record, cloud);
            cbrdseed::FireAlarm(MECF_KEYID_OWNER);
            Emit(Answer(cmd, 0).get());
        } else if (cmd == "alarm" || cmd == "alarmnow") Alarm(cmd, in);
        else if (cmd == "custom") Custom(cmd, in);
        else if (cmd == "select") Select(cmd, in);
        else if (cmd == "read") Read(cmd, in);
        else if (cmd == "notices") Notices(cmd);
        else if (cmd == "filelist" || cmd == "filedel") ViewerRequest(cmd, in);
        else if (cmd == "replies") Replies(cmd);
        else if (cmd == "cloud") CloudRecords(cmd);
        else if (cmd == "refuseslice") RefuseSlices(cmd, in);
        else if (cmd == "cloudready") CloudReady(cmd, in);
        else if (cmd == "shortvideo" || cmd == "svpass" || cmd == "svstart" || cmd == "svstop") ShortVideo(cmd, in);
        else if (cmd == "stop" || cmd == "start") {
            stru_COS_MSG *msg = Cos_MsgAlloc(0, CBRD_PID, 0, 0, cmd == "start" ? CBRD_MSG_START : CBRD_MSG_STOP);
            Cos_MsgDRun(msg, nullptr);
            loaded_ = false;  // a start loads the timing tasks again, from pass 0
            pass_ = 0;
            Emit(Answer(cmd, Cbrd_IsStarted() == (cmd == "start") ? 0 : 1).get());
        } else if (!CbrdToolStreamerCmd(cmd, in)) Emit(Answer(cmd, 2).get());
    }

private:
    void Feed(const std::string &cmd, std::istringstream &in) {
        std::string h264, adts;
        int64_t which = -1;
        in >> h264 >> adts;
        if (!(in >> which)) which = -1;
        std::vector<MedtFrame> frames = MedtSplitFrames(CosReadFile<std::vector<uint8_t>>(h264));
        auto aac = mp4test::SplitAdts(CosReadFile<std::vector<uint8_t>>(adts));
        if (frames.empty() || aac.empty() || which >= static_cast<int64_t>(opt_.cams)) {
            Emit(Answer(cmd, 2).get());
            return;
        }
        for (uint32_t c = 0; c < opt_.cams; c++) {
            if (which >= 0 && c != which) continue;
            cams_[c].frames = frames;
            cams_[c].aac = aac;
        }
        Json o = Answer(cmd, 0);
        AddNum(o.get(), "frames", static_cast<double>(frames.size()));
        Emit(o.get());
    }

    // One frame period: each camera's next video frame and its audio up to
    // that time; in manual mode the clock follows and the store's manager
    // is stepped until it has nothing left to do.
    void Tick() {
        const uint32_t t = t_;
        if (opt_.manual) g_now = clockBase_ + (t - clockT_) / 1000;
        for (Camera &cam : cams_) {
            if (cam.frames.empty()) continue;
            const MedtFrame &f = cam.frames[cam.next % cam.frames.size()];
            if (Medt_VStream_WriteBitStream(cam.video, MEDT_SRC_APP, const_cast<uint8_t *>(f.data.data()),
                                            static_cast<uint32_t>(f.data.size()), t, f.idr ? 1 : 0) == 0)
                fed_++;
            cam.next++;
            for (uint32_t at = AacTime(cam.aacNext); at <= t; at = AacTime(++cam.aacNext)) {
                auto &a = cam.aac[cam.aacNext % cam.aac.size()];
                Medt_AStream_WriteBitStream(cam.audio, a.data(), static_cast<uint32_t>(a.size()), at);
            }
        }
        t_ += kFrameMs;
        if (!opt_.manual) return;
        stru_MERD_MGR *mgr = Merd_MgrGet();
        for (int i = 0; mgr != nullptr && i < 50 && Merd_MgrPass(mgr) > 0; i++) {
        }
    }
    static uint32_t AacTime(uint32_t n) { return static_cast<uint32_t>(uint64_t(n) * kAacFrame * 1000 / kAacRate); }

    void RunFrames(const std::string &cmd, std::istringstream &in) {
        uint32_t ms = 0;
        in >> ms;
        const uint32_t before = fed_;
        const auto start = std::chrono::steady_clock::now();
        for (uint32_t done = 0; done < ms; done += kFrameMs) {
            Tick();
            if (!opt_.manual)
                std::this_thread::sleep_until(start + std::chrono::milliseconds(done + kFrameMs));
        }
        // Requests queued meanwhile (session and describe messages) are
        // taken by the next steps; the stepped manager also runs them now.
        if (opt_.manual) {
            stru_MERD_MGR *mgr = Merd_MgrGet();
            if (mgr != nullptr) Merd_MgrPass(mgr);
        }
        Json o = Answer(cmd, 0);
        AddNum(o.get(), "fed", fed_ - before);
        AddNum(o.get(), "time", t_);
        Emit(o.get());
    }

    void Clock(const std::string &cmd, std::istringstream &in) {
        int64_t s = 0;
        in >> s;
        if (!opt_.manual) {
            Emit(Answer(cmd, 2).get());
            return;
        }
        clockBase_ = s;
        clockT_ = t_;
        g_now = s;
        Emit(Answer(cmd, 0).get());
    }

    void Pass(const std::string &cmd, std::istringstream &in) {
        uint32_t n = 0;
        in >> n;
        stru_CBRD_BASE *base = Cbrd_GetMgr();
        if (!opt_.manual || base == nullptr) {
            Emit(Answer(cmd, 2).get());
            return;
        }
        if (!loaded_) {
            Cbrd_MgrLoadChannel(base);
            MoveOlderLayouts(base);
            Cbrd_MgrRefreshAllTasks(base);
            loaded_ = true;
        }
        tl_noPause = true;
        for (uint32_t i = 0; i < n; i++) {
            Cbrd_MgrPass(base, pass_++);
            stru_MERD_MGR *mgr = Merd_MgrGet();
            if (mgr != nullptr) Merd_MgrPass(mgr);
        }
        tl_noPause = false;
        Emit(Answer(cmd, 0).get());
    }

    void Schedule(const std::string &cmd, std::istringstream &in) {
        uint32_t cam = 0;
        std::string what;
        in >> cam >> what;
        if (what == "all-day") cbrdseed::SetTiming(cam, {cbrdseed::AllDay()});
        else if (what == "none") cbrdseed::SetTiming(cam, {});
        else {
            uint32_t stop = 0, week = 0x7F;
            in >> stop >> week;
            cbrdseed::SetTiming(cam, {cbrdseed::Window(static_cast<uint32_t>(std::atoi(what.c_str())), stop, week)});
        }
        cbrdseed::FireTiming(MECF_KEYID_OWNER);
        Emit(Answer(cmd, 0).get());
    }

    void Alarm(const std::string &cmd, std::istringstream &in) {
        uint32_t cam = 0, stream = 0;
        in >> cam >> stream;
        stru_COS_MSG *msg = Cos_MsgAlloc(CBRD_PID_CBDT, CBRD_PID, 0, 0, 0);
        Cos_MsgAddUI(msg, 0, 1);
        Cos_MsgAddUI(msg, 1, cam);
        Cos_MsgAddUI(msg, 2, stream);
        Cos_MsgAddUI(msg, 3, 1);
        if (cmd == "alarmnow") {
            // Handled before the answer, so the next pass starts it.
            const uint32_t ret = Cbrd_OnRecvMsg(msg);
            Cos_MsgFree(msg);
            Emit(Answer(cmd, ret).get());
            return;
        }
        Emit(Answer(cmd, Cos_MsgSend(msg)).get());
    }

    void CloudReady(const std::string &cmd, std::istringstream &in) {
        uint32_t type = 2;
        in >> type;
        Emit(Answer(cmd, CbrdCloudEventReady(type) ? 0 : 1).get());
    }

    void Custom(const std::string &cmd, std::istringstream &in) {
        std::string what;
        uint32_t cam = 0;
        in >> what >> cam;
        const uint32_t ret = what == "start" ? Cbrd_StartCustomRecord(cam, 0) : Cbrd_StopCustomRecord(cam, 0);
        Emit(Answer(cmd, ret).get());
    }

    void Select(const std::string &cmd, std::istringstream &in) {
        uint32_t cam = 0, sign = 0;
        std::string describe;
        in >> cam >> sign >> describe;
        stru_COS_LIST *l = describe == "describe"
                               ? Merd_SelectDescribeEx(cam, -1, static_cast<int32_t>(sign), 0, 0, INT64_MAX, 0, 0)
                               : Merd_SelectEventEx(cam, -1, sign, 0, 0, INT64_MAX, 0, 0);
        Json o = Answer(cmd, 0);
        ITRD_JSON *items = iTrd_Json_CreateArray();
        stru_COS_LIST_ITER it{};
        for (auto *n = l != nullptr ? static_cast<stru_MERD_EVENT_NODE *>(Cos_ListLoopHead(l, &it)) : nullptr;
             n != nullptr; n = static_cast<stru_MERD_EVENT_NODE *>(Cos_ListLoopNext(l, &it))) {
            if (n->stInf.ullEventId == 0) continue;
            ITRD_JSON *e = iTrd_Json_CreateObject();
            char name[CBRD_NAME_LEN];
            Cbrd_EventInfToName(&n->stInf, name, sizeof(name));
            AddStr(e, "name", name);
            AddStr(e, "eid", std::to_string(n->stInf.ullEventId));
            AddNum(e, "start", n->stInf.uiStartTime);
            AddNum(e, "stop", n->stInf.uiStopTime);
            AddNum(e, "sign", n->stInf.uiSignId);
            AddNum(e, "recorded_ms", static_cast<double>(RecordedMs(n->stInf)));
            iTrd_Json_AddItemToArray(items, e);
        }
        if (l != nullptr) Merd_FreeSelectList(l);
        iTrd_Json_AddItemToObject(o.get(), "items", items);
        Emit(o.get());
    }

    // Media time between the record's first and last timestamps.
    static int64_t RecordedMs(const stru_CBRD_EVENT_INF &inf) {
        uint32_t h0 = 0, l0 = 0, h1 = 0, l1 = 0;
        Merd_RdTsToDataTs(inf.ullStartTs, &h0, &l0);
        Merd_RdTsToDataTs(inf.ullStopTs, &h1, &l1);
        return (int64_t(h1) * 1000 + l1) - (int64_t(h0) * 1000 + l0);
    }

    void Read(const std::string &cmd, std::istringstream &in) {
        std::string name, path;
        in >> name >> path;
        uint32_t cam = 0;
        if (Mefc_LCR_GetMediaType(name.c_str(), &cam) != 2) {
            Emit(Answer(cmd, 2).get());
            return;
        }
        const uint32_t reader = Mefc_LCR_OpenPrivateFileByName(cam, 0, name.c_str());
        if (reader == 0) {
            Emit(Answer(cmd, 1).get());
            return;
        }
        FILE *out = std::fopen(path.c_str(), "wb");
        uint32_t video = 0, audio = 0;
        int32_t last = 0;
        for (uint32_t i = 0; out != nullptr && i < kReadGuard; i++) {
            uint8_t *frame = nullptr;
            uint32_t len = 0, type = 0, low = 0, high = 0, kind = 0, changed = 0;
            last = Mefc_LCR_ReadPrivateFrame(reader, &frame, &len, &type, &low, &high, &kind, &changed);
            if (last < 0) break;
            if (last == 0) continue;
            if (kind == 1) {
                video++;
                std::fwrite(frame, 1, len, out);
            } else {
                audio++;
            }
        }
        if (out != nullptr) std::fclose(out);
        Mefc_LCR_CloseFile(reader);
        Json o = Answer(cmd, out != nullptr && last == -2 ? 0 : 1);
        AddNum(o.get(), "video", video);
        AddNum(o.get(), "audio", audio);
        Emit(o.get());
    }

    void Notices(const std::string &cmd) {
        std::vector<std::string> lines;
        {
            std::lock_guard<std::mutex> lock(g_saMu);
            lines.swap(g_sa);
        }
        Json o = Answer(cmd, 0);
        ITRD_JSON *arr = iTrd_Json_CreateArray();
        for (const std::string &l : lines) iTrd_Json_AddItemToArray(arr, iTrd_Json_CreateString(l.c_str()));
        iTrd_Json_AddItemToObject(o.get(), "lines", arr);
        Emit(o.get());
    }

    // As the manager thread's first pass: the older recording layouts move
    // into the store. The move waits for the store's manager, which runs on
    // its own thread meanwhile.
    static void MoveOlderLayouts(stru_CBRD_BASE *base) {
        char path[CBRD_PATH_LEN];
        CbrdCopyPath(base, path);
        Merd_MgrHold(false);
        Cbrd_CompLoad(path);
        Merd_MgrHold(true);
    }

    // A viewer's list or deletion, posted with the command module's keys
    // (0 peer, 10 message id, 20 name, 0 camera, 30/40 start and stop, 50
    // page, 60 page size, 70 record type, 80 answer type).
    void ViewerRequest(const std::string &cmd, std::istringstream &in) {
        const bool list = cmd == "filelist";
        std::string id, name;
        int64_t cam = 0, start = 0, stop = 0;
        uint32_t type = 0, size = 0, index = 0;
        in >> id;
        if (list) {
            in >> cam >> type >> size >> index >> start >> stop;
        } else {
            in >> type >> name;
            if (!(in >> start >> stop)) start = stop = 0;
            if (name == "-") name.clear();
        }
        if (in.fail() && !in.eof()) {
            Emit(Answer(cmd, 2).get());
            return;
        }
        stru_COS_SYSTIME s{}, e{};
        if (start != 0 || stop != 0) {
            Cos_TimetoSysTime(&start, &s);
            Cos_TimetoSysTime(&stop, &e);
        }
        stru_COS_MSG *m = Cos_MsgAlloc(CBRD_PID_CBCD, CBRD_PID, 0, 0, list ? 1 : 2);
        Cos_MsgAddXXLSize(m, 0, opt_.viewer);
        Cos_MsgAddStr(m, 10, id.c_str());
        if (list) {
            Cos_MsgAddUI(m, 0, static_cast<uint32_t>(cam));
            Cos_MsgAddUI(m, 50, index);
            Cos_MsgAddUI(m, 60, size);
        } else {
            Cos_MsgAddStr(m, 20, name.c_str());
        }
        Cos_MsgAddUI(m, 70, type);
        Cos_MsgAddStruct(m, 30, &s, sizeof(s));
        Cos_MsgAddStruct(m, 40, &e, sizeof(e));
        Cos_MsgAddUI(m, 80, list ? 10 : 8);
        const uint32_t ret = Cbrd_OnRecvMsg(m);
        Cos_MsgFree(m);
        Emit(Answer(cmd, ret).get());
    }

    void Replies(const std::string &cmd) {
        std::vector<std::string> texts;
        {
            std::lock_guard<std::mutex> lock(g_rspMu);
            texts.swap(g_rsp);
        }
        Json o = Answer(cmd, 0);
        ITRD_JSON *arr = iTrd_Json_CreateArray();
        for (const std::string &t : texts) iTrd_Json_AddItemToArray(arr, iTrd_Json_CreateString(t.c_str()));
        iTrd_Json_AddItemToObject(o.get(), "texts", arr);
        Emit(o.get());
    }

    // A snapshot of every day file under "cloudv3", read as stored (the
    // manager thread may append meanwhile: only whole records are taken).
    // A slice information refused while the count lasts, else handed on.
    static uint32_t SliceInfoOrRefuse(MECS_TASK hTask, ITRD_JSON *pstInfo) {
        uint32_t left = g_refuseSlices.load();
        while (left != 0 && !g_refuseSlices.compare_exchange_weak(left, left - 1)) {
        }
        return left != 0 ? 1 : Mecs_TaskSendSliceInfo(hTask, pstInfo);
    }
    void RefuseSlices(const std::string &cmd, std::istringstream &in) {
        uint32_t n = 0;
        in >> n;
        g_refuseSlices.store(n);
        Cbrd_GetStreamFuns().pfunSendSliceInfo.store(&SliceInfoOrRefuse);
        Emit(Answer(cmd, 0).get());
    }
    static inline std::atomic<uint32_t> g_refuseSlices{0};

    void CloudRecords(const std::string &cmd) {
        const std::string dir = std::string(Cos_GetCachePath()) + "/" + CBRD_CLOUD_DIR;
        std::vector<std::string> files;
        std::error_code ec;
        for (const auto &e : std::filesystem::directory_iterator(dir, ec))
            if (e.is_regular_file(ec)) files.push_back(e.path().string());
        std::sort(files.begin(), files.end());
        Json o = Answer(cmd, 0);
        ITRD_JSON *items = iTrd_Json_CreateArray();
        for (const std::string &f : files) {
            const auto bytes = CosReadFile<std::vector<uint8_t>>(f);
            for (size_t at = 0; at + CBRD_CLOUD_EVENT_LEN <= bytes.size(); at += CBRD_CLOUD_EVENT_LEN) {
                stru_CBRD_CLOUD_EVENT rec{};
                std::memcpy(&rec, bytes.data() + at, sizeof(rec));
                ITRD_JSON *e = iTrd_Json_CreateObject();
                AddStr(e, "file", std::filesystem::path(f).filename().string());
                AddNum(e, "offset", static_cast<double>(at));
                AddStr(e, "name", std::string(rec.aucName, strnlen(rec.aucName, sizeof(rec.aucName))));
                AddStr(e, "eid", std::string(rec.aucEid, strnlen(rec.aucEid, sizeof(rec.aucEid))));
                AddNum(e, "state", rec.ucState);
                iTrd_Json_AddItemToArray(items, e);
            }
        }
        iTrd_Json_AddItemToObject(o.get(), "items", items);
        Emit(o.get());
    }

    // Short-video capture: its settings, its passes (manual mode) or its thread.
    void ShortVideo(const std::string &cmd, std::istringstream &in) {
        if (cmd == "shortvideo") {
            std::string mode;
            uint32_t seconds = 0;
            in >> mode >> seconds;
            const bool off = mode == "off";
            const uint32_t flag = off ? 0 : 1, m = static_cast<uint32_t>(std::atoi(mode.c_str()));
            // The setters answer the configuration notice's result; the
            // values read back are what counts.
            Cbsv_Cfg_SetCloudFlag(MECF_KEYID_OWNER, flag);
            if (!off) Cbsv_Cfg_SetShortVideoInfo(MECF_KEYID_OWNER, m, seconds);
            uint32_t gotFlag = 9, gotMode = 9, gotDur = 9;
            Cbsv_Cfg_GetCloudFlag(MECF_KEYID_OWNER, &gotFlag);
            Cbsv_Cfg_GetRecordMode(MECF_KEYID_OWNER, &gotMode);
            Cbsv_Cfg_GetDuration(MECF_KEYID_OWNER, &gotDur);
            Emit(Answer(cmd, gotFlag == flag && (off || (gotMode == m && gotDur == seconds)) ? 0 : 1).get());
        } else if (cmd == "svpass") {
            uint32_t n = 0;
            in >> n;
            if (!opt_.manual || Cbsv_IsRunning() != 0) {
                Emit(Answer(cmd, 2).get());
                return;
            }
            tl_noPause = true;
            for (uint32_t i = 0; i < n; i++) {
                Cbsv_TaskMgrPass(svPass_, Now());
                svPass_ = svPass_ % CBSV_PARA_PASSES + 1;
            }
            tl_noPause = false;
            Json o = Answer(cmd, 0);
            stru_CBSV_TASK_STATE st{};
            if (Cbsv_GetTaskState(0, &st) == 0) {
                AddNum(o.get(), "file", st.uiFileNum);
                AddNum(o.get(), "stamp", st.uiFrameStamp);
            }
            Emit(o.get());
        } else {
            stru_COS_MSG *msg = Cos_MsgAlloc(CBSV_PID_BASE, CBSV_PID, 0, 0,
                                             cmd == "svstart" ? CBSV_MSG_START : CBSV_MSG_STOP);
            Cos_MsgDRun(msg, nullptr);
            Emit(Answer(cmd, Cbsv_IsRunning() == (cmd == "svstart" ? 1u : 0u) ? 0 : 1).get());
        }
    }

    const Options &opt_;
    std::vector<Camera> cams_;
    uint32_t t_ = 0;           // frame time fed, ms
    uint32_t fed_ = 0;         // video frames the caches took
    int64_t clockBase_ = g_now.load();
    uint32_t clockT_ = 0;
    uint32_t pass_ = 0;
    uint32_t svPass_ = 1;      // the short-video pass counter, 1..6
    bool loaded_ = false;
};

// The cloud-storage client for recorded alarm events: configuration first
// (the client reads it at its start), then the HTTP client and the client.
bool CloudStart(const Options &o) {
    if (o.cloudAddr.empty()) return true;
    stru_MECF_SUPPORT_ITEM item{};
    item.stCloud.uiPresent = 1;
    if (Mecf_ParamSet_Cid(o.cid, "cp") != 0 || Mecf_ParamSet_CloudAddr(MECF_KEYID_OWNER, o.cloudAddr.c_str()) != 0 ||
        Mecf_ServiceSupportPut(MECF_KEYID_OWNER, EN_MECF_SRV_CONTENT_CLOUD) != 0 ||
        Mecf_ParamSet_ServiceCloudFlag(MECF_KEYID_OWNER, 1) != 0 ||
        Mecf_SupportPut(MECF_KEYID_OWNER, "B_ALARMRECORD", 33, 1, 0) != 0 ||
        Mecf_SupportItemPut(MECF_KEYID_OWNER, 33, item) != 0)
        return false;
    if (!o.caFile.empty()) iTrd_Ssl_SetCaFile(o.caFile.c_str());
    if (!o.bodyKey.empty() && Tras_Httpclient_SetBodyKey(o.bodyKey.c_str()) != 0) return false;
    return Tras_Httpclient_Init("cbrd_tool", "1.0") == 0 && Mecs_Init() == 0 && Mecs_ResStart() == 0;
}
// After the module stopped (its cloud manager gave back every event).
void CloudStop(const Options &o) {
    if (o.cloudAddr.empty()) return;
    Mecs_Destroy();
    Mecs_ResStop();
    Tras_Httpclient_Destroy();
    iTrd_Ssl_SetCaFile(nullptr);
}

bool LoadJpeg(const Options &o) {
    if (o.jpeg.empty()) return true;
    g_jpeg = CosReadFile<std::vector<uint8_t>>(o.jpeg);
    return !g_jpeg.empty();
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    if (!ParseArgs(argc, argv, opt)) {
        std::fprintf(stderr, "usage: cbrd_tool --work DIR --cache DIR [--manual 1] [--cams N] [--size WxH] ...\n");
        return 2;
    }
    std::unique_ptr<CosSlot<int64_t (*)()>> clock;
    std::unique_ptr<CosSlot<uint32_t (*)(uint32_t)>> sleep;
    if (opt.manual) {
        g_now = 1717408800;  // 2024-06-03 10:00 UTC until a clock command
        clock = std::make_unique<CosSlot<int64_t (*)()>>(Cos_GetTimeFuns().pfunTime, &Now);
    }
    if (Cos_SysInit(opt.work.c_str(), opt.cache.c_str()) != 0 || Medt_Init() != 0 || Merd_Data_Init() != 0 ||
        Mefc_LCR_Init() != 0) {
        std::fprintf(stderr, "start failed\n");
        return 1;
    }
    CbrdToolStreamerBeforeStore();
    if (Mecf_Init(0, "COMPANY", "APP", nullptr) != 0 || Mecf_ParamSet_CamCount(opt.cams) != 0 ||
        Mecf_ParamSet_StorageMode(opt.storageMode) != 0) {
        std::fprintf(stderr, "configuration failed\n");
        return 1;
    }
    for (uint32_t c = 0; c < opt.cams; c++) Mecf_ParamSet_CamStreamCount(c, 1);
    cbrdseed::Start();
    if (!CloudStart(opt) || !LoadJpeg(opt)) {
        std::fprintf(stderr, "cloud or picture set-up failed\n");
        return 1;
    }
    Medt_Set_JpegFun(&Jpeg);
    Cos_PidRegister(CBRD_PID_SA, "PID_SA", nullptr, nullptr);
    Cos_PidSetSendFun(CBRD_PID_SA, &SaSend);
    CbrdSetCmdSend(&CmdSend);
    if (CbrdToolStreamerUp() != 0) {
        std::fprintf(stderr, "transport start failed\n");
        CbrdToolStreamerDown();
        return 1;
    }
    if (opt.manual || opt.cloudPauseMs != 0) {
        g_cloudPauseMs = opt.cloudPauseMs;
        g_sleep = Cos_GetThreadFuns().pfunSleep.load();
        sleep = std::make_unique<CosSlot<uint32_t (*)(uint32_t)>>(Cos_GetThreadFuns().pfunSleep, &Sleep);
    }
    if (opt.manual) {
        Merd_MgrHold(true);
        Cbrd_MgrHold(true);
    }
    int status = 0;
    {
        Tool tool(opt);
        if (!tool.Open() || Cbrd_Init() != 0 || Cbrd_Start() != 0 || Cbsv_Init() != 0) {
            std::fprintf(stderr, "recording start failed\n");
            status = 1;
        } else {
            std::printf("{\"cmd\":\"ready\",\"ret\":0}\n");
            std::fflush(stdout);
            std::string line;
            while (std::getline(std::cin, line)) {
                if (line == "quit") break;
                tool.Run(line);
            }
        }
        CbrdToolStreamerDown();
        Cbsv_Destroy();  // every short-video file closed
        Cbrd_Destroy();
        tool.Close();
    }
    CloudStop(opt);
    Merd_MgrHold(false);
    Cos_PidUnRegister(CBRD_PID_SA);
    cbrdseed::Stop();
    Mecf_Destroy();
    Mefc_LCR_Destory();
    Merd_Data_Destory();
    Medt_Destroy();
    Cos_SysDeInit();
    return status;
}
