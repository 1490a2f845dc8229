// Responses: the header read through the wire parser, then the content
// segment by segment into the incoming buffers (HTTP thread).

#include "engine/transport/httptrans_record.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>

#include "engine/runtime/byte_order.h"
#include "engine/runtime/encode.h"
#include "engine/runtime/thread.h"

// ---- Response (HTTP thread) ----

void httptrans_probe_timer(void* arg, sevTimer*, sevContext*);

// Runs from parse_segments once the whole body has been parsed. The state goes back to idle before
// the branches below choose what comes next, and at most one of them acts. They stand in order of
// precedence: an answered close, a request to resend, queued outgoing data, the tunnel close, an
// immediate poll, then a delayed probe.
static void response_done(httptrans_session* s) {
  httptrans_disable_incoming(s, "Response has been processed");
  if (s->content_received > s->content_length)
    TRACE(s, "There are %d extra bytes in buffer after processing response\n",
          (int)(s->content_received - s->content_length));
  httptrans_set_state(s, HTTPTRANS_IDLE);
  s->kept_alive = s->parser.keep_alive;
  // Taken and cleared here, so that the flag describes only the response that just ended and not
  // the next one.
  int carried_data = s->data_received;
  s->data_received = 0;
  // After the answer to the close no further request is prepared; whoever waits on the wake event
  // finds closed set.
  if (s->close_sent) {
    TRACE(s, "The tunnel close has been answered\n");
    s->closed = 1;
    event_set(s->wake);
  } else if (httptrans_prepare_resend(s)) {
    // The rest of a request the proxy cut off goes before anything new.
  } else if (s->out.count > 0) {
    httptrans_prepare_data(s);
  } else if (s->closing) {
    httptrans_prepare_close(s);
  } else if (carried_data) {
    // Data in this response leads to another poll at once instead of at the next tick of the poll
    // timer.
    httptrans_prepare_poll(s);
  } else if (s->delayed_probe) {
    TRACE(s, "Registering a delayed probe for a remote response %d ms hence\n", PROBE_MS);
    // An earlier probe timer is dropped first, so that at most one is registered and probe_timer
    // refers to it.
    sevDeregisterTimer(s->events, &s->probe_timer);
    sevRegisterTimer(s->events, PROBE_MS, 0, httptrans_probe_timer, s, &s->probe_timer);
    s->delayed_probe = 0;
  }
}

