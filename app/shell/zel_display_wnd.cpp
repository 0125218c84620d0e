// See zel_display_wnd.h. The window's fields carry the controller's field
// names as keys, so the headless log and the tests name them as the code
// does.
#include "zel_display_wnd.h"

#include <cstdio>

#include "notice_center.h"
#include "qr_encode.h"
#include "sys_log.h"
#include "ui_utile_tool.h"
#include "video_manager.h"
#include "window_strings.h"
#include "zel_config_data.h"

namespace {

// These keys are how the window, the headless log and the tests address each field and button; a
// key that is renamed here must also change wherever those name it.
constexpr const char *kCID = "mCIDTextField";
constexpr const char *kServer = "mServerConnStatusField";
constexpr const char *kRecording = "mRecordingStatusField";
constexpr const char *kSchedule1 = "mSheduleRecordTimeInterval1Field";
constexpr const char *kSchedule2 = "mSheduleRecordTimeInterval2Field";
constexpr const char *kMotion = "mMotionStatusField";
constexpr const char *kPush = "mPushNotificationField";
constexpr const char *kEmail = "mEmailNoticeField";
constexpr const char *kMotion1 = "mMotionInterval1Field";
constexpr const char *kMotion2 = "mMotionInterval2Field";
constexpr const char *kVideoPath = "mVideoPathField";
constexpr const char *kStreamerName = "mStreamerNameField";
constexpr const char *kUserName = "mUserNameField";
constexpr const char *kPasswd = "mPasswdField";
constexpr const char *kCameraName = "mCameraNameField";
constexpr const char *kAddress = "addressLabel";
constexpr const char *kSave = "saveInfoAndDrawQRCode";
constexpr const char *kGoto = "gotoInternetWebView";
constexpr const char *kOpenRecords = "openVideoRecord";

// The same size is used for the preview area of the layout and for the capture rectangle asked for
// in attachPreview.
constexpr int32_t kPreviewWidth = 640;
constexpr int32_t kPreviewHeight = 360;
// The holder takes the widest code: 29 modules of 7 px with the margin.
constexpr int32_t kQrHolder = 270;

// Shows hours and minutes of both ends and drops the seconds: s=5400 and e=86340 give
// "01:30~23:59". Hours are not wrapped, so 90000 shows as 25.
std::string Interval(int32_t s, int32_t e) {
    char buf[64];
    snprintf(buf, sizeof(buf), "%02d:%02d~%02d:%02d", s / 3600, s % 3600 / 60, e / 3600, e % 3600 / 60);
    return buf;
}

}  // namespace

// The initialisers of comm_, model_ and notices_ read config_ after it has been moved into, so
// config_ must stay declared before them. A null pointer in the config means the process-wide
// shared instance is used.
ZelDisplayWnd::ZelDisplayWnd(DisplayWndConfig config)
    : config_(std::move(config)),
      comm_(config_.communicator != nullptr ? *config_.communicator : ZelServerCommunicator::shareCommunicator()),
      model_(config_.model != nullptr ? *config_.model : ZelConfigData::sharedZelConfigData()),
      notices_(config_.notices != nullptr ? *config_.notices : NoticeCenter::defaultCenter()) {
    // A negative language means "use the user's environment"; the code is then fixed for the life
    // of the window.
    if (config_.language < 0) config_.language = UIUtileTool::getLanuageCode();
    WindowLayout layout;
    layout.title = L("window_title");
    layout.previewWidth = kPreviewWidth;
    layout.previewHeight = kPreviewHeight;
    layout.imageSide = kQrHolder;
    // Fields appear in the layout in the order of this table.
    const struct {
        const char *key, *caption;
        bool editable, secret;
    } fields[] = {
        {kCID, "", false, false},
        {kServer, "caption_server", false, false},
        {kRecording, "caption_record", false, false},
        {kSchedule1, "caption_schedule1", false, false},
        {kSchedule2, "caption_schedule2", false, false},
        {kMotion, "caption_motion", false, false},
        {kMotion1, "caption_motion1", false, false},
        {kMotion2, "caption_motion2", false, false},
        {kPush, "caption_push", false, false},
        {kEmail, "caption_email", false, false},
        {kVideoPath, "caption_video_path", false, false},
        {kStreamerName, "caption_streamer_name", true, false},
        {kUserName, "caption_user", true, false},
        {kPasswd, "caption_password", true, true},
        {kCameraName, "caption_camera_name", true, false},
        {kAddress, "", false, false},
    };
    // An empty caption key (CID and address) gives an empty caption without a lookup.
    for (const auto &f : fields)
        layout.fields.push_back({f.key, *f.caption != '\0' ? L(f.caption) : std::string(), f.editable, f.secret});
    layout.buttons = {{kSave, L("button_save")}, {kGoto, L("button_goto_internet")},
                      {kOpenRecords, L("button_open_recordings")}};
    // The button handlers capture this, so they must only run while this object lives.
    window_ = PlatformWindow::create(layout, config_.window);
    window_->setText(kAddress, config_.address);
    window_->onButton(kSave, [this] { saveInfoAndDrawQRCode(); });
    window_->onButton(kGoto, [this] { gotoInternetWebView(L("button_goto_internet")); });
    window_->onButton(kOpenRecords, [this] { openVideoRecord(); });
}

