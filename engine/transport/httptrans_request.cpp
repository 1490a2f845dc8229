// Requests: the content built from the queued data (or a poll), the header
// that carries it in a GET cookie or a POST body, and the sending of both
// on the HTTP thread.

#include "engine/transport/httptrans_record.h"

#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include "engine/runtime/byte_order.h"
#include "engine/runtime/clock.h"
#include "engine/runtime/encode.h"
#include "engine/runtime/thread.h"

// ---- Request content ----

void httptrans_rewind_request(httptrans_session* s) {
  s->request_start = 0;
  s->request_length = 0;
  s->data_count = 0;
}

size_t httptrans_append_segment(httptrans_session* s, int type, const void* payload,
                                uint32_t length) {
  size_t at = s->request_length;
  httptrans_segment_header(s->request + at, type, s->seq++, length);
  if (length > 0) memcpy(s->request + at + HTTPTRANS_SEGMENT_HEADER, payload, length);
  s->request_length += HTTPTRANS_SEGMENT_HEADER + length;
  return at;
}

static void append_open_and_bursts(httptrans_session* s) {
  size_t at = httptrans_append_segment(s, HTTPTRANS_SEG_OPEN, s->id, (uint32_t)s->id_length);
  TRACE(s, "Appended a tunnel open segment at offset %d, seq=%d length=%d\n", (int)at,
        (int)(s->seq - 1), s->id_length);
  static const unsigned char zero[2] = {0, 0};
  static const char* const kNames[2] = {"included", "capacity"};
  for (int i = 0; i < 2; i++) {
    at = httptrans_append_segment(s, HTTPTRANS_SEG_BURST, zero, 2);
    s->burst_pos[i] = at + HTTPTRANS_SEGMENT_HEADER;
    TRACE(s, "Appended a tunnel %s burst segment at offset %d, seq=%d length=%d\n", kNames[i],
          (int)at, (int)(s->seq - 1), 2);
  }
}

void httptrans_send_request(void* arg, int, sevSocketReg*, sevContext*);
void httptrans_process_response(void* arg, int, sevSocketReg*, sevContext*);

void httptrans_enable_outgoing(httptrans_session* s) {
  if (s->write_reg != NULL || s->state != HTTPTRANS_PREPARING) return;
  TRACE(s, "Enabling HTTP outgoing callbacks\n");
  if (!sevRegisterSocket(s->events, s->socket, SEV_WRITE, httptrans_send_request, s, &s->write_reg))
    httptrans_fatal(s, errcode_make(ENOMEM, ERRCODE_KIND_RUNTIME), "No memory");
}

static void set_burst_counts(httptrans_session* s) {
  int included = s->data_count;
  int capacity = included < CAPACITY_BASE ? CAPACITY_BASE - included : 1;
  be16_write(s->request + s->burst_pos[0], (uint16_t)included);
  be16_write(s->request + s->burst_pos[1], (uint16_t)capacity);
  TRACE(s, "Set request burst counts to %d and %d\n", included, capacity);
  httptrans_enable_outgoing(s);
}

void httptrans_prepare_poll(httptrans_session* s) {
  if (s->in.free_count <= POLL_FREE_MIN) {
    TRACE(s, "Tunnel poll request supressed - insufficient incomming buffer capacity\n");
    s->poll_suppressed = 1;
    return;
  }
  s->poll_suppressed = 0;
  httptrans_rewind_request(s);
  httptrans_set_state(s, HTTPTRANS_PREPARING);
  TRACE(s, "Preparing a tunnel poll request\n");
  append_open_and_bursts(s);
  set_burst_counts(s);
}

// Behind the last queued data of a closing tunnel: the close segment.
static void append_close_after_data(httptrans_session* s) {
  if (!s->closing || s->close_sent || s->out.count > 0) return;
  size_t at = httptrans_append_segment(s, HTTPTRANS_SEG_CLOSE, NULL, 0);
  TRACE(s, "Appended a tunnel close segment at offset %d, seq=%d\n", (int)at, (int)(s->seq - 1));
  s->close_sent = 1;
}

void httptrans_prepare_data(httptrans_session* s) {
  if (s->state != HTTPTRANS_IDLE || s->out.count == 0) return;
  httptrans_rewind_request(s);
  httptrans_set_state(s, HTTPTRANS_PREPARING);
  TRACE(s, "Preparing a tunnel data request\n");
  append_open_and_bursts(s);
  while (s->data_count < s->max_burst && s->out.count > 0) {
    int index = httptrans_buffer_dequeue(&s->out);
    size_t at =
        httptrans_append_segment(s, HTTPTRANS_SEG_DATA, httptrans_buffer_bytes(&s->out, index),
                                 (uint32_t)s->out.length[index]);
    s->data_count++;
    TRACE(s,
          "Appended a tunnel data segment at offset %d, seq=%d length=%d, new tunnel data "
          "segment count=%d\n",
          (int)at, (int)(s->seq - 1), s->out.length[index], s->data_count);
    httptrans_buffer_give(&s->out, index);
    TRACE(s, "Deallocated outgoing data buffer %d (Free count: %d)\n", index, s->out.free_count);
    if (s->out.free_count == WRITABLE_FREE) httptrans_post_event(s, 0);
  }
  append_close_after_data(s);
  set_burst_counts(s);
}

