// Cloud data slices: byte ranges of a slice file fetched by ranged HTTPS
// GETs from the cloud storage, kept in a block cache ("<fid>.data" with its
// ".flag" block map), served again from that cache, and fed packet by
// packet to the record's decoder, which fills the player's play caches.
// The "idex" block of a slice is fetched the same way for seeks.
//
// Owns: a pool of 32 records, made on first need and kept until
// Cbmd_CDown_DSliceDestroy (a record pointer stays valid while the module
// lives); per record its sockets, TLS sessions, the open data file, the
// block map and the index bytes.
//
// Threads: the blocking step (token, host, connect, TLS, send; plans and the
// index cache) runs on the cloud download's block thread, the non-blocking
// step (receive, cache writes, decoding) on the player thread. A request
// part belongs to the block thread while its state is 1, 4 or 5 and to the
// player thread while it is 3; the state is an atomic stored with release
// after the owner's last write and loaded with acquire, so every field the
// owner wrote is seen by the next. The pause byte and the pool change under
// the module mutex; the blocking step holds the record's step mutex, so a
// stop from the player thread (a seek) never resets a request in mid-send
// (it tries the mutex and is tried again on the next pass). Sockets and TLS sessions
// get 10 s time-outs before connecting, so no blocking step hangs on a
// silent server; once the request is sent they are non-blocking.
#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "cbmd_cdown.h"
#include "cbmd_cdown_int.h"
#include "cos_file.h"
#include "cos_inet.h"
#include "cos_log.h"
#include "cos_platform.h"
#include "cos_thread.h"
#include "cos_types.h"
#include "itrd_ssl.h"
#include "medt_types.h"

namespace {

constexpr const char *kLog = "PID_CBMD_CDOWN_DATA";
constexpr uint32_t kPool = 32;
constexpr uint32_t kHeadMax = 2048;    // request text, then the reply head
constexpr uint32_t kDataBuf = 4096;    // received packet bytes not yet decoded
constexpr uint32_t kReadsPerPass = 16;  // cloud reads of one step while bytes keep coming (64 KiB)
constexpr uint32_t kKeepUndecoded = 1499;  // a range ends only below this many undecoded bytes
constexpr uint32_t kWaitToken = 10;    // block steps skipped while the token or host is pending
constexpr uint32_t kWaitFileBusy = 1000;
constexpr uint32_t kWaitNoRoom = 1000;  // non-blocking steps skipped when the play cache is full
constexpr uint32_t kSockTimeOutS = 10;  // connect, handshake and the sending of the request
constexpr uint32_t kBusy = 100;
constexpr uint32_t kIndxMaxBytes = CBMD_CDOWN_IDEX_HEAD + CBMD_CDOWN_IDEX_MAX * CBMD_CDOWN_IDEX_ENTRY;

enum : uint8_t {  // request part states
    kReqIdle = 0,
    kReqAsked = 1,
    kReqRecv = 3,
    kReqNextRecv = 4,   // next range pending (from the receive step)
    kReqNextPause = 5,  // next range pending (after a pause)
    kReqDone = 6,
};
enum : uint8_t {  // steps of sending a request
    kGfNew = 1,
    kGfStarted = 2,
    kGfToken = 3,
    kGfTokenReady = 4,
    kGfHost = 5,
    kGfSent = 6,
};
enum : uint8_t { kPauseNone = 0, kPauseAsked = 1, kPauseAcked = 2, kPaused = 3 };

}  // namespace

struct stru_CBMD_DSLICE_REQ {
    std::atomic<uint8_t> ucReqState{kReqIdle};
    std::atomic<uint8_t> ucGetFileInfoStatus{0};  // read by the block thread's busy-file check
    uint32_t uiStrPos = 0;
    uint32_t uiEndPos = 0;
    uint32_t uiStoreType = 0;
    COS_SOCKET iSocket = COS_INVALID_SOCKET;
    stru_ITRD_SSL_CONN *pstSsl = nullptr;
    char aucRecvBuf[kHeadMax + 1] = {};
    uint32_t uiRecvBufLen = 0;
    uint32_t uiPendOff = 0;  // body bytes that came with the head, not yet moved on
    uint32_t uiPendLen = 0;
    uint32_t uiReqLen = 0;
    char aucFileId[CBMD_EID_FID_LEN] = {};
    char aucFileName[CBMD_EID_NAME_LEN] = {};
    stru_CBMD_EID_FILE *pstFile = nullptr;  // the event's entry: header lines, host and their tick
    stru_CBMD_FILE_TOKEN *pstToken = nullptr;
    stru_COS_INET_ADDR stAddr{};
};

struct stru_CBMD_DSLICE {
    std::mutex stepMu;  // held by the blocking step; a stop waits for none
    std::atomic<uint8_t> ucUsed{0};
    std::atomic<uint8_t> ucPause{kPauseNone};
    std::atomic<uint8_t> ucSliceDone{0};
    stru_CBMD_DSLICE_REQ stDataReq;
    stru_CBMD_DSLICE_REQ stIndxReq;
    uint8_t aucDataBuf[kDataBuf] = {};
    uint32_t uiDataLen = 0;
    uint8_t ucRecvFrom = 0;  // 1 cloud, 2 cache
    uint8_t ucHttpHead = 1;  // 1 head expected, 3 body
    uint8_t *pucDataFlag = nullptr;
    uint32_t uiDataFlagLen = 0;
    uint32_t uiFileOffset = 0;
    uint32_t uiSkipLen = 0;
    uint32_t uiLeftLen = 0;
    uint32_t uiRecvLen = 0;
    uint32_t uiNeedDownLen = 0;
    COS_FILE hFile = nullptr;
    uint8_t ucFirstRead = 0;
    stru_CBMD_CDOWN_DECPKT *pstDecPkt = nullptr;
    uint8_t ucIndxPhase = 0;
    std::vector<uint8_t> vecIndx;  // index bytes received
    uint32_t uiIndxCnt = 0;
    uint32_t uiBlockWait = 0;
    uint32_t uiUnBlockWait = 0;
    uint64_t llidPeerCid = 0;
    uint32_t uiMangeId = 0;
    uint32_t uiUserId = 0;
};

