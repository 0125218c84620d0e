// The server link's receive parser over bytes put straight into the
// receive buffer: framing (two messages at once, one in pieces), skipped
// messages (bad check value, unknown peer-publication kind), messages that
// drop the link (lengths outside the frame, shorter than their type), the
// handlers' effects, a fixed-seed mutation loop for the sanitizers, and the
// address re-query after refused connects.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <random>
#include <vector>

#include "mecf.h"
#include "tras_server_msg.h"
#include "tras_test_base.h"

namespace {

using Bytes = TrasBytes;
constexpr auto Put16 = TrasPut16;
constexpr auto Put64 = TrasPut64;
constexpr auto Msg = [](uint16_t type, size_t len, uint16_t check = 0xA423) { return TrasSrvMsg(type, len, check); };
constexpr auto Cat = TrasCat;

class ServerParse : public TrasManualBase {
protected:
    uint32_t Feed(const Bytes &b) {
        stru_TRAS_SOCKBUF *r = base_->pstSrvRecvBuf;
        const size_t room = TRAS_SOCKBUF_DATA - r->usOffset - r->usLen;
        const size_t n = std::min(room, b.size());
        std::memcpy(r->aucData + r->usOffset + r->usLen, b.data(), n);
        r->usLen = static_cast<uint16_t>(r->usLen + n);
        return TrasServer_ParseServerMsg(base_);
    }
    void SetUp() override {
        TrasManualBase::SetUp();
        base_->enServerState.store(EN_TRAS_SERVER_STATE_ALLOCTED);
    }
};

TEST_F(ServerParse, FramingAndSkipsKeepTheLink) {
    base_->ucHbOutstanding.store(3);
    Bytes alloc = Msg(0x0012, 7);
    // Two messages in one read.
    EXPECT_EQ(0u, Feed(Cat({Msg(0x1100, 6), alloc})));
    EXPECT_EQ(0, base_->ucHbOutstanding.load());
    EXPECT_EQ(1, base_->ucAllocResult.load());
    // One message in three pieces: handled when its last byte arrives.
    Bytes reg = Msg(0x0011, 28);
    Put64(reg, 8, 4711);
    std::memcpy(reg.data() + 16, "abcdef123456", 12);
    EXPECT_EQ(1u, Feed(Bytes(reg.begin(), reg.begin() + 4)));
    EXPECT_EQ(1u, Feed(Bytes(reg.begin() + 4, reg.begin() + 20)));
    EXPECT_EQ(0u, base_->llidCid.load());
    EXPECT_EQ(0u, Feed(Bytes(reg.begin() + 20, reg.end())));
    EXPECT_EQ(4711u, base_->llidCid.load());
    EXPECT_EQ(1, base_->ucRegCidEvent.load());
    EXPECT_EQ(4711u, Mecf_ParamGet_Cid());
    EXPECT_STREQ("abcdef123456", Mecf_ParamGet_CPass());
    // A bad check value and a peer publication of an unknown kind are
    // skipped by their length; what follows is still read.
    base_->ucHbOutstanding.store(2);
    Bytes kind7 = Msg(0x0100, 30);
    kind7[6] = 7;
    EXPECT_EQ(0u, Feed(Cat({Msg(0x0012, 9, 0x1234), kind7, Msg(0x1100, 6)})));
    EXPECT_EQ(0, base_->ucHbOutstanding.load());
    EXPECT_EQ(EN_TRAS_SERVER_STATE_ALLOCTED, base_->enServerState.load());
}

TEST_F(ServerParse, BadLengthsDropTheLink) {
    struct Case {
        const char *name;
        Bytes bytes;
    };
    Bytes connCmd80 = Msg(0x0111, 80);
    const Case cases[] = {
        {"length 0", Msg(0x1100, 0)},
        {"length 5", Msg(0x1100, 5)},
        {"length 5000", Msg(0x1100, 5000)},
        {"register answer of 20", Msg(0x0011, 20)},
        {"connect command of 80", connCmd80},
        {"relayed data of 23", Msg(0x1000, 23)},
        {"peer publication kind 1 of 40", [] {
             Bytes b = Msg(0x0100, 40);
             b[6] = 1;
             return b;
         }()},
    };
    for (const Case &c : cases) {
        base_->enServerState.store(EN_TRAS_SERVER_STATE_ALLOCTED);
        base_->ucSrvStateEvent.store(0);
        const Bytes head(c.bytes.begin(), c.bytes.begin() + std::min<size_t>(c.bytes.size(), 100));
        EXPECT_EQ(TRAS_SERVER_PARSE_DROPPED, Feed(head)) << c.name;
        EXPECT_EQ(EN_TRAS_SERVER_STATE_INTERUPT, base_->enServerState.load()) << c.name;
        EXPECT_EQ(1, base_->ucSrvStateEvent.load()) << c.name;
        EXPECT_EQ(0, base_->pstSrvRecvBuf->usLen) << c.name;
        // The next passes go back to INIT.
        TrasServer_ProcState(base_, Tras_GetMonoSec());
        EXPECT_EQ(EN_TRAS_SERVER_STATE_INIT, base_->enServerState.load()) << c.name;
    }
}

TEST_F(ServerParse, PeerPublicationsAndConnectCommands) {
    stru_TRAS_PEER *peer = nullptr;
    uint32_t created = 0;
    ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(900, &peer, &created));
    const uint8_t lan[4] = {192, 168, 1, 23};
    const Bytes addr = TrasPeerAddrPub(900, lan, 8623);
    Bytes state = Msg(0x0100, 20);
    state[6] = 2;
    Put64(state, 8, 900);
    state[16] = 5;   // published state
    state[18] = 1;   // offline
    state[19] = 4;   // update bits
    // No address yet: a record without one changes nothing.
    const uint8_t none[4] = {0, 0, 0, 0};
    EXPECT_EQ(0u, Feed(TrasPeerAddrPub(900, none, 0)));
    EXPECT_EQ(0, peer->ucLanAddrState.load());
    EXPECT_EQ(0, peer->ucIpChgFlag.load());
    // The first address is no change (which would close the peer's slots,
    // a relay among them): its slot is simply to be made.
    EXPECT_EQ(0u, Feed(Cat({addr, state})));
    EXPECT_STREQ("192.168.1.23", peer->acLanAddr);
    EXPECT_EQ(8623, peer->usLanPort);
    EXPECT_EQ(1, peer->ucLanAddrState.load());
    EXPECT_EQ(0, peer->ucIpChgFlag.load());
    EXPECT_EQ(0, peer->ucLanAddrChg.load());
    EXPECT_EQ(EN_TRAS_SUB_STATE_OFFLINE, peer->enSubState.load());
    EXPECT_EQ(2u, peer->uiHbInterval.load());
    EXPECT_EQ(4, peer->ucUpdateBits.load());
    EXPECT_EQ(1, peer->ucPubEvent.load());
    // Another one is: the change countdown runs.
    const uint8_t moved[4] = {192, 168, 1, 24};
    EXPECT_EQ(0u, Feed(TrasPeerAddrPub(900, moved, 8624)));
    EXPECT_STREQ("192.168.1.24", peer->acLanAddr);
    EXPECT_EQ(1, peer->ucIpChgFlag.load());
    EXPECT_EQ(1, peer->ucLanAddrChg.load());

