#pragma once
// The portal side of an auto-delivery subscription, as the portal's
// configuration call answers it: which portal and portal folder, the local
// folder, the direction and the polling interval. Filled during set-up, then
// only read; no lock.
//
// A subscription read from JSON is either valid (direction, portal id, portal
// label and folder set) or has all six texts empty.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>

#include "foundation/logging/logger.h"

namespace subscription_keys {
// clang-format off
inline constexpr char kFolder[]            = "folder";
inline constexpr char kPortalId[]          = "portalID";
inline constexpr char kPortalFolder[]      = "portalFolder";
inline constexpr char kMemberFolderPath[]  = "memberFolderPath";
inline constexpr char kTransferDirection[] = "transferDirection";
inline constexpr char kTransferFrequency[] = "transferFrequency";
inline constexpr char kPortalUrl[]         = "portalUrl";
inline constexpr char kToken[]             = "token";
inline constexpr char kEmailAddress[]      = "emailAddress";
inline constexpr char kAutoDeliveryId[]    = "autoDeliveryId";
// Why a subscription waits instead of running (a folder not chosen here).
inline constexpr char kHeld[]              = "held";

inline constexpr char kUpload[]   = "UPLOAD";
inline constexpr char kDownload[] = "DOWNLOAD";
// clang-format on
}  // namespace subscription_keys

class DVPortalSubscription {
 public:
  static constexpr std::uint32_t kDefaultTransferFrequency = 300;
  // No interval is shorter: a portal answering 0 or null would otherwise be
  // polled without pause.
  static constexpr std::uint32_t kMinTransferFrequency = 60;

  explicit DVPortalSubscription(const Json::Value& value);
  // Reads a JSON object's members; a member of the wrong kind (a
  // "transferFrequency" that is no whole number of seconds included) clears
  // the subscription (logged), and so does an incomplete result.
  void fromJson(const Json::Value& value);
  DVPortalSubscription();
  virtual ~DVPortalSubscription() = default;

  // Takes "UPLOAD" or "DOWNLOAD" only; anything else keeps the old value.
  void setTransferDirection(const std::string& direction);
  // Logs the first missing member at ERROR.
  bool isValid() const;
  // Empties the six texts; the frequency stays.
  void clear();

  void setPortalId(const std::string& id) { portalID_ = id; }
  std::string getPortalId() const { return portalID_; }
  void setPortalUrl(const std::string& url) { portalUrl_ = url; }
  // The portal's label: its host name's first label and its path segment.
  std::string getPortalUrl() const { return portalUrl_; }
  std::string getMemberFolderPath() const { return memberFolderPath_; }
  void setMemberFolderPath(const std::string& path) { memberFolderPath_ = path; }
  std::string getPortalFolder() const { return portalFolder_; }
  void setPortalFolder(const std::string& folder) { portalFolder_ = folder; }
  // Compact JSON of the six texts in key order and a line feed; empty when
  // the subscription is not valid.
  std::string toJson() const;
  std::string getTransferDirection() const { return transferDirection_; }
  void setFolder(const std::string& folder) { folder_ = folder; }
  // The local folder: watched for an upload, the destination of a download.
  std::string getFolder() const { return folder_; }
  // Raised to kMinTransferFrequency.
  void setTransferFrequency(std::uint32_t seconds);
  std::int32_t getTransferFrequency() const {
    return static_cast<std::int32_t>(transferFrequency_);
  }

 private:
  std::string folder_;
  std::string portalID_;
  std::string portalFolder_;
  std::string memberFolderPath_;
  std::string transferDirection_;
  std::uint32_t transferFrequency_ = kDefaultTransferFrequency;
  std::string portalUrl_;
  std::shared_ptr<logger::logger> logger_;
};
