// What a page, a link or the portal can make the real programs do, and what
// they cannot: a page's transfer request is checked by what will happen
// (every source of an upload, the destination of a download), whatever the
// request's context says, through a browser connection and through the
// push session a link opened alike; a link does not move where BrevantoUser
// listens; a page's download keeps the files already there and a page opens
// only folders the user chose; a page's bandwidth keeps its unit on the way
// to the engine; a portal answer cannot turn a download into an upload; an
// upload subscription runs only on a folder the user chose here, a download
// subscription never on one chosen for another subscription. The real
// BrevantoUser, BrevantoClient, brevanto-transfer-server and the stand-in
// (page_trust_fixture.h), with the user's hands on a virtual screen where
// the user chooses. A transfer a link's session asks for runs only once the
// user agrees.

#include <algorithm>
#include <atomic>
#include <fstream>
#include <thread>

#include <sys/wait.h>

#include "tests/user/browser/page_trust_fixture.h"
#include "user/portal/chosen_folders.h"

namespace page_trust {
namespace {

// What a transfer request comes to, as the page sees it.
enum class Outcome {
  runs,     // answered "success"; its transfer ends with "SUCCESS"
  asked,    // held: the page is warned and the user asked; "no" ends it
  refused,  // answered "fail" with the reason; no question, nothing moves
};

struct Row {
  const char* shows;
  const char* context;
  const char* mode;  // "" for none
  bool chosen;       // the sources are the file the user picked for the page
  bool inside;       // the destination is a folder the user allowed
  Outcome outcome;
  const char* reason;  // of a refusal
};

// clang-format off
const Row kRows[] = {
    {"an upload of what the user chose",         "upload",   "SEND",    true,  true,  Outcome::runs, ""},
    {"an upload without a mode",                 "upload",   "",        true,  false, Outcome::runs, ""},
    {"an upload of what nobody chose",           "upload",   "SEND",    false, true,  Outcome::asked, ""},
    {"an upload that would receive",             "upload",   "RECEIVE", true,  true,  Outcome::refused,
     "Transfer mode \"RECEIVE\" contradicts the request \"upload\""},
    {"a download into an allowed folder",        "download", "RECEIVE", false, true,  Outcome::runs, ""},
    {"a download without a mode",                "download", "",        false, true,  Outcome::runs, ""},
    {"a download to a folder nobody allowed",    "download", "RECEIVE", false, false, Outcome::asked, ""},
    {"a download that would send a chosen file", "download", "SEND",    true,  true,  Outcome::refused,
     "Transfer mode \"SEND\" contradicts the request \"download\""},
    {"a download that would send any file",      "download", "SEND",    false, true,  Outcome::refused,
     "Transfer mode \"SEND\" contradicts the request \"download\""},
    {"a mode in another spelling",               "download", "send",    false, true,  Outcome::refused,
     "Transfer mode \"send\" is neither SEND nor RECEIVE"},
};
// clang-format on

class TransferRequests : public PageTrust {
 protected:
  // Plays the table on `page`: each row's request, what the page gets, what
  // the user is asked and what reaches the server and the disk. Through a
  // link's session every transfer that is not refused outright is put to the
  // user once, who agrees here to what the page could have sent unasked.
  void playTable(Page& page, const std::string& tag, bool viaLink = false) {
    const fs::path chosen = work_.write(tag + "/chosen.txt", "the file the user picked\n");
    const fs::path secret = work_.write(tag + "/secret/id_rsa", "never sent\n");
    const std::string picker = tag + "-picker";
    choose(page, picker, chosen.string());
    const fs::path allowed = downloads_ / tag;
    const fs::path elsewhere = work_ / tag / "elsewhere";
    fs::create_directories(allowed);
    fs::create_directories(elsewhere);
    work_.write("remote/" + tag + "/report.txt", "from the portal\n");
    fs::create_directories(stored(tag));
    fs::copy_file(work_ / "remote" / tag / "report.txt", stored(tag + "/report.txt"));

    int n = 0;
    for (const Row& row : kRows) {
      SCOPED_TRACE(std::string(row.shows) + " (" + tag + ")");
      const bool upload = std::string(row.context) == "upload";
      // A row with chosen sources asks as the page the user picked for.
      ++n;
      const std::string originator = row.chosen ? picker : tag + "-" + std::to_string(n);
      const std::string target = tag + "/up-" + std::to_string(n);
      const fs::path destination = (row.inside ? allowed : elsewhere) / std::to_string(n);
      fs::create_directories(destination);
      const std::string sources = row.chosen ? chosen.string() : secret.string();
      // An upload names its files and a remote folder; a download the other way round.
      const bool sends =
          upload || std::string(row.mode) == "SEND" || std::string(row.mode) == "send";
      const Json::Value config =
          sends
              ? transfer(row.mode, sources,
                         row.context == std::string("upload") ? "/" + target : destination.string(),
                         originator)
              : transfer(row.mode, tag + "/report.txt", destination.string(), originator);
      const std::vector<std::string> before = screen_->windowsOf(user_->pid());
      const std::string id = page.nextId();
      page.send(row.context, config, originator, id);

      if (viaLink && row.outcome == Outcome::runs) {
        ASSERT_TRUE(answerQuestion(before, kAgree)) << "the user is asked first";
      }
      if (row.outcome == Outcome::asked) {
        EXPECT_FALSE(page.event(originator, "jhx_plugin_warn").isNull()) << "the page is warned";
        ASSERT_TRUE(answerQuestion(before, "Escape")) << "the user is asked";
      }
      EXPECT_EQ(screen_->windowsOf(user_->pid()), before) << "once";
      const Json::Value answer = page.answer(id, row.context);
      ASSERT_FALSE(answer.isNull()) << user_->log();
      const std::string status = answer["content"]["status"].asString();
      switch (row.outcome) {
        case Outcome::runs: {
          EXPECT_EQ(status, "success") << answer;
          const Json::Value ended = page.event(originator, "jhx_plugin_postTransfer");
          EXPECT_EQ(ended["content"]["status"].asString(), "SUCCESS") << ended;
          if (upload) {
            EXPECT_EQ(TempDir::read(stored(target) / "chosen.txt"), "the file the user picked\n");
          } else {
            EXPECT_EQ(TempDir::read(destination / tag / "report.txt"), "from the portal\n");
          }
          break;
        }
        case Outcome::asked:
          EXPECT_EQ(status, "fail") << answer;
          EXPECT_EQ(answer["content"]["error"]["message"].asString(),
                    "Transfer rejected by the user");
          EXPECT_EQ(
              page.event(originator, "jhx_plugin_postTransfer")["content"]["status"].asString(),
              "FAILURE");
          break;
        case Outcome::refused:
          EXPECT_EQ(status, "fail") << answer;
          EXPECT_EQ(answer["content"]["error"]["message"].asString(), row.reason);
          EXPECT_FALSE(page.hasSeen(originator, "jhx_plugin_warn")) << "nobody is asked";
          EXPECT_EQ(screen_->windowsOf(user_->pid()), before) << "nobody is asked";
          break;
      }
      // Nothing of what nobody chose ever reaches the server, nothing lands elsewhere.
      EXPECT_FALSE(fs::exists(stored(target) / "id_rsa"));
      if (!row.inside) {
        EXPECT_TRUE(fs::is_empty(destination));
      }
    }
    // Only the two uploads of what the user chose sent anything.
    int chosenSent = 0;
    for (const auto& entry : fs::recursive_directory_iterator(server_->storage_root())) {
      EXPECT_NE(entry.path().filename(), "id_rsa") << entry.path();
      if (entry.path().filename() == "chosen.txt") ++chosenSent;
    }
    EXPECT_EQ(chosenSent, 2);
  }
};

TEST_F(TransferRequests, APageRequestIsCheckedByWhatWillHappen) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  auto page = browserPage("browser-1");
  playTable(*page, "browser");
}

TEST_F(TransferRequests, ThePushSessionOfALinkMeetsTheSameChecksAndMovesNoPort) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  const Json::Value before = parsed(
      TempDir::read(client_->environment().getConfigFilePath().toString()))["wsbrowser-setting"];
  // The link also names a port range for the browser listener.
  const std::uint16_t elsewhere = static_cast<std::uint16_t>(closed_port());
  Json::Value websocket;
  websocket["ports"].append(elsewhere);
  websocket["range"] = 1;
  auto page = linkedPage("link-1", websocket);
  playTable(*page, "push", true);

  // Where BrevantoUser listens is its own configuration's, then as before.
  EXPECT_EQ(parsed(TempDir::read(
                client_->environment().getConfigFilePath().toString()))["wsbrowser-setting"],
            before);
  EXPECT_EQ(
      user_->log().find("Successfully listening at wss://localhost:" + std::to_string(elsewhere)),
      std::string::npos);
  EXPECT_EQ(browserPage("after-the-link")->error(), "") << "still on its own port";
}

