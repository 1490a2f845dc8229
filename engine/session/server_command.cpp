/*
 * Asks a server for its host name over a short command exchange and puts the answer into the
 * session's URL list. LBProbe tries the addresses of the first list entry one after another with a
 * single svr_connect_info, which holds the state of one exchange at a time. svr_connect_probe
 * connects, sends an opening line and waits for events; the incoming callback starts TLS when the
 * peer asks for it, sends the request and collects the reply until its newline. The callback, the
 * time-out thread and a cancel all end that wait through finish, under the info's lock. Running
 * probes are kept on a global list so that LBProbe_cancel can reach them from another thread.
 */
#include "engine/session/server_command.h"

#include <arpa/inet.h>
#include <ctype.h>
#include <errno.h>
#include <openssl/bio.h>
#include <openssl/ssl.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/thread.h"
#include "engine/session/codec/json.h"
#include "engine/session/session_record.h"
#include "engine/session/url_list.h"
#include "engine/transport/bio_transport.h"
#include "engine/transport/channel_ssl.h"
#include "engine/transport/tcp_transport.h"

static const char kName[] = "server command";
static const char kHostinfoRequest[] = "{ \"command\" : \"hostinfo\" }\n";
// HOST_COMPARE bounds the comparison of relay and server in rewrite_url_list: names equal in their
// first 128 characters count as the same host.
enum { TIMEOUT_JOIN_MS = 90000, HANDSHAKE_MS = 30000, PASSES = 3, HOST_COMPARE = 128 };

// The lock guards the fields cancel and the time-out thread reach; it is
// never held across a wait on the network, so that cancel is prompt. The
// exchange itself (connect, handshake, reply) runs on the probing thread.
struct svr_connect_info {
  SSL_CTX* ssl_context;
  const session_sinks* sinks;
  transport_trace_fn trace_fn;
  void* trace_context;
  int lock;
  int tls_trace;
  // Never reset: once cancelled, an info fails every later probe, so the remaining passes of
  // LBProbe end quickly too.
  int cancelled;  // under the lock
  int wake_fd;    // readable once cancelled: ends every wait on the BIO
  // the current exchange
  char* host;
  // The server meant, handed to the TLS verification. host is the one really connected to; the two
  // differ when the connection is relayed.
  char* server;
  int port;
  const transport_ops* ops;
  void* transport;
  BIO* bio;
  channel_ssl ssl;
  channel_verify_context verify;
  int root_depth;
  unsigned char identity_verified;
  // Set once the handshake is complete. It selects encrypted or plain reads and decides whether
  // closing says goodbye to the peer.
  int tls_active;
  int incoming_registered;
  // Whoever ends the wait first clears this under the lock; later callbacks, time-outs and cancels
  // then find nothing to end.
  int waiting_reply;
  // -1 for none. A cancel may alert the thread, but only the probe joins it.
  int timeout_thread;
  // One byte beyond the receive limit holds the terminator that the string functions need.
  char buffer[SVR_CONNECT_RECEIVE_MAX + 1];
  size_t fill;
  // Holds the failure to report and is never set to 0: success shows in hostname.
  int result;
  // Outlives the exchange: kept until the next probe starts or the info is freed.
  char* hostname;
};

