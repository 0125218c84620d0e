// Kiv_Streamer_Media: the media module's events. No write channel is
// described through this part yet, so channel events find none.
#include "kiv_streamer_media.h"

#include "cos_log.h"
#include "sa_streamer_int.h"

void Kiv_Streamer_Media::recvVideoCompressStateUpdateNotify(uint64_t channelId, int32_t writeFlag) {
    COS_LOG_ERR(SA_LOGSTR,
                "SA Streamer recv VideoCompressStateUpdate channelid[%d] writeflag[%d] Error,can not find the camereid "
                "and streamid",
                static_cast<int>(channelId), writeFlag);
}

void Kiv_Streamer_Media::recvAudioCompressStateUpdateNotify(uint64_t channelId, int32_t writeFlag) {
    COS_LOG_ERR(SA_LOGSTR,
                "SA Streamer recv AudioCompressStateUpdate channelid[%d] writeflag[%d] Error,can not find the micid",
                static_cast<int>(channelId), writeFlag);
}

void Kiv_Streamer_Media::recvNeedKeyFrameNotify(uint64_t channelId) {
    COS_LOG_ERR(SA_LOGSTR,
                "SA Streamer recv recvNeedKeyFrameNotify channelid[%d] Error,can not find the cameraid and streamid",
                static_cast<int>(channelId));
}

void Kiv_Streamer_Media::recvRevStreamNotify(uint64_t playerHandle, uint64_t peerCid) {
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer recv RevStreamNotify handle[0x%x] cid[%llu]",
                 static_cast<unsigned>(playerHandle), static_cast<unsigned long long>(peerCid));
    if (Kiv_Streamer_Media_RevStream_Delegate *d = revStreamDelegate()) d->onRevStreamStatus(peerCid, nullptr, 0);
}

void Kiv_Streamer_Media::recvPlayerStatusNotify(uint64_t playerHandle, int32_t status) {
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer recv PlayerStatusNotify handle[0x%x] status[%d]",
                 static_cast<unsigned>(playerHandle), status);
}
