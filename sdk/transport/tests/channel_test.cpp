// Channels over a tunnel against the test peer on loopback: create requests
// and their answers, custom service channels with the creation timeout
// (tick replaced), the fixed classes both ways (and on the wire, from a
// capture), flow control of the senders, the drop rules, the update notice,
// the channel caps and a fixed-seed mutation loop over the parser.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <string>
#include <vector>

#include "cos_log_capture.h"
#include "cos_test_dir.h"
#include "tras_services.h"
#include "tras_stream.h"
#include "tras_tunnel_fixture.h"

namespace {

// A channel message read back from the peer: the tunnel data message's body.
struct ChanMsg {
    uint16_t cls = 0;
    uint16_t svc = 0;
    uint16_t ch = 0;
    std::vector<uint8_t> body;
    // Reads a big-endian 16-bit value at body offset off. Both bytes must lie inside the body,
    // because operator[] does not check bounds.
    uint16_t U16(size_t off) const { return static_cast<uint16_t>(body[off] << 8 | body[off + 1]); }
};

// Keeps the tunnel data messages (type 0x1000) that are long enough to hold a channel head. Bytes
// 0 to 3 are the tunnel type and length, bytes 4 to 9 are the channel class, service and channel,
// and the body runs from byte 10 up to, but not including, the trailing byte. An 11-byte message
// therefore gives an empty body.
std::vector<ChanMsg> ChanMsgs(const std::vector<TrasPeerMsg> &msgs) {
    std::vector<ChanMsg> out;
    for (const TrasPeerMsg &m : msgs) {
        if (m.type != 0x1000 || m.bytes.size() < 11) continue;
        ChanMsg c;
        c.cls = static_cast<uint16_t>(m.bytes[4] << 8 | m.bytes[5]);
        c.svc = static_cast<uint16_t>(m.bytes[6] << 8 | m.bytes[7]);
        c.ch = static_cast<uint16_t>(m.bytes[8] << 8 | m.bytes[9]);
        c.body.assign(m.bytes.begin() + 10, m.bytes.end() - 1);
        out.push_back(std::move(c));
    }
    return out;
}

void ExpectHead(const ChanMsg &m, uint32_t cls, uint32_t svc, uint32_t ch) {
    EXPECT_EQ(cls, m.cls);
    EXPECT_EQ(svc, m.svc);
    EXPECT_EQ(ch, m.ch);
}

// The whole tunnel data messages in a run of raw bytes.
std::vector<TrasPeerMsg> SplitRaw(const std::vector<uint8_t> &raw) {
    // Each message begins with a big-endian type and a length that includes the 4-byte head;
    // "10000013" is type 0x1000 with a length of 19.
    std::vector<TrasPeerMsg> out;
    size_t off = 0;
    while (off + 4 <= raw.size()) {
        TrasPeerMsg m;
        m.type = static_cast<uint16_t>(raw[off] << 8 | raw[off + 1]);
        m.len = static_cast<uint16_t>(raw[off + 2] << 8 | raw[off + 3]);
        // Stops at a length below 4, which could never advance off, or at a message that runs past
        // the end. The partial tail is left for the caller to keep.
        if (m.len < 4 || off + m.len > raw.size()) break;
        m.bytes.assign(raw.begin() + off, raw.begin() + off + m.len);
        off += m.len;
        out.push_back(std::move(m));
    }
    return out;
}

struct Received {
    uint64_t cid;
    int32_t id;  // channel id, or the fixed class
    std::vector<uint8_t> bytes;
};
// These three are filled by the callbacks below and cleared in SetUp, so each test sees only its
// own events.
std::vector<Received> g_data;
std::vector<std::pair<int32_t, int32_t>> g_states;  // channel id, state
std::vector<uint32_t> g_updates;

template <uint16_t kClass>
void OnFixed(uint64_t cid, const uint8_t *p, int32_t n, stru_TRAS_PEER *) {
    g_data.push_back({cid, kClass, std::vector<uint8_t>(p, p + n)});
}
void OnServiceData(uint64_t cid, int32_t ch, const uint8_t *p, int32_t n) {
    g_data.push_back({cid, ch, std::vector<uint8_t>(p, p + n)});
}
void OnServiceState(uint64_t, int32_t ch, int32_t state) { g_states.emplace_back(ch, state); }
void OnUpdate(uint64_t, uint32_t bits) { g_updates.push_back(bits); }

std::string Hex(const std::vector<uint8_t> &v) { return CosHex(v.data(), v.size()); }

class Channel : public TrasTunnelFixture {
protected:
    void SetUp() override {
        TrasTunnelFixture::SetUp();
        g_data.clear();
        g_states.clear();
        g_updates.clear();
    }
    stru_TRAS_PEER *Peer() { return TrasPeerInfo_Find(kPeerCid); }
    // Receive passes until the device queued n more bytes for the peer's
    // best slot, then a send pass; the peer's messages read back.
    std::vector<ChanMsg> Exchange(TrasTestPeer &peer, int want, double timeoutS = 1.0) {
        RecvUntil([&] { return false; }, 1);
        Send();
        return ChanMsgs(peer.Read(want, timeoutS));
    }
    // Runs the channel state machines and the event pass n times.
    void Cycle(int n = 1) {
        for (int i = 0; i < n; ++i) {
            Flow();
            TrasTunnel_ProcessEvent(base_);
        }
    }
    // Returns 0 when the peer does not exist yet, and reads the count under the channel mutex that
    // the flow side also takes.
    size_t ChannelCount() {
        stru_TRAS_PEER *p = Peer();
        if (p == nullptr) return 0;
        CosLockGuard lock(&p->hChannelMutex);
        return p->stChannelList.uiCount;
    }
    // Builds the test peer's JSON create command. Extra is spliced in just before the closing
    // brace, so it has to begin with a comma.
    static std::string Create(uint32_t svc, uint32_t ch, const std::string &name, const std::string &extra = "") {
        return "{\"op\":\"chan_create\",\"svc\":" + TrasNum(svc) + ",\"ch\":" + TrasNum(ch) + ",\"name\":\"" + name +
               "\"" + extra + "}";
    }
};

TEST_F(Channel, CreateRequestsAreAnsweredAndAReusedPeerIdReplacesTheChannel) {
    CosLogCapture log;
    TrasTestPeer peer;
    DialogueToProc(peer);
    stru_TRAS_PEER *p = Peer();
    ASSERT_NE(nullptr, p);

    peer.Ok(Create(11, 7, "MONITOR"));
    auto rsp = Exchange(peer, 1);
    ASSERT_EQ(1u, rsp.size());
    stru_TRAS_CHANNEL *ch = TrasChannel_FindByService(p, 11, 7);
    ASSERT_NE(nullptr, ch);
    // The answer goes back as class 0x0101, with the service and channel that the peer used.
    ExpectHead(rsp[0], 0x0101, 11, 7);
    ASSERT_EQ(22u, rsp[0].body.size());  // 28 with the head
    // The answer body is a 0 status and a 64, then service 11, then the local channel id, then a
    // 16-byte version from offset 6: 1+1+2+2+16 = 22 bytes.
    EXPECT_EQ(0, rsp[0].body[0]);
    EXPECT_EQ(64, rsp[0].body[1]);
    EXPECT_EQ(11, rsp[0].U16(2));
    EXPECT_EQ(ch->uiChannelId, rsp[0].U16(4));
    EXPECT_EQ("3.0.0", std::string(reinterpret_cast<const char *>(&rsp[0].body[6])));
    ASSERT_NE(nullptr, ch->pstStream);  // a stream waits for the peer's request
    EXPECT_EQ(14, ch->pstStream->ucCtrl.load());
    EXPECT_EQ(2, ch->ucKind.load());
    // One flow and event cycle moves the new channel to OPEN.
    Cycle();
    EXPECT_EQ(EN_TRAS_CHANNEL_STATE_OPEN, ch->enState.load());

    peer.Ok(Create(11, 8, "NOSUCH"));
    rsp = Exchange(peer, 1);
    ASSERT_EQ(1u, rsp.size());
    // An unknown service name is answered with status 1 and a 0 second byte, and no channel is
    // added.
    EXPECT_EQ(1, rsp[0].body[0]);
    EXPECT_EQ(0, rsp[0].body[1]);
    EXPECT_EQ(1u, ChannelCount());

    // Reusing the peer's channel 7 is still answered with status 0, while the existing local
    // channel is marked for closing.
    peer.Ok(Create(11, 7, "MONITOR"));
    rsp = Exchange(peer, 1);
    ASSERT_EQ(1u, rsp.size());
    EXPECT_EQ(0, rsp[0].body[0]);
    EXPECT_TRUE(log.Has("Recv Create Channel Req.Local have the channel, set local channel close. PeerCID is 2002, "
                        "PeerChannelID is 7"));
    Cycle(3);  // the old channel closes, is reported, and leaves
    EXPECT_EQ(1u, ChannelCount());
    stru_TRAS_CHANNEL *now = TrasChannel_FindByService(p, 11, 7);
    ASSERT_NE(nullptr, now);
    // The replacement is the channel named in the new answer, not the old one.
    EXPECT_EQ(rsp[0].U16(4), now->uiChannelId);
    EXPECT_EQ(EN_TRAS_CHANNEL_STATE_OPEN, now->enState.load());
}

TEST_F(Channel, UnansweredServiceChannelIsWithdrawnAfterThirtySeconds) {
    TrasTestPeer peer;
    DialogueToProc(peer);
    uint32_t svc = 0;
    ASSERT_EQ(0u, Tras_RegisterServiceChannel("ECHO", "1.2", OnServiceState, OnServiceData, &svc));
    // Registering again under the same name returns the same id rather than a new one.
    EXPECT_GE(svc, 16u);
    uint32_t again = 0;
    ASSERT_EQ(0u, Tras_RegisterServiceChannel("ECHO", "1.2", OnServiceState, OnServiceData, &again));
    EXPECT_EQ(svc, again);  // found by its name
    int user = 0;
    uint32_t id = 0;
    // The user pointer is stored with the channel and comes back unchanged through
    // GetServiceChannelUserData.
    ASSERT_EQ(0u, Tras_CreateServiceChannel(svc, kPeerCid, &user, &id));
    void *back = nullptr;
    ASSERT_EQ(0u, Tras_GetServiceChannelUserData(kPeerCid, id, &back));
    EXPECT_EQ(&user, back);
    // One cycle queues the create request, and the send pass writes it to the peer.
    Cycle();
    Send();
    auto req = ChanMsgs(peer.Read(1));
    ASSERT_EQ(1u, req.size());
    ExpectHead(req[0], 0x0001, svc, id);
    // The request body uses the same 81-byte layout as a peer's create: the name at offset 0 and
    // the version at offset 64.
    ASSERT_EQ(81u, req[0].body.size());
    EXPECT_EQ("ECHO", std::string(reinterpret_cast<const char *>(req[0].body.data())));
    EXPECT_EQ("1.2", std::string(reinterpret_cast<const char *>(&req[0].body[64])));
    ASSERT_EQ(1u, g_states.size());
    EXPECT_EQ(1, g_states[0].second);  // creating

    // Advance moves the replaced tick. At +30 s nothing is sent, and at +31 s the request is
    // withdrawn, so the timeout is strictly more than 30 s.
    Advance(30);
    Cycle();
    Send();
    EXPECT_EQ(0u, peer.Read(1, 0.2).size());  // 30 s is not more than the timeout
    Advance(1);
    Cycle();
    Send();
    auto destroy = ChanMsgs(peer.Read(1));
    ASSERT_EQ(1u, destroy.size());
    // The withdrawal is a destroy, class 0x0002, with a 1-byte body, and the state callback then
    // reports 3.
    ExpectHead(destroy[0], 0x0002, svc, id);
    ASSERT_EQ(1u, destroy[0].body.size());
    ASSERT_EQ(2u, g_states.size());
    EXPECT_EQ(3, g_states[1].second);
    Cycle();
    EXPECT_EQ(0u, ChannelCount());
    EXPECT_EQ(1u, Tras_GetServiceChannelUserData(kPeerCid, id, &back));  // gone
}

TEST_F(Channel, AnsweredServiceChannelCarriesDataBothWaysUntilThePeerDestroysIt) {
    TrasTestPeer peer;
    DialogueToProc(peer);
    uint32_t svc = 0;
    ASSERT_EQ(0u, Tras_RegisterServiceChannel("ECHO", "1.2", OnServiceState, OnServiceData, &svc));
    uint32_t id = 0;
    ASSERT_EQ(0u, Tras_CreateServiceChannel(svc, kPeerCid, nullptr, &id));
    Cycle();
    Send();
    ASSERT_EQ(1u, peer.Read(1).size());
    uint32_t len = 3;
    // Sending before the peer answers fails with 1 and takes no bytes.
    EXPECT_EQ(1u, Tras_SendServiceChannelData(kPeerCid, id, reinterpret_cast<const uint8_t *>("abc"), &len, 0));
    EXPECT_EQ(0u, len);  // not open yet
    // The peer's version field runs to its end without a NUL: cut to 15.
    peer.Ok("{\"op\":\"chan_rsp\",\"svc\":" + TrasNum(svc) + ",\"ch\":" + TrasNum(id) +
            ",\"status\":0,\"rsvc\":40,\"rch\":77,\"version\":\"0123456789abcdefXYZ\"}");
    // The answer carries the peer's own service 40 and channel 77. Outgoing data later uses these,
    // not the local ids.
    RecvUntil([&] { return false; }, 1);
    Cycle();
    ASSERT_EQ(2u, g_states.size());
    EXPECT_EQ(2, g_states[1].second);
    char text[64];
    ASSERT_EQ(0u, Tras_GetServiceChannelText(kPeerCid, id, text, sizeof(text)));
    // A 19-character version is stored as 15. A 4-byte buffer gets 3 characters and a NUL.
    EXPECT_STREQ("0123456789abcde", text);
    char small[4];
    ASSERT_EQ(0u, Tras_GetServiceChannelText(kPeerCid, id, small, sizeof(small)));
    EXPECT_STREQ("012", small);
    uint32_t sid = 0;
    ASSERT_EQ(0u, Tras_GetServiceChannelServiceId(kPeerCid, id, &sid));
    EXPECT_EQ(svc, sid);

    len = 3;
    ASSERT_EQ(0u, Tras_SendServiceChannelData(kPeerCid, id, reinterpret_cast<const uint8_t *>("abc"), &len, 0));
    EXPECT_EQ(3u, len);
    Send();
    auto data = ChanMsgs(peer.Read(1));
    ASSERT_EQ(1u, data.size());
    // The data head names the peer's service 40 and channel 77 from its answer.
    ExpectHead(data[0], 0x1000, 40, 77);
    EXPECT_EQ("616263", Hex(data[0].body));

    // Stream data sent to the local id reaches OnServiceData under that local channel id.
    peer.Ok("{\"op\":\"chan_stream\",\"svc\":" + TrasNum(svc) + ",\"ch\":" + TrasNum(id) + ",\"hex\":\"c0ffee\"}");
    RecvUntil([&] { return !g_data.empty(); });
    ASSERT_EQ(1u, g_data.size());
    EXPECT_EQ(kPeerCid, g_data[0].cid);
    EXPECT_EQ(static_cast<int32_t>(id), g_data[0].id);
    EXPECT_EQ("c0ffee", Hex(g_data[0].bytes));

    // The peer's destroy names its own channel 77. Two cycles close the channel, report state 3
    // and remove it.
    peer.Ok("{\"op\":\"chan_destroy\",\"svc\":" + TrasNum(svc) + ",\"ch\":77,\"flag\":2}");
    RecvUntil([&] { return false; }, 1);
    Cycle(2);
    ASSERT_EQ(3u, g_states.size());
    EXPECT_EQ(3, g_states[2].second);
    EXPECT_EQ(0u, ChannelCount());
}

TEST_F(Channel, FixedClassesReachTheirCallbacksAndThePeerByteForByte) {
    CosTestDir dir;
    // Capture starts before the tunnel opens, so every device-to-peer message is on the wire.
    TrasCapture capture(dir.Sub("lo.pcap"), listener_.port);
    Tras_SetCmdChannelCallback(OnFixed<0x4000>);
    Tras_SetCfgChannelCallback(OnFixed<0xA000>);
    Tras_SetMediaChannelCallback(OnFixed<0x2000>);
    Tras_SetExtraChannelCallback(OnFixed<0x8000>);
    TrasTestPeer peer;
    DialogueToProc(peer);
    struct Case {
        uint16_t cls;
        uint32_t (*send)(uint64_t, const uint8_t *, uint32_t *, uint64_t);
        std::string hex;
    };
    // The command body ends in a NUL byte, and the extra class is sent with an empty body.
    const Case cases[] = {
        {0x4000, Tras_SendCmdChannelData, "7b2274223a317d00"},
        {0xA000, Tras_SendCfgChannelData, "7b224d44223a317d"},
        {0x2000, Tras_SendMediaChannelData, "000102030405"},
        {0x8000, Tras_SendExtraChannelData, ""},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cls);
        g_data.clear();
        peer.Ok("{\"op\":\"chan_fixed\",\"cls\":" + TrasNum(c.cls) + ",\"hex\":\"" + c.hex + "\"}");
        ASSERT_TRUE(RecvUntil([&] { return !g_data.empty(); }));
        EXPECT_EQ(kPeerCid, g_data[0].cid);
        EXPECT_EQ(c.cls, g_data[0].id);
        EXPECT_EQ(c.hex, Hex(g_data[0].bytes));  // an empty body arrives with length 0

        const std::vector<uint8_t> bytes = TrasUnhex(c.hex);
        uint32_t len = static_cast<uint32_t>(bytes.size());
        // Each body is echoed back over the same class, and the whole length must be taken.
        ASSERT_EQ(0u, c.send(kPeerCid, bytes.data(), &len, 0));
        EXPECT_EQ(bytes.size(), len);
        Send();
        auto got = ChanMsgs(peer.Read(1));
        ASSERT_EQ(1u, got.size());
        // Fixed classes always travel with service 0 and channel 0.
        ExpectHead(got[0], c.cls, 0, 0);
        EXPECT_EQ(c.hex, Hex(got[0].body));
    }
    uint32_t len = 1;
    // An unknown peer id returns 1, and a null data pointer returns 2.
    EXPECT_EQ(1u, Tras_SendCmdChannelData(kPeerCid + 1, reinterpret_cast<const uint8_t *>("x"), &len, 0));
    EXPECT_EQ(2u, Tras_SendCmdChannelData(kPeerCid, nullptr, &len, 0));

