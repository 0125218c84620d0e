// Alarm notices as the message server receives them: the push body with
// its parameter list and tokens, the e-mail body's members in order, names
// carried unchanged whatever they hold, the switches and limits of the two
// senders, and the outside alarm entry's gate.
#include <gtest/gtest.h>

#include <string>

#include "cbdt_notice_util.h"
#include "cos_log_capture.h"

namespace {

constexpr uint64_t kOwn = MECF_KEYID_OWNER;
constexpr const char *kPush = "/message/push/send";
constexpr const char *kMail = "/message/email/send";

using CbdtNotice = CbdtNoticeFixture;

TEST_F(CbdtNotice, AnAlarmSendsValidBodiesWithTheNamesUnchanged) {
    struct Case {
        const char *dev, *cam;
    };
    const Case cases[] = {{"Hall", "Front"}, {R"(Front "door" \ 1)", R"(Front "door" \ 1)"}};
    SetFlag(1);
    Schedules(0, {kCbdtAllWeek});
    size_t n = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.cam);
        Cbdt_DelAllCusPlug();
        Names(c.dev, c.cam);
        AddFake(0);
        Cbdt_ProcessMsg();
        g_cbdtFakes[0].detectRet = 1;
        g_cbdtFakes[0].value = 42;
        g_cbdtNow = g_cbdtNow.load() + 1000;
        CosLogCapture log;
        Cbdt_LoopPass();  // the module is not started: the posts run here
        ASSERT_EQ(n + 1, Logged(kPush).size());
        ASSERT_EQ(n + 1, Logged(kMail).size());
        const std::string push = Body(kPush, n), mail = Body(kMail, n);
        char time[20] = {};
        Cbdt_GetTimeStr(time, sizeof(time));
        const std::string list = Jq(push, ".param_list");
        EXPECT_EQ(c.dev, Jq(push, ".param_list[0]"));
        EXPECT_EQ(c.cam, Jq(push, ".param_list[1]"));
        EXPECT_EQ(time, Jq(push, ".param_list[2]"));
        EXPECT_EQ(std::to_string(kCbdtCid), Jq(push, ".param_list[3]"));
        EXPECT_EQ("0", Jq(push, ".param_list[4]"));
        EXPECT_EQ("1", Jq(push, ".type"));
        EXPECT_EQ(kCbdtToken, Jq(push, ".token_list[0].token"));
        EXPECT_EQ(R"(["email","app_id","language","type","param_list"])", Jq(mail, "keys_unsorted"));
        EXPECT_EQ(kCbdtMail, Jq(mail, ".email"));
        EXPECT_EQ("APP", Jq(mail, ".app_id"));
        EXPECT_EQ("2", Jq(mail, ".language | numbers"));
        EXPECT_EQ("6", Jq(mail, ".type | numbers"));
        EXPECT_EQ(list, Jq(mail, ".param_list"));
        for (const std::string &l : log.Lines()) {
            EXPECT_EQ(std::string::npos, l.find(kCbdtToken)) << l;
            EXPECT_EQ(std::string::npos, l.find(kCbdtMail)) << l;
        }
        EXPECT_TRUE(log.Has("Need "));
        ++n;
    }
    // The gate: nothing more within 180 s.
    const int64_t last = g_cbdtNow.load();
    g_cbdtNow = last + 179;
    Cbdt_LoopPass();
    EXPECT_EQ(n, Logged(kPush).size());
    g_cbdtNow = last + 180;
    Cbdt_LoopPass();
    EXPECT_EQ(n + 1, Logged(kPush).size());
    EXPECT_EQ(n + 1, Logged(kMail).size());
}

