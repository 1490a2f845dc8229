/*
 * Converts IPv4 and IPv6 addresses between bytes and numeric text, and looks up the current user's
 * login name. The sockaddr functions read or build the address structure and rely on addr_ntop and
 * addr_pton, which choose the IPv4 or IPv6 routine by family. Each conversion works in local
 * storage and copies to the caller only once the result is complete, so a failed one leaves the
 * output unchanged.
 */
#include "engine/runtime/addr_text.h"

#include <errno.h>
#include <netinet/in.h>
#include <pwd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "engine/runtime/byte_order.h"
#include "engine/runtime/errcode.h"

int sockaddr_to_text(const struct sockaddr* address, char* out) {
  const void* bytes;
  if (address->sa_family == AF_INET)
    bytes = &((const struct sockaddr_in*)address)->sin_addr;
  else if (address->sa_family == AF_INET6)
    bytes = &((const struct sockaddr_in6*)address)->sin6_addr;
  else {
    errcode_set_errno(EAFNOSUPPORT, ERRCODE_KIND_SOCKET);
    return -1;
  }
  return addr_ntop(address->sa_family, bytes, out, ADDR_TEXT_SIZE) != NULL ? 0 : -1;
}

// out must have room for the family's whole structure: sockaddr_in6 is larger than struct
// sockaddr. A null text is reported as EINVAL, since addr_pton returns 0 for it.
int sockaddr_from_text(const char* text, struct sockaddr* out, int family) {
  if (family == AF_INET) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    if (addr_pton(AF_INET, text, &a.sin_addr) != 1) {
      errcode_set_errno(EINVAL, ERRCODE_KIND_SOCKET);
      return -1;
    }
    memcpy(out, &a, sizeof a);
    return 0;
  }
  if (family == AF_INET6) {
    struct sockaddr_in6 a;
    memset(&a, 0, sizeof a);
    a.sin6_family = AF_INET6;
    if (addr_pton(AF_INET6, text, &a.sin6_addr) != 1) {
      errcode_set_errno(EINVAL, ERRCODE_KIND_SOCKET);
      return -1;
    }
    memcpy(out, &a, sizeof a);
    return 0;
  }
  errcode_set_errno(EAFNOSUPPORT, ERRCODE_KIND_SOCKET);
  return -1;
}

static const char* copy_out(const char* text, char* dst, size_t size) {
  size_t n = strlen(text);
  if (dst == NULL || n + 1 > size) {
    errno = ENOSPC;
    return NULL;
  }
  memcpy(dst, text, n + 1);
  return dst;
}

static const char* ntop4(const unsigned char* b, char* dst, size_t size) {
  char text[sizeof "255.255.255.255"];
  snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
  return copy_out(text, dst, size);
}

