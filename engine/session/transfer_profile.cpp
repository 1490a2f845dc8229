/*
 * Writes a transfer profile as lines of text on a session's control channel and follows it with
 * the session's bandwidth request. session_send_transfer_profile holds the control lock throughout
 * and passes one profile_writer through head, the upload or download lines and the end marker. The
 * writer's buffer is reused from line to line, and its ok flag carries the first failure forward,
 * so later steps run through without writing. Configured text passes through value() before it is
 * formatted, and the bandwidth request follows if the whole profile was queued.
 */
#include "engine/session/transfer_profile.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/runtime/msg.h"
#include "engine/session/channel.h"
#include "engine/session/codec/xmlrpc.h"
#include "engine/session/data_channel_setup.h"
#include "engine/session/session_control.h"
#include "engine/session/session_record.h"

// Joins string literals at compile time, so name must itself be a literal.
#define ENGINE_PROPERTY(name) PROP_ENGINE_PREFIX name

// Serves twice: as the key looked up in the session's parameters and as the variable name written
// in the profile.
static const char kFilesProperty[] = ENGINE_PROPERTY("files");
static const char kSdkFilesProperty[] = ENGINE_PROPERTY("sdk_files");

// ---- Lines ----

static int write_line(session* s, char* buffer, size_t size, const char* format, va_list args)
    __attribute__((format(printf, 4, 0)));

static int write_line(session* s, char* buffer, size_t size, const char* format, va_list args) {
  int n = vsnprintf(buffer, size, format, args);
  // vsnprintf returns the length the full text needs, so a cut line is caught here instead of
  // being queued. With size 32767 the longest line accepted has 32765 characters.
  if (n <= 0 || (size_t)n >= size - 1) return 0;
  return channel_enqueue_message(s->control_channel, buffer);
}

// Keeps no state between calls, unlike line(): a caller writing several lines has to check each
// result itself.
int session_write_profile_line(session* s, char* buffer, size_t size, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int ok = write_line(s, buffer, size, format, args);
  va_end(args);
  return ok;
}

// The profile being written: the first line that fails stops it.
typedef struct profile_writer {
  session* s;
  char* buffer;
  size_t size;
  int ok;
} profile_writer;

