// shell_tool: the application shell's facts and stores, for checks from
// outside. It starts as the application does: the settings file is read and
// checked first, and a bad one ends the run with its one line on the system
// log (standard error) and exit status 2, before anything is created.
//
//   shell_tool check                checks the settings file only (exit 0
//                                   or 2 with its one line); creates nothing
//   shell_tool info                 device and application facts, KEY=VALUE
//   shell_tool prefs get [KEY]      the stored capture preferences
//   shell_tool prefs set KEY VALUE  sets one of them (written through)
//   shell_tool settings             makes the application's folders and
//                                   prints the folders and the settings as
//                                   JSON, secrets as "***"
//   shell_tool qr L|M|Q|H TEXT OUT.png
//                                   encodes TEXT as the main window draws the
//                                   pairing code and writes a PNG (exit 1 when
//                                   it does not fit); reads no settings
//   shell_tool communicator [SECONDS]
//                                   starts the SDK as the application does
//                                   (settings file, folders, identity,
//                                   synthetic or real camera), runs the main
//                                   queue for SECONDS (default 5), prints
//                                   {"first_launch":..,"cid":..,"name":..,
//                                   "user":..,"password":..} and stops
//
// Exit status: 0 done, 2 bad settings file, 64 bad command line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "app_paths.h"
#include "app_settings.h"
#include "device_facts.h"
#include "get_device_info.h"
#include "itrd_json.h"
#include "kiv_streamer.h"
#include "main_queue.h"
#include "qr_encode.h"
#include "server_communicator.h"
#include "video_manager.h"
#include "zel_config_data.h"
#include "qr_png.h"
#include "store_data_manager.h"
#include "sys_log.h"
#include "ui_utile_tool.h"

