// The V4L2 camera: YUYV at the size nearest the one asked, 15 frames a
// second, mmap streaming read on a thread of its own.
//
// Contract.
//  - open() opens the node (O_NONBLOCK) and checks it is a capture node
//    with streaming and a YUYV format; the descriptor stays open until the
//    device is destroyed.
//  - start() sets the format (the driver may answer a larger size: the
//    capture above crops), asks for 15 fps (a driver that refuses keeps its
//    own rate), maps kBuffers buffers and starts the stream thread. The
//    thread waits on poll (kPollMs, so stop is seen soon), copies each
//    dequeued buffer into the publisher's frame and queues the buffer again.
//    A vanished device (ENODEV) ends the thread; the watchdog above sees
//    the frames stop.
//  - stop() ends and joins the thread, stops the stream and unmaps the
//    buffers, so that a later start may set another size.
// Every kernel call goes through the io table given at creation.
#include <errno.h>
#include <fcntl.h>
#include <linux/videodev2.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstring>
#include <thread>

#include "cam_int.h"

namespace {

// The count asked of VIDIOC_REQBUFS; the driver may grant another, and start accepts any grant
// from 2 to 32.
constexpr uint32_t kBuffers = 4;
constexpr int kPollMs = 100;  // how soon the stream thread sees a stop

int SysOpen(const char *path, int flags) { return ::open(path, flags); }
int SysClose(int fd) { return ::close(fd); }
// Only ioctl is retried on EINTR, so a signal during a call is not reported as a failure; poll
// passes EINTR back, and Run treats it as a timeout.
int SysIoctl(int fd, unsigned long request, void *arg) {
    int r;
    do {
        r = ::ioctl(fd, request, arg);
    } while (r < 0 && errno == EINTR);
    return r;
}
void *SysMmap(void *addr, size_t length, int prot, int flags, int fd, off_t offset) {
    return ::mmap(addr, length, prot, flags, fd, offset);
}
int SysMunmap(void *addr, size_t length) { return ::munmap(addr, length); }
int SysPoll(struct pollfd *fds, nfds_t n, int timeoutMs) { return ::poll(fds, n, timeoutMs); }

// The card field is a fixed array that need not end in a zero byte, so the length stops at the
// first zero or at n, whichever comes first.
std::string CardText(const uint8_t *card, size_t n) {
    size_t len = 0;
    while (len < n && card[len] != 0) ++len;
    return std::string(reinterpret_cast<const char *>(card), len);
}

// The descriptor lives from a successful open to destruction; the buffers, streaming_ and the
// thread live only from start to stop, and the stream thread reads fd_, maps_ and the frame
// geometry, which start sets before the thread exists and stop touches only after the join.
class V4l2Device final : public CamDevice {
public:
    V4l2Device(const CamV4l2Io &io, CamDeviceInfo info) : io_(io), info_(std::move(info)) {}
    // Stopping first joins the thread and releases the buffers while the descriptor is still open,
    // since ReleaseBuffers issues ioctls on it.
    ~V4l2Device() override {
        stop();
        if (fd_ >= 0) io_.close(fd_);
    }

    const CamDeviceInfo &info() const override { return info_; }

    // A second open returns 0 at once; on every failure the new descriptor is closed and fd_ stays
    // -1, so open can be tried again.
    int open(std::string *why) override {
        if (fd_ >= 0) return 0;
        const int fd = io_.open(info_.id.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) {
            // errno is saved before anything else can overwrite it.
            const int err = errno;
            *why = "cannot be opened";
            return err;
        }
        std::string card;
        const int err = CamV4l2_ReadFormats(io_, fd, &formats_, &card, why);
        if (err != 0) {
            io_.close(fd);
            return err;
        }
        // The size only tests that some YUYV format has a usable size, since Choose always answers
        // the nearest one; start chooses again at the size asked.
        const CamV4l2Choice c = CamV4l2_Choose(formats_, 640, 480);
        if (!c.ok) {
            io_.close(fd);
            *why = c.why;
            return ENOTSUP;
        }
        // The card text from VIDIOC_QUERYCAP replaces the listed name only when it is not empty.
        if (!card.empty()) info_.name = card;
        fd_ = fd;
        return 0;
    }

