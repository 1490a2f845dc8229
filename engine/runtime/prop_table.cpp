// Property table: interned texts in one growing pool, found through 2048
// length-sorted hash buckets.
//
// An atom is one distinct stored text; names and values share the atom space.
// An atom that links to a value atom is a property. Pooled atoms are never
// changed or removed, so equal values are shared. A value that outgrows 2048
// bytes after it was first set moves into a block atom of its own, which is
// rewritten in place from then on; block atoms are never shared and stay out
// of the buckets, so every bucket list holds only pooled texts sorted by length.

#include "engine/runtime/prop_table.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <array>

#include "engine/runtime/thread.h"

namespace {

constexpr int kBuckets = 2048;
// Must stay kBuckets - 1, with kBuckets a power of two, so that masking a checksum gives an index
// from 0 to 2047.
constexpr uint32_t kBucketMask = 0x7FF;
constexpr int32_t kPoolStep = 32768;
constexpr int32_t kBlockStep = 4096;
constexpr size_t kPooledValueMax = 2048;  // longer replacements go into a block
constexpr size_t kFormatLineStart = 4610;
constexpr size_t kEscapeMax = 0x40000000;
constexpr size_t kNameCompareMax = 128;
// Texts are measured in 32-bit signed lengths; keep growth arithmetic in range.
constexpr size_t kTextMax = INT32_MAX - 2 * kPoolStep;

}  // namespace

struct prop_atom {
  prop_atom* next;  // next in the bucket (pooled) or in the table's block list
  // An offset rather than a pointer, because pool_reserve moves the pool when it grows; atom_text
  // adds the current base at each use.
  int32_t offset;   // pool offset, -1 for a block atom
  int32_t length;
  uint32_t attribute;
  // The atom of the value this name is set to, or null when the text is not a property or was
  // deleted. Several names may point to the same pooled value, so the value atom is not owned
  // here.
  prop_atom* value;
  char* block;  // block atoms: the text, block_capacity bytes
  int32_t block_capacity;
};

struct prop_table {
  char* pool;
  int32_t capacity;
  int32_t used;
  prop_atom** buckets;
  prop_atom* blocks;
  int lock;
};

