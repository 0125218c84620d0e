// Fixed-seed mutation run over the block parsers' fuzz entry (every block
// text, support list, assist and attention file): block texts
// cut, flipped and spliced with hostile tokens must never crash, overread or
// build a text that does not read back. The seeds are the fuzz program's
// corpus (fuzz/mecf_block_seeds). The mutation run lasts a second and a
// half (an input costs about a millisecond, ten under the address
// sanitizer); COS_FUZZ_SECONDS gives the long form.
#include <gtest/gtest.h>

#include <iterator>
#include <string>

#include "cos_fuzz_run.h"
#include "cos_run_tool.h"
#include "fuzz/mecf_block_fuzz.h"
#include "mecf_test_util.h"

namespace {

// The fuzz program's seed corpus: one text of each block form.
std::vector<std::string> Seeds() { return CosFuzzSeeds(CosTestSourceDir() + "/../fuzz/mecf_block_seeds"); }

const char *const kTokens[] = {"\"", "\\", "{", "}", "[", "]", ":", ",", "\"-1\"", "4294967296", "true", "null",
                               "\\u0000", "\\u00e9", "\x01", "\xff", "[[[[[[[[[[", "\"infos\":[", "\"count\":\"9\""};


class MecfBlockFuzz : public MecfStoreTest {};

TEST_F(MecfBlockFuzz, SeedsAreTakenWhole) {
    const std::vector<std::string> seeds = Seeds();
    ASSERT_EQ(11u, seeds.size());
    for (const std::string &s : seeds) {
        EXPECT_GT(Mecf_Block_FuzzOne(reinterpret_cast<const uint8_t *>(s.data()), s.size()), 0) << s;
    }
    EXPECT_EQ(Mecf_Block_FuzzOne(nullptr, 0), 0);
    const std::string deep(200, '[');
    EXPECT_EQ(Mecf_Block_FuzzOne(reinterpret_cast<const uint8_t *>(deep.data()), deep.size()), 0);
}

TEST_F(MecfBlockFuzz, MutationRunEndsClean) {
    const CosFuzzStats st = CosFuzzRun(Seeds(), {std::begin(kTokens), std::end(kTokens)}, [](const std::string &t) {
        return Mecf_Block_FuzzOne(reinterpret_cast<const uint8_t *>(t.data()), t.size());
    });
    EXPECT_GT(st.taken, 0);
    EXPECT_LT(st.taken, st.runs);
}

}  // namespace
