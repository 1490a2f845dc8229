#include "engine/runtime/msg.h"

#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "engine/runtime/msgcat.h"
#include "engine/runtime/parse.h"
#include "engine/runtime/resolver.h"
#include "engine/runtime/thread.h"
#include "engine/runtime/token.h"

enum {
  MSG_WORK_MAX = 65535,   // longest record copied for expansion
  MSG_OUTPUT_SIZE = 65536,
  MSG_OUTPUT_RESERVE = 5, // room kept free for "...\n" and the terminator
  MSG_NAME_MAX = 31,      // longest placeholder name
};

typedef struct msg_field {
  const char* key;
  const char* value;
} msg_field;

// Expands records: the catalogue formatter's state. Every buffer is fixed so
// that raising and dispatching never allocate.
typedef struct msg_display_context {
  int threshold;
  uint32_t type_mask;
  int detail_level;
  msg_display_output output;
  void* user_data;
  int lock;
  int use_count;       // outputs running with the lock released
  int close_pending;   // closed while in use: the last user frees it
  int field_count;
  msg_field fields[MSG_MAX_FIELDS];
  char work[MSG_WORK_MAX + 1];
  char out[MSG_OUTPUT_SIZE];
} msg_display_context;

// Builds records of raised messages and delivers them to the record callback.
typedef struct msg_raw_context {
  char source[MSG_SOURCE_SIZE];
  char source_info[MSG_SOURCE_INFO_SIZE];
  char package[MSG_PACKAGE_SIZE];
  int level;
  msg_record_callback callback;  // NULL: the default callback
  void* user_data;
  msg_display_context* display;
  int lock;
  int use_count;       // callbacks running with the lock released
  int close_pending;
  char record[MSG_RECORD_SIZE];
  char record_check[MSG_RECORD_SIZE];  // second printing of the parameters
  char expanded[MSG_EXPAND_SIZE];
} msg_raw_context;

struct msg_system {
  int lock;            // serialises emission, dispatch and close
  int level;
  int closing;
  FILE* stream;        // output of the default callback
  msg_raw_context* raw;
  msg_display_context* display;
};

static void msg_default_record_callback(void* data, unsigned int id, int severity, const char* text,
                                        int length);

static void msg_format_error(unsigned int id) {
  fprintf(stderr, "*** Messaging Error (pid=%d) -- Improper message format submitted for MSGID '%u'\n",
          (int)getpid(), id);
}

// ---- Record fields ----

// The value of key=... (key given with its "="), fewer than 16 characters, as an integer.
static int msg_header_number(const char* record, const char* key, int low, int high, int* out) {
  const char* at = strstr(record, key);
  if (at == NULL) return 0;
  at += strlen(key);
  const char* end = strchr(at, MSG_FIELD_END);
  if (end == NULL || end - at >= 16) return 0;
  char text[16];
  memcpy(text, at, (size_t)(end - at));
  text[end - at] = '\0';
  int32_t value = 0;
  if (parse_int32(text, &value) != 0 || value < low || value > high) return 0;
  *out = value;
  return 1;
}

static int msg_record_id(const char* record, int* id) {
  return msg_header_number(record, "_mid=", 1, 65535, id);
}

static int msg_record_severity(const char* record, int* severity) {
  return msg_header_number(record, "_sev=", MSG_SEV_ERROR, MSG_SEV_DEBUG, severity);
}

// Copies the record into the work area and splits it into the field table.
// 0 when it is malformed: a 0xFE before a field's "=", or the end inside a value.
static int msg_split_fields(msg_display_context* d, const char* record) {
  if (record != d->work) {
    size_t len = strnlen(record, MSG_WORK_MAX);
    memcpy(d->work, record, len);
    d->work[len] = '\0';
  }
  d->field_count = 0;
  char* p = d->work;
  while (*p != '\0' && d->field_count < MSG_MAX_FIELDS) {
    char* key = p;
    while (*p != '\0' && *p != '=' && *p != MSG_FIELD_END) p++;
    if (*p == MSG_FIELD_END) return 0;
    if (*p == '\0') break;  // trailing text after the last field (the line break)
    *p++ = '\0';
    char* value = p;
    while (*p != '\0' && *p != MSG_FIELD_END) p++;
    if (*p == '\0') return 0;
    *p++ = '\0';
    d->fields[d->field_count].key = key;
    d->fields[d->field_count].value = value;
    d->field_count++;
  }
  return 1;
}

