// The API's example program run as a user would run it, with temporary
// folders and no server reachable: its run log, its printed thread names
// before and after the SDK starts, the threads its calls ran on, the login
// states it heard (with the real business modules linked), and no password
// or company key anywhere in its log or output. Then with the local test
// services' addresses: online, and stopped by Ctrl-C in its order; and
// logging in and out again and again.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "cos_test_file.h"
#include "streamer_test_support.h"
#include "tras_child.h"
#include "tras_services.h"

namespace {

struct Printed {
    std::string call, thread;
    std::string line;
};

std::vector<Printed> Calls(const std::string &out) {
    std::vector<Printed> calls;
    std::istringstream in(out);
    std::string line;
    const std::regex re("^\\{\"call\":\"([A-Za-z]+)\",\"thread\":\"([^\"]*)\"");
    std::smatch m;
    while (std::getline(in, line))
        if (std::regex_search(line, m, re)) calls.push_back({m[1], m[2], line});
    return calls;
}

std::set<std::string> Threads(const std::string &out, const std::string &when) {
    std::istringstream in(out);
    std::string line;
    std::set<std::string> names;
    while (std::getline(in, line)) {
        if (line.find("\"when\":\"" + when + "\"") == std::string::npos) continue;
        const std::regex re("\"([^\"]+)\"");
        std::string list = line.substr(line.find("\"names\":[") + 9);
        for (std::sregex_iterator it(list.begin(), list.end(), re), end; it != end; ++it) names.insert((*it)[1]);
    }
    return names;
}

TEST(StreamerExample, RunsOnThisMachineOnlyAndKeepsSecretsOutOfLogAndOutput) {
    CosTestDir dir;
    // With the stand-ins the account module never reports: the example
    // simply ends after its second. With the real modules and no server the
    // device keeps trying to come online (only a server's refusal ends the
    // login), so a few seconds show its first state.
    const bool real = STREAMER_EXAMPLE_REAL != 0;
    std::string cmd = std::string(STREAMER_EXAMPLE_PATH) + " --work " + dir.Sub("work") + " --cache " +
                      dir.Sub("cache") + " --seconds " + (real ? "6" : "1");
    CosToolResult r = CosRunTool(cmd, {.withErr = true});
    ASSERT_EQ(0, r.status) << r.out;

    std::string log = streamer_test::RunLogs(dir.Sub("cache"));
    EXPECT_NE(std::string::npos, log.find("SA Streamer initStreamerWithWorkPath[" + dir.Sub("work") + "]"));
    EXPECT_NE(std::string::npos, log.find("thread[FerryThread]"));
    EXPECT_NE(std::string::npos, log.find("setPreStartSettings deploy[1] caFile[] result[0]"));
    EXPECT_NE(std::string::npos, log.find("SA Streamer setLoginInfoWithCompanyID[example-company] CompanyKey[***]"));
    EXPECT_NE(std::string::npos, log.find("example: cid["));
    for (const char *secret : {"example-company-key", "example-device-password"}) {
        EXPECT_EQ(std::string::npos, log.find(secret)) << secret;
        EXPECT_EQ(std::string::npos, r.out.find(secret)) << secret;
    }

    std::set<std::string> before = Threads(r.out, "before login information");
    std::set<std::string> after = Threads(r.out, "after login information");
    ASSERT_FALSE(before.empty()) << r.out;
    for (const char *sdk : {"FerryThread", "COS_TIMER", "COS_PID_MGR", "Cos_InetMgr"}) EXPECT_EQ(0u, before.count(sdk));
    EXPECT_EQ(1u, after.count("FerryThread"));
    EXPECT_EQ(1u, after.count("dispatch_stream"));

    const std::set<std::string> onFerry = {"onUpdateCID",
                                           "onUpdateUserName",
                                           "onDeviceNameChange",
                                           "onUpdateSymbol",
                                           "onValueAddedServiceStateChange",
                                           "onVideoCollectFlagNotify",
                                           "onAudioCollectFlagNotify",
                                           "onRawVideoCollectFlagNotify",
                                           "onRevStreamStatus"};
    std::vector<int> states;
    for (const Printed &p : Calls(r.out)) {
        if (p.call == "onKeyFrameRequiredForCamera") continue;   // either: a viewer's command or the media part
        EXPECT_EQ(onFerry.count(p.call) ? "FerryThread" : "dispatch_stream", p.thread) << p.line;
        std::smatch m;
        if (p.call == "onLoginResultWithLoginState" &&
            std::regex_search(p.line, m, std::regex("\"state\":(-?[0-9]+)")))
            states.push_back(std::stoi(m[1]));
    }
    if (!real) GTEST_SKIP() << "login states need the business modules linked into the example";
    ASSERT_FALSE(states.empty()) << r.out;
    EXPECT_EQ(1, states.front());
    for (int s : states) EXPECT_NE(2, s);  // never online without a server
}

// A UDP port free on loopback right now, as text.
std::string FreeUdpPort() {
    return CosRunTool(CosPython() + " -c 'import socket; s=socket.socket(socket.AF_INET, "
                                    "socket.SOCK_DGRAM); s.bind((\"127.0.0.1\", 0)); print(s.getsockname()[1])'")
        .out;
}

// The auth routes of the local services: the lookup names the HTTP
// service, the device query hands out CID 4242, the route answer names the
// P2P server, which knows that device.
std::string AuthScript() {
    return R"({"p2p_devices": {"4242": "cp-new"}, "routes": {
  "/api/servAuthAddr.php": {"body": "serv=1&info=x.test\\r\\nserv=0&info=127.0.0.1:{port}\\r\\n", "encipher": false},
  "/auth/device/query": {"body": {"code": 1000, "data": {"init_status": 1, "os_type": 3, "region": 2,
                                   "cid": "4242", "cpassword": "cp-new"}}},
  "/auth/route/query/service": {"body": {"code": 1000, "data": {"cid": "0", "route": {"auth_region": 1,
      "request_region": 2, "urls": [{"system": 1, "host": "http://127.0.0.1:{port}"},
      {"system": 3, "host": "127.0.0.1:{port}"}, {"system": 4, "host": "127.0.0.1:{port}"},
      {"system": 5, "host": "127.0.0.1:{p2p_port}"}]}}}}}})";
}

