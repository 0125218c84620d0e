// Call recorder of the business stand-ins.
#include "api_fakes.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace ApiFake {
namespace {

// One process-wide record; each function below reads or writes it only under mu.
struct State {
    std::mutex mu;
    std::vector<std::string> calls;
    std::map<std::string, uint32_t> results;
    Outs outs;
    PFUN_CBCD_ONRECVCUSTOMDATA customData = nullptr;
    std::function<void()> afterSysInit;
    PreStart preStart;
};

// A function-local static, created on first use from whichever thread calls first.
State &St() {
    static State s;
    return s;
}

}  // namespace

// Restores every field to its default, including the after-start hook and the last pre-start
// record.
void Reset() {
    State &s = St();
    std::lock_guard<std::mutex> lock(s.mu);
    s.calls.clear();
    s.results.clear();
    s.outs = Outs();
    s.customData = nullptr;
    s.afterSysInit = nullptr;
    s.preStart = PreStart();
}

std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(St().mu);
    return St().calls;
}

void SetResult(const std::string &name, uint32_t result) {
    std::lock_guard<std::mutex> lock(St().mu);
    St().results[name] = result;
}

void SetOuts(const Outs &outs) {
    std::lock_guard<std::mutex> lock(St().mu);
    St().outs = outs;
}

Outs CurrentOuts() {
    std::lock_guard<std::mutex> lock(St().mu);
    return St().outs;
}

PFUN_CBCD_ONRECVCUSTOMDATA CustomDataFun() {
    std::lock_guard<std::mutex> lock(St().mu);
    return St().customData;
}

void StoreCustomDataFun(PFUN_CBCD_ONRECVCUSTOMDATA fun) {
    std::lock_guard<std::mutex> lock(St().mu);
    St().customData = fun;
}

void SetAfterSysInit(std::function<void()> hook) {
    std::lock_guard<std::mutex> lock(St().mu);
    St().afterSysInit = std::move(hook);
}

void RunAfterSysInit() {
    std::function<void()> hook;
    {
        std::lock_guard<std::mutex> lock(St().mu);
        // The hook is copied under the lock and run after the lock is released, so it may call
        // other ApiFake functions, each of which takes mu, without deadlocking.
        hook = St().afterSysInit;
    }
    if (hook) hook();
}

PreStart LastPreStart() {
    std::lock_guard<std::mutex> lock(St().mu);
    return St().preStart;
}

void StorePreStart(const PreStart &p) {
    std::lock_guard<std::mutex> lock(St().mu);
    St().preStart = p;
}

std::string Arg(uint64_t v) { return std::to_string(v); }
std::string Arg(int64_t v) { return std::to_string(v); }
// Pointers print as "p" plus lowercase hex, e.g. address 0x1f0 gives "p1f0".
std::string Arg(const void *p) {
    if (p == nullptr) return "null";
    char buf[32];
    std::snprintf(buf, sizeof buf, "p%llx", static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(p)));
    return buf;
}
std::string Arg(const char *s) { return s == nullptr ? "null" : "\"" + std::string(s) + "\""; }

uint32_t Record(const char *name, const std::vector<std::string> &args) {
    std::string call = std::string(name) + "(";
    // Joins the arguments with commas: ("X", {}) gives "X()" and ("X", {"1", "null"}) gives
    // "X(1,null)".
    for (size_t i = 0; i < args.size(); ++i) call += (i ? "," : "") + args[i];
    call += ")";
    std::lock_guard<std::mutex> lock(St().mu);
    St().calls.push_back(call);
    // The result is looked up by name only, so a set result applies to every later call of that
    // function until Reset.
    auto it = St().results.find(name);
    return it == St().results.end() ? 0 : it->second;
}

}  // namespace ApiFake
