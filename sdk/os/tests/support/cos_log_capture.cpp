// Log capture through a callback output. The capture that starts the log
// itself points the cache path at a temporary folder only while the log
// starts, then puts the caller's cache path back; its destructor ends that
// log and removes the folder.
#include "cos_log_capture.h"

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "cos_log.h"
#include "cos_platform.h"

namespace {
std::atomic<CosLogCapture *> g_capture{nullptr};

void CaptureOutput(const char *line, uint32_t len) {
    if (CosLogCapture *c = g_capture.load()) {
        std::string text(line, len);
        if (!text.empty() && text.back() == '\n') text.pop_back();
        c->Add(text.c_str());
    }
}

std::string StartOwnLog() {
    std::string dir = (std::filesystem::temp_directory_path() / "cos_logcap_XXXXXX").string();
    if (mkdtemp(dir.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    const char *cur = Cos_GetCachePath();
    const bool hadPath = cur != nullptr;
    const std::string saved = hadPath ? cur : "";
    Cos_SetCachePath(dir.c_str());
    const uint32_t rc = Cos_LogInit();
    Cos_SetCachePath(hadPath ? saved.c_str() : nullptr);
    if (rc != 0) throw std::runtime_error("Cos_LogInit failed");
    return dir;
}
}  // namespace

CosLogCapture::CosLogCapture() {
    if (!Cos_LogIsInit()) ownLogDir_ = StartOwnLog();
    g_capture.store(this);
    Cos_LogAddCbOutPut(COS_LOG_MASK_DEFAULT, nullptr, nullptr, &CaptureOutput);
}

CosLogCapture::~CosLogCapture() {
    Cos_LogRmvCbOutPut(&CaptureOutput);
    g_capture.store(nullptr);
    if (!ownLogDir_.empty()) {
        Cos_LogDeInit();
        std::error_code ec;
        std::filesystem::remove_all(ownLogDir_, ec);
    }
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
