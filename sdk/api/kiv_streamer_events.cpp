// Kiv_Streamer: module messages to the object interface, routed by source
// module and message id. Each handler runs on "FerryThread" and either
// calls a delegate there (configuration changes of the own device, the
// media part's channel events), queues the delegate call on the callback
// queue with copies of every value it needs (the message is freed when the
// handler returns), or answers the viewer at once.
#include <algorithm>
#include <ctime>
#include <iterator>
#include <string>
#include <vector>

#include "cos_log.h"
#include "cos_thread.h"
#include "kiv_streamer.h"
#include "sa_business_int.h"
#include "sa_business_records.h"
#include "sa_streamer_adapters.h"
#include "sa_streamer_int.h"
#include "sa_streamer_msg.h"

namespace {

// The base module's key id for this device. Configuration changes carrying any other key id are
// ignored.
constexpr uint64_t kOwnDevice = UINT64_MAX;   // key id of the own device

// Source modules.
constexpr uint32_t kSrcBase = 0, kSrcRecord = 4, kSrcCmd = 6, kSrcDetect = 7, kSrcMedia = 11, kSrcDuplex = 12,
                   kSrcAuth = 15;

// Base module: message 1, configuration change; keys and notice types.
constexpr uint32_t kBaseCfgChange = 1;
// Tag numbers of the two fields read from a base configuration-change message.
constexpr uint32_t kBaseKeyKeyId = 0, kBaseKeyNtyType = 1;
// Notice types of a configuration change. Each one selects a case in processConfigChangeMsg; other
// types pass through that switch without effect.
constexpr uint32_t kNtyAuth = 0, kNtyDevInfo = 2, kNtyService = 3, kNtySymbol = 4, kNtyCharge = 8;
// Package number passed to Cbbs_GetChargeById when a charge notice arrives.
constexpr uint32_t kChargePackage = 1;

// Account module.
constexpr uint32_t kAuthSelfState = 0, kAuthPresence = 1;
// Tag numbers of the fields read from account messages: the login step, the viewer's presence
// state, the result code and the viewer's CID.
constexpr uint32_t kAuthKeyStep = 0, kAuthKeyState = 1, kAuthKeyCode = 3, kAuthKeyCid = 4;
// Maps the account module's step to the login state given to onLoginResultWithLoginState. For
// example, step 3 maps to 1 and step 5 maps to 2. A step of 11 or above falls outside the 11
// entries and maps to kLoginFailed.
constexpr int32_t kLoginStateOfStep[] = {0, 3, 3, 1, 1, 2, 3, 3, 3, 3, 3};
// Login state used for a step beyond kLoginStateOfStep.
constexpr int32_t kLoginFailed = 3;
// Error given to onLoginResultWithLoginState in place of any non-zero account code. The raw code
// still goes to onAuthResultWithAuthState.
constexpr int32_t kLoginErr = 13;
// Maps the viewer's presence state to the session state given to onSession. Presence 1 and 2 both
// map to 1, and presence 3 maps to 2.
constexpr int32_t kSessionOfPresence[] = {0, 1, 1, 2};
// Session state used for a negative presence or one past the four table entries.
constexpr int32_t kSessionFailed = 3;

// Command module: ids and keys.
enum : uint32_t {
    // Message ids of the command module. Each either picks a handler in processCmdMsg or is
    // answered with a refusal there.
    kCmdUserInfo = 0, kCmdIFrame = 10, kCmdQuality = 110, kCmdSetTime = 120, kCmdGetTime = 130,
    kCmdSwitchCamera = 140, kCmdRotate = 145, kCmdTorch = 150, kCmdSdInfo = 160, kCmdSdFormat = 170,
    kCmdSetWifi = 180, kCmdWifiStatus = 190, kCmdPtz = 220, kCmdColMode = 230,
};
// Tags of the head that every answerable command carries. ReadHead reads them, and Answer echoes
// them back to the viewer.
constexpr uint32_t kCmdKeyPeer = 0, kCmdKeyType = 1, kCmdKeyMsgId = 2;
// Tags of the camera, stream, user name and password fields.
constexpr uint32_t kCmdKeyCamera = 100, kCmdKeyStream = 101, kCmdKeyUser = 200, kCmdKeyPwd = 201;
// Tags of the four stream-quality values.
constexpr uint32_t kCmdKeyFrameRate = 300, kCmdKeyBitRate = 301, kCmdKeyQuality = 302, kCmdKeyIFrame = 303;
// Tags of the pan-tilt-zoom type and its three axis values.
constexpr uint32_t kCmdKeyPtzType = 800, kCmdKeyPtzX = 801, kCmdKeyPtzY = 802, kCmdKeyPtzZ = 803;
// Result code sent back to the viewer when a delegate took the command.
constexpr int32_t kAnswerOk = 0;
// Result code sent back when no delegate took the command, or when this device refuses the command
// outright.
constexpr int32_t kAnswerRefused = 30001;
// Camera number passed to the switch-camera and switch-torch callbacks, whatever the message
// carried.
constexpr int32_t kCameraOfSwitch = 0;

// Detection module.
constexpr uint32_t kDetSensorName = 0, kDetAlarmNotice = 2, kDetAlarmAction = 3;
// Tags of the detection fields: alarm type, id, name, action status and notice status.
constexpr uint32_t kDetKeyType = 0, kDetKeyId = 1, kDetKeyName = 3, kDetKeyAction = 9, kDetKeyNotice = 10;
// Motion is the only alarm type the detection handlers act on. Any other type returns 1.
constexpr uint32_t kAlarmMotion = 1;
// Action statuses that map to onMotionDetectStart and onMotionDetectStop. Other statuses cause no
// call.
constexpr uint32_t kAlarmStarted = 1, kAlarmStopped = 2;

// Media module.
constexpr uint32_t kMediaPlayerStatus = 0, kMediaDcStatus = 5, kMediaConnect = 6, kMediaVideoCollect = 10,
                   kMediaAudioCollect = 11, kMediaKeyFrame = 12;
// Tags of the media fields: status, peer, player handle, channel count, channel handle, result
// code and write flag.
constexpr uint32_t kMediaKeyStatus = 0, kMediaKeyPeer = 2, kMediaKeyPlayer = 3, kMediaKeyCount = 4,
                   kMediaKeyHandle = 8, kMediaKeyCode = 9, kMediaKeyWriteFlag = 32;

// Recording module.
constexpr uint32_t kRecScheduleChange = 0, kRecLocalStatus = 1;
// Tags of the recording fields: record type, camera and state.
constexpr uint32_t kRecKeyType = 0, kRecKeyCamera = 1, kRecKeyState = 8;
// Record types. Alarm schedules go to the motion-detect delegate and timing schedules to the
// record delegate. Only timing has state updates.
constexpr uint32_t kRecordTiming = 1, kRecordAlarm = 2;
// Recording states that map to onRecordStart and onRecordStop. Any other state is logged as an
// error.
constexpr uint32_t kRecordStarted = 1, kRecordStopped = 2;

// Turns a null text from a message or an info record into an empty string, both for the log and
// for delegates that take a C string.
const char *Text(const char *s) { return s != nullptr ? s : ""; }

// The part of a command that is needed to answer it. It is copied by value into queued jobs, so it
// outlives the message.
struct CmdHead {
    uint64_t peer;
    uint32_t type;
    uint64_t msgId;
};

// Missing fields read as whatever the message's getters return for an absent tag. No check is made
// here.
CmdHead ReadHead(Sa_Streamer_Msg &msg) {
    return {msg.getXXLSizeWithTag(kCmdKeyPeer), msg.getUIWithTag(kCmdKeyType), msg.getXXLSizeWithTag(kCmdKeyMsgId)};
}

// Sends the viewer the result of one command. msgId and type tie the answer to the viewer's
// request.
void Answer(const CmdHead &head, int32_t code) {
    Sa_Streamer_Cmd::defaultModule().submitResultWithCID(head.peer, head.msgId, head.type, code);
}

// Logs the missing text's name and returns COS_ERR_PARAM, which the handler passes on to the SDK.
uint32_t MissingText(const char *what) {
    COS_LOG_ERR(SA_LOGSTR, "inparam err (%s) == %s", what, "COS_NULL");
    return COS_ERR_PARAM;
}

// Gives the media part a channel or player handle as a plain number. The pointer's bits are kept
// unchanged.
uint64_t HandleNumber(void *handle) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)); }

