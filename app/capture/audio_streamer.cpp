// AudioStreamer and ZelAudioManager: see audio_streamer.h for the threads
// and locks.
#include "audio_streamer.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "app_settings.h"
#include "capture_log.h"
#include "fuzz/talkback_fuzz.h"
#include "g711.h"

namespace {

constexpr int32_t kAudioTypeG711A = 40201;  // the SDK's A-law type code
constexpr uint32_t kSendLogEvery = 600;     // frames between "sending" lines
constexpr uint32_t kRenderLogEvery = 1000;  // render calls between "render" lines
// Bytes of one encoder frame: kAacFrameSamples samples of kAudioBytesPerFrame bytes each. The
// queue hands the encoder exactly this much at a time.
constexpr uint32_t kFrameBytes = kAacFrameSamples * kAudioBytesPerFrame;

// Position of a rate in the MPEG-4 sampling-frequency table; 13 when absent.
int SampleRateIndex(uint32_t rate) {
    static constexpr uint32_t kRates[] = {96000, 88200, 64000, 48000, 44100, 32000, 24000,
                                          22050, 16000, 12000, 11025, 8000,  7350};
    // A linear search over the 13 table entries. 44100 is found at index 4, which initADTS puts
    // into the header.
    for (int i = 0; i < 13; ++i)
        if (kRates[i] == rate) return i;
    return 13;
}

// The tick of the SDK's frames: monotonic milliseconds since first use.
uint32_t MonotonicTick() {
    // The first call fixes the origin, so the first tick returned is about 0 and later ticks count
    // from that call.
    static const auto start = std::chrono::steady_clock::now();
    return static_cast<uint32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count());
}

// These counters are shared by every streamer and only thin the log. They order no other data, so
// relaxed increments are used.
std::atomic<uint32_t> g_sendCount{0};
std::atomic<uint32_t> g_renderCount{0};
std::mutex g_playbackLock;  // one for all streamers, as the speaker is one

// Spells a four-character code with the most significant byte first, for the log;
// AudioFourCC("aenc") comes back as "aenc".
std::string FourCC(uint32_t v) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (24 - 8 * i));
    return s;
}

}  // namespace

// ---- encode path ---------------------------------------------------------

bool AudioAacPath::open(std::string *why) {
    // The encoder opens first. The packet size is read from it, and the queue and header are reset
    // only once it is usable, so a failed open leaves the queue as it was.
    if (!encoder_.open(kAacBitRate, why)) return false;
    maxOutputPacketSize_ = encoder_.maxPacketSize();
    clearQueue();
    initADTS();
    return true;
}

void AudioAacPath::close() { encoder_.close(); }

void AudioAacPath::initADTS() {
    constexpr uint32_t kChannels = 1;
    // Bytes 0 and 1 carry the 12-bit sync word and the MPEG-4, no-CRC flags. Byte 2 packs profile
    // LC (the 0x40), the rate index shifted left two bits and the channel count's top bit; at
    // 44100 that is 0x40 + 4*4 + 0 = 0x50.
    aacOutBuf_[0] = 0xFF;
    aacOutBuf_[1] = 0xF1;  // MPEG-4, layer 0, no CRC
    aacOutBuf_[2] = static_cast<uint8_t>(0x40 + SampleRateIndex(kAudioRate) * 4 + kChannels / 4);
    // Byte 3's top two bits are the channel count's low bits, 1 * 64 = 0x40. The length in bytes 3
    // to 5 is filled per packet by setAACHeaderLength, and 0x1F/0xFC set the buffer-fullness bits
    // to all ones.
    aacOutBuf_[3] = static_cast<uint8_t>(kChannels * 64);
    aacOutBuf_[4] = 0;
    aacOutBuf_[5] = 0x1F;
    aacOutBuf_[6] = 0xFC;
}

void AudioAacPath::setAACHeaderLength(int32_t length) {
    constexpr uint32_t kChannels = 1;
    uint32_t l = static_cast<uint32_t>(length);
    // The 13-bit length is split over three bytes: its top 2 bits go to byte 3's low bits, bits
    // 10..3 to byte 4 (the uint8_t cast drops the rest) and its low 3 bits to the top of byte 5,
    // above the 0x1F fullness bits. For 371: byte 3 = 64, byte 4 = 46 (0x2E), byte 5 = (371*32 +
    // 31) mod 256 = 127 (0x7F).
    aacOutBuf_[3] = static_cast<uint8_t>(kChannels * 64 + l / 2048);
    aacOutBuf_[4] = static_cast<uint8_t>(l / 8);
    aacOutBuf_[5] = static_cast<uint8_t>(l * 32 + 31);
}

