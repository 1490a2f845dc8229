/*
 * Moves a session's file items from list to list until each is counted and kept for a later
 * attempt, and picks the target names they are received under. A new or retried item waits on the
 * verify or send list. A finished one goes through session_complete_file, which counts it, hands
 * it to the restart list and may check whether the transfer is over. Functions here call each
 * other with the lists lock held, so that lock must allow the same thread to take it again. Where
 * locks nest, the order is data, lists, stats. In flat mode a tally of taken names, shared under
 * the lists lock, decides which names clash.
 */
#include "engine/session/file_list.h"

#include <errno.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "engine/runtime/fs.h"
#include "engine/runtime/path.h"
#include "engine/session/completion_check.h"
#include "engine/wire/manifest_element.h"
#include "engine/session/session_record.h"
#include "engine/session/stream.h"

// ---- Lists ----

void item_list_append(session_item_list* list, file_item* item) {
  // The link lives in the item itself, so an item can be on one list at a time. Appending one that
  // is still linked elsewhere would cut the other list off at this point. No lock is taken here.
  item->next = NULL;
  if (list->tail)
    list->tail->next = item;
  else
    list->head = item;
  list->tail = item;
  list->count++;
}

// The item comes back unlinked and belongs to the caller; an empty list gives NULL. No lock is
// taken here.
file_item* item_list_pop(session_item_list* list) {
  file_item* item = list->head;
  if (!item) return NULL;
  list->head = item->next;
  // A tail left pointing at the departed item would make the next append link to it while head
  // stays NULL, and the new item would be lost.
  if (!list->head) list->tail = NULL;
  list->count--;
  item->next = NULL;
  return item;
}

// The same append for the restart list, which is a bare head and tail without a count.
static void restart_append(session* s, file_item* item) {
  item->next = NULL;
  if (s->restart_tail)
    s->restart_tail->next = item;
  else
    s->restart_head = item;
  s->restart_tail = item;
}

// ---- Names ----

// directory "/" name into out (SESSION_PATH_MAX + 1 bytes): 1, or 0 when it is
// too long (out then holds a cut path).
static int join_path(char* out, const char* directory, const char* name) {
  // snprintf returns the length the whole text needs, not what it wrote, so a result above
  // SESSION_PATH_MAX means the path was cut. A path of exactly that length still fits with its
  // terminator.
  int length = snprintf(out, SESSION_PATH_MAX + 1, "%s/%s", directory, name);
  return length >= 0 && length <= SESSION_PATH_MAX;
}

static int stands_for_unsafe(char received, char requested) {
  // strchr also finds the terminator of its string, so without the test for '\0' an underscore
  // would match the end of a name.
  return received == '_' && requested != '\0' && strchr(" \"*:<>?|", requested) != NULL;
}

// Two comparisons are made: the whole name ignoring case, then character by character with "_"
// accepted for one of the unsafe characters. The second respects case: "report_1.txt" matches a
// requested "report?1.txt", but "Report_1.txt" does not. The substitution works one way only, from
// requested to received.
int path_name_matches(const char* received, const char* requested) {
  if (strcasecmp(received, requested) == 0) return 1;
  size_t length = strlen(received);
  if (length != strlen(requested)) return 0;
  for (size_t i = 0; i < length; ++i) {
    if (received[i] != requested[i] && !stands_for_unsafe(received[i], requested[i])) return 0;
  }
  return 1;
}

// 1 when text followed by "/" begins name (ignoring case).
static int is_folder_of(const char* text, const char* name) {
  size_t length = strlen(text);
  // Equality over length characters proves that name is at least that long, so name[length] can be
  // read. The "/" keeps "docs" from claiming "docs2/a.txt". An empty text is turned down because
  // it would otherwise match a name that starts with "/".
  return length > 0 && strncasecmp(text, name, length) == 0 && name[length] == '/';
}

// Flat mode: a found item's target is a name others are made unique against.
static void note_found(session* s, const request_item* r) {
  // Outside flat mode the first test already returns and the tally is not touched. Only a failed
  // add reaches the trace, and the item then still counts as found.
  if (s->dir_handling != SESSION_DIR_FLAT || name_tally_add(&s->requests.taken, r->target)) return;
  sinks_trace(s->sinks, "Insufficient memory to remember the target name '%s'\n", r->target);
}

