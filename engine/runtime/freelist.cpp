/*
 * Keeps free records in a first-in, first-out queue threaded through the records themselves.
 * Taking unlinks the head, putting appends at the tail, and an empty list may first grow by a
 * chunk whose records join the same queue. Nothing here locks, so calls on one list must not
 * overlap.
 */
#include "engine/runtime/freelist.h"

#include <stdlib.h>
#include <string.h>

// The alignment pads the header so that chunk + 1, the first record, is aligned for any ordinary
// type.
struct alignas(alignof(max_align_t)) freelist_chunk {
  freelist_chunk* next;
};

// The link lives in the record's first field; memcpy reads and writes it
// whatever that field's pointer type.
static void* link_get(const void* record) {
  void* next;
  memcpy(&next, record, sizeof next);
  return next;
}

static void link_set(void* record, void* next) { memcpy(record, &next, sizeof next); }

void freelist_init(freelist* list, size_t record_size, int grow_count) {
  list->head = NULL;
  list->tail = NULL;
  list->record_size = record_size;
  list->grow_count = grow_count;
  list->chunks = NULL;
}

void freelist_put(freelist* list, void* record) {
  link_set(record, NULL);
  if (list->tail)
    link_set(list->tail, record);
  else
    list->head = record;
  list->tail = record;
}

void freelist_chain(freelist* list, void* records, int count) {
  for (int i = 0; i < count; i++) freelist_put(list, (char*)records + list->record_size * (size_t)i);
}

int freelist_grow(freelist* list, int count) {
  freelist_chunk* chunk =
      (freelist_chunk*)calloc(1, sizeof(freelist_chunk) + list->record_size * (size_t)count);
  if (!chunk) return 0;
  chunk->next = list->chunks;
  list->chunks = chunk;
  freelist_chain(list, chunk + 1, count);
  return 1;
}

void* freelist_take(freelist* list) {
  if (!list->head && (list->grow_count <= 0 || !freelist_grow(list, list->grow_count)))
    return NULL;
  void* record = list->head;
  list->head = link_get(record);
  // Otherwise the next put would link onto the record just taken and leave the head NULL.
  if (!list->head) list->tail = NULL;
  link_set(record, NULL);
  return record;
}

void freelist_release(freelist* list) {
  while (list->chunks) {
    // Read before the free, which takes the link with it.
    freelist_chunk* next = list->chunks->next;
    free(list->chunks);
    list->chunks = next;
  }
  list->head = NULL;
  list->tail = NULL;
}
