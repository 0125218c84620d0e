// One configuration-file context used by several threads at once: each
// enciphers, saves, loads and deciphers its own files while the others do.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "cos_cfgfile.h"
#include "cos_file.h"
#include "cos_platform.h"
#include "cos_test_dir.h"

namespace {

constexpr int kThreads = 4;
constexpr int kRounds = 50;

TEST(CfgFileMt, ThreadsShareTheContextWithoutALock) {
    ASSERT_EQ(LoadCos(), 0u);
    ASSERT_EQ(Cos_CfgFileInit(), 0u);
    CosTestDir dir;
    // Each thread counts only in its own slot, so the counts need no lock; they are read after
    // every thread has joined.
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string text = "{\"thread\":" + std::to_string(t) + ",\"round\":" + std::to_string(i) + "}";
                // The text is enciphered in place with 8 spare zero bytes after it, and the
                // returned length, not the text's, is what gets saved.
                std::string buf = text + std::string(8, '\0');
                const int32_t len = Cos_CfgFileEncrBuf(reinterpret_cast<unsigned char *>(buf.data()),
                                                       static_cast<int32_t>(text.size()));
                // Each thread has its own file, rewritten every round, so threads never share a
                // file, only the context.
                const std::string name = "t" + std::to_string(t) + ".db";
                if (Cos_FileSave(dir.Sub(name).c_str(), buf.data(), static_cast<uint32_t>(len)) != 0) {
                    ++failures[t];
                    continue;
                }
                unsigned char *out = nullptr;
                if (Cos_CfgFileLoadBuf(dir.path().c_str(), name.c_str(), &out) != 0) {
                    ++failures[t];
                    continue;
                }
                // Only the first text.size() characters must match, so bytes after the text in the
                // loaded buffer do not count as a failure.
                if (std::string(reinterpret_cast<char *>(out)).substr(0, text.size()) != text) ++failures[t];
                free(out);
            }
        });
    }
    for (auto &th : threads) th.join();
    // The context is ended only after every thread has joined.
    Cos_CfgFileDeInit();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(failures[t], 0) << "thread " << t;
}

}  // namespace