// Marks the first unfound request that the received name answers. NULL means either that nothing
// matched or that the name lies inside a requested folder, so a caller cannot tell these two apart
// from the result.
request_item* session_find_request_item(session* s, const char* received) {
  char name[PATH_NORMALIZE_MAX];
  path_normalize(received, name, 1);
  request_item* found = NULL;
  session_lists_lock(s);
  // Only items asked for can still be unfound: with thousands of names in a
  // manifest, walking the added ones for each name would cost their square.
  request_item* end = s->requests.unfound > 0 ? s->requests.last_asked->next : s->requests.head;
  // With nothing left unfound, end equals head and the loop body never runs. Otherwise the walk
  // stops just after last_asked, which must be set whenever unfound is above zero.
  for (request_item* r = s->requests.head; r != end; r = r->next) {
    // A found item is passed over, so a name requested twice is matched by two received names in
    // turn. Further files of a folder already found get no match from it.
    if (r->found) continue;
    if (path_name_matches(name, r->path) || path_name_matches(name, r->target)) {
      r->found = 1;
      s->requests.unfound--;
      note_found(s, r);
      sinks_trace(s->sinks, "Received manifest file '%s' found in request\n", r->path);
      found = r;
      break;
    }
    const char* folder = is_folder_of(r->path, name) ? r->path
                         : is_folder_of(r->target, name) ? r->target
                                                         : NULL;
    // The folder's request stands for many files, so it is marked but not returned: its target and
    // mapped name are not those of this one file.
    if (folder) {
      r->found = 1;
      s->requests.unfound--;
      note_found(s, r);
      sinks_trace(s->sinks, "Received manifest folder '%s' found in request\n", folder);
      break;
    }
  }
  session_lists_unlock(s);
  return found;
}

static void replace_text(char** slot, const char* text) {
  // Copying before freeing keeps the old text when memory is short, and allows text to point into
  // the old string.
  char* copy = strdup(text);
  if (!copy) return;
  free(*slot);
  *slot = copy;
}

// Records name as the descriptor's target name and builds the full target path in path, which must
// hold SESSION_PATH_MAX + 1 bytes. With a request, neither the tally nor the count changes here,
// since a found request's target went into the tally when it was matched.
void session_map_manifest_name(session* s, file_descriptor* d, request_item* request,
                               const char* name, char* path, int keep_mapping) {
  if (!request && keep_mapping) {
    // Flat mode: only the names are kept, not an item of two paths per file
    // (a hundred MB for 50,000 files); they are all later names clash with.
    char target[SESSION_PATH_MAX + 1];
    target_naming naming = session_target_naming(s);
    session_target_name(&naming, d->path, target);
    session_lists_lock(s);
    int kept = name_tally_add(&s->requests.taken, target);
    // Both names are kept or neither: if the second cannot be added, the first is removed again,
    // so the tally does not hold half a mapping.
    if (kept && !name_tally_add(&s->requests.taken, name)) {
      name_tally_remove(&s->requests.taken, target);
      kept = 0;
    }
    // The item is counted even when its names could not be kept, because the count says how many
    // names came, not how many are remembered.
    s->requests.count++;
    session_lists_unlock(s);
    if (!kept)
      sinks_trace(s->sinks,
                  "Insufficient memory for the manifest file request verify for file '%s' mapped "
                  "to '%s'\n",
                  d->path, name);
  } else if (!request) {
    // Without flat mode no name is compared with those received before it.
    // The count still says that names came.
    session_lists_lock(s);
    s->requests.count++;
    session_lists_unlock(s);
  }
  replace_text(&d->target_name, name);
  if (!join_path(path, s->destination_dir, name))
    sinks_trace(s->sinks, "Target path of '%s' is too long\n", name);
}

// Splits name at its last "." into base and extension ("" when none).
static void split_extension(const char* name, char* base, char* extension, size_t size) {
  // Only the last dot splits: "a.tar.gz" gives "a.tar" and "gz". "notes." and "notes" both give an
  // empty extension, so callers look for the dot themselves to tell them apart.
  const char* dot = strrchr(name, '.');
  size_t length = dot ? (size_t)(dot - name) : strlen(name);
  if (length >= size) length = size - 1;
  memcpy(base, name, length);
  base[length] = '\0';
  snprintf(extension, size, "%s", dot ? dot + 1 : "");
}

// "base (n).extension", the base shortened when the whole would not fit: the
// number always survives, so every n gives another name (a cut number would
// give the same name for every n, and the search would never end).
static void numbered_name(char* out, size_t size, const char* base, int n, const char* extension,
                          int has_extension) {
  // The 16 extra bytes hold the space, parentheses, number, dot and terminator beside an extension
  // of full length.
  char suffix[SESSION_PATH_MAX + 16];
  snprintf(suffix, sizeof suffix, " (%d)%s%s", n, has_extension ? "." : "",
           has_extension ? extension : "");
  size_t suffix_length = strlen(suffix);
  size_t base_length = strlen(base);
  // With size 12, base "document" and suffix " (3).txt" of 8 characters, 12 - 1 - 8 leaves 3 for
  // the base, giving "doc (3).txt". If the suffix alone does not fit, the base is dropped and the
  // suffix is cut at its end, behind the number.
  if (suffix_length >= size) {
    base_length = 0;
  } else if (base_length + suffix_length >= size) {
    base_length = size - 1 - suffix_length;
  }
  memcpy(out, base, base_length);
  size_t left = size - base_length;
  memcpy(out + base_length, suffix, suffix_length < left ? suffix_length : left - 1);
  out[base_length + (suffix_length < left ? suffix_length : left - 1)] = '\0';
}

