/*
 * Puts AES-256-CTR filters between the engine's file I/O and a device. build() first turns every
 * attribute into a checked key and IV pair, so a bad one throws while the session is still
 * untouched. The bridge then receives a function that makes a fresh filter chain from those pairs
 * on each call, and an adapter around the bridge supplies the table for the session. Without
 * attributes the bridge gets no chain maker.
 */
#include "transferlib/engine/jhx_io_builder.h"

#include <stdexcept>

#include "foundation/crypto/aes_iv.h"
#include "foundation/crypto/evp_crypto_filter.h"

namespace brevanto {
namespace {

using crypto::aes_iv;
using crypto::aes_security_key;
using crypto::basic_filter;
using crypto::filter;

aes_iv ivFrom(const std::string& text) {
  try {
    return aes_iv(crypto::hex_to_bytes(text));
  } catch (const std::exception& e) {
    // The prefix tells a bad IV from a bad key, whose errors leave checkedKeying() unchanged.
    throw std::invalid_argument(std::string("Error creating encryption iv: ") + e.what());
  }
}

std::shared_ptr<filter> makeCtrFilter(int direction, const aes_security_key<32>& key,
                                      const aes_iv& iv) {
  if (direction == 1) return std::make_shared<crypto::aes_256_ctr_encrypt_filter>(key, iv);
  return std::make_shared<crypto::aes_256_ctr_decrypt_filter>(key, iv);
}

struct CtrKeying {
  aes_security_key<32> key;
  aes_iv iv;
};

CtrKeying checkedKeying(int direction, const jhx_io_filter_attribute& attribute) {
  if (attribute.cryptoType != "aes-256-ctr")
    throw std::runtime_error("invalid crypto type parameter");
  aes_security_key<32> key;
  key.set_hex(attribute.key);
  CtrKeying keying{key, ivFrom(attribute.iv)};
  makeCtrFilter(direction, keying.key,
                keying.iv);  // the cipher checks the sizes now, not at the first file
  return keying;
}

}  // namespace

jhx_io_builder::jhx_io_builder(int direction, std::shared_ptr<jhx_io_device_factory> factory,
                               jhx_io_filter_attribute_list attributes, session* engineSession)
    : direction_(direction),
      factory_(std::move(factory)),
      attributes_(std::move(attributes)),
      session_(engineSession) {}

jhx_io_builder::~jhx_io_builder() = default;

std::shared_ptr<jhx_io_adapter> jhx_io_builder::build() {
  auto bridge = std::make_shared<jhx_io_bridge>(factory_->create());
  if (!attributes_.empty()) {
    std::vector<CtrKeying> keyings;
    for (const auto& attribute : attributes_)
      keyings.push_back(checkedKeying(direction_, attribute));
    // The lambda captures this copy and the keyings by value, not the builder, so it stays valid
    // after the builder is destroyed. Filters join the chain in attribute order.
    const int direction = direction_;
    bridge->setChainMaker([keyings, direction] {
      auto chain = std::make_shared<basic_filter>();
      for (const auto& keying : keyings)
        chain->add_filter(makeCtrFilter(direction, keying.key, keying.iv));
      return chain;
    });
  }
  auto adapter = std::make_shared<jhx_io_adapter>(bridge);
  if (session_) session_set_file_io_ops(session_, &adapter->table());
  return adapter;
}

}  // namespace brevanto
