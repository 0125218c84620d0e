// The software live encoder, its ticks driven by the test: the stream read
// back by ffprobe and ffmpeg, frame preparation checked sample by sample,
// rate changes seen in the stream, and the units byte-identical to a bare
// libx264 opened with the same parameters.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <random>
#include <sstream>

#include "cos_log_capture.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "encoder_test_util.h"
#include "software_encoder.h"
#include "yuv_convert.h"

using namespace enctest;

namespace {

constexpr int32_t kQuality = 90;

// What the watermark service draws: the real date-time text and the logo
// mark, the logo mark alone, or no watermark service at all.
enum class Marks { kAll, kLogo, kNone };

struct Rig {
    RecordingSink sink;
    StepClock clock;
    TestWatermark wm;
    std::unique_ptr<SoftwareEncoder> enc;

    Rig(int32_t w, int32_t h, int32_t bitrate = 512, int32_t fps = 15, int32_t keyint = 30, Marks marks = Marks::kAll)
        : wm(marks == Marks::kAll) {
        EncoderWatermark *service = marks == Marks::kNone ? nullptr : &wm;
        enc = SoftwareEncoder::initWithWidth({&sink, service, &clock, true}, w, h, kQuality, bitrate, fps, keyint);
    }

    // Encoded output on; the tick after it waits for the start to be done,
    // so the next frame fed counts as new.
    void begin() {
        enc->start();
        enc->EncodeAndSend();
    }

