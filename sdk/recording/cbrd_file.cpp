// Viewers' file operations: the command module's list (1) and delete (2)
// requests become queued operations that the manager runs once per pass
// against the recording store (storage mode 2) or the application's
// callbacks (mode 1), answering the viewer on its command channel.
//
// Only the manager thread unlinks operations; other threads append (the
// command module) or count done deletions (the store's "[MERD MGR]"), both
// under the module lock. The lock is never held across a store call.
#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "cbrd_int.h"
#include "cos_log.h"
#include "itrd_json.h"
#include "mecf.h"
#include "mefc_lcr.h"
#include "merd_select.h"
#include "tras.h"

namespace {

using Op = stru_CBRD_FILE_OPERATION;

std::atomic<PFUN_CBRD_CMD_SEND> g_send{&Tras_SendCmdChannelData};

void CopyText(char *out, const char *in) { snprintf(out, CBRD_NAME_LEN, "%s", in != nullptr ? in : ""); }

// Epoch seconds of a system-time block; fallback when it does not convert.
int64_t ToEpoch(const stru_COS_SYSTIME &t, int64_t fallback, bool *ok = nullptr) {
    // A zero year marks an unset block and is never converted, so the fallback applies. For
    // example, a delete request with no end time resolves its end to Cos_Time(), which is now.
    int64_t v = 0;
    const bool good = t.usYear != 0 && Cos_SysTimetoTime(&t, &v) == COS_OK;
    if (ok != nullptr) *ok = good;
    return good ? v : fallback;
}

// "%04u-%02u-%02u %02u:%02u:%02u" in local time, "" for 0 or a failure.
std::string CreateText(int64_t t) {
    // Zero stands for an unknown creation time, so a listed entry with create 0 shows "ct" as an
    // empty string.
    if (t == 0) return "";
    stru_COS_SYSTIME st{};
    if (Cos_TimetoSysTime(&t, &st) != COS_OK) {
        COS_LOG_ERR(CBRD_LOGSTR, "Cos_TimetoSysTime failed");
        return "";
    }
    char buf[64];
    snprintf(buf, sizeof(buf), "%04u-%02u-%02u %02u:%02u:%02u", st.usYear, st.usMonth, st.usDay, st.usHour,
             st.usMinute, st.usSecond);
    return buf;
}

// Prints the tree, sends the text and frees the printed text. The caller still owns root and must
// delete it itself.
uint32_t SendJson(uint64_t peer, ITRD_JSON *root, bool result) {
    char *text = iTrd_Json_Print(root);
    if (text == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "[RSP CMD] failed to iTrd_Json_Print");
        return COS_ERR;
    }
    COS_LOG_INFO(CBRD_LOGSTR, result ? "[RSP CMD]: %s" : "[RSP CMD] : %s", text);
    // The length counts the terminating NUL, so the peer receives a C string.
    uint32_t len = static_cast<uint32_t>(strlen(text)) + 1;
    const uint32_t ret = g_send.load()(peer, reinterpret_cast<const uint8_t *>(text), &len, 1);
    if (ret != COS_OK) COS_LOG_ERR(CBRD_LOGSTR, "[RSP CMD] failed to Tras_SendCmdChannelData");
    iTrd_Json_Free(text);
    return ret;
}

// One list entry as a reply shows it.
struct Entry {
    std::string name;
    std::string icon;
    uint32_t size = 0;
    int64_t create = 0;
    uint32_t duration = 0;
};

