// NULL-safe string helpers and formatted printing used across the SDK in
// place of the C library's functions. Allocating helpers return memory from
// COS_MALLOCCLR, released with free().
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>

constexpr uint32_t COS_STR_REPLACE_BUF = 1024;
constexpr uint32_t COS_PRINT_ALLOC_MAX = 2048;

char *Cos_StrDup(const char *pucStr);
char *Cos_StrNDup(const char *pucStr, size_t n);
int Cos_StrCmp(const char *a, const char *b);
int Cos_StrNCmp(const char *a, const char *b, size_t n);
const char *Cos_StrStr(const char *pucStr, const char *pucPattern);
const char *Cos_StrRStr(const char *pucStr, const char *pucPattern);
int Cos_StrNCaseCmp(const char *a, const char *b, size_t n);
// Equal (0) only when both whole texts match regardless of ASCII case.
int Cos_StrCaseCmp(const char *a, const char *b);
// Every occurrence of the pattern replaced; NULL also when the replacement
// holds the pattern or the result would not fit 1023 characters.
char *Cos_StrReplaceAlloc(const char *pucStr, const char *pucPattern, const char *pucReplace);
uint32_t Cos_StrCheckUintRange(const char *pucStr);
uint32_t Cos_StrToUint(const char *pucStr, uint32_t *puiData);
uint32_t Cos_XStrToUint(const char *pucStr, uint32_t uiLen, uint32_t *puiData);

int Cos_Vsnprintf(char *pucBuf, size_t size, const char *pucFormat, ...)
    __attribute__((format(printf, 3, 4)));
int Cos_VVsnprintf(char *pucBuf, size_t size, const char *pucFormat, va_list args);
char *Cos_VsPrintfAlloc(const char *pucFormat, ...) __attribute__((format(printf, 1, 2)));

// The shared print buffer nothing in the system uses.
uint32_t Cos_PrintBufInit();
void Cos_PrintBufDeInit();
const char *Cos_PrintBufFormat(const char *pucFormat, ...) __attribute__((format(printf, 1, 2)));