// The communicator observer is removed only when windowDidLoad added it.
ZelDisplayWnd::~ZelDisplayWnd() {
    if (observing_) comm_.removeObserver(this);
}

std::string ZelDisplayWnd::L(const char *key) const { return Window_LocalizedString(key, config_.language); }

void ZelDisplayWnd::showWindow() { window_->show(); }

void ZelDisplayWnd::windowDidLoad() {
    // The flag makes repeated loads register with the communicator only once.
    if (!observing_) {
        comm_.addObserver(this);
        observing_ = true;
    }
    // For example, an app version of "2.1" gives the localised title followed by " v2.1".
    window_->setTitle(L("window_title") + " v" + config_.appVersion);
    updateUIWindowInfo();
    attachPreview();
    pluginObserver_ = notices_.addObserver(kNoticeNewCameraPlugin, [this](const Notice &) { newCameraPlugin(); });
}

void ZelDisplayWnd::newCameraPlugin() { attachPreview(); }

// Each call adds one more preview; previews_ holds the layers alive for the window's lifetime.
// With no view from either source, nothing is added.
void ZelDisplayWnd::attachPreview() {
    const CaptureRect rect{0, 0, kPreviewWidth, kPreviewHeight};
    std::shared_ptr<CameraPreviewLayer> layer =
        config_.getCameraView ? config_.getCameraView(rect) : ZelVideoManager::shareManager().getCameraView(rect);
    if (layer == nullptr) return;
    previews_.push_back(layer);
    std::weak_ptr<CameraPreviewLayer> weak = layer;
    // The window's callback holds only a weak pointer, so after a layer is gone it returns false
    // and shows no frame.
    window_->addPreview([weak](std::vector<uint8_t> *bytes, int32_t *w, int32_t *h) {
        auto l = weak.lock();
        return l != nullptr && l->takeFrame(bytes, w, h);
    });
}

void ZelDisplayWnd::deviceNameUpdate(const std::string &name) { window_->setText(kStreamerName, name); }

// The shown CID comes from the argument, but the pairing code is drawn from the model, so the two
// match only once the model holds the new CID.
void ZelDisplayWnd::cidUpdate(const std::string &cid) {
    window_->setText(kCID, "CID: " + cid);
    drawPairing(model_.CIDNumber(), model_.userName(), model_.password());
}

void ZelDisplayWnd::userNameUpdate(const std::string &user, const std::string &pwd) {
    window_->setText(kUserName, user);
    window_->setText(kPasswd, pwd);
    drawPairing(model_.CIDNumber(), model_.userName(), model_.password());
}

// Only the low byte is kept: 258 becomes 2, which counts as connected.
void ZelDisplayWnd::updateServerStatus(int32_t state) { updateServerConnStatusField(static_cast<uint8_t>(state)); }

void ZelDisplayWnd::updateRecordStatus(int32_t status) { updateRecordStatusField(0, static_cast<uint8_t>(status)); }

void ZelDisplayWnd::updateMotionStatus(int32_t status) { updateMotionAlarmSField(status); }

void ZelDisplayWnd::updateRecordTime(int32_t camera, int32_t s1, int32_t e1, int32_t s2, int32_t e2) {
    updateRecordTimeField(camera, s1, e1, s2, e2);
}

void ZelDisplayWnd::updateMotionTime(int32_t camera, uint8_t sensi1, int32_t s1, int32_t e1, uint8_t sensi2,
                                     int32_t s2, int32_t e2) {
    updateMotionTimeField(camera, sensi1, s1, e1, sensi2, s2, e2);
}

void ZelDisplayWnd::alarmChangedWithPushStatus(bool on) { window_->setText(kPush, L(on ? "status_on" : "status_off")); }

void ZelDisplayWnd::alarmChangedWithPEmailStatus(bool on) {
    window_->setText(kEmail, L(on ? "status_on" : "status_off"));
}