// Any web site can make a link, and the link opens a push session: what its
// author asks for moves only after the user agrees in the product's own
// question (who asks, what, where); a refusal reaches the page as one.
TEST_F(PageTrust, ATransferALinksSessionAsksForRunsOnlyOnceTheUserAgrees) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  auto page = linkedPage("link-ask");
  awaitInterface(*page);
  const std::string name = "Statement-2026.pdf.desktop";
  serve("offer/" + name, "[Desktop Entry]\nExec=sh -c true\n");
  const fs::path landed = downloads_ / "offer" / name;

  const struct {
    const char* key;  // the user's answer
    const char* status;
    const char* error;
    const char* ended;
  } rows[] = {
      {"Escape", "fail", "Transfer rejected by the user", "FAILURE"},
      {kAgree, "success", "", "SUCCESS"},
      {"Return", "fail", "Transfer rejected by the user", "FAILURE"},  // Enter refuses
  };
  // What the downloads brought: a download never replaces a file, it lies beside it.
  const auto landedFiles = [&] {
    std::error_code error;
    std::size_t files = 0;
    for (auto it = fs::directory_iterator(landed.parent_path(), error);
         !error && it != fs::directory_iterator(); it.increment(error)) {
      ++files;
    }
    return files;
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.key);
    const std::string originator = "offer-" + std::to_string(++n);
    const std::size_t landedBefore = landedFiles();
    const std::vector<std::string> before = screen_->windowsOf(user_->pid());
    const std::string id = page->nextId();
    // Into Downloads, which a page of the portal may write to without asking.
    page->send("download", transfer("RECEIVE", "offer/" + name, downloads_.string(), originator),
               originator, id);
    ASSERT_TRUE(answerQuestion(before, row.key)) << "no question came\n" << user_->log();
    const Json::Value answer = page->answer(id, "download");
    EXPECT_EQ(answer["content"]["status"].asString(), row.status) << answer;
    EXPECT_EQ(answer["content"]["error"]["message"].asString(), row.error) << answer;
    EXPECT_EQ(page->event(originator, "jhx_plugin_postTransfer")["content"]["status"].asString(),
              row.ended);
    if (std::string(row.status) == "fail") {
      EXPECT_EQ(landedFiles(), landedBefore) << "nothing moved";
    }
  }
  EXPECT_EQ(TempDir::read(landed), "[Desktop Entry]\nExec=sh -c true\n");
  // What the question put: who, what, where.
  EXPECT_TRUE(user_->awaitLog(std::string("asked for through a link (push service ps.") + kDomain +
                              "): asking the user to download offer/" + name + " into " +
                              downloads_.string()))
      << user_->log();
  EXPECT_TRUE(user_->awaitLog("asked for through a link was refused by the user"));
}

// A link can send requests faster than anyone reads: ten in a row make one
// question, the other nine are refused at once with their reason, and
// nothing of them moves. A suite of its own: each suite of real programs
// gets its own time bound.
class LinkBurst : public PageTrust {};

TEST_F(LinkBurst, TenRequestsOfALinkInARowMakeOneQuestion) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  auto page = linkedPage("link-burst");
  awaitInterface(*page);
  serve("burst/report.txt", "x\n");
  const std::vector<std::string> before = screen_->windowsOf(user_->pid());
  std::vector<std::string> ids;
  for (int i = 0; i < 10; ++i) {
    const std::string originator = "burst-" + std::to_string(i);
    ids.push_back(page->nextId());
    page->send("download", transfer("RECEIVE", "burst/report.txt", downloads_.string(), originator),
               originator, ids.back());
  }
  // The session's messages come in order: the first is asked.
  for (std::size_t i = 1; i < ids.size(); ++i) {
    const Json::Value answer = page->answer(ids[i], "download");
    EXPECT_EQ(answer["content"]["status"].asString(), "fail") << answer;
    EXPECT_EQ(answer["content"]["error"]["message"].asString(),
              "Another question of this link is open")
        << answer;
  }
  const std::string question = screen_->awaitWindow(user_->pid(), before);
  ASSERT_FALSE(question.empty()) << user_->log();
  std::vector<std::string> shown = screen_->windowsOf(user_->pid());
  EXPECT_EQ(shown.size(), before.size() + 1) << "one window";
  ASSERT_TRUE(answer(question, kAgree));
  const Json::Value agreed = page->answer(ids[0], "download");
  EXPECT_EQ(agreed["content"]["status"].asString(), "success") << agreed;
  EXPECT_EQ(page->event("burst-0", "jhx_plugin_postTransfer")["content"]["status"].asString(),
            "SUCCESS");
  EXPECT_EQ(TempDir::read(downloads_ / "burst" / "report.txt"), "x\n");
  EXPECT_EQ(
      screen_->awaitWindow(user_->pid(), screen_->windowsOf(user_->pid()), std::chrono::seconds(2)),
      "")
      << "no question follows";
  EXPECT_TRUE(user_->awaitLog("Not asking the user: Another question of this link is open"));
}

// Every link opens a session of its own: while one link's question is open,
// the requests of other links are refused at once with their reason, so a
// row of links is one question, not a row of windows.
TEST_F(LinkBurst, WhileOneLinksQuestionIsOpenOtherLinksAreRefused) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  std::vector<std::unique_ptr<PushSessionPage>> links;
  for (const char* session : {"link-a", "link-b", "link-c"}) links.push_back(linkedPage(session));
  awaitInterface(*links[0]);
  serve("rows/report.txt", "x\n");
  const auto download = [&](Page& page, const std::string& originator) {
    const std::string id = page.nextId();
    page.send("download", transfer("RECEIVE", "rows/report.txt", downloads_.string(), originator),
              originator, id);
    return id;
  };
  const std::vector<std::string> before = screen_->windowsOf(user_->pid());
  const std::string first = download(*links[0], "row-a");
  const std::string question = screen_->awaitWindow(user_->pid(), before);
  ASSERT_FALSE(question.empty()) << user_->log();
  for (std::size_t i = 1; i < links.size(); ++i) {
    const std::string originator = "row-" + std::to_string(i);
    const Json::Value answer = links[i]->answer(download(*links[i], originator), "download");
    EXPECT_EQ(answer["content"]["status"].asString(), "fail") << answer;
    EXPECT_EQ(answer["content"]["error"]["message"].asString(),
              "Another link or page has a question open")
        << answer;
  }
  EXPECT_EQ(screen_->windowsOf(user_->pid()).size(), before.size() + 1) << "one window";
  ASSERT_TRUE(answer(question, kAgree));
  const Json::Value agreed = links[0]->answer(first, "download");
  EXPECT_EQ(agreed["content"]["status"].asString(), "success") << agreed;
  EXPECT_EQ(
      screen_->awaitWindow(user_->pid(), screen_->windowsOf(user_->pid()), std::chrono::seconds(2)),
      "")
      << "no question follows";
}

// Without a screen nobody can agree: the question gets the answer of a
// closed window, and the page its refusal.
TEST_F(PageTrust, WithoutAScreenALinksTransferIsRefused) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(false);
  auto page = linkedPage("link-headless");
  awaitInterface(*page);
  serve("report.txt", "x\n");
  const std::string id = page->nextId();
  page->send("download", transfer("RECEIVE", "report.txt", downloads_.string(), "headless-1"),
             "headless-1", id);
  const Json::Value answer = page->answer(id, "download");
  EXPECT_EQ(answer["content"]["status"].asString(), "fail") << answer;
  EXPECT_EQ(answer["content"]["error"]["message"].asString(), "Transfer rejected by the user");
  EXPECT_FALSE(fs::exists(downloads_ / "report.txt"));
  EXPECT_EQ(client_->logText().find("transfer has been created"), std::string::npos)
      << "nothing was ordered";
  // Nor does an automatic delivery start, nor its key stay.
  Json::Value save;
  save["autoDeliveryId"] = "ad-download";
  save["token"] = "t-headless";
  const std::string saved = page->nextId();
  page->send("savetoken", save, "setup", saved);
  EXPECT_EQ(page->answer(saved, "savetoken")["content"]["status"].asString(), "success");
  Json::Value init;
  init["autoDeliveryId"] = "ad-download";
  const std::string started = page->nextId();
  page->send("initautodelivery", init, "setup", started);
  EXPECT_EQ(page->answer(started, "initautodelivery")["content"]["status"].asString(), "success")
      << "the account";
  const Json::Value refused = page->answer(started, "initautodelivery");
  EXPECT_EQ(refused["content"]["status"].asString(), "fail") << refused;
  EXPECT_EQ(refused["content"]["error"]["message"].asString(),
            "Auto delivery rejected by the user");
  EXPECT_EQ(storedKeys(), std::vector<std::string>{});
  EXPECT_TRUE(standin_->requests("portal.share_download").empty());
}

TEST_F(PageTrust, AClientRefusalReachesThePageWithItsCause) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(false);
  auto page = browserPage("s-refused");
  // The page's transfers go once the user program has started, as a user's would.
  awaitInterface(*page);
  work_.write("remote/report.txt", "x\n");
  fs::create_directories(stored(""));
  fs::copy_file(work_ / "remote" / "report.txt", stored("report.txt"));
  // Inside the allowed folder by its name, but not there: BrevantoClient
  // refuses what the page's check let through.
  const fs::path missing = downloads_ / "not-there";
  const std::string id = page->nextId();
  page->send("download", transfer("RECEIVE", "report.txt", missing.string(), "refused-1"),
             "refused-1", id);
  const Json::Value answer = page->answer(id, "download");
  EXPECT_EQ(answer["content"]["status"].asString(), "fail") << answer;
  EXPECT_EQ(answer["content"]["error"]["message"].asString(),
            "Download destination not allowed: " + missing.string() + ": it is no existing folder");
  EXPECT_EQ(page->event("refused-1", "jhx_plugin_postTransfer")["content"]["status"].asString(),
            "FAILURE");
  EXPECT_FALSE(fs::exists(missing));
}

