// cbmd_tool: the SDK's own viewer. Plays a streamer's live stream or one of
// its recordings through the player interface over the transport's viewer
// role, and writes what the player hands out to files.
//
//   cbmd_tool [--role viewer] --work DIR --cache DIR [--manual]
//             [--lookup-host H]... [--lookup-ip IP] [--lookup-port N]
//             [--auth-host H]... [--auth-port N] [--user U --pwd P]
//             [--cid N --cpass P] [--country C] [--language N]
//             [--comm-addr A] [--authed 1] [--name NAME] [--lan-broadcast A]
//             [--upnp 0|1] [--set FIELD=VALUE]... [--local-ip IP]
//             [--secret S] [--ca-file PEM] [--storage-port N] [--http-key K]
//
// Reads one command a line from standard input and answers each with one
// JSON line ("cmd", "ret", and what the command gives):
//   live CID [stream]   the streamer's camera 0, that stream (default 0)
//                       and microphone 0; subscribes to CID first when its
//                       tunnel is not up ("ret" 0, the request's result
//                       code, or 5 when no tunnel came within 30 s;
//                       "player" the handle)
//   record CID NAME     one of its recordings by name
//   seek SECONDS MS     the recording to that time pair (seconds part, ms part)
//   seekrel MS          ... to MS after its first frame
//   pause, resume       the player's pause and resume
//   delay LEVEL         the live catch-up level (0-3)
//   out DIR             video to DIR/video.h264 (from the first key frame),
//                       audio to DIR/audio.aac; files of an earlier out end
//   mp4 PATH            a local MP4 file
//   cloudpeer CID USER PWD URL
//                       a peer with cloud service: its account words and
//                       its cloud server URL (for the cloud plays)
//   cloud CID EID DAY [V]
//                       one of its cloud events: V 'a' (default) the older cloud
//                       transfer, 'b' the cloud slices
//   rec FILE            records what the player plays into FILE (ending
//                       ".mp4"; ".tmp" until recstop)
//   rec2 PREFIX LIMIT   ... into slices PREFIX_YYYYMMDDhhmmss.mp4, at most LIMIT
//   recstop             ends the recording
//   stop                stops the player
//   localip IP, status, quit
// Events, one JSON line each: every video frame read, {"event":"frame",
// "size","ms","sec" (its time pair),"time" (the read's time output),
// "key" (MD5 of the frame, as tras_tool's stamps key it),"mono" (the
// CLOCK_MONOTONIC ns at the read)}; every player status {"event":"status",
// "player","status","code"} (a status 4 stops the player, as its owner
// must); "regcid" with the own CID once the server gave one; "firstkey"
// once a live player's first key frame was read: "player", "ms" from the
// live request, "setup_ms" from the live command (with the tunnel's set-up
// when it was not up), "tunnel" ("up" when it was up at the command, "new").
// The tool runs the OS layer with its run logs under the cache path.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cbmd.h"
#include "cbmd_cdown.h"
#include "cbmd_player.h"
#include "cbmd_player_int.h"
#include "cos_log.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "cos_sys.h"
#include "cos_thread.h"
#include "itrd_json.h"
#include "itrd_ssl.h"
#include "mecf.h"
#include "mecf_int.h"
#include "medt.h"
#include "medt_hook.h"
#include "medt_playcache.h"
#include "mefc_lcr.h"
#include "mefc_mp4demuxer.h"
#include "mefc_mp4muxer.h"
#include "tras.h"
#include "tras_base.h"
#include "tras_http.h"
#include "tras_int.h"
#include "tras_media_stamps.h"
#include "tras_tool_flags.h"
#include "tras_tool_json.h"
#include "tras_test_store.h"

