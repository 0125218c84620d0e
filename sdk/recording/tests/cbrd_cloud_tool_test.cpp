// Recorded alarm events reach the local cloud services end to end: cbrd_tool
// (storage mode 2, the service and alarm cloud flags on, cloud support for
// the alarm-recording business) against run_local_services.py with its TLS
// upload server. The bodies are read back from the services' logs and
// stores: event information posts (jq), slices (the slice checker and
// ffmpeg), the icon (ffmpeg). A child tool killed with SIGKILL mid-upload
// is restarted on the same base: the interrupted event is repaired, its old
// cloud event deleted and uploaded again under a new eid. An uploaded event
// plays back in the SDK's viewer (cbmd_tool) from the same services.
#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cbrd_cloud_play_util.h"
#include "cbrd_tool_util.h"
#include "medt_test_util.h"
#include "merd_test_util.h"
#include "tras_child.h"
#include "tras_services.h"

namespace {

constexpr const char *kKey = "cloudkey83";
constexpr uint32_t kSlice = 1228800;  // a 640x480 slice
constexpr int kLongMs = 240000;       // uploads on a busy 2-core machine

std::vector<std::string> FileLines(const std::string &path, const std::string &has) {
    std::vector<std::string> out;
    for (const std::string &l : CbrdLines(CosReadFile<std::string>(path)))
        if (!l.empty() && l.find(has) != std::string::npos) out.push_back(l);
    return out;
}

class CbrdCloudTool : public ::testing::Test {
protected:
    void SetUp() override {
        svc_ = std::make_unique<TrasServices>(kKey, dir_.path(), "", dir_.Sub("up"));
        ASSERT_GT(svc_->httpPort, 0);
        ASSERT_FALSE(svc_->caFile.empty());
        jpeg_ = dir_.Sub("icon.jpg");
        ASSERT_EQ(CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=320x240 -frames:v 1 " + jpeg_ + " 2>&1").out,
                  "");
        base_ = dir_.Sub("base");
    }