// {"c":{"tc","ls":[...]},"t","i"}; 30005 when it cannot be built.
uint32_t SendList(uint64_t peer, const char *msgId, uint32_t rspType, uint64_t total, const std::vector<Entry> &ls) {
    // Without a root there is nothing to send and no reply goes out. Every later failure answers
    // the viewer with CBRD_RSP_FAILED instead.
    ITRD_JSON *root = iTrd_Json_CreateObject();
    if (root == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(hRoot)", "COS_NULL");
        return COS_ERR_PARAM;
    }
    ITRD_JSON *content = iTrd_Json_CreateObject();
    ITRD_JSON *array = iTrd_Json_CreateArray();
    // The && chain short-circuits, so the first failed add clears ok and the item loop below stops
    // at once.
    bool ok = content != nullptr && array != nullptr &&
              iTrd_Json_AddItemToObject(content, "tc", iTrd_Json_CreateNumber(static_cast<double>(total))) == COS_OK;
    for (size_t i = 0; ok && i < ls.size(); i++) {
        ITRD_JSON *item = iTrd_Json_CreateObject();
        ok = item != nullptr &&
             iTrd_Json_AddItemToObject(item, "fn", iTrd_Json_CreateString(ls[i].name.c_str())) == COS_OK &&
             iTrd_Json_AddItemToObject(item, "ia", iTrd_Json_CreateString(ls[i].icon.c_str())) == COS_OK &&
             iTrd_Json_AddItemToObject(item, "sz", iTrd_Json_CreateNumber(ls[i].size)) == COS_OK &&
             iTrd_Json_AddItemToObject(item, "ct", iTrd_Json_CreateString(CreateText(ls[i].create).c_str())) ==
                 COS_OK &&
             iTrd_Json_AddItemToObject(item, "tr", iTrd_Json_CreateNumber(ls[i].duration)) == COS_OK;
        // An item that failed to build was never attached to the array, so only this branch
        // releases it.
        if (!ok) {
            COS_LOG_ERR(CBRD_LOGSTR, "no hItem");
            iTrd_Json_Delete(item);
        } else if (iTrd_Json_AddItemToArray(array, item) != COS_OK) {
            ok = false;
        }
    }
    // Once array is added to content, content owns it. Nulling the local keeps the trailing delete
    // from freeing it a second time.
    if (ok) {
        ok = iTrd_Json_AddItemToObject(content, "ls", array) == COS_OK;
        array = nullptr;
    }
    // The same hand-off applies here: after this add, root owns content.
    if (ok) {
        ok = iTrd_Json_AddItemToObject(root, "c", content) == COS_OK;
        content = nullptr;
    }
    ok = ok && iTrd_Json_AddItemToObject(root, "t", iTrd_Json_CreateNumber(rspType)) == COS_OK &&
         iTrd_Json_AddItemToObject(root, "i", iTrd_Json_CreateString(msgId)) == COS_OK;
    // These deletes only reach objects that never got attached, which happens when an earlier step
    // failed.
    iTrd_Json_Delete(array);
    iTrd_Json_Delete(content);
    if (!ok) {
        COS_LOG_ERR(CBRD_LOGSTR, "no hContent");
        iTrd_Json_Delete(root);
        Cbrd_Rsp_ResultCode(peer, rspType, msgId, CBRD_RSP_FAILED);
        return COS_ERR;
    }
    // The printed text is its own buffer, released with iTrd_Json_Free, so root can be deleted
    // before the send.
    char *text = iTrd_Json_Print(root);
    iTrd_Json_Delete(root);
    if (text == nullptr) {
        Cbrd_Rsp_ResultCode(peer, rspType, msgId, CBRD_RSP_FAILED);
        return COS_ERR;
    }
    COS_LOG_INFO(CBRD_LOGSTR, "[RSP CMD] : %s", text);
    uint32_t len = static_cast<uint32_t>(strlen(text)) + 1;
    const uint32_t ret = g_send.load()(peer, reinterpret_cast<const uint8_t *>(text), &len, 1);
    if (ret != COS_OK) COS_LOG_ERR(CBRD_LOGSTR, "[RSP CMD] failed to Tras_SendCmdChannelData");
    iTrd_Json_Free(text);
    return ret;
}

// The store's entries of one selection, countable ones only (a non-zero
// event id), cut to at most max entries; the list is freed.
std::vector<stru_CBRD_EVENT_INF> TakeList(stru_COS_LIST *list, uint32_t max) {
    std::vector<stru_CBRD_EVENT_INF> out;
    if (list == nullptr) return out;
    stru_COS_LIST_ITER it{};
    // The walk stops once max entries are kept. Nodes with event id 0 are skipped and do not count
    // toward max.
    for (auto *n = static_cast<stru_MERD_EVENT_NODE *>(Cos_ListLoopHead(list, &it)); n != nullptr && out.size() < max;
         n = static_cast<stru_MERD_EVENT_NODE *>(Cos_ListLoopNext(list, &it)))
        if (n->stInf.ullEventId != 0) out.push_back(n->stInf);
    // The store's list is freed in every non-null case, after the entries are copied by value.
    Merd_FreeSelectList(list);
    return out;
}

