// Kiv_Streamer_Media: descriptions, frame writes, media events and the
// talk-back tick. Contract in kiv_streamer_media.h.
#include "kiv_streamer_media.h"

#include <chrono>
#include <limits>

#include "cos_log.h"
#include "dispatch_queue.h"
#include "medt_types.h"
#include "sa_streamer_adapters.h"
#include "sa_streamer_int.h"
#include "sa_streamer_media.h"

namespace {

using namespace std::chrono_literals;

// Status values returned by most public methods here: 0 for success, -1 for refusal or adapter
// failure.
constexpr int64_t kOk = 0;
constexpr int64_t kFail = -1;
// Name given to the dispatch queue that runs the talk-back timer's start, stop and ticks.
constexpr const char *kTalkBackQueue = "getRemoteStream";
constexpr auto kTalkBackPeriod = 20ms;   // one audio frame per viewer per period
// Player status that starts the talk-back timer in recvPlayerStatusNotify; any status other than
// this and kPlayerEnded is only logged.
constexpr int32_t kPlayerSourceOpen = 2;
// Player status that unbinds the player's cid and, once no cid is left bound, stops the talk-back
// timer.
constexpr int32_t kPlayerEnded = 4;
// Media kind passed to onRevStreamDataToPlay; every frame read by the talk-back tick is reported
// as this kind.
constexpr int32_t kRevStreamAudio = 1;
// Status passed to onRevStreamStatus when a peer's reverse stream is bound.
constexpr uint64_t kRevStreamOpened = 0;
// Upper bound for values narrowed to 32 bits; lengths and capacity fields above it are refused
// rather than silently truncated by the cast.
constexpr uint32_t kMax32 = std::numeric_limits<uint32_t>::max();

// Each call reaches the instance returned by defaultModule(); nothing is cached here, so these
// accessors can be called from any method without setup.
Sa_Streamer_Media &Adapter() { return Sa_Streamer_Media::defaultModule(); }
Sa_Streamer_Device_Info &Device() { return Sa_Streamer_Device_Info::defaultModule(); }

// Packs a camera and stream index into one map key for videoInfo_ and missedVideo_. The event
// handlers unpack it with / and %, which returns the original pair only while stream stays below
// KIV_STREAM_KEY_BASE.
uint64_t StreamKey(uint64_t camera, uint64_t stream) { return camera * KIV_STREAM_KEY_BASE + stream; }
// The channel handle's address as an integer; it is used both in logs and to match the numeric
// channel ids that the adapter's notifications carry.
uint64_t HandleNumber(const void *handle) { return static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)); }
// Used only for log arguments; values above the int range print wrapped, which affects the log
// line but no logic.
int Int(uint64_t v) { return static_cast<int>(v); }
uint8_t FrameType(bool isIFrame) { return isIFrame ? SA_FRAME_TYPE_I : SA_FRAME_TYPE_P; }

// Narrows a 64-bit delegate result for a 32-bit return. Out-of-range values become -1, so 5
// returns 5, while 2^31 and a real -1 both return -1 and cannot be told apart by the caller.
int32_t Narrow(int64_t v) {
    if (v < std::numeric_limits<int32_t>::min() || v > std::numeric_limits<int32_t>::max()) return -1;
    return static_cast<int32_t>(v);
}

}  // namespace

// The timer starts inactive and the queue exists from construction, so startGetRemoteAudio can be
// called at once.
Kiv_Streamer_Media::Kiv_Streamer_Media()
    : getAudioTimer_(std::make_unique<DispatchTimer>()),
      dispatchQueue_(std::make_unique<DispatchQueue>(kTalkBackQueue)) {}

// Stopping the queue in the destructor keeps a pending tick from running timerCallBack on a
// destroyed object.
Kiv_Streamer_Media::~Kiv_Streamer_Media() { shutdown(); }

void Kiv_Streamer_Media::shutdown() {
    // Cancels the timer and waits for a tick in progress; later starts are
    // refused by the stopped queue.
    dispatchQueue_->stopAndDrain();
}

// The release store makes the delegate's earlier writes visible to any thread that loads the
// pointer with acquire. The adapter is told to use an encoder only for a non-null delegate;
// passing null clears the pointer but makes no adapter call.
void Kiv_Streamer_Media::setH264EncoderDelegate(Kiv_Streamer_Media_H264Encoder_Delegate *d) {
    h264_.store(d, std::memory_order_release);
    if (d != nullptr) Adapter().setEncoder();
}

// The start point is fixed on the first call, so that call returns 0. Later calls return
// milliseconds since then, and the cast wraps modulo 2^32, so the value restarts at 0 after about
// 49.7 days.
uint32_t Kiv_Streamer_Media::getCurrentTicket() {
    static const auto start = std::chrono::steady_clock::now();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    return static_cast<uint32_t>(ms.count());
}

// ---------------------------------------------------------------- description
int64_t Kiv_Streamer_Media::setCameraCount(uint64_t count) {
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer setCameraCount[%d]", Int(count));
    // Counts above KIV_MAX_CAMERAS are refused before any state changes, which also keeps the
    // later 32-bit cast exact.
    if (count > KIV_MAX_CAMERAS) {
        COS_LOG_ERR(SA_LOGSTR, "SA Streamer setCameraCount fail, count[%llu] above %llu",
                    static_cast<unsigned long long>(count), static_cast<unsigned long long>(KIV_MAX_CAMERAS));
        return kFail;
    }
    {
        // The count is stored under the exclusive lock because setStreamCount and
        // setCameraStreamProperty read it under the same lock to bound camera indexes.
        std::unique_lock<std::shared_mutex> lock(infoMu_);
        interCameraCount_ = count;
    }
    // The device calls run after the lock is released, so a slow device module does not block
    // frame writers that take the shared lock.
    Device().setCameraCount(static_cast<uint32_t>(count));
    // Each camera defaults to enabled PTZ, torch and screen rotation. A later setCameraCapacity
    // replaces the PTZ and torch values, so it must come after this call to take effect.
    for (uint32_t camera = 0; camera < count; ++camera) {
        Device().setPTZEnable(1, camera);
        Device().setTorchEnable(1, camera);
        Device().setScreenRotationEnable(1, camera);
    }
    return kOk;
}

