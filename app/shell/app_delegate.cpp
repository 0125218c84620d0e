// Launch and termination order of the application (see app_delegate.h).
#include "app_delegate.h"

#include <utility>

#include "sys_log.h"

namespace {

void Run(const std::function<void()> &f) {
    if (f) f();
}

}  // namespace

AppDelegate::AppDelegate(AppParts parts) : parts_(std::move(parts)) {}

void AppDelegate::applicationDidFinishLaunching() {
    if (launched_) return;
    launched_ = true;
    Run(parts_.audioStart);
    // The SDK bridge before the video: the stream is described to the SDK
    // from the encoder's values before capture runs.
    Run(parts_.communicatorStart);
    Run(parts_.videoStart);
    // The window goes on screen before its fields are filled.
    showWindow(true);
    if (parts_.window != nullptr) parts_.window->windowDidLoad();
    Run(parts_.updateCheckStart);
    SysLog_Write("app: started (audio, communicator, video, window, update check)");
}

bool AppDelegate::applicationShouldHandleReopen(bool hasVisibleWindows) {
    if (hasVisibleWindows) return true;
    showWindow(false);
    return true;
}

void AppDelegate::makeKeyAndOrderFront() { showWindow(false); }

void AppDelegate::showWindow(bool force) {
    if (parts_.window == nullptr) return;
    parts_.window->center();
    parts_.window->makeKeyAndOrderFront(force);
}

void AppDelegate::applicationWillTerminate() {
    if (terminated_ || !launched_) return;
    terminated_ = true;
    Run(parts_.videoStop);
    SysLog_Write("app: video stopped");
    Run(parts_.audioStop);
    SysLog_Write("app: audio stopped");
    Run(parts_.communicatorStop);
    SysLog_Write("app: communicator stopped (logged out)");
}
