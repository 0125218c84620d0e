// Cloud event day files (see cbrd_cloud_event_file.h).
//
// The recording threads append, the cloud manager reads, marks and repairs,
// and the client's channel thread ends uploads (done once the service took
// the update, pending again once it took a repair's deletion): every access
// holds one mutex, so no read-modify-write of one thread overwrites
// another's change. No other lock is taken under it.
#include "cbrd_cloud_event_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "cbrd.h"
#include "cos_log.h"
#include "cos_platform.h"
#include "fuzz/cbrd_cloud_fuzz.h"
#include "mecs.h"
#include "mefc_lcr.h"

namespace {

// Held across each whole open, read and write sequence, so a record read by one function cannot be
// rewritten by another between its read and its write. Functions here take it once and call
// nothing under it that takes it again, because std::mutex is not recursive.
std::mutex g_cloudFileMutex;

// Closes a descriptor on every path.
struct Fd {
    // A negative value means there is nothing to close, so a failed open needs no separate cleanup
    // path.
    int fd = -1;
    explicit Fd(int f) : fd(f) {}
    ~Fd() {
        if (fd >= 0) close(fd);
    }
    // Copying is deleted so that two owners never close the same descriptor.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// Falls back to the working directory when there is no cache path. PathOf uses the same fallback,
// so both always name the same folder.
std::string Dir() {
    const char *cache = Cos_GetCachePath();
    return std::string(cache != nullptr ? cache : ".") + "/" + CBRD_CLOUD_DIR;
}

std::string PathOf(const stru_COS_SYSTIME &t, uint32_t uiCam) {
    char buf[CBRD_CLOUD_FILE_NAME_LEN];
    // The name is the day as YYYYMMDD plus the camera number. For camera 3 it ends in "_Cam3.db",
    // which is the pattern Cbrd_Cloud_GetFileInf parses back.
    std::snprintf(buf, sizeof(buf), "%s/%s/%4d%02d%02d_Cam%d.db", Cos_GetCachePath() != nullptr ? Cos_GetCachePath() : ".",
                  CBRD_CLOUD_DIR, t.usYear, t.usMonth, t.usDay, static_cast<int>(uiCam));
    return buf;
}

// A short read, at the end of the file or inside a partial last record, counts as failure. The
// scanning loops use this as their end-of-file test.
bool ReadAt(int fd, uint32_t uiOffset, stru_CBRD_CLOUD_EVENT *pstEvent) {
    return pread(fd, pstEvent, CBRD_CLOUD_EVENT_LEN, uiOffset) == static_cast<ssize_t>(CBRD_CLOUD_EVENT_LEN);
}
// Rewrites exactly one record in place at the given offset. A partial write returns false.
bool WriteAt(int fd, uint32_t uiOffset, const stru_CBRD_CLOUD_EVENT &e) {
    return pwrite(fd, &e, CBRD_CLOUD_EVENT_LEN, uiOffset) == static_cast<ssize_t>(CBRD_CLOUD_EVENT_LEN);
}

// Seconds from the record's event time to now. The time comes from the file:
// one beyond what a signed 64-bit count holds, or a difference that would
// overflow, counts as far in the future.
int64_t AgeOf(int64_t now, const stru_CBRD_CLOUD_EVENT &e) {
    // With now 1000 and an event time of 400, the age is 600. A future time gives a negative age.
    // The out-of-range case returns INT64_MIN. Both fall below every age limit, so such records
    // count as young in GetEvent and in the repair.
    int64_t age = 0;
    if (e.ullEventTime > static_cast<uint64_t>(INT64_MAX) ||
        __builtin_sub_overflow(now, static_cast<int64_t>(e.ullEventTime), &age)) {
        return INT64_MIN;
    }
    return age;
}

// The stored name is 64 bytes, possibly without terminator: a bounded copy,
// checked against the recording-name grammar.
bool NameOk(const stru_CBRD_CLOUD_EVENT &e) {
    // The buffer is one byte longer than the field and zero-filled, so the copy is terminated even
    // when all 64 bytes are used.
    char name[CBRD_CLOUD_NAME_LEN + 1] = {};
    std::memcpy(name, e.aucName, CBRD_CLOUD_NAME_LEN);
    return Mefc_LCR_NameValid(name);
}

// Shared body of SetEvent and RmvEvent. It reads the record at uiOffset, replaces its state and,
// when pucEid is given, its eid, then writes it back under the lock. It returns 2 for a null time,
// 1 for an open, alignment, read or write failure, and 0 on success. bQuietOpen only suppresses
// the log for an open failure.
uint32_t Mark(const stru_COS_SYSTIME *pstTime, uint32_t uiCam, uint32_t uiOffset, uint8_t ucState, const char *pucEid,
              bool bQuietOpen) {
    if (pstTime == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(pstTime)", "COS_NULL");
        return 2;
    }
    std::lock_guard<std::mutex> lock(g_cloudFileMutex);
    const std::string path = PathOf(*pstTime, uiCam);
    Fd f(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (f.fd < 0) {
        if (!bQuietOpen) COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] open cloud file fail");
        return 1;
    }
    stru_CBRD_CLOUD_EVENT e{};
    // An offset off a record boundary is refused before any read. For example, 130 fails, while
    // 256 addresses the third record.
    if (uiOffset % CBRD_CLOUD_EVENT_LEN != 0 || !ReadAt(f.fd, uiOffset, &e)) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] read event from file fail");
        return 1;
    }
    e.ucState = ucState;
    if (pucEid != nullptr) {
        // Zeroing first and copying at most 31 bytes keeps the stored eid terminated. A longer eid
        // is cut to 31 bytes.
        std::memset(e.aucEid, 0, sizeof(e.aucEid));
        std::strncpy(e.aucEid, pucEid, sizeof(e.aucEid) - 1);
    }
    if (!WriteAt(f.fd, uiOffset, e)) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] write event to file fail");
        return 1;
    }
    return 0;
}

}  // namespace

