// Stand-in of the SDK base: start and teardown run the real OS layer.
#include "api_fakes.h"
#include "cos_sys.h"

#include <cstring>

using ApiFake::Arg;
using ApiFake::Record;

uint32_t Cbbs_SysInit(uint32_t uiServiceType, const char *pucWorkPath, const char *pucCachePath,
                      const char *pucCompanyId, const char *pucCompanyKey, const char *pucAppId,
                      const char *pucSymbol) {
    uint32_t ret = Record(__func__, {Arg(uiServiceType), Arg(pucWorkPath), Arg(pucCachePath), Arg(pucCompanyId),
                                     Arg(pucCompanyKey), Arg(pucAppId), Arg(pucSymbol)});
    // A nonzero set result returns before the OS layer starts, and the after-start hook does not
    // run.
    if (ret != 0) return ret;
    // A failure of the OS layer's start is reported as 1.
    if (Cos_SysInit(pucWorkPath, pucCachePath) != 0) return 1;
    // The hook runs with the OS layer up, before success is returned.
    ApiFake::RunAfterSysInit();
    return 0;
}
uint32_t Cbbs_SysDestroy() {
    uint32_t ret = Record(__func__, {});
    // Tears down the OS layer whatever result was set for this call.
    Cos_SysDeInit();
    return ret;
}
const char *Cbbs_GetVersion() {
    Record(__func__, {});
    // Null unless a test set a version through SetOuts.
    return ApiFake::CurrentOuts().version;
}
void *Cbbs_SetDebugMode(uint32_t uiFlag) {
    Record(__func__, {Arg(uiFlag)});
    // Always returns null.
    return nullptr;
}
const char *Cbbs_GetSymbol() {
    Record(__func__, {});
    return ApiFake::CurrentOuts().symbol;
}

namespace {
// Copies the set record into the caller's and points its text pointers at
// the caller's own text space, as the real getter does.
template <class T>
void Fill(T *out, const T *set) {
    // Copies the whole record byte by byte, pointers included; those pointers still refer to the
    // test's record until they are rebased.
    if (out != nullptr && set != nullptr) std::memcpy(out, set, sizeof(T));
}
// Copies the text into the caller's buffer and returns that buffer; a null text stays null.
const char *Rebase(const char *p, char *outSpace) {
    if (p == nullptr) return nullptr;
    std::strcpy(outSpace, p);
    return outSpace;
}
}  // namespace

uint32_t Cbbs_GetAuthInf(uint64_t k, stru_CBBS_NTY_AUTHINF *p) {
    uint32_t ret = Record(__func__, {Arg(k), Arg(static_cast<const void *>(p))});
    const stru_CBBS_NTY_AUTHINF *set = ApiFake::CurrentOuts().authInf;
    // Fills the caller's record only when the set result is 0 and both records exist; otherwise it
    // is left as the caller passed it.
    if (ret == 0 && p != nullptr && set != nullptr) {
        Fill(p, set);
        // After Fill these pointers still point into the test's record; rebasing makes them point
        // at p's own arrays.
        p->pucSdkVersion = Rebase(set->pucSdkVersion, p->acSdkVersion);
        p->pucAppId = Rebase(set->pucAppId, p->acAppId);
        p->pucUserName = Rebase(set->pucUserName, p->acUserName);
        p->pucPassword = Rebase(set->pucPassword, p->acPassword);
    }
    return ret;
}
uint32_t Cbbs_GetAbiCamInf(uint64_t k, stru_CBBS_NTY_ABICAMINF *p) { return Record(__func__, {Arg(k), Arg(p)}); }
uint32_t Cbbs_GetAbiMicInf(uint64_t k, stru_CBBS_NTY_ABIMICINF *p) { return Record(__func__, {Arg(k), Arg(p)}); }
uint32_t Cbbs_GetAbiStorageInf(uint64_t k, stru_CBBS_NTY_ABISTORAGEINF *p) {
    return Record(__func__, {Arg(k), Arg(p)});
}
uint32_t Cbbs_GetAbiWlanInf(uint64_t k, stru_CBBS_NTY_ABIWLANINF *p) { return Record(__func__, {Arg(k), Arg(p)}); }
uint32_t Cbbs_GetDeviceInf(uint64_t k, stru_CBBS_NTY_DEVICEINF *p) {
    uint32_t ret = Record(__func__, {Arg(k), Arg(static_cast<const void *>(p))});
    const stru_CBBS_NTY_DEVICEINF *set = ApiFake::CurrentOuts().deviceInf;
    if (ret == 0 && p != nullptr && set != nullptr) {
        Fill(p, set);
        p->pucAppVersion = Rebase(set->pucAppVersion, p->acAppVersion);
        p->pucOsVersion = Rebase(set->pucOsVersion, p->acOsVersion);
        p->pucDeviceName = Rebase(set->pucDeviceName, p->acDeviceName);
        p->pucDeviceID = Rebase(set->pucDeviceID, p->acDeviceID);
    }
    return ret;
}
uint32_t Cbbs_GetService(uint64_t k, stru_CBBS_NTY_SERVICE *p) {
    uint32_t ret = Record(__func__, {Arg(k), Arg(static_cast<const void *>(p))});
    const stru_CBBS_NTY_SERVICE *set = ApiFake::CurrentOuts().service;
    if (ret == 0 && p != nullptr && set != nullptr) {
        Fill(p, set);
        p->stPush.pucToken = Rebase(set->stPush.pucToken, p->stPush.acToken);
        p->stEmail.pucEmail = Rebase(set->stEmail.pucEmail, p->stEmail.acEmail);
        p->stMessage.pucMobile = Rebase(set->stMessage.pucMobile, p->stMessage.acMobile);
    }
    return ret;
}
uint32_t Cbbs_GetChargeById(uint64_t k, uint32_t id, stru_MECF_CHARGE_INF *p) {
    uint32_t ret = Record(__func__, {Arg(k), Arg(id), Arg(static_cast<const void *>(p))});
    // A nonzero set result takes precedence over the 8 returned for a missing charge record.
    if (ret != 0) return ret;
    const stru_MECF_CHARGE_INF *set = ApiFake::CurrentOuts().charge;
    if (set == nullptr) return 8;
    // Only flag, package_id and status are copied; the caller's other fields keep their values.
    if (p != nullptr) {
        p->flag = set->flag;
        p->package_id = set->package_id;
        p->status = set->status;
    }
    return 0;
}
uint32_t Cbbs_SetPreStartCfg(const stru_CBBS_PRESTART_CFG *c) {
    uint32_t ret = Record(__func__, {Arg(static_cast<const void *>(c))});
    // A null settings pointer is recorded, but LastPreStart keeps whatever record it held before.
    if (c == nullptr) return ret;
    ApiFake::PreStart p;
    p.called = true;
    auto text = [](const char *s) { return s == nullptr ? std::string("null") : std::string(s); };
    // The key is copied by its stated length, not up to a zero byte, so key bytes that contain
    // zeros are kept whole.
    p.cfgFileKey = c->pucCfgFileKey == nullptr
                       ? std::string("null")
                       : std::string(reinterpret_cast<const char *>(c->pucCfgFileKey), c->uiCfgFileKeyLen);
    p.httpBodyKey = text(c->pucHttpBodyKey);
    p.caFile = text(c->pucCaFile);
    p.cloudSecretWord = text(c->pucCloudSecretWord);
    p.hasDeploy = c->pstDeploy != nullptr;
    // The deploy settings are copied by value, so later changes to the caller's record do not show
    // in LastPreStart.
    if (p.hasDeploy) p.deploy = *c->pstDeploy;
    ApiFake::StorePreStart(p);
    return ret;
}

