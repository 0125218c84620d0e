// Kiv_Streamer_Media: the media part of the streamer object. The
// application describes its cameras, streams and microphones through it
// (which opens the SDK's write channels), writes every encoded, raw and
// audio frame through it, and hears the media module's events through its
// five delegates: collect flags, key-frame requests, talk-back streams,
// JPEG requests and on-demand encoder calls. It pulls each viewer's
// talk-back audio every 20 ms while a talk-back player runs.
//
// Indexes: a camera index equal to the camera count passes the checks (the
// application describes stream 0 and microphone 0 without counts), and
// beyond that the SDK's limits hold: camera < 8, stream < 2, microphone < 1;
// counts at most 8 cameras, 2 streams, 1 microphone. Anything else is -1.
//
// Threads and locks:
//  - The description calls run on the application's main thread; the writes
//    on its encoder queues and audio thread, concurrently. The channel
//    tables are under one shared mutex: writers take it shared and copy the
//    handle they need, then call the adapter without it; descriptions and
//    changes take it exclusive. The counts live under the same mutex.
//  - The recv* entries run on "FerryThread"; the collect-flag, key-frame and
//    reverse-stream delegate calls therefore run there too, outside the
//    table lock.
//  - The viewer table (CID -> talk-back player) has its own mutex; the
//    20 ms tick on the queue "getRemoteStream" works on a copy. The timer
//    handle is touched only on that queue.
//  - The JPEG and encoder calls run on the SDK thread that needs them.
//  - Delegate pointers are atomic; each delegate must outlive its
//    registration.
// Lifetime: made by the streamer object; shutdown() (also run by the
// destructor) stops the talk-back timer and its queue, after which no
// delegate is called from the tick.
//
// Results: 0 success, -1 failure.
//
// Selector -> C++ (arguments in selector order):
//   mediaDelegate, revStreamDelegate, recordDelegate, motionDetectDelegate,
//   h264EncoderDelegate and their setters      mediaDelegate() ... setMediaDelegate(d) ...
//   getCurrentTicket (class)                   static getCurrentTicket()
//   setCameraCount:                            setCameraCount(count)
//   setStreamCount:ForCamera:                  setStreamCount(count, camera)
//   setCameraName:ForCamera: / getCameraName:  setCameraName(name, camera) / getCameraName(camera)
//   setCameraStreamProperty:ForCamera:Stream:  setCameraStreamProperty(&property, camera, stream)
//   changeCameraStreamProperty:ForCamera:Stream:
//                                              changeCameraStreamProperty(&property, camera, stream)
//   setCameraCapacity:ForCamera:               setCameraCapacity(&capacity, camera)
//   setMicCount: / setAudioProperty:ForMic:    setMicCount(count) / setAudioProperty(&property, mic)
//   getRevProperty:FromPeerCID:                getRevProperty(&desc, peer)
//   setScheduleRecordSettings:ForCamera: ...   setScheduleRecordSettings(settings, camera) ...
//   writeVideoData:DataLength:TimeStamp:IsIFrame:ForCamera:Stream:
//                                              writeVideoData(bytes, len, stamp, isIFrame, camera, stream)
//   writeH264NalData:NalLen:NalNum:TimeStamp:IsIFrame:ForCamera:Stream:
//                                              writeH264NalData(nals, lens, count, stamp, isIFrame, camera, stream)
//   writeRawVideoData:DataLength:TimeStamp:ForCamera:Stream:
//                                              writeRawVideoData(bytes, len, stamp, camera, stream)
//   writeAudioData:DataLength:TimeStamp:ForMic:
//                                              writeAudioData(bytes, len, stamp, mic)
//   asynWriteVideoData:... / asynWriteH264NalData:...
//                                              asynWriteVideoData(...) / asynWriteH264NalData(...)
//   brightnessAdjustWithYUVData:Width:Height:  brightnessAdjustWithYUVData(bytes, width, height)
//   setWaterMarkPosition: / addWaterMark:Width:Height:
//                                              setWaterMarkPosition(pos) / addWaterMark(bytes, width, height)
//   bindCid:withHandle: / unbindHandle: / remoteAVDicIsEmpty / getHandleWithCid: / getRemoteAVParamCopy
//                                              bindCid(peer, player) / unbindHandle(player) / ...
//   startGetRemoteAudio / stopGetRemoteAudio / timerCallBack
//                                              startGetRemoteAudio() / stopGetRemoteAudio() / timerCallBack()
//   recvVideoCompressStateUpdateNotify:        recvVideoCompressStateUpdateNotify(channel, writeFlag)
//   recvAudioCompressStateUpdateNotify:        recvAudioCompressStateUpdateNotify(channel, writeFlag)
//   recvNeedKeyFrameNotify:                    recvNeedKeyFrameNotify(channel)
//   recvRevStreamNotify:                       recvRevStreamNotify(playerHandle, peer)
//   recvPlayerStatusNotify:                    recvPlayerStatusNotify(playerHandle, status)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "kiv_streamer_types.h"
#include "sa_streamer_delegates.h"

