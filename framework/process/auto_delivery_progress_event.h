#pragma once
// A progress event of an auto-delivery transfer with what the user interface
// shows beside it; travels to the interface as a command-bus message.

#include <string>

#include "foundation/module/user_command_message.h"
#include "framework/process/app_events.h"

namespace ApplicationLayer {

class AutoDeliveryProgressEvent : public AppTransferProgressEvent {
 public:
  // The whole progress event; the five texts empty.
  explicit AutoDeliveryProgressEvent(const AppTransferProgressEvent& progress) : AppTransferProgressEvent(progress) {}

  const std::string& getFilePath() const { return filePath_; }
  void setFilePath(const std::string& v) { filePath_ = v; }
  const std::string& getProtocol() const { return protocol_; }
  void setProtocol(const std::string& v) { protocol_ = v; }
  const std::string& getTransferDirection() const { return transferDirection_; }
  void setTransferDirection(const std::string& v) { transferDirection_ = v; }
  const std::string& getPortalUrl() const { return portalUrl_; }
  void setPortalUrl(const std::string& v) { portalUrl_ = v; }
  const std::string& getFolder() const { return folder_; }
  void setFolder(const std::string& v) { folder_ = v; }

  // An "Auto Delivery progress event" message; the protocol stays out.
  UserCommandMessage toUserCommandMessage() const;

 private:
  std::string filePath_;
  std::string protocol_;
  std::string transferDirection_;
  std::string portalUrl_;
  std::string folder_;
};

}  // namespace ApplicationLayer
