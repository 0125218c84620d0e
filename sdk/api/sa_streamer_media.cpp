// Sa_Streamer_Media: the media module's adapter and the SDK's JPEG and
// encoder callbacks. Contract in sa_streamer_media.h.
#include "sa_streamer_media.h"

#include <array>
#include <limits>
#include <vector>

#include "cbmd.h"
#include "cbmd_player.h"
#include "cbsv.h"
#include "cos_log.h"
#include "cos_types.h"
#include "sa_streamer_int.h"
#include "sa_streamer_media_int.h"

namespace {

// Returned by the C callbacks when they cannot produce a result themselves. A delegate's own
// negative result is passed through unchanged instead.
constexpr int32_t kCallbackFailed = -1;

// Fixes the player read's fifth argument at nullptr, so that the function fits the four-argument
// PFUN_SA_PLAYER_GETAUDIORAW slot.
uint32_t PlayerAudio(uint32_t uiId, uint8_t **ppucData, uint32_t *puiLen, uint32_t *puiTimeStamp) {
    return Cbmd_Player_GetAudioRaw(uiId, ppucData, puiLen, puiTimeStamp, nullptr);
}

// The pool's handles are 32-bit; a wider value names no player.
bool PlayerId(uint64_t ullHandle, uint32_t *puiId) {
    // 4294967295 becomes player 4294967295, while 4294967296 is refused. Refusing first keeps the
    // cast from truncating a wide handle onto another player's id.
    if (ullHandle > std::numeric_limits<uint32_t>::max()) return false;
    *puiId = static_cast<uint32_t>(ullHandle);
    return true;
}

// Maps the writers' bool onto the path's frame codes: true gives SA_FRAME_TYPE_I (1) and false
// gives SA_FRAME_TYPE_P (2).
uint8_t FrameType(bool bIFrame) { return bIFrame ? SA_FRAME_TYPE_I : SA_FRAME_TYPE_P; }

}  // namespace

stru_SA_MEDIA_FUNS &Sa_GetMediaFuns() {
    // The table is built once on the first call. Each slot starts at the real entry point and is
    // an atomic, so it can be swapped while other threads load and call through it.
    static stru_SA_MEDIA_FUNS funs{{&Cbsv_Init}, {&Cbsv_Destroy}, {&PlayerAudio}, {&Cbmd_Player_GetMediaDes}};
    return funs;
}

Sa_Streamer_Media &Sa_Streamer_Media::defaultModule() {
    // Built on the first call with thread-safe static initialisation; the private constructor
    // leaves this as the only instance.
    static Sa_Streamer_Media instance;
    return instance;
}

// ------------------------------------------------------------- life cycle
uint32_t Sa_Streamer_Media::initModule() {
    // The media module starts first, so its result is the one reported. The JPEG hook and the
    // short-video start follow whatever Cbmd_Init returned.
    uint32_t uiRet = Cbmd_Init();
    Cbmd_SetJpegPutFun(&Cbsa_OnAutoPutJpeg);
    // The short-video start's own result is discarded.
    Sa_GetMediaFuns().pfunShortVideoInit.load()();
    return uiRet;
}

uint32_t Sa_Streamer_Media::destroyModule() {
    // Teardown runs in the reverse of initModule's order: short video first, then the media
    // module.
    Sa_GetMediaFuns().pfunShortVideoDestroy.load()();
    return Cbmd_Destroy();
}

void Sa_Streamer_Media::setEncoder() {
    // These hooks read the encoder delegate at each call, so the delegate can be set before or
    // after this registration.
    Cbmd_SetVideoEncoderFun(&Cbsa_OnVideoEncoderCreate);
    Cbmd_SetVideoEncodeFun(&Cbsa_OnVideoEncodeFrame);
    Cbmd_SetVideoEncoderCloseFun(&Cbsa_OnVideoEncoderClose);
}

