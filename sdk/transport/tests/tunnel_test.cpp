// Tunnel slots and peer tunnels over loopback against the test peer: the
// direct dialogue, the outgoing and relay slots, framing and loss, and the
// timers with the tick replaced. The passes are driven by the test.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <sstream>

#include <filesystem>

#include "cos_log_capture.h"
#include "cos_test_dir.h"
#include "tras_server_msg.h"
#include "tras_tunnel_fixture.h"

namespace {

std::string Num(uint64_t v) { return TrasNum(v); }

std::vector<std::pair<uint64_t, uint32_t>> g_peerStates;
void OnPeerState(uint64_t cid, uint32_t v) { g_peerStates.emplace_back(cid, v); }

class Tunnel : public TrasTunnelFixture {
protected:
    void SetUp() override {
        TrasTunnelFixture::SetUp();
        g_peerStates.clear();
    }
    // An outgoing slot from its connect to its slot test: what the peer read.
    std::vector<TrasPeerMsg> ConnectAndTest(TrasTestPeer &peer, stru_TRAS_SLOT *slot) {
        Flow(2);  // START, CONNECTING
        peer.Ok("{\"op\":\"accept\"}");
        EXPECT_TRUE(RecvUntil([&] { return slot->ucConnected.load() == 1; }, 60));
        Flow(3);  // CONNECTED, MATCHED, TESTING
        EXPECT_EQ(EN_TRAS_SLOT_STATE_TESTING, slot->enState.load());
        Send();
        return peer.Read(1);
    }
    // What a connect command from the server gives the peer for the relay.
    static void SetRelay(stru_TRAS_PEER *p, int port, uint64_t connId) {
        std::strcpy(p->acProxyIp, "127.0.0.1");
        p->usProxyPort = static_cast<uint16_t>(port);
        p->llidProxyConnId = connId;
        p->ucProxyReady.store(1);
    }
};

// A slot test message (24 bytes) as hex; type 0x0004 with flag 0 is a
// relay test.
std::string TestHex(uint64_t src, uint64_t dst, uint8_t kind = 1, uint16_t type = 0x0001, uint8_t flag = 1) {
    TrasBytes m(24, 0);
    TrasPut16(m, 0, type);
    TrasPut16(m, 2, 24);
    TrasPut16(m, 4, 0x5868);
    m[6] = kind;
    m[7] = flag;
    TrasPut64(m, 8, src);
    TrasPut64(m, 16, dst);
    return TrasHex(m);
}

// Whether the store keeps a folder for the peer.
bool HasFolder(uint64_t cid) {
    char path[MECF_PATH_LEN] = {};
    return Mecf_GetKeyIdPath(cid, path) == 0 && std::filesystem::exists(path);
}

// The server's connect command naming a viewer for this streamer.
uint32_t ConnectCommand(stru_TRAS_BASE *base, uint64_t viewer, uint64_t streamer) {
    TrasBytes m(96, 0);
    TrasPut64(m, 16, viewer);
    TrasPut64(m, 24, streamer);
    return TrasServer_OnConnCmd(base, m.data());
}

// Media go out one small write per packet: a slot's socket sends at once.
bool NoDelay(const stru_TRAS_SLOT *slot) {
    int on = 0;
    socklen_t len = sizeof(on);
    return getsockopt(slot->iSock.load(), IPPROTO_TCP, TCP_NODELAY, &on, &len) == 0 && on != 0;
}

TEST_F(Tunnel, DirectDialogueReachesProcAndAnswersHeartbeats) {
    CosLogCapture log;
    CosTestDir dir;
    TrasCapture capture(dir.Sub("lo.pcap"), listener_.port);
    Tras_SetPeerCallback(OnPeerState, nullptr, nullptr);
    TrasTestPeer peer;
    TrasPeerMsg m;
    stru_TRAS_SLOT *slot = DialogueToProc(peer, &m);
    EXPECT_TRUE(NoDelay(slot));
    EXPECT_EQ(0x0101, m.type);
    EXPECT_EQ(24, m.len);
    ASSERT_EQ(24u, m.bytes.size());
    EXPECT_EQ(0x09, m.bytes[4]);
    EXPECT_EQ(0x03, m.bytes[5]);
    EXPECT_EQ(0, m.bytes[6]);  // accepted
    EXPECT_EQ(1, m.bytes[7]);
    EXPECT_EQ(kOwn, m.U64(8));
    EXPECT_EQ(kPeerCid, m.U64(16));
    EXPECT_TRUE(log.Has("Peer Set the BestSlot, PeerCid is 2002"));
    uint32_t st = 0;
    EXPECT_EQ(0u, Tras_GetPeerSubState(kPeerCid, &st));
    EXPECT_EQ(3u, st);
    stru_TRAS_PEER *p = TrasPeerInfo_Find(kPeerCid);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, p->ucProtoFlag.load());  // wire flag 1: newer media heads
    // The streamer keeps the viewer: its record answers below (a peer known
    // only from its own test, so not authenticated).
    uint32_t auth = 7;
    uint32_t authTime = 0;
    EXPECT_EQ(0u, Mecf_GetAuthStatus(kPeerCid, &auth, &authTime));
    EXPECT_EQ(0u, auth);
    EXPECT_EQ(EN_TRAS_PEER_STATE_PROC, p->ucTunnelState.load());
    TrasTunnel_ProcessEvent(base_);
    ASSERT_EQ(1u, g_peerStates.size());
    EXPECT_EQ(kPeerCid, g_peerStates[0].first);
    EXPECT_EQ(3u, g_peerStates[0].second);

    peer.Ok("{\"op\":\"used\"}");
    peer.Ok("{\"op\":\"hb\"}");
    peer.Ok("{\"op\":\"hb\"}");
    ASSERT_TRUE(RecvUntil([&] { return slot->pstSendTail->usLen >= 8; }));  // both answers queued
    Send();
    auto answers = peer.Read(2);
    const auto more = peer.Read(1, 0.5);  // and no third
    answers.insert(answers.end(), more.begin(), more.end());
    ASSERT_EQ(2u, answers.size());
    for (const auto &a : answers) {
        EXPECT_EQ(0x010F, a.type);
        EXPECT_EQ(4, a.len);
    }
    EXPECT_EQ(EN_TRAS_SLOT_STATE_PROC, slot->enState.load());

