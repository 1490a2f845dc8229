#pragma once
// A count of names compared ignoring ASCII case, as flat naming compares
// them: looking a name up costs the same with ten names as with a million.

#include <stddef.h>

typedef struct name_tally_entry {
  char* name;  // folded to lower case; heap text
  int count;   // 0 once every copy was taken out
  int last_copy;  // the last number a copy of the name was given, 0 for none
} name_tally_entry;

typedef struct name_tally {
  name_tally_entry* slots;  // open addressing, a power of two of them
  size_t size;
  size_t used;  // slots holding a name, counted or not
} name_tally;

// Empty; also what a zeroed tally is.
void name_tally_init(name_tally* tally);
// Counts one more of name: 1, or 0 when memory runs out (nothing changed).
int name_tally_add(name_tally* tally, const char* name);
// Counts one fewer of name (never below 0).
void name_tally_remove(name_tally* tally, const char* name);
// How many of name are counted.
int name_tally_count(const name_tally* tally, const char* name);
// The last number a copy of name was given (0: none yet), and a new one
// noted for a name counted before (never lowered).
int name_tally_last_copy(const name_tally* tally, const char* name);
void name_tally_note_copy(name_tally* tally, const char* name, int number);
void name_tally_free(name_tally* tally);
