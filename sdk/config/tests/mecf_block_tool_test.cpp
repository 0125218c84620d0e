// Block texts printed by the store tool for a fixture own record and a
// fixture peer, read back with jq: every text is JSON, members come in the
// tables' order, the own ability file and the service cases are exact, and
// hostile texts come back as they went in.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "itrd_json.h"

namespace {

// Texts with a quote, a backslash, control characters and multi-byte UTF-8.
const char *const kOwnCert =
    R"({"cid":"1234567890123","cpass":"c\"p","service":"0","os_type":"3","dev_regist":"1","auth_type":"2",)"
    R"("auth_status":"5","auth_time":"1700000000","auth_change_flag":"0","auth_region":"1","request_region":"2",)"
    R"("sign":"105","symbol":"sym","app_id":"a\\p\"p","plat_version":"3.3.1","user":"bob","user_pwd":"p\u0001w",)"
    R"("info_serv":"info\n.example","user_serv":"\u65e5\u672c.example","push_serv":"push.example",)"
    R"("auth_serv":"auth.example","comm_serv":"comm.example","cloud_serv":"cl\"oud\\.example"})";
// The peer fixture has no dev_regist, auth_type or auth_time, yet the "cert 300" cases still
// expect those members among the keys. So the printed member list follows the builder's table, not
// the fixture.
const char *const kPeerCert =
    R"({"cid":"300","cpass":"x","service":"1","os_type":"2","sign":"9","app_id":"viewer","plat_version":"3.3.0",)"
    R"("user":"u","user_pwd":"pw","info_serv":"i","user_serv":"u","push_serv":"p","auth_serv":"a",)"
    R"("comm_serv":"c","cloud_serv":"cl"})";
// Read as the own camera block through "parse eng1 -1". The peer camera fixture goes through
// "parse ability 300" instead.
const char *const kOwnCam = R"({"camera_info":{"count":"1","infos":[{"name":"Camera","stream_count":"1"}]}})";
const char *const kPeerCam =
    R"({"camera_info":{"count":"2","infos":[{"name":"Front \"door\"","stream_count":"2"},{"name":"\t\u00e9","stream_count":"1"}]}})";
// Parsed first for the own record. Replaced by kOwnSrvNone before the last three builds.
const char *const kOwnSrvCloud = R"({"sign":"100","S_CLOUD":{"flag":"1"}})";
const char *const kOwnSrvNone = R"({"sign":"100"})";
// With mask 2, only S_PUSH survives, as the exact "servicecid 300 0 2" text shows. Mask 31 keeps
// both S_PUSH and S_EMAIL.
const char *const kPeerSrv = R"({"sign":"7","S_PUSH":{"flag":"1","token":"t\"o\\k\u0002"},"S_EMAIL":{"flag":"0","email":"a@b"}})";

struct Case {
    const char *build;   // the tool's build command after "build "
    // A non-null member means the text is a bare "name":{...} fragment. The test wraps it in
    // braces before jq reads it.
    const char *member;  // nullptr: the text is an object
    const char *keys;    // jq -c keys_unsorted (of the member's object)
    // Compared byte for byte with the printed text, so the escaping form matters, not only the
    // decoded value.
    const char *exact;   // the whole text, when fixed (nullptr: not checked)
};

