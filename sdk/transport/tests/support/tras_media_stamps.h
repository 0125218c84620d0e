// Frame stamps for the hand-run latency figures: while a stamp file is
// open, the media feed notes each video frame it writes into the live cache
// and the play-cache writer each video frame it reads out, one line each:
// "w <channel> <key> <monotonic ns>" or "r ...", the key being the frame's
// MD5 in hex. Lines of the two sides pair up by key (the cache restamps
// frames, so their stamps cannot); the clock is CLOCK_MONOTONIC, the same
// in every process of the machine. Any thread; one file at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

// 0, or 1 when the file cannot be made. A file already open is closed first.
uint32_t TrasMediaStamps_Open(const std::string &path);
bool TrasMediaStamps_IsOpen();
// A frame's key: its MD5 in hex.
std::string TrasMediaStamps_Key(const uint8_t *pucData, size_t uiLen);
// CLOCK_MONOTONIC in ns.
int64_t TrasMediaStamps_Now();
// Notes one frame ('w' written, 'r' read) at that time; nothing while no
// file is open.
void TrasMediaStamps_Note(char cWhat, uint32_t uiChannel, const std::string &key, int64_t llNs);
void TrasMediaStamps_Close();