namespace {

struct DSliceModule {
    std::atomic<uint8_t> ucInit{0};
    std::array<stru_CBMD_DSLICE *, kPool> pool{};  // under the module mutex
    std::atomic<PFUN_CBMD_CDOWN_INDX> pfunIndx{nullptr};
};
DSliceModule g_ds;

std::recursive_mutex g_mu;  // the pool, pause bytes, task fields set by callers

const void *T(const stru_CBMD_DSLICE *d) { return d; }

std::string DataDir(uint64_t cid) {
    return std::string(Cos_GetCachePath()) + "/cloud_vb/" + std::to_string(cid) + "/data_vb";
}
std::string DataPath(const stru_CBMD_DSLICE *d, const char *fid) { return DataDir(d->llidPeerCid) + "/" + fid + ".data"; }
std::string FlagPath(const stru_CBMD_DSLICE *d, const char *fid) { return DataDir(d->llidPeerCid) + "/" + fid + ".flag"; }

void CloseConn(stru_CBMD_DSLICE_REQ *r) {
    if (r->pstSsl != nullptr) {
        iTrd_Ssl_Free(r->pstSsl);
        r->pstSsl = nullptr;
    }
    if (r->iSocket != COS_INVALID_SOCKET) {
        Cos_SocketClose(r->iSocket);
        r->iSocket = COS_INVALID_SOCKET;
    }
}

void ResetReq(stru_CBMD_DSLICE_REQ *r) {
    CloseConn(r);
    if (r->pstToken != nullptr) {
        Cbmd_CDown_FileTokenFree(r->pstToken);
        r->pstToken = nullptr;
    }
    r->ucGetFileInfoStatus = 0;
    r->uiRecvBufLen = 0;
    r->uiPendLen = 0;
    r->uiReqLen = 0;
    r->pstFile = nullptr;
    r->ucReqState.store(kReqIdle, std::memory_order_release);
}

void DropMap(stru_CBMD_DSLICE *d) {
    std::free(d->pucDataFlag);
    d->pucDataFlag = nullptr;
    d->uiDataFlagLen = 0;
}

void CloseFile(stru_CBMD_DSLICE *d) {
    if (d->hFile != nullptr) {
        Cos_FileClose(d->hFile);
        d->hFile = nullptr;
    }
}

// Both cache files of the slice gone; the rest comes from the cloud.
void CacheRmv(stru_CBMD_DSLICE *d, const char *fid) {
    CloseFile(d);
    DropMap(d);
    if (Cbmd_CDown_IsSafeName(fid) == 0) return;
    Cos_FileRmv(DataPath(d, fid).c_str());
    Cos_FileRmv(FlagPath(d, fid).c_str());
}

// Opens (or makes) the data file and reads the block map; any fault
// leaves the slice without cache.
void LoadCache(stru_CBMD_DSLICE *d) {
    CloseFile(d);
    DropMap(d);
    const char *fid = d->stDataReq.aucFileId;
    const char *cache = Cos_GetCachePath();
    if (cache == nullptr || cache[0] == '\0' || Cbmd_CDown_IsSafeName(fid) == 0) return;
    const std::string dir = DataDir(d->llidPeerCid);
    const std::string base = std::string(cache) + "/cloud_vb";
    for (const std::string &p : {base, base + "/" + std::to_string(d->llidPeerCid), dir})
        Cos_DirMake(p.c_str(), EN_COS_FILE_PERM_USR);
    const std::string data = DataPath(d, fid);
    const std::string flag = FlagPath(d, fid);
    if (Cos_FileIsExist(data.c_str()) == 0) {
        COS_FILE h = nullptr;
        if (Cos_FileOpen(data.c_str(), EN_COS_FILE_FLAG_CREATE_RW | EN_COS_FILE_FLAG_BIN | EN_COS_FILE_FLAG_NOFOLLOW,
                         &h) != COS_OK) {
            COS_LOG_ERR(kLog, "task[%p] open data file", T(d));
            return;
        }
        Cos_FileClose(h);
        Cos_FileRmv(flag.c_str());  // a map without its data means nothing
        Cbmd_CDown_AutoDel(EN_CBMD_CDOWN_NOTE_DATA, data.c_str());
    }
    if (Cos_FileOpen(data.c_str(), EN_COS_FILE_FLAG_RD | EN_COS_FILE_FLAG_WR | EN_COS_FILE_FLAG_BIN |
                                       EN_COS_FILE_FLAG_NOFOLLOW,
                     &d->hFile) != COS_OK) {
        d->hFile = nullptr;
        COS_LOG_ERR(kLog, "task[%p] open data file", T(d));
        return;
    }
    const uint32_t n = Cbmd_CDown_BlockCnt(d->stDataReq.uiEndPos);
    if (Cos_FileIsExist(flag.c_str()) == 0) {
        if (n == 0 || n > CBMD_CDOWN_FLAG_MAX) {
            CloseFile(d);
            return;
        }
        d->pucDataFlag = static_cast<uint8_t *>(std::calloc(n, 1));
        d->uiDataFlagLen = d->pucDataFlag != nullptr ? n : 0;
        return;
    }
    unsigned char *buf = nullptr;
    uint32_t len = 0;
    const bool ok = Cos_FileLoad(flag.c_str(), &buf, &len) == COS_OK &&
                    Cbmd_CDown_FlagParse(buf, len, n, &d->pucDataFlag, &d->uiDataFlagLen) == COS_OK;
    std::free(buf);
    if (!ok) {
        COS_LOG_WARN(kLog, "task[%p] flag file bad, cache dropped", T(d));
        CacheRmv(d, fid);
    }
}

// Closes the data file and writes the block map.
void DSSave(stru_CBMD_DSLICE *d) {
    const char *fid = d->stDataReq.aucFileId;
    if (d->hFile == nullptr) {
        COS_LOG_INFO(kLog, "task[%p] pstDSlice->stDSCache.hFile is null", T(d));
        DropMap(d);
        return;
    }
    CloseFile(d);
    if (d->pucDataFlag == nullptr || d->uiDataFlagLen == 0 || Cbmd_CDown_IsSafeName(fid) == 0) {
        COS_LOG_INFO(kLog, "task[%p] pucDataFlag[%p] uiDataFlagLen[%u]", T(d), static_cast<void *>(d->pucDataFlag),
                     d->uiDataFlagLen);
        DropMap(d);
        return;
    }
    uint8_t *img = nullptr;
    uint32_t len = 0;
    if (Cbmd_CDown_FlagBuild(d->pucDataFlag, d->uiDataFlagLen, &img, &len) == COS_OK) {
        const std::string flag = FlagPath(d, fid);
        const bool existed = Cos_FileIsExist(flag.c_str()) != 0;
        if (Cos_FileSave(flag.c_str(), img, len) == COS_OK) {
            if (!existed) Cbmd_CDown_AutoDel(EN_CBMD_CDOWN_NOTE_LIST, flag.c_str());
            COS_LOG_INFO(kLog, "task[%p] save pucFileId[%s]", T(d), fid);
        }
        std::free(img);
    }
    DropMap(d);
}

// Header lines of a token: "Name: value\r\n" lines, printable between.
bool HeaderLinesOk(const char *h) {
    if (h == nullptr) return false;
    for (const char *p = h; *p != '\0'; ++p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\r') {
            if (p[1] != '\n') return false;
            ++p;
            continue;
        }
        if (c == '\n' || (c < ' ' && c != '\t') || c == 0x7F) return false;
    }
    const size_t n = std::strlen(h);
    return n == 0 || (n >= 2 && h[n - 2] == '\r' && h[n - 1] == '\n');
}

