// The peer command module in one process: commands fed as the transport's
// receive thread would, handled on the message manager, their answers
// caught at the sender slot and their messages at stand-ins of modules 3
// and 4. Tables of command texts and what each must bring.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <string>
#include <vector>

#include "cbcd_test_util.h"
#include "cos_log_capture.h"
#include "cos_run_tool.h"
#include "cos_thread.h"
#include "fuzz/cbcd_fuzz.h"
#include "mecf.h"

namespace {

using Lines = std::vector<std::string>;

// Builds the exact line the capture records for an answer to peer 1; the prefix "rsp 1 " is six
// characters, which is why later code cuts answers with substr(6) to get the JSON alone.
std::string Rsp(const std::string &text) { return "rsp 1 " + text; }

class CbcdCmd : public CbcdFixture {};

// Each row pairs a command text with every line Run must return, in order, and an empty list means
// no answer at all. An unknown type t is answered as t+1; a missing or non-string "i" is echoed as
// "0"; a 64-bit maximum id comes back unchanged. For t -1, read as 4294967295, adding one wraps to
// 0.
TEST_F(CbcdCmd, AnswersOfTheDispatcherAreByteExact) {
    const struct {
        std::string cmd;
        Lines out;
    } rows[] = {
        {R"({"t":99,"i":"7","c":{}})", {Rsp(R"({"t":100,"i":"7","s":30004})")}},
        {R"({"t":39,"i":"8"})", {Rsp(R"({"t":40,"i":"8","s":30001})")}},
        {R"({"t":99})", {Rsp(R"({"t":100,"i":"0","s":30004})")}},
        {R"({"t":99,"i":7})", {Rsp(R"({"t":100,"i":"0","s":30004})")}},  // "i" not a string
        {R"({"t":99,"i":"18446744073709551615"})", {Rsp(R"({"t":100,"i":"18446744073709551615","s":30004})")}},
        {R"({"t":0,"i":"1"})", {Rsp(R"({"t":1,"i":"1","s":30004})")}},
        {R"({"t":33,"i":"1"})", {Rsp(R"({"t":34,"i":"1","s":30004})")}},
        {R"({"t":-1,"i":"1"})", {Rsp(R"({"t":0,"i":"1","s":30004})")}},  // no 32-bit type: all bits set
        {R"({"msgtype":"a","msgindict":"b"})",
         {Rsp(R"({"msgtype":"a","msgindict":"b","status":-1,"content":{"status":-1,"reason":"version not supported"}})")}},
        {R"({"msgtype":"a"})", {}},
        {R"({"t":"5","i":"1"})", {}},  // "t" not a number, no "msgtype": nothing
        {"{}", {}},
        {"abcd", {}},
        {"this is no json at all", {}},
        {"", {}},
    };
    // Streaming row.cmd names the failing row, since all rows share one loop.
    for (const auto &row : rows) EXPECT_EQ(row.out, Run(row.cmd)) << row.cmd;
    // Checked once after every row, so a row that sets the flag fails the test without being
    // named.
    EXPECT_FALSE(cap_->badLength);
}

// Gathers six answer bodies, two from commands and four from the submit calls, one per line in a
// file, and has jq parse them; quotes placed inside the strings check that answers escape them.
TEST_F(CbcdCmd, EveryAnswerIsJsonForJq) {
    std::string all;
    // The escaped quote inside msgtype must come back re-escaped in the echoed answer, or the jq
    // parse fails.
    for (const char *cmd : {R"({"t":99,"i":"7"})", R"({"msgtype":"x\"y","msgindict":"b"})"}) {
        for (const std::string &l : Run(cmd)) all += l.substr(6) + "\n";
    }
    // A quote inside the time text must be escaped in the answer body, as the expected more[0]
    // shows.
    Cbcd_SubmitLocalTime(1, 9, 0, -60, "2024-01-01 \"00:00:00");
    // The eighteen-digit total is expected back as its first fifteen digits, per the expected
    // more[1] line.
    Cbcd_SubmitSDCardInfo(1, 9, 123456789012345678ull, 5);
    Cbcd_SubmitWifiStatus(1, 9, 3);
    Cbcd_Rsp_BindSet(1, 1, 9, 1401);
    // The submit calls send no command through Run, so their four answers are taken from the
    // capture directly; the size is asserted before more[0..3] is indexed.
    const Lines more = cap_->Drain();
    ASSERT_EQ(4u, more.size());
    EXPECT_EQ(Rsp(R"({"t":16,"i":"9","c":{"tm":"2024-01-01 \"00:00:00","tz":-60,"sf":0}})"), more[0]);
    EXPECT_EQ(Rsp(R"({"t":26,"i":"9","c":{"ts":"123456789012345","fs":"5"}})"), more[1]);  // 15 digits
    EXPECT_EQ(Rsp(R"({"t":32,"i":"9","c":{"cs":3}})"), more[2]);
    EXPECT_EQ(Rsp(R"({"t":44,"i":"9","s":1401,"f":1})"), more[3]);
    for (const std::string &l : more) all += l.substr(6) + "\n";
    const std::string file = dir_.Sub("answers.json");
    FILE *f = std::fopen(file.c_str(), "w");
    ASSERT_NE(nullptr, f);
    std::fputs(all.c_str(), f);
    std::fclose(f);
    // jq -e makes the exit status nonzero when parsing fails, and -c prints each parsed value on a
    // single line.
    const CosToolResult r = CosRunTool("jq -e -c . " + file);
    EXPECT_EQ(0, r.status) << r.out;
    EXPECT_EQ(5, std::count(r.out.begin(), r.out.end(), '\n')) << r.out;  // six lines
}

