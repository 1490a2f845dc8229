#pragma once
// List texts: the files property and the other lists of names a transfer
// carries in one text. The entries follow one another with a separator
// between them; inside an entry an escape stands for each character a
// separator is made of, so any name survives:
//
// clang-format off
//   separator  backslash, backslash, "n"     (LIST_ENTRY_SEPARATOR)
//   "\x5c"     backslash
//   "\x0d"     carriage return
//   "\x0a"     line feed                     (hex digits in either case)
// clang-format on
//
// Any other backslash is itself, so a hand-written list keeps its plain
// backslashes. Lists written by older peers separate with backslash-"n" or a
// line feed; list_next_entry takes those where the strong separator is missing.

#include <stddef.h>

#define LIST_ENTRY_SEPARATOR "\\\\n"

// Next entry of a list text at position. An entry ends at the first
// backslash-backslash-"n" when the rest holds one, else at the first
// backslash-"n", else at the first line feed, else at the end; empty entries
// are skipped. The decoded entry is copied cut to *capacity - 1 characters;
// *capacity returns its full decoded length. Result: the position after the
// entry, or NULL when no entry is left.
const char* list_next_entry(const char* position, char* destination, size_t* capacity);

// The length characters of one entry at entry, escapes decoded, copied cut to
// capacity - 1 characters (destination may be NULL): the full decoded length,
// never more than length.
size_t list_decode_entry(const char* entry, size_t length, char* destination, size_t capacity);

// The entry as a list carries it: backslash, CR and LF escaped as above.
// Written cut to capacity - 1 characters (never inside an escape); returns
// the full escaped length.
size_t list_escape_entry(const char* entry, char* destination, size_t capacity);
