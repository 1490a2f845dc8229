#pragma once
// Big-endian (network order) fields of 16, 24, 32 and 64 bits: every wire
// format of the engine and the server reads and writes its numbers through
// these, at any alignment.

#include <stdint.h>

static inline uint16_t be16_read(const unsigned char* p) { return (uint16_t)(p[0] << 8 | p[1]); }
static inline uint32_t be24_read(const unsigned char* p) {
  return (uint32_t)p[0] << 16 | (uint32_t)p[1] << 8 | p[2];
}
static inline uint32_t be32_read(const unsigned char* p) {
  return (uint32_t)be16_read(p) << 16 | be16_read(p + 2);
}
static inline uint64_t be64_read(const unsigned char* p) {
  return (uint64_t)be32_read(p) << 32 | be32_read(p + 4);
}

static inline void be16_write(unsigned char* p, uint16_t v) {
  p[0] = (unsigned char)(v >> 8);
  p[1] = (unsigned char)v;
}
// The low 24 bits of v.
static inline void be24_write(unsigned char* p, uint32_t v) {
  p[0] = (unsigned char)(v >> 16);
  be16_write(p + 1, (uint16_t)v);
}
static inline void be32_write(unsigned char* p, uint32_t v) {
  be16_write(p, (uint16_t)(v >> 16));
  be16_write(p + 2, (uint16_t)v);
}
static inline void be64_write(unsigned char* p, uint64_t v) {
  be32_write(p, (uint32_t)(v >> 32));
  be32_write(p + 4, (uint32_t)v);
}
