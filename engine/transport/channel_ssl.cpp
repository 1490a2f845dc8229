/*
 * Runs the client side of TLS over a transport BIO: it makes the handle, checks the server's
 * certificates, drives the handshake and moves bytes through TLS or straight through the BIO.
 * channel_ssl_create hangs the verify context on the handle, where channel_ssl_verify_callback
 * finds it while channel_ssl_handshake runs; success sets in_use, and channel_ssl_read and
 * channel_ssl_write can follow. Before each handshake, read or write step the OpenSSL error queue
 * and errno are cleared, because the result is classified from both. Failures come back as a
 * return value plus a packed error code, with trace lines and messages going to the context's
 * sinks.
 */
#include "engine/transport/channel_ssl.h"

#include <errno.h>
#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <string.h>

#include <atomic>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/encode.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/trace.h"
#include "engine/transport/bio_transport.h"

// The name limit leaves out the terminator, so buffers add 1 for it, or 2 where a dot may be
// appended. A SHA-256 fingerprint needs 64 hex digits and a terminator, well within its 256 bytes.
enum {
  SSL_NAME_TEXT_SIZE = 256,  // subject and issuer texts
  SSL_FINGERPRINT_SIZE = 256,
  SSL_HOST_NAME_MAX = 511,  // longest server or certificate name looked at
  SSL_WAIT_AFTER_DEADLINE_MS = 1000,
};

// A TLS record carries at most 16 KB of data, so 64 KB has room for three full records with their
// headers and tags.
static const size_t kReadAheadBuffer = 64 * 1024;

// Only a shortcut past the set-up calls: two threads that both find it 0 both call
// OPENSSL_init_ssl, which may be called repeatedly.
static std::atomic<int> lib_initialised{0};

// ---- Sinks ----

static const char* ssl_text(const char* text) { return text != NULL ? text : ""; }

// These accessors turn a missing context or text into an empty string, because passing NULL for %s
// is undefined.
static const char* ssl_type(const channel_verify_context* verify) {
  return verify != NULL ? ssl_text(verify->type_name) : "";
}

static const char* ssl_server(const channel_verify_context* verify) {
  return verify != NULL ? ssl_text(verify->server_name) : "";
}

// The format attribute makes the compiler check the arguments of each trace call against its
// format.
static void ssl_trace(const channel_verify_context* verify, const char* format, ...)
    __attribute__((format(printf, 2, 3)));
static void ssl_trace(const channel_verify_context* verify, const char* format, ...) {
  va_list args;
  va_start(args, format);
  sinks_vtrace(verify != NULL ? verify->sinks : NULL, format, args);
  va_end(args);
}

static const session_sinks* ssl_sinks(const channel_verify_context* verify) {
  return verify != NULL ? verify->sinks : NULL;
}

static void ssl_message_server(const channel_verify_context* verify, unsigned id) {
  SINKS_MESSAGE(ssl_sinks(verify), id, 0, "server='%s'", ssl_server(verify));
}

static void ssl_message_server_err(const channel_verify_context* verify, unsigned id,
                                   const char* err) {
  SINKS_MESSAGE(ssl_sinks(verify), id, 0, "server='%s' err='%s'", ssl_server(verify),
                ssl_text(err));
}

static void ssl_message_io(const channel_verify_context* verify, unsigned id, const char* err) {
  SINKS_MESSAGE(ssl_sinks(verify), id, 0, "type='%s' server='%s' err='%s'", ssl_type(verify),
                ssl_server(verify), ssl_text(err));
}

// OpenSSL's reason text of an error code, never NULL.
static const char* ssl_reason(unsigned long code) {
  const char* reason = ERR_reason_error_string(code);
  return reason != NULL ? reason : "unknown error";
}

// Packs an errno value. The value 0 is used too: the read and handshake paths report the peer's
// end of stream that way.
static uint32_t ssl_socket_error(int value) {
  return errcode_make((unsigned long)value, ERRCODE_KIND_SOCKET);
}

// A failure that left nothing in OpenSSL's queue still gets the TLS kind, placed from bit 28 up,
// with the no-detail value below it.
static uint32_t ssl_error_code(unsigned long code) {
  return code != 0 ? errcode_make(code, ERRCODE_KIND_TLS)
                   : ((uint32_t)ERRCODE_KIND_TLS << 28) | ERRCODE_TLS_NO_DETAIL;
}

// ---- Library set-up ----

void ssl_lib_init(void) {
  if (lib_initialised.load()) return;
  // OpenSSL seeds its own generator from the operating system.
  OPENSSL_init_ssl(0, NULL);
  OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);
  lib_initialised.store(1);
}

// Frees nothing in OpenSSL; it only makes the next ssl_lib_init go through the set-up calls again.
void ssl_lib_cleanup(void) { lib_initialised.store(0); }

// OpenSSL's default security level, as a fresh client context gets it from
// the library and the system configuration.
static pthread_once_t default_level_once = PTHREAD_ONCE_INIT;
// Stays 2 when no probe context can be made. It is written only under pthread_once, so readers
// that have passed the once see a settled value.
static int default_security_level = 2;

