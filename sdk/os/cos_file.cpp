// Portable file and directory functions over the file table, and the
// whole-file and tree operations built on them.
//
// No state and no locks. Every function opens and closes what it uses itself
// except the handle-based ones, whose handles belong to the caller. Buffers
// handed out by Cos_FileLoad are freed by the caller with free(). A save
// that fails leaves the old file; a removal that fails is reported.
#include "cos_file.h"

#include <climits>
#include <cstdio>
#include <cstring>
#include <string>

#include "cos_file_int.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_thread.h"

namespace {

constexpr uint32_t kFlagRead = EN_COS_FILE_FLAG_RD | EN_COS_FILE_FLAG_BIN;                           // "rb"
constexpr uint32_t kFlagReadWrite = EN_COS_FILE_FLAG_RD | EN_COS_FILE_FLAG_WR | EN_COS_FILE_FLAG_BIN;  // "r+b"
constexpr uint32_t kFlagCreate = EN_COS_FILE_FLAG_CREATE | EN_COS_FILE_FLAG_BIN;                     // "wb"
constexpr uint32_t kFlagAppend = EN_COS_FILE_FLAG_APPEND | EN_COS_FILE_FLAG_BIN;                     // "ab"

stru_COS_FILE_FUNS &Funs() { return Cos_GetFileFuns(); }

bool IsEmpty(const char *s) { return s == nullptr || s[0] == '\0'; }

// Opens, runs the body with the handle, closes; the body's result is the answer.
template <class Body>
uint32_t WithFile(const char *path, uint32_t flags, Body body) {
    COS_FILE h = nullptr;
    if (Cos_FileOpen(path, flags, &h) != COS_OK) return COS_ERR;
    uint32_t ret = body(h);
    Cos_FileClose(h);
    return ret;
}

// Walks the tree below a directory without following links; the visitor gets
// every entry's full path, a directory's after the directory's own walk. One
// path and one name buffer serve every level, so deep trees cost the stack
// little. 1 when the directory cannot be listed.
template <class Visit>
struct TreeWalk {
    std::string path;
    char name[COS_FILE_NAME_LEN];
    Visit visit;

    uint32_t Walk() {
        COS_DIR dir = nullptr;
        if (Cos_DirOpen(path.c_str(), &dir) != COS_OK) {
            COS_LOG_ERR(COS_LOGSTR, "open dir(%s)", path.c_str());
            return COS_ERR;
        }
        stru_COS_FILE_INFO info{};
        const size_t base = path.size();
        while (Cos_DirRead(dir, name, sizeof(name), &info) == COS_OK) {
            path.resize(base);
            path.append("/").append(name);
            if (info.ucFileType == EN_COS_FILE_TYPE_DIR) Walk();
            visit(path.c_str(), info);
        }
        path.resize(base);
        Cos_DirClose(dir);
        return COS_OK;
    }
};
template <class Visit>
uint32_t WalkTree(const char *top, Visit visit) {
    TreeWalk<Visit> walk{top, {}, visit};
    return walk.Walk();
}

}  // namespace

// ---- slots ----

uint32_t Cos_FileOpen(const char *pucFileName, uint32_t uiFlag, COS_FILE *phOutFile) {
    if (pucFileName == nullptr || phOutFile == nullptr) return COS_ERR;
    *phOutFile = nullptr;
    return Cos_CallSlot(Funs().pfunFileOpen, pucFileName, uiFlag, phOutFile);
}

uint32_t Cos_FileClose(COS_FILE hFile) {
    if (hFile == nullptr) return COS_ERR;
    return Cos_CallSlot(Funs().pfunFileClose, hFile);
}

uint32_t Cos_FileRmv(const char *pucFileName) {
    COS_CHECK_PTR(COS_LOGSTR, pucFileName);
    return Cos_CallSlot(Funs().pfunFileRmv, pucFileName);
}

uint32_t Cos_FileRename(const char *pucOldName, const char *pucNewName) {
    COS_CHECK_PTR(COS_LOGSTR, pucOldName);
    COS_CHECK_PTR(COS_LOGSTR, pucNewName);
    return Cos_CallSlot(Funs().pfunFileRename, pucOldName, pucNewName);
}

