// This platform's file table: buffered stdio streams, directory streams and
// the path calls of Linux, and LoadFileSys that fills the table.
//
// No state (besides this process's start time, read once) and no locks. The
// few platform facts the atomic save and the run log need beyond the table
// (cos_file_int.h) sit at the end. A listing record (stru_CIOS_DIR) is allocated by the
// open slot with COS_MALLOC and freed by the close slot. New files are made
// with mode 0600 (the stream is made over a descriptor opened with that mode).
// Directory entries are examined with lstat, so walks never follow links.
// Opens with the no-follow flag refuse a link in the file's place (logged);
// the exclusive flag creates new files only.
// Failures log in module "cos" at level ERR and answer 1.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "cos_file.h"
#include "cos_file_int.h"
#include "cos_log.h"
#include "cos_mem.h"
#include "cos_platform.h"

struct stru_CIOS_DIR {
    DIR *pstDir;
    struct dirent *pstEntry;  // entry last read
    char aucPath[COS_FILE_DIR_PATH_LEN];
};

namespace {

constexpr mode_t kNewFileMode = 0600;
// Directory path plus '/' plus one name always fits.
constexpr size_t kEntryPathLen = COS_FILE_DIR_PATH_LEN + COS_FILE_NAME_LEN;

FILE *AsStream(COS_FILE h) { return static_cast<FILE *>(h); }

// Permission bit i (0 owner read ... 8 others execute) is POSIX bit 8 - i.
constexpr std::array<mode_t, 9> kPermBits = {S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP,
                                             S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH};

mode_t PermToMode(uint16_t perm) {
    mode_t mode = 0;
    for (size_t i = 0; i < kPermBits.size(); ++i)
        if (perm & (1u << i)) mode |= kPermBits[i];
    return mode;
}

uint16_t ModeToPerm(mode_t mode) {
    uint16_t perm = 0;
    for (size_t i = 0; i < kPermBits.size(); ++i)
        if (mode & kPermBits[i]) perm |= static_cast<uint16_t>(1u << i);
    return perm;
}

uint8_t ModeToType(mode_t mode) {
    if (S_ISREG(mode)) return EN_COS_FILE_TYPE_REG;
    if (S_ISDIR(mode)) return EN_COS_FILE_TYPE_DIR;
    if (S_ISCHR(mode)) return EN_COS_FILE_TYPE_CHR;
    if (S_ISBLK(mode)) return EN_COS_FILE_TYPE_BLK;
    if (S_ISFIFO(mode)) return EN_COS_FILE_TYPE_FIFO;
    if (S_ISLNK(mode)) return EN_COS_FILE_TYPE_LNK;
    if (S_ISSOCK(mode)) return EN_COS_FILE_TYPE_SOCK;
    return EN_COS_FILE_TYPE_OTHER;
}

void FillInfo(const struct stat &st, stru_COS_FILE_INFO *info) {
    *info = stru_COS_FILE_INFO{};
    info->ucFileType = ModeToType(st.st_mode);
    info->usPerm = ModeToPerm(st.st_mode);
    // Sizes are 32-bit: a larger file shows the largest size, never its size
    // modulo 4 GiB.
    info->uiSize = st.st_size > static_cast<off_t>(UINT32_MAX) ? UINT32_MAX : static_cast<uint32_t>(st.st_size);
    info->llAccessTime = static_cast<int64_t>(st.st_atime);
    info->llModifyTime = static_cast<int64_t>(st.st_mtime);
    info->llChangeTime = static_cast<int64_t>(st.st_ctime);
}

// Stdio mode and open(2) flags of the open flags; false when they name no mode.
bool FlagsToMode(uint32_t flags, char mode[4], int *oflags) {
    const bool rd = flags & EN_COS_FILE_FLAG_RD;
    const bool wr = flags & EN_COS_FILE_FLAG_WR;
    const bool create = flags & EN_COS_FILE_FLAG_CREATE;
    const bool append = flags & EN_COS_FILE_FLAG_APPEND;
    const bool createRw = flags & EN_COS_FILE_FLAG_CREATE_RW;
    const char *m = nullptr;
    if (rd) {
        if (create || createRw) m = "w+";
        else if (append) m = "a+";
        else m = wr ? "r+" : "r";
    } else if (createRw) {
        m = "w+";
    } else if (append) {
        m = "a";
    } else if (wr || create) {
        m = "w";
    }
    if (m == nullptr) return false;
    const bool plus = m[1] == '+';
    switch (m[0]) {
    case 'r': *oflags = plus ? O_RDWR : O_RDONLY; break;
    case 'w': *oflags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC; break;
    default: *oflags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND; break;
    }
    if (flags & EN_COS_FILE_FLAG_NOFOLLOW) *oflags |= O_NOFOLLOW;
    if ((flags & EN_COS_FILE_FLAG_EXCL) && (*oflags & O_CREAT)) *oflags |= O_EXCL;
    size_t n = strlen(m);
    memcpy(mode, m, n);
    if (flags & EN_COS_FILE_FLAG_BIN) mode[n++] = 'b';
    mode[n] = '\0';
    return true;
}

uint32_t Cios_FileOpen(const char *path, uint32_t flags, COS_FILE *out) {
    if (path == nullptr || out == nullptr) return COS_ERR_PARAM;
    *out = nullptr;
    char mode[4];
    int oflags = 0;
    if (!FlagsToMode(flags, mode, &oflags)) return COS_ERR;
    int fd;
    do {
        fd = open(path, oflags | O_CLOEXEC, kNewFileMode);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        // A link in the file's place, or a name taken where a new file was
        // asked for: refused, said once per refused open.
        const int err = errno;
        if (err == ELOOP && (oflags & O_NOFOLLOW)) COS_LOG_ERR(COS_LOGSTR, "open %s refused: it is a link", path);
        if (err == EEXIST && (oflags & O_EXCL)) COS_LOG_ERR(COS_LOGSTR, "create %s refused: the name exists", path);
        return COS_ERR;
    }
    FILE *fp = fdopen(fd, mode);
    if (fp == nullptr) {
        close(fd);
        return COS_ERR;
    }
    *out = fp;
    return COS_OK;
}

// The stream is released either way; a close that could not write out its
// buffered bytes reports 1, so a caller never takes a short file for whole.
uint32_t Cios_FileClose(COS_FILE h) {
    if (h == nullptr) return COS_OK;
    return fclose(AsStream(h)) == 0 ? COS_OK : COS_ERR;
}

uint32_t Cios_FileRmv(const char *path) {
    if (unlink(path) != 0) {
        COS_LOG_ERR(COS_LOGSTR, "remove file %s failed", path);
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Cios_FileRename(const char *from, const char *to) {
    if (rename(from, to) != 0) {
        COS_LOG_ERR(COS_LOGSTR, "rename file <%s> to file<%s> failed", from, to);
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Cios_FileEof(COS_FILE h) { return feof(AsStream(h)) ? 1u : 0u; }

uint32_t Cios_FileWrite(COS_FILE h, const void *buf, uint32_t *len) {
    if (h == nullptr || buf == nullptr || len == nullptr) return COS_ERR_PARAM;
    const uint32_t want = *len;
    *len = static_cast<uint32_t>(fwrite(buf, 1, want, AsStream(h)));
    return *len < want ? COS_ERR : COS_OK;
}

uint32_t Cios_FileRead(COS_FILE h, void *buf, uint32_t *len) {
    if (h == nullptr || buf == nullptr || len == nullptr) return COS_ERR_PARAM;
    *len = static_cast<uint32_t>(fread(buf, 1, *len, AsStream(h)));
    return ferror(AsStream(h)) ? COS_ERR : COS_OK;
}

uint32_t Cios_FileFlush(COS_FILE h) { return fflush(AsStream(h)) == 0 ? COS_OK : COS_ERR; }

uint32_t Cios_FileSeek(COS_FILE h, uint16_t whence, int32_t offset) {
    static constexpr int kWhence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (whence > EN_COS_FILE_SEEK_END) return COS_ERR_PARAM;
    if (fseek(AsStream(h), offset, kWhence[whence]) != 0) {
        COS_LOG_ERR(COS_LOGSTR, "seekfile usFlag :%d,uiOffSet:%d", whence, offset);
        return COS_ERR;
    }
    return COS_OK;
}

// The position is put back where it was. A size that 32 bits cannot hold is
// a failure (size 0), so that no caller reads a wrapped size as the whole.
uint32_t Cios_FileSize(COS_FILE h, uint32_t *size) {
    FILE *fp = AsStream(h);
    long pos = ftell(fp);
    if (pos < 0) pos = 0;
    long end = -1;
    if (fseek(fp, 0, SEEK_SET) == 0 && fseek(fp, 0, SEEK_END) == 0) end = ftell(fp);
    fseek(fp, 0, SEEK_SET);
    fseek(fp, pos, SEEK_SET);
    if (end > static_cast<long>(UINT32_MAX)) {
        *size = 0;
        COS_LOG_ERR(COS_LOGSTR, "file size %ld beyond 32 bits", end);
        return COS_ERR;
    }
    *size = end < 0 ? 0u : static_cast<uint32_t>(end);
    return COS_OK;
}

uint32_t Cios_FileStat(const char *path, stru_COS_FILE_INFO *info) {
    *info = stru_COS_FILE_INFO{};
    struct stat st;
    if (stat(path, &st) != 0) return COS_ERR;
    FillInfo(st, info);
    return COS_OK;
}

uint32_t Cios_FileTell(COS_FILE h, uint32_t *pos) {
    long p = ftell(AsStream(h));
    if (p < 0 || p > static_cast<long>(UINT32_MAX)) return COS_ERR;  // never a wrapped position
    *pos = static_cast<uint32_t>(p);
    return COS_OK;
}

uint32_t Cios_DirOpen(const char *path, COS_DIR *out) {
    *out = nullptr;
    const size_t len = strlen(path);
    if (len >= COS_FILE_DIR_PATH_LEN) {  // a cut path would name another folder
        COS_LOG_ERR(COS_LOGSTR, "opendir pucDirName:%s", path);
        return COS_ERR;
    }
    auto *dir = static_cast<stru_CIOS_DIR *>(COS_MALLOC(sizeof(stru_CIOS_DIR)));
    if (dir == nullptr) return COS_ERR;
    dir->pstEntry = nullptr;
    memcpy(dir->aucPath, path, len + 1);
    dir->pstDir = opendir(path);
    if (dir->pstDir == nullptr) {
        COS_LOG_ERR(COS_LOGSTR, "opendir pucDirName:%s", path);
        COS_FREE(dir);
        return COS_ERR;
    }
    *out = dir;
    return COS_OK;
}

uint32_t Cios_DirClose(COS_DIR dir) {
    if (dir->pstDir != nullptr) closedir(dir->pstDir);
    COS_FREE(dir);
    return COS_OK;
}

bool IsDotEntry(const char *name) {
    return name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'));
}

uint32_t Cios_DirRead(COS_DIR dir, char *name, uint32_t nameLen, stru_COS_FILE_INFO *info) {
    if (dir->pstDir == nullptr) return COS_ERR;
    for (;;) {
        struct dirent *ent = readdir(dir->pstDir);
        if (ent == nullptr) return COS_ERR;  // end of the listing
        if (IsDotEntry(ent->d_name)) continue;
        dir->pstEntry = ent;
        const size_t len = strlen(ent->d_name);
        if (len >= nameLen) {
            COS_LOG_ERR(COS_LOGSTR, "dir %s entry name too long, skipped: %s", dir->aucPath, ent->d_name);
            continue;
        }
        memcpy(name, ent->d_name, len + 1);
        if (info == nullptr) return COS_OK;
        char path[kEntryPathLen];
        snprintf(path, sizeof(path), "%s/%s", dir->aucPath, ent->d_name);
        struct stat st;
        if (lstat(path, &st) == 0) {
            FillInfo(st, info);
            return COS_OK;
        }
        // Removed since the listing was read: the rest of the listing stands.
        if (errno != ENOENT) COS_LOG_ERR(COS_LOGSTR, "stat %s failed, skipped", path);
        *info = stru_COS_FILE_INFO{};
    }
}

uint32_t Cios_DirMake(const char *path, uint16_t perm) {
    if (mkdir(path, PermToMode(perm)) != 0) {
        COS_LOG_ERR(COS_LOGSTR, "mkdir pucDirName:%s", path);
        return COS_ERR;
    }
    return COS_OK;
}

uint32_t Cios_DirRmv(const char *path) {
    if (rmdir(path) != 0) {
        COS_LOG_ERR(COS_LOGSTR, "rmdir pucDirName:%s", path);
        return COS_ERR;
    }
    return COS_OK;
}

// Space an unprivileged writer can use counts as free.
uint32_t Cios_GetDiskSize(const char *path, uint64_t *freeMb, uint64_t *totalMb) {
    struct statvfs vfs;
    if (statvfs(path, &vfs) != 0) return COS_ERR;
    const uint64_t block = vfs.f_frsize != 0 ? vfs.f_frsize : vfs.f_bsize;
    *freeMb = (block * static_cast<uint64_t>(vfs.f_bavail)) >> 20;
    *totalMb = (block * static_cast<uint64_t>(vfs.f_blocks)) >> 20;
    return COS_OK;
}

uint32_t Cios_FileTrunCate(const char *path, uint32_t len) {
    return truncate(path, static_cast<off_t>(len)) == 0 ? COS_OK : COS_ERR;
}

}  // namespace

stru_COS_FILE_FUNS &Cos_GetFileFuns() {
    static stru_COS_FILE_FUNS funs{};
    return funs;
}

uint32_t LoadFileSys() {
    auto &f = Cos_GetFileFuns();
    f.pfunFileOpen = &Cios_FileOpen;
    f.pfunFileClose = &Cios_FileClose;
    f.pfunFileRmv = &Cios_FileRmv;
    f.pfunFileRename = &Cios_FileRename;
    f.pfunFileEof = &Cios_FileEof;
    f.pfunFileWrite = &Cios_FileWrite;
    f.pfunFileRead = &Cios_FileRead;
    f.pfunFileFlush = &Cios_FileFlush;
    f.pfunFileSeek = &Cios_FileSeek;
    f.pfunFileSize = &Cios_FileSize;
    f.pfunFileStat = &Cios_FileStat;
    f.pfunFileTell = &Cios_FileTell;
    f.pfunDirOpen = &Cios_DirOpen;
    f.pfunDirClose = &Cios_DirClose;
    f.pfunDirRead = &Cios_DirRead;
    f.pfunDirMake = &Cios_DirMake;
    f.pfunDirRmv = &Cios_DirRmv;
    f.pfunGetDiskSize = &Cios_GetDiskSize;
    f.pfunFileTrunCate = &Cios_FileTrunCate;
    return COS_OK;
}

uint32_t Cios_FileProcessId() { return static_cast<uint32_t>(getpid()); }

bool Cios_FileProcessGone(uint32_t uiPid) {
    if (uiPid == 0 || uiPid > static_cast<uint32_t>(INT32_MAX)) return true;
    return kill(static_cast<pid_t>(uiPid), 0) != 0 && errno == ESRCH;
}

// The kernel's start of this process: boot time plus the start in clock
// ticks from /proc/self/stat (field 22, after the parenthesised name).
int64_t Cios_FileProcessStart() {
    static const int64_t start = [] {
        int64_t boot = 0;
        unsigned long long ticks = 0;
        if (FILE *f = fopen("/proc/stat", "re")) {
            char line[256];
            while (fgets(line, sizeof(line), f) != nullptr)
                if (sscanf(line, "btime %lld", reinterpret_cast<long long *>(&boot)) == 1) break;
            fclose(f);
        }
        if (FILE *f = fopen("/proc/self/stat", "re")) {
            char buf[1024];
            const size_t n = fread(buf, 1, sizeof(buf) - 1, f);
            fclose(f);
            buf[n] = '\0';
            const char *p = strrchr(buf, ')');
            // Fields 3 to 21 are skipped; field 22 is the start.
            if (p != nullptr &&
                sscanf(p + 1, " %*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %*u %*u %*d %*d %*d %*d %*d %*d %llu",
                       &ticks) != 1)
                ticks = 0;
        }
        const long hz = sysconf(_SC_CLK_TCK);
        return boot != 0 && hz > 0 ? boot + static_cast<int64_t>(ticks / static_cast<unsigned long long>(hz))
                                   : static_cast<int64_t>(time(nullptr));
    }();
    return start;
}

uint64_t Cios_FileNonce() {
    uint64_t v = 0;
    ssize_t n;
    do {
        n = getrandom(&v, sizeof(v), 0);
    } while (n < 0 && errno == EINTR);
    if (n != static_cast<ssize_t>(sizeof(v))) {
        // No random source: time and address bits, still never twice alike.
        timespec ts{};
        clock_gettime(CLOCK_REALTIME, &ts);
        v ^= static_cast<uint64_t>(ts.tv_nsec) * 0x9E3779B97F4A7C15ull ^ reinterpret_cast<uintptr_t>(&v);
    }
    return v;
}

bool Cios_FileModifyTimeNs(const char *pucPath, int64_t *pllNs) {
    struct stat st;
    if (lstat(pucPath, &st) != 0 || !S_ISREG(st.st_mode)) return false;
    *pllNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000LL + st.st_mtim.tv_nsec;
    return true;
}

uint32_t Cos_FileLockTake(const char *pucPath, int32_t *piHandle) {
    if (pucPath == nullptr || piHandle == nullptr) return COS_ERR;
    *piHandle = -1;
    int fd;
    do {
        fd = open(pucPath, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return COS_ERR;
    int rc;
    do {
        rc = flock(fd, LOCK_EX | LOCK_NB);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        const bool busy = errno == EWOULDBLOCK;
        close(fd);
        return busy ? COS_FILE_LOCK_BUSY : COS_ERR;
    }
    *piHandle = fd;
    return COS_OK;
}

uint32_t Cos_FileLockGive(int32_t iHandle) {
    if (iHandle < 0) return COS_ERR;
    return close(iHandle) == 0 ? COS_OK : COS_ERR;
}

uint32_t Cos_FileSync(COS_FILE hFile) {
    if (hFile == nullptr) return COS_ERR;
    FILE *fp = AsStream(hFile);
    if (fflush(fp) != 0) return COS_ERR;
    int rc;
    do {
        rc = fdatasync(fileno(fp));
    } while (rc != 0 && errno == EINTR);
    return rc == 0 ? COS_OK : COS_ERR;
}