    // The capture holds exactly this dialogue, message by message.
    if (!capture.Started() || !capture.Stop()) GTEST_SKIP() << "no loopback capture here";
    const auto out = CosRunTool(CosPython() + " " + CosTestSourceDir() + "/servers/tunnel_peer.py --decode " +
                                dir.Sub("lo.pcap"));
    ASSERT_EQ(0, out.status) << out.out;
    std::vector<std::string> toDevice;
    std::vector<std::string> toPeer;
    std::istringstream lines(out.out);
    std::string line;
    while (std::getline(lines, line)) {
        ITRD_JSON *j = iTrd_Json_Parse(line.c_str());
        int32_t type = 0;
        int32_t to = 0;
        iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, "type"), &type);
        iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, "to"), &to);
        iTrd_Json_Delete(j);
        char hex[8];
        std::snprintf(hex, sizeof(hex), "%04x", type);
        (to == listener_.port ? toDevice : toPeer).push_back(hex);
    }
    EXPECT_EQ((std::vector<std::string>{"0001", "0002", "000f", "000f"}), toDevice);
    EXPECT_EQ((std::vector<std::string>{"0101", "010f", "010f"}), toPeer);
}

TEST_F(Tunnel, TestNamingAnotherCidIsRefusedAndTimesOut) {
    CosLogCapture log;
    TrasTestPeer peer;
    stru_TRAS_SLOT *slot = Accept(peer);
    peer.Ok(TestCmd(kPeerCid, 9999));
    ASSERT_TRUE(RecvUntil([&] { return slot->pstSendTail->usLen >= 24; }));  // the answer queued
    Send();
    const auto rsp = peer.Read(1);
    ASSERT_EQ(1u, rsp.size());
    EXPECT_EQ(1, rsp[0].bytes[6]);  // refused
    EXPECT_EQ(0, slot->ucSlotType.load());
    EXPECT_EQ(nullptr, slot->pstPeer.load());
    Flow();
    EXPECT_EQ(EN_TRAS_SLOT_STATE_TESTING, slot->enState.load());
    Advance(5);
    Flow();
    EXPECT_FALSE(log.Has("Slot Test Timeout"));
    Advance(1);
    Flow();
    EXPECT_TRUE(log.Has("Slot Test Timeout"));
    Flow();
    Reap();
    EXPECT_EQ(0u, base_->uiSlotCount.load());
}

TEST_F(Tunnel, SessionLimitRefusesANewPeer) {
    base_->uiMaxSession.store(1);
    TrasTestPeer first;
    DialogueToProc(first);
    TrasTestPeer second;
    stru_TRAS_SLOT *slot = Accept(second);
    second.Ok(TestCmd(kPeerCid + 1, kOwn));
    ASSERT_TRUE(RecvUntil([&] { return slot->pstSendTail->usLen >= 24; }));  // the answer queued
    Send();
    const auto rsp = second.Read(1);
    ASSERT_EQ(1u, rsp.size());
    EXPECT_EQ(1, rsp[0].bytes[6]);
    EXPECT_EQ(nullptr, slot->pstPeer.load());
}

struct FramingCase {
    const char *name;
    std::string hex;
    std::vector<int> split;
    size_t answers;  // heartbeat answers expected
    bool closed;
};

TEST_F(Tunnel, FramingAndLossTable) {
    const std::string hb = "000f0004";
    const FramingCase cases[] = {
        {"split heartbeat", hb, {2}, 1, false},
        {"two in one read", hb + hb, {}, 2, false},
        {"garbage then # then heartbeat", "deadbeef0102" + std::string("23") + hb, {}, 1, false},
        {"length 0", "00010000" + std::string("23") + hb, {}, 1, false},
        {"length 2", "000f0002" + std::string("23") + hb, {}, 1, false},
        {"length 4096", "10001000" + std::string("23") + hb, {}, 1, false},
        {"10-byte data message", "1000000a0102030405" + std::string("23") + hb, {}, 1, false},
        {"unknown control type", "00330004" + hb, {}, 1, false},
        {"20-byte test request", "00010014" + std::string(32, '0') + hb, {}, 0, true},
        {"8-byte relay matched", "0105000800000000" + hb, {}, 0, true},
    };
    for (const FramingCase &c : cases) {
        SCOPED_TRACE(c.name);
        TrasTestPeer peer;
        stru_TRAS_SLOT *slot = Accept(peer);
        std::string split = "[";
        for (size_t i = 0; i < c.split.size(); ++i) split += (i ? "," : "") + std::to_string(c.split[i]);
        split += "]";
        peer.Ok("{\"op\":\"raw\",\"hex\":\"" + c.hex + "\",\"split\":" + split + ",\"gap_ms\":50}");
        RecvUntil([&] {
            return slot->pstSendTail->usLen >= 4 * c.answers && (c.answers > 0 || slot->ucSignal.load() != 0);
        }, 4);
        Send();
        EXPECT_EQ(c.answers, peer.Read(static_cast<int>(c.answers) + 1, 0.3).size());
        EXPECT_EQ(c.closed, slot->ucSignal.load() == EN_TRAS_SLOT_SIGNAL_CLOSE);
        Tras_SlotSetClose(slot);
        Flow(2);
        Reap();
    }
    EXPECT_EQ(0u, base_->uiSlotCount.load());
}

