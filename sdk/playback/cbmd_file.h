// Picture and file transfer over the viewers' media channels.
#pragma once

#include <cstdint>

// Registers the media channel receiver: 0, or 1 when already initialised.
uint32_t Cbmd_File_Init();
// Stops the transfer thread and frees its tasks: 0, or 1 when not initialised.
uint32_t Cbmd_File_Destory();
