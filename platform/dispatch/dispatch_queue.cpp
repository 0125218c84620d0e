// Serial dispatch queue and its timers; the contract is in dispatch_queue.h.
// The worker holds the shared state alive, so a queue destroyed from one of
// its own jobs detaches its thread, which then finishes the drain alone.
#include "dispatch_queue.h"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kThreadNameMax = 15;   // Linux keeps 15 characters and the NUL

}  // namespace

struct DispatchTimerState {
    Clock::time_point next;
    std::chrono::nanoseconds interval{0};
    DispatchQueue::Job handler;
    bool live = true;     // false once cancelled or spent
    bool firing = false;  // handler running on the worker
};

struct DispatchQueueState {
    std::string name;
    std::mutex mu;
    std::condition_variable wake;       // jobs, timers or stop for the worker
    std::condition_variable fireDone;   // a timer's handler returned
    std::deque<DispatchQueue::Job> jobs;
    std::vector<std::shared_ptr<DispatchTimerState>> timers;
    bool stopping = false;
    std::mutex joinMu;   // one joiner at a time
    std::thread thread;
};

namespace {

thread_local const DispatchQueueState *t_current = nullptr;

void DropTimer(DispatchQueueState &q, const std::shared_ptr<DispatchTimerState> &t) {
    t->live = false;
    q.timers.erase(std::remove(q.timers.begin(), q.timers.end(), t), q.timers.end());
}

// Earliest live timer, or null.
std::shared_ptr<DispatchTimerState> Earliest(const DispatchQueueState &q) {
    std::shared_ptr<DispatchTimerState> best;
    for (const auto &t : q.timers)
        if (!best || t->next < best->next) best = t;
    return best;
}

void Run(std::shared_ptr<DispatchQueueState> q) {
    t_current = q.get();
    pthread_setname_np(pthread_self(), q->name.substr(0, kThreadNameMax).c_str());
    std::unique_lock<std::mutex> lock(q->mu);
    for (;;) {
        // Due timers first, so a busy job list does not starve them.
        std::shared_ptr<DispatchTimerState> t = Earliest(*q);
        Clock::time_point now = Clock::now();
        if (t && t->next <= now) {
            if (t->interval.count() == 0) {
                DropTimer(*q, t);
            } else {
                // Next point on the absolute grid after now: missed ticks fold.
                t->next += t->interval;
                if (t->next <= now) t->next += t->interval * ((now - t->next) / t->interval + 1);
            }
            t->firing = true;
            lock.unlock();
            t->handler();
            lock.lock();
            t->firing = false;
            q->fireDone.notify_all();
            continue;
        }
        if (!q->jobs.empty()) {
            DispatchQueue::Job job = std::move(q->jobs.front());
            q->jobs.pop_front();
            lock.unlock();
            job();
            job = nullptr;   // captures die on the queue, outside the lock
            lock.lock();
            continue;
        }
        if (q->stopping) break;
        if (t)
            q->wake.wait_until(lock, t->next);
        else
            q->wake.wait(lock);
    }
    t_current = nullptr;
}

}  // namespace

DispatchQueue::DispatchQueue(const std::string &name) : state_(std::make_shared<DispatchQueueState>()) {
    state_->name = name;
    std::lock_guard<std::mutex> join(state_->joinMu);
    state_->thread = std::thread(Run, state_);
}

DispatchQueue::~DispatchQueue() {
    stopAndDrain();
    std::lock_guard<std::mutex> join(state_->joinMu);
    if (state_->thread.joinable()) state_->thread.detach();   // destroyed from its own job
}

bool DispatchQueue::async(Job job) {
    if (!job) return false;
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        if (state_->stopping) return false;
        state_->jobs.push_back(std::move(job));
    }
    state_->wake.notify_one();
    return true;
}

bool DispatchQueue::sync(Job job) {
    if (!job) return false;
    if (isCurrent()) {
        {
            std::lock_guard<std::mutex> lock(state_->mu);
            if (state_->stopping) return false;
        }
        job();
        return true;
    }
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    bool queued = async([&] {
        job();
        std::lock_guard<std::mutex> lock(mu);
        done = true;
        cv.notify_one();
    });
    if (!queued) return false;
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return done; });
    return true;
}

void DispatchQueue::stopAndDrain() {
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        state_->stopping = true;
        for (auto &t : state_->timers) t->live = false;
        state_->timers.clear();
    }
    state_->wake.notify_one();
    if (isCurrent()) return;
    std::lock_guard<std::mutex> join(state_->joinMu);
    if (state_->thread.joinable()) state_->thread.join();
}

DispatchTimer DispatchQueue::startTimer(std::chrono::nanoseconds first, std::chrono::nanoseconds interval,
                                        Job handler) {
    if (!handler || interval.count() < 0) return {};
    auto t = std::make_shared<DispatchTimerState>();
    t->next = Clock::now() + std::max(first, std::chrono::nanoseconds(0));
    t->interval = interval;
    t->handler = std::move(handler);
    {
        std::lock_guard<std::mutex> lock(state_->mu);
        if (state_->stopping) return {};
        state_->timers.push_back(t);
    }
    state_->wake.notify_one();
    return DispatchTimer(state_, t);
}

bool DispatchQueue::isCurrent() const { return t_current == state_.get(); }

const std::string &DispatchQueue::name() const { return state_->name; }

size_t DispatchQueue::pendingTimers() const {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->timers.size();
}

DispatchTimer::DispatchTimer(std::shared_ptr<DispatchQueueState> queue, std::shared_ptr<DispatchTimerState> timer)
    : queue_(std::move(queue)), timer_(std::move(timer)) {}

DispatchTimer::DispatchTimer(DispatchTimer &&other) noexcept
    : queue_(std::move(other.queue_)), timer_(std::move(other.timer_)) {}

DispatchTimer &DispatchTimer::operator=(DispatchTimer &&other) noexcept {
    if (this != &other) {
        cancel();
        queue_ = std::move(other.queue_);
        timer_ = std::move(other.timer_);
    }
    return *this;
}

DispatchTimer::~DispatchTimer() { cancel(); }

void DispatchTimer::cancel() {
    if (!timer_) return;
    {
        std::unique_lock<std::mutex> lock(queue_->mu);
        DropTimer(*queue_, timer_);
        // Off the queue, wait out a fire in progress, so that what the
        // handler uses may be released once cancel returns.
        if (t_current != queue_.get()) queue_->fireDone.wait(lock, [&] { return !timer_->firing; });
    }
    timer_.reset();
    queue_.reset();
}

bool DispatchTimer::active() const {
    if (!timer_) return false;
    std::lock_guard<std::mutex> lock(queue_->mu);
    return timer_->live;
}
