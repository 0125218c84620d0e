// Store tool's commands: drive the configuration store from a script for
// checks. The store tool runs them from a file or its standard input
//   mecf_tool [--threaded] [--cfgchan PORT] [SCRIPT]
// and a host tool that starts the store itself runs them one line at a time
// (MecfTool_RunHosted). Each command is answered with one JSON line
// {"cmd": ..., "rc": N, ...} built through the JSON adapter, so that checks
// read it with jq. Words are separated by
// blanks; a word may be quoted ("" is the empty text; inside quotes \" is a
// quote and \\ a backslash, so a word can carry a JSON text); '#' starts a
// comment.
//
// By default the store runs without its thread: time and sleep come from a
// clock of the tool (the time and sleep slots), and "step N" runs N steps of
// the manager loop, each sleep advancing the clock by its length. With
// --threaded the store runs its thread "PID_MECF" on the real clock ("step"
// is refused; "sleep MS" lets it run).
//
// The listeners and the neighbour operations are recording doubles; every
// call shows in "calls".
//
// Commands:
//   init WORK TYPE COMPANY APP [THIRD]   OS start on WORK (work and cache path), Mecf_Init
//   destroy | restart                    Mecf_Destroy; Destroy then Init with the last arguments
//   flush | flushnow | freespace LEVEL   one flush pass; every pending block now; the space-freeing flush
//   sleep MS                             real sleep (threaded runs)
//   cid CID                              the own CID
//   sync KEYID TYPE CONTENT SRC          Mecf_NtySync; "need" the chosen bits
//   update KEYID MODULE SRC              Mecf_NtyUpdate
//   srvchanged KEYID MASK                Mecf_NtyServerCfgChanged
//   busstatus KEYID MODULE NEED | engstatus KEYID TYPE NEED | pushdevinf
//   setonline KEYID STATUS               Mecf_SetOnlineStatus
//   msgid | supportgen                   the next counter value ("value")
//   reg MODULE NAME [ULTEXT]             a business-module double
//   support KEYID NAME FLAG [RECEIVED [MODULE]]   a support entry as a support list makes it
//   srvsupport KEYID MASK                service support flags as a service list sets them (mask of
//                                        the SERVICE content bits: 1 cloud, 2 push, 4 e-mail,
//                                        8 message, 16 cloud view)
//   ready KEYID                          Mecf_CheckBusBReady
//   savebus KEYID FILE TEXT | loadbus KEYID FILE [SIZE] ("len", "text") | delbus KEYID FILE
//   set NAME ARGS...                     the accessor Mecf_ParamSet_NAME (Set200_X as "200_X"); answers
//                                        the record's "signs" (certificate, camera, microphone, storage,
//                                        WLAN, device information, service), "dirty" counters, the "CFG_OP"
//                                        lines it logged ("log") and the calls it made ("calls")
//   get NAME ARGS...                     the accessor Mecf_ParamGet_NAME ("value", "values" or "text";
//                                        the push token as its length "len")
//   A text argument NULL stands for a missing text; key ids come first where the accessor takes one.
//   clock set SECONDS | clock advance SECONDS
//   step N                       N manager steps, numbered on from the last
//   add KEYID [TYPE]             Mecf_AddKeyId (TYPE default 1, viewer); "exists" as before the add
//   rmv KEYID [mem]              Mecf_RmvKeyId (Mecf_RmvMemKeyId with "mem")
//   find KEYID                   Mecf_MemKeyIdGet
//   regist FLAG                  the own dev_regist as the loop reads it
//   online KEYID STATUS          a record's online status
//   version KEYID TEXT           a record's version text and class
//   attention add KEYID TIME [FROMFILE] | rmv KEYID | count | check [NOW] | set MAX INTERVAL | topeer
//   refresh support|cfg KEYID
//   dump [KEYID]                 the manager, or one record (no passwords; the push
//                                token as its length)
//   calls                        every recorded call since the last "calls"
//   build NAME KEYID [SIGN] [MASK]   a block text ("len", "text"; the text built
//                                into a buffer of len + 8): cert certpush abicam
//                                abimic abistorage abiwlan abicamcmd ability
//                                engstatus service servicecid srvcloud
//                                srvcloudview srvpush srvemail srvmessage
//                                srvsupport engpush (SIGN = engine type) devinf
//                                devinfcid devinfcmd (MASK of the items) tsinf
//                                assist bussupport pushbussupport attention
//   parse NAME KEYID FILE        a block text from the file into the record: cert
//                                ability service engstatus busstatus srvsupport
//                                devinf tsinf assist support attention (the key
//                                id is not used), or eng0 to eng7 (a peer
//                                command's content)
//   engneed KEYID TYPE BITS      a record's engine-status need bits
//   query KEYID KIND             Mecf_NtyQuery (KIND 0 to 5, or a name such as BUS-SUPPORT)
//   jobs                         the query jobs (items' states, last codes, tick, back-off),
//                                the upload jobs (state, in flight, last code, back-off) and
//                                the peer command jobs ("commands": key id, method, kind,
//                                content, message id, state, tick, interval)
//   until MS TEXT CMD ARGS...    runs CMD (a "get") every 50 ms until its "text" is TEXT;
//                                1 when MS (real time) passed first
//   peer CID=PORT                the loopback configuration channel's port of a peer
//   auth KEYID STATUS            a record's authentication status (Mecf_SetAuthStatus)
//   handshake KEYID [cfg]        Mecf_Cmd_HandShake (Mecf_Cmd_HandShakeCfg with "cfg")
//   cmd init | destroy           Mecf_Cmd_Init (registers with the channel) / Mecf_Cmd_Destroy
//   cmd proc [N]                 N command passes (Mecf_CmdProc)
//   cmd add KEYID METHOD KIND CONTENT [RT [MSG]]   Mecf_CmdAdd
//   cmd recv CID TEXT            Mecf_Cmd_Recv as from that peer
//   cmd send CID TEXT            Mecf_Cmd_Send
//   cmd setover CID PID UT RT MSG   Mecf_CmdPushSetOver
// With --cfgchan PORT the store talks to its peers over the loopback
// configuration channel (UDP on 127.0.0.1:PORT, 0 a free port, shown by
// "init" as "cfgport"), registered in place of the transport at "init".
//   quit
// Key ids are decimal; -1 names the own record.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cos_log.h"
#include "cos_platform.h"
#include "cos_sys.h"
#include "itrd_json.h"
#include "mecf_cfgchan.h"
#include "mecf_doubles.h"
#include "mecf_int.h"
#include "mecf_sync_int.h"
#include "mecf_tool_cmds.h"

namespace {

// Tool clock: milliseconds, starting on a fixed day.
constexpr int64_t kClockStartS = 1765500000;
// Tool clock in milliseconds. ToolTime reads it, and ToolSleep, "clock set" and "clock advance"
// move it. It is atomic because ToolTime and ToolSleep are installed as the OS layer's time and
// sleep slots, so threads other than the tool's may read it. Set and advance take seconds and
// multiply them by 1000, so "clock advance 2" adds 2000.
std::atomic<int64_t> g_clockMs{kClockStartS * 1000};
// Number of the last manager step that "step" ran. Each init resets it to 0, so steps are numbered
// 1, 2, 3 from there and the count carries on across several "step" commands.
uint32_t g_step = 0;
// Only the tool's own thread sleeps on the tool clock; the OS layer's
// threads keep sleeping for real.
std::thread::id g_toolThread;
// The sleep slot that ToolSleep replaced. ToolSleep forwards sleeps from other threads to it. It
// stays null in threaded runs, where the slot is never replaced.
uint32_t (*g_realSleep)(uint32_t) = nullptr;

// Whole seconds of the tool clock, truncated. For example, 1999 ms past the start still reads as
// kClockStartS + 1.
int64_t ToolTime() { return g_clockMs.load() / 1000; }
// A sleep on the tool thread does not wait. It adds its length to the clock and returns at once,
// so a manager step that sleeps 200 ms moves time by exactly 200 ms. A sleep from any other thread
// goes to the saved real sleep, or returns 0 at once when none was saved.
uint32_t ToolSleep(uint32_t ms) {
    if (std::this_thread::get_id() != g_toolThread) return g_realSleep != nullptr ? g_realSleep(ms) : 0;
    g_clockMs.fetch_add(ms);
    return 0;
}

using Words = std::vector<std::string>;

Words Split(const std::string &line) {
    Words w;
    size_t i = 0;
    while (i < line.size()) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r')) ++i;
        if (i >= line.size() || line[i] == '#') break;
        std::string word;
        // A quoted word may be empty ("" gives an empty word), which an unquoted word cannot be,
        // and it may hold blanks and '#'.
        if (line[i] == '"') {
            ++i;
            while (i < line.size() && line[i] != '"') {
                if (line[i] == '\\' && i + 1 < line.size() && (line[i + 1] == '"' || line[i + 1] == '\\')) ++i;
                word += line[i++];
            }
            // Steps over the closing quote. When the quote was never closed, the word runs to the
            // end of the line. A quoted word needs no blank after it, so "ab"cd gives the two
            // words ab and cd.
            ++i;
        } else {
            while (i < line.size() && line[i] != ' ' && line[i] != '\t' && line[i] != '\r') word += line[i++];
        }
        // An empty quoted word is still pushed, so the argument counts the handlers check include
        // it.
        w.push_back(word);
    }
    return w;
}

// Parses a decimal unsigned number. The text -1 is the only non-digit form accepted, and it gives
// the owner key id. Signs, blanks, hex and the empty text are refused. A value above
// 18446744073709551615 sets errno to ERANGE and is refused.
bool ParseU64(const std::string &s, uint64_t *out) {
    if (s == "-1") {
        *out = MECF_KEYID_OWNER;
        return true;
    }
    if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos) return false;
    errno = 0;
    *out = strtoull(s.c_str(), nullptr, 10);
    return errno == 0;
}

// Same as ParseU64, but values above UINT32_MAX are refused: 4294967295 passes and 4294967296
// fails.
bool ParseU32(const std::string &s, uint32_t *out) {
    uint64_t v;
    if (!ParseU64(s, &v) || v > UINT32_MAX) return false;
    *out = static_cast<uint32_t>(v);
    return true;
}

// One answer line.
class Answer {
public:
    // Each answer is a JSON object that starts with "cmd"; handlers append members in the order
    // they add them, and "rc" comes last at Print. Handlers never delete an item after passing it
    // to Num, Str or Item; the destructor deletes the whole tree. Copying is disabled, so only one
    // object ever deletes the tree.
    explicit Answer(const std::string &cmd) : root_(iTrd_Json_CreateObject()) { Str("cmd", cmd); }
    ~Answer() { iTrd_Json_Delete(root_); }
    Answer(const Answer &) = delete;
    Answer &operator=(const Answer &) = delete;

    // Numbers go out as doubles, so every uint32_t value is exact. Key ids are added as text
    // through PutKey and Mecf_KeyIdText instead.
    void Num(const char *name, double v) { iTrd_Json_AddItemToObject(root_, name, iTrd_Json_CreateNumber(v)); }
    void Str(const char *name, const std::string &v) {
        iTrd_Json_AddItemToObject(root_, name, iTrd_Json_CreateString(v.c_str()));
    }
    // The item becomes part of the answer's tree and is deleted with it. Callers hand over freshly
    // created items.
    void Item(const char *name, ITRD_JSON *item) { iTrd_Json_AddItemToObject(root_, name, item); }
    // A text member of the answer ("" when missing).
    std::string Text(const char *name) const {
        const char *t = nullptr;
        const ITRD_JSON *item = iTrd_Json_GetObjectItem(root_, name);
        // Returns "" both for a missing member and for one that is not a string, such as the null
        // GetText writes or a number. CmdUntil therefore treats all of these alike.
        return iTrd_Json_ItemType(item) == EN_ITRD_JSON_STRING && iTrd_Json_GetString(item, &t) == COS_OK ? t : "";
    }
    // Adds "rc" last, prints the whole object as one line and flushes at once, so a reader on a
    // pipe sees each answer as soon as it is made. If printing yields nothing, the line is {} and
    // the text is not freed as a string of its own.
    void Print(uint32_t rc) {
        Num("rc", rc);
        char *text = iTrd_Json_Print(root_);
        printf("%s\n", text != nullptr ? text : "{}");
        fflush(stdout);
        iTrd_Json_Free(text);
    }

private:
    ITRD_JSON *root_;
};

