#pragma once
// The built-in message catalogue: one text per numbered engine message, with
// "%name%" placeholders that the message system fills from the message's
// parameters. Process-wide and read-only except for its lookup index, which
// msgcat_load builds before any message system opens and msgcat_free drops
// after the last one has closed.

#include <stdint.h>

// Message type: one bit per category, carried by every entry.
enum {
  MSG_TYPE_LEGACY = 1,
  MSG_TYPE_NETWORK = 2,
  MSG_TYPE_FILE_SYSTEM = 4,
  MSG_TYPE_SECURITY = 8,
  MSG_TYPE_APPLICATION = 16,
  MSG_TYPE_COMMAND = 32,
  MSG_TYPE_CONFIGURATION = 64,
  MSG_TYPE_OPERATING_SYSTEM = 128,
  MSG_TYPE_SSL_INFORMATION = 256,
  MSG_TYPE_PROCESS_MESSAGE = 512,
  MSG_TYPE_PROCESS_ERROR_MESSAGE = 1024,
  MSG_TYPE_ALL = -1,  // a type mask selecting every type
};

enum { MSGCAT_MAX_VARIANTS = 2 };

typedef struct msgcat_variant {
  int32_t detail_level;
  const char* text;
} msgcat_variant;

typedef struct msgcat_entry {
  struct msgcat_entry* chain;  // next entry of the same index bucket
  uint32_t id;
  uint32_t type;               // one MSG_TYPE_* bit
  int32_t variant_count;
  msgcat_variant variants[MSGCAT_MAX_VARIANTS];
} msgcat_entry;

// Builds the index over the entries: 1, or 0 when the buckets cannot be allocated.
int msgcat_load(void);
// Frees the index; lookups find nothing until the next msgcat_load.
void msgcat_free(void);

// The entry of a message id, or NULL when the catalogue has none or is not loaded.
const msgcat_entry* msgcat_find(uint32_t id);

// The catalogue's name, with its enclosing double quotes.
const char* msgcat_name(void);