// --------------------------------------------------------- write channels
uint32_t Sa_Streamer_Media::openVideoWritenChannelWithCamera(uint32_t camera, uint32_t stream, int32_t videoType,
                                                             uint32_t width, uint32_t height,
                                                             stru_MEDT_VWRITE_CHANNEL **channelId) {
    // A null out-pointer is refused before any channel is opened.
    if (channelId == nullptr) return COS_ERR_PARAM;
    // A negative type wraps through the cast, for example -1 becomes 4294967295.
    const auto uiType = static_cast<uint32_t>(videoType);
    stru_MEDT_VWRITE_CHANNEL *hChannel =
        Cbmd_VStream_OpenWriteChannel(static_cast<int32_t>(camera), static_cast<int32_t>(stream), uiType);
    *channelId = hChannel;
    if (hChannel == nullptr) return COS_ERR;
    // Parameters go only to a channel that opened. The open alone decides the result returned
    // here.
    Cbmd_VStream_SetParameter(hChannel, width, height, uiType);
    return COS_OK;
}

uint32_t Sa_Streamer_Media::changeVideoWritenChannelParamWithHandle(stru_MEDT_VWRITE_CHANNEL *handle,
                                                                    int32_t videoType, uint32_t width,
                                                                    uint32_t height) {
    return Cbmd_VStream_SetParameter(handle, width, height, static_cast<uint32_t>(videoType));
}

uint32_t Sa_Streamer_Media::closeVideoWritenChannel(stru_MEDT_VWRITE_CHANNEL *handle) {
    return Cbmd_VStream_CloseWriteChannel(handle);
}

uint32_t Sa_Streamer_Media::writeVideoData(stru_MEDT_VWRITE_CHANNEL *handle, uint8_t *frame, uint32_t len,
                                           uint32_t timeStamp, uint8_t frameType) {
    return Cbmd_VStream_WriteBitStream(handle, frame, len, timeStamp, frameType);
}

uint32_t Sa_Streamer_Media::writeNalVideoData(stru_MEDT_VWRITE_CHANNEL *handle, uint8_t **nals, uint32_t *nalLens,
                                              uint64_t count, uint64_t timeStamp, uint8_t frameType) {
    // The count is checked before it is narrowed. A count of 4294967297 would otherwise become 1
    // and pass as one NAL unit.
    if (count > SA_MAX_NAL_UNITS) {
        COS_LOG_FILTER(SA_LOGSTR, EN_COS_LOG_LVL_ERR, "SA Streamer nal count[%llu] above %llu, frame dropped",
                       static_cast<unsigned long long>(count), static_cast<unsigned long long>(SA_MAX_NAL_UNITS));
        return COS_ERR;
    }
    // The stamp keeps its low 32 bits: 4294967301 becomes 5.
    return Cbmd_VStream_WriteNaluStream(handle, nals, nalLens, static_cast<uint32_t>(count),
                                        static_cast<uint32_t>(timeStamp), frameType);
}

uint32_t Sa_Streamer_Media::openRawVideoWritenChannelWithCamera(uint32_t camera, uint32_t stream, int32_t videoType,
                                                                uint32_t width, uint32_t height,
                                                                stru_MEDT_VRAW **channelId) {
    // Same contract as the encoded-video open: a null out-pointer gives COS_ERR_PARAM, and a
    // failed open stores null and gives COS_ERR.
    if (channelId == nullptr) return COS_ERR_PARAM;
    stru_MEDT_VRAW *hRaw = Cbmd_VRaw_OpenWriteHandle(static_cast<int32_t>(camera), static_cast<int32_t>(stream),
                                                     static_cast<uint32_t>(videoType), width, height);
    *channelId = hRaw;
    return hRaw == nullptr ? COS_ERR : COS_OK;
}

uint32_t Sa_Streamer_Media::changeRawVideoWritenChannelParamWithHandle(stru_MEDT_VRAW *handle, int32_t videoType,
                                                                       uint32_t width, uint32_t height) {
    return Cbmd_VRaw_SetPictureInf(handle, width, height, static_cast<uint32_t>(videoType));
}

uint32_t Sa_Streamer_Media::closeRawVideoWritenChannel(stru_MEDT_VRAW *handle) {
    return Cbmd_VRaw_CloseWriteHandle(handle);
}

uint32_t Sa_Streamer_Media::writeRawVideoData(stru_MEDT_VRAW *handle, const uint8_t *frame, uint32_t len,
                                              uint32_t timeStamp) {
    return Cbmd_VRaw_WriteData(handle, frame, len, timeStamp);
}

