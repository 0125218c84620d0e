// See cam_capture.h.
#include "cam_capture.h"

#include <algorithm>
#include <cstring>

// The state that frames travel through, shared between the device's thread, the delivery queue and
// the controlling thread. It is held by shared_ptr so that each queued delivery carries only a
// weak_ptr: once the CamCapture and its Core are gone, weak.lock() fails and the delivery does
// nothing.
struct CamCapture::Core final : CamFramePublisher, std::enable_shared_from_this<CamCapture::Core> {
    DispatchQueue *queue = nullptr;
    Handler handler;
    CamFrameSlot slot;
    CamFrameSlot preview;
    std::mutex previewMu;  // takers of the preview slot only
    std::atomic<bool> running{false};
    std::atomic<bool> pending{false};  // a delivery is queued
    std::atomic<bool> previewOn{false};
    std::atomic<int32_t> wantW{640}, wantH{480};
    std::atomic<uint64_t> delivered{0}, dropped{0};

    CamBuffer &frameBuffer() override { return slot.back(); }

    // The preview copy is made from slot.back() before slot.publish(), because publish swaps
    // back() for another buffer. Rows are packed: a 640-wide source with stride 1344 gives row
    // 1280, so the preview's stride is 1280 and the padding is left out.
    void publishFrame() override {
        if (previewOn.load(std::memory_order_acquire)) {
            const CamBuffer &src = slot.back();
            CamBuffer &dst = preview.back();
            const size_t row = static_cast<size_t>(src.width) * 2;
            dst.bytes.resize(row * src.height);
            for (int32_t y = 0; y < src.height; ++y)
                memcpy(dst.bytes.data() + row * y, src.bytes.data() + static_cast<size_t>(src.stride) * y, row);
            dst.width = src.width;
            dst.height = src.height;
            dst.stride = static_cast<int32_t>(row);
            dst.captureMs = src.captureMs;
            dst.sequence = src.sequence;
            preview.publish();
        }
        // publish answers true when the previous frame was never taken, so it is counted here as
        // dropped.
        if (slot.publish()) dropped.fetch_add(1, std::memory_order_relaxed);
        // The exchange lets at most one delivery be queued at a time. If the queue refuses the
        // task, pending is cleared so that the next frame tries to queue again.
        if (!pending.exchange(true, std::memory_order_acq_rel)) {
            std::weak_ptr<Core> weak = weak_from_this();
            if (!queue->async([weak] {
                    if (auto c = weak.lock()) c->deliver();
                }))
                pending.store(false);
        }
    }

    void deliver() {
        // Clearing pending before take() means a frame published while the handler runs queues a
        // fresh delivery instead of waiting until the following frame.
        pending.store(false, std::memory_order_release);
        const CamBuffer *b = slot.take();
        if (b == nullptr || !running.load(std::memory_order_acquire)) return;
        CamFrame f{b->bytes.data(), b->width, b->height, b->stride, b->captureMs, b->sequence};
        const int32_t w = wantW.load(), h = wantH.load();
        // Only the data pointer, width and height change; the stride stays, so each row still
        // skips the cropped bytes. For example, 1280x720 with a wanted size of 640x480 gives x0 =
        // 320 and y0 = 120, and data moves forward by 120*2560 + 320*2 = 307840 bytes.
        if (f.width > w || f.height > h) {
            // Centred crop; x stays even so the Cb/Cr pairs keep their order.
            const int32_t x0 = f.width > w ? ((f.width - w) / 2) & ~1 : 0;
            const int32_t y0 = f.height > h ? (f.height - h) / 2 : 0;
            f.data += static_cast<size_t>(y0) * f.stride + static_cast<size_t>(x0) * 2;
            f.width = std::min(f.width, w);
            f.height = std::min(f.height, h);
        }
        handler(f);
        delivered.fetch_add(1, std::memory_order_relaxed);
    }
};

CamCapture::CamCapture(std::unique_ptr<CamDevice> device, DispatchQueue &queue, Handler handler)
    : core_(std::make_shared<Core>()), device_(std::move(device)), queue_(queue) {
    core_->queue = &queue;
    core_->handler = std::move(handler);
}

CamCapture::~CamCapture() { stopRunning(); }

bool CamCapture::isRunning() const { return core_->running.load(std::memory_order_acquire); }
void CamCapture::setPreviewEnabled(bool on) { core_->previewOn.store(on, std::memory_order_release); }
uint64_t CamCapture::delivered() const { return core_->delivered.load(); }
uint64_t CamCapture::dropped() const { return core_->dropped.load(); }

int CamCapture::open(std::string *why) { return device_->open(why); }

void CamCapture::setRequestedSize(int32_t width, int32_t height) {
    core_->wantW.store(width);
    core_->wantH.store(height);
}

int CamCapture::startRunning(std::string *why) {
    if (isRunning()) return 0;
    // running is set before the device starts so that deliver() does not discard the first frames;
    // it is set back to false if start fails.
    core_->running.store(true, std::memory_order_release);
    const int err = device_->start(core_->wantW.load(), core_->wantH.load(), core_.get(), why);
    if (err != 0) core_->running.store(false, std::memory_order_release);
    return err;
}

void CamCapture::stopRunning() {
    // The exchange tells whether this call is the one that stopped a running session; only then is
    // the queue drained. Called on the queue itself, sync would wait on its own task, so the wait
    // is skipped.
    const bool was = core_->running.exchange(false, std::memory_order_acq_rel);
    device_->stop();
    // A delivery already running finishes before this returns; later ones
    // see running false and do nothing.
    if (was && !queue_.isCurrent()) queue_.sync([] {});
}

bool CamCapture::takePreview(std::vector<uint8_t> *bytes, int32_t *width, int32_t *height) {
    // The preview slot allows a single consumer, so this lock serialises callers from different
    // threads.
    std::lock_guard<std::mutex> g(core_->previewMu);
    const CamBuffer *b = core_->preview.take();
    if (b == nullptr) return false;
    bytes->assign(b->bytes.begin(), b->bytes.begin() + static_cast<size_t>(b->stride) * b->height);
    *width = b->width;
    *height = b->height;
    return true;
}
