// Fuzz entry of the configuration block parsers, for the fuzz target and the
// tests only: no caller of the configuration library sees it. Defined in
// mecf_block_field.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// The text through every block parser of a scratch own record and a scratch
// peer record, then every builder of the parsed records, each built text
// parsed again. The store must be started. Answers the number of block
// parsers that took the text; -1 when a built text does not read back (or
// for no data with a length).
int32_t Mecf_Block_FuzzOne(const uint8_t *pucData, size_t size);
