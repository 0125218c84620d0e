// Helpers of the on-demand encoder tests: the fakes (on_demand_fakes.h),
// I420 pictures of ffmpeg's test source, and the thin adapter from
// the SDK's encoder hook table to an EncoderCreator (the handle as a
// pointer-sized value; the session encoders' NAL units to the task's NAL
// callback and context).
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "cos_test_file.h"
#include "encoder.h"
#include "encoder_creator.h"
#include "on_demand_fakes.h"
#include "medt_hook.h"
#include "medt_types.h"

namespace odtest {

// I420 pictures of ffmpeg's testsrc2 (moving, detailed), one per vector.
inline std::vector<Bytes> Pictures(int w, int h, int count) {
    CosTestDir dir;
    const std::string path = dir.Sub("pics.yuv");
    CosToolResult r = CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                                     std::to_string(h) + ":rate=15 -frames:v " + std::to_string(count) +
                                     " -pix_fmt yuv420p -f rawvideo " + path,
                                 {.withErr = true});
    EXPECT_EQ(r.status, 0) << r.out;
    const Bytes all = CosReadFile<Bytes>(path);
    const size_t size = static_cast<size_t>(w) * h * 3 / 2;
    std::vector<Bytes> pics;
    for (size_t off = 0; off + size <= all.size(); off += size) pics.emplace_back(all.begin() + off, all.begin() + off + size);
    EXPECT_EQ(pics.size(), static_cast<size_t>(count));
    return pics;
}

// The hook table over one EncoderCreator at a time.
class HookAdapter : public OnDemandNalSink {
public:
    static HookAdapter *&Current() {
        static HookAdapter *a = nullptr;
        return a;
    }
    HookAdapter(OnDemandKind kind, EncoderOwner *owner) : creator(kind, owner, this) {
        Current() = this;
        Medt_Set_VideoEncoderFun(&Create);
        Medt_Set_VideoEncodeFrameFun(&Encode);
        Medt_Set_VideoEncoderCloseFun(&Close);
    }
    ~HookAdapter() override { Current() = nullptr; }

    void asynSendH264NalData(uint8_t *const *nal, const uint32_t *len, uint64_t num, uint64_t ts, bool key,
                             uint64_t handle) override {
        Target t;
        {
            std::lock_guard<std::mutex> g(mu_);
            auto it = targets_.find(handle);
            if (it == targets_.end()) return;
            t = it->second;
        }
        std::vector<uint32_t> lens(len, len + num);
        t.nalOut(t.ctx, const_cast<uint8_t **>(nal), lens.data(), static_cast<uint32_t>(num), static_cast<uint32_t>(ts),
                 key ? MEDT_FRAME_TYPE_I : 0);
        asyncFrames.fetch_add(1);
    }

    EncoderCreator creator;
    std::atomic<int> asyncFrames{0};
    std::atomic<int> creates{0};

private:
    struct Target {
        PFUN_MEDT_ENC_NALOUT nalOut = nullptr;
        void *ctx = nullptr;
    };
    static void *Create(uint32_t, uint32_t w, uint32_t h, PFUN_MEDT_ENC_BITOUT, PFUN_MEDT_ENC_NALOUT nalOut, void *ctx) {
        HookAdapter *a = Current();
        const uint64_t handle = a->creator.createEncoderWithWidth(w, h);
        if (handle == 0) return nullptr;
        // Known before the first frame can come out (after an encode call).
        std::lock_guard<std::mutex> g(a->mu_);
        a->targets_[handle] = {nalOut, ctx};
        a->creates.fetch_add(1);
        return reinterpret_cast<void *>(static_cast<uintptr_t>(handle));
    }
    static int32_t Encode(void *hEnc, uint32_t *iframe, uint8_t *yuv, uint32_t stamp, uint8_t **out, uint32_t *outLen) {
        uint8_t flag = static_cast<uint8_t>(*iframe & 0xFF);
        uint64_t len = 0;
        const int64_t r = Current()->creator.encodeOneFrameWithHandle(reinterpret_cast<uintptr_t>(hEnc), &flag, yuv,
                                                                      stamp, out, &len);
        *iframe = flag;
        if (r > 0 && r != MEDT_ENCODE_ASYNC) *outLen = static_cast<uint32_t>(len);
        return static_cast<int32_t>(r);
    }
    static int32_t Close(void *hEnc) {
        HookAdapter *a = Current();
        const uint64_t handle = reinterpret_cast<uintptr_t>(hEnc);
        a->creator.closeEncoderWithHandle(handle);  // joins the session's thread: no output after
        std::lock_guard<std::mutex> g(a->mu_);
        a->targets_.erase(handle);
        return 0;
    }

    std::mutex mu_;
    std::map<uint64_t, Target> targets_;
};

}  // namespace odtest