// Fixed-seed mutations of valid messages straight into the parser.
TEST_F(Tunnel, MutatedMessagesParseWithinTheBuffer) {
    int sv[2];
    ASSERT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM, 0, sv));
    stru_TRAS_SLOT *slot = nullptr;
    ASSERT_EQ(0u, Tras_SlotCreateServer(sv[0], 0, 0, &slot));
    const std::vector<std::vector<uint8_t>> seeds = {
        TrasUnhex("000100185868010100000000000007d200000000000003e9"),
        TrasUnhex("010100180903000100000000000003e900000000000007d2"),
        TrasUnhex("00040018586801000000000000000007d200000000000003e9"),
        TrasUnhex("01050010000000000000000000000309"),
        TrasUnhex("0002000868580000"),
        TrasUnhex("0103000800000100"),
        TrasUnhex("0007000801000000"),
        TrasUnhex("000f0004"),
        TrasUnhex("010f0004"),
        TrasUnhex("1000000e0001000200030a0b0c23"),
    };
    std::mt19937 rng(20261212);
    std::vector<uint8_t> bytes;
    for (int round = 0; round < 20000; ++round) {
        bytes.clear();
        const int n = 1 + static_cast<int>(rng() % 4);
        for (int i = 0; i < n; ++i) {
            const auto &s = seeds[rng() % seeds.size()];
            bytes.insert(bytes.end(), s.begin(), s.end());
        }
        const int flips = static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i) bytes[rng() % bytes.size()] = static_cast<uint8_t>(rng());
        if (rng() % 3 == 0) bytes.resize(rng() % bytes.size() + 1);
        stru_TRAS_SOCKBUF *buf = slot->pstRecvBuf;
        const size_t room = TRAS_SOCKBUF_DATA - buf->usOffset - buf->usLen;
        const size_t take = std::min(room, bytes.size());
        std::memcpy(buf->aucData + buf->usOffset + buf->usLen, bytes.data(), take);
        buf->usLen = static_cast<uint16_t>(buf->usLen + take);
        TrasTunnel_OnSlotRecv(slot);
        ASSERT_LE(buf->usOffset + buf->usLen, TRAS_SOCKBUF_DATA);
        slot->ucSignal.store(0);  // keep parsing after a close request
        if (round % 64 == 0) {
            uint8_t more = 0;
            while (Tras_SlotSendBuffer(slot, &more) == 0 && more == 0) {
            }
            char sink[65536];
            while (recv(sv[1], sink, sizeof(sink), MSG_DONTWAIT) > 0) {
            }
        }
    }
    close(sv[1]);
}

TEST_F(Tunnel, DataOnAnotherSlotMovesTheTunnelUnlessHeldOrDropFlagged) {
    CosLogCapture log;
    TrasTestPeer lanPeer;
    stru_TRAS_SLOT *lan = DialogueToProc(lanPeer);
    TrasTestPeer p2pPeer;
    stru_TRAS_SLOT *p2p = Accept(p2pPeer);
    p2pPeer.Ok(TestCmd(kPeerCid, kOwn, 2));
    ASSERT_TRUE(RecvUntil([&] { return p2p->ucSlotType.load() == EN_TRAS_SLOT_TYPE_P2P_IN; }));
    Flow(2);
    ASSERT_EQ(EN_TRAS_SLOT_STATE_PROC, p2p->enState.load());
    stru_TRAS_PEER *p = TrasPeerInfo_Find(kPeerCid);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(lan, p->pstBestSlot.load());  // the local slot stays best
    const std::string data = "{\"op\":\"data\",\"hex\":\"000100020003aabb\"}";

    p2p->ucDropFlag.store(1);  // drop-flagged: data there move nothing
    p2p->tDropTime.store(Now());
    p2pPeer.Ok(data);
    RecvUntil([&] { return false; }, 1);
    EXPECT_EQ(lan, p->pstBestSlot.load());
    p2p->ucDropFlag.store(0);

    p2pPeer.Ok(data);
    ASSERT_TRUE(RecvUntil([&] { return p->pstBestSlot.load() == p2p; }));
    EXPECT_TRUE(log.Has("Receive Tunnel Data From the New Slot,PeerCid is 2002"));
    EXPECT_EQ(1, p->ucSwitchHold.load());
    EXPECT_EQ(15, p->ucSwitchHoldLen.load());

    lanPeer.Ok(data);  // the hold runs: the tunnel stays
    RecvUntil([&] { return false; }, 1);
    EXPECT_EQ(p2p, p->pstBestSlot.load());

    // A slot told to close delivers the data it still holds but takes
    // nothing, hold or not.
    p->ucSwitchHold.store(0);
    Tras_SlotSetClose(lan);
    const uint8_t held[] = {0x10, 0x00, 0x00, 0x0d, 0x00, 0x01, 0x00, 0x02, 0x00, 0x03, 0xaa, 0xbb, '#'};
    stru_TRAS_SOCKBUF *buf = lan->pstRecvBuf;
    std::memcpy(buf->aucData + buf->usOffset + buf->usLen, held, sizeof(held));
    buf->usLen = static_cast<uint16_t>(buf->usLen + sizeof(held));
    EXPECT_EQ(0, TrasTunnel_OnSlotRecv(lan));
    EXPECT_EQ(0, buf->usLen);
    EXPECT_EQ(p2p, p->pstBestSlot.load());
}

TEST_F(Tunnel, LostSlotInterruptsAfterTenSecondsAndAsksTheServerEveryTen) {
    CosLogCapture log;
    TrasTestPeer peer;
    stru_TRAS_SLOT *slot = DialogueToProc(peer);
    stru_TRAS_PEER *p = TrasPeerInfo_Find(kPeerCid);
    ASSERT_NE(nullptr, p);
    p->enSubState.store(EN_TRAS_SUB_STATE_ONLINE);
    peer.Ok("{\"op\":\"vanish\"}");
    ASSERT_TRUE(RecvUntil([&] { return slot->ucSignal.load() == EN_TRAS_SLOT_SIGNAL_CLOSE; }));
    Flow();
    EXPECT_TRUE(log.Has("Peer BestSlot is Interupt, PeerCid is 2002"));
    const int64_t lost = Now();
    Reap();
    EXPECT_EQ(0u, base_->uiSlotCount.load());
    // The server link stands allocated, so each connect request the tunnel
    // asks for is written to the log (its send fails: no server socket here).
    const std::string ask = "Send Connect Request SrcCid: " + std::to_string(kOwn) + ", PeerCid: 2002";
    int64_t interruptAt = 0;
    std::vector<int64_t> asks;
    for (int i = 0; i < 40; ++i) {
        Advance(1);
        base_->enServerState.store(EN_TRAS_SERVER_STATE_ALLOCTED);
        const size_t before = log.Count(ask);
        Flow();
        if (log.Count(ask) > before) asks.push_back(Now());
        if (interruptAt == 0 && log.Has("Peer tunnel is Interupt. PeerCid is 2002")) interruptAt = Now();
    }
    base_->enServerState.store(EN_TRAS_SERVER_STATE_INIT);
    EXPECT_EQ(lost + 11, interruptAt);
    ASSERT_GE(asks.size(), 3u);
    for (size_t i = 1; i < asks.size(); ++i) EXPECT_EQ(11, asks[i] - asks[i - 1]);  // "more than 10 s"
}

