// What the peer-command files share (never included from another folder).
#pragma once

#include <cstdint>

#include "mecf_int.h"

// Mecf_CmdAdd without the call recorder: the store's own answers and
// handshakes.
uint32_t Mecf_CmdAddJob(uint64_t ullKeyId, uint32_t uiMethod, uint32_t uiKind, uint32_t uiContent,
                        uint32_t uiRspType, uint32_t uiMsgId);
// True between Mecf_Cmd_Init and Mecf_Cmd_Destroy.
bool Mecf_CmdStarted();