void httptrans_prepare_close(httptrans_session* s) {
  if (s->state != HTTPTRANS_IDLE || s->close_sent) return;
  if (s->out.count > 0) {
    httptrans_prepare_data(s);
    return;
  }
  httptrans_rewind_request(s);
  httptrans_set_state(s, HTTPTRANS_PREPARING);
  TRACE(s, "Preparing a tunnel close request\n");
  append_open_and_bursts(s);
  append_close_after_data(s);
  set_burst_counts(s);
}

void httptrans_prepare_next(httptrans_session* s) {
  if (s->close_sent) return;
  if (s->closing)
    httptrans_prepare_close(s);
  else
    httptrans_prepare_poll(s);
}

// The next data segments of a request a proxy cut off, at most max_burst,
// behind a new open segment and bursts written over what went before them:
// the segments keep their sequence numbers, so the server takes each once.
int httptrans_prepare_resend(httptrans_session* s) {
  if (s->state != HTTPTRANS_IDLE || s->resend_at >= s->resend_end) return 0;
  size_t first = s->resend_at, end = first;
  int count = 0;
  httptrans_segment g;
  while (count < s->max_burst && end < s->resend_end) {
    size_t used = httptrans_segment_next(s->request + end, s->resend_end - end, &g);
    if (used == 0) break;
    end += used;
    count++;
  }
  size_t header = 3 * HTTPTRANS_SEGMENT_HEADER + (size_t)s->id_length + 2 * 2;
  s->resend_at = count > 0 ? end : s->resend_end;
  if (count == 0 || first < header) return 0;
  httptrans_set_state(s, HTTPTRANS_PREPARING);
  TRACE(s, "Preparing a tunnel request with %d data segments of a request the proxy cut off\n",
        count);
  s->request_length = first - header;
  append_open_and_bursts(s);
  s->request_start = first - header;
  s->request_length = end;
  s->data_count = count;
  set_burst_counts(s);
  return 1;
}

// ---- Formatting and sending the request (HTTP thread) ----

// clang-format off
static const char kGetDirect[] =
    "GET /brevanto/tunnel/v2/http?unique=%lld HTTP/1.1\nHTTP-Version: HTTP/1.1\n"
    "Content-Type: application/x-www-form-urlencoded; charset=UTF8\nProxy-Connection: Keep-Alive\n"
    "Cookie: p=%s\nUser-Agent: Brevanto HTTP Tunnel Client\nHost: %s:%d\n"
    "Accept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2\nConnection: keep-alive\n\n";
static const char kGetProxy[] =
    "GET http://%s:%d/brevanto/tunnel/v2/http?unique=%lld HTTP/1.1\nHTTP-Version: HTTP/1.1\n"
    "Content-Type: application/x-www-form-urlencoded; charset=UTF8\nProxy-Connection: Keep-Alive\n"
    "Cookie: p=%s\nUser-Agent: Brevanto HTTP Tunnel Client\nHost: %s:%d\n"
    "Accept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2\nConnection: keep-alive\n\n";
static const char kPostDirect[] =
    "POST /brevanto/tunnel/v2/http?unique=%lld HTTP/1.1\nHTTP-Version: HTTP/1.1\n"
    "Content-Type: application/x-www-form-urlencoded; charset=UTF8\nProxy-Connection: Keep-Alive\n"
    "User-Agent: Brevanto HTTP Tunnel Client\nHost: %s:%d\nContent-Length: %d\n"
    "Accept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2\nConnection: keep-alive\n\n";
static const char kPostProxy[] =
    "POST http://%s:%d/brevanto/tunnel/v2/http?unique=%lld HTTP/1.1\nHTTP-Version: HTTP/1.1\n"
    "Content-Type: application/x-www-form-urlencoded; charset=UTF8\nProxy-Connection: Keep-Alive\n"
    "User-Agent: Brevanto HTTP Tunnel Client\nHost: %s:%d\nContent-Length: %d\n"
    "Accept: text/html, image/gif, image/jpeg, *; q=.2, */*; q=.2\nConnection: keep-alive\n\n";
// clang-format on

