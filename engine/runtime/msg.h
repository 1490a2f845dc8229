#pragma once
// Numbered engine messages. A message is raised with an id, a severity and
// name='value' parameters; the message system turns it into a raw record,
// expands the record through the message catalogue (msgcat.h) and hands id,
// severity and text to the record callback of whoever opened the system.
// Records received from remote agents are expanded and delivered the same way.
//
// Raw record (one line; also the wire form exchanged with agents): fields
// written key "=" value, each ended by the byte 0xFE, in this order:
//
// clang-format off
//   _ms    message source: the raiser's source, else the local host name (<=127)
//   _si    source information (<=255), "unknown source information" by default
//   _mid   message id, unsigned decimal
//   _sev   severity 0..3
//   _dt    UTC date, strftime "%Y/%m/%d"
//   _tm    UTC time, strftime "%H:%M:%S"
//   _pkg   package name (empty)
//   ...    the message's own parameters in the raiser's order
// clang-format on
//
// Every line break inside the record travels as 0xFF; the record ends with one
// line break. A byte 0xFE or 0xFF in a raiser's text would split or break its
// field, so the record carries "?" in its place. The whole record fits in
// MSG_RECORD_SIZE bytes.

// Severity: 0 is the most severe. A system's level is the highest severity it passes.
enum {
  MSG_SEV_ERROR = 0,
  MSG_SEV_WARN = 1,
  MSG_SEV_INFO = 2,
  MSG_SEV_DEBUG = 3,
};

enum {
  MSG_RECORD_SIZE = 65536,    // raw record buffer
  MSG_EXPAND_SIZE = 32767,    // text handed to the record callback for a raised message
  MSG_FORMAT_MAX = 1023,      // longest parameter format accepted
  MSG_MAX_FIELDS = 50,        // record fields used for expansion
  MSG_SOURCE_SIZE = 128,
  MSG_SOURCE_INFO_SIZE = 256,
  MSG_PACKAGE_SIZE = 64,
  MSG_ID_TEXT = 1,            // message id whose format is a finished text
};

#define MSG_FIELD_END ((char)0xFE)
#define MSG_LINE_BREAK ((char)0xFF)
// Stands in a value for a byte that reads as MSG_FIELD_END or MSG_LINE_BREAK.
#define MSG_MARKER_REPLACEMENT '?'

typedef struct msg_system msg_system;

// Receives every message that passes: id, severity and text. For a raised
// message, length is the text's length plus one (when the text had to be cut:
// the uncut length plus one); for a dispatched record, the text's length. Runs
// with the system's lock held; text lives in the system's buffers, so the
// callback copies what it keeps and neither raises on nor closes this system.
typedef void (*msg_record_callback)(void* user_data, unsigned int id, int severity, const char* text,
                                    int length);
// Stored for the embedding layer; the engine delivers through the record callback.
typedef void (*msg_display_output)(void* user_data, const char* text, int length);

// A system with the default record callback, which prints to the standard
// streams; it emits nothing until user data is set (msg_system_open). NULL
// (with a line on standard error) when memory or a lock is short.
msg_system* msg_init(int level);
// msg_init, then the callback and output when given and user_data for both
// contexts. With NULL user data the system accepts messages and emits nothing.
msg_system* msg_system_open(int level, void* user_data, msg_record_callback callback,
                            msg_display_output output);
// Waits until no message is being delivered, then frees the system. The
// system must not be used afterwards.
void msg_system_close(msg_system* system);

// Raises one message. system is a msg_system (void* so the function serves as
// the session's message sink as it is). source and source_info may be empty
// (the engine passes ""). format is a parameter format such as
// "type='%s' server='%s'" whose printf conversions take the arguments; a value
// is quoted ('...', \' for a quote inside) or a bare word. Message id
// MSG_ID_TEXT delivers format itself as the text. Returns 0.
int msg_emit(void* system, unsigned int id, int severity, const char* source, const char* source_info,
             const char* format, ...);

// Delivers a record received from a peer: expanded when it can be, else as it
// came (id 0 and severity -1 when it has no valid id; severity -1 when it has
// no valid severity).
void msg_dispatch_raw(msg_system* system, const char* record);

// Offset of "_ms=" when it starts within the first 16 characters of line, else -1.
int msg_find_raw_header(const char* line);
// Copies the value after the first occurrence of key (given without "=") up to
// the next 0xFE into destination (at most size - 1 characters, terminated): 1,
// or 0 when the key or the 0xFE is missing.
int msg_get_field(const char* record, const char* key, char* destination, int size);
// Reads a display line "ms=<token> si=<token> mt=<text>": 1 with the source
// name, the source information and *text pointing after "mt="; 0 when a field
// is missing or a token cannot be read.
int msg_parse_display_fields(const char* line, char source[MSG_SOURCE_SIZE],
                             char source_info[MSG_SOURCE_INFO_SIZE], const char** text);
