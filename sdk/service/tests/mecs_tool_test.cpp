// mecs_tool end to end over the real HTTP client and TLS connections,
// against the local HTTP test service's cloud API and the TLS upload server
// (run_local_services.py): the secret and prefetch posts with their bodies'
// keys and JSON types, events and URIs handed out, two slices uploaded as
// byte-exact PUTs whose stored bodies are the data plus zero filler, their
// slice information posts, and a run without the test CA that sends no body
// byte. No token text reaches the run logs.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "cos_run_tool.h"
#include "cos_test_dir.h"
#include "itrd_json.h"
#include "tras_services.h"

namespace {

constexpr const char *kKey = "cloudkey77";
constexpr uint32_t kSlice = 1048576;

// One mecs_tool run: the commands, then its answer lines.
std::vector<std::string> RunTool(const CosTestDir &dir, const TrasServices &svc, const std::string &script,
                                 bool withCa = true, double *seconds = nullptr) {
    std::ofstream(dir.Sub("cmds.txt")) << script;
    std::string cmd = std::string(MECS_TOOL_PATH) + " --work " + dir.Sub("w") + " --cache " + dir.Sub("c") +
                      " --cloud-addr http://127.0.0.1:" + std::to_string(svc.httpPort) +
                      "/cloud --user alice --pwd pw1 --body-key " + kKey + " --timeout 5";
    if (withCa) cmd += " --ca-file " + svc.caFile;
    const auto t0 = std::chrono::steady_clock::now();
    const CosToolResult r = CosRunTool(cmd + " < " + dir.Sub("cmds.txt"), {.raw = true});
    if (seconds != nullptr) *seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    std::vector<std::string> lines;
    size_t at = 0;
    for (size_t nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1) lines.push_back(r.out.substr(at, nl - at));
    return lines;
}

std::string Jq(const std::string &json, const std::string &filter) {
    return CosRunTool("printf '%s' '" + json + "' | jq -c '" + filter + "'").out;
}

// The request log lines of that path's end.
std::vector<std::string> Posts(const TrasServices &svc, const std::string &suffix) {
    std::vector<std::string> out;
    for (const std::string &l : svc.HttpLog()) {
        if (l.find("\"method\": \"POST\"") == std::string::npos) continue;
        const std::string path = Jq(l, ".path");
        if (path.size() >= suffix.size() + 2 && path.compare(path.size() - suffix.size() - 1, suffix.size(), suffix) == 0) {
            out.push_back(Jq(l, ".body | fromjson"));
        }
    }
    return out;
}

std::string Md5(const std::string &text) {
    return CosRunTool("printf '%s' '" + text + "' | md5sum | cut -c1-32").out;
}

bool RunLogHas(const CosTestDir &dir, const std::string &text) {
    return CosRunTool("grep -rqF '" + text + "' " + dir.Sub("c")).status == 0;
}

class MecsTool : public ::testing::Test {
protected:
    // The HTTP service's script (none: it plays a working cloud).
    explicit MecsTool(const std::string &script = "") : script_(ScriptFile(script)) {}
    std::string ScriptFile(const std::string &script) {
        if (script.empty()) return script;
        std::ofstream(dir_.Sub("script.json")) << script;
        return dir_.Sub("script.json");
    }
    CosTestDir dir_;
    std::string script_;
    TrasServices svc_{kKey, dir_.path(), script_, dir_.Sub("up")};
};

// The event prefetch is read and never answered.
class MecsToolHeld : public MecsTool {
protected:
    MecsToolHeld() : MecsTool(R"({"routes": {"/cloud/upload/v3/eventid": {"silent": true}}})") {}
};

// Destroy cancels the held prefetch: the run ends long before the post's
// 30 s timeout would.
TEST_F(MecsToolHeld, DestroyDoesNotWaitForTheHeldPrefetch) {
    double seconds = 0;
    const auto out = RunTool(dir_, svc_, "start\nalloc event 1\ndestroy\n", true, &seconds);
    ASSERT_EQ(3u, out.size());
    EXPECT_EQ("1", Jq(out[1], ".ret"));  // nothing came
    EXPECT_FALSE(Posts(svc_, "/cloud/upload/v3/eventid").empty());
    EXPECT_LT(seconds, 10.0);
}

TEST_F(MecsTool, SecretEventsAndUris) {
    ASSERT_GT(svc_.httpPort, 0);
    // The first prefetches may take a while on a loaded machine: the allocs wait for them.
    const auto out = RunTool(dir_, svc_, "start\nalloc event 1 20\nalloc uri 0 1 20\ndestroy\n");
    ASSERT_EQ(4u, out.size());
    const auto secret = Posts(svc_, "/cloud/upload/v3/updateHash");
    ASSERT_EQ(1u, secret.size());
    EXPECT_EQ("{\"cid\":\"4242\",\"hash\":\"" + Md5("alicepw1") + "\"}", secret[0]);
    const auto eid = Posts(svc_, "/cloud/upload/v3/eventid");
    ASSERT_GE(eid.size(), 1u);
    EXPECT_EQ(R"(["cid","num","file_extension","store_type","service","type"])", Jq(eid[0], "keys_unsorted"));
    EXPECT_EQ(R"(["string","number","string","number","number","number"])", Jq(eid[0], "[.[] | type]"));
    // The event handed out is the reply's first one, with its picture's file.
    std::string reply;
    for (const std::string &l : svc_.HttpLog()) {
        if (reply.empty() && l.find("\"cloud_reply\"") != std::string::npos && l.find("eid_list") != std::string::npos) {
            reply = Jq(l, ".cloud_reply.eid_list[0]");
        }
    }
    ASSERT_FALSE(reply.empty());
    EXPECT_EQ(Jq(reply, ".eid"), Jq(out[1], ".eid"));
    EXPECT_EQ(Jq(reply, ".uri | sub(\"^https://[^/]*\"; \"\") | sub(\"[?].*$\"; \"\")"), Jq(out[1], ".file"));
    const auto uri = Posts(svc_, "/cloud/upload/v3/uri");
    ASSERT_GE(uri.size(), 1u);
    EXPECT_EQ("3", Jq(uri[0], ".num"));
    EXPECT_EQ("0", Jq(out[2], ".ret"));
    EXPECT_TRUE(RunLogHas(dir_, "PrefetchURI rsp"));  // the replies are logged, their tokens are not
    EXPECT_FALSE(RunLogHas(dir_, "token=tok"));
}

TEST_F(MecsTool, TwoSlicesUploadByteExact) {
    // Two pieces of data shorter than a slice, each completed with filler.
    std::mt19937 rng(45);
    const size_t sizes[2] = {1000000, 900001};
    std::string expect[2];
    for (int i = 0; i < 2; ++i) {
        std::string data(sizes[i], '\0');
        for (char &c : data) c = static_cast<char>(rng());
        std::ofstream(dir_.Sub("d" + std::to_string(i)), std::ios::binary) << data;
        std::ofstream(dir_.Sub("e" + std::to_string(i)), std::ios::binary) << data << std::string(kSlice - sizes[i], '\0');
        expect[i] = CosRunTool("sha256sum " + dir_.Sub("e" + std::to_string(i)) + " | cut -c1-64").out;
    }
    const std::string script = "task open 0 1 " + std::to_string(kSlice) + "\nadd " + dir_.Sub("d0") + "\nfill " +
                               std::to_string(kSlice - sizes[0]) + "\nslice {\"extension\":{\"starttime\":11}}\nadd " +
                               dir_.Sub("d1") + "\nfill " + std::to_string(kSlice - sizes[1]) +
                               "\nslice {\"extension\":{\"starttime\":22}}\nwait 30\nclose\ndestroy\n";
    const auto out = RunTool(dir_, svc_, script);
    ASSERT_EQ(10u, out.size());
    EXPECT_EQ("0", Jq(out[7], ".slices"));
    std::vector<std::string> puts;
    std::ifstream f(dir_.Sub("up/upload.jsonl"));
    for (std::string l; std::getline(f, l);) {
        if (l.find("\"method\"") != std::string::npos) puts.push_back(l);
    }
    ASSERT_EQ(2u, puts.size());
    for (int i = 0; i < 2; ++i) {
        const std::string path = Jq(puts[i], ".path");
        const std::string bare = path.substr(1, path.size() - 2);
        EXPECT_EQ("\"PUT " + bare + " HTTP/1.1\\r\\nHost:localhost\\r\\nExpect:100-continue\\r\\nConnection: "
                  "Keep-Alive\\r\\nContent-Length:1048576\\r\\n\\r\\n\"",
                  Jq(puts[i], ".head"));
        EXPECT_EQ("\"" + expect[i] + "\"", Jq(puts[i], ".sha256")) << i;
    }
    EXPECT_NE(Jq(puts[0], ".path"), Jq(puts[1], ".path"));  // a fresh URI per slice
    const auto info = Posts(svc_, "/cloud/upload/v3/fileinfo");
    ASSERT_EQ(2u, info.size());
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(R"(["string","string","number","array"])", Jq(info[i], "[.fid, .name, .store_type, .event_list] | map(type)"));
        EXPECT_EQ(i == 0 ? "11" : "22", Jq(info[i], ".event_list[0].starttime"));
        // The name is the file of the URI the slice went to.
        EXPECT_EQ(Jq(info[i], ".name"), Jq(puts[i], ".path | sub(\"[?].*$\"; \"\")"));
    }
    EXPECT_FALSE(RunLogHas(dir_, "token=tok"));
}

