// Cloud event thumbnails: one request per (peer, event) answered once by
// message 3 with the picture, taken from the thumbnail cache, or fetched by
// an HTTPS GET whose host, path and header lines come from the event lists
// or from the picture-URL query.
//
// Owns: the request list (records made with new, freed at delivery or
// destruction) and each request's picture buffer until the message hands it
// to the receiver; TLS sessions and sockets of the requests.
//
// Threads and locks: requests are made by any thread under the icon mutex.
// The block thread (blocking step) holds the step mutex for its whole pass
// and the icon mutex only while moving between requests and delivering: it
// resolves, connects and sends without it, so the player thread (reading
// step, under the icon mutex) keeps reading other pictures meanwhile. The
// status (atomic) hands a request over: 0, 2 and delivery belong to the
// block thread, 1 to the HTTP callbacks, 4 and 5 to the player thread. The
// HTTP callbacks find their request by id in the list under the icon mutex,
// so a callback for a request already delivered or destroyed finds nothing.
// Order: step mutex before icon mutex. Destruction takes the step mutex, so
// it never frees a request the block thread works on. HTTP requests are
// cancelled with no lock held (the client may be inside a callback that
// waits for the icon mutex).
//
// Bounds: at most 3 picture connections open; a head of at most 2,048 bytes;
// a picture of at most 1,024,000 bytes (larger answers fail); a GET request
// that does not fit 2,048 bytes fails; sockets time out after 10 s.
#include <strings.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <list>
#include <mutex>
#include <new>
#include <string>

#include "cbmd.h"
#include "cbmd_cdown.h"
#include "cbmd_cdown_int.h"
#include "fuzz/cbmd_cdown_meta_fuzz.h"
#include "cos_file.h"
#include "cos_log.h"
#include "cos_msg.h"
#include "cos_pid.h"
#include "cos_sys.h"
#include "cos_types.h"
#include "itrd_json.h"
#include "itrd_ssl.h"
#include "mecf.h"
#include "tras_addr.h"
#include "tras_http.h"

