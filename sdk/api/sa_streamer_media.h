// Sa_Streamer_Media: the adapter between the media part and the SDK's media
// module (module 11) with its players and the short-video module. It starts
// and stops those modules, forwards the write channels, reads talk-back
// audio from players, and registers the four C callbacks through which the
// SDK asks the application for JPEG pictures and for H.264 encoders on
// demand. An encoder the SDK creates hands its output back through the two
// functions the SDK gave at creation; EncoderObject keeps them per encoder
// handle.
//
// Threads: the write channels run on the application's encoder queues and
// audio thread (the caches serialise per channel); the encoder callbacks on
// the SDK's "Encode" threads; the JPEG callback on whichever SDK thread
// wants a picture; the asynchronous writes on the application's encoder
// queues. The encoder table is guarded by the adapter's one mutex; a write
// takes its entry under it and calls the SDK outside it. Unbinding an entry
// waits until the writes that hold it have returned, so once the close
// callback is through, the SDK's send functions are never called for that
// encoder again (the SDK frees their context after the close).
// Each writer thread keeps the entries it used last with the table's
// generation (raised by every bind and unbind); while the generation is
// unchanged a write uses its kept entry without the lock. The writer raises
// the entry's write count before it reads the generation and the unbind
// raises the generation before it reads the count, both sequentially
// consistent, so either the writer sees the change and takes the lock or
// the unbind sees the write and waits for it.
//
// Lifetime: the instance is made on first use of defaultModule() and never
// destroyed. The delegates are held without ownership and must outlive
// their registration.
//
// Selector -> C++ (arguments in selector order):
//   defaultModule (class)                        static defaultModule()
//   initModule / destroyModule / setEncoder      initModule() / destroyModule() / setEncoder()
//   openVideoWritenChannelWithCamera:Stream:VideoType:Width:Height:ChannelId:
//                                                openVideoWritenChannelWithCamera(camera, stream, type, w, h, &handle)
//   changeVideoWritenChannelParamWithHandle:VideoType:Width:Height:
//                                                changeVideoWritenChannelParamWithHandle(handle, type, w, h)
//   closeVideoWritenChannel:                     closeVideoWritenChannel(handle)
//   writeVideoData:FrameBuf:FrameLen:TimeStamp:FrameType:
//                                                writeVideoData(handle, bytes, len, stamp, type)
//   writeNalVideoData:NalBuf:NalLen:NalNum:TimeStamp:FrameType:
//                                                writeNalVideoData(handle, nals, lens, count, stamp, type)
//   openRawVideoWritenChannelWithCamera:Stream:VideoType:Width:Height:ChannelId:
//                                                openRawVideoWritenChannelWithCamera(camera, stream, type, w, h, &handle)
//   changeRawVideoWritenChannelParamWithHandle:VideoType:Width:Height:
//                                                changeRawVideoWritenChannelParamWithHandle(handle, type, w, h)
//   closeRawVideoWritenChannel:                  closeRawVideoWritenChannel(handle)
//   writeRawVideoData:FrameBuf:FrameLen:TimeStamp:
//                                                writeRawVideoData(handle, bytes, len, stamp)
//   openAudioWritenChannelWithMic:VideoType:SampleRate:ChannelCount:ChannelDepth:ChannelId:
//                                                openAudioWritenChannelWithMic(mic, code, rate, channels, depth, &handle)
//   closeAudioWritenChannel:                     closeAudioWritenChannel(handle)
//   writeAudioData:FrameBuf:FrameLen:TimeStamp:  writeAudioData(handle, bytes, len, stamp)
//   readMediaDataWithHandle:AudioStream:Len:TimeStamp:
//                                                readMediaDataWithHandle(player, &bytes, &len, &stamp)
//   getMediaDataDes:WithHandle:                  getMediaDataDes(&des, player)
//   stopStreamWithHandle:                        stopStreamWithHandle(player)
//   bindAVHandle:withChannelHandle:AsycSendBitStreamFun:AsycSendNaluFun:
//                                                bindAVHandle(encoder, channel, sendBitStream, sendNalu)
//   unbindAVHandle:                              unbindAVHandle(encoder)
//   asynWriteVideoData:DataLength:TimeStamp:IsIFrame:ForHandle:
//                                                asynWriteVideoData(bytes, len, stamp, isIFrame, encoder)
//   asynWriteH264NalData:NalLen:NalNum:TimeStamp:IsIFrame:ForHandle:
//                                                asynWriteH264NalData(nals, lens, count, stamp, isIFrame, encoder)
//   delegate, setDelegate:                       delegate(), setDelegate(d)
//   h264EncoderDelegate, setH264EncoderDelegate: h264EncoderDelegate(), setH264EncoderDelegate(d)
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "medt_hook.h"
#include "sa_streamer_delegates.h"

