// What the real BrevantoUser makes of the auto-delivery picks an earlier
// version stored, at its first start: with the real BrevantoClient,
// brevanto-transfer-server and the portal stand-in (on 443 under the
// portal's names), in a network and mount namespace of the test's own whose
// trusted roots are the tests' CA and the server's.

#include <gtest/gtest.h>
#include <json/value.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "foundation/config/delivery_folders_file.h"
#include "foundation/config/json_config.h"
#include "tests/support/earlier_picks.h"
#include "tests/support/listeners.h"
#include "tests/support/private_netns.h"
#include "tests/support/running_client.h"
#include "tests/support/running_user.h"
#include "tests/support/standin.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/trusted_ca.h"
#include "tests/support/wait.h"
#include "user/portal/chosen_folders.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;

constexpr char kSystemBundle[] = "/etc/ssl/certs/ca-certificates.crt";
constexpr char kDomain[] = "dovrane.example";
constexpr char kHosts[] =
    "127.0.0.1 localhost\n"
    "127.0.0.1 portals.dovrane.example demo.dovrane.example api.dovrane.example\n";

// A subscription of the stand-in's portal "demo", of the user's account.
Json::Value subscription(const std::string& direction, const fs::path& folder,
                         const std::string& portalFolder, const std::string& token) {
  Json::Value fields;
  fields["portalUrl"] = "demo";
  fields["portalID"] = "portal-1001";
  fields["memberFolderPath"] = "/members/dana";
  fields["transferFrequency"] = 60;
  fields["transferDirection"] = direction;
  fields["folder"] = folder.string();
  fields["portalFolder"] = portalFolder;
  fields["token"] = token;
  fields["emailAddress"] = "";
  fields["remotePath"] = "";
  return fields;
}

// The picks file of the version before this one names, for each of two
// subscriptions, the folder the user picked: a download subscription's
// statements folder, which the portal has turned into an upload before the
// new programs' first start, and an inbox that still downloads. Neither
// says what it was picked for; only the download may go on.
TEST(StoredPicks, APickWithoutItsDirectionServesNoUploadAfterThePortalTurnedItAndStillDownloads) {
  PrivateNetns options = with_private_mounts();
  options.hosts = kHosts;
  RUN_IN_PRIVATE_NETNS(options);
  TransferServerOptions serverOptions;
  serverOptions.log_level = "info";
  const TransferServerFixture server(serverOptions);
  ASSERT_EQ(replace_file_in_namespace(
                kSystemBundle, TempDir::read(server.ca_file()) + trusted_ca().root().cert_pem),
            "");
  StandinOptions standinOptions;
  standinOptions.domain = kDomain;
  standinOptions.transfer_server = StandinTransferServer{
      .host = "localhost", .port = server.port(), .user = "alice", .password = "alice-password"};
  standinOptions.extra_arguments = {"--port", "443"};
  const Standin standin(standinOptions);

  const TempDir work;
  const fs::path statements = work.path() / "statements";
  const fs::path inbox = work.path() / "inbox";
  fs::create_directories(statements);
  fs::create_directories(inbox);
  std::ofstream(statements / "private-statement.txt") << "the user's own\n";
  fs::create_directories(server.storage_root() / "alice" / "Inbox");
  std::ofstream(server.storage_root() / "alice" / "Inbox" / "Statement-2026.pdf")
      << "from the portal\n";
  standin.set_subscription("ad-old-statements",
                           subscription("UPLOAD", statements, "/Outbox", "tok-statements"));
  standin.set_subscription("ad-old-inbox", subscription("DOWNLOAD", inbox, "/Inbox", "tok-inbox"));

  Json::Value config;
  config["rest-server"] = kDomain;
  config["wsbrowser-setting"]["range"] = 1;
  config["wsbrowser-setting"]["ports"].append(closed_port());
  RunningClient client(
      [&](const AppEnvironment& environment) {
        const fs::path picks =
            delivery_folders_file::besideWhitelist(environment.getWhitelistFilePath()).toString();
        addEarlierPick(picks, "ad-old-statements", statements.string());
        addEarlierPick(picks, "ad-old-inbox", inbox.string());
        JsonConfig tokens(environment.getConfigFilePath().toString());
        ASSERT_TRUE(tokens.load());
        ASSERT_TRUE(tokens.addToken("ad-old-statements", "tok-statements"));
        ASSERT_TRUE(tokens.addToken("ad-old-inbox", "tok-inbox"));
      },
      config);
  client.awaitCredentials();
  const RunningUser user(client.environment());

  // Both checked at the portal, its start (which makes a key) included.
  ASSERT_TRUE(user.awaitLog("Auto delivery is CONFIGURED (2 of 2 user subscriptions configured)",
                            kKeyMakingBound))
      << user.log();
  EXPECT_TRUE(user.awaitLog("Auto delivery ad-old-statements not started: its folder " +
                            statements.string() +
                            " was chosen by an earlier version, which kept no direction, and "
                            "is read for no upload until confirmed"))
      << user.log();
  fs::path arrived;
  ASSERT_TRUE(wait_until([&] {
    return !(arrived = find_file(inbox, "Statement-2026.pdf")).empty();
  })) << user.log()
      << client.logText();
  EXPECT_EQ(TempDir::read(arrived), "from the portal\n");

  EXPECT_TRUE(standin.requests("portal.package").empty()) << "nothing was offered to upload";
  EXPECT_TRUE(find_file(server.storage_root(), "private-statement.txt").empty());
  const ChosenFolders chosen(client.environment());
  EXPECT_EQ(chosen.pickOf("ad-old-statements", statements.string()),
            ChosenFolders::Picked::directionNotKept)
      << "still waits for the user's word";
  EXPECT_EQ(chosen.pickOf("ad-old-inbox", inbox.string()), ChosenFolders::Picked::forDownloads);
}

}  // namespace
}  // namespace brevanto::test
