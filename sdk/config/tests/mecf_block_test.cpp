// Configuration blocks in process: the field readers, the sign rule, the
// member sets and order of every builder, build then parse giving the record
// back (also for hostile texts), the sizing rule, the camera, microphone,
// status and service cases, the peer-command entry and the adapter-built
// forms.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "mecf_doubles.h"
#include "mecf_test_util.h"

namespace {

// The peer key added by the fixture. Log lines print it as "[300]" and notices as
// "listener_change(300,...)".
constexpr uint64_t kPeer = 300;
const std::string kPeerKey = std::to_string(kPeer);

using Fn = std::function<uint32_t(uint32_t, char *)>;

// Member names of an object text, in order (a member text is wrapped first).
std::string Keys(const std::string &text, const char *member = nullptr) {
    // A member text such as `"mic_info":{...}` is not an object by itself. It is wrapped in braces
    // before parsing.
    const std::string whole = text.empty() || text[0] == '{' ? text : "{" + text + "}";
    ITRD_JSON *root = iTrd_Json_Parse(whole.c_str());
    EXPECT_NE(root, nullptr) << whole;
    const ITRD_JSON *o = member != nullptr ? iTrd_Json_GetObjectItem(root, member) : root;
    std::string out;
    // Walks the children of the chosen object in tree order and joins their names with commas. A
    // missing member gives an empty result.
    for (const ITRD_JSON *c = iTrd_Json_GetChild(o); c != nullptr; c = iTrd_Json_GetNext(c)) {
        const char *n = "";
        iTrd_Json_GetName(c, &n);
        out += (out.empty() ? "" : ",") + std::string(n);
    }
    iTrd_Json_Delete(root);
    return out;
}


class MecfBlockTest : public MecfStoreTest {
protected:
    // Installs the call-recording doubles after the store set-up and adds peer 300. A failed add
    // stops the test before any record is used.
    void SetUp() override {
        MecfStoreTest::SetUp();
        mecf_doubles::Install();
        ASSERT_NE(AddPeer(kPeer), nullptr);
        own_ = Mecf_MemKeyIdGet(MECF_KEYID_OWNER);
        peer_ = Mecf_MemKeyIdGet(kPeer);
        // Drains the calls the set-up made, so each test's call lists start empty.
        MecfCalls();
    }
    void TearDown() override {
        mecf_doubles::Remove();
        MecfStoreTest::TearDown();
    }
    stru_MECF_KEYID_INF *own_ = nullptr;
    stru_MECF_KEYID_INF *peer_ = nullptr;
};

const char *const kCertText =
    R"({"cid":"1234567890123","cpass":"cp","service":"0","os_type":"3","dev_regist":"1","auth_type":"2",)"
    R"("auth_status":"5","auth_time":"1700000000","auth_change_flag":"1","auth_region":"4","request_region":"6",)"
    R"("sign":"105","symbol":"sym","app_id":"app","plat_version":"3.3.1","user":"bob","user_pwd":"pw",)"
    R"("info_serv":"i.example","user_serv":"u.example","push_serv":"p.example","auth_serv":"a.example",)"
    R"("comm_serv":"c.example","cloud_serv":"cl.example"})";

// Each row feeds one member "k" to one reader. Results: 0 read, 1 refused with the target left
// unchanged, 2 null argument.
TEST_F(MecfBlockTest, ReadersTable) {
    const std::string text64(64, 'a');
    const std::string text63(63, 'b');
    const struct Row {
        std::string json;   // the member "k"
        char reader;        // U unsigned, I signed, S text (64-byte field)
        uint32_t rc;
        std::string want;   // value read ("-" unchanged)
        std::string line;   // a log line that must appear ("" none checked)
    } rows[] = {
        {R"({"k":5})", 'U', 0, "5", ""},
        {R"({"k":"5"})", 'U', 0, "5", ""},
        {R"({"k":true})", 'U', 0, "1", ""},
        {R"({"k":"-1"})", 'U', 0, "4294967295", ""},
        {R"({"k":"-1"})", 'I', 0, "-1", ""},
        {R"({"K":"7"})", 'U', 0, "7", ""},  // names match without case
        {R"({})", 'U', 1, "-", "Json GetIntegerEx k, iValue 0"},
        {R"({"k":"x5"})", 'I', 1, "-", "Json GetIntegerEx k, iValue 0"},
        {R"({"k":"4294967296"})", 'U', 1, "-", "Json GetIntegerEx k, iValue 0"},
        {R"({"k":"txt"})", 'S', 0, "txt", ""},
        {R"({"k":""})", 'S', 1, "-", "Json GetString k"},
        {R"({"k":5})", 'S', 1, "-", "Json GetString k"},
        {R"({})", 'S', 1, "-", "Json GetString k"},
        {"{\"k\":\"" + text63 + "\"}", 'S', 0, text63, ""},
        {"{\"k\":\"" + text64 + "\"}", 'S', 0, "-", "Json GetString k Is " + text64 + " Len:64 "},
    };
    // Log, unsigned, signed and text targets are reset each row, so "unchanged" always means 77 or
    // "old".
    for (const Row &r : rows) {
        SCOPED_TRACE(r.json);
        log_.Clear();
        uint32_t u = 77;
        int32_t i = 77;
        char s[MECF_TEXT_LEN] = "old";
        const uint32_t rc = MecfOnTree(r.json, [&](const ITRD_JSON *t) {
            switch (r.reader) {
            case 'U': return Mecf_Parse_UI(t, "k", &u);
            case 'I': return Mecf_Parse_INT(t, "k", &i);
            default: return Mecf_Parse_String(t, "k", s, sizeof(s));
            }
        });
        EXPECT_EQ(rc, r.rc);
        // The signed and unsigned results are turned into text so one comparison covers all three
        // readers.
        const std::string got = r.reader == 'U' ? std::to_string(u) : r.reader == 'I' ? std::to_string(i) : s;
        const std::string unchanged = r.reader == 'S' ? "old" : "77";
        EXPECT_EQ(got, r.want == "-" ? unchanged : r.want);
        if (!r.line.empty()) {
            EXPECT_TRUE(log_.Has(r.line)) << r.line;
        }
    }
    // NULL arguments: 2 and the argument's text.
    log_.Clear();
    uint32_t u = 0;
    char s[4];
    // Any null argument returns 2 and logs the name of the argument that was null.
    EXPECT_EQ(Mecf_Parse_UI(nullptr, "k", &u), 2u);
    EXPECT_EQ(MecfOnTree("{}", [&](const ITRD_JSON *t) { return Mecf_Parse_UI(t, nullptr, &u); }), 2u);
    EXPECT_EQ(MecfOnTree("{}", [&](const ITRD_JSON *t) { return Mecf_Parse_String(t, "k", nullptr, 4); }), 2u);
    EXPECT_EQ(MecfOnTree("{}", [&](const ITRD_JSON *t) { return Mecf_Parse_INT(t, "k", nullptr); }), 2u);
    EXPECT_EQ(Mecf_Parse_String(nullptr, "k", s, 4), 2u);
    for (const char *t : {"(_VOID *)(_hRoot)", "(_VOID *)(_pucCfgKeyStr)", "(_VOID *)(pucStr)", "(_VOID *)(piValue)"}) {
        EXPECT_TRUE(log_.Has(std::string("inparam err (") + t + ") == COS_NULL")) << t;
    }
}

// Each named secret member is 80 characters, more than the text field holds.
TEST_F(MecfBlockTest, SecretsTooLongAreLoggedAsStars) {
    const std::string longText(80, 'z');
    for (const char *key : {"cpass", "user_pwd", "token"}) {
        log_.Clear();
        char s[MECF_TEXT_LEN] = "";
        EXPECT_EQ(MecfOnTree(std::string("{\"") + key + "\":\"" + longText + "\"}",
                         [&](const ITRD_JSON *t) { return Mecf_Parse_String(t, key, s, sizeof(s)); }),
                  0u);
        // For these keys the log gives stars in place of the text, with its length. The text
        // itself must never reach the log.
        EXPECT_TRUE(log_.Has(std::string("Json GetString ") + key + " Is *** Len:80 ")) << key;
        EXPECT_FALSE(log_.Has(longText));
    }
}

// Rows of load flag, peer flag, input and expected sign, starting from a stored sign of 40.
TEST_F(MecfBlockTest, SignRuleByFlags) {
    const struct Row {
        uint32_t load, peer;
        const char *json;
        uint32_t want;
        uint32_t rc;
    } rows[] = {
        {1, 0, R"({"sign":"7"})", 7, 0},   {0, 1, R"({"sign":"7"})", 7, 0},
        {1, 1, R"({"sign":"7"})", 7, 0},   {0, 0, R"({"sign":"7"})", 41, 0},
        {1, 0, R"({})", 40, 1},            {0, 0, R"({})", 41, 0},
    };
    // When load or peer is set, the text's sign is taken (7). When neither is set, the stored sign
    // goes up by one (40 to 41), present or not. A file read with no sign returns 1 and keeps 40.
    for (const Row &r : rows) {
        uint32_t sign = 40;
        EXPECT_EQ(MecfOnTree(r.json, [&](const ITRD_JSON *t) { return Mecf_Parse_Sign(t, &sign, r.load, r.peer); }), r.rc);
        EXPECT_EQ(sign, r.want) << r.load << r.peer << r.json;
    }
    // Through a block: the own record's file takes the sign, a server answer raises it.
    EXPECT_EQ(Mecf_Parse_CertificateBuf(kCertText, own_), 0u);
    EXPECT_EQ(own_->stCertificate.sign, 105u);
    // The same text as a server answer, with neither flag, raises the stored 105 to 106.
    EXPECT_EQ(MecfOnTree(kCertText, [&](const ITRD_JSON *t) { return Mecf_Parse_Certificate(t, own_, 0, 0); }), 0u);
    EXPECT_EQ(own_->stCertificate.sign, 106u);
    // A peer command takes the text's sign as it stands, 105.
    EXPECT_EQ(MecfOnTree(kCertText, [&](const ITRD_JSON *t) { return Mecf_Parse_EngUnit(t, 0, peer_); }), 0u);
    EXPECT_EQ(peer_->stCertificate.sign, 105u);
}

TEST_F(MecfBlockTest, CertificateParseAndVariants) {
    ASSERT_EQ(Mecf_Parse_CertificateBuf(kCertText, own_), 0u);
    const auto &c = own_->stCertificate;
    EXPECT_EQ(c.cid, 1234567890123ull);
    EXPECT_EQ(c.auth_status, 5u);
    // The version class is derived from "plat_version" and checked against
    // EN_MECF_VERSION_CLASS_4.
    EXPECT_EQ(c.version_class, static_cast<uint32_t>(EN_MECF_VERSION_CLASS_4));
    EXPECT_STREQ(c.user_pwd, "pw");
    EXPECT_STREQ(c.cloud_serv, "cl.example");
    EXPECT_EQ(MecfCount(MecfCalls(), "listener_change(" + kOwnKey + ",0,0)"), 1u);
    EXPECT_TRUE(log_.Has("[" + kOwnKey + "] 0 OS:3 DevReg:1 AuType:2 AuCh:1 ReqReg:6 Status:5 AppId:app "
                         "Version:3.3.1 Info:i.example User:u.example Cloud:cl.example Push:p.example "
                         "Auth:a.example Comm:c.example"));
    // The peer record is filled from the same text, so the peer builds below have values to write.
    ASSERT_EQ(Mecf_Parse_CertificateBuf(kCertText, peer_), 0u);

    // The own file form lists all 23 members in this order.
    const std::string all =
        "cid,cpass,service,os_type,dev_regist,auth_type,auth_status,auth_time,auth_change_flag,auth_region,"
        "request_region,sign,symbol,app_id,plat_version,user,user_pwd,info_serv,user_serv,push_serv,auth_serv,"
        "comm_serv,cloud_serv";
    // The peer form drops "user" and "user_pwd". The unsigned peer form also drops "sign".
    const std::string peerSigned =
        "cid,cpass,service,os_type,dev_regist,auth_type,auth_status,auth_time,auth_change_flag,auth_region,"
        "request_region,sign,symbol,app_id,plat_version,info_serv,user_serv,push_serv,auth_serv,comm_serv,cloud_serv";
    const std::string peerUnsigned =
        "cid,cpass,service,os_type,dev_regist,auth_type,auth_status,auth_time,auth_change_flag,auth_region,"
        "request_region,symbol,app_id,plat_version,info_serv,user_serv,push_serv,auth_serv,comm_serv,cloud_serv";
    // The push form has its own order (sign before plat_version) and no password. Only the own
    // key's form carries "sign".
    const std::string push =
        "cid,service,os_type,sign,plat_version,app_id,info_serv,user_serv,push_serv,auth_serv,comm_serv,cloud_serv";
    const std::string pushPeer =
        "cid,service,os_type,plat_version,app_id,info_serv,user_serv,push_serv,auth_serv,comm_serv,cloud_serv";
    const uint64_t o = MECF_KEYID_OWNER;
    EXPECT_EQ(Keys(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_Certificate(nullptr, o, 0, n, b); })), all);
    EXPECT_EQ(Keys(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_Certificate(nullptr, kPeer, 1, n, b); })),
              peerSigned);
    EXPECT_EQ(Keys(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_Certificate(nullptr, kPeer, 0, n, b); })),
              peerUnsigned);
    const std::string ownPush = MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_CertificatePush(nullptr, o, n, b); });
    EXPECT_EQ(Keys(ownPush), push);
    // The stored password "pw" must not show up anywhere in the own push text.
    EXPECT_EQ(ownPush.find("pw"), std::string::npos);
    EXPECT_EQ(Keys(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_CertificatePush(nullptr, kPeer, n, b); })),
              pushPeer);
    // The company id and key are never written.
    snprintf(own_->stCertificate.company_key, MECF_TEXT_LEN, "%s", "KEYKEY");
    // Even with a company key set, the full own file form never contains it.
    EXPECT_EQ(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_Certificate(nullptr, o, 0, n, b); }).find("KEYKEY"),
              std::string::npos);
    // Unknown key id.
    log_.Clear();
    // A key with no record returns 0 and logs the key.
    EXPECT_EQ(Mecf_Build_Certificate(nullptr, 999, 1, 0, nullptr), 0u);
    EXPECT_TRUE(log_.Has("Can't Get 999 Cfg "));
}

