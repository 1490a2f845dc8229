#include "engine/runtime/path.h"

#include <stdlib.h>
#include <string.h>

int path_normalize(const char* path, char* out, int strip_trailing) {
  return path_normalize_ex(path, out, strip_trailing, 1);
}

static int path_is_separator(char c, int backslash_is_separator) {
  return c == '/' || (backslash_is_separator && c == '\\');
}

int path_normalize_ex(const char* path, char* out, int strip_trailing, int backslash_is_separator) {
  char work[PATH_NORMALIZE_MAX];
  int len = 0;
  int count = 1;
  if (path != NULL) {
    for (const char* p = path; *p != '\0' && len < PATH_NORMALIZE_MAX - 1; p++) {
      if (!path_is_separator(*p, backslash_is_separator)) {
        work[len++] = *p;
        continue;
      }
      if (len > 0 && work[len - 1] == '/') continue;  // a run collapses to one
      if (len > 0) count++;
      work[len++] = '/';
    }
  }
  work[len] = '\0';
  if (len > 0 && work[len - 1] == '/' && count >= 2) {
    count--;
    if (strip_trailing) work[--len] = '\0';
  }
  if (out != NULL) memcpy(out, work, (size_t)len + 1);
  return count;
}

int path_is_absolute(const char* path) {
  return path != NULL && path[0] == '/';
}

// Wildcard matching runs the pattern as a non-deterministic automaton over the
// text: the states are the byte offsets in the pattern where an element starts,
// and one pass per text character moves every live state at once. Each element
// is looked at a bounded number of times per character, which keeps the work
// polynomial where plain backtracking would be exponential ("*a*a*a...b").

// End of the "[...]" element starting at offset i (the offset after "]"),
// or -1 when the set is not closed. *negated tells whether it was "[!" / "[^".
static int path_set_end(const char* pattern, int i, int* negated) {
  int k = i + 1;
  *negated = 0;
  if (pattern[k] == '!' || pattern[k] == '^') {
    *negated = 1;
    k++;
  }
  if (pattern[k] == ']') return k + 1;  // "[]" / "[!]": an empty set
  while (pattern[k] != '\0' && pattern[k] != ']') k++;
  return pattern[k] == ']' ? k + 1 : -1;
}

static int path_set_contains(const char* pattern, int i, int end, int negated, char c) {
  int k = i + 1 + negated;
  int found = 0;
  for (; k < end - 1; k++) {
    if (pattern[k] == c) found = 1;
  }
  return found != negated;
}

// Offset after the run of "*" starting at i.
static int path_star_end(const char* pattern, int i) {
  while (pattern[i] == '*') i++;
  return i;
}

// Follows the moves that consume no text from every live state, in pattern
// order (they only ever lead forward). Returns 1 when the pattern is matched
// at this text position.
static int path_close_states(const char* pattern, int plen, char* live, int at_end) {
  for (int i = 0; i <= plen; i++) {
    if (!live[i]) continue;
    if (i == plen) {
      if (at_end) return 1;
      continue;
    }
    if (pattern[i] == '*') {
      int next = path_star_end(pattern, i);
      if (next == plen) return 1;  // a final star takes the rest of the text
      if (!at_end) live[next] = 1;
    } else if (pattern[i] == '?') {
      live[i + 1] = 1;  // each "?" of a run may match nothing
    }
  }
  return 0;
}

// Moves every live state over the text character c into next.
// Returns 1 when any state survived.
static int path_step_states(const char* pattern, int plen, const char* live, char* next, char c) {
  int any = 0;
  memset(next, 0, (size_t)plen + 1);
  for (int i = 0; i < plen; i++) {
    if (!live[i]) continue;
    int to = -1;
    switch (pattern[i]) {
      case '*':
        to = i;  // the star keeps consuming
        break;
      case '?':
        to = i + 1;
        break;
      case '[': {
        int negated = 0;
        int end = path_set_end(pattern, i, &negated);
        if (end > 0 && path_set_contains(pattern, i, end, negated, c)) to = end;
        break;
      }
      case '\\':
        if (pattern[i + 1] != '\0' && pattern[i + 1] == c) to = i + 2;
        break;
      default:
        if (pattern[i] == c) to = i + 1;
        break;
    }
    if (to >= 0) {
      next[to] = 1;
      any = 1;
    }
  }
  return any;
}

int path_wildcard_match(const char* pattern, const char* text) {
  if (pattern == NULL || text == NULL) return 0;
  enum { kInline = 512 };
  char inline_states[2 * kInline];
  int plen = (int)strlen(pattern);
  char* heap = NULL;
  char* live = inline_states;
  if (plen + 1 > kInline) {
    heap = (char*)malloc(2 * ((size_t)plen + 1));
    if (heap == NULL) return 0;
    live = heap;
  }
  char* next = live + plen + 1;
  memset(live, 0, (size_t)plen + 1);
  live[0] = 1;

  int matched = 0;
  for (const char* t = text;; t++) {
    if (path_close_states(pattern, plen, live, *t == '\0')) {
      matched = 1;
      break;
    }
    if (*t == '\0' || !path_step_states(pattern, plen, live, next, *t)) break;
    char* swap = live;
    live = next;
    next = swap;
  }
  free(heap);
  return matched;
}