namespace {

constexpr int kExitBadSettings = 2;
constexpr int kExitUsage = 64;

int Usage() {
    fprintf(stderr,
            "usage: shell_tool check | info | prefs get [KEY] | prefs set KEY VALUE | settings | qr L|M|Q|H TEXT OUT.png\n"
            "       shell_tool communicator [SECONDS]\n"
            "keys: %s %s %s\n",
            kStoreUseBrightnessAdjust, kStoreCurDefinition, kStoreCurVideoQualityLevel);
    return kExitUsage;
}

int Info() {
    printf("mac=%s\n", GetDeviceInfo::getMacAddress().c_str());
    printf("os_version=%s\n", GetDeviceInfo::getOSVersion().c_str());
    printf("app_version=%s\n", GetDeviceInfo::getAppVersion().c_str());
    printf("software_encoder=%d\n", GetDeviceInfo::isBeforeMacOS_10_8() ? 1 : 0);
    printf("language_code=%d\n", UIUtileTool::getLanuageCode());
    printf("hans=%d\n", UIUtileTool::isHans() ? 1 : 0);
    printf("battery=%d\n", DevFacts_BatteryLevel());
    printf("ticket=%u\n", UIUtileTool::getCurrentTicket());
    return 0;
}

// A whole number of the signed 32-bit range, or for the switch YES/NO too.
bool Value(const std::string &text, bool isSwitch, int32_t *out) {
    if (isSwitch) {
        if (text == "YES" || text == "true") return *out = 1, true;
        if (text == "NO" || text == "false") return *out = 0, true;
    }
    char *end = nullptr;
    const long long v = strtoll(text.c_str(), &end, 10);
    if (text.empty() || *end != 0 || v < INT32_MIN || v > INT32_MAX) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

int Prefs(int argc, char **argv) {
    StoreDataManager &m = StoreDataManager::shareManager();
    const std::string verb = argv[0];
    if (verb == "get" && argc <= 2) {
        const struct {
            const char *key;
            int32_t value;
        } rows[] = {
            {kStoreUseBrightnessAdjust, m.useBrightnessAdjust() ? 1 : 0},
            {kStoreCurDefinition, m.curDefinition()},
            {kStoreCurVideoQualityLevel, m.curVideoQualityLevle()},
        };
        bool found = argc == 1;
        for (const auto &r : rows) {
            if (argc == 1) printf("%s=%d\n", r.key, r.value);
            else if (r.key == std::string(argv[1])) found = true, printf("%d\n", r.value);
        }
        return found ? 0 : Usage();
    }
    if (verb == "set" && argc == 3) {
        const std::string key = argv[1];
        int32_t v = 0;
        if (!Value(argv[2], key == kStoreUseBrightnessAdjust, &v)) return Usage();
        if (key == kStoreUseBrightnessAdjust) m.setUseBrightnessAdjust(v != 0);
        else if (key == kStoreCurDefinition) m.setCurDefinition(v);
        else if (key == kStoreCurVideoQualityLevel) m.setCurVideoQualityLevle(v);
        else return Usage();
        return 0;
    }
    return Usage();
}

int Settings(const AppSettings &s) {
    const std::string config = AppPaths::configDir();
    const std::string cache = AppPaths::cachePath();
    if (!AppPaths::makeDirs(config) || !AppPaths::makeDirs(cache)) {
        SysLog_Write("cannot make the folders %s and %s", config.c_str(), cache.c_str());
        return 1;
    }
    StoreDataManager::shareManager();  // the preferences are read at start
    ITRD_JSON *o = iTrd_Json_CreateObject();
    iTrd_Json_AddItemToObject(o, "config_dir", iTrd_Json_CreateString(config.c_str()));
    iTrd_Json_AddItemToObject(o, "cache_path", iTrd_Json_CreateString(cache.c_str()));
    iTrd_Json_AddItemToObject(o, "settings", iTrd_Json_Parse(AppSettings_ToJson(s).c_str()));
    char *text = iTrd_Json_Print(o);
    printf("%s\n", text != nullptr ? text : "{}");
    iTrd_Json_Free(text);
    iTrd_Json_Delete(o);
    return 0;
}

int Qr(char **argv) {
    static const char kLevels[] = "LMQH";
    const char *lv = strchr(kLevels, argv[2][0]);
    if (lv == nullptr || argv[2][0] == '\0' || argv[2][1] != '\0') return Usage();
    static CQR_Encode qr;  // large grid: kept off the stack
    const int len = static_cast<int>(strlen(argv[3]));
    // As the window draws the pairing code: minimum version 3, larger
    // versions allowed, automatic mask.
    if (!qr.EncodeData(static_cast<int>(lv - kLevels), 3, 1, -1, argv[3], len)) {
        fprintf(stderr, "qr: text of %d bytes does not fit a symbol at level %c\n", len, argv[2][0]);
        return 1;
    }
    if (!QrWritePng(qr, argv[4])) {
        fprintf(stderr, "qr: cannot write %s\n", argv[4]);
        return 1;
    }
    printf("{\"version\": %d, \"size\": %d, \"mask\": %d}\n", qr.m_nVersion, qr.m_nSymbleSize, qr.m_nMaskingNo);
    return 0;
}

}  // namespace

int Communicator(const AppSettings &s, int seconds) {
    MainQueue &q = MainQueue::main();
    StoreDataManager &prefs = StoreDataManager::shareManager();
    std::unique_ptr<CommunicatorVideo> video;
    std::unique_ptr<CommunicatorStore> store = CommunicatorStoreOf(prefs);
    CommunicatorConfig c;
    c.appVersion = "1.0";
    c.companyId = s.companyId;
    c.companyKey = s.companyKey;
    c.appId = s.appId;
    c.preStart.deploy = s.services;
    c.preStart.httpBodyKey = s.bodyKey.value_or("");
    c.preStart.cfgFileKey = s.configKey.value_or("");
    c.preStart.caFile = s.caFile;
    c.store = store.get();
    bool first = false;
    q.async([&] {
        video = CommunicatorVideoOf(ZelVideoManager::shareManager());
        c.video = video.get();
        ZelServerCommunicator::setSharedConfig(c);
        ZelServerCommunicator &comm = ZelServerCommunicator::shareCommunicator();
        first = comm.isFirstLaunch();
        comm.start();
    });
    q.after(std::chrono::seconds(seconds), [&] { q.quit(); });
    q.run();
    ZelServerCommunicator &comm = ZelServerCommunicator::shareCommunicator();
    Kiv_Streamer *kiv = comm.kivStreamer();
    ITRD_JSON *o = iTrd_Json_CreateObject();
    iTrd_Json_AddItemToObject(o, "first_launch", iTrd_Json_CreateBool(first ? 1 : 0));
    iTrd_Json_AddItemToObject(o, "cid", iTrd_Json_CreateNumber(static_cast<double>(kiv->CID())));
    iTrd_Json_AddItemToObject(o, "name", iTrd_Json_CreateString(kiv->deviceName().value_or("").c_str()));
    iTrd_Json_AddItemToObject(o, "user", iTrd_Json_CreateString(kiv->userName().value_or("").c_str()));
    iTrd_Json_AddItemToObject(o, "password", iTrd_Json_CreateString(kiv->pwd().value_or("").c_str()));
    char *text = iTrd_Json_Print(o);
    printf("%s\n", text != nullptr ? text : "{}");
    fflush(stdout);
    iTrd_Json_Free(text);
    iTrd_Json_Delete(o);
    comm.stop();
    Kiv_Streamer::destroy();
    return 0;
}

int main(int argc, char **argv) {
    if (argc < 2) return Usage();
    const std::string cmd = argv[1];
    if (cmd == "qr") return argc == 5 ? Qr(argv) : Usage();
    if (cmd != "check" && cmd != "info" && cmd != "settings" && cmd != "communicator" &&
        !(cmd == "prefs" && argc >= 3))
        return Usage();

    AppSettings settings;
    std::string error;
    if (!AppSettings_Load(AppPaths::settingsFile(), &settings, &error)) {
        SysLog_Write("%s", error.c_str());
        return kExitBadSettings;
    }
    AppSettings_Install(settings);

    if (cmd == "check" && argc == 2) return 0;
    if (cmd == "info" && argc == 2) return Info();
    if (cmd == "settings" && argc == 2) return Settings(settings);
    if (cmd == "prefs") return Prefs(argc - 2, argv + 2);
    if (cmd == "communicator" && argc <= 3) {
        const int seconds = argc == 3 ? atoi(argv[2]) : 5;
        return seconds > 0 && seconds <= 3600 ? Communicator(settings, seconds) : Usage();
    }
    return Usage();
}