struct stru_MEDT_VWRITE_CHANNEL;
struct stru_MEDT_AWRITE_CHANNEL;
struct stru_MEDT_VRAW;
struct struct_MEDT_AV_DES;

// Frame types on the write path.
constexpr uint8_t SA_FRAME_TYPE_I = 1;
constexpr uint8_t SA_FRAME_TYPE_P = 2;
// NAL units the stream cache takes in one frame; more are refused.
constexpr uint64_t SA_MAX_NAL_UNITS = 31;

// One encoder the SDK created: the SDK's functions that take its output and
// the SDK's context (the video channel that receives it).
class EncoderObject {
public:
    PFUN_MEDT_ENC_BITOUT asyncSendBitStream = nullptr;
    PFUN_MEDT_ENC_NALOUT asyncSendNalu = nullptr;
    void *channelHandle = nullptr;

private:
    friend class Sa_Streamer_Media;
    std::atomic<uint32_t> sends_{0};     // writes between lookup and return
    std::atomic<bool> closing_{false};   // an unbind waits for sends_ to reach 0
};

class Sa_Streamer_Media {
public:
    static Sa_Streamer_Media &defaultModule();
    // The media module, then its JPEG callback, then the short-video module:
    // the media module's result.
    uint32_t initModule();
    // The short-video module, then the media module: the latter's result.
    uint32_t destroyModule();
    // The SDK's three encoder callbacks; until then it creates no encoders.
    void setEncoder();

    // Write channels: SDK result codes; an open that fails gives 1 and an
    // empty handle.
    uint32_t openVideoWritenChannelWithCamera(uint32_t camera, uint32_t stream, int32_t videoType, uint32_t width,
                                              uint32_t height, stru_MEDT_VWRITE_CHANNEL **channelId);
    uint32_t changeVideoWritenChannelParamWithHandle(stru_MEDT_VWRITE_CHANNEL *handle, int32_t videoType,
                                                     uint32_t width, uint32_t height);
    uint32_t closeVideoWritenChannel(stru_MEDT_VWRITE_CHANNEL *handle);
    uint32_t writeVideoData(stru_MEDT_VWRITE_CHANNEL *handle, uint8_t *frame, uint32_t len, uint32_t timeStamp,
                            uint8_t frameType);
    // The count must fit the cache (SA_MAX_NAL_UNITS, else 1); the stamp
    // keeps its low 32 bits, the SDK's millisecond clock wrapping by design.
    uint32_t writeNalVideoData(stru_MEDT_VWRITE_CHANNEL *handle, uint8_t **nals, uint32_t *nalLens, uint64_t count,
                               uint64_t timeStamp, uint8_t frameType);
    uint32_t openRawVideoWritenChannelWithCamera(uint32_t camera, uint32_t stream, int32_t videoType, uint32_t width,
                                                 uint32_t height, stru_MEDT_VRAW **channelId);
    uint32_t changeRawVideoWritenChannelParamWithHandle(stru_MEDT_VRAW *handle, int32_t videoType, uint32_t width,
                                                        uint32_t height);
    uint32_t closeRawVideoWritenChannel(stru_MEDT_VRAW *handle);
    uint32_t writeRawVideoData(stru_MEDT_VRAW *handle, const uint8_t *frame, uint32_t len, uint32_t timeStamp);
    uint32_t openAudioWritenChannelWithMic(uint32_t mic, int32_t audioType, uint32_t sampleRate,
                                           uint32_t channelCount, uint32_t channelDepth,
                                           stru_MEDT_AWRITE_CHANNEL **channelId);
    uint32_t closeAudioWritenChannel(stru_MEDT_AWRITE_CHANNEL *handle);
    uint32_t writeAudioData(stru_MEDT_AWRITE_CHANNEL *handle, uint8_t *frame, uint32_t len, uint32_t timeStamp);

