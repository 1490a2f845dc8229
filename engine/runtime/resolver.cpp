/*
 * Turns host names into socket addresses within a time bound and keeps the names and addresses by
 * which this machine knows itself. Look-ups pass through resolver_getaddrinfo, which hands the
 * blocking call to a detached thread and filters the answer; resolve_host_addresses adds numeric
 * texts, retries and a NetBIOS query around it. load_local_host_identity gathers names and
 * addresses in private lists and then publishes them for is_local_host and the list readers.
 * resolver_init must come first, since whatever needs the resolver lock gives up without it.
 * Nested calls take that lock again, so it must be recursive.
 */
#include "engine/runtime/resolver.h"

#include <arpa/inet.h>
#include <errno.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <resolv.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>

#include "engine/runtime/addr_text.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/netbios.h"
#include "engine/runtime/netinfo.h"
#include "engine/runtime/sock.h"
#include "engine/runtime/thread.h"
#include "engine/runtime/token.h"

namespace {

const int kDefaultTimeBoundMs = 2000;
const int kBroadcastMax = 64;
// Addresses of one name beyond this number are not added to the local identity.
const int kForwardSlots = 10;
const char kDefaultClusterConf[] = "/etc/cluster/cluster.conf";

// A growable list of texts shorter than RESOLVER_NAME_SIZE.
struct name_list {
  // One allocation of fixed-size rows. A row pointer is invalid after list_append has grown the
  // list.
  char (*items)[RESOLVER_NAME_SIZE];
  int count;
  int capacity;
};

// ---- Process-wide state, guarded by the resolver lock ----
std::atomic<int> g_lock{-1};
// Opened when the broadcast list is first built and kept for later NetBIOS queries until
// resolver_cleanup closes it.
int g_dgram_socket = -1;
name_list g_names;              // published
name_list g_addresses;          // published
name_list g_building_names;     // private while load_local_host_identity runs
name_list g_building_addresses;
bool g_loaded = false;
name_list g_broadcasts;
bool g_broadcasts_built = false;

std::atomic<resolver_lookup_fn> g_lookup{nullptr};
std::atomic<int> g_time_bound_ms{kDefaultTimeBoundMs};
char g_cluster_conf[4096] = "";

// ---- Name lists ----

bool list_contains(const name_list* list, const char* text) {
  for (int i = 0; i < list->count; i++)
    if (strcmp(list->items[i], text) == 0) return true;
  return false;
}

// Appends a copy; a text too long or a memory shortage drops it.
void list_append(name_list* list, const char* text) {
  if (strlen(text) >= RESOLVER_NAME_SIZE) return;
  if (list->count == list->capacity) {
    // Room grows 8, 16, 32 and so on. If realloc fails, the old rows are still owned by the list
    // and stay usable.
    int capacity = list->capacity ? list->capacity * 2 : 8;
    void* grown = realloc(list->items, (size_t)capacity * RESOLVER_NAME_SIZE);
    if (!grown) return;
    list->items = (char(*)[RESOLVER_NAME_SIZE])grown;
    list->capacity = capacity;
  }
  snprintf(list->items[list->count++], RESOLVER_NAME_SIZE, "%s", text);
}

// Compares exactly, case included, which suits address texts. Host names go through
// add_local_host_name instead, which also merges short and qualified forms.
void list_add_unique(name_list* list, const char* text) {
  if (strlen(text) < RESOLVER_NAME_SIZE && !list_contains(list, text)) list_append(list, text);
}

void list_free(name_list* list) {
  free(list->items);
  *list = name_list{};
}

// Returns the full number of entries even when max is smaller or out is NULL, so a caller can ask
// for the count first and detect a shortened copy.
int list_copy_out(const name_list* list, char (*out)[RESOLVER_NAME_SIZE], int max) {
  for (int i = 0; out && i < list->count && i < max; i++)
    memcpy(out[i], list->items[i], RESOLVER_NAME_SIZE);
  return list->count;
}

void lower_copy(char* dst, const char* src) {
  size_t n = strlen(src);
  memcpy(dst, src, n + 1);
  str_to_lower(dst, (int)n);
}

// ---- Lock ----

bool resolver_lock(void) {
  int lock = g_lock.load();
  // The lock number is negative before resolver_init and after resolver_cleanup; callers then get
  // false and must not touch the shared state.
  return lock >= 0 && lock_acquire(lock, -1) == THREAD_WAIT_DONE;
}

void resolver_unlock(void) { lock_release(g_lock.load()); }

// ---- Sockets ----

// 1 when a socket of the family and type can be made on this machine. Type 0
// means any type, so a stream socket stands for it.
bool socket_family_usable(int family, int type) {
  // Makes a real socket as the test, so the answer reflects what the system allows now. On failure
  // errno is left set, and resolve_host_addresses reports it for numeric hosts.
  int fd = socket(family, (type ? type : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

bool is_inet_family(int family) { return family == AF_INET || family == AF_INET6; }

// ---- Bounded lookup ----
//
// The blocking lookup runs on a detached resolver thread; the caller waits for
// it at most the time bound. Whoever of the two finishes last frees the
// request, so a lookup that answers after its caller gave up cleans up alone.

enum { LOOKUP_PENDING, LOOKUP_DONE, LOOKUP_ABANDONED };

struct lookup_request {
  // Starts at 2, one reference for the waiting caller and one for the resolver thread.
  std::atomic<int> refs;
  // Leaves LOOKUP_PENDING exactly once. Whichever side makes that change decides who owns the
  // result list: the caller after DONE, the thread after ABANDONED.
  std::atomic<int> state;
  resolver_lookup_fn lookup;
  char* host;
  char* service;
  struct addrinfo hints;
  int event;
  int rc;
  int error;  // errno of the resolver thread, for EAI_SYSTEM
  struct addrinfo* list;
};

void request_release(lookup_request* request) {
  // fetch_sub returns the value before the subtraction, so 1 means this was the last reference.
  // The result list is not freed here because its owner was settled by the state.
  if (request->refs.fetch_sub(1) != 1) return;
  if (request->event >= 0) event_destroy(request->event);
  free(request->host);
  free(request->service);
  delete request;
}

int lookup_thread(void* arg) {
  lookup_request* request = (lookup_request*)arg;
  struct addrinfo* list = NULL;
  int rc = request->lookup(request->host, request->service, &request->hints, &list);
  // The results are stored before the state becomes DONE, so a caller that sees DONE reads
  // complete values.
  request->rc = rc;
  request->error = errno;
  request->list = list;
  int expected = LOOKUP_PENDING;
  // Losing this exchange means the caller has given up: nobody waits for the event or will read
  // the list, so the thread frees the list itself.
  if (request->state.compare_exchange_strong(expected, LOOKUP_DONE)) {
    event_set(request->event);
  } else if (list) {
    freeaddrinfo(list);
  }
  request_release(request);
  return 0;
}

int system_lookup(const char* host, const char* service, const struct addrinfo* hints,
                  struct addrinfo** result) {
  return getaddrinfo(host, service, hints, result);
}

// Runs the lookup on a resolver thread and waits for it within the bound.
int bounded_lookup(const char* host, const char* service, const struct addrinfo* hints,
                   struct addrinfo** result, int* error) {
  resolver_lookup_fn lookup = g_lookup.load();
  lookup_request* request = new (std::nothrow) lookup_request;
  if (!request) return EAI_MEMORY;
  request->refs.store(2);
  request->state.store(LOOKUP_PENDING);
  request->lookup = lookup ? lookup : system_lookup;
  // Private copies are needed because an abandoned look-up can still be reading them after the
  // caller has returned and released its own texts.
  request->host = strdup(host);
  request->service = strdup(service);
  // Only the four input fields are taken over; the pointers in the caller's hints are left out, as
  // they might not outlive the call.
  request->hints = addrinfo{};
  request->hints.ai_flags = hints->ai_flags;
  request->hints.ai_family = hints->ai_family;
  request->hints.ai_socktype = hints->ai_socktype;
  request->hints.ai_protocol = hints->ai_protocol;
  request->event = event_create();
  request->rc = EAI_NONAME;
  request->error = 0;
  request->list = NULL;
  if (!request->host || !request->service || request->event < 0) {
    // No thread holds the second reference yet, so the count is lowered to 1 and the release below
    // frees the request at once.
    request->refs.store(1);
    request_release(request);
    return EAI_MEMORY;
  }
  int thread = thread_create(lookup_thread, request);
  if (thread < 0) {
    // No resolver thread to be had right now: a temporary failure, retried.
    request->refs.store(1);
    request_release(request);
    return EAI_AGAIN;
  }
  thread_set_detached(thread);

  // The result of the wait is not needed, because the exchange below decides. An answer that
  // arrives just as the time runs out is still used if the thread changed the state first.
  event_wait(request->event, g_time_bound_ms.load());
  int expected = LOOKUP_PENDING;
  int rc;
  if (request->state.compare_exchange_strong(expected, LOOKUP_ABANDONED)) {
    rc = EAI_NONAME;  // no answer within the bound
  } else {
    rc = request->rc;
    *error = request->error;
    *result = request->list;
  }
  request_release(request);
  return rc;
}

// Compares the address bytes alone and ignores the port. Both entries must be IPv4 or IPv6 with an
// address present, which filter_results checks beforehand.
bool same_address(const struct addrinfo* a, const struct addrinfo* b) {
  if (a->ai_family != b->ai_family) return false;
  if (a->ai_family == AF_INET)
    return memcmp(&((const sockaddr_in*)a->ai_addr)->sin_addr,
                  &((const sockaddr_in*)b->ai_addr)->sin_addr, 4) == 0;
  return memcmp(&((const sockaddr_in6*)a->ai_addr)->sin6_addr,
                &((const sockaddr_in6*)b->ai_addr)->sin6_addr, 16) == 0;
}

// Keeps each usable address once, with the port and the hints' socket type.
struct addrinfo* filter_results(struct addrinfo* list, const struct addrinfo* hints, int port) {
  struct addrinfo* head = NULL;
  // Points at the link to fill next, so kept entries retain the order in which the look-up
  // returned them.
  struct addrinfo** tail = &head;
  while (list) {
    struct addrinfo* entry = list;
    list = list->ai_next;
    // Cut from the chain first, so that freeaddrinfo below releases this entry and not the ones
    // still to be examined.
    entry->ai_next = NULL;
    bool keep = entry->ai_addr && is_inet_family(entry->ai_family) &&
                entry->ai_family == entry->ai_addr->sa_family;
    // With socket type 0 a look-up can return the same address once per socket type. Those repeats
    // end here, before the costlier socket test.
    for (struct addrinfo* kept = head; keep && kept; kept = kept->ai_next)
      keep = !same_address(kept, entry);
    keep = keep && socket_family_usable(entry->ai_family, hints->ai_socktype);
    if (!keep) {
      freeaddrinfo(entry);
      continue;
    }
    // A service given by name yields -1, and the port found by the look-up is then kept.
    if (port >= 0) sockaddr_set_port(entry->ai_addr, port);
    entry->ai_flags = hints->ai_flags;
    entry->ai_socktype = hints->ai_socktype;
    entry->ai_protocol = hints->ai_protocol;
    *tail = entry;
    tail = &entry->ai_next;
  }
  return head;
}

// The port of a decimal service text, or -1.
int service_port(const char* service) {
  char* end = NULL;
  errno = 0;
  long port = strtol(service, &end, 10);
  // "80" gives 80, while "", "http", "80x" and "70000" all give -1. errno is cleared beforehand
  // because strtol reports overflow only through it.
  if (errno || end == service || *end || port < 0 || port > 65535) return -1;
  return (int)port;
}

// ---- Slots ----

// Writes a numeric address text with the port into the slot: 1, or 0 when
// the text is not numeric IPv4/IPv6; -1 when its family cannot be used.
int numeric_to_slot(const char* host, int port, int type, struct sockaddr_storage* slot) {
  int family = 0;
  unsigned char bytes[16];
  // The parsed bytes serve only to find the family; sockaddr_from_text then fills the slot from
  // the text.
  if (addr_pton(AF_INET, host, bytes) == 1) family = AF_INET;
  else if (addr_pton(AF_INET6, host, bytes) == 1) family = AF_INET6;
  else return 0;
  if (!socket_family_usable(family, type)) return -1;
  memset(slot, 0, sizeof *slot);
  sockaddr_from_text(host, (struct sockaddr*)slot, family);
  sockaddr_set_port((struct sockaddr*)slot, port);
  return 1;
}

int copy_to_slots(const struct addrinfo* list, int type, struct sockaddr_storage* slots, int count) {
  int copied = 0;
  for (const struct addrinfo* p = list; p && copied < count; p = p->ai_next) {
    // An address longer than a slot is skipped, which keeps the memcpy below within bounds.
    // Skipped entries use up no slot, so the result is dense from index 0.
    if (!p->ai_addr || !is_inet_family(p->ai_family) || p->ai_addrlen > sizeof slots[0]) continue;
    if (!socket_family_usable(p->ai_family, type)) continue;
    memset(&slots[copied], 0, sizeof slots[0]);
    memcpy(&slots[copied], p->ai_addr, p->ai_addrlen);
    copied++;
  }
  return copied;
}

// ---- NetBIOS fallback (resolver lock held) ----

void build_broadcast_list(void) {
  // Set before anything can fail, so the setup runs once and a failure is not repeated by each
  // later query.
  g_broadcasts_built = true;
  if (g_dgram_socket < 0) {
    struct sockaddr_storage address;
    // A datagram request goes straight to sock_open_bound, so a NULL host is acceptable here and
    // no look-up is started.
    g_dgram_socket = sock_open_for_host(NULL, AF_INET, SOCK_DGRAM, 0, &address);
  }
  if (g_dgram_socket < 0) return;
  int on = 1;
  // If either option is refused the broadcast list stays empty, and netbios_fallback then skips
  // the query.
  if (setsockopt(g_dgram_socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
      setsockopt(g_dgram_socket, SOL_SOCKET, SO_BROADCAST, &on, sizeof on) != 0)
    return;
  char found[kBroadcastMax][128];
  int count = netbios_list_broadcasts(found, kBroadcastMax);
  for (int i = 0; i < count; i++) list_add_unique(&g_broadcasts, found[i]);
}

int netbios_fallback(const char* host, int port, int retries, int wait_ms,
                     struct sockaddr_storage* slot) {
  // The lock is held during the whole query, so queries on the shared socket run one after
  // another. Others that need the lock wait meanwhile.
  if (!resolver_lock()) return 0;
  if (!g_broadcasts_built) build_broadcast_list();
  struct in_addr found;
  int ok = 0;
  if (g_broadcasts.count > 0 && g_dgram_socket >= 0)
    ok = netbios_query(g_dgram_socket, g_broadcasts.items, g_broadcasts.count, host, retries + 1,
                       wait_ms, &found);
  resolver_unlock();
  if (!ok) return 0;
  struct sockaddr_in* in = (struct sockaddr_in*)slot;
  // The slot is written only after a successful query and cleared first, since it is larger than
  // an IPv4 address.
  memset(slot, 0, sizeof *slot);
  in->sin_family = AF_INET;
  in->sin_port = htons((uint16_t)port);
  in->sin_addr = found;
  return 1;
}

// ---- Local host identity (resolver lock held) ----

void add_address_text(name_list* list, const struct sockaddr* address) {
  char text[ADDR_TEXT_SIZE];
  if (sockaddr_to_text(address, text) == 0) list_add_unique(list, text);
}

void add_interface_addresses(void) {
  struct ifaddrs* interfaces = NULL;
  if (getifaddrs(&interfaces) != 0) return;
  for (struct ifaddrs* ifa = interfaces; ifa; ifa = ifa->ifa_next) {
    // An interface that is down, or an entry without an address, does not count as a local
    // address.
    if (!(ifa->ifa_flags & IFF_UP) || !ifa->ifa_addr) continue;
    if (!is_inet_family(ifa->ifa_addr->sa_family)) continue;
    add_address_text(&g_building_addresses, ifa->ifa_addr);
  }
  freeifaddrs(interfaces);
  // Adds the IPv4 loopback address even if no active interface reported it; the uniqueness test
  // prevents a second entry.
  list_add_unique(&g_building_addresses, "127.0.0.1");
}

void add_cluster_identity(void) {
  char cluster[RESOLVER_NAME_SIZE];
  if (!get_cluster_host_name(cluster)) return;
  struct addrinfo hints = {};
  hints.ai_flags = AI_CANONNAME;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  struct addrinfo* list = NULL;
  // Calls the system directly, so neither the time bound nor the filter applies here. A failure is
  // recorded, but loading the identity goes on.
  int rc = getaddrinfo(cluster, NULL, &hints, &list);
  if (rc != 0) {
    sock_set_addrinfo_error(rc);
    return;
  }
  const struct addrinfo* chosen = list;
  // Looks for the first entry that carries a canonical name. If there is none, the first address
  // is used with the name from the configuration.
  for (const struct addrinfo* p = list; p; p = p->ai_next)
    if (p->ai_canonname) {
      chosen = p;
      break;
    }
  // The canonical name lies inside the list, so it must be copied before freeaddrinfo.
  add_local_host_name(chosen->ai_canonname ? chosen->ai_canonname : cluster);
  if (chosen->ai_addr) add_address_text(&g_building_addresses, chosen->ai_addr);
  freeaddrinfo(list);
}

// 1 with the name of the address in out (NI_NAMEREQD).
int name_of_address(const struct sockaddr_storage* address, char* out, size_t size) {
  socklen_t length = address->ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
  return getnameinfo((const struct sockaddr*)address, length, out, (socklen_t)size, NULL, 0,
                     NI_NAMEREQD) == 0;
}

bool address_from_text(const char* text, struct sockaddr_storage* address) {
  memset(address, 0, sizeof *address);
  return sockaddr_from_text(text, (struct sockaddr*)address, AF_INET) == 0 ||
         sockaddr_from_text(text, (struct sockaddr*)address, AF_INET6) == 0;
}

void add_reverse_names(void) {
  // Names are added while addresses are walked, so the list being walked does not grow.
  // add_forward_addresses does the reverse, and addresses it finds are not looked up for names
  // again.
  for (int i = 0; i < g_building_addresses.count; i++) {
    struct sockaddr_storage address;
    char name[RESOLVER_NAME_SIZE];
    if (address_from_text(g_building_addresses.items[i], &address) &&
        name_of_address(&address, name, sizeof name))
      add_local_host_name(name);
  }
}

void add_forward_addresses(void) {
  for (int i = 0; i < g_building_names.count; i++) {
    char name[RESOLVER_NAME_SIZE];
    memcpy(name, g_building_names.items[i], sizeof name);
    struct sockaddr_storage slots[kForwardSlots];
    // Any family, port 0, and up to 11 attempts 100 ms apart while the failure is temporary. The
    // calling thread keeps the resolver lock throughout.
    int found = resolve_host_addresses(name, 0, 0, SOCK_STREAM, 10, 100, slots, kForwardSlots);
    for (int k = 0; k < found; k++)
      add_address_text(&g_building_addresses, (const struct sockaddr*)&slots[k]);
  }
}

void publish_identity(void) {
  if (!resolver_lock()) {
    list_free(&g_building_names);
    list_free(&g_building_addresses);
    return;
  }
  list_free(&g_names);
  list_free(&g_addresses);
  // The assignments hand over the allocated rows rather than copy them. The building lists must
  // therefore be reset afterwards, or the next load would free rows that are still published.
  g_names = g_building_names;
  g_addresses = g_building_addresses;
  g_building_names = name_list{};
  g_building_addresses = name_list{};
  resolver_unlock();
  g_loaded = true;
}

// True when `text` names `listed` or its qualified form ("host" and "host.domain").
bool name_matches(const char* listed, const char* text, size_t n) {
  // With listed "host.domain", the text "host" has n = 4 and meets the dot, so it matches; "hos"
  // meets "t" and does not. The reverse fails: "host.domain" does not match a listed "host".
  // Reading listed[n] stays in bounds because the first n characters are already equal.
  return strncasecmp(listed, text, n) == 0 && (listed[n] == '\0' || listed[n] == '.');
}

// Looks for "<ip address" before any "</resources>" on the line and asks for
// the name of the address between its first two double quotes.
int cluster_line_name(const char* line, char* out) {
  const char* ip = strstr(line, "<ip address");
  const char* end = strstr(line, "</resources>");
  if (!ip || (end && end < ip)) return 0;
  const char* open = strchr(ip, '"');
  const char* close = open ? strchr(open + 1, '"') : NULL;
  if (!close || close - open - 1 >= ADDR_TEXT_SIZE) return 0;
  char text[ADDR_TEXT_SIZE];
  memcpy(text, open + 1, (size_t)(close - open - 1));
  text[close - open - 1] = '\0';
  struct sockaddr_storage address;
  if (!address_from_text(text, &address)) return 0;
  if (sockaddr_is_loopback((const struct sockaddr*)&address)) return 0;
  return name_of_address(&address, out, RESOLVER_NAME_SIZE);
}

}  // namespace

int keyword_lookup(const char* text, const struct keyword_entry* table) {
  if (!text || !table) return -1;
  size_t n = strlen(text);
  // The table ends at the first entry with no keyword, an empty one or a minimum length below 1.
  for (int i = 0; table[i].keyword && table[i].keyword[0] && table[i].min_length > 0; i++) {
    // Accepts abbreviations down to the minimum length. With keyword "verbose" and minimum 4,
    // "verb" matches, "ver" is too short and "verbosely" differs at the end of the keyword. The
    // first matching entry wins, so table order matters for shared beginnings.
    if ((size_t)table[i].min_length <= n && strncmp(table[i].keyword, text, n) == 0) return i;
  }
  return -1;
}

int resolver_init(void) {
  int lock = g_lock.load();
  if (lock < 0) {
    // Created already held, so both branches reach res_init with the lock and the single release
    // below fits both.
    lock = lock_create(1);
    if (lock < 0) return 0;
    g_lock.store(lock);
  } else if (lock_acquire(lock, -1) != THREAD_WAIT_DONE) {
    return 0;
  }
  int ok = res_init() == 0;
  lock_release(lock);
  return ok;
}

void resolver_cleanup(void) {
  if (!resolver_lock()) return;
  list_free(&g_names);
  list_free(&g_addresses);
  list_free(&g_building_names);
  list_free(&g_building_addresses);
  list_free(&g_broadcasts);
  if (g_dgram_socket >= 0) {
    close(g_dgram_socket);
    g_dgram_socket = -1;
  }
  // The number is withdrawn before the lock is destroyed, so later calls stop in resolver_lock
  // instead of using a dead lock.
  int lock = g_lock.exchange(-1);
  lock_destroy(lock);
}

int resolver_getaddrinfo(const char* host, const char* service, const struct addrinfo* hints,
                         struct addrinfo** result) {
  // The bounded path copies host and service and reads the hints, so a call lacking one of them
  // goes straight to the system, without time bound or filtering.
  if (!host || !service || !hints) return getaddrinfo(host, service, hints, result);
  *result = NULL;
  struct addrinfo* list = NULL;
  int error = 0;
  int rc = bounded_lookup(host, service, hints, &list, &error);
  if (rc != 0) {
    if (list) freeaddrinfo(list);
    // errno belongs to a single thread, so the value saved on the resolver thread has to be
    // carried over to the caller's.
    if (rc == EAI_SYSTEM) errno = error;
    return rc;
  }
  list = filter_results(list, hints, service_port(service));
  // The filter may have dropped each entry. Treating that as an unknown name means that success
  // always comes with at least one address.
  if (!list) return EAI_NONAME;
  *result = list;
  return 0;
}

int sock_open_for_host(const char* host, int family, int type, int port,
                       struct sockaddr_storage* address_out) {
  // A datagram socket is bound to a local port, so host is not used. For a stream socket, port and
  // host describe the remote side.
  if (type == SOCK_DGRAM) return sock_open_bound(family, SOCK_DGRAM, 0, port, 0, address_out);
  if (type != SOCK_STREAM) {
    errcode_set_errno(EINVAL, ERRCODE_KIND_SOCKET);
    return -1;
  }
  struct addrinfo hints = {};
  hints.ai_flags = host ? 0 : AI_NUMERICHOST;
  hints.ai_family = family;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  char service[16];
  snprintf(service, sizeof service, "%d", port);
  struct addrinfo* list = NULL;
  int rc = resolver_getaddrinfo(host, service, &hints, &list);
  if (rc != 0) {
    sock_set_addrinfo_error(rc);
    return -1;
  }
  int fd = -1;
  // Stops at the first address for which a socket can be made. No connection is attempted;
  // address_out receives the matching address for the caller to use.
  for (struct addrinfo* p = list; p && fd < 0; p = p->ai_next) {
    if (p->ai_addrlen > sizeof *address_out) continue;
    fd = socket(p->ai_family, SOCK_STREAM | SOCK_CLOEXEC, p->ai_protocol);
    if (fd >= 0 && address_out) {
      memset(address_out, 0, sizeof *address_out);
      memcpy(address_out, p->ai_addr, p->ai_addrlen);
    }
  }
  if (fd < 0) errcode_set_errno((uint32_t)errno, ERRCODE_KIND_SOCKET);
  freeaddrinfo(list);
  return fd;
}

int resolve_host_addresses(const char* host, int family, int port, int type, int retries,
                           int wait_ms, struct sockaddr_storage* slots, int slot_count) {
  if (!host || !*host || !slots || slot_count < 1) {
    errcode_set_errno(EINVAL, ERRCODE_KIND_SOCKET);
    return 0;
  }
  // A numeric text needs no look-up and fills exactly one slot. When its family cannot be used the
  // function fails at once, without trying the name services.
  int numeric = numeric_to_slot(host, port, type, &slots[0]);
  if (numeric != 0) {
    if (numeric < 0) errcode_set_errno((uint32_t)errno, ERRCODE_KIND_SOCKET);
    return numeric > 0 ? 1 : 0;
  }

  char service[16];
  snprintf(service, sizeof service, "%d", port);
  struct addrinfo hints = {};
  hints.ai_family = family;
  hints.ai_socktype = type;
  struct addrinfo* list = NULL;
  int rc = 0;  // no call made: reported as EINVAL
  for (int attempt = 0; attempt <= retries; attempt++) {
    if (attempt > 0 && wait_ms > 0) thread_sleep_ms(wait_ms);
    rc = resolver_getaddrinfo(host, service, &hints, &list);
    // Only a temporary failure is repeated. A look-up that exceeded the time bound returns
    // EAI_NONAME and so ends the loop, which keeps the total wait down.
    if (rc != EAI_AGAIN) break;
  }
  // Saved because the steps below may change errno; it is restored just before the look-up error
  // is recorded.
  int saved_errno = errno;
  if (rc == 0 && list) {
    int copied = copy_to_slots(list, type, slots, slot_count);
    freeaddrinfo(list);
    if (copied > 0) return copied;
    rc = EAI_NONAME;
  }
  if (type == 0 || type == SOCK_STREAM || type == SOCK_DGRAM) {
    if (netbios_fallback(host, port, retries, wait_ms, &slots[0])) return 1;
  }
  errno = saved_errno;
  sock_set_addrinfo_error(rc);
  return 0;
}

int load_local_host_identity(int force) {
  if (!resolver_lock()) return 0;
  if (force || !g_loaded) {
    // Stays false until publish_identity succeeds, so a load that could not publish is tried again
    // by the next call.
    g_loaded = false;
    list_free(&g_building_names);
    list_free(&g_building_addresses);
    // The order matters: addresses and direct names come first, add_reverse_names then turns those
    // addresses into names, and add_forward_addresses resolves the complete name list.
    add_interface_addresses();
    char name[RESOLVER_NAME_SIZE];
    if (get_local_host_name(name)) add_local_host_name(name);
    add_cluster_identity();
    add_reverse_names();
    add_forward_addresses();
    publish_identity();
  }
  int loaded = g_loaded ? 1 : 0;
  resolver_unlock();
  return loaded;
}

// Works on the private building list, so is_local_host sees the name only once publish_identity
// has run. Names are stored in lower case, each host once, in the longest qualified form met.
void add_local_host_name(const char* name) {
  if (!name) return;
  size_t n = strlen(name);
  if (n == 0 || n >= RESOLVER_NAME_SIZE) return;
  if (!resolver_lock()) return;
  name_list* list = &g_building_names;
  bool done = false;
  for (int i = 0; i < list->count && !done; i++) {
    char* listed = list->items[i];
    size_t m = strlen(listed);
    // A listed "host" and a new "Host.Domain" agree over m = 4 characters and name[4] is a dot, so
    // the row becomes "host.domain". For "hosting" the next character is "i", and it counts as a
    // different host.
    if (m < n && strncasecmp(listed, name, m) == 0 && name[m] == '.') {
      lower_copy(listed, name);  // the qualified form replaces the short one
      done = true;
    } else if (m >= n && name_matches(listed, name, n)) {
      done = true;  // already known, as it stands or qualified
    }
  }
  if (!done) {
    char lower[RESOLVER_NAME_SIZE];
    lower_copy(lower, name);
    list_append(list, lower);
  }
  resolver_unlock();
}

int is_local_host(const char* text) {
  if (!text || !*text || strlen(text) >= RESOLVER_NAME_SIZE) return 0;
  if (strcmp(text, "*") == 0) return 1;
  char canonical[ADDR_TEXT_SIZE];
  bool numeric = false;
  unsigned char bytes[16];
  // Numeric input is rewritten in standard form first, because one address can be spelled in
  // several ways while the published list is compared as plain text.
  if (addr_pton(AF_INET, text, bytes) == 1)
    numeric = addr_ntop(AF_INET, bytes, canonical, sizeof canonical) != NULL;
  else if (addr_pton(AF_INET6, text, bytes) == 1)
    numeric = addr_ntop(AF_INET6, bytes, canonical, sizeof canonical) != NULL;
  if (!resolver_lock()) return 0;
  int local = 0;
  if (numeric) {
    local = list_contains(&g_addresses, canonical) ? 1 : 0;
  } else {
    size_t n = strlen(text);
    for (int i = 0; i < g_names.count && !local; i++)
      local = name_matches(g_names.items[i], text, n) ? 1 : 0;
  }
  resolver_unlock();
  return local;
}

int get_cluster_host_name(char out[RESOLVER_NAME_SIZE]) {
  out[0] = '\0';
  FILE* file = fopen(g_cluster_conf[0] ? g_cluster_conf : kDefaultClusterConf, "re");
  if (!file) return 0;
  char line[1024];
  bool in_resources = false;
  while (!out[0] && fgets(line, sizeof line, file)) {
    // Remembers the section across lines, since the address may stand on a later line than the
    // opening tag.
    if (!in_resources && strstr(line, "<resources>")) in_resources = true;
    if (!in_resources) continue;
    // A failed name query may leave something in out, and the loop ends as soon as out is not
    // empty, so it is cleared again.
    if (!cluster_line_name(line, out)) out[0] = '\0';
    // Tested last, because the address and the closing tag can share a line.
    if (strstr(line, "</resources>")) in_resources = false;
  }
  fclose(file);
  return out[0] ? 1 : 0;
}

int get_local_host_name(char out[RESOLVER_NAME_SIZE]) {
  // The service copies at most 128 bytes without a terminator when the name
  // is that long; the engine keeps names shorter than 128 characters.
  char name[RESOLVER_NAME_SIZE] = "";
  if (!netinfo_get_local_host_name(name, RESOLVER_NAME_SIZE)) return 0;
  // Guarantees a terminator before the text is read as a string, cutting a name that fills the
  // whole buffer.
  name[RESOLVER_NAME_SIZE - 1] = '\0';
  snprintf(out, RESOLVER_NAME_SIZE, "%s", name);
  return out[0] ? 1 : 0;
}

int resolver_local_host_names(char (*out)[RESOLVER_NAME_SIZE], int max) {
  if (!resolver_lock()) return 0;
  int count = list_copy_out(&g_names, out, max);
  resolver_unlock();
  return count;
}

int resolver_local_host_addresses(char (*out)[RESOLVER_NAME_SIZE], int max) {
  if (!resolver_lock()) return 0;
  int count = list_copy_out(&g_addresses, out, max);
  resolver_unlock();
  return count;
}

resolver_lookup_fn resolver_set_lookup(resolver_lookup_fn lookup) {
  resolver_lookup_fn old = g_lookup.exchange(lookup);
  // Never returns NULL: with nothing installed the system look-up is named, so the result can be
  // passed back later to restore the former behaviour.
  return old ? old : system_lookup;
}

int resolver_set_time_bound_ms(int ms) { return g_time_bound_ms.exchange(ms); }

void resolver_set_cluster_conf_path(const char* path) {
  // A NULL or empty path makes get_cluster_host_name fall back to the default file.
  snprintf(g_cluster_conf, sizeof g_cluster_conf, "%s", path ? path : "");
}
