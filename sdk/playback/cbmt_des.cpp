// The event description of a cloud media transfer, on the cloud download's
// block thread: the query to the peer's cloud server (a synchronous plain
// HTTP GET), the reply's keys and its per-file token list, the local cache
// files (data file '1', description file '2'), token renewal, and the
// freeing of a context.
//
// Every reply and description text is read through the JSON adapter. Token
// lines and the request hash are secrets: logs show them as "***". Names and
// hosts from the reply go into request lines, so they are refused when they
// hold blanks or control characters; header lines are split only at their
// own line ends and never hold an empty line (which would end the head).
//
// The description file is replaced whole through Cos_FileSave (temporary,
// checked, renamed), so a crash never leaves a half-written one.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "cbmd_cdown.h"
#include "cbmt_int.h"
#include "cos_file.h"
#include "cos_inetmgr.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_thread.h"
#include "cos_types.h"
#include "itrd_json.h"
#include "tras_addr.h"
#include "tras_http.h"

// The description query's URL path with the eid percent-encoded (0; 1 when
// it does not fit).
static uint32_t DesUrl(const stru_CBMT_CLOUD_CTXT *pstCtxt, const char *pucPathPart, char *pucOut, uint32_t uiOutLen);
// "if_download_ok" of the description file: every block cached, or the first
// uncached one at or after the end of the index block.
static uint32_t DownloadOk(const stru_CBMT_CLOUD_CTXT *pstCtxt);
// Frees the per-file tables (file count entries each).
static void FreeTokens(stru_CBMT_CLOUD_CTXT *pstCtxt);

