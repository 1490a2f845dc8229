#pragma once
// Numeric texts of IPv4 and IPv6 addresses, and the current user's login name.
// addr_ntop and addr_pton follow inet_ntop and inet_pton, except that IPv4
// parts with leading zeros are accepted ("010.001.002.003" is 10.1.2.3) and an
// IPv6 group may have more than four digits when its value fits 16 bits.

#include <stddef.h>
#include <sys/socket.h>

// Size of the buffer that sockaddr_to_text writes.
#define ADDR_TEXT_SIZE 64

// Numeric text of an AF_INET or AF_INET6 socket address into out (ADDR_TEXT_SIZE
// bytes): 0, or -1 with the socket-kind error EAFNOSUPPORT for another family.
int sockaddr_to_text(const struct sockaddr* address, char* out);
// Clears *out (sockaddr_in for AF_INET, sockaddr_in6 for AF_INET6; port 0), sets
// the family and converts the text: 0, or -1 (EAFNOSUPPORT for another family,
// EINVAL for a text that is not a numeric address; *out untouched then).
int sockaddr_from_text(const char* text, struct sockaddr* out, int family);

// Text of 4 (AF_INET) or 16 (AF_INET6) address bytes: dst, or NULL with errno
// ENOSPC (does not fit size, terminator included) or EAFNOSUPPORT.
const char* addr_ntop(int family, const void* src, char* dst, size_t size);
// 1 converted into dst (4 or 16 bytes), 0 not a valid text (dst untouched),
// -1 another family (errno EAFNOSUPPORT).
int addr_pton(int family, const char* text, void* dst);

// Login name of the real user id: 1 when it fits (length < *size_inout; copied
// with its NUL, *size_inout set to its length); 0 when it does not fit
// (*size_inout becomes length + 1) or there is no entry (*size_inout becomes -1).
int get_current_user_name(char* out, int* size_inout);