    // The byte check needs a working loopback capture; without one the test is skipped after the
    // functional checks have already passed.
    if (!capture.Started() || !capture.Stop()) GTEST_SKIP() << "no loopback capture here";
    std::vector<std::string> fromDevice;
    for (const TrasCapturedMsg &m : TrasDecodeCapture(dir.Sub("lo.pcap"), listener_.port)) {
        // Only messages from the device are kept, where the first byte 0x10 is a tunnel data type;
        // one is expected per case.
        if (!m.toPort && m.bytes.size() >= 11 && m.bytes[0] == 0x10) fromDevice.push_back(Hex(m.bytes));
    }
    ASSERT_EQ(4u, fromDevice.size());
    // Tunnel head, channel head 0x4000 0 0, the bytes, "#".
    EXPECT_EQ("10000013" "400000000000" "7b2274223a317d00" "23", fromDevice[0]);
}

TEST_F(Channel, UnforcedSendsAreRefusedOnceThePeerStopsReadingForcedOnesQueue) {
    TrasTestPeer peer;
    DialogueToProc(peer);
    // 20000 blocks of 4000 bytes is 80 MB, far more than a socket buffer holds while the peer
    // reads nothing.
    const std::vector<uint8_t> block(4000, 0x5a);
    uint32_t refusedAt = 0;
    for (uint32_t i = 1; i <= 20000 && refusedAt == 0; ++i) {
        uint32_t len = static_cast<uint32_t>(block.size());
        // An unforced send that is refused still returns 0; the refusal shows only as len 0.
        ASSERT_EQ(0u, Tras_SendExtraChannelData(kPeerCid, block.data(), &len, 0));
        if (len == 0) refusedAt = i;
        Send(1);  // the socket takes what it can: the peer reads nothing
    }
    ASSERT_NE(0u, refusedAt);
    uint32_t len = static_cast<uint32_t>(block.size());
    ASSERT_EQ(0u, Tras_SendExtraChannelData(kPeerCid, block.data(), &len, 0));
    EXPECT_EQ(0u, len);
    len = static_cast<uint32_t>(block.size());
    // With the force flag set, the whole block is queued even though unforced sends are being
    // refused.
    ASSERT_EQ(0u, Tras_SendExtraChannelData(kPeerCid, block.data(), &len, 1));
    EXPECT_EQ(block.size(), len);
}