// Helpers for nested objects and arrays below the answer. Like Answer's members, each one hands
// its new item straight to its parent.
ITRD_JSON *NumItem(double v) { return iTrd_Json_CreateNumber(v); }
ITRD_JSON *StrItem(const std::string &s) { return iTrd_Json_CreateString(s.c_str()); }
void Put(ITRD_JSON *obj, const char *name, double v) { iTrd_Json_AddItemToObject(obj, name, NumItem(v)); }
void Put(ITRD_JSON *obj, const char *name, const char *s) { iTrd_Json_AddItemToObject(obj, name, StrItem(s)); }
// Key ids go out as text in the form Mecf_KeyIdText gives, not as numbers.
void PutKey(ITRD_JSON *obj, const char *name, uint64_t k) {
    iTrd_Json_AddItemToObject(obj, name, StrItem(Mecf_KeyIdText(k)));
}
// An array of n numbers, such as the dirty counters with their EN_MECF_FILE_NUM entries.
ITRD_JSON *NumArray(const uint32_t *v, size_t n) {
    ITRD_JSON *a = iTrd_Json_CreateArray();
    for (size_t i = 0; i < n; ++i) iTrd_Json_AddItemToArray(a, NumItem(v[i]));
    return a;
}

using Handler = std::function<uint32_t(const Words &, Answer &)>;

// Return code of every refused line: wrong word count, a word that does not parse, or an unknown
// name or operation. It is the same code as COS_ERR_PARAM, so the rc alone cannot tell a usage
// error from a store's parameter error. Some paths add an "error" text to tell them apart.
constexpr uint32_t kUsage = COS_ERR_PARAM;

// Set by --threaded. CmdInit reads it to choose the store's mode, and CmdStep reads it to refuse
// stepping.
bool g_threaded = false;
// Loopback configuration channel (--cfgchan PORT).
bool g_cfgChan = false;
// Port asked of the loopback channel at each init. 0 lets the channel choose one, and init answers
// the chosen port as "cfgport".
uint16_t g_cfgPort = 0;
// Declared ahead because CmdInit registers it with the log before its definition further down.
void CfgLogOutput(const char *pucLine, uint32_t uiLen);
// Words of the last init whose OS start succeeded. restart replays them.
Words g_initWords;

// Order: the OS start with WORK as both the work and the cache path, then the thread mode, then
// Mecf_Init, then the doubles and the channel only on success, then the log hook. The answer's rc
// is Mecf_Init's. The one exception is a channel that does not start: that answers COS_ERR even
// though the store itself came up.
uint32_t CmdInit(const Words &w, Answer &a) {
    uint32_t type;
    if (w.size() < 5 || w.size() > 6 || !ParseU32(w[2], &type)) return kUsage;
    const uint32_t rc = Cos_SysInit(w[1].c_str(), w[1].c_str());
    if (rc != COS_OK) return rc;
    // Saved only after the OS start succeeded, so a failed init leaves restart with the previous
    // arguments.
    g_initWords = w;
    g_step = 0;
    // Chosen before Mecf_Init: threadless unless --threaded was given.
    Mecf_SetThreadless(!g_threaded);
    const uint32_t irc =
        Mecf_Init(type, w[3].c_str(), w[4].c_str(), w.size() == 6 ? w[5].c_str() : nullptr);
    // The recording doubles are installed only after a successful init.
    if (irc == COS_OK) mecf_doubles::Install();
    if (irc == COS_OK && g_cfgChan) {
        uint16_t port = g_cfgPort;
        // port goes in as the asked port and comes back as the bound one, which "cfgport" then
        // shows. For example, with --cfgchan 0 the answer carries whatever port the channel chose.
        if (mecf_cfgchan::Start(0, &port) != COS_OK) return COS_ERR;
        a.Num("cfgport", port);
    }
    // The log callback is added once per process, not once per init. A restart therefore does not
    // register it again, which would log each CFG_OP line twice. If registration fails, the next
    // init tries again.
    static bool logHooked = false;
    if (!logHooked) logHooked = Cos_LogAddCbOutPut(COS_LOG_MASK_DEFAULT, nullptr, nullptr, &CfgLogOutput) == COS_OK;
    return irc;
}

// Clears the doubles' registered modules, then ends the store. The rc is Mecf_Destroy's.
uint32_t CmdDestroy(const Words &, Answer &) {
    mecf_doubles::ResetModules();
    return Mecf_Destroy();
}

// Refused until an init has passed its OS start. Destroy's rc is ignored, so restart goes on even
// when the store was already down. The answer carries init's rc and, with --cfgchan, the new
// "cfgport".
uint32_t CmdRestart(const Words &, Answer &a) {
    if (g_initWords.empty()) return kUsage;
    CmdDestroy({}, a);
    return CmdInit(g_initWords, a);
}

// "flush": one flush pass; "flushnow": every pending block written;
// "freespace LEVEL": the space-freeing flush.
uint32_t CmdFlush(const Words &w, Answer &) {
    // Each form checks its own word count, so "flush 1" or "flushnow x" fall through to the usage
    // code, as does "freespace" without a number.
    if (w[0] == "flush" && w.size() == 1) return Mecf_SyncFileProc(&g_stMecfMgr);
    if (w[0] == "flushnow" && w.size() == 1) return Mecf_SyncFileFlushDirty();
    uint32_t level;
    if (w[0] == "freespace" && w.size() == 2 && ParseU32(w[1], &level)) return Mecf_SyncFileFlush(level);
    return kUsage;
}

// Sleeps the tool thread for real, through the standard library and not the OS sleep slot. The
// tool clock does not move, and in a threadless run no manager steps run meanwhile.
uint32_t CmdSleep(const Words &w, Answer &) {
    uint32_t ms;
    if (w.size() != 2 || !ParseU32(w[1], &ms)) return kUsage;
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    return COS_OK;
}

// "clock set N" puts the clock at exactly N seconds, with the milliseconds at zero. "advance" adds
// N*1000 ms. Both answer "now" in whole seconds. For example, "clock set 100", then a step that
// sleeps 1500 ms, then "clock advance 1" answers now 102 (102500 ms).
uint32_t CmdClock(const Words &w, Answer &a) {
    uint64_t v;
    if (w.size() != 3 || !ParseU64(w[2], &v)) return kUsage;
    if (w[1] == "set") {
        g_clockMs.store(static_cast<int64_t>(v) * 1000);
    } else if (w[1] == "advance") {
        g_clockMs.fetch_add(static_cast<int64_t>(v) * 1000);
    } else {
        return kUsage;
    }
    a.Num("now", static_cast<double>(ToolTime()));
    return COS_OK;
}

// Refused in threaded runs, where the store's own thread runs the loop. Runs up to N steps and
// stops at the first nonzero rc, which becomes the answer's rc. For example, after a fresh init,
// "step 3" then "step 2" runs steps 4 and 5 and answers step 5; if step 4 fails, it answers step
// 4.
uint32_t CmdStep(const Words &w, Answer &a) {
    uint32_t n;
    if (g_threaded || w.size() != 2 || !ParseU32(w[1], &n)) return kUsage;
    uint32_t rc = 0;
    for (uint32_t i = 0; i < n && rc == 0; ++i) rc = Mecf_MgrStep(++g_step);
    a.Num("step", g_step);
    return rc;
}

// TYPE defaults to viewer. "exists" is read before the add, so adding the same key twice answers
// exists 1, and rc shows how Mecf_AddKeyId treats the duplicate.
uint32_t CmdAdd(const Words &w, Answer &a) {
    uint64_t k;
    uint32_t type = EN_MECF_SERVICE_TYPE_VIEWER;
    if (w.size() < 2 || w.size() > 3 || !ParseU64(w[1], &k) || (w.size() == 3 && !ParseU32(w[2], &type))) {
        return kUsage;
    }
    a.Num("exists", Mecf_MemKeyIdIsExist(k));
    return Mecf_AddKeyId(k, type);
}

uint32_t CmdRmv(const Words &w, Answer &) {
    uint64_t k;
    // The optional third word must be exactly mem. With it, Mecf_RmvMemKeyId is used instead of
    // Mecf_RmvKeyId.
    if (w.size() < 2 || w.size() > 3 || !ParseU64(w[1], &k) || (w.size() == 3 && w[2] != "mem")) return kUsage;
    return w.size() == 3 ? Mecf_RmvMemKeyId(k) : Mecf_RmvKeyId(k);
}

// Looks the record up through a MecfRecordHold, without the store's mutex. Answers found 0 and
// COS_ERR when the key id has no record. Otherwise it answers the key id stored in the record, so
// "find -1" shows the owner record's own key id.
uint32_t CmdFind(const Words &w, Answer &a) {
    uint64_t k;
    if (w.size() != 2 || !ParseU64(w[1], &k)) return kUsage;
    const MecfRecordHold p(k);
    a.Num("found", p ? 1 : 0);
    if (!p) return COS_ERR;
    a.Str("keyid", Mecf_KeyIdText(p->ullKeyId));
    return COS_OK;
}

uint32_t CmdRegist(const Words &w, Answer &) {
    uint32_t v;
    // Refused until init has created the manager.
    if (w.size() != 2 || !ParseU32(w[1], &v) || Mecf_GetMgr() == nullptr) return kUsage;
    MecfLockGuard lock;
    // Written atomically and under the store's mutex, in the way the manager loop reads it.
    Mecf_AtomicSet(g_stMecfMgr.stOwnerInf.stCertificate.dev_regist, v);
    return COS_OK;
}

// Runs fn on the record of the key id under the store's mutex; 2 without one.
uint32_t WithRecord(const std::string &key, const std::function<void(stru_MECF_KEYID_INF *)> &fn) {
    // A key that does not parse answers kUsage, and a key without a record answers COS_ERR_PARAM;
    // both are the same code. The hold is taken before the mutex, the same order CmdBuild uses,
    // and fn runs with both held.
    uint64_t k;
    if (!ParseU64(key, &k)) return kUsage;
    const MecfRecordHold p(k);
    if (!p) return COS_ERR_PARAM;
    MecfLockGuard lock;
    fn(p.get());
    return COS_OK;
}

// Writes the record's field directly under the mutex, unlike setonline, which goes through
// Mecf_SetOnlineStatus.
uint32_t CmdOnline(const Words &w, Answer &) {
    uint32_t v;
    if (w.size() != 3 || !ParseU32(w[2], &v)) return kUsage;
    return WithRecord(w[1], [&](stru_MECF_KEYID_INF *p) { Mecf_AtomicSet(p->uiOnlineStatus, v); });
}

// The text is cut to the size of plat_version and then parsed into version_class. "class" is
// answered even when the key id has no record; it is then 0, beside WithRecord's rc.
uint32_t CmdVersion(const Words &w, Answer &a) {
    if (w.size() != 3) return kUsage;
    uint32_t cls = 0;
    const uint32_t rc = WithRecord(w[1], [&](stru_MECF_KEYID_INF *p) {
        auto &cert = p->stCertificate;
        snprintf(cert.plat_version, sizeof(cert.plat_version), "%s", w[2].c_str());
        Mecf_ParseVersionClass(cert.plat_version, &cert.version_class);
        cls = cert.version_class;
    });
    a.Num("class", cls);
    return rc;
}

