// The talk-back input's fuzz entry over its seed corpus (fuzz/talkback_seeds:
// ffmpeg-made A-law and mu-law tone, noise and silence, each behind its law
// byte) and a fixed-seed mutation run of it: CI's brief run of the
// libFuzzer program talkback_fuzz.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "audio_streamer.h"
#include "capture_log.h"
#include "cos_fuzz_run.h"
#include "cos_run_tool.h"
#include "fuzz/talkback_fuzz.h"

namespace {

int32_t Entry(const std::string &t) {
    return Audio_Talkback_FuzzOne(reinterpret_cast<const uint8_t *>(t.data()), t.size());
}

TEST(TalkbackFuzz, SeedsPlayAndMutationsKeepTheRingWhole) {
    CaptureLog_SetSink(+[](int, const char *) {});
    const std::vector<std::string> seeds = CosFuzzSeeds(CosTestSourceDir() + "/../fuzz/talkback_seeds");
    ASSERT_GE(seeds.size(), 4u);
    for (const std::string &s : seeds) EXPECT_EQ(1, Entry(s)) << s.size();
    EXPECT_EQ(0, Entry(""));
    EXPECT_EQ(0, Entry(std::string(1, '\1') + std::string(AudioStreamer::kTalkbackMaxBytes + 1, '\x55')));
    EXPECT_EQ(1, Entry(std::string(1, '\0') + std::string(AudioStreamer::kTalkbackMaxBytes, '\x80')));

    const CosFuzzStats st = CosFuzzRun(seeds, {std::string(4096, '\xff'), std::string(4096, '\x00'), "\x80\x7f"}, Entry);
    EXPECT_GT(st.taken, 0);
    CaptureLog_SetSink(nullptr);
}

}  // namespace