namespace {

constexpr const char *kLog = "PID_CBMD_FILE_ICON";
constexpr uint32_t kCheck = 0xAB1287BB;
constexpr uint32_t kBufLen = 2048;         // query reply, GET request, reply head
constexpr uint32_t kEidMax = 64;
constexpr uint32_t kHostMax = 255;
constexpr uint32_t kMaxConns = 3;          // picture connections open at once
constexpr uint32_t kAddrWaitPasses = 100;  // passes spent waiting for the host's address
constexpr uint32_t kReadPiece = 4096;      // picture bytes read per request per pass
constexpr uint32_t kSockTimeOutS = 10;     // connect, handshake, send and blocking reads
constexpr uint32_t kNotInitEvery = 35;
constexpr uint32_t kBusy = 100;

struct IconNode {
    uint32_t uiCheck = kCheck;
    std::atomic<uint32_t> uiStatus{EN_CBMD_ICON_STATUS_NEW};
    uint32_t uiTestTimes = 0;
    uint8_t ucActive = 0;
    uint64_t llidPeerCid = 0;
    uint32_t uiHttpHandle = 0;
    char aucHost[kHostMax + 1] = {};
    char aucCacheBuf[kBufLen + 1] = {};  // one spare byte keeps a text terminated
    uint32_t uiHttpRecvLen = 0;          // query reply, then the head read so far
    uint32_t uiReqLen = 0;               // the GET request
    uint8_t *pucIconBuf = nullptr;       // malloc'd
    uint32_t uiIconLen = 0;
    uint32_t uiIconRecvLen = 0;
    uint64_t lluReqId = 0;
    char aucEid[kEidMax + 1] = {};
    uint8_t ucVersion = 0;
    stru_ITRD_SSL_CONN *pstSsl = nullptr;
    COS_SOCKET iSock = COS_INVALID_SOCKET;
};

struct IconModule {
    std::atomic<uint8_t> ucInit{0};
    std::mutex mu;       // the icon mutex: the list, reading, callbacks
    std::mutex stepMu;   // one blocking pass, or destruction
    std::list<IconNode *> reqs;
    uint64_t lluNextId = CBMD_CDOWN_ICON_REQID_BASE;
    std::atomic<uint32_t> uiOpenConns{0};
    std::atomic<uint32_t> auiNotInit[3] = {};
};

IconModule g_icon;

void *UserOf(const IconNode *n) { return reinterpret_cast<void *>(static_cast<uintptr_t>(n->lluReqId)); }

void NotInit(uint32_t which) {
    if (g_icon.auiNotInit[which].fetch_add(1) % kNotInitEvery == 0) {
        COS_LOG(kLog, EN_COS_LOG_LVL_WARNFILTER, "not init");
    }
}

void CloseConn(IconNode *n) {
    if (n->pstSsl != nullptr) {
        iTrd_Ssl_Free(n->pstSsl);
        n->pstSsl = nullptr;
    }
    if (n->iSock != COS_INVALID_SOCKET) {
        Cos_SocketClose(n->iSock);
        n->iSock = COS_INVALID_SOCKET;
    }
}

void FreeNode(IconNode *n) {
    CloseConn(n);
    std::free(n->pucIconBuf);
    n->uiCheck = 0;
    delete n;
}

// A service-supplied text placed in a request line: printable, no spaces.
bool Token(const char *p) {
    if (p == nullptr || *p == '\0') return false;
    for (; *p != '\0'; ++p) {
        if (static_cast<unsigned char>(*p) <= ' ' || *p == 0x7F) return false;
    }
    return true;
}

// Writes the GET request into the buffer; false when it does not fit.
bool BuildGet(IconNode *n, const char *pucName, const char *pucHeaders) {
    const int len = std::snprintf(n->aucCacheBuf, sizeof(n->aucCacheBuf) - 1, "GET %s HTTP/1.1\r\nHost: %s\r\n%s\r\n",
                                  pucName, n->aucHost, pucHeaders);
    if (len < 0 || static_cast<uint32_t>(len) >= kBufLen) {
        COS_LOG_ERR(kLog, "task[%p] req too long %d", static_cast<void *>(n), len);
        n->uiReqLen = 0;
        return false;
    }
    n->uiReqLen = static_cast<uint32_t>(len);
    return true;
}

// The request as it may be logged: the path up to its query, the host, and
// the names of the header lines with their values hidden.
std::string Shown(const IconNode *n) {
    const std::string req(n->aucCacheBuf, n->uiReqLen);
    const size_t lineEnd = req.find("\r\n");
    std::string first = req.substr(0, lineEnd);
    const size_t q = first.find('?');
    if (q != std::string::npos) first = first.substr(0, q) + "?*** HTTP/1.1";
    std::string out = first + " | Host: " + n->aucHost;
    size_t pos = lineEnd == std::string::npos ? req.size() : lineEnd + 2;
    while (pos < req.size()) {
        const size_t e = req.find("\r\n", pos);
        const std::string line = req.substr(pos, e == std::string::npos ? std::string::npos : e - pos);
        pos = e == std::string::npos ? req.size() : e + 2;
        if (line.empty() || line.compare(0, 5, "Host:") == 0) continue;
        const size_t colon = line.find(':');
        out += " | " + line.substr(0, colon) + ": ***";
    }
    return out;
}

std::string NewPath(const IconNode *n, const char *cache) {
    return std::string(cache) + "/cloud_vb/" + std::to_string(n->llidPeerCid) + "/icon_vb/" + n->aucEid + ".jpg";
}

std::string OldPath(const IconNode *n, const char *cache) {
    return std::string(cache) + "/cloud/" + std::to_string(n->llidPeerCid) + "/" + n->aucEid + ".jpg";
}

// Reads a cached picture of 100 to 1,024,000 bytes into the request.
bool ReadLocal(IconNode *n) {
    const char *cache = Cos_GetCachePath();
    if (cache == nullptr || cache[0] == '\0') {
        COS_LOG_ERR(kLog, "task[%p] pucLocalPath %p is err", static_cast<void *>(n), static_cast<const void *>(cache));
        return false;
    }
    const std::string paths[2] = {NewPath(n, cache), OldPath(n, cache)};
    for (int i = 0; i < 2; ++i) {
        const std::string &p = paths[i];
        if (Cos_FileIsExist(p.c_str()) == 0) continue;
        COS_LOG_INFO(kLog, "task[%p] open %d %s", static_cast<void *>(n), i, p.c_str());
        COS_FILE h = nullptr;
        constexpr uint32_t kOpen = EN_COS_FILE_FLAG_RD | EN_COS_FILE_FLAG_BIN | EN_COS_FILE_FLAG_NOFOLLOW;
        if (Cos_FileOpen(p.c_str(), kOpen, &h) != COS_OK) {
            COS_LOG_ERR(kLog, "task[%p] open aucFileName %s", static_cast<void *>(n), p.c_str());
            continue;
        }
        uint32_t size = 0;
        if (Cos_FileSize(h, &size) != COS_OK) {
            COS_LOG_ERR(kLog, "task[%p] aucFileName %s Cos_FileSize err", static_cast<void *>(n), p.c_str());
            Cos_FileClose(h);
            continue;
        }
        if (size < CBMD_CDOWN_ICON_MIN || size > CBMD_CDOWN_ICON_MAX) {
            COS_LOG_ERR(kLog, "task[%p] aucFileName %s uiIconRecvLen %d err", static_cast<void *>(n), p.c_str(),
                        static_cast<int>(size));
            Cos_FileClose(h);
            continue;
        }
        auto *buf = static_cast<uint8_t *>(std::malloc(size));
        if (buf == nullptr) {
            COS_LOG_ERR(kLog, "task[%p] aucFileName %s malloc uiIconRecvLen %d fail", static_cast<void *>(n),
                        p.c_str(), static_cast<int>(size));
            Cos_FileClose(h);
            continue;
        }
        uint32_t got = size;
        const uint32_t ret = Cos_FileRead(h, buf, &got);
        Cos_FileClose(h);
        if (ret != COS_OK || got != size) {
            COS_LOG_ERR(kLog, "task[%p] read aucFileName %s err, uiReadSize %u, uiIconRecvLen %u",
                        static_cast<void *>(n), p.c_str(), got, size);
            std::free(buf);
            continue;
        }
        n->pucIconBuf = buf;
        n->uiIconLen = n->uiIconRecvLen = size;
        return true;
    }
    return false;
}

void WriteIconToFile(IconNode *n) {
    const char *cache = Cos_GetCachePath();
    if (cache == nullptr || cache[0] == '\0') {
        COS_LOG_ERR(kLog, "task[%p] get Path", static_cast<void *>(n));
        return;
    }
    const std::string base = std::string(cache) + "/cloud_vb";
    const std::string peer = base + "/" + std::to_string(n->llidPeerCid);
    for (const std::string &d : {base, peer, peer + "/icon_vb"}) Cos_DirMake(d.c_str(), EN_COS_FILE_PERM_USR);
    const std::string path = NewPath(n, cache);
    Cbmd_CDown_AutoDel(EN_CBMD_CDOWN_NOTE_ICON, path.c_str());
    // Written whole under a temporary name, then renamed: a reader never
    // sees half a picture, and a link planted at the name is replaced.
    if (Cos_FileSave(path.c_str(), n->pucIconBuf, n->uiIconRecvLen) != COS_OK) {
        COS_LOG_ERR(kLog, "task[%p] open file %s", static_cast<void *>(n), path.c_str());
        return;
    }
    COS_LOG_INFO(kLog, "task[%p] write %d to file %s", static_cast<void *>(n), static_cast<int>(n->uiIconRecvLen),
                 path.c_str());
}

// ------------------------------------------------------ picture-URL query

// The caller holds the icon mutex.
IconNode *FindLocked(void *pvUser) {
    if (g_icon.ucInit.load() == 0) {
        COS_LOG_INFO(kLog, "not init");
        return nullptr;
    }
    const uint64_t id = static_cast<uint64_t>(reinterpret_cast<uintptr_t>(pvUser));
    for (IconNode *n : g_icon.reqs) {
        if (n->lluReqId != id) continue;
        if (n->uiCheck != kCheck) break;
        if (n->uiStatus.load() != EN_CBMD_ICON_STATUS_QUERY) {
            COS_LOG_ERR(kLog, "task[%p] uiStatus %d", static_cast<void *>(n), static_cast<int>(n->uiStatus.load()));
            return nullptr;
        }
        return n;
    }
    COS_LOG_ERR(kLog, "task[%p] check", pvUser);
    return nullptr;
}

void OnQueryRecv(const uint8_t *pucData, uint32_t uiLen, void *pvUser) {
    std::lock_guard<std::mutex> lock(g_icon.mu);
    IconNode *n = FindLocked(pvUser);
    if (n == nullptr) return;
    if (static_cast<uint64_t>(n->uiHttpRecvLen) + uiLen < kBufLen) {
        std::memcpy(n->aucCacheBuf + n->uiHttpRecvLen, pucData, uiLen);
        n->uiHttpRecvLen += uiLen;
        return;
    }
    COS_LOG_ERR(kLog, "task[%p] recv uiRecvLen(%u) + uiLen(%u) > 2048", static_cast<void *>(n), n->uiHttpRecvLen,
                uiLen);
    n->uiStatus.store(EN_CBMD_ICON_STATUS_RECVERR);
}

// Parses the query reply in the buffer; the new status.
uint32_t AnalysisIconInfo(IconNode *n) {
    if (n->uiHttpRecvLen == 0) {
        COS_LOG_ERR(kLog, "task[%p] icon info req uiHttpRecvLen = 0", static_cast<void *>(n));
        return EN_CBMD_ICON_STATUS_SENDERR;
    }
    ITRD_JSON *root = iTrd_Json_Parse(n->aucCacheBuf);
    const void *t = n;
    uint32_t st = EN_CBMD_ICON_STATUS_RECVERR;
    int32_t status = -1;
    const char *host = nullptr;
    const char *name = nullptr;
    const char *headers = nullptr;
    ITRD_JSON *list = iTrd_Json_GetObjectItem(root, "picture_list");
    ITRD_JSON *pic = iTrd_Json_GetObjectItem(iTrd_Json_GetArrayItem(list, 0), "pic");
    if (root == nullptr) {
        COS_LOG_ERR(kLog, "task[%p] icon info %s", t, "(not json)");
    } else if (iTrd_Json_GetInt(iTrd_Json_GetObjectItem(root, "status"), &status) != COS_OK || status != 0) {
        COS_LOG_ERR(kLog, "task[%p] icon info %d, status", t, static_cast<int>(status));
    } else if (pic == nullptr) {
        COS_LOG_ERR(kLog, "task[%p] icon info %s, pic", t, "");
    } else if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(pic, "Host"), &host) != COS_OK ||
               std::strlen(host) > kHostMax || !Token(host)) {
        COS_LOG_ERR(kLog, "task[%p] icon info %s, Host", t, "");
    } else if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(pic, "name"), &name) != COS_OK || !Token(name)) {
        COS_LOG_ERR(kLog, "task[%p] icon info %s, name", t, "");
    } else if (iTrd_Json_GetString(iTrd_Json_GetObjectItem(pic, "headers"), &headers) != COS_OK) {
        COS_LOG_ERR(kLog, "task[%p] icon info %s, headers", t, "");
    } else {
        std::snprintf(n->aucHost, sizeof(n->aucHost), "%s", host);
        const std::string nm = name;
        const std::string hd = headers;
        st = BuildGet(n, nm.c_str(), hd.c_str()) ? EN_CBMD_ICON_STATUS_READY : EN_CBMD_ICON_STATUS_SENDERR;
    }
    iTrd_Json_Delete(root);
    return st;
}

