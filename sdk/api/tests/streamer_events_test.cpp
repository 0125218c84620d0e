// Module messages to the object interface, handled by the streamer object:
// a routing table over every source (handled and unhandled ids, results,
// the delegate calls and where they run: "C" on the handling thread itself,
// "Q" on the callback queue), the answers to viewers' commands at the
// command module's stand-in, get-time under set zones, and custom data that
// outlives the sender's buffer.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "cos_log_capture.h"
#include "cos_platform.h"
#include "cos_slot.h"
#include "streamer_test_support.h"

namespace {

using namespace streamer_test;

// The peer and message ids sit above 32 bits (2^32 + 5 = 4294967301 and 2^32 + 9 = 4294967305), so
// any expected string built from them only matches if the full 64-bit values travel through the
// streamer into delegate calls and answers.
constexpr uint64_t kPeer = 0x100000000ULL + 5;
constexpr uint64_t kMsgId = 0x200000000ULL + 9;

// Calls with "@C" for the handling thread and "@Q" for the callback queue.
std::vector<std::string> Placed(const std::vector<std::string> &calls) {
    std::vector<std::string> out;
    for (const auto &c : calls) {
        size_t at = c.rfind('@');
        out.push_back(c.substr(0, at) + (c.substr(at + 1) == "dispatch_stream" ? "@Q" : "@C"));
    }
    return out;
}

// rfind from position 0 works as a starts-with test. Both Cbcd_SubmitResult and
// Cbcd_SubmitLocalTime count as answers, and every other fake call is left out.
std::vector<std::string> Answers() {
    std::vector<std::string> out;
    for (const auto &c : ApiFake::Calls())
        if (c.rfind("Cbcd_Submit", 0) == 0) out.push_back(c);
    return out;
}

// Builds the expected result answer. For example, Answer(110, 0) gives
// "Cbcd_SubmitResult(4294967301,4294967305,110,0)": peer, message id, command type, code.
std::string Answer(uint32_t type, int32_t code) {
    return "Cbcd_SubmitResult(" + std::to_string(kPeer) + "," + std::to_string(kMsgId) + "," + std::to_string(type) +
           "," + std::to_string(code) + ")";
}

// Each test gets a started streamer with an App attached as its delegate. The SDK records that the
// fake returns are filled in here once and handed back again before every message.
class StreamerEvents : public ::testing::Test {
protected:
    void SetUp() override {
        app_.AttachTo(*t_.streamer);
        auth_ = {};
        auth_.llidCid = 77;
        auth_.pucUserName = "admin";
        auth_.pucPassword = "pw";
        dev_ = {};
        dev_.pucDeviceName = "Office";
        service_ = {};
        service_.stEmail.uiFlag = 0x101;   // the low byte decides: on
        service_.stEmail.pucEmail = "a@b.example";
        service_.stPush.uiFlag = 0x100;    // low byte 0: off
        charge_ = {};
        charge_.flag = -1;
        times_ = {};
        times_.uiCount = 2;
        // Routing row "timing schedules" expects these two entries as {0,1,3600,7200,31,0} and
        // {1,0,0,86399,96,0}. The table index comes first, and the day masks 0x1F and 0x60 print
        // as 31 and 96.
        times_.astSchedules[0] = {1, 0x1F, 3600, 7200, 0};
        times_.astSchedules[1] = {0, 0x60, 0, 86399, 0};
        alarms_ = {};
        alarms_.uiCount = 1;
        // Expected as {0,1,60,120,127,35}: index 0, then the fields, with 0x7F printed as 127.
        alarms_.astSchedules[0] = {1, 0x7F, 60, 120, 35};
        ApiFake::Outs outs;
        outs.authInf = &auth_;
        outs.deviceInf = &dev_;
        outs.service = &service_;
        outs.charge = &charge_;
        outs.timeSchedules = &times_;
        outs.alarmSchedules = &alarms_;
        outs.symbol = "sym-1";
        ApiFake::SetOuts(outs);
        // A copy is kept because Run resets the fake before every message and must install the
        // same records again.
        outs_ = outs;
    }