// Asks a throwaway context instead of the channel's own, whose level may have been changed since
// it was made.
static void ssl_find_default_security_level(void) {
  SSL_CTX* probe = SSL_CTX_new(TLS_client_method());
  if (probe == NULL) return;
  default_security_level = SSL_CTX_get_security_level(probe);
  SSL_CTX_free(probe);
}

// ---- Handle creation ----

static int ssl_apply_mode(SSL* handle, int mode) {
  if (mode == CHANNEL_ENCRYPT_STRONG) {
    SSL_set_cipher_list(handle, CHANNEL_SSL_STRONG_CIPHERS);
    pthread_once(&default_level_once, ssl_find_default_security_level);
    // Checked after the cipher list is set, because a cipher string can carry its own @SECLEVEL
    // and the handle also inherits the context's level. The level is only ever raised here: a
    // handle at 1 with a default of 2 goes to 2, while one at 3 stays at 3.
    if (SSL_get_security_level(handle) < default_security_level) {
      SSL_set_security_level(handle, default_security_level);
    }
    // Only the lower bound is set, so TLS 1.3 remains possible where the context allows it. A
    // result of 0 makes channel_ssl_create fail.
    return SSL_set_min_proto_version(handle, TLS1_2_VERSION);
  }
  // The suites without encryption need security level 0, which TLS 1.3 lacks.
  SSL_set_cipher_list(handle, CHANNEL_SSL_NULL_CIPHERS);
  SSL_set_security_level(handle, 0);
  return SSL_set_min_proto_version(handle, TLS1_2_VERSION) &&
         SSL_set_max_proto_version(handle, TLS1_2_VERSION);
}

// Returns 0 on success, else an OpenSSL error code. On failure ssl->handle is not touched and the
// BIO still belongs to the caller; on success the handle owns the BIO. type_name serves only the
// trace line.
unsigned long channel_ssl_create(SSL_CTX* context, BIO* bio, channel_ssl* ssl,
                                 channel_verify_context* verify, int encryption_mode,
                                 const char* type_name) {
  ERR_clear_error();
  unsigned long error = 0;
  SSL* handle = NULL;
  if (context == NULL || bio == NULL || ssl == NULL || verify == NULL) {
    // Argument faults are packed like OpenSSL's own codes, so the common failure branch below can
    // name them through ssl_reason.
    error = ERR_PACK(ERR_LIB_SSL, 0, ERR_R_PASSED_NULL_PARAMETER);
  } else if (encryption_mode < CHANNEL_ENCRYPT_STRONG ||
             encryption_mode > CHANNEL_ENCRYPT_UNSIGNED) {
    error = ERR_PACK(ERR_LIB_SSL, 0, ERR_R_PASSED_INVALID_ARGUMENT);
  } else {
    handle = SSL_new(context);
    if (handle != NULL && !ssl_apply_mode(handle, encryption_mode)) {
      SSL_free(handle);
      handle = NULL;
    }
    if (handle == NULL) error = ERR_get_error();
    // A failing call may leave the queue empty. Without this substitute the function would return
    // 0, which callers read as success.
    if (handle == NULL && error == 0) error = ERR_PACK(ERR_LIB_SSL, 0, ERR_R_INTERNAL_ERROR);
  }
  if (handle == NULL) {
    ssl_trace(verify, "Error creating the %s channel SSL handle: %s\n", ssl_text(type_name),
              ssl_reason(error));
    ssl_message_server_err(verify, CHANNEL_SSL_MSG_NO_HANDLE, ssl_reason(error));
    return error;
  }
  // Set on the handle, not on the session's shared context, which other
  // channels may be using at the same moment.
  SSL_set_verify(handle, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                 channel_ssl_verify_callback);
  // Slot 0 is where channel_ssl_verify_callback looks. Only the pointer is stored, so the context
  // must stay valid for as long as the handle can run a handshake.
  SSL_set_ex_data(handle, 0, verify);
  // One BIO serves both directions. In that case SSL_set_bio takes over a single reference, so the
  // caller must not free the BIO separately afterwards; SSL_free does it.
  SSL_set_bio(handle, bio, bio);
  SSL_set_connect_state(handle);
  // Room for several records per read once read-ahead is on (channel_ssl_read_ahead).
  SSL_set_default_read_buffer_len(handle, kReadAheadBuffer);
  // Stored last, so the caller's structure never holds a half-configured handle.
  ssl->handle = handle;
  return 0;
}

// ---- Certificate verification ----

// Copy of a name from a certificate for a trace line: control characters
// become '?', so a name cannot break the line.
static void ssl_printable(const unsigned char* data, int length, char out[SSL_HOST_NAME_MAX + 1]) {
  // Stops at 511 characters, which leaves the last byte for the terminator. The bytes 'a',
  // newline, 'b' come out as "a?b".
  int i = 0;
  for (; i < length && i < SSL_HOST_NAME_MAX; ++i) {
    unsigned char c = data[i];
    out[i] = (c < 0x20 || c == 0x7f) ? '?' : (char)c;
  }
  out[i] = '\0';
}

// X509_check_host with the standard rules: a wildcard only as the whole
// leftmost label.
static int ssl_host_matches(X509* certificate, const char* name, size_t length,
                            unsigned int flags) {
  // X509_check_host takes a length of 0 as a request to call strlen, but the dot variant is not
  // terminated. The server name "." gets here with length 0 once its dot is removed.
  if (length == 0) return 0;
  // The call can also return negative values for internal errors; comparing with 1 makes those
  // count as no match.
  return X509_check_host(certificate, name, length, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS | flags,
                         NULL) == 1;
}

