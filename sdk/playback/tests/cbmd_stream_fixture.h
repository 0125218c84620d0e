// The media module over the real transport in this program: the OS layer
// started (message manager), the stream caches, the transport as streamer
// (CID 1001) with all its threads, and the media module initialised over it.
// Viewers are the transport's test peer (tunnel_peer.py), each connected to
// a listener of the test, its slot handed to the transport and driven to
// PROC by the transport's threads. A receiver registered as module 3 keeps
// every message the media module posts. Camera 0, stream 0 and microphone 0
// are open for writing; a feeder writes an ffmpeg-made clip through the
// media module's wrappers at its frame rate while asked to.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cbmd.h"
#include "cos_log_capture.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "cos_sys.h"
#include "cos_test_dir.h"
#include "medt.h"
#include "medt_hook.h"
#include "medt_playcache.h"
#include "medt_types.h"
#include "tras.h"
#include "tras_base.h"
#include "tras_int.h"
#include "tras_media_clip.h"
#include "tras_slot.h"
#include "tras_test_peer.h"
#include "tras_test_store.h"

// One message of module 11 as the receiver saw it; absent keys read as
// the getters' presets.
struct CbmdMsg {
    uint32_t id = 0;
    uint32_t status = 0;  // key 0
    uint32_t count = 0;   // key 4
    uint32_t code = 0;    // key 9
    uint32_t flag = 0;    // key 32
    uint64_t cid = 0;     // key 2
    void *handle = nullptr;  // key 8
    void *player = nullptr;  // key 3
    uint32_t media = 0;   // key 6
    uint32_t value = 0;   // key 33
};

// The messages to module 3, in the order they were handled.
class CbmdMsgLog {
public:
    static CbmdMsgLog &Get() {
        static CbmdMsgLog log;
        return log;
    }
    static uint32_t OnMsg(stru_COS_MSG *m) {
        CbmdMsg c;
        c.id = m->uiMsgId;
        Cos_MsgGetUI(m, EN_CBMD_SAMSG_KEY_STATUS, &c.status);
        Cos_MsgGetUI(m, EN_CBMD_SAMSG_KEY_LIVECOUNT, &c.count);
        Cos_MsgGetUI(m, EN_CBMD_SAMSG_KEY_CODE, &c.code);
        Cos_MsgGetUI(m, EN_CBMD_SAMSG_KEY_WRITEFLAG, &c.flag);
        Cos_MsgGetUI(m, EN_CBMD_SAMSG_KEY_MEDIAFLAGS, &c.media);
        Cos_MsgGetUI(m, EN_CBMD_SAMSG_KEY_VALUE, &c.value);
        Cos_MsgGetXXLSize(m, EN_CBMD_SAMSG_KEY_PEERCID, &c.cid);
        Cos_MsgGetHandle(m, EN_CBMD_SAMSG_KEY_HANDLE, &c.handle);
        Cos_MsgGetHandle(m, EN_CBMD_SAMSG_KEY_PLAYER, &c.player);
        if (m->uiSrcPid != CBMD_PID) c.id = 1000 + m->uiSrcPid;  // not ours: never matches
        Get().Add(c);
        return 0;
    }
    void Add(const CbmdMsg &c) {
        std::lock_guard<std::mutex> lock(mu_);
        msgs_.push_back(c);
        cv_.notify_all();
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        msgs_.clear();
    }
    std::vector<CbmdMsg> All() {
        std::lock_guard<std::mutex> lock(mu_);
        return msgs_;
    }
    // Messages of these ids only, in order.
    std::vector<CbmdMsg> Of(std::initializer_list<uint32_t> ids) {
        std::vector<CbmdMsg> out;
        for (const CbmdMsg &m : All()) {
            for (uint32_t id : ids) {
                if (m.id == id) out.push_back(m);
            }
        }
        return out;
    }
    // Waits until the predicate holds over all messages (generous limit).
    bool WaitFor(const std::function<bool(const std::vector<CbmdMsg> &)> &f, int ms = 20000) {
        std::unique_lock<std::mutex> lock(mu_);
        return cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return f(msgs_); });
    }
    // Waits for the n-th message (1-based) of that id; a copy of it.
    bool WaitNth(uint32_t id, size_t n, CbmdMsg *out = nullptr, int ms = 20000) {
        CbmdMsg found;
        const bool ok = WaitFor(
            [&](const std::vector<CbmdMsg> &all) {
                size_t k = 0;
                for (const CbmdMsg &m : all) {
                    if (m.id == id && ++k == n) {
                        found = m;
                        return true;
                    }
                }
                return false;
            },
            ms);
        if (ok && out != nullptr) *out = found;
        return ok;
    }
    size_t CountOf(uint32_t id) {
        size_t n = 0;
        for (const CbmdMsg &m : All()) n += m.id == id;
        return n;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<CbmdMsg> msgs_;
};

