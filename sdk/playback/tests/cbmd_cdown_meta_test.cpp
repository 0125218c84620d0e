// Cloud event thumbnails, event information and file tokens against the
// local test services: pictures come over TLS from the storage service
// (whose log tells connections and GETs apart), queries go to the HTTP
// service; hostile replies are scripted on either.
#include <fstream>

#include "cbmd_cdown_meta_fixture.h"
#include "cos_log_capture.h"

namespace {

// Registers the shared test environment once per program; the returned pointer is kept only so the
// registration runs at static initialisation.
[[maybe_unused]] ::testing::Environment *const g_env = ::testing::AddGlobalTestEnvironment(new CDownOsEnv);

using namespace cdown_meta;

// Reads a file whole in binary mode so JPEG bytes compare exactly with a delivered buffer; a
// missing file gives an empty string.
std::string ReadAll(const std::string &p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

// Waits (10 s at most) for a task to leave state 1.
template <typename T>
uint8_t Settle(const T *t) {
    // Polls every 2 ms for at most 5000 rounds, about 10 s, and returns whatever state the task
    // holds then, so a task stuck in the sent state shows up as a failed comparison rather than a
    // hang.
    for (int i = 0; i < 5000 && t->ucEidState.load() == EN_CBMD_EID_STATE_SENT; ++i) Cos_Sleep(2);
    return t->ucEidState.load();
}

// ----------------------------------------------------------- thumbnails

TEST_F(CDownMeta, ThumbnailComesOverTlsOnceThenFromTheCache) {
    const std::string served = MakeJpeg("e1");
    Start();
    // Captures log lines from here on, so the request-line checks below see only this test's own
    // lines.
    CosLogCapture cap;
    CDownMsg m = Drive(Ask("e1"));
    EXPECT_EQ(100u, m.status);
    EXPECT_EQ("e1", m.eid);
    EXPECT_EQ(ReadAll(served), m.bytes);
    // Writes the delivered bytes out so cmp can check them byte for byte against the served
    // picture, independently of the string comparison.
    std::ofstream(dir_.Sub("got.jpg"), std::ios::binary) << m.bytes;
    EXPECT_EQ(0, CosRunTool("cmp '" + served + "' '" + dir_.Sub("got.jpg") + "'").status);
    // Decoding the cached copy to the null muxer proves the file in the icon cache is a whole,
    // readable JPEG, not just the right size.
    EXPECT_EQ(0, CosRunTool("ffmpeg -v error -i '" + IconFile("e1") + "' -f null -", {.withErr = true}).status);
    // The storage service logs one "tls" line per connection and one "GET" line per request, so
    // one of each means a single fetch over a single connection.
    ASSERT_EQ(1u, UpLog("\"tls\"").size());
    const auto gets = UpLog("\"GET\"");
    ASSERT_EQ(1u, gets.size());
    EXPECT_NE(std::string::npos, gets[0].find("\"path\": \"/icon/e1.jpg\"")) << gets[0];
    EXPECT_NE(std::string::npos, gets[0].find("X-Token: toke1")) << gets[0];
    EXPECT_EQ(1u, Queries("/query/v3/pictureurl"));
    // The request line is logged, its header values never.
    EXPECT_TRUE(cap.Has("have send req GET /icon/e1.jpg HTTP/1.1 | Host: localhost | X-Token: ***"));
    // The token value must not appear anywhere in the captured log, only the masked form above.
    EXPECT_FALSE(cap.Has("toke1"));

    // A second request for the same event must be answered from the icon cache: neither the
    // connection count nor the picture-URL query count may grow.
    const uint64_t again = Ask("e1");
    m = Drive(again);
    EXPECT_EQ(100u, m.status);
    EXPECT_EQ(ReadAll(served), m.bytes);
    EXPECT_EQ(1u, UpLog("\"tls\"").size()) << "no second connection";
    EXPECT_EQ(1u, Queries("/query/v3/pictureurl"));
}

// While a request for an event is still pending, asking again returns the same id; another event
// gets a new id, and driving the first id still delivers the picture.
TEST_F(CDownMeta, PendingRequestForTheSameEventIsShared) {
    MakeJpeg("e2");
    Start();
    const uint64_t a = Ask("e2");
    EXPECT_EQ(a, Ask("e2"));
    EXPECT_NE(a, Ask("e3"));
    EXPECT_EQ(100u, Drive(a).status);
}

// A 99-byte file already sits at the cache path; the request must ignore it, fetch once, deliver
// the served bytes and overwrite the cache file with them.
TEST_F(CDownMeta, CachedFileOf99BytesIsFetchedAgain) {
    const std::string served = MakeJpeg("e4");
    Start();
    CDownSh("mkdir -p '" + CDownCache() + "/cloud_vb/" + std::to_string(kPeer) + "/icon_vb'");
    std::ofstream(IconFile("e4"), std::ios::binary) << std::string(99, 'x');
    const CDownMsg m = Drive(Ask("e4"));
    EXPECT_EQ(100u, m.status);
    EXPECT_EQ(ReadAll(served), m.bytes);
    EXPECT_EQ(ReadAll(served), ReadAll(IconFile("e4")));
    EXPECT_EQ(1u, UpLog("\"GET\"").size());
}

// The storage script answers the first GET with 404, so the request ends with 107, carries no
// buffer and leaves no cache file (test -e exits non-zero).
TEST_F(CDownMeta, Http404EndsWith107AndNoPicture) {
    MakeJpeg("e5");
    Start("{}", R"({"get":[{"status":404}]})");
    const CDownMsg m = Drive(Ask("e5"));
    EXPECT_EQ(107u, m.status);
    EXPECT_FALSE(m.hasBuf);
    EXPECT_NE(0, CosRunTool("test -e '" + IconFile("e5") + "'").status);
}

// With four requests and only the blocking step running, at most three connections open; the
// fourth waits until a delivery frees one.
TEST_F(CDownMeta, FourRequestsOpenThreeConnectionsAndTheFourthWaitsForADelivery) {
    for (const char *e : {"f1", "f2", "f3", "f4"}) MakeJpeg(e);
    Start();
    CosLogCapture cap;
    std::vector<uint64_t> ids;
    for (const char *e : {"f1", "f2", "f3", "f4"}) ids.push_back(Ask(e));
    // Only the blocking step: nothing is read, so nothing is delivered.
    for (int i = 0; i < 5000 && (Queries("/query/v3/pictureurl") < 4 || cap.Count("have send req") < 3); ++i) {
        // Waits for all four picture-URL queries and three sent requests, or about 10 s, whichever
        // comes first.
        Cbmd_CDown_FileIconBlockProcess();
        Cos_Sleep(2);
    }
    // About 100 ms more of blocking passes shows that no fourth request is sent while nothing is
    // read.
    for (int i = 0; i < 50; ++i) {
        Cbmd_CDown_FileIconBlockProcess();
        Cos_Sleep(2);
    }
    EXPECT_EQ(3u, Cbmd_CDown_FileIconOpenConns());
    EXPECT_EQ(3u, cap.Count("have send req"));
    EXPECT_EQ(3u, UpLog("\"tls\"").size());
    // Driving both steps delivers all four; the fourth connection opens only now, which makes four
    // TLS lines, and every connection is closed afterwards.
    for (uint64_t id : ids) EXPECT_EQ(100u, Drive(id).status);
    EXPECT_EQ(4u, UpLog("\"tls\"").size());
    EXPECT_EQ(0u, Cbmd_CDown_FileIconOpenConns());
}

// The storage certificate is issued for "other" while the client connects to localhost, so the
// handshake fails with 102 and no GET ever reaches the service.
TEST_F(CDownMeta, CertificateOfAnotherNameFails) {
    MakeJpeg("e6");
    Start("{}", "", "other");
    CosLogCapture cap;
    const CDownMsg m = Drive(Ask("e6"));
    EXPECT_EQ(102u, m.status);
    EXPECT_FALSE(m.hasBuf);
    EXPECT_TRUE(cap.Has("ssl connect, host localhost"));
    EXPECT_EQ(0u, UpLog("\"GET\"").size());
}

// Hostile answers, one request each in order: the picture-URL route and
// the storage service take their scripted answers in turn.
TEST_F(CDownMeta, HostileRepliesAreRefusedWithALogLine) {
    // Each case pairs an event with its expected status and a log fragment; cases run in this
    // order because the scripted answers are consumed in turn.
    struct Case {
        const char *eid;
        uint32_t status;
        const char *log;
    };
    // h1 and h2 take the first two picture-URL answers, which are empty and so left to the
    // service, and the two storage GET scripts; h3 to h5 are refused before any GET, so they use
    // only the picture-URL answers.
    const Case cases[] = {
        {"h1", 107, "icon len over 1024000"},     // Content-Length of 2 GB
        {"h2", 103, "icon http head over 2048"},  // a header line of 3000 bytes
        {"h3", 103, "icon info , Host"},          // a Host with a space
        {"h4", 103, "> 2048"},                    // a reply over 2048 bytes
        {"h5", 103, "icon info -1, status"},      // a reply without status
    };
    for (const Case &c : cases) MakeJpeg(c.eid);
    // The leading slash plus 2100 characters makes a request line longer than 2048 bytes, which is
    // what h4 expects to be refused.
    const std::string longName = "/" + std::string(2100, 'n');
    const std::string pic = R"({"routes":{"/c/query/v3/pictureurl":[{},{},)"
                            R"({"body":{"status":0,"picture_list":[{"pic":{"Host":"local host","name":"/x","headers":""}}]}},)"
                            R"({"body":{"status":0,"picture_list":[{"pic":{"Host":"localhost","name":")" +
                            longName + R"(","headers":""}}]}},)"
                            R"({"body":{"picture_list":[]}}]}})";
    // The storage GET script gives h1 a Content-Length of 2147483648 and h2 a 3000-byte header
    // line.
    Start(pic, R"({"get":[{"content_length":2147483648},{"header_bytes":3000}]})");
    for (const Case &c : cases) {
        CosLogCapture cap;
        const CDownMsg m = Drive(Ask(c.eid));
        EXPECT_EQ(c.status, m.status) << c.eid;
        EXPECT_FALSE(m.hasBuf) << c.eid;
        EXPECT_TRUE(cap.Has(c.log)) << c.eid;
    }
    // Event ids that cannot name a cache file are refused outright.
    CosLogCapture cap;
    // Each of these ids is refused at once with 2, so the four refusals must leave exactly four
    // "not a file name" lines.
    for (const char *e : {"../x", ".hidden", "a/b", "a b"}) {
        Ask(e, 2);
    }
    EXPECT_EQ(4u, cap.Count("not a file name"));
}

