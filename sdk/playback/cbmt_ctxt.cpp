// The cloud media transfer's contexts and their steps: 32 contexts handed
// out by road id, the request from the cloud stream player, the block step
// (freeing stopped contexts, token renewal, the description, the ranged
// HTTPS GETs of data and index) on the cloud download's block thread, the
// non-blocking step (receiving, local reads, planning, seeks) on the player
// thread, and the caller's pause, resume, seek and stop.
//
// Hand-over between the three threads (see cbmt_int.h): a context is
// published to the steps only once the request has filled it (in use 1); a
// data connection is the block thread's while a request is pending and the
// player thread's after; the index connection is the block thread's while
// the index state is 0 and the player thread's from state 1 on. A context
// stopped by the caller is written out by the player thread (stop state 2)
// and freed by the block thread.
#include <array>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>

#include "cbmd_cdown.h"
#include "cbmd_cdown_int.h"
#include "cbmd_player_int.h"
#include "cbmt.h"
#include "cbmt_int.h"
#include "cos_file.h"
#include "cos_inet.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_platform.h"
#include "cos_thread.h"
#include "cos_types.h"
#include "itrd_ssl.h"
#include "mecf.h"

namespace {

// Count of context slots. Cbmt_Cloud_ContextAlloc gives out at most this many transfers at once
// and returns null when every slot is taken.
constexpr uint32_t kSlots = 32;
// First road id after Init or Destory. Each allocation takes the next number under the module
// mutex, so the ids are 110000000, 110000001 and so on, and none repeats until the counter is
// reset.
constexpr uint32_t kRoadIdBase = 110000000;
// Token age in milliseconds that triggers renewal: 7200000 ms is two hours, measured from
// uiTokenTime.
constexpr uint32_t kTokenLifeMs = 7200000;
// Token renewal is tried only on the block pass whose counter equals this value. With kBlockPasses
// 512, that is one pass in every 512.
constexpr uint32_t kTokenPass = 500;
constexpr uint32_t kBlockPasses = 512;
constexpr uint32_t kUnBlockAlive = 50001;
constexpr uint32_t kDesFailReport = 3;
// Work count that Description, DataRequest and IndexRequest return, whether or not they succeed,
// so the block step reports work after each try.
constexpr uint32_t kBusy = 100;
constexpr uint32_t kSockTimeOutS = 10;   // connect, handshake and the blocking send
// Caps each context's pass, so one busy transfer cannot hold the player thread while the other 31
// wait.
constexpr uint32_t kPiecesPerPass = 8;   // receives or local reads per context and pass
constexpr uint32_t kDayMax = 16;
constexpr uint32_t kWordMax = 100;
constexpr uint32_t kPathMax = 200;
constexpr uint8_t kDesReady = 4;
// A context that fails to get its description this many times is reported and made inactive (see
// Description).
constexpr uint8_t kDesMaxTry = 3;
constexpr uint32_t kKindIndex = 1;
constexpr uint32_t kKindData = 2;

// In-use values: a claimed context is being filled by its request and is
// not seen by the steps yet.
constexpr uint8_t kFree = 0;
constexpr uint8_t kInUse = 1;
constexpr uint8_t kClaimed = 2;

// Module-wide state. The slots are atomics because the block and player threads scan them without
// the mutex. The mutex guards allocation, the road id counter, each control's lookup, and the
// block thread's freeing.
struct Module {
    std::atomic<uint8_t> ucInit{0};
    std::mutex mu;  // allocation, and the road ids
    std::array<std::atomic<stru_CBMT_CLOUD_CTXT *>, kSlots> slots{};
    uint32_t uiNextRoadId = kRoadIdBase;
    uint32_t uiBlockPass = 0;    // block thread only
    uint32_t uiUnBlockPass = 0;  // player thread only
};

// Returns the single module instance, created on first use and never deleted.
Module &M() {
    static Module *m = new Module;  // lives with the process: the steps may run during exit
    return *m;
}

// A context is visible to the steps and controls only when its self pointer is intact and it is
// fully published (in use 1). Free and claimed contexts fail this test, and so does a deleted
// context, whose self pointer Destory clears.
bool Live(const stru_CBMT_CLOUD_CTXT *c) {
    return c != nullptr && c->pstSelf == c && c->ucInUse.load(std::memory_order_acquire) == kInUse;
}

// Brings a reused or new context back to its starting values. It runs only under the module mutex,
// before the context is claimed. The frame buffers are kept, and their capacities are set only if
// they exist. uiEndReadFrom UINT32_MAX means no index write-back is pending. uiTokenTime is set to
// now, so renewal waits a full token life.
void ResetContext(stru_CBMT_CLOUD_CTXT *c) {
    c->ucLocalCache = 0;
    c->ucDeleteLocal = 0;
    c->llidPeerCid = 0;
    c->aucDay[0] = c->aucEid[0] = c->aucUser[0] = c->aucPwd[0] = c->aucVersion[0] = '\0';
    c->aucLocalPath[0] = c->aucServerUrl[0] = c->aucHash[0] = c->aucPathPrefix[0] = '\0';
    c->uiAnalysisLen = 0;
    c->uiCacheLen = 0;
    c->ucPaused.store(0, std::memory_order_relaxed);
    c->ucStop.store(0, std::memory_order_relaxed);
    c->ucActive.store(1, std::memory_order_relaxed);
    c->ucDesState.store(0, std::memory_order_relaxed);
    c->ucIndexState.store(EN_CBMT_INDEX_NONE, std::memory_order_relaxed);
    c->ucDataHeadState.store(0, std::memory_order_relaxed);
    c->ucReading = 1;
    c->ucSeek.store(0, std::memory_order_relaxed);
    c->uiSeekTime.store(0, std::memory_order_relaxed);
    c->uiDesAttempts = 0;
    c->uiFileSize = c->uiIndexPos = c->uiFileNum = c->uiFileIndex = 0;
    c->pstIndexConn = c->pstDataConn = nullptr;
    c->iIndexSock = c->iDataSock = COS_INVALID_SOCKET;
    c->hFileTemp = c->hFileData = nullptr;
    c->pucDataFlag = nullptr;
    c->uiBlockCount = 0;
    c->uiTokenTime = Cos_GetTickCount();
    c->uiOffsetInFile = c->uiReqLen = c->uiDataHeadLen = c->uiReadLen = c->uiIndexHeadLen = c->uiIndexLen = 0;
    c->pstIndex = nullptr;
    c->uiIndexNum = 0;
    c->uiReqCap = CBMT_READ_CAP;
    c->stFrame.uiVideoCap = c->stFrame.pucVideo != nullptr ? CBMT_VIDEO_CAP : 0;
    c->stFrame.uiAudioCap = c->stFrame.pucAudio != nullptr ? CBMT_AUDIO_CAP : 0;
    c->stFrame.uiAudioLen = 0;
    c->stFrame.ucExpectSeq = 0;
    Cbmt_Cloud_FrameReset(&c->stFrame);
    c->uiLocalReading = c->uiSkipCount = c->uiReadPos = 0;
    c->uiEndReadFrom = UINT32_MAX;
    c->uiReqPending.store(0, std::memory_order_relaxed);
    c->ppucToken = c->ppucHost = c->ppucName = nullptr;
    c->uiTokenNum = 0;
    c->uiUserValue = 0;
    c->uiVideoType = c->uiVideoWidth = c->uiVideoHeight = c->uiAudioType = c->uiSampleRate = c->uiChannel =
        c->uiAudioDepth = 0;
    c->pfunStatus = nullptr;
    c->pfunMedia = nullptr;
}

// True when the string's length is outside [uiMin, uiMax]. strnlen stops at uiMax+1, so an
// overlong string is never read further. For example, with uiMax 16, a 40-char day yields 17 and
// is rejected. A uiMin of 0 lets the day be empty.
bool TooLong(const char *s, uint32_t uiMin, uint32_t uiMax) {
    const size_t n = strnlen(s, uiMax + 1);
    return n < uiMin || n > uiMax;
}

// The local cache path: the older "cloud" file when it is there, else the
// "cloud_vb" one (its folders made). False when the folders cannot be made
// or the path does not fit.
bool LocalPath(stru_CBMT_CLOUD_CTXT *c, const char *pucCache) {
    // For cid 7 and eid E, the old path is "<cache>/cloud/7/E_va_1". It is used only if it fits
    // whole and the file exists.
    const unsigned long long cid = static_cast<unsigned long long>(c->llidPeerCid);
    char old[CBMT_PATH_LEN];
    int n = snprintf(old, sizeof(old), "%s/cloud/%llu/%s_va_1", pucCache, cid, c->aucEid);
    if (n > 0 && static_cast<size_t>(n) < sizeof(old) && Cos_FileIsExist(old) != 0) {
        memcpy(c->aucLocalPath, old, static_cast<size_t>(n) + 1);
        return true;
    }
    const std::string root = std::string(pucCache) + "/cloud_vb";
    const std::string peer = root + "/" + std::to_string(cid);
    const std::string eids = peer + "/eid_vb";
    // Each folder is made in order, parent first. Any failure stops the request before a path is
    // set.
    for (const std::string &d : {root, peer, eids}) {
        if (Cos_DirMake(d.c_str(), 0700) != COS_OK) return false;
    }
    n = snprintf(c->aucLocalPath, sizeof(c->aucLocalPath), "%s/%s_vb_1", eids.c_str(), c->aucEid);
    return n > 0 && static_cast<size_t>(n) < sizeof(c->aucLocalPath);
}

// Gives a claimed context back after a failed request. The password and its hash are wiped first,
// then the release store makes it free for the next allocation.
void Unclaim(stru_CBMT_CLOUD_CTXT *c) {
    memset(c->aucPwd, 0, sizeof(c->aucPwd));
    memset(c->aucHash, 0, sizeof(c->aucHash));
    c->ucInUse.store(kFree, std::memory_order_release);
}

// ------------------------------------------------------------ block step

// The request text of a data or index GET into the context's buffer: false
// when it does not fit (nothing cut is ever sent).
bool BuildGet(stru_CBMT_CLOUD_CTXT *c, uint32_t uiFile, uint32_t uiFrom, uint32_t uiTo) {
    // The Range header is inclusive. From 0 to 1023 asks for 1024 bytes. The token slot of the
    // file supplies a whole header line.
    const int n = snprintf(c->aucReq, sizeof(c->aucReq), "GET %s%s HTTP/1.1\r\nHost: %s\r\n%s\r\nRange: bytes=%u-%u\r\n\r\n",
                           c->aucPathPrefix, c->ppucName[uiFile], c->ppucHost[uiFile], c->ppucToken[uiFile], uiFrom,
                           uiTo);
    // A truncated request would send a partial token or range, so the buffer is wiped instead and
    // the caller treats this as a failed connect.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(c->aucReq)) {
        memset(c->aucReq, 0, sizeof(c->aucReq));
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR request too long %u", uiFile);
        return false;
    }
    return true;
}

