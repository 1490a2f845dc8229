/*
 * Describes the machine the engine runs on: an address of its own, its DNS domain, and a record of
 * host, interface and system. Filling the record resolves the host name to an IPv4 address first
 * and then searches for the interface carrying that address, so the search depends on what the
 * lookup left in the record. A failed step does not stop the later ones. The domain takes a
 * separate path: it is read from a resolver file under a mutex, kept in static storage shared by
 * callers, and handed out as a lower-case copy until the path setter clears it.
 */
#include "engine/runtime/localnet.h"

#include <ctype.h>
#include <errno.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

#include "engine/runtime/addr_text.h"
#include "engine/runtime/errcode.h"
#include "engine/runtime/resolver.h"
#include "engine/runtime/sock.h"
#include "engine/runtime/token.h"

namespace {

const char kDefaultResolvConf[] = "/etc/resolv.conf";
const char kUnknownMac[] = "00:00:00:00:00:00";
const int kDomainSize = 128;
const int kInterfaceMax = 32;

// Domain cache: filled by the first successful read, then kept; a failed read
// leaves it empty so that the next call reads the file again.
std::mutex g_domain_mutex;
// Set with release order after g_domain is filled, so a reader that sees true with acquire order
// also sees the complete text.
std::atomic<bool> g_domain_cached{false};
char g_domain[kDomainSize];
// Empty means kDefaultResolvConf; read and written with g_domain_mutex held.
char g_resolv_conf[4096] = "";

// The value of the last "domain" line: 1 with out set, 0 when there is none
// or the last one has no value (or one too long to keep).
int read_resolv_domain(const char* path, char* out) {
  FILE* file = fopen(path, "re");
  if (!file) return 0;
  char* line = NULL;
  size_t capacity = 0;
  int found = 0;
  while (getline(&line, &capacity, file) >= 0) {
    // The blank after the keyword is required, so "domainname x" does not count. Reading line[6]
    // is within the buffer because six characters matched and at least the terminator follows.
    if (strncmp(line, "domain", 6) != 0 || !isspace((unsigned char)line[6])) continue;
    const char* value = line + 6;
    while (isspace((unsigned char)*value)) value++;
    size_t n = 0;
    while (value[n] && !isspace((unsigned char)value[n])) n++;
    // Overwritten at each domain line, which is what makes the last one decide: a value of 127
    // characters is kept, while 128 or an empty value turns an earlier success back into 0.
    found = n > 0 && n < (size_t)kDomainSize;
    if (found) {
      memcpy(out, value, n);
      out[n] = '\0';
    }
  }
  // getline allocates the buffer and may do so even when it fails, so it is freed whether or not a
  // line was read.
  free(line);
  fclose(file);
  return found;
}

bool domain_available(void) {
  if (g_domain_cached.load(std::memory_order_acquire)) return true;
  std::lock_guard<std::mutex> guard(g_domain_mutex);
  // Checked again under the lock, since another thread may have filled the cache while this one
  // waited.
  if (g_domain_cached.load(std::memory_order_relaxed)) return true;
  char domain[kDomainSize];
  if (!read_resolv_domain(g_resolv_conf[0] ? g_resolv_conf : kDefaultResolvConf, domain)) return false;
  memcpy(g_domain, domain, sizeof g_domain);
  g_domain_cached.store(true, std::memory_order_release);
  return true;
}

// Copies text into a field of `size` bytes, cut to fit and terminated.
void copy_cut(char* field, size_t size, const char* text) {
  // size must be at least 1; with 0 the subtraction would wrap to a huge limit.
  size_t n = strnlen(text, size - 1);
  memcpy(field, text, n);
  field[n] = '\0';
}

void trace_line(localnet_trace_fn trace, void* context, const char* line) {
  if (trace) trace(context, "%s", line);
}

// Tells whether the system can create a stream socket of this family at all; the address itself is
// not tried.
bool stream_socket_usable(int family) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// Entries own copies of their text, so they do not depend on the getifaddrs list. An empty mac
// means no link-layer address has been assigned yet.
struct interface_entry {
  char name[IFNAMSIZ + 1];
  char address[ADDR_TEXT_SIZE];
  char mac[64];
};

// The interface name without an alias suffix (":1").
void interface_base_name(const char* name, char* out) {
  copy_cut(out, IFNAMSIZ + 1, name);
  char* colon = strchr(out, ':');
  if (colon) *colon = '\0';
}

// Up IPv4 interfaces in listing order, the first address of each.
int collect_interfaces(const struct ifaddrs* list, interface_entry* table) {
  int count = 0;
  char last[IFNAMSIZ + 1] = "";
  for (const struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_INET || !ifa->ifa_name) continue;
    char name[IFNAMSIZ + 1];
    interface_base_name(ifa->ifa_name, name);
    // Compares with the previous IPv4 entry only, so "eth0" followed by "eth0:1" yields one row.
    // The name is remembered before the up check, so the alias is skipped even when "eth0" itself
    // was down.
    if (strncmp(name, last, IFNAMSIZ) == 0) continue;
    memcpy(last, name, sizeof last);
    if (!(ifa->ifa_flags & IFF_UP) || count >= kInterfaceMax) continue;
    interface_entry* entry = &table[count];
    memset(entry, 0, sizeof *entry);
    memcpy(entry->name, name, sizeof entry->name);
    // count has not moved yet, so a row whose address cannot be converted is cleared and reused by
    // the next interface.
    if (sockaddr_to_text(ifa->ifa_addr, entry->address) != 0) continue;
    count++;
  }
  return count;
}

