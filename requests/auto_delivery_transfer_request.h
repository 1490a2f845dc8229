#pragma once
// The request of an auto-delivery download or upload, built from the portal's
// transfer configuration: compared against what is already delivered, marked
// "AutoDelivery", with a fixed progress period of 10 seconds.

#include <string>

#include "requests/transfer_request.h"

class AutoDeliveryTransferRequest : public TransferRequest {
 public:
  explicit AutoDeliveryTransferRequest(const std::string& text);

  void applyProgressThrottle() override;

  // The service's transfer id, also as root "dvId".
  void setDvId(const std::string& id);
  const std::string& getDvId() const { return dvId_; }

  // Root "manifest": the exclusion-list path; an empty text changes nothing.
  void setManifest(const std::string& path);

  // The text "fileId" of the first object of root "files"; the empty text for
  // any other shape. Adds nothing to the request.
  std::string getFirstFileId() const;

  // Set when the portal refused the configuration with "no.folder.access",
  // so that the transfer is deferred.
  void setNoFolderAccess(bool noAccess) { noFolderAccess_ = noAccess; }
  bool hasNoFolderAccess() const { return noFolderAccess_; }

 private:
  std::string dvId_;
  std::shared_ptr<logger::logger> deliveryLogger_;
  bool noFolderAccess_ = false;
};
