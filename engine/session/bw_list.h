#pragma once
// Bandwidth entry list: every party that asks a running transfer to limit its
// bandwidth (the transfer's own profile, a user interface, command issuers, a
// resource broker) leaves a request here, filed under its manager; selection
// picks the one request that applies.
//
// Each manager keeps up to five slots. Within a manager the lowest command type
// wins; across managers the smallest positive bandwidth wins, a bandwidth of 0
// loses to any other and ties go to the newest request. With the type-3 rule
// on, a type-3 request (the transfer's own setting) applies only while no
// manager holds a request of another command type.
//
// The list has no lock: its users call it under the session's locks.

#include <stdint.h>

enum {
  BW_NAME_MAX = 127,    // manager name
  BW_ISSUER_MAX = 255,  // issuer
  BW_SLOT_COUNT = 5,    // slots per manager
  BW_SLOT_EMPTY = -1,   // command type of an empty slot
};

// Command types of a request, by who asks; within a manager the lowest wins.
enum {
  BW_COMMAND_TYPE_GUI = 0,
  BW_COMMAND_TYPE_ISSUER = 1,  // requests of this type are told apart by their issuer
  BW_COMMAND_TYPE_RESOURCE_BROKER = 2,
  BW_COMMAND_TYPE_OWN = 3,  // the transfer's own setting, from its profile
  BW_COMMAND_TYPE_MAX = BW_COMMAND_TYPE_OWN,
};

typedef struct bw_slot {
  int32_t command_type;  // BW_SLOT_EMPTY, else 0..3
  char issuer[BW_ISSUER_MAX + 1];
  int32_t bandwidth;
  int64_t time;  // seconds since the epoch, set by the caller
} bw_slot;

typedef struct bw_manager {
  int32_t kind;  // from the entry that created the record
  char name[BW_NAME_MAX + 1];
  bw_slot slots[BW_SLOT_COUNT];
} bw_manager;

typedef struct bw_list {
  char* name;
  int32_t type3_rule;
  bw_manager* managers;  // appended, never removed
  int manager_count;
  int manager_capacity;
  // The last selection as manager and slot index; -1 when none. Any add or
  // remove clears it.
  int selected_manager;
  int selected_slot;
} bw_list;

// What callers pass in and get back.
typedef struct bw_entry {
  int32_t kind;
  char manager_name[BW_NAME_MAX + 1];
  int32_t command_type;  // 0..3
  char issuer[BW_ISSUER_MAX + 1];
  int32_t bandwidth;
  int64_t time;
} bw_entry;

// New empty list with a copy of name (NULL: empty name); NULL when memory is short.
bw_list* bw_list_new(const char* name, int32_t type3_rule);
// Frees the name, the managers and the list; NULL is ignored.
void bw_list_free(bw_list* list);

// Stores the entry in its manager's matching slot (same command type, and for
// type 1 the same issuer), else in the first empty slot. 1, or 0 when list or
// entry is missing, the command type is not 0..3, the manager array cannot
// grow, or the manager has neither a matching nor an empty slot.
int bw_list_add(bw_list* list, const bw_entry* entry);
// Empties the first matching slot of the entry's manager: 1, else 0.
int bw_list_remove(bw_list* list, const bw_entry* entry);

// Chooses the effective slot (possibly none): 1, or 0 when the list is missing
// or has no manager array.
int bw_list_select(bw_list* list);
// New entry (free() it) describing the current selection; NULL when nothing is
// selected or memory is short.
bw_entry* bw_list_get_effective(const bw_list* list);
// Fills *out from slot. With a name, kind and manager name are the given ones;
// without, those of the manager owning the slot. Returns out.
bw_entry* bw_list_fill_entry(const bw_list* list, const char* name, int32_t kind,
                             const bw_slot* slot, bw_entry* out);
// Selects, then gives the selected bandwidth; -1 when the list is missing, the
// selection fails or nothing is selected.
int32_t bw_list_effective_bandwidth(bw_list* list);

// value when it is 0..3, else -1.
int32_t bw_command_type(int32_t value);