int64_t Kiv_Streamer_Media::setStreamCount(uint64_t count, uint64_t camera) {
    {
        std::unique_lock<std::shared_mutex> lock(infoMu_);
        // The camera index is checked against the stored camera count and the hard limit.
        // setCameraCount must run first; with the initial count only low indexes pass.
        if (camera > interCameraCount_ || camera >= KIV_MAX_CAMERAS) {
            COS_LOG_ERR(SA_LOGSTR, "setStreamCount fail, becasuse cameraid[%d] is larger than cameraCount[%d]",
                        Int(camera), Int(interCameraCount_));
            return kFail;
        }
        // The limit check happens inside the lock but before the write, so a refused count leaves
        // the previous stream count in interStreamInfo_.
        if (count > KIV_MAX_STREAMS) {
            COS_LOG_ERR(SA_LOGSTR, "setStreamCount fail, streamcount[%llu] above %llu",
                        static_cast<unsigned long long>(count), static_cast<unsigned long long>(KIV_MAX_STREAMS));
            return kFail;
        }
        COS_LOG_INFO(SA_LOGSTR, "SA Streamer set camindex[%d] streamcount[%d]", Int(camera), Int(count));
        // setCameraStreamProperty reads this value to bound stream indexes for this camera; a
        // camera never given a count is treated as having 0 streams.
        interStreamInfo_[camera] = count;
    }
    Device().setStreamCount(static_cast<uint32_t>(count), static_cast<uint32_t>(camera));
    return kOk;
}

// No lock is taken because no member state is touched. A null name is logged as empty but passed
// to the device module unchanged.
int64_t Kiv_Streamer_Media::setCameraName(const char *name, uint64_t camera) {
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer set camindex[%d] camname[%s]", Int(camera), name != nullptr ? name : "");
    if (camera >= KIV_MAX_CAMERAS) return kFail;
    Device().setCamName(name, static_cast<uint32_t>(camera));
    return kOk;
}

std::string Kiv_Streamer_Media::getCameraName(uint64_t camera) {
    const char *name = nullptr;
    // An out-of-range camera or a null name from the device module both yield an empty string.
    if (camera < KIV_MAX_CAMERAS) Device().getCamName(&name, static_cast<uint32_t>(camera));
    std::string out = name != nullptr ? name : "";
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer get camindex[%d] camname[%s]", Int(camera), out.c_str());
    return out;
}

int64_t Kiv_Streamer_Media::setCameraStreamProperty(const stKIV_STREAMER_MEDIA_STREAMPROPERTY *p, uint64_t camera,
                                                    uint64_t stream) {
    if (p == nullptr) return kFail;
    // The exclusive lock is held for the whole description, including both adapter opens. Writers
    // on any stream block in findVideo until it is released, so they never see a half-recorded
    // channel.
    std::unique_lock<std::shared_mutex> lock(infoMu_);
    if (camera > interCameraCount_ || camera >= KIV_MAX_CAMERAS) {
        COS_LOG_ERR(SA_LOGSTR,
                    "SA Streamer setCameraStreamProperty fail, becasuse cameraid[%d] is larger than cameraCount[%d]",
                    Int(camera), Int(interCameraCount_));
        return kFail;
    }
    // Streams are bounded by the count from setStreamCount; find is used instead of [] so that a
    // rejected lookup adds no entry.
    auto counted = interStreamInfo_.find(camera);
    const uint64_t streamCount = counted != interStreamInfo_.end() ? counted->second : 0;
    if (stream > streamCount || stream >= KIV_MAX_STREAMS) {
        COS_LOG_ERR(SA_LOGSTR,
                    "SA Streamer setCameraStreamProperty fail, becasuse streamId[%d] is larger than streamCount[%d] "
                    "for cameraid[%d]",
                    Int(stream), Int(streamCount), Int(camera));
        return kFail;
    }
    COS_LOG_INFO(SA_LOGSTR,
                 "SA Streamer set camindex[%d] streamindex[%d] CameraStreamProperty videoType[%d] width[%d] "
                 "height[%d] bitRate[%d] frameRate[%d] iFrameInterval[%d] imageQuality[%d]",
                 Int(camera), Int(stream), Int(p->videoType), Int(p->width), Int(p->height), Int(p->bitRate),
                 Int(p->frameRate), Int(p->iFrameInterval), Int(p->imageQuality));
    // Writes refused before this stream was described are drained and logged once here. For
    // example, three early writeVideoData calls produce one error line, a count of 3, and this
    // single summary line, after which the counter is erased. missedMu_ is taken while infoMu_ is
    // held; findVideo takes them in the same order, never the reverse.
    if (uint64_t missed = takeMissed(missedVideo_, StreamKey(camera, stream)); missed != 0) {
        COS_LOG_INFO(SA_LOGSTR, "SA Streamer camindex[%d] streamindex[%d] refused [%llu] writes before this description",
                     Int(camera), Int(stream), static_cast<unsigned long long>(missed));
    }
    const auto cam = static_cast<uint32_t>(camera), str = static_cast<uint32_t>(stream);
    const uint32_t type = Kiv_VideoTypeToSdk(p->videoType);
    const auto width = static_cast<uint32_t>(p->width), height = static_cast<uint32_t>(p->height);
    // The device module gets the full description before any channel opens, even if the opens
    // below later fail.
    Device().setVideoInfo(type, width, height, static_cast<uint32_t>(p->frameRate), static_cast<uint32_t>(p->bitRate),
                          static_cast<uint32_t>(p->iFrameInterval), static_cast<uint32_t>(p->imageQuality), cam, str);
    VideoChannel channel;
    channel.srcVideoCodec = static_cast<int32_t>(type);
    channel.width = p->width;
    channel.height = p->height;
    // The compressed channel is opened first. On failure nothing is stored in videoInfo_, so
    // findVideo keeps refusing writes for this stream.
    if (Adapter().openVideoWritenChannelWithCamera(cam, str, static_cast<int32_t>(type), width, height,
                                                   &channel.srcStreamChannelId) != 0) {
        COS_LOG_ERR(SA_LOGSTR,
                    "SA Streamer open video src channel fail camindex[%d] streamindex[%d] sdkvideoType[%d] width[%d] "
                    "height[%d]",
                    Int(camera), Int(stream), static_cast<int>(type), Int(p->width), Int(p->height));
        return kFail;
    }
    COS_LOG_INFO(SA_LOGSTR,
                 "SA Streamer open video src channel success camindex[%d] streamindex[%d] sdkvideoType[%d] width[%d] "
                 "height[%d], channelid[%d]",
                 Int(camera), Int(stream), static_cast<int>(type), Int(p->width), Int(p->height),
                 Int(HandleNumber(channel.srcStreamChannelId)));
    // The entry is stored before the YUV channel opens, and the YUV handle is written straight
    // into the stored entry. If the YUV open fails, the compressed channel stays recorded and
    // writable.
    VideoChannel &recorded = videoInfo_[StreamKey(camera, stream)];
    recorded = channel;
    // The raw channel always uses the YUV type and the same size as the compressed channel;
    // writeRawVideoData writes through it.
    if (Adapter().openRawVideoWritenChannelWithCamera(cam, str, static_cast<int32_t>(MEDT_RAW_YUV), width, height,
                                                      &recorded.yuvStreamChannelId) != 0) {
        COS_LOG_ERR(SA_LOGSTR,
                    "SA Streamer open video yuv channel fail camindex[%d] streamindex[%d] sdkvideoType[%d] width[%d] "
                    "height[%d]",
                    Int(camera), Int(stream), static_cast<int>(MEDT_RAW_YUV), Int(p->width), Int(p->height));
        return kFail;
    }
    COS_LOG_INFO(SA_LOGSTR,
                 "SA Streamer open video yuv channel success camindex[%d] streamindex[%d] sdkvideoType[%d] width[%d] "
                 "height[%d], channelid[%d]",
                 Int(camera), Int(stream), static_cast<int>(MEDT_RAW_YUV), Int(p->width), Int(p->height),
                 Int(HandleNumber(recorded.yuvStreamChannelId)));
    return kOk;
}