TEST_F(Channel, TrafficForMissingChannelsIsAnsweredAndLateTrafficDropFlagsTheSlot) {
    CosLogCapture log;
    TrasTestPeer peer;
    stru_TRAS_SLOT *slot = DialogueToProc(peer);
    stru_TRAS_PEER *p = Peer();
    // Data for channel 99, which was never opened, is answered with a destroy whose status byte is
    // 4, and the slot is left unflagged.
    peer.Ok("{\"op\":\"chan_stream\",\"svc\":11,\"ch\":99,\"hex\":\"24c8000100\"}");
    auto ans = Exchange(peer, 1);
    ASSERT_EQ(1u, ans.size());
    ExpectHead(ans[0], 0x0002, 11, 99);
    ASSERT_EQ(1u, ans[0].body.size());
    EXPECT_EQ(4, ans[0].body[0]);
    EXPECT_EQ(0, slot->ucDropFlag.load());
    // Channel 0 before any close here: no closed channel is named.
    peer.Ok("{\"op\":\"chan_stream\",\"svc\":11,\"ch\":0,\"hex\":\"24c8000100\"}");
    ASSERT_EQ(1u, Exchange(peer, 1).size());
    EXPECT_EQ(0, slot->ucDropFlag.load());

    // A channel opened by the peer, then destroyed by it: closed here now.
    peer.Ok(Create(11, 5, "MONITOR"));
    auto rsp = Exchange(peer, 1);
    ASSERT_EQ(1u, rsp.size());
    const uint16_t mine = rsp[0].U16(4);
    Cycle();
    peer.Ok("{\"op\":\"chan_destroy\",\"svc\":11,\"ch\":5,\"flag\":0}");
    RecvUntil([&] { return false; }, 1);
    Cycle(2);
    ASSERT_EQ(0u, ChannelCount());
    // Closing the channel records its local id as the peer's last closed channel, which the
    // late-traffic checks below use.
    EXPECT_EQ(mine, p->uiLastCloseChannelId.load());
    EXPECT_TRUE(log.Has("Channel Closed PeerCid is 2002, ChannelID is " + TrasNum(mine)));

    // The same data message is reused before and after Advance(2), so only elapsed time changes
    // the outcome.
    const std::string late = "{\"op\":\"chan_stream\",\"svc\":11,\"ch\":" + TrasNum(mine) + ",\"hex\":\"24c8000100\"}";
    peer.Ok(late);  // within the first second: only answered
    ans = Exchange(peer, 1);
    ASSERT_EQ(1u, ans.size());
    EXPECT_EQ(0x0002, ans[0].cls);
    EXPECT_EQ(0, slot->ucDropFlag.load());
    // A destroy request naming the closed channel within 100 ms: consumed.
    peer.Ok("{\"op\":\"chan_destroy\",\"svc\":11,\"ch\":5,\"flag\":0}");
    RecvUntil([&] { return false; }, 1);
    EXPECT_EQ(0, slot->ucDropFlag.load());

    // Two seconds later, data for the closed channel is still answered with 4, but now it also
    // flags the slot for dropping.
    Advance(2);
    peer.Ok(late);
    ans = Exchange(peer, 1);
    ASSERT_EQ(1u, ans.size());
    EXPECT_EQ(4, ans[0].body[0]);
    EXPECT_EQ(1, slot->ucDropFlag.load());
    EXPECT_TRUE(log.Has("set close"));
    // After the flag is cleared, a destroy that names the closed channel outside its 100 ms window
    // flags the slot again.
    slot->ucDropFlag.store(0);
    peer.Ok("{\"op\":\"chan_destroy\",\"svc\":11,\"ch\":5,\"flag\":0}");
    RecvUntil([&] { return slot->ucDropFlag.load() == 1; });
    EXPECT_EQ(1, slot->ucDropFlag.load());
}

