// The communicator's media half: the forwarders from the encoders and the
// audio streamer to the SDK's media interface, the logo watermark, and the
// answers to the SDK's media, record, motion, talk-back and on-demand
// encoder delegate calls. Threads: see server_communicator.h.
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "jpeg_snap.h"
#include "server_communicator.h"
#include "sys_log.h"
#include "ui_utile_tool.h"

namespace {

// onValueAddedServiceStateChange maps state 1 to the 720p code and any other state to the 480p
// code.
constexpr int32_t kResolution480p = 1;
constexpr int32_t kResolution720p = 4;
constexpr int32_t kLogo720MinWidth = 1280;   // frames this wide get the large logo
constexpr int32_t kSdkAudioMuLaw = 40202;    // talk-back law when the stream does not say
constexpr size_t kTalkbackPeersKept = 16;    // viewers whose law is remembered

// Caps at INT32_MAX, so 3000000000 becomes 2147483647. The input is unsigned, so no lower bound is
// needed.
int32_t ToInt(uint64_t v) { return static_cast<int32_t>(std::min<uint64_t>(v, INT32_MAX)); }

// The SDK's schedules shown by the window: disabled entries read as
// 00:00~00:00, padded to two entries.
template <typename Setting>
std::vector<Setting> WindowSchedules(const std::vector<Setting> &settings, const Setting &padding) {
    // Works on a copy: disabled entries get zero start and end, and the list is padded to at least
    // two. Longer lists keep their extra entries, but callers read only [0] and [1]. For example,
    // one enabled 8..18 entry gives [8..18, padding].
    std::vector<Setting> shown(settings);
    for (Setting &s : shown) {
        if (!s.schedule.enable) {
            s.schedule.startPoint = 0;
            s.schedule.endPoint = 0;
        }
    }
    while (shown.size() < 2) shown.push_back(padding);
    return shown;
}

std::string ProgramDir() {
    // readlink does not NUL-terminate, so the returned length n bounds the string rather than a
    // terminator.
    std::vector<char> path(PATH_MAX + 1, '\0');
    const ssize_t n = readlink("/proc/self/exe", path.data(), PATH_MAX);
    // On failure the current directory is used.
    if (n <= 0) return ".";
    std::string p(path.data(), static_cast<size_t>(n));
    const auto slash = p.rfind('/');
    // Keeps the directory part, e.g. /opt/app/bin/cam gives /opt/app/bin; a bare name gives ".".
    return slash == std::string::npos ? "." : p.substr(0, slash);
}

}  // namespace

// The communicator itself serves as frame sink, watermark and clock for the software encoders.
// These are the forwarders, logo methods and getCurrentTicket below.
SoftwareEncoderPorts ZelServerCommunicator::encoderPorts() {
    SoftwareEncoderPorts ports;
    ports.sink = this;
    ports.watermark = this;
    ports.clock = this;
    return ports;
}

AudioStreamer &ZelServerCommunicator::audioStreamer() {
    // A configured streamer replaces the process-wide audio manager's.
    return config_.audio != nullptr ? *config_.audio : ZelAudioManager::shareManager().getAudioStreamer();
}

// Null when there is no video port or it has no encoder yet; every caller below checks for this.
Encoder *ZelServerCommunicator::getEncoder() { return config_.video != nullptr ? config_.video->getEncoder() : nullptr; }

uint32_t ZelServerCommunicator::getCurrentTicket() { return UIUtileTool::getCurrentTicket(); }

// ---------------------------------------------------------------- forwarders
// The media interface takes mutable pointers; it only reads the frames.
void ZelServerCommunicator::sendVideoStream(const uint8_t *buf, uint32_t bufLen, uint32_t timeStamp, bool isKeyFrame,
                                            int32_t camera, int32_t stream) {
    kivStreamer_->streamerMedia().writeVideoData(const_cast<uint8_t *>(buf), bufLen, timeStamp, isKeyFrame,
                                                 static_cast<uint64_t>(camera), static_cast<uint64_t>(stream));
}

void ZelServerCommunicator::sendH264NalData(uint8_t *const *nal, const uint32_t *nalLen, uint64_t nalNum,
                                            uint32_t timeStamp, bool isIFrame, int32_t camera, int32_t stream) {
    kivStreamer_->streamerMedia().writeH264NalData(const_cast<uint8_t **>(nal), const_cast<uint32_t *>(nalLen),
                                                   nalNum, timeStamp, isIFrame, static_cast<uint64_t>(camera),
                                                   static_cast<uint64_t>(stream));
}

