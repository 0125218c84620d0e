// The application delegate's launch and stop orders and its reopen rule,
// over recording stand-ins of the parts and the window.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app_delegate.h"

namespace {

// Stands in for the window and every part. Each call appends a name to calls, so order is checked
// across parts and window alike. visible becomes true once the window is brought front.
struct Rig : AppWindowPort {
    std::vector<std::string> calls;
    bool visible = false;

    void center() override { calls.push_back("center"); }
    void makeKeyAndOrderFront(bool force) override {
        calls.push_back(force ? "front(force)" : "front");
        visible = true;
    }
    bool isVisible() const override { return visible; }
    void windowDidLoad() override { calls.push_back("windowDidLoad"); }

    AppParts parts() {
        AppParts p;
        // rec makes one callback per label, each capturing this and a string literal, so the
        // stored pointers stay valid for the rig's life.
        auto rec = [this](const char *what) { return [this, what] { calls.push_back(what); }; };
        p.audioStart = rec("audio.start");
        p.communicatorStart = rec("communicator.start");
        p.videoStart = rec("video.start");
        p.updateCheckStart = rec("update.start");
        p.videoStop = rec("video.stop");
        p.audioStop = rec("audio.stop");
        p.communicatorStop = rec("communicator.stop");
        // The rig itself is the delegate's window, so window calls land in the same list as part
        // calls.
        p.window = this;
        return p;
    }
};

TEST(AppDelegate, LaunchesInOrderOnceAndStopsInOrderOnce) {
    Rig r;
    AppDelegate d(r.parts());
    d.applicationDidFinishLaunching();
    // The repeated launch here and the repeated terminate below add nothing, which shows that each
    // sequence runs only once.
    d.applicationDidFinishLaunching();
    EXPECT_EQ((std::vector<std::string>{"audio.start", "communicator.start", "video.start", "center", "front(force)",
                                        "windowDidLoad", "update.start"}),
              r.calls);
    r.calls.clear();
    d.applicationWillTerminate();
    d.applicationWillTerminate();
    EXPECT_EQ((std::vector<std::string>{"video.stop", "audio.stop", "communicator.stop"}), r.calls);
}

TEST(AppDelegate, NothingStopsWhatNeverStarted) {
    Rig r;
    AppDelegate d(r.parts());
    d.applicationWillTerminate();
    EXPECT_TRUE(r.calls.empty());
}

TEST(AppDelegate, ReopenShowsAHiddenWindowOnlyAndTheActionAlways) {
    struct Case {
        const char *name;
        bool visible;
        bool action;  // the delegate's action instead of a reopen
        std::vector<std::string> calls;
    } cases[] = {
        {"reopen, window visible", true, false, {}},
        {"reopen, window closed", false, false, {"center", "front"}},
        {"action, window visible", true, true, {"center", "front"}},
        {"action, window closed", false, true, {"center", "front"}},
    };
    for (const Case &c : cases) {
        Rig r;
        AppDelegate d(r.parts());
        d.applicationDidFinishLaunching();
        r.calls.clear();
        // Set after launch, because launching brings the window front and makes visible true.
        r.visible = c.visible;
        if (c.action) d.makeKeyAndOrderFront();
        else EXPECT_TRUE(d.applicationShouldHandleReopen(r.isVisible())) << c.name;
        EXPECT_EQ(c.calls, r.calls) << c.name;
    }
}

TEST(AppDelegate, RunsWithoutAWindow) {
    Rig r;
    AppParts p = r.parts();
    // Without a window, the window calls drop out of the launch order, the parts still start, and
    // reopen still answers true.
    p.window = nullptr;
    AppDelegate d(p);
    d.applicationDidFinishLaunching();
    EXPECT_TRUE(d.applicationShouldHandleReopen(false));
    EXPECT_EQ((std::vector<std::string>{"audio.start", "communicator.start", "video.start", "update.start"}), r.calls);
}

}  // namespace