namespace {

// Passed to Tras_Httpclient_SendSyncGetRequest in Query as the timeout of the description query.
constexpr uint32_t kTimeoutS = 15;
// GetParFromBuf deletes the event's local files on this status and then goes on reading the
// reply's other keys, so it does not fail the parse.
constexpr uint32_t kStatusGone = 102;       // the event was deleted on the server
// The file-type argument that GetParFromBuf hands to Cbmd_CDown_DelEidLocal for a deleted event.
constexpr uint32_t kDelFileType = 2;
// With the header's values: 1073741824 / 8192 = 131072, the largest file count GetToken accepts
// before it allocates its three tables.
constexpr uint32_t kFileNumMax = CBMT_EVENT_MAX / CBMT_BLOCK;  // files of at least one block each
// Buffer for the text Fwrite2Temp formats; 256 stays below CBMT_DES_MAX (2047), so any text that
// is written fits the buffer ReadDesFile reads it back into.
constexpr uint32_t kDesTextMax = 256;
// The only flag byte that marks a block as held in the data file; GetEidDes turns every other byte
// it reads from the description file into 0.
constexpr uint8_t kCached = 0xFF;
// 127 characters: a path prefix plus its terminator fits CBMT_TEXT_LEN (128), the size of a value
// read through GetJsonValue.
constexpr uint32_t kPathMax = CBMT_TEXT_LEN - 1;

// Owns one parsed tree for the scope it lives in, so every early return in the readers still
// deletes it; j holds whatever iTrd_Json_Parse returned.
struct JsonRoot {
    ITRD_JSON *j;
    explicit JsonRoot(const char *t) : j(iTrd_Json_Parse(t)) {}
    ~JsonRoot() { iTrd_Json_Delete(j); }
};

// A reply value as text: strings as they are, numbers in decimal, anything
// else as its compact JSON text.
std::string ValueText(const ITRD_JSON *v) {
    // The reply may give the same key as a string or as a number, and callers want text either
    // way.
    const uint32_t type = iTrd_Json_ItemType(v);
    if (type == EN_ITRD_JSON_STRING) {
        const char *s = nullptr;
        iTrd_Json_GetString(v, &s);
        return s;
    }
    // "%.0f" prints whole numbers with every digit and no exponent: 8192 gives "8192", and 12.7 is
    // rounded to "13".
    if (type == EN_ITRD_JSON_NUMBER) {
        double d = 0;
        iTrd_Json_GetDouble(v, &d);
        char b[32];
        snprintf(b, sizeof(b), "%.0f", d);
        return b;
    }
    // Arrays, objects and booleans come back as their printed JSON; the printed text is released
    // with iTrd_Json_Free, and a failed print gives an empty string.
    char *t = iTrd_Json_Print(v);
    std::string s = t != nullptr ? t : "";
    iTrd_Json_Free(t);
    return s;
}

// A decimal field: a missing or non-numeric key leaves it as it was.
void ReadNum(const char *text, const char *key, uint32_t *out) {
    // Same size as GetJsonValue's limit; a value of 128 characters or more comes back empty and
    // fails the digit test below.
    char v[CBMT_TEXT_LEN] = {};
    if (Cbmt_Cloud_GetJsonValue(v, text, key) != 0) return;
    const char *p = v;
    while (*p == ' ') ++p;
    // Leading blanks are skipped; a sign or letter leaves the field unchanged, so "-5" is refused
    // rather than converted.
    if (*p < '0' || *p > '9') return;
    // strtoull stops at the first non-digit ("12ab" gives 12); values above UINT32_MAX are
    // clamped, so 5000000000 stores 4294967295.
    const unsigned long long n = strtoull(p, nullptr, 10);
    *out = n > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(n);
}

// Text that can stand in a request line: printable, no blank.
bool RequestWord(const std::string &s) {
    // Empty text and text of 256 characters or more are refused; bytes up to 0x20 (space and
    // controls) and from 0x7F up (DEL and non-ASCII) are refused, so the word cannot split a
    // request line.
    if (s.empty() || s.size() >= CBMT_PATH_LEN) return false;
    for (unsigned char ch : s) {
        if (ch <= 0x20 || ch >= 0x7F) return false;
    }
    return true;
}

// Header lines: each line end becomes CR LF, the final one is dropped;
// empty lines and control characters are refused.
bool HeaderLines(const std::string &in, std::string *out) {
    // Both the decoded line end and a left-over two-character escape count.
    std::string s;
    for (size_t i = 0; i < in.size(); ++i) {
        if (in[i] == '\\' && i + 1 < in.size() && in[i + 1] == 'n') {
            s += '\n';
            ++i;
        } else {
            s += in[i];
        }
    }
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    // Trailing line ends are stripped first; what is left must be non-empty and shorter than
    // CBMT_REQ_BUF (2048).
    if (s.empty() || s.size() >= CBMT_REQ_BUF) return false;
    out->clear();
    size_t start = 0;
    // With no line end at the tail, the last line ends at s.size() and start then passes it.
    // Example: "A: 1\nB: 2" becomes "A: 1\r\nB: 2"; "A\n\nB" has an empty line and is refused.
    while (start <= s.size()) {
        size_t end = s.find('\n', start);
        if (end == std::string::npos) end = s.size();
        std::string line = s.substr(start, end - start);
        // A CR before an LF belongs to the line end; a CR anywhere else is a control character and
        // refused below.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) return false;
        for (unsigned char ch : line) {
            if (ch < 0x20 || ch == 0x7F) return false;
        }
        // The separator goes only between lines, so the result never ends in CR LF.
        if (!out->empty()) out->append("\r\n");
        out->append(line);
        start = end + 1;
    }
    return true;
}

// Copies with the terminator into COS_MALLOC memory so each table entry is released with COS_FREE;
// NULL when allocation fails.
char *Dup(const std::string &s) {
    char *p = static_cast<char *>(COS_MALLOC(s.size() + 1));
    if (p != nullptr) memcpy(p, s.c_str(), s.size() + 1);
    return p;
}

// The reply for the log: the token list and any header text as "***".
std::string Shown(const char *text) {
    // Text that does not parse is logged as "(not JSON)" instead of raw, so the token list reaches
    // the log only as the string "***".
    JsonRoot r(text);
    if (r.j == nullptr) return "(not JSON)";
    if (iTrd_Json_GetObjectItem(r.j, "token") != nullptr) {
        iTrd_Json_DeleteItemFromObject(r.j, "token");
        iTrd_Json_AddItemToObject(r.j, "token", iTrd_Json_CreateString("***"));
    }
    char *t = iTrd_Json_Print(r.j);
    std::string s = t != nullptr ? t : "";
    iTrd_Json_Free(t);
    return s;
}

// Each of the uiFileNum slots must hold all three strings; GetToken leaves slots null after a
// refused entry or when the reply names no file for them, so a partial list fails here.
bool TablesComplete(const stru_CBMT_CLOUD_CTXT *c) {
    if (c->ppucToken == nullptr || c->ppucHost == nullptr || c->ppucName == nullptr) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR not get token1");
        return false;
    }
    for (uint32_t i = 0; i < c->uiFileNum; ++i) {
        if (c->ppucToken[i] == nullptr || c->ppucHost[i] == nullptr || c->ppucName[i] == nullptr) {
            COS_LOG_ERR(CBMT_LOGSTR, "ERROR not get token2");
            return false;
        }
    }
    return true;
}

