// See video_manager.h.
#include "video_manager.h"

#include <algorithm>

#include "capture_log.h"
#include "live_encoder.h"
#include "sys_log.h"
#include "yuv_convert.h"

namespace {

// Levels passed to CaptureLog; logUser picks kLogInfo for lines ending in " is used" and kLogWarn
// for all others.
constexpr int kLogDebug = 0;
constexpr int kLogInfo = 1;
constexpr int kLogWarn = 2;

// Resolution code 4 selects 1280x720 in setResolution and the 720 row in BitrateFor; every other
// code gets 640x480 and the other row.
constexpr int32_t kResolution720p = 4;
constexpr int32_t kMaxQuality = 90;
constexpr int32_t kFrameRate = 15;
// At kFrameRate 15, a key interval of 30 frames gives one key frame every two seconds.
constexpr int32_t kKeyInterval = 30;  // frames

// Bit rate in kbit/s by quality level (0, 1, 2; any other takes level 1)
// for resolution code 4 and for the others.
int32_t BitrateFor(int32_t resolution, int32_t level) {
    // Example: resolution 4 at level 2 gives 1024; resolution 1 at level 0 gives 64; level 7 is
    // taken as level 1, so 512 at 720p or 256 otherwise.
    static constexpr int32_t k720[3] = {128, 512, 1024};
    static constexpr int32_t k480[3] = {64, 256, 1024};
    if (level < 0 || level > 2) level = 1;
    return resolution == kResolution720p ? k720[level] : k480[level];
}

// Function-local statics are built on first call, so setSharedWiring works even if it runs before
// shareManager. The mutex guards SharedWiring between those two calls.
std::mutex &SharedMu() {
    static std::mutex mu;
    return mu;
}
// A later setSharedWiring replaces the stored pair. Only the first shareManager call reads it, so
// wiring set after the manager exists has no effect.
std::optional<std::pair<VideoManagerConfig, VideoManagerPorts>> &SharedWiring() {
    static std::optional<std::pair<VideoManagerConfig, VideoManagerPorts>> w;
    return w;
}

}  // namespace

// --- EncoderInfo ----------------------------------------------------------

EncoderInfo EncoderInfo::encoderInfoWithResolution(int32_t resolution, int32_t qualityLevel,
                                                   const CamDeviceInfo *device, EncoderBackend backend) {
    EncoderInfo info;
    // With a null device, captureDevice stays empty and cameraIsSupport720P answers false, so
    // resolution 4 then asks the camera for 640x480.
    if (device != nullptr) info.captureDevice = *device;
    // initEncoder turns this number back into a backend: 1 is Session and 0 is Software.
    info.encoderType = backend == EncoderBackend::Session ? 1 : 0;
    info.setResolution(resolution, qualityLevel);
    return info;
}

void EncoderInfo::setResolution(int32_t resolution, int32_t qualityLevel) {
    curResolution = resolution;
    pixelFormat = kPixelFormatYuvs;
    // The encoder size follows the resolution code even when the camera cannot do 720p. Example:
    // code 4 on such a camera encodes 1280x720 but asks the camera for 640x480.
    if (resolution == kResolution720p) {
        width = 1280;
        height = 720;
        cameraSessionType = cameraIsSupport720P() ? kSessionPreset1280x720 : kSessionPreset640x480;
    } else {
        width = 640;
        height = 480;
        cameraSessionType = kSessionPreset640x480;
    }
    // This runs after curResolution is set, so BitrateFor sees the new resolution.
    setEncoderParam(qualityLevel);
}

void EncoderInfo::setEncoderParam(int32_t qualityLevel) {
    maxQuanlity = kMaxQuality;
    // Only the bit rate depends on the level; quality, frame rate and key interval are constants.
    bitrate = BitrateFor(curResolution, qualityLevel);
    framerate = kFrameRate;
    keyInterval = kKeyInterval;
}

bool EncoderInfo::cameraIsSupport720P() const { return captureDevice.has_value() && captureDevice->supports720p; }

void CapturePresetSize(const std::string &preset, int32_t *width, int32_t *height) {
    // Any preset other than exactly "1280x720", including an empty one, yields 640x480.
    const bool hd = preset == kSessionPreset1280x720;
    *width = hd ? 1280 : 640;
    *height = hd ? 720 : 480;
}