// Copies one schedule record into the application's form. seq is the record's index in the list,
// and any non-zero bEnable counts as enabled.
KivScheduleSetting Schedule(const stru_CBBS_SCHEDULE_INF &inf, uint32_t seq) {
    KivScheduleSetting s;
    s.seq = seq;
    s.enable = inf.bEnable != 0;
    s.startPoint = inf.uiStartTime;
    s.endPoint = inf.uiStopTime;
    s.weekFlag = inf.uiWeekFlag;
    return s;
}

}  // namespace

// The SDK gets back the handler's code unchanged. A source module with no case here returns 1,
// meaning not handled.
uint32_t Kiv_Streamer::onRecvMsg(Sa_Streamer_Msg &msg) {
    uint32_t src = msg.srcPid();
    COS_LOG_INFO(SA_LOGSTR, "SA Recv a Msg %u From srcPid[%d]", msg.msg(), static_cast<int>(src));
    switch (src) {
        case kSrcBase: return processBaseMsg(msg);
        case kSrcAuth: return processAuthMsg(msg);
        case kSrcCmd: return processCmdMsg(msg);
        case kSrcDetect: return processDetectMsg(msg);
        case kSrcDuplex: return processDuplexChannelMsg(msg);
        case kSrcMedia: return processMediaMsg(msg);
        case kSrcRecord: return processRecordMsg(msg);
        default: COS_LOG_ERR(SA_LOGSTR, "CBSA Unknow Src %u ", src); return 1;
    }
}

// ---------------------------------------------------------------- base module
uint32_t Kiv_Streamer::processBaseMsg(Sa_Streamer_Msg &msg) {
    // Only configuration changes are handled. Any other base message is logged and returns 0, so
    // it counts as handled and dropped.
    if (msg.msg() == kBaseCfgChange) return processConfigChangeMsg(msg);
    COS_LOG_INFO(SA_LOGSTR, "SA Recv Not Handle Msg %u From Base Module", msg.msg());
    return 0;
}

