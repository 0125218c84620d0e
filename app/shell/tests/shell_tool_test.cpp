// shell_tool from outside, in processes of their own with HOME and the XDG
// folders in a temporary tree: the device facts against sysfs and uname
// (also in a network namespace with only a loopback), preferences carried
// from one process to the next with owner-only modes, and settings files,
// good and bad, loaded as the application loads them.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <map>
#include <cstdio>
#include <sstream>
#include <string>

#include "cos_run_tool.h"
#include "cos_test_dir.h"

namespace {

// ToolRun holds one run of the tool: its exit status, standard output, standard error, and the
// output's KEY=VALUE lines parsed into facts.
struct ToolRun {
    int status = -1;
    std::map<std::string, std::string> facts;  // KEY=VALUE lines of the output
    std::string out;
    std::string err;
    // Counts newline characters in err, so a last line with no trailing newline is not counted.
    size_t errLines = 0;
    // Counts lines of err that contain text, not occurrences: a line holding text twice counts
    // once.
    size_t ErrCount(const std::string &text) const {
        size_t n = 0;
        std::istringstream in(err);
        for (std::string l; std::getline(in, l);) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
};

class ShellTool : public ::testing::Test {
protected:
    std::string Config() const { return home_.Sub("cfg/camstreamer"); }
    std::string Videos() const { return home_.Sub("Videos"); }

