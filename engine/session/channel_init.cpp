// The exchange that brings a channel up with the process controller. Lines
// end with a line feed; the server's lines may also come in the display form
// "ms=<source> si=<information> mt=<text>", whose text then counts.
//
// clang-format off
//   step  direction          line                                      state
//   1     engine -> server   "connect <server> pqz <high|none|off>"    initializing
//   2     server -> engine   "initiateSSLhandshake"                    initializing
//                            (UDP data channel: "#data_channel_connected")
//   3     both               TLS handshake                             performing SSL handshake
//   4     engine -> server   'user "<name>" version=24'                logging on to process controller
//   5     server -> engine   "user=...", "version=<n>", "domain=..."   logging on to process controller
//   6     engine -> server   "pqz_param <chunk>" ..., "userdata <b64>" authenticating
//   7     server -> engine   "pqz_param <pairs>" ..., then             authenticating
//                            "userdata-ok" | "pqz_param FAULT ..." | "... login rejected ..."
//   any   server -> engine   "xvq_pc: <error text or message record>"  ends the exchange
// clang-format on
//
// PQZ parameter block: every property of the session's parameter table as
// "name=value" followed by the two characters backslash and n, line breaks
// inside an entry written as backslash, backslash, n. It travels in chunks
// of at most 1988 bytes, one "pqz_param " line each, cut anywhere; the server
// joins them. The password is never part of it: it travels only as
// "userdata", RSA-encrypted (PKCS#1 v1.5) with the key of the server's TLS
// certificate and base64-encoded. Replies carry pairs in the same form.

#include <errno.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "engine/runtime/encode.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/msg.h"
#include "engine/runtime/parse.h"
#include "engine/runtime/prop_table.h"
#include "engine/runtime/thread.h"
#include "engine/runtime/trace.h"
#include "engine/session/channel_record.h"

enum {
  PQZ_CHUNK_SIZE = 1988,
  PQZ_GROWTH = 1024,
  PASSWORD_MAX = 1024,
  RSA_MODULUS_MAX = 512,
  RSA_PADDING_OVERHEAD = 11,
  USERDATA_TEXT_SIZE = 1024,
  USERDATA_LINE_SIZE = 2147,
  MASK_NAME_MAX = 255,
  TRACE_TEXT_SIZE = 4096,
};

#define PQZ_PREFIX "pqz_param "
#define PQZ_FAULT_PREFIX "pqz_param FAULT "
#define PC_PREFIX "xvq_pc: "
// Texts in a process-controller record that mean the logon was refused.
static const char* const kLogonRefusedMarks[] = {"9165", "9166"};

// Names the server may not set through its replies: the credentials, the
// certificate checks, the encryption mode, the file list and the paths.
static const char* const kProtectedNames[] = {
    PROP_ENGINE_PREFIX "user",
    PROP_ENGINE_PREFIX "password",
    PROP_ENGINE_PREFIX "certificatevalidate",
    PROP_ENGINE_PREFIX "ca_certificate",
    PROP_ENGINE_PREFIX "encrypt",
    PROP_ENGINE_PREFIX "files",
    PROP_ENGINE_PREFIX "sdk_files",
    PROP_ENGINE_PREFIX "destination_dir",
    PROP_ENGINE_PREFIX "sandbox",
    PROP_ENGINE_PREFIX "strip_target_prefix",
    PROP_ENGINE_PREFIX "target_file_name",
    PROP_ENGINE_PREFIX "subfolder",
    PROP_ENGINE_PREFIX "hidden_names",
};

static int starts_with(const char* text, const char* prefix) {
  return strncmp(text, prefix, strlen(prefix)) == 0;
}

// ---- Masking secrets in traces ----

static int name_is_masked(const char* name, size_t length) {
  if (length == 0 || length > MASK_NAME_MAX) return 0;
  char copy[MASK_NAME_MAX + 1];
  memcpy(copy, name, length);
  copy[length] = '\0';
  return !prop_value_printable(copy);
}

// A literal backslash-n that ends a pair (not the tail of an escaped line break).
static int is_pair_end(const char* text, const char* at) {
  return at[0] == '\\' && at[1] == 'n' && (at == text || at[-1] != '\\');
}

// The '=' of a pair starting at p, or NULL when a delimiter comes first.
static const char* pair_equals(const char* p) {
  for (; *p != '\0'; ++p) {
    if (*p == '=') return p;
    if (*p == ' ' || *p == '\r' || *p == '\n' || (p[0] == '\\' && p[1] == 'n')) return NULL;
  }
  return NULL;
}

