// Kiv_Streamer: the object an application starts the SDK with and hears it
// through. It owns the callback queue "dispatch_streamer_callback" (on
// which the application's delegates are called), the capacity, command and
// media parts, and it receives every module message for the object
// interface (on "FerryThread") and the viewers' custom data.
//
// Start: defaultStreamer() -> delegates set -> initStreamerWithWorkPath()
// (stores only) -> setPreStartSettings() (optional) ->
// setLoginInfoWithCompanyID() (the SDK, "FerryThread" and the business
// modules start here) -> the media part's descriptions -> login().
// Making the object touches nothing of the SDK.
//
// Threads: start, login, logout and the identity calls run on one thread
// (the application's main thread); logWithLogLevel() and notifyMsgToUser()
// may be called from any thread. Delegate calls run on
// "dispatch_streamer_callback", except the configuration-change calls of
// Kiv_Streamer_Delegate (onUpdateCID, onUpdateUserName, onDeviceNameChange,
// onUpdateSymbol, onValueAddedServiceStateChange) and the media part's
// channel events, which run on "FerryThread". Delegate pointers are atomic;
// a delegate must outlive its registration.
//
// Lifetime: defaultStreamer() makes the process-wide instance on first use
// (guarded, any thread); destroy() frees it: the callback queue is stopped
// after running what was queued, then the SDK is torn down (its modules,
// the ferry, the base), then the object goes. No queued call outlives it.
//
// Results: 0 success, 1 failure, unless a method says otherwise.
//
// Selector -> C++ (arguments in selector order; texts UTF-8, nil as null):
//   defaultStreamer / destroy (class)           static defaultStreamer() / destroy()
//   setLanguage:                                setLanguage(code)
//   setUserName:andPwd:                         setUserName(user, pwd)
//   initStreamerWithWorkPath:CachePath:AppVersion:
//                                               initStreamerWithWorkPath(work, cache, appVersion)
//   (settings before the start)                 setPreStartSettings(settings)
//   setLoginInfoWithCompanyID:CompanyKey:AppID:Symbol:
//                                               setLoginInfoWithCompanyID(id, key, appId, symbol)
//   CID / getKivVersion / setLogEnabled:        CID() / getKivVersion() / setLogEnabled(on)
//   logWithLogLevel:LogFormat:                  logWithLogLevel(level, format, ...)
//   userName / pwd / deviceName                 userName() / pwd() / deviceName()
//   setDeviceName:                              setDeviceName(name)
//   sessionCurNum / setSessionMaxNum:           sessionCurNum() / setSessionMaxNum(n)
//   login / logout                              login() / logout()
//   notifyMsgToUser:                            notifyMsgToUser(job)
//   delegate, streamerCapacity, streamerMedia, streamerCmd, appVersion, workPath, cachePath
//                                               delegate() ... cachePath()
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "kiv_streamer_cmd.h"
#include "kiv_streamer_media.h"
#include "kiv_streamer_types.h"
#include "sa_streamer_delegates.h"
#include "tras.h"

class DispatchQueue;

// Settings taken before the SDK starts. An empty field (or no deployment
// record) keeps the SDK's default. None of them is ever logged.
struct KivPreStartSettings {
    std::optional<stru_TRAS_DEPLOY_CFG> deploy;  // lookup, auth and LAN services of the transport
    std::string httpBodyKey;                     // key of the HTTP bodies
    std::string cfgFileKey;                      // key of the configuration files (bytes)
    std::string caFile;                          // extra CA file (PEM) for TLS connections
    std::string cloudSecretWord;                 // default word of the cloud storage secret
};

class Kiv_Streamer : public Sa_Streamer_Senv_Delegate, public Sa_Streamer_Cmd_Delegate {
public:
    static Kiv_Streamer *defaultStreamer();
    static void destroy();

    // Makes the queue and the parts and points the adapters' delegates here
    // (the newest object wins); no SDK call.
    Kiv_Streamer();
    ~Kiv_Streamer() override;
    Kiv_Streamer(const Kiv_Streamer &) = delete;
    Kiv_Streamer &operator=(const Kiv_Streamer &) = delete;