    // A connect command for a viewer the streamer never saw.
    base_->llidCid.store(55);
    Bytes cmd = Msg(0x0111, 81);
    Put64(cmd, 16, 9001);  // client
    Put64(cmd, 24, 55);    // streamer: us
    Put64(cmd, 32, 77);    // relay connection
    const uint8_t relay[4] = {127, 0, 0, 9};
    std::memcpy(cmd.data() + 40, relay, 4);
    Put16(cmd, 46, 6000);
    cmd[65] = 2;
    Put16(cmd, 66, 5017);
    std::memcpy(cmd.data() + 68, lan, 4);
    EXPECT_EQ(0u, Feed(cmd));
    stru_TRAS_PEER *viewer = TrasPeerInfo_Find(9001);
    ASSERT_NE(nullptr, viewer);
    EXPECT_STREQ("127.0.0.9", viewer->acProxyIp);
    EXPECT_EQ(6000, viewer->usProxyPort);
    EXPECT_EQ(77u, viewer->llidProxyConnId);
    EXPECT_EQ(1, viewer->ucProxyReady.load());
    EXPECT_EQ(1, viewer->ucConnCmd.load());
    EXPECT_STREQ("192.168.1.23", viewer->acLanAddr);
    EXPECT_EQ(5017, viewer->usLanPort);
    uint32_t status = 0;
    uint32_t when = 0;
    ASSERT_EQ(0u, Mecf_GetAuthStatus(9001, &status, &when));
    EXPECT_EQ(1u, status);
}