// Gives a received file a numbered name when its target exists with other content. It returns the
// number used and updates both target_path and the descriptor's target name. It returns 0 and
// leaves both as they were when the target can be used as it is or a numbered path would be too
// long.
int collision_versioned_name(session* s, file_descriptor* d, char* target_path) {
  char directory[SESSION_PATH_MAX + 1];
  snprintf(directory, sizeof directory, "%s", target_path);
  char* slash = strrchr(directory, '/');
  const char* file_name = slash ? target_path + (slash - directory) + 1 : target_path;
  if (slash)
    *slash = '\0';
  else
    directory[0] = '\0';
  char base[SESSION_PATH_MAX + 1], extension[SESSION_PATH_MAX + 1];
  split_extension(file_name, base, extension, sizeof base);
  // Keeps a trailing dot in place: "notes." becomes "notes (1).", while "notes" becomes "notes
  // (1)".
  int has_extension = strchr(file_name, '.') != NULL;

  xvq_stat status;
  // Any failure to look at the target, not just a missing file, counts as a free name, and so it
  // does for the candidates below.
  if (session_received_lstat(s, target_path, &status) != 0) return 0;
  char candidate[SESSION_PATH_MAX + 1];
  snprintf(candidate, sizeof candidate, "%s", target_path);
  int n = 0;
  for (;;) {
    if (session_received_lstat(s, candidate, &status) != 0) break;
    // A regular file with the same size and modification time is taken for this same file, so
    // receiving it again lands on the earlier copy and adds no further one. If "a.txt" and "a
    // (1).txt" differ and "a (2).txt" is absent, the search ends with n = 2.
    if (file_mode_type(status.mode) == FILE_MODE_REGULAR && status.size == d->size &&
        status.modification_time == d->modification_time)
      break;
    ++n;
    char name[SESSION_PATH_MAX + 1];
    numbered_name(name, sizeof name, base, n, extension, has_extension);
    if (!join_path(candidate, directory, name)) return 0;
  }
  if (n == 0) return 0;
  char name[SESSION_PATH_MAX + 1];
  numbered_name(name, sizeof name, base, n, extension, has_extension);
  char path[SESSION_PATH_MAX + 1];
  if (!join_path(path, directory, name)) return 0;
  replace_text(&d->target_name, name);
  // The whole buffer is copied, not just the text, so target_path must have room for
  // SESSION_PATH_MAX + 1 bytes.
  memcpy(target_path, path, sizeof path);
  return n;
}

// Whether another found item's target, or any mapped name but the
// request's own, is the candidate (ignoring case).
static int name_taken(session* s, const request_item* request, const char* candidate) {
  // A request's own target and mapped name are in the tally too and must not clash with
  // themselves. Two found requests with target "a.txt" give a tally of 2 against 1 of its own, so
  // the name is taken; a single one gives 1 against 1 and is free. Without a request, one entry is
  // enough.
  int own = 0;
  if (request && request->found && strcasecmp(request->target, candidate) == 0) own++;
  if (request && request->mapped_name && strcasecmp(request->mapped_name, candidate) == 0) own++;
  return name_tally_count(&s->requests.taken, candidate) > own;
}

// Reduces name to its last path part and, if that is taken, numbers it until it is free. The
// result is written back to name even when no number was needed, so the folder part is gone either
// way. Returns the number, or 0 for none.
int collision_unique_name(session* s, request_item* request, char* name) {
  const char* slash = strrchr(name, '/');
  char last[SESSION_PATH_MAX + 1];
  snprintf(last, sizeof last, "%s", slash ? slash + 1 : name);
  char base[SESSION_PATH_MAX + 1], extension[SESSION_PATH_MAX + 1];
  split_extension(last, base, extension, sizeof base);
  int has_extension = strchr(last, '.') != NULL;
  char candidate[SESSION_PATH_MAX + 1];
  snprintf(candidate, sizeof candidate, "%s", last);
  int n = 0;
  session_lists_lock(s);
  // The lock is held from this test until the new name is in the tally, so no other holder of the
  // lock can be given the same name for a request in between.
  if (name_taken(s, request, candidate)) {
    // Every number up to the last one a copy of this name was given was
    // taken when it was given, and stays taken: the k-th copy of a name
    // tries about one name, not k. Each clash is with another item, so n
    // never passes the number of items.
    n = name_tally_last_copy(&s->requests.taken, last);
    // If the last copy of "a.txt" was given number 2, the first name tried here is "a (3).txt".
    do {
      sinks_trace(s->sinks, "Flat name '%s' is given already\n", candidate);
      ++n;
      numbered_name(candidate, sizeof candidate, base, n, extension, has_extension);
    } while (name_taken(s, request, candidate));
    // The number is noted under the original name, not the numbered one, because the next clash
    // looks it up by the original.
    name_tally_note_copy(&s->requests.taken, last, n);
  }
  if (n > 0 && request) {
    // The old mapped name leaves the tally before the new one enters, or it would stay taken with
    // no item using it. Without a request nothing is added here; session_map_manifest_name notes
    // the name when asked to keep the mapping.
    if (request->mapped_name) name_tally_remove(&s->requests.taken, request->mapped_name);
    replace_text(&request->mapped_name, candidate);
    if (request->mapped_name) name_tally_add(&s->requests.taken, request->mapped_name);
  }
  session_lists_unlock(s);
  snprintf(name, SESSION_PATH_MAX + 1, "%s", candidate);
  return n;
}

