#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "transferlib/engine/server_connection_address.h"
#include "transferlib/engine/transfer_engine_interface.h"
#include "transferlib/engine/transfer_variable_table.h"
#include "transferlib/kavl_logger.h"

namespace Brevanto::Dvt {

// Drives the engine until a control channel is connected, for one attempt.
// A transfer configured with a servers JSON gets the serial connector, which
// tries udp, then tcp, then http, server by server within a transport; one
// configured with a ready URL list gets the parallel connector, which hands
// the engine the whole list at once.
class ServerConnector {
 public:
  using Address = std::shared_ptr<const IServerConnectionAddress>;

  virtual ~ServerConnector();

  // Serial when the table holds property servers, else parallel.
  static std::shared_ptr<ServerConnector> create(const TransferVariableTable& table);
  static std::vector<Address> createAddresses(const TransferVariableTable& table);
  // One end-point per server the servers JSON names, in order.
  static std::vector<Address> createSerialAddresses(const TransferVariableTable& table);
  // One end-point with the url_list and ca_certificate texts.
  static std::vector<Address> createParallelAddress(const TransferVariableTable& table);

  // Starts again at the first end-point.
  void setAddresses(const std::vector<Address>& addresses);
  void setLogger(std::shared_ptr<KavlLogger> logger);

  // 0 once a control channel is connected, else the engine's last result (1
  // when no URL was tried). Throws std::runtime_error without end-points.
  virtual int connect(ITransferEngine& engine) = 0;
  // After a failed transfer: whether another end-point is left to connect to.
  virtual bool next() = 0;

 protected:
  // Through the transfer logger, so only at a raised level.
  void log(const std::string& line) const;
  // Logs the attempt and its outcome; returns the engine's result.
  int connectUrl(ITransferEngine& engine, const std::string& urlList) const;

  std::vector<Address> addresses_;
  size_t cursor_ = 0;

 private:
  std::shared_ptr<KavlLogger> logger_;
};

class SerialServerConnectorImpl : public ServerConnector {
 public:
  int connect(ITransferEngine& engine) override;
  bool next() override;

 private:
  bool transportsExhausted() const { return transport_ > ServerProtocol::http; }
  void nextTransport();
  bool findNextUrl();

  int32_t transport_ = ServerProtocol::udp;
};

class ParallelServerConnectorImpl : public ServerConnector {
 public:
  int connect(ITransferEngine& engine) override;
  bool next() override { return false; }
};

}  // namespace Brevanto::Dvt
