// Revealing a file: the desktop's file-manager interface
// (org.freedesktop.FileManager1.ShowItems) on the session bus. Without a
// session bus nothing is started to find one (no autolaunch); the reason
// is logged and the caller goes on.
#include <gio/gio.h>

#include <cstdlib>

#include "sys_log.h"
#include "window.h"

namespace {
constexpr gint kCallTimeoutMs = 5000;  // a file manager that does not answer is given up
}

bool Window_RevealFile(const std::string &path) {
    const char *bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (bus == nullptr || *bus == '\0') {
        SysLog_Write("window: no session bus, cannot show [%s] in a file manager", path.c_str());
        return false;
    }
    GError *err = nullptr;
    GDBusConnection *conn = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
    if (conn == nullptr) {
        SysLog_Write("window: no session bus (%s), cannot show [%s]", err != nullptr ? err->message : "?",
                     path.c_str());
        if (err != nullptr) g_error_free(err);
        return false;
    }
    GFile *file = g_file_new_for_path(path.c_str());
    char *uri = g_file_get_uri(file);
    g_object_unref(file);
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    GVariant *reply = g_dbus_connection_call_sync(
        conn, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
        &err);
    g_free(uri);
    g_object_unref(conn);
    if (reply == nullptr) {
        SysLog_Write("window: no file manager to show [%s] (%s)", path.c_str(), err != nullptr ? err->message : "?");
        if (err != nullptr) g_error_free(err);
        return false;
    }
    g_variant_unref(reply);
    return true;
}
