// The peer command module's spine: its run flags and callback slots, the
// receipt of commands and custom data on the transport's receive thread,
// the self message that moves each command to "COS_PID_MGR", the dispatch
// over the fixed command table, every answer builder and the submit API.
//
// Threads: Cbcd_OnRecvCmd and Cbcd_OnRecvCustomData run on
// "TunnelRecvThread"; they only copy and post. Parsing, the table and the
// handlers run on "COS_PID_MGR", one command at a time in queue order, so a
// peer's commands are handled in the order they arrived. Answers may be
// built and sent from any thread: they keep no state and the transport's
// senders take any thread.
//
// Ownership: the self message owns its copy of the text; the OS layer frees
// it after the handler. Printed answers and JSON trees are freed before the
// builder returns.
#include <atomic>
#include <cinttypes>
#include <cstring>
#include <memory>
#include <string>

#include "cbcd.h"
#include "cbcd_int.h"
#include "cos_log.h"
#include "cos_pid.h"
#include "cos_str.h"
#include "fuzz/cbcd_fuzz.h"
#include "itrd_json.h"

namespace {

// Worked number: 64u << 10 is 65536, so a block of exactly 65536 bytes is still accepted and one
// of 65537 bytes is dropped.
constexpr uint32_t kMinCmdLen = 5;  // a text of 4 characters or fewer is no command
constexpr uint32_t kMaxCmdLen = 64u << 10;  // a longer block is refused before it is copied
constexpr uint32_t kSizeText = 16;  // storage sizes: "%llu" into 16 bytes, so 15 digits
constexpr uint32_t kVersionText = 32;  // "msgtype", "msgindict": 31 characters at most

// Run flags and callback slots shared by the control API, the receive thread and "COS_PID_MGR";
// each member is atomic because those threads read and write them without a lock.
struct stru_CBCD_MGR {
    // Set only after the pid registration succeeds, so a failed Cbcd_Mgr_Init can be called again;
    // cleared by Cbcd_Mgr_Destroy.
    std::atomic<uint32_t> bInit{0};
    // Gates receipt: both transport callbacks drop their input while this is 0, even though they
    // stay installed after a stop.
    std::atomic<uint32_t> bStart{0};
    std::atomic<PFUN_CBCD_ONRECVCUSTOMDATA> pfunOnRecvCustomData{nullptr};
    std::atomic<PFUN_CBCD_PTZMOVE> pfunPtzMove{nullptr};
};
stru_CBCD_MGR g_mgr;

// The default answer sender. It writes to the transport's command channel and passes a fixed 1 as
// the last argument, ignoring the one it is given.
uint32_t DefaultSend(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t *puiLen, uint64_t) {
    return Tras_SendCmdChannelData(llidPeerCid, pucData, puiLen, 1);
}
// The sender that Cbcd_Rsp_SendToPeer calls. It is never null, because Cbcd_SetRspSender puts
// DefaultSend back when it is given null.
std::atomic<PFUN_CBCD_SEND> g_send{&DefaultSend};

// Casts for "%llu", since uint64_t need not be the same type as unsigned long long.
unsigned long long Ull(uint64_t v) { return static_cast<unsigned long long>(v); }

// Frees a JSON tree when it leaves scope, so every early return of a builder or parser releases
// the whole tree.
struct JsonDel {
    void operator()(ITRD_JSON *j) const { iTrd_Json_Delete(j); }
};
using Json = std::unique_ptr<ITRD_JSON, JsonDel>;
// Frees printed JSON text with the library's own free, not delete.
struct TextDel {
    void operator()(char *t) const { iTrd_Json_Free(t); }
};
using Text = std::unique_ptr<char, TextDel>;

// 24 bytes hold the 20 digits of the largest 64-bit value plus the zero byte. The id goes back to
// the peer as text in "i"; for example, 42 becomes "42".
std::string IdText(uint64_t xxlMsgID) {
    char buf[24];
    Cos_Vsnprintf(buf, sizeof(buf), "%llu", Ull(xxlMsgID));
    return buf;
}

// Prints and sends a built answer; the log lines of every builder.
uint32_t PrintAndSend(uint64_t llidPeerCid, ITRD_JSON *obj, bool *pbPrinted = nullptr) {
    Text text(iTrd_Json_Print(obj));
    // Lets a caller tell a print failure from a send failure, because both give a result other
    // than COS_OK.
    if (pbPrinted != nullptr) *pbPrinted = text != nullptr;
    if (!text) return COS_ERR;
    // The text is sent together with its zero byte; see Cbcd_Rsp_SendToPeer.
    const uint32_t ret = Cbcd_Rsp_SendToPeer(llidPeerCid, text.get());
    if (ret == COS_OK) {
        COS_LOG_INFO(CBCD_LOGSTR, "rsp cmd to %llu(ok)", Ull(llidPeerCid));
    } else {
        COS_LOG_ERR(CBCD_LOGSTR, "failed to send cmd to %llu(%d)", Ull(llidPeerCid), static_cast<int>(ret));
    }
    return ret;
}

// A JSON number is a double. An item the object did not take is deleted here, so a failed add
// leaks nothing and the caller only sees false.
bool AddNum(ITRD_JSON *o, const char *name, double v) {
    ITRD_JSON *item = iTrd_Json_CreateNumber(v);
    if (iTrd_Json_AddItemToObject(o, name, item) != COS_OK) {
        iTrd_Json_Delete(item);
        return false;
    }
    return true;
}
bool AddStr(ITRD_JSON *o, const char *name, const char *v) {
    ITRD_JSON *item = iTrd_Json_CreateString(v);
    if (iTrd_Json_AddItemToObject(o, name, item) != COS_OK) {
        iTrd_Json_Delete(item);
        return false;
    }
    return true;
}

// An answer with a "c" object ("t" 16, 26, 32): when it cannot be printed,
// a result answer of 30001 goes instead and the builder fails.
uint32_t SendContent(uint64_t llidPeerCid, uint32_t uiRspId, uint64_t xxlMsgID, ITRD_JSON *content) {
    // Takes ownership of "content" on every path: it is deleted when the root cannot be made or
    // the add fails, and otherwise it is freed with the root.
    Json root(iTrd_Json_CreateObject());
    if (!root) {
        iTrd_Json_Delete(content);
        COS_LOG_CALLERR(CBCD_LOGSTR, "iTrd_Json_CreateObject", COS_ERR);
        return COS_ERR;
    }
    // These two results are not checked; only a failure to print leads to the fallback answer
    // below.
    AddNum(root.get(), "t", uiRspId);
    AddStr(root.get(), "i", IdText(xxlMsgID).c_str());
    // Once added, "content" belongs to the root and is freed with it at scope end; it must not be
    // deleted again.
    if (iTrd_Json_AddItemToObject(root.get(), "c", content) != COS_OK) iTrd_Json_Delete(content);
    bool printed = false;
    const uint32_t ret = PrintAndSend(llidPeerCid, root.get(), &printed);
    // A failed send after a good print returns the send result without the fallback; only an
    // unprintable tree switches to the plain result answer.
    if (!printed) {
        Cbcd_Rsp_ResultCode(llidPeerCid, uiRspId, xxlMsgID, CBCD_STATUS_FAILED);
        return COS_ERR;
    }
    return ret;
}

}  // namespace