// Rows list every captured line in order: a "msg 3" line for the message, then any answer. The
// time row shows tz -120 carried as 4294967176, that is 2^32 - 120; 2023-02-29 is refused because
// 2023 is not a leap year.
TEST_F(CbcdCmd, HandlersSendTheirMessagesAndAnswer) {
    const std::string common = " 0=1L 1=";
    const struct {
        std::string cmd;
        Lines out;
    } rows[] = {
        // Key frame: camera 0 and stream 0 from an empty "c", no common keys.
        {R"({"t":13,"i":"5","c":{}})", {"msg 3 10 100=0 101=0", Rsp(R"({"t":14,"i":"5","s":0})")}},
        {R"({"t":13,"i":"5","c":{"ci":0,"si":1}})", {"msg 3 10 100=0 101=1", Rsp(R"({"t":14,"i":"5","s":0})")}},
        {R"({"t":13,"i":"5","c":{"ci":0,"si":2}})", {Rsp(R"({"t":14,"i":"5","s":30001})")}},
        {R"({"t":13,"i":"5"})", {Rsp(R"({"t":14,"i":"5","s":30001})")}},
        // Stream quality: keys in the order of the object interface's reader.
        {R"({"t":11,"i":"6","c":{"br":500,"fr":25,"fi":50,"ci":0,"si":1,"sq":3}})",
         {"msg 3 110 0=1L 1=11 2=6L 100=0 101=1 301=500 300=25 302=3 303=50"}},
        {R"({"t":11,"i":"6","c":{"br":500,"fr":25,"fi":50,"ci":0,"si":1}})", {Rsp(R"({"t":12,"i":"6","s":30001})")}},
        {R"({"t":15,"i":"2"})", {"msg 3 130 0=1L 1=15 2=2L"}},
        {R"({"t":17,"i":"2","c":{"tm":"2024-02-29 12:00:00","tz":-120,"sf":1}})",
         {"msg 3 120 0=1L 1=17 2=2L 400=1 401=4294967176 402='2024-02-29 12:00:00'"}},
        {R"({"t":17,"i":"2","c":{"tm":"2023-02-29 12:00:00"}})", {Rsp(R"({"t":18,"i":"2","s":30001})")}},
        {R"({"t":23,"i":"2","c":{}})", {"msg 3 140 0=1L 1=23 2=2L"}},
        {R"({"t":25,"i":"2"})", {"msg 3 160 0=1L 1=25 2=2L"}},
        {R"({"t":27,"i":"2"})", {"msg 3 170 0=1L 1=27 2=2L"}},
        {R"({"t":29,"i":"2","c":{"id":"home","pw":"wifipw","md":1,"et":4}})",
         {"msg 3 180 0=1L 1=29 2=2L 500='home' 501='wifipw' 502=1 503=4"}},
        {R"({"t":31,"i":"2"})", {"msg 3 190 0=1L 1=31 2=2L"}},
        {R"({"t":41,"i":"2"})", {"msg 3 230 0=1L 1=41 2=2L"}},
        // Camera 0 has neither torch nor rotation.
        {R"({"t":19,"i":"2"})", {Rsp(R"({"t":20,"i":"2","s":30004})")}},
        {R"({"t":21,"i":"2","c":{"ci":0,"rt":1}})", {Rsp(R"({"t":22,"i":"2","s":30004})")}},
    };
    // Each row runs alone and must produce exactly its listed lines, so a handler that both sends
    // and answers is checked for order too.
    for (const auto &row : rows) EXPECT_EQ(row.out, Run(row.cmd)) << row.cmd;
    // After this call the torch and rotation commands that were answered 30004 above send messages
    // 150 and 145 instead, so the handlers read the camera's settings at each command.
    ASSERT_EQ(0u, Mecf_ParamSet_CamProperty(0, 0, 1, 1, 0, 0));
    EXPECT_EQ(Lines{"msg 3 150 0=1L 1=19 2=2L"}, Run(R"({"t":19,"i":"2"})"));
    EXPECT_EQ(Lines{"msg 3 145 0=1L 1=21 2=2L 100=0 600=1"}, Run(R"({"t":21,"i":"2","c":{"ci":0,"rt":1}})"));
}