// Puts the marker in front of the file name and not the path, so the side file is in the same
// directory: "/d/a.txt" with marker ".x." gives "/d/.x.a.txt". The path must leave room for the
// marker, as snprintf cuts what does not fit.
void side_file_path(const char* path, const char* marker, char* out) {
  const char* slash = strrchr(path, '/');
  if (!slash) {
    snprintf(out, SESSION_PATH_MAX + 1, "%s%s", marker, path);
    return;
  }
  snprintf(out, SESSION_PATH_MAX + 1, "%.*s%s%s", (int)(slash - path + 1), path, marker, slash + 1);
}

void side_file_remove(session* s, const char* path, const char* marker) {
  char side[SESSION_PATH_MAX + 1];
  side_file_path(path, marker, side);
  // The result is ignored, so the caller does not learn whether a side file was there.
  session_received_unlink(s, side);
}

// ---- Taking items by sequence ----

static file_item* take_item(session* s, session_item_list* list, uint32_t sequence) {
  // Finds the first item with this sequence by walking the list, and unlinks it under the same
  // lock, so two threads cannot both take it. The caller then owns the item; NULL means the list
  // has none.
  session_lists_lock(s);
  file_item* previous = NULL;
  file_item* item = list->head;
  for (; item; previous = item, item = item->next)
    if (item->sequence == sequence) break;
  if (item) {
    if (previous)
      previous->next = item->next;
    else
      list->head = item->next;
    // When the last item is taken, the tail moves back to the one before it, or to NULL if it was
    // the only one.
    if (list->tail == item) list->tail = previous;
    list->count--;
    item->next = NULL;
  }
  session_lists_unlock(s);
  return item;
}

file_item* session_take_verify_item(session* s, uint32_t sequence) {
  return take_item(s, &s->verify, sequence);
}

file_item* session_take_completion_item(session* s, uint32_t sequence) {
  return take_item(s, &s->completion, sequence);
}

// ---- Queuing ----

static const char* server_name(session* s) {
  // An empty string stands in for a missing name because the result goes straight into "%s"
  // formats.
  return s->current_server_name ? s->current_server_name : "";
}

// Stats lock held: takes amount of what an item counted out of a counter,
// never more than the item counted or the counter holds.
static void take_back(int64_t* counter, uint64_t* counted, uint64_t amount) {
  // The limits make a repeated or too large request harmless to the totals: with counter 500,
  // counted 300 and amount 400, only 300 is taken, leaving counter 200 and counted 0.
  if (amount > *counted) amount = *counted;
  *counted -= amount;
  // The amount is unsigned and the counter signed, so it is capped before the cast; a larger value
  // would otherwise turn negative and raise the counter.
  int64_t taken = amount > (uint64_t)INT64_MAX ? INT64_MAX : (int64_t)amount;
  *counter = *counter > taken ? *counter - taken : 0;
}

// Stats lock held: all an item counted, taken back once.
static void take_back_all(int64_t* counter, uint64_t* counted) {
  // This leaves the item's own count at zero, which is why a second call for the same item takes
  // nothing more.
  take_back(counter, counted, *counted);
}

void session_uncount_skipped(session* s, file_item* item, uint64_t amount) {
  session_stats_lock(s);
  take_back(&s->stats.file_bytes_skipped, &item->bytes_skipped, amount);
  session_stats_unlock(s);
}

// Takes the bytes an item moved in a failed attempt out of the statistics.
static void uncount_attempt(session* s, file_item* item, int skipped_too) {
  // The stats lock is taken inside the lists lock that both callers hold. A retried send also
  // gives back its skipped bytes, while an item returned to the verify list keeps them.
  session_stats_lock(s);
  take_back_all(&s->stats.target_file_bytes, &item->bytes_done);
  if (skipped_too) take_back_all(&s->stats.file_bytes_skipped, &item->bytes_skipped);
  session_stats_unlock(s);
}

// retries_used of an item given up for this attempt.
enum { RETRIES_GIVEN_UP = 0x40000000u, RETRIES_UNREADABLE = 0x40000001u };

// Counts a retry: 1 while the retry count is not reached, else 0.
static int retry_left(session* s, file_item* item) { return item->retries_used++ < (uint32_t)s->retries; }

// Only leaves a mark. The item is failed when session_queue_send is next called to retry it.
void session_give_up_file(session*, file_item* item) { item->retries_used = RETRIES_GIVEN_UP; }

void session_give_up_unreadable(session*, file_item* item) { item->retries_used = RETRIES_UNREADABLE; }

// Shortages of descriptors, memory or buffers and interrupted calls may pass, so they give 0 and a
// retry makes sense. Any other error, and also 0, counts as lasting.
int session_read_error_lasts(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case ENOBUFS:
    case EAGAIN:
    case EINTR:
      return 0;
    default:
      return 1;
  }
}

static void fail_item(session* s, file_item* item) {
  item->disposition = FILE_FAILED;
  // The flag must be set before the call: without it session_complete_file would put the item on
  // the completion list instead of counting it.
  item->flags |= FILE_ITEM_COMPLETED;
  session_complete_file(s, item);
}

