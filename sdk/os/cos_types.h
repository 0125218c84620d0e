// Basic types, result codes and the argument-check helpers shared by every
// SDK module. Everything here is header-only and has no state.
#pragma once

#include <cstddef>
#include <cstdint>

// Results of SDK functions: unsigned codes, 0 success.
enum : uint32_t {
    COS_OK = 0,
    COS_ERR = 1,
    COS_ERR_PARAM = 2,
    COS_ERR_MEM = 3,
    COS_ERR_PID_NOT_REG = 4,   // module id not registered
    COS_ERR_QUEUE = 5,         // queue not created
};

// The SDK's boolean is a 64-bit word holding 0 or 1.
using COS_BOOL = uint64_t;
constexpr COS_BOOL COS_TRUE = 1;
constexpr COS_BOOL COS_FALSE = 0;

// Module text of the OS layer's own log lines.
inline constexpr const char *COS_LOGSTR = "cos";
