// Fuzz entry of the talk-back input (a viewer's G.711 audio to the
// speaker), for the fuzz target and the tests only. Defined in
// audio_streamer.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// The first byte picks the stream's law (bit 0: A-law, else mu-law), the
// rest goes to a running streamer (one for the process, on the null device)
// as one talk-back buffer; then the speaker's ring is drained. 1 when the
// buffer played, 0 when it gave nothing (empty, refused as too long, too
// short for the resampler); -1 when a rule breaks: a ring beyond its size or
// not in whole samples, a refused buffer that left samples, a sample that
// is not finite or far out of range, a ring that does not drain.
int32_t Audio_Talkback_FuzzOne(const uint8_t *pucData, size_t size);
