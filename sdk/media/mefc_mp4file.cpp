// File forms of the MP4 sink and source: every file access of the MP4 writer
// and reader goes through the OS layer's Cos_File* functions here.
#include <cerrno>

#include "cos_file.h"
#include "mefc_mp4box.h"

uint32_t MefcMp4_SrcOpenFile(stru_MEFC_MP4_SRC *pstSrc, const char *pucFileName) {
    *pstSrc = stru_MEFC_MP4_SRC{};
    void *hFile = nullptr;
    if (Cos_FileOpen(pucFileName, EN_COS_FILE_FLAG_RD | EN_COS_FILE_FLAG_BIN, &hFile) != 0 ||
        hFile == nullptr) {
        return 1;
    }
    uint32_t uiSize = 0;
    if (Cos_FileSize(hFile, &uiSize) != 0) {
        Cos_FileClose(hFile);
        return 1;
    }
    pstSrc->hFile = hFile;
    pstSrc->ullSize = uiSize;
    return 0;
}

void MefcMp4_SrcClose(stru_MEFC_MP4_SRC *pstSrc) {
    if (pstSrc->hFile != nullptr) Cos_FileClose(pstSrc->hFile);
    *pstSrc = stru_MEFC_MP4_SRC{};
}

uint32_t MefcMp4_SrcReadFileAt(stru_MEFC_MP4_SRC *pstSrc, uint64_t ullOff, void *pvBuf, uint32_t uiLen) {
    if (ullOff != pstSrc->ullFilePos) {
        // Sizes and positions of the file layer are 32-bit.
        if (ullOff > INT32_MAX ||
            Cos_FileSeek(pstSrc->hFile, EN_COS_FILE_SEEK_SET, static_cast<int32_t>(ullOff)) != 0) {
            pstSrc->ullFilePos = UINT64_MAX;
            return 1;
        }
        pstSrc->ullFilePos = ullOff;
    }
    uint32_t uiGot = uiLen;
    if (Cos_FileRead(pstSrc->hFile, pvBuf, &uiGot) != 0) {
        pstSrc->ullFilePos = UINT64_MAX;  // unknown after an error: seek next time
        return 1;
    }
    pstSrc->ullFilePos += uiGot;
    return uiGot == uiLen ? 0 : 1;
}

// ----------------------------------------------------------- file wrappers
uint32_t MefcMp4_FileCreate(const char *pucFileName, void **phFile, int32_t *piErrno) {
    *phFile = nullptr;
    errno = 0;
    void *hFile = nullptr;
    // "wb": the file layer creates new files with mode 0600 (recordings).
    if (Cos_FileOpen(pucFileName, EN_COS_FILE_FLAG_WR | EN_COS_FILE_FLAG_CREATE | EN_COS_FILE_FLAG_BIN, &hFile) != 0 ||
        hFile == nullptr) {
        *piErrno = errno;
        return 1;
    }
    *phFile = hFile;
    return 0;
}

uint32_t MefcMp4_FileWrite(void *hFile, const void *pvData, uint32_t uiLen) {
    uint32_t uiDone = uiLen;
    if (Cos_FileWrite(hFile, pvData, &uiDone) != 0 || uiDone != uiLen) return 1;
    return 0;
}

uint32_t MefcMp4_FileSeekSet(void *hFile, uint32_t uiOffset) {
    if (uiOffset > INT32_MAX) return 1;
    return Cos_FileSeek(hFile, EN_COS_FILE_SEEK_SET, static_cast<int32_t>(uiOffset)) == 0 ? 0 : 1;
}

uint32_t MefcMp4_FileFlush(void *hFile) { return Cos_FileFlush(hFile) == 0 ? 0 : 1; }

void MefcMp4_FileClose(void *hFile) {
    if (hFile != nullptr) Cos_FileClose(hFile);
}
