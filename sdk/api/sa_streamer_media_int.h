// Entry points that the media adapter calls through slots: the short-video
// module's start and end and the player pool's audio read and description.
// Tests replace a slot with CosSlot.
#pragma once

#include <atomic>
#include <cstdint>

struct struct_MEDT_AV_DES;

using PFUN_SA_MODULE_STEP = uint32_t (*)();
// (player handle, out frame, out length, out millisecond stamp): 0, or 1
// when the handle names no player (outputs untouched).
using PFUN_SA_PLAYER_GETAUDIORAW = uint32_t (*)(uint32_t uiPlayerId, uint8_t **ppucData, uint32_t *puiLen,
                                                uint32_t *puiTimeStamp);
// (player handle, out description): 0, or 1 when the handle names no player.
using PFUN_SA_PLAYER_GETMEDIADES = uint32_t (*)(uint32_t uiPlayerId, struct_MEDT_AV_DES *pstDes);

struct stru_SA_MEDIA_FUNS {
    std::atomic<PFUN_SA_MODULE_STEP> pfunShortVideoInit;
    std::atomic<PFUN_SA_MODULE_STEP> pfunShortVideoDestroy;
    std::atomic<PFUN_SA_PLAYER_GETAUDIORAW> pfunPlayerGetAudioRaw;
    std::atomic<PFUN_SA_PLAYER_GETMEDIADES> pfunPlayerGetMediaDes;
};

stru_SA_MEDIA_FUNS &Sa_GetMediaFuns();
