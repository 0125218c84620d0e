// The camera stand-in: the V4L2 format choice from tables of device
// answers, the device list of each camera setting, the user's line for a
// node that cannot be used, cropping of a larger answer, and the synthetic
// picture with its capture-time code.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>

#include "cam_capture.h"
#include "camera.h"
#include "cos_test_dir.h"
#include "fake_v4l2.h"

namespace {

using namespace std::chrono_literals;
using Sizes = std::vector<std::pair<int32_t, int32_t>>;

// Four-character codes used to build the device tables below.
constexpr uint32_t kYuyv = V4L2_PIX_FMT_YUYV;
constexpr uint32_t kMjpg = V4L2_PIX_FMT_MJPEG;

// The third case skips MJPG and compares 800x600 (distance 160 + 120 = 280) with 1920x1080 (1280 +
// 600 = 1880), so it gets 800x600. The fourth case, asking 1280x720, compares 320x240 (distance
// 1440) with 640x360 (distance 1000), so it gets 640x360.
TEST(CamV4l2Choose, NearestYuyvSize) {
    struct Case {
        std::vector<CamV4l2Format> formats;
        int32_t w, h;
        bool ok;
        int32_t gotW, gotH;
        const char *why;
    } cases[] = {
        {{{kYuyv, {{640, 480}, {1280, 720}}}}, 1280, 720, true, 1280, 720, ""},
        {{{kYuyv, {{640, 480}, {1280, 720}}}}, 640, 480, true, 640, 480, ""},
        {{{kMjpg, {{1280, 720}}}, {kYuyv, {{800, 600}, {1920, 1080}}}}, 640, 480, true, 800, 600, ""},
        {{{kYuyv, {{320, 240}, {640, 360}}}}, 1280, 720, true, 640, 360, ""},
        {{{kYuyv, {{320, 240}, {960, 540}}}}, 640, 480, true, 960, 540, ""},
        {{{kMjpg, {{640, 480}, {1280, 720}}}}, 640, 480, false, 0, 0, "offers no YUYV format (MJPG)"},
        {{{kYuyv, {}}}, 640, 480, false, 0, 0, "YUYV without sizes"},
        {{}, 640, 480, false, 0, 0, "offers no YUYV format (none)"},
    };
    for (const Case &c : cases) {
        const CamV4l2Choice got = CamV4l2_Choose(c.formats, c.w, c.h);
        EXPECT_EQ(c.ok, got.ok) << c.w << "x" << c.h;
        if (c.ok) {
            EXPECT_EQ(c.gotW, got.width);
            EXPECT_EQ(c.gotH, got.height);
        } else {
            // A substring check, since the reason may carry more text around the expected part.
            EXPECT_NE(std::string::npos, got.why.find(c.why)) << got.why;
        }
    }
}

class CamDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The files only need to exist in the listing; opens and ioctls are answered by the fake
        // kernel, not by the files.
        for (const char *n : {"video0", "video1", "video2", "video10", "vbi0", "videoX"})
            std::ofstream(dir_.Sub(n)).put('\n');
        sys_.deviceDir = dir_.path();
        sys_.io = FakeKernel::Io();
    }
    std::string Node(const char *n) const { return dir_.Sub(n); }

    CosTestDir dir_;
    CamSystemConfig sys_;
};

