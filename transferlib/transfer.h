#pragma once

#include <memory>
#include <string>

#include "transferlib/i_transfer.h"
#include "transferlib/transfer_forwarding.h"

namespace Brevanto::Dvt {

class TransferImpl;

// The transfer the transfer client service holds: forwards every operation to
// its implementation. A plain Transfer has none (the service's decorators
// derive from it and wrap another transfer); Upload and Download own theirs.
class Transfer : public TransferForwarding<ITransfer> {
 public:
  Transfer();
  ~Transfer() override;
  Transfer(const Transfer&) = delete;
  Transfer& operator=(const Transfer&) = delete;

  // An empty name does nothing.
  void setProperty(const std::string& name, const std::string& value) override;
  // Empty text for an empty or absent name.
  std::string getProperty(const std::string& name) override;
  // These getters never throw: false or empty text instead.
  bool isProbeLoadBalancer() override;
  bool isUseUdpPortRange() override;
  bool isServerSideEncryption() override;
  bool isGenerateManifest() override;
  std::string getTransferStatsUrl() override;

 protected:
  // Throws std::logic_error for a transfer without an implementation.
  ITransfer& target() const override;
  TransferImpl* impl_ = nullptr;
};

// An upload through the library: owns its UploadImpl.
class Upload : public Transfer {
 public:
  Upload();
  ~Upload() override;
};

// A download through the library: owns its DownloadImpl.
class Download : public Transfer {
 public:
  Download();
  ~Download() override;
};

}  // namespace Brevanto::Dvt