TEST_F(Tunnel, IdleOutgoingSlotSendsFourHeartbeatsThenCloses) {
    CosLogCapture log;
    TrasTestPeer peer;
    const int port = peer.IntField(peer.Cmd("{\"op\":\"listen\"}"), "port");
    stru_TRAS_PEER *p = nullptr;
    uint32_t created = 0;
    ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(kPeerCid, &p, &created));
    ASSERT_EQ(0u, TrasTunnel_CreateSlot(base_, p, "127.0.0.1", static_cast<uint16_t>(port), EN_TRAS_SLOT_TYPE_LOCAL, 0));
    stru_TRAS_SLOT *slot = FindSlot(EN_TRAS_SLOT_TYPE_LOCAL);
    ASSERT_NE(nullptr, slot);
    const auto test = ConnectAndTest(peer, slot);
    ASSERT_EQ(1u, test.size());
    EXPECT_EQ(0x0001, test[0].type);
    EXPECT_EQ(1, test[0].bytes[6]);  // kind: local
    EXPECT_EQ(1, test[0].bytes[7]);
    EXPECT_EQ(kOwn, test[0].U64(8));
    EXPECT_EQ(kPeerCid, test[0].U64(16));
    peer.Ok("{\"op\":\"test_rsp\",\"status\":0,\"flag\":1,\"responder\":" + Num(kPeerCid) +
            ",\"requester\":" + Num(kOwn) + "}");
    ASSERT_TRUE(RecvUntil([&] { return slot->ucSignal.load() == EN_TRAS_SLOT_SIGNAL_TESTED; }));
    Flow(2);
    ASSERT_EQ(EN_TRAS_SLOT_STATE_PROC, slot->enState.load());
    size_t beats = 0;
    for (int i = 0; i < 8 && slot->enState.load() == EN_TRAS_SLOT_STATE_PROC; ++i) {
        Advance(15);
        Flow();
        Send();
        EXPECT_EQ(0u, peer.Read(1, 0.2).size());  // nothing before the interval has passed
        Advance(1);
        Flow();
        Send();
        beats += peer.Read(1, 1.0).size();
    }
    EXPECT_EQ(4u, beats);
    EXPECT_TRUE(log.Has("Slot Heartbeat TimeOut"));
}

TEST_F(Tunnel, ConnectThatNeverCompletesTimesOutAfterSixteenSeconds) {
    CosLogCapture log;
    // A listener whose accept queue is full: further connects hang.
    const int ls = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof(a);
    ASSERT_EQ(0, bind(ls, reinterpret_cast<sockaddr *>(&a), n));
    ASSERT_EQ(0, listen(ls, 0));
    getsockname(ls, reinterpret_cast<sockaddr *>(&a), &n);
    std::vector<int> fillers;
    for (int i = 0; i < 3; ++i) {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        connect(c, reinterpret_cast<sockaddr *>(&a), n);
        fillers.push_back(c);
    }
    usleep(100000);
    stru_TRAS_PEER *p = nullptr;
    uint32_t created = 0;
    ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(kPeerCid, &p, &created));
    ASSERT_EQ(0u, TrasTunnel_CreateSlot(base_, p, "127.0.0.1", ntohs(a.sin_port), EN_TRAS_SLOT_TYPE_P2P, 0));
    stru_TRAS_SLOT *slot = FindSlot(EN_TRAS_SLOT_TYPE_P2P);
    ASSERT_NE(nullptr, slot);
    Flow(2);
    ASSERT_EQ(EN_TRAS_SLOT_STATE_CONNECTING, slot->enState.load());
    Advance(15);
    Flow();
    EXPECT_EQ(EN_TRAS_SLOT_STATE_CONNECTING, slot->enState.load());
    Advance(1);
    Flow();
    EXPECT_TRUE(log.Has("Slot Connecting timeout"));
    Flow();
    Reap();
    EXPECT_EQ(0u, base_->uiSlotCount.load());
    for (int c : fillers) close(c);
    close(ls);
}

TEST_F(Tunnel, RemovedPeerIsDestroyedTenSecondsAfterStop) {
    Make(EN_TRAS_BASE_VIEWER);  // peers are removed on a viewer
    base_->llidCid.store(kOwn);
    CosLogCapture log;
    TrasTestPeer peer;
    DialogueToProc(peer);
    ASSERT_EQ(0u, Tras_RmvSubInfo(kPeerCid));
    Flow();
    EXPECT_TRUE(log.Has("Peer Tunnel State Goto EN_TRAS_PEER_STATE_STOP PeerCid is 2002"));
    Flow();
    Reap();
    EXPECT_EQ(0u, base_->uiSlotCount.load());
    Advance(10);
    Flow();
    EXPECT_EQ(1u, base_->uiPeerCount.load());
    Advance(1);
    Flow();
    EXPECT_EQ(0u, base_->uiPeerCount.load());
    EXPECT_TRUE(log.Has("Destroy Peer 2002"));
}

