// Example: a streamer application on the SDK's object interface. It starts
// the SDK with a work and a cache folder, logs in, and prints every call the
// SDK makes into it as one JSON line (the call, its arguments and the name
// of the thread it ran on), plus the process's thread names before and
// after the SDK starts. It stops after --seconds, or earlier once the login
// has finally failed, then logs out and frees the SDK.
//
//   streamer_example --work DIR --cache DIR [--seconds N]
//
// The deployment record names only 127.0.0.1 and turns the gateway's port
// mapping off, so a run reaches nothing beyond this machine.
#include <dirent.h>
#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "kiv_streamer.h"

namespace {

// ---- JSON lines -------------------------------------------------------
std::string JsonText(const std::string &s) {
    std::string out = "\"";
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) {
                    char buf[8];
                    std::snprintf(buf, sizeof buf, "\\u%04x", c);
                    out += buf;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}
std::string JsonText(const char *s) { return s == nullptr ? "null" : JsonText(std::string(s)); }

std::string ThreadName() {
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
}

std::mutex g_outMu;
void PrintLine(const std::string &line) {
    std::lock_guard<std::mutex> lock(g_outMu);
    std::fputs(line.c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

// One delegate call: {"call":..., "thread":..., "args":{...}}.
class Line {
public:
    explicit Line(const char *call) : text_("{\"call\":" + JsonText(call) + ",\"thread\":" + JsonText(ThreadName())) {}
    Line &Num(const char *key, long long v) { return Add(key, std::to_string(v)); }
    Line &UNum(const char *key, unsigned long long v) { return Add(key, std::to_string(v)); }
    Line &Text(const char *key, const char *v) { return Add(key, JsonText(v)); }
    ~Line() { PrintLine(text_ + (args_.empty() ? "" : ",\"args\":{" + args_ + "}") + "}"); }

private:
    Line &Add(const char *key, const std::string &value) {
        args_ += (args_.empty() ? "" : ",") + JsonText(key) + ":" + value;
        return *this;
    }
    std::string text_, args_;
};

void PrintThreads(const char *when) {
    std::string names;
    if (DIR *dir = opendir("/proc/self/task")) {
        while (dirent *e = readdir(dir)) {
            if (e->d_name[0] == '.') continue;
            std::string path = std::string("/proc/self/task/") + e->d_name + "/comm";
            if (FILE *f = std::fopen(path.c_str(), "r")) {
                char buf[32] = {};
                if (std::fgets(buf, sizeof buf, f) != nullptr) {
                    buf[std::strcspn(buf, "\n")] = '\0';
                    names += (names.empty() ? "" : ",") + JsonText(buf);
                }
                std::fclose(f);
            }
        }
        closedir(dir);
    }
    PrintLine("{\"event\":\"threads\",\"when\":" + JsonText(when) + ",\"names\":[" + names + "]}");
}

// ---- the application ----------------------------------------------------
class Application : public Kiv_Streamer_Delegate,
                    public Kiv_Streamer_Cmd_Delegate,
                    public Kiv_Streamer_Media_AV_Delegate,
                    public Kiv_Streamer_Media_RevStream_Delegate,
                    public Kiv_Streamer_Media_Record_Delegate,
                    public Kiv_Streamer_Media_MotionDetect_Delegate {
public:
    // Kiv_Streamer_Delegate
    void onAuthResultWithAuthState(int32_t state, int32_t errCode) override {
        Line("onAuthResultWithAuthState").Num("state", state).Num("errCode", errCode);
    }
    void onRemoteViewer(uint64_t cid, int32_t state, int32_t errCode) override {
        Line("onRemoteViewer").UNum("cid", cid).Num("state", state).Num("errCode", errCode);
    }
    void onUpdateCID(uint64_t cid) override { Line("onUpdateCID").UNum("cid", cid); }
    void onDeviceNameChange(const char *name) override { Line("onDeviceNameChange").Text("name", name); }
    // The password is the user's: shown as set or not, never printed.
    void onUpdateUserName(const char *user, const char *pwd) override {
        Line("onUpdateUserName").Text("user", user).Num("pwdSet", pwd != nullptr && *pwd != '\0');
    }
    void onUpdateSymbol(const char *symbol) override { Line("onUpdateSymbol").Text("symbol", symbol); }
    void onValueAddedServiceStateChange(int32_t state) override {
        Line("onValueAddedServiceStateChange").Num("state", state);
    }
    void onLoginResultWithLoginState(int32_t state, int32_t progress, int32_t errCode) override {
        Line("onLoginResultWithLoginState").Num("state", state).Num("progress", progress).Num("errCode", errCode);
        if (state == kLoginFailed) {
            std::lock_guard<std::mutex> lock(mu_);
            failed_ = true;
            cv_.notify_all();
        }
    }
    void onSession(uint64_t cid, int32_t state) override { Line("onSession").UNum("cid", cid).Num("state", state); }
    // Kiv_Streamer_Cmd_Delegate
    void onPtzMoveCtrlWithPeerCID(uint64_t peer, uint64_t camera, int32_t type, int64_t x, int64_t y,
                                  int64_t z) override {
        Line("onPtzMoveCtrlWithPeerCID").UNum("peer", peer).UNum("camera", camera).Num("type", type).Num("x", x)
            .Num("y", y).Num("z", z);
    }
    void onEmailSettingsWithPeerCID(uint64_t peer, bool alert, const char *address) override {
        Line("onEmailSettingsWithPeerCID").UNum("peer", peer).Num("alert", alert).Text("address", address);
    }
    void onPushSettingWithPeerCID(uint64_t peer, bool alert) override {
        Line("onPushSettingWithPeerCID").UNum("peer", peer).Num("alert", alert);
    }
    void onSwitchCameraStreamWithPeerCID(uint64_t peer, uint64_t camera) override {
        Line("onSwitchCameraStreamWithPeerCID").UNum("peer", peer).UNum("camera", camera);
    }
    void onSwitchTorchWithPeerCID(uint64_t peer, uint64_t camera) override {
        Line("onSwitchTorchWithPeerCID").UNum("peer", peer).UNum("camera", camera);
    }
    void onRecvData(const uint8_t *data, uint64_t length, uint64_t peer) override {
        (void)data;
        Line("onRecvData").UNum("length", length).UNum("peer", peer);
    }
    // Media delegates
    void onMediaChannelState(uint64_t peer, int32_t state, uint64_t count) override {
        Line("onMediaChannelState").UNum("peer", peer).Num("state", state).UNum("channelCount", count);
    }
    void onKeyFrameRequiredForCamera(uint64_t camera, uint64_t stream) override {
        Line("onKeyFrameRequiredForCamera").UNum("camera", camera).UNum("stream", stream);
    }
    void onAdjustVideoBitrate(uint64_t bitRate, uint64_t frameRate, uint64_t quality, uint64_t interval,
                              uint64_t camera, uint64_t stream) override {
        Line("onAdjustVideoBitrate").UNum("bitRate", bitRate).UNum("frameRate", frameRate).UNum("quality", quality)
            .UNum("iFrameInterval", interval).UNum("camera", camera).UNum("stream", stream);
    }
    void onVideoCollectFlagNotify(int32_t flag, uint64_t camera, uint64_t stream) override {
        Line("onVideoCollectFlagNotify").Num("flag", flag).UNum("camera", camera).UNum("stream", stream);
    }
    void onAudioCollectFlagNotify(int32_t flag, uint64_t mic) override {
        Line("onAudioCollectFlagNotify").Num("flag", flag).UNum("mic", mic);
    }
    void onRawVideoCollectFlagNotify(int32_t flag, uint64_t camera, uint64_t stream) override {
        Line("onRawVideoCollectFlagNotify").Num("flag", flag).UNum("camera", camera).UNum("stream", stream);
    }
    int64_t onRevStreamStatus(uint64_t peer, const char *url, uint64_t status) override {
        Line("onRevStreamStatus").UNum("peer", peer).Text("url", url).UNum("status", status);
        return 0;
    }
    void onRecordStart() override { Line("onRecordStart"); }
    void onRecordStop() override { Line("onRecordStop"); }
    void onScheduledRecordSettingUpdate(const std::vector<KivTimeRecordSetting> &settings, uint64_t camera) override {
        Line("onScheduledRecordSettingUpdate").UNum("count", settings.size()).UNum("camera", camera);
    }
    void onMotionDetectStart() override { Line("onMotionDetectStart"); }
    void onMotionDetectStop() override { Line("onMotionDetectStop"); }
    void onMotionDetectSettingUpdate(const std::vector<KivMotionDetectSetting> &settings, uint64_t camera) override {
        Line("onMotionDetectSettingUpdate").UNum("count", settings.size()).UNum("camera", camera);
    }
    void onMotionDetectAlarmOut(uint64_t value) override { Line("onMotionDetectAlarmOut").UNum("value", value); }

    // Waits until the login failed for good or the time is up.
    void Wait(std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, limit, [this] { return failed_; });
    }

private:
    static constexpr int32_t kLoginFailed = 3;
    std::mutex mu_;
    std::condition_variable cv_;
    bool failed_ = false;
};

int Usage() {
    std::fprintf(stderr, "usage: streamer_example --work DIR --cache DIR [--seconds N]\n");
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    std::string work, cache;
    long seconds = 30;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (i + 1 >= argc) return Usage();
        if (arg == "--work") work = argv[++i];
        else if (arg == "--cache") cache = argv[++i];
        else if (arg == "--seconds") seconds = std::strtol(argv[++i], nullptr, 10);
        else return Usage();
    }
    if (work.empty() || cache.empty() || seconds <= 0) return Usage();

    Application app;
    Kiv_Streamer *streamer = Kiv_Streamer::defaultStreamer();
    streamer->setDelegate(&app);
    streamer->streamerCmd().setDelegate(&app);
    Kiv_Streamer_Media &media = streamer->streamerMedia();
    media.setMediaDelegate(&app);
    media.setRevStreamDelegate(&app);
    media.setRecordDelegate(&app);
    media.setMotionDetectDelegate(&app);

    streamer->initStreamerWithWorkPath(work.c_str(), cache.c_str(), "1.0.0");

    // Every service on this machine, on a port where nothing listens; no
    // gateway discovery.
    KivPreStartSettings settings;
    stru_TRAS_DEPLOY_CFG deploy{};
    for (char *host : {deploy.acLookupHost[0], deploy.acLookupHost[1], deploy.acLookupIp, deploy.acAuthHost[0],
                       deploy.acAuthHost[1], deploy.acPubIpHost, deploy.acRegionHost, deploy.acLanBroadcast})
        std::snprintf(host, TRAS_HOST_LEN, "%s", "127.0.0.1");
    deploy.usLookupPort = deploy.usAuthPort = deploy.usPubIpPort = deploy.usRegionPort = 9;
    deploy.usLanListenPort = 5544;
    deploy.usLanReplyPort = 5566;
    deploy.ucUpnpEnable = 0;
    settings.deploy = deploy;
    if (streamer->setPreStartSettings(settings) != 0) std::fprintf(stderr, "pre-start settings refused\n");

    PrintThreads("before login information");
    if (streamer->setLoginInfoWithCompanyID("example-company", "example-company-key", "example-app", nullptr) != 0) {
        std::fprintf(stderr, "the SDK did not start\n");
        Kiv_Streamer::destroy();
        return 1;
    }

    streamer->setLanguage(2);
    if (!streamer->userName()) streamer->setUserName("user001", "example-device-password");
    streamer->setDeviceName("Example streamer");
    streamer->logWithLogLevel(1, "example: cid[%llu] version[%s]", static_cast<unsigned long long>(streamer->CID()),
                              streamer->getKivVersion().value_or("").c_str());
    streamer->login();
    app.Wait(std::chrono::seconds(seconds));
    // Taken late: a new thread names itself only once it runs.
    PrintThreads("after login information");
    streamer->logout();
    Kiv_Streamer::destroy();
    return 0;
}
