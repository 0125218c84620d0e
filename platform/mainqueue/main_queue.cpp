// The main queue over a GLib main context (see main_queue.h).
//
// One custom source is attached to the context for the queue's life. Its
// prepare and check answer "ready" when a job is queued or a timer is due,
// and otherwise give the context the time to the earliest deadline as its
// poll timeout; async() and every timer change wake the context so that the
// poll is recomputed. Dispatch takes the queued jobs and the due timers
// under the lock and runs them after releasing it. The source holds a plain
// pointer to the state; the state outlives it (the destructor destroys the
// source first).
#include "main_queue.h"

#include <glib.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <deque>
#include <mutex>
#include <vector>

#include "cos_thread.h"

struct MainTimerRec {
    uint64_t deadline = 0;  // extended tick, ms
    uint64_t interval = 0;  // 0: once
    MainQueue::Job handler;
    std::atomic<bool> live{true};
};

namespace {

struct QueueSource {
    GSource base;
    MainQueueState *state;
};

}  // namespace

struct MainQueueState {
    std::mutex mu;
    std::deque<MainQueue::Job> jobs;
    std::vector<std::shared_ptr<MainTimerRec>> timers;
    GMainContext *context = nullptr;
    GMainLoop *loop = nullptr;
    GSource *source = nullptr;
    uint32_t lastTick = 0;
    uint64_t now = 0;  // the tick extended to 64 bits, wrap-safe
    size_t ran = 0;    // jobs and fires run, for runPending()

    // Under mu.
    uint64_t Now() {
        const uint32_t t = Cos_GetTickCount();
        now += static_cast<uint32_t>(t - lastTick);
        lastTick = t;
        return now;
    }
    // Under mu: 0 when something is ready, else ms to wait (-1 forever).
    int Wait() {
        if (!jobs.empty()) return 0;
        if (timers.empty()) return -1;
        const uint64_t t = Now();
        uint64_t next = UINT64_MAX;
        for (const auto &r : timers) next = std::min(next, r->deadline);
        if (next <= t) return 0;
        return static_cast<int>(std::min<uint64_t>(next - t, INT_MAX));
    }
    void Wake() { g_main_context_wakeup(context); }
    void Remove(const MainTimerRec *rec) {
        timers.erase(std::remove_if(timers.begin(), timers.end(),
                                    [rec](const std::shared_ptr<MainTimerRec> &r) { return r.get() == rec; }),
                     timers.end());
    }
    void Dispatch() {
        std::deque<MainQueue::Job> batch;
        std::vector<std::shared_ptr<MainTimerRec>> due;
        {
            std::lock_guard<std::mutex> lock(mu);
            // Up to and including a quit mark (an empty job): what was
            // queued after it waits for the next run.
            while (!jobs.empty()) {
                batch.push_back(std::move(jobs.front()));
                jobs.pop_front();
                if (!batch.back()) break;
            }
            const uint64_t t = Now();
            for (auto it = timers.begin(); it != timers.end();) {
                const auto &r = *it;
                if (r->deadline > t) {
                    ++it;
                    continue;
                }
                due.push_back(r);
                if (r->interval == 0) {
                    it = timers.erase(it);
                } else {
                    // Fold the ticks missed while busy into this one fire.
                    r->deadline += ((t - r->deadline) / r->interval + 1) * r->interval;
                    ++it;
                }
            }
            ran += batch.size() + due.size();
        }
        for (auto &job : batch) {
            if (job) {
                job();
            } else {
                g_main_loop_quit(loop);
            }
        }
        for (auto &r : due) {
            // A cancel between the collection and here is honoured.
            if (!r->live.load()) continue;
            r->handler();
            if (r->interval == 0) r->live.store(false);
        }
    }
};

