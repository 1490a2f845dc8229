#pragma once
// Local network information: this host's own address, the DNS domain of the
// machine and one record describing host, address, interface and system.

#include <stdint.h>
#include <sys/socket.h>

#include "engine/runtime/netinfo.h"  // NETINFO_OPT_SKIP_IPLOOKUP

// Filled by get_local_network_info; the caller zeroes it and sets options.
struct local_network_info {
  char host_name[128];
  char ip_address[32];       // IPv4 dotted text
  char mac_address[64];      // "AA:BB:CC:DD:EE:FF", "00:00:00:00:00:00" when unknown
  char architecture[64];     // uname machine
  char os_name[256];         // localnet_os_name()
  char os_version[256];      // uname version
  char interface_name[128];  // interface carrying ip_address
  uint32_t options;          // NETINFO_OPT_SKIP_IPLOOKUP
};

// printf-style trace sink (the trace sink of a session's sinks record).
typedef int (*localnet_trace_fn)(void* context, const char* format, ...);

// First usable address of this host's name (family 0, AF_INET or AF_INET6)
// with `port` in network order: 1, or 0 (socket-kind EINVAL for a missing
// output, EADDRNOTAVAIL when no address of the name can be used).
int getlocalhostaddr(int family, int port, struct sockaddr_storage* out);

// DNS domain of this machine from the "domain" line of resolv.conf, lower case.
// *size: capacity in, length out (length + 1 when the buffer is too small).
// 1 copied, 0 not available or too small. The domain is read once per process.
int get_resolv_domain(char* out, int* size);

// Fills the record as far as possible: 1 when an interface carrying the local
// IPv4 address was found. Trace lines go to `trace` when it is not NULL.
int get_local_network_info(struct local_network_info* info, localnet_trace_fn trace,
                           void* trace_context);

// Operating-system name reported to peers: the uname system name and release
// ("Linux 6.1.0-18-amd64"), written into out (terminated, cut to size).
void localnet_os_name(char* out, int size);

// Reads the domain from another file than "/etc/resolv.conf" (NULL restores
// it) and forgets a cached domain, so that tests can use a file of their own.
void localnet_set_resolv_conf_path(const char* path);