TEST_F(MecfBlockTest, CertificateEdgeCases) {
    ASSERT_EQ(Mecf_Parse_CertificateBuf(kCertText, own_), 0u);
    // Missing or empty password: kept; an app id of 64 characters: kept, with its line.
    const std::string app64(64, 'q');
    // An empty password and a text without one both leave the stored "pw".
    EXPECT_EQ(Mecf_Parse_CertificateBuf(R"({"user_pwd":""})", own_), 0u);
    EXPECT_EQ(Mecf_Parse_CertificateBuf(R"({"auth_time":"9"})", own_), 0u);
    EXPECT_STREQ(own_->stCertificate.user_pwd, "pw");
    // A 64-character app id is refused like any text that fills the field. "app" stays, and the
    // line with the length is logged.
    EXPECT_EQ(Mecf_Parse_CertificateBuf(("{\"app_id\":\"" + app64 + "\"}").c_str(), own_), 0u);
    EXPECT_STREQ(own_->stCertificate.app_id, "app");
    EXPECT_TRUE(log_.Has("Json GetString app_id Is " + app64 + " Len:64 "));
    // auth_status is read from a bare number, a quoted number and a boolean, true reading as 1.
    for (const auto &[json, want] : std::vector<std::pair<std::string, uint32_t>>{
             {R"({"auth_status":5})", 5}, {R"({"auth_status":"5"})", 5}, {R"({"auth_status":true})", 1}}) {
        own_->stCertificate.auth_status = 0;
        EXPECT_EQ(Mecf_Parse_CertificateBuf(json.c_str(), own_), 0u);
        EXPECT_EQ(own_->stCertificate.auth_status, want) << json;
    }
    // A cid that is not a decimal number is not taken.
    EXPECT_EQ(Mecf_Parse_CertificateBuf(R"({"cid":"-5"})", own_), 0u);
    // The cid is left at its earlier value because "-5" is not taken.
    EXPECT_EQ(own_->stCertificate.cid, 1234567890123ull);
    // Bad texts change nothing.
    log_.Clear();
    const stru_MECF_CERTIFICATE before = own_->stCertificate;
    // A cut-off text fails to parse and returns 1.
    EXPECT_EQ(Mecf_Parse_CertificateBuf(R"({"cid":"1",)", own_), 1u);
    EXPECT_TRUE(log_.Has("call fun:(iTrd_Json_Parse) err<0>"));
    // An array parses but is no object, and is also refused with 1.
    EXPECT_EQ(Mecf_Parse_CertificateBuf(R"(["cid","1"])", own_), 1u);
    // Neither refusal touched any byte of the certificate.
    EXPECT_EQ(memcmp(&before, &own_->stCertificate, sizeof(before)), 0);
    // A null text or a null record returns 2, and each logs its argument's name.
    EXPECT_EQ(Mecf_Parse_CertificateBuf(nullptr, own_), 2u);
    EXPECT_EQ(Mecf_Parse_CertificateBuf("{}", nullptr), 2u);
    EXPECT_TRUE(log_.Has("(_VOID *)(pucBuf)"));
    EXPECT_TRUE(log_.Has("(_VOID *)(pstInfo)"));
}