void channel_mask_text(const char* text, char* out, size_t size) {
  if (size == 0) return;
  size_t o = 0;
  const char* start = text != NULL ? text : "";
  const char* p = start;
  int at_start = 1;
  char previous = '\0';
  while (*p != '\0' && o + 1 < size) {
    if (at_start) {
      at_start = 0;
      const char* equals = pair_equals(p);
      if (equals != NULL && name_is_masked(p, (size_t)(equals - p))) {
        while (p <= equals && o + 1 < size) out[o++] = *p++;
        for (const char* m = PROP_MASKED_VALUE; *m != '\0' && o + 1 < size; ++m) out[o++] = *m;
        while (*p != '\0' && *p != '\r' && *p != '\n' && !is_pair_end(start, p)) ++p;
        previous = '=';
        continue;
      }
    }
    char c = *p++;
    out[o++] = c;
    if (c == ' ' || c == '\r' || c == '\n' || (c == 'n' && previous == '\\')) at_start = 1;
    previous = c;
  }
  out[o] = '\0';
}

static void channel_trace_masked(const channel* ch, const char* format, const char* text) {
  char masked[TRACE_TEXT_SIZE];
  channel_mask_text(text, masked, sizeof masked);
  channel_trace(ch, format, ch->type_name, masked);
}

// ---- Ending the exchange ----

void channel_end_initialization(channel* ch) {
  const char* reason = channel_state_reason(ch->state);
  channel_trace(ch, "Abort %s channel initialization called because: %s\n", ch->type_name, reason);
  channel_disable_incoming_locked(ch, reason);
  event_set(ch->init_event);
}

static void channel_unexpected_init_message(channel* ch, const char* line) {
  char masked[TRACE_TEXT_SIZE];
  channel_mask_text(line, masked, sizeof masked);
  channel_trace(ch, "Unexpected message received during the %s channel initialization: %s\n",
                ch->type_name, masked);
  SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_UNEXPECTED_LINE, 0, "msg='%s'", masked);
  channel_end_initialization(ch);
}

// ---- Message records from the peer ----

static void channel_dispatch_record(channel* ch, const char* record) {
  const session_sinks* sinks = ch->sinks;
  // Only a message system can take a record; the message sink is msg_emit with its system.
  if (sinks != NULL && sinks->message == msg_emit && sinks->message_context != NULL)
    msg_dispatch_raw((msg_system*)sinks->message_context, record);
}

int channel_process_controller_line(channel* ch, const char* line) {
  if (ch == NULL || line == NULL || !starts_with(line, PC_PREFIX)) return 0;
  const char* rest = line + strlen(PC_PREFIX);
  if (msg_find_raw_header(rest) < 0) {
    SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_AGENT_ERROR, 0, "host='%s' err='%s'", ch->server_name,
                  rest);
  } else {
    channel_dispatch_record(ch, rest);
    for (const char* mark : kLogonRefusedMarks) {
      if (strstr(rest, mark) == NULL) continue;
      SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_LOGIN_REJECTED, 0, "");
      break;
    }
  }
  return 1;
}

// ---- TLS ----

static void channel_ssl_setup(channel* ch) {
  if (channel_ssl_create(ch->ssl_context, ch->bio, &ch->ssl, &ch->verify, ch->encryption_mode,
                         ch->type_name) != 0) {
    channel_trace(ch, "Error SSL setup for the %s channel, aborting. channel state: '%s'\n",
                  ch->type_name, channel_state_name(ch->state));
    channel_end_initialization(ch);
    return;
  }
  uint32_t error = 0;
  ch->ssl_handshake_succeeded = 0;
  if (channel_ssl_handshake(&ch->verify, &ch->ssl, ch->deadline, ch->bio, &error)) {
    ch->ssl_handshake_succeeded = 1;
    // "off": TLS was for the handshake (and the server's key) only.
    if (ch->encryption_mode == CHANNEL_ENCRYPT_UNSIGNED) ch->ssl.in_use = 0;
    channel_set_state(ch, CH_CONNECTED);
    return;
  }
  channel_set_state(ch, CH_SHUTTING_DOWN);
  channel_trace(ch, "Error SSL handshake for the %s channel, aborting. channel state: '%s'\n",
                ch->type_name, channel_state_name(ch->state));
  // Ended by its transport (closed, reset, timed out): the connection was
  // lost, nothing was refused. A wait cut short by our own close is neither.
  if (ERRCODE_KIND(error) == ERRCODE_KIND_SOCKET && ERRCODE_VALUE(error) != ECANCELED &&
      ch->refusal == CHANNEL_REFUSAL_NONE)
    ch->refusal = CHANNEL_REFUSAL_LOST;
  channel_end_initialization(ch);
}

