// TLS client adapter: the only user of the OpenSSL library.
//
// A connection record wraps one client session over a socket that the caller
// has connected; the record does not own the socket (the caller closes it
// after iTrd_Ssl_Free). A record is used by one thread at a time. Every
// connection verifies the server's chain against the system store plus the
// process-wide CA file (iTrd_Ssl_SetCaFile) and checks the host name given to
// iTrd_Ssl_SetHostName, which is also sent as SNI; a handshake without a host
// name fails.
//
// Faults: the session sends through a socket BIO of its own that writes
// with MSG_NOSIGNAL, so a reset peer gives an error and never SIGPIPE,
// whether or not the socket side's start ignored the signal. A handshake on
// a blocking socket runs against a deadline (iTrd_Ssl_SetHandshakeTimeOut,
// or the socket's own shorter receive or send time-out); when it passes,
// iTrd_Ssl_Connect gives 1 with one log line, iTrd_Ssl_GetLastErr gives 261
// (SSL_ERROR_SYSCALL + 256) and the socket layer's last error ETIMEDOUT.
// Reads and writes on a blocking socket end at the socket's time-outs
// (then 258 or 259). Nothing else logs.
//
// Results: 0 success, 1 failure (also for NULL or a record without the tag).
// Error codes of iTrd_Ssl_GetLastErr are SSL_get_error codes plus 256; 258
// (want read) after a failed read on a non-blocking socket means "no data yet".
#pragma once

#include <cstdint>

#include "cos_inet.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

constexpr uint32_t ITRD_SSL_WRITE_PIECE = 16000;  // bytes per SSL_write, below one 16 KiB record
constexpr uint32_t ITRD_SSL_ERR_BASE = 256;
constexpr uint32_t ITRD_SSL_ERR_WANT_READ = ITRD_SSL_ERR_BASE + 2;
constexpr uint32_t ITRD_SSL_ERR_SYSCALL = ITRD_SSL_ERR_BASE + 5;  // also a handshake past its deadline
constexpr uint32_t ITRD_SSL_HANDSHAKE_MS = 30000;  // default handshake deadline: a silent server cannot hang a thread

struct stru_ITRD_SSL_CONN {
    char aucTag[4];       // "sslm"; cleared when freed
    SSL_CTX *pstCtx;      // one context per connection
    SSL *pstSsl;          // session over the caller's socket
    int32_t iLastRet;     // return of the last library call, input of GetLastErr
    uint32_t uiHostSet;   // iTrd_Ssl_SetHostName succeeded
    uint32_t uiTimedOut;  // the last handshake ran past its deadline
};

// Library start and clean-up (with the OS layer's socket side).
uint32_t iTrd_Ssl_LockInit();
void iTrd_Ssl_LockCb(int iMode, int iLockNo, const char *pucFile, int iLine);
unsigned long iTrd_Ssl_ThreadId();
uint32_t iTrd_Ssl_LockDeInit();
uint32_t iTrd_Ssl_Init();
uint32_t iTrd_Ssl_DeInit();

// Extra trust anchors beside the system store, for every later connection:
// a PEM file path (copied); NULL or "" removes it.
uint32_t iTrd_Ssl_SetCaFile(const char *pucPath);
// Deadline of a handshake on a blocking socket, in ms, for every later
// iTrd_Ssl_Connect (0 restores the default ITRD_SSL_HANDSHAKE_MS).
uint32_t iTrd_Ssl_SetHandshakeTimeOut(uint32_t uiMs);

uint32_t iTrd_Ssl_Create(COS_SOCKET sock, stru_ITRD_SSL_CONN **ppstOutConn);
// The server's name: sent as SNI and checked against the certificate (an IP
// literal is checked against the certificate's IP addresses, without SNI).
// Between iTrd_Ssl_Create and iTrd_Ssl_Connect.
uint32_t iTrd_Ssl_SetHostName(stru_ITRD_SSL_CONN *pstConn, const char *pucHost);
uint32_t iTrd_Ssl_SetConnectState(stru_ITRD_SSL_CONN *pstConn, uint32_t bClient);
uint32_t iTrd_Ssl_Connect(stru_ITRD_SSL_CONN *pstConn);
uint32_t iTrd_Ssl_Read(stru_ITRD_SSL_CONN *pstConn, void *pvBuf, int32_t iLen, int32_t *piOutCount);
// On failure the out count holds the bytes already taken, so a caller that
// retries continues from there.
uint32_t iTrd_Ssl_Write(stru_ITRD_SSL_CONN *pstConn, const void *pvBuf, uint32_t uiLen, uint32_t *puiOutCount);
uint32_t iTrd_Ssl_Shutdown(stru_ITRD_SSL_CONN *pstConn);
uint32_t iTrd_Ssl_Free(stru_ITRD_SSL_CONN *pstConn);
uint32_t iTrd_Ssl_GetLastErr(stru_ITRD_SSL_CONN *pstConn);
