// XML-RPC command codec: methodCall trees to command records and back.

#include "engine/session/codec/xmlrpc.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "engine/runtime/parse.h"

namespace {

// Trace flags of the decoder's lines.
constexpr int kTraceError = TRACE_STAMP | TRACE_ALWAYS;
constexpr int kTraceParam = TRACE_STAMP;

const char kUnexpectedMember[] = "Failed to extract XVQ command, unexpected member structure\n";
const char kParamsFailed[] =
    "Failed to validate XVQ command, failed to extract command parameters in parameters\n";

// Looks at direct children only and returns the first match. A NULL node gives NULL, so lookups
// can be nested without a check at each step.
xml_node* child_named(xml_node* node, const char* name) {
  if (node == NULL) return NULL;
  for (xml_node* c = node->first_child; c != NULL; c = c->next) {
    if (strcasecmp(c->name, name) == 0) return c;
  }
  return NULL;
}

// Turns a missing node or a node without text into "", so callers can pass the result straight to
// strlen, strcasecmp or a copy.
const char* text_of(const xml_node* node) {
  return node != NULL && node->text != NULL ? node->text : "";
}

// An explicit "string" element has no table entry: it reaches the default at the end, like an
// unknown name.
int type_of(const char* name) {
  static const struct {
    const char* name;
    int type;
  } kTypes[] = {
      {"int", XMLRPC_TYPE_INT},          {"long", XMLRPC_TYPE_INT},
      {"boolean", XMLRPC_TYPE_BOOLEAN},  {"double", XMLRPC_TYPE_DOUBLE},
      {"datetime.iso8601", XMLRPC_TYPE_DATETIME}, {"base64", XMLRPC_TYPE_BASE64},
      {"struct", XMLRPC_TYPE_STRUCT},    {"array", XMLRPC_TYPE_ARRAY},
  };
  for (const auto& t : kTypes) {
    if (strcasecmp(name, t.name) == 0) return t.type;
  }
  return XMLRPC_TYPE_STRING;
}

// A set heap_value takes precedence. A parameter that was never filled reads as "", because
// xmlrpc_command_new zeroes the record and so leaves heap_value NULL and the inline buffer empty.
const char* param_value(const xmlrpc_param* p) {
  return p->heap_value != NULL ? p->heap_value : p->value;
}

int fail(trace_object* trace, int code, const char* text) {
  trace_print(trace, kTraceError, "%s", text);
  return code;
}

// First member of the struct inside a member's value, or NULL.
xml_node* inner_first_member(xml_node* member) {
  xml_node* s = child_named(child_named(member, "value"), "struct");
  return s != NULL ? s->first_child : NULL;
}

// Works in two passes: the first counts the <value> children and adds up their lengths, the second
// copies them back to back, each with its NUL. Elements "a" and "bc" need 2 + 3 = 5 bytes, are
// stored as a, NUL, b, c, NUL, and give value_count 2. Both passes must skip the same children, or
// the copy would outrun the size measured.
int store_array(xmlrpc_param* p, xml_node* array) {
  xml_node* data = child_named(array, "data");
  if (data == NULL) return XMLRPC_ERR_ARRAY_EMPTY;
  int count = 0;
  size_t bytes = 0;
  for (xml_node* v = data->first_child; v != NULL; v = v->next) {
    if (strcasecmp(v->name, "value") != 0) continue;
    ++count;
    bytes += strlen(text_of(v)) + 1;
  }
  if (count == 0) return XMLRPC_ERR_ARRAY_EMPTY;
  char* out = p->value;
  // bytes already includes the NULs, so exactly 128 still fits inline and 129 goes to the heap.
  if (bytes > XMLRPC_INLINE_VALUE) {
    out = static_cast<char*>(malloc(bytes));
    if (out == NULL) return XMLRPC_ERR_VALUE_NO_MEMORY;
    // Stored in the record at once, so that xmlrpc_command_free releases it whatever happens later
    // in the parse.
    p->heap_value = out;
  }
  for (xml_node* v = data->first_child; v != NULL; v = v->next) {
    if (strcasecmp(v->name, "value") != 0) continue;
    size_t n = strlen(text_of(v)) + 1;
    memcpy(out, text_of(v), n);
    out += n;
  }
  p->value_count = count;
  return XMLRPC_OK;
}

int store_scalar(xmlrpc_param* p, const char* text) {
  size_t n = strlen(text);
  // n leaves out the NUL, hence the strict comparison: 127 characters and the NUL fill the inline
  // buffer, while 128 characters go to the heap.
  if (n < XMLRPC_INLINE_VALUE) {
    memcpy(p->value, text, n + 1);
  } else {
    p->heap_value = strdup(text);
    if (p->heap_value == NULL) return XMLRPC_ERR_VALUE_NO_MEMORY;
  }
  p->value_count = 1;
  return XMLRPC_OK;
}

// Builder output: parts are appended while everything fits; the first part
// that does not fit fails the whole text.
struct xmlrpc_out {
  char* buffer;
  size_t room;
  size_t position;
  bool ok;
};

void raw(xmlrpc_out* o, const char* text) {
  // A failed append clears ok, and from then on raw and esc do nothing. The builders can therefore
  // chain appends unchecked and test ok once at the end. raw is for markup, esc for values that
  // may contain special characters.
  if (o->ok) o->ok = xml_append_format(o->buffer, &o->room, &o->position, "%s", text) == 1;
}

void esc(xmlrpc_out* o, const char* text) {
  if (o->ok) o->ok = xml_append_escaped(o->buffer, &o->room, &o->position, text) == 1;
}

// Leaves <value> and <member> open; the caller writes the content and must close both.
void member_open(xmlrpc_out* o, const char* name) {
  raw(o, "<member><name>");
  esc(o, name);
  raw(o, "</name><value>");
}

void plain_member(xmlrpc_out* o, const char* name, const char* value) {
  member_open(o, name);
  esc(o, value);
  raw(o, "</value></member>");
}

// The tag is written unescaped, so it has to be a fixed element name such as those from type_tag,
// not text taken from a command.
void typed_member(xmlrpc_out* o, const char* name, const char* tag, const char* value) {
  member_open(o, name);
  raw(o, "<");
  raw(o, tag);
  raw(o, ">");
  esc(o, value);
  raw(o, "</");
  raw(o, tag);
  raw(o, ">");
  raw(o, "</value></member>");
}

void int_member(xmlrpc_out* o, const char* name, int32_t value) {
  // The longest int32_t, -2147483648, takes 11 characters and a NUL.
  char text[16];
  snprintf(text, sizeof text, "%d", (int)value);
  typed_member(o, name, "int", text);
}

// Reads the layout store_array writes: value_count strings back to back, each step moving past one
// string and its NUL. The count is the only end mark, so it must match what is stored.
void array_member(xmlrpc_out* o, const xmlrpc_param* p) {
  member_open(o, p->name);
  raw(o, "<array><data>");
  const char* v = param_value(p);
  for (int i = 0; i < p->value_count; ++i) {
    raw(o, "<value>");
    esc(o, v);
    raw(o, "</value>");
    v += strlen(v) + 1;
  }
  raw(o, "</data></array></value></member>");
}

// source_name is a parameter because the two directions spell the member differently: "cmdsource"
// in a call, "cmdSource" in a response.
void header_member(xmlrpc_out* o, const xmlrpc_command* r, const char* source_name) {
  member_open(o, "header");
  raw(o, "<struct>");
  plain_member(o, "managername", r->manager_name);
  plain_member(o, source_name, r->command_source);
  raw(o, "</struct></value></member>");
}

void properties_member(xmlrpc_out* o, const xmlrpc_command* r) {
  member_open(o, "cmdproperties");
  raw(o, "<struct>");
  plain_member(o, "cmdpriority", r->priority);
  plain_member(o, "cmdtransid", r->transaction_id);
  raw(o, "</struct></value></member>");
}

// NULL means there is no simple type element: strings are written as untyped values, and the
// caller must handle arrays before it asks. A "long" was decoded as XMLRPC_TYPE_INT, so it is
// written back as "int".
const char* type_tag(int type) {
  switch (type) {
    case XMLRPC_TYPE_INT: return "int";
    case XMLRPC_TYPE_BOOLEAN: return "boolean";
    case XMLRPC_TYPE_DOUBLE: return "double";
    case XMLRPC_TYPE_DATETIME: return "dateTime.iso8601";
    case XMLRPC_TYPE_BASE64: return "base64";
    default: return NULL;
  }
}

// Broadcast output: cut at the end of the buffer instead of failing.
struct cut_out {
  char* buffer;
  size_t size;
  size_t position;
};

// Keeps position at most size - 1, so there is always a byte for the NUL and the buffer is a valid
// string after each call. With size 10 and position 7, 2 bytes are left, and a 5-byte text is cut
// to 2. A size of 0 would make the unsigned subtraction wrap, which is why xmlrpc_build_broadcast
// returns early for it.
void cut_put(cut_out* o, const char* text, size_t n) {
  size_t left = o->size - 1 - o->position;
  if (n > left) n = left;
  memcpy(o->buffer + o->position, text, n);
  o->position += n;
  o->buffer[o->position] = '\0';
}

void cut_raw(cut_out* o, const char* text) { cut_put(o, text, strlen(text)); }

// Escapes one character at a time through a small scratch buffer, because xml_append_escaped
// refuses text that does not fit, whereas a broadcast has to keep as much as there is room for.
void cut_esc(cut_out* o, const char* text) {
  char piece[16];
  for (const char* p = text; *p != '\0'; ++p) {
    size_t room = sizeof piece;
    size_t at = 0;
    char one[2] = {*p, '\0'};
    if (xml_append_escaped(piece, &room, &at, one)) cut_put(o, piece, at);
  }
}

void cut_element(cut_out* o, const char* name, const char* value) {
  cut_raw(o, "<");
  cut_raw(o, name);
  cut_raw(o, ">");
  cut_esc(o, value);
  cut_raw(o, "</");
  cut_raw(o, name);
  cut_raw(o, ">");
}

void cut_number(cut_out* o, const char* name, long long value) {
  char text[24];
  snprintf(text, sizeof text, "%lld", value);
  cut_element(o, name, text);
}

}  // namespace