// ---- module ----
uint32_t Cbcd_Init() { return Cbcd_Mgr_Init(); }
uint32_t Cbcd_Start() { return Cbcd_Mgr_Start(); }
uint32_t Cbcd_Stop() { return Cbcd_Mgr_Stop(); }
uint32_t Cbcd_Destroy() { return Cbcd_Mgr_Destroy(); }

// Idempotent: a second call returns COS_OK without registering again. Registration binds
// Cbcd_OnDRun and Cbcd_OnRecvPidMsg to CBCD_PID.
uint32_t Cbcd_Mgr_Init() {
    if (g_mgr.bInit.load() != 0) return COS_OK;
    const uint32_t ret = Cos_PidRegister(CBCD_PID, CBCD_LOGSTR, &Cbcd_OnDRun, &Cbcd_OnRecvPidMsg);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBCD_LOGSTR, "Cos_PidRegister", ret);
        return COS_ERR;
    }
    g_mgr.bInit.store(1);
    COS_LOG_INFO(CBCD_LOGSTR, "cbcd streamer init ok!");
    return COS_OK;
}

// Installs both transport callbacks and then raises the flag. Until the flag is set, both
// callbacks log and drop every block.
uint32_t Cbcd_Mgr_Start() {
    if (g_mgr.bStart.load() != 0) return COS_OK;
    Tras_SetCmdChannelCallback(&Cbcd_OnRecvCmd);
    Tras_SetExtraChannelCallback(&Cbcd_OnRecvCustomData);
    g_mgr.bStart.store(1);
    COS_LOG_INFO(CBCD_LOGSTR, "cbcd streamer start ok!");
    return COS_OK;
}

uint32_t Cbcd_Mgr_Stop() {
    // The exchange makes only the call that actually clears the flag log. The callbacks stay
    // installed and drop input while the flag is 0.
    if (g_mgr.bStart.exchange(0) != 0) COS_LOG_INFO(CBCD_LOGSTR, "cbcd streamer stop ok!");
    return COS_OK;
}