stru_COS_LIST *SelectByKind(const Op &op, uint32_t cam, int64_t start, int64_t end, uint32_t size, uint32_t index) {
    // Kind 1 asks the event selection and kind 2 the describe selection, using the request's
    // record type. Kind 0 yields nullptr, which TakeList turns into an empty vector.
    if (op.uiSelectKind == 1)
        return Merd_SelectEventEx(cam, -1, op.uiRecordType, 1, start, end, size, index);
    if (op.uiSelectKind == 2)
        return Merd_SelectDescribeEx(cam, -1, static_cast<int32_t>(op.uiRecordType), 1, start, end, size, index);
    return nullptr;
}

// Exactly the entries [skip, skip + size) of the cameras' lists merged newest
// first (ties to the lower camera); false when the window is out of reach.
bool MergeCameras(const Op &op, uint32_t count, int64_t start, int64_t end, uint64_t skip,
                  std::vector<stru_CBRD_EVENT_INF> *out) {
    // With page size 10 and index 2, skip is 20 and limit is 30. Each camera returns at most its
    // 30 newest entries, the merge takes 30 picks and keeps picks 20 to 29.
    const uint64_t limit = skip + op.uiPageSize;
    if (limit > MERD_SELECT_PAGE_MAX) return false;
    // Each camera is asked from its first entry (index 0) for limit entries. Later pages therefore
    // come from this merge, not from the store's own paging.
    std::vector<std::vector<stru_CBRD_EVENT_INF>> lists(count);
    std::vector<size_t> cur(count, 0);
    for (uint32_t i = 0; i < count; i++)
        lists[i] = TakeList(SelectByKind(op, i, start, end, static_cast<uint32_t>(limit), 0),
                            static_cast<uint32_t>(limit));
    // Each round picks the newest head among the camera lists and advances that camera's cursor.
    for (uint64_t c = 0; c < limit; c++) {
        int best = -1;
        for (uint32_t i = 0; i < count; i++) {
            if (cur[i] >= lists[i].size()) continue;
            // Strictly newer wins, so equal times go to the lower camera.
            if (best < 0 || lists[i][cur[i]].uiStartTime > lists[best][cur[best]].uiStartTime)
                best = static_cast<int>(i);
        }
        // All lists are drained, so a short last page ends here with fewer than page-size entries.
        if (best < 0) break;
        // The first skip picks are consumed only to advance the cursors; they belong to earlier
        // pages.
        if (c >= skip) out->push_back(lists[best][cur[best]]);
        cur[best]++;
    }
    return true;
}

// Frees an application list (head and items from malloc).
void FreePrvList(stru_COS_LIST *list) {
    // Nodes are taken off the head one at a time and freed, then the head itself is freed. The
    // callback has to build the list with malloc for this to match.
    if (list == nullptr) return;
    while (auto *n = static_cast<stru_CBRD_PRV_FILE_NODE *>(Cos_list_NodeTakeHead(list))) free(n);
    free(list);
}

}  // namespace

void CbrdSetCmdSend(PFUN_CBRD_CMD_SEND pfunSend) {
    // Passing null restores the default sender. The pointer is atomic, so the send paths load it
    // without the module lock.
    g_send.store(pfunSend != nullptr ? pfunSend : &Tras_SendCmdChannelData);
}

uint32_t Cbrd_Rsp_ResultCode(uint64_t ullPeerCid, uint32_t uiRspType, const char *pucMsgId, uint32_t uiCode) {
    // A message id is required because the reply echoes it in "i".
    if (pucMsgId == nullptr) return COS_ERR_PARAM;
    ITRD_JSON *root = iTrd_Json_CreateObject();
    // The reply is {"t":type,"i":id,"s":code,"c":null}. A code of 0 means success in this file's
    // callers.
    const bool ok = root != nullptr &&
                    iTrd_Json_AddItemToObject(root, "t", iTrd_Json_CreateNumber(uiRspType)) == COS_OK &&
                    iTrd_Json_AddItemToObject(root, "i", iTrd_Json_CreateString(pucMsgId)) == COS_OK &&
                    iTrd_Json_AddItemToObject(root, "s", iTrd_Json_CreateNumber(uiCode)) == COS_OK &&
                    iTrd_Json_AddItemToObject(root, "c", iTrd_Json_CreateNull()) == COS_OK;
    if (!ok) {
        iTrd_Json_Delete(root);
        return COS_ERR;
    }
    const uint32_t ret = SendJson(ullPeerCid, root, true);
    iTrd_Json_Delete(root);
    return ret;
}