namespace {

// ---- checksum ----

constexpr std::array<uint32_t, 256> make_crc_table() {
  std::array<uint32_t, 256> table{};
  for (uint32_t i = 0; i < 256; i++) {
    uint32_t c = i << 24;
    for (int bit = 0; bit < 8; bit++) c = (c & 0x80000000u) ? (c << 1) ^ 0x04C11DB7u : c << 1;
    table[i] = c;
  }
  return table;
}

constexpr std::array<uint32_t, 256> kCrcTable = make_crc_table();

// Takes the top byte of the running value together with the new byte as the table index, so input
// is consumed most significant bit first.
inline uint32_t crc_byte(uint32_t crc, uint8_t b) { return (crc << 8) ^ kCrcTable[((crc >> 24) ^ b) & 0xFF]; }

// ---- atoms ----

const char* atom_text(const prop_table* t, const prop_atom* a) {
  return a->offset < 0 ? a->block : t->pool + a->offset;
}

prop_atom** bucket_of(prop_table* t, const char* text, size_t length) {
  return &t->buckets[crc32_cksum(text, length) & kBucketMask];
}

prop_atom* find_pooled(prop_table* t, const char* text, size_t length) {
  for (prop_atom* a = *bucket_of(t, text, length); a; a = a->next) {
    // Lists ascend by length, so the first longer atom proves that the text is absent. This holds
    // only as long as intern_pooled keeps the order.
    if (static_cast<size_t>(a->length) > length) break;
    if (static_cast<size_t>(a->length) == length && memcmp(atom_text(t, a), text, length) == 0) return a;
  }
  return nullptr;
}

prop_atom* atom_new() {
  prop_atom* a = static_cast<prop_atom*>(calloc(1, sizeof(prop_atom)));
  // Marks the atom as a block atom until intern_pooled gives it a pool offset; calloc alone would
  // leave it pointing at offset 0.
  if (a) a->offset = -1;
  return a;
}

bool pool_reserve(prop_table* t, size_t n) {
  // The extra byte is the terminator, and the strict comparison leaves at least one byte spare
  // after it.
  if (static_cast<size_t>(t->capacity - t->used) > n + 1) return true;
  // Rounds up to a whole step that is always larger than the need. With capacity 32768 and n =
  // 40000, 72769 / 32768 gives 2, so the new size is 65536 + 32768 = 98304.
  size_t size = (static_cast<size_t>(t->capacity) + n + 1) / kPoolStep * kPoolStep + kPoolStep;
  if (size > INT32_MAX) return false;
  char* pool = static_cast<char*>(malloc(size));
  if (!pool) return false;
  // The old pool is released only after its used part is copied, so a failed allocation leaves the
  // table as it was. Offsets stay valid, but text pointers handed out earlier do not.
  memcpy(pool, t->pool, t->used);
  free(t->pool);
  t->pool = pool;
  t->capacity = static_cast<int32_t>(size);
  return true;
}

// Stores a text in the pool and links its atom into its bucket, before the
// first atom of greater or equal length.
prop_atom* intern_pooled(prop_table* t, const char* text, size_t length) {
  // Space is reserved before the atom is made. If the atom then cannot be allocated, the pool may
  // be larger but used is unchanged and no bucket refers to the new text.
  if (length > kTextMax || !pool_reserve(t, length)) return nullptr;
  prop_atom* a = atom_new();
  if (!a) return nullptr;
  memcpy(t->pool + t->used, text, length);
  t->pool[t->used + length] = '\0';
  a->offset = t->used;
  a->length = static_cast<int32_t>(length);
  t->used += static_cast<int32_t>(length) + 1;
  prop_atom** link = bucket_of(t, text, length);
  while (*link && static_cast<size_t>((*link)->length) < length) link = &(*link)->next;
  // Linking comes last, when text and length are complete. Stopping at the first atom of equal
  // length puts the newest text ahead of older ones of that length.
  a->next = *link;
  *link = a;
  return a;
}

prop_atom* find_or_intern(prop_table* t, const char* text, size_t length) {
  prop_atom* a = find_pooled(t, text, length);
  return a ? a : intern_pooled(t, text, length);
}

// The result is always greater than n, which leaves room for the terminator: 4095 gives 4096, and
// 4096 gives 8192.
int32_t block_capacity_for(size_t n) { return static_cast<int32_t>(n / kBlockStep * kBlockStep + kBlockStep); }

prop_atom* new_block_atom(prop_table* t, const char* text, size_t length) {
  if (length > kTextMax) return nullptr;
  prop_atom* a = atom_new();
  if (!a) return nullptr;
  a->block_capacity = block_capacity_for(length);
  a->block = static_cast<char*>(malloc(a->block_capacity));
  if (!a->block) {
    free(a);
    return nullptr;
  }
  memcpy(a->block, text, length);
  a->block[length] = '\0';
  a->length = static_cast<int32_t>(length);
  // The table's block list is what prop_table_free walks to release the text, so the atom stays on
  // it even after its property is deleted.
  a->next = t->blocks;
  t->blocks = a;
  return a;
}

bool block_write(prop_atom* a, const char* text, size_t length) {
  if (length > kTextMax) return false;
  if (static_cast<size_t>(a->block_capacity - 1) <= length) {
    // Adds the old capacity to the request so that a growing value is not reallocated at each
    // change. A 4096-byte block given 5000 characters asks for 9097 and becomes 12288 bytes.
    int32_t capacity = block_capacity_for(length + a->block_capacity + 1);
    char* block = static_cast<char*>(malloc(capacity));
    if (!block) return false;
    free(a->block);
    a->block = block;
    a->block_capacity = capacity;
  }
  memcpy(a->block, text, length);
  a->block[length] = '\0';
  a->length = static_cast<int32_t>(length);
  return true;
}

// Where a value goes depends on where the current one lives (see top of file).
bool store_value(prop_table* t, prop_atom* name, const char* value) {
  size_t length = strlen(value);
  prop_atom* current = name->value;
  // Once a value lives in a block it stays there, even when the new text is short. A first value
  // of 3000 bytes is pooled, a different second one of 3000 gets a block, and a third of 5 bytes
  // is written into that block.
  if (current && current->offset < 0) return block_write(current, value, length);
  prop_atom* v = (current && length > kPooledValueMax) ? new_block_atom(t, value, length)
                                                       : find_or_intern(t, value, length);
  if (!v) return false;
  // The old value is replaced only after the new one exists, so a memory shortage keeps the
  // property as it was. A pooled old value stays in the pool for other names that use it.
  name->value = v;
  return true;
}

// ---- locking ----

bool table_lock(prop_table* t) { return lock_acquire(t->lock, -1) == THREAD_WAIT_DONE; }
void table_unlock(prop_table* t) { lock_release(t->lock); }

bool name_given(const char* name) { return name && name[0]; }

// ---- special names ----

struct special_name {
  const char* name;
  bool never_copied;
  bool escape_breaks;
  bool masked;
};

constexpr special_name kSpecialNames[] = {
    {PROP_ENGINE_PREFIX "file_crypt_config", true, false, true},
    {PROP_ENGINE_PREFIX "servers", true, false, false},
    {PROP_ENGINE_PREFIX "ca_certificate", false, true, false},
    {PROP_ENGINE_PREFIX "url_list", false, true, false},
    {PROP_ENGINE_PREFIX "files", false, true, false},
    {PROP_ENGINE_PREFIX "service_data", false, false, true},
    {PROP_ENGINE_PREFIX "storage.config", false, false, true},
    {PROP_ENGINE_PREFIX "password", false, false, true},
};

// Ignores case, unlike the table itself, which compares names byte for byte. A null name counts as
// not special, so the three public predicates give their default answers for it.
const special_name* find_special(const char* name) {
  if (!name) return nullptr;
  for (const special_name& s : kSpecialNames)
    if (strncasecmp(name, s.name, kNameCompareMax) == 0) return &s;
  return nullptr;
}

// ---- walks ----

struct walk_callback {
  prop_enum_fn fn;
  void* user_data;
};

// Reports each property in enumeration order; the table lock is held.
int walk_properties(prop_table* t, const walk_callback& cb) {
  int count = 0;
  for (int b = 0; b < kBuckets; b++) {
    for (prop_atom* a = t->buckets[b]; a; a = a->next) {
      // Atoms that serve only as values, and names whose value was deleted, stay in the buckets
      // and are passed over here without being counted.
      if (!a->value) continue;
      // Texts are fetched per call: the callback may grow the pool.
      if (cb.fn(cb.user_data, atom_text(t, a), atom_text(t, a->value), a->attribute, t) != 0) return -1;
      count++;
    }
  }
  return count;
}

struct format_state {
  prop_line_fn fn;
  void* user_data;
  char* line;
  size_t size;
  bool out_of_memory;
};

int format_one(void* user_data, const char* name, const char* value, uint32_t attribute, prop_table*) {
  format_state* st = static_cast<format_state*>(user_data);
  // The two extra bytes are for "=" and the terminator: a name of 3 and a value of 5 characters
  // need 10 bytes.
  size_t need = strlen(name) + strlen(value) + 2;
  if (need > st->size) {
    char* line = static_cast<char*>(malloc(need));
    if (!line) {
      st->out_of_memory = true;
      return 1;
    }
    // The old line is not copied, since the whole line is written anew. The larger buffer is kept
    // for later properties, and prop_table_format frees whichever one is current.
    free(st->line);
    st->line = line;
    st->size = need;
  }
  snprintf(st->line, st->size, "%s=%s", name, value);
  return st->fn(st->user_data, st->line, attribute);
}

int copy_one(void* user_data, const char* name, const char* value, uint32_t, prop_table*) {
  // Runs under the source table's lock while prop_set takes the target's. Storing through prop_set
  // gives each copy attribute 0, so protection in the source does not carry over.
  prop_table* target = static_cast<prop_table*>(user_data);
  if (strncmp(name, PROP_ENGINE_PREFIX, sizeof(PROP_ENGINE_PREFIX) - 1) != 0 || !prop_name_copyable(name))
    return 0;
  char* escaped = nullptr;
  if (prop_value_needs_escape(name) && prop_escape_newlines(value, &escaped, kEscapeMax) < 0) return 1;
  int stored = prop_set(target, name, escaped ? escaped : value);
  free(escaped);
  return stored ? 0 : 1;  // an incomplete copy is no copy
}

}  // namespace

