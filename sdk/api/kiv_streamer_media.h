// Kiv_Streamer_Media: the media part of the streamer object. It holds the
// five media delegates of the application and receives the media module's
// events: the collect flags, key-frame requests and talk-back stream
// states, which the streamer object hands it on "FerryThread" before it
// handles the next module message. The write channels are not described
// through it yet, so every channel event finds no channel and is logged.
//
// Threads: the delegate pointers are atomic; each delegate must outlive its
// registration. The recv* entries run on "FerryThread".
//
// Selector -> C++:
//   mediaDelegate, revStreamDelegate, recordDelegate, motionDetectDelegate,
//   h264EncoderDelegate and their setters      mediaDelegate() ... setMediaDelegate(d) ...
//   recvVideoCompressStateUpdateNotify:        recvVideoCompressStateUpdateNotify(channel, writeFlag)
//   recvAudioCompressStateUpdateNotify:        recvAudioCompressStateUpdateNotify(channel, writeFlag)
//   recvNeedKeyFrameNotify:                    recvNeedKeyFrameNotify(channel)
//   recvRevStreamNotify:                       recvRevStreamNotify(playerHandle, peer)
//   recvPlayerStatusNotify:                    recvPlayerStatusNotify(playerHandle, status)
#pragma once

#include <atomic>
#include <cstdint>

#include "kiv_streamer_types.h"
#include "sa_streamer_delegates.h"

class Kiv_Streamer_Media : public Sa_Streamer_Media_Delegate, public Sa_Streamer_Media_H264Encoder_Delegate {
public:
#define KIV_MEDIA_DELEGATE(Type, getter, setter, member)                                      \
    Type *getter() const { return member.load(std::memory_order_acquire); }                   \
    void setter(Type *d) { member.store(d, std::memory_order_release); }
    KIV_MEDIA_DELEGATE(Kiv_Streamer_Media_AV_Delegate, mediaDelegate, setMediaDelegate, media_)
    KIV_MEDIA_DELEGATE(Kiv_Streamer_Media_RevStream_Delegate, revStreamDelegate, setRevStreamDelegate, revStream_)
    KIV_MEDIA_DELEGATE(Kiv_Streamer_Media_Record_Delegate, recordDelegate, setRecordDelegate, record_)
    KIV_MEDIA_DELEGATE(Kiv_Streamer_Media_MotionDetect_Delegate, motionDetectDelegate, setMotionDetectDelegate,
                       motion_)
    KIV_MEDIA_DELEGATE(Kiv_Streamer_Media_H264Encoder_Delegate, h264EncoderDelegate, setH264EncoderDelegate, h264_)
#undef KIV_MEDIA_DELEGATE

    // Media module events, on "FerryThread".
    void recvVideoCompressStateUpdateNotify(uint64_t channelId, int32_t writeFlag);
    void recvAudioCompressStateUpdateNotify(uint64_t channelId, int32_t writeFlag);
    void recvNeedKeyFrameNotify(uint64_t channelId);
    void recvRevStreamNotify(uint64_t playerHandle, uint64_t peerCid);
    void recvPlayerStatusNotify(uint64_t playerHandle, int32_t status);

private:
    std::atomic<Kiv_Streamer_Media_AV_Delegate *> media_{nullptr};
    std::atomic<Kiv_Streamer_Media_RevStream_Delegate *> revStream_{nullptr};
    std::atomic<Kiv_Streamer_Media_Record_Delegate *> record_{nullptr};
    std::atomic<Kiv_Streamer_Media_MotionDetect_Delegate *> motion_{nullptr};
    std::atomic<Kiv_Streamer_Media_H264Encoder_Delegate *> h264_{nullptr};
};