bool AudioAacPath::queuePcm(const float *samples, uint32_t frames) {
    uint32_t bytes = frames * kAudioBytesPerFrame;
    std::lock_guard<std::mutex> lock(queueLock_);
    // All or nothing: a callback's samples are never split. When the queue is full the whole
    // callback is dropped and the earlier data stays whole.
    if (needEncoderPCMData_ + bytes > kMicQueueBytes) return false;
    memcpy(needEncoderPCMBuf_ + needEncoderPCMData_, samples, bytes);
    needEncoderPCMData_ += static_cast<int32_t>(bytes);
    return true;
}

bool AudioAacPath::hasFrame() {
    std::lock_guard<std::mutex> lock(queueLock_);
    return needEncoderPCMData_ >= static_cast<int32_t>(kFrameBytes);
}

void AudioAacPath::clearQueue() {
    std::lock_guard<std::mutex> lock(queueLock_);
    needEncoderPCMData_ = 0;
}

int AudioAacPath::encodePending(AudioStreamSink *sink, uint32_t (*tick)()) {
    int sent = 0;
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(queueLock_);
            // Only the copy out of the queue is done under the lock. The remaining bytes move to
            // the front, so the next frame always starts at offset 0 and the input callback can
            // keep queuing while this frame encodes.
            if (needEncoderPCMData_ < static_cast<int32_t>(kFrameBytes)) break;
            memcpy(encodingPCMBuf_, needEncoderPCMBuf_, kFrameBytes);
            needEncoderPCMData_ -= kFrameBytes;
            memmove(needEncoderPCMBuf_, needEncoderPCMBuf_ + kFrameBytes, needEncoderPCMData_);
        }
        // The encoder reads from encodingPCMBuf_, not from the queue, so the queue may change
        // meanwhile.
        if (!encoder_.send(reinterpret_cast<const float *>(encodingPCMBuf_))) return -1;
        int size;
        // Each packet is received just after the 7 header bytes reserved at the start of
        // aacOutBuf_, so header and payload reach the sink as one contiguous frame. A frame may
        // yield no packet or several, and 0 ends this loop.
        while ((size = encoder_.receive(aacOutBuf_ + kAdtsBytes, kAacOutBytes - kAdtsBytes)) > 0) {
            const int32_t frameLen = size + static_cast<int32_t>(kAdtsBytes);
            setAACHeaderLength(frameLen);
            if (sink != nullptr) sink->sendAudioStream(aacOutBuf_, frameLen, tick(), 0);
            // One counter serves all paths, so the line is logged on the 1st, 601st, 1201st...
            // packet sent.
            if (g_sendCount.fetch_add(1, std::memory_order_relaxed) % kSendLogEvery == 0)
                CaptureLog(1, "audio streamer is sending audio data to sdk");
            ++sent;
        }
        // A negative receive result is an encoder error. Packets already sent in this call stay
        // sent.
        if (size < 0) return -1;
    }
    return sent;
}

// ---- streamer ------------------------------------------------------------

AudioStreamer::AudioStreamer(const AudioDeviceConfig &config)
    : config_(config), tick_(MonotonicTick), talkbackType_(40202) {}

AudioStreamer::~AudioStreamer() {
    // Parts are released through the queue and the encode thread is joined first; only then is the
    // queue stopped.
    stop();
    queue_.stopAndDrain();
    CaptureLog(1, "AudioStreamer dealloc invoked!!");
}

void AudioStreamer::setDeviceConfig(const AudioDeviceConfig &config) {
    // Set on the queue and waited for, so config_ cannot change while startOnQueue reads it to
    // open the device.
    queue_.sync([&] { config_ = config; });
}

void AudioStreamer::setStartedHandler(std::function<void()> handler) {
    // The handler is likewise only replaced on the queue, where startOnQueue calls it.
    queue_.sync([&] { started_ = std::move(handler); });
}