TEST_F(MecfBlockTest, SizingContract) {
    ASSERT_EQ(Mecf_Parse_CertificateBuf(kCertText, own_), 0u);
    // A zero size and null buffer ask only for the needed length, without the terminator.
    const uint32_t len = Mecf_Build_Certificate(nullptr, MECF_KEYID_OWNER, 1, 0, nullptr);
    ASSERT_GT(len, 100u);
    std::vector<char> small(10, 'x');
    // A buffer too small gets the needed length back and only an empty string.
    EXPECT_EQ(Mecf_Build_Certificate(nullptr, MECF_KEYID_OWNER, 1, 10, small.data()), len);
    EXPECT_EQ(small[0], '\0');
    // Exactly len bytes has no room for the terminator, so it is treated as too small as well.
    std::vector<char> exact(len, 'x');
    EXPECT_EQ(Mecf_Build_Certificate(nullptr, MECF_KEYID_OWNER, 1, len, exact.data()), len);
    EXPECT_EQ(exact[0], '\0');
    // With room to spare the full text is written and ended right at index len.
    std::vector<char> big(len + 8, 'x');
    EXPECT_EQ(Mecf_Build_Certificate(nullptr, MECF_KEYID_OWNER, 1, len + 8, big.data()), len);
    EXPECT_EQ(strlen(big.data()), len);
    EXPECT_EQ(big[len], '\0');
}

