// The account module's reports to the object interface: one message from
// module 15 to module 3 per report, sent through Cos_MsgSend (the ferry
// hands it to "FerryThread"), one log line each. Any thread; nothing held.
// A failed allocation answers 1 without a log line; a failed value add
// sends the message as far as it got (the interface treats a missing key
// as absent).
#include <cinttypes>
#include <cstring>

#include "cbau.h"
#include "cos_log.h"
#include "cos_msg.h"
#include "mecf.h"

namespace {

// Every report starts here, so each message goes out with both sub-ids 0, and a NULL from the
// allocator is the only early return the report functions have.
stru_COS_MSG *Alloc(uint32_t uiMsgId) { return Cos_MsgAlloc(CBAU_PID, CBAU_PID_SA, 0, 0, uiMsgId); }

// The messages that carry only the result code and the request id.
// The log text takes the code and the request id in that order (bReqFirst:
// the other way round).
uint32_t SendCodeReq(uint32_t uiMsgId, uint32_t uiReqId, uint32_t uiCode, const char *pucLog, bool bReqFirst = false) {
    // Adds the code before the request id; the message carries both keys whatever the order of the
    // log text.
    stru_COS_MSG *msg = Alloc(uiMsgId);
    if (msg == nullptr) return COS_ERR;
    Cos_MsgAddUI(msg, EN_CBAU_KEY_CODE, uiCode);
    Cos_MsgAddUI(msg, EN_CBAU_KEY_REQID, uiReqId);
    // bReqFirst swaps only the two log arguments, not the message keys. For example, a list sync
    // with request id 7 and code 0 fills "reqid %u,status %u" as "reqid 7,status 0".
    COS_LOG_INFO(CBAU_LOGSTR, pucLog, bReqFirst ? uiReqId : uiCode, bReqFirst ? uiCode : uiReqId);
    return Cos_MsgSend(msg);
}

// The tables must hold 11 entries, indexed by step value. Steps above 10 and NULL gaps both give
// pucUnknown: dev step 1 gives "unknow dev step", step 10 gives "dev fail" and step 11 gives the
// unknown text again.
const char *StepText(const char *const *ppucTexts, uint32_t uiStep, const char *pucUnknown) {
    if (uiStep > 10) return pucUnknown;
    const char *t = ppucTexts[uiStep];
    return t != nullptr ? t : pucUnknown;
}

// The NULL slots are step values with no text of their own, so StepText falls back to the caller's
// unknown text for them.
constexpr const char *kDevSteps[11] = {"dev init", nullptr, nullptr, "dev autherd", "dev connect server",
                                       "dev online", nullptr, nullptr, nullptr, nullptr, "dev fail"};
constexpr const char *kPeerSteps[11] = {"peer dev init", "peer dev autherd", "perr dev online ", "peer dev can use",
                                        nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, "peer dev fail"};
constexpr const char *kUsrSteps[11] = {"usr systerm init", "usr systerm read local cfg", "usr systerm start login",
                                       nullptr, "usr systerm success", nullptr, nullptr, nullptr, nullptr, nullptr,
                                       "usr systerm login err"};

}  // namespace

// The result is never NULL, so a report can pass it straight to a %s in its log line.
const char *Cbau_GetDevStepStr(uint32_t uiStep) { return StepText(kDevSteps, uiStep, "unknow dev step"); }
const char *Cbau_GetPeerStepStr(uint32_t uiStep) { return StepText(kPeerSteps, uiStep, "unknow peer dev step"); }
const char *Cbau_GetUsrStepStr(uint32_t uiStep) { return StepText(kUsrSteps, uiStep, "unknow usr step"); }

// The message carries the raw step number; the step text appears only in the log line.
uint32_t Cbau_ReportSelfDevAutherStatus(uint32_t uiStep, uint32_t uiCode) {
    stru_COS_MSG *msg = Alloc(EN_CBAU_SAMSG_SELFDEVAUTHERSTATUS);
    if (msg == nullptr) return COS_ERR;
    Cos_MsgAddUI(msg, EN_CBAU_KEY_DEVSTEP, uiStep);
    Cos_MsgAddUI(msg, EN_CBAU_KEY_CODE, uiCode);
    COS_LOG_INFO(CBAU_LOGSTR, "cbau report self dev auther status  %u:%s uiCode %u", uiStep,
                 Cbau_GetDevStepStr(uiStep), uiCode);
    return Cos_MsgSend(msg);
}

