#pragma once
// HTTP tunnel: one two-way byte stream to a transfer server carried in HTTP
// requests, directly or through an HTTP proxy. Outgoing bytes travel as data
// segments in a GET cookie (content of 2047 bytes or less, URL-safe base64) or
// a POST body; the server's bytes come back as segments in each response body
// (httptrans_wire.h). One request is outstanding at a time; with nothing to
// send the tunnel polls every 500 ms. Through a proxy requests start as large
// as direct ones; once a proxy has cut one off (squid does when a body fills
// its 512 KiB buffer), the rest of the session keeps below that size and
// sends what was cut off again. A private HTTP thread does all socket
// work; callers use the sockets-like calls below.
//
// Request header lines end with a bare "\n" (no carriage return), and a GET
// carries Content-Type, Proxy-Connection and HTTP-Version headers it does not
// need: the tunnel endpoints in use expect exactly these forms.
//
// Every call but httptrans_init takes the session; failures set errno (socket
// kind, errcode.h). Callers of recv, send and select wait for engine thread
// alerts, so they must be engine threads (created or attached).

#include <sys/socket.h>

typedef struct httptrans_session httptrans_session;

// printf-style trace: (user data, format, arguments...).
typedef int (*httptrans_trace_fn)(void* data, const char* format, ...);

// Session states.
enum {
  HTTPTRANS_IDLE = 0,
  HTTPTRANS_PREPARING = 1,
  HTTPTRANS_SENDING_HEADER = 2,
  HTTPTRANS_SENDING_CONTENT = 3,
  HTTPTRANS_WAITING_RESPONSE = 4,
  HTTPTRANS_RESPONSE_HEADER = 5,
  HTTPTRANS_RESPONSE_CONTENT = 6,
  HTTPTRANS_TERMINATING = 7,
};

enum { HTTPTRANS_CNTRL_LOCAL_ADDRESS = 1 };

// Resolves the target (the proxy when proxy_host is given and not empty, else
// the server) and allocates the buffers. trace must not be NULL. NULL on failure.
httptrans_session* httptrans_init(const char* server, int server_port, const char* proxy_host,
                                  int proxy_port, httptrans_trace_fn trace, void* trace_data);
// Starts the HTTP thread, connects and opens the tunnel: 0, or -1 (EINVAL when
// already open, ENOMEM when the thread cannot start, else the last error).
// timeout_ms <= 0: no deadline for the TCP connect.
int httptrans_connect(httptrans_session* s, int timeout_ms);
// 1 once a connect made the TCP connection to its target (the proxy, when
// there is one), whatever became of the tunnel after; else 0.
int httptrans_target_reached(httptrans_session* s);
// Cuts a connect short: waiting for the tunnel to open fails at once, a TCP
// connect in progress at the next check (ETIMEDOUT). On an open tunnel that
// httptrans_term is closing, the wait for the close's answer ends at once.
void httptrans_abort_connect(httptrans_session* s);
// Command HTTPTRANS_CNTRL_LOCAL_ADDRESS copies the local socket address
// (sockaddr_storage) into arg: 0; anything else: -1 with EINVAL.
int httptrans_cntrl(httptrans_session* s, int command, void* arg);
// Bytes copied / accepted, or -1 (EAGAIN in nonblocking mode when nothing was
// done; once the tunnel has ended, the error that ended it: ETIMEDOUT for the
// response wait, ECONNREFUSED for a refused request, ECONNRESET when the peer
// closed the connection, EMSGSIZE for a bad response, a socket error, or
// ECONNABORTED when it was ended from this side).
int httptrans_recv(httptrans_session* s, void* buffer, int size);
int httptrans_send(httptrans_session* s, const void* data, int length);
// Bytes waiting in the incoming queue.
int httptrans_get_pending(httptrans_session* s);
// 0 blocking, 1 nonblocking: 0; any other mode: -1, mode kept.
int httptrans_set_session_mode(httptrans_session* s, int mode);
// Waits until reading (incoming data queued) or writing (an outgoing buffer
// free) is possible for the flags that point at true values: 0 ready (flags
// updated), 1 interrupted or timed out (flags false), -1 when the tunnel has
// ended (its error, as for httptrans_recv). timeout_ms < 0: no limit.
// *interrupt set by httptrans_select_interrupt ends the wait; it is cleared on
// return.
int httptrans_select(httptrans_session* s, int* read, int* write, int timeout_ms,
                     int* interrupt);
// Sets *interrupt and wakes the first waiter using it: 1, 0 none waiting, -1
// (EINVAL) without interrupt.
int httptrans_select_interrupt(httptrans_session* s, int* interrupt);
// Closes an open tunnel (its queued data and a close segment go in a last
// request, which is waited for a few seconds at most: until it is sent, or
// through a proxy until it is answered), then stops the HTTP thread and frees
// the session.
void httptrans_term(httptrans_session* s);

// Diagnostics for tests: the session state and the maximum data segments per request.
int httptrans_get_state(httptrans_session* s);
int httptrans_get_max_burst(httptrans_session* s);
