// Uploads through the channel to the TLS upload server: exact PUT heads and
// bodies, slice information, TLS verification and SNI, the failure table of
// heads, bodies and final answers, producer-side packing and refusals, and
// stops that break blocked connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "cos_inet.h"
#include "cos_slot.h"
#include "mecs_upload_fixture.h"

namespace {

constexpr uint32_t kSlice = 1048576;

uint32_t EventList(void *, const stru_MECS_SLICE_TIME *t, ITRD_JSON **out) {
    ITRD_JSON *a = iTrd_Json_CreateArray();
    ITRD_JSON *e = iTrd_Json_CreateObject();
    iTrd_Json_AddItemToObject(e, "eid", iTrd_Json_CreateString("E1"));
    iTrd_Json_AddItemToObject(e, "start", iTrd_Json_CreateNumber(t->uiStartTime));
    iTrd_Json_AddItemToArray(a, e);
    *out = a;
    return 0;
}

ITRD_JSON *SliceInfo(uint32_t start) {
    ITRD_JSON *o = iTrd_Json_CreateObject();
    ITRD_JSON *x = iTrd_Json_CreateObject();
    iTrd_Json_AddItemToObject(x, "starttime", iTrd_Json_CreateNumber(start));
    iTrd_Json_AddItemToObject(x, "startstamp", iTrd_Json_CreateNumber(1));
    iTrd_Json_AddItemToObject(x, "endtime", iTrd_Json_CreateNumber(start + 60));
    iTrd_Json_AddItemToObject(x, "endstamp", iTrd_Json_CreateNumber(2));
    iTrd_Json_AddItemToObject(o, "extension", x);
    return o;
}

// Media pieces of mixed sizes (small ones packed, large ones alone) up to
// about `bytes`; what was added, in order.
std::string Feed(MECS_TASK t, uint32_t bytes, uint8_t seed) {
    static const uint32_t sizes[] = {1000, 500, 439, 2000, 1439, 1440, 7, 16001, 300, 1200};
    std::string added;
    for (uint32_t i = 0; added.size() + 20000 < bytes; ++i) {
        const uint32_t n = sizes[i % std::size(sizes)];
        std::string piece(n, '\0');
        for (uint32_t k = 0; k < n; ++k) piece[k] = static_cast<char>(seed + i * 7 + k);
        EXPECT_EQ(Mecs_ChanTaskAddBuf(t, 1, reinterpret_cast<const uint8_t *>(piece.data()), n), 0u);
        added += piece;
    }
    return added;
}

std::atomic<uint32_t> g_tick{0};
uint32_t FakeTick() { return g_tick.load(); }
std::atomic<uint32_t> g_connects{0};
uint32_t (*g_realConnect)(COS_SOCKET, const stru_COS_INET_ADDR *, COS_BOOL *) = nullptr;
uint32_t CountedConnect(COS_SOCKET s, const stru_COS_INET_ADDR *a, COS_BOOL *c) {
    ++g_connects;
    return g_realConnect(s, a, c);
}

}  // namespace

