// The cloud manager of recorded alarm events: type and reader-kind maps,
// end pairs and recorded durations, and, over the real cloud-storage client
// against the local HTTP service and TLS upload server, the event
// information posts and the slice-events callback that lists tasks in
// "event_list" and closes them (update posted, day-file record done).
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "cbrd_bus_seed.h"
#include "cbrd_cloud.h"
#include "cbrd_int.h"
#include "cbrd_tool_util.h"
#include "cos_inetmgr.h"
#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_run_tool.h"
#include "cos_slot.h"
#include "cos_test_dir.h"
#include "itrd_json.h"
#include "itrd_ssl.h"
#include "mecf.h"
#include "mecf_int.h"
#include "mecs.h"
#include "mecs_int.h"
#include "tras_http.h"
#include "tras_services.h"
#include "tras_test_store.h"

namespace {

constexpr const char *kKey = "cloudkey83";

TEST(CbrdCloudMaps, TypesKindsPairsAndGaps) {
    const struct {
        uint32_t type, event, kind, ret;
    } rows[] = {{1, 1, 1, 0}, {2, 2, 0, 0}, {3, 1024, 9, 2}, {4, 1024, 2, 0}, {8, 8, 1, 0}, {16, 1024, 0, 0}, {0, 1024, 9, 2}};
    for (const auto &r : rows) {
        EXPECT_EQ(Cbrd_CloudGetEventType(r.type), r.event) << r.type;
        uint8_t kind = 9;
        EXPECT_EQ(Cbrd_CloudGetMediaParam(r.type, &kind), r.ret) << r.type;
        EXPECT_EQ(kind, r.kind) << r.type;
    }
    const struct {
        uint32_t time, stamp, dura, endTime, endStamp;
    } pairs[] = {{100, 0, 20, 100, 20000},
                 {100, 86380000, 19, 100, 86399000},
                 {100, 86380000, 20, 86500, 0},  // exactly a day moves it
                 {100, 86390000, 30, 86500, 20000}};
    for (const auto &p : pairs) {
        uint32_t t = 0, s = 0;
        Cbrd_CloudEndPair(p.time, p.stamp, p.dura, &t, &s);
        EXPECT_EQ(t, p.endTime);
        EXPECT_EQ(s, p.endStamp);
    }
    stru_CBRD_CLOUD_TASK task;
    for (uint32_t stamp : {1000u, 1040u, 1100u, 500u /* backwards: 40 */, 540u}) Cbrd_CloudAddGap(&task, stamp);
    EXPECT_EQ(task.uiRecDuration, 40u + 60u + 40u + 40u);
}



class CbrdCloud : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Cos_SetCachePath(dir_.path().c_str()), 0u);
        svc_ = std::make_unique<TrasServices>(kKey, dir_.path(), "", dir_.Sub("up"));
        ASSERT_GT(svc_->httpPort, 0);
        TrasTestStore_Reset();
        TrasTestStore_SetCid(4242, "");
        TrasTestStore_SetUser(MECF_KEYID_OWNER, "alice", "pw1");
        TrasTestStore_SetText(MECF_KEYID_OWNER, "cloud_serv",
                              "http://127.0.0.1:" + std::to_string(svc_->httpPort) + "/cloud");
        ASSERT_EQ(Mecf_ServiceSupportPut(MECF_KEYID_OWNER, EN_MECF_SRV_CONTENT_CLOUD), 0u);
        ASSERT_EQ(Mecf_ParamSet_ServiceCloudFlag(MECF_KEYID_OWNER, 1), 0u);
        ASSERT_EQ(Mecf_SupportPut(MECF_KEYID_OWNER, "B_ALARMRECORD", 33, 1, 0), 0u);
        stru_MECF_SUPPORT_ITEM item{};
        item.stCloud.uiPresent = 1;
        ASSERT_EQ(Mecf_SupportItemPut(MECF_KEYID_OWNER, 33, item), 0u);
        iTrd_Ssl_SetCaFile(svc_->caFile.c_str());
        ASSERT_EQ(Tras_Httpclient_SetBodyKey(kKey), 0u);
        ASSERT_EQ(Tras_Httpclient_Init("cbrd_test", "1.0"), 0u);
        ASSERT_EQ(Cos_InetMgrInit(), 0u);
        ASSERT_EQ(Mecs_Init(), 0u);
        ASSERT_EQ(Mecs_ResStart(), 0u);
    }
    void TearDown() override {
        Mecs_Destroy();
        Mecs_ResStop();
        Tras_Httpclient_Destroy();
        Cos_InetMgrDeInit();
        TrasTestStore_Stop();
        iTrd_Ssl_SetCaFile(nullptr);
        svc_.reset();
        Cos_SetCachePath(nullptr);
    }
    std::vector<std::string> Bodies(const std::string &route) const {
        std::vector<std::string> out;
        for (const std::string &l : svc_->HttpLog())
            if (l.find(route) != std::string::npos && l.find("\"body\"") != std::string::npos)
                out.push_back(CbrdJq(l, ".body | fromjson"));
        return out;
    }
    uint8_t RecordState(const stru_COS_SYSTIME &day, uint32_t offset) const {
        char *path = Cbrd_Cloud_GetFileName(&day, 0);
        std::string p = path;
        delete[] path;
        return static_cast<uint8_t>(
            std::stoi(CosRunTool("python3 -c \"import struct,sys;d=open('" + p + "','rb').read();print(d[" +
                                 std::to_string(offset + 117) + "])\"").out));
    }

    CosTestDir dir_;
    CosLogCapture log_;
    std::unique_ptr<TrasServices> svc_;
};

