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
// caches, looping, and answers the sizes it found; g711 FILE ulaw|alaw [MIC
// [burst]] readies a raw G.711 file (8 kHz) as talk-back from the audio
// cache of MIC (default 0) for a dc channel (answers "bytes" and the paced
// "ms"), and g711go, given once that channel is open, puts it into the
// cache once: 160 bytes every 20 ms, or with burst all at once; when all is
// written it prints "event" g711 with the frames "written" and "refused".
// out DIR writes each open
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
#include "tras_tool_json.h"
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

std::atomic<uint32_t> g_fakeTick{1000};

uint32_t FakeTick() { return g_fakeTick.load(); }
uint32_t FakeSleep(uint32_t) { return 0; }


void OnServer(uint8_t state) {
    TrasToolJson o(iTrd_Json_CreateObject());
    TrasToolAddStr(o.get(), "event", "server");
    TrasToolAddNum(o.get(), "state", state);
    TrasToolEmit(o.get());
}

void OnAuther(uint8_t state, uint32_t err) {
    TrasToolJson o(iTrd_Json_CreateObject());
    TrasToolAddStr(o.get(), "event", "auther");
    TrasToolAddNum(o.get(), "state", state);
    TrasToolAddNum(o.get(), "err", err);
    TrasToolEmit(o.get());
}

void OnRegCid(uint64_t cid, const uint8_t *) {
    TrasToolJson o(iTrd_Json_CreateObject());
    TrasToolAddStr(o.get(), "event", "regcid");
    TrasToolAddStr(o.get(), "cid", std::to_string(cid).c_str());
    TrasToolEmit(o.get());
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
    TrasToolJson o(iTrd_Json_CreateObject());
    TrasToolAddStr(o.get(), "event", event);
    TrasToolAddStr(o.get(), kindName, kind);
    TrasToolAddStr(o.get(), "cid", std::to_string(cid).c_str());
    TrasToolAddNum(o.get(), "len", n);
    TrasToolAddStr(o.get(), "hex", CosHex(p, n > 0 ? static_cast<size_t>(n) : 0).c_str());
    TrasToolEmit(o.get());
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
    TrasToolJson o(iTrd_Json_CreateObject());
    TrasToolAddStr(o.get(), "event", "peerupdate");
    TrasToolAddStr(o.get(), "cid", std::to_string(cid).c_str());
    TrasToolAddNum(o.get(), "bits", bits);
    TrasToolEmit(o.get());
}

void OnSvcData(uint64_t cid, int32_t ch, const uint8_t *p, int32_t n) {
    EmitData("svcdata", "channel", std::to_string(ch).c_str(), cid, p, n);
}

void OnSvcState(uint64_t cid, int32_t ch, int32_t state) {
    TrasToolJson o(iTrd_Json_CreateObject());
    TrasToolAddStr(o.get(), "event", "svcstate");
    TrasToolAddStr(o.get(), "cid", std::to_string(cid).c_str());
    TrasToolAddNum(o.get(), "channel", ch);
    TrasToolAddNum(o.get(), "state", state);
    TrasToolEmit(o.get());
}

// The bytes of a hex text handed to a sender; the answer carries the
// length taken (2 for a bad hex text).
template <class F>
void SendHex(const std::string &cmd, const std::string &hex, F send) {
    std::vector<uint8_t> bytes;
    if (!BytesOf(hex, bytes)) {
        TrasToolEmit(TrasToolAnswer(cmd, 2).get());
        return;
    }
    uint32_t len = static_cast<uint32_t>(bytes.size());
    TrasToolJson o = TrasToolAnswer(cmd, send(bytes.data(), &len));
    TrasToolAddNum(o.get(), "len", len);
    TrasToolEmit(o.get());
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
        TrasToolEmit(TrasToolAnswer(cmd, 2).get());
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
        TrasToolJson o = TrasToolAnswer(cmd, Tras_RegisterServiceChannel(name.c_str(), version.c_str(), OnSvcState, OnSvcData, &id));
        TrasToolAddNum(o.get(), "service", id);
        TrasToolEmit(o.get());
    } else if (op == "open") {
        uint32_t svc = 0;
        unsigned long long cid = 0;
        in >> svc >> cid;
        uint32_t id = 0;
        TrasToolJson o = TrasToolAnswer(cmd, Tras_CreateServiceChannel(svc, cid, nullptr, &id));
        TrasToolAddNum(o.get(), "channel", id);
        TrasToolEmit(o.get());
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
        TrasToolEmit(TrasToolAnswer(cmd, Tras_CloseChannel(cid, ch, tag)).get());
    } else {
        TrasToolEmit(TrasToolAnswer(cmd, 2).get());
    }
}

