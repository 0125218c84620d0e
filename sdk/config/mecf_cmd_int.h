// What the peer-command files share (never included from another folder).
#pragma once

#include <cstdint>
#include <string>

#include "mecf_int.h"

// The key id a fuzz run's commands come from (a known, authenticated peer).
constexpr uint64_t MECF_CMD_FUZZ_PEER = 77;

// Mecf_CmdAdd without the call recorder: the store's own answers and
// handshakes.
uint32_t Mecf_CmdAddJob(uint64_t ullKeyId, uint32_t uiMethod, uint32_t uiKind, uint32_t uiContent,
                        uint32_t uiRspType, uint32_t uiMsgId);
// True between Mecf_Cmd_Init and Mecf_Cmd_Destroy.
bool Mecf_CmdStarted();
// The head of a command text for log lines: method, CID, ids, response
// type; never the content.
std::string Mecf_CmdHeadText(const char *pucText);