// The name as given, then with a trailing dot removed or added.
static int ssl_host_or_dot_variant_matches(X509* certificate, const char* server,
                                           unsigned int flags) {
  // The server name must be non-empty, since its last character is read, and at most 511
  // characters long, since it is copied into a fixed buffer. ssl_verify_server_identity ensures
  // both. "example.com" is tried again as "example.com.", and "example.com." as "example.com".
  size_t length = strlen(server);
  if (ssl_host_matches(certificate, server, length, flags)) return 1;
  char variant[SSL_HOST_NAME_MAX + 2];
  memcpy(variant, server, length);
  if (server[length - 1] == '.') {
    length--;
  } else {
    variant[length++] = '.';
  }
  return ssl_host_matches(certificate, variant, length, flags);
}

// Traces the DNS names of the subjectAltName extension; returns how many there are.
static int ssl_trace_dns_names(const channel_verify_context* verify, X509* certificate) {
  // Only traces and counts; the matching is left to X509_check_host. The count decides whether the
  // caller may fall back to the common name. The decoded list is a copy owned here and freed at
  // the end.
  GENERAL_NAMES* names =
      (GENERAL_NAMES*)X509_get_ext_d2i(certificate, NID_subject_alt_name, NULL, NULL);
  if (names == NULL) return 0;
  int count = 0;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
    if (name->type != GEN_DNS) continue;
    // Counted before the checks below, so a certificate whose only DNS name is empty or too long
    // still rules out the common name.
    count++;
    const unsigned char* data = ASN1_STRING_get0_data(name->d.dNSName);
    int length = ASN1_STRING_length(name->d.dNSName);
    if (data == NULL) continue;
    if (length > SSL_HOST_NAME_MAX) {
      ssl_trace(verify, "SSL Server verify, Malformed certificate (DNS name is too long).");
    } else if (length == 0) {
      ssl_trace(verify, "SSL Server verify, Malformed certificate (DNS name is empty).");
    } else {
      char text[SSL_HOST_NAME_MAX + 1];
      ssl_printable(data, length, text);
      ssl_trace(verify, "SSL Server verify, Checking DNS name %s.", text);
    }
  }
  GENERAL_NAMES_free(names);
  return count;
}

// Traces a malformed first common name; 1 when it is usable.
static int ssl_common_name_usable(const channel_verify_context* verify, X509* certificate) {
  // The subject and its entry point into the certificate, so nothing is freed here. Searching from
  // -1 starts at the first entry.
  X509_NAME* subject = X509_get_subject_name(certificate);
  int index = subject != NULL ? X509_NAME_get_index_by_NID(subject, NID_commonName, -1) : -1;
  if (index < 0) return 0;
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, index));
  int length = data != NULL ? ASN1_STRING_length(data) : 0;
  if (length > SSL_HOST_NAME_MAX) {
    ssl_trace(verify, "SSL Server verify, Malformed certificate (common name is too long).");
    return 0;
  }
  if (length == 0) {
    ssl_trace(verify, "SSL Server verify, Malformed certificate (common name is empty).");
    return 0;
  }
  return 1;
}

// Returns 0 for a match and -1 for everything else, missing input included, whereas the matching
// helpers return 1 for a match.
int ssl_verify_server_identity(const channel_verify_context* verify, X509* certificate) {
  const char* server = verify != NULL ? verify->server_name : NULL;
  if (server == NULL || server[0] == '\0') {
    ssl_trace(verify, "SSL Server verify - Server hostname is empty.");
    return -1;
  }
  if (certificate == NULL) {
    ssl_trace(verify, "SSL Server verify - No server certificate.");
    return -1;
  }
  // The dot variant is built in a buffer of 513 bytes. A name of 511 characters still fits with
  // its added dot; a longer one must stop here.
  if (strlen(server) > SSL_HOST_NAME_MAX) {
    ssl_trace(verify, "SSL Server verify, Malformed certificate (DNS name is too long).");
    return -1;
  }
  // The common name counts only for a certificate without DNS names.
  if (ssl_trace_dns_names(verify, certificate) > 0) {
    return ssl_host_or_dot_variant_matches(certificate, server,
                                           X509_CHECK_FLAG_NEVER_CHECK_SUBJECT)
               ? 0
               : -1;
  }
  ssl_trace(verify, "SSL Server verify, Subject alternative name no match, checking common name.");
  if (!ssl_common_name_usable(verify, certificate)) return -1;
  // Without the never-check-subject flag, X509_check_host looks at the common name when the
  // certificate has no DNS names, which is the case here.
  return ssl_host_or_dot_variant_matches(certificate, server, 0) ? 0 : -1;
}

// SHA-256 of the certificate as lower-case hex.
static void ssl_fingerprint(X509* certificate, char out[SSL_FINGERPRINT_SIZE]) {
  // Filled in first, so the early return below leaves a usable text. On success the 32 digest
  // bytes become 64 hex digits.
  strcpy(out, "unknown");
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (certificate == NULL || !X509_digest(certificate, EVP_sha256(), digest, &length)) return;
  if (hex_encode(digest, length, out, SSL_FINGERPRINT_SIZE) < 0) {
    strcpy(out, "failed to get fingerprint");
  }
}

