#pragma once
// The request list of a session (the files asked for by the property files)
// and the naming rules that turn a requested path into its target name.

#include <stddef.h>

#include "engine/session/session_record.h"

// Next entry of a list text at position. An entry ends at the first
// backslash-backslash-"n" when the rest holds one, else at the first
// backslash-"n", else at the first line feed, else at the end; empty entries
// are skipped. The entry is copied cut to *capacity - 1 characters; *capacity
// returns its full length. Result: the position after the entry, or NULL when
// no entry is left.
const char* list_next_entry(const char* position, char* destination, size_t* capacity);

// The properties subfolder and target_file_name without leading and trailing
// "/" and "\" (target_file_name also normalised): 0 with the value in buffer
// (SESSION_PATH_MAX + 1 bytes), -1 when not configured, empty or longer than
// 1022 characters.
int session_subfolder(session* session, char* buffer);
int session_target_file_name(session* session, char* buffer);

// Target name of a requested path by the directory handling mode, the strip
// target prefix, target_file_name and subfolder. target (SESSION_PATH_MAX + 1
// bytes) starts empty; the result is target, or NULL when the path itself is
// the name (full mode, or a path without "/" and no prefix).
char* session_target_name(session* session, const char* path, char* target);

// Frees the request list (under the lists lock).
void request_list_free(session* session);
