/*
 * Builds a session's list of servers, either from url_list text or from one agent name and a
 * transport, and later strips the protocols that are not allowed. Text is cut at newlines into
 * entries and at bars into addresses, while an agent gives one entry per protocol. Both ways grow
 * the array through url_list_new_entry, which may move it, so an entry pointer held from before is
 * stale and the addresses' back pointers are set again. After a failed parse the entries made so
 * far stay on the list until url_list_free.
 */
#include "engine/session/url_list.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "engine/runtime/token.h"
#include "engine/runtime/url.h"
#include "engine/transport/transport.h"

enum { TRANSPORT_NAME_MAX = 31 };

const char* url_protocol_name(int protocol) {
  switch (protocol) {
    case TRANSPORT_TCP:
      return "TCP";
    case TRANSPORT_UDP:
      return "UDP";
    case TRANSPORT_HTTP:
      return "HTTP";
    default:
      return "unknown";
  }
}

// The match is exact and case-sensitive. 0 stands for an unknown scheme, so no TRANSPORT_ constant
// returned here may be 0.
static int url_scheme_protocol(const char* scheme) {
  if (strcmp(scheme, "http") == 0) return TRANSPORT_HTTP;
  if (strcmp(scheme, "yzqwan") == 0) return TRANSPORT_UDP;
  if (strcmp(scheme, "yzqtcp") == 0) return TRANSPORT_TCP;
  return 0;
}

// The addresses point back at their entry, which moves when the array grows
// or an entry is removed.
static void url_list_repoint(url_list* list) {
  // Has to run after the array is reallocated or shifted; otherwise addresses would point at the
  // old place or at a neighbouring entry.
  for (int i = 0; i < list->count; i++) {
    url_list_entry* entry = &list->entries[i];
    for (int j = 0; j < entry->address_count; j++) entry->addresses[j].entry = entry;
  }
}

static url_list_entry* url_list_new_entry(url_list* list, int protocol) {
  url_list_entry* grown =
      (url_list_entry*)realloc(list->entries, (size_t)(list->count + 1) * sizeof(url_list_entry));
  // realloc leaves the old array intact when it fails, so the list is still valid and its count
  // unchanged.
  if (!grown) return NULL;
  list->entries = grown;
  url_list_entry* entry = &list->entries[list->count++];
  // Zeroing gives the NULL name and addresses that url_entry_add_address passes to realloc.
  // connected_index needs -1 afterwards because 0 is a real index.
  memset(entry, 0, sizeof(*entry));
  entry->protocol = protocol;
  entry->connected_index = -1;
  url_list_repoint(list);
  return entry;
}

// Appends an address and its server to the entry's name: 1, or 0 without memory.
static int url_entry_add_address(url_list_entry* entry, const char* server, const char* relay,
                                 int port) {
  size_t old_len = entry->name ? strlen(entry->name) : 0;
  size_t add_len = strlen(server);
  // The 2 extra bytes hold the blank and the terminator: adding "b2" to "a1" takes 2 + 2 + 2 = 6
  // bytes for "a1 b2".
  char* name = (char*)realloc(entry->name, old_len + add_len + 2);
  if (!name) return 0;
  if (old_len) name[old_len++] = ' ';
  memcpy(name + old_len, server, add_len + 1);
  entry->name = name;

  connect_address* grown = (connect_address*)realloc(
      entry->addresses, (size_t)(entry->address_count + 1) * sizeof(connect_address));
  // The name already includes the server at this point, so after a 0 the entry's name and
  // addresses may differ and the callers give up on it.
  if (!grown) return 0;
  entry->addresses = grown;
  connect_address* address = &entry->addresses[entry->address_count++];
  memset(address, 0, sizeof(*address));
  address->entry = entry;
  address->thread = -1;
  snprintf(address->server, sizeof(address->server), "%s", server);
  snprintf(address->relay, sizeof(address->relay), "%s", relay);
  address->port = port;
  return 1;
}

