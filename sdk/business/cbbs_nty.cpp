// The base's window on the configuration store: change and error notices to
// the object interface (messages 1 and 2 from module 0 to module 3), the
// information records for any key id, and the own device's accessors.
//
// The records are filled under the store's lock and copy every text into
// their own text space: the store's texts may be replaced by a setter on
// another thread the moment the lock is gone.
#include <cstdio>
#include <cstring>

#include "cbbs_int.h"
#include "cos_log.h"
#include "cos_msg.h"
#include "meau.h"
#include "mecf.h"

namespace {

// The store's lock for one fill.
class StoreLock {
public:
    // Locks in the constructor and unlocks in the destructor, so every early return from a getter,
    // including those inside CBBS_READ and CBBS_TEXT, releases the store.
    StoreLock() { Mecf_Lock(); }
    ~StoreLock() { Mecf_UnLock(); }
    // Copying is deleted, so one lock can never be released twice.
    StoreLock(const StoreLock &) = delete;
    StoreLock &operator=(const StoreLock &) = delete;
};

// N comes from the destination array, so the copy is bounded by its size. snprintf cuts longer
// text to N-1 characters and always terminates it. Returning dst lets the record's pointer field
// point at the record's own copy.
template <size_t N>
const char *CopyText(char (&dst)[N], const char *src) {
    std::snprintf(dst, N, "%s", src);
    return dst;
}

// The value nty holds until Cbbs_EngineTypeToNtyType writes it; that function writes it on every
// path past its pointer check.
constexpr uint32_t kNtyStart = 9;         // the mapping's out value before it maps
// Cbbs_Cfg2SystemCode splits error numbers by these: above kErrServiceFloor they go to the service
// mapping, 0 to kErrStoreMax are shifted by kErrStoreBase, and all others become kErrUnknown.
constexpr uint32_t kErrServiceFloor = 999;  // error numbers above are service results
constexpr uint32_t kErrStoreMax = 7;
constexpr uint32_t kErrStoreBase = 3001;
constexpr uint32_t kErrUnknown = 3000;
// Stands in for the push token, email address and mobile number in the service getters' log lines.
constexpr const char *kHidden = "***";  // tokens, addresses and numbers in the log

}  // namespace

// ---- listeners ----
uint32_t Cbbs_NtfInit() {
    // Once both are set, store changes and store errors reach the object interface as messages
    // built below.
    Mecf_RegCfgChangeFun(&Cbbs_NtySendMsgListen);
    Mecf_RegCfgErrFun(&Cbbs_NtyCfgErrListen);
    return COS_OK;
}

uint32_t Cbbs_NtfDestroy() {
    // Both listeners go: nothing may send to the object interface once the
    // base is being torn down.
    Mecf_RegCfgChangeFun(nullptr);
    Mecf_RegCfgErrFun(nullptr);
    return COS_OK;
}

// Several store types collapse into one notice type: camera, mic, storage and WLAN all become the
// ability notice. An unknown type is copied out unchanged and COS_ERR is returned, so each caller
// decides whether to drop it.
uint32_t Cbbs_EngineTypeToNtyType(uint64_t ullKeyId, uint32_t uiType, uint32_t *puiNtyType) {
    COS_CHECK_PTR(COS_LOGSTR, puiNtyType);
    switch (uiType) {
        case EN_MECF_CFG_TYPE_AUTH: *puiNtyType = EN_CBBS_NTY_TYPE_AUTH; return COS_OK;
        case EN_MECF_CFG_TYPE_CAMINFO:
        case EN_MECF_CFG_TYPE_MICINFO:
        case EN_MECF_CFG_TYPE_STORAGE:
        case EN_MECF_CFG_TYPE_WLAN: *puiNtyType = EN_CBBS_NTY_TYPE_ABILITY; return COS_OK;
        case EN_MECF_CFG_TYPE_DEVINFO: *puiNtyType = EN_CBBS_NTY_TYPE_DEVINFO; return COS_OK;
        case EN_MECF_CFG_TYPE_SERVICE: *puiNtyType = EN_CBBS_NTY_TYPE_SERVICE; return COS_OK;
        case EN_MECF_CFG_TYPE_SUPPORT: *puiNtyType = EN_CBBS_NTY_TYPE_SUPPORT; return COS_OK;
        case EN_MECF_CFG_TYPE_OWNER: *puiNtyType = EN_CBBS_NTY_TYPE_SYMBOL; return COS_OK;
        case EN_MECF_CFG_TYPE_BREADY: *puiNtyType = EN_CBBS_NTY_TYPE_CFGBREADY; return COS_OK;
        case EN_MECF_CFG_TYPE_CHARGE: *puiNtyType = EN_CBBS_NTY_TYPE_CHARGE; return COS_OK;
        case EN_MECF_CFG_TYPE_BUS: *puiNtyType = EN_CBBS_NTY_TYPE_BUSINESS; return COS_OK;
        default: break;
    }
    *puiNtyType = uiType;
    COS_LOG_WARN(CBBS_LOGSTR, "[%llu] Cfg %u Changed But Bus Have No This Type",
                 static_cast<unsigned long long>(ullKeyId), uiType);
    return COS_ERR;
}

