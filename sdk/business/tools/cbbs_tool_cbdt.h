// cbbs_tool's commands of detection (see cbbs_tool.cpp).
#pragma once

#include <sstream>
#include <string>

// --manual: the tool's clock in the time slot (starting at the real time)
// and detection stepped by "pass" only.
void CbbsToolCbdtManual();
// Before the SDK goes down: the camera picture writer stops and the raw
// cache is closed.
void CbbsToolCbdtDown();
// Runs clock, pass, detect and camera; false for other words.
bool CbbsToolCbdtCmd(const std::string &cmd, std::istringstream &in);
