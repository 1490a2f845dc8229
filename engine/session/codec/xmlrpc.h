#pragma once
// XML-RPC command codec of the remote agent system's commands.
//
// A command travels as a "methodCall" with three params, each one struct:
//
// clang-format off
//   param  struct member(s)                          record fields
//   1      header { managername, cmdsource }         manager_name, command_source
//   2      cmdproperties { cmdpriority, cmdtransid } priority, transaction_id
//   3      one member per command parameter          params[]
// clang-format on
//
// and is answered by a "methodResponse": the normal form repeats header and
// cmdproperties (note "cmdSource" there) and adds cmdresultcode,
// cmdresulttext, cmdcomplete and the parameters; the fault form carries
// faultCode and faultString, then header, cmdproperties, jobid and
// componentid. A member value is "<value>text</value>" or typed as
// "<value><int>text</int></value>" (int, long, boolean, double,
// dateTime.iso8601, base64, string, struct, array). Texts are written
// without line breaks or XML declaration, values escaped (& < > " ').
// On the line-oriented broker channel every line feed of an XML text is
// carried as the byte 0xFF.

#include <stddef.h>
#include <stdint.h>

#include "engine/runtime/trace.h"
#include "engine/session/codec/xml_tree.h"

enum {
  XMLRPC_TEXT_MAX = 255,      // originator, names, texts
  XMLRPC_PRIORITY_MAX = 15,
  XMLRPC_PARAM_NAME_MAX = 63,
  XMLRPC_INLINE_VALUE = 128,  // values shorter than this (arrays: bytes with NULs up to it) stay inline
  XMLRPC_BUFFER_SIZE = 16384, // what callers give the builders
};

// Parameter types.
enum {
  XMLRPC_TYPE_INT = 0,  // also "long"
  XMLRPC_TYPE_BOOLEAN = 1,
  XMLRPC_TYPE_STRING = 2,  // untyped values and unknown type elements too
  XMLRPC_TYPE_DOUBLE = 3,
  XMLRPC_TYPE_DATETIME = 4,
  XMLRPC_TYPE_BASE64 = 5,
  XMLRPC_TYPE_STRUCT = 6,
  XMLRPC_TYPE_ARRAY = 7,
};

// xmlrpc_parse_call results (each but 51 also writes a trace line).
enum {
  XMLRPC_OK = 0,
  XMLRPC_ERR_NOT_METHODCALL = 1,
  XMLRPC_ERR_NO_METHODNAME = 2,
  XMLRPC_ERR_NO_PARAMS = 3,
  XMLRPC_ERR_PARAM_NO_MEMBER = 4,
  XMLRPC_ERR_PARAM_MEMBER = 5,
  XMLRPC_ERR_HEADER_NO_MEMBER = 6,
  XMLRPC_ERR_HEADER_MEMBER = 7,
  XMLRPC_ERR_PROPERTIES_NO_MEMBER = 8,
  XMLRPC_ERR_PROPERTIES_MEMBER = 9,
  XMLRPC_ERR_MISSING_STRUCT = 10,
  XMLRPC_ERR_NO_MEMORY = 11,
  XMLRPC_ERR_HEADER_LATER_MEMBER = 12,
  XMLRPC_ERR_PROPERTIES_LATER_MEMBER = 13,
  XMLRPC_ERR_PARAM_EXTRACT = 21,
  XMLRPC_ERR_STRUCT_PARAM = 22,
  XMLRPC_ERR_ARRAY_EMPTY = 23,
  XMLRPC_ERR_VALUE_NO_MEMORY = 24,
  XMLRPC_ERR_NO_RESULT = 51,
};

typedef struct xmlrpc_param {
  char name[XMLRPC_PARAM_NAME_MAX + 1];
  int type;
  int value_count;  // 1 for scalars, the number of elements of an array
  char value[XMLRPC_INLINE_VALUE];  // inline value (array: each element NUL-terminated)
  char* heap_value;                 // owned by the record when the value did not fit inline
} xmlrpc_param;

