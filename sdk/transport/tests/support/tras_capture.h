// tcpdump on loopback for one TCP port, written to a pcap file until
// stopped; the tests decode it with the test services' Python decoders.
// Unavailable (no tool, no permission): Started() or Stop() is false, and
// the test skips its capture check.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

class TrasCapture {
public:
    TrasCapture(const std::string &file, uint16_t port) : file_(file) {
        int err[2];
        if (access("/usr/bin/tcpdump", X_OK) != 0 || !OpenMarker() || pipe2(err, O_CLOEXEC) != 0) return;
        // Each packet reaches the file as it comes (no kernel buffer
        // timeout); the UDP port is the end marker's (see Stop).
        const std::string filter =
            "tcp port " + std::to_string(port) + " or udp dst port " + std::to_string(markerPort_);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(err[1], 2);
            execl("/usr/bin/tcpdump", "tcpdump", "-i", "lo", "--immediate-mode", "-U", "-w", file.c_str(),
                  filter.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(err[1]);
        // A busy machine may take seconds to start tcpdump. The pipe stays
        // open until it ends: it writes its line in pieces and its count at
        // the end, and a closed pipe would kill it.
        err_ = err[0];
        std::string text;
        char c;
        using Clock = std::chrono::steady_clock;
        const auto until = Clock::now() + std::chrono::seconds(60);
        while (pid_ > 0 && text.find("listening on") == std::string::npos) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
            pollfd p{err_, POLLIN, 0};
            if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0 || read(err_, &c, 1) != 1) break;
            text += c;
        }
        started_ = text.find("listening on") != std::string::npos;
    }
    ~TrasCapture() {
        Stop();
        if (marker_ >= 0) close(marker_);
        if (err_ >= 0) close(err_);
    }
    TrasCapture(const TrasCapture &) = delete;
    TrasCapture &operator=(const TrasCapture &) = delete;

    bool Started() const { return started_; }
    // Sends a datagram to the marker port and waits until the file holds it:
    // every packet captured before it is then in the file too. False when
    // the capture did not start or never saw the marker (tcpdump gone).
    bool Stop() {
        if (pid_ <= 0) return seen_;
        bool gone = false;
        if (started_) {
            sockaddr_in to{};
            to.sin_family = AF_INET;
            to.sin_port = htons(markerPort_);
            to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (!(seen_ = FileHasMarker()) && !(gone = waitpid(pid_, nullptr, WNOHANG) == pid_) &&
                   std::chrono::steady_clock::now() < until) {
                sendto(marker_, "end", 3, 0, reinterpret_cast<const sockaddr *>(&to), sizeof(to));
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (!gone) {
            kill(pid_, SIGINT);
            for (int i = 0; i < 500 && !(gone = waitpid(pid_, nullptr, WNOHANG) == pid_); ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (!gone) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
        pid_ = -1;
        return seen_;
    }

private:
    bool OpenMarker() {
        marker_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        if (marker_ < 0 || bind(marker_, reinterpret_cast<const sockaddr *>(&a), sizeof(a)) != 0 ||
            getsockname(marker_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
            return false;
        markerPort_ = ntohs(a.sin_port);
        return true;
    }
    // Whether the pcap file holds a UDP datagram to the marker port.
    bool FileHasMarker() const {
        std::ifstream in(file_, std::ios::binary);
        const std::string d((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (d.size() < 24) return false;
        auto u8 = [&](size_t at) { return static_cast<uint8_t>(d[at]); };
        const bool little = u8(0) == 0xD4 || u8(0) == 0x4D;
        auto u32 = [&](size_t at) {
            return little ? uint32_t(u8(at)) | uint32_t(u8(at + 1)) << 8 | uint32_t(u8(at + 2)) << 16 |
                                uint32_t(u8(at + 3)) << 24
                          : uint32_t(u8(at)) << 24 | uint32_t(u8(at + 1)) << 16 | uint32_t(u8(at + 2)) << 8 |
                                uint32_t(u8(at + 3));
        };
        const uint32_t link = u32(20);
        const size_t skip = link == 1 ? 14 : link == 113 ? 16 : link == 276 ? 20 : link == 0 ? 4 : 0;
        for (size_t off = 24; off + 16 <= d.size();) {
            const size_t incl = u32(off + 8);
            const size_t ip = off + 16 + skip;
            off += 16 + incl;
            if (off > d.size() || incl < skip + 20 || u8(ip) >> 4 != 4 || u8(ip + 9) != 17) continue;
            const size_t udp = ip + (u8(ip) & 15) * 4;
            if (udp + 4 <= off && (u8(udp + 2) << 8 | u8(udp + 3)) == markerPort_) return true;
        }
        return false;
    }

    std::string file_;
    int marker_ = -1;
    int err_ = -1;
    uint16_t markerPort_ = 0;
    pid_t pid_ = -1;
    bool started_ = false;
    bool seen_ = false;
};