int64_t Kiv_Streamer_Media::changeCameraStreamProperty(const stKIV_STREAMER_MEDIA_STREAMPROPERTY *p, uint64_t camera,
                                                       uint64_t stream) {
    if (p == nullptr) return kFail;
    COS_LOG_INFO(SA_LOGSTR,
                 "SA Streamer change camindex[%d] streamindex[%d] CameraStreamProperty videoType[%d] width[%d] "
                 "height[%d] bitRate[%d] frameRate[%d] iFrameInterval[%d] imageQuality[%d]",
                 Int(camera), Int(stream), Int(p->videoType), Int(p->width), Int(p->height), Int(p->bitRate),
                 Int(p->frameRate), Int(p->iFrameInterval), Int(p->imageQuality));
    // Exclusive: the writers must never see half of the new values.
    std::unique_lock<std::shared_mutex> lock(infoMu_);
    // Out-of-range indexes skip the lookup and take the not-found path. Only streams already
    // opened by setCameraStreamProperty can be changed.
    auto it = camera < KIV_MAX_CAMERAS && stream < KIV_MAX_STREAMS ? videoInfo_.find(StreamKey(camera, stream))
                                                                    : videoInfo_.end();
    if (it == videoInfo_.end()) {
        COS_LOG_ERR(SA_LOGSTR,
                    "SA Streamer  changeCameraStreamProperty faile, because can not find channel by camindex[%d] "
                    "streamindex[%d]",
                    Int(camera), Int(stream));
        return kFail;
    }
    const auto cam = static_cast<uint32_t>(camera), str = static_cast<uint32_t>(stream);
    const uint32_t type = Kiv_VideoTypeToSdk(p->videoType);
    const auto width = static_cast<uint32_t>(p->width), height = static_cast<uint32_t>(p->height);
    // The device description is replaced before the channels are changed, and the stored codec and
    // size are updated in place before the adapter calls. A failure in either change returns -1
    // with these fields already updated.
    Device().setVideoInfo(type, width, height, static_cast<uint32_t>(p->frameRate), static_cast<uint32_t>(p->bitRate),
                          static_cast<uint32_t>(p->iFrameInterval), static_cast<uint32_t>(p->imageQuality), cam, str);
    VideoChannel &channel = it->second;
    channel.srcVideoCodec = static_cast<int32_t>(type);
    channel.width = p->width;
    channel.height = p->height;
    // The existing handles are reused, so channel ids seen by the notify handlers do not change
    // across a property change.
    if (Adapter().changeVideoWritenChannelParamWithHandle(channel.srcStreamChannelId, static_cast<int32_t>(type), width,
                                                          height) != 0) {
        COS_LOG_ERR(SA_LOGSTR,
                    "SA Streamer change video src channel param fail camindex[%d] streamindex[%d] sdkvideoType[%d] "
                    "width[%d] height[%d] , channelid[%d]",
                    Int(camera), Int(stream), static_cast<int>(type), Int(p->width), Int(p->height),
                    Int(HandleNumber(channel.srcStreamChannelId)));
        return kFail;
    }
    COS_LOG_INFO(SA_LOGSTR,
                 "SA Streamer change video src channel param success camindex[%d] streamindex[%d] sdkvideoType[%d] "
                 "width[%d] height[%d], channelid[%d]",
                 Int(camera), Int(stream), static_cast<int>(type), Int(p->width), Int(p->height),
                 Int(HandleNumber(channel.srcStreamChannelId)));
    if (Adapter().changeRawVideoWritenChannelParamWithHandle(channel.yuvStreamChannelId,
                                                             static_cast<int32_t>(MEDT_RAW_YUV), width, height) != 0) {
        COS_LOG_ERR(SA_LOGSTR,
                    "SA Streamer change video yuv channel param fail camindex[%d] streamindex[%d] sdkvideoType[%d] "
                    "width[%d] height[%d] , channelid[%d]",
                    Int(camera), Int(stream), static_cast<int>(MEDT_RAW_YUV), Int(p->width), Int(p->height),
                    Int(HandleNumber(channel.yuvStreamChannelId)));
        return kFail;
    }
    COS_LOG_INFO(SA_LOGSTR,
                 "SA Streamer change video yuv channel param  success camindex[%d] streamindex[%d] sdkvideoType[%d] "
                 "width[%d] height[%d], channelid[%d]",
                 Int(camera), Int(stream), static_cast<int>(MEDT_RAW_YUV), Int(p->width), Int(p->height),
                 Int(HandleNumber(channel.yuvStreamChannelId)));
    return kOk;
}

