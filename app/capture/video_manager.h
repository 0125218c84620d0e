// The application's one camera: ZelVideoManager lists the capture devices,
// runs a capture session on the first, hands every frame to the live
// encoder on the serial queue "avDataoutput", gives the window its preview,
// and watches the camera with a timer so that a camera that stops
// delivering is torn down and capture is rebuilt on whatever is present.
// EncoderInfo derives the live stream's parameters from the stored
// resolution and quality level.
//
// Threads and ownership.
//  - Main queue: creation, start, stop, the watchdog timer and its
//    rebuilds, and the bodies of setFocusWithX, changeResolution,
//    changeVideoQualityLevel and brightnessAdjust (moved there from
//    whichever thread calls). The camera list, the capture session and the
//    preview layer are main-queue state.
//  - "avDataoutput": every frame (captureOutput), which also runs the
//    encoder's frame intake. Nothing there waits on the main queue, so the
//    main queue may wait for "avDataoutput" (the resolution change does).
//  - The frame counter is atomic; EncoderInfo is read under its lock by the
//    stream queries from any thread; the encoder is made once and lives
//    as long as the manager.
//  - Every capture call accepts "no session" (no camera, or a camera that
//    could not be opened) and then does nothing.
//  - Lines: through the capture log (the streamer's log bridge, "PID_APP");
//    those the user must see (which camera is used, why a device cannot be
//    used, a lost camera) also go to the system log. A device's refusal is
//    logged once per change of state, not at every watchdog period.
//  - A test instance is destroyed on the main queue's thread (or after it
//    stopped); jobs it queued and that run later find it gone and return.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_settings.h"
#include "cam_capture.h"
#include "camera.h"
#include "dispatch_queue.h"
#include "encoder.h"
#include "encoder_ports.h"
#include "main_queue.h"
#include "notice_center.h"
#include "software_encoder.h"

class NoticeCenter;

// The capture choices the user made, kept across launches (the shell's
// StoreDataManager). Any thread may read; sets come from the main queue.
class CaptureStore {
public:
    virtual ~CaptureStore() = default;
    virtual int32_t curDefinition() const = 0;
    virtual void setCurDefinition(int32_t v) = 0;
    virtual int32_t curVideoQualityLevle() const = 0;
    virtual void setCurVideoQualityLevle(int32_t v) = 0;
    virtual bool useBrightnessAdjust() const = 0;
    virtual void setUseBrightnessAdjust(bool v) = 0;
};

// The store's defaults, kept in memory only (tests, and a manager nobody
// wired to the preferences).
class MemoryCaptureStore final : public CaptureStore {
public:
    int32_t curDefinition() const override { return definition_.load(); }
    void setCurDefinition(int32_t v) override { definition_.store(v); }
    int32_t curVideoQualityLevle() const override { return level_.load(); }
    void setCurVideoQualityLevle(int32_t v) override { level_.store(v); }
    bool useBrightnessAdjust() const override { return brightness_.load(); }
    void setUseBrightnessAdjust(bool v) override { brightness_.store(v); }

private:
    std::atomic<int32_t> definition_{1};
    std::atomic<int32_t> level_{1};
    std::atomic<bool> brightness_{false};
};

// Told on the main queue after a resolution change, once the encoder has
// its new size (the server communicator re-describes the stream), and once
// capture runs (at start, and after the watchdog found a camera again), so
// that collect flags that came earlier are applied.
class StreamDescriber {
public:
    virtual ~StreamDescriber() = default;
    virtual void changeResolution() = 0;
    virtual void captureStarted() {}
};

// Capture pixel format: four-character code yuvs, packed 4:2:2 Y0 Cb Y1 Cr.
constexpr int32_t kPixelFormatYuvs = 0x79757673;
// Capture presets: the size the camera is asked for.
inline constexpr const char *kSessionPreset1280x720 = "1280x720";
inline constexpr const char *kSessionPreset640x480 = "640x480";

struct CameraInfo {
    int32_t cameraIndex = 0;
    CamDeviceInfo avCaptureDevice;
};

class EncoderInfo {
public:
    int32_t width = 0;
    int32_t height = 0;
    std::string cameraSessionType;
    int32_t maxQuanlity = 0;
    int32_t bitrate = 0;
    int32_t framerate = 0;
    int32_t keyInterval = 0;
    int32_t curResolution = 0;
    int32_t encoderType = 0;  // 1 the session-backed encoder, 0 the software encoder
    int32_t pixelFormat = 0;
    std::optional<CamDeviceInfo> captureDevice;

    static EncoderInfo encoderInfoWithResolution(int32_t resolution, int32_t qualityLevel,
                                                 const CamDeviceInfo *device, EncoderBackend backend);
    void setResolution(int32_t resolution, int32_t qualityLevel);
    // A resolution change resets the bit rate to that of quality level 1.
    void setResolution(int32_t resolution) { setResolution(resolution, 1); }
    void setEncoderParam(int32_t qualityLevel);
    bool cameraIsSupport720P() const;
};

// Width and height of a capture preset.
void CapturePresetSize(const std::string &preset, int32_t *width, int32_t *height);

// The rectangle the window gives for the preview.
struct CaptureRect {
    double x = 0, y = 0, width = 0, height = 0;
};