// One segment: 1 to go on, 0 to stop (stalled or fatal).
static int process_segment(httptrans_session* s, const httptrans_segment* g) {
  // A return of 0 makes parse_segments leave parse_pos where it is, so a segment refused for lack
  // of a buffer is still the next one when parsing resumes. A return of 1 consumes it.
  switch (g->type) {
    case HTTPTRANS_SEG_OPEN: {
      TRACE(s, "Processing a tunnel open segment, seq=%d, length=%d\n", (int)g->seq,
            (int)g->length);
      // The identifier is accepted once per session; a second open segment ends the session
      // instead of replacing it.
      if (s->open) {
        TRACE(s, "Error: the tunnel open response was unrequested\n");
        httptrans_fatal(s, httptrans_socket_error(ENOMEM), "A communication error has occured");
        return 0;
      }
      // Must come before the copy: the payload length comes from the peer, while the identifier
      // array has a fixed size.
      if (httptrans_segment_check(g) != 0) {
        TRACE(s, "Error: The tunnel open session identifier that is too long\n");
        httptrans_fatal(s, httptrans_socket_error(EMSGSIZE), "A communication error has occured");
        return 0;
      }
      memcpy(s->id, g->payload, g->length);
      s->id_length = (int)g->length;
      s->open = 1;
      // Two digits a byte and the terminator: a 3-byte identifier needs 7 characters.
      char hex[2 * HTTPTRANS_MAX_SESSION_ID + 1];
      if (hex_encode(s->id, (size_t)s->id_length, hex, sizeof hex) < 0) hex[0] = '\0';
      TRACE(s, "The tunnel open session identifier is '%s'\n", hex);
      event_set(s->wake);
      return 1;
    }
    case HTTPTRANS_SEG_DATA: {
      TRACE(s, "Processing a tunnel data segment, seq=%d, length=%d\n", (int)g->seq,
            (int)g->length);
      if (httptrans_segment_check(g) != 0) {
        TRACE(s,
              "Communication error: Encountered a data segment of length %d but the max should be "
              "%d\n",
              (int)g->length, HTTPTRANS_MAX_PAYLOAD);
        httptrans_fatal(s, httptrans_socket_error(EMSGSIZE), "A communication error has occured");
        return 0;
      }
      // Tested before a buffer is taken. Returning 1 lets parsing reach the end of the body, where
      // response_done can prepare the close.
      if (s->closing) {
        // Nobody reads any more: dropped, so that the close is never held up.
        TRACE(s, "Dropped a data segment of %d bytes of a closing tunnel\n", (int)g->length);
        return 1;
      }
      int index = httptrans_buffer_take(&s->in);
      if (index < 0) {
        TRACE(s, "No available buffers for receiving data\n");
        // Running out of buffers ends the session unless it is nonblocking; a nonblocking one
        // stalls and keeps the segment.
        if (!s->nonblocking) {
          httptrans_fatal(s, httptrans_socket_error(ENOMEM), "A communication error has occured");
          return 0;
        }
        // Resumed by httptrans_recv once it frees a buffer.
        s->last_error = httptrans_socket_error(EAGAIN);
        // The flag ends the loop in read_content. The read registration goes too, or the unread
        // bytes in the socket would keep invoking the callback while nothing can be stored.
        s->stalled = 1;
        httptrans_disable_incoming(s, "No incoming buffer");
        return 0;
      }
      TRACE(s, "Allocated incoming data buffer %d\n", index);
      memcpy(httptrans_buffer_bytes(&s->in, index), g->payload, g->length);
      s->in.length[index] = (int)g->length;
      httptrans_buffer_enqueue(&s->in, index);
      TRACE(s, "Enqueuing an incoming data buffer %d, length %d\n", index, (int)g->length);
      // Counts the bytes of payload, not segments, and is raised before the readers are told.
      s->pending += (int)g->length;
      httptrans_post_event(s, 1);
      // Read by response_done, which then polls again without delay.
      s->data_received = 1;
      return 1;
    }
    // Close, burst and stats segments are only traced and change nothing in the session. The
    // values shown are read only when the payload holds their 2 or 4 bytes, otherwise 0 is traced.
    case HTTPTRANS_SEG_CLOSE:
      TRACE(s, "Processing a tunnel close segment, seq=%d, length=%d\n", (int)g->seq,
            (int)g->length);
      return 1;
    case HTTPTRANS_SEG_BURST:
      TRACE(s, "Processing a tunnel burst segment, seq=%d, length=%d, count=%d\n", (int)g->seq,
            (int)g->length, g->length >= 2 ? be16_read(g->payload) : 0);
      return 1;
    case HTTPTRANS_SEG_STATS:
      TRACE(s, "Processing a tunnel stats segment, seq=%d, length=%d, stats_value=%d\n",
            (int)g->seq, (int)g->length, g->length >= 4 ? (int)be32_read(g->payload) : 0);
      return 1;
    // Segments of an unknown type are skipped, so they do not break the exchange.
    default: return 1;
  }
}

// Called again after each read, it continues at parse_pos. With 100 bytes of content, 60 received
// and a first segment of 40, parse_pos becomes 40 and the next call sees 20 bytes. If those hold
// no complete segment, used is 0 and the rest waits for more data.
static void parse_segments(httptrans_session* s) {
  size_t available =
      (s->content_received < s->content_length ? s->content_received : s->content_length);
  while (s->state == HTTPTRANS_RESPONSE_CONTENT) {
    httptrans_segment g;
    size_t used = httptrans_segment_next(s->content + s->parse_pos, available - s->parse_pos, &g);
    if (used == 0) break;
    if (!process_segment(s, &g)) return;
    // Moved only after the segment was accepted; moving it earlier would lose the data of a
    // stalled segment.
    s->parse_pos += used;
  }
  // More of the body is still to come, so an incomplete segment at the end is no error yet.
  if (s->content_received < s->content_length) return;
  if (s->parse_pos < s->content_length) {
    // The whole body is here and ends inside a segment.
    TRACE(s, "Communication error: the response content ends inside a tunnel segment\n");
    httptrans_fatal(s, httptrans_socket_error(EMSGSIZE), "A communication error has occured");
    return;
  }
  response_done(s);
}

// The error argument counts only when r is negative; at end of file errno says nothing, so that
// case uses 0 and ECONNRESET.
static void read_failed(httptrans_session* s, ssize_t r, int error, const char* reason) {
  if (r == 0) {
    // A resend is tried only while no byte of the response has arrived. Once some have, the loss
    // of the connection is fatal.
    if (s->response_bytes == 0 && httptrans_resend_on_new_connection(s, 0)) return;
    TRACE(s, "End of file reading from the HTTP socket\n");
    // The peer (server or proxy) ended the connection in mid-exchange.
    httptrans_fatal(s, httptrans_socket_error(ECONNRESET), "End of file on the HTTP socket");
    return;
  }
  if (s->response_bytes == 0 && httptrans_resend_on_new_connection(s, error)) return;
  TRACE(s, "Error reading from the HTTP socket: %s\n", strerror(error));
  (void)reason;
  httptrans_fatal(s, httptrans_socket_error(error), "A socket error has occured");
}

