// libFuzzer target for the JSON library: the tree builder with the input's
// first byte choosing the options, and the streaming parser with every option on.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "engine/session/codec/json.h"

namespace {

// Parses the same text twice: into a tree that is then walked node by node, and one character at a
// time through the streaming parser. The first result sets what is demanded of the second pass,
// and refused text only has to get through it without crashing. A failed check aborts, which
// libFuzzer reports as a crash.
void check(bool condition) {
  if (!condition) abort();
}

// Walks the tree without recursion and checks every value is well formed.
void walk(json_value* root) {
  size_t capacity = 64;
  size_t count = 0;
  json_value** stack = static_cast<json_value**>(malloc(capacity * sizeof *stack));
  check(stack != NULL);
  stack[count++] = root;
  while (count > 0) {
    json_value* v = stack[--count];
    int code = v->type->code;
    check(code >= JSON_TYPE_NULL && code <= JSON_TYPE_OBJECT);
    if (code == JSON_TYPE_STRING) {
      const char* chars = json_string_value(v);
      // Using the stored length, not strlen, tests the real end even when the string holds a NUL
      // inside.
      check(chars != NULL && chars[v->data.string->length] == '\0');
      continue;
    }
    if (code != JSON_TYPE_ARRAY && code != JSON_TYPE_OBJECT) continue;
    uint32_t n = code == JSON_TYPE_ARRAY ? v->data.array.count : v->data.object.count;
    // An object pushes two entries per member, so reserving 2 * n covers both kinds and the pushes
    // below go unchecked. With count 10 and n 100, 210 exceeds 64 and capacity becomes 274.
    if (count + 2 * (size_t)n > capacity) {
      capacity = count + 2 * (size_t)n + 64;
      stack = static_cast<json_value**>(realloc(stack, capacity * sizeof *stack));
      check(stack != NULL);
    }
    if (code == JSON_TYPE_ARRAY) {
      for (uint32_t i = 0; i < n; ++i) stack[count++] = v->data.array.items[i];
      continue;
    }
    json_iter it;
    check(json_iter_init(json_object_members(v), &it) == 0);
    for (json_member* m = json_iter_next(&it); m != NULL; m = json_iter_next(&it)) {
      check(json_string_chars(json_member_key(m)) != NULL);
      stack[count++] = m->key;
      stack[count++] = json_member_value(m);
    }
  }
  free(stack);
}

int ignore_events(void*, int, const json_event_data*) { return 1; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  json_parse_options options;
  // The low seven bits give depths from 0 to 508 in steps of 4 and the top bit allows comments:
  // 0x85 gives 20 with comments on.
  options.max_depth = (uint16_t)((data[0] & 0x7F) * 4);
  options.allow_comments = (uint8_t)(data[0] >> 7);
  const char* text = reinterpret_cast<const char*>(data + 1);
  size_t length = size - 1;

  json_value* root = NULL;
  json_parse_position position = {};
  int rc = json_parse_string(&root, text, length, &options, &position);
  if (rc == 0) {
    check(root != NULL);
    check(position.offset == length);
    walk(root);
    json_value_release(root);
  } else {
    // A failed parse must leave no tree behind, as nothing is released on this path.
    check(root == NULL);
  }

  json_parser_config config;
  json_parser_config_init(&config);
  config.depth = -1;
  config.allow_comments = 1;
  config.handle_floats_manually = 1;
  config.callback = ignore_events;
  json_parser* parser = json_parser_new(&config);
  check(parser != NULL);
  bool accepted = true;
  for (size_t i = 0; i < length && accepted; ++i) {
    accepted = json_parser_char(parser, (unsigned char)text[i]) == 1;
  }
  if (accepted) json_parser_done(parser);
  // Whatever the tree builder accepted, the most permissive parser accepts too.
  if (rc == 0) check(accepted && json_parser_error(parser) == 0);
  json_parser_free(parser);
  return 0;
}
