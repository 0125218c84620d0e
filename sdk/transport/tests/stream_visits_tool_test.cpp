// A tras_tool streamer visited by one new viewer process after another
// through the P2P test server: each viewer (fresh folders, so a CID of its
// own) subscribes, brings its tunnel up, watches a live stream until frames
// came and quits. A visit leaves nothing behind in the streamer: after the
// first visits its resident memory stays flat, and its descriptors and
// threads are back to their level once the last viewer has gone.
//
// TRAS_VISITS sets the visits (default 2, the CI form; RSS then compared
// after visit 1 and the last); the long form is 2,000 visits compared after
// visit 100 (TRAS_VISITS_WARM, default a third of the visits up to 100). A
// streamer lets go of a viewer a minute after its visit, so only a long form
// shows its memory level off.
#include <gtest/gtest.h>
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "tras_media_check.h"
#include "tras_services.h"
#include "tras_tool_pair.h"

namespace {

// The address sanitizer holds freed memory back (its quarantine), so a
// sanitized streamer's resident memory says nothing of what a visit left.
#if defined(__SANITIZE_ADDRESS__)
constexpr bool kRssMeans = false;
#else
constexpr bool kRssMeans = true;
#endif

struct Usage {
    long rssKb = 0;
    int fds = 0;
    int threads = 0;
};

int Entries(const std::string &dir) {
    int n = 0;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) n += e->d_name[0] != '.';
        closedir(d);
    }
    return n;
}

Usage UsageOf(pid_t pid) {
    Usage u;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string l; std::getline(status, l);)
        if (l.rfind("VmRSS:", 0) == 0) u.rssKb = std::atol(l.c_str() + 6);
    u.fds = Entries("/proc/" + std::to_string(pid) + "/fd");
    u.threads = Entries("/proc/" + std::to_string(pid) + "/task");
    return u;
}

int EnvInt(const char *name, int fallback) {
    const char *v = std::getenv(name);
    return v != nullptr ? std::max(1, std::atoi(v)) : fallback;
}

TEST(StreamVisitsTool, AVisitLeavesNothingBehindInTheStreamer) {
    const int visits = EnvInt("TRAS_VISITS", 2);
    const int warm = std::min(visits, EnvInt("TRAS_VISITS_WARM", std::clamp(visits / 3, 1, 100)));
    CosTestDir dir;
    std::string h264, aac;
    ASSERT_NO_FATAL_FAILURE(TrasMakeSources(dir, 4, &h264, &aac));
    TrasServices svc("k", dir.path());
    ASSERT_NE(0, svc.p2pPort);
    const std::string comm = "127.0.0.1:" + std::to_string(svc.p2pPort);
    ToolProc streamer({"--role", "streamer", "--work", dir.Sub("sw"), "--cache", dir.Sub("sc"), "--authed", "1",
                       "--comm-addr", comm});
    const std::string s = TrasStartRegistered(streamer);
    ASSERT_NE("", s);
    ASSERT_EQ(0, JsonInt(streamer.Cmd("feed " + h264 + " " + aac), "ret"));

    const Usage idle = UsageOf(streamer.Pid());
    Usage atWarm{};
    for (int i = 1; i <= visits; ++i) {
        SCOPED_TRACE(i);
        const std::string vdir = dir.Sub("v" + std::to_string(i));
        {
            ToolProc viewer({"--role", "viewer", "--work", vdir + "w", "--cache", vdir + "c", "--authed", "1",
                             "--comm-addr", comm});
            const std::string v = TrasStartRegistered(viewer);
            ASSERT_NE("", v);
            viewer.Cmd("peerauth " + s);
            ASSERT_EQ("{\"cmd\":\"sub\",\"ret\":0}", viewer.Cmd("sub " + s + " secret 0"));
            ASSERT_TRUE(TrasPollFor(viewer, "tunnel " + s, "\"bestType\":1"));
            const std::string live = viewer.Cmd("live " + s + " 0 0 0");
            ASSERT_EQ(0, JsonInt(live, "ret"));
            const std::string vch = std::to_string(JsonInt(live, "channel"));
            const std::string req = streamer.WaitLine("{\"event\":\"stream\",\"cid\":\"" + v + "\"", 10000);
            ASSERT_NE("", req);
            ASSERT_EQ(0, JsonInt(streamer.Cmd("accept " + v + " " + std::to_string(JsonInt(req, "channel")) + " 1"),
                                 "ret"));
            ASSERT_TRUE(viewer.WaitFor(TrasStreamState(s, vch, 2, 0), 10000));
            // Frames came: the viewer writes them out.
            ASSERT_EQ(0, JsonInt(viewer.Cmd("out " + vdir + "c"), "ret"));
            const std::string file = vdir + "c/" + vch + ".h264";
            for (int k = 0; k < 400 && TrasVideoFrames(file) < 5; ++k)
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            viewer.Cmd("destroy");
            EXPECT_TRUE(viewer.Close());
            // After the last visit the streamer has seen the viewer go: its
            // channels ended (its tunnel waits 10 s for the viewer to come
            // back before it closes them).
            bool ended = i != visits;
            for (int k = 0; k < 600 && !ended; ++k) {
                const std::string ch = streamer.Cmd("channels " + v);
                ended = ch.find("\"channels\":[]") != std::string::npos || JsonInt(ch, "ret") == 1;
                if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            ASSERT_TRUE(ended);
        }
        streamer.Forget();
        const Usage u = UsageOf(streamer.Pid());
        if (i == warm) atWarm = u;
        if (i == warm || i == visits || i % 100 == 0 || std::getenv("TRAS_VISITS_EVERY") != nullptr)
            std::printf("visit %d: rss %ld kB, fds %d, threads %d\n", i, u.rssKb, u.fds, u.threads);
        if (i == visits) {
            if (kRssMeans)
                EXPECT_LE(u.rssKb, atWarm.rssKb + 1024) << "after visit " << warm << ": " << atWarm.rssKb << " kB";
            EXPECT_EQ(u.fds, idle.fds);
            EXPECT_EQ(u.threads, idle.threads);
        }
    }
    streamer.Cmd("destroy");
    EXPECT_TRUE(streamer.Close());
}

}  // namespace