    void feed(const Bytes &f, int32_t w, int32_t h, uint32_t fourcc = EN_YUV_FOURCC_YUY2, int32_t stride = 0) {
        if (stride == 0) stride = fourcc == EN_YUV_FOURCC_I420 ? w : 2 * w;
        enc->recvOutputSampleBuffer({f.data(), w, h, stride, fourcc});
    }
    Bytes current() {
        Bytes f;
        int32_t w = 0, h = 0;
        EXPECT_TRUE(enc->GetOneFrameToPictureWithFrameData(f, &w, &h));
        EXPECT_EQ(static_cast<size_t>(w) * h * 3 / 2, f.size());
        return f;
    }
};

Bytes RandomBytesFor(size_t n) {
    std::mt19937 rng(7);
    Bytes b(n);
    for (auto &v : b) v = static_cast<uint8_t>(rng());
    return b;
}

Bytes Yuyv(int32_t w, int32_t h, uint8_t y, uint8_t u, uint8_t v) {
    Bytes f(static_cast<size_t>(w) * h * 2);
    for (size_t i = 0; i < f.size(); i += 4) {
        f[i] = y;
        f[i + 1] = u;
        f[i + 2] = y;
        f[i + 3] = v;
    }
    return f;
}

std::map<std::string, std::string> ProbeStream(const std::string &path) {
    const auto r = CosRunTool("ffprobe -v error -select_streams v:0 -show_entries stream=width,height,profile,level "
                              "-of default=nw=1 " + path);
    std::map<std::string, std::string> kv;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) kv[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return kv;
}

// Indexes of the frames ffprobe decodes as key frames, and the frame count.
std::vector<int> KeyFrames(const std::string &path, int *frames) {
    const auto r = CosRunTool("ffprobe -v error -select_streams v:0 -show_entries frame=key_frame -of csv=p=0 " +
                              path);
    std::vector<int> keys;
    std::istringstream in(r.out);
    int i = 0;
    for (std::string line; std::getline(in, line); ++i) {
        if (line.rfind("1", 0) == 0) keys.push_back(i);
    }
    *frames = i;
    return keys;
}

// The smallest level whose frame size limit (in macroblocks) holds the picture.
int MinLevelForSize(int w, int h) {
    const int mbs = ((w + 15) / 16) * ((h + 15) / 16);
    const std::pair<int, int> table[] = {{99, 10},   {396, 11},   {792, 21},   {1620, 22},
                                         {3600, 31}, {5120, 32}, {8192, 40}, {22080, 50}};
    for (const auto &[maxFs, level] : table) {
        if (mbs <= maxFs) return level;
    }
    return 52;
}

// Every unit: 4-byte start codes only, no SEI or delimiter, the key flag
// exactly on units that begin SPS, PPS, IDR.
void CheckUnits(const std::vector<SentUnit> &units) {
    for (size_t i = 0; i < units.size(); ++i) {
        const auto &u = units[i].data;
        ASSERT_GE(u.size(), 5u);
        EXPECT_EQ(0, memcmp(u.data(), "\0\0\0\1", 4)) << "unit " << i;
        const auto nals = SplitNals(u.data(), u.size());
        std::vector<int> types;
        for (const auto &n : nals) {
            EXPECT_EQ(4u, n.startCode) << "unit " << i;
            types.push_back(n.type);
        }
        for (int t : types) EXPECT_TRUE(t == 1 || t == 5 || t == 7 || t == 8) << "unit " << i << " type " << t;
        const bool idr = std::find(types.begin(), types.end(), 5) != types.end();
        EXPECT_EQ(idr, units[i].key) << "unit " << i;
        if (idr) {
            ASSERT_GE(types.size(), 3u);
            EXPECT_EQ((std::vector<int>{7, 8, 5}), std::vector<int>(types.begin(), types.begin() + 3)) << i;
        }
    }
}

// ffmpeg's own view of the NAL units, packet by packet (trace_headers).
void CheckTraceHeaders(const std::string &path) {
    const auto r = CosRunTool("ffmpeg -hide_banner -nostats -i " + path + " -c:v copy -bsf:v trace_headers -f null -",
                              {.withErr = true});
    std::istringstream in(r.out);
    int packets = 0;
    bool key = false;
    std::vector<int> types;
    auto finish = [&] {
        if (packets > 0 && key) {
            ASSERT_GE(types.size(), 3u) << "packet " << packets;
            EXPECT_EQ((std::vector<int>{7, 8, 5}), std::vector<int>(types.begin(), types.begin() + 3));
        }
        types.clear();
    };
    for (std::string line; std::getline(in, line);) {
        if (line.find("] Packet:") != std::string::npos) {
            finish();
            ++packets;
            key = line.find("key frame") != std::string::npos;
        } else if (packets > 0 && line.find("nal_unit_type") != std::string::npos) {
            const int t = std::stoi(line.substr(line.rfind('=') + 1));
            EXPECT_TRUE(t != 6 && t != 9) << "packet " << packets << " carries NAL type " << t;
            types.push_back(t);
        }
    }
    finish();
    EXPECT_GT(packets, 0);
}

TEST(SoftwareEncoder, LiveStreamReadsBackAsConstrainedBaseline) {
    CosTestDir dir;
    Rig rig(1280, 720);
    ASSERT_NE(nullptr, rig.enc);
    rig.begin();
    TestsrcFrames src(1280, 720, "yuyv422", 150);
    Bytes f;
    int fed = 0;
    while (src.next(f)) {
        rig.feed(f, 1280, 720);
        rig.enc->EncodeAndSend();
        ++fed;
    }
    ASSERT_EQ(150, fed);
    const auto units = rig.sink.units();
    ASSERT_EQ(150u, units.size());
    EXPECT_TRUE(units[0].key);
    EXPECT_FALSE(rig.sink.badTarget());
    for (size_t i = 1; i < units.size(); ++i) EXPECT_LT(units[i - 1].ts, units[i].ts);
    CheckUnits(units);
    EXPECT_EQ("tltl", rig.wm.order_.substr(0, 4));  // brightness off: text, then logo

    const std::string dump = dir.Sub("dump.264");
    WriteFile(dump, units);
    auto s = ProbeStream(dump);
    EXPECT_EQ("1280", s["width"]);
    EXPECT_EQ("720", s["height"]);
    EXPECT_EQ("Constrained Baseline", s["profile"]);
    EXPECT_GE(std::stoi(s["level"]), MinLevelForSize(1280, 720));
    int frames = 0;
    const auto keys = KeyFrames(dump, &frames);
    EXPECT_EQ(150, frames);
    EXPECT_EQ(std::vector<int>{0}, keys);  // intra refresh makes no periodic IDR
    EXPECT_EQ("", CosRunTool("ffmpeg -v error -i " + dump + " -f null -", {.withErr = true}).out);
    CheckTraceHeaders(dump);
}

// Ticks send only a frame that arrived since the last tick, and only while
// a stream is on and the encoder is not paused.
TEST(SoftwareEncoder, TicksSendEachNewFrameOnce) {
    Rig rig(640, 480, 256, 15, 30, Marks::kLogo);
    const Bytes grey = Yuyv(640, 480, 120, 128, 128);
    rig.enc->EncodeAndSend();  // nothing yet: no frame, no stream
    rig.feed(grey, 640, 480);
    rig.enc->EncodeAndSend();
    EXPECT_EQ(0u, rig.sink.unitCount());
    EXPECT_FALSE(rig.enc->timerRunning());

    rig.begin();
    rig.enc->EncodeAndSend();  // start forgets the frame before it
    EXPECT_EQ(0u, rig.sink.unitCount());
    EXPECT_TRUE(rig.enc->timerRunning());
    rig.feed(grey, 640, 480);
    rig.enc->EncodeAndSend();
    rig.enc->EncodeAndSend();
    ASSERT_EQ(1u, rig.sink.unitCount());
    EXPECT_TRUE(rig.sink.units()[0].key);
    EXPECT_EQ((std::vector<int>{7, 8, 5}), NalTypes(rig.sink.units()[0].data));

    rig.enc->pause();
    rig.feed(grey, 640, 480);
    rig.enc->EncodeAndSend();
    EXPECT_EQ(1u, rig.sink.unitCount());
    EXPECT_TRUE(rig.enc->timerRunning());  // paused, the tick keeps running
    rig.enc->resume();
    rig.feed(grey, 640, 480);
    rig.enc->EncodeAndSend();
    ASSERT_EQ(2u, rig.sink.unitCount());
    EXPECT_FALSE(rig.sink.units()[1].key);

    // A frame rate of 0 ignores the whole request.
    rig.enc->AdjustEncoderParamFramerate(0, 1024, 10, 50);
    rig.enc->EncodeAndSend();
    EXPECT_EQ(15, rig.enc->getFramerate());
    EXPECT_EQ(256, rig.enc->getBitrate());
    EXPECT_EQ(30, rig.enc->getKeyFrameInterval());
    EXPECT_EQ(kQuality, rig.enc->getQuality());
    x264_param_t p;
    ASSERT_TRUE(rig.enc->codecParameters(&p));
    EXPECT_EQ(256, p.rc.i_bitrate);
    EXPECT_EQ(30, p.i_keyint_max);

    rig.enc->forceEncodeIDRFrame();
    rig.feed(grey, 640, 480);
    rig.enc->EncodeAndSend();
    ASSERT_EQ(3u, rig.sink.unitCount());
    EXPECT_TRUE(rig.sink.units()[2].key);
    EXPECT_EQ((std::vector<int>{7, 8, 5}), NalTypes(rig.sink.units()[2].data));

    rig.enc->stop();
    rig.feed(grey, 640, 480);
    rig.enc->EncodeAndSend();
    EXPECT_EQ(3u, rig.sink.unitCount());
    EXPECT_FALSE(rig.enc->timerRunning());
}

TEST(SoftwareEncoder, RawOutputKeepsTheTickAndReadsBackAsI420) {
    CosTestDir dir;
    Rig rig(1280, 720, 512, 15, 30, Marks::kLogo);
    rig.enc->startGetRawVideo();
    rig.begin();
    rig.enc->stop();  // the encoded stream off, the raw one still on
    EXPECT_TRUE(rig.enc->timerRunning());
    TestsrcFrames src(1280, 720, "yuyv422", 5);
    Bytes f;
    while (src.next(f)) {
        rig.feed(f, 1280, 720);
        rig.enc->EncodeAndSend();
        rig.enc->EncodeAndSend();
    }
    EXPECT_EQ(0u, rig.sink.unitCount());
    const auto raws = rig.sink.raws();
    ASSERT_EQ(5u, raws.size());
    const std::string path = dir.Sub("raw.yuv");
    FILE *fp = fopen(path.c_str(), "wb");
    ASSERT_NE(nullptr, fp);
    for (const auto &r : raws) {
        EXPECT_EQ(1382400u, r.data.size());
        fwrite(r.data.data(), 1, r.data.size(), fp);
    }
    fclose(fp);
    // ffmpeg reads five whole frames back, the last equal to the current frame.
    EXPECT_EQ("5", CosRunTool("ffprobe -v error -f rawvideo -pixel_format yuv420p -video_size 1280x720 -count_frames "
                              "-show_entries stream=nb_read_frames -of csv=p=0 " + path).out);
    EXPECT_EQ(rig.current(), raws.back().data);
    rig.enc->stopGetRawVideo();
    EXPECT_FALSE(rig.enc->timerRunning());
}

// A smaller camera picture sits in the middle of a black picture (exactly,
// in the prepared frame; and in what a decoder makes of the stream), with
// the watermarks drawn on the whole picture.
TEST(SoftwareEncoder, SmallerPictureIsCentredOnBlack) {
    CosTestDir dir;
    Rig rig(1280, 720, 1024, 15, 30, Marks::kLogo);
    rig.enc->setUseBrightness(true);
    rig.begin();
    const Bytes cam = Yuyv(640, 480, 200, 90, 160);
    for (int i = 0; i < 3; ++i) {
        rig.feed(cam, 640, 480);
        rig.enc->EncodeAndSend();
    }
    EXPECT_EQ(640, rig.wm.brightW_);  // brightness on the camera picture only
    EXPECT_EQ(480, rig.wm.brightH_);
    EXPECT_EQ("btl", rig.wm.order_.substr(0, 3));
    const Bytes f = rig.current();
    const uint8_t *y = f.data();
    const uint8_t *u = y + 1280 * 720;
    const uint8_t *v = u + 640 * 360;
    const int L = TestWatermark::kLogo;
    for (int r = 0; r < 720; ++r) {
        for (int c = 0; c < 1280; ++c) {
            const bool in = r >= 120 && r < 600 && c >= 320 && c < 960;
            const bool logo = r >= 720 - L && c >= 1280 - L;
            ASSERT_EQ(logo ? 255 : in ? 201 : 0, y[r * 1280 + c]) << r << "," << c;
        }
    }
    for (int r = 0; r < 360; ++r) {
        for (int c = 0; c < 640; ++c) {
            const bool in = r >= 60 && r < 300 && c >= 160 && c < 480;
            ASSERT_EQ(in ? 90 : 128, u[r * 640 + c]) << r << "," << c;
            ASSERT_EQ(in ? 160 : 128, v[r * 640 + c]) << r << "," << c;
        }
    }

    const std::string dump = dir.Sub("c.264");
    const std::string yuv = dir.Sub("c.yuv");
    WriteFile(dump, rig.sink.units());
    ASSERT_EQ(0, CosRunTool("ffmpeg -v error -i " + dump + " -frames:v 1 -f rawvideo -pix_fmt yuv420p -y " + yuv)
                     .status);
    const Bytes dec = CosReadFile<Bytes>(yuv);
    ASSERT_EQ(f.size(), dec.size());
    // Away from the picture's edge (where the codec blurs a little), the
    // border decodes as black and the picture as itself.
    const int m = 4;
    for (int r = 0; r < 720 - L - m; ++r) {
        for (int c = 0; c < 1280; ++c) {
            const bool out = r < 120 - m || r >= 600 + m || c < 320 - m || c >= 960 + m;
            const bool in = r >= 120 + m && r < 600 - m && c >= 320 + m && c < 960 - m;
            if (out) {
                ASSERT_LE(dec[r * 1280 + c], 2) << r << "," << c;
            }
            if (in) {
                ASSERT_NEAR(201, dec[r * 1280 + c], 3) << r << "," << c;
            }
        }
    }
}

// A larger camera picture is cropped to its centre; padded rows and other
// packed layouts prepare the same picture; a frame that cannot be prepared
// is skipped (and logged once for a run of them), never sent stale.
TEST(SoftwareEncoder, LargerPictureIsCroppedAndBadFramesAreSkipped) {
    struct Case {
        int32_t w, h, stride;
        int32_t x0, y0;  // the crop's corner in the camera picture
        int32_t cw, ch;  // the crop
        int32_t ox, oy;  // its place in the 640x480 picture
    };
    const Case cases[] = {
        {800, 600, 1600, 80, 60, 640, 480, 0, 0},
        {800, 600, 1700, 80, 60, 640, 480, 0, 0},  // padded rows
        {800, 400, 1600, 80, 0, 640, 400, 0, 40},  // wider but lower: cropped one way, centred the other
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " stride " + std::to_string(c.stride));
        Rig rig(640, 480, 256, 15, 30, Marks::kNone);
        Bytes cam(static_cast<size_t>(c.stride) * c.h);
        for (size_t i = 0; i < cam.size(); ++i) cam[i] = static_cast<uint8_t>((i * 131) >> 3);
        rig.feed(cam, c.w, c.h, EN_YUV_FOURCC_YUY2, c.stride);
        // The expected picture: the crop converted, placed on black.
        Bytes crop(static_cast<size_t>(c.cw) * c.ch * 2), conv(static_cast<size_t>(c.cw) * c.ch * 3 / 2);
        for (int r = 0; r < c.ch; ++r) {
            memcpy(&crop[static_cast<size_t>(r) * c.cw * 2], &cam[static_cast<size_t>(c.y0 + r) * c.stride + c.x0 * 2],
                   static_cast<size_t>(c.cw) * 2);
        }
        ASSERT_EQ(0u, Yuv_Yuy2ToI420(crop.data(), conv.data(), c.cw, c.ch));
        Bytes want(640 * 480 * 3 / 2, 128);
        std::fill(want.begin(), want.begin() + 640 * 480, 0);
        for (int r = 0; r < c.ch; ++r) {
            memcpy(&want[static_cast<size_t>(r + c.oy) * 640 + c.ox], &conv[static_cast<size_t>(r) * c.cw], c.cw);
        }
        for (int p = 0; p < 2; ++p) {
            const size_t dst = 640 * 480 + p * 320 * 240, src = static_cast<size_t>(c.cw) * c.ch * (4 + p) / 4;
            for (int r = 0; r < c.ch / 2; ++r) {
                memcpy(&want[dst + static_cast<size_t>(r + c.oy / 2) * 320 + c.ox / 2],
                       &conv[src + static_cast<size_t>(r) * (c.cw / 2)], c.cw / 2);
            }
        }
        EXPECT_EQ(want, rig.current());
    }