// --- CameraPreviewLayer ---------------------------------------------------

bool CameraPreviewLayer::takeFrame(std::vector<uint8_t> *bytes, int32_t *width, int32_t *height) {
    // Locking the weak pointer keeps the session alive for this call. Once the manager has dropped
    // its session and no other owner remains, the lock yields null and no frame is returned.
    std::shared_ptr<CamCapture> cap = capture_.lock();
    return cap != nullptr && cap->takePreview(bytes, width, height);
}

CaptureRect CameraPreviewLayer::frame() const {
    // The main queue sets the rectangle through getCameraView while the window may read it from
    // another thread; the mutex keeps the copy whole.
    std::lock_guard<std::mutex> g(mu_);
    return frame_;
}

void CameraPreviewLayer::setFrame(const CaptureRect &r) {
    std::lock_guard<std::mutex> g(mu_);
    frame_ = r;
}

// --- ZelVideoManager ------------------------------------------------------

VideoManagerConfig VideoManagerConfig::fromSettings(const AppSettings &s) {
    VideoManagerConfig c;
    c.camera = s.camera.empty() ? "auto" : s.camera;
    c.cameras.deviceDir = s.cameraDir;
    c.encoder = s.encoder;
    // The value is widened to 64 bits before multiplying, so a large second count cannot overflow.
    // Example: 3 seconds becomes 3000 ms.
    c.watchdogPeriod = std::chrono::milliseconds(static_cast<int64_t>(s.watchdogSeconds) * 1000);
    return c;
}

void ZelVideoManager::setSharedWiring(const VideoManagerConfig &config, const VideoManagerPorts &ports) {
    std::lock_guard<std::mutex> g(SharedMu());
    SharedWiring().emplace(config, ports);
}

ZelVideoManager &ZelVideoManager::shareManager() {
    // C++ runs this initializer exactly once, even across threads. The manager is allocated with
    // new and never deleted, so it lives until the process ends. Without prior wiring it uses the
    // installed settings and empty ports.
    static ZelVideoManager *manager = [] {
        std::lock_guard<std::mutex> g(SharedMu());
        auto &w = SharedWiring();
        if (!w) w.emplace(VideoManagerConfig::fromSettings(AppSettings_Current()), VideoManagerPorts{});
        return new ZelVideoManager(w->first, w->second);
    }();
    return *manager;
}

ZelVideoManager::ZelVideoManager(const VideoManagerConfig &config, const VideoManagerPorts &ports)
    : config_(config),
      ports_(ports),
      main_(ports.mainQueue != nullptr ? *ports.mainQueue : MainQueue::main()),
      notices_(ports.notices != nullptr ? *ports.notices : NoticeCenter::defaultCenter()) {
    // This must run before initCameraInfo and initEncoder, which dereference ports_.store. The
    // fallback store is a member, so it lives as long as the manager.
    if (ports_.store == nullptr) ports_.store = &ownStore_;
    // initCameraInfo fills encoderInfo_, which initEncoder reads. The encoder also exists before
    // the session whose frame callback calls it.
    initCameraInfo();
    initEncoder();
    (void)initVideoInputAndOutput();
    // Lines collected while building are logged here, once each.
    report(pending_);
}

ZelVideoManager::~ZelVideoManager() {
    *alive_ = false;
    stop();
    clearResource();
    encoder_.reset();
    queue_.stopAndDrain();
}

void ZelVideoManager::logUser(const std::string &line) {
    // Which camera is used is news; everything else here is a fault.
    const bool news = line.size() >= 8 && line.compare(line.size() - 8, 8, " is used") == 0;
    CaptureLog(news ? kLogInfo : kLogWarn, "%s", line.c_str());
    SysLog_Write("%s", line.c_str());
}

void ZelVideoManager::report(const std::vector<std::string> &lines) {
    // A line is logged only if it was not in the previous report. Because reported_ is then
    // replaced, a line that disappears and later returns is logged again, while the same refusal
    // at every failed rebuild is logged only once.
    for (const std::string &l : lines)
        if (std::find(reported_.begin(), reported_.end(), l) == reported_.end()) logUser(l);
    reported_ = lines;
}

