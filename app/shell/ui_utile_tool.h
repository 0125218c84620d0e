// Small class functions of the application: the millisecond tick stamped on
// every frame handed to the SDK, and the numeric language code the SDK and
// the update check take.
//
// The tick counts the OS layer's monotonic milliseconds since the class was
// first used (any of its functions), as an unsigned 32-bit value that wraps
// after 2^32 ms (about 49.7 days); a change of the wall clock never moves
// it. Any thread may call these functions: the origin is fixed once, under
// the language's guarantee for function statics.
#pragma once

#include <cstdint>
#include <string>

class UIUtileTool {
public:
    static uint32_t getCurrentTicket();
    // From the first of the user's language names as GLib gives them
    // (LANGUAGE, LC_ALL, LC_MESSAGES, LANG): zh_CN and zh_SG 1, zh_TW and
    // zh_HK 3, ja 5, ko 7, anything else 2.
    static int32_t getLanuageCode();
    // YES for any Chinese (codes 1 and 3).
    static bool isHans();

    // The code of one language name ("zh_TW.UTF-8", "ko", "en_US@euro").
    static int32_t lanuageCodeOf(const std::string &name);
};
