// ZelServerCommunicator: the application's one bridge to the SDK's object
// interface. It starts the SDK with the application's folders and identity,
// describes the camera, its stream and the microphone, logs in, mirrors the
// device's identity and states into the settings model and tells the
// observers (the window) of every change. It also answers the viewers'
// custom commands (server_communicator_cmd.cpp).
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
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "kiv_streamer.h"
#include "main_queue.h"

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
};

class ZelServerCommunicator : public Kiv_Streamer_Delegate,
                              public Kiv_Streamer_Cmd_Delegate,
                              public Kiv_Streamer_Media_RevStream_Delegate,
                              public Kiv_Streamer_Media_Record_Delegate,
                              public Kiv_Streamer_Media_AV_Delegate,
                              public Kiv_Streamer_Media_MotionDetect_Delegate,
                              public Kiv_Streamer_Media_H264Encoder_Delegate {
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
    void changeResolution();

    Kiv_Streamer *kivStreamer() const { return kivStreamer_; }
    void setKivStreamer(Kiv_Streamer *s) { kivStreamer_ = s; }
    bool takeEncoderNeedAdjustParam() { return encoderNeedAdjustParam_.exchange(false); }
    bool encoderNeedAdjustParam() const { return encoderNeedAdjustParam_.load(); }

    // Streamer delegate (SDK threads).
    void onUpdateCID(uint64_t cid) override;
    void onDeviceNameChange(const char *name) override;
    void onUpdateUserName(const char *user, const char *pwd) override;
    void onLoginResultWithLoginState(int32_t state, int32_t progress, int32_t errCode) override;
    // Media delegates (SDK threads).
    void onRecordStart() override { updateServerRecordStatus(1); }
    void onRecordStop() override { updateServerRecordStatus(0); }
    void onMotionDetectStart() override { updateServerMotionStatus(1); }
    void onMotionDetectStop() override { updateServerMotionStatus(0); }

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
    stru_JPEG_SNAP_CTX *jpegHandle_ = nullptr;
    std::atomic<bool> encoderNeedAdjustParam_{false};
    std::atomic<bool> isFirstLauch_{false};
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// Battery level from a power-supply tree (/sys/class/power_supply): the
// first battery's "capacity", else energy_now/energy_full or
// charge_now/charge_full; -1 when there is none or the maximum is 0.
int32_t Communicator_BatteryLevelFrom(const std::string &powerSupplyDir);