// After the bytes, the length itself is fed in, lowest byte first and without leading zero bytes.
// An empty input therefore adds nothing and gives ~0 = 0xFFFFFFFF, which falls into bucket 2047.
uint32_t crc32_cksum(const void* bytes, size_t length) {
  const uint8_t* p = static_cast<const uint8_t*>(bytes);
  uint32_t crc = 0;
  for (size_t i = 0; i < length; i++) crc = crc_byte(crc, p[i]);
  for (size_t n = length; n != 0; n >>= 8) crc = crc_byte(crc, static_cast<uint8_t>(n & 0xFF));
  return ~crc;
}

prop_table* prop_table_create(void) {
  prop_table* t = static_cast<prop_table*>(calloc(1, sizeof(prop_table)));
  if (!t) return nullptr;
  t->pool = static_cast<char*>(malloc(kPoolStep));
  t->buckets = static_cast<prop_atom**>(calloc(kBuckets, sizeof(prop_atom*)));
  t->lock = lock_create(0);
  // All three resources are tried before the check, so one cleanup path serves each mix of
  // failures. The zeroed structure and free's acceptance of null make that possible.
  if (!t->pool || !t->buckets || t->lock < 0) {
    if (t->lock >= 0) lock_destroy(t->lock);
    free(t->buckets);
    free(t->pool);
    free(t);
    return nullptr;
  }
  t->capacity = kPoolStep;
  t->pool[0] = '\0';  // offset 0 holds the empty text
  t->used = 1;
  return t;
}

