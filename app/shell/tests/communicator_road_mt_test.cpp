// The live road from a real live encoder and the audio streamer through the
// communicator and the object interface into the media layer's real stream
// caches (the business stand-ins hand the write channels to them and, with
// API_FAKE_MEDIA_DUMP, read every frame back into video.h264 and
// audio.aac): the collect flags start and stop the producers, the stream
// decodes clean, snapshots come through the media layer's JPEG hook, and a
// pre-record reader gets the raw frames encoded by an on-demand encoder, and
// with the real video manager on the synthetic camera the value-added
// service switches the stream to 1280x720.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "communicator_test_util.h"
#include "cos_join_guard.h"
#include "cos_run_tool.h"
#include "cos_test_file.h"
#include "medt.h"
#include "medt_vstream.h"
#include "notice_center.h"
#include "software_encoder.h"
#include "sys_log_capture.h"
#include "yuv_convert.h"

namespace {

using namespace std::chrono_literals;
using commtest::Rig;
using Bytes = std::vector<uint8_t>;

constexpr int kW = 640, kH = 480;

// Moving I420 pictures: a bar that walks across a gradient.
Bytes Picture(int n) {
    Bytes f(kW * kH * 3 / 2, 128);
    for (int j = 0; j < kH; ++j)
        for (int i = 0; i < kW; ++i)
            f[j * kW + i] = static_cast<uint8_t>(std::abs(i - (n * 16) % kW) < 20 ? 230 : 40 + (i + j) / 8);
    return f;
}

// Sets API_FAKE_MEDIA_DUMP for the start of the rig's media module.
struct MediaDump {
    explicit MediaDump(const std::string &dir) { setenv("API_FAKE_MEDIA_DUMP", dir.c_str(), 1); }
    ~MediaDump() { unsetenv("API_FAKE_MEDIA_DUMP"); }
};

// Feeds pictures at about 15 per second until the predicate holds or the
// limit passes.
bool FeedUntil(Encoder &enc, int &n, const std::function<bool()> &done, std::chrono::seconds limit = 60s,
               const std::function<void()> &arrived = nullptr) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        const Bytes p = Picture(n++);
        enc.recvOutputSampleBuffer({p.data(), kW, kH, kW, EN_YUV_FOURCC_I420});
        if (arrived) arrived();
        std::this_thread::sleep_for(66ms);
    }
    return true;
}

size_t FileSize(const std::string &path) { return CosReadFile(path).size(); }

// Between the live encoder and the communicator: notes how long after the
// newest picture's arrival its access unit went into the stream cache
// (the write is synchronous).
class TimedSink : public EncoderFrameSink {
public:
    explicit TimedSink(ZelServerCommunicator &comm) : comm_(comm) {}
    void arrived() { arrival_.store(std::chrono::steady_clock::now().time_since_epoch().count()); }
    void sendVideoStream(const uint8_t *buf, uint32_t len, uint32_t ts, bool key, int32_t c, int32_t s) override {
        comm_.sendVideoStream(buf, len, ts, key, c, s);
        const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
        std::lock_guard<std::mutex> g(mu_);
        ms_.push_back(static_cast<double>(now - arrival_.load()) / 1e6);
    }
    void sendYUVVideoStream(const uint8_t *buf, uint32_t len, uint32_t ts, int32_t c, int32_t s) override {
        comm_.sendYUVVideoStream(buf, len, ts, c, s);
    }
    std::string summary() {
        std::lock_guard<std::mutex> g(mu_);
        std::vector<double> v = ms_;
        std::sort(v.begin(), v.end());
        if (v.empty()) return "none";
        char text[128];
        snprintf(text, sizeof text, "%zu units, median %.1f ms, p95 %.1f ms, max %.1f ms", v.size(), v[v.size() / 2],
                 v[v.size() * 95 / 100], v.back());
        return text;
    }

private:
    ZelServerCommunicator &comm_;
    std::atomic<std::chrono::steady_clock::rep> arrival_{0};
    std::mutex mu_;
    std::vector<double> ms_;
};