namespace {

gboolean Prepare(GSource *s, gint *timeout) {
    MainQueueState *st = reinterpret_cast<QueueSource *>(s)->state;
    std::lock_guard<std::mutex> lock(st->mu);
    *timeout = st->Wait();
    return *timeout == 0;
}

gboolean Check(GSource *s) {
    MainQueueState *st = reinterpret_cast<QueueSource *>(s)->state;
    std::lock_guard<std::mutex> lock(st->mu);
    return st->Wait() == 0;
}

gboolean Dispatch(GSource *s, GSourceFunc, gpointer) {
    reinterpret_cast<QueueSource *>(s)->state->Dispatch();
    return G_SOURCE_CONTINUE;
}

GSourceFuncs g_funcs = {Prepare, Check, Dispatch, nullptr, nullptr, nullptr};

}  // namespace

MainTimer::MainTimer(std::weak_ptr<MainQueueState> queue, std::shared_ptr<MainTimerRec> rec)
    : queue_(std::move(queue)), rec_(std::move(rec)) {}

MainTimer &MainTimer::operator=(MainTimer &&other) noexcept {
    if (this != &other) {
        cancel();
        queue_ = std::move(other.queue_);
        rec_ = std::move(other.rec_);
    }
    return *this;
}

MainTimer::~MainTimer() { cancel(); }

void MainTimer::cancel() {
    if (!rec_) return;
    rec_->live.store(false);
    if (auto q = queue_.lock()) {
        std::lock_guard<std::mutex> lock(q->mu);
        q->Remove(rec_.get());
    }
    rec_.reset();
    queue_.reset();
}

bool MainTimer::active() const { return rec_ && rec_->live.load(); }

MainQueue &MainQueue::main() {
    static MainQueue *q = new MainQueue(g_main_context_default());
    return *q;
}

MainQueue::MainQueue(GMainContext *context) : state_(std::make_shared<MainQueueState>()) {
    state_->context = context != nullptr ? g_main_context_ref(context) : g_main_context_new();
    state_->loop = g_main_loop_new(state_->context, FALSE);
    state_->lastTick = Cos_GetTickCount();
    GSource *s = g_source_new(&g_funcs, sizeof(QueueSource));
    reinterpret_cast<QueueSource *>(s)->state = state_.get();
    g_source_set_name(s, "main queue");
    g_source_attach(s, state_->context);
    state_->source = s;
}

MainQueue::~MainQueue() {
    g_source_destroy(state_->source);
    g_source_unref(state_->source);
    g_main_loop_unref(state_->loop);
    g_main_context_unref(state_->context);
    std::lock_guard<std::mutex> lock(state_->mu);
    for (auto &r : state_->timers) r->live.store(false);
    state_->timers.clear();
    state_->jobs.clear();
}

void MainQueue::async(Job job) {
    if (!job) return;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->jobs.push_back(std::move(job));
    }
    state_->Wake();
}

namespace {
uint64_t Ms(std::chrono::milliseconds d) { return d.count() > 0 ? static_cast<uint64_t>(d.count()) : 0; }
}  // namespace

void MainQueue::after(std::chrono::milliseconds delay, Job job) {
    if (!job) return;
    auto rec = std::make_shared<MainTimerRec>();
    rec->handler = std::move(job);
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        rec->deadline = state_->Now() + Ms(delay);
        state_->timers.push_back(std::move(rec));
    }
    state_->Wake();
}

MainTimer MainQueue::startTimer(std::chrono::milliseconds first, std::chrono::milliseconds interval,
                                Job handler) {
    if (!handler) return {};
    auto rec = std::make_shared<MainTimerRec>();
    rec->handler = std::move(handler);
    rec->interval = Ms(interval);
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        rec->deadline = state_->Now() + Ms(first);
        state_->timers.push_back(rec);
    }
    state_->Wake();
    return MainTimer(state_, std::move(rec));
}

bool MainQueue::isCurrent() const { return g_main_context_is_owner(state_->context) != FALSE; }

void MainQueue::run() { g_main_loop_run(state_->loop); }

void MainQueue::quit() {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->jobs.emplace_back();  // the quit mark
    }
    state_->Wake();
}

size_t MainQueue::runPending() {
    size_t before;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        before = state_->ran;
    }
    while (g_main_context_iteration(state_->context, FALSE)) {
    }
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->ran - before;
}

size_t MainQueue::pendingTimers() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->timers.size();
}

GMainContext *MainQueue::context() const { return state_->context; }
