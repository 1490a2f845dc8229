#pragma once
// Socket-address and socket-option helpers shared by the event loop, the
// resolver and the transports. Failures leave errno set to the socket-kind
// error (errcode_from_errno(2)).

#include <stdint.h>
#include <sys/socket.h>

// AF_UNIX stream socket pair, close-on-exec, retried while EINTR: 0 / -1.
int sock_socketpair(int fds[2]);
// sizeof the IPv4 / IPv6 address structure, 0 for other families.
int sockaddr_len(const struct sockaddr* address);
// Port in host order; other families: EINVAL and -1.
int sockaddr_get_port(const struct sockaddr* address);
// Stores the port in network order: 0; other families: EINVAL and -1.
int sockaddr_set_port(struct sockaddr* address, int port);
// IPv4 address as stored (network order); IPv6: 0xFFFFFFFF; others: EINVAL and 0xFFFFFFFF.
uint32_t sockaddr_get_ipv4(const struct sockaddr* address);
// 0 when family, port and address are equal, else -1.
int sockaddr_equal(const struct sockaddr* a, const struct sockaddr* b);
// 1 for exactly 127.0.0.1 or ::1, else 0.
int sockaddr_is_loopback(const struct sockaddr* address);
// Sets the socket-kind engine error for a failed getaddrinfo result: 1001 no
// such name, 1002 temporary failure, 1003 non-recoverable, 1004 no data,
// EPFNOSUPPORT, ENOMEM, the current errno for a system error, else EINVAL.
void sock_set_addrinfo_error(int rc);
// Opens a socket bound to the wildcard address of family (0 any, AF_INET,
// AF_INET6) and port (0: any free port). type SOCK_STREAM or SOCK_DGRAM; reuse
// sets SO_REUSEADDR; a stream socket with backlog > 0 also listens. The bound
// address goes to address_out (may be NULL). Socket or -1.
int sock_open_bound(int family, int type, int reuse, int port, int backlog,
                    struct sockaddr_storage* address_out);
// Sets FD_CLOEXEC: fd, or -1 with the socket-kind engine error in *error_out.
int sock_set_cloexec(int fd, uint32_t* error_out);
// Waits for POLLIN: 0 readable, 1 timed out, -1 error.
int sock_wait_readable(int fd, int timeout_ms);
// blocking 1 clears O_NONBLOCK, 0 sets it: 0 / -1.
int sock_set_blocking(int fd, int blocking);
// Sets TCP_NODELAY to !delay (delay 0 switches Nagle's delay off): 0 / -1.
int sock_set_nodelay(int fd, int delay);
// Bytes waiting to be read (FIONREAD); 0 when that fails.
int sock_bytes_pending(int fd);