// Returns a new heap copy of the day-file path, which the caller frees with delete[]. Returns null
// for a null time or a failed allocation.
char *Cbrd_Cloud_GetFileName(const stru_COS_SYSTIME *pstTime, uint32_t uiCam) {
    if (pstTime == nullptr) return nullptr;
    char *p = new (std::nothrow) char[CBRD_CLOUD_FILE_NAME_LEN];
    if (p == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(pucFileName)", "COS_NULL");
        return nullptr;
    }
    std::snprintf(p, CBRD_CLOUD_FILE_NAME_LEN, "%s", PathOf(*pstTime, uiCam).c_str());
    return p;
}

// Copies what follows the last '/', or the whole path if there is none. snprintf cuts the result
// to uiOutSize-1 bytes and terminates it.
uint32_t Cbrd_Cloud_GetBaseName(const char *pucPath, char *pucOut, uint32_t uiOutSize) {
    if (pucPath == nullptr || pucOut == nullptr || uiOutSize == 0) return 2;
    const char *slash = std::strrchr(pucPath, '/');
    std::snprintf(pucOut, uiOutSize, "%s", slash != nullptr ? slash + 1 : pucPath);
    return 0;
}

uint32_t Cbrd_Cloud_GetFileInf(const char *pucPath, stru_COS_SYSTIME *pstTime, uint32_t *puiCam) {
    if (pucPath == nullptr || pstTime == nullptr || puiCam == nullptr) return 2;
    char base[CBRD_CLOUD_FILE_NAME_LEN];
    Cbrd_Cloud_GetBaseName(pucPath, base, sizeof(base));
    // %n stores the offset only when "_Cam%d.db" matched completely, so end stays 0 on a partial
    // match. The base[end] check rejects trailing text such as the ".bak" copies that DelEventFile
    // also removes.
    int y = 0, m = 0, d = 0, cam = 0, end = 0;
    // The whole name must match, ".db" included.
    if (std::sscanf(base, "%4d%2d%2d_Cam%d.db%n", &y, &m, &d, &cam, &end) != 4 || end == 0 ||
        base[end] != '\0' || m < 1 || m > 12 || d < 1 || d > 31 || cam < 0) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] get file info err, %s", pucPath);
        return 1;
    }
    *pstTime = stru_COS_SYSTIME{};
    // The time fields are zero-initialised above, so the result stands for the start of that day,
    // as ResetEventTime relies on.
    pstTime->usYear = static_cast<uint16_t>(y);
    pstTime->usMonth = static_cast<uint16_t>(m);
    pstTime->usDay = static_cast<uint16_t>(d);
    *puiCam = static_cast<uint32_t>(cam);
    return 0;
}

