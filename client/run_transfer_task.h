#pragma once
// One "create_transfer" request inside the transfer client, from the request
// handler to the transfer manager and its configurator. The request is parsed
// once, where it arrived from the link; every layer of the transfer reads that
// document and none changes it. The proxy of a transfer is not part of it: it
// comes from the client's own detection, never from a request.

#include <memory>
#include <string>

#include "requests/transfer_config_properties.h"

struct RunTransferTask {
  // Never empty.
  std::shared_ptr<const TransferConfigProperties> request;
  // Which kind is made: createUpload and createDownload set it, whatever the
  // request's "mode" says.
  bool download = false;

  // Root "monitorFolder" of an upload's request; empty for downloads.
  std::string monitorFolder() const {
    return download ? std::string() : request->getMonitorFolder();
  }
};
