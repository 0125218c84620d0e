// Example: a streamer application on the SDK's object interface. It starts
// the SDK with a work and a cache folder, logs in, and prints every call the
// SDK makes into it as one JSON line (the call, its arguments and the name
// of the thread it ran on), plus the process's thread names before and
// after the SDK starts. It stops after --seconds (0: no limit), earlier once
// the login has finally failed or on SIGINT or SIGTERM (Ctrl-C), in this
// order: logout, the SDK freed, exit status 0.
//
//   streamer_example --work DIR --cache DIR [--seconds N] [--settings FILE]
//                    [--media --h264 FILE --aac FILE]
//
// --settings reads the services' addresses, the keys and the company and
// application ids from a settings file with the application's keys and
// checks ("services", "body_key", "config_key", "ca_file", "company_id",
// "company_key", "app_id"; scripts/run.sh writes one for the local test
// services); a file the application would refuse is refused with its line,
// and so is a name where no file is (exit status 2 for both).
//
// With --media it describes camera 0, stream 0 (640x480) and microphone 0
// (AAC, 48 kHz) as the streamer application does, and after the login
// writes the Annex-B H.264 file access unit by access unit (25 a second,
// key frames flagged) and the ADTS file frame by frame, each stamped with
// the media part's tick. Then it waits out --seconds for viewers.
//
// Without --settings the deployment record names only 127.0.0.1 (on a port
// where nothing listens) and turns the gateway's port mapping off, so a run
// reaches nothing beyond this machine.
#include <dirent.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "app_settings.h"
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

    // Waits until the login failed for good, the time is up (0: never) or
    // one of the blocked stop signals came (its number, else 0).
    int Wait(std::chrono::seconds limit, const sigset_t &stops) {
        const auto end = std::chrono::steady_clock::now() + limit;
        for (;;) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                if (failed_) return 0;
            }
            if (limit.count() > 0 && std::chrono::steady_clock::now() >= end) return 0;
            const timespec tick{0, kSignalPollNs};
            const int sig = sigtimedwait(&stops, nullptr, &tick);
            if (sig > 0) return sig;
        }
    }

private:
    static constexpr int32_t kLoginFailed = 3;
    static constexpr long kSignalPollNs = 100000000;  // how often the login state is looked at
    std::mutex mu_;
    bool failed_ = false;
};

int Usage() {
    std::fprintf(stderr,
                 "usage: streamer_example --work DIR --cache DIR [--seconds N] [--settings FILE] "
                 "[--media --h264 FILE --aac FILE]\n");
    return 2;
}

// ---- media mode ---------------------------------------------------------
std::optional<std::vector<uint8_t>> ReadFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

struct Span {
    size_t begin, end;
    bool key;
};

// Access units of an Annex-B stream: a new one begins at an access unit
// delimiter, a parameter set or SEI after a slice, or a slice whose first
// macroblock is 0 after a slice.
std::vector<Span> AccessUnits(const std::vector<uint8_t> &b) {
    std::vector<size_t> starts;   // offsets of start codes
    for (size_t i = 0; i + 3 < b.size(); ++i) {
        if (b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1) {
            starts.push_back(i > 0 && b[i - 1] == 0 ? i - 1 : i);
            i += 2;
        }
    }
    std::vector<Span> units;
    bool haveSlice = false;
    for (size_t n = 0; n < starts.size(); ++n) {
        size_t at = starts[n];
        size_t header = at + (b[at + 2] == 1 ? 3 : 4);
        if (header >= b.size()) break;
        const uint8_t type = b[header] & 0x1F;
        const bool slice = type == 1 || type == 5;
        const bool firstMb = slice && header + 1 < b.size() && (b[header + 1] & 0x80) != 0;
        const bool opens = (type == 9 || type == 7 || type == 8 || type == 6) ? haveSlice : (slice && firstMb && haveSlice);
        if (units.empty() || opens) {
            if (!units.empty()) units.back().end = at;
            units.push_back({at, b.size(), false});
            haveSlice = false;
        }
        if (slice) haveSlice = true;
        if (type == 5) units.back().key = true;
    }
    return units;
}

