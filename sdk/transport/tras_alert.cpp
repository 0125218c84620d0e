// Alarm notices: push and e-mail notices posted to the message server by a
// synchronous HTTP POST (15 s), the newer senders with the caller's JSON
// text, the older ones with a body built here.
//
// Runs on the caller's thread, which blocks until the answer or the
// timeout. Notice texts carry viewers' push tokens and addresses: only the
// notice type and lengths are logged.
#include <cstdlib>
#include <cstring>

#include "cos_log.h"
#include "cos_str.h"
#include "itrd_json.h"
#include "tras.h"
#include "tras_base.h"
#include "tras_http.h"
#include "mecf.h"

namespace {

constexpr uint32_t kAlertTimeoutS = 15;
constexpr uint32_t kOldBodyMax = 511;  // the older senders' bodies, characters
constexpr const char *kPushPath = "/message/push/send";
constexpr const char *kMailPath = "/message/email/send";

// Posts body as it is, with its strlen as the length, and blocks for up to kAlertTimeoutS; without
// a base the handle is 0. The response text and HTTP status are dropped, so the result only says
// whether the request went through: any code other than COS_OK becomes COS_ERR.
uint32_t PostSync(const char *host, uint16_t port, const char *path, const char *body) {
    stru_TRAS_BASE *base = TrasBase_Get();
    const uint32_t handle = base ? base->uiHttpHandle : 0;
    char *rsp = nullptr;
    uint32_t len = 0;
    uint8_t status = 0;
    const uint32_t ret = Tras_Httpclient_SendSyncPostRequest(handle, host, port, path,
                                                             reinterpret_cast<const uint8_t *>(body),
                                                             static_cast<uint32_t>(std::strlen(body)), kAlertTimeoutS,
                                                             &rsp, &len, &status);
    // The response buffer is released here in every case, whether or not a response came back.
    free(rsp);
    return ret == COS_OK ? COS_OK : COS_ERR;
}

// The notice's "type" for the log, or -1.
int32_t NoticeType(const char *json) {
    ITRD_JSON *root = iTrd_Json_Parse(json);
    // Starts at UINT32_MAX so that, when no type is read into it, the cast below gives -1.
    uint32_t type = UINT32_MAX;
    iTrd_Json_GetIntEx(iTrd_Json_GetObjectItem(root, "type"), &type);
    iTrd_Json_Delete(root);
    return static_cast<int32_t>(type);
}

uint32_t SendV3(const char *pucJson, const char *path, const char *what) {
    COS_CHECK_PTR(TRAS_LOGSTR, pucJson);
    const uint64_t cid = Mecf_ParamGet_Cid();
    // Without an own CID nothing is sent, and the caller gets COS_ERR_PARAM rather than COS_ERR.
    if (cid == 0) return COS_ERR_PARAM;
    const char *pucUrl = Mecf_ParamGet_PushAddr(MECF_KEYID_OWNER);
    // An empty push address is turned into null so that the pointer check below rejects it the
    // same way as a missing one.
    if (pucUrl != nullptr && pucUrl[0] == '\0') pucUrl = nullptr;
    COS_CHECK_PTR(TRAS_LOGSTR, pucUrl);
    char host[TRAS_HOST_LEN];
    uint16_t port = 0;
    const uint32_t r = Tras_UrlParse(pucUrl, host, &port);
    if (r != COS_OK) {
        COS_LOG_CALLERR(TRAS_LOGSTR, "Tras_UrlParse", r);
        return COS_ERR;
    }
    const uint32_t ret = PostSync(host, port, path, pucJson);
    // NoticeType parses the JSON text a second time, only for this log line.
    COS_LOG_INFO(TRAS_LOGSTR, "%s Alert %llu, type %d, len %u, result %u", what, static_cast<unsigned long long>(cid),
                 NoticeType(pucJson), static_cast<uint32_t>(std::strlen(pucJson)), ret);
    return ret;
}

// The older senders' body, built through the JSON adapter with the keys in
// the order the message server reads them.
uint32_t SendOld(uint32_t uiType, uint32_t uiIndex, const char *pucCamName, const char *pucDevName,
                 const char *pucDateTime, const char *pucReceiver, const char *pathFmt, const char *what) {
    stru_TRAS_BASE *base = TrasBase_Get();
    if (base == nullptr) return COS_ERR;
    // The older notices take the CID from the base, not from the configuration store as SendV3
    // does.
    const uint64_t cid = base->llidCid.load();
    if (cid == 0) return COS_ERR;
    if (base->acPushHost[0] == '\0') {
        COS_LOG_WARN(TRAS_LOGSTR, "no push server for the older notices");
        return COS_ERR;
    }
    // Sized for the texts: a 64-bit CID has at most 20 digits, plus the terminator.
    char cidText[24];
    char indexText[16];
    char typeText[16];
    Cos_Vsnprintf(cidText, sizeof(cidText), "%llu", static_cast<unsigned long long>(cid));
    Cos_Vsnprintf(indexText, sizeof(indexText), "%d", static_cast<int>(uiIndex));
    Cos_Vsnprintf(typeText, sizeof(typeText), "%d", static_cast<int>(uiType));
    ITRD_JSON *root = iTrd_Json_CreateObject();
    // Null texts become empty strings, so every key added through this lambda always appears in
    // the body.
    auto add = [root](const char *k, const char *v) { iTrd_Json_AddItemToObject(root, k, iTrd_Json_CreateString(v ? v : "")); };
    add("zelname", pucDevName);
    add("camname", pucCamName);
    add("datetime", pucDateTime);
    add("servercid", cidText);
    // The receiver key appears only for mail, because Tras_PushAlert passes null and
    // Tras_MailAlert never does.
    if (pucReceiver != nullptr) add("receiver", pucReceiver);
    add("index", indexText);
    add("type", typeText);
    char *body = iTrd_Json_Print(root);
    iTrd_Json_Delete(root);
    // A failed print and a body over 511 characters are both refused before anything is sent.
    if (body == nullptr || std::strlen(body) > kOldBodyMax) {
        iTrd_Json_Free(body);
        COS_LOG_ERR(TRAS_LOGSTR, "%s Alert body too long", what);
        return COS_ERR;
    }
    char path[64];
    // pathFmt carries one %llu for the CID; "/push/encrypt/" plus 20 digits plus "/@message" is 43
    // characters, which fits the 64-byte buffer.
    Cos_Vsnprintf(path, sizeof(path), pathFmt, static_cast<unsigned long long>(cid));
    const uint32_t ret = PostSync(base->acPushHost, base->usPushPort, path, body);
    iTrd_Json_Free(body);
    COS_LOG_INFO(TRAS_LOGSTR, "%s Alert %llu, SensorType is %d, SensorID is %d \n", what,
                 static_cast<unsigned long long>(cid), static_cast<int>(uiType), static_cast<int>(uiIndex));
    return ret;
}

}  // namespace

uint32_t Tras_PushAlertV3(const char *pucJson) { return SendV3(pucJson, kPushPath, "Push"); }

uint32_t Tras_MailAlertV3(const char *pucJson) { return SendV3(pucJson, kMailPath, "Mail"); }

uint32_t Tras_PushAlert(uint32_t uiType, uint32_t uiIndex, const char *pucCamName, const char *pucDevName,
                        const char *pucDateTime) {
    return SendOld(uiType, uiIndex, pucCamName, pucDevName, pucDateTime, nullptr, "/push/encrypt/%llu/@message", "Push");
}

uint32_t Tras_MailAlert(uint32_t uiType, uint32_t uiIndex, const char *pucCamName, const char *pucDevName,
                        const char *pucDateTime, const char *pucReceiver) {
    // A null receiver becomes an empty string, so mail bodies always carry the receiver key.
    return SendOld(uiType, uiIndex, pucCamName, pucDevName, pucDateTime, pucReceiver ? pucReceiver : "",
                   "/push/encrypt/%llu/@mail", "Mail");
}
