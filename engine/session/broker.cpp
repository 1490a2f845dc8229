/*
 * Turns the broker's XML text into actions on the session and into the command lines that answer
 * it. broker_on_message parses the text, reads the fields around the method call and passes a
 * decoded record to broker_execute, which picks a handler by command kind. The handlers share one
 * broker_call, whose info and work buffer are rewritten from step to step, so the order of request
 * broadcast, apply, reply and result broadcast matters. Throttles of zero or more are also filed
 * in the session's bandwidth list, under the control lock, before a limit is applied.
 */
#include "engine/session/broker.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "engine/runtime/clock.h"
#include "engine/runtime/trace.h"
#include "engine/session/bw_list.h"
#include "engine/session/codec/xml_tree.h"
#include "engine/session/notify.h"
#include "engine/session/session_control.h"
#include "engine/session/session_record.h"

static const struct {
  int kind;
  const char* name;
  // Equals the length of the name in each row. Together with the prefix compare in
  // broker_command_kind it makes the match exact, so a new row needs the full length here.
  size_t minimum;
} broker_command_table[] = {
    {BROKER_SET_BANDWIDTH, "setbandwidth", 12},
    {BROKER_SET_UDP_THRESHOLD, "setudpthreshold", 15},
    {BROKER_CANCEL, "cancel", 6},
    {BROKER_COMPONENT_WAIT, "componentwait", 13},
    {BROKER_COMPONENT_RUN, "componentrun", 12},
    {BROKER_DELIVERY_LOG_CERT, "deliverylogcert", 15},
    {BROKER_REQ_BANDWIDTH, "reqbandwidth", 12},
    {BROKER_REQ_UDP_THRESHOLD, "requdpthreshold", 15},
    {BROKER_REQ_COMPONENT_RUN, "reqcomponentrun", 15},
    {BROKER_REQ_TEMPLATE, "reqtemplate", 11},
};

static const char kResourceBroker[] = "Resource_Broker";
static const size_t kResourceBrokerLength = sizeof kResourceBroker - 1;

int broker_command_kind(const char* name) {
  size_t length = strlen(name);
  // The compare covers the length of the given name. "canc" fails the minimum (4 < 6), and
  // "cancelx" fails on its seventh character, where the table name has its terminator.
  for (const auto& entry : broker_command_table)
    if (length >= entry.minimum && strncmp(entry.name, name, length) == 0) return entry.kind;
  return -1;
}

// The codec writes its own trace lines only to a real trace object.
static trace_object* codec_trace(const session_sinks* sinks) {
  // The context is cast only after the function pointer has shown which trace function it belongs
  // to; other sinks give NULL.
  return sinks && sinks->trace == trace_printf_general ? (trace_object*)sinks->trace_context : NULL;
}

// Sends a broker line; line feeds inside would end the command line early.
static void send_line(session* s, char* line) {
  xmlrpc_escape_newlines(line);
  session_local_command(s, line);
}

// ---- Replies and broadcasts ----

void broker_reply(session* s, const xmlrpc_command* record, const session_sinks* sinks) {
  char* buffer = (char*)malloc(XMLRPC_BUFFER_SIZE);
  if (!buffer) return;
  sinks_trace(sinks,
              "Sending broker response to slave agent: result code=%d, result message='%s'\n",
              record->result_code, record->result_text);
  size_t room = XMLRPC_BUFFER_SIZE;
  size_t position = 0;
  int ok = xml_append_format(buffer, &room, &position, "BROKERCMD <XMLCMD><originator_jid>") &&
           xml_append_escaped(buffer, &room, &position, record->originator) &&
           xml_append_format(buffer, &room, &position, "</originator_jid>");
  static const char kEnd[] = "</XMLCMD>";
  // The builder gets 9 bytes less than is left, the length of the end tag without its terminator.
  // A response that fills its share therefore still leaves space for the tag, which overwrites the
  // response's terminator and brings its own.
  ok = ok && room > sizeof kEnd &&
       xmlrpc_build_response(record, buffer + position, room - (sizeof kEnd - 1));
  if (ok) {
    // The builder does not report how much it wrote, so the end is found by length.
    position += strlen(buffer + position);
    memcpy(buffer + position, kEnd, sizeof kEnd);
    send_line(s, buffer);
  }
  free(buffer);
}