// Order matters: texts are matched to cases by position, and the checks after the loop read
// texts[0], [1], [3] and [6] directly. A trailing 1 or 0 decides whether "sign" is printed. For
// example, "abimic 300 1" gives ["sign","count"] and "abimic 300 0" gives ["count"].
const Case kCases[] = {
    {"cert -1", nullptr,
     R"(["cid","cpass","service","os_type","dev_regist","auth_type","auth_status","auth_time","auth_change_flag",)"
     R"("auth_region","request_region","sign","symbol","app_id","plat_version","user","user_pwd","info_serv",)"
     R"("user_serv","push_serv","auth_serv","comm_serv","cloud_serv"])",
     nullptr},
    {"cert 300 1", nullptr,
     R"(["cid","cpass","service","os_type","dev_regist","auth_type","auth_status","auth_time","auth_change_flag",)"
     R"("auth_region","request_region","sign","symbol","app_id","plat_version","info_serv","user_serv",)"
     R"("push_serv","auth_serv","comm_serv","cloud_serv"])",
     nullptr},
    {"cert 300 0", nullptr,
     R"(["cid","cpass","service","os_type","dev_regist","auth_type","auth_status","auth_time","auth_change_flag",)"
     R"("auth_region","request_region","symbol","app_id","plat_version","info_serv","user_serv",)"
     R"("push_serv","auth_serv","comm_serv","cloud_serv"])",
     nullptr},
    {"certpush -1", nullptr,
     R"(["cid","service","os_type","sign","plat_version","app_id","info_serv","user_serv","push_serv","auth_serv",)"
     R"("comm_serv","cloud_serv"])",
     nullptr},
    {"certpush 300", nullptr,
     R"(["cid","service","os_type","plat_version","app_id","info_serv","user_serv","push_serv","auth_serv",)"
     R"("comm_serv","cloud_serv"])",
     nullptr},
    {"ability -1 1", nullptr, R"(["camera_info","mic_info","storage","wlan_info"])",
     R"({"camera_info":{"sign":"101","count":"1","infos":[{"index":"0","stream_count":"1","stream_type":"0",)"
     R"("yuv_mode":"0","ptzmove_mode":"0","torch_mode":"0","rotate_mode":"0","definition":"0","name":"Camera"}]},)"
     R"("mic_info":{"sign":"100","count":"1"},"storage":{"sign":"100","record_mode":"2"},)"
     R"("wlan_info":{"sign":"100","type":"0"}})"},
    {"ability 300 1", nullptr, R"(["camera_info","mic_info","storage","wlan_info"])", nullptr},
    {"abicam 300 1", "camera_info", R"(["sign","count","infos"])", nullptr},
    {"abicam 300 0", "camera_info", R"(["count","infos"])", nullptr},
    {"abimic 300 1", "mic_info", R"(["sign","count"])", nullptr},
    {"abimic 300 0", "mic_info", R"(["count"])", R"("mic_info":{"count":"1"})"},
    {"abistorage 300 1", "storage", R"(["sign","record_mode"])", nullptr},
    {"abistorage 300 0", "storage", R"(["record_mode"])", nullptr},
    {"abiwlan 300 1", "wlan_info", R"(["sign","type"])", nullptr},
    {"abiwlan 300 0", "wlan_info", R"(["type"])", nullptr},
    {"abicamcmd 300", "camera_info", R"(["count","infos"])",
     R"("camera_info":{"count":"2","infos":[{"name":"Front \"door\""},{"name":"\té"}]})"},
    {"engstatus -1", nullptr, R"(["mic_info","service"])", R"({"mic_info":"8","service":"2"})"},
    {"service -1 1 31", nullptr, R"(["sign","S_CLOUD"])", R"({"sign":"100","S_CLOUD":{"flag":"1"}})"},
    {"servicecid -1 0 31", nullptr, R"(["cid","service"])",
     R"({"cid":"1234567890123","service":{"sign":"100","S_CLOUD":{"flag":"1"}}})"},
    {"servicecid -1 0 2", nullptr, R"(["cid","service"])", R"({"cid":"1234567890123","service":{"sign":"100"}})"},
    {"service 300 1 31", nullptr, R"(["sign","S_PUSH","S_EMAIL"])", nullptr},
    {"service 300 0 31", nullptr, R"(["S_PUSH","S_EMAIL"])", nullptr},
    {"servicecid 300 0 2", nullptr, R"(["cid","service"])",
     R"({"cid":"300","service":{"S_PUSH":{"flag":"1","token":"t\"o\\k\u0002"}}})"},
    {"srvpush 300", "S_PUSH", R"(["flag","token"])", nullptr},
    {"srvemail 300", "S_EMAIL", R"(["flag","email"])", R"("S_EMAIL":{"flag":"0","email":"a@b"})"},
    {"srvsupport 300", nullptr, nullptr, R"("service":["S_PUSH","S_EMAIL"])"},
};