uint32_t Sa_Streamer_Media::openAudioWritenChannelWithMic(uint32_t mic, int32_t audioType, uint32_t sampleRate,
                                                          uint32_t channelCount, uint32_t channelDepth,
                                                          stru_MEDT_AWRITE_CHANNEL **channelId) {
    if (channelId == nullptr) return COS_ERR_PARAM;
    const auto uiType = static_cast<uint32_t>(audioType);
    stru_MEDT_AWRITE_CHANNEL *hChannel = Cbmd_AStream_OpenWriteChannel(static_cast<int32_t>(mic), uiType);
    *channelId = hChannel;
    if (hChannel == nullptr) return COS_ERR;
    // The sample rate, channel count and depth are applied only once the channel exists.
    Cbmd_AStream_SetParameter(hChannel, sampleRate, channelCount, channelDepth, uiType);
    return COS_OK;
}

uint32_t Sa_Streamer_Media::closeAudioWritenChannel(stru_MEDT_AWRITE_CHANNEL *handle) {
    return Cbmd_AStream_CloseWriteChannel(handle);
}

uint32_t Sa_Streamer_Media::writeAudioData(stru_MEDT_AWRITE_CHANNEL *handle, uint8_t *frame, uint32_t len,
                                           uint32_t timeStamp) {
    return Cbmd_AStream_WriteBitStream(handle, frame, len, timeStamp);
}

// ---------------------------------------------------------------- players
uint32_t Sa_Streamer_Media::readMediaDataWithHandle(uint64_t player, uint8_t **audio, uint32_t *len,
                                                    uint32_t *timeStamp) {
    uint32_t uiId = 0;
    // A null output or a handle wider than 32 bits skips the read. Either way the result is COS_OK
    // and the outputs are not set.
    if (audio != nullptr && len != nullptr && PlayerId(player, &uiId)) {
        // The slot's result is discarded, so the caller judges the read only by its outputs.
        Sa_GetMediaFuns().pfunPlayerGetAudioRaw.load()(uiId, audio, len, timeStamp);
    }
    return COS_OK;
}

uint32_t Sa_Streamer_Media::getMediaDataDes(struct_MEDT_AV_DES *des, uint64_t player) {
    uint32_t uiId = 0;
    // A missing description or a handle wider than 32 bits fails without calling the slot.
    if (des == nullptr || !PlayerId(player, &uiId)) return COS_ERR;
    return Sa_GetMediaFuns().pfunPlayerGetMediaDes.load()(uiId, des);
}

uint32_t Sa_Streamer_Media::stopStreamWithHandle(uint64_t player) {
    uint32_t uiId = 0;
    // The stop's result is not reported; even an unusable handle gives COS_OK.
    if (PlayerId(player, &uiId)) Cbmd_Player_StopStream(uiId);
    return COS_OK;
}

// ---------------------------------------------------------------- encoders
namespace {

// The entries a writer thread used last, with the table generation they
// were read at. Four: one per encoder queue that writes from this thread.
struct KeptEntry {
    void *encoder = nullptr;
    uint64_t generation = 0;
    // The owning reference keeps the entry alive for this thread after an unbind has erased it
    // from the table.
    std::shared_ptr<EncoderObject> object;
};
constexpr size_t kKeptEntries = 4;
// Per-thread storage, so the fast path in holdEncoder reads its kept entries without taking mu_.
thread_local std::array<KeptEntry, kKeptEntries> t_kept;
// Chooses the slot to overwrite in round-robin order once no slot matches the encoder.
thread_local size_t t_keptNext = 0;

}  // namespace

uint32_t Sa_Streamer_Media::bindAVHandle(void *encoder, void *channel, PFUN_MEDT_ENC_BITOUT sendBitStream,
                                         PFUN_MEDT_ENC_NALOUT sendNalu) {
    // A null encoder is refused, so no entry is ever bound under an empty key.
    if (encoder == nullptr) return COS_ERR;
    // The entry is filled in completely before it is published under the lock. Any thread that
    // finds it sees every field set.
    auto object = std::make_shared<EncoderObject>();
    object->asyncSendBitStream = sendBitStream;
    object->asyncSendNalu = sendNalu;
    object->channelHandle = channel;
    std::shared_ptr<EncoderObject> old;
    {
        std::lock_guard<std::mutex> lock(mu_);
        // operator[] inserts an empty slot when the encoder is new, so bind and rebind take the
        // same path.
        std::shared_ptr<EncoderObject> &slot = avHandleDic_[encoder];
        old = std::move(slot);
        slot = std::move(object);
        // Raising the generation while the lock is held makes every thread's kept entries stale.
        // The next write from each thread then looks the encoder up again.
        generation_.fetch_add(1, std::memory_order_seq_cst);
    }
    // The replaced entry's context may go once its writer is through.
    if (old != nullptr) waitWritesDone(*old);
    return COS_OK;
}

