#pragma once
// Channel TLS: the per-connection TLS handle of a channel, its certificate
// verification with the server identity check, the non-blocking handshake
// over a transport BIO (bio_transport.h), and reads and writes mapped to
// engine error codes (errcode.h) and numbered messages.
//
// Policy: TLS 1.2 at least and OpenSSL's default security level for the
// strong mode; the "none" and "unsigned" modes allow the suites without
// encryption (never the anonymous ones) at security level 0, capped at TLS 1.2.
// Host names are matched by OpenSSL's standard rules (X509_check_host).

#include <openssl/types.h>
#include <stdint.h>

#include "engine/runtime/session_sinks.h"

// Messages (severity 0, through the message sink of the verify context's sinks).
enum {
  CHANNEL_SSL_MSG_READ_FAILED = 41001,        // "type='%s' server='%s' err='%s'"
  CHANNEL_SSL_MSG_WRITE_FAILED = 41003,       // "type='%s' server='%s' err='%s'"
  CHANNEL_SSL_MSG_HANDSHAKE_ERROR = 41004,    // "server='%s' err='%s'": TLS protocol error
  CHANNEL_SSL_MSG_HANDSHAKE_EOF = 41005,      // "server='%s'": transport end of file
  CHANNEL_SSL_MSG_HANDSHAKE_IO = 41006,       // "server='%s' err='%s'": transport error
  CHANNEL_SSL_MSG_HANDSHAKE_WAIT = 41007,     // "server='%s' err='%s'": the transport wait fails
  CHANNEL_SSL_MSG_HANDSHAKE_TIMEOUT = 41008,  // "server='%s'"
  CHANNEL_SSL_MSG_NO_HANDLE = 41012,          // "server='%s' err='%s'": no TLS handle
  CHANNEL_SSL_MSG_CERTIFICATE = 41015,        // "server='%s' err='%s'": certificate rejected
};

// Encryption modes of a channel.
enum {
  CHANNEL_ENCRYPT_STRONG = 0,
  CHANNEL_ENCRYPT_NONE = 1,
  CHANNEL_ENCRYPT_UNSIGNED = 2,
};

// Cipher list of the strong mode (TLS 1.2; TLS 1.3 keeps OpenSSL's suites).
#define CHANNEL_SSL_STRONG_CIPHERS                                                          \
  "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES256-SHA:AES256-GCM-" \
  "SHA384:AES256-SHA256:AES256-SHA:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-SHA256:"  \
  "ECDHE-RSA-AES128-SHA:AES128-GCM-SHA256:AES128-SHA256:AES128-SHA"
// Cipher list of the "none" and "unsigned" modes: the suites without encryption
// that still authenticate the server.
#define CHANNEL_SSL_NULL_CIPHERS "NULL:!aNULL"

// TLS state of a channel (embedded in the channel record).
typedef struct channel_ssl {
  SSL* handle;                        // NULL when none; owns the BIO it was given
  unsigned char handshake_attempted;  // set when a handshake starts
  unsigned char in_use;               // set by a completed handshake; clear: plain reads, writes
  unsigned char trace;                // detailed TLS traces
} channel_ssl;

// What the verify callback and the operations here need of the owner
// (embedded in the channel record; application data 0 of the TLS handle).
typedef struct channel_verify_context {
  int* root_depth;                       // owner's; -1 when no chain is being verified
  const char* type_name;                 // "%s channel" in the traces
  const char* server_name;               // checked against the certificate; NULL: none
  unsigned char* identity_verified;      // owner's; set by the depth-0 check
  unsigned char certificate_validation;  // 1: check the server identity at depth 0
  const session_sinks* sinks;            // trace and message sinks (may be NULL)
} channel_verify_context;

// Once per process, before any TLS use; a second call does nothing.
void ssl_lib_init(void);
// Forgets that ssl_lib_init ran (OpenSSL cleans up after itself at exit).
void ssl_lib_cleanup(void);

// Makes the TLS handle of a channel on the session's client context: peer
// verification through channel_ssl_verify_callback, the mode's cipher list,
// protocol versions and security level, verify as application data 0, bio for
// both directions (owned by the handle from then on), client connect state.
// 0, or an OpenSSL error code (never 0) with bio still the caller's.
unsigned long channel_ssl_create(SSL_CTX* context, BIO* bio, channel_ssl* ssl,
                                 channel_verify_context* verify, int encryption_mode,
                                 const char* type_name);

// Runs the client handshake, waiting on the transport whenever OpenSSL needs
// more data or room. deadline_us is on the time_mono_now_us clock (0 or below: no
// deadline); after the deadline each wait still lasts up to one second. A
// handle whose earlier TLS session the peer has ended is reset first, so the
// same connection can carry a new TLS session. 1 success (in_use set), 0
// failure with *error an engine error code; a wait cut short through the BIO's
// wake descriptor gives ECANCELED and raises no message.
int channel_ssl_handshake(channel_verify_context* verify, channel_ssl* ssl, int64_t deadline_us,
                          BIO* bio, uint32_t* error);

// TLS write: bytes written; -1 (WANT_WRITE: EAGAIN) or below with *error.
// A TLS close by the peer gives -1 with ECONNRESET.
int channel_ssl_write(channel_verify_context* verify, channel_ssl* ssl, const void* data,
                      int length, BIO* bio, uint32_t* error);
// Plain write straight through the transport BIO: bytes written, or below 0
// (EAGAIN when it would block).
int channel_bio_write(channel_verify_context* verify, channel_ssl* ssl, const void* data,
                      int length, BIO* bio, uint32_t* error);
// TLS read: bytes read, 0 at end of file (TLS close or transport end of file,
// *error 0), -1 on error or would-block (EAGAIN).
int channel_ssl_read(channel_verify_context* verify, channel_ssl* ssl, void* buffer, int size,
                     BIO* bio, uint32_t* error);
// Plain read straight through the transport BIO: bytes read, 0 end of file,
// below 0 error or would-block (EAGAIN).
int channel_bio_read(channel_verify_context* verify, channel_ssl* ssl, void* buffer, int size,
                     BIO* bio, uint32_t* error);

// 0 when certificate names verify->server_name (a trailing dot on either side
// does not matter), -1 otherwise. Only the server name and sinks are read.
int ssl_verify_server_identity(const channel_verify_context* verify, X509* certificate);

// OpenSSL verify callback: 1 accept, 0 reject. Never accepts what OpenSSL's
// own verification refused; traces every certificate with its SHA-256
// fingerprint; refuses a self-signed certificate below the chain's top and,
// with certificate validation on, a leaf that does not name the server.
int channel_ssl_verify_callback(int preverify_ok, X509_STORE_CTX* store);

// From now on each read takes whatever the transport holds, up to 64 KiB, and
// keeps the records beyond the one asked for: fewer system calls when many
// small records come. Only for a connection on which nothing but TLS follows
// (no plain text after a close), since bytes read ahead are TLS's.
void channel_ssl_read_ahead(channel_ssl* ssl);
// 1 when TLS holds bytes not yet returned, whole records or not: a wait on
// the transport would not see them.
int channel_ssl_has_pending(const channel_ssl* ssl);