uint32_t Cbbs_Cfg2SystemCode(uint32_t uiErrNo) {
    // Worked: 1005 goes to Meau_ServerCodeToErrCode; 5 becomes 3006 and 0 becomes 3001; 8 and 999
    // both fall through to 3000.
    if (uiErrNo > kErrServiceFloor) return Meau_ServerCodeToErrCode(uiErrNo);
    if (uiErrNo <= kErrStoreMax) return uiErrNo + kErrStoreBase;
    COS_LOG_INFO(CBBS_LOGSTR, "ErrCode Cant Parse:%u", uiErrNo);
    return kErrUnknown;
}

uint32_t Cbbs_NtySendMsg(uint64_t ullKeyId, uint32_t uiType, uint32_t uiValue) {
    uint32_t nty = kNtyStart;
    const uint32_t ret = Cbbs_EngineTypeToNtyType(ullKeyId, uiType, &nty);
    // An unmapped type sends no change notice, unlike Cbbs_NtyCfgErr, which sends the raw type.
    if (ret != COS_OK) {
        COS_LOG_CALLERR(CBBS_LOGSTR, "Cbbs_EngineTypeToNtyType", ret);
        return COS_ERR;
    }
    // A business notice must name its pid in uiValue; a 0 is refused before any message is
    // allocated.
    if (nty == EN_CBBS_NTY_TYPE_BUSINESS && uiValue == 0) {
        COS_LOG_ERR(CBBS_LOGSTR, "[%llu] BusCfg Changed But Have No Pid", static_cast<unsigned long long>(ullKeyId));
        return COS_ERR;
    }
    stru_COS_MSG *msg = Cbbs_MsgAlloc(CBBS_PID_BASE, CBBS_PID_SA, EN_CBBS_SAMSG_CFGCHANGE);
    if (msg == nullptr) {
        COS_LOG_ERR(CBBS_LOGSTR, "Alloc Msg Error ");
        return COS_ERR_PARAM;
    }
    COS_LOG_INFO(CBBS_LOGSTR, "%llu %u Changed [%u]", static_cast<unsigned long long>(ullKeyId), uiType, uiValue);
    // The key id is added only for other devices, so a message without it refers to the own
    // device.
    if (ullKeyId != MECF_KEYID_OWNER) Cos_MsgAddXXLSize(msg, EN_CBBS_SAMSG_KEY_KEYID, ullKeyId);
    Cos_MsgAddUI(msg, EN_CBBS_SAMSG_KEY_NTYTYPE, nty);
    // uiValue goes out as the pid for business notices, as the value for charge notices, and not
    // at all for other notice types.
    if (nty == EN_CBBS_NTY_TYPE_BUSINESS) Cos_MsgAddUI(msg, EN_CBBS_SAMSG_KEY_PID, uiValue);
    if (nty == EN_CBBS_NTY_TYPE_CHARGE) Cos_MsgAddUI(msg, EN_CBBS_SAMSG_KEY_VALUE, uiValue);
    // The send's own result is returned, and the store listener that calls this drops it.
    return Cos_MsgSend(msg);
}

uint32_t Cbbs_NtyCfgErr(uint64_t ullKeyId, uint32_t uiType, uint32_t uiValue, uint32_t uiErrNo) {
    // Every error notice carries this mapped code, whatever its type.
    const uint32_t code = Cbbs_Cfg2SystemCode(uiErrNo);
    uint32_t nty = kNtyStart;
    // A type outside the table goes out as it is.
    Cbbs_EngineTypeToNtyType(ullKeyId, uiType, &nty);
    if (nty == EN_CBBS_NTY_TYPE_BUSINESS && uiValue == 0) {
        COS_LOG_ERR(CBBS_LOGSTR, "[%llu] BusCfg Changed But Have No Pid", static_cast<unsigned long long>(ullKeyId));
        return COS_ERR;
    }
    stru_COS_MSG *msg = Cbbs_MsgAlloc(CBBS_PID_BASE, CBBS_PID_SA, EN_CBBS_SAMSG_CFGERR);
    if (msg == nullptr) {
        COS_LOG_ERR(CBBS_LOGSTR, "Alloc Msg Error ");
        return COS_ERR_PARAM;
    }
    COS_LOG_INFO(CBBS_LOGSTR, "%llu %u Changed [%u]", static_cast<unsigned long long>(ullKeyId), uiType, uiValue);
    if (ullKeyId != MECF_KEYID_OWNER) Cos_MsgAddXXLSize(msg, EN_CBBS_SAMSG_KEY_KEYID, ullKeyId);
    Cos_MsgAddUI(msg, EN_CBBS_SAMSG_KEY_NTYTYPE, nty);
    Cos_MsgAddUI(msg, EN_CBBS_SAMSG_KEY_CODE, code);
    // Unlike change notices, charge errors get no value key; only the code and, for business
    // notices, the pid.
    if (nty == EN_CBBS_NTY_TYPE_BUSINESS) Cos_MsgAddUI(msg, EN_CBBS_SAMSG_KEY_PID, uiValue);
    return Cos_MsgSend(msg);
}

