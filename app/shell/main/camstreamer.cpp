// camstreamer: the process entry. It reads and checks the settings file
// before anything is created (a bad one: its one line, exit status 2), then
// hands the process to App_Run with the application delegate wired to the
// process's parts: the audio manager, the server communicator, the video
// manager, the main window and the update check. The program takes no
// command-line options and reads no environment variable of its own (GLib
// reads HOME and the XDG folders for the application's paths).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>

#include "app_delegate.h"
#include "app_paths.h"
#include "app_run.h"
#include "app_settings.h"
#include "audio_streamer.h"
#include "check_version_utility.h"
#include "get_device_info.h"
#include "kiv_streamer.h"
#include "server_communicator.h"
#include "store_data_manager.h"
#include "sys_log.h"
#include "video_manager.h"
#include "window.h"
#include "zel_config_data.h"
#include "zel_display_wnd.h"

namespace {

constexpr int kExitBadSettings = 2;

// The stored capture choices as the video manager reads them.
class PrefsCapture final : public CaptureStore {
public:
    explicit PrefsCapture(StoreDataManager &s) : s_(s) {}
    int32_t curDefinition() const override { return s_.curDefinition(); }
    void setCurDefinition(int32_t v) override { s_.setCurDefinition(v); }
    int32_t curVideoQualityLevle() const override { return s_.curVideoQualityLevle(); }
    void setCurVideoQualityLevle(int32_t v) override { s_.setCurVideoQualityLevle(v); }
    bool useBrightnessAdjust() const override { return s_.useBrightnessAdjust(); }
    void setUseBrightnessAdjust(bool v) override { s_.setUseBrightnessAdjust(v); }

private:
    StoreDataManager &s_;
};

// The video manager as the communicator reaches it, made on first use: the
// manager's encoder needs the communicator's ports when it is made, and the
// communicator is made before it.
class LazyVideo final : public CommunicatorVideo {
public:
    int32_t cameraCount() const override { return v().cameraCount(); }
    int32_t streamCount(int32_t c) const override { return v().streamCount(c); }
    bool isSupport720P() const override { return v().isSupport720P(); }
    std::pair<double, double> resolutionWithCamera(int32_t c, int32_t s) const override {
        return v().resolutionWithCamera(c, s);
    }
    int32_t bitrateWithCamera(int32_t c, int32_t s) const override { return v().bitrateWithCamera(c, s); }
    int32_t framerateWithCamera(int32_t c, int32_t s) const override { return v().framerateWithCamera(c, s); }
    int32_t keyFrameIntervalWithCamera(int32_t c, int32_t s) const override {
        return v().keyFrameIntervalWithCamera(c, s);
    }
    int32_t imageQualityWithCamera(int32_t c, int32_t s) const override { return v().imageQualityWithCamera(c, s); }
    bool setFocusWithX(int32_t x, int32_t y) override { return v().setFocusWithX(x, y); }
    void changeResolution(int32_t r) override { v().changeResolution(r); }
    void changeVideoQualityLevel(int32_t l) override { v().changeVideoQualityLevel(l); }
    void brightnessAdjust(bool on) override { v().brightnessAdjust(on); }
    Encoder *getEncoder() override { return v().getEncoder(); }

private:
    CommunicatorVideo &v() const {
        static CommunicatorVideo *port = CommunicatorVideoOf(ZelVideoManager::shareManager()).release();
        return *port;
    }
};

// A resolution change re-describes the stream to the SDK; capture running
// applies the collect flags that came before it.
class Describer final : public StreamDescriber {
public:
    void changeResolution() override { ZelServerCommunicator::shareCommunicator().changeResolution(); }
    void captureStarted() override { ZelServerCommunicator::shareCommunicator().captureStarted(); }
};

// The device's CID and login states on the system log, and the line the run
// command waits for once online.
class StatusLog final : public ZelServerCommunicatorDelegate {
public:
    // The identity the communicator loaded at its start (a later launch
    // hears no change of it).
    void seed(const ZelConfigData &model) {
        cid_ = model.CIDNumber();
        if (!cid_.empty() && cid_ != "0") SysLog_Write("app: CID %s", cid_.c_str());
    }
    void cidUpdate(const std::string &cid) override {
        cid_ = cid;
        SysLog_Write("app: CID %s", cid.c_str());
        online();
    }
    void updateServerStatus(int32_t state) override {
        if (state == state_) return;
        state_ = state;
        SysLog_Write("app: login state %d", state);
        online();
    }
    void updateRecordStatus(int32_t s) override { SysLog_Write("app: recording %s", s != 0 ? "on" : "off"); }
    void updateMotionStatus(int32_t s) override { SysLog_Write("app: motion alarm %s", s != 0 ? "on" : "off"); }

private:
    void online() {
        const bool now = state_ == 2 && !cid_.empty() && cid_ != "0";
        if (now && !online_) SysLog_Write("app: online as CID %s", cid_.c_str());
        online_ = now;
    }
    std::string cid_;
    int32_t state_ = -1;
    bool online_ = false;
};

// The main window as the delegate drives it: shown centred (the toolkit
// brings it to the front), hidden again when the user closes it.
class MainWindow final : public AppWindowPort {
public:
    explicit MainWindow(ZelDisplayWnd &wnd) : wnd_(wnd) {
        wnd_.window().onClose([this] { visible_ = false; });
    }
    void center() override {}  // showing centres it
    void makeKeyAndOrderFront(bool /*force*/) override {
        wnd_.showWindow();
        visible_ = true;
    }
    bool isVisible() const override { return visible_; }
    void windowDidLoad() override {
        status_.seed(ZelConfigData::sharedZelConfigData());
        ZelServerCommunicator::shareCommunicator().addObserver(&status_);
        wnd_.windowDidLoad();
    }

private:
    ZelDisplayWnd &wnd_;
    StatusLog status_;
    bool visible_ = false;
};

struct Process {
    AppSettings settings;
    std::unique_ptr<PrefsCapture> capture;
    Describer describer;
    LazyVideo video;
    std::unique_ptr<CommunicatorStore> store;
    std::unique_ptr<ZelDisplayWnd> wnd;
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<AppDelegate> delegate;