// Returns 1 when the item is queued. On 0 the item has been completed instead and is already on
// the restart list, so the caller must not queue or free it. The item must be on no list when it
// is passed in.
int session_queue_send(session* s, file_item* item, int kind) {
  const file_descriptor* d = item->descriptor;
  session_lists_lock(s);
  if (kind == FILE_QUEUE_RETRY) {
    // Both give-up marks are tested before retry_left, which adds one to the same field and would
    // turn the first mark into the second. This one comes first because it also passes the "at
    // least" test that follows.
    if (item->retries_used == RETRIES_UNREADABLE) {
      sinks_trace(s->sinks, "File '%s' cannot be read: it is not sent again\n", d->path);
      item->disposition = FILE_UNREADABLE;
      item->flags |= FILE_ITEM_COMPLETED;
      session_complete_file(s, item);
      session_lists_unlock(s);
      return 0;
    }
    if (item->retries_used >= RETRIES_GIVEN_UP) {
      sinks_trace(s->sinks, "File '%s' is not sent again in this attempt\n", d->path);
      fail_item(s, item);
      session_lists_unlock(s);
      return 0;
    }
    // With retries set to 2, the field goes through 0 and 1 with a retry allowed and is refused at
    // 2, so a file is sent three times at most.
    if (!retry_left(s, item)) {
      SINKS_MESSAGE(s->sinks, FILE_LIST_MSG_RETRIES_EXHAUSTED, 0, "name='%s' host='%s'", d->path,
                    server_name(s));
      fail_item(s, item);
      session_lists_unlock(s);
      return 0;
    }
    sinks_trace(s->sinks, "Requeuing file '%s' for transmission to '%s'\n", d->path, server_name(s));
    // The bytes of the failed attempt leave the statistics before the file goes out again;
    // otherwise they would be counted twice.
    uncount_attempt(s, item, 1);
  } else if (d->target_name) {
    sinks_trace(s->sinks, "Enqueuing file '%s' for transmission to '%s' as '%s'\n", d->path,
                server_name(s), d->target_name);
  } else {
    sinks_trace(s->sinks, "Enqueuing file '%s' for transmission to '%s'\n", d->path, server_name(s));
  }
  item_list_append(&s->send, item);
  session_lists_unlock(s);
  return 1;
}

// ---- Responses of a download ----

// Takes the saved entry of that sequence (one of the earlier attempt's,
// indexed as they came: walking the list for each answered item would cost
// the square of the files a download finds already there) off the restart
// list, or NULL.
static file_item* take_saved(session* s, uint32_t sequence) {
  // The index lookup gets the list's head and tail as well, because the entry has to leave the
  // list and not just the index.
  if (s->restart_index.built)
    return sequence_index_take(&s->restart_index, &s->restart_head, &s->restart_tail, sequence);
  // Entries of this attempt were never saved; without memory for the index,
  // the walk.
  if (!s->restart_unindexed) return NULL;
  // Walking with a pointer to the link lets the first entry be unlinked like any other; previous
  // is needed only to repair the tail.
  file_item** at = &s->restart_head;
  file_item* previous = NULL;
  for (; *at; previous = *at, at = &(*at)->next) {
    if ((*at)->sequence != sequence) continue;
    file_item* found = *at;
    *at = found->next;
    if (s->restart_tail == found) s->restart_tail = previous;
    found->next = NULL;
    return found;
  }
  return NULL;
}

// Answers one received descriptor in the manifest of the active manifest
// stream and counts its resume offset; on a download an item found done in
// the previous attempt is counted as transferred.
static void send_file_response(session* s, file_item* item) {
  // Runs with the data and lists locks held by session_dispose_file. An index outside the two
  // streams is treated as a stopped manifest and fails the session.
  int index = s->active_manifest_stream;
  session_stream* stream = index >= 0 && index < 2 ? &s->streams[index] : NULL;
  int rc = stream
               ? manifest_encode_response(stream->manifest, item, stream_element_provider, stream)
               : MANIFEST_ERROR_STOPPED;
  if (rc != 0) session_fail(s, stream_manifest_exit_code(rc));
  session_stats_lock(s);
  s->stats.file_bytes_skipped += (int64_t)item->checkpoint_offset;
  session_stats_unlock(s);
  // The item keeps its own record of what it added to the total, so a later take-back can remove
  // exactly that amount.
  item->bytes_skipped += (uint64_t)item->checkpoint_offset;
  if (s->direction != SESSION_RECEIVE) return;
  const char* path = item->descriptor->path;
  session_lists_lock(s);
  file_item* saved = take_saved(s, item->sequence);
  if (saved && saved->disposition == FILE_DONE) {
    sinks_trace(s->sinks, "File '%s', sequence %d was downloaded in previous attempt\n", path,
                (int)item->sequence);
    sinks_trace(s->sinks, "Found File '%s', sequence %d was downloaded in previous attempt\n", path,
                (int)item->sequence);
    // This count is what later makes count_skipped book the file as transferred and not as
    // skipped.
    item->previous_attempts++;
  } else if (!saved) {
    sinks_trace(s->sinks, "Did not find file '%s', sequence %d on the completed list\n", path,
                (int)item->sequence);
  }
  // The saved entry has left the restart list and is dropped here, because the new item takes its
  // place there when it completes. Keeping both would list the file twice.
  file_item_free(saved);
  session_lists_unlock(s);
}

