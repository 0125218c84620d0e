// Files and directories: the file function table and the Cos_File*/Cos_Dir*
// functions every module uses for disk access.
//
// The table (19 atomic slots) holds this platform's functions over buffered
// stdio streams, directory streams and the path calls; LoadFileSys fills it and
// tests swap single slots (tests/support/cos_slot.h). The functions keep no
// state and take no lock: a handle belongs to the caller that opened it, who
// closes it, and callers serialise writers of one file themselves.
//
// Results: 0 success, 1 failure (also for an empty slot), 2 bad argument.
// Sizes and offsets of single files are 32-bit; Cos_DirSize sums in 64 bits.
// New files are created with mode 0600; directories get the caller's bits.
// Directory walks (Cos_DirRead, Cos_DirRecurRmv, Cos_DirSize) never follow
// symbolic links; Cos_FileStat of a path does.
#pragma once

#include <atomic>
#include <cstdint>

#include "cos_types.h"

// Open flags (bits). A mode is made in this order: with read, 0x04 or 0x10
// give "w+", else 0x08 "a+", else "r" ("r+" with 0x02); without read, 0x10
// gives "w+", 0x08 "a", 0x02 or 0x04 "w"; 0x20 adds "b". Flags with none of
// the five mode bits open nothing. Two further bits guard files the SDK
// writes in its own folders: 0x40 refuses a symbolic link in the last path
// component (a folder given as a link is still followed), 0x80 with a
// creating mode creates the file new or fails (a name that exists, a link
// included, is never opened). A refused link is logged.
enum EN_COS_FILE_FLAG : uint32_t {
    EN_COS_FILE_FLAG_RD = 0x01,
    EN_COS_FILE_FLAG_WR = 0x02,
    EN_COS_FILE_FLAG_CREATE = 0x04,
    EN_COS_FILE_FLAG_APPEND = 0x08,
    EN_COS_FILE_FLAG_CREATE_RW = 0x10,  // create for reading and writing, truncating
    EN_COS_FILE_FLAG_BIN = 0x20,
    EN_COS_FILE_FLAG_NOFOLLOW = 0x40,  // a link in place of the file is refused
    EN_COS_FILE_FLAG_EXCL = 0x80,      // create new only
};

// Permission bits: one to one onto the POSIX mode bits 0400 ... 0001.
enum EN_COS_FILE_PERM : uint16_t {
    EN_COS_FILE_PERM_USR_R = 0x01,
    EN_COS_FILE_PERM_USR_W = 0x02,
    EN_COS_FILE_PERM_USR_X = 0x04,
    EN_COS_FILE_PERM_GRP_R = 0x08,
    EN_COS_FILE_PERM_GRP_W = 0x10,
    EN_COS_FILE_PERM_GRP_X = 0x20,
    EN_COS_FILE_PERM_OTH_R = 0x40,
    EN_COS_FILE_PERM_OTH_W = 0x80,
    EN_COS_FILE_PERM_OTH_X = 0x100,
    EN_COS_FILE_PERM_ALL = 0x1FF,  // 511, what the SDK passes for its folders
    EN_COS_FILE_PERM_USR = 0x07,   // owner-only folder
};

enum EN_COS_FILE_TYPE : uint8_t {
    EN_COS_FILE_TYPE_REG = 0,
    EN_COS_FILE_TYPE_DIR = 1,
    EN_COS_FILE_TYPE_CHR = 2,
    EN_COS_FILE_TYPE_BLK = 3,
    EN_COS_FILE_TYPE_FIFO = 4,
    EN_COS_FILE_TYPE_LNK = 5,
    EN_COS_FILE_TYPE_SOCK = 6,
    EN_COS_FILE_TYPE_OTHER = 100,
};

enum EN_COS_FILE_SEEK : uint16_t {
    EN_COS_FILE_SEEK_SET = 0,
    EN_COS_FILE_SEEK_CUR = 1,
    EN_COS_FILE_SEEK_END = 2,
};

struct stru_COS_FILE_INFO {
    uint8_t ucFileType;     // EN_COS_FILE_TYPE
    uint16_t usPerm;        // EN_COS_FILE_PERM bits
    uint32_t uiSize;        // low 32 bits of the size in bytes
    int64_t llAccessTime;   // seconds since 1970-01-01 UTC
    int64_t llModifyTime;
    int64_t llChangeTime;
};