TEST_F(CamDevicesTest, AutoListsYuyvNodesInNodeOrderAndSaysWhyOthersAreRefused) {
    // Per the expectations below, video0 fails to open with EACCES, video1 offers only MJPG,
    // video2 is not a capture node, and only video10 is usable; vbi0 and videoX are expected to be
    // neither listed nor refused.
    FakeKernel k({{Node("video0"), {EACCES, true, {}, 0, 0}},
                  {Node("video1"), {0, true, {{kMjpg, {{1280, 720}}}}, 0, 0}},
                  {Node("video2"), {0, false, {}, 0, 0}},
                  {Node("video10"), {0, true, {{kYuyv, {{640, 480}, {1280, 720}}}}, 0, 0}}});
    std::vector<CamRefusal> refused;
    const auto list = Cam_ListDevices(sys_, "auto", &refused);
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(Node("video10"), list[0].id);
    EXPECT_EQ("Fake Cam", list[0].name);
    EXPECT_TRUE(list[0].supports720p);
    EXPECT_FALSE(list[0].synthetic);
    // Refusals come in node order, each with the error of the step that refused it: the open, the
    // YUYV choice (ENOTSUP), and the capability check (ENODEV).
    ASSERT_EQ(3u, refused.size());
    EXPECT_EQ(Node("video0"), refused[0].id);
    EXPECT_EQ(EACCES, refused[0].error);
    EXPECT_EQ(ENOTSUP, refused[1].error);
    EXPECT_NE(std::string::npos, refused[1].why.find("MJPG"));
    EXPECT_EQ(ENODEV, refused[2].error);
    // Zero open descriptors shows each probe closed its node, including the ones it refused.
    EXPECT_EQ(0, k.openFds());  // probing closes what it opened
}

// Empty and "auto" both skip busy video0 and pick video1, while a named node is listed as it
// stands, without being probed.
TEST_F(CamDevicesTest, EachSettingNamesItsDevices) {
    FakeKernel k({{Node("video0"), {EBUSY, true, {}, 0, 0}}, {Node("video1"), {0, true, {{kYuyv, {{640, 480}}}}, 0, 0}}});
    struct Case {
        std::string setting;
        std::string id;
        bool synthetic;
    } cases[] = {
        {"", Node("video1"), false},
        {"auto", Node("video1"), false},
        {"synthetic", "synthetic", true},
        {Node("video0"), Node("video0"), false},  // listed although busy
        {Node("video7"), Node("video7"), false},  // listed although absent
    };
    for (const Case &c : cases) {
        const auto list = Cam_ListDevices(sys_, c.setting, nullptr);
        ASSERT_EQ(1u, list.size()) << c.setting;
        EXPECT_EQ(c.id, list[0].id);
        EXPECT_EQ(c.synthetic, list[0].synthetic);
    }
    // A named node that cannot be opened says why at open.
    auto dev = Cam_MakeDevice(sys_, Cam_ListDevices(sys_, Node("video0"), nullptr)[0]);
    std::string why;
    EXPECT_EQ(EBUSY, dev->open(&why));
}

TEST_F(CamDevicesTest, AutoWithoutUsableNodeIsTheSyntheticCamera) {
    FakeKernel k(std::map<std::string, FakeNode>{{Node("video0"), FakeNode{EACCES, true, {}, 0, 0}}});
    std::vector<CamRefusal> refused;
    const auto list = Cam_ListDevices(sys_, "auto", &refused);
    ASSERT_EQ(1u, list.size());
    EXPECT_TRUE(list[0].synthetic);
    EXPECT_EQ(4u, refused.size());  // video0 denied, the others absent from the fake
}

TEST(CamOpenError, NamesNodeReasonAndRemedy) {
    struct Case {
        int err;
        const char *name;
        const char *remedy;
    } cases[] = {
        {EACCES, "EACCES", "add the user to the \"video\" group"},
        {EBUSY, "EBUSY", "another program holds it"},
        {ENOTSUP, "EOPNOTSUPP", "YUYV"},  // one number on Linux
        {ENOENT, "ENOENT", "plugged in"},
    };
    for (const Case &c : cases) {
        const std::string line = CamOpenError("/dev/video0", c.err, "cannot be opened");
        // Every line starts with "camera ", the id and the reason, then the errno name in
        // brackets.
        EXPECT_EQ(0u, line.find("camera /dev/video0 cannot be opened (")) << line;
        EXPECT_NE(std::string::npos, line.find(c.name)) << line;
        EXPECT_NE(std::string::npos, line.find(c.remedy)) << line;
    }
}

