// Shared inside the service module only.
#pragma once

#include <cstdint>

// Bytes allocated for the reply of the request (0 when no node serves it);
// lets tests see the reply buffer's growth.
uint32_t Meau_NodeBufCap(uint32_t uiReqId);