// The peer's channels: ids, services, state and request.
void Channels(const std::string &cmd, uint64_t cid) {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) {
        TrasToolEmit(TrasToolAnswer(cmd, 1).get());
        return;
    }
    CosLockGuard peers(&base->hPeerMutex);
    stru_TRAS_PEER *peer = TrasPeerInfo_FindLocked(base, cid);
    TrasToolJson o = TrasToolAnswer(cmd, peer ? 0 : 1);
    if (peer != nullptr) {
        ITRD_JSON *arr = iTrd_Json_CreateArray();
        CosLockGuard lock(&peer->hChannelMutex);
        stru_COS_LIST_ITER it{};
        for (auto *c = static_cast<stru_TRAS_CHANNEL *>(Cos_ListLoopHead(&peer->stChannelList, &it)); c != nullptr;
             c = static_cast<stru_TRAS_CHANNEL *>(Cos_ListLoopNext(&peer->stChannelList, &it))) {
            ITRD_JSON *co = iTrd_Json_CreateObject();
            TrasToolAddNum(co, "id", c->uiChannelId);
            TrasToolAddNum(co, "service", c->uiServiceId);
            TrasToolAddNum(co, "peerId", c->uiPeerChannelId.load());
            TrasToolAddNum(co, "peerService", c->uiPeerServiceId.load());
            TrasToolAddStr(co, "state", TrasChannel_StateName(c->enState.load()));
            TrasToolAddNum(co, "req", c->enReq.load());
            TrasToolAddNum(co, "kind", c->ucKind.load());
            iTrd_Json_AddItemToArray(arr, co);
        }
        iTrd_Json_AddItemToObject(o.get(), "channels", arr);
    }
    TrasToolEmit(o.get());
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
    TrasToolJson o = TrasToolAnswer(cmd, base ? 0 : 1);
    if (base != nullptr) {
        TrasToolAddNum(o.get(), "run", base->ucRunStatus.load());
        TrasToolAddNum(o.get(), "flow", base->ucFlowState.load());
        TrasToolAddNum(o.get(), "server", base->enServerState.load());
        TrasToolAddNum(o.get(), "auther", base->ucAutherState.load());
        TrasToolAddNum(o.get(), "authTries", base->ucAuthAddrTries.load());
        TrasToolAddNum(o.get(), "needAuthAddr", base->ucNeedAuthAddr.load());
        TrasToolAddNum(o.get(), "netType", base->ucNetType.load());
        TrasToolAddNum(o.get(), "mono", static_cast<double>(Tras_GetMonoSec()));
    }
    TrasToolEmit(o.get());
}

void Peers(const std::string &cmd) {
    stru_TRAS_BASE *base = TrasBase_Get();
    TrasToolJson o = TrasToolAnswer(cmd, base ? 0 : 1);
    if (base != nullptr) {
        ITRD_JSON *arr = iTrd_Json_CreateArray();
        CosLockGuard lock(&base->hPeerMutex);
        stru_COS_LIST_ITER it{};
        for (auto *p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopHead(&base->stPeerList, &it)); p != nullptr;
             p = static_cast<stru_TRAS_PEER *>(Cos_ListLoopNext(&base->stPeerList, &it))) {
            ITRD_JSON *po = iTrd_Json_CreateObject();
            TrasToolAddStr(po, "cid", std::to_string(p->llidPeerCid).c_str());
            TrasToolAddNum(po, "sub", p->enSubState.load());
            TrasToolAddNum(po, "removed", p->ucRemoved.load());
            TrasToolAddStr(po, "lanAddr", p->acLanAddr);
            TrasToolAddNum(po, "lanPort", p->usLanPort);
            TrasToolAddStr(po, "relayAddr", p->acProxyIp);
            TrasToolAddNum(po, "relayPort", p->usProxyPort);
            uint32_t auth = 0;
            uint32_t when = 0;
            TrasToolAddNum(po, "auth", Mecf_GetAuthStatus(p->llidPeerCid, &auth, &when) == COS_OK ? auth : 0);
            iTrd_Json_AddItemToArray(arr, po);
        }
        iTrd_Json_AddItemToObject(o.get(), "peers", arr);
    }
    TrasToolEmit(o.get());
}