// Frames of a capture, waited for with a generous limit.
struct Frames {
    std::mutex mu;
    std::condition_variable cv;
    std::vector<CamFrame> frames;
    std::vector<std::vector<uint8_t>> bytes;
    // Only width * 2 bytes of each row are copied, dropping any stride padding, because f.data is
    // valid only during the call.
    void add(const CamFrame &f) {
        std::lock_guard<std::mutex> g(mu);
        frames.push_back(f);
        std::vector<uint8_t> rows;
        for (int32_t y = 0; y < f.height; ++y)
            rows.insert(rows.end(), f.data + static_cast<size_t>(y) * f.stride,
                        f.data + static_cast<size_t>(y) * f.stride + f.width * 2);
        bytes.push_back(std::move(rows));
        cv.notify_all();
    }
    size_t count() {
        std::lock_guard<std::mutex> g(mu);
        return frames.size();
    }
    // Returns false once 60 s pass without n frames; the tests assert on that result.
    bool wait(size_t n) {
        std::unique_lock<std::mutex> l(mu);
        return cv.wait_for(l, 60s, [&] { return frames.size() >= n; });
    }
};

TEST_F(CamDevicesTest, LargerAnswerIsCroppedToTheSizeAsked) {
    // The node lists only 640x480, but this test expects frames cropped from an 800x600 device
    // answer.
    FakeKernel k({{Node("video0"), {0, true, {{kYuyv, {{640, 480}}}}, 800, 600}}});
    DispatchQueue q("avDataoutput");
    Frames got;
    CamCapture cap(Cam_MakeDevice(sys_, Cam_ListDevices(sys_, Node("video0"), nullptr)[0]), q,
                   [&](const CamFrame &f) { got.add(f); });
    std::string why;
    ASSERT_EQ(0, cap.open(&why)) << why;
    cap.setRequestedSize(640, 480);
    ASSERT_EQ(0, cap.startRunning(&why)) << why;
    ASSERT_TRUE(got.wait(3));
    cap.stopRunning();
    const size_t n = got.count();
    EXPECT_EQ(640, got.frames[0].width);
    EXPECT_EQ(480, got.frames[0].height);
    // The centre of 800x600: columns 80.., rows 60.. of the device frame.
    const auto &b = got.bytes[0];
    for (int32_t y : {0, 1, 479})
        for (int32_t x : {0, 2, 639}) {
            // The luma at output (x, y) is device column x + 80 plus row y + 60, modulo 256: (0,
            // 0) gives 140, and (639, 479) gives 1258 mod 256 = 234. The byte at pixel (x | 1)
            // times 2 plus 1 is the V byte of the pair, and it carries its row, y + 60.
            EXPECT_EQ(static_cast<uint8_t>(x + 80 + y + 60), b[(static_cast<size_t>(y) * 640 + x) * 2]);
            EXPECT_EQ(static_cast<uint8_t>(y + 60), b[(static_cast<size_t>(y) * 640 + (x | 1)) * 2 + 1]);
        }
    // Nothing is delivered after the stop.
    std::this_thread::sleep_for(100ms);
    // An unchanged count 100 ms after stopRunning shows delivery ended with the stop.
    EXPECT_EQ(n, got.count());
}

TEST(CamSynthetic, PictureCarriesItsCode) {
    CamBuffer b;
    for (auto [w, h] : {std::pair{640, 480}, std::pair{1280, 720}, std::pair{320, 240}}) {
        // The codes cover all zeros, all ones, each end bit alone and a mixed pattern, at three
        // picture sizes.
        for (uint32_t code : {0u, 1u, 0x80000001u, 0xdeadbeefu, 0xffffffffu}) {
            Cam_DrawTestPicture(b, w, h, 7, code);
            ASSERT_EQ(static_cast<size_t>(w) * h * 2, b.bytes.size());
            // Luma of YUYV is every other byte: a stride of two bytes a pixel.
            std::vector<uint8_t> y(static_cast<size_t>(w) * h);
            // Pulls out the luma plane with a row length of w for Cam_ReadCode.
            for (size_t i = 0; i < y.size(); ++i) y[i] = b.bytes[i * 2];
            EXPECT_EQ(code, Cam_ReadCode(y.data(), w, 0, 0)) << w;
        }
    }
}

