// cbrd_tool as the streamer (the transport with tras_tool's settings flags
// and the peer command module) and tras_tool as the viewer, two processes
// through the local test services over loopback. The viewer sends a record
// list request on the command channel; the reply it receives (its "event"
// recv line) is the recording module's list, which jq accepts, with the
// alarm recording an earlier run of the tool made; a request for camera -1
// gets the list of both cameras merged.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "cbrd_tool_util.h"
#include "cos_test_file.h"
#include "medt_test_util.h"
#include "merd_test_util.h"
#include "tras_child.h"
#include "tras_services.h"
#include "tras_tool_pair.h"
#include "tras_tool_proc.h"

namespace {

constexpr int kWaitMs = 20000;  // a sanitizer build on a busy machine

// cbrd_tool as a child: a command and its answer, the other lines kept.
class CbrdProc {
public:
    explicit CbrdProc(std::vector<std::string> args) : child_(WithPath(std::move(args)), false) {}
    std::string Cmd(const std::string &line) {
        child_.WriteLine(line);
        return WaitLine("\"cmd\":\"" + line.substr(0, line.find(' ')) + "\"", kWaitMs, seen_.size());
    }
    std::string WaitLine(const std::string &text, int ms = kWaitMs, size_t from = 0) {
        for (size_t i = from; i < seen_.size(); ++i) {
            if (seen_[i].find(text) != std::string::npos) return seen_[i];
        }
        std::string out;
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < end && child_.ReadLine(out, ms)) {
            seen_.push_back(out);
            if (out.find(text) != std::string::npos) return out;
        }
        return "";
    }
    bool Close() {
        for (int i = 0; i < 4; ++i) {
            if (child_.Close()) return true;
        }
        return false;
    }
    int ExitCode() const { return child_.ExitCode(); }

private:
    static std::vector<std::string> WithPath(std::vector<std::string> args) {
        args.insert(args.begin(), CBRD_TOOL_PATH);
        return args;
    }
    TrasChild child_;
    std::vector<std::string> seen_;
};

std::string Hex(const std::string &bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += kDigits[c >> 4];
        out += kDigits[c & 15];
    }
    return out;
}