// Takes over the bytes that arrived behind the header. If one read gave 300 bytes and the header
// used 180, n is 120; with a content length of 1000 all 120 are copied and 880 remain for
// read_content.
static void start_content(httptrans_session* s, const char* rest, size_t n) {
  s->content_length = (size_t)s->parser.content_length;
  s->content_received = 0;
  s->parse_pos = 0;
  TRACE(s, "Done processing headers %d bytes of content to follow\n", (int)s->content_length);
  size_t take = n < s->content_length ? n : s->content_length;
  memcpy(s->content, rest, take);
  s->content_received = take;
  if (n > take)
    TRACE(s, "There are %d extra bytes in buffer after processing response\n", (int)(n - take));
  httptrans_set_state(s, HTTPTRANS_RESPONSE_CONTENT);
}

// Makes one recv a call. A header spread over several reads is completed by later callbacks, since
// the parser keeps its progress in the session.
static void read_header(httptrans_session* s) {
  char buffer[HTTPTRANS_RESPONSE_HEADER_SIZE];
  ssize_t r = recv(s->socket, buffer, sizeof buffer - 1, 0);
  if (r < 0 && httptrans_would_block(errno)) {
    TRACE(s, "The HTTP socket recv operation returned EWOULDBLOCK\n");
    // The count is run down by the poll timer, which gives up on the response when it is used up.
    s->response_wait = RESPONSE_WAIT_BLOCKED_TICKS;
    return;
  }
  if (r <= 0) {
    read_failed(s, r, errno, "A socket error has occured");
    return;
  }
  // From here on read_failed no longer tries a new connection for this request.
  s->response_bytes += (int)r;
  TRACE(s, "Read %d bytes of response header from the HTTP socket\n", (int)r);
  size_t used = 0;
  // Negative is an overlong line, 0 asks for more bytes, and positive means the header is
  // complete, with used telling where the content starts.
  int result = httptrans_header_feed(&s->parser, buffer, (size_t)r, &used);
  if (result < 0) {
    TRACE(s, "The HTTP response header line is longer than %d bytes\n",
          HTTPTRANS_RESPONSE_HEADER_SIZE);
    httptrans_fatal(s, httptrans_socket_error(EMSGSIZE), "A communication error has occured");
    return;
  }
  if (result == 0) return;
  // A response without content is fatal even if its status was good; EMSGSIZE stands in when the
  // parser recorded no error of its own.
  if (s->parser.content_length == 0) {
    int error = s->parser.error != 0 ? s->parser.error : EMSGSIZE;
    TRACE(s, s->parser.status_ok ? "The HTTP response has no content\n"
                                 : "The last HTTP tunnel request failed\n");
    httptrans_fatal(s, httptrans_socket_error(error), "A communication error has occured");
    return;
  }
  start_content(s, buffer + used, (size_t)r - used);
}

// Parses before it reads, because unparsed bytes may already be there: those that came with the
// header, or those left behind by a stall.
static void read_content(httptrans_session* s) {
  parse_segments(s);
  // Finishing the response changes the state and so ends the loop. Each recv asks for no more than
  // the rest of the body, so it takes nothing beyond it from the socket.
  while (s->state == HTTPTRANS_RESPONSE_CONTENT && !s->stalled &&
         s->content_received < s->content_length) {
    ssize_t r = recv(s->socket, s->content + s->content_received,
                     s->content_length - s->content_received, 0);
    if (r < 0 && httptrans_would_block(errno)) {
      s->response_wait = RESPONSE_WAIT_BLOCKED_TICKS;
      return;
    }
    if (r <= 0) {
      read_failed(s, r, errno, "Socket error have occured");
      return;
    }
    TRACE(s, "Read %d bytes of response content from the HTTP socket\n", (int)r);
    s->content_received += (size_t)r;
    parse_segments(s);
  }
}

void httptrans_process_response(void* arg, int, sevSocketReg*, sevContext*) {
  httptrans_session* s = (httptrans_session*)arg;
  TRACE(s, "The HTTP incoming callback is invoked\n");
  // Held until the callback ends; the functions above rely on it and do not lock for themselves.
  lock_acquire(s->lock, -1);
  // Only the first event of a response resets the parser; doing so on later ones would discard a
  // half-read header.
  if (s->state == HTTPTRANS_WAITING_RESPONSE) {
    httptrans_header_reset(&s->parser);
    httptrans_set_state(s, HTTPTRANS_RESPONSE_HEADER);
    TRACE(s, "The HTTP header processing state is now: %s\n", "looking for the request result");
  }
  if (s->state == HTTPTRANS_RESPONSE_HEADER) read_header(s);
  // Not an else: read_header may just have moved on to the content, and bytes it already copied
  // might bring no further socket event.
  if (s->state == HTTPTRANS_RESPONSE_CONTENT) read_content(s);
  lock_release(s->lock);
  TRACE(s, "The HTTP incoming callback completes\n");
}