// The description query: the reply text (freed with free()), or NULL.
char *Query(stru_CBMT_CLOUD_CTXT *c) {
    // The host parsed from the server URL is used both to connect and as the Host value; port
    // comes from the same URL.
    char host[CBMD_CDOWN_HOST_LEN] = {};
    uint16_t port = 0;
    char url[TRAS_HTTP_URL_MAX] = {};
    if (Cbmt_Cloud_ParseUrl(c->aucServerUrl, host, &port) != COS_OK ||
        DesUrl(c, c->aucHash, url, sizeof(url)) != COS_OK) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR pucServerUrl is error");
        return nullptr;
    }
    char shown[TRAS_HTTP_URL_MAX] = {};
    // A second URL with "***" in place of the hash, used only in the log line.
    DesUrl(c, "***", shown, sizeof(shown));
    char *rsp = nullptr;
    uint32_t len = 0;
    uint8_t st = 0;
    const uint32_t handle = Tras_HttpCreateSyncHandleID();
    const uint32_t ret = Tras_Httpclient_SendSyncGetRequest(handle, host, port, host, url, kTimeoutS, &rsp, &len, &st);
    // The URL holding the real hash is wiped as soon as the request returns.
    memset(url, 0, sizeof(url));
    if (ret != COS_OK || rsp == nullptr) {
        // Statuses from EN_TRAS_HTTP_TIMEOUT to EN_TRAS_HTTP_CONNECT_TIMEOUT call
        // Tras_SetGetCloudServAddr for the peer's cid before the failure is returned.
        if (st >= EN_TRAS_HTTP_TIMEOUT && st <= EN_TRAS_HTTP_CONNECT_TIMEOUT) Tras_SetGetCloudServAddr(c->llidPeerCid);
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR pucHttpRecv is null %s", shown);
        // Frees a reply that came back with a failing status; free(nullptr) does nothing.
        free(rsp);
        return nullptr;
    }
    return rsp;
}

}  // namespace

// ------------------------------------------------------------ reply keys

uint32_t Cbmt_Cloud_GetJsonValue(char *pucOut, const char *pucJson, const char *pucKey) {
    // The output is emptied first: a value of 128 characters or more gives an empty string with
    // COS_OK; only a null argument or a missing key gives COS_ERR. Example: "status":0 gives "0".
    if (pucOut == nullptr || pucJson == nullptr || pucKey == nullptr) return COS_ERR;
    pucOut[0] = '\0';
    JsonRoot r(pucJson);
    const ITRD_JSON *v = iTrd_Json_GetObjectItem(r.j, pucKey);
    if (v == nullptr) return COS_ERR;
    const std::string s = ValueText(v);
    if (!s.empty() && s.size() < CBMT_TEXT_LEN) memcpy(pucOut, s.c_str(), s.size() + 1);
    return COS_OK;
}

// Walks uiTokenNum, the size the tables were allocated with, which can differ from uiFileNum once
// a reply without a token list changes the file count. Null tables are skipped and the fields
// reset, so a second call does nothing.
static void FreeTokens(stru_CBMT_CLOUD_CTXT *c) {
    char **tables[] = {c->ppucToken, c->ppucHost, c->ppucName};
    for (char **t : tables) {
        if (t == nullptr) continue;
        for (uint32_t i = 0; i < c->uiTokenNum; ++i) {
            if (t == c->ppucToken && t[i] != nullptr) memset(t[i], 0, strlen(t[i]));  // no token left in freed memory
            COS_FREE(t[i]);
        }
        COS_FREE(t);
    }
    c->ppucToken = c->ppucHost = c->ppucName = nullptr;
    c->uiTokenNum = 0;
}

