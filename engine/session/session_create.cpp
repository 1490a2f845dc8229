/*
 * Builds a session from a property table and tears it down again. session_create allocates the
 * record with its handles at -1, makes the locks and events, then lets session_configure run the
 * readers in a fixed order, since later readers use what earlier ones stored. When a reader
 * returns 0, the half-built record goes to session_terminate and the caller gets NULL. Teardown
 * marks the session ended, stops its threads, closes the channels, and only then frees the data
 * they use, with the locks last.
 */
#include "engine/session/session_create.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "engine/runtime/addr_text.h"
#include "engine/runtime/msg.h"
#include "engine/runtime/parse.h"
#include "engine/runtime/path.h"
#include "engine/runtime/resolver.h"
#include "engine/runtime/thread.h"
#include "engine/runtime/token.h"
#include "engine/session/broker.h"
#include "engine/session/channel.h"
#include "engine/session/control_connect.h"
#include "engine/wire/data_element.h"
#include "engine/session/file_list.h"
#include "engine/session/received_store.h"
#include "engine/session/received_writer.h"
#include "engine/session/request_list.h"
#include "engine/session/send_stream.h"
#include "engine/session/session_control.h"
#include "engine/session/session_record.h"
#include "engine/session/url_list.h"
#include "engine/transport/channel_ssl.h"

// The prefix is glued on by string literal concatenation, so name must be a literal and not a
// variable. The result is a constant that can also stand in static tables such as
// kLineProtocolProperties.
#define ENGINE_PROPERTY(name) PROP_ENGINE_PREFIX name

static const char kSdkVersion[] = "1.1";
static const char kSdkBuild[] = "DevBuild";

// ---- Sinks ----

static session_sinks g_noop_sinks = {sink_noop_message, NULL, sink_noop_message, NULL,
                                     sink_noop,         NULL, sink_noop,         NULL};

// Fills the gaps in the caller's own structure and returns that same pointer, which the session
// then keeps; the structure must therefore outlive the session. After this, code may call a sink
// without testing it for NULL. Sessions created without sinks share the one static no-op set.
static session_sinks* sinks_complete(session_sinks* sinks) {
  if (!sinks) return &g_noop_sinks;
  if (!sinks->message) sinks->message = sink_noop_message;
  if (!sinks->reserved_message) sinks->reserved_message = sink_noop_message;
  if (!sinks->trace) sinks->trace = sink_noop;
  if (!sinks->milestone) sinks->milestone = sink_noop;
  return sinks;
}

// ---- Properties ----

// Dumps one property (prop_table_enum callback); masked values stay masked.
static int session_property_print(void* context, const char* name, const char* value, uint32_t,
                                  prop_table*) {
  session* s = (session*)context;
  // The masking test comes first, so a name it refuses never reaches the two branches that print
  // the value, not even url_list or files, which are written regardless of the trace setting.
  if (!prop_value_printable(name)) {
    sinks_trace(s->sinks, "Property: %s=%s\n", name, PROP_MASKED_VALUE);
  } else if (strncasecmp(name, ENGINE_PROPERTY("url_list"), 128) == 0 ||
             strncasecmp(name, ENGINE_PROPERTY("files"), 128) == 0) {
    // Written even with the trace switched off.
    sinks_trace_always(s->sinks, "Property: %s=%s\n", name, value);
  } else {
    sinks_trace(s->sinks, "Property: %s=%s\n", name, value);
  }
  return 0;
}

// ---- Creation ----