    // UYVY and I420 cameras give the same picture as YUY2 of the same samples.
    {
        Rig rig(640, 480, 256, 15, 30, Marks::kNone);
        const Bytes yuy2 = RandomBytesFor(640 * 480 * 2);
        Bytes uyvy(yuy2.size());
        for (size_t i = 0; i < yuy2.size(); i += 2) {
            uyvy[i] = yuy2[i + 1];
            uyvy[i + 1] = yuy2[i];
        }
        rig.feed(yuy2, 640, 480);
        const Bytes want = rig.current();
        rig.feed(uyvy, 640, 480, EN_YUV_FOURCC_UYVY);
        EXPECT_EQ(want, rig.current());
        rig.feed(want, 640, 480, EN_YUV_FOURCC_I420);
        EXPECT_EQ(want, rig.current());
    }

    CosLogCapture log;
    Rig rig(640, 480, 256, 15, 30, Marks::kLogo);
    std::vector<uint8_t> out;
    int32_t w = -1, h = -1;
    EXPECT_FALSE(rig.enc->GetOneFrameToDetectWithFrameData(out, &w, &h));  // nothing yet: outputs untouched
    EXPECT_EQ(-1, w);
    EXPECT_TRUE(out.empty());
    rig.begin();
    const Bytes grey = Yuyv(640, 480, 100, 128, 128);
    rig.feed(grey, 640, 480);
    rig.enc->EncodeAndSend();
    ASSERT_EQ(1u, rig.sink.unitCount());
    const Bytes bad = Yuyv(642, 480, 50, 128, 128);
    rig.feed(bad, 640, 480, YuvFourcc('R', 'G', 'B', 'A'));
    rig.feed(bad, 641, 480);                           // odd width
    rig.feed(bad, 640, 480, EN_YUV_FOURCC_YUY2, 100);  // stride shorter than a row
    rig.enc->EncodeAndSend();
    EXPECT_EQ(1u, rig.sink.unitCount());  // nothing stale went out
    EXPECT_FALSE(rig.enc->GetOneFrameToDetectWithFrameData(out, &w, &h));
    EXPECT_EQ(1u, log.Count("camera frame refused (pixel format)"));
    EXPECT_EQ(1u, log.Count("camera frame refused (size)"));
    EXPECT_EQ(1u, log.Count("camera frame refused (stride)"));
    rig.feed(grey, 640, 480);
    rig.enc->EncodeAndSend();
    EXPECT_EQ(2u, rig.sink.unitCount());
    EXPECT_TRUE(rig.enc->GetOneFrameToDetectWithFrameData(out, &w, &h));
    EXPECT_EQ(640, w);
    EXPECT_EQ(480, h);
}

