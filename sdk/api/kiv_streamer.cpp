// Kiv_Streamer: construction, SDK start and teardown, identity and the log
// bridge. The module message handlers are in kiv_streamer_events.cpp.
#include "kiv_streamer.h"

#include <climits>

#include "cos_log.h"
#include "dispatch_queue.h"
#include "sa_business_records.h"
#include "sa_streamer_adapters.h"
#include "sa_streamer_int.h"
#include "sa_streamer_media.h"
#include "sa_streamer_senv.h"

namespace {

// Name of the serial queue that carries delegate callbacks out to the user; each Kiv_Streamer
// builds its own queue with this name.
constexpr const char *kCallbackQueue = "dispatch_streamer_callback";
constexpr const char *kAppLogStr = "PID_APP";
// Function name recorded against lines forwarded by logWithLogLevel, so they read as coming from
// the app's log bridge rather than from this file.
constexpr const char *kLogBridgeFunc = "-[Kiv_Streamer logWithLogLevel:LogFormat:]";
constexpr uint32_t kStorageModeSdk = 2;   // recordings go to the SDK's store (short video runs)

// Guards g_default only; the instance itself is created and released through defaultStreamer() and
// destroy().
std::mutex g_defaultMu;
std::unique_ptr<Kiv_Streamer> g_default;

// Turns a null C string into an empty one, so it can be logged with %s or appended to a
// std::string without a null dereference.
const char *LogText(const char *s) { return s != nullptr ? s : ""; }

// Points the adapter's delegate away from the object being freed, unless a
// newer object took it over already.
template <class Adapter, class D>
void Unhook(Adapter &adapter, D *self) {
    // Comparing against the delegate interface pointer passed in, rather than the full object
    // pointer, matters when the object derives from several delegate bases.
    if (adapter.delegate() == self) adapter.setDelegate(nullptr);
}

}  // namespace

// Creates the instance lazily on the first call and returns the same pointer until destroy() runs;
// a call after destroy() builds a new one.
Kiv_Streamer *Kiv_Streamer::defaultStreamer() {
    std::lock_guard<std::mutex> lock(g_defaultMu);
    if (!g_default) g_default = std::make_unique<Kiv_Streamer>();
    return g_default.get();
}

// Moves the instance out under the lock so later defaultStreamer() calls see null, then lets the
// local unique_ptr run the destructor at scope exit, after the lock is released.
void Kiv_Streamer::destroy() {
    std::unique_ptr<Kiv_Streamer> gone;
    {
        std::lock_guard<std::mutex> lock(g_defaultMu);
        gone = std::move(g_default);
    }
    // Freed outside the lock: the teardown waits for the callback queue,
    // whose jobs may reach defaultStreamer().
}

// The queue and media object are built in the initializer list, so both exist before the global
// modules are given delegates that may call into them.
Kiv_Streamer::Kiv_Streamer()
    : dispatchCbQueue_(std::make_unique<DispatchQueue>(kCallbackQueue)),
      media_(std::make_unique<Kiv_Streamer_Media>()),
      cmd_(std::make_unique<Kiv_Streamer_Cmd>()) {
    // Read later by setCapacity(), so this default reaches the device module only once the SDK
    // starts.
    capacity_.supportEchoCancel = true;
    // Registers this object with the process-wide Senv and Cmd singletons; a newer Kiv_Streamer
    // would overwrite these pointers, which is why the destructor checks before clearing them.
    Sa_Streamer_Senv::defaultSenv().setDelegate(this);
    Sa_Streamer_Cmd::defaultModule().setDelegate(this);
    Sa_Streamer_Media::defaultModule().setDelegate(media_.get());
    Sa_Streamer_Media::defaultModule().setH264EncoderDelegate(media_.get());
}

