#pragma once
// Decides which of one transfer's progress notifications reach the user
// sessions. Notifications of one transfer arrive one at a time, so an
// implementation needs no lock.

#include <memory>

#include "transferlib/transfer_progress.h"

class IProgressThrottler {
 public:
  virtual ~IProgressThrottler() = default;
  // Accepts 1 to 60 seconds; any other value keeps the period as it was.
  virtual void setPeriod(unsigned seconds) = 0;
  virtual bool shouldPublish(const std::shared_ptr<Brevanto::Dvt::TransferProgress>& progress) = 0;
};
