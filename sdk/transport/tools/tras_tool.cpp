// tras_tool: drives the transport from the command line.
//
//   tras_tool --role streamer|viewer --work DIR --cache DIR [--manual]
//             [--lookup-host H]... [--lookup-ip IP] [--lookup-port N]
//             [--auth-host H]... [--auth-port N] [--user U --pwd P]
//             [--cid N --cpass P] [--country C] [--language N] [--push-addr A]
//             [--comm-addr A] [--authed 1] [--name DEVICE_NAME]
//             [--set FIELD=VALUE]... [--lan-broadcast ADDR] [--upnp 0|1]
//
// Reads one command a line from standard input and answers each with one
// JSON line; callbacks print JSON lines too. Commands: init, destroy, start,
// stop, localip IP, status, peers, pools, calls, auther (state, error,
// pending request ids, address states), addr KIND [CID] (KIND auth, inf,
// cloud or msg: asks for the address again and answers its state),
// ownid CID (the own CID without registering), peerauth CID (the store
// knows the peer as authenticated), update CID BITS (Tras_SetUpdateState;
// a peer's notice prints "event" peerupdate), send cmd|cfg|media|extra
// CID HEX [force] (one fixed-class message),
// svc reg NAME [VERSION] | open SERVICE CID | send CID CHANNEL HEX [force] |
// close CID CHANNEL [TAG] (custom service channels), channels CID (the
// peer's channels), server (state, CID, counters), sub CID SECRET NETTYPE
// (viewer), lansearch on|off, upnp (one mapping attempt of the listen port),
// set CID|owner FIELD VALUE (a store value; numbers by the store fields'
// names, VALUE "now" the epoch seconds, like --set for the own device), and
// in manual mode pass [N] (flow and event passes) and clock S (moves the
// tick S seconds), and store CMD ARGS... (one command of the store tool
// against this process's store, answered as "cmd" store with the store
// tool's "op" and "rc": "store cmd init" starts the store's peer commands
// on the transport's configuration channel, "store cmd proc" runs a command
// pass, "store set CamName CID 0 NAME", "store get CamName -1 0",
// "store version CID 3.3.1", "store jobs" and the others of that tool; the
// store's start and end stay with this tool). Fixed-class data received,
// service data and channel states are printed as JSON lines ("event" recv,
// svcdata, svcstate); once the store's commands are started, configuration
// data goes to the store instead.
// Stream channels: live CID MIC CAM STREAM, file CID NAME, dc CID MIC CAM
// STREAM (each answers the channel id), accept CID CH 0|1, pause CID CH,
// resume CID CH, seek CID CH TIMEBASE MS, chglive CID CH MIC CAM STREAM,
// close CID CH; stream states print as "event" stream with state and code
// (the tool itself never decides a request: it waits for accept). feed
// FILE.h264 FILE.aac [CAM STREAM MIC FPS] replays the pair into the live
// caches, looping, and answers the sizes it found. out DIR writes each open
// stream's frames, read from its play caches, to DIR/<channel>.h264 and
// DIR/<channel>.aac. stamps FILE (before feed) notes the monotonic time of
// each video frame the feed writes and the out writer reads (latency figures).
// recroot DIR serves file
// streams from DIR's record folder, naming recordings as the recording
// service does: "%llu-%llu-%u-%u-%s.event" (event id, data position,
// duration, camera, name part), a name part "clip" being the MP4 clip
// "record/<event id>.mp4", any other private data of the camera (the
// record store is started on DIR for it, and stopped with the media layer).
// Configuration values go to the configuration store (the test store), seeded here.
// The tool runs the OS layer with its run logs under the cache path.
#include <algorithm>
#include <atomic>
#include <functional>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "cos_log.h"
#include "cos_platform.h"
#include "cos_run_tool.h"
#include "cos_sys.h"
#include "cos_thread.h"
#include "itrd_json.h"
#include "mecf_tool_cmds.h"
#include "tras.h"
#include "tras_addr.h"
#include "tras_base.h"
#include "tras_test_store.h"
#include "tras_tool_flags.h"
#include "tras_int.h"
#include "medt.h"
#include "medt_playcache.h"
#include "mefc_lcr.h"
#include "mefc_mp4demuxer.h"
#include "merd.h"
#include "merd_data.h"
#include "tras_media_feed.h"
#include "tras_media_out.h"
#include "tras_media_stamps.h"
#include "tras_stream.h"

