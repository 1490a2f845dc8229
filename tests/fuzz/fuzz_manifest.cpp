// libFuzzer target for what a peer sends on the data channel: element
// reassembly from arbitrary pieces, and the manifest decoders on arbitrary
// compressed element payloads. The first byte chooses the decoder, the flush
// limit and where the input is cut into elements.

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>

#include "engine/wire/data_element.h"
#include "engine/wire/manifest_element.h"

namespace {

// Takes one of two paths per input: raw bytes fed piecewise into an element that is restarted
// whenever it completes, or payloads copied straight into an element for a descriptor or response
// decoder. The decoders report through callbacks, which check what was decoded. Pool and decoder
// context are created and freed within each run.
void check(bool condition) {
  if (!condition) abort();
}

// The item is handed over to this callback, which has to free it, unlike the response in
// take_response.
int take_descriptor(void*, file_item* item) {
  check(item->descriptor != NULL && item->descriptor->path != NULL);
  check(strlen(item->descriptor->long_text1) < FILE_LONG_TEXT_SIZE);
  file_item_free(item);
  return 1;
}

int take_response(void*, const manifest_response* response, int has_end_block, int length) {
  check(response->version == 1 || response->version == 2);
  check(has_end_block == (response->version == 2));
  check(length == (has_end_block ? MANIFEST_RESPONSE_V2 : MANIFEST_RESPONSE_V1));
  return 1;
}

// Reassembles elements from the input in pieces of 1 to 8 bytes.
void reassemble(data_element_pool* pool, const uint8_t* data, size_t size, size_t piece) {
  data_element* element = data_element_get(pool, DATA_ELEMENT_INPUT, 0);
  check(element != NULL);
  data_element_start_receive(element, 0);
  const unsigned char* end = element->bytes + sizeof element->bytes;
  size_t at = 0;
  while (at < size) {
    // The remaining count caps the copy, so a piece never runs into the next element: with piece
    // 8, 20 input bytes left and 3 remaining, 3 are copied.
    size_t n = std::min({piece, size - at, (size_t)element->remaining});
    check(element->cursor + n <= end);
    memcpy(element->cursor, data + at, n);
    at += n;
    int result = data_element_received(element, (int)n, NULL);
    if (result == DATA_ELEMENT_BAD_LENGTH) break;
    if (result == DATA_ELEMENT_COMPLETE) {
      check(element->payload_length <= DATA_ELEMENT_PAYLOAD_MAX);
      data_element_start_receive(element, 0);
    }
  }
  data_element_release(pool, element);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  uint8_t mode = data[0];
  data++;
  size--;
  data_element_pool* pool = data_element_pool_create(2, 0, NULL);
  check(pool != NULL);
  if ((mode & 3) == 0) {
    reassemble(pool, data, size, 1 + (mode >> 5));
    data_element_pool_free(pool);
    return 0;
  }
  int flush_limit = (mode >> 2) & 7;  // 0 to 7
  manifest_context* context =
      manifest_context_create(NULL, 0, flush_limit, MANIFEST_FORCE_ELEMENTS | MANIFEST_CHECK_FLUSHES);
  check(context != NULL);
  data_element* element = data_element_get(pool, DATA_ELEMENT_INPUT, 0);
  // Cuts run from 1 to 680 bytes. For mode 0x2D the low two bits are 1 and choose descriptors, the
  // flush limit is 3 and the cut 98; low bits of 2 or 3 both choose responses.
  size_t cut = 1 + (size_t)(mode >> 5) * 97;  // element payload sizes
  int rc = 0;
  for (size_t at = 0; at < size && rc == 0; at += cut) {
    size_t n = std::min(cut, size - at);
    memcpy(element->bytes + DATA_ELEMENT_HEADER_SIZE, data + at, n);
    element->payload_length = (int)n;
    rc = (mode & 3) == 1 ? manifest_decode_descriptors(context, element, take_descriptor, NULL)
                         : manifest_decode_responses(context, element, take_response, NULL);
  }
  // Once all payloads have decoded without error, a last call passes NULL in place of an element;
  // after a non-zero result it is left out.
  if (rc == 0)
    (mode & 3) == 1 ? manifest_decode_descriptors(context, NULL, take_descriptor, NULL)
                    : manifest_decode_responses(context, NULL, take_response, NULL);
  manifest_context_free(context);
  data_element_pool_free(pool);
  return 0;
}
