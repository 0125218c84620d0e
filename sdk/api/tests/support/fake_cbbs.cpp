// Stand-in of the SDK base: start and teardown run the real OS layer.
#include "api_fakes.h"
#include "cos_sys.h"

using ApiFake::Arg;
using ApiFake::Record;

uint32_t Cbbs_SysInit(uint32_t uiServiceType, const char *pucWorkPath, const char *pucCachePath,
                      const char *pucCompanyId, const char *pucCompanyKey, const char *pucAppId,
                      const char *pucSymbol) {
    uint32_t ret = Record(__func__, {Arg(uiServiceType), Arg(pucWorkPath), Arg(pucCachePath), Arg(pucCompanyId),
                                     Arg(pucCompanyKey), Arg(pucAppId), Arg(pucSymbol)});
    if (ret != 0) return ret;
    if (Cos_SysInit(pucWorkPath, pucCachePath) != 0) return 1;
    ApiFake::RunAfterSysInit();
    return 0;
}
uint32_t Cbbs_SysDestroy() {
    uint32_t ret = Record(__func__, {});
    Cos_SysDeInit();
    return ret;
}
const char *Cbbs_GetVersion() {
    Record(__func__, {});
    return ApiFake::CurrentOuts().version;
}
void *Cbbs_SetDebugMode(uint32_t uiFlag) {
    Record(__func__, {Arg(uiFlag)});
    return nullptr;
}
const char *Cbbs_GetSymbol() {
    Record(__func__, {});
    return ApiFake::CurrentOuts().symbol;
}

uint32_t Cbbs_GetAuthInf(uint64_t k, stru_CBBS_NTY_AUTHINF *p) { return Record(__func__, {Arg(k), Arg(p)}); }
uint32_t Cbbs_GetAbiCamInf(uint64_t k, stru_CBBS_NTY_ABICAMINF *p) { return Record(__func__, {Arg(k), Arg(p)}); }
uint32_t Cbbs_GetAbiMicInf(uint64_t k, stru_CBBS_NTY_ABIMICINF *p) { return Record(__func__, {Arg(k), Arg(p)}); }
uint32_t Cbbs_GetAbiStorageInf(uint64_t k, stru_CBBS_NTY_ABISTORAGEINF *p) {
    return Record(__func__, {Arg(k), Arg(p)});
}
uint32_t Cbbs_GetAbiWlanInf(uint64_t k, stru_CBBS_NTY_ABIWLANINF *p) { return Record(__func__, {Arg(k), Arg(p)}); }
uint32_t Cbbs_GetDeviceInf(uint64_t k, stru_CBBS_NTY_DEVICEINF *p) { return Record(__func__, {Arg(k), Arg(p)}); }
uint32_t Cbbs_GetService(uint64_t k, stru_CBBS_NTY_SERVICE *p) { return Record(__func__, {Arg(k), Arg(p)}); }

uint32_t Cbbs_Device_SetAppVersion(const char *s) { return Record(__func__, {Arg(s)}); }
uint32_t Cbbs_Device_SetName(const char *s) { return Record(__func__, {Arg(s)}); }
uint32_t Cbbs_Device_GetName(const char **pp) {
    uint32_t ret = Record(__func__, {Arg(static_cast<const void *>(pp))});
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
    if (pp != nullptr) *pp = ApiFake::CurrentOuts().camName;
    return ret;
}
uint32_t Cbbs_Device_SetPtzMove(uint32_t c, uint32_t v) { return Record(__func__, {Arg(c), Arg(v)}); }
uint32_t Cbbs_Device_SetRotateMode(uint32_t c, uint32_t v) { return Record(__func__, {Arg(c), Arg(v)}); }
uint32_t Cbbs_Device_SetDefinition(uint32_t c, uint32_t v) { return Record(__func__, {Arg(c), Arg(v)}); }
uint32_t Cbbs_Device_SetTorchMode(uint32_t c, uint32_t v) { return Record(__func__, {Arg(c), Arg(v)}); }
uint32_t Cbbs_Device_SetStorageMode(uint32_t v) { return Record(__func__, {Arg(v)}); }