// ------------------------------------------------ event information

TEST_F(CDownMeta, CompleteEventDetailsAreCachedAndServedFromTheFile) {
    Start();
    // The day string is stored on the task (checked at aucDay below); the expected file values
    // come from the HTTP service's answer for ev1.
    stru_CBMD_EID_INF *t = Cbmd_CDown_GetEidInfo("ev1", "20200101", 2, kPeer);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(EN_CBMD_EID_STATE_READY, Settle(t));
    ASSERT_EQ(1u, t->uiFileNum);
    const stru_CBMD_EID_FILE &f = t->pstFiles[0];
    EXPECT_STREQ("fid_ev1_0", f.aucFid);
    EXPECT_STREQ("/data/ev1_0.bin", f.aucName);
    EXPECT_STREQ("localhost", f.pucHost);
    EXPECT_STREQ("X-Token: tokfid_ev1_0\r\n", f.pucHeaders);
    EXPECT_EQ(120, f.iEndPosition);
    EXPECT_EQ(360, f.iVideoHeight);
    EXPECT_EQ(1u, Cbmd_CDown_EidFileTokenValid(&f, Cos_GetTickCount()));
    // A token is valid through uiRecvTick plus the age limit; one tick later it is not.
    EXPECT_EQ(0u, Cbmd_CDown_EidFileTokenValid(&f, f.uiRecvTick + CBMD_CDOWN_TOKEN_AGE_MS + 1));
    EXPECT_STREQ("20200101", t->aucDay);
    EXPECT_EQ(0u, Cbmd_CDown_EidInfoFree(t));

    // The script checks the cache file's layout: a 4-byte count and then n entries of 17 ints, 128
    // and 256 bytes each, 68+128+256 = 452 bytes apiece.
    const std::string py = dir_.Sub("inf.py");
    std::ofstream(py) << "import struct,sys\nd=open(sys.argv[1],'rb').read()\nn=struct.unpack_from('<I',d)[0]\n"
                         "assert len(d)==4+452*n\ne=struct.unpack_from('<17i128s256s',d,4)\n"
                         "print(n,e[0],e[1],e[2],e[4],e[5],e[12],e[17].rstrip(b'\\0').decode(),"
                         "e[18].rstrip(b'\\0').decode())\n";
    // It prints the count, ints 0, 1, 2, 4, 5 and 12 of the first entry, and both strings; 120 and
    // 360 match the end position and video height checked above.
    EXPECT_EQ("1 0 100 20 0 120 360 fid_ev1_0 /data/ev1_0.bin", CosRunTool(CosPython() + " " + py + " " + InfFile("ev1")).out);

    // The second lookup is ready at once from the file; a cached entry has no host or headers, so
    // it needs a file token before use, and the service was queried only once.
    t = Cbmd_CDown_GetEidInfo("ev1", "20200101", 2, kPeer);
    ASSERT_NE(nullptr, t);
    EXPECT_EQ(EN_CBMD_EID_STATE_READY, t->ucEidState.load()) << "from the file at once";
    ASSERT_EQ(1u, t->uiFileNum);
    EXPECT_EQ(nullptr, t->pstFiles[0].pucHost) << "a cached entry needs a file token";
    EXPECT_EQ(0u, Cbmd_CDown_EidFileTokenValid(&t->pstFiles[0], Cos_GetTickCount()));
    EXPECT_EQ(1u, Queries("/query/v3/eventdetails"));
    EXPECT_EQ(0u, Cbmd_CDown_EidInfoFree(t));
}

