// Module messages and their typed values. See cos_msg.h for ownership; the
// values are records in the message's intrusive list, in the order added.
// A value is found by kind and key together. No locks: one thread builds a
// message, one handler reads it.
#include "cos_msg.h"

#include <cstring>

#include "cos_log.h"
#include "cos_mem.h"
#include "cos_pid.h"
#include "cos_str.h"

namespace {

bool MsgValid(const stru_COS_MSG *pstMsg) { return pstMsg != nullptr && pstMsg->uiMagic == COS_MSG_MAGIC; }

stru_COS_MSG_VAL *MsgFindVal(stru_COS_MSG *pstMsg, uint8_t ucType, uint32_t uiKey) {
    for (stru_COS_LIST_NODE *n = pstMsg->stValList.pstHead; n != nullptr; n = n->pstNext) {
        auto *pstVal = static_cast<stru_COS_MSG_VAL *>(n->pvData);
        if (pstVal->ucType == ucType && pstVal->uiKey == uiKey) return pstVal;
    }
    return nullptr;
}

// Releases what a value owns (not the value record itself). Custom-free
// addresses go to the destination's custom-free function, when it has one.
void MsgValRelease(const stru_COS_MSG *pstMsg, stru_COS_MSG_VAL *pstVal) {
    switch (pstVal->ucType) {
        case EN_COS_MSG_VAL_STR: COS_FREE(pstVal->unValue.pucStr); break;
        case EN_COS_MSG_VAL_STRUCT: COS_FREE(pstVal->pvData); break;
        case EN_COS_MSG_VAL_PTR: COS_FREE(pstVal->unValue.pvPtr); break;
        case EN_COS_MSG_VAL_CUSFREE: {
            PFUN_COS_CUSFREE pfunCusFree = Cos_PidGetCusFreeFun(pstMsg->uiDstPid);
            if (pfunCusFree != nullptr) pfunCusFree(pstMsg->uiMsgId, pstVal->uiKey, pstVal->unValue.pvPtr);
            break;
        }
        default: break;
    }
    pstVal->unValue.xxlValue = 0;
    pstVal->pvData = nullptr;
}

// A value record: from the message's own room while it lasts, else allocated.
stru_COS_MSG_VAL *MsgValAlloc(stru_COS_MSG *pstMsg) {
    if (pstMsg->uiInlineUsed < COS_MSG_INLINE_VALS) return &pstMsg->astInlineVal[pstMsg->uiInlineUsed++];
    return static_cast<stru_COS_MSG_VAL *>(COS_MALLOC(sizeof(stru_COS_MSG_VAL)));
}

// Gives a value record back; the message's own room is released with it
// (only the last one taken can be handed back before that).
void MsgValFree(stru_COS_MSG *pstMsg, stru_COS_MSG_VAL *pstVal) {
    if (pstVal >= pstMsg->astInlineVal && pstVal < pstMsg->astInlineVal + COS_MSG_INLINE_VALS) {
        if (pstVal == &pstMsg->astInlineVal[pstMsg->uiInlineUsed - 1]) pstMsg->uiInlineUsed--;
        return;
    }
    COS_FREE(pstVal);
}

// Adds a value of the kind and key: kinds 1 to 5 replace the first value of
// the same kind and key (the old copy released after the new one is ready,
// so a failure leaves the old value); kinds 6 and 7 always append. fill()
// stores the new value into the record.
template <class Fill>
uint32_t MsgPutVal(stru_COS_MSG *pstMsg, uint8_t ucType, uint32_t uiKey, Fill fill) {
    if (!MsgValid(pstMsg)) return COS_ERR;
    bool bAppend = ucType == EN_COS_MSG_VAL_PTR || ucType == EN_COS_MSG_VAL_CUSFREE;
    stru_COS_MSG_VAL *pstVal = bAppend ? nullptr : MsgFindVal(pstMsg, ucType, uiKey);
    if (pstVal != nullptr) {
        stru_COS_MSG_VAL stNew = *pstVal;
        if (!fill(&stNew)) return COS_ERR_MEM;
        MsgValRelease(pstMsg, pstVal);
        pstVal->unValue = stNew.unValue;
        pstVal->pvData = stNew.pvData;
        return COS_OK;
    }
    pstVal = MsgValAlloc(pstMsg);
    if (pstVal == nullptr) return COS_ERR_MEM;
    pstVal->ucType = ucType;
    pstVal->uiKey = uiKey;
    pstVal->unValue.xxlValue = 0;
    pstVal->pvData = nullptr;
    if (!fill(pstVal)) {
        MsgValFree(pstMsg, pstVal);
        return COS_ERR_MEM;
    }
    Cos_list_NodeInit(&pstVal->stNode, pstVal);
    Cos_List_NodeAddTail(&pstMsg->stValList, &pstVal->stNode);
    return COS_OK;
}

// Common getter body once the out has been checked and defaulted.
template <class Read>
uint32_t MsgGetVal(stru_COS_MSG *pstMsg, uint8_t ucType, uint32_t uiKey, Read read) {
    if (!MsgValid(pstMsg)) return COS_ERR_PARAM;
    const stru_COS_MSG_VAL *pstVal = MsgFindVal(pstMsg, ucType, uiKey);
    if (pstVal == nullptr) return COS_ERR;
    read(pstVal);
    return COS_OK;
}

}  // namespace

