// The application's folders, from the platform's XDG variables (the
// program itself reads no environment variable): the configuration folder
// "<XDG config folder>/camstreamer" holding "preferences.json" (written by
// the application) and "settings.json" (read only), and the cache path
// "<XDG videos folder>/camstreamer", the home folder's "Videos" standing in
// for a videos folder the user never named. GLib reads the variables once
// per process.
#pragma once

#include <string>

namespace AppPaths {

inline constexpr const char *kAppId = "camstreamer";

std::string configDir();
std::string preferencesFile();
std::string settingsFile();
std::string cachePath();

// Creates every missing level of the path owner-only (0700); true when the
// path is a directory afterwards.
bool makeDirs(const std::string &path);

}  // namespace AppPaths