void OnQueryFinished(void *pvUser) {
    std::lock_guard<std::mutex> lock(g_icon.mu);
    IconNode *n = FindLocked(pvUser);
    if (n == nullptr) return;
    if (n->uiHttpRecvLen == 0) {
        COS_LOG_ERR(kLog, "task[%p] not recv data", static_cast<void *>(n));
        n->uiStatus.store(EN_CBMD_ICON_STATUS_RECVERR);
        return;
    }
    Tras_Http_DecrBuffer(reinterpret_cast<uint8_t *>(n->aucCacheBuf), n->uiHttpRecvLen);
    n->aucCacheBuf[n->uiHttpRecvLen] = '\0';
    // The reply names the picture's access header lines: only its length is
    // logged.
    const uint32_t len = n->uiHttpRecvLen;
    const uint32_t st = AnalysisIconInfo(n);
    COS_LOG_INFO(kLog, "task[%p], recv: %u bytes", static_cast<void *>(n), len);
    n->uiStatus.store(st);
}

void OnQueryFailed(void *pvUser, uint32_t uiStatus) {
    std::lock_guard<std::mutex> lock(g_icon.mu);
    IconNode *n = FindLocked(pvUser);
    if (n == nullptr) return;
    if (uiStatus >= EN_TRAS_HTTP_TIMEOUT && uiStatus <= EN_TRAS_HTTP_CONNECT_TIMEOUT) {
        Tras_SetGetCloudServAddr(n->llidPeerCid);
    }
    COS_LOG_ERR(kLog, "task[%p] http failed", static_cast<void *>(n));
    n->uiStatus.store(EN_CBMD_ICON_STATUS_RECVERR);
}