// The OS layer once per program (its message manager delivers to module 3).
class CbmdOsEnv : public ::testing::Environment {
public:
    void SetUp() override { ASSERT_EQ(0u, Cos_SysInit(dir_.Sub("work").c_str(), dir_.Sub("cache").c_str())); }
    void TearDown() override {
        TrasTestStore_Stop();
        Cos_SysDeInit();
    }

private:
    CosTestDir dir_;
};

// A viewer: the test peer with its tunnel to the device in PROC.
struct CbmdViewer {
    explicit CbmdViewer(uint64_t c) : cid(c) {}
    uint64_t cid;
    TrasTestPeer peer;
    int next = 5;  // the peer's next channel id
};

class CbmdStreamTest : public ::testing::Test {
protected:
    static constexpr uint64_t kOwn = 1001;

    void SetUp() override {
        CbmdMsgLog::Get().Clear();
        ASSERT_EQ(0u, Cos_PidRegister(COS_PID_SA, "PID_SA", nullptr, &CbmdMsgLog::OnMsg));
        ASSERT_EQ(0u, Medt_Init());
        Medt_VideoPlayCache_Init();
        Medt_AudioPlayCache_Init();
        TrasTestStore_Reset();
        // The LAN search port of the host (5544) stays free for the
        // transport's own tests: this streamer's search socket takes any port.
        stru_TRAS_DEPLOY_CFG cfg;
        Tras_DefaultDeployCfg(&cfg);
        cfg.ucUpnpEnable = 0;
        cfg.usLanListenPort = 0;
        Tras_SetDeployCfg(&cfg);
        ASSERT_EQ(0u, Tras_Init(EN_TRAS_BASE_STREAMER));
        base_ = TrasBase_Get();
        base_->llidCid.store(kOwn);
        base_->ucAutherState.store(EN_TRAS_AUTHER_STATE_AUTHERD);
        ASSERT_EQ(0u, Tras_Start());
        ASSERT_EQ(0u, Cbmd_Init());
        vch_ = Cbmd_VStream_OpenWriteChannel(0, 0, MEDT_VIDEO_H264);
        ach_ = Cbmd_AStream_OpenWriteChannel(0, MEDT_AUDIO_AAC);
        ASSERT_NE(nullptr, vch_);
        ASSERT_NE(nullptr, ach_);
        ASSERT_EQ(0u, Cbmd_VStream_SetParameter(vch_, 640, 480, MEDT_VIDEO_H264));
        ASSERT_EQ(0u, Cbmd_AStream_SetParameter(ach_, 48000, 1, 16, MEDT_AUDIO_AAC));
    }
    void TearDown() override {
        StopFeed();
        viewers_.clear();  // the peers go: their slots close
        Cbmd_SetLiveRequestNty(0);
        Cbmd_SetDCRequestNty(0);
        Cbmd_Destroy();
        Tras_Destroy();
        TrasTestStore_Stop();
        Cbmd_VStream_CloseWriteChannel(vch_);
        Cbmd_AStream_CloseWriteChannel(ach_);
        Medt_VideoPlayCache_Destroyed();
        Medt_AudioPlayCache_Destroyed();
        Medt_Destroy();
        Medt_Hook_Reset();
        Cos_PidUnRegister(COS_PID_SA);
    }

