// The process around the application delegate: its run loop (a
// GtkApplication when a display opens, else a plain GApplication on the
// GLib main loop), one instance per configuration folder, and the signals
// that end it.
//
// Contract.
//  - One instance per configuration folder. With a session bus the
//    application is unique there (its id is made from the folder): a second
//    launch hands its activation to the first one, which shows its window
//    again (the reopen), and ends with status 0. Without a session bus it
//    runs non-unique, logs that once, and the lock below refuses a second
//    launch.
//  - The lock "camstreamer.lock" in the configuration folder (never in the
//    SDK's work folder, whose absence marks a first launch) is held with
//    flock() for the whole run and names the holder's pid; it is removed at
//    a clean end. A kill -9 leaves the file but frees the lock.
//  - SIGTERM and SIGINT run the delegate's stop order on the main loop's
//    thread, then end the loop; SIGPIPE is ignored. Closing the window does
//    not end the run.
//  - Everything the delegate does runs on the thread that calls App_Run
//    (the main queue's).
#pragma once

#include <functional>
#include <string>

class AppDelegate;

struct AppRunConfig {
    std::string configDir;            // where the lock lives (made when missing)
    bool display = false;             // a display opened: GtkApplication
    // Made once, on the primary instance, after the lock is taken; lives
    // until App_Run returns.
    std::function<AppDelegate &()> makeDelegate;
    std::function<bool()> windowVisible;  // null: never visible
};

// Exit status: 0 after a stop by signal or a handed-on second launch; 2 when
// another instance holds the lock (one line: the holder's pid) or the folder
// cannot be made.
int App_Run(const char *argv0, const AppRunConfig &config);

// The application id for a configuration folder: "org.camstreamer.Streamer"
// and a digest of the folder's path, so two profiles never meet.
std::string App_IdForFolder(const std::string &configDir);

// Takes the lock file: its descriptor (>= 0) holding the lock with this
// process's pid written in it; -1 when another process holds it (*holder
// its pid, or 0 when unknown), -2 when it cannot be opened.
int App_TakeLock(const std::string &path, long *holder);
// Removes the file and releases the lock.
void App_ReleaseLock(int fd, const std::string &path);