// The per-file host, name and token tables must all exist and match the file count before any
// request is built from an index into them.
bool TablesReady(const stru_CBMT_CLOUD_CTXT *c) {
    return c->ppucToken != nullptr && c->ppucHost != nullptr && c->ppucName != nullptr && c->uiTokenNum == c->uiFileNum;
}

// Runs on the block thread until the description state reaches ready. Each call counts one
// attempt, whichever step fails. Once three attempts have failed, the failure is reported and the
// context made inactive. The block loops then skip it, so the report is not repeated.
uint32_t Description(stru_CBMT_CLOUD_CTXT *c) {
    COS_LOG_INFO(CBMT_LOGSTR, "INFO get Cbmt_Cloud_GetEidDes %s", c->aucEid);
    ++c->uiDesAttempts;
    if (Cbmt_Cloud_GetEidDes(c) != COS_OK) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR get Cbmt_Cloud_GetEidDes ret %s", c->aucEid);
        if (c->uiDesAttempts >= kDesMaxTry) {
            // Reported once; the context waits for the player's stop
            // instead of asking the server on every pass.
            Cbmt_Cloud_Status(c, 4, 1);
            c->ucActive.store(0, std::memory_order_release);
        }
        return kBusy;
    }
    if (Cbmt_Cloud_StartSet(c) != COS_OK) {
        // A failed start setting drops the local cache use and deletes the local file before the
        // next attempt.
        c->ucLocalCache = 0;
        Cbmt_Cloud_DeleteLocalFile(c);
        if (c->uiDesAttempts >= kDesMaxTry) {
            Cbmt_Cloud_Status(c, 4, 1);
            c->ucActive.store(0, std::memory_order_release);
        }
        return kBusy;
    }
    // A fresh description brings fresh tokens, so the renewal clock starts again here.
    c->uiTokenTime = Cos_GetTickCount();
    Cbmt_Cloud_Status(c, 2, 0);
    return kBusy;
}