uint32_t GetIconInfoFromSer(IconNode *n) {
    const char *url = Cbmd_CDown_GetCloudUrl(n->llidPeerCid);
    uint32_t service = 0;
    if (url == nullptr || Mecf_GetServiceTypeByKey(n->llidPeerCid, &service) != COS_OK) {
        COS_LOG_ERR(kLog, "get config %p", static_cast<const void *>(url));
        n->uiStatus.store(EN_CBMD_ICON_STATUS_NOCFG);
        return 1;
    }
    char hash[CBMD_CDOWN_HASH_LEN] = {};
    char server[CBMD_CDOWN_HOST_LEN] = {};
    uint16_t port = 80;
    if (Cbmd_CDown_GetHash(n->llidPeerCid, hash) != COS_OK ||
        Cbmd_CDown_GetServerAddr(n->llidPeerCid, server, &port) != COS_OK) {
        COS_LOG_ERR(kLog, "task[%p] aucMd5 = %s aucServerIp = %s", static_cast<void *>(n), "***", server);
        n->uiStatus.store(EN_CBMD_ICON_STATUS_NOCFG);
        return 1;
    }
    const std::string reqUrl = std::string(url) + "/query/v3/pictureurl";
    ITRD_JSON *arr = iTrd_Json_CreateArray();
    ITRD_JSON *o = iTrd_Json_CreateObject();
    iTrd_Json_AddItemToObject(o, "hash", iTrd_Json_CreateString(hash));
    iTrd_Json_AddItemToObject(o, "cid", iTrd_Json_CreateString(std::to_string(n->llidPeerCid).c_str()));
    iTrd_Json_AddItemToObject(o, "service", iTrd_Json_CreateNumber(service));
    iTrd_Json_AddItemToObject(o, "eid", iTrd_Json_CreateString(n->aucEid));
    const std::string ver = "v" + std::to_string(static_cast<int>(n->ucVersion) - 95);
    iTrd_Json_AddItemToObject(o, "version", iTrd_Json_CreateString(ver.c_str()));
    iTrd_Json_AddItemToArray(arr, o);
    char *text = iTrd_Json_Print(arr);
    const std::string body = text != nullptr ? text : "";
    iTrd_Json_Free(text);
    iTrd_Json_Delete(arr);
    std::memset(hash, 0, sizeof(hash));
    n->uiHttpRecvLen = 0;
    n->uiStatus.store(EN_CBMD_ICON_STATUS_QUERY);
    uint32_t handle = 0;
    const uint32_t ret = Tras_Httpclient_SendAsyncPostRequest(
        server, port, reqUrl.c_str(), reinterpret_cast<const uint8_t *>(body.data()),
        static_cast<uint32_t>(body.size()), OnQueryRecv, OnQueryFinished, OnQueryFailed, UserOf(n), &handle);
    if (ret != COS_OK) {
        COS_LOG_ERR(kLog, "task[%p] SendAsyncPostRequest error, aucServerIp %s, usPort %d, aucUrl %s, aucCacheBuf %s",
                    static_cast<void *>(n), server, static_cast<int>(port), reqUrl.c_str(), "(hash ***)");
        std::lock_guard<std::mutex> lock(g_icon.mu);
        uint32_t expect = EN_CBMD_ICON_STATUS_QUERY;
        n->uiStatus.compare_exchange_strong(expect, EN_CBMD_ICON_STATUS_SENDERR);
        return kBusy;
    }
    {
        std::lock_guard<std::mutex> lock(g_icon.mu);
        n->uiHttpHandle = handle;
    }
    COS_LOG_INFO(kLog, "task[%p] SendAsyncGetRequest: %s (hash ***)", static_cast<void *>(n), reqUrl.c_str());
    return kBusy;
}

