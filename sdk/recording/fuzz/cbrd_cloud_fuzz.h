// Fuzz entry of the cloud event day files' readers, for the fuzz target and
// the tests only. Defined in cbrd_cloud_event_file.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// The clock of the entry's call: records of a seed are young or old against it.
constexpr int64_t CBRD_CLOUD_FUZZ_NOW = 1700000000;
// Longer inputs are not tried (2,048 records).
constexpr size_t CBRD_CLOUD_FUZZ_MAX = 262144;

// The bytes as the day file of camera 0 (one file under the cache path's
// "cloudv3", rewritten by each call; the OS layer must have a cache path),
// read as the cloud manager reads it: every event taken in turn, the
// repair of interrupted uploads and the end of each upload it names (as
// once its cloud event's deletion is taken), the events taken again, then
// the first marked uploading and done. The clock reads CBRD_CLOUD_FUZZ_NOW
// while it runs. The number of events taken after the repair; -1 when a
// rule breaks: an event taken that is not pending, young and well named, a
// position that goes back or past the end, an upload the repair leaves
// without naming it or that stays after its end, a file whose length
// changed, a mark that did not land.
int32_t Cbrd_Cloud_FuzzOne(const uint8_t *pucData, size_t size);