uint32_t Cbcd_Mgr_Destroy() {
    // The exchange lets only one caller unregister. bStart is cleared as well, so a later block
    // arriving on a callback is dropped rather than posted to an unregistered pid.
    if (g_mgr.bInit.exchange(0) == 0) return COS_OK;
    g_mgr.bStart.store(0);
    Cos_PidUnRegister(CBCD_PID);
    COS_LOG_INFO(CBCD_LOGSTR, "cbcd streamer destroy ok!");
    return COS_OK;
}

void Cbcd_SetFunOnRecvCustomData(PFUN_CBCD_ONRECVCUSTOMDATA pfunCb) { Cbcd_Mgr_SetFunOnRecvCustomData(pfunCb); }
// The slot is read afresh for each arriving block, so a new callback takes effect from the next
// block on.
void Cbcd_Mgr_SetFunOnRecvCustomData(PFUN_CBCD_ONRECVCUSTOMDATA pfunCb) { g_mgr.pfunOnRecvCustomData.store(pfunCb); }
PFUN_CBCD_ONRECVCUSTOMDATA Cbcd_Mgr_GetFunOnRecvCustomData() { return g_mgr.pfunOnRecvCustomData.load(); }
uint32_t Cbcd_IsStarted() { return g_mgr.bStart.load(); }

void Cbcd_CB_SetPtzMove(PFUN_CBCD_PTZMOVE pfunCb) { g_mgr.pfunPtzMove.store(pfunCb); }
uint32_t Cbcd_CB_HasPtzMove() { return g_mgr.pfunPtzMove.load() != nullptr ? 1 : 0; }
uint32_t Cbcd_CB_PtzMove(uint64_t llidPeerCid, uint32_t uiCamera, uint32_t uiMoveType, uint32_t uiX, uint32_t uiY,
                         uint32_t uiZ) {
    // Loaded once, so the pointer that is tested is the pointer that is called even if another
    // thread changes the slot in between.
    const PFUN_CBCD_PTZMOVE cb = g_mgr.pfunPtzMove.load();
    if (cb == nullptr) return COS_ERR;
    // Any nonzero return from the callback becomes COS_ERR; zero becomes COS_OK.
    return cb(llidPeerCid, uiCamera, uiMoveType, uiX, uiY, uiZ) != 0 ? COS_ERR : COS_OK;
}

// Takes only messages whose source pid is 0: id 1000 starts the module and 1001 stops it. Any
// other source or id is logged and refused.
uint32_t Cbcd_OnDRun(stru_COS_MSG *pstMsg, uint64_t *) {
    COS_CHECK_PTR(CBCD_LOGSTR, pstMsg);
    if (pstMsg->uiSrcPid != 0) {
        COS_LOG_WARN(CBCD_LOGSTR, "default: %u", pstMsg->uiMsgId);
        return COS_ERR;
    }
    switch (pstMsg->uiMsgId) {
        case 1000:
            return Cbcd_Mgr_Start();
        case 1001:
            return Cbcd_Mgr_Stop();
        default:
            COS_LOG_WARN(CBCD_LOGSTR, "default: %u", pstMsg->uiMsgId);
            COS_LOG_ERR(CBCD_LOGSTR, "failed to Cbcd_ProcCbauMsg");
            return COS_ERR;
    }
}

// Accepts only messages the module posted to itself, and of those only CBCD_SELFMSG_CMD, which
// Cbcd_DispatchMsg and nothing else in this module builds.
uint32_t Cbcd_OnRecvPidMsg(stru_COS_MSG *pstMsg) {
    COS_CHECK_PTR(CBCD_LOGSTR, pstMsg);
    if (pstMsg->uiSrcPid != CBCD_PID) {
        COS_LOG_WARN(CBCD_LOGSTR, "default: %u", pstMsg->uiMsgId);
        return COS_ERR;
    }
    COS_LOG_DBG(CBCD_LOGSTR, "to proc self msg: %u", pstMsg->uiMsgId);
    if (pstMsg->uiMsgId != CBCD_SELFMSG_CMD) {
        COS_LOG_WARN(CBCD_LOGSTR, "default: %u", pstMsg->uiMsgId);
        COS_LOG_DBG(CBCD_LOGSTR, "self msg processed: %u", pstMsg->uiMsgId);
        return COS_ERR;
    }
    const uint32_t ret = Cbcd_ProcTransferMsg(pstMsg);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBCD_LOGSTR, "Cbcd_ProcTransferMsg", ret);
        return COS_ERR;
    }
    return COS_OK;
}

