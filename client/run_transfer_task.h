#pragma once
// One "create_transfer" request inside the transfer client, from the request
// handler to the transfer manager and its configurator. The proxy of a
// transfer is not part of it: it comes from the client's own detection,
// never from a request.

#include <cstdint>
#include <string>

struct RunTransferTask {
  // Root "monitorFolder" of an upload's request; empty for downloads.
  std::string monitorFolder;
  // The whole request text.
  std::string payload;
  // 1 for a download, 0 for an upload.
  int32_t isDownload = 0;
};