// A path or host placed in the request line: printable, no spaces.
bool WordOk(const char *p) {
    if (p == nullptr || *p == '\0') return false;
    for (; *p != '\0'; ++p)
        if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7F) return false;
    return true;
}

// The request as it may be logged: path without its query, host, and the
// header values hidden.
std::string Shown(const stru_CBMD_DSLICE_REQ *r, uint32_t uiFrom, uint32_t uiTo) {
    std::string path = r->aucFileName;
    const size_t q = path.find('?');
    if (q != std::string::npos) path = path.substr(0, q) + "?***";
    const char *host = r->pstFile != nullptr && r->pstFile->pucHost != nullptr ? r->pstFile->pucHost : "";
    return "GET " + path + " Host: " + host + " headers: *** Range: bytes=" + std::to_string(uiFrom) + "-" +
           std::to_string(uiTo);
}

// Connects (time-outs set first), shakes hands with the host's name
// checked, sends the request and leaves the socket non-blocking.
uint32_t SendReqMsg(stru_CBMD_DSLICE *d, stru_CBMD_DSLICE_REQ *r) {
    const char *host = r->pstFile->pucHost;
    stru_COS_INET_ADDR addr = r->stAddr;
    addr.usPort = Cbmd_CDown_GetStoragePort();
    COS_SOCKET sock = COS_INVALID_SOCKET;
    if (Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_TCP, 1, 0, nullptr, &sock) != COS_OK) {
        COS_LOG_ERR(kLog, "task[%p] Connect fail", T(d));
        return COS_ERR;
    }
    r->iSocket = sock;
    Cos_SocketSetSendTimeOut(sock, kSockTimeOutS);
    Cos_SocketSetRecvTimeOut(sock, kSockTimeOutS);
    COS_BOOL connected = 0;
    if (Cos_SocketConnect(sock, &addr, &connected) != COS_OK) {
        COS_LOG_ERR(kLog, "task[%p] Connect fail", T(d));
        CloseConn(r);
        return COS_ERR;
    }
    if (iTrd_Ssl_Create(sock, &r->pstSsl) != COS_OK || iTrd_Ssl_SetHostName(r->pstSsl, host) != COS_OK ||
        iTrd_Ssl_SetConnectState(r->pstSsl, 1) != COS_OK) {
        COS_LOG_ERR(kLog, "task[%p] set fd", T(d));
        CloseConn(r);
        return COS_ERR;
    }
    if (iTrd_Ssl_Connect(r->pstSsl) != COS_OK) {
        COS_LOG_ERR(kLog, "task[%p] ssl connect, err %u", T(d), iTrd_Ssl_GetLastErr(r->pstSsl));
        CloseConn(r);
        return COS_ERR;
    }
    uint32_t done = 0;
    while (done < r->uiReqLen) {
        uint32_t wrote = 0;
        if (iTrd_Ssl_Write(r->pstSsl, r->aucRecvBuf + done, r->uiReqLen - done, &wrote) != COS_OK || wrote == 0) {
            COS_LOG_ERR(kLog, "task[%p] send ssl error", T(d));
            CloseConn(r);
            return COS_ERR;
        }
        done += wrote;
    }
    Cos_SocketSetOptBlk(sock, 0);
    r->ucGetFileInfoStatus = kGfSent;
    return COS_OK;
}

// Token, host and request for the range [uiFrom, uiTo]: 0 sent, 1 wait
// (uiBlockWait set), -1 failed.
int32_t TokenHostSend(stru_CBMD_DSLICE *d, stru_CBMD_DSLICE_REQ *r, uint32_t uiFrom, uint32_t uiTo) {
    if (r->ucGetFileInfoStatus == kGfStarted) {
        if (Cbmd_CDown_EidFileTokenValid(r->pstFile, Cos_GetTickCount()) != 0) {
            r->ucGetFileInfoStatus = kGfTokenReady;
        } else {
            COS_LOG_INFO(kLog, "task[%p] REQTOKEN", T(d));
            r->pstToken = Cbmd_CDown_GetFileToken(r->aucFileId, d->llidPeerCid);
            if (r->pstToken == nullptr) {
                COS_LOG_ERR(kLog, "task[%p] get token error", T(d));
                return -1;
            }
            r->ucGetFileInfoStatus = kGfToken;
        }
    }
    if (r->ucGetFileInfoStatus == kGfToken) {
        const uint8_t st = r->pstToken->ucEidState.load(std::memory_order_acquire);
        if (st == EN_CBMD_EID_STATE_SENT) {
            d->uiBlockWait = kWaitToken;
            return 1;
        }
        if (st != EN_CBMD_EID_STATE_READY ||
            Cbmd_CDown_EidFileTakeToken(r->pstFile, r->pstToken, Cos_GetTickCount()) != COS_OK) {
            COS_LOG_ERR(kLog, "task[%p] ucGetFileInfoStatus[%d]", T(d), static_cast<int>(st));
            Cbmd_CDown_FileTokenFree(r->pstToken);
            r->pstToken = nullptr;
            return -1;
        }
        r->pstToken = nullptr;
        r->ucGetFileInfoStatus = kGfTokenReady;
    }
    if (r->ucGetFileInfoStatus == kGfTokenReady) {
        COS_LOG_INFO(kLog, "task[%p] GETHOST", T(d));
        const int32_t found = Cbmd_CDown_GetCloudSerAddrEx(r->pstFile->pucHost, &r->stAddr);
        if (found < 0) {
            COS_LOG_ERR(kLog, "task[%p] get addr", T(d));
            return -1;
        }
        if (found == 0) {
            COS_LOG_INFO(kLog, "task[%p] get addr wait", T(d));
            d->uiBlockWait = kWaitToken;
            return 1;
        }
        r->ucGetFileInfoStatus = kGfHost;
    }
    if (r->ucGetFileInfoStatus != kGfHost) return -1;
    const char *host = r->pstFile->pucHost;
    const char *head = r->pstFile->pucHeaders;
    if (!WordOk(r->aucFileName) || !WordOk(host) || !HeaderLinesOk(head)) {
        COS_LOG_ERR(kLog, "task[%p] send msg %s", T(d), "(path, host or header lines refused)");
        return -1;
    }
    const int len = std::snprintf(r->aucRecvBuf, sizeof(r->aucRecvBuf),
                                  "GET %s HTTP/1.1\r\nHost: %s\r\n%sRange: bytes=%u-%u\r\n\r\n", r->aucFileName, host,
                                  head, uiFrom, uiTo);
    if (len < 0 || static_cast<uint32_t>(len) >= kHeadMax) {
        COS_LOG_ERR(kLog, "task[%p] send msg %s", T(d), "(request over 2048 bytes)");
        return -1;
    }
    r->uiReqLen = static_cast<uint32_t>(len);
    if (SendReqMsg(d, r) != COS_OK) {
        COS_LOG_ERR(kLog, "task[%p] send msg %s", T(d), Shown(r, uiFrom, uiTo).c_str());
        return -1;
    }
    COS_LOG_INFO(kLog, "task[%p] send req ok %s", T(d), Shown(r, uiFrom, uiTo).c_str());
    r->uiRecvBufLen = 0;
    return 0;
}