// Adapters with the void signature that the store's registration takes; each send's result is
// dropped.
void Cbbs_NtySendMsgListen(uint64_t ullKeyId, uint32_t uiType, uint32_t uiValue) {
    Cbbs_NtySendMsg(ullKeyId, uiType, uiValue);
}

void Cbbs_NtyCfgErrListen(uint64_t ullKeyId, uint32_t uiType, uint32_t uiValue, uint32_t uiErrNo) {
    Cbbs_NtyCfgErr(ullKeyId, uiType, uiValue, uiErrNo);
}

// ---- getters ----
#define CBBS_READ(call, name)                         \
    do {                                              \
        const uint32_t r_ = (call);                   \
        if (r_ != COS_OK) {                           \
            COS_LOG_CALLERR(CBBS_LOGSTR, (name), r_); \
            return COS_ERR;                           \
        }                                             \
    } while (0)

// A NULL text from the store: logged with the record field's expression.
#define CBBS_TEXT(dst, field, src, expr)                                                  \
    do {                                                                                  \
        const char *t_ = (src);                                                           \
        if (t_ == nullptr) {                                                              \
            COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(" expr ")", "COS_NULL"); \
            return COS_ERR_PARAM;                                                         \
        }                                                                                 \
        (field) = CopyText((dst), t_);                                                    \
    } while (0)

uint32_t Cbbs_GetAuthInf(uint64_t ullKeyId, stru_CBBS_NTY_AUTHINF *pstInf) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    StoreLock lock;
    // For the own device the cid comes from the store; for any other key the key id itself is the
    // cid. A zero cid ends the fill with COS_ERR before any field is written.
    const uint64_t cid = ullKeyId == MECF_KEYID_OWNER ? Mecf_ParamGet_Cid() : ullKeyId;
    if (cid == 0) return COS_ERR;
    pstInf->llidCid = cid;
    // A failed read returns at once through CBBS_READ or CBBS_TEXT, leaving the record partly
    // filled.
    CBBS_READ(Mecf_ParamGet_OsType(ullKeyId, &pstInf->uiOsType), "Mecf_ParamGet_OsType");
    CBBS_TEXT(pstInf->acSdkVersion, pstInf->pucSdkVersion, Mecf_ParamGet_SDKVersion(ullKeyId), "pstInf->pucSdkVersion");
    CBBS_TEXT(pstInf->acAppId, pstInf->pucAppId, Mecf_ParamGet_AppId(), "pstInf->pucAppId");
    // User and password are read only for the own device; other key ids leave those fields
    // untouched. Here a NULL text becomes an empty one instead of an error.
    if (ullKeyId == MECF_KEYID_OWNER) {
        const char *user = nullptr;
        const char *pwd = nullptr;
        CBBS_READ(Mecf_ParamGet_User(MECF_KEYID_OWNER, &user, &pwd), "Mecf_ParamGet_User");
        pstInf->pucUserName = CopyText(pstInf->acUserName, user != nullptr ? user : "");
        pstInf->pucPassword = CopyText(pstInf->acPassword, pwd != nullptr ? pwd : "");
    }
    // The log line leaves out user and password.
    COS_LOG_INFO(CBBS_LOGSTR, "[%llu] Get Cid:%llu OsType:%u platVersion:%s AppId:%s",
                 static_cast<unsigned long long>(ullKeyId), static_cast<unsigned long long>(cid), pstInf->uiOsType,
                 pstInf->pucSdkVersion, pstInf->pucAppId);
    return COS_OK;
}

uint32_t Cbbs_GetAbiCamInf(uint64_t ullKeyId, stru_CBBS_NTY_ABICAMINF *pstInf) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    StoreLock lock;
    CBBS_READ(Mecf_ParamGet_CamCount(ullKeyId, &pstInf->uiCamCount), "Mecf_ParamGet_CamCount");
    // Checked before the loop, so every stInf index stays below the count bound; a count of 0
    // skips the loop and succeeds.
    if (pstInf->uiCamCount > CBBS_CAM_MAX) {
        COS_LOG_ERR(CBBS_LOGSTR, "[%llu] Get CamCount:%u", static_cast<unsigned long long>(ullKeyId),
                    pstInf->uiCamCount);
        return COS_ERR;
    }
    COS_LOG_INFO(CBBS_LOGSTR, "[%llu] Get CamCount:%u", static_cast<unsigned long long>(ullKeyId), pstInf->uiCamCount);
    for (uint32_t i = 0; i < pstInf->uiCamCount; ++i) {
        stru_CBBS_NTY_CAMINF &c = pstInf->stInf[i];
        const char *name = Mecf_ParamGet_CamName(ullKeyId, i);
        // A NULL camera name fails the whole fill with COS_ERR_PARAM; the cameras before it stay
        // filled.
        if (name == nullptr) {
            COS_LOG_ERR(COS_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(pstInf->stInf[i].pucCamName)", "COS_NULL");
            return COS_ERR_PARAM;
        }
        c.pucCamName = CopyText(c.acCamName, name);
        CBBS_READ(Mecf_ParamGet_CamStreamCount(ullKeyId, i, &c.uiStreamCount), "Mecf_ParamGet_CamStreamCount");
        CBBS_READ(Mecf_ParamGet_CamDefinition(ullKeyId, i, &c.uiDefinition), "Mecf_ParamGet_CamDefinition");
        // One store call fills all five property fields of this camera.
        CBBS_READ(Mecf_ParamGet_CamProperty(ullKeyId, i, &c.uiPtzMove, &c.uiTorch, &c.uiRotate, &c.uiStreamType,
                                            &c.uiYUV420Mode),
                  "Mecf_ParamGet_CamProperty");
        COS_LOG_INFO(CBBS_LOGSTR,
                     "[%llu] Cam[%u]:Name:%s,Stream:%u Type:%u YUV:%u Move:%u Torch:%u Rotate:%u,Definition:%u",
                     static_cast<unsigned long long>(ullKeyId), i, c.pucCamName, c.uiStreamCount, c.uiStreamType,
                     c.uiYUV420Mode, c.uiPtzMove, c.uiTorch, c.uiRotate, c.uiDefinition);
    }
    return COS_OK;
}

uint32_t Cbbs_GetAbiMicInf(uint64_t ullKeyId, stru_CBBS_NTY_ABIMICINF *pstInf) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    // Only the count is filled, bounded by MECF_MIC_MAX as the setter below bounds it.
    CBBS_READ(Mecf_ParamGet_MicCount(ullKeyId, &pstInf->uiMicCount), "Mecf_ParamGet_MicCount");
    if (pstInf->uiMicCount > MECF_MIC_MAX) {
        COS_LOG_ERR(CBBS_LOGSTR, "[%llu] Get MicCount:%u", static_cast<unsigned long long>(ullKeyId),
                    pstInf->uiMicCount);
        return COS_ERR;
    }
    COS_LOG_INFO(CBBS_LOGSTR, "[%llu] Get MicCount:%u", static_cast<unsigned long long>(ullKeyId), pstInf->uiMicCount);
    return COS_OK;
}

