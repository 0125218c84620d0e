// Facts about the computer and the application, as class functions without
// state: the hardware address, the operating system's version, which live
// encoder backend to use, and the application's version.
#pragma once

#include <string>

// The application's version.
inline constexpr const char *kAppVersion = "1.0.0";

class GetDeviceInfo {
public:
    // "%02X:%02X:%02X:%02X:%02X:%02X" of the interface the settings name, or
    // of the first non-loopback interface with a hardware address; the empty
    // text on failure. Writes "Mac Address: %s" or "Error: %s" to the system
    // log.
    static std::string getMacAddress();
    // The kernel release's first three numbers, "%d.%d.%d".
    static std::string getOSVersion();
    // Whether the software live encoder is to be used: the "encoder" setting
    // is "software" (the default).
    static bool isBeforeMacOS_10_8();
    // kAppVersion, after writing the build information to the system log.
    static std::string getAppVersion();
};