// ADTS frames: sync word, then the 13-bit frame length; a bad length ends
// the walk.
std::vector<Span> AdtsFrames(const std::vector<uint8_t> &b) {
    constexpr size_t kHeader = 7;
    std::vector<Span> frames;
    size_t at = 0;
    while (at + kHeader <= b.size()) {
        if (b[at] != 0xFF || (b[at + 1] & 0xF0) != 0xF0) break;
        const size_t len = (static_cast<size_t>(b[at + 3] & 0x03) << 11) | (static_cast<size_t>(b[at + 4]) << 3) |
                           (b[at + 5] >> 5);
        if (len < kHeader || at + len > b.size()) break;
        frames.push_back({at, at + len, false});
        at += len;
    }
    return frames;
}

constexpr uint64_t kWidth = 640, kHeight = 480, kFrameRate = 25, kSampleRate = 48000;
constexpr uint64_t kAacSamplesPerFrame = 1024;

// The streamer application's description: one camera with one stream and
// its capacities, then microphone 0 without a microphone count.
bool DescribeMedia(Kiv_Streamer_Media &media) {
    const stKIV_STREAMER_MEDIA_CAMERACAPACITY capacity{7, 1, 1, 0, 1};
    const stKIV_STREAMER_MEDIA_STREAMPROPERTY stream{1, kWidth, kHeight, 1000000, kFrameRate, 50, 80};
    const stKIV_STREAMER_MEDIA_AUDIOPROPERTY mic{1, kSampleRate, 1, 16};
    bool ok = media.setCameraCount(1) == 0;
    ok = media.setStreamCount(1, 0) == 0 && ok;
    ok = media.setCameraCapacity(&capacity, 0) == 0 && ok;
    ok = media.setCameraStreamProperty(&stream, 0, 0) == 0 && ok;
    ok = media.setCameraCount(1) == 0 && ok;
    ok = media.setAudioProperty(&mic, 0) == 0 && ok;
    return ok;
}

// Both files in real time, interleaved by their own clocks.
void WriteMedia(Kiv_Streamer_Media &media, std::vector<uint8_t> &h264, std::vector<uint8_t> &aac) {
    const std::vector<Span> video = AccessUnits(h264), audio = AdtsFrames(aac);
    const auto start = std::chrono::steady_clock::now();
    size_t v = 0, a = 0;
    uint64_t refused = 0;
    while (v < video.size() || a < audio.size()) {
        const auto vDue = start + std::chrono::microseconds(v * 1000000 / kFrameRate);
        const auto aDue = start + std::chrono::microseconds(a * kAacSamplesPerFrame * 1000000 / kSampleRate);
        const bool doVideo = v < video.size() && (a >= audio.size() || vDue <= aDue);
        std::this_thread::sleep_until(doVideo ? vDue : aDue);
        const uint32_t stamp = Kiv_Streamer_Media::getCurrentTicket();
        if (doVideo) {
            const Span &s = video[v++];
            refused += media.writeVideoData(h264.data() + s.begin, s.end - s.begin, stamp, s.key, 0, 0) != 0;
        } else {
            const Span &s = audio[a++];
            refused += media.writeAudioData(aac.data() + s.begin, s.end - s.begin, stamp, 0) != 0;
        }
    }
    PrintLine("{\"event\":\"media\",\"videoFrames\":" + std::to_string(video.size()) +
              ",\"audioFrames\":" + std::to_string(audio.size()) + ",\"refused\":" + std::to_string(refused) + "}");
}

}  // namespace