TEST_F(MecsTool, EventInformationAndPicture) {
    std::ofstream(dir_.Sub("pic.jpg"), std::ios::binary) << std::string(3000, 'J');
    const std::string script = "start\nalloc event 1 20\npools\nstate\nevent up {\"eid\":\"eid1\",\"n\":1}\npic eid1 " +
                               dir_.Sub("pic.jpg") + "\npicwait 20\nsleep 1000\ndestroy\n";
    const auto out = RunTool(dir_, svc_, script);
    ASSERT_EQ(9u, out.size());
    EXPECT_EQ("\"eid1\"", Jq(out[1], ".eid"));
    EXPECT_EQ("3", Jq(out[2], ".events[\"1\"]"));  // four prefetched, one taken
    EXPECT_EQ("4", Jq(out[3], ".state"));
    // The picture went; the event post, queued before it, goes in the same
    // pass or the next (a pass at least every half second).
    EXPECT_EQ("0", Jq(out[6], ".ret"));
    const auto info = Posts(svc_, "/cloud/upload/v3/eventinfo");
    ASSERT_EQ(1u, info.size());
    EXPECT_EQ(R"({"eid":"eid1","n":1})", info[0]);
    std::vector<std::string> puts;
    std::ifstream f(dir_.Sub("up/upload.jsonl"));
    for (std::string l; std::getline(f, l);) {
        if (l.find("\"method\"") != std::string::npos) puts.push_back(l);
    }
    ASSERT_EQ(1u, puts.size());
    EXPECT_EQ("\"/cloud/f1.jpg?token=tok1\"", Jq(puts[0], ".path"));
    EXPECT_EQ("3000", Jq(puts[0], ".len"));
    EXPECT_EQ("\"" + CosRunTool("sha256sum " + dir_.Sub("pic.jpg") + " | cut -c1-64").out + "\"", Jq(puts[0], ".sha256"));
}

TEST_F(MecsTool, WithoutTheTestCaNoBodyByteIsSent) {
    const std::string script = "task open 0 1 4096\nfill 4096\nslice {}\nwait 3\ndestroy\n";
    const auto out = RunTool(dir_, svc_, script, false);
    ASSERT_EQ(5u, out.size());
    EXPECT_EQ("1", Jq(out[3], ".slices"));  // still queued
    std::ifstream f(dir_.Sub("up/upload.jsonl"));
    for (std::string l; std::getline(f, l);) EXPECT_EQ(std::string::npos, l.find("\"method\"")) << l;
    EXPECT_TRUE(RunLogHas(dir_, "SSL connect err"));
}

}  // namespace
