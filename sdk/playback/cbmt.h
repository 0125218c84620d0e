// The cloud media transfer for viewers (module text "PID_CBMT").
#pragma once

#include <cstdint>

// 0, also when already initialised; 1 when the allocation mutex cannot be made.
uint32_t Cbmt_CloudViewer_Init();
// Frees every transfer context: 0.
uint32_t Cbmt_CloudViewer_Destory();

// The player's controls of a transfer by road id: 0; 1 when not
// initialised, not found, or (seek) while a seek is pending.
uint32_t Cbmt_Cloud_Pause(uint32_t uiRoadId);
uint32_t Cbmt_Cloud_Resume(uint32_t uiRoadId);
uint32_t Cbmt_Cloud_SetPlayTime(uint32_t uiRoadId, uint32_t uiMs);
// Asks the transfer to stop; it is freed by the steps: 0.
uint32_t Cbmt_Cloud_StopStream(uint32_t uiRoadId, uint32_t uiReason);
