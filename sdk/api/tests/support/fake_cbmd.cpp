// Stand-in of the media module's entry points that the media adapter calls:
// life cycle, hook setters and the player stop are recorded; the hook
// setters and the write channels also go straight to the real stream caches
// (as the module's own wrappers do), so frames can be read back and the
// caches' encode tasks call the adapter's encoder callbacks.
#include "api_fakes.h"
#include "cbmd.h"
#include "cbmd_player.h"
#include "medt_astream.h"
#include "medt_vraw.h"
#include "medt_vstream.h"

using ApiFake::Arg;
using ApiFake::Record;

namespace {
template <class F>
const void *Fn(F f) {
    return reinterpret_cast<const void *>(f);
}
}  // namespace

uint32_t Cbmd_Init() { return Record(__func__, {}); }
uint32_t Cbmd_Destroy() { return Record(__func__, {}); }

uint32_t Cbmd_SetVideoEncoderFun(PFUN_MEDT_ENCODER_CREATE f) {
    Medt_Set_VideoEncoderFun(f);
    return Record(__func__, {Arg(Fn(f))});
}
uint32_t Cbmd_SetVideoEncodeFun(PFUN_MEDT_ENCODE_FRAME f) {
    Medt_Set_VideoEncodeFrameFun(f);
    return Record(__func__, {Arg(Fn(f))});
}
uint32_t Cbmd_SetVideoEncoderCloseFun(PFUN_MEDT_ENCODER_CLOSE f) {
    Medt_Set_VideoEncoderCloseFun(f);
    return Record(__func__, {Arg(Fn(f))});
}
uint32_t Cbmd_SetJpegPutFun(PFUN_MEDT_JPEG f) {
    Medt_Set_JpegFun(f);
    return Record(__func__, {Arg(Fn(f))});
}

uint32_t Cbmd_Player_StopStream(uint32_t id) { return Record(__func__, {Arg(id)}); }
// A pool without players.
uint32_t Cbmd_Player_GetAudioRaw(uint32_t, uint8_t **, uint32_t *, uint32_t *, uint32_t *) { return 1; }
uint32_t Cbmd_Player_GetMediaDes(uint32_t, struct_MEDT_AV_DES *) { return 1; }

stru_MEDT_VWRITE_CHANNEL *Cbmd_VStream_OpenWriteChannel(int32_t c, int32_t s, uint32_t t) {
    return Medt_VStream_OpenWriteChannel(c, s, t);
}
uint32_t Cbmd_VStream_SetParameter(stru_MEDT_VWRITE_CHANNEL *h, uint32_t w, uint32_t hgt, uint32_t t) {
    return Medt_VStream_SetParameter(h, w, hgt, t);
}
uint32_t Cbmd_VStream_CloseWriteChannel(stru_MEDT_VWRITE_CHANNEL *h) { return Medt_VStream_CloseWriteChannel(h); }
uint32_t Cbmd_VStream_WriteBitStream(stru_MEDT_VWRITE_CHANNEL *h, uint8_t *d, uint32_t l, uint32_t ts, uint8_t t) {
    return Medt_VStream_WriteBitStream(h, CBMD_SRC_TYPE, d, l, ts, t);
}
uint32_t Cbmd_VStream_WriteNaluStream(stru_MEDT_VWRITE_CHANNEL *h, uint8_t **n, uint32_t *l, uint32_t c, uint32_t ts,
                                      uint8_t t) {
    return Medt_VStream_WriteNaluStream(h, CBMD_SRC_TYPE, n, l, c, ts, t);
}
stru_MEDT_AWRITE_CHANNEL *Cbmd_AStream_OpenWriteChannel(int32_t m, uint32_t t) {
    return Medt_AStream_OpenWriteChannel(m, t);
}
uint32_t Cbmd_AStream_SetParameter(stru_MEDT_AWRITE_CHANNEL *h, uint32_t r, uint32_t c, uint32_t d, uint32_t t) {
    return Medt_AStream_SetParameter(h, r, c, d, t);
}
uint32_t Cbmd_AStream_CloseWriteChannel(stru_MEDT_AWRITE_CHANNEL *h) { return Medt_AStream_CloseWriteChannel(h); }
uint32_t Cbmd_AStream_WriteBitStream(stru_MEDT_AWRITE_CHANNEL *h, uint8_t *d, uint32_t l, uint32_t ts) {
    return Medt_AStream_WriteBitStream(h, d, l, ts);
}
stru_MEDT_VRAW *Cbmd_VRaw_OpenWriteHandle(int32_t c, int32_t s, uint32_t t, uint32_t w, uint32_t h) {
    return Medt_VRaw_OpenWriteHandle(c, s, w, h, t);
}
uint32_t Cbmd_VRaw_SetPictureInf(stru_MEDT_VRAW *h, uint32_t w, uint32_t hgt, uint32_t t) {
    return Medt_VRaw_RestSetPictureInf(h, w, hgt, t);
}
uint32_t Cbmd_VRaw_CloseWriteHandle(stru_MEDT_VRAW *h) { return Medt_VRaw_CloseWriteHandle(h); }
uint32_t Cbmd_VRaw_WriteData(stru_MEDT_VRAW *h, const uint8_t *d, uint32_t l, uint32_t ts) {
    return Medt_VRaw_WriteData(h, d, l, ts);
}