namespace {

constexpr int kConnectWaitMs = 30000;  // a tunnel this long in coming is given up
constexpr int kResubMs = 5000;         // the subscription is sent again this often meanwhile
constexpr int kIdleMs = 5;             // the reader's longest pause when nothing was ready

std::atomic<uint32_t> g_fakeTick{1000};

uint32_t FakeTick() { return g_fakeTick.load(); }
uint32_t FakeSleep(uint32_t) { return 0; }


struct Options {
    uint8_t role = EN_TRAS_BASE_VIEWER;
    std::string work = "/tmp/cbmd_tool_work";
    std::string cache = "/tmp/cbmd_tool_cache";
    std::string localIp;
    std::string secret = "secret";
    bool manual = false;
    std::vector<std::function<void()>> seeds;  // store values, once the store is up
};

int Usage() {
    std::fprintf(stderr, "usage: cbmd_tool [--role viewer] --work DIR --cache DIR [--manual] [settings]\n");
    return 2;
}

bool ParseArgs(int argc, char **argv, Options &opt, stru_TRAS_DEPLOY_CFG &cfg) {
    TrasToolFlags flags(cfg);
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--manual") {
            opt.manual = true;
            continue;
        }
        if (i + 1 >= argc) return false;
        const char *v = argv[++i];
        if (a == "--role") {
            // The players are the viewer's; a streamer role is refused.
            if (std::strcmp(v, "viewer") != 0) return false;
        } else if (a == "--work") {
            opt.work = v;
        } else if (a == "--cache") {
            opt.cache = v;
        } else if (a == "--local-ip") {
            opt.localIp = v;
        } else if (a == "--secret") {
            opt.secret = v;
        } else if (a == "--ca-file") {
            // Trust for the cloud storage's test certificate.
            opt.seeds.push_back([path = std::string(v)] { iTrd_Ssl_SetCaFile(path.c_str()); });
        } else if (a == "--storage-port") {
            opt.seeds.push_back([port = std::atoi(v)] { Cbmd_CDown_SetStoragePort(static_cast<uint16_t>(port)); });
        } else if (a == "--http-key") {
            // The cloud queries' body key (the HTTP client starts with it).
            opt.seeds.push_back([key = std::string(v)] { Tras_Httpclient_SetBodyKey(key.c_str()); });
        } else if (!flags.Take(a, v, opt.seeds)) {
            return false;
        }
    }
    flags.Finish(opt.seeds);
    return true;
}

void OnRegCid(uint64_t cid, const uint8_t *) {
    TrasToolJson o(iTrd_Json_CreateObject());
    TrasToolAddStr(o.get(), "event", "regcid");
    TrasToolAddStr(o.get(), "cid", std::to_string(cid).c_str());
    TrasToolEmit(o.get());
}

// ------------------------------------------------------------- the player

// The output files of "out"; written by the reader thread.
struct OutFiles {
    std::mutex mu;
    std::FILE *video = nullptr;
    std::FILE *audio = nullptr;
    void Close() {
        std::lock_guard<std::mutex> lock(mu);
        if (video != nullptr) std::fclose(video);
        if (audio != nullptr) std::fclose(audio);
        video = audio = nullptr;
    }
    bool Open(const std::string &dir) {
        Close();
        std::lock_guard<std::mutex> lock(mu);
        video = std::fopen((dir + "/video.h264").c_str(), "wb");
        audio = std::fopen((dir + "/audio.aac").c_str(), "wb");
        if (video != nullptr && audio != nullptr) return true;
        if (video != nullptr) std::fclose(video);
        if (audio != nullptr) std::fclose(audio);
        video = audio = nullptr;
        return false;
    }
    void Write(bool bVideo, const uint8_t *p, uint32_t n) {
        std::lock_guard<std::mutex> lock(mu);
        std::FILE *f = bVideo ? video : audio;
        if (f == nullptr) return;
        std::fwrite(p, 1, n, f);
        std::fflush(f);
    }
};

OutFiles g_out;
std::atomic<uint32_t> g_player{0};  // the player read, 0 none

// The live player whose first key frame is awaited (0 none), and the
// CLOCK_MONOTONIC ns of its live command and of its request.
std::atomic<uint32_t> g_keyPlayer{0};
std::atomic<int64_t> g_liveCmdNs{0};
std::atomic<int64_t> g_liveReqNs{0};
std::atomic<bool> g_liveTunnelUp{false};

