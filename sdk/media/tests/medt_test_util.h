// Shared helpers of the stream-cache tests: a fixture that starts the memory
// and the caches, ffmpeg-made streams split into frames, a recording hook set
// and a walk over a channel's main list. Streams are made once per program in
// a temporary folder; the tools run on this machine only.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "cos_mem.h"
#include "medt_h264_split.h"
#include "cos_test_dir.h"
#include "medt.h"
#include "medt_astream.h"
#include "medt_hook.h"
#include "medt_vstream.h"
#include "medt_vstream_int.h"
#include "cos_run_tool.h"
#include "medt_astream_int.h"

// One ffmpeg-made baseline H.264 stream per (size, frames), kept for the
// whole test program.
inline const std::string &MedtH264File(int w, int h, int frames) {
    static std::mutex mu;
    static CosTestDir dir;  // removed at program exit
    static std::vector<std::pair<std::string, std::string>> made;
    std::lock_guard<std::mutex> lock(mu);
    std::string key = std::to_string(w) + "x" + std::to_string(h) + "_" + std::to_string(frames);
    for (auto &m : made) {
        if (m.first == key) return m.second;
    }
    std::string path = dir.Sub(key + ".h264");
    CosToolResult r = CosRunTool("ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(w) + "x" +
                                     std::to_string(h) + ":rate=25 -frames:v " + std::to_string(frames) +
                                     " -c:v libx264 -profile:v baseline -pix_fmt yuv420p -g 25 -bf 0 -f h264 " + path,
                                 {.withErr = true});
    EXPECT_EQ(r.status, 0) << r.out;
    made.emplace_back(key, path);
    return made.back().second;
}

inline std::string MedtTempDir() {
    static CosTestDir dir;  // removed at program exit
    return dir.path();
}

// Recording hook set: every call is logged as a text.
struct MedtHookLog {
    static std::mutex &Mu() {
        static std::mutex mu;
        return mu;
    }
    static std::vector<std::string> &Lines() {
        static std::vector<std::string> lines;
        return lines;
    }
    static void Add(const std::string &s) {
        std::lock_guard<std::mutex> lock(Mu());
        Lines().push_back(s);
    }
    static size_t Count(const std::string &s) {
        std::lock_guard<std::mutex> lock(Mu());
        size_t n = 0;
        for (auto &l : Lines()) n += l == s;
        return n;
    }
    static void Clear() {
        std::lock_guard<std::mutex> lock(Mu());
        Lines().clear();
    }
    static std::string Ptr(const void *p) {
        char buf[32];
        snprintf(buf, sizeof(buf), "%p", p);
        return buf;
    }
    static uint32_t ReadState(void *h, uint32_t used, uint32_t kind) {
        Add("readstate " + Ptr(h) + " " + std::to_string(used) + " " + std::to_string(kind));
        return 0;
    }
    static uint32_t NeedIFrame(void *h) {
        Add("needi " + Ptr(h));
        return 0;
    }
    static uint32_t NtyValue(void *h, uint32_t v) {
        Add("value " + Ptr(h) + " " + std::to_string(v));
        return 0;
    }
    static void Register() {
        Medt_Set_ReadStateNtyFun(&ReadState);
        Medt_Set_NeedIFrameFun(&NeedIFrame);
        Medt_Set_NtyValueFun(&NtyValue);
    }
};

class MedtFixture : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(Cos_MemInit(), 0u);
        ASSERT_EQ(Medt_Init(), 0u);
        Medt_Hook_Reset();
        MedtHookLog::Clear();
    }
    void TearDown() override {
        Medt_Destroy();
        Medt_Hook_Reset();
        Cos_MemDeInit();
    }
};

// Main-list nodes of a channel, head to tail (the writer must be idle).
inline std::vector<stru_MEDT_NODE *> MedtMainList(stru_MEDT_VWRITE_CHANNEL *ch) {
    std::vector<stru_MEDT_NODE *> nodes;
    for (stru_MEDT_NODE *n = ch->stList.pstHead.load(); n != nullptr; n = n->pstNext.load()) nodes.push_back(n);
    return nodes;
}

// The moment between a writer linking a frame to the tail and publishing the
// new tail: write() runs, then the list's tail is set back to the old one
// while during() runs. Gives the new tail.
inline stru_MEDT_NODE *MedtWithTailUnpublished(stru_MEDT_NODELIST *list, const std::function<void()> &write,
                                               const std::function<void()> &during) {
    stru_MEDT_NODE *published = list->pstTail.load();
    write();
    stru_MEDT_NODE *linked = list->pstTail.load();
    list->pstTail.store(published);
    during();
    list->pstTail.store(linked);
    return linked;
}

// Payloads of the main list, concatenated.
inline std::vector<uint8_t> MedtMainPayload(stru_MEDT_VWRITE_CHANNEL *ch) {
    std::vector<uint8_t> out;
    for (stru_MEDT_NODE *n : MedtMainList(ch)) out.insert(out.end(), n->stFrame.pucData, n->stFrame.pucData + n->stFrame.usLen);
    return out;
}
