// The object interface's public types: the capacity and schedule settings,
// the plain records that describe cameras, streams, microphones and reverse
// streams, the audio and video type maps, and the seven delegate interfaces
// through which the SDK calls the application.
//
// Delegates are held without ownership; the application keeps each alive
// while it is set. Every method has a body (doing nothing, or returning the
// "not handled" result), so an application overrides what it handles.
// Texts are UTF-8 and valid during the call only; so are byte buffers.
//
// Selector -> C++ (a method is its selector's first keyword, arguments in
// selector order):
//  Kiv_Streamer_Delegate
//   onAuthResultWithAuthState:errCode:          onAuthResultWithAuthState(state, errCode)
//   onRemoteViewer:StateChange:errCode:         onRemoteViewer(cid, state, errCode)
//   onUpdateCID:                                onUpdateCID(cid)
//   onDeviceNameChange:                         onDeviceNameChange(name)
//   onUpdateUserName:andPwd:                    onUpdateUserName(user, pwd)
//   onUpdateSymbol:                             onUpdateSymbol(symbol)
//   onValueAddedServiceStateChange:             onValueAddedServiceStateChange(state)
//   onLoginResultWithLoginState:ProgressRate:errCode:
//                                               onLoginResultWithLoginState(state, progress, errCode)
//   onSession:StateChange:                      onSession(cid, state)
//  Kiv_Streamer_Cmd_Delegate
//   onPtzMoveCtrlWithPeerCID:CameraId:CtrlType:PRDirect:TVDirect:ZFDirect:
//                                               onPtzMoveCtrlWithPeerCID(peer, camera, type, x, y, z)
//   onEmailSettingsWithPeerCID:EmailAlert:EmailAddress:
//                                               onEmailSettingsWithPeerCID(peer, alert, address)
//   onPushSettingWithPeerCID:PushAlert:         onPushSettingWithPeerCID(peer, alert)
//   onSwitchCameraStreamWithPeerCID:CameraId:   onSwitchCameraStreamWithPeerCID(peer, camera)
//   onSwitchTorchWithPeerCID:CameraId:          onSwitchTorchWithPeerCID(peer, camera)
//   onRecvData:DataLength:FromPeer:             onRecvData(bytes, length, peer)
//  Kiv_Streamer_Media_RevStream_Delegate
//   onRevStreamDataToPlay:DataLength:DataType:FromPeerCID:
//                                               onRevStreamDataToPlay(bytes, length, type, peer)
//   onRevStreamStatus:Url:Status:               onRevStreamStatus(peer, url, status)
//  Kiv_Streamer_Media_Record_Delegate
//   onRecordStart / onRecordStop                onRecordStart() / onRecordStop()
//   onScheduledRecordSettingUpdate:ForCameraID: onScheduledRecordSettingUpdate(settings, camera)
//  Kiv_Streamer_Media_AV_Delegate
//   onMediaChannelState:MediaStreamState:ChannelCount:
//                                               onMediaChannelState(peer, state, channelCount)
//   onKeyFrameRequiredForCamera:Stream:         onKeyFrameRequiredForCamera(camera, stream)
//   onGetJpegFrame:FrameLength:JpegType:ForCamera:Stream:
//                                               onGetJpegFrame(&bytes, &length, type, camera, stream)
//   onAdjustVideoBitrate:Framerate:ImageQuality:IFrameInterval:ForCamera:Stream:
//                                               onAdjustVideoBitrate(bitRate, frameRate, quality, iFrameInterval, camera, stream)
//   onVideoCollectFlagNotify:ForCamera:Stream:  onVideoCollectFlagNotify(flag, camera, stream)
//   onAudioCollectFlagNotify:ForMic:            onAudioCollectFlagNotify(flag, mic)
//   onRawVideoCollectFlagNotify:ForCamera:Stream:
//                                               onRawVideoCollectFlagNotify(flag, camera, stream)
//  Kiv_Streamer_Media_MotionDetect_Delegate
//   onMotionDetectStart / onMotionDetectStop    onMotionDetectStart() / onMotionDetectStop()
//   onMotionDetectSettingUpdate:ForCameraID:    onMotionDetectSettingUpdate(settings, camera)
//   onMotionDetectAlarmOut:                     onMotionDetectAlarmOut(value)
//  Kiv_Streamer_Media_H264Encoder_Delegate
//   onVideoEncoderCreateWithWidth:Height:       onVideoEncoderCreateWithWidth(width, height)
//   onVideoEncodeFrameWithHandle:NeedIFrame:YUV420Frame:TimeStamp:H264Frame:H264FrameLen:
//                                               onVideoEncodeFrameWithHandle(handle, &needIFrame, yuv, stamp, &h264, &h264Len)
//   onVideoEncoderCloseWithHandle:              onVideoEncoderCloseWithHandle(handle)
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

