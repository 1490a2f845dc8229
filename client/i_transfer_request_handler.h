#pragma once
// The transfer client's side of the two commands with which the user program
// has a transfer made and run ("create_transfer", "start_transfer").
// Registered as "23ITransferRequestHandler".

#include <string>

class ITransferRequestHandler {
 public:
  virtual ~ITransferRequestHandler() = default;

  // Drops a created, not yet started transfer; true when it was there.
  virtual bool removeRequest(const std::string& transferId) = 0;
};