uint32_t DataRequest(stru_CBMT_CLOUD_CTXT *c) {
    // The range ends one byte before offset plus length. For example, offset 4096 with length 1024
    // asks for bytes 4096 to 5119. A zero length is refused because it would end before it starts.
    const uint32_t f = c->uiFileIndex;
    const uint32_t from = c->uiOffsetInFile;
    const uint32_t to = c->uiOffsetInFile + c->uiReqLen - 1;
    COS_LOG_INFO(CBMT_LOGSTR, "INFO open a file %u %u %u", f, from, to);
    if (f >= c->uiFileNum || c->uiReqLen == 0 || !BuildGet(c, f, from, to) ||
        Cbmt_Cloud_SendReguest(c, f, kKindData) != COS_OK) {
        // On failure the pending flag stays set, so the next block pass tries the same request
        // again and the player thread keeps off the data connection.
        COS_LOG_WARN(CBMT_LOGSTR, "WARN connect error data");
        return kBusy;
    }
    COS_LOG_INFO(CBMT_LOGSTR, "INFO open a file ok %u %u %u", f, from, to);
    c->uiReqPending.store(0, std::memory_order_release);  // the connection is the player thread's now
    return kBusy;
}

uint32_t IndexRequest(stru_CBMT_CLOUD_CTXT *c) {
    // The file that holds the index (the last one, as the uploader writes it).
    const uint32_t f = c->uiIndexPos / c->uiFileSize;
    // The index lengths are cleared before the send, because a successful send at once hands the
    // index connection to the player thread.
    c->uiIndexHeadLen = 0;
    c->uiIndexLen = 0;
    if (f >= c->uiFileNum || !BuildGet(c, f, c->uiIndexPos % c->uiFileSize, c->uiFileSize - 1) ||
        Cbmt_Cloud_SendReguest(c, f, kKindIndex) != COS_OK) {
        // The index state stays at none on failure, so the next block pass requests it again.
        COS_LOG_WARN(CBMT_LOGSTR, "WARN connect error index");
        return kBusy;
    }
    COS_LOG_INFO(CBMT_LOGSTR, "INFO open a file ok to get index");
    return kBusy;
}

// ------------------------------------------------------------ non-blocking step

// Once the media were read from the cloud up to the index and the index
// arrived, the index block is written into the data file at its place and
// its blocks are marked cached, so that a later play of the event needs no
// request at all ("if_download_ok" counts the blocks up to the index's end).
void CacheIndex(stru_CBMT_CLOUD_CTXT *c) {
    const uint64_t pos = c->uiIndexPos;
    const uint64_t first = pos / CBMT_BLOCK;
    const uint64_t end = pos + 8 + uint64_t{c->uiIndexNum} * 8;
    const uint64_t last = (end - 1) / CBMT_BLOCK;
    if (c->uiEndReadFrom > first * CBMT_BLOCK || last >= c->uiBlockCount || pos > INT32_MAX) return;
    // The pending mark is cleared before writing, so a failed write is not tried again on later
    // passes.
    c->uiEndReadFrom = UINT32_MAX;  // once
    std::string raw("idex");
    // Appends each value as four bytes, most significant first.
    auto be = [&raw](uint32_t v) {
        for (int k = 3; k >= 0; --k) raw += static_cast<char>((v >> (8 * k)) & 0xFF);
    };
    be(c->uiIndexNum);
    for (uint32_t i = 0; i < c->uiIndexNum; ++i) {
        be(c->pstIndex[i].uiPlayTime);
        be(c->pstIndex[i].uiPos);
    }
    uint32_t n = static_cast<uint32_t>(raw.size());
    // Buffered local data is flushed first, so the index write is not followed by older pending
    // writes. The blocks are marked cached only after the whole index was written and flushed.
    if (Cbmt_Cloud_FlushLocal(c) != COS_OK || c->hFileData == nullptr ||
        Cos_FileSeek(c->hFileData, EN_COS_FILE_SEEK_SET, static_cast<int32_t>(pos)) != COS_OK ||
        Cos_FileWrite(c->hFileData, raw.data(), &n) != COS_OK || n != raw.size() || Cos_FileFlush(c->hFileData) != COS_OK) {
        COS_LOG_WARN(CBMT_LOGSTR, "WARN write index to local error");
        return;
    }
    for (uint64_t b = first; b <= last; ++b) c->pucDataFlag[b] = 0xFF;
}