TEST_F(MecsUpload, TwoSlicesGoToTwoFreshUrisWithExactHeadsAndBodies) {
    Start();
    MECS_TASK t = Mecs_ChanTaskOpen(0, 1, kSlice, EventList, nullptr);
    ASSERT_NE(t, nullptr);
    // slice 1: pieces, then filler to the slice size
    std::string body1 = Feed(t, kSlice, 1);
    const uint32_t fill = kSlice - static_cast<uint32_t>(body1.size());
    ASSERT_EQ(Mecs_ChanTaskFillData(t, fill), 0u);
    body1 += std::string(fill, '\0');
    ASSERT_EQ(Mecs_ChanSendSliceInfo(t, SliceInfo(100)), 0u);
    // slice 2 ends short: the channel pads it; bytes beyond the size are refused
    std::string body2 = Feed(t, kSlice, 9);
    body2 += std::string(kSlice - body2.size(), '\0');
    std::string big(kSlice, 'x');
    EXPECT_EQ(Mecs_ChanTaskAddBuf(t, 1, reinterpret_cast<const uint8_t *>(big.data()), kSlice), 1u);
    EXPECT_TRUE(log_.Has("Mecs task add buf too long"));
    ASSERT_EQ(Mecs_ChanSendSliceInfo(t, SliceInfo(200)), 0u);
    // The first slice may already be uploaded (the upload runs on its own thread).
    const uint32_t pending = Mecs_ChanTaskSliceCount(t);
    EXPECT_TRUE(pending == 1u || pending == 2u) << pending;
    ASSERT_TRUE(WaitFor([&] { return mecs_fake::PostsTo("/upload/v3/fileinfo").size() >= 2; }));
    EXPECT_TRUE(WaitFor([&] { return Mecs_ChanTaskSliceCount(t) == 0; }));

    auto puts = server_->Log("\"method\"");
    ASSERT_EQ(puts.size(), 2u);
    std::string paths[2];
    for (int i = 0; i < 2; ++i) {
        paths[i] = MecsUploadServer::Field(puts[i], ".path");
        const std::string fid = paths[i].substr(3, paths[i].find(".mp4") - 3);
        EXPECT_EQ(MecsUploadServer::Field(puts[i], ".head | gsub(\"\\r\"; \"<CR>\") | gsub(\"\\n\"; \"<LF>\")"),
                  "PUT " + paths[i] + " HTTP/1.1<CR><LF>Host:127.0.0.1<CR><LF>Expect:100-continue<CR><LF>"
                  "Connection: Keep-Alive<CR><LF>Content-Length:1048576<CR><LF><CR><LF>");
        EXPECT_EQ(MecsUploadServer::Field(puts[i], ".complete"), "true");
        EXPECT_EQ(MecsUploadServer::Field(puts[i], ".sha256"), Sha256(i == 0 ? body1 : body2)) << i;
        auto info = mecs_fake::PostsTo("/cloud/upload/v3/fileinfo")[i].body;
        EXPECT_EQ(MecsUploadServer::Field(info, ".fid"), fid);
        EXPECT_EQ(MecsUploadServer::Field(info, ".name"), "/b/" + fid + ".mp4");
        EXPECT_EQ(MecsUploadServer::Field(info, ".store_type|type"), "number");
        EXPECT_EQ(MecsUploadServer::Field(info, ".event_list[0].eid"), "E1");
        EXPECT_EQ(MecsUploadServer::Field(info, ".event_list[0].start"), i == 0 ? "100" : "200");
    }
    EXPECT_NE(paths[0], paths[1]);
    EXPECT_FALSE(log_.Has("TOKEN"));
    EXPECT_EQ(Mecs_ChanTaskCloseAsync(t), 0u);
    EXPECT_EQ(Mecs_ChanTaskFillData(t, 10), 1u);  // closed: refused
}