uint32_t Cbrd_MgrProcCbcdMsg(stru_CBRD_BASE *, stru_COS_MSG *pstMsg) {
    if (pstMsg == nullptr) return COS_ERR_PARAM;
    // Message 1 is a list request and message 2 a delete request. Any other id is logged and
    // dropped with no reply.
    if (pstMsg->uiMsgId != 1 && pstMsg->uiMsgId != 2) {
        COS_LOG_ERR(CBRD_LOGSTR, "[PROC CBCD MSG] uiMsg:%u ", pstMsg->uiMsgId);
        return COS_ERR;
    }
    // Op{} zeroes every field, so string fields missing from the message stay empty and the delete
    // state starts at 0.
    Op *op = new (std::nothrow) Op{};
    if (op == nullptr) return COS_ERR_PARAM;
    const char *text = nullptr;
    (void)Cos_MsgGetXXLSize(pstMsg, 0, &op->ullPeerCid);
    if (Cos_MsgGetStr(pstMsg, 10, &text) == COS_OK) CopyText(op->aucMsgId, text);
    if (Cos_MsgGetUI(pstMsg, 70, &op->uiRecordType) != COS_OK) op->uiRecordType = 0;
    if (Cos_MsgGetUI(pstMsg, 80, &op->uiRspType) != COS_OK) op->uiRspType = 0;
    (void)Cos_MsgGetStruct(pstMsg, 30, &op->stStartTime, sizeof(op->stStartTime));
    (void)Cos_MsgGetStruct(pstMsg, 40, &op->stEndTime, sizeof(op->stEndTime));
    if (pstMsg->uiMsgId == 1) {
        uint32_t cam = 0;
        // The value is read unsigned and stored signed, so 0xFFFFFFFF becomes -1, which the select
        // treats as all cameras.
        if (Cos_MsgGetUI(pstMsg, 0, &cam) != COS_OK) cam = 0;
        op->iCamId = static_cast<int32_t>(cam);
        if (Cos_MsgGetUI(pstMsg, 50, &op->uiPageIndex) != COS_OK) op->uiPageIndex = 0;
        if (Cos_MsgGetUI(pstMsg, 60, &op->uiPageSize) != COS_OK) op->uiPageSize = 0;
        COS_LOG_INFO(CBRD_LOGSTR, "[S_FILE] Opration:%p Select File PageSize:%u Index:%u", static_cast<void *>(op),
                     op->uiPageSize, op->uiPageIndex);
        // Operation 1 routes to Cbrd_MgrFileSelect in the manager pass.
        op->uiOperation = 1;
    } else {
        if (Cos_MsgGetStr(pstMsg, 20, &text) == COS_OK) CopyText(op->aucFileName, text);
        COS_LOG_INFO(CBRD_LOGSTR, "[D_CBCD] Opration:%p Delete File ", static_cast<void *>(op));
        // Operation 0 routes to Cbrd_MgrFileDelete. An empty file name there means delete by the
        // time range.
        op->uiOperation = 0;
    }
    const uint32_t type = op->uiRecordType;
    // Timing records use the describe selection (2), alarm and custom records use the event
    // selection (1). Any other type gets 0, which the store-mode select refuses.
    op->uiSelectKind = type == EN_CBRD_RECORD_TYPE_TIMING ? 2
                       : (type == EN_CBRD_RECORD_TYPE_ALARM || type == EN_CBRD_RECORD_TYPE_CUSTOM) ? 1
                                                                                                    : 0;
    if (Cbrd_MgrAddFileOperationTask(op) != COS_OK) {
        // Refused: the viewer hears it at once rather than at its time-out.
        Cbrd_Rsp_ResultCode(op->ullPeerCid, op->uiRspType, op->aucMsgId, CBRD_RSP_FAILED);
        delete op;
    }
    // The message counts as handled even when the queue refused it, because the viewer has already
    // been answered.
    return COS_OK;
}

uint32_t Cbrd_MgrAddFileOperationTask(stru_CBRD_FILE_OPERATION *pstOp) {
    stru_CBRD_BASE *base = CbrdBase();
    if (base == nullptr || pstOp == nullptr) return COS_ERR_PARAM;
    CosLockGuard lock(&base->stMutex);
    // Checked under the lock, so an operation is either queued while the module runs or refused.
    if (!base->bStarted.load()) {
        COS_LOG_INFO(CBRD_LOGSTR, "Module Not Start");
        return COS_ERR;
    }
    // The node carries the operation itself as its data, which is why the list walks cast the node
    // data straight back to Op.
    Cos_list_NodeInit(&pstOp->stNode, pstOp);
    Cos_List_NodeAddTail(&base->stFileOpList, &pstOp->stNode);
    return COS_OK;
}