// Appends one record to the camera's file for the day of the system clock at the call. Appends
// after local midnight therefore start a new file. Returns 2 for a null event and 1 on an open,
// truncate or write failure.
uint32_t Cbrd_Cloud_AddEvent(const stru_CBRD_CLOUD_EVENT *pstEvent, uint32_t uiCam) {
    if (pstEvent == nullptr) return 2;
    stru_COS_SYSTIME now{};
    Cos_GetSysTime(&now);
    std::lock_guard<std::mutex> lock(g_cloudFileMutex);
    // The result is ignored. An existing folder is the usual case, and a real failure shows up as
    // the open failing.
    mkdir(Dir().c_str(), 0700);
    const std::string path = PathOf(now, uiCam);
    Fd f(open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (f.fd < 0) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] open cloud file fail,%s", path.c_str());
        return 1;
    }
    // A killed append may have left a short record: cut back to whole ones.
    struct stat st{};
    // For example, a size of 300 leaves 300 % 128 = 44 stray bytes, so the file is cut to 256, two
    // whole records, before appending. If fstat fails, the append goes ahead without the cut.
    if (fstat(f.fd, &st) == 0 && st.st_size % CBRD_CLOUD_EVENT_LEN != 0 &&
        ftruncate(f.fd, st.st_size - st.st_size % CBRD_CLOUD_EVENT_LEN) != 0) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] write event to file fail,%s", path.c_str());
        return 1;
    }
    // O_APPEND places the record at the end after any truncation. A short write leaves a partial
    // record that the next append cuts away.
    if (write(f.fd, pstEvent, CBRD_CLOUD_EVENT_LEN) != static_cast<ssize_t>(CBRD_CLOUD_EVENT_LEN)) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] write event to file fail,%s", path.c_str());
        return 1;
    }
    return 0;
}

// Scans from *puiPos for the next record that is pending, younger than CBRD_CLOUD_PENDING_AGE and
// validly named. On a hit it copies the record, sets *puiPos just past it and returns 0. Otherwise
// it returns 1 with *puiPos at the stop offset, or 2 for null arguments. The file is opened
// read-write because bad-name records are rewritten.
uint32_t Cbrd_Cloud_GetEvent(const stru_COS_SYSTIME *pstTime, uint32_t uiCam, uint32_t *puiPos,
                             stru_CBRD_CLOUD_EVENT *pstEvent) {
    if (pstTime == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "inparam err (%s) == %s", "(_VOID *)(pstTime)", "COS_NULL");
        return 2;
    }
    if (puiPos == nullptr || pstEvent == nullptr) return 2;
    std::lock_guard<std::mutex> lock(g_cloudFileMutex);
    const std::string path = PathOf(*pstTime, uiCam);
    Fd f(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (f.fd < 0) {
        if (errno != ENOENT) COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] open cloud file fail,%s", path.c_str());
        return 1;
    }
    const int64_t now = Cos_Time();
    // A position inside a record is rounded down to its start. For example, 300 becomes 256.
    uint32_t pos = *puiPos - *puiPos % CBRD_CLOUD_EVENT_LEN;
    stru_CBRD_CLOUD_EVENT e{};
    for (; ReadAt(f.fd, pos, &e); pos += CBRD_CLOUD_EVENT_LEN) {
        if (e.ucState != EN_CBRD_CLOUD_EVENT_PENDING) continue;
        const int64_t age = AgeOf(now, e);
        // Records at or over the limit are skipped but stay pending on disk.
        if (age >= static_cast<int64_t>(CBRD_CLOUD_PENDING_AGE)) continue;
        if (!NameOk(e)) {
            // Never readable: done, so it is not met again.
            COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] bad event name at %u, %s", pos, path.c_str());
            e.ucState = EN_CBRD_CLOUD_EVENT_DONE;
            // The write result is ignored. If it fails, the record is met and skipped again on a
            // later scan.
            WriteAt(f.fd, pos, e);
            continue;
        }
        *pstEvent = e;
        *puiPos = pos + CBRD_CLOUD_EVENT_LEN;
        return 0;
    }
    // End of file or a short last record (a killed append): the end.
    *puiPos = pos;
    return 1;
}

