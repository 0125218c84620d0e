// Device information over the platform's device facts (see get_device_info.h).
#include "get_device_info.h"

#include <cstdio>

#include "app_settings.h"
#include "device_facts.h"
#include "sys_log.h"

#ifndef SHELL_BUILD_TYPE
// A build that does not define SHELL_BUILD_TYPE logs "unknown" as its build in getAppVersion's
// line.
#define SHELL_BUILD_TYPE "unknown"
#endif

std::string GetDeviceInfo::getMacAddress() {
    uint8_t mac[DEVFACTS_MAC_LEN] = {};
    const char *failure = nullptr;
    if (!DevFacts_MacAddress(AppSettings_Current().networkInterface, mac, &failure)) {
        SysLog_Write("Error: %s", failure);
        return "";
    }
    // Six two-digit hex pairs and five colons make 17 characters, plus the terminator.
    char text[18];
    snprintf(text, sizeof(text), "%02X:%02X:%02X:%02X:%02X:%02X", mac[0], mac[1], mac[2], mac[3], mac[4], mac[5]);
    SysLog_Write("Mac Address: %s", text);
    return text;
}

std::string GetDeviceInfo::getOSVersion() { return DevFacts_OsVersion(); }

// Decided by the encoder setting alone, never by the running system's version: true only for the
// software backend.
bool GetDeviceInfo::isBeforeMacOS_10_8() { return AppSettings_Current().encoder == EncoderBackend::Software; }

std::string GetDeviceInfo::getAppVersion() {
    SysLog_Write("build information: name camstreamer, version %s, build %s, compiler %s", kAppVersion,
                 SHELL_BUILD_TYPE, __VERSION__);
    return kAppVersion;
}
