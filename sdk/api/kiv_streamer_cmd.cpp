// Kiv_Streamer_Cmd: custom data to a viewer through the command adapter.
#include "kiv_streamer_cmd.h"

#include "cos_log.h"
#include "sa_streamer_adapters.h"
#include "sa_streamer_int.h"

int64_t Kiv_Streamer_Cmd::sendData(const uint8_t *data, uint64_t length, uint64_t peerCid) {
    COS_LOG_INFO(SA_LOGSTR, "send custom data cid[%llu] dataptr[0x%x] len[%d]", static_cast<unsigned long long>(peerCid),
                 static_cast<unsigned>(reinterpret_cast<uintptr_t>(data)), static_cast<int>(length));
    // The command module takes a 32-bit length: a longer block would go out cut.
    if (length > UINT32_MAX) return -1;
    uint32_t ret = Sa_Streamer_Cmd::defaultModule().sendCustomDataWithCID(peerCid, data, static_cast<uint32_t>(length));
    return ret == 0 ? 0 : -1;
}