// ---- receipt ----
void Cbcd_OnRecvCmd(uint64_t llidPeerCid, const uint8_t *pucData, int32_t iLen, stru_TRAS_PEER *) {
    // A length of 0 passes this check. It becomes an empty text, which Cbcd_PreTranslateMsg then
    // refuses.
    if (pucData == nullptr || iLen < 0) {
        COS_LOG_ERR(CBCD_LOGSTR, "invalid parameter");
        return;
    }
    const uint32_t len = static_cast<uint32_t>(iLen);
    if (g_mgr.bStart.load() == 0) {
        COS_LOG_WARN(CBCD_LOGSTR, "cmd from %llu dropped (len=%u): module not started", Ull(llidPeerCid), len);
        return;
    }
    // The text is never logged: set-login and Wi-Fi commands carry passwords.
    COS_LOG_INFO(CBCD_LOGSTR, "recv cmd from %llu: len=%u", Ull(llidPeerCid), len);
    if (len > kMaxCmdLen) {
        COS_LOG_ERR(CBCD_LOGSTR, "invalid parameter: len=%u", len);
        return;
    }
    // The block is read up to its first zero byte, never past its length.
    const char *text = reinterpret_cast<const char *>(pucData);
    // Example: a block "abc", a zero byte, then "def", with length 7, gives the copy "abc". A
    // block with no zero byte is copied whole, all len bytes.
    const std::string copy(text, strnlen(text, len));
    // A text under 5 characters is offered to the version answer. That answer goes out only when
    // the text is JSON carrying "msgtype" and "msgindict", so "{}" gets no answer at all.
    if (Cbcd_PreTranslateMsg(copy.c_str()) != COS_OK) {
        Cbcd_Rsp_ForUnSupportedVersion(llidPeerCid, copy.c_str());
        COS_LOG_ERR(CBCD_LOGSTR, "invalid parameter: len=%u", len);
        return;
    }
    // This only posts the self message; parsing and the handler run later on "COS_PID_MGR".
    Cbcd_DispatchMsg(llidPeerCid, copy.c_str(), static_cast<uint32_t>(copy.size()));
}

// Custom data is not queued: the application callback runs right here on the receive thread with
// the transport's own pointer and length. A length of 0 is refused, unlike on the command path.
void Cbcd_OnRecvCustomData(uint64_t llidPeerCid, const uint8_t *pucData, int32_t iLen, stru_TRAS_PEER *) {
    COS_CHECK_PTR_VOID(CBCD_LOGSTR, pucData);
    if (iLen <= 0) {
        COS_LOG_ERR(CBCD_LOGSTR, "invalid parameter: uiLength");
        return;
    }
    if (g_mgr.bStart.load() == 0) {
        COS_LOG_WARN(CBCD_LOGSTR, "custom data from %llu dropped (len=%d): module not started", Ull(llidPeerCid),
                     static_cast<int>(iLen));
        return;
    }
    const PFUN_CBCD_ONRECVCUSTOMDATA cb = Cbcd_Mgr_GetFunOnRecvCustomData();
    if (cb == nullptr) {
        COS_LOG_ERR(CBCD_LOGSTR, "faild to Cbcd_Mgr_GetFunOnRecvCustomData");
        return;
    }
    cb(llidPeerCid, pucData, static_cast<uint32_t>(iLen));
}

// strnlen stops after 5 bytes, so at most 5 bytes are read. Example: "abcd" gives 4, below 5, and
// is refused; "abcde" passes.
uint32_t Cbcd_PreTranslateMsg(const char *pucText) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucText);
    if (strnlen(pucText, kMinCmdLen) < kMinCmdLen) {
        COS_LOG_ERR(CBCD_LOGSTR, "invalid cmd string");
        return COS_ERR;
    }
    return COS_OK;
}

