#pragma once
// The transfer profile: the lines that tell the remote agent what to move
// once it asks for the package ("#get_package"), written one line at a time
// on the control channel.
//
// clang-format off
//   common head    file_transfer_type, package_name, check_type,
//                  [follow_symlinks], [udp_transfer yes], [bandwidth_limit]
//   upload         src_node_list, src_user, _src_names_cmd, src_directory,
//                  tgt_node_list, tgt_user, tgt_directory, [certified_delivery],
//                  additionalheaderinf, target_directory, retries, session_id
//   download       src_node_list, src_user, [files, sdk_files], src_directory,
//                  tgt_node_list, tgt_user, tgt_directory, additionalheaderinf,
//                  source_directory, retries, session_id
//   end            End_Of_Transaction
// clang-format on
//
// A value placed in a line may hold no CR, LF or double quote: it could end
// its quotes or its line and write profile lines of its own.

#include <stddef.h>

#include "engine/session/session.h"

enum {
  PROFILE_LINE_MAX = 32767,          // characters of one line
  PROFILE_FILES_INLINE_MAX = 32638,  // longer file lists get a buffer of their own
};

enum { AGENT_REMOTE_HOST_NAME_MAX = 128 };  // characters of the agent's host name

enum {
  AGENT_MSG_HOST_NAME_TOO_LONG = 60148,  // "msg='%s'"
};

// Sends the profile and the transfer's own bandwidth request, under the
// control lock: 1, or 0 when a line could not be written (the caller ends
// the transfer with code 14).
int session_send_transfer_profile(session* session);
// Formats one line into buffer and queues it on the control channel: 1 when
// it fits (0 < length < size - 1) and was queued.
int session_write_profile_line(session* session, char* buffer, size_t size, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
// 1 when name has at most AGENT_REMOTE_HOST_NAME_MAX characters; else raises
// AGENT_MSG_HOST_NAME_TOO_LONG and returns 0.
int session_check_host_name_length(const char* name, const session_sinks* sinks);
