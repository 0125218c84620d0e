// A capture session: one camera device, its newest-frame slot, and the
// delivery of frames on a serial queue (the application's "avDataoutput").
//
// Contract.
//  - The device's thread publishes each frame into the slot and, when no
//    delivery is already queued, queues one; the delivery takes the newest
//    frame. So a slow taker never slows capture and never sees a backlog:
//    frames it was too late for are dropped (counted in dropped()).
//  - A frame larger than the requested size is cropped to it (centred)
//    before the handler sees it; a smaller one passes as it is.
//  - The handler runs on the queue only, and never after stopRunning()
//    returned: stopRunning stops the device (joins its thread) and then
//    waits for the queue to run what was queued (called on the queue it
//    skips the wait and later deliveries do nothing).
//  - The preview tap: while enabled, each frame is also copied into a
//    second slot, which takePreview() reads from any thread (its callers
//    share a lock the capture thread never takes).
//  - open/start/stop come from one controlling thread (the main queue).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "camera.h"
#include "dispatch_queue.h"

class CamCapture {
public:
    using Handler = std::function<void(const CamFrame &)>;

    CamCapture(std::unique_ptr<CamDevice> device, DispatchQueue &queue, Handler handler);
    ~CamCapture();
    CamCapture(const CamCapture &) = delete;
    CamCapture &operator=(const CamCapture &) = delete;

    // The device's open: 0 or an errno value with the reason.
    int open(std::string *why);
    // The size asked of the device at the next start.
    void setRequestedSize(int32_t width, int32_t height);
    int startRunning(std::string *why);
    void stopRunning();
    bool isRunning() const;

    void setPreviewEnabled(bool on);
    // The newest previewed frame (packed rows, stride = width * 2); false
    // when none arrived since the last call.
    bool takePreview(std::vector<uint8_t> *bytes, int32_t *width, int32_t *height);

    CamDevice &device() { return *device_; }
    uint64_t delivered() const;
    uint64_t dropped() const;

private:
    struct Core;
    std::shared_ptr<Core> core_;
    std::unique_ptr<CamDevice> device_;
    DispatchQueue &queue_;
};