uint32_t Cbrd_Cloud_SetEvent(const stru_COS_SYSTIME *pstTime, uint32_t uiCam, uint32_t uiOffset, const char *pucEid) {
    // Called with the eid the cloud gave the event. A missing file is logged.
    return Mark(pstTime, uiCam, uiOffset, EN_CBRD_CLOUD_EVENT_UPLOADING, pucEid, false);
}

uint32_t Cbrd_Cloud_RmvEvent(const stru_COS_SYSTIME *pstTime, uint32_t uiCam, uint32_t uiOffset) {
    // The eid is left as stored. A missing day file returns 1 without a log.
    return Mark(pstTime, uiCam, uiOffset, EN_CBRD_CLOUD_EVENT_DONE, nullptr, true);
}

// Removes the day file and its ".bak" copy if present. Returns 0 whatever unlink does.
uint32_t Cbrd_Cloud_DelEventFile(const stru_COS_SYSTIME *pstTime, uint32_t uiCam) {
    if (pstTime == nullptr) return 2;
    std::lock_guard<std::mutex> lock(g_cloudFileMutex);
    const std::string path = PathOf(*pstTime, uiCam);
    for (const std::string &p : {path, path + ".bak"}) {
        if (access(p.c_str(), F_OK) == 0) {
            COS_LOG_INFO(CBRD_LOGSTR, "CBRD[Cloud] del event file, %s", p.c_str());
            unlink(p.c_str());
        }
    }
    return 0;
}