// Open file: the platform's buffered stream, opaque to callers.
using COS_FILE = void *;
// Open directory listing (platform record, opaque).
struct stru_CIOS_DIR;
using COS_DIR = stru_CIOS_DIR *;

// Longest directory path a listing accepts (bytes with the terminating 0);
// a longer path is refused, never cut.
constexpr uint32_t COS_FILE_DIR_PATH_LEN = 256;
// Name buffer that always holds one directory entry's name.
constexpr uint32_t COS_FILE_NAME_LEN = 256;

// File function table: 19 slots, in this order.
struct stru_COS_FILE_FUNS {
    std::atomic<uint32_t (*)(const char *, uint32_t, COS_FILE *)> pfunFileOpen;          // 0 path, flags, out
    std::atomic<uint32_t (*)(COS_FILE)> pfunFileClose;                                    // 1
    std::atomic<uint32_t (*)(const char *)> pfunFileRmv;                                  // 2
    std::atomic<uint32_t (*)(const char *, const char *)> pfunFileRename;                 // 3
    std::atomic<uint32_t (*)(COS_FILE)> pfunFileEof;                                      // 4
    std::atomic<uint32_t (*)(COS_FILE, const void *, uint32_t *)> pfunFileWrite;          // 5 in/out length
    std::atomic<uint32_t (*)(COS_FILE, void *, uint32_t *)> pfunFileRead;                 // 6 in/out length
    std::atomic<uint32_t (*)(COS_FILE)> pfunFileFlush;                                    // 7
    std::atomic<uint32_t (*)(COS_FILE, uint16_t, int32_t)> pfunFileSeek;                  // 8 whence, offset
    std::atomic<uint32_t (*)(COS_FILE, uint32_t *)> pfunFileSize;                         // 9
    std::atomic<uint32_t (*)(const char *, stru_COS_FILE_INFO *)> pfunFileStat;           // 10
    std::atomic<uint32_t (*)(COS_FILE, uint32_t *)> pfunFileTell;                         // 11
    std::atomic<uint32_t (*)(const char *, COS_DIR *)> pfunDirOpen;                       // 12
    std::atomic<uint32_t (*)(COS_DIR)> pfunDirClose;                                      // 13
    std::atomic<uint32_t (*)(COS_DIR, char *, uint32_t, stru_COS_FILE_INFO *)> pfunDirRead;  // 14
    std::atomic<uint32_t (*)(const char *, uint16_t)> pfunDirMake;                        // 15 permission bits
    std::atomic<uint32_t (*)(const char *)> pfunDirRmv;                                   // 16
    std::atomic<uint32_t (*)(const char *, uint64_t *, uint64_t *)> pfunGetDiskSize;      // 17 free, total MiB
    std::atomic<uint32_t (*)(const char *, uint32_t)> pfunFileTrunCate;                   // 18
};
stru_COS_FILE_FUNS &Cos_GetFileFuns();

// ---- single files ----
uint32_t Cos_FileOpen(const char *pucFileName, uint32_t uiFlag, COS_FILE *phOutFile);
uint32_t Cos_FileClose(COS_FILE hFile);
uint32_t Cos_FileRmv(const char *pucFileName);
// Replaces an existing target.
uint32_t Cos_FileRename(const char *pucOldName, const char *pucNewName);
// 1 once a read met the end; 0 otherwise, also for NULL (logged).
uint32_t Cos_FileEof(COS_FILE hFile);
// The length becomes the count written; 1 when fewer bytes than asked were written.
uint32_t Cos_FileWrite(COS_FILE hFile, const void *pvBuf, uint32_t *puiLen);
// The length becomes the count read; a short read at the end is 0, 1 only on a stream error.
uint32_t Cos_FileRead(COS_FILE hFile, void *pvBuf, uint32_t *puiLen);
uint32_t Cos_FileFlush(COS_FILE hFile);
// Flushes the stream and has the system write the file's data to the disk.
// (Not a table slot: only the atomic save needs it.)
uint32_t Cos_FileSync(COS_FILE hFile);
// An exclusive advisory lock on a lock file (made 0600 when missing; a link
// in its place is refused), held until given back or the process ends (the
// kernel drops it then, also after a kill). COS_OK with the handle;
// COS_FILE_LOCK_BUSY when another holder has it; COS_ERR otherwise.
inline constexpr uint32_t COS_FILE_LOCK_BUSY = 3;
uint32_t Cos_FileLockTake(const char *pucPath, int32_t *piHandle);
uint32_t Cos_FileLockGive(int32_t iHandle);
// Whence EN_COS_FILE_SEEK (above 2: 2, nothing logged).
uint32_t Cos_FileSeek(COS_FILE hFile, uint16_t usWhence, int32_t iOffset);
// Size of an open file; the stream's position is kept.
uint32_t Cos_FileSize(COS_FILE hFile, uint32_t *puiSize);
uint32_t Cos_FileTell(COS_FILE hFile, uint32_t *puiPos);
// Follows symbolic links; 1 when the path cannot be examined (record zero).
uint32_t Cos_FileStat(const char *pucFileName, stru_COS_FILE_INFO *pstInfo);
// Truncates or extends the file to the length.
uint32_t Cos_FileTrunCate(const char *pucFileName, uint32_t uiLen);
// An empty operation nothing calls: 1 (2 for NULL).
uint32_t Cos_FileTruncate(const char *pucFileName);
// 1 when the path is an existing regular file / directory, else 0.
uint32_t Cos_FileIsExist(const char *pucFileName);
uint32_t Cos_DirIsExist(const char *pucDirName);

