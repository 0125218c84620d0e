// Configuration-file cipher and the tag scanners (see cos_cfgfile.h for the
// contract).
//
// The key setting is guarded by its own mutex (it is written before the OS
// start and read once by Cos_CfgFileInit); the context pointer is atomic so
// that loads on any thread see it whole. Neither the key nor anything
// derived from it is logged.
#include "cos_cfgfile.h"

#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cos_crypto.h"
#include "cos_file.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_str.h"

namespace {

// The default key of every existing configuration file.
constexpr char kDefaultKey[] = "kovrim3920";
// Buffer of the closing word that Cos_CfgFileGetText reads for itself.
constexpr uint32_t kCloseWordLen = 128;

struct CfgKey {
    std::mutex mu;
    unsigned char auc[COS_CFGFILE_KEY_MAX] = {};
    uint32_t uiLen = 0;  // 0: the default key
};
CfgKey g_stKey;
std::atomic<COS_CRYPTO> g_hCfgCrypto{nullptr};

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Copies at most size - 1 bytes and terminates; size 0 writes nothing.
void CopyCut(char *dst, uint32_t size, const char *src, size_t len) {
    if (dst == nullptr || size == 0) return;
    const size_t n = len < size - 1 ? len : size - 1;
    memcpy(dst, src, n);
    dst[n] = '\0';
}

// Next word from the text into the buffer (cut to fit); the offset past it,
// or -1 with an empty buffer when no word is left.
int32_t ReadWord(const char *pucText, char *pucWord, uint32_t uiWordSize) {
    CopyCut(pucWord, uiWordSize, "", 0);
    size_t start = 0;
    while (pucText[start] != '\0' && IsBlank(pucText[start])) ++start;
    if (pucText[start] == '\0') return -1;
    size_t end = start;
    while (pucText[end] != '\0' && !IsBlank(pucText[end])) ++end;
    if (end > static_cast<size_t>(INT32_MAX)) return -1;
    CopyCut(pucWord, uiWordSize, pucText + start, end - start);
    return static_cast<int32_t>(end);
}

// Reads the next word at the offset into the buffer and moves the offset
// past it; with no word left the offset stays.
void ReadWordAt(const char *pucText, int32_t &off, char *pucWord, uint32_t uiWordSize) {
    const int32_t n = ReadWord(pucText + off, pucWord, uiWordSize);
    if (n > 0) off += n;
}

}  // namespace

uint32_t Cos_CfgFileSetKey(const unsigned char *pucKey, uint32_t uiKeyLen) {
    COS_CHECK_PTR(COS_LOGSTR, pucKey);
    if (uiKeyLen == 0) return COS_ERR_PARAM;
    if (uiKeyLen > COS_CFGFILE_KEY_MAX) {
        COS_LOG_ERR(COS_LOGSTR, "cfg file key too long:%u", uiKeyLen);
        return COS_ERR;
    }
    std::lock_guard<std::mutex> lock(g_stKey.mu);
    memcpy(g_stKey.auc, pucKey, uiKeyLen);
    g_stKey.uiLen = uiKeyLen;
    return COS_OK;
}

void Cos_CfgFileResetKey() {
    std::lock_guard<std::mutex> lock(g_stKey.mu);
    explicit_bzero(g_stKey.auc, sizeof(g_stKey.auc));
    g_stKey.uiLen = 0;
}

uint32_t Cos_CfgFileInit() {
    if (g_hCfgCrypto.load() != nullptr) return COS_OK;
    COS_CRYPTO hCtx = nullptr;
    {
        std::lock_guard<std::mutex> lock(g_stKey.mu);
        if (g_stKey.uiLen == 0) {
            hCtx = Cos_CreateCrypto(reinterpret_cast<const unsigned char *>(kDefaultKey),
                                    static_cast<int32_t>(sizeof(kDefaultKey) - 1), EN_COS_CRYPTO_BF);
        } else {
            hCtx = Cos_CreateCrypto(g_stKey.auc, static_cast<int32_t>(g_stKey.uiLen), EN_COS_CRYPTO_BF);
        }
    }
    if (hCtx == nullptr) {
        COS_LOG_CALLERR(COS_LOGSTR, "Cos_CreateCrypto", COS_ERR);
        return COS_ERR;
    }
    g_hCfgCrypto.store(hCtx);
    return COS_OK;
}

void Cos_CfgFileDeInit() {
    COS_CRYPTO hCtx = g_hCfgCrypto.exchange(nullptr);
    if (hCtx != nullptr) Cos_DeleteCrypto(hCtx);
}

