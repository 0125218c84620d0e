// The viewers' custom commands: one compact JSON object per custom-data
// buffer, answered {"msgname": name + "Rsp", "requestid": echoed,
// "param": {"status": 0 or -1, ...}} through the command part.
#include <dirent.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz/communicator_cmd_fuzz.h"
#include "itrd_json.h"
#include "main_queue.h"
#include "server_communicator.h"
#include "sys_log.h"

namespace {

using JsonPtr = std::unique_ptr<ITRD_JSON, void (*)(ITRD_JSON *)>;
// Wraps a JSON tree so iTrd_Json_Delete frees it when the pointer goes out of scope. release()
// hands the tree to a parent object instead, as sendCustomerRsp does with param.
JsonPtr Owned(ITRD_JSON *item) { return JsonPtr(item, iTrd_Json_Delete); }

// The only two resolution codes setCurResolutionReq accepts. getCurResolutionReq answers the 480p
// code when no store is configured.
constexpr int32_t kResolution480p = 1;
constexpr int32_t kResolution720p = 4;
// Inclusive bounds of the level setVideoQualityLevelReq accepts: 0, 1 or 2.
constexpr int32_t kQualityLowest = 0;
constexpr int32_t kQualityHighest = 2;

// Strict UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool ValidUtf8(const uint8_t *p, size_t n) {
    // Walks the buffer one sequence at a time. The lead byte fixes the sequence length and its
    // payload bits, and each continuation byte must be 10xxxxxx and adds six more bits.
    size_t i = 0;
    while (i < n) {
        const uint8_t c = p[i];
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        } else {
            return false;
        }
        // A sequence cut short by the end of the buffer fails here rather than reading past n.
        if (n - i < len) return false;
        for (size_t k = 1; k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Example: C0 80 decodes to cp 0 with len 2, which is below 0x80, so this overlong form is
        // refused. ED A0 80 decodes to 0xD800, a surrogate, and is refused too.
        if ((len == 2 && cp < 0x80) || (len == 3 && cp < 0x800) || (len == 4 && cp < 0x10000) || cp > 0x10FFFF ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += len;
    }
    return true;
}

// A value of a command is taken only when it is a whole number within its
// range: a JSON number (fractions, NaN and overflow refused) or, where the
// command reads texts too, a text that is all one decimal integer.
enum class Texts { kRefused, kRead };

// Numbers are read as doubles and accepted only when finite, integral and inside [lo, hi]. With
// [0, 2], 2.0 passes, while 2.5 and 3 fail and leave *out untouched.
bool WholeIn(const ITRD_JSON *item, int64_t lo, int64_t hi, Texts texts, int32_t *out) {
    if (iTrd_Json_ItemType(item) == EN_ITRD_JSON_NUMBER) {
        double d = 0;
        if (iTrd_Json_GetDouble(item, &d) != 0 || !std::isfinite(d) || std::floor(d) != d ||
            d < static_cast<double>(lo) || d > static_cast<double>(hi))
            return false;
        *out = static_cast<int32_t>(d);
        return true;
    }
    // Texts are read only when the caller allows them; any other JSON type (bool, null, object) is
    // refused.
    const char *text = nullptr;
    if (texts == Texts::kRefused || iTrd_Json_ItemType(item) != EN_ITRD_JSON_STRING ||
        iTrd_Json_GetString(item, &text) != 0 || text == nullptr)
        return false;
    // One leading minus is allowed, and at least one digit must follow. With at most ten digits,
    // strtoll cannot overflow: 9999999999 fits easily in long long. "-7" passes when lo <= -7,
    // while "+7", " 7", "1e3" and "" are refused.
    const char *digits = *text == '-' ? text + 1 : text;
    if (*digits == '\0' || std::strspn(digits, "0123456789") != std::strlen(digits) || std::strlen(digits) > 10)
        return false;
    // strtoll reads the whole text, sign included, since the checks above leave nothing else in
    // it.
    const long long v = std::strtoll(text, nullptr, 10);
    if (v < lo || v > hi) return false;
    *out = static_cast<int32_t>(v);
    return true;
}

// Night vision: true or false, or 0 or 1 as a number or a text.
bool OnOff(const ITRD_JSON *item, bool *on) {
    // JSON booleans map directly. Anything else goes through WholeIn over [0, 1] with texts
    // allowed, so 1 and "1" mean on, 0 and "0" mean off, and 2 or "yes" fail.
    const uint32_t type = iTrd_Json_ItemType(item);
    if (type == EN_ITRD_JSON_TRUE || type == EN_ITRD_JSON_FALSE) {
        *on = type == EN_ITRD_JSON_TRUE;
        return true;
    }
    int32_t v = 0;
    if (!WholeIn(item, 0, 1, Texts::kRead, &v)) return false;
    *on = v == 1;
    return true;
}

// The caller owns the returned object until it is handed to reply, which takes it over.
ITRD_JSON *Status(int32_t status) {
    ITRD_JSON *param = iTrd_Json_CreateObject();
    iTrd_Json_AddItemToObject(param, "status", iTrd_Json_CreateNumber(status));
    return param;
}

// {"status":0,"<set>":[{"cameraindex":0,"<key>":value}]}
ITRD_JSON *SetParam(const char *set, const char *key, int32_t value) {
    // The camera index is fixed at 0. For example, a stored definition of 4 gives
    // {"status":0,"curresolutionset":[{"cameraindex":0,"curresolution":4}]}.
    ITRD_JSON *entry = iTrd_Json_CreateObject();
    iTrd_Json_AddItemToObject(entry, "cameraindex", iTrd_Json_CreateNumber(0));
    iTrd_Json_AddItemToObject(entry, key, iTrd_Json_CreateNumber(value));
    ITRD_JSON *array = iTrd_Json_CreateArray();
    // Each add moves ownership: entry into array, then array into param, so only param must be
    // freed.
    iTrd_Json_AddItemToArray(array, entry);
    ITRD_JSON *param = Status(0);
    iTrd_Json_AddItemToObject(param, set, array);
    return param;
}

// The first element's value of a set request, or none with its log line.
const ITRD_JSON *SetValue(const ITRD_JSON *request, const char *handler, const char *set, const char *key) {
    // A null return makes the caller return with no reply at all, whereas a present but bad value
    // is answered with status -1.
    const ITRD_JSON *param = iTrd_Json_GetObjectItem(request, "param");
    if (iTrd_Json_ItemType(param) != EN_ITRD_JSON_OBJECT) {
        SysLog_Write("%s parse param error", handler);
        return nullptr;
    }
    const ITRD_JSON *array = iTrd_Json_GetObjectItem(param, set);
    // The set must be a non-empty array. Only element 0 is read, and any later elements are
    // ignored.
    if (iTrd_Json_ItemType(array) != EN_ITRD_JSON_ARRAY || iTrd_Json_GetArraySize(array) == 0) {
        SysLog_Write("%s parse %s error", handler, set);
        return nullptr;
    }
    const ITRD_JSON *first = iTrd_Json_GetArrayItem(array, 0);
    // A first element that is not an object is treated like one that lacks the key.
    const ITRD_JSON *value = iTrd_Json_ItemType(first) == EN_ITRD_JSON_OBJECT ? iTrd_Json_GetObjectItem(first, key)
                                                                              : nullptr;
    if (value == nullptr) {
        SysLog_Write("%s parse %s error", handler, key);
        return nullptr;
    }
    return value;
}

// Reads the first whitespace-separated integer. A missing file or non-numeric content gives false
// and leaves *out untouched.
bool ReadLong(const std::string &path, long long *out) {
    std::ifstream in(path);
    long long v = 0;
    if (!(in >> v)) return false;
    *out = v;
    return true;
}

}  // namespace

