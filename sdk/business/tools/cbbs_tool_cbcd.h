// cbbs_tool's commands of the peer command module (see cbbs_tool.cpp).
#pragma once

#include <sstream>
#include <string>

// Module 6 as the object interface sets it up: Cbcd_Init, the custom-data
// callback and the harness's answer sender (each answer printed, then sent
// on the command channel). Down: the reverse.
void CbbsToolCbcdUp();
void CbbsToolCbcdDown();
// Runs cmd, submit, submittime, custom and ptzhook; false for other words.
bool CbbsToolCbcdCmd(const std::string &cmd, std::istringstream &in);
