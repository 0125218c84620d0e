// CheckVersionUtility: asks the update server, at start and then every 4
// hours, whether the installed version is current. An offered update
// (1001) fetches a message text and shows it in a dialog whose "upgrade_now"
// opens the download address in the browser; a required one (1010) shows a
// dialog that comes back 1 s after each dismissal.
//
// The server is the "update_url" setting (scheme, host, port; http or
// https, https verified against the system store plus the CA file
// setting); empty means no check (one log line). The request is
//   GET <update_url>/briselversion/ckversion.php?v=%d&lan=%d&app=18&cid=%s
// with the CID read for each request (it is empty until the SDK gave one).
// Only http and https addresses are fetched or opened; the message body is
// capped at 64 KiB and shown as plain text.
//
// Threads: everything is on the main queue except the transfers, which run
// with libcurl on a worker thread each; their results come back as main
// queue jobs, dropped when the request was cancelled or the object is gone.
// The destructor cancels the transfers and joins their threads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "main_queue.h"

class PlatformWindow;

struct CheckVersionConfig {
    std::string updateUrl;   // scheme://host[:port]; empty: no check
    std::string caFile;      // extra trusted CA for https (tests)
    std::string appVersion;  // "major.minor.patch"
    MainQueue *mainQueue = nullptr;       // null: MainQueue::main()
    PlatformWindow *window = nullptr;     // the key window; null: dialogs are logged only
    std::function<std::string()> cid;     // null: the settings model's CIDNumber
    int32_t language = -1;                // -1: UIUtileTool::getLanuageCode()
};

class CheckVersionUtility {
public:
    enum Status : int32_t { kIdle = 0, kVersionSent = 1, kMessageSent = 2, kFinished = 3, kFailed = 4 };
    static constexpr std::chrono::seconds kCheckPeriod{14400};  // 4 hours
    static constexpr std::chrono::milliseconds kForcedAgain{1000};
    static constexpr size_t kMaxBody = 64 * 1024;  // a reply or message longer is cut here
    static constexpr const char *kPath = "/briselversion/ckversion.php";

    // The process's checker, made on first use (main queue) with the config
    // given to setSharedConfig, and never destroyed.
    static CheckVersionUtility &ShareInstance();
    static void setSharedConfig(const CheckVersionConfig &config);

    explicit CheckVersionUtility(CheckVersionConfig config);
    ~CheckVersionUtility();
    CheckVersionUtility(const CheckVersionUtility &) = delete;
    CheckVersionUtility &operator=(const CheckVersionUtility &) = delete;

    void setWindow(PlatformWindow *window) { config_.window = window; }

    int32_t getVersionNumber() const { return VersionNumberOf(config_.appVersion); }
    int32_t getLanguage() const;
    // major << 24 | minor << 16 | patch << 8, each number's low 8 bits;
    // missing numbers count as 0.
    static int32_t VersionNumberOf(const std::string &version);

    // Sends the version request at once and every 4 hours after.
    void start();
    void timeCallBack();
    void sendCheckVerRequest();
    void sendGetmsgRequest(const std::string &url);
    void showProposedAlert();
    void showForcedAlert();
    // returnCode: 1 the default button, 0 the alternate one; context 0 the
    // offer, 1 the required update.
    void alertDidEnd(int32_t returnCode, int32_t context);

    std::string checkVersionUrl() const;  // with the current CID
    int32_t status() const { return status_; }
    int32_t returnCode() const { return returnCode_; }
    const std::string &msgContent() const { return msgContent_; }
    const std::string &downloadUrl() const { return downloadUrl_; }
    const std::string &latestVersionNum() const { return latestVersionNum_; }
    bool isAlertShow() const { return isAlertShow_; }
    bool timerRunning() const { return checkVerTimer_.active(); }

private:
    struct Request;
    std::shared_ptr<Request> Get(const std::string &url, std::function<void(bool ok, std::string body)> done);
    void Cancel(std::shared_ptr<Request> &request);
    void OnVersionReply(const std::string &body);
    void OpenDownload();
    std::string L(const char *key) const;

    CheckVersionConfig config_;
    MainQueue &main_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::shared_ptr<Request> checkVerRequest_;
    std::shared_ptr<Request> getMsgRequest_;
    std::string msgContent_;
    std::string downloadUrl_;
    std::string latestVersionNum_;
    MainTimer checkVerTimer_;
    int32_t returnCode_ = 0;
    int32_t status_ = kIdle;
    bool isAlertShow_ = false;
    std::mutex threadsMu_;
    std::vector<std::pair<std::shared_ptr<Request>, std::thread>> threads_;  // under threadsMu_
};

// True for an absolute http or https address with a host.
bool CheckVersion_IsWebAddress(const std::string &url);