// The record with every handle at "none", so that a half-built session can
// always be given to session_terminate.
static session* session_alloc(session_sinks* sinks) {
  // calloc leaves pointers NULL and flags 0, which the teardown reads as "not there". Handles and
  // descriptors need -1 on top of that, because 0 counts as a valid one in the ">= 0" tests of
  // session_make_handles and session_terminate.
  session* s = (session*)calloc(1, sizeof(session));
  if (!s) return NULL;
  s->sinks = sinks;
  s->lists_lock = s->control_lock = s->stats_lock = s->data_lock = s->connector.lock =
      s->store_lock = -1;
  s->connector.event = s->connector.left_event = s->data_event = s->data_thread = s->cancel_thread =
      s->store_event = s->store_thread = -1;
  s->destination_fd = -1;
  s->place_fd = -1;
  s->active_manifest_stream = -1;
  for (int i = 0; i < 2; i++) {
    session_stream* stream = &s->streams[i];
    stream->id = i;
    // The back pointer lets code that is handed just a stream reach the session it belongs to; id
    // is the stream's index in the array, 0 or 1.
    stream->session = s;
    stream->thread = -1;
    stream->event = -1;
    stream->file = -1;
    stream->folder = -1;
    stream->write_offset = -1;
  }
  return s;
}

// Returns 0 when a lock or event could not be made and cleans up nothing itself. What was made
// stays in the record, the rest is negative, and session_terminate destroys just the handles that
// are 0 or above.
static int session_make_handles(session* s) {
  int* locks[] = {&s->lists_lock, &s->control_lock,   &s->stats_lock,
                  &s->data_lock,  &s->connector.lock, &s->store_lock};
  // Stops at the first failure: if the third lock fails, the first two are valid, the third holds
  // the negative result and the remaining three keep the -1 from session_alloc. The events below
  // are all attempted and then judged together.
  for (int* lock : locks)
    if ((*lock = lock_create(0)) < 0) return 0;
  s->store_event = event_create();
  s->connector.event = event_create();
  s->connector.left_event = event_create();
  s->data_event = event_create();
  s->streams[0].event = event_create();
  s->streams[1].event = event_create();
  return s->connector.event >= 0 && s->connector.left_event >= 0 && s->data_event >= 0 &&
         s->store_event >= 0 && s->streams[0].event >= 0 && s->streams[1].event >= 0;
}

static const char* session_property(session* s, const char* name) {
  return prop_get(s->properties, name);
}

// Values that end up in a line of the control protocol: a line break inside
// one would let the value write lines of its own.
static const char* const kLineProtocolProperties[] = {
    ENGINE_PROPERTY("user"),
    ENGINE_PROPERTY("password"),
    ENGINE_PROPERTY("header.packageid"),
    ENGINE_PROPERTY("header.session_id"),
    ENGINE_PROPERTY("header.jobgroup"),
    ENGINE_PROPERTY("header.jobnameprefix"),
    ENGINE_PROPERTY("agent_list"),
    ENGINE_PROPERTY("destination_dir"),
    ENGINE_PROPERTY("sandbox"),
    ENGINE_PROPERTY("certified_delivery"),
    ENGINE_PROPERTY("follow_symlinks"),
    ENGINE_PROPERTY("http.proxy_host"),
    ENGINE_PROPERTY("http.proxy_port"),
};

// Runs before the other readers, so a bad value ends the creation before anything is parsed or
// copied from the table. It stops at the first offender and names the property in the message, but
// does not repeat its value.
static int session_check_line_values(session* s, const char* name) {
  char text[256];
  if (str_has_line_break(name)) {
    SINKS_MESSAGE(s->sinks, MSG_ID_TEXT, 0,
                  "The session name must not contain a carriage return or line feed.");
    return 0;
  }
  for (const char* property : kLineProtocolProperties) {
    if (!str_has_line_break(session_property(s, property))) continue;
    snprintf(text, sizeof(text),
             "The value of the configuration property '%s' must not contain a carriage return "
             "or line feed.",
             property);
    SINKS_MESSAGE(s->sinks, MSG_ID_TEXT, 0, text);
    return 0;
  }
  return 1;
}