// Each altered command must bring exactly one answer carrying status 30001 and no message line,
// showing that the range checks run before anything is sent.
TEST_F(CbcdCmd, OutsideNumbersAreCheckedBeforeAnyMessage) {
    // Camera 0 gets a PTZ flag so that, in the t 37 row, only the camera index 3 can cause the
    // refusal.
    ASSERT_EQ(0u, Mecf_ParamSet_CamPtzMove(0, 0x08));
    const std::string q = R"({"t":11,"i":"6","c":{"br":500,"fr":25,"fi":50,"ci":0,"si":1,"sq":3}})";
    // Replaces the first occurrence of from in q; each from text used below appears in q.
    auto with = [&](const std::string &from, const std::string &to) {
        std::string s = q;
        s.replace(s.find(from), from.size(), to);
        return s;
    };
    // 4294967296 is 2^32, one past the largest 32-bit value, and 1.5 has a fraction, so both must
    // be refused like -1.
    for (const std::string &cmd : {
             with("\"ci\":0", "\"ci\":1"),        // camera at the camera count
             with("\"si\":1", "\"si\":2"),        // stream at the stream count
             with("\"fr\":25", "\"fr\":0"),       // a divisor of 0
             with("\"fi\":50", "\"fi\":0"),
             with("\"br\":500", "\"br\":-1"),     // negative
             with("\"br\":500", "\"br\":1.5"),    // not integral
             with("\"br\":500", "\"br\":4294967296"),
             std::string(R"({"t":13,"i":"6","c":{"ci":-1}})"),
             std::string(R"({"t":37,"i":"6","c":{"ci":3,"tp":1}})"),
         }) {
        // A second line here would mean a message was sent before the refusal.
        const Lines got = Run(cmd);
        ASSERT_EQ(1u, got.size()) << cmd;
        EXPECT_NE(std::string::npos, got[0].find("\"s\":30001}")) << cmd << " " << got[0];
    }
}