// Builds the self message that carries peer, text and length to "COS_PID_MGR". The stored length
// is uiLen as given, even when the text stops earlier at a zero byte.
uint32_t Cbcd_DispatchMsg(uint64_t llidPeerCid, const char *pucText, uint32_t uiLen) {
    COS_CHECK_PTR_RET(CBCD_LOGSTR, pucText, COS_ERR);
    COS_LOG_INFO(CBCD_LOGSTR, "recv cmd from %llu, len=%u", Ull(llidPeerCid), uiLen);
    // Exactly the received bytes, then the zero byte.
    const std::string copy(pucText, strnlen(pucText, uiLen));
    // Both source and destination are CBCD_PID, which is what Cbcd_OnRecvPidMsg requires before it
    // will handle the message.
    stru_COS_MSG *msg = Cos_MsgAlloc(CBCD_PID, CBCD_PID, 0, 0, CBCD_SELFMSG_CMD);
    if (msg == nullptr) {
        COS_LOG_CALLERR(CBCD_LOGSTR, "Cos_MsgAlloc", COS_ERR);
        COS_LOG_ERR(CBCD_LOGSTR, "failed to dispatch msg from %llu", Ull(llidPeerCid));
        return COS_ERR;
    }
    // Elements of a braced list are evaluated left to right, so all three adders run even after
    // one fails; the loop then reports the first failure by name.
    struct Add {
        const char *name;
        uint32_t ret;
    } adds[] = {
        {"Cos_MsgAddXXLSize", Cos_MsgAddXXLSize(msg, EN_CBCD_SELFMSG_KEY_PEERCID, llidPeerCid)},
        {"Cos_MsgAddStr", Cos_MsgAddStr(msg, EN_CBCD_SELFMSG_KEY_TEXT, copy.c_str())},
        {"Cos_MsgAddUI", Cos_MsgAddUI(msg, EN_CBCD_SELFMSG_KEY_LEN, uiLen)},
    };
    for (const Add &a : adds) {
        if (a.ret != COS_OK) {
            // The message is freed here only because it was never sent.
            Cos_MsgFree(msg);
            COS_LOG_CALLERR(CBCD_LOGSTR, a.name, a.ret);
            COS_LOG_ERR(CBCD_LOGSTR, "failed to dispatch msg from %llu", Ull(llidPeerCid));
            return COS_ERR;
        }
    }
    COS_LOG_DBG(CBCD_LOGSTR, "to MsgSend cmd from %llu", Ull(llidPeerCid));
    const uint32_t ret = Cos_MsgSend(msg);
    if (ret != COS_OK) {
        COS_LOG_ERR(CBCD_LOGSTR, "failed to dispatch msg from %llu(%d)", Ull(llidPeerCid), static_cast<int>(ret));
        return COS_ERR;
    }
    COS_LOG_DBG(CBCD_LOGSTR, "msg from %llu dispatched", Ull(llidPeerCid));
    return COS_OK;
}

// Reads only the top-level "t" and "i". The outputs are preset, so a failure leaves the type at
// all bits set, which matches no row, and the id at 0.
uint32_t Cbcd_Parse_SimpleInfo(const char *pucText, uint32_t *puiReqId, uint64_t *pxxlMsgID) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucText);
    COS_CHECK_PTR(CBCD_LOGSTR, puiReqId);
    COS_CHECK_PTR(CBCD_LOGSTR, pxxlMsgID);
    *puiReqId = UINT32_MAX;
    *pxxlMsgID = 0;
    Json root(iTrd_Json_Parse(pucText));
    if (!root) {
        COS_LOG_CALLERR(CBCD_LOGSTR, "iTrd_Json_Parse", COS_ERR);
        return COS_ERR;
    }
    const ITRD_JSON *id = iTrd_Json_GetObjectItem(root.get(), "i");
    // An "i" that is not a string is ignored and leaves the id at 0. A string is read by leading
    // digits, so "42abc" gives 42.
    if (iTrd_Json_ItemType(id) == EN_ITRD_JSON_STRING) {
        const char *s = nullptr;
        iTrd_Json_GetString(id, &s);
        *pxxlMsgID = Cbcd_ReadMsgId(s);
    }
    const ITRD_JSON *t = iTrd_Json_GetObjectItem(root.get(), "t");
    double type = 0;
    // A missing or non-number "t" fails, and the caller answers with the version answer instead.
    if (iTrd_Json_ItemType(t) != EN_ITRD_JSON_NUMBER || iTrd_Json_GetDouble(t, &type) != COS_OK) {
        COS_LOG_ERR(CBCD_LOGSTR, "no item: 't'");
        return COS_ERR;
    }
    // A type that names no 32-bit value finds no row (all bits set).
    *puiReqId = type >= 0 && type <= UINT32_MAX && type == static_cast<double>(static_cast<uint32_t>(type))
                    ? static_cast<uint32_t>(type)
                    : UINT32_MAX;
    return COS_OK;
}

// Linear search in table order; the first row with a matching type wins. The search ends at
// CBCD_TP_ROWS or at the first row without a handler.
const stru_CBCD_TP_ITEM *Cbcd_TP_FindCmd(uint32_t uiReqId) {
    for (uint32_t i = 0; i < CBCD_TP_ROWS; ++i) {
        const stru_CBCD_TP_ITEM &row = g_astCbcdTpCmdTable[i];
        // The terminating row has no handler and marks the end of the table.
        if (row.pfunProc == nullptr) break;
        if (row.uiReqId == uiReqId) return &row;
    }
    return nullptr;
}

