#include "engine/session/sequence_index.h"

#include <stdlib.h>
#include <string.h>

#include "engine/wire/file_item.h"

static const size_t kFirstSize = 64;

static size_t slot_of(const sequence_index* index, uint32_t sequence) {
  // Fibonacci hashing: consecutive sequences spread over the table.
  return (size_t)((sequence * 0x9E3779B97F4A7C15ULL) >> 17) & (index->size - 1);
}

// The slot of the item on the list, or NULL when it is not indexed.
static sequence_index_entry* entry_of(sequence_index* index, const file_item* item) {
  size_t mask = index->size - 1;
  for (size_t i = slot_of(index, item->sequence); index->slots[i].item; i = (i + 1) & mask) {
    sequence_index_entry* e = &index->slots[i];
    if (e->item == item && !e->taken) return e;
  }
  return NULL;
}

void sequence_index_init(sequence_index* index) { memset(index, 0, sizeof *index); }

int sequence_index_build(sequence_index* index, file_item* head) {
  sequence_index_free(index);
  size_t count = 0;
  for (const file_item* item = head; item; item = item->next) ++count;
  // At most three quarters full, so that a search meets an empty slot soon.
  size_t size = kFirstSize;
  while (size * 3 < count * 4) size *= 2;
  index->slots = (sequence_index_entry*)calloc(size, sizeof *index->slots);
  if (!index->slots) return 0;
  index->size = size;
  file_item* before = NULL;
  for (file_item* item = head; item; before = item, item = item->next) {
    // Items of one sequence lie along the probe in list order: a search
    // finds the earliest first.
    size_t i = slot_of(index, item->sequence);
    while (index->slots[i].item) i = (i + 1) & (size - 1);
    index->slots[i] = (sequence_index_entry){item, before, item->sequence, 0};
  }
  index->built = 1;
  return 1;
}

file_item* sequence_index_take(sequence_index* index, file_item** head, file_item** tail,
                               uint32_t sequence) {
  if (!index->built) return NULL;
  size_t mask = index->size - 1;
  sequence_index_entry* found = NULL;
  for (size_t i = slot_of(index, sequence); index->slots[i].item; i = (i + 1) & mask) {
    sequence_index_entry* e = &index->slots[i];
    if (e->sequence == sequence && !e->taken) {
      found = e;
      break;
    }
  }
  if (!found) return NULL;
  file_item* item = found->item;
  file_item* before = found->before;
  if (before)
    before->next = item->next;
  else
    *head = item->next;
  if (*tail == item) *tail = before;
  if (item->next) {
    sequence_index_entry* after = entry_of(index, item->next);
    if (after) after->before = before;
  }
  found->taken = 1;
  item->next = NULL;
  return item;
}

void sequence_index_free(sequence_index* index) {
  free(index->slots);
  sequence_index_init(index);
}