uint32_t Cos_FileEof(COS_FILE hFile) {
    COS_CHECK_PTR_RET(COS_LOGSTR, hFile, 0u);
    auto fn = Funs().pfunFileEof.load(std::memory_order_relaxed);
    return fn ? fn(hFile) : 0u;
}

uint32_t Cos_FileWrite(COS_FILE hFile, const void *pvBuf, uint32_t *puiLen) {
    if (hFile == nullptr || pvBuf == nullptr || puiLen == nullptr) return COS_ERR;
    return Cos_CallSlot(Funs().pfunFileWrite, hFile, pvBuf, puiLen);
}

uint32_t Cos_FileRead(COS_FILE hFile, void *pvBuf, uint32_t *puiLen) {
    COS_CHECK_PTR(COS_LOGSTR, hFile);
    COS_CHECK_PTR(COS_LOGSTR, pvBuf);
    COS_CHECK_PTR(COS_LOGSTR, puiLen);
    return Cos_CallSlot(Funs().pfunFileRead, hFile, pvBuf, puiLen);
}

uint32_t Cos_FileFlush(COS_FILE hFile) {
    if (hFile == nullptr) return COS_ERR;
    return Cos_CallSlot(Funs().pfunFileFlush, hFile);
}

uint32_t Cos_FileSeek(COS_FILE hFile, uint16_t usWhence, int32_t iOffset) {
    COS_CHECK_PTR(COS_LOGSTR, hFile);
    return Cos_CallSlot(Funs().pfunFileSeek, hFile, usWhence, iOffset);
}

uint32_t Cos_FileSize(COS_FILE hFile, uint32_t *puiSize) {
    COS_CHECK_PTR(COS_LOGSTR, hFile);
    COS_CHECK_PTR(COS_LOGSTR, puiSize);
    return Cos_CallSlot(Funs().pfunFileSize, hFile, puiSize);
}

uint32_t Cos_FileTell(COS_FILE hFile, uint32_t *puiPos) {
    COS_CHECK_PTR(COS_LOGSTR, hFile);
    COS_CHECK_PTR(COS_LOGSTR, puiPos);
    return Cos_CallSlot(Funs().pfunFileTell, hFile, puiPos);
}

uint32_t Cos_FileStat(const char *pucFileName, stru_COS_FILE_INFO *pstInfo) {
    COS_CHECK_PTR(COS_LOGSTR, pucFileName);
    COS_CHECK_PTR(COS_LOGSTR, pstInfo);
    return Cos_CallSlot(Funs().pfunFileStat, pucFileName, pstInfo);
}

uint32_t Cos_FileTrunCate(const char *pucFileName, uint32_t uiLen) {
    COS_CHECK_PTR(COS_LOGSTR, pucFileName);
    return Cos_CallSlot(Funs().pfunFileTrunCate, pucFileName, uiLen);
}

uint32_t Cos_FileTruncate(const char *pucFileName) {
    COS_CHECK_PTR(COS_LOGSTR, pucFileName);
    return COS_ERR;
}

uint32_t Cos_DirOpen(const char *pucDirName, COS_DIR *phOutDir) {
    COS_CHECK_PTR(COS_LOGSTR, pucDirName);
    COS_CHECK_PTR(COS_LOGSTR, phOutDir);
    *phOutDir = nullptr;
    return Cos_CallSlot(Funs().pfunDirOpen, pucDirName, phOutDir);
}

uint32_t Cos_DirClose(COS_DIR hDir) {
    COS_CHECK_PTR(COS_LOGSTR, hDir);
    return Cos_CallSlot(Funs().pfunDirClose, hDir);
}

uint32_t Cos_DirRead(COS_DIR hDir, char *pucName, uint32_t uiNameLen, stru_COS_FILE_INFO *pstInfo) {
    COS_CHECK_PTR(COS_LOGSTR, hDir);
    COS_CHECK_PTR(COS_LOGSTR, pucName);
    COS_CHECK_PTR(COS_LOGSTR, pstInfo);
    return Cos_CallSlot(Funs().pfunDirRead, hDir, pucName, uiNameLen, pstInfo);
}

uint32_t Cos_DirRmv(const char *pucDirName) {
    COS_CHECK_PTR(COS_LOGSTR, pucDirName);
    return Cos_CallSlot(Funs().pfunDirRmv, pucDirName);
}