// The next range of the data part over the block map.
void PlanReq(stru_CBMD_DSLICE *d, bool bFirst) {
    stru_CBMD_DSLICE_REQ *r = &d->stDataReq;
    if (bFirst) LoadCache(d);
    stru_CBMD_CDOWN_RANGE rg{};
    const uint8_t *map = d->hFile != nullptr ? d->pucDataFlag : nullptr;
    const uint32_t mapLen = d->hFile != nullptr ? d->uiDataFlagLen : 0;
    Cbmd_CDown_PlanRange(r->uiStrPos, r->uiEndPos, bFirst ? 1 : 0, map, mapLen, d->uiDataLen, &rg);
    if (d->hFile != nullptr && Cos_FileSeek(d->hFile, EN_COS_FILE_SEEK_SET, static_cast<int32_t>(rg.uiFileOffset)) !=
                                   COS_OK) {
        CloseFile(d);
        DropMap(d);
        Cbmd_CDown_PlanRange(r->uiStrPos, r->uiEndPos, 0, nullptr, 0, d->uiDataLen, &rg);
    }
    d->ucRecvFrom = rg.ucFromCache != 0 ? 2 : 1;
    d->uiFileOffset = rg.uiFileOffset;
    d->uiSkipLen = rg.uiSkipLen;
    d->uiNeedDownLen = rg.uiNeedDownLen;
    d->uiLeftLen = rg.uiLeftLen;
    d->uiRecvLen = 0;
    d->ucFirstRead = 1;
}

int32_t SendDataReq(stru_CBMD_DSLICE *d, bool bFirst) {
    stru_CBMD_DSLICE_REQ *r = &d->stDataReq;
    if (r->ucGetFileInfoStatus == kGfStarted && r->uiRecvBufLen == 0) {
        PlanReq(d, bFirst);
        if (d->ucRecvFrom == 2) {
            COS_LOG_INFO(kLog, "task[%p] uiFileOffset[%u], uiNeedDownLen[%u]", T(d), d->uiFileOffset, d->uiNeedDownLen);
            r->ucGetFileInfoStatus = kGfSent;
            r->ucReqState.store(kReqRecv, std::memory_order_release);
            return 0;
        }
        r->uiRecvBufLen = 1;  // planned; token and host may take several steps
    }
    const int32_t ret = TokenHostSend(d, r, d->uiFileOffset, d->uiFileOffset + d->uiNeedDownLen - 1);
    if (ret != 0) return ret < 0 ? -1 : 0;
    d->ucHttpHead = 1;
    d->ucRecvFrom = 1;
    r->ucReqState.store(kReqRecv, std::memory_order_release);
    return 0;
}

void IndxReport(stru_CBMD_DSLICE *d, uint32_t uiCount, const stru_CBMD_CDOWN_INDX *pstIndx) {
    const PFUN_CBMD_CDOWN_INDX f = g_ds.pfunIndx.load();
    if (f != nullptr) f(d->uiUserId, uiCount, pstIndx);
}

void IndxFail(stru_CBMD_DSLICE *d) {
    ResetReq(&d->stIndxReq);
    IndxReport(d, 0, nullptr);
}

// Parses the collected index bytes and reports them.
void IndxDeliver(stru_CBMD_DSLICE *d) {
    std::vector<stru_CBMD_CDOWN_INDX> ent(d->uiIndxCnt + 1);
    uint32_t n = 0;
    if (Cbmd_CDown_IdexParse(d->vecIndx.data(), static_cast<uint32_t>(d->vecIndx.size()), ent.data(),
                             static_cast<uint32_t>(ent.size()), &n) != COS_OK) {
        IndxFail(d);
        return;
    }
    ResetReq(&d->stIndxReq);
    IndxReport(d, n, n != 0 ? ent.data() : nullptr);
}

// The index from the cache when every block it covers is held: 0 served,
// 1 not cached.
uint32_t LoadIndxCache(stru_CBMD_DSLICE *d) {
    stru_CBMD_DSLICE_REQ *r = &d->stIndxReq;
    const char *fid = r->aucFileId;
    if (Cbmd_CDown_IsSafeName(fid) == 0) return COS_ERR;
    const std::string data = DataPath(d, fid);
    const std::string flag = FlagPath(d, fid);
    if (Cos_FileIsExist(flag.c_str()) == 0) return COS_ERR;
    if (Cos_FileIsExist(data.c_str()) == 0) {
        Cos_FileRmv(flag.c_str());
        return COS_ERR;
    }
    unsigned char *buf = nullptr;
    uint32_t len = 0;
    uint8_t *map = nullptr;
    uint32_t mapLen = 0;
    const bool ok = Cos_FileLoad(flag.c_str(), &buf, &len) == COS_OK &&
                    Cbmd_CDown_FlagParse(buf, len, 0, &map, &mapLen) == COS_OK;
    std::free(buf);
    if (!ok) return COS_ERR;
    bool held = true;
    for (uint32_t b = r->uiStrPos / CBMD_CDOWN_BLOCK; b <= (r->uiEndPos - 1) / CBMD_CDOWN_BLOCK; ++b)
        held = held && b < mapLen && map[b] == CBMD_CDOWN_BLOCK_HELD;
    std::free(map);
    if (!held) return COS_ERR;
    const uint32_t want = r->uiEndPos - r->uiStrPos;
    d->vecIndx.assign(want, 0);
    uint32_t got = want;
    if (Cos_FileReadEx(data.c_str(), d->vecIndx.data(), &got, r->uiStrPos) != COS_OK || got != want ||
        Cbmd_CDown_IdexHead(d->vecIndx.data(), got, &d->uiIndxCnt) != COS_OK ||
        static_cast<uint64_t>(d->uiIndxCnt) * CBMD_CDOWN_IDEX_ENTRY + CBMD_CDOWN_IDEX_HEAD > got) {
        // A bad block: the cache of this file cannot be trusted.
        COS_LOG_WARN(kLog, "task[%p] index cache bad, dropped", T(d));
        Cos_FileRmv(data.c_str());
        Cos_FileRmv(flag.c_str());
        return COS_ERR;
    }
    d->vecIndx.resize(CBMD_CDOWN_IDEX_HEAD + d->uiIndxCnt * CBMD_CDOWN_IDEX_ENTRY);
    IndxDeliver(d);
    return COS_OK;
}

