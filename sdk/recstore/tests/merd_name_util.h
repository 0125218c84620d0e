// The recording service's side of recording names, for tests and
// benchmarks that read recordings by name: "%llu-%llu-%u-%u-%s.event"
// holds the event id, the data position, the duration, the camera and the
// name part. Header-only, no test framework.
#pragma once

#include <cstdio>
#include <string>

#include "merd.h"

// The event-info callback: fills id, position and camera from a name.
inline void MerdNameEventInf(const char *name, stru_CBRD_EVENT_INF *inf) {
    unsigned long long eid = 0, pos = 0;
    unsigned ms = 0, cam = 0;
    if (sscanf(name, "%llu-%llu-%u-%u-", &eid, &pos, &ms, &cam) == 4) {
        inf->ullEventId = eid;
        inf->ullDataPos = pos;
        inf->uiCamId = cam;
    }
}

// The name of an event of camera 0 with the given name part.
inline std::string MerdRecordingName(uint64_t eid, uint64_t pos, const char *part = "alarm") {
    return std::to_string(eid) + "-" + std::to_string(pos) + "-0-0-" + part + ".event";
}
