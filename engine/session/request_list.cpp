#include "engine/session/request_list.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "engine/runtime/path.h"

#define FILES_PROPERTY PROP_ENGINE_PREFIX "files"
// Separator written between the entries of a rewritten files property.
static const char kListSeparator[] = LIST_ENTRY_SEPARATOR;

static int is_separator(char c) { return c == '/' || c == '\\'; }

// The value of an engine property without leading and trailing separators.
static int trimmed_property(prop_table* properties, const char* name, char* buffer) {
  const char* value = prop_get(properties, name);
  if (!value) return -1;
  while (is_separator(*value)) value++;
  snprintf(buffer, SESSION_PATH_MAX + 1, "%s", value);
  size_t length = strlen(buffer);
  while (length > 0 && is_separator(buffer[length - 1])) buffer[--length] = '\0';
  if (length == 0 || length > SESSION_PATH_MAX - 1) return -1;
  return 0;
}

int session_subfolder(prop_table* properties, char* buffer) {
  return trimmed_property(properties, PROP_ENGINE_PREFIX "subfolder", buffer);
}

int session_target_file_name(prop_table* properties, char* buffer) {
  if (trimmed_property(properties, PROP_ENGINE_PREFIX "target_file_name", buffer) != 0) return -1;
  char normalised[PATH_NORMALIZE_MAX];
  path_normalize(buffer, normalised, 1);
  snprintf(buffer, SESSION_PATH_MAX + 1, "%s", normalised);
  return 0;
}

// The rest of path after the strip prefix, or NULL when the prefix does not
// lead the path up to a separator.
static const char* strip_prefix(const char* prefix, const char* path) {
  size_t length = strlen(prefix);
  if (strncasecmp(path, prefix, length) != 0) return NULL;
  if (length > 0 && prefix[length - 1] == '/') return path + length;
  if (path[length] == '\0') return path + length;
  if (path[length] == '/') return path + length + 1;
  return NULL;
}

char* session_target_name(const target_naming* naming, const char* path, char* target) {
  target[0] = '\0';
  if (naming->dir_handling == SESSION_DIR_FULL) return NULL;
  if (naming->dir_handling == SESSION_DIR_PATH || naming->dir_handling == SESSION_DIR_FLAT) {
    const char* rest = NULL;
    if (naming->strip_target_prefix[0]) {
      rest = strip_prefix(naming->strip_target_prefix, path);
      if (!rest)
        sinks_trace(naming->sinks, "Strip target prefix %s is not part of path for file %s\n",
                    naming->strip_target_prefix, path);
    }
    if (rest) {
      snprintf(target, SESSION_PATH_MAX + 1, "%s", rest);
    } else {
      const char* last = strrchr(path, '/');
      if (!last) return NULL;
      snprintf(target, SESSION_PATH_MAX + 1, "%s", last + 1);
    }
  }
  char value[SESSION_PATH_MAX + 1];
  if (session_target_file_name(naming->properties, value) == 0)
    snprintf(target, SESSION_PATH_MAX + 1, "%s", value);
  size_t target_length = strlen(target);
  if (session_subfolder(naming->properties, value) == 0) {
    size_t length = strlen(value);
    if (length + 1 + target_length <= SESSION_PATH_MAX) {
      memmove(target + length + 1, target, target_length + 1);
      memcpy(target, value, length);
      target[length] = '/';
    }
  }
  return target;
}

void request_list_free(request_list* list) {
  request_item* item = list->head;
  while (item) {
    request_item* next = item->next;
    free(item->mapped_name);
    free(item);
    item = next;
  }
  list->head = list->tail = list->last_asked = NULL;
  list->count = 0;
  list->unfound = 0;
  name_tally_free(&list->taken);
}