// Quality level 0 then 2 at 640x480 (64 then 1024 kbit/s) shows in the
// stream's bytes; a new key interval and a new frame rate reopen the codec
// with an IDR picture, and no IDR appears anywhere else.
TEST(SoftwareEncoder, RateChangesReachTheStream) {
    CosTestDir dir;
    Rig rig(640, 480, 64, 15, 30, Marks::kLogo);
    rig.begin();
    TestsrcFrames src(640, 480, "yuyv422", 300);
    Bytes f;
    auto run = [&](int n) {
        const size_t before = rig.sink.unitCount();
        for (int i = 0; i < n && src.next(f); ++i) {
            rig.feed(f, 640, 480);
            rig.enc->EncodeAndSend();
        }
        const auto units = rig.sink.units();
        size_t bytes = 0;
        for (size_t k = before; k < units.size(); ++k) bytes += units[k].data.size();
        return bytes;
    };
    const size_t low = run(75);  // 5 s at 15 fps
    rig.enc->AdjustEncoderParamFramerate(15, 1024, 30, 90);
    const size_t high = run(75);
    EXPECT_GE(high, 4 * low) << low << " then " << high;

    x264_param_t p;
    ASSERT_TRUE(rig.enc->codecParameters(&p));
    EXPECT_EQ(1024, p.rc.i_bitrate);
    EXPECT_EQ(1024, p.rc.i_vbv_max_bitrate);

    run(20);
    rig.enc->forceEncodeIDRFrame();  // at 170
    run(30);
    rig.enc->AdjustEncoderParamFramerate(15, 1024, 15, 90);  // at 200
    run(50);
    rig.enc->AdjustEncoderParamFramerate(10, 512, 15, 80);  // at 250
    run(50);
    ASSERT_TRUE(rig.enc->codecParameters(&p));
    EXPECT_EQ(15, p.i_keyint_max);
    EXPECT_EQ(10u, p.i_fps_num);
    EXPECT_EQ(512, p.rc.i_bitrate);
    EXPECT_EQ(10, rig.enc->getFramerate());
    EXPECT_EQ(80, rig.enc->getQuality());

    const auto units = rig.sink.units();
    ASSERT_EQ(300u, units.size());
    CheckUnits(units);
    const std::string dump = dir.Sub("rates.264");
    WriteFile(dump, units);
    int frames = 0;
    EXPECT_EQ((std::vector<int>{0, 170, 200, 250}), KeyFrames(dump, &frames));
    EXPECT_EQ(300, frames);
    EXPECT_EQ("", CosRunTool("ffmpeg -v error -i " + dump + " -f null -", {.withErr = true}).out);
    auto s = ProbeStream(dump);
    EXPECT_GE(std::stoi(s["level"]), MinLevelForSize(640, 480));
}