// The password encrypted with the public key of the server's certificate,
// base64 into out: 1, or 0.
static int channel_encrypt_password(channel* ch, char out[USERDATA_TEXT_SIZE]) {
  if (ch->ssl.handle == NULL || ch->password == NULL) return 0;
  size_t length = strnlen(ch->password, PASSWORD_MAX);
  if (length == 0) return 0;
  X509* certificate = SSL_get1_peer_certificate(ch->ssl.handle);
  EVP_PKEY* key = certificate != NULL ? X509_get0_pubkey(certificate) : NULL;
  int ok = 0;
  EVP_PKEY_CTX* context = NULL;
  if (key != NULL && EVP_PKEY_get_base_id(key) == EVP_PKEY_RSA) {
    int modulus = EVP_PKEY_get_size(key);
    if (modulus <= RSA_MODULUS_MAX && (int)length < modulus - RSA_PADDING_OVERHEAD)
      context = EVP_PKEY_CTX_new(key, NULL);
  }
  unsigned char cipher[RSA_MODULUS_MAX];
  size_t cipher_length = sizeof cipher;
  if (context != NULL && EVP_PKEY_encrypt_init(context) > 0 &&
      EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING) > 0 &&
      EVP_PKEY_encrypt(context, cipher, &cipher_length, (const unsigned char*)ch->password,
                       length) > 0) {
    ok = base64_encode(cipher, cipher_length, out, USERDATA_TEXT_SIZE) >= 0;
  }
  EVP_PKEY_CTX_free(context);
  X509_free(certificate);
  return ok;
}

// ---- PQZ parameter block ----

void channel_pqz_block_free(channel* ch) {
  free(ch->pqz_block);
  ch->pqz_block = NULL;
  ch->pqz_offset = ch->pqz_length = 0;
  free(ch->pqz_masks);
  ch->pqz_masks = NULL;
  ch->pqz_mask_count = ch->pqz_mask_capacity = 0;
}

static int is_password_entry(const char* entry) {
  static const char kName[] = PROP_ENGINE_PREFIX "password=";
  return strncasecmp(entry, kName, sizeof kName - 1) == 0;
}

static int channel_pqz_note_mask(channel* ch, int start, int end) {
  if (ch->pqz_mask_count == ch->pqz_mask_capacity) {
    int capacity = ch->pqz_mask_capacity > 0 ? ch->pqz_mask_capacity * 2 : 8;
    void* grown = realloc(ch->pqz_masks, (size_t)capacity * sizeof *ch->pqz_masks);
    if (grown == NULL) return 0;
    ch->pqz_masks = (channel_mask_range*)grown;
    ch->pqz_mask_capacity = capacity;
  }
  ch->pqz_masks[ch->pqz_mask_count++] = {start, end};
  return 1;
}

static int channel_pqz_out_of_memory(channel* ch) {
  channel_pqz_block_free(ch);
  channel_trace(ch, "Insufficient memory available to build the %s channel PQZ parameter block\n",
                ch->type_name);
  SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_NO_PQZ_MEMORY, 0, "server='%s'", ch->server_name);
  return 1;
}

static int channel_pqz_block_add(void* user_data, const char* line, uint32_t) {
  channel* ch = (channel*)user_data;
  if (is_password_entry(line)) return 0;
  char* escaped = NULL;
  if (prop_escape_newlines(line, &escaped, strlen(line)) < 0) return channel_pqz_out_of_memory(ch);
  const char* entry = escaped != NULL ? escaped : line;
  size_t length = strlen(entry);
  char* grown = (char*)realloc(ch->pqz_block, (size_t)ch->pqz_length + length + PQZ_GROWTH);
  if (grown == NULL) {
    free(escaped);
    return channel_pqz_out_of_memory(ch);
  }
  ch->pqz_block = grown;
  int start = ch->pqz_offset;
  memcpy(grown + start, entry, length);
  grown[start + length] = '\\';
  grown[start + length + 1] = 'n';
  grown[start + length + 2] = '\0';
  ch->pqz_offset += (int)length + 2;
  ch->pqz_length += (int)length + 2;
  const char* equals = strchr(entry, '=');
  int masked = equals != NULL && name_is_masked(entry, (size_t)(equals - entry));
  free(escaped);
  if (masked && !channel_pqz_note_mask(ch, start + (int)(equals - entry) + 1, start + (int)length))
    return channel_pqz_out_of_memory(ch);
  return 0;
}