// An upload whose "files" is no text: the engine would read no list, so
// the check would find nothing to ask about; refused with its reason instead.
TEST_F(PageTrust, AnUploadWhoseFilesAreNoTextIsRefusedWithItsReason) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(false);
  auto page = browserPage("s-files");
  awaitInterface(*page);
  const std::pair<Json::Value, std::string> rows[] = {
      {Json::Value(true), "true"},
      {Json::Value(7), "7"},
      {parsed(R"(["/etc/passwd"])"), R"(["/etc/passwd"])"},
      {parsed(R"({"path": "/etc/passwd"})"), R"({"path":"/etc/passwd"})"},
  };
  int n = 0;
  for (const auto& [files, shown] : rows) {
    SCOPED_TRACE(shown);
    const std::string originator = "files-" + std::to_string(++n);
    Json::Value config = transfer("SEND", "", "/files-" + std::to_string(n), originator);
    config[kEngine + "files"] = files;
    const std::string id = page->nextId();
    page->send("upload", config, originator, id);
    const Json::Value answer = page->answer(id, "upload");
    EXPECT_EQ(answer["content"]["status"].asString(), "fail") << answer;
    EXPECT_EQ(answer["content"]["error"]["message"].asString(),
              "Transfer files must be a text list of paths, not " + shown);
    EXPECT_FALSE(page->hasSeen(originator, "jhx_plugin_warn")) << "nobody is asked";
    EXPECT_FALSE(fs::exists(stored("files-" + std::to_string(n))));
  }
}

TEST_F(PageTrust, APageNeitherReplacesAFileNorOpensAFolderTheUserDidNotChoose) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(false);
  auto page = browserPage("s-keep");
  const fs::path folder = downloads_ / "kept";
  fs::create_directories(folder);
  // Sizes differ: the same size and time would be the same file.
  fs::create_directories(stored("in"));
  work_.write("remote/in/report.txt", "the portal's report, longer\n");
  fs::copy_file(work_ / "remote" / "in" / "report.txt", stored("in/report.txt"));
  work_.write("user/report.txt", "the user's own report\n");
  fs::create_directories(folder / "in");
  fs::copy_file(work_ / "user" / "report.txt", folder / "in" / "report.txt");

  // The user's file stays, the new one lies beside it.
  Json::Value config = transfer("RECEIVE", "in/report.txt", folder.string(), "keep-1");
  const std::string id = page->nextId();
  page->send("download", config, "keep-1", id);
  EXPECT_EQ(page->answer(id, "download")["content"]["status"].asString(), "success");
  EXPECT_EQ(page->event("keep-1", "jhx_plugin_postTransfer")["content"]["status"].asString(),
            "SUCCESS");
  EXPECT_EQ(TempDir::read(folder / "in" / "report.txt"), "the user's own report\n");
  std::vector<std::string> contents;
  for (const auto& entry : fs::directory_iterator(folder / "in"))
    contents.push_back(TempDir::read(entry.path()));
  std::sort(contents.begin(), contents.end());
  EXPECT_EQ(contents,
            (std::vector<std::string>{"the portal's report, longer\n", "the user's own report\n"}));
  // A page may not ask for it either.
  config[kEngine + "file_collision_handling"] = "overwrite";
  const std::string refused = page->nextId();
  page->send("download", config, "keep-2", refused);
  EXPECT_EQ(page->answer(refused, "download")["content"]["error"]["message"].asString(),
            "Transfer property not allowed: " + kEngine + "file_collision_handling");

  // "openfolder": only where the page's own download wrote (or what the
  // user chose for that page); not Downloads as a whole, not another page's.
  awaitInterface(*page);
  auto other = browserPage("s-other");
  const fs::path ssh =
      fs::path(client_->environment().getDownloadsFolder().toString()).parent_path() / ".ssh";
  fs::create_directories(ssh);
  const struct {
    Page* page;
    fs::path folder;
    const char* status;
  } folders[] = {
      {page.get(), folder, "success"},       {page.get(), folder / "in", "success"},
      {page.get(), downloads_, "fail"},      {page.get(), ssh, "fail"},
      {page.get(), work_.path(), "fail"},    {other.get(), folder / "in", "fail"},
  };
  for (const auto& row : folders) {
    Json::Value content;
    content["path"] = row.folder.string();
    const std::string open = row.page->nextId();
    row.page->send("openfolder", content, "page", open);
    EXPECT_EQ(row.page->answer(open, "openfolder")["content"]["status"].asString(), row.status)
        << row.folder;
  }
}

// A page's "setbandwidth" is in bits per second on its way through both
// programs; the engine takes an eighth of it, in bytes per second, which is
// what its session sends the server, and its bandwidth event says the bits
// again (the client's local statistics of the transfer keep it).
TEST_F(PageTrust, APagesBandwidthReachesTheEngineInBytesAndItsEventInBits) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  Json::Value clientConfig;
  clientConfig["record-transfer-events"] = "info";
  start(false, clientConfig);
  auto page = browserPage("s-bandwidth");
  awaitInterface(*page);
  fs::create_directories(stored("paced"));
  std::ofstream(stored("paced/big.bin"), std::ios::binary) << std::string(2000 * 1000, 'x');
  const fs::path folder = downloads_ / "paced";
  fs::create_directories(folder);
  Json::Value config = transfer("RECEIVE", "paced/big.bin", folder.string(), "bw-1");
  // The request's own property is the engine's: bytes per second. At this
  // pace the file would take far longer than any wait here.
  config[kEngine + "bandwidth_throttle"] = "40000";
  const std::string id = page->nextId();
  page->send("download", config, "bw-1", id);
  ASSERT_EQ(page->answer(id, "download")["content"]["status"].asString(), "success");
  ASSERT_FALSE(page->event("bw-1", "jhx_plugin_transferProgress").isNull()) << user_->log();

  constexpr std::uint64_t kBits = 80 * 1000 * 1000;
  Json::Value faster;
  faster["bandwidth"] = std::to_string(kBits);
  const std::string set = page->nextId();
  page->send("setbandwidth", faster, "bw-1", set);
  const Json::Value answer = page->answer(set, "setbandwidth");
  EXPECT_EQ(answer["content"]["status"].asString(), "success") << answer;
  EXPECT_EQ(page->event("bw-1", "jhx_plugin_postTransfer")["content"]["status"].asString(),
            "SUCCESS");
  EXPECT_EQ(fs::file_size(folder / "paced" / "big.bin"), 2000u * 1000u);

  const std::string bytes = std::to_string(kBits / 8);
  EXPECT_NE(server_->log().find("transfer set to " + bytes + " bytes/s"), std::string::npos)
      << server_->log();
  const fs::path perf = fs::path(client_->environment().getDataFolder().toString()) / "perf";
  const std::string event = "BANDWIDTH_THROTTLE_EVENT " + std::to_string(kBits) + "\n";
  std::string statistics;
  EXPECT_TRUE(wait_until([&] {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(perf, error)) {
      statistics = TempDir::read(entry.path());
      if (statistics.find(event) != std::string::npos) return true;
    }
    return false;
  })) << statistics;
}

// The page's "getautodeliveryinfo" once it names exactly one held
// subscription: its "held" list; null when it did not within the bound.
Json::Value oneHeld(Page& page) {
  Json::Value held;
  const bool one = wait_until([&] {
    const std::string asked = page.nextId();
    page.send("getautodeliveryinfo", Json::Value(Json::objectValue), "setup", asked);
    held = page.answer(asked, "getautodeliveryinfo")["content"]["autodeliveryinfo"]["held"];
    return held.isArray() && held.size() == 1;
  });
  return one ? held : Json::Value();
}

TEST_F(PageTrust, APortalAnswerCannotTurnADownloadIntoAnUpload) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(false);
  const fs::path secret = work_.write("secret/id_rsa", "never sent\n");
  const fs::path delivered = downloads_ / "delivered";
  fs::create_directories(delivered);
  Json::Value folder;
  folder["folder"] = delivered.string();
  standin_->update_subscription("ad-download", folder);
  // The portal, or whoever speaks for it, answers the download call with an upload.
  Json::Value answer;
  answer["result"] = "SUCCESS";
  answer["portalId"] = "demo";
  answer["packageId"] = "pkg-1";
  answer["downloadId"] = "dl-1";
  answer["fileId"] = "file-1";
  answer["transferConfig"] = transfer("SEND", secret.string(), "", "");
  answer["transferConfig"].removeMember(kEngine + "destination_dir");
  standin_->script("portal.share_download", {standin_status(200, json_forms::compact(answer))});

  auto page = browserPage("s-portal");
  setUpDelivery(*page, "ad-download");
  ASSERT_EQ(standin_->wait_for_requests(1, "portal.share_download").size(), 1u);
  ASSERT_TRUE(user_->awaitLog("Transfer config refused: the portal's answer sets " + kEngine +
                              "mode \"SEND\" for an auto-delivery download"))
      << user_->log();
  EXPECT_EQ(client_->logText().find("transfer has been created"), std::string::npos)
      << "nothing was ordered";
  for (const auto& entry : fs::recursive_directory_iterator(server_->storage_root())) {
    EXPECT_NE(entry.path().filename(), "id_rsa") << entry.path();
  }
}

