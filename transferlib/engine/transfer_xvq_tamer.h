#pragma once

#include <memory>
#include <string>

#include "transferlib/engine/jhx_io_adapter.h"
#include "transferlib/engine/jhx_io_builder.h"
#include "transferlib/engine/transfer_engine_interface.h"
#include "transferlib/engine/transfer_variable_table.h"
#include "transferlib/engine/xvq_transfer_engine.h"

namespace Brevanto::Dvt {

// The engine adapter one transfer owns for its whole life: sessions are made
// from the transfer's variable table, and each gets the library's file I/O,
// encrypting or decrypting file contents when the transfer says so. The
// server connectors reach it through ITransferEngine.
class TransferXVQTamer : public XVQTransferEngine, public ITransferEngine {
 public:
  TransferXVQTamer();
  ~TransferXVQTamer() override;

  void setVariableTable(std::shared_ptr<TransferVariableTable> table);

  // A fresh session over the URL list (empty: the previous list), the file
  // I/O device installed, then the control channel: 1 when no session could
  // be made or the transfer was cancelled, else connectControlChannel's
  // result. A malformed file encryption setting throws once the session exists.
  int connect(const std::string& urlList) override;
  // An empty certificate keeps the previous one.
  void setCaCertificate(const std::string& pem) override;

  // An empty folder logs to no file and no logger.
  void initLogging(const std::string& directory, const std::string& sessionName);
  void initLoggingToLogger(std::shared_ptr<KavlLogger> logger, const std::string& sessionName);

  // Disk read time: the installed device's, in microseconds.
  session_stats getStats();

  // probelb "yes" in any letter case.
  bool isProbeLoadBalancer() const;
  // mode "SEND" in any letter case.
  bool isSendMode() const;
  // One "aes-256-ctr" filter from file_crypt_config, or none when it is empty.
  brevanto::jhx_io_filter_attribute_list getFileFilterAttributes() const;
  void installFileIoDevice();

 private:
  std::string property(const char* name) const;
  TransferVariableTable& table() const;

  std::shared_ptr<brevanto::jhx_io_adapter> fileIo_;
  std::shared_ptr<TransferVariableTable> variables_;
};

}  // namespace Brevanto::Dvt
