// A TLS server thread in the test program: accepts one connection on
// 127.0.0.1 with the given certificate and key, and reads everything the
// client sends (kept or only counted). Reading can be paused to fill the
// client's send path. The destructor stops and joins the thread.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace inet_test {

class TlsSinkServer {
public:
    TlsSinkServer(const std::string &cert, const std::string &key, bool keepData) : keep_(keepData) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (ctx_ == nullptr || SSL_CTX_use_certificate_chain_file(ctx_, cert.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1)
            return;
        listen_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (bind(listen_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(listen_, 1) != 0) return;
        socklen_t len = sizeof(a);
        getsockname(listen_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    ~TlsSinkServer() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        if (listen_ >= 0) close(listen_);
        if (ctx_) SSL_CTX_free(ctx_);
    }
    TlsSinkServer(const TlsSinkServer &) = delete;
    TlsSinkServer &operator=(const TlsSinkServer &) = delete;

    uint16_t port() const { return port_; }
    void SetPaused(bool p) { paused_ = p; }
    uint64_t Count() const { return count_.load(); }
    bool Done() const { return done_.load(); }
    std::string Data() {
        std::lock_guard<std::mutex> lock(mu_);
        return data_;
    }
    // Waits until n bytes have arrived (ms at most).
    bool WaitCount(uint64_t n, int ms) {
        for (int i = 0; i < ms && count_.load() < n; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return count_.load() >= n;
    }

private:
    // Waits for the descriptor to become readable while not stopped.
    bool WaitReadable(int fd) {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 20) > 0) return true;
        }
        return false;
    }

    void Run() {
        if (!WaitReadable(listen_)) return;
        const int fd = accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) return;
        SSL *ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            // On the heap: a 64 KiB thread_local would be part of every
            // thread's static TLS, more than the SDK's 64 KiB stacks hold.
            std::vector<char> buf(1 << 16);
            while (!stop_) {
                if (paused_) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                    continue;
                }
                if (SSL_pending(ssl) == 0 && !WaitReadable(fd)) break;
                const int n = SSL_read(ssl, buf.data(), static_cast<int>(buf.size()));
                if (n <= 0) break;
                if (keep_) {
                    std::lock_guard<std::mutex> lock(mu_);
                    data_.append(buf.data(), static_cast<size_t>(n));
                }
                count_ += static_cast<uint64_t>(n);
            }
        }
        done_ = true;
        SSL_free(ssl);
        close(fd);
        ERR_clear_error();
    }

    bool keep_;
    SSL_CTX *ctx_ = nullptr;
    int listen_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> paused_{false};
    std::atomic<bool> done_{false};
    std::atomic<uint64_t> count_{0};
    std::mutex mu_;
    std::string data_;
};

}  // namespace inet_test