uint32_t CmdAttention(const Words &w, Answer &a) {
    if (w.size() < 2) return kUsage;
    const std::string &op = w[1];
    uint64_t k;
    uint32_t v1, v2 = 0;
    // "attention add KEYID TIME [FROMFILE]". FROMFILE is 0 when left out.
    if (op == "add" && (w.size() == 4 || w.size() == 5) && ParseU64(w[2], &k) && ParseU32(w[3], &v1) &&
        (w.size() == 4 || ParseU32(w[4], &v2))) {
        return Mecf_MemAttentionAdd(k, v1, v2);
    }
    if (op == "rmv" && w.size() == 3 && ParseU64(w[2], &k)) return Mecf_MemAttentionRmv(k);
    if (op == "count" && w.size() == 2) {
        a.Num("count", Mecf_MemAttentionCount());
        return COS_OK;
    }
    // "check" passes 0 as the time when NOW is left out, and needs the manager to exist.
    if (op == "check" && w.size() <= 3) {
        uint64_t now = 0;
        if (w.size() == 3 && !ParseU64(w[2], &now)) return kUsage;
        stru_MECF_MGR *m = Mecf_GetMgr();
        return m != nullptr ? Mecf_MemAttentionCheck(m, static_cast<int64_t>(now)) : COS_ERR_PARAM;
    }
    // "set MAX INTERVAL" goes straight to Mecf_SetAttentionInfo; "topeer" takes no further word.
    if (op == "set" && w.size() == 4 && ParseU32(w[2], &v1) && ParseU32(w[3], &v2)) {
        return Mecf_SetAttentionInfo(v1, v2);
    }
    if (op == "topeer" && w.size() == 2) return Mecf_MemAttentionToPeerList();
    return kUsage;
}

// The key id comes third: "refresh support KEYID" or "refresh cfg KEYID". Any other kind is
// refused.
uint32_t CmdRefresh(const Words &w, Answer &) {
    uint64_t k;
    if (w.size() != 3 || !ParseU64(w[2], &k)) return kUsage;
    if (w[1] == "support") return Mecf_RefreshSupport(k);
    if (w[1] == "cfg") return Mecf_RefreshCfg(k);
    return kUsage;
}

// Builds a new object from one record. The caller holds the store's mutex, which CmdDump does
// through WithRecord. The answer never contains passwords, and the push token appears only as its
// length.
ITRD_JSON *DumpRecord(stru_MECF_KEYID_INF *p) {
    ITRD_JSON *o = iTrd_Json_CreateObject();
    Put(o, "magic", p->uiMagic);
    PutKey(o, "keyid", p->ullKeyId);
    Put(o, "online", Mecf_AtomicGet(p->uiOnlineStatus));
    Put(o, "in_use", p->uiInUse);
    Put(o, "dirty_age", p->uiDirtyAge);
    Put(o, "support_parse_count", p->uiSupportParseCnt);
    Put(o, "bready_notified", p->uiBReadyNotified);
    Put(o, "user_change_count", p->uiUserChangeCnt);
    Put(o, "version_change_count", p->uiVersionChangeCnt);
    Put(o, "last_support_refresh", static_cast<double>(Mecf_AtomicGet64(p->ullLastSupportRefresh)));
    Put(o, "last_cfg_refresh", static_cast<double>(Mecf_AtomicGet64(p->ullLastCfgRefresh)));
    const auto &c = p->stCertificate;
    ITRD_JSON *cert = iTrd_Json_CreateObject();
    PutKey(cert, "cid", c.cid);
    Put(cert, "version_class", c.version_class);
    Put(cert, "service", c.service);
    // const_cast because Mecf_AtomicGet takes a non-const reference while c is const; the value is
    // only read.
    Put(cert, "dev_regist", Mecf_AtomicGet(const_cast<uint32_t &>(c.dev_regist)));
    Put(cert, "auth_status", c.auth_status);
    Put(cert, "sign", c.sign);
    Put(cert, "plat_version", c.plat_version);
    Put(cert, "os_type", c.os_type);
    Put(cert, "user", c.user);
    Put(cert, "symbol", c.symbol);
    iTrd_Json_AddItemToObject(o, "certificate", cert);
    const auto &ab = p->stAbility;
    ITRD_JSON *abi = iTrd_Json_CreateObject();
    Put(abi, "cam_count", ab.cam_count);
    Put(abi, "cam_sign", ab.cam_sign);
    Put(abi, "mic_count", ab.mic_count);
    Put(abi, "mic_sign", ab.mic_sign);
    Put(abi, "storage_mode", ab.storage_mode);
    Put(abi, "storage_sign", ab.storage_sign);
    Put(abi, "wlan_type", ab.wlan_type);
    Put(abi, "wlan_sign", ab.wlan_sign);
    ITRD_JSON *cams = iTrd_Json_CreateArray();
    // Lists only the first min(cam_count, MECF_CAM_MAX) cameras, so a cam_count larger than astCam
    // never reads past the array.
    for (uint32_t i = 0; i < std::min(ab.cam_count, MECF_CAM_MAX); ++i) {
        ITRD_JSON *cam = iTrd_Json_CreateObject();
        Put(cam, "name", ab.astCam[i].name);
        Put(cam, "stream_count", ab.astCam[i].stream_count);
        Put(cam, "definition", ab.astCam[i].definition);
        iTrd_Json_AddItemToArray(cams, cam);
    }
    iTrd_Json_AddItemToObject(abi, "cams", cams);
    iTrd_Json_AddItemToObject(o, "ability", abi);
    Put(o, "devinf_sign", p->stDevInf.sign);
    Put(o, "devinf_name", p->stDevInf.name);
    Put(o, "devinf_os_version", p->stDevInf.os_version);
    const auto &s = p->stService;
    ITRD_JSON *srv = iTrd_Json_CreateObject();
    Put(srv, "sign", s.sign);
    Put(srv, "cloud_user", s.stCloud.uiUser);
    Put(srv, "cloud_view_user", s.stCloudView.uiUser);
    Put(srv, "push_user", s.stPush.uiUser);
    Put(srv, "email_user", s.stEmail.uiUser);
    Put(srv, "message_user", s.stMessage.uiUser);
    Put(srv, "email", s.email);
    // The token itself is a secret: its length only.
    Put(srv, "push_token_len", static_cast<double>(strnlen(s.push_token, sizeof(s.push_token))));
    iTrd_Json_AddItemToObject(o, "service", srv);
    const auto &t = p->stTsInf;
    ITRD_JSON *ts = iTrd_Json_CreateObject();
    // Each pair keeps the name and the value of one field, and each value goes out as a number
    // under its name.
    for (auto [name, v] : {std::pair{"l_spt", t.l_spt}, {"l_srvspt", t.l_srvspt}, {"l_dev", t.l_dev},
                           {"l_abi", t.l_abi}, {"l_srv", t.l_srv}, {"l_bus", t.l_bus}, {"m_dev", t.m_dev}}) {
        Put(ts, name, v);
    }
    iTrd_Json_AddItemToObject(o, "tsinf", ts);
    // One dirty counter per store file, EN_MECF_FILE_NUM of them. prev_dirty holds the record's
    // earlier counters in the same order.
    iTrd_Json_AddItemToObject(o, "dirty", NumArray(p->auiDirty, EN_MECF_FILE_NUM));
    iTrd_Json_AddItemToObject(o, "prev_dirty", NumArray(p->auiPrevDirty, EN_MECF_FILE_NUM));
    ITRD_JSON *sup = iTrd_Json_CreateArray();
    // Support entries in list order. ullSupport goes out as a double, so flags above 2^53 lose
    // their low bits in the answer.
    Mecf_ListEach<stru_MECF_SUPPORT>(&p->stSupportList, [&](stru_MECF_SUPPORT *e) {
        ITRD_JSON *it = iTrd_Json_CreateObject();
        Put(it, "name", e->aucName);
        Put(it, "module_id", e->uiModuleId);
        Put(it, "support", static_cast<double>(e->ullSupport));
        Put(it, "need", e->uiNeed);
        Put(it, "received", e->uiReceived);
        iTrd_Json_AddItemToArray(sup, it);
    });
    iTrd_Json_AddItemToObject(o, "support", sup);
    Put(o, "cfgbready", p->stAssistInf.cfgbready);
    ITRD_JSON *chg = iTrd_Json_CreateArray();
    // Charge entries of the assist information, in list order.
    Mecf_ListEach<stru_MECF_CHARGE>(&p->stAssistInf.stChargeList, [&](stru_MECF_CHARGE *e) {
        ITRD_JSON *it = iTrd_Json_CreateObject();
        Put(it, "package_id", e->package_id);
        Put(it, "in_use", e->uiInUse);
        Put(it, "flag", static_cast<double>(e->flag));
        Put(it, "status", e->status);
        iTrd_Json_AddItemToArray(chg, it);
    });
    iTrd_Json_AddItemToObject(o, "charge", chg);
    return o;
}

// "started" tells whether the manager exists; without it the answer is COS_ERR. With a key id, one
// record is built under the mutex and attached after it is released. Without one, the manager's
// counters and its three lists are read under a single lock held until return.
uint32_t CmdDump(const Words &w, Answer &a) {
    stru_MECF_MGR *m = Mecf_GetMgr();
    a.Num("started", m != nullptr ? 1 : 0);
    if (m == nullptr) return COS_ERR;
    if (w.size() == 2) {
        ITRD_JSON *rec = nullptr;
        // If the key id has no record, rec stays null, and the answer has only "started" and
        // WithRecord's rc.
        const uint32_t rc = WithRecord(w[1], [&](stru_MECF_KEYID_INF *p) { rec = DumpRecord(p); });
        if (rec != nullptr) a.Item("record", rec);
        return rc;
    }
    // Held to the end, so the counters, the key list, the dirty list and the attention list all
    // come from one state.
    MecfLockGuard lock;
    a.Num("msg_id", m->uiMsgId);
    a.Num("support_gen", m->uiSupportGen);
    a.Num("attention_dirty", m->uiAttentionDirty);
    a.Num("attention_max", m->uiAttentionMaxCount);
    a.Num("attention_interval", m->uiAttentionOffLineInterval);
    ITRD_JSON *keys = iTrd_Json_CreateArray();
    Mecf_ListEach<stru_MECF_KEYID_INF>(&m->stKeyIdList, [&](stru_MECF_KEYID_INF *p) {
        iTrd_Json_AddItemToArray(keys, StrItem(Mecf_KeyIdText(p->ullKeyId)));
    });
    a.Item("keyids", keys);
    ITRD_JSON *dirty = iTrd_Json_CreateArray();
    Mecf_ListEach<stru_MECF_KEYID_INF>(&m->stDirtyList, [&](stru_MECF_KEYID_INF *p) {
        ITRD_JSON *it = iTrd_Json_CreateObject();
        PutKey(it, "keyid", p->ullKeyId);
        Put(it, "dirty_age", p->uiDirtyAge);
        iTrd_Json_AddItemToArray(dirty, it);
    });
    a.Item("dirty", dirty);
    ITRD_JSON *att = iTrd_Json_CreateArray();
    Mecf_ListEach<stru_MECF_ATTENTION>(&m->stAttentionList, [&](stru_MECF_ATTENTION *p) {
        ITRD_JSON *it = iTrd_Json_CreateObject();
        PutKey(it, "keyid", p->ullKeyId);
        Put(it, "last_online", p->uiLastOnline);
        Put(it, "last_srv_query", p->uiLastSrvQuery);
        iTrd_Json_AddItemToArray(att, it);
    });
    a.Item("attention", att);
    return COS_OK;
}

// Calls a "set" took from the recorder to answer with its own: "calls"
// still lists them.
std::mutex g_backlogMu;
// Calls already drained from the recorder but not yet answered by "calls". Every drained call
// passes through here exactly once.
std::vector<stru_MECF_CALL> g_backlog;

// The recorder's calls so far, kept for "calls".
std::vector<stru_MECF_CALL> TakeCalls() {
    // Drains the recorder, appends the new calls to the backlog under its mutex, and returns only
    // those new ones. A set answers with the returned ones, and "calls" later reports the same
    // calls once more from the backlog.
    std::vector<stru_MECF_CALL> now = Mecf_RecorderTake();
    std::lock_guard<std::mutex> lock(g_backlogMu);
    g_backlog.insert(g_backlog.end(), now.begin(), now.end());
    return now;
}

