// Helpers of the recording tree tests: a fixture with a base path, a clock
// the tests set (the OS time slot, which dates and the caches follow) under
// a zone the test names, records built as the manager builds them, and the
// python reader of the tree.
#pragma once

#include <sys/stat.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <string>

#include "cos_test_time.h"
#include "merd_cfg.h"
#include "merd_test_util.h"

// Sets TZ for the scope.
class MerdZone {
public:
    explicit MerdZone(const char *zone) {
        const char *old = getenv("TZ");
        had_ = old != nullptr;
        if (had_) old_ = old;
        setenv("TZ", zone, 1);
        tzset();
    }
    ~MerdZone() {
        if (had_) setenv("TZ", old_.c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    bool had_ = false;
    std::string old_;
};

inline std::atomic<int64_t> &MerdNow() {
    static std::atomic<int64_t> now{0};
    return now;
}
inline int64_t MerdFakeTime() { return MerdNow().load(); }

// Epoch seconds of a local wall time.
inline int64_t MerdLocal(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    return CosLocalEpoch(y, mo, d, h, mi, s);
}

class MerdTreeFixture : public MerdDataFixture {
protected:
    void SetUp() override {
        MerdDataFixture::SetUp();
        ASSERT_EQ(Merd_SetBasePath(dir_.path().c_str()), 0u);
        root_ = dir_.path() + "/record";
    }
    void TearDown() override {
        Merd_SetBasePath(nullptr);
        MerdDataFixture::TearDown();
    }
    std::string Day(uint32_t cam, const std::string &day) const { return root_ + "/" + std::to_string(cam) + "/" + day; }
    std::string root_;
    MerdZone zone_{"Europe/Berlin"};
    CosSlot<int64_t (*)()> clock_{Cos_GetTimeFuns().pfunTime, &MerdFakeTime};
};

// A record as the manager makes it (time in epoch seconds, timestamp from
// the local day base).
inline stru_MERD_EVENT MerdEvent(uint64_t eid, uint32_t startFlag, uint32_t kind, int64_t time, uint32_t ms = 0) {
    stru_MERD_EVENT e{};
    e.ullEventId = eid;
    e.uiStartFlag = startFlag;
    e.uiKind = kind;
    e.uiTime = static_cast<uint32_t>(time);
    struct tm lt{};
    time_t tt = static_cast<time_t>(time);
    localtime_r(&tt, &lt);
    const int64_t base = MerdLocal(lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday);
    e.ullTs = uint64_t(base) << 32 | static_cast<uint32_t>((time - base) * 1000 + ms);
    e.uiValid = 1;
    return e;
}

inline CosToolResult MerdTree(const std::string &mode, const std::string &root) {
    return CosRunTool(CosPython() + " " + CosTestSourceDir() + "/merd_tree_check.py " + mode + " " + root + " 2>&1");
}

// md5 of every file of a tree, with names.
inline std::string MerdTreeMd5(const std::string &root) {
    return CosRunTool("cd " + root + " && find . -type f | sort | xargs md5sum").out;
}

inline uint32_t MerdMode(const std::string &path) {
    struct stat st{};
    return stat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}