// Whether an Annex B access unit holds an IDR slice.
bool HasIdr(const uint8_t *f, uint32_t len) {
    for (uint32_t i = 0; i + 3 < len; ++i) {
        if (f[i] == 0 && f[i + 1] == 0 && f[i + 2] == 1 && (f[i + 3] & 0x1f) == 5) return true;
    }
    return false;
}

void EmitFirstKey(uint32_t uiPlayer, int64_t mono) {
    TrasToolJson o(iTrd_Json_CreateObject());
    TrasToolAddStr(o.get(), "event", "firstkey");
    TrasToolAddNum(o.get(), "player", uiPlayer);
    TrasToolAddNum(o.get(), "ms", static_cast<double>(mono - g_liveReqNs.load()) / 1e6);
    TrasToolAddNum(o.get(), "setup_ms", static_cast<double>(mono - g_liveCmdNs.load()) / 1e6);
    TrasToolAddStr(o.get(), "tunnel", g_liveTunnelUp.load() ? "up" : "new");
    TrasToolEmit(o.get());
}
std::atomic<bool> g_running{true};

void EmitFrame(uint32_t uiPlayer, uint32_t len, uint32_t ms, uint32_t sec, uint32_t time, const uint8_t *f,
               int64_t mono) {
    TrasToolJson o(iTrd_Json_CreateObject());
    TrasToolAddStr(o.get(), "event", "frame");
    TrasToolAddNum(o.get(), "player", uiPlayer);
    TrasToolAddNum(o.get(), "size", len);
    TrasToolAddNum(o.get(), "ms", ms);
    TrasToolAddNum(o.get(), "sec", sec);
    TrasToolAddNum(o.get(), "time", time);
    TrasToolAddStr(o.get(), "key", TrasMediaStamps_Key(f, len).c_str());
    TrasToolAddNum(o.get(), "mono", static_cast<double>(mono));
    TrasToolEmit(o.get());
}

// A frame committed to a play cache ends the reader's pause (the media
// layer's play-frame hook), so a frame is read when it arrives.
std::mutex g_wakeMu;
std::condition_variable g_wakeCv;
bool g_wake = false;

void OnPlayFrame() {
    {
        std::lock_guard<std::mutex> lock(g_wakeMu);
        g_wake = true;
    }
    g_wakeCv.notify_one();
}

// Pulls every frame ready from the current player, video first, and waits
// for the next frame (a little at most) when none was.
void ReaderLoop() {
    while (g_running.load()) {
        const uint32_t id = g_player.load();
        bool any = false;
        if (id != 0) {
            for (int i = 0; i < 64; ++i) {
                uint8_t *f = nullptr;
                uint32_t len = 0, time = 0, ms = 0, sec = 0;
                if (Cbmd_Player_GetAV(id, 1, 1, &f, &len, &time, &ms, &sec, nullptr, nullptr) != 0 || len == 0) break;
                const int64_t mono = TrasMediaStamps_Now();
                g_out.Write(true, f, len);
                EmitFrame(id, len, ms, sec, time, f, mono);
                uint32_t want = id;
                if (g_keyPlayer.load() == id && HasIdr(f, len) && g_keyPlayer.compare_exchange_strong(want, 0)) {
                    EmitFirstKey(id, mono);
                }
                any = true;
            }
            for (int i = 0; i < 64; ++i) {
                uint8_t *f = nullptr;
                uint32_t len = 0;
                if (Cbmd_Player_GetAudioRaw(id, &f, &len, nullptr, nullptr) != 0 || len == 0) break;
                g_out.Write(false, f, len);
                any = true;
            }
        }
        std::unique_lock<std::mutex> lock(g_wakeMu);
        if (!any) g_wakeCv.wait_for(lock, std::chrono::milliseconds(kIdleMs), [] { return g_wake; });
        g_wake = false;
    }
}