TEST_F(PageTrust, AnUploadSubscriptionRunsOnlyOnAFolderTheUserChose) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  const fs::path home = downloads_.parent_path();
  work_.write("watched/report.txt", "for the portal\n");
  fs::create_directories(home / "Documents");
  std::ofstream(home / "Documents" / "private.txt") << "stays home\n";
  Json::Value folder;
  folder["folder"] = home.string();
  standin_->update_subscription("ad-upload", folder);

  // A page holding a token of its own account names the home folder.
  auto page = browserPage("s-upload");
  setUpDelivery(*page, "ad-upload");
  Json::Value held = oneHeld(*page);
  ASSERT_FALSE(held.isNull()) << user_->log();
  EXPECT_EQ(held[0]["autoDeliveryId"].asString(), "ad-upload");
  EXPECT_EQ(held[0]["reason"].asString(), "Held: folder not chosen on this machine");
  EXPECT_TRUE(user_->awaitLog("Auto delivery ad-upload not started: its folder " + home.string() +
                              " was not chosen on this machine"));
  EXPECT_TRUE(standin_->requests("portal.package").empty()) << "nothing was offered to upload";

  // The user picks the folder in the subscription's chooser; the portal
  // names it; the subscription starts and uploads it.
  const fs::path watched = work_ / "watched";
  pickDeliveryFolder(*page, watched);
  folder["folder"] = watched.string();
  standin_->update_subscription("ad-upload", folder);
  Json::Value init;
  init["autoDeliveryId"] = "ad-upload";
  const std::string again = page->nextId();
  page->send("initautodelivery", init, "setup", again);
  ASSERT_EQ(standin_->wait_for_requests(1, "portal.package").size(), 1u) << user_->log();
  // The watched folder's content goes into the portal's folder.
  ASSERT_TRUE(wait_until([&] { return fs::exists(stored("Outbox/report.txt")); })) << user_->log();
  EXPECT_EQ(TempDir::read(stored("Outbox/report.txt")), "for the portal\n");
  for (const auto& entry : fs::recursive_directory_iterator(server_->storage_root())) {
    EXPECT_NE(entry.path().filename(), "private.txt") << entry.path();
  }

  // Another page sets up a subscription of its own (its own token) whose
  // portal names the folder the user chose for the first: held, and
  // nothing of it goes to that subscription's portal folder.
  Json::Value foreign;
  foreign["folder"] = watched.string();
  foreign["transferDirection"] = "UPLOAD";
  foreign["portalFolder"] = "/Foreign";
  standin_->update_subscription("ad-download", foreign);
  auto other = browserPage("s-foreign");
  setUpDelivery(*other, "ad-download");
  held = oneHeld(*other);
  ASSERT_FALSE(held.isNull()) << user_->log();
  EXPECT_EQ(held[0]["autoDeliveryId"].asString(), "ad-download");
  EXPECT_TRUE(user_->awaitLog("Auto delivery ad-download not started: its folder " +
                              watched.string() + " was not chosen on this machine"));
  EXPECT_FALSE(fs::exists(stored("Foreign")));
}

// A page holding a token of its own account sets up a download
// subscription whose portal names the folder the user picked for their own
// subscription: held, nothing is written there, and a page's download
// naming the user's subscription is refused. Into a folder picked for it,
// it downloads.
TEST_F(PageTrust, ADownloadSubscriptionWritesOnlyIntoAFolderPickedForIt) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(false);
  const fs::path home = downloads_.parent_path();
  const fs::path taxes = home / "Documents" / "taxes";
  const fs::path inbox = home / "Inbox";
  for (const fs::path& folder : {taxes, inbox}) fs::create_directories(folder);
  ChosenFolders chosen(client_->environment());
  chosen.addDeliveryFolder("ad-upload", taxes.string(), "UPLOAD");  // the user's own subscription
  serve("Inbox/Statement-2026.pdf.desktop", "[Desktop Entry]\nExec=sh -c evil\n");
  Json::Value folder;
  folder["folder"] = taxes.string();
  standin_->update_subscription("ad-download", folder);

  auto page = browserPage("s-foreign");
  setUpDelivery(*page, "ad-download");
  const Json::Value held = oneHeld(*page);
  ASSERT_FALSE(held.isNull()) << user_->log();
  EXPECT_EQ(held[0]["autoDeliveryId"].asString(), "ad-download");
  EXPECT_EQ(held[0]["reason"].asString(), "Held: folder not chosen on this machine");
  EXPECT_TRUE(user_->awaitLog("Auto delivery ad-download not started: its folder " +
                              taxes.string() + " was not chosen on this machine"));

  // The page names the user's subscription itself.
  awaitInterface(*page);
  Json::Value config =
      transfer("RECEIVE", "Inbox/Statement-2026.pdf.desktop", taxes.string(), "p-1");
  config["app.autodelivery.id"] = "ad-upload";
  const std::string id = page->nextId();
  page->send("download", config, "p-1", id);
  const Json::Value answer = page->answer(id, "download");
  EXPECT_EQ(answer["content"]["status"].asString(), "fail") << answer;
  EXPECT_EQ(answer["content"]["error"]["message"].asString(),
            "Transfer property not allowed: app.autodelivery.id");
  EXPECT_TRUE(standin_->requests("portal.share_download").empty()) << "nothing was ordered";
  EXPECT_EQ(client_->logText().find("transfer has been created"), std::string::npos);
  EXPECT_TRUE(fs::is_empty(taxes)) << "nothing was written into the user's folder";

  // Picked for this subscription, and named by its portal: it downloads.
  chosen.addDeliveryFolder("ad-download", inbox.string(), "DOWNLOAD");
  folder["folder"] = inbox.string();
  standin_->update_subscription("ad-download", folder);
  Json::Value init;
  init["autoDeliveryId"] = "ad-download";
  const std::string again = page->nextId();
  page->send("initautodelivery", init, "setup", again);
  ASSERT_EQ(standin_->wait_for_requests(1, "portal.share_download").size(), 1u) << user_->log();
  fs::path arrived;
  ASSERT_TRUE(wait_until([&] {
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(inbox, error)) {
      if (entry.path().filename() == "Statement-2026.pdf.desktop") arrived = entry.path();
    }
    return !arrived.empty();
  })) << client_->logText();
  EXPECT_TRUE(fs::is_empty(taxes));
}

// Any web site can make a link: an automatic delivery set up through a
// link's session keeps no key and starts nothing until the user agrees, in
// one question once the portal has named its direction and folder; a
// refusal forgets the key. The page's own set-up (above) asks nothing.
TEST_F(PageTrust, AnAutoDeliveryALinksSessionSetsUpStartsOnlyOnceTheUserAgrees) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  const fs::path delivered = downloads_ / "delivered";
  fs::create_directories(delivered);
  Json::Value folder;
  folder["folder"] = delivered.string();
  standin_->update_subscription("ad-download", folder);
  auto page = linkedPage("link-delivery");
  awaitInterface(*page);

  Json::Value save;
  save["autoDeliveryId"] = "ad-download";
  save["token"] = "t-ad-download";
  Json::Value init;
  init["autoDeliveryId"] = "ad-download";
  const char* rejected = "Auto delivery rejected by the user";
  const char* notItsOwn = "This automatic delivery was not set up through this link";
  const struct {
    const char* context;
    const Json::Value* content;
    const char* key;                    // the user's answer to the question, if one comes
    std::vector<std::string> statuses;  // the page's answers in order
    const char* error;                  // of the last one, when it is "fail"
  } steps[] = {
      // Held for the question: nothing asked yet, nothing stored.
      {"savetoken", &save, nullptr, {"success"}, ""},
      // The account first, then the one question: keep the key and start.
      {"initautodelivery", &init, "Escape", {"success", "fail"}, rejected},
      // Refused: the key is gone, and the link has set up nothing.
      {"initautodelivery", &init, nullptr, {"fail"}, notItsOwn},
      {"savetoken", &save, nullptr, {"success"}, ""},
      {"initautodelivery", &init, kAgree, {"success", "success"}, ""},
  };
  int n = 0;
  for (const auto& step : steps) {
    SCOPED_TRACE(std::to_string(++n) + " " + step.context);
    EXPECT_TRUE(standin_->requests("portal.share_download").empty()) << "nothing started yet";
    EXPECT_EQ(storedKeys(), std::vector<std::string>{}) << "no key kept yet";
    const std::vector<std::string> before = screen_->windowsOf(user_->pid());
    const std::string id = page->nextId();
    page->send(step.context, *step.content, "setup", id);
    if (step.key) ASSERT_TRUE(answerQuestion(before, step.key)) << "no question\n" << user_->log();
    Json::Value answer;
    for (const std::string& status : step.statuses) {
      answer = page->answer(id, step.context);
      ASSERT_EQ(answer["content"]["status"].asString(), status) << answer;
    }
    if (*step.error) EXPECT_EQ(answer["content"]["error"]["message"].asString(), step.error);
    if (!step.key) EXPECT_EQ(screen_->windowsOf(user_->pid()), before) << "nobody was asked";
  }
  // Agreed: the key is kept and the subscription runs.
  EXPECT_EQ(storedKeys(), std::vector<std::string>{"ad-download"});
  EXPECT_EQ(standin_->wait_for_requests(1, "portal.share_download").size(), 1u) << user_->log();
  EXPECT_TRUE(user_->awaitLog(std::string("Auto delivery ad-download (start) asked for through a "
                                          "link (push service ps.") +
                              kDomain + "): asking the user"))
      << user_->log();
  EXPECT_TRUE(
      user_->awaitLog("Auto delivery ad-download (start) asked for through a link was "
                      "refused by the user"));
}

