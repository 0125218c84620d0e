// Test-only entries over the business settings parsers: each parses the
// bytes as a stored text into a fresh own configuration, builds it again and
// reads that back. 1 taken, 0 refused (no JSON object), -1 a fault: a table
// beyond its limits or a rebuilt text that does not read back.
#pragma once

#include <cstddef>
#include <cstdint>

int32_t Cbrd_Cfg_FuzzOne(const uint8_t *pucData, size_t size);
int32_t Cbsv_Cfg_FuzzOne(const uint8_t *pucData, size_t size);
int32_t Cbdt_MCfg_FuzzOne(const uint8_t *pucData, size_t size);
int32_t Cbdt_SCfg_FuzzOne(const uint8_t *pucData, size_t size);
