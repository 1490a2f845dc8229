#pragma once
// The far end of a manifest in tests: an element provider that keeps a copy
// of every element the encoder hands over, a decoder sink that keeps what it
// is given, and input elements made from received payloads.

#include <gtest/gtest.h>
#include <string.h>
#include <zlib.h>

#include <vector>

#include "engine/wire/data_element.h"
#include "engine/wire/manifest_element.h"

namespace manifest_test {

using Bytes = std::vector<unsigned char>;

// Element provider that keeps a copy of every element it is handed.
struct Collector {
  data_element_pool* pool = data_element_pool_create(4, 4, nullptr);
  std::vector<Bytes> elements;  // payloads in sending order
  std::vector<int> types;
  std::vector<int> requests;
  std::vector<size_t> encoded_at_send;  // entries given to the encoder when each was sent
  size_t encoded = 0;
  bool refuse = false;
  ~Collector() { data_element_pool_free(pool); }

  static data_element* provide(void* context, data_element* buffer, int request) {
    auto* self = static_cast<Collector*>(context);
    self->requests.push_back(request);
    if (buffer) {
      if (buffer->payload_length > 0 || request != PROVIDER_LAST) {
        const unsigned char* payload = buffer->bytes + DATA_ELEMENT_HEADER_SIZE;
        self->elements.emplace_back(payload, payload + buffer->payload_length);
        self->types.push_back(buffer->bytes[0]);
        self->encoded_at_send.push_back(self->encoded);
      }
      data_element_release(self->pool, buffer);
    }
    if (request == PROVIDER_LAST || self->refuse) return nullptr;
    return data_element_get(self->pool, DATA_ELEMENT_OUTPUT, 0);
  }
  // The whole compressed stream, inflated.
  Bytes inflated() const {
    Bytes in;
    for (const Bytes& e : elements) in.insert(in.end(), e.begin(), e.end());
    return inflate_all(in);
  }
  static Bytes inflate_all(const Bytes& in) {
    z_stream z{};
    EXPECT_EQ(inflateInit(&z), Z_OK);
    Bytes out(1 << 20);
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = (uInt)in.size();
    z.next_out = out.data();
    z.avail_out = (uInt)out.size();
    EXPECT_EQ(inflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    inflateEnd(&z);
    return out;
  }
};

// Decoded items, owned here.
struct Decoded {
  std::vector<file_item*> items;
  std::vector<manifest_response> responses;
  int stop_after = -1;
  ~Decoded() {
    for (file_item* item : items) file_item_free(item);
  }
  static int on_descriptor(void* context, file_item* item) {
    auto* self = static_cast<Decoded*>(context);
    self->items.push_back(item);
    return self->stop_after < 0 || (int)self->items.size() < self->stop_after;
  }
  static int on_response(void* context, const manifest_response* response, int has_end_block,
                         int length) {
    EXPECT_EQ(has_end_block, response->version == 2);
    EXPECT_EQ(length, response->length);
    static_cast<Decoded*>(context)->responses.push_back(*response);
    return 1;
  }
};

inline data_element* element_of(data_element_pool* pool, const Bytes& payload) {
  data_element* e = data_element_get(pool, DATA_ELEMENT_INPUT, 1);
  memcpy(e->bytes + DATA_ELEMENT_HEADER_SIZE, payload.data(), payload.size());
  e->payload_length = (int)payload.size();
  return e;
}

}  // namespace manifest_test
