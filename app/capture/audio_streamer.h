// The application's sound: microphone to AAC-LC with ADTS headers for the
// SDK's audio stream cache, and viewers' G.711 talk-back to the speaker.
//
// Threads and locks.
//  - "AudioStreamer" (serial queue): start, stop (synchronous for the
//    caller), record-flag changes, interruptions.
//  - The device's I/O thread: the input callback only queues microphone PCM
//    (a short lock, no allocation) and wakes the encoder; the render
//    callback drains the playback ring under the playback lock. Neither
//    allocates nor waits on encoding.
//  - "AudioEncode" (one per running streamer): takes 1024 samples at a time
//    from the microphone queue (lock held only for the copy), encodes them
//    without a lock and sends each packet with its ADTS header.
//  - Talk-back (recvG711AudioBuffer) runs on its caller's thread; it and
//    stop share the talk-back lock, so the resampler is never used while
//    stop disposes of it and talk-back after stop is dropped. The playback
//    lock is taken inside it, never the other way round.
// Buffers are fixed members; only the talk-back decode buffer grows, on
// the talk-back thread.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "aac_encoder.h"
#include "audio_device.h"
#include "dispatch_queue.h"

// Where the AAC frames go (the server communicator writes them into the
// SDK's audio stream cache).
class AudioStreamSink {
public:
    virtual ~AudioStreamSink() = default;
    virtual void sendAudioStream(const uint8_t *buf, int32_t bufLen, uint32_t timeStamp, int32_t micId) = 0;
};

// An encoder as the platform lists it: type, subtype (the format) and
// manufacturer, each a four-character code.
struct AudioClassDescription {
    uint32_t mType;
    uint32_t mSubType;
    uint32_t mManufacturer;
};

constexpr uint32_t AudioFourCC(const char (&s)[5]) {
    return (static_cast<uint32_t>(static_cast<uint8_t>(s[0])) << 24) | (static_cast<uint8_t>(s[1]) << 16) |
           (static_cast<uint8_t>(s[2]) << 8) | static_cast<uint8_t>(s[3]);
}

// The microphone's encode path: PCM queue, AAC encoder and ADTS header.
// The streamer runs it on its encode thread; the benchmark drives it
// directly.
class AudioAacPath {
public:
    static constexpr uint32_t kMicQueueBytes = 102400;
    static constexpr uint32_t kAacOutBytes = 5120;
    static constexpr uint32_t kAdtsBytes = 7;

    bool open(std::string *why);
    void close();
    // The fixed header bytes for 44.1 kHz mono AAC-LC.
    void initADTS();
    // Bytes 3 to 5 for a frame of `length` bytes, header included.
    void setAACHeaderLength(int32_t length);
    const uint8_t *adts() const { return aacOutBuf_; }
    uint32_t maxOutputPacketSize() const { return maxOutputPacketSize_; }

    // Queues microphone samples; dropped whole when they do not fit.
    // Returns false when dropped.
    bool queuePcm(const float *samples, uint32_t frames);
    bool hasFrame();
    // Encodes every whole frame queued and sends each packet to the sink
    // with the tick. Returns the packets sent, -1 on an encoder failure.
    int encodePending(AudioStreamSink *sink, uint32_t (*tick)());
    void clearQueue();

private:
    AacEncoder encoder_;
    uint32_t maxOutputPacketSize_ = 0;
    std::mutex queueLock_;
    uint8_t needEncoderPCMBuf_[kMicQueueBytes];
    int32_t needEncoderPCMData_ = 0;
    uint8_t encodingPCMBuf_[kAacFrameSamples * kAudioBytesPerFrame];
    uint8_t aacOutBuf_[kAacOutBytes] = {};
};

class AudioStreamer {
public:
    static constexpr uint32_t kPlaybackBytes = 1024000;
    static constexpr uint32_t kConversionBytes = 245760;
    static constexpr uint32_t kTalkbackPieceBytes = 10240;  // converted at most this much at a time
    static constexpr uint32_t kTalkbackMaxBytes = 65536;    // more in one call is refused