TEST_F(MecfBlockTest, HostileTextsSurviveBuildParseBuild) {
    // Quotes, backslashes, control characters, multi-byte text, JSON-like punctuation and format
    // specifiers. Each must survive building, parsing and building again without change.
    const char *texts[] = {"a\"b", "back\\slash", "ctl\x01\x1f\n\t", "\xe6\x97\xa5\xe6\x9c\xac \xc3\xa9", "}]{\"x\":\"1\"",
                           "%s%n"};
    for (const char *t : texts) {
        SCOPED_TRACE(t);
        snprintf(own_->stAbility.astCam[0].name, MECF_TEXT_LEN, "%s", t);
        snprintf(own_->stCertificate.cloud_serv, MECF_ADDR_LEN, "%s", t);
        snprintf(own_->stCertificate.user_pwd, MECF_TEXT_LEN, "%s", t);
        snprintf(own_->stService.push_token, MECF_ADDR_LEN, "%s", t);
        snprintf(own_->stService.mobile, MECF_TEXT_LEN, "%s", t);
        // Push and message are marked supported, so their token and mobile texts are written by
        // the service build.
        own_->stService.stPush.uiSupport = own_->stService.stMessage.uiSupport = 1;
        const uint64_t o = MECF_KEYID_OWNER;
        const Fn builds[] = {
            [&](uint32_t n, char *b) { return Mecf_Build_Certificate(own_, o, 1, n, b); },
            [&](uint32_t n, char *b) { return Mecf_Build_Ability(own_, o, 1, n, b); },
            [&](uint32_t n, char *b) { return Mecf_Build_Service(own_, o, 1, 31, n, b); },
        };
        uint32_t (*const parsers[])(const char *, stru_MECF_KEYID_INF *) = {
            Mecf_Parse_CertificateBuf, Mecf_Parse_AbilityBuf, Mecf_Parse_ServiceBuf};
        for (size_t i = 0; i < std::size(builds); ++i) {
            const std::string t1 = MecfBuild(builds[i]);
            ASSERT_FALSE(t1.empty());
            // A fresh record of the same key takes everything back.
            stru_MECF_KEYID_INF fresh{};
            fresh.ullKeyId = o;
            // The fresh record is set up as a streamer record before parsing, like a stored one.
            Mecf_MemKeyIdInit(&fresh, EN_MECF_SERVICE_TYPE_STREAMER);
            ASSERT_EQ(parsers[i](t1.c_str(), &fresh), 0u);
            const Fn again[] = {
                [&](uint32_t n, char *b) { return Mecf_Build_Certificate(&fresh, o, 1, n, b); },
                [&](uint32_t n, char *b) { return Mecf_Build_Ability(&fresh, o, 1, n, b); },
                [&](uint32_t n, char *b) { return Mecf_Build_Service(&fresh, o, 1, 31, n, b); },
            };
            // Rebuilding from the fresh record must give the first text exactly. Every hostile
            // character was escaped on the way out and restored on the way in.
            EXPECT_EQ(MecfBuild(again[i]), t1);
        }
        // Building did not alter the source record's camera name.
        EXPECT_EQ(own_->stAbility.astCam[0].name, std::string(t));
    }
}