TEST_F(Tunnel, RelaySlotLeadsThenYieldsToTheLocalSlot) {
    CosLogCapture log;
    TrasTestPeer relay({"--relay"});
    const int relayPort = relay.IntField(relay.ReadLine(), "relay_port");
    ASSERT_GT(relayPort, 0);
    TrasTestPeer lan;
    const int lanPort = lan.IntField(lan.Cmd("{\"op\":\"listen\"}"), "port");
    stru_TRAS_PEER *p = nullptr;
    uint32_t created = 0;
    ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(kPeerCid, &p, &created));
    // What a connect command from the server gives the peer.
    std::strcpy(p->acLanAddr, "127.0.0.1");
    p->usLanPort = static_cast<uint16_t>(lanPort);
    p->ucLanAddrState.store(1);
    SetRelay(p, relayPort, 777);
    p->ucConnCmd.store(1);
    Flow(3);  // INIT, PREPARED, PROC and slot creation
    stru_TRAS_SLOT *local = FindSlot(EN_TRAS_SLOT_TYPE_LOCAL);
    stru_TRAS_SLOT *proxy = FindSlot(EN_TRAS_SLOT_TYPE_PROXY);
    ASSERT_NE(nullptr, local);
    ASSERT_NE(nullptr, proxy);
    Flow(2);
    lan.Ok("{\"op\":\"accept\"}");
    ASSERT_TRUE(RecvUntil([&] { return local->ucConnected.load() && proxy->ucConnected.load(); }));
    EXPECT_TRUE(NoDelay(local));
    EXPECT_TRUE(NoDelay(proxy));
    Flow(3);
    EXPECT_EQ(EN_TRAS_SLOT_STATE_MATCHING, proxy->enState.load());
    Send();
    TrasTestPeer viewer;  // the viewer's own relay connection
    viewer.Ok("{\"op\":\"connect\",\"port\":" + std::to_string(relayPort) + "}");
    viewer.Ok("{\"op\":\"relay_match\",\"id\":777}");
    ASSERT_TRUE(RecvUntil([&] { return proxy->ucSignal.load() == EN_TRAS_SLOT_SIGNAL_MATCHED; }));
    Flow(2);  // MATCHED, TESTING with the relay test sent
    Send();
    const auto vm = viewer.Read(2);
    ASSERT_EQ(2u, vm.size());
    EXPECT_EQ(0x0105, vm[0].type);
    EXPECT_EQ(777u, vm[0].U64(8));
    EXPECT_EQ(0x0004, vm[1].type);
    EXPECT_EQ(1, vm[1].bytes[6]);
    EXPECT_EQ(0, vm[1].bytes[7]);
    EXPECT_EQ(kOwn, vm[1].U64(8));
    EXPECT_EQ(kPeerCid, vm[1].U64(16));
    viewer.Ok("{\"op\":\"relay_test_rsp\",\"responder\":" + Num(kPeerCid) + ",\"requester\":" + Num(kOwn) + "}");
    ASSERT_TRUE(RecvUntil([&] { return proxy->ucSignal.load() == EN_TRAS_SLOT_SIGNAL_TESTED; }));
    Flow(2);
    EXPECT_EQ(proxy, p->pstBestSlot.load());
    EXPECT_TRUE(log.Has("Peer Set the BestSlot, PeerCid is 2002, Slot type is 16"));
    EXPECT_EQ(0, p->ucProtoFlag.load());  // relay byte 1: newer media heads

    const auto lt = lan.Read(1);
    ASSERT_EQ(1u, lt.size());
    EXPECT_EQ(0x0001, lt[0].type);
    lan.Ok("{\"op\":\"test_rsp\",\"status\":0,\"flag\":1,\"responder\":" + Num(kPeerCid) + ",\"requester\":" +
           Num(kOwn) + "}");
    ASSERT_TRUE(RecvUntil([&] { return local->ucSignal.load() == EN_TRAS_SLOT_SIGNAL_TESTED; }));
    Flow(2);
    EXPECT_EQ(local, p->pstBestSlot.load());
    EXPECT_TRUE(log.Has("Peer To ReSet the BestSlot, PeerCid is 2002, Old Slot type is 16"));

    // A matched message naming another connection closes the relay slot.
    viewer.Ok("{\"op\":\"raw\",\"hex\":\"0105001000000000\" }");
    viewer.Ok("{\"op\":\"raw\",\"hex\":\"00000000000003e7\"}");
    EXPECT_TRUE(RecvUntil([&] { return proxy->ucSignal.load() == EN_TRAS_SLOT_SIGNAL_CLOSE; }));
}

// A viewer's relay slot: the relay's match answer and the streamer's relay
// test right behind it are both read before the flow thread's next pass
// (a busy machine). The slot still goes on to PROC, at once, instead of
// waiting out the match timeout and the next connect request.
TEST_F(Tunnel, ViewerRelaySlotMatchedAndTestedBeforeItsNextPassIsUsed) {
    Make(EN_TRAS_BASE_VIEWER);
    base_->llidCid.store(kOwn);
    TrasTestPeer relay({"--relay"});
    const int relayPort = relay.IntField(relay.ReadLine(), "relay_port");
    ASSERT_GT(relayPort, 0);
    stru_TRAS_PEER *p = nullptr;
    uint32_t created = 0;
    ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(kPeerCid, &p, &created));
    SetRelay(p, relayPort, 778);
    p->ucConnCmd.store(1);
    Flow(3);  // INIT, PREPARED, PROC and slot creation
    stru_TRAS_SLOT *proxy = FindSlot(EN_TRAS_SLOT_TYPE_PROXY);
    ASSERT_NE(nullptr, proxy);
    Flow(2);
    ASSERT_TRUE(RecvUntil([&] { return proxy->ucConnected.load() == 1; }, 60));
    Flow(3);
    ASSERT_EQ(EN_TRAS_SLOT_STATE_MATCHING, proxy->enState.load());
    Send();

    TrasTestPeer streamer;  // the streamer's own relay connection
    streamer.Ok("{\"op\":\"connect\",\"port\":" + std::to_string(relayPort) + "}");
    streamer.Ok("{\"op\":\"relay_match\",\"id\":778}");
    streamer.Ok("{\"op\":\"raw\",\"hex\":\"" + TestHex(kPeerCid, kOwn, 1, 0x0004, 0) + "\"}");
    ASSERT_TRUE(RecvUntil([&] { return proxy->ucSignal.load() == EN_TRAS_SLOT_SIGNAL_TESTED; }, 60));
    ASSERT_EQ(EN_TRAS_SLOT_STATE_MATCHING, proxy->enState.load());

    Flow(4);  // MATCHED, TESTING, TESTED, PROC
    EXPECT_EQ(EN_TRAS_SLOT_STATE_PROC, proxy->enState.load());
    EXPECT_EQ(proxy, p->pstBestSlot.load());
    Send();
    const auto sm = streamer.Read(3);
    ASSERT_EQ(3u, sm.size());
    EXPECT_EQ(0x0105, sm[0].type);  // the relay's match answer
    EXPECT_EQ(0x0104, sm[1].type);  // the viewer's answer to the relay test
    EXPECT_EQ(0x0002, sm[2].type);  // the slot taken into use
}

