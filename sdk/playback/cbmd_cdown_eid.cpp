// Cloud event information and file tokens: the file list of an event (from
// its ".inf" cache file or the event-details query) and the access texts
// of one stored file (the file-URL query), as tasks the cloud playback and
// the data download poll.
//
// Owns: two tables of task records (32 event-information, 128 file-token
// slots); a record made for a slot stays for reuse until the tables are
// freed, so a task pointer always points into the pool. Entries and texts
// of a task are malloc'd and freed with it, unless the user took them.
//
// Threads and locks: tasks are made and freed by their users' threads; the
// HTTP callbacks run on "HttpClientThread". One module mutex guards the
// tables, the user ids and a task's fields while it waits (state 1): the
// callbacks hold it from finding their task by user id to their last write,
// and freeing takes it, so a callback never runs on a freed or reused task
// (a stale id finds a slot whose id moved on and does nothing). No HTTP call
// is made with the mutex held (the client may be inside a callback waiting
// for it). The state is atomic: once it leaves 1 the task's entries and
// texts are its user's, read without the lock.
#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cbmd_cdown.h"
#include "cbmd_cdown_int.h"
#include "fuzz/cbmd_cdown_meta_fuzz.h"
#include "cos_file.h"
#include "cos_log.h"
#include "cos_platform.h"
#include "cos_sys.h"
#include "cos_types.h"
#include "itrd_json.h"
#include "mecf.h"
#include "tras_addr.h"
#include "tras_http.h"

// The four count bytes are written and read low byte first explicitly, but the entries are copied
// as raw memory. A build on another byte order stops here instead of producing caches that only
// one byte order can read.
static_assert(std::endian::native == std::endian::little, "the cache entries are written as they lie in memory");

namespace {

constexpr const char *kLog = "CBMD_CDOWN_PLAY_EID";
constexpr const char *kLogMgr = "CBMD_CDOWN_PLAY_MANAGE";
// Longest event id accepted by Cbmd_CDown_GetEidInfo, in characters.
constexpr uint32_t kEidMax = 63;
// Bounds both a parsed file_list and the count header of a cache file, so one task never allocates
// more than this many entries.
constexpr uint32_t kMaxFiles = 4096;  // entries of one reply or cache file

std::mutex g_mu;
// A slot stays null until first used. A record made for it is kept for reuse until
// Cbmd_CDown_EidInfFreeAll deletes it.
std::array<stru_CBMD_EID_INF *, CBMD_EID_TASK_NUM> g_eid{};
std::array<stru_CBMD_FILE_TOKEN *, CBMD_FILE_TOKEN_TASK_NUM> g_tok{};

// The user id travels as the callback's user pointer by value, not as an address. IdOf takes back
// the low 32 bits.
void *UserOf(uint32_t id) { return reinterpret_cast<void *>(static_cast<uintptr_t>(id)); }
uint32_t IdOf(void *pv) { return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(pv)); }

// Frees each entry's two texts and then the array; a null array does nothing. The entries come
// from calloc, so texts that were never set are null, and freeing them does nothing.
void FreeEntries(stru_CBMD_EID_FILE *files, uint32_t num) {
    if (files == nullptr) return;
    for (uint32_t i = 0; i < num; ++i) {
        std::free(files[i].pucHeaders);
        std::free(files[i].pucHost);
    }
    std::free(files);
}

// ---------------------------------------------------------------- slots

template <typename T, size_t N>
T *AllocSlot(std::array<T *, N> &table) {
    // Slots are scanned in order. An empty slot gets a zeroed record whose id is its index. A free
    // record is reused only while its id still maps to its slot. Each handout adds N to the id, so
    // the id stays in its slot but never repeats there: with N 32, slot 3 hands out 35, then 67,
    // and a late callback for 35 then finds id 67 and does nothing. The function returns null when
    // every slot is busy or allocation fails.
    std::lock_guard<std::mutex> lock(g_mu);
    for (size_t i = 0; i < N; ++i) {
        T *t = table[i];
        if (t == nullptr) {
            t = new (std::nothrow) T();  // zeroed
            if (t == nullptr) return nullptr;
            t->uiUserId = static_cast<uint32_t>(i);
            table[i] = t;
        } else if (t->ucEidState.load() != EN_CBMD_EID_STATE_FREE || t->uiUserId % N != i) {
            continue;
        }
        t->uiUserId += static_cast<uint32_t>(N);
        t->uiRecvLen = 0;
        t->uiHttpHandle = 0;
        t->llidPeerCid = 0;
        // The state becomes SENT under the lock before the task is returned, so callbacks can find
        // it as soon as its request is posted.
        t->ucEidState.store(EN_CBMD_EID_STATE_SENT);
        return t;
    }
    return nullptr;
}

template <typename T, size_t N>
bool InTable(const std::array<T *, N> &table, const T *t) {
    // The pointer is checked against the table entries, so only records of this pool are accepted.
    return t != nullptr && std::find(table.begin(), table.end(), t) != table.end();
}

// The caller holds g_mu. The task of a user id while it waits, else NULL.
template <typename T, size_t N>
T *FindLocked(const std::array<T *, N> &table, uint32_t id, bool comma) {
    // The slot comes from id % N. The task is returned only if its id matches exactly and it is
    // still waiting. Once it is ready, failed or freed, its callbacks find nothing. comma only
    // selects the log format.
    T *t = table[id % N];
    if (t == nullptr) {
        COS_LOG_ERR(kLogMgr, "uiUserId[%u] can't find", id);
        return nullptr;
    }
    if (t->uiUserId != id || t->ucEidState.load() != EN_CBMD_EID_STATE_SENT) {
        COS_LOG_ERR(kLogMgr, comma ? "uiUserId[%u,%u], task[%p] status[%d] can't find"
                                   : "uiUserId[%u %u], task[%p] status[%d] can't find",
                    id, t->uiUserId, static_cast<void *>(t), static_cast<int>(t->ucEidState.load()));
        return nullptr;
    }
    return t;
}