void ZelVideoManager::onMain(std::function<void()> job) {
    // The job holds only a weak copy of the flag. It runs only if the flag still exists and is
    // true, so a destroyed manager is never touched.
    std::weak_ptr<bool> alive = alive_;
    main_.async([alive, job = std::move(job)] {
        auto a = alive.lock();
        if (a && *a) job();
    });
}

void ZelVideoManager::initCameraInfo() {
    // Starts a fresh line list for this build; report compares it with the previous one.
    pending_.clear();
    std::vector<CamRefusal> refused;
    const std::vector<CamDeviceInfo> devices = Cam_ListDevices(config_.cameras, config_.camera, &refused);
    cameraArray_.clear();
    cameraArray_.reserve(2);
    for (const CamDeviceInfo &d : devices)
        cameraArray_.push_back({static_cast<int32_t>(cameraArray_.size()), d});
    for (const CamRefusal &r : refused) pending_.push_back(CamOpenError(r.id, r.error, r.why));
    // The synthetic-camera note is added only when the device was chosen automatically and the
    // first device found is synthetic.
    if ((config_.camera.empty() || config_.camera == "auto") && !cameraArray_.empty() &&
        cameraArray_[0].avCaptureDevice.synthetic)
        pending_.push_back("no usable camera node; the synthetic camera is used");

    const CaptureStore &store = *ports_.store;
    // Parameters come from the stored choices and from the first device's 720p support. They are
    // published under infoMu_ because the stream queries read them from other threads.
    EncoderInfo info = EncoderInfo::encoderInfoWithResolution(
        store.curDefinition(), store.curVideoQualityLevle(),
        cameraArray_.empty() ? nullptr : &cameraArray_[0].avCaptureDevice, config_.encoder);
    std::lock_guard<std::mutex> g(infoMu_);
    encoderInfo_ = std::move(info);
}

void ZelVideoManager::initEncoder() {
    if (encoder_ != nullptr) return;  // made once; later changes reconfigure it
    const EncoderInfo info = encoderInfo();
    encoder_ = CaptureMakeLiveEncoder(info.encoderType != 0 ? EncoderBackend::Session : EncoderBackend::Software,
                                      ports_.encoder, info.width, info.height, info.maxQuanlity, info.bitrate,
                                      info.framerate, info.keyInterval);
    encoder_->setUseBrightness(ports_.store->useBrightnessAdjust());
}

bool ZelVideoManager::initVideoInputAndOutput() {
    // With no camera, capture_ stays null and every capture call later does nothing.
    if (cameraArray_.empty()) return false;
    curCameraIndex_ = 0;
    const CamDeviceInfo &dev = cameraArray_[curCameraIndex_].avCaptureDevice;
    // The frame callback runs on queue_ and calls into this manager through a raw pointer.
    auto capture = std::make_shared<CamCapture>(Cam_MakeDevice(config_.cameras, dev), queue_,
                                                [this](const CamFrame &f) { captureOutput(f); });
    // The data output offers one pixel format.
    CaptureLog(kLogDebug, " out attr[%s]", "yuvs");
    int32_t w = 0, h = 0;
    // The requested size comes from the preset that initCameraInfo derived.
    CapturePresetSize(getCurSessionPreset(), &w, &h);
    capture->setRequestedSize(w, h);
    std::string why;
    const int err = capture->open(&why);
    // On failure the local session is dropped and capture_ keeps its previous value; only the
    // error line is queued for reporting.
    if (err != 0) {
        pending_.push_back(CamOpenError(dev.id, err, why));
        return false;
    }
    // The open names the device: a probe refused a moment earlier left the
    // node's path in its place.
    cameraArray_[curCameraIndex_].avCaptureDevice = capture->device().info();
    // capture_ is set only after a successful open.
    capture_ = std::move(capture);
    focusSupported_.store(capture_->device().focusPointSupported());
    // The layer holds only a weak reference to the session, so clearResource's reset cuts it off
    // from frames.
    previewLayer_ = std::make_shared<CameraPreviewLayer>(capture_);
    // previewFrame_ keeps the window's rectangle, so a layer rebuilt by the watchdog keeps the
    // same placement.
    previewLayer_->setFrame(previewFrame_);
    capture_->setPreviewEnabled(true);
    // dev refers to the list entry just overwritten, so this line names the device as the open
    // reported it. Its " is used" ending logs it at info level.
    const std::string used = "camera " + dev.id + " (" + dev.name + ") is used";
    pending_.push_back(used);
    return true;
}

