// The account client's core against the local test service: request ids,
// replies, failures, cancels, buffer growth and the address splitters.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "cos_log_capture.h"
#include "meau.h"
#include "meau_int.h"
#include "tras_test_store.h"
#include "tras_http_fixture.h"

namespace {

// Per-request record shared with the client's thread: the counters are atomic, while body is a
// plain string that is only read after a wait has seen the call counted.
struct Seen {
    std::atomic<int> calls{0};
    std::atomic<int> nullBodies{0};
    std::atomic<uint32_t> httpErr{0};  // what a handler sees of a failure
    std::atomic<uint32_t> result{0};
    std::atomic<int> results{0};
    std::string body;
};

// A null body means the request failed, so the node's HTTP error is fetched by id from inside the
// handler; the return value 77 is what the reply test expects the result callback to receive.
uint32_t OnRsp(uint32_t id, const char *body, uint32_t len, void *user) {
    auto *s = static_cast<Seen *>(user);
    if (body == nullptr) {
        uint32_t st = 0;
        Meau_GetUsrNodeHttpErr(id, &st);
        s->httpErr = st;
        s->nullBodies++;
    } else {
        s->body.assign(body, len);
    }
    s->calls++;
    return 77;
}

// Gets the handler's return value (77) on a reply, and the mapped HTTP error on a failure, as the
// tests below check; results counts calls so that waits can key on it.
void OnResult(uint32_t, uint32_t code, void *user) {
    auto *s = static_cast<Seen *>(user);
    s->result = code;
    s->results++;
}

class MeauCore : public TrasHttpFixture {
protected:
    void SetUp() override {
        TrasHttpFixture::SetUp();
        TrasTestStore_Reset();
        TrasTestStore_SetAuthAddr(MECF_KEYID_OWNER, "127.0.0.1:" + std::to_string(Port()));
        ASSERT_EQ(0u, Meau_AUC_Init());
    }
    void TearDown() override {
        Tras_Httpclient_Destroy();  // the engine's teardown order
        Meau_AUC_Destroy();
        TrasTestStore_Stop();
        TrasHttpFixture::TearDown();
    }
    // Posts a two-field JSON body to the auth server; id 0 draws a fresh event id, and the result
    // callback is attached only on request so that some tests can observe the handler alone.
    uint32_t Post(const char *path, Seen &seen, bool result = false, uint32_t id = 0) {
        ITRD_JSON *body = iTrd_Json_CreateObject();
        iTrd_Json_AddItemToObject(body, "cid", iTrd_Json_CreateString("123"));
        iTrd_Json_AddItemToObject(body, "password", iTrd_Json_CreateString("pw-SECRET"));
        return Meau_PostRequest(5, id ? id : Meau_GetOneEventId(), EN_MEAU_SERVER_AUTH, MECF_KEYID_OWNER, path, body,
                                nullptr, OnRsp, result ? OnResult : nullptr, &seen);
    }
};

// After a fresh init the first id is 2; the 64997 draws from 3 to 64999 bring the next one to
// 65000, then 65001, after which the counter wraps to 11 rather than back to 2.
TEST_F(MeauCore, RequestIdsWrapAfter65001) {
    Meau_AUC_Destroy();
    Meau_AUC_Init();
    EXPECT_EQ(2u, Meau_GetOneEventId());
    for (int i = 0; i < 64997; ++i) Meau_GetOneEventId();
    EXPECT_EQ(65000u, Meau_GetOneEventId());
    EXPECT_EQ(65001u, Meau_GetOneEventId());
    EXPECT_EQ(11u, Meau_GetOneEventId());
}

TEST_F(MeauCore, ReplyIsDecipheredForTheHandlerAndSecretsStayOutOfTheLog) {
    CosLogCapture log;
    Seen seen;
    ASSERT_EQ(0u, Post("/json", seen, true));
    ASSERT_TRUE(WaitFor([&] { return seen.results.load() == 1; }));
    EXPECT_EQ(1, seen.calls.load());
    EXPECT_EQ(0, seen.body.rfind("{\"code\":1000,\"data\":{\"x\":\"y\"}}", 0)) << seen.body;
    EXPECT_EQ(77u, seen.result.load());  // the handler's result
    const auto logged = Logged("/json");
    ASSERT_EQ(1u, logged.size());
    // The password does reach the server in the request body, which is what gives the log check
    // below its meaning.
    EXPECT_NE(std::string::npos, Field(logged[0], "body").find("\"password\":\"pw-SECRET\""));
    for (const std::string &l : log.Lines()) EXPECT_EQ(std::string::npos, l.find("pw-SECRET")) << l;
}

TEST_F(MeauCore, FailuresReachTheHandlerAndTheMappedCode) {
    const struct {
        const char *path;
        uint32_t code;
    } cases[] = {{"/e404", 2003}, {"/cut", 2013}, {"/bad", 2013}, {"/empty", 2013},
                 {"/pieces", 2013}};  // a reply in no whole cipher blocks does not decipher
    // Each path gets a fresh Seen and event id, so counts from one case cannot carry into the
    // next.
    for (const auto &c : cases) {
        Seen seen;
        const uint32_t id = Meau_GetOneEventId();
        ASSERT_EQ(0u, Post(c.path, seen, true, id));
        ASSERT_TRUE(WaitFor([&] { return seen.results.load() == 1; })) << c.path;
        EXPECT_EQ(1, seen.nullBodies.load()) << c.path;
        // The handler's raw HTTP error, once mapped, must equal the code the result callback
        // received.
        EXPECT_EQ(c.code, Meau_HttpErrToErrCode(seen.httpErr.load())) << c.path;
        EXPECT_EQ(c.code, seen.result.load()) << c.path;
        uint32_t st = 0;
        EXPECT_EQ(1u, Meau_GetUsrNodeHttpErr(id, &st)) << c.path;  // the node is free again
    }
}

// The first cancel returns 0 and the second 1, since the id is gone by then; moving the clock 40
// and sleeping 1.5 s gives any late reply or timeout the chance to reach a callback.
TEST_F(MeauCore, CancelledRequestCallsNothing) {
    Seen seen;
    const uint32_t id = Meau_GetOneEventId();
    ASSERT_EQ(0u, Post("/silent", seen, true, id));
    EXPECT_EQ(0u, Meau_CancelUsrNode(id));
    EXPECT_EQ(1u, Meau_CancelUsrNode(id));
    Advance(40);
    Cos_Sleep(1500);
    EXPECT_EQ(0, seen.calls.load());
    EXPECT_EQ(0, seen.results.load());
}

TEST_F(MeauCore, ReplyBufferGrowsAheadOfThePiece) {
    Seen seen;
    const uint32_t id = Meau_GetOneEventId();
    ASSERT_EQ(0u, Post("/silent", seen, false, id));
    const std::string piece(2048, 'p');
    Meau_RcvHttpRespose(reinterpret_cast<const uint8_t *>(piece.data()), 2048, reinterpret_cast<void *>(uintptr_t{id}));
    // A 2048-byte piece, with the id passed in the user pointer, leaves the node's buffer at 8192
    // bytes.
    EXPECT_EQ(8192u, Meau_NodeBufCap(id));
    Meau_CancelUsrNode(id);
}

TEST_F(MeauCore, MissingAddressAndBadParameters) {
    Seen seen;
    TrasTestStore_SetAuthAddr(MECF_KEYID_OWNER, "");
    CosLogCapture log;
    const uint32_t id = Meau_GetOneEventId();
    // 13 is the missing-address result; no node is taken, so a later lookup of the id reports 1.
    EXPECT_EQ(13u, Post("/json", seen, false, id));
    EXPECT_TRUE(log.Has("have no auther addr"));
    uint32_t st = 0;
    EXPECT_EQ(1u, Meau_GetUsrNodeHttpErr(id, &st));  // no node taken
    // Event id 0 is refused as a parameter error (2) before anything is sent.
    EXPECT_EQ(2u, Meau_PostRequest(5, 0, EN_MEAU_SERVER_AUTH, MECF_KEYID_OWNER, "/x", iTrd_Json_CreateObject(), nullptr,
                                   OnRsp, nullptr, &seen));
    EXPECT_TRUE(log.Has("parameter err "));
    EXPECT_EQ(0, seen.calls.load());
}

class MeauAddr : public ::testing::Test {
protected:
    void TearDown() override { TrasTestStore_Stop(); }
};

TEST_F(MeauAddr, SplittersTable) {
    TrasTestStore_Reset();
    const struct {
        int kind;  // 0 auth, 1 user, 2 info
        const char *addr;
        uint32_t ret;
        const char *host;
        uint16_t port;
    } cases[] = {
        {0, "h:", 0, "h", 0},
        {0, "auth.test:8080", 0, "auth.test", 8080},
        {0, "auth.test", 0, "auth.test", 80},
        {0, "", 13, "", 80},
        {1, "http://h:81/x", 0, "h", 81},
        {1, "http://u.test/path", 0, "u.test", 80},
        {1, "u.test:81", 1, "", 80},
        {2, "http://i.test:9000", 0, "i.test", 9000},
        {2, "", 1, "", 80},
    };
    for (const auto &c : cases) {
        char host[MEAU_HOST_LEN] = "";
        // The port starts at 80 in every row, so a row expecting 80 passes whether the splitter
        // sets it or leaves it alone.
        uint16_t port = 80;
        uint32_t r;
        if (c.kind == 0) {
            TrasTestStore_SetAuthAddr(MECF_KEYID_OWNER, c.addr);
            r = Meau_GetAutherServAddr(host, &port);
        } else if (c.kind == 1) {
            TrasTestStore_SetUserAddr(MECF_KEYID_OWNER, c.addr);
            r = Meau_GetUsrSystemAddr(host, &port);
        } else {
            TrasTestStore_SetInfoAddr(42, c.addr);
            r = Meau_GetInfSystemAddr(42, host, &port);
        }
        EXPECT_EQ(c.ret, r) << c.addr;
        // Host and port are checked only on success; failing rows expect nothing of them.
        if (r == 0) {
            EXPECT_STREQ(c.host, host) << c.addr;
            EXPECT_EQ(c.port, port) << c.addr;
        }
    }
    char host[MEAU_HOST_LEN];
    uint16_t port = 80;
    const std::string longHost(300, 'h');
    // A 300-character host is cut to fit the buffer, MEAU_HOST_LEN - 1 characters plus the
    // terminator, and the call still succeeds.
    TrasTestStore_SetAuthAddr(MECF_KEYID_OWNER, longHost + ":1");
    EXPECT_EQ(0u, Meau_GetAutherServAddr(host, &port));
    EXPECT_EQ(MEAU_HOST_LEN - 1, std::strlen(host));
}

}  // namespace
