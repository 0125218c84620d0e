// Stream channels: the public calls, the stream state machine and its
// reports (contract in tras_stream.h).
#include "cos_log.h"
#include "tras_channel_int.h"
#include "tras_int.h"
#include "tras_stream.h"

void TrasStream_InitRecord(stru_TRAS_STREAM *pstStream) {
    pstStream->iCamId.store(-1);
    pstStream->iStreamId.store(-1);
    pstStream->iMicId.store(-1);
}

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