    // Talk-back players. The read returns 0 whatever the player answered:
    // the caller judges by the outputs (the bytes are the player's until its
    // next read). A handle wider than the pool's 32 bits names no player.
    uint32_t readMediaDataWithHandle(uint64_t player, uint8_t **audio, uint32_t *len, uint32_t *timeStamp);
    uint32_t getMediaDataDes(struct_MEDT_AV_DES *des, uint64_t player);
    uint32_t stopStreamWithHandle(uint64_t player);

    // Encoders the SDK created. Binding replaces an older entry of the same
    // handle; an empty handle is refused (1).
    uint32_t bindAVHandle(void *encoder, void *channel, PFUN_MEDT_ENC_BITOUT sendBitStream,
                          PFUN_MEDT_ENC_NALOUT sendNalu);
    // Removes the entry and waits until no write is inside its functions.
    void unbindAVHandle(void *encoder);
    // Output of an encoder that answered "accepted" (2): 0, also when the
    // encoder is unknown (closed) and the frame is dropped; 1 when the frame
    // does not fit the SDK's 32-bit length or NAL limit. The stamp keeps its
    // low 32 bits.
    uint32_t asynWriteVideoData(uint8_t *frame, uint64_t len, uint64_t timeStamp, bool isIFrame, void *encoder);
    uint32_t asynWriteH264NalData(uint8_t **nals, uint32_t *nalLens, uint64_t count, uint64_t timeStamp,
                                  bool isIFrame, void *encoder);

    Sa_Streamer_Media_Delegate *delegate() const { return delegate_.load(std::memory_order_acquire); }
    void setDelegate(Sa_Streamer_Media_Delegate *d) { delegate_.store(d, std::memory_order_release); }
    Sa_Streamer_Media_H264Encoder_Delegate *h264EncoderDelegate() const {
        return h264Delegate_.load(std::memory_order_acquire);
    }
    void setH264EncoderDelegate(Sa_Streamer_Media_H264Encoder_Delegate *d) {
        h264Delegate_.store(d, std::memory_order_release);
    }

private:
    Sa_Streamer_Media() = default;
    // The entry of an encoder with its write count raised, or none; it
    // stays alive while the calling thread keeps it.
    EncoderObject *holdEncoder(void *encoder);
    static void releaseEncoder(EncoderObject &object);
    static void waitWritesDone(EncoderObject &object);

    std::atomic<Sa_Streamer_Media_Delegate *> delegate_{nullptr};
    std::atomic<Sa_Streamer_Media_H264Encoder_Delegate *> h264Delegate_{nullptr};
    std::mutex mu_;
    std::map<void *, std::shared_ptr<EncoderObject>> avHandleDic_;
    std::atomic<uint64_t> generation_{1};   // raised under mu_ by every change of the table
};

// The callbacks registered with the media module (hook signatures of
// medt_hook.h).
// A picture from the media delegate, copied into a buffer of the calling
// thread (valid until that thread's next request). Without a delegate 0 and
// the outputs untouched; a delegate that gave no picture -1.
int32_t Cbsa_OnAutoPutJpeg(int32_t iCamera, int32_t iStream, uint32_t uiFlag, uint8_t **ppucJpeg, uint32_t *puiLen);
// A new encoder from the encoder delegate, bound with the SDK's output
// functions and context; NULL without a delegate or when it made none.
void *Cbsa_OnVideoEncoderCreate(uint32_t uiRawType, uint32_t uiWidth, uint32_t uiHeight,
                                PFUN_MEDT_ENC_BITOUT pfunBitOut, PFUN_MEDT_ENC_NALOUT pfunNalOut, void *pvChannel);
// The delegate's result (-1 without one, or when it does not fit the int or
// its frame the 32-bit length); the key-frame flag's low byte is the BOOL in
// both directions; the outputs are written only for a frame.
int32_t Cbsa_OnVideoEncodeFrame(void *hEncoder, uint32_t *puiIFrame, uint8_t *pucYuv, uint32_t uiStamp,
                                uint8_t **ppucOut, uint32_t *puiOutLen);
// Unbinds, then the delegate's close and its result (-1 without one).
int32_t Cbsa_OnVideoEncoderClose(void *hEncoder);
