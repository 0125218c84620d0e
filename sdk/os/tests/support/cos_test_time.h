// Local wall times as epoch seconds for the tests, under the zone the test
// set (TZ); mktime picks the DST side itself.
#pragma once

#include <cstdint>
#include <ctime>

inline int64_t CosLocalEpoch(int y, int mo, int d, int h = 0, int mi = 0, int s = 0) {
    struct tm t{};
    t.tm_year = y - 1900;
    t.tm_mon = mo - 1;
    t.tm_mday = d;
    t.tm_hour = h;
    t.tm_min = mi;
    t.tm_sec = s;
    t.tm_isdst = -1;
    return mktime(&t);
}
