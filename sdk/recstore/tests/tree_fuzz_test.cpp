// A fixed-seed mutation loop over the recording tree's index and event
// files: bytes flipped, files cut or lengthened, whole records filled with
// hostile numbers behind a good end marker. The start-up load, the day and
// event lookups, the channel walk and further writes must end every tree
// with a result and never read outside what they hold (the sanitizer
// flavour checks).
// MERD_TREE_FUZZ_ITERS sets the length (the long form run by hand).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "merd_tree_util.h"

namespace {

namespace fs = std::filesystem;

class TreeFuzzTest : public MerdTreeFixture {
protected:
    // Every file under the root with its bytes.
    std::map<std::string, std::vector<uint8_t>> Snapshot() const {
        std::map<std::string, std::vector<uint8_t>> out;
        for (const auto &e : fs::recursive_directory_iterator(root_)) {
            if (e.is_regular_file()) out[e.path().string()] = CosReadFile<std::vector<uint8_t>>(e.path().string());
        }
        return out;
    }
    void Restore(const std::map<std::string, std::vector<uint8_t>> &files) const {
        fs::remove_all(root_);
        for (const auto &[path, bytes] : files) {
            fs::create_directories(fs::path(path).parent_path());
            CosWriteFile(path, bytes);
        }
    }
};

// The record size of a tree file by its place in the tree.
uint32_t RecordSize(const std::string &path, const std::string &root) {
    if (path.ends_with(".event")) return sizeof(stru_MERD_EVENT);
    const size_t depth = std::count(path.begin() + static_cast<long>(root.size()), path.end(), '/');
    return depth == 1 ? sizeof(stru_MERD_ROOT_ENTRY)
                      : depth == 2 ? sizeof(stru_MERD_CHANNEL_ENTRY) : sizeof(stru_MERD_DATE_ENTRY);
}

void Mutate(std::vector<uint8_t> &f, uint32_t rec, std::mt19937 &rng) {
    static constexpr uint32_t kWords[] = {0, 1, 2, 0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 20240506, 99999999};
    const uint32_t count = f.size() > MERD_CFG_HEAD_LEN ? static_cast<uint32_t>(f.size() - MERD_CFG_HEAD_LEN) / rec : 0;
    switch (rng() % 5) {
    case 0:  // flipped bytes anywhere
        for (uint32_t n = 1 + rng() % 6; n > 0 && !f.empty(); n--) f[rng() % f.size()] ^= static_cast<uint8_t>(1 + rng() % 255);
        break;
    case 1:  // cut anywhere
        f.resize(rng() % (f.size() + 1));
        break;
    case 2:  // a torn or foreign tail
        for (uint32_t n = 1 + rng() % (2 * rec); n > 0; n--) f.push_back(static_cast<uint8_t>(rng()));
        break;
    default:  // hostile words in a record that keeps its end marker
        if (count == 0) break;
        const size_t at = MERD_CFG_HEAD_LEN + rec * (rng() % count);
        for (uint32_t n = 1 + rng() % 4; n > 0; n--) {
            const size_t w = at + 4 * (rng() % (rec / 4 - 1));
            const uint32_t v = rng() % 3 == 0 ? static_cast<uint32_t>(rng()) : kWords[rng() % std::size(kWords)];
            memcpy(&f[w], &v, 4);
        }
    }
}

void Exercise(const std::string &root, int64_t t, std::mt19937 &rng) {
    EXPECT_LE(Merd_CfgLoadRoot(root.c_str()), 1u);
    const std::string cam = root + "/0";
    COS_FILE h = nullptr;
    stru_MERD_CHANNEL_ENTRY ce{};
    uint32_t off = 0;
    for (int i = 0; i < 1000 && Merd_CfgGetChannelInfo(cam.c_str(), &h, &ce, &off) == 0; i++) {
        EXPECT_LT(strnlen(ce.aucDate, sizeof(ce.aucDate)), sizeof(ce.aucDate) + 1);
    }
    if (h != nullptr) Cos_FileClose(h);
    for (int64_t when : {t, t + 50, t + 400, t + 86400, t + 86400 + 30}) {
        char day[MERD_PATH_LEN];
        stru_MERD_DATE_ENTRY de{};
        if (Merd_CfgDateGetEventPosByTime(0, static_cast<uint32_t>(when), day, &de) == 0) {
            Merd_CfgDateGetLastInfo(day, &de);
        }
    }
    for (const auto &e : fs::recursive_directory_iterator(root)) {
        const std::string p = e.path().string();
        if (!e.is_regular_file() || !p.ends_with(".event")) continue;
        stru_MERD_EVENT ev{};
        uint32_t at = 0;
        Merd_CfgEventReadFirstInfo(p.c_str(), &ev);
        Merd_CfgEventReadLastInfo(p.c_str(), &ev);
        Merd_CfgEventReadInfo(p.c_str(), uint64_t(t) << 32 | 5, &ev, &at);
    }
    // Writes go on over whatever is left.
    MerdNow() = t + 300 + rng() % 100;
    stru_MERD_EVENT more = MerdEvent(uint64_t(t + 300) << 32 | 9, 0, EN_MERD_EVENT_DESCRIBE, t + 300);
    Merd_CfgEventAdd(0, 0, &more, rng() % 2, nullptr);
    stru_MERD_EVENT des = MerdEvent(uint64_t(t + 20) << 32 | 6, 0, EN_MERD_EVENT_DESCRIBE, t + 20);
    Merd_CfgDescribeAdd(0, static_cast<uint32_t>(t + 20), &des);
    stru_MERD_EVENT change{};
    change.ullEventId = uint64_t(t) << 32 | 5;
    change.uiProperty = 1;
    Merd_CfgEventSet(0, &change);
    Merd_CfgEventDelEid(0, uint64_t(t) << 32 | 5, uint64_t(20240506) << 32);
    EXPECT_LE(Merd_CfgLoadRoot(root.c_str()), 1u);
}

TEST_F(TreeFuzzTest, MutatedTreesAreReadSafely) {
    const int64_t t = MerdLocal(2024, 5, 6, 10, 0, 0);
    MerdNow() = t;
    // Two days of files: a session over two files, describes, a clip.
    char data[MERD_PATH_LEN];
    stru_MERD_EVENT def = MerdEvent(0, 1, EN_MERD_EVENT_DEFAULT, t);
    ASSERT_EQ(Merd_CfgEventAdd(0, 0, &def, 1, data), 0u);
    stru_MERD_EVENT start = MerdEvent(uint64_t(t) << 32 | 5, 1, EN_MERD_EVENT_SESSION, t + 10);
    ASSERT_EQ(Merd_CfgEventAdd(0, 0, &start, 0, nullptr), 0u);
    CosWriteFile(data, std::vector<uint8_t>{1});
    stru_MERD_EVENT cont = MerdEvent(uint64_t(t) << 32 | 5, 2, EN_MERD_EVENT_SESSION, t + 100);
    ASSERT_EQ(Merd_CfgEventAdd(0, 0, &cont, 1, data), 0u);
    stru_MERD_EVENT des = MerdEvent(uint64_t(t + 120) << 32 | 6, 0, EN_MERD_EVENT_DESCRIBE, t + 120);
    ASSERT_EQ(Merd_CfgDescribeAdd(0, static_cast<uint32_t>(t + 120), &des), 0u);
    MerdNow() = t + 86400;
    stru_MERD_EVENT next = MerdEvent(0, 1, EN_MERD_EVENT_DEFAULT, t + 86400);
    ASSERT_EQ(Merd_CfgEventAdd(0, 0, &next, 1, data), 0u);
    const auto good = Snapshot();
    ASSERT_GE(good.size(), 6u);
    std::vector<std::string> paths;
    for (const auto &[p, bytes] : good) paths.push_back(p);

    const char *env = getenv("MERD_TREE_FUZZ_ITERS");
    const uint32_t iters = env ? static_cast<uint32_t>(atoi(env)) : 150;
    std::mt19937 rng(20261212);
    for (uint32_t it = 0; it < iters; it++) {
        auto files = good;
        for (uint32_t n = 1 + rng() % 2; n > 0; n--) {
            const std::string &p = paths[rng() % paths.size()];
            Mutate(files[p], RecordSize(p, root_), rng);
        }
        Restore(files);
        MerdNow() = t + 86400;
        Exercise(root_, t, rng);
    }
}

}  // namespace