// ------------------------------------------------------------ block step

uint32_t ProcessNew(IconNode *n) {
    const void *t = n;
    if (Mecf_BusBHaveCloud(n->llidPeerCid) == 0) {
        COS_LOG_INFO(kLog, "task[%p] not support", t);
        n->uiStatus.store(EN_CBMD_ICON_STATUS_NOCLOUD);
        return 0;
    }
    COS_LOG_INFO(kLog, "task[%p] read from file", t);
    if (ReadLocal(n)) {
        n->uiStatus.store(EN_CBMD_ICON_STATUS_OK);
        return kBusy;
    }
    COS_LOG_INFO(kLog, "task[%p] get icon info from mem", t);
    std::string host(kHostMax + 2, '\0');
    std::string name(kBufLen, '\0');
    std::string headers(kBufLen, '\0');
    if (Cbmd_CDown_FindIconInfoByEid(n->llidPeerCid, n->aucEid, host.data(), static_cast<uint32_t>(host.size()),
                                     name.data(), kBufLen, headers.data(), kBufLen) == COS_OK &&
        std::strlen(host.c_str()) <= kHostMax && Token(host.c_str()) && Token(name.c_str())) {
        std::snprintf(n->aucHost, sizeof(n->aucHost), "%s", host.c_str());
        n->uiStatus.store(BuildGet(n, name.c_str(), headers.c_str()) ? EN_CBMD_ICON_STATUS_READY
                                                                     : EN_CBMD_ICON_STATUS_SENDERR);
        return 1;
    }
    COS_LOG_INFO(kLog, "task[%p] get icon info from server", t);
    return GetIconInfoFromSer(n);
}

// Connects, shakes hands and sends the GET; the socket is left
// non-blocking for the player thread.
uint32_t SendReqToCloud(IconNode *n) {
    const void *t = n;
    if (g_icon.uiOpenConns.load() >= kMaxConns) return 0;
    stru_COS_INET_ADDR addr{};
    const int32_t found = Cbmd_CDown_GetCloudSerAddrEx(n->aucHost, &addr);
    if (found < 0) {
        COS_LOG_WARN(kLog, "task[%p] get addr", t);
        n->uiStatus.store(EN_CBMD_ICON_STATUS_SENDERR);
        return kBusy;
    }
    if (found == 0) {
        COS_LOG_INFO(kLog, "task[%p] wait cloud addr uiTestTimes[%d]", t, static_cast<int>(n->uiTestTimes));
        if (++n->uiTestTimes >= kAddrWaitPasses) n->uiStatus.store(EN_CBMD_ICON_STATUS_SENDERR);
        return kBusy;
    }
    addr.usPort = Cbmd_CDown_GetStoragePort();
    COS_SOCKET sock = COS_INVALID_SOCKET;
    if (Cos_SocketOpen(EN_CINET_TYPE_IPV4, EN_COS_SOCK_TCP, 1, 0, nullptr, &sock) != COS_OK) {
        COS_LOG_WARN(kLog, "task[%p] Connect", t);
        n->uiStatus.store(EN_CBMD_ICON_STATUS_SENDERR);
        return kBusy;
    }
    n->iSock = sock;
    // Before connecting: connect, handshake and blocking writes are bounded.
    Cos_SocketSetSendTimeOut(sock, kSockTimeOutS);
    Cos_SocketSetRecvTimeOut(sock, kSockTimeOutS);
    COS_BOOL connected = 0;
    if (Cos_SocketConnect(sock, &addr, &connected) != COS_OK) {
        COS_LOG_WARN(kLog, "task[%p] Connect", t);
        CloseConn(n);
        n->uiStatus.store(EN_CBMD_ICON_STATUS_SENDERR);
        return kBusy;
    }
    if (iTrd_Ssl_Create(sock, &n->pstSsl) != COS_OK || iTrd_Ssl_SetHostName(n->pstSsl, n->aucHost) != COS_OK ||
        iTrd_Ssl_SetConnectState(n->pstSsl, 1) != COS_OK) {
        COS_LOG_WARN(kLog, "task[%p] ssl create", t);
        CloseConn(n);
        n->uiStatus.store(EN_CBMD_ICON_STATUS_SENDERR);
        return kBusy;
    }
    if (iTrd_Ssl_Connect(n->pstSsl) != COS_OK) {
        COS_LOG_WARN(kLog, "task[%p] ssl connect, host %s, err %u", t, n->aucHost, iTrd_Ssl_GetLastErr(n->pstSsl));
        CloseConn(n);
        n->uiStatus.store(EN_CBMD_ICON_STATUS_SENDERR);
        return kBusy;
    }
    uint32_t done = 0;
    while (done < n->uiReqLen) {
        if (g_icon.ucInit.load() == 0) {
            COS_LOG_WARN(kLog, "task[%p] destory", t);
            return kBusy;
        }
        uint32_t wrote = 0;
        if (iTrd_Ssl_Write(n->pstSsl, n->aucCacheBuf + done, n->uiReqLen - done, &wrote) != COS_OK || wrote == 0) {
            COS_LOG_WARN(kLog, "task[%p] ssl write", t);
            CloseConn(n);
            n->uiStatus.store(EN_CBMD_ICON_STATUS_SENDERR);
            return kBusy;
        }
        done += wrote;
    }
    Cos_SocketSetOptBlk(sock, 0);
    COS_LOG_INFO(kLog, "task[%p] have send req %s", t, Shown(n).c_str());
    n->uiIconRecvLen = 0;
    n->uiHttpRecvLen = 0;
    n->ucActive = 1;
    g_icon.uiOpenConns.fetch_add(1);
    n->uiStatus.store(EN_CBMD_ICON_STATUS_HEAD);  // the player thread's from here
    return kBusy;
}

