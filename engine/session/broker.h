#pragma once
// Broker commands: the agent system's message broker reaches a running
// transfer through the remote agent as "BROKERCMD <xml>" command lines. The
// XML is classified, a method call is decoded and carried out against the
// session (bandwidth, UDP threshold, cancel, component wait and run), the
// originator gets a reply and the command is announced back to the agent as
// a broadcast. Everything goes back as session command lines. Runs on the
// session's notification thread, one message at a time.
//
// Lines sent to the agent (line feeds inside carried as 0xFF):
// clang-format off
//   reply      BROKERCMD <XMLCMD><originator_jid>..</originator_jid><methodResponse ../></XMLCMD>
//   cancel     BROKERCMD <XMLCMD><cmd_origin>controller</cmd_origin><originator_jid>..</originator_jid><methodCall ../></XMLCMD>
//   broadcast  BROKERCMD <XMLCMD><xvqbroadcastgenerate ../></XMLCMD>
// clang-format on

#include "engine/runtime/session_sinks.h"
#include "engine/session/codec/xmlrpc.h"
#include "engine/session/session.h"

// Kinds of broker_command_table, in table order.
enum {
  BROKER_SET_BANDWIDTH = 0,
  BROKER_SET_UDP_THRESHOLD = 1,
  BROKER_CANCEL = 2,
  BROKER_COMPONENT_WAIT = 3,
  BROKER_COMPONENT_RUN = 4,
  BROKER_DELIVERY_LOG_CERT = 5,
  BROKER_REQ_BANDWIDTH = 6,
  BROKER_REQ_UDP_THRESHOLD = 7,
  BROKER_REQ_COMPONENT_RUN = 8,
  BROKER_REQ_TEMPLATE = 9,
};

enum {
  BROKER_UNKNOWN_COMMAND = 1010,  // result code of the fault reply
};

// The kind of a command name (exact, case-sensitive), or -1.
int broker_command_kind(const char* name);

// Entry point for a broker text (after "BROKERCMD "); the text is changed in place.
void broker_on_message(session* session, char* text, const session_sinks* sinks);
// The session's notification handler (notify.h): a broker command (type 5)
// goes to broker_on_message with the context's sinks; every other type is
// ignored.
void broker_notification_handler(notification_context* context, session* session, void* payload,
                                 int type, int sequence);
// Runs one decoded command and frees the record. cmd_origin may be NULL.
void broker_execute(session* session, const session_sinks* sinks, xmlrpc_command* record,
                    const char* cmd_origin, int released);
// Sends the reply to the record's originator.
void broker_reply(session* session, const xmlrpc_command* record, const session_sinks* sinks);
// Forwards the broadcast element of text to the agent, except for kinds 2,
// 3, 8 and above 9.
void broker_forward_broadcast(session* session, const session_sinks* sinks, const char* text,
                              int kind);
