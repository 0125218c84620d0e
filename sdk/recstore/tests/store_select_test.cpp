// Record selections over trees built with the store's own index and event
// functions (the test thread is the one writer while the loop is held):
// pages of events, describes and data in both directions with paging, sign
// and stream filters, counts after a deletion, the time axis, the calendar,
// and the checks of the public calls.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "merd_cfg.h"
#include "merd_select.h"
#include "merd_store_util.h"

namespace {

// Event ids E1 to E4 and the clip C1 are 101 to 105, and the describes D1 and D2 are 201 and 202.
// Items with id 0 print as M.
constexpr uint64_t kE1 = 101, kE2 = 102, kE3 = 103, kC1 = 104, kE4 = 105, kD1 = 201, kD2 = 202;

const std::map<uint64_t, std::string> &Labels() {
    static const std::map<uint64_t, std::string> labels = {{kE1, "E1"}, {kE2, "E2"}, {kE3, "E3"}, {kC1, "C1"},
                                                           {kE4, "E4"}, {kD1, "D1"}, {kD2, "D2"}, {0, "M"}};
    return labels;
}

// Copies each node's info out, then frees the list and expects the free to return 0. A null list
// gives an empty vector.
std::vector<stru_CBRD_EVENT_INF> Items(stru_COS_LIST *list) {
    std::vector<stru_CBRD_EVENT_INF> out;
    if (list == nullptr) return out;
    for (stru_COS_LIST_NODE *n = list->pstHead; n != nullptr; n = n->pstNext)
        out.push_back(static_cast<stru_MERD_EVENT_NODE *>(n->pvData)->stInf);
    EXPECT_EQ(Merd_FreeSelectList(list), 0u);
    return out;
}

// "E1 E2+ M": labels in list order, "+" on items still open.
std::string Show(stru_COS_LIST *list) {
    std::string s;
    for (const stru_CBRD_EVENT_INF &i : Items(list)) {
        auto it = Labels().find(i.ullEventId);
        // An id with no label prints as its number.
        s += (s.empty() ? "" : " ") + (it != Labels().end() ? it->second : std::to_string(i.ullEventId));
        if (i.uiStopTime == 0) s += "+";
    }
    return s;
}

class SelectTest : public StoreTest {
protected:
    void SetUp() override {
        StoreTest::SetUp();
        ASSERT_EQ(Merd_Start(base_.c_str()), 0u);
        // Camera 0, 2024-06-03: E2 starts before E1 stops and is ended by
        // the default stop; E3 stops in the next file; E4 stops on the next
        // day; D1 and D2 are timing slices (sign 1), C1 a 5 s clip.
        f0_ = File(0, T(10, 0), T(10, 10),
                   {{kE1, 1, 1, 2}, {kD1, 0, 2, 1}, {kE2, 1, 1, 8, 0, 1}, {kE1, 0, 1, 2}, {kD2, 0, 2, 1}});
        File(0, T(10, 20), T(10, 30), {{kE3, 1, 1, 2}, {kC1, 0, 3, 2, 0, 0, 5000}}, 4000, false);
        File(0, T(10, 30), T(10, 40), {{kE3, 0, 1, 2}});
        File(0, T(23, 50), T(23, 59, 59), {{kE4, 1, 1, 2}}, 4000, false);
        File(0, MerdLocal(2024, 6, 4, 0, 0, 5), MerdLocal(2024, 6, 4, 0, 10), {{kE4, 0, 1, 2}});
        // The clock is set to November, well after every record, so ranges ending on the June days
        // lie in the past.
        MerdNow() = MerdLocal(2024, 11, 1, 12);
    }
    // T builds local times on 2024-06-03. DayEnd is that day's last second.
    static int64_t T(int h, int m, int s = 0) { return MerdLocal(2024, 6, 3, h, m, s); }
    static int64_t DayEnd() { return T(23, 59, 59); }
    static int64_t NextDayEnd() { return MerdLocal(2024, 6, 4, 23, 59, 59); }
    // Marks the day entry of a data file deleted, as deletion does.
    static void Invalidate(const std::string &data) {
        // Walks the 32-byte date entries that follow a 16-byte header. It sets uiValid to 0 on
        // every entry for the file's number, then rewrites the whole index. With 112 bytes,
        // entries sit at 16, 48 and 80. The loop bound skips a trailing partial entry.
        uint32_t day = 0, num = 0;
        Parse(data, &day, &num);
        const std::string index = Dir(data) + "/record.cfg";
        std::vector<uint8_t> f = CosReadFile<std::vector<uint8_t>>(index);
        for (size_t off = 16; off + 32 <= f.size(); off += 32) {
            stru_MERD_DATE_ENTRY e;
            memcpy(&e, f.data() + off, 32);
            if (e.uiFileNum != num) continue;
            e.uiValid = 0;
            memcpy(f.data() + off, &e, 32);
        }
        std::ofstream(index, std::ios::binary | std::ios::trunc).write(reinterpret_cast<char *>(f.data()),
                                                                      static_cast<std::streamsize>(f.size()));
    }
    std::string f0_;
};

enum class Sel { Event, EventEx, Describe, DescribeEx, Data };

// A page size of 0 lists the whole range. twoDays moves the range end from DayEnd to NextDayEnd.
// sign is cast to unsigned for Merd_SelectEventEx.
struct PageCase {
    const char *what;
    Sel sel;
    uint32_t mode;
    int32_t stream;
    int32_t sign;
    uint32_t size;
    uint32_t index;
    bool twoDays;
    const char *expect;
};

// Every case selects on camera 0. The final nullptr is reached only for a value outside the enum.
stru_COS_LIST *RunPage(const PageCase &c, int64_t from, int64_t to) {
    switch (c.sel) {
    case Sel::Event: return Merd_SelectEvent(0, c.mode, from, to, c.size, c.index);
    case Sel::EventEx:
        return Merd_SelectEventEx(0, c.stream, static_cast<uint32_t>(c.sign), c.mode, from, to, c.size, c.index);
    case Sel::Describe: return Merd_SelectDescribe(0, c.mode, from, to, c.size, c.index);
    case Sel::DescribeEx: return Merd_SelectDescribeEx(0, c.stream, c.sign, c.mode, from, to, c.size, c.index);
    case Sel::Data: return Merd_SelectRd(0, c.mode, from, to, c.size, c.index);
    }
    return nullptr;
}

// Expected lists worked out from the record rules by hand.
const PageCase kPages[] = {
    {"forward events", Sel::Event, 0, -1, -1, 0, 0, false, "E1 E2 E3 C1 E4+"},
    {"forward events into the next day", Sel::Event, 0, -1, -1, 0, 0, true, "E1 E2 E3 C1 E4"},
    {"forward page keeps an open event", Sel::Event, 0, -1, -1, 1, 0, false, "E1 E2+"},
    {"forward second page", Sel::Event, 0, -1, -1, 1, 1, false, "E2"},
    {"forward third page", Sel::Event, 0, -1, -1, 1, 2, false, "E3 C1"},
    {"page past every record", Sel::Event, 0, -1, -1, 10, 2, true, ""},
    {"reverse events", Sel::Event, 1, -1, -1, 0, 0, false, "C1 E3 E2 E1"},
    {"reverse drops the cross-day event", Sel::Event, 1, -1, -1, 0, 0, true, "C1 E3 E2 E1"},
    {"reverse page two", Sel::Event, 1, -1, -1, 2, 1, false, "E2 E1"},
    {"reverse alarm sign", Sel::EventEx, 1, -1, 8, 0, 0, false, "E2"},
    {"reverse custom sign", Sel::EventEx, 1, -1, 2, 0, 0, false, "C1 E3 E1"},
    {"stream 1", Sel::EventEx, 1, 1, 8, 0, 0, false, "E2"},
    {"stream 0", Sel::EventEx, 1, 0, 8, 0, 0, false, ""},
    {"forward describes with markers", Sel::Describe, 0, -1, -1, 0, 0, false, "D1 D2 M C1 M+"},
    {"forward timing slices", Sel::DescribeEx, 0, -1, 1, 0, 0, false, "D1 D2 M M+"},
    {"reverse describes", Sel::Describe, 1, -1, -1, 0, 0, false, "M+ C1 M D2 D1"},
    {"reverse describes end one past wanted", Sel::Describe, 1, -1, -1, 1, 0, false, "M+ C1 M D2"},
    {"reverse timing slices", Sel::DescribeEx, 1, -1, 1, 0, 0, false, "M+ M D2 D1"},
    {"forward data", Sel::Data, 0, -1, -1, 0, 0, false, "E1 D1 E2 D2 E3 C1 E4+"},
    {"reverse data", Sel::Data, 1, -1, -1, 0, 0, false, "C1 E3 D2 E2 D1 E1"},
    {"reverse data page", Sel::Data, 1, -1, -1, 2, 1, false, "D2 E2"},
};

TEST_F(SelectTest, PagesFollowTheRecordRules) {
    for (const PageCase &c : kPages) {
        SCOPED_TRACE(c.what);
        // E4 stops on June 4. Over the one-day range it shows open in forward lists ("E4+"), and
        // reverse lists leave it out.
        EXPECT_EQ(Show(RunPage(c, T(0, 0), c.twoDays ? NextDayEnd() : DayEnd())), c.expect);
    }
}

TEST_F(SelectTest, ItemsCarryTheirRecords) {
    std::vector<stru_CBRD_EVENT_INF> items = Items(Merd_SelectEvent(0, 0, T(0, 0), NextDayEnd(), 0, 0));
    ASSERT_EQ(items.size(), 5u);
    // Forward order over two days is E1, E2, E3, C1, E4.
    const stru_CBRD_EVENT_INF &e2 = items[1], &e3 = items[2], &c1 = items[3], &e4 = items[4];
    uint32_t day = 0, num = 0;
    Parse(f0_, &day, &num);
    // ullDataPos holds the day in its high 32 bits and the file number in its low 32 bits. E3
    // starts in the next file, so its low half is num + 1.
    EXPECT_EQ(e2.ullDataPos, uint64_t(day) << 32 | num);
    EXPECT_EQ(e2.uiStreamId, 1u);
    EXPECT_EQ(e2.uiSignId, 8u);
    EXPECT_EQ(e2.uiKind, 1u);
    EXPECT_EQ(e2.uiStartTime, T(10, 0) + 3);
    EXPECT_EQ(e2.uiStopTime, T(10, 10));                 // the default stop
    EXPECT_EQ(e3.uiStopTime, T(10, 30) + 1);             // the next file's stop
    EXPECT_EQ(e3.ullDataPos & 0xFFFFFFFF, num + 1);
    EXPECT_EQ(c1.uiStopTime, c1.uiStartTime + 5);        // clip duration
    EXPECT_EQ(c1.ullStopTs, c1.ullStartTs + 5000);
    EXPECT_EQ(e4.uiStopTime, MerdLocal(2024, 6, 4, 0, 0, 6));
    EXPECT_EQ(e4.ullStopTs >> 32, uint64_t(MerdLocal(2024, 6, 4)));
    for (const stru_CBRD_EVENT_INF &i : items) EXPECT_EQ(i.uiCamId, 0u);
}

TEST_F(SelectTest, CountsMatchClosedListsAfterADeletion) {
    auto closed = [](stru_COS_LIST *list) {
        uint32_t n = 0;
        // Counts only items with a nonzero id and a nonzero stop. This leaves out markers (id 0)
        // and open items, so the count matches Get*Count.
        for (const stru_CBRD_EVENT_INF &i : Items(list)) n += i.ullEventId != 0 && i.uiStopTime != 0 ? 1 : 0;
        return n;
    };
    auto check = [&](uint32_t events, uint32_t custom, uint32_t describes) {
        EXPECT_EQ(Merd_GetEventCount(0, T(0, 0), NextDayEnd()), events);
        EXPECT_EQ(closed(Merd_SelectEvent(0, 0, T(0, 0), NextDayEnd(), 0, 0)), events);
        EXPECT_EQ(Merd_GetEventCountEx(0, -1, 2, T(0, 0), NextDayEnd()), custom);
        EXPECT_EQ(closed(Merd_SelectEventEx(0, -1, 2, 0, T(0, 0), NextDayEnd(), 0, 0)), custom);
        EXPECT_EQ(Merd_GetDescribeCount(0, T(0, 0), NextDayEnd()), describes);
        EXPECT_EQ(closed(Merd_SelectDescribe(0, 0, T(0, 0), NextDayEnd(), 0, 0)), describes);
    };
    // Five closed events. With custom sign 2 there are four (E1, E3, C1 and E4, since E2 has sign
    // 8). The three describes are D1, D2 and C1.
    check(5, 4, 3);
    EXPECT_EQ(Merd_GetDescribeCountEx(0, -1, 1, T(0, 0), NextDayEnd()), 2u);
    EXPECT_EQ(Merd_GetEventCountEx(0, 1, 8, T(0, 0), NextDayEnd()), 1u);
    // E1's stop record stays valid: counted by stops, E1 would still count.
    stru_CBRD_EVENT_INF e1 = Items(Merd_SelectEvent(0, 0, T(0, 0), DayEnd(), 1, 0)).at(0);
    ASSERT_EQ(e1.ullEventId, kE1);
    // The deletion is queued, and Pass applies it before the counts drop to 4 and 3. The describe
    // count stays 3.
    ASSERT_EQ(Merd_DelEvent(0, &e1), 0u);
    Pass();
    check(4, 3, 3);
    EXPECT_EQ(Show(Merd_SelectEvent(0, 1, T(0, 0), DayEnd(), 0, 0)), "C1 E3 E2");
}

TEST_F(SelectTest, HugePageIndexIsEmptyAtOnce) {
    const auto t0 = std::chrono::steady_clock::now();
    // 10 × 2^31 lies past every record. The answers must come back null within one second overall.
    EXPECT_EQ(Merd_SelectEvent(0, 0, T(0, 0), NextDayEnd(), 10, 1u << 31), nullptr);
    EXPECT_EQ(Merd_SelectRd(0, 1, T(0, 0), NextDayEnd(), 500, UINT32_MAX), nullptr);
    EXPECT_EQ(Merd_SelectDescribe(0, 1, T(0, 0), NextDayEnd(), 10, 1u << 31), nullptr);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
}

TEST_F(SelectTest, TornAndDamagedEventFilesEndTheirReading) {
    // Swaps the trailing "data" of the data file's path for "event".
    const std::string ev = f0_.substr(0, f0_.size() - 4) + "event";
    const std::string before = Show(Merd_SelectRd(0, 0, T(0, 0), DayEnd(), 0, 0));
    std::ofstream(ev, std::ios::binary | std::ios::app) << std::string(50, 'x');   // a record being written
    EXPECT_EQ(Show(Merd_SelectRd(0, 0, T(0, 0), DayEnd(), 0, 0)), before);
    EXPECT_EQ(Show(Merd_SelectRd(0, 1, T(0, 0), DayEnd(), 0, 0)), "C1 E3 D2 E2 D1 E1");
    std::vector<uint8_t> f = CosReadFile<std::vector<uint8_t>>(ev);
    // With a 16-byte header and 96-byte records, byte 495 is the last byte of the fifth record,
    // E1's stop.
    f[16 + 5 * 96 - 1] = 0;
    std::ofstream(ev, std::ios::binary | std::ios::trunc).write(reinterpret_cast<char *>(f.data()),
                                                               static_cast<std::streamsize>(f.size()));
    // A bad marker on E1's stop: the file's reading ends before it, and
    // the next default stop of the day ends E1.
    EXPECT_EQ(Show(Merd_SelectEvent(0, 1, T(0, 0), DayEnd(), 0, 0)), "C1 E3 E2 E1");
    std::vector<stru_CBRD_EVENT_INF> items = Items(Merd_SelectEvent(0, 0, T(0, 0), DayEnd(), 0, 0));
    ASSERT_EQ(items.size(), 5u);
    // The third file ends at 10:40, and its default stop now ends E1.
    EXPECT_EQ(items[0].uiStopTime, T(10, 40));
    EXPECT_TRUE(log_.Has("End Check Err"));
}

// The reverse stop list is pruned every 100 stops: event stops behind a
// default stop can close nothing that default stop would not.
TEST_F(SelectTest, ReverseStopListIsPruned) {
    auto t = [](int h, int m) { return MerdLocal(2024, 6, 6, h, m); };
    // Camera 2 on June 6: E1 has only a start, and its file's default stop closes it.
    File(2, t(8, 0), t(8, 10), {{kE1, 1, 1, 2}});
    std::vector<BuiltRec> orphans;   // stops whose starts are gone
    for (uint64_t i = 0; i < 98; i++) orphans.push_back({1000 + i, 0, 1, 2});
    File(2, t(9, 0), t(9, 59), orphans);
    log_.Clear();
    // The 98 stops have no starts, so both directions list only E1.
    EXPECT_EQ(Show(Merd_SelectEvent(2, 1, t(0, 0), t(23, 0), 0, 0)), "E1");
    EXPECT_TRUE(log_.Has("Rmv The 98 StopEvent Total:2 "));
    EXPECT_EQ(Show(Merd_SelectEvent(2, 0, t(0, 0), t(23, 0), 0, 0)), "E1");
}

struct Span {
    int64_t from, to;
    // Equality and printing let EXPECT_EQ compare whole vectors of spans and show them on failure.
    bool operator==(const Span &o) const { return from == o.from && to == o.to; }
};
std::ostream &operator<<(std::ostream &os, const Span &s) { return os << "[" << s.from << "," << s.to << "]"; }

std::vector<Span> Axis(stru_COS_LIST *list) {
    std::vector<Span> out;
    if (list == nullptr) return out;
    for (stru_COS_LIST_NODE *n = list->pstHead; n != nullptr; n = n->pstNext) {
        auto *t = static_cast<stru_MERD_TIMEAXIS_NODE *>(n->pvData);
        out.push_back({static_cast<int64_t>(t->ullStartTime), static_cast<int64_t>(t->ullStopTime)});
    }
    Merd_FreeSelectList(list);
    return out;
}

std::vector<std::string> Days(stru_COS_LIST *list) {
    std::vector<std::string> out;
    if (list == nullptr) return out;
    for (stru_COS_LIST_NODE *n = list->pstHead; n != nullptr; n = n->pstNext)
        out.push_back(static_cast<stru_MERD_DATE_NODE *>(n->pvData)->aucDate);
    Merd_FreeSelectList(list);
    return out;
}

TEST_F(SelectTest, TimeAxisJoinsFilesUntilADeletedOne) {
    auto t = [](int h, int m, int s = 0) { return MerdLocal(2024, 6, 5, h, m, s); };
    File(1, t(8, 0), t(9, 0), {});
    const std::string mid = File(1, t(9, 30), t(10, 0), {});
    File(1, t(10, 30), t(11, 0), {});
    // The three files join into one span from 8:00 to 11:00 despite the gaps between them.
    EXPECT_EQ(Axis(Merd_SelectTimeAxis(1, t(0, 0), t(23, 59))), (std::vector<Span>{{t(8, 0), t(11, 0)}}));
    Invalidate(mid);
    EXPECT_EQ(Axis(Merd_SelectTimeAxis(1, t(0, 0), t(23, 59))),
              (std::vector<Span>{{t(8, 0), t(9, 0)}, {t(10, 30), t(11, 0)}}));
    // A narrower range clips both spans to its own ends.
    EXPECT_EQ(Axis(Merd_SelectTimeAxis(1, t(8, 30), t(10, 45))),
              (std::vector<Span>{{t(8, 30), t(9, 0)}, {t(10, 30), t(10, 45)}}));
    // The deleted file's time lists nothing, through either page direction.
    EXPECT_EQ(Show(Merd_SelectRd(1, 0, t(9, 10), t(10, 20), 0, 0)), "");
}

TEST_F(SelectTest, TimeAxisOfTheLongDstDayCovers25Hours) {
    auto t = [](int h, int m, int s = 0) { return MerdLocal(2024, 10, 27, h, m, s); };
    File(1, t(0, 0), t(12, 0), {});
    File(1, t(12, 0), t(23, 59, 59), {});
    const std::vector<Span> axis = Axis(Merd_SelectTimeAxis(1, t(0, 0), t(23, 59, 59)));
    ASSERT_EQ(axis.size(), 1u);
    // The span's first to last second, plus one, must be 25 × 3600 = 90,000 s.
    EXPECT_EQ(axis[0].to - axis[0].from + 1, 25 * 3600);
    EXPECT_EQ(Days(Merd_SelectCalendar(1, 0, MerdNow().load())), (std::vector<std::string>{"20241027"}));
}

TEST_F(SelectTest, CalendarListsEveryValidDay) {
    // A range of exactly 86,400 s is accepted and lists both days. One second less is refused with
    // "Param Err".
    EXPECT_EQ(Days(Merd_SelectCalendar(0, T(12, 0), T(12, 0) + 86400)),
              (std::vector<std::string>{"20240603", "20240604"}));
    EXPECT_EQ(Merd_SelectCalendar(0, T(12, 0), T(12, 0) + 86399), nullptr);
    EXPECT_TRUE(log_.Has("Param Err"));
    // Camera 1 has no files in this fixture.
    EXPECT_EQ(Merd_SelectCalendar(1, 0, MerdNow().load()), nullptr);   // nothing recorded
}

TEST_F(SelectTest, PublicChecksRefuse) {
    struct Refusal {
        const char *what;
        std::function<stru_COS_LIST *()> call;
        const char *log;
    };
    const int64_t a = T(0, 0), b = DayEnd();
    const Refusal cases[] = {
        {"mode 2", [&] { return Merd_SelectEvent(0, 2, a, b, 0, 0); }, "Err Mode<2>"},
        {"empty range", [&] { return Merd_SelectRd(0, 0, b, b, 0, 0); }, "Param Err"},
        {"page over 500", [&] { return Merd_SelectDescribe(0, 0, a, b, 501, 0); }, "PARAM Page:501 Index:0 "},
        {"sign -1", [&] { return Merd_SelectEventEx(0, -1, UINT32_MAX, 0, a, b, 0, 0); }, "uiSignId :-1"},
        {"unknown camera", [&] { return Merd_SelectEvent(5, 0, a, b, 0, 0); }, "Cam:5"},
        {"unknown stream", [&] { return Merd_SelectEventEx(0, 3, 2, 0, a, b, 0, 0); }, "Stream:3"},
        {"range before 1970", [&] { return Merd_SelectTimeAxis(0, -100, -10); }, "Param Err"},
    };
    for (const Refusal &r : cases) {
        SCOPED_TRACE(r.what);
        // The log is cleared for each case, so each expected line must come from that case's own
        // call.
        log_.Clear();
        EXPECT_EQ(r.call(), nullptr);
        EXPECT_TRUE(log_.Has(r.log));
    }
    EXPECT_EQ(Merd_GetEventCountEx(0, -1, UINT32_MAX, a, b), 0u);
    // Counting with sign UINT32_MAX gives 0, and freeing a null list returns 2.
    EXPECT_EQ(Merd_FreeSelectList(nullptr), 2u);
    // A stop in the future becomes now: the range ends before the records.
    MerdNow() = T(9, 0);
    // With now at 9:00, before the first file at 10:00, the clipped range holds no record.
    EXPECT_EQ(Merd_SelectEvent(0, 0, a, MerdLocal(2030, 1, 1), 0, 0), nullptr);
    MerdNow() = MerdLocal(2024, 11, 1, 12);
    ASSERT_EQ(Merd_Stop(), 0u);
    log_.Clear();
    // After the stop, selections give null and counts give 0, each with the not-started log.
    EXPECT_EQ(Merd_SelectEvent(0, 0, a, b, 0, 0), nullptr);
    EXPECT_EQ(Merd_GetEventCount(0, a, b), 0u);
    EXPECT_TRUE(log_.Has("Module Not Start "));
}

}  // namespace
