/*
 * Packs error numbers into one 32-bit code and turns such codes back into text. errcode_make and
 * errcode_from_errno put the kind into the top four bits; errcode_text splits it off again and
 * uses it to pick the source of the wording: the resolver table, the system or the TLS library.
 * The text goes into a buffer kept per thread, so a caller that needs it longer must copy it.
 * Transfer exit codes are separate: plain indexes into a table of constant strings.
 */
#include "engine/runtime/errcode.h"

#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <openssl/crypto.h>
#include <openssl/err.h>

#include "engine/runtime/thread.h"

enum { ERRCODE_TEXT_SIZE = 1024 };

uint32_t errcode_make(unsigned long value, int kind) {
  switch (kind) {
    case ERRCODE_KIND_RUNTIME:
    case ERRCODE_KIND_SOCKET:
      return ((uint32_t)kind << 28) | ((uint32_t)value & 0x0FFFFFFFu);
    // Library 20 with reason 134 becomes 0x40140086. Bits 12-15 and 24-27 stay zero, so no code
    // packed here can equal ERRCODE_TLS_NO_DETAIL.
    case ERRCODE_KIND_TLS:
      // The library number is taken with the library's own macros: its bit
      // position differs between TLS library versions.
      return 0x40000000u | ((uint32_t)(ERR_GET_LIB(value) & 0xFF) << 16) |
             ((uint32_t)ERR_GET_REASON(value) & 0xFFFu);
    default:
      // Reads back as kind 15, which errcode_text words as an unsupported type.
      return 0xFFFFFFFFu;
  }
}

uint32_t errcode_from_errno(int kind) {
  // errno is not masked, so kind bits left there by errcode_set_errno merge with the same kind:
  // 0x200003E9 with kind 2 stays 0x200003E9.
  return ((uint32_t)kind << 28) | (uint32_t)errno;
}

void errcode_set_errno(uint32_t value, int kind) {
  uint32_t v = value & 0x0FFFFFFFu;
  // 1001 is stored as 0x200003E9, while an ordinary value such as ECONNREFUSED (111) stays bare
  // and still compares equal to its errno constant.
  if (kind == ERRCODE_KIND_SOCKET && v > 1000) v |= 0x20000000u;
  errno = (int)v;
}

// The calling thread's text buffer; one static buffer serves every thread
// until the thread module is up (and when no memory can be had).
static char* errcode_buffer(void) {
  static char shared[ERRCODE_TEXT_SIZE];
  if (!thread_module_ready()) return shared;
  char* buffer = (char*)thread_text_buffer_get();
  if (buffer != NULL) return buffer;
  buffer = (char*)malloc(ERRCODE_TEXT_SIZE);
  if (buffer == NULL) return shared;
  // Once stored, the buffer is found again by the thread's later calls. If storing fails, nothing
  // else holds it, so it is freed here.
  if (!thread_text_buffer_set(buffer)) {
    free(buffer);
    return shared;
  }
  return buffer;
}

// These four values are not errno numbers, so errcode_text tries them before the system's texts;
// NULL sends it on to those.
static const char* resolver_text(uint32_t value) {
  switch (value) {
    case ERRCODE_HOST_NOT_FOUND: return "Host not found";
    case ERRCODE_TRY_AGAIN: return "Non-authoritative: host not found";
    case ERRCODE_NO_RECOVERY: return "Non-recoverable error";
    case ERRCODE_NO_DATA: return "Valid name; no data record of requested type";
    default: return NULL;
  }
}

// strerror_r into the buffer; false when the system has no text for it.
static bool system_text(int value, char* out, size_t size) {
  char scratch[256];
  // This strerror_r returns the text, which may lie in scratch or in static storage, so the
  // returned pointer is the one to read.
  const char* text = strerror_r(value, scratch, sizeof scratch);
  if (text == NULL || text[0] == '\0') return false;
  snprintf(out, size, "%s", text);
  return true;
}

static void tls_text(uint32_t value, char* out, size_t size) {
  // Tested before unpacking, which would take this marker for library 255, reason 4095.
  if (value == ERRCODE_TLS_NO_DETAIL) {
    snprintf(out, size, "SSL error");
    return;
  }
  OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CRYPTO_STRINGS, NULL);
  // Reverses the packing in errcode_make: 0x140086 gives library 20, reason 134. The function
  // field is 0 because the code does not carry one.
  unsigned long packed = ERR_PACK((value >> 16) & 0xFF, 0, value & 0xFFF);
  const char* reason = ERR_reason_error_string(packed);
  snprintf(out, size, "SSL error - %s", reason != NULL ? reason : "(null)");
}