TEST_F(Channel, StreamDataIsRoutedByItsSecondByte) {
    TrasTestPeer peer;
    DialogueToProc(peer);
    peer.Ok(Create(11, 3, "MONITOR"));
    auto rsp = Exchange(peer, 1);
    ASSERT_EQ(1u, rsp.size());
    const std::string mine = TrasNum(rsp[0].U16(4));
    CosLogCapture log;
    // Each body starts with 0x24 ("$"), and the second byte picks the route. The last body starts
    // with 0x25 instead.
    for (const char *hex : {"2400000a", "24c7000a", "24c8000a", "24de000a", "2500000a"}) {
        peer.Ok("{\"op\":\"chan_stream\",\"svc\":11,\"ch\":" + mine + ",\"hex\":\"" + hex + "\"}");
    }
    // Waits until the 0xde packet has been handled, which comes after the earlier packets were
    // logged.
    RecvUntil([&] { return log.Has("recv protocal is 222"); });
    EXPECT_TRUE(log.Has("packet too short"));         // 0x00: a video packet
    EXPECT_TRUE(log.Has("media type 199 dropped"));   // 0xc7: still a media packet
    EXPECT_TRUE(log.Has("recv protocal is 200"));      // 0xc8 and 0xde; no "$" drops the last
    EXPECT_FALSE(log.Has("recv protocal is 37"));
    // Any data reaching the channel marks it as having received.
    EXPECT_EQ(1, TrasChannel_FindByService(Peer(), 11, 3)->ucDataRecv.load());
}

