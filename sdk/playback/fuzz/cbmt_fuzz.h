// Fuzz entry of the cloud media transfer's readers, for the fuzz target and
// the tests only. Defined in cbmt_read.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// The bytes behind the first through the '$'/RTP analysis and depacketiser
// (cut into receives of 1 + first byte % 64 bytes) and then through the
// index reader, on one scratch context kept across calls. The receives
// analysed; -1 when the index reader accepted a count outside 1 to 3600.
int32_t Cbmt_Cloud_FuzzOne(const uint8_t *pucData, size_t size);
