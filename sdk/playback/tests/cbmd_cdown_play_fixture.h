// Cloud playback over the local test services: the test servers' generator
// cuts an ffmpeg-made clip into slices under the storage service's folder,
// the HTTP service answers the event details from them, and a play task
// downloads them into the play caches of one player handle, whose readers
// the test drains. The task's two steps run on the test's thread (Pass) or
// on threads of the test (the concurrency test).
#pragma once

#include <algorithm>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "cbmd_cdown_int.h"
#include "cbmd_cdown_meta_fixture.h"
#include "cbmd_player_int.h"
#include "itrd_json.h"
#include "medt_playcache.h"
#include "medt_types.h"
#include "cos_test_file.h"

namespace cdown_play {

using Bytes = std::vector<uint8_t>;
// The player handle given to Cbmd_CDown_PlayStart by Play, and used again by Drain to open read
// handles on that player's caches, so the two calls must use the same value.
inline constexpr uint32_t kPlayer = 0x5EED0101;

// One status report from a play task's callback, as its status and code; it compares field by
// field, so tests can search for an exact pair.
struct Report {
    uint32_t st, code;
    bool operator==(const Report &) const = default;
};

// Every report the play tasks hand to the callback, kept in the order they arrive, for the whole
// process; the mutex is needed because in the concurrency test the callback runs on the block and
// player threads while the test's thread reads the list.
struct Reports {
    std::mutex mu;
    std::vector<Report> v;
    // A function-local static is built once, on first use, and C++ makes that construction
    // thread-safe.
    static Reports &Get() {
        static Reports r;
        return r;
    }
    // Matches the callback that Play passes to Cbmd_CDown_PlayStart; the first two arguments are
    // ignored, and only status and code are appended, so tests can check the first and last
    // reports.
    static void On(uint64_t, uint32_t, uint32_t st, uint32_t code) {
        std::lock_guard<std::mutex> lock(Get().mu);
        Get().v.push_back({st, code});
    }
    bool Has(Report r) {
        std::lock_guard<std::mutex> lock(mu);
        return std::find(v.begin(), v.end(), r) != v.end();
    }
    // Returns a copy taken under the lock, so the caller can index it while more reports keep
    // arriving.
    std::vector<Report> All() {
        std::lock_guard<std::mutex> lock(mu);
        return v;
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mu);
        v.clear();
    }
};

// Per-slice values read from the generator's event.json and written back into the details reply's
// "extension"; indexpos and indexsize locate the slice's index inside its file (the seek test asks
// for bytes indexpos to indexpos+indexsize-1).
struct SliceInfo {
    uint32_t indexpos = 0, indexsize = 0, starttime = 0, startstamp = 0, endtime = 0, endstamp = 0;
};

// One video frame: for the source frames, key is the flag from event.video.txt; for frames in
// got_, it holds the frame type read from the play cache.
struct SrcFrame {
    uint32_t len = 0, key = 0, sec = 0, ms = 0;
    Bytes data;
};

// The generated event, made once for the suite.
struct Event {
    // The generator's output folder, holding event.json, event.video with its .txt list, and the
    // slice files event_1, event_2, and so on.
    std::string dir;
    std::string details;  // the event-details reply
    std::vector<SliceInfo> slices;
    std::vector<SrcFrame> video;
};

inline std::string ReadAll(const std::string &p) {
    return CosReadFile(p);
}

// Reads a big-endian 32-bit value; for example, the bytes 00 00 04 01 give 1025, which is the
// count the oversized-index test writes.
inline uint32_t Be32(const uint8_t *p) {
    return static_cast<uint32_t>(p[0]) << 24 | static_cast<uint32_t>(p[1]) << 16 | static_cast<uint32_t>(p[2]) << 8 | p[3];
}