void ZelServerCommunicator::sendYUVVideoStream(const uint8_t *buf, uint32_t bufLen, uint32_t timeStamp,
                                               int32_t camera, int32_t stream) {
    kivStreamer_->streamerMedia().writeRawVideoData(buf, bufLen, timeStamp, static_cast<uint64_t>(camera),
                                                    static_cast<uint64_t>(stream));
}

void ZelServerCommunicator::sendAudioStream(const uint8_t *buf, int32_t bufLen, uint32_t timeStamp, int32_t micId) {
    // A non-positive length is dropped before it is widened to unsigned.
    if (bufLen <= 0) return;
    kivStreamer_->streamerMedia().writeAudioData(const_cast<uint8_t *>(buf), static_cast<uint64_t>(bufLen),
                                                 timeStamp, static_cast<uint64_t>(micId));
}

void ZelServerCommunicator::asynSendH264NalData(uint8_t *const *nal, const uint32_t *nalLen, uint64_t nalNum,
                                                uint64_t timeStamp, bool isIFrame, uint64_t handle) {
    // The handle is an integer carried through the media interface as a pointer-sized value.
    kivStreamer_->streamerMedia().asynWriteH264NalData(const_cast<uint8_t **>(nal), const_cast<uint32_t *>(nalLen),
                                                       nalNum, timeStamp, isIFrame,
                                                       reinterpret_cast<void *>(static_cast<uintptr_t>(handle)));
}

int64_t ZelServerCommunicator::asynSendVideoStream(const uint8_t *buf, int32_t bufLen, uint32_t timeStamp,
                                                   bool isKeyFrame, int64_t handle) {
    // Returns -1 for a non-positive length without calling the streamer.
    if (bufLen <= 0) return -1;
    return kivStreamer_->streamerMedia().asynWriteVideoData(const_cast<uint8_t *>(buf), static_cast<uint64_t>(bufLen),
                                                            timeStamp, isKeyFrame,
                                                            reinterpret_cast<void *>(static_cast<intptr_t>(handle)));
}

void ZelServerCommunicator::brightnessAdjustWithYUVData(uint8_t *y, int32_t width, int32_t height) {
    // The check runs before the cast to unsigned, so a negative size never becomes a huge one.
    if (width <= 0 || height <= 0) return;
    // The streamer object is the process's default one (tests give their own).
    kivStreamer_->streamerMedia().brightnessAdjustWithYUVData(y, static_cast<uint64_t>(width),
                                                              static_cast<uint64_t>(height));
}

void ZelServerCommunicator::addWaterMark(uint8_t *y, int32_t width, int32_t height) {
    kivStreamer_->streamerMedia().addWaterMark(y, width, height);
}

// ---------------------------------------------------------------- logo
std::string ZelServerCommunicator::resourceDir() const {
    // An empty resourceDir means the executable's own directory.
    return config_.resourceDir.empty() ? ProgramDir() : config_.resourceDir;
}

bool ZelServerCommunicator::initWaterMark(LogoWaterMark *logo, const std::string &logoName) {
    std::string why;
    // Loads resourceDir()/logoName. On failure the reason is logged, and frames are later drawn
    // without a logo, as Logo_Blend decides.
    if (Logo_LoadPng(resourceDir() + "/" + logoName, logo, &why)) return true;
    SysLog_Write("logo watermark %s not loaded (%s): frames go without it", logoName.c_str(), why.c_str());
    return false;
}

void ZelServerCommunicator::initLogoWaterMarkForHans(bool hans) {
    // The flag selects the cn or en images. The two sizes load independently, so one can fail
    // while the other works.
    initWaterMark(&watermark_480P_, hans ? "logo_watermark_cn.png" : "logo_watermark_en.png");
    initWaterMark(&watermark_720P_, hans ? "logo_watermark_cn_720.png" : "logo_watermark_en_720.png");
}

void ZelServerCommunicator::initLogoWaterMark() { initLogoWaterMarkForHans(UIUtileTool::isHans()); }