// Record list (t 9) and delete (t 7) commands become "msg 4" lines. Page index pi maps to field 50
// as pi - 1 with 0 kept at 0: pi 1 gives 0, pi 3 gives 2. Times split into
// year/month/day/0/hour/minute/second/0. Camera -1 and 4294967295 pass on as 4294967295, while -2
// and 4294967294 are refused.
TEST_F(CbcdCmd, RecordListsAndDeletesReachTheRecordingService) {
    // Shared prefix of the list rows that use camera 0, "ft" 2 and "np" 10.
    const std::string head = "msg 4 1 0=1L 10='9' 0=0 70=2 80=10 ";
    const struct {
        std::string cmd;
        std::string out;  // the message, or the answer
    } rows[] = {
        {R"({"t":9,"i":"9","c":{"ci":0,"pi":1,"np":10,"ft":2,"bt":"2024-01-02 03:04:05","et":"2024-12-31 23:59:59"}})",
         head + "50=0 60=10 30=2024/1/2/0/3/4/5/0 40=2024/12/31/0/23/59/59/0"},
        {R"({"t":9,"i":"9","c":{"ci":0,"pi":0,"np":5,"ft":2,"bt":"2024-01-02 03:04:05","et":"2024-01-02 03:04:06"}})",
         head + "50=0 60=5 30=2024/1/2/0/3/4/5/0 40=2024/1/2/0/3/4/6/0"},
        {R"({"t":9,"i":"9","c":{"ci":0,"pi":3,"np":5,"ft":2,"bt":"2024-01-02 03:04:05","et":"2024-01-02 03:04:06"}})",
         head + "50=2 60=5 30=2024/1/2/0/3/4/5/0 40=2024/1/2/0/3/4/6/0"},
        {R"({"t":9,"i":"9","c":{"ci":0,"pi":1,"np":10,"bt":"2024-01-02","et":"2024-12-31 23:59:59"}})",
         Rsp(R"({"t":10,"i":"9","s":30001})")},
        {R"({"t":9,"i":"9","c":{"ci":0,"pi":1,"np":10,"bt":"2024-13-01 00:00:00","et":"2024-12-31 23:59:59"}})",
         Rsp(R"({"t":10,"i":"9","s":30001})")},
        {R"({"t":9,"i":"9","c":{"ci":1,"pi":1,"np":10,"bt":"2024-01-02 03:04:05","et":"2024-12-31 23:59:59"}})",
         Rsp(R"({"t":10,"i":"9","s":30001})")},
        // Every camera: -1 and its unsigned form go on as the recording module's -1.
        {R"({"t":9,"i":"9","c":{"ci":-1,"pi":1,"np":10,"ft":2,"bt":"2024-01-02 03:04:05","et":"2024-12-31 23:59:59"}})",
         "msg 4 1 0=1L 10='9' 0=4294967295 70=2 80=10 50=0 60=10 30=2024/1/2/0/3/4/5/0 40=2024/12/31/0/23/59/59/0"},
        {R"({"t":9,"i":"9","c":{"ci":4294967295,"pi":1,"np":10,"ft":2,"bt":"2024-01-02 03:04:05",)"
         R"("et":"2024-12-31 23:59:59"}})",
         "msg 4 1 0=1L 10='9' 0=4294967295 70=2 80=10 50=0 60=10 30=2024/1/2/0/3/4/5/0 40=2024/12/31/0/23/59/59/0"},
        {R"({"t":9,"i":"9","c":{"ci":-2,"pi":1,"np":10,"ft":2,"bt":"2024-01-02 03:04:05","et":"2024-12-31 23:59:59"}})",
         Rsp(R"({"t":10,"i":"9","s":30001})")},
        {R"({"t":9,"i":"9","c":{"ci":4294967294,"pi":1,"np":10,"ft":2,"bt":"2024-01-02 03:04:05",)"
         R"("et":"2024-12-31 23:59:59"}})",
         Rsp(R"({"t":10,"i":"9","s":30001})")},
        {R"({"t":7,"i":"9","c":{"fn":"1699999999-20240102-0-1-clip.event","ft":1}})",
         "msg 4 2 0=1L 10='9' 20='1699999999-20240102-0-1-clip.event' 30=0/0/0/0/0/0/0/0 40=0/0/0/0/0/0/0/0 "
         "70=1 80=8"},
        {R"({"t":7,"i":"9","c":{"ft":1,"bt":"2024-01-02 03:04:05","et":"2024-01-03 00:00:00"}})",
         "msg 4 2 0=1L 10='9' 20='' 30=2024/1/2/0/3/4/5/0 40=2024/1/3/0/0/0/0/0 70=1 80=8"},
        {R"({"t":7,"i":"9","c":{"ft":1,"bt":"2024-01-02 03:04:05"}})", Rsp(R"({"t":8,"i":"9","s":30001})")},
        {R"({"t":7,"i":"9","c":{"fn":"../cbau.cfg","ft":1}})", Rsp(R"({"t":8,"i":"9","s":30001})")},
        {R"({"t":7,"i":"9","c":{"fn":"1-2-0-1-clip.event"}})", Rsp(R"({"t":8,"i":"9","s":30001})")},  // no "ft"
        {R"({"t":7,"i":"9","c":{"ft":1}})", Rsp(R"({"t":8,"i":"9","s":30001})")},
    };
    // Every row, message or refusal, yields a single line.
    for (const auto &row : rows) EXPECT_EQ(Lines{row.out}, Run(row.cmd)) << row.cmd;
}

