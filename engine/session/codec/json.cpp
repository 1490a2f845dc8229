// JSON library: streaming parser (a table of state handlers, one character at
// a time) and the reference-counted value tree built from its events.

#include "engine/session/codec/json.h"

#include <locale.h>
#include <stdlib.h>
#include <string.h>

namespace {

// ---- Streaming parser ----

enum json_mode { MODE_DONE, MODE_ARRAY, MODE_OBJECT };

// Each value below ST_COUNT is an index into kHandlers, so a state added, removed or moved here
// needs the same change at the same position in that table. The parser's whole progress between
// two characters is this state plus the container stack and the token buffer.
enum json_state {
  ST_START,          // before the document
  ST_DONE,           // after the document
  ST_ARRAY_OPEN,     // after '['
  ST_OBJECT_OPEN,    // after '{'
  ST_VALUE,          // after ',' in an array or ':' in an object
  ST_KEY,            // after ',' in an object
  ST_COLON,          // after a key
  ST_AFTER_VALUE,    // after a value inside a container
  ST_STRING,
  ST_ESCAPE,         // after '\'
  ST_UNICODE,        // reading the four digits of \u
  ST_SURROGATE_BACKSLASH,  // a high surrogate wants '\'
  ST_SURROGATE_U,          // ... and then 'u'
  ST_MINUS,
  ST_ZERO,
  ST_INTEGER,
  ST_POINT,          // after '.', no digit yet
  ST_FRACTION,
  ST_EXP_MARK,       // after 'e'
  ST_EXP_SIGN,
  ST_EXPONENT,
  ST_KEYWORD,
  ST_COMMENT_OPEN,   // after '/'
  ST_COMMENT,
  ST_COMMENT_STAR,   // after '*' inside a comment
  ST_COUNT
};

constexpr size_t kInlineStack = 129;  // the done mode and 128 containers
// Bytes of token text kept inside the parser itself. One of them goes to the terminator, so a
// token of 3499 characters still fits and the next character makes token_put move the text to a
// block of 7000.
constexpr size_t kInlineToken = 3500;

}  // namespace

struct json_parser {
  int state;
  // Sticky: once this is not JSON_PARSER_OK, json_parser_char and json_parser_done return 0
  // without doing anything until json_parser_reset clears it.
  int error;
  int32_t depth;  // -1 unlimited
  int allow_comments;
  int floats_manually;
  json_event_fn callback;
  void* callback_context;
  // The parser struct itself, grown token buffers and grown stacks all come from this pair, so a
  // block must be given back through the release stored beside it.
  json_alloc_fn alloc;
  json_free_fn release;

  // Points at stack_inline until the nesting outgrows it, then at an allocated block. Comparing
  // the two pointers is how the code decides whether there is something to free, and it also means
  // the struct must not be copied bytewise.
  unsigned char* stack;  // modes; stack[0] is MODE_DONE
  size_t top;            // open containers
  size_t stack_capacity;
  unsigned char stack_inline[kInlineStack];

  // Holds the current key, string or number, terminated after each character. Like stack, it
  // points either at the inline array or at an allocated block.
  char* token;
  size_t token_length;
  size_t token_capacity;
  char token_inline[kInlineToken];

  // Set when the opening quote is read, because at the closing quote the state no longer tells a
  // key from a string value.
  int string_is_key;
  int number_is_float;
  const char* keyword;  // "true", "false" or "null" while one is read
  int keyword_index;
  uint32_t unicode;      // \u value being read
  int unicode_digits;
  uint32_t high_surrogate;  // 0 when none is pending
  int comment_return;       // state to resume after a comment
};