// Releases what the entry owns, not its slot in the array. The cleared pointers make a repeated
// call harmless.
static void url_entry_free(url_list_entry* entry) {
  free(entry->name);
  free(entry->addresses);
  entry->name = NULL;
  entry->addresses = NULL;
  entry->address_count = 0;
}

// One line of url_list: 1, 0 after the message (the entry made so far stays
// on the list and is freed with it).
static int url_list_parse_line(url_list* list, const session_sinks* sinks, char* line,
                               int* url_count) {
  char* bar = strchr(line, '|');
  char shown[URL_MAX_LENGTH + 2];
  // Taken before the loop overwrites the bars. It holds the text up to the first bar, and the
  // message shows it whichever URL of the line fails.
  snprintf(shown, sizeof(shown), "%.*s", bar ? (int)(bar - line) : (int)strlen(line), line);

  url_list_entry* entry = NULL;
  char* cursor = line;
  while (cursor) {
    char* url = cursor;
    char* end = strchr(cursor, '|');
    if (end) *end = '\0';
    cursor = end ? end + 1 : NULL;
    // Empty pieces, as in "a||b" or after a trailing bar, are skipped.
    if (!*url) continue;

    char scheme[URL_SCHEME_SIZE];
    char name[URL_NAME_SIZE];
    char address[URL_NAME_SIZE];
    int port = 0;
    int protocol = 0;
    // A URL that does not parse and one with an unknown scheme both leave protocol at 0 and end in
    // the same message.
    if (url_parse(url, scheme, name, address, &port) == 0) protocol = url_scheme_protocol(scheme);
    if (!protocol) {
      SINKS_MESSAGE(sinks, SESSION_MSG_BAD_URL, 0, "currentUrl='%s'", shown);
      return 0;
    }
    // Relayed: the name before "@" is the server, the host after it the relay.
    const char* relay = address[0] ? address : name;
    // Created at the first usable URL, so a line made of bars alone adds no entry.
    if (!entry) entry = url_list_new_entry(list, protocol);
    if (!entry || !url_entry_add_address(entry, name, relay, port)) {
      SINKS_MESSAGE(sinks, SESSION_MSG_CA_NO_MEMORY, 0, "");
      return 0;
    }
    entry->protocol = protocol;
    (*url_count)++;
  }
  return 1;
}

int url_list_parse(url_list* list, const session_sinks* sinks, const char* text) {
  if (!list || !text) return 0;
  // Parsing writes terminators into the text, so it works on a copy.
  char* copy = strdup(text);
  if (!copy) {
    SINKS_MESSAGE(sinks, SESSION_MSG_CA_NO_MEMORY, 0, "");
    return 0;
  }
  // Counts the URLs of this call; list->count would not do, since the list may already hold
  // entries.
  int url_count = 0;
  int ok = 1;
  char* cursor = copy;
  while (ok && cursor) {
    char* line = cursor;
    char* end = strchr(cursor, '\n');
    if (end) *end = '\0';
    cursor = end ? end + 1 : NULL;
    // Carriage returns are dropped wherever they stand in the line.
    char* out = line;
    // Compacts in place, which works because out cannot overtake in. A line holding just "\r"
    // becomes empty and is skipped below.
    for (char* in = line; *in; in++)
      if (*in != '\r') *out++ = *in;
    *out = '\0';
    if (*line) ok = url_list_parse_line(list, sinks, line, &url_count);
  }
  free(copy);
  if (ok && url_count == 0) {
    // An empty list leaves nothing to connect to.
    SINKS_MESSAGE(sinks, SESSION_MSG_INCOMPLETE_AGENTS, 0, "");
    ok = 0;
  }
  return ok;
}

url_list_entry* url_list_append_agent(url_list* list, const char* name, int protocol) {
  if (!list || !name) return NULL;
  url_list_entry* entry = url_list_new_entry(list, protocol);
  if (!entry) return NULL;
  // Passing name as both server and relay marks the address as direct.
  if (!url_entry_add_address(entry, name, name, SESSION_AGENT_PORT)) {
    url_entry_free(entry);
    // The new entry is the last one, so lowering the count is enough to take it back.
    list->count--;
    return NULL;
  }
  return entry;
}

