/*
 * Keeps bandwidth requests grouped by manager and picks the one in force. Adding or removing a
 * request edits one slot and drops the selection; bw_list_select then weighs each manager's best
 * slot against the best so far and stores the winner as two indexes. bw_list_effective_bandwidth
 * selects by itself, while bw_list_get_effective only reads an earlier selection. Nothing here
 * locks, so callers sharing a list must serialize their calls.
 */
#include "engine/session/bw_list.h"

#include <stdlib.h>
#include <string.h>

enum { kInitialManagers = 4 };

static void copy_text(char* dst, size_t size, const char* src) {
  if (!src) src = "";
  // size must be at least 1; longer text is cut to size - 1 bytes.
  size_t n = strnlen(src, size - 1);
  memcpy(dst, src, n);
  dst[n] = '\0';
}

static void slot_clear(bw_slot* slot) {
  memset(slot, 0, sizeof *slot);
  // Set after the memset because 0 is itself a type that bw_command_type accepts.
  slot->command_type = BW_SLOT_EMPTY;
}

static int slot_matches(const bw_slot* slot, const bw_entry* entry) {
  if (slot->command_type == BW_SLOT_EMPTY || slot->command_type != entry->command_type) return 0;
  // A manager has one slot per command type, except that issuer entries have one per issuer.
  return entry->command_type != BW_COMMAND_TYPE_ISSUER || strcmp(slot->issuer, entry->issuer) == 0;
}

static void clear_selection(bw_list* list) {
  list->selected_manager = -1;
  list->selected_slot = -1;
}

static bw_manager* find_manager(bw_list* list, const char* name) {
  for (int i = 0; i < list->manager_count; i++)
    if (strcmp(list->managers[i].name, name) == 0) return &list->managers[i];
  return NULL;
}

static bw_manager* append_manager(bw_list* list, const bw_entry* entry) {
  if (!list->managers) return NULL;
  if (list->manager_count == list->manager_capacity) {
    int capacity = list->manager_capacity * 2;
    // The array may move here, so pointers to managers or slots do not survive an append; the
    // selection uses indexes. The result goes through a separate variable to keep the old array
    // when realloc fails.
    bw_manager* grown = (bw_manager*)realloc(list->managers, sizeof(bw_manager) * (size_t)capacity);
    if (!grown) return NULL;
    list->managers = grown;
    list->manager_capacity = capacity;
  }
  bw_manager* m = &list->managers[list->manager_count++];
  // Fixed by the manager's first entry; later entries under the same name do not change it.
  m->kind = entry->kind;
  copy_text(m->name, sizeof m->name, entry->manager_name);
  for (int s = 0; s < BW_SLOT_COUNT; s++) slot_clear(&m->slots[s]);
  return m;
}

bw_list* bw_list_new(const char* name, int32_t type3_rule) {
  bw_list* list = (bw_list*)calloc(1, sizeof *list);
  if (!list) return NULL;
  list->name = strdup(name ? name : "");
  list->managers = (bw_manager*)malloc(sizeof(bw_manager) * kInitialManagers);
  if (!list->name || !list->managers) {
    // Also frees a half-built list: calloc left the members NULL, and free accepts NULL.
    bw_list_free(list);
    return NULL;
  }
  list->manager_capacity = kInitialManagers;
  list->type3_rule = type3_rule;
  clear_selection(list);
  return list;
}

void bw_list_free(bw_list* list) {
  if (!list) return;
  free(list->name);
  free(list->managers);
  free(list);
}

int bw_list_add(bw_list* list, const bw_entry* entry) {
  if (!list || !entry) return 0;
  clear_selection(list);
  // A slot given an out-of-range type would stay "empty" and the request be
  // lost while reported as stored.
  if (bw_command_type(entry->command_type) < 0) return 0;
  char name[BW_NAME_MAX + 1];
  // Cut the same way as the stored name, so an overlong name finds its manager again instead of
  // adding a second one.
  copy_text(name, sizeof name, entry->manager_name);
  bw_manager* m = find_manager(list, name);
  if (!m) m = append_manager(list, entry);
  if (!m) return 0;

  bw_slot* slot = NULL;
  // All slots are searched for a match before an empty one is taken; otherwise a gap left by a
  // removal could give the same request two slots.
  for (int s = 0; s < BW_SLOT_COUNT && !slot; s++)
    if (slot_matches(&m->slots[s], entry)) slot = &m->slots[s];
  for (int s = 0; s < BW_SLOT_COUNT && !slot; s++)
    if (m->slots[s].command_type == BW_SLOT_EMPTY) {
      slot = &m->slots[s];
      slot->command_type = entry->command_type;
    }
  // All slots hold other requests: nothing is stored.
  if (!slot) return 0;
  copy_text(slot->issuer, sizeof slot->issuer, entry->issuer);
  slot->bandwidth = entry->bandwidth;
  slot->time = entry->time;
  return 1;
}