// Builds one file_list entry: extra inserts the position fields before "fid", withHeight=false
// drops video_height, and fid lets a case supply an unsafe id.
std::string File(const std::string &extra, bool withHeight = true, const std::string &fid = "fa") {
    std::string ext = R"({"indexpos":50,"indexsize":25,"startstamp":0,"starttime":1,"endstamp":9,"endtime":2,)"
                      R"("video_type":1,"video_width":640,"audio_type":2,"sample_rate":8000,"channel":1,"audio_depth":16)";
    if (withHeight) ext += R"(,"video_height":360)";
    ext += "}";
    return R"({"index":0,"store_type":1,)" + extra + R"("fid":")" + fid +
           R"(","extension":)" + ext + R"(,"url":{"Host":"localhost","name":"/d","headers":"X-Token: t\r\n"}})";
}

TEST_F(CDownMeta, EventDetailsRepliesGiveTheirStates) {
    struct Case {
        const char *eid;
        std::string reply;
        uint8_t state;
        const char *log;
    };
    // States used here: 2 is the ready state (the branch below checks the file count only for it),
    // and 100, 101 and 102 are failures. For dz, end_position 0 is replaced by indexpos +
    // indexsize = 50 + 25 = 75.
    const Case cases[] = {
        {"d0", R"({"status":0,"eid_status":0,"file_list":[)" + File(R"("start_position":0,"end_position":60,)") + "]}", 2, ""},
        {"dz", R"({"status":0,"eid_status":1,"file_list":[)" + File(R"("start_position":0,"end_position":0,)") + "]}", 2, ""},
        {"dh", R"({"status":0,"eid_status":1,"file_list":[)" + File(R"("start_position":0,"end_position":60,)") + "," +
                   File(R"("start_position":0,"end_position":60,)", false) + "]}",
         100, "failed to get video_height"},
        {"d102", R"({"status":102})", 101, "status err"},
        {"dnone", R"({"status":0,"eid_status":1})", 102, "failed to get file_list"},
        {"dnoes", R"({"status":0,"file_list":[]})", 100, "eid_status err"},
        {"dneg", R"({"status":0,"eid_status":1,"file_list":[)" + File(R"("start_position":0,"end_position":-5,)") + "]}", 100,
         "bad position"},
        {"dinv", R"({"status":0,"eid_status":1,"file_list":[)" + File(R"("start_position":20,"end_position":10,)") +
                     "]}",
         100, "bad position"},
        {"dfid", R"({"status":0,"eid_status":1,"file_list":[)" + File(R"("start_position":0,"end_position":60,)", true, "../x") + "]}",
         100, "failed to get fid"},
        {"djunk", R"("not json")", 100, "parse err"},  // a text body goes as it is
    };
    // Joins the replies into one details object keyed by event id, so each GetEidInfo call gets
    // its own scripted reply.
    std::string details;
    for (const Case &c : cases) details += std::string(details.empty() ? "" : ",") + "\"" + c.eid + "\":" + c.reply;
    Start(R"({"cloud":{"details":{)" + details + "}}}");
    for (const Case &c : cases) {
        CosLogCapture cap;
        stru_CBMD_EID_INF *t = Cbmd_CDown_GetEidInfo(c.eid, "", 0, kPeer);
        ASSERT_NE(nullptr, t) << c.eid;
        EXPECT_EQ(c.state, Settle(t)) << c.eid;
        if (c.log[0] != '\0') {
            EXPECT_TRUE(cap.Has(c.log)) << c.eid;
        }
        // A ready task has exactly one file; every failed task has no file array at all, even dh,
        // where only the second file lacks video_height.
        if (c.state == EN_CBMD_EID_STATE_READY) {
            ASSERT_EQ(1u, t->uiFileNum);
            EXPECT_EQ(std::string(c.eid) == "dz" ? 75 : 60, t->pstFiles[0].iEndPosition) << c.eid;
        } else {
            EXPECT_EQ(nullptr, t->pstFiles) << c.eid;
        }
        EXPECT_EQ(0u, Cbmd_CDown_EidInfoFree(t));
        // Only dz, the ready reply with eid_status 1, leaves an ".inf" file; d0 is ready but not
        // cached, and no failure writes one.
        EXPECT_EQ(std::string(c.eid) == "dz", CosRunTool("test -e '" + InfFile(c.eid) + "'").status == 0) << c.eid;
    }
}