// The record and its parameters form one zeroed block, with params pointing just behind the
// record. Zeroing matters: heap_value starts as NULL, so a record that is only partly filled can
// be passed to xmlrpc_command_free.
xmlrpc_command* xmlrpc_command_new(int param_count) {
  // A negative count would turn into a huge size in the multiplication below.
  if (param_count < 0) return NULL;
  static_assert(sizeof(xmlrpc_command) % alignof(xmlrpc_param) == 0, "params follow the record");
  xmlrpc_command* r = static_cast<xmlrpc_command*>(
      calloc(1, sizeof(xmlrpc_command) + (size_t)param_count * sizeof(xmlrpc_param)));
  if (r == NULL) return NULL;
  r->param_count = param_count;
  r->params = reinterpret_cast<xmlrpc_param*>(r + 1);
  return r;
}

// The params array lies in the record's own block and goes with the final free; only the heap
// values are separate allocations.
void xmlrpc_command_free(xmlrpc_command* record) {
  if (record == NULL) return;
  for (int i = 0; i < record->param_count; ++i) free(record->params[i].heap_value);
  free(record);
}

// The first child of <value> decides the type; without a child the value is an untyped string.
// name and value point into the tree, so they must be copied before the tree is freed.
int xmlrpc_parse_member(xml_node* member, xmlrpc_member* out) {
  if (member == NULL || out == NULL) return 0;
  xml_node* name = child_named(member, "name");
  xml_node* value = child_named(member, "value");
  if (name == NULL || value == NULL) return 0;
  out->name = text_of(name);
  if (value->first_child == NULL) {
    out->type = XMLRPC_TYPE_STRING;
    out->value = text_of(value);
    out->node = NULL;
  } else {
    out->type = type_of(value->first_child->name);
    out->value = text_of(value->first_child);
    out->node = value->first_child;
  }
  return 1;
}

