/*
 * Implements the communicator: small adapters expose the video manager and the stored preferences
 * through the port interfaces, and a single process instance is built once from a config that
 * setSharedConfig stores beforehand under a mutex. start registers the object as the delegate of
 * every SDK part, describes the cameras, streams and microphone, creates the snapshot context,
 * logs in, copies the SDK's identity into the settings model and wires the audio streamer to
 * itself. SDK notices are each copied into one job on the main queue that holds a weak reference
 * to alive_, so a job that runs after the object is gone does nothing. The setters check their
 * input and then write both to the SDK and to the settings model.
 */
#include "server_communicator.h"

#include <sys/random.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "app_paths.h"
#include "jpeg_snap.h"
#include "store_data_manager.h"
#include "sys_log.h"
#include "ui_utile_tool.h"
#include "video_manager.h"
#include "zel_config_data.h"

namespace {

// Forwards every call unchanged to the manager it refers to; it keeps only a reference, so the
// manager must outlive the port.
class ManagerVideo final : public CommunicatorVideo {
public:
    explicit ManagerVideo(ZelVideoManager &m) : m_(m) {}
    int32_t cameraCount() const override { return m_.cameraCount(); }
    int32_t streamCount(int32_t camera) const override { return m_.streamCount(camera); }
    bool isSupport720P() const override { return m_.isSupport720P(); }
    std::pair<double, double> resolutionWithCamera(int32_t c, int32_t s) const override {
        return m_.resolutionWithCamera(c, s);
    }
    int32_t bitrateWithCamera(int32_t c, int32_t s) const override { return m_.bitrateWithCamera(c, s); }
    int32_t framerateWithCamera(int32_t c, int32_t s) const override { return m_.framerateWithCamera(c, s); }
    int32_t keyFrameIntervalWithCamera(int32_t c, int32_t s) const override {
        return m_.keyFrameIntervalWithCamera(c, s);
    }
    int32_t imageQualityWithCamera(int32_t c, int32_t s) const override { return m_.imageQualityWithCamera(c, s); }
    bool setFocusWithX(int32_t x, int32_t y) override { return m_.setFocusWithX(x, y); }
    void changeResolution(int32_t r) override { m_.changeResolution(r); }
    void changeVideoQualityLevel(int32_t l) override { m_.changeVideoQualityLevel(l); }
    void brightnessAdjust(bool on) override { m_.brightnessAdjust(on); }
    Encoder *getEncoder() override { return m_.getEncoder(); }

private:
    ZelVideoManager &m_;
};

// Same forwarding over the stored preferences; it also holds only a reference.
class PrefsCaptureStore final : public CommunicatorStore {
public:
    explicit PrefsCaptureStore(StoreDataManager &s) : s_(s) {}
    int32_t curDefinition() const override { return s_.curDefinition(); }
    int32_t curVideoQualityLevle() const override { return s_.curVideoQualityLevle(); }
    bool useBrightnessAdjust() const override { return s_.useBrightnessAdjust(); }

private:
    StoreDataManager &s_;
};

// Guards SharedConfig between setSharedConfig and the construction of the single instance.
std::mutex g_sharedMu;
// A function-local static, so the config exists on first use whatever the order in which static
// objects are initialized.
CommunicatorConfig &SharedConfig() {
    static CommunicatorConfig config;
    return config;
}

// A uniformly drawn number below the bound from the kernel's generator, so
// the credentials cannot be guessed from the launch time.
uint32_t RandomBelow(uint32_t bound) {
    // Rejecting the top remainder keeps every result equally likely. Example: for bound 1000,
    // UINT32_MAX % 1000 is 295, so limit is 4294967000, and each residue 0-999 comes from exactly
    // 4294967 accepted values.
    const uint32_t limit = UINT32_MAX - UINT32_MAX % bound;
    for (;;) {
        uint32_t v = 0;
        // A short read or an error from getrandom makes the loop try again.
        if (getrandom(&v, sizeof v, 0) != static_cast<ssize_t>(sizeof v)) continue;
        if (v < limit) return v % bound;
    }
}

// Builds the SDK stream record field by field in the struct's order; the first field is the
// constant 2, and the resolution's doubles are truncated to whole numbers.
stKIV_STREAMER_MEDIA_STREAMPROPERTY StreamProperty(const CommunicatorVideo &video, int32_t camera,
                                                   int32_t stream) {
    const auto size = video.resolutionWithCamera(camera, stream);
    return {2,
            static_cast<uint64_t>(size.first),
            static_cast<uint64_t>(size.second),
            static_cast<uint64_t>(video.bitrateWithCamera(camera, stream)),
            static_cast<uint64_t>(video.framerateWithCamera(camera, stream)),
            static_cast<uint64_t>(video.keyFrameIntervalWithCamera(camera, stream)),
            static_cast<uint64_t>(video.imageQualityWithCamera(camera, stream))};
}

// A character the pairing text "cid=..&username=..&password=.." keeps as is.
bool PairingSafe(const std::string &s) {
    // An empty string passes this test, so setZelName checks for emptiness first.
    return std::all_of(s.begin(), s.end(), [](char c) {
        return c >= 0x20 && c < 0x7f && c != '&' && c != '=';
    });
}

}  // namespace