static const char* msg_find_field(const msg_display_context* d, const char* name, size_t name_len) {
  for (int i = 0; i < d->field_count; i++) {
    const char* key = d->fields[i].key;
    if (strncmp(key, name, name_len) == 0 && key[name_len] == '\0') return d->fields[i].value;
  }
  return NULL;
}

// A parsed field into dest: "(null)" when missing; a value too long is cut to
// size - 4 characters followed by "...".
static void msg_record_field(const msg_display_context* d, const char* key, char* dest, size_t size) {
  const char* value = msg_find_field(d, key, strlen(key));
  if (value == NULL) value = "(null)";
  size_t len = strlen(value);
  if (len < size) {
    memcpy(dest, value, len + 1);
    return;
  }
  memcpy(dest, value, size - 4);
  memcpy(dest + size - 4, "...", 4);
}

// ---- Catalogue formatting ----

static const msgcat_variant* msg_pick_variant(const msgcat_entry* entry, int detail_level) {
  for (int i = 0; i < entry->variant_count; i++) {
    if (entry->variants[i].detail_level >= detail_level) return &entry->variants[i];
  }
  return &entry->variants[entry->variant_count - 1];
}

// Length of the placeholder name after the "%" at text, or 0 when that "%" does
// not start one (no closing "%" within 32 characters, or an empty name).
static size_t msg_placeholder_length(const char* text) {
  for (size_t i = 1; i <= MSG_NAME_MAX + 1 && text[i] != '\0'; i++) {
    if (text[i] == '%') return i - 1;
  }
  return 0;
}

// Formats the entry's text with the parsed fields into d->out; returns its length.
static int msg_format_text(msg_display_context* d, const msgcat_entry* entry, int detail_level) {
  char number[16];
  int32_t severity = -1;
  int32_t id = 0;
  msg_record_field(d, "_sev", number, sizeof(number));
  if (parse_int32(number, &severity) != 0 || severity < 0 || severity > 3) severity = -1;
  msg_record_field(d, "_mid", number, sizeof(number));
  if (parse_int32(number, &id) != 0 || id < 1 || id > 65535) id = 0;

  const size_t limit = MSG_OUTPUT_SIZE - MSG_OUTPUT_RESERVE;
  size_t len = 0;
  if (severity == MSG_SEV_ERROR || severity == MSG_SEV_WARN) {
    len = (size_t)snprintf(d->out, MSG_OUTPUT_SIZE, "%5d ", (int)id);
  }
  int cut = 0;
  const char* t = msg_pick_variant(entry, detail_level)->text;
  while (*t != '\0') {
    if (len >= limit) {
      cut = 1;
      break;
    }
    size_t name_len = *t == '%' ? msg_placeholder_length(t) : 0;
    const char* value = name_len > 0 ? msg_find_field(d, t + 1, name_len) : NULL;
    if (value == NULL) {
      d->out[len++] = *t++;
      continue;
    }
    size_t value_len = strlen(value);
    if (value_len > limit - len) {
      value_len = limit - len;
      cut = 1;
    }
    memcpy(d->out + len, value, value_len);
    len += value_len;
    t += name_len + 2;
  }
  if (cut) {
    memcpy(d->out + len, "...\n", 4);
    len += 4;
  } else {
    d->out[len++] = '\n';
  }
  d->out[len] = '\0';
  for (size_t i = 0; i < len; i++) {
    if (d->out[i] == MSG_LINE_BREAK) d->out[i] = '\n';
  }
  return (int)len;
}

// Copies len bytes of text into dest (capacity bytes): the whole text when it
// fits, else its start followed by "...\n". Returns len + 1.
static int msg_copy_out(const char* text, size_t len, char* dest, size_t capacity) {
  if (len < capacity) {
    memcpy(dest, text, len);
    dest[len] = '\0';
  } else if (capacity >= 5) {
    memcpy(dest, text, capacity - 5);
    memcpy(dest + capacity - 5, "...\n", 5);
  } else {
    if (capacity > 0) dest[0] = '\0';
    return 0;
  }
  return (int)len + 1;
}