const char* errcode_text(uint32_t code) {
  char* out = errcode_buffer();
  uint32_t kind = ERRCODE_KIND(code);
  uint32_t value = ERRCODE_VALUE(code);
  switch (kind) {
    case ERRCODE_KIND_TLS:
      tls_text(value, out, ERRCODE_TEXT_SIZE);
      break;
    case ERRCODE_KIND_SOCKET: {
      const char* text = resolver_text(value);
      if (text != NULL)
        snprintf(out, ERRCODE_TEXT_SIZE, "%s", text);
      else if (!system_text((int)value, out, ERRCODE_TEXT_SIZE))
        snprintf(out, ERRCODE_TEXT_SIZE, "Socket error number %d", (int)value);
      break;
    }
    case ERRCODE_KIND_RUNTIME:
      if (!system_text((int)value, out, ERRCODE_TEXT_SIZE))
        snprintf(out, ERRCODE_TEXT_SIZE, "Runtime error number %d\n", (int)value);
      break;
    default:
      snprintf(out, ERRCODE_TEXT_SIZE, "Unsupported error number type %d with error number %d",
               (int)kind, (int)value);
      break;
  }
  return out;
}

// The position is the exit code, PARAMETER_ERROR being 10, so entries must not be removed or
// reordered.
static const char* const exit_code_names[] = {
    "Success",
    "",
    "Connection timeout",
    "",
    "",
    "",
    "",
    "",
    "",
    "",
    "PARAMETER_ERROR",
    "INITIALIZATION_ERROR",
    "MEMORY_ALLOCATION_ERROR",
    "OS_ERROR",
    "PACKAGE_DEFINITION_ERROR",
    "Authentication error",
    "PROMPT_ERROR",
    "MISSING_FILE_ERROR or FILE_NOT_FOUND_ERROR",
    "NODE_DEFINITION_ERROR",
    "CONFIGURATION_FILE_ERROR",
    "QUIT_REQUESTED",
    "ABORT_REQUESTED",
    "INTERNAL_ERROR",
    "PROCESS_START_ERROR",
    "PREPACKAGE_ERROR",
    "POSTPACKAGE_ERROR",
    "TRANSFER_ERRORS",
    "ROLLBACK_CLEANUP_ERROR",
    "PACKAGE_IN_USE",
    "SESSION_IN_USE",
    "SESSION_DEAD_ERROR",
    "PW_CACHE_ERROR",
    "TRANSFER_ERRORS_OCCURED",
    "AUTHORIZATION_ERROR",
    "OVERRIDE_ERROR",
    "COMMAND_TIMEOUT",
    "REPOSITORY_ERROR",
    "FINDFILES_FAILS_ERROR",
    "COMMUNICATION_ERROR",
    "MAP_CMD_ERROR",
    "VERSION_MISMATCH",
    "CONNECTION_ERROR",
    "UPGRADE_ERROR",
    "HOST_UNAVAILABLE_ERROR",
    "FINALIZE_ERROR",
    "HEARTBEAT_ERROR",
    "JOB_RUNTIME_FAULT",
    "JOB_KILLED_EXCEPTION",
    "JOB_SHUTDOWN_EXCEPTION",
    "PROCESS_FAILURE",
    "SOCKET_SETUP_ERROR",
    "LIMIT_EXCEEDED_CONDITION",
    "UDPCID_SETUP_ERROR",
    "PROCESS_UNAVAILABLE_ERROR",
    "DATA_CORRUPTION_ERROR",
    "CHANNEL_TIMEOUT_CONDITION",
    "VARIABLE_USE_ERROR",
    "NAMES_CMD_ERROR",
    "MANIFEST_ERROR",
    "TRANSFER_CANCELLED",
    "INVALID_DESTINATION_DIR",
    "Failed to connect control channel",
    "UNDEFINED_ZLIB_ERROR",
    "Load balancer probe failed",
    "File Permission denied",
    "Pre transfer validation error",
};

// A dropped comma would join two neighbouring names and shift the later ones down by one; the
// count catches that.
static_assert(sizeof exit_code_names / sizeof exit_code_names[0] == 66, "exit codes run from 0 to 65");

const char* exit_code_name(int code) {
  if (code < 0 || code >= (int)(sizeof exit_code_names / sizeof exit_code_names[0]))
    return "Unknown exit code";
  return exit_code_names[code];
}
