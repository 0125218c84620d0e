// Stand-ins for the channel and stream layers, which the tunnel calls: the rare calls are recorded (name and
// monotonic second, tras_stub.cpp's record); the per-pass and per-message
// steps are not, so the record stays readable. Each layer removes its own when it lands.
#include "cos_log.h"
#include "tras_int.h"

// Every channel message (not recorded): consumed.
int32_t TrasChannel_ParseMsg(stru_TRAS_PEER *, const uint8_t *, uint32_t) { return 0; }

uint32_t TrasTunnel_CloseAllChannel(stru_TRAS_BASE *, stru_TRAS_PEER *, int64_t) {
    Tras_StubRecord(__FUNCTION__);
    return COS_OK;
}

uint32_t TrasTunnel_ProcessChannelState(stru_TRAS_BASE *, stru_TRAS_PEER *, int64_t) { return COS_OK; }

uint32_t TrasChannel_ProcessEvent(stru_TRAS_BASE *, stru_TRAS_PEER *) { return COS_OK; }

// Until streams exist there is nothing to continue: a slot switch only
// clears its mark.
uint32_t TrasTunnel_ContinueStreamSend(stru_TRAS_BASE *, stru_TRAS_PEER *pstPeer, stru_TRAS_SLOT *,
                                       uint32_t *puiDone) {
    if (pstPeer->ucSlotSwitched.load(std::memory_order_relaxed)) pstPeer->ucSlotSwitched.store(0);
    *puiDone = 0;
    return COS_OK;
}

int32_t TrasTunnel_StartStreamSend(stru_TRAS_BASE *, stru_TRAS_PEER *, stru_TRAS_SLOT *) { return 1; }
