// The cloud media transfer for viewers (module text "PID_CBMT").
#pragma once

#include <cstdint>

// 0, also when already initialised; 1 when the allocation mutex cannot be made.
uint32_t Cbmt_CloudViewer_Init();
// Frees every transfer context: 0.
uint32_t Cbmt_CloudViewer_Destory();
