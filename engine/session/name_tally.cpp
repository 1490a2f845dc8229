/*
 * Keeps a hash table from names, folded to lower case in ASCII, to a count and a last copy number.
 * Adding is what makes slots and grows the table; the other calls find the slot by the same hash
 * and probe, and do nothing or give 0 for a name never added. There is no locking here, so callers
 * sharing a tally must serialise their calls.
 */
#include "engine/session/name_tally.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

// Must be a power of two, and growth doubles it, because the probe wraps with size - 1 as a bit
// mask.
static const size_t kFirstSize = 64;

static char fold(char c) { return c >= 'A' && c <= 'Z' ? (char)(c - 'A' + 'a') : c; }

// FNV-1a over the folded bytes.
static uint64_t hash_of(const char* name) {
  uint64_t h = 14695981039346656037ULL;
  for (const char* p = name; *p; ++p) {
    h ^= (unsigned char)fold(*p);
    h *= 1099511628211ULL;
  }
  return h;
}

static int same_folded(const char* folded, const char* name) {
  for (; *folded && fold(*name) == *folded; ++folded, ++name) {
  }
  return *folded == '\0' && *name == '\0';
}

// The slot holding name, or the empty one where it would go.
static name_tally_entry* slot_of(const name_tally* tally, const char* name, uint64_t h) {
  size_t mask = tally->size - 1;
  // Linear probing ends only at a match or an empty slot, so the table must have a size above 0
  // and never be full.
  for (size_t i = (size_t)h & mask;; i = (i + 1) & mask) {
    name_tally_entry* e = &tally->slots[i];
    if (!e->name || same_folded(e->name, name)) return e;
  }
}

static int grow(name_tally* tally) {
  size_t size = tally->size ? tally->size * 2 : kFirstSize;
  name_tally_entry* slots = (name_tally_entry*)calloc(size, sizeof *slots);
  if (!slots) return 0;
  // Entries move over with their heap names, so only the old slot array is freed afterwards.
  name_tally bigger = {slots, size, tally->used};
  for (size_t i = 0; i < tally->size; ++i) {
    const name_tally_entry* e = &tally->slots[i];
    if (e->name) *slot_of(&bigger, e->name, hash_of(e->name)) = *e;
  }
  free(tally->slots);
  *tally = bigger;
  return 1;
}

void name_tally_init(name_tally* tally) { memset(tally, 0, sizeof *tally); }

// With 64 slots the 48th name still fits (48 * 4 = 192), while at 48 used the next call doubles
// the table to 128.
int name_tally_add(name_tally* tally, const char* name) {
  // At most three quarters full, so that a search meets an empty slot soon.
  if ((tally->used + 1) * 4 > tally->size * 3 && !grow(tally)) return 0;
  name_tally_entry* e = slot_of(tally, name, hash_of(name));
  if (!e->name) {
    size_t length = strlen(name);
    char* copy = (char*)malloc(length + 1);
    if (!copy) return 0;
    for (size_t i = 0; i <= length; ++i) copy[i] = fold(name[i]);
    e->name = copy;
    tally->used++;
  }
  e->count++;
  return 1;
}

void name_tally_remove(name_tally* tally, const char* name) {
  if (tally->size == 0) return;
  name_tally_entry* e = slot_of(tally, name, hash_of(name));
  // The slot keeps its name at count 0: emptying it would cut the probe chain of names stored
  // beyond it, and lose its last copy number.
  if (e->name && e->count > 0) e->count--;
}

int name_tally_count(const name_tally* tally, const char* name) {
  if (tally->size == 0) return 0;
  const name_tally_entry* e = slot_of(tally, name, hash_of(name));
  return e->name ? e->count : 0;
}

int name_tally_last_copy(const name_tally* tally, const char* name) {
  if (tally->size == 0) return 0;
  const name_tally_entry* e = slot_of(tally, name, hash_of(name));
  return e->name ? e->last_copy : 0;
}

void name_tally_note_copy(name_tally* tally, const char* name, int number) {
  if (tally->size == 0) return;
  name_tally_entry* e = slot_of(tally, name, hash_of(name));
  if (e->name && number > e->last_copy) e->last_copy = number;
}

void name_tally_free(name_tally* tally) {
  for (size_t i = 0; i < tally->size; ++i) free(tally->slots[i].name);
  free(tally->slots);
  name_tally_init(tally);
}
