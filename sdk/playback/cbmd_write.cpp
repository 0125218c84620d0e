// The media module's write wrappers and hook setters (cbmd.h): each is one
// call of the stream caches (or the local record reader) with the caller's
// arguments, on the caller's thread, with no state, lock or allocation of
// its own; frames are stamped with this module's source type.
#include "cbmd.h"
#include "medt_astream.h"
#include "medt_hook.h"
#include "medt_vraw.h"
#include "medt_vstream.h"
#include "mefc_lcr.h"

// Checked at compile time: if the module's source type stops matching the caches' app source, the
// build fails instead of video frames being filed under another source.
static_assert(CBMD_SRC_TYPE == MEDT_SRC_APP);

stru_MEDT_VWRITE_CHANNEL *Cbmd_VStream_OpenWriteChannel(int32_t iCamId, int32_t iStreamId, uint32_t uiVideoType) {
    return Medt_VStream_OpenWriteChannel(iCamId, iStreamId, uiVideoType);
}

// Width, height and type pass on in the caller's order, and the cache's result comes back
// unchanged.
uint32_t Cbmd_VStream_SetParameter(stru_MEDT_VWRITE_CHANNEL *hChannel, uint32_t uiWidth, uint32_t uiHeight,
                                   uint32_t uiVideoType) {
    return Medt_VStream_SetParameter(hChannel, uiWidth, uiHeight, uiVideoType);
}

uint32_t Cbmd_VStream_CloseWriteChannel(stru_MEDT_VWRITE_CHANNEL *hChannel) {
    return Medt_VStream_CloseWriteChannel(hChannel);
}

uint32_t Cbmd_VStream_WriteBitStream(stru_MEDT_VWRITE_CHANNEL *hChannel, uint8_t *pucData, uint32_t uiLen,
                                     uint32_t uiTimeStamp, uint8_t ucFrameType) {
    // Only the two video write paths pass the source type; the audio write below hands on its own
    // arguments with no source added.
    return Medt_VStream_WriteBitStream(hChannel, CBMD_SRC_TYPE, pucData, uiLen, uiTimeStamp, ucFrameType);
}

uint32_t Cbmd_VStream_WriteNaluStream(stru_MEDT_VWRITE_CHANNEL *hChannel, uint8_t **ppucNal, uint32_t *puiNalLen,
                                      uint32_t uiNalCnt, uint32_t uiTimeStamp, uint8_t ucFrameType) {
    // The NAL pointer and length arrays go on as given, together with uiNalCnt, so the caller
    // keeps them paired entry for entry for the length of the call.
    return Medt_VStream_WriteNaluStream(hChannel, CBMD_SRC_TYPE, ppucNal, puiNalLen, uiNalCnt, uiTimeStamp,
                                        ucFrameType);
}

stru_MEDT_AWRITE_CHANNEL *Cbmd_AStream_OpenWriteChannel(int32_t iMicId, uint32_t uiAudioType) {
    return Medt_AStream_OpenWriteChannel(iMicId, uiAudioType);
}

uint32_t Cbmd_AStream_SetParameter(stru_MEDT_AWRITE_CHANNEL *hChannel, uint32_t uiSampleRate, uint32_t uiChannel,
                                   uint32_t uiDepth, uint32_t uiAudioType) {
    return Medt_AStream_SetParameter(hChannel, uiSampleRate, uiChannel, uiDepth, uiAudioType);
}

uint32_t Cbmd_AStream_CloseWriteChannel(stru_MEDT_AWRITE_CHANNEL *hChannel) {
    return Medt_AStream_CloseWriteChannel(hChannel);
}

uint32_t Cbmd_AStream_WriteBitStream(stru_MEDT_AWRITE_CHANNEL *hChannel, uint8_t *pucData, uint32_t uiLen,
                                     uint32_t uiTimeStamp) {
    return Medt_AStream_WriteBitStream(hChannel, pucData, uiLen, uiTimeStamp);
}

// The caches take the picture size before the raw type.
stru_MEDT_VRAW *Cbmd_VRaw_OpenWriteHandle(int32_t iCamId, int32_t iStreamId, uint32_t uiRawType, uint32_t uiWidth,
                                          uint32_t uiHeight) {
    return Medt_VRaw_OpenWriteHandle(iCamId, iStreamId, uiWidth, uiHeight, uiRawType);
}

// Unlike the open call, this one keeps the caller's order: width, height, then raw type.
uint32_t Cbmd_VRaw_SetPictureInf(stru_MEDT_VRAW *hRaw, uint32_t uiWidth, uint32_t uiHeight, uint32_t uiRawType) {
    return Medt_VRaw_RestSetPictureInf(hRaw, uiWidth, uiHeight, uiRawType);
}

uint32_t Cbmd_VRaw_CloseWriteHandle(stru_MEDT_VRAW *hRaw) { return Medt_VRaw_CloseWriteHandle(hRaw); }

uint32_t Cbmd_VRaw_WriteData(stru_MEDT_VRAW *hRaw, const uint8_t *pucData, uint32_t uiLen, uint32_t uiTimeStamp) {
    return Medt_VRaw_WriteData(hRaw, pucData, uiLen, uiTimeStamp);
}

uint32_t Cbmd_SetVideoEncoderFun(PFUN_MEDT_ENCODER_CREATE pfunCreate) {
    // The cache's setter is called for its effect only; the wrapper answers 0 whatever it does, so
    // a caller cannot learn from the result whether the hook was taken, and the three setters
    // below work the same way.
    Medt_Set_VideoEncoderFun(pfunCreate);
    return 0;
}

uint32_t Cbmd_SetVideoEncodeFun(PFUN_MEDT_ENCODE_FRAME pfunEncode) {
    Medt_Set_VideoEncodeFrameFun(pfunEncode);
    return 0;
}

uint32_t Cbmd_SetVideoEncoderCloseFun(PFUN_MEDT_ENCODER_CLOSE pfunClose) {
    Medt_Set_VideoEncoderCloseFun(pfunClose);
    return 0;
}

uint32_t Cbmd_SetJpegPutFun(PFUN_MEDT_JPEG pfunJpeg) {
    Medt_Set_JpegFun(pfunJpeg);
    return 0;
}

uint32_t Cbmd_SetEncodeFlag(uint32_t uiFlag) {
    // The flag reaches the cache as a signed 32-bit value, and the wrapper again returns 0
    // regardless.
    Medt_Set_EncodeFlag(static_cast<int32_t>(uiFlag));
    return 0;
}

uint32_t Cbmd_SetRecordReaderFun(PFUN_MEFC_LCR_OPEN pfunOpen, PFUN_MEFC_LCR_CLOSE pfunClose,
                                 PFUN_MEFC_LCR_GETFRAME pfunGetFrame, PFUN_MEFC_LCR_GETDES pfunGetDes,
                                 PFUN_MEFC_LCR_SEEK pfunSeek) {
    // Unlike the encoder and jpeg setters, the five reader hooks are set in one call whose result
    // is returned as it is.
    return Mefc_LCR_SetExFun(pfunOpen, pfunClose, pfunGetFrame, pfunGetDes, pfunSeek);
}
