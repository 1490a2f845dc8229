#pragma once

#include <memory>

#include "transferlib/transfer.h"
#include "transferlib/transfer_forwarding.h"

// Stands in front of another transfer and passes every operation on to it;
// the layers the client wraps around each transfer derive from it and do more
// only in the operations they override.
class TransferDecorator : public Brevanto::Dvt::TransferForwarding<Brevanto::Dvt::Transfer> {
 public:
  using Transfer = Brevanto::Dvt::Transfer;
  using Server = Brevanto::Dvt::Server;
  using TransferStats = Brevanto::Dvt::TransferStats;
  using KavlLogger = Brevanto::Dvt::KavlLogger;
  using ITransferLogListener = Brevanto::Dvt::ITransferLogListener;
  using ITransferNotificationListener = Brevanto::Dvt::ITransferNotificationListener;

  // Throws std::invalid_argument for an empty `inner`.
  explicit TransferDecorator(std::shared_ptr<Transfer> inner);
  ~TransferDecorator() override;

 protected:
  Brevanto::Dvt::ITransfer& target() const override { return *inner; }

  // Shared: the outermost layer owns the whole chain through it.
  const std::shared_ptr<Transfer> inner;
};
