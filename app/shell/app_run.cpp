// The application's run loop, uniqueness, lock and signals (see app_run.h).
#include "app_run.h"

#include <fcntl.h>
#include <gio/gio.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app_delegate.h"
#include "app_paths.h"
#include "sys_log.h"

namespace {

// The lock file's name, joined to configDir in App_Run, so each configuration folder has its own
// lock file.
constexpr const char *kLockName = "camstreamer.lock";
// Status returned for every refusal: the folder cannot be made, registration fails, or the lock is
// taken or cannot be opened.
constexpr int kExitRefused = 2;

// State shared by the activate handler and both signal handlers through one pointer. It lives on
// App_Run's stack, so the signal sources are removed before App_Run returns. held records whether
// the application holds itself, so the release happens at most once.
struct RunState {
    const AppRunConfig *config = nullptr;
    AppDelegate *delegate = nullptr;
    GApplication *app = nullptr;
    bool held = false;
};

// The first activation on the primary instance makes the delegate and runs the launch order. Every
// later one comes from a second launch handed on over the session bus and becomes a reopen.
void OnActivate(GApplication *, gpointer data) {
    auto *st = static_cast<RunState *>(data);
    if (st->delegate == nullptr) {
        // makeDelegate is called only here, and only while no delegate exists, so it runs once.
        st->delegate = &st->config->makeDelegate();
        // The window closing must not end the run: the application holds
        // itself until a signal ends it.
        g_application_hold(st->app);
        st->held = true;
        st->delegate->applicationDidFinishLaunching();
        return;
    }
    // A missing windowVisible counts as not visible, so the reopen shows the window again.
    const bool visible = st->config->windowVisible ? st->config->windowVisible() : false;
    SysLog_Write("app: launched again: %s", visible ? "the window is visible" : "the window is shown again");
    st->delegate->applicationShouldHandleReopen(visible);
}

// Runs from the GLib main loop through g_unix_signal_add, not inside the signal handler, so the
// delegate's stop order runs on the main thread. The hold is released before the quit. A second
// signal runs this again, but applicationWillTerminate and the cleared held turn the repeat into
// just another quit.
gboolean OnStopSignal(gpointer data) {
    auto *st = static_cast<RunState *>(data);
    SysLog_Write("app: stop requested");
    if (st->delegate != nullptr) st->delegate->applicationWillTerminate();
    if (st->held) {
        st->held = false;
        g_application_release(st->app);
    }
    g_application_quit(st->app);
    return G_SOURCE_CONTINUE;
}

// A synchronous probe of the session bus whose connection is dropped at once. Without a bus,
// unique registration is not possible, so App_Run falls back to non-unique.
bool HaveSessionBus() {
    GError *err = nullptr;
    GDBusConnection *bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (bus == nullptr) {
        g_clear_error(&err);
        return false;
    }
    g_object_unref(bus);
    return true;
}

}  // namespace

// The id is the fixed prefix ending in "p" followed by the first 16 hexadecimal characters of the
// SHA-256 of the path exactly as given. It is always 26 + 16 = 42 characters, and the same folder
// written with a trailing slash gets another id.
std::string App_IdForFolder(const std::string &configDir) {
    gchar *sum = g_compute_checksum_for_string(G_CHECKSUM_SHA256, configDir.c_str(), -1);
    std::string id = "org.camstreamer.Streamer.p" + std::string(sum).substr(0, 16);
    g_free(sum);
    return id;
}

int App_TakeLock(const std::string &path, long *holder) {
    *holder = 0;
    // O_NOFOLLOW makes the open fail when the path is a symbolic link. O_CLOEXEC keeps the
    // descriptor, and with it the lock, out of child processes.
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return -2;
    // With LOCK_NB a held lock fails at once instead of waiting. The holder's pid is read from the
    // file's start, at most 31 bytes so buf stays terminated. An empty or non-numeric file leaves
    // *holder at 0.
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        char buf[32] = {};
        const ssize_t n = pread(fd, buf, sizeof(buf) - 1, 0);
        if (n > 0) *holder = std::strtol(buf, nullptr, 10);
        close(fd);
        return -1;
    }
    char pid[32];
    const int len = std::snprintf(pid, sizeof(pid), "%ld\n", static_cast<long>(getpid()));
    // The file is truncated before writing, so a longer old pid leaves no trailing digits. For
    // example, pid 4242 writes "4242\n" with len 5. A short write counts as failure. On success,
    // the open descriptor is what keeps the lock.
    if (ftruncate(fd, 0) != 0 || pwrite(fd, pid, static_cast<size_t>(len), 0) != len) {
        close(fd);
        return -2;
    }
    return fd;
}