TEST(CommunicatorRoad, CollectFlagsStartAndStopTheStreamThatReachesTheCaches) {
    AudioDeviceConfig mic;
    mic.device = "null";
    mic.toneHz = 1000;
    AudioStreamer audio(mic);
    SysLogCapture log;
    CosTestDir out;
    auto r = std::make_unique<Rig>(&audio);
    {
        MediaDump dump(out.path());
        r->comm->start();
    }
    audio.start();
    audio.flush();
    r->comm->captureStarted();
    TimedSink timed(*r->comm);
    SoftwareEncoderPorts ports = r->comm->encoderPorts();
    ports.sink = &timed;
    auto enc = SoftwareEncoder::initWithWidth(ports, kW, kH, 90, 500, 15, 30);
    ASSERT_TRUE(enc);
    r->video.encoder = enc.get();
    const std::string video = out.Sub("video.h264"), aac = out.Sub("audio.aac");

    int n = 0;
    r->comm->onVideoCollectFlagNotify(1, 0, 0);
    r->comm->onAudioCollectFlagNotify(1, 0);
    EXPECT_EQ(1u, log.Count("video collect flag[1]: live encoder start"));
    // About three seconds of pictures and sound.
    ASSERT_TRUE(FeedUntil(
        *enc, n, [&] { return n >= 45 && FileSize(video) > 0 && FileSize(aac) > 20000; }, 60s,
        [&] { timed.arrived(); }));
    std::printf("frame arrival to access unit in the stream cache: %s\n", timed.summary().c_str());

    // Snapshots through the media layer's hook, as a viewer's picture request.
    const std::pair<int, int> sizes[] = {{640, 480}, {320, 240}, {160, 120}};
    for (uint32_t type = 0; type < 4; ++type) {
        uint8_t *jpeg = nullptr;
        uint32_t len = 0;
        const uint32_t rc = Medt_GetOneJpg(0, 0, type, &jpeg, &len);
        if (type == 3) {
            EXPECT_NE(0u, rc);
            continue;
        }
        ASSERT_EQ(0u, rc) << type;
        const std::string path = out.Sub("snap" + std::to_string(type) + ".jpg");
        CosWriteFile(path, std::string(reinterpret_cast<const char *>(jpeg), len));
        ASSERT_EQ(0, CosRunTool("djpeg -pnm -outfile " + path + ".pnm " + path).status);
        const std::string size = std::to_string(sizes[type].first) + " " + std::to_string(sizes[type].second);
        EXPECT_EQ(0u, CosReadFile(path + ".pnm").find("P6\n" + size + "\n")) << type;
    }

    // The viewer closes: the encoder and the AAC output stop.
    r->comm->onVideoCollectFlagNotify(0, 0, 0);
    r->comm->onAudioCollectFlagNotify(0, 0);
    EXPECT_EQ(1u, log.Count("video collect flag[0]: live encoder stop"));
    audio.flush();
    EXPECT_FALSE(audio.isRecording());
    int more = 0;
    FeedUntil(*enc, n, [&] { return ++more > 3; });  // the stop has passed the encoder's queue
    const size_t videoAtStop = FileSize(video), audioAtStop = FileSize(aac);
    more = 0;
    FeedUntil(*enc, n, [&] { return ++more > 10; });
    EXPECT_EQ(videoAtStop, FileSize(video));
    EXPECT_EQ(audioAtStop, FileSize(aac));

    r->video.encoder = nullptr;
    enc.reset();
    audio.stop();
    r->comm->stop();
    r.reset();  // the media module ends: the dump files are closed

    EXPECT_EQ("h264,640,480", CosRunTool("ffprobe -v error -select_streams v -show_entries "
                                         "stream=codec_name,width,height -of csv=p=0 " + video)
                                  .out);
    EXPECT_EQ("", CosRunTool("ffmpeg -v error -i " + video + " -f null -", {.withErr = true}).out);
    EXPECT_EQ("aac,LC,44100,1", CosRunTool("ffprobe -v error -show_entries "
                                           "stream=codec_name,profile,sample_rate,channels -of csv=p=0 " + aac)
                                    .out);
}