// Record names follow digits-digits-digits-digits-name.event with a name of letters, digits or
// underscore; slashes, backslashes, "..", control bytes, an empty or too-long name and a wrong
// suffix are all refused.
TEST(CbcdChecks, RecordNamesAndTimeTexts) {
    const struct {
        const char *name;
        uint32_t ok;
    } names[] = {
        {"1699999999-20240102-0-1-clip.event", 1},
        {"12-34-0-12-12.event", 1},
        {"18446744073709551615-1-4294967295-1-a_B.event", 1},
        {"../cbau.cfg", 0},
        {"1-2-0-1-../x.event", 0},
        {"1-2-0-1-a/b.event", 0},
        {"1-2-0-1-a\\b.event", 0},
        {"1-2-0-1-a..event", 0},
        {"1-2-0-1-a\x01.event", 0},
        {"1-2-0-1-.event", 0},
        {"1-2-0-clip.event", 0},
        {"1-2-0-1-clip.mp4", 0},
        {"1-2-0-1-clip", 0},
        {"a-2-0-1-clip.event", 0},
        {"1-2-0-1-aaaaaaaaaaaaaaaaaaaaaaaa.event", 0},  // 24 characters: no room for the zero
        {"", 0},
    };
    for (const auto &n : names) EXPECT_EQ(n.ok, Cbcd_IsRecordName(n.name)) << n.name;
    // A null name is refused rather than read.
    EXPECT_EQ(0u, Cbcd_IsRecordName(nullptr));

    const struct {
        const char *text;
        uint32_t ret;
    } times[] = {
        {"2024-02-29 23:59:59", 0}, {"2000-02-29 00:00:00", 0}, {"2023-02-29 00:00:00", 1},
        {"1900-02-29 00:00:00", 1}, {"2024-13-01 00:00:00", 1}, {"2024-00-01 00:00:00", 1},
        {"2024-04-31 00:00:00", 1}, {"2024-01-00 00:00:00", 1}, {"2024-01-01 24:00:00", 1},
        {"2024-01-01 00:60:00", 1}, {"2024-01-01 00:00:60", 1}, {"2024-01-01", 1},
        {"2024-01-01 00:00:00x", 1}, {"", 1},
    };
    // On a refused text the year must still read zero, so a caller can't mistake a partly filled
    // time for a parsed one.
    for (const auto &t : times) {
        // Zero-initialised so the year check below is meaningful.
        stru_COS_SYSTIME st{};
        EXPECT_EQ(t.ret, Cbcd_ParseTimeText(t.text, &st)) << t.text;
        if (t.ret != 0) {
            EXPECT_EQ(0, st.usYear) << t.text;
        }
    }
}

// Parsers write their outputs and return 0, 1 for bad or incomplete text, and 2 for a null text;
// the outputs start at 9 so a write is visible.
TEST(CbcdParse, ContentRules) {
    uint32_t set = 9, allow = 9;
    char mid[CBCD_MID_LEN];
    const std::string longMid(100, 'm');
    // A 100-character "mid" is accepted and cut to 63 characters.
    ASSERT_EQ(0u, Cbcd_Parse_BindSet(("{\"t\":43,\"c\":{\"s\":1,\"mid\":\"" + longMid + "\"}}").c_str(), &set, &allow, mid));
    EXPECT_EQ(1u, set);
    EXPECT_EQ(0u, allow);
    EXPECT_EQ(longMid.substr(0, 63), mid);  // cut to 63 characters
    // With no "c" the call still succeeds and set is written as 0.
    EXPECT_EQ(0u, Cbcd_Parse_BindSet("{\"t\":43}", &set, &allow, mid));  // nothing required
    EXPECT_EQ(0u, set);
    EXPECT_EQ(1u, Cbcd_Parse_BindSet("{\"t\":43", &set, &allow, mid));
    char user[CBCD_USER_LEN];
    char pwd[CBCD_PWD_LEN];
    EXPECT_EQ(1u, Cbcd_Parse_LoginInfo(R"({"t":5,"c":{"pw":"p"}})", user, pwd));
    // A non-string "un" counts as present but leaves user empty.
    ASSERT_EQ(0u, Cbcd_Parse_LoginInfo(R"({"t":5,"c":{"un":7,"pw":"p"}})", user, pwd));  // any type counts as present
    EXPECT_STREQ("", user);
    EXPECT_EQ(2u, Cbcd_Parse_LoginInfo(nullptr, user, pwd));
    uint32_t cam = 9, stream = 9;
    // String "1" and true are not read as numbers, so both outputs are 0.
    EXPECT_EQ(0u, Cbcd_Parse_RequestIFrame(R"({"t":13,"c":{"ci":"1","si":true}})", &cam, &stream));
    EXPECT_EQ(0u, cam);  // numbers only from JSON numbers
    EXPECT_EQ(0u, stream);
    EXPECT_EQ(1u, Cbcd_Parse_RmtCfgSet("{}", &cam));
}