// ---------------------------------------------------------------- settings
struct Kiv_Streamer_Capacity {
    bool supportEchoCancel = true;
};

struct KivScheduleSetting {
    uint64_t seq = 0;         // index of the schedule entry
    bool enable = false;
    uint64_t startPoint = 0;  // seconds of the day
    uint64_t endPoint = 0;    // seconds of the day
    uint64_t weekFlag = 0;    // bit 0 Monday .. bit 6 Sunday
};

struct KivTimeRecordSetting {
    KivScheduleSetting schedule;
    uint64_t param = 0;       // spare, 0 in entries made by the SDK
};

struct KivMotionDetectSetting {
    KivScheduleSetting schedule;
    uint64_t sensitive = 0;   // motion sensitivity of the entry
};

// ---------------------------------------------------------------- records
struct stKIV_STREAMER_MEDIA_STREAMPROPERTY {
    uint64_t videoType;       // 1: the SDK's second compressed type, else H.264
    uint64_t width;
    uint64_t height;
    uint64_t bitRate;
    uint64_t frameRate;
    uint64_t iFrameInterval;
    uint64_t imageQuality;
};

struct stKIV_STREAMER_MEDIA_CAMERACAPACITY {
    uint64_t PTZMoveMode;
    uint64_t torchMode;
    uint64_t rotateMode;
    uint64_t streamMode;      // logged only
    uint64_t definition;
};

struct stKIV_STREAMER_MEDIA_AUDIOPROPERTY {
    uint64_t audioType;       // 1 to 4 (Kiv_AudioTypeToSdk)
    uint64_t samplerate;
    uint64_t channle;         // channel count
    uint64_t depth;           // bits per sample
};

struct stKIV_STREAMER_MEDIA_AVDESC {
    int32_t videoType;
    uint64_t width;
    uint64_t height;
    int32_t audioType;        // 1 to 4
    uint64_t samplerate;
    uint64_t channle;
    uint64_t depth;
};

// ---------------------------------------------------------------- type maps
// Audio types 1 AAC (ADTS), 2 G.711 A-law, 3 G.711 u-law, 4 other; an
// unknown type goes to the SDK as "other".
uint32_t Kiv_AudioTypeToSdk(uint64_t audioType);
// The object interface's audio type of an SDK code; none for an unknown code.
std::optional<int32_t> Kiv_AudioTypeFromSdk(uint32_t sdkCode);
// Video type 1 selects the SDK's second compressed type, any other H.264.
uint32_t Kiv_VideoTypeToSdk(uint64_t videoType);

// ---------------------------------------------------------------- delegates
class Kiv_Streamer_Delegate {
public:
    virtual ~Kiv_Streamer_Delegate() = default;
    virtual void onAuthResultWithAuthState(int32_t /*state*/, int32_t /*errCode*/) {}
    virtual void onRemoteViewer(uint64_t /*cid*/, int32_t /*state*/, int32_t /*errCode*/) {}
    virtual void onUpdateCID(uint64_t /*cid*/) {}
    virtual void onDeviceNameChange(const char * /*name*/) {}
    virtual void onUpdateUserName(const char * /*user*/, const char * /*pwd*/) {}
    virtual void onUpdateSymbol(const char * /*symbol*/) {}
    virtual void onValueAddedServiceStateChange(int32_t /*state*/) {}
    virtual void onLoginResultWithLoginState(int32_t /*state*/, int32_t /*progress*/, int32_t /*errCode*/) {}
    virtual void onSession(uint64_t /*cid*/, int32_t /*state*/) {}
};

