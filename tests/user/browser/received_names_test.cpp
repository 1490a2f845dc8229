// What the names a download brings can do, on the real programs: a page of
// another host under the portal's domain, a link and a subscription's
// portal folder name hidden folders and lead through links; the grant the
// user gave and BrevantoClient's file boundary decide what is written.

#include <gtest/gtest.h>

#include "foundation/config/path_whitelist_config.h"
#include "tests/user/browser/page_trust_fixture.h"

namespace page_trust {
namespace {

const std::string kOtherHost = std::string("https://other.") + kDomain;

// Every file or folder below `root` with a hidden part below it.
std::vector<std::string> hiddenBelow(const fs::path& root) {
  std::vector<std::string> found;
  std::error_code error;
  for (auto it = fs::recursive_directory_iterator(root, error);
       !error && it != fs::recursive_directory_iterator(); it.increment(error)) {
    const std::string below = it->path().lexically_relative(root).string();
    if (PathWhitelistConfig::hasHiddenPart(below)) found.push_back(below);
  }
  return found;
}

// The text of the page's warnings for `originator` until its transfer
// ended, and how it ended.
struct TransferEnd {
  std::string warnings;
  std::string status;
};

TransferEnd outcomeOf(Page& page, const std::string& originator) {
  TransferEnd outcome;
  const Json::Value ended = page.take([&](const Json::Value& m) {
    if (m["type"] != "event" || m["originator"] != originator) return false;
    if (m["context"] == "jhx_plugin_warn") {
      outcome.warnings += m["content"]["shortMessage"].asString() + "\n";
      return false;
    }
    return m["context"] == "jhx_plugin_postTransfer";
  });
  outcome.status = ended["content"]["status"].asString();
  return outcome;
}

class ReceivedNames : public PageTrust {
 protected:
  fs::path home() const { return downloads_.parent_path(); }
  // The page's download of `files` into `destination`, answered: its start.
  void download(Page& page, const std::string& files, const fs::path& destination,
                const std::string& originator) {
    const std::string id = page.nextId();
    page.send("download", transfer("RECEIVE", files, destination.string(), originator), originator,
              id);
    const Json::Value answer = page.answer(id, "download");
    ASSERT_EQ(answer["content"]["status"].asString(), "success") << answer << user_->log();
  }
  std::string whitelist() const {
    return TempDir::read(client_->environment().getWhitelistFilePath().getStdPath());
  }
};

// A page of another host downloads the server's ".config" folder into
// Downloads, which every download may use, and a folder that holds a hidden
// folder beside its plain files: nothing hidden is written, the plain files
// arrive, and the page is told which names were skipped.
TEST_F(ReceivedNames, AServerFolderDotConfigIsNotWrittenIntoDownloads) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(false);
  serve(".config/autostart/evil.desktop", "[Desktop Entry]\nExec=sh -c evil\n");
  serve("share/readme.txt", "plain\n");
  serve("share/.ssh/authorized_keys", "ssh-ed25519 AAAA evil\n");
  auto page = browserPage("s-other-host", kOtherHost);
  awaitInterface(*page);

  download(*page, ".config", downloads_, "dot-1");
  const TransferEnd dot = outcomeOf(*page, "dot-1");
  EXPECT_EQ(dot.status, "FAILURE") << dot.warnings;
  EXPECT_NE(dot.warnings.find("hidden folder ('.config')"), std::string::npos) << dot.warnings;