// Returns NULL after releasing whatever was made when a part cannot be had. The SSL context, sinks
// and trace context are kept as plain pointers and not freed with the info, so they must outlive
// it.
svr_connect_info* svr_connect_info_new(SSL_CTX* ssl_context, const session_sinks* sinks,
                                       prop_table* properties, transport_trace_fn trace_fn,
                                       void* trace_context) {
  svr_connect_info* info = (svr_connect_info*)calloc(1, sizeof *info);
  if (info != NULL) {
    info->lock = lock_create(0);
    info->wake_fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  if (info == NULL || info->lock < 0 || info->wake_fd < 0) {
    sinks_trace(sinks, "Insufficient memory for a new svr_connect_info block\n");
    if (info != NULL && info->lock >= 0) lock_destroy(info->lock);
    if (info != NULL && info->wake_fd >= 0) close(info->wake_fd);
    free(info);
    return NULL;
  }
  info->ssl_context = ssl_context;
  info->sinks = sinks;
  info->trace_fn = trace_fn;
  info->trace_context = trace_context;
  info->tls_trace = properties != NULL && prop_is(properties, PROP_ENGINE_PREFIX "ssltrace", "on");
  // The zeroed block would read as thread 0, which the tests for >= 0 take for a running thread.
  info->timeout_thread = -1;
  info->result = SVR_CONNECT_PROBE_FAILED;
  return info;
}

// Gives "" when there is no name and cuts a long one to fit, always terminated: size 4 turns
// "alpha" into "alp". It takes no lock, so call it between probes, as LBProbe does.
void svr_connect_get_hostname(svr_connect_info* info, char* buffer, size_t size) {
  if (size == 0) return;
  const char* name = info->hostname != NULL ? info->hostname : "";
  size_t n = strnlen(name, size - 1);
  memcpy(buffer, name, n);
  buffer[n] = '\0';
}

// Lock held: the reply wait ends.
static void finish(svr_connect_info* info, int result) {
  // Zero leaves the stored failure alone, since the probe reads success from hostname.
  if (result != 0) info->result = result;
  if (info->waiting_reply) {
    // Lets wait_for_events return on the probing thread, which then goes on to take the exchange
    // down.
    info->ops->abort_events_wait(info->transport);
    info->waiting_reply = 0;
  }
}

// Every pointer taken out is cleared, so a second call has nothing left to release.
// svr_connect_info_free relies on that after a finished probe.
void svr_connect_close(svr_connect_info* info) {
  // The exchange is taken out under the lock and taken down outside it: a
  // cancel never waits for the goodbye to a peer.
  lock_acquire(info->lock, -1);
  void* transport = info->transport;
  SSL* ssl = info->ssl.handle;
  BIO* bio = info->bio;
  int incoming_registered = info->incoming_registered;
  // After a cancel the goodbye is skipped, as sending it could wait on the peer.
  int tls_active = info->tls_active && !info->cancelled;
  if (transport != NULL && info->waiting_reply) info->ops->abort_events_wait(transport);
  info->waiting_reply = 0;
  info->incoming_registered = 0;
  info->tls_active = 0;
  info->transport = NULL;
  info->ssl.handle = NULL;
  info->ssl.in_use = 0;
  info->bio = NULL;
  char* host = info->host;
  char* server = info->server;
  info->host = info->server = NULL;
  lock_release(info->lock);
  if (transport != NULL && incoming_registered) {
    sinks_trace(info->sinks, "Disabling %s callback\n", kName);
    // Comes before the SSL and BIO are freed, because the callback reads through both.
    info->ops->unregister_incoming_callback(transport);
  }
  if (ssl != NULL) {
    if (info->tls_trace)
      sinks_trace(info->sinks, "Shutting down the %s SSL connection to '%s'\n", kName,
                  host != NULL ? host : "");
    if (tls_active) {
      // In blocking mode the close alert can be written out before the SSL goes. The single
      // SSL_shutdown call sends it and does not wait for the peer's own.
      bio_transport_set_blocking(bio, 1);
      SSL_shutdown(ssl);
    }
    SSL_free(ssl);  // frees the BIO it owns
  } else if (bio != NULL) {
    // Only a BIO that no SSL took over is freed here; otherwise SSL_free has already released it.
    BIO_free(bio);
  }
  if (transport != NULL) info->ops->destroy(transport);
  free(host);
  free(server);
}

// The info must be out of reach of other threads by now, which is why LBProbe takes it off the
// probe list first. The host name is freed here and not in svr_connect_close, which ends each
// probe before the caller has read the name.
void svr_connect_info_free(svr_connect_info* info) {
  if (info == NULL) return;
  svr_connect_close(info);
  free(info->hostname);
  lock_destroy(info->lock);
  close(info->wake_fd);
  free(info);
}

// Called from another thread, it covers each place the probe may be waiting: abort_connect for the
// connect, the wake descriptor for writes and the handshake, finish for the reply. The alert cuts
// the time-out thread's sleep short so that the probe's join is quick.
void svr_connect_cancel(svr_connect_info* info) {
  lock_acquire(info->lock, -1);
  info->cancelled = 1;
  // Fails only when the counter would overflow, which leaves it readable anyway.
  (void)eventfd_write(info->wake_fd, 1);
  if (info->transport != NULL) info->ops->abort_connect(info->transport);
  finish(info, SVR_CONNECT_PROBE_FAILED);
  if (info->timeout_thread >= 0) thread_alert(info->timeout_thread);
  lock_release(info->lock);
}

// Accepts an IPv4 or IPv6 address or a dotted host name of up to SVR_CONNECT_HOST_NAME_MAX
// characters. LBProbe lets nothing else into the URL list.
int svr_connect_host_name_ok(const char* text) {
  size_t n = strlen(text);
  if (n == 0 || n > SVR_CONNECT_HOST_NAME_MAX) return 0;
  unsigned char address[16];
  // Comes before the label check, which would refuse the colons of an address such as "::1".
  if (inet_pton(AF_INET, text, address) == 1 || inet_pton(AF_INET6, text, address) == 1) return 1;
  // Labels of 1 to 63 letters, digits and hyphens, not starting or ending with a hyphen.
  size_t label = 0;
  // Runs up to and including the terminator, so that the last label is closed by the same code as
  // one before a dot.
  for (size_t i = 0; i <= n; i++) {
    char c = text[i];
    if (c == '.' || c == '\0') {
      // An empty label passes only at the very end after a dot: "a.b." is accepted, while "a..b",
      // ".a" and "." are refused.
      if (label == 0 && !(c == '\0' && i == n && i > 0 && text[i - 1] == '.')) return 0;
      if (label > 0 && text[i - 1] == '-') return 0;
      label = 0;
      continue;
    }
    // The cast matters: isalnum is undefined for a negative char, which bytes above 127 can be.
    if (!isalnum((unsigned char)c) && c != '-') return 0;
    if (label == 0 && c == '-') return 0;
    if (++label > SVR_CONNECT_LABEL_MAX) return 0;
  }
  return 1;
}

// ---- The reply ----

// 1 when a host name was taken from the reply.
static int take_hostname(svr_connect_info* info) {
  // Looks for { "hostinfo" : { "hostname" : "x" } }. Other root keys are traced and skipped;
  // within hostinfo the first member is the one examined, and it must be hostname.
  json_value* root = NULL;
  if (json_parse_string(&root, info->buffer, info->fill, NULL, NULL) != 0 || root == NULL) return 0;
  int found = 0;
  json_iter members;
  if (!json_is_object(root) || json_iter_init(json_object_members(root), &members) != 0) {
    sinks_trace(info->sinks, "Failed to extract root JSON object, error: %d", 0);
    json_value_release(root);
    return 0;
  }
  for (json_member* m = json_iter_next(&members); m != NULL && !found; m = json_iter_next(&members)) {
    const char* key = json_string_chars(json_member_key(m));
    if (key == NULL) continue;
    if (strcmp(key, "hostinfo") != 0) {
      sinks_trace(info->sinks, "Invalid root key: %s", key);
      continue;
    }
    json_value* value = json_member_value(m);
    json_iter inner;
    if (!json_is_object(value)) {
      sinks_trace(info->sinks, "Invalid format for %s", "hostinfo");
      continue;
    }
    if (json_iter_init(json_object_members(value), &inner) != 0) {
      sinks_trace(info->sinks, "Unable to iterate the JSON properties, error: %d", 1);
      break;
    }
    json_member* first = json_iter_next(&inner);
    const char* first_key = first != NULL ? json_string_chars(json_member_key(first)) : NULL;
    if (first_key == NULL || strcmp(first_key, "hostname") != 0) continue;
    const char* name = json_string_value(json_member_value(first));
    if (name == NULL) break;
    free(info->hostname);
    // The copy outlives the JSON tree released below. If memory runs out, found stays 0 and the
    // reply counts as failed.
    info->hostname = strdup(name);
    found = info->hostname != NULL;
  }
  json_value_release(root);
  return found;
}

// Runs without the lock: handshake first, then the request over the encrypted channel. Returns -1
// to keep waiting for the reply, or the code that ends the exchange.
static int start_tls(svr_connect_info* info) {
  sinks_trace(info->sinks, "The %s is initiating handshake with %s", kName, info->host);
  info->root_depth = -1;
  info->verify.root_depth = &info->root_depth;
  info->verify.type_name = kName;
  // Verification gets the name of the server meant, not that of a relay in between.
  info->verify.server_name = info->server;
  info->verify.identity_verified = &info->identity_verified;
  info->verify.certificate_validation = 1;
  info->verify.sinks = info->sinks;
  uint32_t error = 0;
  if (channel_ssl_create(info->ssl_context, info->bio, &info->ssl, &info->verify,
                         CHANNEL_ENCRYPT_STRONG, kName) != 0 ||
      !channel_ssl_handshake(&info->verify, &info->ssl, time_mono_now_us() + HANDSHAKE_MS * 1000LL,
                             info->bio, &error)) {
    sinks_trace(info->sinks, "The %s failed to initiate handshake with %s", kName, info->host);
    return SVR_CONNECT_AUTHENTICATION;
  }
  // Set only after the handshake succeeded, so a failed one is closed without SSL_shutdown.
  info->tls_active = 1;
  int length = (int)sizeof kHostinfoRequest - 1;
  // A short write counts as a failure; the rest is not sent later.
  if (channel_ssl_write(&info->verify, &info->ssl, kHostinfoRequest, length, info->bio, &error) !=
      length) {
    sinks_trace(info->sinks, "The %s failed to send GET_HOSTNAME_CMD to %s. Error code: %d", kName,
                info->host, (int)ERRCODE_VALUE(error));
    return SVR_CONNECT_COMMUNICATION;
  }
  // Drops the handshake line. Left in the buffer, its newline would make the first piece of the
  // reply look complete.
  info->fill = 0;
  return -1;  // keep waiting
}

// Each call reads once and appends to the buffer, then decides: start TLS, wait for more, or parse
// a reply that has its newline. A reply arriving in two pieces is left alone after the first and
// parsed after the second.
static void svr_connect_on_incoming(void* arg) {
  svr_connect_info* info = (svr_connect_info*)arg;
  lock_acquire(info->lock, -1);
  if (!info->waiting_reply) {
    lock_release(info->lock);
    return;
  }
  uint32_t error = 0;
  char* at = info->buffer + info->fill;
  // At least 1 while a reply is awaited: a full buffer ends the wait below, and a successful TLS
  // start empties it.
  int room = (int)(SVR_CONNECT_RECEIVE_MAX - info->fill);
  int n = info->tls_active ? channel_ssl_read(&info->verify, &info->ssl, at, room, info->bio, &error)
                           : channel_bio_read(&info->verify, &info->ssl, at, room, info->bio, &error);
  if (n <= 0) {
    // EAGAIN only means that nothing can be read yet. Any other error, and a read of zero bytes,
    // ends the exchange.
    if (n < 0 && ERRCODE_VALUE(error) == EAGAIN) {
      sinks_trace(info->sinks, "The %s is expecting more data from %s", kName, info->host);
    } else {
      sinks_trace(info->sinks, "The %s failed to read from %s, Got error code: %i", kName, info->host,
                  (int)ERRCODE_VALUE(error));
      finish(info, SVR_CONNECT_COMMUNICATION);
    }
    lock_release(info->lock);
    return;
  }
  info->fill += (size_t)n;
  info->buffer[info->fill] = '\0';
  sinks_trace(info->sinks, "The %s received and appended '%s' from %s", kName, at, info->host);
  int result = -1;
  // Compares the whole buffer, and only before TLS is up. A partial line such as "initiateSSL" has
  // no newline, so it falls to the next branch and waits for the rest.
  if (!info->tls_active && strcmp(info->buffer, "initiateSSLhandshake\n") == 0) {
    // The handshake waits on the peer: the lock is given up meanwhile, and a
    // cancel ends the wait through the wake descriptor. Only this thread
    // closes the exchange, so what the handshake uses stays.
    lock_release(info->lock);
    result = start_tls(info);
    lock_acquire(info->lock, -1);
    if (!info->waiting_reply) {  // ended meanwhile
      lock_release(info->lock);
      return;
    }
  } else if (memchr(info->buffer, '\n', info->fill) == NULL) {
    sinks_trace(info->sinks, "JSON message does not contain '\\n' for %s. Expecting more data in message",
                "hostinfo");
    // With no room left the newline can never arrive, so waiting on would be pointless.
    if (info->fill >= SVR_CONNECT_RECEIVE_MAX) {
      sinks_trace(info->sinks, "The %s is expecting more data from %s but the receive buffer is full",
                  kName, info->host);
      result = SVR_CONNECT_PROBE_FAILED;
    }
  } else {
    result = take_hostname(info) ? 0 : SVR_CONNECT_PROBE_FAILED;
  }
  // -1 means that more data is expected; any result from 0 up ends the wait.
  if (result >= 0) finish(info, result);
  lock_release(info->lock);
}

// Sleeps until the time is up or it is alerted. After an alert that follows a reply or a cancel,
// waiting_reply is already 0 and the thread just exits.
static int server_command_timeout_thread(void* arg) {
  svr_connect_info* info = (svr_connect_info*)arg;
  thread_wait_alert(SVR_CONNECT_TIMEOUT_MS);
  lock_acquire(info->lock, -1);
  if (info->waiting_reply) {
    sinks_trace(info->sinks, "Timeout occurred waiting for response from %s channel (%s)\n", kName,
                info->host);
    finish(info, SVR_CONNECT_PROBE_FAILED);
  }
  lock_release(info->lock);
  sinks_trace(info->sinks, "The timeout thread for %s channel exits\n", kName);
  return 0;
}

// ---- One exchange ----

static int probe_fail(svr_connect_info* info, int result) {
  svr_connect_close(info);
  return result;
}

// Runs one whole exchange and returns 0 with the host name stored, or a failure code. The info can
// be used again, as each call first drops the previous name and result. A server equal to
// contacted_host means a direct connection, otherwise contacted_host is the relay.
int svr_connect_probe(svr_connect_info* info, const char* server, int port,
                      const char* contacted_host) {
  lock_acquire(info->lock, -1);
  info->result = SVR_CONNECT_PROBE_FAILED;
  free(info->hostname);
  info->hostname = NULL;
  info->fill = 0;
  info->ops = tcp_get_ops();
  info->host = strdup(contacted_host);
  info->server = strdup(server);
  info->port = port;
  int cancelled = info->cancelled;
  lock_release(info->lock);
  if (cancelled || info->host == NULL || info->server == NULL) return probe_fail(info, SVR_CONNECT_PROBE_FAILED);
  sinks_trace(info->sinks, "Creating %s TCP transport channel for connection to '%s:%d'\n", kName,
              contacted_host, port);
  void* transport = info->ops->create(contacted_host, port, NULL, info->trace_fn != NULL ? 2 : 0,
                                      info->trace_fn, info->trace_context, info->sinks);
  if (transport == NULL) {
    sinks_trace(info->sinks, "Failed to create %s TCP transport channel object.\n", kName);
    sinks_trace(info->sinks, "Failed to create %s channel for connection to '%s:%d'\n", kName,
                contacted_host, port);
    return probe_fail(info, SVR_CONNECT_PROBE_FAILED);
  }
  lock_acquire(info->lock, -1);
  info->transport = transport;
  // A cancel that came before the transport was stored had nothing to abort, so the abort is made
  // up for here.
  if (info->cancelled) info->ops->abort_connect(transport);
  lock_release(info->lock);
  sinks_trace(info->sinks, "Connecting to '%s' using %s channel\n", contacted_host, kName);
  struct sockaddr_storage local;
  if (!info->ops->connect(transport, &local, SVR_CONNECT_CONNECT_TIMEOUT_MS)) {
    sinks_trace(info->sinks, "Failed to establish %s channel connection to '%s:%d'\n", kName,
                contacted_host, port);
    return probe_fail(info, SVR_CONNECT_PROBE_FAILED);
  }
  BIO* bio = info->ops->get_bio(transport);
  if (bio == NULL) {
    sinks_trace(info->sinks, "Unable to get BIO wrapper for connected %s channel.\n", kName);
    return probe_fail(info, SVR_CONNECT_PROBE_FAILED);
  }
  // Every later wait on the peer (writes, the TLS handshake) ends at a cancel.
  bio_transport_set_wake_fd(bio, info->wake_fd);
  lock_acquire(info->lock, -1);
  info->bio = bio;
  lock_release(info->lock);
  sinks_trace(info->sinks, "Enabling %s callback\n", kName);
  info->incoming_registered = info->ops->register_incoming_callback(transport, svr_connect_on_incoming, info);
  // Relayed: the relay is asked to pass the connection on to the server.
  char line[2 * SESSION_SERVER_NAME_MAX + 32];
  // Server "a" reached through "b" gives "connect a pqz high"; reached directly it gives
  // "serverconnect". Both end in a newline.
  if (strcmp(server, contacted_host) != 0)
    snprintf(line, sizeof line, "connect %s pqz %s\n", server, "high");
  else
    snprintf(line, sizeof line, "serverconnect\n");
  uint32_t error = 0;
  int length = (int)strlen(line);
  if (channel_bio_write(&info->verify, &info->ssl, line, length, info->bio, &error) != length) {
    sinks_trace(info->sinks, "Failed to send message on connected %s channel -- error code: %d\n",
                kName, (int)ERRCODE_VALUE(error));
    return probe_fail(info, SVR_CONNECT_COMMUNICATION);
  }
  lock_acquire(info->lock, -1);
  // Decided under the lock: an earlier cancel is seen here and skips the wait, a later one finds
  // waiting_reply set and goes through finish.
  info->waiting_reply = !info->cancelled;
  info->timeout_thread = info->waiting_reply ? thread_create(server_command_timeout_thread, info) : -1;
  if (info->waiting_reply && info->timeout_thread < 0)
    sinks_trace(info->sinks, "Warning: Unable to start timeout thread for %s channel\n", kName);
  int wait = info->waiting_reply;
  lock_release(info->lock);
  // The lock must be free here, because the incoming callback takes it.
  if (wait) info->ops->wait_for_events(transport);
  lock_acquire(info->lock, -1);
  int thread = info->timeout_thread;
  lock_release(info->lock);
  if (thread >= 0) {
    // After an early reply the thread would otherwise sleep out its full time. The join is done
    // without the lock, which the thread needs before it can exit.
    thread_alert(thread);
    thread_join(thread, NULL, TIMEOUT_JOIN_MS);
  }
  lock_acquire(info->lock, -1);
  // Cleared so that a late cancel does not alert a thread that was already joined.
  info->timeout_thread = -1;
  // A name that arrived wins, even when a cancel stored a failure after it.
  int result = info->hostname != NULL ? 0 : info->result;
  lock_release(info->lock);
  svr_connect_close(info);
  return result;
}

// ---- LBProbe ----

static pthread_mutex_t probes_lock = PTHREAD_MUTEX_INITIALIZER;
// Lives on the stack of LBProbe, which must unlink it before returning.
typedef struct running_probe {
  struct session* session;
  svr_connect_info* info;
  struct running_probe* next;
} running_probe;
static running_probe* probes = NULL;

// Walks the links rather than the entries, so the head needs no case of its own. Once it returns,
// no LBProbe_cancel can still be using the entry's info.
static void probes_remove(running_probe* p) {
  pthread_mutex_lock(&probes_lock);
  for (running_probe** at = &probes; *at != NULL; at = &(*at)->next) {
    if (*at == p) {
      *at = p->next;
      break;
    }
  }
  pthread_mutex_unlock(&probes_lock);
}

// Holds the list lock throughout, which keeps each info alive while it is cancelled. The order is
// the list lock first, then the info's lock.
void LBProbe_cancel(struct session* s) {
  pthread_mutex_lock(&probes_lock);
  for (running_probe* p = probes; p != NULL; p = p->next)
    if (p->session == s) svr_connect_cancel(p->info);
  pthread_mutex_unlock(&probes_lock);
}

static void replace_text(char** field, const char* text) {
  // Copied before the old text is freed: when memory runs out the field keeps its value.
  char* copy = strdup(text);
  if (copy == NULL) return;
  free(*field);
  *field = copy;
}

static void copy_name(char* field, size_t size, const char* host) {
  size_t n = strnlen(host, size - 1);
  memcpy(field, host, n);
  field[n] = '\0';
}

// Puts the new host into every entry of the list, not just the probed one, under the connector's
// lock.
static void rewrite_url_list(struct session* s, const char* host) {
  lock_acquire(s->connector.lock, -1);
  for (int i = 0; i < s->urls.count; i++) {
    url_list_entry* e = &s->urls.entries[i];
    replace_text(&e->name, host);
    for (int j = 0; j < e->address_count; j++) {
      connect_address* a = &e->addresses[j];
      // Must come before the server is overwritten. A direct address, with relay and server both
      // "a", gets the new host in both; with relay "gw" and server "a" the relay stays and only
      // the server changes.
      if (strncmp(a->relay, a->server, HOST_COMPARE) == 0) copy_name(a->relay, sizeof a->relay, host);
      copy_name(a->server, sizeof a->server, host);
    }
  }
  lock_release(s->connector.lock);
}

// Returns 0 once an exchange succeeded, otherwise the code of the last failure. The URL list
// changes only when the reply held an acceptable host name.
int LBProbe(struct session* s) {
  if (s == NULL) return SVR_CONNECT_PROBE_FAILED;
  lock_acquire(s->connector.lock, -1);
  // The code below relies on a first entry with at least one address: it sets result by probing
  // and names addresses[0] in its traces.
  int usable = s->urls.count > 0 && s->urls.entries[0].address_count > 0;
  lock_release(s->connector.lock);
  if (!usable) return SVR_CONNECT_PROBE_FAILED;
  const channel_trace_sinks* traces = s->channel_traces;
  svr_connect_info* info =
      svr_connect_info_new(s->ssl_context, s->sinks, s->properties, traces ? traces->control : NULL,
                           traces ? traces->control_context : NULL);
  if (info == NULL) {
    SINKS_MESSAGE(s->sinks, SVR_CONNECT_MSG, 0, "msg='%s'", "LBProbe failed to allocate server command object\n");
    return SVR_CONNECT_PROBE_FAILED;
  }
  running_probe entry = {s, info, NULL};
  pthread_mutex_lock(&probes_lock);
  entry.next = probes;
  probes = &entry;
  pthread_mutex_unlock(&probes_lock);
  // A cancel that came before the probe was listed found nothing to end: the
  // session's cancel comes first, so it shows here.
  session_control_lock(s);
  int cancelled = s->cancel_thread >= 0 || s->ended;
  session_control_unlock(s);
  if (cancelled) svr_connect_cancel(info);

  // The first entry's addresses, copied: the list is not touched while probing.
  url_list_entry* first = &s->urls.entries[0];
  int count = first->address_count;
  int result = SVR_CONNECT_PROBE_FAILED;
  int success_index = -1;
  // Each pass tries the addresses in order and stops at the first success. Two addresses that keep
  // failing in communication are probed 3 * 2 = 6 times in all.
  for (int pass = 0; pass < PASSES && success_index < 0; pass++) {
    for (int i = 0; i < count && success_index < 0; i++) {
      connect_address a = first->addresses[i];
      sinks_trace(s->sinks, "LBProbe attempting to send probe message to '%s' via '%s:%d'\n", a.server,
                  a.relay, a.port);
      result = svr_connect_probe(info, a.server, a.port, a.relay);
      if (result == 0) success_index = i;
    }
    if (success_index >= 0) break;
    // Only the result of the last address in the pass counts here: a communication failure or -1
    // earns another pass, anything else ends the probing.
    if (result != SVR_CONNECT_COMMUNICATION && result != -1) {
      sinks_trace(s->sinks, "LBProbe failed to send probe message to '%s', not retrying\n",
                  first->addresses[0].server);
      break;
    }
    sinks_trace(s->sinks, "LBProbe failed to send probe message to '%s', retrying %d more time(s)\n",
                first->addresses[0].server, 2 - pass);
  }
  if (success_index >= 0) {
    const connect_address* a = &first->addresses[success_index];
    sinks_trace(s->sinks, "LBProbe successfully completed probe message exchange with '%s' via '%s:%d'\n",
                a->server, a->relay, a->port);
    // One byte is for the terminator and one lets an overlong name arrive a character too long, so
    // that the check refuses it instead of passing a shortened name.
    char host[SVR_CONNECT_HOST_NAME_MAX + 2];
    svr_connect_get_hostname(info, host, sizeof host);
    if (host[0] != '\0') {
      if (!svr_connect_host_name_ok(host)) {
        // The name came from outside: only printable characters other than
        // quotes reach the message.
        for (char* c = host; *c != '\0'; c++)
          if (!isprint((unsigned char)*c) || *c == '\'' || *c == '"') *c = '?';
        SINKS_MESSAGE(s->sinks, SVR_CONNECT_MSG, 0,
                      "msg='The channel target host name [%s] cannot be longer than %d\n'", host,
                      SVR_CONNECT_HOST_NAME_MAX);
      } else {
        sinks_trace(s->sinks, "LBProbe enabled. Connections will be made directly to '%s' for control channel.\n", host);
        rewrite_url_list(s, host);
        sinks_trace(s->sinks, "LBProbe - Fallback servers have been updated to %s.\n", host);
      }
    }
    // A refused or empty name is no failure of the probe: the exchange worked and the list simply
    // stays as it was.
    result = 0;
  }
  // Unlisting comes before the free, since LBProbe_cancel reaches the info through this entry.
  probes_remove(&entry);
  svr_connect_info_free(info);
  return result;
}
