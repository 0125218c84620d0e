// A connected TCP pair on 127.0.0.1 for the media send tests and benchmark:
// the writer end non-blocking (a full socket answers "would block"), the
// reader end blocking or not as asked, optional small socket buffers so that
// writes come out short. Test code: plain socket calls, loopback only.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

class TrasTcpPair {
public:
    explicit TrasTcpPair(int bufBytes = 0, bool readerBlocking = false) {
        const int lst = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t al = sizeof(a);
        if (lst < 0 || ::bind(lst, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || ::listen(lst, 1) != 0 ||
            ::getsockname(lst, reinterpret_cast<sockaddr *>(&a), &al) != 0) {
            if (lst >= 0) ::close(lst);
            return;
        }
        wr_ = ::socket(AF_INET, SOCK_STREAM, 0);
        if (bufBytes > 0) ::setsockopt(wr_, SOL_SOCKET, SO_SNDBUF, &bufBytes, sizeof(bufBytes));
        if (::connect(wr_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0) rd_ = ::accept(lst, nullptr, nullptr);
        ::close(lst);
        if (rd_ < 0) return;
        if (bufBytes > 0) ::setsockopt(rd_, SOL_SOCKET, SO_RCVBUF, &bufBytes, sizeof(bufBytes));
        const int one = 1;
        ::setsockopt(wr_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
        ::fcntl(wr_, F_SETFL, ::fcntl(wr_, F_GETFL) | O_NONBLOCK);
        if (!readerBlocking) ::fcntl(rd_, F_SETFL, ::fcntl(rd_, F_GETFL) | O_NONBLOCK);
    }
    ~TrasTcpPair() {
        if (wr_ >= 0) ::close(wr_);
        if (rd_ >= 0) ::close(rd_);
    }
    TrasTcpPair(const TrasTcpPair &) = delete;
    TrasTcpPair &operator=(const TrasTcpPair &) = delete;

    bool ok() const { return wr_ >= 0 && rd_ >= 0; }
    int writer() const { return wr_; }
    int reader() const { return rd_; }

    // The media write contract: bytes written, 0 would block, -1 failed.
    static int32_t Write(void *ctx, const uint8_t *data, uint32_t len) {
        const ssize_t n = ::send(static_cast<TrasTcpPair *>(ctx)->wr_, data, len, MSG_NOSIGNAL);
        if (n >= 0) return static_cast<int32_t>(n);
        return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -1;
    }
    // Whatever the reader end holds now, appended.
    size_t Drain(std::vector<uint8_t> *out) {
        uint8_t buf[65536];
        size_t total = 0;
        for (;;) {
            const ssize_t n = ::recv(rd_, buf, sizeof(buf), MSG_DONTWAIT);
            if (n <= 0) return total;
            out->insert(out->end(), buf, buf + n);
            total += static_cast<size_t>(n);
        }
    }

private:
    int wr_ = -1;
    int rd_ = -1;
};

// Whole tunnel messages off the front of a byte stream, by their length
// field; what is left is an incomplete message.
inline std::vector<std::vector<uint8_t>> TrasTakeMessages(std::vector<uint8_t> *stream) {
    std::vector<std::vector<uint8_t>> msgs;
    size_t i = 0;
    while (i + 4 <= stream->size()) {
        const size_t n = (static_cast<size_t>((*stream)[i + 2]) << 8) | (*stream)[i + 3];
        if (n < 4 || i + n > stream->size()) break;
        msgs.emplace_back(stream->begin() + static_cast<long>(i), stream->begin() + static_cast<long>(i + n));
        i += n;
    }
    stream->erase(stream->begin(), stream->begin() + static_cast<long>(i));
    return msgs;
}