void Pools(const std::string &cmd) {
    stru_TRAS_BASE *base = TrasBase_Get();
    TrasToolJson o = TrasToolAnswer(cmd, base ? 0 : 1);
    if (base != nullptr) {
        TrasToolAddNum(o.get(), "slots", base->stSlotPool.stFree.uiCount);
        TrasToolAddNum(o.get(), "channels", base->stChannelPool.stFree.uiCount);
        TrasToolAddNum(o.get(), "streams", base->stStreamPool.stFree.uiCount);
        TrasToolAddNum(o.get(), "fileHandles", base->stFileHandlePool.stFree.uiCount);
        TrasToolAddNum(o.get(), "channelCount", base->usChannelCount.load());
        TrasToolAddNum(o.get(), "peerCount", base->uiPeerCount.load());
        TrasToolAddNum(o.get(), "poolAllocs", static_cast<double>(TrasBase_PoolAllocCount()));
    }
    TrasToolEmit(o.get());
}

// Every slot: state, kind, peer, signal and its send chain.
void Slots(const std::string &cmd) {
    stru_TRAS_BASE *base = TrasBase_Get();
    TrasToolJson o = TrasToolAnswer(cmd, base ? 0 : 1);
    if (base != nullptr) {
        ITRD_JSON *arr = iTrd_Json_CreateArray();
        CosLockGuard lock(&base->hSlotMutex);
        stru_COS_LIST_ITER it{};
        for (auto *s = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopHead(&base->stSlotList, &it)); s != nullptr;
             s = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopNext(&base->stSlotList, &it))) {
            ITRD_JSON *so = iTrd_Json_CreateObject();
            stru_TRAS_PEER *peer = s->pstPeer.load();
            TrasToolAddStr(so, "state", Tras_SlotStateName(s->enState.load()));
            TrasToolAddNum(so, "type", s->ucSlotType.load());
            TrasToolAddStr(so, "peer", peer ? std::to_string(peer->llidPeerCid).c_str() : "");
            TrasToolAddNum(so, "signal", s->ucSignal.load());
            TrasToolAddNum(so, "extraBufs", s->ucExtraBufNum.load());
            TrasToolAddNum(so, "chainBufs", s->uiChainBufNum.load());
            TrasToolAddNum(so, "hbMiss", s->ucHbMissNum.load());
            iTrd_Json_AddItemToArray(arr, so);
        }
        iTrd_Json_AddItemToObject(o.get(), "slots", arr);
    }
    TrasToolEmit(o.get());
}

// One peer's tunnel: state, best slot, interruption and protocol flag.
void Tunnel(const std::string &cmd, uint64_t cid) {
    stru_TRAS_BASE *base = TrasBase_Get();
    stru_TRAS_PEER *peer = base ? TrasPeerInfo_Find(cid) : nullptr;
    TrasToolJson o = TrasToolAnswer(cmd, peer ? 0 : 1);
    if (peer != nullptr) {
        CosLockGuard lock(&base->hPeerMutex);
        stru_TRAS_SLOT *best = peer->pstBestSlot.load();
        TrasToolAddStr(o.get(), "state", TrasTunnel_PeerStateName(peer->ucTunnelState.load()));
        TrasToolAddNum(o.get(), "bestType", best ? best->ucSlotType.load() : 0);
        TrasToolAddNum(o.get(), "interrupted", peer->ucInterrupted.load());
        TrasToolAddNum(o.get(), "protoFlag", peer->ucProtoFlag.load());
        TrasToolAddNum(o.get(), "switchHold", peer->ucSwitchHold.load());
    }
    TrasToolEmit(o.get());
}