// Gives each link-layer address to the first entry of its interface without one.
void collect_macs(const struct ifaddrs* list, interface_entry* table, int count) {
  for (const struct ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET || !ifa->ifa_name) continue;
    const struct sockaddr_ll* link = (const struct sockaddr_ll*)ifa->ifa_addr;
    // The format below prints exactly six bytes, so link addresses of other lengths are passed
    // over.
    if (link->sll_halen != 6) continue;
    const unsigned char* a = link->sll_addr;
    for (int i = 0; i < count; i++) {
      if (strncmp(table[i].name, ifa->ifa_name, IFNAMSIZ) != 0 || table[i].mac[0]) continue;
      snprintf(table[i].mac, sizeof table[i].mac, "%02X:%02X:%02X:%02X:%02X:%02X", a[0], a[1], a[2],
               a[3], a[4], a[5]);
      break;
    }
  }
}

// Finds the interface that carries the record's IP address: 1 when found.
int choose_interface(struct local_network_info* info, localnet_trace_fn trace, void* context) {
  struct ifaddrs* list = NULL;
  if (getifaddrs(&list) != 0) {
    trace_line(trace, context, "Failed to retrieve network interfaces information\n");
    return 0;
  }
  interface_entry* table = (interface_entry*)calloc(kInterfaceMax, sizeof(interface_entry));
  int chosen = 0;
  if (table) {
    int count = collect_interfaces(list, table);
    // Needs the finished table, because link-layer addresses are matched to rows by name.
    collect_macs(list, table, count);
    for (int i = 0; i < count && !chosen; i++) {
      if (strcmp(table[i].address, "127.0.0.1") == 0) continue;
      // Without an address in the record no row can match, and the result stays 0.
      if (!info->ip_address[0] || strcmp(table[i].address, info->ip_address) != 0) continue;
      if (table[i].mac[0]) copy_cut(info->mac_address, sizeof info->mac_address, table[i].mac);
      copy_cut(info->interface_name, sizeof info->interface_name, table[i].name);
      chosen = 1;
    }
    free(table);
  }
  freeifaddrs(list);
  return chosen;
}

}  // namespace

