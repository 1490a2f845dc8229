#pragma once
// What the user chose in the application's own choosers, and which paths of
// a page's transfer request are not among it ("injected").
//
// FileInjectionDetector keeps, per page (its session and originator), the
// files the user picked for it (a ring of at most `capacity` pages; the
// oldest drops out) and reports every requested file not picked exactly as
// requested. A pick for one page is no pick for another: a page of another
// session (a link's push session, say) that names the same originator finds
// nothing chosen.
//
// FolderInjectionDetector keeps the destination-folder whitelist (the
// folders the user picked, stored in the whitelist file, plus Downloads
// until the first pick) and reports every requested destination that is not
// one of them or inside one, and every one inside a hidden folder below
// them (PathWhitelistConfig::covers), which the user never saw named. Both
// sides are compared after "~" expansion and resolution of ".", ".." and
// links of the existing part, so neither a ".." nor a link leads out, and a
// sibling whose name merely begins with a whitelisted folder's does not
// pass. A destination that is not absolute is always reported. No allowance
// is ever given for the root, the home folder or a folder above it, or a
// system folder (PathWhitelistConfig::neverAllowed): the list never takes
// one, and one stored there allows nothing.

#include <boost/circular_buffer.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "foundation/config/path_whitelist_config.h"
#include "foundation/logging/logger.h"
#include "foundation/module/user_command_message.h"
#include "user/messaging/session_message.h"

class BaseInjectionDetector {
 public:
  BaseInjectionDetector(std::size_t capacity, const std::string& loggerName);
  virtual ~BaseInjectionDetector();

  // Follows the choosers' results on the command bus until destroyed.
  virtual void subscribe() = 0;
  // The injected paths, in ascending order.
  virtual std::vector<std::string> detect(const std::string& originator,
                                          const std::set<std::string>& paths) = 0;
  virtual void handleSelectionResult(const UserCommandMessage& message) = 0;

 protected:
  struct Selection {
    std::string originator;
    std::set<std::string> paths;
  };
  void listen(UserCommandType type);
  // No delivery reaches this detector any more once it returns; the
  // concrete detectors call it first in their destructors.
  void stopListening();
  std::set<std::string> selectionOf(const std::string& originator) const;

  mutable std::mutex mutex_;
  boost::circular_buffer<Selection> selections_;
  std::shared_ptr<logger::logger> logger_;

 private:
  // What the bus's handler reaches: deliveries already queued may run after
  // the unsubscription, so the detector's end is told here, and an end
  // waits for a delivery in progress.
  struct Presence {
    std::mutex mutex;
    BaseInjectionDetector* detector = nullptr;
  };
  std::shared_ptr<Presence> presence_ = std::make_shared<Presence>();
  std::uint64_t subscription_ = 0;
};

class FileInjectionDetector : public BaseInjectionDetector {
 public:
  explicit FileInjectionDetector(std::size_t capacity);
  ~FileInjectionDetector() override { stopListening(); }

  void subscribe() override;
  std::vector<std::string> detect(const std::string& originator,
                                  const std::set<std::string>& paths) override;
  void handleSelectionResult(const UserCommandMessage& message) override;

  // The files an upload of this transfer configuration reads, as the engine
  // will read its "files" list: the one reader of a page's file list. A
  // "files" that is there but is no text (true, 7, an array, an object)
  // gives no files and the refusal's reason.
  struct UploadFiles {
    std::set<std::string> paths;
    std::string refusal;
  };
  static UploadFiles uploadFiles(const Json::Value& transferConfig);

  // The key of a page's picks: its session and its originator. `detect`,
  // `recordSelection` and `removeDeletedFiles` take it as their originator.
  static std::string pageOf(const std::string& session, const std::string& originator);

  // Forgets the files a "filesdeletedevent" content lists for the originator.
  void removeDeletedFiles(const std::string& content, const std::string& originator);
  void recordSelection(const std::string& originator, const std::vector<std::string>& paths);
};

class FolderInjectionDetector : public BaseInjectionDetector {
 public:
  // `whitelistFile` and `defaultFolders` (Downloads) as the environment
  // names them.
  FolderInjectionDetector(std::size_t capacity, const fileops::FilePath& whitelistFile,
                          std::vector<std::string> defaultFolders);
  ~FolderInjectionDetector() override { stopListening(); }

  void subscribe() override;
  // The injected destinations of a transfer request.
  std::vector<std::string> checkRequest(const MessagingService::SessionMessage& request);
  std::vector<std::string> detect(const std::string& originator,
                                  const std::set<std::string>& paths) override;
  void handleSelectionResult(const UserCommandMessage& message) override;

  // Adds `path` to the whitelist, resolved; a folder no allowance is ever
  // given for is not added, and why is returned (and logged).
  std::string addToWhitelist(const std::string& path);
  std::vector<std::string> getWhitelistFolders() const;
  // The allowed folder (resolved) that takes downloads into `destination`
  // (resolved), as a download's grant names it; empty when none does.
  std::string allowedFolderOf(const std::string& destination) const;
  // Why no allowance may ever be given for `folder` (resolved); empty when
  // one may.
  std::string neverAllowed(const std::string& folder) const;
  // "~" expanded, made absolute and resolved as far as it exists; empty for
  // a relative path.
  static std::string resolve(const std::string& path);

 private:
  void loadWhitelistFolders();
  // `listed` resolved, without what may never be allowed.
  std::vector<std::string> allowable(const std::vector<std::string>& listed) const;

  std::shared_ptr<PathWhitelistConfig> whitelist_;
  std::vector<std::string> defaultFolders_;
  std::vector<std::string> folders_;  // resolved
  const std::string home_ = PathWhitelistConfig::ownHome();
};