// X509_NAME_oneline cuts a long name to the buffer, so these texts suit trace lines but not
// decisions.
static void ssl_name_text(const X509_NAME* name, char out[SSL_NAME_TEXT_SIZE]) {
  if (name == NULL || X509_NAME_oneline(name, out, SSL_NAME_TEXT_SIZE) == NULL) {
    strcpy(out, "unknown");
  }
}

static void ssl_trace_certificate(const channel_verify_context* verify, X509* certificate,
                                  int depth, int error) {
  char subject[SSL_NAME_TEXT_SIZE];
  char issuer[SSL_NAME_TEXT_SIZE];
  char fingerprint[SSL_FINGERPRINT_SIZE];
  ssl_name_text(certificate != NULL ? X509_get_subject_name(certificate) : NULL, subject);
  ssl_name_text(certificate != NULL ? X509_get_issuer_name(certificate) : NULL, issuer);
  ssl_fingerprint(certificate, fingerprint);
  const char* result = X509_verify_cert_error_string(error);
  // Compares the shortened texts merely to avoid printing the same name twice; the self-signed
  // test in ssl_check_accepted compares the real names.
  if (strcmp(subject, issuer) != 0) {
    ssl_trace(verify,
              "Got certificate for '%s' at depth %d with default result '%s'. Subject: '%s', "
              "Issuer: '%s', Fingerprint: '%s'",
              ssl_server(verify), depth, result, subject, issuer, fingerprint);
  } else {
    ssl_trace(verify,
              "Got certificate for '%s' at depth %d with default result '%s'. Subject and "
              "Issuer: '%s', Fingerprint: '%s'",
              ssl_server(verify), depth, result, subject, fingerprint);
  }
}

// Always returns 0, so callers can hand its result straight to OpenSSL, which then ends the
// handshake. Depth 0 is the server's own certificate, the last of the chain, so the remembered
// root depth is reset there.
static int ssl_reject(channel_verify_context* verify, int* root_depth, int depth, int error) {
  ssl_message_server_err(verify, CHANNEL_SSL_MSG_CERTIFICATE, X509_verify_cert_error_string(error));
  if (depth == 0) *root_depth = -1;
  return 0;
}

// A certificate OpenSSL's own verification accepted.
static int ssl_check_accepted(channel_verify_context* verify, X509_STORE_CTX* store,
                              X509* certificate, int depth, int* root_depth) {
  // The chain is checked from the top down. With three certificates the root comes at depth 2 and
  // sets the root depth to 2, so a self-signed one at depth 1 is refused (1 < 2) while the root
  // passes (2 < 2 is false). A single certificate at depth 0 meets a root depth of -1 and passes
  // this test as well.
  ssl_trace(verify, "Checking certificate at depth %d, root depth is %d.", depth, *root_depth);
  if (certificate != NULL &&
      X509_NAME_cmp(X509_get_subject_name(certificate), X509_get_issuer_name(certificate)) != 0) {
    ssl_trace(verify, "Certificate Subject and Issuers are different.");
  } else if (depth < *root_depth) {
    // Only the top of the chain may be self-signed.
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    // The error is also put in the store above, because OpenSSL takes its verify result and the
    // alert to the peer from there.
    return ssl_reject(verify, root_depth, depth, X509_V_ERR_APPLICATION_VERIFICATION);
  } else {
    ssl_trace(verify, "Ignore certificate with the same Subject and Issuer at depth %d.", depth);
  }
  // Identity is a matter for the server's own certificate only, so those above it are done here.
  if (depth > 0) {
    ssl_trace(verify, "Accepting certificate at non-zero depth.");
    return 1;
  }
  *root_depth = -1;
  // With validation off the result of the chain check stands alone, and identity_verified keeps
  // its earlier value because no identity check was made.
  if (!verify->certificate_validation) {
    ssl_trace(verify, "Server identity validation is disabled, accepting certificate.");
    return 1;
  }
  if (ssl_verify_server_identity(verify, certificate) == 0) {
    if (verify->identity_verified != NULL) *verify->identity_verified = 1;
    ssl_trace(verify, "Server identity has been verified and accepted.");
    return 1;
  }
  // The caller's flag, when given, records the failed check apart from the handshake error. The
  // root depth was already reset above, so ssl_reject is not needed here.
  if (verify->identity_verified != NULL) *verify->identity_verified = 0;
  X509_STORE_CTX_set_error(store, X509_V_ERR_HOSTNAME_MISMATCH);
  ssl_message_server_err(verify, CHANNEL_SSL_MSG_CERTIFICATE,
                         X509_verify_cert_error_string(X509_V_ERR_HOSTNAME_MISMATCH));
  return 0;
}