TEST(CamSynthetic, DeliversCodedFramesAtFifteenPerSecondUntilUnplugged) {
    CamSystemConfig sys;
    sys.synthetic.width = 640;
    sys.synthetic.height = 480;
    sys.synthetic.supports720p = false;
    DispatchQueue q("avDataoutput");
    Frames got;
    const auto list = Cam_ListDevices(sys, "synthetic", nullptr);
    EXPECT_FALSE(list[0].supports720p);
    CamCapture cap(Cam_MakeDevice(sys, list[0]), q, [&](const CamFrame &f) { got.add(f); });
    std::string why;
    ASSERT_EQ(0, cap.open(&why));
    cap.setRequestedSize(1280, 720);  // without 720p: the native size comes
    ASSERT_EQ(0, cap.startRunning(&why));
    ASSERT_TRUE(got.wait(8));
    {
        std::lock_guard<std::mutex> g(got.mu);
        EXPECT_EQ(640, got.frames[0].width);
        for (size_t i = 1; i < got.frames.size(); ++i) {
            std::vector<uint8_t> y(640 * 480);
            for (size_t p = 0; p < y.size(); ++p) y[p] = got.bytes[i][p * 2];
            // Each frame's code, read from its own picture, must equal the captureMs the frame
            // reports.
            EXPECT_EQ(got.frames[i].captureMs, Cam_ReadCode(y.data(), 640, 0, 0));
            EXPECT_GT(got.frames[i].sequence, got.frames[i - 1].sequence);
        }
        // Paced on absolute deadlines: the mean spacing is one period.
        const double mean = double(got.frames.back().captureMs - got.frames[0].captureMs) /
                            double(got.frames.back().sequence - got.frames[0].sequence);
        EXPECT_NEAR(1000.0 / kCamFramesPerSecond, mean, 15.0);
    }
    sys.synthetic.plug->unplug();
    std::this_thread::sleep_for(150ms);  // a frame already drawn may still land
    const size_t n = got.count();
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(n, got.count());
    // While unplugged, a fresh device's open fails with ENODEV; after plug it opens, and the
    // running capture delivers again (n + 2 frames).
    auto again = Cam_MakeDevice(sys, list[0]);
    EXPECT_EQ(ENODEV, again->open(&why));
    sys.synthetic.plug->plug();
    EXPECT_EQ(0, again->open(&why));
    ASSERT_TRUE(got.wait(n + 2));
    cap.stopRunning();
}

// A camera thread held up before a frame is taken (a busy machine) does not
// follow the late frame with another at once: two frames a millisecond
// apart carried the same capture code.
TEST(CamSynthetic, LateFrameIsNotFollowedByABurst) {
    struct Stalling : CamFramePublisher {
        CamBuffer buf;
        std::mutex mu;
        std::condition_variable cv;
        std::vector<uint32_t> codes;
        int calls = 0;
        CamBuffer &frameBuffer() override {
            // Every third frame's buffer request stalls 150 ms, more than two periods of about 67
            // ms.
            if (++calls % 3 == 0) std::this_thread::sleep_for(150ms);  // over two periods
            return buf;
        }
        void publishFrame() override {
            std::lock_guard<std::mutex> g(mu);
            codes.push_back(buf.captureMs);
            cv.notify_all();
        }
    } out;
    CamSystemConfig sys;
    auto cam = Cam_MakeDevice(sys, Cam_ListDevices(sys, "synthetic", nullptr)[0]);
    std::string why;
    ASSERT_EQ(0, cam->open(&why));
    ASSERT_EQ(0, cam->start(640, 480, &out, &why)) << why;
    {
        std::unique_lock<std::mutex> l(out.mu);
        ASSERT_TRUE(out.cv.wait_for(l, 60s, [&] { return out.codes.size() >= 10; }));
    }
    cam->stop();
    for (size_t i = 1; i < out.codes.size(); ++i)
        EXPECT_GE(out.codes[i] - out.codes[i - 1], 1000u / kCamFramesPerSecond / 2) << "frame " << i;
}

}  // namespace