// The wire carries no credential on a direct connection: a peer known only
// from its own slot test may view, but nobody vouched for it. Its record is
// never authenticated nor written until the server introduces it.
TEST_F(Tunnel, ADirectPeerIsUnvouchedUntilTheServerIntroducesIt) {
    char path[MECF_PATH_LEN] = {};
    ASSERT_EQ(0u, Mecf_GetKeyIdPath(kPeerCid, path));
    std::filesystem::remove_all(path);  // a repeat in this process vouched for it before
    TrasTestPeer peer;
    DialogueToProc(peer);
    stru_TRAS_PEER *p = TrasPeerInfo_Find(kPeerCid);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, p->ucVouched.load());
    EXPECT_EQ(1u, Mecf_KeyIdIsUnvouched(kPeerCid));
    EXPECT_NE(0u, Mecf_SetAuthStatus(kPeerCid, 1, 5));
    uint32_t auth = 7;
    uint32_t authTime = 0;
    EXPECT_EQ(0u, Mecf_GetAuthStatus(kPeerCid, &auth, &authTime));
    EXPECT_EQ(0u, auth);
    EXPECT_NE(0u, Mecf_SyncFileKeyIdEngCertificate(kPeerCid));
    EXPECT_FALSE(HasFolder(kPeerCid));

    ASSERT_EQ(0u, ConnectCommand(base_, kPeerCid, kOwn));
    EXPECT_EQ(1, p->ucVouched.load());
    EXPECT_EQ(0u, Mecf_KeyIdIsUnvouched(kPeerCid));
    EXPECT_EQ(0u, Mecf_GetAuthStatus(kPeerCid, &auth, &authTime));
    EXPECT_EQ(1u, auth);
    EXPECT_TRUE(HasFolder(kPeerCid));
}

// A slot belongs to the peer its first accepted test named: made-up CIDs
// sent after it on the same connection are refused, close the slot and add
// no record.
TEST_F(Tunnel, ASlotBindsThePeerOfItsFirstTest) {
    const uint32_t records = Mecf_MemKeyIdCount();
    const uint32_t peers = base_->uiPeerCount.load();
    TrasTestPeer peer;
    stru_TRAS_SLOT *slot = Accept(peer);
    std::string flood;
    for (uint64_t cid = 500000; cid < 502000; ++cid) flood += TestHex(cid, kOwn);
    peer.Ok("{\"op\":\"raw\",\"hex\":\"" + flood + "\"}");
    ASSERT_TRUE(RecvUntil([&] { return slot->ucSignal.load() == EN_TRAS_SLOT_SIGNAL_CLOSE; }));
    Send();
    const auto rsp = peer.Read(2);
    ASSERT_EQ(2u, rsp.size());
    EXPECT_EQ(0, rsp[0].bytes[6]);  // the first test binds the slot
    EXPECT_EQ(500000u, rsp[0].U64(16));
    EXPECT_EQ(1, rsp[1].bytes[6]);  // the next one is refused
    EXPECT_EQ(500001u, rsp[1].U64(16));
    EXPECT_LE(Mecf_MemKeyIdCount(), records + 1);
    EXPECT_LE(base_->uiPeerCount.load(), peers + 1);
    EXPECT_EQ(nullptr, TrasPeerInfo_Find(500001));
    EXPECT_FALSE(HasFolder(500000));
}

// While the viewer's best slot is alive and carries its channels, another
// connection naming its CID gets neither the tunnel nor a say on it; once
// the viewer's slot fails its heartbeats it may.
TEST_F(Tunnel, AClaimOnABusyPeerTakesNothing) {
    CosLogCapture log;
    TrasTestPeer viewer;
    stru_TRAS_SLOT *best = DialogueToProc(viewer);
    stru_TRAS_PEER *p = TrasPeerInfo_Find(kPeerCid);
    ASSERT_NE(nullptr, p);
    viewer.Ok("{\"op\":\"chan_create\",\"svc\":11,\"ch\":1,\"name\":\"MONITOR\"}");
    ASSERT_TRUE(RecvUntil([&] {
        CosLockGuard lock(&p->hChannelMutex);
        return p->stChannelList.uiCount == 1;
    }));
    Send();
    ASSERT_EQ(1u, viewer.Read(1).size());

    TrasTestPeer thief;
    stru_TRAS_SLOT *other = Accept(thief);
    thief.Ok(TestCmd(kPeerCid, kOwn));
    ASSERT_TRUE(RecvUntil([&] { return other->ucSlotType.load() == EN_TRAS_SLOT_TYPE_LOCAL_IN; }));
    Send();
    ASSERT_EQ(1u, thief.Read(1).size());  // the wire's answer: accepted
    Flow(3);
    ASSERT_EQ(EN_TRAS_SLOT_STATE_PROC, other->enState.load());
    EXPECT_EQ(best, p->pstBestSlot.load());
    // Its data move nothing and reach no channel: the channel it tries to
    // close stays.
    thief.Ok("{\"op\":\"chan_destroy\",\"svc\":11,\"ch\":1,\"flag\":0}");
    thief.Ok("{\"op\":\"data\",\"hex\":\"000100020003aabb\"}");
    RecvUntil([&] { return false; }, 2);
    Flow();
    EXPECT_EQ(best, p->pstBestSlot.load());
    EXPECT_EQ(1u, log.Count("claims PeerCid 2002"));
    {
        CosLockGuard lock(&p->hChannelMutex);
        EXPECT_EQ(1u, p->stChannelList.uiCount);
    }
    // What the device sends the peer goes to the viewer's slot only.
    const uint16_t otherQueued = other->pstSendTail->usLen;
    const uint8_t msg[] = {0, 1, 0, 2, 0, 3, 0xaa};
    ASSERT_GT(TrasTunnel_SendMsg(base_, p, msg, sizeof(msg), 1), 0);
    EXPECT_EQ(otherQueued, other->pstSendTail->usLen);
    Send();
    EXPECT_EQ(1u, viewer.Read(1).size());

    best->ucHbMissNum.store(2);  // the viewer's slot went silent
    thief.Ok("{\"op\":\"data\",\"hex\":\"000100020003aabb\"}");
    EXPECT_TRUE(RecvUntil([&] { return p->pstBestSlot.load() == other; }));
}