// Under the icon mutex: message 3, the request leaves the list and is freed.
void Deliver(IconNode *n) {
    if (n->ucActive != 0) {
        n->ucActive = 0;
        g_icon.uiOpenConns.fetch_sub(1);
    }
    const uint32_t st = n->uiStatus.load();
    COS_LOG_INFO(kLog, "task[%p] send msg, llidPeerCid %llu, lluReqId %llu, aucEid %s, pucIconBuf %p, "
                 "uiIconRecvLen %u, uiStatus %u",
                 static_cast<void *>(n), static_cast<unsigned long long>(n->llidPeerCid),
                 static_cast<unsigned long long>(n->lluReqId), n->aucEid, static_cast<void *>(n->pucIconBuf),
                 n->uiIconRecvLen, st);
    stru_COS_MSG *msg = Cos_MsgAlloc(CBMD_PID, COS_PID_SA, 0, 0, EN_CBMD_SAMSG_FILEICON);
    if (msg != nullptr) {
        Cos_MsgAddStr(msg, EN_CBMD_SAMSG_KEY_EVENTID, n->aucEid);
        Cos_MsgAddHandle(msg, EN_CBMD_SAMSG_KEY_ICONBUF, n->pucIconBuf);
        Cos_MsgAddXXLSize(msg, EN_CBMD_SAMSG_KEY_REQID, n->lluReqId);
        Cos_MsgAddXXLSize(msg, EN_CBMD_SAMSG_KEY_PEERCID, n->llidPeerCid);
        Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_ICONLEN, n->pucIconBuf != nullptr ? n->uiIconRecvLen : 0);
        Cos_MsgAddUI(msg, EN_CBMD_SAMSG_KEY_REQSTATUS, st);
        n->pucIconBuf = nullptr;  // the receiver's now
        Cos_MsgSend(msg);
    }
    FreeNode(n);
}

// ----------------------------------------------------------- read step

// Fails a request in the reading steps: closed, the status set.
uint32_t ReadFail(IconNode *n, uint32_t st) {
    CloseConn(n);
    n->uiStatus.store(st);
    return 1;
}

// The value of a head line "Name: value" (name without case), or nullptr.
const char *HeadValue(const char *head, const char *name) {
    const size_t len = std::strlen(name);
    for (const char *p = std::strstr(head, "\r\n"); p != nullptr; p = std::strstr(p, "\r\n")) {
        p += 2;
        if (strncasecmp(p, name, len) == 0 && p[len] == ':') {
            p += len + 1;
            while (*p == ' ' || *p == '\t') ++p;
            return p;
        }
    }
    return nullptr;
}

struct Head {
    uint32_t uiHeadLen = 0;  // through the blank line
    int iStatus = 0;         // 0 when the status line is not HTTP/1.x
    uint64_t ullLen = 0;     // "Content-Length", 0 when missing; counting stops past the cap
};

// Finds the end of the head in buf[0, len) (searching from "from"; buf[len]
// is 0) and reads its status and length; false without the blank line.
// The head's blank line is cut off (a 0 written), so it reads as a text.
bool ParseHead(char *buf, uint32_t len, uint32_t from, Head *hd) {
    const char *end = static_cast<const char *>(memmem(buf + from, len - from, "\r\n\r\n", 4));
    if (end == nullptr) return false;
    hd->uiHeadLen = static_cast<uint32_t>(end - buf) + 4;
    buf[hd->uiHeadLen - 2] = '\0';  // the last line's ending stays
    const char *h = buf;
    hd->iStatus = 0;
    // The status starts at the tenth character, after "HTTP/1.x ".
    if (hd->uiHeadLen >= 12 && std::strncmp(h, "HTTP/1.", 7) == 0 && h[8] == ' ') {
        for (int i = 9; i < 12 && h[i] >= '0' && h[i] <= '9'; ++i) hd->iStatus = hd->iStatus * 10 + (h[i] - '0');
    }
    hd->ullLen = 0;
    const char *v = HeadValue(h, "Content-Length");
    for (; v != nullptr && *v >= '0' && *v <= '9'; ++v) {
        hd->ullLen = hd->ullLen * 10 + static_cast<uint64_t>(*v - '0');
        if (hd->ullLen > CBMD_CDOWN_ICON_MAX) break;
    }
    return true;
}

