// A stand-in of the object interface (module 3) for the base's tests: every
// message it gets becomes one line "ID key=value ..." (a 64-bit value ends
// in "L"), in arrival order; tests wait for lines, never for time.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "cos_list.h"
#include "cos_msg.h"
#include "cos_pid.h"

class CbbsSaRecorder {
public:
    CbbsSaRecorder() {
        {
            std::lock_guard<std::mutex> lock(SelfMu());
            Self() = this;
        }
        Cos_PidRegister(3, "PID_SA", nullptr, &OnMsg);
    }
    ~CbbsSaRecorder() {
        Cos_PidUnRegister(3);
        // Unregistering does not wait for a handler already running on the
        // message thread; this lock does, so none outlives the recorder.
        std::lock_guard<std::mutex> lock(SelfMu());
        Self() = nullptr;
    }
    CbbsSaRecorder(const CbbsSaRecorder &) = delete;
    CbbsSaRecorder &operator=(const CbbsSaRecorder &) = delete;

    // Waits until n lines arrived (15 s at most); the lines so far.
    std::vector<std::string> Wait(size_t n) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(15), [&] { return lines_.size() >= n; });
        return lines_;
    }
    // Waits until a line equal to the text arrived (15 s at most); the lines so far.
    std::vector<std::string> WaitLine(const std::string &text) {
        std::unique_lock<std::mutex> lock(mu_);
        cv_.wait_for(lock, std::chrono::seconds(15),
                     [&] { return std::find(lines_.begin(), lines_.end(), text) != lines_.end(); });
        return lines_;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.clear();
    }

    static std::string Line(stru_COS_MSG *msg) {
        std::string line = std::to_string(msg->uiMsgId);
        stru_COS_LIST_ITER it{};
        for (auto *v = static_cast<stru_COS_MSG_VAL *>(Cos_ListLoopHead(&msg->stValList, &it)); v != nullptr;
             v = static_cast<stru_COS_MSG_VAL *>(Cos_ListLoopNext(&msg->stValList, &it))) {
            line += " " + std::to_string(v->uiKey) + "=";
            if (v->ucType == EN_COS_MSG_VAL_UI) line += std::to_string(v->unValue.uiValue);
            else if (v->ucType == EN_COS_MSG_VAL_XXLSIZE) line += std::to_string(v->unValue.xxlValue) + "L";
            else line += "?";
        }
        return line;
    }

private:
    static CbbsSaRecorder *&Self() {
        static CbbsSaRecorder *self = nullptr;
        return self;
    }
    static std::mutex &SelfMu() {
        static std::mutex mu;
        return mu;
    }
    static uint32_t OnMsg(stru_COS_MSG *msg) {
        std::lock_guard<std::mutex> self_lock(SelfMu());
        CbbsSaRecorder *r = Self();
        if (r == nullptr || msg->uiSrcPid != 0) return 0;
        std::lock_guard<std::mutex> lock(r->mu_);
        r->lines_.push_back(Line(msg));
        r->cv_.notify_all();
        return 0;
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};