// Runs on "COS_PID_MGR". It takes peer, text and length out of the self message, reads "t" and
// "i", calls the handler of the matching row and, unless the handler returns COS_OK, answers with
// a result code itself.
uint32_t Cbcd_ProcTransferMsg(stru_COS_MSG *pstMsg) {
    uint64_t peer = 0;
    const char *text = nullptr;
    uint32_t len = 0;
    uint32_t ret = Cos_MsgGetXXLSize(pstMsg, EN_CBCD_SELFMSG_KEY_PEERCID, &peer);
    if (ret == COS_OK) ret = Cos_MsgGetStr(pstMsg, EN_CBCD_SELFMSG_KEY_TEXT, &text);
    if (ret == COS_OK) ret = Cos_MsgGetUI(pstMsg, EN_CBCD_SELFMSG_KEY_LEN, &len);
    // A missing text is treated like a failed read, since the parser below needs a string.
    if (ret != COS_OK || text == nullptr) {
        COS_LOG_CALLERR(CBCD_LOGSTR, "Cos_MsgGet", ret);
        return COS_ERR;
    }
    uint32_t type = 0;
    uint64_t id = 0;
    // Text that is not JSON, or that has no numeric "t", gets the version answer rather than a
    // result code.
    ret = Cbcd_Parse_SimpleInfo(text, &type, &id);
    if (ret != COS_OK) {
        Cbcd_Rsp_ForUnSupportedVersion(peer, text);
        COS_LOG_CALLERR(CBCD_LOGSTR, "Cbcd_Parse_SimpleInfo", ret);
        return COS_ERR;
    }
    COS_LOG_INFO(CBCD_LOGSTR, "recv cmd from %llu: t=%u i=%llu len=%u", Ull(peer), type, Ull(id), len);
    const stru_CBCD_TP_ITEM *row = Cbcd_TP_FindCmd(type);
    int32_t status = 0;
    if (row == nullptr) {
        COS_LOG_ERR(CBCD_LOGSTR, "invalid cmd: %u", type);
        status = CBCD_STATUS_UNSUPPORTED;
    } else {
        COS_LOG_DBG(CBCD_LOGSTR, "to call handler for msg from %llu", Ull(peer));
        // Handler contract: COS_OK means the handler answered itself, or a message it sent leads
        // to the answer. COS_ERR becomes CBCD_STATUS_FAILED, and any other return value is sent as
        // the status.
        const uint32_t r = row->pfunProc(type, peer, id, text);
        if (r == COS_OK) {
            COS_LOG_INFO(CBCD_LOGSTR, "msg from %llu processed(OK)", Ull(peer));
            return COS_OK;
        }
        // Example: the torch handler returns CBCD_STATUS_UNSUPPORTED when the camera has no torch,
        // and that value goes into "s" unchanged.
        status = r == COS_ERR ? CBCD_STATUS_FAILED : static_cast<int32_t>(r);
        COS_LOG_ERR(CBCD_LOGSTR, "msg from %llu processed(%d)", Ull(peer), static_cast<int>(status));
    }
    // The answer type is the request type plus 1; for example, "t" 7 is answered with "t" 8,
    // echoing the same "i".
    ret = Cbcd_Rsp_ResultCode(peer, type + 1, id, status);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBCD_LOGSTR, "Cbcd_Rsp_ResultCode", ret);
        return COS_ERR;
    }
    // An unknown type still returns COS_ERR after its answer went out; a handler failure whose
    // answer was sent returns COS_OK.
    return row == nullptr ? COS_ERR : COS_OK;
}

// ---- answers ----
void Cbcd_SetRspSender(PFUN_CBCD_SEND pfunSend) { g_send.store(pfunSend != nullptr ? pfunSend : &DefaultSend); }

uint32_t Cbcd_Rsp_SendToPeer(uint64_t llidPeerCid, const char *pucText) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucText);
    // Answers are built here from numbers and echoed ids only: no secret.
    COS_LOG_INFO(CBCD_LOGSTR, "rsp cmd to %llu: %s", Ull(llidPeerCid), pucText);
    // The length counts the zero byte: the text "{}" is sent as 3 bytes.
    uint32_t len = static_cast<uint32_t>(std::strlen(pucText)) + 1;
    // The length goes in by pointer for the sender; its value afterwards is not read here.
    return g_send.load()(llidPeerCid, reinterpret_cast<const uint8_t *>(pucText), &len, 1);
}

