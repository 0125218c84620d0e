// ZelServerCommunicator: the application's one bridge to the SDK's object
// interface. It starts the SDK with the application's folders and identity,
// describes the camera, its stream and the microphone, logs in, mirrors the
// device's identity and states into the settings model and tells the
// observers (the window) of every change. It also answers the viewers'
// custom commands (server_communicator_cmd.cpp) and carries the media half
// (server_communicator_media.cpp): it is the live encoders' frame sink,
// watermark service and clock, the audio streamer's sink, the on-demand
// encoders' NAL sink and owner, and it answers every media delegate call.
//
// Threads.
//  - start, stop, the setters and the getters run on the main queue's thread.
//  - The SDK calls the delegate methods on its own threads; every state
//    change and every observer call is moved to the main queue in the order
//    the notices arrived, so observers run there, one notice at a time.
//  - Observers are added on the main queue and must outlive the
//    communicator; none may be added while a notice is delivered.
//  - The custom commands run on the SDK's callback queue; they only read
//    the store, hand values to the video port and send through the SDK.
//  - The forwarders run on their callers' queues (encoder queues, the audio
//    encode thread, the SDK's encode tasks) and keep no state. The logo
//    records are filled by start before capture runs and are read-only
//    afterwards. The collect flags are applied under one lock, so a flag and
//    its re-application by captureStarted never cross. The JPEG and
//    on-demand encoder calls run on the SDK thread that needs them; each
//    thread has its own frame buffer.
//
// Collect flags that come early. The SDK can raise one only after start()
// (its login); the application starts the audio streamer before that and
// the video manager after it. The video manager's start calls
// captureStarted (it is the describer), which applies the flags that came
// before capture ran. The audio streamer's first start needs nothing: it was
// queued on the streamer's serial queue before start() ran, and a flag's
// record switch is queued behind it, so it finds the streamer running. Its
// started handler (wired by start()) covers a later start, after a stop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "audio_streamer.h"
#include "encoder.h"
#include "encoder_creator.h"
#include "encoder_ports.h"
#include "kiv_streamer.h"
#include "logo_watermark.h"
#include "main_queue.h"
#include "software_encoder.h"
#include "video_manager.h"

struct stru_JPEG_SNAP_CTX;
class ZelVideoManager;

// What the communicator needs of the video manager (a test gives a fake).
class CommunicatorVideo {
public:
    virtual ~CommunicatorVideo() = default;
    virtual int32_t cameraCount() const = 0;
    virtual int32_t streamCount(int32_t camera) const = 0;
    virtual bool isSupport720P() const = 0;
    virtual std::pair<double, double> resolutionWithCamera(int32_t camera, int32_t stream) const = 0;
    virtual int32_t bitrateWithCamera(int32_t camera, int32_t stream) const = 0;
    virtual int32_t framerateWithCamera(int32_t camera, int32_t stream) const = 0;
    virtual int32_t keyFrameIntervalWithCamera(int32_t camera, int32_t stream) const = 0;
    virtual int32_t imageQualityWithCamera(int32_t camera, int32_t stream) const = 0;
    // Any thread; the manager applies them on the main queue.
    virtual bool setFocusWithX(int32_t x, int32_t y) = 0;
    virtual void changeResolution(int32_t resolution) = 0;
    virtual void changeVideoQualityLevel(int32_t level) = 0;
    virtual void brightnessAdjust(bool on) = 0;
    // The current live encoder (the video manager's getEncoder); null when
    // there is none yet.
    virtual Encoder *getEncoder() { return nullptr; }
};

// The port over the process's video manager.
std::unique_ptr<CommunicatorVideo> CommunicatorVideoOf(ZelVideoManager &manager);

// The stored choices the custom commands read (StoreDataManager in the
// application).
class CommunicatorStore {
public:
    virtual ~CommunicatorStore() = default;
    virtual int32_t curDefinition() const = 0;
    virtual int32_t curVideoQualityLevle() const = 0;
    virtual bool useBrightnessAdjust() const = 0;
};

class StoreDataManager;
// The port over the stored capture preferences.
std::unique_ptr<CommunicatorStore> CommunicatorStoreOf(StoreDataManager &store);