// Mutations of well-formed messages never read outside the buffer (the
// sanitizer builds catch that) and never leave bytes that a parse cannot
// move past.
TEST_F(ServerParse, MutationLoop) {
    std::mt19937 rng(20261212);
    Bytes reg = Msg(0x0011, 28);
    Bytes cmd = Msg(0x0111, 81);
    Bytes pub = Msg(0x0100, 66);
    pub[6] = 1;
    const std::vector<Bytes> seeds = {reg, cmd, pub, Msg(0x1100, 6), Msg(0x1000, 40), Msg(0x0013, 16)};
    for (int i = 0; i < 20000; ++i) {
        Bytes b = seeds[rng() % seeds.size()];
        const int flips = 1 + rng() % 4;
        for (int f = 0; f < flips; ++f) b[rng() % b.size()] = static_cast<uint8_t>(rng());
        if (rng() % 4 == 0) b.resize(rng() % b.size() + 1);
        base_->enServerState.store(EN_TRAS_SERVER_STATE_ALLOCTED);
        const uint32_t ret = Feed(b);
        if (ret == 1u) TrasBase_ResetSockBuf(base_->pstSrvRecvBuf);  // waiting for more: start afresh
        ASSERT_LE(base_->pstSrvRecvBuf->usOffset + base_->pstSrvRecvBuf->usLen, TRAS_SOCKBUF_DATA);
    }
}

}  // namespace

namespace {

// A loopback port with nothing listening on it.
uint16_t ClosedPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    socklen_t n = sizeof(a);
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
    close(fd);
    return ntohs(a.sin_port);
}

class ServerConnect : public TrasManualBase {
protected:
    // Runs link steps (a refused connect is seen by the connect check) until
    // the number of failed connects has grown by one.
    void FailOnce() {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        bool failed = false;
        while (!failed && std::chrono::steady_clock::now() < end) {
            TrasServer_ProcState(base_, Tras_GetMonoSec());
            if (base_->ucSrvConnecting.load() == 1) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                TrasServer_CheckConnect(base_);
            }
            failed = base_->enServerState.load() == EN_TRAS_SERVER_STATE_CONNERR;
        }
        ASSERT_TRUE(failed);
        TrasServer_ProcState(base_, Tras_GetMonoSec());  // back to INIT
    }
};

TEST_F(ServerConnect, ThreeRefusedConnectsAskForTheAddressesAgainAtMostEvery61s) {
    const std::string comm = "127.0.0.1:" + std::to_string(ClosedPort());
    ASSERT_EQ(0u, Mecf_ParamSet_CommAddr(MECF_KEYID_OWNER, comm.c_str()));
    Advance(61);
    for (int i = 0; i < 3; ++i) FailOnce();
    EXPECT_EQ(0, base_->ucSvcAddrState.load());
    FailOnce();  // the fourth try sees three failures
    EXPECT_EQ(1, base_->ucSvcAddrState.load());
    // Answered (idle again): three more failures within 61 s ask nothing.
    base_->ucSvcAddrState.store(0);
    for (int i = 0; i < 4; ++i) FailOnce();
    EXPECT_EQ(0, base_->ucSvcAddrState.load());
    Advance(61);
    FailOnce();
    EXPECT_EQ(1, base_->ucSvcAddrState.load());
}

}  // namespace
