// XML element tree on top of expat.
//
// Trees can come from a peer and be deeply nested, so free, find and
// serialise walk the tree with its parent links instead of recursing.

#include "engine/session/codec/xml_tree.h"

#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <expat.h>

#include "engine/runtime/thread.h"

namespace {

const char kParseInProgress[] = "ERROR: There is already an existing XML parse in progress!";

// While expat runs: the pseudo-root, the node receiving content and its last
// child (new elements are linked after it).
struct xml_parse_state {
  // Nodes hang from this nameless root from their start tag on, so freeing it after a failed parse
  // also reaches elements that were still open.
  xml_node* root;
  xml_node* current;
  // NULL means the next element becomes the first child of current. For "<a><b/><c/></a>", the end
  // of b stores b here, so c is then linked as b's next; opening an element clears it again.
  xml_node* last_child;
};

pthread_mutex_t g_init_mutex = PTHREAD_MUTEX_INITIALIZER;
// Being recursive, it makes other threads wait but lets the thread that is already parsing back
// in. That nested call is caught by g_state, not by the lock.
int g_lock = -1;             // recursive engine lock around every parse
XML_Parser g_parser = NULL;  // the process-wide parser
xml_parse_state* g_state = NULL;  // registered while a parse runs

// The handlers receive the parser itself, because xml_parse calls XML_UseParserAsHandlerArg; the
// build state is therefore fetched from the user data.
xml_parse_state* state_of(void* parser) {
  return static_cast<xml_parse_state*>(XML_GetUserData(static_cast<XML_Parser>(parser)));
}

void stop_parse(void* parser) {
  // Not resumable: the parse then fails with expat's "parsing aborted".
  XML_StopParser(static_cast<XML_Parser>(parser), XML_FALSE);
}

void copy_error(char* error, size_t error_size, const char* text) {
  if (error == NULL || error_size == 0) return;
  snprintf(error, error_size, "%s", text != NULL ? text : "");
}

// The attribute pairs lie in the same allocation as the node, and their strings in attr_block, so
// neither needs a free of its own.
void free_node(xml_node* node) {
  free(node->text);
  free(node->attr_block);
  free(node);
}

// Frees top and everything below it without recursion.
void free_subtree(xml_node* top) {
  xml_node* cur = top;
  for (;;) {
    while (cur->first_child != NULL) cur = cur->first_child;
    // Tested before the links are read, so the siblings and parent of top are never followed.
    if (cur == top) {
      free_node(cur);
      return;
    }
    xml_node* next = cur->next;
    xml_node* parent = cur->parent;
    free_node(cur);
    if (next != NULL) {
      cur = next;
    } else {
      // Reached once the last child is gone. Clearing the pointer makes the parent look like a
      // leaf, so the next round frees it instead of descending into freed memory.
      parent->first_child = NULL;
      cur = parent;
    }
  }
}

// Ignores letter case, so "Item" finds "ITEM".
bool name_is(const xml_node* node, const char* name) { return strcasecmp(node->name, name) == 0; }

// Attribute bytes: each name and value with its NUL. -1 when it overflows.
long long attribute_bytes(const char** attributes, int* count) {
  long long bytes = 0;
  int n = 0;
  for (const char** a = attributes; a != NULL && a[0] != NULL && a[1] != NULL; a += 2) {
    bytes += (long long)strlen(a[0]) + strlen(a[1]) + 2;
    if (bytes > INT_MAX) return -1;
    ++n;
  }
  *count = n;
  return bytes;
}

// Capacity for a text of n bytes: 1024, 2048, then whole 4096-byte steps.
size_t text_capacity_for(size_t n) {
  if (n < 1023) return 1024;
  if (n < 2047) return 2048;
  return (n / 4096) * 4096 + 4096;
}

bool open_tag(const xml_node* node, char* buffer, size_t* room, size_t* position) {
  // An empty name marks the pseudo-root made by xml_parse, which is written as "root" and has no
  // attributes to print.
  if (node->name[0] == '\0') {
    if (!xml_append_format(buffer, room, position, "<root>")) return false;
  } else {
    if (!xml_append_format(buffer, room, position, "<%s", node->name)) return false;
    for (int i = 0; i < node->attr_count; ++i) {
      if (!xml_append_format(buffer, room, position, " %s=\"", node->attrs[i].name)) return false;
      if (!xml_append_escaped(buffer, room, position, node->attrs[i].value)) return false;
      if (!xml_append_format(buffer, room, position, "\"")) return false;
    }
    if (!xml_append_format(buffer, room, position, ">")) return false;
  }
  // An element's text is written in full ahead of its children, since the node keeps one joined
  // text and not the places where children interrupted it.
  return node->text == NULL || xml_append_escaped(buffer, room, position, node->text);
}

bool close_tag(const xml_node* node, char* buffer, size_t* room, size_t* position) {
  if (node->name[0] == '\0') return xml_append_format(buffer, room, position, "</root>");
  return xml_append_format(buffer, room, position, "</%s>", node->name);
}

// NULL means the character is written as it stands. Both passes of xml_append_escaped rely on this
// one table, so the measured and the written length agree.
const char* entity_for(char c) {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&apos;";
    default: return NULL;
  }
}

