// The application on a display with a session bus, as CTest runs it (under
// xvfb-run and dbus-run-session; without a display the test skips): the
// window appears (a screenshot of it is taken), closing it as a window
// manager does (WM_DELETE_WINDOW) hides it and keeps the process, a second
// launch shows it again and ends, and SIGTERM runs the stops in order.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "app_proc.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"

// Last: Xlib's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>

namespace {

constexpr int kStartMs = 60000;  // a busy machine, sanitizer builds
constexpr const char *kTitle = "Camera Streamer";

std::string AppCommand(const std::string &home) {
    return "env -u XDG_CONFIG_HOME -u XDG_CACHE_HOME -u XDG_DATA_HOME HOME=" + home + " " + CAMSTREAMER_PATH;
}

// The id of the application's visible window ("" when none within the limit).
std::string VisibleWindow(int seconds) {
    return CosRunTool("timeout " + std::to_string(seconds) + " xdotool search --sync --onlyvisible --name '" +
                      kTitle + "' 2>/dev/null | head -1")
        .out;
}

bool Hidden(int ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < end) {
        if (CosRunTool(std::string("xdotool search --onlyvisible --name '") + kTitle + "' 2>/dev/null").out.empty())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// A screenshot of the window once it is painted: it is mapped (visible)
// before its first paint, and on a busy machine a shot taken at once is one
// flat colour.
bool PaintedShot(const std::string &win, const std::string &shot, int seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    do {
        if (CosRunTool("import -window " + win + " " + shot).status == 0 &&
            CosRunTool("convert " + shot + " -format '%k' info:").out != "1")
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    } while (std::chrono::steady_clock::now() < end);
    return false;
}

// What a window manager sends when the user closes a window.
bool SendClose(unsigned long window) {
    Display *d = XOpenDisplay(nullptr);
    if (d == nullptr) return false;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = window;
    e.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    const Status ok = XSendEvent(d, window, False, NoEventMask, &e);
    XFlush(d);
    XCloseDisplay(d);
    return ok != 0;
}

TEST(AppWindow, CloseKeepsTheProcessAndASecondLaunchShowsTheWindowAgain) {
    if (std::getenv("DISPLAY") == nullptr || std::getenv("DBUS_SESSION_BUS_ADDRESS") == nullptr)
        GTEST_SKIP() << "no display or session bus (CTest runs this under xvfb-run and dbus-run-session)";
    CosTestDir dir;
    CosRunTool("mkdir -p " + dir.Sub(".config/camstreamer"));
    std::ofstream(dir.Sub(".config/camstreamer/settings.json"))
        << "{\"camera\": \"synthetic\", \"audio\": \"null\", \"services\": {" << AppLocalServices() << "}}";
    AppProc app(AppCommand(dir.path()));
    ASSERT_TRUE(app.waitFor("app: started", kStartMs)) << app.output();
    const std::string win = VisibleWindow(30);
    ASSERT_NE("", win) << app.output();
    const std::string shot = dir.Sub("window.png");
    // A real picture of the window: more than one colour, and its size.
    ASSERT_TRUE(PaintedShot(win, shot, 30)) << app.output();
    EXPECT_NE("", CosRunTool("identify -format '%wx%h' " + shot).out);

    ASSERT_TRUE(SendClose(std::strtoul(win.c_str(), nullptr, 10)));
    EXPECT_TRUE(Hidden(10000));
    EXPECT_EQ(-1, app.wait(1000)) << app.output();  // still running

    AppProc second(AppCommand(dir.path()));
    EXPECT_EQ(0, second.wait(kStartMs)) << second.output();
    EXPECT_NE(std::string::npos, second.output().find("its window is shown again")) << second.output();
    EXPECT_NE("", VisibleWindow(30));

    app.signal(SIGTERM);
    ASSERT_EQ(0, app.wait(kStartMs)) << app.output();
    const std::string &out = app.output();
    const size_t video = out.find("app: video stopped"), audio = out.find("app: audio stopped"),
                 comm = out.find("app: communicator stopped");
    ASSERT_NE(std::string::npos, comm) << out;
    EXPECT_LT(video, audio);
    EXPECT_LT(audio, comm);
}

}  // namespace