// Works on the peer record so the own record's fixed values are not disturbed.
TEST_F(MecfBlockTest, CameraAndMicrophoneCases) {
    auto &a = peer_->stAbility;
    snprintf(a.astCam[0].name, MECF_TEXT_LEN, "%s", "keep0");
    a.cam_count = 3;
    // 12 cameras with no objects: count capped at 8, cameras unchanged.
    EXPECT_EQ(Mecf_Parse_AbilityBuf(R"({"camera_info":{"count":"12","infos":[]}})", peer_), 0u);
    // A count above the maximum is stored as 8, and the empty array writes no names.
    EXPECT_EQ(a.cam_count, 8u);
    EXPECT_STREQ(a.astCam[0].name, "keep0");
    // The second object without a stream count: names taken, count kept.
    a.cam_count = 3;
    // The second camera object has a name but no stream_count.
    EXPECT_EQ(Mecf_Parse_AbilityBuf(
                  R"({"camera_info":{"count":"2","infos":[{"name":"A","stream_count":"2"},{"name":"B"}]}})", peer_),
              0u);
    EXPECT_STREQ(a.astCam[0].name, "A");
    EXPECT_STREQ(a.astCam[1].name, "B");
    EXPECT_EQ(a.astCam[0].stream_count, 2u);
    // The count is left at 3 after this text, though the text says 2.
    EXPECT_EQ(a.cam_count, 3u);
    // Microphone: any count is 1, none is 0; an ability text without a
    // member leaves that member alone.
    a.storage_mode = 5;
    // A microphone count of 3 is stored as 1. The missing "storage" member leaves storage_mode at
    // 5.
    EXPECT_EQ(Mecf_Parse_AbilityBuf(R"({"mic_info":{"count":"3"}})", peer_), 0u);
    EXPECT_EQ(a.mic_count, 1u);
    EXPECT_EQ(a.storage_mode, 5u);
    // A mic_info object without a count gives 0.
    EXPECT_EQ(Mecf_Parse_AbilityBuf(R"({"mic_info":{}})", peer_), 0u);
    EXPECT_EQ(a.mic_count, 0u);
    // A member that is not an object is refused.
    log_.Clear();
    a.mic_sign = 9;
    // A text member is refused with a log line and rc 0 for the whole block, and mic_sign keeps 9.
    EXPECT_EQ(Mecf_Parse_AbilityBuf(R"({"mic_info":"3"})", peer_), 0u);
    EXPECT_EQ(a.mic_sign, 9u);
    EXPECT_TRUE(log_.Has("Block mic_info Not Object"));

    // Names only: a count of 0 is written as one camera, the record keeps 0.
    a.cam_count = 0;
    log_.Clear();
    // The names form of camera 0's name, "A" from the earlier parse. With a stored count of 0 it
    // still writes count "1".
    const std::string names =
        MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_AbiCamCmdBuf(nullptr, kPeer, n, b); });
    EXPECT_EQ(names, R"("camera_info":{"count":"1","infos":[{"name":"A"}]})");
    // Building did not change the stored count, and the zero count was logged.
    EXPECT_EQ(a.cam_count, 0u);
    EXPECT_TRUE(log_.Has("Can't Get " + kPeerKey + " Cam Count:0 "));

    // Signed and unsigned members.
    a.cam_count = 1;
    // Each row's builder makes one ability member, with its expected member names signed and
    // unsigned.
    const struct Row {
        uint32_t (*fn)(stru_MECF_KEYID_INF *, uint64_t, uint32_t, uint32_t, char *);
        const char *name, *keysSigned, *keysUnsigned;
    } rows[] = {
        {Mecf_Build_AbiCam, "camera_info", "sign,count,infos", "count,infos"},
        {Mecf_Build_AbiMic, "mic_info", "sign,count", "count"},
        {Mecf_Build_AbiStorage, "storage", "sign,record_mode", "record_mode"},
        {Mecf_Build_AbiWLAN, "wlan_info", "sign,type", "type"},
    };
    for (const Row &r : rows) {
        // Signed (1) puts "sign" first, and unsigned (0) leaves it out for a peer.
        EXPECT_EQ(Keys(MecfBuild([&](uint32_t n, char *b) { return r.fn(nullptr, kPeer, 1, n, b); }), r.name), r.keysSigned);
        EXPECT_EQ(Keys(MecfBuild([&](uint32_t n, char *b) { return r.fn(nullptr, kPeer, 0, n, b); }), r.name),
                  r.keysUnsigned);
        // The own record's members are always signed.
        EXPECT_EQ(Keys(MecfBuild([&](uint32_t n, char *b) { return r.fn(nullptr, MECF_KEYID_OWNER, 0, n, b); }), r.name),
                  r.keysSigned);
    }
    // Cuts the first camera object out of the array, from "{" to its closing "}", to list its
    // members.
    const std::string cam = MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_AbiCam(nullptr, kPeer, 0, n, b); });
    const std::string first = cam.substr(cam.find("[{") + 1, cam.find("}]") - cam.find("[{"));
    EXPECT_EQ(Keys(first),
              "index,stream_count,stream_type,yuv_mode,ptzmove_mode,torch_mode,rotate_mode,definition,name");
    // The ability file of a peer: all four members signed.
    const std::string file = MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_Ability(nullptr, kPeer, 1, n, b); });
    // The peer's ability file holds four members in this order.
    EXPECT_EQ(Keys(file), "camera_info,mic_info,storage,wlan_info");
    // Inside each of the four, "sign" is the first name, so all are signed.
    for (const char *m : {"camera_info", "mic_info", "storage", "wlan_info"}) EXPECT_EQ(Keys(file, m).rfind("sign,", 0), 0u);
}