std::unique_ptr<CommunicatorVideo> CommunicatorVideoOf(ZelVideoManager &manager) {
    return std::make_unique<ManagerVideo>(manager);
}

std::unique_ptr<CommunicatorStore> CommunicatorStoreOf(StoreDataManager &store) {
    return std::make_unique<PrefsCaptureStore>(store);
}

// Only a call made before the first shareCommunicator has any effect, because the instance copies
// the config once.
void ZelServerCommunicator::setSharedConfig(const CommunicatorConfig &config) {
    std::lock_guard<std::mutex> lock(g_sharedMu);
    SharedConfig() = config;
}

ZelServerCommunicator &ZelServerCommunicator::shareCommunicator() {
    // The lambda runs once. It copies SharedConfig under the same lock that setSharedConfig takes,
    // so it never reads a config that is only half assigned.
    static ZelServerCommunicator *instance = [] {
        std::lock_guard<std::mutex> lock(g_sharedMu);
        return new ZelServerCommunicator(SharedConfig());
    }();
    return *instance;
}

// Members start in declaration order and config_ comes first, so main_ and kivStreamer_ read the
// moved config, not the parameter.
ZelServerCommunicator::ZelServerCommunicator(CommunicatorConfig config)
    : config_(std::move(config)),
      main_(config_.mainQueue != nullptr ? *config_.mainQueue : MainQueue::main()),
      kivStreamer_(config_.streamer != nullptr ? config_.streamer : Kiv_Streamer::defaultStreamer()) {
    delegateArray_.reserve(3);
    // The folder default has to be filled in before any path method or the encoder creator uses
    // config_.
    if (config_.appFolder.empty()) config_.appFolder = AppPaths::cachePath();
    encoderCreator_ = std::make_unique<EncoderCreator>(config_.onDemandKind, this, this);
}

ZelServerCommunicator::~ZelServerCommunicator() {
    *alive_ = false;
    // The handler and sink are cleared only if start set them, so after this the audio streamer no
    // longer calls into this object.
    if (audioWired_) {
        audioStreamer().setSink(nullptr);
        audioStreamer().setStartedHandler(nullptr);
    }
    // The exchange leaves null behind, so stop and the destructor never destroy the same context
    // twice.
    Jpeg_SnapCtxDestroy(jpegHandle_.exchange(nullptr));
}

std::string ZelServerCommunicator::workPath() const { return config_.appFolder + "/ZelConf"; }

// A missing work folder counts as a first launch; getSDKConfigFilePath creates that folder, so
// this must be read before it.
bool ZelServerCommunicator::isFirstLaunch() const {
    struct stat st {};
    return stat(workPath().c_str(), &st) != 0;
}