// Reads with the TLS session: >0 bytes, 0 nothing yet, -1 failed (closed).
int32_t ReadSome(IconNode *n, void *buf, uint32_t len) {
    int32_t got = 0;
    if (iTrd_Ssl_Read(n->pstSsl, buf, static_cast<int32_t>(len), &got) == COS_OK && got > 0) return got;
    const uint32_t err = iTrd_Ssl_GetLastErr(n->pstSsl);
    if (err == ITRD_SSL_ERR_WANT_READ) return 0;
    COS_LOG_ERR(kLog, "task[%p] ssl err id %d", static_cast<void *>(n), static_cast<int>(err));
    ReadFail(n, EN_CBMD_ICON_STATUS_RECVERR);
    return -1;
}

uint32_t RecvBody(IconNode *n, uint32_t units) {
    if (n->uiIconRecvLen < n->uiIconLen) {
        const uint32_t want = std::min(kReadPiece, n->uiIconLen - n->uiIconRecvLen);
        const int32_t got = ReadSome(n, n->pucIconBuf + n->uiIconRecvLen, want);
        if (got < 0) return 1;
        if (got == 0) return units;
        n->uiIconRecvLen += static_cast<uint32_t>(got);
        units = 1;
    }
    if (n->uiIconRecvLen == n->uiIconLen) {
        COS_LOG_INFO(kLog, "task[%p] have recv this icon", static_cast<void *>(n));
        WriteIconToFile(n);
        CloseConn(n);
        n->uiStatus.store(EN_CBMD_ICON_STATUS_OK);
    }
    return units;
}

uint32_t RecvHead(IconNode *n) {
    const void *t = n;
    const uint32_t before = n->uiHttpRecvLen;
    if (before >= kBufLen) {
        COS_LOG_ERR(kLog, "task[%p] icon http head over %u bytes", t, kBufLen);
        return ReadFail(n, EN_CBMD_ICON_STATUS_RECVERR);
    }
    const int32_t got = ReadSome(n, n->aucCacheBuf + before, kBufLen - before);
    if (got <= 0) return got < 0 ? 1 : 0;
    n->uiHttpRecvLen += static_cast<uint32_t>(got);
    n->aucCacheBuf[n->uiHttpRecvLen] = '\0';
    Head hd;
    if (!ParseHead(n->aucCacheBuf, n->uiHttpRecvLen, before > 3 ? before - 3 : 0, &hd)) {
        if (n->uiHttpRecvLen >= kBufLen) {
            COS_LOG_ERR(kLog, "task[%p] icon http head over %u bytes", t, kBufLen);
            return ReadFail(n, EN_CBMD_ICON_STATUS_RECVERR);
        }
        return 1;
    }
    const uint32_t headLen = hd.uiHeadLen;
    if (hd.iStatus < 200 || hd.iStatus > 299) {
        COS_LOG_ERR(kLog, "task[%p] icon http error id is %d", t, hd.iStatus);
        return ReadFail(n, EN_CBMD_ICON_STATUS_HTTPERR);
    }
    if (hd.ullLen == 0) {
        COS_LOG_ERR(kLog, "task[%p] icon http head icon len is 0", t);
        return ReadFail(n, EN_CBMD_ICON_STATUS_HTTPERR);
    }
    if (hd.ullLen > CBMD_CDOWN_ICON_MAX) {
        COS_LOG_ERR(kLog, "task[%p] icon http head icon len over %u", t, CBMD_CDOWN_ICON_MAX);
        return ReadFail(n, EN_CBMD_ICON_STATUS_HTTPERR);
    }
    const uint64_t len = hd.ullLen;
    n->pucIconBuf = static_cast<uint8_t *>(std::malloc(len));
    if (n->pucIconBuf == nullptr) {
        COS_LOG_ERR(kLog, "task[%p] icon buf malloc", t);
        return ReadFail(n, EN_CBMD_ICON_STATUS_NOMEM);
    }
    n->uiIconLen = static_cast<uint32_t>(len);
    COS_LOG_INFO(kLog, "task[%p] icon len is %u", t, n->uiIconLen);
    // Body bytes read with the head; never more than the picture's length.
    const uint32_t extra = std::min(n->uiHttpRecvLen - headLen, n->uiIconLen);
    std::memcpy(n->pucIconBuf, n->aucCacheBuf + headLen, extra);
    n->uiIconRecvLen = extra;
    n->uiStatus.store(EN_CBMD_ICON_STATUS_BODY);
    return RecvBody(n, 1);
}

uint32_t ProcessRecvIcon(IconNode *n) {
    switch (n->uiStatus.load()) {
        case EN_CBMD_ICON_STATUS_HEAD: return RecvHead(n);
        case EN_CBMD_ICON_STATUS_BODY: return RecvBody(n, 0);
        default: return 0;
    }
}

}  // namespace

uint32_t Cbmd_CDown_FileIconInit() {
    if (g_icon.ucInit.load() != 0) {
        COS_LOG_WARN(kLog, "have init");
        return COS_OK;
    }
    std::lock_guard<std::mutex> lock(g_icon.mu);
    g_icon.lluNextId = CBMD_CDOWN_ICON_REQID_BASE;
    g_icon.reqs.clear();
    g_icon.uiOpenConns.store(0);
    g_icon.ucInit.store(1);
    COS_LOG_INFO(kLog, "init ok");
    return COS_OK;
}

