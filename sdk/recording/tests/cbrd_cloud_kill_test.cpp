// Cloud uploads of recorded events survive kills: cbrd_tool (two cameras,
// timing all day, an alarm on each camera every 7 s, the alarm cloud flag
// on, frames at their own pace under the real clock) against the local
// services and their TLS upload server is killed with SIGKILL a random
// MIN_S to MAX_S s after its start, round after round on one base. Then it
// starts once more, is left to finish and quits. Every event posted has
// exactly one update with status 1 or a deletion, no record is left
// uploading, and every slice PUT that completed is one whole slice. The
// cloud manager's pauses are cut to 1 ms (--cloud-pause-ms), so uploads of
// recorded data take seconds.
//
// CI runs one round killed 12 to 16 s in: the first task open of a run waits
// 10 s for the client's prefetched events, so the kill falls in an upload.
// CBRD_CLOUD_KILL_ROUNDS, CBRD_CLOUD_KILL_MIN_S and CBRD_CLOUD_KILL_MAX_S set
// a longer run by hand; the long form is 100 rounds of 1 to 20 s beside one
// CPU hog per core.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cbrd_tool_util.h"
#include "itrd_json.h"
#include "medt_test_util.h"
#include "merd_test_util.h"
#include "tras_child.h"
#include "tras_services.h"

namespace {

constexpr const char *kKey = "cloudkill85";
constexpr uint32_t kRoundFrameS = 35;   // frame time a round would feed (beyond any kill)
constexpr uint32_t kSlice = 1228800;    // a 640x480 slice
constexpr int kSettleMs = 300000;       // the last run's uploads on a busy machine

// Records of the tool's "cloud" answer that are not done.
int CbrdJsonItemsNotDone(const std::string &answer) {
    ITRD_JSON *root = iTrd_Json_Parse(answer.c_str());
    ITRD_JSON *items = iTrd_Json_GetObjectItem(root, "items");
    int n = root == nullptr || items == nullptr ? -1 : 0;
    for (uint32_t i = 0; items != nullptr && i < iTrd_Json_GetArraySize(items); ++i) {
        int32_t state = -1;
        iTrd_Json_GetInt(iTrd_Json_GetObjectItem(iTrd_Json_GetArrayItem(items, i), "state"), &state);
        n += state != 2 ? 1 : 0;
    }
    iTrd_Json_Delete(root);
    return n;
}

int EnvInt(const char *name, int fallback) {
    const char *v = std::getenv(name);
    return v != nullptr ? std::max(1, std::atoi(v)) : fallback;
}

// Frames at their own pace, an alarm on each camera after the first second
// and every 7 s from then on.
std::string RoundScript(const std::string &h264, const std::string &aac) {
    std::string s = "feed " + h264 + " " + aac + "\nschedule 0 all-day\nschedule 1 all-day\nalarmflags 1 1\nrun 1000\n";
    for (uint32_t sec = 1; sec <= kRoundFrameS; sec += 7) s += "alarm 0\nalarm 1\nrun 7000\n";
    return s;
}

class CbrdCloudKill : public ::testing::Test {
protected:
    void SetUp() override {
        setenv("TZ", "UTC", 1);  // the tools' local days
        svc_ = std::make_unique<TrasServices>(kKey, dir_.path(), "", dir_.Sub("up"));
        ASSERT_GT(svc_->httpPort, 0);
        ASSERT_FALSE(svc_->caFile.empty());
        jpeg_ = dir_.Sub("icon.jpg");
        ASSERT_EQ(CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 " + jpeg_ + " 2>&1").out,
                  "");
    }
    std::unique_ptr<TrasChild> Start() {
        return std::make_unique<TrasChild>(
            std::vector<std::string>{CBRD_TOOL_PATH, "--work", dir_.Sub("work"), "--cache", dir_.Sub("base"),
                                     "--cams", "2", "--cloud-addr",
                                     "http://127.0.0.1:" + std::to_string(svc_->httpPort) + "/cloud", "--ca-file",
                                     svc_->caFile, "--body-key", kKey, "--jpeg", jpeg_, "--cloud-pause-ms", "1"},
            false);
    }
    static std::string Cmd(TrasChild &c, const std::string &line) {
        std::string answer;
        EXPECT_TRUE(c.WriteLine(line));
        const std::string word = line.substr(0, line.find(' '));
        while (c.ReadLine(answer, 60000))
            if (answer.find("\"cmd\":\"" + word + "\"") != std::string::npos) return answer;
        ADD_FAILURE() << line << ": no answer";
        return "";
    }
    // What the HTTP service took, read in this process (a jq per line would
    // make each look at a long log take seconds): per route the eids of the
    // posts ("event_list" eids for deletions) and the statuses of updates.
    struct Posts {
        std::vector<std::string> uploads, updates, deletes;
        std::vector<int> updateStatus;
    };
    Posts Read() const {
        Posts p;
        for (const std::string &l : svc_->HttpLog()) {
            ITRD_JSON *line = iTrd_Json_Parse(l.c_str());
            const char *path = nullptr, *body = nullptr;
            if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(line, "path"), &path) != 0 ||
                iTrd_Json_GetString(iTrd_Json_GetObjectItem(line, "body"), &body) != 0 || path == nullptr ||
                body == nullptr) {  // the reply lines carry no body
                iTrd_Json_Delete(line);
                continue;
            }
            const std::string route = path;
            ITRD_JSON *b = iTrd_Json_Parse(body);
            const char *eid = nullptr;
            if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(b, "eid"), &eid) != 0) eid = nullptr;
            if (route.find("/upload/v3/eventinfo") != std::string::npos && eid != nullptr) {
                p.uploads.push_back(eid);
            } else if (route.find("/update/v3/eventinfo") != std::string::npos && eid != nullptr) {
                p.updates.push_back(eid);
                int32_t status = -1;
                iTrd_Json_GetInt(iTrd_Json_GetObjectItem(b, "status"), &status);
                p.updateStatus.push_back(status);
            } else if (route.find("/delete/v3/event") != std::string::npos) {
                ITRD_JSON *list = iTrd_Json_GetObjectItem(b, "event_list");
                for (uint32_t i = 0; i < iTrd_Json_GetArraySize(list); ++i) {
                    const char *d = nullptr;
                    if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(iTrd_Json_GetArrayItem(list, i), "eid"), &d) == 0 &&
                        d != nullptr)
                        p.deletes.push_back(d);
                }
            }
            iTrd_Json_Delete(b);
            iTrd_Json_Delete(line);
        }
        return p;
    }

    CosTestDir dir_;
    std::unique_ptr<TrasServices> svc_;
    std::string jpeg_;
};