static int forwarded_kind(int kind) {
  return kind != BROKER_CANCEL && kind != BROKER_COMPONENT_WAIT &&
         kind != BROKER_REQ_COMPONENT_RUN && kind <= BROKER_REQ_TEMPLATE;
}

static void forward_element(session* s, const session_sinks* sinks, const xml_node* element) {
  sinks_trace(sinks, "Preparing to forward request to remote\n");
  char* text = xml_to_text(element);
  if (!text) {
    sinks_trace(sinks, "Unable to convert the broadcast request to XML text\n");
    return;
  }
  // The wrapper takes 27 characters (18 before the text, 9 after) and one terminator, so 64 spare
  // bytes are enough.
  size_t size = strlen(text) + 64;
  char* line = (char*)malloc(size);
  if (!line) {
    sinks_trace(sinks, "Unable to allocatd memory to forward broker command to remote\n");
  } else {
    snprintf(line, size, "BROKERCMD <XMLCMD>%s</XMLCMD>", text);
    sinks_trace(sinks, "Forwarding message broker broadcast request to slave agent: %s\n", line);
    send_line(s, line);
    free(line);
  }
  free(text);
}

void broker_forward_broadcast(session* s, const session_sinks* sinks, const char* text, int kind) {
  sinks_trace(sinks, "Processing broadcast request: %s\n", text);
  char error[1024];
  // The text is parsed again so that only the broadcast element is sent on, without whatever
  // surrounds it, and malformed text is dropped.
  xml_node* root = xml_parse(text, error, sizeof error, 1);
  if (!root) {
    sinks_trace(sinks, "Unable to parse the XML broadcast request received: %s\n", error);
    return;
  }
  xml_node* element = xml_find(root, "xvqbroadcastgenerate", 0, 1);
  if (!element)
    sinks_trace(sinks, "<xvqbroadcastgenerate> node not found in broadcast request?\n");
  else if (forwarded_kind(kind))
    forward_element(s, sinks, element);
  // The element is part of this tree, so the tree is freed only after forwarding.
  xml_free(root, 0);
}

// Writes the broadcast of info into buffer and forwards it as kind.
static void announce(session* s, const session_sinks* sinks, const xmlrpc_command_info* info,
                     char* buffer, int kind) {
  xmlrpc_build_broadcast(NULL, buffer, XMLRPC_BUFFER_SIZE, info);
  broker_forward_broadcast(s, sinks, buffer, kind);
}

// ---- Executing ----

// What broker_execute works with besides the record.
typedef struct broker_call {
  session* s;
  const session_sinks* sinks;
  xmlrpc_command* record;
  // Starts as the decoded command. apply() replaces its manager name and command source, so later
  // broadcasts differ from earlier ones.
  xmlrpc_command_info info;
  char* manager;  // the session's own manager name, or NULL
  // Points into the record's command_source, so it also sees the prefix being stripped there, and
  // it ends with the record.
  const char* issuer;
  int from_resource_broker;
  int from_slave;
  // XMLRPC_BUFFER_SIZE bytes shared by the messages a handler builds; each new message overwrites
  // the last.
  char* buffer;
} broker_call;

static void make_entry(broker_call* c, int command_type, bw_entry* entry) {
  memset(entry, 0, sizeof *entry);
  // 1 marks a manager other than the session's own, compared without regard to case. A session
  // without a manager name gives 0.
  entry->kind = c->manager && strcasecmp(c->manager, c->info.manager_name) != 0 ? 1 : 0;
  xml_copy_cut(entry->manager_name, c->info.manager_name, BW_NAME_MAX);
  entry->command_type = command_type;
  snprintf(entry->issuer, sizeof entry->issuer, "%s", c->issuer);
  entry->bandwidth = c->info.throttle;
  int64_t now_us = 0;
  time_now_us(&now_us);
  // Whole seconds: 1999999 us becomes 1. The list breaks ties between equal bandwidths by this
  // time, so two requests within one second count as equally old.
  entry->time = now_us / 1000000;
}

// Files or withdraws the entry, under the control lock like every user of the list.
static void file_entry(broker_call* c, const bw_entry* entry, const char* added_format) {
  session* s = c->s;
  bw_list* list = session_get_bw_list(s);
  if (!list) return;
  session_control_lock(s);
  // Zero withdraws an earlier request instead of storing a limit. The entry must carry the same
  // manager, command type and, for issuer entries, the same issuer as the one it withdraws.
  if (entry->bandwidth == 0) {
    bw_list_remove(list, entry);
  } else if (added_format) {
    sinks_trace(c->sinks, added_format, entry->bandwidth, entry->issuer);
    bw_list_add(list, entry);
  } else {
    sinks_trace(c->sinks, "Adding bandwidth entry from %s\n", entry->issuer);
    bw_list_add(list, entry);
    sinks_trace(c->sinks, "Adding bandwidth entry from %s - done\n", entry->issuer);
  }
  session_control_unlock(s);
}