// Drains any calls still in the recorder, then takes the whole backlog by swap, which leaves it
// empty. Two "calls" in a row therefore answer the second with an empty list unless something ran
// in between. Each call goes out as an object with "fn" and its "args" as texts.
uint32_t CmdCalls(const Words &, Answer &a) {
    ITRD_JSON *calls = iTrd_Json_CreateArray();
    TakeCalls();
    std::vector<stru_MECF_CALL> all;
    {
        std::lock_guard<std::mutex> lock(g_backlogMu);
        all.swap(g_backlog);
    }
    for (const stru_MECF_CALL &c : all) {
        ITRD_JSON *it = iTrd_Json_CreateObject();
        Put(it, "fn", c.fn.c_str());
        ITRD_JSON *args = iTrd_Json_CreateArray();
        for (const std::string &s : c.args) iTrd_Json_AddItemToArray(args, StrItem(s));
        iTrd_Json_AddItemToObject(it, "args", args);
        iTrd_Json_AddItemToArray(calls, it);
    }
    a.Item("calls", calls);
    return COS_OK;
}

uint32_t CmdCid(const Words &w, Answer &) {
    uint64_t cid;
    if (w.size() != 2 || !ParseU64(w[1], &cid)) return kUsage;
    // Sets the owner record's cid directly under the mutex.
    return WithRecord("-1", [&](stru_MECF_KEYID_INF *p) { p->stCertificate.cid = cid; });
}

// Exactly four numbers after the name. "need" comes from the record's version_class and SRC, read
// before the sync, and is answered only when the key id has a record. Mecf_NtySync is called
// either way, and its rc is the answer's.
uint32_t CmdSync(const Words &w, Answer &a) {
    uint64_t k;
    uint32_t type, content, src;
    if (w.size() != 5 || !ParseU64(w[1], &k) || !ParseU32(w[2], &type) || !ParseU32(w[3], &content) ||
        !ParseU32(w[4], &src)) {
        return kUsage;
    }
    uint32_t cls = 0;
    if (WithRecord(w[1], [&](stru_MECF_KEYID_INF *p) { cls = p->stCertificate.version_class; }) == COS_OK) {
        a.Num("need", Mecf_SyncNeedBits(k, cls, src));
    }
    return Mecf_NtySync(k, type, content, src);
}

// Commands of the form NAME KEYID U32 U32 over one store function.
uint32_t KeyTwo(const Words &w, const std::function<uint32_t(uint64_t, uint32_t, uint32_t)> &fn) {
    uint64_t k;
    uint32_t x, y;
    if (w.size() != 4 || !ParseU64(w[1], &k) || !ParseU32(w[2], &x) || !ParseU32(w[3], &y)) return kUsage;
    return fn(k, x, y);
}

uint32_t CmdUpdate(const Words &w, Answer &) { return KeyTwo(w, Mecf_NtyUpdate); }

uint32_t CmdBusStatus(const Words &w, Answer &) {
    // Uses the record's own support entry for MODULE, or else the global one. With neither, rc
    // stays COS_ERR_PARAM and no notice is made, as it also does when the key id has no record.
    return KeyTwo(w, [](uint64_t k, uint32_t module, uint32_t need) {
        uint32_t rc = COS_ERR_PARAM;
        // The key id goes back to text for WithRecord. 18446744073709551615 is sent as -1 so that
        // ParseU64 maps it to the owner key id; every other key id keeps its decimal digits.
        WithRecord(std::to_string(k) == "18446744073709551615" ? "-1" : std::to_string(k),
                   [&](stru_MECF_KEYID_INF *p) {
                       stru_MECF_SUPPORT *e = Mecf_KeyIdGetPidSupportInf(p, module);
                       if (e == nullptr) e = Mecf_GetPidSupportInf(module);
                       if (e != nullptr) rc = Mecf_Nty_BusStatus(p, e, need, module);
                   });
        return rc;
    });
}

uint32_t CmdEngStatus(const Words &w, Answer &) {
    // Same pattern as busstatus, with the text made by Mecf_KeyIdText. rc stays COS_ERR_PARAM when
    // no record is found.
    return KeyTwo(w, [](uint64_t k, uint32_t type, uint32_t need) {
        uint32_t rc = COS_ERR_PARAM;
        WithRecord(Mecf_KeyIdText(k) == "18446744073709551615" ? "-1" : Mecf_KeyIdText(k),
                   [&](stru_MECF_KEYID_INF *p) { rc = Mecf_Nty_EngStatus(p, type, need); });
        return rc;
    });
}

uint32_t CmdPushDevInf(const Words &, Answer &) { return Mecf_NtyPushDevInf(); }

uint32_t CmdSrvChanged(const Words &w, Answer &) {
    uint64_t k;
    uint32_t mask;
    if (w.size() != 3 || !ParseU64(w[1], &k) || !ParseU32(w[2], &mask)) return kUsage;
    return Mecf_NtyServerCfgChanged(k, mask);
}

uint32_t CmdSetOnline(const Words &w, Answer &) {
    uint64_t k;
    uint32_t st;
    if (w.size() != 3 || !ParseU64(w[1], &k) || !ParseU32(w[2], &st)) return kUsage;
    return Mecf_SetOnlineStatus(k, st);
}

// Serves both "msgid" and "supportgen", chosen by the first word. A value of 0 is answered as
// COS_ERR.
uint32_t CmdCounter(const Words &w, Answer &a) {
    const uint32_t v = w[0] == "msgid" ? Mecf_NewMsgId() : Mecf_NewSupportGen();
    a.Num("value", v);
    return v != 0 ? COS_OK : COS_ERR;
}

uint32_t CmdReg(const Words &w, Answer &) {
    uint32_t module;
    if (w.size() < 3 || w.size() > 4 || !ParseU32(w[1], &module)) return kUsage;
    // ULTEXT is passed as "" when left out.
    return mecf_doubles::RegisterModule(module, w[2].c_str(), w.size() == 4 ? w[3] : "");
}

// Four to six words. FLAG is a 64-bit number, and RECEIVED and MODULE default to 0.
// Mecf_SupportPut takes the module before the flag, unlike the command's word order.
uint32_t CmdSupport(const Words &w, Answer &) {
    uint64_t k, flag;
    uint32_t received = 0, module = 0;
    if (w.size() < 4 || w.size() > 6 || !ParseU64(w[1], &k) || !ParseU64(w[3], &flag) ||
        (w.size() >= 5 && !ParseU32(w[4], &received)) || (w.size() == 6 && !ParseU32(w[5], &module))) {
        return kUsage;
    }
    return Mecf_SupportPut(k, w[2].c_str(), module, flag, received);
}

uint32_t CmdSrvSupport(const Words &w, Answer &) {
    uint64_t k;
    uint32_t mask;
    if (w.size() != 3 || !ParseU64(w[1], &k) || !ParseU32(w[2], &mask)) return kUsage;
    return Mecf_ServiceSupportPut(k, mask);
}

uint32_t CmdReady(const Words &w, Answer &) {
    uint64_t k;
    if (w.size() != 2 || !ParseU64(w[1], &k)) return kUsage;
    return Mecf_CheckBusBReady(nullptr, k);
}

// The text is saved without a terminating NUL, with its length taken from the word, so "" saves
// zero bytes.
uint32_t CmdSaveBus(const Words &w, Answer &) {
    uint64_t k;
    if (w.size() != 4 || !ParseU64(w[1], &k)) return kUsage;
    return Mecf_SaveBusCfg(k, w[2].c_str(), w[3].c_str(), static_cast<uint32_t>(w[3].size()));
}

// Buffer given to loadbus when the script names no size.
constexpr uint32_t kLoadBusDefaultSize = 4096;

// The buffer is one byte larger than SIZE and zero-filled, so the answered text ends at a NUL even
// when the store fills all SIZE bytes. For example, SIZE 4 gives a 5-byte buffer. rc is always
// COS_OK; the result is in "len", and "text" stops at the first NUL in the data.
uint32_t CmdLoadBus(const Words &w, Answer &a) {
    uint64_t k;
    uint32_t size = kLoadBusDefaultSize;
    if (w.size() < 3 || w.size() > 4 || !ParseU64(w[1], &k) || (w.size() == 4 && !ParseU32(w[3], &size))) {
        return kUsage;
    }
    std::vector<char> buf(static_cast<size_t>(size) + 1, '\0');
    const uint32_t len = Mecf_LoadBusCfg(k, w[2].c_str(), size, buf.data());
    a.Num("len", len);
    a.Str("text", buf.data());
    return COS_OK;
}

uint32_t CmdDelBus(const Words &w, Answer &) {
    uint64_t k;
    if (w.size() != 3 || !ParseU64(w[1], &k)) return kUsage;
    return Mecf_DelBusCfg(k, w[2].c_str());
}

// ---- accessors by name ----

// Arguments of an accessor call by position (so the order in which a call
// evaluates them does not matter); ok() is false when a word is missing,
// does not parse, or is left over.
class Args {
public:
    // first is the position of the first argument word: 2 for "set NAME ..." and "get NAME ...".
    Args(const Words &w, size_t first) : w_(w), first_(first) {}
    // Each reader records the highest position asked for and clears ok_ on a missing or unparsable
    // word. Once false, ok_ stays false. The call still gets a value, 0 when the word was bad.
    uint64_t Key(size_t i) {
        uint64_t v = 0;
        ok_ = Word(i) != nullptr && ParseU64(*Word(i), &v) && ok_;
        return v;
    }
    uint32_t U32(size_t i) {
        uint32_t v = 0;
        ok_ = Word(i) != nullptr && ParseU32(*Word(i), &v) && ok_;
        return v;
    }
    // The word NULL gives a null pointer and keeps ok_. A missing word also gives null but clears
    // ok_.
    const char *Text(size_t i) {
        const std::string *t = Word(i);
        ok_ = t != nullptr && ok_;
        return t == nullptr || *t == "NULL" ? nullptr : t->c_str();
    }
    // ok() also demands that every word from first on was read. For example, with first 2 and the
    // words set X 1 2, reading only U32(0) leaves used_ at 1, and 2 + 1 != 4 makes ok() false.
    bool ok() const { return ok_ && first_ + used_ == w_.size(); }

private:
    // used_ grows even when the position is past the end, so asking for a missing word is counted
    // too.
    const std::string *Word(size_t i) {
        used_ = std::max(used_, i + 1);
        return first_ + i < w_.size() ? &w_[first_ + i] : nullptr;
    }
    const Words &w_;
    size_t first_;
    size_t used_ = 0;
    bool ok_ = true;
};

// An entry of the set and get tables. For setters, keyed chooses whose signs and dirty counters
// CmdSet answers: the record in the first argument, or else the owner's.
struct Accessor {
    const char *name;
    bool keyed;       // the first argument is the key id
    // The length of sig is the exact argument count, and 't' accepts any word.
    const char *sig;  // its arguments: k key id, u number, t text
    std::function<uint32_t(Args &, Answer &)> call;
};

// The words match the accessor's arguments (checked before it is called, so
// a bad script never half-calls an accessor).
bool ArgsFit(const Accessor &acc, const Words &w, size_t first) {
    // For example, "set Region 5 1 2" against "kuu" has 2 + 3 = 5 words, with 5 as a key and 1 and
    // 2 as 32-bit numbers, so it fits. "set Region 5 1" has 4 words and is refused.
    const std::string sig = acc.sig;
    if (w.size() != first + sig.size()) return false;
    for (size_t i = 0; i < sig.size(); ++i) {
        uint64_t k;
        uint32_t u;
        const std::string &word = w[first + i];
        if ((sig[i] == 'k' && !ParseU64(word, &k)) || (sig[i] == 'u' && !ParseU32(word, &u))) return false;
    }
    return true;
}

// A lambda that captures nothing. expr uses x for the Args, and its value is the answer's rc.
#define MECF_TOOL_CALL(expr) [](Args &x, Answer &) -> uint32_t { return (expr); }

