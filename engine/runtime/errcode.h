#pragma once
// Engine error codes and transfer exit codes.
//
// An engine error code is one unsigned 32-bit number: the kind in bits 28-31,
// the value in bits 0-27.
//
// clang-format off
//   kind  meaning        value
//   1     run-time       an errno value
//   2     socket         an errno value, or 1001-1004 for name-resolution failures
//   4     TLS            bits 16-23: the TLS library's library number,
//                        bits 0-11: the low twelve bits of its reason;
//                        0xFFFFFFF: a TLS error without detail
// clang-format on

#include <stdint.h>

enum {
  ERRCODE_KIND_RUNTIME = 1,
  ERRCODE_KIND_SOCKET = 2,
  ERRCODE_KIND_TLS = 4,
};

// Socket-kind values for name-resolution failures.
enum {
  ERRCODE_HOST_NOT_FOUND = 1001,
  ERRCODE_TRY_AGAIN = 1002,
  ERRCODE_NO_RECOVERY = 1003,
  ERRCODE_NO_DATA = 1004,
};

#define ERRCODE_KIND(code) ((uint32_t)(code) >> 28)
#define ERRCODE_VALUE(code) ((uint32_t)(code) & 0x0FFFFFFFu)
// Value of a TLS error code without detail.
#define ERRCODE_TLS_NO_DETAIL 0x0FFFFFFFu

// Kind 1 or 2: the low 28 bits of value under the kind; kind 4: value is a TLS
// library error code (ERR_get_error); any other kind: 0xFFFFFFFF.
uint32_t errcode_make(unsigned long value, int kind);
// (kind << 28) | errno, errno taken as it is.
uint32_t errcode_from_errno(int kind);
// Sets errno to the low 28 bits of value; a socket-kind resolver value (above
// 1000) also keeps the socket kind bits, so errcode_from_errno(2) gives it back.
void errcode_set_errno(uint32_t value, int kind);
// Text of an engine error code. Never NULL; lives in a per-thread buffer and
// stays valid until the same thread's next call.
const char* errcode_text(uint32_t code);

// Name of a transfer exit code 0..65 (some are empty), "Unknown exit code" otherwise.
const char* exit_code_name(int code);
