// Helpers of the video manager's tests: a main queue on a thread of its
// own with its notice centre, a capture of the capture log's lines, and a
// manager made and destroyed on that main queue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture_log.h"
#include "encoder_test_util.h"
#include "main_queue.h"
#include "notice_center.h"
#include "video_manager.h"

namespace vmtest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The main queue, run on a thread of its own.
class MainThread {
public:
    MainThread() : notices(queue), thread_([this] { queue.run(); }) {}
    ~MainThread() {
        queue.quit();
        thread_.join();
    }
    // Runs the job on the main queue and waits for it.
    void run(const std::function<void()> &job) {
        std::promise<void> done;
        queue.async([&] {
            job();
            done.set_value();
        });
        done.get_future().wait();
    }

    MainQueue queue;
    NoticeCenter notices;

private:
    std::thread thread_;
};

// The capture log's lines while in scope (one capture at a time).
class LogLines {
public:
    LogLines() {
        Current() = this;
        CaptureLog_SetSink(&Sink);
    }
    ~LogLines() {
        CaptureLog_SetSink(nullptr);
        Current() = nullptr;
    }
    size_t count(const std::string &text) {
        std::lock_guard<std::mutex> g(mu_);
        size_t n = 0;
        for (const auto &l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    // Waits until `text` was logged `n` times; false at the limit.
    bool waitFor(const std::string &text, size_t n = 1, std::chrono::seconds limit = 60s) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, limit, [&] {
            size_t k = 0;
            for (const auto &l : lines_) k += l.find(text) != std::string::npos ? 1 : 0;
            return k >= n;
        });
    }
    std::string all() {
        std::lock_guard<std::mutex> g(mu_);
        std::string s;
        for (const auto &l : lines_) s += l + "\n";
        return s;
    }

private:
    static LogLines *&Current() {
        static LogLines *c = nullptr;
        return c;
    }
    static void Sink(int, const char *text) {
        LogLines *c = Current();
        if (c == nullptr) return;
        std::lock_guard<std::mutex> g(c->mu_);
        c->lines_.emplace_back(text);
        c->cv_.notify_all();
    }
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<std::string> lines_;
};

// Counts a notice and the time of its last delivery.
class NoticeWatch {
public:
    NoticeWatch(NoticeCenter &c, const std::string &name)
        : obs_(c.addObserver(name, [this](const Notice &) {
              std::lock_guard<std::mutex> g(mu_);
              ++count_;
              last_ = Clock::now();
              cv_.notify_all();
          })) {}
    bool waitCount(int n, std::chrono::seconds limit = 60s) {
        std::unique_lock<std::mutex> g(mu_);
        return cv_.wait_for(g, limit, [&] { return count_ >= n; });
    }
    int count() {
        std::lock_guard<std::mutex> g(mu_);
        return count_;
    }
    Clock::time_point last() {
        std::lock_guard<std::mutex> g(mu_);
        return last_;
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    int count_ = 0;
    Clock::time_point last_{};
    NoticeObserver obs_;
};

class CountingDescriber : public StreamDescriber {
public:
    void changeResolution() override { calls.fetch_add(1); }
    std::atomic<int> calls{0};
};

// The monotonic clock in ms, the tick the application stamps frames with.
class MonotonicClock : public EncoderClock {
public:
    uint32_t getCurrentTicket() override { return Cam_MonotonicMs(); }
};

// A manager made and destroyed on the main queue.
class Manager {
public:
    Manager(MainThread &main, VideoManagerConfig config, VideoManagerPorts ports) : main_(main) {
        ports.mainQueue = &main.queue;
        ports.notices = &main.notices;
        main_.run([&] { vm_ = std::make_unique<ZelVideoManager>(config, ports); });
    }
    ~Manager() {
        main_.run([&] { vm_.reset(); });
    }
    ZelVideoManager *operator->() { return vm_.get(); }
    ZelVideoManager &get() { return *vm_; }
    SoftwareEncoder &encoder() { return *dynamic_cast<SoftwareEncoder *>(vm_->getEncoder()); }
    // Waits until the manager counted `n` more frames than now.
    bool waitFrames(int32_t n, std::chrono::seconds limit = 60s) {
        const int32_t from = vm_->frameCount();
        const auto end = Clock::now() + limit;
        while (Clock::now() < end) {
            const int32_t now = vm_->frameCount();
            // The watchdog resets the counter at a restart.
            if (now - from >= n || (now < from && now >= n)) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    MainThread &main_;
    std::unique_ptr<ZelVideoManager> vm_;
};

}  // namespace vmtest
