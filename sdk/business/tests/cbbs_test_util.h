// Helpers of the base's tests: the run logs of a cache folder, and a start
// of the base over an empty engine table (the OS layer only).
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cbbs_int.h"
#include "cos_run_tool.h"
#include "cos_test_dir.h"

// Every line of the run logs under the cache path, in file order.
inline std::vector<std::string> CbbsRunLog(const std::string &cache) {
    const CosToolResult r = CosRunTool("cat " + cache + "/log/qox_run_*.log 2>/dev/null");
    std::vector<std::string> lines;
    size_t at = 0;
    while (at < r.out.size()) {
        const size_t nl = r.out.find('\n', at);
        lines.push_back(r.out.substr(at, nl == std::string::npos ? std::string::npos : nl - at));
        if (nl == std::string::npos) break;
        at = nl + 1;
    }
    return lines;
}

// Index of the first line from `from` on that holds the text; -1 when none.
inline int CbbsLogFind(const std::vector<std::string> &lines, const std::string &text, int from = 0) {
    for (size_t i = static_cast<size_t>(from); i < lines.size(); ++i) {
        if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
    }
    return -1;
}

// The base started over a table the test gives (empty by default): the OS
// layer and the base's flags, no engine module.
class CbbsBaseFixture : public ::testing::Test {
protected:
    void SetUp() override { Cbbs_SetEngineSteps(steps_, count_); }
    void TearDown() override {
        Cbbs_SysDestroy();
        Cbbs_SetEngineSteps(nullptr, 0);
        Cbbs_SetMsgAlloc(nullptr);
    }
    uint32_t Init(uint32_t type = 0) {
        return Cbbs_SysInit(type, dir_.Sub("work").c_str(), dir_.Sub("cache").c_str(), "C", "K", "A", "S");
    }
    // The run log is whole once the OS layer ended: the base goes first.
    std::vector<std::string> RunLog() {
        Cbbs_SysDestroy();
        return CbbsRunLog(dir_.Sub("cache"));
    }
    static inline const stru_CBBS_ENGINE_STEP kNoSteps[1] = {};
    const stru_CBBS_ENGINE_STEP *steps_ = kNoSteps;
    uint32_t count_ = 0;
    CosTestDir dir_;
};