// Always returns 0, including for other devices and for unknown notice types.
uint32_t Kiv_Streamer::processConfigChangeMsg(Sa_Streamer_Msg &msg) {
    // The sender leaves the key id out for the own device: it reads as all
    // bits set.
    uint64_t keyId = msg.getXXLSizeWithTag(kBaseKeyKeyId);
    uint32_t type = msg.getUIWithTag(kBaseKeyNtyType);
    COS_LOG_INFO(SA_LOGSTR, "processConfigChangeMsg cid[%llu] changetype[%d]", static_cast<unsigned long long>(keyId),
                 static_cast<int>(type));
    // Changes about any other device are dropped here, before any lookup.
    if (keyId != kOwnDevice) return 0;
    Sa_Streamer_Device_Info &dev = Sa_Streamer_Device_Info::defaultModule();
    // The delegate is read once, so both calls in the auth case reach the same delegate even if
    // the application replaces it meanwhile.
    Kiv_Streamer_Delegate *d = delegate();
    switch (type) {
        case kNtyAuth: {
            stru_CBBS_NTY_AUTHINF inf{};
            // inf starts zeroed. Any field the lookup leaves unset reads as 0 or null, and Text
            // turns a null name into an empty string.
            dev.getAuthInf(kOwnDevice, &inf);
            COS_LOG_INFO(SA_LOGSTR, "processConfigChangeMsg onUpdateCID[%llu]",
                         static_cast<unsigned long long>(inf.llidCid));
            COS_LOG_INFO(SA_LOGSTR, "processConfigChangeMsg onUpdateUserName[%s] Pwd[***]", Text(inf.pucUserName));
            // These calls run here on FerryThread, not on the callback queue. The delegate must
            // return quickly, because later module messages wait behind it.
            if (d != nullptr) {
                d->onUpdateCID(inf.llidCid);
                d->onUpdateUserName(Text(inf.pucUserName), Text(inf.pucPassword));
            }
            break;
        }
        case kNtyDevInfo: {
            stru_CBBS_NTY_DEVICEINF inf{};
            dev.getDeviceInf(kOwnDevice, &inf);
            COS_LOG_INFO(SA_LOGSTR, "processConfigChangeMsg onDeviceNameChange[%s]", Text(inf.pucDeviceName));
            if (d != nullptr) d->onDeviceNameChange(Text(inf.pucDeviceName));
            break;
        }
        // The email and push settings are the only configuration change here that goes through the
        // callback queue. It reaches the command part's delegate with peer 0.
        case kNtyService: {
            stru_CBBS_NTY_SERVICE inf{};
            dev.getService(kOwnDevice, &inf);
            // Only the low eight bits of each flag decide. A flag of 1 reads as on, and a flag of
            // 256 reads as off.
            bool emailAlert = static_cast<uint8_t>(inf.stEmail.uiFlag) != 0;
            bool pushAlert = static_cast<uint8_t>(inf.stPush.uiFlag) != 0;
            std::string address = Text(inf.stEmail.pucEmail);
            COS_LOG_INFO(SA_LOGSTR, "processConfigChangeMsg onEmailSettingUpdate EmailAlert[%d] EmailAddr[%s]",
                         static_cast<int>(inf.stEmail.uiFlag), address.c_str());
            COS_LOG_INFO(SA_LOGSTR, "processConfigChangeMsg onPushSettingUpdate PushAlert[%d]",
                         static_cast<int>(inf.stPush.uiFlag));
            // The job owns its copies of both flags and the address string, because inf is gone
            // once this handler returns.
            notifyMsgToUser([this, emailAlert, pushAlert, address] {
                Kiv_Streamer_Cmd_Delegate *cd = cmd_->delegate();
                if (cd == nullptr) return;
                cd->onEmailSettingsWithPeerCID(0, emailAlert, address.c_str());
                cd->onPushSettingWithPeerCID(0, pushAlert);
            });
            break;
        }
        // The symbol is read through getSymbol rather than an info record. When none is returned,
        // only the log line appears.
        case kNtySymbol: {
            std::optional<std::string> symbol = dev.getSymbol();
            COS_LOG_INFO(SA_LOGSTR, "processConfigChangeMsg onUpdateSymbol[%s]", symbol ? symbol->c_str() : "");
            if (symbol && d != nullptr) d->onUpdateSymbol(symbol->c_str());
            break;
        }
        // The charge lookup's result decides. Any non-zero return skips the delegate call.
        case kNtyCharge: {
            stru_MECF_CHARGE_INF inf{};
            if (Cbbs_GetChargeById(kOwnDevice, kChargePackage, &inf) != 0) break;
            COS_LOG_INFO(SA_LOGSTR, "processConfigChangeMsg onValueAddedServiceStateChange flag[%d]", inf.flag);
            // A flag of 0 or above is reported as 1, and a negative flag as 0. For example, a flag
            // of -1 gives 0 and a flag of 5 gives 1.
            if (d != nullptr) d->onValueAddedServiceStateChange(inf.flag >= 0 ? 1 : 0);
            break;
        }
        default: break;
    }
    return 0;
}

// ---------------------------------------------------------------- account module
uint32_t Kiv_Streamer::processAuthMsg(Sa_Streamer_Msg &msg) {
    // Message ids other than the two account messages are logged and return 0.
    switch (msg.msg()) {
        case kAuthSelfState: return processAuthStateUpdateMsg(msg);
        case kAuthPresence: return processViewerPresenceStateUpdateMsg(msg);
        default: COS_LOG_INFO(SA_LOGSTR, "SA Recv Not Handle Msg %u From Auth Module", msg.msg()); return 0;
    }
}

// Reports each login step twice: first as a mapped login state, then as the raw step and code.
uint32_t Kiv_Streamer::processAuthStateUpdateMsg(Sa_Streamer_Msg &msg) {
    uint32_t step = msg.getUIWithTag(kAuthKeyStep);
    // The code arrives unsigned and is cast to a signed value, so a value of 0xFFFFFFFF arrives as
    // -1.
    int32_t code = static_cast<int32_t>(msg.getUIWithTag(kAuthKeyCode));
    COS_LOG_INFO(SA_LOGSTR, "processAuthStateUpdateMsg authState[%d] errorCode[%d]", static_cast<int>(step), code);
    // Only the step and code are captured. The mapping runs later, on the callback queue, and is
    // skipped entirely when no delegate is set.
    notifyMsgToUser([this, step, code] {
        Kiv_Streamer_Delegate *d = delegate();
        if (d == nullptr) return;
        // For example, step 3 gives kLoginStateOfStep[3] = 1. Step 20 is past the 11 entries and
        // gives kLoginFailed (3).
        int32_t state = step < std::size(kLoginStateOfStep) ? kLoginStateOfStep[step] : kLoginFailed;
        // Any non-zero code becomes kLoginErr (13); only a code of 0 reports no error.
        int32_t err = code != 0 ? kLoginErr : 0;
        COS_LOG_INFO(SA_LOGSTR, "processAuthStateUpdateMsg oldAuthState[%d] oldprogress[%d] oldErrCode[%d]", state, 0,
                     err);
        // The progress argument is always 0. The login result is delivered before the auth result.
        d->onLoginResultWithLoginState(state, 0, err);
        d->onAuthResultWithAuthState(static_cast<int32_t>(step), code);
    });
    return 0;
}

