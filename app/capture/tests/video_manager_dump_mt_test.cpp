// Capture into the software encoder, read back by real tools: ten seconds
// of the synthetic camera make a stream that decodes, holds 140 to 160
// frames and whose decoded capture-time codes advance by a frame period;
// a resolution change from 1 to 4 stores 4 at once and turns the stream
// into 1280x720 at the level-1 bit rate, with no 640x480 frame after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <sstream>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "video_manager_test_util.h"

namespace {

using namespace vmtest;
using namespace enctest;

VideoManagerConfig SyntheticCamera() {
    VideoManagerConfig c;
    c.camera = "synthetic";
    return c;
}

std::vector<long long> Column(const std::string &text) {
    std::vector<long long> v;
    std::istringstream in(text);
    long long x;
    while (in >> x) v.push_back(x);
    return v;
}

TEST(VideoManagerDump, TenSecondsOfSyntheticCapture) {
    CosTestDir dir;
    RecordingSink sink;
    TestWatermark watermark;
    MonotonicClock clock;
    MainThread main;
    VideoManagerPorts ports;
    ports.encoder.sink = &sink;
    ports.encoder.watermark = &watermark;
    ports.encoder.clock = &clock;
    Manager vm(main, SyntheticCamera(), ports);
    main.run([&] { vm->start(); });
    ASSERT_TRUE(vm.waitFrames(1));
    main.run([&] { vm->getEncoder()->start(); });
    std::this_thread::sleep_for(10s);  // the length of the recording asked for
    main.run([&] { vm->stop(); });

    const std::string file = dir.Sub("dump.h264");
    WriteFile(file, sink.units());
    const auto frames = CosRunTool("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                                   "stream=nb_read_frames -of csv=p=0 " + file);
    ASSERT_EQ(0, frames.status);
    const int n = std::stoi(frames.out);
    // 140 to 160 frames. On a machine loaded beyond its cores, delays of
    // more than half a frame period make the encoder's tick and the camera
    // miss each other now and then (two frames in one tick, none in the
    // next), so there the lower bound is only 120. Under the thread
    // sanitizer every frame's preparation runs instrumented, several times
    // slower, and a machine busy with other tests moves it across a tick
    // often (125 frames seen at load 7.8): there only two thirds are asked
    // for, and the span of the codes below still shows ten seconds.
    double load = 0;
    const bool overloaded = getloadavg(&load, 1) == 1 && load > std::thread::hardware_concurrency();
#if defined(__SANITIZE_THREAD__)
    constexpr int kLeastFrames = 100;
#else
    constexpr int kLeastFrames = 140;
#endif
    EXPECT_GE(n, overloaded ? std::min(kLeastFrames, 120) : kLeastFrames) << "load average " << load;
    EXPECT_LE(n, 160);
    const auto decode = CosRunTool("ffmpeg -v error -i " + file + " -f null -", {.withErr = true});
    EXPECT_EQ(0, decode.status);
    EXPECT_EQ("", decode.out);

    const auto codes = CosRunTool("ffmpeg -v error -i " + file + " -f rawvideo -pix_fmt gray - | " + CosPython() +
                                  " " + CosTestSourceDir() + "/capture_codes.py 640 480 " +
                                  std::to_string(kCamCodeLeft) + " " + std::to_string(kCamCodeTop) + " " +
                                  std::to_string(kCamCodeBlock) + " " + std::to_string(kCamCodeBits));
    ASSERT_EQ(0, codes.status);
    const std::vector<long long> c = Column(codes.out);
    ASSERT_EQ(static_cast<size_t>(n), c.size());
    std::vector<long long> steps;
    for (size_t i = 1; i < c.size(); ++i) steps.push_back(c[i] - c[i - 1]);
    for (size_t i = 0; i < steps.size(); ++i) {
        EXPECT_TRUE(steps[i] > 0 && steps[i] < 1000)
            << "frame " << i + 1 << " of " << c.size() << ": codes " << c[i > 0 ? i - 1 : 0] << " " << c[i] << " "
            << c[i + 1] << (i + 2 < c.size() ? " " + std::to_string(c[i + 2]) : std::string());
    }
    std::vector<long long> sorted = steps;
    std::sort(sorted.begin(), sorted.end());
    const long long median = sorted[sorted.size() / 2];
    EXPECT_GE(median, 60);
    EXPECT_LE(median, 73);
    const auto late = std::count_if(steps.begin(), steps.end(), [](long long d) { return d > 100; });
    printf("frames %d, median step of the decoded capture codes %lld ms, %ld steps over 100 ms, max %lld\n", n,
           median, static_cast<long>(late), sorted.back());
    // The codes span the recording: about ten seconds from first to last.
    EXPECT_NEAR(10000.0, static_cast<double>(c.back() - c.front()), 1000.0);
}

TEST(VideoManagerDump, ResolutionChangeFromOneToFour) {
    CosTestDir dir;
    RecordingSink sink;
    MonotonicClock clock;
    MainThread main;
    MemoryCaptureStore store;
    CountingDescriber describer;
    VideoManagerPorts ports;
    ports.store = &store;
    ports.describer = &describer;
    ports.encoder.sink = &sink;
    ports.encoder.clock = &clock;
    Manager vm(main, SyntheticCamera(), ports);
    main.run([&] {
        vm->start();
        vm->getEncoder()->start();
    });
    ASSERT_TRUE(sink.waitUntil([&] { return sink.unitsLocked().size() >= 15; }));
    vm->changeResolution(4);
    main.run([] {});
    EXPECT_EQ(4, store.curDefinition());
    EXPECT_EQ(1, describer.calls.load());
    EXPECT_EQ(1280, vm->getEncoder()->getWidth());
    EXPECT_EQ(720, vm->getEncoder()->getHeight());
    EXPECT_EQ(512, vm->bitrateWithCamera(0, 0));
    EXPECT_EQ(kSessionPreset1280x720, vm->getCurSessionPreset());
    const size_t before = sink.unitCount();
    ASSERT_TRUE(sink.waitUntil([&] { return sink.unitsLocked().size() >= before + 30; }));
    main.run([&] { vm->stop(); });

    const std::string file = dir.Sub("switch.h264");
    WriteFile(file, sink.units());
    const auto sizes = CosRunTool("ffprobe -v error -select_streams v:0 -show_entries frame=width,height -of csv=p=0 " +
                                  file);
    ASSERT_EQ(0, sizes.status);
    std::vector<std::string> rows;
    std::istringstream in(sizes.out);
    for (std::string r; std::getline(in, r);) rows.push_back(r);
    const auto first720 = std::find(rows.begin(), rows.end(), "1280,720");
    ASSERT_NE(rows.end(), first720);
    EXPECT_GE(first720 - rows.begin(), 15);
    EXPECT_EQ(rows.end(), std::find(first720, rows.end(), "640,480"));
    // The level-1 rate of 720p (512 kbit/s) in the running codec.
    x264_param_t p;
    ASSERT_TRUE(vm.encoder().codecParameters(&p));
    EXPECT_EQ(512, p.rc.i_bitrate);
    EXPECT_EQ(1280, p.i_width);
}

}  // namespace
