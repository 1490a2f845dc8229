/*
 * Splits a server URL into scheme, name, address and port, and hands nothing out until all parts
 * are checked. url_find_scheme looks up the text before "//" in url_scheme_table; url_parse then
 * works on a local copy of the rest, cutting the port off first and dividing what remains at "@".
 */
#include "engine/runtime/url.h"

#include <stdint.h>
#include <string.h>

#include "engine/runtime/parse.h"
#include "engine/runtime/token.h"

const url_scheme url_scheme_table[] = {
    {"http", 80},
    {"yzqwan", 49221},
    {"yzqtcp", 49221},
    {NULL, 0},
};

// Scheme from the text before "//": at most 15 characters holding ":", the
// scheme being what precedes the first ":". Its table entry, or NULL.
static const url_scheme* url_find_scheme(const char* url, size_t prefix_len, char* scheme) {
  // The colon lies within these 15 characters, so the scheme has at most 14 and fits with its NUL.
  if (prefix_len > URL_SCHEME_SIZE - 1) return NULL;
  const char* colon = (const char*)memchr(url, ':', prefix_len);
  if (colon == NULL) return NULL;
  size_t len = (size_t)(colon - url);
  memcpy(scheme, url, len);
  scheme[len] = '\0';
  str_to_lower(scheme, (int)len);
  for (const url_scheme* s = url_scheme_table; s->name != NULL; s++) {
    if (strcmp(s->name, scheme) == 0) return s;
  }
  return NULL;
}

int url_parse(const char* url, char* scheme_out, char* name_out, char* address_out, int* port_out) {
  if (url == NULL) return -1;
  size_t url_len = strlen(url);
  if (url_len > URL_MAX_LENGTH || strpbrk(url, "\r\n") != NULL) return -1;
  const char* slashes = strstr(url, "//");
  if (slashes == NULL) return -2;

  char scheme[URL_SCHEME_SIZE];
  const url_scheme* entry = url_find_scheme(url, (size_t)(slashes - url), scheme);
  if (entry == NULL) return -2;

  // The server part: [name@]address, then an optional ":port".
  char server[URL_MAX_LENGTH + 1];
  strcpy(server, slashes + 2);
  int port = entry->default_port;
  // A server part of "name@server:8080" becomes "name@server" and port 8080 here, and is divided
  // at "@" below.
  char* colon = strchr(server, ':');
  if (colon != NULL) {
    *colon = '\0';
    int32_t value = 0;
    if (parse_int32(colon + 1, &value) != 0 || value < 1 || value > 65535) return -1;
    port = value;
  }

  char name[URL_NAME_SIZE];
  char address[URL_NAME_SIZE];
  char* at = strchr(server, '@');
  if (at != NULL) {
    *at = '\0';
    size_t address_len = strlen(at + 1);
    if (address_len < 1 || address_len >= URL_NAME_SIZE) return -1;
    strcpy(address, at + 1);
  } else {
    address[0] = '\0';
  }
  // Without "@" this is the whole server part: "Host" gives the name "host" and an empty address.
  if (strlen(server) >= URL_NAME_SIZE) return -1;
  strcpy(name, server);
  str_to_lower(name, (int)strlen(name));
  str_to_lower(address, (int)strlen(address));

  // Outputs are written only now, so a refused URL leaves the caller's buffers untouched.
  if (scheme_out != NULL) strcpy(scheme_out, scheme);
  if (name_out != NULL) strcpy(name_out, name);
  if (address_out != NULL) strcpy(address_out, address);
  if (port_out != NULL) *port_out = port;
  return 0;
}
