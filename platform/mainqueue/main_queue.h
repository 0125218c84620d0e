// The application's main queue: jobs and timers run one at a time on the
// thread that runs a GLib main context, the process's default context for
// MainQueue::main(). A window toolkit that runs the default context (GTK)
// runs the main queue with it; without a display, run() does.
//
// Contract.
//  - async() queues a job from any thread and returns at once; jobs run in
//    the order they were queued, across all threads (one FIFO under one
//    lock), each after every job queued before it. after() runs a job once
//    when its delay has passed; startTimer() repeats one.
//  - Timer deadlines are absolute points on the OS layer's monotonic
//    millisecond tick (Cos_GetTickCount, so tests step it through the time
//    slot instead of waiting): first deadline, then first + k * interval, so
//    a late fire does not shift the later ones; ticks missed while the
//    thread was busy fold into one fire. Interval zero fires once.
//  - MainTimer is the cancel handle; dropping it cancels the timer. A
//    cancelled timer fires no more; a fire already running on the queue's
//    thread when another thread cancels completes.
//  - run() runs the context on the calling thread until quit(); quit() may
//    be called from any thread, before or during run(): it is a mark in the
//    job queue, so what was queued before it still runs and what was queued
//    after it waits for the next run(). runPending() runs what is due
//    now without waiting (tests, and hosts that iterate the context
//    themselves).
//  - Jobs and timer handlers run without the lock. A queue other than the
//    main one is destroyed when nothing runs its context any more; the
//    main one lives for the whole process. Jobs still queued at destruction
//    are dropped unrun.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

struct _GMainContext;
struct MainQueueState;
struct MainTimerRec;

class MainTimer {
public:
    MainTimer() = default;
    MainTimer(const MainTimer &) = delete;
    MainTimer &operator=(const MainTimer &) = delete;
    MainTimer(MainTimer &&other) noexcept = default;
    MainTimer &operator=(MainTimer &&other) noexcept;
    ~MainTimer();

    // Stops the timer; safe more than once, from any thread, and from the
    // timer's own handler.
    void cancel();
    // True while the handle holds a timer that was not cancelled or spent.
    bool active() const;

private:
    friend class MainQueue;
    MainTimer(std::weak_ptr<MainQueueState> queue, std::shared_ptr<MainTimerRec> rec);
    std::weak_ptr<MainQueueState> queue_;
    std::shared_ptr<MainTimerRec> rec_;
};

class MainQueue {
public:
    using Job = std::function<void()>;

    // The process's main queue, on the default GLib context; made on first
    // use and never destroyed.
    static MainQueue &main();

    // A queue on a context of its own (tests); NULL makes a new context.
    explicit MainQueue(_GMainContext *context = nullptr);
    MainQueue(const MainQueue &) = delete;
    MainQueue &operator=(const MainQueue &) = delete;
    ~MainQueue();

    void async(Job job);
    void after(std::chrono::milliseconds delay, Job job);
    [[nodiscard]] MainTimer startTimer(std::chrono::milliseconds first, std::chrono::milliseconds interval,
                                       Job handler);

    // True on the thread that currently runs the queue's context.
    bool isCurrent() const;
    void run();
    void quit();
    // Runs the jobs and timers due now; returns how many ran.
    size_t runPending();
    // Timers not yet cancelled nor spent, after() included.
    size_t pendingTimers() const;

    _GMainContext *context() const;

private:
    std::shared_ptr<MainQueueState> state_;
};