void AudioStreamer::start() {
    // A running streamer is stopped synchronously first, leaving status 2, which startOnQueue
    // accepts. The start itself is queued and returns before the device opens; flush waits for it.
    stop();
    queue_.async([this] { startOnQueue(); });
}

void AudioStreamer::stop() {
    queue_.sync([this] { stopOnQueue(); });
}

void AudioStreamer::startRecord() {
    queue_.async([this] {
        // Record changes take effect only while running (status 1) and are otherwise ignored; the
        // started handler is where a flag that came meanwhile gets applied.
        if (audioStatus() == 1) isRecording_.store(true, std::memory_order_release);
    });
}

void AudioStreamer::stopRecord() {
    queue_.async([this] {
        if (audioStatus() == 1) isRecording_.store(false, std::memory_order_release);
    });
}

void AudioStreamer::releaseParts() {
    // Teardown order: the device stops first so no callback queues microphone PCM or reads the
    // ring; then the encode thread is told to stop, woken and joined before its encoder closes. On
    // start failures where the thread never ran, joinable() is false and the join is skipped.
    if (device_) device_->stop();
    device_.reset();
    {
        std::lock_guard<std::mutex> lock(encodeLock_);
        encodeStop_ = true;
    }
    encodeWake_.notify_one();
    if (encodeThread_.joinable()) encodeThread_.join();
    aac_->close();
    // Closing the resampler under the talk-back lock waits out a recvG711AudioBuffer in progress.
    // Later talk-back finds it closed and drops its data.
    std::lock_guard<std::mutex> lock(talkLock_);
    resampler_.close();
}

void AudioStreamer::startOnQueue() {
    const int32_t status = audioStatus();
    // Only an initialised (0) or stopped (2) streamer starts.
    if (status != 0 && status != 2) {
        CaptureLog(3, "audioStatus error ,Audio start must be after INITIALIZED or STOPPED");
        return;
    }
    std::string why;
    device_ = AudioDevice::Open(config_, &why);
    if (!device_) {
        CaptureLog(3, "AudioComponentInstanceNew error");
        return;
    }
    {
        std::lock_guard<std::mutex> lock(talkLock_);
        // The resampler opens before the encoder. If it fails, only the unstarted device needs
        // closing, so releaseParts is not called.
        if (!resampler_.open(&why)) {
            CaptureLog(3, "AudioConverterNew output error [%s] [%d]", why.c_str(), -1);
            device_.reset();
            return;
        }
    }
    if (!aac_->open(&why)) {
        CaptureLog(1, "AudioConverterNew input error [%s] [%d]", why.c_str(), -1);
        releaseParts();
        return;
    }
    {
        // Playback left from a previous run is discarded, under the lock that render callbacks
        // also take.
        std::lock_guard<std::mutex> lock(g_playbackLock);
        avaliabPCMData_ = 0;
        pcmRead_ = 0;
    }
    {
        std::lock_guard<std::mutex> lock(encodeLock_);
        // The flags are reset before the thread starts; otherwise encodeStop_ left by the last
        // stop would end the new thread at once.
        encodeStop_ = false;
        encodePending_ = false;
    }
    encodeThread_ = std::thread([this] {
        pthread_setname_np(pthread_self(), "AudioEncode");
        encodeLoop();
    });
    // The device starts last, after the encoder thread exists, so the first input callback already
    // has a thread to wake.
    if (!device_->start([this](const float *s, uint32_t n) { inputCallback(s, n); },
                        [this](uint8_t *out, uint32_t bytes) { renderCallback(out, bytes); })) {
        CaptureLog(3, "AudioOutputUnitStart error");
        releaseParts();
        return;
    }
    // Running is published only after every part opened. On any failure above the status stays 0
    // or 2, so start can be tried again.
    audioStatus_.store(1, std::memory_order_release);
    CaptureLog(1, "Audio Start");
    if (started_) started_();
}

void AudioStreamer::stopOnQueue() {
    const int32_t status = audioStatus();
    if (status != 1) {
        CaptureLog(2, "try stop Audio play but audiostatus is not running[%d]", status);
        return;
    }
    // The status changes before teardown, so record and interruption tasks queued behind this one
    // see a stopped streamer.
    audioStatus_.store(2, std::memory_order_release);
    releaseParts();
    CaptureLog(1, "Audio Stop");
}

