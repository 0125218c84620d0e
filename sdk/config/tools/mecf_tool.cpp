// Store tool: drives the configuration store from a script for checks; the
// commands and options are described in mecf_tool_cmds.cpp.
#include "mecf_tool_cmds.h"

int main(int argc, char **argv) { return MecfTool_Main(argc, argv); }
