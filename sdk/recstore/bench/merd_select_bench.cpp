// Selection speed on tmpfs: a 500-item reverse event page (Merd_SelectEvent,
// mode 1) over a month of event files, beside reading the same index and
// event files sequentially with fread into memory (target at most 2x).
//
// The month: 30 days of camera 0, 17 data files a day, each event file a
// default start, one alarm start and stop and 20 describe slices and a
// default stop, so the page of 500 reaches back to the month's first days.
#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <time.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cos_bench_ratio.h"
#include "cos_file.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "cos_test_time.h"
#include "mecf.h"
#include "medt.h"
#include "merd.h"
#include "merd_cfg.h"
#include "merd_data.h"
#include "merd_select.h"

namespace {

constexpr int kDays = 30;
constexpr uint32_t kFilesPerDay = 17;
constexpr uint32_t kSlicesPerFile = 20;
constexpr uint32_t kPage = 500;

// 16-byte header written in front of the records of every generated index and event file.
const uint8_t kHead[16] = {'1', '0', '0', 'V', 'V', '0', '0', '1', 0, 0, 0, 0, ' ', ' ', '\r', '\n'};

// Epoch seconds of a local time (seconds 0), under the time zone Env sets before its first call.
int64_t Local(int y, int m, int d, int h = 0, int mi = 0) { return CosLocalEpoch(y, m, d, h, mi, 0); }

template <class T>
void WriteFile(const std::string &path, const std::vector<T> &recs) {
    FILE *fp = fopen(path.c_str(), "wb");
    fwrite(kHead, 1, sizeof(kHead), fp);
    if (!recs.empty()) fwrite(recs.data(), sizeof(T), recs.size(), fp);
    fclose(fp);
}

stru_MERD_EVENT Rec(uint64_t eid, uint32_t flag, uint32_t kind, int64_t t, int64_t base, uint64_t pos, uint32_t sign) {
    stru_MERD_EVENT e{};
    e.ullEventId = eid;
    // High 32 bits: the day's base in seconds; low 32: milliseconds since it. E.g. t = base + 3600
    // gives low 3,600,000.
    e.ullTs = uint64_t(base) << 32 | uint32_t((t - base) * 1000);
    e.ullPos = pos;
    e.uiStartFlag = flag;
    e.uiKind = kind;
    e.uiTime = static_cast<uint32_t>(t);
    e.uiSignId = sign;
    e.uiValid = 1;
    e.uiEnd = MERD_CFG_END;
    return e;
}

struct Env {
    std::string dir, base;
    std::vector<std::string> files;   // every index and event file the page reads
    int64_t from = 0, to = 0;
    Env() {
        // The zone is fixed before any Local() call, so the day bases and directory names do not
        // depend on the host's zone.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        char tmpl[] = "/dev/shm/merd_select_bench_XXXXXX";
        dir = mkdtemp(tmpl) ? tmpl : "/tmp";
        base = dir + "/base";
        const std::string root = base + "/record", cam = root + "/0";
        mkdir(base.c_str(), 0700);
        mkdir(root.c_str(), 0700);
        mkdir(cam.c_str(), 0700);
        WriteFile(root + "/record.cfg", std::vector<stru_MERD_ROOT_ENTRY>{{0, MERD_CFG_END}});
        std::vector<stru_MERD_CHANNEL_ENTRY> days;
        uint64_t seq = 0;
        for (int d = 1; d <= kDays; d++) {
            const int64_t dayBase = Local(2024, 5, d);
            char name[12] = {};
            snprintf(name, sizeof(name), "202405%02d", d);
            stru_MERD_CHANNEL_ENTRY c{};
            memcpy(c.aucDate, name, 8);
            c.uiValid = 1;
            c.uiEnd = MERD_CFG_END;
            days.push_back(c);
            const std::string day = cam + "/" + name;
            mkdir(day.c_str(), 0700);
            std::vector<stru_MERD_DATE_ENTRY> entries;
            for (uint32_t n = 0; n < kFilesPerDay; n++) {
                // File n of a day starts at hour 1+n and spans 3000 s, so the day's 17 files cover
                // hours 1 to 17.
                const int64_t t0 = Local(2024, 5, d, 1 + n), t1 = t0 + 3000;
                // Data position: the day's eight-digit name value in the upper 32 bits, the file
                // number in the lower 32.
                const uint64_t pos = uint64_t(20240500 + d) << 32 | n;
                std::vector<stru_MERD_EVENT> recs{Rec(0, 1, 0, t0, dayBase, pos, 0)};
                // The alarm's start and stop records share this id; `seq` runs over the whole
                // month, so no two ids are equal.
                const uint64_t alarm = uint64_t(t0) << 32 | ++seq;
                recs.push_back(Rec(alarm, 1, 1, t0 + 10, dayBase, pos, 2));
                for (uint32_t s = 0; s < kSlicesPerFile; s++)
                    recs.push_back(Rec(uint64_t(t0 + 60 + s) << 32 | ++seq, 0, 2, t0 + 60 + s * 100, dayBase, pos, 1));
                // The alarm stops 2490 s after it starts (t0+10 to t0+2500), the gap CheckPage
                // expects.
                recs.push_back(Rec(alarm, 0, 1, t0 + 2500, dayBase, pos, 2));
                recs.push_back(Rec(0, 0, 0, t1, dayBase, pos, 0));
                const std::string ev = day + "/" + std::to_string(n) + ".event";
                WriteFile(ev, recs);
                files.push_back(ev);
                // Day index entry: the first record's packed time, the file number, and the file's
                // start and end seconds.
                stru_MERD_DATE_ENTRY e{recs[0].ullTs, n, uint32_t(t0), uint32_t(t1), 1, 0, MERD_CFG_END};
                entries.push_back(e);
            }
            WriteFile(day + "/record.cfg", entries);
            files.push_back(day + "/record.cfg");
        }
        WriteFile(cam + "/record.cfg", days);
        files.push_back(cam + "/record.cfg");
        from = Local(2024, 5, 1);
        // The range runs from the month's first midnight to 23:59 of its last day, covering every
        // file written.
        to = Local(2024, 5, kDays, 23, 59);
        Cos_SetCachePath(dir.c_str());
        Cos_SetWorkPath(dir.c_str());
        Cos_MemInit();
        Medt_Init();
        Merd_Data_Init();
        Mecf_Init(0, "COMPANY", "APP", nullptr);
        Mecf_ParamSet_CamCount(1);
        Mecf_ParamSet_CamStreamCount(0, 1);
        // The store is started last, after the tree is on disk and the lower layers are
        // initialised.
        Merd_Start(base.c_str());
    }
};
Env &E() {
    static Env env;
    return env;
}

void BM_SelectEventPage(benchmark::State &state) {
    Env &e = E();
    for (auto _ : state) {
        // The month holds 30·17 = 510 alarms, so the newest 500 leave out the 10 oldest, files 0
        // to 9 of the first day.
        stru_COS_LIST *list = Merd_SelectEvent(0, 1, e.from, e.to, kPage, 0);
        benchmark::DoNotOptimize(list);
        if (list != nullptr) Merd_FreeSelectList(list);
    }
    // Both benchmarks report 500 items per iteration, so their item rates compare like for like.
    state.SetItemsProcessed(int64_t(state.iterations()) * kPage);
}
BENCHMARK(BM_SelectEventPage)->Unit(benchmark::kMillisecond);

void BM_FreadEventFiles(benchmark::State &state) {
    Env &e = E();
    std::vector<uint8_t> buf;
    for (auto _ : state) {
        // Reads 510 event files, 30 day indexes and the camera index, 541 files; the root index is
        // not in the list.
        for (const std::string &path : e.files) {
            FILE *fp = fopen(path.c_str(), "rb");
            fseek(fp, 0, SEEK_END);
            // Sizes the buffer from the file length found by seeking to the end, then reads the
            // file whole.
            buf.resize(static_cast<size_t>(ftell(fp)));
            fseek(fp, 0, SEEK_SET);
            benchmark::DoNotOptimize(fread(buf.data(), 1, buf.size(), fp));
            fclose(fp);
        }
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * kPage);
}
BENCHMARK(BM_FreadEventFiles)->Unit(benchmark::kMillisecond);

// The page holds 500 closed alarms, newest first, reaching back into the
// month's first days.
bool CheckPage() {
    Env &e = E();
    stru_COS_LIST *list = Merd_SelectEvent(0, 1, e.from, e.to, kPage, 0);
    if (list == nullptr) return false;
    bool ok = list->uiCount == kPage;
    uint32_t last = UINT32_MAX;
    for (stru_COS_LIST_NODE *n = list->pstHead; n != nullptr; n = n->pstNext) {
        const stru_CBRD_EVENT_INF &i = static_cast<stru_MERD_EVENT_NODE *>(n->pvData)->stInf;
        // Every entry must stop 2490 s after it starts, and starts must fall strictly, newest
        // first.
        ok = ok && i.uiStopTime == i.uiStartTime + 2490 && i.uiStartTime < last;
        last = i.uiStartTime;
    }
    // The page's oldest entry (first day, file 10) must lie before the third day begins.
    ok = ok && last < Local(2024, 5, 3);
    Merd_FreeSelectList(list);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    // Registers the goal that the select benchmark's time is at most 2.0 times the fread
    // benchmark's, and passes CheckPage along.
    const int rc = CosBenchRatioMain(
        argc, argv, {{"BM_SelectEventPage", "BM_FreadEventFiles", 2.0, CosBenchGoal::kTimeAtMost}}, &CheckPage);
    // The store is stopped before its directory tree is removed.
    Merd_Stop();
    Cos_DirRecurRmv(E().dir.c_str());
    return rc;
}