// Built once, on first use. FindAccessor searches it by exact name, and the 200_ entries call the
// ParamSet200 functions.
const std::vector<Accessor> &Setters() {
    static const std::vector<Accessor> t = {
        {"Cid", false, "kt", MECF_TOOL_CALL(Mecf_ParamSet_Cid(x.Key(0), x.Text(1)))},
        {"Symbol", false, "t", MECF_TOOL_CALL(Mecf_ParamSet_Symbol(x.Text(0)))},
        {"RegistFlag", false, "u", MECF_TOOL_CALL(Mecf_ParamSet_RegistFlag(x.U32(0)))},
        {"CompanyId", false, "t", MECF_TOOL_CALL(Mecf_ParamSet_CompanyId(x.Text(0)))},
        {"CompanyKey", false, "t", MECF_TOOL_CALL(Mecf_ParamSet_CompanyKey(x.Text(0)))},
        {"AppId", false, "t", MECF_TOOL_CALL(Mecf_ParamSet_AppId(x.Text(0)))},
        {"SDKVersion", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_SDKVersion(x.Key(0), x.Text(1)))},
        {"User", false, "tt", MECF_TOOL_CALL(Mecf_ParamSet_User(x.Text(0), x.Text(1)))},
        {"PeerUser", true, "ktt", MECF_TOOL_CALL(Mecf_ParamSet_PeerUser(x.Key(0), x.Text(1), x.Text(2)))},
        {"AuthChangeFlag", false, "u", MECF_TOOL_CALL(Mecf_ParamSet_AuthChangeFlag(x.U32(0)))},
        {"OsType", true, "ku", MECF_TOOL_CALL(Mecf_ParamSet_OsType(x.Key(0), x.U32(1)))},
        {"200_OsType", true, "ku", MECF_TOOL_CALL(Mecf_ParamSet200_OsType(x.Key(0), x.U32(1)))},
        {"Region", true, "kuu", MECF_TOOL_CALL(Mecf_ParamSet_Region(x.Key(0), x.U32(1), x.U32(2)))},
        {"CloudAddr", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_CloudAddr(x.Key(0), x.Text(1)))},
        {"AuthAddr", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_AuthAddr(x.Key(0), x.Text(1)))},
        {"CommAddr", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_CommAddr(x.Key(0), x.Text(1)))},
        {"InfoAddr", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_InfoAddr(x.Key(0), x.Text(1)))},
        {"UserAddr", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_UserAddr(x.Key(0), x.Text(1)))},
        {"PushAddr", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_PushAddr(x.Key(0), x.Text(1)))},
        {"CamCount", false, "u", MECF_TOOL_CALL(Mecf_ParamSet_CamCount(x.U32(0)))},
        {"200_CamCount", true, "ku", MECF_TOOL_CALL(Mecf_ParamSet200_CamCount(x.Key(0), x.U32(1)))},
        {"CamName", true, "kut", MECF_TOOL_CALL(Mecf_ParamSet_CamName(x.Key(0), x.U32(1), x.Text(2)))},
        {"200_CamName", true, "kut", MECF_TOOL_CALL(Mecf_ParamSet200_CamName(x.Key(0), x.U32(1), x.Text(2)))},
        {"CamStreamCount", false, "uu", MECF_TOOL_CALL(Mecf_ParamSet_CamStreamCount(x.U32(0), x.U32(1)))},
        {"200_CamStreamCount", true, "kuu", MECF_TOOL_CALL(Mecf_ParamSet200_CamStreamCount(x.Key(0), x.U32(1), x.U32(2)))},
        {"CamDefinition", false, "uu", MECF_TOOL_CALL(Mecf_ParamSet_CamDefinition(x.U32(0), x.U32(1)))},
        {"CamProperty", false, "uuuuuu",
         MECF_TOOL_CALL(Mecf_ParamSet_CamProperty(x.U32(0), x.U32(1), x.U32(2), x.U32(3), x.U32(4), x.U32(5)))},
        {"CamPtzMove", false, "uu", MECF_TOOL_CALL(Mecf_ParamSet_CamPtzMove(x.U32(0), x.U32(1)))},
        {"CamTorchMode", false, "uu", MECF_TOOL_CALL(Mecf_ParamSet_CamTorchMode(x.U32(0), x.U32(1)))},
        {"CamRotateMode", false, "uu", MECF_TOOL_CALL(Mecf_ParamSet_CamRotateMode(x.U32(0), x.U32(1)))},
        {"CamStreamType", false, "uu", MECF_TOOL_CALL(Mecf_ParamSet_CamStreamType(x.U32(0), x.U32(1)))},
        {"CamYUV420Mode", false, "uu", MECF_TOOL_CALL(Mecf_ParamSet_CamYUV420Mode(x.U32(0), x.U32(1)))},
        {"MicCount", false, "u", MECF_TOOL_CALL(Mecf_ParamSet_MicCount(x.U32(0)))},
        {"StorageMode", false, "u", MECF_TOOL_CALL(Mecf_ParamSet_StorageMode(x.U32(0)))},
        {"WLANMode", false, "u", MECF_TOOL_CALL(Mecf_ParamSet_WLANMode(x.U32(0)))},
        {"OsVersion", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_OsVersion(x.Key(0), x.Text(1)))},
        {"AppVersion", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_AppVersion(x.Key(0), x.Text(1)))},
        {"DevName", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_DevName(x.Key(0), x.Text(1)))},
        {"200_DevName", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet200_DevName(x.Key(0), x.Text(1)))},
        {"BindMid", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_BindMid(x.Key(0), x.Text(1)))},
        {"DeviceId", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_DeviceId(x.Key(0), x.Text(1)))},
        {"Language", true, "ku", MECF_TOOL_CALL(Mecf_ParamSet_Language(x.Key(0), x.U32(1)))},
        {"CountryId", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_CountryId(x.Key(0), x.Text(1)))},
        {"AreaId", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_AreaId(x.Key(0), x.Text(1)))},
        {"RegionId", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_RegionId(x.Key(0), x.Text(1)))},
        {"CityId", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_CityId(x.Key(0), x.Text(1)))},
        {"CountyId", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_CountyId(x.Key(0), x.Text(1)))},
        {"ISPId", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_ISPId(x.Key(0), x.Text(1)))},
        {"DeviceIP", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_DeviceIP(x.Key(0), x.Text(1)))},
        {"ServiceCloudFlag", true, "ku", MECF_TOOL_CALL(Mecf_ParamSet_ServiceCloudFlag(x.Key(0), x.U32(1)))},
        {"ServicePushFlag", true, "ku", MECF_TOOL_CALL(Mecf_ParamSet_ServicePushFlag(x.Key(0), x.U32(1)))},
        {"200_ServicePushFlag", true, "ku",
         MECF_TOOL_CALL(Mecf_ParamSet200_ServicePushFlag(x.Key(0), x.U32(1)))},
        {"ServicePushToken", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_ServicePushToken(x.Key(0), x.Text(1)))},
        {"ServiceEmailFlag", true, "ku", MECF_TOOL_CALL(Mecf_ParamSet_ServiceEmailFlag(x.Key(0), x.U32(1)))},
        {"200_ServiceEmailFlag", true, "ku",
         MECF_TOOL_CALL(Mecf_ParamSet200_ServiceEmailFlag(x.Key(0), x.U32(1)))},
        {"ServiceEmailAddr", true, "kt", MECF_TOOL_CALL(Mecf_ParamSet_ServiceEmailAddr(x.Key(0), x.Text(1)))},
        {"200_ServiceEmailAddr", true, "kt",
         MECF_TOOL_CALL(Mecf_ParamSet200_ServiceEmailAddr(x.Key(0), x.Text(1)))},
        {"ServiceMessageFlag", true, "ku", MECF_TOOL_CALL(Mecf_ParamSet_ServiceMessageFlag(x.Key(0), x.U32(1)))},
        {"ServiceMessageMobile", true, "kt",
         MECF_TOOL_CALL(Mecf_ParamSet_ServiceMessageMobile(x.Key(0), x.Text(1)))},
    };
    return t;
}

// Getter answers: one number, several, or a text (null when NULL).
uint32_t GetNums(Answer &a, uint32_t rc, std::initializer_list<uint32_t> v) {
    if (rc != COS_OK) return rc;
    if (v.size() == 1) {
        a.Num("value", *v.begin());
    } else {
        ITRD_JSON *arr = iTrd_Json_CreateArray();
        for (uint32_t n : v) iTrd_Json_AddItemToArray(arr, NumItem(n));
        a.Item("values", arr);
    }
    return rc;
}

// A null text is answered as JSON null with COS_ERR, so "until" never matches it.
uint32_t GetText(Answer &a, const char *t) {
    a.Item("text", t != nullptr ? StrItem(t) : iTrd_Json_CreateNull());
    return t != nullptr ? COS_OK : COS_ERR;
}

// v is declared inside the lambda so that call_with_v can pass &v. The getter runs before x.ok()
// is consulted.
#define MECF_TOOL_GET_NUM(call_with_v)                          \
    [](Args &x, Answer &a) -> uint32_t {                         \
        uint32_t v = 0;                                          \
        uint32_t rc = (call_with_v);                             \
        return x.ok() ? GetNums(a, rc, {v}) : kUsage;            \
    }
#define MECF_TOOL_GET_TEXT(expr) \
    [](Args &x, Answer &a) -> uint32_t { const char *t = (expr); return x.ok() ? GetText(a, t) : kUsage; }