namespace {

void* parser_alloc(json_parser* p, size_t size) { return p->alloc(size); }
void parser_free(json_parser* p, void* block) { p->release(block); }

void* heap_alloc(size_t size) { return malloc(size); }
void heap_free(void* block) { free(block); }

// The return value is 0 so that a handler can record the error and fail in a single return
// statement.
int json_parser_state_error(json_parser* p, int code) {
  p->error = code;
  return 0;
}

bool is_blank(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(int c) { return c >= '0' && c <= '9'; }

int hex_value(int c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Keeps the buffer terminated after each character, which lets strtoll and the double conversion
// read it directly. The + 2 is room for the new character and its terminator.
int token_put(json_parser* p, char c) {
  if (p->token_length + 2 > p->token_capacity) {
    if (p->token_capacity > SIZE_MAX / 2) return json_parser_state_error(p, JSON_PARSER_NO_MEMORY);
    size_t capacity = p->token_capacity * 2;
    char* grown = static_cast<char*>(parser_alloc(p, capacity));
    if (grown == NULL) return json_parser_state_error(p, JSON_PARSER_NO_MEMORY);
    // The old terminator is not copied, since a new one is written below once the character is
    // stored. The old block may be freed only after this copy.
    memcpy(grown, p->token, p->token_length);
    if (p->token != p->token_inline) parser_free(p, p->token);
    p->token = grown;
    p->token_capacity = capacity;
  }
  p->token[p->token_length++] = c;
  p->token[p->token_length] = '\0';
  return 1;
}

void token_clear(json_parser* p) {
  p->token_length = 0;
  p->token[0] = '\0';
}

// Without a callback the parser merely checks the syntax. A callback that returns 0 ends the parse
// for good with JSON_PARSER_STOPPED, and the reason has to be kept by the callback's own context,
// as json_builder does with its error field.
int emit(json_parser* p, int type, const json_event_data* data) {
  if (p->callback != NULL && !p->callback(p->callback_context, type, data)) {
    return json_parser_state_error(p, JSON_PARSER_STOPPED);
  }
  return 1;
}

// C-locale conversion: the same result as replacing the point by the
// locale's own and calling strtod, without depending on the locale.
double to_double(const char* text) {
  // Created on the first conversion and kept for the life of the process. If it can't be created,
  // the next line falls back to strtod, which follows the current locale.
  static locale_t c_locale = newlocale(LC_ALL_MASK, "C", (locale_t)0);
  if (c_locale == (locale_t)0) return strtod(text, NULL);
  return strtod_l(text, NULL, c_locale);
}

// Reports the number or string held in the token buffer.
int json_parser_emit_value(json_parser* p, int type) {
  json_event_data data = {0, 0.0, p->token, p->token_length};
  if (type == JSON_EVENT_INTEGER) {
    data.integer = strtoll(p->token, NULL, 10);  // saturates outside the 64-bit range
  } else if (type == JSON_EVENT_FLOAT && !p->floats_manually) {
    data.real = to_double(p->token);
  }
  return emit(p, type, &data);
}

int json_parser_push(json_parser* p, int mode) {
  // A depth of 25 lets 25 containers be open at once and refuses the 26th. The cast is reached
  // only for limits of 0 or more, so -1 never turns into a huge unsigned number by accident.
  if (p->depth >= 0 && p->top >= (size_t)p->depth) {
    return json_parser_state_error(p, JSON_PARSER_TOO_DEEP);
  }
  // top is the index of the last used slot, so the new mode goes to top + 1, which must be below
  // the capacity. With the 129 inline slots, the 129th open container is the first to need an
  // allocation.
  if (p->top + 1 >= p->stack_capacity) {
    size_t capacity = p->stack_capacity * 2;
    unsigned char* grown = static_cast<unsigned char*>(parser_alloc(p, capacity));
    if (grown == NULL) return json_parser_state_error(p, JSON_PARSER_NO_MEMORY);
    // Slot 0 is in use too, hence top + 1 bytes.
    memcpy(grown, p->stack, p->top + 1);
    if (p->stack != p->stack_inline) parser_free(p, p->stack);
    p->stack = grown;
    p->stack_capacity = capacity;
  }
  p->stack[++p->top] = (unsigned char)mode;
  return 1;
}

int open_container(json_parser* p, int c) {
  bool array = c == '[';
  if (!json_parser_push(p, array ? MODE_ARRAY : MODE_OBJECT)) return 0;
  p->state = array ? ST_ARRAY_OPEN : ST_OBJECT_OPEN;
  return emit(p, array ? JSON_EVENT_ARRAY_BEGIN : JSON_EVENT_OBJECT_BEGIN, NULL);
}

// The bracket must match the innermost open container, so "[}" fails here. Closing the outermost
// container leads to ST_DONE, where only blanks and comments may follow. Closing an inner one
// counts as the end of a value in its parent.
int close_container(json_parser* p, int c) {
  int mode = c == ']' ? MODE_ARRAY : MODE_OBJECT;
  if (p->top == 0 || p->stack[p->top] != mode) return json_parser_state_error(p, JSON_PARSER_BAD_BRACKET);
  --p->top;
  p->state = p->top == 0 ? ST_DONE : ST_AFTER_VALUE;
  return emit(p, mode == MODE_ARRAY ? JSON_EVENT_ARRAY_END : JSON_EVENT_OBJECT_END, NULL);
}

int start_string(json_parser* p, int is_key) {
  token_clear(p);
  p->string_is_key = is_key;
  p->high_surrogate = 0;
  p->state = ST_STRING;
  return 1;
}

int start_comment(json_parser* p) {
  // The state is saved so that a comment leaves no trace: after "[1," and a comment the parser is
  // back in ST_VALUE. One saved state is enough because comments do not nest.
  p->comment_return = p->state;
  p->state = ST_COMMENT_OPEN;
  return 1;
}

// A value may start with c: 1 started (or failed with the error set), -1 not a value start.
int begin_value(json_parser* p, int c) {
  switch (c) {
    case '[':
    case '{': return open_container(p, c);
    case '"': return start_string(p, 0);
    case 't': p->keyword = "true"; break;
    case 'f': p->keyword = "false"; break;
    case 'n': p->keyword = "null"; break;
    default:
      if (c != '-' && !is_digit(c)) return -1;
      token_clear(p);
      p->number_is_float = 0;
      p->state = c == '-' ? ST_MINUS : c == '0' ? ST_ZERO : ST_INTEGER;
      return token_put(p, (char)c);
  }
  // The first letter has already been matched by the switch, so on_keyword goes on from the second
  // one.
  p->keyword_index = 1;
  p->state = ST_KEYWORD;
  return 1;
}

// Blanks and comments, allowed in every state between tokens: 1 handled, -1 not.
int between_tokens(json_parser* p, int c) {
  if (is_blank(c)) return 1;
  if (c == '/' && p->allow_comments) return start_comment(p);
  return -1;
}

// A document must be an array or an object. As a number is therefore always inside a container,
// there is always a later character to end it, and none has to be reported at the end of the
// input.
int on_start(json_parser* p, int c) {
  if (between_tokens(p, c) == 1) return 1;
  if (c == '[' || c == '{') return open_container(p, c);
  return json_parser_state_error(p, c == ']' || c == '}' ? JSON_PARSER_BAD_BRACKET : JSON_PARSER_BAD_CHAR);
}

int on_done(json_parser* p, int c) {
  if (between_tokens(p, c) == 1) return 1;
  return json_parser_state_error(p, c == ']' || c == '}' ? JSON_PARSER_BAD_BRACKET : JSON_PARSER_BAD_CHAR);
}

int on_array_open(json_parser* p, int c) {
  if (between_tokens(p, c) == 1) return 1;
  // An immediate ']' is accepted only in this state. After a comma the state is ST_VALUE, which
  // has no such case, so "[]" parses and "[1,]" is refused.
  if (c == ']') return close_container(p, c);
  int started = begin_value(p, c);
  return started >= 0 ? started : json_parser_state_error(p, JSON_PARSER_BAD_BRACKET);
}

int on_object_open(json_parser* p, int c) {
  if (between_tokens(p, c) == 1) return 1;
  // As with arrays, '}' is accepted right after '{' but not after a comma, where on_key wants a
  // quote. So "{}" parses and a trailing comma in an object fails with JSON_PARSER_KEY_EXPECTED.
  if (c == '}') return close_container(p, c);
  if (c == '"') return start_string(p, 1);
  return json_parser_state_error(p, c == ']' ? JSON_PARSER_BAD_BRACKET : JSON_PARSER_KEY_EXPECTED);
}

int on_value(json_parser* p, int c) {
  if (between_tokens(p, c) == 1) return 1;
  int started = begin_value(p, c);
  return started >= 0 ? started : json_parser_state_error(p, JSON_PARSER_BAD_CHAR);
}

int on_key(json_parser* p, int c) {
  if (between_tokens(p, c) == 1) return 1;
  if (c == '"') return start_string(p, 1);
  return json_parser_state_error(p, JSON_PARSER_KEY_EXPECTED);
}

int on_colon(json_parser* p, int c) {
  if (between_tokens(p, c) == 1) return 1;
  if (c != ':') return json_parser_state_error(p, JSON_PARSER_COLON_EXPECTED);
  p->state = ST_VALUE;
  return 1;
}

int on_after_value(json_parser* p, int c) {
  if (between_tokens(p, c) == 1) return 1;
  if (c == ']' || c == '}') return close_container(p, c);
  if (c != ',') return json_parser_state_error(p, JSON_PARSER_BAD_CHAR);
  // The innermost mode decides what a comma introduces: another key in an object, another value in
  // an array.
  p->state = p->stack[p->top] == MODE_OBJECT ? ST_KEY : ST_VALUE;
  return 1;
}

int on_string(json_parser* p, int c) {
  if (c == '"') {
    int key = p->string_is_key;
    // The state moves on before the event is reported. A key must be followed by a colon, while a
    // string value is complete.
    p->state = key ? ST_COLON : ST_AFTER_VALUE;
    return json_parser_emit_value(p, key ? JSON_EVENT_KEY : JSON_EVENT_STRING);
  }
  if (c == '\\') {
    p->state = ST_ESCAPE;
    return 1;
  }
  // Raw control characters are refused inside strings and have to be written as escapes. Bytes
  // from 0x80 up are copied as they come, so UTF-8 text passes through unchanged.
  if (c < 0x20) return json_parser_state_error(p, JSON_PARSER_BAD_CHAR);
  return token_put(p, (char)c);
}

// Appends one code point as one to four UTF-8 bytes. For example, 0xE9 takes the second branch and
// gives C3 A9, and 0x20AC takes the third and gives E2 82 AC. Surrogate values don't get here,
// because on_unicode has joined or refused them.
int put_utf8(json_parser* p, uint32_t cp) {
  char out[4];
  int n;
  if (cp < 0x80) {
    out[0] = (char)cp;
    n = 1;
  } else if (cp < 0x800) {
    out[0] = (char)(0xC0 | (cp >> 6));
    out[1] = (char)(0x80 | (cp & 0x3F));
    n = 2;
  } else if (cp < 0x10000) {
    out[0] = (char)(0xE0 | (cp >> 12));
    out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[2] = (char)(0x80 | (cp & 0x3F));
    n = 3;
  } else {
    out[0] = (char)(0xF0 | (cp >> 18));
    out[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
    out[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
    out[3] = (char)(0x80 | (cp & 0x3F));
    n = 4;
  }
  for (int i = 0; i < n; ++i) {
    if (!token_put(p, out[i])) return 0;
  }
  return 1;
}

int json_parser_decode_escape(json_parser* p, int c) {
  // The two tables run in parallel: the position of the letter in kFrom is the position of its
  // character in kTo, so 'n' at index 5 yields the newline at index 5.
  static const char kFrom[] = "\"\\/bfnrt";
  static const char kTo[] = "\"\\/\b\f\n\r\t";
  if (c == 'u') {
    p->unicode = 0;
    p->unicode_digits = 0;
    p->state = ST_UNICODE;
    return 1;
  }
  // strchr also finds the terminator when asked for 0, so without the test a zero byte after a
  // backslash would count as a valid escape.
  const char* at = c > 0 ? strchr(kFrom, c) : NULL;
  if (at == NULL) return json_parser_state_error(p, JSON_PARSER_BAD_CHAR);
  p->state = ST_STRING;
  return token_put(p, kTo[at - kFrom]);
}

int on_unicode(json_parser* p, int c) {
  int digit = hex_value(c);
  if (digit < 0) return json_parser_state_error(p, JSON_PARSER_BAD_UNICODE);
  // Four hexadecimal digits are gathered one call at a time; nothing is stored in the token until
  // the fourth has arrived.
  p->unicode = p->unicode * 16 + (uint32_t)digit;
  if (++p->unicode_digits < 4) return 1;
  uint32_t u = p->unicode;
  bool high = u >= 0xD800 && u <= 0xDBFF;
  bool low = u >= 0xDC00 && u <= 0xDFFF;
  // This is the second half of a pair, so nothing but a low surrogate will do. With D83D pending
  // and DE00 read, the sum is 0x10000 + 0xF400 + 0x200 = 0x1F600, which put_utf8 writes as four
  // bytes.
  if (p->high_surrogate != 0) {
    if (!low) return json_parser_state_error(p, JSON_PARSER_BAD_UNICODE);
    uint32_t cp = 0x10000 + ((p->high_surrogate - 0xD800) << 10) + (u - 0xDC00);
    p->high_surrogate = 0;
    p->state = ST_STRING;
    return put_utf8(p, cp);
  }
  // A low surrogate with no high one before it stands for no character.
  if (low) return json_parser_state_error(p, JSON_PARSER_BAD_UNICODE);
  if (high) {
    // Zero can mean "none pending" because a high surrogate is at least 0xD800. The next two
    // states insist on a backslash and a 'u', then on_unicode runs a second time.
    p->high_surrogate = u;
    p->state = ST_SURROGATE_BACKSLASH;
    return 1;
  }
  p->state = ST_STRING;
  return put_utf8(p, u);
}

int on_surrogate_backslash(json_parser* p, int c) {
  if (c != '\\') return json_parser_state_error(p, JSON_PARSER_BAD_UNICODE);
  p->state = ST_SURROGATE_U;
  return 1;
}

int on_surrogate_u(json_parser* p, int c) {
  if (c != 'u') return json_parser_state_error(p, JSON_PARSER_BAD_UNICODE);
  p->unicode = 0;
  p->unicode_digits = 0;
  p->state = ST_UNICODE;
  return 1;
}

// A character that ends a number: report it, then let it act after the value.
int end_number(json_parser* p, int c) {
  bool ends = is_blank(c) || c == ',' || c == ']' || c == '}' || (c == '/' && p->allow_comments);
  if (!ends) return json_parser_state_error(p, JSON_PARSER_BAD_NUMBER);
  // The state must change before on_after_value runs: if c opens a comment, start_comment saves
  // this state as the one to return to. In "[12,5]" the first comma ends the integer, reports 12
  // and then moves the parser to ST_VALUE, all in one call.
  p->state = ST_AFTER_VALUE;
  if (!json_parser_emit_value(p, p->number_is_float ? JSON_EVENT_FLOAT : JSON_EVENT_INTEGER)) return 0;
  return on_after_value(p, c);
}

// Shared by the number states: moves to the next state and keeps the character. number_is_float is
// only ever switched on here; begin_value clears it for each new number.
int number_step(json_parser* p, int c, int state, int is_float) {
  p->state = state;
  if (is_float) p->number_is_float = 1;
  return token_put(p, (char)c);
}

int on_minus(json_parser* p, int c) {
  if (c == '0') return number_step(p, c, ST_ZERO, 0);
  if (is_digit(c)) return number_step(p, c, ST_INTEGER, 0);
  return json_parser_state_error(p, JSON_PARSER_BAD_NUMBER);
}

int on_zero(json_parser* p, int c) {
  if (c == '.') return number_step(p, c, ST_POINT, 1);
  return end_number(p, c);  // digits and an exponent after a bare 0 are refused there
}

int on_integer(json_parser* p, int c) {
  if (is_digit(c)) return number_step(p, c, ST_INTEGER, 0);
  if (c == '.') return number_step(p, c, ST_POINT, 1);
  if (c == 'e' || c == 'E') return number_step(p, c, ST_EXP_MARK, 1);
  return end_number(p, c);
}

int on_fraction(json_parser* p, int c) {  // ST_POINT and ST_FRACTION
  if (is_digit(c)) return number_step(p, c, ST_FRACTION, 1);
  if (c == 'e' || c == 'E') return number_step(p, c, ST_EXP_MARK, 1);
  return end_number(p, c);
}

int on_exp_mark(json_parser* p, int c) {
  if (c == '+' || c == '-') return number_step(p, c, ST_EXP_SIGN, 1);
  if (is_digit(c)) return number_step(p, c, ST_EXPONENT, 1);
  return json_parser_state_error(p, JSON_PARSER_BAD_NUMBER);
}

int on_exp_sign(json_parser* p, int c) {
  if (is_digit(c)) return number_step(p, c, ST_EXPONENT, 1);
  return json_parser_state_error(p, JSON_PARSER_BAD_NUMBER);
}

int on_exponent(json_parser* p, int c) {
  if (is_digit(c)) return number_step(p, c, ST_EXPONENT, 1);
  return end_number(p, c);
}

int on_keyword(json_parser* p, int c) {
  if (c != p->keyword[p->keyword_index]) return json_parser_state_error(p, JSON_PARSER_BAD_KEYWORD);
  // A keyword is reported on its last letter, without waiting for a following character. Anything
  // glued to it, as in "truex", is then refused by on_after_value.
  if (p->keyword[++p->keyword_index] != '\0') return 1;
  p->state = ST_AFTER_VALUE;
  int type = p->keyword[0] == 't' ? JSON_EVENT_TRUE : p->keyword[0] == 'f' ? JSON_EVENT_FALSE : JSON_EVENT_NULL;
  return emit(p, type, NULL);
}

int on_comment_open(json_parser* p, int c) {
  if (c != '*') return json_parser_state_error(p, JSON_PARSER_BAD_CHAR);
  p->state = ST_COMMENT;
  return 1;
}

int on_comment(json_parser* p, int c) {
  if (c < 0x20 && !is_blank(c)) return json_parser_state_error(p, JSON_PARSER_BAD_CHAR);
  if (c == '*') p->state = ST_COMMENT_STAR;
  return 1;
}

int on_comment_star(json_parser* p, int c) {
  if (c == '/') {
    p->state = p->comment_return;
    return 1;
  }
  // Back to plain comment text, then on_comment checks the character. For another '*' it sets
  // ST_COMMENT_STAR again, so a comment closed by several stars and a slash still ends.
  if (c != '*') p->state = ST_COMMENT;
  return on_comment(p, c);
}

// A handler takes one character from 0 to 255 and returns 1 to go on, or 0 once the error has been
// set.
typedef int (*state_handler)(json_parser* p, int c);

const state_handler kHandlers[ST_COUNT] = {
    on_start,           // ST_START
    on_done,            // ST_DONE
    on_array_open,      // ST_ARRAY_OPEN
    on_object_open,     // ST_OBJECT_OPEN
    on_value,           // ST_VALUE
    on_key,             // ST_KEY
    on_colon,           // ST_COLON
    on_after_value,     // ST_AFTER_VALUE
    on_string,          // ST_STRING
    json_parser_decode_escape,  // ST_ESCAPE
    on_unicode,         // ST_UNICODE
    on_surrogate_backslash,  // ST_SURROGATE_BACKSLASH
    on_surrogate_u,     // ST_SURROGATE_U
    on_minus,           // ST_MINUS
    on_zero,            // ST_ZERO
    on_integer,         // ST_INTEGER
    on_fraction,        // ST_POINT
    on_fraction,        // ST_FRACTION
    on_exp_mark,        // ST_EXP_MARK
    on_exp_sign,        // ST_EXP_SIGN
    on_exponent,        // ST_EXPONENT
    on_keyword,         // ST_KEYWORD
    on_comment_open,    // ST_COMMENT_OPEN
    on_comment,         // ST_COMMENT
    on_comment_star,    // ST_COMMENT_STAR
};

// Used both for a new parser and for a reset. It leaves the buffers and their capacities alone, so
// the stack and token pointers must be set before the first call.
void parser_start(json_parser* p) {
  p->state = ST_START;
  p->error = JSON_PARSER_OK;
  p->top = 0;
  p->stack[0] = MODE_DONE;
  token_clear(p);
  p->high_surrogate = 0;
  p->keyword = NULL;
}

}  // namespace

void json_parser_config_init(json_parser_config* config) {
  if (config == NULL) return;
  memset(config, 0, sizeof *config);
  // Zero in the other fields means no callback, no comments, converted floats and the heap
  // functions, so depth is the one field that needs a value of its own.
  config->depth = 127;
}

json_parser* json_parser_new(const json_parser_config* config) {
  json_parser_config defaults;
  json_parser_config_init(&defaults);
  if (config == NULL) config = &defaults;
  // The hooks count only as a pair. With just one of them set, both are ignored, because a block
  // from one allocator must not go to the release function of another.
  bool hooks = config->alloc != NULL && config->release != NULL;
  json_alloc_fn alloc = hooks ? config->alloc : heap_alloc;
  json_free_fn release = hooks ? config->release : heap_free;

  json_parser* p = static_cast<json_parser*>(alloc(sizeof(json_parser)));
  if (p == NULL) return NULL;
  memset(p, 0, sizeof *p);
  p->alloc = alloc;
  p->release = release;
  // A limit of 0 is raised to 1, since a document needs at least its outer container. All negative
  // values become -1, meaning no limit.
  p->depth = config->depth == 0 ? 1 : config->depth < 0 ? -1 : config->depth;
  p->allow_comments = config->allow_comments;
  p->floats_manually = config->handle_floats_manually;
  p->callback = config->callback;
  p->callback_context = config->callback_context;
  // Deeper stacks are allocated when the nesting gets there, not up front.
  p->stack = p->stack_inline;
  p->stack_capacity = kInlineStack;
  p->token = p->token_inline;
  p->token_capacity = kInlineToken;
  parser_start(p);
  return p;
}

int json_parser_char(json_parser* parser, int character) {
  if (parser == NULL) return 0;
  if (parser->error != JSON_PARSER_OK) return 0;
  // Callers holding a plain char must convert it to unsigned char first, otherwise bytes from 0x80
  // up may arrive as negative numbers and be refused here.
  if (character < 0 || character > 255) return json_parser_state_error(parser, JSON_PARSER_BAD_CHAR);
  return kHandlers[parser->state](parser, character);
}

int json_parser_done(json_parser* parser) {
  if (parser == NULL) return 0;
  if (parser->error != JSON_PARSER_OK) return 0;
  // Input with no document at all also passes, as the parser is still in ST_START. json_parse
  // tells that case apart by its missing root. An open container, an unfinished token or an
  // unclosed comment leaves another state and fails.
  if ((parser->state == ST_START || parser->state == ST_DONE) && parser->top == 0) return 1;
  return json_parser_state_error(parser, JSON_PARSER_BAD_BRACKET);
}

// Makes the parser ready for a new document, also after an error. Settings, callback and any grown
// buffers are kept.
int json_parser_reset(json_parser* parser) {
  if (parser == NULL) return 0;
  parser_start(parser);
  return 1;
}

int json_parser_error(const json_parser* parser) { return parser != NULL ? parser->error : 0; }

void json_parser_free(json_parser* parser) {
  if (parser == NULL) return;
  if (parser->token != parser->token_inline) parser_free(parser, parser->token);
  if (parser->stack != parser->stack_inline) parser_free(parser, parser->stack);
  // Last, because the buffers above are compared with arrays inside this block and freed through a
  // pointer stored in it.
  parser->release(parser);
}

// ---- Value tree ----

struct json_release_list {
  json_value** items;
  size_t count;
  size_t capacity;
};

namespace {

void json_value_reset(json_value* value, json_release_list* pending);
void json_array_destroy(json_value* value, json_release_list* pending);
void json_object_destroy(json_value* value, json_release_list* pending);
void none_destroy(json_value*, json_release_list*) {}

// Each type pairs its code with the function that frees what a value holds, not the value struct
// itself. Destroyed values are switched to this type, whose function does nothing.
const json_type kTypeNone = {JSON_TYPE_NONE, none_destroy};
const json_type kTypeNull = {JSON_TYPE_NULL, json_value_reset};
const json_type kTypeBoolean = {JSON_TYPE_BOOLEAN, json_value_reset};
const json_type kTypeInteger = {JSON_TYPE_INTEGER, json_value_reset};
const json_type kTypeReal = {JSON_TYPE_REAL, json_value_reset};
const json_type kTypeString = {JSON_TYPE_STRING, json_value_reset};
const json_type kTypeArray = {JSON_TYPE_ARRAY, json_array_destroy};
const json_type kTypeObject = {JSON_TYPE_OBJECT, json_object_destroy};

// Stands in for the payload of the shared empty string. json_string_chars knows it by its address
// and returns a literal instead of reading its chars.
json_string kEmptyPayload = {0};

}  // namespace

// These constants are used for common values in place of allocations. They are recognised by
// address, never counted and never freed, so one of them may appear in any number of trees.
const json_value json_shared_none = {&kTypeNone, {.integer = 0}, 0};
const json_value json_shared_null = {&kTypeNull, {.integer = 0}, 0};
const json_value json_shared_true = {&kTypeBoolean, {.boolean = 1}, 0};
const json_value json_shared_false = {&kTypeBoolean, {.boolean = 0}, 0};
const json_value json_shared_zero_integer = {&kTypeInteger, {.integer = 0}, 0};
const json_value json_shared_zero_real = {&kTypeReal, {.real = 0.0}, 0};
const json_value json_shared_empty_string = {&kTypeString, {.string = &kEmptyPayload}, 0};

namespace {

bool is_shared(const json_value* v) {
  return v == &json_shared_none || v == &json_shared_null || v == &json_shared_true ||
         v == &json_shared_false || v == &json_shared_zero_integer || v == &json_shared_zero_real ||
         v == &json_shared_empty_string;
}

// The cast only makes the types fit. The objects are const, so code that changes a value or its
// count has to test is_shared first.
json_value* shared(const json_value& v) { return const_cast<json_value*>(&v); }

void release_now(json_value* value, json_release_list* pending);

// Hands a contained value over for release. Containers wait on the list so
// that deep trees are released without deep recursion.
void defer_release(json_value* value, json_release_list* pending) {
  if (value == NULL || is_shared(value)) return;
  // A count of 0 or 1 means the caller gives up the last reference. Zero is normal for a value
  // that no container has taken, such as a finished root.
  if (value->refcount > 1) {
    --value->refcount;
    return;
  }
  int code = value->type->code;
  if (code != JSON_TYPE_ARRAY && code != JSON_TYPE_OBJECT) {
    release_now(value, pending);
    return;
  }
  if (pending->count == pending->capacity) {
    size_t capacity = pending->capacity == 0 ? 64 : pending->capacity * 2;
    json_value** grown = static_cast<json_value**>(realloc(pending->items, capacity * sizeof *grown));
    if (grown == NULL) {
      release_now(value, pending);  // short of memory: release it here instead
      return;
    }
    pending->items = grown;
    pending->capacity = capacity;
  }
  // The count is left as it is. release_now looks at it again when the list is drained and then
  // destroys the container.
  pending->items[pending->count++] = value;
}

void release_now(json_value* value, json_release_list* pending) {
  if (value == NULL || is_shared(value)) return;
  if (value->refcount > 1) {
    --value->refcount;
    return;
  }
  value->type->destroy(value, pending);
  free(value);
}

void json_value_reset(json_value* value, json_release_list*) {
  // The payload is a separate allocation. The static empty payload can't reach this call, because
  // release_now returns early for shared values.
  if (value->type->code == JSON_TYPE_STRING) free(value->data.string);
  value->type = &kTypeNone;
  value->data.integer = 0;
}

void json_values_release(json_value** items, uint32_t count, json_release_list* pending) {
  for (uint32_t i = 0; i < count; ++i) defer_release(items[i], pending);
}

void json_array_destroy(json_value* value, json_release_list* pending) {
  json_array* a = &value->data.array;
  json_values_release(a->items, a->count, pending);
  free(a->items);
  value->type = &kTypeNone;
  memset(&value->data, 0, sizeof value->data);
}

// A member is a plain struct without a count, owned by a single object. Its key and value are
// counted values and go through the same deferral as array items.
void json_member_free(json_member* member, json_release_list* pending) {
  if (member == NULL) return;
  defer_release(member->key, pending);
  defer_release(member->value, pending);
  free(member);
}

void json_object_destroy(json_value* value, json_release_list* pending) {
  json_object* o = &value->data.object;
  for (uint32_t i = 0; i < o->count; ++i) json_member_free(o->items[i], pending);
  free(o->items);
  value->type = &kTypeNone;
  memset(&value->data, 0, sizeof value->data);
}

// Room for one more item: an empty list gets first_slots, a list with one
// free slot left grows to twice its count, a full one by one slot.
bool list_reserve(void** items_field, uint32_t count, uint32_t* capacity, uint32_t first_slots,
                  size_t item_size) {
  void* items = *items_field;
  uint32_t wanted;
  if (items == NULL) {
    wanted = count == 0 ? first_slots : count * 2;
  } else if (*capacity - count == 1) {
    wanted = count * 2;
  } else if (*capacity == count) {
    wanted = count + 1;
  } else {
    return true;
  }
  // Checked before wanted is used, since doubling a larger count would not fit in 32 bits.
  if (count >= UINT32_MAX / 2) return false;
  // Covers a count of 0 with a single slot, where doubling gives 0 and the list would not grow.
  if (wanted <= count) wanted = count + 1;
  void* grown = realloc(items, (size_t)wanted * item_size);
  if (grown == NULL) return false;
  *items_field = grown;
  *capacity = wanted;
  return true;
}

bool json_array_append(json_value* array, json_value* value) {
  json_array* a = &array->data.array;
  void* items = a->items;
  if (!list_reserve(&items, a->count, &a->capacity, 7, sizeof(json_value*))) return false;
  // Stored back through a typed local, because list_reserve works on void pointers for arrays and
  // objects alike. Neither append function takes a reference; json_builder_add does that once the
  // append has succeeded.
  a->items = static_cast<json_value**>(items);
  a->items[a->count++] = value;
  return true;
}

bool json_members_append(json_value* object, json_value* key, json_value* value) {
  json_object* o = &object->data.object;
  void* items = o->items;
  if (!list_reserve(&items, o->count, &o->capacity, 5, sizeof(json_member*))) return false;
  o->items = static_cast<json_member**>(items);
  json_member* m = static_cast<json_member*>(malloc(sizeof(json_member)));
  if (m == NULL) return false;
  m->key = key;
  m->value = value;
  // The member is linked last, so a failure leaves the object as it was and key and value still
  // with the caller. Duplicate keys are not looked for: each is kept as its own member, in input
  // order.
  o->items[o->count++] = m;
  return true;
}

void take_reference(json_value* v) {
  if (!is_shared(v)) ++v->refcount;
}

// Turns parser events into a tree. An open container carries one reference for its place on the
// stack, plus one from its parent if it has one. pending_key is a key still waiting for its value.
struct json_builder {
  json_value* root;
  json_value** stack;  // open containers, innermost last
  size_t top;
  size_t capacity;
  json_value* pending_key;
  int error;
  uint32_t keys;
  uint32_t values;
};

int builder_fail(json_builder* b, int code) {
  // The first failure wins, so a later one can't hide the cause that parser_result reports.
  if (b->error == 0) b->error = code;
  return 0;
}

// The builder's own reference on a closed container: dropped, never the last.
void json_builder_release(json_value* v) {
  // An inner container drops from 2 to 1, the one its parent holds. The root drops from 1 to 0 and
  // stays alive, ready to be handed to the caller.
  if (!is_shared(v) && v->refcount > 0) --v->refcount;
}

int json_builder_add(json_builder* b, json_value* v) {
  json_value* current = b->top > 0 ? b->stack[b->top - 1] : NULL;
  if (current == NULL) return builder_fail(b, JSON_ERR_STOPPED);
  if (b->pending_key != NULL) {
    if (current->type->code != JSON_TYPE_OBJECT) return builder_fail(b, JSON_ERR_STOPPED);
    if (!json_members_append(current, b->pending_key, v)) return builder_fail(b, JSON_ERR_NO_MEMORY);
    // The reference is taken only after the append. If the append fails, pending_key stays set and
    // builder_discard frees it.
    take_reference(b->pending_key);
    b->pending_key = NULL;
  } else {
    if (current->type->code != JSON_TYPE_ARRAY) return builder_fail(b, JSON_ERR_STOPPED);
    if (!json_array_append(current, v)) return builder_fail(b, JSON_ERR_NO_MEMORY);
  }
  take_reference(v);
  return 1;
}

json_value* new_value(const json_type* type) {
  json_value* v = static_cast<json_value*>(calloc(1, sizeof(json_value)));
  if (v != NULL) v->type = type;
  return v;
}

json_value* make_string(const char* text, size_t length) {
  if (length == 0) return shared(json_shared_empty_string);
  // The length field has 32 bits. Callers report the NULL as JSON_ERR_NO_MEMORY.
  if (length >= UINT32_MAX) return NULL;
  json_value* v = new_value(&kTypeString);
  json_string* s = static_cast<json_string*>(malloc(sizeof(json_string) + length + 1));
  // Both allocations are tested together, and free accepts NULL, so whichever one succeeded is
  // given back.
  if (v == NULL || s == NULL) {
    free(v);
    free(s);
    return NULL;
  }
  s->length = (uint32_t)length;
  memcpy(s->chars, text, length);
  s->chars[length] = '\0';
  v->data.string = s;
  return v;
}

json_value* make_scalar(int type, const json_event_data* data) {
  json_value* v = NULL;
  switch (type) {
    case JSON_EVENT_NULL: return shared(json_shared_null);
    case JSON_EVENT_TRUE: return shared(json_shared_true);
    case JSON_EVENT_FALSE: return shared(json_shared_false);
    case JSON_EVENT_STRING: return make_string(data->text, data->length);
    case JSON_EVENT_INTEGER:
      if (data->integer == 0) return shared(json_shared_zero_integer);
      v = new_value(&kTypeInteger);
      if (v != NULL) v->data.integer = data->integer;
      return v;
    case JSON_EVENT_FLOAT:
      if (data->real == 0.0) return shared(json_shared_zero_real);  // negative zero too
      v = new_value(&kTypeReal);
      if (v != NULL) v->data.real = data->real;
      return v;
    default: return NULL;
  }
}

int begin_container(json_builder* b, int type) {
  json_value* v = new_value(type == JSON_EVENT_ARRAY_BEGIN ? &kTypeArray : &kTypeObject);
  if (v == NULL) return builder_fail(b, JSON_ERR_NO_MEMORY);
  if (b->top == b->capacity) {
    size_t capacity = b->capacity == 0 ? 32 : b->capacity * 2;
    json_value** grown = static_cast<json_value**>(realloc(b->stack, capacity * sizeof *grown));
    if (grown == NULL) {
      free(v);
      return builder_fail(b, JSON_ERR_NO_MEMORY);
    }
    b->stack = grown;
    b->capacity = capacity;
  }
  // The first container becomes the root and has no parent to be added to. Every later one is
  // linked into the innermost open container, and if that fails nothing refers to it yet, so it is
  // released here.
  if (b->root == NULL) {
    b->root = v;
  } else if (!json_builder_add(b, v)) {
    json_value_release(v);
    return 0;
  }
  ++b->values;
  take_reference(v);  // the stack's reference
  b->stack[b->top++] = v;
  return 1;
}

int json_builder_event(void* context, int type, const json_event_data* data) {
  json_builder* b = static_cast<json_builder*>(context);
  switch (type) {
    case JSON_EVENT_ARRAY_BEGIN:
    case JSON_EVENT_OBJECT_BEGIN: return begin_container(b, type);
    case JSON_EVENT_ARRAY_END:
    case JSON_EVENT_OBJECT_END:
      if (b->top == 0) return builder_fail(b, JSON_ERR_SHORT);
      json_builder_release(b->stack[--b->top]);
      return 1;
    case JSON_EVENT_KEY: {
      json_value* key = make_string(data->text, data->length);
      if (key == NULL) return builder_fail(b, JSON_ERR_NO_MEMORY);
      // Normally NULL at this point, since the previous key was used up by its value.
      json_value_release(b->pending_key);
      b->pending_key = key;
      ++b->keys;
      return 1;
    }
    default: {
      json_value* v = make_scalar(type, data);
      if (v == NULL) return builder_fail(b, JSON_ERR_NO_MEMORY);
      if (!json_builder_add(b, v)) {
        json_value_release(v);
        return 0;
      }
      ++b->values;
      return 1;
    }
  }
}

// The order matters: the stack's references go first, so that an unfinished inner container is
// left with only its parent's. Releasing the root then frees the whole tree; done the other way
// round, open containers would merely be counted down.
void builder_discard(json_builder* b) {
  json_value_release(b->pending_key);
  b->pending_key = NULL;
  while (b->top > 0) json_builder_release(b->stack[--b->top]);
  json_value_release(b->root);
  b->root = NULL;
}

struct json_text_source {
  const char* text;
  size_t length;
  size_t position;
};

int json_string_reader(void* context, char* buffer, size_t* count) {
  json_text_source* s = static_cast<json_text_source*>(context);
  // The end of the input is a count of 0 with a return value of 0. A nonzero return from a reader
  // means failure and stops json_parse.
  if (s->position >= s->length) {
    *count = 0;
    return 0;
  }
  buffer[0] = s->text[s->position++];
  *count = 1;
  return 0;
}

int parser_result(int parser_error, const json_builder* b) {
  // A stop comes from the builder's callback, so its own code says more than the parser's. Syntax
  // errors are shifted by JSON_ERR_PARSER_BASE to keep them apart from the other results.
  if (parser_error == JSON_PARSER_STOPPED) return b->error != 0 ? b->error : JSON_ERR_STOPPED;
  if (parser_error == JSON_PARSER_NO_MEMORY) return JSON_ERR_NO_MEMORY;
  return JSON_ERR_PARSER_BASE + parser_error;
}

}  // namespace

void json_value_release(json_value* value) {
  if (value == NULL || is_shared(value)) return;
  // Draining the list in a loop replaces recursion: each container taken off may add its children,
  // and the loop ends when none are left. The index is lowered before the call, so the freed slot
  // can be reused by it.
  json_release_list pending = {NULL, 0, 0};
  release_now(value, &pending);
  while (pending.count > 0) release_now(pending.items[--pending.count], &pending);
  free(pending.items);
}

int json_parse(json_value** root, json_reader_fn reader, void* context,
               const json_parse_options* options, json_parse_position* position) {
  if (root == NULL || reader == NULL) return JSON_ERR_ARGUMENT;
  json_builder b = {};
  json_parser_config config;
  json_parser_config_init(&config);
  config.callback = json_builder_event;
  config.callback_context = &b;
  // Without options the nesting limit is 25 and comments are refused.
  config.depth = options != NULL ? options->max_depth : 25;
  config.allow_comments = options != NULL ? options->allow_comments : 0;
  json_parser* parser = json_parser_new(&config);
  if (parser == NULL) return JSON_ERR_NO_MEMORY;

  // position is read as well as written: a nonzero line is the number given to the first line of
  // the text, for a document that starts further down in a larger one.
  uint32_t line = position != NULL && position->line != 0 ? position->line : 1;
  uint32_t column = 0;
  uint32_t offset = 0;
  int result = JSON_OK;
  for (;;) {
    char c = 0;
    size_t count = 1;
    int rc = reader(context, &c, &count);
    if (rc != 0) {
      // The reader's own code is returned unchanged.
      result = rc;
      break;
    }
    if (count == 0) {
      if (!json_parser_done(parser)) {
        result = parser_result(json_parser_error(parser), &b);
      } else if (b.root == NULL) {
        result = JSON_ERR_NO_VALUE;
      }
      break;
    }
    if (c == '\n') {
      ++line;
      column = 0;
    }
    ++offset;
    if (!json_parser_char(parser, (unsigned char)c)) {
      result = parser_result(json_parser_error(parser), &b);
      break;
    }
    if (c != '\n') ++column;
  }
  if (position != NULL) {
    position->line = line;
    position->column = column;
    position->offset = offset;
    position->error = (uint32_t)result;
    // Containers count as values too: {"a":[1,2]} gives 1 key and 4 values.
    position->keys = b.keys;
    position->values = b.values;
  }
  json_parser_free(parser);
  if (result != JSON_OK) {
    // On failure the partial tree is freed and *root is left untouched. On success the caller owns
    // the tree and frees it with json_value_release.
    builder_discard(&b);
  } else {
    *root = b.root;
  }
  free(b.stack);
  return result;
}

int json_parse_string(json_value** root, const char* text, size_t length,
                      const json_parse_options* options, json_parse_position* position) {
  if (root == NULL || text == NULL) return JSON_ERR_ARGUMENT;
  // The shortest document is two characters, "{}" or "[]". These early returns leave position
  // unwritten.
  if (length < 2 || text[0] == '\0') return JSON_ERR_SHORT;
  json_text_source source = {text, length, 0};
  return json_parse(root, json_string_reader, &source, options, position);
}

int json_is_object(const json_value* value) {
  return value != NULL && value->type->code == JSON_TYPE_OBJECT ? 1 : 0;
}

// The result points into the value itself, so it is valid only as long as the value is.
json_object* json_object_members(json_value* value) {
  return json_is_object(value) ? &value->data.object : NULL;
}

// Returns 0 on success and 1 for a missing argument. An iterator borrows the object and takes no
// reference, so the tree must outlive it.
int json_iter_init(json_object* members, json_iter* iter) {
  if (members == NULL || iter == NULL) return 1;
  iter->members = members;
  iter->index = 0;
  return 0;
}

json_member* json_iter_next(json_iter* iter) {
  if (iter == NULL || iter->members == NULL) return NULL;
  while (iter->index < iter->members->count) {
    json_member* m = iter->members->items[iter->index++];
    if (m != NULL) return m;
  }
  return NULL;
}

// Returns the payload rather than the text, so that the length is at hand for keys containing zero
// bytes; json_string_chars gives the text.
json_string* json_member_key(const json_member* member) {
  if (member == NULL || member->key == NULL || member->key->type->code != JSON_TYPE_STRING) return NULL;
  return member->key->data.string;
}

json_value* json_member_value(const json_member* member) {
  return member != NULL ? member->value : NULL;
}

const char* json_string_chars(const json_string* payload) {
  if (payload == NULL) return NULL;
  if (payload == &kEmptyPayload) return "";
  return payload->chars;
}

// NULL means that the value is not a string, whereas an empty string gives "". The text belongs to
// the value and is gone once that is released.
const char* json_string_value(const json_value* value) {
  if (value == NULL || value->type->code != JSON_TYPE_STRING) return NULL;
  return json_string_chars(value->data.string);
}