TEST_F(MecfBlockTest, EngineAndBusinessStatus) {
    // Only mic_info is present. It adds one sync for that type, with need 8.
    EXPECT_EQ(Mecf_Parse_EngStatusBuf(R"({"mic_info":"8"})", own_), 0u);
    EXPECT_EQ(MecfCalls(), (std::vector<std::string>{"Mecf_SyncAdd(" + kOwnKey + ",2,4294967295,8)"}));
    // The five other status members are missing, and each logs one read failure.
    EXPECT_EQ(log_.Count("Json GetIntegerEx"), 5u);
    // The peer's service and camera needs give command and sync entries in this recorded order.
    EXPECT_EQ(Mecf_Parse_EngStatusBuf(R"({"service":"2","camera_info":"10"})", peer_), 0u);
    EXPECT_EQ(MecfCalls(), (std::vector<std::string>{"Mecf_CmdAdd(" + kPeerKey + ",1,1,1,0,0)",
                                                     "Mecf_SyncAdd(" + kPeerKey + ",1,4294967295,10)",
                                                     "Mecf_CmdAdd(" + kPeerKey + ",1,1,6,0,0)"}));
    // A re-queued upload is noted again, so it survives the next write.
    EXPECT_EQ(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_EngStatus(nullptr, MECF_KEYID_OWNER, n, b); }),
              R"({"mic_info":"8"})");
    // Built: only the types with need bits, in type order.
    own_->astEngStatus[EN_MECF_CFG_TYPE_SERVICE].uiNeed = 2;
    // Service need 2 is added next to mic need 8.
    own_->astEngStatus[EN_MECF_CFG_TYPE_MICINFO].uiNeed = 8;
    EXPECT_EQ(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_EngStatus(nullptr, MECF_KEYID_OWNER, n, b); }),
              R"({"mic_info":"8","service":"2"})");

    // Support entries for the own record: B_SENSOR supported, B_OFF not.
    ASSERT_EQ(Mecf_SupportPut(MECF_KEYID_OWNER, "B_SENSOR", 7, 1, 1), 0u);
    ASSERT_EQ(Mecf_SupportPut(MECF_KEYID_OWNER, "B_OFF", 8, 0, 1), 0u);
    stru_MECF_SUPPORT *sensor = Mecf_KeyIdGetPidSupportInf(own_, 7);
    ASSERT_NE(sensor, nullptr);
    log_.Clear();
    // A need of 0 clears the unit's need.
    EXPECT_EQ(Mecf_Parse_BusStatusBuf(R"({"B_SENSOR":0})", own_), 0u);
    EXPECT_EQ(sensor->uiNeed, 0u);
    // B_SENSOR takes need 8. B_OFF and B_NONE are only logged, one as not supported, one as not
    // found.
    EXPECT_EQ(Mecf_Parse_BusStatusBuf(R"({"B_SENSOR":8,"B_OFF":8,"B_NONE":2})", own_), 0u);
    EXPECT_EQ(sensor->uiNeed, 8u);
    EXPECT_TRUE(log_.Has("[" + kOwnKey + "] BUS[B_SENSOR] Need Sync :8"));
    EXPECT_TRUE(log_.Has("[" + kOwnKey + "] BUS[B_OFF] Not Support "));
    EXPECT_TRUE(log_.Has("[" + kOwnKey + "] Query BUS[B_NONE] Cant Find "));
    // A top-level array is refused with 1.
    EXPECT_EQ(Mecf_Parse_BusStatusBuf("[1]", own_), 1u);
}

TEST_F(MecfBlockTest, ServiceCases) {
    const uint64_t o = MECF_KEYID_OWNER;
    // Builds the service text of a record with the given sign flag and content mask.
    auto svc = [&](stru_MECF_KEYID_INF *p, uint64_t k, uint32_t sign, uint32_t mask) {
        return MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_Service(p, k, sign, mask, n, b); });
    };
    own_->stService.stCloud.uiSupport = 1;
    // With mask 31, only the supported cloud service is written after the sign.
    EXPECT_EQ(svc(own_, o, 1, 31), R"({"sign":"100","S_CLOUD":{"flag":"1"}})");
    own_->stService.stCloud.uiSupport = 0;
    // With no service supported, only the sign remains.
    EXPECT_EQ(svc(own_, o, 1, 31), R"({"sign":"100"})");
    log_.Clear();
    // Mask 32 writes nothing and returns 0 with this log line.
    EXPECT_EQ(Mecf_Build_Service(own_, o, 1, 32, 0, nullptr), 0u);
    EXPECT_TRUE(log_.Has("[" + kOwnKey + "] Service Content Type :20"));

    // A peer's file: sign 7, push supported, four warnings, one notice.
    peer_->stCertificate.cid = kPeer;
    snprintf(peer_->stService.push_token, MECF_ADDR_LEN, "%s", "tok");
    peer_->stService.stCloud.uiSupport = 1;
    log_.Clear();
    MecfCalls();
    // The peer text marks only push supported. The other services were set up beforehand or left
    // at their defaults.
    EXPECT_EQ(Mecf_Parse_ServiceBuf(R"({"sign":"7","S_PUSH":{"flag":"1"}})", peer_), 0u);
    const auto &s = peer_->stService;
    EXPECT_EQ(s.sign, 7u);
    EXPECT_EQ(s.stPush.uiSupport, 1u);
    EXPECT_EQ(s.stPush.uiUser, 1u);
    EXPECT_STREQ(s.push_token, "tok");
    // Only push stays supported after the file read; cloud, cloud view, email and message are all
    // off.
    EXPECT_EQ(s.stCloud.uiSupport + s.stCloudView.uiSupport + s.stEmail.uiSupport + s.stMessage.uiSupport, 0u);
    EXPECT_EQ(s.stCloud.uiUser, 1u);  // user settings kept
    // Each unsupported service except push logs one "Not Support" line.
    EXPECT_EQ(log_.Count("] Not Support "), 4u);
    for (const char *n : {"EMAIL", "CLOUD", "CLOUD_VIEW", "MESSAGE"}) {
        EXPECT_TRUE(log_.Has("[300] Not Support " + std::string(n))) << n;
    }
    // A single change notice is recorded for the peer.
    EXPECT_EQ(MecfCalls(), (std::vector<std::string>{"listener_change(300,6,0)"}));
    // Upload form for mask 2: the peer's CID and only S_PUSH; the own record's inner object is signed.
    EXPECT_EQ(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_ServiceWithCid(peer_, kPeer, 0, 2, n, b); }),
              R"({"cid":"300","service":{"S_PUSH":{"flag":"1","token":"tok"}}})");
    own_->stService.stPush.uiSupport = 1;
    // The own record with the unsigned flag still gets "sign" inside "service". Its cid is 0 here,
    // and its push flag is "0" with an empty token.
    EXPECT_EQ(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_ServiceWithCid(own_, o, 0, 2, n, b); }),
              R"({"cid":"0","service":{"sign":"100","S_PUSH":{"flag":"0","token":""}}})");
    // The command form reaches the record through "service".
    EXPECT_EQ(MecfOnTree(R"({"cid":"300","service":{"S_MESSAGE":{"flag":"0","message":"555"}}})",
                     [&](const ITRD_JSON *t) { return Mecf_Parse_EngUnit(t, 6, peer_); }),
              0u);
    // The command form sets the message service and its mobile number, and clears push.
    EXPECT_EQ(s.stMessage.uiSupport, 1u);
    EXPECT_EQ(s.stPush.uiSupport, 0u);
    EXPECT_STREQ(s.mobile, "555");
    // The accepted command marked the service file dirty once.
    EXPECT_EQ(peer_->auiDirty[EN_MECF_FILE_SERVICE], 1u);
    // One builder per member, unconditionally.
    EXPECT_EQ(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_ServiceEmail(nullptr, kPeer, n, b); }),
              R"("S_EMAIL":{"flag":"0","email":""})");
    EXPECT_EQ(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_ServiceCloudView(nullptr, kPeer, n, b); }),
              R"("S_CLOUD_VIEW":{"flag":"1"})");
}

