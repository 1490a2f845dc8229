/*
 * Converts names to and from the escaped form they take in a list text, and walks such a text
 * entry by entry. Writing escapes backslash, CR and LF, so a separator can't appear inside a
 * written entry. Reading finds the entry's end on the raw text first and decodes afterwards, so
 * decoded characters are not mistaken for separators.
 */
#include "engine/wire/list_entry.h"

#include <string.h>
#include <strings.h>

static const char kSeparator[] = LIST_ENTRY_SEPARATOR;

// The character an escape at at stands for, or 0 when at holds no escape.
static int escape_at(const char* at, const char* end, char* decoded) {
  // The length test comes first, so an escape cut off by the entry's end stays plain text.
  if (end - at < 4 || at[0] != '\\' || at[1] != 'x') return 0;
  static const struct {
    const char* digits;
    char value;
  } kEscapes[] = {{"5c", '\\'}, {"0d", '\r'}, {"0a", '\n'}};
  for (const auto& escape : kEscapes) {
    if (strncasecmp(at + 2, escape.digits, 2) == 0) {
      *decoded = escape.value;
      return 1;
    }
  }
  return 0;
}

size_t list_decode_entry(const char* entry, size_t length, char* destination, size_t capacity) {
  const char* from = entry;
  const char* end = entry + length;
  size_t decoded = 0;
  while (from < end) {
    char c = *from;
    if (escape_at(from, end, &c))
      from += 4;
    else
      from++;
    // Counting goes on after storing stops: "abcdef" with capacity 4 stores "abc" and returns 6.
    if (destination && decoded + 1 < capacity) destination[decoded] = c;
    decoded++;
  }
  if (destination && capacity > 0) destination[decoded < capacity ? decoded : capacity - 1] = '\0';
  return decoded;
}

// *capacity is overwritten with the entry's length, so set it to the buffer size again before each
// call.
const char* list_next_entry(const char* position, char* destination, size_t* capacity) {
  if (!position || !capacity) return NULL;
  while (*position) {
    const char* end = strstr(position, kSeparator);
    size_t skip = 3;
    if (!end) {
      end = strstr(position, "\\n");
      skip = 2;
    }
    if (!end) {
      end = strchr(position, '\n');
      skip = 1;
    }
    if (!end) {
      end = position + strlen(position);
      skip = 0;
    }
    if (end == position) {
      position = end + skip;
      continue;
    }
    *capacity = list_decode_entry(position, (size_t)(end - position), destination, *capacity);
    return end + skip;
  }
  return NULL;
}

size_t list_escape_entry(const char* entry, char* destination, size_t capacity) {
  size_t length = 0;
  size_t written = 0;  // stops at the first piece that does not fit
  for (const char* p = entry; *p; p++) {
    const char* escape = *p == '\\' ? "\\x5c" : *p == '\r' ? "\\x0d" : *p == '\n' ? "\\x0a" : NULL;
    size_t n = escape ? 4 : 1;
    // Once a piece fails, length runs ahead of written, which keeps later, shorter pieces out.
    if (destination && written == length && length + n < capacity) {
      memcpy(destination + length, escape ? escape : p, n);
      written += n;
    }
    length += n;
  }
  if (destination && capacity > 0) destination[written < capacity ? written : capacity - 1] = '\0';
  return length;
}
