// The module adapters: each method is one call into its business module,
// with the arguments in the module's order and its result passed through.
#include "sa_streamer_adapters.h"

#include <algorithm>
#include <climits>
#include <vector>

#include "cbrd_watermark.h"
#include "cos_log.h"
#include "sa_business_int.h"
#include "sa_streamer_int.h"
#include "yuv_brightadj.h"

namespace {
// Only the two schedule getters use this key; getAuthInf and the other information getters take
// their key id from the caller.
constexpr uint64_t kOwnDevice = UINT64_MAX;   // key id of the own device
constexpr uint8_t kNoUserSystem = 0;
constexpr int32_t kMeasureEveryFrame = 0;
constexpr uint8_t kWaterMarkFormatKind = 0;
}  // namespace

// ---------------------------------------------------------------- account
Sa_Streamer_AuthInfo &Sa_Streamer_AuthInfo::defaultModule() {
    // A function-local static is built on the first call, and C++11 makes that first build
    // thread-safe. The private constructor keeps this as the class's only instance, so every
    // caller of defaultModule() shares it.
    static Sa_Streamer_AuthInfo instance;
    return instance;
}
// The account module is set up with user system 0.
uint32_t Sa_Streamer_AuthInfo::initModule() { return Cbau_Init(kNoUserSystem); }
uint32_t Sa_Streamer_AuthInfo::destroyModule() { return Cbau_Destroy(); }
uint32_t Sa_Streamer_AuthInfo::start() { return Cbau_Start(); }
uint32_t Sa_Streamer_AuthInfo::stop() { return Cbau_Stop(); }
uint32_t Sa_Streamer_AuthInfo::setUserName(const char *user, const char *pwd) {
    return Cbbs_Device_SetUser(user, pwd);
}
uint32_t Sa_Streamer_AuthInfo::getUserName(const char **user, const char **pwd) {
    return Cbbs_Device_GetUser(user, pwd);
}
uint32_t Sa_Streamer_AuthInfo::setLocalIp(const char *ip) {
    // A null ip is logged as an empty text because passing null to %s is undefined. The null
    // pointer itself still goes to Cbau_SetLocalIp unchanged.
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer setLocalIp [%s]", ip != nullptr ? ip : "");
    return Cbau_SetLocalIp(ip);
}
// The account module counts sessions unsigned; a negative limit means nothing.
uint32_t Sa_Streamer_AuthInfo::setMaxSessionNum(int32_t count) {
    // A negative count is rejected with 2, the SDK's bad-parameter result, before the module is
    // called. Without this check, -1 would reach the module as 4294967295 after the unsigned cast.
    if (count < 0) return 2;
    return Cbau_SetMaxSessionNum(static_cast<uint32_t>(count));
}
int32_t Sa_Streamer_AuthInfo::getCurSessionNum() {
    uint32_t count = 0;
    // When the read fails, the caller gets 0, which looks the same as having no sessions.
    if (Cbau_GetCurSessionNum(&count) != 0) return 0;
    // The clamp keeps a large unsigned count from turning negative. For example, 3000000000
    // becomes 2147483647 instead of wrapping to -1294967296.
    return static_cast<int32_t>(std::min<uint32_t>(count, INT32_MAX));
}

// ---------------------------------------------------------------- commands
Sa_Streamer_Cmd &Sa_Streamer_Cmd::defaultModule() {
    static Sa_Streamer_Cmd instance;
    return instance;
}
uint32_t Sa_Streamer_Cmd::initModule() {
    // The callback is registered whatever Cbcd_Init returns, and the caller sees only Cbcd_Init's
    // result.
    uint32_t ret = Cbcd_Init();
    Cbcd_SetFunOnRecvCustomData(Cbsa_OnRecvCustomData);
    return ret;
}
uint32_t Sa_Streamer_Cmd::destroyModule() {
    // Unregistering the callback before Cbcd_Destroy reverses initModule's order.
    Cbcd_SetFunOnRecvCustomData(nullptr);
    return Cbcd_Destroy();
}
uint32_t Sa_Streamer_Cmd::start() { return Cbcd_Start(); }
uint32_t Sa_Streamer_Cmd::stop() { return Cbcd_Stop(); }
uint32_t Sa_Streamer_Cmd::submitLocalTimeWithCID(uint64_t peerCid, uint64_t msgId, int32_t isSync, int32_t timeZone,
                                                 const char *time) {
    // Each command call passes the viewer's CID first and returns the module's result unchanged.
    return Cbcd_SubmitLocalTime(peerCid, msgId, isSync, timeZone, time);
}
uint32_t Sa_Streamer_Cmd::sendCustomDataWithCID(uint64_t peerCid, const uint8_t *data, uint32_t len) {
    return Cbcd_SendCustomData(peerCid, data, len);
}
uint32_t Sa_Streamer_Cmd::submitResultWithCID(uint64_t peerCid, uint64_t msgId, uint32_t type, int32_t resultCode) {
    return Cbcd_SubmitResult(peerCid, msgId, type, resultCode);
}

