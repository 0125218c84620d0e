// The channel's event-information queue on a replaced tick: answers that
// end an entry, growing gaps for other answers (at most 11 posts), 10 s and
// 20 s after unreachable servers; and the delete body.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <vector>

#include "cos_run_tool.h"
#include "mecs_chan.h"
#include "mecs_fixture.h"

namespace {

std::atomic<uint32_t> g_tick{0};
uint32_t Tick() { return g_tick.load(); }
uint32_t (*g_realSleep)(uint32_t) = nullptr;
// Every pause of every thread is short, so the channel makes many passes
// per second of the replaced tick.
uint32_t ShortSleep(uint32_t) { return g_realSleep(1); }

class MecsEvents : public MecsStore {
protected:
    void SetUp() override {
        g_tick.store(Cos_GetTickCount() + 1000);
        g_realSleep = sleep_.old();
        MecsStore::SetUp();
    }
    // Posts to the suffix answered by answer (reply text, or "" for a refused
    // connection); the ticks at which they came, after `seconds` of tick.
    std::vector<uint32_t> Run(const std::string &suffix, const std::string &answer, uint32_t seconds,
                              const std::function<uint32_t()> &queue, size_t stopAt = 0) {
        auto ticks = std::make_shared<std::vector<uint32_t>>();
        auto mu = std::make_shared<std::mutex>();
        mecs_fake::SetResponder([=](const MecsFakePost &p, std::string *rsp, uint8_t *err) {
            if (p.url.size() >= suffix.size() && p.url.compare(p.url.size() - suffix.size(), suffix.size(), suffix) == 0) {
                std::lock_guard<std::mutex> lock(*mu);
                ticks->push_back(Tick());
                if (answer.empty()) {
                    *err = 8;
                    return false;
                }
                *rsp = answer;
                return true;
            }
            return mecs_fake::DefaultReply(p, rsp, err);
        });
        EXPECT_EQ(Mecs_ChanStart(), 0u);
        // the posts need the cloud address, which the resource manager reads first
        for (int i = 0; i < 1000 && Mecs_ResGetState() != EN_MECS_RES_READY; ++i) g_realSleep(5);
        EXPECT_EQ(Mecs_ResGetState(), EN_MECS_RES_READY);
        EXPECT_EQ(queue(), 0u);  // queued once the answers are in place
        // a busy machine may be slow to pass: with stopAt, the tick goes on
        // (up to ten times as far) until that many posts came, then 60 s more
        for (uint32_t i = 0, extra = 0; i < (stopAt ? 10 * seconds : seconds); ++i) {
            g_realSleep(10);
            g_tick.fetch_add(1000);
            std::lock_guard<std::mutex> lock(*mu);
            if (stopAt != 0 && ticks->size() >= stopAt && ++extra >= 60) break;
        }
        g_realSleep(100);
        Mecs_ChanStop();
        std::lock_guard<std::mutex> lock(*mu);
        return *ticks;
    }
    static uint32_t Update() { return Mecs_ChanUpdateEvent("{\"eid\":\"e\"}", 11); }
    static std::vector<uint32_t> Gaps(const std::vector<uint32_t> &t) {
        std::vector<uint32_t> g;
        for (size_t i = 1; i < t.size(); ++i) g.push_back((t[i] - t[i - 1] + 500) / 1000);
        return g;
    }
    CosSlot<uint32_t (*)()> tick_{Cos_GetTimeFuns().pfunTickCount, &Tick};
    CosSlot<uint32_t (*)(uint32_t)> sleep_{Cos_GetThreadFuns().pfunSleep, &ShortSleep};
};

}  // namespace

TEST_F(MecsEvents, EndingAnswersPostOnce) {
    for (const char *answer : {"{\"status\":0}", "{\"status\":102}", "{\"status\":100}", "{\"status\":9999}"}) {
        mecs_fake::Reset();
        EXPECT_EQ(Run("/update/v3/eventinfo", answer, 30, Update).size(), 1u) << answer;
    }
}

