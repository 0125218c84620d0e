// Joins a test's threads on every way out of its scope. A failed ASSERT
// returns from the test body; a std::thread still joinable then ends the
// whole program ("terminate called without an active exception") and every
// other result of it is lost. Declared right after the first thread it
// guards (so that it goes before the threads and after what they use):
//
//   std::atomic<bool> run{true};
//   std::thread reader([&] { while (run) ...; });
//   CosJoinGuard joined([&] { run = false; }, reader);
//   std::thread writer(...);
//   joined.Add(writer);
//
// When it leaves scope with a thread still joinable it runs the stop action
// (which must make every thread end: clear a flag, close a queue), then
// joins each thread. A test that joins its threads itself keeps doing so.
#pragma once

#include <functional>
#include <thread>
#include <vector>

class CosJoinGuard {
public:
    template <class... Threads>
    explicit CosJoinGuard(std::function<void()> stop, Threads &...threads) : stop_(std::move(stop)) {
        (Add(threads), ...);
    }
    ~CosJoinGuard() {
        bool joinable = false;
        for (std::thread *t : threads_) joinable = joinable || t->joinable();
        for (std::vector<std::thread> *v : groups_)
            for (std::thread &t : *v) joinable = joinable || t.joinable();
        if (!joinable) return;
        if (stop_) stop_();
        for (std::thread *t : threads_)
            if (t->joinable()) t->join();
        for (std::vector<std::thread> *v : groups_)
            for (std::thread &t : *v)
                if (t.joinable()) t.join();
    }
    CosJoinGuard(const CosJoinGuard &) = delete;
    CosJoinGuard &operator=(const CosJoinGuard &) = delete;

    void Add(std::thread &t) { threads_.push_back(&t); }
    // A vector of threads, also the ones added to it later.
    void Add(std::vector<std::thread> &v) { groups_.push_back(&v); }

private:
    std::function<void()> stop_;
    std::vector<std::thread *> threads_;
    std::vector<std::vector<std::thread> *> groups_;
};