uint32_t Cbsa_OnRecvCustomData(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t uiLength) {
    // Null or empty data is rejected with COS_ERR_PARAM, so the delegate is never called with a
    // zero length.
    if (pucData == nullptr || uiLength == 0) return COS_ERR_PARAM;
    Sa_Streamer_Cmd_Delegate *delegate = Sa_Streamer_Cmd::defaultModule().delegate();
    // With no delegate set, the bytes are dropped and the call still reports success.
    if (delegate == nullptr) return 0;
    // The transport's buffer is released when this returns; the delegate
    // gets bytes of its own.
    std::vector<uint8_t> copy(pucData, pucData + uiLength);
    // The length passed here equals copy.size(). The copy lives only until this function returns,
    // so the delegate must copy the bytes again if it keeps them.
    delegate->onRecvData(copy.data(), uiLength, llidPeerCid);
    return 0;
}

// ---------------------------------------------------------------- detection, recording
Sa_Streamer_Detect &Sa_Streamer_Detect::defaultModule() {
    static Sa_Streamer_Detect instance;
    return instance;
}
// Detection and recording are plain lifecycle wrappers; their results come straight from the
// module.
uint32_t Sa_Streamer_Detect::initModule() { return Cbdt_Init(); }
uint32_t Sa_Streamer_Detect::destroyModule() { return Cbdt_Destroy(); }
uint32_t Sa_Streamer_Detect::start() { return Cbdt_Start(); }
uint32_t Sa_Streamer_Detect::stop() { return Cbdt_Stop(); }

Sa_Streamer_Record &Sa_Streamer_Record::defaultModule() {
    static Sa_Streamer_Record instance;
    return instance;
}
uint32_t Sa_Streamer_Record::initModule() { return Cbrd_Init(); }
uint32_t Sa_Streamer_Record::destroyModule() { return Cbrd_Destroy(); }
uint32_t Sa_Streamer_Record::start() { return Cbrd_Start(); }
uint32_t Sa_Streamer_Record::stop() { return Cbrd_Stop(); }

