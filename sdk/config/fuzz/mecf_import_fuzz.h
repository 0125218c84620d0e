// Fuzz entry of the older-layout readers, for the fuzz target and the tests
// only: no caller of the configuration library sees it. Defined in
// mecf_import.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// Runs the text through the 3.00/3.20 file parsers (common as the own record
// and as a peer's, ability, extra) and the 2.00 tag parses, each on scratch
// records outside the store's lists; upload flags reach Mecf_SyncAdd with a
// scratch record. Answers the number of JSON parsers that took the text, or
// -1 when a record was left with a field out of its bounds. The store must
// be started.
int32_t Mecf_Import_FuzzOne(const uint8_t *pucData, size_t size);