namespace {

std::mutex g_outMutex;
std::atomic<uint32_t> g_fakeTick{1000};

uint32_t FakeTick() { return g_fakeTick.load(); }
uint32_t FakeSleep(uint32_t) { return 0; }

struct JsonDel {
    void operator()(ITRD_JSON *j) const { iTrd_Json_Delete(j); }
};
using Json = std::unique_ptr<ITRD_JSON, JsonDel>;

void Emit(ITRD_JSON *obj) {
    char *text = iTrd_Json_Print(obj);
    std::lock_guard<std::mutex> lock(g_outMutex);
    std::printf("%s\n", text ? text : "{}");
    std::fflush(stdout);
    iTrd_Json_Free(text);
}

void AddNum(ITRD_JSON *obj, const char *name, double v) { iTrd_Json_AddItemToObject(obj, name, iTrd_Json_CreateNumber(v)); }
void AddStr(ITRD_JSON *obj, const char *name, const char *v) { iTrd_Json_AddItemToObject(obj, name, iTrd_Json_CreateString(v)); }

Json Answer(const std::string &cmd, uint32_t ret) {
    Json obj(iTrd_Json_CreateObject());
    AddStr(obj.get(), "cmd", cmd.c_str());
    AddNum(obj.get(), "ret", ret);
    return obj;
}

void OnServer(uint8_t state) {
    Json o(iTrd_Json_CreateObject());
    AddStr(o.get(), "event", "server");
    AddNum(o.get(), "state", state);
    Emit(o.get());
}

void OnAuther(uint8_t state, uint32_t err) {
    Json o(iTrd_Json_CreateObject());
    AddStr(o.get(), "event", "auther");
    AddNum(o.get(), "state", state);
    AddNum(o.get(), "err", err);
    Emit(o.get());
}

void OnRegCid(uint64_t cid, const uint8_t *) {
    Json o(iTrd_Json_CreateObject());
    AddStr(o.get(), "event", "regcid");
    AddStr(o.get(), "cid", std::to_string(cid).c_str());
    Emit(o.get());
}

// Hex text to bytes; false for an odd length or a non-hex character.
bool BytesOf(const std::string &hex, std::vector<uint8_t> &out) {
    out.clear();
    if (hex.size() % 2 != 0) return false;
    for (size_t i = 0; i < hex.size(); i += 2) {
        char *end = nullptr;
        const std::string pair = hex.substr(i, 2);
        const unsigned long v = std::strtoul(pair.c_str(), &end, 16);
        if (end != pair.c_str() + 2) return false;
        out.push_back(static_cast<uint8_t>(v));
    }
    return true;
}

void EmitData(const char *event, const char *kindName, const char *kind, uint64_t cid, const uint8_t *p, int32_t n) {
    Json o(iTrd_Json_CreateObject());
    AddStr(o.get(), "event", event);
    AddStr(o.get(), kindName, kind);
    AddStr(o.get(), "cid", std::to_string(cid).c_str());
    AddNum(o.get(), "len", n);
    AddStr(o.get(), "hex", CosHex(p, n > 0 ? static_cast<size_t>(n) : 0).c_str());
    Emit(o.get());
}

template <const char *kName>
void OnFixed(uint64_t cid, const uint8_t *p, int32_t n, stru_TRAS_PEER *) {
    EmitData("recv", "class", kName, cid, p, n);
}
constexpr char kCmdName[] = "cmd";
constexpr char kCfgName[] = "cfg";
constexpr char kMediaName[] = "media";
constexpr char kExtraName[] = "extra";

void OnPeerUpdate(uint64_t cid, uint32_t bits) {
    Json o(iTrd_Json_CreateObject());
    AddStr(o.get(), "event", "peerupdate");
    AddStr(o.get(), "cid", std::to_string(cid).c_str());
    AddNum(o.get(), "bits", bits);
    Emit(o.get());
}

void OnSvcData(uint64_t cid, int32_t ch, const uint8_t *p, int32_t n) {
    EmitData("svcdata", "channel", std::to_string(ch).c_str(), cid, p, n);
}

void OnSvcState(uint64_t cid, int32_t ch, int32_t state) {
    Json o(iTrd_Json_CreateObject());
    AddStr(o.get(), "event", "svcstate");
    AddStr(o.get(), "cid", std::to_string(cid).c_str());
    AddNum(o.get(), "channel", ch);
    AddNum(o.get(), "state", state);
    Emit(o.get());
}

// The bytes of a hex text handed to a sender; the answer carries the
// length taken (2 for a bad hex text).
template <class F>
void SendHex(const std::string &cmd, const std::string &hex, F send) {
    std::vector<uint8_t> bytes;
    if (!BytesOf(hex, bytes)) {
        Emit(Answer(cmd, 2).get());
        return;
    }
    uint32_t len = static_cast<uint32_t>(bytes.size());
    Json o = Answer(cmd, send(bytes.data(), &len));
    AddNum(o.get(), "len", len);
    Emit(o.get());
}

// send cmd|cfg|media|extra CID HEX [force]
void SendFixed(const std::string &cmd, std::istringstream &in) {
    std::string kind;
    unsigned long long cid = 0;
    std::string hex;
    int force = 0;
    in >> kind >> cid >> hex >> force;
    using Sender = uint32_t (*)(uint64_t, const uint8_t *, uint32_t *, uint64_t);
    const struct {
        const char *name;
        Sender send;
    } kSenders[] = {{kCmdName, Tras_SendCmdChannelData},
                    {kCfgName, Tras_SendCfgChannelData},
                    {kMediaName, Tras_SendMediaChannelData},
                    {kExtraName, Tras_SendExtraChannelData}};
    Sender send = nullptr;
    for (const auto &s : kSenders) {
        if (kind == s.name) send = s.send;
    }
    if (send == nullptr) {
        Emit(Answer(cmd, 2).get());
        return;
    }
    SendHex(cmd, hex, [&](const uint8_t *p, uint32_t *len) { return send(cid, p, len, force != 0 ? 1 : 0); });
}

// svc reg NAME [VERSION] | open SERVICE CID | send CID CHANNEL HEX [force] | close CID CHANNEL [TAG]
void Svc(const std::string &cmd, std::istringstream &in) {
    std::string op;
    in >> op;
    if (op == "reg") {
        std::string name;
        std::string version = "1.0";
        in >> name >> version;
        uint32_t id = 0;
        Json o = Answer(cmd, Tras_RegisterServiceChannel(name.c_str(), version.c_str(), OnSvcState, OnSvcData, &id));
        AddNum(o.get(), "service", id);
        Emit(o.get());
    } else if (op == "open") {
        uint32_t svc = 0;
        unsigned long long cid = 0;
        in >> svc >> cid;
        uint32_t id = 0;
        Json o = Answer(cmd, Tras_CreateServiceChannel(svc, cid, nullptr, &id));
        AddNum(o.get(), "channel", id);
        Emit(o.get());
    } else if (op == "send") {
        unsigned long long cid = 0;
        uint32_t ch = 0;
        std::string hex;
        int force = 0;
        in >> cid >> ch >> hex >> force;
        SendHex(cmd, hex, [&](const uint8_t *p, uint32_t *len) {
            return Tras_SendServiceChannelData(cid, ch, p, len, force != 0 ? 1 : 0);
        });
    } else if (op == "close") {
        unsigned long long cid = 0;
        uint32_t ch = 0;
        uint32_t tag = 0;
        in >> cid >> ch >> tag;
        Emit(Answer(cmd, Tras_CloseChannel(cid, ch, tag)).get());
    } else {
        Emit(Answer(cmd, 2).get());
    }
}

// The peer's channels: ids, services, state and request.
void Channels(const std::string &cmd, uint64_t cid) {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) {
        Emit(Answer(cmd, 1).get());
        return;
    }
    CosLockGuard peers(&base->hPeerMutex);
    stru_TRAS_PEER *peer = TrasPeerInfo_FindLocked(base, cid);
    Json o = Answer(cmd, peer ? 0 : 1);
    if (peer != nullptr) {
        ITRD_JSON *arr = iTrd_Json_CreateArray();
        CosLockGuard lock(&peer->hChannelMutex);
        stru_COS_LIST_ITER it{};
        for (auto *c = static_cast<stru_TRAS_CHANNEL *>(Cos_ListLoopHead(&peer->stChannelList, &it)); c != nullptr;
             c = static_cast<stru_TRAS_CHANNEL *>(Cos_ListLoopNext(&peer->stChannelList, &it))) {
            ITRD_JSON *co = iTrd_Json_CreateObject();
            AddNum(co, "id", c->uiChannelId);
            AddNum(co, "service", c->uiServiceId);
            AddNum(co, "peerId", c->uiPeerChannelId.load());
            AddNum(co, "peerService", c->uiPeerServiceId.load());
            AddStr(co, "state", TrasChannel_StateName(c->enState.load()));
            AddNum(co, "req", c->enReq.load());
            AddNum(co, "kind", c->ucKind.load());
            iTrd_Json_AddItemToArray(arr, co);
        }
        iTrd_Json_AddItemToObject(o.get(), "channels", arr);
    }
    Emit(o.get());
}