int64_t Kiv_Streamer_Media::setCameraCapacity(const stKIV_STREAMER_MEDIA_CAMERACAPACITY *c, uint64_t camera) {
    if (c == nullptr) return kFail;
    COS_LOG_INFO(SA_LOGSTR,
                 "SA Streamer set camindex[%d] cameraCapacity PTZMoveMode[%d] torchMode[%d] rotateMode[%d] "
                 "streamMode[%d]",
                 Int(camera), Int(c->PTZMoveMode), Int(c->torchMode), Int(c->rotateMode), Int(c->streamMode));
    // All four narrowed fields are checked before any device call, so an out-of-range value
    // refuses the whole call with no partial update. streamMode is only logged.
    if (camera >= KIV_MAX_CAMERAS || c->PTZMoveMode > kMax32 || c->torchMode > kMax32 || c->rotateMode > kMax32 ||
        c->definition > kMax32) {
        COS_LOG_ERR(SA_LOGSTR, "SA Streamer set camindex[%d] cameraCapacity fail, a value above 32 bits", Int(camera));
        return kFail;
    }
    const auto cam = static_cast<uint32_t>(camera);
    // These values replace the enables that setCameraCount set for this camera.
    Device().setPTZEnable(static_cast<uint32_t>(c->PTZMoveMode), cam);
    Device().setTorchEnable(static_cast<uint32_t>(c->torchMode), cam);
    Device().setRotateFlag(static_cast<uint32_t>(c->rotateMode), cam);
    Device().setDefinition(static_cast<uint32_t>(c->definition), cam);
    return kOk;
}

int64_t Kiv_Streamer_Media::setMicCount(uint64_t count) {
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer setMicCount[%d]", Int(count));
    // The limit is checked before storing, so a refused count leaves the previous mic count in
    // place.
    if (count > KIV_MAX_MICS) {
        COS_LOG_ERR(SA_LOGSTR, "SA Streamer setMicCount fail, count[%llu] above %llu",
                    static_cast<unsigned long long>(count), static_cast<unsigned long long>(KIV_MAX_MICS));
        return kFail;
    }
    {
        std::unique_lock<std::shared_mutex> lock(infoMu_);
        interMicCount_ = count;
    }
    Device().setMicCount(static_cast<uint32_t>(count));
    return kOk;
}

int64_t Kiv_Streamer_Media::setAudioProperty(const stKIV_STREAMER_MEDIA_AUDIOPROPERTY *p, uint64_t mic) {
    if (p == nullptr) return kFail;
    std::unique_lock<std::shared_mutex> lock(infoMu_);
    // The mic index is bounded by the count from setMicCount and by the hard limit, both read
    // under the exclusive lock held for the rest of the call.
    if (mic > interMicCount_ || mic >= KIV_MAX_MICS) {
        COS_LOG_ERR(SA_LOGSTR, "setAudioProperty fail, becasuse micId[%d] is larger than MicCount[%d]", Int(mic),
                    Int(interMicCount_));
        return kFail;
    }
    COS_LOG_INFO(SA_LOGSTR,
                 "SA Streamer set micindex[%d] AudioProperty audioType[%d] samplerate[%d] channle[%d] depth[%d]",
                 Int(mic), Int(p->audioType), Int(p->samplerate), Int(p->channle), Int(p->depth));
    // Drains the writes refused on this mic before it was described, in the same way as for video
    // streams.
    if (uint64_t missed = takeMissed(missedAudio_, mic); missed != 0) {
        COS_LOG_INFO(SA_LOGSTR, "SA Streamer micindex[%d] refused [%llu] writes before this description", Int(mic),
                     static_cast<unsigned long long>(missed));
    }
    const uint32_t code = Kiv_AudioTypeToSdk(p->audioType);
    const auto rate = static_cast<uint32_t>(p->samplerate), channels = static_cast<uint32_t>(p->channle),
               depth = static_cast<uint32_t>(p->depth);
    // The device module gets the description even when the channel open below fails.
    Device().setMicInfo(code, rate, channels, depth, static_cast<uint32_t>(mic));
    AudioChannel channel;
    channel.srcAudioCodec = static_cast<int32_t>(code);
    if (Adapter().openAudioWritenChannelWithMic(static_cast<uint32_t>(mic), static_cast<int32_t>(code), rate, channels,
                                                depth, &channel.srcStreamChannelId) != 0) {
        COS_LOG_ERR(SA_LOGSTR,
                    "SA Streamer open audio channel error micidnex[%d] sdkaudioType[%d] sampleRate[%d] channel[%d] "
                    "depth[%d]",
                    Int(mic), static_cast<int>(code), Int(p->samplerate), Int(p->channle), Int(p->depth));
        return kFail;
    }
    COS_LOG_INFO(SA_LOGSTR,
                 "SA Streamer open audio channel success micidnex[%d] sdkaudioType[%d] sampleRate[%d] channel[%d] "
                 "depth[%d], channelid[%d]",
                 Int(mic), static_cast<int>(code), Int(p->samplerate), Int(p->channle), Int(p->depth),
                 Int(HandleNumber(channel.srcStreamChannelId)));
    // Recorded only after a successful open, so findAudio never returns a handle from a failed
    // open; a repeated description replaces the earlier entry.
    audioInfo_[mic] = channel;
    return kOk;
}