// Takes the lock and readies the parser. 1 ready (lock held), -1 another
// parse is registered (lock released), 0 failure (nothing held).
int xml_parser_prepare(void) {
  // Guards only the lazy creation and is dropped before waiting for the engine lock, so a long
  // parse does not block it. Whatever failed to be created is tried again on the next call.
  pthread_mutex_lock(&g_init_mutex);
  if (g_lock < 0) g_lock = lock_create(0);
  if (g_lock >= 0 && g_parser == NULL) g_parser = XML_ParserCreate("UTF-8");
  bool ready = g_lock >= 0 && g_parser != NULL;
  pthread_mutex_unlock(&g_init_mutex);
  if (!ready) return 0;
  if (lock_acquire(g_lock, -1) != THREAD_WAIT_DONE) return 0;
  // Checked before the reset: resetting under a running parse would pull the
  // parser out from under it.
  if (g_state != NULL) {
    lock_release(g_lock);
    return -1;
  }
  // The reset also clears the handlers and the user data, which is why xml_parse installs them for
  // every document.
  if (!XML_ParserReset(g_parser, "UTF-8")) {
    lock_release(g_lock);
    return 0;
  }
  return 1;
}

// Runs expat over the whole text; texts beyond expat's int length go in pieces.
bool run_expat(const char* text, int final_flag) {
  size_t left = strlen(text);
  const size_t piece = (size_t)INT_MAX / 2;
  // The body runs at least once, so an empty text still reaches expat and, with the final flag, is
  // reported as an error.
  do {
    size_t n = left < piece ? left : piece;
    // Only the last piece may carry the final flag. A text of 1,500,000,000 bytes goes as
    // 1,073,741,823 bytes without it and then 426,258,177 with it.
    int last = n == left;
    if (XML_Parse(g_parser, text, (int)n, last && final_flag) != XML_STATUS_OK) return false;
    text += n;
    left -= n;
  } while (left > 0);
  return true;
}

}  // namespace