// The preview layer: the newest camera frame for the window, from the
// capture session it was made for. A layer outlives its session harmlessly:
// once capture is torn down it has no frames (the window takes the new one
// at "newcameraplugin").
class CameraPreviewLayer {
public:
    explicit CameraPreviewLayer(std::weak_ptr<CamCapture> capture) : capture_(std::move(capture)) {}
    // Packed 4:2:2 rows of width * 2 bytes; false when no new frame came.
    bool takeFrame(std::vector<uint8_t> *bytes, int32_t *width, int32_t *height);
    CaptureRect frame() const;
    void setFrame(const CaptureRect &r);

private:
    mutable std::mutex mu_;
    CaptureRect frame_;
    std::weak_ptr<CamCapture> capture_;
};

struct VideoManagerConfig {
    std::string camera = "auto";  // "auto" (or empty), "synthetic" or a node path
    EncoderBackend encoder = EncoderBackend::Software;
    std::chrono::milliseconds watchdogPeriod{3000};
    CamSystemConfig cameras;

    static VideoManagerConfig fromSettings(const AppSettings &s);
};

struct VideoManagerPorts {
    CaptureStore *store = nullptr;         // null: the manager's own memory store
    StreamDescriber *describer = nullptr;  // null: nobody is told
    SoftwareEncoderPorts encoder;          // the live encoder's sink, watermark and clock
    MainQueue *mainQueue = nullptr;        // null: MainQueue::main()
    NoticeCenter *notices = nullptr;       // null: NoticeCenter::defaultCenter()
};

class ZelVideoManager final : public EncoderOwner {
public:
    // The process's manager, made on first use with the wiring given to
    // setSharedWiring (else the installed settings and no ports) and never
    // destroyed.
    static ZelVideoManager &shareManager();
    static void setSharedWiring(const VideoManagerConfig &config, const VideoManagerPorts &ports);

    // On the main queue's thread: builds the list, the encoder and the
    // session; starts nothing.
    ZelVideoManager(const VideoManagerConfig &config, const VideoManagerPorts &ports);
    ~ZelVideoManager() override;
    ZelVideoManager(const ZelVideoManager &) = delete;
    ZelVideoManager &operator=(const ZelVideoManager &) = delete;

    // Main queue.
    void initCameraInfo();
    void initEncoder();
    bool initVideoInputAndOutput();
    std::string getCurSessionPreset() const;
    void start();
    void stop();
    void startCheck();
    void stopCheck();
    void checkCamera();
    void clearResource();
    std::shared_ptr<CameraPreviewLayer> getCameraView(const CaptureRect &rect);

    // Any thread; the work runs on the main queue. setFocusWithX answers
    // false ("not supported", nothing done) when the camera has no point
    // focus; x and y are picture pixels of the encoder's size, clamped.
    bool setFocusWithX(int32_t x, int32_t y);
    void changeResolution(int32_t resolution);
    void changeVideoQualityLevel(int32_t level);
    void brightnessAdjust(bool on);

    // "avDataoutput".
    void captureOutput(const CamFrame &frame);

    Encoder *getEncoder() override { return encoder_.get(); }
    int32_t cameraCount() const { return 1; }
    int32_t streamCount(int32_t /*camera*/) const { return 1; }
    int32_t currentCamerId() const { return 0; }
    int32_t currentStreamId() const { return 0; }
    bool isSupport720P() const { return true; }
    int32_t bitrateWithCamera(int32_t camera, int32_t stream) const;
    int32_t framerateWithCamera(int32_t camera, int32_t stream) const;
    int32_t imageQualityWithCamera(int32_t camera, int32_t stream) const;
    int32_t keyFrameIntervalWithCamera(int32_t camera, int32_t stream) const;
    std::pair<double, double> resolutionWithCamera(int32_t camera, int32_t stream) const;
    bool getDeviceIsRunning() const { return running_.load(); }

    // For the application and tests.
    EncoderInfo encoderInfo() const;
    DispatchQueue &queue() { return queue_; }
    std::vector<CameraInfo> cameras() const;  // main queue
    int32_t frameCount() const { return curFrameCount_.load(); }

private:
    void onMain(std::function<void()> job);
    void report(const std::vector<std::string> &lines);
    void logUser(const std::string &line);

    const VideoManagerConfig config_;
    VideoManagerPorts ports_;
    MemoryCaptureStore ownStore_;
    MainQueue &main_;
    NoticeCenter &notices_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    DispatchQueue queue_{"avDataoutput"};
    std::unique_ptr<Encoder> encoder_;

    // Main queue only.
    std::vector<CameraInfo> cameraArray_;
    std::shared_ptr<CamCapture> capture_;  // the session
    std::shared_ptr<CameraPreviewLayer> previewLayer_;
    CaptureRect previewFrame_;
    int32_t curCameraIndex_ = 0;
    int32_t lastFrameCount_ = 0;
    MainTimer checkCameraAvaliable_;
    bool rebuildFailing_ = false;          // the last rebuild found no camera
    std::vector<std::string> reported_;    // the device lines of the current state
    std::vector<std::string> pending_;     // lines of the build in progress

    mutable std::mutex infoMu_;
    EncoderInfo encoderInfo_;  // under infoMu_

    std::atomic<int32_t> curFrameCount_{0};
    std::atomic<bool> running_{false};
    std::atomic<bool> focusSupported_{false};
};