// Builds {"t": uiRspId, "i": "<id>", "s": iStatus}. If any add fails, the function returns COS_ERR
// and sends nothing.
uint32_t Cbcd_Rsp_ResultCode(uint64_t llidPeerCid, uint32_t uiRspId, uint64_t xxlMsgID, int32_t iStatus) {
    Json root(iTrd_Json_CreateObject());
    if (!root) {
        COS_LOG_CALLERR(CBCD_LOGSTR, "iTrd_Json_CreateObject", COS_ERR);
        return COS_ERR;
    }
    if (!AddNum(root.get(), "t", uiRspId) || !AddStr(root.get(), "i", IdText(xxlMsgID).c_str()) ||
        !AddNum(root.get(), "s", iStatus)) {
        return COS_ERR;
    }
    return PrintAndSend(llidPeerCid, root.get());
}

// Same as a result code, plus "f" for a bind (1) or an unbind (0). The type is always the bind-set
// answer type.
uint32_t Cbcd_Rsp_BindSet(uint64_t llidPeerCid, uint32_t uiBindFlag, uint64_t xxlMsgID, int32_t iStatus) {
    Json root(iTrd_Json_CreateObject());
    if (!root) {
        COS_LOG_CALLERR(CBCD_LOGSTR, "iTrd_Json_CreateObject", COS_ERR);
        return COS_ERR;
    }
    if (!AddNum(root.get(), "t", EN_CBCD_CMD_BINDSET + 1) || !AddStr(root.get(), "i", IdText(xxlMsgID).c_str()) ||
        !AddNum(root.get(), "s", iStatus) || !AddNum(root.get(), "f", uiBindFlag)) {
        return COS_ERR;
    }
    return PrintAndSend(llidPeerCid, root.get());
}

// A null time is sent as an empty "tm". The content is handed to SendContent, which frees it on
// every path.
uint32_t Cbcd_Rsp_GetTime(uint64_t llidPeerCid, uint64_t xxlMsgID, int32_t iSyncFlag, int32_t iTimeZone,
                          const char *pucTime) {
    ITRD_JSON *c = iTrd_Json_CreateObject();
    AddStr(c, "tm", pucTime != nullptr ? pucTime : "");
    AddNum(c, "tz", iTimeZone);
    AddNum(c, "sf", iSyncFlag);
    return SendContent(llidPeerCid, EN_CBCD_CMD_GETTIME + 1, xxlMsgID, c);
}

// The sizes travel as decimal text rather than JSON numbers, which are doubles and cannot hold
// every 64-bit value exactly.
uint32_t Cbcd_Rsp_GetSDCardInfo(uint64_t llidPeerCid, uint64_t xxlMsgID, uint64_t xxlTotal, uint64_t xxlFree) {
    char total[kSizeText];
    char free[kSizeText];
    Cos_Vsnprintf(total, sizeof(total), "%llu", Ull(xxlTotal));
    Cos_Vsnprintf(free, sizeof(free), "%llu", Ull(xxlFree));
    ITRD_JSON *c = iTrd_Json_CreateObject();
    AddStr(c, "ts", total);
    AddStr(c, "fs", free);
    return SendContent(llidPeerCid, EN_CBCD_CMD_GETSDCARDINFO + 1, xxlMsgID, c);
}

uint32_t Cbcd_Rsp_GetWifiStatus(uint64_t llidPeerCid, uint64_t xxlMsgID, int32_t iStatus) {
    ITRD_JSON *c = iTrd_Json_CreateObject();
    AddNum(c, "cs", iStatus);
    return SendContent(llidPeerCid, EN_CBCD_CMD_GETWIFISTATUS + 1, xxlMsgID, c);
}

// Answers in the older envelope: {"msgtype", "msgindict", "status": -1, "content": {"status": -1,
// "reason": ...}}. Text that is not JSON returns COS_OK and sends nothing; JSON without both text
// members returns COS_ERR.
uint32_t Cbcd_Rsp_ForUnSupportedVersion(uint64_t llidPeerCid, const char *pucText) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucText);
    Json root(iTrd_Json_Parse(pucText));
    if (!root) return COS_OK;
    char type[kVersionText] = {};
    char indict[kVersionText] = {};
    const struct {
        const char *name;
        char *out;
    } items[] = {{"msgtype", type}, {"msgindict", indict}};
    for (const auto &it : items) {
        const ITRD_JSON *item = iTrd_Json_GetObjectItem(root.get(), it.name);
        const char *s = nullptr;
        if (iTrd_Json_ItemType(item) != EN_ITRD_JSON_STRING || iTrd_Json_GetString(item, &s) != COS_OK) {
            COS_LOG_ERR(CBCD_LOGSTR, "failed to parse item: %s", it.name);
            return COS_ERR;
        }
        // Each copy is cut to 31 characters plus the zero byte.
        Cos_Vsnprintf(it.out, kVersionText, "%s", s);
    }
    Json rsp(iTrd_Json_CreateObject());
    ITRD_JSON *content = iTrd_Json_CreateObject();
    if (!rsp || content == nullptr) {
        iTrd_Json_Delete(content);
        return COS_ERR;
    }
    // The chain stops at the first failed add, and the remaining members are skipped.
    bool ok = AddStr(rsp.get(), "msgtype", type) && AddStr(rsp.get(), "msgindict", indict) &&
              AddNum(rsp.get(), "status", -1) && AddNum(content, "status", -1) &&
              AddStr(content, "reason", "version not supported");
    // The content is attached even after a failed add above, so that it is freed with the root
    // either way.
    if (iTrd_Json_AddItemToObject(rsp.get(), "content", content) != COS_OK) {
        iTrd_Json_Delete(content);
        ok = false;
    }
    if (!ok) return COS_ERR;
    bool printed = false;
    const uint32_t ret = PrintAndSend(llidPeerCid, rsp.get(), &printed);
    return printed ? ret : COS_ERR;
}