void AudioStreamer::handleBeginInterruption() {
    queue_.async([this] {
        if (audioStatus() != 1) {
            CaptureLog(2, "try stop Audio play but audiostatus is not running[%d]", audioStatus());
            return;
        }
        // An interruption only pauses the device: status stays 1, the encode thread and resampler
        // stay open, and queued microphone PCM is kept.
        device_->stop();
        CaptureLog(1, "handleBeginInterruption succ");
    });
}

void AudioStreamer::handleEndInterruption() {
    queue_.async([this] {
        if (audioStatus() != 1) {
            CaptureLog(2, "try stop Audio play but audiostatus is not running[%d]", audioStatus());
            return;
        }
        // The same callbacks are installed again on the same device object.
        if (device_->start([this](const float *s, uint32_t n) { inputCallback(s, n); },
                           [this](uint8_t *out, uint32_t bytes) { renderCallback(out, bytes); }))
            CaptureLog(1, "handleEndInterruption succ");
        else
            CaptureLog(3, "AudioOutputUnitStart error");
    });
}

void AudioStreamer::inputCallback(const float *samples, uint32_t frames) {
    // This runs on the device's I/O thread. It only copies into the queue and signals, so it never
    // waits on encoding.
    if (!isRecording()) return;
    if (!aac_->queuePcm(samples, frames)) return;
    // The encoder is woken only once a whole frame is queued; smaller callbacks just accumulate.
    if (!aac_->hasFrame()) return;
    {
        std::lock_guard<std::mutex> lock(encodeLock_);
        encodePending_ = true;
    }
    encodeWake_.notify_one();
}

void AudioStreamer::encodeLoop() {
    for (;;) {
        {
            std::unique_lock<std::mutex> lock(encodeLock_);
            // Stop wins over pending work, so frames still queued at stop are not encoded. Pending
            // is cleared before encoding, so a wake that comes during encoding brings one more
            // pass instead of being lost.
            encodeWake_.wait(lock, [this] { return encodeStop_ || encodePending_; });
            if (encodeStop_) return;
            encodePending_ = false;
        }
        // sink_ and tick_ are read on each pass, so setSink and setTickSource take effect on the
        // next wake.
        if (aac_->encodePending(sink_.load(), tick_.load()) < 0) CaptureLog(3, "AudioConverterFillComplexBuffer error");
    }
}

void AudioStreamer::appendPlayback(const float *samples, uint32_t count) {
    const uint32_t bytes = count * sizeof(float);
    std::lock_guard<std::mutex> lock(g_playbackLock);
    // Talk-back that does not fit is dropped whole, so the ring never holds part of a converted
    // piece.
    if (avaliabPCMData_ + bytes > kPlaybackBytes) return;  // dropped whole
    // The write position is the read position plus the bytes held. With pcmRead_ 1023000 and 500
    // bytes held, write is 1023500; 800 new bytes then go 500 to the end and 300 to the start. The
    // second memcpy copies zero bytes when there is no wrap.
    uint32_t write = (pcmRead_ + avaliabPCMData_) % kPlaybackBytes;
    const auto *src = reinterpret_cast<const uint8_t *>(samples);
    uint32_t first = std::min(bytes, kPlaybackBytes - write);
    memcpy(pcmBuf_.data() + write, src, first);
    memcpy(pcmBuf_.data(), src + first, bytes - first);
    avaliabPCMData_ += static_cast<int32_t>(bytes);
}

void AudioStreamer::renderCallback(uint8_t *out, uint32_t bytes) {
    std::lock_guard<std::mutex> lock(g_playbackLock);
    // fetch_add runs only when data is waiting, so the log line marks every 1000th render that
    // actually played talk-back.
    if (avaliabPCMData_ > 0 && g_renderCount.fetch_add(1, std::memory_order_relaxed) % kRenderLogEvery == 0)
        CaptureLog(1, "audio streamer render the audio data from sdk");
    // The callback always fills all requested bytes: up to take bytes from the ring, split at the
    // wrap as in appendPlayback, then zeros.
    const uint32_t take = std::min<uint32_t>(bytes, static_cast<uint32_t>(avaliabPCMData_));
    uint32_t first = std::min(take, kPlaybackBytes - pcmRead_);
    memcpy(out, pcmBuf_.data() + pcmRead_, first);
    memcpy(out + first, pcmBuf_.data(), take - first);
    memset(out + take, 0, bytes - take);  // silence for what is missing
    pcmRead_ = (pcmRead_ + take) % kPlaybackBytes;
    avaliabPCMData_ -= static_cast<int32_t>(take);
    // An empty ring restarts at offset 0, so the next append is copied in one piece.
    if (avaliabPCMData_ == 0) pcmRead_ = 0;
}

