// libFuzzer target for the XML element tree and the XML-RPC command codec:
// parses the input, decodes any methodCall, and checks that what the
// builders write parses again to the same command.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "engine/session/codec/xml_tree.h"
#include "engine/session/codec/xmlrpc.h"

namespace {

void check(bool condition) {
  if (!condition) abort();
}

// The parser turns a carriage return (with a following line feed) into a
// line feed, so a value holding one comes back that way.
std::string normalised(const char* text) {
  // A CR is dropped when an LF follows, since that LF is copied on the next pass, and a lone CR
  // becomes an LF: "a\r\nb\rc" gives "a\nb\nc".
  std::string out;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\r') {
      if (p[1] != '\n') out += '\n';
      continue;
    }
    out += *p;
  }
  return out;
}

bool same_text(const char* a, const char* b) { return normalised(a) == normalised(b); }

// Values lie back to back, each ended by a NUL, and the terminators are counted: "ab" and "" take
// 3 + 1 = 4 bytes. No values gives 0.
size_t value_bytes(const xmlrpc_param* p) {
  const char* v = p->heap_value != NULL ? p->heap_value : p->value;
  const char* at = v;
  for (int i = 0; i < p->value_count; ++i) at += strlen(at) + 1;
  return (size_t)(at - v);
}

// The counts are compared first, so one loop can walk both lists. Each side advances by its own
// length, because a CR LF on one side may be a single LF on the other.
bool same_param(const xmlrpc_param* a, const xmlrpc_param* b) {
  if (!same_text(a->name, b->name) || a->type != b->type || a->value_count != b->value_count) return false;
  const char* va = a->heap_value != NULL ? a->heap_value : a->value;
  const char* vb = b->heap_value != NULL ? b->heap_value : b->value;
  for (int i = 0; i < a->value_count; ++i) {
    if (!same_text(va, vb)) return false;
    va += strlen(va) + 1;
    vb += strlen(vb) + 1;
  }
  return true;
}

// The tree is handed out even when decoding fails, so the caller frees it in either case. A record
// is returned only on success and then belongs to the caller; a partial one is freed here.
xmlrpc_command* decode(const char* text, xml_node** tree_out) {
  char error[512];
  xml_node* tree = xml_parse(text, error, sizeof error, 1);
  *tree_out = tree;
  if (tree == NULL) return NULL;
  xmlrpc_command* record = NULL;
  int rc = xmlrpc_parse_call(xml_find(tree, "methodCall", 1, 1), &record, NULL);
  if (rc != 0) {
    xmlrpc_command_free(record);
    return NULL;
  }
  return record;
}

void check_call_round_trip(const xmlrpc_command* r) {
  static char buffer[XMLRPC_BUFFER_SIZE];
  // A call the builder declines, for instance one too big for the buffer, ends the check without a
  // failure.
  if (xmlrpc_build_call(r, buffer, sizeof buffer) == NULL) return;
  xml_node* tree = NULL;
  xmlrpc_command* back = decode(buffer, &tree);
  check(back != NULL);
  check(same_text(r->method_name, back->method_name));
  check(same_text(r->manager_name, back->manager_name));
  check(same_text(r->command_source, back->command_source));
  check(same_text(r->priority, back->priority));
  check(same_text(r->transaction_id, back->transaction_id));
  check(r->param_count == back->param_count);
  for (int i = 0; i < r->param_count; ++i) {
    check(same_param(&r->params[i], &back->params[i]));
    // Even an empty value takes its terminator, so this demands at least one value for each
    // parameter.
    check(value_bytes(&back->params[i]) > 0);
  }
  xmlrpc_command_free(back);
  xml_free(tree, 1);
}

// Overwrites the record's result fields, so it runs after the checks that read the record as
// decoded.
void check_response(xmlrpc_command* r, int32_t code) {
  static char buffer[XMLRPC_BUFFER_SIZE];
  r->result_code = code;
  r->complete = 1;
  // Markup characters, which must be escaped for the response to parse again.
  strcpy(r->result_text, "<&>");
  if (!xmlrpc_build_response(r, buffer, sizeof buffer)) return;
  char error[512];
  xml_node* tree = xml_parse(buffer, error, sizeof error, 1);
  check(tree != NULL);
  xml_free(tree, 1);
}

// Serialising, parsing and serialising again reaches a fixed point.
void check_tree_round_trip(const xml_node* document) {
  char* first = xml_to_text(document);
  if (first == NULL) return;
  char error[512];
  xml_node* again = xml_parse(first, error, sizeof error, 1);
  check(again != NULL);
  char* second = xml_to_text(again->first_child);
  if (second != NULL) {
    xml_node* third = xml_parse(second, error, sizeof error, 1);
    check(third != NULL);
    char* last = xml_to_text(third->first_child);
    // The second and third texts are compared, not the first, which may still differ from what its
    // own parse writes.
    check(last != NULL && strcmp(second, last) == 0);
    free(last);
    xml_free(third, 1);
  }
  free(second);
  xml_free(again, 1);
  free(first);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();  // the parser reads up to the first NUL

  xml_node* tree = NULL;
  xmlrpc_command* record = decode(text.c_str(), &tree);
  if (tree != NULL) check_tree_round_trip(tree->first_child);
  if (record != NULL) {
    check_call_round_trip(record);
    xmlrpc_command_info info;
    // A marker value: the call below must leave this field as the caller set it.
    info.kind = 3;
    xmlrpc_command_info_from(record, &info);
    check(info.kind == 3);
    char broadcast[512];
    xmlrpc_build_broadcast(record, broadcast, sizeof broadcast, &info);
    check(strlen(broadcast) < sizeof broadcast);
    check_response(record, 0);
    check_response(record, 5);
    xmlrpc_command_free(record);
  }
  xml_free(tree, 1);

  std::string line = text;
  // Edited in place, on a copy. The search below covers the original length, as the edit cannot
  // change the string's size.
  xmlrpc_escape_newlines(&line[0]);
  check(line.find('\n') == std::string::npos);
  return 0;
}