class Kiv_Streamer_Cmd_Delegate {
public:
    virtual ~Kiv_Streamer_Cmd_Delegate() = default;
    virtual void onPtzMoveCtrlWithPeerCID(uint64_t /*peer*/, uint64_t /*camera*/, int32_t /*ctrlType*/,
                                          int64_t /*x*/, int64_t /*y*/, int64_t /*z*/) {}
    virtual void onEmailSettingsWithPeerCID(uint64_t /*peer*/, bool /*alert*/, const char * /*address*/) {}
    virtual void onPushSettingWithPeerCID(uint64_t /*peer*/, bool /*alert*/) {}
    virtual void onSwitchCameraStreamWithPeerCID(uint64_t /*peer*/, uint64_t /*camera*/) {}
    virtual void onSwitchTorchWithPeerCID(uint64_t /*peer*/, uint64_t /*camera*/) {}
    virtual void onRecvData(const uint8_t * /*data*/, uint64_t /*length*/, uint64_t /*peer*/) {}
};

class Kiv_Streamer_Media_RevStream_Delegate {
public:
    virtual ~Kiv_Streamer_Media_RevStream_Delegate() = default;
    virtual void onRevStreamDataToPlay(const uint8_t * /*data*/, uint64_t /*length*/, int32_t /*type*/,
                                       uint64_t /*peer*/) {}
    // The result is ignored by the SDK.
    virtual int64_t onRevStreamStatus(uint64_t /*peer*/, const char * /*url*/, uint64_t /*status*/) { return 0; }
};

class Kiv_Streamer_Media_Record_Delegate {
public:
    virtual ~Kiv_Streamer_Media_Record_Delegate() = default;
    virtual void onRecordStart() {}
    virtual void onRecordStop() {}
    virtual void onScheduledRecordSettingUpdate(const std::vector<KivTimeRecordSetting> & /*settings*/,
                                                uint64_t /*camera*/) {}
};

class Kiv_Streamer_Media_AV_Delegate {
public:
    virtual ~Kiv_Streamer_Media_AV_Delegate() = default;
    virtual void onMediaChannelState(uint64_t /*peer*/, int32_t /*state*/, uint64_t /*channelCount*/) {}
    virtual void onKeyFrameRequiredForCamera(uint64_t /*camera*/, uint64_t /*stream*/) {}
    // The picture's memory stays the application's.
    virtual void onGetJpegFrame(uint8_t ** /*frame*/, uint64_t * /*length*/, int32_t /*jpegType*/,
                                uint64_t /*camera*/, uint64_t /*stream*/) {}
    virtual void onAdjustVideoBitrate(uint64_t /*bitRate*/, uint64_t /*frameRate*/, uint64_t /*imageQuality*/,
                                      uint64_t /*iFrameInterval*/, uint64_t /*camera*/, uint64_t /*stream*/) {}
    virtual void onVideoCollectFlagNotify(int32_t /*flag*/, uint64_t /*camera*/, uint64_t /*stream*/) {}
    virtual void onAudioCollectFlagNotify(int32_t /*flag*/, uint64_t /*mic*/) {}
    virtual void onRawVideoCollectFlagNotify(int32_t /*flag*/, uint64_t /*camera*/, uint64_t /*stream*/) {}
};

class Kiv_Streamer_Media_MotionDetect_Delegate {
public:
    virtual ~Kiv_Streamer_Media_MotionDetect_Delegate() = default;
    virtual void onMotionDetectStart() {}
    virtual void onMotionDetectStop() {}
    virtual void onMotionDetectSettingUpdate(const std::vector<KivMotionDetectSetting> & /*settings*/,
                                             uint64_t /*camera*/) {}
    virtual void onMotionDetectAlarmOut(uint64_t /*value*/) {}
};

class Kiv_Streamer_Media_H264Encoder_Delegate {
public:
    virtual ~Kiv_Streamer_Media_H264Encoder_Delegate() = default;
    // An opaque encoder handle; null on failure.
    virtual void *onVideoEncoderCreateWithWidth(uint64_t /*width*/, uint64_t /*height*/) { return nullptr; }
    // needIFrame: in, make a key frame; out, the frame is one. Result: above
    // 0 (not 2) a frame was produced, 2 nothing for this input, 0 or below
    // failure.
    virtual int64_t onVideoEncodeFrameWithHandle(void * /*handle*/, bool * /*needIFrame*/,
                                                 const uint8_t * /*yuv420Frame*/, uint64_t /*timeStamp*/,
                                                 uint8_t ** /*h264Frame*/, uint64_t * /*h264FrameLen*/) {
        return 0;
    }
    // The result is ignored by the SDK.
    virtual int64_t onVideoEncoderCloseWithHandle(void * /*handle*/) { return 0; }
};
