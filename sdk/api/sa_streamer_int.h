// Shared by the object interface's files: its module text and module id.
#pragma once

#include <cstdint>

inline constexpr const char *SA_LOGSTR = "PID_SA";
constexpr uint32_t SA_PID = 3;   // the object interface's module id
