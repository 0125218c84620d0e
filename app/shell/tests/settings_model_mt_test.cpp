// The settings model and the capture preferences read on other threads
// (the SDK's callback queue, the encoder queues) while the main queue
// writes them: every read sees a whole value.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "cos_test_dir.h"
#include "main_queue.h"
#include "prefs_store.h"
#include "store_data_manager.h"
#include "ui_utile_tool.h"
#include "zel_config_data.h"

namespace {

// Three reader threads poll a settings model and a preferences manager while 300 tasks, queued on
// a MainQueue running on a thread of its own, write to them. Each task writes values that agree
// with each other, so a reader counts a torn read when a name is not one repeated letter, when a
// camera lacks exactly two motion entries, when a motion entry's start time differs from its
// sensitivity, when the definition is neither 1 nor 4, or when the ticket moves backwards.
constexpr int kWrites = 300;

TEST(SettingsModelMt, ReadersOnOtherThreadsSeeWholeValues) {
    CosTestDir dir;
    PrefsStore store(dir.Sub("preferences.json"));
    StoreDataManager prefs(store);
    ZelConfigData model;
    MainQueue q;
    std::thread mainThread([&] { q.run(); });

    std::atomic<bool> done{false};
    std::atomic<int> torn{0};
    std::vector<std::thread> readers;
    for (int t = 0; t < 3; ++t) {
        readers.emplace_back([&] {
            uint32_t lastTicket = UIUtileTool::getCurrentTicket();
            while (!done.load()) {
                const std::string name = model.ZELName();
                if (!name.empty() && name != std::string(name.size(), name[0])) ++torn;
                for (const auto &cam : model.CameraSettingsArray()) {
                    if (cam.motionSettingsArray.size() != 2) ++torn;
                }
                const auto m = model.motionSettingForCamera(0, 1);
                if (m && m->starttime != m->sensitivity) ++torn;
                const int32_t d = prefs.curDefinition();
                if (d != 1 && d != 4) ++torn;
                const uint32_t ticket = UIUtileTool::getCurrentTicket();
                // The difference is taken modulo 2^32 and then read as signed, so a wrap from
                // 0xFFFFFFFF to 0 gives +1 and counts as forward.
                if (static_cast<int32_t>(ticket - lastTicket) < 0) ++torn;
                lastTicket = ticket;
            }
        });
    }
    for (int i = 0; i < kWrites; ++i) {
        q.async([&, i] {
            // For i = 27 the name is 28 copies of 'b', one repeated letter as the readers require.
            model.setZELName(std::string(1 + i % 40, static_cast<char>('a' + i % 26)));
            CameraSettings c;
            c.motionSettingsArray.resize(2);
            model.setCameraSettingsArray({c});
            MotionSettings m;
            m.starttime = m.sensitivity = i;
            model.setMotionSettingsForCamera(0, 1, m);
            model.setCameraCount(i);
            // Only the values 4 and 1 are written: i = 0 gives 4, i = 50 gives 1, i = 100 gives 4.
            if (i % 50 == 0) prefs.setCurDefinition(i % 100 == 0 ? 4 : 1);
        });
    }
    q.quit();
    mainThread.join();
    // Readers are told to stop only after the main thread has returned, so their polling spans
    // every queued write.
    done = true;
    for (auto &r : readers) r.join();
    EXPECT_EQ(0, torn.load());
    // The last task, i = 299, must have set the count, which needs every queued task to have run
    // before run() returned after quit().
    EXPECT_EQ(kWrites - 1, model.cameraCount());
}

}  // namespace
