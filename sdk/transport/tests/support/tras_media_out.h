// Writes what the stream channels put into the play caches to files, as a
// player would read it: DIR/<channel>.h264 (from the first I-frame) and
// DIR/<channel>.aac, for the tool's viewer role. One thread reads the
// caches of the channels reported open and closes a channel's files when it
// is reported closed.
#pragma once

#include <cstdint>
#include <string>

// Starts the writer thread (again: a new directory): 0, 1 when DIR cannot
// be written.
uint32_t TrasMediaOut_Start(const std::string &dir);
// A stream state as the state callback reports it (state 2 open, 4 closed).
void TrasMediaOut_OnState(uint32_t uiChannelId, uint32_t uiState);
// Stops the thread and closes every file (before the play caches go).
void TrasMediaOut_Stop();