std::string ZelServerCommunicator::getSDKConfigFilePath() const {
    // A failure is not reported: the SDK gets the path as is and says so.
    AppPaths::makeDirs(workPath());
    return workPath() + "/";
}

std::string ZelServerCommunicator::getSDKRecordFilePath() const {
    AppPaths::makeDirs(config_.appFolder);
    return config_.appFolder + "/";
}

void ZelServerCommunicator::start() {
    // Ignoring SIGPIPE makes a write to a closed socket fail with an error instead of ending the
    // process.
    std::signal(SIGPIPE, SIG_IGN);
    // This must come before getSDKConfigFilePath below, which creates the folder that this test
    // looks for.
    isFirstLauch_ = isFirstLaunch();
    SysLog_Write("app is first launch[%d]", isFirstLauch_.load() ? 1 : 0);

    Kiv_Streamer &kiv = *kivStreamer_;
    Kiv_Streamer_Media &media = kiv.streamerMedia();
    kiv.setDelegate(this);
    kiv.streamerCmd().setDelegate(this);
    media.setMediaDelegate(this);
    media.setRevStreamDelegate(this);
    media.setMotionDetectDelegate(this);
    media.setRecordDelegate(this);
    media.setH264EncoderDelegate(this);

    const std::string work = getSDKConfigFilePath();
    const std::string cache = getSDKRecordFilePath();
    kiv.initStreamerWithWorkPath(work.c_str(), cache.c_str(), config_.appVersion.c_str());
    kiv.setPreStartSettings(config_.preStart);
    SysLog_Write("login info: company id[%s] key[%s] app[%s]", config_.companyId.c_str(), SYSLOG_SECRET,
                 config_.appId.c_str());
    kiv.setLoginInfoWithCompanyID(config_.companyId.c_str(), config_.companyKey.c_str(), config_.appId.c_str(),
                                  nullptr);

    const CommunicatorVideo &video = *config_.video;
    const int32_t cameras = video.cameraCount();
    media.setCameraCount(static_cast<uint64_t>(cameras));
    for (int32_t i = 0; i < cameras; ++i) {
        const int32_t streams = video.streamCount(i);
        media.setStreamCount(static_cast<uint64_t>(streams), static_cast<uint64_t>(i));
        // The last capacity field is 5 when the manager supports 720p and 1 when it does not; the
        // other fields are fixed.
        const stKIV_STREAMER_MEDIA_CAMERACAPACITY capacity{7, 1, 1, 0, video.isSupport720P() ? 5u : 1u};
        media.setCameraCapacity(&capacity, static_cast<uint64_t>(i));
        for (int32_t j = 0; j < streams; ++j) {
            const auto property = StreamProperty(video, i, j);
            media.setCameraStreamProperty(&property, static_cast<uint64_t>(i), static_cast<uint64_t>(j));
        }
    }
    // Creates the new context first and destroys whatever an earlier start left in place.
    Jpeg_SnapCtxDestroy(jpegHandle_.exchange(Jpeg_SnapCtxCreate()));
    media.setCameraCount(1);
    const stKIV_STREAMER_MEDIA_AUDIOPROPERTY audio{1, 44100, 1, 16};
    media.setAudioProperty(&audio, 0);
    kiv.setLanguage(UIUtileTool::getLanuageCode());
    kiv.login();
    media.setWaterMarkPosition(4);
    recordStatus_ = 0;
    motionStatus_ = 0;
    // Runs after login, so the name, user, password and CID come from the SDK's current state.
    initZelConfigDataFromSDK();

    const auto user = kiv.userName();
    const auto pwd = kiv.pwd();
    // New credentials are drawn on a first launch, or whenever the SDK has no user name or
    // password, or an empty one.
    if (isFirstLauch_ || !user || user->empty() || !pwd || pwd->empty()) setRandomUsernameAndPwd();
    // The microphone's AAC frames come here, stamped with the application's tick.
    AudioStreamer &mic = audioStreamer();
    mic.setTickSource(&UIUtileTool::getCurrentTicket);
    mic.setSink(this);
    // A record flag that came while the streamer was stopped is applied when
    // it starts again (the handler runs on the streamer's queue). Its first
    // start was queued before this one and runs first: see the header.
    std::weak_ptr<bool> alive = alive_;
    // The handler keeps only a weak copy of alive_; once the communicator's alive_ is gone, a late
    // start of the audio streamer does nothing.
    mic.setStartedHandler([this, alive] {
        if (!alive.expired()) captureStarted();
    });
    // Tells the destructor to unwire the audio streamer.
    audioWired_ = true;
    initLogoWaterMark();
}