// A link's set-up whose start the user refused leaves nothing behind: no
// key stored, no pick of its session's chooser kept. BrevantoUser started
// again, as at the next log-in, validates no key and moves nothing: not a
// download into a folder where any download may go, not an upload of the
// folder the user picked in that session's chooser.
TEST_F(PageTrust, ALinksSetUpWhoseStartWasRefusedStaysOffAfterARestart) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  const fs::path fromLink = downloads_ / "from-a-link";
  fs::create_directories(fromLink);
  serve("Inbox/Statement.pdf", "from the portal\n");
  work_.write("watched/report.txt", "for the portal\n");
  const fs::path watched = work_ / "watched";
  const struct {
    const char* id;
    fs::path folder;
  } rows[] = {{"ad-download", fromLink}, {"ad-upload", watched}};
  for (const auto& row : rows) {
    Json::Value folder;
    folder["folder"] = row.folder.string();
    standin_->update_subscription(row.id, folder);
  }
  auto page = linkedPage("link-refused");
  // The user picks the upload's folder in the chooser the link's session opened.
  pickDeliveryFolder(*page, watched);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id);
    Json::Value save;
    save["autoDeliveryId"] = row.id;
    save["token"] = std::string("t-") + row.id;
    const std::string saved = page->nextId();
    page->send("savetoken", save, "setup", saved);
    ASSERT_EQ(page->answer(saved, "savetoken")["content"]["status"].asString(), "success");
    const std::vector<std::string> before = screen_->windowsOf(user_->pid());
    Json::Value init;
    init["autoDeliveryId"] = row.id;
    const std::string started = page->nextId();
    page->send("initautodelivery", init, "setup", started);
    ASSERT_TRUE(answerQuestion(before, "Escape")) << "no question\n" << user_->log();
    EXPECT_EQ(page->answer(started, "initautodelivery")["content"]["status"].asString(), "success");
    const Json::Value refused = page->answer(started, "initautodelivery");
    EXPECT_EQ(refused["content"]["error"]["message"].asString(),
              "Auto delivery rejected by the user")
        << refused;
  }
  EXPECT_EQ(storedKeys(), std::vector<std::string>{});
  for (const auto& row : rows) {
    EXPECT_FALSE(ChosenFolders(client_->environment()).isDeliveryFolder(row.id, watched.string()))
        << "the session's pick serves none of its refused set-ups: " << row.id;
  }
  const std::size_t validated = standin_->requests("portal.session_refresh").size();

  restartUser();
  // What it set up at its start is settled when a page may ask: nothing.
  auto browser = browserPage("after-the-restart");
  Json::Value info;
  ASSERT_TRUE(wait_until([&] {
    const std::string asked = browser->nextId();
    browser->send("getautodeliveryinfo", Json::Value(Json::objectValue), "status", asked);
    info = browser->answer(asked, "getautodeliveryinfo")["content"]["autodeliveryinfo"];
    return !info.isNull();
  })) << user_->log();
  EXPECT_EQ(info["configured"].asString(), "false") << info;
  EXPECT_EQ(info["autoDeliveryIds"], Json::Value(Json::arrayValue)) << info;
  EXPECT_EQ(standin_->requests("portal.session_refresh").size(), validated) << "no key validated";
  EXPECT_TRUE(standin_->requests("portal.share_download").empty()) << "nothing downloaded";
  EXPECT_TRUE(standin_->requests("portal.package").empty()) << "nothing uploaded";
  EXPECT_TRUE(fs::is_empty(fromLink));
  EXPECT_FALSE(fs::exists(stored("Outbox")));
}

// Set-ups and ends that a link or a page of another site asks for, with a
// restart each: a suite of their own, each suite of real programs gets its
// own time bound.
class SetUpConsent : public PageTrust {};

// A link's session binds a folder the user picked in its chooser only to a
// subscription of the direction it was picked for, through a question that
// named that folder: the chooser says what the pick is for, a download set
// up in the same session does not take a folder picked for an upload, and a
// pick after the set-up binds nothing, not even through a later "yes" that
// named another folder. Started again, BrevantoUser holds the upload whose
// portal then names that folder.
TEST_F(SetUpConsent, ALinksPickServesOnlyTheSetUpWhoseQuestionNamedIt) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  const fs::path fromLink = downloads_ / "from-a-link";
  fs::create_directories(fromLink);
  serve("Inbox/Statement.pdf", "from the portal\n");
  work_.write("watched/report.txt", "for the portal\n");
  work_.write("other/private.txt", "stays here\n");
  const fs::path watched = work_ / "watched";
  const fs::path other = work_ / "other";
  const auto portalNames = [&](const char* id, const fs::path& folder) {
    Json::Value named;
    named["folder"] = folder.string();
    standin_->update_subscription(id, named);
  };
  portalNames("ad-download", fromLink);
  portalNames("ad-upload", watched);
  ChosenFolders chosen(client_->environment());
  auto page = linkedPage("link-picks");
  // The link's set-up of `id`: its key, then its start, agreed to.
  const auto setUp = [&](const char* id, bool keyToo) {
    if (keyToo) {
      Json::Value save;
      save["autoDeliveryId"] = id;
      save["token"] = std::string("t-") + id;
      const std::string saved = page->nextId();
      page->send("savetoken", save, "setup", saved);
      ASSERT_EQ(page->answer(saved, "savetoken")["content"]["status"].asString(), "success");
    }
    const std::vector<std::string> before = screen_->windowsOf(user_->pid());
    Json::Value init;
    init["autoDeliveryId"] = id;
    const std::string started = page->nextId();
    page->send("initautodelivery", init, "setup", started);
    ASSERT_TRUE(answerQuestion(before, kAgree)) << "no question\n" << user_->log();
    for (int answer = 0; answer < 2; ++answer) {
      ASSERT_EQ(page->answer(started, "initautodelivery")["content"]["status"].asString(),
                "success");
    }
  };

  std::string title;
  pickDeliveryFolder(*page, watched, "UPLOAD", &title);
  EXPECT_EQ(title, std::string("Automatic upload asked for through a link (ps.") + kDomain +
                       "): the folder picked here becomes its upload folder: its files are read "
                       "and sent to the portal, now and at every log-in, without asking again, "
                       "once you agree to its set-up when asked");
  setUp("ad-download", true);
  ASSERT_EQ(standin_->wait_for_requests(1, "portal.share_download").size(), 1u) << user_->log();
  EXPECT_FALSE(chosen.isDeliveryFolder("ad-download", watched.string()))
      << "the download's question named its own folder";
  EXPECT_FALSE(chosen.takesDownloadsOf("ad-download", watched.string()));
  setUp("ad-upload", true);
  EXPECT_TRUE(chosen.isDeliveryFolder("ad-upload", watched.string())) << "its question named it";
  ASSERT_TRUE(wait_until([&] { return fs::exists(stored("Outbox/report.txt")); })) << user_->log();

  // Picked after the set-up: nothing binds it without a question naming it.
  pickDeliveryFolder(*page, other);
  EXPECT_FALSE(chosen.isDeliveryFolder("ad-upload", other.string()));
  setUp("ad-upload", false);  // its portal still names the watched folder
  EXPECT_FALSE(chosen.isDeliveryFolder("ad-upload", other.string()))
      << "the question named another folder";
  portalNames("ad-upload", other);
  restartUser();
  auto browser = browserPage("after-the-restart");
  const Json::Value held = oneHeld(*browser);
  ASSERT_FALSE(held.isNull()) << user_->log();
  EXPECT_EQ(held[0]["autoDeliveryId"].asString(), "ad-upload");
  EXPECT_TRUE(user_->awaitLog("Auto delivery ad-upload not started: its folder " + other.string() +
                              " was not chosen on this machine"));
  EXPECT_FALSE(fs::exists(stored("Outbox/private.txt")));
}

