// Intrusive doubly linked list. Records embed a stru_COS_LIST_NODE; the list
// never allocates or frees. Lists have no lock of their own: each is guarded
// by the lock of the record that owns it.
//
// Cursor walks (Cos_ListLoopHead/Next, Cos_ListLoopTail/NextRev) save the
// neighbour before handing out the current record, so the caller may remove
// (and free) the current record's node; removing any other node during a
// walk is not allowed.
#pragma once

#include <cstdint>

struct stru_COS_LIST;

struct stru_COS_LIST_NODE {
    stru_COS_LIST_NODE *pstNext;
    stru_COS_LIST_NODE *pstPrev;
    stru_COS_LIST *pstList;  // owning list, NULL while unlinked
    void *pvData;            // the record that embeds the node
};

struct stru_COS_LIST {
    uint32_t uiCount;
    stru_COS_LIST_NODE *pstTail;
    stru_COS_LIST_NODE *pstHead;
};

struct stru_COS_LIST_ITER {
    stru_COS_LIST_NODE *pstCur;
    stru_COS_LIST_NODE *pstPrev;
    stru_COS_LIST_NODE *pstNext;
};

uint32_t Cos_list_NodeInit(stru_COS_LIST_NODE *pstNode, void *pstData);
uint32_t Cos_List_NodeAddHead(stru_COS_LIST *pstList, stru_COS_LIST_NODE *pstNode);
uint32_t Cos_List_NodeAddTail(stru_COS_LIST *pstList, stru_COS_LIST_NODE *pstNode);
void *Cos_list_NodeRmvHead(stru_COS_LIST *pstList);
void *Cos_list_NodeRmvTail(stru_COS_LIST *pstList);
// The head's data record unlinked, or NULL for an empty list without the
// error line removing from an empty list logs: for drain loops and free
// lists that may be empty.
inline void *Cos_list_NodeTakeHead(stru_COS_LIST *pstList) {
    return pstList != nullptr && pstList->pstHead != nullptr ? Cos_list_NodeRmvHead(pstList) : nullptr;
}
uint32_t Cos_list_NodeRmv(stru_COS_LIST *pstList, stru_COS_LIST_NODE *pstNode);
uint32_t Cos_List_NodeInsertPre(stru_COS_LIST *pstList, stru_COS_LIST_NODE *pstCurNode,
                                stru_COS_LIST_NODE *pstDstPreNode);
uint32_t Cos_List_NodeInsertNext(stru_COS_LIST *pstList, stru_COS_LIST_NODE *pstCurNode,
                                 stru_COS_LIST_NODE *pstDstNextNode);
void *Cos_list_GetNext(stru_COS_LIST *pstList, stru_COS_LIST_NODE *pstNode);
void *Cos_list_GetPrv(stru_COS_LIST *pstList, stru_COS_LIST_NODE *pstNode);

void *Cos_ListLoopHead(stru_COS_LIST *pstList, stru_COS_LIST_ITER *pstIterator);
void *Cos_ListLoopNext(stru_COS_LIST *pstList, stru_COS_LIST_ITER *pstIterator);
void *Cos_ListLoopTail(stru_COS_LIST *pstList, stru_COS_LIST_ITER *pstIterator);
void *Cos_ListLoopNextRev(stru_COS_LIST *pstList, stru_COS_LIST_ITER *pstIterator);
uint32_t Cos_ListLoopRmv(stru_COS_LIST *pstList, stru_COS_LIST_ITER *pstIterator);