// Player status messages (module 11 to module 3).
uint32_t OnMsg(stru_COS_MSG *m) {
    if (m->uiMsgId == EN_CBMD_SAMSG_LOCALRECORD) {
        uint32_t status = 0;
        const char *file = nullptr;
        Cos_MsgGetUI(m, EN_CBMD_SAMSG_KEY_STATUS, &status);
        Cos_MsgGetStr(m, EN_CBMD_SAMSG_KEY_FILENAME, &file);
        TrasToolJson o(iTrd_Json_CreateObject());
        TrasToolAddStr(o.get(), "event", "localrecord");
        TrasToolAddNum(o.get(), "status", status);
        TrasToolAddStr(o.get(), "file", file != nullptr ? file : "");
        TrasToolEmit(o.get());
        return 0;
    }
    if (m->uiMsgId != EN_CBMD_SAMSG_PLAYERSTATUS) return 0;
    void *h = nullptr;
    uint32_t status = 0, code = 0;
    Cos_MsgGetHandle(m, EN_CBMD_SAMSG_KEY_PLAYER, &h);
    Cos_MsgGetUI(m, EN_CBMD_SAMSG_KEY_STATUS, &status);
    Cos_MsgGetUI(m, EN_CBMD_SAMSG_KEY_CODE, &code);
    const uint32_t id = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(h));
    TrasToolJson o(iTrd_Json_CreateObject());
    TrasToolAddStr(o.get(), "event", "status");
    TrasToolAddNum(o.get(), "player", id);
    TrasToolAddNum(o.get(), "status", status);
    TrasToolAddNum(o.get(), "code", code);
    TrasToolEmit(o.get());
    // The stream ended or failed: its owner stops it.
    if (status == 4) {
        uint32_t cur = id;
        g_player.compare_exchange_strong(cur, 0);
        Cbmd_Player_StopStream(id);
    }
    return 0;
}

// The tunnel to a streamer: subscribes when it is not up, waits for it.
bool TunnelUp(uint64_t cid) {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return false;
    CosLockGuard peers(&base->hPeerMutex);
    stru_TRAS_PEER *peer = TrasPeerInfo_FindLocked(base, cid);
    return peer != nullptr && peer->pstBestSlot.load() != nullptr;
}