int channel_pqz_block_build(channel* ch) {
  channel_pqz_block_free(ch);
  int count = prop_table_format(ch->properties, channel_pqz_block_add, ch);
  if (count <= 0) channel_pqz_block_free(ch);
  return count;
}

// The chunk as traces show it: masked values as "******".
static void channel_pqz_chunk_trace(const channel* ch, int offset, int length, char* out,
                                    size_t size) {
  size_t o = (size_t)bounded_snprintf(out, size, "%s", PQZ_PREFIX);
  int mask = 0;
  int in_mask = 0;
  for (int i = offset; i < offset + length && o + 2 < size; ++i) {
    while (mask < ch->pqz_mask_count && ch->pqz_masks[mask].end <= i) ++mask;
    if (mask < ch->pqz_mask_count && ch->pqz_masks[mask].start <= i) {
      if (!in_mask) o += (size_t)bounded_snprintf(out + o, size - o, "%s", PROP_MASKED_VALUE);
      in_mask = 1;
      continue;
    }
    in_mask = 0;
    out[o++] = ch->pqz_block[i];
  }
  if (o + 1 < size) out[o++] = '\n';
  out[o] = '\0';
}

static void channel_send_pqz_block(channel* ch) {
  char line[sizeof PQZ_PREFIX + PQZ_CHUNK_SIZE + 2];
  char shown[TRACE_TEXT_SIZE];
  ch->pqz_offset = 0;
  while (ch->pqz_offset < ch->pqz_length) {
    int length = ch->pqz_length - ch->pqz_offset;
    if (length > PQZ_CHUNK_SIZE) length = PQZ_CHUNK_SIZE;
    size_t prefix = sizeof PQZ_PREFIX - 1;
    memcpy(line, PQZ_PREFIX, prefix);
    memcpy(line + prefix, ch->pqz_block + ch->pqz_offset, (size_t)length);
    line[prefix + (size_t)length] = '\n';
    line[prefix + (size_t)length + 1] = '\0';
    channel_pqz_chunk_trace(ch, ch->pqz_offset, length, shown, sizeof shown);
    if (!channel_queue_text(ch, line, shown)) break;
    ch->pqz_offset += length;
  }
}

static int is_protected_name(const char* name) {
  for (const char* protected_name : kProtectedNames)
    if (strcasecmp(name, protected_name) == 0) return 1;
  return 0;
}

// Reading the block's form back, left to right as it was written: backslash,
// backslash, n is a line break inside a value; backslash, n ends the pair.
static int is_escaped_break(const char* p) {
  return p[0] == '\\' && p[1] == '\\' && p[2] == 'n';
}

// The backslash-n that ends the pair starting at p, or NULL when none does.
static const char* pqz_pair_end(const char* p) {
  for (; *p != '\0'; ++p) {
    if (is_escaped_break(p)) {
      p += 2;
    } else if (p[0] == '\\' && p[1] == 'n') {
      return p;
    }
  }
  return NULL;
}

// A copy of [from, to) with each escaped line break made a line feed; NULL
// when memory runs out.
static char* pqz_unescape(const char* from, const char* to) {
  char* out = (char*)malloc((size_t)(to - from) + 1);
  if (out == NULL) return NULL;
  char* w = out;
  for (const char* p = from; p < to; ++p) {
    if (p + 3 <= to && is_escaped_break(p)) {
      *w++ = '\n';
      p += 2;
    } else {
      *w++ = *p;
    }
  }
  *w = '\0';
  return out;
}

// Stores the pairs of a reply; text after the last pair end is ignored.
static void channel_store_pqz_reply(channel* ch, const char* text) {
  if (ch->properties == NULL) return;
  const char* pair = text;
  for (const char* end = pqz_pair_end(pair); end != NULL; end = pqz_pair_end(pair)) {
    const char* equals = (const char*)memchr(pair, '=', (size_t)(end - pair));
    if (equals != NULL) {
      char* name = pqz_unescape(pair, equals);
      char* value = pqz_unescape(equals + 1, end);
      if (name != NULL && value != NULL) {
        if (is_protected_name(name)) {
          channel_trace(ch,
                        "Ignoring the server's value for the protected property '%s' on the "
                        "%s channel\n",
                        name, ch->type_name);
        } else {
          prop_set(ch->properties, name, value);
        }
      }
      free(name);
      free(value);
    }
    pair = end + 2;
  }
}

