// Sa_Streamer_Senv: the SDK environment as one object. It starts and tears
// down the whole SDK, runs the ferry thread "FerryThread" and registers the
// object interface as module 3 "PID_SA", whose messages it hands to its
// delegate on that thread (Cbsa_OnRecvMsg).
//
// Threads: initModuleWithWorkPath and destroyModule run on the caller's
// thread (the application's main thread), never at the same time;
// Cbsa_OnRecvMsg runs on "FerryThread", one message at a time in sending
// order. The delegate pointer is atomic, so setting it while messages flow
// is safe; the delegate itself must outlive its registration.
//
// Lifetime: the instance is made on first use of defaultSenv() and never
// destroyed; the SDK it started is torn down only by destroyModule().
//
// Selector -> C++:
//   defaultSenv (class)                                     static defaultSenv()
//   initModuleWithWorkPath:CachePath:CompanyId:CompanyKey:AppId:Symbol:
//                                                           initModuleWithWorkPath(work, cache, companyId, companyKey, appId, symbol)
//   destroyModule                                           destroyModule()
//   (settings before the start)                             setPreStartCfg(record)
//   getKivVersion                                           getKivVersion()
//   setDebugMode:                                           setDebugMode(on)
//   delegate, setDelegate:                                  delegate(), setDelegate(d)
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "sa_streamer_delegates.h"

struct stru_COS_MSG;
struct stru_CBBS_PRESTART_CFG;

class Sa_Streamer_Senv {
public:
    static Sa_Streamer_Senv &defaultSenv();

    // 0 started; 1 the SDK or the ferry thread did not start, with nothing
    // left running, or the SDK already runs (left as it is). The symbol may
    // be null.
    uint32_t initModuleWithWorkPath(const char *workPath, const char *cachePath, const char *companyId,
                                    const char *companyKey, const char *appId, const char *symbol);
    // Hands the settings taken before the start to the business core: its
    // result (0 taken, 2 refused); 1 once the SDK runs. Nothing of it is
    // logged (it carries keys).
    uint32_t setPreStartCfg(const stru_CBBS_PRESTART_CFG &cfg);
    // Unregisters module 3, stops the ferry thread, tears the SDK down; 0.
    uint32_t destroyModule();
    // The SDK version text; none when the SDK has none.
    std::optional<std::string> getKivVersion();
    // Console copy of the run log on or off; 0.
    uint32_t setDebugMode(bool on);

    Sa_Streamer_Senv_Delegate *delegate() const { return delegate_.load(std::memory_order_acquire); }
    void setDelegate(Sa_Streamer_Senv_Delegate *d) { delegate_.store(d, std::memory_order_release); }

private:
    Sa_Streamer_Senv() = default;
    std::atomic<Sa_Streamer_Senv_Delegate *> delegate_{nullptr};
    std::atomic<bool> started_{false};
};

// Message handler of module 3, on "FerryThread": 2 for no message, 0 when
// there is no delegate (the message is dropped), else the delegate's result.
// The ferry frees the message afterwards.
uint32_t Cbsa_OnRecvMsg(stru_COS_MSG *pstMsg);