// The cid goes in as a 64-bit value; the log casts it to unsigned long long to match %llu,
// whatever type uint64_t maps to.
uint32_t Cbau_ReportPeerDevAutherStatus(uint64_t llCid, uint32_t uiStep, uint32_t uiCode) {
    stru_COS_MSG *msg = Alloc(EN_CBAU_SAMSG_PEERDEVAUTHERSTATUS);
    if (msg == nullptr) return COS_ERR;
    Cos_MsgAddUI(msg, EN_CBAU_KEY_PEERSTEP, uiStep);
    Cos_MsgAddUI(msg, EN_CBAU_KEY_CODE, uiCode);
    Cos_MsgAddXXLSize(msg, EN_CBAU_KEY_CID, llCid);
    COS_LOG_INFO(CBAU_LOGSTR, "cbau report peer dev %llu auther status %u: %s uiCode %u",
                 static_cast<unsigned long long>(llCid), uiStep, Cbau_GetPeerStepStr(uiStep), uiCode);
    return Cos_MsgSend(msg);
}

// uiValue goes into the message but not into the log line.
uint32_t Cbau_ReportUsrLogStepStatus(uint32_t uiStep, uint32_t uiCode, uint32_t uiValue) {
    stru_COS_MSG *msg = Alloc(EN_CBAU_SAMSG_USRLOGSTEPSTATUS);
    if (msg == nullptr) return COS_ERR;
    Cos_MsgAddUI(msg, EN_CBAU_KEY_USRSTEP, uiStep);
    Cos_MsgAddUI(msg, EN_CBAU_KEY_CODE, uiCode);
    Cos_MsgAddUI(msg, EN_CBAU_KEY_VALUE, uiValue);
    COS_LOG_INFO(CBAU_LOGSTR, "cbau report autologin step status %u:%s code = %u", uiStep,
                 Cbau_GetUsrStepStr(uiStep), uiCode);
    return Cos_MsgSend(msg);
}

namespace {
// Like SendCodeReq, but with the verify code text as a third key. The log line takes only the code
// and the request id, so the verify code never reaches the log.
uint32_t SendVerifyCode(uint32_t uiMsgId, uint32_t uiReqId, uint32_t uiCode, const char *pucVerifyCode,
                        const char *pucLog) {
    stru_COS_MSG *msg = Alloc(uiMsgId);
    if (msg == nullptr) return COS_ERR;
    Cos_MsgAddUI(msg, EN_CBAU_KEY_CODE, uiCode);
    Cos_MsgAddUI(msg, EN_CBAU_KEY_REQID, uiReqId);
    Cos_MsgAddStr(msg, EN_CBAU_KEY_VERIFYCODE, pucVerifyCode);
    COS_LOG_INFO(CBAU_LOGSTR, pucLog, uiCode, uiReqId);
    return Cos_MsgSend(msg);
}
}  // namespace

// Differs from the service form only in its message id and log text.
uint32_t Cbau_ReportRegistVerifyCode(uint32_t uiReqId, uint32_t uiCode, const char *pucVerifyCode) {
    return SendVerifyCode(EN_CBAU_SAMSG_REGISTVERIFYCODE, uiReqId, uiCode, pucVerifyCode,
                          "cbau report get regist verifycode requst code %u  ReqId:%u");
}

uint32_t Cbau_ReportServiceVerifyCode(uint32_t uiReqId, uint32_t uiCode, const char *pucVerifyCode) {
    return SendVerifyCode(EN_CBAU_SAMSG_SERVICEVERIFYCODE, uiReqId, uiCode, pucVerifyCode,
                          "cbau report get service requst code %u  ReqId:%u");
}

// Each SendCodeReq wrapper below passes the default order, so its format must name the code first
// and the request id second.
uint32_t Cbau_ReportUsrRegistStatus(uint32_t uiReqId, uint32_t uiCode) {
    return SendCodeReq(EN_CBAU_SAMSG_USRREGISTSTATUS, uiReqId, uiCode,
                       "cbau report regist requst code %u  ReqId:%u");
}

uint32_t Cbau_ReportLoginStatus(uint32_t uiReqId, uint32_t uiCode) {
    return SendCodeReq(EN_CBAU_SAMSG_LOGINSTATUS, uiReqId, uiCode,
                       "cbau report login requst code = %u  ReqId:%u");
}

uint32_t Cbau_ReportUsrLogoutStatus(uint32_t uiReqId, uint32_t uiCode) {
    return SendCodeReq(EN_CBAU_SAMSG_USRLOGOUTSTATUS, uiReqId, uiCode,
                       "cbau report logout requst code = %u ReqId:%u");
}

uint32_t Cbau_ReportUsrBindStatus(uint32_t uiReqId, uint32_t uiCode) {
    return SendCodeReq(EN_CBAU_SAMSG_USRBINDSTATUS, uiReqId, uiCode,
                       "cbau report bind requst code = %u ReqId:%u");
}

