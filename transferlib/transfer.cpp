/*
 * Puts the library's implementations behind a facade that softens some of their errors. Calls
 * reach the implementation through target(), so a derived class that overrides it redirects the
 * methods here too. Upload and Download create the implementation and delete it; Transfer itself
 * only holds the pointer.
 */
#include "transferlib/transfer.h"

#include <stdexcept>

#include "transferlib/engine/transfer_impl.h"

namespace Brevanto::Dvt {

Transfer::Transfer() = default;
Transfer::~Transfer() = default;

ITransfer& Transfer::target() const {
  if (!impl_) throw std::logic_error("Transfer has no implementation");
  return *impl_;
}

// Only std::invalid_argument is swallowed. The plain std::logic_error that target() throws without
// an implementation is its base class, so it still reaches the caller.
void Transfer::setProperty(const std::string& name, const std::string& value) {
  try {
    target().setProperty(name, value);
  } catch (const std::invalid_argument&) {
    // "Missing key": an empty name is not an error for the facade's callers.
  }
}

std::string Transfer::getProperty(const std::string& name) {
  try {
    // The wider catch covers both target()'s own error and derived types such as
    // std::invalid_argument and std::out_of_range; a std::runtime_error passes through.
    return target().getProperty(name);
  } catch (const std::logic_error&) {
    return {};
  }
}

namespace {

// The facade's getters of flags and texts never throw.
template <typename Get>
auto orEmpty(Get get) -> decltype(get()) {
  try {
    return get();
  } catch (const std::exception&) {
    // Value-initialises the getter's return type: false for a flag, empty text for a string.
    return {};
  }
}

}  // namespace

bool Transfer::isProbeLoadBalancer() {
  return orEmpty([this] { return target().isProbeLoadBalancer(); });
}
bool Transfer::isUseUdpPortRange() {
  return orEmpty([this] { return target().isUseUdpPortRange(); });
}
bool Transfer::isServerSideEncryption() {
  return orEmpty([this] { return target().isServerSideEncryption(); });
}
bool Transfer::isGenerateManifest() {
  return orEmpty([this] { return target().isGenerateManifest(); });
}
std::string Transfer::getTransferStatsUrl() {
  return orEmpty([this] { return target().getTransferStatsUrl(); });
}

// If the implementation's constructor throws, impl_ is still null and new releases the memory, so
// nothing is left to clean up.
Upload::Upload() { impl_ = new UploadImpl(); }
Upload::~Upload() {
  // Deleting needs the complete type, which the header only forward-declares; that is why the
  // destructors are defined here.
  delete impl_;
  impl_ = nullptr;
}

Download::Download() { impl_ = new DownloadImpl(); }
Download::~Download() {
  delete impl_;
  impl_ = nullptr;
}

}  // namespace Brevanto::Dvt