uint32_t Cbbs_GetAbiStorageInf(uint64_t ullKeyId, stru_CBBS_NTY_ABISTORAGEINF *pstInf) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    CBBS_READ(Mecf_ParamGet_StorageMode(ullKeyId, &pstInf->uiStorageMode), "Mecf_ParamGet_StorageMode");
    COS_LOG_INFO(CBBS_LOGSTR, "[%llu] Get Storage:%u", static_cast<unsigned long long>(ullKeyId),
                 pstInf->uiStorageMode);
    return COS_OK;
}

uint32_t Cbbs_GetAbiWlanInf(uint64_t ullKeyId, stru_CBBS_NTY_ABIWLANINF *pstInf) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    CBBS_READ(Mecf_ParamGet_WLANMode(ullKeyId, &pstInf->uiWlanMode), "Mecf_ParamGet_WLANMode");
    return COS_OK;
}

uint32_t Cbbs_GetDeviceInf(uint64_t ullKeyId, stru_CBBS_NTY_DEVICEINF *pstInf) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    StoreLock lock;
    // The four texts are copied under one lock, so they come from one store state; a NULL among
    // them returns COS_ERR_PARAM with the earlier ones already filled.
    CBBS_READ(Mecf_ParamGet_Language(ullKeyId, &pstInf->uiLanguage), "Mecf_ParamGet_Language");
    CBBS_TEXT(pstInf->acAppVersion, pstInf->pucAppVersion, Mecf_ParamGet_AppVersion(ullKeyId), "pstInf->pucAppVersion");
    CBBS_TEXT(pstInf->acOsVersion, pstInf->pucOsVersion, Mecf_ParamGet_OsVersion(ullKeyId), "pstInf->pucOsVersion");
    CBBS_TEXT(pstInf->acDeviceName, pstInf->pucDeviceName, Mecf_ParamGet_DevName(ullKeyId), "pstInf->pucDeviceName");
    CBBS_TEXT(pstInf->acDeviceID, pstInf->pucDeviceID, Mecf_ParamGet_DeviceId(ullKeyId), "pstInf->pucDeviceID");
    COS_LOG_INFO(CBBS_LOGSTR, "[%llu] Language:%u AppVersion:%s OsVersion:%s DeviceName:%s DeviceId:%s ",
                 static_cast<unsigned long long>(ullKeyId), pstInf->uiLanguage, pstInf->pucAppVersion,
                 pstInf->pucOsVersion, pstInf->pucDeviceName, pstInf->pucDeviceID);
    return COS_OK;
}