uint32_t Cbmd_CDown_FileIconDestory() {
    if (g_icon.ucInit.load() == 0) {
        COS_LOG_WARN(kLog, "not init");
        return COS_OK;
    }
    std::list<IconNode *> gone;
    {
        std::lock_guard<std::mutex> step(g_icon.stepMu);
        std::lock_guard<std::mutex> lock(g_icon.mu);
        g_icon.ucInit.store(0);
        gone.swap(g_icon.reqs);
        g_icon.uiOpenConns.store(0);
    }
    // Out of the list: no callback finds them any more.
    for (IconNode *n : gone) {
        COS_LOG_INFO(kLog, "task[%p] req not process ok, eid %s", static_cast<void *>(n), n->aucEid);
        if (n->uiStatus.load() == EN_CBMD_ICON_STATUS_QUERY) Tras_Httpclient_CancelAsyncRequest(n->uiHttpHandle);
        FreeNode(n);
    }
    COS_LOG_ERR(kLog, "Destory ok");
    return COS_OK;
}

uint32_t Cbmd_CDown_GetFileIconProcess(uint64_t llidPeerCid, const char *pucEid, uint8_t ucVersion,
                                       uint64_t *plluReqId) {
    if (g_icon.ucInit.load() == 0) {
        NotInit(0);
        return COS_ERR;
    }
    if (pucEid == nullptr || pucEid[0] == '\0' || std::strlen(pucEid) > kEidMax) {
        COS_LOG_ERR(kLog, "eid %p error,cid %llu", static_cast<const void *>(pucEid),
                    static_cast<unsigned long long>(llidPeerCid));
        return COS_ERR_PARAM;
    }
    // The event id names the cache file.
    if (Cbmd_CDown_IsSafeName(pucEid) == 0) {
        COS_LOG_ERR(kLog, "eid %p error,cid %llu, not a file name", static_cast<const void *>(pucEid),
                    static_cast<unsigned long long>(llidPeerCid));
        return COS_ERR_PARAM;
    }
    std::lock_guard<std::mutex> lock(g_icon.mu);
    for (const IconNode *n : g_icon.reqs) {
        if (n->llidPeerCid == llidPeerCid && std::strcmp(n->aucEid, pucEid) == 0) {
            COS_LOG_WARN(kLog, "have req");
            if (plluReqId != nullptr) *plluReqId = n->lluReqId;
            return COS_OK;
        }
    }
    auto *n = new (std::nothrow) IconNode;
    if (n == nullptr) {
        COS_LOG_ERR(kLog, "pstCbmdIconNode malloc failed, eid %s, cid %llu", pucEid,
                    static_cast<unsigned long long>(llidPeerCid));
        return 5;
    }
    n->llidPeerCid = llidPeerCid;
    std::snprintf(n->aucEid, sizeof(n->aucEid), "%s", pucEid);
    n->ucVersion = ucVersion;
    n->lluReqId = g_icon.lluNextId++;
    g_icon.reqs.push_back(n);
    if (plluReqId != nullptr) *plluReqId = n->lluReqId;
    COS_LOG_INFO(kLog, "task[%p] create, eid %s, cid %llu, plluReqId %llu", static_cast<void *>(n), pucEid,
                 static_cast<unsigned long long>(llidPeerCid), static_cast<unsigned long long>(n->lluReqId));
    return COS_OK;
}

uint32_t Cbmd_CDown_FileIconBlockProcess() {
    std::lock_guard<std::mutex> step(g_icon.stepMu);
    if (g_icon.ucInit.load() == 0) {
        NotInit(1);
        return 0;
    }
    uint32_t units = 0;
    std::unique_lock<std::mutex> lock(g_icon.mu);
    // Only this pass removes requests (others add at the end), so the
    // iterator stays good while the mutex is released.
    for (auto it = g_icon.reqs.begin(); it != g_icon.reqs.end() && units <= 99;) {
        IconNode *n = *it;
        const uint32_t st = n->uiStatus.load();
        if (st >= EN_CBMD_ICON_STATUS_OK) {
            it = g_icon.reqs.erase(it);
            Deliver(n);
            units += 1;
            continue;
        }
        if (st == EN_CBMD_ICON_STATUS_NEW || st == EN_CBMD_ICON_STATUS_READY) {
            lock.unlock();
            units += st == EN_CBMD_ICON_STATUS_NEW ? ProcessNew(n) : SendReqToCloud(n);
            lock.lock();
        }
        ++it;
    }
    return units;
}

uint32_t Cbmd_CDown_FileIconUnBlockProcess(uint32_t) {
    if (g_icon.ucInit.load() == 0) {
        NotInit(2);
        return 0;
    }
    std::lock_guard<std::mutex> lock(g_icon.mu);
    uint32_t units = 0;
    for (IconNode *n : g_icon.reqs) units += ProcessRecvIcon(n);
    return units;
}

uint32_t Cbmd_CDown_FileIconOpenConns() { return g_icon.uiOpenConns.load(); }

int32_t Cbmd_CDown_IconHead_FuzzOne(const uint8_t *pucData, size_t size) {
    if (pucData == nullptr || size > kBufLen) return -1;
    std::string buf(reinterpret_cast<const char *>(pucData), size);
    Head hd;
    if (!ParseHead(buf.data(), static_cast<uint32_t>(size), 0, &hd)) return 0;
    if (hd.uiHeadLen > size || hd.iStatus < 0 || hd.iStatus > 999) return -1;
    return 1;
}
