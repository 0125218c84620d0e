// The two ends of a live stream over a loopback TCP pair, as the send and
// receive threads run them, for the two-thread test and the benchmark.
#pragma once

#include <poll.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <vector>

#include "tras_media_live.h"
#include "tras_stream_pkt.h"
#include "tras_tcp_pair.h"

// Send thread: writes video frames 0..frames-1 (and their audio) into the
// caches, each followed by send passes until nothing is left to start; a
// blocked socket (fd) is waited on. beforeWrite(v) runs before each write.
// Returns the longest time, in seconds, the passes stayed blocked.
inline double TrasSendLiveFramesTo(TrasLiveSource &src, stru_TRAS_LIVE_TX *live, PFUN_TRAS_MEDIA_WRITE write,
                                   void *ctx, int fd, size_t frames,
                                   const std::function<void(size_t)> &beforeWrite = nullptr) {
    using Clock = std::chrono::steady_clock;
    double longest = 0;
    for (size_t v = 0; v < frames; ++v) {
        if (beforeWrite) beforeWrite(v);
        src.Write(v);
        Clock::time_point since{};
        for (;;) {
            const int32_t r = TrasStream_LiveSendPass(live, write, ctx);
            if (live->ucBlocked) {
                if (since == Clock::time_point{}) since = Clock::now();
                pollfd pfd{fd, POLLOUT, 0};
                ::poll(&pfd, 1, 10);
                continue;
            }
            if (since != Clock::time_point{}) {
                longest = std::max(longest, std::chrono::duration<double>(Clock::now() - since).count());
                since = {};
            }
            if (r == 0 && TrasStream_LiveSendFinished(live)) break;
        }
    }
    return longest;
}

// The same over a TCP pair, ending the stream with a shutdown of the writer.
inline void TrasSendLiveFrames(TrasLiveSource &src, stru_TRAS_LIVE_TX *live, TrasTcpPair &pair, size_t frames,
                               const std::function<void(size_t)> &beforeWrite = nullptr) {
    TrasSendLiveFramesTo(src, live, &TrasTcpPair::Write, &pair, pair.writer(), frames, beforeWrite);
    ::shutdown(pair.writer(), SHUT_WR);
}

// Receive thread: reads the stream until the peer's shutdown, hands each
// whole message to the receiver and readOut() after each read (and while a
// full play cache holds a message). Returns the bytes read.
inline uint64_t TrasReceiveLive(int fd, stru_TRAS_MEDIA_RX *rx, const std::function<void()> &readOut) {
    std::vector<uint8_t> buf(1 << 18);
    size_t have = 0;
    uint64_t total = 0;
    for (;;) {
        const ssize_t n = ::recv(fd, buf.data() + have, buf.size() - have, 0);
        if (n <= 0) return total;
        have += static_cast<size_t>(n);
        total += static_cast<uint64_t>(n);
        size_t off = 0;
        while (have - off >= 4) {
            const size_t len = (static_cast<size_t>(buf[off + 2]) << 8) | buf[off + 3];
            if (len < TRAS_MEDIA_END_LEN || off + len > have) break;
            while (TrasStream_ParseMedia(rx, buf.data() + off + TRAS_MEDIA_BODY_OFF,
                                         static_cast<uint32_t>(len - TRAS_MEDIA_BODY_OFF - 1)) == 1) {
                readOut();
            }
            off += len;
        }
        readOut();
        std::memmove(buf.data(), buf.data() + off, have - off);
        have -= off;
    }
}