namespace {

// One service's support and flag. false: a read failed (logged). A service
// the store does not list reads as support 0, flag 0.
bool ReadService(uint64_t ullKeyId, uint32_t (*support)(uint64_t, uint32_t *), const char *supportName,
                 uint32_t (*flag)(uint64_t, uint32_t *), const char *flagName, uint32_t *puiSupport,
                 uint32_t *puiFlag, bool *pbOn) {
    *puiSupport = 0;
    *puiFlag = 0;
    *pbOn = false;
    // Worked: support 0 returns true at once, with the flag unread and both outputs 0. Support 1
    // with the flag read answering MECF_ERR_NOT_SUPPORT returns true with both reset to 0. Support
    // 1 with flag 0 read fine returns true with on set, so the caller still reads the service's
    // text.
    uint32_t r = support(ullKeyId, puiSupport);
    if (r != COS_OK) {
        COS_LOG_CALLERR(CBBS_LOGSTR, supportName, r);
        return false;
    }
    if (*puiSupport == 0) return true;
    r = flag(ullKeyId, puiFlag);
    // The store's not-supported answer overrides the support bit: the service reads as absent, not
    // as failed.
    if (r == MECF_ERR_NOT_SUPPORT) {
        *puiSupport = 0;
        *puiFlag = 0;
        return true;
    }
    if (r != COS_OK) {
        COS_LOG_CALLERR(CBBS_LOGSTR, flagName, r);
        return false;
    }
    *pbOn = true;
    return true;
}

// The caller holds StoreLock; this helper takes no lock of its own.
uint32_t PushInto(uint64_t ullKeyId, stru_CBBS_NTY_SERVICE_PUSH *pstInf) {
    bool on = false;
    if (!ReadService(ullKeyId, Mecf_ParamGet_ServicePushSupport, "Mecf_ParamGet_ServicePushSupport",
                     Mecf_ParamGet_ServicePushFlag, "Mecf_ParamGet_ServicePushFlag", &pstInf->uiSupport,
                     &pstInf->uiFlag, &on)) {
        return COS_ERR;
    }
    // The token defaults to empty, so the record is complete when the service is off. Only an on
    // service reads the store's token, and a NULL token then returns COS_ERR_PARAM.
    pstInf->pucToken = CopyText(pstInf->acToken, "");
    if (on) CBBS_TEXT(pstInf->acToken, pstInf->pucToken, Mecf_ParamGet_ServicePushToken(ullKeyId), "pstInf->pucToken");
    COS_LOG_INFO(CBBS_LOGSTR, "[%llu] PUSH:Support%u Flag:%u Token:%s", static_cast<unsigned long long>(ullKeyId),
                 pstInf->uiSupport, pstInf->uiFlag, kHidden);
    return COS_OK;
}

// Same pattern as PushInto, with the email address as the text.
uint32_t EmailInto(uint64_t ullKeyId, stru_CBBS_NTY_SERVICE_EMAIL *pstInf) {
    bool on = false;
    if (!ReadService(ullKeyId, Mecf_ParamGet_ServiceEmailSupport, "Mecf_ParamGet_ServiceEmailSupport",
                     Mecf_ParamGet_ServiceEmailFlag, "Mecf_ParamGet_ServiceEmailFlag", &pstInf->uiSupport,
                     &pstInf->uiFlag, &on)) {
        return COS_ERR;
    }
    pstInf->pucEmail = CopyText(pstInf->acEmail, "");
    if (on) CBBS_TEXT(pstInf->acEmail, pstInf->pucEmail, Mecf_ParamGet_ServiceEmailAddr(ullKeyId), "pstInf->pucEmail");
    COS_LOG_INFO(CBBS_LOGSTR, "[%llu] EMAIL:Support%u Flag:%u Mail:%s", static_cast<unsigned long long>(ullKeyId),
                 pstInf->uiSupport, pstInf->uiFlag, kHidden);
    return COS_OK;
}

// Same pattern as PushInto, with the mobile number as the text.
uint32_t MessageInto(uint64_t ullKeyId, stru_CBBS_NTY_SERVICE_MESSAGE *pstInf) {
    bool on = false;
    if (!ReadService(ullKeyId, Mecf_ParamGet_ServiceMessageSupport, "Mecf_ParamGet_ServiceMessageSupport",
                     Mecf_ParamGet_ServiceMessageFlag, "Mecf_ParamGet_ServiceMessageFlag", &pstInf->uiSupport,
                     &pstInf->uiFlag, &on)) {
        return COS_ERR;
    }
    pstInf->pucMobile = CopyText(pstInf->acMobile, "");
    if (on) {
        CBBS_TEXT(pstInf->acMobile, pstInf->pucMobile, Mecf_ParamGet_ServiceMessageMobile(ullKeyId),
                  "pstInf->pucMobile");
    }
    COS_LOG_INFO(CBBS_LOGSTR, "[%llu] MESSAGE:Support%u Flag:%u Mobile:%s", static_cast<unsigned long long>(ullKeyId),
                 pstInf->uiSupport, pstInf->uiFlag, kHidden);
    return COS_OK;
}

// Cloud has no text, so only support and flag are filled.
uint32_t CloudInto(uint64_t ullKeyId, stru_CBBS_NTY_SERVICE_CLOUD *pstInf) {
    bool on = false;
    if (!ReadService(ullKeyId, Mecf_ParamGet_ServiceCloudSupport, "Mecf_ParamGet_ServiceCloudSupport",
                     Mecf_ParamGet_ServiceCloudFlag, "Mecf_ParamGet_ServiceCloudFlag", &pstInf->uiSupport,
                     &pstInf->uiFlag, &on)) {
        return COS_ERR;
    }
    COS_LOG_INFO(CBBS_LOGSTR, "[%llu] CLOUD:Support%u Flag:%u", static_cast<unsigned long long>(ullKeyId),
                 pstInf->uiSupport, pstInf->uiFlag);
    return COS_OK;
}

}  // namespace