// One player-thread pass for a ready context. It first receives up to 8 index pieces, then writes
// the index back when that is due. Next, unless a request is pending, it moves up to 8 data
// pieces. A local read takes precedence over the network. With neither in progress, the next block
// is started unless the transfer is paused. Last, it handles a seek. The result is the count of
// pieces and actions done.
uint32_t Serve(stru_CBMT_CLOUD_CTXT *c) {
    uint32_t uiWork = 0;
    uint8_t buf[CBMT_RECV_PIECE];
    const uint8_t ist = c->ucIndexState.load(std::memory_order_acquire);
    // Index states from head to entries mean the block thread handed the connection over. A
    // receive may close the connection, which ends the loop.
    if (ist >= EN_CBMT_INDEX_HEAD && ist <= EN_CBMT_INDEX_ENTRIES && c->pstIndexConn != nullptr) {
        for (uint32_t i = 0; i < kPiecesPerPass && c->pstIndexConn != nullptr; ++i) {
            if (Cbmt_Cloud_RecvIndex(c, buf) <= 0) break;
            ++uiWork;
        }
    }
    if (c->uiEndReadFrom != UINT32_MAX && c->ucReading == 0 && c->ucLocalCache != 0 && c->pstDataConn == nullptr &&
        c->ucIndexState.load(std::memory_order_acquire) == EN_CBMT_INDEX_DONE && c->pstIndex != nullptr)
        CacheIndex(c);
    // While a request is pending the data connection is the block thread's.
    if (c->uiReqPending.load(std::memory_order_acquire) == 0) {
        for (uint32_t i = 0; i < kPiecesPerPass && c->ucStop.load(std::memory_order_acquire) == 0; ++i) {
            if (c->uiLocalReading != 0) {
                if (Cbmt_Cloud_ReadLocal(c, buf) == 0) break;
            } else if (c->pstDataConn != nullptr) {
                if (Cbmt_Cloud_RecvData(c, buf) <= 0) break;
            } else {
                // Pause only stops the next block from starting. A connection or local read
                // already running keeps delivering.
                if (c->ucReading != 0 && c->ucPaused.load(std::memory_order_acquire) == 0)
                    uiWork += Cbmt_Cloud_StartReadBlockData(c);
                break;
            }
            ++uiWork;
        }
    }
    // A seek waits while a request is pending, because the seek changes the data connection and
    // the request fields the block thread is still using.
    if (c->ucSeek.load(std::memory_order_acquire) != 0 && c->uiReqPending.load(std::memory_order_acquire) == 0) {
        Cbmt_Cloud_SetPlayTimeProcess(c);
        ++uiWork;
    }
    return uiWork;
}

// The caller must hold the module mutex. Only published contexts match, so a road id whose request
// is still being filled is not found.
stru_CBMT_CLOUD_CTXT *FindLocked(uint32_t uiRoadId) {
    for (auto &s : M().slots) {
        stru_CBMT_CLOUD_CTXT *c = s.load(std::memory_order_acquire);
        if (Live(c) && c->uiRoadId == uiRoadId) return c;
    }
    return nullptr;
}

}  // namespace

// ------------------------------------------------------------ life cycle

uint32_t Cbmt_CloudViewer_Init() {
    // The unlocked test returns early on a repeated Init. The counter reset happens under the
    // mutex, before the flag is set.
    Module &m = M();
    if (m.ucInit.load() != 0) {
        COS_LOG_WARN(CBMT_LOGSTR, "have init");
        return COS_OK;
    }
    std::lock_guard<std::mutex> lock(m.mu);
    m.uiNextRoadId = kRoadIdBase;
    m.ucInit.store(1);
    return COS_OK;
}

uint32_t Cbmt_CloudViewer_Destory() {
    Module &m = M();
    // The exchange lets only one caller proceed. Steps and controls check the flag and from then
    // on return at once.
    if (m.ucInit.exchange(0) == 0) {
        COS_LOG_WARN(CBMT_LOGSTR, "not init");
        return COS_OK;
    }
    std::lock_guard<std::mutex> lock(m.mu);
    // Each slot is emptied before its context is freed. Only contexts in use have connections and
    // files to close, but every context, free or not, has its frame buffers freed and its self
    // pointer cleared before delete.
    for (auto &s : m.slots) {
        stru_CBMT_CLOUD_CTXT *c = s.exchange(nullptr);
        if (c == nullptr) continue;
        if (c->ucInUse.load(std::memory_order_acquire) == kInUse) {
            Cbmt_Cloud_FlushLocal(c);
            Cbmt_Cloud_ConTextFree(c);
        }
        COS_FREE(c->stFrame.pucVideo);
        COS_FREE(c->stFrame.pucAudio);
        c->pstSelf = nullptr;
        delete c;
    }
    m.uiNextRoadId = kRoadIdBase;
    m.uiBlockPass = 0;
    m.uiUnBlockPass = 0;
    Cbmt_Cloud_ComDestory();
    return COS_OK;
}