// Stops at the first bad member. The parameters before it stay filled and those after it stay
// zeroed, while param_count keeps its full value, so the record can still be freed but should not
// be taken as complete.
int xmlrpc_parse_params(trace_object* trace, xmlrpc_command* record, xml_node* first_member) {
  int i = 0;
  // The bound on i protects the array when the list has more members than the record has room for.
  // xmlrpc_parse_call counts the same siblings beforehand, so there the two ends coincide.
  for (xml_node* m = first_member; m != NULL && i < record->param_count; m = m->next, ++i) {
    xmlrpc_member member;
    if (!xmlrpc_parse_member(m, &member)) {
      trace_print(trace, kTraceParam, "Failed to extract parameter from XVQ command\n");
      return XMLRPC_ERR_PARAM_EXTRACT;
    }
    xmlrpc_param* p = &record->params[i];
    xml_copy_cut(p->name, member.name, XMLRPC_PARAM_NAME_MAX);
    p->type = member.type;
    if (member.type == XMLRPC_TYPE_STRUCT) return XMLRPC_ERR_STRUCT_PARAM;
    int rc = member.type == XMLRPC_TYPE_ARRAY ? store_array(p, member.node)
                                              : store_scalar(p, member.value);
    if (rc != XMLRPC_OK) return rc;
  }
  return XMLRPC_OK;
}

