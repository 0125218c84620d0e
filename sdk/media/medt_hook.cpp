// The media hook table (see medt_hook.h), one static table of atomics, and
// the snapshot call that goes through its JPEG hook.
#include "medt_hook.h"

#include "cos_log.h"
#include "medt.h"

namespace {

// Holds the single static hook table and the setters, callers and reset that work on it. Setters
// never clear a hook, because a NULL argument is ignored; only the encode flag is stored as given,
// and Medt_Hook_Reset stores NULL into every slot. Each caller loads its pointer once and calls
// that loaded copy, so a setter running at the same time cannot make it call through NULL.
// Medt_GetOneJpg checks its arguments, calls the JPEG hook and hands back the bytes it produced.
stru_MEDT_FUNCS g_stFuns;

// Used by every hook setter; a NULL pfun leaves the slot as it was.
template <class F>
void SetIfGiven(std::atomic<F> &slot, F pfun) {
    if (pfun != nullptr) slot.store(pfun);
}

}  // namespace

// Gives callers direct access to the atomics; Medt_GetOneJpg loads the JPEG hook through it.
stru_MEDT_FUNCS *Medt_Get_FunTable() { return &g_stFuns; }

void Medt_Set_ReadStateNtyFun(PFUN_MEDT_READSTATE_NTY pfun) { SetIfGiven(g_stFuns.pfunReadStateNty, pfun); }
void Medt_Set_NeedIFrameFun(PFUN_MEDT_NEED_IFRAME pfun) { SetIfGiven(g_stFuns.pfunNeedIFrame, pfun); }
void Medt_Set_NtyValueFun(PFUN_MEDT_NTY_VALUE pfun) { SetIfGiven(g_stFuns.pfunNtyValue, pfun); }
void Medt_Set_VideoEncoderFun(PFUN_MEDT_ENCODER_CREATE pfun) {
    SetIfGiven(g_stFuns.pfunEncoderCreate, pfun);
    COS_LOG_INFO(MEDT_LOGSTR, "set video encode %p", reinterpret_cast<void *>(pfun));
}
void Medt_Set_VideoEncodeFrameFun(PFUN_MEDT_ENCODE_FRAME pfun) { SetIfGiven(g_stFuns.pfunEncodeFrame, pfun); }
void Medt_Set_VideoEncoderCloseFun(PFUN_MEDT_ENCODER_CLOSE pfun) { SetIfGiven(g_stFuns.pfunEncoderClose, pfun); }
void Medt_Set_JpegFun(PFUN_MEDT_JPEG pfun) { SetIfGiven(g_stFuns.pfunJpeg, pfun); }
void Medt_Set_EncodeFlag(int32_t iFlag) { g_stFuns.iEncodeFlag.store(iFlag); }
void Medt_Set_StreamFrameNtyFun(PFUN_MEDT_FRAME_NTY pfun) { SetIfGiven(g_stFuns.pfunStreamFrameNty, pfun); }
void Medt_Set_PlayFrameNtyFun(PFUN_MEDT_FRAME_NTY pfun) { SetIfGiven(g_stFuns.pfunPlayFrameNty, pfun); }

// Returns 1 only when a hook was loaded and called; the hook's own return value is dropped.
uint32_t Medt_Hook_ReadState(void *hHandle, uint32_t uiUsed, uint32_t uiKind) {
    PFUN_MEDT_READSTATE_NTY pfun = g_stFuns.pfunReadStateNty.load();
    if (pfun == nullptr) return 0;
    pfun(hHandle, uiUsed, uiKind);
    return 1;
}

uint32_t Medt_Hook_NeedIFrame(void *hChannel) {
    PFUN_MEDT_NEED_IFRAME pfun = g_stFuns.pfunNeedIFrame.load();
    if (pfun == nullptr) return 0;
    pfun(hChannel);
    return 1;
}

bool Medt_Hook_HasNeedIFrame() { return g_stFuns.pfunNeedIFrame.load() != nullptr; }

// Both conditions are needed: with a create hook set but the flag at MEDT_ENCODE_ASYNC (2), the
// result is false.
bool Medt_Hook_EncoderReady() {
    return g_stFuns.pfunEncoderCreate.load() != nullptr && g_stFuns.iEncodeFlag.load() == 0;
}

void Medt_Hook_StreamFrame() {
    if (PFUN_MEDT_FRAME_NTY pfun = g_stFuns.pfunStreamFrameNty.load()) pfun();
}

void Medt_Hook_PlayFrame() {
    if (PFUN_MEDT_FRAME_NTY pfun = g_stFuns.pfunPlayFrameNty.load()) pfun();
}

// Unlike the setters, this stores NULL directly, so every hook is really forgotten.
void Medt_Hook_Reset() {
    g_stFuns.iEncodeFlag.store(0);
    g_stFuns.pfunReadStateNty.store(nullptr);
    g_stFuns.pfunNeedIFrame.store(nullptr);
    g_stFuns.pfunNtyValue.store(nullptr);
    g_stFuns.pfunEncoderCreate.store(nullptr);
    g_stFuns.pfunEncodeFrame.store(nullptr);
    g_stFuns.pfunEncoderClose.store(nullptr);
    g_stFuns.pfunJpeg.store(nullptr);
    g_stFuns.pfunStreamFrameNty.store(nullptr);
    g_stFuns.pfunPlayFrameNty.store(nullptr);
}

// A negative camera or stream, a NULL output pointer, an unset hook or a negative hook result all
// return COS_ERR and leave both outputs untouched.
uint32_t Medt_GetOneJpg(int32_t iCamera, int32_t iStream, uint32_t uiFlag, uint8_t **ppucJpeg, uint32_t *puiLen) {
    if (iCamera < 0 || iStream < 0 || ppucJpeg == nullptr || puiLen == nullptr) return COS_ERR;
    PFUN_MEDT_JPEG pfunJpeg = Medt_Get_FunTable()->pfunJpeg.load();
    if (pfunJpeg == nullptr) return COS_ERR;
    uint8_t *pucJpeg = nullptr;
    uint32_t uiLen = 0;
    if (pfunJpeg(iCamera, iStream, uiFlag, &pucJpeg, &uiLen) < 0) return COS_ERR;
    // A hook that gave no bytes did not produce a snapshot.
    if (pucJpeg == nullptr || uiLen == 0) return COS_ERR;
    *ppucJpeg = pucJpeg;
    *puiLen = uiLen;
    // The caller receives the provider's own bytes, which stay valid only until the same thread's
    // next JPEG call.
    return COS_OK;
}
