#pragma once
// Makes the transfers the transfer manager stores and runs: a
// CustomCompareUpload, or a CustomCompareDownload holding the request's
// exclusion entries, and around either one the recorder and the publisher
// of its notifications (publisher -> recorder -> transfer, each holding the
// next by shared ownership). Keeps no state; failures of the transfer
// library and of the layers' init pass to the caller.

#include <memory>
#include <string>

#include "foundation/logger.h"
#include "transferlib/transfer.h"

class TransferFactory {
 public:
  TransferFactory();

  std::shared_ptr<Brevanto::Dvt::Transfer> createUpload(const std::string& requestText);
  std::shared_ptr<Brevanto::Dvt::Transfer> createDownload(const std::string& requestText);
  // The publisher around the recorder around `transfer`, both initialised.
  std::shared_ptr<Brevanto::Dvt::Transfer> decorateTransfer(std::shared_ptr<Brevanto::Dvt::Transfer> transfer,
                                                            const std::string& requestText);

 private:
  std::shared_ptr<logger::logger> logger_;
};
