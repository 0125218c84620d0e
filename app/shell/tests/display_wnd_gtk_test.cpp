// The main window on a real display (CTest runs this program under
// xvfb-run; without a display every test skips): the pairing code read from
// a screenshot of the screen and from "pairing.png", the synthetic camera's
// preview moving, a password typed and saved with xdotool (and the refusals
// that keep the code), and the update offer's dialog found by its title.
#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <thread>

#include "api_fakes.h"
#include "check_version_utility.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "kiv_streamer.h"
#include "main_queue.h"
#include "notice_center.h"
#include "server_communicator.h"
#include "sys_log_capture.h"
#include "tras_services.h"
#include "video_manager.h"
#include "zel_config_data.h"
#include "zel_display_wnd.h"

// GTK, fontconfig and the X libraries keep process-lifetime caches.
extern "C" const char *__lsan_default_suppressions() {
    // The string holds one "leak:" rule per line, each naming a library. LeakSanitizer ignores a
    // leak whose stack passes through a named library.
    return "leak:libgtk-3\nleak:libgdk-3\nleak:libglib-2\nleak:libgobject-2\nleak:libfontconfig\n"
           "leak:libpango\nleak:libcairo\nleak:libX11\nleak:libgio-2\nleak:libharfbuzz\nleak:libatk\n"
           "leak:libdbus\nleak:libepoxy\nleak:libgdk_pixbuf\n";
}