struct Options {
    uint8_t role = EN_TRAS_BASE_STREAMER;
    std::string work = "/tmp/tras_tool_work";
    std::string cache = "/tmp/tras_tool_cache";
    bool manual = false;
    // Configuration values to seed once the store is up (it needs the work
    // folder, which the OS start sets).
    std::vector<std::function<void()>> seeds;
};

int Usage() {
    std::fprintf(stderr, "usage: tras_tool --role streamer|viewer --work DIR --cache DIR [--manual] [settings]\n");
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
            if (std::strcmp(v, "streamer") == 0) opt.role = EN_TRAS_BASE_STREAMER;
            else if (std::strcmp(v, "viewer") == 0) opt.role = EN_TRAS_BASE_VIEWER;
            else return false;
        } else if (a == "--work") {
            opt.work = v;
        } else if (a == "--cache") {
            opt.cache = v;
        } else if (a == "--push-addr") {
            opt.seeds.push_back([t = std::string(v)] { TrasTestStore_SetPushAddr(MECF_KEYID_OWNER, t); });
        } else if (!flags.Take(a, v, opt.seeds)) {
            return false;
        }
    }
    flags.Finish(opt.seeds);
    return true;
}

void Status(const std::string &cmd) {
    stru_TRAS_BASE *base = TrasBase_Get();
    Json o = Answer(cmd, base ? 0 : 1);
    if (base != nullptr) {
        AddNum(o.get(), "run", base->ucRunStatus.load());
        AddNum(o.get(), "flow", base->ucFlowState.load());
        AddNum(o.get(), "server", base->enServerState.load());
        AddNum(o.get(), "auther", base->ucAutherState.load());
        AddNum(o.get(), "authTries", base->ucAuthAddrTries.load());
        AddNum(o.get(), "needAuthAddr", base->ucNeedAuthAddr.load());
        AddNum(o.get(), "netType", base->ucNetType.load());
        AddNum(o.get(), "mono", static_cast<double>(Tras_GetMonoSec()));
    }
    Emit(o.get());
}

