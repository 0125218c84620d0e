// The application's key-to-text tables, one per language: the window's
// captions and states, the motion interval formats and the update dialogs.
// English, and simplified Chinese for the Chinese language codes; every
// other language reads English. A key no table has reads as itself.
#pragma once

#include <cstdint>
#include <string>

// lang: the application's language code (1 zh-Hans, 3 zh-Hant, 5 ja,
// 7 ko, 2 anything else).
std::string Window_LocalizedString(const std::string &key, int32_t lang);