// Only a missing user or password is refused here; an empty string passes. The password is not
// looked up without a user, and one message covers both cases.
static int session_read_credentials(session* s) {
  const char* user = session_property(s, ENGINE_PROPERTY("user"));
  const char* password = user ? session_property(s, ENGINE_PROPERTY("password")) : NULL;
  if (!user || !password) {
    SINKS_MESSAGE(s->sinks, SESSION_MSG_NO_CREDENTIALS, 0, "");
    return 0;
  }
  const char* package_id = session_property(s, ENGINE_PROPERTY("header.packageid"));
  const char* session_id = session_property(s, ENGINE_PROPERTY("header.session_id"));
  s->user = strdup(user);
  s->password = strdup(password);
  // The two header ids are optional and become empty strings, so after success all four fields are
  // non-NULL. If one copy fails, the others stay in the record and session_terminate frees them.
  s->package_id = strdup(package_id ? package_id : "");
  s->session_id = strdup(session_id ? session_id : "");
  if (!s->user || !s->password || !s->package_id || !s->session_id) {
    SINKS_MESSAGE(s->sinks, SESSION_MSG_NO_MEMORY, 0, "");
    return 0;
  }
  return 1;
}

// url_list wins when it is present, and then transport and agent_list are not looked at. Without
// it both of those are required, because the agent list is parsed together with the transport.
static int session_read_url_list(session* s) {
  const char* urls = session_property(s, ENGINE_PROPERTY("url_list"));
  if (urls) {
    if (!url_list_parse(&s->urls, s->sinks, urls)) return 0;
  } else {
    const char* transport = session_property(s, ENGINE_PROPERTY("transport"));
    const char* agents = session_property(s, ENGINE_PROPERTY("agent_list"));
    if (!transport || !agents) {
      SINKS_MESSAGE(s->sinks, SESSION_MSG_INCOMPLETE_AGENTS, 0, "");
      return 0;
    }
    if (!agent_list_parse(&s->urls, s->sinks, agents, transport)) return 0;
  }
  // Applies to both sources of the list. The result is 1 whatever the purge leaves, so code that
  // follows must cope with an empty list, as session_first_server does.
  url_list_purge_fallbacks(&s->urls, s->sinks,
                           prop_is(s->properties, ENGINE_PROPERTY("allow_udp"), "yes"),
                           prop_is(s->properties, ENGINE_PROPERTY("allow_http"), "yes"));
  return 1;
}

// A missing property means strong encryption, but a value that is present and unknown, including
// an empty one, fails the creation instead of falling back to a default.
static int session_read_encryption(session* s) {
  const char* value = session_property(s, ENGINE_PROPERTY("encrypt"));
  if (!value) {
    s->encryption = CHANNEL_ENCRYPT_STRONG;
    return 1;
  }
  // The copy is lowered so that "Strong" matches "strong" while the message below can still quote
  // the value as given. Cutting at 31 characters cannot produce a false match, as the longest
  // word, "unsigned", has 8.
  char lowered[32];
  snprintf(lowered, sizeof(lowered), "%s", value);
  str_to_lower(lowered, (int)strlen(lowered));
  static const struct {
    const char* word;
    int mode;
  } modes[] = {{"strong", CHANNEL_ENCRYPT_STRONG},
               {"none", CHANNEL_ENCRYPT_NONE},
               {"unsigned", CHANNEL_ENCRYPT_UNSIGNED}};
  for (const auto& m : modes) {
    if (strcmp(lowered, m.word) == 0) {
      s->encryption = m.mode;
      return 1;
    }
  }
  SINKS_MESSAGE(s->sinks, SESSION_MSG_BAD_ENCRYPTION, 0, "encrypt='%s'", value);
  return 0;
}

