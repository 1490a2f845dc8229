#pragma once
// Makes the transfers the transfer manager stores and runs: a
// CustomCompareUpload, or a CustomCompareDownload holding the request's
// exclusion entries, and around either one the recorder and the publisher
// of its notifications (publisher -> recorder -> transfer, each holding the
// next by shared ownership). Keeps no state; failures of the transfer
// library and of the layers' init pass to the caller.

#include <memory>
#include <string>

#include "foundation/logging/logger.h"
#include "requests/transfer_config_properties.h"
#include "transferlib/transfer.h"

class TransferFactory {
 public:
  TransferFactory();

  std::shared_ptr<Brevanto::Dvt::Transfer> createUpload(const TransferConfigProperties& request);
  std::shared_ptr<Brevanto::Dvt::Transfer> createDownload(const TransferConfigProperties& request);
  // The publisher around the recorder around `transfer`, both initialised;
  // both read `request`.
  std::shared_ptr<Brevanto::Dvt::Transfer> decorateTransfer(
      std::shared_ptr<Brevanto::Dvt::Transfer> transfer,
      std::shared_ptr<const TransferConfigProperties> request);

 private:
  std::shared_ptr<logger::logger> logger_;
};