int32_t AudioStreamer::playbackBytes() {
    std::lock_guard<std::mutex> lock(g_playbackLock);
    return avaliabPCMData_;
}

void AudioStreamer::recvG711AudioBuffer(const uint8_t *buf, uint32_t size) {
    if (buf == nullptr || size == 0) return;
    if (size > kTalkbackMaxBytes) {
        CaptureLog(2, "talk-back buffer of %u bytes refused (at most %u)", size, kTalkbackMaxBytes);
        return;
    }
    // The law is read once per call, before the lock, so a type change applies from the next
    // buffer.
    const bool aLaw = talkbackType_.load() == kAudioTypeG711A;
    std::lock_guard<std::mutex> lock(talkLock_);
    if (!resampler_.isOpen()) return;  // not running: talk-back is dropped
    // The decode buffer grows once to one piece of int16_t samples and is then reused, so later
    // calls do not allocate.
    if (convertG711toPCMBuf_.size() < kTalkbackPieceBytes) convertG711toPCMBuf_.resize(kTalkbackPieceBytes);
    // Input is decoded and resampled one piece at a time, with each G.711 byte becoming one linear
    // sample; 25000 bytes go as 10240, 10240 and 4480.
    for (uint32_t off = 0; off < size; off += kTalkbackPieceBytes) {
        const uint32_t n = std::min(kTalkbackPieceBytes, size - off);
        for (uint32_t i = 0; i < n; ++i)
            convertG711toPCMBuf_[i] = aLaw ? G711_ALawToLinear(buf[off + i]) : G711_ULawToLinear(buf[off + i]);
        // produced counts floats, at most pcmConversationBuf_'s size, and that many floats go to
        // the ring.
        const int produced = resampler_.convert(convertG711toPCMBuf_.data(), static_cast<int>(n),
                                                pcmConversationBuf_.data(),
                                                static_cast<int>(pcmConversationBuf_.size()));
        // A resampler error drops the rest of the buffer. Pieces already appended stay queued for
        // playback.
        if (produced < 0) return;
        appendPlayback(pcmConversationBuf_.data(), static_cast<uint32_t>(produced));
    }
}

const AudioClassDescription *AudioStreamer::getAudioClassDescriptionWithType(uint32_t type, uint32_t manufacturer) {
    // The result points to this function-local static, so every streamer shares it and a later
    // match overwrites what an earlier call returned.
    static AudioClassDescription found;
    const AudioClassDescription *answer = nullptr;
    void *it = nullptr;
    const AVCodec *codec;
    while ((codec = av_codec_iterate(&it)) != nullptr) {
        // Only libavcodec AAC encoders are listed. Each is described as type "aenc", subtype "aac
        // " and, as manufacturer, the first four characters of its name padded with spaces; "aac"
        // becomes "aac ".
        if (!av_codec_is_encoder(codec) || codec->id != AV_CODEC_ID_AAC) continue;
        char manu[5] = "    ";
        for (int i = 0; i < 4 && codec->name[i]; ++i) manu[i] = codec->name[i];
        AudioClassDescription d{AudioFourCC("aenc"), AudioFourCC("aac "), AudioFourCC(manu)};
        CaptureLog(1, "type[%s] subtype[%s] smanu[%s]", FourCC(d.mType).c_str(), FourCC(d.mSubType).c_str(),
                   FourCC(d.mManufacturer).c_str());
        // Every candidate is logged, but only the first that matches both subtype and manufacturer
        // is kept. If none matches, the result is null.
        if (answer == nullptr && d.mSubType == type && d.mManufacturer == manufacturer) {
            found = d;
            answer = &found;
        }
    }
    return answer;
}

void AudioStreamer::getAudioParamWithProfileLevel(int32_t *profile, int32_t *sample, int32_t *channel) {
    // Fixed values whatever the streamer's state; null outputs are skipped.
    if (profile) *profile = 1;
    if (sample) *sample = 44100;
    if (channel) *channel = 1;
}