    int64_t setLanguage(int32_t code);                           // 0
    // 1 when the SDK took them, else 0.
    int64_t setUserName(const char *user, const char *pwd);
    int64_t initStreamerWithWorkPath(const char *workPath, const char *cachePath, const char *appVersion);  // 0
    // 0 taken; 1 after the SDK started or refused by the SDK (a key of a bad
    // length).
    int64_t setPreStartSettings(const KivPreStartSettings &settings);
    // 0 started; 1 the SDK could not start (nothing of it then runs).
    int64_t setLoginInfoWithCompanyID(const char *companyId, const char *companyKey, const char *appId,
                                      const char *symbol);
    uint64_t CID();                                              // 0 when the SDK has none
    std::optional<std::string> getKivVersion();
    void setLogEnabled(bool on);
    // The application's lines in the SDK's run log under "PID_APP": level 1
    // INFO, 2 WARN, 0 DBG (without function name), any other ERR. A null
    // format does nothing.
    void logWithLogLevel(int32_t level, const char *format, ...) __attribute__((format(printf, 3, 4)));
    std::optional<std::string> userName();                       // none when unset
    std::optional<std::string> pwd();                            // none when unset
    int64_t setDeviceName(const char *name);                     // 0
    std::optional<std::string> deviceName();                     // none when unset
    uint64_t sessionCurNum();
    // 0; 1 for a count above INT32_MAX (the transport's limit is an int).
    int64_t setSessionMaxNum(uint64_t count);
    int64_t login();                                             // 0; the outcome comes as login states
    int64_t logout();                                            // 0
    // Runs the job on "dispatch_streamer_callback" later; dropped once the
    // object is being destroyed.
    void notifyMsgToUser(std::function<void()> job);

    // Module messages (on "FerryThread") and viewers' custom data.
    uint32_t onRecvMsg(Sa_Streamer_Msg &msg) override;
    void onRecvData(const uint8_t *data, uint32_t length, uint64_t peerCid) override;

    Kiv_Streamer_Delegate *delegate() const { return delegate_.load(std::memory_order_acquire); }
    void setDelegate(Kiv_Streamer_Delegate *d) { delegate_.store(d, std::memory_order_release); }
    Kiv_Streamer_Capacity &streamerCapacity() { return capacity_; }
    Kiv_Streamer_Media &streamerMedia() { return *media_; }
    Kiv_Streamer_Cmd &streamerCmd() { return *cmd_; }
    std::string appVersion() const;
    std::string workPath() const;
    std::string cachePath() const;

private:
    void setCapacity();
    void LogOrKeep(const char *func, uint32_t line, std::string text);   // under mu_
    // Module message handlers: SDK result codes (0 handled or ignored, 1 not
    // handled, 2 a missing text).
    uint32_t processBaseMsg(Sa_Streamer_Msg &msg);
    uint32_t processConfigChangeMsg(Sa_Streamer_Msg &msg);
    uint32_t processAuthMsg(Sa_Streamer_Msg &msg);
    uint32_t processAuthStateUpdateMsg(Sa_Streamer_Msg &msg);
    uint32_t processViewerPresenceStateUpdateMsg(Sa_Streamer_Msg &msg);
    uint32_t processCmdMsg(Sa_Streamer_Msg &msg);
    uint32_t processUserInfoUpdateMsg(Sa_Streamer_Msg &msg);
    uint32_t processSetStreamQualityMsg(Sa_Streamer_Msg &msg);
    uint32_t processGetTimeMsg(Sa_Streamer_Msg &msg);
    uint32_t processSwitchCameraMsg(Sa_Streamer_Msg &msg);
    uint32_t processSwitchTorchMsg(Sa_Streamer_Msg &msg);
    uint32_t processPtzMsg(Sa_Streamer_Msg &msg);
    uint32_t processRequestIFrameMsg(Sa_Streamer_Msg &msg);
    uint32_t processCmdClipMsg(Sa_Streamer_Msg &msg);
    uint32_t processDetectMsg(Sa_Streamer_Msg &msg);
    uint32_t processSensorNameUpdateMsg(Sa_Streamer_Msg &msg);
    uint32_t processAlarmActionMsg(Sa_Streamer_Msg &msg);
    uint32_t processAlarmNoticeMsg(Sa_Streamer_Msg &msg);
    uint32_t processDuplexChannelMsg(Sa_Streamer_Msg &msg);
    uint32_t processMediaMsg(Sa_Streamer_Msg &msg);
    uint32_t processRecordMsg(Sa_Streamer_Msg &msg);
    uint32_t processTimeUpdateMsg(Sa_Streamer_Msg &msg);
    uint32_t processRecordStateUpdateMsg(Sa_Streamer_Msg &msg);

    std::unique_ptr<DispatchQueue> dispatchCbQueue_;
    std::atomic<Kiv_Streamer_Delegate *> delegate_{nullptr};
    Kiv_Streamer_Capacity capacity_;
    std::unique_ptr<Kiv_Streamer_Media> media_;
    std::unique_ptr<Kiv_Streamer_Cmd> cmd_;
    mutable std::mutex mu_;   // the three stored texts and the early lines
    std::string appVersion_, workPath_, cachePath_;
    struct EarlyLine {
        const char *func;
        uint32_t line;
        std::string text;
    };
    std::vector<EarlyLine> earlyLines_;   // logged before the run log existed
    bool sdkStarted_ = false;   // this object started the SDK (main thread only)
};
