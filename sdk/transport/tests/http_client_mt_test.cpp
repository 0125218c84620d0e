// The HTTP client against the local test service: exact request heads, the
// piecewise body cipher, synchronous answers, and every way a request ends.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

#include "cos_join_guard.h"
#include "cos_log_capture.h"
#include "cos_slot.h"
#include "tras_http_fixture.h"

namespace {

using TrasHttp = TrasHttpFixture;

// What an asynchronous request reported.
struct Outcome {
    // The mutex guards body against appends from OnRecv. The counters and status are atomic so the
    // test thread can poll them while callbacks run on the client's thread.
    std::mutex mu;
    std::string body;
    // Both counters count callback calls, so a test can check that a request ended exactly once
    // and by only one route.
    std::atomic<int> finished{0};
    std::atomic<int> failed{0};
    std::atomic<uint32_t> status{0};
};

// Called for each delivered piece of the answer body; u is the Outcome given as user data to the
// send call, and the n bytes are appended in arrival order.
void OnRecv(const uint8_t *d, uint32_t n, void *u) {
    auto *o = static_cast<Outcome *>(u);
    std::lock_guard<std::mutex> l(o->mu);
    o->body.append(reinterpret_cast<const char *>(d), n);
}
void OnFinished(void *u) { static_cast<Outcome *>(u)->finished++; }
// Status is stored before failed is incremented, so a waiter that sees failed > 0 also reads the
// status reported with it.
void OnFailed(void *u, uint32_t st) {
    auto *o = static_cast<Outcome *>(u);
    o->status = st;
    o->failed++;
}

// Sends an asynchronous GET to loopback with the three callbacks and o as user data, and returns
// the send call's result. When no handle pointer is given, the handle goes to a local and is
// dropped.
uint32_t Get(uint16_t port, const std::string &url, Outcome &o, uint32_t *handle = nullptr) {
    uint32_t h = 0;
    return Tras_Httpclient_SendAsyncGetRequest("127.0.0.1", port, url.c_str(), OnRecv, OnFinished, OnFailed, &o,
                                               handle ? handle : &h);
}

// Builds the exact POST head the client must send to /echo. len is the Content-Length, which
// counts the padded body, so a 10-byte body gives 16.
std::string PostHead(uint16_t port, uint32_t len) {
    return "POST /echo HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nUser-Agent: QUELMO SDK/3.3.0\r\nContent-Length: " + std::to_string(len) +
           "\r\nAccept: */*\r\nAccept-Language: zh-cn\r\nContent-Type: application/json\r\nConnection: keep-alive\r\n\r\n";
}

TEST_F(TrasHttp, PostHeadIsExactAndTheBodyDeciphersPieceByPiece) {
    std::string body;
    // 5000 bytes cycling through a..z. 5000 is a multiple of 8 (625 blocks), so no padding is
    // added and Content-Length stays 5000.
    for (int i = 0; i < 5000; ++i) body += static_cast<char>('a' + i % 26);
    char *rsp = nullptr;
    uint32_t len = 0;
    uint8_t status = 0;
    // rsp receives an allocated answer that is released with free below; len is not checked, only
    // the first 5000 bytes are compared.
    ASSERT_EQ(0u, Tras_Httpclient_SendSyncPostRequest(0, "127.0.0.1", Port(), "/echo",
                                                      reinterpret_cast<const uint8_t *>(body.data()), 5000, 15, &rsp,
                                                      &len, &status));
    EXPECT_EQ(3, status);
    ASSERT_NE(nullptr, rsp);
    EXPECT_EQ(body, std::string(rsp, 5000));  // deciphered answer (echo)
    free(rsp);
    const auto logged = Logged("/echo");
    ASSERT_EQ(1u, logged.size());
    // The service logs the head as hex; FromHex restores the raw bytes so every CR LF is compared
    // exactly.
    EXPECT_EQ(PostHead(Port(), 5000), FromHex(Field(logged[0], "head_hex")));
    EXPECT_EQ(body, Field(logged[0], "body"));  // pieces of 4096 and 904 decipher to the original
}

// A 10-byte body is rounded up to (10 + 7) / 8 * 8 = 16 bytes with six trailing spaces, and the
// head announces the padded length.
TEST_F(TrasHttp, ShortBodyIsPaddedWithSpaces) {
    char *rsp = nullptr;
    uint32_t len = 0;
    uint8_t status = 0;
    ASSERT_EQ(0u, Tras_Httpclient_SendSyncPostRequest(0, "127.0.0.1", Port(), "/echo",
                                                      reinterpret_cast<const uint8_t *>("0123456789"), 10, 15, &rsp,
                                                      &len, &status));
    // Only what the service received is checked here, so the answer is freed unread.
    free(rsp);
    const auto logged = Logged("/echo");
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ(PostHead(Port(), 16), FromHex(Field(logged[0], "head_hex")));
    EXPECT_EQ("0123456789      ", Field(logged[0], "body"));
}

// Unlike PostHead, the GET head has no Content-Length. The query string stays in the request line,
// while Logged is looked up by the bare path.
TEST_F(TrasHttp, GetHeadIsExact) {
    Outcome o;
    ASSERT_EQ(0u, Get(Port(), "/plain?x=1", o));
    ASSERT_TRUE(WaitFor([&] { return o.finished.load() == 1; }));
    EXPECT_EQ("{\"a\":1}", o.body);
    const auto logged = Logged("/plain");
    ASSERT_EQ(1u, logged.size());
    EXPECT_EQ("GET /plain?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(Port()) +
                  "\r\nUser-Agent: QUELMO SDK/3.3.0\r\nAccept: */*\r\nAccept-Language: zh-cn\r\n"
                  "Content-Type: application/json\r\nConnection: keep-alive\r\n\r\n",
              FromHex(Field(logged[0], "head_hex")));
}

// Each route frames its answer differently: chunked, ended by closing the connection, or written
// in several sends. The body must still reach OnRecv whole and end in one finished call.
TEST_F(TrasHttp, BodiesArriveWholeWhateverTheirFraming) {
    const struct {
        const char *url;
        const char *body;
    } cases[] = {
        {"/chunked", "abcdefghijklmnopqrstuvwxyz0123456789"},
        {"/close", "close-delimited body text"},
        {"/pieces", "piece by piece over several sends"},
    };
    for (const auto &c : cases) {
        Outcome o;
        ASSERT_EQ(0u, Get(Port(), c.url, o)) << c.url;
        // Waiting for either callback lets a failure end the wait at once; its status is printed
        // if finished is not 1.
        ASSERT_TRUE(WaitFor([&] { return o.finished.load() + o.failed.load() > 0; })) << c.url;
        EXPECT_EQ(1, o.finished.load()) << c.url << " status " << o.status.load();
        EXPECT_EQ(c.body, o.body) << c.url;
    }
}

TEST_F(TrasHttp, FailuresReachTheFailedCallbackWithTheirStatus) {
    const struct {
        const char *url;
        int port;  // 0: the service, -1: the stalled port, -2: a refused port
        uint32_t advanceS;
        uint32_t status;
    } cases[] = {
        {"/e404", 0, 0, EN_TRAS_HTTP_SERVER_ERR},
        {"/cut", 0, 0, EN_TRAS_HTTP_RECV_ERR},
        {"/bad", 0, 0, EN_TRAS_HTTP_PARSE_ERR},
        {"/x", -2, 0, EN_TRAS_HTTP_CONNECT_ERR},
        {"/silent", 0, 31, EN_TRAS_HTTP_TIMEOUT},
        {"/x", -1, 31, EN_TRAS_HTTP_CONNECT_TIMEOUT},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        Outcome o;
        // Case port 0 maps to the fixture's service, -1 to its stalling port, and -2 to port 1,
        // which is expected to refuse the connection.
        const uint16_t port = c.port == 0 ? Port() : c.port == -1 ? static_cast<uint16_t>(services_->stallPort) : 1;
        ASSERT_EQ(0u, Get(port, c.url, o));
        if (c.advanceS != 0) {
            // The request is under way (or stuck connecting): nothing before the tick moves.
            Cos_Sleep(300);
            EXPECT_EQ(0, o.failed.load());
            // Moves the fixture's clock forward by advanceS seconds, so the deadline cases fail on
            // the tick rather than on real time.
            Advance(c.advanceS);
        }
        ASSERT_TRUE(WaitFor([&] { return o.failed.load() > 0; }));
        EXPECT_EQ(c.status, o.status.load());
        EXPECT_EQ(0, o.finished.load());
        // A short real pause after the first failure leaves room for a second report to be
        // counted.
        Cos_Sleep(150);
        EXPECT_EQ(1, o.failed.load());  // reported once
    }
}

TEST_F(TrasHttp, RefusedBeforeSendingAndCancelledRequestsCallNothingMore) {
    Outcome o;
    // A 3001-character path makes the send return 1 and call OnFailed with NOT_RUN before it
    // returns.
    const std::string longUrl = "/" + std::string(3000, 'u');
    EXPECT_EQ(1u, Get(Port(), longUrl, o));
    EXPECT_EQ(1, o.failed.load());  // inside the send
    EXPECT_EQ(EN_TRAS_HTTP_NOT_RUN, o.status.load());

    Outcome cancelled;
    uint32_t handle = 0;
    ASSERT_EQ(0u, Get(Port(), "/silent", cancelled, &handle));
    // After cancelling, neither the clock advance nor 1.5 s of real time may bring either
    // callback.
    Tras_Httpclient_CancelAsyncRequest(handle);
    Advance(40);
    Cos_Sleep(1500);
    EXPECT_EQ(0, cancelled.failed.load());
    EXPECT_EQ(0, cancelled.finished.load());
}

TEST_F(TrasHttp, SynchronousAnswersAndStatuses) {
    char *rsp = nullptr;
    uint32_t len = 0;
    uint8_t status = 0;
    // Unlike the other calls, this one passes a handle from Tras_HttpCreateSyncHandleID instead of
    // 0.
    ASSERT_EQ(0u, Tras_Httpclient_SendSyncPostRequest(Tras_HttpCreateSyncHandleID(), "127.0.0.1", Port(), "/json",
                                                      reinterpret_cast<const uint8_t *>("{}"), 2, 15, &rsp, &len,
                                                      &status));
    ASSERT_NE(nullptr, rsp);
    // rfind(x, 0) is 0 only when rsp starts with x, a prefix check, because the deciphered answer
    // carries pad spaces. std::string(rsp) relies on rsp ending with a NUL.
    EXPECT_EQ(0, std::string(rsp).rfind("{\"code\":1000,\"data\":{\"x\":\"y\"}}", 0));  // pad spaces follow
    free(rsp);
    rsp = nullptr;
    // Both failing calls return 1. A 404 reports SERVER_ERR, while an empty answer reports 0 and
    // leaves rsp null.
    EXPECT_EQ(1u, Tras_Httpclient_SendSyncGetRequest(0, "127.0.0.1", Port(), nullptr, "/e404", 15, &rsp, &len, &status));
    EXPECT_EQ(EN_TRAS_HTTP_SERVER_ERR, status);
    EXPECT_EQ(1u, Tras_Httpclient_SendSyncGetRequest(0, "127.0.0.1", Port(), nullptr, "/empty", 15, &rsp, &len, &status));
    EXPECT_EQ(0, status);  // finished without a body
    EXPECT_EQ(nullptr, rsp);
}

// The starting value 99 shows whether NestedSync ran at all.
std::atomic<uint32_t> g_nestedRet{99};
std::atomic<uint8_t> g_nestedStatus{99};
// Used as the receive callback, so it runs on the client's own thread. A synchronous request made
// there must return 1 with NOT_RUN at once instead of waiting on the thread it occupies.
void NestedSync(const uint8_t *, uint32_t, void *) {
    char *rsp = nullptr;
    uint32_t len = 0;
    uint8_t status = 0;
    g_nestedRet = Tras_Httpclient_SendSyncGetRequest(0, "127.0.0.1", 1, nullptr, "/x", 15, &rsp, &len, &status);
    g_nestedStatus = status;
}

TEST_F(TrasHttp, SynchronousRequestFromTheClientThreadReturnsAtOnce) {
    Outcome o;
    uint32_t h = 0;
    ASSERT_EQ(0u, Tras_Httpclient_SendAsyncGetRequest("127.0.0.1", Port(), "/plain", NestedSync, OnFinished, OnFailed,
                                                      &o, &h));
    ASSERT_TRUE(WaitFor([&] { return o.finished.load() == 1; }, 3000));
    EXPECT_EQ(1u, g_nestedRet.load());
    EXPECT_EQ(EN_TRAS_HTTP_NOT_RUN, g_nestedStatus.load());
}

// A synchronous caller that wakes from its step only well after the
// destruction (on the test's thread) began waiting for it, as a busy
// machine may wake it.
std::atomic<uint32_t (*)(uint32_t)> g_realSleep{nullptr};
std::thread::id g_destroyer;
std::atomic<bool> g_destroyWaits{false};
// Replaces the sleep function. A 1 ms sleep on the destroying thread marks that Destroy is
// waiting. A 200 ms sleep, taken as the synchronous caller's step, polls in 10 ms real sleeps (at
// most 500, about 5 s) for that mark, then sleeps 400 ms more, so the caller wakes well after
// Destroy began waiting. Any other duration passes straight to the real sleep.
uint32_t LateSyncStep(uint32_t ms) {
    if (ms == 1 && std::this_thread::get_id() == g_destroyer) g_destroyWaits = true;
    if (ms != 200) return g_realSleep.load()(ms);
    for (int i = 0; i < 500 && !g_destroyWaits.load(); ++i) g_realSleep.load()(10);
    return g_realSleep.load()(g_destroyWaits.load() ? 400 : 0);
}

TEST_F(TrasHttp, DestroyWaitsForASynchronousCallerThatWakesLate) {
    g_destroyer = std::this_thread::get_id();
    g_destroyWaits = false;
    // sleep.old() is the function being replaced; LateSyncStep calls it through g_realSleep.
    CosSlot sleep(Cos_GetThreadFuns().pfunSleep, &LateSyncStep);
    g_realSleep = sleep.old();
    std::atomic<uint8_t> status{0};
    std::thread caller([&] {
        char *rsp = nullptr;
        uint32_t len = 0;
        uint8_t st = 0;
        Tras_Httpclient_SendSyncGetRequest(0, "127.0.0.1", Port(), nullptr, "/silent", 15, &rsp, &len, &st);
        status = st;
    });
    CosJoinGuard joined(nullptr, caller);  // its request has a deadline
    // A real 300 ms sleep lets the caller reach its first step before Destroy starts.
    g_realSleep.load()(300);  // the caller sleeps its first step
    ASSERT_EQ(0u, Tras_Httpclient_Destroy());
    // Destroy waited for the caller's done mark instead of freeing the slot
    // under it; the caller's own return may come later. Its status read from
    // the slot is intact (the address sanitizer sees any read after free).
    EXPECT_TRUE(g_destroyWaits.load());
    caller.join();
    EXPECT_EQ(EN_TRAS_HTTP_PARSE_ERR, status.load());
}

// 11 bytes are not a whole number of 8-byte blocks, so the call returns 1 and leaves the buffer
// untouched. A null buffer is refused too, and 8 bytes are accepted with 0.
TEST_F(TrasHttp, DecipherRefusesPartialBlocks) {
    uint8_t buf[12] = "abcdefghijk";
    EXPECT_EQ(1u, Tras_Http_DecrBuffer(buf, 11));
    EXPECT_STREQ("abcdefghijk", reinterpret_cast<char *>(buf));
    EXPECT_EQ(1u, Tras_Http_DecrBuffer(nullptr, 8));
    EXPECT_EQ(0u, Tras_Http_DecrBuffer(buf, 8));
}

TEST(TrasHttpRedact, SecretsAreStarred) {
    // The text is 63 characters. The password and session_id values must vanish while account
    // stays; searching for "abc\"" matches only the value with its closing quote.
    char *t = Tras_HttpRedactAlloc(R"({"account":"bob","password":"hunter2","x":{"session_id":"abc"}})", 64);
    ASSERT_NE(nullptr, t);
    const std::string s = t;
    free(t);
    EXPECT_EQ(std::string::npos, s.find("hunter2"));
    EXPECT_EQ(std::string::npos, s.find("abc\""));
    EXPECT_NE(std::string::npos, s.find("bob"));
    // Text that is not JSON is redacted as well: the word password itself is gone.
    t = Tras_HttpRedactAlloc("not json password=1", 19);
    EXPECT_EQ(std::string::npos, std::string(t).find("password"));
    free(t);
}

}  // namespace
