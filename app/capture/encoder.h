// The live encoder's interface: the one set of messages through which the
// video manager and the server communicator drive whichever live encoder is
// current (software or hardware), and the camera frame it takes.
//
// Rates are the stream's: bit rate in kbit/s (as x264 counts it), frame rate
// in frames per second, key interval in frames, image quality 0..100.
// Every method may be called from any thread; see each implementation for
// where the work runs.
#pragma once

#include <atomic>
#include <cstdint>
#include <vector>

// One camera frame as the capture hands it over. The data stays the
// caller's and is read only during recvOutputSampleBuffer. `stride` is the
// length of a row in bytes (of the luma plane for planar formats, which must
// then be tightly packed).
struct CameraFrame {
    const uint8_t *data = nullptr;
    int32_t width = 0;
    int32_t height = 0;
    int32_t stride = 0;
    uint32_t fourcc = 0;  // EN_YUV_FOURCC
};

class Encoder {
public:
    virtual ~Encoder() = default;

    // When set, every converted frame passes through the low-light
    // brightness adjustment before the watermarks.
    bool useBrightness() const { return useBrightness_.load(std::memory_order_relaxed); }
    void setUseBrightness(bool on) { useBrightness_.store(on, std::memory_order_relaxed); }

    // The video collect flag: encoded output on or off.
    virtual void start() = 0;
    virtual void stop() = 0;
    // The raw video collect flag: raw I420 output on or off.
    virtual void startGetRawVideo() = 0;
    virtual void stopGetRawVideo() = 0;
    // Camera gone / back: ticks do nothing while paused.
    virtual void pause() = 0;
    virtual void resume() = 0;
    // The next encoded picture is an IDR picture with its parameter sets.
    virtual void forceEncodeIDRFrame() = 0;
    virtual void AdjustEncoderParamFramerate(int32_t framerate, int32_t bitrate, int32_t keyInterval,
                                             int32_t imageQuanlity) = 0;
    // Synchronous: when it returns no frame of the old size is sent any more.
    virtual void changeResolutionWithWidth(int32_t width, int32_t height, int32_t framerate, int32_t bitrate,
                                           int32_t keyInterval, int32_t imageQuanlity) = 0;

    // Copies of the current prepared frame (I420, with the brightness
    // adjustment and both watermarks) into the caller's buffer, resized to
    // width * height * 3 / 2. False when there is no prepared frame yet; the
    // outputs are then left untouched.
    virtual bool GetOneFrameToDetectWithFrameData(std::vector<uint8_t> &frameData, int32_t *width,
                                                  int32_t *height) = 0;
    virtual bool GetOneFrameToPictureWithFrameData(std::vector<uint8_t> &frameData, int32_t *width,
                                                   int32_t *height) = 0;

    // A new camera frame, on the capture thread.
    virtual void recvOutputSampleBuffer(const CameraFrame &frame) = 0;

    virtual int32_t getWidth() const = 0;
    virtual int32_t getHeight() const = 0;
    virtual int32_t getFramerate() const = 0;
    virtual int32_t getBitrate() const = 0;
    virtual int32_t getQuality() const = 0;
    virtual int32_t getKeyFrameInterval() const = 0;

private:
    std::atomic<bool> useBrightness_{false};
};