// Value links are not followed: each value atom is itself in a bucket or on the block list, and
// following the links would free shared ones twice.
void prop_table_free(prop_table* table) {
  if (!table) return;
  for (int b = 0; b < kBuckets; b++) {
    for (prop_atom* a = table->buckets[b]; a;) {
      prop_atom* next = a->next;
      free(a);
      a = next;
    }
  }
  for (prop_atom* a = table->blocks; a;) {
    prop_atom* next = a->next;
    free(a->block);
    free(a);
    a = next;
  }
  free(table->buckets);
  free(table->pool);
  lock_destroy(table->lock);
  free(table);
}

int prop_set(prop_table* table, const char* name, const char* value) {
  if (!value || !value[0]) return prop_delete(table, name);
  return prop_set_attr(table, name, value, 0);
}

// Only NULL is passed on to prop_delete here, while prop_set also sends the empty text there. A
// name that is refused or fails to get a value may still have been interned, which is harmless
// because walks and look-ups skip atoms without a value.
int prop_set_attr(prop_table* table, const char* name, const char* value, uint32_t attribute) {
  if (!table || !name_given(name)) return 0;
  if (!value) return prop_delete(table, name);
  if (!table_lock(table)) return 0;
  int ok = 0;
  prop_atom* atom = find_or_intern(table, name, strlen(name));
  // Protection is tested on the attribute already stored, so the call that sets the protected bit
  // succeeds and later ones fail. The new attribute is written only after the value, so a failure
  // changes neither.
  if (atom && !(atom->attribute & PROP_ATTR_PROTECTED) && store_value(table, atom, value)) {
    atom->attribute = attribute;
    ok = 1;
  }
  table_unlock(table);
  return ok;
}

int prop_delete(prop_table* table, const char* name) {
  if (!table || !name_given(name) || !table_lock(table)) return 0;
  int deleted = 0;
  prop_atom* atom = find_pooled(table, name, strlen(name));
  if (atom && atom->value && !(atom->attribute & PROP_ATTR_PROTECTED)) {
    // Only the link is cut. The texts remain in the table until it is freed, and setting the name
    // again finds the same name atom.
    atom->value = nullptr;
    deleted = 1;
  }
  table_unlock(table);
  return deleted;
}

