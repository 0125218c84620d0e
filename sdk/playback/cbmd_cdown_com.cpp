// Shared helpers of the cloud download: the request hash, the peer's cloud
// URL with its host and port, host resolution through the OS layer's host
// cache, 14-digit local time texts, and the cache notes.
//
// Cache notes: every file the cloud download writes into its cache is noted
// in "cloud_vb/list_<kind>.new" (264-byte records: 8-byte little-endian
// epoch seconds, 256-byte NUL-terminated path). The first note made a day or
// more after a window started deletes what ".old" lists and rotates ".new"
// to ".old", so no noted file goes before it is a day old. The folder may be
// writable by others, so a listed path is deleted only when it lies under
// the cache folder with no link in any folder on the way (a link as the last
// component is removed itself, never what it points to). Notes are written
// under the hub mutex, so records of one kind never interleave.
#include <atomic>
#include <cstring>
#include <set>
#include <string>

#include "cbmd_cdown.h"
#include "cbmd_cdown_int.h"
#include "cos_file.h"
#include "cos_inetmgr.h"
#include "cos_log.h"
#include "cos_md5.h"
#include "cos_platform.h"
#include "cos_str.h"
#include "cos_thread.h"
#include "cos_types.h"
#include "mecf.h"
#include "tras_addr.h"