// Must run before the directories and requests are read, since both depend on direction. The mode
// has no default and anything but send or receive fails; an unknown dir_handling_mode falls back
// to SESSION_DIR_PATH without a message.
static int session_read_modes(session* s) {
  s->use_port_range = prop_is(s->properties, ENGINE_PROPERTY("udp.use_portrange"), "yes");
  if (prop_is(s->properties, ENGINE_PROPERTY("mode"), "send")) {
    s->direction = SESSION_SEND;
  } else if (prop_is(s->properties, ENGINE_PROPERTY("mode"), "receive")) {
    s->direction = SESSION_RECEIVE;
  } else {
    SINKS_MESSAGE(s->sinks, SESSION_MSG_BAD_MODE, 0, "");
    return 0;
  }
  if (prop_is(s->properties, ENGINE_PROPERTY("dir_handling_mode"), "full"))
    s->dir_handling = SESSION_DIR_FULL;
  else if (prop_is(s->properties, ENGINE_PROPERTY("dir_handling_mode"), "flat"))
    s->dir_handling = SESSION_DIR_FLAT;
  else
    s->dir_handling = SESSION_DIR_PATH;
  s->version_on_collision =
      prop_is(s->properties, ENGINE_PROPERTY("file_collision_handling"), "version");
  s->refuse_hidden = prop_is(s->properties, ENGINE_PROPERTY("hidden_names"), "refuse");
  if (!session_read_encryption(s)) return 0;

  // A missing property keeps this default, "5" gives 5, and "-1" or text that is no number gives 0
  // with a warning. A bad count does not fail the creation.
  s->retries = SESSION_RETRIES_DEFAULT;
  const char* retries = session_property(s, ENGINE_PROPERTY("retries"));
  int32_t count = 0;
  if (retries && (parse_int32(retries, &count) != 0 || count < 0)) {
    // The message tells the user that no retries will be made; keep to it.
    SINKS_MESSAGE(s->sinks, SESSION_MSG_BAD_RETRIES, MSG_SEV_WARN, "retries='%s'", retries);
    s->retries = 0;
  } else if (retries) {
    s->retries = count;
  }
  return 1;
}

// The environment variable takes precedence over the parameter table. The outcome is a number in
// the record and the same number as text in the properties; nothing in here can fail the creation.
static void session_read_flush_limit(session* s) {
  const char* value = getenv("KAVL_MANIFEST_FLUSH_LIMIT");
  if (value) {
    sinks_trace(s->sinks,
                "Flush-limit of '%s' for manifest-exchange specified by "
                "KAVL_MANIFEST_FLUSH_LIMIT envvar.",
                value);
  } else {
    // The parameter table comes with the connect; until then the look-up
    // falls back to the environment.
    value = prop_get(s->parameters, ENGINE_PROPERTY("manifest.flush_limit"));
    if (value)
      sinks_trace(s->sinks,
                  "Flush-limit of '%s' for manifest-exchange found in the PQZ parameters.", value);
  }
  // The default is set again after a failed parse, so whatever the parser may have left in limit
  // is not used. Values above the maximum are lowered to it before the cast to int; 0 passes
  // unchanged.
  uint32_t limit = SESSION_FLUSH_LIMIT_DEFAULT;
  if (value && parse_uint32(value, &limit) != 0) limit = SESSION_FLUSH_LIMIT_DEFAULT;
  if (limit > SESSION_FLUSH_LIMIT_MAX) limit = SESSION_FLUSH_LIMIT_MAX;
  s->manifest_flush_limit = (int)limit;
  char text[16];
  snprintf(text, sizeof(text), "%d", s->manifest_flush_limit);
  sinks_trace(s->sinks, "Using '%d' as the flush-limit for manifest-exchange.",
              s->manifest_flush_limit);
  sinks_trace(s->sinks, "Assigning flush-limit '%s' to appropriate PQZ property.", text);
  // Writes the limit back after the fallback and the cap, so a later look-up of the property
  // yields the number in use and not the raw text from the environment or the parameters.
  prop_set(s->properties, ENGINE_PROPERTY("manifest.flush_limit"), text);
}