// Same lookup as Setters. Key ids come first where "k" appears in the signature.
const std::vector<Accessor> &Getters() {
    static const std::vector<Accessor> t = {
        {"Cid", false, "",
         [](Args &x, Answer &a) -> uint32_t {
             // The own key id in Mecf_KeyIdText's form. It is answered without any error case from
             // the getter.
             a.Str("value", Mecf_KeyIdText(Mecf_ParamGet_Cid()));
             return x.ok() ? COS_OK : kUsage;
         }},
        {"CPass", false, "", MECF_TOOL_GET_TEXT(Mecf_ParamGet_CPass())},
        {"Symbol", false, "", MECF_TOOL_GET_TEXT(Mecf_ParamGet_Symbol())},
        {"RegistFlag", false, "", MECF_TOOL_GET_NUM(Mecf_ParamGet_RegistFlag(&v))},
        {"CompanyId", false, "", MECF_TOOL_GET_TEXT(Mecf_ParamGet_CompanyId())},
        {"CompanyKey", false, "", MECF_TOOL_GET_TEXT(Mecf_ParamGet_CompanyKey())},
        {"AppId", false, "", MECF_TOOL_GET_TEXT(Mecf_ParamGet_AppId())},
        {"SDKVersion", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_SDKVersion(x.Key(0)))},
        {"User", true, "k",
         [](Args &x, Answer &a) -> uint32_t {
             const char *u = nullptr;
             const char *p = nullptr;
             // The user and the password come back through two pointers. Only the user is
             // answered.
             const uint32_t rc = Mecf_ParamGet_User(x.Key(0), &u, &p);
             if (!x.ok()) return kUsage;
             if (rc == COS_OK) a.Str("user", u);  // the password is not shown
             return rc;
         }},
        {"AuthChangeFlag", false, "", MECF_TOOL_GET_NUM(Mecf_ParamGet_AuthChangeFlag(&v))},
        {"OsType", true, "k", MECF_TOOL_GET_NUM(Mecf_ParamGet_OsType(x.Key(0), &v))},
        {"Region", true, "k",
         [](Args &x, Answer &a) -> uint32_t {
             uint32_t r1 = 0, r2 = 0;
             const uint32_t rc = Mecf_ParamGet_Region(x.Key(0), &r1, &r2);
             return x.ok() ? GetNums(a, rc, {r1, r2}) : kUsage;
         }},
        {"SDKType", true, "k", MECF_TOOL_GET_NUM(Mecf_ParamGet_SDKType(x.Key(0), &v))},
        {"CloudAddr", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_CloudAddr(x.Key(0)))},
        {"AuthAddr", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_AuthAddr(x.Key(0)))},
        {"CommAddr", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_CommAddr(x.Key(0)))},
        {"InfoAddr", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_InfoAddr(x.Key(0)))},
        {"UserAddr", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_UserAddr(x.Key(0)))},
        {"PushAddr", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_PushAddr(x.Key(0)))},
        {"Sign", true, "ku",
         [](Args &x, Answer &a) -> uint32_t {
             // The zeroed 16-byte buffer answers "" if the getter writes nothing.
             char sign[16] = "";
             const uint64_t k = x.Key(0);
             const uint32_t rc = Mecf_ParamGet_Sign(k, x.U32(1), sign);
             if (!x.ok()) return kUsage;
             if (rc == COS_OK) a.Str("text", sign);
             return rc;
         }},
        {"CamCount", true, "k", MECF_TOOL_GET_NUM(Mecf_ParamGet_CamCount(x.Key(0), &v))},
        {"CamName", true, "ku",
         [](Args &x, Answer &a) -> uint32_t {
             const uint64_t k = x.Key(0);
             const char *t = Mecf_ParamGet_CamName(k, x.U32(1));
             return x.ok() ? GetText(a, t) : kUsage;
         }},
        {"CamStreamCount", true, "ku", MECF_TOOL_GET_NUM(Mecf_ParamGet_CamStreamCount(x.Key(0), x.U32(1), &v))},
        {"CamDefinition", true, "ku", MECF_TOOL_GET_NUM(Mecf_ParamGet_CamDefinition(x.Key(0), x.U32(1), &v))},
        {"CamProperty", true, "ku",
         [](Args &x, Answer &a) -> uint32_t {
             uint32_t m[5] = {};
             const uint64_t k = x.Key(0);
             // Five outputs, answered as "values" in order.
             const uint32_t rc = Mecf_ParamGet_CamProperty(k, x.U32(1), &m[0], &m[1], &m[2], &m[3], &m[4]);
             return x.ok() ? GetNums(a, rc, {m[0], m[1], m[2], m[3], m[4]}) : kUsage;
         }},
        {"MicCount", true, "k", MECF_TOOL_GET_NUM(Mecf_ParamGet_MicCount(x.Key(0), &v))},
        {"StorageMode", true, "k", MECF_TOOL_GET_NUM(Mecf_ParamGet_StorageMode(x.Key(0), &v))},
        {"BStorage", false, "",
         [](Args &x, Answer &a) -> uint32_t {
             // A plain value with no error case.
             a.Num("value", Mecf_ParamBStorage());
             return x.ok() ? COS_OK : kUsage;
         }},
        {"WLANMode", true, "k", MECF_TOOL_GET_NUM(Mecf_ParamGet_WLANMode(x.Key(0), &v))},
        {"OsVersion", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_OsVersion(x.Key(0)))},
        {"AppVersion", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_AppVersion(x.Key(0)))},
        {"DevName", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_DevName(x.Key(0)))},
        {"BindMid", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_BindMid(x.Key(0)))},
        {"DeviceId", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_DeviceId(x.Key(0)))},
        {"Language", true, "k", MECF_TOOL_GET_NUM(Mecf_ParamGet_Language(x.Key(0), &v))},
        {"CountryId", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_CountryId(x.Key(0)))},
        {"AreaId", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_AreaId(x.Key(0)))},
        {"RegionId", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_RegionId(x.Key(0)))},
        {"CityId", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_CityId(x.Key(0)))},
        {"CountyId", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_CountyId(x.Key(0)))},
        {"ISPId", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_ISPId(x.Key(0)))},
        {"DeviceIP", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_DeviceIP(x.Key(0)))},
        {"ServiceCloudFlag", true, "k", MECF_TOOL_GET_NUM(Mecf_ParamGet_ServiceCloudFlag(x.Key(0), &v))},
        {"ServiceCloudSupport", true, "k", MECF_TOOL_GET_NUM(Mecf_ParamGet_ServiceCloudSupport(x.Key(0), &v))},
        {"ServiceCloudViewSupport", true, "k",
         MECF_TOOL_GET_NUM(Mecf_ParamGet_ServiceCloudViewSupport(x.Key(0), &v))},
        {"ServicePushFlag", true, "k", MECF_TOOL_GET_NUM(Mecf_ParamGet_ServicePushFlag(x.Key(0), &v))},
        {"ServicePushToken", true, "k",
         [](Args &x, Answer &a) -> uint32_t {
             // A null token is answered as text null with COS_ERR; otherwise only its length goes
             // out.
             const char *t = Mecf_ParamGet_ServicePushToken(x.Key(0));
             if (!x.ok()) return kUsage;
             if (t == nullptr) return GetText(a, t);
             a.Num("len", static_cast<double>(strlen(t)));  // the token itself is not shown
             return COS_OK;
         }},
        {"ServicePushSupport", true, "k", MECF_TOOL_GET_NUM(Mecf_ParamGet_ServicePushSupport(x.Key(0), &v))},
        {"ServiceEmailFlag", true, "k", MECF_TOOL_GET_NUM(Mecf_ParamGet_ServiceEmailFlag(x.Key(0), &v))},
        {"ServiceEmailAddr", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_ServiceEmailAddr(x.Key(0)))},
        {"ServiceEmailSupport", true, "k", MECF_TOOL_GET_NUM(Mecf_ParamGet_ServiceEmailSupport(x.Key(0), &v))},
        {"ServiceMessageFlag", true, "k", MECF_TOOL_GET_NUM(Mecf_ParamGet_ServiceMessageFlag(x.Key(0), &v))},
        {"ServiceMessageMobile", true, "k", MECF_TOOL_GET_TEXT(Mecf_ParamGet_ServiceMessageMobile(x.Key(0)))},
        {"ServiceMessageSupport", true, "k",
         MECF_TOOL_GET_NUM(Mecf_ParamGet_ServiceMessageSupport(x.Key(0), &v))},
    };
    return t;
}

// "CFG_OP" lines logged while a set runs, without their head.
std::mutex g_cfgLogMu;
// Filled by CfgLogOutput from whichever thread logs, and emptied by TakeCfgLog.
std::vector<std::string> g_cfgLog;

// Keeps only lines containing CFG_OP, from that word on, with trailing CR and LF removed. For
// example, "[m] CFG_OP set Cid\r\n" is kept as "CFG_OP set Cid". uiLen is not used; the line is
// read up to its NUL.
void CfgLogOutput(const char *pucLine, uint32_t /*uiLen*/) {
    std::string line(pucLine);
    const size_t at = line.find("CFG_OP");
    if (at == std::string::npos) return;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    std::lock_guard<std::mutex> lock(g_cfgLogMu);
    g_cfgLog.push_back(line.substr(at));
}

// Returns a new array and clears the log. The caller either attaches the array to an answer or
// deletes it.
ITRD_JSON *TakeCfgLog() {
    std::lock_guard<std::mutex> lock(g_cfgLogMu);
    ITRD_JSON *arr = iTrd_Json_CreateArray();
    for (const std::string &l : g_cfgLog) iTrd_Json_AddItemToArray(arr, StrItem(l));
    g_cfgLog.clear();
    return arr;
}

// Drains the recorder through TakeCalls, so these calls also stay in the backlog for "calls". Each
// one becomes one text, fn(arg1,arg2); a call to F with args 1 and x reads F(1,x).
ITRD_JSON *CallsItem() {
    ITRD_JSON *calls = iTrd_Json_CreateArray();
    for (const stru_MECF_CALL &c : TakeCalls()) {
        std::string s = c.fn + "(";
        for (size_t i = 0; i < c.args.size(); ++i) s += (i ? "," : "") + c.args[i];
        iTrd_Json_AddItemToArray(calls, StrItem(s + ")"));
    }
    return calls;
}

// Exact, case-sensitive match; the first entry with the name wins.
const Accessor *FindAccessor(const std::vector<Accessor> &table, const std::string &name) {
    for (const Accessor &acc : table) {
        if (name == acc.name) return &acc;
    }
    return nullptr;
}

// Order matters. Earlier calls and log lines are moved aside first, so the answer shows only what
// this set caused. Then the words are checked, the setter runs, and the answer gets the log, the
// calls and the record's state. A key id that does not parse or has no record leaves out "signs"
// and "dirty", while rc stays the setter's.
uint32_t CmdSet(const Words &w, Answer &a) {
    const Accessor *acc = w.size() >= 2 ? FindAccessor(Setters(), w[1]) : nullptr;
    if (acc == nullptr) return kUsage;
    std::string key = "-1";
    // Only keyed setters pick their record from the words; the others show the owner's.
    if (acc->keyed && w.size() >= 3) key = w[2];
    TakeCalls();  // calls before this command: kept for "calls", not answered here
    iTrd_Json_Delete(TakeCfgLog());  // lines logged before this command
    // A refused line still drops the earlier log lines, while the earlier calls stay in the
    // backlog.
    if (!ArgsFit(*acc, w, 2)) return kUsage;
    Args x(w, 2);
    const uint32_t rc = acc->call(x, a);
    a.Item("log", TakeCfgLog());
    a.Item("calls", CallsItem());
    // Read after the setter returned, under the store's mutex.
    WithRecord(key, [&](stru_MECF_KEYID_INF *p) {
        const uint32_t signs[] = {p->stCertificate.sign,   p->stAbility.cam_sign,  p->stAbility.mic_sign,
                                  p->stAbility.storage_sign, p->stAbility.wlan_sign, p->stDevInf.sign,
                                  p->stService.sign};
        a.Item("signs", NumArray(signs, std::size(signs)));
        a.Item("dirty", NumArray(p->auiDirty, EN_MECF_FILE_NUM));
    });
    return rc;
}

uint32_t CmdGet(const Words &w, Answer &a) {
    const Accessor *acc = w.size() >= 2 ? FindAccessor(Getters(), w[1]) : nullptr;
    // An unknown name or unfitting words are refused before the lock is taken.
    if (acc == nullptr || !ArgsFit(*acc, w, 2)) return kUsage;
    Args x(w, 2);
    // Text getters hand out pointers into the records: the answer copies
    // them under the store's (recursive) lock, so a peer's change meanwhile
    // cannot tear them.
    Mecf_Lock();
    const uint32_t rc = acc->call(x, a);
    Mecf_UnLock();
    return rc;
}

// ---- block texts ----

using BuildFn = std::function<uint32_t(stru_MECF_KEYID_INF *, uint64_t, uint32_t, uint32_t, uint32_t, char *)>;

