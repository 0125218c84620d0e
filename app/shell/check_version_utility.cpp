// See check_version_utility.h.
#include "check_version_utility.h"

#include <curl/curl.h>
#include <glib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>

#include "itrd_json.h"
#include "sys_log.h"
#include "ui_utile_tool.h"
#include "window.h"
#include "window_strings.h"
#include "zel_config_data.h"

namespace {

// Seconds, passed to libcurl as the connect limit and the whole-transfer limit.
constexpr long kConnectTimeoutS = 10;
constexpr long kTransferTimeoutS = 30;  // no transfer hangs on a silent server
// Sent as the app parameter of every version query.
constexpr const char *kAppId = "18";

// Holds the configuration that ShareInstance copies on its first call, so setSharedConfig only has
// an effect before that call.
CheckVersionConfig &SharedConfig() {
    static CheckVersionConfig config;
    return config;
}

// Percent-encodes every byte except ASCII letters, digits and - _ . ~ for the cid query value; for
// example, "a b" becomes "a%20b". buf holds the three characters and the terminator.
std::string Escape(const std::string &s) {
    std::string out;
    for (unsigned char c : s) {
        if (g_ascii_isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            char buf[4];
            snprintf(buf, sizeof(buf), "%%%02X", c);
            out += buf;
        }
    }
    return out;
}

// The text as valid UTF-8 (a server may send anything).
std::string Utf8(const std::string &bytes) {
    // The length is passed, so the whole body is checked. Invalid sequences are replaced, and a
    // null result gives an empty string.
    gchar *v = g_utf8_make_valid(bytes.data(), static_cast<gssize>(bytes.size()));
    std::string out = v != nullptr ? v : "";
    g_free(v);
    return out;
}

}  // namespace

bool CheckVersion_IsWebAddress(const std::string &url) {
    for (const char *scheme : {"http://", "https://"}) {
        const size_t n = strlen(scheme);
        if (url.size() > n && g_ascii_strncasecmp(url.c_str(), scheme, n) == 0 && url[n] != '/') return true;
    }
    return false;
}

// One transfer: its worker thread fills the body; cancelled is read by the
// transfer's progress callback so that a cancel ends it early.
struct CheckVersionUtility::Request {
    // Set by Cancel or the destructor. It is read on the worker by the progress callback and on
    // the main queue before done runs.
    std::atomic<bool> cancelled{false};
    // Set by the worker once libcurl is done, so Get can join that thread without a long wait.
    std::atomic<bool> finished{false};
};

// Created on the first call from the shared config and never destroyed, so its destructor does not
// run at process exit.
CheckVersionUtility &CheckVersionUtility::ShareInstance() {
    static CheckVersionUtility *instance = new CheckVersionUtility(SharedConfig());
    return *instance;
}

void CheckVersionUtility::setSharedConfig(const CheckVersionConfig &config) { SharedConfig() = config; }

// main_ is initialised from config_, so config_ must be declared before main_. It is the
// configured queue when one is given, else MainQueue::main().
CheckVersionUtility::CheckVersionUtility(CheckVersionConfig config)
    : config_(std::move(config)), main_(config_.mainQueue != nullptr ? *config_.mainQueue : MainQueue::main()) {
    // The function-local static makes curl_global_init run once, even if several instances are
    // built.
    static const CURLcode global = curl_global_init(CURL_GLOBAL_DEFAULT);  // once, before any thread uses curl
    (void)global;
    SysLog_Write("int checkversion URL[%s]", checkVersionUrl().c_str());
}

// alive_ goes false first, so callbacks already posted to the main queue do nothing. The thread
// list is swapped out under the mutex and joined outside it. Each transfer is marked cancelled, so
// libcurl aborts at its next progress callback instead of running to its timeout.
CheckVersionUtility::~CheckVersionUtility() {
    *alive_ = false;
    checkVerTimer_.cancel();
    Cancel(checkVerRequest_);
    Cancel(getMsgRequest_);
    std::vector<std::pair<std::shared_ptr<Request>, std::thread>> threads;
    {
        std::lock_guard<std::mutex> g(threadsMu_);
        threads.swap(threads_);
    }
    for (auto &t : threads) {
        t.first->cancelled = true;
        t.second.join();
    }
}

int32_t CheckVersionUtility::getLanguage() const {
    // A negative configured language means the UI's language code is used.
    return config_.language >= 0 ? config_.language : UIUtileTool::getLanuageCode();
}