Kiv_Streamer::~Kiv_Streamer() {
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer dealloc");
    // Queued delegate calls run (or, once stopped, are refused) before
    // anything they use goes away.
    dispatchCbQueue_->stopAndDrain();
    // No talk-back tick reads a player once the pool goes.
    media_->shutdown();
    // Modules are torn down only if login info started them; an instance that never started the
    // SDK leaves the singletons untouched apart from its delegate hooks.
    if (sdkStarted_) {
        Sa_Streamer_AuthInfo::defaultModule().destroyModule();
        Sa_Streamer_Cmd::defaultModule().destroyModule();
        Sa_Streamer_Detect::defaultModule().destroyModule();
        Sa_Streamer_Media::defaultModule().destroyModule();
        Sa_Streamer_Record::defaultModule().destroyModule();
        // Stops the ferry: no module message reaches this object after it.
        Sa_Streamer_Senv::defaultSenv().destroyModule();
        Sa_Streamer_Assistor::defaultModule().destroyModule();
    }
    // Each cast picks the same base subobject pointer that the constructor passed to setDelegate,
    // so the equality check in Unhook can match.
    Unhook(Sa_Streamer_Senv::defaultSenv(), static_cast<Sa_Streamer_Senv_Delegate *>(this));
    Unhook(Sa_Streamer_Cmd::defaultModule(), static_cast<Sa_Streamer_Cmd_Delegate *>(this));
    Sa_Streamer_Media &media = Sa_Streamer_Media::defaultModule();
    // The media module's two delegate slots both hold media_, and each is cleared separately only
    // if it still points at it.
    if (media.delegate() == media_.get()) media.setDelegate(nullptr);
    if (media.h264EncoderDelegate() == media_.get()) media.setH264EncoderDelegate(nullptr);
}

int64_t Kiv_Streamer::setLanguage(int32_t code) {
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer setLanguage [%d]", code);
    Sa_Streamer_Device_Info::defaultModule().setLanguage(static_cast<uint32_t>(code));
    return 0;
}

int64_t Kiv_Streamer::setUserName(const char *user, const char *pwd) {
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer setUserName[%s] Pwd[***]", LogText(user));
    // Returns 1 when the auth module reports 0, and 0 otherwise.
    return Sa_Streamer_AuthInfo::defaultModule().setUserName(user, pwd) == 0 ? 1 : 0;
}

int64_t Kiv_Streamer::initStreamerWithWorkPath(const char *workPath, const char *cachePath,
                                               const char *appVersion) {
    // mu_ guards the three path strings and earlyLines_; LogOrKeep is called with it held.
    std::lock_guard<std::mutex> lock(mu_);
    workPath_ = LogText(workPath);
    cachePath_ = LogText(cachePath);
    appVersion_ = LogText(appVersion);
    // Before the SDK starts there is no run log, so this line is normally kept in earlyLines_ and
    // written later by setLoginInfoWithCompanyID.
    LogOrKeep(__FUNCTION__, __LINE__,
              "SA Streamer initStreamerWithWorkPath[" + workPath_ + "] cachePath[" + cachePath_ + "] appVersion[" +
                  appVersion_ + "] ");
    return 0;
}

// Lines of the calls made before the SDK starts find no run log yet: they
// are kept and written, with their own function and line, once it exists.
void Kiv_Streamer::LogOrKeep(const char *func, uint32_t line, std::string text) {
    // A nonzero result from Cos_LogPrintf is taken to mean the line was not written, and it is
    // queued with its original function and line instead.
    if (Cos_LogPrintf(func, line, SA_LOGSTR, EN_COS_LOG_LVL_INFO, "%s", text.c_str()) == 0) return;
    earlyLines_.push_back({func, line, std::move(text)});
}

int64_t Kiv_Streamer::setPreStartSettings(const KivPreStartSettings &settings) {
    // Settings must be applied before setLoginInfoWithCompanyID starts the SDK; afterwards the
    // call is refused with 1 and nothing changes.
    if (sdkStarted_) {
        COS_LOG_ERR(SA_LOGSTR, "SA Streamer setPreStartSettings refused: the SDK runs already");
        return 1;
    }
    // Zero-initialised, so every field left unset stays null or zero; empty strings in settings
    // leave their field unset.
    stru_CBBS_PRESTART_CFG cfg{};
    if (!settings.cfgFileKey.empty()) {
        // cfg borrows pointers into settings rather than copying the strings, so settings must
        // stay alive and unchanged for the duration of setPreStartCfg.
        cfg.pucCfgFileKey = reinterpret_cast<const unsigned char *>(settings.cfgFileKey.data());
        cfg.uiCfgFileKeyLen = static_cast<uint32_t>(settings.cfgFileKey.size());
    }
    if (settings.deploy) cfg.pstDeploy = &*settings.deploy;
    if (!settings.httpBodyKey.empty()) cfg.pucHttpBodyKey = settings.httpBodyKey.c_str();
    if (!settings.caFile.empty()) cfg.pucCaFile = settings.caFile.c_str();
    if (!settings.cloudSecretWord.empty()) cfg.pucCloudSecretWord = settings.cloudSecretWord.c_str();
    uint32_t ret = Sa_Streamer_Senv::defaultSenv().setPreStartCfg(cfg);
    std::lock_guard<std::mutex> lock(mu_);
    LogOrKeep(__FUNCTION__, __LINE__,
              "SA Streamer setPreStartSettings deploy[" + std::to_string(settings.deploy ? 1 : 0) + "] caFile[" +
                  settings.caFile + "] result[" + std::to_string(ret) + "]");
    return ret == 0 ? 0 : 1;
}

