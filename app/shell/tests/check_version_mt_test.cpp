// The update check against the local HTTP test service: the request's path
// and query with the CID of the moment, the replies 1000, 1001 (with the
// message fetched and the offer shown), 1002, 1010 (the required dialog,
// logged once, back 1 s after a dismissal), addresses that are not http or
// https, the 4-hour tick's choices, and the version packing.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "check_version_utility.h"
#include "cos_test_dir.h"
#include "itrd_json.h"
#include "main_queue.h"
#include "sys_log_capture.h"
#include "tras_services.h"
#include "window.h"

namespace {

using namespace std::chrono_literals;

// Runs the queue until the condition holds; false after the limit.
template <class F>
bool Pump(MainQueue &q, F cond, std::chrono::seconds limit = 30s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        q.runPending();
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

std::vector<std::string> Targets(const TrasServices &s) {
    std::vector<std::string> out;
    for (const auto &line : s.HttpLog()) {
        ITRD_JSON *j = iTrd_Json_Parse(line.c_str());
        const char *t = nullptr;
        if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(j, "target"), &t) == 0 && t != nullptr) out.push_back(t);
        iTrd_Json_Delete(j);
    }
    return out;
}

TEST(CheckVersion, RepliesFromTheUpdateServer) {
    CosTestDir dir;
    const std::string script = dir.Sub("script.json");
    std::ofstream(script) << R"({"routes": {
      "/briselversion/ckversion.php": [
        {"body": {"code": 1000}},
        {"body": {"code": 1001, "version": "2.0.0", "downurl": "file:///x",
                  "msgurl": "http://127.0.0.1:{port}/msg/notes.txt"}},
        {"body": {"code": 1002}},
        {"body": {"code": 1001, "version": "2.0.0", "downurl": "http://127.0.0.1:{port}/dl"}},
        {"body": {"code": 1010, "version": "3.0.0", "downurl": "file:///x"}},
        {"body": "not json"}],
      "/msg/notes.txt": {"body": "Faster streams & fixes"}}})";
    TrasServices services("0123456789abcdef", dir.path(), script);
    ASSERT_GT(services.httpPort, 0);

    SysLogCapture log;
    MainQueue queue;
    auto window = PlatformWindow::create({}, {.forceHeadless = true, .imageDir = dir.path()});
    std::string cid = "";  // a first launch: no CID yet
    CheckVersionConfig c;
    c.updateUrl = "http://127.0.0.1:" + std::to_string(services.httpPort);
    c.appVersion = "2.3.1";
    c.mainQueue = &queue;
    c.window = window.get();
    c.cid = [&] { return cid; };
    c.language = 2;
    CheckVersionUtility check(c);
    EXPECT_EQ(1u, log.Count("int checkversion URL["));

    // 1000, with the CID read when the request goes out.
    cid = "7000001";
    check.start();
    EXPECT_TRUE(check.timerRunning());
    EXPECT_EQ(CheckVersionUtility::kVersionSent, check.status());
    ASSERT_TRUE(Pump(queue, [&] { return check.status() == CheckVersionUtility::kFinished; }));
    EXPECT_EQ(1000, check.returnCode());
    EXPECT_EQ(1u, log.Count("version is latest!"));
    const std::string v = std::to_string((2 << 24) | (3 << 16) | (1 << 8));
    EXPECT_EQ((std::vector<std::string>{"/briselversion/ckversion.php?v=" + v + "&lan=2&app=18&cid=7000001"}),
              Targets(services));

    // 1001: the message is fetched and offered; "later" leaves it for the
    // next tick, which shows it again without asking the server.
    check.timeCallBack();
    ASSERT_TRUE(Pump(queue, [&] { return window->alertShown().has_value(); }));
    EXPECT_EQ(1u, log.Count("send GetmsgRequest request success"));
    EXPECT_EQ("Faster streams & fixes", window->alertShown()->message);
    EXPECT_EQ((std::vector<std::string>{"Later", "Update now"}), window->alertShown()->buttons);
    EXPECT_TRUE(check.isAlertShow());
    EXPECT_EQ("2.0.0", check.latestVersionNum());
    check.timeCallBack();  // an alert is on screen: nothing
    EXPECT_EQ(3u, Targets(services).size());
    window->pressAlertButton(0);
    EXPECT_FALSE(check.isAlertShow());
    check.timeCallBack();
    ASSERT_TRUE(window->alertShown().has_value());
    EXPECT_EQ(3u, Targets(services).size());
    // "Update now" with a downurl that is not http or https: not opened.
    window->pressAlertButton(1);
    EXPECT_EQ(1u, log.Count("download address not opened"));
    EXPECT_EQ(0u, log.Count("no display to open"));

    // 1002: invalid.
    check.sendCheckVerRequest();
    ASSERT_TRUE(Pump(queue, [&] { return check.status() == CheckVersionUtility::kFailed; }));
    EXPECT_EQ(1u, log.Count("checkver returncode is invalid!!"));
    // 1001 without "msgurl": a failed check, nothing shown.
    check.timeCallBack();
    ASSERT_TRUE(Pump(queue, [&] { return check.status() == CheckVersionUtility::kFailed &&
                                         log.Count("checkver response data error") == 1; }));
    EXPECT_FALSE(window->alertShown().has_value());

    // 1010: the required dialog, logged once; the tick leaves it alone.
    check.timeCallBack();
    ASSERT_TRUE(Pump(queue, [&] { return window->alertShown().has_value(); }));
    EXPECT_EQ(1u, log.Count("version must be forced update to latest!"));
    EXPECT_EQ(1u, log.Count("window: dialog [Software update] This version"));
    const size_t requests = Targets(services).size();
    check.timeCallBack();
    for (int i = 0; i < 20; ++i) queue.runPending();
    EXPECT_EQ(requests, Targets(services).size());
    EXPECT_EQ(1u, log.Count("window: dialog [Software update] This version"));
    // Dismissed, it comes back a second later; its file:// address is never opened.
    window->pressAlertButton(0);
    EXPECT_FALSE(window->alertShown().has_value());
    EXPECT_EQ(2u, log.Count("download address not opened"));
    ASSERT_TRUE(Pump(queue, [&] { return window->alertShown().has_value(); }));
    EXPECT_EQ(2u, log.Count("window: dialog [Software update] This version"));
    window->pressAlertButton(0);

    // A reply that is not JSON: failed.
    check.sendCheckVerRequest();
    ASSERT_TRUE(Pump(queue, [&] { return check.status() == CheckVersionUtility::kFailed; }));
    EXPECT_EQ(1u, log.Count(" parse checkversion responsedata error["));
    EXPECT_EQ(0u, log.Count("no display to open [file:"));
}