std::string ZelVideoManager::getCurSessionPreset() const {
    std::lock_guard<std::mutex> g(infoMu_);
    return encoderInfo_.cameraSessionType;
}

void ZelVideoManager::start() {
    // The watchdog starts even without a session. The frame count then stays 0, and every period
    // triggers a rebuild attempt.
    startCheck();
    if (capture_ != nullptr) {
        std::string why;
        const int err = capture_->startRunning(&why);
        if (err != 0) {
            pending_.push_back(CamOpenError(cameraArray_[curCameraIndex_].avCaptureDevice.id, err, why));
            report(pending_);
        }
    }
    // running_ reflects the session's real state after the attempt, not just that it was
    // requested.
    running_.store(capture_ != nullptr && capture_->isRunning());
    // Collect flags that came before capture ran are applied now.
    if (running_.load() && ports_.describer != nullptr) ports_.describer->captureStarted();
}

void ZelVideoManager::stop() {
    // The timer is cancelled first so no rebuild can start during the stop.
    stopCheck();
    if (capture_ != nullptr) capture_->stopRunning();
    running_.store(false);
    if (encoder_ != nullptr) encoder_->stop();
}

void ZelVideoManager::startCheck() {
    stopCheck();
    // The period serves as both the first delay and the repeat. Resetting both counters makes the
    // first tick compare against 0.
    checkCameraAvaliable_ =
        main_.startTimer(config_.watchdogPeriod, config_.watchdogPeriod, [this] { checkCamera(); });
    lastFrameCount_ = 0;
    curFrameCount_.store(0);
}

void ZelVideoManager::stopCheck() { checkCameraAvaliable_.cancel(); }

void ZelVideoManager::checkCamera() {
    // Example: if frames reach 45 by one tick, lastFrameCount_ becomes 45; if the count is still
    // 45 at the next tick, the camera counts as lost.
    const int32_t cur = curFrameCount_.load();
    if (cur != lastFrameCount_) {
        lastFrameCount_ = cur;
        return;
    }
    // Said when the camera is lost, not again at every failed rebuild.
    if (!rebuildFailing_) logUser("check camera pnlugout");
    clearResource();
    initCameraInfo();
    // On success, start() replaces the timer, resets the counters and tells the describer; the
    // notice lets the window take the new preview layer. On failure the timer keeps running, so
    // the next period retries.
    if (initVideoInputAndOutput()) {
        rebuildFailing_ = false;
        start();  // a new watchdog timer and the session running
        report(pending_);
        notices_.post(kNoticeNewCameraPlugin);
        encoder_->resume();
    } else {
        rebuildFailing_ = true;
        report(pending_);
        encoder_->pause();
    }
}

void ZelVideoManager::clearResource() {
    // The encoder and the watchdog timer are left alone; only the list, session and preview go.
    cameraArray_.clear();
    if (capture_ != nullptr) capture_->stopRunning();
    running_.store(false);
    focusSupported_.store(false);
    previewLayer_.reset();
    capture_.reset();
}

std::shared_ptr<CameraPreviewLayer> ZelVideoManager::getCameraView(const CaptureRect &rect) {
    // The rectangle is saved even without a layer so the next build uses it; the result is null
    // when there is no session.
    previewFrame_ = rect;
    if (previewLayer_ != nullptr) previewLayer_->setFrame(rect);
    return previewLayer_;
}

bool ZelVideoManager::setFocusWithX(int32_t x, int32_t y) {
    // This quick check reads the atomic on the caller's thread. The main-queue job checks again
    // because the session may have changed meanwhile.
    if (!focusSupported_.load()) return false;
    onMain([this, x, y] {
        if (cameraArray_.empty() || capture_ == nullptr || !capture_->device().focusPointSupported()) return;
        // Viewers send these unchecked: keep the point inside the picture.
        const double w = std::max(1, encoder_->getWidth()), h = std::max(1, encoder_->getHeight());
        const double fx = std::clamp(x / w, 0.0, 1.0), fy = std::clamp(y / h, 0.0, 1.0);
        capture_->device().setFocusPoint(fx, fy);
    });
    return true;
}