// Observers; every method is optional.
class ZelServerCommunicatorDelegate {
public:
    virtual ~ZelServerCommunicatorDelegate() = default;
    virtual void cidUpdate(const std::string & /*cid*/) {}
    virtual void userNameUpdate(const std::string & /*user*/, const std::string & /*pwd*/) {}
    virtual void deviceNameUpdate(const std::string & /*name*/) {}
    virtual void updateServerStatus(int32_t /*state*/) {}
    virtual void updateRecordStatus(int32_t /*status*/) {}
    virtual void updateMotionStatus(int32_t /*status*/) {}
    virtual void updateRecordTime(int32_t /*camera*/, int32_t /*s1*/, int32_t /*e1*/, int32_t /*s2*/,
                                  int32_t /*e2*/) {}
    virtual void updateMotionTime(int32_t /*camera*/, uint8_t /*sensi1*/, int32_t /*s1*/, int32_t /*e1*/,
                                  uint8_t /*sensi2*/, int32_t /*s2*/, int32_t /*e2*/) {}
    virtual void alarmChangedWithPushStatus(bool /*on*/) {}
    virtual void alarmChangedWithPEmailStatus(bool /*on*/) {}
};

struct CommunicatorConfig {
    std::string appFolder;         // cache path; the work path is its "ZelConf"
    std::string appVersion;
    std::string companyId;
    std::string companyKey;
    std::string appId = "18";
    KivPreStartSettings preStart;
    MainQueue *mainQueue = nullptr;        // null: MainQueue::main()
    Kiv_Streamer *streamer = nullptr;      // null: Kiv_Streamer::defaultStreamer()
    CommunicatorVideo *video = nullptr;    // required before start
    CommunicatorStore *store = nullptr;    // null: the custom commands read defaults
    // Reads the battery level in percent, or -1 (null: the system's).
    std::function<int32_t()> batteryLevel;
    // Takes each custom command's reply text and its viewer (null: sent
    // through the SDK's command part).
    std::function<void(const std::string &reply, uint64_t peer)> customReply;
    // The microphone and talk-back streamer (null: ZelAudioManager's).
    AudioStreamer *audio = nullptr;
    // The kind of encoder the SDK gets on demand (the live encoder's backend).
    OnDemandKind onDemandKind = OnDemandKind::kSoftware;
    // Folder of the logo images (empty: the program's own folder).
    std::string resourceDir;
};