// Peers known only from their own word are bounded apart: they never push
// a vouched peer out, and the oldest idle one gives way to a new one.
TEST_F(Tunnel, UnvouchedPeersAreBoundedApart) {
    stru_TRAS_PEER *p = nullptr;
    uint32_t created = 0;
    for (uint32_t i = 0; i < TRAS_PEER_MAX - 1; ++i) ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(10000 + i, &p, &created));
    for (uint32_t i = 0; i < TRAS_PEER_UNVOUCHED_MAX; ++i) {
        ASSERT_EQ(0u, TrasPeerInfo_FindAndCreateUnvouched(50000 + i, &p, &created));
    }
    {
        CosLogCapture quiet;
        EXPECT_NE(0u, TrasPeerInfo_FindAndCreateUnvouched(60000, &p, &created));  // all too fresh
    }
    Advance(3);
    ASSERT_EQ(0u, TrasPeerInfo_FindAndCreateUnvouched(60000, &p, &created));
    EXPECT_EQ(nullptr, TrasPeerInfo_Find(50000));  // the oldest went
    EXPECT_NE(nullptr, TrasPeerInfo_Find(50001));
    // The last vouched place is still free, and a vouched peer made of an
    // unvouched one counts as vouched from then on.
    ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(10000 + TRAS_PEER_MAX - 1, &p, &created));
    EXPECT_EQ(1u, created);
    ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(50001, &p, &created));
    EXPECT_EQ(0u, created);
    EXPECT_EQ(1, p->ucVouched.load());
    for (uint32_t i = 0; i < TRAS_PEER_MAX; ++i) EXPECT_NE(nullptr, TrasPeerInfo_Find(10000 + i)) << i;
    EXPECT_EQ(TRAS_PEER_MAX + TRAS_PEER_UNVOUCHED_MAX, base_->uiPeerCount.load());
}

// Slots still in their test, and a connection the device accepted as an
// in-test slot (the client end, or -1).
class TunnelInTest : public Tunnel {
protected:
    uint32_t InTest() {
        uint32_t n = 0;
        CosLockGuard lock(&base_->hSlotMutex);
        stru_COS_LIST_ITER it{};
        for (auto *s = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopHead(&base_->stSlotList, &it)); s != nullptr;
             s = static_cast<stru_TRAS_SLOT *>(Cos_ListLoopNext(&base_->stSlotList, &it))) {
            n += Tras_SlotInTest(s) ? 1 : 0;
        }
        return n;
    }
    // bytes: sent before the device takes the connection.
    int Accepted(const std::string &bytes = "") {
        const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(listener_.port);
        if (connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 ||
            send(c, bytes.data(), bytes.size(), 0) != static_cast<ssize_t>(bytes.size())) {
            close(c);
            return -1;
        }
        uint32_t addr = 0;
        uint16_t port = 0;
        const int fd = listener_.Accept(&addr, &port);
        // The bytes are there before the device takes it (a busy machine's limit).
        pollfd in{fd, POLLIN, 0};
        stru_TRAS_SLOT *slot = nullptr;
        if (fd < 0 || (!bytes.empty() && poll(&in, 1, 30000) != 1) ||
            Tras_SlotCreateServer(fd, addr, port, &slot) != 0) {
            close(c);
            return -1;
        }
        Tras_SlotSetRecvCallback(slot, TrasTunnel_OnSlotRecv);
        clients_.push_back(c);
        return c;
    }
    // The device shut the connection: its client end reads the end of the
    // stream (a busy machine's limit).
    static bool Shut(int c) {
        pollfd in{c, POLLIN, 0};
        char b = 0;
        return poll(&in, 1, 30000) == 1 && recv(c, &b, 1, 0) == 0;
    }
    void TearDown() override {
        for (int c : clients_) close(c);
        Tunnel::TearDown();
    }
    std::vector<int> clients_;
};

// Accepted connections that never send their slot test are capped: the
// oldest is dropped for a newer one, and a real viewer still gets through.
TEST_F(TunnelInTest, SilentConnectionsAreCappedOldestFirst) {
    // The long form by hand: TRAS_SILENT_CONNECTIONS=1200.
    const char *env = std::getenv("TRAS_SILENT_CONNECTIONS");
    const int count = std::max(static_cast<int>(TRAS_TEST_SLOTS_MAX) + 1, env != nullptr ? std::atoi(env) : 200);
    std::vector<int> silent;
    for (int i = 0; i < count; ++i) {
        silent.push_back(Accepted());
        ASSERT_GE(silent.back(), 0);
    }
    EXPECT_EQ(TRAS_TEST_SLOTS_MAX, InTest());
    char b = 0;
    EXPECT_TRUE(Shut(silent[0]));
    EXPECT_TRUE(Shut(silent[count - 1 - TRAS_TEST_SLOTS_MAX]));
    EXPECT_EQ(-1, recv(silent[count - TRAS_TEST_SLOTS_MAX], &b, 1, MSG_DONTWAIT));  // kept
    TrasTestPeer viewer;
    DialogueToProc(viewer);  // its slot took the place of one more
    EXPECT_EQ(TRAS_TEST_SLOTS_MAX - 1, InTest());
}

// A connection whose bytes wait unread has spoken: silent ones accepted
// after it go first, however many. Connections that all sent something
// still go oldest first past twice the cap.
TEST_F(TunnelInTest, ASilentFloodKeepsAConnectionWhoseBytesWaitUnread) {
    const int spoken = Accepted("x");
    ASSERT_GE(spoken, 0);
    for (uint32_t i = 0; i < 2 * TRAS_TEST_SLOTS_MAX; ++i) ASSERT_GE(Accepted(), 0);
    EXPECT_EQ(TRAS_TEST_SLOTS_MAX, InTest());
    char b = 0;
    EXPECT_EQ(-1, recv(spoken, &b, 1, MSG_DONTWAIT));  // kept
    EXPECT_EQ(EAGAIN, errno);

    for (uint32_t i = 0; i < 3 * TRAS_TEST_SLOTS_MAX; ++i) ASSERT_GE(Accepted("x"), 0);
    EXPECT_EQ(2 * TRAS_TEST_SLOTS_MAX, InTest());
    EXPECT_TRUE(Shut(spoken));  // the oldest of them, shut at last
}