// OpenSSL calls this during the handshake for the certificates of the chain; returning 0 stops the
// handshake, 1 lets it go on.
int channel_ssl_verify_callback(int preverify_ok, X509_STORE_CTX* store) {
  SSL* handle =
      (SSL*)X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx());
  channel_verify_context* verify =
      handle != NULL ? (channel_verify_context*)SSL_get_ex_data(handle, 0) : NULL;
  // A handle without a context gets OpenSSL's own verdict unchanged.
  if (verify == NULL) return preverify_ok;

  X509* certificate = X509_STORE_CTX_get_current_cert(store);
  int error = X509_STORE_CTX_get_error(store);
  int depth = X509_STORE_CTX_get_error_depth(store);
  // Stands in when the caller gives no root_depth. It lasts for one call only, whereas the
  // caller's variable carries the depth from one certificate to the next, as the self-signed test
  // needs.
  int unused_depth = -1;
  int* root_depth = verify->root_depth != NULL ? verify->root_depth : &unused_depth;
  // Keeps the highest depth seen: -1 becomes 2 at the top of a three-certificate chain and then
  // stays 2 at depth 1. Depth 0 never raises it.
  if (depth > 0 && depth > *root_depth) *root_depth = depth;

  ssl_trace_certificate(verify, certificate, depth, error);
  // preverify_ok alone is not enough: an error still recorded in the store leads to a rejection,
  // except for a missing CRL. A refusal without a recorded error is reported as an application
  // verification failure, so its text does not say "ok".
  if (preverify_ok && (error == X509_V_OK || error == X509_V_ERR_UNABLE_TO_GET_CRL)) {
    return ssl_check_accepted(verify, store, certificate, depth, root_depth);
  }
  // OpenSSL refused the certificate: that stands.
  return ssl_reject(verify, root_depth, depth,
                    error != X509_V_OK ? error : X509_V_ERR_APPLICATION_VERIFICATION);
}

// ---- Handshake ----

// The wait for one step of the handshake: no limit without a deadline, the
// time left before it, and one second once it has passed.
static int ssl_handshake_wait_ms(int64_t deadline_us) {
  // The deadline is an absolute time on the monotonic clock, in microseconds. The division drops
  // fractions: 2500 us left waits 2 ms, while 800 us left counts as passed and waits 1000 ms.
  if (deadline_us <= 0) return -1;
  int64_t left_ms = (deadline_us - time_mono_now_us()) / 1000;
  if (left_ms <= 0) return SSL_WAIT_AFTER_DEADLINE_MS;
  return left_ms > INT_MAX ? INT_MAX : (int)left_ms;
}

// A handle that carried a TLS session before (the peer ended it to go on in
// plain text) must drop that session's record state before a new handshake on
// the same connection; otherwise the new hello goes out under the old keys.
static void ssl_prepare_handshake(SSL* handle) {
  unsigned char finished[EVP_MAX_MD_SIZE];
  // SSL_get_finished returns the length of the last Finished message sent, which is 0 on a handle
  // that has not got that far; such a handle is left alone.
  if (SSL_get_finished(handle, finished, sizeof finished) == 0) return;
  // SSL_clear keeps the BIO and the settings but drops the connection state, so the client role is
  // set again afterwards.
  SSL_clear(handle);
  SSL_set_connect_state(handle);
}

// A wait of the handshake that did not report ready: fills *error, returns 0.
static int ssl_handshake_wait_failed(channel_verify_context* verify, int wait_result,
                                     uint32_t* error) {
  // A result of 1 is a timeout; otherwise errno holds the reason. No call may come between the
  // wait and the reading of errno below, or the reason could be lost.
  if (wait_result == 1) {
    ssl_trace(verify, "The %s channel SSL handshake fails: Timed out\n", ssl_type(verify));
    ssl_message_server(verify, CHANNEL_SSL_MSG_HANDSHAKE_TIMEOUT);
    *error = ssl_socket_error(ETIMEDOUT);
    return 0;
  }
  *error = errcode_from_errno(ERRCODE_KIND_SOCKET);
  if (ERRCODE_VALUE(*error) == ECANCELED) {
    // The owner cut the wait short (abort or close): not a fault to report.
    ssl_trace(verify, "The %s channel SSL handshake is aborted\n", ssl_type(verify));
    return 0;
  }
  ssl_trace(verify, "The %s channel SSL handshake fails: Transport layer wait error: %s\n",
            ssl_type(verify), errcode_text(*error));
  ssl_message_server_err(verify, CHANNEL_SSL_MSG_HANDSHAKE_WAIT, errcode_text(*error));
  return 0;
}