class ZelServerCommunicator : public Kiv_Streamer_Delegate,
                              public Kiv_Streamer_Cmd_Delegate,
                              public Kiv_Streamer_Media_RevStream_Delegate,
                              public Kiv_Streamer_Media_Record_Delegate,
                              public Kiv_Streamer_Media_AV_Delegate,
                              public Kiv_Streamer_Media_MotionDetect_Delegate,
                              public Kiv_Streamer_Media_H264Encoder_Delegate,
                              public EncoderFrameSink,
                              public EncoderWatermark,
                              public EncoderClock,
                              public EncoderOwner,
                              public AudioStreamSink,
                              public OnDemandNalSink,
                              public StreamDescriber {
public:
    // The process's communicator, made on first use with the wiring given to
    // setSharedConfig and never destroyed.
    static ZelServerCommunicator &shareCommunicator();
    static void setSharedConfig(const CommunicatorConfig &config);

    explicit ZelServerCommunicator(CommunicatorConfig config);
    ~ZelServerCommunicator() override;
    ZelServerCommunicator(const ZelServerCommunicator &) = delete;
    ZelServerCommunicator &operator=(const ZelServerCommunicator &) = delete;

    bool isFirstLaunch() const;
    std::string getSDKConfigFilePath() const;   // work path, "/" appended; made when missing
    std::string getSDKRecordFilePath() const;   // cache path, "/" appended; made when missing

    void start();
    void stop();
    void initZelConfigDataFromSDK();
    void setRandomUsernameAndPwd();
    void setDefaultZelName(uint64_t cid);

    void addObserver(ZelServerCommunicatorDelegate *observer);
    void removeObserver(ZelServerCommunicatorDelegate *observer);
    void notifyObserver(const std::function<void(ZelServerCommunicatorDelegate &)> &call);

    // Notices: queued on the main queue in the order received.
    void cidUpdate(uint64_t cid);
    void userNameUpdate(const std::string &user, const std::string &pwd);
    void deviceNameUpdate(const std::string &name);
    void updateServerStatus(int32_t state);
    void updateServerRecordStatus(uint8_t status);
    void updateServerMotionStatus(uint8_t status);
    void updateRecordTime(int32_t camera, int32_t s1, int32_t e1, int32_t s2, int32_t e2);
    void updateMotionTime(int32_t camera, uint8_t sensi1, int32_t s1, int32_t e1, uint8_t sensi2, int32_t s2,
                          int32_t e2);
    void alarmChangedWithPEmailStatus(bool on);
    void alarmChangedWithPushStatus(bool on);

    int32_t getServerStatus() const { return serverStatus_.load(); }
    int32_t getRecordStatus() const { return recordStatus_.load(); }
    int32_t getMotionStatus() const { return motionStatus_.load(); }
    bool firstLaunchPending() const { return isFirstLauch_.load(); }

    // Refuses (false, with the reason) an empty user name or password and
    // any character that would change the pairing text ('&', '=', or
    // outside printable ASCII); the device name is not part of that text.
    bool setZelName(const std::string &name, const std::string &user, const std::string &pwd,
                    std::string *error);
    void setCameraName(const std::string &name);
    void setRecordPath(const std::string &path);   // nothing: recordings stay in the cache path
    // Describes the stream again after the video manager changed its size.
    void changeResolution() override;

    Kiv_Streamer *kivStreamer() const { return kivStreamer_; }
    void setKivStreamer(Kiv_Streamer *s) { kivStreamer_ = s; }
    bool takeEncoderNeedAdjustParam() { return encoderNeedAdjustParam_.exchange(false); }
    EncoderCreator &encoderCreator() { return *encoderCreator_; }
    // The ports the video manager gives its live encoder: this communicator.
    SoftwareEncoderPorts encoderPorts();
    bool encoderNeedAdjustParam() const { return encoderNeedAdjustParam_.load(); }
    void setEncoderNeedAdjustParam() { encoderNeedAdjustParam_ = true; }

    // Streamer delegate (SDK threads).
    void onUpdateCID(uint64_t cid) override;
    void onDeviceNameChange(const char *name) override;
    void onUpdateUserName(const char *user, const char *pwd) override;
    void onLoginResultWithLoginState(int32_t state, int32_t progress, int32_t errCode) override;
    void onValueAddedServiceStateChange(int32_t state) override;
    // Command delegate (SDK callback queue).
    void onEmailSettingsWithPeerCID(uint64_t peer, bool alert, const char *address) override;
    void onPushSettingWithPeerCID(uint64_t peer, bool alert) override;
    // Media delegates (SDK threads).
    void onRecordStart() override { updateServerRecordStatus(1); }
    void onRecordStop() override { updateServerRecordStatus(0); }
    void onScheduledRecordSettingUpdate(const std::vector<KivTimeRecordSetting> &settings,
                                        uint64_t camera) override;
    void onMotionDetectStart() override { updateServerMotionStatus(1); }
    void onMotionDetectStop() override { updateServerMotionStatus(0); }
    void onMotionDetectSettingUpdate(const std::vector<KivMotionDetectSetting> &settings, uint64_t camera) override;
    void onKeyFrameRequiredForCamera(uint64_t camera, uint64_t stream) override;
    // The picture's bytes stay the snapshot context's (this thread's buffer).
    void onGetJpegFrame(uint8_t **frame, uint64_t *length, int32_t jpegType, uint64_t camera,
                        uint64_t stream) override;
    void onAdjustVideoBitrate(uint64_t bitRate, uint64_t frameRate, uint64_t imageQuality, uint64_t iFrameInterval,
                              uint64_t camera, uint64_t stream) override;
    // 1 starts the producer, any other value stops it. A flag is also
    // remembered: captureStarted applies it again.
    void onVideoCollectFlagNotify(int32_t flag, uint64_t camera, uint64_t stream) override;
    void onAudioCollectFlagNotify(int32_t flag, uint64_t mic) override;
    void onRawVideoCollectFlagNotify(int32_t flag, uint64_t camera, uint64_t stream) override;
    // The detection frame (the SDK does not ask for it): false when there is
    // no frame yet, the buffer then untouched.
    bool onGetYUV420Frame(std::vector<uint8_t> *frame, uint64_t camera, uint64_t stream);
    void onRevStreamDataToPlay(const uint8_t *data, uint64_t length, int32_t type, uint64_t peer) override;
    int64_t onRevStreamStatus(uint64_t peer, const char *url, uint64_t status) override;
    void *onVideoEncoderCreateWithWidth(uint64_t width, uint64_t height) override;
    int64_t onVideoEncodeFrameWithHandle(void *handle, bool *needIFrame, const uint8_t *yuv420Frame,
                                         uint64_t timeStamp, uint8_t **h264Frame, uint64_t *h264FrameLen) override;
    int64_t onVideoEncoderCloseWithHandle(void *handle) override;

    // Capture runs (the video manager's start), or the audio streamer runs
    // again after a stop (its started handler): the collect flags that are
    // on are applied again, so a viewer who came before it gets it.
    void captureStarted() override;

    // Forwarders to the media interface (callers' threads).
    void sendVideoStream(const uint8_t *buf, uint32_t bufLen, uint32_t timeStamp, bool isKeyFrame, int32_t camera,
                         int32_t stream) override;
    void sendH264NalData(uint8_t *const *nal, const uint32_t *nalLen, uint64_t nalNum, uint32_t timeStamp,
                         bool isIFrame, int32_t camera, int32_t stream) override;
    void sendYUVVideoStream(const uint8_t *buf, uint32_t bufLen, uint32_t timeStamp, int32_t camera,
                            int32_t stream) override;
    void sendAudioStream(const uint8_t *buf, int32_t bufLen, uint32_t timeStamp, int32_t micId) override;
    void asynSendH264NalData(uint8_t *const *nal, const uint32_t *nalLen, uint64_t nalNum, uint64_t timeStamp,
                             bool isIFrame, uint64_t handle) override;
    int64_t asynSendVideoStream(const uint8_t *buf, int32_t bufLen, uint32_t timeStamp, bool isKeyFrame,
                                int64_t handle);
    void brightnessAdjustWithYUVData(uint8_t *y, int32_t width, int32_t height) override;
    void addWaterMark(uint8_t *y, int32_t width, int32_t height) override;
    void addLogoWaterMarkWithYBuf(uint8_t *y, uint8_t *u, uint8_t *v, int32_t width, int32_t height) override;
    uint32_t getCurrentTicket() override;
    Encoder *getEncoder() override;

    // Logo set-up (end of start): the "_cn" images when the user's language
    // is a Chinese one, else the "_en" ones.
    void initLogoWaterMark();
    void initLogoWaterMarkForHans(bool hans);
    // Decodes a logo image of the resource folder into the record; a missing
    // or bad image leaves it empty (no logo) with one log line.
    bool initWaterMark(LogoWaterMark *logo, const std::string &logoName);
    const LogoWaterMark &watermark480P() const { return watermark_480P_; }
    const LogoWaterMark &watermark720P() const { return watermark_720P_; }
    std::string resourceDir() const;

    // Viewers' custom commands (SDK callback queue).
    void onRecvData(const uint8_t *data, uint64_t length, uint64_t peer) override;
    // Battery level in percent, or -1.
    int32_t getCurrentBatteryLevel();

private:
    std::string workPath() const;
    void dispatchCustomCommand(const void *request, uint64_t peer);
    void sendCustomerRsp(const std::string &name, const void *requestId, void *param, uint64_t peer);

    CommunicatorConfig config_;
    MainQueue &main_;
    Kiv_Streamer *kivStreamer_;
    std::vector<ZelServerCommunicatorDelegate *> delegateArray_;
    std::atomic<int32_t> serverStatus_{0};
    std::atomic<int32_t> recordStatus_{0};
    std::atomic<int32_t> motionStatus_{0};
    std::atomic<stru_JPEG_SNAP_CTX *> jpegHandle_{nullptr};
    LogoWaterMark watermark_480P_;
    LogoWaterMark watermark_720P_;
    std::atomic<uint64_t> logoSkippedSize_{0};   // W << 32 | H of the last frame the logo did not fit
    std::atomic<bool> encoderNeedAdjustParam_{false};
    std::atomic<bool> isFirstLauch_{false};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);

    AudioStreamer &audioStreamer();
    // Collect flags: the last value of each, applied under collectMu_.
    std::mutex collectMu_;
    int32_t videoFlag_ = 0;
    int32_t rawFlag_ = 0;
    int32_t audioFlag_ = 0;
    void applyVideoFlag(int32_t flag);
    void applyRawFlag(int32_t flag);
    void applyAudioFlag(int32_t flag);
    // Talk-back: the SDK audio code of each viewer's stream, read once per
    // stream (under talkMu_).
    std::mutex talkMu_;
    std::vector<std::pair<uint64_t, int32_t>> talkbackLaw_;
    int32_t talkbackLawOf(uint64_t peer);
    bool audioWired_ = false;
    std::unique_ptr<EncoderCreator> encoderCreator_;
};

// Battery level from a power-supply tree (/sys/class/power_supply): the
// first battery's "capacity", else energy_now/energy_full or
// charge_now/charge_full; -1 when there is none or the maximum is 0.
int32_t Communicator_BatteryLevelFrom(const std::string &powerSupplyDir);
