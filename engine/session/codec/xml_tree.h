#pragma once
// XML element tree: turns a received XML text into a tree of element nodes
// (expat does the parsing), finds elements by name and writes a tree back as
// XML text.
//
// One expat parser serves the whole process, guarded by one recursive engine
// lock: parses from different threads run one after the other. Trees are
// never shared, so search, free and serialisation take no lock.
//
// A parsed document comes back as a pseudo-root: a node with an empty name
// whose first child is the document element. Serialising from the
// pseudo-root wraps the document in "<root>" ... "</root>".
//
// Text and attribute values are written escaped (& < > " '); the parser
// reads both the escaped and the plain forms.

#include <stddef.h>

enum {
  XML_NAME_MAX = 255,           // longer element names are cut
  XML_TEXT_BUFFER_SIZE = 32768, // buffer of xml_to_text
};

typedef struct xml_attr {
  const char* name;   // NULL in the terminating pair
  const char* value;
} xml_attr;

typedef struct xml_node {
  struct xml_node* parent;       // NULL for the pseudo-root
  struct xml_node* prev;
  struct xml_node* next;
  struct xml_node* first_child;  // children in document order
  char name[XML_NAME_MAX + 1];   // "" for the pseudo-root
  char* text;                    // all character data directly inside, NUL-terminated; NULL when none
  size_t text_length;
  size_t text_capacity;
  int closed;                    // end tag seen (always set on the pseudo-root)
  int attr_count;
  char* attr_block;              // names and values, NUL-terminated, back to back
  xml_attr* attrs;               // attr_count pairs and a terminating {NULL, NULL}
} xml_node;

// Parses the whole NUL-terminated text. Returns the pseudo-root, or NULL with
// the parser's error text (at most error_size - 1 characters and a NUL) in
// error when it is given. final_flag 1: the text is a complete document.
xml_node* xml_parse(const char* text, char* error, size_t error_size, int final_flag);

// Frees the node and its subtree and unlinks it from its parent and siblings.
// With with_siblings set the node's following siblings are freed as well.
void xml_free(xml_node* node, int with_siblings);

// Finds the first node named name (case-insensitive) in document order: the
// node itself, then its children (their subtrees too when deep is set), then,
// unless no_siblings is set, each following sibling searched the same way.
xml_node* xml_find(xml_node* node, const char* name, int no_siblings, int deep);

// New XML_TEXT_BUFFER_SIZE-byte buffer holding the node's subtree as XML, or
// NULL when it does not fit or memory is short. The caller frees it.
char* xml_to_text(const xml_node* node);

// Appends the node's subtree at buffer + *position, lowering *room and
// advancing *position. Returns buffer, or NULL when it does not fit.
char* xml_serialise(const xml_node* node, char* buffer, size_t* room, size_t* position);

// printf at buffer + *position into the *room bytes left. 1 with *room lowered
// and *position advanced by the length written; 0 (nothing accounted) when the
// output and its NUL do not fit or the format fails.
int xml_append_format(char* buffer, size_t* room, size_t* position, const char* format, ...)
    __attribute__((format(printf, 4, 5)));

// Appends text with & < > " ' written as entities, the same way (1 or 0).
int xml_append_escaped(char* buffer, size_t* room, size_t* position, const char* text);

// Copies at most max bytes of text and a NUL into out (max + 1 bytes), cutting
// at a UTF-8 character boundary so the copy stays valid XML text.
void xml_copy_cut(char* out, const char* text, size_t max);

// expat handlers installed by xml_parse (the parser is their first argument).
void xml_start_element(void* parser, const char* name, const char** attributes);
void xml_end_element(void* parser, const char* name);
void xml_character_data(void* parser, const char* text, int length);
