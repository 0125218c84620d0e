// Shared inside the cloud download: the parts the hub drives. Parts that are
// not here yet answer from cbmd_cdown_stub.cpp as they do with nothing to
// work on (no work, requests refused).
#pragma once

#include <cstdint>

#include "cbmd_cdown.h"

constexpr const char *CBMD_CDOWN_LOGSTR = "PID_CBMD_CDOWN";
constexpr const char *CBMD_CDOWN_COM_LOGSTR = "PID_CBMD_CDOWN_COM";
constexpr const char *CBMD_CDOWN_CACHE_LOGSTR = "PID_CBMD_CDOWN_CACHE_MANAGE";

uint32_t Cbmd_CDown_FileListInit();
uint32_t Cbmd_CDown_FileListDestory();
uint32_t Cbmd_CDown_FileListUnBlockProcess(uint32_t uiTick);
uint32_t Cbmd_CDown_SearchFileListProcess(uint64_t llidPeerCid, uint32_t uiFileType, int32_t iCamId,
                                          uint32_t uiPageIndex, uint32_t uiPageSize, void *pfunResult,
                                          const char *pucDay, uint32_t uiStatus, uint64_t *plluReqId);

uint32_t Cbmd_CDown_FileIconInit();
uint32_t Cbmd_CDown_FileIconDestory();
uint32_t Cbmd_CDown_FileIconBlockProcess();
uint32_t Cbmd_CDown_FileIconUnBlockProcess(uint32_t uiTick);
uint32_t Cbmd_CDown_GetFileIconProcess(uint64_t llidPeerCid, const char *pucEid, uint8_t ucVersion,
                                       uint64_t *plluReqId);

uint32_t Cbmd_CDown_PlayInit();
uint32_t Cbmd_CDown_PlayDestory();
uint32_t Cbmd_CDown_PlayBlockProcess();
uint32_t Cbmd_CDown_PlayUnBlockProcess(uint32_t uiTick);
uint32_t Cbmd_CDown_PlayStart(const char *pucEid, uint64_t llidPeerCid, uint32_t uiMangeId, const char *pucDay,
                              uint32_t uiFileType, PFUN_CBMD_CDOWN_STATE pfunState);

// A local time text "YYYYMMDDhhmmss" moved that many calendar days back
// (the same clock time): 0, 1 for a bad text.
uint32_t Cbmd_CDown_DayTextBack(const char *pucTime, uint32_t uiDays, char *pucOut);

uint32_t Cbmd_CDown_ListGroupInit();
uint32_t Cbmd_CDown_ListGroupDestory();
uint32_t Cbmd_CDown_ListGroupUnBlockProcess(uint32_t uiTick);
uint32_t Cbmd_CDown_SearchFileInfoListGroup(uint64_t llidPeerCid, uint32_t uiFileType, int32_t iCamId,
                                            uint32_t uiNumPerDay, uint32_t uiStatus, uint64_t *plluReqId);

uint32_t Cbmd_CDown_DelInit();
uint32_t Cbmd_CDown_DelDestory();
uint32_t Cbmd_CDown_DelBlockProcess();
uint32_t Cbmd_CDown_DelOneDayProcess(uint64_t llidPeerCid, uint32_t uiFileType, const char *pucDay,
                                     uint64_t *plluReqId);
uint32_t Cbmd_CDown_DelEidProcess(uint64_t llidPeerCid, const stru_CBMD_DEL_EID *pstDelEid, uint32_t uiDelNum,
                                  uint64_t *plluReqId);

uint32_t Cbmt_Cloud_Request(const char *pucEid, uint64_t llidPeerCid, uint32_t uiUserValue, const char *pucDay,
                            PFUN_CBMT_STATUS pfunStatus, PFUN_CBMT_MEDIA pfunMedia, uint32_t *puiRoadId);
uint32_t Cbmt_CloudVa_Block();
uint32_t Cbmt_CloudVa_UnBlock(uint32_t uiTick);
