// Shared by the file functions of the OS layer (cos_file.cpp over
// cos_file_sys.cpp) only: the platform facts that the atomic save and the
// run-log rotation need beyond the file table. No state besides this
// process's start time, read once.
#pragma once

#include <cstdint>

// This process's id.
uint32_t Cios_FileProcessId();
// True when no process with the id runs (a zombie still counts as running).
bool Cios_FileProcessGone(uint32_t uiPid);
// Start of this process, seconds since 1970.
int64_t Cios_FileProcessStart();
// 64 bits nobody can predict (the system's random source).
uint64_t Cios_FileNonce();
// Modification time in nanoseconds since 1970 of a regular file, examined
// without following a link; false for anything else or when it is missing.
bool Cios_FileModifyTimeNs(const char *pucPath, int64_t *pllNs);