// Frees what a task owns and the slot; returns the HTTP handle to cancel
// (0 none). The caller holds g_mu.
uint32_t FreeEidLocked(stru_CBMD_EID_INF *t) {
    // A handle is returned only while the task waits, since only then can its request still be
    // running. The caller cancels it after unlocking, and the record stays in its slot for reuse.
    const uint32_t handle = t->ucEidState.load() == EN_CBMD_EID_STATE_SENT ? t->uiHttpHandle : 0;
    COS_LOG_INFO(kLog, "task[%p],uiUserId[%u] free", static_cast<void *>(t), t->uiUserId);
    FreeEntries(t->pstFiles, t->uiFileNum);
    t->pstFiles = nullptr;
    t->uiFileNum = 0;
    t->ucEidState.store(EN_CBMD_EID_STATE_FREE);
    return handle;
}

uint32_t FreeTokLocked(stru_CBMD_FILE_TOKEN *t) {
    // Only the two texts are freed; a token whose texts were taken already holds nulls here.
    const uint32_t handle = t->ucEidState.load() == EN_CBMD_EID_STATE_SENT ? t->uiHttpHandle : 0;
    COS_LOG_INFO(kLog, "task[%p],uiUserId[%u] free", static_cast<void *>(t), t->uiUserId);
    std::free(t->pucHeaders);
    std::free(t->pucHost);
    t->pucHeaders = t->pucHost = nullptr;
    t->ucEidState.store(EN_CBMD_EID_STATE_FREE);
    return handle;
}

// ------------------------------------------------------------- helpers

std::string InfPath(const char *cache, uint64_t cid, const char *eid) {
    // Gives <cache>/cloud_vb/<cid in decimal>/data_vb/<eid>.inf. Both of its callers pass event
    // ids that have passed Cbmd_CDown_IsSafeName.
    return std::string(cache) + "/cloud_vb/" + std::to_string(cid) + "/data_vb/" + eid + ".inf";
}

// Byte ranges of a stored file: never negative, never inverted.
bool PositionsOk(const stru_CBMD_EID_FILE &f) {
    // An end position of 0 in a reply has already been replaced by the index range before this
    // check is made.
    return f.iIndexPos >= 0 && f.iIndexSize >= 0 && f.iStartPosition >= 0 && f.iEndPosition >= f.iStartPosition;
}

// Consumes o: the tree is deleted after printing, and an empty string is returned if printing
// fails.
std::string JsonText(ITRD_JSON *o) {
    char *t = iTrd_Json_Print(o);
    std::string s = t != nullptr ? t : "";
    iTrd_Json_Free(t);
    iTrd_Json_Delete(o);
    return s;
}

// Returns a malloc'd copy, or null if allocation fails; s must not be null.
char *Dup(const char *s) {
    const size_t n = std::strlen(s);
    auto *d = static_cast<char *>(std::malloc(n + 1));
    if (d != nullptr) std::memcpy(d, s, n + 1);
    return d;
}

// Peer configuration of a query: cloud URL, service type, hash, server.
struct Query {
    // Holds one query's settings. The destructor zeroes aucHash so the hash does not linger in the
    // caller's frame after the query.
    std::string url;
    uint32_t uiService = 0;
    char aucHash[CBMD_CDOWN_HASH_LEN] = {};
    char aucServer[CBMD_CDOWN_HOST_LEN] = {};
    uint16_t usPort = 80;
    ~Query() { std::memset(aucHash, 0, sizeof(aucHash)); }
};

// 0 ready; 1 no cloud URL or service type; 2 no hash or server address.
uint32_t GetConfig(uint64_t cid, Query *q) {
    // Two failure levels let Cbmd_CDown_GetEidInfo still serve a cached event when only the hash
    // or the server address is missing (2), but not when the URL or the service type is missing
    // (1).
    const char *url = Cbmd_CDown_GetCloudUrl(cid);
    if (url == nullptr || Mecf_GetServiceTypeByKey(cid, &q->uiService) != COS_OK) {
        COS_LOG_ERR(kLog, "get config %p", static_cast<const void *>(url));
        return 1;
    }
    q->url = url;
    if (Cbmd_CDown_GetHash(cid, q->aucHash) != COS_OK ||
        Cbmd_CDown_GetServerAddr(cid, q->aucServer, &q->usPort) != COS_OK) {
        return 2;
    }
    return 0;
}

// ------------------------------------------------------- event details

