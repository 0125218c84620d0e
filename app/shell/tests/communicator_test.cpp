// The server communicator against the object interface's business
// stand-ins and the real OS layer: the start on first and later launches,
// the credentials and the default name, the checked setters, and the
// viewers' custom commands (their replies read from the system log line
// that carries each one).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <vector>

#include "api_fakes.h"
#include "cos_test_dir.h"
#include "kiv_streamer.h"
#include "cos_test_file.h"
#include "main_queue.h"
#include "prefs_store.h"
#include "server_communicator.h"
#include "store_data_manager.h"
#include "sys_log_capture.h"
#include "zel_config_data.h"

namespace {

// Reports one camera with one 640x480 stream. The setters record each call as text such as
// "focus(12,479)" so that tests can compare strings.
class FakeVideo : public CommunicatorVideo {
public:
    int32_t cameraCount() const override { return 1; }
    int32_t streamCount(int32_t) const override { return 1; }
    bool isSupport720P() const override { return true; }
    std::pair<double, double> resolutionWithCamera(int32_t, int32_t) const override { return {640, 480}; }
    int32_t bitrateWithCamera(int32_t, int32_t) const override { return 500; }
    int32_t framerateWithCamera(int32_t, int32_t) const override { return 15; }
    int32_t keyFrameIntervalWithCamera(int32_t, int32_t) const override { return 30; }
    int32_t imageQualityWithCamera(int32_t, int32_t) const override { return 1; }
    bool setFocusWithX(int32_t x, int32_t y) override {
        calls.push_back("focus(" + std::to_string(x) + "," + std::to_string(y) + ")");
        return true;
    }
    void changeResolution(int32_t r) override { calls.push_back("resolution(" + std::to_string(r) + ")"); }
    void changeVideoQualityLevel(int32_t l) override { calls.push_back("quality(" + std::to_string(l) + ")"); }
    void brightnessAdjust(bool on) override { calls.push_back(std::string("night(") + (on ? "1" : "0") + ")"); }
    std::vector<std::string> calls;
};

class FakeStore : public CommunicatorStore {
public:
    // These values come back in the get replies: curresolution 4, videoqualitylevel 2 and
    // nightvisionconfig 1.
    int32_t curDefinition() const override { return 4; }
    int32_t curVideoQualityLevle() const override { return 2; }
    bool useBrightnessAdjust() const override { return true; }
};

class Observer : public ZelServerCommunicatorDelegate {
public:
    // Each notice is kept with a prefix, in the order it arrives, so one vector shows the order
    // across notice kinds.
    void cidUpdate(const std::string &cid) override { seen.push_back("cid:" + cid); }
    void deviceNameUpdate(const std::string &name) override { seen.push_back("name:" + name); }
    void updateServerStatus(int32_t s) override { seen.push_back("server:" + std::to_string(s)); }
    std::vector<std::string> seen;
};

// The battery value is read through the lambda at each request, so changing r.battery later
// changes the reply.
struct Rig {
    CosTestDir dir;
    MainQueue queue;
    FakeVideo video;
    FakeStore store;
    std::unique_ptr<Kiv_Streamer> streamer;
    std::unique_ptr<ZelServerCommunicator> comm;
    int32_t battery = 57;

