#pragma once
// Text utilities: ASCII lower-casing, trimming, line-break and secret
// handling, and the configurable token scanner that reads plain, quoted and
// bracketed tokens out of a text.

// Token flags (input of token_scan and token_get).
enum {
  TOKEN_SKIP_WHITE = 0x01,     // skip white space first; blank, tab, CR, LF end a plain token
  TOKEN_COMMA = 0x02,          // a comma ends a plain token
  TOKEN_DQUOTE = 0x04,         // "..." with "" standing for one quote
  TOKEN_SQUOTE = 0x08,         // '...' with '' standing for one quote
  TOKEN_PAREN = 0x10,          // ( ... ) with nesting
  TOKEN_BRACKET = 0x20,        // [ ... ]
  TOKEN_BRACE = 0x40,          // { ... }
  TOKEN_ANGLE = 0x80,          // < ... >
  TOKEN_REFUSE_BAD_END = 0x1000,   // token_get: refuse kind bit TOKEN_KIND_BAD_END
  TOKEN_REFUSE_UNCLOSED = 0x2000,  // token_get: refuse kind bit TOKEN_KIND_UNCLOSED
  TOKEN_REFUSE_CUT = 0x4000,       // token_get: refuse a token that had to be cut
  TOKEN_NO_NESTING = 0x10000,      // groups end at the first closing character
  TOKEN_OPENERS_END = 0x20000,     // enabled opening characters also end a plain token
  TOKEN_INNER_QUOTES = 0x40000,    // quotes inside a plain token protect delimiters
};

// Token kinds (output of token_scan); 0x04..0x80 name the quoted or grouped kind.
enum {
  TOKEN_KIND_WHITE = 0x01,     // ended at white space, which was consumed
  TOKEN_KIND_COMMA = 0x02,     // ended at a comma, which was consumed
  TOKEN_KIND_PLAIN = 0x100,    // plain token that did not end at white space or a comma
  TOKEN_KIND_BAD_END = 0x200,  // ... and that end is not accepted
  TOKEN_KIND_UNCLOSED = 0x400, // quote or group without its closing character
};

// token_get results.
enum {
  TOKEN_NONE = 0,
  TOKEN_GOT_PLAIN = 1,
  TOKEN_GOT_DQUOTED = 2,
  TOKEN_GOT_SQUOTED = 3,
  TOKEN_GOT_GROUP = 4,
};

// Replaces each of the n bytes by its ASCII lower-case form; n <= 0 does nothing.
void str_to_lower(char* buffer, int n);
// Removes leading and trailing white space in place; returns the new length (0 for NULL).
int str_trim(char* text);
// 1 when text holds a carriage return or a line feed, else 0 (also for NULL):
// such a value would end a line of a line protocol early.
int str_has_line_break(const char* text);
// Wipes a heap text that held a secret, frees it and sets *text to NULL.
void str_free_secret(char** text);

// Finds the next token at text + *position: returns its first character (an
// opening quote or bracket included), its length and kind bits, and moves
// *position past what was consumed. NULL (position at the end) when nothing
// but skipped white space is left.
const char* token_scan(const char* text, int* position, int flags, int* length_out,
                       int* kinds_out);
// Copies a scanned token without its quotes or brackets, undoubling quotes.
// With out: at most *capacity characters, no terminator. Without out the token
// is rewritten in place (NUL-terminated when capacity is NULL too). *capacity
// becomes the number stored. 1 whole token, 0 cut, -1 bad arguments.
int token_copy(char* token, int n, int kinds, char* out, int* capacity);
// Scans and copies the next token into out (NUL-terminated, at most
// *capacity - 1 characters; *capacity becomes the length). Returns a
// TOKEN_GOT_* kind, TOKEN_NONE (out empty), or -1 for a capacity of 1 or less
// or when a refusal flag matches.
int token_get(const char* text, int* position, int flags, char* out, int* capacity);
