// A table of V4L2 device answers behind the camera's io seam: each node
// path answers open, the capability and format queries, the format it sets
// (possibly larger than asked), and streams frames whose bytes tell their
// position (luma = (x + y) & 0xff, Cb = frame number, Cr = row & 0xff).
// One kernel at a time; the frame pace of the fake node is its own.
#pragma once

#include <errno.h>
#include <linux/videodev2.h>
#include <sys/mman.h>

#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cam_v4l2_io.h"

// Stands in for the kernel's video device side: FakeNode entries describe how each path behaves,
// and FakeKernel owns them and hands out a CamV4l2Io of static callbacks. Those callbacks reach
// the instance through Current(), so they work only while a kernel lives. Open binds a fresh
// descriptor to its node, which supplies the open errors, capabilities, formats and S_FMT answer.
// The negotiated size, buffer queue, mapped blocks and frame counter are shared by all
// descriptors. S_FMT must come before QUERYBUF and Mmap, because buffer lengths follow the last
// size set. mu_ guards every callback except Poll and Munmap.
struct FakeNode {
    int openError = 0;      // errno of open, 0 opens
    bool capture = true;    // V4L2_CAP_VIDEO_CAPTURE | STREAMING
    // ENUM_FMT answers these in index order; ENUM_FRAMESIZES serves the sizes of the first entry
    // whose fourcc matches, each pair read as width then height.
    std::vector<CamV4l2Format> formats;
    int32_t answerW = 0, answerH = 0;  // S_FMT answer; 0: what was asked
    // Example: openError = EBUSY with openErrorTimes = 2 fails the first two opens and lets the
    // third succeed; at 0 the error stays set but is ignored.
    int openErrorTimes = -1;           // opens openError refuses; -1: all
};

class FakeKernel {
public:
    // Constructing another kernel replaces this one in Current(), and either destructor clears the
    // slot.
    explicit FakeKernel(std::map<std::string, FakeNode> nodes) : nodes_(std::move(nodes)) { Current() = this; }
    ~FakeKernel() {
        // Mapped blocks are released only here or when the same offset is mapped again, since
        // Munmap does nothing.
        for (auto &b : bufs_) free(b);
        Current() = nullptr;
    }
    FakeKernel(const FakeKernel &) = delete;
    FakeKernel &operator=(const FakeKernel &) = delete;

    static CamV4l2Io Io() { return {Open, Close, Ioctl, Mmap, Munmap, Poll}; }

