// The business core's records that the object interface reads field by
// field: the information records of the configuration notices and the
// settings taken before the start (cbbs.h), the schedule tables (cbcfg.h,
// cbrd_cfg.h), and the detection table, declared here with the business
// core's layout until its header exists.
#pragma once

#include <cstdint>

#include "cbbs.h"
#include "cbcfg.h"
#include "cbrd_cfg.h"

struct stru_CBDT_ALARMRECORDINFO {
    int32_t iCamIndex;
    uint32_t uiCount;
    stru_CBBS_SCHEDULE_INF astSchedules[CBBS_SCHEDULE_MAX];
};