TEST_F(Channel, UpdateNoticesArriveAndAViewerSendsThemThroughItsTunnel) {
    // Only the update callback is set here, so the notice arrives through the third argument.
    Tras_SetPeerCallback(nullptr, nullptr, OnUpdate);
    {
        TrasTestPeer peer;
        DialogueToProc(peer);
        peer.Ok("{\"op\":\"chan_update\",\"state\":6}");
        // The notice first sets the peer's update event, and only the event pass delivers the
        // state bits, 6, to OnUpdate.
        RecvUntil([&] { return Peer()->ucUpdateEvent.load() == 1; });
        TrasTunnel_ProcessEvent(base_);
        ASSERT_EQ(1u, g_updates.size());
        EXPECT_EQ(6u, g_updates[0]);
    }
    // The base is rebuilt as a viewer with its own id before a new tunnel is opened.
    Make(EN_TRAS_BASE_VIEWER);
    base_->llidCid.store(kOwn);
    TrasTestPeer peer;
    DialogueToProc(peer);
    // A viewer sends the state as class 0x0200 with a 4-byte little-endian body: 5 becomes
    // 05000000.
    ASSERT_EQ(0u, Tras_SetUpdateState(kPeerCid, 5));
    Send();
    auto got = ChanMsgs(peer.Read(1));
    ASSERT_EQ(1u, got.size());
    ExpectHead(got[0], 0x0200, 0, 0);
    EXPECT_EQ("05000000", Hex(got[0].body));
}