    // Delivers the message on this thread, waits for what it queued, and
    // returns the result; the calls it made are in app_.
    uint32_t Run(Msg &m) {
        // The reset clears calls and preset results left by the previous row. The outs are set
        // again at once, so the handler still finds the fixture's records.
        ApiFake::Reset();
        ApiFake::SetOuts(outs_);
        // Drops delegate calls left from setup or from an earlier row, so the caller's Take sees
        // only this message's calls.
        app_.Take();
        uint32_t r = m.Deliver(*t_.streamer);
        // Waits until the callback queue has run what this message queued. A queue that never
        // drains fails the test instead of leaving "@Q" calls missing.
        EXPECT_TRUE(Flush(*t_.streamer));
        return r;
    }

    Started t_;
    App app_;
    ApiFake::Outs outs_;
    stru_CBBS_NTY_AUTHINF auth_;
    stru_CBBS_NTY_DEVICEINF dev_;
    stru_CBBS_NTY_SERVICE service_;
    stru_MECF_CHARGE_INF charge_;
    stru_CBRD_TIMERECORDINFO times_;
    stru_CBDT_ALARMRECORDINFO alarms_;
};

// One routing case: source module and message id, a function that adds the keys, the handler's
// expected result, the delegate calls with their place, and the expected answers.
struct Row {
    const char *what;
    uint32_t src, id;
    std::function<void(Msg &)> keys;
    uint32_t result;
    std::vector<std::string> calls;
    std::vector<std::string> answers;
};

// Every command message carries the peer in key 0 and the message id in key 2. Answers echo both,
// so rows that expect an answer must be built through Cmd.
Msg &Cmd(Msg &m) { return m.XXL(0, kPeer).XXL(2, kMsgId); }

TEST_F(StreamerEvents, RoutingTable) {
    const std::vector<Row> rows = {
        // base module: configuration changes of the own device (no key id)
        {"own account record", 0, 1, [](Msg &m) { m.UI(1, 0); }, 0,
         {"onUpdateCID(77)@C", "onUpdateUserName(\"admin\",\"pw\")@C"}, {}},
        {"peer's account record", 0, 1, [](Msg &m) { m.XXL(0, 5).UI(1, 0); }, 0, {}, {}},
        {"device record", 0, 1, [](Msg &m) { m.UI(1, 2); }, 0, {"onDeviceNameChange(\"Office\")@C"}, {}},
        {"services", 0, 1, [](Msg &m) { m.UI(1, 3); }, 0,
         {"onEmailSettings(0,1,\"a@b.example\")@Q", "onPushSetting(0,0)@Q"}, {}},
        {"symbol", 0, 1, [](Msg &m) { m.UI(1, 4); }, 0, {"onUpdateSymbol(\"sym-1\")@C"}, {}},
        {"value-added service, negative flag", 0, 1, [](Msg &m) { m.UI(1, 8); }, 0,
         {"onValueAddedServiceStateChange(0)@C"}, {}},
        {"abilities", 0, 1, [](Msg &m) { m.UI(1, 1); }, 0, {}, {}},
        {"support list", 0, 1, [](Msg &m) { m.UI(1, 7); }, 0, {}, {}},
        {"configuration error", 0, 2, [](Msg &) {}, 0, {}, {}},
        // account module
        {"step 5 online", 15, 0, [](Msg &m) { m.UI(0, 5).UI(3, 0); }, 0,
         {"onLoginResult(2,0,0)@Q", "onAuthResult(5,0)@Q"}, {}},
        {"step 10 failed, code 7", 15, 0, [](Msg &m) { m.UI(0, 10).UI(3, 7); }, 0,
         {"onLoginResult(3,0,13)@Q", "onAuthResult(10,7)@Q"}, {}},
        {"step 11", 15, 0, [](Msg &m) { m.UI(0, 11).UI(3, 0); }, 0,
         {"onLoginResult(3,0,0)@Q", "onAuthResult(11,0)@Q"}, {}},
        {"step 4 connecting", 15, 0, [](Msg &m) { m.UI(0, 4).UI(3, 0); }, 0,
         {"onLoginResult(1,0,0)@Q", "onAuthResult(4,0)@Q"}, {}},
        {"presence 2", 15, 1, [](Msg &m) { m.XXL(4, 9).UI(1, 2).UI(3, 0); }, 0,
         {"onRemoteViewer(9,2,0)@Q", "onSession(9,1)@Q"}, {}},
        {"presence 3", 15, 1, [](Msg &m) { m.XXL(4, 9).UI(1, 3).UI(3, 0); }, 0,
         {"onRemoteViewer(9,3,0)@Q", "onSession(9,2)@Q"}, {}},
        {"presence 4", 15, 1, [](Msg &m) { m.XXL(4, 9).UI(1, 4).UI(3, 1); }, 0,
         {"onRemoteViewer(9,4,1)@Q", "onSession(9,3)@Q"}, {}},
        {"presence -1", 15, 1, [](Msg &m) { m.XXL(4, 9).UI(1, UINT32_MAX).UI(3, 0); }, 0,
         {"onRemoteViewer(9,-1,0)@Q", "onSession(9,3)@Q"}, {}},
        {"account 5", 15, 5, [](Msg &) {}, 0, {}, {}},
        // command module
        {"user info", 6, 0, [](Msg &m) { Cmd(m).UI(1, 0).Str(200, "v").Str(201, "w"); }, 0,
         {"onUpdateUserName(\"v\",\"w\")@Q"}, {}},
        {"user info without password", 6, 0, [](Msg &m) { Cmd(m).UI(1, 0).Str(200, "v"); }, 2, {}, {}},
        {"user info without name", 6, 0, [](Msg &m) { Cmd(m).UI(1, 0).Str(201, "w"); }, 2, {}, {}},
        {"key frame", 6, 10, [](Msg &m) { Cmd(m).UI(1, 10).UI(100, 1).UI(101, 0); }, 0,
         {"onKeyFrameRequired(1,0)@Q"}, {}},
        {"stream quality", 6, 110,
         [](Msg &m) {
             // Keys 300–303 hold 15, 512, 3 and 30. The delegate receives them as
             // (512,15,3,30,0,1): key 301 first, then 300, 302 and 303, followed by keys 100 and
             // 101.
             Cmd(m).UI(1, 110).UI(100, 0).UI(101, 1).UI(300, 15).UI(301, 512).UI(302, 3).UI(303, 30);
         },
         0, {"onAdjustVideoBitrate(512,15,3,30,0,1)@Q"}, {Answer(110, 0)}},
        {"set time", 6, 120, [](Msg &m) { Cmd(m).UI(1, 120); }, 0, {}, {Answer(120, 30001)}},
        {"camera rotation", 6, 145, [](Msg &m) { Cmd(m).UI(1, 145); }, 0, {}, {Answer(145, 30001)}},
        {"storage card info", 6, 160, [](Msg &m) { Cmd(m).UI(1, 160); }, 0, {}, {Answer(160, 30001)}},
        {"storage card format", 6, 170, [](Msg &m) { Cmd(m).UI(1, 170); }, 0, {}, {Answer(170, 30001)}},
        {"wifi", 6, 180, [](Msg &m) { Cmd(m).UI(1, 180); }, 0, {}, {Answer(180, 30001)}},
        {"wifi status", 6, 190, [](Msg &m) { Cmd(m).UI(1, 190); }, 0, {}, {Answer(190, 30001)}},
        {"colour mode", 6, 230, [](Msg &m) { Cmd(m).UI(1, 230); }, 0, {}, {Answer(230, 30001)}},
        {"switch camera", 6, 140, [](Msg &m) { Cmd(m).UI(1, 140); }, 0,
         {"onSwitchCamera(" + std::to_string(kPeer) + ",0)@Q"}, {Answer(140, 0)}},
        {"torch", 6, 150, [](Msg &m) { Cmd(m).UI(1, 150); }, 0, {"onSwitchTorch(" + std::to_string(kPeer) + ",0)@Q"},
         {Answer(150, 0)}},
        {"ptz", 6, 220,
         [](Msg &m) {
             // -5 is stored as the unsigned 4294967291. The expected onPtz argument of -5 shows
             // the handler reads it back as signed.
             Cmd(m).UI(1, 220).UI(100, 0).UI(800, 2).UI(801, static_cast<uint32_t>(-5)).UI(802, 7).UI(803, 0);
         },
         0, {"onPtz(" + std::to_string(kPeer) + ",0,2,-5,7,0)@Q"}, {Answer(220, 0)}},
        {"command 999", 6, 999, [](Msg &m) { Cmd(m).UI(1, 999); }, 0, {}, {}},
        // detection module
        {"sensor name", 7, 0, [](Msg &m) { m.UI(0, 1).UI(1, 0).Str(3, "door"); }, 0, {}, {}},
        {"sensor name missing", 7, 0, [](Msg &m) { m.UI(0, 1).UI(1, 0); }, 2, {}, {}},
        {"sensor schedules", 7, 1, [](Msg &m) { m.UI(0, 1); }, 0, {}, {}},
        {"alarm notice", 7, 2, [](Msg &m) { m.UI(0, 1).UI(1, 0).UI(10, 1); }, 0, {"onMotionDetectAlarmOut(0)@Q"}, {}},
        {"alarm notice type 5", 7, 2, [](Msg &m) { m.UI(0, 5).UI(1, 0).UI(10, 1); }, 1, {}, {}},
        {"alarm started", 7, 3, [](Msg &m) { m.UI(0, 1).UI(1, 0).UI(9, 1); }, 0, {"onMotionDetectStart()@Q"}, {}},
        {"alarm stopped", 7, 3, [](Msg &m) { m.UI(0, 1).UI(1, 0).UI(9, 2); }, 0, {"onMotionDetectStop()@Q"}, {}},
        {"alarm status 3", 7, 3, [](Msg &m) { m.UI(0, 1).UI(1, 0).UI(9, 3); }, 0, {}, {}},
        {"alarm action type 5", 7, 3, [](Msg &m) { m.UI(0, 5).UI(1, 0).UI(9, 1); }, 1, {}, {}},
        // duplex channel
        {"duplex", 12, 0, [](Msg &) {}, 0, {}, {}},
        // media module
        {"connect status", 11, 6, [](Msg &m) { m.UI(9, 1).XXL(2, kPeer).UI(4, 2); }, 0,
         {"onMediaChannelState(" + std::to_string(kPeer) + ",1,2)@Q"}, {}},
        {"reverse stream", 11, 5, [](Msg &m) { m.Handle(3, 0x1234).XXL(2, kPeer); }, 0,
         {"onRevStreamStatus(" + std::to_string(kPeer) + ",null,0)@C"}, {}},
        {"player status", 11, 0, [](Msg &m) { m.Handle(3, 0x1234).UI(0, 2); }, 0, {}, {}},
        {"video collect", 11, 10, [](Msg &m) { m.UI(32, 1).Handle(8, 0x42); }, 0, {}, {}},
        {"audio collect", 11, 11, [](Msg &m) { m.UI(32, 0).Handle(8, 0x43); }, 0, {}, {}},
        {"key frame need", 11, 12, [](Msg &m) { m.Handle(8, 0x42); }, 0, {}, {}},
        {"file list", 11, 4, [](Msg &) {}, 0, {}, {}},
        // recording module
        {"timing schedules", 4, 0, [](Msg &m) { m.UI(0, 1).UI(1, 0); }, 0,
         {"onScheduledRecordSettingUpdate([{0,1,3600,7200,31,0}{1,0,0,86399,96,0}],0)@Q"}, {}},
        {"alarm schedules", 4, 0, [](Msg &m) { m.UI(0, 2).UI(1, 0); }, 0,
         {"onMotionDetectSettingUpdate([{0,1,60,120,127,35}],0)@Q"}, {}},
        {"schedules of type 8", 4, 0, [](Msg &m) { m.UI(0, 8).UI(1, 0); }, 1, {}, {}},
        {"timing started", 4, 1, [](Msg &m) { m.UI(0, 1).UI(1, 0).UI(8, 1); }, 0, {"onRecordStart()@Q"}, {}},
        {"timing stopped", 4, 1, [](Msg &m) { m.UI(0, 1).UI(1, 0).UI(8, 2); }, 0, {"onRecordStop()@Q"}, {}},
        {"timing state 3", 4, 1, [](Msg &m) { m.UI(0, 1).UI(1, 0).UI(8, 3); }, 0, {}, {}},
        {"alarm recording state", 4, 1, [](Msg &m) { m.UI(0, 2).UI(1, 0).UI(8, 1); }, 1, {}, {}},
        {"recording 6", 4, 6, [](Msg &) {}, 0, {}, {}},
        // an unknown source
        {"source 40", 40, 0, [](Msg &) {}, 1, {}, {}},
    };
    // SCOPED_TRACE names the row in any failure. Each row checks the result, the delegate calls in
    // order with their place, and the answers sent.
    for (const Row &r : rows) {
        SCOPED_TRACE(r.what);
        Msg m(r.src, r.id);
        r.keys(m);
        EXPECT_EQ(r.result, Run(m));
        EXPECT_EQ(r.calls, Placed(app_.Take()));
        EXPECT_EQ(r.answers, Answers());
    }
}

TEST_F(StreamerEvents, LogLinesOfNotableCases) {
    CosLogCapture log;
    Msg own(0, 1);
    own.UI(1, 0);
    Run(own);
    EXPECT_TRUE(log.Has("processConfigChangeMsg onUpdateUserName[admin] Pwd[***]"));
    // The own-account message has no key id, and reading that absent wide key logs the getter's
    // error line once.
    EXPECT_EQ(1u, log.Count("getXXLSizeWithTag"));   // the absent key id, read once
    Msg user(6, 0);
    Cmd(user).UI(1, 0).Str(201, "w");
    Run(user);
    EXPECT_TRUE(log.Has("inparam err ((_VOID *)userName) == COS_NULL"));
    Msg state(4, 1);
    state.UI(0, 1).UI(1, 0).UI(8, 3);
    Run(state);
    EXPECT_TRUE(log.Has("record state[3] can not be handled"));
    Msg video(11, 10);
    video.UI(32, 1).Handle(8, 0x42);
    Run(video);
    // The handle 0x42 shows up in the log as channel 66.
    EXPECT_TRUE(log.Has("processVideoStreamStateUpdateMsg writeFlag[1] channlId[66]"));
    EXPECT_TRUE(log.Has("SA Streamer recv VideoCompressStateUpdate channelid[66] writeflag[1] Error,can not find"));
    Msg src(40, 0);
    Run(src);
    EXPECT_TRUE(log.Has("CBSA Unknow Src 40"));
    // The passwords "pw" and "w" must show up only masked, never in clear text.
    EXPECT_EQ(0u, log.Count("Pwd[pw]"));
    EXPECT_EQ(0u, log.Count("pwd [w]"));
}

// Absent delegates and absent values: commands that need the application
// are refused rather than reported done; a charge or symbol the SDK lacks
// calls nothing; a failed schedule read delivers an empty table.
TEST_F(StreamerEvents, WithoutDelegatesOrValues) {
    // With media and command delegates gone, each of these commands is answered 30001 instead of
    // the 0 the routing table expects.
    t_.streamer->streamerMedia().setMediaDelegate(nullptr);
    t_.streamer->streamerCmd().setDelegate(nullptr);
    for (uint32_t id : {110u, 140u, 150u, 220u}) {
        Msg m(6, id);
        Cmd(m).UI(1, id);
        EXPECT_EQ(0u, Run(m));
        EXPECT_EQ(std::vector<std::string>{Answer(id, 30001)}, Answers()) << id;
    }
    // The fake now has no symbol and no charge record to return, so these two messages must call
    // no delegate.
    outs_.symbol = nullptr;
    outs_.charge = nullptr;
    Msg symbol(0, 1);
    symbol.UI(1, 4);
    Run(symbol);
    Msg charge(0, 1);
    charge.UI(1, 8);
    Run(charge);
    EXPECT_TRUE(app_.Take().empty());
    // Flag 0 is reported as state 1, while the fixture's flag of -1 is reported as state 0.
    charge_.flag = 0;
    outs_.charge = &charge_;
    Msg charge2(0, 1);
    charge2.UI(1, 8);
    Run(charge2);
    EXPECT_EQ(std::vector<std::string>{"onValueAddedServiceStateChange(1)@C"}, Placed(app_.Take()));
    // Delivered without Run, because Run's reset would clear this preset failure. A failed read
    // still produces an update, with an empty table.
    ApiFake::SetResult("Cbrd_Cfg_GetSchedules", 1);
    Msg times(4, 0);
    times.UI(0, 1).UI(1, 0);
    times.Deliver(*t_.streamer);
    ASSERT_TRUE(Flush(*t_.streamer));
    EXPECT_EQ(std::vector<std::string>{"onScheduledRecordSettingUpdate([],0)@dispatch_stream"}, app_.Take());
    // With the streamer's own delegate removed, an account step that normally produces two queued
    // calls produces none.
    t_.streamer->setDelegate(nullptr);
    Msg step(15, 0);
    step.UI(0, 5).UI(3, 0);
    Run(step);
    EXPECT_TRUE(app_.Take().empty());
}

// The answer after a queued delegate call is sent once the delegate
// returned.
TEST_F(StreamerEvents, AnswerFollowsTheDelegate) {
    // The hook runs inside each delegate call. It records how many answers were already sent at
    // that moment. {0} proves the answer went out only after onAdjustVideoBitrate returned.
    std::vector<size_t> answersDuringCall;
    app_.inside = [&](const std::string &) { answersDuringCall.push_back(Answers().size()); };
    Msg m(6, 110);
    Cmd(m).UI(1, 110).UI(100, 0).UI(101, 0).UI(300, 25).UI(301, 800).UI(302, 2).UI(303, 50);
    Run(m);
    app_.inside = nullptr;
    EXPECT_EQ(std::vector<size_t>{0}, answersDuringCall);
    EXPECT_EQ(std::vector<std::string>{Answer(110, 0)}, Answers());
}

// Fake clock: the platform time function returns whatever the test stores here.
int64_t g_now = 0;
int64_t FakeNow() { return g_now; }

// timegm reads the fields as UTC and ignores TZ, so the instants stay fixed while the cases switch
// zones.
int64_t Utc(int y, int mo, int d, int h, int mi) {
    struct tm t {};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    return timegm(&t);
}

TEST_F(StreamerEvents, GetTimeAnswersLocalTimeAndZoneInMinutesEast) {
    // Routes the platform time function to FakeNow, so the answer depends only on g_now and TZ.
    CosSlot now(Cos_GetTimeFuns().pfunTime, &FakeNow);
    // The current TZ is saved so the process zone can be restored after the cases.
    const char *oldTz = getenv("TZ");
    std::string saved = oldTz != nullptr ? oldTz : "";
    struct Case {
        const char *tz;
        int64_t at;
        const char *text;
        int zone;
    };
    // St John's in January is UTC−3:30: 12:00 becomes 08:30, zone −210. Berlin gives 02:30 twice
    // on 27 October: before 01:00 UTC it is +120, after it +60. The last case is a leap day in
    // UTC.
    const Case cases[] = {
        {"America/St_Johns", Utc(2024, 1, 15, 12, 0), "2024-01-15 08:30:00", -210},
        {"Europe/Berlin", Utc(2024, 10, 27, 0, 30), "2024-10-27 02:30:00", 120},   // summer time
        {"Europe/Berlin", Utc(2024, 10, 27, 1, 30), "2024-10-27 02:30:00", 60},    // an hour later: winter time
        {"UTC", Utc(2024, 2, 29, 23, 59), "2024-02-29 23:59:00", 0},
    };
    for (const Case &c : cases) {
        setenv("TZ", c.tz, 1);
        g_now = c.at;
        Msg m(6, 130);
        Cmd(m).UI(1, 130);
        EXPECT_EQ(0u, Run(m));
        EXPECT_EQ(std::vector<std::string>{"Cbcd_SubmitLocalTime(" + std::to_string(kPeer) + "," +
                                           std::to_string(kMsgId) + ",0," + std::to_string(c.zone) + ",\"" + c.text +
                                           "\")"},
                  Answers())
            << c.tz;
    }
    // Restores the old TZ, or removes it if there was none.
    if (oldTz != nullptr) setenv("TZ", saved.c_str(), 1);
    else unsetenv("TZ");
    // tzset makes later local-time conversions see the restored zone, not the last case's zone.
    tzset();
}

// The transport callback returns while the queued delivery is still pending. Only a copy taken at
// receipt can survive the overwrite below.
TEST_F(StreamerEvents, CustomDataKeepsItsBytesAfterTheSendersBufferIsReused) {
    PFUN_CBCD_ONRECVCUSTOMDATA fun = ApiFake::CustomDataFun();
    ASSERT_NE(nullptr, fun);
    std::promise<void> gate;
    std::shared_future<void> open = gate.get_future().share();
    // This queued task blocks the callback queue until the gate opens. The data's delegate call
    // therefore cannot run before the buffer is overwritten.
    t_.streamer->notifyMsgToUser([open] { open.wait(); });   // holds the queue
    char buf[32];
    std::strcpy(buf, "{\"msgname\":\"a\"}");
    // The text is 15 bytes and is passed without its terminator.
    EXPECT_EQ(0u, fun(kPeer, reinterpret_cast<const uint8_t *>(buf), std::strlen(buf)));
    std::memset(buf, 'X', sizeof buf);   // the transport reuses its buffer
    // Opening the gate lets the blocked task finish, after which the data's delegate call runs
    // with whatever bytes the streamer kept.
    gate.set_value();
    ASSERT_TRUE(Flush(*t_.streamer));
    EXPECT_EQ(std::vector<std::string>{"onRecvData({\"msgname\":\"a\"}," + std::to_string(kPeer) + ")@dispatch_stream"},
              app_.Take());
}

}  // namespace