// Parses the reply into entries: the count (>0), 0 no files, -1 unusable,
// -2 the service answered 102.
int32_t DecEidRecv(const char *text, uint32_t uiTick, stru_CBMD_EID_FILE **ppFiles, int32_t *piEidStatus) {
    // On success the caller owns the array and its texts. piEidStatus is written even when the
    // file list turns out empty.
    ITRD_JSON *root = iTrd_Json_Parse(text);
    if (root == nullptr) {
        COS_LOG_ERR(kLogMgr, "parse err");
        return -1;
    }
    struct Guard {
        ITRD_JSON *j;
        ~Guard() { iTrd_Json_Delete(j); }
    } guard{root};
    int32_t status = -1;
    if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(root, "status"), &status) != COS_OK || status != 0) {
        COS_LOG_ERR(kLogMgr, "status err");
        // A missing status leaves -1, which maps to -1 like any other nonzero status except 102.
        return status == 102 ? -2 : -1;
    }
    if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(root, "eid_status"), piEidStatus) != COS_OK) {
        COS_LOG_ERR(kLogMgr, "eid_status err");
        return -1;
    }
    ITRD_JSON *list = iTrd_Json_GetObjectItem(root, "file_list");
    if (list == nullptr) {
        COS_LOG_ERR(kLogMgr, "failed to get file_list");
        return 0;
    }
    const uint32_t num = iTrd_Json_GetArraySize(list);
    if (num == 0) return 0;
    if (num > kMaxFiles) {
        COS_LOG_ERR(kLogMgr, "file_list of %u entries", num);
        return -1;
    }
    // calloc leaves every text pointer null, so FreeEntries can release an array that was only
    // partly filled.
    auto *files = static_cast<stru_CBMD_EID_FILE *>(std::calloc(num, sizeof(stru_CBMD_EID_FILE)));
    if (files == nullptr) {
        COS_LOG_ERR(kLogMgr, "malooc fail");
        return -1;
    }
    // Reply keys in the order they are checked, and where each goes.
    struct IntKey {
        // ext false reads the key from the entry itself, true from its "extension" object; field
        // is the member that receives the value.
        const char *name;
        bool ext;
        int32_t stru_CBMD_EID_FILE::*field;
    };
    static constexpr IntKey kInts[] = {
        {"index", false, &stru_CBMD_EID_FILE::iIndex},
        {"start_position", false, &stru_CBMD_EID_FILE::iStartPosition},
        {"end_position", false, &stru_CBMD_EID_FILE::iEndPosition},
        {"store_type", false, &stru_CBMD_EID_FILE::iStoreType},
        {"indexpos", true, &stru_CBMD_EID_FILE::iIndexPos},
        {"indexsize", true, &stru_CBMD_EID_FILE::iIndexSize},
        {"starttime", true, &stru_CBMD_EID_FILE::iStartTime},
        {"startstamp", true, &stru_CBMD_EID_FILE::iStartStamp},
        {"endtime", true, &stru_CBMD_EID_FILE::iEndTime},
        {"endstamp", true, &stru_CBMD_EID_FILE::iEndStamp},
        {"audio_type", true, &stru_CBMD_EID_FILE::iAudioType},
        {"channel", true, &stru_CBMD_EID_FILE::iChannel},
        {"audio_depth", true, &stru_CBMD_EID_FILE::iAudioDepth},
        {"sample_rate", true, &stru_CBMD_EID_FILE::iSampleRate},
        {"video_type", true, &stru_CBMD_EID_FILE::iVideoType},
        {"video_width", true, &stru_CBMD_EID_FILE::iVideoWidth},
        {"video_height", true, &stru_CBMD_EID_FILE::iVideoHeight},
    };
    bool ok = true;
    // The loop stops at the first bad entry, and then the whole reply fails, not only that entry.
    for (uint32_t i = 0; i < num && ok; ++i) {
        stru_CBMD_EID_FILE &f = files[i];
        f.uiRecvTick = uiTick;
        ITRD_JSON *e = iTrd_Json_GetArrayItem(list, static_cast<int32_t>(i));
        ITRD_JSON *ext = iTrd_Json_GetObjectItem(e, "extension");
        ITRD_JSON *url = iTrd_Json_GetObjectItem(e, "url");
        const char *headers = nullptr;
        const char *host = nullptr;
        const char *name = nullptr;
        const char *fid = nullptr;
        // The chain tests each required item in turn; the first one missing is logged and ok stays
        // false.
        ok = false;
        if (e == nullptr) {
            COS_LOG_ERR(kLogMgr, "failed to get file");
        } else if (ext == nullptr) {
            COS_LOG_ERR(kLogMgr, "failed to get extension");
        } else if (url == nullptr) {
            COS_LOG_ERR(kLogMgr, "failed to get url");
        } else if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(url, "headers"), &headers) != COS_OK) {
            COS_LOG_ERR(kLogMgr, "failed to get headers");
        } else if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(url, "Host"), &host) != COS_OK) {
            COS_LOG_ERR(kLogMgr, "failed to get Host");
        } else if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(url, "name"), &name) != COS_OK ||
                   std::strlen(name) >= CBMD_EID_NAME_LEN) {
            COS_LOG_ERR(kLogMgr, "failed to get name");
        } else if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(e, "fid"), &fid) != COS_OK ||
                   Cbmd_CDown_IsSafeName(fid) == 0) {
            // The file id later names cache files: only the safe grammar.
            COS_LOG_ERR(kLogMgr, "failed to get fid");
        } else {
            ok = true;
        }
        for (const IntKey &k : kInts) {
            if (!ok) break;
            if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(k.ext ? ext : e, k.name), &(f.*k.field)) != COS_OK) {
                COS_LOG_ERR(kLogMgr, "failed to get %s", k.name);
                ok = false;
            }
        }
        if (!ok) break;
        // An end position of 0 is derived from the index range: indexpos 1000 and indexsize 500
        // give 1500. The sum is taken in 64 bits, and a sum above INT32_MAX becomes -1, which
        // PositionsOk then rejects.
        if (f.iEndPosition == 0) {
            const int64_t end = static_cast<int64_t>(f.iIndexPos) + f.iIndexSize;
            f.iEndPosition = end > INT32_MAX ? -1 : static_cast<int32_t>(end);
        }
        if (!PositionsOk(f)) {
            COS_LOG_ERR(kLogMgr, "bad position %d %d %d %d", f.iStartPosition, f.iEndPosition, f.iIndexPos,
                        f.iIndexSize);
            ok = false;
            break;
        }
        std::snprintf(f.aucFid, sizeof(f.aucFid), "%s", fid);
        std::snprintf(f.aucName, sizeof(f.aucName), "%s", name);
        // Heap copies are needed because the JSON tree, and the strings it holds, is deleted when
        // this function returns.
        f.pucHeaders = Dup(headers);
        f.pucHost = Dup(host);
        if (f.pucHeaders == nullptr || f.pucHost == nullptr) {
            COS_LOG_ERR(kLogMgr, "malooc fail");
            ok = false;
        }
    }
    if (!ok) {
        // All num entries are passed, since entries never reached still hold null texts from
        // calloc.
        FreeEntries(files, num);
        return -1;
    }
    *ppFiles = files;
    return static_cast<int32_t>(num);
}