// Tells the application about a viewer's presence, then about the matching session state, in that
// order within one queued job.
uint32_t Kiv_Streamer::processViewerPresenceStateUpdateMsg(Sa_Streamer_Msg &msg) {
    uint64_t cid = msg.getXXLSizeWithTag(kAuthKeyCid);
    // The presence arrives unsigned and is cast to int32_t. A value above INT32_MAX arrives
    // negative and maps to kSessionFailed below.
    int32_t presence = static_cast<int32_t>(msg.getUIWithTag(kAuthKeyState));
    int32_t code = static_cast<int32_t>(msg.getUIWithTag(kAuthKeyCode));
    COS_LOG_INFO(SA_LOGSTR, "processStreamerPresenceStateUpdateMsg cid[%llu] presenceState[%d]",
                 static_cast<unsigned long long>(cid), presence);
    // All three values are copied into the job, because the message is freed when this handler
    // returns.
    notifyMsgToUser([this, cid, presence, code] {
        Kiv_Streamer_Delegate *d = delegate();
        if (d != nullptr) d->onRemoteViewer(cid, presence, code);
        // For example, presence 3 gives kSessionOfPresence[3] = 2, presence 4 gives kSessionFailed
        // (3), and presence -1 also gives kSessionFailed.
        int32_t session = presence >= 0 && static_cast<size_t>(presence) < std::size(kSessionOfPresence)
                              ? kSessionOfPresence[presence]
                              : kSessionFailed;
        COS_LOG_INFO(SA_LOGSTR, "processStreamerPresenceStateUpdateMsg cid[%llu] oldsessionstate[%d]",
                     static_cast<unsigned long long>(cid), session);
        // The session state is computed and logged even when no delegate is set. Only the delegate
        // calls are skipped.
        if (d != nullptr) d->onSession(cid, session);
    });
    return 0;
}

// ---------------------------------------------------------------- command module
uint32_t Kiv_Streamer::processCmdMsg(Sa_Streamer_Msg &msg) {
    // Ids not listed below are logged and return 0, and the viewer receives no answer from this
    // device.
    switch (msg.msg()) {
        case kCmdUserInfo: return processUserInfoUpdateMsg(msg);
        case kCmdIFrame: return processRequestIFrameMsg(msg);
        case kCmdQuality: return processSetStreamQualityMsg(msg);
        case kCmdGetTime: return processGetTimeMsg(msg);
        case kCmdSwitchCamera: return processSwitchCameraMsg(msg);
        case kCmdTorch: return processSwitchTorchMsg(msg);
        case kCmdPtz: return processPtzMsg(msg);
        // Commands this device refuses; the viewer hears so at once rather
        // than waiting for its time-out.
        case kCmdSetTime:
        case kCmdRotate:
        case kCmdSdInfo:
        case kCmdSdFormat:
        case kCmdSetWifi:
        case kCmdWifiStatus:
        case kCmdColMode: return processCmdClipMsg(msg);
        // Unlisted command ids get no answer here. Any time-out belongs to the viewer.
        default: COS_LOG_INFO(SA_LOGSTR, "SA Recv Not Handle Msg %u From CMD Module", msg.msg()); return 0;
    }
}

// A viewer changed this device's user name and password. Both texts must be present before
// anything is queued.
uint32_t Kiv_Streamer::processUserInfoUpdateMsg(Sa_Streamer_Msg &msg) {
    const char *userName = msg.getStrWithTag(kCmdKeyUser);
    const char *pwd = msg.getStrWithTag(kCmdKeyPwd);
    COS_LOG_INFO(SA_LOGSTR, "processUserInfoUpdateMsg userName[%s] pwd [***]", Text(userName));
    // A missing user name or password returns COS_ERR_PARAM, and the delegate hears nothing.
    if (userName == nullptr) return MissingText("(_VOID *)userName");
    if (pwd == nullptr) return MissingText("(_VOID *)pwd");
    // The texts belong to the message, which is freed on return. The job keeps these std::string
    // copies instead.
    std::string user(userName), password(pwd);
    notifyMsgToUser([this, user, password] {
        if (Kiv_Streamer_Delegate *d = delegate()) d->onUpdateUserName(user.c_str(), password.c_str());
    });
    return 0;
}

// Unlike the answerable commands, this request gets no answer to the viewer. It only reaches the
// media delegate.
uint32_t Kiv_Streamer::processRequestIFrameMsg(Sa_Streamer_Msg &msg) {
    uint32_t camera = msg.getUIWithTag(kCmdKeyCamera);
    uint32_t stream = msg.getUIWithTag(kCmdKeyStream);
    COS_LOG_INFO(SA_LOGSTR, "processRequestIFrameMsg cameraId[%d] streamId [%d]", static_cast<int>(camera),
                 static_cast<int>(stream));
    notifyMsgToUser([this, camera, stream] {
        if (Kiv_Streamer_Media_AV_Delegate *md = media_->mediaDelegate()) md->onKeyFrameRequiredForCamera(camera, stream);
    });
    return 0;
}