uint32_t Cos_CfgFileLoadBuf(const char *pucDirPath, const char *pucFileName, unsigned char **ppucOutBuf) {
    COS_CHECK_PTR(COS_LOGSTR, pucDirPath);
    COS_CHECK_PTR(COS_LOGSTR, pucFileName);
    COS_CHECK_PTR(COS_LOGSTR, ppucOutBuf);
    *ppucOutBuf = nullptr;
    // The path is sized to fit: a cut path would name another file.
    const size_t pathLen = strlen(pucDirPath) + 1 + strlen(pucFileName) + 1;
    auto *pucPath = static_cast<char *>(COS_MALLOCCLR(pathLen));
    if (pucPath == nullptr) return COS_ERR_MEM;
    Cos_Vsnprintf(pucPath, pathLen, "%s/%s", pucDirPath, pucFileName);
    unsigned char *pucBuf = nullptr;
    uint32_t uiLen = 0;
    const uint32_t uiRet = Cos_FileLoad(pucPath, &pucBuf, &uiLen);
    COS_FREE(pucPath);
    if (uiRet != COS_OK || pucBuf == nullptr) return COS_ERR;
    if (uiLen > static_cast<uint32_t>(INT32_MAX) ||
        Cos_CryptoBF_Decr(g_hCfgCrypto.load(), pucBuf, static_cast<int32_t>(uiLen)) != COS_OK) {
        COS_FREE(pucBuf);
        return COS_ERR;
    }
    *ppucOutBuf = pucBuf;
    return COS_OK;
}

int32_t Cos_CfgFileEncrBuf(unsigned char *pucBuf, int32_t iLen) {
    return Cos_CryptoBF_Encr(g_hCfgCrypto.load(), pucBuf, iLen);
}

uint32_t Cos_CfgFileDecrBuf(unsigned char *pucBuf, int32_t iLen) {
    return Cos_CryptoBF_Decr(g_hCfgCrypto.load(), pucBuf, iLen);
}

int32_t Cos_CfgFileGetWord(const char *pucText, char *pucWord, uint32_t uiWordSize) {
    COS_CHECK_PTR_RET(COS_LOGSTR, pucText, -1);
    COS_CHECK_PTR_RET(COS_LOGSTR, pucWord, -1);
    return ReadWord(pucText, pucWord, uiWordSize);
}

int32_t Cos_CfgFileGetItem(const char *pucText, const char *pucTag, const char *pucCurWord, char *pucValue,
                           uint32_t uiValueSize, char *pucClose, uint32_t uiCloseSize) {
    COS_CHECK_PTR_RET(COS_LOGSTR, pucText, -1);
    if (pucTag == nullptr || pucCurWord == nullptr || strcmp(pucTag, pucCurWord) != 0) return -1;
    int32_t off = 0;
    if (pucValue != nullptr) ReadWordAt(pucText, off, pucValue, uiValueSize);
    if (pucClose != nullptr) ReadWordAt(pucText, off, pucClose, uiCloseSize);
    return off;
}

int32_t Cos_CfgFileGetText(const char *pucText, const char *pucTag, const char *pucCurWord, char *pucValue,
                           uint32_t uiValueSize, const char *pucCloseTag) {
    COS_CHECK_PTR_RET(COS_LOGSTR, pucText, -1);
    if (pucTag == nullptr || pucCurWord == nullptr || strcmp(pucTag, pucCurWord) != 0) return -1;
    CopyCut(pucValue, uiValueSize, "", 0);
    char aucClose[kCloseWordLen];
    int32_t off = 0;
    const char *pucFound = (pucCloseTag != nullptr && *pucCloseTag != '\0') ? strstr(pucText, pucCloseTag) : nullptr;
    if (pucFound == nullptr) {
        ReadWordAt(pucText, off, aucClose, sizeof(aucClose));
        return off;
    }
    const size_t between = static_cast<size_t>(pucFound - pucText);
    if (between > static_cast<size_t>(INT32_MAX)) return -1;
    // The blank behind the opening tag and the one before the closing tag
    // are not part of the value.
    if (between >= 2) CopyCut(pucValue, uiValueSize, pucText + 1, between - 2);
    off = static_cast<int32_t>(between);
    ReadWordAt(pucText, off, aucClose, sizeof(aucClose));
    return off;
}

int32_t Cos_CfgFileSkipLine(const char *pucText) {
    COS_CHECK_PTR_RET(COS_LOGSTR, pucText, -1);
    const char *pucEnd = strstr(pucText, "\r\n");
    if (pucEnd == nullptr || pucEnd - pucText > INT32_MAX - 2) return -1;
    return static_cast<int32_t>(pucEnd - pucText) + 2;
}