void EidInfSave(const stru_CBMD_EID_INF *t) {
    // Without a cache path nothing is saved. Directory creation results are ignored, and a failed
    // save is only logged, so the task becomes READY either way.
    const char *cache = Cos_GetCachePath();
    if (cache == nullptr || cache[0] == '\0') return;
    const std::string base = std::string(cache) + "/cloud_vb";
    const std::string peer = base + "/" + std::to_string(t->llidPeerCid);
    for (const std::string &d : {base, peer, peer + "/data_vb"}) Cos_DirMake(d.c_str(), EN_COS_FILE_PERM_USR);
    const std::string path = InfPath(cache, t->llidPeerCid, t->aucEid);
    Cbmd_CDown_AutoDel(EN_CBMD_CDOWN_NOTE_LIST, path.c_str());
    // Layout is a 4-byte count followed by each entry's first CBMD_EID_FILE_SAVE_LEN bytes. Three
    // entries give 4 + 3 × CBMD_EID_FILE_SAVE_LEN bytes, the exact size the loader demands.
    std::vector<uint8_t> out(4 + static_cast<size_t>(t->uiFileNum) * CBMD_EID_FILE_SAVE_LEN);
    const uint32_t n = t->uiFileNum;
    for (int i = 0; i < 4; ++i) out[i] = static_cast<uint8_t>(n >> (8 * i));
    for (uint32_t i = 0; i < n; ++i) {
        std::memcpy(out.data() + 4 + static_cast<size_t>(i) * CBMD_EID_FILE_SAVE_LEN, &t->pstFiles[i],
                    CBMD_EID_FILE_SAVE_LEN);
    }
    // Whole or not at all: a later load never meets half a file.
    if (Cos_FileSave(path.c_str(), out.data(), static_cast<uint32_t>(out.size())) != COS_OK) {
        COS_LOG_ERR(kLogMgr, "task[%p] save aucEid[%s] fail", static_cast<const void *>(t), t->aucEid);
        return;
    }
    COS_LOG_INFO(kLogMgr, "task[%p] save aucEid[%s]", static_cast<const void *>(t), t->aucEid);
}

// The HTTP callbacks of both task kinds (under the module mutex, the task
// found by id): reply bytes gathered in the task's buffer, a reply that
// does not fit failing the task.
template <typename Task>
void AppendRecv(Task *t, const uint8_t *pucData, uint32_t uiLen) {
    // One byte is kept free for the terminator EndRecv writes. The sum is taken in 64 bits so a
    // huge uiLen cannot wrap past the check. An overflowing reply sets FAIL, after which
    // FindLocked rejects every later callback of the request, its finish included.
    if (static_cast<uint64_t>(t->uiRecvLen) + uiLen <= sizeof(t->aucRecvBuf) - 1) {
        std::memcpy(t->aucRecvBuf + t->uiRecvLen, pucData, uiLen);
        t->uiRecvLen += uiLen;
        return;
    }
    COS_LOG_INFO(kLogMgr, "task[%p], uiRecvLen[%u], uiLen[%u]", static_cast<void *>(t), t->uiRecvLen, uiLen);
    t->ucEidState.store(EN_CBMD_EID_STATE_FAIL);
}

// The whole reply decrypted and terminated. It holds the files' access
// header lines: only its length is logged.
template <typename Task>
void EndRecv(Task *t) {
    // Decrypts in place over the received bytes only. AppendRecv kept uiRecvLen at most one below
    // the buffer size, so the terminator always fits.
    Tras_Http_DecrBuffer(t->aucRecvBuf, t->uiRecvLen);
    t->aucRecvBuf[t->uiRecvLen] = '\0';
    COS_LOG_INFO(kLogMgr, "task[%p], recv %u bytes", static_cast<void *>(t), t->uiRecvLen);
}

// A time-out makes the peer's cloud address be asked again.
template <typename Task>
void FailRecv(Task *t, uint32_t uiStatus) {
    if (uiStatus >= EN_TRAS_HTTP_TIMEOUT && uiStatus <= EN_TRAS_HTTP_CONNECT_TIMEOUT) {
        Tras_SetGetCloudServAddr(t->llidPeerCid);
    }
    // FAIL is the state the task's user polls for.
    t->ucEidState.store(EN_CBMD_EID_STATE_FAIL);
    COS_LOG_INFO(kLogMgr, "task[%p], fail", static_cast<void *>(t));
}

void EidInfOnRecv(const uint8_t *pucData, uint32_t uiLen, void *pvUser) {
    std::lock_guard<std::mutex> lock(g_mu);
    stru_CBMD_EID_INF *t = FindLocked(g_eid, IdOf(pvUser), false);
    if (t != nullptr) AppendRecv(t, pucData, uiLen);
}

// Parses under the lock and maps the outcome to SVC102, FAIL, NOFILE or READY. The files are
// attached and, when eid_status is nonzero, saved before READY is stored. READY is stored last
// because the user reads the files without the lock once the state leaves SENT.
void EidInfFinished(void *pvUser) {
    std::lock_guard<std::mutex> lock(g_mu);
    stru_CBMD_EID_INF *t = FindLocked(g_eid, IdOf(pvUser), false);
    if (t == nullptr) return;
    EndRecv(t);
    stru_CBMD_EID_FILE *files = nullptr;
    int32_t eidStatus = 0;
    const int32_t n = DecEidRecv(reinterpret_cast<const char *>(t->aucRecvBuf), Cos_GetTickCount(), &files, &eidStatus);
    if (n == -2) {
        t->ucEidState.store(EN_CBMD_EID_STATE_SVC102);
    } else if (n < 0) {
        t->ucEidState.store(EN_CBMD_EID_STATE_FAIL);
    } else if (n == 0) {
        t->ucEidState.store(EN_CBMD_EID_STATE_NOFILE);
    } else {
        t->pstFiles = files;
        t->uiFileNum = static_cast<uint32_t>(n);
        if (eidStatus != 0) EidInfSave(t);
        t->ucEidState.store(EN_CBMD_EID_STATE_READY);
    }
}