uint32_t Cos_DirMake(const char *pucDirName, uint16_t usPerm) {
    if (IsEmpty(pucDirName)) return COS_ERR;
    if (Cos_DirIsExist(pucDirName)) return COS_OK;
    return Cos_CallSlot(Funs().pfunDirMake, pucDirName, usPerm);
}

uint32_t Cos_GetDiskSize(const char *pucPath, uint64_t *pullFreeMb, uint64_t *pullTotalMb) {
    COS_CHECK_PTR(COS_LOGSTR, pullFreeMb);
    COS_CHECK_PTR(COS_LOGSTR, pullTotalMb);
    if (IsEmpty(pucPath)) return COS_ERR;
    return Cos_CallSlot(Funs().pfunGetDiskSize, pucPath, pullFreeMb, pullTotalMb);
}

// ---- existence ----

namespace {
uint32_t IsOfType(const char *path, uint8_t type) {
    if (IsEmpty(path)) return 0;
    stru_COS_FILE_INFO info{};
    if (Cos_CallSlot(Funs().pfunFileStat, path, &info) != COS_OK) return 0;
    return info.ucFileType == type ? 1u : 0u;
}
}  // namespace

uint32_t Cos_FileIsExist(const char *pucFileName) { return IsOfType(pucFileName, EN_COS_FILE_TYPE_REG); }
uint32_t Cos_DirIsExist(const char *pucDirName) { return IsOfType(pucDirName, EN_COS_FILE_TYPE_DIR); }

// ---- whole files ----

uint32_t Cos_FileLoad(const char *pucFileName, unsigned char **ppucBuf, uint32_t *puiLen) {
    COS_CHECK_PTR(COS_LOGSTR, pucFileName);
    COS_CHECK_PTR(COS_LOGSTR, ppucBuf);
    COS_CHECK_PTR(COS_LOGSTR, puiLen);
    *ppucBuf = nullptr;
    *puiLen = 0;
    COS_FILE h = nullptr;
    if (Cos_FileOpen(pucFileName, kFlagRead, &h) != COS_OK) {
        COS_LOG_ERR(COS_LOGSTR, "file open pucFileName:%s", pucFileName);
        return COS_ERR;
    }
    unsigned char *buf = nullptr;
    uint32_t size = 0;
    uint32_t ret = COS_ERR;
    if (Cos_FileSize(h, &size) == COS_OK && size != 0 && Cos_FileSeek(h, EN_COS_FILE_SEEK_SET, 0) == COS_OK &&
        (buf = static_cast<unsigned char *>(COS_MALLOCCLR(size_t{size} + 1))) != nullptr) {
        uint32_t got = size;
        if (Cos_FileRead(h, buf, &got) == COS_OK) {
            buf[got] = 0;
            *ppucBuf = buf;
            *puiLen = got;
            buf = nullptr;
            ret = COS_OK;
        }
    }
    COS_FREE(buf);
    Cos_FileClose(h);
    return ret;
}

