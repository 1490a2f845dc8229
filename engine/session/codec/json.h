#pragma once
// The engine's JSON library: a streaming parser fed one character at a time
// that reports syntax events through a callback, and a value tree built from
// those events.
//
// Grammar: RFC 8259 with these differences, which peers rely on:
//   - the document is one object or one array; a top-level scalar is refused;
//   - bytes below 0x20 other than blank, tab, CR and LF are refused everywhere,
//     and tab, CR and LF inside strings; bytes from 0x80 up pass through
//     strings unchecked;
//   - a high-surrogate \u escape must be followed directly by a low-surrogate
//     one (the pair becomes 4 UTF-8 bytes); a lone low surrogate is refused;
//     \u0000 puts a NUL byte into the string;
//   - numbers may end in a bare point ("1.", "1.e5", "0.e5"); a bare 0 takes no
//     exponent ("0e5" is refused); integers saturate at the 64-bit range;
//   - block comments (no line comments) may stand where blanks may, when allowed;
//   - nesting deeper than the configured depth is refused;
//   - a repeated key gives a second member.
//
// Tree values are reference counted. Null, true, false, integer 0, real 0
// (negative zero too), the empty string and the none value are shared
// constants that are never counted or freed.

#include <stddef.h>
#include <stdint.h>

// ---- Streaming parser ----

// Event types passed to the callback.
enum {
  JSON_EVENT_ARRAY_BEGIN = 1,
  JSON_EVENT_ARRAY_END = 2,
  JSON_EVENT_OBJECT_BEGIN = 3,
  JSON_EVENT_OBJECT_END = 4,
  JSON_EVENT_INTEGER = 5,  // data->integer
  JSON_EVENT_FLOAT = 6,    // data->real, or data->text/length when floats are handled manually
  JSON_EVENT_NULL = 7,
  JSON_EVENT_TRUE = 8,
  JSON_EVENT_FALSE = 9,
  JSON_EVENT_STRING = 10,  // data->text/length (may hold NUL bytes)
  JSON_EVENT_KEY = 11,     // data->text/length
};

// json_parser_error codes.
enum {
  JSON_PARSER_OK = 0,
  JSON_PARSER_BAD_CHAR = 1,      // not allowed where it stands
  JSON_PARSER_BAD_KEYWORD = 2,   // misspelt true, false or null
  JSON_PARSER_STOPPED = 3,       // the event callback returned 0
  JSON_PARSER_BAD_UNICODE = 4,   // bad \u digit or surrogate
  JSON_PARSER_BAD_NUMBER = 5,
  JSON_PARSER_TOO_DEEP = 6,
  JSON_PARSER_BAD_BRACKET = 7,   // mismatched or early closing bracket, bad character after '[', incomplete
  JSON_PARSER_KEY_EXPECTED = 8,
  JSON_PARSER_COLON_EXPECTED = 9,
  JSON_PARSER_NO_MEMORY = 10,
};

typedef struct json_event_data {
  int64_t integer;
  double real;
  const char* text;  // NUL-terminated; valid during the callback only
  size_t length;
} json_event_data;

// Returns non-zero to go on, 0 to stop the parse. data is NULL for brackets and keywords.
typedef int (*json_event_fn)(void* context, int type, const json_event_data* data);
typedef void* (*json_alloc_fn)(size_t size);
typedef void (*json_free_fn)(void* block);

typedef struct json_parser_config {
  int32_t depth;               // deepest nesting allowed; 0 counts as 1, negative is unlimited
  int allow_comments;          // block comments where blanks may stand
  int handle_floats_manually;  // report floats as text
  json_event_fn callback;
  void* callback_context;
  json_alloc_fn alloc;         // both hooks set: used for the parser's own memory
  json_free_fn release;
} json_parser_config;

typedef struct json_parser json_parser;

// depth 127, no comments, floats converted, no callback, process heap.
void json_parser_config_init(json_parser_config* config);
// NULL config: the defaults. NULL when memory is short.
json_parser* json_parser_new(const json_parser_config* config);
// Feeds one character (0..255). 1, or 0 with the error code set (it stays set).
int json_parser_char(json_parser* parser, int character);
// 1 when the input so far is a complete document (or nothing but blanks);
// otherwise 0 with error 7 (an earlier error is kept).
int json_parser_done(json_parser* parser);
// Back to the start state; 1, or 0 for a NULL parser.
int json_parser_reset(json_parser* parser);
int json_parser_error(const json_parser* parser);
void json_parser_free(json_parser* parser);