void Peers(const std::string &cmd) {
    stru_TRAS_BASE *base = TrasBase_Get();
    Json o = Answer(cmd, base ? 0 : 1);
    if (base != nullptr) {
        ITRD_JSON *arr = iTrd_Json_CreateArray();
        CosLockGuard lock(&base->hPeerMutex);
        stru_COS_LIST_ITER it{};
        for (auto *p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopHead(&base->stPeerList, &it)); p != nullptr;
             p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopNext(&base->stPeerList, &it))) {
            ITRD_JSON *po = iTrd_Json_CreateObject();
            AddStr(po, "cid", std::to_string(p->llidPeerCid).c_str());
            AddNum(po, "sub", p->enSubState.load());
            AddNum(po, "removed", p->ucRemoved.load());
            AddStr(po, "lanAddr", p->acLanAddr);
            AddNum(po, "lanPort", p->usLanPort);
            AddStr(po, "relayAddr", p->acProxyIp);
            AddNum(po, "relayPort", p->usProxyPort);
            uint32_t auth = 0;
            uint32_t when = 0;
            AddNum(po, "auth", Mecf_GetAuthStatus(p->llidPeerCid, &auth, &when) == COS_OK ? auth : 0);
            iTrd_Json_AddItemToArray(arr, po);
        }
        iTrd_Json_AddItemToObject(o.get(), "peers", arr);
    }
    Emit(o.get());
}

void Pools(const std::string &cmd) {
    stru_TRAS_BASE *base = TrasBase_Get();
    Json o = Answer(cmd, base ? 0 : 1);
    if (base != nullptr) {
        AddNum(o.get(), "slots", base->stSlotPool.stFree.uiCount);
        AddNum(o.get(), "channels", base->stChannelPool.stFree.uiCount);
        AddNum(o.get(), "streams", base->stStreamPool.stFree.uiCount);
        AddNum(o.get(), "fileHandles", base->stFileHandlePool.stFree.uiCount);
        AddNum(o.get(), "channelCount", base->usChannelCount.load());
        AddNum(o.get(), "peerCount", base->uiPeerCount.load());
        AddNum(o.get(), "poolAllocs", static_cast<double>(TrasBase_PoolAllocCount()));
    }
    Emit(o.get());
}

// Every slot: state, kind, peer, signal and its send chain.
void Slots(const std::string &cmd) {
    stru_TRAS_BASE *base = TrasBase_Get();
    Json o = Answer(cmd, base ? 0 : 1);
    if (base != nullptr) {
        ITRD_JSON *arr = iTrd_Json_CreateArray();
        CosLockGuard lock(&base->hSlotMutex);
        stru_COS_LIST_ITER it{};
        for (auto *s = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopHead(&base->stSlotList, &it)); s != nullptr;
             s = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopNext(&base->stSlotList, &it))) {
            ITRD_JSON *so = iTrd_Json_CreateObject();
            stru_TRAS_PEER *peer = s->pstPeer.load();
            AddStr(so, "state", Tras_SlotStateName(s->enState.load()));
            AddNum(so, "type", s->ucSlotType.load());
            AddStr(so, "peer", peer ? std::to_string(peer->llidPeerCid).c_str() : "");
            AddNum(so, "signal", s->ucSignal.load());
            AddNum(so, "extraBufs", s->ucExtraBufNum.load());
            AddNum(so, "chainBufs", s->uiChainBufNum.load());
            AddNum(so, "hbMiss", s->ucHbMissNum.load());
            iTrd_Json_AddItemToArray(arr, so);
        }
        iTrd_Json_AddItemToObject(o.get(), "slots", arr);
    }
    Emit(o.get());
}