bool Connect(uint64_t cid, const Options &opt) {
    auto up = [cid] { return TunnelUp(cid); };
    if (up()) return true;
    Mecf_AddKeyId(cid, EN_MECF_SERVICE_TYPE_STREAMER);
    Mecf_SetAuthStatus(cid, 1, static_cast<uint32_t>(Cos_Time()));
    uint8_t info[16] = {};
    std::memcpy(info, opt.secret.data(), std::min<size_t>(opt.secret.size(), sizeof(info)));
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kConnectWaitMs);
    auto nextSub = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() < end) {
        if (std::chrono::steady_clock::now() >= nextSub) {
            Tras_SetSubInfo(cid, info, 0);
            nextSub += std::chrono::milliseconds(kResubMs);
        }
        if (up()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A new player in place of the current one.
void Play(const std::string &cmd, uint32_t id, uint32_t ret) {
    if (id != 0) {
        const uint32_t old = g_player.exchange(id);
        if (old != 0) Cbmd_Player_StopStream(old);
    }
    TrasToolJson o = TrasToolAnswer(cmd, id != 0 ? 0 : (ret != 0 ? ret : 1));
    TrasToolAddNum(o.get(), "player", id);
    TrasToolEmit(o.get());
}

uint32_t Current() { return g_player.load(); }

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    stru_TRAS_DEPLOY_CFG cfg;
    Tras_DefaultDeployCfg(&cfg);
    cfg.ucUpnpEnable = 0;  // gateway discovery only with --upnp 1
    if (!ParseArgs(argc, argv, opt, cfg)) return Usage();
    if (Cos_SysInit(opt.work.c_str(), opt.cache.c_str()) != 0) {
        std::fprintf(stderr, "OS start failed\n");
        return 1;
    }
    TrasTestStore_Reset(opt.role);
    for (const auto &seed : opt.seeds) seed();
    Tras_SetDeployCfg(&cfg);
    if (opt.manual) {
        Tras_SetManualMode(1);
        Cos_GetTimeFuns().pfunTickCount.store(&FakeTick);
        Cos_GetThreadFuns().pfunSleep.store(&FakeSleep);
    }
    uint32_t ret = Tras_Init(opt.role);
    // The cloud queries' HTTP client (the business layer starts it in an app).
    if (ret == 0) ret = Tras_Httpclient_Init("cbmd_tool", "1.0");
    Tras_SetServerCallback(nullptr, nullptr, &OnRegCid);
    Medt_Init();
    Medt_Set_PlayFrameNtyFun(&OnPlayFrame);
    Medt_VideoPlayCache_Init();
    Medt_AudioPlayCache_Init();
    Mefc_Mp4Muxer_Init();  // local MP4 play and recording
    Mefc_Mp4DeMuxer_Init();
    Mefc_LCR_Init();
    Cos_PidRegister(COS_PID_SA, "PID_SA", nullptr, &OnMsg);
    if (ret == 0) ret = Cbmd_Init();
    if (ret == 0 && !opt.localIp.empty()) ret = Tras_SetLocalIp(opt.localIp.c_str());
    if (ret == 0) ret = Tras_Start();
    TrasToolEmit(TrasToolAnswer("init", ret).get());
    std::thread reader(ReaderLoop);

    std::string line;
    while (ret == 0 && std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd.empty()) continue;
        if (cmd == "live" || cmd == "record") {
            unsigned long long cid = 0;
            in >> cid;
            int32_t stream = 0;
            std::string name;
            if (cmd == "live") {
                in >> stream;
            } else {
                in >> name;
            }
            if (cid == 0 || (cmd == "record" && name.empty())) {
                TrasToolEmit(TrasToolAnswer(cmd, 2).get());
                continue;
            }
            const int64_t cmdNs = TrasMediaStamps_Now();
            const bool wasUp = TunnelUp(cid);
            if (!Connect(cid, opt)) {
                TrasToolEmit(TrasToolAnswer(cmd, 5).get());  // no tunnel
                continue;
            }
            uint32_t code = 0;
            g_keyPlayer.store(0);
            g_liveCmdNs.store(cmdNs);
            g_liveReqNs.store(TrasMediaStamps_Now());
            g_liveTunnelUp.store(wasUp);
            const uint32_t id = cmd == "live" ? Cbmd_Player_Req_StartLiveStream(cid, 0, 0, stream, &code)
                                              : Cbmd_Player_Req_StartRecordStream(cid, name.c_str(), &code);
            if (cmd == "live" && id != 0) g_keyPlayer.store(id);
            Play(cmd, id, code);
        } else if (cmd == "mp4") {
            std::string path;
            in >> path;
            uint32_t code = 0;
            const uint32_t id = path.empty() ? 0 : Cbmd_Player_Req_StartLocalMp4(path.c_str(), &code);
            Play(cmd, id, path.empty() ? 4 : code);
        } else if (cmd == "cloudpeer") {
            unsigned long long cid = 0;
            std::string user, pwd, url;
            in >> cid >> user >> pwd >> url;
            stru_TRAS_PEER *peer = nullptr;
            uint32_t created = 0;
            uint32_t r = cid == 0 || url.empty() ? 2 : TrasPeerInfo_FindAndCreate(cid, &peer, &created);
            if (r == 0) {
                TrasTestStore_SetUser(cid, user, pwd);
                TrasTestStore_SetText(cid, "cloud_serv", url);
                stru_MECF_SUPPORT_ITEM item{};
                item.stCloud.uiPresent = 1;
                r = Mecf_SupportPut(cid, "B_ALARMRECORD", 33, 1, 0) | Mecf_SupportItemPut(cid, 33, item);
            }
            TrasToolEmit(TrasToolAnswer(cmd, r).get());
        } else if (cmd == "cloud") {
            unsigned long long cid = 0;
            std::string eid, day, ver = "a";
            in >> cid >> eid >> day >> ver;
            uint32_t code = 0;
            const uint32_t id = cid == 0 || eid.empty()
                                    ? 0
                                    : Cbmd_Player_Req_StartCloudPlay(cid, 2, day.c_str(), eid.c_str(),
                                                                     static_cast<uint8_t>(ver[0]), &code);
            Play(cmd, id, cid == 0 || eid.empty() ? 2 : code);
        } else if (cmd == "rec") {
            std::string file;
            in >> file;
            TrasToolEmit(TrasToolAnswer(cmd, Cbmd_Player_StartLocalRecord(Current(), file.c_str())).get());
        } else if (cmd == "rec2") {
            std::string prefix;
            int32_t limit = 0;
            in >> prefix >> limit;
            TrasToolEmit(TrasToolAnswer(cmd, Cbmd_Player_StartLocalRecord2(Current(), prefix.c_str(), limit)).get());
        } else if (cmd == "recstop") {
            TrasToolEmit(TrasToolAnswer(cmd, Cbmd_Player_StopLocalRecord(Current())).get());
        } else if (cmd == "seek") {
            uint32_t sec = 0, ms = 0;
            in >> sec >> ms;
            TrasToolEmit(TrasToolAnswer(cmd, Cbmd_Player_SeekStreamEx(Current(), ms, sec)).get());
        } else if (cmd == "seekrel") {
            uint32_t ms = 0;
            in >> ms;
            TrasToolEmit(TrasToolAnswer(cmd, Cbmd_Player_SeekStream(Current(), ms)).get());
        } else if (cmd == "pause") {
            TrasToolEmit(TrasToolAnswer(cmd, Cbmd_Player_PauseStream(Current())).get());
        } else if (cmd == "resume") {
            TrasToolEmit(TrasToolAnswer(cmd, Cbmd_Player_ResumeStream(Current())).get());
        } else if (cmd == "delay") {
            int level = 0;
            in >> level;
            TrasToolEmit(TrasToolAnswer(cmd, Cbmd_Player_SetLiveVideoDelay(Current(), static_cast<uint8_t>(level))).get());
        } else if (cmd == "out") {
            std::string dir;
            in >> dir;
            TrasToolEmit(TrasToolAnswer(cmd, !dir.empty() && g_out.Open(dir) ? 0 : 1).get());
        } else if (cmd == "stop") {
            const uint32_t id = g_player.exchange(0);
            TrasToolEmit(TrasToolAnswer(cmd, id != 0 ? Cbmd_Player_StopStream(id) : 1).get());
        } else if (cmd == "localip") {
            std::string ip;
            in >> ip;
            TrasToolEmit(TrasToolAnswer(cmd, Tras_SetLocalIp(ip.c_str())).get());
        } else if (cmd == "status") {
            stru_TRAS_BASE *base = TrasBase_Get();
            TrasToolJson o = TrasToolAnswer(cmd, base != nullptr ? 0 : 1);
            if (base != nullptr) TrasToolAddStr(o.get(), "cid", std::to_string(base->llidCid.load()).c_str());
            TrasToolAddNum(o.get(), "player", Current());
            TrasToolEmit(o.get());
        } else if (cmd == "quit") {
            break;
        } else {
            TrasToolEmit(TrasToolAnswer(cmd, 2).get());
        }
    }
    const uint32_t id = g_player.exchange(0);
    if (id != 0) Cbmd_Player_StopStream(id);
    g_running.store(false);
    reader.join();
    g_out.Close();
    Cbmd_Destroy();
    Tras_Httpclient_Destroy();
    if (TrasBase_Get() != nullptr) Tras_Destroy();
    Cos_PidUnRegister(COS_PID_SA);
    Medt_VideoPlayCache_Destroyed();
    Medt_AudioPlayCache_Destroyed();
    Medt_Destroy();
    TrasTestStore_Stop();
    Cos_SysDeInit();
    return ret == 0 ? 0 : 1;
}