// Deletes every queued operation, including deletions still waiting for the store. Callbacks that
// arrive later find no match and only log.
void CbrdFreeFileOps(stru_CBRD_BASE *pstBase) {
    if (pstBase == nullptr) return;
    CosLockGuard lock(&pstBase->stMutex);
    while (auto *op = static_cast<Op *>(Cos_list_NodeTakeHead(&pstBase->stFileOpList))) delete op;
}

uint32_t Cbrd_MgrFileOperation(stru_CBRD_BASE *pstBase) {
    if (pstBase == nullptr) return COS_ERR_PARAM;
    std::vector<Op *> ops;
    {
        // The queue is copied under the lock and then run without it, so the command module can
        // append meanwhile. Those new operations wait for the next pass.
        CosLockGuard lock(&pstBase->stMutex);
        stru_COS_LIST_ITER it{};
        for (auto *op = static_cast<Op *>(Cos_ListLoopHead(&pstBase->stFileOpList, &it)); op != nullptr;
             op = static_cast<Op *>(Cos_ListLoopNext(&pstBase->stFileOpList, &it)))
            ops.push_back(op);
    }
    // The snapshot pointers stay valid through the pass, because only this thread unlinks
    // operations.
    for (Op *op : ops) {
        // Keep starts at 1 and only Cbrd_MgrFileDelete can clear it. A select therefore always
        // finishes in one pass.
        uint32_t keep = 1;
        if (op->uiOperation == 0) {
            Cbrd_MgrFileDelete(pstBase, op, 0, &keep);
        } else if (op->uiOperation == 1) {
            Cbrd_MgrFileSelect(pstBase, op);
        } else {
            COS_LOG_ERR(CBRD_LOGSTR, "File Operation Unknow Type:%d", static_cast<int>(op->uiOperation));
        }
        // A keep of 0 leaves the operation queued, so a time-range delete can be polled again on a
        // later pass.
        if (keep == 0) continue;
        // The lock is taken again for the unlink, because other threads walk or append to this
        // list.
        CosLockGuard lock(&pstBase->stMutex);
        Cos_list_NodeRmv(&pstBase->stFileOpList, &op->stNode);
        delete op;
    }
    return COS_OK;
}

uint32_t Cbrd_DeleteFileByTime(uint32_t uiType, const stru_COS_SYSTIME *pstStart, const stru_COS_SYSTIME *pstEnd,
                               uint32_t uiSeq) {
    // Returning 0 expects no completions, so the caller's next poll treats the delete as already
    // done.
    if (pstStart == nullptr || pstEnd == nullptr) return 0;
    const int64_t start = ToEpoch(*pstStart, 0);
    bool ok = false;
    const int64_t end = ToEpoch(*pstEnd, Cos_Time(), &ok);
    if (!ok) COS_LOG_WARN(CBRD_LOGSTR, "[D_CBCD] Del EndTime");
    // Timing sessions carry sign 0; the store deletes their slices with them.
    const uint32_t sign = uiType == EN_CBRD_RECORD_TYPE_TIMING ? 0 : uiType;
    // Each camera adds exactly one to the done count for this sequence, either through the store's
    // callback or through the immediate failure below.
    const uint32_t count = Cbrd_GetCamCount();
    uint32_t queued = 0;
    for (uint32_t cam = 0; cam < count; cam++) {
        // The store gets Cbrd_DelByTimepFun as its completion callback and calls it with uiSeq.
        if (Merd_DelTimeEx(cam, sign, start, end, uiSeq, &Cbrd_DelByTimepFun) == COS_OK) {
            queued++;
        } else {
            // Not queued: no callback comes, so it counts as a failed one.
            Cbrd_DelByTimepFun(uiSeq, 1);
            queued++;
        }
    }
    // Both branches increment, so the result always equals the camera count. The caller stores it
    // as the number of completions to wait for.
    return queued;
}