// Expands a record into dest. A record that cannot be expanded (bad id or
// severity, malformed fields, id not in the catalogue) is copied as it is;
// one above the threshold or of a masked type gives nothing (0).
static int msg_expand_record(msg_display_context* d, const char* record, int threshold, uint32_t type_mask,
                             int detail_level, char* dest, size_t capacity) {
  dest[0] = '\0';
  if (lock_acquire(d->lock, -1) != THREAD_WAIT_DONE) return 0;
  int id = 0;
  int severity = 0;
  int result;
  if (msg_record_id(record, &id) && msg_record_severity(record, &severity)) {
    if (severity > threshold) {
      lock_release(d->lock);
      return 0;
    }
    const msgcat_entry* entry = msg_split_fields(d, record) ? msgcat_find((uint32_t)id) : NULL;
    if (entry != NULL) {
      if ((entry->type & type_mask) == 0) {
        result = 0;
      } else {
        int len = msg_format_text(d, entry, detail_level);
        result = msg_copy_out(d->out, (size_t)len, dest, capacity);
      }
      lock_release(d->lock);
      return result;
    }
  }
  result = msg_copy_out(record, strlen(record), dest, capacity);
  lock_release(d->lock);
  return result;
}

// ---- Contexts ----

static void msg_display_free(msg_display_context* d) {
  lock_destroy(d->lock);
  free(d);
}

static void msg_raw_free(msg_raw_context* raw) {
  lock_destroy(raw->lock);
  free(raw);
}

static msg_display_context* msg_display_create(int level) {
  msg_display_context* d = (msg_display_context*)calloc(1, sizeof(msg_display_context));
  if (d == NULL) return NULL;
  d->lock = lock_create(0);
  if (d->lock < 0) {
    free(d);
    return NULL;
  }
  d->threshold = level;
  d->type_mask = (uint32_t)MSG_TYPE_ALL;
  d->detail_level = 1;
  return d;
}

static msg_raw_context* msg_raw_create(int level) {
  msg_raw_context* raw = (msg_raw_context*)calloc(1, sizeof(msg_raw_context));
  if (raw == NULL) return NULL;
  raw->lock = lock_create(0);
  if (raw->lock < 0) {
    free(raw);
    return NULL;
  }
  char host[RESOLVER_NAME_SIZE] = {0};
  if (get_local_host_name(host)) {
    host[sizeof(host) - 1] = '\0';
    snprintf(raw->source, sizeof(raw->source), "%s", host);
  } else {
    snprintf(raw->source, sizeof(raw->source), "%s", "unknown source");
  }
  snprintf(raw->source_info, sizeof(raw->source_info), "%s", "unknown source information");
  raw->level = level;
  return raw;
}

// Frees a context at once, or leaves it to the thread whose callback or
// output is still running on it.
static void msg_raw_close(msg_raw_context* raw) {
  if (lock_acquire(raw->lock, -1) != THREAD_WAIT_DONE) return;
  if (raw->use_count > 0) {
    raw->close_pending = 1;
    lock_release(raw->lock);
    return;
  }
  msg_raw_free(raw);
}

static void msg_display_close(msg_display_context* d) {
  if (lock_acquire(d->lock, -1) != THREAD_WAIT_DONE) return;
  if (d->use_count > 0) {
    d->close_pending = 1;
    lock_release(d->lock);
    return;
  }
  msg_display_free(d);
}

// Calls the record callback with the raw context's lock released (held on
// entry and again on return). Returns 1 when the context was closed meanwhile
// and has been freed here; the caller must not touch it then.
static int msg_call_record_callback(msg_system* system, msg_raw_context* raw, unsigned int id, int severity,
                                    const char* text, int length) {
  msg_record_callback callback = raw->callback != NULL ? raw->callback : msg_default_record_callback;
  void* data = raw->callback != NULL ? raw->user_data : system;
  raw->use_count++;
  lock_release(raw->lock);
  callback(data, id, severity, text, length);
  lock_acquire(raw->lock, -1);
  raw->use_count--;
  if (raw->close_pending && raw->use_count == 0) {
    msg_raw_free(raw);
    return 1;
  }
  return 0;
}

// ---- Output through a display context ----

static void msg_print_stream(void* data, const char* text, int length) {
  FILE* stream = data != NULL ? (FILE*)data : stderr;
  fputs(text, stream);
  fflush(stream);
}