int32_t SendIndxReq(stru_CBMD_DSLICE *d) {
    stru_CBMD_DSLICE_REQ *r = &d->stIndxReq;
    if (r->ucGetFileInfoStatus == kGfNew) {
        COS_LOG_INFO(kLog, "task[%p] init", T(d));
        r->ucGetFileInfoStatus = kGfStarted;
        COS_LOG_INFO(kLog, "task[%p] start", T(d));
        if (LoadIndxCache(d) == COS_OK) return kBusy;
    }
    const int32_t ret = TokenHostSend(d, r, r->uiStrPos, r->uiEndPos - 1);
    if (ret < 0) {
        IndxFail(d);
        return kBusy;
    }
    if (ret > 0) return 1;
    d->ucIndxPhase = 1;
    d->vecIndx.clear();
    r->ucReqState.store(kReqRecv, std::memory_order_release);
    return kBusy;
}

// Reads with the TLS session: >0 bytes, 0 nothing yet, -1 failed.
int32_t ReadSome(stru_CBMD_DSLICE *d, stru_CBMD_DSLICE_REQ *r, void *buf, uint32_t len) {
    if (len == 0) return 0;
    int32_t got = 0;
    if (iTrd_Ssl_Read(r->pstSsl, buf, static_cast<int32_t>(len), &got) == COS_OK && got > 0) return got;
    if (iTrd_Ssl_GetLastErr(r->pstSsl) == ITRD_SSL_ERR_WANT_READ) return 0;
    COS_LOG_ERR(kLog, "task[%p],ssl fail", T(d));
    CloseConn(r);
    return -1;
}

// Reads the reply head into the part's buffer: 1 complete (status in
// *piStatus, the body bytes that came with it at aucRecvBuf + *puiHeadLen),
// 0 not yet, -1 failed (also for a head that fills the buffer).
int32_t RecvHead(stru_CBMD_DSLICE *d, stru_CBMD_DSLICE_REQ *r, int *piStatus, uint32_t *puiHeadLen) {
    if (r->uiRecvBufLen >= kHeadMax) return -1;
    const uint32_t before = r->uiRecvBufLen;
    const int32_t got = ReadSome(d, r, r->aucRecvBuf + before, kHeadMax - before);
    if (got <= 0) return got;
    r->uiRecvBufLen += static_cast<uint32_t>(got);
    r->aucRecvBuf[r->uiRecvBufLen] = '\0';
    const uint32_t from = before > 3 ? before - 3 : 0;
    const char *end = static_cast<const char *>(memmem(r->aucRecvBuf + from, r->uiRecvBufLen - from, "\r\n\r\n", 4));
    if (end == nullptr) {
        if (r->uiRecvBufLen >= kHeadMax) {
            COS_LOG_ERR(kLog, "task[%p] reply head over %u bytes", T(d), kHeadMax);
            CloseConn(r);
            return -1;
        }
        return 0;
    }
    *puiHeadLen = static_cast<uint32_t>(end - r->aucRecvBuf) + 4;
    int st = 0;
    if (std::strncmp(r->aucRecvBuf, "HTTP/1.", 7) == 0 && r->aucRecvBuf[8] == ' ') {
        for (int i = 9; i < 12 && r->aucRecvBuf[i] >= '0' && r->aucRecvBuf[i] <= '9'; ++i)
            st = st * 10 + (r->aucRecvBuf[i] - '0');
    }
    *piStatus = st;
    return 1;
}

// The value of a head line "Name:" (name without case) as a number pair
// and total "bytes A-B/T", or the Content-Length.
const char *HeadValue(const char *head, uint32_t headLen, const char *name) {
    const size_t n = std::strlen(name);
    for (const char *p = head; p != nullptr && p < head + headLen;) {
        const char *eol = static_cast<const char *>(memmem(p, static_cast<size_t>(head + headLen - p), "\r\n", 2));
        if (eol == nullptr) break;
        p = eol + 2;
        if (static_cast<size_t>(head + headLen - p) > n && strncasecmp(p, name, n) == 0 && p[n] == ':') {
            p += n + 1;
            while (*p == ' ' || *p == '\t') ++p;
            return p;
        }
    }
    return nullptr;
}

bool ReadNum(const char **pp, uint64_t *v) {
    const char *p = *pp;
    if (*p < '0' || *p > '9') return false;
    uint64_t x = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        x = x * 10 + static_cast<uint64_t>(*p - '0');
        if (x > UINT32_MAX) return false;
    }
    *v = x;
    *pp = p;
    return true;
}

// Whether the reply answers the range asked for: a 206 whose Content-Range
// starts at the offset and ends at the asked end (or at the file's end when
// that lies beyond the media), or a 200 when the whole file was asked for.
// May shorten uiNeedDownLen to the file's end.
bool RangeAccepted(stru_CBMD_DSLICE *d, int st, const char *head, uint32_t headLen) {
    const stru_CBMD_DSLICE_REQ *r = &d->stDataReq;
    const uint64_t want = static_cast<uint64_t>(d->uiFileOffset) + d->uiNeedDownLen - 1;
    if (st == 206) {
        const char *v = HeadValue(head, headLen, "Content-Range");
        uint64_t a = 0, b = 0, t = 0;
        if (v == nullptr || strncasecmp(v, "bytes ", 6) != 0) return false;
        v += 6;
        if (!ReadNum(&v, &a) || *v++ != '-' || !ReadNum(&v, &b) || *v++ != '/' || !ReadNum(&v, &t)) return false;
        if (a != d->uiFileOffset || b < a) return false;
        if (b == want) return true;
        // The file ends inside the last block asked for, past the media.
        if (b < want && b + 1 == t && t >= r->uiEndPos) {
            d->uiNeedDownLen = static_cast<uint32_t>(t - a);
            return true;
        }
        return false;
    }
    if (st == 200 && d->uiFileOffset == 0) {
        const char *v = HeadValue(head, headLen, "Content-Length");
        uint64_t n = 0;
        return v != nullptr && ReadNum(&v, &n) && n == d->uiNeedDownLen;
    }
    return false;
}

// Ends a range: 1 more of the slice is left (status 2), 0 the slice is done.
int32_t ResetDSlice(stru_CBMD_DSLICE *d) {
    stru_CBMD_DSLICE_REQ *r = &d->stDataReq;
    CloseConn(r);
    d->ucHttpHead = 1;
    const uint64_t s = static_cast<uint64_t>(d->uiFileOffset) + d->uiRecvLen;
    r->uiRecvBufLen = 0;
    r->uiPendLen = 0;
    if (s < r->uiEndPos) {
        r->uiStrPos = static_cast<uint32_t>(s);
        r->ucGetFileInfoStatus = kGfStarted;
        return 1;
    }
    COS_LOG_INFO(kLog, "task[%p] change file", T(d));
    DSSave(d);
    return 0;
}