int64_t Kiv_Streamer::setLoginInfoWithCompanyID(const char *companyId, const char *companyKey, const char *appId,
                                                const char *symbol) {
    // Copies of the paths are taken under the lock so the long SDK start below runs without
    // holding mu_.
    std::string work, cache, version;
    {
        std::lock_guard<std::mutex> lock(mu_);
        LogOrKeep(__FUNCTION__, __LINE__,
                  std::string("SA Streamer setLoginInfoWithCompanyID[") + LogText(companyId) + "] CompanyKey[***] AppID[" +
                      LogText(appId) + "] Symbol[" + LogText(symbol) + "]");
        work = workPath_;
        cache = cachePath_;
        version = appVersion_;
    }
    uint32_t ret = Sa_Streamer_Senv::defaultSenv().initModuleWithWorkPath(work.c_str(), cache.c_str(), companyId,
                                                                          companyKey, appId, symbol);
    // Kept lines are flushed only once the run log exists; on failure they remain queued for a
    // later successful call.
    if (ret == 0) {
        std::lock_guard<std::mutex> lock(mu_);
        for (const EarlyLine &l : earlyLines_)
            Cos_LogPrintf(l.func, l.line, SA_LOGSTR, EN_COS_LOG_LVL_INFO, "%s", l.text.c_str());
        earlyLines_.clear();
    }
    // Modules started against an SDK that did not start would run without
    // their engine: nothing further is set up then.
    if (ret != 0) {
        COS_LOG_CALLERR(SA_LOGSTR, "initModuleWithWorkPath", ret);
        return 1;
    }
    // Set before the modules start so the destructor tears them down even if a later step here
    // misbehaves.
    sdkStarted_ = true;
    Sa_Streamer_AuthInfo::defaultModule().initModule();
    Sa_Streamer_Cmd::defaultModule().initModule();
    Sa_Streamer_Detect::defaultModule().initModule();
    Sa_Streamer_Media::defaultModule().initModule();
    Sa_Streamer_Record::defaultModule().initModule();
    Sa_Streamer_Assistor::defaultModule().initModule();
    // version is the copy taken before the SDK started, i.e. the value last given to
    // initStreamerWithWorkPath.
    Sa_Streamer_Device_Info::defaultModule().setAppVersion(version.c_str());
    // Runs last, after the device module is started, so the storage mode and echo-cancel flag land
    // on a live module.
    setCapacity();
    return 0;
}

void Kiv_Streamer::setCapacity() {
    Sa_Streamer_Device_Info &dev = Sa_Streamer_Device_Info::defaultModule();
    dev.setRecordMode(kStorageModeSdk);
    dev.setEchoCancelEnable(capacity_.supportEchoCancel ? 1 : 0);
}

uint64_t Kiv_Streamer::CID() {
    uint64_t cid = Sa_Streamer_Device_Info::defaultModule().getCID();
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer get cid [%llu]", static_cast<unsigned long long>(cid));
    return cid;
}

std::optional<std::string> Kiv_Streamer::getKivVersion() {
    std::optional<std::string> version = Sa_Streamer_Senv::defaultSenv().getKivVersion();
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer get sdk version[%s]", version ? version->c_str() : "");
    return version;
}

void Kiv_Streamer::setLogEnabled(bool on) { Sa_Streamer_Senv::defaultSenv().setDebugMode(on); }

// Maps the app's levels onto cos levels: 1 info, 2 warning, 0 debug, and any other value,
// negatives included, error.
void Kiv_Streamer::logWithLogLevel(int32_t level, const char *format, ...) {
    if (format == nullptr) return;
    const char *func = kLogBridgeFunc;
    // Records this line of the bridge itself, not the caller's, since the caller's position is not
    // passed in.
    uint32_t line = __LINE__;
    uint32_t cosLevel;
    switch (level) {
        case 1: cosLevel = EN_COS_LOG_LVL_INFO; break;
        case 2: cosLevel = EN_COS_LOG_LVL_WARN; break;
        case 0:
            cosLevel = EN_COS_LOG_LVL_DBG;
            // Debug lines are written without a function name or line number.
            func = nullptr;
            line = 0;
            break;
        default: cosLevel = EN_COS_LOG_LVL_ERR; break;
    }
    va_list args;
    va_start(args, format);
    Cos_LogVPrintf(func, line, kAppLogStr, cosLevel, format, args);
    va_end(args);
}