// Returns 1 when TLS is up and 0 on failure, with the reason in *error. Each pass resumes the
// handshake where it paused, then waits on the BIO for the direction OpenSSL asked for. The BIO
// must be the one under the handle, or the wait would watch the wrong transport.
int channel_ssl_handshake(channel_verify_context* verify, channel_ssl* ssl, int64_t deadline_us,
                          BIO* bio, uint32_t* error) {
  uint32_t ignored = 0;
  // Lets the code below store an error without testing the pointer each time; the read and write
  // functions do the same.
  if (error == NULL) error = &ignored;
  if (ssl == NULL || ssl->handle == NULL || bio == NULL) {
    *error = ssl_socket_error(EINVAL);
    return 0;
  }
  if (ssl->trace) ssl_trace(verify, "Initiating the %s channel SSL handshake\n", ssl_type(verify));
  // Set before the outcome is known, so it stays set after a failure, while in_use is set only on
  // success.
  ssl->handshake_attempted = 1;
  ssl_prepare_handshake(ssl->handle);
  for (;;) {
    // SSL_get_error inspects the queue, so an error left by an earlier call could make this one
    // look like a TLS failure.
    ERR_clear_error();
    errno = 0;
    int r = SSL_do_handshake(ssl->handle);
    // errno is saved at once, because the calls and traces that follow may change it.
    uint32_t socket_error = errcode_from_errno(ERRCODE_KIND_SOCKET);
    int wait_result;
    switch (SSL_get_error(ssl->handle, r)) {
      case SSL_ERROR_NONE:
        if (ssl->trace) {
          ssl_trace(verify, "The %s channel SSL handshake completes successfiully\n",
                    ssl_type(verify));
        }
        ssl->in_use = 1;
        return 1;
      case SSL_ERROR_WANT_READ:
        if (ssl->trace) {
          ssl_trace(verify, "Pausing the %s channel SSL handshake until more data arrives\n",
                    ssl_type(verify));
        }
        wait_result = bio_transport_wait_readable(bio, ssl_handshake_wait_ms(deadline_us));
        if (wait_result != 0) return ssl_handshake_wait_failed(verify, wait_result, error);
        break;
      case SSL_ERROR_WANT_WRITE:
        if (ssl->trace) {
          ssl_trace(verify, "Pausing the %s channel SSL handshake until more data can be sent\n",
                    ssl_type(verify));
        }
        wait_result = bio_transport_wait_writable(bio, ssl_handshake_wait_ms(deadline_us));
        if (wait_result != 0) return ssl_handshake_wait_failed(verify, wait_result, error);
        break;
      case SSL_ERROR_SSL: {
        // Takes the earliest queued error, the one nearest to the cause.
        unsigned long e = ERR_get_error();
        if (ERR_GET_LIB(e) == ERR_LIB_SSL &&
            ERR_GET_REASON(e) == SSL_R_UNEXPECTED_EOF_WHILE_READING) {
          // OpenSSL 3 reports the peer's close in mid-handshake this way.
          ssl_trace(verify, "The %s channel SSL handshake fails: Transport layer EOF detected\n",
                    ssl_type(verify));
          ssl_message_server(verify, CHANNEL_SSL_MSG_HANDSHAKE_EOF);
          *error = ssl_socket_error(0);
          return 0;
        }
        ssl_trace(verify, "The %s channel SSL handshake fails: %s\n", ssl_type(verify),
                  ssl_reason(e));
        ssl_message_server_err(verify, CHANNEL_SSL_MSG_HANDSHAKE_ERROR, ssl_reason(e));
        *error = ssl_error_code(e);
        return 0;
      }
      case SSL_ERROR_SYSCALL:
        // With no errno the transport simply ended. The error value is then 0, as in the OpenSSL 3
        // case above, so callers see one result for both.
        if (ERRCODE_VALUE(socket_error) != 0) {
          ssl_trace(verify, "The %s channel SSL handshake fails: Transport layer error: %s\n",
                    ssl_type(verify), errcode_text(socket_error));
          ssl_message_server_err(verify, CHANNEL_SSL_MSG_HANDSHAKE_IO, errcode_text(socket_error));
          *error = socket_error;
        } else {
          ssl_trace(verify, "The %s channel SSL handshake fails: Transport layer EOF detected\n",
                    ssl_type(verify));
          ssl_message_server(verify, CHANNEL_SSL_MSG_HANDSHAKE_EOF);
          *error = ssl_socket_error(0);
        }
        return 0;
      default:
        *error = ssl_error_code(0);
        return 0;
    }
  }
}

// ---- Writing ----

// Takes every queued OpenSSL error: a trace line and message `id` for each.
// Returns the last code, 0 when the queue was empty.
static unsigned long ssl_drain_errors(channel_verify_context* verify, const char* format,
                                      unsigned id) {
  // The format must take the type text, the code as int, the code as unsigned and the reason, in
  // that order. Emptying the queue also keeps these errors away from the next call.
  unsigned long e, last = 0;
  while ((e = ERR_get_error()) != 0) {
    ssl_trace(verify, format, ssl_type(verify), (int)e, (unsigned)e, ssl_reason(e));
    ssl_message_io(verify, id, ssl_reason(e));
    last = e;
  }
  return last;
}

// Gives -1 for bad arguments, 0 for an empty request and 1 to go on; callers return the first two
// as they are. An empty request ends here because OpenSSL leaves a write of 0 bytes undefined.
static int ssl_check_io_args(channel_ssl* ssl, const void* data, int length, uint32_t* error) {
  if (ssl == NULL || ssl->handle == NULL || data == NULL || length < 0) {
    *error = ssl_socket_error(EINVAL);
    return -1;
  }
  if (length == 0) {
    *error = ssl_socket_error(0);
    return 0;
  }
  return 1;
}