void EidInfFailed(void *pvUser, uint32_t uiStatus) {
    std::lock_guard<std::mutex> lock(g_mu);
    stru_CBMD_EID_INF *t = FindLocked(g_eid, IdOf(pvUser), false);
    if (t != nullptr) FailRecv(t, uiStatus);
}

// ------------------------------------------------------------ file token

int32_t DecFileRecv(stru_CBMD_FILE_TOKEN *t) {
    // Only the first item of url_list is used. On success the task owns two malloc'd texts; on
    // failure both are null.
    ITRD_JSON *root = iTrd_Json_Parse(reinterpret_cast<const char *>(t->aucRecvBuf));
    ITRD_JSON *list = iTrd_Json_GetObjectItem(root, "url_list");
    ITRD_JSON *url = iTrd_Json_GetObjectItem(iTrd_Json_GetArrayItem(list, 0), "url");
    const char *headers = nullptr;
    const char *host = nullptr;
    int32_t ret = -1;
    if (root == nullptr) {
        COS_LOG_ERR(kLogMgr, "parse err");
    } else if (list == nullptr) {
        COS_LOG_ERR(kLogMgr, "failed to get url_list");
    } else if (url == nullptr) {
        COS_LOG_ERR(kLogMgr, "failed to get url");
    } else if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(url, "headers"), &headers) != COS_OK) {
        COS_LOG_ERR(kLogMgr, "failed to get headers");
    } else if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(url, "Host"), &host) != COS_OK) {
        COS_LOG_ERR(kLogMgr, "failed to get Host");
    } else {
        t->pucHeaders = Dup(headers);
        t->pucHost = Dup(host);
        if (t->pucHeaders != nullptr && t->pucHost != nullptr) {
            ret = 0;
        } else {
            // A half-done pair of copies is undone, so a failed token holds no texts.
            std::free(t->pucHeaders);
            std::free(t->pucHost);
            t->pucHeaders = t->pucHost = nullptr;
        }
    }
    iTrd_Json_Delete(root);
    return ret;
}

void FileTokOnRecv(const uint8_t *pucData, uint32_t uiLen, void *pvUser) {
    std::lock_guard<std::mutex> lock(g_mu);
    stru_CBMD_FILE_TOKEN *t = FindLocked(g_tok, IdOf(pvUser), true);
    if (t != nullptr) AppendRecv(t, pucData, uiLen);
}

void FileTokFinished(void *pvUser) {
    std::lock_guard<std::mutex> lock(g_mu);
    stru_CBMD_FILE_TOKEN *t = FindLocked(g_tok, IdOf(pvUser), true);
    if (t == nullptr) return;
    EndRecv(t);
    // Any reply that fails to decode leaves the token FAIL, with no texts.
    t->ucEidState.store(DecFileRecv(t) == 0 ? EN_CBMD_EID_STATE_READY : EN_CBMD_EID_STATE_FAIL);
}

void FileTokFailed(void *pvUser, uint32_t uiStatus) {
    std::lock_guard<std::mutex> lock(g_mu);
    stru_CBMD_FILE_TOKEN *t = FindLocked(g_tok, IdOf(pvUser), true);
    if (t != nullptr) FailRecv(t, uiStatus);
}

void FreeEid(stru_CBMD_EID_INF *t) {
    uint32_t handle = 0;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        handle = FreeEidLocked(t);
    }
    // The cancel runs after unlocking, because the HTTP client may be inside a callback waiting
    // for g_mu. The handle was captured under the lock, since the slot may be reused right after.
    if (handle != 0) Tras_Httpclient_CancelAsyncRequest(handle);
}

void FreeTok(stru_CBMD_FILE_TOKEN *t) {
    uint32_t handle = 0;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        handle = FreeTokLocked(t);
    }
    if (handle != 0) Tras_Httpclient_CancelAsyncRequest(handle);
}

}  // namespace

