// The five code maps, one table of cases.
#include <gtest/gtest.h>

#include "meau.h"

namespace {

TEST(MeauCodes, MapsGiveTheSdkCodes) {
    // Patterns in the rows: the server map gives 0 for 1000 and 1004 and turns many 2xxx codes
    // into 1xxx (2001 to 1001), but 2006 and 2008 fall to the catch-all 1299 and 2201 gives 1200.
    // 9999 passes through unchanged and 0 gives 1299. Several states and HTTP errors give 0, and
    // ret values 0 and 1 give 99.
    const struct {
        // A plain function pointer, so all five maps must share the uint32_t to uint32_t
        // signature.
        uint32_t (*map)(uint32_t);
        const char *name;
        uint32_t in;
        uint32_t out;
    } cases[] = {
        {Meau_ServerCodeToErrCode, "server", 1000, 0},   {Meau_ServerCodeToErrCode, "server", 1004, 0},
        {Meau_ServerCodeToErrCode, "server", 2001, 1001}, {Meau_ServerCodeToErrCode, "server", 2005, 1005},
        {Meau_ServerCodeToErrCode, "server", 2006, 1299}, {Meau_ServerCodeToErrCode, "server", 2007, 1007},
        {Meau_ServerCodeToErrCode, "server", 2008, 1299}, {Meau_ServerCodeToErrCode, "server", 2009, 1008},
        {Meau_ServerCodeToErrCode, "server", 2013, 1012}, {Meau_ServerCodeToErrCode, "server", 2014, 1208},
        {Meau_ServerCodeToErrCode, "server", 2015, 1209}, {Meau_ServerCodeToErrCode, "server", 2105, 1105},
        {Meau_ServerCodeToErrCode, "server", 2110, 1110}, {Meau_ServerCodeToErrCode, "server", 2201, 1200},
        {Meau_ServerCodeToErrCode, "server", 2208, 1207}, {Meau_ServerCodeToErrCode, "server", 3002, 1401},
        {Meau_ServerCodeToErrCode, "server", 3004, 1403}, {Meau_ServerCodeToErrCode, "server", 3201, 1413},
        {Meau_ServerCodeToErrCode, "server", 3210, 1422}, {Meau_ServerCodeToErrCode, "server", 4002, 1301},
        {Meau_ServerCodeToErrCode, "server", 4003, 1302}, {Meau_ServerCodeToErrCode, "server", 4005, 1309},
        {Meau_ServerCodeToErrCode, "server", 4101, 1303}, {Meau_ServerCodeToErrCode, "server", 4201, 1304},
        {Meau_ServerCodeToErrCode, "server", 4204, 1307}, {Meau_ServerCodeToErrCode, "server", 9000, 1308},
        {Meau_ServerCodeToErrCode, "server", 9999, 9999}, {Meau_ServerCodeToErrCode, "server", 0, 1299},
        {Meau_ServerStateToErrCode, "state", 0, 0},       {Meau_ServerStateToErrCode, "state", 1, 2000},
        {Meau_ServerStateToErrCode, "state", 2, 0},       {Meau_ServerStateToErrCode, "state", 8, 0},
        {Meau_ServerStateToErrCode, "state", 9, 2000},    {Meau_ServerStateToErrCode, "state", 17, 2001},
        {Meau_ServerStateToErrCode, "state", 18, 2011},   {Meau_ServerStateToErrCode, "state", 19, 2012},
        {Meau_ServerStateToErrCode, "state", 20, 2013},   {Meau_ServerStateToErrCode, "state", 22, 2000},
        {Meau_ServerStateToErrCode, "state", 23, 2002},   {Meau_ServerStateToErrCode, "state", 24, 2000},
        {Meau_SubStateToErrCode, "sub", 0, 0},            {Meau_SubStateToErrCode, "sub", 3, 0},
        {Meau_SubStateToErrCode, "sub", 16, 2100},        {Meau_SubStateToErrCode, "sub", 17, 2101},
        {Meau_SubStateToErrCode, "sub", 18, 18},          {Meau_SubStateToErrCode, "sub", 19, 2102},
        {Meau_SubStateToErrCode, "sub", 20, 1204},
        {Meau_HttpErrToErrCode, "http", 3, 0},            {Meau_HttpErrToErrCode, "http", 4, 2013},
        {Meau_HttpErrToErrCode, "http", 5, 2013},         {Meau_HttpErrToErrCode, "http", 6, 2002},
        {Meau_HttpErrToErrCode, "http", 7, 2003},         {Meau_HttpErrToErrCode, "http", 8, 2003},
        {Meau_HttpErrToErrCode, "http", 9, 2003},         {Meau_HttpErrToErrCode, "http", 10, 2013},
        {Meau_HttpErrToErrCode, "http", 11, 2004},        {Meau_HttpErrToErrCode, "http", 12, 2001},
        {Meau_HttpErrToErrCode, "http", 13, 0},
        {Meau_RetToErrCode, "ret", 2, 1},                 {Meau_RetToErrCode, "ret", 13, 6},
        {Meau_RetToErrCode, "ret", 3, 8},                 {Meau_RetToErrCode, "ret", 0, 99},
        {Meau_RetToErrCode, "ret", 1, 99},
    };
    // EXPECT, not ASSERT, so every failing row is reported in one run, each tagged with its map
    // name and input.
    for (const auto &c : cases) EXPECT_EQ(c.out, c.map(c.in)) << c.name << " " << c.in;
}

}  // namespace