// Any earlier tables are freed first, even when the new count is then refused (0 or above 131072).
uint32_t Cbmt_Cloud_GetToken(stru_CBMT_CLOUD_CTXT *c, const char *pucText) {
    FreeTokens(c);
    const uint32_t n = c->uiFileNum;
    if (n == 0 || n > kFileNumMax) {
        COS_LOG_ERR(CBMT_LOGSTR, "token malloc error %d", static_cast<int>(n));
        return COS_ERR;
    }
    c->ppucToken = static_cast<char **>(COS_MALLOCCLR(sizeof(char *) * n));
    c->ppucHost = static_cast<char **>(COS_MALLOCCLR(sizeof(char *) * n));
    c->ppucName = static_cast<char **>(COS_MALLOCCLR(sizeof(char *) * n));
    // Recorded before the null check so FreeTokens releases whichever of the three tables did
    // allocate.
    c->uiTokenNum = n;
    if (c->ppucToken == nullptr || c->ppucHost == nullptr || c->ppucName == nullptr) {
        COS_LOG_ERR(CBMT_LOGSTR, "token malloc error %d", static_cast<int>(n));
        FreeTokens(c);
        return COS_ERR;
    }
    JsonRoot r(pucText);
    const ITRD_JSON *arr = iTrd_Json_GetObjectItem(r.j, "token");
    // Each array entry fills the slot its name's leading number picks: with n = 3, a name starting
    // "2" goes to slot 1, and one starting "0" or "4" ends the loop.
    const uint32_t count = iTrd_Json_GetArraySize(arr);
    for (uint32_t k = 0; k < count; ++k) {
        const ITRD_JSON *o = iTrd_Json_GetArrayItem(arr, static_cast<int32_t>(k));
        const ITRD_JSON *jn = iTrd_Json_GetObjectItem(o, "name");
        const ITRD_JSON *jh = iTrd_Json_GetObjectItem(o, "Host");
        const ITRD_JSON *jt = iTrd_Json_GetObjectItem(o, "headers");
        // A missing key ends the loop; entries taken so far stay, and TablesComplete decides
        // whether the list is whole.
        if (jn == nullptr || jh == nullptr || jt == nullptr) break;
        const std::string name = ValueText(jn);
        const std::string hostText = ValueText(jh);
        std::string lines;
        // The name's leading number is the file it belongs to.
        const unsigned long idx = strtoul(name.c_str(), nullptr, 10);
        // The first character must be a digit, so strtoul never skips blanks or takes a sign.
        if (name.empty() || name[0] < '0' || name[0] > '9' || idx < 1 || idx > n) break;
        if (!RequestWord(name) || !RequestWord(hostText) || !HeaderLines(ValueText(jt), &lines)) {
            COS_LOG_WARN(CBMT_LOGSTR, "token %u refused", static_cast<uint32_t>(idx));
            break;
        }
        // A second entry for the same file replaces the first: the old strings are freed, the old
        // token wiped before release.
        const uint32_t i = static_cast<uint32_t>(idx - 1);
        COS_FREE(c->ppucName[i]);
        COS_FREE(c->ppucHost[i]);
        if (c->ppucToken[i] != nullptr) memset(c->ppucToken[i], 0, strlen(c->ppucToken[i]));
        COS_FREE(c->ppucToken[i]);
        // On allocation failure the tables stay partly filled and owned by the context until the
        // next FreeTokens.
        c->ppucName[i] = Dup(name);
        if (c->ppucName[i] == nullptr) {
            COS_LOG_ERR(CBMT_LOGSTR, "file name malloc error %d", static_cast<int>(i));
            return COS_ERR;
        }
        c->ppucHost[i] = Dup(hostText);
        if (c->ppucHost[i] == nullptr) {
            COS_LOG_ERR(CBMT_LOGSTR, "host malloc error %d", static_cast<int>(i));
            return COS_ERR;
        }
        c->ppucToken[i] = Dup(lines);
        // The local copy of the header lines is wiped once duplicated.
        memset(lines.data(), 0, lines.size());
        if (c->ppucToken[i] == nullptr) {
            COS_LOG_ERR(CBMT_LOGSTR, "token malloc error %d", static_cast<int>(n));
            return COS_ERR;
        }
    }
    return COS_OK;
}

// Returns -1 on a server error status or a failed token list; 1 for any accepted server reply
// (bServer nonzero); for description-file text, 0 when if_download_ok is 1 and 1 otherwise. Keys
// that are missing leave their fields as they were.
int32_t Cbmt_Cloud_GetParFromBuf(stru_CBMT_CLOUD_CTXT *c, const char *pucText, uint32_t bServer) {
    COS_LOG_WARN(CBMT_LOGSTR, "cloud head buf is %s", Shown(pucText).c_str());
    char v[CBMT_TEXT_LEN] = {};
    // Only server replies that carry "status" are checked. "0" passes and 102 deletes the local
    // event; anything else returns -1, including text such as "abc", which converts to 0 but does
    // not start with '0'.
    if (bServer != 0 && Cbmt_Cloud_GetJsonValue(v, pucText, "status") == COS_OK) {
        const uint32_t st = static_cast<uint32_t>(strtoul(v, nullptr, 10));
        if (st == kStatusGone) {
            Cbmd_CDown_DelEidLocal(c->llidPeerCid, kDelFileType, c->aucDay, c->aucEid);
        } else if (st != 0 || v[0] != '0') {
            COS_LOG_WARN(CBMT_LOGSTR, "WARR Cbmt_Cloud_GetParFromBuf server return error");
            return -1;
        }
    }
    // Read before the token list, so GetToken sizes its tables from this reply's file count.
    ReadNum(pucText, "file_num", &c->uiFileNum);
    ReadNum(pucText, "file_size", &c->uiFileSize);
    // Stored in uiIndexPos, which DownloadOk uses as the byte offset where the index block starts.
    ReadNum(pucText, "index_size", &c->uiIndexPos);
    if (Cbmt_Cloud_GetJsonValue(v, pucText, "audio_type") == COS_OK)
        COS_LOG_INFO(CBMT_LOGSTR, "cloud head buf uiAudioType is %s", v);
    ReadNum(pucText, "audio_type", &c->uiAudioType);
    if (Cbmt_Cloud_GetJsonValue(v, pucText, "video_type") == COS_OK)
        COS_LOG_INFO(CBMT_LOGSTR, "cloud head buf uiVideoType is %s", v);
    ReadNum(pucText, "video_type", &c->uiVideoType);
    ReadNum(pucText, "sample_rate", &c->uiSampleRate);
    ReadNum(pucText, "video_width", &c->uiVideoWidth);
    ReadNum(pucText, "channel", &c->uiChannel);
    ReadNum(pucText, "audio_depth", &c->uiAudioDepth);
    ReadNum(pucText, "video_height", &c->uiVideoHeight);
    if (Cbmt_Cloud_GetJsonValue(v, pucText, "path") == COS_OK) {
        // The prefix goes into the request line: the same rule as names.
        if (v[0] == '\0' || (strlen(v) <= kPathMax && RequestWord(v))) snprintf(c->aucPathPrefix, sizeof(c->aucPathPrefix), "%s", v);
    }
    // A reply without the literal "token" key text keeps the tables it already has.
    if (bServer != 0 && strstr(pucText, "\"token\":") != nullptr) {
        if (Cbmt_Cloud_GetToken(c, pucText) != COS_OK) return -1;
    }
    if (bServer != 0) return 1;
    uint32_t ok = 0;
    // A description text without the key counts as incomplete, giving 1.
    ReadNum(pucText, "if_download_ok", &ok);
    return ok == 1 ? 0 : 1;
}

