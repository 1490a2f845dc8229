#pragma once
// The request list of a session (the files asked for by the property files)
// and the naming rules that turn a requested path into its target name.

#include <stddef.h>

#include "engine/runtime/prop_table.h"
#include "engine/runtime/session_sinks.h"
#include "engine/session/name_tally.h"
#include "engine/session/session_limits.h"
#include "engine/wire/list_entry.h"

typedef struct request_item {
  struct request_item* next;
  unsigned char found;
  char path[SESSION_PATH_MAX + 1];
  char target[SESSION_PATH_MAX + 1];
  char* mapped_name;  // heap text or NULL
} request_item;

// The files a session asks for (under the session's lists lock).
typedef struct request_list {
  request_item* head;
  request_item* tail;
  int count;  // items asked for, and every name the manifest brought without one
  // The items asked for come first; items added for names the manifest
  // brought (in flat mode only) are found from the start, and a search
  // stops before them.
  request_item* last_asked;
  int unfound;          // items asked for and not yet found
  int file_spec_count;  // entries of the property files; 0 when the manifest enumerates them
  // Flat mode: the target names of the found items and every mapped name,
  // also of the names the manifest brought without an item, which get none:
  // a name is made unique against these without a walk of the list.
  name_tally taken;
} request_list;

// Directory handling modes: how much of a requested path its target keeps.
enum {
  SESSION_DIR_PATH = 0,
  SESSION_DIR_FULL = 1,
  SESSION_DIR_FLAT = 2,
};

// The session settings that turn a requested path into its target name.
typedef struct target_naming {
  int dir_handling;                 // SESSION_DIR_*
  const char* strip_target_prefix;  // normalised, "" for none
  prop_table* properties;           // files, target_file_name and subfolder
  const session_sinks* sinks;
} target_naming;

// The properties subfolder and target_file_name without leading and trailing
// "/" and "\" (target_file_name also normalised): 0 with the value in buffer
// (SESSION_PATH_MAX + 1 bytes), -1 when not configured, empty or longer than
// 1022 characters.
int session_subfolder(prop_table* properties, char* buffer);
int session_target_file_name(prop_table* properties, char* buffer);

// Target name of a requested path by the directory handling mode, the strip
// target prefix, target_file_name and subfolder. target (SESSION_PATH_MAX + 1
// bytes) starts empty; the result is target, or NULL when the path itself is
// the name (full mode, or a path without "/" and no prefix).
char* session_target_name(const target_naming* naming, const char* path, char* target);

// Builds the request list from the property files: a sending session (sending
// non-zero) only counts nothing (its manifest enumerates the files), any other
// one gets an item per entry, after putting the subfolder in front of the
// entries in the property. An entry too long for a path is refused with
// SESSION_MSG_NAME_TOO_LONG. 1, or 0 when memory runs out.
int session_build_request_list(request_list* list, const target_naming* naming, int sending);
// Frees every item.
void request_list_free(request_list* list);
