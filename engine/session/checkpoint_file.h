#pragma once
// Checkpoint side files: beside a download that may resume, a record of the
// source's descriptor and the work file that holds the bytes received so far.
// The format is described in checkpoint_file.cpp.

#include <stddef.h>

#include "engine/wire/file_item.h"

enum {
  CHECKPOINT_RECORD_SIZE = 1064,
  CHECKPOINT_MIN_VALID = 37,  // shorter records are never valid
};

// Writes the record of d and work_path to `name` in the open folder `folder`
// (AT_FDCWD: a path): created 0600 and never written through a symbolic
// link. 0, or -1 with errno (nothing is left behind).
int checkpoint_file_write(int folder, const char* name, const file_descriptor* d,
                          const char* work_path);
// 1 when `name` in `folder` (not followed when a link) holds a record whose
// descriptor fields equal d's; its work path goes to work_path (size bytes).
// 0 otherwise.
int checkpoint_file_matches(int folder, const char* name, const file_descriptor* d,
                            char* work_path, size_t size);
