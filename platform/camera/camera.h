// The camera stand-in: the application's capture devices, each a V4L2
// node or the synthetic test picture, listed in a stable order and opened
// through one interface.
//
// Contract.
//  - Cam_ListDevices answers the devices the camera setting names: "auto"
//    (or empty) the V4L2 nodes of the device folder that offer YUYV, by
//    node number, else the synthetic camera; "synthetic" the synthetic
//    camera; anything else that one node (listed even when it cannot be
//    opened, so the caller learns why when it opens it). Why each refused
//    node was refused comes back in `refused`.
//  - A device is opened (open), then started at a size (start): frames go to
//    the publisher given to start, on the device's own thread, until stop,
//    which joins that thread. Every frame is packed 4:2:2, YUYV order, at
//    the size the device chose nearest to the one asked (never scaled).
//  - Results are 0 or an errno value with a text for the user (CamOpenError
//    names the remedy); nothing here logs.
//  - The synthetic camera's switch (CamSyntheticSwitch) is the test hook
//    that unplugs and plugs it back: unplugged, running cameras deliver
//    nothing and open fails with ENODEV.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "cam_frame_slot.h"
#include "cam_v4l2_io.h"

// One frame as the capture delivers it; the bytes stay the capture's and
// are valid only during the call.
struct CamFrame {
    const uint8_t *data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    uint32_t captureMs = 0;
    uint64_t sequence = 0;
};

// Capture frame rate of every device.
constexpr int32_t kCamFramesPerSecond = 15;

// The capture-time code of the synthetic picture: the low 32 bits of the
// monotonic clock in ms at delivery, most significant bit first, as 32
// blocks of kCamCodeBlock x kCamCodeBlock pixels in one row starting at
// (kCamCodeLeft, kCamCodeTop) of the camera picture: luma 235 for a one,
// 16 for a zero. The band lies below the date-time text (top left) and
// above the logo (bottom left). A reader of an encoded stream reads each
// block's centre and takes above 128 as a one.
constexpr int32_t kCamCodeLeft = 16;
constexpr int32_t kCamCodeTop = 96;
constexpr int32_t kCamCodeBlock = 8;
constexpr int32_t kCamCodeBits = 32;

struct CamDeviceInfo {
    std::string id;    // node path, or "synthetic"
    std::string name;  // what the device calls itself
    bool synthetic = false;
    bool supports720p = false;  // offers 1280x720 YUYV
};

// The synthetic camera's test hooks, shared by every synthetic device of
// one system configuration: its plug, and the last focus point it was
// given (-1 before any).
struct CamSyntheticSwitch {
    std::atomic<bool> unplugged{false};
    std::atomic<double> focusX{-1};
    std::atomic<double> focusY{-1};
    void unplug() { unplugged.store(true); }
    void plug() { unplugged.store(false); }
};

struct CamSyntheticConfig {
    int32_t width = 640;  // native size
    int32_t height = 480;
    bool supports720p = true;  // also offers 1280x720
    bool focusPoint = true;    // answers a focus point
    std::shared_ptr<CamSyntheticSwitch> plug = std::make_shared<CamSyntheticSwitch>();
};

struct CamSystemConfig {
    std::string deviceDir = "/dev";
    CamV4l2Io io = CamV4l2_SystemIo();
    CamSyntheticConfig synthetic;
};

// Where a frame goes: the capture's newest-frame slot.
class CamFramePublisher {
public:
    virtual ~CamFramePublisher() = default;
    // The buffer to fill; the device's thread only.
    virtual CamBuffer &frameBuffer() = 0;
    virtual void publishFrame() = 0;
};

class CamDevice {
public:
    virtual ~CamDevice() = default;
    virtual const CamDeviceInfo &info() const = 0;
    // 0 or an errno value, with the reason in `why`.
    virtual int open(std::string *why) = 0;
    // Starts delivery at the offered size nearest width x height.
    virtual int start(int32_t width, int32_t height, CamFramePublisher *out, std::string *why) = 0;
    virtual void stop() = 0;
    virtual bool focusPointSupported() const { return false; }
    // x and y in 0..1 of the picture; false when not supported.
    virtual bool setFocusPoint(double /*x*/, double /*y*/) { return false; }
};

struct CamRefusal {
    std::string id;
    int error = 0;
    std::string why;
};

std::vector<CamDeviceInfo> Cam_ListDevices(const CamSystemConfig &sys, const std::string &setting,
                                           std::vector<CamRefusal> *refused);
std::unique_ptr<CamDevice> Cam_MakeDevice(const CamSystemConfig &sys, const CamDeviceInfo &info);

// The user's line for a device that cannot be used: "<id>: <why> (<errno
// name>); <remedy>", the remedy chosen by the error (for EACCES: add the
// user to the "video" group).
std::string CamOpenError(const std::string &id, int error, const std::string &why);

// Low 32 bits of the monotonic clock in ms: the clock of the capture-time
// code and of CamFrame::captureMs.
uint32_t Cam_MonotonicMs();

// The synthetic picture's drawing, for tests and the benchmark: fills
// `buf` (resized to width * height * 2) with frame `n` and the given code.
void Cam_DrawTestPicture(CamBuffer &buf, int32_t width, int32_t height, uint64_t n, uint32_t code);
// Reads the capture-time code back from a luma plane (row length `stride`)
// whose picture has its top left corner at (x0, y0).
uint32_t Cam_ReadCode(const uint8_t *luma, int32_t stride, int32_t x0, int32_t y0);