uint32_t Cbau_ReportUsrFindPasswdStatus(uint32_t uiReqId, uint32_t uiCode) {
    return SendCodeReq(EN_CBAU_SAMSG_USRFINDPASSWDSTATUS, uiReqId, uiCode,
                       "cbau report find password requst code = %u  ReqId:%u");
}

uint32_t Cbau_ReportUsrResetPasswdStatus(uint32_t uiReqId, uint32_t uiCode) {
    return SendCodeReq(EN_CBAU_SAMSG_USRRESETPASSWDSTATUS, uiReqId, uiCode,
                       "cbau report reset password requst code = %u  ReqId:%u");
}

// Sends five values, but the log leaves out the frequency.
uint32_t Cbau_ReportUsrGetTaskPointStatus(uint32_t uiReqId, uint32_t uiCode, uint32_t uiTaskPoint,
                                          uint32_t uiTotalPoint, uint32_t uiFrequency) {
    stru_COS_MSG *msg = Alloc(EN_CBAU_SAMSG_USRGETTASKPOINTSTATUS);
    if (msg == nullptr) return COS_ERR;
    Cos_MsgAddUI(msg, EN_CBAU_KEY_TASKPOINT, uiTaskPoint);
    Cos_MsgAddUI(msg, EN_CBAU_KEY_TOTALPOINT, uiTotalPoint);
    Cos_MsgAddUI(msg, EN_CBAU_KEY_CODE, uiCode);
    Cos_MsgAddUI(msg, EN_CBAU_KEY_REQID, uiReqId);
    Cos_MsgAddUI(msg, EN_CBAU_KEY_FREQUENCY, uiFrequency);
    COS_LOG_INFO(CBAU_LOGSTR, "cbau report get task point requst %u  TaskPoint:%u TotalPoint:%u ReqId:%u", uiCode,
                 uiTaskPoint, uiTotalPoint, uiReqId);
    return Cos_MsgSend(msg);
}

// The add, update and delete reports for a cid share one shape: code and request id only.
uint32_t Cbau_ReportUsrAddCidStatus(uint32_t uiReqId, uint32_t uiCode) {
    return SendCodeReq(EN_CBAU_SAMSG_USRADDCIDSTATUS, uiReqId, uiCode,
                       "cbau report add cid status %u uiReqId:%u");
}

uint32_t Cbau_ReportUsrUpdateCidStatus(uint32_t uiReqId, uint32_t uiCode) {
    return SendCodeReq(EN_CBAU_SAMSG_USRUPDATECIDSTATUS, uiReqId, uiCode,
                       "cbau report update cid status %u uiReqId:%u");
}

uint32_t Cbau_ReportUsrDeleteCidStatus(uint32_t uiReqId, uint32_t uiCode) {
    return SendCodeReq(EN_CBAU_SAMSG_USRDELETECIDSTATUS, uiReqId, uiCode,
                       "cbau report del cid status %u  uiReqId:%u");
}

// The only wrapper that passes bReqFirst, because its format names the request id first.
uint32_t Cbau_ReportUsrSyncCidListStatus(uint32_t uiReqId, uint32_t uiCode) {
    return SendCodeReq(EN_CBAU_SAMSG_USRSYNCCIDLISTSTATUS, uiReqId, uiCode,
                       "cbau report sync cid list reqid %u,status %u", true);
}

// The cid key is added before the store is read, so it is in the message even when no MID is
// found.
uint32_t Cbau_ReportUsrBindCidRemoveStatus(uint64_t llCid) {
    stru_COS_MSG *msg = Alloc(EN_CBAU_SAMSG_USRBINDCIDREMOVESTATUS);
    if (msg == nullptr) return COS_ERR;
    Cos_MsgAddXXLSize(msg, EN_CBAU_KEY_CID, llCid);
    // The store's text may change under another thread: copied at once.
    char mid[MECF_TEXT_LEN] = {};
    // A NULL from the store leaves mid all zero. The message then has no MID key, and the log
    // prints an empty MID.
    const char *now = Mecf_ParamGet_BindMid(llCid);
    if (now != nullptr) {
        // Copies at most MECF_TEXT_LEN - 1 bytes into a zeroed buffer, so the last byte stays the
        // terminator; a longer MID is cut to that length.
        std::strncpy(mid, now, sizeof(mid) - 1);
        Cos_MsgAddStr(msg, EN_CBAU_KEY_MID, mid);
    }
    // mid is always terminated here, either by the zero fill or by the bounded copy.
    COS_LOG_INFO(CBAU_LOGSTR, "cbau report cid remove for bind %llu Mid:%s", static_cast<unsigned long long>(llCid),
                 mid);
    return Cos_MsgSend(msg);
}

