#pragma once
// Transport BIOs: OpenSSL BIO methods through which TLS records (and the
// channel's plain bytes before and between TLS sessions) reach a transport.
//
// clang-format off
//   method name       data block                     write / read       pending
//   "tcp_transport"   socket descriptor              send() / recv()    FIONREAD
//   "http_transport"  HTTP tunnel session            httptrans_send /   httptrans_get_pending
//                                                    httptrans_recv
//   "udp_transport"   udptrans session, connection   udptrans_send/recv udptrans_get_connection_pending
// clang-format on
//
// Each method is built on first use and kept for the life of the process; its
// type index is a fresh BIO_get_new_index() with the source-sink and
// descriptor bits (0x500) added.
//
// Every transport BIO keeps OpenSSL's close flag and init flag. The close flag
// says whether freeing the BIO also closes the transport under it; the
// transports make their BIOs with it off. On a "tcp_transport" BIO the flag
// BIO_FLAG_ABORTIVE_CLOSE makes that close a plain close() instead of the
// graceful SockShutdown (sev.h).
//
// Control commands answered by "tcp_transport":
//   BIO_CTRL_RESET 1, BIO_CTRL_GET_CLOSE / SET_CLOSE, BIO_CTRL_PENDING (FIONREAD
//   count, -1 when not initialised), BIO_CTRL_FLUSH and BIO_CTRL_DUP 1,
//   BIO_C_SET_FD (closes the current socket as destroy does, then takes the
//   int pointed to), BIO_C_GET_FD (-1 when not initialised); anything else 0.

struct bio_st;
typedef struct bio_st BIO;
struct bio_method_st;
typedef struct httptrans_session httptrans_session;
typedef struct bio_method_st BIO_METHOD;

// The engine's abortive-close BIO flag.
#define BIO_FLAG_ABORTIVE_CLOSE 0x800000

// The "tcp_transport" method, or NULL when OpenSSL cannot make it (a later
// call tries again).
const BIO_METHOD* bio_tcp_method(void);

// A new "tcp_transport" BIO over socket, initialised, with the close flag
// (BIO_CLOSE / BIO_NOCLOSE) given; NULL when the method or the BIO cannot be made.
BIO* bio_tcp_new(int socket, int close_flag);

// The "http_transport" method and a new BIO over the tunnel; with the close
// flag set, freeing the BIO also ends the tunnel (httptrans_term). Reads and
// writes that would block (EAGAIN) set the retry flags.
const BIO_METHOD* bio_http_method(void);
BIO* bio_http_new(httptrans_session* tunnel, int close_flag);
struct udptrans_session;
// A new "udp_transport" BIO over connection cid of a reliable UDP session,
// initialised, with the close flag given (set: freeing the BIO destroys the
// connection); NULL when the method or the BIO cannot be made.
BIO* bio_udp_new(struct udptrans_session* session, int cid, int close_flag);

// Closes the socket of a "tcp_transport" BIO that owns it (close flag set and
// initialised): close() with BIO_FLAG_ABORTIVE_CLOSE, else SockShutdown. The
// BIO is then no longer initialised.
void bio_tcp_close_socket(BIO* bio);

// Waits until the transport under the BIO can be read from / written to:
// 0 ready, 1 timed out, -1 error (errno holds the reason; ECANCELED once the
// BIO's wake descriptor is readable). timeout_ms -1: no limit. A BIO of no
// known transport sets errno to EINVAL and gives -1.
int bio_transport_wait_readable(BIO* bio, int timeout_ms);
int bio_transport_wait_writable(BIO* bio, int timeout_ms);

// Makes every later wait on the BIO also watch wake_fd (-1: none), which the
// owner makes readable to cut the waits short from another thread; it must
// stay open while the BIO lives. 1, or 0 (errno EINVAL) for an unknown BIO.
int bio_transport_set_wake_fd(BIO* bio, int wake_fd);

// Switches the transport under the BIO between blocking (1) and non-blocking
// (0) mode: the transport's result, or -1 (errno EINVAL) for an unknown BIO.
int bio_transport_set_blocking(BIO* bio, int blocking);
