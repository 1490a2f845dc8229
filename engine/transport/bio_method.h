#pragma once
// This file is private to the transport BIOs (bio_transport.cpp, bio_udp.cpp):
// building a method once per process and the per-method calls the common
// entry points of bio_transport.h dispatch to.

#include <atomic>

#include <openssl/bio.h>

typedef struct bio_method_slots {
  int (*write)(BIO*, const char*, int);
  int (*read)(BIO*, char*, int);
  int (*puts)(BIO*, const char*);
  long (*ctrl)(BIO*, int, long, void*);
  int (*create)(BIO*);
  int (*destroy)(BIO*);
} bio_method_slots;

// The method named name, built at its first use; NULL when OpenSSL cannot make it.
BIO_METHOD* bio_build_method(std::atomic<BIO_METHOD*>* built, std::atomic<int>* index,
                             const char* name, const bio_method_slots* slots);
// The control commands every transport BIO answers alike (reset, flush, dup,
// get and set close): 1 with *result set, or 0 for any other command.
int bio_common_ctrl(BIO* bio, int command, long number, long* result);
// 1 when the BIO's method is the one named.
int bio_is(BIO* bio, const char* name);

inline constexpr char kUdpMethodName[] = "udp_transport";

// "udp_transport": readable (1) or writable (0) within timeout_ms (-1: no limit).
int bio_udp_wait(BIO* bio, int readable, int timeout_ms);
int bio_udp_set_wake_fd(BIO* bio, int wake_fd);
int bio_udp_set_blocking(BIO* bio, int blocking);