// Cache writes and marks, decoding, and the end of the range.
int32_t AfterRecv(stru_CBMD_DSLICE *d, uint32_t uiNew, bool bFromCloud, bool bWasFull) {
    stru_CBMD_DSLICE_REQ *r = &d->stDataReq;
    if (bFromCloud && d->hFile != nullptr && uiNew != 0) {
        uint32_t len = uiNew;
        if (Cos_FileWrite(d->hFile, d->aucDataBuf + d->uiDataLen - uiNew, &len) != COS_OK || len != uiNew) {
            COS_LOG_WARN(kLog, "task[%p] cache write failed, the rest is not cached", T(d));
            CloseFile(d);
            DropMap(d);
        }
    }
    if (d->hFile != nullptr) {
        Cbmd_CDown_MarkBlock(d->pucDataFlag, d->uiDataFlagLen, d->uiFileOffset, d->uiRecvLen);
        // The block of the media's last byte is complete once the media end
        // is in: nothing beyond it is ever asked for.
        if (static_cast<uint64_t>(d->uiFileOffset) + d->uiRecvLen >= r->uiEndPos && r->uiEndPos != 0) {
            const uint32_t b = (r->uiEndPos - 1) / CBMD_CDOWN_BLOCK;
            if (b < d->uiDataFlagLen) d->pucDataFlag[b] = CBMD_CDOWN_BLOCK_HELD;
        }
    }
    const int32_t dec = Cbmd_CDown_DecBuf(d->pstDecPkt, d->aucDataBuf, &d->uiDataLen, &d->uiSkipLen, &d->uiLeftLen);
    if (dec < 0) return -1;
    if (dec == 1) d->uiUnBlockWait = kWaitNoRoom;
    if (d->uiRecvLen < d->uiNeedDownLen || (d->uiDataLen > kKeepUndecoded && d->uiLeftLen > 0)) {
        return bWasFull ? static_cast<int32_t>(kBusy) : 1;
    }
    if (ResetDSlice(d) == 1) {
        r->ucReqState.store(kReqNextRecv, std::memory_order_release);
        return 1;
    }
    d->uiDataLen = 0;
    r->ucReqState.store(kReqDone, std::memory_order_release);
    return 0;
}

int32_t RecvFromCloud(stru_CBMD_DSLICE *d) {
    stru_CBMD_DSLICE_REQ *r = &d->stDataReq;
    uint32_t uiNew = 0;
    if (d->ucHttpHead == 1) {
        int st = 0;
        uint32_t headLen = 0;
        const int32_t h = RecvHead(d, r, &st, &headLen);
        if (h < 0) return -1;
        if (h == 0) return 1;
        if (!RangeAccepted(d, st, r->aucRecvBuf, headLen)) {
            r->aucRecvBuf[std::min<uint32_t>(headLen, 200)] = '\0';
            COS_LOG_ERR(kLog, "task[%p],iHttpStatus[%d],recvbuf[%.*s]", T(d), st,
                        static_cast<int>(std::strcspn(r->aucRecvBuf, "\r\n")), r->aucRecvBuf);
            CloseConn(r);
            return -1;
        }
        d->ucHttpHead = 3;
        // The body bytes that came with the head wait in the head buffer
        // until the data buffer has room for them.
        r->uiPendOff = headLen;
        r->uiPendLen = std::min(r->uiRecvBufLen - headLen, d->uiNeedDownLen);
    }
    if (r->uiPendLen != 0) {
        const uint32_t n = std::min(r->uiPendLen, kDataBuf - d->uiDataLen);
        std::memcpy(d->aucDataBuf + d->uiDataLen, r->aucRecvBuf + r->uiPendOff, n);
        r->uiPendOff += n;
        r->uiPendLen -= n;
        d->uiDataLen += n;
        d->uiRecvLen += n;
        uiNew = n;
    }
    const bool wasFull = d->uiDataLen >= kDataBuf;
    if (r->uiPendLen == 0 && d->uiRecvLen < d->uiNeedDownLen && d->uiDataLen < kDataBuf) {
        const uint32_t want = std::min(kDataBuf - d->uiDataLen, d->uiNeedDownLen - d->uiRecvLen);
        const int32_t got = ReadSome(d, r, d->aucDataBuf + d->uiDataLen, want);
        if (got < 0) return -1;
        d->uiDataLen += static_cast<uint32_t>(got);
        d->uiRecvLen += static_cast<uint32_t>(got);
        uiNew += static_cast<uint32_t>(got);
    }
    return AfterRecv(d, uiNew, true, wasFull);
}

int32_t RecvFromCache(stru_CBMD_DSLICE *d) {
    const bool wasFull = d->uiDataLen >= kDataBuf;
    uint32_t want = std::min(d->uiNeedDownLen - d->uiRecvLen, kDataBuf - d->uiDataLen);
    if (want != 0) {
        uint32_t got = want;
        if (d->hFile == nullptr || Cos_FileRead(d->hFile, d->aucDataBuf + d->uiDataLen, &got) != COS_OK || got == 0) {
            COS_LOG_ERR(kLog, "task[%p],errno[%d]", T(d), errno);
            CacheRmv(d, d->stDataReq.aucFileId);
            return -1;
        }
        if (d->ucFirstRead != 0) {
            COS_LOG_INFO(kLog, "task[%p],uiReadLen[%u]", T(d), got);
            d->ucFirstRead = 0;
        }
        d->uiDataLen += got;
        d->uiRecvLen += got;
    }
    return AfterRecv(d, 0, false, wasFull);
}

// Index reception: 0 nothing yet or done, 1 bytes came.
int32_t RecvIndx(stru_CBMD_DSLICE *d) {
    stru_CBMD_DSLICE_REQ *r = &d->stIndxReq;
    if (d->ucIndxPhase == 1) {
        int st = 0;
        uint32_t headLen = 0;
        const int32_t h = RecvHead(d, r, &st, &headLen);
        if (h < 0) {
            IndxFail(d);
            return 1;
        }
        if (h == 0) return 0;
        if (st < 200 || st > 299) {
            COS_LOG_ERR(kLog, "task[%p] index iHttpStatus[%d]", T(d), st);
            IndxFail(d);
            return 1;
        }
        d->vecIndx.assign(r->aucRecvBuf + headLen, r->aucRecvBuf + r->uiRecvBufLen);
        d->ucIndxPhase = 2;
    } else {
        uint8_t buf[kDataBuf];
        const uint32_t cap = d->ucIndxPhase == 2 ? CBMD_CDOWN_IDEX_HEAD
                                                 : CBMD_CDOWN_IDEX_HEAD + d->uiIndxCnt * CBMD_CDOWN_IDEX_ENTRY;
        const uint32_t have = static_cast<uint32_t>(d->vecIndx.size());
        const int32_t got = ReadSome(d, r, buf, cap > have ? std::min<uint32_t>(cap - have, sizeof(buf)) : 0);
        if (got < 0) {
            IndxFail(d);
            return 1;
        }
        if (got == 0 && cap > have) return 0;
        d->vecIndx.insert(d->vecIndx.end(), buf, buf + got);
    }
    if (d->ucIndxPhase == 2 && d->vecIndx.size() >= CBMD_CDOWN_IDEX_HEAD) {
        if (Cbmd_CDown_IdexHead(d->vecIndx.data(), CBMD_CDOWN_IDEX_HEAD, &d->uiIndxCnt) != COS_OK) {
            IndxFail(d);
            return 1;
        }
        d->ucIndxPhase = 3;
    }
    if (d->ucIndxPhase == 3) {
        const size_t need = CBMD_CDOWN_IDEX_HEAD + static_cast<size_t>(d->uiIndxCnt) * CBMD_CDOWN_IDEX_ENTRY;
        if (d->vecIndx.size() >= need) {
            d->vecIndx.resize(need);
            IndxDeliver(d);
        }
    }
    return 1;
}