// ---------------------------------------------------------------- device
Sa_Streamer_Device_Info &Sa_Streamer_Device_Info::defaultModule() {
    static Sa_Streamer_Device_Info instance;
    return instance;
}
uint32_t Sa_Streamer_Device_Info::setAppVersion(const char *text) { return Cbbs_Device_SetAppVersion(text); }
uint32_t Sa_Streamer_Device_Info::setDeviceName(const char *text) { return Cbbs_Device_SetName(text); }
uint32_t Sa_Streamer_Device_Info::getDeviceName(const char **text) { return Cbbs_Device_GetName(text); }
// A failed read returns 0, the same value as a device that has no CID.
uint64_t Sa_Streamer_Device_Info::getCID() {
    uint64_t cid = 0;
    if (Cbbs_Device_GetCid(&cid) != 0) return 0;
    return cid;
}
uint32_t Sa_Streamer_Device_Info::setOsVersion(const char *text) { return Cbbs_Device_SetOsVersion(text); }
uint32_t Sa_Streamer_Device_Info::setLanguage(uint32_t code) { return Cbbs_Device_SetLanguage(code); }
uint32_t Sa_Streamer_Device_Info::setCameraCount(uint32_t count) { return Cbbs_Device_SetCameraCount(count); }
uint32_t Sa_Streamer_Device_Info::setStreamCount(uint32_t count, uint32_t camera) {
    // The C function takes the camera first, so the two arguments are swapped here. setCamName,
    // getCamName and the per-camera setters below swap theirs the same way.
    return Cbbs_Device_SetStreamCount(camera, count);
}
// Every argument is ignored, and the call always reports success.
uint32_t Sa_Streamer_Device_Info::setVideoInfo(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                                               uint32_t, uint32_t) {
    return 0;
}
uint32_t Sa_Streamer_Device_Info::setMicCount(uint32_t count) { return Cbbs_Device_SetMicCount(count); }
uint32_t Sa_Streamer_Device_Info::setMicInfo(uint32_t, uint32_t, uint32_t, uint32_t, uint32_t) { return 0; }
uint32_t Sa_Streamer_Device_Info::setCamName(const char *text, uint32_t index) {
    return Cbbs_Device_SetCamName(index, text);
}
uint32_t Sa_Streamer_Device_Info::getCamName(const char **text, uint32_t index) {
    return Cbbs_Device_GetCamName(index, text);
}
uint32_t Sa_Streamer_Device_Info::setPTZEnable(uint32_t flag, uint32_t camera) {
    return Cbbs_Device_SetPtzMove(camera, flag);
}
uint32_t Sa_Streamer_Device_Info::setRotateFlag(uint32_t flag, uint32_t camera) {
    return Cbbs_Device_SetRotateMode(camera, flag);
}
uint32_t Sa_Streamer_Device_Info::setDefinition(uint32_t value, uint32_t camera) {
    return Cbbs_Device_SetDefinition(camera, value);
}
uint32_t Sa_Streamer_Device_Info::setTorchEnable(uint32_t flag, uint32_t camera) {
    return Cbbs_Device_SetTorchMode(camera, flag);
}
uint32_t Sa_Streamer_Device_Info::setScreenRotationEnable(uint32_t flag, uint32_t camera) {
    // This makes the same call as setRotateFlag, so whichever of the two runs last sets the rotate
    // mode for that camera.
    return Cbbs_Device_SetRotateMode(camera, flag);
}
uint32_t Sa_Streamer_Device_Info::setEchoCancelEnable(uint32_t) { return 0; }
uint32_t Sa_Streamer_Device_Info::setTimeZoneEnable(uint32_t) { return 0; }
uint32_t Sa_Streamer_Device_Info::setRunMode(uint32_t) { return 0; }
// The record mode is stored as the device's storage mode.
uint32_t Sa_Streamer_Device_Info::setRecordMode(uint32_t mode) { return Cbbs_Device_SetStorageMode(mode); }
uint32_t Sa_Streamer_Device_Info::getTimeRdSchedules(stru_CBRD_TIMERECORDINFO *record, uint32_t camera) {
    // These schedule getters read the local device's tables with kOwnDevice; the caller picks only
    // the camera.
    return Cbrd_Cfg_GetSchedules(kOwnDevice, camera, record);
}
uint32_t Sa_Streamer_Device_Info::getAlarmRdSchedules(stru_CBDT_ALARMRECORDINFO *record, uint32_t camera) {
    return Cbdt_MCfg_GetSchedules(kOwnDevice, camera, record);
}
uint32_t Sa_Streamer_Device_Info::getAuthInf(uint64_t keyId, stru_CBBS_NTY_AUTHINF *record) {
    return Cbbs_GetAuthInf(keyId, record);
}
uint32_t Sa_Streamer_Device_Info::getAbiCamInf(uint64_t keyId, stru_CBBS_NTY_ABICAMINF *record) {
    return Cbbs_GetAbiCamInf(keyId, record);
}
uint32_t Sa_Streamer_Device_Info::getAbiMicInf(uint64_t keyId, stru_CBBS_NTY_ABIMICINF *record) {
    return Cbbs_GetAbiMicInf(keyId, record);
}
uint32_t Sa_Streamer_Device_Info::getAbiStorageInf(uint64_t keyId, stru_CBBS_NTY_ABISTORAGEINF *record) {
    return Cbbs_GetAbiStorageInf(keyId, record);
}
uint32_t Sa_Streamer_Device_Info::getAbiWlanInf(uint64_t keyId, stru_CBBS_NTY_ABIWLANINF *record) {
    return Cbbs_GetAbiWlanInf(keyId, record);
}
uint32_t Sa_Streamer_Device_Info::getDeviceInf(uint64_t keyId, stru_CBBS_NTY_DEVICEINF *record) {
    return Cbbs_GetDeviceInf(keyId, record);
}
uint32_t Sa_Streamer_Device_Info::getService(uint64_t keyId, stru_CBBS_NTY_SERVICE *record) {
    return Cbbs_GetService(keyId, record);
}
std::optional<std::string> Sa_Streamer_Device_Info::getSymbol() {
    // Cbbs_GetSymbol returning null means the device has no symbol.
    const char *symbol = Cbbs_GetSymbol();
    if (symbol == nullptr) return std::nullopt;
    // The text is copied into a std::string that the caller owns.
    return std::string(symbol);
}