// ------------------------------------------------------------ local files

void Cbmt_Cloud_SelectPath(stru_CBMT_CLOUD_CTXT *c, char cWhich) {
    // Both cache files share one path buffer, so every open, save or remove selects its file
    // first; an empty path is left alone.
    const size_t n = strnlen(c->aucLocalPath, sizeof(c->aucLocalPath));
    if (n > 0) c->aucLocalPath[n - 1] = cWhich;
}

// Counts the leading cached blocks. Index at 1000000 with 100 entries ends at 1000000 + 800 + 4 =
// 1000804; block 122 starts at 999424 (too early), 123 at 1007616, so a done index with the first
// gap at block 123 or later gives 1.
static uint32_t DownloadOk(const stru_CBMT_CLOUD_CTXT *c) {
    // Without a flag table nothing counts as downloaded.
    if (c->pucDataFlag == nullptr) return 0;
    uint32_t b = 0;
    while (b < c->uiBlockCount && c->pucDataFlag[b] == kCached) ++b;
    if (b == c->uiBlockCount) return 1;
    const uint64_t indexEnd = static_cast<uint64_t>(c->uiIndexPos) + 8ULL * c->uiIndexNum + 4;
    return c->uiIndexPos != 0 && c->ucIndexState.load(std::memory_order_acquire) == EN_CBMT_INDEX_DONE &&
                   static_cast<uint64_t>(b) * CBMT_BLOCK >= indexEnd
               ? 1
               : 0;
}

uint32_t Cbmt_Cloud_Fwrite2Temp(stru_CBMT_CLOUD_CTXT *c) {
    // With ucDeleteLocal set, both cache files are removed and no description is saved.
    if (c->ucDeleteLocal != 0) return Cbmt_Cloud_DeleteLocalFile(c);
    if (c->aucLocalPath[0] == '\0' || c->pucDataFlag == nullptr) return COS_ERR;
    char text[kDesTextMax];
    const int n = snprintf(text, sizeof(text),
                           "{\"if_download_ok\":%u,\"event_id\":\"%s\",\"file_num\":%u,\"file_size\":%u,\"index_size\":%u,"
                           "\"audio_type\":%u,\"video_type\":%u,\"channel\":%u,\"audio_depth\":16,\"sample_rate\":%u,"
                           "\"video_width\":%u,\"video_height\":%u}",
                           DownloadOk(c), c->aucEid, c->uiFileNum, c->uiFileSize, c->uiIndexPos,
                           c->uiAudioType, c->uiVideoType, c->uiChannel, c->uiSampleRate, c->uiVideoWidth,
                           c->uiVideoHeight);
    // The eid passed the safe-name rule, so the text needs no escaping; a
    // text that does not fit is not written cut.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof(text)) {
        COS_LOG_WARN(CBMT_LOGSTR, "WARR can't write to temp3");
        return COS_ERR;
    }
    // Layout read back by ReadDesFile: 'v', 'a', the text length big-endian in two bytes (n = 200
    // gives 0x00, 0xC8), the text, then one flag byte per block.
    std::vector<uint8_t> out(4 + static_cast<size_t>(n) + c->uiBlockCount);
    out[0] = 'v';
    out[1] = 'a';
    out[2] = static_cast<uint8_t>(n >> 8);
    out[3] = static_cast<uint8_t>(n);
    memcpy(out.data() + 4, text, static_cast<size_t>(n));
    memcpy(out.data() + 4 + n, c->pucDataFlag, c->uiBlockCount);
    // The path is left ending in '2' after the save.
    Cbmt_Cloud_SelectPath(c, '2');
    // The path goes to Cbmd_CDown_AutoDel with EN_CBMD_CDOWN_NOTE_DATA before each save, as
    // OpenDataFile does before creating the data file.
    Cbmd_CDown_AutoDel(EN_CBMD_CDOWN_NOTE_DATA, c->aucLocalPath);
    if (Cos_FileSave(c->aucLocalPath, out.data(), static_cast<uint32_t>(out.size())) != COS_OK) {
        COS_LOG_WARN(CBMT_LOGSTR, "WARR can't open a file to write temp");
        return COS_ERR;
    }
    return COS_OK;
}