void FreeLocked(stru_CBMD_DSLICE *d) {
    DSSave(d);
    if (d->pstDecPkt != nullptr) Cbmd_CDown_DecPktFree(d->pstDecPkt);
    d->pstDecPkt = nullptr;
    ResetReq(&d->stDataReq);
    ResetReq(&d->stIndxReq);
    d->vecIndx.clear();
    d->vecIndx.shrink_to_fit();
    d->ucUsed.store(0, std::memory_order_release);
}

// Copies a request's texts and the entry into a part.
bool FillReq(stru_CBMD_DSLICE *d, stru_CBMD_DSLICE_REQ *r, stru_CBMD_EID_FILE *f, uint32_t s, uint32_t e) {
    if (f == nullptr || Cbmd_CDown_IsSafeName(f->aucFid) == 0 || s >= e) {
        COS_LOG_ERR(kLog, "task[%p] bad slice entry", T(d));
        return false;
    }
    std::snprintf(r->aucFileId, sizeof(r->aucFileId), "%s", f->aucFid);
    std::snprintf(r->aucFileName, sizeof(r->aucFileName), "%s", f->aucName);
    r->uiStoreType = static_cast<uint32_t>(f->iStoreType);
    r->uiStrPos = s;
    r->uiEndPos = e;
    r->pstFile = f;
    r->ucGetFileInfoStatus = kGfNew;
    r->uiRecvBufLen = 0;
    return true;
}

}  // namespace

uint32_t Cbmd_CDown_DSliceInit() {
    {
        std::lock_guard<std::recursive_mutex> lock(g_mu);
        g_ds.pool.fill(nullptr);
    }
    Cbmd_Cdown_DecPackectInit();
    g_ds.ucInit.store(1);
    return COS_OK;
}

uint32_t Cbmd_CDown_DSliceDestroy() {
    {
        std::lock_guard<std::recursive_mutex> lock(g_mu);
        for (stru_CBMD_DSLICE *&d : g_ds.pool) {
            if (d == nullptr) continue;
            if (d->ucUsed.load() != 0) FreeLocked(d);
            delete d;
            d = nullptr;
        }
    }
    Cbmd_Cdown_DecPackectDestroy();
    g_ds.ucInit.store(0);
    return COS_OK;
}

stru_CBMD_DSLICE *Cbmd_CDown_DSliceAlloc(uint32_t uiUserId, uint32_t uiMangeId, uint64_t llidPeerCid) {
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    for (stru_CBMD_DSLICE *&d : g_ds.pool) {
        if (d == nullptr) d = new (std::nothrow) stru_CBMD_DSLICE;
        if (d == nullptr) break;
        if (d->ucUsed.load() != 0) continue;
        d->~stru_CBMD_DSLICE();
        new (d) stru_CBMD_DSLICE;
        d->uiUserId = uiUserId;
        d->uiMangeId = uiMangeId;
        d->llidPeerCid = llidPeerCid;
        d->ucUsed.store(1, std::memory_order_release);
        COS_LOG_INFO(kLog, "task[%p] create, uiUserId[%u], uiMangeId[%u]", T(d), uiUserId, uiMangeId);
        return d;
    }
    COS_LOG_ERR(kLog, "malloc fail");
    return nullptr;
}

uint32_t Cbmd_CDown_DSliceFree(stru_CBMD_DSLICE *pstDSlice) {
    COS_CHECK_PTR(kLog, pstDSlice);
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    if (pstDSlice->ucUsed.load() == 0) return COS_ERR;
    FreeLocked(pstDSlice);
    return COS_OK;
}

uint32_t Cbmd_CDown_DSlice(stru_CBMD_DSLICE *pstDSlice, stru_CBMD_EID_FILE *pstFile, uint32_t uiStrPos,
                           uint32_t uiEndPos, const struct_MEDT_AV_DES *pstDes) {
    COS_CHECK_PTR(kLog, pstDSlice);
    COS_CHECK_PTR(kLog, pstDes);
    stru_CBMD_DSLICE *d = pstDSlice;
    stru_CBMD_DSLICE_REQ *r = &d->stDataReq;
    const uint8_t st = r->ucReqState.load(std::memory_order_acquire);
    if (st != kReqIdle && st != kReqDone) {
        COS_LOG_ERR(kLog, "task[%p] not down ok", T(d));
        return COS_ERR;
    }
    if (!FillReq(d, r, pstFile, uiStrPos, uiEndPos)) return COS_ERR;
    if (d->pstDecPkt != nullptr) {
        Cbmd_CDown_ReSetDes(d->pstDecPkt, pstDes);
    } else {
        d->pstDecPkt = Cbmd_CDown_DecPktAlloc(d->uiMangeId, pstDes);
        if (d->pstDecPkt == nullptr) return COS_ERR;
    }
    d->ucHttpHead = 1;
    d->ucSliceDone.store(0);
    COS_LOG_INFO(kLog, "task[%p] req slice pucFileId %s, pucFileName %s, uiStrPos[%u], uiEndPos[%u]", T(d),
                 r->aucFileId, "(path)", uiStrPos, uiEndPos);
    r->ucReqState.store(kReqAsked, std::memory_order_release);
    return COS_OK;
}

uint32_t Cbmd_CDown_GetSliceIndx(stru_CBMD_DSLICE *pstDSlice, stru_CBMD_EID_FILE *pstFile, uint32_t uiIndxPos,
                                 uint32_t uiIndxSize, PFUN_CBMD_CDOWN_INDX pfunIndx) {
    COS_CHECK_PTR(kLog, pstDSlice);
    stru_CBMD_DSLICE *d = pstDSlice;
    stru_CBMD_DSLICE_REQ *r = &d->stIndxReq;
    const uint8_t st = r->ucReqState.load(std::memory_order_acquire);
    if (st != kReqIdle && st != kReqDone) {
        COS_LOG_ERR(kLog, "task[%p] not down ok", T(d));
        return COS_ERR;
    }
    const uint64_t end = static_cast<uint64_t>(uiIndxPos) + uiIndxSize;
    if (uiIndxSize < CBMD_CDOWN_IDEX_HEAD || uiIndxSize > kIndxMaxBytes || end > UINT32_MAX) {
        COS_LOG_ERR(kLog, "task[%p] index size[%u] refused", T(d), uiIndxSize);
        return COS_ERR;
    }
    if (!FillReq(d, r, pstFile, uiIndxPos, static_cast<uint32_t>(end))) return COS_ERR;
    d->ucIndxPhase = 1;
    d->vecIndx.clear();
    d->uiIndxCnt = 0;
    g_ds.pfunIndx.store(pfunIndx);
    COS_LOG_INFO(kLog, "task[%p] req index pucFileId %s, pucFileName %s, uiIndxPos[%u], uiIndxSize[%u]", T(d),
                 r->aucFileId, "(path)", uiIndxPos, uiIndxSize);
    r->ucReqState.store(kReqAsked, std::memory_order_release);
    return COS_OK;
}

