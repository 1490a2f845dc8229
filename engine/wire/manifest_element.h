#pragma once
// Manifest elements: the file descriptors the source sends and the file
// responses the target answers with, each direction one zlib stream cut into
// data elements of type 32 (descriptors) and 33 (responses) on stream 0.
// The entry formats are described in manifest_element.cpp, next to their
// encoders and decoders.
//
// A context compresses one direction and decompresses the other. Every
// received entry is checked before use: a malformed entry ends decoding with
// MANIFEST_ERROR_STOPPED and message 41200; a negative size, one above
// MANIFEST_SIZE_MAX or a negative resume offset ends it with
// MANIFEST_ERROR_REFUSED and a message naming the number. A callback that returns 0, or a
// provider that hands out no element, ends the work with
// MANIFEST_ERROR_HALTED and no message.

#include <stddef.h>
#include <stdint.h>

#include "engine/runtime/session_sinks.h"
#include "engine/wire/data_element.h"
#include "engine/wire/file_item.h"

enum {
  MANIFEST_ELEMENT_ROOM = 63996,  // payload bytes the codec puts in one element
  MANIFEST_WORK_SIZE = 65528,     // decode buffer, and the longest entry accepted
  MANIFEST_DESCRIPTOR_HEADER = 68,
  MANIFEST_RESPONSE_V1 = 16,
  MANIFEST_RESPONSE_V2 = 64,
};

// Element types of the manifest.
enum {
  MANIFEST_TYPE_DESCRIPTORS = 32,
  MANIFEST_TYPE_RESPONSES = 33,
};

// Error status besides the zlib results.
enum {
  MANIFEST_ERROR_NEED_DICT = -3,
  MANIFEST_ERROR_STOPPED = -4,  // out of memory or a malformed entry (message 41200)
  // The caller's callback or provider stopped it (its transfer ended): no
  // message, the caller knows why.
  MANIFEST_ERROR_HALTED = -5,
  // The peer gave a size or resume offset no file can have (41208, 41209):
  // its manifest is wrong, and sending it again would not mend it.
  MANIFEST_ERROR_REFUSED = -6,
};

// The largest file size a manifest may carry: sizes are doubles in memory,
// and every whole number up to this one is exact there. Totals of such sizes
// still fit a signed 64-bit count for a thousand files at the largest size.
static const int64_t MANIFEST_SIZE_MAX = (int64_t)1 << 53;

// Context flags.
enum {
  MANIFEST_FORCE_ELEMENTS = 1,  // ask the provider for request 2 instead of 1
  MANIFEST_CHECK_FLUSHES = 2,   // the descriptor decoder checks the peer's flush compliance
};

// Response codes.
enum {
  MANIFEST_SENDFILE = 14,
  MANIFEST_SENDATTRIBUTES = 15,
  MANIFEST_SKIPFILE = 16,
  MANIFEST_SKIPFILE_ERROR = 17,
  MANIFEST_DONEFILE = 18,
};

// Element provider requests.
enum {
  PROVIDER_NEXT = 1,         // the given buffer (or none) is full: send it, hand out the next
  PROVIDER_NEXT_FORCED = 2,  // the same, beyond the pool maximum if need be
  PROVIDER_LAST = 3,         // send the given last buffer if it holds anything; result NULL
};

// Numbered messages.
enum {
  MANIFEST_MSG_NO_MEMORY = 41200,  // also a malformed entry
  MANIFEST_MSG_DESCRIPTOR_VERSION = 41201,  // "ver='%d'"
  MANIFEST_MSG_RESPONSE_DEFLATE = 41202,    // "error='%d'"
  MANIFEST_MSG_RESPONSE_VERSION = 41203,    // "ver='%d'"
  MANIFEST_MSG_DESCRIPTOR_DEFLATE = 41204,  // "error='%d'"
  MANIFEST_MSG_RESPONSE_INFLATE = 41206,    // "error='%d'"
  MANIFEST_MSG_DESCRIPTOR_INFLATE = 41207,  // "error='%d'"
  MANIFEST_MSG_BAD_SIZE = 41208,            // "name='%s' size='%lld'"
  MANIFEST_MSG_BAD_OFFSET = 41209,          // "seq='%d' offset='%lld'"
};

typedef struct manifest_context manifest_context;

typedef data_element* (*manifest_provider_fn)(void* context, data_element* buffer, int request);

// A decoded response, in host order.
typedef struct manifest_response {
  uint16_t length;
  uint8_t code;
  uint8_t version;
  uint32_t sequence;
  int64_t checkpoint_offset;
  file_end_block end_block;  // version 2 only
} manifest_response;

// Descriptor callback: owns the item; non-zero to go on.
typedef int (*manifest_descriptor_fn)(void* context, file_item* item);
// Response callback: has_end_block 0 or 1; non-zero to go on.
typedef int (*manifest_response_fn)(void* context, const manifest_response* response,
                                    int has_end_block, int length);

// A context with both zlib streams open, or NULL (41200 when zlib refuses).
// flush_limit: entries per sync flush, 0 none; flags MANIFEST_*.
manifest_context* manifest_context_create(const session_sinks* sinks, int long_form,
                                          int flush_limit, int flags);
void manifest_context_free(manifest_context* context);
// 1 while the context flushes after every flush_limit entries.
int manifest_preemptive_flushing(const manifest_context* context);

// With an item: compresses its entry into elements from the provider. With
// NULL: finishes the stream and hands the last element over. 0 or the error
// status, which sticks.
int manifest_encode_descriptor(manifest_context* context, const file_item* item,
                               manifest_provider_fn provider, void* provider_context);
int manifest_encode_response(manifest_context* context, const file_item* item,
                             manifest_provider_fn provider, void* provider_context);

// With an element: decompresses its payload and hands complete entries to the
// callback. With NULL: finishes the stream and hands over the rest. 0 or the
// error status, which sticks.
int manifest_decode_descriptors(manifest_context* context, const data_element* element,
                                manifest_descriptor_fn callback, void* callback_context);
int manifest_decode_responses(manifest_context* context, const data_element* element,
                              manifest_response_fn callback, void* callback_context);

// The response code of an item's disposition, and its printed name.
int manifest_response_code(const file_item* item);
const char* manifest_response_code_name(int code);