// The record path goes to the communicator before the name is checked, so it is kept even when the
// save is refused.
void ZelDisplayWnd::saveInfoAndDrawQRCode() {
    const std::string user = window_->text(kUserName);
    const std::string pwd = window_->text(kPasswd);
    comm_.setRecordPath(window_->text(kVideoPath));
    // Values that would change the pairing fields ('&', '=', empty) are
    // refused by the communicator; the code then keeps what it showed.
    // A refused save stores nothing, the camera name included.
    std::string error;
    if (!comm_.setZelName(window_->text(kStreamerName), user, pwd, &error)) {
        SysLog_Write("save refused: %s", error.c_str());
        window_->showAlert({L("button_save"), error, "", {"OK"}}, nullptr);
        return;
    }
    comm_.setCameraName(window_->text(kCameraName));
    // The code uses the typed user and password, not the model's, with the model's CID.
    drawPairing(model_.CIDNumber(), user, pwd);
}

void ZelDisplayWnd::gotoInternetWebView(const std::string &senderTitle) {
    SysLog_Write("%s", senderTitle.c_str());
    window_->openUri("http://" + window_->text(kAddress));
}

void ZelDisplayWnd::openVideoRecord() {
    const std::string path = window_->text(kVideoPath);
    SysLog_Write("Video Path [%s]", path.c_str());
    window_->revealFile(path);
}

void ZelDisplayWnd::updateServerConnStatusField(uint8_t state) {
    // Only state 2 shows as connected; every other value, including errors, shows as connecting.
    window_->setText(kServer, L(state == 2 ? "server_connect_status_connected" : "server_connect_status_connecting"));
}

void ZelDisplayWnd::updateRecordStatusField(int32_t /*camera*/, uint8_t status) {
    window_->setText(kRecording, L(status != 0 ? "status_record_on" : "status_record_off"));
}

void ZelDisplayWnd::updateRecordTimeField(int32_t /*camera*/, int32_t s1, int32_t e1, int32_t s2, int32_t e2) {
    window_->setText(kSchedule1, Interval(s1, e1));
    window_->setText(kSchedule2, Interval(s2, e2));
}

void ZelDisplayWnd::updateMotionAlarmSField(int32_t status) {
    // Any status of 1 or more shows as on; 0 and negative values show as off.
    window_->setText(kMotion, L(status >= 1 ? "status_on" : "status_off"));
}

// 1 maps to high, 2 to normal, and any other value, 0 included, to low.
std::string ZelDisplayWnd::getStringByMotionLevel(int32_t level) const {
    if (level == 1) return L("motion_level_high_str");
    if (level == 2) return L("motion_level_normal_str");
    return L("motion_level_low_str");
}

void ZelDisplayWnd::updateMotionTimeField(int32_t /*camera*/, uint8_t sensi1, int32_t s1, int32_t e1,
                                          uint8_t sensi2, int32_t s2, int32_t e2) {
    const struct {
        const char *field, *format;
        uint8_t sensi;
        int32_t s, e;
    } rows[] = {{kMotion1, "motion_interval_str1", sensi1, s1, e1}, {kMotion2, "motion_interval_str2", sensi2, s2, e2}};
    for (const auto &r : rows) {
        // The formats are the project's own tables (a missing key shows the
        // key, which has no conversions).
        const std::string format = L(r.format);
        const std::string level = getStringByMotionLevel(r.sensi);
        char buf[256];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
        // Each format receives five arguments in this order: start hour, start minute, end hour,
        // end minute, and the level text. Output longer than 255 bytes is cut off.
        snprintf(buf, sizeof(buf), format.c_str(), r.s / 3600, r.s % 3600 / 60, r.e / 3600, r.e % 3600 / 60,
                 level.c_str());
#pragma GCC diagnostic pop
        window_->setText(r.field, buf);
    }
}

