// Stand-ins for the media packets of stream channels (sending live and
// recorded media, receiving packets into the play caches), which land in
// their own files and then replace this one. Until then nothing is sent or
// received: a slot switch only clears its mark, a media packet is dropped,
// and no packet is ever half sent.
#include "cos_log.h"
#include "tras_int.h"
#include "tras_stream.h"

uint32_t TrasTunnel_ContinueStreamSend(stru_TRAS_BASE *, stru_TRAS_PEER *pstPeer, stru_TRAS_SLOT *,
                                       uint32_t *puiDone) {
    if (pstPeer->ucSlotSwitched.load(std::memory_order_relaxed)) pstPeer->ucSlotSwitched.store(0);
    *puiDone = 0;
    return COS_OK;
}

int32_t TrasTunnel_StartStreamSend(stru_TRAS_BASE *, stru_TRAS_PEER *, stru_TRAS_SLOT *) { return 1; }

int32_t TrasStream_ParseData(stru_TRAS_STREAM *, const uint8_t *, uint32_t) {
    Tras_StubRecord(__FUNCTION__);
    return 0;
}

uint32_t TrasStream_IsSendFinished(stru_TRAS_STREAM *) { return 1; }

void TrasStream_OnReaderSeek(stru_TRAS_STREAM *) {}
