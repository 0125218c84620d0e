// The server link against the local P2P test server: register, allocate
// and publications up to ALLOCTED, the REGCID callback and the stored CID,
// the published listen port that accepts a connection, heartbeats paced by
// the replaced tick, a silent server ending the link, and a reconnect after
// the server closes it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cos_log_capture.h"
#include "cos_test_dir.h"
#include "itrd_json.h"
#include "mecf.h"
#include "tras_services.h"
#include "tras_test_base.h"

namespace {

std::atomic<int> g_regCids{0};
void OnRegCid(uint64_t, const uint8_t *) { g_regCids.fetch_add(1); }

// One JSON command to the test server's control port; its answer line.
std::string Control(int port, const std::string &cmd) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    std::string out;
    if (connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) {
        const std::string line = cmd + "\n";
        if (send(fd, line.data(), line.size(), 0) == static_cast<ssize_t>(line.size())) {
            char c;
            while (recv(fd, &c, 1, 0) == 1 && c != '\n') out += c;
        }
    }
    close(fd);
    return out;
}

bool CanConnect(uint16_t port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0;
    close(fd);
    return ok;
}

class ServerLink : public TrasManualBase {
protected:
    void SetUp() override {
        TrasManualBase::SetUp();
        ASSERT_NE(0, svc_.p2pPort);
        ASSERT_EQ(0u, Mecf_SetAuthStatus(MECF_KEYID_OWNER, 1, static_cast<uint32_t>(Cos_Time())));
        ASSERT_EQ(0u, Mecf_ParamSet_AuthAddr(MECF_KEYID_OWNER, "127.0.0.1:9"));
        const std::string comm = "127.0.0.1:" + std::to_string(svc_.p2pPort);
        ASSERT_EQ(0u, Mecf_ParamSet_CommAddr(MECF_KEYID_OWNER, comm.c_str()));
        g_regCids.store(0);
        Tras_SetServerCallback(nullptr, nullptr, &OnRegCid);
        ASSERT_EQ(0u, Tras_SetLocalIp("127.0.0.1"));
        ASSERT_EQ(0u, Tras_Start());
    }
    // Runs flow and event passes until the condition holds (10 s at most).
    template <class F>
    bool RunUntil(F cond) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            TrasBase_FlowPass(base_);
            TrasBase_EventPass(base_);
            if (cond()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
    bool Logged(const std::string &text) const {
        for (const std::string &l : log_.Lines()) {
            if (l.find(text) != std::string::npos) return true;
        }
        return false;
    }
    bool Allocted() { return base_->enServerState.load() == EN_TRAS_SERVER_STATE_ALLOCTED; }
    // Server log lines of messages from the device of that name.
    std::vector<std::string> In(const std::string &name) {
        std::vector<std::string> out;
        for (const std::string &l : svc_.P2pLog()) {
            if (l.find("\"dir\": \"in\"") != std::string::npos && l.find("\"msg\": \"" + name + "\"") != std::string::npos) {
                out.push_back(l);
            }
        }
        return out;
    }
    static int64_t Num(const std::string &line, const char *key) {
        ITRD_JSON *j = iTrd_Json_Parse(line.c_str());
        int32_t v = -1;
        iTrd_Json_GetInt(iTrd_Json_GetObjectItem(j, key), &v);
        iTrd_Json_Delete(j);
        return v;
    }
    static int64_t LocalPort(const std::string &line) {
        ITRD_JSON *j = iTrd_Json_Parse(line.c_str());
        int32_t v = -1;
        iTrd_Json_GetInt(iTrd_Json_GetObjectItem(iTrd_Json_GetObjectItem(j, "local"), "port"), &v);
        iTrd_Json_Delete(j);
        return v;
    }

    CosLogCapture log_;
    CosTestDir dir_;
    TrasServices svc_{"k", dir_.path()};
};

TEST_F(ServerLink, RegistersAllocatesPublishesAndReconnects) {
    ASSERT_TRUE(RunUntil([&] { return Allocted() && In("publication").size() >= 2; }));
    EXPECT_TRUE(Logged("GOTO SERVER_STATUS: EN_TRAS_SERVER_STATE_ALLOCTED"));
    const auto reg = In("register");
    ASSERT_EQ(1u, reg.size());
    EXPECT_EQ(238, Num(reg[0], "len"));
    EXPECT_EQ(1, Num(reg[0], "role"));
    EXPECT_EQ(1, Num(reg[0], "heart"));
    const auto alloc = In("allocate");
    ASSERT_EQ(1u, alloc.size());
    EXPECT_EQ(32, Num(alloc[0], "len"));  // the server answered 0 only for the right digest
    const auto pubs = In("publication");
    EXPECT_EQ(57, Num(pubs[0], "len"));
    EXPECT_EQ(11, Num(pubs[1], "len"));
    const int64_t port = LocalPort(pubs[0]);
    EXPECT_EQ(base_->usListenPort, port);
    EXPECT_TRUE(Logged("Listen success, the port is " + std::to_string(port) + "."));
    EXPECT_TRUE(CanConnect(static_cast<uint16_t>(port)));
    ASSERT_TRUE(RunUntil([&] { return g_regCids.load() > 0; }));
    EXPECT_EQ(1, g_regCids.load());
    EXPECT_EQ(base_->llidCid.load(), Mecf_ParamGet_Cid());
    EXPECT_NE(0u, Mecf_ParamGet_Cid());

    // The server closes the link: the device connects again, allocates with
    // its CID and publishes again.
    EXPECT_NE(std::string::npos, Control(svc_.p2pControlPort, R"({"cmd": "close"})").find("true"));
    ASSERT_TRUE(RunUntil([&] { return In("allocate").size() == 2 && In("publication").size() >= 4 && Allocted(); }));
    EXPECT_EQ(1u, In("register").size());
    EXPECT_EQ(1, g_regCids.load());
}

TEST_F(ServerLink, HeartbeatsFollowTheTickAndSilenceEndsTheLink) {
    ASSERT_TRUE(RunUntil([&] { return Allocted(); }));
    ASSERT_TRUE(RunUntil([&] { return In("publication").size() >= 2; }));
    EXPECT_EQ(0u, In("heartbeat").size());
    Advance(10);
    Pass(3);
    EXPECT_EQ(0u, In("heartbeat").size());  // 10 s is not more than the interval
    Advance(1);
    ASSERT_TRUE(RunUntil([&] { return In("heartbeat").size() == 1; }));
    ASSERT_TRUE(RunUntil([&] { return base_->ucHbOutstanding.load() == 0; }));  // answered
    Advance(11);
    ASSERT_TRUE(RunUntil([&] { return In("heartbeat").size() == 2; }));

    // Silent server: the sixth unanswered heartbeat ends the link, and the
    // device connects anew.
    ASSERT_NE(std::string::npos, Control(svc_.p2pControlPort, R"({"cmd": "silence", "on": true})").find("true"));
    ASSERT_TRUE(RunUntil([&] { return base_->ucHbOutstanding.load() == 0; }));
    for (int i = 0; i < 6; ++i) {
        Advance(11);
        const size_t want = 3u + i;
        ASSERT_TRUE(RunUntil([&] { return In("heartbeat").size() == want; })) << i;
    }
    ASSERT_TRUE(RunUntil([&] { return Logged("GOTO SERVER_STATUS: EN_TRAS_SERVER_STATE_TIMEOUT"); }));
    ASSERT_NE(std::string::npos, Control(svc_.p2pControlPort, R"({"cmd": "silence", "on": false})").find("true"));
    ASSERT_TRUE(RunUntil([&] { return In("allocate").size() == 2 && Allocted(); }));
}

TEST_F(ServerLink, LongHeartTypeSpacesHeartbeatsAMinute) {
    Tras_SetServerHeartType(1);
    ASSERT_TRUE(RunUntil([&] { return Allocted(); }));
    EXPECT_EQ(2, Num(In("register")[0], "heart"));
    Advance(60);
    Pass(3);
    EXPECT_EQ(0u, In("heartbeat").size());
    Advance(1);
    ASSERT_TRUE(RunUntil([&] { return In("heartbeat").size() == 1; }));
}

}  // namespace