// One peer's tunnel: state, best slot, interruption and protocol flag.
void Tunnel(const std::string &cmd, uint64_t cid) {
    stru_TRAS_BASE *base = TrasBase_Get();
    stru_TRAS_PEER *peer = base ? TrasPeerInfo_Find(cid) : nullptr;
    Json o = Answer(cmd, peer ? 0 : 1);
    if (peer != nullptr) {
        CosLockGuard lock(&base->hPeerMutex);
        stru_TRAS_SLOT *best = peer->pstBestSlot.load();
        AddStr(o.get(), "state", TrasTunnel_PeerStateName(peer->ucTunnelState.load()));
        AddNum(o.get(), "bestType", best ? best->ucSlotType.load() : 0);
        AddNum(o.get(), "interrupted", peer->ucInterrupted.load());
        AddNum(o.get(), "protoFlag", peer->ucProtoFlag.load());
        AddNum(o.get(), "switchHold", peer->ucSwitchHold.load());
    }
    Emit(o.get());
}

// The server link: state, own CID, heartbeat and connect-failure counters.
void Server(const std::string &cmd) {
    stru_TRAS_BASE *base = TrasBase_Get();
    Json o = Answer(cmd, base ? 0 : 1);
    if (base != nullptr) {
        AddNum(o.get(), "state", base->enServerState.load());
        AddStr(o.get(), "name", TrasServer_StateName(base->enServerState.load()));
        AddStr(o.get(), "cid", std::to_string(base->llidCid.load()).c_str());
        AddNum(o.get(), "hbOutstanding", base->ucHbOutstanding.load());
        AddNum(o.get(), "connFail", base->ucConnFailNum.load());
        AddNum(o.get(), "listenPort", base->usListenPort);
        AddNum(o.get(), "listening", base->iListenSock.load() != COS_INVALID_SOCKET ? 1 : 0);
        AddNum(o.get(), "upnpMapped", base->ucUpnpMapped.load());
    }
    Emit(o.get());
}

// sub CID SECRET NETTYPE: the secret's first 16 bytes, zero-filled.
void Sub(const std::string &cmd, std::istringstream &in) {
    std::string cid;
    std::string secret;
    int net = 0;
    in >> cid >> secret >> net;
    uint8_t info[16] = {};
    std::memcpy(info, secret.data(), std::min<size_t>(secret.size(), sizeof(info)));
    Emit(Answer(cmd, Tras_SetSubInfo(std::strtoull(cid.c_str(), nullptr, 10), info, static_cast<uint8_t>(net))).get());
}

void Calls(const std::string &cmd) {
    Json o = Answer(cmd, 0);
    ITRD_JSON *arr = iTrd_Json_CreateArray();
    for (const TrasStubCall &c : Tras_StubCalls()) {
        ITRD_JSON *co = iTrd_Json_CreateObject();
        AddStr(co, "name", c.name.c_str());
        AddNum(co, "mono", static_cast<double>(c.tMono));
        iTrd_Json_AddItemToArray(arr, co);
    }
    iTrd_Json_AddItemToObject(o.get(), "calls", arr);
    Emit(o.get());
}

void Auther(const std::string &cmd) {
    stru_TRAS_BASE *b = TrasBase_Get();
    Json o = Answer(cmd, b ? 0 : 1);
    if (b != nullptr) {
        AddNum(o.get(), "state", b->ucAutherState.load());
        AddNum(o.get(), "err", b->uiAutherErr.load());
        AddNum(o.get(), "devQuery", b->uiDevQueryReqId.load());
        AddNum(o.get(), "devRegist", b->uiDevRegistReqId.load());
        AddNum(o.get(), "svcAddr", b->uiSvcAddrReqId.load());
        AddNum(o.get(), "authAddr", b->uiAuthAddrReqId.load());
        AddNum(o.get(), "svcAddrState", b->ucSvcAddrState.load());
        AddNum(o.get(), "infAddrState", b->ucInfAddrState.load());
        AddNum(o.get(), "cloudAddrState", b->ucCloudAddrState.load());
        AddNum(o.get(), "msgAddrState", b->ucMsgAddrState.load());
        AddNum(o.get(), "authAddrReqState", b->ucAuthAddrReqState.load());
        AddNum(o.get(), "failNum", b->ucSvcFailNum.load());
    }
    Emit(o.get());
}

