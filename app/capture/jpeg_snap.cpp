// The JPEG snapshot context (see jpeg_snap.h).
//
// Ownership: the context records live in a fixed table for the whole
// process (a destroyed one is only marked free), so a late call with an old
// pointer finds a free record and fails instead of touching freed memory.
// The buffers belong to the threads: each thread's work and JPEG buffers of a
// set are made on its first snapshot of that size and freed by the thread's
// end. No lock: a context's in-use flag is an atomic, its sizes never change,
// and no buffer is shared between threads.
#include "jpeg_snap.h"

#include <atomic>
#include <memory>
#include <new>

#include "cos_log.h"
#include "cos_types.h"
#include "jpeg_encoder.h"
#include "yuv_convert.h"

constexpr uint32_t kSnapMagic = 0x4A534E50;  // "JSNP"

struct stru_JPEG_SNAP_CTX {
    uint32_t uiMagic;
    std::atomic<bool> bInUse;
    stru_JPEG_SNAP_SET astSet[2];  // 640x480, then 1280x720
};

namespace {

constexpr const char *kLog = "PID_APP";
// Contexts at once in the process: the application makes one.
constexpr uint32_t kMaxContexts = 4;
constexpr stru_JPEG_SNAP_SET kSets[2] = {{640, 480, 640 * 480 * 3 / 2}, {1280, 720, 1280 * 720 * 3 / 2}};

// Sizes are fixed from the start, so opening a context only flips its flag.
stru_JPEG_SNAP_CTX g_astCtx[kMaxContexts] = {{kSnapMagic, false, {kSets[0], kSets[1]}},
                                             {kSnapMagic, false, {kSets[0], kSets[1]}},
                                             {kSnapMagic, false, {kSets[0], kSets[1]}},
                                             {kSnapMagic, false, {kSets[0], kSets[1]}}};

// The calling thread's buffers, per set.
struct ThreadBufs {
    std::unique_ptr<uint8_t[]> work[2];
    std::unique_ptr<uint8_t[]> jpeg[2];
};
thread_local ThreadBufs t_stBufs;

bool CtxLive(const stru_JPEG_SNAP_CTX *ctx) {
    for (const auto &c : g_astCtx) {
        if (&c == ctx) return c.uiMagic == kSnapMagic && c.bInUse.load(std::memory_order_acquire);
    }
    return false;
}

int SetIndex(uint32_t w) { return w == 640 ? 0 : (w == 1280 ? 1 : -1); }

enum class SnapKind { kFull, kHalf, kThumb };

uint32_t Snap(stru_JPEG_SNAP_CTX *ctx, const uint8_t *frame, uint32_t *len, uint8_t **jpeg, uint32_t w, uint32_t h,
              SnapKind kind) {
    COS_CHECK_PTR(kLog, ctx);
    COS_CHECK_PTR(kLog, frame);
    COS_CHECK_PTR(kLog, len);
    COS_CHECK_PTR(kLog, jpeg);
    if (!CtxLive(ctx)) {
        COS_LOG_ERR(kLog, "snapshot context %p not open", static_cast<void *>(ctx));
        return COS_ERR_PARAM;
    }
    const int idx = SetIndex(w);
    if (idx < 0 || static_cast<int32_t>(h) != ctx->astSet[idx].iHeight) {
        COS_LOG_ERR(kLog, "no snapshot set for %ux%u", w, h);
        return COS_ERR_PARAM;
    }
    const stru_JPEG_SNAP_SET &set = ctx->astSet[idx];
    ThreadBufs &bufs = t_stBufs;
    if (!bufs.jpeg[idx]) bufs.jpeg[idx].reset(new (std::nothrow) uint8_t[set.uiBufSize]);
    if (kind != SnapKind::kFull && !bufs.work[idx]) bufs.work[idx].reset(new (std::nothrow) uint8_t[set.uiBufSize]);
    if (!bufs.jpeg[idx] || (kind != SnapKind::kFull && !bufs.work[idx])) {
        COS_LOG_ERR(kLog, "no memory for snapshot buffers of %ux%u", w, h);
        return COS_ERR_MEM;
    }
    uint8_t *work = bufs.work[idx].get();
    uint32_t cw = static_cast<uint32_t>(set.iWidth), ch = static_cast<uint32_t>(set.iHeight);
    // Format 8 only reads the frame; the encoder writes to RGB inputs only.
    uint8_t *src = const_cast<uint8_t *>(frame);
    if (kind != SnapKind::kFull) {
        do {
            // The first halving reads the caller's frame, the next ones the work buffer in place.
            const uint32_t r = Yuv_I420HalfScale(src, work, cw, ch);
            if (r != COS_OK) return r;
            src = work;
            cw /= 2, ch /= 2;
        } while (kind == SnapKind::kThumb && (cw > JPEG_SNAP_THUMB_MAX_W || ch > JPEG_SNAP_THUMB_MAX_H));
    }
    uint32_t out = 0;
    const uint32_t r = Jpeg_EncodeImage(src, bufs.jpeg[idx].get(), set.uiBufSize, JPEG_SNAP_QUALITY, EN_JPEG_FMT_I420,
                                        cw, ch, JPEG_SNAP_TAG, &out);
    if (r != COS_OK) {
        COS_LOG_CALLERR(kLog, "Jpeg_EncodeImage", r);
        return r;
    }
    *jpeg = bufs.jpeg[idx].get();
    *len = out;
    return COS_OK;
}

}  // namespace

stru_JPEG_SNAP_CTX *Jpeg_SnapCtxCreate() {
    for (auto &c : g_astCtx) {
        bool expected = false;
        if (c.bInUse.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) return &c;
    }
    COS_LOG_ERR(kLog, "no free snapshot context");
    return nullptr;
}

void Jpeg_SnapCtxDestroy(stru_JPEG_SNAP_CTX *pstCtx) {
    if (pstCtx == nullptr || !CtxLive(pstCtx)) return;
    pstCtx->bInUse.store(false, std::memory_order_release);
}

const stru_JPEG_SNAP_SET *Jpeg_SnapCtxGetSet(stru_JPEG_SNAP_CTX *pstCtx, uint32_t uiWidth) {
    if (pstCtx == nullptr || !CtxLive(pstCtx)) return nullptr;
    const int idx = SetIndex(uiWidth);
    return idx < 0 ? nullptr : &pstCtx->astSet[idx];
}

uint32_t Jpeg_SnapEncodeFull(stru_JPEG_SNAP_CTX *pstCtx, const uint8_t *pucFrame, uint32_t *puiLen,
                             uint8_t **ppucJpeg, uint32_t uiWidth, uint32_t uiHeight) {
    return Snap(pstCtx, pucFrame, puiLen, ppucJpeg, uiWidth, uiHeight, SnapKind::kFull);
}

uint32_t Jpeg_SnapEncodeHalf(stru_JPEG_SNAP_CTX *pstCtx, const uint8_t *pucFrame, uint32_t *puiLen,
                             uint8_t **ppucJpeg, uint32_t uiWidth, uint32_t uiHeight) {
    return Snap(pstCtx, pucFrame, puiLen, ppucJpeg, uiWidth, uiHeight, SnapKind::kHalf);
}

uint32_t Jpeg_SnapEncodeThumb(stru_JPEG_SNAP_CTX *pstCtx, const uint8_t *pucFrame, uint32_t *puiLen,
                              uint8_t **ppucJpeg, uint32_t uiWidth, uint32_t uiHeight) {
    return Snap(pstCtx, pucFrame, puiLen, ppucJpeg, uiWidth, uiHeight, SnapKind::kThumb);
}
