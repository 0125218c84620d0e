// The store tool's commands for tools that run the configuration store
// themselves; the commands are listed atop mecf_tool_cmds.cpp.
#pragma once

#include <string>

// The store tool: options and script as its usage line says.
int MecfTool_Main(int argc, char **argv);

// One command line run against the store the caller started (OS layer up,
// Mecf_Init done): its answer line is printed with "cmd" set to answerName
// and "op" to the command's word. "init", "destroy" and "restart" are refused
// (rc 2): the host owns the store's life.
void MecfTool_RunHosted(const std::string &line, const std::string &answerName);