// Returns 1 in all cases, so that it fits the chain in session_configure. A value such as "-5" or
// one that is no number gives a warning and a throttle of 0, the same as a missing property.
static int session_read_bandwidth(session* s) {
  const char* value = session_property(s, ENGINE_PROPERTY("bandwidth_throttle"));
  int32_t throttle = 0;
  if (value && (parse_int32(value, &throttle) != 0 || throttle < 0)) {
    SINKS_MESSAGE(s->sinks, SESSION_MSG_BAD_BANDWIDTH, MSG_SEV_WARN, "");
    throttle = 0;
  }
  s->bandwidth_throttle = throttle;
  return 1;
}

// Missing host or user names are tolerated and end up as empty strings; only a failure to create
// the event context stops the creation.
static int session_read_identity(session* s) {
  char host[RESOLVER_NAME_SIZE] = "";
  if (get_local_host_name(host))
    snprintf(s->local_host_name, sizeof(s->local_host_name), "%s", host);
  int size = (int)sizeof(s->local_user_name);
  // The name is cleared on failure because the call may have left the buffer in an unknown state.
  if (!get_current_user_name(s->local_user_name, &size)) s->local_user_name[0] = '\0';
  s->statistics_period = SESSION_STATISTICS_PERIOD;
  s->system_type = "unix";
  // The heartbeat and peer statistics timers are tied to this context. A creation that fails
  // before this point leaves it NULL, which is why session_terminate tests it before it
  // deregisters them.
  s->events = sevCreateBasic(1);
  if (!s->events) {
    SINKS_MESSAGE(s->sinks, SESSION_MSG_NO_MEMORY, 0, "");
    return 0;
  }
  return 1;
}

// Normalises a directory property into out; a value too long for the
// session's path fields is refused rather than cut.
static int session_read_path(session* s, const char* name, const char* value, char* out) {
  if (!value) {
    out[0] = '\0';
    return 1;
  }
  // A value of exactly SESSION_PATH_MAX characters is still accepted. The test has to come before
  // path_normalize, which is given no size for out.
  if (strlen(value) > SESSION_PATH_MAX) {
    char text[256];
    snprintf(text, sizeof(text),
             "The value of the configuration property '%s' is longer than %d characters.", name,
             SESSION_PATH_MAX);
    SINKS_MESSAGE(s->sinks, MSG_ID_TEXT, 0, text);
    return 0;
  }
  path_normalize(value, out, 1);
  return 1;
}

// A receiver must name a destination; a sender without one gets "/", which is also stored in the
// properties so that later look-ups agree with destination_dir.
static int session_read_directories(session* s) {
  const char* destination = session_property(s, ENGINE_PROPERTY("destination_dir"));
  if (!destination) {
    if (s->direction == SESSION_RECEIVE) {
      sinks_trace(s->sinks,
                  "The destination directory specification was not found in the "
                  "configuration properties.\n");
      SINKS_MESSAGE(s->sinks, SESSION_MSG_NO_DESTINATION, 0, "");
      return 0;
    }
    prop_set(s->properties, ENGINE_PROPERTY("destination_dir"), "/");
    destination = "/";
  }
  if (!session_read_path(s, ENGINE_PROPERTY("destination_dir"), destination, s->destination_dir) ||
      !session_read_path(s, ENGINE_PROPERTY("strip_target_prefix"),
                         session_property(s, ENGINE_PROPERTY("strip_target_prefix")),
                         s->strip_target_prefix))
    return 0;
  // A sender stops here: no local destination is opened and sandbox_dir stays empty from calloc,
  // even when the sandbox property is set.
  if (s->direction != SESSION_RECEIVE) return 1;

  // Compares the normalised path. With the null destination, session_open_destination is skipped,
  // so no directory has to exist or be opened for it.
  if (path_is_absolute(s->destination_dir) && strcmp(s->destination_dir, "/dev/null") == 0) {
    s->null_destination = 1;
    sinks_trace(s->sinks, "The null destination directory was specified\n");
  } else {
    if (!session_open_destination(s)) return 0;
  }
  return session_read_path(s, ENGINE_PROPERTY("sandbox"),
                           session_property(s, ENGINE_PROPERTY("sandbox")), s->sandbox_dir);
}