void Addr(const std::string &cmd, std::istringstream &in) {
    std::string kind;
    std::string cidText;
    in >> kind >> cidText;
    const uint64_t cid = cidText.empty() ? MECF_KEYID_OWNER : std::strtoull(cidText.c_str(), nullptr, 10);
    uint32_t ret = 2;
    uint32_t state = 0;
    if (kind == "auth") {
        ret = Tras_SetGetAuthServAddr();
    } else if (kind == "inf") {
        ret = Tras_SetGetInfServAddr(cid) | Tras_GetInfServAddrState(cid, &state);
    } else if (kind == "cloud") {
        ret = Tras_SetGetCloudServAddr(cid) | Tras_GetCloudServAddrState(cid, &state);
    } else if (kind == "msg") {
        ret = Tras_SetGetMsgServAddr() | Tras_GetMsgServAddrState(&state);
    }
    Json o = Answer(cmd, ret);
    AddNum(o.get(), "state", state);
    Emit(o.get());
}

void OnStreamState(uint64_t cid, uint32_t ch, uint32_t state, uint32_t code) {
    Json o(iTrd_Json_CreateObject());
    AddStr(o.get(), "event", "stream");
    AddStr(o.get(), "cid", std::to_string(cid).c_str());
    AddNum(o.get(), "channel", ch);
    AddNum(o.get(), "state", state);
    AddNum(o.get(), "code", code);
    Emit(o.get());
    TrasMediaOut_OnState(ch, state);
}

// The media layer under stream channels: live caches, play caches and the
// local record reader, made with the base and gone with it.
bool g_mediaUp = false;
bool g_storeUp = false;  // recroot started the record store
void MediaStart() {
    if (g_mediaUp) return;
    g_mediaUp = true;
    Medt_Init();
    Medt_VideoPlayCache_Init();
    Medt_AudioPlayCache_Init();
    Mefc_Mp4DeMuxer_Init();
    Mefc_LCR_Init();
}

void MediaStop() {
    if (!g_mediaUp) return;
    g_mediaUp = false;
    TrasMediaOut_Stop();
    TrasMediaFeed_Stop();
    TrasMediaStamps_Close();
    if (g_storeUp) {
        g_storeUp = false;
        Merd_Stop();
        Merd_Data_Destory();
    }
    Mefc_LCR_Destory();
    Mefc_Mp4DeMuxer_Destory();
    Medt_VideoPlayCache_Destroyed();
    Medt_AudioPlayCache_Destroyed();
    Medt_Destroy();
}

// The recording service's name callbacks for the local record reader.
std::string g_recRoot;
struct RecName {
    unsigned long long eid = 0, pos = 0;
    unsigned ms = 0, cam = 0;
    bool clip = false;
};
bool ParseRecName(const char *name, RecName *r) {
    char part[32] = {};
    if (!Mefc_LCR_NameValid(name) ||
        std::sscanf(name, "%llu-%llu-%u-%u-%31[^.].event", &r->eid, &r->pos, &r->ms, &r->cam, part) != 5) {
        return false;
    }
    r->clip = std::strcmp(part, "clip") == 0;
    return true;
}
uint32_t RecMediaType(const char *name, uint32_t *cam) {
    RecName r;
    if (!ParseRecName(name, &r)) return 0;
    *cam = r.cam;
    return r.clip ? 1 : 2;
}
uint32_t RecFullPath(const char *name, char *path) {
    RecName r;
    if (!ParseRecName(name, &r) || !r.clip) return 1;
    const int n = std::snprintf(path, 256, "%s/record/%llu.mp4", g_recRoot.c_str(), r.eid);
    return n > 0 && n < 256 ? 0 : 1;
}
void RecEventInf(const char *name, stru_CBRD_EVENT_INF *inf) {
    RecName r;
    if (!ParseRecName(name, &r)) return;
    inf->ullEventId = r.eid;
    inf->ullDataPos = r.pos;
    inf->uiCamId = r.cam;
}