// ---- Disposition ----

static void dispose_received(session* s, file_item* item) {
  // On entry the disposition is a decision about the file; for a finished item it is replaced by a
  // result. Responses are encoded while the decision is still in place, so the order of these
  // steps matters.
  switch (item->disposition) {
    case FILE_UNDECIDED:
    case FILE_TRANSFER:
      // A directory that has already been created has nothing left to transfer, so it is answered
      // and completed at once and does not wait on the verify list.
      if (item->overlay_state == FILE_OVERLAY_DIR_CREATED) {
        item->flags |= FILE_ITEM_COMPLETED;
        send_file_response(s, item);
        item->disposition = FILE_DONE;
        session_complete_file(s, item);
        return;
      }
      [[fallthrough]];
    case FILE_ATTRIBUTES:
      sinks_trace(s->sinks, "Placing file '%s' at the end of the download list\n",
                  item->descriptor->path);
      item_list_append(&s->verify, item);
      send_file_response(s, item);
      return;
    case FILE_SKIP:
    case FILE_SKIP_COUNTED:
      send_file_response(s, item);
      item->disposition = FILE_SKIPPED;
      break;
    case FILE_DELETE:
      // A deletion gets its result without a response in the manifest.
      item->disposition = FILE_DELETED;
      break;
    case FILE_ERROR:
      send_file_response(s, item);
      item->disposition = FILE_SKIPPED_ERROR;
      break;
    case FILE_REFUSED:
      // Answered as any error before the transfer; kept as refused.
      item->disposition = FILE_ERROR;
      send_file_response(s, item);
      item->disposition = FILE_REFUSED;
      break;
    case FILE_DISPOSITION_6:
      item->disposition = FILE_DISPOSITION_15;
      break;
    default:
      return;
  }
  item->flags |= FILE_ITEM_COMPLETED;
  // Only items that are finished reach this point; those placed on the verify list have returned
  // above. The item may be freed by this call.
  session_complete_file(s, item);
}

// Takes the item over: it ends on the verify list for a transfer or a retry, or is completed on
// the spot. The caller must not use it afterwards, since completion may free it.
void session_dispose_file(session* s, file_item* item, int kind) {
  const char* path = item->descriptor->path;
  // A receiving session answers in the manifest, whose output buffers are
  // had under the data lock: take it first, in the one lock order.
  int receiving = s->direction == SESSION_RECEIVE;
  if (receiving) session_data_lock(s);
  session_lists_lock(s);
  if (kind == FILE_QUEUE_RETRY) {
    if (retry_left(s, item)) {
      sinks_trace(s->sinks, "Placing file '%s' at the end of the %s list\n", path,
                  s->direction == SESSION_RECEIVE ? "download" : "upload");
      item_list_append(&s->verify, item);
      // The retried item keeps its skipped bytes; only those moved in the failed attempt are taken
      // back.
      uncount_attempt(s, item, 0);
    } else {
      // The completion processing counts the unrecovered error, once.
      sinks_trace(s->sinks, "Retry count exhausted for transmission of file '%s'\n", path);
      fail_item(s, item);
    }
  } else if (s->direction == SESSION_SEND) {
    sinks_trace(s->sinks, "Placing file '%s' at the end of the upload list\n", path);
    // Counted only on the first placing, not in the retry branch, so a file tried several times
    // still adds one to the files to transfer.
    session_stats_lock(s);
    if (file_item_is_dir(item))
      s->stats.dirs_to_transfer++;
    else
      s->stats.files_to_transfer++;
    session_stats_unlock(s);
    item_list_append(&s->verify, item);
  } else {
    dispose_received(s, item);
  }
  session_lists_unlock(s);
  if (receiving) session_data_unlock(s);
}

// ---- Completion ----

static void count_skipped(session* s, file_item* item) {
  // The stats lock is held by count_result. A file that an earlier attempt finished is counted as
  // transferred even though this attempt skipped it, so a resumed transfer reports it as done.
  const file_descriptor* d = item->descriptor;
  if (file_item_is_dir(item)) {
    s->stats.dirs_skipped++;
  } else if (item->previous_attempts < 1) {
    s->stats.files_skipped++;
    item->bytes_skipped += (uint64_t)d->size;
  } else {
    // The disposition changes before the item reaches the restart list, so the entry kept there
    // says done. The bytes go into the item alone, not into the transferred total, as none moved
    // in this attempt.
    item->disposition = FILE_DONE;
    s->stats.files_transferred++;
    item->bytes_done = (uint64_t)d->size;
  }
  if (!file_item_is_dir(item)) s->stats.file_bytes_skipped += (int64_t)d->size;
}