TEST_F(Channel, ChannelsPerPeerAndInAllAreCapped) {
    TrasTestPeer peer;
    DialogueToProc(peer);
    constexpr int kRequests = 10000;
    // The count field has the peer send kRequests create requests for channel 1, far more than the
    // per-peer cap.
    peer.Ok("{\"op\":\"chan_create\",\"svc\":11,\"ch\":1,\"name\":\"MONITOR\",\"count\":" + TrasNum(kRequests) + "}");
    std::vector<uint8_t> raw;
    size_t answers = 0;
    size_t created = 0;
    std::vector<uint8_t> pending;
    // Receive and send passes alternate, and every eighth iteration drains the peer for 50 ms. The
    // loop stops after 4000 iterations or once all answers arrive.
    for (int i = 0; i < 4000 && answers < kRequests; ++i) {
        Recv();
        Send();
        if (i % 8 == 7) {
            const std::vector<uint8_t> more = peer.Drain(0.05);
            pending.insert(pending.end(), more.begin(), more.end());
            // Only whole messages count toward used, so a message cut at the end of one drain
            // stays in pending and is completed by the next.
            size_t used = 0;
            for (const TrasPeerMsg &m : SplitRaw(pending)) {
                used += m.len;
                for (const ChanMsg &c : ChanMsgs({m})) {
                    ++answers;
                    created += c.body[0] == 0;
                    // Every refused create is answered with status 5.
                    if (c.body[0] != 0) {
                        EXPECT_EQ(5, c.body[0]);
                    }
                }
            }
            pending.erase(pending.begin(), pending.begin() + static_cast<long>(used));
            ASSERT_LE(ChannelCount(), TRAS_CHANNEL_PEER_MAX);
        }
    }
    EXPECT_EQ(static_cast<size_t>(kRequests), answers);
    EXPECT_EQ(TRAS_CHANNEL_PEER_MAX, created);
    EXPECT_EQ(TRAS_CHANNEL_PEER_MAX, ChannelCount());

    // The total cap: with the pool's count at 1024 a create is refused.
    Cycle();
    const uint16_t before = base_->usChannelCount.load();
    // Setting the pool count to the total cap makes the next create fail. The real count is
    // restored afterwards, so teardown sees the true value.
    base_->usChannelCount.store(TRAS_CHANNEL_TOTAL_MAX);
    uint32_t svc = 0;
    ASSERT_EQ(0u, Tras_RegisterServiceChannel("ECHO", "1", nullptr, nullptr, &svc));
    peer.Ok(Create(svc, 1, "ECHO"));
    auto rsp = Exchange(peer, 1);
    ASSERT_EQ(1u, rsp.size());
    EXPECT_EQ(5, rsp[0].body[0]);
    base_->usChannelCount.store(before);
}