// 1 when the header was formatted, 0 after a fatal error.
static int format_request(httptrans_session* s) {
  s->header_sent = 0;
  s->content_sent = 0;
  const unsigned char* content = s->request + s->request_start;
  size_t content_length = s->request_length - s->request_start;
  s->content_to_send = content_length;
  s->acked_at_start = httptrans_bytes_acked(s);
  int64_t now_us = 0;
  time_now_us(&now_us);
  long long unique = (long long)(now_us / 1000);
  int n;
  if (content_length > GET_CONTENT_MAX) {
    int length = (int)content_length;
    n = s->use_proxy ? snprintf(s->header, sizeof s->header, kPostProxy, s->server, s->server_port,
                                unique, s->server, s->server_port, length)
                     : snprintf(s->header, sizeof s->header, kPostDirect, unique, s->server,
                                s->server_port, length);
    if (n > 0 && n < (int)sizeof s->header)
      TRACE(s, "Generated an HTTP POST request: header_length=%d, content_length=%d\n", n, length);
  } else {
    int encoded = base64_encode_url(content, content_length, s->cookie, sizeof s->cookie);
    if (encoded < 0) {
      TRACE(s, "Failed to encode cookie payload to base64\n");
      httptrans_fatal(s, errcode_make(EINVAL, ERRCODE_KIND_RUNTIME), "Base64 encoding failure");
      return 0;
    }
    TRACE(s, "Encoded %d bytes payload in cookie, new size=%d\n", (int)content_length, encoded);
    n = s->use_proxy ? snprintf(s->header, sizeof s->header, kGetProxy, s->server, s->server_port,
                                unique, s->cookie, s->server, s->server_port)
                     : snprintf(s->header, sizeof s->header, kGetDirect, unique, s->cookie,
                                s->server, s->server_port);
    if (n > 0 && n < (int)sizeof s->header)
      TRACE(s, "Generated an HTTP GET request: header_length=%d, cookie='%s'\n", n, s->cookie);
    s->content_to_send = 0;
  }
  if (n < 0 || n >= (int)sizeof s->header) {
    TRACE(s, "Header buffer overflow detected while preparing request\n");
    httptrans_fatal(s, errcode_make(ENOMEM, ERRCODE_KIND_RUNTIME),
                    "Header buffer overflow detected");
    return 0;
  }
  s->header_length = (size_t)n;
  s->excessive_countdown = EXCESSIVE_TICKS;
  s->resent = 0;
  return 1;
}

int httptrans_would_block(int error) {
  return error == EINTR || error == EAGAIN || error == EWOULDBLOCK || error == EINPROGRESS ||
         error == EALREADY || error == ENOTCONN || error == EPROTO;
}

// A connection the peer ended between requests (a proxy that serves one
// request per connection does): the request may be sent again on a new one.
static int connection_lost(int error) {
  return error == 0 || error == EPIPE || error == ECONNRESET || error == ECONNABORTED;
}

int httptrans_reopen_connection(httptrans_session* s);
int httptrans_check_idle_connection(httptrans_session* s);

// A request a proxy took at least a buffer's worth of, or took on a fresh
// connection, and ended without a word: cut off for its size (a proxy that
// closed an idle connection took none of it). A connection is used again
// only after an answer that said it stays open, so a proxy's close after
// its answer is no cut. Only larger requests than a proxy's buffer holds
// count, and only once.
static int cut_off_by_proxy(httptrans_session* s) {
  if (!s->use_proxy || s->max_burst <= PROXY_BURST || s->data_count <= PROXY_BURST) return 0;
  uint64_t acked = httptrans_bytes_acked(s) - s->acked_at_start;
  TRACE(s, "The proxy acknowledged %llu bytes of the request before it ended the connection\n",
        (unsigned long long)acked);
  return s->requests_on_connection <= 1 || acked >= PROXY_BUFFER;
}

// From now on every request takes what the proxy buffers, starting with the
// data segments of the one it cut off.
static int resend_in_pieces(httptrans_session* s) {
  TRACE(s, "The proxy cut off a request of %d data segments; at most %d from now on\n",
        s->data_count, PROXY_BURST);
  s->max_burst = PROXY_BURST;
  s->resend_at = s->burst_pos[1] + 2;
  s->resend_end = s->request_length;
  if (!httptrans_reopen_connection(s)) return 1;
  httptrans_set_state(s, HTTPTRANS_IDLE);
  if (!httptrans_prepare_resend(s))
    httptrans_fatal(s, httptrans_socket_error(ECONNRESET), "A request was cut off");
  return 1;
}