static void line(profile_writer* w, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The arguments are evaluated before the call, so a value() among them that rejects its text has
// already cleared ok, and the line it belongs to is not sent.
static void line(profile_writer* w, const char* format, ...) {
  if (!w->ok) return;
  va_list args;
  va_start(args, format);
  w->ok = write_line(w->s, w->buffer, w->size, format, args);
  va_end(args);
}

// text when it can stand in a profile line, else "" with the profile stopped.
static const char* value(profile_writer* w, const char* key, const char* text) {
  // A missing value does not stop the profile: tgt_directory without its property is written with
  // empty quotes.
  if (!text) return "";
  // Once the profile is stopped the text goes back unchecked, since line() will not write it; this
  // also keeps a second message from being raised.
  if (!w->ok || strpbrk(text, "\r\n\"") == NULL) return text;
  char message[256];
  snprintf(message, sizeof message,
           "The transfer profile value '%s' must not contain a carriage return, line feed or "
           "double quote.",
           key);
  SINKS_MESSAGE(w->s->sinks, MSG_ID_TEXT, 0, message);
  w->ok = 0;
  return "";
}

static const char* property(session* s, const char* name) { return prop_get(s->properties, name); }

// The presence of either property decides, not its value.
static int object_agent(session* s) {
  return property(s, ENGINE_PROPERTY("object_agent.profile_name")) ||
         property(s, ENGINE_PROPERTY("object_agent.profile"));
}

static const char* server_name(session* s) {
  return s->current_server_name ? s->current_server_name : "";
}

// ---- Parts of the profile ----

static void head(profile_writer* w) {
  session* s = w->s;
  int upload = s->direction == SESSION_SEND;
  const char* type = upload ? (object_agent(s) ? "file_to_obj_push" : "push")
                            : (object_agent(s) ? "obj_to_file_pull" : "pull");
  line(w, "file_transfer_type %s\n", type);
  line(w, "package_name pqz_transfer\n");
  line(w, "check_type timesize>t\n");
  const char* follow = property(s, ENGINE_PROPERTY("follow_symlinks"));
  if (follow) line(w, "follow_symlinks %s\n", value(w, "follow_symlinks", follow));
  data_channel_address address;
  // The call comes first because address is uninitialised until it succeeds.
  if (session_current_address(s, &address) && address.protocol == TRANSPORT_UDP)
    line(w, "udp_transfer yes\n");
  // A zero or negative throttle leaves the line out.
  if (s->bandwidth_throttle >= 1) line(w, "bandwidth_limit %d\n", s->bandwidth_throttle);
}

// A package id selects the form with packageid and jobgrpname; otherwise a jobname is sent. An
// upload by user op with neither package id nor prefix gives client_type=qelt qelt_user=op
// jobname=JHX_Upload pkgflow=push.
static void header_info(profile_writer* w, const char* flow, const char* default_job_name) {
  session* s = w->s;
  const char* user = value(w, "qelt_user", s->user);
  if (s->package_id[0] != '\0') {
    const char* group = property(s, ENGINE_PROPERTY("header.jobgroup"));
    line(w,
         "varvalue additionalheaderinf \"client_type=qelt qelt_user=%s packageid=%s "
         "jobgrpname=%s pkgflow=%s\" global\n",
         user, value(w, "packageid", s->package_id),
         value(w, "jobgrpname", group ? group : "TorvaneQeltTransfers"), flow);
  } else {
    const char* prefix = property(s, ENGINE_PROPERTY("header.jobnameprefix"));
    line(w,
         "varvalue additionalheaderinf \"client_type=qelt qelt_user=%s jobname=%s pkgflow=%s\" "
         "global\n",
         user, value(w, "jobname", prefix ? prefix : default_job_name), flow);
  }
}

static void tail(profile_writer* w) {
  line(w, "retries %d\n", w->s->retries);
  line(w, "varvalue session_id \"%s\"\n", value(w, "session_id", w->s->session_id));
}

// The local host is the source and the server the target. tgt_directory comes from a property,
// while target_directory further down comes from the session's destination_dir.
static void upload_lines(profile_writer* w) {
  session* s = w->s;
  line(w, "src_node_list %s\n", value(w, "src_node_list", s->local_host_name));
  line(w, "src_user \"%s\"\n", value(w, "src_user", s->local_user_name));
  line(w, "varvalue _src_names_cmd \"not applicable\"\n");
  line(w, "src_directory \"not applicable\"\n");
  line(w, "tgt_node_list %s\n", value(w, "tgt_node_list", server_name(s)));
  line(w, "tgt_user \"%s\"\n", value(w, "tgt_user", s->user));
  line(w, "tgt_directory \"%s\"\n",
       value(w, "tgt_directory", property(s, ENGINE_PROPERTY("destination_dir"))));
  const char* certified = property(s, ENGINE_PROPERTY("certified_delivery"));
  if (certified) line(w, "certified_delivery %s\n", value(w, "certified_delivery", certified));
  header_info(w, "push", "JHX_Upload");
  line(w, "varvalue target_directory \"%s\"\n", value(w, "target_directory", s->destination_dir));
  tail(w);
}

// The two file-list lines; a list too long for the line buffer gets one of its own.
static void file_list_lines(profile_writer* w, const char* files) {
  files = value(w, "files", files);
  if (!w->ok) return;
  size_t length = strlen(files);
  // A copy, so that switching to a larger buffer leaves w's own buffer and size as they are for
  // the lines that follow.
  profile_writer own = *w;
  if (length > PROFILE_FILES_INLINE_MAX) {
    // A list of 40000 characters gets size 40128, which admits a line of 40126 and so leaves 126
    // for the text around the list.
    own.size = length + 128;
    own.buffer = (char*)malloc(length + 129);
    if (!own.buffer) {
      w->ok = 0;
      return;
    }
  }
  line(&own, "varvalue %s \"%s\"\n", kFilesProperty, files);
  line(&own, "varvalue %s \"%s\"\n", kSdkFilesProperty, files);
  if (own.buffer != w->buffer) free(own.buffer);
  // The copy has an ok of its own, so a failed line has to be carried back to stop the rest of the
  // profile.
  w->ok = own.ok;
}

static void download_lines(profile_writer* w) {
  session* s = w->s;
  line(w, "src_node_list %s\n", value(w, "src_node_list", server_name(s)));
  line(w, "src_user \"%s\"\n", value(w, "src_user", s->user));
  // Without parameters or a file list both list lines are left out and the profile goes on.
  const char* files = s->parameters ? prop_get(s->parameters, kFilesProperty) : NULL;
  if (files) file_list_lines(w, files);
  line(w, "src_directory /\n");
  line(w, "tgt_node_list %s\n", value(w, "tgt_node_list", s->local_host_name));
  line(w, "tgt_user \"%s\"\n", value(w, "tgt_user", s->local_user_name));
  line(w, "tgt_directory \"not applicable\"\n");
  header_info(w, "pull", "JHX_Download");
  line(w, "varvalue source_directory \"%s\"\n", value(w, "source_directory", s->sandbox_dir));
  tail(w);
}

// ---- The transfer's own bandwidth request ----

static void request_bandwidth(session* s, char* buffer) {
  xmlrpc_command_info command;
  memset(&command, 0, sizeof command);
  command.kind = SESSION_BANDWIDTH_SET;
  snprintf(command.command_name, sizeof command.command_name, "reqtemplate");
  snprintf(command.command_source, sizeof command.command_source, "TRANSFER_PROFILE");
  snprintf(command.manager_name, sizeof command.manager_name, "%s", s->local_host_name);
  snprintf(command.issuer_name, sizeof command.issuer_name, "%s", s->local_host_name);
  command.throttle = s->bandwidth_throttle;
  command.floor = -1;
  command.ceiling = -1;
  command.command_type = BW_COMMAND_TYPE_OWN;

  session_file_own_bandwidth(s, s->bandwidth_throttle);
  session_set_bandwidth(s, &command, NULL);

  // session_local_command ends the line.
  static const char kPrefix[] = "BROKERCMD ";
  // Copies 11 bytes, terminator included. The builder then starts at offset 10, over that
  // terminator, and is given XMLRPC_BUFFER_SIZE less 11.
  memcpy(buffer, kPrefix, sizeof kPrefix);
  xmlrpc_build_broadcast(NULL, buffer + sizeof kPrefix - 1, XMLRPC_BUFFER_SIZE - sizeof kPrefix,
                         &command);
  session_local_command(s, buffer);
}

int session_send_transfer_profile(session* s) {
  char* buffer = (char*)malloc(PROFILE_LINE_MAX + 1);
  if (!buffer) return 0;
  // Taken once for the whole profile, so no other holder of this lock can act between two of its
  // lines. The allocation comes earlier, so its failure can return without unlocking.
  session_control_lock(s);
  profile_writer w = {s, buffer, PROFILE_LINE_MAX, 1};
  head(&w);
  if (s->direction == SESSION_SEND)
    upload_lines(&w);
  else
    download_lines(&w);
  line(&w, "End_Of_Transaction\n");
  // Builds its command in the same line buffer, so it has to come after the last profile line.
  if (w.ok) request_bandwidth(s, buffer);
  session_control_unlock(s);
  free(buffer);
  return w.ok;
}

// ---- Remote host name ----

int session_check_host_name_length(const char* name, const session_sinks* sinks) {
  // Exactly 128 characters pass and 129 fail; name must not be NULL.
  if (strlen(name) <= AGENT_REMOTE_HOST_NAME_MAX) return 1;
  char text[256];
  snprintf(text, sizeof text, "The channel target host name [%s] cannot be longer than %d\n", name,
           AGENT_REMOTE_HOST_NAME_MAX);
  SINKS_MESSAGE(sinks, AGENT_MSG_HOST_NAME_TOO_LONG, 0, "msg='%s'", text);
  return 0;
}