void Cbrd_DelByTimepFun(uint32_t uiSeq, uint32_t uiFailed) {
    stru_CBRD_BASE *base = CbrdBase();
    if (base == nullptr) return;
    CosLockGuard lock(&base->stMutex);
    stru_COS_LIST_ITER it{};
    for (auto *op = static_cast<Op *>(Cos_ListLoopHead(&base->stFileOpList, &it)); op != nullptr;
         op = static_cast<Op *>(Cos_ListLoopNext(&base->stFileOpList, &it))) {
        // Only the first delete operation carrying this sequence is counted. Each call adds one
        // completion.
        if (op->uiOperation == 0 && op->uiDelSeq == uiSeq) {
            op->uiDone++;
            // One failing camera marks the whole operation failed, and later successes do not
            // clear the mark.
            if (uiFailed != 0) op->uiFailed = 1;
            return;
        }
    }
    COS_LOG_ERR(CBRD_LOGSTR, "DelByTime Not Find Msg:%u", uiSeq);
}

uint32_t Cbrd_MgrFileDelete(stru_CBRD_BASE *pstBase, stru_CBRD_FILE_OPERATION *pstOp, uint32_t,
                            uint32_t *puiKeep) {
    if (pstBase == nullptr || pstOp == nullptr || puiKeep == nullptr) return COS_ERR_PARAM;
    Op &op = *pstOp;
    *puiKeep = 1;
    // Mode 2 is the recording store and mode 1 the application's callbacks. Any other mode answers
    // failed.
    const uint32_t mode = pstBase->uiStorageMode.load();
    auto reply = [&](uint32_t code) { Cbrd_Rsp_ResultCode(op.ullPeerCid, op.uiRspType, op.aucMsgId, code); };
    // A file name takes precedence. Only when it is empty does the time range below apply.
    if (op.aucFileName[0] != '\0') {
        COS_LOG_INFO(CBRD_LOGSTR, "[D_CBCD] Opration:%p Delete %s File Name:%s", static_cast<void *>(pstOp),
                     Cbrd_GetStringByType(op.uiRecordType), op.aucFileName);
        uint32_t ret = COS_ERR;
        if (mode == 2) {
            // Only names of the recording grammar: nothing that walks the tree.
            stru_CBRD_EVENT_INF inf{};
            if (Mefc_LCR_NameValid(op.aucFileName) && strchr(op.aucFileName, '/') == nullptr) {
                // An event id of 0 after the lookup means the name matched no recording, so ret
                // stays COS_ERR and the viewer gets a failed reply.
                Cbrd_GetEventInf(op.aucFileName, &inf);
                if (inf.ullEventId != 0) ret = Merd_DelEvent(inf.uiCamId, &inf);
            }
        } else if (mode == 1 && pstBase->pfunDelName.load() != nullptr) {
            ret = pstBase->pfunDelName.load()(op.aucFileName);
        } else {
            COS_LOG_WARN(CBRD_LOGSTR, "[D_CBCD] Opration:%p enCbrdMode:%d ", static_cast<void *>(pstOp),
                         static_cast<int>(mode));
        }
        reply(ret == COS_OK ? 0 : CBRD_RSP_FAILED);
        return COS_OK;
    }
    const stru_COS_SYSTIME &s = op.stStartTime;
    const stru_COS_SYSTIME &e = op.stEndTime;
    // Only the years are compared. Two times in the same year pass this check whatever their
    // months or days.
    if (s.usYear <= 1900 || e.usYear < s.usYear) {
        reply(CBRD_RSP_FAILED);
        return COS_OK;
    }
    COS_LOG_INFO(CBRD_LOGSTR,
                 "[D_CBCD] Opration:%p Delete %s File Time:%4d-%2d-%2d %2d:%2d:%2d -- %4d-%2d-%2d %2d:%2d:%2d",
                 static_cast<void *>(pstOp), Cbrd_GetStringByType(op.uiRecordType), s.usYear, s.usMonth, s.usDay,
                 s.usHour, s.usMinute, s.usSecond, e.usYear, e.usMonth, e.usDay, e.usHour, e.usMinute, e.usSecond);
    const uint32_t type = op.uiRecordType;
    const bool typeOk =
        type == EN_CBRD_RECORD_TYPE_TIMING || type == EN_CBRD_RECORD_TYPE_ALARM || type == EN_CBRD_RECORD_TYPE_CUSTOM;
    if (mode == 2) {
        if (!typeOk) {
            reply(CBRD_RSP_FAILED);
            return COS_OK;
        }
        // State 0 starts the deletion and returns. On later passes, with state 1, it polls the
        // completion count until every camera has reported.
        if (op.uiDelState == 0) {
            *puiKeep = 0;
            const uint32_t seq = Cbrd_NewDelSeq();
            {
                CosLockGuard lock(&pstBase->stMutex);
                // The sequence is set and the counters are cleared before the store is called, so
                // a callback that fires during the call already finds a matching operation.
                op.uiDelSeq = seq;
                op.uiDone = 0;
                op.uiFailed = 0;
                op.uiDelState = 1;
            }
            // This call runs without the lock. Its immediate-failure path calls
            // Cbrd_DelByTimepFun, which takes the module lock itself.
            const uint32_t expected = Cbrd_DeleteFileByTime(type, &s, &e, seq);
            CosLockGuard lock(&pstBase->stMutex);
            // Expected is stored after the callbacks may already have counted. It is only compared
            // on a later pass by this same thread.
            op.uiExpected = expected;
            return COS_OK;
        }
        bool done = false, failed = false;
        {
            CosLockGuard lock(&pstBase->stMutex);
            // For example, with 3 cameras the reply waits until uiDone reaches 3, counting both
            // store callbacks and immediate failures.
            done = op.uiDone >= op.uiExpected;
            failed = op.uiFailed != 0;
        }
        if (!done) {
            *puiKeep = 0;
            return COS_OK;
        }
        reply(failed ? CBRD_RSP_FAILED : 0);
        return COS_OK;
    }
    if (mode == 1 && pstBase->pfunDelTime.load() != nullptr) {
        // Both times are cut to 32-bit seconds for the callback. An unset start becomes 0 and an
        // unset end becomes now.
        const auto start = static_cast<uint32_t>(ToEpoch(s, 0));
        const auto end = static_cast<uint32_t>(ToEpoch(e, Cos_Time()));
        const uint32_t ret = pstBase->pfunDelTime.load()(type, 0, start, end);
        reply(ret == COS_OK ? 0 : CBRD_RSP_FAILED);
        return COS_OK;
    }
    COS_LOG_WARN(CBRD_LOGSTR, "[D_CBCD] Opration:%p enCbrdMode:%d ", static_cast<void *>(pstOp),
                 static_cast<int>(mode));
    reply(CBRD_RSP_FAILED);
    return COS_OK;
}

