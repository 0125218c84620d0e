// TLS client adapter over OpenSSL 3.
//
// OpenSSL 3 locks for itself; the lock table and the id and locking callbacks
// of the older library are kept (the library asks for one lock and ignores
// the callbacks), and its start and clean-up calls have become no-ops.
// iTrd_Ssl_DeInit does not end the library (OPENSSL_cleanup) because a later
// start of the socket side uses it again.
//
// Shared state: the lock table (created and destroyed under g_tableMutex),
// the CA file path (under g_caMutex), the handshake deadline (atomic), the
// socket BIO method (made once, never freed) and one client context shared
// by the records (under g_ctxMutex; each record holds a reference). Loading
// the system trust store costs milliseconds of CPU, so it is loaded once per
// trust setting: the context is made anew when the CA file setting, or that
// file's size or modification time, changes. Records are allocated with the system
// allocator and freed by iTrd_Ssl_Free; the socket stays the caller's.
#include "itrd_ssl.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "cos_log.h"
#include "cos_thread.h"

namespace {

constexpr char kTag[4] = {'s', 's', 'l', 'm'};

std::mutex g_tableMutex;
pthread_mutex_t *g_lockTable = nullptr;  // guarded by g_tableMutex for create/destroy
int g_lockCount = 0;

std::mutex g_caMutex;
std::string g_caFile;  // guarded by g_caMutex

std::atomic<uint32_t> g_handshakeMs{ITRD_SSL_HANDSHAKE_MS};

std::mutex g_ctxMutex;
SSL_CTX *g_ctx = nullptr;  // guarded by g_ctxMutex, with the trust it was made for
std::string g_ctxTrust;

// The CA file's path, size and modification time as one text ("" for none).
std::string TrustKey(const std::string &caFile) {
    if (caFile.empty()) return "";
    struct stat st {};
    if (stat(caFile.c_str(), &st) != 0) return caFile;
    return caFile + "|" + std::to_string(st.st_size) + "|" + std::to_string(st.st_mtim.tv_sec) + "." +
           std::to_string(st.st_mtim.tv_nsec);
}

// A reference to the shared client context for that CA file (NULL when it
// cannot be made): the system store plus the file, peers verified.
SSL_CTX *SharedCtx(const std::string &caFile) {
    const std::string key = TrustKey(caFile);
    std::lock_guard<std::mutex> guard(g_ctxMutex);
    if (g_ctx == nullptr || g_ctxTrust != key) {
        SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
        bool ok = ctx != nullptr && SSL_CTX_set_default_verify_paths(ctx) == 1;
        if (ok && !caFile.empty()) ok = SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr) == 1;
        if (!ok) {
            SSL_CTX_free(ctx);
            return nullptr;
        }
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
        SSL_CTX_free(g_ctx);  // records made with the old one keep their references
        g_ctx = ctx;
        g_ctxTrust = key;
    }
    SSL_CTX_up_ref(g_ctx);
    return g_ctx;
}

