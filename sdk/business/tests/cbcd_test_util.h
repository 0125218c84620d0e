// Helpers of the peer command module's tests: a capturing answer sender, a
// recorder of what modules 3 and 4 get from module 6, and the SDK base
// started over the real store (without its thread) with module 6 up.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cbbs_test_util.h"
#include "cbcd.h"
#include "cos_list.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "mecf.h"

// Everything module 6 sends, in order: answers as "rsp CID TEXT" (and a
// check that each went with exactly its zero byte), messages to modules 3
// and 4 as "msg DST ID key=value ...".
class CbcdCapture {
public:
    CbcdCapture() {
        {
            std::lock_guard<std::mutex> lock(SelfMu());
            Self() = this;
        }
        Cbcd_SetRspSender(&OnSend);
        Cos_PidRegister(3, "PID_SA", nullptr, &OnMsg);
        Cos_PidRegister(4, "PID_CBRD", nullptr, &OnMsg);
    }
    ~CbcdCapture() {
        Cbcd_SetRspSender(nullptr);
        Cos_PidUnRegister(3);
        Cos_PidUnRegister(4);
        // Unregistering does not wait for a handler already running on the
        // message thread; this lock does, so none outlives the capture.
        std::lock_guard<std::mutex> lock(SelfMu());
        Self() = nullptr;
    }
    CbcdCapture(const CbcdCapture &) = delete;
    CbcdCapture &operator=(const CbcdCapture &) = delete;

    // The lines before a marker answer (a type-99 command with id 4242424),
    // sorted. Commands are handled in order on the manager thread, and the
    // messages their handlers send to modules 3 and 4 queue there behind the
    // first marker, so a second marker sent once the first was answered
    // comes after all of them.
    std::vector<std::string> Drain(uint64_t cid = 1) {
        std::vector<std::string> out;
        for (int round = 0; round < 2; ++round) {
            const std::string marker = "{\"t\":99,\"i\":\"4242424\"}";
            Cbcd_OnRecvCmd(cid, reinterpret_cast<const uint8_t *>(marker.c_str()),
                           static_cast<int32_t>(marker.size() + 1), nullptr);
            const std::string want = "rsp " + std::to_string(cid) + " {\"t\":100,\"i\":\"4242424\",\"s\":30004}";
            std::unique_lock<std::mutex> lock(mu_);
            cv_.wait_for(lock, std::chrono::seconds(20),
                         [&] { return std::find(lines_.begin(), lines_.end(), want) != lines_.end(); });
            auto at = std::find(lines_.begin(), lines_.end(), want);
            EXPECT_NE(lines_.end(), at) << "the marker never came";
            out.insert(out.end(), lines_.begin(), at);
            if (at != lines_.end()) ++at;
            lines_.erase(lines_.begin(), at);
        }
        std::sort(out.begin(), out.end());
        return out;
    }
    // Waits for n lines (20 s at most).
    std::vector<std::string> Wait(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(20), [&] { return lines_.size() >= n; });
        return lines_;
    }
    // Every line so far, in arrival order (drained ones too).
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(mu_);
        return all_;
    }
    std::atomic<bool> badLength{false};

