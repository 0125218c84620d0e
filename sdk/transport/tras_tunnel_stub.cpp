// Stand-ins for the stream layer, which the tunnel and the channels call:
// the rare calls and the stream messages are recorded (name and monotonic
// second, tras_stub.cpp's record); the per-pass steps are not, so the
// record stays readable. The stream layer removes this file when it lands.
#include "cos_log.h"
#include "tras_int.h"

// Until streams exist there is nothing to continue: a slot switch only
// clears its mark.
uint32_t TrasTunnel_ContinueStreamSend(stru_TRAS_BASE *, stru_TRAS_PEER *pstPeer, stru_TRAS_SLOT *,
                                       uint32_t *puiDone) {
    if (pstPeer->ucSlotSwitched.load(std::memory_order_relaxed)) pstPeer->ucSlotSwitched.store(0);
    *puiDone = 0;
    return COS_OK;
}

int32_t TrasTunnel_StartStreamSend(stru_TRAS_BASE *, stru_TRAS_PEER *, stru_TRAS_SLOT *) { return 1; }

uint32_t TrasStream_ProcessState(stru_TRAS_STREAM *, int64_t) { return COS_OK; }

uint32_t TrasStream_ProcessEvent(uint64_t, uint32_t, stru_TRAS_STREAM *, uint8_t) {
    Tras_StubRecord(__FUNCTION__);
    return COS_OK;
}

uint32_t TrasStream_Destroy(stru_TRAS_STREAM *pstStream) {
    Tras_StubRecord(__FUNCTION__);
    if (pstStream == nullptr) return COS_ERR;
    if (pstStream->pstChannel != nullptr && pstStream->pstChannel->pstStream == pstStream) {
        pstStream->pstChannel->pstStream = nullptr;
    }
    pstStream->pstChannel = nullptr;
    return TrasBase_PushStream(pstStream);
}

uint32_t TrasStream_ParseProtocal(stru_TRAS_STREAM *, const uint8_t *, uint32_t) {
    Tras_StubRecord(__FUNCTION__);
    return COS_OK;
}

int32_t TrasStream_ParseData(stru_TRAS_STREAM *, const uint8_t *, uint32_t) {
    Tras_StubRecord(__FUNCTION__);
    return 0;
}

uint32_t TrasStream_IsSendFinished(stru_TRAS_STREAM *) { return 1; }