    AppDelegate &make() {
        StoreDataManager &prefs = StoreDataManager::shareManager();
        prefs.storeMissing();
        capture = std::make_unique<PrefsCapture>(prefs);
        store = CommunicatorStoreOf(prefs);
        CommunicatorConfig c;
        c.appVersion = GetDeviceInfo::getAppVersion();
        c.companyId = settings.companyId;
        c.companyKey = settings.companyKey;
        c.appId = settings.appId;
        c.preStart.deploy = settings.services;
        c.preStart.httpBodyKey = settings.bodyKey.value_or("");
        c.preStart.cfgFileKey = settings.configKey.value_or("");
        c.preStart.caFile = settings.caFile;
        c.video = &video;
        c.store = store.get();
        c.onDemandKind = settings.encoder == EncoderBackend::Session ? OnDemandKind::kSession : OnDemandKind::kSoftware;
        ZelServerCommunicator::setSharedConfig(c);
        ZelServerCommunicator &comm = ZelServerCommunicator::shareCommunicator();
        // The live encoder's frames, watermark and clock are the communicator's.
        VideoManagerPorts ports;
        ports.store = capture.get();
        ports.describer = &describer;
        ports.encoder = comm.encoderPorts();
        ZelVideoManager::setSharedWiring(VideoManagerConfig::fromSettings(settings), ports);
        // The microphone and speaker the settings name, before the audio start.
        ZelAudioManager::shareManager().getAudioStreamer().setDeviceConfig(
            ZelAudioManager::deviceConfigFromSettings(settings));

        DisplayWndConfig w;
        w.appVersion = c.appVersion;
        wnd = std::make_unique<ZelDisplayWnd>(w);
        window = std::make_unique<MainWindow>(*wnd);
        CheckVersionConfig u;
        u.updateUrl = settings.updateUrl;
        u.caFile = settings.caFile;
        u.appVersion = c.appVersion;
        u.window = &wnd->window();
        CheckVersionUtility::setSharedConfig(u);

        AppParts parts;
        parts.audioStart = [] { ZelAudioManager::shareManager().start(); };
        parts.communicatorStart = [] { ZelServerCommunicator::shareCommunicator().start(); };
        parts.videoStart = [] { ZelVideoManager::shareManager().start(); };
        parts.updateCheckStart = [] { CheckVersionUtility::ShareInstance().start(); };
        parts.videoStop = [] { ZelVideoManager::shareManager().stop(); };
        parts.audioStop = [] { ZelAudioManager::shareManager().stop(); };
        parts.communicatorStop = [] { ZelServerCommunicator::shareCommunicator().stop(); };
        parts.window = window.get();
        delegate = std::make_unique<AppDelegate>(parts);
        return *delegate;
    }
};

}  // namespace

#if defined(__SANITIZE_THREAD__)
// The process ends after the logout without joining the threads of the
// parts that live as long as it does (the SDK's, the update check's): in
// the thread-sanitizer build those are not leaks to report.
extern "C" const char *__tsan_default_options() { return "report_thread_leaks=0"; }
#endif

int main(int /*argc*/, char **argv) {
    signal(SIGPIPE, SIG_IGN);
    AppSettings settings;
    std::string error;
    if (!AppSettings_Load(AppPaths::settingsFile(), &settings, &error)) {
        SysLog_Write("%s", error.c_str());
        return kExitBadSettings;
    }
    AppSettings_Install(settings);
    // Never destroyed: the SDK's threads may still call into the parts
    // after the logout, until the process ends.
    auto *p = new Process;
    p->settings = settings;

    AppRunConfig run;
    run.configDir = AppPaths::configDir();
    run.display = Window_DisplayOpens();
    SysLog_Write("app: %s", run.display ? "display opened: GTK window" : "no display: headless window");
    run.makeDelegate = [p]() -> AppDelegate & { return p->make(); };
    run.windowVisible = [p] { return p->window && p->window->isVisible(); };
    const int status = App_Run(argv[0], run);
    // The process ends after the logout: the SDK is not torn down (its
    // threads may still be finishing), so no exit handler or static
    // destructor runs either.
    std::fflush(stdout);
    std::fflush(stderr);
    _exit(status);
}
