// The video manager: the EncoderInfo table, the stored choices and stream
// queries, focus, the watchdog losing and finding the camera, and the one
// line for a node that cannot be opened.
#include <gtest/gtest.h>

#include <fstream>

#include "../../../platform/camera/tests/fake_v4l2.h"
#include "cos_test_dir.h"
#include "sys_log_capture.h"
#include "video_manager_test_util.h"

namespace {

using namespace vmtest;

// The watchdog period used throughout these tests. The timing bounds below are built on it: a lost
// camera must be reported within two periods plus 600 ms, and a returned one within one period
// plus 600 ms.
constexpr auto kPeriod = 400ms;  // the watchdog's period in these tests

// Every row expects the same frame rate (15), key interval (30), quality (90), pixel format and
// encoder type 0, because all rows use the Software backend. Only the size, preset, bit rate and
// 720p answer vary from row to row.
TEST(EncoderInfo, Table) {
    // hd and sd differ only in supports720p. A null device gets the same answers as sd.
    CamDeviceInfo hd, sd;
    hd.supports720p = true;
    sd.supports720p = false;
    struct Case {
        int32_t resolution, level;
        const CamDeviceInfo *device;
        int32_t w, h;
        const char *preset;
        int32_t bitrate;
        // Resolution 4 keeps width and height at 1280x720, but it drops to the 640x480 preset when
        // the device lacks 720p or is null. Resolutions 0, 1 and 3 give 640x480. At resolution 4,
        // levels 0, 1 and 2 give bit rates 128, 512 and 1024; at resolution 1 they give 64 and
        // 256. Levels 5 and -1 act as level 1.
        bool support720;
    } cases[] = {
        {4, 0, &hd, 1280, 720, kSessionPreset1280x720, 128, true},
        {4, 1, &hd, 1280, 720, kSessionPreset1280x720, 512, true},
        {4, 2, &hd, 1280, 720, kSessionPreset1280x720, 1024, true},
        {4, 5, &hd, 1280, 720, kSessionPreset1280x720, 512, true},  // an unknown level acts as 1
        {4, 1, &sd, 1280, 720, kSessionPreset640x480, 512, false},  // centred by the encoder
        {4, 0, nullptr, 1280, 720, kSessionPreset640x480, 128, false},
        {1, 0, &hd, 640, 480, kSessionPreset640x480, 64, true},
        {1, 1, &hd, 640, 480, kSessionPreset640x480, 256, true},
        {3, 2, &sd, 640, 480, kSessionPreset640x480, 1024, false},
        {0, -1, nullptr, 640, 480, kSessionPreset640x480, 256, false},
    };
    for (const Case &c : cases) {
        const EncoderInfo e =
            EncoderInfo::encoderInfoWithResolution(c.resolution, c.level, c.device, EncoderBackend::Software);
        // Only this first check streams the resolution and level, which is enough to tell which
        // row failed.
        EXPECT_EQ(c.w, e.width) << c.resolution << "/" << c.level;
        EXPECT_EQ(c.h, e.height);
        EXPECT_EQ(c.preset, e.cameraSessionType);
        EXPECT_EQ(c.bitrate, e.bitrate);
        EXPECT_EQ(c.support720, e.cameraIsSupport720P());
        EXPECT_EQ(c.resolution, e.curResolution);
        EXPECT_EQ(90, e.maxQuanlity);
        EXPECT_EQ(15, e.framerate);
        EXPECT_EQ(30, e.keyInterval);
        EXPECT_EQ(0x79757673, e.pixelFormat);
        EXPECT_EQ(0, e.encoderType);
    }
    // A resolution change resets the bit rate to level 1's.
    for (int32_t level : {0, 2}) {
        // The Session backend reports encoderType 1. Whether the start level is 0 or 2,
        // setResolution gives level 1's rate: 512 at resolution 4 and 256 at resolution 1.
        EncoderInfo e = EncoderInfo::encoderInfoWithResolution(1, level, &hd, EncoderBackend::Session);
        EXPECT_EQ(1, e.encoderType);
        e.setResolution(4);
        EXPECT_EQ(512, e.bitrate);
        e.setResolution(1);
        EXPECT_EQ(256, e.bitrate);
    }
}

// The focus flag sets whether the synthetic camera accepts focus points. The focus tests read the
// result back through the plug of the config that is returned here.
VideoManagerConfig Synthetic(bool focus = true) {
    VideoManagerConfig c;
    c.camera = "synthetic";
    c.watchdogPeriod = std::chrono::duration_cast<std::chrono::milliseconds>(kPeriod);
    c.cameras.synthetic.focusPoint = focus;
    return c;
}

TEST(VideoManager, StoredChoicesStreamQueriesAndFocus) {
    MainThread main;
    MemoryCaptureStore store;
    // These values are stored before the manager is built, so the checks that follow show it reads
    // them at construction. For example, 1024 is level 2's rate at 640x480.
    store.setCurVideoQualityLevle(2);
    store.setUseBrightnessAdjust(true);
    CountingDescriber describer;
    VideoManagerPorts ports;
    ports.store = &store;
    ports.describer = &describer;
    const VideoManagerConfig cfg = Synthetic();
    Manager vm(main, cfg, ports);

    // Built from the stored choices; nothing started.
    EXPECT_EQ(1024, vm->bitrateWithCamera(0, 0));
    EXPECT_TRUE(vm->getEncoder()->useBrightness());
    EXPECT_EQ(std::make_pair(640.0, 480.0), vm->resolutionWithCamera(0, 0));
    EXPECT_EQ(15, vm->framerateWithCamera(0, 0));
    EXPECT_EQ(30, vm->keyFrameIntervalWithCamera(0, 0));
    EXPECT_EQ(90, vm->imageQualityWithCamera(0, 0));
    EXPECT_EQ(1, vm->cameraCount());
    EXPECT_EQ(1, vm->streamCount(0));
    EXPECT_EQ(0, vm->currentCamerId());
    EXPECT_EQ(0, vm->currentStreamId());
    EXPECT_TRUE(vm->isSupport720P());
    EXPECT_FALSE(vm->getDeviceIsRunning());
    EXPECT_EQ(kSessionPreset640x480, vm->getCurSessionPreset());

    // start runs on the main queue and finishes before main.run returns. After that the device
    // must report running and three frames must be counted.
    main.run([&] { vm->start(); });
    EXPECT_TRUE(vm->getDeviceIsRunning());
    ASSERT_TRUE(vm.waitFrames(3));

    // Both changes go through the main queue. The empty job waits for that queue, so the store and
    // the encoder already hold the new choices before they are checked.
    vm->changeVideoQualityLevel(0);
    vm->brightnessAdjust(false);
    main.run([] {});
    EXPECT_EQ(0, store.curVideoQualityLevle());
    EXPECT_FALSE(store.useBrightnessAdjust());
    EXPECT_FALSE(vm->getEncoder()->useBrightness());
    // The bit rate is applied on the encoder's own queue, so this test waits for that queue too.
    // It then expects 64, which is level 0's rate at 640x480.
    vm.encoder().runOnQueue([] {});
    EXPECT_EQ(64, vm->bitrateWithCamera(0, 0));

    // Focus from viewers: relative to the encoder's picture, clamped.
    struct Case {
        int32_t x, y;
        double fx, fy;
    } cases[] = {{320, 240, 0.5, 0.5}, {-50, 100000, 0.0, 1.0}, {640, 0, 1.0, 0.0}};
    for (const Case &c : cases) {
        EXPECT_TRUE(vm->setFocusWithX(c.x, c.y));
        main.run([] {});
        EXPECT_DOUBLE_EQ(c.fx, cfg.cameras.synthetic.plug->focusX.load());
        EXPECT_DOUBLE_EQ(c.fy, cfg.cameras.synthetic.plug->focusY.load());
    }
    main.run([&] { vm->stop(); });
    EXPECT_FALSE(vm->getDeviceIsRunning());
    // Neither quality, brightness nor focus changes reach the describer. Only changeResolution
    // calls it, as the last test shows.
    EXPECT_EQ(0, describer.calls.load());
}

// Without focus support, setFocusWithX returns false and the camera's focusX stays at -1.0.
TEST(VideoManager, FocusNotSupportedOnACameraWithout) {
    MainThread main;
    const VideoManagerConfig cfg = Synthetic(false);
    Manager vm(main, cfg, {});
    EXPECT_FALSE(vm->setFocusWithX(10, 10));
    main.run([] {});
    EXPECT_EQ(-1.0, cfg.cameras.synthetic.plug->focusX.load());
}

TEST(VideoManager, WatchdogLosesAndFindsTheCamera) {
    LogLines log;
    MainThread main;
    // Counts the "newcameraplugin" notices and when the last one arrived. The manager posts one
    // when the camera returns.
    NoticeWatch plugged(main.notices, "newcameraplugin");
    const VideoManagerConfig cfg = Synthetic();
    Manager vm(main, cfg, {});
    main.run([&] { vm->start(); });
    ASSERT_TRUE(vm.waitFrames(5));
    EXPECT_FALSE(vm.encoder().paused());

    // The time is taken before unplugging, so the delay until the lost line is measured. The
    // encoder is then polled for the pause for up to 200 times 10 ms.
    const auto unplugged = Clock::now();
    cfg.cameras.synthetic.plug->unplug();
    ASSERT_TRUE(log.waitFor("check camera pnlugout"));
    const auto lost = Clock::now() - unplugged;
    EXPECT_LE(lost, 2 * kPeriod + 600ms);  // one to two periods, with room for a busy machine
    for (int i = 0; i < 200 && !vm.encoder().paused(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(vm.encoder().paused());
    EXPECT_FALSE(vm->getDeviceIsRunning());
    // Three further periods of failed rebuilds must add neither a second lost line nor a plug
    // notice.
    std::this_thread::sleep_for(3 * kPeriod);  // failed rebuilds say nothing more
    EXPECT_EQ(1u, log.count("check camera pnlugout"));
    EXPECT_EQ(0, plugged.count());

    const auto back = Clock::now();
    // After plugging back in, the notice must arrive within one period plus 600 ms. Frames must
    // resume, the encoder must be unpaused and the device must report running.
    cfg.cameras.synthetic.plug->plug();
    ASSERT_TRUE(plugged.waitCount(1));
    EXPECT_LE(plugged.last() - back, kPeriod + 600ms);
    ASSERT_TRUE(vm.waitFrames(5));
    EXPECT_FALSE(vm.encoder().paused());
    EXPECT_TRUE(vm->getDeviceIsRunning());
    main.run([&] { vm->stop(); });
}

class VideoManagerNodes : public ::testing::Test {
protected:
    // SetUp writes a video0 file into the test directory, points the camera listing at that
    // directory and routes camera I/O through the fake kernel. Each test's FakeKernel then decides
    // how every node path answers.
    void SetUp() override {
        std::ofstream(dir_.Sub("video0")).put('\n');
        cfg_.watchdogPeriod = std::chrono::duration_cast<std::chrono::milliseconds>(kPeriod);
        cfg_.cameras.deviceDir = dir_.path();
        cfg_.cameras.io = FakeKernel::Io();
    }
    CosTestDir dir_;
    VideoManagerConfig cfg_;
};

class VideoManagerNamedNode : public VideoManagerNodes,
                              public ::testing::WithParamInterface<std::pair<int, const char *>> {};

TEST_P(VideoManagerNamedNode, RefusedOpenIsOneLineAndCaptureStartsOnceItOpens) {
    const auto [err, text] = GetParam();
    const std::string node = dir_.Sub("video0");
    // The first FakeNode field is the error the node's open returns. The node offers YUYV at
    // 640x480 and 1280x720.
    FakeKernel k(std::map<std::string, FakeNode>{
        {node, FakeNode{err, true, {{V4L2_PIX_FMT_YUYV, {{640, 480}, {1280, 720}}}}, 0, 0}}});
    LogLines log;
    SysLogCapture sys;
    MainThread main;
    NoticeWatch plugged(main.notices, "newcameraplugin");
    cfg_.camera = node;
    Manager vm(main, cfg_, {});
    main.run([&] { vm->start(); });
    // With its open refused, the camera is reported lost once. Over five periods the node is
    // reopened at least five times, yet only one cannot-be-opened line appears, in both the
    // capture log and the system log.
    ASSERT_TRUE(log.waitFor("check camera pnlugout"));
    std::this_thread::sleep_for(5 * kPeriod);
    const std::string line = "camera " + node + " cannot be opened (" + text;
    EXPECT_EQ(1u, log.count(line)) << log.all();
    EXPECT_EQ(1u, sys.Count(line));
    EXPECT_EQ(1u, log.count("check camera pnlugout"));
    EXPECT_GE(k.opens(node), 5);  // tried at every period, silently
    EXPECT_TRUE(vm.encoder().paused());

    const auto freed = Clock::now();
    // Clearing the open error lets the next watchdog tick open the node. That tick must post the
    // plug notice within one period plus 600 ms and log the camera by its card name.
    k.setOpenError(node, 0);
    ASSERT_TRUE(plugged.waitCount(1));
    EXPECT_LE(plugged.last() - freed, kPeriod + 600ms);
    ASSERT_TRUE(vm.waitFrames(5));
    EXPECT_FALSE(vm.encoder().paused());
    EXPECT_EQ(1u, log.count("camera " + node + " (Fake Cam) is used"));
    main.run([&] { vm->stop(); });
}

// The node refuses the listing's probe and opens a moment later: the line
// names the camera by its card, not by its path.
TEST_F(VideoManagerNodes, NodeFreedBetweenProbeAndOpenIsNamedByItsCard) {
    const std::string node = dir_.Sub("video0");
    FakeKernel k(std::map<std::string, FakeNode>{
        {node, FakeNode{EBUSY, true, {{V4L2_PIX_FMT_YUYV, {{640, 480}, {1280, 720}}}}, 0, 0, 1}}});
    LogLines log;
    MainThread main;
    cfg_.camera = node;
    Manager vm(main, cfg_, {});
    main.run([&] { vm->start(); });
    ASSERT_TRUE(vm.waitFrames(5));
    EXPECT_EQ(2, k.opens(node));
    EXPECT_EQ(1u, log.count("camera " + node + " (Fake Cam) is used")) << log.all();
    EXPECT_EQ(0u, log.count("cannot be opened")) << log.all();
    main.run([&] { vm->stop(); });
}

// Each pair gives an errno and the exact text that must follow "cannot be opened (" in the logged
// line.
INSTANTIATE_TEST_SUITE_P(
    Errors, VideoManagerNamedNode,
    ::testing::Values(std::make_pair(EBUSY, "EBUSY); another program holds it"),
                      std::make_pair(EACCES, "EACCES); add the user to the \"video\" group")));

// In auto mode, the denied video0 and the MJPEG-only video1 each log one reason. The synthetic
// camera is then used, so frames arrive and no lost line is written.
TEST_F(VideoManagerNodes, AutoWithADeniedNodeSaysSoOnceAndUsesTheSyntheticCamera) {
    const std::string node = dir_.Sub("video0"), mjpeg = dir_.Sub("video1");
    std::ofstream(mjpeg).put('\n');
    FakeKernel k(std::map<std::string, FakeNode>{
        {node, FakeNode{EACCES, true, {}, 0, 0}},
        {mjpeg, FakeNode{0, true, {{V4L2_PIX_FMT_MJPEG, {{640, 480}, {1280, 720}}}}, 0, 0}}});
    LogLines log;
    MainThread main;
    cfg_.camera = "auto";
    Manager vm(main, cfg_, {});
    main.run([&] { vm->start(); });
    ASSERT_TRUE(vm.waitFrames(10));
    EXPECT_EQ(1u, log.count("camera " + node + " cannot be opened (EACCES); add the user to the \"video\" group"))
        << log.all();
    EXPECT_EQ(1u, log.count("camera " + mjpeg + " offers no YUYV format (MJPG) (EOPNOTSUPP); use a camera that "
                            "offers YUYV"))
        << log.all();
    EXPECT_EQ(1u, log.count("no usable camera node; the synthetic camera is used"));
    EXPECT_EQ(0u, log.count("check camera pnlugout"));
    main.run([&] { vm->stop(); });
}

// With the node absent, the device stays stopped, no view is returned and focus fails.
// changeResolution still stores 4, sets the encoder to 1280 wide and calls the describer once.
TEST_F(VideoManagerNodes, NoCameraLeavesEveryCaptureCallHarmless) {
    FakeKernel k(std::map<std::string, FakeNode>{});
    MainThread main;
    MemoryCaptureStore store;
    CountingDescriber describer;
    VideoManagerPorts ports;
    ports.store = &store;
    ports.describer = &describer;
    cfg_.camera = dir_.Sub("video9");  // absent
    Manager vm(main, cfg_, ports);
    main.run([&] { vm->start(); });
    EXPECT_FALSE(vm->getDeviceIsRunning());
    EXPECT_EQ(nullptr, vm->getCameraView({0, 0, 320, 240}));
    EXPECT_FALSE(vm->setFocusWithX(1, 1));
    vm->changeResolution(4);
    main.run([] {});
    EXPECT_EQ(4, store.curDefinition());
    EXPECT_EQ(1280, vm->getEncoder()->getWidth());
    EXPECT_EQ(1, describer.calls.load());
    main.run([&] { vm->stop(); });
}

}  // namespace
