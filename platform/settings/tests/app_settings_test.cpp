// The settings file reader: defaults with no file, every key mapped onto
// its field, unknown keys logged once and ignored, and a table of faults,
// each refused with one line naming the file and what is wrong while the
// caller's settings stay as they were.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "app_settings.h"
#include "cos_test_dir.h"
#include "itrd_json.h"
#include "sys_log_capture.h"

namespace {

// The camera field is set to "changed" before the load, so the empty camera afterwards shows that
// a missing file resets every field to its default rather than leaving the caller's values.
TEST(AppSettings, MissingFileGivesDefaultsThatNeedNoDeviceNorService) {
    CosTestDir dir;
    AppSettings s;
    s.camera = "changed";
    std::string err;
    ASSERT_TRUE(AppSettings_Load(dir.Sub("settings.json"), &s, &err));
    EXPECT_EQ("", s.camera);
    EXPECT_EQ("/dev", s.cameraDir);
    EXPECT_EQ(EncoderBackend::Software, s.encoder);
    EXPECT_EQ(3u, s.watchdogSeconds);
    // The services record must equal what Tras_DefaultDeployCfg fills into a zero-initialised
    // record, compared byte for byte, so the loader applies the transport's defaults and changes
    // nothing else.
    stru_TRAS_DEPLOY_CFG def{};
    Tras_DefaultDeployCfg(&def);
    EXPECT_EQ(0, std::memcmp(&def, &s.services, sizeof(def)));
    EXPECT_EQ("", std::string(s.services.acLookupHost[0])) << "no lookup without a file";
    EXPECT_FALSE(s.bodyKey.has_value());
    EXPECT_FALSE(s.configKey.has_value());
    EXPECT_EQ("", s.updateUrl);
    // Only the lengths of the built-in company values are fixed here (12 and 19 characters); their
    // contents are not part of the test.
    EXPECT_EQ(12u, s.companyId.size());
    EXPECT_EQ(19u, s.companyKey.size());
    EXPECT_EQ("18", s.appId);
}

// Every known key is given a value unlike its default, so each expectation below shows that its
// key reached its own field and no other.
TEST(AppSettings, EveryKeyReachesItsFieldAndSecretsStayHidden) {
    CosTestDir dir;
    const std::string file = dir.Sub("settings.json");
    CosWriteFile(file, std::string(R"({
      "camera": "/dev/video2", "camera_dir": "/run/cams", "audio": "hw:1", "encoder": "session", "watchdog_seconds": 10,
      "speaker_wav": "/tmp/out.wav",
      "services": {"lookup_hosts": ["a.example", "b.example"], "lookup_ip": "10.0.0.1", "lookup_port": 8080,
                   "auth_hosts": ["c.example"], "auth_port": 81, "pubip_host": "p.example", "pubip_port": 82,
                   "region_host": "r.example", "region_port": 83, "lan_listen_port": 6000,
                   "lan_reply_port": 6001, "lan_broadcast": "127.255.255.255", "upnp": false},
      "body_key": "bodysecret", "config_key": "cfgsecret", "ca_file": "/tmp/ca.pem",
      "update_url": "http://127.0.0.1:9/", "network_interface": "eth0",
      "company_id": "abcdefabcdef", "company_key": "1234567890123456789", "app_id": "19"})"));
    // The capture starts after the file is written and before the load, so the empty log checked
    // at the end means no known key was reported as unknown.
    SysLogCapture log;
    AppSettings s;
    std::string err;
    ASSERT_TRUE(AppSettings_Load(file, &s, &err)) << err;
    EXPECT_EQ("/dev/video2", s.camera);
    EXPECT_EQ("/run/cams", s.cameraDir);
    EXPECT_EQ("hw:1", s.audio);
    EXPECT_EQ("/tmp/out.wav", s.speakerWav);
    EXPECT_EQ(EncoderBackend::Session, s.encoder);
    EXPECT_EQ(10u, s.watchdogSeconds);
    const stru_TRAS_DEPLOY_CFG &d = s.services;
    EXPECT_STREQ("a.example", d.acLookupHost[0]);
    EXPECT_STREQ("b.example", d.acLookupHost[1]);
    EXPECT_STREQ("10.0.0.1", d.acLookupIp);
    EXPECT_EQ(8080, d.usLookupPort);
    EXPECT_STREQ("c.example", d.acAuthHost[0]);
    // auth_hosts lists one host, so the second host slot must stay empty rather than be filled
    // from another entry.
    EXPECT_STREQ("", d.acAuthHost[1]);
    EXPECT_EQ(81, d.usAuthPort);
    EXPECT_STREQ("p.example", d.acPubIpHost);
    EXPECT_EQ(82, d.usPubIpPort);
    EXPECT_STREQ("r.example", d.acRegionHost);
    EXPECT_EQ(83, d.usRegionPort);
    EXPECT_EQ(6000, d.usLanListenPort);
    EXPECT_EQ(6001, d.usLanReplyPort);
    EXPECT_STREQ("127.255.255.255", d.acLanBroadcast);
    // "upnp": false becomes zero in the record's enable byte.
    EXPECT_EQ(0, d.ucUpnpEnable);
    EXPECT_EQ("bodysecret", s.bodyKey.value_or(""));
    EXPECT_EQ("cfgsecret", s.configKey.value_or(""));
    EXPECT_EQ("/tmp/ca.pem", s.caFile);
    EXPECT_EQ("http://127.0.0.1:9/", s.updateUrl);
    EXPECT_EQ("eth0", s.networkInterface);
    EXPECT_EQ("abcdefabcdef", s.companyId);
    EXPECT_EQ("1234567890123456789", s.companyKey);
    EXPECT_EQ("19", s.appId);
    EXPECT_TRUE(log.Lines().empty());

    // No secret may appear anywhere in the JSON text; the parse then checks that company_key reads
    // exactly "***" and that nested service values survive.
    const std::string json = AppSettings_ToJson(s);
    for (const char *secret : {"bodysecret", "cfgsecret", "1234567890123456789"}) {
        EXPECT_EQ(std::string::npos, json.find(secret)) << json;
    }
    // The parsed tree is owned by the test and freed with iTrd_Json_Delete once the checks are
    // done.
    ITRD_JSON *root = iTrd_Json_Parse(json.c_str());
    ASSERT_NE(nullptr, root);
    const char *t = nullptr;
    iTrd_Json_GetString(iTrd_Json_GetObjectItem(root, "company_key"), &t);
    EXPECT_STREQ("***", t);
    int32_t port = 0;
    iTrd_Json_GetInt(iTrd_Json_GetObjectItem(iTrd_Json_GetObjectItem(root, "services"), "lan_listen_port"), &port);
    EXPECT_EQ(6000, port);
    iTrd_Json_Delete(root);
}

// Unknown keys are named by their dotted path, so a stray key inside services is reported as
// "services.extra". Exactly two lines prove each unknown key is logged once and that the known
// keys log nothing.
TEST(AppSettings, UnknownKeysAreLoggedOnceAndIgnored) {
    CosTestDir dir;
    const std::string file = dir.Sub("settings.json");
    CosWriteFile(file, std::string(R"({"colour": "red", "services": {"lan_listen_port": 7000, "extra": 1}})"));
    SysLogCapture log;
    AppSettings s;
    std::string err;
    ASSERT_TRUE(AppSettings_Load(file, &s, &err)) << err;
    EXPECT_EQ(7000, s.services.usLanListenPort);
    ASSERT_EQ(2u, log.Lines().size());
    EXPECT_EQ(1u, log.Count("unknown key \"colour\""));
    EXPECT_EQ(1u, log.Count("unknown key \"services.extra\""));
}

TEST(AppSettings, FaultsAreRefusedWithOneLineNamingFileAndFault) {
    // Each "says" is only part of the expected line, naming the key and its rule. The nesting case
    // gives 65 levels, the outer object plus 64 brackets. Three lookup hosts are refused, while
    // two are accepted in the mapping test. A 57-character config_key exceeds its limit of 56.
    const struct {
        std::string text;
        std::string says;
    } cases[] = {
        {R"({"camera": "x", "watchdog)", "not valid JSON"},
        {"[1, 2]", "must hold one JSON object"},
        {"", "empty"},
        {"{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}", "nested deeper than 64 levels"},
        {R"({"watchdog_seconds": "5"})", "\"watchdog_seconds\" must be a whole number from 1 to 3600"},
        {R"({"watchdog_seconds": 2.5})", "\"watchdog_seconds\" must be a whole number"},
        {R"({"watchdog_seconds": 0})", "\"watchdog_seconds\" must be a whole number"},
        {R"({"encoder": "hardware"})", "\"encoder\" must be \"software\" or \"session\""},
        {R"({"services": {"lan_listen_port": 70000}})",
         "\"services.lan_listen_port\" must be a whole number from 1 to 65535"},
        {R"({"services": []})", "\"services\" must be an object"},
        {R"({"services": {"lookup_hosts": ["a", "b", "c"]}})", "\"services.lookup_hosts\" must be a list"},
        {R"({"services": {"lookup_ip": "not.an.ip"}})", "\"services.lookup_ip\" must be an IPv4"},
        {R"({"services": {"upnp": 1}})", "\"services.upnp\" must be true or false"},
        {R"({"body_key": ""})", "\"body_key\" must be a text of 1 to 64 characters"},
        {"{\"config_key\": \"" + std::string(57, 'k') + "\"}", "\"config_key\" must be a text of 1 to 56"},
        {R"({"update_url": "file:///etc/passwd"})", "\"update_url\" must be empty or an address"},
        {R"({"network_interface": "../x"})", "\"network_interface\" must be an interface name"},
        {R"({"company_id": 5})", "\"company_id\" must be a text of 1 to 64 characters"},
    };
    // Each case gets its own directory and capture, so one case's file or log lines cannot affect
    // the next.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        CosTestDir dir;
        const std::string file = dir.Sub("settings.json");
        CosWriteFile(file, c.text);
        SysLogCapture log;
        AppSettings s;
        // camera is set to "kept" so that a refused load is seen to leave the caller's settings
        // untouched.
        s.camera = "kept";
        std::string err;
        ASSERT_FALSE(AppSettings_Load(file, &s, &err));
        // rfind with start 0 returns 0 only when the error begins with the file path followed by
        // ": ".
        EXPECT_EQ(0u, err.rfind(file + ": ", 0)) << err;
        EXPECT_NE(std::string::npos, err.find(c.says)) << err;
        EXPECT_EQ(std::string::npos, err.find('\n'));
        EXPECT_EQ("kept", s.camera);
        // A refused file is reported through the error string alone; nothing goes to the system
        // log.
        EXPECT_TRUE(log.Lines().empty());
    }
}

// The second Install puts back the defaults, because the installed settings last for the whole
// process and would otherwise carry Session into later tests.
TEST(AppSettings, InstalledSettingsAreWhatEveryoneReads) {
    AppSettings s;
    s.encoder = EncoderBackend::Session;
    AppSettings_Install(s);
    EXPECT_EQ(EncoderBackend::Session, AppSettings_Current().encoder);
    AppSettings_Install(AppSettings());
    EXPECT_EQ(EncoderBackend::Software, AppSettings_Current().encoder);
}

}  // namespace