class DispatchQueue;
class DispatchTimer;
struct stru_MEDT_VWRITE_CHANNEL;
struct stru_MEDT_AWRITE_CHANNEL;
struct stru_MEDT_VRAW;

// The SDK's limits of the description.
constexpr uint64_t KIV_MAX_CAMERAS = 8;
constexpr uint64_t KIV_MAX_STREAMS = 2;
constexpr uint64_t KIV_MAX_MICS = 1;
// Key of a stream in the channel table: camera * 65536 + stream.
constexpr uint64_t KIV_STREAM_KEY_BASE = 65536;

class Kiv_Streamer_Media : public Sa_Streamer_Media_Delegate, public Sa_Streamer_Media_H264Encoder_Delegate {
public:
    Kiv_Streamer_Media();
    ~Kiv_Streamer_Media() override;
    Kiv_Streamer_Media(const Kiv_Streamer_Media &) = delete;
    Kiv_Streamer_Media &operator=(const Kiv_Streamer_Media &) = delete;
    // Stops the talk-back timer and its queue (idempotent).
    void shutdown();

#define KIV_MEDIA_DELEGATE(Type, getter, setter, member)                                      \
    Type *getter() const { return member.load(std::memory_order_acquire); }                   \
    void setter(Type *d) { member.store(d, std::memory_order_release); }
    KIV_MEDIA_DELEGATE(Kiv_Streamer_Media_AV_Delegate, mediaDelegate, setMediaDelegate, media_)
    KIV_MEDIA_DELEGATE(Kiv_Streamer_Media_RevStream_Delegate, revStreamDelegate, setRevStreamDelegate, revStream_)
    KIV_MEDIA_DELEGATE(Kiv_Streamer_Media_Record_Delegate, recordDelegate, setRecordDelegate, record_)
    KIV_MEDIA_DELEGATE(Kiv_Streamer_Media_MotionDetect_Delegate, motionDetectDelegate, setMotionDetectDelegate,
                       motion_)
#undef KIV_MEDIA_DELEGATE
    Kiv_Streamer_Media_H264Encoder_Delegate *h264EncoderDelegate() const {
        return h264_.load(std::memory_order_acquire);
    }
    // A non-null delegate also registers the SDK's encoder hooks, so the
    // SDK creates encoders on demand only when an application offers them.
    void setH264EncoderDelegate(Kiv_Streamer_Media_H264Encoder_Delegate *d);

    // Milliseconds of the steady clock since first use, wrapping at 32 bits.
    static uint32_t getCurrentTicket();

    // ---- description (main thread)
    int64_t setCameraCount(uint64_t count);
    int64_t setStreamCount(uint64_t count, uint64_t camera);
    int64_t setCameraName(const char *name, uint64_t camera);
    std::string getCameraName(uint64_t camera);   // empty when the camera has none
    int64_t setCameraStreamProperty(const stKIV_STREAMER_MEDIA_STREAMPROPERTY *property, uint64_t camera,
                                    uint64_t stream);
    int64_t changeCameraStreamProperty(const stKIV_STREAMER_MEDIA_STREAMPROPERTY *property, uint64_t camera,
                                       uint64_t stream);
    // Values above 32 bits are refused (-1), nothing set.
    int64_t setCameraCapacity(const stKIV_STREAMER_MEDIA_CAMERACAPACITY *capacity, uint64_t camera);
    int64_t setMicCount(uint64_t count);
    int64_t setAudioProperty(const stKIV_STREAMER_MEDIA_AUDIOPROPERTY *property, uint64_t mic);
    // The audio fields of a viewer's talk-back stream; the video fields are
    // left as the caller set them.
    int64_t getRevProperty(stKIV_STREAMER_MEDIA_AVDESC *desc, uint64_t peerCid);
    // The schedules live in the SDK's configuration: accepted, 0; none.
    int64_t setScheduleRecordSettings(const std::vector<KivTimeRecordSetting> &settings, uint64_t camera);
    int64_t setMotionDetectSettings(const std::vector<KivMotionDetectSetting> &settings, uint64_t camera);
    std::optional<std::vector<KivTimeRecordSetting>> getScheduleRecordSettingsForCamera(uint64_t camera);
    std::optional<std::vector<KivMotionDetectSetting>> getMotionDetectSettingsForCamera(uint64_t camera);

    // ---- frames (any thread). 0 when the channel was found, whatever the
    // cache did with the frame; -1 for an undescribed channel or a length
    // above 32 bits. Stamps keep their low 32 bits (the SDK's clock wraps).
    int64_t writeVideoData(uint8_t *data, uint64_t len, uint64_t timeStamp, bool isIFrame, uint64_t camera,
                           uint64_t stream);
    int64_t writeH264NalData(uint8_t **nals, uint32_t *nalLens, uint64_t count, uint64_t timeStamp, bool isIFrame,
                             uint64_t camera, uint64_t stream);
    int64_t writeRawVideoData(const uint8_t *data, uint64_t len, uint64_t timeStamp, uint64_t camera,
                              uint64_t stream);
    int64_t writeAudioData(uint8_t *data, uint64_t len, uint64_t timeStamp, uint64_t mic);
    // Output of an on-demand encoder: 0, also for a closed encoder; -1 when
    // the frame does not fit the SDK's limits.
    int64_t asynWriteVideoData(uint8_t *data, uint64_t len, uint64_t timeStamp, bool isIFrame, void *encoder);
    int64_t asynWriteH264NalData(uint8_t **nals, uint32_t *nalLens, uint64_t count, uint64_t timeStamp,
                                 bool isIFrame, void *encoder);

