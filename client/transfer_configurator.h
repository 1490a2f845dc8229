#pragma once
// Copies a transfer request's engine properties ("transferConfig") onto a new
// transfer, lifts the engine's log level to the process's own and makes sure
// the transfer's log folder exists.
//
// A request comes from outside the process, so only the properties a request
// may set and the engine takes reach the engine (requests/property_policy.h):
// what to move where and what only tunes the transfer, never certificate
// checks, trust roots (a server's "caCert" is taken out of "servers"), the
// encryption mode, the proxy or what only the user program reads. The
// engine's log folder stays inside the product's log folder; a download's
// destination must be an existing folder the user allowed (the destination
// whitelist, Downloads), or the very folder the user picked for the one
// auto-delivery subscription the request names, and the engine gets its
// resolved path.

#include <memory>
#include <string>

#include "client/run_transfer_task.h"
#include "foundation/logging/logger.h"
#include "framework/process/app_environment.h"
#include "transferlib/i_transfer.h"

class TransferConfigurator {
 public:
  // `logLevel`: the process's level, 0 error to 4 trace.
  explicit TransferConfigurator(int logLevel,
                                std::shared_ptr<AppEnvironment> environment = AppEnvironment::create());

  // False when the request names a download destination that is not allowed:
  // the transfer must not run (its destination is left unset); `refusal`,
  // when given, gets the reason.
  [[nodiscard]] bool configure(const std::shared_ptr<Brevanto::Dvt::ITransfer>& transfer,
                               const RunTransferTask& task, std::string* refusal = nullptr);

  // The engine level a transfer logs at: never below the process's own.
  std::string mapLogLevel(const std::string& requested) const;

  // Whether a request may set the property `key` and it goes to the engine.
  static bool isRequestProperty(const std::string& key);

 private:
  std::string allowedLogFolder(const std::string& requested) const;
  // `autoDeliveryId`: the subscription the request is for (none: empty).
  std::string allowedDestination(const std::string& requested,
                                 const std::string& autoDeliveryId) const;
  void logProperty(const std::string& key, const std::string& value, const std::string& id) const;

  const int logLevel_;
  const std::shared_ptr<AppEnvironment> environment_;
  std::shared_ptr<logger::logger> logger_;
};