// Reads the .inf file of the task's peer and event into a new array owned by the task. Any read or
// check failure removes the file, so the next call queries the service instead.
uint32_t Cbmd_CDown_LoadEidInfoFromeCache(stru_CBMD_EID_INF *pstTask) {
    COS_CHECK_PTR(kLog, pstTask);
    const char *cache = Cos_GetCachePath();
    // The event id is checked again because it names the file and this entry point is public.
    if (cache == nullptr || cache[0] == '\0' || Cbmd_CDown_IsSafeName(pstTask->aucEid) == 0) return COS_ERR;
    const std::string path = InfPath(cache, pstTask->llidPeerCid, pstTask->aucEid);
    const char *name = path.c_str();
    if (Cos_FileIsExist(name) == 0) {
        COS_LOG_INFO(kLog, "aucFileName %s not have cache", name);
        return COS_ERR;
    }
    COS_FILE h = nullptr;
    // Opened without following links, so a link at the cache path is not read through.
    if (Cos_FileOpen(name, EN_COS_FILE_FLAG_RD | EN_COS_FILE_FLAG_BIN | EN_COS_FILE_FLAG_NOFOLLOW, &h) != COS_OK) {
        COS_LOG_INFO(kLog, "aucFileName %s open file", name);
        return COS_ERR;
    }
    uint32_t size = 0;
    uint8_t head[4] = {};
    uint32_t got = sizeof(head);
    uint32_t count = 0;
    // The size, the read and a full 4-byte header must all succeed before the count is used.
    bool ok = Cos_FileSize(h, &size) == COS_OK && Cos_FileRead(h, head, &got) == COS_OK && got == sizeof(head);
    if (ok) {
        // Bytes are read low first, matching the order EidInfSave writes them.
        count = static_cast<uint32_t>(head[0]) | static_cast<uint32_t>(head[1]) << 8 |
                static_cast<uint32_t>(head[2]) << 16 | static_cast<uint32_t>(head[3]) << 24;
        // The count must describe the file exactly, before anything is
        // allocated for it.
        ok = count != 0 && count <= kMaxFiles &&
             static_cast<uint64_t>(size) == 4 + static_cast<uint64_t>(count) * CBMD_EID_FILE_SAVE_LEN;
    }
    stru_CBMD_EID_FILE *files = nullptr;
    if (ok) {
        files = static_cast<stru_CBMD_EID_FILE *>(std::calloc(count, sizeof(stru_CBMD_EID_FILE)));
        if (files == nullptr) {
            COS_LOG_INFO(kLog, "malloc");
            Cos_FileClose(h);
            return COS_ERR;
        }
    }
    for (uint32_t i = 0; ok && i < count; ++i) {
        got = CBMD_EID_FILE_SAVE_LEN;
        ok = Cos_FileRead(h, &files[i], &got) == COS_OK && got == CBMD_EID_FILE_SAVE_LEN;
        if (ok) {
            // The last byte of each text is forced to a terminator, because the file's bytes may
            // hold none.
            files[i].aucFid[CBMD_EID_FID_LEN - 1] = '\0';
            files[i].aucName[CBMD_EID_NAME_LEN - 1] = '\0';
            // Each entry must have sane byte ranges and a safe file id, the same rules DecEidRecv
            // applies to a reply.
            ok = PositionsOk(files[i]) && Cbmd_CDown_IsSafeName(files[i].aucFid) != 0;
        }
    }
    Cos_FileClose(h);
    if (!ok) {
        COS_LOG_INFO(kLog, "aucFileName %s read file", name);
        std::free(files);
        Cos_FileRmv(name);
        return COS_ERR;
    }
    pstTask->pstFiles = files;
    pstTask->uiFileNum = count;
    return COS_OK;
}

namespace {

// Posts a query for a task; the body (it holds the hash) is wiped once
// sent. The task keeps the request's handle so freeing it can cancel.
template <typename Task, typename OnRecv, typename OnDone, typename OnFail>
uint32_t PostQuery(Task *t, const Query &q, const std::string &url, std::string body, OnRecv recv, OnDone done,
                   OnFail fail) {
    // The callbacks receive the task's user id, not its address, so a late callback is matched
    // through FindLocked. The body was taken by value, so wiping it touches only this copy.
    uint32_t handle = 0;
    const uint32_t ret = Tras_Httpclient_SendAsyncPostRequest(
        q.aucServer, q.usPort, url.c_str(), reinterpret_cast<const uint8_t *>(body.data()),
        static_cast<uint32_t>(body.size()), recv, done, fail, UserOf(t->uiUserId), &handle);
    // Wiped whether or not the send succeeded.
    std::fill(body.begin(), body.end(), '\0');
    if (ret != COS_OK) {
        COS_LOG_ERR(kLog, "send req aucServerIp %s, usPort %d, pstCbmdFileInfoCtxtNode->aucRequstUrl %s, aucSendPos %s",
                    q.aucServer, static_cast<int>(q.usPort), url.c_str(), "(hash ***)");
        return COS_ERR;
    }
    std::lock_guard<std::mutex> lock(g_mu);
    t->uiHttpHandle = handle;
    return COS_OK;
}

}  // namespace

// Returns a task that is already READY from the cache, or one waiting for the event-details query;
// null on any refusal. The cache is tried after config level 1 has been checked but before level
// 2, so a missing hash or server still lets a cached event be served.
stru_CBMD_EID_INF *Cbmd_CDown_GetEidInfo(const char *pucEid, const char *pucDay, uint32_t uiFileType,
                                         uint64_t llidPeerCid) {
    // The event id names the cache file.
    if (pucEid == nullptr || std::strlen(pucEid) > kEidMax || Cbmd_CDown_IsSafeName(pucEid) == 0) {
        COS_LOG_ERR(kLog, "eid %s refused", pucEid == nullptr ? "(null)" : "(not a file name)");
        return nullptr;
    }
    stru_CBMD_EID_INF *t = AllocSlot(g_eid);
    if (t == nullptr) {
        COS_LOG_ERR(kLog, "alloc");
        return nullptr;
    }
    Query q;
    const uint32_t cfg = GetConfig(llidPeerCid, &q);
    if (cfg == 1) {
        FreeEid(t);
        return nullptr;
    }
    std::snprintf(t->aucEid, sizeof(t->aucEid), "%s", pucEid);
    // A null day is stored as an empty string.
    std::snprintf(t->aucDay, sizeof(t->aucDay), "%s", pucDay != nullptr ? pucDay : "");
    t->uiFileType = uiFileType;
    t->llidPeerCid = llidPeerCid;
    if (Cbmd_CDown_LoadEidInfoFromeCache(t) == COS_OK) {
        t->ucEidState.store(EN_CBMD_EID_STATE_READY);
        return t;
    }
    if (cfg == 2) {
        COS_LOG_INFO(kLog, "get config");
        FreeEid(t);
        return nullptr;
    }
    const std::string url = q.url + "/query/v3/eventdetails";
    ITRD_JSON *o = iTrd_Json_CreateObject();
    iTrd_Json_AddItemToObject(o, "hash", iTrd_Json_CreateString(q.aucHash));
    iTrd_Json_AddItemToObject(o, "cid", iTrd_Json_CreateString(std::to_string(llidPeerCid).c_str()));
    iTrd_Json_AddItemToObject(o, "service", iTrd_Json_CreateNumber(q.uiService));
    iTrd_Json_AddItemToObject(o, "eid", iTrd_Json_CreateString(pucEid));
    const uint32_t uid = t->uiUserId;
    if (PostQuery(t, q, url, JsonText(o), EidInfOnRecv, EidInfFinished, EidInfFailed) != COS_OK) {
        FreeEid(t);
        return nullptr;
    }
    COS_LOG_INFO(kLog, "task[%p],uiUserId[%u],pucEid[%s], llidPeerCid[%llu], http %s,%s", static_cast<void *>(t), uid,
                 pucEid, static_cast<unsigned long long>(llidPeerCid), url.c_str(), "(hash ***)");
    return t;
}

