// The application's settings file ("settings.json" in its configuration
// folder): written by the user or the run command, never by the program.
// Every key is optional and its default works on a machine with no device
// and no service (no lookup is made, no update is asked for).
//
// Contract.
//  - AppSettings_Load reads the whole file and checks every key before the
//    application creates or writes anything. A missing file gives the
//    defaults. A file that is not JSON, nests deeper than 64, is not one
//    object, or gives a key of the wrong type or range is refused with one
//    line naming the file and the fault (for a key: its name and what it
//    must be); the file itself is never touched. An unknown key is logged
//    once to the system log and ignored.
//  - The keys ("body_key", "config_key", "company_key") are never logged:
//    AppSettings_ToJson writes them as "***".
//  - AppSettings_Install keeps the checked settings for the whole process;
//    AppSettings_Current hands out a copy under a lock, so any thread may
//    read them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "tras.h"

enum class EncoderBackend { Software, Session };

struct AppSettings {
    std::string camera;  // "auto" or empty: the first V4L2 node offering YUYV, else the synthetic
                         // picture; "synthetic"; or a node path
    std::string cameraDir = "/dev";  // where "auto" looks for video<N> nodes
    std::string audio;   // "" or "auto": the default sound card, else the silent microphone; "null" or
                         // "silent": the silent microphone, no sound device opened; else an ALSA PCM name
    std::string speakerWav;  // with the silent microphone: what the speaker plays goes to this WAV file
    EncoderBackend encoder = EncoderBackend::Software;
    uint32_t watchdogSeconds = 3;
    stru_TRAS_DEPLOY_CFG services{};        // the transport's deployment record
    std::optional<std::string> bodyKey;     // none: the transport's built-in key
    std::optional<std::string> configKey;   // none: the OS layer's built-in key
    std::string caFile;                     // empty: the system store only
    std::string updateUrl;                  // empty: no update check
    std::string networkInterface;           // empty: the first with a hardware address
    std::string companyId;
    std::string companyKey;
    std::string appId;

    AppSettings();
};

// Limits of the checked values.
constexpr uint32_t kSettingsMaxFileBytes = 1024 * 1024;
constexpr uint32_t kSettingsWatchdogMaxSeconds = 3600;

// true with the settings (defaults for a missing file); false with the one
// line that says what is wrong, the settings left as they were.
bool AppSettings_Load(const std::string &path, AppSettings *out, std::string *error);

// The settings as a JSON object, secrets as "***" (the tool prints it).
std::string AppSettings_ToJson(const AppSettings &s);

void AppSettings_Install(const AppSettings &s);
AppSettings AppSettings_Current();