// Adjusts one camera stream at a viewer's request and then answers that viewer. Both happen in the
// same queued job, after the application's callback returns.
uint32_t Kiv_Streamer::processSetStreamQualityMsg(Sa_Streamer_Msg &msg) {
    // The head is read on FerryThread while the message still exists, and is then copied into the
    // job.
    CmdHead head = ReadHead(msg);
    uint32_t camera = msg.getUIWithTag(kCmdKeyCamera);
    uint32_t stream = msg.getUIWithTag(kCmdKeyStream);
    uint32_t frameRate = msg.getUIWithTag(kCmdKeyFrameRate);
    uint32_t bitRate = msg.getUIWithTag(kCmdKeyBitRate);
    uint32_t quality = msg.getUIWithTag(kCmdKeyQuality);
    uint32_t iFrame = msg.getUIWithTag(kCmdKeyIFrame);
    COS_LOG_INFO(SA_LOGSTR,
                 "processSetStreamQualityMsg cid[%llu] msgtype[%d] msgid[%llu] cameraId[%d] streamId [%d] framerate [%d] "
                 "bitrate [%d] imageQuality [%d] iframeInterval [%d]",
                 static_cast<unsigned long long>(head.peer), static_cast<int>(head.type),
                 static_cast<unsigned long long>(head.msgId), static_cast<int>(camera), static_cast<int>(stream),
                 static_cast<int>(frameRate), static_cast<int>(bitRate), static_cast<int>(quality),
                 static_cast<int>(iFrame));
    // The answer is sent from the callback queue. The viewer waits until the application's
    // onAdjustVideoBitrate returns, or until the queue reaches this job.
    notifyMsgToUser([this, head, camera, stream, frameRate, bitRate, quality, iFrame] {
        Kiv_Streamer_Media_AV_Delegate *md = media_->mediaDelegate();
        if (md != nullptr) md->onAdjustVideoBitrate(bitRate, frameRate, quality, iFrame, camera, stream);
        // Nobody took the change: the viewer must not hear success.
        Answer(head, md != nullptr ? kAnswerOk : kAnswerRefused);
    });
    return 0;
}

// Refuses the command at once on FerryThread, with kAnswerRefused, and without asking the
// application.
uint32_t Kiv_Streamer::processCmdClipMsg(Sa_Streamer_Msg &msg) {
    CmdHead head = ReadHead(msg);
    COS_LOG_INFO(SA_LOGSTR, "processCmdClipMsg cid[%llu] msgtype[%d] msgid[%llu], return err to peer",
                 static_cast<unsigned long long>(head.peer), static_cast<int>(head.type),
                 static_cast<unsigned long long>(head.msgId));
    Answer(head, kAnswerRefused);
    return 0;
}

// Answers the viewer at once on FerryThread with the local wall-clock time and the zone offset.
// The application is not involved.
uint32_t Kiv_Streamer::processGetTimeMsg(Sa_Streamer_Msg &msg) {
    CmdHead head = ReadHead(msg);
    COS_LOG_INFO(SA_LOGSTR, "processGetTimeMsg cid[%llu] msgtype[%d] msgid[%llu]",
                 static_cast<unsigned long long>(head.peer), static_cast<int>(head.type),
                 static_cast<unsigned long long>(head.msgId));
    // Cos_Time's value is taken as seconds since the epoch, the form localtime_r expects.
    time_t now = static_cast<time_t>(Cos_Time());
    // The zone may have changed since the last command.
    tzset();
    struct tm local {};
    // The format yields 19 characters plus the terminator, which fits in 32 bytes. strftime
    // returns 0 when the text does not fit.
    char text[32] = {};
    // If either conversion fails, the viewer is sent kAnswerRefused instead of a time.
    if (localtime_r(&now, &local) == nullptr || strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &local) == 0) {
        COS_LOG_CALLERR(SA_LOGSTR, "localtime_r", 1);
        Answer(head, kAnswerRefused);
        return 0;
    }
    // For example, a zone five and a half hours east has tm_gmtoff 19800, giving 330. A zone three
    // and a half hours west has -12600, giving -210.
    int32_t zone = static_cast<int32_t>(local.tm_gmtoff / 60);   // minutes east, toward zero
    // The third argument is always 0.
    Sa_Streamer_Cmd::defaultModule().submitLocalTimeWithCID(head.peer, head.msgId, 0, zone, text);
    return 0;
}

// The viewer gets kAnswerOk only when a command delegate was set to receive the switch, and
// kAnswerRefused otherwise.
uint32_t Kiv_Streamer::processSwitchCameraMsg(Sa_Streamer_Msg &msg) {
    CmdHead head = ReadHead(msg);
    COS_LOG_INFO(SA_LOGSTR, "processSwitchCameraMsg cid[%llu] msgtype[%d] msgid[%llu] ",
                 static_cast<unsigned long long>(head.peer), static_cast<int>(head.type),
                 static_cast<unsigned long long>(head.msgId));
    // The delegate is read on the callback queue, so a delegate set after the message arrived
    // still receives the switch.
    notifyMsgToUser([this, head] {
        Kiv_Streamer_Cmd_Delegate *cd = cmd_->delegate();
        if (cd != nullptr) cd->onSwitchCameraStreamWithPeerCID(head.peer, kCameraOfSwitch);
        Answer(head, cd != nullptr ? kAnswerOk : kAnswerRefused);
    });
    return 0;
}