// Walks every record once. An uploading record with an eid is appended to pvecRepair, which is not
// cleared first, and stays uploading until EndUpload. An uploading record without an eid is set
// pending when young or done when old, here. Returns 0 if a young record was already pending when
// read, otherwise 1.
uint32_t Cbrd_Cloud_RecoverEventFile(const stru_COS_SYSTIME *pstTime, uint32_t uiCam,
                                     std::vector<stru_CBRD_CLOUD_REPAIR> *pvecRepair) {
    if (pstTime == nullptr || pvecRepair == nullptr) return 2;
    std::lock_guard<std::mutex> lock(g_cloudFileMutex);
    const std::string path = PathOf(*pstTime, uiCam);
    Fd f(open(path.c_str(), O_RDWR | O_CLOEXEC));
    if (f.fd < 0) {
        if (errno != ENOENT) COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] open cloud file fail,%s", path.c_str());
        return 1;
    }
    const int64_t now = Cos_Time();
    uint32_t ret = 1;
    stru_CBRD_CLOUD_EVENT e{};
    for (uint32_t pos = 0; ReadAt(f.fd, pos, &e); pos += CBRD_CLOUD_EVENT_LEN) {
        // A record too old to be uploaded again still has its cloud event
        // deleted: no event is left half made.
        const bool young = AgeOf(now, e) <= static_cast<int64_t>(CBRD_CLOUD_REPAIR_AGE);
        // Checked before the rewrite below, so records returned to pending here do not set ret.
        if (e.ucState == EN_CBRD_CLOUD_EVENT_PENDING && young) ret = 0;
        if (e.ucState != EN_CBRD_CLOUD_EVENT_UPLOADING) continue;
        stru_CBRD_CLOUD_REPAIR r{};
        r.uiOffset = pos;
        std::memcpy(r.aucEid, e.aucEid, CBRD_CLOUD_EID_LEN);
        r.bUploadAgain = young;
        char name[CBRD_CLOUD_NAME_LEN + 1] = {};
        std::memcpy(name, e.aucName, CBRD_CLOUD_NAME_LEN);
        COS_LOG_INFO(CBRD_LOGSTR, "CBRD[Cloud] repair interrupted upload,name:%s,old eid:%s", name, r.aucEid);
        // A stored eid means the cloud event exists, so the caller must settle it through
        // EndUpload.
        if (r.aucEid[0] != '\0') {
            pvecRepair->push_back(r);
            continue;
        }
        e.ucState = young ? EN_CBRD_CLOUD_EVENT_PENDING : EN_CBRD_CLOUD_EVENT_DONE;
        if (!WriteAt(f.fd, pos, e)) COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] write event to file fail");
    }
    return ret;
}

// Only a record still uploading under the same eid is changed. A repeated or stale answer, with a
// different eid or an upload already ended, returns 1 and leaves the record as it is.
uint32_t Cbrd_Cloud_EndUpload(const stru_COS_SYSTIME *pstTime, uint32_t uiCam, uint32_t uiOffset, const char *pucEid,
                              uint8_t ucState) {
    if (pstTime == nullptr || pucEid == nullptr) return 2;
    std::lock_guard<std::mutex> lock(g_cloudFileMutex);
    const std::string path = PathOf(*pstTime, uiCam);
    Fd f(open(path.c_str(), O_RDWR | O_CLOEXEC));
    stru_CBRD_CLOUD_EVENT e{};
    if (f.fd < 0 || uiOffset % CBRD_CLOUD_EVENT_LEN != 0 || !ReadAt(f.fd, uiOffset, &e)) return 1;
    if (e.ucState != EN_CBRD_CLOUD_EVENT_UPLOADING || strncmp(e.aucEid, pucEid, CBRD_CLOUD_EID_LEN) != 0) return 1;
    e.ucState = ucState;
    // Clearing the eid lets the next SetEvent store a fresh one and keeps the repair from
    // reporting the old one.
    if (ucState == EN_CBRD_CLOUD_EVENT_PENDING) std::memset(e.aucEid, 0, sizeof(e.aucEid));
    if (!WriteAt(f.fd, uiOffset, e)) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] write event to file fail");
        return 1;
    }
    return 0;
}

// Returns 1 at the first uploading record. Returns 0 for a null time, a missing file, or when
// there is none.
uint32_t Cbrd_Cloud_HasUploading(const stru_COS_SYSTIME *pstTime, uint32_t uiCam) {
    if (pstTime == nullptr) return 0;
    std::lock_guard<std::mutex> lock(g_cloudFileMutex);
    const std::string path = PathOf(*pstTime, uiCam);
    Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    stru_CBRD_CLOUD_EVENT e{};
    for (uint32_t pos = 0; f.fd >= 0 && ReadAt(f.fd, pos, &e); pos += CBRD_CLOUD_EVENT_LEN)
        if (e.ucState == EN_CBRD_CLOUD_EVENT_UPLOADING) return 1;
    return 0;
}

