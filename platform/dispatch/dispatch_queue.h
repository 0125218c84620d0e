// Serial dispatch queue: one named thread runs the queue's jobs one at a
// time, in the order they were queued, and the repeating timers made on the
// queue fire as jobs of that same thread.
//
// Contract.
//  - The thread starts with the queue and carries its name (cut to the 15
//    characters a thread name holds on Linux).
//  - async() queues a job and returns at once; sync() queues it and waits
//    until it ran (called on the queue's own thread it runs the job in place
//    instead of waiting on itself).
//  - stopAndDrain() refuses every later async/sync/startTimer, cancels the
//    timers, runs what was queued before it, and joins the thread. The
//    destructor does the same. Called from a job of the queue itself, it
//    stops the queue after that job and leaves the join to the destructor.
//  - Timers: deadlines are absolute points on the steady clock (first
//    deadline, then first + k * interval), so a late fire does not shift the
//    later ones; ticks missed while the thread was busy are folded into one
//    fire. Interval zero fires once. A cancelled timer fires no more; a fire
//    already running when cancel() is called on another thread completes.
//  - DispatchTimer is the cancel handle; dropping it cancels the timer, so no
//    timer outlives the object that owns the handle.
// One lock guards the job list, the timer list and the state; jobs and timer
// handlers run without it.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

struct DispatchQueueState;
struct DispatchTimerState;

class DispatchTimer {
public:
    DispatchTimer() = default;
    DispatchTimer(const DispatchTimer &) = delete;
    DispatchTimer &operator=(const DispatchTimer &) = delete;
    DispatchTimer(DispatchTimer &&other) noexcept;
    DispatchTimer &operator=(DispatchTimer &&other) noexcept;
    ~DispatchTimer();

    // Stops the timer; safe to call more than once and from any thread,
    // including from the timer's own handler. Off the queue it waits for a
    // fire in progress, so it must not be called holding a lock that the
    // handler takes.
    void cancel();
    // True while the handle holds a timer that was not cancelled.
    bool active() const;

private:
    friend class DispatchQueue;
    DispatchTimer(std::shared_ptr<DispatchQueueState> queue, std::shared_ptr<DispatchTimerState> timer);
    std::shared_ptr<DispatchQueueState> queue_;
    std::shared_ptr<DispatchTimerState> timer_;
};

class DispatchQueue {
public:
    using Job = std::function<void()>;

    explicit DispatchQueue(const std::string &name);
    DispatchQueue(const DispatchQueue &) = delete;
    DispatchQueue &operator=(const DispatchQueue &) = delete;
    ~DispatchQueue();

    // False when the queue is stopped (the job is dropped unrun).
    bool async(Job job);
    // Runs the job on the queue and waits for it; false when stopped.
    bool sync(Job job);
    void stopAndDrain();

    // A timer whose first fire is `first` from now and then every
    // `interval`; interval zero fires once. On a stopped queue the handle
    // is inactive.
    [[nodiscard]] DispatchTimer startTimer(std::chrono::nanoseconds first, std::chrono::nanoseconds interval,
                                           Job handler);

    // True on the queue's own thread.
    bool isCurrent() const;
    const std::string &name() const;
    // Timers not yet cancelled nor spent (for tests and diagnostics).
    size_t pendingTimers() const;

private:
    std::shared_ptr<DispatchQueueState> state_;
};