// The command type of a setbandwidth entry.
static int bandwidth_command_type(broker_call* c) {
  // A valid type carried by the command wins. Otherwise the source "GUI" decides, and after that
  // whether the source carried the resource broker prefix.
  if (bw_command_type(c->info.command_type) >= 0) return c->info.command_type;
  if (strcasecmp(c->info.command_source, "GUI") == 0) {
    sinks_trace(c->sinks, "isResourceBrokerCmd = FALSE\n");
    return BW_COMMAND_TYPE_GUI;
  }
  sinks_trace(c->sinks, "isResourceBrokerCmd = TRUE\n");
  return c->from_resource_broker ? BW_COMMAND_TYPE_RESOURCE_BROKER : BW_COMMAND_TYPE_ISSUER;
}

// Applies the command; the effective entry's manager and issuer then speak for it.
static void apply(broker_call* c) {
  bw_entry* effective = NULL;
  session_set_bandwidth(c->s, &c->info, &effective);
  // Without an effective entry the names in info stay those of the requester.
  if (!effective) return;
  xml_copy_cut(c->info.manager_name, effective->manager_name, XMLRPC_TEXT_MAX);
  xml_copy_cut(c->info.command_source, effective->issuer, XMLRPC_TEXT_MAX);
  // The entry is owned here once session_set_bandwidth has handed it over, and both names have
  // been copied out by now.
  free(effective);
}

static void reply_success(broker_call* c, int complete) {
  c->record->result_code = 0;
  c->record->complete = complete;
  snprintf(c->record->result_text, sizeof c->record->result_text, "Success");
  broker_reply(c->s, c->record, c->sinks);
}

static void set_limits(broker_call* c, const char* request_name, int request_kind) {
  // Works on a copy because info must keep its own command name for the second broadcast. The
  // first announces the request before anything changes; the second follows apply() and so carries
  // the names of the entry that took effect.
  xmlrpc_command_info request = c->info;
  snprintf(request.command_name, sizeof request.command_name, "%s", request_name);
  request.kind = request_kind;
  announce(c->s, c->sinks, &request, c->buffer, request_kind);
  apply(c);
  // Passes the record's own flag back, so complete stays as it was decoded.
  reply_success(c, c->record->complete);
  announce(c->s, c->sinks, &c->info, c->buffer, request_kind);
}

static void set_bandwidth(broker_call* c) {
  // A negative throttle files nothing, yet set_limits still runs. Zero does get through and
  // withdraws the entry.
  if (c->info.throttle >= 0) {
    bw_entry entry;
    make_entry(c, bandwidth_command_type(c), &entry);
    file_entry(c, &entry, NULL);
  }
  set_limits(c, "reqbandwidth", BROKER_REQ_BANDWIDTH);
}

// Replies, passes the cancel on to the agent, notifies local listeners and only then cancels the
// session, so the outgoing lines are handed over first. Failing to build the forwarded call is
// traced but does not stop the cancel.
static void cancel(broker_call* c) {
  session* s = c->s;
  sinks_trace(c->sinks, "The transfer has been canceled by %s from %s\n", c->issuer,
              c->info.manager_name);
  reply_success(c, 1);
  // forwarded_kind holds back this kind, so the broadcast ends in trace lines; the agent learns of
  // the cancel from the method call built next.
  announce(s, c->sinks, &c->info, c->buffer, BROKER_CANCEL);
  // The call needs a buffer of its own because it is an argument of the format that writes
  // c->buffer.
  char* call = (char*)malloc(XMLRPC_BUFFER_SIZE);
  if (call && xmlrpc_build_call(c->record, call, XMLRPC_BUFFER_SIZE)) {
    size_t room = XMLRPC_BUFFER_SIZE;
    size_t position = 0;
    if (xml_append_format(
            c->buffer, &room, &position,
            "BROKERCMD <XMLCMD><cmd_origin>controller</cmd_origin><originator_jid>") &&
        xml_append_escaped(c->buffer, &room, &position, c->record->originator) &&
        xml_append_format(c->buffer, &room, &position, "</originator_jid>%s</XMLCMD>", call))
      send_line(s, c->buffer);
  } else {
    sinks_trace(c->sinks, "Unable to convert the message broker command to XML\n");
  }
  free(call);
  notification_deliver_now(session_get_notification_context(s), NOTIFICATION_REMOTE_COMMAND_CLIENT,
                           &c->info);
  session_cancel(s);
}