// Runs in two stages. The first locates the three structs and checks the first member of each,
// without touching *record. The second allocates the new record, replaces the old one and copies
// the values. An error up to and including XMLRPC_ERR_NO_MEMORY therefore leaves the caller's
// earlier record alone, while codes 12, 13 and 21 to 24 leave a new, partly filled record in
// *record that the caller still has to free.
int xmlrpc_parse_call(xml_node* method_call, xmlrpc_command** record, trace_object* trace) {
  if (record == NULL) return XMLRPC_ERR_NO_RESULT;
  if (method_call == NULL || strcasecmp(method_call->name, "methodCall") != 0) {
    return fail(trace, XMLRPC_ERR_NOT_METHODCALL,
                "Failed to extract XVQ command, root node not a <MethodCall>\n");
  }
  xml_node* method_name = child_named(method_call, "methodName");
  if (method_name == NULL) {
    return fail(trace, XMLRPC_ERR_NO_METHODNAME,
                "Failed to extract XVQ command, missing <MethodName> node\n");
  }
  // Searches the whole subtree of the call, but not the siblings of the call itself.
  xml_node* params = xml_find(method_call, "params", 1, 1);
  if (params == NULL) {
    return fail(trace, XMLRPC_ERR_NO_PARAMS, "Failed to extract XVQ command, missing <params> node\n");
  }

  // Each of these points at the first member of its list, and the rest are reached through next.
  // header and properties point inside the nested struct, parameters at the members of the param's
  // own struct.
  xml_node* header = NULL;
  xml_node* properties = NULL;
  xml_node* parameters = NULL;
  // The params are told apart by the name of their first member, not by position, so they may come
  // in any order. A name other than "header" or "cmdproperties" marks the parameter list. If a
  // kind occurs twice, the later one is used.
  for (xml_node* param = params->first_child; param != NULL; param = param->next) {
    xml_node* first = child_named(child_named(param, "value"), "struct");
    first = first != NULL ? first->first_child : NULL;
    // An empty struct ends here as well, so a call needs at least one command parameter to be
    // decoded.
    if (first == NULL) {
      return fail(trace, XMLRPC_ERR_PARAM_NO_MEMBER,
                  "Failed to extract XVQ command, could not locate first struct member node\n");
    }
    xmlrpc_member member;
    if (!xmlrpc_parse_member(first, &member)) return fail(trace, XMLRPC_ERR_PARAM_MEMBER, kUnexpectedMember);
    if (strcasecmp(member.name, "header") == 0) {
      header = inner_first_member(first);
      if (header == NULL) {
        return fail(trace, XMLRPC_ERR_HEADER_NO_MEMBER,
                    "Failed to extract XVQ command, could not locate first struct member in header\n");
      }
      // Reuses member, which is fine because its name has already been compared. Only the first
      // inner member is checked here; the later ones are checked while copying and have error
      // codes of their own.
      if (!xmlrpc_parse_member(header, &member)) {
        return fail(trace, XMLRPC_ERR_HEADER_MEMBER, kUnexpectedMember);
      }
    } else if (strcasecmp(member.name, "cmdproperties") == 0) {
      properties = inner_first_member(first);
      if (properties == NULL) {
        return fail(trace, XMLRPC_ERR_PROPERTIES_NO_MEMBER,
                    "Failed to extract XVQ command, could not locate first struct member in "
                    "cmdProperties\n");
      }
      if (!xmlrpc_parse_member(properties, &member)) {
        return fail(trace, XMLRPC_ERR_PROPERTIES_MEMBER, kUnexpectedMember);
      }
    } else {
      parameters = first;
    }
  }
  if (header == NULL || properties == NULL || parameters == NULL) {
    return fail(trace, XMLRPC_ERR_MISSING_STRUCT,
                "Failed to extract XVQ command, missing required command XML-RPC struct(s)\n");
  }

  int count = 0;
  // Counts every sibling node, whatever its shape, so that the array has an entry for each one
  // xmlrpc_parse_params may visit.
  for (xml_node* m = parameters; m != NULL; m = m->next) ++count;
  // Allocated before the earlier record is freed, so running out of memory does not cost the
  // caller the old one.
  xmlrpc_command* r = xmlrpc_command_new(count);
  if (r == NULL) return fail(trace, XMLRPC_ERR_NO_MEMORY, "Failed to extract XVQ command, out of memory\n");
  // The earlier record's heap values go with it.
  xmlrpc_command_free(*record);
  *record = r;
  xml_copy_cut(r->method_name, text_of(method_name), XMLRPC_TEXT_MAX);

  // Members with other names are skipped, and one that is absent leaves its field "". Overlong
  // values are cut to the field, not refused.
  for (xml_node* m = header; m != NULL; m = m->next) {
    xmlrpc_member member;
    if (!xmlrpc_parse_member(m, &member)) {
      return fail(trace, XMLRPC_ERR_HEADER_LATER_MEMBER,
                  "Failed to validate XVQ command, unexpected member structure in header\n");
    }
    if (strcasecmp(member.name, "managername") == 0) {
      xml_copy_cut(r->manager_name, member.value, XMLRPC_TEXT_MAX);
    } else if (strcasecmp(member.name, "cmdsource") == 0) {
      xml_copy_cut(r->command_source, member.value, XMLRPC_TEXT_MAX);
    }
  }
  for (xml_node* m = properties; m != NULL; m = m->next) {
    xmlrpc_member member;
    if (!xmlrpc_parse_member(m, &member)) {
      return fail(trace, XMLRPC_ERR_PROPERTIES_LATER_MEMBER,
                  "Failed to validate XVQ command, unexpected member structure in cmdproperties\n");
    }
    if (strcasecmp(member.name, "cmdpriority") == 0) {
      xml_copy_cut(r->priority, member.value, XMLRPC_PRIORITY_MAX);
    } else if (strcasecmp(member.name, "cmdtransid") == 0) {
      xml_copy_cut(r->transaction_id, member.value, XMLRPC_TEXT_MAX);
    }
  }
  // The record stays in *record even when this fails; see the stages described above.
  int rc = xmlrpc_parse_params(trace, r, parameters);
  if (rc != XMLRPC_OK) return fail(trace, rc, kParamsFailed);
  return XMLRPC_OK;
}