// The library's socket BIO writes with write(), which raises SIGPIPE on a
// reset peer. This method is the socket BIO with its writes made through
// send(MSG_NOSIGNAL); reading, control and set-up stay the library's.
int SendNoSignal(BIO *b, const char *in, int len) {
    const int fd = static_cast<int>(BIO_get_fd(b, nullptr));
    ssize_t n;
    do {
        n = send(fd, in, static_cast<size_t>(len), MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    BIO_clear_retry_flags(b);
    if (n <= 0 && BIO_sock_should_retry(static_cast<int>(n))) BIO_set_retry_write(b);
    return static_cast<int>(n);
}
int PutsNoSignal(BIO *b, const char *str) { return SendNoSignal(b, str, static_cast<int>(strlen(str))); }

const BIO_METHOD *NoSignalSocketMethod() {
    static BIO_METHOD *const method = [] {
        const BIO_METHOD *sock = BIO_s_socket();
        BIO_METHOD *m = BIO_meth_new(BIO_TYPE_SOCKET, "socket without SIGPIPE");
        if (m == nullptr) return m;
        BIO_meth_set_write(m, &SendNoSignal);
        BIO_meth_set_puts(m, &PutsNoSignal);
        BIO_meth_set_read(m, BIO_meth_get_read(sock));
        BIO_meth_set_ctrl(m, BIO_meth_get_ctrl(sock));
        BIO_meth_set_create(m, BIO_meth_get_create(sock));
        BIO_meth_set_destroy(m, BIO_meth_get_destroy(sock));
        return m;
    }();
    return method;
}

// Attaches the socket through the method above (the socket is not closed
// with the session); 1 on success, like SSL_set_fd.
int AttachSocket(SSL *ssl, COS_SOCKET sock) {
    const BIO_METHOD *method = NoSignalSocketMethod();
    BIO *bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) return 0;
    BIO_set_fd(bio, sock, BIO_NOCLOSE);
    SSL_set_bio(ssl, bio, bio);
    return 1;
}

// The shorter of the handshake setting and the socket's own receive and
// send time-outs (where set).
uint32_t HandshakeDeadlineMs(int fd) {
    uint32_t ms = g_handshakeMs.load(std::memory_order_relaxed);
    for (int opt : {SO_RCVTIMEO, SO_SNDTIMEO}) {
        timeval tv{};
        socklen_t len = sizeof(tv);
        if (getsockopt(fd, SOL_SOCKET, opt, &tv, &len) != 0 || (tv.tv_sec == 0 && tv.tv_usec == 0)) continue;
        const uint64_t own = static_cast<uint64_t>(tv.tv_sec) * 1000u + static_cast<uint64_t>(tv.tv_usec) / 1000u;
        if (own < ms) ms = static_cast<uint32_t>(own == 0 ? 1 : own);
    }
    return ms;
}

// The handshake on a blocking socket: run non-blocking, waiting for the
// socket between steps, until it completes, fails or the deadline passes.
// The socket's blocking mode is restored. The last library result is kept.
int HandshakeWithDeadline(stru_ITRD_SSL_CONN *c, int fd, int flags, bool *timedOut) {
    const uint32_t limit = HandshakeDeadlineMs(fd);
    const uint32_t start = Cos_GetTickCount();
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    int ret;
    for (;;) {
        ERR_clear_error();
        ret = SSL_connect(c->pstSsl);
        if (ret >= 1) break;
        const int err = SSL_get_error(c->pstSsl, ret);
        if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) break;
        const uint32_t spent = Cos_GetTickCount() - start;
        if (spent >= limit) {
            *timedOut = true;
            break;
        }
        pollfd p{fd, static_cast<short>(err == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT), 0};
        if (poll(&p, 1, static_cast<int>(std::min<uint32_t>(limit - spent, INT_MAX))) < 0 && errno != EINTR) break;
    }
    fcntl(fd, F_SETFL, flags);
    if (*timedOut) COS_LOG_ERR(COS_LOGSTR, "tls handshake on socket<%d> timed out after %u ms", fd, limit);
    return ret;
}

bool Valid(const stru_ITRD_SSL_CONN *c) { return c != nullptr && memcmp(c->aucTag, kTag, sizeof(kTag)) == 0; }
bool Ready(const stru_ITRD_SSL_CONN *c) { return Valid(c) && c->pstSsl != nullptr; }

void FreeParts(stru_ITRD_SSL_CONN *c) {
    if (c->pstSsl != nullptr) SSL_free(c->pstSsl);
    if (c->pstCtx != nullptr) SSL_CTX_free(c->pstCtx);
    memset(c, 0, sizeof(*c));
    free(c);
}

bool IsIpLiteral(const char *host) {
    unsigned char buf[16];
    return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

}  // namespace

unsigned long iTrd_Ssl_ThreadId() { return static_cast<unsigned long>(syscall(SYS_gettid)); }

void iTrd_Ssl_LockCb(int iMode, int iLockNo, const char *pucFile, int iLine) {
    (void)pucFile;
    (void)iLine;
    if (g_lockTable == nullptr || iLockNo < 0 || iLockNo >= g_lockCount) return;
    if (iMode & CRYPTO_LOCK) pthread_mutex_lock(&g_lockTable[iLockNo]);
    else pthread_mutex_unlock(&g_lockTable[iLockNo]);
}