static void component_run(broker_call* c, int run_released) {
  session* s = c->s;
  // The run counts as released only when the flag is set and the command came from the slave.
  // Otherwise the throttle is still filed below, but nothing is applied or announced.
  int released = run_released && c->from_slave;
  if (released) {
    c->info.released = 1;
    notification_deliver_now(session_get_notification_context(s),
                             NOTIFICATION_REMOTE_COMMAND_CLIENT, &c->info);
  }
  sinks_trace(c->sinks, "Applying an initial bandwith throttle of %d\n", c->info.throttle);
  // Zero passes this test too, and file_entry then withdraws the issuer's entry.
  if (session_get_bw_list(s) && c->info.throttle >= 0) {
    bw_entry entry;
    make_entry(c, BW_COMMAND_TYPE_ISSUER, &entry);
    file_entry(c, &entry, "Adding bandwidth entry of %d from %s\n");
  }
  if (!released) return;
  // Without a positive throttle of its own, the command takes the one in force. With throttle 0
  // and an entry of 500 left in the list, 500 is applied; -1 means the list selects nothing, and
  // the session's current bandwidth is used.
  if (c->info.throttle <= 0) {
    session_control_lock(s);
    int32_t effective = bw_list_effective_bandwidth(session_get_bw_list(s));
    session_control_unlock(s);
    c->info.throttle = effective != -1 ? effective : session_get_bandwidth(s);
  }
  apply(c);
  announce(s, c->sinks, &c->info, c->buffer, BROKER_COMPONENT_RUN);
}

// Runs before info and the buffer are set up, so it may use only the record, the session and the
// sinks.
static void unknown_command(broker_call* c) {
  xmlrpc_command* record = c->record;
  record->result_code = BROKER_UNKNOWN_COMMAND;
  record->complete = 1;
  snprintf(record->result_text, sizeof record->result_text,
           "Invalid message broker command received");
  sinks_trace(c->sinks, "Message broker '%s' command error response: %s\n", record->method_name,
              record->result_text);
  broker_reply(c->s, record, c->sinks);
}

// Takes ownership of the record and frees it on every path, so the caller must not touch it
// afterwards.
void broker_execute(session* s, const session_sinks* sinks, xmlrpc_command* record,
                    const char* cmd_origin, int released) {
  broker_call c;
  memset(&c, 0, sizeof c);
  c.s = s;
  c.sinks = sinks;
  c.record = record;
  c.manager = session_get_parameter(s, "mngr_name");
  c.from_slave = cmd_origin && strcasecmp(cmd_origin, "slave") == 0;
  c.issuer = record->command_source;
  if (strncasecmp(record->command_source, kResourceBroker, kResourceBrokerLength) == 0) {
    c.from_resource_broker = 1;
    // The extra 1 skips the separator after the prefix: "Resource_Broker:ops" leaves "ops", and
    // the bare prefix leaves an empty source.
    const char* rest = strlen(record->command_source) > kResourceBrokerLength
                           ? record->command_source + kResourceBrokerLength + 1
                           : "";
    // Source and target overlap, hence memmove; the added byte moves the terminator along.
    memmove(record->command_source, rest, strlen(rest) + 1);
  }
  int kind = broker_command_kind(record->method_name);
  if (kind < 0) {
    unknown_command(&c);
  } else {
    c.info.kind = kind;
    // Must follow the stripping above, so that info is filled from the source without its prefix.
    xmlrpc_command_info_from(record, &c.info);
    c.buffer = (char*)malloc(XMLRPC_BUFFER_SIZE);
    // Without the buffer no handler runs and no reply is sent, but the cleanup below still
    // happens.
    if (c.buffer) {
      switch (kind) {
        case BROKER_SET_BANDWIDTH: set_bandwidth(&c); break;
        case BROKER_SET_UDP_THRESHOLD:
          set_limits(&c, "requdpthreshold", BROKER_REQ_UDP_THRESHOLD);
          break;
        case BROKER_CANCEL: cancel(&c); break;
        case BROKER_COMPONENT_WAIT:
          // A wait only raises the local notification, and only for the slave's own message; no
          // reply goes out.
          if (c.from_slave)
            notification_deliver_now(session_get_notification_context(s),
                                     NOTIFICATION_REMOTE_COMMAND_CLIENT, &c.info);
          break;
        case BROKER_COMPONENT_RUN: component_run(&c, released); break;
        // The remaining known names are accepted without action or reply, unlike an unknown name,
        // which gets a fault reply.
        default: break;
      }
    }
  }
  // Comes after the handlers because c.issuer points into the record.
  xmlrpc_command_free(record);
  free(c.buffer);
  free(c.manager);
}

