// The V4L2 backend's seam to the kernel (open, ioctl, mmap, poll), so that
// tests answer a device's questions from a table, and its format choice as
// a plain function over what the device answered.
#pragma once

#include <poll.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CamV4l2Io {
    int (*open)(const char *path, int flags);
    int (*close)(int fd);
    int (*ioctl)(int fd, unsigned long request, void *arg);
    void *(*mmap)(void *addr, size_t length, int prot, int flags, int fd, off_t offset);
    int (*munmap)(void *addr, size_t length);
    int (*poll)(struct pollfd *fds, nfds_t nfds, int timeoutMs);
};

// The real system calls (ioctl retried on EINTR).
CamV4l2Io CamV4l2_SystemIo();

// One pixel format as the device lists it, with its frame sizes (discrete
// sizes; a stepwise range is listed as its smallest and largest size).
struct CamV4l2Format {
    uint32_t fourcc = 0;
    std::vector<std::pair<int32_t, int32_t>> sizes;
};

struct CamV4l2Choice {
    bool ok = false;
    int32_t width = 0;
    int32_t height = 0;
    std::string why;  // when not ok
};

// YUYV at the listed size nearest width x height (least |dw| + |dh|, the
// larger on a tie); refused with the formats offered when there is no YUYV.
CamV4l2Choice CamV4l2_Choose(const std::vector<CamV4l2Format> &formats, int32_t width, int32_t height);

// Reads the capture formats and sizes of an open node. 0 or an errno value
// (ENOTTY, EINVAL: not a V4L2 capture node with streaming).
int CamV4l2_ReadFormats(const CamV4l2Io &io, int fd, std::vector<CamV4l2Format> *formats, std::string *card,
                        std::string *why);

// "YUYV", "MJPG" ... of a four-character code.
std::string CamV4l2_FourccText(uint32_t fourcc);