void ZelServerCommunicator::addLogoWaterMarkWithYBuf(uint8_t *y, uint8_t *u, uint8_t *v, int32_t width,
                                                     int32_t height) {
    // Frames 1280 or more wide take the 720 logo: 1280x720 gets the large one, 640x480 the small
    // one.
    const LogoWaterMark &logo = width >= kLogo720MinWidth ? watermark_720P_ : watermark_480P_;
    if (Logo_Blend(logo, y, u, v, width, height)) return;
    // A logo that does not fit is left out of frames of that size; said once.
    const uint64_t size = static_cast<uint64_t>(static_cast<uint32_t>(width)) << 32 | static_cast<uint32_t>(height);
    if (logoSkippedSize_.exchange(size) != size)
        SysLog_Write("logo %dx%d does not fit a %dx%d frame: not drawn", logo.width, logo.heigt, width, height);
}

// ---------------------------------------------------------------- streamer and command delegates
void ZelServerCommunicator::onValueAddedServiceStateChange(int32_t state) {
    // Ignored when no video port is configured.
    if (config_.video != nullptr) config_.video->changeResolution(state == 1 ? kResolution720p : kResolution480p);
}

void ZelServerCommunicator::onEmailSettingsWithPeerCID(uint64_t /*peer*/, bool alert, const char * /*address*/) {
    // Only the alert flag is passed on; the peer and the address are not used.
    alarmChangedWithPEmailStatus(alert);
}

void ZelServerCommunicator::onPushSettingWithPeerCID(uint64_t /*peer*/, bool alert) {
    alarmChangedWithPushStatus(alert);
}

// ---------------------------------------------------------------- record and motion settings
void ZelServerCommunicator::onScheduledRecordSettingUpdate(const std::vector<KivTimeRecordSetting> &settings,
                                                           uint64_t /*camera*/) {
    // The padding is default-constructed. shown always has at least two entries, so [1] is valid
    // even for an empty list.
    const auto shown = WindowSchedules(settings, KivTimeRecordSetting());
    updateRecordTime(0, ToInt(shown[0].schedule.startPoint), ToInt(shown[0].schedule.endPoint),
                     ToInt(shown[1].schedule.startPoint), ToInt(shown[1].schedule.endPoint));
}

void ZelServerCommunicator::onMotionDetectSettingUpdate(const std::vector<KivMotionDetectSetting> &settings,
                                                        uint64_t /*camera*/) {
    // A missing second entry is shown with sensitivity 1.
    KivMotionDetectSetting padding;
    padding.sensitive = 1;
    const auto shown = WindowSchedules(settings, padding);
    updateMotionTime(0, static_cast<uint8_t>(shown[0].sensitive), ToInt(shown[0].schedule.startPoint),
                     ToInt(shown[0].schedule.endPoint), static_cast<uint8_t>(shown[1].sensitive),
                     ToInt(shown[1].schedule.startPoint), ToInt(shown[1].schedule.endPoint));
}

// ---------------------------------------------------------------- live encoder requests
void ZelServerCommunicator::onKeyFrameRequiredForCamera(uint64_t /*camera*/, uint64_t /*stream*/) {
    // Camera and stream are ignored: the single encoder from the video port serves every request.
    if (Encoder *e = getEncoder()) e->forceEncodeIDRFrame();
}

void ZelServerCommunicator::onAdjustVideoBitrate(uint64_t bitRate, uint64_t frameRate, uint64_t imageQuality,
                                                 uint64_t iFrameInterval, uint64_t /*camera*/, uint64_t /*stream*/) {
    if (Encoder *e = getEncoder())
        e->AdjustEncoderParamFramerate(ToInt(frameRate), ToInt(bitRate), ToInt(iFrameInterval), ToInt(imageQuality));
}

bool ZelServerCommunicator::onGetYUV420Frame(std::vector<uint8_t> *frame, uint64_t /*camera*/, uint64_t /*stream*/) {
    Encoder *e = getEncoder();
    int32_t width = 0, height = 0;
    // The frame size is discarded. False is returned when there is no output vector or no encoder.
    return frame != nullptr && e != nullptr && e->GetOneFrameToDetectWithFrameData(*frame, &width, &height);
}

