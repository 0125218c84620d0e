// The main window's controller on the headless window: the pairing code
// read back from "pairing.png" by a real QR reader, the fields filled from
// the model and by the observer calls, saving (with the refusals that keep
// the code), the code's sizes, a text no symbol holds, the preview
// attached again on "newcameraplugin", and the two desktop actions.
#include <gtest/gtest.h>

#include "api_fakes.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "kiv_streamer.h"
#include "main_queue.h"
#include "notice_center.h"
#include "server_communicator.h"
#include "sys_log_capture.h"
#include "video_manager.h"
#include "zel_config_data.h"
#include "zel_display_wnd.h"

namespace {

// A fixed single-camera source for the communicator: one camera with one stream, 640x480 at
// bitrate 500, 15 fps, key frame every 30 and quality 1. Focus always reports success, and the
// three setters do nothing.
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

// Owns everything a window needs. Members are built in declaration order, so the test directory
// and the queue exist before the notice center that takes the queue. The destructor drops the
// window before the communicator it was given as a raw pointer.
struct Rig {
    CosTestDir dir;
    MainQueue queue;
    NoticeCenter notices{queue};
    FakeVideo video;
    ZelConfigData model;
    Kiv_Streamer streamer;
    std::unique_ptr<ZelServerCommunicator> comm;
    std::unique_ptr<ZelDisplayWnd> wnd;
    // Counts the calls of the camera-view factory that Make hands to the window.
    int previews = 0;