class MecfBlockToolTest : public ::testing::Test {
protected:
    // Writes the text under the test directory in binary mode, so control characters and UTF-8
    // bytes reach the tool unchanged. The temporary stream is closed at the end of the statement,
    // so the file is complete before its path is returned.
    std::string File(const std::string &name, const std::string &text) {
        const std::string path = dir_.Sub(name);
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    // Every call overwrites the same jq_in.json. The expression goes inside single quotes, so it
    // must contain none. The status is reported only when the caller asks for it.
    std::string Jq(const std::string &text, const std::string &expr, int *status = nullptr) {
        const std::string f = File("jq_in.json", text);
        const CosToolResult r = CosRunTool("jq -c '" + expr + "' " + f);
        if (status != nullptr) *status = r.status;
        return r.out;
    }
    CosTestDir dir_;
};

TEST_F(MecfBlockToolTest, EveryBuilderTextIsJsonInTableOrder) {
    // Everything runs as one tool script against a single work directory, with peer 300 added
    // before any peer data is parsed.
    std::string script = "init " + dir_.Sub("work") + " 0 COMPANY APP\nadd 300 1\n";
    script += "parse cert -1 " + File("own_cert.json", kOwnCert) + "\n";
    script += "parse cert 300 " + File("peer_cert.json", kPeerCert) + "\n";
    script += "parse eng1 -1 " + File("own_cam.json", kOwnCam) + "\n";
    script += "parse ability 300 " + File("peer_cam.json", kPeerCam) + "\n";
    script += "parse service -1 " + File("own_srv.json", kOwnSrvCloud) + "\n";
    script += "parse service 300 " + File("peer_srv.json", kPeerSrv) + "\n";
    // The exact engstatus case expects mic_info "8" and service "2", the values given in these two
    // lines.
    script += "engneed -1 2 8\nengneed -1 6 2\n";
    // One build per case in table order, so the i-th build text belongs to kCases[i].
    for (const Case &c : kCases) script += std::string("build ") + c.build + "\n";
    // With nothing supported, and a mask without a service bit.
    script += "parse service -1 " + File("own_srv0.json", kOwnSrvNone) + "\n";
    // After the own service is replaced by one with no service members, mask 31 gives
    // {"sign":"100"}. Mask 32 gives an empty text for both the own record and the peer.
    script += "build service -1 1 31\nbuild service -1 1 32\nbuild servicecid 300 0 32\n";
    const std::string scriptPath = File("script.txt", script);
    // jq -s gathers the tool's answers into one array. In a plain shell pipeline the status is
    // jq's, so a zero status shows every answer parsed as JSON.
    const CosToolResult r = CosRunTool(std::string(MECF_TOOL_PATH) + " " + scriptPath + " | jq -c -s .");
    ASSERT_EQ(r.status, 0) << r.out;

    // Each answer carries cmd, rc and text, and only "build" answers keep their text.
    ITRD_JSON *answers = iTrd_Json_Parse(r.out.c_str());
    ASSERT_NE(answers, nullptr) << r.out;
    std::vector<std::string> texts;
    for (const ITRD_JSON *a = iTrd_Json_GetChild(answers); a != nullptr; a = iTrd_Json_GetNext(a)) {
        const char *cmd = "";
        iTrd_Json_GetString(iTrd_Json_GetObjectItem(a, "cmd"), &cmd);
        // rc starts at -1, so an answer without an rc member fails the check below. Every command,
        // including init, add, parse and engneed, must return 0.
        int32_t rc = -1;
        iTrd_Json_GetInt(iTrd_Json_GetObjectItem(a, "rc"), &rc);
        EXPECT_EQ(rc, 0) << iTrd_Json_Print(a);
        if (std::string(cmd) != "build") continue;
        const char *text = "";
        iTrd_Json_GetString(iTrd_Json_GetObjectItem(a, "text"), &text);
        texts.push_back(text);
    }
    iTrd_Json_Delete(answers);
    // Three more builds follow the table: the service build with nothing supported and the two
    // builds with mask 32.
    ASSERT_EQ(texts.size(), std::size(kCases) + 3);

    for (size_t i = 0; i < std::size(kCases); ++i) {
        const Case &c = kCases[i];
        SCOPED_TRACE(c.build);
        const std::string &t = texts[i];
        ASSERT_FALSE(t.empty());
        // Member fragments, and texts that do not start with '{' such as the srvsupport text, are
        // wrapped so jq sees an object. For example, "S_EMAIL":{...} becomes {"S_EMAIL":{...}}.
        const std::string whole = c.member != nullptr || t[0] != '{' ? "{" + t + "}" : t;
        int status = 1;
        // The identity filter "." only checks that the text parses. Its output is ignored.
        Jq(whole, ".", &status);
        EXPECT_EQ(status, 0) << whole;
        if (c.keys != nullptr) {
            // keys_unsorted keeps the printed order, so this checks the table's order and not just
            // the set of members.
            EXPECT_EQ(Jq(whole, c.member != nullptr ? std::string(".") + c.member + " | keys_unsorted" : "keys_unsorted"),
                      c.keys);
        }
        if (c.exact != nullptr) {
            EXPECT_EQ(t, c.exact);
        }
    }
    EXPECT_EQ(texts[std::size(kCases)], R"({"sign":"100"})");
    EXPECT_EQ(texts[std::size(kCases) + 1], "");
    EXPECT_EQ(texts[std::size(kCases) + 2], "");
    // grep -c counts the matching lines across every run log in the work directory. The "--" keeps
    // the pattern from being read as an option.
    const std::string log = "cat " + dir_.Sub("work") + "/log/qox_run_*.log | grep -c -- ";
    // 18446744073709551615 is how -1 appears as an unsigned 64-bit value. Both the own record and
    // peer 300 must log the line twice.
    EXPECT_EQ(CosRunTool(log + "'INFO.*\\[18446744073709551615\\] Service Content Type :20'").out, "2");
    EXPECT_EQ(CosRunTool(log + "'INFO.*\\[300\\] Service Content Type :20'").out, "2");

    // Hostile texts decode to what the fixture held; the push form holds no
    // password, symbol or registration state.
    EXPECT_EQ(Jq(texts[0], "[.cpass, .app_id, .user_pwd, .info_serv, .user_serv, .cloud_serv]"),
              R"(["c\"p","a\\p\"p","p\u0001w","info\n.example","日本.example","cl\"oud\\.example"])");
    // texts[3] is the own push cert. Its sign "105" comes from the own cert fixture.
    EXPECT_EQ(Jq(texts[3], "[has(\"cpass\"), has(\"user_pwd\"), has(\"symbol\"), has(\"dev_regist\"), .sign]"),
              R"([false,false,false,false,"105"])");
    // texts[1] is the peer cert with sign. It carries the peer fixture's sign "9" and prints
    // neither user nor user_pwd.
    EXPECT_EQ(Jq(texts[1], "[has(\"user\"), has(\"user_pwd\"), .sign]"), R"([false,false,"9"])");
    // texts[6] is the peer ability block. The peer's camera sign prints as "0", unlike the own
    // "101".
    EXPECT_EQ(Jq(texts[6], "[.camera_info.infos[].name, .camera_info.sign]"), R"(["Front \"door\"","\té","0"])");
}