// Two events overlapping one slice: both listed, only the first slice of a
// task has a start position, a task closes once a slice passes its end and
// then posts its update; its record is marked done in its day file once the
// service has taken the update.
TEST_F(CbrdCloud, SliceEventsListAndCloseTasks) {
    const int64_t now = Cos_Time();
    stru_COS_SYSTIME day{};
    Cos_TimetoSysTime(&now, &day);
    stru_CBRD_CLOUD_EVENT rec{};
    std::snprintf(rec.aucName, sizeof(rec.aucName), "1-2-0-0-ev.event");
    rec.ullEventTime = static_cast<uint64_t>(now);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(Cbrd_Cloud_AddEvent(&rec, 0), 0u);

    stru_CBRD_CLOUD_NODE node;
    // Event a: 1000 s + [0, 4 s]; event b: 1003 s + [0, 4 s].
    stru_CBRD_CLOUD_TASK *a = Cbrd_CloudTaskOpen(0, 0, 4, 2, now, 1000, 0, 700, 1228800);
    stru_CBRD_CLOUD_TASK *b = Cbrd_CloudTaskOpen(0, 0, 4, 3, now, 1000, 3000, 900, 1228800);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    a->stFileDate = b->stFileDate = day;
    a->uiOffset = 0;
    b->uiOffset = 128;
    const std::string eidA = Mecs_EventGetEid(a->hEvent), eidB = Mecs_EventGetEid(b->hEvent);
    ASSERT_EQ(Cbrd_Cloud_SetEvent(&day, 0, 0, eidA.c_str()), 0u);
    ASSERT_EQ(Cbrd_Cloud_SetEvent(&day, 0, 128, eidB.c_str()), 0u);
    node.vTasks = {a, b};
    Cbrd_CloudNodeAttach(&node);

    char *up = Cbrd_CloudEventInfoText(b, false);
    ASSERT_NE(up, nullptr);
    EXPECT_EQ(CbrdJq(up, "keys_unsorted"), "[\"eid\",\"cid\",\"service\",\"create_time\",\"type\",\"store_type\",\"status\","
                                       "\"time_lapse\",\"extension_uri\",\"extension\"]");
    EXPECT_EQ(CbrdJq(up, "[.eid, .cid, .type, .status, .extension.camid]"), "[\"" + eidB + "\",0,1024,0,0]");
    iTrd_Json_Free(up);
    ASSERT_EQ(Cbrd_CloudUploadEventInfo(a), 0u);
    ASSERT_TRUE(CbrdWaitFor([&] { return Bodies("/upload/v3/eventinfo").size() == 1; }));
    EXPECT_EQ(CbrdJq(Bodies("/upload/v3/eventinfo")[0], "[.eid,.status]"), "[\"" + eidA + "\",0]");

    // Frames across both events: a stops at 1004 s. A stamp of 0 counts as
    // "no frame yet", so a records the gaps from 1 s to 4 s: 3 s.
    for (uint32_t ms = 0; ms <= 5000; ms += 1000) Cbrd_CloudProcTaskStatus(&node, 1000, ms, 4000 + ms);
    EXPECT_EQ(a->uiState, EN_CBRD_CLOUD_TASK_STOP);
    EXPECT_EQ(b->uiState, EN_CBRD_CLOUD_TASK_RUN);

    const void *user = reinterpret_cast<void *>(static_cast<uintptr_t>(node.ullId));
    ITRD_JSON *arr = nullptr;
    stru_MECS_SLICE_TIME s1{1000, 0, 1000, 3500};
    ASSERT_EQ(Cbrd_CloudSendCallback(const_cast<void *>(user), &s1, &arr), 0u);
    char *t1 = iTrd_Json_Print(arr);
    EXPECT_EQ(CbrdJq(t1, "[.[] | [.eid, .index, .start_position]]"),
              "[[\"" + eidA + "\",1,700],[\"" + eidB + "\",1,900]]");
    iTrd_Json_Free(t1);
    iTrd_Json_Delete(arr);
    // a is stopped: closed after its slice. b continues.
    ASSERT_EQ(node.vTasks.size(), 1u);
    stru_MECS_SLICE_TIME s2{1000, 3500, 1000, 8000};
    ASSERT_EQ(Cbrd_CloudSendCallback(const_cast<void *>(user), &s2, &arr), 0u);
    char *t2 = iTrd_Json_Print(arr);
    EXPECT_EQ(CbrdJq(t2, "[.[] | [.eid, .index, .start_position]]"), "[[\"" + eidB + "\",2,0]]");
    iTrd_Json_Free(t2);
    iTrd_Json_Delete(arr);
    EXPECT_TRUE(node.vTasks.empty());

    ASSERT_TRUE(CbrdWaitFor([&] { return Bodies("/update/v3/eventinfo").size() == 2; }));
    const auto upd = Bodies("/update/v3/eventinfo");
    EXPECT_EQ(CbrdJq(upd[0], "keys_unsorted"), "[\"eid\",\"cid\",\"service\",\"status\",\"time_lapse\",\"size\"]");
    EXPECT_EQ(CbrdJq(upd[0], "[.eid,.status,.time_lapse,.size]"), "[\"" + eidA + "\",1,3,1228800]");
    EXPECT_EQ(CbrdJq(upd[1], "[.eid,.status,.size]"), "[\"" + eidB + "\",1,2457600]");
    // Done once the service has taken each update.
    EXPECT_TRUE(CbrdWaitFor([&] { return RecordState(day, 0) == 2 && RecordState(day, 128) == 2; }));

    // Detached: a late callback finds no node.
    Cbrd_CloudNodeDetach(&node);
    EXPECT_EQ(Cbrd_CloudSendCallback(const_cast<void *>(user), &s2, &arr), 1u);
}