uint32_t Cbbs_GetService(uint64_t ullKeyId, stru_CBBS_NTY_SERVICE *pstInf) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    // One lock spans all four services, so they reflect a single store state.
    StoreLock lock;
    // Each service on its own: one the device lacks leaves the others filled.
    uint32_t ret = CloudInto(ullKeyId, &pstInf->stCloud);
    uint32_t r = EmailInto(ullKeyId, &pstInf->stEmail);
    // The first failing result is kept, and the later services still run. Worked: cloud OK, email
    // COS_ERR, push OK and message COS_ERR_PARAM give COS_ERR, with every record filled as far as
    // its own read got.
    ret = ret != COS_OK ? ret : r;
    r = PushInto(ullKeyId, &pstInf->stPush);
    ret = ret != COS_OK ? ret : r;
    r = MessageInto(ullKeyId, &pstInf->stMessage);
    return ret != COS_OK ? ret : r;
}

uint32_t Cbbs_GetServiceCloud(uint64_t ullKeyId, stru_CBBS_NTY_SERVICE_CLOUD *pstInf) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    // The single-service getters take the lock themselves because the helpers do not.
    StoreLock lock;
    return CloudInto(ullKeyId, pstInf);
}

uint32_t Cbbs_GetServicePush(uint64_t ullKeyId, stru_CBBS_NTY_SERVICE_PUSH *pstInf) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    StoreLock lock;
    return PushInto(ullKeyId, pstInf);
}

uint32_t Cbbs_GetServiceEmail(uint64_t ullKeyId, stru_CBBS_NTY_SERVICE_EMAIL *pstInf) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    StoreLock lock;
    return EmailInto(ullKeyId, pstInf);
}

uint32_t Cbbs_GetServiceMessage(uint64_t ullKeyId, stru_CBBS_NTY_SERVICE_MESSAGE *pstInf) {
    COS_CHECK_PTR(COS_LOGSTR, pstInf);
    StoreLock lock;
    return MessageInto(ullKeyId, pstInf);
}

// Returns the store's own text, not a copy like the records hold.
const char *Cbbs_GetSymbol() { return Mecf_ParamGet_Symbol(); }

// ---- device accessors ----
namespace {
// Valid indexes run from 0 to CBBS_CAM_MAX-1, while a camera count may equal CBBS_CAM_MAX.
bool CamIndexBad(uint32_t uiCamIndex) { return uiCamIndex >= CBBS_CAM_MAX; }
}  // namespace

// Setters here address the own device through MECF_KEYID_OWNER; some store setters below take no
// key id at all.
uint32_t Cbbs_Device_SetOsType(uint32_t uiOsType) { return Mecf_ParamSet_OsType(MECF_KEYID_OWNER, uiOsType); }