// Refills every field from the model and the communicator. Only the first camera is shown; a
// schedule or motion row with fewer than two entries keeps its old text.
void ZelDisplayWnd::updateUIWindowInfo() {
    updateServerConnStatusField(static_cast<uint8_t>(comm_.getServerStatus()));
    window_->setText(kStreamerName, model_.ZELName());
    window_->setText(kUserName, model_.userName());
    window_->setText(kPasswd, model_.password());
    window_->setText(kVideoPath, model_.videoPath());
    window_->setText(kCID, "CID: " + model_.CIDNumber());
    alarmChangedWithPushStatus(model_.pushAlertEnabled());
    alarmChangedWithPEmailStatus(model_.emailAlertEnabled());
    const std::vector<CameraSettings> cameras = model_.CameraSettingsArray();
    if (!cameras.empty()) {
        const CameraSettings &c = cameras.front();
        window_->setText(kCameraName, c.cameraName);
        const auto &rec = c.scheduleRecordingSettingsArray;
        if (rec.size() >= 2)
            updateRecordTimeField(0, static_cast<int32_t>(rec[0].starttime), static_cast<int32_t>(rec[0].endtime),
                                  static_cast<int32_t>(rec[1].starttime), static_cast<int32_t>(rec[1].endtime));
        const auto &mot = c.motionSettingsArray;
        if (mot.size() >= 2)
            updateMotionTimeField(0, static_cast<uint8_t>(mot[0].sensitivity), static_cast<int32_t>(mot[0].starttime),
                                  static_cast<int32_t>(mot[0].endtime), static_cast<uint8_t>(mot[1].sensitivity),
                                  static_cast<int32_t>(mot[1].starttime), static_cast<int32_t>(mot[1].endtime));
        // Record and motion status are shown only when at least one camera exists.
        updateRecordStatusField(0, static_cast<uint8_t>(comm_.getRecordStatus()));
        updateMotionAlarmSField(comm_.getMotionStatus());
    }
    drawPairing(model_.CIDNumber(), model_.userName(), model_.password());
}

std::string ZelDisplayWnd::PairingText(const std::string &cid, const std::string &user, const std::string &pwd) {
    // Values are joined unescaped: CID "A1", user "u", password "p" give
    // "cid=A1&username=u&password=p&flag=0", which is why an '&' or '=' in a value would change
    // the fields.
    return "cid=" + cid + "&username=" + user + "&password=" + pwd + "&flag=0";
}

bool ZelDisplayWnd::DrawQrImage(const std::string &content, WindowImage *out, int32_t *symbolSize) {
    auto qr = std::make_unique<CQR_Encode>();  // tens of KiB of tables: not on the stack
    // Failure is either a zero return from the encoder or a reported symbol size of 0; in both
    // cases nothing is drawn.
    const bool ok = qr->EncodeData(1, 3, 1, -1, content.c_str(), 0) != 0 && qr->m_nSymbleSize > 0;
    // The size is reported as 0 on failure, so a caller cannot mistake a stale size for success.
    if (symbolSize != nullptr) *symbolSize = ok ? qr->m_nSymbleSize : 0;
    if (!ok) return false;
    const int32_t s = qr->m_nSymbleSize;
    // n is the number of pixels per module, from integer division, so any remainder of kQrSide is
    // dropped; side then adds a quiet margin of kQrQuietModules on each edge.
    const int32_t n = kQrSide / s;
    const int32_t side = (s + 2 * kQrQuietModules) * n;
    out->width = side;
    out->height = side;
    // Every pixel starts white, at 3 bytes per pixel, and only dark modules are painted over.
    out->rgb.assign(static_cast<size_t>(side) * side * 3, 255);
    for (int32_t y = 0; y < s; ++y)
        for (int32_t x = 0; x < s; ++x) {
            // Module data is indexed [x][y]; a nonzero value is a dark module.
            if (qr->m_byModuleData[x][y] == 0) continue;
            const int32_t px = (x + kQrQuietModules) * n, py = (y + kQrQuietModules) * n;
            for (int32_t dy = 0; dy < n; ++dy)
                std::fill_n(out->rgb.begin() + (static_cast<ptrdiff_t>(py + dy) * side + px) * 3, n * 3, 0);
        }
    return true;
}

void ZelDisplayWnd::drawPairing(const std::string &cid, const std::string &user, const std::string &pwd) {
    // A code a viewer cannot pair with (no CID yet, no credentials) is never
    // shown nor written, not even for a moment at a first launch.
    if (cid.empty() || cid == "0" || user.empty() || pwd.empty()) {
        // The log is written only when a code was being shown, so repeated empty updates do not
        // repeat it.
        if (!qrContent_.empty() || window_->image().has_value())
            SysLog_Write("pairing code withdrawn: no CID or credentials");
        qrContent_.clear();
        window_->setImage(nullptr);
        return;
    }
    updateQRCodeView(PairingText(cid, user, pwd));
}

void ZelDisplayWnd::updateQRCodeView(const std::string &content) {
    WindowImage image;
    if (!DrawQrImage(content, &image)) {
        // Never a stale code of other credentials, and no division by zero.
        SysLog_Write("QR code not drawn: the pairing text does not fit a symbol (%zu bytes)", content.size());
        qrContent_.clear();
        window_->setImage(nullptr);
        return;
    }
    // qrContent_ holds exactly what the image shows; it is cleared whenever the image is removed.
    qrContent_ = content;
    window_->setImage(&image);
}
