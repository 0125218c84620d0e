// Cloud-storage channel: not running yet. Every producer operation refuses
// work ("mecs does not run"), so callers keep their data.
#include "cos_log.h"
#include "mecs_chan.h"
#include "mecs_int.h"

namespace {
uint32_t Refuse() {
    COS_LOG_ERR(MECS_LOGSTR, "mecs does not run");
    return COS_ERR;
}
}  // namespace

uint32_t Mecs_ChanStart() { return Refuse(); }
uint32_t Mecs_ChanStop() { return COS_OK; }
MECS_TASK Mecs_ChanTaskOpen(uint32_t, uint32_t, uint32_t, PFUN_MECS_GET_EVENTLIST, void *) {
    Refuse();
    return nullptr;
}
uint32_t Mecs_ChanTaskCloseAsync(MECS_TASK) { return Refuse(); }
uint32_t Mecs_ChanTaskAddBuf(MECS_TASK, uint32_t, const uint8_t *, uint32_t) { return Refuse(); }
uint32_t Mecs_ChanTaskFillData(MECS_TASK, uint32_t) { return Refuse(); }
uint32_t Mecs_ChanSendSliceInfo(MECS_TASK, ITRD_JSON *) { return Refuse(); }
uint32_t Mecs_ChanTaskSliceCount(MECS_TASK) { return 0; }
uint32_t Mecs_ChanUploadEvent(const char *, uint32_t) { return Refuse(); }
uint32_t Mecs_ChanUpdateEvent(const char *, uint32_t) { return Refuse(); }
uint32_t Mecs_ChanDelEvent(const char *) { return Refuse(); }
uint32_t Mecs_ChanSendExtUri(MECS_EVENT, const uint8_t *, uint32_t) { return Refuse(); }
uint32_t Mecs_ChanSendEx(MECS_EVENT, const uint8_t *, uint32_t, PFUN_MECS_EXT_DONE, void *) { return Refuse(); }
uint32_t Mecs_ChanGenTaskId(uint32_t) { return 0; }