void ZelServerCommunicator::onGetJpegFrame(uint8_t **frame, uint64_t *length, int32_t jpegType, uint64_t /*camera*/,
                                           uint64_t /*stream*/) {
    if (frame == nullptr || length == nullptr) return;
    using SnapFun = uint32_t (*)(stru_JPEG_SNAP_CTX *, const uint8_t *, uint32_t *, uint8_t **, uint32_t, uint32_t);
    // Types 0, 1 and 2 pick full, half or thumbnail encoding. Any other type still fetches a
    // frame, then returns with no output.
    SnapFun snap = jpegType == 0 ? Jpeg_SnapEncodeFull
                   : jpegType == 1 ? Jpeg_SnapEncodeHalf
                   : jpegType == 2 ? Jpeg_SnapEncodeThumb
                                   : nullptr;
    // Each SDK thread copies the frame into its own buffer.
    thread_local std::vector<uint8_t> picture;
    int32_t width = 0, height = 0;
    Encoder *e = getEncoder();
    if (e == nullptr || !e->GetOneFrameToPictureWithFrameData(picture, &width, &height)) {
        SysLog_Write("get YUV Frame Error");
        return;
    }
    if (snap == nullptr) return;
    uint8_t *jpeg = nullptr;
    uint32_t jpegLen = 0;
    // The JPEG context is read atomically; each call uses whatever context is current.
    const uint32_t rc = snap(jpegHandle_.load(), picture.data(), &jpegLen, &jpeg, static_cast<uint32_t>(width),
                             static_cast<uint32_t>(height));
    // On any failure *frame and *length stay as they were. A length above INT32_MAX is refused as
    // well.
    if (rc != 0 || jpeg == nullptr || jpegLen == 0 || jpegLen > static_cast<uint32_t>(INT32_MAX)) {
        SysLog_Write("snapshot type %d of a %dx%d frame failed [%u]", jpegType, width, height, rc);
        return;
    }
    *frame = jpeg;
    *length = static_cast<uint64_t>(jpegLen);
}

// ---------------------------------------------------------------- collect flags
void ZelServerCommunicator::applyVideoFlag(int32_t flag) {
    // Runs under collectMu_. Without an encoder, only the caller's stored flag remains, and
    // captureStarted applies it later.
    Encoder *e = getEncoder();
    SysLog_Write("video collect flag[%d]: live encoder %s%s", flag, flag == 1 ? "start" : "stop",
                 e == nullptr ? " (no encoder yet: remembered)" : "");
    if (e == nullptr) return;
    if (flag == 1)
        e->start();
    else
        e->stop();
}

// Same pattern as applyVideoFlag, for the raw-frame output.
void ZelServerCommunicator::applyRawFlag(int32_t flag) {
    Encoder *e = getEncoder();
    SysLog_Write("raw video collect flag[%d]: raw output %s%s", flag, flag == 1 ? "start" : "stop",
                 e == nullptr ? " (no encoder yet: remembered)" : "");
    if (e == nullptr) return;
    if (flag == 1)
        e->startGetRawVideo();
    else
        e->stopGetRawVideo();
}

void ZelServerCommunicator::applyAudioFlag(int32_t flag) {
    // Called under collectMu_, like the video and raw flags.
    AudioStreamer &audio = audioStreamer();
    SysLog_Write("audio collect flag[%d]: AAC output %s", flag, flag == 1 ? "start" : "stop");
    // A streamer that is not running ignores this; captureStarted repeats it.
    if (flag == 1)
        audio.startRecord();
    else
        audio.stopRecord();
}

void ZelServerCommunicator::onVideoCollectFlagNotify(int32_t flag, uint64_t /*camera*/, uint64_t /*stream*/) {
    // Storing and applying under one lock keeps captureStarted from replaying a flag that is being
    // changed at the same moment.
    std::lock_guard<std::mutex> lock(collectMu_);
    videoFlag_ = flag;
    applyVideoFlag(flag);
}

void ZelServerCommunicator::onRawVideoCollectFlagNotify(int32_t flag, uint64_t /*camera*/, uint64_t /*stream*/) {
    std::lock_guard<std::mutex> lock(collectMu_);
    rawFlag_ = flag;
    applyRawFlag(flag);
}

void ZelServerCommunicator::onAudioCollectFlagNotify(int32_t flag, uint64_t /*mic*/) {
    std::lock_guard<std::mutex> lock(collectMu_);
    audioFlag_ = flag;
    applyAudioFlag(flag);
}