void ZelVideoManager::changeResolution(int32_t resolution) {
    onMain([this, resolution] {
        // The store is updated first so a later rebuild by the watchdog picks up the new
        // resolution.
        ports_.store->setCurDefinition(resolution);
        EncoderInfo info;
        {
            std::lock_guard<std::mutex> g(infoMu_);
            encoderInfo_.setResolution(resolution);
            info = encoderInfo_;
        }
        if (capture_ != nullptr) capture_->stopRunning();
        // Frames already handed to the queue are through when this returns.
        queue_.sync([] { CaptureLog(kLogDebug, "remove all video frame from queue"); });
        encoder_->changeResolutionWithWidth(info.width, info.height, info.framerate, info.bitrate, info.keyInterval,
                                            info.maxQuanlity);
        // The describer is told only after the encoder has its new size.
        if (ports_.describer != nullptr) ports_.describer->changeResolution();
        if (capture_ != nullptr) {
            int32_t w = 0, h = 0;
            // The camera may still be asked for 640x480 at code 4 if the device lacks 720p.
            CapturePresetSize(info.cameraSessionType, &w, &h);
            capture_->setRequestedSize(w, h);
            std::string why;
            if (capture_->startRunning(&why) != 0)
                CaptureLog(kLogWarn, "capture restart failed: %s", why.c_str());
            running_.store(capture_->isRunning());
        }
    });
}

void ZelVideoManager::changeVideoQualityLevel(int32_t level) {
    onMain([this, level] {
        // A quality change only retunes the encoder; capture keeps running.
        ports_.store->setCurVideoQualityLevle(level);
        EncoderInfo info;
        {
            std::lock_guard<std::mutex> g(infoMu_);
            encoderInfo_.setEncoderParam(level);
            info = encoderInfo_;
        }
        encoder_->AdjustEncoderParamFramerate(info.framerate, info.bitrate, info.keyInterval, info.maxQuanlity);
    });
}

void ZelVideoManager::brightnessAdjust(bool on) {
    onMain([this, on] {
        ports_.store->setUseBrightnessAdjust(on);
        encoder_->setUseBrightness(on);
    });
}

void ZelVideoManager::captureOutput(const CamFrame &frame) {
    // Relaxed order is enough here because the watchdog only compares counts and needs no ordering
    // with the frame data.
    curFrameCount_.fetch_add(1, std::memory_order_relaxed);
    CameraFrame f;
    f.data = frame.data;
    f.width = frame.width;
    f.height = frame.height;
    f.stride = frame.stride;
    // YUY2 matches the session's only output format, packed 4:2:2.
    f.fourcc = EN_YUV_FOURCC_YUY2;
    encoder_->recvOutputSampleBuffer(f);
}

// The camera and stream arguments are ignored; each value is read back from the encoder's current
// settings.
int32_t ZelVideoManager::bitrateWithCamera(int32_t, int32_t) const { return encoder_->getBitrate(); }
int32_t ZelVideoManager::framerateWithCamera(int32_t, int32_t) const { return encoder_->getFramerate(); }
int32_t ZelVideoManager::imageQualityWithCamera(int32_t, int32_t) const { return encoder_->getQuality(); }
int32_t ZelVideoManager::keyFrameIntervalWithCamera(int32_t, int32_t) const {
    return encoder_->getKeyFrameInterval();
}
std::pair<double, double> ZelVideoManager::resolutionWithCamera(int32_t, int32_t) const {
    return {static_cast<double>(encoder_->getWidth()), static_cast<double>(encoder_->getHeight())};
}

EncoderInfo ZelVideoManager::encoderInfo() const {
    std::lock_guard<std::mutex> g(infoMu_);
    return encoderInfo_;
}

// This returns a copy; call it on the main queue, since cameraArray_ has no lock.
std::vector<CameraInfo> ZelVideoManager::cameras() const { return cameraArray_; }
