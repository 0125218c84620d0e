// Fuzz entry of the JPEG decoder, for the fuzz target and the tests only:
// no caller of the capture library sees it. Defined in jpeg_decoder.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes the bytes with a record of the default size; returns the result.
uint16_t Jpeg_FuzzOne(const uint8_t *pucData, size_t size);