std::optional<std::string> Kiv_Streamer::userName() {
    const char *user = nullptr;
    const char *pwd = nullptr;
    // userName() and pwd() both read the same pair from the auth module, each returning its own
    // half; a failed call or a null field gives nullopt.
    if (Sa_Streamer_AuthInfo::defaultModule().getUserName(&user, &pwd) == 0 && user != nullptr) {
        COS_LOG_INFO(SA_LOGSTR, "SA Streamer get username[%s]", user);
        return std::string(user);
    }
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer get username error, username is NULL");
    return std::nullopt;
}

std::optional<std::string> Kiv_Streamer::pwd() {
    const char *user = nullptr;
    const char *pwd = nullptr;
    if (Sa_Streamer_AuthInfo::defaultModule().getUserName(&user, &pwd) == 0 && pwd != nullptr) {
        COS_LOG_INFO(SA_LOGSTR, "SA Streamer get pwd[***]");
        return std::string(pwd);
    }
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer get pwd error, pwd is NULL");
    return std::nullopt;
}

int64_t Kiv_Streamer::setDeviceName(const char *name) {
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer set deviceName[%s]", LogText(name));
    Sa_Streamer_Device_Info::defaultModule().setDeviceName(name);
    return 0;
}

std::optional<std::string> Kiv_Streamer::deviceName() {
    const char *name = nullptr;
    if (Sa_Streamer_Device_Info::defaultModule().getDeviceName(&name) == 0 && name != nullptr) {
        COS_LOG_INFO(SA_LOGSTR, "SA Streamer get devicename[%s]", name);
        return std::string(name);
    }
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer get devicename error, devicename is NULL");
    return std::nullopt;
}

uint64_t Kiv_Streamer::sessionCurNum() {
    int32_t count = Sa_Streamer_AuthInfo::defaultModule().getCurSessionNum();
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer get current session number[%d]", count);
    // A negative count from the auth module is reported as 0 rather than wrapping to a huge
    // unsigned value.
    return count > 0 ? static_cast<uint64_t>(count) : 0;
}

int64_t Kiv_Streamer::setSessionMaxNum(uint64_t count) {
    // The auth module takes an int32_t, so counts above INT32_MAX are refused with 1 instead of
    // being truncated.
    if (count > static_cast<uint64_t>(INT32_MAX)) {
        COS_LOG_ERR(SA_LOGSTR, "SA Streamer get max session number[%llu] too large",
                    static_cast<unsigned long long>(count));
        return 1;
    }
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer get max session number[%d]", static_cast<int>(count));
    Sa_Streamer_AuthInfo::defaultModule().setMaxSessionNum(static_cast<int32_t>(count));
    return 0;
}

int64_t Kiv_Streamer::login() {
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer login");
    Sa_Streamer_AuthInfo::defaultModule().start();
    return 0;
}

int64_t Kiv_Streamer::logout() {
    COS_LOG_INFO(SA_LOGSTR, "SA Streamer logout");
    Sa_Streamer_AuthInfo::defaultModule().stop();
    return 0;
}

void Kiv_Streamer::notifyMsgToUser(std::function<void()> job) {
    // An empty std::function is dropped here, so the queue never runs an empty job.
    if (!job) return;
    // Jobs run on the callback queue in submission order; after the destructor's stopAndDrain they
    // are no longer run.
    dispatchCbQueue_->async(std::move(job));
}

// Each getter returns a copy taken under mu_, so callers never hold a reference into strings that
// initStreamerWithWorkPath may replace.
std::string Kiv_Streamer::appVersion() const {
    std::lock_guard<std::mutex> lock(mu_);
    return appVersion_;
}
std::string Kiv_Streamer::workPath() const {
    std::lock_guard<std::mutex> lock(mu_);
    return workPath_;
}
std::string Kiv_Streamer::cachePath() const {
    std::lock_guard<std::mutex> lock(mu_);
    return cachePath_;
}
