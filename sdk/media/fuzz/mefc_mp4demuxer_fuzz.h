// Fuzz entry of the MP4 reader, for the fuzz target and the tests only: no
// caller of the media library sees it. Defined in mefc_mp4demuxer.cpp, where
// it reaches the reader's own box reader and sample walk.
#pragma once

#include <cstddef>
#include <cstdint>

// Reads the memory image as a file and reads, seeks and loops through it
// with the reader's own code. 1 when the image was accepted, 0 refused.
int32_t Mefc_Mp4DeMuxer_FuzzOne(const uint8_t *pucData, size_t size);
