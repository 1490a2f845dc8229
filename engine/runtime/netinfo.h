#pragma once
// Host information services of the transfer library, as the engine calls them.
//
// The engine must not link against the transfer library, so the two services
// live here and read a process-wide provider: the transfer library installs
// its own with netinfo_set_provider; until then a default provider built on
// the engine's own local network information serves.

#include <stddef.h>
#include <stdint.h>

// Option bit of a provider and flag bit of the connection information record:
// do not look up the local IP address.
#define NETINFO_OPT_SKIP_IPLOOKUP 0x1u

// Size of the texts a provider writes (terminated, cut to fit).
#define NETINFO_TEXT_SIZE 1024

// Filled by netinfo_get_connection_info; the caller zeroes it and sets flags.
struct netinfo_connection_info {
  char host_name[128];
  char ip_address[32];
  char mac_address[64];
  char os_arch[64];
  char os_name[256];
  char os_version[256];
  char interface_name[128];
  uint32_t flags;  // NETINFO_OPT_SKIP_IPLOOKUP
};

// What a provider reports about this machine; empty texts are unknown.
struct netinfo_host_texts {
  char host_name[NETINFO_TEXT_SIZE];
  char ip_address[NETINFO_TEXT_SIZE];
  char mac_address[NETINFO_TEXT_SIZE];
  char os_arch[NETINFO_TEXT_SIZE];
  char os_name[NETINFO_TEXT_SIZE];
  char os_version[NETINFO_TEXT_SIZE];
  char interface_name[NETINFO_TEXT_SIZE];
};

// A network information provider. Every function gets `context` back. The
// record must stay valid while it is installed.
struct netinfo_provider {
  void* context;
  // This machine's host name into out (terminated, at most size bytes).
  void (*get_host_name)(void* context, char* out, size_t size);
  // Fills texts (zeroed by the caller), honouring the provider's options.
  void (*get_network_info)(void* context, struct netinfo_host_texts* texts);
  uint32_t (*get_options)(void* context);
  void (*set_options)(void* context, uint32_t options);
};

// Installs a provider for the rest of the process (NULL: back to the default);
// returns the one installed before (the default provider when none was).
const struct netinfo_provider* netinfo_set_provider(const struct netinfo_provider* provider);
// The default provider: the system host name completed with the resolv.conf
// domain, the local network information of localnet.h for the rest.
const struct netinfo_provider* netinfo_default_provider(void);

// Host name of this machine, copied into buffer with at most length bytes (no
// terminator when the name has length bytes or more): 1, or 0 for an empty name
// (buffer untouched).
int netinfo_get_local_host_name(char* buffer, int length);

// Fills the record from the provider, each text cut to its field. Bit 0 of the
// record's flags puts NETINFO_OPT_SKIP_IPLOOKUP in force for this call only.
// Non-zero when the host name is not empty. `sinks` is not used.
int netinfo_get_connection_info(struct netinfo_connection_info* info, const void* sinks);