// Expands text like msg_expand_record (a text that is not an expandable
// record is written as it is) and hands the result to output.
static void msg_display_record(msg_display_context* d, const char* text, int threshold, uint32_t type_mask,
                               int detail_level, msg_display_output output, void* output_data) {
  if (lock_acquire(d->lock, -1) != THREAD_WAIT_DONE) return;
  const char* write = text;
  int length = (int)strlen(text);
  int id = 0;
  int severity = 0;
  if (msg_record_id(text, &id) && msg_record_severity(text, &severity)) {
    const msgcat_entry* entry = msg_split_fields(d, text) ? msgcat_find((uint32_t)id) : NULL;
    if (severity > threshold || (entry != NULL && (entry->type & type_mask) == 0)) {
      write = NULL;
    } else if (entry != NULL) {
      length = msg_format_text(d, entry, detail_level);
      write = d->out;
    }
  }
  if (write != NULL) {
    d->use_count++;
    lock_release(d->lock);
    output(output_data, write, length);
    lock_acquire(d->lock, -1);
    d->use_count--;
    if (d->close_pending && d->use_count == 0) {
      msg_display_free(d);
      return;
    }
  }
  lock_release(d->lock);
}

// Default record callback: data is the message system; prints on its current stream.
static void msg_default_record_callback(void* data, unsigned int id, int severity, const char* text,
                                        int length) {
  msg_system* system = (msg_system*)data;
  msg_display_record(system->display, text, MSG_SEV_INFO, (uint32_t)MSG_TYPE_ALL, 1, msg_print_stream,
                     system->stream);
}

// ---- Building records ----

// Turns a parameter format into a record format: values become printf text
// followed by field_end, quotes and the blanks between parameters go.
// -1 when the format ends right after "=" or inside quotes.
static int msg_convert_format(const char* format, char field_end, char* out) {
  enum { OUTSIDE, AFTER_EQUALS, QUOTED, BARE } state = OUTSIDE;
  size_t n = 0;
  char previous = '\0';
  for (const char* p = format; *p != '\0'; previous = *p, p++) {
    char c = *p;
    if (c == '\\') continue;  // only marks an escaped quote
    if (c == '=') {
      out[n++] = c;
      if (state == OUTSIDE) state = AFTER_EQUALS;
    } else if (c == '\'') {
      if (state == AFTER_EQUALS && previous != '\\') {
        state = QUOTED;
      } else if (state == QUOTED && previous != '\\') {
        out[n++] = field_end;
        state = OUTSIDE;
      } else {
        out[n++] = c;
      }
    } else if (c == ' ' || c == '\t') {
      if (state == QUOTED) {
        out[n++] = c;
      } else if (state == BARE) {
        out[n++] = field_end;
        state = OUTSIDE;
      }
    } else {
      out[n++] = c;
      if (state == AFTER_EQUALS) state = BARE;
    }
  }
  if (state == AFTER_EQUALS || state == QUOTED) return -1;
  if (n > 0 && out[n - 1] != field_end) out[n++] = field_end;
  out[n] = '\0';
  return 0;
}

static int msg_is_marker(char c) { return c == MSG_FIELD_END || c == MSG_LINE_BREAK; }

// Text cut to size - 1 characters into dest, its marker bytes replaced.
static void msg_copy_value(char* dest, size_t size, const char* text) {
  snprintf(dest, size, "%s", text);
  for (char* p = dest; *p != '\0'; p++) {
    if (msg_is_marker(*p)) *p = MSG_MARKER_REPLACEMENT;
  }
}

// Prints the parameters into dest (room bytes) and returns their length. A
// marker byte inside a value would end its field or read as a line break, so
// it is replaced. The parameters are printed a second time with 0xFF ending
// the fields: only field ends differ between the two printings, so a marker
// byte found in both came from a value.
static int msg_print_params(msg_raw_context* raw, char* dest, int room, const char* format,
                            const char* format_check, va_list args) {
  va_list check_args;
  va_copy(check_args, args);
  int written = vsnprintf(dest, (size_t)room, format, args);
  vsnprintf(raw->record_check, (size_t)room, format_check, check_args);
  va_end(check_args);
  if (written < 0) written = 0;
  if (written >= room) written = room - 1;
  for (int i = 0; i < written; i++) {
    if (msg_is_marker(dest[i]) && dest[i] == raw->record_check[i]) dest[i] = MSG_MARKER_REPLACEMENT;
  }
  return written;
}