int bw_list_remove(bw_list* list, const bw_entry* entry) {
  if (!list || !entry) return 0;
  clear_selection(list);
  char name[BW_NAME_MAX + 1];
  copy_text(name, sizeof name, entry->manager_name);
  bw_manager* m = find_manager(list, name);
  if (!m) return 0;
  for (int s = 0; s < BW_SLOT_COUNT; s++) {
    if (slot_matches(&m->slots[s], entry)) {
      slot_clear(&m->slots[s]);
      return 1;
    }
  }
  return 0;
}

// Bandwidth rule shared by both levels: does `challenger` beat `holder`?
static int bandwidth_wins(const bw_slot* challenger, const bw_slot* holder) {
  // The lower positive limit wins: 300 beats 500. Zero never beats a positive value and gives way
  // to one. Equal values go to the later time, and equal times keep the holder.
  if (challenger->bandwidth == holder->bandwidth) return challenger->time > holder->time;
  if (challenger->bandwidth < holder->bandwidth) return challenger->bandwidth > 0;
  return holder->bandwidth == 0;
}

// Index of the manager's winning slot, or -1 when all its slots are empty.
static int manager_candidate(const bw_list* list, const bw_manager* m) {
  int best = -1;
  for (int s = 0; s < BW_SLOT_COUNT; s++) {
    const bw_slot* slot = &m->slots[s];
    if (slot->command_type == BW_SLOT_EMPTY) continue;
    if (best < 0) {
      best = s;
      continue;
    }
    const bw_slot* held = &m->slots[best];
    int wins;
    // Within a manager the lower type number wins whatever the bandwidth. Only equal types go on
    // to the rules below, where type3_rule lets the later own-type slot win.
    if (slot->command_type != held->command_type)
      wins = slot->command_type < held->command_type;
    else if (list->type3_rule && slot->command_type == BW_COMMAND_TYPE_OWN)
      wins = 1;
    else
      wins = bandwidth_wins(slot, held);
    if (wins) best = s;
  }
  return best;
}

// Does a manager's candidate replace the best slot so far?
static int candidate_wins(const bw_list* list, const bw_slot* candidate, const bw_slot* best) {
  // Across managers the types count only under this rule: an own-type best yields to the next
  // candidate, even another own-type one, and an own-type candidate never displaces another type.
  if (list->type3_rule) {
    if (best->command_type == BW_COMMAND_TYPE_OWN) return 1;
    if (candidate->command_type == BW_COMMAND_TYPE_OWN) return 0;
  }
  return bandwidth_wins(candidate, best);
}

int bw_list_select(bw_list* list) {
  if (!list || !list->managers) return 0;
  // Starts from the current selection, which is why add and remove must clear it: the slot it
  // names may have been emptied or changed.
  int best_m = list->selected_manager;
  int best_s = list->selected_slot;
  for (int i = 0; i < list->manager_count; i++) {
    int s = manager_candidate(list, &list->managers[i]);
    if (s < 0) continue;
    if (best_m < 0 ||
        candidate_wins(list, &list->managers[i].slots[s], &list->managers[best_m].slots[best_s])) {
      best_m = i;
      best_s = s;
    }
  }
  list->selected_manager = best_m;
  list->selected_slot = best_s;
  // Also 1 when every slot is empty, so callers check selected_manager as well.
  return 1;
}

bw_entry* bw_list_fill_entry(const bw_list* list, const char* name, int32_t kind,
                             const bw_slot* slot, bw_entry* out) {
  if (!out) return NULL;
  memset(out, 0, sizeof *out);
  if (name) {
    out->kind = kind;
    copy_text(out->manager_name, sizeof out->manager_name, name);
  } else if (list && slot) {
    // Without a name, the owner is found by checking whose slot array holds the pointer, so slot
    // must point into this list and not to a copy.
    for (int i = 0; i < list->manager_count; i++) {
      const bw_manager* m = &list->managers[i];
      if (slot >= m->slots && slot < m->slots + BW_SLOT_COUNT) {
        out->kind = m->kind;
        copy_text(out->manager_name, sizeof out->manager_name, m->name);
        break;
      }
    }
  }
  if (slot) {
    out->command_type = slot->command_type;
    copy_text(out->issuer, sizeof out->issuer, slot->issuer);
    out->bandwidth = slot->bandwidth;
    out->time = slot->time;
  }
  return out;
}

bw_entry* bw_list_get_effective(const bw_list* list) {
  if (!list || list->selected_manager < 0) return NULL;
  bw_entry* entry = (bw_entry*)malloc(sizeof *entry);
  if (!entry) return NULL;
  const bw_slot* slot = &list->managers[list->selected_manager].slots[list->selected_slot];
  // The caller frees this copy; later changes to the list do not affect it.
  return bw_list_fill_entry(list, NULL, 0, slot, entry);
}

int32_t bw_list_effective_bandwidth(bw_list* list) {
  // -1 stands for a missing list, a failed selection and a list without requests alike.
  if (!list || !bw_list_select(list) || list->selected_manager < 0) return -1;
  return list->managers[list->selected_manager].slots[list->selected_slot].bandwidth;
}

int32_t bw_command_type(int32_t value) {
  return value >= 0 && value <= BW_COMMAND_TYPE_MAX ? value : -1;
}
