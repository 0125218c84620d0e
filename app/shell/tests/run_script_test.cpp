// The run command (scripts/run.sh) on a profile of its own, with the
// application of this build and the local test services: refusals that
// start nothing and change no file, and a start and stop that leave no
// service behind.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <regex>
#include <sstream>
#include <string>

#include "app_proc.h"
#include "cos_cfgfile.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "cos_test_file.h"

namespace {

constexpr int kRunMs = 90000;  // services and application on a busy machine

struct Profile {
    CosTestDir dir;
    std::string config = dir.Sub("home/.config/camstreamer");
    std::string zelconf = dir.Sub("home/Videos/camstreamer/ZelConf");
    int lanPort = AppFreeUdpPort();

    // A profile that ran before: its settings (with the LAN port of this
    // test), preferences and SDK store.
    // Without `ranBefore` only the settings are there (a first launch).
    explicit Profile(const std::string &settings = "", bool ranBefore = true) {
        CosRunTool("mkdir -p " + config);
        std::ofstream(config + "/settings.json")
            << (settings.empty() ? "{\"services\": {\"lan_listen_port\": " + std::to_string(lanPort) + "}}" : settings);
        if (!ranBefore) return;
        CosRunTool("mkdir -p " + zelconf);
        std::ofstream(config + "/preferences.json") << "{\"STOREDATA_CURDEFINITION\": 1}";
        std::ofstream(zelconf + "/conf") << "stored";
    }
    std::string Sums() const {
        return CosRunTool("cd " + dir.path() + " && md5sum home/.config/camstreamer/settings.json "
                          "home/.config/camstreamer/preferences.json home/Videos/camstreamer/ZelConf/*").out;
    }
    std::string Run() const {
        return std::string("bash ") + RUN_SH_PATH + " --profile " + dir.path() + " --build-dir " + BUILD_ROOT;
    }
};

// True once the device's own certificate file in the profile's SDK store
// holds the CID (the store's default key deciphers it), within the limit.
bool StoredCid(const Profile &p, const std::string &cid, int ms) {
    Cos_CfgFileInit();
    const std::string find = "find " + p.zelconf + " -path '*/sys/cfg_eng_certificate.db' | head -1";
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    do {
        const std::string file = CosRunTool(find).out;
        unsigned char *text = nullptr;
        if (!file.empty() && Cos_CfgFileLoadBuf(file.substr(0, file.rfind('/')).c_str(), "cfg_eng_certificate.db",
                                                &text) == 0) {
            const bool held = std::string(reinterpret_cast<char *>(text)).find("\"cid\":\"" + cid + "\"") !=
                              std::string::npos;
            free(text);
            if (held) return true;
        }
        usleep(100000);
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

bool Listening(const std::string &port) {
    return CosRunTool("ss -ltnH 'sport = :" + port + "'").out.find(port) != std::string::npos;
}

TEST(RunScript, RefusalsStartNothingAndChangeNoFile) {
    const struct {
        const char *name;
        std::string settings;
        bool holdPort, holdLock;
        std::string line;
    } cases[] = {
        {"truncated settings", "{\"camera\": \"synth", false, false, "not valid JSON (truncated or malformed)"},
        {"string watchdog", "{\"watchdog_seconds\": \"3\"}", false, false,
         "\"watchdog_seconds\" must be a whole number from 1 to 3600"},
        {"LAN search port taken", "", true, false, "(\"lan_listen_port\") is taken by socat (pid "},
        {"a streamer started without run.sh", "", false, true, "camstreamer is already running with profile "},
    };
    for (const auto &c : cases) {
        Profile p(c.settings);
        std::unique_ptr<AppProc> socat, streamer;
        std::string line = c.line;
        if (c.holdLock) {
            // Its lock held as the streamer holds it; the holder names itself.
            streamer = std::make_unique<AppProc>("flock " + p.config + "/camstreamer.lock sh -c 'echo holder $PPID; "
                                                 "exec sleep 600'");
            ASSERT_TRUE(streamer->waitFor("\n", kRunMs)) << streamer->output();
            line += p.dir.path() + " (pid " + streamer->output().substr(7, streamer->output().find('\n') - 7) + ")";
        }
        if (c.holdPort) {
            socat = std::make_unique<AppProc>("socat -u UDP-RECV:" + std::to_string(p.lanPort) + " -");
            for (int i = 0; i < 200 && CosRunTool("ss -lunH 'sport = :" + std::to_string(p.lanPort) + "'").out.empty();
                 ++i)
                usleep(50000);
        }
        const std::string before = p.Sums();
        AppProc run(p.Run());
        EXPECT_EQ(2, run.wait(kRunMs)) << c.name << "\n" << run.output();
        EXPECT_NE(std::string::npos, run.output().find(line)) << c.name << "\n" << run.output();
        EXPECT_EQ(1, std::count(run.output().begin(), run.output().end(), '\n')) << c.name << "\n" << run.output();
        EXPECT_EQ(before, p.Sums()) << c.name;
        EXPECT_NE(0, CosRunTool("test -e " + p.dir.Sub("services")).status) << c.name;
    }
}

TEST(RunScript, ASecondStartIsRefusedAndCtrlCStopsEverything) {
    Profile p;
    AppProc first(p.Run());
    ASSERT_TRUE(first.waitFor("app: started", kRunMs)) << first.output();
    const std::string svc = CosRunTool("jq -r '.[] | select(.service) | .port' " + p.dir.Sub("services/services.json")).out;
    ASSERT_NE("", svc);
    EXPECT_NE(std::string::npos, first.output().find("run: services on 127.0.0.1: http "));
    // The services' keys went into the settings, the user's own key kept.
    const std::string settings = p.config + "/settings.json";
    EXPECT_EQ("false 127.0.0.1 " + std::to_string(p.lanPort),
              CosRunTool("jq -r '\"\\(.services.upnp) \\(.services.lookup_hosts[0]) \\(.services.lan_listen_port)\"' " +
                         settings).out);
    EXPECT_EQ("-rw-------", CosRunTool("stat -c %A " + settings).out);

    const std::string before = p.Sums();
    const std::string firstPid = CosReadFile(p.dir.Sub("run.lock"));
    ASSERT_NE("", firstPid);
    AppProc second(p.Run());
    EXPECT_EQ(2, second.wait(kRunMs)) << second.output();
    EXPECT_NE(std::string::npos, second.output().find("camstreamer is already running with profile " + p.dir.path() +
                                                      " (pid " + firstPid.substr(0, firstPid.find('\n')) + ")"))
        << second.output();
    EXPECT_EQ(before, p.Sums());

    first.signal(SIGINT);
    EXPECT_EQ(0, first.wait(kRunMs)) << first.output();
    const std::string &out = first.output();
    const size_t video = out.find("app: video stopped"), audio = out.find("app: audio stopped"),
                 comm = out.find("app: communicator stopped"), stopped = out.find("run: stopped");
    ASSERT_NE(std::string::npos, stopped) << out;
    EXPECT_LT(video, audio);
    EXPECT_LT(audio, comm);
    EXPECT_LT(comm, stopped);
    size_t at = 0;
    for (size_t nl; (nl = svc.find('\n', at)) != std::string::npos || at < svc.size(); at = nl + 1) {
        if (nl == std::string::npos) nl = svc.size();
        EXPECT_FALSE(Listening(svc.substr(at, nl - at))) << svc.substr(at, nl - at);
    }
    EXPECT_NE(0, CosRunTool("test -e " + p.config + "/camstreamer.lock").status);
    EXPECT_EQ("", CosReadFile(p.dir.Sub("run.lock")));  // emptied while still held
}

// view.sh with nothing to watch: said at once in one line, and the files of
// an earlier view stay as they were. It looks the streamer's lock up
// without opening it: neither taken for a moment (a streamer starting then
// would be turned away) nor made again after the streamer removed it.
TEST(ViewScript, NothingToWatchIsSaidAtOnceInOneLineAndTheEarlierFilesStay) {
    Profile p("", false);
    CosRunTool("mkdir -p " + p.dir.Sub("view"));
    CosWriteFile(p.dir.Sub("view/video.h264"), std::string("earlier video"));
    CosWriteFile(p.dir.Sub("view/audio.aac"), std::string("earlier audio"));
    const std::string lock = p.config + "/camstreamer.lock";
    const std::string trace = p.dir.Sub("view.trace");
    const bool traced = CosRunTool("strace -f --seccomp-bpf -qq -e trace=openat -o /dev/null true").status == 0;
    const std::string tracer = "strace -f --seccomp-bpf -qq -e trace=open,openat,creat -o " + trace + " ";
    const std::string view = (traced ? tracer : "") + "bash " + SCRIPTS_DIR + "/view.sh 3 --profile " + p.dir.path() +
                             " --build-dir " + BUILD_ROOT;
    const struct {
        const char *name;
        const char *line;
    } cases[] = {
        {"no code", "view: no pairing code at "},
        {"no streamer", "view: no streamer is running with profile "},
        {"lock a killed streamer left", "view: no streamer is running with profile "},
        {"streamer without the services", "view: no local services in "},
    };
    std::unique_ptr<AppProc> holder;
    for (const auto &c : cases) {
        const std::string name = c.name;
        if (name == "no streamer") CosWriteFile(p.config + "/pairing.png", std::string("png"));
        if (name == "lock a killed streamer left") CosWriteFile(lock, std::string("1\n"));
        if (name == "streamer without the services") {
            holder = std::make_unique<AppProc>("flock " + lock + " sh -c 'echo held; exec sleep 600'");
            ASSERT_TRUE(holder->waitFor("held", kRunMs)) << holder->output();
        }
        const auto start = std::chrono::steady_clock::now();
        CosToolResult r = CosRunTool(view, {.withErr = true});
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20)) << name;
        EXPECT_EQ(1, r.status) << name;
        EXPECT_EQ(0u, r.out.find(c.line)) << name << ": " << r.out;
        EXPECT_EQ(std::string::npos, r.out.find('\n')) << name << ": " << r.out;
        EXPECT_EQ("earlier video", CosReadFile(p.dir.Sub("view/video.h264"))) << name;
        EXPECT_EQ("earlier audio", CosReadFile(p.dir.Sub("view/audio.aac"))) << name;
        if (name == "no streamer") {
            EXPECT_NE(0, CosRunTool("test -e " + lock).status);
        }
        if (traced) {
            EXPECT_EQ(std::string::npos, CosReadFile(trace).find("camstreamer.lock\"")) << name;
        }
    }
}

// A file-changing call of a trace (strace -f) on a path inside `root`
// that succeeded, other than opening the run lock itself; "" when none.
std::string ChangeIn(const std::string &trace, const std::string &root) {
    static const std::regex call(
        "^[0-9]+ +(open|openat|creat|truncate|rename|renameat|renameat2|unlink|unlinkat|mkdir|mkdirat|rmdir|link|"
        "linkat|symlink|symlinkat|chmod|fchmodat)\\((.*)\\) += (-?[0-9]+)");
    std::istringstream in(trace);
    std::string line;
    std::smatch m;
    while (std::getline(in, line)) {
        if (!std::regex_search(line, m, call) || m[3].str().front() == '-') continue;
        const std::string args = m[2];
        if (args.find("\"" + root) == std::string::npos) continue;
        const bool open = m[1].str().rfind("open", 0) == 0;
        if (open && args.find("O_WRONLY") == std::string::npos && args.find("O_RDWR") == std::string::npos &&
            args.find("O_CREAT") == std::string::npos && args.find("O_TRUNC") == std::string::npos)
            continue;  // read only
        if (open && args.find("\"" + root + "/run.lock\"") != std::string::npos &&
            args.find("O_TRUNC") == std::string::npos)
            continue;  // the lock itself, its content untouched
        return line;
    }
    return "";
}

int RaceRounds() {
    const char *e = std::getenv("RUN_RACE_ROUNDS");
    return e != nullptr && std::atoi(e) > 0 ? std::atoi(e) : 1;
}

// Two run commands on one profile released at the same moment, round after
// round (RUN_RACE_ROUNDS, default 1; the long form by hand sets 20): one
// comes online, the other prints one line naming the winner (not the pid an
// earlier run killed with -9 left in the lock file), exits 2 and changes no
// file of the profile (its every file-changing call traced), and view.sh
// watches the winner.
TEST(RunScript, TwoStartsAtTheSameMomentLeaveTheWinnerAloneOnline) {
    if (CosRunTool("strace -f --seccomp-bpf -qq -e trace=openat -o /dev/null true").status != 0)
        GTEST_SKIP() << "strace cannot trace here";
    Profile p("", false);
    const std::string go = p.dir.Sub("go");
    for (int round = 0; round < RaceRounds(); ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        CosRunTool("rm -f " + go);
        const std::string dead = CosRunTool("sh -c 'echo $$'").out;
        CosWriteFile(p.dir.Sub("run.lock"), dead + "\n");
        const std::string trace[2] = {p.dir.Sub("trace.0"), p.dir.Sub("trace.1")};
        std::unique_ptr<AppProc> run[2];
        for (int i = 0; i < 2; ++i) {
            // The leak checker stops threads with ptrace, which a traced
            // program cannot: off for these runs (the other tests keep it).
            run[i] = std::make_unique<AppProc>(
                "sh -c 'while [ ! -e " + go + " ]; do sleep 0.01; done; "
                "export ASAN_OPTIONS=\"${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0\"; "
                "exec strace -f --seccomp-bpf -qq -e "
                "trace=open,openat,creat,truncate,rename,renameat,renameat2,unlink,unlinkat,mkdir,mkdirat,rmdir,link,"
                "linkat,symlink,symlinkat,chmod,fchmodat -o " + trace[i] + " " + p.Run() + "'");
        }
        CosRunTool("touch " + go);
        int loser = -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRunMs);
        while (loser < 0 && std::chrono::steady_clock::now() < until) {
            for (int i = 0; i < 2 && loser < 0; ++i)
                if (run[i]->wait(50) >= 0) loser = i;
        }
        ASSERT_GE(loser, 0) << "neither was refused\n" << run[0]->output() << run[1]->output();
        AppProc &lost = *run[loser];
        AppProc &won = *run[1 - loser];
        EXPECT_EQ(2, lost.wait(0)) << lost.output();
        EXPECT_EQ(1, std::count(lost.output().begin(), lost.output().end(), '\n')) << lost.output();
        EXPECT_NE(std::string::npos,
                  lost.output().find("camstreamer is already running with profile " + p.dir.path() + " (pid "))
            << lost.output();
        EXPECT_EQ("", ChangeIn(CosReadFile(trace[loser]), p.dir.path()));

        ASSERT_TRUE(won.waitFor("run: streaming as CID ", kRunMs)) << won.output();
        std::smatch m;
        const std::string out = won.output();
        ASSERT_TRUE(std::regex_search(out, m, std::regex("run: services on 127.0.0.1: http [0-9]+, p2p ([0-9]+)")));
        EXPECT_EQ(m[1].str(), CosRunTool("jq -r '.[] | select(.service == \"p2p\") | .port' " +
                                         p.dir.Sub("services/services.json")).out);
        ASSERT_TRUE(std::regex_search(out, m, std::regex("run: streaming as CID ([0-9]+)")));
        const std::string cid = m[1];
        CosToolResult view = CosRunTool(std::string("bash ") + SCRIPTS_DIR + "/view.sh 3 --profile " + p.dir.path() +
                                            " --build-dir " + BUILD_ROOT,
                                        {.withErr = true});
        EXPECT_EQ(0, view.status) << view.out;
        EXPECT_NE(std::string::npos, view.out.find("view: pairing code: cid=" + cid + "&")) << view.out;
        // Stopped through its run command (the tracer passes the status on).
        const std::string pid = CosRunTool("cat " + p.dir.Sub("run.lock")).out;
        ASSERT_NE(dead, pid);
        EXPECT_NE(std::string::npos, lost.output().find(" (pid " + pid + ")")) << lost.output();
        ASSERT_EQ(0, CosRunTool("kill -INT " + pid).status) << pid;
        EXPECT_EQ(0, won.wait(kRunMs)) << won.output();
        EXPECT_EQ("", CosReadFile(p.dir.Sub("run.lock")));
    }
}