// Writes the three params in the order header, cmdproperties, parameters. When the text does not
// fit, the buffer is left holding the part written so far, so only the return value tells whether
// it can be used.
char* xmlrpc_build_call(const xmlrpc_command* record, char* buffer, size_t size) {
  if (record == NULL || buffer == NULL || size == 0) return NULL;
  xmlrpc_out o = {buffer, size, 0, true};
  buffer[0] = '\0';
  raw(&o, "<methodCall><methodName>");
  esc(&o, record->method_name);
  raw(&o, "</methodName><params><param><value><struct>");
  header_member(&o, record, "cmdsource");
  raw(&o, "</struct></value></param><param><value><struct>");
  properties_member(&o, record);
  raw(&o, "</struct></value></param><param><value><struct>");
  for (int i = 0; i < record->param_count; ++i) {
    const xmlrpc_param* p = &record->params[i];
    const char* tag = type_tag(p->type);
    // Arrays have to be tested first: type_tag gives NULL for them, and the last branch would
    // write just their first element.
    if (p->type == XMLRPC_TYPE_ARRAY) {
      array_member(&o, p);
    } else if (tag != NULL) {
      typed_member(&o, p->name, tag, param_value(p));
    } else {
      plain_member(&o, p->name, param_value(p));
    }
  }
  raw(&o, "</struct></value></param></params></methodCall>");
  return o.ok ? buffer : NULL;
}