TEST_F(MecsEvents, OtherAnswersRepeatWithGrowingGapsElevenTimes) {
    const auto ticks = Run("/update/v3/eventinfo", "{\"status\":5}", 200, Update, 11);
    ASSERT_EQ(ticks.size(), 11u);
    const std::vector<uint32_t> want = {1, 2, 4, 8, 16, 20, 20, 20, 20, 20};
    const std::vector<uint32_t> gaps = Gaps(ticks);
    for (size_t i = 0; i < want.size(); ++i) {
        // never early; a busy machine may let a few steps of the tick pass before the thread looks
        EXPECT_GE(gaps[i], want[i]) << i;
        EXPECT_LE(gaps[i], want[i] + 5) << i;
    }
}

TEST_F(MecsEvents, UnreachableServerRetriesAfterTenThenTwentySeconds) {
    const auto ticks = Run("/update/v3/eventinfo", "", 45, Update, 3);
    ASSERT_GE(ticks.size(), 3u);
    EXPECT_GE(Gaps(ticks)[0], 10u);
    EXPECT_LE(Gaps(ticks)[0], 15u);
    EXPECT_GE(Gaps(ticks)[1], 20u);
    EXPECT_LE(Gaps(ticks)[1], 25u);
}

TEST_F(MecsEvents, DeleteBodyCarriesTheAccountHash) {
    Run("/delete/v3/event", "{\"status\":0}", 5, [] { return Mecs_ChanDelEvent("E77"); });
    auto posts = mecs_fake::PostsTo("/cloud/delete/v3/event");
    ASSERT_EQ(posts.size(), 1u);
    const std::string hash = CosRunTool("printf '%s' alicepw1 | md5sum | cut -d' ' -f1").out;
    const std::string jq =
        "printf '%s' '" + posts[0].body +
        "' | jq -c '[keys_unsorted, (.hash|type), .event_list, (.cid|type), .cid, .service, .hash]'";
    EXPECT_EQ(CosRunTool(jq).out, "[[\"hash\",\"event_list\",\"cid\",\"service\"],\"string\",[{\"eid\":\"E77\",\"version\":"
                                  "\"v3\"}],\"number\",4242,0,\"" + hash + "\"]");
    EXPECT_FALSE(log_.Has(hash));
}

// How each post ended, as its poster is told: (accepted) once per post.
std::mutex g_endsMu;
std::vector<uint32_t> g_ends;
void NoteEnd(void *, uint32_t uiAccepted) {
    std::lock_guard<std::mutex> lock(g_endsMu);
    g_ends.push_back(uiAccepted);
}
std::vector<uint32_t> Ends() {
    std::lock_guard<std::mutex> lock(g_endsMu);
    return g_ends;
}

TEST_F(MecsEvents, PostersAreToldOnceHowTheirPostEnded) {
    const auto update = [] { return Mecs_ChanUpdateEventEx("{\"eid\":\"e\"}", 11, &NoteEnd, nullptr); };
    const auto del = [] { return Mecs_ChanDelEventEx("E78", &NoteEnd, nullptr); };
    const struct {
        const char *suffix;
        std::function<uint32_t()> queue;
        const char *answer;   // "" for an unreachable server
        uint32_t seconds;
        size_t stopAt;
        uint32_t accepted;
    } rows[] = {
        {"/update/v3/eventinfo", update, "{\"status\":0}", 5, 0, 1},
        {"/update/v3/eventinfo", update, "{\"status\":102}", 5, 0, 1},  // already deleted: nothing left to do
        {"/delete/v3/event", del, "{\"status\":0}", 5, 0, 1},
        {"/update/v3/eventinfo", update, "", 5, 0, 0},  // still queued when the client stops (last: it
                                                        // leaves the server held)
    };
    for (const auto &row : rows) {
        SCOPED_TRACE(std::string(row.suffix) + " " + row.answer);
        mecs_fake::Reset();
        {
            std::lock_guard<std::mutex> lock(g_endsMu);
            g_ends.clear();
        }
        Run(row.suffix, row.answer, row.seconds, row.queue, row.stopAt);
        EXPECT_EQ(Ends(), std::vector<uint32_t>{row.accepted});
    }
}

TEST_F(MecsEvents, APostGivenUpAfterItsTriesIsToldNotAccepted) {
    {
        std::lock_guard<std::mutex> lock(g_endsMu);
        g_ends.clear();
    }
    Run("/update/v3/eventinfo", "{\"status\":5}", 200,
        [] { return Mecs_ChanUpdateEventEx("{\"eid\":\"e\"}", 11, &NoteEnd, nullptr); }, 11);
    EXPECT_EQ(Ends(), std::vector<uint32_t>{0});
}
