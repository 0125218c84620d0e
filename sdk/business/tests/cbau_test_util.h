// Helpers of the account module's tests: the base started over a threadless
// store, and a stand-in of the object interface (module 3) that turns each
// message of module 15 into one line "ID key=value ..." (64-bit values end
// in "L", texts are quoted), in arrival order. Tests wait for lines, never
// for time.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cbau.h"
#include "cbbs_test_util.h"
#include "cos_list.h"
#include "cos_mem.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "mecf.h"

class CbauSaRecorder {
public:
    CbauSaRecorder() {
        {
            std::lock_guard<std::mutex> lock(SelfMu());
            Self() = this;
        }
        Cos_PidRegister(CBAU_PID_SA, "PID_SA", nullptr, &OnMsg);
    }
    ~CbauSaRecorder() {
        Cos_PidUnRegister(CBAU_PID_SA);
        // Unregistering does not wait for a handler already running on the
        // message thread; this lock does, so none outlives the recorder.
        std::lock_guard<std::mutex> lock(SelfMu());
        Self() = nullptr;
    }
    CbauSaRecorder(const CbauSaRecorder &) = delete;
    CbauSaRecorder &operator=(const CbauSaRecorder &) = delete;

    // Waits until n lines arrived (15 s at most); the lines so far.
    std::vector<std::string> Wait(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(15), [&] { return lines_.size() >= n; });
        return lines_;
    }
    // Everything so far, once a marker line (a report sent by the test
    // after the ones it checks) arrived; the marker is not returned.
    std::vector<std::string> UpToMarker() {
        Cbau_ReportUsrLogStepStatus(99, 99, 99);
        const std::string marker = "10 2=99 3=99 10=99";
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(15),
                     [&] { return std::find(lines_.begin(), lines_.end(), marker) != lines_.end(); });
        std::vector<std::string> out;
        for (const std::string &l : lines_) {
            if (l == marker) break;
            out.push_back(l);
        }
        lines_.clear();
        return out;
    }
    size_t Count() {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_.size();
    }

    static std::string Line(stru_COS_MSG *msg) {
        std::string line = std::to_string(msg->uiMsgId);
        stru_COS_LIST_ITER it{};
        for (auto *v = static_cast<stru_COS_MSG_VAL *>(Cos_ListLoopHead(&msg->stValList, &it)); v != nullptr;
             v = static_cast<stru_COS_MSG_VAL *>(Cos_ListLoopNext(&msg->stValList, &it))) {
            line += " " + std::to_string(v->uiKey) + "=";
            if (v->ucType == EN_COS_MSG_VAL_UI) line += std::to_string(v->unValue.uiValue);
            else if (v->ucType == EN_COS_MSG_VAL_XXLSIZE) line += std::to_string(v->unValue.xxlValue) + "L";
            else if (v->ucType == EN_COS_MSG_VAL_STR) line += "'" + std::string(v->unValue.pucStr ? v->unValue.pucStr : "") + "'";
            else line += "?";
        }
        return line;
    }

private:
    static CbauSaRecorder *&Self() {
        static CbauSaRecorder *self = nullptr;
        return self;
    }
    static std::mutex &SelfMu() {
        static std::mutex mu;
        return mu;
    }
    static uint32_t OnMsg(stru_COS_MSG *msg) {
        std::lock_guard<std::mutex> self_lock(SelfMu());
        CbauSaRecorder *r = Self();
        if (r == nullptr || msg->uiSrcPid != CBAU_PID) return 0;
        std::lock_guard<std::mutex> lock(r->mu_);
        r->lines_.push_back(Line(msg));
        r->cv_.notify_all();
        return 0;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

inline uint32_t CbauStoreUp(const stru_CBBS_IDENTITY *id) {
    Mecf_SetThreadless(true);
    return Mecf_Init(id->uiServiceType, id->pucCompanyId, id->pucAppId, nullptr);
}
inline uint32_t CbauStoreDown() {
    Mecf_Destroy();
    Mecf_SetThreadless(false);
    return 0;
}
inline constexpr stru_CBBS_ENGINE_STEP kCbauStoreSteps[] = {
    {"Mecf_Init", CbauStoreUp, EN_CBBS_STEP_GUARDED, CbauStoreDown, 0}};

// The OS layer, the base and a threadless store; the account module
// initialised with the flag the test gives (0 unless it says otherwise).
class CbauFixture : public CbbsBaseFixture {
protected:
    void SetUp() override {
        steps_ = kCbauStoreSteps;
        count_ = 1;
        CbbsBaseFixture::SetUp();
        ASSERT_EQ(0u, Init());
    }
    void TearDown() override {
        Cbau_Stop();
        Cbau_Destroy();
        CbbsBaseFixture::TearDown();
    }
};

// Whether a business file of the own device exists (and deciphers).
inline bool CbauBusFileExists(const char *name) {
    char c = 0;
    return Mecf_LoadBusCfg(MECF_KEYID_OWNER, name, 0, &c) != 0;
}

// A peer record as the account operations make one.
inline stru_CBAU_CID_INF *CbauNewPeer(uint64_t cid, uint32_t status, uint32_t child = 0, uint32_t reqId = 0) {
    auto *p = static_cast<stru_CBAU_CID_INF *>(COS_MALLOCCLR(sizeof(stru_CBAU_CID_INF)));
    p->uiUsed = 1;
    p->llCid = cid;
    p->uiCidStatus = status;
    p->uiChildStatus = child;
    p->uiReqId = reqId;
    Cbau_AddPeerNode(p);
    return p;
}