// ---- Interpreting a line ----

static void channel_init_connecting(channel* ch, const char* text, const char* line) {
  if (strcmp(text, "initiateSSLhandshake") == 0) {
    channel_set_state(ch, CH_SSL_HANDSHAKE);
    channel_trace(ch, "The %s channel initialization, setting up SSL. Channel state: '%s'\n",
                  ch->type_name, channel_state_name(ch->state));
    channel_ssl_setup(ch);
    if (ch->state == CH_CONNECTED) {
      channel_trace(ch, "The %s channel is successfully initialized.\n", ch->type_name);
      channel_end_initialization(ch);
    }
  } else if (strcmp(text, "#data_channel_connected") == 0 && ch->protocol == TRANSPORT_UDP) {
    if (ch->encryption_mode == CHANNEL_ENCRYPT_UNSIGNED) {
      channel_set_state(ch, CH_CONNECTED);
    } else {
      channel_trace(ch,
                    "Setting up SSL for the %s channel: the data channel connected, UDP protocol. "
                    "Channel state: '%s'\n",
                    ch->type_name, channel_state_name(ch->state));
      channel_ssl_setup(ch);
    }
    if (ch->state == CH_CONNECTED) {
      channel_disable_incoming_locked(ch, "Data channel initialization complete.\n");
      ch->data_channel_ready = 1;
      channel_trace(ch, "The %s channel is successfully initialized.\n", ch->type_name);
      channel_end_initialization(ch);
    }
  } else {
    channel_unexpected_init_message(ch, line);
    return;
  }
  channel_trace(ch, "The %s channel SSL setup is done. Channel state: '%s'\n", ch->type_name,
                channel_state_name(ch->state));
}

static void channel_init_logging_on(channel* ch, const char* text, const char* line) {
  if (starts_with(text, "user=")) return;
  if (starts_with(text, "version=")) {
    int32_t version = 0;
    if (parse_int32(text + strlen("version="), &version) == 0) ch->peer_version = version;
    return;
  }
  if (!starts_with(text, "domain=")) {
    channel_unexpected_init_message(ch, line);
    return;
  }
  channel_set_state(ch, CH_AUTHENTICATING);
  if (ch->properties != NULL) channel_send_pqz_block(ch);
  char userdata[USERDATA_TEXT_SIZE];
  if (!channel_encrypt_password(ch, userdata)) {
    channel_trace(ch, "Error encrypting the %s channel password\n", ch->type_name);
    SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_PASSWORD_ENCRYPTION, 0, "");
    channel_end_initialization(ch);
    return;
  }
  char out[USERDATA_LINE_SIZE];
  bounded_snprintf(out, sizeof out, "userdata %s\n", userdata);
  channel_queue_text(ch, out, "userdata ******\n");
}

static void channel_init_authenticating(channel* ch, const char* text, const char* line) {
  if (starts_with(text, PQZ_FAULT_PREFIX)) {
    channel_trace_masked(ch, "Fault message for the '%s' channel: %s\n",
                         text + strlen(PQZ_FAULT_PREFIX));
    channel_unexpected_init_message(ch, line);
    SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_LOGIN_REJECTED, 0, "");
  } else if (starts_with(text, PQZ_PREFIX)) {
    channel_store_pqz_reply(ch, text + strlen(PQZ_PREFIX));
  } else if (starts_with(text, "userdata-ok")) {
    channel_set_state(ch, CH_LOGGED_ON);
    channel_trace(ch, "The %s channel is successfully logged into the process controller",
                  ch->type_name);
    channel_end_initialization(ch);
  } else {
    if (strstr(line, "login rejected") != NULL) {
      channel_trace(ch, "Invalid credentials supplied for the '%s' channel\n", ch->type_name);
      SINKS_MESSAGE(ch->sinks, CHANNEL_MSG_LOGIN_REJECTED, 0, "");
    }
    channel_unexpected_init_message(ch, line);
  }
}

// Refusals of the server that may pass with time (its limits, a relay's
// server that is down, a time-out on the way); every other refusal holds
// until something is changed, and another attempt would only repeat it.
static const char* const kPassingRefusals[] = {"try again later", "timed out", "cannot reach",
                                               "cannot check passwords now"};