size_t Allocates(const TrasServices &svc) {
    size_t n = 0;
    for (const std::string &l : svc.P2pLog())
        n += l.find("\"msg\": \"allocate\"") != std::string::npos && l.find("\"cid\": 4242") != std::string::npos;
    return n;
}

// The line that holds the text, read from the child within the time.
std::string WaitLine(TrasChild &c, const std::string &text, int ms = 60000) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::string line;
    while (std::chrono::steady_clock::now() < end && c.ReadLine(line, ms))
        if (line.find(text) != std::string::npos) return line;
    return "";
}

// Logging in and out through the object interface, against the local
// services: every login brings the device online with a new allocation at
// the P2P server; after every logout the server holds no link of it.
// STREAMER_LOGIN_CYCLES sets a longer run by hand.
TEST(StreamerExample, LoginAndLogoutAlternateAgainstTheLocalServices) {
    if (STREAMER_EXAMPLE_REAL == 0) GTEST_SKIP() << "logging in needs the business modules linked into the example";
    const char *env = std::getenv("STREAMER_LOGIN_CYCLES");
    const int cycles = env != nullptr ? std::max(1, std::atoi(env)) : 3;
    CosTestDir dir;
    const std::string key = "5f0c1e2d3a4b5c6d7e8f90a1b2c3d4e5";
    CosWriteFile(dir.Sub("script.json"), AuthScript());
    TrasServices svc(key, dir.path(), dir.Sub("script.json"));
    ASSERT_NE(0, svc.httpPort);
    ASSERT_NE(0, svc.p2pPort);
    const std::string http = std::to_string(svc.httpPort);
    // A LAN search port of its own (the default one may be another test's).
    const std::string lan = FreeUdpPort();
    CosWriteFile(dir.Sub("settings.json"),
                 "{\"services\": {\"lookup_hosts\": [\"127.0.0.1\", \"127.0.0.1\"], \"lookup_ip\": \"127.0.0.1\", "
                 "\"lookup_port\": " + http + ", \"auth_hosts\": [\"127.0.0.1\", \"127.0.0.1\"], \"auth_port\": 9, "
                 "\"lan_listen_port\": " + lan + ", "
                 "\"pubip_host\": \"127.0.0.1\", \"pubip_port\": 9, \"region_host\": \"127.0.0.1\", "
                 "\"region_port\": 9, \"upnp\": false, \"lan_broadcast\": \"127.0.0.1\"}, \"body_key\": \"" + key +
                 "\"}");
    TrasChild example({STREAMER_EXAMPLE_PATH, "--work", dir.Sub("work"), "--cache", dir.Sub("cache"), "--seconds",
                       "60", "--settings", dir.Sub("settings.json"), "--symbol", "S", "--cycles",
                       std::to_string(cycles)},
                      false);
    for (int i = 1; i <= cycles; ++i) {
        SCOPED_TRACE(i);
        ASSERT_NE("", WaitLine(example, "{\"event\":\"online\",\"cycle\":" + std::to_string(i) + "}"));
        EXPECT_EQ(static_cast<size_t>(i), Allocates(svc));
        ASSERT_NE("", WaitLine(example, "{\"event\":\"loggedout\",\"cycle\":" + std::to_string(i) + "}"));
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string links;
        while ((links = svc.P2pControl(R"({"cmd": "links"})")).find("\"links\": []") == std::string::npos &&
               std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_NE(std::string::npos, links.find("\"links\": []")) << links;
        example.WriteLine("next");
    }
    EXPECT_TRUE(example.Close());
    EXPECT_EQ(0, example.ExitCode());
}

// Media mode, over the stand-ins: an ffmpeg-made 640x480 25 fps H.264 file
// and an ADTS AAC file written frame by frame; read back from the stand-in
// media module's dump, the video decodes cleanly at its size and the AAC
// payloads are the input's bytes.
TEST(StreamerExample, MediaModeFramesReadBackFromTheCaches) {
    CosTestDir dir;
    const std::string h264 = dir.Sub("in.h264"), aac = dir.Sub("in.aac"), out = dir.Sub("out");
    ASSERT_EQ(0, CosRunTool("mkdir -p " + out).status);
    ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=640x480:rate=25 -t 2 -c:v libx264 -g 25 "
                            "-bf 0 -pix_fmt yuv420p -f h264 " + h264, {.withErr = true}).status);
    ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=48000 -t 2 -c:a aac "
                            "-f adts " + aac, {.withErr = true}).status);
    CosToolResult r = CosRunTool("API_FAKE_MEDIA_DUMP=" + out + " " + STREAMER_EXAMPLE_STANDIN_PATH + " --work " +
                                     dir.Sub("work") + " --cache " + dir.Sub("cache") +
                                     " --seconds 1 --media --h264 " + h264 + " --aac " + aac,
                                 {.withErr = true});
    ASSERT_EQ(0, r.status) << r.out;
    EXPECT_NE(std::string::npos, r.out.find("{\"event\":\"media\",\"videoFrames\":50,"));
    EXPECT_NE(std::string::npos, r.out.find("\"refused\":0}"));
    CosToolResult decode = CosRunTool("ffmpeg -v error -i " + out + "/video.h264 -f null -", {.withErr = true});
    EXPECT_EQ(0, decode.status);
    EXPECT_EQ("", decode.out);
    CosToolResult probe = CosRunTool("ffprobe -v error -count_frames -show_entries "
                                     "stream=codec_name,width,height,nb_read_frames -of csv=p=0 " + out + "/video.h264");
    EXPECT_EQ("h264,640,480,50", probe.out);
    const std::string inSum = CosRunTool("md5sum < " + aac).out;
    EXPECT_EQ(32u + 3u, inSum.size());
    EXPECT_EQ(inSum, CosRunTool("md5sum < " + out + "/audio.aac").out);
    std::string log = streamer_test::RunLogs(dir.Sub("cache"));
    EXPECT_NE(std::string::npos, log.find("SA Streamer open audio channel success micidnex[0] sdkaudioType[40100]"));
}

