// Result-code maps: pure functions, any thread.
#include <array>

#include "meau.h"

namespace {

// An inclusive span of server reply codes sharing one offset; the first span in kServerCodes that
// holds a code decides its SDK code.
struct Range {
    uint32_t from;
    uint32_t to;
    int32_t shift;  // SDK code = reply code + shift
};

// Server reply codes; anything not listed gives 1299.
constexpr Range kServerCodes[] = {
    {1000, 1000, -1000}, {1004, 1004, -1004}, {2001, 2005, -1000}, {2007, 2007, -1000},
    {2009, 2013, -1001}, {2014, 2015, -806},  {2105, 2110, -1000}, {2201, 2208, -1001},
    {3002, 3004, -1601}, {3201, 3210, -1788}, {4002, 4003, -2701}, {4005, 4005, -2696},
    {4101, 4101, -2798}, {4201, 4204, -2897}, {9000, 9000, -7692}, {9999, 9999, 0},
};
constexpr uint32_t kServerCodeOther = 1299;

constexpr std::array<uint32_t, 24> kServerStates = {
    0, 2000, 0, 0, 0, 0, 0, 0, 0, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2000, 2001, 2011, 2012, 2013, 2000, 2000, 2002,
};
constexpr uint32_t kServerStateOther = 2000;

}  // namespace

// Scans the spans in order and adds the matching shift: 2010 lies in 2009–2013, so it becomes 2010
// − 1001 = 1009, while 9999 stays 9999 and 1005 falls through to 1299.
uint32_t Meau_ServerCodeToErrCode(uint32_t uiCode) {
    for (const Range &r : kServerCodes) {
        if (uiCode >= r.from && uiCode <= r.to) return static_cast<uint32_t>(static_cast<int32_t>(uiCode) + r.shift);
    }
    return kServerCodeOther;
}

// The state indexes the table directly, so state 17 gives 2001 and state 1 gives 2000; every state
// from 24 upward gets kServerStateOther.
uint32_t Meau_ServerStateToErrCode(uint32_t uiState) {
    return uiState < kServerStates.size() ? kServerStates[uiState] : kServerStateOther;
}

uint32_t Meau_SubStateToErrCode(uint32_t uiState) {
    switch (uiState) {
    case 0: case 1: case 2: case 3: return 0;
    case 16: return 2100;
    case 17: return 2101;
    case 19: return 2102;
    case 20: return 1204;
    // States not listed pass through unchanged, so 18 returns 18.
    default: return uiState;
    }
}

uint32_t Meau_HttpErrToErrCode(uint32_t uiStatus) {
    switch (uiStatus) {
    case 4:   // the reply did not parse: a broken reply, not a success
    case 5:   // cancelled: no answer came
        return 2013;
    case 6: return 2002;
    case 7: case 8: case 9: return 2003;
    case 10: return 2013;
    case 11: return 2004;
    case 12: return 2001;
    // Any status not listed, 0 included, maps to 0.
    default: return 0;
    }
}

uint32_t Meau_RetToErrCode(uint32_t uiRet) {
    switch (uiRet) {
    case 2: return 1;
    case MEAU_RET_NO_ADDR: return 6;
    case 3: return 8;
    // Every other value, 0 included, maps to 99.
    default: return 99;
    }
}