// A camera node that cannot be opened: root is refused by no mode bits, so
// the node is a name for a kernel file that refuses every writer (EACCES;
// EROFS where /sys is mounted read-only). One line names it, the stream goes
// on with the synthetic camera. Likewise a sound device that does not
// exist: one line, and the stream goes on with the silent microphone.
TEST(RunScript, DevicesThatCannotBeOpenedLeaveTheStreamOnTheStandIns) {
    CosTestDir cams;
    ASSERT_EQ(0, CosRunTool("ln -s /sys/kernel/notes " + cams.Sub("video0")).status);
    Profile p("{}", false);
    std::ofstream(p.config + "/settings.json")
        << "{\"camera_dir\": \"" << cams.path()
        << "\", \"audio\": \"no-such-card\", \"services\": {\"lan_listen_port\": "
        << p.lanPort << "}}";
    AppProc run(p.Run());
    ASSERT_TRUE(run.waitFor("run: streaming as CID ", kRunMs)) << run.output();
    const std::string node = cams.Sub("video0");
    const std::string &out = run.output();
    const size_t line = out.find("camera " + node + " cannot be opened (");
    ASSERT_NE(std::string::npos, line) << out;
    EXPECT_EQ(std::string::npos, out.find("camera " + node + " cannot be opened (", line + 1));
    if (CosRunTool("python3 -c \"import os; os.open('/sys/kernel/notes', os.O_RDWR)\" 2>&1").out.find("Errno 13") !=
        std::string::npos) {
        EXPECT_NE(std::string::npos, out.find("(EACCES); add the user to the \"video\" group")) << out;
    }
    EXPECT_NE(std::string::npos, out.find("no usable camera node; the synthetic camera is used")) << out;
    const size_t sound = out.find("audio: cannot open ALSA PCM \"no-such-card\": ");
    ASSERT_NE(std::string::npos, sound) << out;
    EXPECT_EQ(std::string::npos, out.find("audio: ", sound + 1)) << out;
    EXPECT_NE(std::string::npos, out.find("using the silent null device", sound)) << out;

    CosToolResult view = CosRunTool(std::string("bash ") + SCRIPTS_DIR + "/view.sh 3 --profile " + p.dir.path() +
                                        " --build-dir " + BUILD_ROOT,
                                    {.withErr = true});
    EXPECT_EQ(0, view.status) << view.out;
    EXPECT_EQ("h264,640,480", CosRunTool("ffprobe -v error -select_streams v:0 -show_entries "
                                         "stream=codec_name,width,height -of csv=p=0 " + p.dir.Sub("view/video.h264")).out);
    EXPECT_EQ("aac,44100,1", CosRunTool("ffprobe -v error -select_streams a:0 -show_entries "
                                        "stream=codec_name,sample_rate,channels -of csv=p=0 " +
                                        p.dir.Sub("view/audio.aac")).out);
    run.signal(SIGINT);
    EXPECT_EQ(0, run.wait(kRunMs)) << run.output();
}