static int refusal_of(const char* line) {
  for (const char* mark : kPassingRefusals)
    if (strstr(line, mark) != NULL) return CHANNEL_REFUSAL_LATER;
  return CHANNEL_REFUSAL_FINAL;
}

static void channel_interpret_init_line(channel* ch, const char* line) {
  if (channel_process_controller_line(ch, line)) {
    ch->refusal = (unsigned char)refusal_of(line);
    channel_end_initialization(ch);
    return;
  }
  int record = msg_find_raw_header(line);
  if (record >= 0) {
    channel_dispatch_record(ch, line + record);
    return;
  }
  const char* text = line;
  char source[MSG_SOURCE_SIZE];
  char source_info[MSG_SOURCE_INFO_SIZE];
  const char* display_text = NULL;
  if (msg_parse_display_fields(line, source, source_info, &display_text)) text = display_text;
  switch (ch->state) {
    case CH_INITIALIZING:
      channel_init_connecting(ch, text, line);
      break;
    case CH_LOGGING_ON:
      channel_init_logging_on(ch, text, line);
      break;
    case CH_AUTHENTICATING:
      channel_init_authenticating(ch, text, line);
      break;
    default:
      break;
  }
}

// ---- The initialisation callback ----

static void channel_init_read(channel* ch) {
  channel_line_record* record = ch->init_record;
  if (record == NULL) {
    record = channel_line_record_get(ch);
    if (record == NULL) {
      channel_trace(ch, "Unable to allocate a %s channel line record\n", ch->type_name);
      channel_end_initialization(ch);
      return;
    }
    ch->init_record = record;
  }
  uint32_t error = 0;
  int result = channel_readline_locked(ch, record->write_position, record->room, &error);
  if (result == CHANNEL_READ_CUT) {
    channel_trace_masked(ch, "Received a truncated %s channel initialization message: %s...\n",
                         record->text);
    ch->init_record = NULL;
    channel_line_record_put(ch, record);
    ch->discard_truncated = 1;
    return;
  }
  if (result == CHANNEL_READ_PARTIAL) {
    int appended = (int)strlen(record->write_position);
    record->write_position += appended;
    record->length += appended;
    record->room -= appended;
    char masked[TRACE_TEXT_SIZE];
    channel_mask_text(record->text, masked, sizeof masked);
    channel_trace(
        ch,
        ch->discard_truncated
            ? "Received %d more bytes of %s a channel truncated initialization message: %s\n"
            : "Received %d more bytes of %s a channel initialization message: %s\n",
        appended, ch->type_name, masked);
    return;
  }
  if (result == CHANNEL_READ_ERROR || result == CHANNEL_READ_EOF) {
    if (result == CHANNEL_READ_ERROR)
      channel_trace(ch, "Error reading from the %s channel: %s\n", ch->type_name,
                    errcode_text(error));
    channel_trace(ch, "End of file on the %s channel", ch->type_name);
    // The server went away before the exchange ended (a refusal line came
    // first when it refused).
    if (ch->refusal == CHANNEL_REFUSAL_NONE) {
      ch->refusal = CHANNEL_REFUSAL_LOST;
      SINKS_MESSAGE(
          ch->sinks, CHANNEL_SSL_MSG_READ_FAILED, 0, "type='%s' server='%s' err='%s'",
          ch->type_name, ch->server_name,
          result == CHANNEL_READ_ERROR ? errcode_text(error) : "the server closed the connection");
    }
    ch->ops->abort_events_wait(ch->transport);
    channel_end_initialization(ch);
    return;
  }
  ch->init_record = NULL;
  record->length += result;
  if (ch->discard_truncated) {
    channel_trace_masked(ch, "Discarded a %s channel truncated initialization message: %s\n",
                         record->text);
    ch->discard_truncated = 0;
  } else {
    channel_trace_masked(ch, "Received a %s channel initialization message: %s\n", record->text);
    channel_interpret_init_line(ch, record->text);
  }
  channel_line_record_put(ch, record);
}

void channel_init_callback(void* argument) {
  channel* ch = (channel*)argument;
  channel_trace(ch, "The %s channel initialization callback is invoked\n", ch->type_name);
  channel_lock(ch);
  channel_init_read(ch);
  channel_unlock(ch);
  channel_trace(ch, "The %s channel initialization callback is complete\n", ch->type_name);
}