// Atomic because the hook is called from the thread that handles commands, not the test thread.
std::atomic<int> g_ptzCalls{0};
uint32_t PtzOk(uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) {
    ++g_ptzCalls;
    return 0;
}
// Returns a nonzero result so the handler's failure answer can be checked.
uint32_t PtzFail(uint64_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 7; }

// With the hook unset, a PTZ command becomes message 220, xv -5 carried as 4294967291, that is
// 2^32 - 5. With the hook set it is called instead and the answer depends on its result.
TEST_F(CbcdCmd, PtzOverCameraZeroFlags) {
    ASSERT_EQ(0u, Mecf_ParamSet_CamPtzMove(0, 0x08));
    const std::string move = R"({"t":37,"i":"3","c":{"ci":0,"tp":1,"xv":-5,"yv":2,"zv":0}})";
    // Without the hook the object interface gets message 220.
    EXPECT_EQ(Lines{"msg 3 220 0=1L 1=37 2=3L 100=0 800=1 801=4294967291 802=2 803=0"}, Run(move));
    Cbcd_CB_SetPtzMove(&PtzOk);
    EXPECT_EQ(1u, Cbcd_CB_HasPtzMove());
    g_ptzCalls = 0;
    const struct {
        std::string cmd;
        std::string out;
    } rows[] = {
        {move, Rsp(R"({"t":38,"i":"3","s":0})")},
        {R"({"t":37,"i":"3","c":{"ci":0,"tp":0}})", Rsp(R"({"t":38,"i":"3","s":30004})")},
        {R"({"t":37,"i":"3","c":{"ci":0,"tp":2}})", Rsp(R"({"t":38,"i":"3","s":30001})")},
        {R"({"t":37,"i":"3"})", Rsp(R"({"t":38,"i":"3","s":30001})")},
    };
    for (const auto &row : rows) EXPECT_EQ(Lines{row.out}, Run(row.cmd)) << row.cmd;
    // Only the first row reaches the hook; tp 0, tp 2 and a missing "c" are answered without
    // calling it.
    EXPECT_EQ(1, g_ptzCalls.load());
    Cbcd_CB_SetPtzMove(&PtzFail);
    EXPECT_EQ(Lines{Rsp(R"({"t":38,"i":"3","s":30001})")}, Run(move));
    Cbcd_CB_SetPtzMove(nullptr);
    EXPECT_EQ(0u, Cbcd_CB_HasPtzMove());
    // With the hook cleared, calling it directly returns 1 rather than running anything.
    EXPECT_EQ(1u, Cbcd_CB_PtzMove(1, 0, 1, 0, 0, 0));
}

// A set-login command sends message 0 with both values, stores them and is answered once with 0.
// The log keeps the type and id but neither password, and a missing "pw" is answered 30001.
TEST_F(CbcdCmd, SetLoginStoresSendsAndAnswersOnceWithoutLoggingThePassword) {
    CosLogCapture log;
    EXPECT_EQ((Lines{"msg 3 0 200='newuser' 201='Pw-Secret-9'", Rsp(R"({"t":6,"i":"4","s":0})")}),
              Run(R"({"t":5,"i":"4","c":{"un":"newuser","pw":"Pw-Secret-9"}})"));
    const char *user = nullptr;
    const char *pwd = nullptr;
    ASSERT_EQ(0u, Mecf_ParamGet_User(MECF_KEYID_OWNER, &user, &pwd));
    EXPECT_STREQ("newuser", user);
    EXPECT_STREQ("Pw-Secret-9", pwd);
    EXPECT_EQ((Lines{"msg 3 180 0=1L 1=29 2=4L 500='net' 501='Wifi-Secret-8' 502=0 503=0"}),
              Run(R"({"t":29,"i":"4","c":{"id":"net","pw":"Wifi-Secret-8"}})"));
    EXPECT_EQ(Lines{Rsp(R"({"t":6,"i":"4","s":30001})")}, Run(R"({"t":5,"i":"4","c":{"un":"x"}})"));
    EXPECT_TRUE(log.Has("recv cmd from 1: t=5 i=4"));
    EXPECT_FALSE(log.Has("Pw-Secret-9"));
    EXPECT_FALSE(log.Has("Wifi-Secret-8"));
}