void ZelServerCommunicator::captureStarted() {
    // Only flags equal to 1 are replayed; a stop needs no replay.
    std::lock_guard<std::mutex> lock(collectMu_);
    if (videoFlag_ == 1) applyVideoFlag(1);
    if (rawFlag_ == 1) applyRawFlag(1);
    if (audioFlag_ == 1) applyAudioFlag(1);
}

// ---------------------------------------------------------------- talk-back
int32_t ZelServerCommunicator::talkbackLawOf(uint64_t peer) {
    // The cache lookup is linear under talkMu_. A miss asks the receive property, and failure
    // falls back to mu-law. That fallback is cached too, until onRevStreamStatus clears the peer.
    std::lock_guard<std::mutex> lock(talkMu_);
    for (const auto &entry : talkbackLaw_)
        if (entry.first == peer) return entry.second;
    stKIV_STREAMER_MEDIA_AVDESC desc{};
    int32_t law = kSdkAudioMuLaw;
    if (kivStreamer_->streamerMedia().getRevProperty(&desc, peer) == 0)
        law = static_cast<int32_t>(Kiv_AudioTypeToSdk(static_cast<uint64_t>(desc.audioType)));
    else
        SysLog_Write("talk-back of cid[%llu]: no stream description, played as mu-law",
                     static_cast<unsigned long long>(peer));
    // Eviction is by insertion order: with 16 peers kept, a 17th new peer removes the one added
    // first, however recently that one was used.
    if (talkbackLaw_.size() >= kTalkbackPeersKept) talkbackLaw_.erase(talkbackLaw_.begin());
    talkbackLaw_.emplace_back(peer, law);
    return law;
}

void ZelServerCommunicator::onRevStreamDataToPlay(const uint8_t *data, uint64_t length, int32_t /*type*/,
                                                  uint64_t peer) {
    // Null, empty and over-32-bit buffers are dropped before the length is narrowed.
    if (data == nullptr || length == 0 || length > UINT32_MAX) return;
    AudioStreamer &audio = audioStreamer();
    // The law is set before every buffer, since consecutive buffers can come from different peers.
    audio.setTalkbackAudioType(talkbackLawOf(peer));
    audio.recvG711AudioBuffer(data, static_cast<uint32_t>(length));
}

int64_t ZelServerCommunicator::onRevStreamStatus(uint64_t peer, const char * /*url*/, uint64_t /*status*/) {
    // A new stream of the viewer may use another law: read it again.
    std::lock_guard<std::mutex> lock(talkMu_);
    // Removes every cached entry of this peer with erase-remove. The status and url are not
    // examined, and 0 is returned in every case.
    talkbackLaw_.erase(std::remove_if(talkbackLaw_.begin(), talkbackLaw_.end(),
                                      [peer](const auto &entry) { return entry.first == peer; }),
                       talkbackLaw_.end());
    return 0;
}

// ---------------------------------------------------------------- on-demand encoders
void *ZelServerCommunicator::onVideoEncoderCreateWithWidth(uint64_t width, uint64_t height) {
    // The creator's integer handle travels through the SDK as a pointer-sized value.
    return reinterpret_cast<void *>(static_cast<uintptr_t>(encoderCreator_->createEncoderWithWidth(width, height)));
}

int64_t ZelServerCommunicator::onVideoEncodeFrameWithHandle(void *handle, bool *needIFrame,
                                                            const uint8_t *yuv420Frame, uint64_t timeStamp,
                                                            uint8_t **h264Frame, uint64_t *h264FrameLen) {
    const auto h = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle));
    // A quality change asks the encoders once to re-read the live rates.
    if (encoderNeedAdjustParam_.exchange(false)) encoderCreator_->adjustEncoderParamWithHandle(h);
    // The creator takes a flag byte that it may change; it is converted back to bool afterwards.
    uint8_t flag = needIFrame != nullptr && *needIFrame ? 1 : 0;
    const int64_t rc = encoderCreator_->encodeOneFrameWithHandle(h, &flag, yuv420Frame, timeStamp, h264Frame,
                                                                 h264FrameLen);
    if (needIFrame != nullptr) *needIFrame = flag != 0;
    return rc;
}

int64_t ZelServerCommunicator::onVideoEncoderCloseWithHandle(void *handle) {
    // The void* handle is turned back into the creator's integer before closing.
    return encoderCreator_->closeEncoderWithHandle(static_cast<uint64_t>(reinterpret_cast<uintptr_t>(handle)));
}
