// Fuzz entry of the media packet receiver, for the fuzz target and the tests
// only. Defined in tras_stream_pkt.cpp, where it reaches the receiver itself.
#pragma once

#include <cstddef>
#include <cstdint>

// Input: one byte of set-up (bit 0: kind-2 channel, bit 1: live stream), then
// messages as u16 big-endian length and bytes ("$" to before "#"), each
// copied to a buffer of exactly its length and fed to the receiver over fresh
// play caches (the play cache modules must be started). Returns the number
// of messages fed, -1 for an empty input.
int32_t TrasStream_Media_FuzzOne(const uint8_t *pucData, size_t uiSize);
