// The business core's records that the object interface reads field by
// field: the information records of the configuration notices and the
// settings taken before the start (cbbs.h), the schedule tables (cbcfg.h,
// cbrd_cfg.h, cbdt_cfg.h).
#pragma once

#include <cstdint>

#include "cbbs.h"
#include "cbcfg.h"
#include "cbdt_cfg.h"
#include "cbrd_cfg.h"
