// Module adapters: one process-wide object per business module, each
// forwarding to the module's C functions and passing their results through
// unchanged. Sa_Streamer_Cmd also receives the viewers' custom data
// (Cbsa_OnRecvCustomData) and hands it to its delegate; Sa_Streamer_Assistor
// holds the low-light filter state and the watermark object.
//
// Threads: the adapters keep no state of their own apart from the command
// delegate (an atomic pointer) and the assistor's two objects (under the
// assistor's lock, since the encoders' threads use them while the main
// thread may make or free them). Each call runs on its caller's thread.
//
// Lifetime: each instance is made on first use of defaultModule() and never
// destroyed; the module behind it is made and freed by initModule() and
// destroyModule().
//
// Selector -> C++ (arguments in selector order; records are the business
// core's, passed through):
//   defaultModule (class)                       static defaultModule()
//   initModule / destroyModule / start / stop   initModule() / destroyModule() / start() / stop()
//  Sa_Streamer_AuthInfo
//   setUserName:Pwd:                            setUserName(user, pwd)
//   getUserName:Pwd:                            getUserName(&user, &pwd)
//   setLocalIp:                                 setLocalIp(text)
//   setMaxSessionNum:                           setMaxSessionNum(count)
//   getCurSessionNum                            getCurSessionNum()
//  Sa_Streamer_Cmd
//   submitLocalTimeWithCID:MsgID:IsSync:TimeZone:Time:
//                                               submitLocalTimeWithCID(peer, msgId, isSync, zone, time)
//   sendCustomDataWithCID:DataPtr:Len:          sendCustomDataWithCID(peer, bytes, len)
//   submitResultWithCID:MsgID:Type:ResultCode:  submitResultWithCID(peer, msgId, type, code)
//   delegate, setDelegate:                      delegate(), setDelegate(d)
//  Sa_Streamer_Device_Info
//   setAppVersion:                              setAppVersion(text)
//   setDeviceName:                              setDeviceName(text)
//   getDeviceName:                              getDeviceName(&text)
//   getCID                                      getCID()
//   setOsVersion:                               setOsVersion(text)
//   setLanguage:                                setLanguage(code)
//   setCameraCount:                             setCameraCount(count)
//   setStreamCount:ForCamera:                   setStreamCount(count, camera)
//   setVideoInfo:Width:Height:FrameRate:BitRate:IFrameInterval:ImageQuality:ForCamera:Stream:
//                                               setVideoInfo(type, width, height, frameRate, bitRate, iFrameInterval, imageQuality, camera, stream)
//   setMicCount:                                setMicCount(count)
//   setMicInfo:SampleRate:ChannelCount:ChannelDepth:ForMic:
//                                               setMicInfo(type, sampleRate, channelCount, channelDepth, mic)
//   setCamName:CamIndex:                        setCamName(text, index)
//   getCamName:CamIndex:                        getCamName(&text, index)
//   setPTZEnable:ForCamera:                     setPTZEnable(flag, camera)
//   setRotateFlag:ForCamera:                    setRotateFlag(flag, camera)
//   setDefinition:ForCamera:                    setDefinition(value, camera)
//   setTorchEnable:ForCamera:                   setTorchEnable(flag, camera)
//   setScreenRotationEnable:ForCamera:          setScreenRotationEnable(flag, camera)
//   setEchoCancelEnable: / setTimeZoneEnable: / setRunMode:
//                                               setEchoCancelEnable(v) / setTimeZoneEnable(v) / setRunMode(v)
//   setRecordMode:                              setRecordMode(mode)
//   getTimeRdSchedules:ForCamID:                getTimeRdSchedules(record, camera)
//   getAlarmRdSchedules:ForCamID:               getAlarmRdSchedules(record, camera)
//   getAuthInf:Info: getAbiCamInf:Info: getAbiMicInf:Info: getAbiStorageInf:Info:
//   getAbiWlanInf:Info: getDeviceInf:Info: getService:Info:
//                                               getAuthInf(keyId, record) ... getService(keyId, record)
//   getSymbol                                   getSymbol()
//  Sa_Streamer_Assistor
//   brightnessAdjustWithYUVData:Width:Height:   brightnessAdjustWithYUVData(bytes, width, height)
//   addWaterMark:Width:Height:                  addWaterMark(bytes, width, height)
//   setWaterMarkPosition:                       setWaterMarkPosition(position)
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "sa_streamer_delegates.h"

