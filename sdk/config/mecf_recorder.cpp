// The call recorder through which tests and the store tool see what the
// store did: the store's operations record their calls with their arguments
// here (loads, info-server queries, uploads, peer commands, the dirty pass).
//
// The recorder is off until switched on; it has a mutex of its own and is
// never the reason the store's mutex is taken.
#include <mutex>

#include "cos_str.h"
#include "mecf_int.h"

namespace {

struct Recorder {
    std::mutex mu;
    bool on = false;
    std::vector<stru_MECF_CALL> calls;
};

Recorder &TheRecorder() {
    static Recorder r;
    return r;
}

}  // namespace

void Mecf_RecorderEnable(bool on) {
    Recorder &r = TheRecorder();
    std::lock_guard<std::mutex> lock(r.mu);
    r.on = on;
    r.calls.clear();
}

void Mecf_RecordCall(const char *pucFn, std::initializer_list<std::string> args) {
    Recorder &r = TheRecorder();
    std::lock_guard<std::mutex> lock(r.mu);
    if (!r.on || r.calls.size() >= kRecorderMax) return;
    r.calls.push_back({pucFn, std::vector<std::string>(args)});
}

std::vector<stru_MECF_CALL> Mecf_RecorderTake() {
    Recorder &r = TheRecorder();
    std::lock_guard<std::mutex> lock(r.mu);
    std::vector<stru_MECF_CALL> out;
    out.swap(r.calls);
    return out;
}

std::string Mecf_KeyIdText(uint64_t ullKeyId) { return std::to_string(ullKeyId); }