// The server link: state, own CID, heartbeat and connect-failure counters.
void Server(const std::string &cmd) {
    stru_TRAS_BASE *base = TrasBase_Get();
    TrasToolJson o = TrasToolAnswer(cmd, base ? 0 : 1);
    if (base != nullptr) {
        TrasToolAddNum(o.get(), "state", base->enServerState.load());
        TrasToolAddStr(o.get(), "name", TrasServer_StateName(base->enServerState.load()));
        TrasToolAddStr(o.get(), "cid", std::to_string(base->llidCid.load()).c_str());
        TrasToolAddNum(o.get(), "hbOutstanding", base->ucHbOutstanding.load());
        TrasToolAddNum(o.get(), "connFail", base->ucConnFailNum.load());
        TrasToolAddNum(o.get(), "listenPort", base->usListenPort);
        TrasToolAddNum(o.get(), "listening", base->iListenSock.load() != COS_INVALID_SOCKET ? 1 : 0);
        TrasToolAddNum(o.get(), "upnpMapped", base->ucUpnpMapped.load());
    }
    TrasToolEmit(o.get());
}

// sub CID SECRET NETTYPE: the secret's first 16 bytes, zero-filled.
void Sub(const std::string &cmd, std::istringstream &in) {
    std::string cid;
    std::string secret;
    int net = 0;
    in >> cid >> secret >> net;
    uint8_t info[16] = {};
    std::memcpy(info, secret.data(), std::min<size_t>(secret.size(), sizeof(info)));
    TrasToolEmit(TrasToolAnswer(cmd, Tras_SetSubInfo(std::strtoull(cid.c_str(), nullptr, 10), info, static_cast<uint8_t>(net))).get());
}

void Calls(const std::string &cmd) {
    TrasToolJson o = TrasToolAnswer(cmd, 0);
    ITRD_JSON *arr = iTrd_Json_CreateArray();
    for (const TrasStubCall &c : Tras_StubCalls()) {
        ITRD_JSON *co = iTrd_Json_CreateObject();
        TrasToolAddStr(co, "name", c.name.c_str());
        TrasToolAddNum(co, "mono", static_cast<double>(c.tMono));
        iTrd_Json_AddItemToArray(arr, co);
    }
    iTrd_Json_AddItemToObject(o.get(), "calls", arr);
    TrasToolEmit(o.get());
}

void Auther(const std::string &cmd) {
    stru_TRAS_BASE *b = TrasBase_Get();
    TrasToolJson o = TrasToolAnswer(cmd, b ? 0 : 1);
    if (b != nullptr) {
        TrasToolAddNum(o.get(), "state", b->ucAutherState.load());
        TrasToolAddNum(o.get(), "err", b->uiAutherErr.load());
        TrasToolAddNum(o.get(), "devQuery", b->uiDevQueryReqId.load());
        TrasToolAddNum(o.get(), "devRegist", b->uiDevRegistReqId.load());
        TrasToolAddNum(o.get(), "svcAddr", b->uiSvcAddrReqId.load());
        TrasToolAddNum(o.get(), "authAddr", b->uiAuthAddrReqId.load());
        TrasToolAddNum(o.get(), "svcAddrState", b->ucSvcAddrState.load());
        TrasToolAddNum(o.get(), "infAddrState", b->ucInfAddrState.load());
        TrasToolAddNum(o.get(), "cloudAddrState", b->ucCloudAddrState.load());
        TrasToolAddNum(o.get(), "msgAddrState", b->ucMsgAddrState.load());
        TrasToolAddNum(o.get(), "authAddrReqState", b->ucAuthAddrReqState.load());
        TrasToolAddNum(o.get(), "failNum", b->ucSvcFailNum.load());
    }
    TrasToolEmit(o.get());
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
    TrasToolJson o = TrasToolAnswer(cmd, ret);
    TrasToolAddNum(o.get(), "state", state);
    TrasToolEmit(o.get());
}