class CDownPlay : public cdown_meta::CDownMeta {
protected:
    // Builds the event once for the suite. An ASSERT failing here only returns from this function,
    // which leaves ev_ with no slices; StartPlay then stops every test by asserting that slices
    // are not empty.
    static void SetUpTestSuite() {
        tmp_ = new CosTestDir;
        ev_ = new Event;
        const std::string clip = tmp_->Sub("clip.mp4");
        // Three 512 KiB slices, a key frame every 25 frames.
        const CosToolResult made = CosRunTool(
            "ffmpeg -v error -y -f lavfi -i testsrc2=d=8:s=320x240:r=25 -f lavfi -i sine=d=8:r=16000 "
            "-c:v libx264 -preset veryfast -b:v 1500k -pix_fmt yuv420p -g 25 -c:a aac -shortest " + clip + " 2>&1");
        // The tool's stderr is merged into out, so a failure shows ffmpeg's messages.
        ASSERT_EQ(0, made.status) << made.out;
        ev_->dir = tmp_->Sub("gen");
        const CosToolResult r = CosRunTool("python3 " CLOUD_SLICE_GEN " --clip " + clip + " --out " + ev_->dir + " 2>&1");
        ASSERT_EQ(0, r.status) << r.out;
        // The parsed tree is owned here and freed once the slices are read, before the frames are
        // loaded.
        ITRD_JSON *j = iTrd_Json_Parse(ReadAll(ev_->dir + "/event.json").c_str());
        ASSERT_NE(nullptr, j);
        // Reads an integer field starting from 0 and casts it to unsigned, so a negative value
        // would wrap.
        auto num = [](ITRD_JSON *o, const char *k) {
            int32_t v = 0;
            iTrd_Json_GetInt(iTrd_Json_GetObjectItem(o, k), &v);
            return static_cast<uint32_t>(v);
        };
        ITRD_JSON *arr = iTrd_Json_GetObjectItem(j, "slices");
        std::string files;
        // Slice i becomes file_list entry i+1, with fid "fid_ev_<i+1>" and url name
        // "/data/event_<i+1>"; for example, the second slice gives index 2, fid_ev_2 and
        // /data/event_2. The fid names the flag file in FlagFile, and the url name is where
        // StartPlay copies the slice, so all three must stay in step; the top-level media fields
        // are repeated in every entry.
        for (uint32_t i = 0; i < iTrd_Json_GetArraySize(arr); ++i) {
            ITRD_JSON *s = iTrd_Json_GetArrayItem(arr, static_cast<int32_t>(i));
            SliceInfo si{num(s, "indexpos"), num(s, "indexsize"), num(s, "starttime"),
                         num(s, "startstamp"), num(s, "endtime"), num(s, "endstamp")};
            ev_->slices.push_back(si);
            const std::string n = std::to_string(i + 1);
            // A comma goes before every entry except the first, so the entries join into a valid
            // JSON array.
            files += std::string(i == 0 ? "" : ",") + R"({"index":)" + n + R"(,"store_type":1,"start_position":0,)" +
                     R"("end_position":0,"fid":"fid_ev_)" + n + R"(","extension":{"indexpos":)" +
                     std::to_string(si.indexpos) + R"(,"indexsize":)" + std::to_string(si.indexsize) +
                     R"(,"starttime":)" + std::to_string(si.starttime) + R"(,"startstamp":)" +
                     std::to_string(si.startstamp) + R"(,"endtime":)" + std::to_string(si.endtime) +
                     R"(,"endstamp":)" + std::to_string(si.endstamp) + R"(,"video_type":)" +
                     std::to_string(num(j, "video_type")) + R"(,"video_width":)" +
                     std::to_string(num(j, "video_width")) + R"(,"video_height":)" +
                     std::to_string(num(j, "video_height")) + R"(,"audio_type":)" +
                     std::to_string(num(j, "audio_type")) + R"(,"sample_rate":)" +
                     std::to_string(num(j, "sample_rate")) + R"(,"channel":)" + std::to_string(num(j, "channel")) +
                     R"(,"audio_depth":)" + std::to_string(num(j, "audio_depth")) +
                     R"(},"url":{"Host":"localhost","name":"/data/event_)" + n +
                     R"(","headers":"X-Token: tok\r\n"}})";
        }
        iTrd_Json_Delete(j);
        // StartPlay appends its moreDetails text right after this object inside the "details" map,
        // so that text must begin with a comma and a key.
        ev_->details = R"({"status":0,"eid_status":1,"file_list":[)" + files + "]}";
        const std::string all = ReadAll(ev_->dir + "/event.video");
        // Each line of the .txt gives one frame's len, key, sec and ms; the frames lie back to
        // back in event.video, so at adds up the lengths. For example, lengths 100 and then 40 put
        // the second frame at bytes 100 to 139.
        std::ifstream in(ev_->dir + "/event.video.txt");
        size_t at = 0;
        // f is reused for each line, and assign replaces its data each time; the loop ends at the
        // first line that fails to parse.
        for (SrcFrame f; in >> f.len >> f.key >> f.sec >> f.ms;) {
            f.data.assign(all.begin() + static_cast<long>(at), all.begin() + static_cast<long>(at + f.len));
            at += f.len;
            ev_->video.push_back(f);
        }
    }
    static void TearDownTestSuite() {
        delete ev_;
        delete tmp_;
        ev_ = nullptr;
        tmp_ = nullptr;
    }

    // The services with the event "ev" (and the details given besides),
    // the play caches and the play tasks.
    // events: the "cloud"."events" of the HTTP service's script.
    void StartPlay(const std::string &moreDetails = "", const std::string &upScript = "",
                   const std::string &events = "{}") {
        ASSERT_NE(nullptr, ev_);
        ASSERT_FALSE(ev_->slices.empty());
        // The script becomes {"cloud":{"events":events,"details":{"ev":details + moreDetails}}};
        // for example, a moreDetails of ,"gone":{"status":102} adds a second event named "gone".
        Start(R"({"cloud":{"events":)" + events + R"(,"details":{"ev":)" + ev_->details + moreDetails + "}}}", upScript);
        // Copies the slice files into the data folder that the url names point at; the glob
        // event_[0-9]* takes event_1, event_2 and so on, but not event.json or event.video.
        CDownSh("mkdir -p '" + Serve() + "/data' && cp '" + ev_->dir + "'/event_[0-9]* '" + Serve() + "/data/'");
        // Both play caches are set up before the play module, and TearDown destroys them in the
        // reverse order.
        ASSERT_EQ(0u, Medt_VideoPlayCache_Init());
        ASSERT_EQ(0u, Medt_AudioPlayCache_Init());
        ASSERT_EQ(0u, Cbmd_CDown_PlayInit());
        // The reports live for the whole process, so reports left over from an earlier test are
        // dropped here.
        Reports::Get().Clear();
        // Lets TearDown skip the play teardown for tests that never reached this point.
        started_ = true;
    }
    // Read handles are closed before the play module and the caches they read from are destroyed.
    void TearDown() override {
        if (started_) {
            CloseReaders();
            Cbmd_CDown_PlayDestory();
            Medt_VideoPlayCache_Destroyed();
            Medt_AudioPlayCache_Destroyed();
        }
        CDownMeta::TearDown();
    }
    void CloseReaders() {
        if (rv_ != nullptr) Medt_VPlay_DeleteReadHandle(rv_);
        if (ra_ != nullptr) Medt_APlay_DeleteReadHandle(ra_);
        rv_ = ra_ = nullptr;
    }
    // Returns the task id, or 0 when the start is refused, as for an event id like "../x".
    uint32_t Play(const char *eid = "ev", const std::string &day = "20231114") {
        return Cbmd_CDown_PlayStart(eid, cdown_meta::kPeer, kPlayer, day.c_str(), 2, &Reports::On);
    }
    // Both steps once; the readers drained.
    void Pass() {
        // The block step runs first, and then the non-blocking step with the current tick.
        Cbmd_CDown_PlayBlockProcess();
        Cbmd_CDown_PlayUnBlockProcess(Cos_GetTickCount());
        Drain();
    }
    // The read handles are opened only after a {2,0} report. Each call reads at most 64 video and
    // 64 audio frames, stopping at a negative return or a zero length; video frames are copied
    // into got_, while audio frames are only counted.
    void Drain() {
        if (rv_ == nullptr && Reports::Get().Has({2, 0})) {
            rv_ = Medt_VPlay_CreatReadHandle(MEDT_PLAY_OWNER_PLAYER, kPlayer);
            ra_ = Medt_APlay_CreatReadHandle(MEDT_PLAY_OWNER_PLAYER, kPlayer);
        }
        for (int k = 0; rv_ != nullptr && k < 64; ++k) {
            uint8_t *f = nullptr;
            uint32_t len = 0, sec = 0, ms = 0, type = 0, fill = 0, err = 0;
            if (Medt_VPlay_ReadFrame(rv_, &f, &len, &sec, &ms, &type, &fill, &err) < 0 || len == 0) break;
            // The frame type goes into the key field, so tests compare it only as nonzero or zero.
            got_.push_back({len, type, sec, ms, Bytes(f, f + len)});
        }
        for (int k = 0; ra_ != nullptr && k < 64; ++k) {
            uint8_t *f = nullptr;
            uint32_t len = 0, sec = 0, ms = 0, fill = 0, err = 0;
            if (Medt_APlay_ReadFrame(ra_, &f, &len, &sec, &ms, &fill, &err) < 0 || len == 0) break;
            ++audio_;
        }
    }
    // Drives until the report came (60 s at most); false on a timeout.
    bool Until(Report r, int ms = 60000) {
        const uint32_t end = Cos_GetTickCount() + static_cast<uint32_t>(ms);
        // The signed difference keeps the loop correct when the tick counter wraps: with end = 10
        // after the wrap and a tick of 0xFFFFFFF0, the difference is 26, so the loop goes on.
        while (static_cast<int32_t>(end - Cos_GetTickCount()) > 0) {
            Pass();
            if (Reports::Get().Has(r)) return true;
            Cos_Sleep(1);
        }
        return false;
    }
    // Drives a stopped task until it is freed.
    void StopAndSettle(uint32_t id) {
        // The task is freed only while the steps run, so Pass is driven up to 5000 times until
        // PlayCheck stops returning 0; each pass also drains the readers.
        EXPECT_EQ(0u, Cbmd_CDown_PlayStop(id));
        for (int i = 0; i < 5000 && Cbmd_CDown_PlayCheck(id) == 0; ++i) Pass();
        EXPECT_EQ(1u, Cbmd_CDown_PlayCheck(id));
    }
    // The lines of UpLog that contain "GET", in the order the storage service logged them; the
    // seek test takes back() as the newest request.
    std::vector<std::string> Gets() { return UpLog("\"GET\""); }
    // Flag file of slice n in the block cache: <cache>/cloud_vb/<peer>/data_vb/fid_ev_<n>.flag,
    // using the fid written into the details reply.
    std::string FlagFile(int n) {
        return CDownCache() + "/cloud_vb/" + std::to_string(cdown_meta::kPeer) + "/data_vb/fid_ev_" +
               std::to_string(n) + ".flag";
    }

    // Shared by every test in the suite; created in SetUpTestSuite and deleted in
    // TearDownTestSuite.
    static CosTestDir *tmp_;
    static Event *ev_;
    bool started_ = false;
    // Read handles on the player's caches; they stay null until Drain opens them, and CloseReaders
    // sets them back to null.
    stru_MEDT_PLAY_READ_HANDLE *rv_ = nullptr;
    stru_MEDT_PLAY_READ_HANDLE *ra_ = nullptr;
    // The video frames read so far, in the order they were read.
    std::vector<SrcFrame> got_;
    uint32_t audio_ = 0;
};

// Inline variables (C++17) define the static members in the header without breaking the
// one-definition rule.
inline CosTestDir *CDownPlay::tmp_ = nullptr;
inline Event *CDownPlay::ev_ = nullptr;

}  // namespace cdown_play
