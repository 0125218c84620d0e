// Intrusive doubly linked list and its removal-safe cursors.
#include "cos_list.h"

#include "cos_log.h"

namespace {
unsigned Addr(const void *p) { return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p)); }

// Patches the neighbours, or the list's head or tail when there is none, then clears the node's
// links and owner. A removed node therefore fails the membership test in Cos_list_NodeRmv and
// Cos_list_GetNext, and it can be added again.
void Unlink(stru_COS_LIST *list, stru_COS_LIST_NODE *node) {
    if (node->pstPrev) node->pstPrev->pstNext = node->pstNext;
    else list->pstHead = node->pstNext;
    if (node->pstNext) node->pstNext->pstPrev = node->pstPrev;
    else list->pstTail = node->pstPrev;
    // The count stops at zero and never wraps below it.
    if (list->uiCount > 0) --list->uiCount;
    node->pstNext = node->pstPrev = nullptr;
    node->pstList = nullptr;
}

void *DataOf(stru_COS_LIST_NODE *node) { return node ? node->pvData : nullptr; }
}  // namespace

// Both pointers must be non-NULL. The node starts unlinked, with pvData naming its record, which
// is what the removals and cursors hand back.
uint32_t Cos_list_NodeInit(stru_COS_LIST_NODE *pstNode, void *pstData) {
    COS_CHECK_PTR(COS_LOGSTR, pstNode);
    COS_CHECK_PTR(COS_LOGSTR, pstData);
    pstNode->pstNext = pstNode->pstPrev = nullptr;
    pstNode->pstList = nullptr;
    pstNode->pvData = pstData;
    return COS_OK;
}

// The node is not checked for membership, so it must be unlinked first. Adding a linked node would
// leave its old list pointing at it. On an empty list the node becomes both head and tail.
uint32_t Cos_List_NodeAddHead(stru_COS_LIST *pstList, stru_COS_LIST_NODE *pstNode) {
    COS_CHECK_PTR(COS_LOGSTR, pstList);
    COS_CHECK_PTR(COS_LOGSTR, pstNode);
    pstNode->pstPrev = nullptr;
    pstNode->pstNext = pstList->pstHead;
    if (pstList->pstHead) pstList->pstHead->pstPrev = pstNode;
    else pstList->pstTail = pstNode;
    pstList->pstHead = pstNode;
    pstNode->pstList = pstList;
    ++pstList->uiCount;
    return COS_OK;
}

uint32_t Cos_List_NodeAddTail(stru_COS_LIST *pstList, stru_COS_LIST_NODE *pstNode) {
    COS_CHECK_PTR(COS_LOGSTR, pstList);
    COS_CHECK_PTR(COS_LOGSTR, pstNode);
    pstNode->pstNext = nullptr;
    pstNode->pstPrev = pstList->pstTail;
    if (pstList->pstTail) pstList->pstTail->pstNext = pstNode;
    else pstList->pstHead = pstNode;
    pstList->pstTail = pstNode;
    pstNode->pstList = pstList;
    ++pstList->uiCount;
    return COS_OK;
}

// An empty list logs an error and yields NULL. The node is unlinked and only its record is
// returned.
void *Cos_list_NodeRmvHead(stru_COS_LIST *pstList) {
    COS_CHECK_PTR_NULL(COS_LOGSTR, pstList);
    COS_CHECK_PTR_NULL(COS_LOGSTR, pstList->pstHead);
    stru_COS_LIST_NODE *node = pstList->pstHead;
    Unlink(pstList, node);
    return node->pvData;
}

void *Cos_list_NodeRmvTail(stru_COS_LIST *pstList) {
    COS_CHECK_PTR_NULL(COS_LOGSTR, pstList);
    COS_CHECK_PTR_NULL(COS_LOGSTR, pstList->pstTail);
    stru_COS_LIST_NODE *node = pstList->pstTail;
    Unlink(pstList, node);
    return node->pvData;
}

uint32_t Cos_list_NodeRmv(stru_COS_LIST *pstList, stru_COS_LIST_NODE *pstNode) {
    COS_CHECK_PTR(COS_LOGSTR, pstList);
    COS_CHECK_PTR(COS_LOGSTR, pstNode);
    // A node of another list, or one already removed (owner NULL), is refused with COS_ERR and the
    // list is left untouched.
    if (pstNode->pstList != pstList) {
        COS_LOG_ERR(COS_LOGSTR, "pstNode in error pstList,list:0x%x,node-list:0x%x", Addr(pstList),
                    Addr(pstNode->pstList));
        return COS_ERR;
    }
    Unlink(pstList, pstNode);
    return COS_OK;
}

// pstCurNode is assumed to be in pstList; this is not checked. Inserting before the head makes the
// new node the head. The tail cannot change, since pstCurNode still follows the new node.
uint32_t Cos_List_NodeInsertPre(stru_COS_LIST *pstList, stru_COS_LIST_NODE *pstCurNode,
                                stru_COS_LIST_NODE *pstDstPreNode) {
    COS_CHECK_PTR(COS_LOGSTR, pstList);
    COS_CHECK_PTR(COS_LOGSTR, pstCurNode);
    COS_CHECK_PTR(COS_LOGSTR, pstDstPreNode);
    pstDstPreNode->pstNext = pstCurNode;
    pstDstPreNode->pstPrev = pstCurNode->pstPrev;
    if (pstCurNode->pstPrev) pstCurNode->pstPrev->pstNext = pstDstPreNode;
    else pstList->pstHead = pstDstPreNode;
    pstCurNode->pstPrev = pstDstPreNode;
    pstDstPreNode->pstList = pstList;
    ++pstList->uiCount;
    return COS_OK;
}