int getlocalhostaddr(int family, int port, struct sockaddr_storage* out) {
  if (!out) {
    errcode_set_errno(EINVAL, ERRCODE_KIND_SOCKET);
    return 0;
  }
  char name[RESOLVER_NAME_SIZE];
  if (!get_local_host_name(name)) return 0;
  struct addrinfo hints = {};
  hints.ai_family = family;
  struct addrinfo* list = NULL;
  if (getaddrinfo(name, NULL, &hints, &list) != 0) return 0;
  int found = 0;
  for (const struct addrinfo* p = list; p && !found; p = p->ai_next) {
    if (!p->ai_addr || (p->ai_family != AF_INET && p->ai_family != AF_INET6)) continue;
    // The size check keeps the copy below inside *out, which stays untouched until an address
    // qualifies.
    if (p->ai_addrlen > sizeof *out || !stream_socket_usable(p->ai_family)) continue;
    memset(out, 0, sizeof *out);
    memcpy(out, p->ai_addr, p->ai_addrlen);
    sockaddr_set_port((struct sockaddr*)out, port);
    found = 1;
  }
  freeaddrinfo(list);
  if (!found) errcode_set_errno(EADDRNOTAVAIL, ERRCODE_KIND_SOCKET);
  return found;
}

int get_resolv_domain(char* out, int* size) {
  if (!size) return 0;
  int capacity = *size;
  *size = 0;
  if (!domain_available()) return 0;
  int length = (int)strlen(g_domain);
  *size = length;
  // The terminator needs room too: "example.com" has length 11, so a capacity of 11 fails and
  // reports 12, while 12 succeeds.
  if (!out || length >= capacity) {
    *size = length + 1;
    return 0;
  }
  memcpy(out, g_domain, (size_t)length + 1);
  // Lowers the caller's copy only; the cache keeps the file's spelling.
  str_to_lower(out, length);
  return 1;
}

int get_local_network_info(struct local_network_info* info, localnet_trace_fn trace,
                           void* trace_context) {
  if (!info) return 0;
  // Set first so that the placeholder remains when no interface matches or the matching one has no
  // link-layer address.
  copy_cut(info->mac_address, sizeof info->mac_address, kUnknownMac);
  // When the lookup is skipped, ip_address keeps what the caller put there, and the interface
  // search uses that value.
  if (info->options & NETINFO_OPT_SKIP_IPLOOKUP) {
    trace_line(trace, trace_context, "Skipping call to 'getlocalhostaddr()' as configured\n");
  } else {
    struct sockaddr_storage address;
    char text[ADDR_TEXT_SIZE];
    if (getlocalhostaddr(AF_INET, 0, &address) && sockaddr_to_text((struct sockaddr*)&address, text) == 0)
      copy_cut(info->ip_address, sizeof info->ip_address, text);
    else
      trace_line(trace, trace_context, "Failed to retrieve the local host IP address\n");
  }
  if (!get_local_host_name(info->host_name))
    trace_line(trace, trace_context, "Failed to resolve the local host name\n");

  // Must follow the address lookup. This alone decides the return value; failures to get the host
  // name or system details are only traced.
  int result = choose_interface(info, trace, trace_context);

  localnet_os_name(info->os_name, (int)sizeof info->os_name);
  struct utsname system;
  if (uname(&system) == 0) {
    copy_cut(info->os_version, sizeof info->os_version, system.version);
    copy_cut(info->architecture, sizeof info->architecture, system.machine);
  } else {
    trace_line(trace, trace_context, "Unable to read OS name and version information\n");
  }
  return result;
}

void localnet_os_name(char* out, int size) {
  if (!out || size <= 0) return;
  struct utsname system;
  if (uname(&system) != 0) {
    out[0] = '\0';
    return;
  }
  // snprintf cuts the text to size - 1 characters and terminates it.
  snprintf(out, (size_t)size, "%s %s", system.sysname, system.release);
}

void localnet_set_resolv_conf_path(const char* path) {
  std::lock_guard<std::mutex> guard(g_domain_mutex);
  copy_cut(g_resolv_conf, sizeof g_resolv_conf, path ? path : "");
  // Dropping the flag makes the next request read the file again, now from the new path.
  g_domain_cached.store(false, std::memory_order_release);
  memset(g_domain, 0, sizeof g_domain);
}
