// Test stand-in for the application's H.264 encoder behind the media hook
// table, over libx264 (baseline, "veryfast", "zerolatency", Annex B, SPS and
// PPS before every IDR, 4-byte start codes). Two modes, chosen before an
// encoder is made:
// - synchronous: the encode hook returns 1 with the access unit in its out
//   parameters (valid until the encoder's next call);
// - asynchronous: the encode hook copies the picture, returns 2, and the
//   encoder's worker thread later delivers the NAL units through the NAL
//   callback with the context given at create. Delivery can be held back
//   (HoldOutput) to widen the window a test needs; close ends the worker.
// Every hook call is written to MedtHookLog: "create WxH", "encode i=N",
// "close". Also: I420 test pictures made by the ffmpeg CLI.
#pragma once

#include <x264.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "medt_hook.h"
#include "medt_test_util.h"

class X264TestHook {
public:
    enum Mode { kSync, kAsync };

    static void Register(Mode mode) {
        ModeRef().store(mode);
        HoldRef().store(false);
        Medt_Set_VideoEncoderFun(&Create);
        Medt_Set_VideoEncodeFrameFun(&Encode);
        Medt_Set_VideoEncoderCloseFun(&Close);
    }
    static void HoldOutput(bool hold) {
        HoldRef().store(hold);
        std::lock_guard<std::mutex> lock(LiveMu());
        for (Enc *e : Live()) e->cv.notify_all();
    }
    static int LiveCount() {
        std::lock_guard<std::mutex> lock(LiveMu());
        return static_cast<int>(Live().size());
    }

private:
    struct Job {
        std::vector<uint8_t> yuv;
        uint32_t stamp;
        bool idr;
    };
    struct Enc {
        x264_t *x = nullptr;
        int w = 0;
        int h = 0;
        int64_t pts = 0;
        Mode mode = kSync;
        PFUN_MEDT_ENC_NALOUT nalOut = nullptr;
        void *ctx = nullptr;
        std::vector<uint8_t> out;  // synchronous output
        std::mutex mu;
        std::condition_variable cv;
        std::deque<Job> jobs;
        bool stop = false;
        std::thread worker;
    };

    static std::atomic<int> &ModeRef() {
        static std::atomic<int> m{kSync};
        return m;
    }
    static std::atomic<bool> &HoldRef() {
        static std::atomic<bool> h{false};
        return h;
    }
    static std::mutex &LiveMu() {
        static std::mutex mu;
        return mu;
    }
    static std::vector<Enc *> &Live() {
        static std::vector<Enc *> v;
        return v;
    }

    // Encodes one picture; the units, each behind a 4-byte start code.
    static bool EncodeUnits(Enc *e, const uint8_t *yuv, bool idr, std::vector<std::vector<uint8_t>> *units,
                            bool *key) {
        x264_picture_t in;
        x264_picture_t out;
        x264_picture_init(&in);
        in.img.i_csp = X264_CSP_I420;
        in.img.i_plane = 3;
        const size_t ySize = static_cast<size_t>(e->w) * e->h;
        in.img.plane[0] = const_cast<uint8_t *>(yuv);
        in.img.plane[1] = const_cast<uint8_t *>(yuv) + ySize;
        in.img.plane[2] = const_cast<uint8_t *>(yuv) + ySize + ySize / 4;
        in.img.i_stride[0] = e->w;
        in.img.i_stride[1] = e->w / 2;
        in.img.i_stride[2] = e->w / 2;
        in.i_pts = e->pts++;
        in.i_type = idr ? X264_TYPE_IDR : X264_TYPE_AUTO;
        x264_nal_t *nals = nullptr;
        int count = 0;
        if (x264_encoder_encode(e->x, &nals, &count, &in, &out) <= 0) return false;
        for (int i = 0; i < count; i++) {
            const uint8_t *p = nals[i].p_payload;
            int len = nals[i].i_payload;
            int sc = (len > 3 && p[0] == 0 && p[1] == 0 && p[2] == 1) ? 3 : 4;
            std::vector<uint8_t> u{0, 0, 0, 1};
            u.insert(u.end(), p + sc, p + len);
            units->push_back(std::move(u));
        }
        *key = out.b_keyframe != 0;
        return true;
    }

    static void Worker(Enc *e) {
        std::unique_lock<std::mutex> lock(e->mu);
        for (;;) {
            e->cv.wait(lock, [e] { return e->stop || (!e->jobs.empty() && !HoldRef().load()); });
            if (e->stop) return;
            Job job = std::move(e->jobs.front());
            e->jobs.pop_front();
            lock.unlock();
            std::vector<std::vector<uint8_t>> units;
            bool key = false;
            if (EncodeUnits(e, job.yuv.data(), job.idr, &units, &key) && !units.empty()) {
                std::vector<uint8_t *> ptrs;
                std::vector<uint32_t> lens;
                for (auto &u : units) {
                    ptrs.push_back(u.data());
                    lens.push_back(static_cast<uint32_t>(u.size()));
                }
                e->nalOut(e->ctx, ptrs.data(), lens.data(), static_cast<uint32_t>(ptrs.size()), job.stamp, key ? 1 : 0);
            }
            lock.lock();
        }
    }