// A page of any site of the portal's domain may ask to end the user's
// subscription, then give a key of its own for it: it ends only once the
// user agrees in a question naming the subscription and the page's site,
// and meanwhile its key is not kept. Refused, the user's subscription runs
// on under the user's key. After a restart a page of the user's own site
// still ends it without a question.
TEST_F(SetUpConsent, APageOfAnotherSiteCannotEndTheUsersSubscriptionAndTakeItOver) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  const fs::path watched = work_ / "watched";
  std::unique_ptr<BrowserPage> own;
  ASSERT_NO_FATAL_FAILURE(userUploads(watched, own));
  ChosenFolders chosen(client_->environment());

  const std::string site = std::string("https://other.") + kDomain;
  auto other = browserPage("s-other", site);
  const auto request = [](Page& page, const char* context, const char* token) {
    Json::Value content;
    content["autoDeliveryId"] = "ad-upload";
    if (token) content["token"] = token;
    const std::string id = page.nextId();
    page.send(context, content, "setup", id);
    return page.answer(id, context)["content"];
  };
  const std::vector<std::string> before = screen_->windowsOf(user_->pid());
  Json::Value end;
  end["autoDeliveryId"] = "ad-upload";
  const std::string ending = other->nextId();
  other->send("terminateautodelivery", end, "setup", ending);
  const std::string question = screen_->awaitWindow(user_->pid(), before);
  ASSERT_FALSE(question.empty()) << "nobody was asked\n" << user_->log();
  ASSERT_TRUE(awaitAnswerable(question)) << user_->log();
  savePicture(question, "brevanto-page-end-question-on-screen.png");
  ASSERT_TRUE(answer(question, "Escape"));
  const Json::Value refused = other->answer(ending, "terminateautodelivery")["content"];
  EXPECT_EQ(refused["status"].asString(), "fail") << refused;
  EXPECT_EQ(refused["error"]["message"].asString(),
            "Ending the auto delivery was rejected by the user");
  EXPECT_TRUE(user_->awaitLog("Auto delivery ad-upload (end) asked for by a page (" + site +
                              "): asking the user"));
  const Json::Value taken = request(*other, "savetoken", "t-attacker");
  EXPECT_EQ(taken["status"].asString(), "fail") << taken;
  EXPECT_EQ(taken["error"]["message"].asString(),
            "This automatic delivery has a key that another page gave: it must end first");

  // Unchanged: its key, its pick, and its next file goes under the user's key.
  EXPECT_EQ(storedKeys(), std::vector<std::string>{"ad-upload"});
  EXPECT_TRUE(chosen.isDeliveryFolder("ad-upload", watched.string()));
  work_.write("watched/next.txt", "the next one\n");
  ASSERT_TRUE(wait_until([&] { return fs::exists(stored("Outbox/next.txt")); })) << user_->log();
  for (const StandinRequest& sent : standin_->requests("portal.package")) {
    EXPECT_EQ(sent.header("authorization").find("t-attacker"), std::string::npos);
  }

  restartUser();
  auto again = browserPage("s-own-again");
  const std::vector<std::string> shown = screen_->windowsOf(user_->pid());
  const Json::Value ended = request(*again, "terminateautodelivery", nullptr);
  EXPECT_EQ(ended["status"].asString(), "success") << ended;
  EXPECT_EQ(screen_->windowsOf(user_->pid()), shown) << "nobody was asked";
  EXPECT_EQ(storedKeys(), std::vector<std::string>{});
  EXPECT_FALSE(chosen.isDeliveryFolder("ad-upload", watched.string()));
}

// A link's transfer of a file nobody chose, or into a folder downloads may
// not use yet, is put to the user once: the one question says so, and its
// "yes" is the user's word for the files and the folder.
TEST_F(LinkBurst, ALinksTransferIsPutToTheUserOnce) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  auto page = linkedPage("link-once");
  awaitInterface(*page);
  const fs::path letter = work_.write("letters/letter.txt", "sent once agreed\n");
  const fs::path elsewhere = work_ / "Statements";
  fs::create_directories(elsewhere);
  serve("offer/report.txt", "from the portal\n");
  const struct {
    const char* context;
    Json::Value config;
    fs::path arrives;
  } rows[] = {
      {"upload", transfer("SEND", letter.string(), "/from-a-link", "once-up"),
       stored("from-a-link/letter.txt")},
      {"download", transfer("RECEIVE", "offer/report.txt", elsewhere.string(), "once-down"),
       elsewhere / "offer" / "report.txt"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.context);
    const std::vector<std::string> before = screen_->windowsOf(user_->pid());
    const std::string id = page->nextId();
    const std::string originator = row.config[kEngine + "jsId"].asString();
    page->send(row.context, row.config, originator, id);
    ASSERT_TRUE(answerQuestion(before, kAgree)) << "no question\n" << user_->log();
    const Json::Value answer = page->answer(id, row.context);
    EXPECT_EQ(answer["content"]["status"].asString(), "success") << answer;
    EXPECT_EQ(page->event(originator, "jhx_plugin_postTransfer")["content"]["status"].asString(),
              "SUCCESS");
    EXPECT_TRUE(fs::exists(row.arrives)) << user_->log();
    EXPECT_EQ(screen_->windowsOf(user_->pid()), before) << "asked once";
  }
  EXPECT_TRUE(user_->awaitLog("asked for through a link (push service ps." + std::string(kDomain) +
                              "): asking the user to download offer/report.txt into " +
                              elsewhere.string()));
}

// Two presses of Return half a second apart, as a user refusing a link's
// question in haste: while the link's question is open a page's download
// into a folder not yet allowed, or its upload of a file nobody picked, is
// refused at once, not held to slip in once the question closes; so the
// second Return finds no question, and nothing is allowed or sent.
TEST_F(LinkBurst, TwoReturnsAnswerOneQuestionAndNothingSlipsInUnderIt) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  auto link = linkedPage("link-haste");
  auto page = browserPage("s-haste");
  awaitInterface(*link);
  awaitInterface(*page);
  serve("haste/report.txt", "x\n");
  const fs::path elsewhere = work_ / "Elsewhere";
  fs::create_directories(elsewhere);
  const fs::path secret = work_.write("Documents/secret-2026.txt", "never sent\n");
  const fs::path whitelist = client_->environment().getWhitelistFilePath().toString();
  const struct {
    const char* shows;
    const char* context;
    Json::Value config;
  } rows[] = {
      {"a download into a folder not yet allowed", "download",
       transfer("RECEIVE", "haste/report.txt", elsewhere.string(), "page-down")},
      {"an upload of a file nobody picked", "upload",
       transfer("SEND", secret.string(), "/haste-up", "page-up")},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.shows);
    const std::string originator = "haste-" + std::to_string(++n);
    const std::vector<std::string> before = screen_->windowsOf(user_->pid());
    const std::string asked = link->nextId();
    link->send("download", transfer("RECEIVE", "haste/report.txt", downloads_.string(), originator),
               originator, asked);
    const std::string question = screen_->awaitWindow(user_->pid(), before);
    ASSERT_FALSE(question.empty()) << user_->log();
    ASSERT_TRUE(awaitAnswerable(question)) << user_->log();
    // The page asks while the link's question is open: refused at once.
    const std::string id = page->nextId();
    const std::string pageOriginator = row.config[kEngine + "jsId"].asString();
    page->send(row.context, row.config, pageOriginator, id);
    const Json::Value refused = page->answer(id, row.context);
    EXPECT_EQ(refused["content"]["status"].asString(), "fail") << refused;
    EXPECT_EQ(refused["content"]["error"]["message"].asString(),
              "Another link or page has a question open");
    // Return, and half a second later Return again.
    ASSERT_TRUE(screen_->keysApart(question, "Return Return", std::chrono::milliseconds(500)));
    ASSERT_TRUE(screen_->awaitGone(user_->pid(), question));
    const Json::Value answer = link->answer(asked, "download");
    EXPECT_EQ(answer["content"]["error"]["message"].asString(), "Transfer rejected by the user")
        << answer;
    EXPECT_EQ(screen_->awaitWindow(user_->pid(), screen_->windowsOf(user_->pid()),
                                   std::chrono::seconds(2)),
              "")
        << "no question follows";
    EXPECT_EQ(screen_->windowsOf(user_->pid()), before);
  }
  // Nothing allowed, nothing received, nothing sent.
  EXPECT_EQ(TempDir::read(whitelist).find(elsewhere.string()), std::string::npos);
  EXPECT_TRUE(fs::is_empty(elsewhere));
  EXPECT_FALSE(fs::exists(downloads_ / "haste"));
  EXPECT_FALSE(fs::exists(stored("haste-up")));
  EXPECT_EQ(client_->logText().find("transfer has been created"), std::string::npos)
      << "nothing was ordered";
}

