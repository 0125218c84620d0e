// AppDelegate: the order in which the application's parts come up at launch
// and go down at termination, and the main window brought back when the
// user launches the application again.
//
// Launch: audio start, communicator start (SDK set-up and login), video
// start, the window centred and in front, windowDidLoad once, update check
// start. Termination: video stop, audio stop, communicator stop (logout);
// the SDK itself is not torn down, the process ends after the logout.
// Closing the window never ends the application.
//
// The parts are reached through AppParts, so that a test records the order
// and the process entry wires the singletons. Everything here runs on the
// main queue's thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

// The main window as the delegate drives it.
class AppWindowPort {
public:
    virtual ~AppWindowPort() = default;
    virtual void center() = 0;
    // Shows the window; `force` puts it in front of other applications'
    // windows (launch), without it the window is shown where the desktop
    // puts it (a second launch does not steal the focus).
    virtual void makeKeyAndOrderFront(bool force) = 0;
    virtual bool isVisible() const = 0;
    // Fills the window and registers it as the communicator's observer.
    virtual void windowDidLoad() = 0;
};

struct AppParts {
    std::function<void()> audioStart, communicatorStart, videoStart, updateCheckStart;
    std::function<void()> videoStop, audioStop, communicatorStop;
    AppWindowPort *window = nullptr;  // null: no window (nothing shown)
};

class AppDelegate {
public:
    explicit AppDelegate(AppParts parts);

    // The launch order; a second call does nothing (windowDidLoad runs once).
    void applicationDidFinishLaunching();
    // A second launch: nothing when a window is visible, else the window
    // shown again, centred, not forced in front. Always true.
    bool applicationShouldHandleReopen(bool hasVisibleWindows);
    // The delegate's action: the window shown, centred, unconditionally.
    void makeKeyAndOrderFront();
    // The stop order; a second call does nothing.
    void applicationWillTerminate();

    bool launched() const { return launched_; }

private:
    void showWindow(bool force);

    AppParts parts_;
    bool launched_ = false;
    bool terminated_ = false;
};