uint32_t Kiv_Streamer::processSwitchTorchMsg(Sa_Streamer_Msg &msg) {
    CmdHead head = ReadHead(msg);
    COS_LOG_INFO(SA_LOGSTR, "processSwitchTorchMsg cid[%llu] msgtype[%d] msgid[%llu]",
                 static_cast<unsigned long long>(head.peer), static_cast<int>(head.type),
                 static_cast<unsigned long long>(head.msgId));
    notifyMsgToUser([this, head] {
        Kiv_Streamer_Cmd_Delegate *cd = cmd_->delegate();
        if (cd != nullptr) cd->onSwitchTorchWithPeerCID(head.peer, kCameraOfSwitch);
        Answer(head, cd != nullptr ? kAnswerOk : kAnswerRefused);
    });
    return 0;
}

// Forwards a pan-tilt-zoom move to the command delegate, then answers the viewer from the same
// queued job.
uint32_t Kiv_Streamer::processPtzMsg(Sa_Streamer_Msg &msg) {
    CmdHead head = ReadHead(msg);
    uint32_t camera = msg.getUIWithTag(kCmdKeyCamera);
    // The values arrive unsigned and are cast to int32_t, so a move sent as 0xFFFFFFFF arrives as
    // -1.
    int32_t type = static_cast<int32_t>(msg.getUIWithTag(kCmdKeyPtzType));
    int32_t x = static_cast<int32_t>(msg.getUIWithTag(kCmdKeyPtzX));
    int32_t y = static_cast<int32_t>(msg.getUIWithTag(kCmdKeyPtzY));
    int32_t z = static_cast<int32_t>(msg.getUIWithTag(kCmdKeyPtzZ));
    COS_LOG_INFO(SA_LOGSTR,
                 "processPtzMsg cid[%llu] msgtype[%d] msgid[%llu] cameraId[%d] ptzType[%d] xValue[%d] yValue[%d] "
                 "zValue[%d] ",
                 static_cast<unsigned long long>(head.peer), static_cast<int>(head.type),
                 static_cast<unsigned long long>(head.msgId), static_cast<int>(camera), type, x, y, z);
    notifyMsgToUser([this, head, camera, type, x, y, z] {
        Kiv_Streamer_Cmd_Delegate *cd = cmd_->delegate();
        if (cd != nullptr) cd->onPtzMoveCtrlWithPeerCID(head.peer, camera, type, x, y, z);
        Answer(head, cd != nullptr ? kAnswerOk : kAnswerRefused);
    });
    return 0;
}

// ---------------------------------------------------------------- detection module
uint32_t Kiv_Streamer::processDetectMsg(Sa_Streamer_Msg &msg) {
    switch (msg.msg()) {
        case kDetSensorName: return processSensorNameUpdateMsg(msg);
        case kDetAlarmNotice: return processAlarmNoticeMsg(msg);
        case kDetAlarmAction: return processAlarmActionMsg(msg);
        default: COS_LOG_INFO(SA_LOGSTR, "SA Recv Not Handle Msg %u From Detect Module", msg.msg()); return 0;
    }
}

// The name is only checked and logged. A missing name returns COS_ERR_PARAM; a present one returns
// 0 and no delegate is called.
uint32_t Kiv_Streamer::processSensorNameUpdateMsg(Sa_Streamer_Msg &msg) {
    uint32_t type = msg.getUIWithTag(kDetKeyType);
    uint32_t id = msg.getUIWithTag(kDetKeyId);
    const char *alarmName = msg.getStrWithTag(kDetKeyName);
    COS_LOG_INFO(SA_LOGSTR, "processSensorNameUpdateMsg alarmType[%d] alarmId[%d] alarmName[%s]",
                 static_cast<int>(type), static_cast<int>(id), Text(alarmName));
    if (alarmName == nullptr) return MissingText("(_VOID *)alarmName");
    return 0;
}

// For a motion alarm, the delegate receives only the fixed argument 0. The alarm id and status go
// only to the log.
uint32_t Kiv_Streamer::processAlarmNoticeMsg(Sa_Streamer_Msg &msg) {
    uint32_t type = msg.getUIWithTag(kDetKeyType);
    uint32_t id = msg.getUIWithTag(kDetKeyId);
    uint32_t status = msg.getUIWithTag(kDetKeyNotice);
    COS_LOG_INFO(SA_LOGSTR, "processAlarmNoticeMsg alarmType[%d] alarmId[%d] alarmCode[%d]", static_cast<int>(type),
                 static_cast<int>(id), static_cast<int>(status));
    // Non-motion alarms return 1, meaning not handled, and nothing is queued.
    if (type != kAlarmMotion) return 1;
    notifyMsgToUser([this] {
        if (Kiv_Streamer_Media_MotionDetect_Delegate *m = media_->motionDetectDelegate()) m->onMotionDetectAlarmOut(0);
    });
    return 0;
}

// Turns a motion alarm's start or stop into the matching motion-detect callback, on the callback
// queue.
uint32_t Kiv_Streamer::processAlarmActionMsg(Sa_Streamer_Msg &msg) {
    uint32_t type = msg.getUIWithTag(kDetKeyType);
    uint32_t id = msg.getUIWithTag(kDetKeyId);
    uint32_t status = msg.getUIWithTag(kDetKeyAction);
    COS_LOG_INFO(SA_LOGSTR, "processAlarmActionMsg alarmType[%d] alarmId[%d] alarmCode[%d]", static_cast<int>(type),
                 static_cast<int>(id), static_cast<int>(status));
    // Non-motion alarms return 1 before anything is queued.
    if (type != kAlarmMotion) return 1;
    // Only the status is captured. It is compared on the callback queue, where a status other than
    // started or stopped causes no call.
    notifyMsgToUser([this, status] {
        Kiv_Streamer_Media_MotionDetect_Delegate *m = media_->motionDetectDelegate();
        if (m == nullptr) return;
        if (status == kAlarmStarted) m->onMotionDetectStart();
        else if (status == kAlarmStopped) m->onMotionDetectStop();
    });
    return 0;
}

