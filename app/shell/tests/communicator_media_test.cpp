// The communicator's media half against the object interface's business
// stand-ins: the delegate calls and what each one drives, the collect flags
// (early ones applied in the application's launch order), the window's schedules, the
// snapshots read back by djpeg, the logo in a real live encoder's frame
// checked by python3 against the PNG, talk-back of both laws to the WAV
// sink, and the on-demand encoders with their one-shot retune.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <string>
#include <thread>
#include <vector>

#include "app_delegate.h"
#include "audio_streamer.h"
#include "communicator_test_util.h"
#include "cos_run_tool.h"
#include "cos_test_file.h"
#include "notice_center.h"
#include "software_encoder.h"
#include "sys_log_capture.h"
#include "ui_utile_tool.h"
#include "yuv_convert.h"

namespace {

using namespace std::chrono_literals;
using commtest::RecordingEncoder;
using commtest::Rig;
using Bytes = std::vector<uint8_t>;

// Folder paths given by the build: the logo PNGs, and this tests folder, which holds
// logo_blend_check.py.
const std::string kLogoDir = SHELL_LOGO_DIR;
const std::string kTestsDir = SHELL_TESTS_DIR;

// Records every observer callback as one text line in seen, so a test compares the whole order of
// notices with one vector; the tests run the rig's queue before reading it.
class Notices : public ZelServerCommunicatorDelegate {
public:
    void updateRecordTime(int32_t c, int32_t s1, int32_t e1, int32_t s2, int32_t e2) override {
        seen.push_back("record " + Join({c, s1, e1, s2, e2}));
    }
    void updateMotionTime(int32_t c, uint8_t n1, int32_t s1, int32_t e1, uint8_t n2, int32_t s2, int32_t e2) override {
        seen.push_back("motion " + Join({c, n1, s1, e1, n2, s2, e2}));
    }
    void alarmChangedWithPushStatus(bool on) override { seen.push_back(std::string("push ") + (on ? "1" : "0")); }
    void alarmChangedWithPEmailStatus(bool on) override { seen.push_back(std::string("email ") + (on ? "1" : "0")); }
    void updateServerStatus(int32_t s) override { seen.push_back("server " + std::to_string(s)); }
    void updateRecordStatus(int32_t s) override { seen.push_back("recording " + std::to_string(s)); }
    void updateMotionStatus(int32_t s) override { seen.push_back("alarm " + std::to_string(s)); }
    std::vector<std::string> seen;

private:
    // Comma-joins the values; uint8_t arguments widen to int32_t, so {0, 60, 120, 0, 0} becomes
    // "0,60,120,0,0".
    static std::string Join(std::initializer_list<int32_t> v) {
        std::string s;
        for (int32_t x : v) s += (s.empty() ? "" : ",") + std::to_string(x);
        return s;
    }
};

// A smooth I420 picture with a gradient and bars (so a misplaced logo shows).
Bytes Scene(int w, int h, int seed) {
    // I420 layout: a w*h luma plane, then two (w/2)*(h/2) chroma planes at w*h and w*h*5/4;
    // 640x480 gives 460800 bytes.
    Bytes f(static_cast<size_t>(w) * h * 3 / 2);
    // Luma stays within 30..229; for 640 wide, column 320 of row 0 with seed 3 is 30 + (90 + 0 +
    // 3) % 200 = 123.
    for (int j = 0; j < h; ++j)
        for (int i = 0; i < w; ++i) f[j * w + i] = static_cast<uint8_t>(30 + (i * 180 / w + j / 8 + seed) % 200);
    for (int j = 0; j < h / 2; ++j)
        for (int i = 0; i < w / 2; ++i) {
            // The % binds to the product, so U steps every 16 columns within 90..169 and V every
            // 12 rows within 100..169.
            f[w * h + j * (w / 2) + i] = static_cast<uint8_t>(90 + (i / 16) * 7 % 80);
            f[w * h * 5 / 4 + j * (w / 2) + i] = static_cast<uint8_t>(100 + (j / 12) * 5 % 70);
        }
    return f;
}

std::unique_ptr<SoftwareEncoder> LiveEncoder(ZelServerCommunicator &comm, int w, int h, bool manual = true) {
    SoftwareEncoderPorts ports = comm.encoderPorts();
    // manual defaults to true; every caller in this file passes only the size.
    ports.manualTicks = manual;
    return SoftwareEncoder::initWithWidth(ports, w, h, 90, 500, 15, 30);
}

TEST(CommunicatorMedia, DelegateCallsDriveTheEncoderWindowAndVideoPort) {
    Rig r;
    RecordingEncoder enc;
    r.video.encoder = &enc;
    Notices n;
    r.comm->addObserver(&n);
    ZelServerCommunicator &c = *r.comm;

    // Each row pairs a delegate call with the encoder calls it must record: flags 2 and 0 both
    // stop, -1 stops raw, the adjust record lists the second argument, then the first, fourth and
    // third, and a first argument of UINT64_MAX is recorded as 2147483647.
    struct Case {
        std::function<void()> call;
        std::vector<std::string> encoder;
    } cases[] = {
        {[&] { c.onVideoCollectFlagNotify(1, 0, 0); }, {"start"}},
        {[&] { c.onVideoCollectFlagNotify(2, 0, 0); }, {"stop"}},
        {[&] { c.onVideoCollectFlagNotify(0, 0, 0); }, {"stop"}},
        {[&] { c.onRawVideoCollectFlagNotify(1, 0, 0); }, {"startRaw"}},
        {[&] { c.onRawVideoCollectFlagNotify(-1, 0, 0); }, {"stopRaw"}},
        {[&] { c.onKeyFrameRequiredForCamera(0, 0); }, {"idr"}},
        {[&] { c.onAdjustVideoBitrate(800, 20, 70, 40, 0, 0); }, {"adjust(20,800,40,70)"}},
        {[&] { c.onAdjustVideoBitrate(UINT64_MAX, 15, 1, 30, 0, 0); }, {"adjust(15,2147483647,30,1)"}},
        // The callbacks that do nothing.
        {[&] { c.onSession(5, 1); }, {}},
        {[&] { c.onUpdateSymbol("x"); }, {}},
        {[&] { c.onPtzMoveCtrlWithPeerCID(5, 0, 1, 2, 3, 4); }, {}},
        {[&] { c.onSwitchCameraStreamWithPeerCID(5, 0); }, {}},
        {[&] { c.onSwitchTorchWithPeerCID(5, 0); }, {}},
        {[&] { c.onMediaChannelState(5, 1, 2); }, {}},
        {[&] { c.onMotionDetectAlarmOut(0); }, {}},
        {[&] { EXPECT_EQ(0, c.onRevStreamStatus(5, nullptr, 0)); }, {}},
    };
    for (auto &k : cases) {
        k.call();
        // take returns what the recording encoder saw since the previous take, so each row is
        // checked on its own.
        EXPECT_EQ(k.encoder, enc.take());
    }
    // Running the queue shows that none of the calls above notified the observer.
    r.queue.runPending();
    EXPECT_TRUE(n.seen.empty());

    c.onValueAddedServiceStateChange(1);
    c.onValueAddedServiceStateChange(0);
    c.onValueAddedServiceStateChange(2);
    // State 1 sets 4, and the states 0 and 2 each set 1.
    EXPECT_EQ((std::vector<int32_t>{4, 1, 1}), r.video.resolutions);

    c.onPushSettingWithPeerCID(0, true);
    c.onEmailSettingsWithPeerCID(9, false, "a@b");
    c.onLoginResultWithLoginState(2, 0, 13);
    c.onRecordStart();
    c.onMotionDetectStart();
    c.onMotionDetectStop();
    // The notices are read after the queue runs and keep the order of the calls; the login's state
    // 2 is reported as server 2, and the email address plays no part.
    r.queue.runPending();
    EXPECT_EQ((std::vector<std::string>{"push 1", "email 0", "server 2", "recording 1", "alarm 1", "alarm 0"}),
              n.seen);
    EXPECT_TRUE(enc.take().empty());
}

// Counts what the live encoder hands out.
class CountingSink : public EncoderFrameSink {
public:
    // Counts encoded units; the atomic lets the test's polling loop read it while encoding goes
    // on.
    void sendVideoStream(const uint8_t *, uint32_t, uint32_t, bool, int32_t, int32_t) override { ++units; }
    void sendYUVVideoStream(const uint8_t *, uint32_t, uint32_t, int32_t, int32_t) override {}
    std::atomic<int> units{0};
};

// A viewer who came during the login, before the camera ran, through the
// application's own launch (AppDelegate: audio, communicator, video; the
// communicator is the video manager's describer, as the program wires it):
// the microphone's start was queued before the SDK started, so the audio
// flag follows it on the streamer's queue; the video flag reaches the live
// encoder (there once the stream is described) and the camera's start
// applies it again. A flag that comes while the microphone is stopped is
// applied by its next start.
TEST(CommunicatorMedia, FlagsThatCameBeforeCaptureRanApplyInTheLaunchOrder) {
    AudioDeviceConfig mic;
    mic.device = "null";
    AudioStreamer audio(mic);
    // Handing the streamer to the rig lets the audio flag reach this microphone.
    Rig r(&audio);
    CountingSink sink;
    NoticeCenter notices{r.queue};
    VideoManagerConfig vc;
    vc.camera = "synthetic";
    VideoManagerPorts ports;
    ports.describer = r.comm.get();
    ports.encoder = r.comm->encoderPorts();
    // The sink is replaced after copying the communicator's ports, so units are counted here while
    // the communicator still describes the stream.
    ports.encoder.sink = &sink;
    ports.mainQueue = &r.queue;
    ports.notices = &notices;
    auto vm = std::make_unique<ZelVideoManager>(vc, ports);
    r.video.manager = vm.get();
    AppParts parts;
    parts.audioStart = [&] { audio.start(); };
    parts.communicatorStart = [&] {
        r.comm->start();
        // The SDK hands on the viewer's flags during its login.
        r.comm->onVideoCollectFlagNotify(1, 0, 0);
        r.comm->onAudioCollectFlagNotify(1, 0);
    };
    parts.videoStart = [&] { vm->start(); };
    parts.videoStop = [&] { vm->stop(); };
    parts.audioStop = [&] { audio.stop(); };
    AppDelegate app(parts);
    app.applicationDidFinishLaunching();
    // Flushing runs the streamer's queued start and the flag behind it before isRecording is read.
    audio.flush();
    EXPECT_TRUE(audio.isRecording());
    const auto until = std::chrono::steady_clock::now() + 60s;
    // Up to 60 s, running the main queue each pass, until the first encoded unit shows the flag
    // reached the live encoder.
    while (sink.units.load() == 0 && std::chrono::steady_clock::now() < until) {
        r.queue.runPending();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_GT(sink.units.load(), 0) << "the live encoder never started";

    // Off, then on while the microphone is stopped: its next start applies it.
    r.comm->onAudioCollectFlagNotify(0, 0);
    audio.stop();
    EXPECT_FALSE(audio.isRecording());
    // An on flag while the microphone is stopped must not start it by itself.
    r.comm->onAudioCollectFlagNotify(1, 0);
    audio.flush();
    EXPECT_FALSE(audio.isRecording());
    audio.start();
    audio.flush();  // the start, whose handler queues the flag
    // A second flush then runs the flag that the start's handler queued.
    audio.flush();
    EXPECT_TRUE(audio.isRecording());

    app.applicationWillTerminate();
    // The manager pointer is cleared before the manager is destroyed, and the last queue run
    // drains anything the stops left on it.
    r.video.manager = nullptr;
    vm.reset();
    r.queue.runPending();
}

TEST(CommunicatorMedia, SchedulesReachTheWindowPaddedToTwo) {
    Rig r;
    Notices n;
    r.comm->addObserver(&n);
    const auto rec = [](bool on, uint64_t s, uint64_t e) {
        KivTimeRecordSetting t;
        t.schedule.enable = on;
        t.schedule.startPoint = s;
        t.schedule.endPoint = e;
        return t;
    };
    const auto mot = [](bool on, uint64_t s, uint64_t e, uint64_t sens) {
        KivMotionDetectSetting m;
        m.schedule.enable = on;
        m.schedule.startPoint = s;
        m.schedule.endPoint = e;
        m.sensitive = sens;
        return m;
    };
    // Channel 3 is reported as 0, and a disabled entry is sent as zeros.
    r.comm->onScheduledRecordSettingUpdate({rec(false, 3600, 7200)}, 3);
    // Only the first two entries are used: the enabled 60..120, the disabled one zeroed, and the
    // third dropped.
    r.comm->onScheduledRecordSettingUpdate({rec(true, 60, 120), rec(false, 5, 6), rec(true, 1, 2)}, 0);
    // An empty list pads both slots with zeros.
    r.comm->onScheduledRecordSettingUpdate({}, 0);
    // The sensitivity is reported as a uint8_t: 0x1F3 becomes 0xF3, 243, and the padded second
    // slot reads 1,0,0.
    r.comm->onMotionDetectSettingUpdate({mot(true, 10, 20, 0x1F3)}, 7);
    // A disabled entry keeps its sensitivity 2 but loses its times; the third entry is dropped.
    r.comm->onMotionDetectSettingUpdate({mot(false, 10, 20, 2), mot(true, 30, 40, 3), mot(true, 1, 1, 1)}, 0);
    r.queue.runPending();
    EXPECT_EQ((std::vector<std::string>{"record 0,0,0,0,0", "record 0,60,120,0,0", "record 0,0,0,0,0",
                                        "motion 0,243,10,20,1,0,0", "motion 0,2,0,0,3,30,40"}),
              n.seen);
}

TEST(CommunicatorMedia, SnapshotsOfTheThreeTypesDecodeAtTheirSizes) {
    Rig r;
    SysLogCapture log;
    r.comm->start();
    struct Size {
        int w, h;
        std::vector<std::pair<int, int>> sizes;  // types 0, 1, 2
    } frames[] = {{640, 480, {{640, 480}, {320, 240}, {160, 120}}}, {1280, 720, {{1280, 720}, {640, 360}, {160, 90}}}};
    for (const auto &f : frames) {
        auto enc = LiveEncoder(*r.comm, f.w, f.h);
        ASSERT_TRUE(enc);
        r.video.encoder = enc.get();
        // No frame yet: the out parameters stay as preset.
        uint8_t *pic = reinterpret_cast<uint8_t *>(0x1);
        uint64_t len = 77;
        log.Clear();
        r.comm->onGetJpegFrame(&pic, &len, 0, 0, 0);
        EXPECT_EQ(reinterpret_cast<uint8_t *>(0x1), pic);
        EXPECT_EQ(77u, len);
        EXPECT_EQ(1u, log.Count("get YUV Frame Error"));

        const Bytes scene = Scene(f.w, f.h, 3);
        enc->recvOutputSampleBuffer({scene.data(), f.w, f.h, f.w, EN_YUV_FOURCC_I420});
        // Type 3 is outside the three types and yields a null picture and zero length.
        for (int type = 0; type < 4; ++type) {
            pic = nullptr;
            len = 0;
            r.comm->onGetJpegFrame(&pic, &len, type, 0, 0);
            if (type == 3) {
                EXPECT_EQ(nullptr, pic);
                EXPECT_EQ(0u, len);
                continue;
            }
            ASSERT_NE(nullptr, pic) << type;
            const std::string path = r.dir.Sub("snap" + std::to_string(type) + ".jpg");
            CosWriteFile(path, std::string(reinterpret_cast<const char *>(pic), len));
            // djpeg decodes the JPEG to binary PPM, whose header starts with P6, the width and the
            // height; matching it at offset 0 proves a decodable picture of that size.
            ASSERT_EQ(0, CosRunTool("djpeg -pnm -outfile " + path + ".pnm " + path).status);
            const std::string pnm = CosReadFile(path + ".pnm");
            const std::string size = std::to_string(f.sizes[type].first) + " " + std::to_string(f.sizes[type].second);
            EXPECT_EQ(0u, pnm.find("P6\n" + size + "\n")) << f.w << " type " << type << ": " << pnm.substr(0, 20);
        }
        // The pointer is cleared before enc is destroyed at the end of the pass.
        r.video.encoder = nullptr;
    }
    r.comm->stop();
}

// The logo in the frame the encoder keeps after its overlays, compared by
// python3 with the blend of the PNG into the frame before them.
TEST(CommunicatorMedia, LogoInTheLiveFrameMatchesTheBlendOfThePng) {
    Rig r;
    r.comm->start();
    // The expected PNG follows UIUtileTool::isHans: cn or en, with the _720 file for the 1280-wide
    // frame.
    const std::string lang = UIUtileTool::isHans() ? "cn" : "en";
    for (auto [w, h, png] : {std::tuple{640, 480, "logo_watermark_" + lang + ".png"},
                             std::tuple{1280, 720, "logo_watermark_" + lang + "_720.png"}}) {
        auto enc = LiveEncoder(*r.comm, w, h);
        ASSERT_TRUE(enc);
        const Bytes before = Scene(w, h, 11);
        enc->recvOutputSampleBuffer({before.data(), w, h, w, EN_YUV_FOURCC_I420});
        Bytes after;
        int32_t fw = 0, fh = 0;
        // The frame the encoder kept after its overlays; its width must equal the input's for the
        // byte comparison to line up.
        ASSERT_TRUE(enc->GetOneFrameToPictureWithFrameData(after, &fw, &fh));
        ASSERT_EQ(w, fw);
        CosWriteFile(r.dir.Sub("before.yuv"), std::string(before.begin(), before.end()));
        CosWriteFile(r.dir.Sub("after.yuv"), std::string(after.begin(), after.end()));
        // The date-time text sits in the top rows (top centre).
        const auto out = CosRunTool("python3 " + kTestsDir + "/logo_blend_check.py " + kLogoDir + "/" + png + " " +
                                        r.dir.Sub("before.yuv") + " " + r.dir.Sub("after.yuv") + " " +
                                        std::to_string(w) + " " + std::to_string(h) + " 120",
                                    {.withErr = true});
        // A zero status from the script means the logo region matches the blend; withErr puts its
        // error output into out for the failure message.
        EXPECT_EQ(0, out.status) << w << ": " << out.out;
        // The report must not say text_changed is 0, so the overlays also changed the date-time
        // rows.
        EXPECT_EQ(std::string::npos, out.out.find("\"text_changed\": 0")) << "no date-time text: " << out.out;
    }
    r.comm->stop();
}

TEST(CommunicatorMedia, LogoChoiceByLanguageAndFrameWidth) {
    Rig r;
    SysLogCapture log;
    for (bool hans : {true, false}) {
        // Each language loads its own pair of PNGs; 480P must hold the small file's pixels and
        // 720P the _720 file's.
        r.comm->initLogoWaterMarkForHans(hans);
        const std::string lang = hans ? "cn" : "en";
        LogoWaterMark small, large;
        ASSERT_TRUE(Logo_LoadPng(kLogoDir + "/logo_watermark_" + lang + ".png", &small, nullptr));
        ASSERT_TRUE(Logo_LoadPng(kLogoDir + "/logo_watermark_" + lang + "_720.png", &large, nullptr));
        EXPECT_EQ(small.rgba, r.comm->watermark480P().rgba) << lang;
        EXPECT_EQ(large.rgba, r.comm->watermark720P().rgba) << lang;
        // 1278 wide takes the small logo, 1280 the large one.
        for (auto [W, logo] : {std::pair<int, const LogoWaterMark *>{1278, &small}, {1280, &large}}) {
            const int H = 720;
            Bytes frame = Scene(W, H, 5), want = frame;
            uint8_t *y = want.data();
            // The expected frame is Logo_Blend of the chosen logo into a copy, with chroma at W*H
            // and W*H*5/4; the communicator's result must match it byte for byte.
            ASSERT_TRUE(Logo_Blend(*logo, y, y + W * H, y + W * H * 5 / 4, W, H));
            y = frame.data();
            r.comm->addLogoWaterMarkWithYBuf(y, y + W * H, y + W * H * 5 / 4, W, H);
            EXPECT_TRUE(want == frame) << W;
        }
    }
    // A frame the logo does not fit: untouched, said once per size.
    for (int k = 0; k < 3; ++k) {
        Bytes frame(100 * 40 * 3 / 2, 9);
        // For 100x40 the U plane starts at 4000 and V at 5000; the frame stays all 9s on each of
        // the three calls.
        r.comm->addLogoWaterMarkWithYBuf(frame.data(), frame.data() + 4000, frame.data() + 5000, 100, 40);
        EXPECT_EQ(Bytes(100 * 40 * 3 / 2, 9), frame);
    }
    // The 96x32 logo does not fit the 100x40 frame, and three attempts give one log line.
    EXPECT_EQ(1u, log.Count("logo 96x32 does not fit a 100x40 frame: not drawn"));
    // A missing folder: no logo, one line each, frames untouched.
    CommunicatorConfig c;
    c.streamer = r.streamer.get();
    c.mainQueue = &r.queue;
    c.resourceDir = r.dir.Sub("nowhere");
    ZelServerCommunicator bare(c);
    log.Clear();
    bare.initLogoWaterMarkForHans(false);
    // One not-loaded line for each of the two PNGs.
    EXPECT_EQ(2u, log.Count("not loaded"));
    Bytes frame(640 * 480 * 3 / 2, 9);
    // 640*600 equals 640*480*5/4, the V plane's offset.
    bare.addLogoWaterMarkWithYBuf(frame.data(), frame.data() + 640 * 480, frame.data() + 640 * 600, 640, 480);
    EXPECT_EQ(Bytes(640 * 480 * 3 / 2, 9), frame);
}

// Goertzel power of one frequency over n samples.
double Power(const std::vector<float> &s, size_t from, size_t n, double hz) {
    // The sample rate is fixed at 44100, the rate the WAV is converted to below; coeff is
    // 2cos(2πf/fs).
    const double coeff = 2 * std::cos(2 * M_PI * hz / 44100.0);
    double s1 = 0, s2 = 0;
    // Stops at the vector's end, so a window reaching past it reads no further.
    for (size_t i = from; i < from + n && i < s.size(); ++i) {
        const double s0 = s[i] + coeff * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Squared magnitude of the bin; it is only compared as a ratio below.
    return s1 * s1 + s2 * s2 - coeff * s1 * s2;
}

TEST(CommunicatorMedia, TalkbackOfBothLawsReachesTheSpeakerAsTheToneSent) {
    CosTestDir dir;
    struct Law {
        const char *format;
        uint32_t playerCode;  // 0: the stream has no description (mu-law assumed)
    } laws[] = {{"mulaw", 0}, {"alaw", 40201}, {"mulaw", 40202}};
    int run = 0;
    for (const auto &law : laws) {
        const std::string g711 = dir.Sub(std::to_string(run) + ".raw");
        // One second of 440 Hz at 8000 samples per second, one G.711 byte per sample: 8000 bytes.
        ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=8000:duration=1 -f " +
                                std::string(law.format) + " -ar 8000 " + g711)
                         .status);
        const std::string bytes = CosReadFile(g711);
        AudioDeviceConfig cfg;
        cfg.device = "null";
        // run++ comes after use, so the raw and WAV files of one law share a number.
        cfg.sinkWav = dir.Sub(std::to_string(run++) + ".wav");
        AudioStreamer speaker(cfg);
        Rig r(&speaker);
        speaker.start();
        speaker.flush();
        ASSERT_EQ(1, speaker.audioStatus());
        ApiFake::SetPlayerAudioCode(law.playerCode);
        r.streamer->streamerMedia().bindCid(4242, 7);
        EXPECT_EQ(0, r.comm->onRevStreamStatus(4242, nullptr, 0));
        // A 160-byte chunk is 20 ms at 8000 samples per second, so the tone arrives in 50 chunks.
        for (size_t off = 0; off < bytes.size(); off += 160)
            r.comm->onRevStreamDataToPlay(reinterpret_cast<const uint8_t *>(bytes.data()) + off, 160, 1, 4242);
        const auto limit = std::chrono::steady_clock::now() + 60s;
        while (speaker.playbackBytes() > 0 && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(20ms);
        ASSERT_EQ(0, speaker.playbackBytes());
        speaker.stop();
        const std::string f32 = dir.Sub("pcm.f32");
        ASSERT_EQ(0, CosRunTool("ffmpeg -v error -y -i " + cfg.sinkWav + " -f f32le -ac 1 -ar 44100 " + f32).status);
        const std::string raw = CosReadFile(f32);
        std::vector<float> pcm(raw.size() / 4);
        memcpy(pcm.data(), raw.data(), pcm.size() * 4);
        size_t first = 0;
        while (first < pcm.size() && std::fabs(pcm[first]) < 0.01f) ++first;
        // 22050 samples are half a second at 44100.
        ASSERT_LT(first + 22050, pcm.size()) << law.format;
        // The tone stands far above its neighbours (noise would not).
        const double tone = Power(pcm, first, 22050, 440);
        for (double other : {220.0, 700.0, 1500.0, 3000.0})
            EXPECT_GT(tone, 100 * Power(pcm, first, 22050, other)) << law.format << " " << law.playerCode;
    }
}

TEST(CommunicatorMedia, OnDemandEncodersWithTheOneShotRetune) {
    Rig r;
    RecordingEncoder live;
    r.video.encoder = &live;
    void *h = r.comm->onVideoEncoderCreateWithWidth(640, 480);
    EXPECT_EQ(reinterpret_cast<void *>(1), h);
    // A width of 641 is refused with a null handle.
    EXPECT_EQ(nullptr, r.comm->onVideoEncoderCreateWithWidth(641, 480));
    std::string stream;
    for (int i = 0; i < 20; ++i) {
        // The retune is set just before frame 10 and must be cleared by that frame's encode.
        if (i == 10) r.comm->setEncoderNeedAdjustParam();
        const Bytes frame = Scene(640, 480, i);
        bool key = i == 0;
        uint8_t *out = nullptr;
        uint64_t len = 0;
        // Timestamps start at 1000 and step by 66.
        const int64_t rc = r.comm->onVideoEncodeFrameWithHandle(h, &key, frame.data(), 1000 + 66 * i, &out, &len);
        if (i == 0) {
            EXPECT_TRUE(key);
        }
        if (i == 10) {
            EXPECT_FALSE(r.comm->encoderNeedAdjustParam());
        }
        // Only calls that return 1 with output add to the stream.
        if (rc == 1 && out != nullptr) stream.append(reinterpret_cast<const char *>(out), len);
    }
    bool key = false;
    uint8_t *out = nullptr;
    uint64_t len = 0;
    // An unknown handle, 9, returns -1.
    EXPECT_EQ(-1, r.comm->onVideoEncodeFrameWithHandle(reinterpret_cast<void *>(9), &key, nullptr, 0, &out, &len));
    EXPECT_EQ(0, r.comm->onVideoEncoderCloseWithHandle(h));
    EXPECT_EQ(0u, r.comm->encoderCreator().openCount());
    CosWriteFile(r.dir.Sub("od.h264"), stream);
    const auto probe = CosRunTool("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 " +
                                  r.dir.Sub("od.h264"));
    // ffprobe must read the joined output as one H.264 stream of 640x480.
    EXPECT_EQ("h264,640,480", probe.out);
    // A decode to the null muxer, with its errors folded into out, must print nothing.
    EXPECT_EQ("", CosRunTool("ffmpeg -v error -i " + r.dir.Sub("od.h264") + " -f null -", {.withErr = true}).out);
}

}  // namespace