uint32_t iTrd_Ssl_LockInit() {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    if (g_lockTable != nullptr) return 1;  // already made
    const int n = CRYPTO_num_locks();
    auto *table = static_cast<pthread_mutex_t *>(malloc(sizeof(pthread_mutex_t) * static_cast<size_t>(n)));
    if (table == nullptr) return 0;
    for (int i = 0; i < n; ++i) pthread_mutex_init(&table[i], nullptr);
    g_lockTable = table;
    g_lockCount = n;
    CRYPTO_set_id_callback(iTrd_Ssl_ThreadId);
    CRYPTO_set_locking_callback(iTrd_Ssl_LockCb);
    return 1;
}

uint32_t iTrd_Ssl_LockDeInit() {
    std::lock_guard<std::mutex> guard(g_tableMutex);
    if (g_lockTable == nullptr) return 0;
    CRYPTO_set_id_callback(nullptr);
    CRYPTO_set_locking_callback(nullptr);
    for (int i = 0; i < g_lockCount; ++i) pthread_mutex_destroy(&g_lockTable[i]);
    free(g_lockTable);
    g_lockTable = nullptr;
    g_lockCount = 0;
    return 1;
}

uint32_t iTrd_Ssl_Init() {
    iTrd_Ssl_LockInit();
    SSL_library_init();
    SSL_load_error_strings();  // also the BIO strings in OpenSSL 3
    OpenSSL_add_all_algorithms();
    return 0;
}

uint32_t iTrd_Ssl_DeInit() {
    // ERR_remove_state is gone from OpenSSL 3 (thread state is freed at
    // thread exit); the other clean-up calls are no-ops kept for their place.
    ERR_free_strings();
    EVP_cleanup();
    CRYPTO_cleanup_all_ex_data();
    iTrd_Ssl_LockDeInit();
    return 0;
}

uint32_t iTrd_Ssl_SetCaFile(const char *pucPath) {
    std::lock_guard<std::mutex> guard(g_caMutex);
    g_caFile = (pucPath != nullptr) ? pucPath : "";
    return 0;
}

uint32_t iTrd_Ssl_SetHandshakeTimeOut(uint32_t uiMs) {
    g_handshakeMs.store(uiMs != 0 ? uiMs : ITRD_SSL_HANDSHAKE_MS, std::memory_order_relaxed);
    return 0;
}