// Uses the peer cid bound by recvRevStreamNotify to find the player, then fills only the audio
// fields from the adapter's description.
int64_t Kiv_Streamer_Media::getRevProperty(stKIV_STREAMER_MEDIA_AVDESC *desc, uint64_t peerCid) {
    if (desc == nullptr) return kFail;
    std::optional<uint64_t> player = getHandleWithCid(peerCid);
    if (!player) return kFail;
    struct_MEDT_AV_DES des{};
    if (Adapter().getMediaDataDes(&des, *player) != 0) return kFail;
    // An audio type with no mapping fails the call before anything is written, so desc is either
    // left untouched or gets all four audio fields.
    std::optional<int32_t> type = Kiv_AudioTypeFromSdk(des.stAudioDes.uiAudioType);
    if (!type) return kFail;
    desc->audioType = *type;
    desc->samplerate = des.stAudioDes.uiSampleRate;
    desc->channle = des.stAudioDes.uiChannel;
    desc->depth = des.stAudioDes.uiDepth;
    COS_LOG_INFO(SA_LOGSTR,
                 "SA Streamer get  reverse stream property from cid[%llu] audioType[%d] samplerate[%d] channle[%d] "
                 "depth[%d] videoType[%d] width[%d] height[%d]",
                 static_cast<unsigned long long>(peerCid), desc->audioType, Int(desc->samplerate), Int(desc->channle),
                 Int(desc->depth), desc->videoType, Int(desc->width), Int(desc->height));
    return kOk;
}

// These settings are accepted and discarded, and the two getters below always report that nothing
// is stored.
int64_t Kiv_Streamer_Media::setScheduleRecordSettings(const std::vector<KivTimeRecordSetting> &, uint64_t) {
    return kOk;
}
int64_t Kiv_Streamer_Media::setMotionDetectSettings(const std::vector<KivMotionDetectSetting> &, uint64_t) {
    return kOk;
}
std::optional<std::vector<KivTimeRecordSetting>> Kiv_Streamer_Media::getScheduleRecordSettingsForCamera(uint64_t) {
    return std::nullopt;
}
std::optional<std::vector<KivMotionDetectSetting>> Kiv_Streamer_Media::getMotionDetectSettingsForCamera(uint64_t) {
    return std::nullopt;
}

// ---------------------------------------------------------------- frames
uint64_t Kiv_Streamer_Media::takeMissed(std::unordered_map<uint64_t, uint64_t> &table, uint64_t key) {
    std::lock_guard<std::mutex> lock(missedMu_);
    auto it = table.find(key);
    if (it == table.end()) return 0;
    uint64_t n = it->second;
    table.erase(it);
    return n;
}

// Returns a copy of the channel taken under the shared lock. The caller can use the handles after
// the lock is released without racing changeCameraStreamProperty's in-place update.
std::optional<Kiv_Streamer_Media::VideoChannel> Kiv_Streamer_Media::findVideo(uint64_t camera, uint64_t stream) {
    const bool inRange = camera < KIV_MAX_CAMERAS && stream < KIV_MAX_STREAMS;
    if (inRange) {
        std::shared_lock<std::shared_mutex> lock(infoMu_);
        auto it = videoInfo_.find(StreamKey(camera, stream));
        if (it != videoInfo_.end()) return it->second;
    }
    // A producer writes 25 to 50 frames a second: one line per index until
    // it is described, the rest counted for the description's log; indexes
    // beyond the SDK's limits go through the log filter.
    if (!inRange) {
        COS_LOG_FILTER(SA_LOGSTR, EN_COS_LOG_LVL_ERR, "canot find channel fro cameraid[%d] streamid[%d]",
                       Int(camera), Int(stream));
        return std::nullopt;
    }
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(missedMu_);
        // The post-increment compares the old count, so only the first miss after a reset logs an
        // error; setCameraStreamProperty clears the count.
        first = missedVideo_[StreamKey(camera, stream)]++ == 0;
    }
    if (first) {
        COS_LOG_ERR(SA_LOGSTR, "canot find channel fro cameraid[%d] streamid[%d]", Int(camera), Int(stream));
    }
    return std::nullopt;
}

// Returns the raw handle rather than a copy; the shared lock is released before the caller writes
// through it.
stru_MEDT_AWRITE_CHANNEL *Kiv_Streamer_Media::findAudio(uint64_t mic) {
    const bool inRange = mic < KIV_MAX_MICS;
    if (inRange) {
        std::shared_lock<std::shared_mutex> lock(infoMu_);
        auto it = audioInfo_.find(mic);
        if (it != audioInfo_.end()) return it->second.srcStreamChannelId;
    }
    if (!inRange) {
        COS_LOG_FILTER(SA_LOGSTR, EN_COS_LOG_LVL_ERR, "canot find channel fro micId[%d]", Int(mic));
        return nullptr;
    }
    bool first = false;
    {
        std::lock_guard<std::mutex> lock(missedMu_);
        // The first miss logs and later misses only count, until setAudioProperty drains the
        // total.
        first = missedAudio_[mic]++ == 0;
    }
    if (first) COS_LOG_ERR(SA_LOGSTR, "canot find channel fro micId[%d]", Int(mic));
    return nullptr;
}

