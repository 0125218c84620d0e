// The event lists over the local HTTP service: one peer with cloud service
// on, its cloud URL pointing at the service, the list step driven on the
// test's thread; the service's request log tells which queries were sent.
#pragma once

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cbmd_cdown_fixture.h"
#include "cbmd_cdown_int.h"
#include "cos_thread.h"
#include "itrd_json.h"
#include "mecf.h"
#include "mecf_int.h"
#include "tras.h"
#include "tras_base.h"
#include "tras_http.h"
#include "tras_services.h"

namespace cdown_list {

// The same key is given to the local service and to the HTTP client as its body key, so the
// service can read the bodies the client sends; the tests then read those bodies back from the
// service's request log.
inline constexpr const char *kKey = "listkey1";
inline constexpr uint64_t kPeer = 5151;
inline constexpr uint32_t kType = 2;

// Cbmd_CDown_GetDaysAgoTimeStr fills a full time text, and only its first 8 characters are kept as
// the day. Tests append six digits to it to get a 14-character create time, such as Day(10) +
// "101010". A failing call is recorded as a non-fatal failure, and the day text is still returned.
inline std::string Day(uint32_t daysAgo) {
    char t[CBMD_CDOWN_TIMESTR_LEN] = {};
    EXPECT_EQ(0u, Cbmd_CDown_GetDaysAgoTimeStr(daysAgo, t));
    return std::string(t, 8);
}

// Builds one event object in the service's reply form. Only the eid and create_time vary; the
// other fields are the same for every event.
inline std::string Ev(const std::string &eid, const std::string &tm) {
    return R"({"eid":")" + eid + R"(","create_time":")" + tm +
           R"(","version":"v2","status":1,"extension":{"camid":0},"size":1000,"time_lapse":10,)"
           R"("pic":{"name":"n","Host":"h","headers":"x"}})";
}

class CDownList : public ::testing::Test {
protected:
    // The order matters. The peer's cache directory is cleared first, so no list from a former run
    // answers a query. The peer and its capability must exist before the lists start. The cloud
    // URL carries the "/c" prefix that the scripts' routes use, such as "/c/query/v3/eventlist".
    // The message log is cleared last, so a test sees only its own messages.
    void Start(const std::string &script) {
        CDownSh("rm -rf '" + CDownCache() + "/cloud_vb/" + std::to_string(kPeer) + "'");  // no list from a former run
        const std::string path = dir_.Sub("script.json");
        std::ofstream(path) << script;
        svc_ = std::make_unique<TrasServices>(kKey, dir_.path(), path);
        ASSERT_GT(svc_->httpPort, 0);
        TrasTestStore_Reset(EN_MECF_SERVICE_TYPE_VIEWER);
        ASSERT_EQ(0u, Tras_SetManualMode(1));
        ASSERT_EQ(0u, Tras_Init(EN_TRAS_BASE_VIEWER));
        stru_TRAS_PEER *peer = nullptr;
        uint32_t created = 0;
        ASSERT_EQ(0u, TrasPeerInfo_FindAndCreate(kPeer, &peer, &created));
        TrasTestStore_SetUser(kPeer, "dave", "pw");
        TrasTestStore_SetText(kPeer, "cloud_serv", "http://127.0.0.1:" + std::to_string(svc_->httpPort) + "/c");
        ASSERT_EQ(0u, Mecf_SupportPut(kPeer, "B_ALARMRECORD", 33, 1, 0));
        stru_MECF_SUPPORT_ITEM item{};
        item.stCloud.uiPresent = 1;
        ASSERT_EQ(0u, Mecf_SupportItemPut(kPeer, 33, item));
        ASSERT_EQ(0u, Tras_Httpclient_SetBodyKey(kKey));
        ASSERT_EQ(0u, Tras_Httpclient_Init("cbmd_test", "1.0"));
        ASSERT_EQ(0u, Cbmd_CDown_FileListInit());
        CDownMsgLog::Get().Clear();
    }
    // Undoes Start in reverse order and stops the service last. Because Cbmd_CDown_FileListDestory
    // runs here, a test that destroys the lists itself calls Cbmd_CDown_FileListInit again before
    // it ends.
    void TearDown() override {
        Cbmd_CDown_FileListDestory();
        Tras_Httpclient_Destroy();
        Tras_Destroy();
        Tras_SetManualMode(0);
        TrasTestStore_Stop();
        svc_.reset();
    }
    // Queues a page request and steps the lists until its message came.
    CDownMsg Ask(const std::string &day, uint32_t page, uint32_t size) {
        // Polls with a zero wait after each step for up to 3000 rounds, about 15 s of sleeping. On
        // timeout it records a failure and returns a default message.
        uint64_t id = 0;
        EXPECT_EQ(0u, Cbmd_CDown_SearchFileListProcess(kPeer, kType, -1, page, size, nullptr, day.c_str(), 0, &id));
        CDownMsg m;
        for (int i = 0; i < 3000; ++i) {
            Cbmd_CDown_FileListUnBlockProcess(Cos_GetTickCount());
            if (CDownMsgLog::Get().Wait(id, &m, 0)) return m;
            Cos_Sleep(5);
        }
        ADD_FAILURE() << "no message for " << id;
        return m;
    }
    // Keeps only the request lines (those with a "method" key) for the event-list path, so the
    // number of lines is the number of list queries sent. The log is not cleared between Asks
    // within one test.
    std::vector<std::string> Queries() {
        std::vector<std::string> out;
        for (const std::string &l : svc_->HttpLog()) {
            if (l.find("\"method\"") != std::string::npos && l.find("/query/v3/eventlist") != std::string::npos) {
                out.push_back(l);
            }
        }
        return out;
    }
    CosTestDir dir_;
    std::unique_ptr<TrasServices> svc_;
};

// Gives one day its events under "cloud", plus optional per-path routes. For example,
// Script("20200101", "") serves that day with an empty event array, and routes such as
// {"delay":0.5} or {"body":{"status":101}} change how the service answers.
inline std::string Script(const std::string &day, const std::string &events, const std::string &routes = "{}") {
    return R"({"routes":)" + routes + R"(,"cloud":{"events":{")" + day + R"(":[)" + events + "]}}}";
}

}  // namespace cdown_list