// Each lambda fits one builder to the common form: record, key id, SIGN, MASK, buffer size and
// buffer. Arguments a builder has no use for are unnamed, so SIGN matters only where s is passed,
// and MASK only where m is passed.
const std::vector<std::pair<std::string, BuildFn>> &Builders() {
    using P = stru_MECF_KEYID_INF *;
    static const std::vector<std::pair<std::string, BuildFn>> table = {
        {"cert", [](P p, uint64_t k, uint32_t s, uint32_t, uint32_t n, char *b) { return Mecf_Build_Certificate(p, k, s, n, b); }},
        {"certpush", [](P p, uint64_t k, uint32_t, uint32_t, uint32_t n, char *b) { return Mecf_Build_CertificatePush(p, k, n, b); }},
        {"abicam", [](P p, uint64_t k, uint32_t s, uint32_t, uint32_t n, char *b) { return Mecf_Build_AbiCam(p, k, s, n, b); }},
        {"abimic", [](P p, uint64_t k, uint32_t s, uint32_t, uint32_t n, char *b) { return Mecf_Build_AbiMic(p, k, s, n, b); }},
        {"abistorage", [](P p, uint64_t k, uint32_t s, uint32_t, uint32_t n, char *b) { return Mecf_Build_AbiStorage(p, k, s, n, b); }},
        {"abiwlan", [](P p, uint64_t k, uint32_t s, uint32_t, uint32_t n, char *b) { return Mecf_Build_AbiWLAN(p, k, s, n, b); }},
        {"abicamcmd", [](P p, uint64_t k, uint32_t, uint32_t, uint32_t n, char *b) { return Mecf_Build_AbiCamCmdBuf(p, k, n, b); }},
        {"ability", [](P p, uint64_t k, uint32_t s, uint32_t, uint32_t n, char *b) { return Mecf_Build_Ability(p, k, s, n, b); }},
        {"engstatus", [](P p, uint64_t k, uint32_t, uint32_t, uint32_t n, char *b) { return Mecf_Build_EngStatus(p, k, n, b); }},
        {"service", [](P p, uint64_t k, uint32_t s, uint32_t m, uint32_t n, char *b) { return Mecf_Build_Service(p, k, s, m, n, b); }},
        {"servicecid", [](P p, uint64_t k, uint32_t s, uint32_t m, uint32_t n, char *b) { return Mecf_Build_ServiceWithCid(p, k, s, m, n, b); }},
        {"srvcloud", [](P p, uint64_t k, uint32_t, uint32_t, uint32_t n, char *b) { return Mecf_Build_ServiceCloud(p, k, n, b); }},
        {"srvcloudview", [](P p, uint64_t k, uint32_t, uint32_t, uint32_t n, char *b) { return Mecf_Build_ServiceCloudView(p, k, n, b); }},
        {"srvpush", [](P p, uint64_t k, uint32_t, uint32_t, uint32_t n, char *b) { return Mecf_Build_ServicePush(p, k, n, b); }},
        {"srvemail", [](P p, uint64_t k, uint32_t, uint32_t, uint32_t n, char *b) { return Mecf_Build_ServiceEmail(p, k, n, b); }},
        {"srvmessage", [](P p, uint64_t k, uint32_t, uint32_t, uint32_t n, char *b) { return Mecf_Build_ServiceMessage(p, k, n, b); }},
        {"srvsupport", [](P p, uint64_t k, uint32_t, uint32_t, uint32_t n, char *b) { return Mecf_Build_SrvSupport(p, k, n, b); }},
        {"engpush", [](P p, uint64_t k, uint32_t s, uint32_t, uint32_t n, char *b) { return Mecf_BuildEngPush(p, k, s, n, b); }},
        {"devinf", [](P p, uint64_t k, uint32_t s, uint32_t m, uint32_t n, char *b) { return Mecf_Build_DeviceInfo(p, k, s, m, n, b); }},
        {"devinfcid", [](P p, uint64_t k, uint32_t s, uint32_t m, uint32_t n, char *b) { return Mecf_Build_DeviceInfoWithCid(p, k, s, m, n, b); }},
        {"devinfcmd", [](P p, uint64_t k, uint32_t s, uint32_t m, uint32_t n, char *b) { return Mecf_Build_DeviceInfoWithCmdSet(p, k, s, m, n, b); }},
        {"tsinf", [](P p, uint64_t k, uint32_t, uint32_t, uint32_t n, char *b) { return Mecf_Build_TsInf(p, k, n, b); }},
        {"assist", [](P p, uint64_t k, uint32_t, uint32_t, uint32_t n, char *b) { return Mecf_Build_AssistInf(p, k, n, b); }},
        {"bussupport", [](P p, uint64_t k, uint32_t, uint32_t, uint32_t n, char *b) { return Mecf_Build_BusSupport(p, k, n, b); }},
        {"pushbussupport", [](P, uint64_t k, uint32_t, uint32_t, uint32_t n, char *b) { return Mecf_Build_PushBusSupport(k, n, b); }},
        {"attention", [](P, uint64_t, uint32_t, uint32_t, uint32_t n, char *b) { return Mecf_Build_Attention(n, b); }},
    };
    return table;
}

uint32_t CmdBuild(const Words &w, Answer &a) {
    uint64_t k;
    // SIGN defaults to 0, and MASK to every service content bit.
    uint32_t sign = 0, mask = EN_MECF_SRV_CONTENT_ALL;
    if (w.size() < 3 || w.size() > 5 || !ParseU64(w[2], &k) || (w.size() >= 4 && !ParseU32(w[3], &sign)) ||
        (w.size() == 5 && !ParseU32(w[4], &mask))) {
        return kUsage;
    }
    for (const auto &[name, fn] : Builders()) {
        if (name != w[1]) continue;
        // Held before the mutex: the builders that look the record up hold it too.
        const MecfRecordHold p(k);
        MecfLockGuard lock;
        // The service forms need the record; the others look it up themselves.
        stru_MECF_KEYID_INF *given = name.rfind("service", 0) == 0 ? p.get() : nullptr;
        // The first call, with size 0 and no buffer, asks only for the length.
        const uint32_t len = fn(given, k, sign, mask, 0, nullptr);
        std::vector<char> buf(static_cast<size_t>(len) + 8, '\0');
        // The second call fills a buffer 8 bytes larger than that length. For example, a reported
        // length of 120 gives a 128-byte zeroed buffer, and the fill must return 120 again.
        const uint32_t again = fn(given, k, sign, mask, static_cast<uint32_t>(buf.size()), buf.data());
        a.Num("len", len);
        a.Str("text", len != 0 ? buf.data() : "");
        // COS_ERR when the fill's length differs from the first call's. An unknown name answers
        // kUsage.
        return again == len ? COS_OK : COS_ERR;
    }
    return kUsage;
}

// The whole file is read in binary mode, so bytes pass unchanged. A missing or unreadable file
// answers kUsage.
uint32_t CmdParse(const Words &w, Answer &) {
    uint64_t k;
    if (w.size() != 4 || !ParseU64(w[2], &k)) return kUsage;
    std::ifstream in(w[3], std::ios::binary);
    if (!in) return kUsage;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string &name = w[1];
    // "attention" does not use the key id and needs no record.
    if (name == "attention") return Mecf_Parse_AttentionBuf(text.c_str());
    if (name == "support") {
        // Support notices are made with the mutex released: not held here.
        const MecfRecordHold p(k);
        return p ? Mecf_Parse_Support(text.c_str(), p.get()) : COS_ERR_PARAM;
    }
    // The remaining names parse under the store's mutex into the record Mecf_MemKeyIdGet returns,
    // without a hold. A key id without a record answers COS_ERR_PARAM.
    MecfLockGuard lock;
    stru_MECF_KEYID_INF *p = Mecf_MemKeyIdGet(k);
    if (p == nullptr) return COS_ERR_PARAM;
    if (name == "devinf") return Mecf_Parse_DeviceInfoBuf(text.c_str(), p);
    if (name == "tsinf") return Mecf_Parse_TsInfBuf(text.c_str(), p);
    if (name == "assist") return Mecf_Parse_AssistInfBuf(text.c_str(), p);
    if (name == "cert") return Mecf_Parse_CertificateBuf(text.c_str(), p);
    if (name == "ability") return Mecf_Parse_AbilityBuf(text.c_str(), p);
    if (name == "service") return Mecf_Parse_ServiceBuf(text.c_str(), p);
    if (name == "engstatus") return Mecf_Parse_EngStatusBuf(text.c_str(), p);
    if (name == "busstatus") return Mecf_Parse_BusStatusBuf(text.c_str(), p);
    // srvsupport and engN take a parsed JSON tree, which is deleted here after the parse whatever
    // its result. Any other name answers kUsage, but only after the file was read and the record
    // looked up.
    ITRD_JSON *root = iTrd_Json_Parse(text.c_str());
    uint32_t rc = kUsage;
    if (name == "srvsupport") {
        rc = Mecf_Parse_SrvSupport(root, p);
    } else if (name.size() == 4 && name.rfind("eng", 0) == 0 && name[3] >= '0' && name[3] <= '9') {
        rc = Mecf_Parse_EngUnit(root, static_cast<uint32_t>(name[3] - '0'), p);
    }
    iTrd_Json_Delete(root);
    return rc;
}

uint32_t CmdEngNeed(const Words &w, Answer &) {
    uint32_t type, bits;
    // TYPE must be below MECF_ENG_STATUS_NUM, which bounds astEngStatus.
    if (w.size() != 4 || !ParseU32(w[2], &type) || !ParseU32(w[3], &bits) || type >= MECF_ENG_STATUS_NUM) {
        return kUsage;
    }
    return WithRecord(w[1], [&](stru_MECF_KEYID_INF *p) { p->astEngStatus[type].uiNeed = bits; });
}

// KIND is a number, passed as given, or a type name compared with each Mecf_QueryTypeName. A name
// that matches none leaves the sentinel EN_MECF_QUERY_TYPE_NUM and is refused.
uint32_t CmdQuery(const Words &w, Answer &) {
    uint64_t k;
    uint32_t kind = EN_MECF_QUERY_TYPE_NUM;
    if (w.size() != 3 || !ParseU64(w[1], &k)) return kUsage;
    if (!ParseU32(w[2], &kind)) {
        for (uint32_t i = 0; i < EN_MECF_QUERY_TYPE_NUM; ++i) {
            if (w[2] == Mecf_QueryTypeName(i)) kind = i;
        }
        if (kind == EN_MECF_QUERY_TYPE_NUM) return kUsage;
    }
    return Mecf_NtyQuery(k, kind);
}

// Fields shared by upload and business jobs. Returns o, so the call can be nested.
ITRD_JSON *CoreItem(ITRD_JSON *o, const stru_MECF_SYNC_CORE &c) {
    Put(o, "state", c.uiState);
    Put(o, "inflight", c.uiInFlight);
    Put(o, "lastcode", c.uiLastCode);
    Put(o, "backoff", c.uiBackoff);
    Put(o, "wait", c.uiWait);
    return o;
}

// The queries, uploads and business jobs are read under one lock. The peer commands are read under
// a second one, so in threaded runs the two parts may come from slightly different states.
uint32_t CmdJobs(const Words &w, Answer &a) {
    if (w.size() != 1) return kUsage;
    stru_MECF_MGR *m = Mecf_GetMgr();
    if (m == nullptr) return COS_ERR;
    ITRD_JSON *queries = iTrd_Json_CreateArray();
    ITRD_JSON *eng = iTrd_Json_CreateArray();
    ITRD_JSON *bus = iTrd_Json_CreateArray();
    {
        MecfLockGuard lock;
        Mecf_ListEach<stru_MECF_QUERY>(&m->stQueryList, [&](stru_MECF_QUERY *q) {
            ITRD_JSON *o = iTrd_Json_CreateObject();
            PutKey(o, "keyid", q->ullKeyId);
            Put(o, "tick", q->uiTick);
            Put(o, "backoff", q->uiBackoff);
            Put(o, "idle", q->uiIdlePasses);
            ITRD_JSON *items = iTrd_Json_CreateObject();
            for (const stru_MECF_QUERY_ITEM &it : q->astItem) {
                ITRD_JSON *i = iTrd_Json_CreateObject();
                Put(i, "state", it.uiState);
                Put(i, "lastcode", it.uiLastCode);
                // Each item is keyed by its kind's name.
                iTrd_Json_AddItemToObject(items, Mecf_QueryTypeName(it.uiKind), i);
            }
            iTrd_Json_AddItemToObject(o, "items", items);
            iTrd_Json_AddItemToArray(queries, o);
        });
        Mecf_ListEach<stru_MECF_SYNC_ENG>(&m->stSyncEngList, [&](stru_MECF_SYNC_ENG *j) {
            ITRD_JSON *o = iTrd_Json_CreateObject();
            PutKey(o, "keyid", j->ullKeyId);
            Put(o, "type", Mecf_CfgTypeName(j->uiType));
            Put(o, "content", j->uiContent);
            iTrd_Json_AddItemToArray(eng, CoreItem(o, j->stCore));
        });
        Mecf_ListEach<stru_MECF_SYNC_BUS>(&m->stSyncBusList, [&](stru_MECF_SYNC_BUS *j) {
            ITRD_JSON *o = iTrd_Json_CreateObject();
            PutKey(o, "keyid", j->ullKeyId);
            Put(o, "module", j->uiModuleId);
            iTrd_Json_AddItemToArray(bus, CoreItem(o, j->stCore));
        });
    }
    ITRD_JSON *cmds = iTrd_Json_CreateArray();
    {
        MecfLockGuard lock;
        Mecf_ListEach<stru_MECF_CMD>(&m->stCmdList, [&](stru_MECF_CMD *j) {
            ITRD_JSON *o = iTrd_Json_CreateObject();
            PutKey(o, "keyid", j->ullKeyId);
            Put(o, "method", Mecf_CmdMethodName(j->uiMethod));
            Put(o, "kind", Mecf_CfgKindName(j->uiKind));
            Put(o, "content", j->uiContent);
            Put(o, "msgid", j->uiMsgId);
            Put(o, "rt", j->uiRspType);
            Put(o, "state", j->uiState);
            Put(o, "tick", j->uiTick);
            Put(o, "interval", j->uiInterval);
            iTrd_Json_AddItemToArray(cmds, o);
        });
    }
    a.Item("queries", queries);
    a.Item("uploads", eng);
    a.Item("business", bus);
    a.Item("commands", cmds);
    return COS_OK;
}