uint32_t Cbmd_CDown_DSliceStop(stru_CBMD_DSLICE *pstDSlice) {
    COS_CHECK_PTR(kLog, pstDSlice);
    stru_CBMD_DSLICE *d = pstDSlice;
    std::unique_lock<std::mutex> step(d->stepMu, std::try_to_lock);
    if (!step.owns_lock()) return COS_ERR;  // a blocking step runs: the caller tries again
    DSSave(d);
    ResetReq(&d->stDataReq);
    if (d->pstDecPkt != nullptr) Cbmd_CDown_DecPktReset(d->pstDecPkt);
    d->uiDataLen = 0;
    d->uiUnBlockWait = 0;
    d->ucSliceDone.store(0);
    return COS_OK;
}

uint32_t Cbmd_CDown_PauseSlice(stru_CBMD_DSLICE *pstDSlice) {
    COS_CHECK_PTR(kLog, pstDSlice);
    COS_LOG_INFO(kLog, "task[%p] pause", T(pstDSlice));
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    pstDSlice->ucPause.store(kPauseAsked);
    return COS_OK;
}

uint32_t Cbmd_CDown_ResumeSlice(stru_CBMD_DSLICE *pstDSlice) {
    COS_CHECK_PTR(kLog, pstDSlice);
    COS_LOG_INFO(kLog, "task[%p] Resume", T(pstDSlice));
    std::lock_guard<std::recursive_mutex> lock(g_mu);
    pstDSlice->ucPause.store(kPauseNone);
    return COS_OK;
}

int32_t Cbmd_CDown_DSliceBlock(stru_CBMD_DSLICE *pstDSlice) {
    if (pstDSlice == nullptr) return -1;
    stru_CBMD_DSLICE *d = pstDSlice;
    std::lock_guard<std::mutex> step(d->stepMu);
    if (d->uiBlockWait > 0) {
        --d->uiBlockWait;
        return 1;
    }
    int32_t units = 0;
    if (d->stIndxReq.ucReqState.load(std::memory_order_acquire) == kReqAsked) {
        if (SendIndxReq(d) < 0) return -1;
        units = 1;
    }
    stru_CBMD_DSLICE_REQ *r = &d->stDataReq;
    const uint8_t pause = d->ucPause.load();
    if (pause == kPauseNone) {
        const uint8_t st = r->ucReqState.load(std::memory_order_acquire);
        if (st == kReqNextRecv || st == kReqNextPause) {
            if (SendDataReq(d, false) < 0) return -1;
            return static_cast<int32_t>(kBusy);
        }
        if (st == kReqAsked) {
            if (r->ucGetFileInfoStatus == kGfNew) {
                std::lock_guard<std::recursive_mutex> lock(g_mu);
                for (const stru_CBMD_DSLICE *o : g_ds.pool) {
                    if (o == nullptr || o == d || o->ucUsed.load() == 0) continue;
                    const uint8_t ost = o->stDataReq.ucReqState.load(std::memory_order_acquire);
                    if (ost != kReqIdle && ost != kReqDone && o->stDataReq.ucGetFileInfoStatus > kGfNew &&
                        std::strcmp(o->stDataReq.aucFileId, r->aucFileId) == 0) {
                        d->uiBlockWait = kWaitFileBusy;
                        return 0;
                    }
                }
                r->ucGetFileInfoStatus = kGfStarted;
            }
            if (SendDataReq(d, true) < 0) return -1;
            return static_cast<int32_t>(kBusy);
        }
        return units;
    }
    if (pause == kPauseAsked) {
        std::lock_guard<std::recursive_mutex> lock(g_mu);
        if (d->ucPause.load() == kPauseAsked) d->ucPause.store(kPauseAcked);
        return 1;
    }
    return units;
}

int32_t Cbmd_CDown_DSIndxUnBlock(stru_CBMD_DSLICE *pstDSlice) {
    if (pstDSlice == nullptr) return -1;
    if (pstDSlice->stIndxReq.ucReqState.load(std::memory_order_acquire) == kReqRecv) return RecvIndx(pstDSlice);
    return 0;
}

int32_t Cbmd_CDown_DSliceUnBlock(stru_CBMD_DSLICE *pstDSlice) {
    if (pstDSlice == nullptr) return -1;
    stru_CBMD_DSLICE *d = pstDSlice;
    int32_t units = Cbmd_CDown_DSIndxUnBlock(d);
    if (units < 0) return -1;
    stru_CBMD_DSLICE_REQ *r = &d->stDataReq;
    const uint8_t pause = d->ucPause.load();
    if (pause == kPauseNone) {
        if (d->uiUnBlockWait > 0) {
            --d->uiUnBlockWait;  // the play cache had no room
            return 1;
        }
        if (d->ucSliceDone.load() != 0) {
            d->ucSliceDone.store(0);
            return 0;
        }
        if (r->ucReqState.load(std::memory_order_acquire) != kReqRecv) return units + 1;
        if (d->ucRecvFrom == 2) return RecvFromCache(d);
        // Reads again while the network has bytes ready, so the download is
        // not held to one buffer a pass; bounded, so that the other players
        // of the thread get their turn, and never past a full play cache,
        // the range's end or a pause. Stopped by the bound, the step asks
        // for the next pass at once.
        for (uint32_t n = 0;; ++n) {
            const uint32_t before = d->uiRecvLen;
            const int32_t ret = RecvFromCloud(d);
            if (ret <= 0 || d->uiRecvLen == before || d->uiUnBlockWait > 0 || d->ucPause.load() != kPauseNone ||
                r->ucReqState.load(std::memory_order_acquire) != kReqRecv) {
                return ret;
            }
            if (n + 1 == kReadsPerPass) return std::max(ret, static_cast<int32_t>(kBusy));
        }
    }
    if (pause == kPauseAcked) {
        std::lock_guard<std::recursive_mutex> lock(g_mu);
        // The transfer stops only while media bytes are still to come; a
        // range that has them all is left to be decoded after the resume.
        if (r->ucReqState.load(std::memory_order_acquire) == kReqRecv &&
            static_cast<uint64_t>(d->uiFileOffset) + d->uiRecvLen < r->uiEndPos && ResetDSlice(d) == 1) {
            r->ucReqState.store(kReqNextPause, std::memory_order_release);
        }
        if (d->ucPause.load() == kPauseAcked) d->ucPause.store(kPaused);
    }
    return units + 1;  // never 0 while paused: that would read as the slice's end
}
