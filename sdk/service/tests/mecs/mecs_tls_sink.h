// A loopback TLS upload sink for the upload benchmarks: accepts TLS
// connections one after another; on each, PUT heads are answered "100
// Continue", their bodies counted, then "201". The certificate and key are
// certDir's "server.pem" and "server.key".
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "cos_run_tool.h"
#include "mecs_fake_net.h"

// Serves TLS on the loopback address from one thread, one connection at a time. count_ totals the
// body bytes of every connection.
class MecsTlsSink {
public:
    // Binding with port 0 lets the kernel pick a free port, and getsockname reads it back. The
    // thread starts last, after the socket is listening and port_ is set.
    explicit MecsTlsSink(const std::string &certDir) {
        ctx_ = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate_file(ctx_, (certDir + "/server.pem").c_str(), SSL_FILETYPE_PEM);
        SSL_CTX_use_PrivateKey_file(ctx_, (certDir + "/server.key").c_str(), SSL_FILETYPE_PEM);
        fd_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof(a);
        bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a));
        listen(fd_, 8);
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len);
        port_ = ntohs(a.sin_port);
        thread_ = std::thread([this] { Run(); });
    }
    // shutdown and close make the blocked accept fail, so Run returns. The thread is joined before
    // the SSL context is freed, because Run and Serve use ctx_.
    ~MecsTlsSink() {
        stop_ = true;
        shutdown(fd_, SHUT_RDWR);
        close(fd_);
        thread_.join();
        SSL_CTX_free(ctx_);
    }
    uint16_t port() const { return port_; }
    uint64_t Count() const { return count_.load(); }

private:
    void Run() {
        while (!stop_) {
            const int c = accept(fd_, nullptr, nullptr);
            // accept fails once the destructor has shut the socket, and that ends the loop.
            if (c < 0) return;
            SSL *ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_accept(ssl) == 1) Serve(ssl);
            SSL_free(ssl);
            close(c);
        }
    }
    // Reads the head one byte at a time, so no body byte is swallowed into it. It answers "100
    // Continue" to every head, reads and counts exactly Content-Length bytes in reads of up to 64
    // KiB, answers "201", and loops for the next request on the same connection. A failed read or
    // a closed connection ends the connection.
    void Serve(SSL *ssl) {
        // The buffer is static, so it is shared, but only the single server thread calls Serve.
        static char buf[1 << 16];
        for (;;) {
            std::string head;
            while (head.find("\r\n\r\n") == std::string::npos) {
                const int n = SSL_read(ssl, buf, 1);
                if (n <= 0) return;
                head.append(buf, n);
            }
            const size_t p = head.find("Content-Length:");
            // For "Content-Length: 1048576", p + 15 points at " 1048576", and stoull skips the
            // space to give 1048576. With no header, the body length is 0. The match is
            // case-sensitive.
            uint64_t left = p == std::string::npos ? 0 : std::stoull(head.substr(p + 15));
            const char cont[] = "HTTP/1.1 100 Continue\r\n\r\n";
            // sizeof − 1 leaves out the string's terminating NUL.
            SSL_write(ssl, cont, sizeof(cont) - 1);
            while (left > 0) {
                const int n = SSL_read(ssl, buf, static_cast<int>(std::min<uint64_t>(left, sizeof(buf))));
                if (n <= 0) return;
                left -= static_cast<uint64_t>(n);
                count_ += static_cast<uint64_t>(n);
            }
            const char done[] = "HTTP/1.1 201 Created\r\nContent-Length: 0\r\n\r\n";
            SSL_write(ssl, done, sizeof(done) - 1);
        }
    }
    SSL_CTX *ctx_ = nullptr;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::atomic<uint64_t> count_{0};
};

// A test CA and the sink's certificate for 127.0.0.1 in dir ("ca.pem",
// "server.pem", "server.key"); false when openssl could not make them.
inline bool MecsTlsSinkMakeCerts(const std::string &d) {
    return CosRunTool("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=BenchCA -keyout " + d +
                      "/ca.key -out " + d + "/ca.pem -addext basicConstraints=critical,CA:TRUE 2>/dev/null")
                   .status == 0 &&
           CosRunTool("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 -keyout " + d + "/server.key -out " + d +
                      "/server.csr 2>/dev/null")
                   .status == 0 &&
           CosRunTool("printf 'subjectAltName=IP:127.0.0.1\\n' > " + d + "/ext && openssl x509 -req -in " + d +
                      "/server.csr -CA " + d + "/ca.pem -CAkey " + d + "/ca.key -CAcreateserial -days 2 -extfile " + d +
                      "/ext -out " + d + "/server.pem 2>/dev/null")
                   .status == 0;
}

// The cloud API stand-in answers the client's upload-URI prefetch with
// three fresh URIs on the sink; other posts get the stand-in's default.
inline void MecsTlsSinkAnswerUris(const MecsTlsSink &sink) {
    // The counter is static, so fids stay unique across calls in the process: f1, f2, and so on.
    static std::atomic<int> fid{0};
    const std::string base = "https://127.0.0.1:" + std::to_string(sink.port());
    mecs_fake::SetResponder([base](const MecsFakePost &p, std::string *rsp, uint8_t *err) {
        if (p.url.find("/uri") == std::string::npos) return mecs_fake::DefaultReply(p, rsp, err);
        std::string urls;
        for (int i = 0; i < 3; ++i) {
            const std::string f = "f" + std::to_string(++fid);
            urls += (i ? "," : "") + std::string("{\"fid\":\"") + f + "\",\"uri\":\"" + base + "/b/" + f + "\"}";
        }
        *rsp = "{\"status\":0,\"expire\":3600,\"store_type\":1,\"urls\":[" + urls + "]}";
        return true;
    });
}