// ---- submit API ----
uint32_t Cbcd_SubmitLocalTime(uint64_t llidPeerCid, uint64_t xxlMsgID, int32_t iSyncFlag, int32_t iTimeZone,
                              const char *pucTime) {
    // Unlike Cbcd_Rsp_GetTime, which sends "" for null, this entry refuses a null time.
    COS_CHECK_PTR(CBCD_LOGSTR, pucTime);
    return Cbcd_Rsp_GetTime(llidPeerCid, xxlMsgID, iSyncFlag, iTimeZone, pucTime);
}

uint32_t Cbcd_SubmitResult(uint64_t llidPeerCid, uint64_t xxlMsgID, uint32_t uiReqId, int32_t iResult) {
    // Takes the request type and answers with type plus 1, the same mapping the dispatcher uses.
    return Cbcd_Rsp_ResultCode(llidPeerCid, uiReqId + 1, xxlMsgID, iResult);
}

uint32_t Cbcd_SubmitSDCardInfo(uint64_t llidPeerCid, uint64_t xxlMsgID, uint64_t xxlTotal, uint64_t xxlFree) {
    return Cbcd_Rsp_GetSDCardInfo(llidPeerCid, xxlMsgID, xxlTotal, xxlFree);
}

uint32_t Cbcd_SubmitWifiStatus(uint64_t llidPeerCid, uint64_t xxlMsgID, int32_t iStatus) {
    return Cbcd_Rsp_GetWifiStatus(llidPeerCid, xxlMsgID, iStatus);
}

uint32_t Cbcd_SendCustomData(uint64_t llidPeerCid, const uint8_t *pucData, uint32_t uiLen) {
    COS_CHECK_PTR(CBCD_LOGSTR, pucData);
    uint32_t len = uiLen;
    // Custom data goes out raw on the extra channel, not as JSON and not through the replaceable
    // answer sender.
    const uint32_t ret = Tras_SendExtraChannelData(llidPeerCid, pucData, &len, 1);
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBCD_LOGSTR, "Tras_SendExtraChannelData", ret);
        return COS_ERR;
    }
    return COS_OK;
}

// ---- fuzz entry ----
int32_t Cbcd_FuzzOne(const uint8_t *pucData, size_t size) {
    // Follows the receipt path without the start flag or the length limit and runs it
    // synchronously on the caller's thread. It returns 1 only when a command reached
    // Cbcd_ProcTransferMsg.
    if (pucData == nullptr) return 0;
    const char *text = reinterpret_cast<const char *>(pucData);
    const std::string copy(text, strnlen(text, size));
    if (Cbcd_PreTranslateMsg(copy.c_str()) != COS_OK) {
        Cbcd_Rsp_ForUnSupportedVersion(CBCD_FUZZ_PEER, copy.c_str());
        return 0;
    }
    stru_COS_MSG *msg = Cos_MsgAlloc(CBCD_PID, CBCD_PID, 0, 0, CBCD_SELFMSG_CMD);
    if (msg == nullptr) return 0;
    Cos_MsgAddXXLSize(msg, EN_CBCD_SELFMSG_KEY_PEERCID, CBCD_FUZZ_PEER);
    Cos_MsgAddStr(msg, EN_CBCD_SELFMSG_KEY_TEXT, copy.c_str());
    Cos_MsgAddUI(msg, EN_CBCD_SELFMSG_KEY_LEN, static_cast<uint32_t>(copy.size()));
    // Called directly instead of through Cos_MsgSend; because the message was never sent, it is
    // freed below.
    Cbcd_ProcTransferMsg(msg);
    Cos_MsgFree(msg);
    return 1;
}