// For messages only: gives an empty string when the list has no entries or the first has no name,
// so the result can go straight into a "%s".
static const char* session_first_server(session* s) {
  return s->urls.count > 0 && s->urls.entries[0].name ? s->urls.entries[0].name : "";
}

// ERR_get_error takes the oldest entry of the calling thread's OpenSSL queue, usually the closest
// to the cause. The rest is cleared so that a later failure does not report an error left over
// from this one.
static void ssl_error_text(char* out, size_t size) {
  unsigned long error = ERR_get_error();
  if (error)
    ERR_error_string_n(error, out, size);
  else
    snprintf(out, size, "unknown error");
  ERR_clear_error();
}

// The client context every channel of the session makes its TLS handles on.
// Peer verification and the protocol floor are set here once; the channels
// add their encryption mode's cipher list and security level per handle.
static SSL_CTX* session_new_ssl_context(void) {
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (!context) return NULL;
  SSL_CTX_set_options(context, SSL_OP_NO_SSLv3);
  if (!SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION)) {
    SSL_CTX_free(context);
    return NULL;
  }
  // With SSL_VERIFY_PEER the handshake checks the server's chain and asks the callback about each
  // result; a callback result of 0 ends the handshake.
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT,
                     channel_ssl_verify_callback);
  return context;
}

// Needs the URL list already parsed, since its error messages name the first server. A CA
// certificate is optional, but one that is configured must load and bind, or the creation fails.
static int session_setup_tls(session* s) {
  char error[256];
  s->ssl_context = session_new_ssl_context();
  if (!s->ssl_context) {
    ssl_error_text(error, sizeof(error));
    sinks_trace(s->sinks, "Error creating the TLS/SSL context: %s\n", error);
    SINKS_MESSAGE(s->sinks, SESSION_MSG_TLS_CONTEXT, 0, "server='%s' err='%s'",
                  session_first_server(s), error);
    return 0;
  }
  if (!session_property(s, ENGINE_PROPERTY("ca_certificate"))) {
    sinks_trace(s->sinks, "No CA certificate was specified\n");
    return 1;
  }
  if (!session_load_ca_certificate(s)) return 0;
  // The store takes a reference of its own, so s->ca_certificate still belongs to the session and
  // session_terminate frees it separately from the context.
  if (!X509_STORE_add_cert(SSL_CTX_get_cert_store(s->ssl_context), s->ca_certificate)) {
    ssl_error_text(error, sizeof(error));
    sinks_trace(s->sinks, "Error binding the CA certificate to the SSL context: %s\n", error);
    SINKS_MESSAGE(s->sinks, SESSION_MSG_CA_BINDING, 0, "server='%s' err='%s'",
                  session_first_server(s), error);
    return 0;
  }
  // Used for the trace line only. A subject without a common name leaves the buffer empty, and the
  // trace then shows ''.
  char common_name[129] = "";
  X509_NAME_get_text_by_NID(X509_get_subject_name(s->ca_certificate), NID_commonName, common_name,
                            sizeof(common_name));
  sinks_trace(s->sinks, "The CA '%s' certificate is bound to the SSL context\n", common_name);
  return 1;
}

// The naming rules are worked out before the lists lock is taken, and the lock covers just the
// building of the list. A 0 is reported by session_finish as lack of memory.
static int session_read_requests(session* s) {
  target_naming naming = session_target_naming(s);
  session_lists_lock(s);
  int ok = session_build_request_list(&s->requests, &naming, s->direction == SESSION_SEND);
  session_lists_unlock(s);
  return ok;
}