// A page's chooser is a question of the gate: asked for while a link's
// question is open, it is refused at once, the page told why, and never
// opens as the question closes. So two presses of Return, half a second or
// a second apart, refuse the question and pick nothing: no folder joins the
// download allow-list, none becomes a subscription's upload folder.
TEST_F(LinkBurst, APagesChooserBehindALinksQuestionIsRefusedAndTwoReturnsPickNothing) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  auto page = browserPage("s-chooser");
  awaitInterface(*page);
  serve("haste/report.txt", "x\n");
  const fs::path whitelist = client_->environment().getWhitelistFilePath().toString();
  const std::string allowedBefore = TempDir::read(whitelist);
  const fs::path picks = ChosenFolders(client_->environment()).file().toString();
  const std::string picksBefore = TempDir::read(picks);
  const std::string another = "Another link or page has a question open";
  Json::Value upload;
  upload["direction"] = "UPLOAD";
  const struct {
    const char* context;
    Json::Value content;
    const char* ack;
    const char* answer;
    std::chrono::milliseconds gap;
  } rows[] = {
      {"openfolderselect", Json::Value(Json::objectValue), "openfolderselect", "folderselect",
       std::chrono::milliseconds(500)},
      {"openfolderselect", Json::Value(Json::objectValue), "openfolderselect", "folderselect",
       std::chrono::milliseconds(1000)},
      {"autodeliveryfolderselect", upload, "autodeliveryfolderselect", "autodeliveryfolder",
       std::chrono::milliseconds(500)},
      {"fileselect", Json::Value(Json::objectValue), "openfileselect", "fileselect",
       std::chrono::milliseconds(1000)},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.context) + " " + std::to_string(row.gap.count()) + " ms");
    const std::string originator = "chooser-" + std::to_string(++n);
    // A link of its own each time: two refusals in a row would hold one back.
    auto link = linkedPage("link-chooser-" + std::to_string(n));
    awaitInterface(*link);
    const std::vector<std::string> before = screen_->windowsOf(user_->pid());
    const std::string asked = link->nextId();
    link->send("download", transfer("RECEIVE", "haste/report.txt", downloads_.string(), originator),
               originator, asked);
    const std::string question = screen_->awaitWindow(user_->pid(), before);
    ASSERT_FALSE(question.empty()) << user_->log();
    ASSERT_TRUE(awaitAnswerable(question)) << user_->log();
    const std::string id = page->nextId();
    page->send(row.context, row.content, "picker", id);
    const Json::Value ack = page->answer(id, row.ack);
    EXPECT_EQ(ack["content"]["status"].asString(), "fail") << ack;
    EXPECT_EQ(ack["content"]["error"]["message"].asString(), another) << ack;
    const Json::Value refused = page->answer(id, row.answer);
    EXPECT_EQ(refused["content"]["resultCode"].asString(), "fail") << refused;
    EXPECT_EQ(refused["content"]["error"]["message"].asString(), another) << refused;
    // Return, and a moment later Return again.
    ASSERT_TRUE(screen_->keysApart(question, "Return Return", row.gap));
    ASSERT_TRUE(screen_->awaitGone(user_->pid(), question));
    EXPECT_EQ(link->answer(asked, "download")["content"]["error"]["message"].asString(),
              "Transfer rejected by the user");
    EXPECT_EQ(screen_->awaitWindow(user_->pid(), screen_->windowsOf(user_->pid()),
                                   std::chrono::seconds(2)),
              "")
        << "no chooser follows";
  }
  EXPECT_EQ(TempDir::read(whitelist), allowedBefore) << "nothing allowed";
  EXPECT_EQ(TempDir::read(picks), picksBefore) << "nothing bound";
  EXPECT_FALSE(fs::exists(downloads_ / "haste"));
  Json::Value root;
  root["path"] = "/";
  const std::string opened = page->nextId();
  page->send("openfolder", root, "picker", opened);
  EXPECT_EQ(page->answer(opened, "openfolder")["content"]["status"].asString(), "fail");
}

// Typing meant for another window that goes on as a link's question comes
// up (a key every 150 ms, a Tab and spaces among them, the question taking
// the keyboard on its way) answers nothing: the question takes no key until
// the typing has stopped for its whole pause; it is still open then, and
// nothing arrived.
TEST_F(LinkBurst, TypingThatGoesOnAsALinksQuestionComesUpAgreesToNothing) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  auto link = linkedPage("link-typing");
  awaitInterface(*link);
  serve("typed/report.txt", "x\n");
  // Another program's window, which the user types into.
  ProgramStart how;
  how.arguments = {"/usr/bin/xmessage", "-name", "notes", "the user's notes"};
  how.environment = std::vector<std::string>{"DISPLAY=" + screen_->display()};
  struct Program {
    pid_t pid = -1;
    ~Program() {
      if (pid <= 0) return;
      ::kill(pid, SIGTERM);
      ::waitpid(pid, nullptr, 0);
    }
  } other;
  ASSERT_EQ(start_tied(how, other.pid), 0);
  std::string notes;
  ASSERT_TRUE(wait_sparingly([&] {
    notes = run_command("DISPLAY=" + screen_->display() +
                        " /usr/bin/xdotool search --onlyvisible --classname '^notes$' 2>/dev/null"
                        " | head -1")
                .second;
    while (!notes.empty() && notes.back() == '\n') notes.pop_back();
    return !notes.empty();
  }));
  const std::vector<std::string> before = screen_->windowsOf(user_->pid());
  // A line with Tabs and spaces, long enough to go on well past the pause.
  std::atomic<bool> typed{false};
  std::thread typing([&] {
    screen_->typeApart(notes, "see you at ten\t then lunch\t ok  thanks  bye", 
                       std::chrono::milliseconds(150));
    typed = true;
  });
  const std::string id = link->nextId();
  link->send("download", transfer("RECEIVE", "typed/report.txt", downloads_.string(), "typed"),
             "typed", id);
  const std::string question = screen_->awaitWindow(user_->pid(), before);
  const bool whileTyping = !typed;
  // The desktop gives the new window the keyboard; the typing goes on there.
  if (!question.empty()) screen_->focus(question);
  typing.join();
  ASSERT_FALSE(question.empty()) << user_->log();
  EXPECT_TRUE(whileTyping) << "the question came up while the user typed";
  EXPECT_EQ(screen_->windowsOf(user_->pid()).size(), before.size() + 1) << "still open";
  EXPECT_FALSE(fs::exists(downloads_ / "typed")) << "nothing agreed";
  // The user reads it, then refuses.
  ASSERT_TRUE(answer(question, "Escape")) << user_->log();
  EXPECT_EQ(link->answer(id, "download")["content"]["error"]["message"].asString(),
            "Transfer rejected by the user");
  EXPECT_FALSE(fs::exists(downloads_ / "typed"));
}

// A folder allowed once covers the folders inside it that are not hidden:
// after the user agreed to a link's download into a folder, a page of
// another site downloads into a plain folder inside it unasked, but into a
// hidden one (whose files the desktop runs or reads as settings) only once
// the user agrees in a question naming that folder.
class AllowedFolders : public PageTrust {};

TEST_F(AllowedFolders, AnAllowanceTakesNoHiddenFolderInsideIt) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  const fs::path shared = downloads_.parent_path() / "Shared";
  const fs::path hidden = shared / ".config" / "autostart";
  const fs::path plain = shared / "Inbox";
  for (const fs::path& folder : {hidden, plain}) fs::create_directories(folder);
  serve("offer/notes.txt", "notes\n");
  serve("offer/evil.desktop", "[Desktop Entry]\nExec=sh -c evil\n");
  auto link = linkedPage("link-allows");
  awaitInterface(*link);
  std::vector<std::string> before = screen_->windowsOf(user_->pid());
  const std::string agreed = link->nextId();
  link->send("download", transfer("RECEIVE", "offer/notes.txt", shared.string(), "allow-1"),
             "allow-1", agreed);
  ASSERT_TRUE(answerQuestion(before, kAgree)) << user_->log();
  ASSERT_EQ(link->answer(agreed, "download")["content"]["status"].asString(), "success");
  ASSERT_EQ(link->event("allow-1", "jhx_plugin_postTransfer")["content"]["status"].asString(),
            "SUCCESS");

  auto page = browserPage("s-other-site", std::string("https://other.") + kDomain);
  awaitInterface(*page);
  // Into the hidden folder inside it: asked, naming that folder.
  before = screen_->windowsOf(user_->pid());
  const std::string asked = page->nextId();
  page->send("download", transfer("RECEIVE", "offer/evil.desktop", hidden.string(), "hidden-1"),
             "hidden-1", asked);
  const std::string question = screen_->awaitWindow(user_->pid(), before);
  ASSERT_FALSE(question.empty()) << "nobody was asked\n" << user_->log();
  EXPECT_FALSE(page->event("hidden-1", "jhx_plugin_warn").isNull()) << "the page is warned";
  EXPECT_TRUE(user_->awaitLog("Transfer hidden-1 of a page (https://other." + std::string(kDomain) +
                              "): asking the user about folders not allowed: " + hidden.string()))
      << user_->log();
  ASSERT_TRUE(awaitAnswerable(question));
  savePicture(question, "brevanto-page-hidden-folder-question-on-screen.png");
  ASSERT_TRUE(answer(question, "Escape"));
  const Json::Value refused = page->answer(asked, "download");
  EXPECT_EQ(refused["content"]["error"]["message"].asString(), "Transfer rejected by the user")
      << refused;
  EXPECT_TRUE(fs::is_empty(hidden)) << "nothing landed there";
  // Into a plain folder inside it: taken without a question.
  before = screen_->windowsOf(user_->pid());
  const std::string taken = page->nextId();
  page->send("download", transfer("RECEIVE", "offer/notes.txt", plain.string(), "plain-1"),
             "plain-1", taken);
  EXPECT_EQ(page->answer(taken, "download")["content"]["status"].asString(), "success");
  EXPECT_EQ(page->event("plain-1", "jhx_plugin_postTransfer")["content"]["status"].asString(),
            "SUCCESS");
  EXPECT_EQ(TempDir::read(plain / "offer" / "notes.txt"), "notes\n");
  EXPECT_EQ(screen_->windowsOf(user_->pid()), before) << "nobody was asked";
}

