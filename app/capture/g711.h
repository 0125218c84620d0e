// G.711 sample conversions: 16-bit linear PCM to and from A-law and µ-law,
// and between the two laws through G.711's code conversion tables. Pure
// functions over one sample.
#pragma once

#include <cstdint>

uint8_t G711_LinearToALaw(int iPcm);
int16_t G711_ALawToLinear(uint8_t ucALaw);
uint8_t G711_LinearToULaw(int iPcm);
int16_t G711_ULawToLinear(uint8_t ucULaw);
uint8_t G711_ALawToULaw(uint8_t ucALaw);
uint8_t G711_ULawToALaw(uint8_t ucULaw);

// The code conversion tables, by the 7-bit magnitude of a code: the µ-law
// to A-law table holds the A-law magnitude + 1, the A-law to µ-law table
// the µ-law magnitude.
extern const uint8_t g_aucG711ULawToALaw[128];
extern const uint8_t g_aucG711ALawToULaw[128];