class CbcdNoStore : public CbcdFixture {
protected:
    // withStore_ must be set before the base SetUp, which reads it while preparing the module.
    void SetUp() override {
        withStore_ = false;
        CbcdFixture::SetUp();
    }
};

// With no store the same command that succeeds above brings only a failure answer and no message
// line.
TEST_F(CbcdNoStore, AFailedStoreGetsOneAnswerOfFailure) {
    EXPECT_EQ(Lines{Rsp(R"({"t":6,"i":"4","s":30001})")},
              Run(R"({"t":5,"i":"4","c":{"un":"newuser","pw":"Pw-Secret-9"}})"));
}

// Commands and custom data that arrive while stopped are logged and dropped; starting again must
// not replay them, so the capture stays empty.
TEST_F(CbcdCmd, WhileStoppedNothingIsHandled) {
    CosLogCapture log;
    EXPECT_EQ(0u, Cbcd_Stop());
    Send(R"({"t":99,"i":"1"})");
    // Static because a lambda passed as a plain function pointer can't capture; reset since the
    // static outlives one run.
    static std::atomic<int> custom{0};
    custom = 0;
    Cbcd_SetFunOnRecvCustomData([](uint64_t, const uint8_t *, uint32_t) -> uint32_t {
        ++custom;
        return 0;
    });
    const uint8_t data[] = {1, 2, 3};
    Cbcd_OnRecvCustomData(1, data, 3, nullptr);
    EXPECT_TRUE(log.Has("cmd from 1 dropped (len=17): module not started"));
    EXPECT_TRUE(log.Has("custom data from 1 dropped (len=3): module not started"));
    EXPECT_EQ(0u, Cbcd_Start());
    EXPECT_EQ(Lines{}, cap_->Drain());  // nothing from the command sent while stopped
    EXPECT_EQ(0, custom.load());
}

// Custom data is passed on with its full length, the zero byte included, only once a callback is
// set; a zero length or a null pointer doesn't reach it.
TEST_F(CbcdCmd, CustomDataReachesTheCallbackButNeverEmpty) {
    // Static for the same reason as the counter above: the callback lambda must not capture.
    static std::vector<std::string> got;
    got.clear();
    const uint8_t data[] = {'a', 0, 'b'};
    Cbcd_OnRecvCustomData(5, data, 3, nullptr);  // no callback: logged only
    Cbcd_SetFunOnRecvCustomData([](uint64_t cid, const uint8_t *d, uint32_t n) -> uint32_t {
        got.push_back(std::to_string(cid) + ":" + std::string(reinterpret_cast<const char *>(d), n));
        return 0;
    });
    Cbcd_OnRecvCustomData(5, data, 3, nullptr);
    Cbcd_OnRecvCustomData(5, data, 0, nullptr);
    Cbcd_OnRecvCustomData(5, nullptr, 3, nullptr);
    EXPECT_EQ((std::vector<std::string>{std::string("5:a\0b", 5)}), got);
    // Sending null data returns 2 rather than sending.
    EXPECT_EQ(2u, Cbcd_SendCustomData(5, nullptr, 1));
}

TEST_F(CbcdCmd, ABlockIsNeverReadPastItsLength) {
    // No zero byte inside the received length: exactly that many bytes count.
    const std::string text = R"({"t":99,"i":"12"}GARBAGE)";
    // 17 is the length of the JSON object alone, so the trailing GARBAGE lies outside the block
    // and must not be parsed.
    Cbcd_OnRecvCmd(1, reinterpret_cast<const uint8_t *>(text.data()), 17, nullptr);
    EXPECT_EQ(Lines{Rsp(R"({"t":100,"i":"12","s":30004})")}, cap_->Drain());
    // A zero byte inside ends the text there.
    const char withZero[] = "{\"t\":99,\"i\":\"13\"}\0{\"t\":1}";
    // sizeof covers both texts and both zero bytes; parsing stops at the first zero, so only id 13
    // is answered.
    Cbcd_OnRecvCmd(1, reinterpret_cast<const uint8_t *>(withZero), sizeof(withZero), nullptr);
    EXPECT_EQ(Lines{Rsp(R"({"t":100,"i":"13","s":30004})")}, cap_->Drain());
}