// Log out, then detach the media delegate so that no snapshot request arrives, and only then
// destroy the snapshot context.
void ZelServerCommunicator::stop() {
    kivStreamer_->logout();
    // No SDK thread may ask for a picture once the context is gone.
    kivStreamer_->streamerMedia().setMediaDelegate(nullptr);
    Jpeg_SnapCtxDestroy(jpegHandle_.exchange(nullptr));
}

void ZelServerCommunicator::initZelConfigDataFromSDK() {
    ZelConfigData &data = ZelConfigData::sharedZelConfigData();
    Kiv_Streamer &kiv = *kivStreamer_;
    data.setZELName(kiv.deviceName().value_or(""));
    data.setUserName(kiv.userName().value_or(""));
    data.setPassword(kiv.pwd().value_or(""));
    data.setVideoPath(getSDKRecordFilePath());
    // The settings model always records one camera, whatever the video port reports.
    data.setCameraCount(1);
    data.setCIDNumber(std::to_string(kiv.CID()));
    data.setEmailAlertEnabled(false);
    data.setPushAlertEnabled(false);

    CameraSettings camera;
    camera.cameraName = kiv.streamerMedia().getCameraName(0);
    camera.cameraIndex = 0;
    // Two empty motion entries and two empty schedule entries, matching the two time windows
    // (s1/e1, s2/e2) that the record and motion notices carry.
    for (int k = 0; k < 2; ++k) {
        MotionSettings motion;
        motion.sensitivity = 0;
        motion.starttime = 0;
        motion.endtime = 0;
        camera.motionSettingsArray.push_back(motion);
        ScheduledRecordingSettings record;
        record.starttime = 0;
        record.endtime = 0;
        camera.scheduleRecordingSettingsArray.push_back(record);
    }
    data.setCameraSettingsArray({camera});
}

void ZelServerCommunicator::setRandomUsernameAndPwd() {
    char user[64];
    char pwd[64];
    // Examples: 7 gives "user007" and 42 gives the password "000042"; the user number stays below
    // 1000 and the password below 1000000.
    snprintf(user, sizeof user, "user%03u", RandomBelow(1000));
    snprintf(pwd, sizeof pwd, "%06u", RandomBelow(1000000));
    ZelConfigData &data = ZelConfigData::sharedZelConfigData();
    data.setUserName(user);
    data.setPassword(pwd);
    kivStreamer_->setUserName(data.userName().c_str(), data.password().c_str());
}

void ZelServerCommunicator::setDefaultZelName(uint64_t cid) {
    // A zero CID is ignored and the first-launch flag stays set, so the next CID notice tries
    // again.
    if (cid == 0) return;
    char name[32];
    // Only the last four decimal digits are kept. Example: 123456789 gives "Mac6789" and 12 gives
    // "Mac0012".
    snprintf(name, sizeof name, "Mac%04u", static_cast<unsigned>(cid % 10000));
    kivStreamer_->setDeviceName(name);
    // Called from inside the cidUpdate job, this queues a further job, so observers hear of the
    // name after the CID notice.
    deviceNameUpdate(name);
    // With the flag cleared, later CID updates leave the device name alone.
    isFirstLauch_ = false;
}