// Only files that are open are removed: each is closed, its path selected, then removed. Handles
// are nulled, so a repeated call removes nothing; the result is always COS_OK.
uint32_t Cbmt_Cloud_DeleteLocalFile(stru_CBMT_CLOUD_CTXT *c) {
    COS_LOG_WARN(CBMT_LOGSTR, "delete local file");
    if (c->hFileData != nullptr) {
        Cos_FileClose(c->hFileData);
        c->hFileData = nullptr;
        Cbmt_Cloud_SelectPath(c, '1');
        Cos_FileRmv(c->aucLocalPath);
    }
    if (c->hFileTemp != nullptr) {
        Cos_FileClose(c->hFileTemp);
        c->hFileTemp = nullptr;
        Cbmt_Cloud_SelectPath(c, '2');
        Cos_FileRmv(c->aucLocalPath);
    }
    return COS_OK;
}

namespace {

// Opens the data file (made empty when missing): local-cache flag set on success.
void OpenDataFile(stru_CBMT_CLOUD_CTXT *c) {
    // A missing data file is created empty and closed, then opened again for reading and writing.
    Cbmt_Cloud_SelectPath(c, '1');
    if (Cos_FileIsExist(c->aucLocalPath) == 0) {
        Cbmd_CDown_AutoDel(EN_CBMD_CDOWN_NOTE_DATA, c->aucLocalPath);
        COS_FILE h = nullptr;
        if (Cos_FileOpen(c->aucLocalPath, EN_COS_FILE_FLAG_CREATE | EN_COS_FILE_FLAG_BIN | EN_COS_FILE_FLAG_NOFOLLOW,
                         &h) == COS_OK)
            Cos_FileClose(h);
    }
    if (Cos_FileOpen(c->aucLocalPath,
                     EN_COS_FILE_FLAG_RD | EN_COS_FILE_FLAG_WR | EN_COS_FILE_FLAG_BIN | EN_COS_FILE_FLAG_NOFOLLOW,
                     &c->hFileData) != COS_OK) {
        COS_LOG_WARN(CBMT_LOGSTR, "WARN open hFileData error");
        c->hFileData = nullptr;
        // With the cache off, GetEidDes skips the description file and asks the server.
        c->ucLocalCache = 0;
        return;
    }
    c->ucLocalCache = 1;
}

// Reads the description file's head and text: 0 with a complete download's
// description taken, 1 otherwise (the file stays open behind the text when
// it is usable for its block flags).
uint32_t ReadDesFile(stru_CBMT_CLOUD_CTXT *c) {
    // Every failure returns 1 with hFileTemp closed and null; the head must start "va" and give a
    // length of at most 2047.
    Cbmt_Cloud_SelectPath(c, '2');
    if (Cos_FileOpen(c->aucLocalPath, EN_COS_FILE_FLAG_RD | EN_COS_FILE_FLAG_BIN | EN_COS_FILE_FLAG_NOFOLLOW,
                     &c->hFileTemp) != COS_OK) {
        COS_LOG_WARN(CBMT_LOGSTR, "WARN open hFileTemp error");
        c->hFileTemp = nullptr;
        return 1;
    }
    uint8_t head[4] = {};
    uint32_t n = sizeof(head);
    if (Cos_FileRead(c->hFileTemp, head, &n) != COS_OK || n != sizeof(head) || head[0] != 'v' || head[1] != 'a' ||
        ((static_cast<uint32_t>(head[2]) << 8) | head[3]) > CBMT_DES_MAX) {
        COS_LOG_WARN(CBMT_LOGSTR, "WARN read hFileTemp error");
        Cos_FileClose(c->hFileTemp);
        c->hFileTemp = nullptr;
        return 1;
    }
    const uint32_t textLen = (static_cast<uint32_t>(head[2]) << 8) | head[3];
    // Zeroed 2048 bytes; textLen is at most 2047, so the terminator always fits.
    char text[CBMT_DES_MAX + 1] = {};
    n = textLen;
    if (Cos_FileRead(c->hFileTemp, text, &n) != COS_OK || n != textLen) {
        COS_LOG_WARN(CBMT_LOGSTR, "WARN read hFileTemp error");
        Cos_FileClose(c->hFileTemp);
        c->hFileTemp = nullptr;
        return 1;
    }
    text[textLen] = '\0';
    // Checked as the exact text Fwrite2Temp writes; an incomplete download returns 1 with the file
    // still open at its flag bytes.
    if (strstr(text, "\"if_download_ok\":1") == nullptr) return 1;
    // The same parser as a server reply, with bServer 0: no status check, no token list, and the
    // numeric if_download_ok decides.
    return Cbmt_Cloud_GetParFromBuf(c, text, 0) == 0 ? 0 : 1;
}

}  // namespace