// Walks the table until the row with no handler, checking that each answer type is the request
// type plus one and that lookup by request type returns that exact row.
TEST_F(CbcdCmd, TheTableHasEighteenRowsAndAnEnd) {
    uint32_t rows = 0;
    for (const stru_CBCD_TP_ITEM &r : g_astCbcdTpCmdTable) {
        if (r.pfunProc == nullptr) break;
        EXPECT_EQ(r.uiReqId + 1, r.uiRspId);
        EXPECT_EQ(&r, Cbcd_TP_FindCmd(r.uiReqId));
        ++rows;
    }
    EXPECT_EQ(18u, rows);
    // Types absent from the table, UINT32_MAX included, find nothing.
    for (uint32_t t : {0u, 1u, 4u, 33u, 36u, 45u, UINT32_MAX}) EXPECT_EQ(nullptr, Cbcd_TP_FindCmd(t)) << t;
}

// Mutated command texts: every one is handled without a fault (run under the
// address and undefined-behaviour sanitizers) and with at most one answer.
TEST_F(CbcdCmd, MutatedCommandsAreHandledSafely) {
    // A wider flag set than 0x08 lets the PTZ seed get past the flag check more often.
    ASSERT_EQ(0u, Mecf_ParamSet_CamPtzMove(0, 0x3F));
    const std::vector<std::string> seeds = {
        R"({"t":11,"i":"6","c":{"br":500,"fr":25,"fi":50,"ci":0,"si":1,"sq":3}})",
        R"({"t":9,"i":"9","c":{"ci":0,"pi":1,"np":10,"ft":2,"bt":"2024-01-02 03:04:05","et":"2024-12-31 23:59:59"}})",
        R"({"t":7,"i":"9","c":{"fn":"1699999999-20240102-0-1-clip.event","ft":1}})",
        R"({"t":37,"i":"3","c":{"ci":0,"tp":1,"xv":-5,"yv":2,"zv":0}})",
        R"({"t":17,"i":"2","c":{"tm":"2024-02-29 12:00:00","tz":-120,"sf":1}})",
        R"({"t":29,"i":"2","c":{"id":"home","pw":"wifipw","md":1,"et":4}})",
        R"({"t":13,"i":"5","c":{}})",
        R"({"msgtype":"a","msgindict":"b"})",
    };
    // sizeof minus one keeps the closing zero of the literal out of the picks.
    const char kTokens[] = "{}[]\":,-.0123456789eE tcilnu\\\x01\xff";
    // A fixed seed makes every run apply the same edits, so a failure can be reproduced.
    std::mt19937 rng(20240101);
    const int rounds = 400;
    for (int n = 0; n < rounds; ++n) {
        std::string s = seeds[rng() % seeds.size()];
        // Between one and four edits each round.
        const int edits = 1 + static_cast<int>(rng() % 4);
        // Stops once the text is empty, since rng() % s.size() would divide by zero.
        for (int e = 0; e < edits && !s.empty(); ++e) {
            const size_t at = rng() % s.size();
            switch (rng() % 3) {
                case 0: s[at] = kTokens[rng() % (sizeof(kTokens) - 1)]; break;
                // Removes one to three characters; std::string::erase shortens the count at the
                // end of the text.
                case 1: s.erase(at, 1 + rng() % 3); break;
                default: s.insert(at, 1, kTokens[rng() % (sizeof(kTokens) - 1)]); break;
            }
        }
        // Without the zero byte: the length alone bounds the text. Once
        // through the queue, once on this thread through the fuzz entry.
        Cbcd_OnRecvCmd(1, reinterpret_cast<const uint8_t *>(s.data()), static_cast<int32_t>(s.size()), nullptr);
        // The same bytes go through the fuzz entry point as well.
        Cbcd_FuzzOne(reinterpret_cast<const uint8_t *>(s.data()), s.size());
    }
    const Lines got = cap_->Drain();
    size_t answers = 0;
    // Counts answer lines to peer 1 only, leaving out "msg" lines.
    for (const std::string &l : got) answers += l.rfind("rsp 1 ", 0) == 0 ? 1 : 0;
    // Allows one answer per round, matching the at-most-one rule stated above.
    EXPECT_LE(answers, static_cast<size_t>(rounds));
    EXPECT_FALSE(cap_->badLength);
}

}  // namespace