namespace {

constexpr uint32_t kFlagCreateNew =
    EN_COS_FILE_FLAG_CREATE | EN_COS_FILE_FLAG_BIN | EN_COS_FILE_FLAG_NOFOLLOW | EN_COS_FILE_FLAG_EXCL;  // "wb", new
constexpr uint32_t kTmpNameTries = 8;  // collisions of 64 random bits happen only where a name was planted
constexpr char kTmpMark[] = ".tmp";

// Folder and last component of a path ("." when it has no folder).
void SplitPath(const std::string &path, std::string *dir, std::string *base) {
    const size_t slash = path.rfind('/');
    *dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
    *base = slash == std::string::npos ? path : path.substr(slash + 1);
}

// The process id a temporary of `base` names: "<base>.tmp<id>" (the older
// form) or "<base>.tmp<id>.<hex>"; false for any other name.
bool TmpOwner(const char *entry, const std::string &base, uint32_t *pid) {
    if (strncmp(entry, base.c_str(), base.size()) != 0 || strncmp(entry + base.size(), kTmpMark, 4) != 0)
        return false;
    const char *p = entry + base.size() + 4;
    uint64_t id = 0;
    const char *digits = p;
    for (; *p >= '0' && *p <= '9' && p - digits < 10; ++p) id = id * 10 + static_cast<uint64_t>(*p - '0');
    if (p == digits || id > UINT32_MAX) return false;
    if (*p == '.') {
        const char *hex = ++p;
        while ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f')) ++p;
        if (p == hex) return false;
    }
    if (*p != '\0') return false;
    *pid = static_cast<uint32_t>(id);
    return true;
}

// The same for a temporary of any name: the mark is the last ".tmp" (the
// id and hex digits after it hold none).
bool AnyTmpOwner(const char *entry, uint32_t *pid) {
    const char *mark = nullptr;
    for (const char *p = strstr(entry, kTmpMark); p != nullptr; p = strstr(p + 1, kTmpMark)) mark = p;
    return mark != nullptr && mark != entry && TmpOwner(entry, std::string(entry, mark), pid);
}

// Removes the temporaries of `base` (of any name when empty) in `dir` that
// no running process owns: the id is gone, or it is this process's and the
// file predates its start (an earlier process that had the same id); and
// links under such names. The count removed, or -1 when `dir` cannot be listed.
int64_t RemoveStaleTemporaries(const std::string &dir, const std::string &base) {
    COS_DIR h = nullptr;
    if (Cos_DirOpen(dir.c_str(), &h) != COS_OK) return -1;
    const uint32_t self = Cios_FileProcessId();
    const int64_t started = Cios_FileProcessStart();
    char name[COS_FILE_NAME_LEN];
    stru_COS_FILE_INFO info{};
    uint32_t removed = 0;
    while (Cos_DirRead(h, name, sizeof(name), &info) == COS_OK) {
        uint32_t pid = 0;
        if (info.ucFileType == EN_COS_FILE_TYPE_DIR ||
            !(base.empty() ? AnyTmpOwner(name, &pid) : TmpOwner(name, base, &pid)))
            continue;
        // A link under a temporary's name was planted (saves never make one):
        // removing it removes the link alone.
        const bool stale = info.ucFileType == EN_COS_FILE_TYPE_LNK ||
                           (pid == self ? info.llModifyTime < started : Cios_FileProcessGone(pid));
        if (stale && Cos_FileRmv((dir + "/" + name).c_str()) == COS_OK) ++removed;
    }
    Cos_DirClose(h);
    if (removed != 0)
        COS_LOG_INFO(COS_LOGSTR, "removed %u stale temporaries of %s/%s", removed, dir.c_str(),
                     base.empty() ? "*" : base.c_str());
    return removed;
}

// Writes the bytes to a new temporary beside the target (so that the rename
// stays within one volume) and syncs it; the name it took, or "" on failure
// (nothing left behind).
std::string WriteTemporary(const std::string &target, const void *buf, uint32_t len) {
    for (uint32_t i = 0; i < kTmpNameTries; ++i) {
        char suffix[48];
        snprintf(suffix, sizeof(suffix), "%s%u.%016llx", kTmpMark, Cios_FileProcessId(),
                 static_cast<unsigned long long>(Cios_FileNonce()));
        const std::string tmp = target + suffix;
        COS_FILE h = nullptr;
        if (Cos_FileOpen(tmp.c_str(), kFlagCreateNew, &h) != COS_OK) continue;  // taken: another name
        uint32_t n = len;
        uint32_t ret = (Cos_FileWrite(h, buf, &n) == COS_OK && n == len) ? Cos_FileSync(h) : COS_ERR;
        if (Cos_FileClose(h) != COS_OK) ret = COS_ERR;
        if (ret == COS_OK) return tmp;
        Cos_FileRmv(tmp.c_str());
        return "";
    }
    return "";
}

}  // namespace

uint32_t Cos_FileSave(const char *pucFileName, const void *pvBuf, uint32_t uiLen) {
    if (pucFileName == nullptr || pvBuf == nullptr || uiLen == 0) return COS_ERR;
    const std::string target = pucFileName;
    const std::string tmp = WriteTemporary(target, pvBuf, uiLen);
    if (tmp.empty()) {
        COS_LOG_ERR(COS_LOGSTR, "save file %s failed, old file kept", pucFileName);
        return COS_ERR;
    }
    if (Cos_FileRename(tmp.c_str(), pucFileName) != COS_OK) {
        Cos_FileRmv(tmp.c_str());
        return COS_ERR;
    }
    std::string dir, base;
    SplitPath(target, &dir, &base);
    RemoveStaleTemporaries(dir, base);
    return COS_OK;
}