static void count_failed(session* s, file_item* item) {
  const file_descriptor* d = item->descriptor;
  xvq_stat status;
  // errno is cleared before the call and saved right after it, because the tracing below could
  // change it.
  errno = 0;
  int rc = s->io.xvq_fstat(s->io.context, d->path, &status);
  int error = errno;
  // Only a sender counts an absent file as missing. On a receiver the same error falls through to
  // the failed count.
  if (rc != 0 && error == ENOENT && s->direction == SESSION_SEND) {
    s->stats.files_missing++;
    sinks_trace(s->sinks,
                "Postfileprocessing: FILE_ERROR incrementing missing file count for '%s', sequence "
                "%d\n",
                d->path, (int)item->sequence);
  } else {
    // A permission error is counted in addition to the failure, not in its place. The item's flag
    // matters only when the file can be looked at now; if that fails, its error alone decides.
    if ((rc != 0 && error == EACCES) || (rc == 0 && (item->flags & FILE_ITEM_PERMISSION_ERROR))) {
      s->stats.permission_errors++;
      sinks_trace(s->sinks,
                  "Postfileprocessing: FILE_ERROR incrementing permission error file count for "
                  "'%s', sequence %d\n",
                  d->path, (int)item->sequence);
    }
    if (file_item_is_dir(item))
      s->stats.dirs_failed++;
    else
      s->stats.files_failed++;
    sinks_trace(s->sinks,
                "Postfileprocessing: FILE_ERROR incrementing failed file count for '%s', sequence "
                "%d\n",
                d->path, (int)item->sequence);
  }
  // A failed file must not leave partly moved bytes in the total, so what it added is taken back.
  take_back_all(&s->stats.target_file_bytes, &item->bytes_done);
  s->stats.unrecovered_errors++;
  sinks_trace(s->sinks, "Unrecovered error: current count %d\n", s->stats.unrecovered_errors);
}

// Adds the item's final disposition to the statistics, once per completion. A disposition without
// a case changes no counter.
static void count_result(session* s, file_item* item) {
  const file_descriptor* d = item->descriptor;
  session_stats_lock(s);
  switch (item->disposition) {
    case FILE_DONE:
      if (file_item_is_dir(item))
        s->stats.dirs_transferred++;
      else
        s->stats.files_transferred++;
      break;
    case FILE_SKIPPED:
    case FILE_SKIPPED_16:
      count_skipped(s, item);
      break;
    case FILE_DELETED:
      if (file_item_is_dir(item)) {
        s->stats.dirs_deleted++;
      } else {
        s->stats.files_deleted++;
        s->stats.bytes_deleted += (int64_t)d->size;
      }
      break;
    case FILE_FAILED:
    case FILE_SKIPPED_ERROR:
      count_failed(s, item);
      break;
    case FILE_REFUSED:
      // Nothing to look at here: nothing was written.
      if (file_item_is_dir(item))
        s->stats.dirs_failed++;
      else
        s->stats.files_failed++;
      // A refused name is counted among the failures as well, so names_refused is a part of the
      // failed counts and must not be added to them.
      s->stats.names_refused++;
      take_back_all(&s->stats.target_file_bytes, &item->bytes_done);
      s->stats.unrecovered_errors++;
      break;
    case FILE_UNREADABLE:
      // The permission flag set earlier decides here, without another look at the file. The file
      // then counts as both failed and unreadable.
      if (item->flags & FILE_ITEM_PERMISSION_ERROR) s->stats.permission_errors++;
      s->stats.files_failed++;
      s->stats.files_unreadable++;
      take_back_all(&s->stats.target_file_bytes, &item->bytes_done);
      s->stats.unrecovered_errors++;
      break;
    default:
      break;
  }
  session_stats_unlock(s);
}

// Works in two stages chosen by the completed flag: without it the item is parked on the
// completion list, with it the item is counted and moved to the restart list. In the second case
// the item may be freed, so callers must not touch it after the call.
void session_complete_file(session* s, file_item* item) {
  const char* path = item->descriptor->path;
  session_lists_lock(s);
  if (!(item->flags & FILE_ITEM_COMPLETED)) {
    sinks_trace(s->sinks, "Enqueuing file '%s', sequence %d on the file completion list\n", path,
                (int)item->sequence);
    item_list_append(&s->completion, item);
    session_lists_unlock(s);
    return;
  }
  sinks_trace(s->sinks, "Doing the file completion processing for file '%s', sequence %d\n", path,
              (int)item->sequence);
  // Counting comes first because restart_list_add may free the item, and because count_skipped can
  // still change the disposition that the kept copy takes over.
  count_result(s, item);
  restart_list_add(s, item);
  // The check for the end of the transfer runs only when no item waits on the list that matters
  // for the direction: completion for a sender, send for a receiver.
  int idle = s->direction == SESSION_SEND ? s->completion.count == 0 : s->send.count == 0;
  if (idle) session_check_completion(s);
  session_lists_unlock(s);
}

// The results that need no further work. Items with any other disposition are kept in full on the
// restart list.
static int completed_disposition(int disposition) {
  return disposition == FILE_DONE || disposition == FILE_SKIPPED ||
         disposition == FILE_DELETED || disposition == FILE_SKIPPED_16;
}