// Builds a tree under a nameless pseudo-root by letting expat call the three handlers below, which
// share one xml_parse_state. The caller owns the returned root and releases it with xml_free. On
// failure the result is NULL and error, when given, holds the reason, cut to error_size.
xml_node* xml_parse(const char* text, char* error, size_t error_size, int final_flag) {
  if (error != NULL && error_size > 0) error[0] = '\0';
  int prepared = xml_parser_prepare();
  if (prepared == -1) {
    copy_error(error, error_size, kParseInProgress);
    return NULL;
  }
  if (prepared == 0) {
    copy_error(error, error_size, XML_ErrorString(XML_ERROR_NO_MEMORY));
    return NULL;
  }
  xml_parse_state* state = static_cast<xml_parse_state*>(calloc(1, sizeof(xml_parse_state)));
  xml_node* root = static_cast<xml_node*>(calloc(1, sizeof(xml_node)));
  if (state == NULL || root == NULL) {
    free(state);
    free(root);
    lock_release(g_lock);
    copy_error(error, error_size, XML_ErrorString(XML_ERROR_NO_MEMORY));
    return NULL;
  }
  // The pseudo-root has no end tag, so it counts as closed from the start. Elements get the mark
  // in xml_end_element, so one left open by a parse without the final flag keeps 0.
  root->closed = 1;
  state->root = root;
  state->current = root;
  g_state = state;
  XML_SetUserData(g_parser, state);
  XML_SetElementHandler(g_parser, xml_start_element, xml_end_element);
  XML_SetCharacterDataHandler(g_parser, xml_character_data);
  XML_UseParserAsHandlerArg(g_parser);

  bool ok = run_expat(text != NULL ? text : "", final_flag);
  if (!ok) {
    // The code has to be read while the lock is held, before another parse can reset the shared
    // parser.
    const char* message = XML_ErrorString(XML_GetErrorCode(g_parser));
    copy_error(error, error_size, message != NULL ? message : "unknown XML error");
    xml_free(root, 1);
    root = NULL;
  }
  // Without the final flag the document is left open; nothing can continue it,
  // so the state and the lock are released here as well.
  XML_SetUserData(g_parser, NULL);
  // Must be cleared before the lock is released; otherwise the next caller would see a parse in
  // progress and be refused.
  g_state = NULL;
  free(state);
  lock_release(g_lock);
  return root;
}

// Copies everything it keeps, because expat's strings last only for the callback. The node is
// linked into the tree only after all allocations have succeeded, so a failure leaves no
// half-built node behind.
void xml_start_element(void* parser, const char* name, const char** attributes) {
  xml_parse_state* state = state_of(parser);
  if (state == NULL) {
    stop_parse(parser);
    return;
  }
  int count = 0;
  long long bytes = attribute_bytes(attributes, &count);
  if (bytes < 0) {
    stop_parse(parser);
    return;
  }
  // The extra pair stays zeroed by calloc, so the array ends with a NULL name even when there are
  // no attributes.
  size_t pairs = (size_t)count + 1;
  xml_node* node = static_cast<xml_node*>(calloc(1, sizeof(xml_node) + pairs * sizeof(xml_attr)));
  char* block = count > 0 ? static_cast<char*>(calloc(1, (size_t)bytes)) : NULL;
  if (node == NULL || (count > 0 && block == NULL)) {
    free(node);
    free(block);
    stop_parse(parser);
    return;
  }
  static_assert(sizeof(xml_node) % alignof(xml_attr) == 0, "pairs follow the node");
  node->attrs = reinterpret_cast<xml_attr*>(node + 1);
  node->attr_block = block;
  node->attr_count = count;
  // Names and values are packed one after another, each with its NUL; the total matches what
  // attribute_bytes counted from the same strings.
  char* at = block;
  for (int i = 0; i < count; ++i) {
    size_t name_length = strlen(attributes[2 * i]) + 1;
    size_t value_length = strlen(attributes[2 * i + 1]) + 1;
    memcpy(at, attributes[2 * i], name_length);
    node->attrs[i].name = at;
    at += name_length;
    memcpy(at, attributes[2 * i + 1], value_length);
    node->attrs[i].value = at;
    at += value_length;
  }
  // A name that is too long is shortened, not refused. Nesting is unaffected, since end tags are
  // matched by expat and not against this copy.
  xml_copy_cut(node->name, name != NULL ? name : "", XML_NAME_MAX);

  xml_node* parent = state->current;
  node->parent = parent;
  node->prev = state->last_child;
  if (state->last_child != NULL) {
    state->last_child->next = node;
  } else {
    parent->first_child = node;
  }
  state->current = node;
  state->last_child = NULL;
}