// The resolution change rebuilds the encoder in place: the next unit is an
// IDR picture of the new size and the copies come in the new size.
TEST(SoftwareEncoder, ResolutionChangeStartsTheNewSizeWithAnIdr) {
    CosTestDir dir;
    Rig rig(640, 480, 256, 15, 30, Marks::kLogo);
    rig.begin();
    rig.enc->startGetRawVideo();
    const Bytes cam = Yuyv(640, 480, 150, 100, 200);
    for (int i = 0; i < 3; ++i) {
        rig.feed(cam, 640, 480);
        rig.enc->EncodeAndSend();
    }
    rig.enc->changeResolutionWithWidth(1280, 720, 15, 1024, 30, 90);
    EXPECT_EQ(1280, rig.enc->getWidth());
    EXPECT_EQ(720, rig.enc->getHeight());
    EXPECT_EQ(1024, rig.enc->getBitrate());
    EXPECT_TRUE(rig.enc->timerRunning());
    std::vector<uint8_t> out;
    int32_t w = 0, h = 0;
    EXPECT_FALSE(rig.enc->GetOneFrameToDetectWithFrameData(out, &w, &h));  // the old frame is gone
    rig.enc->EncodeAndSend();
    EXPECT_EQ(3u, rig.sink.unitCount());
    for (int i = 0; i < 3; ++i) {
        rig.feed(cam, 640, 480);
        rig.enc->EncodeAndSend();
    }
    const auto units = rig.sink.units();
    ASSERT_EQ(6u, units.size());
    EXPECT_TRUE(units[3].key);
    EXPECT_EQ(1382400u, rig.sink.rawLens().back());
    EXPECT_TRUE(rig.enc->GetOneFrameToDetectWithFrameData(out, &w, &h));
    EXPECT_EQ(1280, w);
    EXPECT_EQ(1382400u, out.size());
    const std::string dump = dir.Sub("after.264");
    WriteFile(dump, units, 3);
    auto s = ProbeStream(dump);
    EXPECT_EQ("1280", s["width"]);
    EXPECT_EQ("720", s["height"]);

    // Sizes the conversion cannot take are refused and change nothing.
    rig.enc->changeResolutionWithWidth(641, 480, 15, 256, 30, 90);
    EXPECT_EQ(1280, rig.enc->getWidth());
    EXPECT_EQ(nullptr, SoftwareEncoder::initWithWidth({}, 0, 480, 90, 256, 15, 30));
}