// Closes any earlier handles, takes the description from the cache when it is complete or else
// from the server, checks the sizes, then fills one flag per block.
uint32_t Cbmt_Cloud_GetEidDes(stru_CBMT_CLOUD_CTXT *c) {
    if (c->hFileData != nullptr) Cos_FileClose(c->hFileData);
    if (c->hFileTemp != nullptr) Cos_FileClose(c->hFileTemp);
    c->hFileData = c->hFileTemp = nullptr;
    bool fromLocal = false;
    if (c->aucLocalPath[0] == '\0') {
        COS_LOG_WARN(CBMT_LOGSTR, "WARN not have local path");
        c->ucLocalCache = 0;
    } else {
        OpenDataFile(c);
        // The description file is tried only when the data file opened.
        if (c->ucLocalCache != 0) fromLocal = ReadDesFile(c) == 0;
    }
    if (!fromLocal) {
        char *rsp = Query(c);
        if (rsp == nullptr) return COS_ERR;
        const int32_t iRet = Cbmt_Cloud_GetParFromBuf(c, rsp, 1);
        free(rsp);
        if (iRet < 0) {
            COS_LOG_ERR(CBMT_LOGSTR, "ERROR Cbmt_Cloud_GetParFromBuf is error");
            return COS_ERR;
        }
        // The per-file tables are required only on the server path; a cached description keeps
        // whatever tables the context holds.
        if (!TablesComplete(c)) return COS_ERR;
    }
    // 64-bit: a large count times a large size must not wrap below the limit.
    const uint64_t size = static_cast<uint64_t>(c->uiFileNum) * c->uiFileSize;
    // Example: 3 files of 16384 bytes give 49152 bytes, 6 blocks; 131072 files of 8192 bytes reach
    // exactly CBMT_EVENT_MAX and pass.
    if (size == 0) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR file is 0");
        return COS_ERR;
    }
    if (size > CBMT_EVENT_MAX) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR file is too lager");
        return COS_ERR;
    }
    // With the file size a multiple of 8192, no block spans two files.
    if (c->uiFileSize % CBMT_BLOCK != 0) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR pstCbmtCloudViewer->uiFileSize = %d %% 8192 != 0", static_cast<int>(c->uiFileSize));
        return COS_ERR;
    }
    const uint32_t blocks = static_cast<uint32_t>(size / CBMT_BLOCK);
    // The flag buffer is reused when the block count is unchanged and replaced otherwise; either
    // way it starts zeroed.
    if (c->pucDataFlag != nullptr && c->uiBlockCount != blocks) {
        COS_FREE(c->pucDataFlag);
        c->pucDataFlag = nullptr;
    }
    c->uiBlockCount = blocks;
    if (c->pucDataFlag == nullptr) c->pucDataFlag = static_cast<uint8_t *>(COS_MALLOC(blocks));
    if (c->pucDataFlag == nullptr) {
        COS_LOG_ERR(CBMT_LOGSTR, "ucDataFlag malloc %d", static_cast<int>(blocks));
        return COS_ERR;
    }
    memset(c->pucDataFlag, 0, blocks);
    // hFileTemp is still open whenever the head and text read back, including an incomplete
    // download the server has just described, so the cached flags are taken in both cases.
    if (c->ucLocalCache != 0 && c->hFileTemp != nullptr) {
        uint32_t n = blocks;
        const uint32_t r = Cos_FileRead(c->hFileTemp, c->pucDataFlag, &n);
        Cos_FileClose(c->hFileTemp);
        c->hFileTemp = nullptr;
        // A short read drops every flag and fails the description.
        if (r != COS_OK || n != blocks) {
            COS_LOG_WARN(CBMT_LOGSTR, "WARN read ucDataFlag error");
            memset(c->pucDataFlag, 0, blocks);
            return COS_ERR;
        }
        // Only the two flag values mean anything.
        for (uint32_t i = 0; i < blocks; ++i) {
            if (c->pucDataFlag[i] != kCached) c->pucDataFlag[i] = 0;
        }
    }
    return COS_OK;
}

// The server path of GetEidDes without touching files or flags: a reply with a token list replaces
// the tables through GetToken.
uint32_t Cbmt_Cloud_ReGetToken(stru_CBMT_CLOUD_CTXT *c) {
    char *rsp = Query(c);
    if (rsp == nullptr) return COS_ERR;
    const int32_t iRet = Cbmt_Cloud_GetParFromBuf(c, rsp, 1);
    free(rsp);
    if (iRet < 0) {
        COS_LOG_ERR(CBMT_LOGSTR, "ERROR Cbmt_Cloud_GetParFromBuf is error");
        return COS_ERR;
    }
    return TablesComplete(c) ? COS_OK : COS_ERR;
}

