// Settings file reader (see app_settings.h). The text's nesting is measured
// before the JSON adapter parses it, so that a deep file is named as such;
// then each member is checked through a table of keys, into a copy that
// replaces the caller's settings only when the whole file passed.
#include "app_settings.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "cos_cfgfile.h"
#include "cos_file.h"
#include "cos_inet.h"
#include "cos_str.h"
#include "itrd_json.h"
#include "sys_log.h"
#include "tras_http.h"

namespace {

// Build constants in the service's forms: the maker's company id (12 lower-
// case letters and digits), company key (19 digits) and the app id.
constexpr const char *kCompanyId = "k3v9w2m7q5xa";
constexpr const char *kCompanyKey = "4718305926184730562";
constexpr const char *kAppId = "18";

// One less than the TRAS_HOST_LEN buffers, so a host of full length still leaves room for the
// terminating zero.
constexpr uint32_t kHostMax = TRAS_HOST_LEN - 1;
constexpr uint32_t kDeviceMax = 255;
constexpr uint32_t kPathMax = 4095;
constexpr uint32_t kUrlMax = 2048;
constexpr uint32_t kIdMax = 64;
constexpr uint32_t kIfNameMax = 15;  // what the kernel takes

// Deepest nesting of arrays and objects in the text, strings skipped;
// stops counting once past the limit.
uint32_t Depth(const char *p, uint32_t limit) {
    // Example: {"a":[1,{"b":"]"}]} gives 3; the "]" inside the string is skipped, and a closer at
    // depth 0 is ignored rather than wrapping the unsigned count.
    uint32_t depth = 0, deepest = 0;
    bool inString = false;
    for (; *p != 0; ++p) {
        if (inString) {
            // A backslash skips the next character, so \" does not end the string; the p[1] test
            // keeps ++p from passing the terminator.
            if (*p == '\\' && p[1] != 0) ++p;
            else if (*p == '"') inString = false;
            continue;
        }
        if (*p == '"') inString = true;
        else if (*p == '[' || *p == '{') {
            if (++depth > deepest) deepest = depth;
            // Returns as soon as the limit is passed, so the caller sees limit + 1 and the rest of
            // the text is not scanned.
            if (deepest > limit) return deepest;
        } else if ((*p == ']' || *p == '}') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// Readers of one value: true with the value; false leaves `must` naming
// what the value must be.
struct Ctx {
    // path names the file in messages; error is where ReadObject writes the one message for a
    // failing member.
    const std::string &path;
    std::string *error;
};
using Reader = std::function<bool(const ITRD_JSON *, AppSettings &, std::string &must, const Ctx &)>;

// Accepts only a JSON string whose length, counted as the std::string size and so in bytes, is
// within the bounds; out is written only on success.
bool Text(const ITRD_JSON *item, uint32_t minLen, uint32_t maxLen, std::string *out) {
    const char *t = nullptr;
    if (iTrd_Json_ItemType(item) != EN_ITRD_JSON_STRING || iTrd_Json_GetString(item, &t) != 0) return false;
    const std::string s(t);
    if (s.size() < minLen || s.size() > maxLen || s.find('\0') != std::string::npos) return false;
    *out = s;
    return true;
}

// Example: (0, 255) gives "a text of at most 255 characters", and (1, 4095) gives "a text of 1 to
// 4095 characters".
std::string TextMust(uint32_t minLen, uint32_t maxLen) {
    return minLen == 0 ? "a text of at most " + std::to_string(maxLen) + " characters"
                       : "a text of " + std::to_string(minLen) + " to " + std::to_string(maxLen) + " characters";
}

// Writes through a pointer to member, so one table entry serves any string field; a refused value
// leaves the field as it was.
Reader TextKey(std::string AppSettings::*field, uint32_t minLen, uint32_t maxLen) {
    return [=](const ITRD_JSON *item, AppSettings &s, std::string &must, const Ctx &) {
        if (Text(item, minLen, maxLen, &(s.*field))) return true;
        must = TextMust(minLen, maxLen);
        return false;
    };
}

// Minimum length 1: an empty text is refused, and only a present key turns the optional on.
Reader SecretKey(std::optional<std::string> AppSettings::*field, uint32_t maxLen) {
    return [=](const ITRD_JSON *item, AppSettings &s, std::string &must, const Ctx &) {
        std::string v;
        if (Text(item, 1, maxLen, &v)) {
            s.*field = v;
            return true;
        }
        must = TextMust(1, maxLen);
        return false;
    };
}

// Goes through a double: 443 and 443.0 pass, while 443.5, infinities, NaN and out-of-range values
// fail; the cast happens only after the range check.
bool Whole(const ITRD_JSON *item, int64_t lo, int64_t hi, int64_t *out) {
    double d = 0;
    if (iTrd_Json_ItemType(item) != EN_ITRD_JSON_NUMBER || iTrd_Json_GetDouble(item, &d) != 0) return false;
    if (!std::isfinite(d) || std::floor(d) != d || d < static_cast<double>(lo) || d > static_cast<double>(hi)) {
        return false;
    }
    *out = static_cast<int64_t>(d);
    return true;
}

std::string WholeMust(int64_t lo, int64_t hi) {
    return "a whole number from " + std::to_string(lo) + " to " + std::to_string(hi);
}

bool CopyHost(const ITRD_JSON *item, char (&dst)[TRAS_HOST_LEN]) {
    std::string v;
    if (!Text(item, 0, kHostMax, &v)) return false;
    // Text has already held the length to kHostMax, one under the buffer size.
    Cos_Vsnprintf(dst, sizeof(dst), "%s", v.c_str());
    return true;
}

Reader HostKey(char (stru_TRAS_DEPLOY_CFG::*field)[TRAS_HOST_LEN]) {
    return [=](const ITRD_JSON *item, AppSettings &s, std::string &must, const Ctx &) {
        if (CopyHost(item, s.services.*field)) return true;
        must = "a host name of at most " + std::to_string(kHostMax) + " characters";
        return false;
    };
}

// must is set first because every exit below is a refusal. Hosts go into a zeroed local copy, so a
// bad second host leaves the field untouched, and ["a"] yields "a" plus an empty slot.
Reader HostPairKey(char (stru_TRAS_DEPLOY_CFG::*field)[2][TRAS_HOST_LEN]) {
    return [=](const ITRD_JSON *item, AppSettings &s, std::string &must, const Ctx &) {
        must = "a list of at most 2 host names of at most " + std::to_string(kHostMax) + " characters";
        if (iTrd_Json_ItemType(item) != EN_ITRD_JSON_ARRAY) return false;
        const uint32_t n = iTrd_Json_GetArraySize(item);
        if (n > 2) return false;
        char hosts[2][TRAS_HOST_LEN] = {};
        for (uint32_t i = 0; i < n; ++i) {
            if (!CopyHost(iTrd_Json_GetArrayItem(item, static_cast<int32_t>(i)), hosts[i])) return false;
        }
        // Copies both slots, TRAS_HOST_LEN bytes each.
        std::memcpy(s.services.*field, hosts, sizeof(hosts));
        return true;
    };
}

Reader PortKey(uint16_t stru_TRAS_DEPLOY_CFG::*field) {
    return [=](const ITRD_JSON *item, AppSettings &s, std::string &must, const Ctx &) {
        int64_t v = 0;
        if (Whole(item, 1, 65535, &v)) {
            s.services.*field = static_cast<uint16_t>(v);
            return true;
        }
        must = WholeMust(1, 65535);
        return false;
    };
}

struct Key {
    const char *name;
    Reader read;
};

bool ReadObject(const Ctx &ctx, const char *prefix, const ITRD_JSON *obj, const std::vector<Key> &keys,
                AppSettings &s);

// Built once on the first call; the function-local static is initialised once even with racing
// threads.
const std::vector<Key> &ServiceKeys() {
    static const std::vector<Key> keys = {
        {"lookup_hosts", HostPairKey(&stru_TRAS_DEPLOY_CFG::acLookupHost)},
        {"lookup_ip",
         [](const ITRD_JSON *item, AppSettings &s, std::string &must, const Ctx &) {
             std::string v;
             uint32_t addr = 0;
             must = "an IPv4 address text or empty";
             if (!Text(item, 0, kHostMax, &v)) return false;
             // An empty text is allowed; any other text must be accepted by Cos_InetAddr, whose
             // parsed address is not kept.
             if (!v.empty() && Cos_InetAddr(v.c_str(), &addr) != 0) return false;
             Cos_Vsnprintf(s.services.acLookupIp, sizeof(s.services.acLookupIp), "%s", v.c_str());
             return true;
         }},
        {"lookup_port", PortKey(&stru_TRAS_DEPLOY_CFG::usLookupPort)},
        {"auth_hosts", HostPairKey(&stru_TRAS_DEPLOY_CFG::acAuthHost)},
        {"auth_port", PortKey(&stru_TRAS_DEPLOY_CFG::usAuthPort)},
        {"pubip_host", HostKey(&stru_TRAS_DEPLOY_CFG::acPubIpHost)},
        {"pubip_port", PortKey(&stru_TRAS_DEPLOY_CFG::usPubIpPort)},
        {"region_host", HostKey(&stru_TRAS_DEPLOY_CFG::acRegionHost)},
        {"region_port", PortKey(&stru_TRAS_DEPLOY_CFG::usRegionPort)},
        {"lan_listen_port", PortKey(&stru_TRAS_DEPLOY_CFG::usLanListenPort)},
        {"lan_reply_port", PortKey(&stru_TRAS_DEPLOY_CFG::usLanReplyPort)},
        {"lan_broadcast", HostKey(&stru_TRAS_DEPLOY_CFG::acLanBroadcast)},
        {"upnp",
         [](const ITRD_JSON *item, AppSettings &s, std::string &must, const Ctx &) {
             const uint32_t t = iTrd_Json_ItemType(item);
             must = "true or false";
             // Only JSON booleans are accepted: 0 and 1 are refused.
             if (t != EN_ITRD_JSON_TRUE && t != EN_ITRD_JSON_FALSE) return false;
             s.services.ucUpnpEnable = t == EN_ITRD_JSON_TRUE ? 1 : 0;
             return true;
         }},
    };
    return keys;
}

const std::vector<Key> &TopKeys() {
    static const std::vector<Key> keys = {
        {"camera", TextKey(&AppSettings::camera, 0, kDeviceMax)},
        {"camera_dir", TextKey(&AppSettings::cameraDir, 1, kPathMax)},
        {"audio", TextKey(&AppSettings::audio, 0, kDeviceMax)},
        {"speaker_wav", TextKey(&AppSettings::speakerWav, 0, kPathMax)},
        {"encoder",
         [](const ITRD_JSON *item, AppSettings &s, std::string &must, const Ctx &) {
             std::string v;
             must = "\"software\" or \"session\"";
             // Matched exactly and case-sensitively after the length check, so "Software" is
             // refused.
             if (!Text(item, 1, 16, &v)) return false;
             if (v == "software") s.encoder = EncoderBackend::Software;
             else if (v == "session") s.encoder = EncoderBackend::Session;
             else return false;
             return true;
         }},
        {"watchdog_seconds",
         [](const ITRD_JSON *item, AppSettings &s, std::string &must, const Ctx &) {
             int64_t v = 0;
             must = WholeMust(1, kSettingsWatchdogMaxSeconds);
             // 0 is refused, as is anything above kSettingsWatchdogMaxSeconds.
             if (!Whole(item, 1, kSettingsWatchdogMaxSeconds, &v)) return false;
             s.watchdogSeconds = static_cast<uint32_t>(v);
             return true;
         }},
        {"services",
         [](const ITRD_JSON *item, AppSettings &s, std::string &must, const Ctx &ctx) {
             must = "an object";
             if (iTrd_Json_ItemType(item) != EN_ITRD_JSON_OBJECT) return false;
             must.clear();  // a member's fault is reported by the member
             // A failing member writes its own message with the "services." prefix; must stays
             // empty so that message is not overwritten.
             return ReadObject(ctx, "services.", item, ServiceKeys(), s);
         }},
        {"body_key", SecretKey(&AppSettings::bodyKey, TRAS_HTTP_BODY_KEY_MAX)},
        {"config_key", SecretKey(&AppSettings::configKey, COS_CFGFILE_KEY_MAX)},
        {"ca_file", TextKey(&AppSettings::caFile, 1, kPathMax)},
        {"update_url",
         [](const ITRD_JSON *item, AppSettings &s, std::string &must, const Ctx &) {
             std::string v;
             must = "empty or an address starting with http:// or https:// of at most " +
                    std::to_string(kUrlMax) + " characters";
             if (!Text(item, 0, kUrlMax, &v)) return false;
             if (!v.empty() && v.rfind("http://", 0) != 0 && v.rfind("https://", 0) != 0) return false;
             s.updateUrl = v;
             return true;
         }},
        {"network_interface",
         [](const ITRD_JSON *item, AppSettings &s, std::string &must, const Ctx &) {
             std::string v;
             must = "an interface name of at most 15 characters";
             if (!Text(item, 0, kIfNameMax, &v) || v.find('/') != std::string::npos) return false;
             s.networkInterface = v;
             return true;
         }},
        {"company_id", TextKey(&AppSettings::companyId, 1, kIdMax)},
        {"company_key", TextKey(&AppSettings::companyKey, 1, kIdMax)},
        {"app_id", TextKey(&AppSettings::appId, 1, kIdMax)},
    };
    return keys;
}

// Walks members in file order. An unknown key is logged and skipped; the first refused member
// stops the walk with false, leaving s partly filled for the caller to discard. A key given twice
// is read twice, so for plain fields the later one wins.
bool ReadObject(const Ctx &ctx, const char *prefix, const ITRD_JSON *obj, const std::vector<Key> &keys,
                AppSettings &s) {
    for (const ITRD_JSON *m = iTrd_Json_GetChild(obj); m != nullptr; m = iTrd_Json_GetNext(m)) {
        const char *name = nullptr;
        iTrd_Json_GetName(m, &name);
        // A member without a name is treated as the empty key, which matches no entry and is
        // logged as unknown.
        const std::string key = name != nullptr ? name : "";
        const Key *k = nullptr;
        for (const auto &c : keys) {
            if (key == c.name) k = &c;
        }
        if (k == nullptr) {
            SysLog_Write("settings file %s: unknown key \"%s%s\" ignored", ctx.path.c_str(), prefix, key.c_str());
            continue;
        }
        std::string must;
        if (!k->read(m, s, must, ctx)) {
            // Example: a port of 0 under services gives "<path>: "services.lookup_port" must be a
            // whole number from 1 to 65535".
            if (!must.empty()) *ctx.error = ctx.path + ": \"" + prefix + key + "\" must be " + must;
            return false;
        }
    }
    return true;
}

// The installed settings, created on the first install and never freed; g_currentMu guards both
// the pointer and the object.
std::mutex g_currentMu;
AppSettings *g_current = nullptr;

}  // namespace

// Starts from build constants for the three ids and the transport library's default service
// deployment, so a file naming no keys leaves these values.
AppSettings::AppSettings() : companyId(kCompanyId), companyKey(kCompanyKey), appId(kAppId) {
    Tras_DefaultDeployCfg(&services);
}

// Checks run cheapest first: stat, type, size, load, zero byte, depth, parse, object, members.
// Every failure sets *error and leaves *out untouched; a missing file is not a failure.
bool AppSettings_Load(const std::string &path, AppSettings *out, std::string *error) {
    stru_COS_FILE_INFO info{};
    if (Cos_FileStat(path.c_str(), &info) != 0) {
        *out = AppSettings();  // no file: every default
        return true;
    }
    if (info.ucFileType != EN_COS_FILE_TYPE_REG) {
        *error = path + ": not a regular file";
        return false;
    }
    if (info.uiSize > kSettingsMaxFileBytes) {
        *error = path + ": larger than 1 MiB";
        return false;
    }
    unsigned char *buf = nullptr;
    uint32_t len = 0;
    // A zero-length file is refused before loading, with its own message.
    if (info.uiSize == 0 || Cos_FileLoad(path.c_str(), &buf, &len) != 0) {
        *error = path + (info.uiSize == 0 ? ": empty, not a JSON object" : ": cannot be read");
        return false;
    }
    const char *text = reinterpret_cast<const char *>(buf);
    // A zero byte inside the file makes strlen stop early: a 10-byte file with a zero at offset 4
    // gives 4, not 10.
    if (std::strlen(text) != len) {
        free(buf);
        *error = path + ": not valid JSON (holds a zero byte)";
        return false;
    }
    // Passing the limit lets Depth stop early on a very deep file.
    if (Depth(text, ITRD_JSON_MAX_DEPTH) > ITRD_JSON_MAX_DEPTH) {
        free(buf);
        *error = path + ": nested deeper than " + std::to_string(ITRD_JSON_MAX_DEPTH) + " levels";
        return false;
    }
    ITRD_JSON *root = iTrd_Json_Parse(text);
    free(buf);
    if (root == nullptr) {
        *error = path + ": not valid JSON (truncated or malformed)";
        return false;
    }
    if (iTrd_Json_ItemType(root) != EN_ITRD_JSON_OBJECT) {
        iTrd_Json_Delete(root);
        *error = path + ": must hold one JSON object";
        return false;
    }
    // A fresh default object, so keys the file omits take defaults, not the caller's previous
    // values.
    AppSettings s;
    // Ctx carries path and error to every reader, including the nested services walk.
    const bool ok = ReadObject(Ctx{path, error}, "", root, TopKeys(), s);
    iTrd_Json_Delete(root);
    // *out changes only when every member passed.
    if (ok) *out = s;
    return ok;
}

// Renders settings for display under the file's key names. Secrets never appear: a set key shows
// as SYSLOG_SECRET and an unset one as null. Empty host slots are omitted from the two lists.
std::string AppSettings_ToJson(const AppSettings &s) {
    ITRD_JSON *o = iTrd_Json_CreateObject();
    auto str = [&](const char *k, const std::string &v) { iTrd_Json_AddItemToObject(o, k, iTrd_Json_CreateString(v.c_str())); };
    auto num = [&](ITRD_JSON *into, const char *k, double v) {
        iTrd_Json_AddItemToObject(into, k, iTrd_Json_CreateNumber(v));
    };
    auto secret = [&](const char *k, bool set) {
        iTrd_Json_AddItemToObject(o, k, set ? iTrd_Json_CreateString(SYSLOG_SECRET) : iTrd_Json_CreateNull());
    };
    str("camera", s.camera);
    str("camera_dir", s.cameraDir);
    str("audio", s.audio);
    str("speaker_wav", s.speakerWav);
    str("encoder", s.encoder == EncoderBackend::Software ? "software" : "session");
    num(o, "watchdog_seconds", s.watchdogSeconds);
    const stru_TRAS_DEPLOY_CFG &d = s.services;
    ITRD_JSON *svc = iTrd_Json_CreateObject();
    auto host = [&](const char *k, const char *v) { iTrd_Json_AddItemToObject(svc, k, iTrd_Json_CreateString(v)); };
    auto pair = [&](const char *k, const char (&v)[2][TRAS_HOST_LEN]) {
        ITRD_JSON *a = iTrd_Json_CreateArray();
        for (const auto &h : v) {
            if (h[0] != 0) iTrd_Json_AddItemToArray(a, iTrd_Json_CreateString(h));
        }
        iTrd_Json_AddItemToObject(svc, k, a);
    };
    pair("lookup_hosts", d.acLookupHost);
    host("lookup_ip", d.acLookupIp);
    num(svc, "lookup_port", d.usLookupPort);
    pair("auth_hosts", d.acAuthHost);
    num(svc, "auth_port", d.usAuthPort);
    host("pubip_host", d.acPubIpHost);
    num(svc, "pubip_port", d.usPubIpPort);
    host("region_host", d.acRegionHost);
    num(svc, "region_port", d.usRegionPort);
    num(svc, "lan_listen_port", d.usLanListenPort);
    num(svc, "lan_reply_port", d.usLanReplyPort);
    host("lan_broadcast", d.acLanBroadcast);
    iTrd_Json_AddItemToObject(svc, "upnp", iTrd_Json_CreateBool(d.ucUpnpEnable != 0));
    iTrd_Json_AddItemToObject(o, "services", svc);
    secret("body_key", s.bodyKey.has_value());
    secret("config_key", s.configKey.has_value());
    str("ca_file", s.caFile);
    str("update_url", s.updateUrl);
    str("network_interface", s.networkInterface);
    str("company_id", s.companyId);
    // Always marked as set, since company_key starts from a build constant and its reader refuses
    // an empty text.
    secret("company_key", true);
    str("app_id", s.appId);
    char *text = iTrd_Json_Print(o);
    // A failed print gives an empty string.
    std::string out = text != nullptr ? text : "";
    iTrd_Json_Free(text);
    iTrd_Json_Delete(o);
    return out;
}

// The first install allocates; later ones assign in place, so the pointer never changes once set.
void AppSettings_Install(const AppSettings &s) {
    std::lock_guard<std::mutex> lock(g_currentMu);
    if (g_current == nullptr) g_current = new AppSettings(s);  // kept for the process's life
    else *g_current = s;
}

AppSettings AppSettings_Current() {
    std::lock_guard<std::mutex> lock(g_currentMu);
    // Returns a copy taken under the lock, or the defaults before any install.
    return g_current != nullptr ? *g_current : AppSettings();
}
