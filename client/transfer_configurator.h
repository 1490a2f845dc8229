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
// engine's log folder stays inside the product's log folder.
//
// A transfer runs only with the grant its request carries
// (requests/transfer_grant.h) when it fits and the client's own records
// back it: a download's grant is for downloads and its folder holds the
// destination (an existing folder: the folder itself or one below it with
// no hidden part between), and it is a grant for this transfer only or a
// folder the user allowed (the destination whitelist, Downloads) or picked
// for the subscription the request names, each only where an allowance may
// ever be given (PathWhitelistConfig::neverAllowed); an upload's grant is
// for uploads and every source lies within it, a subscription's backed by
// the folder picked for its uploads. The engine gets the resolved
// destination, and refuses hidden names below it whatever the request says.

#include <memory>
#include <optional>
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

  // False when the request's grant does not allow what it asks (a download
  // destination, an upload's sources): the transfer must not run (its
  // destination is left unset); `refusal`, when given, gets the reason.
  [[nodiscard]] bool configure(const std::shared_ptr<Brevanto::Dvt::ITransfer>& transfer,
                               const RunTransferTask& task, std::string* refusal = nullptr);

  // The engine level a transfer logs at: never below the process's own.
  std::string mapLogLevel(const std::string& requested) const;

  // Whether a request may set the property `key` and it goes to the engine.
  static bool isRequestProperty(const std::string& key);

 private:
  std::string allowedLogFolder(const std::string& requested) const;
  // The resolved destination the grant allows, or empty with `why` saying
  // what is wrong. `autoDeliveryId`: the subscription the request is for
  // (none: empty).
  std::string allowedDestination(const std::string& requested,
                                 const std::optional<TransferGrant>& grant,
                                 const std::string& autoDeliveryId, std::string& why) const;
  // Why the folder the grant names is not backed by what the user allowed
  // or picked here; empty when it is.
  std::string unbacked(const TransferGrant& grant, const std::string& folder,
                       const std::string& destination, const std::string& autoDeliveryId) const;
  // Whether the user picked `folder` (resolved) here for the subscription's
  // `direction`.
  bool picked(const std::string& autoDeliveryId, const std::string& direction,
              const std::string& folder) const;
  // Why an upload may not read what it names; empty when every source lies
  // within its grant.
  std::string sourcesRefusal(const RunTransferTask& task) const;
  void logProperty(const std::string& key, const std::string& value, const std::string& id) const;

  const int logLevel_;
  const std::shared_ptr<AppEnvironment> environment_;
  std::shared_ptr<logger::logger> logger_;
};