TEST_F(Channel, NamesWithoutAnEndMarkAreCutTo63Characters) {
    TrasTestPeer peer;
    DialogueToProc(peer);
    const std::string name63(63, 'N');
    uint32_t svc = 0;
    ASSERT_EQ(0u, Tras_RegisterServiceChannel(name63.c_str(), "1", nullptr, nullptr, &svc));
    std::string n64;
    // 64 bytes of 0x4e fill the name field with no NUL. The create still matches the registered
    // 63-character name, so the name is cut to 63.
    for (int i = 0; i < 64; ++i) n64 += "4e";
    std::string v16;
    // 16 bytes of 0x56 fill the version field with no NUL, and the stored text keeps 15 of them.
    for (int i = 0; i < 16; ++i) v16 += "56";
    peer.Ok("{\"op\":\"chan_create\",\"svc\":" + TrasNum(svc) + ",\"ch\":9,\"name_hex\":\"" + n64 +
            "\",\"version_hex\":\"" + v16 + "\"}");
    auto rsp = Exchange(peer, 1);
    ASSERT_EQ(1u, rsp.size());
    EXPECT_EQ(0, rsp[0].body[0]);
    char text[32];
    ASSERT_EQ(0u, Tras_GetServiceChannelText(kPeerCid, rsp[0].U16(4), text, sizeof(text)));
    EXPECT_EQ(std::string(15, 'V'), text);
}

// Fixed-seed mutations of valid channel messages straight into the parser,
// each in a buffer of exactly its length so that an overread is caught.
TEST_F(Channel, MutatedChannelMessagesParseWithinTheirLength) {
    stru_TRAS_PEER *p = nullptr;
    uint32_t created = 0;
    // The peer is put straight into the processing state, with no tunnel or slot, so the parser is
    // exercised on its own.
    ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(kPeerCid, &p, &created));
    p->ucTunnelState.store(EN_TRAS_PEER_STATE_PROC);
    uint32_t svc = 0;
    ASSERT_EQ(0u, Tras_RegisterServiceChannel("ECHO", "1", OnServiceState, OnServiceData, &svc));
    Tras_SetCmdChannelCallback(OnFixed<0x4000>);
    auto create = [&](uint16_t s, const char *name) {
        // 87 bytes are the 6-byte head plus the 81-byte create body. Byte 1 sets class 1, bytes 2
        // and 3 the service, byte 5 channel 3, the name sits at 6 and the version at 70 (6 + 64).
        std::vector<uint8_t> m(87, 0);
        m[1] = 1;
        m[2] = static_cast<uint8_t>(s >> 8);
        m[3] = static_cast<uint8_t>(s);
        m[5] = 3;
        std::memcpy(&m[6], name, std::strlen(name));
        std::memcpy(&m[70], "3.0.0", 5);
        return m;
    };
    const std::vector<std::vector<uint8_t>> seeds = {
        create(11, "MONITOR"),
        create(static_cast<uint16_t>(svc), "ECHO"),
        TrasUnhex("00020000000b000304"),
        TrasUnhex("0101000b0001000040000b000233302e3000000000000000000000000000"),
        TrasUnhex("010100010001000000"),
        TrasUnhex("0200000000000500000000"),
        TrasUnhex("1000000b00012400000a"),
        TrasUnhex("1000000b000124c8000a"),
        TrasUnhex("40000000000068656c6c6f"),
        TrasUnhex("a0000000000000"),
        TrasUnhex("100000100001aabb"),
    };
    CosLogCapture log;
    // With a fixed seed the same mutations repeat on every run, so a failing round can be
    // reproduced.
    std::mt19937 rng(20261212);
    const char *env = std::getenv("TRAS_CHANNEL_MUTATIONS");  // the long form: a few million
    // The default is 30000 rounds. The environment can change this, but never below 1.
    const int rounds = env ? std::max(1, std::atoi(env)) : 30000;
    for (int round = 0; round < rounds; ++round) {
        std::vector<uint8_t> m = seeds[rng() % seeds.size()];
        // Each round overwrites 0 to 3 random bytes and, one time in three, cuts the message to a
        // random shorter length, which can be 0.
        const int flips = static_cast<int>(rng() % 4);
        for (int i = 0; i < flips; ++i) m[rng() % m.size()] = static_cast<uint8_t>(rng());
        if (rng() % 3 == 0) m.resize(rng() % m.size());
        std::vector<uint8_t> exact(m.begin(), m.end());
        // An empty message is passed as a null pointer with length 0.
        const int32_t r = TrasChannel_ParseMsg(p, exact.empty() ? nullptr : exact.data(),
                                               static_cast<uint32_t>(exact.size()));
        EXPECT_TRUE(r == 0 || r == 1 || r == -1 || r == TRAS_CHANNEL_PARSE_DROP) << r;
        // Every 256 rounds the state machines run under the peer mutex, followed by an event pass,
        // so channels created by mutated messages move on and close.
        if (round % 256 == 0) {
            const int64_t now = Now();
            {
                CosLockGuard lock(&base_->hPeerMutex);
                TrasTunnel_ProcessChannelState(base_, p, now);
            }
            TrasTunnel_ProcessEvent(base_);
        }
        // However the input is mutated, the per-peer cap holds after every round.
        ASSERT_LE(ChannelCount(), TRAS_CHANNEL_PEER_MAX);
    }
    EXPECT_FALSE(g_data.empty());  // the mutations left whole messages too
    // Media packets reached the stream's receive side.
    EXPECT_TRUE(log.Has("media packet") || log.Has("media type") || log.Has("CancelPacket"));
}