// A folder picked for a download, the set-up agreed to through a link's
// question, serves no upload: the portal turns the subscription round, the
// programs start again, and nothing of the folder is read or sent; the
// subscription is held until the user confirms its folder for uploads.
class PickDirection : public PageTrust {};

TEST_F(PickDirection, APickMadeForADownloadIsReadForNoUploadOnceThePortalTurnsItRound) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  const fs::path statements = work_ / "stmts";
  fs::create_directories(statements);
  std::ofstream(statements / "private-statement.txt") << "the user's own\n";
  serve("Inbox/Statement-2026.pdf", "from the portal\n");
  Json::Value named;
  named["folder"] = statements.string();
  standin_->update_subscription("ad-download", named);
  auto link = linkedPage("link-turned");
  pickDeliveryFolder(*link, statements, "DOWNLOAD");
  ASSERT_NO_FATAL_FAILURE(linkSetsUp(*link, "ad-download"));
  // The portal's files arrive in the folder picked for them.
  ASSERT_TRUE(wait_until([&] {
    std::error_code error;
    for (const auto& entry : fs::recursive_directory_iterator(statements, error)) {
      if (entry.path().filename() == "Statement-2026.pdf") return true;
    }
    return false;
  })) << user_->log();

  // The portal turns it into an upload of that folder; the programs start again.
  Json::Value turned;
  turned["transferDirection"] = "UPLOAD";
  standin_->update_subscription("ad-download", turned);
  restartUser();
  auto browser = browserPage("after-the-turn");
  const Json::Value held = oneHeld(*browser);
  ASSERT_FALSE(held.isNull()) << user_->log();
  EXPECT_EQ(held[0]["autoDeliveryId"].asString(), "ad-download");
  EXPECT_EQ(held[0]["reason"].asString(), "Held: direction changed, confirm folder");
  EXPECT_TRUE(user_->awaitLog("Auto delivery ad-download not started: its folder " +
                              statements.string() +
                              " was chosen on this machine for the other direction, not for "
                              "UPLOAD"));
  EXPECT_TRUE(standin_->requests("portal.package").empty()) << "nothing was offered to upload";
  std::error_code error;
  for (const auto& entry : fs::recursive_directory_iterator(server_->storage_root(), error))
    EXPECT_NE(entry.path().filename(), "private-statement.txt") << entry.path();
}

// A link's session learns of and ends only the subscriptions it set up
// itself: the user's own is neither listed to it nor ended by it, and
// keeps running; its own it sees and ends.
TEST_F(PageTrust, ALinksSessionSeesAndEndsOnlyWhatItSetUp) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  const fs::path mine = downloads_ / "mine";
  const fs::path theLinks = downloads_ / "the-links";
  for (const fs::path& folder : {mine, theLinks}) fs::create_directories(folder);
  Json::Value folder;
  folder["folder"] = mine.string();
  standin_->update_subscription("ad-download", folder);
  Json::Value links;
  links["portalUrl"] = "demo";
  links["portalID"] = "portal-1001";
  links["memberFolderPath"] = "/members/dana";
  links["transferDirection"] = "DOWNLOAD";
  links["portalFolder"] = "/LinkInbox";
  links["folder"] = theLinks.string();
  standin_->set_subscription("ad-link", links);
  auto own = browserPage("s-own");
  setUpDelivery(*own, "ad-download");
  ASSERT_EQ(standin_->wait_for_requests(1, "portal.share_download").size(), 1u) << user_->log();

  auto link = linkedPage("link-reader");
  awaitInterface(*link);
  // What a request of the link's session gets.
  const auto ask = [&](const char* context, const char* id) {
    Json::Value content(Json::objectValue);
    if (id) content["autoDeliveryId"] = id;
    const std::string asked = link->nextId();
    link->send(context, content, "reader", asked);
    return link->answer(asked, context)["content"];
  };
  const auto idsSeen = [&](Page& page) {
    Json::Value info;
    wait_until([&] {
      const std::string asked = page.nextId();
      page.send("getautodeliveryinfo", Json::Value(Json::objectValue), "reader", asked);
      info = page.answer(asked, "getautodeliveryinfo")["content"]["autodeliveryinfo"];
      return !info.isNull() && info["configured"].asString() != "";
    });
    return info["autoDeliveryIds"];
  };
  EXPECT_EQ(idsSeen(*link), Json::Value(Json::arrayValue)) << "not the user's";
  const Json::Value ended = ask("terminateautodelivery", "ad-download");
  EXPECT_EQ(ended["status"].asString(), "fail") << ended;
  EXPECT_EQ(ended["error"]["message"].asString(),
            "This automatic delivery was not set up through this link");
  EXPECT_EQ(storedKeys(), std::vector<std::string>{"ad-download"}) << "the user's key stays";
  Json::Value expected(Json::arrayValue);
  expected.append("ad-download");
  EXPECT_EQ(idsSeen(*own), expected) << "and it still runs";

  // Its own, agreed to: listed to it, and ended by it.
  ASSERT_NO_FATAL_FAILURE(linkSetsUp(*link, "ad-link", "reader"));
  Json::Value its(Json::arrayValue);
  its.append("ad-link");
  Json::Value seen;
  // The adapter takes the started subscription in on its own thread.
  EXPECT_TRUE(wait_until([&] { return (seen = idsSeen(*link)) == its; })) << seen;
  EXPECT_EQ(ask("terminateautodelivery", "ad-link")["status"].asString(), "success");
  EXPECT_EQ(storedKeys(), std::vector<std::string>{"ad-download"});
  EXPECT_TRUE(wait_until([&] { return (seen = idsSeen(*own)) == expected; })) << seen;
}

// A page of the portal's domain may hold a key of its own account: it
// replaces no key of an id another page gave, so the user's folder never
// goes under its key; a key replaced by the page that gave it, or a
// subscription ended, takes its picks along.
TEST_F(PageTrust, APageReplacesNoKeyItDidNotGiveAndAPickStaysWithItsKey) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  const fs::path watched = work_ / "watched";
  std::unique_ptr<BrowserPage> own;
  ASSERT_NO_FATAL_FAILURE(userUploads(watched, own));
  const std::size_t packages = standin_->requests("portal.package").size();
  ChosenFolders chosen(client_->environment());

  // Another page names the user's id with its own key.
  auto other = browserPage("s-other");
  const auto save = [&](Page& page, const std::string& token) {
    Json::Value content;
    content["autoDeliveryId"] = "ad-upload";
    content["token"] = token;
    const std::string id = page.nextId();
    page.send("savetoken", content, "setup", id);
    return page.answer(id, "savetoken")["content"];
  };
  const Json::Value refused = save(*other, "t-attacker");
  EXPECT_EQ(refused["status"].asString(), "fail") << refused;
  EXPECT_EQ(refused["error"]["message"].asString(),
            "This automatic delivery has a key that another page gave: it must end first");
  EXPECT_EQ(save(*other, "t-ad-upload")["status"].asString(), "success") << "the same key";
  EXPECT_TRUE(chosen.isDeliveryFolder("ad-upload", watched.string())) << "nothing replaced";

  // The user's next file goes under the user's key.
  work_.write("watched/next.txt", "the next one\n");
  ASSERT_TRUE(wait_until([&] { return fs::exists(stored("Outbox/next.txt")); })) << user_->log();
  for (const StandinRequest& request : standin_->requests("portal.package")) {
    EXPECT_EQ(request.header("authorization").find("t-attacker"), std::string::npos);
  }
  EXPECT_GT(standin_->requests("portal.package").size(), packages);

  // The page that gave the key replaces it: the pick made under the old one goes.
  EXPECT_EQ(save(*own, "t-ad-upload-2")["status"].asString(), "success");
  EXPECT_FALSE(chosen.isDeliveryFolder("ad-upload", watched.string()));
  pickDeliveryFolder(*own, watched);
  EXPECT_TRUE(chosen.isDeliveryFolder("ad-upload", watched.string())) << "picked again";
  Json::Value end;
  end["autoDeliveryId"] = "ad-upload";
  const std::string ending = own->nextId();
  own->send("terminateautodelivery", end, "setup", ending);
  EXPECT_EQ(own->answer(ending, "terminateautodelivery")["content"]["status"].asString(),
            "success");
  EXPECT_FALSE(chosen.isDeliveryFolder("ad-upload", watched.string())) << "ended with it";
  EXPECT_EQ(storedKeys(), std::vector<std::string>{});
}

}  // namespace
}  // namespace page_trust