// The file id must be non-empty and shorter than CBMD_EID_FID_LEN. Tokens have no cache, so any
// configuration failure fails the call. The body is a one-element array.
stru_CBMD_FILE_TOKEN *Cbmd_CDown_GetFileToken(const char *pucFid, uint64_t llidPeerCid) {
    if (pucFid == nullptr || pucFid[0] == '\0' || std::strlen(pucFid) >= CBMD_EID_FID_LEN) {
        COS_LOG_ERR(kLog, "fid refused");
        return nullptr;
    }
    stru_CBMD_FILE_TOKEN *t = AllocSlot(g_tok);
    if (t == nullptr) {
        COS_LOG_ERR(kLog, "malloc");
        return nullptr;
    }
    Query q;
    const uint32_t cfg = GetConfig(llidPeerCid, &q);
    if (cfg != 0) {
        if (cfg == 2) COS_LOG_INFO(kLog, "get config");
        FreeTok(t);
        return nullptr;
    }
    t->llidPeerCid = llidPeerCid;
    const std::string url = q.url + "/query/v3/fileurl";
    ITRD_JSON *arr = iTrd_Json_CreateArray();
    ITRD_JSON *o = iTrd_Json_CreateObject();
    iTrd_Json_AddItemToObject(o, "fid", iTrd_Json_CreateString(pucFid));
    iTrd_Json_AddItemToObject(o, "cid", iTrd_Json_CreateString(std::to_string(llidPeerCid).c_str()));
    iTrd_Json_AddItemToObject(o, "service", iTrd_Json_CreateNumber(q.uiService));
    iTrd_Json_AddItemToObject(o, "hash", iTrd_Json_CreateString(q.aucHash));
    iTrd_Json_AddItemToArray(arr, o);
    const uint32_t uid = t->uiUserId;
    if (PostQuery(t, q, url, JsonText(arr), FileTokOnRecv, FileTokFinished, FileTokFailed) != COS_OK) {
        FreeTok(t);
        return nullptr;
    }
    COS_LOG_INFO(kLog, "task[%p],uiUserId[%u], pucFileId[%s], llidPeerCid[%llu], http %s,%s", static_cast<void *>(t),
                 uid, pucFid, static_cast<unsigned long long>(llidPeerCid), url.c_str(), "(hash ***)");
    return t;
}

// A pointer that is not in the table is refused with COS_ERR_PARAM. A known task is freed and its
// waiting request, if any, is cancelled.
uint32_t Cbmd_CDown_EidInfoFree(stru_CBMD_EID_INF *pstTask) {
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (!InTable(g_eid, pstTask)) {
            COS_LOG_ERR(kLog, "task[%p] not a task", static_cast<void *>(pstTask));
            return COS_ERR_PARAM;
        }
    }
    FreeEid(pstTask);
    return COS_OK;
}

uint32_t Cbmd_CDown_FileTokenFree(stru_CBMD_FILE_TOKEN *pstTask) {
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (!InTable(g_tok, pstTask)) {
            COS_LOG_ERR(kLog, "task[%p] not a task", static_cast<void *>(pstTask));
            return COS_ERR_PARAM;
        }
    }
    FreeTok(pstTask);
    return COS_OK;
}

// Returns the task only while it waits for its reply; once it is ready, failed or freed, it
// returns null.
stru_CBMD_EID_INF *Cbmd_CDown_EidInfFind(uint32_t uiUserId) {
    std::lock_guard<std::mutex> lock(g_mu);
    return FindLocked(g_eid, uiUserId, false);
}

stru_CBMD_FILE_TOKEN *Cbmd_CDown_FileInfFind(uint32_t uiUserId) {
    std::lock_guard<std::mutex> lock(g_mu);
    return FindLocked(g_tok, uiUserId, true);
}

// Deletes every record and sets every slot back to null. Handles of tasks still waiting are
// collected under the lock and cancelled after unlocking, for the same reason as in FreeEid.
uint32_t Cbmd_CDown_EidInfFreeAll() {
    std::vector<uint32_t> handles;
    {
        std::lock_guard<std::mutex> lock(g_mu);
        for (stru_CBMD_EID_INF *&t : g_eid) {
            if (t == nullptr) continue;
            if (t->ucEidState.load() != EN_CBMD_EID_STATE_FREE) handles.push_back(FreeEidLocked(t));
            delete t;
            t = nullptr;
        }
        for (stru_CBMD_FILE_TOKEN *&t : g_tok) {
            if (t == nullptr) continue;
            if (t->ucEidState.load() != EN_CBMD_EID_STATE_FREE) handles.push_back(FreeTokLocked(t));
            delete t;
            t = nullptr;
        }
    }
    for (uint32_t h : handles) {
        if (h != 0) Tras_Httpclient_CancelAsyncRequest(h);
    }
    return COS_OK;
}