int64_t Kiv_Streamer_Media::writeVideoData(uint8_t *data, uint64_t len, uint64_t timeStamp, bool isIFrame,
                                           uint64_t camera, uint64_t stream) {
    // All error logging and counting for a missing channel happens in findVideo, so this method
    // just returns -1.
    std::optional<VideoChannel> channel = findVideo(camera, stream);
    if (!channel) return kFail;
    // Lengths above 32 bits go through the log filter, because the producer would repeat the same
    // oversized write many times a second.
    if (len > kMax32) {
        COS_LOG_FILTER(SA_LOGSTR, EN_COS_LOG_LVL_ERR, "SA Streamer camindex[%d] frame len[%llu] above 32 bits",
                       Int(camera), static_cast<unsigned long long>(len));
        return kFail;
    }
    // The timestamp is truncated to 32 bits by the cast, and the adapter's result is ignored. A
    // return of 0 only means the channel existed and the length fit.
    Adapter().writeVideoData(channel->srcStreamChannelId, data, static_cast<uint32_t>(len),
                             static_cast<uint32_t>(timeStamp), FrameType(isIFrame));
    return kOk;
}

int64_t Kiv_Streamer_Media::writeH264NalData(uint8_t **nals, uint32_t *nalLens, uint64_t count, uint64_t timeStamp,
                                             bool isIFrame, uint64_t camera, uint64_t stream) {
    std::optional<VideoChannel> channel = findVideo(camera, stream);
    if (!channel) return kFail;
    // count and timeStamp are passed at full width here, and no length check is made, unlike the
    // single-buffer write.
    Adapter().writeNalVideoData(channel->srcStreamChannelId, nals, nalLens, count, timeStamp, FrameType(isIFrame));
    return kOk;
}

int64_t Kiv_Streamer_Media::writeRawVideoData(const uint8_t *data, uint64_t len, uint64_t timeStamp, uint64_t camera,
                                              uint64_t stream) {
    std::optional<VideoChannel> channel = findVideo(camera, stream);
    if (!channel) return kFail;
    if (len > kMax32) return kFail;
    // Raw frames go to the YUV channel opened alongside the compressed one, not to the compressed
    // channel.
    Adapter().writeRawVideoData(channel->yuvStreamChannelId, data, static_cast<uint32_t>(len),
                                static_cast<uint32_t>(timeStamp));
    return kOk;
}

int64_t Kiv_Streamer_Media::writeAudioData(uint8_t *data, uint64_t len, uint64_t timeStamp, uint64_t mic) {
    stru_MEDT_AWRITE_CHANNEL *channel = findAudio(mic);
    if (channel == nullptr) return kFail;
    if (len > kMax32) return kFail;
    // The timestamp is truncated to 32 bits; the adapter's result is ignored, so 0 means only that
    // the mic was described and the length fit.
    Adapter().writeAudioData(channel, data, static_cast<uint32_t>(len), static_cast<uint32_t>(timeStamp));
    return kOk;
}

// No channel lookup is done; the caller's encoder handle decides the destination, and only the
// adapter's result sets the return value.
int64_t Kiv_Streamer_Media::asynWriteVideoData(uint8_t *data, uint64_t len, uint64_t timeStamp, bool isIFrame,
                                               void *encoder) {
    return Adapter().asynWriteVideoData(data, len, timeStamp, isIFrame, encoder) == 0 ? kOk : kFail;
}

int64_t Kiv_Streamer_Media::asynWriteH264NalData(uint8_t **nals, uint32_t *nalLens, uint64_t count,
                                                 uint64_t timeStamp, bool isIFrame, void *encoder) {
    return Adapter().asynWriteH264NalData(nals, nalLens, count, timeStamp, isIFrame, encoder) == 0 ? kOk : kFail;
}

int64_t Kiv_Streamer_Media::brightnessAdjustWithYUVData(uint8_t *data, uint64_t width, uint64_t height) {
    // Sizes above 32 bits are refused before the buffer is touched.
    if (width > kMax32 || height > kMax32) return kFail;
    return Sa_Streamer_Assistor::defaultModule().brightnessAdjustWithYUVData(data, static_cast<uint32_t>(width),
                                                                              static_cast<uint32_t>(height));
}

int64_t Kiv_Streamer_Media::setWaterMarkPosition(int32_t position) {
    return Sa_Streamer_Assistor::defaultModule().setWaterMarkPosition(position);
}

int64_t Kiv_Streamer_Media::addWaterMark(uint8_t *data, int32_t width, int32_t height) {
    return Sa_Streamer_Assistor::defaultModule().addWaterMark(data, width, height);
}

// ---------------------------------------------------------------- talk-back
void Kiv_Streamer_Media::bindCid(uint64_t peerCid, uint64_t playerHandle) {
    std::lock_guard<std::mutex> lock(remoteMu_);
    remoteAVParamDic_[peerCid] = playerHandle;
}

void Kiv_Streamer_Media::unbindHandle(uint64_t playerHandle) {
    bool found = false;
    {
        std::lock_guard<std::mutex> lock(remoteMu_);
        // Only the first entry holding this handle is removed. The break is required because erase
        // invalidates it and the loop's ++it would otherwise use it.
        for (auto it = remoteAVParamDic_.begin(); it != remoteAVParamDic_.end(); ++it) {
            if (it->second != playerHandle) continue;
            remoteAVParamDic_.erase(it);
            found = true;
            break;
        }
    }
    // The pool takes its own lock; stopped outside ours.
    if (found) Adapter().stopStreamWithHandle(playerHandle);
}

// recvPlayerStatusNotify uses this after unbinding to decide whether the talk-back timer can stop.
bool Kiv_Streamer_Media::remoteAVDicIsEmpty() {
    std::lock_guard<std::mutex> lock(remoteMu_);
    return remoteAVParamDic_.empty();
}

std::optional<uint64_t> Kiv_Streamer_Media::getHandleWithCid(uint64_t peerCid) {
    std::lock_guard<std::mutex> lock(remoteMu_);
    auto it = remoteAVParamDic_.find(peerCid);
    if (it == remoteAVParamDic_.end()) return std::nullopt;
    return it->second;
}