    explicit AudioStreamer(const AudioDeviceConfig &config = {});
    ~AudioStreamer();
    AudioStreamer(const AudioStreamer &) = delete;
    AudioStreamer &operator=(const AudioStreamer &) = delete;

    // Wiring by the owner, before start.
    void setSink(AudioStreamSink *sink) { sink_.store(sink); }
    void setTickSource(uint32_t (*tick)()) { tick_.store(tick); }
    void setDeviceConfig(const AudioDeviceConfig &config);
    // The talk-back stream's audio type: 40201 A-law, anything else µ-law.
    void setTalkbackAudioType(int32_t type) { talkbackType_.store(type); }
    // Called on the streamer's queue after each successful start (the owner
    // applies the record flag that came while it was not running); null:
    // nobody. Waits for a start in progress.
    void setStartedHandler(std::function<void()> handler);

    void start();
    void stop();
    void startRecord();
    void stopRecord();
    void recvG711AudioBuffer(const uint8_t *buf, uint32_t size);
    void handleBeginInterruption();
    void handleEndInterruption();
    const AudioClassDescription *getAudioClassDescriptionWithType(uint32_t type, uint32_t manufacturer);
    void getAudioParamWithProfileLevel(int32_t *profile, int32_t *sample, int32_t *channel);

    // Waits until every call queued before it has run (start is queued).
    void flush() { queue_.sync([] {}); }
    // 0 initialised, 1 running, 2 stopped.
    int32_t audioStatus() const { return audioStatus_.load(std::memory_order_acquire); }
    bool isRecording() const { return isRecording_.load(std::memory_order_acquire); }
    // Bytes waiting in the playback ring.
    int32_t playbackBytes();
    // The device's callbacks (public for tests that drive them directly).
    void inputCallback(const float *samples, uint32_t frames);
    void renderCallback(uint8_t *out, uint32_t bytes);

private:
    void startOnQueue();
    void stopOnQueue();
    void releaseParts();
    void encodeLoop();
    void appendPlayback(const float *samples, uint32_t count);

    DispatchQueue queue_{"AudioStreamer"};
    AudioDeviceConfig config_;
    std::unique_ptr<AudioDevice> device_;
    std::atomic<AudioStreamSink *> sink_{nullptr};
    std::atomic<uint32_t (*)()> tick_;
    std::atomic<int32_t> audioStatus_{0};
    std::atomic<bool> isRecording_{false};
    std::atomic<int32_t> talkbackType_;
    std::function<void()> started_;  // on the queue only

    // Microphone side.
    std::unique_ptr<AudioAacPath> aac_ = std::make_unique<AudioAacPath>();
    std::thread encodeThread_;
    std::mutex encodeLock_;
    std::condition_variable encodeWake_;
    bool encodeStop_ = false;
    bool encodePending_ = false;

    // Talk-back side, under talkLock_.
    std::mutex talkLock_;
    TalkbackResampler resampler_;
    std::vector<int16_t> convertG711toPCMBuf_;
    std::vector<float> pcmConversationBuf_ = std::vector<float>(kConversionBytes / sizeof(float));

    // Playback ring, under the playback lock shared by all streamers.
    std::vector<uint8_t> pcmBuf_ = std::vector<uint8_t>(kPlaybackBytes);
    uint32_t pcmRead_ = 0;
    int32_t avaliabPCMData_ = 0;
};

struct AppSettings;

class ZelAudioManager {
public:
    static ZelAudioManager &shareManager();
    // The device the settings name: "" or "auto" the default sound card,
    // "null" or "silent" the silent microphone, any other text that ALSA
    // PCM; "speaker_wav" is where the null device writes what it plays.
    static AudioDeviceConfig deviceConfigFromSettings(const AppSettings &settings);
    void start();
    void stop();
    AudioStreamer &getAudioStreamer() { return *_audioStreamer; }

private:
    ZelAudioManager();
    ~ZelAudioManager();
    std::unique_ptr<AudioStreamer> _audioStreamer;
};
