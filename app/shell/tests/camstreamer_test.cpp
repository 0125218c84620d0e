// The application run as a user runs it, headless and without a session
// bus, in a HOME of its own: the stops in order on SIGTERM and SIGINT, the
// lock that refuses a second start on the same folders, and a bad settings
// file refused before anything is made. The lock itself, in process.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <string>

#include "app_proc.h"
#include "app_run.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"

namespace {

// Used both as the wait for the start line and as the wait for the exit status after a signal.
constexpr int kStartMs = 60000;  // a busy machine, sanitizer builds

// The application's environment: this HOME only, no display, no session bus.
std::string AppCommand(const std::string &home) {
    // Unsetting the XDG folders makes the configuration folder follow HOME, so settings and lock
    // stay in the test directory; unsetting DISPLAY and the bus address gives the headless and
    // non-unique start lines the signal test checks.
    return "env -u DISPLAY -u WAYLAND_DISPLAY -u DBUS_SESSION_BUS_ADDRESS -u XDG_CONFIG_HOME -u XDG_CACHE_HOME "
           "-u XDG_DATA_HOME HOME=" + home + " " + CAMSTREAMER_PATH;
}

// Returns npos, the largest size_t, when the text is absent.
size_t At(const std::string &text, const std::string &what) { return text.find(what); }

// Settings that keep the program on this machine.
void OwnLanPort(const CosTestDir &dir) {
    // An ofstream creates no folders, so the folder must exist before the settings file is
    // written.
    CosRunTool("mkdir -p " + dir.Sub(".config/camstreamer"));
    std::ofstream(dir.Sub(".config/camstreamer/settings.json"))
        << "{\"services\": {" << AppLocalServices() << "}}";
}

TEST(Camstreamer, SignalsRunTheStopsInOrderAndLeaveNoLock) {
    // Each signal gets its own directory and process, so a lock left by the SIGTERM run cannot
    // affect the SIGINT run.
    for (int sig : {SIGTERM, SIGINT}) {
        CosTestDir dir;
        OwnLanPort(dir);
        AppProc app(AppCommand(dir.path()));
        ASSERT_TRUE(app.waitFor("app: started", kStartMs)) << app.output();
        EXPECT_TRUE(std::ifstream(dir.Sub(".config/camstreamer/camstreamer.lock")).good());
        app.signal(sig);
        ASSERT_EQ(0, app.wait(kStartMs)) << app.output();
        const std::string &out = app.output();
        EXPECT_NE(std::string::npos, At(out, "app: no session bus: running non-unique"));
        EXPECT_NE(std::string::npos, At(out, "app: no display: headless window"));
        const size_t video = At(out, "app: video stopped"), audio = At(out, "app: audio stopped"),
                     comm = At(out, "app: communicator stopped (logged out)");
        // Only the last stop line is asserted present; a missing video line fails the first
        // EXPECT_LT and a missing audio line the second, both through npos.
        ASSERT_NE(std::string::npos, comm) << out;
        EXPECT_LT(video, audio);
        EXPECT_LT(audio, comm);
        // A clean exit removes the lock file that was present while the program ran.
        EXPECT_FALSE(std::ifstream(dir.Sub(".config/camstreamer/camstreamer.lock")).good());
    }
}

TEST(Camstreamer, ASecondStartOnTheSameFoldersIsRefused) {
    CosTestDir dir;
    OwnLanPort(dir);
    AppProc first(AppCommand(dir.path()));
    ASSERT_TRUE(first.waitFor("app: started", kStartMs)) << first.output();
    AppProc second(AppCommand(dir.path()));
    // The refused start exits with 2, names the configuration folder and the holder's pid, and
    // never prints the started line; the first process still has to stop cleanly.
    EXPECT_EQ(2, second.wait(kStartMs));
    EXPECT_NE(std::string::npos, second.output().find("camstreamer is already running with the configuration folder " +
                                                      dir.Sub(".config/camstreamer") + " (pid "))
        << second.output();
    EXPECT_EQ(std::string::npos, second.output().find("app: started"));
    first.signal(SIGTERM);
    EXPECT_EQ(0, first.wait(kStartMs));
}

TEST(Camstreamer, ABadSettingsFileEndsTheStartBeforeAnythingIsMade) {
    const struct {
        const char *name;
        const char *text;
        const char *line;
    } cases[] = {
        {"truncated", "{\"camera\": \"synthetic\", \"serv", "not valid JSON (truncated or malformed)"},
        {"string watchdog", "{\"watchdog_seconds\": \"3\"}", "\"watchdog_seconds\" must be a whole number from 1 to 3600"},
    };
    for (const auto &c : cases) {
        CosTestDir dir;
        const std::string settings = dir.Sub(".config/camstreamer/settings.json");
        ASSERT_EQ(0, CosRunTool("mkdir -p " + dir.Sub(".config/camstreamer")).status);
        std::ofstream(settings) << c.text;
        // Hashing through stdin keeps the file name out of md5sum's output, so equal hashes before
        // and after show only that the content was not rewritten.
        const std::string before = CosRunTool("md5sum < " + settings).out;
        AppProc app(AppCommand(dir.path()));
        EXPECT_EQ(2, app.wait(kStartMs)) << c.name;
        EXPECT_NE(std::string::npos, app.output().find(settings + ": " + std::string(c.line))) << app.output();
        // Exactly one newline: the error line is the program's whole output.
        EXPECT_EQ(1, std::count(app.output().begin(), app.output().end(), '\n')) << app.output();
        EXPECT_EQ(before, CosRunTool("md5sum < " + settings).out) << c.name;
        // The ZelConf path does not exist, so the refusal came before that folder was made.
        EXPECT_NE(0, CosRunTool("test -e " + dir.Sub("Videos/camstreamer/ZelConf")).status) << c.name;
    }
}

TEST(AppLock, TheHolderIsNamedAndTheLockFreedWithItsDescriptor) {
    CosTestDir dir;
    const std::string path = dir.Sub("camstreamer.lock");
    long holder = -1;
    const int fd = App_TakeLock(path, &holder);
    ASSERT_GE(fd, 0);
    // A second take, even from this same process, returns -1 and reports the holder's pid.
    EXPECT_EQ(-1, App_TakeLock(path, &holder));
    EXPECT_EQ(static_cast<long>(getpid()), holder);
    App_ReleaseLock(fd, path);
    // Releasing removes the file as well as freeing the descriptor, and the lock can then be taken
    // again.
    EXPECT_NE(0, access(path.c_str(), F_OK));
    const int again = App_TakeLock(path, &holder);
    EXPECT_GE(again, 0);
    App_ReleaseLock(again, path);
    // A lock in a folder that does not exist gives -2, distinct from the held case.
    EXPECT_EQ(-2, App_TakeLock(dir.Sub("missing/camstreamer.lock"), &holder));
}

TEST(AppLock, TheApplicationIdDependsOnTheFolder) {
    EXPECT_EQ(App_IdForFolder("/a/.config/camstreamer"), App_IdForFolder("/a/.config/camstreamer"));
    EXPECT_NE(App_IdForFolder("/a/.config/camstreamer"), App_IdForFolder("/b/.config/camstreamer"));
    // rfind from position 0 can only match at the start, so this checks the prefix.
    EXPECT_EQ(0u, App_IdForFolder("/a").rfind("org.camstreamer.Streamer.p", 0));
}

}  // namespace
