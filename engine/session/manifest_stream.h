#pragma once
// The manifest stream of an upload: stream 0's work thread announces the
// manifest, turns the session's file list (or, on a restarted transfer, the
// items saved from the previous attempt) into file items, describes each in
// the compressed manifest and ends it with a terminator. The target's
// responses are handled by the receive side; the files it wants go to the
// send stream.

#include "engine/runtime/fs.h"
#include "engine/session/session.h"
#include "engine/wire/file_item.h"

struct session_stream;

enum {
  MANIFEST_STREAM_MSG_MISSING_FILE = 41028,  // "filename='%s'"
  MANIFEST_STREAM_MSG_BAD_DUMMY_SIZE = 30268,  // "file='%s'"
};

// Environment: seconds to pause after each generated entry.
#define MANIFEST_GENERATE_WAIT_ENV "KAVL_FILE_GENERATE_WAIT"

// Starts stream 0's work thread as the session's manifest stream: 1, or 0
// when it cannot be started. Takes the data lock: not to be called with the
// control lock held unless the data lock is held already.
int manifest_stream_start(session* session);
// Thread body of stream 0 on an upload.
int manifest_stream_work_thread(void* stream);

// Creates the item (target name copied; regular files allow checkpoints; the
// FILE_ITEM_* `flags` added), puts it on the verify list and describes it in
// the manifest. 1, or 0 after ending the transfer (memory: code 12; an
// encoder failure: code 12 or 62). Once described, the item belongs to the
// answer that takes it off the list.
int manifest_add_item(struct session_stream* stream, const char* path, const char* target,
                      uint32_t sequence, const xvq_stat* status, unsigned char flags);
