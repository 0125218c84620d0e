// Fuzz entry of the downloaded-packet decoder, for the fuzz target and the
// tests only. Defined in cbmd_cdown_dec.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// Feeds the bytes to the decoder as length-prefixed packets (into play
// caches it sets up when needed), then through the buffer scan, the index
// parser and the block-map reader. Returns how many pieces were accepted.
int32_t Cbmd_CDown_DecFuzzOne(const uint8_t *pucData, size_t size);
// Ends what the fuzz entry set up: the decoder's records and the play caches.
void Cbmd_CDown_DecFuzzEnd();