// Takes a free context first, and otherwise makes one in the first empty slot. It returns null
// when all 32 are in use or claimed, or when allocation fails. The context comes back claimed, so
// the steps ignore it until Cbmt_Cloud_Request publishes it.
stru_CBMT_CLOUD_CTXT *Cbmt_Cloud_ContextAlloc() {
    Module &m = M();
    std::lock_guard<std::mutex> lock(m.mu);
    stru_CBMT_CLOUD_CTXT *c = nullptr;
    for (auto &s : m.slots) {
        stru_CBMT_CLOUD_CTXT *x = s.load(std::memory_order_acquire);
        if (x != nullptr && x->pstSelf == x && x->ucInUse.load(std::memory_order_acquire) == kFree) {
            c = x;
            break;
        }
    }
    if (c == nullptr) {
        for (auto &s : m.slots) {
            if (s.load(std::memory_order_acquire) != nullptr) continue;
            c = new (std::nothrow) stru_CBMT_CLOUD_CTXT{};
            if (c == nullptr) return nullptr;
            // A context is in the slot with its self pointer set and in use 0, so Live rejects it
            // until published.
            c->pstSelf = c;  // set once, before the steps can see the slot
            s.store(c, std::memory_order_release);
            break;
        }
    }
    if (c == nullptr) return nullptr;
    ResetContext(c);
    // Taken under the mutex, so two concurrent requests never get the same id.
    c->uiRoadId = m.uiNextRoadId++;
    COS_LOG_INFO(CBMT_LOGSTR, "roadid is %u", c->uiRoadId);
    c->ucInUse.store(kClaimed, std::memory_order_release);
    return c;
}

stru_CBMT_CLOUD_CTXT *Cbmt_Cloud_FindCloudCtxtByRoadId(uint32_t uiRoadId) {
    std::lock_guard<std::mutex> lock(M().mu);
    stru_CBMT_CLOUD_CTXT *c = FindLocked(uiRoadId);
    if (c == nullptr) COS_LOG_ERR(CBMT_LOGSTR, "ERROR cloud find uiRoadId = %u", uiRoadId);
    return c;
}

// 0 when the road id names a published context, 1 otherwise.
uint32_t Cbmt_Cloud_CheckRoadId(uint32_t uiRoadId) {
    std::lock_guard<std::mutex> lock(M().mu);
    return FindLocked(uiRoadId) == nullptr ? 1 : 0;
}

// Returns 0 on success, 2 when an argument, the stored user or password, or the server address is
// null, and 1 otherwise. The order is: cloud support, init, null checks, lengths, allocation,
// filling, local path, hash, publication. A failure after allocation gives the context back with
// Unclaim.
uint32_t Cbmt_Cloud_Request(const char *pucEid, uint64_t llidPeerCid, uint32_t uiUserValue, const char *pucDay,
                            PFUN_CBMT_STATUS pfunStatus, PFUN_CBMT_MEDIA pfunMedia, uint32_t *puiRoadId) {
    // A peer without cloud support is refused: the player must not believe
    // a transfer started.
    if (Mecf_BusBHaveCloud(llidPeerCid) == 0) {
        COS_LOG_ERR(CBMT_LOGSTR, "pucEid[%s], llidPeerCid[%llu] not support", pucEid != nullptr ? pucEid : "",
                    static_cast<unsigned long long>(llidPeerCid));
        return COS_ERR;
    }
    const char *pucUser = nullptr;
    const char *pucPwd = nullptr;
    Mecf_ParamGet_User(llidPeerCid, &pucUser, &pucPwd);
    if (M().ucInit.load() == 0) {
        COS_LOG_WARN(CBMT_LOGSTR, "not init");
        return COS_ERR;
    }
    const char *pucServerUrl = Cbmt_Cloud_GetCloudUrl(llidPeerCid);
    const char *pucCache = Cos_GetCachePath();
    struct Arg {
        const void *p;
        const char *text;
    };
    // Each pointer is paired with the text logged when it is null.
    for (const Arg &a : {Arg{pucDay, "(_VOID *)(pucDay)"}, Arg{pucEid, "(_VOID *)(pucEid)"},
                         Arg{pucUser, "(_VOID *)(pucUserWord)"}, Arg{pucPwd, "(_VOID *)(pucPassWord)"},
                         Arg{pucServerUrl, "(_VOID *)(pucServerUrl)"}, Arg{puiRoadId, "(_VOID *)(puiRoadId)"}}) {
        if (a.p == nullptr) {
            COS_LOG_ERR(CBMT_LOGSTR, "inparam err (%s) == %s", a.text, "COS_NULL");
            return 2;
        }
    }
    if (TooLong(pucDay, 0, kDayMax)) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR pucDay too len");
        return COS_ERR;
    }
    // The eid must be 1 to CBMT_EID_MAX chars and pass Cbmt_Cloud_EidIsSafe, since it becomes part
    // of the local file path.
    if (TooLong(pucEid, 1, CBMT_EID_MAX) || Cbmt_Cloud_EidIsSafe(pucEid) == 0) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR pucEid too len");
        return COS_ERR;
    }
    if (TooLong(pucUser, 1, kWordMax)) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR pucUserWord too len");
        return COS_ERR;
    }
    if (TooLong(pucPwd, 1, kWordMax)) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR pucPassWord too len");
        return COS_ERR;
    }
    if (pucCache == nullptr || TooLong(pucCache, 1, kPathMax)) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR pucLocalPath too len");
        return COS_ERR;
    }
    if (TooLong(pucServerUrl, 1, kPathMax)) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR pucServerUrl too len");
        return COS_ERR;
    }
    stru_CBMT_CLOUD_CTXT *c = Cbmt_Cloud_ContextAlloc();
    if (c == nullptr) {
        COS_LOG_ERR(CBMT_LOGSTR, "pstCbmtCloudViewer is null");
        return COS_ERR;
    }
    c->llidPeerCid = llidPeerCid;
    snprintf(c->aucDay, sizeof(c->aucDay), "%s", pucDay);
    snprintf(c->aucEid, sizeof(c->aucEid), "%s", pucEid);
    snprintf(c->aucUser, sizeof(c->aucUser), "%s", pucUser);
    // The copies fit: each length was checked above against its limit.
    snprintf(c->aucPwd, sizeof(c->aucPwd), "%s", pucPwd);
    snprintf(c->aucVersion, sizeof(c->aucVersion), "v3");
    if (!LocalPath(c, pucCache)) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR pucLocalPath too len");
        Unclaim(c);
        return COS_ERR;
    }
    snprintf(c->aucServerUrl, sizeof(c->aucServerUrl), "%s", pucServerUrl);
    if (Cbmt_Cloud_Md5Hex(c->aucHash, pucUser, pucPwd) != COS_OK) {
        Unclaim(c);
        return COS_ERR;
    }
    c->uiUserValue = uiUserValue;
    c->pfunStatus = pfunStatus;
    c->pfunMedia = pfunMedia;
    *puiRoadId = c->uiRoadId;
    // Publication is last, with release, so a step that sees in use 1 also sees every field filled
    // above.
    c->ucInUse.store(kInUse, std::memory_order_release);  // the steps see it from here
    return COS_OK;
}