// The fields a later attempt needs of a finished item, or NULL when memory is short.
static file_item* compact_copy(const file_item* item) {
  // Whatever is not copied here, such as the target name, the flags and the retries used, is lost
  // to the later attempt.
  const file_descriptor* d = item->descriptor;
  file_item* copy = file_item_new(d->path, item->sequence, NULL);
  if (!copy) return NULL;
  copy->disposition = item->disposition;
  copy->checkpoint_offset = item->checkpoint_offset;
  copy->bytes_done = item->bytes_done;
  copy->bytes_skipped = item->bytes_skipped;
  copy->previous_attempts = item->previous_attempts;
  copy->descriptor->size = d->size;
  copy->descriptor->mode = d->mode;
  copy->descriptor->modification_time = d->modification_time;
  return copy;
}

// Takes ownership of the item. A completed one is replaced by its smaller copy and freed, so
// pointers to it or its descriptor, the path included, are invalid afterwards.
void restart_list_add(session* s, file_item* item) {
  if (completed_disposition(item->disposition)) {
    file_item* copy = compact_copy(item);
    if (copy) {  // without memory the full item stays
      file_item_free(item);
      item = copy;
    }
  }
  session_lists_lock(s);
  restart_append(s, item);
  session_lists_unlock(s);
}

// ---- File status list ----

static void file_status_list_free(session* s) {
  // Frees the entries with their paths and resets head, tail and count, so the list can be filled
  // again straight away.
  file_status_entry* entry = s->status_head;
  while (entry) {
    file_status_entry* next = entry->next;
    free(entry->path);
    free(entry);
    entry = next;
  }
  s->status_head = s->status_tail = NULL;
  s->status_count = 0;
}

// Gives 0, not a printable letter, for a type other than link, regular file or directory.
static char file_type_letter(uint32_t mode) {
  switch (file_mode_type(mode)) {
    case FILE_MODE_LINK:
      return 'L';
    case FILE_MODE_REGULAR:
      return 'F';
    case FILE_MODE_DIR:
      return 'D';
    default:
      return 0;
  }
}

// An item for which memory runs out is left out without a trace, so the list can be shorter than
// the lists it was built from.
static void status_append(session* s, const file_item* item) {
  const file_descriptor* d = item->descriptor;
  file_status_entry* entry = (file_status_entry*)calloc(1, sizeof *entry);
  if (!entry) return;
  char path[PATH_NORMALIZE_MAX];
  path_normalize_ex(d->path ? d->path : "", path, 1, 1);
  for (char* c = path; *c; ++c)
    if (*c == '\\') *c = '/';
  entry->path = strdup(path);
  if (!entry->path) {
    free(entry);
    return;
  }
  entry->disposition = item->disposition;
  entry->checkpoint_offset = item->checkpoint_offset;
  entry->bytes_done = item->bytes_done;
  entry->bytes_skipped = item->bytes_skipped;
  // The entry's size is unsigned; a negative size would become a huge number, so it is shown as 0.
  entry->size = d->size > 0 ? (uint64_t)d->size : 0;
  entry->type = file_type_letter(d->mode);
  entry->modification_time = d->modification_time;
  if (s->status_tail)
    s->status_tail->next = entry;
  else
    s->status_head = entry;
  s->status_tail = entry;
  s->status_count++;
}

// Builds a snapshot that the session owns: the entries stay valid until the next call or
// session_file_lists_free, and the caller must not free them. NULL means no session or no entries.
file_status_entry* session_get_file_status_list(session* s) {
  if (!s) return NULL;
  session_lists_lock(s);
  file_status_list_free(s);
  sinks_trace(s->sinks, "Verify list count: %d, Send list count: %d, Completion list count: %d\n",
              s->verify.count, s->send.count, s->completion.count);
  // Entries come in this order: verify, send, completion, restart. An item that a thread has taken
  // off its list and is working on does not appear.
  const file_item* heads[] = {s->verify.head, s->send.head, s->completion.head, s->restart_head};
  for (const file_item* head : heads)
    for (const file_item* item = head; item; item = item->next) status_append(s, item);
  file_status_entry* head = s->status_head;
  session_lists_unlock(s);
  return head;
}

void session_file_lists_free(session* s) {
  session_lists_lock(s);
  file_status_list_free(s);
  // Once the restart list has been handed out, its items belong to the receiver, so only the
  // pointers are dropped here. Freeing them would leave the receiver with dangling entries.
  if (!s->restart_handed_out) file_item_list_free(s->restart_head);
  s->restart_head = s->restart_tail = NULL;
  // The index is released together with the list it was built over, because a later lookup would
  // otherwise find entries that are gone.
  sequence_index_free(&s->restart_index);
  s->restart_unindexed = 0;
  session_item_list* lists[] = {&s->verify, &s->send, &s->completion};
  for (session_item_list* list : lists) {
    file_item_list_free(list->head);
    list->head = list->tail = NULL;
    list->count = 0;
  }
  session_lists_unlock(s);
}
