#pragma once
// The stand-in's DOWNLOAD subscription ("ad-download", token "tok-1") as a
// user's stored one: its folder picked on this machine, its token sealed in
// the configuration file under the key "tokens.key" beside it. For tests of
// what a start of BrevantoUser makes of the stored tokens.

#include <gtest/gtest.h>
#include <json/value.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <string>

#include "foundation/config/json_config.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"
#include "user/portal/chosen_folders.h"

namespace brevanto::test {

class StoredSubscription {
 public:
  static constexpr char kId[] = "ad-download";
  static constexpr char kToken[] = "tok-1";

  // `configFile` must exist; `folder` is made.
  StoredSubscription(const Standin& standin, const std::filesystem::path& configFile,
                     std::filesystem::path folder)
      : standin_(standin), folder_(std::move(folder)), key_(configFile.parent_path() / "tokens.key") {
    std::filesystem::create_directories(folder_);
    Json::Value fields;
    fields["folder"] = folder_.string();
    fields["token"] = kToken;
    standin.update_subscription(kId, fields);
    ChosenFolders().addDeliveryFolder(kId, folder_.string(), "DOWNLOAD");
    JsonConfig sealing(configFile.string());
    EXPECT_TRUE(sealing.load());
    EXPECT_TRUE(sealing.addToken(kId, kToken));
    sealedUnder_ = TempDir::read(key_);
  }

  const std::filesystem::path& folder() const { return folder_; }
  // The key its token was sealed under.
  const std::string& sealedUnder() const { return sealedUnder_; }
  // Lays `bytes` as this user's key, mode 0600.
  void putKey(const std::string& bytes) const {
    std::filesystem::remove(key_);
    std::ofstream(key_, std::ios::binary) << bytes;
    std::filesystem::permissions(key_, std::filesystem::perms::owner_read |
                                           std::filesystem::perms::owner_write);
  }
  // How often the portal was asked to validate its token.
  std::size_t validations() const {
    std::size_t seen = 0;
    for (const auto& request : standin_.requests("portal.session_refresh"))
      seen += request.header("authorization") == std::string("DovraneSvc authToken=") + kToken;
    return seen;
  }

 private:
  const Standin& standin_;
  std::filesystem::path folder_;
  std::filesystem::path key_;
  std::string sealedUnder_;
};

}  // namespace brevanto::test
