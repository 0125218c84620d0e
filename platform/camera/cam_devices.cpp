// The device list the camera setting names, and the user's line for a
// device that cannot be used. See camera.h.
#include <dirent.h>
#include <errno.h>

#include <algorithm>
#include <cstring>

#include "cam_int.h"

namespace {

// Node number of "video<N>", or -1.
long VideoNumber(const char *name) {
    // Only digits may follow "video": "video12" gives 12, while "video" and "video1a" give -1. The
    // bound on n stops a long run of digits from overflowing.
    if (strncmp(name, "video", 5) != 0 || name[5] == 0) return -1;
    long n = 0;
    for (const char *p = name + 5; *p != 0; ++p) {
        if (*p < '0' || *p > '9' || n > 100000) return -1;
        n = n * 10 + (*p - '0');
    }
    return n;
}

// Nodes are sorted by number, not by name, so video2 comes before video10. A directory that cannot
// be opened yields an empty list.
std::vector<std::string> VideoNodes(const std::string &dir) {
    std::vector<std::pair<long, std::string>> nodes;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) return {};
    while (dirent *e = readdir(d)) {
        const long n = VideoNumber(e->d_name);
        if (n >= 0) nodes.emplace_back(n, dir + "/" + e->d_name);
    }
    closedir(d);
    std::sort(nodes.begin(), nodes.end());
    std::vector<std::string> out;
    for (auto &n : nodes) out.push_back(std::move(n.second));
    return out;
}

}  // namespace

std::vector<CamDeviceInfo> Cam_ListDevices(const CamSystemConfig &sys, const std::string &setting,
                                           std::vector<CamRefusal> *refused) {
    // A named device is listed even when its probe fails; id and name fall back to the setting
    // itself.
    if (setting == "synthetic") return {CamSyntheticInfo(sys.synthetic)};
    if (!setting.empty() && setting != "auto") {
        CamDeviceInfo info;
        std::string why;
        if (CamV4l2Probe(sys.io, setting, &info, &why) != 0) {
            // Listed all the same: its open says why, and the watchdog
            // keeps trying it.
            info.id = setting;
            info.name = setting;
        }
        return {info};
    }
    std::vector<CamDeviceInfo> out;
    for (const std::string &path : VideoNodes(sys.deviceDir)) {
        CamDeviceInfo info;
        std::string why;
        const int err = CamV4l2Probe(sys.io, path, &info, &why);
        if (err == 0) {
            out.push_back(std::move(info));
        } else if (refused != nullptr) {
            refused->push_back({path, err, why});
        }
    }
    // If no node can be used, the synthetic camera is listed so that the list is never empty.
    if (out.empty()) out.push_back(CamSyntheticInfo(sys.synthetic));
    return out;
}

std::unique_ptr<CamDevice> Cam_MakeDevice(const CamSystemConfig &sys, const CamDeviceInfo &info) {
    if (info.synthetic) return CamMakeSyntheticDevice(sys);
    return CamMakeV4l2Device(sys, info);
}

std::string CamOpenError(const std::string &id, int error, const std::string &why) {
    const char *remedy;
    switch (error) {
    case EACCES:
    case EPERM:
        remedy = "add the user to the \"video\" group (then log in again)";
        break;
    case EBUSY:
        remedy = "another program holds it; close that program";
        break;
    case ENOENT:
    case ENODEV:
    case ENXIO:
        remedy = "check that the camera is plugged in and the camera setting names it";
        break;
    case ENOTSUP:
        remedy = "use a camera that offers YUYV (4:2:2)";
        break;
    default:
        remedy = "check the device or choose another in the camera setting";
        break;
    }
    // strerrorname_np may have no name for a number, and then the number itself is printed. The
    // message reads "camera <id> <why> (<name>); <remedy>".
    const char *name = strerrorname_np(error);
    return "camera " + id + " " + why + " (" + (name != nullptr ? name : std::to_string(error)) + "); " + remedy;
}
