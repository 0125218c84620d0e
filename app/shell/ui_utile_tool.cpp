// Tick and language code (see ui_utile_tool.h).
#include "ui_utile_tool.h"

#include <glib.h>

#include "cos_thread.h"

namespace {

// Returns the tick of the first call to Origin and never changes after that, because the
// function-static is initialised only once.
uint32_t Origin() {
    static const uint32_t origin = Cos_GetTickCount();
    return origin;
}

}  // namespace

uint32_t UIUtileTool::getCurrentTicket() {
    const uint32_t origin = Origin();
    // The difference is taken modulo 2^32, so it stays right across a wrap of the OS counter: an
    // origin of 4294967000 and a current tick of 704 give 1000.
    return static_cast<uint32_t>(Cos_GetTickCount() - origin);
}

int32_t UIUtileTool::lanuageCodeOf(const std::string &name) {
    // The language and territory, without codeset or modifier.
    const std::string id = name.substr(0, name.find_first_of(".@"));
    const std::string lang = id.substr(0, id.find('_'));
    // The whole locale id is checked before the bare language, so plain "zh" or "zh_MO" falls
    // through to 2; "en_US@euro" becomes id "en_US" and gives 2.
    if (id == "zh_CN" || id == "zh_SG") return 1;
    if (id == "zh_TW" || id == "zh_HK") return 3;
    if (lang == "ko") return 7;
    if (lang == "ja") return 5;
    return 2;
}

int32_t UIUtileTool::getLanuageCode() {
    Origin();
    const gchar *const *names = g_get_language_names();
    // With no name from GLib, the empty string gives 2.
    return lanuageCodeOf(names != nullptr && names[0] != nullptr ? names[0] : "");
}

bool UIUtileTool::isHans() {
    const int32_t code = getLanuageCode();
    return code == 1 || code == 3;
}