// Both forms end inside an open <struct> within <params>, which is why one closing line serves the
// two branches. A change to either opening has to keep that nesting.
int xmlrpc_build_response(const xmlrpc_command* record, char* buffer, size_t size) {
  if (record == NULL || buffer == NULL || size == 0) return 0;
  xmlrpc_out o = {buffer, size, 0, true};
  buffer[0] = '\0';
  if (record->result_code != 0) {
    raw(&o, "<methodResponse><fault><value><struct>");
    int_member(&o, "faultCode", record->result_code);
    plain_member(&o, "faultString", record->result_text);
    raw(&o, "</struct></value></fault><params><param><value><struct>");
    header_member(&o, record, "cmdSource");
    properties_member(&o, record);
    // The fault form carries only these two parameters, and writes them as empty members when the
    // command did not have them.
    const char* job = xmlrpc_param_lookup(record, "jobid");
    const char* component = xmlrpc_param_lookup(record, "componentid");
    plain_member(&o, "jobid", job != NULL ? job : "");
    plain_member(&o, "componentid", component != NULL ? component : "");
  } else {
    raw(&o, "<methodResponse><params><param><value><struct>");
    header_member(&o, record, "cmdSource");
    properties_member(&o, record);
    int_member(&o, "cmdresultcode", record->result_code);
    plain_member(&o, "cmdresulttext", record->result_text);
    plain_member(&o, "cmdcomplete", record->complete ? "yes" : "no");
    for (int i = 0; i < record->param_count; ++i) {
      const xmlrpc_param* p = &record->params[i];
      if (p->type == XMLRPC_TYPE_ARRAY) {
        array_member(&o, p);
      } else {
        // Scalars go out untyped whatever their type, unlike in xmlrpc_build_call, which names the
        // type element.
        plain_member(&o, p->name, param_value(p));
      }
    }
  }
  raw(&o, "</struct></value></param></params></methodResponse>");
  return o.ok ? 1 : 0;
}

char* xmlrpc_build_broadcast(const xmlrpc_command* record, char* buffer, size_t size,
                             const xmlrpc_command_info* info) {
  if (buffer == NULL || size == 0) return buffer;
  cut_out o = {buffer, size, 0};
  buffer[0] = '\0';
  // For each of the three names info wins over the record, and with neither given the elements are
  // still written, but empty.
  const char* name = info != NULL ? info->command_name : record != NULL ? record->method_name : "";
  const char* source = info != NULL ? info->command_source : record != NULL ? record->command_source : "";
  const char* manager = info != NULL ? info->manager_name : record != NULL ? record->manager_name : "";
  cut_raw(&o, "<xvqbroadcastgenerate><stats>");
  cut_element(&o, "cmdname", name);
  // In <stats>, cmdprocess carries the command source and cmdsource the manager name. In
  // <commandinfo> below, cmdsource carries the command source.
  cut_element(&o, "cmdprocess", source);
  cut_element(&o, "cmdsource", manager);
  cut_raw(&o, "</stats>");
  if (info != NULL) {
    cut_raw(&o, "<commandinfo>");
    cut_element(&o, "cmdmanagername", info->manager_name);
    cut_element(&o, "cmdname", info->command_name);
    cut_element(&o, "cmdsource", info->command_source);
    cut_raw(&o, "<cmdparams>");
    // -1 leaves an element out. xmlrpc_command_info_from sets an absent estimate to 0, not -1, so
    // in that case a queuetimeestimate of 0 is written.
    if (info->queue_time_estimate != -1) cut_number(&o, "queuetimeestimate", info->queue_time_estimate);
    if (info->throttle != -1) cut_number(&o, "throttle", info->throttle);
    if (info->floor != -1) cut_number(&o, "floor", info->floor);
    if (info->ceiling != -1) cut_number(&o, "ceiling", info->ceiling);
    if (info->command_type != -1) cut_number(&o, "commandtype", info->command_type);
    if (info->issuer_name[0] != '\0') cut_element(&o, "issuername", info->issuer_name);
    cut_raw(&o, "</cmdparams></commandinfo>");
  }
  cut_raw(&o, "</xvqbroadcastgenerate>");
  return buffer;
}