    int start(int32_t width, int32_t height, CamFramePublisher *out, std::string *why) override {
        if (fd_ < 0) {
            *why = "not open";
            return EBADF;
        }
        // Any earlier stream and its buffers are released first, because VIDIOC_S_FMT may be
        // refused while buffers are still allocated.
        stop();
        const CamV4l2Choice c = CamV4l2_Choose(formats_, width, height);
        if (!c.ok) {
            *why = c.why;
            return ENOTSUP;
        }
        v4l2_format fmt{};
        fmt.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        fmt.fmt.pix.width = static_cast<uint32_t>(c.width);
        fmt.fmt.pix.height = static_cast<uint32_t>(c.height);
        fmt.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
        fmt.fmt.pix.field = V4L2_FIELD_NONE;
        // S_FMT writes back what the driver chose, and everything after this line works from that
        // answer rather than from the request.
        if (io_.ioctl(fd_, VIDIOC_S_FMT, &fmt) < 0) return Fail(why, "setting the format failed");
        if (fmt.fmt.pix.pixelformat != V4L2_PIX_FMT_YUYV || fmt.fmt.pix.width < 2 || fmt.fmt.pix.height < 2 ||
            fmt.fmt.pix.width > 8192 || fmt.fmt.pix.height > 8192) {
            *why = "the driver answered " + CamV4l2_FourccText(fmt.fmt.pix.pixelformat) + " " +
                   std::to_string(fmt.fmt.pix.width) + "x" + std::to_string(fmt.fmt.pix.height);
            return ENOTSUP;
        }
        // YUYV stores two pixels in four bytes, so an odd width is rounded down to whole pairs:
        // 641 becomes 640.
        width_ = static_cast<int32_t>(fmt.fmt.pix.width & ~1u);
        height_ = static_cast<int32_t>(fmt.fmt.pix.height);
        // The row length is at least two bytes a pixel of the answered width, so a driver that
        // reports bytesperline 0 still gets a usable stride: a width of 640 gives 1280.
        stride_ = static_cast<int32_t>(std::max<uint32_t>(fmt.fmt.pix.bytesperline, fmt.fmt.pix.width * 2));

        v4l2_streamparm parm{};
        parm.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        parm.parm.capture.timeperframe.numerator = 1;
        parm.parm.capture.timeperframe.denominator = kCamFramesPerSecond;
        (void)io_.ioctl(fd_, VIDIOC_S_PARM, &parm);  // a driver without rate control keeps its own

        v4l2_requestbuffers req{};
        req.count = kBuffers;
        req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        req.memory = V4L2_MEMORY_MMAP;
        // REQBUFS writes back the count granted, and that count, not kBuffers, is what gets
        // mapped.
        if (io_.ioctl(fd_, VIDIOC_REQBUFS, &req) < 0) return Fail(why, "requesting buffers failed");
        if (req.count < 2 || req.count > 32) {
            *why = "the driver gave " + std::to_string(req.count) + " buffers";
            // No buffer is mapped yet, so this only frees the granted buffers with a zero-count
            // REQBUFS.
            ReleaseBuffers();
            return ENOMEM;
        }
        // Each buffer is queried, mapped and queued in index order, so maps_[i] is buffer i; Run
        // relies on this to find a dequeued buffer's memory.
        for (uint32_t i = 0; i < req.count; ++i) {
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            b.index = i;
            // FailRelease unmaps what is already mapped; streaming_ is still false here, so no
            // STREAMOFF is sent.
            if (io_.ioctl(fd_, VIDIOC_QUERYBUF, &b) < 0) return FailRelease(why, "querying a buffer failed");
            void *p = io_.mmap(nullptr, b.length, PROT_READ | PROT_WRITE, MAP_SHARED, fd_, b.m.offset);
            if (p == MAP_FAILED) return FailRelease(why, "mapping a buffer failed");
            maps_.push_back({p, b.length});
            if (io_.ioctl(fd_, VIDIOC_QBUF, &b) < 0) return FailRelease(why, "queueing a buffer failed");
        }
        int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        if (io_.ioctl(fd_, VIDIOC_STREAMON, &type) < 0) return FailRelease(why, "starting the stream failed");
        // Set only after STREAMON succeeds, so ReleaseBuffers sends STREAMOFF only for a stream
        // that actually started.
        streaming_ = true;
        // Cleared before the thread starts, since a true left by an earlier stop would end the new
        // thread on its first check.
        stop_.store(false);
        thread_ = std::thread([this, out] { Run(out); });
        return 0;
    }