// Order matters: tables freed, pending bytes flushed and the description saved, connections and
// files closed, buffers freed, secrets wiped, and ucInUse released last so a thread that sees 0
// also sees all these writes.
uint32_t Cbmt_Cloud_ConTextFree(stru_CBMT_CLOUD_CTXT *c) {
    FreeTokens(c);
    if (c->ucLocalCache != 0) {
        Cbmt_Cloud_FlushLocal(c);
        // ucLocalCache is tested again after Cbmt_Cloud_FlushLocal, so the description is saved
        // only if the cache is still on then.
        if (c->ucLocalCache != 0) Cbmt_Cloud_Fwrite2Temp(c);
    }
    Cbmt_Cloud_CloseConn(&c->pstIndexConn, &c->iIndexSock);
    Cbmt_Cloud_CloseConn(&c->pstDataConn, &c->iDataSock);
    if (c->hFileData != nullptr) Cos_FileClose(c->hFileData);
    if (c->hFileTemp != nullptr) Cos_FileClose(c->hFileTemp);
    c->hFileData = c->hFileTemp = nullptr;
    COS_FREE(c->pucDataFlag);
    c->pucDataFlag = nullptr;
    COS_FREE(c->pstIndex);
    c->pstIndex = nullptr;
    memset(c->aucHash, 0, sizeof(c->aucHash));
    memset(c->aucPwd, 0, sizeof(c->aucPwd));
    c->ucInUse.store(0, std::memory_order_release);
    return COS_OK;
}

// ------------------------------------------------------------ address and hash

uint32_t Cbmt_Cloud_Md5Hex(char *pucOut, const char *pucUser, const char *pucPwd) {
    return Cbmd_CDown_MakeHash(pucOut, pucUser, pucPwd);
}

uint32_t Cbmt_Cloud_ParseUrl(const char *pucUrl, char *pucHost, uint16_t *pusPort) {
    return Cbmd_CDown_ParseServerUrl(pucUrl, pucHost, pusPort);
}

const char *Cbmt_Cloud_GetCloudUrl(uint64_t llidPeerCid) { return Cbmd_CDown_GetCloudUrl(llidPeerCid); }

// Result 1 gives COS_OK; 0 logs the host's address (not its text) and fails, as does any other
// value.
uint32_t Cbmt_Cloud_GetCloudSerAddrEX(const char *pucHost, stru_COS_INET_ADDR *pstAddr) {
    if (pucHost == nullptr || pstAddr == nullptr) return COS_ERR;
    const int32_t iRet = Cbmd_CDown_GetCloudSerAddrEx(pucHost, pstAddr);
    if (iRet == 0) COS_LOG_WARN(CBMT_LOGSTR, "task[%p] get addr", static_cast<const void *>(pucHost));
    return iRet == 1 ? COS_OK : COS_ERR;
}

// Nothing is held at module level here; always COS_OK.
uint32_t Cbmt_Cloud_ComDestory() { return COS_OK; }

// strnlen stops at 101 characters, so a longer eid is refused without reading beyond that.
// "abc.def" passes; "../x" fails on its leading dot and "a/b" on '/'.
uint32_t Cbmt_Cloud_EidIsSafe(const char *pucEid) {
    if (pucEid == nullptr || pucEid[0] == '\0' || pucEid[0] == '.') return 0;
    const size_t n = strnlen(pucEid, CBMT_EID_MAX + 1);
    if (n > CBMT_EID_MAX) return 0;
    for (size_t i = 0; i < n; ++i) {
        const char ch = pucEid[i];
        const bool ok = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '_' ||
                        ch == '.' || ch == '-';
        if (!ok) return 0;
    }
    return 1;
}

// Unreserved characters are kept and every other byte becomes '%' plus two uppercase hex digits (a
// space gives "%20"); an eid that passes Cbmt_Cloud_EidIsSafe is copied unchanged. Server URL,
// version and hash are inserted as given; truncation gives COS_ERR.
static uint32_t DesUrl(const stru_CBMT_CLOUD_CTXT *c, const char *pucHash, char *pucOut, uint32_t uiOutLen) {
    std::string eid;
    static constexpr char kHex[] = "0123456789ABCDEF";
    for (const unsigned char ch : std::string(c->aucEid)) {
        const bool plain = (ch >= 'A' && ch <= 'Z') || (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') ||
                           ch == '-' || ch == '_' || ch == '.' || ch == '~';
        if (plain) {
            eid += static_cast<char>(ch);
        } else {
            eid += '%';
            eid += kHex[ch >> 4];
            eid += kHex[ch & 0xF];
        }
    }
    const int n = snprintf(pucOut, uiOutLen, "%s/query/%s/event?eid=%s&hash=%s", c->aucServerUrl, c->aucVersion,
                           eid.c_str(), pucHash);
    return n > 0 && static_cast<uint32_t>(n) < uiOutLen ? COS_OK : COS_ERR;
}
