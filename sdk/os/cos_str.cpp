// NULL-safe string helpers and formatted printing.
#include "cos_str.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "cos_log.h"
#include "cos_mem.h"

// The zeroed block one byte longer supplies the terminator; a failed allocation returns NULL.
char *Cos_StrDup(const char *pucStr) {
    if (pucStr == nullptr) return nullptr;
    size_t n = strlen(pucStr);
    auto *out = static_cast<char *>(COS_MALLOCCLR(n + 1));
    if (out) memcpy(out, pucStr, n);
    return out;
}

// strnlen reads at most n bytes, so the text need not be terminated within them: "abcdef" with n 3
// gives "abc".
char *Cos_StrNDup(const char *pucStr, size_t n) {
    if (pucStr == nullptr) return nullptr;
    size_t len = strnlen(pucStr, n);
    auto *out = static_cast<char *>(COS_MALLOCCLR(len + 1));
    if (out) memcpy(out, pucStr, len);
    return out;
}

namespace {
// Used when at least one side is NULL: NULL sorts first and equals only NULL, so a non-NULL a
// gives 1.
int NullOrder(const char *a, const char *b) {
    if (a == nullptr) return b == nullptr ? 0 : -1;
    return 1;
}
int Sign(int v) { return v < 0 ? -1 : (v > 0 ? 1 : 0); }
}  // namespace

int Cos_StrCmp(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return NullOrder(a, b);
    return Sign(strcmp(a, b));
}

int Cos_StrNCmp(const char *a, const char *b, size_t n) {
    if (a == nullptr || b == nullptr) return NullOrder(a, b);
    return Sign(strncmp(a, b, n));
}

const char *Cos_StrStr(const char *pucStr, const char *pucPattern) {
    if (pucStr == nullptr || pucPattern == nullptr) return nullptr;
    return strstr(pucStr, pucPattern);
}

// Tries start positions from the last that fits down to 0, so the first hit is the rightmost:
// "abab" with "ab" returns the match at 2. An empty pattern gives the terminator's address.
const char *Cos_StrRStr(const char *pucStr, const char *pucPattern) {
    if (pucStr == nullptr || pucPattern == nullptr) return nullptr;
    size_t ls = strlen(pucStr), lp = strlen(pucPattern);
    if (lp > ls) return nullptr;
    if (lp == 0) return pucStr + ls;
    for (size_t i = ls - lp + 1; i-- > 0;)
        if (memcmp(pucStr + i, pucPattern, lp) == 0) return pucStr + i;
    return nullptr;
}

// With both texts non-empty and n above 0, texts of different lengths give -1 when the shorter
// ends before n. Otherwise the first min(n, shorter length) characters are compared ignoring ASCII
// case, and any mismatch gives -1. "Abcd" and "aBcX" with n 3 give 0.
int Cos_StrNCaseCmp(const char *a, const char *b, size_t n) {
    if (a != nullptr && b != nullptr && *a != '\0' && *b != '\0' && n > 0) {
        size_t la = strlen(a), lb = strlen(b);
        size_t m = la < lb ? la : lb;
        if (la != lb && m < n) return -1;
        size_t k = n < m ? n : m;
        for (size_t i = 0; i < k; ++i)
            if (tolower(static_cast<unsigned char>(a[i])) != tolower(static_cast<unsigned char>(b[i]))) return -1;
        return 0;
    }
    if (a == nullptr || b == nullptr) return NullOrder(a, b);
    return Sign(strncmp(a, b, n));
}

// Equal only when the whole texts match without regard to ASCII case; a
// longer text that merely begins with the other is different.
int Cos_StrCaseCmp(const char *a, const char *b) {
    if (a == nullptr || b == nullptr) return NullOrder(a, b);
    if (strlen(a) != strlen(b)) return -1;
    // Lengths are equal here, so comparing strlen(b) characters covers both whole texts.
    return Cos_StrNCaseCmp(a, b, strlen(b));
}

char *Cos_StrReplaceAlloc(const char *pucStr, const char *pucPattern, const char *pucReplace) {
    COS_CHECK_PTR_NULL(COS_LOGSTR, pucStr);
    if (pucPattern == nullptr || *pucPattern == '\0' || pucReplace == nullptr) return nullptr;
    if (strlen(pucStr) >= COS_STR_REPLACE_BUF) return nullptr;
    // A replacement holding the pattern would be found again without end.
    if (strstr(pucReplace, pucPattern) != nullptr) return nullptr;
    auto *work = static_cast<char *>(COS_MALLOCCLR(COS_STR_REPLACE_BUF));
    if (work == nullptr) return nullptr;
    strcpy(work, pucStr);
    const size_t lp = strlen(pucPattern), lr = strlen(pucReplace);
    char tmp[COS_STR_REPLACE_BUF];
    // Each round searches from the start again, so "a-b-c" with "-" and "+" becomes "a+b-c", then
    // "a+b+c"; text formed across a replaced part is matched too.
    for (char *hit = strstr(work, pucPattern); hit != nullptr; hit = strstr(work, pucPattern)) {
        size_t before = static_cast<size_t>(hit - work);
        size_t after = strlen(hit + lp);
        if (before + lr + after >= COS_STR_REPLACE_BUF) {
            free(work);
            return nullptr;
        }
        // Built in the stack buffer and copied back, because a longer replacement written in place
        // would overrun the tail.
        memcpy(tmp, work, before);
        memcpy(tmp + before, pucReplace, lr);
        memcpy(tmp + before + lr, hit + lp, after + 1);
        memcpy(work, tmp, before + lr + after + 1);
    }
    return work;
}