stru_COS_MSG *Cos_MsgAlloc(uint32_t uiSrcPid, uint32_t uiDstPid, uint32_t uiSrcSubId, uint32_t uiDstSubId,
                           uint32_t uiMsgId) {
    auto *pstMsg = static_cast<stru_COS_MSG *>(COS_MALLOC(sizeof(stru_COS_MSG)));
    if (pstMsg == nullptr) return nullptr;
    pstMsg->uiSrcPid = uiSrcPid;
    pstMsg->uiDstPid = uiDstPid;
    pstMsg->uiSrcSubId = uiSrcSubId;
    pstMsg->uiDstSubId = uiDstSubId;
    pstMsg->uiMsgId = uiMsgId;
    pstMsg->uiMagic = COS_MSG_MAGIC;
    pstMsg->uiFlag = 0;
    pstMsg->stValList = stru_COS_LIST{};
    pstMsg->uiInlineUsed = 0;
    return pstMsg;
}

void Cos_MsgFree(stru_COS_MSG *pstMsg) {
    if (!MsgValid(pstMsg)) return;
    while (pstMsg->stValList.pstHead != nullptr) {
        auto *pstVal = static_cast<stru_COS_MSG_VAL *>(Cos_list_NodeRmvHead(&pstMsg->stValList));
        MsgValRelease(pstMsg, pstVal);
        MsgValFree(pstMsg, pstVal);
    }
    pstMsg->uiMagic = 0;  // a late use of a freed message is then refused, not trusted
    COS_FREE(pstMsg);
}

uint32_t Cos_MsgAddUI(stru_COS_MSG *pstMsg, uint32_t uiKey, uint32_t uiValue) {
    return MsgPutVal(pstMsg, EN_COS_MSG_VAL_UI, uiKey, [&](stru_COS_MSG_VAL *v) {
        v->unValue.uiValue = uiValue;
        return true;
    });
}

uint32_t Cos_MsgAddStr(stru_COS_MSG *pstMsg, uint32_t uiKey, const char *pucValue) {
    return MsgPutVal(pstMsg, EN_COS_MSG_VAL_STR, uiKey, [&](stru_COS_MSG_VAL *v) {
        v->unValue.pucStr = nullptr;
        if (pucValue == nullptr) return true;
        v->unValue.pucStr = Cos_StrDup(pucValue);
        return v->unValue.pucStr != nullptr;
    });
}

uint32_t Cos_MsgAddHandle(stru_COS_MSG *pstMsg, uint32_t uiKey, void *hValue) {
    return MsgPutVal(pstMsg, EN_COS_MSG_VAL_HANDLE, uiKey, [&](stru_COS_MSG_VAL *v) {
        v->unValue.hHandle = hValue;
        return true;
    });
}

uint32_t Cos_MsgAddStruct(stru_COS_MSG *pstMsg, uint32_t uiKey, const void *pvStruct, uint32_t uiLen) {
    if (uiLen == 0) return COS_ERR;
    COS_CHECK_PTR(COS_LOGSTR, pvStruct);
    return MsgPutVal(pstMsg, EN_COS_MSG_VAL_STRUCT, uiKey, [&](stru_COS_MSG_VAL *v) {
        v->pvData = COS_MALLOCCLR(uiLen);
        if (v->pvData == nullptr) return false;
        memcpy(v->pvData, pvStruct, uiLen);
        v->unValue.xxlLen = uiLen;
        return true;
    });
}

uint32_t Cos_MsgAddXXLSize(stru_COS_MSG *pstMsg, uint32_t uiKey, uint64_t xxlValue) {
    return MsgPutVal(pstMsg, EN_COS_MSG_VAL_XXLSIZE, uiKey, [&](stru_COS_MSG_VAL *v) {
        v->unValue.xxlValue = xxlValue;
        return true;
    });
}

uint32_t Cos_MsgAddPtr(stru_COS_MSG *pstMsg, uint32_t uiKey, void *pvPtr) {
    return MsgPutVal(pstMsg, EN_COS_MSG_VAL_PTR, uiKey, [&](stru_COS_MSG_VAL *v) {
        v->unValue.pvPtr = pvPtr;
        return true;
    });
}