// Every duplex-channel message is logged and returns 0.
uint32_t Kiv_Streamer::processDuplexChannelMsg(Sa_Streamer_Msg &msg) {
    COS_LOG_INFO(SA_LOGSTR, "SA Recv Not Handle Msg %u From DuplexChannel Module", msg.msg());
    return 0;
}

// ---------------------------------------------------------------- media module
// Channel events go to the media part at once, on this thread, so that it
// has handled each before the next message.
uint32_t Kiv_Streamer::processMediaMsg(Sa_Streamer_Msg &msg) {
    // Ids with no case here are logged and return 0.
    switch (msg.msg()) {
        case kMediaPlayerStatus:
            // The media part receives the player handle as a number together with the status.
            media_->recvPlayerStatusNotify(HandleNumber(msg.getHandleWithTag(kMediaKeyPlayer)),
                                           static_cast<int32_t>(msg.getUIWithTag(kMediaKeyStatus)));
            return 0;
        case kMediaDcStatus:
            media_->recvRevStreamNotify(HandleNumber(msg.getHandleWithTag(kMediaKeyPlayer)),
                                        msg.getXXLSizeWithTag(kMediaKeyPeer));
            return 0;
        // Only the connection change goes through the callback queue. The other media events go
        // straight to the media part on this thread.
        case kMediaConnect: {
            int32_t status = static_cast<int32_t>(msg.getUIWithTag(kMediaKeyCode));
            uint64_t peer = msg.getXXLSizeWithTag(kMediaKeyPeer);
            uint32_t count = msg.getUIWithTag(kMediaKeyCount);
            COS_LOG_INFO(SA_LOGSTR, "processStreamerConnectStatusUpdateMsg cid[%llu] connectStatus[%d] channelCount[%d]",
                         static_cast<unsigned long long>(peer), status, static_cast<int>(count));
            // The peer, status and count are copied into the job, because the message is freed
            // when this handler returns.
            notifyMsgToUser([this, peer, status, count] {
                if (Kiv_Streamer_Media_AV_Delegate *md = media_->mediaDelegate())
                    md->onMediaChannelState(peer, status, count);
            });
            return 0;
        }
        // The video and audio collect messages share one parse. msg.msg() then picks which notify
        // receives the channel and the write flag.
        case kMediaVideoCollect:
        case kMediaAudioCollect: {
            int32_t flag = static_cast<int32_t>(msg.getUIWithTag(kMediaKeyWriteFlag));
            uint64_t channel = HandleNumber(msg.getHandleWithTag(kMediaKeyHandle));
            if (msg.msg() == kMediaVideoCollect) {
                COS_LOG_INFO(SA_LOGSTR, "processVideoStreamStateUpdateMsg writeFlag[%d] channlId[%llu]", flag,
                             static_cast<unsigned long long>(channel));
                media_->recvVideoCompressStateUpdateNotify(channel, flag);
            } else {
                COS_LOG_INFO(SA_LOGSTR, "processAudioStreamStateUpdateMsg writeFlag[%d] channlId[%llu]", flag,
                             static_cast<unsigned long long>(channel));
                media_->recvAudioCompressStateUpdateNotify(channel, flag);
            }
            return 0;
        }
        // The key-frame request for a channel goes straight to the media part. Nothing is answered
        // to a viewer.
        case kMediaKeyFrame: {
            uint64_t channel = HandleNumber(msg.getHandleWithTag(kMediaKeyHandle));
            COS_LOG_INFO(SA_LOGSTR, "processKeyFrameMsg channlId[%llu]", static_cast<unsigned long long>(channel));
            media_->recvNeedKeyFrameNotify(channel);
            return 0;
        }
        default: COS_LOG_INFO(SA_LOGSTR, "SA Recv Not Handle Msg %u From Media Module", msg.msg()); return 0;
    }
}

// ---------------------------------------------------------------- recording module
uint32_t Kiv_Streamer::processRecordMsg(Sa_Streamer_Msg &msg) {
    // Ids other than schedule changes and local record status are logged and return 0.
    switch (msg.msg()) {
        case kRecScheduleChange: return processTimeUpdateMsg(msg);
        case kRecLocalStatus: return processRecordStateUpdateMsg(msg);
        default: COS_LOG_INFO(SA_LOGSTR, "SA Recv Not Handle Msg %u From Record Module", msg.msg()); return 0;
    }
}