// The notice writes a day-file record only with the service's cloud flag,
// the alarm cloud flag and cloud support for 33 all on.
TEST_F(CbrdCloud, NoticeGating) {
    cbrdseed::Start();
    const struct {
        uint32_t service, alarm, support;
        bool written;
    } rows[] = {{1, 1, 1, true}, {0, 1, 1, false}, {1, 0, 1, false}, {1, 1, 0, false}};
    const int64_t now = Cos_Time();
    stru_COS_SYSTIME day{};
    Cos_TimetoSysTime(&now, &day);
    char *path = Cbrd_Cloud_GetFileName(&day, 1);
    const std::string file = path;
    delete[] path;
    for (const auto &r : rows) {
        std::error_code ec;
        std::filesystem::remove(file, ec);
        ASSERT_EQ(Mecf_ParamSet_ServiceCloudFlag(MECF_KEYID_OWNER, r.service), 0u);
        cbrdseed::SetAlarmFlags(1, r.alarm);
        stru_MECF_SUPPORT_ITEM item{};
        item.stCloud.uiPresent = r.support;
        ASSERT_EQ(Mecf_SupportItemPut(MECF_KEYID_OWNER, 33, item), 0u);
        EXPECT_EQ(Cbrd_CloudEventNty(1, 0, "1-2-0-0-ev.event", 10, static_cast<uint32_t>(now), 7, 8, 2), 0u);
        EXPECT_EQ(std::filesystem::exists(file), r.written) << r.service << r.alarm << r.support;
    }
    cbrdseed::Stop();
}