// For ten characters, character order equals the numeric order of digits, so "4294967296" is
// refused; the digits themselves are checked by Cos_StrToUint.
uint32_t Cos_StrCheckUintRange(const char *pucStr) {
    if (pucStr == nullptr) return 0;
    size_t n = strlen(pucStr);
    if (n < 1 || n > 10) return 0;
    if (n == 10 && strcmp(pucStr, "4294967295") > 0) return 0;
    return 1;
}

uint32_t Cos_StrToUint(const char *pucStr, uint32_t *puiData) {
    COS_CHECK_PTR(COS_LOGSTR, pucStr);
    COS_CHECK_PTR(COS_LOGSTR, puiData);
    *puiData = 0;
    // The range check comes first, so the loop below cannot overflow.
    if (!Cos_StrCheckUintRange(pucStr)) return COS_ERR;
    uint32_t v = 0;
    for (const char *p = pucStr; *p; ++p) {
        if (*p < '0' || *p > '9') return COS_ERR;
        v = v * 10 + static_cast<uint32_t>(*p - '0');
    }
    *puiData = v;
    return COS_OK;
}

// Reads exactly uiLen characters as hex digits of either case: "1aF" with 3 gives 431. Past eight
// digits only the low 32 bits remain.
uint32_t Cos_XStrToUint(const char *pucStr, uint32_t uiLen, uint32_t *puiData) {
    COS_CHECK_PTR(COS_LOGSTR, pucStr);
    COS_CHECK_PTR(COS_LOGSTR, puiData);
    *puiData = 0;
    uint32_t v = 0;
    for (uint32_t i = 0; i < uiLen; ++i) {
        char c = pucStr[i];
        uint32_t d;
        if (c >= '0' && c <= '9') d = static_cast<uint32_t>(c - '0');
        else if (c >= 'a' && c <= 'f') d = static_cast<uint32_t>(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = static_cast<uint32_t>(c - 'A' + 10);
        else return COS_ERR;
        v = v * 16 + d;
    }
    *puiData = v;
    return COS_OK;
}

// Returns vsnprintf's count, the full length the text needs, which may exceed size.
int Cos_VVsnprintf(char *pucBuf, size_t size, const char *pucFormat, va_list args) {
    if (pucBuf == nullptr || pucFormat == nullptr) return -1;
    return vsnprintf(pucBuf, size, pucFormat, args);
}

int Cos_Vsnprintf(char *pucBuf, size_t size, const char *pucFormat, ...) {
    va_list args;
    va_start(args, pucFormat);
    int n = Cos_VVsnprintf(pucBuf, size, pucFormat, args);
    va_end(args);
    return n;
}

char *Cos_VsPrintfAlloc(const char *pucFormat, ...) {
    if (pucFormat == nullptr) return nullptr;
    char buf[COS_PRINT_ALLOC_MAX] = {};
    va_list args;
    va_start(args, pucFormat);
    // n is the untruncated length: a 3000-character result warns and returns a copy of its first
    // 2047 characters.
    int n = vsnprintf(buf, sizeof(buf), pucFormat, args);
    va_end(args);
    // An empty result or a formatting error returns NULL, not an empty copy.
    if (n <= 0) return nullptr;
    // A line of its own: glued to the next output line it would spoil it.
    if (static_cast<size_t>(n) >= sizeof(buf)) printf("vsPrintf Alloc exceed max size\n");
    return Cos_StrDup(buf);
}

namespace {
std::mutex g_printMutex;
char *g_printBuf = nullptr;
}  // namespace

uint32_t Cos_PrintBufInit() {
    std::lock_guard<std::mutex> lock(g_printMutex);
    if (g_printBuf == nullptr) g_printBuf = static_cast<char *>(COS_MALLOCCLR(COS_PRINT_ALLOC_MAX));
    return g_printBuf ? COS_OK : COS_ERR_MEM;
}

void Cos_PrintBufDeInit() {
    std::lock_guard<std::mutex> lock(g_printMutex);
    free(g_printBuf);
    g_printBuf = nullptr;
}

// All callers share one buffer, and the lock covers only the formatting. Returns NULL before
// Cos_PrintBufInit.
const char *Cos_PrintBufFormat(const char *pucFormat, ...) {
    std::lock_guard<std::mutex> lock(g_printMutex);
    if (g_printBuf == nullptr || pucFormat == nullptr) return nullptr;
    va_list args;
    va_start(args, pucFormat);
    vsnprintf(g_printBuf, COS_PRINT_ALLOC_MAX, pucFormat, args);
    va_end(args);
    return g_printBuf;
}