void ZelServerCommunicator::addObserver(ZelServerCommunicatorDelegate *observer) {
    // Duplicates are not checked: an observer added twice is called twice, and removeObserver
    // removes every copy.
    delegateArray_.push_back(observer);
}

void ZelServerCommunicator::removeObserver(ZelServerCommunicatorDelegate *observer) {
    delegateArray_.erase(std::remove(delegateArray_.begin(), delegateArray_.end(), observer),
                         delegateArray_.end());
}

void ZelServerCommunicator::notifyObserver(const std::function<void(ZelServerCommunicatorDelegate &)> &call) {
    for (ZelServerCommunicatorDelegate *observer : delegateArray_) call(*observer);
}

// Each notice queues its state change and observer calls as one job, so
// observers see the notices in the order they came.
#define ON_MAIN(body)                                          \
    do {                                                       \
        std::weak_ptr<bool> alive = alive_;                    \
        main_.async([this, alive, args] {                      \
            if (alive.expired()) return;                       \
            body;                                              \
        });                                                    \
    } while (0)

// Each notice first copies its parameters into a local named args, which the job captures by
// value, so the caller's strings and buffers may be gone by the time it runs.
void ZelServerCommunicator::cidUpdate(uint64_t cid) {
    const uint64_t args = cid;
    ON_MAIN({
        if (isFirstLauch_) setDefaultZelName(args);
        ZelConfigData::sharedZelConfigData().setCIDNumber(std::to_string(args));
        const std::string text = ZelConfigData::sharedZelConfigData().CIDNumber();
        notifyObserver([&](ZelServerCommunicatorDelegate &o) { o.cidUpdate(text); });
    });
}

void ZelServerCommunicator::userNameUpdate(const std::string &user, const std::string &pwd) {
    const auto args = std::make_pair(user, pwd);
    ON_MAIN({
        ZelConfigData &data = ZelConfigData::sharedZelConfigData();
        data.setUserName(args.first);
        data.setPassword(args.second);
        const std::string u = data.userName();
        const std::string p = data.password();
        notifyObserver([&](ZelServerCommunicatorDelegate &o) { o.userNameUpdate(u, p); });
    });
}

void ZelServerCommunicator::deviceNameUpdate(const std::string &name) {
    const std::string args = name;
    ON_MAIN({
        ZelConfigData::sharedZelConfigData().setZELName(args);
        notifyObserver([&](ZelServerCommunicatorDelegate &o) { o.deviceNameUpdate(args); });
    });
}

void ZelServerCommunicator::updateServerStatus(int32_t state) {
    const int32_t args = state;
    ON_MAIN({
        serverStatus_ = args;
        const int32_t v = serverStatus_.load();
        notifyObserver([&](ZelServerCommunicatorDelegate &o) { o.updateServerStatus(v); });
    });
}

void ZelServerCommunicator::updateServerRecordStatus(uint8_t status) {
    // The status is widened to int32_t, the type that recordStatus_ and the observer call use.
    const int32_t args = status;
    ON_MAIN({
        recordStatus_ = args;
        const int32_t v = recordStatus_.load();
        notifyObserver([&](ZelServerCommunicatorDelegate &o) { o.updateRecordStatus(v); });
    });
}

void ZelServerCommunicator::updateServerMotionStatus(uint8_t status) {
    const int32_t args = status;
    ON_MAIN({
        motionStatus_ = args;
        const int32_t v = motionStatus_.load();
        notifyObserver([&](ZelServerCommunicatorDelegate &o) { o.updateMotionStatus(v); });
    });
}

void ZelServerCommunicator::updateRecordTime(int32_t camera, int32_t s1, int32_t e1, int32_t s2, int32_t e2) {
    // All five values go into one array so that the single args capture carries them into the job.
    const std::array<int32_t, 5> args{camera, s1, e1, s2, e2};
    ON_MAIN(notifyObserver([&](ZelServerCommunicatorDelegate &o) {
        o.updateRecordTime(args[0], args[1], args[2], args[3], args[4]);
    }));
}