void Sa_Streamer_Media::unbindAVHandle(void *encoder) {
    std::shared_ptr<EncoderObject> old;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = avHandleDic_.find(encoder);
        // An unknown encoder returns at once, without waiting on anything.
        if (it == avHandleDic_.end()) return;
        old = std::move(it->second);
        avHandleDic_.erase(it);
        generation_.fetch_add(1, std::memory_order_seq_cst);
    }
    // The entry is gone from the table, so no new lookup can reach it; this waits out the writes
    // that already hold it.
    waitWritesDone(*old);
}

EncoderObject *Sa_Streamer_Media::holdEncoder(void *encoder) {
    for (KeptEntry &kept : t_kept) {
        // Slots of other encoders and empty slots are passed over.
        if (kept.encoder != encoder || kept.object == nullptr) continue;
        EncoderObject *object = kept.object.get();
        // The count is raised before the generation is read. That order means either this read
        // sees an unbind's new generation, or the unbind sees this count and waits.
        object->sends_.fetch_add(1, std::memory_order_seq_cst);
        if (generation_.load(std::memory_order_seq_cst) == kept.generation) return object;
        // The stale hold is dropped, which can wake a waiting unbind, before the locked lookup
        // runs.
        releaseEncoder(*object);   // the table changed: look again under the lock
        break;
    }
    std::shared_ptr<EncoderObject> object;
    uint64_t generation = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        auto it = avHandleDic_.find(encoder);
        // An unknown or closed encoder gives null; the callers then drop the frame.
        if (it == avHandleDic_.end()) return nullptr;
        object = it->second;
        // Raised under the lock: an unbind that removes the entry after
        // this point sees the count and waits for it.
        object->sends_.fetch_add(1, std::memory_order_seq_cst);
        // Relaxed is enough here because the generation only changes while mu_ is held, and mu_ is
        // held now.
        generation = generation_.load(std::memory_order_relaxed);
    }
    KeptEntry *slot = nullptr;
    for (KeptEntry &kept : t_kept) {
        // A slot already holding this encoder is reused, so one encoder never takes up two of the
        // four slots.
        if (kept.encoder == encoder) slot = &kept;
    }
    // The post-increment walks the slots round-robin: with t_keptNext at 5, slot 1 is replaced.
    if (slot == nullptr) slot = &t_kept[t_keptNext++ % kKeptEntries];
    *slot = KeptEntry{encoder, generation, object};
    // The raw pointer stays valid because this thread's slot holds a reference until a later hold
    // on the same thread replaces it.
    return object.get();
}

void Sa_Streamer_Media::releaseEncoder(EncoderObject &object) {
    // An unbind that set closing_ before this write ended waits to be woken.
    if (object.sends_.fetch_sub(1, std::memory_order_seq_cst) == 1 &&
        object.closing_.load(std::memory_order_seq_cst)) {
        object.sends_.notify_all();
    }
}

void Sa_Streamer_Media::waitWritesDone(EncoderObject &object) {
    // closing_ is set before the count is read, both sequentially consistent. A writer finishing
    // now then either sees closing_ and notifies, or this loop sees zero.
    object.closing_.store(true, std::memory_order_seq_cst);
    for (uint32_t n = object.sends_.load(std::memory_order_seq_cst); n != 0;
         n = object.sends_.load(std::memory_order_seq_cst)) {
        // wait blocks only while the count still equals n. The loop reloads the count because a
        // wake can leave it at another nonzero value.
        object.sends_.wait(n, std::memory_order_seq_cst);
    }
}