    // fast: the cloud manager's pauses cut to 1 ms (--cloud-pause-ms).
    std::unique_ptr<TrasChild> Start(bool fast = false) {
        std::vector<std::string> args = {CBRD_TOOL_PATH, "--work", dir_.Sub("work"), "--cache", base_, "--manual", "1",
                                         "--cloud-addr", "http://127.0.0.1:" + std::to_string(svc_->httpPort) + "/cloud",
                                         "--ca-file", svc_->caFile, "--body-key", kKey, "--jpeg", jpeg_};
        if (fast) args.insert(args.end(), {"--cloud-pause-ms", "1"});
        auto c = std::make_unique<TrasChild>(args, false);
        std::string ready;
        EXPECT_TRUE(c->ReadLine(ready, 30000));
        EXPECT_EQ(ready, "{\"cmd\":\"ready\",\"ret\":0}");
        return c;
    }
    static std::string Cmd(TrasChild &c, const std::string &line) {
        std::string answer;
        EXPECT_TRUE(c.WriteLine(line));
        EXPECT_TRUE(c.ReadLine(answer, 60000)) << line;
        EXPECT_EQ(CbrdJsonInt(answer, "ret"), 0) << line << " -> " << answer;
        return answer;
    }
    // Alarm events 40 s of frame time apart, each recorded whole (30 s)
    // before the stepped store closes it.
    static void RecordAlarms(TrasChild &c, int alarms, const std::string &h264 = MedtH264File(640, 480, 250)) {
        Cmd(c, "feed " + h264 + " " + MerdAacFile());
        Cmd(c, "alarmflags 1 1");
        Cmd(c, "pass 1");
        Cmd(c, "run 12000");
        for (int i = 0; i < alarms; ++i) {
            Cmd(c, "alarmnow 0");
            Cmd(c, "pass 2");
            Cmd(c, "run 40000");
        }
        Cmd(c, "pass 10");
    }
    // Day-file records as the tool reads them: (eid, state) by event name.
    static std::map<std::string, std::pair<std::string, int>> Records(TrasChild &c) {
        const std::string a = Cmd(c, "cloud");
        std::map<std::string, std::pair<std::string, int>> out;
        for (int i = 0;; ++i) {
            const std::string name = CbrdJsonStr(a, "name", i);
            if (name.empty()) break;
            out[name] = {CbrdJsonStr(a, "eid", i), std::stoi(CbrdJq(a, ".items[" + std::to_string(i) + "].state"))};
        }
        return out;
    }
    // The tool's clock moves only with frame time: a waiting test lets
    // 400 ms of it pass per look, so the manager's pauses counted in clock
    // seconds (a failed task open is retried 10 s later) run out.
    static void ClockOn(TrasChild &c) { Cmd(c, "run 400"); }
    static bool AllDone(const std::map<std::string, std::pair<std::string, int>> &r, size_t n) {
        if (r.size() != n) return false;
        for (const auto &[name, v] : r)
            if (v.second != 2) return false;
        return true;
    }
    // Deciphered bodies of the HTTP service's posts to a route.
    std::vector<std::string> Bodies(const std::string &route) const {
        std::vector<std::string> out;
        for (const std::string &l : svc_->HttpLog())
            if (l.find(route) != std::string::npos && l.find("\"body\"") != std::string::npos)
                out.push_back(CbrdJq(l, ".body | fromjson"));
        return out;
    }
    std::vector<std::string> Puts() const { return FileLines(dir_.Sub("up") + "/upload.jsonl", "\"PUT\""); }
    // Every slice stored since the given counts has its file information
    // posted (the last one follows its tasks' updates). A killed run leaves
    // slices without one, so a restart counts from where it began.
    bool SlicesSettled(size_t putsFrom = 0, size_t infosFrom = 0) const {
        const auto puts = Puts();
        size_t slices = 0;
        for (size_t i = putsFrom; i < puts.size(); ++i) slices += puts[i].find(".jpg") == std::string::npos ? 1 : 0;
        return slices > 0 && Bodies("/upload/v3/fileinfo").size() - infosFrom == slices;
    }
    std::string StoredPath(const std::string &put) const {
        std::string name = CbrdJq(put, ".file");
        return dir_.Sub("up") + "/store/" + name.substr(1, name.size() - 2);
    }
    // The record's state byte in its day file, read by python's struct.
    std::string StateByPython() const {
        return CosRunTool(CosPython() +
                          " -c \"import glob,struct,sys\n"
                          "for f in sorted(glob.glob('" + base_ + "/cloudv3/*.db')):\n"
                          "  d=open(f,'rb').read()\n"
                          "  for at in range(0,len(d)-127,128):\n"
                          "    r=struct.unpack_from('<64s32sQIIIBB10s',d,at)\n"
                          "    print(r[7])\"").out;
    }
    // The slices of one eid in upload order ("event_list" of the file
    // informations) reassembled; their video decodes.
    void CheckEventSlices(const std::string &eid, size_t *slices) {
        std::map<std::string, std::string> storedByName;
        for (const std::string &put : Puts()) {
            std::string path = CbrdJq(put, ".path");
            path = path.substr(1, path.find('?') - 1);
            storedByName[path] = StoredPath(put);
        }
        std::string files;
        *slices = 0;
        for (const std::string &info : Bodies("/upload/v3/fileinfo")) {
            if (CbrdJq(info, "[.event_list[].eid] | index(\"" + eid + "\") != null") != "true") continue;
            std::string name = CbrdJq(info, ".name");
            name = name.substr(1, name.size() - 2);
            ASSERT_TRUE(storedByName.count(name)) << name;
            files += " " + storedByName[name];
            ++*slices;
        }
        ASSERT_GT(*slices, 0u) << eid;
        const std::string video = dir_.Sub(eid + ".h264");
        const CosToolResult chk = CosRunTool(CosPython() + " " + CosTestSourceDir() + "/cbrd_slice_check.py --size " +
                                             std::to_string(kSlice) + " --video " + video + files,
                                             {.withErr = true});
        ASSERT_EQ(chk.status, 0) << chk.out;
        const CosToolResult dec = CosRunTool("ffmpeg -nostdin -v error -f h264 -i " + video + " -f null -",
                                             {.withErr = true});
        EXPECT_EQ(dec.status, 0) << eid;
        EXPECT_EQ(dec.out, "") << eid;
    }

    // What a wait that ran out saw: the records' states, the posts so far
    // and the tool's last error lines (seen once beside eight CPU hogs:
    // 260 s where a run takes 55 to 95).
    std::string Stalled(const std::map<std::string, std::pair<std::string, int>> &records) const {
        std::string out = "records:";
        for (const auto &[name, v] : records) out += " " + name + "=" + std::to_string(v.second);
        out += "\nevent updates " + std::to_string(Bodies("/update/v3/eventinfo").size()) + ", slices " +
               std::to_string(Puts().size()) + ", file informations " +
               std::to_string(Bodies("/upload/v3/fileinfo").size()) + "\n";
        return out + CosRunTool("grep -rIhE ' (ERR|WARN):' " + dir_.Sub("work") + " | tail -40").out;
    }