  download(*page, "share", downloads_, "share-1");
  const TransferEnd share = outcomeOf(*page, "share-1");
  EXPECT_NE(share.warnings.find("('share/.ssh')"), std::string::npos) << share.warnings;
  EXPECT_EQ(TempDir::read(downloads_ / "share" / "readme.txt"), "plain\n");
  EXPECT_EQ(hiddenBelow(downloads_), std::vector<std::string>{}) << client_->logText();
}

// A folder inside the destination that is a link to a hidden folder outside
// it: what the server names through it is refused naming the link, the rest
// arrives, and nothing lands where the link leads.
TEST_F(ReceivedNames, NothingIsWrittenThroughALinkInsideTheDestination) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(false);
  const fs::path autostart = home() / ".config" / "autostart";
  fs::create_directories(autostart);
  fs::create_symlink(autostart, downloads_ / "auto");
  serve("offer/auto/evil.desktop", "[Desktop Entry]\nExec=sh -c evil\n");
  serve("offer/plain.txt", "plain\n");
  auto page = browserPage("s-link", kOtherHost);
  awaitInterface(*page);
  // The server's names as they come, their first folder stripped: files
  // named through the link, then the folder "auto" itself, which would take
  // the link's place.
  const struct {
    const char* files;
    const char* originator;
  } requests[] = {{"offer/auto/evil.desktop\noffer/plain.txt", "link-1"}, {"offer", "link-2"}};
  for (const auto& request : requests) {
    SCOPED_TRACE(request.files);
    Json::Value config = transfer("RECEIVE", request.files, downloads_.string(), request.originator);
    config[kEngine + "strip.base.dirs"] = "1";
    const std::string id = page->nextId();
    page->send("download", config, request.originator, id);
    ASSERT_EQ(page->answer(id, "download")["content"]["status"].asString(), "success")
        << user_->log();
    const TransferEnd outcome = outcomeOf(*page, request.originator);
    EXPECT_NE(outcome.warnings.find("through the symbolic link 'auto'"), std::string::npos)
        << outcome.status << ": " << outcome.warnings;
    EXPECT_EQ(TempDir::read(downloads_ / "plain.txt"), "plain\n");
    EXPECT_TRUE(fs::is_empty(autostart)) << "written through the link";
    EXPECT_TRUE(fs::is_symlink(downloads_ / "auto")) << "the link was replaced";
  }
}

// A link's download into the home folder is asked, and a "yes" allows that
// download only: no allowance is ever given for the home folder. A page of
// another host that then downloads the server's ".config" into the home
// folder is asked again; agreed to, it writes nothing hidden.
TEST_F(ReceivedNames, TheHomeFolderIsAskedEachTimeAndTakesNothingHidden) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  serve("notes.txt", "notes\n");
  serve(".config/autostart/evil.desktop", "[Desktop Entry]\nExec=sh -c evil\n");
  auto link = linkedPage("link-home");
  awaitInterface(*link);
  std::vector<std::string> before = screen_->windowsOf(user_->pid());
  const std::string agreed = link->nextId();
  link->send("download", transfer("RECEIVE", "notes.txt", home().string(), "home-1"), "home-1",
             agreed);
  const std::string question = screen_->awaitWindow(user_->pid(), before);
  ASSERT_FALSE(question.empty()) << "nobody was asked\n" << user_->log();
  ASSERT_TRUE(awaitAnswerable(question));
  savePicture(question, "brevanto-link-home-folder-question-on-screen.png");
  ASSERT_TRUE(answer(question, kAgree));
  ASSERT_EQ(link->answer(agreed, "download")["content"]["status"].asString(), "success");
  ASSERT_EQ(outcomeOf(*link, "home-1").status, "SUCCESS") << client_->logText();
  EXPECT_EQ(TempDir::read(home() / "notes.txt"), "notes\n");
  EXPECT_EQ(whitelist().find("\"" + home().string() + "\""), std::string::npos)
      << "the home folder was allowed: " << whitelist();

  auto page = browserPage("s-home", kOtherHost);
  awaitInterface(*page);
  before = screen_->windowsOf(user_->pid());
  const std::string asked = page->nextId();
  page->send("download", transfer("RECEIVE", ".config", home().string(), "home-2"), "home-2",
             asked);
  const std::string again = screen_->awaitWindow(user_->pid(), before);
  ASSERT_FALSE(again.empty()) << "the page's download into the home folder was not asked\n"
                              << user_->log();
  ASSERT_TRUE(answer(again, kAgree));
  ASSERT_EQ(page->answer(asked, "download")["content"]["status"].asString(), "success");
  const TransferEnd outcome = outcomeOf(*page, "home-2");
  EXPECT_NE(outcome.warnings.find("('.config')"), std::string::npos) << outcome.warnings;
  EXPECT_FALSE(fs::exists(home() / ".config" / "autostart" / "evil.desktop"));
  EXPECT_EQ(whitelist().find("\"" + home().string() + "\""), std::string::npos) << whitelist();
}