// Last step of the configuration. The request list is built here because it depends on the
// direction read earlier. A failed notification context is traced but sends no message of its own.
static int session_finish(session* s) {
  s->connect_timeout = SESSION_CONNECT_TIMEOUT_DEFAULT;
  s->notifications = notifications_create(s->client, s->sinks, broker_notification_handler);
  if (!s->notifications) {
    sinks_trace(s->sinks, "Failed to create notification context\n");
    return 0;
  }
  s->bandwidth_list = bw_list_new("slave_agent", 1);
  if (!s->bandwidth_list || !session_read_requests(s)) {
    SINKS_MESSAGE(s->sinks, SESSION_MSG_NO_MEMORY, 0, "");
    return 0;
  }
  return 1;
}

static int session_configure(session* s, const char* name) {
  // Either switch turns it on; the variable cannot turn the property off.
  const char* variable = getenv(LOCK_TRACE_ENV);
  s->lock_trace = (variable && strcasecmp(variable, "on") == 0) ||
                  prop_is(s->properties, LOCK_TRACE_PROPERTY, "on");
  // The || chain stops at the first reader that returns 0, so the readers after it do not run and
  // their fields keep the values from session_alloc and session_create.
  if (!session_check_line_values(s, name) || !session_read_credentials(s) ||
      !session_read_url_list(s) || !session_read_modes(s))
    return 0;
  session_read_flush_limit(s);
  s->certificate_validation = (unsigned char)channel_certificate_validation(s->properties);
  return session_read_bandwidth(s) && session_read_identity(s) && session_read_directories(s) &&
         session_setup_tls(s) && session_finish(s);
}

// Returns a session that is ready for its transfer, or NULL after the partial record has been torn
// down. The name is copied, but properties, sinks, channel_traces and client are kept as pointers
// and not freed by session_terminate, so the caller must keep them valid until the session is
// gone.
session* session_create(prop_table* properties, const char* name,
                        const channel_trace_sinks* channel_traces, session_sinks* sinks,
                        client_context* client) {
  sinks = sinks_complete(sinks);
  session* s = session_alloc(sinks);
  if (!s) {
    SINKS_MESSAGE(sinks, SESSION_MSG_NO_MEMORY, 0, "");
    return NULL;
  }
  if (!session_make_handles(s)) {
    SINKS_MESSAGE(s->sinks, SESSION_MSG_NO_MEMORY, 0, "");
    session_terminate(s);
    return NULL;
  }
  s->initial_throttle_pending = 1;
  s->client = client;
  s->properties = properties;
  snprintf(s->name, sizeof(s->name), "%s", name ? name : "");
  s->channel_traces = channel_traces;
  s->connect_timeout = SESSION_CONNECT_TIMEOUT_DEFAULT;
  s->dir_handling = SESSION_DIR_PATH;
  io_ops_init_default(&s->io, NULL);

  sinks_trace_always(sinks, "This SDK version is %s, build %s\n", kSdkVersion, kSdkBuild);
  prop_table_enum(properties, session_property_print, s);

  if (!properties) {
    // Without a table every credential is missing.
    SINKS_MESSAGE(s->sinks, SESSION_MSG_NO_CREDENTIALS, 0, "");
    session_terminate(s);
    return NULL;
  }
  if (!session_configure(s, name)) {
    session_terminate(s);
    return NULL;
  }
  return s;
}

// ---- Termination ----

// Wakes a worker and waits for it with the data lock given up, since the
// worker takes that lock itself.
static void session_stop_thread(session* s, int* thread, int event) {
  // Call it with the data lock held; it is held again on return. In between other threads can take
  // the lock, so data state read before the call may be out of date. A negative handle means no
  // thread was started or it has been joined already.
  if (*thread < 0) return;
  if (event >= 0) event_set(event);
  session_data_unlock(s);
  thread_join(*thread, NULL, -1);
  session_data_lock(s);
  *thread = -1;
}

