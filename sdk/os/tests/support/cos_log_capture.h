// Captures the logger's lines (levels ERR, WARN and INFO, as every output
// takes them) while in scope, for tests that check what was logged. One
// capture at a time. Lines arrive through a callback output; when no log is
// running the capture starts one of its own (its run logs in a temporary
// folder, the cache path left as it was) and ends it again when it leaves.
#pragma once

#include <mutex>
#include <string>
#include <vector>

class CosLogCapture {
public:
    CosLogCapture();
    ~CosLogCapture();
    CosLogCapture(const CosLogCapture &) = delete;
    CosLogCapture &operator=(const CosLogCapture &) = delete;

    std::vector<std::string> Lines() const;
    // Number of captured lines that contain the text.
    size_t Count(const std::string &text) const;
    bool Has(const std::string &text) const { return Count(text) > 0; }
    void Clear();

    // Called by the logger output for each line.
    void Add(const char *line);

private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
    std::string ownLogDir_;  // set while the capture runs a log of its own
};