    // A viewer of that CID with its tunnel up and the best slot set.
    CbmdViewer &Connect(uint64_t cid) {
        viewers_.push_back(std::make_unique<CbmdViewer>(cid));
        CbmdViewer &v = *viewers_.back();
        v.peer.Ok("{\"op\":\"connect\",\"port\":" + std::to_string(listener_.port) + "}");
        uint32_t addr = 0;
        uint16_t port = 0;
        const int fd = listener_.Accept(&addr, &port);
        EXPECT_GE(fd, 0);
        stru_TRAS_SLOT *slot = nullptr;
        EXPECT_EQ(0u, Tras_SlotCreateServer(fd, addr, port, &slot));
        Tras_SlotSetRecvCallback(slot, TrasTunnel_OnSlotRecv);
        v.peer.Ok("{\"op\":\"test\",\"kind\":1,\"flag\":1,\"src\":" + std::to_string(cid) + ",\"dst\":" +
                  std::to_string(kOwn) + "}");
        EXPECT_EQ(1u, v.peer.Read(1).size());
        // The event pass makes the slot the peer's best one.
        bool best = false;
        for (int i = 0; i < 1000 && !best; ++i) {
            stru_TRAS_PEER *p = TrasPeerInfo_Find(cid);
            best = p != nullptr && p->pstBestSlot.load() != nullptr;
            if (!best) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(best);
        return v;
    }
    // The viewer asks for a live stream of camera 0, stream 0 and microphone
    // 0; the device's channel id, -1 when the channel was not made.
    static int AskLive(CbmdViewer &v) {
        return Ask(v, 11, "MONITOR", "\"msg\":\"live_req\",\"ids\":\"cameraid=0&streamid=0&micid=0&\"");
    }
    // A channel of that service asked for with that control message.
    static int Ask(CbmdViewer &v, int svc, const std::string &name, const std::string &ctrl) {
        const int peerCh = v.next++;
        v.peer.Ok("{\"op\":\"chan_create\",\"svc\":" + std::to_string(svc) + ",\"ch\":" + std::to_string(peerCh) +
                  ",\"name\":\"" + name + "\"}");
        // Skips what came before the create response (class 0x0101 after
        // the 4-byte tunnel head), such as the close of an earlier channel;
        // a read may hand out more messages than asked for.
        for (int i = 0; i < 8; ++i) {
            const auto msgs = v.peer.Read(1);
            if (msgs.empty()) return -1;
            for (const TrasPeerMsg &m : msgs) {
                const std::vector<uint8_t> &b = m.bytes;
                if (b.size() < 16 || b[4] != 0x01 || b[5] != 0x01) continue;
                const int ch = b[14] << 8 | b[15];
                v.peer.Ok("{\"op\":\"ctrl\",\"svc\":" + std::to_string(svc) + ",\"ch\":" + std::to_string(ch) + "," +
                          ctrl + "}");
                return ch;
            }
        }
        return -1;
    }
    static void Ctrl(CbmdViewer &v, int ch, const std::string &fields) {
        v.peer.Ok("{\"op\":\"ctrl\",\"svc\":11,\"ch\":" + std::to_string(ch) + "," + fields + "}");
    }
    static void Close(CbmdViewer &v, int ch) { Ctrl(v, ch, "\"msg\":\"close_req\",\"seq\":9"); }

    // n-th message 6 of the test (1-based).
    static CbmdMsg Connect6(size_t n) {
        CbmdMsg m;
        EXPECT_TRUE(CbmdMsgLog::Get().WaitNth(EN_CBMD_SAMSG_CONNECTSTATUS, n, &m)) << "message 6 #" << n;
        return m;
    }

    // Writes the clip through the wrappers at 25 frames/s until stopped.
    void StartFeed() {
        const TrasClip &clip = TrasMediaClip(2);
        feeding_.store(true);
        feeder_ = std::thread([this, &clip] {
            using Clock = std::chrono::steady_clock;
            const auto start = Clock::now();
            size_t vi = 0, ai = 0;
            while (feeding_.load()) {
                const uint64_t vMs = vi * 40;
                const uint64_t aMs = ai * 1024 * 1000 / 48000;
                std::this_thread::sleep_until(start + std::chrono::milliseconds(std::min(vMs, aMs)));
                if (vMs <= aMs) {
                    const TrasClipFrame &f = clip.video[vi % clip.video.size()];
                    std::vector<uint8_t> d = f.data;
                    Cbmd_VStream_WriteBitStream(vch_, d.data(), static_cast<uint32_t>(d.size()),
                                                static_cast<uint32_t>(vMs), f.idr ? 1 : 0);
                    ++vi;
                } else {
                    std::vector<uint8_t> d = clip.audio[ai % clip.audio.size()].data;
                    Cbmd_AStream_WriteBitStream(ach_, d.data(), static_cast<uint32_t>(d.size()),
                                                static_cast<uint32_t>(aMs));
                    ++ai;
                }
            }
        });
    }
    void StopFeed() {
        if (feeding_.exchange(false)) feeder_.join();
    }

    CosLogCapture log_;
    TrasTestListener listener_;
    stru_TRAS_BASE *base_ = nullptr;
    stru_MEDT_VWRITE_CHANNEL *vch_ = nullptr;
    stru_MEDT_AWRITE_CHANNEL *ach_ = nullptr;
    std::vector<std::unique_ptr<CbmdViewer>> viewers_;
    std::atomic<bool> feeding_{false};
    std::thread feeder_;
};