TEST_F(MecsUpload, PackingOfSmallPiecesAndTaskIds) {
    Start();
    MECS_TASK a = Mecs_ChanTaskOpen(0, 2, 5000, nullptr, nullptr);
    MECS_TASK b = Mecs_ChanTaskOpen(0, 1, 5000, nullptr, nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    EXPECT_TRUE(log_.Has("TaskId: 20000 open"));
    EXPECT_TRUE(log_.Has("TaskId: 10001 open"));
    EXPECT_EQ(Mecs_ChanGenTaskId(3), 0u);
    EXPECT_EQ(Mecs_ChanTaskFillData(a, 0), 1u);
    EXPECT_EQ(Mecs_ChanTaskAddBuf(a, 5, reinterpret_cast<const uint8_t *>("x"), 1), 1u);
    EXPECT_EQ(Mecs_ChanTaskAddBuf(nullptr, 1, reinterpret_cast<const uint8_t *>("x"), 1), 2u);
    Mecs_ChanTaskCloseAsync(a);
    Mecs_ChanTaskCloseAsync(b);
    EXPECT_TRUE(WaitFor([&] { return log_.Count("close, duration") == 2; }));
}

// A host whose certificate fails is tried again after 1, 2, 4 ... s, not on
// every pass; the failures are logged once, and once more when it works.
TEST_F(MecsUpload, FailingHostBacksOffAndIsLoggedPerChangeOfState) {
    g_tick = Cos_GetTickCount();
    CosSlot tick(Cos_GetTimeFuns().pfunTickCount, &FakeTick);
    CosSlot connect(Cos_GetInetFuns().pfunSockConnect, &CountedConnect);
    g_realConnect = connect.old();
    g_connects = 0;
    Start("", "localhost", "127.0.0.1", false);
    stru_MECS_CONN *c = Mecs_ConnOpen(0, 1, 100);
    ASSERT_NE(c, nullptr);
    // The first start that has a URI tries the host.
    ASSERT_TRUE(WaitFor([&] { return Mecs_ConnStart(c) != COS_OK && g_connects == 1; }));
    uint32_t tries = 1;
    for (uint32_t ms = 0; ms < 30000; ms += 16) {  // a pass every 16 ms for 30 s
        const uint32_t ret = Mecs_ConnStart(c);
        ASSERT_NE(ret, COS_OK);
        if (ret != MECS_CONN_HELD) ++tries;
        g_tick += 16;
    }
    EXPECT_EQ(tries, 5u);  // at 0, 1, 3, 7 and 15 s
    EXPECT_EQ(g_connects.load(), 5u);
    EXPECT_EQ(log_.Count("SSL connect err"), 1u);
    EXPECT_EQ(log_.Count("connect failed, retrying after 1000 ms"), 1u);
    // Trusted now: the next due try works and ends the run, with its count.
    iTrd_Ssl_SetCaFile(server_->ca().c_str());
    g_tick += 16000;
    ASSERT_EQ(Mecs_ConnStart(c), COS_OK);
    EXPECT_EQ(log_.Count("connected again after 5 failed connects"), 1u);
    Mecs_ConnClose(c);
}

TEST_F(MecsUpload, CertificateMustMatchAndBeTrusted) {
    struct Case {
        const char *name;
        bool trust;
    } cases[] = {{"otherhost", true}, {"localhost", false}};
    for (const Case &c : cases) {
        Start("", c.name, "127.0.0.1", c.trust);
        if (std::string(c.name) == "otherhost") {
            // the certificate holds 127.0.0.1 too: ask for the name it lacks
            Mecs_Destroy();
            mecs_fake::Reset();
            server_.reset();
            Cos_InetMgrDeInit();
            Start("", c.name, "localhost", c.trust);
        }
        MECS_TASK t = Mecs_ChanTaskOpen(0, 1, 4000, nullptr, nullptr);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(Mecs_ChanTaskFillData(t, 4000), 0u);
        ASSERT_EQ(Mecs_ChanSendSliceInfo(t, nullptr), 0u);
        // tried, then tried again after a second
        EXPECT_TRUE(WaitFor([&] { return log_.Count("SSL connect err") >= 1; })) << c.name;
        EXPECT_TRUE(WaitFor([&] { return log_.Count("start slice for TaskId") >= 2; })) << c.name;
        EXPECT_TRUE(server_->Log("\"method\"").empty()) << c.name;
        EXPECT_TRUE(mecs_fake::PostsTo("/fileinfo").empty());
        Mecs_Destroy();
        mecs_fake::Reset();
        server_.reset();
        iTrd_Ssl_SetCaFile(nullptr);
        Cos_InetMgrDeInit();
        log_.Clear();
    }
}

TEST_F(MecsUpload, HostNameIsSentAsServerName) {
    Start("", "localhost", "localhost");
    MECS_TASK t = Mecs_ChanTaskOpen(0, 1, 3000, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(Mecs_ChanTaskFillData(t, 3000), 0u);
    ASSERT_EQ(Mecs_ChanSendSliceInfo(t, nullptr), 0u);
    ASSERT_TRUE(WaitFor([&] { return !mecs_fake::PostsTo("/fileinfo").empty(); }));
    EXPECT_FALSE(server_->Log("\"sni\": \"localhost\"").empty());
    EXPECT_EQ(MecsUploadServer::Field(server_->Log("\"method\"")[0], ".complete"), "true");
}

TEST_F(MecsUpload, FailureTable) {
    struct Case {
        const char *what;
        const char *script;
        uint32_t onFirstUri;  // records on the first URI
        bool firstComplete;   // the last of them complete
        bool newUri;          // a complete upload on a second URI follows
    } cases[] = {
        {"head 403 twice", "[{\"head\":403},{\"head\":403}]", 2, false, true},
        {"closed mid-body", "[{\"close_mid\":5000}]", 2, true, false},
        {"final 500 twice", "[{\"final\":500},{\"final\":500}]", 2, true, true},
    };
    for (const Case &c : cases) {
        Start(c.script);
        MECS_TASK t = Mecs_ChanTaskOpen(0, 1, 20000, nullptr, nullptr);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(Mecs_ChanTaskFillData(t, 20000), 0u);
        ASSERT_EQ(Mecs_ChanSendSliceInfo(t, nullptr), 0u);
        ASSERT_TRUE(WaitFor([&] { return !mecs_fake::PostsTo("/fileinfo").empty(); })) << c.what;
        auto recs = server_->Log("\"method\"");
        const std::string first = MecsUploadServer::Field(recs[0], ".path");
        uint32_t onFirst = 0;
        for (auto &r : recs) onFirst += MecsUploadServer::Field(r, ".path") == first ? 1 : 0;
        EXPECT_EQ(onFirst, c.onFirstUri) << c.what;
        EXPECT_EQ(MecsUploadServer::Field(recs[onFirst - 1], ".complete") == "true", c.firstComplete) << c.what;
        EXPECT_EQ(recs.size() > onFirst, c.newUri) << c.what;
        EXPECT_EQ(MecsUploadServer::Field(recs.back(), ".complete"), "true") << c.what;
        EXPECT_EQ(MecsUploadServer::Field(recs.back(), ".len"), "20000") << c.what;
        Mecs_Destroy();
        mecs_fake::Reset();
        server_.reset();
        Cos_InetMgrDeInit();
        std::remove(dir_.Sub("up.jsonl").c_str());
    }
}

TEST_F(MecsUpload, StopBreaksAStalledBodyAndASilentHandshake) {
    for (const char *script : {"[{\"stall\":true}]", "[{\"silent\":true}]"}) {
        Start(script);
        MECS_TASK t = Mecs_ChanTaskOpen(0, 1, 8 * kSlice, nullptr, nullptr);
        ASSERT_NE(t, nullptr);
        ASSERT_EQ(Mecs_ChanTaskFillData(t, 8 * kSlice), 0u);
        ASSERT_EQ(Mecs_ChanSendSliceInfo(t, nullptr), 0u);
        ASSERT_TRUE(WaitFor([&] { return log_.Has("start slice for TaskId"); }));
        Cos_Sleep(1500);  // in the handshake, or writing into a full socket
        const uint32_t t0 = Cos_GetTickCount();
        EXPECT_EQ(Mecs_Destroy(), 0u);
        EXPECT_LT(Cos_GetTickCount() - t0, 5000u) << script;
        mecs_fake::Reset();
        server_.reset();
        Cos_InetMgrDeInit();
    }
}

TEST_F(MecsUpload, SilentServerFailsTheStartAtTheLoweredTimeOut) {
    Mecs_ConnSetTimeOutS(2);
    Start("[{\"silent\":true}]");
    MECS_TASK t = Mecs_ChanTaskOpen(0, 1, 3000, nullptr, nullptr);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(Mecs_ChanTaskFillData(t, 3000), 0u);
    ASSERT_EQ(Mecs_ChanSendSliceInfo(t, nullptr), 0u);
    ASSERT_TRUE(WaitFor([&] { return log_.Has("SSL connect err"); }, 10000));
    // the slice went again and arrived
    ASSERT_TRUE(WaitFor([&] { return !mecs_fake::PostsTo("/fileinfo").empty(); }));
    EXPECT_EQ(MecsUploadServer::Field(server_->Log("\"method\"")[0], ".complete"), "true");
}

TEST_F(MecsUpload, PicturesNewestFirstAndTenFailuresReported) {
    Start();
    stru_MECS_EVENT *older = nullptr;
    stru_MECS_EVENT *newer = nullptr;
    ASSERT_TRUE(WaitFor([&] { return (older = Mecs_ResAllocEvent(1)) != nullptr; }));
    ASSERT_NE(newer = Mecs_ResAllocEvent(1), nullptr);
    mecs_fake::SetHold(true);  // the event post holds the thread while both pictures queue
    ASSERT_EQ(Mecs_ChanUpdateEvent("{\"x\":1}", 7), 0u);
    // (a prefetch that the two takes woke may be held beside it)
    ASSERT_TRUE(WaitFor([] { return !mecs_fake::PostsTo("/update/v3/eventinfo").empty() && mecs_fake::Holding() >= 1; }));
    ASSERT_EQ(Mecs_ChanSendExtUri(older, reinterpret_cast<const uint8_t *>("OLD"), 3), 0u);
    ASSERT_EQ(Mecs_ChanSendExtUri(newer, reinterpret_cast<const uint8_t *>("NEWER"), 5), 0u);
    mecs_fake::SetHold(false);
    ASSERT_TRUE(WaitFor([&] { return server_->Log("\"method\"").size() == 2; }));
    auto recs = server_->Log("\"method\"");
    EXPECT_NE(recs[0].find(Mecs_EventGetEid(newer)), std::string::npos);
    EXPECT_EQ(MecsUploadServer::Field(recs[0], ".len"), "5");
    EXPECT_NE(recs[1].find(Mecs_EventGetEid(older)), std::string::npos);
    // A picture whose URI refuses every connection: ten tries, then status
    // -1. While the host is held after a failed connect (its clock stands
    // still here) the picture is not tried and keeps its tries: on a busy
    // machine one failed lookup used to spend all ten within the hold.
    Mecs_FreeEvent(older);
    free(newer->pstUri->pucUri);
    newer->pstUri->pucUri = strdup("https://127.0.0.1:1/p/dead.jpg?token=TOKENX");
    const size_t updates = mecs_fake::PostsTo("/cloud/update/v3/eventinfo").size();
    g_tick = Cos_GetTickCount();
    CosSlot tick(Cos_GetTimeFuns().pfunTickCount, &FakeTick);
    ASSERT_EQ(Mecs_ChanSendExtUri(newer, reinterpret_cast<const uint8_t *>("X"), 1), 0u);
    ASSERT_TRUE(WaitFor([&] { return log_.Count("mecs ext task send fail") == 1; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // many channel passes
    EXPECT_EQ(log_.Count("mecs ext task send fail"), 1u);
    EXPECT_EQ(mecs_fake::PostsTo("/cloud/update/v3/eventinfo").size(), updates);
    // The back-off's clock runs on (a minute a look): the other nine tries.
    ASSERT_TRUE(WaitFor([] {
        g_tick += 60000;
        return !mecs_fake::PostsTo("/cloud/update/v3/eventinfo").empty() &&
               mecs_fake::PostsTo("/cloud/update/v3/eventinfo").back().body.find("-1") != std::string::npos;
    }));
    EXPECT_EQ(log_.Count("mecs ext task send fail"), 10u);
    const std::string body = mecs_fake::PostsTo("/cloud/update/v3/eventinfo").back().body;
    EXPECT_EQ(MecsUploadServer::Field(body, "[keys_unsorted[]] | join(\",\")"), "eid,status,cid,store_type");
    EXPECT_EQ(MecsUploadServer::Field(body, "[.eid, .status, .cid, .store_type] | map(type) | join(\",\")"),
              "string,number,number,number");
    EXPECT_EQ(MecsUploadServer::Field(body, ".cid"), std::to_string(kMecsCid));
    Mecs_Destroy();
    Mecs_FreeEvent(newer);
}