    void Make() {
        // The communicator is given streamer.get(), so it is destroyed before the streamer it
        // points to is replaced.
        comm.reset();
        streamer = std::make_unique<Kiv_Streamer>();
        CommunicatorConfig c;
        c.appFolder = dir.Sub("Videos/camstreamer");
        c.appVersion = "1.0";
        c.companyId = "abcdef123456";
        c.companyKey = "1234567890123456789";
        c.mainQueue = &queue;
        c.streamer = streamer.get();
        c.video = &video;
        c.store = &store;
        // Captures this, so the Rig must outlive the communicator built here.
        c.batteryLevel = [this] { return battery; };
        comm = std::make_unique<ZelServerCommunicator>(c);
    }
    ~Rig() {
        // The communicator goes first, then the streamer it uses. The fake's call record and outs
        // are then reset so the next test starts clean.
        comm.reset();
        streamer.reset();
        ApiFake::Reset();
        ApiFake::SetOuts(ApiFake::Outs());
    }
};

std::vector<std::string> CallsStarting(const std::string &prefix) {
    std::vector<std::string> out;
    for (const auto &c : ApiFake::Calls())
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

TEST(Communicator, FirstAndLaterLaunchesMakeCredentialsOnlyWhenNeeded) {
    Rig r;
    SysLogCapture log;
    ApiFake::Reset();
    r.Make();
    EXPECT_TRUE(r.comm->isFirstLaunch());
    r.comm->start();
    EXPECT_EQ(1u, log.Count("app is first launch[1]"));
    struct stat st {};
    ASSERT_EQ(0, stat(r.dir.Sub("Videos/camstreamer/ZelConf").c_str(), &st));
    // The config folder is created with owner-only access, 0700.
    EXPECT_EQ(0700u, st.st_mode & 0777);
    EXPECT_EQ(r.dir.Sub("Videos/camstreamer/ZelConf/"), r.comm->getSDKConfigFilePath());
    EXPECT_EQ(r.dir.Sub("Videos/camstreamer/"), r.comm->getSDKRecordFilePath());
    EXPECT_EQ(r.dir.Sub("Videos/camstreamer/"), ZelConfigData::sharedZelConfigData().videoPath());
    // The settings before the start, the start with the folders and the
    // identity, the camera described (720p capable), then the login.
    std::vector<std::string> order;
    // Only the six named calls are kept, cut at '(' so that their arguments don't affect the order
    // check.
    for (const auto &c : ApiFake::Calls())
        for (const char *p : {"Cbbs_SetPreStartCfg", "Cbbs_SysInit", "Cbbs_Device_SetDefinition",
                              "Cbbs_Device_SetStreamCount", "Cbau_Start", "Cbbs_Device_SetUser"})
            if (c.rfind(p, 0) == 0) order.push_back(c.substr(0, c.find('(')));
    // The stream count is set before the definition, even though the filter list above names them
    // in the other order.
    EXPECT_EQ((std::vector<std::string>{"Cbbs_SetPreStartCfg", "Cbbs_SysInit", "Cbbs_Device_SetStreamCount",
                                        "Cbbs_Device_SetDefinition", "Cbau_Start", "Cbbs_Device_SetUser"}),
              order);
    // The expected arguments are the config folder, the record folder, the company id and key,
    // "18" and null. Both paths end in '/'.
    EXPECT_EQ(1u, CallsStarting("Cbbs_SysInit(0,\"" + r.dir.Sub("Videos/camstreamer/ZelConf/") + "\",\"" +
                                r.dir.Sub("Videos/camstreamer/") +
                                "\",\"abcdef123456\",\"1234567890123456789\",\"18\",null)")
                      .size());
    // With FakeVideo reporting 720p support, the definition sent is 5.
    EXPECT_EQ(1u, CallsStarting("Cbbs_Device_SetDefinition(0,5)").size());
    auto users = CallsStarting("Cbbs_Device_SetUser(");
    ASSERT_EQ(1u, users.size());
    std::smatch m;
    // The generated user is "user" followed by three digits, and the password is six digits.
    ASSERT_TRUE(std::regex_match(users[0], m, std::regex(R"re(Cbbs_Device_SetUser\("(user\d{3})","(\d{6})"\))re")));
    const std::string pwd = m[2];
    EXPECT_EQ(m[1].str(), ZelConfigData::sharedZelConfigData().userName());
    EXPECT_EQ(pwd, ZelConfigData::sharedZelConfigData().password());
    // Neither the generated password nor the company key may appear in any log line.
    for (const auto &line : log.Lines()) EXPECT_EQ(std::string::npos, line.find(pwd)) << line;
    for (const auto &line : log.Lines())
        EXPECT_EQ(std::string::npos, line.find("1234567890123456789")) << line;
    r.comm->stop();

    // A later launch keeps the SDK's credentials; an empty password is made anew.
    for (const char *stored : {"654321", ""}) {
        ApiFake::Reset();
        // The outs set here are what the fake SDK reports as the credentials it already holds.
        ApiFake::Outs outs;
        outs.user = "user042";
        outs.pwd = stored;
        ApiFake::SetOuts(outs);
        log.Clear();
        r.Make();
        EXPECT_FALSE(r.comm->isFirstLaunch());
        r.comm->start();
        EXPECT_EQ(1u, log.Count("app is first launch[0]"));
        EXPECT_EQ(std::string(stored).empty() ? 1u : 0u, CallsStarting("Cbbs_Device_SetUser(").size()) << stored;
        r.comm->stop();
    }
}

TEST(Communicator, DefaultNameComesWithTheFirstNonZeroCidOfAFirstLaunch) {
    Rig r;
    ApiFake::Reset();
    r.Make();
    Observer o;
    r.comm->addObserver(&o);
    r.comm->start();
    ASSERT_TRUE(r.comm->firstLaunchPending());
    r.comm->onUpdateCID(0);
    // Observer notices pass through the queue and are seen only after runPending.
    r.queue.runPending();
    // A CID of 0 leaves the first launch pending and sends no name.
    EXPECT_TRUE(r.comm->firstLaunchPending());
    EXPECT_TRUE(CallsStarting("Cbbs_Device_SetName(").empty());
    // A CID of 7000001 followed by a login settles the first launch. The queued notices then
    // arrive as cid, server status and finally the name "Mac0001".
    r.comm->onUpdateCID(7000001);
    r.comm->onLoginResultWithLoginState(2, 100, 0);
    r.queue.runPending();
    EXPECT_FALSE(r.comm->firstLaunchPending());
    EXPECT_EQ((std::vector<std::string>{"Cbbs_Device_SetName(\"Mac0001\")"}), CallsStarting("Cbbs_Device_SetName("));
    EXPECT_EQ("Mac0001", ZelConfigData::sharedZelConfigData().ZELName());
    EXPECT_EQ("7000001", ZelConfigData::sharedZelConfigData().CIDNumber());
    EXPECT_EQ((std::vector<std::string>{"cid:0", "cid:7000001", "server:2", "name:Mac0001"}), o.seen);
    EXPECT_EQ(2, r.comm->getServerStatus());
    // Named once: a later CID leaves the name alone.
    r.comm->onUpdateCID(7000002);
    r.queue.runPending();
    EXPECT_EQ(1u, CallsStarting("Cbbs_Device_SetName(").size());
    r.comm->stop();
}

TEST(Communicator, SetZelNameRefusesWhatWouldBreakThePairingText) {
    Rig r;
    r.Make();
    struct Case {
        const char *name, *user, *pwd;
        // ok tells whether setZelName takes the case. An empty user or password, '&' or '=' in the
        // user or password, non-ASCII bytes or a tab are refused. A space in the user and '&' in
        // the name are accepted.
        bool ok;
    } cases[] = {
        {"Den", "", "123456", false},      {"Den", "user001", "", false},
        {"Den", "a&b", "123456", false},    {"Den", "user001", "1=2", false}, {"Den", "us er", "123456", true},
        {"D&n", "user001", "123456", true}, {"Den", "user001", "p\xc3\xa9", false}, {"Den", "user001", "p\tw", false},
    };
    for (const auto &c : cases) {
        ApiFake::Reset();
        std::string error;
        EXPECT_EQ(c.ok, r.comm->setZelName(c.name, c.user, c.pwd, &error)) << c.user << " " << c.pwd;
        EXPECT_EQ(c.ok, error.empty());
        // A success makes exactly two fake SDK calls, and a refusal makes none.
        EXPECT_EQ(c.ok ? 2u : 0u, ApiFake::Calls().size());
    }
    ASSERT_TRUE(r.comm->setZelName("Den", "user001", "123456", nullptr));
    EXPECT_EQ("Den", ZelConfigData::sharedZelConfigData().ZELName());
    EXPECT_EQ("user001", ZelConfigData::sharedZelConfigData().userName());
    EXPECT_EQ("123456", ZelConfigData::sharedZelConfigData().password());
    // The test expects the SDK record path to stay at the app folder after this call.
    r.comm->setRecordPath("/elsewhere");
    EXPECT_EQ(r.dir.Sub("Videos/camstreamer/"), r.comm->getSDKRecordFilePath());
}

// The reply line for one request, or "" when none was sent.
std::string ReplyTo(Rig &r, SysLogCapture &log, const std::string &request) {
    // The log is cleared first, so only the lines for this request are searched.
    log.Clear();
    r.comm->onRecvData(reinterpret_cast<const uint8_t *>(request.data()), request.size(), 42);
    for (const auto &line : log.Lines()) {
        const auto at = line.find("send rsp[");
        if (at != std::string::npos) {
            const auto end = line.rfind("] to CID[42]");
            // The offset 9 is the length of "send rsp[". The text up to "] to CID[42]" is the
            // reply, taken from the first such line.
            return line.substr(at + 9, end - at - 9);
        }
    }
    return "";
}

TEST(Communicator, CustomCommandsAreAnsweredOrDropped) {
    Rig r;
    SysLogCapture log;
    r.Make();
    struct Case {
        // When reply is empty, video is a log line expected exactly once, or no check at all if it
        // too is empty. Otherwise video is the single expected FakeVideo call.
        std::string request, reply, video;
    } cases[] = {
        {R"({"msgname":"getCurResolutionReq","requestid":7})",
         R"({"msgname":"getCurResolutionRsp","requestid":7,"param":{"status":0,"curresolutionset":[{"cameraindex":0,"curresolution":4}]}})",
         ""},
        {R"({"msgname":"getVideoQualityLevelReq","requestid":"abc"})",
         R"({"msgname":"getVideoQualityLevelRsp","requestid":"abc","param":{"status":0,"videoqualitylevelset":[{"cameraindex":0,"videoqualitylevel":2}]}})",
         ""},
        {R"({"msgname":"getNightVisionConfigReq","requestid":{"a":[1,true]}})",
         R"({"msgname":"getNightVisionConfigRsp","requestid":{"a":[1,true]},"param":{"status":0,"nightvisionconfigset":[{"cameraindex":0,"nightvisionconfig":1}]}})",
         ""},
        {R"({"msgname":"getBatteryLevelReq","requestid":null})",
         R"({"msgname":"getBatteryLevelRsp","requestid":null,"param":{"status":0,"batterylevel":57}})", ""},
        {R"({"msgname":"setFocusReq","requestid":1,"focusPointX":"12","focusPointY":479})",
         R"({"msgname":"setFocusRsp","requestid":1,"param":{"status":0}})", "focus(12,479)"},
        {R"({"msgname":"setFocusReq","requestid":1,"param":{"focusPointX":5,"focusPointY":6}})",
         R"({"msgname":"setFocusRsp","requestid":1,"param":{"status":0}})", "focus(0,0)"},
        {R"({"msgname":"setCurResolutionReq","requestid":2,"param":{"curresolutionset":[{"curresolution":1},{"curresolution":4}]}})",
         R"({"msgname":"setCurResolutionRsp","requestid":2,"param":{"status":0}})", "resolution(1)"},
        {R"({"msgname":"setCurResolutionReq","requestid":2,"param":{"curresolutionset":[{"curresolution":-7}]}})",
         R"({"msgname":"setCurResolutionRsp","requestid":2,"param":{"status":-1}})", ""},
        {R"({"msgname":"setVideoQualityLevelReq","requestid":3,"param":{"videoqualitylevelset":[{"videoqualitylevel":99}]}})",
         R"({"msgname":"setVideoQualityLevelRsp","requestid":3,"param":{"status":-1}})", ""},
        {R"({"msgname":"setNightVisionConfigReq","requestid":4,"param":{"nightvisionconfigset":[{"nightvisionconfig":true}]}})",
         R"({"msgname":"setNightVisionConfigRsp","requestid":4,"param":{"status":0}})", "night(1)"},
        {R"({"msgname":"setNightVisionConfigReq","requestid":4,"param":{"nightvisionconfigset":[{"nightvisionconfig":"0"}]}})",
         R"({"msgname":"setNightVisionConfigRsp","requestid":4,"param":{"status":0}})", "night(0)"},
        {R"({"msgname":"setNightVisionConfigReq","requestid":4,"param":{"nightvisionconfigset":[{"nightvisionconfig":5}]}})",
         R"({"msgname":"setNightVisionConfigRsp","requestid":4,"param":{"status":-1}})", ""},
        // Dropped without a reply, each with its line.
        {"\xff\xfe{}", "", "recv customer data error "},
        {R"({"msgname":)", "", "json parse errork"},
        {R"([1,2])", "", ""},
        {R"({"requestid":1})", "", "customerdata is not include msgname"},
        {R"({"msgname":"rebootReq"})", "", "recv not handle customer data"},
        {R"({"msgname":"setCurResolutionReq","requestid":2})", "", "handleSetCurResolutionCmd parse param error"},
        {R"({"msgname":"setCurResolutionReq","param":{"curresolutionset":[]}})", "",
         "handleSetCurResolutionCmd parse curresolutionset error"},
        {R"({"msgname":"setVideoQualityLevelReq","param":{"videoqualitylevelset":[{}]}})", "",
         "handleSetVideoQualityLevelCmd parse videoqualitylevel error"},
        {R"({"msgname":"setNightVisionConfigReq","param":{"nightvisionconfigset":[{}]}})", "",
         "handleSetNightVisionConfigCmd parse nightvisionconfig error"},
    };
    for (const auto &c : cases) {
        r.video.calls.clear();
        EXPECT_EQ(c.reply, ReplyTo(r, log, c.request)) << c.request;
        if (c.reply.empty()) {
            if (!c.video.empty()) {
                EXPECT_EQ(1u, log.Count(c.video)) << c.request;
            }
            // A dropped request must not reach the video port.
            EXPECT_TRUE(r.video.calls.empty());
        } else {
            EXPECT_EQ(c.video.empty() ? std::vector<std::string>{} : std::vector<std::string>{c.video},
                      r.video.calls)
                << c.request;
        }
    }
    // With a battery level of 0, the request is answered with status -1.
    r.battery = 0;
    EXPECT_EQ(R"({"msgname":"getBatteryLevelRsp","requestid":1,"param":{"status":-1}})",
              ReplyTo(r, log, R"({"msgname":"getBatteryLevelReq","requestid":1})"));
    // A long request is logged by its head only.
    const std::string longReq = R"({"msgname":"x","pad":")" + std::string(1000, 'a') + "\"}";
    ReplyTo(r, log, longReq);
    EXPECT_EQ(0u, log.Count(std::string(300, 'a')));
    EXPECT_EQ(1u, log.Count(std::string(200, 'a')));
}

// A video port that stores what it applies, as the video manager does, so
// that a value taken shows in the preferences file.
class StoringVideo : public FakeVideo {
public:
    // Only the three setters are overridden, and they don't record into calls. So for those
    // commands the empty-calls check below is met anyway, and only the preferences file shows a
    // change. setFocus still records.
    explicit StoringVideo(StoreDataManager &s) : s_(s) {}
    void changeResolution(int32_t r) override { s_.setCurDefinition(r); }
    void changeVideoQualityLevel(int32_t l) override { s_.setCurVideoQualityLevle(l); }
    void brightnessAdjust(bool on) override { s_.setUseBrightnessAdjust(on); }

private:
    StoreDataManager &s_;
};

TEST(Communicator, EveryValueOutsideItsCommandsDomainIsRefusedAndChangesNothing) {
    Rig r;
    SysLogCapture log;
    PrefsStore prefs(r.dir.Sub("conf/preferences.json"));
    StoreDataManager store(prefs);
    store.setCurDefinition(4);
    store.setCurVideoQualityLevle(2);
    store.setUseBrightnessAdjust(true);
    StoringVideo video(store);
    const auto storePort = CommunicatorStoreOf(store);
    // The communicator is built here instead of through Make, so that it uses StoringVideo and the
    // real store.
    r.streamer = std::make_unique<Kiv_Streamer>();
    CommunicatorConfig c;
    c.appFolder = r.dir.Sub("Videos/camstreamer");
    c.mainQueue = &r.queue;
    c.streamer = r.streamer.get();
    c.video = &video;
    c.store = storePort.get();
    r.comm = std::make_unique<ZelServerCommunicator>(c);

    // For example, v = "2" for resolution gives
    // {"msgname":"setCurResolutionReq","requestid":9,"param":{"curresolutionset":[{"curresolution":2}]}}.
    const auto set = [](const char *msg, const char *setKey, const char *key, const std::string &v) {
        return std::string(R"({"msgname":")") + msg + R"(","requestid":9,"param":{")" + setKey + R"(":[{")" + key +
               R"(":)" + v + "}]}}";
    };
    // Every command must refuse each of these values: fractions, a negative number, a huge number,
    // 4294967297 (which is 1 if truncated to 32 bits), strings, null, an array and an object.
    const std::vector<std::string> everywhere = {"1.5", "0.5", "-1", "1e300", "4294967297", "\"x\"", "\"1.5\"",
                                                 "\"\"", "null", "[1]", "{\"a\":1}"};
    struct Command {
        std::function<std::string(const std::string &)> request;
        std::string reply;
        // These are values refused only by that command. Resolution refuses 2, 0, "4" and true but
        // takes 1.0. Quality refuses 3 but takes 0. Night vision refuses "2" and " 1" but takes
        // "0". Focus refuses x of 640 and y of 480, the edges of FakeVideo's 640x480.
        std::vector<std::string> alsoOutside;
    } commands[] = {
        {[&](const std::string &v) { return set("setCurResolutionReq", "curresolutionset", "curresolution", v); },
         "setCurResolutionRsp", {"2", "0", "\"4\"", "true"}},
        {[&](const std::string &v) {
             return set("setVideoQualityLevelReq", "videoqualitylevelset", "videoqualitylevel", v);
         },
         "setVideoQualityLevelRsp", {"3", "\"1\"", "false"}},
        {[&](const std::string &v) {
             return set("setNightVisionConfigReq", "nightvisionconfigset", "nightvisionconfig", v);
         },
         "setNightVisionConfigRsp", {"2", "\"2\"", "\"true\"", "\" 1\""}},
        {[](const std::string &v) { return R"({"msgname":"setFocusReq","requestid":9,"focusPointX":)" + v + "}"; },
         "setFocusRsp", {"640", "\"640\"", "true", "\"+3\""}},
        {[](const std::string &v) {
             return R"({"msgname":"setFocusReq","requestid":9,"focusPointX":3,"focusPointY":)" + v + "}";
         },
         "setFocusRsp", {"480", "100000"}},
    };
    const std::string file = r.dir.Sub("conf/preferences.json");
    // This is the file as written by the three setters above, and every refusal must leave it byte
    // for byte the same.
    const std::string before = CosReadFile(file);
    ASSERT_NE("", before);
    for (const Command &cmd : commands) {
        std::vector<std::string> values = everywhere;
        values.insert(values.end(), cmd.alsoOutside.begin(), cmd.alsoOutside.end());
        for (const std::string &v : values) {
            const std::string request = cmd.request(v);
            video.calls.clear();
            EXPECT_EQ(R"({"msgname":")" + cmd.reply + R"(","requestid":9,"param":{"status":-1}})",
                      ReplyTo(r, log, request))
                << request;
            EXPECT_TRUE(video.calls.empty()) << request;
            EXPECT_EQ(before, CosReadFile(file)) << request;
        }
    }
    EXPECT_EQ(4, store.curDefinition());
    EXPECT_EQ(2, store.curVideoQualityLevle());
    EXPECT_TRUE(store.useBrightnessAdjust());
    // Values inside their domains are taken (and would show in the file).
    for (const std::string &ok : {set("setCurResolutionReq", "curresolutionset", "curresolution", "1.0"),
                                  set("setVideoQualityLevelReq", "videoqualitylevelset", "videoqualitylevel", "0"),
                                  set("setNightVisionConfigReq", "nightvisionconfigset", "nightvisionconfig", "\"0\"")})
        EXPECT_NE(std::string::npos, ReplyTo(r, log, ok).find("\"status\":0")) << ok;
    // Values inside their domains are applied: 1.0 becomes definition 1, 0 becomes quality 0, and
    // "0" turns brightness adjustment off.
    EXPECT_EQ(1, store.curDefinition());
    EXPECT_EQ(0, store.curVideoQualityLevle());
    EXPECT_FALSE(store.useBrightnessAdjust());
    EXPECT_NE(before, CosReadFile(file));
}