// Scans the entries of dir in sorted name order, skipping names that start with '.'. Only the
// first entry whose type file reads Battery is used; any later battery is never examined.
int32_t Communicator_BatteryLevelFrom(const std::string &dir) {
    std::unique_ptr<DIR, int (*)(DIR *)> d(opendir(dir.c_str()), closedir);
    if (!d) {
        SysLog_Write("Error in CFArrayGetCount");
        return -1;
    }
    std::vector<std::string> names;
    while (dirent *e = readdir(d.get())) {
        if (e->d_name[0] != '.') names.emplace_back(e->d_name);
    }
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
        const std::string base = dir + "/" + name + "/";
        std::ifstream typeFile(base + "type");
        std::string type;
        // Only the first word of the type file is compared.
        if (!(typeFile >> type) || type != "Battery") continue;
        // The energy pair is tried before the charge pair, and the first pair with both files
        // readable decides the result.
        for (const char *pair : {"energy", "charge"}) {
            long long now = 0, full = 0;
            if (ReadLong(base + pair + "_now", &now) && ReadLong(base + pair + "_full", &full)) {
                // A full value of zero or less, or a negative now, fails instead of dividing.
                if (full <= 0 || now < 0) return -1;
                // The percentage is truncated toward zero; for example, energy_now 30000 and
                // energy_full 60000 give 50.
                return static_cast<int32_t>(static_cast<double>(now) / static_cast<double>(full) * 100.0);
            }
        }
        long long capacity = 0;
        // The capacity file is the fallback and is taken only within 0..100.
        if (ReadLong(base + "capacity", &capacity) && capacity >= 0 && capacity <= 100)
            return static_cast<int32_t>(capacity);
        // The first battery found without usable values ends the search with -1.
        SysLog_Write("Error in IOPSGetPowerSourceDescription");
        return -1;
    }
    // Reached when no entry's type reads Battery.
    SysLog_Write("Error in CFArrayGetCount");
    return -1;
}

