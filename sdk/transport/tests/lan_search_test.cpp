// LAN search on loopback with the LAN ports moved to free ones: a viewer's
// 64-byte search makes a streamer record the viewer and answer at the
// viewer's reply port; short packets are dropped with a line; a streamer
// never searches; random CIDs never grow the peer list past its cap.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>

#include "cos_log_capture.h"
#include "mecf.h"
#include "tras_test_base.h"

namespace {

sockaddr_in Loop(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

// A UDP socket bound to a free loopback port, with a receive deadline.
struct Udp {
    Udp() {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a = Loop(0);
        bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        socklen_t n = sizeof(a);
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &n);
        port = ntohs(a.sin_port);
        timeval tv{2, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    }
    ~Udp() { close(fd); }
    void SendTo(uint16_t to, const uint8_t *p, size_t n) const {
        sockaddr_in a = Loop(to);
        sendto(fd, p, n, 0, reinterpret_cast<sockaddr *>(&a), sizeof(a));
    }
    int fd = -1;
    uint16_t port = 0;
};

uint16_t FreeUdpPort() {
    Udp u;
    return u.port;
}

std::array<uint8_t, 64> Search(uint64_t cid, const char *name) {
    std::array<uint8_t, 64> p{};
    p[0] = 1;
    p[1] = 3;
    p[2] = 0x13;
    p[3] = 0x88;  // port 5000
    std::memcpy(p.data() + 24, name, std::min<size_t>(std::strlen(name), 32));
    for (int i = 7; i >= 0; --i, cid >>= 8) p[56 + i] = static_cast<uint8_t>(cid);
    return p;
}

class LanSearch : public TrasManualBase {
protected:
    void SetUp() override {
        TrasManualBase::SetUp();
        stru_TRAS_DEPLOY_CFG cfg;
        Tras_DefaultDeployCfg(&cfg);
        cfg.usLanListenPort = FreeUdpPort();
        cfg.usLanReplyPort = viewer_.port;
        listen_ = cfg.usLanListenPort;
        Tras_Destroy();
        ASSERT_EQ(0u, Tras_SetDeployCfg(&cfg));
        Make(EN_TRAS_BASE_STREAMER);
        ASSERT_EQ(0u, Mecf_ParamSet_DevName(MECF_KEYID_OWNER, "Front door camera"));
        base_->llidCid.store(4242);
        base_->usListenPort = 8623;
        ASSERT_EQ(0u, TrasLanSearch_Listen());
        ASSERT_NE(COS_INVALID_SOCKET, base_->iLanSock.load());
    }
    bool Logged(const std::string &text) const {
        for (const std::string &l : log_.Lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    CosLogCapture log_;
    Udp viewer_;
    uint16_t listen_ = 0;
};

// Anyone on the LAN may send a search with any CID: the streamer answers it
// but makes no peer of it.
TEST_F(LanSearch, StreamerAnswersAndMakesNoPeer) {
    const auto search = Search(777, "viewer");
    viewer_.SendTo(listen_, search.data(), search.size());
    ASSERT_EQ(0u, TrasLanSearch_ProcRecv(base_));
    EXPECT_EQ(nullptr, TrasPeerInfo_Find(777));
    EXPECT_EQ(0u, base_->uiPeerCount.load());
    uint8_t answer[128];
    const ssize_t n = recv(viewer_.fd, answer, sizeof(answer), 0);
    ASSERT_EQ(64, n);
    EXPECT_EQ(16, answer[0]);
    EXPECT_EQ(8623, answer[2] << 8 | answer[3]);
    EXPECT_STREQ("Front door camera", reinterpret_cast<char *>(answer + 24));
    uint64_t cid = 0;
    for (int i = 0; i < 8; ++i) cid = cid << 8 | answer[56 + i];
    EXPECT_EQ(4242u, cid);
}

TEST_F(LanSearch, ViewerRecordsTheStreamerThatAnswered) {
    Make(EN_TRAS_BASE_VIEWER);
    // A name of 32 characters with no end mark: at most 31 are kept.
    ASSERT_EQ(0u, TrasBase_ProcLanSearch(777, "0123456789abcdef0123456789ABCDEFXX", 3, "127.0.0.1", 5000));
    stru_TRAS_PEER *p = TrasPeerInfo_Find(777);
    ASSERT_NE(nullptr, p);
    EXPECT_EQ(0, p->ucVouched.load());
    EXPECT_STREQ("127.0.0.1", p->acLanAddr);
    EXPECT_EQ(5000, p->usLanPort);
    EXPECT_EQ(1, p->ucLanFound.load());
    EXPECT_EQ(3, p->ucOsType.load());
    EXPECT_STREQ("0123456789abcdef0123456789ABCDE", p->acName);
}

TEST_F(LanSearch, ShortPacketsAreDroppedAndAStreamerNeverSearches) {
    // Drop lines are limited to one a minute, and an earlier run in this
    // process (a repeat) may have logged this one: a minute passes first.
    Advance(60);
    const auto search = Search(778, "v");
    viewer_.SendTo(listen_, search.data(), 63);
    TrasLanSearch_ProcRecv(base_);
    EXPECT_EQ(1u, log_.Count("Broadcast recv packet too little."));
    EXPECT_EQ(nullptr, TrasPeerInfo_Find(778));
    viewer_.SendTo(listen_, search.data(), 63);
    TrasLanSearch_ProcRecv(base_);
    EXPECT_EQ(1u, log_.Count("Broadcast recv packet too little.")) << "within the minute";
    Advance(60);
    viewer_.SendTo(listen_, search.data(), 63);
    TrasLanSearch_ProcRecv(base_);
    EXPECT_EQ(2u, log_.Count("Broadcast recv packet too little."));
    EXPECT_EQ(0u, TrasLansearch_StartSearch());
    EXPECT_TRUE(Logged("IPV6 and zel Not Search."));
    EXPECT_FALSE(Logged(" Start Search "));
}

TEST_F(LanSearch, AFailingBroadcastDoesNotSilenceTheShortPacketLine) {
    // A viewer whose broadcast address does not parse: each search logs the
    // failure (once a minute); a short packet in the same minute still has
    // its own line.
    stru_TRAS_DEPLOY_CFG cfg;
    Tras_DefaultDeployCfg(&cfg);
    cfg.usLanListenPort = FreeUdpPort();
    cfg.usLanReplyPort = FreeUdpPort();
    std::snprintf(cfg.acLanBroadcast, sizeof(cfg.acLanBroadcast), "%s", "no.such.address");
    Tras_Destroy();
    ASSERT_EQ(0u, Tras_SetDeployCfg(&cfg));
    Make(EN_TRAS_BASE_VIEWER);
    ASSERT_EQ(0u, TrasLanSearch_Listen());
    Advance(60);
    EXPECT_EQ(0u, TrasLansearch_StartSearch());
    EXPECT_EQ(1u, log_.Count("lan search broadcast not sent"));
    const auto search = Search(779, "v");
    viewer_.SendTo(cfg.usLanReplyPort, search.data(), 63);
    TrasLanSearch_ProcRecv(base_);
    EXPECT_EQ(1u, log_.Count("Broadcast recv packet too little."));
}

// A flood of made-up CIDs fills nothing on a streamer, leaving room for
// the next real viewer, and stays within the unvouched cap on a viewer.
TEST_F(LanSearch, RandomCidsFillNoTableAndStillGetAnswers) {
    for (uint64_t i = 0; i < 300; ++i) {
        const auto search = Search(100000 + i * 7919, "x");
        viewer_.SendTo(listen_, search.data(), search.size());
        ASSERT_EQ(0u, TrasLanSearch_ProcRecv(base_));
        uint8_t answer[64];
        ASSERT_EQ(64, recv(viewer_.fd, answer, sizeof(answer), 0));
    }
    EXPECT_EQ(0u, base_->uiPeerCount.load());
    stru_TRAS_PEER *p = nullptr;
    uint32_t created = 0;
    EXPECT_EQ(0u, TrasPeerInfo_FindAndCreateUnvouched(2002, &p, &created));  // a real viewer's slot test

    Make(EN_TRAS_BASE_VIEWER);
    CosLogCapture quiet;
    for (uint64_t i = 0; i < 10000; ++i) {
        TrasBase_ProcLanSearch(100000 + i * 7919, "x", 1, "127.0.0.1", 5000);
    }
    EXPECT_EQ(TRAS_PEER_UNVOUCHED_MAX, base_->uiPeerCount.load());
    EXPECT_EQ(0u, TrasPeerInfo_FindAndCreate(2002, &p, &created));  // a peer the user adds
}

}  // namespace