typedef struct xmlrpc_command {
  char originator[XMLRPC_TEXT_MAX + 1];   // "originator_jid"; replies go to it
  char result_text[XMLRPC_TEXT_MAX + 1];  // cmdresulttext or faultString
  int32_t result_code;                    // 0 success, anything else makes the reply a fault
  int complete;                           // cmdcomplete "yes" when non-zero
  char method_name[XMLRPC_TEXT_MAX + 1];
  char manager_name[XMLRPC_TEXT_MAX + 1];
  char command_source[XMLRPC_TEXT_MAX + 1];
  char priority[XMLRPC_PRIORITY_MAX + 1];
  char transaction_id[XMLRPC_TEXT_MAX + 1];
  int param_count;
  xmlrpc_param* params;  // param_count entries, in the record's own block
} xmlrpc_command;

// A parsed struct member; the texts point into the tree.
typedef struct xmlrpc_member {
  const char* name;
  int type;
  const char* value;  // text of the type element, or of the value element without one
  xml_node* node;     // the type element (struct and array)
} xmlrpc_member;

// Bandwidth-related values of a command.
typedef struct xmlrpc_command_info {
  int32_t kind;  // set by the broker, kept by xmlrpc_command_info_from
  char command_name[XMLRPC_TEXT_MAX + 1];
  char manager_name[XMLRPC_TEXT_MAX + 1];
  char command_source[XMLRPC_TEXT_MAX + 1];
  int64_t queue_time_estimate;  // 0 when absent
  int32_t throttle;             // "throttle" or "agentbandwidth"; -1 when absent
  int32_t floor;                // -1 when absent
  int32_t ceiling;              // -1 when absent
  int32_t command_type;         // -1 when absent
  char issuer_name[XMLRPC_TEXT_MAX + 1];
  int released;
} xmlrpc_command_info;

// New zeroed record with room for param_count parameters; NULL when memory is short.
xmlrpc_command* xmlrpc_command_new(int param_count);

// Decodes a methodCall element into *record (an earlier record there is
// freed and replaced once the new one is allocated). 0 or an XMLRPC_ERR_*.
int xmlrpc_parse_call(xml_node* method_call, xmlrpc_command** record, trace_object* trace);

// 1, or 0 when the member has no name or no value element.
int xmlrpc_parse_member(xml_node* member, xmlrpc_member* out);

// Fills the record's parameters from first_member and its following siblings.
// 0 or 21..24.
int xmlrpc_parse_params(trace_object* trace, xmlrpc_command* record, xml_node* first_member);

// methodCall text into buffer: the buffer, or NULL when it does not fit.
char* xmlrpc_build_call(const xmlrpc_command* record, char* buffer, size_t size);
// methodResponse (fault form when result_code is not 0): 1, or 0 when it does
// not fit or record is NULL.
int xmlrpc_build_response(const xmlrpc_command* record, char* buffer, size_t size);
// Broadcast announcing a command, built from info when given, else from the
// record. Cut to size (always NUL-terminated). Returns buffer.
char* xmlrpc_build_broadcast(const xmlrpc_command* record, char* buffer, size_t size,
                             const xmlrpc_command_info* info);

// Clears info (keeping its kind) and fills it from the record.
void xmlrpc_command_info_from(const xmlrpc_command* record, xmlrpc_command_info* info);

// Value text of the first parameter named name (case-insensitive), or NULL.
const char* xmlrpc_param_lookup(const xmlrpc_command* record, const char* name);

// Frees every heap value, then the record. NULL is ignored.
void xmlrpc_command_free(xmlrpc_command* record);

// In place: line feed -> 0xFF and back. Each returns text.
char* xmlrpc_escape_newlines(char* text);
char* xmlrpc_unescape_newlines(char* text);
