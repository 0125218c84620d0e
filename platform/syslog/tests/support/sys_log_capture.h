// Captures the system log's lines while in scope, for tests that check what
// the application logged. One capture at a time.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "sys_log.h"

class SysLogCapture {
public:
    // The one static slot points at the newest capture; the destructor clears both the slot and
    // the sink, even if another capture was made since.
    SysLogCapture() {
        Current() = this;
        SysLog_SetSink(&Sink);
    }
    ~SysLogCapture() {
        SysLog_SetSink(nullptr);
        Current() = nullptr;
    }
    SysLogCapture(const SysLogCapture &) = delete;
    SysLogCapture &operator=(const SysLogCapture &) = delete;

    std::vector<std::string> Lines() const {
        std::lock_guard<std::mutex> lock(mu_);
        return lines_;
    }
    // A line counts once however often it holds the text.
    size_t Count(const std::string &text) const {
        std::lock_guard<std::mutex> lock(mu_);
        size_t n = 0;
        for (const auto &l : lines_) n += l.find(text) != std::string::npos ? 1 : 0;
        return n;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu_);
        lines_.clear();
    }

private:
    static SysLogCapture *&Current() {
        static SysLogCapture *current = nullptr;
        return current;
    }
    // Runs on the logging thread and takes the capture's lock, so Lines and Count stay consistent
    // while others log; with no capture current the line is dropped.
    static void Sink(const char *line) {
        SysLogCapture *c = Current();
        if (c == nullptr) return;
        std::lock_guard<std::mutex> lock(c->mu_);
        c->lines_.emplace_back(line);
    }
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};