private:
    static CbcdCapture *&Self() {
        static CbcdCapture *self = nullptr;
        return self;
    }
    void Push(std::string line) {
        std::lock_guard<std::mutex> lock(mu_);
        all_.push_back(line);
        lines_.push_back(std::move(line));
        cv_.notify_all();
    }
    static std::mutex &SelfMu() {
        static std::mutex mu;
        return mu;
    }
    static uint32_t OnSend(uint64_t cid, const uint8_t *data, uint32_t *len, uint64_t flags) {
        std::lock_guard<std::mutex> self_lock(SelfMu());
        CbcdCapture *c = Self();
        if (c == nullptr) return 0;
        const char *text = reinterpret_cast<const char *>(data);
        if (*len == 0 || text[*len - 1] != '\0' || std::strlen(text) + 1 != *len || flags != 1) c->badLength = true;
        c->Push("rsp " + std::to_string(cid) + " " + text);
        return 0;
    }
    static uint32_t OnMsg(stru_COS_MSG *msg) {
        std::lock_guard<std::mutex> self_lock(SelfMu());
        CbcdCapture *c = Self();
        if (c == nullptr || msg->uiSrcPid != 6) return 0;
        std::string line = "msg " + std::to_string(msg->uiDstPid) + " " + std::to_string(msg->uiMsgId);
        stru_COS_LIST_ITER it{};
        for (auto *v = static_cast<stru_COS_MSG_VAL *>(Cos_ListLoopHead(&msg->stValList, &it)); v != nullptr;
             v = static_cast<stru_COS_MSG_VAL *>(Cos_ListLoopNext(&msg->stValList, &it))) {
            line += " " + std::to_string(v->uiKey) + "=";
            switch (v->ucType) {
                case EN_COS_MSG_VAL_UI: line += std::to_string(v->unValue.uiValue); break;
                case EN_COS_MSG_VAL_XXLSIZE: line += std::to_string(v->unValue.xxlValue) + "L"; break;
                case EN_COS_MSG_VAL_STR: line += std::string("'") + v->unValue.pucStr + "'"; break;
                case EN_COS_MSG_VAL_STRUCT: {
                    // A time block as its eight u16 fields joined by "/".
                    const auto *f = static_cast<const uint16_t *>(v->pvData);
                    for (uint64_t i = 0; i < v->unValue.xxlLen / 2; ++i) line += (i ? "/" : "") + std::to_string(f[i]);
                    break;
                }
                default: line += "?";
            }
        }
        c->Push(line);
        return 0;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
    std::vector<std::string> all_;
};

inline uint32_t CbcdStoreUp(const stru_CBBS_IDENTITY *id) {
    Mecf_SetThreadless(true);
    return Mecf_Init(id->uiServiceType, id->pucCompanyId, id->pucAppId, nullptr);
}
inline uint32_t CbcdStoreDown() {
    Mecf_Destroy();
    Mecf_SetThreadless(false);
    return 0;
}
inline constexpr stru_CBBS_ENGINE_STEP kCbcdStoreSteps[] = {
    {"Mecf_Init", CbcdStoreUp, EN_CBBS_STEP_GUARDED, CbcdStoreDown, 1},
};

// The base over the store (or nothing), module 6 initialised and started,
// answers and messages captured. The store has one camera with two streams.
class CbcdFixture : public CbbsBaseFixture {
protected:
    void SetUp() override {
        if (withStore_) {
            steps_ = kCbcdStoreSteps;
            count_ = 1;
        }
        CbbsBaseFixture::SetUp();
        ASSERT_EQ(0u, Init());
        if (withStore_) {
            ASSERT_EQ(0u, Mecf_ParamSet_CamCount(1));
            ASSERT_EQ(0u, Mecf_ParamSet_CamStreamCount(0, 2));
        }
        cap_ = std::make_unique<CbcdCapture>();
        ASSERT_EQ(0u, Cbcd_Init());
        ASSERT_EQ(0u, Cbcd_Start());
    }
    void TearDown() override {
        Cbcd_Stop();
        Cbcd_CB_SetPtzMove(nullptr);
        Cbcd_SetFunOnRecvCustomData(nullptr);
        cap_.reset();
        Cbcd_Destroy();
        CbbsBaseFixture::TearDown();
    }
    void Send(const std::string &text, uint64_t cid = 1) {
        Cbcd_OnRecvCmd(cid, reinterpret_cast<const uint8_t *>(text.c_str()), static_cast<int32_t>(text.size() + 1),
                       nullptr);
    }
    // What one command brought (answers and messages).
    std::vector<std::string> Run(const std::string &text) {
        Send(text);
        return cap_->Drain();
    }
    bool withStore_ = true;
    std::unique_ptr<CbcdCapture> cap_;
};