// Packs major.minor.patch into the top three bytes, one byte each, with the low byte 0. For
// example, "1.2.3" gives (1<<24)|(2<<16)|(3<<8) = 16909056. Missing parts stay 0, so "2" gives
// 33554432. An empty part reads 0, and a part above 255 keeps only its low byte, so 300 becomes
// 44.
int32_t CheckVersionUtility::VersionNumberOf(const std::string &version) {
    uint32_t parts[3] = {0, 0, 0};
    size_t pos = 0;
    for (int i = 0; i < 3 && pos <= version.size(); ++i) {
        const size_t dot = version.find('.', pos);
        const std::string piece = version.substr(pos, dot == std::string::npos ? std::string::npos : dot - pos);
        parts[i] = static_cast<uint32_t>(strtoul(piece.c_str(), nullptr, 10));
        if (dot == std::string::npos) break;
        pos = dot + 1;
    }
    return static_cast<int32_t>(((parts[0] & 0xff) << 24) | ((parts[1] & 0xff) << 16) | ((parts[2] & 0xff) << 8));
}

std::string CheckVersionUtility::checkVersionUrl() const {
    // The cid comes from config_.cid when it is set, else from the shared configuration data.
    const std::string cid = config_.cid ? config_.cid() : ZelConfigData::sharedZelConfigData().CIDNumber();
    std::string base = config_.updateUrl;
    while (!base.empty() && base.back() == '/') base.pop_back();
    // Trailing slashes are removed from base before kPath is appended. The query holds version,
    // language and app id, for example "?v=16909056&lan=1&app=18&cid=", with the escaped cid last.
    char query[96];
    snprintf(query, sizeof(query), "?v=%d&lan=%d&app=%s&cid=", getVersionNumber(), getLanguage(), kAppId);
    return base + kPath + query + Escape(cid);
}

std::string CheckVersionUtility::L(const char *key) const { return Window_LocalizedString(key, getLanguage()); }

// Without an http or https update_url nothing is sent and no timer starts. Otherwise one check is
// sent at once, and the timer repeats every kCheckPeriod.
void CheckVersionUtility::start() {
    if (config_.updateUrl.empty()) {
        SysLog_Write("update check off: no update_url setting");
        return;
    }
    if (!CheckVersion_IsWebAddress(config_.updateUrl)) {
        SysLog_Write("update check off: update_url is not an http or https address");
        return;
    }
    sendCheckVerRequest();
    checkVerTimer_ = main_.startTimer(kCheckPeriod, kCheckPeriod, [this] { timeCallBack(); });
}

// On each tick: nothing happens while an alert is open. A failed or unfinished check is sent
// again, which cancels any transfer still running. A finished 1000 checks again, and a finished
// 1001 offers the update again.
void CheckVersionUtility::timeCallBack() {
    if (isAlertShow_) return;
    if (status_ != kFinished) {
        sendCheckVerRequest();
        return;
    }
    if (returnCode_ == 1000)
        sendCheckVerRequest();
    else if (returnCode_ == 1001)
        showProposedAlert();
    // 1010: the required-update dialog comes back by itself.
}

// The worker keeps its own reference, so dropping this one does not end the thread; the cancelled
// flag does.
void CheckVersionUtility::Cancel(std::shared_ptr<Request> &request) {
    if (request != nullptr) request->cancelled = true;
    request.reset();
}

// Runs one GET on a new thread and hands done(ok, body) to the main queue. ok is true only when
// libcurl succeeds and the status is 2xx; the body is passed either way.
std::shared_ptr<CheckVersionUtility::Request> CheckVersionUtility::Get(
    const std::string &url, std::function<void(bool ok, std::string body)> done) {
    auto request = std::make_shared<Request>();
    std::weak_ptr<bool> alive = alive_;
    MainQueue *main = &main_;
    const std::string caFile = config_.caFile;
    // url and caFile are captured by value, and the weak alive pointer lets the worker tell
    // whether the utility still exists when the transfer ends.
    std::thread worker([request, url, caFile, alive, main, done = std::move(done)]() mutable {
        struct Sink {
            std::string body;
            Request *request;
        } sink{{}, request.get()};
        CURL *curl = curl_easy_init();
        bool ok = false;
        if (curl != nullptr) {
            curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
            curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
            curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
            // libcurl's timeouts must not rely on signals in a program with several threads.
            curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
            curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutS);
            curl_easy_setopt(curl, CURLOPT_TIMEOUT, kTransferTimeoutS);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
            curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
            // With a CA file, that file and /etc/ssl/certs verify the peer; without one, libcurl's
            // default store does.
            if (!caFile.empty()) {
                curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
                curl_easy_setopt(curl, CURLOPT_CAPATH, "/etc/ssl/certs");
            }
            curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
            curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION,
                             +[](char *p, size_t size, size_t n, void *user) -> size_t {
                                 auto *s = static_cast<Sink *>(user);
                                 const size_t len = size * n;
                                 // At most kMaxBody bytes are kept. Returning the full len anyway
                                 // keeps libcurl from failing the transfer once the cap is
                                 // reached.
                                 const size_t room = kMaxBody - std::min(kMaxBody, s->body.size());
                                 s->body.append(p, std::min(room, len));  // the rest is dropped
                                 return len;
                             });
            // Progress callbacks are off by default. Turning them on lets a cancel abort the
            // transfer through a non-zero return.
            curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
            curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
            curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION,
                             +[](void *user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) -> int {
                                 return static_cast<Sink *>(user)->request->cancelled.load() ? 1 : 0;
                             });
            long code = 0;
            if (curl_easy_perform(curl) == CURLE_OK &&
                curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code) == CURLE_OK)
                ok = code >= 200 && code < 300;
            curl_easy_cleanup(curl);
        }
        // Set whether or not the transfer succeeded, before anything is posted.
        request->finished = true;
        // A destroyed utility gets no callback posted.
        if (alive.expired()) return;
        main->async([request, alive, ok, body = std::move(sink.body), done = std::move(done)]() mutable {
            // A request cancelled after its transfer ended, such as one replaced by a newer send,
            // drops its reply here.
            if (request->cancelled.load()) return;
            done(ok, std::move(body));  // done checks the object itself
        });
    });
    std::lock_guard<std::mutex> g(threadsMu_);
    // Transfers that ended are joined here, so threads never pile up.
    for (auto it = threads_.begin(); it != threads_.end();) {
        // finished is set just before the thread posts and returns, so this join waits at most for
        // that.
        if (it->first->finished.load()) {
            it->second.join();
            it = threads_.erase(it);
        } else {
            ++it;
        }
    }
    threads_.emplace_back(request, std::move(worker));
    return request;
}

