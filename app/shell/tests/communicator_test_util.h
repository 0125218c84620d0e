// Helpers of the communicator's media tests: an encoder that records what it
// is asked, a video port over it, and a rig with the object interface's
// business stand-ins under a fresh streamer object.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "api_fakes.h"
#include "cos_test_dir.h"
#include "encoder.h"
#include "kiv_streamer.h"
#include "main_queue.h"
#include "server_communicator.h"

namespace commtest {

// Records each call it receives as a short tag in the order received, so a test can check which
// commands the communicator sent to the encoder. Frame grabs never return a frame, and the getters
// report fixed settings.
class RecordingEncoder : public Encoder {
public:
    void start() override { add("start"); }
    void stop() override { add("stop"); }
    void startGetRawVideo() override { add("startRaw"); }
    void stopGetRawVideo() override { add("stopRaw"); }
    void pause() override { add("pause"); }
    void resume() override { add("resume"); }
    void forceEncodeIDRFrame() override { add("idr"); }
    // The four values are recorded in argument order, so a call with 15, 500, 30, 90 is recorded
    // as "adjust(15,500,30,90)".
    void AdjustEncoderParamFramerate(int32_t f, int32_t b, int32_t k, int32_t q) override {
        add("adjust(" + std::to_string(f) + "," + std::to_string(b) + "," + std::to_string(k) + "," +
            std::to_string(q) + ")");
    }
    void changeResolutionWithWidth(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) override { add("size"); }
    // Always false and the buffer is left untouched, so a frame-grab path in the code under test
    // never gets a frame from this encoder.
    bool GetOneFrameToDetectWithFrameData(std::vector<uint8_t> &, int32_t *, int32_t *) override { return false; }
    bool GetOneFrameToPictureWithFrameData(std::vector<uint8_t> &, int32_t *, int32_t *) override { return false; }
    void recvOutputSampleBuffer(const CameraFrame &) override {}
    // The fixed 640x480, bitrate 500, framerate 15 and key-frame interval 30 match what PortVideo
    // reports for its camera, so both sides agree on the settings.
    int32_t getWidth() const override { return 640; }
    int32_t getHeight() const override { return 480; }
    int32_t getFramerate() const override { return 15; }
    int32_t getBitrate() const override { return 500; }
    int32_t getQuality() const override { return 90; }
    int32_t getKeyFrameInterval() const override { return 30; }

    // Returns every call recorded since the last take and empties the log, so each check sees only
    // the calls made after the previous one.
    std::vector<std::string> take() {
        std::lock_guard<std::mutex> g(mu_);
        auto out = std::move(calls_);
        // A moved-from vector is valid but its contents are not specified, so clear() is what
        // makes the log empty for the next take.
        calls_.clear();
        return out;
    }

private:
    // Callers may record from any thread, so every append and take uses the same mutex.
    void add(const std::string &c) {
        std::lock_guard<std::mutex> g(mu_);
        calls_.push_back(c);
    }
    std::mutex mu_;
    std::vector<std::string> calls_;
};

class PortVideo : public CommunicatorVideo {
public:
    int32_t cameraCount() const override { return 1; }
    int32_t streamCount(int32_t) const override { return 1; }
    bool isSupport720P() const override { return true; }
    std::pair<double, double> resolutionWithCamera(int32_t, int32_t) const override { return {640, 480}; }
    int32_t bitrateWithCamera(int32_t, int32_t) const override { return 500; }
    int32_t framerateWithCamera(int32_t, int32_t) const override { return 15; }
    int32_t keyFrameIntervalWithCamera(int32_t, int32_t) const override { return 30; }
    int32_t imageQualityWithCamera(int32_t, int32_t) const override { return 1; }
    bool setFocusWithX(int32_t, int32_t) override { return true; }
    // Each requested resolution is kept in call order under mu, so a test can read the sequence
    // the communicator asked for.
    void changeResolution(int32_t r) override {
        std::lock_guard<std::mutex> g(mu);
        resolutions.push_back(r);
    }
    void changeVideoQualityLevel(int32_t) override {}
    void brightnessAdjust(bool) override {}
    Encoder *getEncoder() override { return encoder.load(); }

    // Starts null, so getEncoder returns null until a test stores an encoder. It is atomic so that
    // store and getEncoder's load can run on different threads.
    std::atomic<Encoder *> encoder{nullptr};
    std::mutex mu;
    std::vector<int32_t> resolutions;
};

// Members are declared in the order they must outlive each other: dir, queue and video are
// destroyed after streamer and comm, which hold pointers to them.
struct Rig {
    CosTestDir dir;
    MainQueue queue;
    PortVideo video;
    std::unique_ptr<Kiv_Streamer> streamer;
    std::unique_ptr<ZelServerCommunicator> comm;

    // The fake API is cleared before the communicator is built, so the call log holds only what
    // this rig's communicator does. With the default null audio, the communicator gets no audio
    // port.
    explicit Rig(AudioStreamer *audio = nullptr) {
        ApiFake::Reset();
        streamer = std::make_unique<Kiv_Streamer>();
        CommunicatorConfig c;
        c.appFolder = dir.Sub("Videos/camstreamer");
        c.appVersion = "1.0";
        c.companyId = "abcdef123456";
        c.companyKey = "1234567890123456789";
        c.mainQueue = &queue;
        c.streamer = streamer.get();
        c.video = &video;
        c.audio = audio;
        comm = std::make_unique<ZelServerCommunicator>(c);
    }
    ~Rig() {
        // comm goes first because its config holds a raw pointer to streamer. The fake API's
        // outputs and player audio code are then set back to their defaults so that the next rig
        // starts clean.
        comm.reset();
        streamer.reset();
        ApiFake::Reset();
        ApiFake::SetOuts(ApiFake::Outs());
        ApiFake::SetPlayerAudioCode(0);
    }
};

}  // namespace commtest