uint32_t Cbbs_Device_SetAppVersion(const char *pucVersion) {
    return Mecf_ParamSet_AppVersion(MECF_KEYID_OWNER, pucVersion);
}

uint32_t Cbbs_Device_SetName(const char *pucName) { return Mecf_ParamSet_DevName(MECF_KEYID_OWNER, pucName); }

uint32_t Cbbs_Device_SetUser(const char *pucUser, const char *pucPwd) { return Mecf_ParamSet_User(pucUser, pucPwd); }

uint32_t Cbbs_Device_GetUser(const char **ppucUser, const char **ppucPwd) {
    return Mecf_ParamGet_User(MECF_KEYID_OWNER, ppucUser, ppucPwd);
}

uint32_t Cbbs_Device_SetCamName(uint32_t uiCamIndex, const char *pucName) {
    COS_CHECK_PTR(COS_LOGSTR, pucName);
    // The name is logged before the index check, so a rejected call still leaves a log line.
    COS_LOG_INFO(CBBS_LOGSTR, " uiCammeraId:%d pucName:%s", static_cast<int>(uiCamIndex), pucName);
    if (CamIndexBad(uiCamIndex)) {
        COS_LOG_ERR(CBBS_LOGSTR, "uiCammeraId:%d", static_cast<int>(uiCamIndex));
        return COS_ERR;
    }
    return Mecf_ParamSet_CamName(MECF_KEYID_OWNER, uiCamIndex, pucName);
}

uint32_t Cbbs_Device_GetCamName(uint32_t uiCamIndex, const char **ppucName) {
    COS_CHECK_PTR(COS_LOGSTR, ppucName);
    if (CamIndexBad(uiCamIndex)) {
        COS_LOG_ERR(CBBS_LOGSTR, "uiCammeraId:%d", static_cast<int>(uiCamIndex));
        return COS_ERR;
    }
    *ppucName = Mecf_ParamGet_CamName(MECF_KEYID_OWNER, uiCamIndex);
    COS_CHECK_PTR(COS_LOGSTR, *ppucName);
    return COS_OK;
}

uint32_t Cbbs_Device_SetOsVersion(const char *pucOsVersion) {
    COS_CHECK_PTR(COS_LOGSTR, pucOsVersion);
    return Mecf_ParamSet_OsVersion(MECF_KEYID_OWNER, pucOsVersion);
}

uint32_t Cbbs_Device_SetLanguage(uint32_t uiLanguage) { return Mecf_ParamSet_Language(MECF_KEYID_OWNER, uiLanguage); }

uint32_t Cbbs_Device_SetToken(const char *pucToken) {
    COS_CHECK_PTR(COS_LOGSTR, pucToken);
    return Mecf_ParamSet_ServicePushToken(MECF_KEYID_OWNER, pucToken);
}

uint32_t Cbbs_Device_SetCameraCount(uint32_t uiCount) {
    // A count equal to CBBS_CAM_MAX is allowed; anything larger is refused with COS_ERR before the
    // store sees it.
    if (uiCount > CBBS_CAM_MAX) {
        COS_LOG_ERR(CBBS_LOGSTR, "uiCammeraCount:%d", static_cast<int>(uiCount));
        return COS_ERR;
    }
    return Mecf_ParamSet_CamCount(uiCount);
}

uint32_t Cbbs_Device_SetStreamCount(uint32_t uiCamIndex, uint32_t uiCount) {
    // Both the camera index and the stream count are bounded; either one out of range returns
    // COS_ERR.
    if (CamIndexBad(uiCamIndex) || uiCount > MECF_STREAM_MAX) {
        COS_LOG_ERR(CBBS_LOGSTR, " uiCammeraId:%d  uiStreamCount:%d", static_cast<int>(uiCamIndex),
                    static_cast<int>(uiCount));
        return COS_ERR;
    }
    return Mecf_ParamSet_CamStreamCount(uiCamIndex, uiCount);
}

uint32_t Cbbs_Device_SetMicCount(uint32_t uiCount) {
    // Up to MECF_MIC_MAX microphones are accepted, the same bound Cbbs_GetAbiMicInf checks when
    // reading.
    if (uiCount > MECF_MIC_MAX) {
        COS_LOG_ERR(CBBS_LOGSTR, "MIC Count:%d", static_cast<int>(uiCount));
        return COS_ERR;
    }
    return Mecf_ParamSet_MicCount(uiCount);
}

uint32_t Cbbs_Device_SetDefinition(uint32_t uiCamIndex, uint32_t uiDefinition) {
    if (CamIndexBad(uiCamIndex)) {
        COS_LOG_ERR(CBBS_LOGSTR, " uiCammeraId:%d ", static_cast<int>(uiCamIndex));
        return COS_ERR;
    }
    return Mecf_ParamSet_CamDefinition(uiCamIndex, uiDefinition);
}