uint32_t Cos_MsgAddCusFreeAddr(stru_COS_MSG *pstMsg, uint32_t uiKey, void *pvMemAddr) {
    return MsgPutVal(pstMsg, EN_COS_MSG_VAL_CUSFREE, uiKey, [&](stru_COS_MSG_VAL *v) {
        v->unValue.pvPtr = pvMemAddr;
        return true;
    });
}

uint32_t Cos_MsgGetUI(stru_COS_MSG *pstMsg, uint32_t uiKey, uint32_t *puiValue) {
    COS_CHECK_PTR(COS_LOGSTR, puiValue);
    *puiValue = UINT32_MAX;
    return MsgGetVal(pstMsg, EN_COS_MSG_VAL_UI, uiKey,
                     [&](const stru_COS_MSG_VAL *v) { *puiValue = v->unValue.uiValue; });
}

uint32_t Cos_MsgGetStr(stru_COS_MSG *pstMsg, uint32_t uiKey, const char **ppucValue) {
    COS_CHECK_PTR(COS_LOGSTR, ppucValue);
    *ppucValue = nullptr;
    return MsgGetVal(pstMsg, EN_COS_MSG_VAL_STR, uiKey,
                     [&](const stru_COS_MSG_VAL *v) { *ppucValue = v->unValue.pucStr; });
}

uint32_t Cos_MsgGetHandle(stru_COS_MSG *pstMsg, uint32_t uiKey, void **hValue) {
    COS_CHECK_PTR(COS_LOGSTR, hValue);
    *hValue = nullptr;
    return MsgGetVal(pstMsg, EN_COS_MSG_VAL_HANDLE, uiKey,
                     [&](const stru_COS_MSG_VAL *v) { *hValue = v->unValue.hHandle; });
}

uint32_t Cos_MsgGetXXLSize(stru_COS_MSG *pstMsg, uint32_t uiKey, uint64_t *pxxlVal) {
    COS_CHECK_PTR(COS_LOGSTR, pxxlVal);
    *pxxlVal = UINT64_MAX;
    return MsgGetVal(pstMsg, EN_COS_MSG_VAL_XXLSIZE, uiKey,
                     [&](const stru_COS_MSG_VAL *v) { *pxxlVal = v->unValue.xxlValue; });
}

uint32_t Cos_MsgGetCusFreeAddr(stru_COS_MSG *pstMsg, uint32_t uiKey, void **pvMemAddr) {
    COS_CHECK_PTR(COS_LOGSTR, pvMemAddr);
    *pvMemAddr = nullptr;
    return MsgGetVal(pstMsg, EN_COS_MSG_VAL_CUSFREE, uiKey,
                     [&](const stru_COS_MSG_VAL *v) { *pvMemAddr = v->unValue.pvPtr; });
}

uint32_t Cos_MsgGetStruct(stru_COS_MSG *pstMsg, uint32_t uiKey, void *ptrStruct, uint32_t uiSize) {
    COS_CHECK_PTR(COS_LOGSTR, ptrStruct);
    memset(ptrStruct, 0, uiSize);
    if (!MsgValid(pstMsg)) return COS_ERR_PARAM;
    const stru_COS_MSG_VAL *pstVal = MsgFindVal(pstMsg, EN_COS_MSG_VAL_STRUCT, uiKey);
    if (pstVal == nullptr) return COS_ERR;
    if (pstVal->unValue.xxlLen != uiSize) {
        COS_LOG_ERR(COS_LOGSTR, "msg:%d input size:%d doesn't equal msg struct size :%d",
                    static_cast<int>(pstMsg->uiMsgId), static_cast<int>(uiSize),
                    static_cast<int>(pstVal->unValue.xxlLen));
        return COS_ERR_PARAM;
    }
    memcpy(ptrStruct, pstVal->pvData, uiSize);
    return COS_OK;
}

uint32_t Cos_MsgSend(stru_COS_MSG *pstMsg) {
    if (!MsgValid(pstMsg)) return COS_ERR;
    uint32_t uiRet = Cos_PidMgrSendMsg(pstMsg);
    if (uiRet != COS_OK) {
        COS_LOG_CALLERR(COS_LOGSTR, "Send Msg", uiRet);
        Cos_MsgFree(pstMsg);
    }
    return uiRet;
}

uint32_t Cos_MsgDRun(stru_COS_MSG *pstMsg, uint64_t *pxxlOut) {
    if (!MsgValid(pstMsg)) return COS_ERR;
    return Cos_PidMgrDRunMsg(pstMsg, pxxlOut);
}