// Returns a copy so the caller can make adapter and delegate calls without holding remoteMu_ while
// binds and unbinds continue.
std::map<uint64_t, uint64_t> Kiv_Streamer_Media::getRemoteAVParamCopy() {
    std::lock_guard<std::mutex> lock(remoteMu_);
    return remoteAVParamDic_;
}

// The check and the start run on the dispatch queue, serialized with stop, so several opening
// players share one timer instead of starting one each.
void Kiv_Streamer_Media::startGetRemoteAudio() {
    dispatchQueue_->async([this] {
        if (getAudioTimer_->active()) return;
        *getAudioTimer_ = dispatchQueue_->startTimer(kTalkBackPeriod, kTalkBackPeriod, [this] { timerCallBack(); });
    });
}

// Cancellation is queued behind any pending start, so a start followed by a stop leaves the timer
// stopped.
void Kiv_Streamer_Media::stopGetRemoteAudio() {
    dispatchQueue_->async([this] { getAudioTimer_->cancel(); });
}

// The empty sync waits until every start or stop queued before it has run, so the count reflects
// them.
size_t Kiv_Streamer_Media::talkBackTimerCount() {
    dispatchQueue_->sync([] {});
    return dispatchQueue_->pendingTimers();
}

// Each tick reads at most one frame from each bound player. Players with no data are skipped, and
// frames are dropped when no rev-stream delegate is set.
void Kiv_Streamer_Media::timerCallBack() {
    for (const auto &[peer, player] : getRemoteAVParamCopy()) {
        uint8_t *frame = nullptr;
        uint32_t len = 0, stamp = 0;
        Adapter().readMediaDataWithHandle(player, &frame, &len, &stamp);
        if (frame == nullptr || len == 0) continue;
        // The frame is the player's until its next read, which is ours.
        if (Kiv_Streamer_Media_RevStream_Delegate *d = revStreamDelegate())
            d->onRevStreamDataToPlay(frame, len, kRevStreamAudio, peer);
    }
}

// ---------------------------------------------------------------- events
void Kiv_Streamer_Media::recvVideoCompressStateUpdateNotify(uint64_t channelId, int32_t writeFlag) {
    // Each entry's compressed handle is checked before its YUV handle; raw records which one
    // matched, and that decides which delegate callback runs.
    std::optional<uint64_t> key;
    bool raw = false;
    {
        std::shared_lock<std::shared_mutex> lock(infoMu_);
        for (const auto &[k, ch] : videoInfo_) {
            if (HandleNumber(ch.srcStreamChannelId) == channelId) {
                key = k;
            } else if (ch.yuvStreamChannelId != nullptr && HandleNumber(ch.yuvStreamChannelId) == channelId) {
                key = k;
                raw = true;
            }
            if (key) break;
        }
    }
    if (!key || channelId == 0) {
        COS_LOG_ERR(SA_LOGSTR,
                    "SA Streamer recv VideoCompressStateUpdate channelid[%d] writeflag[%d] Error,can not find the "
                    "camereid and streamid",
                    Int(channelId), writeFlag);
        return;
    }
    // Unpacks the key built by StreamKey back into camera and stream indexes.
    const uint64_t camera = *key / KIV_STREAM_KEY_BASE, stream = *key % KIV_STREAM_KEY_BASE;
    Kiv_Streamer_Media_AV_Delegate *d = mediaDelegate();
    if (d == nullptr) {
        COS_LOG_ERR(SA_LOGSTR,
                    "SA Streamer recv VideoCompressStateUpdate channelid[%d] writeflag[%d] camindex[%d] streamindxe[%d] "
                    "Error, mediaDelegate is not set",
                    Int(channelId), writeFlag, Int(camera), Int(stream));
        return;
    }
    if (raw) {
        d->onRawVideoCollectFlagNotify(writeFlag, camera, stream);
        COS_LOG_INFO(SA_LOGSTR,
                     "SA Streamer recv VideoCompressStateUpdate channelid[%d] writeflag[%d] camindex[%d] "
                     "streamindxe[%d] and notify UI yuvStream state update",
                     Int(channelId), writeFlag, Int(camera), Int(stream));
    } else {
        d->onVideoCollectFlagNotify(writeFlag, camera, stream);
        COS_LOG_INFO(SA_LOGSTR,
                     "SA Streamer recv VideoCompressStateUpdate channelid[%d] writeflag[%d] camindex[%d] "
                     "streamindxe[%d] and notify UI srcStream state update",
                     Int(channelId), writeFlag, Int(camera), Int(stream));
    }
}

void Kiv_Streamer_Media::recvAudioCompressStateUpdateNotify(uint64_t channelId, int32_t writeFlag) {
    std::optional<uint64_t> mic;
    {
        std::shared_lock<std::shared_mutex> lock(infoMu_);
        // Only the compressed handle is searched, since audio channels have no raw counterpart.
        for (const auto &[k, ch] : audioInfo_) {
            if (HandleNumber(ch.srcStreamChannelId) == channelId) {
                mic = k;
                break;
            }
        }
    }
    if (!mic || channelId == 0) {
        COS_LOG_ERR(SA_LOGSTR,
                    "SA Streamer recv AudioCompressStateUpdate channelid[%d] writeflag[%d] Error,can not find the micid",
                    Int(channelId), writeFlag);
        return;
    }
    Kiv_Streamer_Media_AV_Delegate *d = mediaDelegate();
    if (d == nullptr) {
        COS_LOG_ERR(SA_LOGSTR,
                    "SA Streamer recv AudioCompressStateUpdate channelid[%d] writeflag[%d] micindex[%d] Error, "
                    "mediaDelegate is not set",
                    Int(channelId), writeFlag, Int(*mic));
        return;
    }
    COS_LOG_INFO(SA_LOGSTR,
                 "SA Streamer recv AudioCompressStateUpdate channelid[%d] writeflag[%d] micindex[%d] and notify UI",
                 Int(channelId), writeFlag, Int(*mic));
    d->onAudioCollectFlagNotify(writeFlag, *mic);
}