uint32_t Cbbs_Device_GetDefinition(uint32_t uiCamIndex, uint32_t *puiDefinition) {
    COS_CHECK_PTR(COS_LOGSTR, puiDefinition);
    if (CamIndexBad(uiCamIndex)) {
        COS_LOG_ERR(CBBS_LOGSTR, " uiCammeraId:%d ", static_cast<int>(uiCamIndex));
        return COS_ERR;
    }
    return Mecf_ParamGet_CamDefinition(MECF_KEYID_OWNER, uiCamIndex, puiDefinition);
}

uint32_t Cbbs_Device_SetPtzMove(uint32_t uiCamIndex, uint32_t uiFlags) {
    return Mecf_ParamSet_CamPtzMove(uiCamIndex, uiFlags);
}

uint32_t Cbbs_Device_SetTorchMode(uint32_t uiCamIndex, uint32_t uiFlag) {
    return Mecf_ParamSet_CamTorchMode(uiCamIndex, uiFlag);
}

uint32_t Cbbs_Device_SetStreamType(uint32_t uiCamIndex, uint32_t uiType) {
    return Mecf_ParamSet_CamStreamType(uiCamIndex, uiType);
}

uint32_t Cbbs_Device_SetRotateMode(uint32_t uiCamIndex, uint32_t uiFlag) {
    return Mecf_ParamSet_CamRotateMode(uiCamIndex, uiFlag);
}

uint32_t Cbbs_Device_SetStorageMode(uint32_t uiMode) { return Mecf_ParamSet_StorageMode(uiMode); }

uint32_t Cbbs_Device_SetWlanMode(uint32_t uiMode) { return Mecf_ParamSet_WLANMode(uiMode); }

uint32_t Cbbs_Device_GetWlanMode(uint32_t *puiMode) {
    COS_CHECK_PTR(COS_LOGSTR, puiMode);
    return Mecf_ParamGet_WLANMode(MECF_KEYID_OWNER, puiMode);
}

uint32_t Cbbs_Device_GetCid(uint64_t *pllidKeyId) {
    COS_CHECK_PTR(COS_LOGSTR, pllidKeyId);
    *pllidKeyId = Mecf_ParamGet_Cid();
    return COS_OK;
}

uint32_t Cbbs_Device_GetName(const char **ppucName) {
    COS_CHECK_PTR(COS_LOGSTR, ppucName);
    *ppucName = Mecf_ParamGet_DevName(MECF_KEYID_OWNER);
    COS_CHECK_PTR(COS_LOGSTR, *ppucName);
    COS_LOG_INFO(CBBS_LOGSTR, "Get Name :%s", *ppucName);
    return COS_OK;
}

// Both address getters return the store's texts as they are, without the copies the records make.
const char *Cbbs_Device_GetUserAddr() { return Mecf_ParamGet_UserAddr(MECF_KEYID_OWNER); }

const char *Cbbs_Device_GetInfoAddr() { return Mecf_ParamGet_InfoAddr(MECF_KEYID_OWNER); }

uint32_t Cbbs_Device_GetAppVersion(const char **ppucVersion) {
    COS_CHECK_PTR(COS_LOGSTR, ppucVersion);
    *ppucVersion = Mecf_ParamGet_AppVersion(MECF_KEYID_OWNER);
    COS_CHECK_PTR(COS_LOGSTR, *ppucVersion);
    return COS_OK;
}

uint32_t Cbbs_Device_SetPushFlag(uint32_t uiFlag) {
    return Mecf_ParamSet_ServicePushFlag(MECF_KEYID_OWNER, uiFlag);
}

uint32_t Cbbs_Device_GetPushFlag(uint32_t *puiFlag) {
    COS_CHECK_PTR(COS_LOGSTR, puiFlag);
    *puiFlag = 0;
    return Mecf_ParamGet_ServicePushFlag(MECF_KEYID_OWNER, puiFlag);
}

uint32_t Cbbs_Device_SetEmailFlag(uint32_t uiFlag) {
    return Mecf_ParamSet_ServiceEmailFlag(MECF_KEYID_OWNER, uiFlag);
}

uint32_t Cbbs_Device_GetEmailFlag(uint32_t *puiFlag) {
    COS_CHECK_PTR(COS_LOGSTR, puiFlag);
    *puiFlag = 0;
    return Mecf_ParamGet_ServiceEmailFlag(MECF_KEYID_OWNER, puiFlag);
}

uint32_t Cbbs_Device_GetRegion(uint32_t *puiAuthRegion, uint32_t *puiRequestRegion) {
    return Mecf_ParamGet_Region(MECF_KEYID_OWNER, puiAuthRegion, puiRequestRegion);
}