TEST_F(MecfBlockTest, ServiceSupportList) {
    auto take = [&](stru_MECF_KEYID_INF *p, const char *json) {
        return MecfOnTree(json, [&](const ITRD_JSON *t) { return Mecf_Parse_SrvSupport(t, p); });
    };
    const auto &s = own_->stService;
    // Only the first five items are read.
    EXPECT_EQ(take(own_, R"({"service":["S_PUSH","S_PUSH","S_PUSH","S_PUSH","S_PUSH","S_CLOUD"]})"), 0u);
    // All five slots held S_PUSH, so the sixth item, S_CLOUD, was never read.
    EXPECT_EQ(s.stPush.uiSupport, 1u);
    EXPECT_EQ(s.stCloud.uiSupport, 0u);
    // A changed list raises the own sign by one, from 100 to 101, and gives one notice.
    EXPECT_EQ(s.sign, 101u);
    EXPECT_EQ(MecfCalls(), (std::vector<std::string>{"listener_change(" + kOwnKey + ",6,0)"}));
    // The same list again: nothing reported, sign kept.
    EXPECT_EQ(take(own_, R"({"service":["S_PUSH","bogus",5]})"), 0u);
    EXPECT_EQ(s.sign, 101u);
    // Unknown names and non-text items are skipped. The resulting set equals the stored one, so no
    // notice follows.
    EXPECT_TRUE(MecfCalls().empty());
    // The request member lists the supported services in their order.
    EXPECT_EQ(take(own_, R"({"service":["S_MESSAGE","S_CLOUD_VIEW","S_PUSH"]})"), 0u);
    // The request member lists the supported services in a fixed order, whatever order the input
    // had.
    EXPECT_EQ(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_SrvSupport(nullptr, MECF_KEYID_OWNER, n, b); }),
              R"("service":["S_CLOUD_VIEW","S_PUSH","S_MESSAGE"])");
    // An empty array clears every service.
    EXPECT_EQ(take(own_, R"({"service":[]})"), 0u);
    log_.Clear();
    // With nothing supported the member is not built: 0 is returned and a line is logged.
    EXPECT_EQ(Mecf_Build_SrvSupport(nullptr, MECF_KEYID_OWNER, 0, nullptr), 0u);
    EXPECT_TRUE(log_.Has(kOwnKey + " Srv Support Inf "));
    // A list that is not an array changes nothing.
    const uint32_t sign = s.sign;
    // A text in place of an array, or no "service" member at all, returns 1.
    EXPECT_EQ(take(own_, R"({"service":"S_PUSH"})"), 1u);
    EXPECT_EQ(take(own_, R"({})"), 1u);
    EXPECT_EQ(s.sign, sign);
    MecfCalls();
    // User-change count: 1 does not renew the cloud secret, 2 does and clears it.
    own_->uiUserChangeCnt = 1;
    // A count of 1 is left as it is, and no renewal is asked for.
    EXPECT_EQ(take(own_, R"({"service":["S_CLOUD"]})"), 0u);
    EXPECT_EQ(MecfCount(MecfCalls(), "Mecs_SetUpdateSecret"), 0u);
    EXPECT_EQ(own_->uiUserChangeCnt, 1u);
    own_->uiUserChangeCnt = 2;
    // A count of 2 with cloud support asks for one renewal, clears the count and logs it.
    EXPECT_EQ(take(own_, R"({"service":["S_CLOUD"]})"), 0u);
    EXPECT_EQ(MecfCount(MecfCalls(), "Mecs_SetUpdateSecret"), 1u);
    EXPECT_EQ(own_->uiUserChangeCnt, 0u);
    EXPECT_TRUE(log_.Has("User Changed And Support Cloud Service :2 "));
    // A peer's list raises no sign.
    const uint32_t peerSign = peer_->stService.sign;
    // A peer's list changes its support but not its sign.
    EXPECT_EQ(take(peer_, R"({"service":["S_EMAIL"]})"), 0u);
    EXPECT_EQ(peer_->stService.sign, peerSign);
    EXPECT_EQ(peer_->stService.stEmail.uiSupport, 1u);
}

