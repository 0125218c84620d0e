// Sa_Streamer_Senv and the message handler of module 3.
//
// Start: SDK (Cbbs_SysInit, service type 0 = device side), then the ferry
// thread, then module 3 with the ferry as its send hook. A ferry that does
// not start leaves no half-started SDK behind: the SDK is torn down again
// and the start fails, so every later call meets a stopped SDK rather than
// one without its event thread.
#include "sa_streamer_senv.h"

#include "cos_log.h"
#include "cos_pid.h"
#include "sa_business_int.h"
#include "sa_streamer_int.h"
#include "sa_streamer_msg.h"

namespace {
constexpr uint32_t kServiceTypeDevice = 0;
}

Sa_Streamer_Senv &Sa_Streamer_Senv::defaultSenv() {
    static Sa_Streamer_Senv instance;
    return instance;
}

uint32_t Sa_Streamer_Senv::initModuleWithWorkPath(const char *workPath, const char *cachePath,
                                                  const char *companyId, const char *companyKey,
                                                  const char *appId, const char *symbol) {
    // A second start must not tear down the SDK the first one runs.
    if (started_.load()) return 1;
    if (Cbbs_SysInit(kServiceTypeDevice, workPath, cachePath, companyId, companyKey, appId, symbol) != 0) return 1;
    uint32_t ret = Cos_FerryThreadStart(nullptr, nullptr, nullptr);
    if (ret != 0) {
        COS_LOG_CALLERR(SA_LOGSTR, "Cos_FerryThreadStart", ret);
        Cbbs_SysDestroy();
        return 1;
    }
    Cos_PidRegister(SA_PID, "PID_SA", nullptr, Cbsa_OnRecvMsg);
    Cos_PidSetSendFun(SA_PID, Cos_FerryThreadSendMsg);
    started_.store(true);
    return 0;
}

uint32_t Sa_Streamer_Senv::setPreStartCfg(const stru_CBBS_PRESTART_CFG &cfg) {
    if (started_.load()) return 1;
    return Cbbs_SetPreStartCfg(&cfg);
}

uint32_t Sa_Streamer_Senv::destroyModule() {
    Cos_PidUnRegister(SA_PID);
    Cos_FerryThreadStop();
    Cbbs_SysDestroy();
    started_.store(false);
    return 0;
}

std::optional<std::string> Sa_Streamer_Senv::getKivVersion() {
    const char *version = Cbbs_GetVersion();
    if (version == nullptr) return std::nullopt;
    return std::string(version);
}

uint32_t Sa_Streamer_Senv::setDebugMode(bool on) {
    Cbbs_SetDebugMode(on ? 1 : 0);
    return 0;
}

uint32_t Cbsa_OnRecvMsg(stru_COS_MSG *pstMsg) {
    if (pstMsg == nullptr) {
        COS_LOG_ERR(SA_LOGSTR, "inparam err (%s) == %s", "(_VOID *)pstMsg", "COS_NULL");
        return COS_ERR_PARAM;
    }
    Sa_Streamer_Senv_Delegate *delegate = Sa_Streamer_Senv::defaultSenv().delegate();
    if (delegate == nullptr) return 0;
    Sa_Streamer_Msg msg(pstMsg);
    return delegate->onRecvMsg(msg);
}