TEST_F(CDownMeta, DamagedCacheFilesAndHostileIdsAreRefused) {
    Start();
    CDownSh("mkdir -p '" + CDownCache() + "/cloud_vb/" + std::to_string(kPeer) + "/data_vb'");
    // A count far beyond the file: refused before allocating, file removed.
    std::string bad(4 + 452, '\0');
    bad[0] = '\xff';
    bad[1] = '\xff';
    bad[2] = '\xff';
    bad[3] = '\x7f';
    std::ofstream(InfFile("c1"), std::ios::binary) << bad;
    CosLogCapture cap;
    stru_CBMD_EID_INF *t = Cbmd_CDown_GetEidInfo("c1", "", 0, kPeer);
    ASSERT_NE(nullptr, t);
    EXPECT_TRUE(cap.Has("read file"));
    EXPECT_EQ(EN_CBMD_EID_STATE_READY, Settle(t)) << "asked of the service instead";
    EXPECT_EQ(1u, Queries("/query/v3/eventdetails"));
    // The user id is kept so the lookup below can show that a freed slot no longer answers to it.
    const uint32_t stale = t->uiUserId;
    EXPECT_EQ(0u, Cbmd_CDown_EidInfoFree(t));

    // A stale user id finds nothing (the slot moved on).
    cap.Clear();
    EXPECT_EQ(nullptr, Cbmd_CDown_EidInfFind(stale));
    EXPECT_TRUE(cap.Has("can't find"));
    // Event ids that cannot name a file; records that are no tasks.
    for (const char *e : {"../x", "a/b", ".inf"}) EXPECT_EQ(nullptr, Cbmd_CDown_GetEidInfo(e, "", 0, kPeer)) << e;
    // A zeroed record that never came from GetEidInfo is refused with 2 rather than freed.
    stru_CBMD_EID_INF fake{};
    EXPECT_EQ(2u, Cbmd_CDown_EidInfoFree(&fake));
}