    // With no thread running this only releases buffers, so it can be called repeatedly, before
    // start and from the destructor.
    void stop() override {
        if (thread_.joinable()) {
            stop_.store(true);
            // The join comes before ReleaseBuffers because the thread reads the mapped memory in
            // maps_.
            thread_.join();
        }
        ReleaseBuffers();
    }

private:
    struct Map {
        void *addr;
        size_t length;
    };

    // errno of the failed call, or EIO when errno is 0, so a failure never comes back as the
    // success value 0.
    int Fail(std::string *why, const char *what) {
        const int err = errno != 0 ? errno : EIO;
        *why = what;
        return err;
    }
    int FailRelease(std::string *why, const char *what) {
        const int err = Fail(why, what);
        ReleaseBuffers();
        return err;
    }

    // The order is STREAMOFF (which takes every buffer off the driver's queues), then munmap, then
    // a zero-count REQBUFS that frees the driver's buffers.
    void ReleaseBuffers() {
        if (streaming_) {
            int type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            (void)io_.ioctl(fd_, VIDIOC_STREAMOFF, &type);
            streaming_ = false;
        }
        for (const Map &m : maps_) io_.munmap(m.addr, m.length);
        if (!maps_.empty() || fd_ >= 0) {
            v4l2_requestbuffers req{};
            req.count = 0;
            req.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            req.memory = V4L2_MEMORY_MMAP;
            if (fd_ >= 0) (void)io_.ioctl(fd_, VIDIOC_REQBUFS, &req);
        }
        maps_.clear();
    }

