// The selection table: a python writer builds a recording tree from the
// file layouts alone, a python model of the selection rules gives each
// case's answer, and the selection tool's JSON lines must match it under jq
// (events, describes and data, both directions, pages 0, 10 at index 2 and
// 500, sign and stream filters, counts, time axis and calendar).
#include <gtest/gtest.h>

#include <string>

#include "cos_run_tool.h"
#include "cos_test_dir.h"

namespace {

TEST(SelectTable, ToolMatchesTheModel) {
    CosTestDir dir;
    const CosToolResult r = CosRunTool(CosPython() + " " + CosTestSourceDir() + "/merd_select_check.py " +
                                       MERD_SELECT_PATH + " " + dir.path() + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_NE(r.out.find("failed 0"), std::string::npos) << r.out;
}

}  // namespace