    static void *Create(uint32_t, uint32_t w, uint32_t h, PFUN_MEDT_ENC_BITOUT, PFUN_MEDT_ENC_NALOUT nalOut,
                        void *ctx) {
        MedtHookLog::Add("create " + std::to_string(w) + "x" + std::to_string(h));
        x264_param_t p;
        if (x264_param_default_preset(&p, "veryfast", "zerolatency") < 0) return nullptr;
        p.i_threads = 1;
        p.i_width = static_cast<int>(w);
        p.i_height = static_cast<int>(h);
        p.i_csp = X264_CSP_I420;
        p.i_fps_num = 25;
        p.i_fps_den = 1;
        p.b_annexb = 1;
        p.b_repeat_headers = 1;
        p.i_log_level = X264_LOG_NONE;
        if (x264_param_apply_profile(&p, "baseline") < 0) return nullptr;
        auto *e = new Enc;
        e->x = x264_encoder_open(&p);
        if (e->x == nullptr) {
            delete e;
            return nullptr;
        }
        e->w = static_cast<int>(w);
        e->h = static_cast<int>(h);
        e->mode = static_cast<Mode>(ModeRef().load());
        e->nalOut = nalOut;
        e->ctx = ctx;
        if (e->mode == kAsync) e->worker = std::thread(Worker, e);
        std::lock_guard<std::mutex> lock(LiveMu());
        Live().push_back(e);
        return e;
    }

    static int32_t Encode(void *handle, uint32_t *iframe, uint8_t *yuv, uint32_t stamp, uint8_t **out,
                          uint32_t *outLen) {
        auto *e = static_cast<Enc *>(handle);
        const bool idr = (*iframe & 0xFF) != 0;
        MedtHookLog::Add(std::string("encode i=") + (idr ? "1" : "0"));
        if (e->mode == kAsync) {
            const size_t size = static_cast<size_t>(e->w) * e->h * 3 / 2;
            {
                std::lock_guard<std::mutex> lock(e->mu);
                e->jobs.push_back(Job{std::vector<uint8_t>(yuv, yuv + size), stamp, idr});
            }
            e->cv.notify_all();
            return MEDT_ENCODE_ASYNC;
        }
        std::vector<std::vector<uint8_t>> units;
        bool key = false;
        if (!EncodeUnits(e, yuv, idr, &units, &key)) return 0;
        e->out.clear();
        for (auto &u : units) e->out.insert(e->out.end(), u.begin(), u.end());
        *out = e->out.data();
        *outLen = static_cast<uint32_t>(e->out.size());
        *iframe = key ? 1 : 0;
        return 1;
    }

    static int32_t Close(void *handle) {
        auto *e = static_cast<Enc *>(handle);
        MedtHookLog::Add("close");
        {
            std::lock_guard<std::mutex> lock(LiveMu());
            auto &v = Live();
            for (size_t i = 0; i < v.size(); i++) {
                if (v[i] == e) {
                    v.erase(v.begin() + static_cast<long>(i));
                    break;
                }
            }
        }
        if (e->worker.joinable()) {
            {
                std::lock_guard<std::mutex> lock(e->mu);
                e->stop = true;
            }
            e->cv.notify_all();
            e->worker.join();
        }
        x264_encoder_close(e->x);
        delete e;
        return 0;
    }
};

// I420 pictures of ffmpeg's test source, one vector per picture.
inline std::vector<std::vector<uint8_t>> X264TestPictures(int w, int h, int count) {
    std::string path = MedtTempDir() + "/pics_" + std::to_string(w) + "x" + std::to_string(h) + "_" +
                       std::to_string(count) + ".yuv";
    CosToolResult r =
        CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(w) + "x" + std::to_string(h) +
                       ":rate=25 -frames:v " + std::to_string(count) + " -pix_fmt yuv420p -f rawvideo " + path,
                   {.withErr = true});
    EXPECT_EQ(r.status, 0) << r.out;
    std::vector<uint8_t> all = CosReadFile<std::vector<uint8_t>>(path);
    const size_t size = static_cast<size_t>(w) * h * 3 / 2;
    std::vector<std::vector<uint8_t>> pics;
    for (size_t off = 0; off + size <= all.size(); off += size) {
        pics.emplace_back(all.begin() + static_cast<long>(off), all.begin() + static_cast<long>(off + size));
    }
    EXPECT_EQ(pics.size(), static_cast<size_t>(count));
    return pics;
}

// Threads of this process named exactly so.
inline int X264ThreadsNamed(const std::string &name) {
    CosToolResult r = CosRunTool("cat /proc/" + std::to_string(getpid()) + "/task/*/comm", {.withErr = true});
    int n = 0;
    size_t pos = 0;
    std::string out = r.out + "\n";
    while (pos < out.size()) {
        size_t end = out.find('\n', pos);
        if (out.substr(pos, end - pos) == name) n++;
        pos = end + 1;
    }
    return n;
}

// Fixture of the raw-cache, encode-task and short-video tests: memory, the
// work-mode wait (the encode task pauses through it), the media caches,
// device ability 0 and no hooks. Every test leaves the caches torn down,
// which ends encode tasks and closes their encoders.
class MedtRawFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Cos_MemInit(), 0u);
        WorkModuleInit();
        Cos_SetDeviceAbility(EN_COS_DEVICE_ABILITY_LOW);
        ASSERT_EQ(Medt_Init(), 0u);
        Medt_Hook_Reset();
        MedtHookLog::Clear();
    }
    void TearDown() override {
        X264TestHook::HoldOutput(false);
        Medt_Destroy();
        Medt_Hook_Reset();
        Cos_WorkModuleDeInit();
        Cos_SetDeviceAbility(EN_COS_DEVICE_ABILITY_LOW);
        Cos_MemDeInit();
        EXPECT_EQ(X264TestHook::LiveCount(), 0);
    }
};