int httptrans_resend_on_new_connection(httptrans_session* s, int error) {
  // A close that meets an ended connection goes no further: the peer that
  // ended it was going anyway, and a new connection would only wait for it.
  if (!connection_lost(error) || s->response_bytes > 0 || s->close_sent) return 0;
  if (cut_off_by_proxy(s)) return resend_in_pieces(s);
  if (s->requests_on_connection <= 1 || s->resent) return 0;
  TRACE(s, "The HTTP connection was closed by the peer; resending the request on a new one\n");
  s->resent = 1;
  if (!httptrans_reopen_connection(s)) return 1;
  s->requests_on_connection = 1;
  s->header_sent = 0;
  s->content_sent = 0;
  httptrans_set_state(s, HTTPTRANS_SENDING_HEADER);
  return 1;
}

// Bytes sent (0 when it would block), or -1 after a fatal error.
static int socket_send(httptrans_session* s, const void* data, size_t length, int header) {
  ssize_t r = send(s->socket, data, length, MSG_NOSIGNAL);
  if (r >= 0) {
    TRACE(s, "Sent %d bytes of %s\n", (int)r, header ? "an HTTP header" : "HTTP content");
    return (int)r;
  }
  int error = errno;
  if (httptrans_would_block(error)) {
    TRACE(s, "The socket send operation returns EWOULDBLOCK\n");
    return 0;
  }
  if (httptrans_resend_on_new_connection(s, error)) return -1;
  TRACE(s, "Error writing to the HTTP socket: %s\n", strerror(error));
  httptrans_fatal(s, httptrans_socket_error(error), "A socket error has occured");
  return -1;
}

static void request_sent(httptrans_session* s) {
  if (s->close_sent && !s->use_proxy) {
    // The server reads the whole request whatever becomes of this side; a
    // proxy may drop a request whose client went, so through one the
    // answer is waited for.
    TRACE(s, "The tunnel close has been sent\n");
    s->closed = 1;
    event_set(s->wake);
  }
  httptrans_set_state(s, HTTPTRANS_WAITING_RESPONSE);
  s->response_wait = RESPONSE_WAIT_TICKS;
  httptrans_disable_outgoing(s, "Request send complete");
  if (s->read_reg == NULL) {
    TRACE(s, "Enabling HTTP incoming callbacks\n");
    if (!sevRegisterSocket(s->events, s->socket, SEV_READ, httptrans_process_response, s,
                           &s->read_reg))
      httptrans_fatal(s, errcode_make(ENOMEM, ERRCODE_KIND_RUNTIME), "No memory");
  }
}

// A reopened connection is ready when its pending error is clear.
static int reconnect_done(httptrans_session* s) {
  int error = 0;
  socklen_t length = sizeof error;
  if (getsockopt(s->socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0) error = errno;
  if (error == EINPROGRESS || error == EALREADY) return 0;
  if (error != 0) {
    TRACE(s, "The TCP connection attempt to %s, port %d failed: %s\n",
          s->use_proxy ? s->proxy : s->server, s->use_proxy ? s->proxy_port : s->server_port,
          strerror(error));
    httptrans_fatal(s, httptrans_socket_error(error), "A socket error has occured");
    return 0;
  }
  s->reconnecting = 0;
  return 1;
}

void httptrans_send_request(void* arg, int, sevSocketReg*, sevContext*) {
  httptrans_session* s = (httptrans_session*)arg;
  TRACE(s, "The HTTP outgoing callback is invoked\n");
  lock_acquire(s->lock, -1);
  if (s->reconnecting && !reconnect_done(s)) {
    lock_release(s->lock);
    return;
  }
  if (s->state == HTTPTRANS_PREPARING) {
    if (httptrans_check_idle_connection(s)) goto done;
    if (!format_request(s)) goto done;
    s->requests_on_connection++;
    s->response_bytes = 0;
    httptrans_set_state(s, HTTPTRANS_SENDING_HEADER);
  }
  if (s->state == HTTPTRANS_SENDING_HEADER) {
    while (s->header_sent < s->header_length) {
      int r = socket_send(s, s->header + s->header_sent, s->header_length - s->header_sent, 1);
      if (r <= 0) goto done;
      s->header_sent += (size_t)r;
    }
    if (s->content_to_send == 0) {
      request_sent(s);
      goto done;
    }
    httptrans_set_state(s, HTTPTRANS_SENDING_CONTENT);
  }
  if (s->state == HTTPTRANS_SENDING_CONTENT) {
    while (s->content_sent < s->content_to_send) {
      int r = socket_send(s, s->request + s->request_start + s->content_sent,
                          s->content_to_send - s->content_sent, 0);
      if (r <= 0) goto done;
      s->content_sent += (size_t)r;
    }
    if (s->data_count > 0) {
      TRACE(s, "The last request contained data - requesting delayed probe for response\n");
      s->delayed_probe = 1;
    } else {
      TRACE(s, "The last request contained no data\n");
    }
    request_sent(s);
  }
done:
  lock_release(s->lock);
  TRACE(s, "The HTTP outgoing callback completes\n");
}
