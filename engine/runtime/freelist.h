#pragma once
// Free lists of fixed-size records, so that steady-state churn never allocates.
//
// A free record is linked through its first field, which must be a pointer the
// owner does not need while the record is free. Records are taken from the
// head and returned to the tail: a released record is reused only after every
// other free one, which keeps stale handles away from fresh records longest.
//
// Records come from the owner's own array (freelist_chain) or from chunks
// that the list allocates (freelist_grow) and frees all at once
// (freelist_release). A chunk lives until then, so a recycled record stays
// safe to look at.

#include <stddef.h>

typedef struct freelist_chunk freelist_chunk;

typedef struct freelist {
  void* head;
  void* tail;
  size_t record_size;
  int grow_count;  // records per chunk when an empty list is taken from; 0: never grows
  freelist_chunk* chunks;
} freelist;

// An empty list of records of record_size bytes.
void freelist_init(freelist* list, size_t record_size, int grow_count);
// Appends count records of the owner's array.
void freelist_chain(freelist* list, void* records, int count);
// Allocates a zeroed chunk of count records and appends them: 1, or 0 when
// memory is short.
int freelist_grow(freelist* list, int count);
// The first free record (its link cleared), or NULL when the list is empty and
// cannot grow.
void* freelist_take(freelist* list);
// Returns a record to the tail.
void freelist_put(freelist* list, void* record);
// Frees every chunk and empties the list; no record from a chunk may be used afterwards.
void freelist_release(freelist* list);