// A ready file token is moved into an entry: the entry takes the host and headers, the token goes
// back to the free state, and the caller frees the moved texts with free().
TEST_F(CDownMeta, FileTokenTextsMoveIntoTheEntry) {
    Start();
    stru_CBMD_FILE_TOKEN *t = Cbmd_CDown_GetFileToken("fid_a", kPeer);
    ASSERT_NE(nullptr, t);
    ASSERT_EQ(EN_CBMD_EID_STATE_READY, Settle(t));
    EXPECT_STREQ("localhost", t->pucHost);
    EXPECT_STREQ("X-Token: tokfid_a\r\n", t->pucHeaders);
    EXPECT_EQ(1u, Queries("/query/v3/fileurl"));
    stru_CBMD_EID_FILE f{};
    EXPECT_EQ(0u, Cbmd_CDown_EidFileTakeToken(&f, t, 1000));
    EXPECT_STREQ("localhost", f.pucHost);
    // Taken at tick 1000, the token is still valid at exactly 1000 plus the age limit and invalid
    // one tick later, so the bound is inclusive.
    EXPECT_EQ(1u, Cbmd_CDown_EidFileTokenValid(&f, 1000 + CBMD_CDOWN_TOKEN_AGE_MS));
    EXPECT_EQ(0u, Cbmd_CDown_EidFileTokenValid(&f, 1001 + CBMD_CDOWN_TOKEN_AGE_MS));
    EXPECT_EQ(EN_CBMD_EID_STATE_FREE, t->ucEidState.load());
    free(f.pucHost);
    free(f.pucHeaders);
}

}  // namespace

