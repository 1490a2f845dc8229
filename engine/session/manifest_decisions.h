#pragma once
// What the manifest decoder calls for each file. On a download every
// descriptor of the source becomes a target path inside the destination
// folder, is compared with what exists here, given a disposition, checked for
// a resumable partial download and answered. On an upload every response of
// the target is checked (with its end block test) and the file is queued,
// skipped or completed. Both run on the data element processing thread with
// the data lock held.

#include "engine/session/session.h"
#include "engine/wire/file_item.h"
#include "engine/wire/manifest_element.h"

enum {
  DECISION_MSG_STAT_FAILED = 41118,        // "file='%s' err='%s'"
  DECISION_MSG_BAD_VERSION = 41144,        // "ver='%d' server='%s'"
  DECISION_MSG_BAD_CODE = 41145,           // "server='%s' code='%d' seq='%d'"
  DECISION_MSG_UNSAFE_NAME = 41148,        // "name='%s' server='%s'"
  DECISION_MSG_TOTAL_TOO_LARGE = 41150,    // "name='%s' server='%s'"
  DECISION_MSG_HIDDEN_NAME = 41152,        // "name='%s' server='%s' part='%s'"
  DECISION_MSG_NOT_WAITING = 30084,        // "host='%s' resp='%s: %d'"
  DECISION_MSG_DIGEST_ID = 30275,          // "host='%s' mdid='%d'"
  DECISION_MSG_DIGEST_FAILED = 30276,      // "file='%s' err='%s'"
  DECISION_MSG_DIGEST_TOO_LONG = 30277,    // "file='%s' mdlen='%d' mxlen='%d'"
  DECISION_MSG_DIGEST_DIFFERS = 30278,     // "file='%s'"
  DECISION_MSG_END_BLOCK_MEMORY = 30279,   // "file='%s'"
};

enum {
  END_BLOCK_MAX = 1000000,        // bytes tested before a resume offset
  CHECKPOINT_MIN_SIZE = 1000000,  // files up to this size never resume
  END_BLOCK_SHA1 = 1,
  END_BLOCK_DIGEST_MAX = 32,  // bytes of an end block's digest (file_end_block)
};

// Property: non-zero cuts the first directory off every received name.
#define DECISION_STRIP_BASE_DIRS "com.brevanto.interactivetransfer.engine.strip.base.dirs"

// Descriptor callback of a download (context: the session): owns item;
// non-zero to go on.
int manifest_descriptor_callback(void* session, file_item* item);
// Response callback of an upload (context: the session): non-zero to go on.
int manifest_response_callback(void* session, const manifest_response* response, int has_end_block,
                               int length);

// 1 when a received name names something inside the destination folder: not
// empty, no "." or ".." component (a folder's trailing "/." is cut before),
// no control character, and no NUL inside it as received.
int received_name_confined(const file_item* item, const char* name);
// The first hidden part of `name` (one that begins with "." and is neither
// "." nor ".."): the length of `name` up to its end, 0 when there is none.
size_t received_name_hidden(const char* name);
