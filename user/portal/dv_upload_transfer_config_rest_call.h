#pragma once
// The configuration of an auto-delivery upload: POST "/package" on the
// portal's host announcing the local files to upload into the subscribed
// portal folder. The owner keeps one call per subscription and gives it the
// files before each send, from the thread that sends.
//
// The files an upload reads are local files of the watched folder, never
// what the portal's answer names: an answer whose engine "files" lists a path
// outside the folder (links resolved) gives no transfer, with an ERROR line.

#include <json/value.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "foundation/fileops/file_path.h"
#include "user/portal/dv_transfer_config_rest_call.h"

class DVUploadTransferConfigRestCall : public DVTransferConfigRestCall {
 public:
  explicit DVUploadTransferConfigRestCall(std::shared_ptr<DVUserSubscription> subscription);

  // Call type 2.
  RestCallInfo buildRequest() override;
  TransferDirection direction() const override { return TransferDirection::upload; }
  // The root "monitorFolder".
  void customizeRequest(AutoDeliveryTransferRequest& request) override;
  // The base's request, unless its sources leave the watched folder.
  std::shared_ptr<AutoDeliveryTransferRequest> handleResponse(const std::string& answer) override;
  virtual bool isDirectory(const fileops::FilePath& path);
  // A folder's size is the sum of its contents; 0 for a missing path.
  virtual std::uint64_t getSize(const fileops::FilePath& path);

  void setFiles(const std::vector<fileops::FilePath>& files);
  // Exactly one file, whose path is byte for byte the local folder.
  bool isSync() const;
  // One {"fileName", "name", "fileSize", "isDirectory"} per file; null for
  // none. A file whose status cannot be read ends the list there (logged).
  Json::Value serializeFilesToJson();
  // {"portalId", "portalFolder", "memberFolderPath", "sender", "isSync", "files"}.
  Json::Value buildBody();

  // Whether every entry of the engine's "files" list lies inside `folder`
  // after links are resolved; false for a folder that cannot be resolved
  // and for a relative entry. `refused` names the first entry refused.
  static bool sourcesInsideFolder(const std::string& files, const std::string& folder,
                                  std::string& refused);

 private:
  std::vector<fileops::FilePath> files_;
  std::shared_ptr<logger::logger> logger_;
};