// ---- Receiving ----

static const char* element_text(xml_node* root, const char* name) {
  xml_node* node = xml_find(root, name, 0, 1);
  // NULL means the element is absent and "" that it is there without text. The result belongs to
  // the tree and is valid until the tree is freed.
  return node ? (node->text ? node->text : "") : NULL;
}

static void on_method_call(session* s, const session_sinks* sinks, xml_node* call,
                           const char* originator, const char* cmd_origin, int released) {
  sinks_trace(sinks, "This XML message is a command\n");
  xmlrpc_command* record = NULL;
  // A parse can fail with or without leaving a record, so the failure path frees whatever is
  // there.
  if (xmlrpc_parse_call(call, &record, codec_trace(sinks)) != XMLRPC_OK || !record) {
    sinks_trace(sinks, "Failed to convert the XML command to XVQ command\n");
    xmlrpc_command_free(record);
    return;
  }
  // A missing originator does not stop the command; it is still executed below.
  if (originator)
    xml_copy_cut(record->originator, originator, XMLRPC_TEXT_MAX);
  else
    sinks_trace(sinks, "Missing the 'originator_jid' field, no reply will be possible\n");
  sinks_trace(sinks, "    originator='%s', cmd='%s', mngr_name='%s'\n", record->originator,
              record->method_name, record->manager_name);
  broker_execute(s, sinks, record, cmd_origin, released);
}

void broker_on_message(session* s, char* text, const session_sinks* sinks) {
  if (!s || !text) return;
  sinks_trace(sinks, "Received an XML message on the XVQ channel: %s\n", text);
  // Undoes the line feed escaping of the command line before the parser sees the text.
  xmlrpc_unescape_newlines(text);
  char error[512];
  xml_node* root = xml_parse(text, error, sizeof error, 1);
  if (!root) {
    sinks_trace(sinks, "Unable to parse the XML message received: %s\n", error);
    return;
  }
  const char* run_released = element_text(root, "run_released");
  // Released is the default: only a value starting with "FALSE" in capitals clears it, so "false"
  // or an empty element still counts as released.
  int released = !run_released || strncmp(run_released, "FALSE", 5) != 0;
  const char* originator = element_text(root, "originator_jid");
  const char* cmd_origin = element_text(root, "cmd_origin");
  xml_node* call = xml_find(root, "methodCall", 0, 1);
  // The order decides when several elements are present: a method call is carried out whatever
  // else the message holds. The other recognized kinds are only traced.
  if (call) {
    on_method_call(s, sinks, call, originator, cmd_origin, released);
  } else if (xml_find(root, "methodResponse", 0, 1)) {
    sinks_trace(sinks,
                "This XML message is forwarded command resonse which is invalid and ignored when "
                "directed to a controlling agent\n");
  } else if (xml_find(root, "xvq", 0, 1)) {
    sinks_trace(sinks,
                "This XML message is a XVQ event which is invalid and ignored when directed to a "
                "controlling agent\n");
  } else if (xml_find(root, "xvqbroadcastgenerate", 0, 1)) {
    sinks_trace(sinks,
                "This XML message is a request to generate an event and will be ignored because "
                "the JHX has no message broker connection\n");
  } else {
    sinks_trace(sinks, "This XML message is not of a recognized type\n");
  }
  // originator and cmd_origin point into this tree, so it has to outlive the method call.
  xml_free(root, 0);
}

void broker_notification_handler(notification_context* context, session* s, void* payload, int type,
                                 int) {
  if (type != NOTIFICATION_REMOTE_COMMAND || !s || !payload) return;
  // The payload must be writable, terminated text, because the line feeds are restored in place.
  broker_on_message(s, (char*)payload, notifications_sinks(context));
}