namespace {

using namespace std::chrono_literals;

// An unset DISPLAY and an empty one both count as no display.
bool HaveDisplay() {
    const char *d = std::getenv("DISPLAY");
    return d != nullptr && *d != '\0';
}

// Runs the default context (GTK and the main queue) until the condition
// holds; false after the limit.
template <class F>
bool Spin(F cond, std::chrono::seconds limit = 60s) {
    // The condition is checked before any iteration, so one that already holds returns true at
    // once.
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        // FALSE makes each iteration non-blocking, so this drains every ready event and then
        // stops. The 5 ms sleep keeps the wait from spinning the CPU.
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

// A command run beside the main loop, so the window keeps drawing.
CosToolResult Tool(const std::string &cmd) {
    // launch::async forces a separate thread, so a slow command does not block the GTK main loop
    // that this thread keeps spinning.
    auto f = std::async(std::launch::async, [cmd] { return CosRunTool(cmd); });
    // The result of Spin is ignored. If 120 s pass, f.get() then blocks until the command
    // finishes.
    Spin([&] { return f.wait_for(0s) == std::future_status::ready; }, 120s);
    return f.get();
}

// Reports one camera with fixed settings, and has no encoder. Resolution, quality and brightness
// requests are ignored.
class FakeVideo : public CommunicatorVideo {
public:
    int32_t cameraCount() const override { return 1; }
    int32_t streamCount(int32_t) const override { return 1; }
    bool isSupport720P() const override { return true; }
    std::pair<double, double> resolutionWithCamera(int32_t, int32_t) const override { return {640, 480}; }
    int32_t bitrateWithCamera(int32_t, int32_t) const override { return 500; }
    int32_t framerateWithCamera(int32_t, int32_t) const override { return 15; }
    int32_t keyFrameIntervalWithCamera(int32_t, int32_t) const override { return 30; }
    int32_t imageQualityWithCamera(int32_t, int32_t) const override { return 1; }
    bool setFocusWithX(int32_t, int32_t) override { return true; }
    void changeResolution(int32_t) override {}
    void changeVideoQualityLevel(int32_t) override {}
    void brightnessAdjust(bool) override {}
};

class DisplayWndGtk : public ::testing::Test {
protected:
    void SetUp() override {
        // Every test needs a real X display for screenshots and xdotool.
        if (!HaveDisplay()) GTEST_SKIP() << "no display (CTest runs this under xvfb-run)";
        ApiFake::Reset();
        CommunicatorConfig c;
        c.appFolder = dir.Sub("Videos/camstreamer");
        c.appVersion = "1.2.3";
        c.companyId = "abcdef123456";
        c.companyKey = "1234567890123456789";
        // The communicator posts to the same main queue that OnMain and Spin drain.
        c.mainQueue = &MainQueue::main();
        c.streamer = &streamer;
        c.video = &video;
        comm = std::make_unique<ZelServerCommunicator>(c);
        // These values make up the expected pairing code,
        // "cid=7000001&username=user042&password=dummy01&flag=0".
        model.setCIDNumber("7000001");
        model.setUserName("user042");
        model.setPassword("dummy01");
        model.setZELName("Den");
        model.setVideoPath(dir.Sub("Videos/camstreamer/"));
    }
    void TearDown() override {
        // The window holds pointers to comm, model and notices, and its camera-view callback reads
        // vm, so it is destroyed first. The video manager is stopped on the main queue before it
        // is destroyed.
        wnd.reset();
        if (vm != nullptr) {
            OnMain([&] { vm->stop(); });
            vm.reset();
        }
        comm.reset();
        ApiFake::Reset();
    }
    // The job captures locals by reference, so OnMain spins the loop until the job has run on the
    // main queue.
    void OnMain(const std::function<void()> &job) {
        bool done = false;
        MainQueue::main().async([&] {
            job();
            done = true;
        });
        ASSERT_TRUE(Spin([&] { return done; }));
    }
    // With camera set to true, a video manager using the synthetic camera is started on the main
    // queue. Without it, getCameraView returns an empty pointer and the window has no preview.
    void MakeWindow(bool camera) {
        if (camera) {
            VideoManagerConfig vc;
            vc.camera = "synthetic";
            VideoManagerPorts ports;
            ports.notices = &notices;
            OnMain([&] {
                vm = std::make_unique<ZelVideoManager>(vc, ports);
                vm->start();
            });
        }
        DisplayWndConfig d;
        d.communicator = comm.get();
        d.model = &model;
        d.notices = &notices;
        d.getCameraView = [this](const CaptureRect &r) {
            return vm != nullptr ? vm->getCameraView(r) : std::shared_ptr<CameraPreviewLayer>();
        };
        d.appVersion = "1.2.3";
        d.language = 2;
        d.window.imageDir = dir.Sub("conf");
        OnMain([&] {
            wnd = std::make_unique<ZelDisplayWnd>(d);
            wnd->showWindow();
            wnd->windowDidLoad();
        });
        // The screenshot and click checks need a real, non-headless window.
        ASSERT_FALSE(wnd->window().headless());
        int32_t rect[4];
        // The rect is x, y, width, height. A width above zero means the "image" widget has been
        // laid out on screen.
        ASSERT_TRUE(Spin([&] { return wnd->window().screenRect("image", rect) && rect[2] > 0; }));
    }
    std::string Shot(const std::string &name) {
        const std::string path = dir.Sub(name);
        // -window root captures the whole screen, not just this window.
        EXPECT_EQ(0, Tool("import -window root " + path).status);
        return path;
    }
    // -q and --raw make zbarimg print only the decoded text.
    std::string Scan(const std::string &png) { return Tool("zbarimg -q --raw " + png).out; }
    double Deviation(const std::string &png, const int32_t r[4]) {
        char crop[64];
        // For r = {10, 20, 320, 240}, crop is "320x240+10+20", the width x height + x + y form
        // that convert expects.
        snprintf(crop, sizeof(crop), "%dx%d+%d+%d", r[2], r[3], r[0], r[1]);
        // The gray standard deviation of the cropped area is near 0 for a flat area and larger for
        // a detailed one.
        return atof(Tool("convert " + png + " -crop " + crop + " -colorspace gray -format '%[fx:standard_deviation]' info:")
                        .out.c_str());
    }
    void Click(const std::string &key) {
        int32_t r[4];
        ASSERT_TRUE(wnd->window().screenRect(key, r)) << key;
        // Clicks the centre of the widget: for r = {100, 50, 80, 20} the pointer goes to 140, 60.
        Tool("xdotool mousemove " + std::to_string(r[0] + r[2] / 2) + " " + std::to_string(r[1] + r[3] / 2) +
             " click 1");
    }
    void TypePassword(const std::string &text) {
        Click("mPasswdField");
        // ctrl+a then BackSpace clears the field. With empty text nothing is typed, so the field
        // is left empty.
        Tool("xdotool key ctrl+a BackSpace");
        // The single quotes keep the shell from acting on characters such as "&".
        if (!text.empty()) Tool("xdotool type --delay 20 '" + text + "'");
        // Waits until the window has received every keystroke, so a save click cannot act on
        // partial text.
        ASSERT_TRUE(Spin([&] { return wnd->window().text("mPasswdField") == text; }, 30s))
            << wnd->window().text("mPasswdField");
    }

    CosTestDir dir;
    NoticeCenter notices{MainQueue::main()};
    FakeVideo video;
    ZelConfigData model;
    Kiv_Streamer streamer;
    std::unique_ptr<ZelServerCommunicator> comm;
    std::unique_ptr<ZelVideoManager> vm;
    std::unique_ptr<ZelDisplayWnd> wnd;
};

TEST_F(DisplayWndGtk, ScreenShowsTheCodeAndAMovingPreview) {
    MakeWindow(true);
    // Five frames show that the preview is drawing before the first screenshot.
    ASSERT_TRUE(Spin([&] { return wnd->window().previewFrames() >= 5; }));
    const std::string a = Shot("a.png");
    EXPECT_EQ("cid=7000001&username=user042&password=dummy01&flag=0", Scan(a));
    // With a display too, the code on screen is in "pairing.png".
    EXPECT_EQ(Scan(a), Scan(dir.Sub("conf/pairing.png")));
    int32_t preview[4];
    ASSERT_TRUE(wnd->window().screenRect("preview", preview));
    // An 8x8 patch at the screen origin gives the deviation of a flat area. The preview must
    // exceed it by more than 0.02.
    const double flat = Deviation(a, std::array<int32_t, 4>{0, 0, 8, 8}.data());  // a corner of the root: flat
    const double first = Deviation(a, preview);
    EXPECT_GT(first, flat + 0.02);
    const uint64_t frames = wnd->window().previewFrames();
    // Fifteen more frames at the camera's 15 fps is about one second.
    ASSERT_TRUE(Spin([&] { return wnd->window().previewFrames() >= frames + 15; }));  // a second of frames
    const std::string b = Shot("b.png");
    char crop[64];
    snprintf(crop, sizeof(crop), "%dx%d+%d+%d", preview[2], preview[3], preview[0], preview[1]);
    // The AE metric counts pixels that differ between the same crop of both shots. compare prints
    // the count on stderr, hence 2>&1, and null: discards the difference image.
    const auto ae = Tool("compare -metric AE " + a + "[" + crop + "] " + b + "[" + crop + "] null: 2>&1");
    EXPECT_GT(atof(ae.out.c_str()), 0) << ae.out;
}

TEST_F(DisplayWndGtk, TypedPasswordIsSavedAndBadOnesAreRefused) {
    SysLogCapture log;
    MakeWindow(false);
    TypePassword("dummy55");
    Click("saveInfoAndDrawQRCode");
    ASSERT_TRUE(Spin([&] { return wnd->qrContent().find("dummy55") != std::string::npos; }));
    bool sent = false;
    // Looks for the exact set-user call in the fake API's call log.
    for (const auto &c : ApiFake::Calls()) sent |= c == "Cbbs_Device_SetUser(\"user042\",\"dummy55\")";
    EXPECT_TRUE(sent);
    EXPECT_EQ("cid=7000001&username=user042&password=dummy55&flag=0", Scan(Shot("saved.png")));
    // An empty password and one containing "&", the pairing code's field separator, must both be
    // refused.
    for (const char *bad : {"", "a&b"}) {
        TypePassword(bad);
        Click("saveInfoAndDrawQRCode");
        ASSERT_TRUE(Spin([&] { return wnd->window().alertShown().has_value(); })) << bad;
        // The refusal must show as a real X window titled "Save".
        EXPECT_EQ(0, Tool("xdotool search --name '^Save$'").status);
        wnd->window().pressAlertButton(0);
        Spin([&] { return !wnd->window().alertShown().has_value(); });
        // After each refusal, both the screen and "pairing.png" still show the saved password.
        EXPECT_EQ("cid=7000001&username=user042&password=dummy55&flag=0", Scan(Shot("refused.png"))) << bad;
        EXPECT_EQ("cid=7000001&username=user042&password=dummy55&flag=0", Scan(dir.Sub("conf/pairing.png"))) << bad;
    }
    // One "save refused:" log line for each of the two bad passwords.
    EXPECT_EQ(2u, log.Count("save refused:"));
}

TEST_F(DisplayWndGtk, UpdateOfferDialogAppears) {
    const std::string script = dir.Sub("script.json");
    // The version route answers with code 1001 and version 2.0.0, newer than the app's 1.2.3. The
    // message route supplies the offer's text.
    std::ofstream(script) << R"({"routes": {
      "/briselversion/ckversion.php": {"body": {"code": 1001, "version": "2.0.0", "downurl": "file:///x",
                                              "msgurl": "http://127.0.0.1:{port}/msg"}},
      "/msg": {"body": "Faster streams"}}})";
    TrasServices services("0123456789abcdef", dir.path(), script);
    // A positive port means the scripted services are listening.
    ASSERT_GT(services.httpPort, 0);
    SysLogCapture log;
    MakeWindow(false);
    CheckVersionConfig c;
    c.updateUrl = "http://127.0.0.1:" + std::to_string(services.httpPort);
    c.appVersion = "1.2.3";
    // The checker draws its dialog in the test's window, so it is reset before TearDown destroys
    // that window.
    c.window = &wnd->window();
    c.cid = [] { return std::string("7000001"); };
    c.language = 2;
    auto check = std::make_unique<CheckVersionUtility>(c);
    check->start();
    ASSERT_TRUE(Spin([&] { return wnd->window().alertShown().has_value(); }));
    EXPECT_EQ(1u, log.Count("send GetmsgRequest request success"));
    // The offer must appear as an X window titled "Software update". The loop polls xdotool until
    // it is found.
    ASSERT_TRUE(Spin([&] { return Tool("xdotool search --name '^Software update$'").status == 0; }));
    // "Update now": its file:// address is not opened.
    wnd->window().pressAlertButton(1);
    // Waits for the checker to record that the dialog has closed before reading the log.
    Spin([&] { return !check->isAlertShow(); });
    EXPECT_EQ(1u, log.Count("download address not opened"));
    check.reset();
}

}  // namespace