// Cancels both outstanding transfers, so only the newest check's reply is acted on. status_ is
// kVersionSent while the transfer runs. The reply moves it to kFinished or kFailed, or
// sendGetmsgRequest moves it on to kMessageSent.
void CheckVersionUtility::sendCheckVerRequest() {
    Cancel(getMsgRequest_);
    Cancel(checkVerRequest_);
    std::weak_ptr<bool> alive = alive_;
    checkVerRequest_ = Get(checkVersionUrl(), [this, alive](bool ok, std::string body) {
        auto a = alive.lock();
        // Both an expired pointer and a false value mean the utility is gone or being destroyed.
        if (a == nullptr || !*a) {
            SysLog_Write(ok ? "sendCheckVerRequest completionBlock safeSelf == nil"
                            : "sendCheckVerRequest failBlock safeSelf == nil");
            return;
        }
        if (!ok) {
            status_ = kFailed;
            SysLog_Write("send checkversion request fail");
            return;
        }
        OnVersionReply(body);
    });
    status_ = kVersionSent;
}

// The reply must be a JSON object. Code 1000 means up to date. Code 1001 offers an update and
// needs the downurl, version and msgurl string fields. Code 1010 requires an update and needs
// downurl and version. Any other code, a missing field or a non-object reply sets kFailed.
void CheckVersionUtility::OnVersionReply(const std::string &body) {
    SysLog_Write("send checkversion request success");
    const std::string text = Utf8(body);
    SysLog_Write("recv checkversion response [%s]", text.c_str());
    ITRD_JSON *json = iTrd_Json_Parse(text.c_str());
    if (json == nullptr || iTrd_Json_ItemType(json) != EN_ITRD_JSON_OBJECT) {
        iTrd_Json_Delete(json);
        status_ = kFailed;
        SysLog_Write(" parse checkversion responsedata error[%s]", "not a JSON object");
        return;
    }
    char *printed = iTrd_Json_Print(json);
    SysLog_Write("resultDict[%s]", printed != nullptr ? printed : "");
    iTrd_Json_Free(printed);
    // Only string-typed fields are accepted, so a number under "version" counts as missing.
    auto str = [json](const char *key, std::string *out) {
        const ITRD_JSON *item = iTrd_Json_GetObjectItem(json, key);
        const char *v = nullptr;
        if (iTrd_Json_ItemType(item) != EN_ITRD_JSON_STRING || iTrd_Json_GetString(item, &v) != 0) return false;
        *out = v != nullptr ? v : "";
        return true;
    };
    // "code" as a number or a decimal text, as a dictionary's integerValue reads both.
    uint32_t code = 0;
    iTrd_Json_GetIntEx(iTrd_Json_GetObjectItem(json, "code"), &code);
    // A code of 0 falls to the default case below and fails the check.
    returnCode_ = static_cast<int32_t>(code);
    std::string downurl, version, msgurl;
    const bool hasDown = str("downurl", &downurl), hasVersion = str("version", &version);
    const bool hasMsg = str("msgurl", &msgurl);
    // The fields were already copied into strings, so the tree can be freed before acting on them.
    iTrd_Json_Delete(json);
    switch (returnCode_) {
        case 1000:
            status_ = kFinished;
            SysLog_Write("version is latest!");
            break;
        case 1001:
            if (hasDown && hasVersion && hasMsg) {
                latestVersionNum_ = version;
                downloadUrl_ = downurl;
                // A 1001 stays unfinished until the message text arrives; the offer is shown from
                // that reply.
                sendGetmsgRequest(msgurl);
            } else {
                status_ = kFailed;
                SysLog_Write("checkver response data error");
            }
            break;
        case 1010:
            if (hasDown && hasVersion) {
                latestVersionNum_ = version;
                downloadUrl_ = downurl;
                status_ = kFinished;
                SysLog_Write("version must be forced update to latest!");
                // kFinished is set first, so timeCallBack never sends again after a required
                // update. The dialog repeats through alertDidEnd instead.
                showForcedAlert();
            } else {
                status_ = kFailed;
                SysLog_Write("checkver response data error");
            }
            break;
        default:
            status_ = kFailed;
            SysLog_Write("checkver returncode is invalid!!");
            break;
    }
}

