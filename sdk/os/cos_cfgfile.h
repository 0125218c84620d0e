// Configuration-file cipher: the process-wide Blowfish (2 rounds) context
// under which every configuration file of the SDK is stored, ECB with space
// padding, no header, no length and no checksum (a file's size is a multiple
// of 8 and its deciphered text ends in 0 to 7 spaces).
//
// Contract: the key is a named setting (Cos_CfgFileSetKey, before the OS
// start); its default keeps existing files readable. It is never logged.
// Cos_CfgFileInit makes the context at OS start and Cos_CfgFileDeInit
// deletes it at teardown; in between it is read-only, so any thread may load
// and encipher without a lock. Buffers handed out by Cos_CfgFileLoadBuf are
// freed by the caller with free().
//
// The tag scanners read the blank-separated words (blank, tab, "\r", "\n")
// of the 2.00 XML-like texts. Each takes the capacity of every buffer it
// fills right after that buffer; a longer word is cut to fit (always
// terminated) and the offset still moves past the whole word.
#pragma once

#include <cstdint>

// Longest key the setting keeps (Blowfish uses its first 16 bytes).
constexpr uint32_t COS_CFGFILE_KEY_MAX = 56;

// Replaces the key used by the next Cos_CfgFileInit. 0; 2 for a NULL key or
// a length of 0; 1 for a key longer than COS_CFGFILE_KEY_MAX.
uint32_t Cos_CfgFileSetKey(const unsigned char *pucKey, uint32_t uiKeyLen);
// Back to the default key.
void Cos_CfgFileResetKey();

uint32_t Cos_CfgFileInit();
void Cos_CfgFileDeInit();

// Loads "%s/%s" (directory, file name) and deciphers it. 0 with a buffer of
// the file's length + 1 ending in 0; 1 when the file is missing, empty, not
// a multiple of 8 long or the context is missing (nothing handed out);
// 2 for a NULL argument; 3 when the path cannot be made.
uint32_t Cos_CfgFileLoadBuf(const char *pucDirPath, const char *pucFileName, unsigned char **ppucOutBuf);
// Enciphers in place; the caller leaves room for up to 7 pad bytes and
// writes the returned length to the file. 0 without a context.
int32_t Cos_CfgFileEncrBuf(unsigned char *pucBuf, int32_t iLen);
// 0; 1 for a length that is not a multiple of 8; 2 for a missing buffer or
// context.
uint32_t Cos_CfgFileDecrBuf(unsigned char *pucBuf, int32_t iLen);

// Scanners: each returns an offset into the text it was given, or -1.
// First word of the text into the buffer; the offset just past it; -1 when
// the text holds no word.
int32_t Cos_CfgFileGetWord(const char *pucText, char *pucWord, uint32_t uiWordSize);
// -1 when the current word differs from the expected tag; else the next
// word into the value buffer and the one after it into the closing buffer
// (each only where given); the offset past the last word read.
int32_t Cos_CfgFileGetItem(const char *pucText, const char *pucTag, const char *pucCurWord, char *pucValue,
                           uint32_t uiValueSize, char *pucClose, uint32_t uiCloseSize);
// For values holding blanks: -1 when the current word differs from the
// expected tag; else the text up to the closing tag less one character at
// each end into the value buffer (where given), and the offset past the
// closing word. Without the closing tag only the next word is consumed.
int32_t Cos_CfgFileGetText(const char *pucText, const char *pucTag, const char *pucCurWord, char *pucValue,
                           uint32_t uiValueSize, const char *pucCloseTag);
// The offset just past the next "\r\n"; -1 when there is none.
int32_t Cos_CfgFileSkipLine(const char *pucText);