// The longest run of `c` in the text.
size_t LongestRun(const std::string &text, char c) {
    size_t best = 0, run = 0;
    for (char x : text) {
        // Any other character resets the run. For "qqaqqq" with 'q', the result is 3.
        run = x == c ? run + 1 : 0;
        best = std::max(best, run);
    }
    return best;
}

TEST(Communicator, NoLogLineCarriesMoreThan256CharactersOfWhatAViewerSent) {
    Rig r;
    SysLogCapture log;
    r.Make();
    ApiFake::Reset();
    // The 3900-character id is far longer than the 256 characters the log may carry of it.
    const std::string id(3900, 'q');
    const std::string request = R"({"msgname":"getVideoQualityLevelReq","requestid":")" + id + "\"}";
    r.comm->onRecvData(reinterpret_cast<const uint8_t *>(request.data()), request.size(), 42);
    ASSERT_EQ(1u, log.Count("send rsp[")) << "no reply";
    for (const auto &line : log.Lines()) EXPECT_LE(LongestRun(line, 'q'), 256u) << line.size();
    // The reply itself carries the whole id back.
    const auto sent = ApiFake::Calls();
    ASSERT_EQ(1u, sent.size());
    // The number after the last comma of the single fake send call is read as the reply's length.
    // It must exceed the id, so the reply is not cut.
    const size_t n = std::stoul(sent[0].substr(sent[0].rfind(',') + 1));
    EXPECT_GT(n, id.size());

    // Control bytes of a request are shown escaped, never raw.
    log.Clear();
    // The request carries raw ESC and BEL bytes. The log must show them as the text \x1b and \x07.
    const std::string raw = "{\"msgname\":\"x\x1b[2J\",\"requestid\":\"\x07\"}";
    r.comm->onRecvData(reinterpret_cast<const uint8_t *>(raw.data()), raw.size(), 42);
    EXPECT_EQ(1u, log.Count("customer data [{\"msgname\":\"x\\x1b[2J\",\"requestid\":\"\\x07\"}]"));
    for (const auto &line : log.Lines()) {
        EXPECT_EQ(std::string::npos, line.find('\x1b')) << line;
        EXPECT_EQ(std::string::npos, line.find('\x07')) << line;
    }

    // A device name the server hands on (a viewer may have chosen it) is
    // shown the same way.
    log.Clear();
    // A name from the server gets the same escaping, and its 400-character tail is cut to at most
    // 256 characters in the log.
    r.comm->onDeviceNameChange(("cam\x1b]0;pwned\x07" + std::string(400, 'q')).c_str());
    ASSERT_EQ(1u, log.Count("onDeviceNameChange [cam\\x1b]0;pwned\\x07qqq")) << log.Lines().size();
    for (const auto &line : log.Lines()) {
        EXPECT_EQ(std::string::npos, line.find('\x1b')) << line;
        EXPECT_LE(LongestRun(line, 'q'), 256u) << line;
    }
}