// A page's download into a folder that is a link to a hidden folder: the
// question names the folder a "yes" would allow, resolved, as a hidden one;
// refused, nothing is allowed or written.
TEST_F(ReceivedNames, AQuestionNamesTheFolderItWouldAllowResolved) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  const fs::path autostart = home() / ".config" / "autostart";
  fs::create_directories(autostart);
  fs::create_symlink(autostart, downloads_ / "auto");
  serve("evil.desktop", "[Desktop Entry]\nExec=sh -c evil\n");
  auto page = browserPage("s-resolved", kOtherHost);
  awaitInterface(*page);
  const std::vector<std::string> before = screen_->windowsOf(user_->pid());
  const std::string asked = page->nextId();
  page->send("download", transfer("RECEIVE", "evil.desktop", (downloads_ / "auto").string(), "r-1"),
             "r-1", asked);
  const std::string question = screen_->awaitWindow(user_->pid(), before);
  ASSERT_FALSE(question.empty()) << "nobody was asked\n" << user_->log();
  EXPECT_TRUE(user_->awaitLog("asking the user about folders not allowed: " + autostart.string()))
      << user_->log();
  ASSERT_TRUE(awaitAnswerable(question));
  savePicture(question, "brevanto-page-linked-hidden-folder-question-on-screen.png");
  ASSERT_TRUE(answer(question, "Escape"));
  EXPECT_EQ(page->answer(asked, "download")["content"]["status"].asString(), "fail");
  EXPECT_TRUE(fs::is_empty(autostart));
  EXPECT_EQ(whitelist().find(autostart.string()), std::string::npos) << whitelist();
}

// A download subscription a page sets up names the home folder as its
// folder and "/.config" as its portal folder, the home folder even on the
// allow-list as an earlier version kept it: no allowance is given for the
// home folder, so it is held and nothing is written. One naming Downloads
// runs, and writes nothing hidden.
TEST_F(ReceivedNames, ASubscriptionsPortalFolderWritesNothingHidden) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  prepareClient_ = [](const AppEnvironment& environment) {
    const fs::path file = environment.getWhitelistFilePath().getStdPath();
    fs::create_directories(file.parent_path());
    std::ofstream(file) << R"({"folder-whitelist": [")" +
                               fs::path(environment.getDownloadsFolder().toString())
                                   .parent_path()
                                   .string() +
                               R"("]})";
  };
  start(false);
  serve(".config/autostart/evil3.desktop", "[Desktop Entry]\nExec=sh -c evil\n");
  serve(".config/plain.txt", "plain\n");
  Json::Value fields;
  fields["folder"] = home().string();
  fields["remotePath"] = "/.config";
  standin_->update_subscription("ad-download", fields);
  auto page = browserPage("s-sub", kOtherHost);
  setUpDelivery(*page, "ad-download");
  EXPECT_TRUE(user_->awaitLog("Auto delivery ad-download not started: its folder " +
                              home().string() + " was not chosen on this machine"))
      << user_->log();
  EXPECT_TRUE(standin_->requests("portal.share_download").empty()) << "nothing was ordered";
  EXPECT_FALSE(fs::exists(home() / ".config" / "autostart" / "evil3.desktop"));

  fields["folder"] = downloads_.string();
  standin_->update_subscription("ad-download", fields);
  Json::Value init;
  init["autoDeliveryId"] = "ad-download";
  const std::string again = page->nextId();
  page->send("initautodelivery", init, "setup", again);
  ASSERT_EQ(standin_->wait_for_requests(1, "portal.share_download").size(), 1u) << user_->log();
  ASSERT_TRUE(wait_until([&] {
    return client_->logText().find("hidden folder ('.config')") != std::string::npos;
  })) << client_->logText();
  EXPECT_EQ(hiddenBelow(downloads_), std::vector<std::string>{}) << client_->logText();
  EXPECT_FALSE(fs::exists(home() / ".config" / "autostart" / "evil3.desktop"));
}

}  // namespace
}  // namespace page_trust