uint32_t Cbmd_CDown_EidInfTableInit() {
    std::lock_guard<std::mutex> lock(g_mu);
    // Empties both tables without deleting anything they point to.
    g_eid.fill(nullptr);
    g_tok.fill(nullptr);
    return COS_OK;
}

uint32_t Cbmd_CDown_EidFileTokenValid(const stru_CBMD_EID_FILE *pstFile, uint32_t uiNowTick) {
    if (pstFile == nullptr || pstFile->pucHeaders == nullptr || pstFile->pucHost == nullptr) return 0;
    // Returns 1 while both texts are present and no older than CBMD_CDOWN_TOKEN_AGE_MS. The
    // unsigned subtraction stays correct across tick wrap: a receive tick of 0xFFFFFF00 and a
    // current tick of 0x100 give an age of 0x200.
    return uiNowTick - pstFile->uiRecvTick <= CBMD_CDOWN_TOKEN_AGE_MS ? 1 : 0;
}

// Moves a ready token's texts into the file entry, freeing the entry's old ones and stamping
// uiNowTick, then frees the token. The token's texts are nulled, so FreeTok releases nothing more.
// An unknown or not-ready token gives COS_ERR and leaves both unchanged.
uint32_t Cbmd_CDown_EidFileTakeToken(stru_CBMD_EID_FILE *pstFile, stru_CBMD_FILE_TOKEN *pstTask, uint32_t uiNowTick) {
    COS_CHECK_PTR(kLog, pstFile);
    COS_CHECK_PTR(kLog, pstTask);
    {
        std::lock_guard<std::mutex> lock(g_mu);
        if (!InTable(g_tok, pstTask) || pstTask->ucEidState.load() != EN_CBMD_EID_STATE_READY) return COS_ERR;
        std::free(pstFile->pucHeaders);
        std::free(pstFile->pucHost);
        pstFile->pucHeaders = pstTask->pucHeaders;
        pstFile->pucHost = pstTask->pucHost;
        pstFile->uiRecvTick = uiNowTick;
        pstTask->pucHeaders = pstTask->pucHost = nullptr;
    }
    FreeTok(pstTask);
    return COS_OK;
}

// Feeds one byte string to the event-details parser, the file-token parser and the cache loader,
// the last through a file under peer 0 and event "fuzz". It returns the parser's count, -1 for
// null data with a nonzero size, or -3 when any accepted entry breaks the position or file-id
// rules, or when a loaded file's size disagrees with its count.
int32_t Cbmd_CDown_Eid_FuzzOne(const uint8_t *pucData, size_t size) {
    if (pucData == nullptr && size != 0) return -1;
    const std::string text(reinterpret_cast<const char *>(pucData), size);
    stru_CBMD_EID_FILE *files = nullptr;
    int32_t eidStatus = 0;
    const int32_t n = DecEidRecv(text.c_str(), 0, &files, &eidStatus);
    int32_t ret = n;
    for (int32_t i = 0; i < n; ++i) {
        if (!PositionsOk(files[i]) || Cbmd_CDown_IsSafeName(files[i].aucFid) == 0) ret = -3;
    }
    if (n > 0) FreeEntries(files, static_cast<uint32_t>(n));

    auto *tok = new stru_CBMD_FILE_TOKEN();
    // The input is clipped to CBMD_FILE_TOKEN_RECV_MAX, and the terminator goes in the byte after
    // it.
    tok->uiRecvLen = static_cast<uint32_t>(std::min<size_t>(size, CBMD_FILE_TOKEN_RECV_MAX));
    if (tok->uiRecvLen != 0) std::memcpy(tok->aucRecvBuf, pucData, tok->uiRecvLen);
    tok->aucRecvBuf[tok->uiRecvLen] = '\0';
    DecFileRecv(tok);
    std::free(tok->pucHeaders);
    std::free(tok->pucHost);
    delete tok;

    const char *cache = Cos_GetCachePath();
    // The file stage is skipped for empty input and when there is no cache path.
    if (cache == nullptr || cache[0] == '\0' || size == 0) return ret;
    const std::string base = std::string(cache) + "/cloud_vb";
    for (const std::string &d : {base, base + "/0", base + "/0/data_vb"}) Cos_DirMake(d.c_str(), EN_COS_FILE_PERM_USR);
    // One file rewritten in place: the loader reads it as it reads a saved
    // one, and no input pays for an atomic save's sync and folder scan.
    const std::string path = InfPath(cache, 0, "fuzz");
    COS_FILE h = nullptr;
    if (Cos_FileOpen(path.c_str(), EN_COS_FILE_FLAG_CREATE_RW | EN_COS_FILE_FLAG_BIN | EN_COS_FILE_FLAG_NOFOLLOW, &h) !=
        COS_OK) {
        return ret;
    }
    uint32_t written = static_cast<uint32_t>(size);
    const bool whole = Cos_FileWrite(h, pucData, &written) == COS_OK && written == size;
    if (Cos_FileClose(h) != COS_OK || !whole) return ret;
    auto *t = new stru_CBMD_EID_INF();
    std::snprintf(t->aucEid, sizeof(t->aucEid), "fuzz");
    if (Cbmd_CDown_LoadEidInfoFromeCache(t) == COS_OK) {
        if (4 + static_cast<uint64_t>(t->uiFileNum) * CBMD_EID_FILE_SAVE_LEN != size) ret = -3;
        for (uint32_t i = 0; i < t->uiFileNum; ++i) {
            if (!PositionsOk(t->pstFiles[i]) || Cbmd_CDown_IsSafeName(t->pstFiles[i].aucFid) == 0) ret = -3;
        }
        FreeEntries(t->pstFiles, t->uiFileNum);
        // On success the file is removed here; on failure the loader has already removed it.
        Cos_FileRmv(path.c_str());
    }
    delete t;
    return ret;
}
