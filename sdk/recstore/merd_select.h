// Selections over a camera's recordings: the calendar of its days, the time
// axis of what was recorded, pages of events, describe records or all
// recorded data (oldest or newest first), and their counts.
//
// Any thread; each call reads the index and event files on the caller's
// thread without locks while the manager appends, and changes nothing (a
// torn last entry or record ends the reading of that file). Ranges are
// epoch seconds: a negative start becomes 0, a stop past now becomes now.
// Every selection returns a list head allocated zeroed (COS_MALLOCCLR) whose
// nodes are embedded in zeroed items; NULL when nothing was selected, a
// check failed or memory ran out (then nothing half-built is returned). The
// caller owns the list and frees it with Merd_FreeSelectList.
#pragma once

#include <cstdint>

#include "cos_list.h"
#include "merd.h"

constexpr uint32_t MERD_SELECT_PAGE_MAX = 500;   // items of one page: bounds a reply and the walk

// Calendar item: the day name "YYYYMMDD", zero filled.
struct stru_MERD_DATE_NODE {
    char aucDate[16];
    stru_COS_LIST_NODE stNode;
};

// Time-axis item: a span of recorded time, epoch seconds, both ends included.
struct stru_MERD_TIMEAXIS_NODE {
    uint64_t ullStartTime;
    uint64_t ullStopTime;
    stru_COS_LIST_NODE stNode;
};

// Event, describe and data item: the event first, so a node's data pointer
// is also a stru_CBRD_EVENT_INF pointer.
struct stru_MERD_EVENT_NODE {
    stru_CBRD_EVENT_INF stInf;
    stru_COS_LIST_NODE stNode;
};

// Every valid day of the camera in index order; the range must span a day.
stru_COS_LIST *Merd_SelectCalendar(uint32_t uiCamId, int64_t llStart, int64_t llStop);
stru_COS_LIST *Merd_SelectTimeAxis(uint32_t uiCamId, int64_t llStart, int64_t llStop);
// Pages: mode 0 oldest first, 1 newest first; page size at most 500 (0 for
// 500 from the first record); the page index skips page size x index
// countable records. Stream -1 is any stream; Ex sign ids are below
// 0x7FFFFFFF, a describe sign filter of -1 is any sign.
stru_COS_LIST *Merd_SelectEvent(uint32_t uiCamId, uint32_t uiMode, int64_t llStart, int64_t llStop,
                                uint32_t uiPageSize, uint32_t uiPageIndex);
stru_COS_LIST *Merd_SelectEventEx(uint32_t uiCamId, int32_t iStreamId, uint32_t uiSignId, uint32_t uiMode,
                                  int64_t llStart, int64_t llStop, uint32_t uiPageSize, uint32_t uiPageIndex);
stru_COS_LIST *Merd_SelectDescribe(uint32_t uiCamId, uint32_t uiMode, int64_t llStart, int64_t llStop,
                                   uint32_t uiPageSize, uint32_t uiPageIndex);
stru_COS_LIST *Merd_SelectDescribeEx(uint32_t uiCamId, int32_t iStreamId, int32_t iSignId, uint32_t uiMode,
                                     int64_t llStart, int64_t llStop, uint32_t uiPageSize, uint32_t uiPageIndex);
stru_COS_LIST *Merd_SelectRd(uint32_t uiCamId, uint32_t uiMode, int64_t llStart, int64_t llStop,
                             uint32_t uiPageSize, uint32_t uiPageIndex);

// Counts by the same rules as the pages count records: events by their
// start (and clips), describes by their records; 0 on a failed check.
uint32_t Merd_GetEventCount(uint32_t uiCamId, int64_t llStart, int64_t llStop);
uint32_t Merd_GetEventCountEx(uint32_t uiCamId, int32_t iStreamId, uint32_t uiSignId, int64_t llStart,
                              int64_t llStop);
uint32_t Merd_GetDescribeCount(uint32_t uiCamId, int64_t llStart, int64_t llStop);
uint32_t Merd_GetDescribeCountEx(uint32_t uiCamId, int32_t iStreamId, uint32_t uiSignId, int64_t llStart,
                                 int64_t llStop);

// Frees every item and the head; 2 for NULL.
uint32_t Merd_FreeSelectList(stru_COS_LIST *pstList);