void xmlrpc_command_info_from(const xmlrpc_command* record, xmlrpc_command_info* info) {
  if (info == NULL) return;
  // Saved across the memset, since kind belongs to the broker and not to the command.
  int32_t kind = info->kind;
  memset(info, 0, sizeof *info);
  info->kind = kind;
  // 0 could be a real value for these fields, so -1 has to mark them absent; the memset alone
  // would not do.
  info->throttle = -1;
  info->floor = -1;
  info->ceiling = -1;
  info->command_type = -1;
  if (record == NULL) return;
  xml_copy_cut(info->command_name, record->method_name, XMLRPC_TEXT_MAX);
  xml_copy_cut(info->manager_name, record->manager_name, XMLRPC_TEXT_MAX);
  xml_copy_cut(info->command_source, record->command_source, XMLRPC_TEXT_MAX);
  // An empty or unparsable number leaves its field as it was. When a name is repeated, the last
  // usable value wins, and throttle and agentbandwidth share one field: "throttle" 500 followed by
  // "agentbandwidth" 800 gives 800.
  for (int i = 0; i < record->param_count; ++i) {
    const xmlrpc_param* p = &record->params[i];
    const char* v = param_value(p);
    if (v[0] == '\0') continue;
    int32_t number = 0;
    if (strcasecmp(p->name, "queuetimeestimate") == 0) {
      int64_t estimate = 0;
      if (parse_int64(v, &estimate) == 0) info->queue_time_estimate = estimate;
    } else if (strcasecmp(p->name, "throttle") == 0 || strcasecmp(p->name, "agentbandwidth") == 0) {
      if (parse_int32(v, &number) == 0) info->throttle = number;
    } else if (strcasecmp(p->name, "floor") == 0) {
      if (parse_int32(v, &number) == 0) info->floor = number;
    } else if (strcasecmp(p->name, "ceiling") == 0) {
      if (parse_int32(v, &number) == 0) info->ceiling = number;
    } else if (strcasecmp(p->name, "commandtype") == 0) {
      if (parse_int32(v, &number) == 0) info->command_type = number;
    } else if (strcasecmp(p->name, "issuername") == 0) {
      xml_copy_cut(info->issuer_name, v, XMLRPC_TEXT_MAX);
    }
  }
}

// The pointer refers to the record's own storage and lasts only as long as the record. For an
// array parameter it shows the first element.
const char* xmlrpc_param_lookup(const xmlrpc_command* record, const char* name) {
  if (record == NULL || name == NULL) return NULL;
  for (int i = 0; i < record->param_count; ++i) {
    if (strcasecmp(record->params[i].name, name) == 0) return param_value(&record->params[i]);
  }
  return NULL;
}

// The byte 0xFF does not occur in valid UTF-8, so for such text the exchange can be undone
// exactly.
char* xmlrpc_escape_newlines(char* text) {
  if (text == NULL) return NULL;
  for (char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') *p = (char)0xFF;
  }
  return text;
}

char* xmlrpc_unescape_newlines(char* text) {
  if (text == NULL) return NULL;
  for (char* p = text; *p != '\0'; ++p) {
    // The cast is needed where plain char is signed: *p is then -1 and would never equal the int
    // 0xFF.
    if (*p == (char)0xFF) *p = '\n';
  }
  return text;
}