void App_ReleaseLock(int fd, const std::string &path) {
    // A negative fd means no lock was taken, so the file is left alone.
    if (fd < 0) return;
    unlink(path.c_str());  // while still held: a starting instance finds the lock, or no file
    close(fd);
}

// The order is: folder, application id, registration (which decides primary or remote), the lock
// on the primary only, then signals and the run. A remote launch never touches the lock file, so
// it leaves the running instance's pid in place.
int App_Run(const char *argv0, const AppRunConfig &config) {
    // A write to a closed pipe or socket then fails with EPIPE instead of ending the process.
    signal(SIGPIPE, SIG_IGN);
    if (!AppPaths::makeDirs(config.configDir)) {
        SysLog_Write("app: cannot make the configuration folder %s", config.configDir.c_str());
        return kExitRefused;
    }
    RunState st;
    st.config = &config;
    const std::string id = App_IdForFolder(config.configDir);
    GApplicationFlags flags = G_APPLICATION_DEFAULT_FLAGS;
    if (!HaveSessionBus()) {
        flags = G_APPLICATION_NON_UNIQUE;
        SysLog_Write("app: no session bus: running non-unique (no reopen; a second launch is refused by the lock)");
    }
    // With a display a GtkApplication is made, so GTK is set up by the run; otherwise a plain
    // GApplication is used.
    st.app = config.display ? G_APPLICATION(gtk_application_new(id.c_str(), flags))
                            : g_application_new(id.c_str(), flags);
    g_signal_connect(st.app, "activate", G_CALLBACK(OnActivate), &st);

    GError *err = nullptr;
    // Registration must come before g_application_get_is_remote, which has an answer only
    // afterwards.
    if (!g_application_register(st.app, nullptr, &err)) {
        SysLog_Write("app: cannot register the application: %s", err != nullptr ? err->message : "unknown");
        g_clear_error(&err);
        g_object_unref(st.app);
        return kExitRefused;
    }
    char *args[] = {const_cast<char *>(argv0), nullptr};  // the program takes no options
    if (g_application_get_is_remote(st.app)) {
        // The reopen: the running instance shows its window again. The run
        // sends the activation and waits until it has left.
        SysLog_Write("app: already running for %s: its window is shown again", config.configDir.c_str());
        const int status = g_application_run(st.app, 1, args);
        g_object_unref(st.app);
        return status;
    }
    // The lock is taken only by the primary instance, after registration.
    const std::string lockPath = config.configDir + "/" + kLockName;
    long holder = 0;
    const int lockFd = App_TakeLock(lockPath, &holder);
    if (lockFd < 0) {
        if (lockFd == -1) {
            SysLog_Write("camstreamer is already running with the configuration folder %s (pid %ld)",
                         config.configDir.c_str(), holder);
        } else {
            SysLog_Write("app: cannot open the lock %s: %s", lockPath.c_str(), std::strerror(errno));
        }
        g_object_unref(st.app);
        return kExitRefused;
    }
    // Signal sources are installed only on the primary, once the lock is held.
    const guint term = g_unix_signal_add(SIGTERM, OnStopSignal, &st);
    const guint intr = g_unix_signal_add(SIGINT, OnStopSignal, &st);
    const int status = g_application_run(st.app, 1, args);
    // The sources are removed before st leaves scope, since they hold its address.
    g_source_remove(term);
    g_source_remove(intr);
    // A loop that ended without a signal (nothing held it) still stops in order.
    if (st.delegate != nullptr) st.delegate->applicationWillTerminate();
    // The lock is released only after the stop order, so a new instance cannot start while this
    // one is still stopping.
    App_ReleaseLock(lockFd, lockPath);
    g_object_unref(st.app);
    return status;
}