// Carries only the code and the request id; its message id alone tells it apart from the other
// reports.
uint32_t Cbau_ReportSendTestEmaiStatus(uint32_t uiReqId, uint32_t uiCode) {
    return SendCodeReq(EN_CBAU_SAMSG_SENDTESTEMAISTATUS, uiReqId, uiCode,
                       "cbau report sync cid list status %u  uiReqId:%u");
}

// Same shape as the bind, logout and delete reports: code first, then the request id.
uint32_t Cbau_ReportTransferStatus(uint32_t uiReqId, uint32_t uiCode) {
    return SendCodeReq(EN_CBAU_SAMSG_TRANSFERSTATUS, uiReqId, uiCode,
                       "cbau report strasfer status %u  uiReqId:%u");
}

// Sends only the result of setting the account information; none of the information itself goes in
// the message.
uint32_t Cbau_ReportSetUsrInf(uint32_t uiReqId, uint32_t uiCode) {
    return SendCodeReq(EN_CBAU_SAMSG_SETUSRINF, uiReqId, uiCode,
                       "cbau report set account inf  status %u  uiReqId:%u");
}

// The bind and unbind reports below differ only in their message id.
uint32_t Cbau_ReportBinZelCid(uint32_t uiReqId, uint32_t uiCode) {
    return SendCodeReq(EN_CBAU_SAMSG_BINZELCID, uiReqId, uiCode,
                       "cbau report bind zel cid status %u  uiReqId:%u");
}

uint32_t Cbau_ReportUnBinZelCid(uint32_t uiReqId, uint32_t uiCode) {
    return SendCodeReq(EN_CBAU_SAMSG_UNBINZELCID, uiReqId, uiCode,
                       "cbau report bind zel cid status %u  uiReqId:%u");
}

// The TOTALPOINT key carries a 64-bit value here, while the task point report puts a 32-bit value
// under the same key.
uint32_t Cbau_ReportSynTotalPoint(uint32_t uiReqId, uint32_t uiCode, uint64_t ullTotalPoint) {
    stru_COS_MSG *msg = Alloc(EN_CBAU_SAMSG_SYNTOTALPOINT);
    if (msg == nullptr) return COS_ERR;
    Cos_MsgAddUI(msg, EN_CBAU_KEY_CODE, uiCode);
    Cos_MsgAddUI(msg, EN_CBAU_KEY_REQID, uiReqId);
    Cos_MsgAddXXLSize(msg, EN_CBAU_KEY_TOTALPOINT, ullTotalPoint);
    COS_LOG_INFO(CBAU_LOGSTR, "cbau reportsyn point code %u, totalpoint  %llu  uiReqId:%u", uiCode,
                 static_cast<unsigned long long>(ullTotalPoint), uiReqId);
    return Cos_MsgSend(msg);
}

uint32_t Cbau_ReportGetCidBindAccountInf(uint32_t uiReqId, uint32_t uiCode, const char *pucAccount,
                                         const char *pucMobile) {
    stru_COS_MSG *msg = Alloc(EN_CBAU_SAMSG_GETCIDBINDACCOUNTINF);
    if (msg == nullptr) return COS_ERR;
    Cos_MsgAddUI(msg, EN_CBAU_KEY_CODE, uiCode);
    Cos_MsgAddUI(msg, EN_CBAU_KEY_REQID, uiReqId);
    // Both texts go only with the mobile number: the interface reads them as a pair.
    if (pucMobile != nullptr) {
        // A NULL account becomes an empty text, so a present mobile number always comes with an
        // account key.
        Cos_MsgAddStr(msg, EN_CBAU_KEY_ACCOUNT, pucAccount != nullptr ? pucAccount : "");
        Cos_MsgAddStr(msg, EN_CBAU_KEY_MOBILE, pucMobile);
    }
    // Logs the account, or an empty text when it is NULL, but never the mobile number.
    COS_LOG_INFO(CBAU_LOGSTR, "cbau report get accout code %u %s", uiCode, pucAccount != nullptr ? pucAccount : "");
    return Cos_MsgSend(msg);
}

// Unlike the bind-remove report, this one looks up no MID, so the message holds only the cid.
uint32_t Cbau_ReportUsrNoRightCidRemoveStatus(uint64_t llCid) {
    stru_COS_MSG *msg = Alloc(EN_CBAU_SAMSG_USRNORIGHTCIDREMOVESTATUS);
    if (msg == nullptr) return COS_ERR;
    Cos_MsgAddXXLSize(msg, EN_CBAU_KEY_CID, llCid);
    COS_LOG_INFO(CBAU_LOGSTR, "cbau report cid remove for no right %llu Mid", static_cast<unsigned long long>(llCid));
    return Cos_MsgSend(msg);
}