static void session_stop_work(session* s) {
  // Files received whole are stored and counted before the streams let go.
  received_store_close(s);
  // Held through the data part except while a thread is joined. Each stream's event is destroyed
  // only after its thread has been joined, so no worker is left waiting on a dead handle.
  session_data_lock(s);
  for (session_stream& stream : s->streams) {
    session_stop_thread(s, &stream.thread, stream.event);
    stream.running = 0;
    if (stream.event >= 0) event_destroy(stream.event);
    stream.event = -1;
    free(stream.work_path);
    stream.work_path = NULL;
  }
  session_stop_thread(s, &s->data_thread, s->data_event);
  if (s->data_event >= 0) event_destroy(s->data_event);
  s->data_event = -1;
  // A file being received closes its work file and goes back for the next
  // attempt; the send stream's thread has done the same for its file.
  if (s->direction == SESSION_RECEIVE)
    for (session_stream& stream : s->streams)
      if (stream.state > STREAM_IDLE) stream_cleanup(&stream, 1);
  // Gets the functions for the lock held here, so that it can give the lock up and take it back.
  // The data channel goes only after the threads that use it have ended.
  session_close_channel(s, &s->data_channel, &s->data_partial, session_data_unlock,
                        session_data_lock);
  session_data_unlock(s);

  // The data lock has been released before this, so this function does not hold both locks at
  // once.
  session_control_lock(s);
  session_close_channel(s, &s->control_channel, &s->control_partial, session_control_unlock,
                        session_control_lock);
  session_control_unlock(s);
}

// Accepts NULL and a record at any stage of creation, which is why the handles are tested one by
// one. The session pointer is invalid afterwards.
void session_terminate(session* s) {
  if (!s) return;
  sinks_trace(s->sinks, "Session being terminated by request\n");

  session_control_lock(s);
  // Set under the control lock and before any thread is stopped, so workers woken later on find
  // the session already ended. The timers go under the same lock.
  s->ended = 1;
  if (s->events) {
    sevDeregisterTimer(s->events, &s->heartbeat_timer);
    sevDeregisterTimer(s->events, &s->peer_stats_timer);
  }
  session_control_unlock(s);

  // A connect running on another thread, and the connector threads of an
  // entry still being tried, read the URL list and the parameter table: end
  // them before anything is freed.
  session_join_cancel_thread(s);
  session_stop_connecting(s);
  session_cleanup_entry(s);
  session_stop_work(s);
  // Comes after session_stop_work, when the stream threads have been joined and no longer touch
  // what is released here.
  for (session_stream& stream : s->streams) stream_release(&stream);
  received_writer_close(s);

  notifications_free(s->notifications);
  bw_list_free(s->bandwidth_list);
  X509_free(s->ca_certificate);
  prop_table_free(s->parameters);
  data_element_pool_free(s->pool);
  SSL_CTX_free(s->ssl_context);
  if (s->events) sevFree(s->events);

  session_lists_lock(s);
  request_list_free(&s->requests);
  session_lists_unlock(s);
  session_file_lists_free(s);
  url_list_free(&s->urls);
  free(s->remote_host_name);
  free(s->user);
  str_free_secret(&s->password);
  free(s->package_id);
  free(s->session_id);
  // The connector threads and the store were stopped above, so these events have no users left.
  // Those of the data thread and the streams were destroyed in session_stop_work.
  if (s->connector.event >= 0) event_destroy(s->connector.event);
  if (s->connector.left_event >= 0) event_destroy(s->connector.left_event);
  if (s->store_event >= 0) event_destroy(s->store_event);
  session_place_forget(s);
  if (s->destination_fd >= 0) fs_close(s->destination_fd);
  // The locks go last because the steps above still take them, the lists lock as late as the
  // freeing of the request list. Entries that are still negative from a failed
  // session_make_handles are skipped.
  int locks[] = {s->lists_lock, s->control_lock,   s->stats_lock,
                 s->data_lock,  s->connector.lock, s->store_lock};
  for (int lock : locks)
    if (lock >= 0) lock_destroy(lock);
  free(s);
}