namespace {

// The storage service itself, as the slice download will use it: ranges,
// unsatisfiable ranges, a scripted 200 that ignores the range, names that
// leave its folder.
TEST_F(CDownMeta, StorageServiceAnswersRanges) {
    // The body is 100 letters cycling A to Z, so bytes 10 to 19 start with K, L, M.
    CDownSh("mkdir -p '" + Serve() + "/data'");
    std::string body;
    for (int i = 0; i < 100; ++i) body += static_cast<char>('A' + i % 26);
    std::ofstream(Serve() + "/data/r.bin", std::ios::binary) << body;
    // The storage script applies to GETs in order: the third GET is answered with 200 and the
    // whole body despite its range.
    Start("{}", R"({"get":[{},{},{"ignore_range":true}]})");
    const std::string py = dir_.Sub("get.py");
    std::ofstream(py) << "import http.client,ssl,sys\n"
                         "ctx=ssl.create_default_context(cafile=sys.argv[1])\n"
                         "for path,rng in (('/data/r.bin','bytes=10-19'),('/data/r.bin','bytes=200-'),"
                         "('/data/r.bin','bytes=10-19'),('/data/../script.json',None),('/data/none',None)):\n"
                         "  c=http.client.HTTPSConnection('localhost',int(sys.argv[2]),context=ctx,timeout=10)\n"
                         "  c.request('GET',path,headers={'Range':rng} if rng else {})\n"
                         "  r=c.getresponse(); d=r.read()\n"
                         "  print(r.status,r.getheader('Content-Range'),len(d),d[:3].decode())\n";
    const auto out = CosRunTool(CosPython() + " " + py + " " + svc_->caFile + " " + std::to_string(svc_->uploadPort),
                                {.withErr = true});
    // Expected, in order: a 206 for range 10-19; a 416 for a range starting past the 100 bytes;
    // the scripted 200; 404 for a path that climbs out of the folder; 404 for a missing file.
    EXPECT_EQ("206 bytes 10-19/100 10 KLM\n416 bytes */100 0 \n200 None 100 ABC\n404 None 0 \n404 None 0", out.out);
    EXPECT_EQ(5u, UpLog("\"GET\"").size());
}

}  // namespace