// ---- whole files ----
// Reads the whole file into a new zeroed buffer of length + 1 ending in 0,
// freed by the caller with free(). An empty file does not load (1).
uint32_t Cos_FileLoad(const char *pucFileName, unsigned char **ppucBuf, uint32_t *puiLen);
// Replaces the file with the bytes: written to a temporary name beside it,
// checked, flushed and synced, then renamed over the old file. Any failure
// gives 1 and leaves the old file as it was. A length of 0 gives 1.
// The temporary "<name>.tmp<process id>.<16 hex digits>" is created new
// (never through a link, mode 0600) under a name nobody can predict, another
// one on a collision. After a successful save the temporaries of the same
// name that processes no longer running left behind (killed mid-save) are
// removed: those naming a process id that is gone, or this process's id but
// older than its start. Another live process's temporary is left alone.
uint32_t Cos_FileSave(const char *pucFileName, const void *pvBuf, uint32_t uiLen);
// Writes in place at the offset of an existing file; the length becomes the count written.
uint32_t Cos_FileWriteEx(const char *pucFileName, const void *pvBuf, uint32_t *puiLen, uint32_t uiOffset);
// Reads at the offset; the length becomes the count read.
uint32_t Cos_FileReadEx(const char *pucFileName, void *pvBuf, uint32_t *puiLen, uint32_t uiOffset);
// Appends, creating the file when missing.
uint32_t Cos_FileWriteAppend(const char *pucFileName, const void *pvBuf, uint32_t *puiLen);

// ---- directories ----
uint32_t Cos_DirOpen(const char *pucDirName, COS_DIR *phOutDir);
uint32_t Cos_DirClose(COS_DIR hDir);
// Next entry other than "." and "..": its name (cut never: an entry whose name
// does not fit the buffer is skipped with a log line) and its information,
// examined without following links (a link is type 5). An entry removed since
// the listing was read is skipped. 1 after the last entry.
uint32_t Cos_DirRead(COS_DIR hDir, char *pucName, uint32_t uiNameLen, stru_COS_FILE_INFO *pstInfo);
// Creates one level (the parent must exist); 0 at once when already a directory.
uint32_t Cos_DirMake(const char *pucDirName, uint16_t usPerm);
// Removes an empty directory.
uint32_t Cos_DirRmv(const char *pucDirName);
// Removes a directory tree; links inside are removed as links, never walked.
// 0 when the path is not a directory (nothing removed) or the tree is gone;
// 1 when the listing cannot be opened or the directory is still there.
uint32_t Cos_DirRecurRmv(const char *pucDirName);
// Removes the temporaries that saves killed mid-way left in the directory
// (not below it), whatever file they were for: the same names and the same
// rule as after a successful Cos_FileSave. The count removed goes out (may
// be NULL); 1 when the directory cannot be listed.
uint32_t Cos_DirRmvStaleTemporaries(const char *pucDirName, uint32_t *puiRemoved);
// Total size of the regular files below the directory (links not counted).
uint64_t Cos_DirSize(const char *pucDirName);
// Free and total space of the volume holding the path, in MiB.
uint32_t Cos_GetDiskSize(const char *pucPath, uint64_t *pullFreeMb, uint64_t *pullTotalMb);