TEST_F(CbdtNotice, SendersFollowTheirSwitchesAndLimits) {
    const std::string list511 = "[\"" + std::string(507, 'a') + "\"]";
    const std::string list512 = "[\"" + std::string(508, 'a') + "\"]";
    ASSERT_EQ(511u, list511.size());
    EXPECT_EQ(0u, Cbdt_SendPush(1, list511.c_str()));
    EXPECT_EQ(2u, Cbdt_SendPush(1, list512.c_str()));
    EXPECT_EQ(2u, Cbdt_SendEmail(6, list512.c_str()));
    // A body over 639 characters (a long address) is refused, not cut.
    const std::string longMail = std::string(80, 'm') + "@mail.example";
    ASSERT_EQ(0u, Mecf_ParamSet_ServiceEmailAddr(kOwn, longMail.c_str()));
    CosLogCapture log;
    EXPECT_EQ(2u, Cbdt_SendEmail(6, list511.c_str()));
    EXPECT_TRUE(log.Has("too long, not sent"));
    EXPECT_EQ(1u, Logged(kPush).size());
    EXPECT_EQ(0u, Logged(kMail).size());
    Mecf_ParamSet_ServiceEmailAddr(kOwn, kCbdtMail);
    EXPECT_EQ(0u, Cbdt_SendEmail(6, list511.c_str()));
    EXPECT_EQ(list511, Jq(Body(kMail), ".param_list"));
    EXPECT_EQ(1u, Logged(kMail).size());

    // No list: the default one (own names, camera 0, alarm id 0).
    EXPECT_EQ(0u, Cbdt_SendEmail(6, nullptr));
    EXPECT_EQ(R"(["Hall","Front"])", Jq(Body(kMail, 1), ".param_list[0:2]"));
    EXPECT_EQ("0", Jq(Body(kMail, 1), ".param_list[4]"));

    // Push off, e-mail on: 11, then the e-mail goes.
    Mecf_ParamSet_ServicePushFlag(kOwn, 0);
    EXPECT_EQ(11u, Cbdt_SendPush(1, R"(["a"])"));
    EXPECT_EQ(0u, Cbdt_SendEmail(6, R"(["a"])"));
    EXPECT_EQ(3u, Logged(kMail).size());
    EXPECT_EQ(1u, Logged(kPush).size());
    // Push on without a viewer token: no body, 2.
    Mecf_ParamSet_ServicePushFlag(kOwn, 1);
    Mecf_ParamSet_ServicePushFlag(kCbdtViewer, 0);
    EXPECT_EQ(2u, Cbdt_SendPush(1, R"(["a"])"));
    // E-mail on without an address: 11; e-mail off: 11.
    Mecf_ParamSet_ServiceEmailAddr(kOwn, "");
    EXPECT_EQ(11u, Cbdt_SendEmail(6, R"(["a"])"));
    Mecf_ParamSet_ServiceEmailAddr(kOwn, kCbdtMail);
    Mecf_ParamSet_ServiceEmailFlag(kOwn, 0);
    EXPECT_EQ(11u, Cbdt_SendEmail(6, R"(["a"])"));
    EXPECT_EQ(3u, Logged(kMail).size());
    // A list that is not JSON never reaches the server.
    Mecf_ParamSet_ServiceEmailFlag(kOwn, 1);
    EXPECT_EQ(2u, Cbdt_SendEmail(6, R"(["a)"));
    EXPECT_EQ(3u, Logged(kMail).size());
}

TEST_F(CbdtNotice, TheOutsideEntryKeepsOneGateAndAsksForCloudRecordings) {
    SetFlag(0);
    EXPECT_EQ(11u, Cbdt_MsgMotionPush(0, 1, 30));
    SetFlag(1);
    ASSERT_EQ(0u, Mecf_ServiceSupportPut(kOwn, 1 | 2 | 4));
    Mecf_ParamSet_ServiceCloudFlag(kOwn, 1);
    const int64_t t0 = g_cbdtNow.load();
    struct Step {
        int64_t at;
        size_t notices;
    };
    for (const Step s : {Step{0, 1}, Step{179, 1}, Step{180, 2}, Step{10, 3}, Step{11, 3}}) {
        g_cbdtNow = t0 + s.at;
        EXPECT_EQ(0u, Cbdt_MsgMotionPush(0, 1, 30));
        EXPECT_EQ(s.notices, Logged(kPush).size()) << s.at;
        EXPECT_EQ(s.notices, Logged(kMail).size()) << s.at;
    }
    EXPECT_EQ(5u, CbdtSink::Get().Count("4:0 0=1 1=0 2=0 3=30"));
    EXPECT_EQ(0u, Cbdt_MsgMotionPush(0, 3, 30));  // type 3: no cloud request
    EXPECT_EQ(5u, CbdtSink::Get().Count("4:0 "));
}

}  // namespace