TEST(CheckVersion, UnreachableOffAndUnsafeSettings) {
    SysLogCapture log;
    MainQueue queue;
    struct Case {
        const char *url;
        const char *line;
    } off[] = {{"", "update check off: no update_url setting"},
               {"file:///etc", "update check off: update_url is not an http or https address"},
               {"ftp://127.0.0.1", "update check off: update_url is not an http or https address"}};
    for (const auto &c : off) {
        log.Clear();
        CheckVersionConfig cfg;
        cfg.updateUrl = c.url;
        cfg.mainQueue = &queue;
        cfg.cid = [] { return std::string("1"); };
        CheckVersionUtility check(cfg);
        check.start();
        EXPECT_EQ(1u, log.Count(c.line)) << c.url;
        EXPECT_FALSE(check.timerRunning());
        EXPECT_EQ(CheckVersionUtility::kIdle, check.status());
    }
    // A closed port: the request fails, the status says so.
    log.Clear();
    CheckVersionConfig cfg;
    cfg.updateUrl = "http://127.0.0.1:1";
    cfg.mainQueue = &queue;
    cfg.cid = [] { return std::string("1"); };
    CheckVersionUtility check(cfg);
    check.start();
    ASSERT_TRUE(Pump(queue, [&] { return check.status() == CheckVersionUtility::kFailed; }));
    EXPECT_EQ(1u, log.Count("send checkversion request fail"));
}

TEST(CheckVersion, VersionPacking) {
    struct Case {
        const char *text;
        int32_t v;
    } cases[] = {{"2.3.1", (2 << 24) | (3 << 16) | (1 << 8)},
                 {"1.0", 1 << 24},
                 {"5", 5 << 24},
                 {"", 0},
                 {"1.2.3.4", (1 << 24) | (2 << 16) | (3 << 8)},
                 {"200.1.1", static_cast<int32_t>(0xC8010100u)},
                 {"257.0.0", 1 << 24}};
    for (const auto &c : cases) EXPECT_EQ(c.v, CheckVersionUtility::VersionNumberOf(c.text)) << c.text;
}

}  // namespace