// Steps back to the parent and remembers the closed element as the place to link its next sibling.
// The pseudo-root is never popped, so current stays valid for the whole parse.
void xml_end_element(void* parser, const char* name) {
  xml_parse_state* state = state_of(parser);
  if (state == NULL || state->current == NULL || state->current == state->root) {
    stop_parse(parser);
    return;
  }
  state->current->closed = 1;
  state->last_child = state->current;
  state->current = state->current->parent;
}

// Expat may deliver one run of text in several calls, so each piece is appended. Pieces on both
// sides of a child are joined too: "a<b/>c" leaves "ac" in the outer element.
void xml_character_data(void* parser, const char* text, int length) {
  xml_parse_state* state = state_of(parser);
  if (state == NULL || state->current == NULL || length < 0) {
    stop_parse(parser);
    return;
  }
  xml_node* node = state->current;
  size_t n = node->text_length + (size_t)length;
  // The first test catches a wrapped sum; the second keeps the rounding up in text_capacity_for
  // from wrapping.
  if (n < node->text_length || n > SIZE_MAX - 8192) {
    stop_parse(parser);
    return;
  }
  size_t capacity = text_capacity_for(n);
  if (node->text_capacity < capacity) {
    // The old buffer stays with the node until realloc succeeds, so after a failure it is still
    // freed with the tree.
    char* grown = static_cast<char*>(realloc(node->text, capacity));
    if (grown == NULL) {
      stop_parse(parser);
      return;
    }
    node->text = grown;
    node->text_capacity = capacity;
  }
  if (length > 0) memcpy(node->text + node->text_length, text, (size_t)length);
  node->text_length = n;
  node->text[n] = '\0';
}

// Frees the node with its subtree and, with with_siblings, the siblings after it; earlier siblings
// stay and their list then ends at prev.
void xml_free(xml_node* node, int with_siblings) {
  if (node == NULL) return;
  xml_node* prev = node->prev;
  xml_node* next = node->next;
  xml_node* parent = node->parent;
  // Unlink first so the surviving tree never points at freed nodes.
  xml_node* after = with_siblings ? NULL : next;
  if (prev != NULL) {
    prev->next = after;
  } else if (parent != NULL && parent->first_child == node) {
    parent->first_child = after;
  }
  if (after != NULL) after->prev = prev;

  node->prev = NULL;
  node->next = NULL;
  node->parent = NULL;
  free_subtree(node);
  if (!with_siblings) return;
  while (next != NULL) {
    // Has to be read before the sibling is freed.
    xml_node* following = next->next;
    next->prev = NULL;
    next->next = NULL;
    next->parent = NULL;
    free_subtree(next);
    next = following;
  }
}

// Tests node first, then what lies below it, then does the same for each following sibling unless
// no_siblings is set. Without deep, the direct children are still searched, but nothing further
// down.
xml_node* xml_find(xml_node* node, const char* name, int no_siblings, int deep) {
  if (name == NULL) return NULL;
  for (xml_node* top = node; top != NULL; top = no_siblings ? NULL : top->next) {
    if (name_is(top, name)) return top;
    if (!deep) {
      for (xml_node* c = top->first_child; c != NULL; c = c->next) {
        if (name_is(c, name)) return c;
      }
      continue;
    }
    // Depth-first, document order below top.
    xml_node* c = top->first_child;
    while (c != NULL) {
      if (name_is(c, name)) return c;
      if (c->first_child != NULL) {
        c = c->first_child;
        continue;
      }
      while (c != top && c->next == NULL) c = c->parent;
      // Climbing back to top means its subtree is exhausted; the siblings of top are left to the
      // outer loop, which honours no_siblings.
      c = c == top ? NULL : c->next;
    }
  }
  return NULL;
}

