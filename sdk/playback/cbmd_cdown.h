// The cloud download hub (event lists, data slices, thumbnails, the download
// cache) of module 11.
#pragma once

#include <cstdint>

// Makes the hub mutex and its parts: 0.
uint32_t Cbmd_CDown_Init();
// Stops the blocking thread and frees the parts: 0.
uint32_t Cbmd_CDown_Destory();