uint32_t Cbbs_Device_SetAppVersion(const char *s) { return Record(__func__, {Arg(s)}); }
uint32_t Cbbs_Device_SetName(const char *s) { return Record(__func__, {Arg(s)}); }
uint32_t Cbbs_Device_GetName(const char **pp) {
    uint32_t ret = Record(__func__, {Arg(static_cast<const void *>(pp))});
    // Unlike the CID getter, this hands out the set name whatever result was set.
    if (pp != nullptr) *pp = ApiFake::CurrentOuts().deviceName;
    return ret;
}
uint32_t Cbbs_Device_GetCid(uint64_t *p) {
    uint32_t ret = Record(__func__, {Arg(static_cast<const void *>(p))});
    if (p != nullptr && ret == 0) *p = ApiFake::CurrentOuts().cid;
    return ret;
}
uint32_t Cbbs_Device_SetOsVersion(const char *s) { return Record(__func__, {Arg(s)}); }
uint32_t Cbbs_Device_SetLanguage(uint32_t v) { return Record(__func__, {Arg(v)}); }
uint32_t Cbbs_Device_SetUser(const char *u, const char *p) { return Record(__func__, {Arg(u), Arg(p)}); }
uint32_t Cbbs_Device_GetUser(const char **u, const char **p) {
    uint32_t ret = Record(__func__, {Arg(static_cast<const void *>(u)), Arg(static_cast<const void *>(p))});
    // User and password are handed out whatever result was set; either may be null when unset.
    if (u != nullptr) *u = ApiFake::CurrentOuts().user;
    if (p != nullptr) *p = ApiFake::CurrentOuts().pwd;
    return ret;
}
uint32_t Cbbs_Device_SetCameraCount(uint32_t v) { return Record(__func__, {Arg(v)}); }
uint32_t Cbbs_Device_SetStreamCount(uint32_t c, uint32_t n) { return Record(__func__, {Arg(c), Arg(n)}); }
uint32_t Cbbs_Device_SetMicCount(uint32_t v) { return Record(__func__, {Arg(v)}); }
uint32_t Cbbs_Device_SetCamName(uint32_t c, const char *s) { return Record(__func__, {Arg(c), Arg(s)}); }
uint32_t Cbbs_Device_GetCamName(uint32_t c, const char **pp) {
    uint32_t ret = Record(__func__, {Arg(c), Arg(static_cast<const void *>(pp))});
    // The same set camera name is handed out for every camera index.
    if (pp != nullptr) *pp = ApiFake::CurrentOuts().camName;
    return ret;
}
uint32_t Cbbs_Device_SetPtzMove(uint32_t c, uint32_t v) { return Record(__func__, {Arg(c), Arg(v)}); }
uint32_t Cbbs_Device_SetRotateMode(uint32_t c, uint32_t v) { return Record(__func__, {Arg(c), Arg(v)}); }
uint32_t Cbbs_Device_SetDefinition(uint32_t c, uint32_t v) { return Record(__func__, {Arg(c), Arg(v)}); }
uint32_t Cbbs_Device_SetTorchMode(uint32_t c, uint32_t v) { return Record(__func__, {Arg(c), Arg(v)}); }
uint32_t Cbbs_Device_SetStorageMode(uint32_t v) { return Record(__func__, {Arg(v)}); }
