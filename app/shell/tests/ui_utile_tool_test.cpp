// The frame tick on a stepped OS clock (wrapping at 2^32 ms) and the
// language code from the user's language variables.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "cos_platform.h"
#include "cos_slot.h"
#include "ui_utile_tool.h"

namespace {

// The fake OS tick in milliseconds, stepped by hand; FakeTick returns it.
std::atomic<uint32_t> g_tick{0};
uint32_t FakeTick() { return g_tick.load(); }

TEST(UIUtileTool, TicketCountsTheMonotonicTickAndWraps) {
    // Points the platform's tick-count function at FakeTick while slot exists.
    CosSlot<uint32_t (*)()> slot(Cos_GetTimeFuns().pfunTickCount, &FakeTick);
    g_tick = 5000;
    // t0's own value is not checked; only differences from it are.
    const uint32_t t0 = UIUtileTool::getCurrentTicket();
    g_tick += 40;
    EXPECT_EQ(t0 + 40, UIUtileTool::getCurrentTicket());
    // Step to 7 ms past the next multiple of 2^32 since the origin.
    g_tick += static_cast<uint32_t>(0u - (t0 + 40)) + 7;
    EXPECT_EQ(7u, UIUtileTool::getCurrentTicket());
    g_tick += 1000;
    EXPECT_EQ(1007u, UIUtileTool::getCurrentTicket());
}

// Env sets a variable, or unsets it when value is nullptr, and restores its earlier value or
// absence when it is destroyed.
class Env {
public:
    Env(const char *name, const char *value) : name_(name) {
        if (const char *old = getenv(name)) old_ = old, had_ = true;
        if (value != nullptr) setenv(name, value, 1);
        else unsetenv(name);
    }
    ~Env() {
        if (had_) setenv(name_.c_str(), old_.c_str(), 1);
        else unsetenv(name_.c_str());
    }

private:
    std::string name_, old_;
    bool had_ = false;
};

TEST(UIUtileTool, LanguageCodeFollowsLanguageAndLang) {
    // LC_ALL and LC_MESSAGES are cleared so that only LANGUAGE and LANG decide.
    Env all("LC_ALL", nullptr), msgs("LC_MESSAGES", nullptr);
    const struct {
        const char *language, *lang;
        int32_t code;
        bool hans;
    } cases[] = {
        {nullptr, "zh_TW.UTF-8", 3, true},    {nullptr, "ko_KR.UTF-8", 7, false},
        {nullptr, "zh_CN.UTF-8", 1, true},    {nullptr, "en_US.UTF-8", 2, false},
        {nullptr, "ja_JP.UTF-8", 5, false},   {nullptr, "zh_HK.UTF-8", 3, true},
        {nullptr, "zh_SG.UTF-8", 1, true},    {nullptr, "kok_IN.UTF-8", 2, false},
        {nullptr, "C", 2, false},             {"ko:en_US", "en_US.UTF-8", 7, false},
        {"en_GB", "zh_CN.UTF-8", 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.language ? c.language : "-") + " " + c.lang);
        // The variables are set inside the loop, so each case's Env restores them before the next
        // case. The cases show that LANGUAGE's first entry outranks LANG ("ko:en_US" gives 7,
        // "en_GB" gives 2) and that kok and C fall to 2.
        Env language("LANGUAGE", c.language), lang("LANG", c.lang);
        EXPECT_EQ(c.code, UIUtileTool::getLanuageCode());
        EXPECT_EQ(c.hans, UIUtileTool::isHans());
    }
}

TEST(UIUtileTool, CodeOfOneLanguageName) {
    const struct {
        const char *name;
        int32_t code;
    } cases[] = {
        {"zh_CN", 1}, {"zh_SG.GB2312", 1}, {"zh_TW@radical", 3}, {"zh_HK", 3}, {"zh", 2},
        {"ja", 5},    {"ko", 7},           {"kok", 2},           {"", 2},      {"en_US@euro", 2},
    };
    // The cases show that a suffix after '.' or '@' is ignored, that "zh" alone, "kok" and "" give
    // 2, and that zh_HK groups with zh_TW as 3.
    for (const auto &c : cases) EXPECT_EQ(c.code, UIUtileTool::lanuageCodeOf(c.name)) << c.name;
}

}  // namespace