// Builds the record of a raised message in raw->record; returns its length
// (final line break included), or 0 for a format that cannot be used.
static int msg_build_record(msg_raw_context* raw, const char* source, const char* source_info, unsigned int id,
                            int severity, const char* format, va_list args) {
  char ms[MSG_SOURCE_SIZE];
  char si[MSG_SOURCE_INFO_SIZE];
  msg_copy_value(ms, sizeof(ms), source != NULL && source[0] != '\0' ? source : raw->source);
  msg_copy_value(si, sizeof(si), source_info != NULL && source_info[0] != '\0' ? source_info : raw->source_info);

  char converted[2 * MSG_FORMAT_MAX + 2];
  char converted_check[2 * MSG_FORMAT_MAX + 2];
  if (format != NULL && format[0] != '\0') {
    if (strlen(format) > MSG_FORMAT_MAX || msg_convert_format(format, MSG_FIELD_END, converted) != 0) {
      msg_format_error(id);
      return 0;
    }
    msg_convert_format(format, MSG_LINE_BREAK, converted_check);
  }

  time_t now = time(NULL);
  struct tm utc;
  gmtime_r(&now, &utc);
  char date[32];
  char hms[32];
  strftime(date, sizeof(date), "%Y/%m/%d", &utc);
  strftime(hms, sizeof(hms), "%H:%M:%S", &utc);

  const char fe = MSG_FIELD_END;
  char* record = raw->record;
  int n = snprintf(record, MSG_RECORD_SIZE, "_ms=%s%c_si=%s%c_mid=%u%c_sev=%d%c_dt=%s%c_tm=%s%c_pkg=%s%c", ms, fe,
                   si, fe, id, fe, severity, fe, date, fe, hms, fe, raw->package, fe);
  if (format != NULL && format[0] != '\0') {
    n += msg_print_params(raw, record + n, MSG_RECORD_SIZE - 2 - n, converted, converted_check, args);
  }
  for (int i = 0; i < n; i++) {
    if (record[i] == '\n') record[i] = MSG_LINE_BREAK;
  }
  record[n++] = '\n';
  record[n] = '\0';
  return n;
}

// Raises one message through the raw context (system lock held).
static void msg_emit_record(msg_system* system, unsigned int id, int severity, const char* source,
                            const char* source_info, const char* format, va_list args) {
  msg_raw_context* raw = system->raw;
  if (raw == NULL || raw->user_data == NULL || raw->display == NULL || raw->display->user_data == NULL) return;
  if (lock_acquire(raw->lock, -1) != THREAD_WAIT_DONE) return;
  if (severity > raw->level) {
    lock_release(raw->lock);
    return;
  }
  int length;
  if (id == MSG_ID_TEXT) {
    // A finished text: delivered as it is, never expanded.
    const char* text = format != NULL ? format : "";
    size_t len = strnlen(text, MSG_RECORD_SIZE - 2);
    memcpy(raw->record, text, len);
    if (len == 0 || raw->record[len - 1] != '\n') raw->record[len++] = '\n';
    raw->record[len] = '\0';
    length = msg_copy_out(raw->record, len, raw->expanded, sizeof(raw->expanded));
  } else {
    if (msg_build_record(raw, source, source_info, id, severity, format, args) == 0) {
      lock_release(raw->lock);
      return;
    }
    length = msg_expand_record(raw->display, raw->record, raw->level, (uint32_t)MSG_TYPE_ALL, 1, raw->expanded,
                               sizeof(raw->expanded));
  }
  if (msg_call_record_callback(system, raw, id, severity, raw->expanded, length)) return;
  lock_release(raw->lock);
}

// ---- Public operations ----

msg_system* msg_init(int level) {
  msg_system* system = (msg_system*)calloc(1, sizeof(msg_system));
  if (system != NULL) {
    system->lock = lock_create(0);
    if (system->lock < 0) {
      free(system);
      system = NULL;
    }
  }
  if (system == NULL) {
    fprintf(stderr, "msg_init: Insufficient memory available for message system initialization\n");
    return NULL;
  }
  system->level = level;
  system->stream = stderr;
  system->raw = msg_raw_create(level);
  if (system->raw == NULL) {
    fprintf(stderr, "msg_init: Failed to initialize the raw message generation context.\n");
    lock_destroy(system->lock);
    free(system);
    return NULL;
  }
  system->display = msg_display_create(level);
  if (system->display == NULL) {
    fprintf(stderr, "msg_init: Failed to initialize the display message generation context.\n");
    msg_raw_free(system->raw);
    lock_destroy(system->lock);
    free(system);
    return NULL;
  }
  system->display->output = msg_print_stream;
  system->raw->display = system->display;
  return system;
}