    // ---- frame operations of the assistor: its result; -1 for a size
    // above 32 bits.
    int64_t brightnessAdjustWithYUVData(uint8_t *data, uint64_t width, uint64_t height);
    int64_t setWaterMarkPosition(int32_t position);
    int64_t addWaterMark(uint8_t *data, int32_t width, int32_t height);

    // ---- talk-back bookkeeping (under the viewer table's lock)
    void bindCid(uint64_t peerCid, uint64_t playerHandle);
    // Stops the player bound to a viewer and forgets the viewer.
    void unbindHandle(uint64_t playerHandle);
    bool remoteAVDicIsEmpty();
    std::optional<uint64_t> getHandleWithCid(uint64_t peerCid);
    std::map<uint64_t, uint64_t> getRemoteAVParamCopy();
    // Queued on "getRemoteStream": start (once) and stop the 20 ms timer.
    void startGetRemoteAudio();
    void stopGetRemoteAudio();
    // One tick: at most one frame of each viewer to the reverse-stream
    // delegate.
    void timerCallBack();
    // Talk-back timers running once the queued starts and stops are
    // through (0 or 1; for tests and diagnostics).
    size_t talkBackTimerCount();

    // ---- media module events, on "FerryThread"
    void recvVideoCompressStateUpdateNotify(uint64_t channelId, int32_t writeFlag);
    void recvAudioCompressStateUpdateNotify(uint64_t channelId, int32_t writeFlag);
    void recvNeedKeyFrameNotify(uint64_t channelId);
    void recvRevStreamNotify(uint64_t playerHandle, uint64_t peerCid);
    void recvPlayerStatusNotify(uint64_t playerHandle, int32_t status);

    // ---- the media adapter's calls, on the SDK thread that needs them
    int32_t onAutoPutJpegDataWithCamera(uint32_t camera, uint32_t stream, uint8_t picFlag, uint8_t **jpegBuf,
                                        uint32_t *len) override;
    void *onVideoEncoderCreateWithWidth(uint64_t width, uint64_t height) override;
    int64_t onVideoEncodeFrameWithHandle(void *handle, bool *needIFrame, const uint8_t *yuv420Frame,
                                         uint64_t timeStamp, uint8_t **h264Frame, uint64_t *h264FrameLen) override;
    int32_t onVideoEncoderCloseWithHandle(void *handle) override;

private:
    struct VideoChannel {
        stru_MEDT_VWRITE_CHANNEL *srcStreamChannelId = nullptr;
        int32_t srcVideoCodec = 0;
        stru_MEDT_VRAW *yuvStreamChannelId = nullptr;
        uint64_t width = 0;
        uint64_t height = 0;
    };
    struct AudioChannel {
        stru_MEDT_AWRITE_CHANNEL *srcStreamChannelId = nullptr;
        int32_t srcAudioCodec = 0;
    };
    // Handles of a described stream or microphone, copied under the shared
    // lock; a miss is counted and logged once per index.
    std::optional<VideoChannel> findVideo(uint64_t camera, uint64_t stream);
    stru_MEDT_AWRITE_CHANNEL *findAudio(uint64_t mic);
    // Writes refused for an index since its last description (taken).
    uint64_t takeMissed(std::unordered_map<uint64_t, uint64_t> &table, uint64_t key);

    std::atomic<Kiv_Streamer_Media_AV_Delegate *> media_{nullptr};
    std::atomic<Kiv_Streamer_Media_RevStream_Delegate *> revStream_{nullptr};
    std::atomic<Kiv_Streamer_Media_Record_Delegate *> record_{nullptr};
    std::atomic<Kiv_Streamer_Media_MotionDetect_Delegate *> motion_{nullptr};
    std::atomic<Kiv_Streamer_Media_H264Encoder_Delegate *> h264_{nullptr};

    std::shared_mutex infoMu_;   // the counts and both channel tables
    uint64_t interCameraCount_ = 0;
    std::unordered_map<uint64_t, uint64_t> interStreamInfo_;   // camera -> stream count
    uint64_t interMicCount_ = 0;
    std::unordered_map<uint64_t, VideoChannel> videoInfo_;     // camera * 65536 + stream
    std::unordered_map<uint64_t, AudioChannel> audioInfo_;     // microphone

    std::mutex missedMu_;        // refused writes per undescribed index
    std::unordered_map<uint64_t, uint64_t> missedVideo_, missedAudio_;

    std::mutex remoteMu_;
    std::map<uint64_t, uint64_t> remoteAVParamDic_;   // viewer CID -> talk-back player

    std::unique_ptr<DispatchTimer> getAudioTimer_;    // touched on "getRemoteStream" only
    std::unique_ptr<DispatchQueue> dispatchQueue_;    // "getRemoteStream"
};