void Kiv_Streamer_Media::recvNeedKeyFrameNotify(uint64_t channelId) {
    std::optional<uint64_t> key;
    {
        std::shared_lock<std::shared_mutex> lock(infoMu_);
        // Key frames are requested only for compressed channels, so YUV handles are not searched.
        for (const auto &[k, ch] : videoInfo_) {
            if (HandleNumber(ch.srcStreamChannelId) == channelId) {
                key = k;
                break;
            }
        }
    }
    if (!key || channelId == 0) {
        COS_LOG_ERR(SA_LOGSTR,
                    "SA Streamer recv recvNeedKeyFrameNotify channelid[%d] Error,can not find the cameraid and streamid",
                    Int(channelId));
        return;
    }
    const uint64_t camera = *key / KIV_STREAM_KEY_BASE, stream = *key % KIV_STREAM_KEY_BASE;
    Kiv_Streamer_Media_AV_Delegate *d = mediaDelegate();
    if (d == nullptr) {
        COS_LOG_ERR(SA_LOGSTR,
                    "SA Streamer recv recvNeedKeyFrameNotify channelid[%d] cameraid[%d] streamid[%d] Error, "
                    "mediaDelegate is not set",
                    Int(channelId), Int(camera), Int(stream));
        return;
    }
    COS_LOG_INFO(SA_LOGSTR,
                 "SA Streamer recv recvNeedKeyFrameNotify  channelid[%d] cameraid[%d] streamid[%d] and notify UI",
                 Int(channelId), Int(camera), Int(stream));
    d->onKeyFrameRequiredForCamera(camera, stream);
}

void Kiv_Streamer_Media::recvRevStreamNotify(uint64_t playerHandle, uint64_t peerCid) {
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer recv RevStreamNotify handle[0x%x] cid[%llu]",
                 static_cast<unsigned>(playerHandle), static_cast<unsigned long long>(peerCid));
    // The cid is bound before the delegate is told, so a getRevProperty call made from
    // onRevStreamStatus can already find the player.
    bindCid(peerCid, playerHandle);
    if (Kiv_Streamer_Media_RevStream_Delegate *d = revStreamDelegate())
        d->onRevStreamStatus(peerCid, nullptr, kRevStreamOpened);
}

void Kiv_Streamer_Media::recvPlayerStatusNotify(uint64_t playerHandle, int32_t status) {
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer recv PlayerStatusNotify handle[0x%x] status[%d]",
                 static_cast<unsigned>(playerHandle), status);
    // Opening starts the shared timer even if it is already running, and startGetRemoteAudio
    // ignores the repeat. Ending stops it only when no player is left bound.
    if (status == kPlayerSourceOpen) {
        startGetRemoteAudio();
    } else if (status == kPlayerEnded) {
        unbindHandle(playerHandle);
        if (remoteAVDicIsEmpty()) stopGetRemoteAudio();
    }
}

// ---------------------------------------------------------------- adapter calls
int32_t Kiv_Streamer_Media::onAutoPutJpegDataWithCamera(uint32_t camera, uint32_t stream, uint8_t picFlag,
                                                        uint8_t **jpegBuf, uint32_t *len) {
    Kiv_Streamer_Media_AV_Delegate *d = mediaDelegate();
    // Null output pointers or a missing delegate return 0 without writing the outputs.
    if (d == nullptr || jpegBuf == nullptr || len == nullptr) return 0;
    uint64_t length = 0;
    d->onGetJpegFrame(jpegBuf, &length, picFlag, camera, stream);
    // A length the 32-bit output cannot hold clears both outputs and returns -1, so the adapter
    // never reads a truncated length.
    if (length > kMax32) {
        COS_LOG_ERR(SA_LOGSTR, "SA Streamer get jpeg camindex[%d] streamindex[%d] len[%llu] above 32 bits, refused",
                    static_cast<int>(camera), static_cast<int>(stream), static_cast<unsigned long long>(length));
        *jpegBuf = nullptr;
        *len = 0;
        return -1;
    }
    *len = static_cast<uint32_t>(length);
    COS_LOG_INFO(SA_LOGSTR,
                 "SA Streamer recv get jpeg notify camindex[%d] streamindex[%d] picFlag[%d] jpegbuf[0x%x] len[%d]",
                 static_cast<int>(camera), static_cast<int>(stream), picFlag,
                 static_cast<unsigned>(HandleNumber(*jpegBuf)), static_cast<int>(*len));
    return 0;
}

void *Kiv_Streamer_Media::onVideoEncoderCreateWithWidth(uint64_t width, uint64_t height) {
    Kiv_Streamer_Media_H264Encoder_Delegate *d = h264EncoderDelegate();
    // Without an H.264 delegate no encoder is created and null is returned.
    return d != nullptr ? d->onVideoEncoderCreateWithWidth(width, height) : nullptr;
}

int64_t Kiv_Streamer_Media::onVideoEncodeFrameWithHandle(void *handle, bool *needIFrame, const uint8_t *yuv420Frame,
                                                         uint64_t timeStamp, uint8_t **h264Frame,
                                                         uint64_t *h264FrameLen) {
    Kiv_Streamer_Media_H264Encoder_Delegate *d = h264EncoderDelegate();
    if (d == nullptr) return -1;
    // The adapter checks the range of the wider result.
    return d->onVideoEncodeFrameWithHandle(handle, needIFrame, yuv420Frame, timeStamp, h264Frame, h264FrameLen);
}

int32_t Kiv_Streamer_Media::onVideoEncoderCloseWithHandle(void *handle) {
    Kiv_Streamer_Media_H264Encoder_Delegate *d = h264EncoderDelegate();
    if (d == nullptr) return -1;
    // The delegate's 64-bit result is narrowed for the adapter; out-of-range values and a missing
    // delegate both return -1.
    return Narrow(d->onVideoEncoderCloseWithHandle(handle));
}