// The stream commands; false when cmd is none of them.
bool StreamCmd(const std::string &cmd, std::istringstream &in) {
    unsigned long long cid = 0;
    uint32_t ch = 0;
    int32_t mic = -1, cam = -1, stream = -1;
    if (cmd == "live" || cmd == "dc") {
        in >> cid >> mic >> cam >> stream;
        const uint32_t ret = cmd == "live" ? TrasStream_CreateLiveChannel(cid, mic, cam, stream, &ch)
                                           : TrasStream_CreateDCChannel(cid, mic, cam, stream, &ch);
        Json o = Answer(cmd, ret);
        AddNum(o.get(), "channel", ch);
        Emit(o.get());
    } else if (cmd == "file") {
        std::string name;
        in >> cid >> name;
        Json o = Answer(cmd, TrasStream_CreateFileChannel(cid, name.c_str(), &ch));
        AddNum(o.get(), "channel", ch);
        Emit(o.get());
    } else if (cmd == "accept") {
        uint32_t state = 0;
        in >> cid >> ch >> state;
        Emit(Answer(cmd, TrasStream_AcceptChannel(cid, ch, state)).get());
    } else if (cmd == "pause" || cmd == "resume" || cmd == "close") {
        in >> cid >> ch;
        const uint32_t ret = cmd == "pause"    ? TrasStream_PauseChannel(cid, ch)
                             : cmd == "resume" ? TrasStream_ResumeChannel(cid, ch)
                                               : TrasStream_DestroyChannel(cid, ch);
        Emit(Answer(cmd, ret).get());
    } else if (cmd == "seek") {
        uint32_t base = 0, ms = 0;
        in >> cid >> ch >> base >> ms;
        Emit(Answer(cmd, TrasStream_SetPlayTime(cid, ch, base, ms)).get());
    } else if (cmd == "chglive") {
        in >> cid >> ch >> mic >> cam >> stream;
        Emit(Answer(cmd, TrasStream_ChangeLiveStream(cid, ch, mic, cam, stream)).get());
    } else if (cmd == "recroot") {
        in >> g_recRoot;
        Mefc_LCR_SetMediaTypeFunc(&RecMediaType);
        Mefc_LCR_SetFullPathFunc(&RecFullPath);
        Mefc_LCR_SetEventInfFunc(&RecEventInf);
        // The private readers read through the started store.
        uint32_t ret = Merd_Data_Init();
        if (ret == COS_OK) ret = Merd_Start(g_recRoot.c_str());
        g_storeUp = ret == COS_OK;
        Emit(Answer(cmd, ret).get());
    } else if (cmd == "feed") {
        std::string h264, aac;
        uint32_t fps = 25;
        cam = 0;
        stream = 0;
        mic = 0;
        in >> h264 >> aac >> cam >> stream >> mic >> fps;
        TrasMediaFeedInfo info;
        Json o = Answer(cmd, TrasMediaFeed_Start(h264, aac, cam, stream, mic, fps, &info));
        AddNum(o.get(), "width", info.uiWidth);
        AddNum(o.get(), "height", info.uiHeight);
        AddNum(o.get(), "sample", info.uiSampleRate);
        AddNum(o.get(), "channels", info.uiChannels);
        Emit(o.get());
    } else if (cmd == "out") {
        std::string dir;
        in >> dir;
        Emit(Answer(cmd, TrasMediaOut_Start(dir)).get());
    } else if (cmd == "stamps") {
        std::string path;
        in >> path;
        Emit(Answer(cmd, path.empty() ? 2 : TrasMediaStamps_Open(path)).get());
    } else {
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    Options opt;
    stru_TRAS_DEPLOY_CFG cfg;
    Tras_DefaultDeployCfg(&cfg);
    cfg.ucUpnpEnable = 0;  // a test driver: gateway discovery only with --upnp 1
    if (!ParseArgs(argc, argv, opt, cfg)) return Usage();
    if (Cos_SysInit(opt.work.c_str(), opt.cache.c_str()) != 0) {
        std::fprintf(stderr, "OS start failed\n");
        return 1;
    }
    // The store runs without its thread here: the tool drives the transport,
    // and the store's own jobs would query servers the tool never set. Its
    // peer commands run when asked ("store cmd init", "store cmd proc").
    TrasTestStore_Reset(opt.role);
    for (const auto &seed : opt.seeds) seed();
    Tras_SetDeployCfg(&cfg);
    if (opt.manual) {
        Tras_SetManualMode(1);
        Cos_GetTimeFuns().pfunTickCount.store(&FakeTick);
        Cos_GetThreadFuns().pfunSleep.store(&FakeSleep);
    }
    std::string line;
    while (std::getline(std::cin, line)) {
        std::istringstream in(line);
        std::string cmd;
        in >> cmd;
        if (cmd.empty()) continue;
        stru_TRAS_BASE *base = TrasBase_Get();
        if (cmd == "init") {
            const uint32_t ret = Tras_Init(opt.role);
            Tras_SetServerCallback(&OnServer, &OnAuther, &OnRegCid);
            Tras_SetCmdChannelCallback(&OnFixed<kCmdName>);
            Tras_SetCfgChannelCallback(&OnFixed<kCfgName>);
            Tras_SetMediaChannelCallback(&OnFixed<kMediaName>);
            Tras_SetExtraChannelCallback(&OnFixed<kExtraName>);
            Tras_SetPeerCallback(nullptr, nullptr, &OnPeerUpdate);
            MediaStart();
            TrasStream_SetStateCallback(&OnStreamState);
            Emit(Answer(cmd, ret).get());
        } else if (cmd == "destroy") {
            Emit(Answer(cmd, Tras_Destroy()).get());
        } else if (cmd == "start") {
            Emit(Answer(cmd, Tras_Start()).get());
        } else if (cmd == "stop") {
            Emit(Answer(cmd, Tras_Stop()).get());
        } else if (cmd == "localip") {
            std::string ip;
            in >> ip;
            Emit(Answer(cmd, Tras_SetLocalIp(ip.c_str())).get());
        } else if (cmd == "status") {
            Status(cmd);
        } else if (cmd == "peers") {
            Peers(cmd);
        } else if (cmd == "pools") {
            Pools(cmd);
        } else if (cmd == "slots") {
            Slots(cmd);
        } else if (cmd == "tunnel") {
            unsigned long long cid = 0;
            in >> cid;
            Tunnel(cmd, cid);
        } else if (cmd == "calls") {
            Calls(cmd);
        } else if (cmd == "auther") {
            Auther(cmd);
        } else if (cmd == "addr") {
            Addr(cmd, in);
        } else if (cmd == "server") {
            Server(cmd);
        } else if (cmd == "ownid") {
            // The own CID without registering (a run without the P2P server).
            unsigned long long cid = 0;
            in >> cid;
            const uint8_t digest[16] = {};
            Emit(Answer(cmd, Tras_SetCidInfo(0, cid, digest)).get());
        } else if (cmd == "peerauth") {
            // A peer the store knows as authenticated (subscribed at once).
            unsigned long long cid = 0;
            in >> cid;
            Mecf_AddKeyId(cid, opt.role == EN_TRAS_BASE_VIEWER ? EN_MECF_SERVICE_TYPE_STREAMER : EN_MECF_SERVICE_TYPE_VIEWER);
            Emit(Answer(cmd, Mecf_SetAuthStatus(cid, 1, static_cast<uint32_t>(Cos_Time()))).get());
        } else if (cmd == "update") {
            unsigned long long cid = 0;
            uint32_t bits = 0;
            in >> cid >> bits;
            Emit(Answer(cmd, Tras_SetUpdateState(cid, bits)).get());
        } else if (cmd == "send") {
            SendFixed(cmd, in);
        } else if (cmd == "svc") {
            Svc(cmd, in);
        } else if (cmd == "channels") {
            unsigned long long cid = 0;
            in >> cid;
            Channels(cmd, cid);
        } else if (cmd == "sub") {
            Sub(cmd, in);
        } else if (cmd == "lansearch") {
            std::string on;
            in >> on;
            Emit(Answer(cmd, on == "on" ? Tras_StartLanSearch() : Tras_StopLanSearch()).get());
        } else if (cmd == "upnp" && base != nullptr) {
            uint16_t port = 0;
            uint16_t ext = 0;
            {
                CosLockGuard lock(&base->hAddrMutex);
                port = base->usListenPort;
                ext = base->usExtPort;
            }
            Emit(Answer(cmd, Tras_UpnpAddMap("TCP", port, ext, 0, TrasBase_OnUpnpResult)).get());
        } else if (cmd == "pass" && opt.manual && base != nullptr) {
            int n = 1;
            in >> n;
            for (int i = 0; i < n; ++i) {
                TrasBase_FlowPass(base);
                TrasBase_EventPass(base);
            }
            Json o = Answer(cmd, 0);
            AddNum(o.get(), "flow", base->ucFlowState.load());
            Emit(o.get());
        } else if (cmd == "clock" && opt.manual) {
            double s = 0;
            in >> s;
            g_fakeTick.fetch_add(static_cast<uint32_t>(s * 1000));
            Json o = Answer(cmd, 0);
            AddNum(o.get(), "mono", static_cast<double>(Tras_GetMonoSec()));
            Emit(o.get());
        } else if (cmd == "set") {
            std::string who;
            std::string field;
            std::string value;
            in >> who >> field >> value;
            const uint64_t keyId = who == "owner" ? MECF_KEYID_OWNER : std::strtoull(who.c_str(), nullptr, 10);
            TrasToolSetValue(keyId, field, value);
            Emit(Answer(cmd, 0).get());
        } else if (cmd == "store") {
            std::string rest;
            std::getline(in >> std::ws, rest);
            MecfTool_RunHosted(rest, cmd);
        } else if (cmd == "quit") {
            break;
        } else if (!StreamCmd(cmd, in)) {
            Emit(Answer(cmd, 2).get());
        }
    }
    // The transport's threads deliver to the store: they end first.
    if (TrasBase_Get() != nullptr) Tras_Destroy();
    MediaStop();
    Mecf_Cmd_Destroy();
    TrasTestStore_Stop();
    Cos_SysDeInit();
    return 0;
}
