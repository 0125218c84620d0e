// The harness's commands over the business settings stores (timing record
// "B_TIMERECORD", short video "B_SHORTRECORD", alarm record "B_ALARMRECORD",
// sensor "B_SENSOR"), listed atop
// cbcfg_tool_cmds.cpp. The host tool owns the output: it hands in the
// answer object to fill and the function that prints event lines.
#pragma once

#include <sstream>

#include "itrd_json.h"

using PFUN_CBCFGTOOL_EMIT = void (*)(ITRD_JSON *pstObj);

// Inits the four stores (a second Init by the owner answers 0) and registers
// the harness's change listener; the first non-zero result.
uint32_t CbcfgTool_Init(PFUN_CBCFGTOOL_EMIT pfunEmit);
void CbcfgTool_Destroy();
// One "bus ..." line after its first word: fills "op", "block", "ret" and
// the command's own fields.
void CbcfgTool_Bus(std::istringstream &in, ITRD_JSON *pstAnswer);
