// Types shared by the business settings stores (timing record, short video,
// alarm record, sensor): the weekly schedule interval and a camera's table
// of them, the common head of every configuration record, and the change
// listener. Each store's own header declares its entry points.
#pragma once

#include <cstdint>

// Limits of every schedule table.
constexpr uint32_t CBBS_SCHEDULE_MAX = 16;  // intervals in one table
constexpr uint32_t CBBS_CFG_CAM_MAX = 8;    // camera tables in a block

// Change counter a fresh own configuration starts at.
constexpr uint32_t CBBS_CFG_SIGN_START = 100;

// One weekly interval, 24 bytes. The enable slot is pointer wide; texts carry
// its low 32 bits, a parse writes only those, and "enabled" compares the
// whole slot with 1.
struct stru_CBBS_SCHEDULE_INF {
    uint64_t bEnable;
    uint32_t uiWeekFlag;   // bit 0 Monday .. bit 6 Sunday
    uint32_t uiStartTime;  // seconds of the day
    uint32_t uiStopTime;   // seconds of the day
    uint32_t uiInterval;   // passed on unchanged (alarm level or threshold)
};
static_assert(sizeof(stru_CBBS_SCHEDULE_INF) == 24, "intervals are compared 24 bytes each");

// A camera's (or sensor's) table: only the first uiCount slots mean anything.
struct stru_CBBS_SCHEDULE_TABLE {
    uint32_t uiCount;
    stru_CBBS_SCHEDULE_INF astSchedules[CBBS_SCHEDULE_MAX];
};

// Head of every configuration record, first in each block's record.
struct stru_CBCFG_HEAD {
    uint64_t ullKeyId;      // -1 the own device, else the peer's CID
    uint32_t uiRetireTime;  // monotonic tick (ms) at which the record was retired
    uint32_t uiSign;        // the block's change counter ("sign")
};

// Called after every save with (key id, 0), on the saving thread and with no
// store lock held, so it may call the store's getters. Its result is ignored.
using PFUN_CBCFG_LISTEN_CHANGE = uint32_t (*)(uint64_t ullKeyId, uint32_t uiValue);