// ---- manager -------------------------------------------------------------

ZelAudioManager &ZelAudioManager::shareManager() {
    // Built once, on first call, as a function-local static; at exit its destructor stops the
    // streamer.
    static ZelAudioManager manager;
    return manager;
}

AudioDeviceConfig ZelAudioManager::deviceConfigFromSettings(const AppSettings &settings) {
    AudioDeviceConfig config;
    if (settings.audio.empty() || settings.audio == "auto")
        config.device = "auto";
    else if (settings.audio == "null" || settings.audio == "silent")
        config.device = "null";
    else
        config.device = settings.audio;
    config.sinkWav = settings.speakerWav;
    return config;
}

// The streamer gets a default AudioDeviceConfig; the result of deviceConfigFromSettings is not
// applied here.
ZelAudioManager::ZelAudioManager() : _audioStreamer(std::make_unique<AudioStreamer>()) {}

ZelAudioManager::~ZelAudioManager() { stop(); }

void ZelAudioManager::start() { _audioStreamer->start(); }

void ZelAudioManager::stop() { _audioStreamer->stop(); }

// ---- fuzz entry ----

namespace {

// The one streamer the entry feeds: started once on the null device
// (real-time paced, its speaker discarding), stopped at exit.
AudioStreamer *TalkbackStreamer() {
    // Built once on first use. Start is queued, and flush waits for it so audioStatus is settled
    // before the first input is checked. The streamer is not deleted; the atexit handler only
    // stops it.
    static AudioStreamer *streamer = [] {
        AudioDeviceConfig config;
        config.device = "null";
        auto *s = new AudioStreamer(config);
        s->start();
        s->flush();
        std::atexit([] { TalkbackStreamer()->stop(); });
        return s;
    }();
    return streamer;
}

}  // namespace

int32_t Audio_Talkback_FuzzOne(const uint8_t *pucData, size_t size) {
    // Null with a nonzero length is bad input. An empty input, or a streamer that failed to start,
    // returns 0 without work.
    if (pucData == nullptr && size != 0) return -1;
    AudioStreamer *s = TalkbackStreamer();
    if (size == 0 || s->audioStatus() != 1) return 0;
    // First byte: the stream's law; the rest: what the viewer sent.
    s->setTalkbackAudioType((pucData[0] & 1) != 0 ? kAudioTypeG711A : 40202);
    // The length after the law byte, clamped to 32 bits. Anything above kTalkbackMaxBytes is
    // refused by recvG711AudioBuffer and must leave the ring empty, which the check below tests.
    const auto n = static_cast<uint32_t>(std::min<size_t>(size - 1, UINT32_MAX));
    s->recvG711AudioBuffer(pucData + 1, n);
    // The speaker's side until the ring is empty (the device's thread takes
    // its part too): every sample a finite value in range. A refused buffer
    // leaves nothing behind.
    int32_t left = s->playbackBytes();
    // The ring's count is checked to lie in 0..kPlaybackBytes and to be a whole number of frames.
    if (left < 0 || static_cast<uint32_t>(left) > AudioStreamer::kPlaybackBytes ||
        static_cast<uint32_t>(left) % kAudioBytesPerFrame != 0 || (n > AudioStreamer::kTalkbackMaxBytes && left != 0)) {
        return -1;
    }
    const bool taken = left > 0;
    float out[1024];
    // Each render asks for 4096 bytes (1024 floats), so a full 1024000-byte ring drains in 250
    // renders. Rounds are capped at 252 (0 through 1024000 / 4096 + 1).
    for (uint32_t round = 0; left > 0 && round <= AudioStreamer::kPlaybackBytes / sizeof(out) + 1; ++round) {
        s->renderCallback(reinterpret_cast<uint8_t *>(out), sizeof(out));
        for (float v : out) {
            // The zero fill is checked too; any NaN, infinity or value beyond ±2 fails the run.
            if (!std::isfinite(v) || v > 2.0f || v < -2.0f) return -1;
        }
        left = s->playbackBytes();
    }
    // Returns 1 when talk-back reached the ring and fully drained, 0 when nothing was queued, and
    // -1 when bytes remain after the cap.
    return left == 0 ? (taken ? 1 : 0) : -1;
}