struct stru_CBBS_NTY_AUTHINF;
struct stru_CBBS_NTY_ABICAMINF;
struct stru_CBBS_NTY_ABIMICINF;
struct stru_CBBS_NTY_ABISTORAGEINF;
struct stru_CBBS_NTY_ABIWLANINF;
struct stru_CBBS_NTY_DEVICEINF;
struct stru_CBBS_NTY_SERVICE;
struct stru_CBRD_TIMERECORDINFO;
struct stru_CBDT_ALARMRECORDINFO;
struct stru_YUV_BRIGHTADJ;
struct stru_MEWM_INST;

// Account module (module 15, "cbau_manage"): login and logout.
class Sa_Streamer_AuthInfo {
public:
    static Sa_Streamer_AuthInfo &defaultModule();
    uint32_t initModule();      // the account module without a user system
    uint32_t destroyModule();
    uint32_t start();           // login: the business core and the transport
    uint32_t stop();            // logout
    uint32_t setUserName(const char *user, const char *pwd);
    // Pointers to the stored texts.
    uint32_t getUserName(const char **user, const char **pwd);
    uint32_t setLocalIp(const char *ip);
    uint32_t setMaxSessionNum(int32_t count);
    // The transport's current viewer sessions; 0 when unreadable.
    int32_t getCurSessionNum();

private:
    Sa_Streamer_AuthInfo() = default;
};

// Command module (module 6) and the viewers' custom data.
class Sa_Streamer_Cmd {
public:
    static Sa_Streamer_Cmd &defaultModule();
    uint32_t initModule();      // module and custom-data callback; the module's result
    uint32_t destroyModule();
    uint32_t start();
    uint32_t stop();
    uint32_t submitLocalTimeWithCID(uint64_t peerCid, uint64_t msgId, int32_t isSync, int32_t timeZone,
                                    const char *time);
    uint32_t sendCustomDataWithCID(uint64_t peerCid, const uint8_t *data, uint32_t len);
    uint32_t submitResultWithCID(uint64_t peerCid, uint64_t msgId, uint32_t type, int32_t resultCode);

    Sa_Streamer_Cmd_Delegate *delegate() const { return delegate_.load(std::memory_order_acquire); }
    void setDelegate(Sa_Streamer_Cmd_Delegate *d) { delegate_.store(d, std::memory_order_release); }

private:
    Sa_Streamer_Cmd() = default;
    std::atomic<Sa_Streamer_Cmd_Delegate *> delegate_{nullptr};
};

// Custom-data callback of the command module, on the transport's thread:
// hands a copy of the bytes to the command delegate. Empty or missing data
// never reaches the delegate (2); otherwise 0.
uint32_t Cbsa_OnRecvCustomData(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t uiLength);

// Detection module (module 7).
class Sa_Streamer_Detect {
public:
    static Sa_Streamer_Detect &defaultModule();
    uint32_t initModule();
    uint32_t destroyModule();
    uint32_t start();
    uint32_t stop();

private:
    Sa_Streamer_Detect() = default;
};

// Recording module (module 4).
class Sa_Streamer_Record {
public:
    static Sa_Streamer_Record &defaultModule();
    uint32_t initModule();
    uint32_t destroyModule();
    uint32_t start();
    uint32_t stop();

private:
    Sa_Streamer_Record() = default;
};