// Returns the bytes written, or a result not above 0 with the reason in *error. A full transport
// goes back to the caller as EAGAIN, while a need to read first is waited for here. After EAGAIN
// OpenSSL expects the same data again, because a record may already be partly sent.
int channel_ssl_write(channel_verify_context* verify, channel_ssl* ssl, const void* data,
                      int length, BIO* bio, uint32_t* error) {
  uint32_t ignored = 0;
  if (error == NULL) error = &ignored;
  int checked = ssl_check_io_args(ssl, data, length, error);
  if (checked <= 0) return checked;
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_write(ssl->handle, data, length);
    uint32_t socket_error = r <= 0 ? errcode_from_errno(ERRCODE_KIND_SOCKET) : 0;
    switch (SSL_get_error(ssl->handle, r)) {
      case SSL_ERROR_NONE:
        if (ssl->trace) {
          ssl_trace(verify, "The %s channel SSL_write completes with %d bytes sent\n",
                    ssl_type(verify), r);
        }
        return r;
      case SSL_ERROR_WANT_READ:
        if (ssl->trace) {
          ssl_trace(verify, "The %s channel SSL_write returned ERROR_WANT_READ\n",
                    ssl_type(verify));
        }
        // The break leaves only the switch, so SSL_write is repeated with the same arguments. The
        // wait has no time limit; the BIO's wake descriptor can still cut it short.
        if (bio_transport_wait_readable(bio, -1) == 0) break;
        *error = errcode_from_errno(ERRCODE_KIND_SOCKET);
        ssl_trace(verify,
                  "%s: SSL_write encountered system error waiting for data to be available: %s\n",
                  ssl_type(verify), errcode_text(*error));
        return -1;
      case SSL_ERROR_WANT_WRITE:
        ssl_trace(verify, "The %s channel SSL_write would block\n", ssl_type(verify));
        *error = ssl_socket_error(EAGAIN);
        return r;
      case SSL_ERROR_SYSCALL:
        // An end of the transport without an errno becomes ECONNRESET, not the 0 that
        // channel_ssl_read reports, since data still had to be sent.
        if (ERRCODE_VALUE(socket_error) != 0) {
          ssl_trace(verify, "The %s channel SSL_write encountered system error: %s\n",
                    ssl_type(verify), errcode_text(socket_error));
          *error = socket_error;
        } else {
          ssl_trace(verify, "The %s channel SSL_write detected transport layer end of file\n",
                    ssl_type(verify));
          *error = ssl_socket_error(ECONNRESET);
        }
        ssl_message_io(verify, CHANNEL_SSL_MSG_WRITE_FAILED, errcode_text(*error));
        return -1;
      // The peer has closed its TLS session; this also counts as a reset, but only a trace line is
      // made.
      case SSL_ERROR_ZERO_RETURN:
        ssl_trace(verify, "The %s channel SSL_write detected SSL end of file\n", ssl_type(verify));
        *error = ssl_socket_error(ECONNRESET);
        return -1;
      default: {
        static const char format[] =
            "The %s channel encountered SSL error: sslcode=%d err=%08x reason=%s\n";
        *error = ssl_error_code(ssl_drain_errors(verify, format, CHANNEL_SSL_MSG_WRITE_FAILED));
        return -1;
      }
    }
  }
}

// Sends plain bytes past TLS, in one attempt and without waiting, so fewer than length bytes may
// be taken. ssl is needed only for its trace flag and may be NULL.
int channel_bio_write(channel_verify_context* verify, channel_ssl* ssl, const void* data,
                      int length, BIO* bio, uint32_t* error) {
  uint32_t ignored = 0;
  if (error == NULL) error = &ignored;
  if (bio == NULL || data == NULL || length < 0) {
    *error = ssl_socket_error(EINVAL);
    return -1;
  }
  int r = BIO_write(bio, data, length);
  if (r < 0) {
    // The transport BIO sets this flag itself, as bio_udp_send does on EAGAIN; without it a
    // negative result is a real error.
    if (BIO_should_retry(bio)) {
      if (ssl != NULL && ssl->trace) {
        ssl_trace(verify, "The %s channel BIO_write would block\n", ssl_type(verify));
      }
      *error = ssl_socket_error(EAGAIN);
    } else {
      *error = errcode_from_errno(ERRCODE_KIND_SOCKET);
      ssl_trace(verify, "The %s channel BIO_write completed with error: %s\n", ssl_type(verify),
                errcode_text(*error));
      ssl_message_io(verify, CHANNEL_SSL_MSG_WRITE_FAILED, errcode_text(*error));
    }
  } else if (ssl != NULL && ssl->trace) {
    ssl_trace(verify, "The %s channel BIO_write completed with %d bytes written\n",
              ssl_type(verify), r);
  }
  return r;
}

// ---- Reading ----