// A codec that cannot open encodes nothing and says so once; a later
// set-up that x264 accepts brings the stream back.
TEST(SoftwareEncoder, FailedOpenEncodesNothingUntilASetUpSucceeds) {
    CosLogCapture log;
    Rig rig(640, 480, 0, 15, 30, Marks::kLogo);  // average bit rate 0: x264 refuses to open
    x264_param_t p;
    EXPECT_FALSE(rig.enc->codecParameters(&p));
    rig.begin();
    const Bytes grey = Yuyv(640, 480, 90, 128, 128);
    for (int i = 0; i < 3; ++i) {
        rig.feed(grey, 640, 480);
        rig.enc->EncodeAndSend();
    }
    EXPECT_EQ(0u, rig.sink.unitCount());
    EXPECT_EQ(1u, log.Count("x264 open failed"));
    rig.enc->AdjustEncoderParamFramerate(15, 256, 30, 90);
    rig.feed(grey, 640, 480);
    rig.enc->EncodeAndSend();
    ASSERT_EQ(1u, rig.sink.unitCount());
    EXPECT_TRUE(rig.sink.units()[0].key);
}

// The access-unit builder: the kept types, 4-byte start codes, growth.
TEST(SoftwareEncoder, AccessUnitBuilderKeepsSlicesAndGrows) {
    auto nal = [](int type, bool longCode, size_t body, uint8_t fill) {
        Bytes b = longCode ? Bytes{0, 0, 0, 1} : Bytes{0, 0, 1};
        b.push_back(static_cast<uint8_t>(0x60 | type));
        b.insert(b.end(), body, fill);
        return b;
    };
    struct Case {
        std::vector<std::pair<int, bool>> in;  // type, 4-byte start code
        std::vector<int> out;
        bool idr;
    };
    const Case cases[] = {
        {{{9, true}, {7, true}, {8, true}, {6, false}, {5, false}}, {7, 8, 5}, true},
        {{{7, true}, {8, true}, {1, false}}, {1}, false},  // parameter sets before a P slice: dropped
        {{{1, false}, {1, false}}, {1, 1}, false},
        {{{5, true}}, {5}, true},  // no parameter sets seen: none invented
        {{{6, true}, {12, false}}, {}, false},
    };
    for (const auto &c : cases) {
        std::vector<Bytes> store;
        std::vector<x264_nal_t> nals;
        for (const auto &[t, four] : c.in) store.push_back(nal(t, four, 10, 0x55));
        for (size_t i = 0; i < store.size(); ++i) {
            x264_nal_t n{};
            n.i_type = c.in[i].first;
            n.p_payload = store[i].data();
            n.i_payload = static_cast<int>(store[i].size());
            nals.push_back(n);
        }
        SwEncBody body;
        bool idr = !c.idr;
        const uint32_t len = body.build(nals.data(), static_cast<int>(nals.size()), &idr);
        EXPECT_EQ(c.idr, idr);
        const Bytes au(body.data(), body.data() + len);
        EXPECT_EQ(c.out, NalTypes(au));
        EXPECT_EQ(c.out.size() * 15, au.size());  // every unit 4 + 1 + 10 bytes
    }

    // A NAL larger than the space left grows the buffer to twice its
    // capacity plus the NAL, keeping what was written.
    SwEncBody body;
    const Bytes small = nal(1, false, 100, 0x11);
    const Bytes big = nal(1, false, kSwEncBodyInitial, 0x22);
    x264_nal_t a{}, b{};
    a.i_type = b.i_type = 1;
    a.p_payload = const_cast<uint8_t *>(small.data());
    a.i_payload = static_cast<int>(small.size());
    b.p_payload = const_cast<uint8_t *>(big.data());
    b.i_payload = static_cast<int>(big.size());
    uint32_t n = body.copyTo264Buf(0, a);
    EXPECT_EQ(small.size() + 1, n);
    n += body.copyTo264Buf(n, b);
    EXPECT_EQ(small.size() + big.size() + 2, n);
    EXPECT_EQ(2 * kSwEncBodyInitial + big.size(), body.capacity());
    EXPECT_EQ(0, memcmp(body.data() + 1, small.data(), small.size()));
    EXPECT_EQ(0, memcmp(body.data() + small.size() + 2, big.data(), big.size()));
}