// The own device's description and the business core's information getters.
// Camera indexes 0 to 7, as the business core bounds them.
class Sa_Streamer_Device_Info {
public:
    static Sa_Streamer_Device_Info &defaultModule();
    uint32_t setAppVersion(const char *text);
    uint32_t setDeviceName(const char *text);
    uint32_t getDeviceName(const char **text);
    // The device's CID; 0 when it has none.
    uint64_t getCID();
    uint32_t setOsVersion(const char *text);
    uint32_t setLanguage(uint32_t code);
    uint32_t setCameraCount(uint32_t count);
    uint32_t setStreamCount(uint32_t count, uint32_t camera);
    // Accepted and ignored: 0.
    uint32_t setVideoInfo(uint32_t type, uint32_t width, uint32_t height, uint32_t frameRate, uint32_t bitRate,
                          uint32_t iFrameInterval, uint32_t imageQuality, uint32_t camera, uint32_t stream);
    uint32_t setMicCount(uint32_t count);
    // Accepted and ignored: 0.
    uint32_t setMicInfo(uint32_t type, uint32_t sampleRate, uint32_t channelCount, uint32_t channelDepth,
                        uint32_t mic);
    uint32_t setCamName(const char *text, uint32_t index);
    uint32_t getCamName(const char **text, uint32_t index);
    uint32_t setPTZEnable(uint32_t flag, uint32_t camera);
    uint32_t setRotateFlag(uint32_t flag, uint32_t camera);
    uint32_t setDefinition(uint32_t value, uint32_t camera);
    uint32_t setTorchEnable(uint32_t flag, uint32_t camera);
    // The same setting as setRotateFlag.
    uint32_t setScreenRotationEnable(uint32_t flag, uint32_t camera);
    // Accepted and ignored: 0.
    uint32_t setEchoCancelEnable(uint32_t value);
    uint32_t setTimeZoneEnable(uint32_t value);
    uint32_t setRunMode(uint32_t value);
    uint32_t setRecordMode(uint32_t mode);
    uint32_t getTimeRdSchedules(stru_CBRD_TIMERECORDINFO *record, uint32_t camera);
    uint32_t getAlarmRdSchedules(stru_CBDT_ALARMRECORDINFO *record, uint32_t camera);
    uint32_t getAuthInf(uint64_t keyId, stru_CBBS_NTY_AUTHINF *record);
    uint32_t getAbiCamInf(uint64_t keyId, stru_CBBS_NTY_ABICAMINF *record);
    uint32_t getAbiMicInf(uint64_t keyId, stru_CBBS_NTY_ABIMICINF *record);
    uint32_t getAbiStorageInf(uint64_t keyId, stru_CBBS_NTY_ABISTORAGEINF *record);
    uint32_t getAbiWlanInf(uint64_t keyId, stru_CBBS_NTY_ABIWLANINF *record);
    uint32_t getDeviceInf(uint64_t keyId, stru_CBBS_NTY_DEVICEINF *record);
    uint32_t getService(uint64_t keyId, stru_CBBS_NTY_SERVICE *record);
    // The device's symbol; none when it has none.
    std::optional<std::string> getSymbol();

private:
    Sa_Streamer_Device_Info() = default;
};

// Low-light brightness adjustment and the text watermark of the encoders.
class Sa_Streamer_Assistor {
public:
    static Sa_Streamer_Assistor &defaultModule();
    // Makes the filter state (measuring every frame) and the watermark; 0.
    uint32_t initModule();
    // Frees both; 0.
    uint32_t destroyModule();
    // Adjusts the luma plane at the start of the bytes (stride = width) in
    // place; 1 without a filter state (nothing touched).
    uint32_t brightnessAdjustWithYUVData(uint8_t *data, uint32_t width, uint32_t height);
    // Draws the watermark text into the luma plane; 1 without a watermark.
    uint32_t addWaterMark(uint8_t *data, int32_t width, int32_t height);
    // Position of the date-time text (no prefix, format kind 0).
    uint32_t setWaterMarkPosition(int32_t position);

private:
    Sa_Streamer_Assistor() = default;
    std::mutex mu_;
    stru_YUV_BRIGHTADJ *adjustHandle_ = nullptr;
    stru_MEWM_INST *addWaterMarkHandle_ = nullptr;
};