// Registrations the P2P service cannot read are never replaced by fresh
// ones (that would hand out CIDs twice): the services do not start, the
// application neither, and the file stays as it was.
TEST(RunScript, AnUnreadableRegistrationStateStopsTheServices) {
    Profile p("", false);
    const std::string state = p.dir.Sub("services/state/p2p_state.json");
    CosRunTool("mkdir -p " + p.dir.Sub("services/state"));
    std::ofstream(state) << "{\"next_cid\": 7000002, \"devices\": {\"7000001\": ";
    const std::string before = CosRunTool("md5sum < " + state).out;
    AppProc run(p.Run());
    EXPECT_EQ(1, run.wait(kRunMs)) << run.output();
    EXPECT_NE(std::string::npos, run.output().find("p2p_service: state in " + p.dir.Sub("services/state") + " unusable"))
        << run.output();
    EXPECT_NE(std::string::npos, run.output().find("run: the local services did not start"));
    EXPECT_EQ(std::string::npos, run.output().find("camstreamer["));
    EXPECT_EQ(before, CosRunTool("md5sum < " + state).out);
}

// A kill -9 of the application: the run command stops the services and
// ends with its status; a new run comes back online with the same CID and
// credentials (the P2P service kept its registrations, the device its
// store).
TEST(RunScript, AKilledApplicationComesBackWithItsCidAndCredentials) {
    Profile p("", false);
    const std::string pairing = "zbarimg --raw -q " + p.config + "/pairing.png";
    std::string code;
    {
        AppProc run(p.Run());
        ASSERT_TRUE(run.waitFor("run: streaming as CID ", kRunMs)) << run.output();
        code = CosRunTool(pairing).out;
        ASSERT_NE(std::string::npos, code.find("&password=")) << code;
        // The SDK's store writes its changes on its next pass: a kill
        // before that write loses the CID (the next run registers anew).
        ASSERT_TRUE(StoredCid(p, code.substr(4, code.find('&') - 4), kRunMs)) << code;
        const std::string pid = CosRunTool("cat " + p.config + "/camstreamer.lock").out;
        ASSERT_EQ(0, CosRunTool("kill -9 " + pid).status);
        EXPECT_EQ(128 + SIGKILL, run.wait(kRunMs)) << run.output();
    }
    const std::string cid = code.substr(4, code.find('&') - 4);
    AppProc again(p.Run());
    ASSERT_TRUE(again.waitFor("run: streaming as CID " + cid + " ", kRunMs)) << again.output();
    EXPECT_NE(std::string::npos, again.output().find("app is first launch[0]"));
    EXPECT_EQ(code, CosRunTool(pairing).out);
    again.signal(SIGTERM);
    EXPECT_EQ(0, again.wait(kRunMs)) << again.output();
}

}  // namespace
