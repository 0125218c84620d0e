// The JSON lines of the command-line tools (tras_tool, cbmd_tool): one
// answer or event a line on standard output, built through the JSON
// adapter. TrasToolEmit serialises the lines of all threads of the tool.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "itrd_json.h"

struct TrasToolJsonDel {
    void operator()(ITRD_JSON *j) const { iTrd_Json_Delete(j); }
};
using TrasToolJson = std::unique_ptr<ITRD_JSON, TrasToolJsonDel>;

// Prints the object as one line (not taken over).
void TrasToolEmit(ITRD_JSON *obj);
void TrasToolAddNum(ITRD_JSON *obj, const char *name, double v);
void TrasToolAddStr(ITRD_JSON *obj, const char *name, const char *v);
// {"cmd": CMD, "ret": RET}, for the command's further members.
TrasToolJson TrasToolAnswer(const std::string &cmd, uint32_t ret);