// Finds the earliest day among this camera's files, never later than now, and writes that day to
// pstTime with the time of day zeroed. With files for two days, the earlier day wins. With none,
// today is used. Returns 1 when the folder could not be opened, after trying to create it.
uint32_t Cbrd_Cloud_ResetEventTime(stru_COS_SYSTIME *pstTime, uint32_t uiCam) {
    if (pstTime == nullptr) return 2;
    const int64_t now = Cos_Time();
    // Starting at now, not at today's midnight, is harmless because the time of day is zeroed at
    // the end.
    int64_t best = now;
    std::lock_guard<std::mutex> lock(g_cloudFileMutex);
    const std::string dir = Dir();
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        COS_LOG_ERR(CBRD_LOGSTR, "CBRD[Cloud] Create cloud event dir");
        mkdir(dir.c_str(), 0700);
        Cos_TimetoSysTime(&now, pstTime);
        pstTime->usHour = pstTime->usMinute = pstTime->usSecond = 0;
        return 1;
    }
    for (dirent *ent; (ent = readdir(d)) != nullptr;) {
        const std::string full = dir + "/" + ent->d_name;
        struct stat st{};
        // Skips folders and entries that vanished between readdir and stat.
        if (stat(full.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
        stru_COS_SYSTIME t{};
        uint32_t cam = 0;
        if (Cbrd_Cloud_GetFileInf(ent->d_name, &t, &cam) != 0 || cam != uiCam) continue;
        int64_t midnight = 0;
        if (Cos_SysTimetoTime(&t, &midnight) != 0) continue;
        if (midnight < best) best = midnight;
    }
    closedir(d);
    Cos_TimetoSysTime(&best, pstTime);
    pstTime->usHour = pstTime->usMinute = pstTime->usSecond = 0;
    return 0;
}

// ---- fuzz entry ----

namespace {

// A fixed clock, so the ages GetEvent and the repair compute match the now used by the checks
// below.
int64_t FuzzNow() { return CBRD_CLOUD_FUZZ_NOW; }

// The clock of the entry for its call.
struct FuzzSlots {
    // Installs FuzzNow on construction and puts the previous function back on destruction, so
    // every return from the entry restores the clock.
    int64_t (*time)() = Cos_GetTimeFuns().pfunTime.exchange(&FuzzNow);
    ~FuzzSlots() { Cos_GetTimeFuns().pfunTime.store(time); }
};

// The file's bytes as they are now.
std::string ReadAll(const std::string &path) {
    // Reads to the end of the file or to the first error. A missing file yields an empty string.
    std::string out;
    Fd f(open(path.c_str(), O_RDONLY | O_CLOEXEC));
    char buf[4096];
    for (ssize_t n; f.fd >= 0 && (n = read(f.fd, buf, sizeof(buf))) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
}

// The caller guarantees at + CBRD_CLOUD_EVENT_LEN <= bytes.size().
stru_CBRD_CLOUD_EVENT RecordAt(const std::string &bytes, size_t at) {
    stru_CBRD_CLOUD_EVENT e{};
    std::memcpy(&e, bytes.data() + at, CBRD_CLOUD_EVENT_LEN);
    return e;
}

}  // namespace

// Writes the input as camera 0's day file and checks the rules of the functions above against it.
// It scans, repairs, ends every reported upload, scans again, and marks one record through
// SetEvent and RmvEvent. Returns the second scan's count, 0 for a skipped or unwritable input, and
// -1 for a broken rule.
int32_t Cbrd_Cloud_FuzzOne(const uint8_t *pucData, size_t size) {
    if (pucData == nullptr && size != 0) return -1;
    if (Cos_GetCachePath() == nullptr || size > CBRD_CLOUD_FUZZ_MAX) return 0;
    FuzzSlots slots;
    const stru_COS_SYSTIME day{2023, 11, 14, 2, 0, 0, 0, 0};
    const std::string path = PathOf(day, 0);
    {
        std::lock_guard<std::mutex> lock(g_cloudFileMutex);
        mkdir(Dir().c_str(), 0700);
        Fd f(open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (f.fd < 0 || (size != 0 && write(f.fd, pucData, size) != static_cast<ssize_t>(size))) return 0;
    }
    const int64_t now = CBRD_CLOUD_FUZZ_NOW;
    // Every pending, young, well-named record once, in file order, then the
    // end: the number taken, -1 for a rule broken.
    const auto walk = [&]() -> int32_t {
        int32_t taken = 0;
        uint32_t pos = 0;
        // At most size/128 + 2 calls. For size 300 that is steps 0 to 3, so a scan that stopped
        // advancing cannot loop for ever.
        for (size_t step = 0; step <= size / CBRD_CLOUD_EVENT_LEN + 1; ++step) {
            const uint32_t from = pos;
            stru_CBRD_CLOUD_EVENT e{};
            if (Cbrd_Cloud_GetEvent(&day, 0, &pos, &e) != 0) break;
            ++taken;
            if (pos <= from || pos % CBRD_CLOUD_EVENT_LEN != 0 || pos > size ||
                e.ucState != EN_CBRD_CLOUD_EVENT_PENDING ||
                AgeOf(now, e) >= static_cast<int64_t>(CBRD_CLOUD_PENDING_AGE) ||
                !NameOk(e)) {
                return -1;
            }
        }
        // On the end return, pos is where the scan stopped. For size 300 that is 256, before the
        // short last record.
        return pos > size || pos % CBRD_CLOUD_EVENT_LEN != 0 ? -1 : taken;
    };
    if (walk() < 0) return -1;
    // The repair changes records in place (the length stays) and names every
    // upload it leaves, each under its eid; once the cloud's deletions are
    // taken and each upload is ended, no record is uploading.
    std::vector<stru_CBRD_CLOUD_REPAIR> repairs;
    Cbrd_Cloud_RecoverEventFile(&day, 0, &repairs);
    const std::string after = ReadAll(path);
    // The repair rewrites in place, so the length must not change.
    if (after.size() != size) return -1;
    size_t uploading = 0;
    for (size_t at = 0; at + CBRD_CLOUD_EVENT_LEN <= after.size(); at += CBRD_CLOUD_EVENT_LEN)
        if (RecordAt(after, at).ucState == EN_CBRD_CLOUD_EVENT_UPLOADING) ++uploading;
    // Uploading records without an eid were rewritten, so each one still uploading must be in the
    // list.
    if (uploading != repairs.size()) return -1;
    for (const stru_CBRD_CLOUD_REPAIR &r : repairs) {
        if (r.aucEid[0] == '\0' ||
            Cbrd_Cloud_EndUpload(&day, 0, r.uiOffset, r.aucEid,
                                 r.bUploadAgain ? EN_CBRD_CLOUD_EVENT_PENDING : EN_CBRD_CLOUD_EVENT_DONE) != 0) {
            return -1;
        }
    }
    if (Cbrd_Cloud_HasUploading(&day, 0) != 0) return -1;
    // This scan also takes the records the repair returned to pending.
    const int32_t taken = walk();
    if (taken < 0) return -1;
    // The first record taken marked as uploading, then done, by its offset.
    uint32_t first = 0;
    stru_CBRD_CLOUD_EVENT e{};
    if (Cbrd_Cloud_GetEvent(&day, 0, &first, &e) == 0) {
        // GetEvent left first just past the record, so one record length is subtracted.
        const uint32_t at = first - CBRD_CLOUD_EVENT_LEN;
        if (Cbrd_Cloud_SetEvent(&day, 0, at, "fuzz-eid") != 0 ||
            RecordAt(ReadAll(path), at).ucState != EN_CBRD_CLOUD_EVENT_UPLOADING ||
            Cbrd_Cloud_RmvEvent(&day, 0, at) != 0 || RecordAt(ReadAll(path), at).ucState != EN_CBRD_CLOUD_EVENT_DONE) {
            return -1;
        }
    }
    return taken;
}