TEST_F(CbrdCloudKill, EveryPostedEventIsFinishedOrDeletedAfterKills) {
    const int rounds = EnvInt("CBRD_CLOUD_KILL_ROUNDS", 1);
    const int minS = EnvInt("CBRD_CLOUD_KILL_MIN_S", 12);
    const int maxS = std::max(minS, EnvInt("CBRD_CLOUD_KILL_MAX_S", 16));
    const uint32_t seed = static_cast<uint32_t>(std::random_device{}());
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    const std::string h264 = MedtH264File(640, 480, 250);
    const std::string aac = MerdAacFile();
    for (int r = 0; r < rounds; r++) {
        SCOPED_TRACE(r);
        auto tool = Start();
        std::string ready;
        ASSERT_TRUE(tool->ReadLine(ready, 30000));
        ASSERT_EQ(ready, "{\"cmd\":\"ready\",\"ret\":0}");
        ASSERT_TRUE(tool->WriteLine(RoundScript(h264, aac)));
        // Killed a random minS to maxS s in, its answers read meanwhile so
        // that it never waits on a full pipe.
        const auto killAt = std::chrono::steady_clock::now() +
                            std::chrono::milliseconds(minS * 1000 + rng() % ((maxS - minS) * 1000 + 1));
        std::string line;
        while (std::chrono::steady_clock::now() < killAt) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(killAt -
                                                                                   std::chrono::steady_clock::now());
            tool->ReadLine(line, static_cast<int>(std::max<int64_t>(1, left.count())));
        }
        ASSERT_EQ(kill(tool->Pid(), SIGKILL), 0);
        tool->Close();
    }

    // The last run: repairs what the kills left and uploads the rest.
    auto tool = Start();
    std::string ready;
    ASSERT_TRUE(tool->ReadLine(ready, 30000));
    auto settled = [&] {
        if (CbrdJsonItemsNotDone(Cmd(*tool, "cloud")) != 0) return false;
        const Posts p = Read();
        std::set<std::string> ended(p.updates.begin(), p.updates.end());
        ended.insert(p.deletes.begin(), p.deletes.end());
        for (const std::string &e : p.uploads)
            if (!ended.count(e)) return false;
        return true;
    };
    const bool done = CbrdWaitFor(settled, kSettleMs);
    const std::string records = Cmd(*tool, "cloud");
    tool->WriteLine("quit");
    EXPECT_TRUE(tool->Close());
    EXPECT_EQ(tool->ExitCode(), 0);
    ASSERT_TRUE(done) << records;

    // No record is left uploading (nor pending: the last run finished them).
    EXPECT_EQ(CbrdJsonItemsNotDone(records), 0) << records;
    EXPECT_GT(CbrdJsonItems(records), 0);
    // Each event posted: exactly one update with status 1, or a deletion.
    const Posts p = Read();
    std::map<std::string, int> updates;
    for (size_t i = 0; i < p.updates.size(); ++i) {
        EXPECT_EQ(p.updateStatus[i], 1) << p.updates[i];
        updates[p.updates[i]]++;
    }
    const std::set<std::string> deleted(p.deletes.begin(), p.deletes.end());
    ASSERT_FALSE(p.uploads.empty());
    size_t finished = 0;
    for (const std::string &e : p.uploads) {
        const int n = updates.count(e) ? updates[e] : 0;
        EXPECT_LE(n, 1) << e;
        EXPECT_TRUE(n == 1 || deleted.count(e)) << e << " has neither an update nor a deletion";
        finished += n == 1 && !deleted.count(e) ? 1 : 0;
    }
    EXPECT_GT(finished, 0u);
    // Every completed slice PUT is one whole slice (pictures are the others).
    std::ifstream log(dir_.Sub("up") + "/upload.jsonl");
    size_t slices = 0;
    for (std::string l; std::getline(log, l);) {
        if (l.find("\"PUT\"") == std::string::npos || l.find(".jpg") != std::string::npos) continue;
        ITRD_JSON *put = iTrd_Json_Parse(l.c_str());
        ITRD_JSON *complete = iTrd_Json_GetObjectItem(put, "complete");
        int32_t len = -1;
        iTrd_Json_GetInt(iTrd_Json_GetObjectItem(put, "len"), &len);
        const bool whole = complete != nullptr && iTrd_Json_ItemType(complete) == EN_ITRD_JSON_TRUE;
        iTrd_Json_Delete(put);
        if (!whole) continue;
        ++slices;
        EXPECT_EQ(static_cast<uint32_t>(len), kSlice) << l;
    }
    EXPECT_GT(slices, 0u);
    std::printf("rounds %d, events posted %zu, finished %zu, deleted %zu, slices %zu\n", rounds, p.uploads.size(),
                finished, deleted.size(), slices);
}

}  // namespace