// Inserting after the tail makes the new node the tail.
uint32_t Cos_List_NodeInsertNext(stru_COS_LIST *pstList, stru_COS_LIST_NODE *pstCurNode,
                                 stru_COS_LIST_NODE *pstDstNextNode) {
    COS_CHECK_PTR(COS_LOGSTR, pstList);
    COS_CHECK_PTR(COS_LOGSTR, pstCurNode);
    COS_CHECK_PTR(COS_LOGSTR, pstDstNextNode);
    pstDstNextNode->pstPrev = pstCurNode;
    pstDstNextNode->pstNext = pstCurNode->pstNext;
    if (pstCurNode->pstNext) pstCurNode->pstNext->pstPrev = pstDstNextNode;
    else pstList->pstTail = pstDstNextNode;
    pstCurNode->pstNext = pstDstNextNode;
    pstDstNextNode->pstList = pstList;
    ++pstList->uiCount;
    return COS_OK;
}

// Yields NULL at the tail, and also for a node that is not in this list, which is logged only at
// the filtered error level.
void *Cos_list_GetNext(stru_COS_LIST *pstList, stru_COS_LIST_NODE *pstNode) {
    if (pstList == nullptr || pstNode == nullptr || pstNode->pstList != pstList) {
        COS_LOG_FILTER(COS_LOGSTR, EN_COS_LOG_LVL_ERRFILTER, "pstNode in error pstList");
        return nullptr;
    }
    return DataOf(pstNode->pstNext);
}

void *Cos_list_GetPrv(stru_COS_LIST *pstList, stru_COS_LIST_NODE *pstNode) {
    if (pstList == nullptr || pstNode == nullptr || pstNode->pstList != pstList) {
        COS_LOG_FILTER(COS_LOGSTR, EN_COS_LOG_LVL_ERRFILTER, "pstNode in error pstList");
        return nullptr;
    }
    return DataOf(pstNode->pstPrev);
}

// The next node is saved before the current record is handed out. The caller may then unlink and
// free that record without losing its place.
void *Cos_ListLoopHead(stru_COS_LIST *pstList, stru_COS_LIST_ITER *pstIterator) {
    COS_CHECK_PTR_NULL(COS_LOGSTR, pstList);
    COS_CHECK_PTR_NULL(COS_LOGSTR, pstIterator);
    pstIterator->pstCur = pstList->pstHead;
    pstIterator->pstPrev = nullptr;
    pstIterator->pstNext = pstList->pstHead ? pstList->pstHead->pstNext : nullptr;
    return DataOf(pstIterator->pstCur);
}

void *Cos_ListLoopNext(stru_COS_LIST *pstList, stru_COS_LIST_ITER *pstIterator) {
    COS_CHECK_PTR_NULL(COS_LOGSTR, pstList);
    COS_CHECK_PTR_NULL(COS_LOGSTR, pstIterator);
    // The walk moves on from the saved next, not from pstCur->pstNext, which Unlink clears when
    // the current node is removed.
    stru_COS_LIST_NODE *node = pstIterator->pstNext;
    if (node == nullptr) {
        // At the end only the last node stays, as previous.
        pstIterator->pstPrev = pstList->pstTail;
        pstIterator->pstCur = nullptr;
        return nullptr;
    }
    pstIterator->pstCur = node;
    pstIterator->pstNext = node->pstNext;
    // Taken from the node itself, so a reverse step from here sees the list as it stands now.
    pstIterator->pstPrev = node->pstPrev;
    return node->pvData;
}

void *Cos_ListLoopTail(stru_COS_LIST *pstList, stru_COS_LIST_ITER *pstIterator) {
    COS_CHECK_PTR_NULL(COS_LOGSTR, pstList);
    COS_CHECK_PTR_NULL(COS_LOGSTR, pstIterator);
    pstIterator->pstCur = pstList->pstTail;
    pstIterator->pstNext = nullptr;
    pstIterator->pstPrev = pstList->pstTail ? pstList->pstTail->pstPrev : nullptr;
    return DataOf(pstIterator->pstCur);
}

// Moves on from the saved previous node. For example, with A, B, C, Cos_ListLoopTail yields C and
// saves B. Removing C and calling this then yields B.
void *Cos_ListLoopNextRev(stru_COS_LIST *pstList, stru_COS_LIST_ITER *pstIterator) {
    COS_CHECK_PTR_NULL(COS_LOGSTR, pstList);
    COS_CHECK_PTR_NULL(COS_LOGSTR, pstIterator);
    stru_COS_LIST_NODE *node = pstIterator->pstPrev;
    if (node == nullptr) {
        pstIterator->pstCur = nullptr;
        return nullptr;
    }
    pstIterator->pstCur = node;
    pstIterator->pstPrev = node->pstPrev;
    pstIterator->pstNext = node->pstNext;
    return node->pvData;
}

uint32_t Cos_ListLoopRmv(stru_COS_LIST *pstList, stru_COS_LIST_ITER *pstIterator) {
    COS_CHECK_PTR(COS_LOGSTR, pstList);
    COS_CHECK_PTR(COS_LOGSTR, pstIterator);
    // Once a walk has ended, pstCur is NULL and COS_ERR is returned. A second removal of the same
    // current node fails the membership check in Cos_list_NodeRmv, because Unlink cleared the
    // node's owner.
    if (pstIterator->pstCur == nullptr) return COS_ERR;
    return Cos_list_NodeRmv(pstList, pstIterator->pstCur);
}
