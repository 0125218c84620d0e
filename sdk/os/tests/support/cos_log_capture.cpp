#include "cos_log_capture.h"

#include <atomic>

#include "cos_log.h"

namespace {
std::atomic<CosLogCapture *> g_capture{nullptr};

void CaptureSink(uint32_t, const char *line) {
    if (CosLogCapture *c = g_capture.load()) c->Add(line);
}
}  // namespace

CosLogCapture::CosLogCapture() {
    g_capture.store(this);
    Cos_LogSetSink(&CaptureSink);
}

CosLogCapture::~CosLogCapture() {
    Cos_LogSetSink(nullptr);
    g_capture.store(nullptr);
}

void CosLogCapture::Add(const char *line) {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.emplace_back(line);
}

std::vector<std::string> CosLogCapture::Lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
}

size_t CosLogCapture::Count(const std::string &text) const {
    std::lock_guard<std::mutex> lock(mu_);
    size_t n = 0;
    for (const auto &l : lines_)
        if (l.find(text) != std::string::npos) ++n;
    return n;
}

void CosLogCapture::Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    lines_.clear();
}