namespace {

// Icon information kept by the event lists is used without a picture-URL
// query; a GET that would not fit its 2,048 bytes is refused.
TEST_F(CDownMeta, IconInfoFromTheEventListsIsUsedAndBounded) {
    // The event day is the first 8 characters of the time string for 10 days ago, so the scripted
    // events fall inside the searched day.
    const std::string served = MakeJpeg("l1");
    char ago[CBMD_CDOWN_TIMESTR_LEN] = {};
    ASSERT_EQ(0u, Cbmd_CDown_GetDaysAgoTimeStr(10, ago));
    const std::string day(ago, 8);
    // Builds one event whose pic block already carries host, name and headers; l2 gets 3000 bytes
    // of header text, more than the 2048-byte request allows.
    auto ev = [&](const std::string &eid, const std::string &tm, const std::string &headers) {
        return R"({"eid":")" + eid + R"(","create_time":")" + day + tm +
               R"(","version":"v2","status":1,"extension":{"camid":0},"size":1000,"time_lapse":10,)"
               R"("pic":{"name":"/icon/)" + eid + R"(.jpg","Host":"localhost","headers":")" + headers + R"("}})";
    };
    Start(R"({"cloud":{"events":{")" + day + R"(":[)" + ev("l1", "101010", "X-Token: tl1\\r\\n") + "," +
          ev("l2", "090909", std::string(3000, 'h')) + "]}}}");
    ASSERT_EQ(0u, Cbmd_CDown_FileListInit());
    uint64_t listId = 0;
    ASSERT_EQ(0u, Cbmd_CDown_SearchFileListProcess(kPeer, 2, -1, 1, 10, nullptr, day.c_str(), 0, &listId));
    CDownMsg m;
    // Drives the list step until the search's message arrives or about 10 s pass; the message must
    // list both events.
    for (int i = 0; i < 5000 && !CDownMsgLog::Get().Wait(listId, &m, 0); ++i) {
        Cbmd_CDown_FileListUnBlockProcess(Cos_GetTickCount());
        Cos_Sleep(2);
    }
    ASSERT_EQ(2u, m.eids.size());
    CosLogCapture cap;
    m = Drive(Ask("l1"));
    EXPECT_EQ(100u, m.status);
    EXPECT_EQ(ReadAll(served), m.bytes);
    EXPECT_TRUE(cap.Has("have send req GET /icon/l1.jpg HTTP/1.1 | Host: localhost | X-Token: ***"));
    // l2's stored header cannot fit in the request, so it fails with 102 and "req too long"
    // without any connection.
    m = Drive(Ask("l2"));
    EXPECT_EQ(102u, m.status);
    EXPECT_TRUE(cap.Has("req too long"));
    // Both thumbnails used the icon information from the list, so the picture-URL route was never
    // queried.
    EXPECT_EQ(0u, Queries("/query/v3/pictureurl"));
    Cbmd_CDown_FileListDestory();
}

}  // namespace
