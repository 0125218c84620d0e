// Lookups from four threads over a day index and an event file with torn
// tails change no byte of them, beside a thread that appends records, day
// entries and stops to another camera as the manager does and whose files
// the lookups read too.
#include <gtest/gtest.h>

#include <thread>

#include "merd_tree_util.h"

namespace {

class TreeLookupTest : public MerdTreeFixture {};

TEST_F(TreeLookupTest, ConcurrentLookupsLeaveTornFilesAlone) {
    const int64_t t = MerdLocal(2024, 10, 27, 9, 0, 0);
    MerdNow() = t;
    char data[MERD_PATH_LEN];
    uint64_t eids[3] = {};
    // Each pass adds a default event that opens a new data file, which gets one byte, then a
    // session whose id is its start time shifted into the high 32 bits with n+1 below, so n=2
    // gives (t+200)<<32|3, and sets that file's stop 99 s after its start.
    for (uint32_t n = 0; n < 3; n++) {
        stru_MERD_EVENT e = MerdEvent(0, 1, EN_MERD_EVENT_DEFAULT, t + 100 * n);
        ASSERT_EQ(Merd_CfgEventAdd(0, 0, &e, 1, data), 0u);
        CosWriteFile(data, std::vector<uint8_t>{1});
        eids[n] = uint64_t(t + 100 * n) << 32 | (n + 1);
        stru_MERD_EVENT s = MerdEvent(eids[n], 1, EN_MERD_EVENT_SESSION, t + 100 * n + 5);
        ASSERT_EQ(Merd_CfgEventAdd(0, 0, &s, 0, nullptr), 0u);
        ASSERT_EQ(Merd_CfgDateSetStop(0, 20241027, n, uint32_t(t + 100 * n + 99)), 0u);
    }
    const std::string day = Day(0, "20241027");
    const std::string index = day + "/record.cfg";
    const std::string event = day + "/2.event";
    // Seven 0x55 bytes past the last whole record leave both files ending in a partial record that
    // the lookups must skip without trimming.
    for (const std::string &f : {index, event}) {
        std::vector<uint8_t> b = CosReadFile<std::vector<uint8_t>>(f);
        b.insert(b.end(), 7, 0x55);  // a record half written when the writer died
        CosWriteFile(f, b);
    }
    // Taken after the torn tails are written, so any byte a lookup changed in camera 0's tree
    // shows up at the end.
    const std::string md5 = MerdTreeMd5(root_ + "/0");

    std::atomic<bool> stop{false};
    std::thread manager([&] {
        char path[MERD_PATH_LEN];
        for (uint32_t i = 0; i < 300; i++) {
            // On every third pass (i%3==0) the event has id 0 and type 0, and the others get
            // t<<32|(100+i); a new data file is asked for only when i%30==0.
            stru_MERD_EVENT e = MerdEvent(i % 3 ? uint64_t(t) << 32 | (100 + i) : 0, 1, i % 3 ? 1 : 0, t + i);
            EXPECT_EQ(Merd_CfgEventAdd(1, 0, &e, i % 30 == 0, path), 0u);
            if (i % 30 == 0) CosWriteFile(path, std::vector<uint8_t>{1});
            EXPECT_EQ(Merd_CfgDateSetStop(1, 20241027, static_cast<uint32_t>(e.ullPos), uint32_t(t + i + 1)), 0u);
        }
        stop = true;
    });
    std::vector<std::thread> readers;
    for (int r = 0; r < 4; r++) {
        readers.emplace_back([&, r] {
            const std::string other = Day(1, "20241027");
            // Readers run until the manager is done, and each makes at least 200 passes.
            for (uint32_t i = 0; !stop.load() || i < 200; i++) {
                stru_MERD_DATE_ENTRY e{};
                EXPECT_EQ(Merd_CfgDateReadInfo(index.c_str(), 0, &e), 0u);
                EXPECT_EQ(e.uiFileNum, 2u);
                EXPECT_EQ(Merd_CfgDateReadInfo(index.c_str(), uint32_t(t + 150 + r), &e), 0u);
                EXPECT_EQ(e.uiFileNum, 1u);
                EXPECT_EQ(Merd_CfgDateGetInfo(0, uint32_t(t + 10), &e), 0u);
                stru_MERD_EVENT ev{};
                EXPECT_EQ(Merd_CfgEventReadLastInfo(event.c_str(), &ev), 0u);
                // The last whole record must be the third session, so the torn tail never counts
                // as a record.
                EXPECT_EQ(ev.ullEventId, eids[2]);
                EXPECT_EQ(Merd_CfgEventReadInfo(event.c_str(), eids[2], &ev, nullptr), 0u);
                EXPECT_EQ(Merd_CfgEventReadFirstInfo(event.c_str(), &ev), 0u);
                // The files being appended: whatever is whole is found.
                Merd_CfgDateGetLastInfo(other.c_str(), &e);
                Merd_CfgEventReadLastInfo((other + "/0.event").c_str(), &ev);
                Merd_CfgEventReadInfo((other + "/0.event").c_str(), uint64_t(t) << 32 | 101, &ev, nullptr);
            }
        });
    }
    manager.join();
    for (auto &th : readers) th.join();
    // Camera 0's digest must equal the one taken before the threads started.
    EXPECT_EQ(MerdTreeMd5(root_ + "/0"), md5);
}

}  // namespace