int32_t ZelServerCommunicator::getCurrentBatteryLevel() {
    // A configured callback replaces the sysfs scan; the fuzz rig uses this to answer 57.
    if (config_.batteryLevel) return config_.batteryLevel();
    return Communicator_BatteryLevelFrom("/sys/class/power_supply");
}

void ZelServerCommunicator::onRecvData(const uint8_t *data, uint64_t length, uint64_t peer) {
    // Null or invalid UTF-8 input is dropped before logging, so only valid text reaches the log.
    // Every rejection in this method logs and sends no reply.
    if (data == nullptr || !ValidUtf8(data, length)) {
        SysLog_Write("recv customer data error ");
        return;
    }
    const std::string text(reinterpret_cast<const char *>(data), length);
    SysLog_Write("recv from[%llu] customer data [%s]", static_cast<unsigned long long>(peer),
                 SysLog_Shown(text).c_str());
    // Parsing goes through c_str(), which stops at the first NUL. Refusing such text keeps the
    // parsed request equal to the whole buffer received.
    if (text.find('\0') != std::string::npos) {
        SysLog_Write("convert jsonstring to jsondata error ");
        return;
    }
    // request owns the parsed tree and frees it after dispatch returns, so handlers may only
    // borrow items from it during the call.
    JsonPtr request = Owned(iTrd_Json_Parse(text.c_str()));
    if (!request) {
        SysLog_Write("json parse errork");
        return;
    }
    // Arrays and scalars are refused, since only an object can carry msgname.
    if (iTrd_Json_ItemType(request.get()) != EN_ITRD_JSON_OBJECT) {
        SysLog_Write("customer data is not a json object");
        return;
    }
    dispatchCustomCommand(request.get(), peer);
}