msg_system* msg_system_open(int level, void* user_data, msg_record_callback callback,
                            msg_display_output output) {
  msg_system* system = msg_init(level);
  if (system == NULL) return NULL;
  if (callback != NULL) system->raw->callback = callback;
  if (output != NULL) system->display->output = output;
  system->raw->user_data = user_data;
  system->display->user_data = user_data;
  return system;
}

void msg_system_close(msg_system* system) {
  if (system == NULL) return;
  if (lock_acquire(system->lock, -1) != THREAD_WAIT_DONE) return;
  // Callers that were already waiting to raise or dispatch get their turn
  // first; they see the system closing and leave without touching it further.
  system->closing = 1;
  while (lock_waiter_count(system->lock) > 0) {
    lock_release(system->lock);
    if (lock_acquire(system->lock, -1) != THREAD_WAIT_DONE) return;
  }
  msg_raw_close(system->raw);
  msg_display_close(system->display);
  lock_destroy(system->lock);
  free(system);
}

int msg_emit(void* handle, unsigned int id, int severity, const char* source, const char* source_info,
             const char* format, ...) {
  msg_system* system = (msg_system*)handle;
  if (system == NULL) return 0;
  if (lock_acquire(system->lock, -1) != THREAD_WAIT_DONE) return 0;
  if (!system->closing) {
    system->stream = stdout;
    va_list args;
    va_start(args, format);
    msg_emit_record(system, id, severity, source, source_info, format, args);
    va_end(args);
    system->stream = stderr;
  }
  lock_release(system->lock);
  return 0;
}

void msg_dispatch_raw(msg_system* system, const char* record) {
  if (system == NULL || record == NULL) return;
  if (lock_acquire(system->lock, -1) != THREAD_WAIT_DONE) return;
  msg_display_context* d = system->display;
  msg_raw_context* raw = system->raw;
  if (system->closing || lock_acquire(d->lock, -1) != THREAD_WAIT_DONE) {
    lock_release(system->lock);
    return;
  }
  int id = 0;
  int severity = -1;
  const char* text = record;
  int length = (int)strlen(record);
  if (!msg_record_id(record, &id)) {
    id = 0;
  } else if (!msg_record_severity(record, &severity)) {
    severity = -1;
  } else {
    const msgcat_entry* entry = msg_split_fields(d, record) ? msgcat_find((uint32_t)id) : NULL;
    if (entry != NULL) {
      int formatted = msg_format_text(d, entry, 1);
      if (formatted > 0) {
        text = d->out;
        length = formatted;
      }
    }
  }
  if (lock_acquire(raw->lock, -1) == THREAD_WAIT_DONE) {
    if (!msg_call_record_callback(system, raw, (unsigned int)id, severity, text, length)) lock_release(raw->lock);
  }
  lock_release(d->lock);
  lock_release(system->lock);
}

int msg_find_raw_header(const char* line) {
  if (line == NULL) return -1;
  const char* at = strstr(line, "_ms=");
  if (at == NULL || at - line >= 16) return -1;
  return (int)(at - line);
}

int msg_get_field(const char* record, const char* key, char* destination, int size) {
  if (record == NULL || key == NULL || destination == NULL || size <= 0) return 0;
  const char* at = strstr(record, key);
  if (at == NULL) return 0;
  at += strlen(key);
  if (*at == '\0') return 0;
  at++;  // the "="
  const char* end = strchr(at, MSG_FIELD_END);
  if (end == NULL) return 0;
  size_t len = (size_t)(end - at);
  if (len > (size_t)size - 1) len = (size_t)size - 1;
  memcpy(destination, at, len);
  destination[len] = '\0';
  return 1;
}

// Reads the token after marker ("ms=" / "si=") into out.
static int msg_display_token(const char* line, const char* marker, char* out, int size) {
  const char* at = strstr(line, marker);
  if (at == NULL) return 0;
  int position = 0;
  int capacity = size;
  return token_get(at + strlen(marker), &position, 255, out, &capacity) > 0;
}

int msg_parse_display_fields(const char* line, char source[MSG_SOURCE_SIZE],
                             char source_info[MSG_SOURCE_INFO_SIZE], const char** text) {
  if (line == NULL) return 0;
  const char* mt = strstr(line, "mt=");
  if (mt == NULL) return 0;
  if (!msg_display_token(line, "ms=", source, MSG_SOURCE_SIZE)) return 0;
  if (!msg_display_token(line, "si=", source_info, MSG_SOURCE_INFO_SIZE)) return 0;
  if (text != NULL) *text = mt + 3;
  return 1;
}
