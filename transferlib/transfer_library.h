#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "transferlib/http_helper.h"
#include "transferlib/network_info_provider.h"

namespace Brevanto::Dvt {

class TransferLibraryNotInitializedError : public std::logic_error {
 public:
  TransferLibraryNotInitializedError() : std::logic_error("") {}
};

// The process-wide side of the transfer library: starts and stops the engine's
// shared machinery once per process and holds what every transfer shares (the
// HTTP helper for the statistics post, the proxy, the host information the
// engine reads through netinfo_get_local_host_name and
// netinfo_get_connection_info). initialize runs while the program starts,
// before any transfer exists; cleanup when it ends.
class TransferLibrary {
 public:
  TransferLibrary() = delete;

  // Only the first call after start or after a cleanup does the work; the
  // calling thread stays attached to the engine.
  static void initialize();
  static void cleanup();

  // Throws ValidationException "Invalid proxy URL: <reason>" and keeps the old
  // proxy; an empty text clears it.
  static void setProxy(const std::string& url);
  static std::string getProxy();

  // An outside helper used in place of the built-in one; empty: the built-in one again.
  static void setHttpHelper(std::shared_ptr<HttpHelper> helper);
  // The installed helper, else the built-in one (empty before initialize),
  // with its proxy set to the library's.
  static std::shared_ptr<HttpHelper> getHttpHelper();

  // Throws TransferLibraryNotInitializedError outside initialize ... cleanup;
  // std::exception when the engine cannot rebuild its lists. -1 when the
  // thread cannot be attached to the engine, else the result of detaching it.
  static int reloadLocalHostIdentity();

  // Created on first use when initialize has not made it yet.
  static std::shared_ptr<NetworkInfoProvider> getNetworkInfoProvider();
  static std::string getLocalHostName();
  static std::string getVersion();
};

}  // namespace Brevanto::Dvt
