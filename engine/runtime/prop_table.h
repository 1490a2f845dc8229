#pragma once
// Property table: a thread-safe map from property name to value text.
//
// Every text is interned once in a growing string pool and found through 2048
// hash buckets keyed by crc32_cksum; long values that change are kept in a
// block of their own. Strings are never freed one by one: a table is filled
// once, read many times and freed whole. With a NULL table, look-ups read the
// process environment (the engine's environment switches).

#include <stddef.h>
#include <stdint.h>

typedef struct prop_table prop_table;

// Attribute bit 0: the name is protected, setting or deleting its value fails.
enum { PROP_ATTR_PROTECTED = 1 };

// Prefix of every engine property name.
#define PROP_ENGINE_PREFIX "com.brevanto.interactivetransfer.engine."

// The checksum of the POSIX cksum program over these bytes.
uint32_t crc32_cksum(const void* bytes, size_t length);

// New empty table, or NULL when memory or a lock is not available.
prop_table* prop_table_create(void);
// Frees the table and every text in it; no other thread may use it any more.
void prop_table_free(prop_table* table);

// 1 stored, 0 refused (no table, NULL/empty name, protected name, no memory).
// A NULL or empty value deletes the property.
int prop_set(prop_table* table, const char* name, const char* value);
int prop_set_attr(prop_table* table, const char* name, const char* value, uint32_t attribute);
// 1 when the name had a value and was not protected, else 0.
int prop_delete(prop_table* table, const char* name);

// Value text or NULL. With a NULL table: getenv(name). The text lies inside the
// table and stays valid only until the next change to it: copy it to keep it.
const char* prop_get(prop_table* table, const char* name);
const char* prop_get_attr(prop_table* table, const char* name, uint32_t* attribute_out);

// Walks every property in enumeration order (buckets 0..2047, then ascending
// name length, then the most recently stored text first) with the table locked;
// the lock is recursive, so the callback may read the same table. A non-zero
// callback result stops the walk. Result: number of properties reported, or -1
// when a callback stopped the walk or memory ran out.
typedef int (*prop_line_fn)(void* user_data, const char* line, uint32_t attribute);
typedef int (*prop_enum_fn)(void* user_data, const char* name, const char* value, uint32_t attribute,
                            prop_table* table);
// Reports each property as the line "name=value".
int prop_table_format(prop_table* table, prop_line_fn callback, void* user_data);
int prop_table_enum(prop_table* table, prop_enum_fn callback, void* user_data);

// The engine properties of `source` for one session: names with the engine
// prefix that prop_name_copyable allows, line breaks escaped where
// prop_value_needs_escape says so. NULL for an empty source or on failure.
prop_table* prop_table_copy_engine(prop_table* source);

// Counts the line breaks (CR LF, lone CR, lone LF) within the first `max` bytes
// of text. With at least one, *out receives a malloc'ed copy in which each
// break is written as backslash, backslash, "n" (the caller frees it);
// otherwise *out is NULL. -1 (and *out NULL) when memory runs out.
int prop_escape_newlines(const char* text, char** out, size_t max);

// 0 for names never copied into a session table, else 1.
int prop_name_copyable(const char* name);
// 1 for names whose line breaks are escaped when copied, else 0.
int prop_value_needs_escape(const char* name);
// 0 for names whose values are masked when printed, else 1.
int prop_value_printable(const char* name);
// What a masked value is printed as.
#define PROP_MASKED_VALUE "******"

// 1 when the property has the value word (compared without case), else 0.
int prop_is(prop_table* table, const char* name, const char* word);
