// ZelDisplayWnd: the controller of the application's only window. It shows
// the camera preview; the CID, device name, user name and password with the
// pairing code a viewer application scans; the server, recording, schedule,
// motion, push and e-mail states; the camera name and the recordings
// folder. The user edits the names and credentials and saves them, opens
// the web address and reveals the recordings folder.
//
// The controller observes the server communicator and reads the settings
// model; it never talks to the SDK directly. The window itself is the
// platform stand-in (GTK, or headless without a display).
//
// Threads: everything runs on the main queue's thread: the observer calls
// (the communicator delivers them there), the button actions (GTK) and the
// "newcameraplugin" notice.
//
// Use (the application delegate):
//     ZelDisplayWnd wnd(config);   // makes the window, hidden
//     wnd.showWindow();            // shown, centred
//     wnd.windowDidLoad();         // once: observe, fill, attach the preview
// The controller must outlive neither the communicator nor the video
// manager; it removes itself from the communicator when destroyed.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "notice_center.h"
#include "server_communicator.h"
#include "window.h"

class CameraPreviewLayer;
class NoticeCenter;
class ZelConfigData;
struct CaptureRect;

struct DisplayWndConfig {
    ZelServerCommunicator *communicator = nullptr;  // null: shareCommunicator()
    ZelConfigData *model = nullptr;                 // null: sharedZelConfigData()
    NoticeCenter *notices = nullptr;                // null: NoticeCenter::defaultCenter()
    // Makes a preview for the capture view's rectangle (null: the shared
    // video manager's getCameraView).
    std::function<std::shared_ptr<CameraPreviewLayer>(const CaptureRect &)> getCameraView;
    std::string appVersion;          // shown in the title as "<title> v<version>"
    std::string address = "www.camstreamer.invalid/app";  // host and path, opened with "http://"
    int32_t language = -1;           // -1: UIUtileTool::getLanuageCode()
    WindowOptions window;            // backend choice, headless image folder
};

class ZelDisplayWnd : public ZelServerCommunicatorDelegate {
public:
    // Sides of the pairing code: the module size is 210 / symbol size; the
    // holder fits the code with its four-module white margin.
    static constexpr int32_t kQrSide = 210;
    static constexpr int32_t kQrQuietModules = 4;

    explicit ZelDisplayWnd(DisplayWndConfig config = {});
    ~ZelDisplayWnd() override;
    ZelDisplayWnd(const ZelDisplayWnd &) = delete;
    ZelDisplayWnd &operator=(const ZelDisplayWnd &) = delete;

    PlatformWindow &window() { return *window_; }
    // Shows the window centred on the screen.
    void showWindow();
    void windowDidLoad();
    void newCameraPlugin();
    void windowWillClose() {}

    // Observer methods.
    void deviceNameUpdate(const std::string &name) override;
    void cidUpdate(const std::string &cid) override;
    void userNameUpdate(const std::string &user, const std::string &pwd) override;
    void updateServerStatus(int32_t state) override;
    void updateRecordStatus(int32_t status) override;
    void updateMotionStatus(int32_t status) override;
    void updateRecordTime(int32_t camera, int32_t s1, int32_t e1, int32_t s2, int32_t e2) override;
    void updateMotionTime(int32_t camera, uint8_t sensi1, int32_t s1, int32_t e1, uint8_t sensi2, int32_t s2,
                          int32_t e2) override;
    void alarmChangedWithPushStatus(bool on) override;
    void alarmChangedWithPEmailStatus(bool on) override;

    // Actions (the window's buttons).
    void saveInfoAndDrawQRCode();
    void gotoInternetWebView(const std::string &senderTitle);
    void openVideoRecord();

    void updateServerConnStatusField(uint8_t state);
    void updateRecordStatusField(int32_t camera, uint8_t status);
    void updateRecordTimeField(int32_t camera, int32_t s1, int32_t e1, int32_t s2, int32_t e2);
    void updateMotionAlarmSField(int32_t status);
    std::string getStringByMotionLevel(int32_t level) const;
    void updateMotionTimeField(int32_t camera, uint8_t sensi1, int32_t s1, int32_t e1, uint8_t sensi2, int32_t s2,
                               int32_t e2);
    void updateUIWindowInfo();
    // Draws the code of the text; a text no symbol holds draws none (one
    // log line), never a code of another text.
    void updateQRCodeView(const std::string &content);

    // The text of the code on screen (empty: none), for tests.
    const std::string &qrContent() const { return qrContent_; }
    // The pairing text of a CID and credentials.
    static std::string PairingText(const std::string &cid, const std::string &user, const std::string &pwd);
    // The drawn code of a text: module size 210 / S, four white modules
    // around; false when the text does not fit a symbol.
    static bool DrawQrImage(const std::string &content, WindowImage *out, int32_t *symbolSize = nullptr);

private:
    std::string L(const char *key) const;
    // The pairing code of a CID and credentials, or none until all are known.
    void drawPairing(const std::string &cid, const std::string &user, const std::string &pwd);
    void attachPreview();

    DisplayWndConfig config_;
    ZelServerCommunicator &comm_;
    ZelConfigData &model_;
    NoticeCenter &notices_;
    std::unique_ptr<PlatformWindow> window_;
    std::vector<std::shared_ptr<CameraPreviewLayer>> previews_;  // earlier ones stay in place
    NoticeObserver pluginObserver_;
    bool observing_ = false;
    std::string qrContent_;
};
