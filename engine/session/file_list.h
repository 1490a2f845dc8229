#pragma once
// The session's file lists: items announced and waiting (verify list),
// queued for the file stream (send list), waiting for the target's completion
// notice (completion list) and finished (restart list); received names
// matched against the request and made unique on collisions; requeuing with
// the retry count; completion processing that counts every result once; and
// the file status list handed to the transfer library.
//
// Every list operation holds the lists lock; counters change under the stats
// lock, taken inside it.

#include <stdint.h>

#include "engine/session/request_list.h"
#include "engine/session/session.h"
#include "engine/wire/file_item.h"

struct session_item_list;

// Kinds of session_queue_send, session_requeue_send and session_dispose_file.
enum {
  FILE_QUEUE_NEW = 1,
  FILE_QUEUE_RETRY = 2,  // after a failure: counts against the retry count
};

enum {
  FILE_LIST_MSG_RETRIES_EXHAUSTED = 30034,  // "name='%s' host='%s'"
};

// Markers of the side files beside a destination file.
#define FILE_CHECKPOINT_MARKER "#chkpt_file#"
#define FILE_WORK_MARKER "#work_file#"

typedef struct file_status_entry {
  struct file_status_entry* next;
  unsigned char disposition;
  double checkpoint_offset;
  uint64_t bytes_done;
  uint64_t bytes_skipped;
  uint64_t size;
  char* path;  // "/" for every backslash
  char type;   // 'L' symbolic link, 'F' regular file, 'D' directory, 0 other
  int64_t modification_time;
} file_status_entry;

// ---- Lists (the caller holds the lists lock) ----

void item_list_append(struct session_item_list* list, file_item* item);
// The head, or NULL when the list is empty.
file_item* item_list_pop(struct session_item_list* list);

// ---- Names ----

// 1 when received names requested: equal ignoring case, or position by
// position equal (case-sensitive) or "_" where requested has one of
// ' ', '"', '*', ':', '<', '>', '?', '|'.
int path_name_matches(const char* received, const char* requested);
// The request item the received name stands for (marked found), or NULL; a
// name below a requested folder marks the folder found and gives NULL.
request_item* session_find_request_item(session* session, const char* received);
// Sets the descriptor's target name to name and path (SESSION_PATH_MAX + 1
// bytes) to destination "/" name; a received name with no request item gets
// one, mapped to name, when keep_mapping is set (flat mode, whose names are
// made unique among them); without, it is only counted.
void session_map_manifest_name(session* session, file_descriptor* descriptor, request_item* request,
                               const char* name, char* path, int keep_mapping);
// "name (n).ext" for the first n from 1 whose path is free or holds a regular
// file of the descriptor's size and modification time; path and the target
// name change only when n > 0. The number used.
int collision_versioned_name(session* session, file_descriptor* descriptor, char* target_path);
// The last component of name made unique, ignoring case, among the target
// (and, in flat mode, mapped) names of the other found request items; the
// request's mapped name becomes it when it changed. A name given already
// becomes "name (n).ext" with the first free n after the last number a copy
// of that name was given. The number used.
int collision_unique_name(session* session, request_item* request, char* name);

// The path with marker in front of its last component, at most
// SESSION_PATH_MAX characters (out: SESSION_PATH_MAX + 1 bytes).
void side_file_path(const char* path, const char* marker, char* out);
// Removes the side file of a received path named by marker, at its place
// beneath the destination.
void side_file_remove(session* session, const char* path, const char* marker);

// ---- Taking items by sequence ----

// The first item of that sequence, unlinked from the verify or the
// completion list, or NULL.
file_item* session_take_verify_item(session* session, uint32_t sequence);
file_item* session_take_completion_item(session* session, uint32_t sequence);

// ---- Queuing and completion ----

// Puts the item on the send list, the file stream's queue (a retry counts;
// the retry count reached fails it with 30034): 1 when queued, else 0. The
// stream is woken by session_requeue_send (send_stream.h).
int session_queue_send(session* session, file_item* item, int kind);
// For the rest of this attempt the item is not sent again: its next retry
// fails it at once, without 30034 (its cause was reported). A later attempt
// sends it again.
void session_give_up_file(session* session, file_item* item);
// The item's source here could not be read for a lasting cause: it is not sent
// again, in this attempt or a later one, and counts as failed and unreadable
// (FILE_UNREADABLE on the restart list).
void session_give_up_unreadable(session* session, file_item* item);
// 1 when an error opening or reading a file of this side will be met again
// (permissions, a file gone, an I/O error); 0 for a lack of descriptors or
// memory, or an interruption, which another try may not meet.
int session_read_error_lasts(int error);
// Puts a new or retried item on the verify list, or decides and completes it
// at once on a receiving session.
void session_dispose_file(session* session, file_item* item, int kind);
// Completion processing: an item not yet completed waits on the completion
// list; a completed one is counted by its disposition and moves to the
// restart list.
void session_complete_file(session* session, file_item* item);
// Appends to the restart list: items of a completed disposition as compact copies.
void restart_list_add(session* session, file_item* item);
// Takes up to amount of the item's skipped bytes back out of "fbdatskp" (a
// resume below the offset offered), never more than either holds.
void session_uncount_skipped(session* session, file_item* item, uint64_t amount);

// Fresh list of every item's status (verify, send, completion, then restart
// list), owned by the session until the next call or session_terminate.
file_status_entry* session_get_file_status_list(session* session);

// Frees the restart list (unless handed out) and the file status list.
void session_file_lists_free(session* session);