    void setOpenError(const std::string &path, int err) {
        std::lock_guard<std::mutex> g(mu_);
        // at() throws std::out_of_range for a path not in the table.
        nodes_.at(path).openError = err;
    }
    int opens(const std::string &path) {
        std::lock_guard<std::mutex> g(mu_);
        // Counts every attempt, failed ones and unknown paths included; a path never tried reads
        // 0.
        return opens_[path];
    }
    int openFds() {
        std::lock_guard<std::mutex> g(mu_);
        return static_cast<int>(fds_.size());
    }

private:
    static FakeKernel *&Current() {
        static FakeKernel *k = nullptr;
        return k;
    }
    // Flags are ignored; descriptors start at 100, are never reused, and each points at its node
    // so later ioctls answer for that path.
    static int Open(const char *path, int) {
        FakeKernel *k = Current();
        std::lock_guard<std::mutex> g(k->mu_);
        ++k->opens_[path];
        auto it = k->nodes_.find(path);
        if (it == k->nodes_.end()) return errno = ENOENT, -1;
        if (it->second.openError != 0 && it->second.openErrorTimes != 0) {
            if (it->second.openErrorTimes > 0) --it->second.openErrorTimes;
            return errno = it->second.openError, -1;
        }
        const int fd = k->nextFd_++;
        k->fds_[fd] = &it->second;
        return fd;
    }
    static int Close(int fd) {
        FakeKernel *k = Current();
        std::lock_guard<std::mutex> g(k->mu_);
        k->fds_.erase(fd);
        return 0;
    }
    static int Ioctl(int fd, unsigned long req, void *arg) {
        FakeKernel *k = Current();
        std::lock_guard<std::mutex> g(k->mu_);
        auto it = k->fds_.find(fd);
        if (it == k->fds_.end()) return errno = EBADF, -1;
        FakeNode &n = *it->second;
        switch (req) {
        case VIDIOC_QUERYCAP: {
            auto *c = static_cast<v4l2_capability *>(arg);
            memset(c, 0, sizeof(*c));
            strcpy(reinterpret_cast<char *>(c->card), "Fake Cam");
            // With capture false only video output is reported, so a check for capture and
            // streaming rejects the node.
            c->capabilities = n.capture ? (V4L2_CAP_VIDEO_CAPTURE | V4L2_CAP_STREAMING) : V4L2_CAP_VIDEO_OUTPUT;
            return 0;
        }
        case VIDIOC_ENUM_FMT: {
            auto *d = static_cast<v4l2_fmtdesc *>(arg);
            if (d->index >= n.formats.size()) return errno = EINVAL, -1;
            d->pixelformat = n.formats[d->index].fourcc;
            return 0;
        }
        case VIDIOC_ENUM_FRAMESIZES: {
            auto *s = static_cast<v4l2_frmsizeenum *>(arg);
            for (const auto &f : n.formats) {
                if (f.fourcc != s->pixel_format) continue;
                if (s->index >= f.sizes.size()) return errno = EINVAL, -1;
                s->type = V4L2_FRMSIZE_TYPE_DISCRETE;
                s->discrete.width = static_cast<uint32_t>(f.sizes[s->index].first);
                s->discrete.height = static_cast<uint32_t>(f.sizes[s->index].second);
                return 0;
            }
            return errno = EINVAL, -1;
        }
        case VIDIOC_S_FMT: {
            auto *f = static_cast<v4l2_format *>(arg);
            // Only a non-zero answerW overrides the request, together with answerH; e.g. answering
            // 640x480 to a 1920x1080 request sets 640x480 with bytesperline 1280.
            if (n.answerW != 0) {
                f->fmt.pix.width = static_cast<uint32_t>(n.answerW);
                f->fmt.pix.height = static_cast<uint32_t>(n.answerH);
            }
            f->fmt.pix.bytesperline = f->fmt.pix.width * 2;
            // The size is kept for the whole kernel, not per descriptor, and sizes every later
            // buffer and frame.
            k->w_ = static_cast<int32_t>(f->fmt.pix.width);
            k->h_ = static_cast<int32_t>(f->fmt.pix.height);
            return 0;
        }
        case VIDIOC_S_PARM:
            return 0;
        case VIDIOC_REQBUFS: {
            auto *r = static_cast<v4l2_requestbuffers *>(arg);
            k->queued_.clear();
            if (r->count == 0) return 0;
            // Any non-zero request gets three buffers; a count of 0 only empties the queue.
            r->count = 3;
            return 0;
        }
        case VIDIOC_QUERYBUF: {
            auto *b = static_cast<v4l2_buffer *>(arg);
            b->length = static_cast<uint32_t>(k->w_ * 2 * k->h_);
            // The offset is the buffer index, which Mmap then uses as the slot in bufs_.
            b->m.offset = b->index;
            return 0;
        }
        case VIDIOC_QBUF:
            k->queued_.push_back(static_cast<v4l2_buffer *>(arg)->index);
            return 0;
        case VIDIOC_DQBUF: {
            // Dequeuing with nothing queued fails with EAGAIN.
            if (k->queued_.empty()) return errno = EAGAIN, -1;
            auto *b = static_cast<v4l2_buffer *>(arg);
            b->index = k->queued_.front();
            k->queued_.erase(k->queued_.begin());
            b->bytesused = static_cast<uint32_t>(k->w_ * 2 * k->h_);
            uint8_t *p = k->bufs_.at(b->index);
            for (int32_t y = 0; y < k->h_; ++y)
                for (int32_t x = 0; x < k->w_; ++x) {
                    // Two bytes per pixel: byte 0 is (x + y) truncated, byte 1 the frame count on
                    // even x and the row on odd x; in frame 5, pixel (3, 2) gets 5 and 2, pixel
                    // (4, 2) gets 6 and 5.
                    uint8_t *px = p + (static_cast<size_t>(y) * k->w_ + x) * 2;
                    px[0] = static_cast<uint8_t>(x + y);
                    px[1] = (x & 1) == 0 ? static_cast<uint8_t>(k->frames_) : static_cast<uint8_t>(y);
                }
            ++k->frames_;
            return 0;
        }
        case VIDIOC_STREAMON:
        case VIDIOC_STREAMOFF:
            return 0;
        default:
            return errno = ENOTTY, -1;
        }
    }
    static void *Mmap(void *, size_t len, int, int, int, off_t off) {
        FakeKernel *k = Current();
        std::lock_guard<std::mutex> g(k->mu_);
        // off is the buffer index; the vector grows to hold it, and remapping an index frees its
        // old block first.
        if (k->bufs_.size() <= static_cast<size_t>(off)) k->bufs_.resize(off + 1, nullptr);
        free(k->bufs_[off]);
        k->bufs_[off] = static_cast<uint8_t *>(calloc(1, len));
        return k->bufs_[off];
    }
    static int Munmap(void *, size_t) { return 0; }
    // The fake camera's frame pace.
    static int Poll(struct pollfd *p, nfds_t, int) {
        // Each poll waits 20 ms and reports readable, so capture runs at most about 50 frames a
        // second.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        p->revents = POLLIN;
        return 1;
    }

    std::mutex mu_;
    std::map<std::string, FakeNode> nodes_;
    std::map<std::string, int> opens_;
    std::map<int, FakeNode *> fds_;
    int nextFd_ = 100;
    int32_t w_ = 0, h_ = 0;
    std::vector<unsigned> queued_;
    std::vector<uint8_t *> bufs_;
    uint32_t frames_ = 0;
};