// ---------------------------------------------------------------- assistor
Sa_Streamer_Assistor &Sa_Streamer_Assistor::defaultModule() {
    static Sa_Streamer_Assistor instance;
    return instance;
}
uint32_t Sa_Streamer_Assistor::initModule() {
    // The lock is needed because encoder threads may be using the two objects while the main
    // thread creates them.
    std::lock_guard<std::mutex> lock(mu_);
    // A second set-up keeps the objects it already has.
    if (adjustHandle_ == nullptr) adjustHandle_ = Yuv_BrightAdjCreate(kMeasureEveryFrame);
    if (addWaterMarkHandle_ == nullptr) addWaterMarkHandle_ = Cbrd_WaterMark_Create();
    return 0;
}
uint32_t Sa_Streamer_Assistor::destroyModule() {
    std::lock_guard<std::mutex> lock(mu_);
    Yuv_BrightAdjDestroy(adjustHandle_);
    // Resetting the pointer to null makes later frame calls return 1 instead of using a freed
    // object. A later initModule then creates fresh objects.
    adjustHandle_ = nullptr;
    if (addWaterMarkHandle_ != nullptr) Cbrd_WaterMark_Destroy(addWaterMarkHandle_);
    addWaterMarkHandle_ = nullptr;
    return 0;
}
uint32_t Sa_Streamer_Assistor::brightnessAdjustWithYUVData(uint8_t *data, uint32_t width, uint32_t height) {
    std::lock_guard<std::mutex> lock(mu_);
    // Before initModule, or after destroyModule, this returns 1 and leaves the frame untouched.
    if (adjustHandle_ == nullptr) return 1;
    // The stride is the width, so a 640x480 frame is read as 480 rows of 640 luma bytes starting
    // at data.
    return Yuv_BrightAdjFrame(adjustHandle_, data, width, height, width);
}
uint32_t Sa_Streamer_Assistor::addWaterMark(uint8_t *data, int32_t width, int32_t height) {
    // The arguments are checked before taking the lock, so bad frames never wait on it. Rejecting
    // widths or heights of zero or below keeps the unsigned casts from wrapping, for example -1
    // becoming 4294967295.
    if (data == nullptr || width <= 0 || height <= 0) return COS_ERR_PARAM;
    std::lock_guard<std::mutex> lock(mu_);
    // With no watermark object, this returns 1 and the frame is left unchanged.
    if (addWaterMarkHandle_ == nullptr) return 1;
    return Cbrd_WaterMark_Add(addWaterMarkHandle_, data, static_cast<uint32_t>(width), static_cast<uint32_t>(height));
}
uint32_t Sa_Streamer_Assistor::setWaterMarkPosition(int32_t position) {
    std::lock_guard<std::mutex> lock(mu_);
    if (addWaterMarkHandle_ == nullptr) return 1;
    // The position is narrowed to eight bits, so 260 arrives as 4 and -1 as 255. The prefix is
    // passed as null and the format kind as 0.
    return Cbrd_WaterMark_SetPosition(addWaterMarkHandle_, nullptr, kWaterMarkFormatKind,
                                      static_cast<uint8_t>(position));
}