namespace {

constexpr uint32_t kUserMax = 100;      // user names of 1 to 100 characters
constexpr uint32_t kPwdMax = 99;        // passwords below 100 characters
constexpr uint32_t kUrlMax = 200;
constexpr uint32_t kHostMax = CBMD_CDOWN_HOST_LEN - 1;
constexpr uint32_t kCachePathMax = 200;
constexpr uint32_t kAddrReady = 4;      // the transport's "address known"
constexpr uint16_t kHttpPort = 80;
constexpr int64_t kWindowSec = 86400;   // a note window lasts at least a day
constexpr const char kHttp[] = "http://";
constexpr uint32_t kHttpLen = sizeof(kHttp) - 1;
constexpr uint32_t kNoteOpen = EN_COS_FILE_FLAG_BIN | EN_COS_FILE_FLAG_NOFOLLOW;

std::string NotePath(uint8_t ucType, const char *ext) {
    return std::string(Cos_GetCachePath()) + "/cloud_vb/list_" + std::to_string(ucType) + ext;
}

void PutLe64(uint8_t *p, uint64_t v) {
    for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
uint64_t GetLe64(const uint8_t *p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The type of one entry of a folder, links not followed: EN_COS_FILE_TYPE,
// or -1 when the folder has no such entry.
int32_t EntryType(const std::string &dir, const std::string &name) {
    COS_DIR h = nullptr;
    if (Cos_DirOpen(dir.c_str(), &h) != COS_OK) return -1;
    int32_t type = -1;
    char acName[COS_FILE_NAME_LEN];
    stru_COS_FILE_INFO info{};
    while (Cos_DirRead(h, acName, sizeof(acName), &info) == COS_OK) {
        if (name == acName) {
            type = info.ucFileType;
            break;
        }
    }
    Cos_DirClose(h);
    return type;
}

// True when the path names an entry below the cache folder with no "." or
// ".." part and no link among its folders. Folders found good are kept in
// *good so a long note file lists each folder once.
bool UnderCache(const std::string &root, const std::string &path, std::set<std::string> *good) {
    if (path.size() <= root.size() + 1 || path.compare(0, root.size(), root) != 0 || path[root.size()] != '/') {
        return false;
    }
    std::string dir = root;
    size_t pos = root.size() + 1;
    while (true) {
        const size_t slash = path.find('/', pos);
        const std::string part = path.substr(pos, slash == std::string::npos ? std::string::npos : slash - pos);
        if (part.empty() || part == "." || part == "..") return false;
        if (slash == std::string::npos) return true;  // the last part may be anything: it is unlinked itself
        const std::string next = dir + "/" + part;
        if (good->count(next) == 0) {
            if (EntryType(dir, part) != EN_COS_FILE_TYPE_DIR) return false;
            good->insert(next);
        }
        dir = next;
        pos = slash + 1;
    }
}

uint32_t PrintTime(const stru_COS_SYSTIME &t, char *pucOut) {
    Cos_Vsnprintf(pucOut, CBMD_CDOWN_TIMESTR_LEN, "%04d%02d%02d%02d%02d%02d", t.usYear, t.usMonth, t.usDay, t.usHour,
                  t.usMinute, t.usSecond);
    return COS_OK;
}

uint32_t PrintEpoch(int64_t t, char *pucOut) {
    stru_COS_SYSTIME st{};
    if (Cos_TimetoSysTime(&t, &st) != COS_OK) return COS_ERR;
    return PrintTime(st, pucOut);
}

bool Digits(const char *p, uint32_t n, uint16_t *out) {
    uint32_t v = 0;
    for (uint32_t i = 0; i < n; ++i) {
        if (p[i] < '0' || p[i] > '9') return false;
        v = v * 10 + static_cast<uint32_t>(p[i] - '0');
    }
    *out = static_cast<uint16_t>(v);
    return true;
}

}  // namespace

// ------------------------------------------------------------------- hash

uint32_t Cbmd_CDown_MakeHash(char *pucHash, const char *pucUser, const char *pucPwd) {
    COS_CHECK_PTR(CBMD_CDOWN_COM_LOGSTR, pucHash);
    if (pucUser == nullptr || pucPwd == nullptr) return COS_ERR;
    const size_t uiUser = strnlen(pucUser, kUserMax + 1);
    const size_t uiPwd = strnlen(pucPwd, kPwdMax + 1);
    if (uiUser == 0 || uiUser > kUserMax || uiPwd > kPwdMax) return COS_ERR;
    unsigned char acBuf[256] = {};
    memcpy(acBuf, pucUser, uiUser);
    memcpy(acBuf + uiUser, pucPwd, uiPwd);
    unsigned char aucDigest[COS_MD5_DIGEST_LEN];
    Cos_Md5Digest(acBuf, static_cast<int32_t>(uiUser + uiPwd), aucDigest);
    static constexpr char kHex[] = "0123456789abcdef";
    for (uint32_t i = 0; i < COS_MD5_DIGEST_LEN; ++i) {
        pucHash[2 * i] = kHex[aucDigest[i] >> 4];
        pucHash[2 * i + 1] = kHex[aucDigest[i] & 0xF];
    }
    pucHash[2 * COS_MD5_DIGEST_LEN] = '\0';
    memset(acBuf, 0, sizeof(acBuf));
    return COS_OK;
}

uint32_t Cbmd_CDown_GetHash(uint64_t llidPeerCid, char *pucHash) {
    COS_CHECK_PTR(CBMD_CDOWN_COM_LOGSTR, pucHash);
    const char *pucUser = nullptr;
    const char *pucPwd = nullptr;
    Mecf_ParamGet_User(llidPeerCid, &pucUser, &pucPwd);
    const size_t uiUser = pucUser == nullptr ? 0 : strnlen(pucUser, kUserMax + 1);
    if (uiUser == 0 || uiUser > kUserMax) {
        COS_LOG_ERR(CBMD_CDOWN_COM_LOGSTR, "llidPeerCid[%llu] pucUserWord[%p] err",
                    static_cast<unsigned long long>(llidPeerCid), static_cast<const void *>(pucUser));
        return COS_ERR;
    }
    if (pucPwd == nullptr || strnlen(pucPwd, kPwdMax + 1) > kPwdMax) {
        COS_LOG_ERR(CBMD_CDOWN_COM_LOGSTR, "llidPeerCid[%llu] pucPassWord[%p] err",
                    static_cast<unsigned long long>(llidPeerCid), static_cast<const void *>(pucPwd));
        return COS_ERR;
    }
    return Cbmd_CDown_MakeHash(pucHash, pucUser, pucPwd);
}

// ---------------------------------------------------------- URL and host

const char *Cbmd_CDown_GetCloudUrl(uint64_t llidPeerCid) {
    uint32_t uiState = 0;
    if (Tras_GetCloudServAddrState(llidPeerCid, &uiState) != COS_OK || uiState != kAddrReady) return nullptr;
    const char *pucUrl = Mecf_ParamGet_CloudAddr(llidPeerCid);
    const size_t uiLen = pucUrl == nullptr ? 0 : strnlen(pucUrl, kUrlMax + 1);
    if (uiLen == 0 || uiLen > kUrlMax) {
        COS_LOG_ERR(CBMD_CDOWN_COM_LOGSTR, "llidPeerCid[%llu] pucServerUrl[%s] err %u",
                    static_cast<unsigned long long>(llidPeerCid), uiLen == 0 ? "" : "(too long)",
                    static_cast<uint32_t>(uiLen));
        return nullptr;
    }
    return pucUrl;
}

uint32_t Cbmd_CDown_ParseServerUrl(const char *pucUrl, char *pucHost, uint16_t *pusPort) {
    COS_CHECK_PTR(CBMD_CDOWN_COM_LOGSTR, pucUrl);
    COS_CHECK_PTR(CBMD_CDOWN_COM_LOGSTR, pucHost);
    COS_CHECK_PTR(CBMD_CDOWN_COM_LOGSTR, pusPort);
    // The address must be a plain HTTP one; anything else would give a
    // wrong host (or read past a short text).
    if (strncmp(pucUrl, kHttp, kHttpLen) != 0) {
        COS_LOG_ERR(CBMD_CDOWN_COM_LOGSTR, "pucServerUrl not http");
        return COS_ERR;
    }
    const char *p = pucUrl + kHttpLen;
    uint32_t n = 0;
    while (p[n] != '\0' && p[n] != '/' && p[n] != ':') {
        if (n == kHostMax) {
            COS_LOG_ERR(CBMD_CDOWN_COM_LOGSTR, "host too long");
            return COS_ERR;
        }
        ++n;
    }
    if (n == 0) {
        COS_LOG_ERR(CBMD_CDOWN_COM_LOGSTR, "no host");
        return COS_ERR;
    }
    uint32_t uiPort = 0;
    if (p[n] == ':') {
        for (const char *q = p + n + 1; *q >= '0' && *q <= '9'; ++q) {
            uiPort = uiPort * 10 + static_cast<uint32_t>(*q - '0');
            if (uiPort > 0xFFFF) {
                COS_LOG_ERR(CBMD_CDOWN_COM_LOGSTR, "bad port");
                return COS_ERR;
            }
        }
    }
    memcpy(pucHost, p, n);
    pucHost[n] = '\0';
    *pusPort = uiPort == 0 ? kHttpPort : static_cast<uint16_t>(uiPort);
    return COS_OK;
}

uint32_t Cbmd_CDown_GetServerAddr(uint64_t llidPeerCid, char *pucHost, uint16_t *pusPort) {
    const char *pucUrl = Cbmd_CDown_GetCloudUrl(llidPeerCid);
    if (pucUrl == nullptr) {
        COS_LOG_ERR(CBMD_CDOWN_COM_LOGSTR, "llidPeerCid[%llu] pucServerUrl[%p] err",
                    static_cast<unsigned long long>(llidPeerCid), static_cast<const void *>(pucUrl));
        return COS_ERR;
    }
    return Cbmd_CDown_ParseServerUrl(pucUrl, pucHost, pusPort);
}

int32_t Cbmd_CDown_GetCloudSerAddrEx(const char *pucHost, stru_COS_INET_ADDR *pstAddr) {
    if (pucHost == nullptr || pstAddr == nullptr) return -1;
    stru_COS_INET_IPARRAY stIps{};
    COS_BOOL bWait = 0;
    if (Cos_InetGetHostByName(pucHost, &stIps, &bWait) != COS_OK) {
        if (bWait) return 0;
        COS_LOG_WARN(CBMD_CDOWN_COM_LOGSTR, "Cos_InetGetHostByName %s", pucHost);
        return -1;
    }
    const uint32_t uiCount = stIps.uiCount < COS_INET_IPARRAY_MAX ? stIps.uiCount : COS_INET_IPARRAY_MAX;
    for (uint32_t i = 0; i < uiCount; ++i) {
        if (stIps.astIps[i].usType == EN_CINET_TYPE_IPV4) {
            *pstAddr = stIps.astIps[i];
            return 1;
        }
    }
    COS_LOG_WARN(CBMD_CDOWN_COM_LOGSTR, "stIpArrayInfo have no EN_CINET_TYPE_IPV4 addr %s, uiCount %u", pucHost,
                 stIps.uiCount);
    return -1;
}

uint32_t Cbmd_CDown_GetCloudSerAddr(const char *pucHost, stru_COS_INET_ADDR *pstAddr) {
    return Cbmd_CDown_GetCloudSerAddrEx(pucHost, pstAddr) < 0 ? COS_ERR : COS_OK;
}

// -------------------------------------------------------------- time texts

uint32_t Cbmd_CDown_TimeStrAddSec(const char *pucTime, int32_t iSec, char *pucOut) {
    COS_CHECK_PTR(CBMD_CDOWN_COM_LOGSTR, pucTime);
    COS_CHECK_PTR(CBMD_CDOWN_COM_LOGSTR, pucOut);
    stru_COS_SYSTIME st{};
    if (!Digits(pucTime, 4, &st.usYear) || !Digits(pucTime + 4, 2, &st.usMonth) ||
        !Digits(pucTime + 6, 2, &st.usDay) || !Digits(pucTime + 8, 2, &st.usHour) ||
        !Digits(pucTime + 10, 2, &st.usMinute) || !Digits(pucTime + 12, 2, &st.usSecond)) {
        COS_LOG_ERR(CBMD_CDOWN_COM_LOGSTR, "bad time text");
        return COS_ERR;
    }
    int64_t t = 0;
    if (Cos_SysTimetoTime(&st, &t) != COS_OK) return COS_ERR;
    // The text carries no summer-time flag: take the one the zone has then.
    stru_COS_SYSTIME back{};
    if (Cos_TimetoSysTime(&t, &back) == COS_OK && back.usDst != st.usDst) {
        st.usDst = back.usDst;
        if (Cos_SysTimetoTime(&st, &t) != COS_OK) return COS_ERR;
    }
    return PrintEpoch(t + iSec, pucOut);
}

uint32_t Cbmd_CDown_GetNowTimeStr(char *pucOut) {
    COS_CHECK_PTR(CBMD_CDOWN_COM_LOGSTR, pucOut);
    return PrintEpoch(Cos_Time(), pucOut);
}

uint32_t Cbmd_CDown_GetNowTimeStrEx(char *pucOut) { return Cbmd_CDown_GetNowTimeStr(pucOut); }

// Days back on the calendar, not in 86,400-second steps: a day of 23 or 25
// hours (a clock change) must neither skip nor repeat a date.
uint32_t Cbmd_CDown_GetDaysAgoTimeStr(uint32_t uiDays, char *pucOut) {
    COS_CHECK_PTR(CBMD_CDOWN_COM_LOGSTR, pucOut);
    char now[CBMD_CDOWN_TIMESTR_LEN] = {0};
    if (Cbmd_CDown_GetNowTimeStr(now) != COS_OK) return COS_ERR;
    return Cbmd_CDown_DayTextBack(now, uiDays, pucOut);
}

uint32_t Cbmd_CDown_DayTextBack(const char *pucTime, uint32_t uiDays, char *pucOut) {
    COS_CHECK_PTR(CBMD_CDOWN_COM_LOGSTR, pucTime);
    COS_CHECK_PTR(CBMD_CDOWN_COM_LOGSTR, pucOut);
    stru_COS_SYSTIME st{};
    if (!Digits(pucTime, 4, &st.usYear) || !Digits(pucTime + 4, 2, &st.usMonth) ||
        !Digits(pucTime + 6, 2, &st.usDay) || !Digits(pucTime + 8, 2, &st.usHour) ||
        !Digits(pucTime + 10, 2, &st.usMinute) || !Digits(pucTime + 12, 2, &st.usSecond) || st.usMonth < 1 ||
        st.usMonth > 12 || st.usDay < 1 || st.usDay > 31) {
        COS_LOG_ERR(CBMD_CDOWN_COM_LOGSTR, "bad time text");
        return COS_ERR;
    }
    // Proleptic Gregorian day numbers (days from 0000-03-01).
    const int64_t y = static_cast<int64_t>(st.usYear) - (st.usMonth <= 2 ? 1 : 0);
    const int64_t era = y / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = (st.usMonth + 9) % 12;
    const int64_t doy = (153 * mp + 2) / 5 + st.usDay - 1;
    int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - static_cast<int64_t>(uiDays);
    if (days < 0) return COS_ERR;
    const int64_t era2 = days / 146097;
    const int64_t doe = days - era2 * 146097;
    const int64_t yoe2 = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const int64_t doy2 = doe - (365 * yoe2 + yoe2 / 4 - yoe2 / 100);
    const int64_t mp2 = (5 * doy2 + 2) / 153;
    st.usDay = static_cast<uint16_t>(doy2 - (153 * mp2 + 2) / 5 + 1);
    st.usMonth = static_cast<uint16_t>(mp2 < 10 ? mp2 + 3 : mp2 - 9);
    st.usYear = static_cast<uint16_t>(yoe2 + era2 * 400 + (st.usMonth <= 2 ? 1 : 0));
    return PrintTime(st, pucOut);
}

// -------------------------------------------------------------- cache notes

uint32_t Cbmd_CDownDeleCache(const char *pucNotePath) {
    COS_CHECK_PTR(CBMD_CDOWN_COM_LOGSTR, pucNotePath);
    COS_FILE h = nullptr;
    if (Cos_FileOpen(pucNotePath, EN_COS_FILE_FLAG_RD | kNoteOpen, &h) != COS_OK) {
        COS_LOG_ERR(CBMD_CDOWN_COM_LOGSTR, "open file %s fail", pucNotePath);
        return COS_ERR;
    }
    const char *pucCache = Cos_GetCachePath();
    const std::string root = pucCache == nullptr ? std::string() : pucCache;
    std::set<std::string> good;
    uint8_t rec[CBMD_CDOWN_NOTE_REC_LEN];
    while (true) {
        uint32_t len = sizeof(rec);
        if (Cos_FileRead(h, rec, &len) != COS_OK || len != sizeof(rec)) break;
        const char *path = reinterpret_cast<const char *>(rec + 8);
        const std::string p(path, strnlen(path, CBMD_CDOWN_NOTE_PATH_LEN));
        if (p.empty()) continue;
        if (root.empty() || !UnderCache(root, p, &good)) {
            COS_LOG_FILTER(CBMD_CDOWN_COM_LOGSTR, EN_COS_LOG_LVL_WARN, "noted path outside the cache skipped");
            continue;
        }
        Cos_FileRmv(p.c_str());
    }
    Cos_FileClose(h);
    return COS_OK;
}

// The note file of a kind, opened for appending after rotating it when its
// window is over. Under the hub mutex.
static COS_FILE Cbmd_CDown_OpenNoteFile(uint8_t ucType) {
    const char *pucCache = Cos_GetCachePath();
    if (pucCache == nullptr || strnlen(pucCache, kCachePathMax + 1) > kCachePathMax) {
        COS_LOG_ERR(CBMD_CDOWN_COM_LOGSTR, "pucLocalPath %p", static_cast<const void *>(pucCache));
        return nullptr;
    }
    const std::string vb = std::string(pucCache) + "/cloud_vb";
    Cos_DirMake(vb.c_str(), EN_COS_FILE_PERM_USR);
    const std::string cur = NotePath(ucType, ".new");
    COS_FILE h = nullptr;
    if (Cos_FileIsExist(cur.c_str())) {
        if (Cos_FileOpen(cur.c_str(), EN_COS_FILE_FLAG_RD | EN_COS_FILE_FLAG_WR | kNoteOpen, &h) != COS_OK) {
            COS_LOG_ERR(CBMD_CDOWN_COM_LOGSTR, "open file %s fail", cur.c_str());
            return nullptr;
        }
        uint8_t head[8];
        uint32_t len = sizeof(head);
        if (Cos_FileRead(h, head, &len) != COS_OK || len != sizeof(head)) {
            Cos_FileClose(h);
            Cos_FileRmv(cur.c_str());
        } else {
            const int64_t start = static_cast<int64_t>(GetLe64(head));
            const int64_t now = Cos_Time();
            if (start > now || now - start < kWindowSec) {
                Cos_FileSeek(h, EN_COS_FILE_SEEK_END, 0);
                return h;
            }
            Cos_FileClose(h);
            if (ucType == EN_CBMD_CDOWN_NOTE_DATA && EntryType(pucCache, "cloud") == EN_COS_FILE_TYPE_DIR) {
                Cos_DirRecurRmv((std::string(pucCache) + "/cloud").c_str());
            }
            const std::string old = NotePath(ucType, ".old");
            if (Cos_FileIsExist(old.c_str())) {
                Cbmd_CDownDeleCache(old.c_str());
                Cos_FileRmv(old.c_str());
            }
            Cos_FileRename(cur.c_str(), old.c_str());
        }
    }
    h = nullptr;
    if (Cos_FileOpen(cur.c_str(), EN_COS_FILE_FLAG_WR | EN_COS_FILE_FLAG_CREATE | kNoteOpen, &h) != COS_OK) return nullptr;
    return h;
}

uint32_t Cbmd_CDown_AutoDel(uint8_t ucType, const char *pucPath) {
    COS_CHECK_PTR(CBMD_CDOWN_COM_LOGSTR, pucPath);
    uint8_t rec[CBMD_CDOWN_NOTE_REC_LEN] = {};
    PutLe64(rec, static_cast<uint64_t>(Cos_Time()));
    memcpy(rec + 8, pucPath, strnlen(pucPath, CBMD_CDOWN_NOTE_PATH_LEN - 1));
    const bool locked = Cbmd_CDown_Lock() == COS_OK;
    COS_FILE h = Cbmd_CDown_OpenNoteFile(ucType);
    if (h == nullptr) {
        if (locked) Cbmd_CDown_UnLock();
        COS_LOG_ERR(CBMD_CDOWN_COM_LOGSTR, "open file file");
        return COS_ERR;
    }
    uint32_t len = sizeof(rec);
    Cos_FileWrite(h, rec, &len);
    Cos_FileClose(h);
    if (locked) Cbmd_CDown_UnLock();
    return COS_OK;
}

// ------------------------------------------------------- storage and names

namespace {
std::atomic<uint16_t> g_storagePort{CBMD_CDOWN_STORAGE_PORT};
}  // namespace

void Cbmd_CDown_SetStoragePort(uint16_t usPort) {
    g_storagePort.store(usPort == 0 ? CBMD_CDOWN_STORAGE_PORT : usPort);
}

uint16_t Cbmd_CDown_GetStoragePort() { return g_storagePort.load(); }

uint32_t Cbmd_CDown_IsSafeName(const char *pucName) {
    if (pucName == nullptr || pucName[0] == '\0' || pucName[0] == '.') return 0;
    uint32_t n = 0;
    for (const char *p = pucName; *p != '\0'; ++p, ++n) {
        const char c = *p;
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
                        c == '.' || c == '-';
        if (!ok || n >= 127) return 0;
    }
    return 1;
}