    // The model is set up here, but the window is built only in Make, so a test can change the
    // model first, as the load and first-launch tests do. ApiFake::Reset clears calls recorded by
    // an earlier test, so the call checks see only this test's calls.
    Rig() {
        ApiFake::Reset();
        CommunicatorConfig c;
        // The app folder and the video path lie under the temporary directory, so the recordings
        // action logs a path the test can rebuild.
        c.appFolder = dir.Sub("Videos/camstreamer");
        c.appVersion = "1.2.3";
        c.companyId = "abcdef123456";
        c.companyKey = "1234567890123456789";
        c.mainQueue = &queue;
        c.streamer = &streamer;
        c.video = &video;
        comm = std::make_unique<ZelServerCommunicator>(c);
        model.setCIDNumber("7000001");
        model.setUserName("user042");
        model.setPassword("dummy01");
        model.setZELName("Den");
        model.setVideoPath(dir.Sub("Videos/camstreamer/"));
    }
    // imageDir points at dir/conf, which is where Scan looks for pairing.png. windowDidLoad runs
    // after showWindow, and by the first test the preview is already attached once when Make
    // returns.
    void Make() {
        DisplayWndConfig d;
        d.communicator = comm.get();
        d.model = &model;
        d.notices = &notices;
        // Each call is counted. The layer it returns wraps an empty weak_ptr, so no capture device
        // stands behind it.
        d.getCameraView = [this](const CaptureRect &) {
            ++previews;
            return std::make_shared<CameraPreviewLayer>(std::weak_ptr<CamCapture>());
        };
        d.appVersion = "1.2.3";
        d.language = 2;
        d.window.forceHeadless = true;
        d.window.imageDir = dir.Sub("conf");
        wnd = std::make_unique<ZelDisplayWnd>(d);
        wnd->showWindow();
        wnd->windowDidLoad();
    }
    // Decodes the written file with zbarimg. The expected texts compared with it carry no trailing
    // newline.
    std::string Scan() { return CosRunTool("zbarimg -q --raw " + dir.Sub("conf/pairing.png")).out; }
    // The window goes first, then the communicator it points to. The second reset leaves the API
    // fake empty for the next test.
    ~Rig() {
        wnd.reset();
        comm.reset();
        ApiFake::Reset();
    }
};

// The pairing text joins cid, username and password from the model with flag=0, and the code on
// disk must match qrContent. The log shows the password only as *** and no captured line may
// contain it.
TEST(DisplayWnd, PairingPngScansToTheModelsCredentialsAndTextsAreLogged) {
    SysLogCapture log;
    Rig r;
    r.Make();
    EXPECT_EQ("cid=7000001&username=user042&password=dummy01&flag=0", r.Scan());
    EXPECT_EQ(r.Scan(), r.wnd->qrContent());
    PlatformWindow &w = r.wnd->window();
    EXPECT_EQ("Camera Streamer v1.2.3", w.title());
    EXPECT_EQ("CID: 7000001", w.text("mCIDTextField"));
    EXPECT_EQ("Den", w.text("mStreamerNameField"));
    EXPECT_EQ("Connecting...", w.text("mServerConnStatusField"));
    EXPECT_EQ("Off", w.text("mPushNotificationField"));
    // Each field text must be logged exactly once during load.
    EXPECT_EQ(1u, log.Count("window: Device name [Den]"));
    EXPECT_EQ(1u, log.Count("window: User name [user042]"));
    EXPECT_EQ(1u, log.Count("window: Password [***]"));
    EXPECT_EQ(1u, log.Count("window: Server [Connecting...]"));
    for (const auto &l : log.Lines()) EXPECT_EQ(std::string::npos, l.find("dummy01")) << l;
    // The preview is attached at load and again for every new camera.
    EXPECT_EQ(1, r.previews);
    // The notice reaches the window only through the main queue, so the count is checked after
    // runPending has drained it.
    r.notices.post(kNoticeNewCameraPlugin);
    r.queue.runPending();
    EXPECT_EQ(2, r.previews);
}

TEST(DisplayWnd, ObserverCallsFillTheirFields) {
    Rig r;
    r.Make();
    PlatformWindow &w = r.wnd->window();
    // Status codes are read by their low byte: 0x102 reads as 2 (Connected) and 0x100 as 0 (Not
    // recording). 1 and 3 both show Connecting..., and motion values 0 and -3 show Off. Times are
    // seconds after midnight, so 3600 is 01:00, 86340 is 23:59 and 60 is 00:01. By the expected
    // texts, sensitivity 1 shows high, 2 shows normal, and 0 or 3 show low.
    struct Case {
        std::function<void(ZelDisplayWnd &)> call;
        const char *field, *text;
    } cases[] = {
        {[](ZelDisplayWnd &d) { d.updateServerStatus(2); }, "mServerConnStatusField", "Connected"},
        {[](ZelDisplayWnd &d) { d.updateServerStatus(0x102); }, "mServerConnStatusField", "Connected"},  // low byte
        {[](ZelDisplayWnd &d) { d.updateServerStatus(1); }, "mServerConnStatusField", "Connecting..."},
        {[](ZelDisplayWnd &d) { d.updateServerStatus(3); }, "mServerConnStatusField", "Connecting..."},
        {[](ZelDisplayWnd &d) { d.updateRecordStatus(1); }, "mRecordingStatusField", "Recording"},
        {[](ZelDisplayWnd &d) { d.updateRecordStatus(0x100); }, "mRecordingStatusField", "Not recording"},
        {[](ZelDisplayWnd &d) { d.updateMotionStatus(1); }, "mMotionStatusField", "On"},
        {[](ZelDisplayWnd &d) { d.updateMotionStatus(0); }, "mMotionStatusField", "Off"},
        {[](ZelDisplayWnd &d) { d.updateMotionStatus(-3); }, "mMotionStatusField", "Off"},
        {[](ZelDisplayWnd &d) { d.alarmChangedWithPushStatus(true); }, "mPushNotificationField", "On"},
        {[](ZelDisplayWnd &d) { d.alarmChangedWithPEmailStatus(true); }, "mEmailNoticeField", "On"},
        {[](ZelDisplayWnd &d) { d.deviceNameUpdate("Porch"); }, "mStreamerNameField", "Porch"},
        {[](ZelDisplayWnd &d) { d.updateRecordTime(0, 3600, 86340, 0, 60); }, "mSheduleRecordTimeInterval1Field",
         "01:00~23:59"},
        {[](ZelDisplayWnd &d) { d.updateRecordTime(0, 3600, 86340, 0, 60); }, "mSheduleRecordTimeInterval2Field",
         "00:00~00:01"},
        {[](ZelDisplayWnd &d) { d.updateMotionTime(0, 1, 0, 3600, 3, 7200, 7260); }, "mMotionInterval1Field",
         "00:00~01:00 (sensitivity high)"},
        {[](ZelDisplayWnd &d) { d.updateMotionTime(0, 1, 0, 3600, 3, 7200, 7260); }, "mMotionInterval2Field",
         "02:00~02:01 (sensitivity low)"},
        {[](ZelDisplayWnd &d) { d.updateMotionTime(0, 2, 0, 60, 0, 0, 60); }, "mMotionInterval1Field",
         "00:00~00:01 (sensitivity normal)"},
        {[](ZelDisplayWnd &d) { d.updateMotionTime(0, 2, 0, 60, 0, 0, 60); }, "mMotionInterval2Field",
         "00:00~00:01 (sensitivity low)"},
    };
    // The cases run in order on one window. Each check reads only its own field right after its
    // call, so later cases that rewrite the same field cannot disturb earlier checks.
    for (const auto &c : cases) {
        c.call(*r.wnd);
        EXPECT_EQ(c.text, w.text(c.field)) << c.field;
    }
    // A CID or credential notice redraws the code from the model.
    r.model.setCIDNumber("7000002");
    r.wnd->cidUpdate("7000002");
    EXPECT_EQ("CID: 7000002", w.text("mCIDTextField"));
    EXPECT_EQ("cid=7000002&username=user042&password=dummy01&flag=0", r.Scan());
    r.model.setPassword("dummy02");
    r.wnd->userNameUpdate("user042", "dummy02");
    // The password field shows the notified password in plain text, while the log masks it.
    EXPECT_EQ("dummy02", w.text("mPasswdField"));
    EXPECT_EQ("cid=7000002&username=user042&password=dummy02&flag=0", r.Scan());
}

// The camera settings must be in the model before Make, since only the load reads them. With no
// observer call yet, recording and motion show their idle texts. m1's sensitivity 0x102 keeps low
// byte 2 and shows normal, and m2's 0 shows low.
TEST(DisplayWnd, LoadFillsTheCameraFieldsFromTheModelsFirstCamera) {
    Rig r;
    CameraSettings cam;
    cam.cameraName = "Front";
    ScheduledRecordingSettings rec1, rec2;
    rec1.starttime = 3600;
    rec1.endtime = 86340;
    rec2.starttime = 0;
    rec2.endtime = 60;
    cam.scheduleRecordingSettingsArray = {rec1, rec2};
    MotionSettings m1, m2;
    m1.sensitivity = 0x102;  // the low byte counts: normal
    m1.starttime = 0;
    m1.endtime = 3600;
    m2.sensitivity = 0;
    m2.starttime = 7200;
    m2.endtime = 7260;
    cam.motionSettingsArray = {m1, m2};
    r.model.setCameraSettingsArray({cam});
    r.model.setEmailAlertEnabled(true);
    r.Make();
    PlatformWindow &w = r.wnd->window();
    EXPECT_EQ("Front", w.text("mCameraNameField"));
    EXPECT_EQ("01:00~23:59", w.text("mSheduleRecordTimeInterval1Field"));
    EXPECT_EQ("00:00~00:01", w.text("mSheduleRecordTimeInterval2Field"));
    EXPECT_EQ("00:00~01:00 (sensitivity normal)", w.text("mMotionInterval1Field"));
    EXPECT_EQ("02:00~02:01 (sensitivity low)", w.text("mMotionInterval2Field"));
    EXPECT_EQ("Not recording", w.text("mRecordingStatusField"));
    EXPECT_EQ("Off", w.text("mMotionStatusField"));
    EXPECT_EQ("On", w.text("mEmailNoticeField"));
}

// Save draws the code from the typed fields at once and sends them through Cbbs_Device_SetUser.
// The refused passwords are empty or hold & or =, the characters that join the pairing text's
// pairs. Each refusal leaves the earlier code in place, raises an alert that must be dismissed
// before the next press, and logs one "save refused:" line.
TEST(DisplayWnd, SaveCarriesTypedCredentialsAndRefusesWhatBreaksThePairingText) {
    SysLogCapture log;
    Rig r;
    r.Make();
    PlatformWindow &w = r.wnd->window();
    w.setText("mPasswdField", "dummy77");
    w.setText("mCameraNameField", "Front");
    w.press("saveInfoAndDrawQRCode");
    // Before the SDK reports back, the code carries what was typed.
    EXPECT_EQ("cid=7000001&username=user042&password=dummy77&flag=0", r.Scan());
    bool sent = false;
    // Any one recorded call with exactly these arguments is enough.
    for (const auto &c : ApiFake::Calls()) sent |= c == "Cbbs_Device_SetUser(\"user042\",\"dummy77\")";
    EXPECT_TRUE(sent);
    // A refused save stores nothing: neither the credentials nor the names
    // typed beside them.
    ApiFake::Reset();
    w.setText("mStreamerNameField", "Attic");
    w.setText("mCameraNameField", "Back");
    for (const char *bad : {"", "a&b", "x=y"}) {
        w.setText("mPasswdField", bad);
        w.press("saveInfoAndDrawQRCode");
        EXPECT_EQ("cid=7000001&username=user042&password=dummy77&flag=0", r.Scan()) << bad;
        ASSERT_TRUE(w.alertShown().has_value()) << bad;
        w.pressAlertButton(0);
    }
    EXPECT_EQ(3u, log.Count("save refused:"));
    EXPECT_EQ(std::vector<std::string>{}, ApiFake::Calls());
}

// For 10, 50 and 70 bytes the symbol grows from 29 to 33 to 37 modules. The image side is (symbol
// + 8) times a whole scale that shrinks as the symbol grows, e.g. (29 + 8) * 7 = 259 pixels.
TEST(DisplayWnd, CodeSizesAndATextNoSymbolHolds) {
    struct Case {
        size_t length;
        int32_t symbol, side;
    } cases[] = {{10, 29, (29 + 8) * 7}, {50, 33, (33 + 8) * 6}, {70, 37, (37 + 8) * 5}};
    for (const auto &c : cases) {
        WindowImage img;
        int32_t symbol = 0;
        ASSERT_TRUE(ZelDisplayWnd::DrawQrImage(std::string(c.length, 'a'), &img, &symbol));
        EXPECT_EQ(c.symbol, symbol);
        EXPECT_EQ(c.side, img.width);
        EXPECT_LE(symbol * (ZelDisplayWnd::kQrSide / symbol), ZelDisplayWnd::kQrSide);
    }
    SysLogCapture log;
    Rig r;
    r.Make();
    // 3000 bytes are more than any symbol holds. The notice passes "x", yet the draw still fails,
    // so the code is made from the model's password.
    r.model.setPassword(std::string(3000, 'p'));
    r.wnd->userNameUpdate("user042", "x");
    EXPECT_EQ(1u, log.Count("QR code not drawn"));
    EXPECT_EQ("", r.wnd->qrContent());
    EXPECT_FALSE(r.wnd->window().image().has_value());
    // access from unistd returns nonzero when the file is absent, so the code written by Make must
    // be removed when a redraw fails.
    EXPECT_NE(0, access(r.dir.Sub("conf/pairing.png").c_str(), F_OK));  // no stale code left
}

// A first launch: no code (and no file) until the CID and the credentials
// are all known, then the code of exactly those.
TEST(DisplayWnd, NoCodeIsShownOrWrittenBeforeTheCidAndCredentials) {
    // A CID of "0" and an empty user name both count as not yet known.
    Rig r;
    r.model.setCIDNumber("0");
    r.model.setUserName("");
    r.Make();
    const std::string png = r.dir.Sub("conf/pairing.png");
    EXPECT_EQ("", r.wnd->qrContent());
    EXPECT_NE(0, access(png.c_str(), F_OK));
    // The user name alone is not enough while the CID is still 0.
    r.model.setUserName("user042");
    r.wnd->userNameUpdate("user042", "dummy01");
    EXPECT_NE(0, access(png.c_str(), F_OK)) << "CID 0";
    r.model.setCIDNumber("7000009");
    r.wnd->cidUpdate("7000009");
    EXPECT_EQ("cid=7000009&username=user042&password=dummy01&flag=0", r.Scan());
    // Credentials gone again: the code is withdrawn, the file removed.
    r.model.setPassword("");
    r.wnd->userNameUpdate("user042", "");
    EXPECT_EQ("", r.wnd->qrContent());
    EXPECT_NE(0, access(png.c_str(), F_OK));
}

// Both actions are checked only through their log lines, and the recordings folder logged is the
// model's video path.
TEST(DisplayWnd, WebAddressAndRecordingsFolderActions) {
    SysLogCapture log;
    Rig r;
    r.Make();
    r.wnd->window().press("gotoInternetWebView");
    EXPECT_EQ(1u, log.Count("Open website"));
    EXPECT_EQ(1u, log.Count("[http://www.camstreamer.invalid/app]"));
    r.wnd->window().press("openVideoRecord");
    EXPECT_EQ(1u, log.Count("Video Path [" + r.dir.Sub("Videos/camstreamer/") + "]"));
}

}  // namespace