// Each row gives a command type, its content, and the file that content must mark dirty.
TEST_F(MecfBlockTest, PeerCommandContent) {
    const struct Row {
        uint32_t type;
        const char *json;
        uint32_t file;
    } rows[] = {
        {0, R"({"os_type":"9"})", EN_MECF_FILE_CERT},
        {1, R"({"camera_info":{"count":"1","infos":[{"name":"C","stream_count":"1"}]}})", EN_MECF_FILE_ABILITY},
        {2, R"({"mic_info":{"count":"1"}})", EN_MECF_FILE_ABILITY},
        {3, R"({"storage":{"record_mode":"1"}})", EN_MECF_FILE_ABILITY},
        {4, R"({"wlan_info":{"type":"3"}})", EN_MECF_FILE_ABILITY},
        {6, R"({"S_CLOUD":{"flag":"0"}})", EN_MECF_FILE_SERVICE},
    };
    for (const Row &r : rows) {
        const uint32_t before = peer_->auiDirty[r.file];
        EXPECT_EQ(MecfOnTree(r.json, [&](const ITRD_JSON *t) { return Mecf_Parse_EngUnit(t, r.type, peer_); }), 0u);
        // Every accepted command raises its file's dirty mark by one.
        EXPECT_EQ(peer_->auiDirty[r.file], before + 1) << r.type;
    }
    EXPECT_EQ(peer_->stCertificate.os_type, 9u);
    EXPECT_STREQ(peer_->stAbility.astCam[0].name, "C");
    EXPECT_EQ(peer_->stAbility.storage_mode, 1u);
    EXPECT_EQ(peer_->stAbility.wlan_type, 3u);
    log_.Clear();
    const std::vector<uint32_t> dirty(peer_->auiDirty, peer_->auiDirty + EN_MECF_FILE_NUM);
    // Type 7 is refused with 1 and logged with the key.
    EXPECT_EQ(MecfOnTree("{}", [&](const ITRD_JSON *t) { return Mecf_Parse_EngUnit(t, 7, peer_); }), 1u);
    EXPECT_TRUE(log_.Has("[300] Set EngType[7]"));
    EXPECT_EQ(MecfOnTree("[1]", [&](const ITRD_JSON *t) { return Mecf_Parse_EngUnit(t, 0, peer_); }), 1u);
    EXPECT_EQ(Mecf_Parse_EngUnit(nullptr, 0, peer_), 2u);
    EXPECT_EQ(MecfOnTree("{}", [&](const ITRD_JSON *t) { return Mecf_Parse_EngUnit(t, 0, nullptr); }), 2u);
    // None of the refused commands touched any dirty mark.
    EXPECT_EQ(std::vector<uint32_t>(peer_->auiDirty, peer_->auiDirty + EN_MECF_FILE_NUM), dirty);
}

TEST_F(MecfBlockTest, AdapterFormsGiveTheSameTree) {
    ASSERT_EQ(Mecf_Parse_CertificateBuf(kCertText, peer_), 0u);
    snprintf(peer_->stAbility.astCam[0].name, MECF_TEXT_LEN, "%s", "q\"uote");
    peer_->stService.stPush.uiSupport = 1;
    peer_->astEngStatus[EN_MECF_CFG_TYPE_WLAN].uiNeed = 8;
    // A buffer member text wrapped as an object, printed again by the adapter.
    auto canon = [](const std::string &text) {
        // Gives the buffer form the same printer as the allocating form, wrapping a member text in
        // braces first.
        ITRD_JSON *t = iTrd_Json_Parse((text[0] == '{' ? text : "{" + text + "}").c_str());
        char *p = iTrd_Json_Print(t);
        std::string out = p != nullptr ? p : "";
        iTrd_Json_Free(p);
        iTrd_Json_Delete(t);
        return out;
    };
    // Takes an allocated text into a string and frees it with the adapter's free.
    auto fromMalloc = [](char *p) {
        std::string out = p != nullptr ? p : "";
        iTrd_Json_Free(p);
        return out;
    };
    stru_MECF_KEYID_INF *p = peer_;
    // Each allocating builder must give the same tree as its buffer form, for both sign flags.
    for (uint32_t sign : {0u, 1u}) {
        EXPECT_EQ(fromMalloc(Mecf_Build_CertificateMalloc(p, kPeer, sign)),
                  canon(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_Certificate(p, kPeer, sign, n, b); })));
        EXPECT_EQ(fromMalloc(Mecf_Build_AbiCamMalloc(p, kPeer, sign)),
                  canon(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_AbiCam(p, kPeer, sign, n, b); })));
        EXPECT_EQ(fromMalloc(Mecf_Build_AbiMicMalloc(p, kPeer, sign)),
                  canon(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_AbiMic(p, kPeer, sign, n, b); })));
        EXPECT_EQ(fromMalloc(Mecf_Build_AbiStorageMalloc(p, kPeer, sign)),
                  canon(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_AbiStorage(p, kPeer, sign, n, b); })));
        EXPECT_EQ(fromMalloc(Mecf_Build_AbiWLANMalloc(p, kPeer, sign)),
                  canon(MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_AbiWLAN(p, kPeer, sign, n, b); })));
    }
    // The service and status builders have no sign flag, so they are paired with their buffer
    // forms apart from the rest.
    const struct {
        char *(*m)(stru_MECF_KEYID_INF *, uint64_t);
        uint32_t (*b)(stru_MECF_KEYID_INF *, uint64_t, uint32_t, char *);
    } pairs[] = {{Mecf_Build_ServicePushMalloc, Mecf_Build_ServicePush},
                 {Mecf_Build_ServiceCloudMalloc, Mecf_Build_ServiceCloud},
                 {Mecf_Build_ServiceCloudViewMalloc, Mecf_Build_ServiceCloudView},
                 {Mecf_Build_ServiceEmailMalloc, Mecf_Build_ServiceEmail},
                 {Mecf_Build_ServiceMessageMalloc, Mecf_Build_ServiceMessage},
                 {Mecf_Build_EngStatusMalloc, Mecf_Build_EngStatus}};
    for (const auto &pr : pairs) {
        EXPECT_EQ(fromMalloc(pr.m(p, kPeer)), canon(MecfBuild([&](uint32_t n, char *b) { return pr.b(p, kPeer, n, b); })));
    }
    // The builder by engine type.
    EXPECT_EQ(MecfBuild([&](uint32_t n, char *b) { return Mecf_BuildEngPush(p, kPeer, 0, n, b); }),
              MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_CertificatePush(p, kPeer, n, b); }));
    // Type 2 gives the microphone member unsigned, from the peer's stored count.
    EXPECT_EQ(MecfBuild([&](uint32_t n, char *b) { return Mecf_BuildEngPush(p, kPeer, 2, n, b); }), R"("mic_info":{"count":"1"})");
    EXPECT_EQ(MecfBuild([&](uint32_t n, char *b) { return Mecf_BuildEngPush(p, kPeer, 6, n, b); }),
              MecfBuild([&](uint32_t n, char *b) { return Mecf_Build_Service(p, kPeer, 1, 31, n, b); }));
    // An engine type with no builder gives 0.
    EXPECT_EQ(Mecf_BuildEngPush(p, kPeer, 9, 0, nullptr), 0u);
}

}  // namespace