int main(int argc, char **argv) {
    std::string work, cache, h264Path, aacPath, settingsPath;
    long seconds = 30;
    bool mediaMode = false;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--media") {
            mediaMode = true;
            continue;
        }
        if (i + 1 >= argc) return Usage();
        if (arg == "--work") work = argv[++i];
        else if (arg == "--cache") cache = argv[++i];
        else if (arg == "--seconds") seconds = std::strtol(argv[++i], nullptr, 10);
        else if (arg == "--h264") h264Path = argv[++i];
        else if (arg == "--aac") aacPath = argv[++i];
        else if (arg == "--settings") settingsPath = argv[++i];
        else return Usage();
    }
    if (work.empty() || cache.empty() || seconds < 0) return Usage();
    AppSettings appSettings;
    if (!settingsPath.empty()) {
        // A file named here must be there: the reader takes a missing file as
        // "every default", and a mistyped name would then run with the port
        // mapping on and the default LAN broadcast. The reader itself refuses
        // anything but a regular file.
        std::error_code gone;
        if (!std::filesystem::exists(settingsPath, gone)) {
            std::fprintf(stderr, "%s: no such file\n", settingsPath.c_str());
            return 2;
        }
        std::string error;
        if (!AppSettings_Load(settingsPath, &appSettings, &error)) {
            std::fprintf(stderr, "%s\n", error.c_str());
            return 2;
        }
    }
    // SIGINT and SIGTERM are taken by the wait below: blocked before the SDK
    // makes its threads, which inherit the mask, so no thread dies of them.
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, nullptr);
    std::optional<std::vector<uint8_t>> h264, aac;
    if (mediaMode) {
        if (h264Path.empty() || aacPath.empty()) return Usage();
        h264 = ReadFile(h264Path);
        aac = ReadFile(aacPath);
        if (!h264 || !aac) {
            std::fprintf(stderr, "cannot read the media files\n");
            return 2;
        }
    }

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

    KivPreStartSettings settings;
    std::string companyId = "example-company", companyKey = "example-company-key", appId = "example-app";
    if (!settingsPath.empty()) {
        settings.deploy = appSettings.services;
        settings.httpBodyKey = appSettings.bodyKey.value_or("");
        settings.cfgFileKey = appSettings.configKey.value_or("");
        settings.caFile = appSettings.caFile;
        companyId = appSettings.companyId;
        companyKey = appSettings.companyKey;
        appId = appSettings.appId;
    } else {
        // Every service on this machine, on a port where nothing listens; no
        // gateway discovery.
        stru_TRAS_DEPLOY_CFG deploy{};
        for (char *host : {deploy.acLookupHost[0], deploy.acLookupHost[1], deploy.acLookupIp, deploy.acAuthHost[0],
                           deploy.acAuthHost[1], deploy.acPubIpHost, deploy.acRegionHost, deploy.acLanBroadcast})
            std::snprintf(host, TRAS_HOST_LEN, "%s", "127.0.0.1");
        deploy.usLookupPort = deploy.usAuthPort = deploy.usPubIpPort = deploy.usRegionPort = 9;
        deploy.usLanListenPort = 5544;
        deploy.usLanReplyPort = 5566;
        deploy.ucUpnpEnable = 0;
        settings.deploy = deploy;
    }
    if (streamer->setPreStartSettings(settings) != 0) std::fprintf(stderr, "pre-start settings refused\n");

    PrintThreads("before login information");
    if (streamer->setLoginInfoWithCompanyID(companyId.c_str(), companyKey.c_str(), appId.c_str(), nullptr) != 0) {
        std::fprintf(stderr, "the SDK did not start\n");
        Kiv_Streamer::destroy();
        return 1;
    }

    streamer->setLanguage(2);
    if (!streamer->userName()) streamer->setUserName("user001", "example-device-password");
    streamer->setDeviceName("Example streamer");
    streamer->logWithLogLevel(1, "example: cid[%llu] version[%s]", static_cast<unsigned long long>(streamer->CID()),
                              streamer->getKivVersion().value_or("").c_str());
    if (mediaMode && !DescribeMedia(media)) std::fprintf(stderr, "media description refused\n");
    streamer->login();
    if (mediaMode) {
        media.setWaterMarkPosition(4);
        WriteMedia(media, *h264, *aac);
    }
    const int sig = app.Wait(std::chrono::seconds(seconds), stops);
    if (sig != 0) PrintLine(std::string("{\"event\":\"signal\",\"name\":") + JsonText(sigabbrev_np(sig)) + "}");
    // Taken late: a new thread names itself only once it runs.
    PrintThreads("after login information");
    streamer->logout();
    PrintLine("{\"event\":\"logged out\"}");
    Kiv_Streamer::destroy();
    PrintLine("{\"event\":\"freed\"}");
    return 0;
}