void ZelServerCommunicator::dispatchCustomCommand(const void *requestPtr, uint64_t peer) {
    const ITRD_JSON *request = static_cast<const ITRD_JSON *>(requestPtr);
    // A missing or non-string msgname gets no reply, because the reply name is built from it.
    const ITRD_JSON *nameItem = iTrd_Json_GetObjectItem(request, "msgname");
    const char *name = nullptr;
    if (iTrd_Json_ItemType(nameItem) != EN_ITRD_JSON_STRING || iTrd_Json_GetString(nameItem, &name) != 0) {
        SysLog_Write("customerdata is not include msgname");
        return;
    }
    const std::string msg = name;
    // May be null when the request has no id; the reply then echoes JSON null.
    const ITRD_JSON *requestId = iTrd_Json_GetObjectItem(request, "requestid");
    // Captures by reference; requestId points into request and is valid only while this call runs.
    const auto reply = [&](const char *rsp, ITRD_JSON *param) { sendCustomerRsp(rsp, requestId, param, peer); };

    if (msg == "setFocusReq") {
        // Picture pixels of the stream's size; a coordinate left out is 0.
        const auto size = config_.video->resolutionWithCamera(0, 0);
        // An absent key keeps 0 and is accepted. A present one must lie in 0..side-1: with
        // 640x480, X 639 passes, while X 640 fails and gives status -1 without moving the focus.
        const auto coordinate = [&](const char *key, double side, int32_t *v) {
            const ITRD_JSON *item = iTrd_Json_GetObjectItem(request, key);
            *v = 0;
            return item == nullptr || WholeIn(item, 0, static_cast<int64_t>(side) - 1, Texts::kRead, v);
        };
        int32_t x = 0, y = 0;
        // Y is read only if X passed.
        const bool ok = coordinate("focusPointX", size.first, &x) && coordinate("focusPointY", size.second, &y);
        if (ok) config_.video->setFocusWithX(x, y);
        reply("setFocusRsp", Status(ok ? 0 : -1));
    } else if (msg == "getBatteryLevelReq") {
        const int32_t level = getCurrentBatteryLevel();
        // Levels 0 and -1 both count as failure: status -1 is sent without batterylevel. A level
        // of 57 gives status 0 with batterylevel 57.
        ITRD_JSON *param = Status(level >= 1 ? 0 : -1);
        if (level >= 1) iTrd_Json_AddItemToObject(param, "batterylevel", iTrd_Json_CreateNumber(level));
        reply("getBatteryLevelRsp", param);
    } else if (msg == "getCurResolutionReq") {
        const int32_t d = config_.store != nullptr ? config_.store->curDefinition() : kResolution480p;
        reply("getCurResolutionRsp", SetParam("curresolutionset", "curresolution", d));
    } else if (msg == "setCurResolutionReq") {
        const ITRD_JSON *v = SetValue(request, "handleSetCurResolutionCmd", "curresolutionset", "curresolution");
        if (v == nullptr) return;
        int32_t r = 0;
        // Any whole number is read, but only 1 or 4 is accepted, and texts are refused. 4 switches
        // to 720p, while "4" and 2 are answered with -1.
        const bool ok = WholeIn(v, INT32_MIN, INT32_MAX, Texts::kRefused, &r) &&
                        (r == kResolution480p || r == kResolution720p);
        if (ok) config_.video->changeResolution(r);
        reply("setCurResolutionRsp", Status(ok ? 0 : -1));
    } else if (msg == "getVideoQualityLevelReq") {
        const int32_t q = config_.store != nullptr ? config_.store->curVideoQualityLevle() : 1;
        reply("getVideoQualityLevelRsp", SetParam("videoqualitylevelset", "videoqualitylevel", q));
    } else if (msg == "setVideoQualityLevelReq") {
        const ITRD_JSON *v =
            SetValue(request, "handleSetVideoQualityLevelCmd", "videoqualitylevelset", "videoqualitylevel");
        if (v == nullptr) return;
        int32_t q = 0;
        // Only the numbers 0, 1 and 2 pass; texts are refused.
        const bool ok = WholeIn(v, kQualityLowest, kQualityHighest, Texts::kRefused, &q);
        if (ok) config_.video->changeVideoQualityLevel(q);
        reply("setVideoQualityLevelRsp", Status(ok ? 0 : -1));
        // Two seconds after a successful change, a main-queue task raises encoderNeedAdjustParam_.
        // The next on-demand encoded frame consumes that flag to re-read the rates.
        if (ok) {
            std::weak_ptr<bool> alive = alive_;
            main_.after(std::chrono::seconds(2), [this, alive] {
                // The flag is written only while alive_ still has an owner, so a task that
                // outlives it does nothing.
                if (!alive.expired()) encoderNeedAdjustParam_ = true;
            });
        }
    } else if (msg == "getNightVisionConfigReq") {
        const bool on = config_.store != nullptr && config_.store->useBrightnessAdjust();
        // Without a store, night vision reads as off.
        reply("getNightVisionConfigRsp", SetParam("nightvisionconfigset", "nightvisionconfig", on ? 1 : 0));
    } else if (msg == "setNightVisionConfigReq") {
        const ITRD_JSON *v =
            SetValue(request, "handleSetNightVisionConfigCmd", "nightvisionconfigset", "nightvisionconfig");
        if (v == nullptr) return;
        bool on = false;
        const bool ok = OnOff(v, &on);
        if (ok) config_.video->brightnessAdjust(on);
        reply("setNightVisionConfigRsp", Status(ok ? 0 : -1));
    } else {
        // Unknown names are logged and not answered.
        SysLog_Write("recv not handle customer data");
    }
}