// ------------------------------------------------------------ caller's controls

uint32_t Cbmt_Cloud_Pause(uint32_t uiRoadId) {
    if (M().ucInit.load() == 0) {
        COS_LOG_WARN(CBMT_LOGSTR, "not init");
        return COS_ERR;
    }
    std::lock_guard<std::mutex> lock(M().mu);
    stru_CBMT_CLOUD_CTXT *c = FindLocked(uiRoadId);
    if (c == nullptr) return COS_ERR;
    // Only the start of the next block reads this flag (see Serve).
    c->ucPaused.store(1, std::memory_order_release);
    COS_LOG_INFO(CBMT_LOGSTR, "INF cloud play is pause eid = %s", c->aucEid);
    return COS_OK;
}

uint32_t Cbmt_Cloud_Resume(uint32_t uiRoadId) {
    if (M().ucInit.load() == 0) {
        COS_LOG_WARN(CBMT_LOGSTR, "not init");
        return COS_ERR;
    }
    std::lock_guard<std::mutex> lock(M().mu);
    stru_CBMT_CLOUD_CTXT *c = FindLocked(uiRoadId);
    if (c == nullptr) return COS_ERR;
    c->ucPaused.store(0, std::memory_order_release);
    COS_LOG_INFO(CBMT_LOGSTR, "INF cloud play is Resume eid = %s", c->aucEid);
    return COS_OK;
}

uint32_t Cbmt_Cloud_SetPlayTime(uint32_t uiRoadId, uint32_t uiMs) {
    std::lock_guard<std::mutex> lock(M().mu);
    stru_CBMT_CLOUD_CTXT *c = FindLocked(uiRoadId);
    if (c == nullptr) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR cloud find uiRoadId = %u", uiRoadId);
        return COS_ERR;
    }
    // Only one seek may be pending. A second one is refused until the player thread has processed
    // the first.
    if (c->ucSeek.load(std::memory_order_acquire) != 0) {
        COS_LOG_WARN(CBMT_LOGSTR, "WARN cloud play time is busy eid = %s", c->aucEid);
        return COS_ERR;
    }
    // The time is stored before the release of the seek flag, so the player thread that acquires
    // the flag reads this time.
    c->uiSeekTime.store(uiMs, std::memory_order_relaxed);
    c->ucSeek.store(1, std::memory_order_release);
    COS_LOG_INFO(CBMT_LOGSTR, "INF cloud play is set time eid = %s %u", c->aucEid, uiMs);
    return COS_OK;
}

uint32_t Cbmt_Cloud_GetAVDes(uint32_t uiRoadId, uint32_t *puiVideoType, uint32_t *puiAudioType, uint32_t *puiWidth,
                             uint32_t *puiHeight, uint32_t *puiSampleRate, uint32_t *puiChannel, uint32_t *puiDepth) {
    std::lock_guard<std::mutex> lock(M().mu);
    stru_CBMT_CLOUD_CTXT *c = FindLocked(uiRoadId);
    // The description is the block thread's until it is ready.
    if (c == nullptr || c->ucDesState.load(std::memory_order_acquire) < kDesReady) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR cloud find uiRoadId = %u", uiRoadId);
        return COS_ERR;
    }
    // Each output pointer may be null, and then that field is skipped.
    if (puiVideoType != nullptr) *puiVideoType = c->uiVideoType;
    if (puiAudioType != nullptr) *puiAudioType = c->uiAudioType;
    if (puiWidth != nullptr) *puiWidth = c->uiVideoWidth;
    if (puiHeight != nullptr) *puiHeight = c->uiVideoHeight;
    if (puiSampleRate != nullptr) *puiSampleRate = c->uiSampleRate;
    if (puiChannel != nullptr) *puiChannel = c->uiChannel;
    if (puiDepth != nullptr) *puiDepth = c->uiAudioDepth;
    COS_LOG_INFO(CBMT_LOGSTR, "INF cloud play is GetAVDes eid = %s %u %u", c->aucEid, c->uiVideoType, c->uiAudioType);
    return COS_OK;
}

