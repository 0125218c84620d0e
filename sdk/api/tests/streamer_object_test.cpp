// The streamer object: construction without SDK calls, the start order and
// its failure, teardown order, the identity calls, the settings taken
// before the start, the log bridge, and the singleton's destroy with calls
// still queued. The business modules are stand-ins; the OS layer is real.
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstring>
#include <future>

#include "../../os/tools/cos_smoke_support.h"
#include "cos_log_capture.h"
#include "cos_pid.h"
#include "sa_streamer_adapters.h"
#include "sa_streamer_media.h"
#include "sa_streamer_senv.h"
#include "streamer_test_support.h"

namespace {

using namespace streamer_test;
using ApiFake::Arg;

// Keeps each recorded call whose text does not begin with prefix. rfind(prefix, 0) only matches at
// position 0, so a prefix found later in the text does not drop the call.
std::vector<std::string> Without(const std::vector<std::string> &calls, const std::string &prefix) {
    std::vector<std::string> out;
    for (const auto &c : calls)
        if (c.rfind(prefix, 0) != 0) out.push_back(c);
    return out;
}

TEST(StreamerObject, MadeWithoutSdkCallsAndTheNewestObjectHoldsTheAdapters) {
    ApiFake::Reset();
    auto first = std::make_unique<Kiv_Streamer>();
    EXPECT_TRUE(ApiFake::Calls().empty());
    // Making the object already starts the callback queue's thread. The ferry thread appears only
    // once the SDK is started by setLoginInfoWithCompanyID.
    EXPECT_TRUE(CosSmokeThreadsRunning({"dispatch_stream"}));
    EXPECT_FALSE(CosSmokeHasThread("FerryThread"));
    EXPECT_TRUE(first->streamerCapacity().supportEchoCancel);
    EXPECT_EQ(first.get(), Sa_Streamer_Senv::defaultSenv().delegate());
    EXPECT_EQ(first.get(), Sa_Streamer_Cmd::defaultModule().delegate());
    EXPECT_EQ(&first->streamerMedia(), Sa_Streamer_Media::defaultModule().delegate());
    EXPECT_EQ(&first->streamerMedia(), Sa_Streamer_Media::defaultModule().h264EncoderDelegate());

    // A second object takes the Senv, Cmd and Media hooks. Resetting the first one must not clear
    // them, and only the last object's teardown sets them to null.
    auto second = std::make_unique<Kiv_Streamer>();
    EXPECT_EQ(second.get(), Sa_Streamer_Senv::defaultSenv().delegate());
    first.reset();   // leaves the newer object's hooks alone
    EXPECT_EQ(second.get(), Sa_Streamer_Senv::defaultSenv().delegate());
    EXPECT_EQ(second.get(), Sa_Streamer_Cmd::defaultModule().delegate());
    EXPECT_EQ(&second->streamerMedia(), Sa_Streamer_Media::defaultModule().delegate());
    second.reset();
    EXPECT_EQ(nullptr, Sa_Streamer_Senv::defaultSenv().delegate());
    EXPECT_EQ(nullptr, Sa_Streamer_Cmd::defaultModule().delegate());
    EXPECT_EQ(nullptr, Sa_Streamer_Media::defaultModule().delegate());
    EXPECT_EQ(nullptr, Sa_Streamer_Media::defaultModule().h264EncoderDelegate());
    EXPECT_TRUE(ApiFake::Calls().empty());   // never started: nothing torn down
}

TEST(StreamerObject, StartAndTeardownInOrderWithoutSecretsInTheRunLog) {
    CosTestDir dir;
    std::string work = dir.Sub("work"), cache = dir.Sub("cache");
    ApiFake::Reset();
    auto s = std::make_unique<Kiv_Streamer>();
    // init only records the paths and version: the SDK sees no call until the login information is
    // set.
    EXPECT_EQ(0, s->initStreamerWithWorkPath(work.c_str(), cache.c_str(), "1.2.3"));
    EXPECT_TRUE(ApiFake::Calls().empty());
    EXPECT_EQ(work, s->workPath());
    EXPECT_EQ(cache, s->cachePath());
    EXPECT_EQ("1.2.3", s->appVersion());
    EXPECT_EQ(1, s->setUserName("admin", "pw-secret-77"));   // before the start: the SDK takes it
    EXPECT_EQ(0, s->setLoginInfoWithCompanyID("co-id", "co-key-secret", "app-id", nullptr));
    EXPECT_TRUE(CosSmokeThreadsRunning({"FerryThread", "dispatch_stream"}));
    // After the start, messages for pid 3 go to Cbsa_OnRecvMsg.
    EXPECT_EQ(&Cbsa_OnRecvMsg, Cos_PidGetMsgFun(3));
    // Expected start order. The user set earlier is handed over first, then SysInit with the
    // company key as given. Each module init follows, with the custom-data and JPEG hooks
    // registered right after their module's init, and then the version and the storage mode.
    std::vector<std::string> started = {
        "Cbbs_Device_SetUser(\"admin\",\"pw-secret-77\")",
        "Cbbs_SysInit(0,\"" + work + "\",\"" + cache + "\",\"co-id\",\"co-key-secret\",\"app-id\",null)",
        "Cbau_Init(0)",
        "Cbcd_Init()",
        "Cbcd_SetFunOnRecvCustomData(" + Arg(reinterpret_cast<const void *>(&Cbsa_OnRecvCustomData)) + ")",
        "Cbdt_Init()",
        "Cbmd_Init()",
        "Cbmd_SetJpegPutFun(" + Arg(reinterpret_cast<const void *>(&Cbsa_OnAutoPutJpeg)) + ")",
        "Cbrd_Init()",
        "Cbbs_Device_SetAppVersion(\"1.2.3\")",
        "Cbbs_Device_SetStorageMode(2)",
    };
    EXPECT_EQ(started, ApiFake::Calls());
    EXPECT_EQ(1, s->setLoginInfoWithCompanyID("co-id", "co-key-secret", "app-id", nullptr));  // once per process
    // Cleared so that only login, logout and teardown calls are compared below.
    ApiFake::Reset();
    EXPECT_EQ(0, s->login());
    EXPECT_EQ(0, s->logout());
    s.reset();
    std::vector<std::string> calls = ApiFake::Calls();
    // Teardown order: the auth part is stopped before it is destroyed, the custom-data hook is
    // cleared before Cbcd_Destroy, and the base is destroyed last.
    EXPECT_EQ((std::vector<std::string>{"Cbau_Start()", "Cbau_Stop()", "Cbau_Destroy()",
                                        "Cbcd_SetFunOnRecvCustomData(null)", "Cbcd_Destroy()", "Cbdt_Destroy()",
                                        "Cbmd_Destroy()", "Cbrd_Destroy()", "Cbbs_SysDestroy()"}),
              calls);
    EXPECT_TRUE(CosSmokeThreadsGone({"FerryThread", "dispatch_stream"}));

    // The line written before the log existed is in it once the SDK runs.
    std::string log = RunLogs(cache);
    EXPECT_NE(std::string::npos, log.find("SA Streamer initStreamerWithWorkPath[" + work + "] cachePath[" + cache +
                                          "] appVersion[1.2.3] "));
    // The company key appears only masked, and neither secret appears anywhere in the run log.
    EXPECT_NE(std::string::npos, log.find("CompanyKey[***]"));
    EXPECT_NE(std::string::npos, log.find("SA Streamer dealloc"));
    EXPECT_EQ(std::string::npos, log.find("co-key-secret"));
    EXPECT_EQ(std::string::npos, log.find("pw-secret-77"));
    ApiFake::Reset();
}

TEST(StreamerObject, FailedSdkStartSetsUpNothing) {
    Started t(false);
    // SysInit is made to return 1. The start returns that 1, records just that one call and starts
    // no ferry, so the object's teardown has nothing to undo.
    ApiFake::SetResult("Cbbs_SysInit", 1);
    EXPECT_EQ(1, t.streamer->setLoginInfoWithCompanyID("co-id", "k", "app-id", "sym"));
    EXPECT_EQ(1u, ApiFake::Calls().size());
    EXPECT_FALSE(CosSmokeHasThread("FerryThread"));
    t.streamer.reset();
    EXPECT_EQ(1u, ApiFake::Calls().size());   // nothing to tear down
}

TEST(StreamerObject, IdentityCallsAndTheirFailures) {
    Started t;
    Kiv_Streamer &s = *t.streamer;
    CosLogCapture log;
    ApiFake::Outs outs;
    outs.cid = 0x1122334455667788ULL;
    outs.user = "admin";
    outs.pwd = "pw-secret-77";
    outs.deviceName = "Office";
    outs.version = "3.3.1";
    outs.sessions = 4;
    ApiFake::SetOuts(outs);
    // The call list starts empty here, with the outs in place for the getters below.
    ApiFake::Reset();
    ApiFake::SetOuts(outs);

    EXPECT_EQ(0x1122334455667788ULL, s.CID());
    EXPECT_EQ("admin", s.userName().value_or("none"));
    EXPECT_EQ("pw-secret-77", s.pwd().value_or("none"));
    EXPECT_EQ("Office", s.deviceName().value_or("none"));
    EXPECT_EQ("3.3.1", s.getKivVersion().value_or("none"));
    EXPECT_EQ(4u, s.sessionCurNum());
    EXPECT_EQ(0, s.setDeviceName("Den"));
    EXPECT_EQ(0, s.setLanguage(5));
    EXPECT_EQ(0, s.setSessionMaxNum(12));
    EXPECT_EQ(1, s.setSessionMaxNum(static_cast<uint64_t>(INT32_MAX) + 1));   // refused, not cut
    // INT32_MAX itself is accepted and passed on unchanged as 2147483647.
    EXPECT_EQ(0, s.setSessionMaxNum(INT32_MAX));
    // Enabling the log shows up as Cbbs_SetDebugMode(1).
    s.setLogEnabled(true);
    // setUserName answers 1 when the SDK call returns 0, and 0 when it fails (here made to return
    // 2). A null password is passed on as null.
    EXPECT_EQ(1, s.setUserName("admin", "pw-secret-77"));
    ApiFake::SetResult("Cbbs_Device_SetUser", 2);
    EXPECT_EQ(0, s.setUserName("admin", nullptr));
    // Getter calls are filtered out, so the list holds only the setters, in the order they were
    // made.
    EXPECT_EQ((std::vector<std::string>{"Cbbs_Device_SetName(\"Den\")", "Cbbs_Device_SetLanguage(5)",
                                        "Cbau_SetMaxSessionNum(12)", "Cbau_SetMaxSessionNum(2147483647)",
                                        "Cbbs_SetDebugMode(1)", "Cbbs_Device_SetUser(\"admin\",\"pw-secret-77\")",
                                        "Cbbs_Device_SetUser(\"admin\",null)"}),
              Without(Without(Without(Without(ApiFake::Calls(), "Cbbs_Device_Get"), "Cbbs_GetVersion"),
                              "Cbau_GetCur"),
                      "Cbbs_Device_GetUser"));
    // The log shows the password only as *** for both setting and reading it.
    EXPECT_TRUE(log.Has("SA Streamer get max session number[12]"));
    EXPECT_TRUE(log.Has("SA Streamer setUserName[admin] Pwd[***]"));
    EXPECT_TRUE(log.Has("SA Streamer get pwd[***]"));

    // Unset texts and failed reads give none, not empty texts; numbers 0.
    ApiFake::SetOuts(ApiFake::Outs());
    EXPECT_FALSE(s.userName());
    EXPECT_FALSE(s.pwd());
    EXPECT_FALSE(s.deviceName());
    EXPECT_FALSE(s.getKivVersion());
    // A failed read of the CID or the session count gives 0.
    ApiFake::SetResult("Cbbs_Device_GetCid", 1);
    ApiFake::SetResult("Cbau_GetCurSessionNum", 1);
    EXPECT_EQ(0u, s.CID());
    EXPECT_EQ(0u, s.sessionCurNum());
    // With the result back at 0, the new value 2 comes through, so the count is read from the SDK
    // on each call.
    outs.sessions = 2;
    ApiFake::SetOuts(outs);
    ApiFake::SetResult("Cbau_GetCurSessionNum", 0);
    EXPECT_EQ(2u, s.sessionCurNum());
    // A failing GetUser gives none even though the outs still hold a user name.
    ApiFake::SetResult("Cbbs_Device_GetUser", 1);
    EXPECT_FALSE(s.userName());
    // Each unset text read earlier left its own error line.
    EXPECT_TRUE(log.Has("SA Streamer get username error, username is NULL"));
    EXPECT_TRUE(log.Has("SA Streamer get pwd error, pwd is NULL"));
    EXPECT_TRUE(log.Has("SA Streamer get devicename error, devicename is NULL"));
    // The login result is not the SDK's: outcomes come as login states.
    ApiFake::SetResult("Cbau_Start", 1);
    // login returns 0 even though Cbau_Start was made to fail with 1.
    EXPECT_EQ(0, s.login());
    EXPECT_EQ(0u, log.Count("pw-secret-77"));
}

TEST(StreamerObject, PreStartSettingsReachTheBaseWholeAndOnlyBeforeTheStart) {
    Started t(false);
    KivPreStartSettings set;
    set.deploy = stru_TRAS_DEPLOY_CFG{};
    std::strcpy(set.deploy->acLookupHost[0], "127.0.0.1");
    set.deploy->usLookupPort = 18080;
    set.deploy->ucUpnpEnable = 0;
    set.httpBodyKey = "body-key-secret";
    // The key holds a NUL byte, and the length 14 keeps all of it. The comparison below shows it
    // reaches the base whole, not cut at the NUL.
    set.cfgFileKey = std::string("cfg\0key-secret", 14);
    set.caFile = "/tmp/ca.pem";
    set.cloudSecretWord = "cloud-word";
    EXPECT_EQ(0, t.streamer->setPreStartSettings(set));
    ApiFake::PreStart got = ApiFake::LastPreStart();
    ASSERT_TRUE(got.called);
    EXPECT_EQ(set.cfgFileKey, got.cfgFileKey);
    EXPECT_EQ("body-key-secret", got.httpBodyKey);
    EXPECT_EQ("/tmp/ca.pem", got.caFile);
    EXPECT_EQ("cloud-word", got.cloudSecretWord);
    ASSERT_TRUE(got.hasDeploy);
    EXPECT_STREQ("127.0.0.1", got.deploy.acLookupHost[0]);
    EXPECT_EQ(18080, got.deploy.usLookupPort);
    EXPECT_EQ(0, got.deploy.ucUpnpEnable);

    // Empty fields keep the defaults: nothing is handed for them.
    ApiFake::Reset();
    // Empty settings hand null for each text and no deploy block.
    EXPECT_EQ(0, t.streamer->setPreStartSettings(KivPreStartSettings{}));
    got = ApiFake::LastPreStart();
    EXPECT_EQ("null", got.cfgFileKey);
    EXPECT_EQ("null", got.httpBodyKey);
    EXPECT_EQ("null", got.caFile);
    EXPECT_EQ("null", got.cloudSecretWord);
    EXPECT_FALSE(got.hasDeploy);
    ApiFake::SetResult("Cbbs_SetPreStartCfg", 2);   // a key of a bad length
    // A refusal by the base comes back as 1.
    EXPECT_EQ(1, t.streamer->setPreStartSettings(set));
    ApiFake::SetResult("Cbbs_SetPreStartCfg", 0);

    // After the start, the same settings are refused with 1, and no SDK call is made for them.
    ASSERT_EQ(0, t.streamer->setLoginInfoWithCompanyID("co-id", "co-key-secret", "app-id", "sym"));
    {
        CosLogCapture log;
        ApiFake::Reset();
        EXPECT_EQ(1, t.streamer->setPreStartSettings(set));
        EXPECT_TRUE(ApiFake::Calls().empty());
        EXPECT_TRUE(log.Has("setPreStartSettings refused"));
    }
    t.streamer.reset();
    std::string runLog = RunLogs(t.cache);
    // Logged before the run log existed, written once it did.
    EXPECT_NE(std::string::npos, runLog.find("SA Streamer setPreStartSettings deploy[1] caFile[/tmp/ca.pem] result[0]"));
    // "key-secret" also covers the part of the config key after the NUL byte.
    for (const char *secret : {"body-key-secret", "key-secret", "cloud-word", "co-key-secret"})
        EXPECT_EQ(std::string::npos, runLog.find(secret)) << secret;
}

TEST(StreamerObject, LogBridgeLevelsAndNullFormat) {
    Started t;
    LogTap tap;
    struct Row {
        int32_t level;
        const char *head;   // level and function part of the line
    };
    // Levels 1, 2 and 3 map to INFO, WARN and ERR, and a negative level also gives ERR. Level 0
    // gives DBG without the function part, which the check after the loop confirms by finding no
    // '['.
    const Row rows[] = {
        {1, "PID_APP INFO: [-[Kiv_Streamer logWithLogLevel:LogFormat:]:"},
        {2, "PID_APP WARN: [-[Kiv_Streamer logWithLogLevel:LogFormat:]:"},
        {3, "PID_APP ERR: [-[Kiv_Streamer logWithLogLevel:LogFormat:]:"},
        {-4, "PID_APP ERR: [-[Kiv_Streamer logWithLogLevel:LogFormat:]:"},
        {0, "PID_APP DBG:app line 0"},
    };
    for (const Row &r : rows) {
        t.streamer->logWithLogLevel(r.level, "app line %d %s", r.level, "x");
        LogTap::Line line = tap.Find("app line " + std::to_string(r.level) + " x");
        EXPECT_NE(std::string::npos, line.text.find(r.head)) << r.level << ": " << line.text;
    }
    EXPECT_EQ(std::string::npos, tap.Find("app line 0 x").text.find('['));
    size_t before = tap.Lines().size();
    // A null format writes no line at all.
    t.streamer->logWithLogLevel(1, nullptr);
    EXPECT_EQ(before, tap.Lines().size());
}

// The singleton: one object until destroy; destroy runs what was queued
// before it frees the object, then a new one can be made.
TEST(StreamerObject, DestroyRunsQueuedCallsBeforeTheObjectGoes) {
    ApiFake::Reset();
    Kiv_Streamer *s = Kiv_Streamer::defaultStreamer();
    EXPECT_EQ(s, Kiv_Streamer::defaultStreamer());
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    std::atomic<int> ran{0};
    // The first queued call blocks until the gate opens, so the 100 counters are all still queued
    // when destroy begins.
    s->notifyMsgToUser([open] { open.wait(); });
    for (int i = 0; i < 100; ++i) s->notifyMsgToUser([&ran] { ran.fetch_add(1); });
    // The gate opens from another thread while destroy is draining the queue. ran reaching 100
    // shows every queued call ran before the object went.
    std::thread opener([&gate] { gate.set_value(); });
    Kiv_Streamer::destroy();
    opener.join();
    EXPECT_EQ(100, ran.load());
    EXPECT_TRUE(CosSmokeThreadsGone({"dispatch_stream"}));
    // After destroy, defaultStreamer makes a fresh object, which is destroyed in turn so that no
    // other test inherits it.
    Kiv_Streamer *again = Kiv_Streamer::defaultStreamer();
    ASSERT_NE(nullptr, again);
    Kiv_Streamer::destroy();
}

}  // namespace