void ZelServerCommunicator::sendCustomerRsp(const std::string &name, const void *requestIdPtr, void *paramPtr,
                                            uint64_t peer) {
    // param is owned from the first line, so it is freed even on the early return below.
    JsonPtr param = Owned(static_cast<ITRD_JSON *>(paramPtr));
    JsonPtr rsp = Owned(iTrd_Json_CreateObject());
    iTrd_Json_AddItemToObject(rsp.get(), "msgname", iTrd_Json_CreateString(name.c_str()));
    // The request id is echoed as it came: printed and parsed back as a copy.
    const ITRD_JSON *requestId = static_cast<const ITRD_JSON *>(requestIdPtr);
    ITRD_JSON *idCopy = nullptr;
    if (requestId != nullptr) {
        // Printing and parsing back makes a separate copy, so the reply never shares nodes with
        // the request. A copy that does not come back is sent as JSON null, the same as an absent
        // id.
        char *idText = iTrd_Json_Print(requestId);
        idCopy = iTrd_Json_Parse(idText);
        iTrd_Json_Free(idText);
    }
    iTrd_Json_AddItemToObject(rsp.get(), "requestid", idCopy != nullptr ? idCopy : iTrd_Json_CreateNull());
    // rsp now owns param, so the guard must let go of it.
    iTrd_Json_AddItemToObject(rsp.get(), "param", param.release());
    char *text = iTrd_Json_Print(rsp.get());
    // If printing fails, nothing is sent; rsp and param are still freed by their guard.
    if (text == nullptr) return;
    const size_t len = std::strlen(text);
    // The reply carries the viewer's request id: shown as the request is.
    SysLog_Write("send rsp[%s] to CID[%llu]", SysLog_Shown(std::string(text, len)).c_str(),
                 static_cast<unsigned long long>(peer));
    // A configured customReply, as in the fuzz rig, receives the text instead of the streamer's
    // command channel.
    if (config_.customReply) {
        config_.customReply(std::string(text, len), peer);
    } else {
        kivStreamer_->streamerCmd().sendData(reinterpret_cast<const uint8_t *>(text), len, peer);
    }
    // The printed text is freed after whichever path sent it.
    iTrd_Json_Free(text);
}

// ---- fuzz entry ----

