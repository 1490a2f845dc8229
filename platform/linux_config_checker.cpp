/*
 * Turns the raw facts of a MachineFacts source into the text forms of the machine identity. Each
 * getter asks facts_ anew and formats the answer, so a checker holds nothing but the shared
 * source. A fact that cannot be had becomes an empty string or a fixed text, not an exception made
 * here.
 */
#include "platform/linux_config_checker.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <array>
#include <cstdio>

namespace {

// The product's own identifier, hashed under the machine id (as the key) to
// give the product's identifier of the machine; the same in every program.
constexpr std::array<unsigned char, 16> kProductId = {0x2a, 0x9b, 0x5c, 0xb9, 0x09, 0x10, 0x0c, 0xec,
                                                            0xc5, 0x4f, 0xca, 0x36, 0x76, 0x0b, 0xe0, 0x32};

// The kernel's general failure code, reported when no interface qualifies.
constexpr unsigned kNoPrimaryInterface = 5;

bool isZero(const std::array<std::uint8_t, 6>& address) {
  return std::all_of(address.begin(), address.end(), [](std::uint8_t b) { return b == 0; });
}

}  // namespace

std::shared_ptr<OSConfigInterface> LinuxConfigChecker::create() {
  return std::make_shared<LinuxConfigChecker>(std::make_shared<platform::LinuxMachineFacts>());
}

LinuxConfigChecker::LinuxConfigChecker(std::shared_ptr<const platform::MachineFacts> facts)
    : facts_(std::move(facts)) {}

std::string LinuxConfigChecker::getOsVersion() const {
  auto name = facts_->systemName();
  if (!name) return {};
  return name->system + " " + name->release;
}

std::string LinuxConfigChecker::getArchitecture() const {
  auto name = facts_->systemName();
  if (!name) return {};
  if (name->machine == "x86_64") return "x64";
  if (name->machine == "aarch64") return "arm64";
  return name->machine;
}

std::string LinuxConfigChecker::getMacAddress() const {
  auto interfaces = facts_->networkInterfaces();
  if (!interfaces) return "NotFound";
  const platform::NetworkInterface* primary = nullptr;
  for (const auto& candidate : *interfaces) {
    if (!candidate.physical || candidate.loopback || isZero(candidate.address)) continue;
    // Order in the list does not matter: with qualifying indexes 3, 2 and 5 the choice goes from 3
    // to 2 and stays. The pointer refers into `interfaces`, which must outlive its use below.
    if (primary == nullptr || candidate.index < primary->index) primary = &candidate;
  }
  char text[32];
  if (primary == nullptr) {
    std::snprintf(text, sizeof text, "0x%08x", kNoPrimaryInterface);
  } else {
    const auto& a = primary->address;
    std::snprintf(text, sizeof text, "%02x.%02x.%02x.%02x.%02x.%02x", a[0], a[1], a[2], a[3], a[4], a[5]);
  }
  return text;
}

std::string LinuxConfigChecker::getSerialNumber() const {
  const std::string id = facts_->machineId();
  if (id.empty()) return {};
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  // The 32-byte digest is cut to its first 16 bytes. A change to the key, the hashed bytes or the
  // cut gives every machine a different serial number.
  if (HMAC(EVP_sha256(), id.data(), static_cast<int>(id.size()), kProductId.data(), kProductId.size(),
           digest, &length) == nullptr ||
      length < 16) {
    return {};
  }
  std::string serial;
  char pair[3];
  for (unsigned i = 0; i < 16; ++i) {
    // The leading zero matters: a byte of 0x0a must give "0a", or the text would fall short of 32
    // digits.
    std::snprintf(pair, sizeof pair, "%02x", digest[i]);
    serial += pair;
  }
  return serial;
}