int channel_ssl_read(channel_verify_context* verify, channel_ssl* ssl, void* buffer, int size,
                     BIO* bio, uint32_t* error) {
  uint32_t ignored = 0;
  if (error == NULL) error = &ignored;
  int checked = ssl_check_io_args(ssl, buffer, size, error);
  if (checked <= 0) return checked;
  // Mirrors the loop in channel_ssl_write: here missing input goes back to the caller as EAGAIN
  // with -1, and a need to write first is waited for. A return of 0 for a non-empty buffer means
  // end of stream.
  for (;;) {
    ERR_clear_error();
    errno = 0;
    int r = SSL_read(ssl->handle, buffer, size);
    uint32_t socket_error = r <= 0 ? errcode_from_errno(ERRCODE_KIND_SOCKET) : 0;
    int code = SSL_get_error(ssl->handle, r);
    switch (code) {
      case SSL_ERROR_NONE:
        if (ssl->trace) {
          ssl_trace(verify, "The %s channel SSL_read completed with %d bytes reqd\n",
                    ssl_type(verify), r);
        }
        return r;
      case SSL_ERROR_WANT_READ:
        if (ssl->trace) {
          ssl_trace(verify, "The %s channel SSL_read returned ERROR_WANT_READ\n",
                    ssl_type(verify));
        }
        ssl_trace(verify, "The %s channel SSL_read would block\n", ssl_type(verify));
        *error = ssl_socket_error(EAGAIN);
        return -1;
      case SSL_ERROR_WANT_WRITE:
        if (ssl->trace) {
          ssl_trace(verify, "The %s channel SSL_read returns ERROR_WANT_WRITE\n",
                    ssl_type(verify));
        }
        // TLS may have to send something of its own before it can deliver data, so the read is
        // repeated once the transport accepts output.
        if (bio_transport_wait_writable(bio, -1) == 0) break;
        *error = errcode_from_errno(ERRCODE_KIND_SOCKET);
        ssl_trace(verify,
                  "The %s channel SSL read encountered system error waiting for ready to send: "
                  "%s\n",
                  ssl_type(verify), errcode_text(*error));
        ssl_message_io(verify, CHANNEL_SSL_MSG_READ_FAILED, errcode_text(*error));
        return -1;
      case SSL_ERROR_SYSCALL:
        // Only r of 0 without an errno is an end of stream. A negative r with errno 0 also gives
        // error value 0, so callers must tell the two apart by the return value.
        if (r != 0 || ERRCODE_VALUE(socket_error) != 0) {
          ssl_trace(verify, "The %s channel SSL_read encountered system error: %s\n",
                    ssl_type(verify), errcode_text(socket_error));
          ssl_message_io(verify, CHANNEL_SSL_MSG_READ_FAILED, errcode_text(socket_error));
          *error = socket_error;
          return -1;
        }
        ssl_trace(verify, "The %s channel SSL_read detected transport layer end of file\n",
                  ssl_type(verify));
        *error = ssl_socket_error(0);
        return 0;
      // The peer closed the TLS session, not necessarily the connection: plain bytes or a new
      // handshake may follow on the same BIO.
      case SSL_ERROR_ZERO_RETURN:
        ssl_trace(verify, "The %s channel SSL_read detected SSL end of file\n", ssl_type(verify));
        *error = ssl_socket_error(0);
        return 0;
      default: {
        static const char format[] =
            "The %s channel SSL_read completed with error: sslcode=%d err=%08x reason=%s\n";
        ssl_trace(verify, format, ssl_type(verify), code, (unsigned)code,
                  ssl_reason((unsigned long)code));
        ssl_message_io(verify, CHANNEL_SSL_MSG_READ_FAILED, ssl_reason((unsigned long)code));
        *error = ssl_error_code(ssl_drain_errors(verify, format, CHANNEL_SSL_MSG_READ_FAILED));
        return -1;
      }
    }
  }
}

// Reads plain bytes past TLS in one attempt and returns BIO_read's result unchanged: a count, 0
// for end of file, or a negative value with EAGAIN or the transport's error. ssl may be NULL here
// too.
int channel_bio_read(channel_verify_context* verify, channel_ssl* ssl, void* buffer, int size,
                     BIO* bio, uint32_t* error) {
  uint32_t ignored = 0;
  if (error == NULL) error = &ignored;
  if (bio == NULL || buffer == NULL || size < 0) {
    *error = ssl_socket_error(EINVAL);
    return -1;
  }
  int r = BIO_read(bio, buffer, size);
  if (r == 0) {
    ssl_trace(verify, "The %s channel BIO_read detected end of file\n", ssl_type(verify));
    *error = ssl_socket_error(0);
  } else if (r < 0) {
    if (BIO_should_retry(bio)) {
      if (ssl != NULL && ssl->trace) {
        ssl_trace(verify, "The %s channel BIO_read would block\n", ssl_type(verify));
      }
      *error = ssl_socket_error(EAGAIN);
    } else {
      *error = errcode_from_errno(ERRCODE_KIND_SOCKET);
      ssl_trace(verify, "The %s channel BIO_read completed with error: %s\n", ssl_type(verify),
                errcode_text(*error));
      ssl_message_io(verify, CHANNEL_SSL_MSG_READ_FAILED, errcode_text(*error));
    }
  } else if (ssl != NULL && ssl->trace) {
    ssl_trace(verify, "The %s channel BIO_read completed with %d bytes read\n", ssl_type(verify),
              r);
  }
  return r;
}

// Lets one transport read fill the large buffer set in channel_ssl_create. Bytes can then sit in
// the handle while the transport shows nothing, so check channel_ssl_has_pending before waiting.
// Read-ahead may also take in plain bytes that follow the TLS session, which channel_bio_read
// would then not see.
void channel_ssl_read_ahead(channel_ssl* ssl) {
  if (ssl != NULL && ssl->handle != NULL) SSL_set_read_ahead(ssl->handle, 1);
}

// SSL_has_pending also counts bytes not yet decrypted, so 1 may stand for an incomplete record,
// and a read can still end in EAGAIN. The result is 0 until a handshake has set in_use.
int channel_ssl_has_pending(const channel_ssl* ssl) {
  return ssl != NULL && ssl->in_use && ssl->handle != NULL && SSL_has_pending(ssl->handle);
}