uint32_t CmdPeer(const Words &w, Answer &) {
    // The one word must be CID=PORT, for example "peer 7=40001". The port must be from 1 to 65535.
    const size_t eq = w.size() == 2 ? w[1].find('=') : std::string::npos;
    uint64_t cid = 0;
    uint32_t port = 0;
    if (eq == std::string::npos || !ParseU64(w[1].substr(0, eq), &cid) || !ParseU32(w[1].substr(eq + 1), &port) ||
        port == 0 || port > UINT16_MAX) {
        return kUsage;
    }
    mecf_cfgchan::SetPeer(cid, static_cast<uint16_t>(port));
    return COS_OK;
}

uint32_t CmdAuth(const Words &w, Answer &) {
    uint64_t k = 0;
    uint32_t status = 0;
    if (w.size() != 3 || !ParseU64(w[1], &k) || !ParseU32(w[2], &status)) return kUsage;
    // The third argument is always 0.
    return Mecf_SetAuthStatus(k, status, 0);
}

uint32_t CmdHandShake(const Words &w, Answer &) {
    uint64_t k = 0;
    // The optional third word must be exactly cfg.
    if (w.size() < 2 || w.size() > 3 || !ParseU64(w[1], &k) || (w.size() == 3 && w[2] != "cfg")) return kUsage;
    return w.size() == 3 ? Mecf_Cmd_HandShakeCfg(k) : Mecf_Cmd_HandShake(k);
}

uint32_t CmdCmd(const Words &w, Answer &a) {
    if (w.size() < 2) return kUsage;
    const std::string &op = w[1];
    if (op == "init" && w.size() == 2) return Mecf_Cmd_Init();
    if (op == "destroy" && w.size() == 2) return Mecf_Cmd_Destroy();
    // Runs up to N command passes, 1 by default, and stops at the first rc other than COS_OK. The
    // manager is passed as Mecf_GetMgr returns it.
    if (op == "proc" && w.size() <= 3) {
        uint32_t n = 1;
        if (w.size() == 3 && !ParseU32(w[2], &n)) return kUsage;
        uint32_t rc = COS_OK;
        for (uint32_t i = 0; i < n && rc == COS_OK; ++i) rc = Mecf_CmdProc(Mecf_GetMgr());
        return rc;
    }
    // KEYID, then METHOD KIND CONTENT, then RT and MSG, which stay 0 when left out. With six words
    // both are 0.
    if (op == "add" && w.size() >= 6 && w.size() <= 8) {
        uint64_t k = 0;
        uint32_t v[5] = {0, 0, 0, 0, 0};
        if (!ParseU64(w[2], &k)) return kUsage;
        for (size_t i = 3; i < w.size(); ++i) {
            if (!ParseU32(w[i], &v[i - 3])) return kUsage;
        }
        return Mecf_CmdAdd(k, v[0], v[1], v[2], v[3], v[4]);
    }
    if ((op == "recv" || op == "send") && w.size() == 4) {
        uint64_t cid = 0;
        if (!ParseU64(w[2], &cid)) return kUsage;
        if (op == "send") return Mecf_Cmd_Send(cid, w[3].c_str());
        // The word's bytes go in without a NUL, with the length as int32. rc is COS_OK, since no
        // result comes back.
        Mecf_Cmd_Recv(cid, reinterpret_cast<const unsigned char *>(w[3].data()), static_cast<int32_t>(w[3].size()),
                      nullptr);
        return COS_OK;
    }
    // CID, then PID UT RT MSG as four numbers.
    if (op == "setover" && w.size() == 7) {
        uint64_t cid = 0;
        uint32_t v[4] = {};
        if (!ParseU64(w[2], &cid)) return kUsage;
        for (size_t i = 3; i < 7; ++i) {
            if (!ParseU32(w[i], &v[i - 3])) return kUsage;
        }
        return Mecf_CmdPushSetOver(cid, v[0], v[1], v[2], v[3]);
    }
    a.Str("error", "unknown cmd operation");
    return kUsage;
}

// Declared ahead because it searches Commands(), whose table lists it in turn.
uint32_t CmdUntil(const Words &w, Answer &a);

// Maps command names to handlers. Some handlers serve several names and tell them apart by w[0];
// for example, flush, flushnow and freespace all use CmdFlush.
const std::vector<std::pair<std::string, Handler>> &Commands() {
    static const std::vector<std::pair<std::string, Handler>> table = {
        {"init", CmdInit},     {"destroy", CmdDestroy},   {"restart", CmdRestart}, {"sleep", CmdSleep},
        {"cid", CmdCid},       {"sync", CmdSync},         {"update", CmdUpdate}, {"srvchanged", CmdSrvChanged},
        {"busstatus", CmdBusStatus}, {"engstatus", CmdEngStatus}, {"pushdevinf", CmdPushDevInf},
        {"setonline", CmdSetOnline}, {"msgid", CmdCounter}, {"supportgen", CmdCounter}, {"reg", CmdReg},
        {"support", CmdSupport}, {"srvsupport", CmdSrvSupport}, {"ready", CmdReady},
        {"savebus", CmdSaveBus}, {"loadbus", CmdLoadBus},
        {"delbus", CmdDelBus}, {"set", CmdSet},           {"get", CmdGet},       {"clock", CmdClock},
        {"step", CmdStep},
        {"add", CmdAdd},       {"rmv", CmdRmv},           {"find", CmdFind},     {"regist", CmdRegist},
        {"online", CmdOnline}, {"version", CmdVersion},   {"attention", CmdAttention},
        {"refresh", CmdRefresh}, {"dump", CmdDump},       {"calls", CmdCalls},
        {"build", CmdBuild},   {"parse", CmdParse},       {"engneed", CmdEngNeed},
        {"query", CmdQuery},   {"jobs", CmdJobs},
        {"until", CmdUntil},
        {"peer", CmdPeer},     {"auth", CmdAuth},         {"handshake", CmdHandShake}, {"cmd", CmdCmd},
        {"flush", CmdFlush},   {"flushnow", CmdFlush},    {"freespace", CmdFlush},
    };
    return table;
}

// Runs the inner command again and again until it answers COS_OK with a "text" equal to TEXT. For
// example, "until 2000 abc get DevName 5" polls the device name for up to 2 s and answers "waited"
// in milliseconds. On timeout it answers the last text with COS_ERR.
uint32_t CmdUntil(const Words &w, Answer &a) {
    // Poll period of a wait.
    constexpr auto kPoll = std::chrono::milliseconds(50);
    uint32_t ms = 0;
    // An "until" nested as the inner command is refused, so waits never nest.
    if (w.size() < 4 || !ParseU32(w[1], &ms) || w[3] == "until") return kUsage;
    const Words inner(w.begin() + 3, w.end());
    Handler fn;
    for (const auto &[name, h] : Commands()) {
        if (name == inner[0]) fn = h;
    }
    if (!fn) return kUsage;
    const auto start = std::chrono::steady_clock::now();
    for (;;) {
        // A fresh answer on each pass. It is never printed; only its "text" is read.
        Answer in(inner[0]);
        const uint32_t rc = fn(inner, in);
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                                  start).count();
        if (rc == COS_OK && in.Text("text") == w[2]) {
            a.Num("waited", static_cast<double>(waited));
            return COS_OK;
        }
        // Checked after each try, so at least one try always runs; MS 0 means exactly one try.
        if (waited >= ms) {
            a.Str("text", in.Text("text"));
            return COS_ERR;
        }
        // Real sleep, so the tool clock does not move while waiting.
        std::this_thread::sleep_for(kPoll);
    }
}

// One command line answered under that name; false for "quit". A hosted
// run refuses the commands that start or end the OS layer or the store.
bool RunLine(const std::string &line, const std::string *answerName, bool hosted) {
    // Commands that start or end the OS layer or the store.
    static const char *const kLifeCycle[] = {"init", "destroy", "restart"};
    const Words w = Split(line);
    // Blank and comment-only lines answer nothing.
    if (w.empty()) return true;
    if (w[0] == "quit") return false;
    // With answerName, the answer's "cmd" is that name, and the command word moves into "op".
    Answer a(answerName != nullptr ? *answerName : w[0]);
    if (answerName != nullptr) a.Str("op", w[0]);
    uint32_t rc = kUsage;
    // Refusal is decided before the lookup, so a lifecycle command in a hosted run never reaches
    // its handler.
    const bool refused =
        hosted && std::any_of(std::begin(kLifeCycle), std::end(kLifeCycle), [&](const char *n) { return w[0] == n; });
    const Handler *fn = nullptr;
    for (const auto &[name, h] : Commands()) {
        if (name == w[0]) fn = &h;
    }
    if (refused) {
        a.Str("error", "not in a hosted run");
    } else if (fn == nullptr) {
        a.Str("error", "unknown command");
    } else {
        rc = (*fn)(w, a);
    }
    // Every non-empty line except quit prints exactly one answer. A refused or unknown line prints
    // one too, with rc kUsage.
    a.Print(rc);
    return true;
}

void Run(std::istream &in) {
    std::string line;
    // Stops at end of input or at quit.
    while (std::getline(in, line) && RunLine(line, nullptr, false)) {
    }
}

}  // namespace

void MecfTool_RunHosted(const std::string &line, const std::string &answerName) {
    // quit's false is ignored here; it only prints nothing. The host keeps the store's lifecycle.
    RunLine(line, &answerName, true);
}

int MecfTool_Main(int argc, char **argv) {
    // Options are read in a fixed order: --threaded must come before --cfgchan PORT.
    int arg = 1;
    if (arg < argc && strcmp(argv[arg], "--threaded") == 0) {
        g_threaded = true;
        ++arg;
    }
    if (arg + 1 < argc && strcmp(argv[arg], "--cfgchan") == 0) {
        g_cfgChan = true;
        // atoi gives 0 for a non-number, which asks for a free port.
        g_cfgPort = static_cast<uint16_t>(atoi(argv[arg + 1]));
        arg += 2;
    }
    // At most one script; without one, commands come from standard input.
    if (argc - arg > 1) {
        fprintf(stderr, "usage: %s [--threaded] [--cfgchan PORT] [SCRIPT]\n", argv[0]);
        return 2;
    }
    // Recording is on before any store call, so every double's call is kept.
    Mecf_RecorderEnable(true);
    if (!g_threaded) {
        // The tool's clock goes in before the OS start, whose loader fills
        // only empty slots.
        Cos_GetTimeFuns().pfunTime.store(&ToolTime);
        g_toolThread = std::this_thread::get_id();
        // exchange installs ToolSleep and keeps the previous slot for the other threads.
        g_realSleep = Cos_GetThreadFuns().pfunSleep.exchange(&ToolSleep);
    }
    if (arg < argc) {
        std::ifstream in(argv[arg]);
        if (!in) {
            fprintf(stderr, "cannot open %s\n", argv[arg]);
            return 2;
        }
        Run(in);
    } else {
        Run(std::cin);
    }
    // Teardown runs in a fixed order: channel, commands, store, then the OS layer. It also runs
    // when no init was ever given.
    mecf_cfgchan::Stop();
    Mecf_Cmd_Destroy();
    Mecf_Destroy();
    Cos_SysDeInit();
    return 0;
}