// Device information, timestamps, packages, the request member and the
// attention list as the tool prints them, read with jq.
TEST_F(MecfBlockToolTest, SecondBlocksPassJq) {
    const char *ownDev =
        R"({"sign":"100","language":"1","app_version":"2.0","os_version":"linux","name":"Desk \"cam\"",)"
        R"("deviceid":"dev-1","bind_mid":"mid-1","country_id":"c","area_id":"a","region_id":"r","city_id":"ci",)"
        R"("county_id":"co","isp_id":"i","ip":"10.0.0.2"})";
    const char *peerDev = R"({"sign":"9","language":"3","name":"Viewer","app_version":"9"})";
    // B_CHARGE flags are given as strings here but are expected back as JSON numbers. The other
    // package members stay strings.
    const char *support =
        R"({"business":{"B_TIMERECORD":{"S_CLOUD":{"flag":"1"}},"B_SENSOR":{},)"
        R"("B_CHARGE":[{"package_id":"8","flag":"-1","mid":"m"},{"package_id":"9","flag":"2"}]}})";
    // With no B_CHARGE, the final assist build prints only {"cfgbready":"0"}.
    const char *supportNoCharge = R"({"business":{"B_SENSOR":{}}})";
    // "cid 555" sets the own cid, which appears as "operator" in the devinfcmd and devinfcid
    // texts.
    std::string script = "init " + dir_.Sub("work") + " 0 COMPANY APP\ncid 555\nadd 300 1\n";
    script += "parse devinf -1 " + File("own_dev.json", ownDev) + "\n";
    script += "parse cert 300 " + File("peer_cert.json", kPeerCert) + "\n";
    script += "parse devinf 300 " + File("peer_dev.json", peerDev) + "\n";
    script += "parse support -1 " + File("support.json", support) + "\n";
    // t[i] matches builds[i], and t[9] is the assist build after the support data is replaced.
    // Mask 0 in "devinf -1 1 0" leaves only the sign.
    const char *builds[] = {"devinf -1 1 8191", "devinf -1 1 0",  "devinfcmd 300 0 8191", "devinfcid -1 0 8191",
                            "tsinf -1",         "assist -1",      "bussupport -1",        "attention -1",
                            "pushbussupport 300"};
    for (const char *b : builds) script += std::string("build ") + b + "\n";
    script += "parse support -1 " + File("support0.json", supportNoCharge) + "\nbuild assist -1\n";
    const CosToolResult r = CosRunTool(std::string(MECF_TOOL_PATH) + " " + File("script2.txt", script) +
                                       " | jq -c -s '[.[] | select(.cmd == \"build\") | .text]'");
    ASSERT_EQ(r.status, 0) << r.out;
    // Runs the same script again and collects every answer's rc. Only [0] passes, so every command
    // succeeded.
    const CosToolResult rcs = CosRunTool(std::string(MECF_TOOL_PATH) + " " + dir_.Sub("script2.txt") +
                                         " | jq -c -s '[.[] | .rc] | unique'");
    EXPECT_EQ(rcs.out, "[0]");
    ITRD_JSON *arr = iTrd_Json_Parse(r.out.c_str());
    ASSERT_NE(arr, nullptr) << r.out;
    std::vector<std::string> t;
    for (const ITRD_JSON *a = iTrd_Json_GetChild(arr); a != nullptr; a = iTrd_Json_GetNext(a)) {
        const char *s = "";
        iTrd_Json_GetString(a, &s);
        t.push_back(s);
    }
    iTrd_Json_Delete(arr);
    ASSERT_EQ(t.size(), std::size(builds) + 1);
    const std::string items = R"("language","app_version","os_version","name","deviceid","bind_mid","country_id",)"
                              R"("area_id","region_id","city_id","county_id","isp_id","ip"])";
    EXPECT_EQ(Jq(t[0], "keys_unsorted"), R"(["sign",)" + items);
    EXPECT_EQ(Jq(t[0], "[.name, .sign, .ip]"), R"(["Desk \"cam\"","100","10.0.0.2"])");
    EXPECT_EQ(t[1], R"({"sign":"100"})");
    // The peer's devinfcmd text holds only operator, cid, language and name. There is no sign
    // because the flag is 0, and app_version is not printed even though the fixture has it.
    EXPECT_EQ(Jq(t[2], "keys_unsorted"), R"(["operator","cid","language","name"])");
    EXPECT_EQ(Jq(t[2], "[.operator, .cid, .language, .name]"), R"(["555","300","3","Viewer"])");
    EXPECT_EQ(Jq(t[3], "keys_unsorted"), R"(["operator","cid","sign",)" + items);
    EXPECT_EQ(Jq(t[4], "keys_unsorted"),
              R"(["s_spt","s_dev","s_abi","s_srv","s_bus","l_spt","l_srvspt","l_dev","l_abi","l_srv","l_bus","m_dev"])");
    EXPECT_EQ(Jq(t[4], "[.[] | type] | unique"), R"(["string"])");
    EXPECT_EQ(Jq(t[5], "[.B_CHARGE[].flag | type]"), R"(["number","number"])");
    EXPECT_EQ(Jq(t[5], "[.B_CHARGE[].flag]"), "[-1,2]");
    // Apart from flag, cfgbready and every package value stay strings.
    EXPECT_EQ(Jq(t[5], "[.cfgbready, (.B_CHARGE[] | del(.flag) | .[])] | map(type) | unique"), R"(["string"])");
    // The business list names B_TIMERECORD and B_SENSOR but leaves out B_CHARGE.
    EXPECT_EQ(Jq("{" + t[6] + "}", ".business"), R"(["B_TIMERECORD","B_SENSOR"])");
    // The attention list holds the one added peer, 300.
    EXPECT_EQ(t[7], R"({"cidlist":[{"cid":"300"}]})");
    // pushbussupport for the peer prints an empty text.
    EXPECT_EQ(t[8], "");
    EXPECT_EQ(t[9], R"({"cfgbready":"0"})");
}

}  // namespace