// Writes (or, with out NULL, measures) files with the subfolder in front of
// every entry that lacks it. Entries are copied whole, so a long one is still
// seen as too long when the list is read, and escaped again as they go back.
// entry and full hold any entry, full also the subfolder and "/".
static size_t prefixed_list(const char* files, const char* subfolder, char* entry, size_t entry_size,
                            char* full, size_t full_size, char* out, size_t room) {
  size_t sub_length = strlen(subfolder);
  size_t used = 0;
  size_t capacity = entry_size;
  for (const char* p = list_next_entry(files, entry, &capacity); p;
       capacity = entry_size, p = list_next_entry(p, entry, &capacity)) {
    if (used) {
      if (out) memcpy(out + used, kListSeparator, sizeof(kListSeparator) - 1);
      used += sizeof(kListSeparator) - 1;
    }
    if (strncmp(entry, subfolder, sub_length) != 0 &&
        sub_length + 1 + strlen(entry) <= SESSION_PATH_MAX)
      snprintf(full, full_size, "%s/%s", subfolder, entry);
    else
      snprintf(full, full_size, "%s", entry);
    used += list_escape_entry(full, out ? out + used : NULL, out ? room - used : 0);
  }
  if (out) out[used] = '\0';
  return used;
}

// Puts the subfolder in front of every entry of files that lacks it and writes
// the list back: 1, or 0 when memory runs out.
static int session_prefix_files(prop_table* properties, const char* files, const char* subfolder) {
  size_t length = strlen(files);
  size_t full_size = strlen(subfolder) + 1 + length + 1;
  char* entry = (char*)malloc(length + 1);
  char* full = (char*)malloc(full_size);
  char* joined = NULL;
  int ok = entry && full;
  if (ok) {
    size_t room = prefixed_list(files, subfolder, entry, length + 1, full, full_size, NULL, 0) + 1;
    joined = (char*)malloc(room);
    ok = joined != NULL;
    if (ok) {
      prefixed_list(files, subfolder, entry, length + 1, full, full_size, joined, room);
      ok = prop_set(properties, FILES_PROPERTY, joined);
    }
  }
  free(joined);
  free(full);
  free(entry);
  return ok;
}

static int session_append_request(request_list* list, const target_naming* naming,
                                  const char* entry) {
  request_item* item = (request_item*)calloc(1, sizeof(request_item));
  if (!item) return 0;
  char normalised[PATH_NORMALIZE_MAX];
  path_normalize(entry, normalised, 1);
  const char* path = normalised[0] == '/' ? normalised + 1 : normalised;
  snprintf(item->path, sizeof(item->path), "%s", path);
  session_target_name(naming, normalised, item->target);
  if (list->tail)
    list->tail->next = item;
  else
    list->head = item;
  list->tail = item;
  list->last_asked = item;
  list->count++;
  list->unfound++;
  return 1;
}

static int session_fill_requests(request_list* list, const target_naming* naming) {
  prop_table* properties = naming->properties;
  const char* value = prop_get(properties, FILES_PROPERTY);
  char subfolder[SESSION_PATH_MAX + 1];
  if (value && session_subfolder(properties, subfolder) == 0) {
    char* files = strdup(value);
    int ok = files && session_prefix_files(properties, files, subfolder);
    free(files);
    if (!ok) return 0;
    value = prop_get(properties, FILES_PROPERTY);
  }
  if (!value) {
    list->file_spec_count = 0;
    return 1;
  }
  // The table may move the text when it changes: work on a copy.
  char* files = strdup(value);
  if (!files) return 0;
  int entries = 0;
  int ok = 1;
  char entry[SESSION_PATH_MAX + 1];
  size_t capacity = sizeof(entry);
  for (const char* p = list_next_entry(files, entry, &capacity); ok && p;
       capacity = sizeof(entry), p = list_next_entry(p, entry, &capacity)) {
    if (capacity > SESSION_PATH_MAX) {
      // A cut name would ask for a different file.
      SINKS_MESSAGE(naming->sinks, SESSION_MSG_NAME_TOO_LONG, 0, "name='%s'", entry);
      continue;
    }
    ok = session_append_request(list, naming, entry);
    entries++;
  }
  free(files);
  list->file_spec_count = entries;
  return ok;
}

int session_build_request_list(request_list* list, const target_naming* naming, int sending) {
  if (!list || !naming) return 0;
  if (sending && prop_get(naming->properties, FILES_PROPERTY)) {
    list->file_spec_count = 0;  // the manifest stream enumerates them
    return 1;
  }
  return session_fill_requests(list, naming);
}