uint32_t Cbmt_Cloud_StopStream(uint32_t uiRoadId, uint32_t) {
    std::lock_guard<std::mutex> lock(M().mu);
    stru_CBMT_CLOUD_CTXT *c = FindLocked(uiRoadId);
    if (c == nullptr) return COS_OK;  // already gone: nothing left to stop
    uint8_t running = 0;
    // Only a running transfer (0) moves to stop 1. A context already stopped keeps its state, so a
    // stop that the player thread already moved to 2 is not set back.
    c->ucStop.compare_exchange_strong(running, 1, std::memory_order_acq_rel);
    COS_LOG_INFO(CBMT_LOGSTR, "INF cloud play is stop eid = %s", c->aucEid);
    return COS_OK;
}

// The player's description of a cloud stream of this transfer.
uint32_t Cbmd_Player_CloudGetDes(stru_CBMD_PLAYER *pstPlayer, struct_MEDT_AV_DES *pstDes) {
    // A player without a cloud stream returns 1 before any lookup.
    if (pstPlayer == nullptr || pstDes == nullptr || pstPlayer->pstCloudPly == nullptr) return COS_ERR;
    struct_MEDT_VIDEO_DES &v = pstDes->stVideoDes;
    struct_MEDT_AUDIO_DES &a = pstDes->stAudioDes;
    return Cbmt_Cloud_GetAVDes(pstPlayer->pstCloudPly->uiRoadId, &v.uiVideoType, &a.uiAudioType, &v.uiWidth,
                               &v.uiHeight, &a.uiSampleRate, &a.uiChannel, &a.uiDepth);
}

// ------------------------------------------------------------ connections

uint32_t Cbmt_Cloud_SendReguest(stru_CBMT_CLOUD_CTXT *c, uint32_t uiFile, uint32_t uiKind) {
    // Runs on the block thread. It resolves the file's host, uses the storage port, connects with
    // TLS, sends the request built in aucReq, and on success gives the connection to the context
    // as data or index. Every failure closes what was opened and returns 1, leaving the context
    // fields unset.
    if (c == nullptr || uiFile >= c->uiTokenNum || c->ppucHost == nullptr || c->ppucHost[uiFile] == nullptr)
        return COS_ERR;
    const char *host = c->ppucHost[uiFile];
    stru_COS_INET_ADDR addr{};
    if (Cbmt_Cloud_GetCloudSerAddrEX(host, &addr) != COS_OK) return COS_ERR;
    addr.usPort = Cbmd_CDown_GetStoragePort();
    COS_SOCKET sock = COS_INVALID_SOCKET;
    stru_ITRD_SSL_CONN *ssl = nullptr;
    if (Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_TCP, 1, 0, nullptr, &sock) != COS_OK) {
        COS_LOG_WARN(CBMT_LOGSTR, "WARR Connect");
        return COS_ERR;
    }
    // Before connecting: connect, handshake and the blocking send are bounded.
    Cos_SocketSetSendTimeOut(sock, kSockTimeOutS);
    Cos_SocketSetRecvTimeOut(sock, kSockTimeOutS);
    COS_BOOL connected = 0;
    if (Cos_SocketConnect(sock, &addr, &connected) != COS_OK) {
        COS_LOG_WARN(CBMT_LOGSTR, "WARR Connect");
        Cbmt_Cloud_CloseConn(&ssl, &sock);
        return COS_ERR;
    }
    // The host name is set on the TLS session before the client handshake.
    if (iTrd_Ssl_Create(sock, &ssl) != COS_OK || iTrd_Ssl_SetHostName(ssl, host) != COS_OK ||
        iTrd_Ssl_SetConnectState(ssl, 1) != COS_OK) {
        COS_LOG_WARN(CBMT_LOGSTR, "WARR set fd");
        Cbmt_Cloud_CloseConn(&ssl, &sock);
        return COS_ERR;
    }
    if (iTrd_Ssl_Connect(ssl) != COS_OK) {
        COS_LOG_WARN(CBMT_LOGSTR, "WARR ssl connect");
        Cbmt_Cloud_CloseConn(&ssl, &sock);
        return COS_ERR;
    }
    const uint32_t len = static_cast<uint32_t>(strnlen(c->aucReq, sizeof(c->aucReq)));
    // The request line only: the header lines carry the storage's tokens.
    const char *eol = static_cast<const char *>(memchr(c->aucReq, '\r', len));
    const int lineLen = static_cast<int>(eol != nullptr ? eol - c->aucReq : len);
    uint32_t done = 0;
    // A write may take part of the text. The loop resumes where it stopped, and a zero-byte write
    // counts as failure so it cannot spin.
    while (done < len) {
        uint32_t wrote = 0;
        if (iTrd_Ssl_Write(ssl, c->aucReq + done, len - done, &wrote) != COS_OK || wrote == 0) {
            COS_LOG_WARN(CBMT_LOGSTR, "WARR send ssl error%.*s (headers ***)", lineLen, c->aucReq);
            Cbmt_Cloud_CloseConn(&ssl, &sock);
            return COS_ERR;
        }
        done += wrote;
    }
    // After the blocking send, the socket turns non-blocking, because the player thread receives
    // from it without waiting.
    Cos_SocketSetOptBlk(sock, 0);
    COS_LOG_INFO(CBMT_LOGSTR, "INFO send req ok %.*s (headers ***)", lineLen, c->aucReq);
    // The request holds the token, so it is wiped once sent.
    memset(c->aucReq, 0, sizeof(c->aucReq));
    if (uiKind == kKindData) {
        c->pstDataConn = ssl;
        c->iDataSock = sock;
    } else {
        c->pstIndexConn = ssl;
        c->iIndexSock = sock;
        // Setting the head state last, with release, publishes the connection fields above to the
        // player thread.
        c->ucIndexState.store(EN_CBMT_INDEX_HEAD, std::memory_order_release);  // the player thread's now
    }
    return COS_OK;
}