// Opens tags on the way down and closes them on the way back up, so a leaf comes out as "<b></b>".
// Siblings of node are not written. After a failure the buffer may hold the part already written.
char* xml_serialise(const xml_node* node, char* buffer, size_t* room, size_t* position) {
  if (node == NULL || buffer == NULL || room == NULL || position == NULL) return NULL;
  if (!open_tag(node, buffer, room, position)) return NULL;
  const xml_node* c = node->first_child;
  while (c != NULL) {
    if (!open_tag(c, buffer, room, position)) return NULL;
    if (c->first_child != NULL) {
      c = c->first_child;
      continue;
    }
    for (;;) {
      if (!close_tag(c, buffer, room, position)) return NULL;
      if (c->next != NULL) {
        c = c->next;
        break;
      }
      c = c->parent;
      // The tag of node itself is closed after the loop, so the climb stops here without closing
      // it.
      if (c == node) {
        c = NULL;
        break;
      }
    }
  }
  if (!close_tag(node, buffer, room, position)) return NULL;
  return buffer;
}

// The caller frees the result with free. The buffer has a fixed size and does not grow: a tree
// whose text does not fit gives NULL, as does a NULL node.
char* xml_to_text(const xml_node* node) {
  char* buffer = static_cast<char*>(malloc(XML_TEXT_BUFFER_SIZE));
  if (buffer == NULL) return NULL;
  buffer[0] = '\0';
  size_t room = XML_TEXT_BUFFER_SIZE;
  size_t position = 0;
  if (xml_serialise(node, buffer, &room, &position) == NULL) {
    free(buffer);
    return NULL;
  }
  return buffer;
}

int xml_append_format(char* buffer, size_t* room, size_t* position, const char* format, ...) {
  if (buffer == NULL || room == NULL || position == NULL || format == NULL || *room == 0) return 0;
  va_list args;
  va_start(args, format);
  int n = vsnprintf(buffer + *position, *room, format, args);
  va_end(args);
  // room includes the NUL, so with room 4 "abc" fits and "abcd" is refused. The NUL is put back at
  // position, which drops the truncated output and leaves both counters as they were.
  if (n < 0 || (size_t)n >= *room) {
    buffer[*position] = '\0';
    return 0;
  }
  *room -= (size_t)n;
  *position += (size_t)n;
  return 1;
}

int xml_append_escaped(char* buffer, size_t* room, size_t* position, const char* text) {
  if (buffer == NULL || room == NULL || position == NULL || *room == 0) return 0;
  if (text == NULL) text = "";
  size_t needed = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    const char* entity = entity_for(*p);
    needed += entity != NULL ? strlen(entity) : 1;
  }
  // Measured before anything is written, so a refusal leaves the buffer untouched. "a<b" needs 1 +
  // 4 + 1 = 6 bytes and therefore a room of at least 7.
  if (needed >= *room) return 0;
  char* out = buffer + *position;
  for (const char* p = text; *p != '\0'; ++p) {
    const char* entity = entity_for(*p);
    if (entity != NULL) {
      size_t n = strlen(entity);
      memcpy(out, entity, n);
      out += n;
    } else {
      *out++ = *p;
    }
  }
  *out = '\0';
  *room -= needed;
  *position += needed;
  return 1;
}

// out must hold max + 1 bytes. With max 4, "abc" followed by a two-byte character is 5 bytes long;
// the cut at 4 would fall inside that character, so it moves back to 3 and "abc" is stored.
void xml_copy_cut(char* out, const char* text, size_t max) {
  if (out == NULL) return;
  if (text == NULL) text = "";
  // Looking one byte past max is enough to tell an exact fit from a text that must be cut, without
  // scanning all of a long one.
  size_t n = strnlen(text, max + 1);
  if (n > max) {
    n = max;
    // Step back over continuation bytes so no character is split.
    while (n > 0 && ((unsigned char)text[n] & 0xC0) == 0x80) --n;
  }
  memcpy(out, text, n);
  out[n] = '\0';
}