// Fetches the text shown in the proposed-update dialog. A non-web address fails the check, and the
// next tick starts over.
void CheckVersionUtility::sendGetmsgRequest(const std::string &url) {
    Cancel(getMsgRequest_);
    if (!CheckVersion_IsWebAddress(url)) {
        status_ = kFailed;
        SysLog_Write("send GetmsgRequest request fail: the message address is not http or https");
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    getMsgRequest_ = Get(url, [this, alive](bool ok, std::string body) {
        auto a = alive.lock();
        if (a == nullptr || !*a) {
            SysLog_Write(ok ? "sendGetmsgRequest completionBlock safeSelf == nil"
                            : "sendGetmsgRequest failBlock safeSelf == nil");
            return;
        }
        if (!ok) {
            status_ = kFailed;
            SysLog_Write("send GetmsgRequest request fail");
            return;
        }
        SysLog_Write("send GetmsgRequest request success");
        msgContent_ = Utf8(body);
        SysLog_Write("recv GetmsgRequest response data[%s]", msgContent_.c_str());
        status_ = kFinished;
        showProposedAlert();
    });
    status_ = kMessageSent;
}

// The alert carries the message text and two buttons, later first. With no window it only logs,
// and isAlertShow_ stays true, so timeCallBack does nothing from then on.
void CheckVersionUtility::showProposedAlert() {
    isAlertShow_ = true;
    const WindowAlert alert{L("upgrade_title"), msgContent_, "", {L("upgrade_later"), L("upgrade_now")}};
    if (config_.window == nullptr) {
        SysLog_Write("update offered (no window): %s", msgContent_.c_str());
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    config_.window->showAlert(alert, [this, alive](int32_t button) {
        // Button 0 (later) becomes returnCode 1, and button 1 (now) becomes returnCode 0, which
        // alertDidEnd turns into opening the download.
        if (auto a = alive.lock(); a != nullptr && *a) alertDidEnd(button == 0 ? 1 : 0, 0);
    });
}

void CheckVersionUtility::showForcedAlert() {
    isAlertShow_ = true;
    const WindowAlert alert{L("upgrade_title"), L("upgrade_force_content"), "", {L("upgrade_now")}};
    if (config_.window == nullptr) {
        SysLog_Write("update required (no window): %s", alert.message.c_str());
        return;
    }
    std::weak_ptr<bool> alive = alive_;
    // The single button, whichever index it reports, ends with context 1.
    config_.window->showAlert(alert, [this, alive](int32_t /*button*/) {
        if (auto a = alive.lock(); a != nullptr && *a) alertDidEnd(1, 1);
    });
}

// downloadUrl_ comes from the server, so it is checked for http or https before it is opened.
void CheckVersionUtility::OpenDownload() {
    if (!CheckVersion_IsWebAddress(downloadUrl_)) {
        SysLog_Write("download address not opened: not an http or https address");
        return;
    }
    if (config_.window != nullptr) config_.window->openUri(downloadUrl_);
}

// Context 1 (required update) opens the download and shows the required dialog again after
// kForcedAgain, so it keeps coming back. Otherwise returnCode 0 opens the download. isAlertShow_
// is cleared either way, which lets the timer act again.
void CheckVersionUtility::alertDidEnd(int32_t returnCode, int32_t context) {
    if (context == 1) {
        OpenDownload();
        std::weak_ptr<bool> alive = alive_;
        main_.after(kForcedAgain, [this, alive] {
            if (auto a = alive.lock(); a != nullptr && *a) showForcedAlert();
        });
    } else if (returnCode == 0) {
        OpenDownload();
    }
    isAlertShow_ = false;
}