// A --settings name where no file is, a folder, or a file the application
// would refuse: one line naming it, exit status 2, and the SDK never started
// (no work folder made), rather than a run on the defaults.
TEST(StreamerExample, SettingsFileMissingOrNotAFileIsRefused) {
    CosTestDir dir;
    CosRunTool("mkdir -p " + dir.Sub("folder.json"));
    CosWriteFile(dir.Sub("bad.json"), std::string("{\"services\": 1}"));
    for (const char *name : {"missing.json", "folder.json", "bad.json"}) {
        const std::string path = dir.Sub(name);
        CosToolResult r = CosRunTool(std::string(STREAMER_EXAMPLE_STANDIN_PATH) + " --work " + dir.Sub("work") +
                                         " --cache " + dir.Sub("cache") + " --seconds 1 --settings " + path,
                                     {.withErr = true});
        EXPECT_EQ(2, r.status) << name << ": " << r.out;
        EXPECT_EQ(0u, r.out.rfind(path + ": ", 0)) << r.out;
        EXPECT_EQ(std::string::npos, r.out.find('\n')) << r.out;
        EXPECT_NE(0, CosRunTool("test -e " + dir.Sub("work")).status) << name;
    }
}

// With the local test services named in a settings file of the
// application's keys the example comes online; Ctrl-C then stops it in its
// order (logout, the SDK freed) with exit status 0 and, under the address
// sanitizer, no leak report.
TEST(StreamerExample, ComesOnlineWithTheLocalServicesAndStopsOnCtrlC) {
    if (STREAMER_EXAMPLE_REAL == 0) GTEST_SKIP() << "the login needs the business modules linked into the example";
    CosTestDir dir;
    const std::string key = "5f0c1e2d3a4b5c6d7e8f90a1b2c3d4e5";
    CosRunTool("mkdir -p " + dir.Sub("svc"));
    TrasServices svc(key, dir.Sub("svc"), std::string(SCRIPTS_DIR) + "/run/local_services.json");
    ASSERT_GT(svc.httpPort, 0);
    const std::string http = std::to_string(svc.httpPort);
    // A LAN search port of its own (the default one may be another test's).
    const std::string lan = FreeUdpPort();
    CosWriteFile(dir.Sub("settings.json"),
                 "{\"services\": {\"lookup_hosts\": [\"127.0.0.1\", \"127.0.0.1\"], \"lookup_ip\": \"127.0.0.1\", "
                 "\"lookup_port\": " + http + ", \"auth_hosts\": [\"127.0.0.1\", \"127.0.0.1\"], \"auth_port\": " +
                     http + ", \"upnp\": false, \"lan_listen_port\": " + lan +
                     ", \"lan_broadcast\": \"127.0.0.1\"}, \"body_key\": \"" + key +
                     "\", \"company_id\": \"localservice\", \"company_key\": \"1000000000000000001\", "
                     "\"app_id\": \"18\"}");
    const std::string out = dir.Sub("out.txt");
    const std::string cmd = std::string(STREAMER_EXAMPLE_PATH) + " --work " + dir.Sub("work") + " --cache " +
                            dir.Sub("cache") + " --seconds 0 --settings " + dir.Sub("settings.json");
    // Started in the background, Ctrl-C (SIGINT) once it is online.
    CosToolResult r = CosRunTool(
        "bash -c '" + cmd + " >" + out + " 2>&1 & pid=$!; "
        "for i in $(seq 1200); do grep -q \"LoginState.*\\\"state\\\":2\" " + out + " && break; sleep 0.1; done; "
        "kill -INT $pid; wait $pid; echo $?'");
    const std::string text = CosReadFile(out);
    ASSERT_NE(std::string::npos, text.find("\"state\":2,")) << text;
    EXPECT_EQ("0", r.out) << text;
    const size_t sig = text.find("{\"event\":\"signal\",\"name\":\"INT\"}");
    const size_t gone = text.find("{\"event\":\"logged out\"}"), freed = text.find("{\"event\":\"freed\"}");
    ASSERT_NE(std::string::npos, freed) << text;
    EXPECT_LT(sig, gone);
    EXPECT_LT(gone, freed);
    EXPECT_EQ(std::string::npos, text.find("Sanitizer")) << text;
    const std::string log = streamer_test::RunLogs(dir.Sub("cache"));
    const size_t logout = log.find("SA Streamer logout"), dealloc = log.find("SA Streamer dealloc");
    ASSERT_NE(std::string::npos, dealloc);
    EXPECT_LT(logout, dealloc);
}

}  // namespace