uint32_t Cos_DirRmvStaleTemporaries(const char *pucDirName, uint32_t *puiRemoved) {
    if (puiRemoved != nullptr) *puiRemoved = 0;
    if (pucDirName == nullptr) return COS_ERR;
    const int64_t removed = RemoveStaleTemporaries(pucDirName, "");
    if (removed < 0) return COS_ERR;
    if (puiRemoved != nullptr) *puiRemoved = static_cast<uint32_t>(removed);
    return COS_OK;
}

namespace {
// Opens, seeks to the offset from the start and runs one transfer, whose
// success is the answer. Offsets beyond what a seek reaches fail.
template <class Transfer>
uint32_t AtOffset(const char *path, uint32_t flags, uint32_t offset, Transfer transfer) {
    if (offset > INT32_MAX) return COS_ERR;
    return WithFile(path, flags, [&](COS_FILE h) -> uint32_t {
        if (Cos_FileSeek(h, EN_COS_FILE_SEEK_SET, static_cast<int32_t>(offset)) != COS_OK) return COS_ERR;
        return transfer(h) == COS_OK ? COS_OK : COS_ERR;
    });
}
}  // namespace

uint32_t Cos_FileWriteEx(const char *pucFileName, const void *pvBuf, uint32_t *puiLen, uint32_t uiOffset) {
    COS_CHECK_PTR(COS_LOGSTR, pucFileName);
    COS_CHECK_PTR(COS_LOGSTR, pvBuf);
    COS_CHECK_PTR(COS_LOGSTR, puiLen);
    return AtOffset(pucFileName, kFlagReadWrite, uiOffset, [&](COS_FILE h) { return Cos_FileWrite(h, pvBuf, puiLen); });
}

uint32_t Cos_FileReadEx(const char *pucFileName, void *pvBuf, uint32_t *puiLen, uint32_t uiOffset) {
    COS_CHECK_PTR(COS_LOGSTR, pucFileName);
    COS_CHECK_PTR(COS_LOGSTR, pvBuf);
    COS_CHECK_PTR(COS_LOGSTR, puiLen);
    return AtOffset(pucFileName, kFlagRead, uiOffset, [&](COS_FILE h) { return Cos_FileRead(h, pvBuf, puiLen); });
}

uint32_t Cos_FileWriteAppend(const char *pucFileName, const void *pvBuf, uint32_t *puiLen) {
    COS_CHECK_PTR(COS_LOGSTR, pucFileName);
    COS_CHECK_PTR(COS_LOGSTR, pvBuf);
    COS_CHECK_PTR(COS_LOGSTR, puiLen);
    return WithFile(pucFileName, kFlagAppend, [&](COS_FILE h) -> uint32_t {
        return Cos_FileWrite(h, pvBuf, puiLen) == COS_OK ? COS_OK : COS_ERR;
    });
}

// ---- trees ----

uint32_t Cos_DirRecurRmv(const char *pucDirName) {
    COS_CHECK_PTR(COS_LOGSTR, pucDirName);
    if (!Cos_DirIsExist(pucDirName)) return COS_OK;
    auto remove = [](const char *entry, const stru_COS_FILE_INFO &info) {
        if (info.ucFileType == EN_COS_FILE_TYPE_DIR) Cos_DirRmv(entry);
        else Cos_FileRmv(entry);  // a link goes as a link
    };
    if (WalkTree(pucDirName, remove) != COS_OK) return COS_ERR;
    return Cos_DirRmv(pucDirName);
}

uint64_t Cos_DirSize(const char *pucDirName) {
    if (!Cos_DirIsExist(pucDirName)) return 0;
    uint64_t sum = 0;
    WalkTree(pucDirName, [&sum](const char *, const stru_COS_FILE_INFO &info) {
        if (info.ucFileType == EN_COS_FILE_TYPE_REG) sum += info.uiSize;
    });
    return sum;
}
