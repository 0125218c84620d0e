// cbbs_tool's "tick N": N ticks of the account timer, each run on the
// module manager thread as the timer's own message would run it, and each
// followed by the replies of the requests it sent, so a scripted reply has
// been handled before the next tick counts down. The answer lists the ticks
// that sent something: {"cmd":"tick","ret":R,"sent":[{"tick":I,"paths":[...]}],
// "unanswered":U} (I counts from 1 within the command; U requests whose
// reply did not come within kReplyWaitMs). ret 1: a tick did not run.
//
// The request watch of the account-service client records what is sent
// while a tick runs (any thread) and counts the replies; its state is one
// mutex and a condition variable. With --manual the module's own 1 s timer
// is removed after init, so only "tick" drives the steps.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cbau.h"
#include "cbau_int.h"
#include "cos_msg.h"
#include "cos_qtimer.h"
#include "itrd_json.h"
#include "meau.h"

namespace {

constexpr int kTickRunMs = 20000;    // a tick message handled by a busy manager thread
constexpr int kReplyWaitMs = 20000;  // the loopback service answers long before

struct TickWatch {
    std::mutex mu;
    std::condition_variable cv;
    bool ticking = false;
    std::vector<std::string> paths;  // sent by the tick running now
    std::set<uint32_t> open;         // its requests not yet answered
};
TickWatch g_watch;

void OnSent(uint32_t id, const char *path) {
    std::lock_guard<std::mutex> lock(g_watch.mu);
    if (!g_watch.ticking) return;
    g_watch.paths.emplace_back(path != nullptr ? path : "");
    g_watch.open.insert(id);
}

void OnDone(uint32_t id, const char *) {
    std::lock_guard<std::mutex> lock(g_watch.mu);
    if (g_watch.open.erase(id) != 0) g_watch.cv.notify_all();
}

// One timer message to the account module, waited for through the tick
// counter its handler raises first thing.
bool RunOneTick() {
    const uint32_t before = Cbau_PendingCalls(EN_CBAU_PENDING_TIMER);
    stru_COS_MSG *msg = Cos_MsgAlloc(CBAU_PID, CBAU_PID, 0, 0, CBAU_MSG_TIMER);
    if (msg == nullptr || Cos_MsgSend(msg) != 0) return false;
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(kTickRunMs);
    while (Cbau_PendingCalls(EN_CBAU_PENDING_TIMER) == before) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    return true;
}

}  // namespace

void CbbsToolTickSetUp() { Meau_SetRequestWatch(&OnSent, &OnDone); }

void CbbsToolTickDropTimer() {
    COS_TIMER timer = nullptr;
    Cbau_Lock();
    timer = Cbau_GetMgr()->hTimer;
    Cbau_GetMgr()->hTimer = nullptr;
    Cbau_UnLock();
    if (timer != nullptr) Cos_TimerDelete(timer);
}

ITRD_JSON *CbbsToolTick(uint32_t n) {
    ITRD_JSON *o = iTrd_Json_CreateObject();
    iTrd_Json_AddItemToObject(o, "cmd", iTrd_Json_CreateString("tick"));
    ITRD_JSON *sent = iTrd_Json_CreateArray();
    uint32_t ret = 0;
    size_t unanswered = 0;
    for (uint32_t i = 1; i <= n && ret == 0; ++i) {
        {
            std::lock_guard<std::mutex> lock(g_watch.mu);
            g_watch.ticking = true;
            g_watch.paths.clear();
            g_watch.open.clear();
        }
        const bool ran = RunOneTick();
        std::unique_lock<std::mutex> lock(g_watch.mu);
        g_watch.ticking = false;
        g_watch.cv.wait_for(lock, std::chrono::milliseconds(kReplyWaitMs), [] { return g_watch.open.empty(); });
        unanswered += g_watch.open.size();
        if (!ran) ret = 1;
        if (g_watch.paths.empty()) continue;
        ITRD_JSON *t = iTrd_Json_CreateObject();
        iTrd_Json_AddItemToObject(t, "tick", iTrd_Json_CreateNumber(i));
        ITRD_JSON *paths = iTrd_Json_CreateArray();
        for (const std::string &p : g_watch.paths) iTrd_Json_AddItemToArray(paths, iTrd_Json_CreateString(p.c_str()));
        iTrd_Json_AddItemToObject(t, "paths", paths);
        iTrd_Json_AddItemToArray(sent, t);
    }
    iTrd_Json_AddItemToObject(o, "ret", iTrd_Json_CreateNumber(ret));
    iTrd_Json_AddItemToObject(o, "sent", sent);
    iTrd_Json_AddItemToObject(o, "unanswered", iTrd_Json_CreateNumber(static_cast<double>(unanswered)));
    return o;
}