uint32_t iTrd_Ssl_Create(COS_SOCKET sock, stru_ITRD_SSL_CONN **ppstOutConn) {
    if (ppstOutConn == nullptr) return 1;
    *ppstOutConn = nullptr;
    auto *c = static_cast<stru_ITRD_SSL_CONN *>(calloc(1, sizeof(stru_ITRD_SSL_CONN)));
    if (c == nullptr) return 1;
    memcpy(c->aucTag, kTag, sizeof(kTag));

    std::string caFile;
    {
        std::lock_guard<std::mutex> guard(g_caMutex);
        caFile = g_caFile;
    }
    ERR_clear_error();
    c->pstCtx = SharedCtx(caFile);
    bool ok = c->pstCtx != nullptr;
    if (ok) {
        c->pstSsl = SSL_new(c->pstCtx);
        ok = c->pstSsl != nullptr;
    }
    if (ok) {
        c->iLastRet = AttachSocket(c->pstSsl, sock);
        ok = c->iLastRet == 1;
    }
    if (!ok) {
        FreeParts(c);
        return 1;
    }
    // Partial writes report each piece taken; a retry after a failure may
    // come from another address holding the same bytes.
    SSL_set_mode(c->pstSsl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    SSL_set_connect_state(c->pstSsl);
    *ppstOutConn = c;
    return 0;
}

uint32_t iTrd_Ssl_SetHostName(stru_ITRD_SSL_CONN *pstConn, const char *pucHost) {
    if (!Ready(pstConn) || pucHost == nullptr || pucHost[0] == '\0') return 1;
    bool ok;
    if (IsIpLiteral(pucHost)) {
        ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(pstConn->pstSsl), pucHost) == 1;
    } else {
        ok = SSL_set_tlsext_host_name(pstConn->pstSsl, pucHost) == 1 && SSL_set1_host(pstConn->pstSsl, pucHost) == 1;
        if (ok) SSL_set_hostflags(pstConn->pstSsl, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
    }
    pstConn->uiHostSet = ok ? 1 : 0;
    return ok ? 0 : 1;
}

uint32_t iTrd_Ssl_SetConnectState(stru_ITRD_SSL_CONN *pstConn, uint32_t bClient) {
    if (!Ready(pstConn)) return 1;
    if (bClient != 0) SSL_set_connect_state(pstConn->pstSsl);
    else SSL_set_accept_state(pstConn->pstSsl);
    return 0;
}

uint32_t iTrd_Ssl_Connect(stru_ITRD_SSL_CONN *pstConn) {
    if (!Ready(pstConn)) return 1;
    if (pstConn->uiHostSet == 0) {
        // Nothing to check the certificate against: no handshake.
        pstConn->iLastRet = -1;
        return 1;
    }
    pstConn->uiTimedOut = 0;
    const int fd = SSL_get_fd(pstConn->pstSsl);
    const int flags = fd >= 0 ? fcntl(fd, F_GETFL) : -1;
    if (flags < 0 || (flags & O_NONBLOCK) != 0) {
        // Non-blocking: one step; the caller waits for the socket.
        ERR_clear_error();
        pstConn->iLastRet = SSL_connect(pstConn->pstSsl);
        return pstConn->iLastRet >= 1 ? 0 : 1;
    }
    bool timedOut = false;
    pstConn->iLastRet = HandshakeWithDeadline(pstConn, fd, flags, &timedOut);
    if (timedOut) {
        pstConn->uiTimedOut = 1;
        errno = ETIMEDOUT;
        return 1;
    }
    return pstConn->iLastRet >= 1 ? 0 : 1;
}

uint32_t iTrd_Ssl_Read(stru_ITRD_SSL_CONN *pstConn, void *pvBuf, int32_t iLen, int32_t *piOutCount) {
    if (!Ready(pstConn) || pvBuf == nullptr || piOutCount == nullptr || iLen < 0) return 1;
    *piOutCount = 0;
    pstConn->uiTimedOut = 0;
    ERR_clear_error();
    const int n = SSL_read(pstConn->pstSsl, pvBuf, iLen);
    pstConn->iLastRet = n;
    if (n <= 0) return 1;
    *piOutCount = n;
    return 0;
}

uint32_t iTrd_Ssl_Write(stru_ITRD_SSL_CONN *pstConn, const void *pvBuf, uint32_t uiLen, uint32_t *puiOutCount) {
    if (!Ready(pstConn) || pvBuf == nullptr || puiOutCount == nullptr) return 1;
    *puiOutCount = 0;
    pstConn->uiTimedOut = 0;
    if (uiLen == 0) return 1;
    const auto *p = static_cast<const unsigned char *>(pvBuf);
    uint32_t taken = 0;
    while (taken < uiLen) {
        const uint32_t piece = std::min(uiLen - taken, ITRD_SSL_WRITE_PIECE);
        ERR_clear_error();
        const int n = SSL_write(pstConn->pstSsl, p + taken, static_cast<int>(piece));
        pstConn->iLastRet = n;
        if (n <= 0) {
            *puiOutCount = taken;
            return 1;
        }
        taken += static_cast<uint32_t>(n);
    }
    *puiOutCount = taken;
    return 0;
}

uint32_t iTrd_Ssl_Shutdown(stru_ITRD_SSL_CONN *pstConn) {
    if (!Ready(pstConn)) return 1;
    ERR_clear_error();
    SSL_shutdown(pstConn->pstSsl);
    return 0;
}

uint32_t iTrd_Ssl_Free(stru_ITRD_SSL_CONN *pstConn) {
    if (!Valid(pstConn)) return 1;
    if (pstConn->pstSsl != nullptr) {
        ERR_clear_error();
        SSL_shutdown(pstConn->pstSsl);
    }
    FreeParts(pstConn);
    ERR_clear_error();
    return 0;
}

uint32_t iTrd_Ssl_GetLastErr(stru_ITRD_SSL_CONN *pstConn) {
    if (!Ready(pstConn)) return 1;
    if (pstConn->uiTimedOut != 0) return ITRD_SSL_ERR_SYSCALL;
    const int err = SSL_get_error(pstConn->pstSsl, pstConn->iLastRet);
    return err == SSL_ERROR_NONE ? 0 : static_cast<uint32_t>(err) + ITRD_SSL_ERR_BASE;
}
