// The watermark's two bitmap fonts, shared by the drawing code only.
// Read-only tables, no state; safe from any thread.
#pragma once

#include <array>
#include <cstdint>

// Large font: 8 x 16 glyphs for the printable ASCII codes 32 to 126, one byte
// per row from the top, the most significant bit the leftmost pixel.
constexpr uint32_t MEWM_BIG_FIRST = 32;
constexpr uint32_t MEWM_BIG_LAST = 126;
constexpr uint32_t MEWM_BIG_W = 8;
constexpr uint32_t MEWM_BIG_H = 16;
extern const uint8_t g_aucMewmBigFont[MEWM_BIG_LAST - MEWM_BIG_FIRST + 1][MEWM_BIG_H];

// Small font: 4 x 6 glyphs, one byte per pixel (non-zero = on), row by row,
// for the codes 33 ('!') to 96 ('`'); lower-case letters use the capitals.
constexpr uint32_t MEWM_SMALL_FIRST = 33;
constexpr uint32_t MEWM_SMALL_LAST = 96;
constexpr uint32_t MEWM_SMALL_W = 4;
constexpr uint32_t MEWM_SMALL_H = 6;
using MewmSmallGlyphBits = std::array<uint8_t, MEWM_SMALL_W * MEWM_SMALL_H>;
extern const std::array<MewmSmallGlyphBits, MEWM_SMALL_LAST - MEWM_SMALL_FIRST + 1> g_astMewmSmallFont;

// Glyph of a character, or NULL when the font has none (the small font has
// no blank and no lower case of its own).
inline const uint8_t *Mewm_BigGlyph(unsigned char c) {
    return (c >= MEWM_BIG_FIRST && c <= MEWM_BIG_LAST) ? g_aucMewmBigFont[c - MEWM_BIG_FIRST] : nullptr;
}
inline const uint8_t *Mewm_SmallGlyph(unsigned char c) {
    if (c >= 'a' && c <= 'z') c = static_cast<unsigned char>(c - 'a' + 'A');
    return (c >= MEWM_SMALL_FIRST && c <= MEWM_SMALL_LAST) ? g_astMewmSmallFont[c - MEWM_SMALL_FIRST].data()
                                                           : nullptr;
}