    CosTestDir dir_;
    std::unique_ptr<TrasServices> svc_;
    std::string jpeg_, base_;
};

TEST_F(CbrdCloudTool, TwoAlarmEventsUploaded) {
    auto tool = Start();
    RecordAlarms(*tool, 2);
    std::map<std::string, std::pair<std::string, int>> records;
    ASSERT_TRUE(CbrdWaitFor([&] { ClockOn(*tool);
                              return AllDone(records = Records(*tool), 2) &&
                                     Bodies("/update/v3/eventinfo").size() == 2 && SlicesSettled(); }, kLongMs))
        << Stalled(records);
    // The store's own view: start and stop of each alarm recording.
    const std::string sel = Cmd(*tool, "select 0 2");
    ASSERT_EQ(CbrdJsonItems(sel), 2);
    tool->WriteLine("quit");
    ASSERT_TRUE(tool->Close());
    EXPECT_EQ(tool->ExitCode(), 0);

    const auto ups = Bodies("/upload/v3/eventinfo");
    const auto upd = Bodies("/update/v3/eventinfo");
    ASSERT_EQ(ups.size(), 2u);
    ASSERT_EQ(upd.size(), 2u);
    // Each event's upload precedes its update in the HTTP service's log.
    std::vector<std::string> order;
    for (const std::string &l : svc_->HttpLog())
        if (l.find("\"body\"") != std::string::npos && l.find("/v3/eventinfo") != std::string::npos)
            order.push_back(CbrdJq(l, "[(.path | test(\"update\")), (.body | fromjson | .eid)]"));
    ASSERT_EQ(order.size(), 4u);
    for (int i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        const std::string eid = CbrdJq(ups[i], ".eid");
        EXPECT_EQ(CbrdJq(ups[i], "keys_unsorted"),
                  "[\"eid\",\"cid\",\"service\",\"create_time\",\"type\",\"store_type\",\"status\",\"time_lapse\","
                  "\"extension_uri\",\"extension\"]");
        EXPECT_EQ(CbrdJq(ups[i], "[.cid, .service, .type, .status, .time_lapse, .extension.camid]"),
                  "[4242,0,2,0,0,0]");
        EXPECT_EQ(CbrdJq(upd[i], "keys_unsorted"), "[\"eid\",\"cid\",\"service\",\"status\",\"time_lapse\",\"size\"]");
        EXPECT_EQ(CbrdJq(upd[i], ".eid"), eid);
        EXPECT_EQ(CbrdJq(upd[i], ".status"), "1");
        const auto upAt = std::find(order.begin(), order.end(), "[false," + eid + "]");
        const auto updAt = std::find(order.begin(), order.end(), "[true," + eid + "]");
        EXPECT_TRUE(upAt < updAt) << eid;
        // The size is whole slices: those whose event list names the eid.
        size_t slices = 0;
        CheckEventSlices(eid.substr(1, eid.size() - 2), &slices);
        EXPECT_EQ(std::stoull(CbrdJq(upd[i], ".size")), slices * kSlice);
        // Recorded duration within a second of the store's closed record.
        const double stored = std::stod(CbrdJq(sel, ".items[" + std::to_string(i) + "].recorded_ms")) / 1000.0;
        const int lapse = std::stoi(CbrdJq(upd[i], ".time_lapse"));
        EXPECT_LE(std::abs(lapse - stored), 1.0) << lapse << " vs " << stored;
        // The icon: a stored .jpg body named by the upload's extension URI.
        std::string uri = CbrdJq(ups[i], ".extension_uri");
        uri = uri.substr(1, uri.size() - 2);
        bool found = false;
        for (const std::string &put : Puts()) {
            if (CbrdJq(put, ".path | split(\"?\")[0]") != "\"" + uri + "\"") continue;
            found = true;
            const std::string stored = StoredPath(put);
            EXPECT_EQ(CosRunTool("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + stored).out,
                      "mjpeg");
            const CosToolResult dec = CosRunTool("ffmpeg -nostdin -v error -i " + stored + " -f null -",
                                                 {.withErr = true});
            EXPECT_EQ(dec.status, 0);
            EXPECT_EQ(dec.out, "");
        }
        EXPECT_TRUE(found) << uri;
    }
    // Every slice PUT is one whole slice and named by a file information
    // whose event list holds one of the two eids.
    std::set<std::string> named;
    for (const std::string &info : Bodies("/upload/v3/fileinfo")) {
        const std::string eids = CbrdJq(info, "[.event_list[].eid]");
        EXPECT_TRUE(eids.find(CbrdJq(ups[0], ".eid")) != std::string::npos ||
                    eids.find(CbrdJq(ups[1], ".eid")) != std::string::npos)
            << info;
        named.insert(CbrdJq(info, ".name"));
    }
    size_t slicePuts = 0;
    for (const std::string &put : Puts()) {
        if (put.find(".jpg") != std::string::npos) continue;
        ++slicePuts;
        EXPECT_EQ(CbrdJq(put, "[.len, .complete]"), "[1228800,true]");
        EXPECT_TRUE(named.count(CbrdJq(put, ".path | split(\"?\")[0]"))) << put;
    }
    EXPECT_EQ(slicePuts, named.size());
    EXPECT_EQ(StateByPython(), "2\n2");
}

// The client refuses the first slice information: the slicer breaks, the
// file node reports that event failed (its cloud event deleted, its record
// done) and goes, and the camera's next event uploads through a new node.
TEST_F(CbrdCloudTool, ARefusedSliceFailsItsEventAndTheNextEventUploads) {
    auto tool = Start(true);
    Cmd(*tool, "refuseslice 1");
    RecordAlarms(*tool, 2);
    std::map<std::string, std::pair<std::string, int>> records;
    ASSERT_TRUE(CbrdWaitFor([&] { ClockOn(*tool);
                              return AllDone(records = Records(*tool), 2) &&
                                     !Bodies("/delete/v3/event").empty() &&
                                     !Bodies("/update/v3/eventinfo").empty(); }, kLongMs))
        << Stalled(records);
    tool->WriteLine("quit");
    ASSERT_TRUE(tool->Close());
    EXPECT_EQ(tool->ExitCode(), 0);
    const auto ups = Bodies("/upload/v3/eventinfo");
    ASSERT_EQ(ups.size(), 2u);
    const std::string failed = CbrdJq(ups[0], ".eid"), next = CbrdJq(ups[1], ".eid");
    const auto dels = Bodies("/delete/v3/event");
    ASSERT_EQ(dels.size(), 1u);
    EXPECT_EQ(CbrdJq(dels[0], "[.event_list[].eid]"), "[" + failed + "]");
    const auto upd = Bodies("/update/v3/eventinfo");
    ASSERT_EQ(upd.size(), 1u);
    EXPECT_EQ(CbrdJq(upd[0], "[.eid, .status]"), "[" + next + ",1]");
    size_t slices = 0;
    CheckEventSlices(next.substr(1, next.size() - 2), &slices);
    EXPECT_EQ(std::stoull(CbrdJq(upd[0], ".size")), slices * kSlice);
    const std::string log = CosRunTool("cat " + base_ + "/log/*.log").out;
    EXPECT_NE(log.find("CBRD[Cloud] upload failed,cam:0,eid:" + failed.substr(1, failed.size() - 2)),
              std::string::npos);
}

// SIGKILL after a seeded number of slice PUTs of the event, then a restart
// on the same base: the repair deletes the old cloud event and uploads it
// again under a new eid; in the end the event has exactly one update.
TEST_F(CbrdCloudTool, KilledMidUploadResumesAtNextStart) {
    const char *env = std::getenv("CBRD_CLOUD_KILL_ROUNDS");
    const int rounds = env != nullptr ? std::max(1, std::atoi(env)) : 1;
    const uint32_t seed = static_cast<uint32_t>(std::random_device{}());
    std::mt19937 rng(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
    int64_t clock = 1717408800 + 600;  // each restart reads a later clock on the same day
    std::set<std::string> oldEids;
    for (int round = 0; round < rounds; ++round) {
        SCOPED_TRACE(round);
        auto tool = Start();
        if (round == 0) {
            // Noise makes large frames: about a dozen slices to kill within.
            const std::string noisy = dir_.Sub("noisy.h264");
            ASSERT_EQ(CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc2=size=640x480:rate=25 -vf noise=alls=6:allf=t "
                                 "-frames:v 250 -c:v libx264 -preset ultrafast -profile:v baseline -pix_fmt yuv420p "
                                 "-g 25 -bf 0 -f h264 " + noisy, {.withErr = true}).out, "");
            RecordAlarms(*tool, 1, noisy);
        } else {
            Cmd(*tool, "clock " + std::to_string(clock += 300));
        }
        const size_t before = Puts().size();
        const size_t killAt = before + 1 + rng() % 6;  // a PUT of the event, mid-upload
        ASSERT_TRUE(CbrdWaitFor([&] { ClockOn(*tool);
                                  return Puts().size() >= killAt || AllDone(Records(*tool), 1); }, kLongMs));
        // The record being uploaded carries the eid that will be given up.
        const auto recs = Records(*tool);
        ASSERT_EQ(recs.size(), 1u);
        if (recs.begin()->second.second == 2) continue;  // the whole upload fit before the kill
        ASSERT_EQ(kill(tool->Pid(), SIGKILL), 0);
        tool->Close();
        // The record may have been marked done between the look and the kill.
        if (StateByPython() != "2") oldEids.insert(recs.begin()->second.first);
    }
    const size_t putsFrom = Puts().size(), infosFrom = Bodies("/upload/v3/fileinfo").size();
    auto tool = Start();
    Cmd(*tool, "clock " + std::to_string(clock + 300));
    std::map<std::string, std::pair<std::string, int>> records;
    ASSERT_TRUE(CbrdWaitFor([&] { ClockOn(*tool);
                              return AllDone(records = Records(*tool), 1) &&
                                     !Bodies("/update/v3/eventinfo").empty() &&
                                     (oldEids.empty() || SlicesSettled(putsFrom, infosFrom)); },
                        kLongMs));
    tool->WriteLine("quit");
    ASSERT_TRUE(tool->Close());
    const std::string log = CosRunTool("cat " + base_ + "/log/*.log").out;
    // A round whose upload finished before its kill point leaves nothing to repair.
    EXPECT_EQ(log.find("CBRD[Cloud] repair interrupted upload") != std::string::npos, !oldEids.empty());

    const std::string finalEid = records.begin()->second.first;
    EXPECT_FALSE(oldEids.count(finalEid));
    // Each old eid deleted; the final one updated once. A kill after a
    // task's update was posted but before its record was marked done leaves
    // an update under an old eid: that cloud event is deleted by the repair,
    // so every event keeps exactly one completed cloud event.
    for (const std::string &old : oldEids) {
        SCOPED_TRACE(old);
        ASSERT_TRUE(CbrdWaitFor([&] {
            for (const std::string &b : Bodies("/delete/v3/event"))
                if (b.find("\"" + old + "\"") != std::string::npos) return true;
            return false;
        }, 30000));
    }
    std::map<std::string, int> updates;
    for (const std::string &b : Bodies("/update/v3/eventinfo")) {
        std::string eid = CbrdJq(b, ".eid");
        eid = eid.substr(1, eid.size() - 2);
        if (!oldEids.count(eid)) updates[eid]++;
    }
    EXPECT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[finalEid], 1);
    size_t slices = 0;
    CheckEventSlices(finalEid, &slices);
    EXPECT_EQ(StateByPython(), "2");
}

// The uploaded event played by the SDK's viewer (cloud version 'b') from
// the same services, frame for frame.
TEST_F(CbrdCloudTool, UploadedEventPlaysBackFrameForFrame) {
    auto tool = Start();
    RecordAlarms(*tool, 1);
    std::map<std::string, std::pair<std::string, int>> records;
    ASSERT_TRUE(CbrdWaitFor([&] { ClockOn(*tool);
                              return AllDone(records = Records(*tool), 1) &&
                                     Bodies("/update/v3/eventinfo").size() == 1 && SlicesSettled(); }, kLongMs));
    tool->WriteLine("quit");
    ASSERT_TRUE(tool->Close());
    // One event alone: each slice's media, from its start to its index, is
    // the event's, as the viewer reads the positions.
    const std::vector<std::string> infos = Bodies("/upload/v3/fileinfo");
    for (const std::string &info : infos) {
        EXPECT_EQ(CbrdJq(info, "[.event_list[].start_position]"), "[0]") << info;
        const std::string end = CbrdJq(info, ".event_list[0].end_position");
        EXPECT_TRUE(end == "0" || end == CbrdJq(info, ".extension.indexpos")) << info;
    }
    const std::string up = Bodies("/upload/v3/eventinfo").at(0), created = CbrdJq(up, ".create_time");
    ASSERT_EQ(created.size(), 16u) << created;
    CbrdExpectPlaysBack(*svc_, kKey, dir_, infos, kSlice, CbrdJq(up, ".cid"), records.begin()->second.first,
                        created.substr(1, 8));
}

}  // namespace