static const char* ntop6(const unsigned char* b, char* dst, size_t size) {
  unsigned words[8];
  for (int i = 0; i < 8; ++i) words[i] = be16_read(b + 2 * i);

  // Longest run of zero groups (the first of equally long ones), if >= 2.
  int best = -1, best_len = 0;
  // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has runs of two at
  // groups 2 and 5 and becomes 2001:db8::1:0:0:1.
  for (int i = 0; i < 8;) {
    if (words[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && words[j] == 0) ++j;
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;

  char text[sizeof "ffff:ffff:ffff:ffff:ffff:ffff:255.255.255.255"];
  char* p = text;
  for (int i = 0; i < 8; ++i) {
    if (best >= 0 && i >= best && i < best + best_len) {
      // One colon for the whole run; the second comes from the next group's separator, or from the
      // check after the loop when the run reaches the end.
      if (i == best) *p++ = ':';
      continue;
    }
    if (i != 0) *p++ = ':';
    // An IPv4-compatible or IPv4-mapped address ends in dotted form.
    if (i == 6 && best == 0 && (best_len == 6 || (best_len == 5 && words[5] == 0xffff))) {
      p += sprintf(p, "%u.%u.%u.%u", b[12], b[13], b[14], b[15]);
      break;
    }
    p += sprintf(p, "%x", words[i]);
  }
  if (best >= 0 && best + best_len == 8) *p++ = ':';
  *p = '\0';
  return copy_out(text, dst, size);
}

const char* addr_ntop(int family, const void* src, char* dst, size_t size) {
  if (family == AF_INET) return ntop4((const unsigned char*)src, dst, size);
  if (family == AF_INET6) return ntop6((const unsigned char*)src, dst, size);
  errno = EAFNOSUPPORT;
  return NULL;
}

// Four decimal parts of at most 255 (leading zeros allowed) and nothing else.
static int pton4(const char* text, unsigned char* dst) {
  unsigned char tmp[4];
  int parts = 0;
  bool saw_digit = false;
  unsigned value = 0;
  for (const char* p = text;; ++p) {
    char c = *p;
    if (c >= '0' && c <= '9') {
      value = value * 10 + (unsigned)(c - '0');
      // Checked at each digit, so value cannot overflow however many digits follow.
      if (value > 255) return 0;
      saw_digit = true;
    } else if (c == '.' || c == '\0') {
      // Refuses an empty part, as in "1..2.3", and a fifth part before it could be stored past
      // tmp.
      if (!saw_digit || parts == 4) return 0;
      tmp[parts++] = (unsigned char)value;
      value = 0;
      saw_digit = false;
      if (c == '\0') break;
    } else {
      return 0;
    }
  }
  if (parts != 4) return 0;
  memcpy(dst, tmp, 4);
  return 1;
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

static int pton6(const char* text, unsigned char* dst) {
  unsigned char tmp[16];
  memset(tmp, 0, sizeof tmp);
  int at = 0;          // bytes stored
  int gap = -1;        // where "::" stands, in bytes
  const char* p = text;
  // A leading colon must be the first of "::". p then stands on the second, which the loop records
  // as the gap.
  if (*p == ':' && *++p != ':') return 0;
  const char* group = p;
  bool saw_digit = false;
  unsigned value = 0;
  char c;
  while ((c = *p++) != '\0') {
    int h = hex_value(c);
    if (h >= 0) {
      value = value << 4 | (unsigned)h;
      if (value > 0xffff) return 0;
      saw_digit = true;
      continue;
    }
    if (c == ':') {
      // The start of the group is kept because the digits of a dotted tail have been read as hex
      // by the time its first dot shows up.
      group = p;
      if (!saw_digit) {
        if (gap >= 0) return 0;
        gap = at;
        continue;
      }
      if (*p == '\0' || at + 2 > 16) return 0;
      be16_write(tmp + at, (uint16_t)value);
      at += 2;
      saw_digit = false;
      value = 0;
      continue;
    }
    // A dotted IPv4 tail after at most six groups ends the text.
    if (c == '.' && at + 4 <= 16 && pton4(group, tmp + at) == 1) {
      at += 4;
      saw_digit = false;
      break;
    }
    return 0;
  }
  if (saw_digit) {
    if (at + 2 > 16) return 0;
    be16_write(tmp + at, (uint16_t)value);
    at += 2;
  }
  if (gap >= 0) {
    // "::" stands for at least one zero group.
    if (at == 16) return 0;
    // Moves the groups after the gap to the end: "1::2" has at 4 and gap 2, so two bytes go to
    // offset 14 and offsets 2 to 13 are cleared. The ranges can overlap, hence memmove.
    int tail = at - gap;
    memmove(tmp + 16 - tail, tmp + gap, (size_t)tail);
    memset(tmp + gap, 0, (size_t)(16 - tail - gap));
    at = 16;
  }
  if (at != 16) return 0;
  memcpy(dst, tmp, 16);
  return 1;
}

int addr_pton(int family, const char* text, void* dst) {
  if (family == AF_INET) return text != NULL ? pton4(text, (unsigned char*)dst) : 0;
  if (family == AF_INET6) return text != NULL ? pton6(text, (unsigned char*)dst) : 0;
  errno = EAFNOSUPPORT;
  return -1;
}

int get_current_user_name(char* out, int* size_inout) {
  long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
  size_t size = hint > 0 ? (size_t)hint : 16384;
  for (;;) {
    char* scratch = (char*)malloc(size);
    if (scratch == NULL) {
      *size_inout = -1;
      return 0;
    }
    struct passwd entry;
    struct passwd* found = NULL;
    int rc = getpwuid_r(getuid(), &entry, scratch, size, &found);
    // ERANGE means that the scratch buffer is too small; doubling stops once size has reached 1
    // MiB, and the lookup then counts as failed.
    if (rc == ERANGE && size < (1u << 20)) {
      free(scratch);
      size *= 2;
      continue;
    }
    int result;
    if (rc != 0 || found == NULL || found->pw_name == NULL) {
      *size_inout = -1;
      result = 0;
    } else {
      size_t len = strlen(found->pw_name);
      // Compared as signed numbers, so a negative size counts as too small. "alice" needs a size
      // of 6; with 5 the result is 0 and the size becomes 6.
      if (out != NULL && (long long)len < (long long)*size_inout) {
        memcpy(out, found->pw_name, len + 1);
        *size_inout = (int)len;
        result = 1;
      } else {
        *size_inout = (int)len + 1;
        result = 0;
      }
    }
    // The name in found points into scratch, so it is freed only after the copy.
    free(scratch);
    return result;
  }
}