uint32_t Sa_Streamer_Media::asynWriteVideoData(uint8_t *frame, uint64_t len, uint64_t timeStamp, bool isIFrame,
                                               void *encoder) {
    // The length check runs before the lookup, so an oversized frame never holds the entry.
    if (len > std::numeric_limits<uint32_t>::max()) {
        COS_LOG_FILTER(SA_LOGSTR, EN_COS_LOG_LVL_ERR, "SA Streamer encoder[%p] frame len[%llu] above 32 bits, dropped",
                       encoder, static_cast<unsigned long long>(len));
        return COS_ERR;
    }
    EncoderObject *object = holdEncoder(encoder);
    // A closed or unknown encoder's frame is dropped and still reports COS_OK.
    if (object == nullptr) return COS_OK;
    // A missing send function skips the send, but the hold is still released below.
    if (object->asyncSendBitStream != nullptr) {
        object->asyncSendBitStream(object->channelHandle, frame, static_cast<uint32_t>(len),
                                   static_cast<uint32_t>(timeStamp), FrameType(isIFrame));
    }
    // The release comes after the send, so an unbind cannot return while the SDK's function is
    // still running.
    releaseEncoder(*object);
    return COS_OK;
}

uint32_t Sa_Streamer_Media::asynWriteH264NalData(uint8_t **nals, uint32_t *nalLens, uint64_t count,
                                                 uint64_t timeStamp, bool isIFrame, void *encoder) {
    // Checked before narrowing to 32 bits, as in writeNalVideoData.
    if (count > SA_MAX_NAL_UNITS) {
        COS_LOG_FILTER(SA_LOGSTR, EN_COS_LOG_LVL_ERR, "SA Streamer encoder[%p] nal count[%llu] above %llu, dropped",
                       encoder, static_cast<unsigned long long>(count),
                       static_cast<unsigned long long>(SA_MAX_NAL_UNITS));
        return COS_ERR;
    }
    EncoderObject *object = holdEncoder(encoder);
    // As in asynWriteVideoData, frames for an unbound encoder are dropped with COS_OK.
    if (object == nullptr) return COS_OK;
    if (object->asyncSendNalu != nullptr) {
        object->asyncSendNalu(object->channelHandle, nals, nalLens, static_cast<uint32_t>(count),
                              static_cast<uint32_t>(timeStamp), FrameType(isIFrame));
    }
    // The hold is released only after the NAL send returns.
    releaseEncoder(*object);
    return COS_OK;
}

// ------------------------------------------------------------ C callbacks
int32_t Cbsa_OnAutoPutJpeg(int32_t iCamera, int32_t iStream, uint32_t uiFlag, uint8_t **ppucJpeg, uint32_t *puiLen) {
    // The delegate is loaded once, so the whole request is served by a single delegate.
    Sa_Streamer_Media_Delegate *pDelegate = Sa_Streamer_Media::defaultModule().delegate();
    // Without a delegate the call gives 0 and leaves the outputs untouched.
    if (pDelegate == nullptr) return 0;
    // Null outputs fail before the delegate is asked for a picture.
    if (ppucJpeg == nullptr || puiLen == nullptr) return kCallbackFailed;
    uint8_t *pucPicture = nullptr;
    uint32_t uiLen = 0;
    const int32_t iRet = pDelegate->onAutoPutJpegDataWithCamera(static_cast<uint32_t>(iCamera),
                                                                static_cast<uint32_t>(iStream),
                                                                static_cast<uint8_t>(uiFlag), &pucPicture, &uiLen);
    // A negative delegate result is returned as it stands, and the outputs are left unset.
    if (iRet < 0) return iRet;
    // A non-negative answer with no bytes still counts as a failure.
    if (pucPicture == nullptr || uiLen == 0) return kCallbackFailed;
    // Four SDK threads ask at once and each keeps the bytes until its next
    // request, whatever the application does with its memory meanwhile.
    thread_local std::vector<uint8_t> tlsPicture;
    // The bytes are copied into this thread's own buffer. The pointer handed out stays valid until
    // the same thread asks again, and assign reuses the buffer's capacity.
    tlsPicture.assign(pucPicture, pucPicture + uiLen);
    *ppucJpeg = tlsPicture.data();
    *puiLen = uiLen;
    return iRet;
}

