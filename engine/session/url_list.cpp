#include "engine/session/url_list.h"

#include <stdlib.h>
#include <string.h>

#include "engine/runtime/token.h"
#include "engine/runtime/url.h"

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

static int url_scheme_protocol(const char* scheme) {
  if (strcmp(scheme, "http") == 0) return TRANSPORT_HTTP;
  if (strcmp(scheme, "yzqwan") == 0) return TRANSPORT_UDP;
  if (strcmp(scheme, "yzqtcp") == 0) return TRANSPORT_TCP;
  return 0;
}

// The addresses point back at their entry, which moves when the array grows
// or an entry is removed.
static void url_list_repoint(session* s) {
  for (int i = 0; i < s->url_count; i++) {
    url_list_entry* entry = &s->urls[i];
    for (int j = 0; j < entry->address_count; j++) {
      entry->addresses[j].session = s;
      entry->addresses[j].entry = entry;
    }
  }
}

static url_list_entry* url_list_new_entry(session* s, int protocol) {
  url_list_entry* grown =
      (url_list_entry*)realloc(s->urls, (size_t)(s->url_count + 1) * sizeof(url_list_entry));
  if (!grown) return NULL;
  s->urls = grown;
  url_list_entry* entry = &s->urls[s->url_count++];
  memset(entry, 0, sizeof(*entry));
  entry->protocol = protocol;
  entry->connected_index = -1;
  url_list_repoint(s);
  return entry;
}

// Appends an address and its server to the entry's name: 1, or 0 without memory.
static int url_entry_add_address(session* s, url_list_entry* entry, const char* server,
                                 const char* relay, int port) {
  size_t old_len = entry->name ? strlen(entry->name) : 0;
  size_t add_len = strlen(server);
  char* name = (char*)realloc(entry->name, old_len + add_len + 2);
  if (!name) return 0;
  if (old_len) name[old_len++] = ' ';
  memcpy(name + old_len, server, add_len + 1);
  entry->name = name;

  connect_address* grown = (connect_address*)realloc(
      entry->addresses, (size_t)(entry->address_count + 1) * sizeof(connect_address));
  if (!grown) return 0;
  entry->addresses = grown;
  connect_address* address = &entry->addresses[entry->address_count++];
  memset(address, 0, sizeof(*address));
  address->session = s;
  address->entry = entry;
  address->thread = -1;
  snprintf(address->server, sizeof(address->server), "%s", server);
  snprintf(address->relay, sizeof(address->relay), "%s", relay);
  address->port = port;
  return 1;
}

static void url_entry_free(url_list_entry* entry) {
  free(entry->name);
  free(entry->addresses);
  entry->name = NULL;
  entry->addresses = NULL;
  entry->address_count = 0;
}

// One line of url_list: 1, 0 after the message (the entry made so far stays
// on the list and is freed with it).
static int url_list_parse_line(session* s, char* line, int* url_count) {
  char* bar = strchr(line, '|');
  char shown[URL_MAX_LENGTH + 2];
  snprintf(shown, sizeof(shown), "%.*s", bar ? (int)(bar - line) : (int)strlen(line), line);

  url_list_entry* entry = NULL;
  char* cursor = line;
  while (cursor) {
    char* url = cursor;
    char* end = strchr(cursor, '|');
    if (end) *end = '\0';
    cursor = end ? end + 1 : NULL;
    if (!*url) continue;

    char scheme[URL_SCHEME_SIZE];
    char name[URL_NAME_SIZE];
    char address[URL_NAME_SIZE];
    int port = 0;
    int protocol = 0;
    if (url_parse(url, scheme, name, address, &port) == 0) protocol = url_scheme_protocol(scheme);
    if (!protocol) {
      SINKS_MESSAGE(s->sinks, SESSION_MSG_BAD_URL, 0, "currentUrl='%s'", shown);
      return 0;
    }
    // Relayed: the name before "@" is the server, the host after it the relay.
    const char* relay = address[0] ? address : name;
    if (!entry) entry = url_list_new_entry(s, protocol);
    if (!entry || !url_entry_add_address(s, entry, name, relay, port)) {
      SINKS_MESSAGE(s->sinks, SESSION_MSG_CA_NO_MEMORY, 0, "");
      return 0;
    }
    entry->protocol = protocol;
    (*url_count)++;
  }
  return 1;
}

