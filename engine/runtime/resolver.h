#pragma once
// Host addresses and name resolution: a bounded host resolver, the process-wide
// lists of names and addresses that denote this host, and the keyword table
// lookup of the configuration readers.
//
// All shared state is process-wide and guarded by one recursive resolver lock
// that exists between resolver_init and resolver_cleanup.

#include <netdb.h>
#include <sys/socket.h>

// Names and address texts kept in the local-host lists are shorter than this.
#define RESOLVER_NAME_SIZE 128

// One entry of a keyword table; the table ends with an entry whose keyword is
// empty (or NULL) or whose minimum length is 0 or less.
struct keyword_entry {
  const char* keyword;
  int min_length;  // shortest accepted abbreviation
  int value;
};

// Index of the first entry that `text` abbreviates (at least min_length
// characters, case-sensitive), or -1.
int keyword_lookup(const char* text, const struct keyword_entry* table);

// Creates the resolver lock and initialises the system resolver state: 1 / 0.
int resolver_init(void);
// Frees the lists and the resolver datagram socket, destroys the lock.
void resolver_cleanup(void);

// getaddrinfo with a time bound (about 2 s): the lookup runs on a resolver
// thread and a lookup that does not answer in time gives EAI_NONAME. Without
// host, service or hints it is the plain system getaddrinfo. Free the list
// with freeaddrinfo.
int resolver_getaddrinfo(const char* host, const char* service, const struct addrinfo* hints,
                         struct addrinfo** result);

// Opens an unconnected socket for host and port. family: 0, AF_INET or
// AF_INET6; type: SOCK_STREAM (resolved through resolver_getaddrinfo) or
// SOCK_DGRAM (bound with sock_open_bound). Close-on-exec. Socket or -1.
int sock_open_for_host(const char* host, int family, int type, int port,
                       struct sockaddr_storage* address_out);

// Resolves a host name or numeric address text into up to `slot_count` socket
// addresses carrying `port` in network order. Number of slots written, or 0
// with the socket-kind engine error set (1001 host not found, 1002, 1003,
// 1004, EPFNOSUPPORT, ENOMEM, EINVAL or the system errno).
int resolve_host_addresses(const char* host, int family, int port, int type, int retries,
                           int wait_ms, struct sockaddr_storage* slots, int slot_count);

// Builds (when `force` or not yet built) and publishes the local-host name and
// address lists: 1 when the lists are available, 0.
int load_local_host_identity(int force);
// Adds a name to the lists being built, keeping each host's most qualified form.
void add_local_host_name(const char* name);
// 1 when the name or numeric address text denotes this host ("*" always does).
int is_local_host(const char* text);
// Name of this node's cluster address from "/etc/cluster/cluster.conf": 1 when found.
int get_cluster_host_name(char out[RESOLVER_NAME_SIZE]);
// This machine's host name through netinfo_get_local_host_name: 1 when not empty.
int get_local_host_name(char out[RESOLVER_NAME_SIZE]);

// Snapshots of the published lists (for readers such as diagnostics and
// tests): copies up to `max` entries into `out`, returns the list's count.
int resolver_local_host_names(char (*out)[RESOLVER_NAME_SIZE], int max);
int resolver_local_host_addresses(char (*out)[RESOLVER_NAME_SIZE], int max);

// The blocking lookup that resolver_getaddrinfo runs on its resolver thread.
typedef int (*resolver_lookup_fn)(const char* host, const char* service,
                                  const struct addrinfo* hints, struct addrinfo** result);
// Replaces the lookup (NULL restores the system getaddrinfo); returns the old one.
resolver_lookup_fn resolver_set_lookup(resolver_lookup_fn lookup);
// Time bound of one resolver_getaddrinfo call in ms (default 2000); returns the old one.
int resolver_set_time_bound_ms(int ms);
// Path of the cluster configuration (default "/etc/cluster/cluster.conf"; NULL
// restores it), so that tests can read a file of their own.
void resolver_set_cluster_conf_path(const char* path);