TEST(Communicator, QualityChangeAsksTheEncodersToRetuneTwoSecondsLater) {
    Rig r;
    SysLogCapture log;
    r.Make();
    ReplyTo(r, log, R"({"msgname":"setVideoQualityLevelReq","requestid":3,"param":{"videoqualitylevelset":[{"videoqualitylevel":0}]}})");
    EXPECT_EQ(std::vector<std::string>{"quality(0)"}, r.video.calls);
    // The reply takes effect at once, but the retune flag stays clear. Only one timer is pending
    // after the queue runs.
    r.queue.runPending();
    EXPECT_FALSE(r.comm->encoderNeedAdjustParam());
    EXPECT_EQ(1u, r.queue.pendingTimers());
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!r.comm->encoderNeedAdjustParam() && std::chrono::steady_clock::now() < until) {
        r.queue.runPending();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // takeEncoderNeedAdjustParam returns the set flag and clears it.
    EXPECT_TRUE(r.comm->takeEncoderNeedAdjustParam());
    EXPECT_FALSE(r.comm->encoderNeedAdjustParam());
}

TEST(Communicator, BatteryLevelFromAPowerSupplyTree) {
    CosTestDir dir;
    const auto write = [&](const std::string &rel, const std::string &text) {
        std::filesystem::create_directories(std::filesystem::path(dir.Sub(rel)).parent_path());
        std::ofstream(dir.Sub(rel)) << text << "\n";
    };
    // A missing tree, or one with only a Mains supply, gives -1.
    EXPECT_EQ(-1, Communicator_BatteryLevelFrom(dir.Sub("none")));
    write("ps/AC/type", "Mains");
    EXPECT_EQ(-1, Communicator_BatteryLevelFrom(dir.Sub("ps")));
    write("ps/BAT0/type", "Battery");
    write("ps/BAT0/capacity", "57");
    EXPECT_EQ(57, Communicator_BatteryLevelFrom(dir.Sub("ps")));
    // When energy files are present they take precedence over capacity, and energy_full of 0 gives
    // -1. With 5 and 8, 5 / 8 = 62.5 is cut to 62.
    write("ps/BAT0/energy_now", "5");
    write("ps/BAT0/energy_full", "0");
    EXPECT_EQ(-1, Communicator_BatteryLevelFrom(dir.Sub("ps")));
    write("ps/BAT0/energy_full", "8");
    EXPECT_EQ(62, Communicator_BatteryLevelFrom(dir.Sub("ps")));
}

}  // namespace