void OnStreamState(uint64_t cid, uint32_t ch, uint32_t state, uint32_t code) {
    TrasToolJson o(iTrd_Json_CreateObject());
    TrasToolAddStr(o.get(), "event", "stream");
    TrasToolAddStr(o.get(), "cid", std::to_string(cid).c_str());
    TrasToolAddNum(o.get(), "channel", ch);
    TrasToolAddNum(o.get(), "state", state);
    TrasToolAddNum(o.get(), "code", code);
    TrasToolEmit(o.get());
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
        TrasToolJson o = TrasToolAnswer(cmd, ret);
        TrasToolAddNum(o.get(), "channel", ch);
        TrasToolEmit(o.get());
    } else if (cmd == "file") {
        std::string name;
        in >> cid >> name;
        TrasToolJson o = TrasToolAnswer(cmd, TrasStream_CreateFileChannel(cid, name.c_str(), &ch));
        TrasToolAddNum(o.get(), "channel", ch);
        TrasToolEmit(o.get());
    } else if (cmd == "accept") {
        uint32_t state = 0;
        in >> cid >> ch >> state;
        TrasToolEmit(TrasToolAnswer(cmd, TrasStream_AcceptChannel(cid, ch, state)).get());
    } else if (cmd == "pause" || cmd == "resume" || cmd == "close") {
        in >> cid >> ch;
        const uint32_t ret = cmd == "pause"    ? TrasStream_PauseChannel(cid, ch)
                             : cmd == "resume" ? TrasStream_ResumeChannel(cid, ch)
                                               : TrasStream_DestroyChannel(cid, ch);
        TrasToolEmit(TrasToolAnswer(cmd, ret).get());
    } else if (cmd == "seek") {
        uint32_t base = 0, ms = 0;
        in >> cid >> ch >> base >> ms;
        TrasToolEmit(TrasToolAnswer(cmd, TrasStream_SetPlayTime(cid, ch, base, ms)).get());
    } else if (cmd == "chglive") {
        in >> cid >> ch >> mic >> cam >> stream;
        TrasToolEmit(TrasToolAnswer(cmd, TrasStream_ChangeLiveStream(cid, ch, mic, cam, stream)).get());
    } else if (cmd == "recroot") {
        in >> g_recRoot;
        Mefc_LCR_SetMediaTypeFunc(&RecMediaType);
        Mefc_LCR_SetFullPathFunc(&RecFullPath);
        Mefc_LCR_SetEventInfFunc(&RecEventInf);
        // The private readers read through the started store.
        uint32_t ret = Merd_Data_Init();
        if (ret == COS_OK) ret = Merd_Start(g_recRoot.c_str());
        g_storeUp = ret == COS_OK;
        TrasToolEmit(TrasToolAnswer(cmd, ret).get());
    } else if (cmd == "feed") {
        std::string h264, aac;
        uint32_t fps = 25;
        cam = 0;
        stream = 0;
        mic = 0;
        in >> h264 >> aac >> cam >> stream >> mic >> fps;
        TrasMediaFeedInfo info;
        TrasToolJson o = TrasToolAnswer(cmd, TrasMediaFeed_Start(h264, aac, cam, stream, mic, fps, &info));
        TrasToolAddNum(o.get(), "width", info.uiWidth);
        TrasToolAddNum(o.get(), "height", info.uiHeight);
        TrasToolAddNum(o.get(), "sample", info.uiSampleRate);
        TrasToolAddNum(o.get(), "channels", info.uiChannels);
        TrasToolEmit(o.get());
    } else if (cmd == "g711") {
        std::string file, law, mode;
        mic = 0;
        in >> file >> law >> mic >> mode;
        const uint32_t type = law == "alaw" ? MEDT_AUDIO_G711A : law == "ulaw" ? MEDT_AUDIO_G711U : 0;
        uint32_t bytes = 0, ms = 0;
        TrasToolJson o = TrasToolAnswer(cmd, type == 0 ? 2 : TrasMediaFeed_StartG711(file, type, mic, mode == "burst",
                                                                                     &bytes, &ms));
        TrasToolAddNum(o.get(), "bytes", bytes);
        TrasToolAddNum(o.get(), "ms", ms);
        TrasToolEmit(o.get());
    } else if (cmd == "g711go") {
        TrasToolEmit(TrasToolAnswer(cmd, TrasMediaFeed_GoG711([](uint32_t written, uint32_t refused) {
                         TrasToolJson e(iTrd_Json_CreateObject());
                         TrasToolAddStr(e.get(), "event", "g711");
                         TrasToolAddNum(e.get(), "written", written);
                         TrasToolAddNum(e.get(), "refused", refused);
                         TrasToolEmit(e.get());
                     })).get());
    } else if (cmd == "out") {
        std::string dir;
        in >> dir;
        TrasToolEmit(TrasToolAnswer(cmd, TrasMediaOut_Start(dir)).get());
    } else if (cmd == "stamps") {
        std::string path;
        in >> path;
        TrasToolEmit(TrasToolAnswer(cmd, path.empty() ? 2 : TrasMediaStamps_Open(path)).get());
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
            TrasToolEmit(TrasToolAnswer(cmd, ret).get());
        } else if (cmd == "destroy") {
            TrasToolEmit(TrasToolAnswer(cmd, Tras_Destroy()).get());
        } else if (cmd == "start") {
            TrasToolEmit(TrasToolAnswer(cmd, Tras_Start()).get());
        } else if (cmd == "stop") {
            TrasToolEmit(TrasToolAnswer(cmd, Tras_Stop()).get());
        } else if (cmd == "localip") {
            std::string ip;
            in >> ip;
            TrasToolEmit(TrasToolAnswer(cmd, Tras_SetLocalIp(ip.c_str())).get());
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
            TrasToolEmit(TrasToolAnswer(cmd, Tras_SetCidInfo(0, cid, digest)).get());
        } else if (cmd == "peerauth") {
            // A peer the store knows as authenticated (subscribed at once).
            unsigned long long cid = 0;
            in >> cid;
            Mecf_AddKeyId(cid, opt.role == EN_TRAS_BASE_VIEWER ? EN_MECF_SERVICE_TYPE_STREAMER : EN_MECF_SERVICE_TYPE_VIEWER);
            TrasToolEmit(TrasToolAnswer(cmd, Mecf_SetAuthStatus(cid, 1, static_cast<uint32_t>(Cos_Time()))).get());
        } else if (cmd == "update") {
            unsigned long long cid = 0;
            uint32_t bits = 0;
            in >> cid >> bits;
            TrasToolEmit(TrasToolAnswer(cmd, Tras_SetUpdateState(cid, bits)).get());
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
            TrasToolEmit(TrasToolAnswer(cmd, on == "on" ? Tras_StartLanSearch() : Tras_StopLanSearch()).get());
        } else if (cmd == "upnp" && base != nullptr) {
            uint16_t port = 0;
            uint16_t ext = 0;
            {
                CosLockGuard lock(&base->hAddrMutex);
                port = base->usListenPort;
                ext = base->usExtPort;
            }
            TrasToolEmit(TrasToolAnswer(cmd, Tras_UpnpAddMap("TCP", port, ext, 0, TrasBase_OnUpnpResult)).get());
        } else if (cmd == "pass" && opt.manual && base != nullptr) {
            int n = 1;
            in >> n;
            for (int i = 0; i < n; ++i) {
                TrasBase_FlowPass(base);
                TrasBase_EventPass(base);
            }
            TrasToolJson o = TrasToolAnswer(cmd, 0);
            TrasToolAddNum(o.get(), "flow", base->ucFlowState.load());
            TrasToolEmit(o.get());
        } else if (cmd == "clock" && opt.manual) {
            double s = 0;
            in >> s;
            g_fakeTick.fetch_add(static_cast<uint32_t>(s * 1000));
            TrasToolJson o = TrasToolAnswer(cmd, 0);
            TrasToolAddNum(o.get(), "mono", static_cast<double>(Tras_GetMonoSec()));
            TrasToolEmit(o.get());
        } else if (cmd == "set") {
            std::string who;
            std::string field;
            std::string value;
            in >> who >> field >> value;
            const uint64_t keyId = who == "owner" ? MECF_KEYID_OWNER : std::strtoull(who.c_str(), nullptr, 10);
            TrasToolSetValue(keyId, field, value);
            TrasToolEmit(TrasToolAnswer(cmd, 0).get());
        } else if (cmd == "store") {
            std::string rest;
            std::getline(in >> std::ws, rest);
            MecfTool_RunHosted(rest, cmd);
        } else if (cmd == "quit") {
            break;
        } else if (!StreamCmd(cmd, in)) {
            TrasToolEmit(TrasToolAnswer(cmd, 2).get());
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