    void Run(CamFramePublisher *out) {
        uint64_t n = 0;
        // The bytes copied from each buffer: for packed 640x480 that is 1280 * 480 = 614400.
        const size_t frameBytes = static_cast<size_t>(stride_) * static_cast<size_t>(height_);
        while (!stop_.load()) {
            pollfd p{fd_, POLLIN, 0};
            const int r = io_.poll(&p, 1, kPollMs);
            // A timeout (0) and EINTR both go back to check stop_; any other poll error ends the
            // thread.
            if (r < 0 && errno != EINTR) break;
            if (r <= 0) continue;
            // An error or hangup ends the thread only when no data is ready, so a frame still
            // waiting is dequeued first.
            if ((p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0 && (p.revents & POLLIN) == 0) break;
            v4l2_buffer b{};
            b.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
            b.memory = V4L2_MEMORY_MMAP;
            if (io_.ioctl(fd_, VIDIOC_DQBUF, &b) < 0) {
                // The descriptor is non-blocking, so EAGAIN only means no buffer was ready yet
                // after the wake.
                if (errno == EAGAIN) continue;
                break;  // ENODEV and the like: the camera is gone
            }
            // A buffer shorter than the frame (a bad driver answer) is
            // requeued unread rather than read past its end.
            if (b.index < maps_.size() && maps_[b.index].length >= frameBytes &&
                (b.bytesused == 0 || b.bytesused >= frameBytes) && (b.flags & V4L2_BUF_FLAG_ERROR) == 0) {
                // The publisher's buffer grows and never shrinks, so a smaller frame after a
                // larger one reuses the same memory.
                CamBuffer &f = out->frameBuffer();
                if (f.bytes.size() < frameBytes) f.bytes.resize(frameBytes);
                memcpy(f.bytes.data(), maps_[b.index].addr, frameBytes);
                f.width = width_;
                f.height = height_;
                f.stride = stride_;
                // The capture time is the moment of dequeue on the monotonic clock, not the
                // driver's buffer timestamp.
                f.captureMs = Cam_MonotonicMs();
                // Only published frames take a number, so skipped buffers leave no gap; numbering
                // restarts at 0 with every start.
                f.sequence = n++;
                out->publishFrame();
            }
            // Every dequeued buffer goes back to the driver whether it was published or not; a
            // failed requeue ends the thread.
            if (io_.ioctl(fd_, VIDIOC_QBUF, &b) < 0) break;
        }
    }

    const CamV4l2Io io_;
    CamDeviceInfo info_;
    std::vector<CamV4l2Format> formats_;
    int fd_ = -1;
    int32_t width_ = 0, height_ = 0, stride_ = 0;
    std::vector<Map> maps_;
    bool streaming_ = false;
    // Atomic because stop writes it from the caller's thread while Run reads it on the stream
    // thread.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace

// The order follows the fields of CamV4l2Io: open, close, ioctl, mmap, munmap, poll.
CamV4l2Io CamV4l2_SystemIo() { return {SysOpen, SysClose, SysIoctl, SysMmap, SysMunmap, SysPoll}; }

// The lowest byte is the first character; any byte outside printable ASCII shows as '?'.
std::string CamV4l2_FourccText(uint32_t f) {
    std::string s;
    for (int i = 0; i < 4; ++i) {
        const char c = static_cast<char>((f >> (8 * i)) & 0xff);
        s += (c >= 32 && c < 127) ? c : '?';
    }
    return s;
}

// The first YUYV format with a usable size decides, and later formats are not looked at. For
// example, asking 640x480 of sizes 320x240 (distance 320 + 240 = 560) and 960x540 (320 + 60 = 380)
// gives 960x540. If instead the sizes were 320x240 and 960x720, both at distance 560, the larger
// one, 960x720, wins.
CamV4l2Choice CamV4l2_Choose(const std::vector<CamV4l2Format> &formats, int32_t width, int32_t height) {
    CamV4l2Choice c;
    std::string offered;
    for (const CamV4l2Format &f : formats) {
        if (f.fourcc != V4L2_PIX_FMT_YUYV) {
            offered += (offered.empty() ? "" : ", ") + CamV4l2_FourccText(f.fourcc);
            continue;
        }
        // Starting at LONG_MAX makes the first usable size always taken; c.width and c.height are
        // still 0 then, so the area comparison cannot block it.
        long best = LONG_MAX;
        for (const auto &[w, h] : f.sizes) {
            // Sizes under 2 are skipped, the same lower bound that start applies to the driver's
            // answer.
            if (w < 2 || h < 2) continue;
            const long d = std::labs(static_cast<long>(w) - width) + std::labs(static_cast<long>(h) - height);
            if (d < best || (d == best && static_cast<long>(w) * h > static_cast<long>(c.width) * c.height)) {
                best = d;
                c.width = w;
                c.height = h;
            }
        }
        if (best != LONG_MAX) {
            c.ok = true;
            return c;
        }
        // A YUYV format with no usable size is noted, and the walk goes on to the next format.
        offered += (offered.empty() ? "" : ", ") + std::string("YUYV without sizes");
    }
    c.why = "offers no YUYV format (" + (offered.empty() ? std::string("none") : offered) + ")";
    return c;
}

int CamV4l2_ReadFormats(const CamV4l2Io &io, int fd, std::vector<CamV4l2Format> *formats, std::string *card,
                        std::string *why) {
    v4l2_capability cap{};
    if (io.ioctl(fd, VIDIOC_QUERYCAP, &cap) < 0) {
        const int err = errno != 0 ? errno : EIO;
        *why = "is not a V4L2 device";
        return err;
    }
    // When V4L2_CAP_DEVICE_CAPS is set, device_caps describes this node, while capabilities covers
    // the whole physical device.
    const uint32_t caps = (cap.capabilities & V4L2_CAP_DEVICE_CAPS) != 0 ? cap.device_caps : cap.capabilities;
    if ((caps & V4L2_CAP_VIDEO_CAPTURE) == 0 || (caps & V4L2_CAP_STREAMING) == 0) {
        *why = "is not a video capture device with streaming";
        return ENODEV;
    }
    *card = CardText(cap.card, sizeof(cap.card));
    // The list is cleared only once the node passes the capability check.
    formats->clear();
    // Bounded walks: a driver that never ends its list is not trusted.
    for (uint32_t i = 0; i < 64; ++i) {
        v4l2_fmtdesc d{};
        d.index = i;
        d.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
        // A failing enumeration is the normal end of the list, so it stops the walk without an
        // error; a node with no formats returns 0 with an empty list, which Choose then refuses.
        if (io.ioctl(fd, VIDIOC_ENUM_FMT, &d) < 0) break;
        CamV4l2Format f;
        f.fourcc = d.pixelformat;
        for (uint32_t j = 0; j < 256; ++j) {
            v4l2_frmsizeenum s{};
            s.index = j;
            s.pixel_format = d.pixelformat;
            if (io.ioctl(fd, VIDIOC_ENUM_FRAMESIZES, &s) < 0) break;
            // A stepwise or continuous range adds only its two ends and stops the size walk,
            // because such a range is reported at index 0 alone.
            if (s.type == V4L2_FRMSIZE_TYPE_DISCRETE) {
                f.sizes.emplace_back(static_cast<int32_t>(s.discrete.width), static_cast<int32_t>(s.discrete.height));
            } else {
                f.sizes.emplace_back(static_cast<int32_t>(s.stepwise.min_width),
                                     static_cast<int32_t>(s.stepwise.min_height));
                f.sizes.emplace_back(static_cast<int32_t>(s.stepwise.max_width),
                                     static_cast<int32_t>(s.stepwise.max_height));
                break;
            }
        }
        formats->push_back(std::move(f));
    }
    return 0;
}

// The descriptor is closed before the result is judged, so probing leaves nothing open on any
// path.
int CamV4l2Probe(const CamV4l2Io &io, const std::string &path, CamDeviceInfo *info, std::string *why) {
    const int fd = io.open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        const int err = errno;
        *why = "cannot be opened";
        return err;
    }
    std::vector<CamV4l2Format> formats;
    std::string card;
    int err = CamV4l2_ReadFormats(io, fd, &formats, &card, why);
    io.close(fd);
    if (err != 0) return err;
    const CamV4l2Choice c = CamV4l2_Choose(formats, 640, 480);
    if (!c.ok) {
        *why = c.why;
        return ENOTSUP;
    }
    // supports720p holds only when the nearest YUYV size is exactly 1280x720, not merely something
    // close to it.
    const CamV4l2Choice hd = CamV4l2_Choose(formats, 1280, 720);
    info->id = path;
    info->name = card.empty() ? path : card;
    info->synthetic = false;
    info->supports720p = hd.ok && hd.width == 1280 && hd.height == 720;
    return 0;
}

// The device is created unopened; the caller must call open before start.
std::unique_ptr<CamDevice> CamMakeV4l2Device(const CamSystemConfig &sys, const CamDeviceInfo &info) {
    return std::make_unique<V4l2Device>(sys.io, info);
}