TEST(CommunicatorRoad, APreRecordReaderGetsTheRawFramesEncodedOnDemand) {
    SysLogCapture log;
    CosTestDir out;
    auto r = std::make_unique<Rig>();
    r->comm->start();
    // The caches without the dump's live reader, so the pre-record reader is
    // the stream's first; the stream is described again into them.
    ASSERT_EQ(0u, Medt_Init());
    const stKIV_STREAMER_MEDIA_STREAMPROPERTY property{2, kW, kH, 500, 15, 30, 1};
    ASSERT_EQ(0, r->streamer->streamerMedia().setCameraStreamProperty(&property, 0, 0));
    // The recording service keeps five seconds before an event.
    ASSERT_EQ(0u, Medt_VStream_SetPreRecord(0, 0, 5));
    auto enc = SoftwareEncoder::initWithWidth(r->comm->encoderPorts(), kW, kH, 90, 500, 15, 30);
    ASSERT_TRUE(enc);
    r->video.encoder = enc.get();
    r->comm->onRawVideoCollectFlagNotify(1, 0, 0);
    int n = 0;
    ASSERT_TRUE(FeedUntil(*enc, n, [&] { return n >= 40; }));

    stru_MEDT_VREAD_HANDLE *rd = Medt_VStream_CreateReadHandle(0, 0, MEDT_VREAD_TYPE_PRERECORD);
    ASSERT_NE(nullptr, rd);
    Bytes clip;
    size_t frames = 0;
    ASSERT_TRUE(FeedUntil(*enc, n, [&] {
        for (;;) {
            stru_MEDT_AVFRAME *f = nullptr;
            uint32_t cnt = 0, day = 0, ts = 0, type = 0;
            if (Medt_VStream_ReadFrame(rd, &f, &cnt, &day, &ts, &type) != 0 || f == nullptr) break;
            for (; f != nullptr; f = f->pstNext) clip.insert(clip.end(), f->pucData, f->pucData + f->usLen);
            Medt_VStream_SetFrameUsed(rd);
            ++frames;
        }
        return frames >= 30;
    }));
    EXPECT_EQ(1u, log.Count("EncoderCreator create a h264 encoder, handle[1]"));
    Medt_VStream_DeleteReadHandle(rd);
    r->comm->onRawVideoCollectFlagNotify(0, 0, 0);
    r->video.encoder = nullptr;
    enc.reset();
    r->comm->stop();
    Medt_Destroy();
    r.reset();

    const std::string path = out.Sub("prerecord.h264");
    CosWriteFile(path, clip);
    EXPECT_EQ("h264,640,480", CosRunTool("ffprobe -v error -show_entries stream=codec_name,width,height "
                                         "-of csv=p=0 " + path)
                                  .out);
    EXPECT_EQ("", CosRunTool("ffmpeg -v error -i " + path + " -f null -", {.withErr = true}).out);
}

void RunOn(MainQueue &q, const std::function<void()> &job) {
    std::promise<void> done;
    q.async([&] {
        job();
        done.set_value();
    });
    done.get_future().wait();
}

bool WaitFor(const std::function<bool()> &cond, std::chrono::seconds limit = 60s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

TEST(CommunicatorRoad, ValueAddedServiceSwitchesTheLiveStreamTo1280x720) {
    CosTestDir out;
    MainQueue main;
    NoticeCenter notices(main);
    std::thread mainThread([&] { main.run(); });
    CosJoinGuard joined([&] { main.quit(); }, mainThread);
    auto r = std::make_unique<Rig>();
    {
        MediaDump dump(out.path());
        r->comm->start();
    }
    MemoryCaptureStore store;
    VideoManagerConfig cfg;
    cfg.camera = "synthetic";
    VideoManagerPorts ports;
    ports.store = &store;
    ports.describer = r->comm.get();
    ports.encoder = r->comm->encoderPorts();
    ports.mainQueue = &main;
    ports.notices = &notices;
    std::unique_ptr<ZelVideoManager> vm;
    RunOn(main, [&] {
        vm = std::make_unique<ZelVideoManager>(cfg, ports);
        vm->start();
    });
    r->video.manager = vm.get();
    r->comm->captureStarted();
    r->comm->onVideoCollectFlagNotify(1, 0, 0);
    const std::string video = out.Sub("video.h264");
    ASSERT_TRUE(WaitFor([&] { return FileSize(video) > 20000; }));

    r->comm->onValueAddedServiceStateChange(1);
    ASSERT_TRUE(WaitFor([&] { return vm->getEncoder()->getWidth() == 1280; }));
    const size_t at = FileSize(video);
    ASSERT_TRUE(WaitFor([&] { return FileSize(video) > at + 100000; }));
    r->comm->onVideoCollectFlagNotify(0, 0, 0);

    RunOn(main, [&] {
        vm->stop();
        r->video.manager = nullptr;
        vm.reset();
    });
    r->comm->stop();
    r.reset();
    main.quit();
    mainThread.join();

    const auto sizes = CosRunTool("ffprobe -v error -select_streams v -show_entries frame=width,height -of csv=p=0 " +
                                  video, {.raw = true});
    EXPECT_EQ(0u, sizes.out.find("640,480\n")) << sizes.out.substr(0, 40);
    EXPECT_NE(std::string::npos, sizes.out.rfind("1280,720\n")) << sizes.out.substr(sizes.out.size() - 40);
    EXPECT_EQ(sizes.out.size() - 9, sizes.out.rfind("1280,720\n"));
    EXPECT_EQ(0, CosRunTool("ffmpeg -v error -i " + video + " -f null -", {.withErr = true}).status);
}

}  // namespace