namespace {

// A video port that keeps only whether every value it was handed is one
// the commands may pass on.
class FuzzVideo : public CommunicatorVideo {
public:
    // Fixed answers: one camera, one stream, and 640x480 frames, so focus coordinates range over
    // 0..639 and 0..479.
    int32_t cameraCount() const override { return 1; }
    int32_t streamCount(int32_t) const override { return 1; }
    bool isSupport720P() const override { return true; }
    std::pair<double, double> resolutionWithCamera(int32_t, int32_t) const override { return {640, 480}; }
    int32_t bitrateWithCamera(int32_t, int32_t) const override { return 256; }
    int32_t framerateWithCamera(int32_t, int32_t) const override { return 15; }
    int32_t keyFrameIntervalWithCamera(int32_t, int32_t) const override { return 30; }
    int32_t imageQualityWithCamera(int32_t, int32_t) const override { return 90; }
    // A negative coordinate clears ok; the focus call itself reports success.
    bool setFocusWithX(int32_t x, int32_t y) override {
        ok = ok && x >= 0 && y >= 0;
        return true;
    }
    // Any code other than 1 or 4 clears ok.
    void changeResolution(int32_t r) override { ok = ok && (r == kResolution480p || r == kResolution720p); }
    void changeVideoQualityLevel(int32_t q) override { ok = ok && q >= 0 && q <= 2; }
    void brightnessAdjust(bool) override {}
    // Once false, ok stays false for the current input. FuzzOne resets it before each one.
    bool ok = true;
};

// One communicator for every call, never started: the commands read the
// defaults and answer into `replies`.
struct FuzzRig {
    // comm is declared last, so it is destroyed first, before the queue, video and streamer its
    // config points at.
    MainQueue queue;
    FuzzVideo video;
    Kiv_Streamer streamer;
    std::vector<std::string> replies;
    std::unique_ptr<ZelServerCommunicator> comm;
    FuzzRig() {
        CommunicatorConfig c;
        c.appFolder = "/tmp/communicator_cmd_fuzz";
        c.mainQueue = &queue;
        c.streamer = &streamer;
        c.video = &video;
        c.batteryLevel = [] { return 57; };
        // Captures this; the rig is allocated once and never moved, so the pointer stays valid.
        c.customReply = [this](const std::string &reply, uint64_t) { replies.push_back(reply); };
        comm = std::make_unique<ZelServerCommunicator>(c);
    }
};

// A reply: a JSON object naming the request's answer, the request id as it
// came, and a status of 0 or -1.
bool ReplyHolds(const std::string &reply, const ITRD_JSON *request) {
    // The reply must parse with a string msgname, and the request's name must end in Req. The
    // reply's name must be the same stem plus Rsp, e.g. setFocusReq needs setFocusRsp.
    JsonPtr rsp = Owned(iTrd_Json_Parse(reply.c_str()));
    const char *name = nullptr, *asked = nullptr;
    if (!rsp || iTrd_Json_GetString(iTrd_Json_GetObjectItem(rsp.get(), "msgname"), &name) != 0 ||
        iTrd_Json_GetString(iTrd_Json_GetObjectItem(request, "msgname"), &asked) != 0) {
        return false;
    }
    const std::string want = std::string(asked);
    if (want.size() < 3 || want.compare(want.size() - 3, 3, "Req") != 0 ||
        std::string(name) != want.substr(0, want.size() - 3) + "Rsp") {
        return false;
    }
    const ITRD_JSON *id = iTrd_Json_GetObjectItem(request, "requestid");
    const ITRD_JSON *echoed = iTrd_Json_GetObjectItem(rsp.get(), "requestid");
    // Ids are compared by their printed text. An absent request id must come back printed as null.
    char *a = id != nullptr ? iTrd_Json_Print(id) : nullptr;
    char *b = iTrd_Json_Print(echoed);
    const bool same = b != nullptr && std::string(a != nullptr ? a : "null") == b;
    iTrd_Json_Free(a);
    iTrd_Json_Free(b);
    // Starts outside {0, -1}, so a missing status fails the check.
    int32_t status = 1;
    return same && iTrd_Json_GetInt(iTrd_Json_GetObjectItem(iTrd_Json_GetObjectItem(rsp.get(), "param"), "status"),
                                    &status) == 0 &&
           (status == 0 || status == -1);
}

}  // namespace

// Returns -1 for a broken rule, 0 when no reply was sent, and 1 when the single reply passed the
// checks.
int32_t Communicator_Cmd_FuzzOne(const uint8_t *pucData, size_t size) {
    if (pucData == nullptr && size != 0) return -1;
    // The rig is never deleted, so a delayed task queued by one input can still run during a later
    // one.
    static FuzzRig *rig = new FuzzRig;  // kept to the end: its queue may hold a retune
    rig->replies.clear();
    rig->video.ok = true;
    // The peer id is fixed; the reply goes to customReply rather than to that peer.
    rig->comm->onRecvData(pucData, size, 42);
    // Runs what the queue holds pending after the command, so queued work is exercised within the
    // same input.
    rig->queue.runPending();
    // A value the video port should never receive, or more than one reply, counts as a failure.
    if (!rig->video.ok || rig->replies.size() > 1) return -1;
    if (rig->replies.empty()) return 0;
    // The request as the handler read it (it answered, so it parsed).
    JsonPtr request = Owned(iTrd_Json_Parse(std::string(reinterpret_cast<const char *>(pucData), size).c_str()));
    return request && ReplyHolds(rig->replies.front(), request.get()) ? 1 : -1;
}