const char* prop_get(prop_table* table, const char* name) { return prop_get_attr(table, name, nullptr); }

const char* prop_get_attr(prop_table* table, const char* name, uint32_t* attribute_out) {
  if (!name_given(name)) return nullptr;
  if (!table) {
    // Environment variables have no attribute, so 0 is reported even when the variable is not set.
    // In a real table the output is left untouched when the name has no value.
    if (attribute_out) *attribute_out = 0;
    return getenv(name);
  }
  if (!table_lock(table)) return nullptr;
  const char* value = nullptr;
  prop_atom* atom = find_pooled(table, name, strlen(name));
  if (atom && atom->value) {
    value = atom_text(table, atom->value);
    if (attribute_out) *attribute_out = atom->attribute;
  }
  table_unlock(table);
  return value;
}

int prop_table_format(prop_table* table, prop_line_fn callback, void* user_data) {
  if (!table || !callback) return -1;
  format_state st{callback, user_data, static_cast<char*>(malloc(kFormatLineStart)), kFormatLineStart, false};
  // When the line buffer is missing the lock is not tried, so this exit never has a lock to
  // release.
  if (!st.line || !table_lock(table)) {
    free(st.line);
    return -1;
  }
  int count = walk_properties(table, walk_callback{format_one, &st});
  table_unlock(table);
  free(st.line);
  return count;
}

int prop_table_enum(prop_table* table, prop_enum_fn callback, void* user_data) {
  if (!table || !callback || !table_lock(table)) return -1;
  int count = walk_properties(table, walk_callback{callback, user_data});
  table_unlock(table);
  return count;
}

prop_table* prop_table_copy_engine(prop_table* source) {
  if (!source) return nullptr;
  prop_table* copy = prop_table_create();
  if (!copy) return nullptr;
  int count = prop_table_enum(source, copy_one, copy);
  // The count covers the properties walked, including those copy_one skipped. A source that holds
  // only other names thus gives an empty table rather than NULL.
  if (count <= 0) {  // empty source, or the copy could not be completed
    prop_table_free(copy);
    return nullptr;
  }
  return copy;
}

int prop_escape_newlines(const char* text, char** out, size_t max) {
  *out = nullptr;
  if (!text) return 0;
  size_t length = strnlen(text, max);
  int breaks = 0;
  for (size_t i = 0; i < length; i++) {
    // Steps over the CR of a CR LF pair so that the LF is counted once for both. A pair cut apart
    // by max counts as a lone CR.
    if (text[i] == '\r' && i + 1 < length && text[i + 1] == '\n') i++;
    if (text[i] == '\r' || text[i] == '\n') breaks++;
  }
  if (breaks == 0) return 0;
  // A break of one or two characters becomes three, so at most two are added for each. "a", CR,
  // LF, "b" has length 4 and one break: 7 bytes are reserved and 6 used.
  char* copy = static_cast<char*>(malloc(length + 2 * static_cast<size_t>(breaks) + 1));
  if (!copy) return -1;
  char* w = copy;
  for (size_t i = 0; i < length; i++) {
    if (text[i] != '\r' && text[i] != '\n') {
      *w++ = text[i];
      continue;
    }
    if (text[i] == '\r' && i + 1 < length && text[i + 1] == '\n') i++;
    *w++ = '\\';
    *w++ = '\\';
    *w++ = 'n';
  }
  *w = '\0';
  *out = copy;
  return breaks;
}

int prop_name_copyable(const char* name) {
  const special_name* s = find_special(name);
  return s && s->never_copied ? 0 : 1;
}

int prop_value_needs_escape(const char* name) {
  const special_name* s = find_special(name);
  return s && s->escape_breaks ? 1 : 0;
}

int prop_value_printable(const char* name) {
  const special_name* s = find_special(name);
  return s && s->masked ? 0 : 1;
}

int prop_is(prop_table* table, const char* name, const char* word) {
  const char* value = prop_get(table, name);
  // An unset property is never equal to a word, and the test for NULL must come before the
  // comparison. With a NULL table the word is compared with an environment variable.
  return value != NULL && strcasecmp(value, word) == 0;
}
