// Module messages: the one record in which SDK modules tell each other
// things, with keyed, typed values.
//
// Ownership: the sender owns a message from Cos_MsgAlloc until it calls
// Cos_MsgSend or Cos_MsgDRun; from that call on, whatever the result, the OS
// layer owns it and frees it after the handler has returned (or at once when
// it cannot be delivered). A handler reads the message, its texts and its
// byte blocks only while it runs. A sender that never sends frees its message
// with Cos_MsgFree.
//
// Threads and locks: a message has no lock. It is built by one thread and,
// once sent, read by exactly one handler; the queue hand-over orders the
// sender's writes before the handler's reads.
//
// Memory: the record (with room for its first few values) and further value
// records come from COS_MALLOC, text and byte-block copies from
// COS_MALLOCCLR; all are released with free().
#pragma once

#include <cstdint>

#include "cos_list.h"
#include "cos_types.h"

constexpr uint32_t COS_MSG_MAGIC = 0xA5A5A5AC;

enum EN_COS_MSG_VAL_TYPE : uint8_t {
    EN_COS_MSG_VAL_UI = 1,       // unsigned 32-bit number
    EN_COS_MSG_VAL_STR = 2,      // copy of a text (NULL stays NULL), owned
    EN_COS_MSG_VAL_HANDLE = 3,   // pointer passed as it is, not owned
    EN_COS_MSG_VAL_STRUCT = 4,   // copy of a byte block with its length, owned
    EN_COS_MSG_VAL_XXLSIZE = 5,  // unsigned 64-bit number
    EN_COS_MSG_VAL_PTR = 6,      // pointer freed with free() with the message
    EN_COS_MSG_VAL_CUSFREE = 7,  // address handed to the destination's custom-free function
};

// One keyed value. The value word holds, by kind, the number, the text, the
// handle, the byte-block length, the owned pointer or the custom-free address.
struct stru_COS_MSG_VAL {
    uint8_t ucType;  // EN_COS_MSG_VAL_TYPE
    uint32_t uiKey;
    union {
        uint32_t uiValue;
        char *pucStr;
        void *hHandle;
        uint64_t xxlLen;
        uint64_t xxlValue;
        void *pvPtr;
    } unValue;
    void *pvData;  // byte-block copy (kind 4 only)
    stru_COS_LIST_NODE stNode;
};

// Values a message holds inside its own record before it allocates value
// records one by one: most messages carry a few values, and each allocation
// saved is one less free on the handler's thread.
constexpr uint32_t COS_MSG_INLINE_VALS = 4;

struct stru_COS_MSG {
    uint32_t uiSrcPid;
    uint32_t uiDstPid;
    uint32_t uiSrcSubId;
    uint32_t uiDstSubId;
    uint32_t uiMsgId;
    uint32_t uiMagic;  // COS_MSG_MAGIC while the message is valid
    uint32_t uiFlag;   // spare word, 0 from allocation; the OS layer never reads it
    stru_COS_LIST stValList;
    uint32_t uiInlineUsed;  // value records taken from astInlineVal
    stru_COS_MSG_VAL astInlineVal[COS_MSG_INLINE_VALS];
};
using COS_MSG = stru_COS_MSG *;

// A new message with no values, or NULL when memory is exhausted.
stru_COS_MSG *Cos_MsgAlloc(uint32_t uiSrcPid, uint32_t uiDstPid, uint32_t uiSrcSubId, uint32_t uiDstSubId,
                           uint32_t uiMsgId);
// NULL or a wrong check word is ignored.
void Cos_MsgFree(stru_COS_MSG *pstMsg);

// Adders of kinds 1 to 5 replace the first value of the same kind and key,
// else append. 1 for a NULL or invalid message (and a block of length 0),
// 3 when memory is exhausted.
uint32_t Cos_MsgAddUI(stru_COS_MSG *pstMsg, uint32_t uiKey, uint32_t uiValue);
uint32_t Cos_MsgAddStr(stru_COS_MSG *pstMsg, uint32_t uiKey, const char *pucValue);
uint32_t Cos_MsgAddHandle(stru_COS_MSG *pstMsg, uint32_t uiKey, void *hValue);
uint32_t Cos_MsgAddStruct(stru_COS_MSG *pstMsg, uint32_t uiKey, const void *pvStruct, uint32_t uiLen);
uint32_t Cos_MsgAddXXLSize(stru_COS_MSG *pstMsg, uint32_t uiKey, uint64_t xxlValue);
// Kinds 6 and 7 always append.
uint32_t Cos_MsgAddPtr(stru_COS_MSG *pstMsg, uint32_t uiKey, void *pvPtr);
uint32_t Cos_MsgAddCusFreeAddr(stru_COS_MSG *pstMsg, uint32_t uiKey, void *pvMemAddr);

// Getters: 2 for a NULL out (logged) or a NULL/invalid message, 1 when the
// message holds no value of that kind and key, 0 with the value. The out is
// first set to its default (0xFFFFFFFF, all bits set, or NULL). Text and
// handle are the message's own pointers.
uint32_t Cos_MsgGetUI(stru_COS_MSG *pstMsg, uint32_t uiKey, uint32_t *puiValue);
uint32_t Cos_MsgGetStr(stru_COS_MSG *pstMsg, uint32_t uiKey, const char **ppucValue);
uint32_t Cos_MsgGetHandle(stru_COS_MSG *pstMsg, uint32_t uiKey, void **hValue);
uint32_t Cos_MsgGetXXLSize(stru_COS_MSG *pstMsg, uint32_t uiKey, uint64_t *pxxlVal);
uint32_t Cos_MsgGetCusFreeAddr(stru_COS_MSG *pstMsg, uint32_t uiKey, void **pvMemAddr);
// Copies the first byte block of the key into the buffer when its length
// equals uiSize; the buffer is cleared first. 2 for a NULL buffer, an invalid
// message or a different length (logged), 1 when absent.
uint32_t Cos_MsgGetStruct(stru_COS_MSG *pstMsg, uint32_t uiKey, void *ptrStruct, uint32_t uiSize);

// Hands the message to its destination (send hook or manager queue). 1 for a
// NULL or invalid message (nothing freed); otherwise the delivery's result
// (0 queued), the message freed on failure.
uint32_t Cos_MsgSend(stru_COS_MSG *pstMsg);
// Runs the destination's direct-run handler now, in this thread, with the
// caller's 64-bit out slot (may be NULL), frees the message and returns the
// handler's result; 2 without a handler, 1 for a NULL or invalid message.
uint32_t Cos_MsgDRun(stru_COS_MSG *pstMsg, uint64_t *pxxlOut);
