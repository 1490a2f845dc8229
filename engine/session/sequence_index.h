#pragma once
// The items of a singly linked list of file items found by sequence and
// unlinked without a walk of the list: taking one out costs the same with ten
// items as with a million. Each indexed item's predecessor is kept and moved
// on as items before it leave. Items appended to the list after the index was
// built are not indexed and stay where they are.

#include <stddef.h>
#include <stdint.h>

struct file_item;

typedef struct sequence_index_entry {
  struct file_item* item;    // NULL: an empty slot
  struct file_item* before;  // the item before it on the list, NULL at the head
  uint32_t sequence;
  unsigned char taken;  // off the list: skipped by searches, never reused
} sequence_index_entry;

typedef struct sequence_index {
  sequence_index_entry* slots;  // open addressing, a power of two of them
  size_t size;
  unsigned char built;
} sequence_index;

// Empty and not built; also what a zeroed index is.
void sequence_index_init(sequence_index* index);
// Indexes every item of the list from head: 1, or 0 when memory runs out
// (the index is then not built).
int sequence_index_build(sequence_index* index, struct file_item* head);
// The first item of that sequence among those indexed and still on the list,
// unlinked from it (*head and *tail follow), or NULL.
struct file_item* sequence_index_take(sequence_index* index, struct file_item** head,
                                      struct file_item** tail, uint32_t sequence);
// Forgets everything; the index must be built again before its next use.
void sequence_index_free(sequence_index* index);