// ------------------------------------------------------------ steps

uint32_t Cbmt_CloudVa_Block() {
    // The block thread's pass has three loops. The first frees contexts the player thread has
    // stopped (stop 2). The second renews tokens and fetches descriptions. The third sends pending
    // data requests and the index request. It returns a count of work done, 0 before init.
    Module &m = M();
    if (m.ucInit.load() == 0) return 0;
    uint32_t uiWork = 0;
    for (auto &s : m.slots) {
        stru_CBMT_CLOUD_CTXT *c = s.load(std::memory_order_acquire);
        if (Live(c) && c->ucStop.load(std::memory_order_acquire) == 2) {
            COS_LOG_INFO(CBMT_LOGSTR, "INFO Cbmt_Cloud_ConTextFree %s", c->aucEid);
            // Freeing under the mutex means a control either finds the context before the free or
            // not at all.
            std::lock_guard<std::mutex> lock(m.mu);  // no control finds it half-freed
            Cbmt_Cloud_ConTextFree(c);
            ++uiWork;
        }
    }
    if (++m.uiBlockPass >= kBlockPasses) {
        m.uiBlockPass = 0;
        COS_LOG_INFO(CBMT_LOGSTR, "Cbmt_Cloud_ConnectThread alive");
    }
    for (auto &s : m.slots) {
        stru_CBMT_CLOUD_CTXT *c = s.load(std::memory_order_acquire);
        if (!Live(c) || c->ucActive.load(std::memory_order_acquire) == 0 ||
            c->ucStop.load(std::memory_order_acquire) != 0)
            continue;
        const uint32_t now = Cos_GetTickCount();
        // Only on the 500th of every 512 passes, and only once a token table exists. Unsigned
        // subtraction of tick counts stays right across one wrap of the counter.
        if (m.uiBlockPass == kTokenPass && now - c->uiTokenTime > kTokenLifeMs && c->ppucToken != nullptr) {
            COS_LOG_INFO(CBMT_LOGSTR, "INFO get a sign from server");
            if (Cbmt_Cloud_ReGetToken(c) != COS_OK) {
                COS_LOG_ERR(CBMT_LOGSTR, "not reget token");
                Cbmt_Cloud_Status(c, 4, 1);
                c->ucActive.store(0, std::memory_order_release);
                continue;
            }
            c->uiTokenTime = now;
        }
        if (c->ucDesState.load(std::memory_order_acquire) < kDesReady) uiWork += Description(c);
    }
    for (auto &s : m.slots) {
        stru_CBMT_CLOUD_CTXT *c = s.load(std::memory_order_acquire);
        if (!Live(c) || c->ucActive.load(std::memory_order_acquire) == 0 ||
            c->ucStop.load(std::memory_order_acquire) != 0 || c->ucDesState.load(std::memory_order_acquire) < kDesReady ||
            !TablesReady(c))
            continue;
        // The player thread sets the pending flag when it needs a new data range. DataRequest
        // clears it once the connection is open.
        if (c->uiReqPending.load(std::memory_order_acquire) != 0) uiWork += DataRequest(c);
        // The index is requested once the description gave its position and the file size. The
        // state leaves none only after a successful send.
        if (c->ucIndexState.load(std::memory_order_acquire) == EN_CBMT_INDEX_NONE && c->uiIndexPos != 0 &&
            c->uiFileSize != 0)
            uiWork += IndexRequest(c);
    }
    return uiWork;
}

// The player thread's pass. It writes out stopped contexts and passes each ready one to Serve. The
// alive log appears once every 50001 passes.
uint32_t Cbmt_CloudVa_UnBlock(uint32_t) {
    Module &m = M();
    if (m.ucInit.load() == 0) return 0;
    if (++m.uiUnBlockPass >= kUnBlockAlive) {
        m.uiUnBlockPass = 0;
        COS_LOG_INFO(CBMT_LOGSTR, "Cbmt_Cloud_RecvThread alive");
    }
    uint32_t uiWork = 0;
    for (auto &s : m.slots) {
        stru_CBMT_CLOUD_CTXT *c = s.load(std::memory_order_acquire);
        if (!Live(c)) continue;
        const uint8_t st = c->ucStop.load(std::memory_order_acquire);
        // The flush runs on the player thread, which owns the local files, before the release
        // store of 2 hands the context to the block thread for freeing.
        if (st == 1) {
            // A stopped context is handed back also when inactive, so that
            // it is freed and its slot reused.
            Cbmt_Cloud_FlushLocal(c);
            c->ucStop.store(2, std::memory_order_release);
            ++uiWork;
            continue;
        }
        // Serve runs only for running, active contexts whose description is ready.
        if (st != 0 || c->ucActive.load(std::memory_order_acquire) == 0 ||
            c->ucDesState.load(std::memory_order_acquire) < kDesReady)
            continue;
        uiWork += Serve(c);
    }
    return uiWork;
}
