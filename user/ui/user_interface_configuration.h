#pragma once
// The configuration the user-interface classes share.
//
// UserTransferConfiguration: the transfer configuration the window manager
// hands to the interface hub and the application monitor. In this system it
// carries no values of its own: setters are ignored and getters answer fixed
// values, on which its permission helpers and texts are built.
//
// ExecutionConfiguration: the execution mode of the program, which decides
// what the window manager shows at start and how the menu-bar item reacts to
// a click. Set once, to BrowserInteractive.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "foundation/logging/logger.h"

class UserTransferConfiguration {
 public:
  enum Direction : std::int64_t { kNone = 0, kDownload = 1, kUpload = 2 };

  UserTransferConfiguration();
  ~UserTransferConfiguration();

  // Always absent.
  std::optional<std::string> configJsonStr() const { return std::nullopt; }

  std::int64_t transferDirection() const { return kNone; }
  // "UNKNOWN" each.
  std::string direction() const { return kUnknown; }
  std::string portalID() const { return kUnknown; }
  std::string hotFolder() const { return kUnknown; }
  std::string destFolder() const { return kUnknown; }
  std::string folder() const { return kUnknown; }
  bool isComplete() const { return false; }
  bool hasUserSelectedPortal() const { return false; }
  bool hasFolder() const { return false; }

  // No effect.
  void setTransferDirection(std::int64_t) {}
  void setPortalID(const std::string&) {}
  void setUserSelectedPortal(bool) {}
  void setHotFolder(const std::string&) {}
  void setDestFolder(const std::string&) {}
  void setFolder(const std::string&) {}
  void clearPortalInformation() {}

  bool isUpload() const { return transferDirection() == kUpload; }
  bool isDownload() const { return transferDirection() == kDownload; }
  bool isLocalDownloadFolderValid() const { return isWritableFolderAtPath(destFolder()); }
  bool isLocalUploadFolderValid() const { return isReadableFolderAtPath(hotFolder()); }
  bool hasRequiredPermissionForLocalTransferFolder() const;
  bool pathHasRequiredPermissionForLocalTransferFolder(const std::string& path) const;

  // Whether this process may read, or write, the path; no folder test.
  static bool isReadableFolderAtPath(const std::string& path);
  static bool isWritableFolderAtPath(const std::string& path);
  // `requested` when it is an existing folder, else `fallback`.
  static std::string validFolderFromRequestedFolder(const std::string& requested,
                                                    const std::string& fallback);

  // {"folder", "destfolder"}, and with a portal chosen also "monitorID" and
  // "transferDirection".
  std::map<std::string, std::string> toPayload() const;
  std::string description() const;

  std::shared_ptr<logger::logger> logger() const { return logger_; }
  void setLogger(std::shared_ptr<logger::logger> logger) { logger_ = std::move(logger); }

 private:
  static constexpr char kUnknown[] = "UNKNOWN";
  std::shared_ptr<logger::logger> logger_;
};

class ExecutionConfiguration {
 public:
  enum Mode : std::int64_t { BrowserInteractive = 1, DesktopAutoDelivery = 2 };

  // Mask 0 until inititalize.
  ExecutionConfiguration() = default;

  // Sets BrowserInteractive; the configuration is not consulted. Again:
  // nothing further changes.
  void inititalize();
  // Whether the mask and `mode` have a bit in common.
  bool isInExecutionMode(std::int64_t mode) const { return (executionModeMask_ & mode) != 0; }
  std::int64_t executionModeMask() const { return executionModeMask_; }

 private:
  std::int64_t executionModeMask_ = 0;
};