int url_list_parse(session* s, const char* text) {
  if (!s || !text) return 0;
  char* copy = strdup(text);
  if (!copy) {
    SINKS_MESSAGE(s->sinks, SESSION_MSG_CA_NO_MEMORY, 0, "");
    return 0;
  }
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
    for (char* in = line; *in; in++)
      if (*in != '\r') *out++ = *in;
    *out = '\0';
    if (*line) ok = url_list_parse_line(s, line, &url_count);
  }
  free(copy);
  if (ok && url_count == 0) {
    // An empty list leaves nothing to connect to.
    SINKS_MESSAGE(s->sinks, SESSION_MSG_INCOMPLETE_AGENTS, 0, "");
    ok = 0;
  }
  return ok;
}

url_list_entry* url_list_append_agent(session* s, const char* name, int protocol) {
  if (!s || !name) return NULL;
  url_list_entry* entry = url_list_new_entry(s, protocol);
  if (!entry) return NULL;
  if (!url_entry_add_address(s, entry, name, name, SESSION_AGENT_PORT)) {
    url_entry_free(entry);
    s->url_count--;
    return NULL;
  }
  return entry;
}

int agent_list_parse(session* s, const char* agent, const char* transport) {
  if (!s) return 0;
  char lowered[TRANSPORT_NAME_MAX + 1];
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
    SINKS_MESSAGE(s->sinks, SESSION_MSG_BAD_TRANSPORT, 0, "transportProtocol='%s'",
                  transport ? transport : "");
    return 0;
  }
  size_t length = agent ? strlen(agent) : 0;
  if (length < 1 || length > SESSION_SERVER_NAME_MAX) {
    SINKS_MESSAGE(s->sinks, SESSION_MSG_BAD_AGENT, 0, "agentList='%s'", agent ? agent : "");
    return 0;
  }
  if (!url_list_append_agent(s, agent, first) ||
      (second && !url_list_append_agent(s, agent, second))) {
    SINKS_MESSAGE(s->sinks, SESSION_MSG_AGENT_NO_MEMORY, 0, "");
    return 0;
  }
  return 1;
}

static void url_list_remove(session* s, int index) {
  url_entry_free(&s->urls[index]);
  memmove(&s->urls[index], &s->urls[index + 1],
          (size_t)(s->url_count - index - 1) * sizeof(url_list_entry));
  s->url_count--;
}

static void url_list_purge_protocol(session* s, int protocol) {
  const char* name = url_protocol_name(protocol);
  int i = 0;
  while (i < s->url_count) {
    url_list_entry* entry = &s->urls[i];
    if (entry->protocol != protocol) {
      i++;
      continue;
    }
    if (s->url_count > 1) {
      sinks_trace(s->sinks, "Purging %s fallback entry for %s\n", name, entry->name);
      url_list_remove(s, i);
      continue;
    }
    sinks_trace(s->sinks, "Converting %s fallback entry for %s to TCP\n", name, entry->name);
    entry->protocol = TRANSPORT_TCP;
    if (protocol == TRANSPORT_HTTP)
      for (int j = 0; j < entry->address_count; j++) entry->addresses[j].port = SESSION_AGENT_PORT;
    i++;
  }
  url_list_repoint(s);
}

void url_list_purge_fallbacks(session* s, int allow_udp, int allow_http) {
  if (!s) return;
  if (!allow_udp) url_list_purge_protocol(s, TRANSPORT_UDP);
  if (!allow_http) url_list_purge_protocol(s, TRANSPORT_HTTP);
}

void url_list_free(session* s) {
  if (!s) return;
  for (int i = 0; i < s->url_count; i++) url_entry_free(&s->urls[i]);
  free(s->urls);
  s->urls = NULL;
  s->url_count = 0;
  s->url_current = NULL;
}