// The first argument is not used.
void *Cbsa_OnVideoEncoderCreate(uint32_t, uint32_t uiWidth, uint32_t uiHeight, PFUN_MEDT_ENC_BITOUT pfunBitOut,
                                PFUN_MEDT_ENC_NALOUT pfunNalOut, void *pvChannel) {
    Sa_Streamer_Media &media = Sa_Streamer_Media::defaultModule();
    Sa_Streamer_Media_H264Encoder_Delegate *pDelegate = media.h264EncoderDelegate();
    if (pDelegate == nullptr) return nullptr;
    void *hEncoder = pDelegate->onVideoEncoderCreateWithWidth(uiWidth, uiHeight);
    // An empty handle is no encoder: nothing is bound under it.
    if (hEncoder == nullptr) return nullptr;
    // The bind happens before the handle reaches the SDK, so asynchronous writes for this encoder
    // already find their entry. With a non-null handle, the bind cannot fail.
    media.bindAVHandle(hEncoder, pvChannel, pfunBitOut, pfunNalOut);
    return hEncoder;
}

int32_t Cbsa_OnVideoEncodeFrame(void *hEncoder, uint32_t *puiIFrame, uint8_t *pucYuv, uint32_t uiStamp,
                                uint8_t **ppucOut, uint32_t *puiOutLen) {
    Sa_Streamer_Media_H264Encoder_Delegate *pDelegate = Sa_Streamer_Media::defaultModule().h264EncoderDelegate();
    if (pDelegate == nullptr || ppucOut == nullptr || puiOutLen == nullptr) return kCallbackFailed;
    // Only the low byte of the flag is read: 0x100 reads as false and 0x101 as true.
    bool bIFrame = puiIFrame != nullptr && (*puiIFrame & 0xFFu) != 0;
    uint8_t *pucOut = nullptr;
    uint64_t ullLen = 0;
    // The delegate may change the key-frame flag; the new value is written back below.
    const int64_t llRet = pDelegate->onVideoEncodeFrameWithHandle(hEncoder, &bIFrame, pucYuv, uiStamp, &pucOut, &ullLen);
    // The upper 24 bits are kept and the low byte becomes 0 or 1: 0x1200 with a key frame becomes
    // 0x1201. This happens even when the encode fails.
    if (puiIFrame != nullptr) *puiIFrame = (*puiIFrame & ~0xFFu) | (bIFrame ? 1u : 0u);
    // The int64 result must fit the SDK's int: 2147483648 is logged and gives -1.
    if (llRet < std::numeric_limits<int32_t>::min() || llRet > std::numeric_limits<int32_t>::max()) {
        COS_LOG_FILTER(SA_LOGSTR, EN_COS_LOG_LVL_ERR, "SA Streamer encoder[%p] result[%lld] out of range", hEncoder,
                       static_cast<long long>(llRet));
        return kCallbackFailed;
    }
    const auto iRet = static_cast<int32_t>(llRet);
    // Only a frame now fills the outputs; 0, 2 and failures leave them.
    if (iRet <= 0 || iRet == MEDT_ENCODE_ASYNC) return iRet;
    // A frame longer than 32 bits fails, and the outputs are left unset.
    if (ullLen > std::numeric_limits<uint32_t>::max()) {
        COS_LOG_FILTER(SA_LOGSTR, EN_COS_LOG_LVL_ERR, "SA Streamer encoder[%p] frame len[%llu] above 32 bits",
                       hEncoder, static_cast<unsigned long long>(ullLen));
        return kCallbackFailed;
    }
    *ppucOut = pucOut;
    *puiOutLen = static_cast<uint32_t>(ullLen);
    return iRet;
}

int32_t Cbsa_OnVideoEncoderClose(void *hEncoder) {
    Sa_Streamer_Media &media = Sa_Streamer_Media::defaultModule();
    // The unbind comes first, so once it returns no asynchronous write is still inside the SDK's
    // send functions. It also runs when there is no delegate.
    media.unbindAVHandle(hEncoder);
    Sa_Streamer_Media_H264Encoder_Delegate *pDelegate = media.h264EncoderDelegate();
    if (pDelegate == nullptr) return kCallbackFailed;
    return pDelegate->onVideoEncoderCloseWithHandle(hEncoder);
}