// Half a slot test that the receive pass already took leaves nothing in the
// socket, yet the connection has spoken: a silent flood past the cap keeps
// it, and it is served once the rest of its test comes.
TEST_F(TunnelInTest, ASilentFloodKeepsAConnectionWhoseTestCameInPart) {
    TrasTestPeer viewer;
    stru_TRAS_SLOT *slot = Accept(viewer);
    const std::string test = TestHex(kPeerCid, kOwn);
    const size_t half = test.size() / 2;
    viewer.Ok("{\"op\":\"raw\",\"hex\":\"" + test.substr(0, half) + "\"}");
    ASSERT_TRUE(RecvUntil([&] { return slot->pstRecvBuf->usLen == half / 2; }, 60));
    ASSERT_EQ(0u, Cos_SocketUnreadBytes(slot->iSock.load()));

    for (uint32_t i = 0; i < 2 * TRAS_TEST_SLOTS_MAX; ++i) ASSERT_GE(Accepted(), 0);
    EXPECT_EQ(TRAS_TEST_SLOTS_MAX, InTest());
    ASSERT_TRUE(Tras_SlotInTest(slot));  // kept, not shut

    viewer.Ok("{\"op\":\"raw\",\"hex\":\"" + test.substr(half) + "\"}");
    ASSERT_TRUE(RecvUntil([&] { return slot->ucSlotType.load() == EN_TRAS_SLOT_TYPE_LOCAL_IN; }, 60));
    Send();
    const auto rsp = viewer.Read(1);
    ASSERT_EQ(1u, rsp.size());
    EXPECT_EQ(0x0101, rsp[0].type);
    EXPECT_EQ(0, rsp[0].bytes[6]);  // accepted
    Flow(3);
    EXPECT_EQ(EN_TRAS_SLOT_STATE_PROC, slot->enState.load());
    stru_TRAS_PEER *p = TrasPeerInfo_Find(kPeerCid);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(slot, p->pstBestSlot.load());
}

// A slot this side opens is linked before its kind is set. The accept path
// neither counts nor drops it, past the cap of silent connections nor past
// twice the cap of talkers, and its set-up goes on.
TEST_F(TunnelInTest, TheAcceptPathNeverDropsASlotThisSideOpens) {
    TrasTestPeer peer;
    const int port = peer.IntField(peer.Cmd("{\"op\":\"listen\"}"), "port");
    ASSERT_GT(port, 0);
    stru_TRAS_PEER *p = nullptr;
    uint32_t created = 0;
    ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(kPeerCid, &p, &created));
    stru_TRAS_SLOT *own = nullptr;
    ASSERT_EQ(0u, Tras_SlotCreateClient(&own));  // linked, of no kind yet
    for (uint32_t i = 0; i < TRAS_TEST_SLOTS_MAX; ++i) ASSERT_GE(Accepted(), 0);
    for (uint32_t i = 0; i < 2 * TRAS_TEST_SLOTS_MAX + 1; ++i) ASSERT_GE(Accepted("x"), 0);
    EXPECT_EQ(2 * TRAS_TEST_SLOTS_MAX, InTest());
    EXPECT_FALSE(Tras_SlotInTest(own));
    ASSERT_NE(EN_TRAS_SLOT_SIGNAL_CLOSE, own->ucSignal.load());

    // The rest of the tunnel's set-up: it connects and sends its test.
    Tras_SlotSetRecvCallback(own, TrasTunnel_OnSlotRecv);
    own->ucSlotType.store(EN_TRAS_SLOT_TYPE_LOCAL);
    own->pstPeer.store(p);
    ASSERT_EQ(0u, Tras_SlotSetAddr(own, "127.0.0.1", static_cast<uint16_t>(port)));
    const auto sent = ConnectAndTest(peer, own);
    ASSERT_EQ(1u, sent.size());
    EXPECT_EQ(0x0001, sent[0].type);
    EXPECT_EQ(kOwn, sent[0].U64(8));
}

// Out of descriptors, a failed accept keeps the listen socket: accepting
// rests a while and takes the waiting connection once descriptors are free.
TEST_F(Tunnel, RunningOutOfDescriptorsKeepsTheListenSocket) {
    CosLogCapture quiet;
    COS_SOCKET ls = COS_INVALID_SOCKET;
    ASSERT_EQ(0u, Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_TCP, 0, 1, nullptr, &ls));
    stru_COS_INET_ADDR at{};
    at.usType = EN_CINET_TYPE_IPV4;
    at.aucAddr[0] = 127;
    at.aucAddr[3] = 1;
    ASSERT_EQ(0u, Cos_SocketBind(ls, &at));
    ASSERT_EQ(0u, Cos_SocketListen(ls));
    ASSERT_EQ(0u, Cos_SocketGetLocalIp(ls, &at));
    base_->iListenSock.store(ls);
    const int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(at.usPort);
    ASSERT_EQ(0, connect(c, reinterpret_cast<sockaddr *>(&a), sizeof(a)));

    rlimit saved{};
    ASSERT_EQ(0, getrlimit(RLIMIT_NOFILE, &saved));
    rlimit low = saved;
    low.rlim_cur = static_cast<rlim_t>(c + 16);
    ASSERT_EQ(0, setrlimit(RLIMIT_NOFILE, &low));
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    EXPECT_NE(0u, TrasServer_ProcListenAccept(base_, Now()));
    for (int fd : fillers) close(fd);
    setrlimit(RLIMIT_NOFILE, &saved);
    EXPECT_EQ(ls, base_->iListenSock.load());
    EXPECT_EQ(0, base_->ucNeedListen.load());
    EXPECT_EQ(TRAS_ACCEPT_HOLD_MIN_MS, base_->uiAcceptHoldMs);

    g_trasTestTick.fetch_add(TRAS_ACCEPT_HOLD_MIN_MS);
    EXPECT_EQ(0u, TrasServer_ProcListenAccept(base_, Now()));
    EXPECT_EQ(0u, base_->uiAcceptHoldMs);
    EXPECT_EQ(1u, base_->uiSlotCount.load());
    close(c);
}

}  // namespace
