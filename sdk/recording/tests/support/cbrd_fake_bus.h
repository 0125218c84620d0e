// A small fake of the business core's two settings stores the recording
// module reads (timing-record schedules, alarm-record schedules and flags),
// for the tests and the tool until the business core has them. Tables are
// set by the test; a change is announced with Fire*, which calls the
// registered listeners on the calling thread as the stores would.
#pragma once

#include <cstdint>
#include <vector>

#include "cbrd_bus.h"

namespace cbrdfake {

void Reset();
void SetTiming(uint32_t cam, const std::vector<stru_CBBS_SCHEDULE_INF> &s);
void SetAlarm(uint32_t cam, const std::vector<stru_CBBS_SCHEDULE_INF> &s);
void SetAlarmFlags(uint32_t record, uint32_t cloud);
// Timing-record reads fail (1) while set.
void SetTimingFail(bool fail);
void FireTiming(uint64_t keyId);
void FireAlarm(uint64_t keyId);
uint32_t AlarmListeners();

// A window on the given week bits (all days by default), enabled.
inline stru_CBBS_SCHEDULE_INF Window(uint32_t start, uint32_t stop, uint32_t week = 0x7F, uint32_t value = 0) {
    return stru_CBBS_SCHEDULE_INF{1, week, start, stop, value};
}
inline stru_CBBS_SCHEDULE_INF AllDay() { return Window(0, 86399); }

}  // namespace cbrdfake