std::string Unhex(const std::string &hex) {
    std::string out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

TEST(CbrdStreamer, ViewerListRequestAnsweredOverTheTunnel) {
    setenv("TZ", "UTC", 1);  // the tools and the reply's local times
    tzset();
    CosTestDir dir;
    const std::string base = dir.Sub("base");
    // One alarm recording on each of two cameras (2024-06-03, the manual clock).
    CbrdToolRun rec = CbrdTool(dir, base, "--manual 1 --cams 2",
                               {"feed " + MedtH264File(640, 480, 250) + " " + MerdAacFile(), "alarmflags 1 0",
                                "alarm 0", "alarm 1", "run 40000", "pass 5", "run 2000", "pass 5", "select 0 2",
                                "select 1 2"});
    ASSERT_EQ(rec.status, 0);
    ASSERT_GE(rec.answers.size(), 2u);
    const std::string &cam0 = rec.answers[rec.answers.size() - 2];
    ASSERT_EQ(CbrdJsonItems(cam0), 1) << cam0;
    ASSERT_EQ(CbrdJsonItems(rec.answers.back()), 1) << rec.answers.back();
    const std::string name = CbrdJsonStr(cam0, "name", 0);
    const std::string name1 = CbrdJsonStr(rec.answers.back(), "name", 0);

    TrasServices svc("k", dir.path());
    ASSERT_NE(0, svc.p2pPort);
    const std::string comm = "127.0.0.1:" + std::to_string(svc.p2pPort);
    CbrdProc streamer({"--work", dir.Sub("sw"), "--cache", base, "--cams", "2", "--role", "streamer", "--authed", "1",
                       "--comm-addr", comm, "--local-ip", "127.0.0.1"});
    ASSERT_NE("", streamer.WaitLine("\"cmd\":\"ready\""));
    const std::string reg = streamer.WaitLine("\"event\":\"regcid\"");
    ASSERT_NE("", reg);
    const std::string s = CbrdJsonStr(reg, "cid");
    ASSERT_NE("", s);

    ToolProc viewer({"--role", "viewer", "--work", dir.Sub("vw"), "--cache", dir.Sub("vc"), "--authed", "1",
                     "--comm-addr", comm});
    const std::string v = TrasStartRegistered(viewer);
    ASSERT_NE("", v);
    // The test server hands a subscriber only the publications it holds.
    auto published = [&] {
        for (const std::string &l : svc.P2pLog()) {
            if (l.find("\"msg\": \"publication\", \"kind\": 2") != std::string::npos &&
                l.find("\"from\": " + s + "}") != std::string::npos)
                return true;
        }
        return false;
    };
    for (int i = 0; i < 400 && !published(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_TRUE(published());
    viewer.Cmd("peerauth " + s);
    ASSERT_EQ("{\"cmd\":\"sub\",\"ret\":0}", viewer.Cmd("sub " + s + " secret 0"));
    ASSERT_TRUE(TrasPollFor(viewer, "tunnel " + s, "\"bestType\":1"));
    // The streamer's side of the tunnel has its best slot too.
    bool slot = false;
    for (int i = 0; i < 400 && !slot; ++i) {
        const int type = CbrdJsonInt(streamer.Cmd("peer " + v), "slot");
        slot = type != 0 && type != 16;
        if (!slot) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(slot);

    // A list request of alarm recordings (type 2), page 1 of 10, with its NUL.
    const std::string req = R"({"t":9,"i":"77","c":{"ci":0,"pi":1,"np":10,"ft":2,)"
                            R"("bt":"2024-06-01 00:00:00","et":"2024-07-01 00:00:00"}})";
    const std::string sent = viewer.Cmd("send cmd " + s + " " + Hex(req + std::string(1, '\0')));
    ASSERT_EQ(0, JsonInt(sent, "ret")) << sent;
    const std::string recv = viewer.WaitLine("{\"event\":\"recv\",\"class\":\"cmd\",\"cid\":\"" + s + "\"", kWaitMs);
    ASSERT_NE("", recv);
    const std::string bytes = Unhex(CbrdJsonStr(recv, "hex"));
    ASSERT_FALSE(bytes.empty());
    EXPECT_EQ('\0', bytes.back()) << "the reply carries its NUL";
    const std::string reply = bytes.substr(0, bytes.find('\0'));

    const std::string file = dir.Sub("reply.json");
    CosWriteFile(file, reply);
    const CosToolResult ok =
        CosRunTool("jq -e '.t == 10 and .i == \"77\" and .c.tc == 1 and (.c.ls | length) == 1 and .c.ls[0].fn == \"" +
                   name + "\" and (.c.ls[0].ct | test(\"^2024-06-03 \"))' " + file);
    EXPECT_EQ(ok.status, 0) << reply;
    const CosToolResult keys = CosRunTool("jq -e -c '[keys_unsorted, (.c | keys_unsorted), (.c.ls[0] | keys_unsorted)]' " + file);
    EXPECT_EQ(keys.status, 0) << reply;
    EXPECT_EQ(keys.out, "[[\"c\",\"t\",\"i\"],[\"tc\",\"ls\"],[\"fn\",\"ia\",\"sz\",\"ct\",\"tr\"]]") << reply;

    // Every camera: -1 and its unsigned form get both recordings.
    for (const char *all : {"-1", "4294967295"}) {
        SCOPED_TRACE(all);
        const std::string id = std::string("78") + (all[0] == '-' ? "1" : "2");
        const std::string every = R"({"t":9,"i":")" + id + R"(","c":{"ci":)" + all +
                                  R"(,"pi":1,"np":10,"ft":2,"bt":"2024-06-01 00:00:00","et":"2024-07-01 00:00:00"}})";
        viewer.Forget();
        ASSERT_EQ(0, JsonInt(viewer.Cmd("send cmd " + s + " " + Hex(every + std::string(1, '\0'))), "ret"));
        const std::string got =
            viewer.WaitLine("{\"event\":\"recv\",\"class\":\"cmd\",\"cid\":\"" + s + "\"", kWaitMs);
        ASSERT_NE("", got);
        const std::string all2 = Unhex(CbrdJsonStr(got, "hex"));
        CosWriteFile(file, all2.substr(0, all2.find('\0')));
        EXPECT_EQ(0, CosRunTool("jq -e '.t == 10 and .i == \"" + id + "\" and .c.tc == 2 and ([.c.ls[].fn] | sort) == " +
                                "([\"" + name + "\", \"" + name1 + "\"] | sort)' " + file)
                         .status)
            << CosReadFile(file);
    }

    EXPECT_TRUE(viewer.Close());
    EXPECT_TRUE(streamer.Close());
    EXPECT_EQ(0, streamer.ExitCode());
}

}  // namespace