// The units equal, byte for byte, the slices and parameter sets that a bare
// libx264 opened with the same parameters makes of the same frames.
TEST(SoftwareEncoder, UnitsMatchBareX264) {
    constexpr int kW = 1280, kH = 720, kFrames = 40;
    Rig rig(kW, kH, 512, 15, 30, Marks::kNone);
    rig.begin();
    x264_param_t param;
    ASSERT_EQ(0, SwEnc_FillParam(&param, kW, kH, 15, 512, 30, kQuality));
    x264_t *bare = x264_encoder_open(&param);
    ASSERT_NE(nullptr, bare);
    x264_picture_t pic;
    x264_picture_alloc(&pic, X264_CSP_I420, kW, kH);
    TestsrcFrames src(kW, kH, "yuv420p", kFrames);
    Bytes f, want;
    int i = 0;
    while (src.next(f)) {
        rig.feed(f, kW, kH, EN_YUV_FOURCC_I420);
        rig.enc->EncodeAndSend();
        memcpy(pic.img.plane[0], f.data(), kW * kH);
        memcpy(pic.img.plane[1], f.data() + kW * kH, kW * kH / 4);
        memcpy(pic.img.plane[2], f.data() + kW * kH * 5 / 4, kW * kH / 4);
        pic.i_type = i == 0 ? X264_TYPE_IDR : X264_TYPE_AUTO;
        pic.i_pts = i++;
        x264_nal_t *nals;
        int count;
        x264_picture_t out;
        ASSERT_GT(x264_encoder_encode(bare, &nals, &count, &pic, &out), 0);
        // Slices as they come; parameter sets where an IDR slice follows.
        const bool idr = std::any_of(nals, nals + count, [](const x264_nal_t &n) { return n.i_type == 5; });
        for (int k = 0; k < count; ++k) {
            const int t = nals[k].i_type;
            if (t == 1 || t == 5 || (idr && (t == 7 || t == 8))) {
                if (nals[k].p_payload[2] == 1) want.push_back(0);
                want.insert(want.end(), nals[k].p_payload, nals[k].p_payload + nals[k].i_payload);
            }
        }
    }
    x264_picture_clean(&pic);
    x264_encoder_close(bare);
    Bytes got;
    for (const auto &u : rig.sink.units()) got.insert(got.end(), u.data.begin(), u.data.end());
    EXPECT_EQ(kFrames, i);
    ASSERT_EQ(want.size(), got.size());
    EXPECT_TRUE(want == got);
}

}  // namespace