    // Builds one shell command: prefix (such as "unshare -n") wraps env, which drops LANGUAGE,
    // LC_ALL and LC_MESSAGES so that only LANG chooses the language, and points HOME and
    // XDG_CONFIG_HOME into the temporary tree. The tool's standard error goes to a file there.
    // args and envExtra are pasted in unquoted, so the shell splits them as written.
    ToolRun Tool(const std::string &args, const std::string &prefix = "", const std::string &envExtra = "") {
        const std::string errFile = home_.Sub("stderr.txt");
        const std::string cmd = prefix + " env -u LANGUAGE -u LC_ALL -u LC_MESSAGES HOME=" + home_.path() +
                                " XDG_CONFIG_HOME=" + home_.Sub("cfg") + " " + envExtra + " " + SHELL_TOOL_PATH +
                                " " + args + " 2>" + errFile;
        ToolRun r;
        const auto res = CosRunTool(cmd);
        r.status = res.status;
        r.out = res.out;
        // Standard error is read back from the file it was redirected to.
        r.err = CosReadFile(errFile);
        r.errLines = static_cast<size_t>(std::count(r.err.begin(), r.err.end(), '\n'));
        std::istringstream in(r.out);
        for (std::string l; std::getline(in, l);) {
            const size_t eq = l.find('=');
            // The key is the text before the first '=' and the value is everything after it, so
            // "mac=" gives an empty value (the loopback test relies on this). A repeated key keeps
            // its last value.
            if (eq != std::string::npos) r.facts[l.substr(0, eq)] = l.substr(eq + 1);
        }
        return r;
    }
    // mkdir -p comes first because a fresh tree has no cfg/camstreamer folder yet.
    void WriteSettings(const std::string &text) {
        CosRunTool("mkdir -p " + Config());
        CosWriteFile(Config() + "/settings.json", text);
    }
    // Returns only the permission bits, e.g. 0700 for an owner-only folder, or -1 when stat fails;
    // the tests use -1 to mean "does not exist".
    static int Mode(const std::string &path) {
        struct stat st{};
        return stat(path.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
    }

    // Each test gets its own temporary tree, so config, preferences, Videos and stderr.txt never
    // carry over between tests.
    CosTestDir home_;
};

TEST_F(ShellTool, InfoGivesTheMachinesFacts) {
    const ToolRun r = Tool("info");
    ASSERT_EQ(0, r.status) << r.err;
    // Works out the expected address from /sys/class/net: it skips interfaces with the loopback
    // flag (8), addresses that are not 17 characters long, and all-zero addresses, then takes the
    // one with the lowest ifindex. The result is empty when no interface qualifies.
    std::string mac = CosRunTool("for d in /sys/class/net/*; do f=$(cat $d/flags); a=$(cat $d/address 2>/dev/null); "
                                 "[ $(( f & 8 )) -eq 0 ] && [ ${#a} -eq 17 ] && [ $a != 00:00:00:00:00:00 ] && "
                                 "echo $(cat $d/ifindex) $a; done | sort -n | head -1 | cut -d' ' -f2")
                          .out;
    // The tool's address is compared in upper case, so the lowercase hex from sysfs is uppercased
    // first.
    std::transform(mac.begin(), mac.end(), mac.begin(), [](unsigned char c) { return std::toupper(c); });
    EXPECT_EQ(mac, r.facts.at("mac"));
    // Exactly one "Error:" line is expected when no interface qualifies, and none otherwise.
    EXPECT_EQ(mac.empty() ? 1u : 0u, r.ErrCount("Error:"));
    if (!mac.empty()) {
        EXPECT_EQ(1u, r.ErrCount("Mac Address: " + mac));
    }

    const std::string uname = CosRunTool("uname -r").out;
    int a, b, c;
    // uname -r may carry a suffix such as "6.1.0-13-amd64"; only the first three numbers, "6.1.0",
    // are compared.
    ASSERT_EQ(3, sscanf(uname.c_str(), "%d.%d.%d", &a, &b, &c)) << uname;
    EXPECT_EQ(std::to_string(a) + "." + std::to_string(b) + "." + std::to_string(c), r.facts.at("os_version"));
    EXPECT_EQ("1.0.0", r.facts.at("app_version"));
    EXPECT_EQ(1u, r.ErrCount("build information"));
    EXPECT_EQ("1", r.facts.at("software_encoder"));
    // Every line of the system log: local time, "camstreamer[pid]: ", text.
    std::istringstream in(r.err);
    for (std::string l; std::getline(in, l);) {
        // %n is not counted in sscanf's return value, and text stays -1 unless the scan gets past
        // the literal ": ". So 7 together with text > 0 means the whole prefix matched.
        int y, mo, d, h, mi, s, pid, text = -1;
        EXPECT_EQ(7, sscanf(l.c_str(), "%4d-%2d-%2d %2d:%2d:%2d camstreamer[%d]: %n", &y, &mo, &d, &h, &mi, &s, &pid,
                            &text))
            << l;
        EXPECT_GT(text, 0) << l;
    }
}

TEST_F(ShellTool, NamespaceWithOnlyLoopbackHasNoAddress) {
    // A new network namespace has only a loopback interface, so no address qualifies.
    const ToolRun r = Tool("info", "unshare -n");
    ASSERT_EQ(0, r.status) << r.err;
    // The mac key must still be printed, with an empty value.
    ASSERT_TRUE(r.facts.count("mac"));
    EXPECT_EQ("", r.facts.at("mac"));
    EXPECT_EQ(1u, r.ErrCount("Error:"));
    EXPECT_EQ(1u, r.ErrCount("Error: if_nametoindex failure"));
}

TEST_F(ShellTool, SettingsChooseInterfaceEncoderAndLanguage) {
    // Names loopback as the interface and the "session" encoder; LANG=zh_TW.
    WriteSettings(R"({"network_interface": "lo", "encoder": "session"})");
    const ToolRun r = Tool("info", "", "LANG=zh_TW.UTF-8");
    ASSERT_EQ(0, r.status) << r.err;
    // Loopback's all-zero address is accepted when the settings name it, although the automatic
    // choice skips it.
    EXPECT_EQ("00:00:00:00:00:00", r.facts.at("mac"));
    EXPECT_EQ("0", r.facts.at("software_encoder"));
    EXPECT_EQ("3", r.facts.at("language_code"));
    EXPECT_EQ("1", r.facts.at("hans"));
}

TEST_F(ShellTool, PreferencesCarryToTheNextProcess) {
    const std::string file = Config() + "/preferences.json";
    ToolRun r = Tool("prefs get STOREDATA_CURDEFINITION");
    ASSERT_EQ(0, r.status);
    EXPECT_EQ("1", r.out);
    // Reading the preferences must not create the config folder.
    EXPECT_EQ(-1, Mode(Config())) << "reading creates nothing";

    ASSERT_EQ(0, Tool("prefs set STOREDATA_CURDEFINITION 0").status);
    // YES is accepted for the switch key and reads back as 1.
    ASSERT_EQ(0, Tool("prefs set STOREDATA_USEBRIGHTNESSADJUST YES").status);
    r = Tool("prefs get");
    EXPECT_EQ("0", r.facts.at("STOREDATA_CURDEFINITION"));
    EXPECT_EQ("1", r.facts.at("STOREDATA_USEBRIGHTNESSADJUST"));
    // A key that was never set keeps its default of 1.
    EXPECT_EQ("1", r.facts.at("STOREDATA_CURVIDEOQUALITYLEVEL"));
    EXPECT_EQ(0700, Mode(Config()));
    EXPECT_EQ(0600, Mode(file));
    // The file must be plain JSON: the number 0 and the boolean true, which Python prints as True.
    EXPECT_EQ("0 True", CosRunTool(CosPython() + " -c 'import json,sys; d=json.load(open(sys.argv[1])); "
                                   "print(d[\"STOREDATA_CURDEFINITION\"], d[\"STOREDATA_USEBRIGHTNESSADJUST\"])' " + file)
                            .out);

    // A truncated file: the defaults, one line, and the file left alone.
    const std::string text = CosReadFile(file);
    // Cutting the file in half leaves JSON that cannot be parsed.
    CosWriteFile(file, text.substr(0, text.size() / 2));
    r = Tool("prefs get");
    EXPECT_EQ("1", r.facts.at("STOREDATA_CURDEFINITION"));
    EXPECT_EQ("0", r.facts.at("STOREDATA_USEBRIGHTNESSADJUST"));
    // Expected: the defaults, a single stderr line naming the file, and the file not rewritten.
    EXPECT_EQ(1u, r.errLines);
    EXPECT_EQ(1u, r.ErrCount(file));
    EXPECT_EQ(text.substr(0, text.size() / 2), CosReadFile(file));

    // 64 is the usage status, returned for a non-numeric value and for an unknown key.
    EXPECT_EQ(64, Tool("prefs set STOREDATA_CURDEFINITION x").status);
    EXPECT_EQ(64, Tool("prefs set NOSUCHKEY 1").status);
}

TEST_F(ShellTool, GoodSettingsFileStartsAndMakesTheFolders) {
    WriteSettings(R"({"colour": "red", "company_key": "9999999999999999999", "body_key": "hushhush",
                      "services": {"lan_listen_port": 7000}})");
    const ToolRun r = Tool("settings");
    ASSERT_EQ(0, r.status) << r.err;
    // The unknown key "colour" only warns, with one line, and the run still succeeds.
    EXPECT_EQ(1u, r.errLines) << r.err;
    EXPECT_EQ(1u, r.ErrCount("unknown key \"colour\""));
    // The secret values must appear nowhere in the output or the log.
    EXPECT_EQ(std::string::npos, (r.out + r.err).find("9999999999999999999"));
    EXPECT_EQ(std::string::npos, (r.out + r.err).find("hushhush"));
    // r.out is pasted between single quotes for jq, which joins the port, the two masked secrets
    // and the cache path with spaces.
    const auto jq = CosRunTool("echo '" + r.out + "' | jq -r '[.settings.services.lan_listen_port, "
                               ".settings.company_key, .settings.body_key, .cache_path] | join(\" \")'");
    EXPECT_EQ("7000 *** *** " + Videos() + "/camstreamer", jq.out);
    EXPECT_EQ(0700, Mode(Videos()));
    EXPECT_EQ(0700, Mode(Videos() + "/camstreamer"));
}

TEST_F(ShellTool, BadSettingsFileStopsTheStartBeforeAnythingIsMade) {
    // Each case pairs a settings text with the phrase its one error line must contain. The last
    // case nests 64 arrays inside the object, 65 levels in all, one past the limit.
    const struct {
        std::string text;
        std::string says;
    } cases[] = {
        {R"({"camera": "/dev/video0", "watch)", "not valid JSON"},
        {R"({"watchdog_seconds": "3"})", "\"watchdog_seconds\" must be a whole number from 1 to 3600"},
        {R"({"services": {"lan_listen_port": 70000}})", "\"services.lan_listen_port\" must be a whole number from 1 to 65535"},
        {"{\"a\":" + std::string(64, '[') + std::string(64, ']') + "}", "nested deeper than 64 levels"},
    };
    const std::string file = Config() + "/settings.json";
    for (const auto &c : cases) {
        SCOPED_TRACE(c.says);
        WriteSettings(c.text);
        // The checksum taken before the runs shows afterwards that no command rewrote the file.
        const std::string md5 = CosRunTool("md5sum " + file).out;
        // Each command, prefs set included, must fail the same way: status 2, one stderr line
        // starting with the path and ": ", and nothing on standard output.
        for (const char *cmd : {"settings", "info", "prefs set STOREDATA_CURDEFINITION 4"}) {
            const ToolRun r = Tool(cmd);
            EXPECT_EQ(2, r.status) << cmd;
            EXPECT_EQ(1u, r.errLines) << r.err;
            EXPECT_EQ(1u, r.ErrCount(file + ": "));
            EXPECT_EQ(1u, r.ErrCount(c.says)) << r.err;
            EXPECT_EQ("", r.out);
        }
        EXPECT_EQ(md5, CosRunTool("md5sum " + file).out);
        // Nothing was created: no preferences file and no Videos folder.
        EXPECT_EQ(-1, Mode(Config() + "/preferences.json"));
        EXPECT_EQ(-1, Mode(Videos()));
    }
}

}  // namespace