std::atomic<int64_t> g_now{0};
int64_t FakeNow() { return g_now.load(); }

// The start-up scan across the autumn clock change in Berlin: a day file
// whose local midnight lies 172,800 s or more back is deleted, unless it
// still holds an uploading record; one at 172,799 s is repaired. A repair
// deletes the record's cloud event; once that is taken the record is
// pending again (uploaded anew) when young enough, else done.
TEST_F(CbrdCloud, StartScanAgeAcrossClockChange) {
    const char *oldTz = std::getenv("TZ");
    const std::string keepTz = oldTz != nullptr ? oldTz : "";
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    const int64_t midnight = 1729893600;  // 2024-10-26 00:00 CEST
    const std::string dir = dir_.Sub("cloudv3");
    std::filesystem::create_directories(dir);
    const std::string file = dir + "/20241026_Cam0.db";
    stru_COS_SYSTIME day{};
    day.usYear = 2024;
    day.usMonth = 10;
    day.usDay = 26;
    const struct {
        int64_t age;          // of the file's midnight
        int64_t eventAge;     // of the record's event
        uint8_t state;        // as written
        bool kept;
        uint8_t after;        // once the service took the deletion
    } rows[] = {
        {172799, 100, EN_CBRD_CLOUD_EVENT_UPLOADING, true, EN_CBRD_CLOUD_EVENT_PENDING},
        {172800, 100, EN_CBRD_CLOUD_EVENT_DONE, false, 0},
        {172800, 100, EN_CBRD_CLOUD_EVENT_UPLOADING, true, EN_CBRD_CLOUD_EVENT_PENDING},
        {172800, 90000, EN_CBRD_CLOUD_EVENT_UPLOADING, true, EN_CBRD_CLOUD_EVENT_DONE},
    };
    int n = 0;
    for (const auto &r : rows) {
        SCOPED_TRACE(testing::Message() << r.age << " " << r.eventAge << " " << int(r.state));
        g_now.store(midnight + r.age);
        const std::string eid = "old-eid-" + std::to_string(n++);
        stru_CBRD_CLOUD_EVENT rec{};
        std::snprintf(rec.aucName, sizeof(rec.aucName), "1-2-0-0-ev.event");
        std::snprintf(rec.aucEid, sizeof(rec.aucEid), "%s", eid.c_str());
        rec.ullEventTime = static_cast<uint64_t>(midnight + r.age - r.eventAge);
        rec.ucState = r.state;
        {
            std::ofstream f(file, std::ios::binary | std::ios::trunc);
            f.write(reinterpret_cast<const char *>(&rec), sizeof(rec));
        }
        {
            CosSlot<int64_t (*)()> clock(Cos_GetTimeFuns().pfunTime, &FakeNow);
            EXPECT_EQ(Cbrd_CloudFileInit(), 0u);
        }
        EXPECT_EQ(std::filesystem::exists(file), r.kept);
        if (!r.kept) continue;
        EXPECT_TRUE(CbrdWaitFor([&] {
            for (const std::string &b : Bodies("/delete/v3/event"))
                if (b.find("\"" + eid + "\"") != std::string::npos) return true;
            return false;
        }));
        EXPECT_TRUE(CbrdWaitFor([&] { return RecordState(day, 0) == r.after; }));
    }
    if (oldTz != nullptr) setenv("TZ", keepTz.c_str(), 1); else unsetenv("TZ");
    tzset();
}

}  // namespace