// A viewer whose streamer is online but has no best slot relays the notice
// through the P2P test server.
using ChannelRelay = TrasStoreTest;

TEST_F(ChannelRelay, NoticeWithoutABestSlotGoesThroughTheServer) {
    CosSlot<uint32_t (*)(uint32_t)> sleep{Cos_GetThreadFuns().pfunSleep, &TrasTestSleep};
    CosTestDir dir;
    TrasServices svc("k", dir.path());
    ASSERT_NE(0, svc.p2pPort);
    // The viewer runs in manual mode, so this test drives the flow passes itself through runUntil.
    TrasTestStore_Reset(EN_MECF_SERVICE_TYPE_VIEWER);
    ASSERT_EQ(0u, Tras_SetManualMode(1));
    ASSERT_EQ(0u, Tras_Init(EN_TRAS_BASE_VIEWER));
    stru_TRAS_BASE *base = TrasBase_Get();
    ASSERT_EQ(0u, Mecf_SetAuthStatus(MECF_KEYID_OWNER, 1, static_cast<uint32_t>(Cos_Time())));
    // The owner is marked authenticated, and its comm address points at the test server's P2P
    // port.
    ASSERT_EQ(0u, Mecf_ParamSet_AuthAddr(MECF_KEYID_OWNER, "127.0.0.1:9"));
    const std::string comm = "127.0.0.1:" + std::to_string(svc.p2pPort);
    ASSERT_EQ(0u, Mecf_ParamSet_CommAddr(MECF_KEYID_OWNER, comm.c_str()));
    ASSERT_EQ(0u, Tras_SetLocalIp("127.0.0.1"));
    ASSERT_EQ(0u, Tras_Start());
    // Runs one flow pass every 5 ms until the condition holds, giving up after 10 s.
    auto runUntil = [&](auto cond) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            TrasBase_FlowPass(base);
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    };
    ASSERT_TRUE(runUntil([&] { return base->enServerState.load() == EN_TRAS_SERVER_STATE_ALLOCTED; }));
    constexpr uint64_t kStreamer = 4242;
    stru_TRAS_PEER *p = nullptr;
    uint32_t created = 0;
    ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(kStreamer, &p, &created));
    // A peer that is neither online nor has a best slot is refused with 1.
    EXPECT_EQ(1u, Tras_SetUpdateState(kStreamer, 9));  // neither online nor with a best slot
    // Being online is enough to relay, even without a best slot.
    p->enSubState.store(EN_TRAS_SUB_STATE_ONLINE);
    ASSERT_EQ(0u, Tras_SetUpdateState(kStreamer, 9));
    auto relayed = [&] {
        for (const std::string &l : svc.P2pLog()) {
            // The server log must show an incoming relay message that carries the notice, head
            // 0200 0000 0000 then state 9 little-endian, for streamer 4242.
            if (l.find("\"dir\": \"in\"") != std::string::npos && l.find("\"msg\": \"relay\"") != std::string::npos &&
                l.find("\"020000000000" "09000000\"") != std::string::npos && l.find("4242") != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(runUntil(relayed));
}

}  // namespace
