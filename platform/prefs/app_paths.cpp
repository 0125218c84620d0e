// Folder names of the application (see app_paths.h).
#include "app_paths.h"

#include <glib.h>

#include "cos_file.h"

namespace AppPaths {

std::string configDir() { return std::string(g_get_user_config_dir()) + "/" + kAppId; }

std::string preferencesFile() { return configDir() + "/preferences.json"; }

std::string settingsFile() { return configDir() + "/settings.json"; }

std::string cachePath() {
    const char *videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
    // g_get_user_special_dir gives NULL when no videos folder is set, and the home folder's
    // "Videos" is then the base, so the path is never built from a null pointer.
    const std::string base = videos != nullptr ? videos : std::string(g_get_home_dir()) + "/Videos";
    return base + "/" + kAppId;
}

bool makeDirs(const std::string &path) {
    if (path.empty()) return false;
    // The search starts at index 1, so a leading slash gives no empty level: "/a/b" makes "/a" and
    // then, at npos, the whole "/a/b".
    for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
        const std::string level = path.substr(0, pos);
        if (!level.empty() && Cos_DirMake(level.c_str(), EN_COS_FILE_PERM_USR) != 0) return false;
        if (pos == std::string::npos) break;
    }
    return Cos_DirIsExist(path.c_str()) != 0;
}

}  // namespace AppPaths