// ---- Value tree ----

enum {
  JSON_TYPE_NONE = 0,  // a destroyed container
  JSON_TYPE_NULL = 1,
  JSON_TYPE_BOOLEAN = 2,
  JSON_TYPE_INTEGER = 3,
  JSON_TYPE_REAL = 4,
  JSON_TYPE_STRING = 5,
  JSON_TYPE_ARRAY = 6,
  JSON_TYPE_OBJECT = 7,
};

// json_parse results: 0, the codes below, 11..19 for parser errors 1..9, or
// the reader's own non-zero result.
enum {
  JSON_OK = 0,
  JSON_ERR_ARGUMENT = 1,     // missing root out, reader or text
  JSON_ERR_SHORT = 2,        // text shorter than 2 or empty; container end without an open one
  JSON_ERR_NO_MEMORY = 5,
  JSON_ERR_STOPPED = 7,      // value in the wrong kind of container, or any other stop
  JSON_ERR_NO_VALUE = 10,    // the input ended without a value
  JSON_ERR_PARSER_BASE = 10, // + parser error 1..9
};

struct json_value;
struct json_release_list;  // values waiting to be released (inside json.cpp)

typedef struct json_type {
  int code;  // JSON_TYPE_*
  // Releases what the value owns (containers hand their contents to pending).
  void (*destroy)(struct json_value* value, struct json_release_list* pending);
} json_type;

typedef struct json_string {
  uint32_t length;
  char chars[];  // length bytes and a NUL
} json_string;

typedef struct json_array {
  struct json_value** items;
  uint32_t count;
  uint32_t capacity;
} json_array;

typedef struct json_member {
  struct json_value* key;  // a string value
  struct json_value* value;
} json_member;

typedef struct json_object {
  json_member** items;  // in document order; a slot may be empty
  uint32_t count;
  uint32_t capacity;
} json_object;

typedef struct json_value {
  const json_type* type;
  union {
    int boolean;
    int64_t integer;
    double real;
    json_string* string;
    json_array array;
    json_object object;
  } data;
  int32_t refcount;  // 0 for the root handed to the caller
} json_value;

// Shared constants (never freed).
extern const json_value json_shared_none;
extern const json_value json_shared_null;
extern const json_value json_shared_true;
extern const json_value json_shared_false;
extern const json_value json_shared_zero_integer;
extern const json_value json_shared_zero_real;
extern const json_value json_shared_empty_string;

typedef struct json_parse_options {
  uint16_t max_depth;      // default 25
  uint8_t allow_comments;  // default 0
} json_parse_options;

// Read and written when given.
typedef struct json_parse_position {
  uint32_t line;    // starts at the given value, or 1 when it is 0
  uint32_t column;
  uint32_t offset;  // characters read, the refused one included
  uint32_t error;   // the json_parse result
  uint32_t keys;    // keys built
  uint32_t values;  // values built (containers included)
} json_parse_position;

typedef struct json_iter {
  json_object* members;
  uint32_t index;
} json_iter;

// Asked for one character: returns 0 with *count 1 (character stored) or 0
// (end of input); any other result ends the parse and is returned.
typedef int (*json_reader_fn)(void* context, char* buffer, size_t* count);

// Builds a tree; on success *root holds it (release with json_value_release).
// On failure nothing is stored and everything built is released.
int json_parse(json_value** root, json_reader_fn reader, void* context,
               const json_parse_options* options, json_parse_position* position);
// json_parse over the first length characters of text; 1 without root or
// text, 2 when length < 2 or the text is empty.
int json_parse_string(json_value** root, const char* text, size_t length,
                      const json_parse_options* options, json_parse_position* position);

// Drops one reference; the last one frees the value and its contents.
// Shared constants and NULL are ignored.
void json_value_release(json_value* value);

int json_is_object(const json_value* value);
json_object* json_object_members(json_value* value);
// 0, or 1 when members or iter is missing.
int json_iter_init(json_object* members, json_iter* iter);
// Next member (empty slots skipped) or NULL at the end.
json_member* json_iter_next(json_iter* iter);
// The key's string payload, or NULL when the key is not a string.
json_string* json_member_key(const json_member* member);
json_value* json_member_value(const json_member* member);
// "" for the shared empty string's payload, NULL for NULL.
const char* json_string_chars(const json_string* payload);
// Characters of a string value, NULL for any other type.
const char* json_string_value(const json_value* value);