int agent_list_parse(url_list* list, const session_sinks* sinks, const char* agent,
                     const char* transport) {
  if (!list) return 0;
  char lowered[TRANSPORT_NAME_MAX + 1];
  // A transport name over 31 characters is cut, but the accepted names are far shorter, so it
  // still matches none of them.
  snprintf(lowered, sizeof(lowered), "%s", transport ? transport : "");
  str_to_lower(lowered, (int)strlen(lowered));

  int first = 0;
  int second = 0;
  if (strcmp(lowered, "udp_then_tcp") == 0) {
    first = TRANSPORT_UDP;
    second = TRANSPORT_TCP;
  } else if (strcmp(lowered, "tcp") == 0) {
    first = TRANSPORT_TCP;
  } else if (strcmp(lowered, "udp") == 0) {
    first = TRANSPORT_UDP;
  } else {
    SINKS_MESSAGE(sinks, SESSION_MSG_BAD_TRANSPORT, 0, "transportProtocol='%s'",
                  transport ? transport : "");
    return 0;
  }
  size_t length = agent ? strlen(agent) : 0;
  if (length < 1 || length > SESSION_SERVER_NAME_MAX) {
    SINKS_MESSAGE(sinks, SESSION_MSG_BAD_AGENT, 0, "agentList='%s'", agent ? agent : "");
    return 0;
  }
  // The order is the order of trying: udp_then_tcp puts UDP first. If the second append fails, the
  // first entry stays on the list.
  if (!url_list_append_agent(list, agent, first) ||
      (second && !url_list_append_agent(list, agent, second))) {
    SINKS_MESSAGE(sinks, SESSION_MSG_AGENT_NO_MEMORY, 0, "");
    return 0;
  }
  return 1;
}

// Leaves the back pointers of the shifted entries stale; the caller repoints once its removals are
// done.
static void url_list_remove(url_list* list, int index) {
  url_entry_free(&list->entries[index]);
  memmove(&list->entries[index], &list->entries[index + 1],
          (size_t)(list->count - index - 1) * sizeof(url_list_entry));
  list->count--;
}

static void url_list_purge_protocol(url_list* list, const session_sinks* sinks, int protocol) {
  const char* name = url_protocol_name(protocol);
  int i = 0;
  while (i < list->count) {
    url_list_entry* entry = &list->entries[i];
    if (entry->protocol != protocol) {
      i++;
      continue;
    }
    if (list->count > 1) {
      sinks_trace(sinks, "Purging %s fallback entry for %s\n", name, entry->name);
      url_list_remove(list, i);
      // i stays put because the next entry has moved into this slot. Purging UDP from UDP, UDP
      // removes the first, then finds one entry left and converts it.
      continue;
    }
    sinks_trace(sinks, "Converting %s fallback entry for %s to TCP\n", name, entry->name);
    entry->protocol = TRANSPORT_TCP;
    if (protocol == TRANSPORT_HTTP)
      for (int j = 0; j < entry->address_count; j++) entry->addresses[j].port = SESSION_AGENT_PORT;
    i++;
  }
  url_list_repoint(list);
}

// UDP goes first: with both disallowed, a list of UDP and HTTP loses the UDP entry, and the HTTP
// one is then converted to TCP.
void url_list_purge_fallbacks(url_list* list, const session_sinks* sinks, int allow_udp,
                              int allow_http) {
  if (!list) return;
  if (!allow_udp) url_list_purge_protocol(list, sinks, TRANSPORT_UDP);
  if (!allow_http) url_list_purge_protocol(list, sinks, TRANSPORT_HTTP);
}

void url_list_free(url_list* list) {
  if (!list) return;
  for (int i = 0; i < list->count; i++) url_entry_free(&list->entries[i]);
  free(list->entries);
  list->entries = NULL;
  list->count = 0;
  // current pointed into the array just freed.
  list->current = NULL;
}