// Reads the changed schedules of one camera and hands them to the motion-detect or record
// delegate, depending on the record type.
uint32_t Kiv_Streamer::processTimeUpdateMsg(Sa_Streamer_Msg &msg) {
    uint32_t type = msg.getUIWithTag(kRecKeyType);
    uint32_t camera = msg.getUIWithTag(kRecKeyCamera);
    COS_LOG_INFO(SA_LOGSTR, "processTimeUpdateMsg recordType[%d] cameraId[%d]", static_cast<int>(type),
                 static_cast<int>(camera));
    Sa_Streamer_Device_Info &dev = Sa_Streamer_Device_Info::defaultModule();
    // Alarm schedules become motion-detect settings, and each schedule's uiInterval becomes its
    // sensitivity.
    if (type == kRecordAlarm) {
        stru_CBDT_ALARMRECORDINFO inf{};
        // A failed lookup sets the count to 0. The delegate still receives the call, with an empty
        // list.
        if (dev.getAlarmRdSchedules(&inf, camera) != 0) inf.uiCount = 0;
        std::vector<KivMotionDetectSetting> settings;
        // The count is clamped to CBBS_SCHEDULE_MAX, so the loop never indexes past astSchedules.
        // For example, a count of 0 yields an empty list.
        for (uint32_t i = 0; i < std::min(inf.uiCount, CBBS_SCHEDULE_MAX); ++i) {
            const stru_CBBS_SCHEDULE_INF &s = inf.astSchedules[i];
            KivMotionDetectSetting setting;
            setting.schedule = Schedule(s, i);
            setting.sensitive = s.uiInterval;
            settings.push_back(setting);
            COS_LOG_INFO(SA_LOGSTR,
                         "processTimeUpdateMsg recordType[%d] cameraId[%d] alarmSeq[%d] alarmStartTime[%d] "
                         "alarmStopTime[%d] alarmThreshold[%d] alarmEnable[%d] alarmWeekFlag[%d]",
                         static_cast<int>(type), static_cast<int>(camera), static_cast<int>(i),
                         static_cast<int>(s.uiStartTime), static_cast<int>(s.uiStopTime),
                         static_cast<int>(s.uiInterval), static_cast<int>(s.bEnable), static_cast<int>(s.uiWeekFlag));
        }
        // The vector is moved into the job. The job owns it until the delegate call, which
        // receives a reference to it.
        notifyMsgToUser([this, settings = std::move(settings), camera] {
            if (Kiv_Streamer_Media_MotionDetect_Delegate *m = media_->motionDetectDelegate())
                m->onMotionDetectSettingUpdate(settings, camera);
        });
        return 0;
    }
    // Timing schedules become record settings, with param always 0.
    if (type == kRecordTiming) {
        stru_CBRD_TIMERECORDINFO inf{};
        if (dev.getTimeRdSchedules(&inf, camera) != 0) inf.uiCount = 0;
        std::vector<KivTimeRecordSetting> settings;
        for (uint32_t i = 0; i < std::min(inf.uiCount, CBBS_SCHEDULE_MAX); ++i) {
            const stru_CBBS_SCHEDULE_INF &s = inf.astSchedules[i];
            KivTimeRecordSetting setting;
            setting.schedule = Schedule(s, i);
            setting.param = 0;
            settings.push_back(setting);
            COS_LOG_INFO(SA_LOGSTR,
                         "processTimeUpdateMsg recordType[%d] cameraId[%d] recordSeq[%d] recordStartTime[%d] "
                         "recordStopTime[%d] recordEnable[%d] recordWeekFlag[%d]",
                         static_cast<int>(type), static_cast<int>(camera), static_cast<int>(i),
                         static_cast<int>(s.uiStartTime), static_cast<int>(s.uiStopTime),
                         static_cast<int>(s.bEnable), static_cast<int>(s.uiWeekFlag));
        }
        // As with alarm schedules, an empty list still reaches the record delegate when the lookup
        // failed.
        notifyMsgToUser([this, settings = std::move(settings), camera] {
            if (Kiv_Streamer_Media_Record_Delegate *r = media_->recordDelegate())
                r->onScheduledRecordSettingUpdate(settings, camera);
        });
        return 0;
    }
    // Other record types are logged as a warning and return 1, and no delegate is called.
    COS_LOG_WARN(SA_LOGSTR, "processTimeUpdateMsg recordType[%d] is not handle", static_cast<int>(type));
    return 1;
}

// Reports timing recording starting or stopping. Only the state reaches the delegate; the camera
// goes only to the log.
uint32_t Kiv_Streamer::processRecordStateUpdateMsg(Sa_Streamer_Msg &msg) {
    uint32_t type = msg.getUIWithTag(kRecKeyType);
    uint32_t camera = msg.getUIWithTag(kRecKeyCamera);
    uint32_t state = msg.getUIWithTag(kRecKeyState);
    COS_LOG_INFO(SA_LOGSTR, "processRecordStateUpdateMsg recordType[%d] cameraId[%d] recordState[%d]",
                 static_cast<int>(type), static_cast<int>(camera), static_cast<int>(state));
    // Other record types return 1 before anything is queued.
    if (type != kRecordTiming) return 1;
    notifyMsgToUser([this, state] {
        Kiv_Streamer_Media_Record_Delegate *r = media_->recordDelegate();
        if (r == nullptr) return;
        // The delegate is checked first. With no delegate, even an unknown state is dropped
        // without the error log line.
        if (state == kRecordStarted) r->onRecordStart();
        else if (state == kRecordStopped) r->onRecordStop();
        else COS_LOG_ERR(SA_LOGSTR, "record state[%d] can not be handled", static_cast<int>(state));
    });
    return 0;
}

// ---------------------------------------------------------------- custom data
void Kiv_Streamer::onRecvData(const uint8_t *data, uint32_t length, uint64_t peerCid) {
    // Custom data sent by a viewer, passed to the command part's delegate on the callback queue.
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer onRecvCustomData dataptr[0x%x] len[%d] from peercid[%llu]",
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), static_cast<int>(length),
                 static_cast<unsigned long long>(peerCid));
    // Null or empty data is dropped after the log line. The delegate is never called with zero
    // bytes.
    if (data == nullptr || length == 0) return;
    // The sender's buffer is gone when this returns: the queued call owns a copy.
    std::vector<uint8_t> copy(data, data + length);
    // The job owns the copy, so the delegate reads bytes that stay valid for the whole call.
    notifyMsgToUser([this, copy = std::move(copy), peerCid] {
        if (Kiv_Streamer_Cmd_Delegate *cd = cmd_->delegate()) cd->onRecvData(copy.data(), copy.size(), peerCid);
    });
}