void ZelServerCommunicator::updateMotionTime(int32_t camera, uint8_t sensi1, int32_t s1, int32_t e1,
                                             uint8_t sensi2, int32_t s2, int32_t e2) {
    // The sensitivities are widened to fit the int32_t array and narrowed back below; every
    // uint8_t value survives the round trip.
    const std::array<int32_t, 7> args{camera, sensi1, s1, e1, sensi2, s2, e2};
    ON_MAIN(notifyObserver([&](ZelServerCommunicatorDelegate &o) {
        o.updateMotionTime(args[0], static_cast<uint8_t>(args[1]), args[2], args[3], static_cast<uint8_t>(args[4]),
                           args[5], args[6]);
    }));
}

void ZelServerCommunicator::alarmChangedWithPEmailStatus(bool on) {
    const bool args = on;
    ON_MAIN(notifyObserver([&](ZelServerCommunicatorDelegate &o) { o.alarmChangedWithPEmailStatus(args); }));
}

void ZelServerCommunicator::alarmChangedWithPushStatus(bool on) {
    const bool args = on;
    ON_MAIN(notifyObserver([&](ZelServerCommunicatorDelegate &o) { o.alarmChangedWithPushStatus(args); }));
}

#undef ON_MAIN

bool ZelServerCommunicator::setZelName(const std::string &name, const std::string &user, const std::string &pwd,
                                       std::string *error) {
    std::string why;
    // Emptiness is checked first, and only its reason is reported when both tests would fail.
    if (user.empty() || pwd.empty())
        why = "the user name and the password must not be empty";
    else if (!PairingSafe(user) || !PairingSafe(pwd))
        why = "the user name and the password take printable ASCII characters other than '&' and '='";
    if (!why.empty()) {
        if (error != nullptr) *error = why;
        return false;
    }
    // The device name is not checked. The SDK gets the new values first, then the settings model.
    kivStreamer_->setDeviceName(name.c_str());
    kivStreamer_->setUserName(user.c_str(), pwd.c_str());
    ZelConfigData &data = ZelConfigData::sharedZelConfigData();
    data.setZELName(name);
    data.setUserName(user);
    data.setPassword(pwd);
    return true;
}

void ZelServerCommunicator::setCameraName(const std::string &name) {
    kivStreamer_->streamerMedia().setCameraName(name.c_str(), 0);
    ZelConfigData &data = ZelConfigData::sharedZelConfigData();
    // The list is copied, changed and stored back; when it is empty, only the SDK learns the new
    // camera name.
    auto cameras = data.CameraSettingsArray();
    if (!cameras.empty()) {
        cameras.front().cameraName = name;
        data.setCameraSettingsArray(std::move(cameras));
    }
}

void ZelServerCommunicator::setRecordPath(const std::string & /*path*/) {}

void ZelServerCommunicator::changeResolution() {
    // Only camera 0, stream 0 is described again.
    const auto property = StreamProperty(*config_.video, 0, 0);
    kivStreamer_->streamerMedia().changeCameraStreamProperty(&property, 0, 0);
}

void ZelServerCommunicator::onUpdateCID(uint64_t cid) { cidUpdate(cid); }

void ZelServerCommunicator::onDeviceNameChange(const char *name) {
    // A null name becomes an empty string; the log line shows it through SysLog_Shown.
    const std::string text = name != nullptr ? name : "";
    SysLog_Write("onDeviceNameChange [%s]", SysLog_Shown(text).c_str());
    deviceNameUpdate(text);
}

void ZelServerCommunicator::onUpdateUserName(const char *user, const char *pwd) {
    userNameUpdate(user != nullptr ? user : "", pwd != nullptr ? pwd : "");
}

void ZelServerCommunicator::onLoginResultWithLoginState(int32_t state, int32_t /*progress*/, int32_t /*errCode*/) {
    // Only the state is passed on; progress and the error code are dropped.
    updateServerStatus(state);
}