uint32_t Cbrd_MgrFileSelect(stru_CBRD_BASE *pstBase, stru_CBRD_FILE_OPERATION *pstOp) {
    if (pstBase == nullptr || pstOp == nullptr) return COS_ERR_PARAM;
    Op &op = *pstOp;
    auto fail = [&]() { return Cbrd_Rsp_ResultCode(op.ullPeerCid, op.uiRspType, op.aucMsgId, CBRD_RSP_FAILED); };
    const int64_t start = ToEpoch(op.stStartTime, 0);
    bool ok = false;
    const int64_t end = ToEpoch(op.stEndTime, Cos_Time(), &ok);
    if (!ok) COS_LOG_WARN(CBRD_LOGSTR, "[S_FILE] Opration:%p EndTime ", static_cast<void *>(pstOp));
    const uint32_t mode = pstBase->uiStorageMode.load();
    COS_LOG_INFO(CBRD_LOGSTR, "[S_FILE] Opration:%p Begin of file select Cam:%d Mode[%d] Type[%d] PageSize:%u Index:%u",
                 static_cast<void *>(pstOp), op.iCamId, static_cast<int>(mode), static_cast<int>(op.uiRecordType),
                 op.uiPageSize, op.uiPageIndex);
    // Page sizes a reply can hold; the skip in 64 bits so no index overflows.
    if (op.uiPageSize == 0 || op.uiPageSize > MERD_SELECT_PAGE_MAX) return fail();
    // For example, index 3 with size 20 skips 60 entries. Doing the product in 64 bits keeps a
    // large index from wrapping.
    const uint64_t skip = uint64_t(op.uiPageIndex) * op.uiPageSize;
    std::vector<Entry> entries;
    uint64_t total = 0;
    // Mode 1 asks the application's callback for the whole list and cuts the page out of it here.
    if (mode == 1 && pstBase->pfunSelect.load() != nullptr) {
        void *pv = nullptr;
        const auto cam = static_cast<uint32_t>(op.iCamId);
        pstBase->pfunSelect.load()(op.uiRecordType, cam, static_cast<uint32_t>(start), static_cast<uint32_t>(end), &pv);
        auto *list = static_cast<stru_COS_LIST *>(pv);
        if (list == nullptr) {
            COS_LOG_ERR(CBRD_LOGSTR, "no pstList");
            return fail();
        }
        uint64_t i = 0;
        stru_COS_LIST_ITER it{};
        for (auto *n = static_cast<stru_CBRD_PRV_FILE_NODE *>(Cos_ListLoopHead(list, &it)); n != nullptr;
             n = static_cast<stru_CBRD_PRV_FILE_NODE *>(Cos_ListLoopNext(list, &it)), i++) {
            // Every node is walked so the iteration stays in order, but only positions in [skip,
            // skip + size) become entries.
            if (i < skip || i >= skip + op.uiPageSize) continue;
            char icon[8];
            char name[CBRD_NAME_LEN];
            // The precision bounds read at most 7 icon bytes and 255 name bytes, so a node field
            // without a terminator is not read past that point.
            snprintf(icon, sizeof(icon), "%.7s", n->aucIcon);
            snprintf(name, sizeof(name), "%.255s", n->aucName);
            entries.push_back({name, icon, n->uiSize, static_cast<int64_t>(n->ullCreateTime), n->uiDuration});
        }
        // With 25 files and page size 10, index 2 returns entries 20 to 24 with total 25. Index 3
        // gives skip 30, which is at least 25, so the viewer gets a failed reply.
        total = list->uiCount;
        FreePrvList(list);
        if (skip >= total) return fail();
        return SendList(op.ullPeerCid, op.aucMsgId, op.uiRspType, total, entries);
    }
    if (mode != 2) {
        COS_LOG_WARN(CBRD_LOGSTR, "[S_FILE] Opration:%p enCbrdMode:%d ", static_cast<void *>(pstOp),
                     static_cast<int>(mode));
        return fail();
    }
    std::vector<stru_CBRD_EVENT_INF> sel;
    // Kind 0 means the record type has no store selection.
    if (op.uiSelectKind == 0) return fail();
    if (op.iCamId == -1) {
        uint32_t count = 0;
        if (Mecf_ParamGet_CamCount(MECF_KEYID_OWNER, &count) != COS_OK) count = 0;
        // All-camera listing accepts 1 to 8 cameras. Outside that range, or when the count cannot
        // be read, the request fails.
        if (count < 1 || count > 8) {
            COS_LOG_INFO(CBRD_LOGSTR, "[S_FILE] Have No Cam:%d", static_cast<int>(count));
            return fail();
        }
        // A single camera uses the store's own paging, with size and index passed straight
        // through.
        if (count == 1) {
            sel = TakeList(SelectByKind(op, 0, start, end, op.uiPageSize, op.uiPageIndex), op.uiPageSize);
        } else if (!MergeCameras(op, count, start, end, skip, &sel)) {
            return fail();
        }
    } else {
        // A named camera is also paged by the store itself, so no skip is applied here.
        sel = TakeList(SelectByKind(op, static_cast<uint32_t>(op.iCamId), start, end, op.uiPageSize, op.uiPageIndex),
                       op.uiPageSize);
    }
    if (sel.empty()) return fail();  // nothing selected: the store gave no list
    const uint64_t n = sel.size();
    // The store gives no overall count, so total is estimated. With size 10 and index 2, a full
    // page gives 20 + 10 + 10 = 40, which tells the viewer more may follow. Four entries give 24.
    total = skip + n + (n >= op.uiPageSize ? op.uiPageSize : 0);
    for (const stru_CBRD_EVENT_INF &inf : sel) {
        // Entries whose stop stamp precedes the start are left out of the reply, but they still
        // count toward total.
        if (inf.ullStopTs < inf.ullStartTs) continue;
        char name[CBRD_NAME_LEN];
        Cbrd_EventInfToName(&inf, name, sizeof(name));
        // Store entries always report icon "jpg" and size 0. The duration is the store's
        // difference between the start and stop stamps.
        entries.push_back({name, "jpg", 0, inf.uiStartTime, Merd_RdTsDiff(inf.ullStartTs, inf.ullStopTs)});
    }
    return SendList(op.ullPeerCid, op.aucMsgId, op.uiRspType, total, entries);
}
