#pragma once
// The request of a transfer the browser page asked for ("upload" or
// "download"): the page's envelope and content as the browser API built them,
// marked "API", with the configured progress period.

#include <string>

#include "requests/transfer_request.h"

class ApiTransferRequest : public TransferRequest {
 public:
  ApiTransferRequest(const std::string& originator, const std::string& pageSession, const std::string& text);
  // From the document the page's message was read into, never its text again.
  ApiTransferRequest(const std::string& originator, const std::string& pageSession,
                     ParsedRequest parsed);

  void applyProgressThrottle() override;

  // The page's own id of the transfer; empty when the page sent none.
  const std::string& getJsId() const { return jsId_; }
  const std::string& getPageSession() const { return pageSession_; }
  const std::string& getOriginator() const { return originator_; }

 private:
  void complete();

  std::shared_ptr<logger::logger> apiLogger_;
  std::string jsId_;
  std::string pageSession_;
  std::string originator_;
};
