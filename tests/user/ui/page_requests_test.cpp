// The page's requests that need the screen, end to end below it: the
// handler on a real command bus, the chooser manager and drop-zone
// presenter of a real interface hub, the recording screen playing the user,
// and a responder standing where the page's session is. Also the transfer
// API's warnings (2, 3), browser links (42) and auto-delivery's folder (33).

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "framework/process/event_notifier.h"
#include "requests/subscription/dv_user_subscription.h"
#include "tests/support/bus_recorders.h"
#include "tests/support/earlier_picks.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_screen.h"
#include "tests/support/registered_config.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/user/ui/ui_parts.h"
#include "user/autodelivery/auto_delivery_adapter.h"
#include "user/messaging/message_formatter.h"
#include "user/portal/chosen_folders.h"
#include "user/ui/app_api_event_handler.h"
#include "user/ui/app_auto_delivery_ui_handler.h"
#include "user/ui/auto_delivery_gui_adapter.h"
#include "user/ui/background_queue.h"
#include "user/ui/link_transfer_alert.h"

using namespace brevanto::test;
using Type = UserCommandType;

namespace {

Json::Value json(const std::string& text) {
  Json::CharReaderBuilder builder;
  std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  reader->parse(text.data(), text.data() + text.size(), &root, &errors);
  return root;
}

// A page request on connection 1 (the page of "session-1").
ui::SessionMessage request(const std::string& context, const std::string& content = "{}",
                           std::uint64_t connection = 1) {
  ui::SessionMessage m;
  m.originator = "page-7";
  m.messageid = "m-" + context;
  m.type = "request";
  m.context = context;
  m.content = content;
  m.sessionId = "session-1";
  m.connection = connection;
  return m;
}

// "context status-or-resultCode" for each response, in order.
std::vector<std::string> summary(const std::vector<ui::SessionMessage>& responses) {
  std::vector<std::string> out;
  for (const auto& r : responses) {
    const Json::Value content = json(r.content);
    const std::string word = content.isMember("status") ? content["status"].asString()
                                                        : content["resultCode"].asString();
    out.push_back(r.context + " " + word);
  }
  return out;
}

// The summary lines of each request, by its message id, in the order sent:
// answers to different requests come from different threads and keep no
// order among them, the ones to one request do.
std::map<std::string, std::vector<std::string>> byRequest(
    const std::vector<ui::SessionMessage>& responses) {
  std::map<std::string, std::vector<std::string>> out;
  const std::vector<std::string> lines = summary(responses);
  for (std::size_t i = 0; i < responses.size(); ++i) {
    out[responses[i].messageid].push_back(lines[i]);
  }
  return out;
}

class PageRequests : public ::testing::Test {
 protected:
  PageRequests() {
    ui::BrevantoUIControl::Parts parts;
    parts.menuBar.screen = &screen;
    parts.menuBar.bus = [this] { return bus; };
    parts.menuBar.opener = opener;
    parts.menuBar.background = background.executor();
    control = std::make_unique<ui::BrevantoUIControl>(parts);
    control->configure();
    control->getMenuBarController()->runMenuBarItem();
    // The page's folders: the test's "shared"; "other" is another page's.
    std::filesystem::create_directories(dir.path() / "shared");
    pageFolders->add(1, (dir.path() / "shared").string());
    pageFolders->add(2, (dir.path() / "other").string());
    handler = ui::AppApiEventHandler::create(responder, bus, *control, screen, opener, pageFolders,
                                             gate);
  }
  ~PageRequests() override { handler.reset(); }

  // The question put on the bus, as the transfer API puts it: the answer
  // under "dialogresult" (empty when none came).
  std::string ask(const UserCommandMessage& question) {
    Latch replied;
    std::string result;
    bus->request(question, [&](const UserCommandMessage& reply) {
      result = reply.getParam("dialogresult");
      replied.open();
    });
    EXPECT_TRUE(replied.wait());
    return result;
  }

  // Each of a link's questions (its host set here) asked in turn, the
  // screen answering as paired; the answers.
  std::vector<std::string> askLinkQuestions(
      std::vector<std::pair<UserCommandMessage, ui::AlertResponse>> questions) {
    std::vector<std::string> results;
    EXPECT_TRUE(play(screen, [&] {
      for (auto& [question, answer] : questions) {
        screen.alertAnswer = answer;
        question.setParam("linkhost", "ps.dovrane.example");
        results.push_back(ask(question));
      }
    }));
    return results;
  }

  // The index of the menu's "Confirm its folder..." line below the folder
  // line of `folder`, once it is there; none within the bound. While the
  // main loop runs.
  std::optional<std::size_t> awaitConfirmLine(const std::string& folder) {
    const auto menu = control->getMenuBarController()->menu();
    std::optional<std::size_t> line;
    wait_until([&] {
      onMain(screen, [&] {
        for (std::size_t i = 1; i < menu->count() && !line; ++i) {
          if (menu->at(i).title == "    Confirm its folder..." &&
              menu->at(i - 1).title == "    " + folder)
            line = i;
        }
      });
      return line.has_value();
    });
    return line;
  }

  SelectionResult chosen(std::vector<std::string> paths) {
    SelectionResult result;
    result.paths = std::move(paths);
    result.result = SelectionResult::kChosen;
    return result;
  }

  RecordingScreen screen;
  ui::BackgroundQueue background{2};
  std::shared_ptr<EventNotifier> bus = std::make_shared<EventNotifier>();
  std::shared_ptr<RecordingOpener> opener = std::make_shared<RecordingOpener>();
  std::shared_ptr<RecordingResponder> responder = std::make_shared<RecordingResponder>();
  std::unique_ptr<ui::BrevantoUIControl> control;
  TempDir dir;
  std::shared_ptr<PageFolders> pageFolders = std::make_shared<PageFolders>(10);
  std::shared_ptr<ui::ConsentGate> gate = std::make_shared<ui::ConsentGate>();
  std::shared_ptr<ui::AppApiEventHandler> handler;
};

TEST_F(PageRequests, AFileSelectIsAcknowledgedThenAnsweredWithTheChosenFilesAndAnnounced) {
  const std::string file = dir.write("report.pdf", "12345").string();
  CommandRecorder chosenFiles(bus, {Type::FILE_SELECTION_RESULT});
  ASSERT_TRUE(play(screen, [&] {
    handler->handleSessionMessage(request("fileselect"));
    ASSERT_TRUE(screen.waitForPanels(1));
    screen.answerPanel(chosen({file}));
    ASSERT_TRUE(responder->waitFor(2));
    ASSERT_TRUE(chosenFiles.waitFor(1));
  }));
  const auto responses = responder->responses();
  EXPECT_EQ(summary(responses),
            (std::vector<std::string>{"openfileselect success", "fileselect ok"}));
  EXPECT_EQ(responses[1].originator, "page-7");
  EXPECT_EQ(responses[1].messageid, "m-fileselect");
  const Json::Value entry = json(responses[1].content)["filelist"][0];
  EXPECT_EQ(entry["path"].asString(), file);
  EXPECT_EQ(entry["name"].asString(), "report.pdf");
  EXPECT_EQ(entry["size"].asString(), "5");
  const UserCommandMessage announced = chosenFiles.seen().at(0);
  EXPECT_EQ(UserCommandMessage::decodeStringList(announced.getParam("filelist")),
            std::vector<std::string>{file});
  EXPECT_EQ(announced.getParam("originator"), "page-7");
}

// A folder the user picks for a page is that page's to open, not another's;
// and downloads may go into it from then on, as its chooser says.
TEST_F(PageRequests, AFolderPickedForAPageIsThatPagesToOpen) {
  const std::filesystem::path picked = dir.path() / "picked";
  std::filesystem::create_directories(picked / "inside");
  ASSERT_TRUE(play(screen, [&] {
    handler->handleSessionMessage(request("folderselect"));
    ASSERT_TRUE(screen.waitForPanels(1));
    screen.answerPanel(chosen({picked.string()}));
    ASSERT_TRUE(responder->waitFor(2));
  }));
  EXPECT_TRUE(pageFolders->mayOpen(1, (picked / "inside").string()));
  EXPECT_FALSE(pageFolders->mayOpen(2, picked.string())) << "another page's";
  EXPECT_FALSE(pageFolders->mayOpen(1, dir.path().string())) << "not its parent";
  EXPECT_FALSE(pageFolders->mayOpen(3, picked.string()))
      << "a later page that names the same session id";
  EXPECT_EQ(screen.panels().at(0).title,
            "Downloads into the folder picked here, and into every folder inside it that is not "
            "hidden, are allowed from now on: for every page of the portal and automatic "
            "downloads");
}

// A page's chooser is a question of the gate: while it is open, another
// chooser (of the same page, another page, a link's session, an automatic
// delivery's pick), a drop zone and a link's question are refused at once,
// each told why, and none aborts it or waits to open after it; the open one
// answers as the user decides. Its panel refuses on Enter, takes no input
// at first and says what a pick allows.
TEST_F(PageRequests, AChooserOpenRefusesEveryOtherQuestionChooserOrZone) {
  auto autoDelivery = ui::AppAutoDeliveryUIHandler::create(responder, bus, *control, screen,
                                                           gate);
  const std::string file = dir.write("report.pdf", "12345").string();
  const auto from = [](const std::string& context, const std::string& id, std::uint64_t connection,
                       const std::string& linkHost = {}) {
    ui::SessionMessage m = request(context, "{}", connection);
    m.messageid = id;
    m.linkHost = linkHost;
    m.pageOrigin = linkHost.empty() ? "https://demo.dovrane.example" : "";
    return m;
  };
  const std::string thisPage = "Another question of this page is open";
  const std::string another = "Another link or page has a question open";
  const struct {
    ui::SessionMessage request;
    const char* ack;  // the acknowledgement's context
    const char* answer;
    std::string refusal;
  } rows[] = {
      {from("fileselect", "m-again", 1), "openfileselect", "fileselect", thisPage},
      {from("folderselect", "m-folder", 1), "openfolderselect", "folderselect", thisPage},
      {from("openfolderselect", "m-other-page", 2), "openfolderselect", "folderselect", another},
      {from("fileselect", "m-link", 3, "ps.dovrane.example"), "openfileselect", "fileselect",
       another},
      {from("openfileselectbubble", "m-zone", 2), "openfileselectbubble", "fileselect", another},
      {from("opendragbubble", "m-drag", 1), "opendragbubble", "fileselect", thisPage},
  };
  std::string linkQuestion;
  ASSERT_TRUE(play(screen, [&] {
    handler->handleSessionMessage(from("openfileselect", "m-first", 1));
    ASSERT_TRUE(screen.waitForPanels(1));
    for (const auto& row : rows) handler->handleSessionMessage(row.request);
    // The automatic delivery's pick, as the adapter puts it on the bus.
    UserCommandMessage pick(Type::AUTO_DELIVERY_FOLDER_SELECT);
    ui::SessionMessage picking = from("autodeliveryfolderselect", "m-pick", 2);
    picking.content = R"({"direction":"UPLOAD"})";
    pick.setPayload(MessageFormatter().toJsonString(picking));
    bus->notify(pick);
    UserCommandMessage question(Type::SHOW_LINK_TRANSFER_QUESTION);
    question.setParam("linkhost", "ps.dovrane.example");
    question.setParam("direction", "download");
    linkQuestion = ask(question);
    ASSERT_TRUE(responder->waitFor(1 + 2 * std::size(rows) + 2));
    screen.answerPanel(chosen({file}));
    ASSERT_TRUE(responder->waitFor(1 + 2 * std::size(rows) + 2 + 1));
  }));
  EXPECT_EQ(linkQuestion, "no");
  const auto responses = responder->responses();
  const auto find = [&](const std::string& id, const std::string& context) {
    for (const auto& r : responses)
      if (r.messageid == id && r.context == context) return json(r.content);
    return Json::Value();
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.request.messageid);
    const Json::Value ack = find(row.request.messageid, row.ack);
    EXPECT_EQ(ack["status"].asString(), "fail") << ack;
    EXPECT_EQ(ack["error"]["message"].asString(), row.refusal) << ack;
    const Json::Value answer = find(row.request.messageid, row.answer);
    EXPECT_EQ(answer["resultCode"].asString(), "fail") << answer;
    EXPECT_EQ(answer["error"]["message"].asString(), row.refusal) << answer;
  }
  EXPECT_EQ(find("m-pick", "autodeliveryfolderselect")["error"]["message"].asString(), another);
  EXPECT_EQ(find("m-pick", "autodeliveryfolder")["resultCode"].asString(), "fail");
  const Json::Value first = find("m-first", "fileselect");
  EXPECT_EQ(first["resultCode"].asString(), "ok") << "the open one answers as the user chose";
  EXPECT_EQ(first["filelist"][0]["path"].asString(), file);
  const std::vector<ui::OpenPanelSpec> panels = screen.panels();
  ASSERT_EQ(panels.size(), 1u) << "nothing opened after it";
  EXPECT_TRUE(panels[0].refuseOnEnter);
  EXPECT_GE(panels[0].inputPause, std::chrono::milliseconds(1000));
  EXPECT_EQ(panels[0].message,
            "Files picked here may be uploaded by this page (https://demo.dovrane.example) "
            "without asking again: pick only what it may send");
  EXPECT_TRUE(screen.zones().empty()) << "no drop zone beside it";
}

// A folder that can never be allowed is no pick, in a page's folder
// chooser, an automatic delivery's and "Confirm its folder...": the root
// folder, the home folder and one above it, a system folder. The page gets
// "fail" with the reason, the user an alert saying it, and nothing is kept
// for the page or the subscription; a folder inside the home is picked.
TEST_F(PageRequests, AFolderNeverAllowedIsNoPickAndSaysWhy) {
  TempHome home;
  const std::filesystem::path documents = home.path() / "Documents";
  std::filesystem::create_directories(documents);
  auto autoDelivery = ui::AppAutoDeliveryUIHandler::create(responder, bus, *control, screen,
                                                           gate);
  CommandRecorder announced(bus, {Type::FOLDER_SELECTION_RESULT});
  const struct {
    std::string picked;
    std::string why;  // empty: picked
  } rows[] = {
      {"/", "it is the root folder, which holds the whole system"},
      {home.path().string(), "it is the home folder itself, which holds your settings and programs"},
      {home.path().parent_path().string(), "it holds the home folder, with your settings and programs"},
      {"/etc/ssl", "it is a system folder (/etc)"},
      {(documents / ".." / ".").string(),
       "it is the home folder itself, which holds your settings and programs"},
      {documents.string(), ""},
  };
  ASSERT_TRUE(play(screen, [&] {
    std::size_t panels = 0, answered = 0;
    for (const auto& row : rows) {
      SCOPED_TRACE(row.picked);
      for (const bool delivery : {false, true}) {
        if (delivery) {
          UserCommandMessage pick(Type::AUTO_DELIVERY_FOLDER_SELECT);
          ui::SessionMessage picking = request("autodeliveryfolderselect",
                                               R"({"direction":"DOWNLOAD"})");
          pick.setPayload(MessageFormatter().toJsonString(picking));
          bus->notify(pick);
        } else {
          handler->handleSessionMessage(request("folderselect"));
        }
        ASSERT_TRUE(screen.waitForPanels(++panels));
        screen.answerPanel(chosen({row.picked}));
        answered += 2;
        ASSERT_TRUE(responder->waitFor(answered));
        const ui::SessionMessage last = responder->responses().back();
        const Json::Value answer = json(last.content);
        if (row.why.empty()) {
          EXPECT_EQ(answer["resultCode"].asString(), "ok") << answer;
        } else {
          EXPECT_EQ(answer["resultCode"].asString(), "fail") << answer;
          EXPECT_EQ(answer["error"]["message"].asString(),
                    row.picked + " cannot be picked: " + row.why)
              << answer;
          ASSERT_TRUE(wait_until([&] {
            const auto alerts = screen.alerts();
            return !alerts.empty() &&
                   alerts.back().informativeText == row.picked + " cannot be picked: " + row.why + ".";
          }));
        }
        // Free again for the next.
        std::string refusal;
        ASSERT_TRUE(wait_until([&] { return !gate->busy({}, refusal); }));
      }
    }
  }));
  for (const auto& m : announced.seen()) {
    for (const std::string& path : UserCommandMessage::decodeStringList(m.getParam("filelist")))
      EXPECT_EQ(path, documents.string()) << "only the folder that may be picked is announced";
  }
  EXPECT_FALSE(pageFolders->mayOpen(1, "/etc/ssl"));
  EXPECT_FALSE(pageFolders->mayOpen(1, home.path().string()));
  EXPECT_TRUE(pageFolders->mayOpen(1, documents.string()));
}

TEST_F(PageRequests, DropBubblesAnswerWithTheirFilesTheirCloseButtonOrTheirChooser) {
  ASSERT_TRUE(play(screen, [&] {
    // The prompt: files dropped.
    handler->handleSessionMessage(request("openfileselectbubble"));
    ASSERT_TRUE(wait_until([&] { return !screen.zones().empty() && screen.zones()[0]->shows; }));
    onMain(screen, [&] {
      screen.zones()[0]->events.entered(std::vector<std::string>{"/home/u/a"});
      screen.zones()[0]->events.ended();
    });
    ASSERT_TRUE(responder->waitFor(2));
    // The prompt's close button.
    handler->handleSessionMessage(request("openfileselectbubble"));
    ASSERT_TRUE(wait_until([&] { return screen.zones().size() == 2 && screen.zones()[1]->shows; }));
    onMain(screen, [&] { screen.zones()[1]->events.pressed(ui::DropViewButtonActionClose); });
    ASSERT_TRUE(responder->waitFor(4));
    // Its select-files button: the file panel for the same request.
    handler->handleSessionMessage(request("openfileselectbubble"));
    ASSERT_TRUE(wait_until([&] { return screen.zones().size() == 3 && screen.zones()[2]->shows; }));
    onMain(screen, [&] { screen.zones()[2]->events.pressed(ui::DropViewButtonActionSelectFiles); });
    ASSERT_TRUE(screen.waitForPanels(1));
    screen.answerPanel(chosen({"/home/u/b"}));
    ASSERT_TRUE(responder->waitFor(7));
    // The large zone, withdrawn by a later file request: it answers fail.
    handler->handleSessionMessage(request("opendragbubble"));
    ASSERT_TRUE(wait_until([&] { return screen.zones().size() == 4 && screen.zones()[3]->shows; }));
    handler->handleSessionMessage(request("fileselect"));
    ASSERT_TRUE(screen.waitForPanels(2));
    ASSERT_TRUE(responder->waitFor(10));
    SelectionResult cancelled;
    cancelled.result = SelectionResult::kCancelled;
    screen.answerPanel(cancelled);
    ASSERT_TRUE(responder->waitFor(11));
  }));
  auto lines = summary(responder->responses());
  std::sort(lines.begin() + 8, lines.begin() + 10);
  EXPECT_EQ(lines,
            (std::vector<std::string>{
                "openfileselectbubble success", "fileselect ok", "openfileselectbubble success",
                "fileselect cancel", "openfileselectbubble success", "openfileselectbubble success",
                "fileselect ok", "opendragbubble success", "fileselect fail",
                "openfileselect success", "fileselect cancel"}));
}

// A page names its session id itself: a later page that names the id of
// one that left opens none of its folders; they stay that connection's.
TEST_F(PageRequests, APageThatNamesADepartedPagesSessionIdOpensNoneOfItsFolders) {
  const std::string shared = (dir.path() / "shared").string();
  ASSERT_TRUE(play(screen, [&] {
    handler->handleSessionMessage(request("openfolder", "{\"path\":\"" + shared + "\"}", 7));
    ASSERT_TRUE(responder->waitFor(1));
    handler->handleSessionMessage(request("openfolder", "{\"path\":\"" + shared + "\"}", 1));
    ASSERT_TRUE(responder->waitFor(2));
    ASSERT_TRUE(wait_until([&] { return opener->opened().size() == 1; }));
  }));
  EXPECT_EQ(summary(responder->responses()),
            (std::vector<std::string>{"openfolder fail", "openfolder success"}));
}

TEST_F(PageRequests, OpenFolderOpensOnlyAnExistingFolderOfThatPageByItsRealPath) {
  const std::filesystem::path folder = dir.path() / "shared";
  std::filesystem::create_directories(folder / "written");
  std::filesystem::create_directories(dir.path() / "other");
  const std::string file = dir.write("notes.txt", "x").string();
  std::filesystem::create_symlink(folder, dir.path() / "link-to-shared");
  std::filesystem::create_symlink(file, dir.path() / "link-to-file");
  const std::string real = std::filesystem::canonical(folder).string();
  // A refusal is the page's mistake, told at WARN with its cause, never an ERROR.
  const struct {
    std::string content;
    const char* ack;
    std::string cause;
  } rows[] = {
      // clang-format off
      {"{\"path\":\"" + folder.string() + "\"}", "success", ""},
      {"{\"path\":\"" + (dir.path() / "link-to-shared").string() + "\"}", "success", ""},
      {"{\"path\":\"" + (folder / "written").string() + "\"}", "success", ""},
      {"{\"path\":\"" + (dir.path() / "other").string() + "\"}", "fail",
       "neither a folder the user chose for this page nor one its transfers wrote into"},
      {"{\"path\":\"" + dir.path().string() + "\"}", "fail", "neither a folder the user chose"},
      {"{\"path\":\"" + file + "\"}", "fail", file + ": it is no folder"},
      {"{\"path\":\"" + (dir.path() / "link-to-file").string() + "\"}", "fail", ": it is no folder"},
      {"{\"path\":\"" + (dir.path() / "missing").string() + "\"}", "fail",
       (dir.path() / "missing").string() + ": there is no such folder"},
      {"{\"path\":\"\"}", "fail", "Not opening a folder: the page named none"},
      {"{}", "fail", "Not opening a folder: the page named none"},
      {"not json", "fail", "Not opening a folder: the page named none"},
      {"[\"" + folder.string() + "\"]", "fail", "Not opening a folder: the page named none"},
      // clang-format on
  };
  LogCapture capture;
  ScopedLoggerLevel level("AppApiEventHandler", logger::INFO);
  ASSERT_TRUE(play(screen, [&] {
    std::size_t expected = 0;
    for (const auto& row : rows) {
      const std::size_t warnings = capture.count(logger::WARN);
      const std::size_t told = row.cause.empty() ? 0 : capture.count(logger::WARN, row.cause);
      handler->handleSessionMessage(request("openfolder", row.content));
      ASSERT_TRUE(responder->waitFor(++expected));
      EXPECT_EQ(summary(responder->responses()).back(), std::string("openfolder ") + row.ack)
          << row.content;
      EXPECT_EQ(capture.count(logger::WARN), warnings + (row.cause.empty() ? 0 : 1)) << row.content;
      if (!row.cause.empty())
        EXPECT_EQ(capture.count(logger::WARN, row.cause), told + 1) << row.content;
    }
    ASSERT_TRUE(wait_until([&] { return opener->opened().size() == 3; }));
    handler->handleSessionMessage(request("transfer"));  // not the screen's: ignored
  }));
  EXPECT_EQ(capture.count(logger::ERROR), 0u) << testing::PrintToString(capture.lines());
  EXPECT_EQ(opener->opened(), (std::vector<std::string>{
                                  real, real, (std::filesystem::path(real) / "written").string()}));
  EXPECT_EQ(responder->responses().size(), std::size(rows));
}

// A page's warnings, the file warning and the folder warning, are questions
// of the gate like a link's: "yes" only from their first button, the
// refusal their default, who asks on a line of its own.
TEST_F(PageRequests, InjectionWarningsAnswerYesOnlyForTheirFirstButton) {
  const struct {
    Type type;
    ui::AlertResponse answer;
    const char* result;
  } rows[] = {
      // clang-format off
      {Type::SHOW_FILE_INJECTION_WARNING, ui::AlertResponse::second, "no"},
      {Type::SHOW_FILE_INJECTION_WARNING, ui::AlertResponse::closed, "no"},
      {Type::SHOW_FILE_INJECTION_WARNING, ui::AlertResponse::first, "yes"},
      {Type::SHOW_FOLDER_INJECTION_WARNING, ui::AlertResponse::first, "yes"},
      {Type::SHOW_FOLDER_INJECTION_WARNING, ui::AlertResponse::second, "no"},
      // clang-format on
  };
  std::vector<std::string> results;
  int n = 0;
  ASSERT_TRUE(play(screen, [&] {
    for (const auto& row : rows) {
      screen.alertAnswer = row.answer;
      UserCommandMessage warning(row.type);
      warning.setParam("filelist", UserCommandMessage::encodeStringList({"/etc/a", "/etc/b"}));
      warning.setParam("originator", "page-7");
      // A page of a site of its own each.
      warning.setParam("pageorigin", "https://p" + std::to_string(++n) + ".dovrane.example");
      results.push_back(ask(warning));
    }
  }));
  std::vector<std::string> expected;
  for (const auto& row : rows) expected.push_back(row.result);
  EXPECT_EQ(results, expected);
  const auto alerts = screen.alerts();
  ASSERT_EQ(alerts.size(), 5u);
  EXPECT_EQ(alerts[0].message,
            "Additional files have been added to your Brevanto App transfer\u200b\u200b.");
  EXPECT_EQ(alerts[0].informativeText.rfind(
                "Asked by a page of\n" + ui::markedName("https://p1.dovrane.example") +
                    "\n\nFiles you did not pick for this page, 2 in all:\n" +
                    ui::markedName("/etc/a") + "\n" + ui::markedName("/etc/b") + "\n",
                0),
            0u)
      << alerts[0].informativeText;
  EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Upload", "Cancel"}));
  EXPECT_EQ(alerts[3].message, "A page asks Brevanto to download into a folder not yet allowed");
  EXPECT_NE(alerts[3].informativeText.find("Your download location is set to:\n" +
                                           ui::markedName("/etc/a") + "\n" +
                                           ui::markedName("/etc/b") + "\n"),
            std::string::npos)
      << alerts[3].informativeText;
  EXPECT_EQ(alerts[3].buttons, (std::vector<std::string>{"Download", "Cancel"}));
  for (const ui::AlertSpec& alert : alerts) {
    EXPECT_EQ(alert.defaultButton, 1u) << "Enter refuses";
    EXPECT_GT(alert.inputPause.count(), 0) << "no key taken at first";
  }
}

// A transfer a link's session asks for: the user's "yes" only from the first
// button; the question says who asks, what and where, and names show what
// they are.
TEST_F(PageRequests, ALinksTransferIsPutToTheUserWithWhoWhatAndWhere) {
  struct Row {
    const char* direction;
    std::vector<std::string> files;
    std::vector<std::string> folders;
    ui::AlertResponse answer;
    const char* result;
  };
  std::vector<std::string> many;
  for (int i = 1; i <= 22; ++i) many.push_back("/home/u/Documents/f" + std::to_string(i));
  const Row rows[] = {
      // clang-format off
      {"download", {"Statement-2026.pdf\u202Eptth.desktop"}, {"/home/u/Downloads"},
       ui::AlertResponse::first, "yes"},
      {"download", {"a.txt"}, {"/home/u/Downloads"}, ui::AlertResponse::second, "no"},
      {"upload", many, {"/home/u/Documents"}, ui::AlertResponse::closed, "no"},
      // clang-format on
  };
  std::vector<std::pair<UserCommandMessage, ui::AlertResponse>> questions;
  for (const Row& row : rows) {
    UserCommandMessage question(Type::SHOW_LINK_TRANSFER_QUESTION);
    question.setParam("direction", row.direction);
    question.setParam("filelist", UserCommandMessage::encodeStringList(row.files));
    question.setParam("folders", UserCommandMessage::encodeStringList(row.folders));
    questions.emplace_back(question, row.answer);
  }
  EXPECT_EQ(askLinkQuestions(questions), (std::vector<std::string>{"yes", "no", "no"}));
  const auto alerts = screen.alerts();
  ASSERT_EQ(alerts.size(), 3u);
  EXPECT_EQ(alerts[0].message, "A link asks Brevanto to download 1 file or folder");
  EXPECT_EQ(alerts[0].informativeText,
            "Asked through the push service ps.dovrane.example, which a link opened. Any web "
            "site can make such a link: agree only if you have just asked for this transfer "
            "yourself.\n\nNames on the server to receive, 1 in all (any of them may be a whole "
            "folder: how many files it holds and how large they are is known only as they "
            "arrive):\n" +
                ui::markedName("Statement-2026.pdf<U+202E>ptth.desktop") +
                "\n\nFrom the server: not named by the request\nAccount on it: not named by the "
                "request\n\nInto:\n" +
                ui::markedName("/home/u/Downloads"));
  EXPECT_EQ(alerts[0].buttons, (std::vector<std::string>{"Download", "Cancel"}));
  EXPECT_EQ(alerts[0].defaultButton, 1u) << "Enter refuses";
  EXPECT_EQ(alerts[2].message, "A link asks Brevanto to upload 22 files or folders");
  EXPECT_NE(alerts[2].informativeText.find("To send, 22 in all:\n" +
                                           ui::markedName("/home/u/Documents/f1") + "\n"),
            std::string::npos);
  EXPECT_NE(alerts[2].informativeText.find(ui::markedName("/home/u/Documents/f20") +
                                           "\nand 2 more\n\nTo the server:"),
            std::string::npos)
      << alerts[2].informativeText;
  EXPECT_NE(alerts[2].informativeText.find("\n\nFrom:\n" + ui::markedName("/home/u/Documents")),
            std::string::npos)
      << alerts[2].informativeText;
  EXPECT_EQ(alerts[2].informativeText.find("f21"), std::string::npos);
  EXPECT_EQ(alerts[2].buttons, (std::vector<std::string>{"Upload", "Cancel"}));
  EXPECT_EQ(alerts[2].defaultButton, 1u) << "Enter refuses";
}

// An automatic delivery's set-up a link's session asks for goes into the
// same question: who asks, which subscription, its direction and folder as
// far as the portal named them; "yes" only from "Set up".
TEST_F(PageRequests, ALinksAutoDeliverySetUpIsPutToTheUserWithWhoWhatAndWhere) {
  struct Row {
    const char* step;
    const char* direction;
    std::vector<std::string> folders;
    ui::AlertResponse answer;
  };
  const Row rows[] = {
      {"savetoken", "", {}, ui::AlertResponse::first},
      {"start", "DOWNLOAD", {"/home/u/Downloads/\u202Efdp.exe"}, ui::AlertResponse::second},
  };
  std::vector<std::pair<UserCommandMessage, ui::AlertResponse>> questions;
  for (const Row& row : rows) {
    UserCommandMessage question(Type::SHOW_LINK_TRANSFER_QUESTION);
    question.setParam("autodeliveryid", "ad-7");
    question.setParam("step", row.step);
    if (*row.direction) question.setParam("direction", row.direction);
    if (!row.folders.empty())
      question.setParam("folders", UserCommandMessage::encodeStringList(row.folders));
    questions.emplace_back(question, row.answer);
  }
  EXPECT_EQ(askLinkQuestions(questions), (std::vector<std::string>{"yes", "no"}));
  const auto alerts = screen.alerts();
  ASSERT_EQ(alerts.size(), 2u);
  const std::string who =
      "Asked through the push service ps.dovrane.example, which a link opened. Any web site can "
      "make such a link: agree only if you have just set up this automatic delivery yourself; "
      "once set up it moves files without asking.\n\nAutomatic delivery:\n" +
      ui::markedName("ad-7");
  EXPECT_EQ(alerts[0].message, "A link asks Brevanto to set up automatic delivery");
  EXPECT_EQ(alerts[0].informativeText, who + "\nKeep its access key on this computer");
  EXPECT_EQ(alerts[1].informativeText,
            who +
                "\nKeep its access key on this computer and start it, now and at every log-in"
                "\nDirection:\n" +
                ui::markedName("DOWNLOAD") + "\n\nFolder it writes into:\n" +
                ui::markedName("/home/u/Downloads/<U+202E>fdp.exe"));
  EXPECT_EQ(alerts[1].buttons, (std::vector<std::string>{"Set up", "Cancel"}));
  EXPECT_EQ(alerts[1].defaultButton, 1u) << "Enter refuses";
}

// Ten requests of one link's session in a row: one question, the other nine
// refused at once with their reason. Every link is a session of its own, so
// while that question is open the questions of other links' sessions, of
// another kind and of a page are refused too, with theirs: a row of links is
// never a row of windows. Once it is answered another may ask; a request
// already put to the user is not put again.
TEST_F(PageRequests, OneQuestionAtATimeWhoeverAsksTheRestRefusedWithTheirReason) {
  struct Asked {
    std::string asker;
    std::string result;
    std::string refusal;
  };
  std::mutex mutex;
  std::vector<Asked> replies;
  // A question of `asker` (a link's session, "page" for a page's end);
  // `request` its message id.
  const auto ask = [&](const std::string& asker, const std::string& delivery,
                       const std::string& request = "") {
    UserCommandMessage question(Type::SHOW_LINK_TRANSFER_QUESTION);
    if (asker == "page") {
      question.setParam("pageorigin", "https://other.dovrane.example");
      question.setParam("step", "end");
    } else {
      question.setParam("linkhost", "ps.dovrane.example");
    }
    if (!asker.empty()) question.setParam("session", asker);
    if (!request.empty()) question.setParam("messageid", request);
    if (!delivery.empty()) {
      question.setParam("autodeliveryid", delivery);
      if (asker != "page") question.setParam("step", "savetoken");
    } else {
      question.setParam("direction", "download");
      question.setParam("filelist", UserCommandMessage::encodeStringList({"/Report-2026.pdf"}));
    }
    bus->request(question, [&, asker](const UserCommandMessage& reply) {
      std::lock_guard<std::mutex> lock(mutex);
      replies.push_back({asker, reply.getParam("dialogresult"), reply.getParam("refusal")});
    });
  };
  const auto count = [&](const std::string& refusal) {
    std::lock_guard<std::mutex> lock(mutex);
    return std::count_if(replies.begin(), replies.end(),
                         [&](const Asked& a) { return a.refusal == refusal; });
  };
  const std::string thisLink = "Another question of this link is open";
  const std::string another = "Another link or page has a question open";
  // Nothing is shown before the main loop runs: all of them wait together.
  for (int i = 0; i < 10; ++i) ask("link-s", "");
  ask("link-t", "");                            // another link's session
  for (int i = 0; i < 3; ++i) ask("", "ad-7");  // a set-up that names no session
  ask("page", "ad-7");                          // a page's end
  // The bus answers on its own thread, before any window is shown.
  ASSERT_TRUE(wait_until([&] { return count(thisLink) == 9 && count(another) == 5; }));
  screen.alertAnswer = ui::AlertResponse::first;
  ASSERT_TRUE(play(screen, [&] {
    ASSERT_TRUE(wait_until([&] { return count("") == 1; }));
    ask("link-t", "", "m-1");  // answered: another may ask
    ASSERT_TRUE(wait_until([&] { return count("") == 2; }));
    ask("link-t", "", "m-1");  // the same request again
    ASSERT_TRUE(wait_until([&] { return count("This request was put to the user already") == 1; }));
  }));
  EXPECT_EQ(screen.alerts().size(), 2u) << "one window at a time";
  std::lock_guard<std::mutex> lock(mutex);
  EXPECT_EQ(replies.size(), 17u);
  for (const Asked& a : replies) {
    EXPECT_EQ(a.result, a.refusal.empty() ? "yes" : "no") << a.asker << " " << a.refusal;
  }
}

// A page's file and folder warnings pass the gate that a link's questions
// pass: while a link's question is open or waiting they are refused at once
// with their reason, never shown after it; a page's own second one is
// refused as the page's; and a site or a link the user refused twice in a
// row is not asked a third time, its request refused saying so, while
// another link of the same push service is asked.
TEST_F(PageRequests, APagesWarningsPassTheGateALinksQuestionsPass) {
  struct Reply {
    std::string asker;
    std::string result;
    std::string refusal;
  };
  std::mutex mutex;
  std::vector<Reply> replies;
  const auto put = [&](Type type, const std::string& asker, const std::string& session) {
    UserCommandMessage question(type);
    if (asker.rfind("https://", 0) == 0) {
      question.setParam("pageorigin", asker);
    } else {
      question.setParam("linkhost", asker);
      question.setParam("direction", "download");
    }
    question.setParam("session", session);
    question.setParam("filelist", UserCommandMessage::encodeStringList({"/home/u/.ssh"}));
    bus->request(question, [&, asker](const UserCommandMessage& reply) {
      std::lock_guard<std::mutex> lock(mutex);
      replies.push_back({asker, reply.getParam("dialogresult"), reply.getParam("refusal")});
    });
  };
  const auto replied = [&](std::size_t count) {
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return replies.size() >= count;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    return std::vector<Reply>(replies.begin(), replies.begin() + std::min(count, replies.size()));
  };
  const std::string page = "https://demo.dovrane.example";
  const std::string link = "ps.dovrane.example";
  const std::string siteBacksOff =
      "The user refused the questions of this site: it is not asked again for a while";
  const std::string linkBacksOff =
      "The user refused the questions of this link: it is not asked again for a while";
  // A link's question waits for the main loop; the page's warnings come.
  put(Type::SHOW_LINK_TRANSFER_QUESTION, link, "link-s");
  put(Type::SHOW_FOLDER_INJECTION_WARNING, page, "page-s");
  put(Type::SHOW_FILE_INJECTION_WARNING, page, "page-s");
  for (const Reply& reply : replied(2)) {
    EXPECT_EQ(reply.asker, page);
    EXPECT_EQ(reply.result, "no");
    EXPECT_EQ(reply.refusal, "Another link or page has a question open");
  }
  // A user who sees the questions and refuses every one.
  screen.headless = false;
  screen.alertAnswer = ui::AlertResponse::second;
  ASSERT_TRUE(play(screen, [&] {
    EXPECT_EQ(replied(3).back().refusal, "") << "the link's question, refused by the user";
    // The page's second while its first waits (the main thread is held
    // busy meanwhile) is refused as the page's.
    auto busy = std::make_shared<Latch>();
    screen.mainLoop().post([busy] { busy->wait(); });
    put(Type::SHOW_FOLDER_INJECTION_WARNING, page, "page-s");
    put(Type::SHOW_FOLDER_INJECTION_WARNING, page, "page-s");
    EXPECT_EQ(replied(4).back().refusal, "Another question of this page is open");
    busy->open();
    EXPECT_EQ(replied(5).back().refusal, "") << "its first, refused by the user";
    // Each asker refused a second time, then asked a third time: a page's
    // site from any of its sessions, a link only as its own session.
    const struct {
      Type type;
      std::string asker;
      std::string second;
      std::string third;
      std::string backsOff;
    } askers[] = {
        {Type::SHOW_FILE_INJECTION_WARNING, page, "second-session", "third-session", siteBacksOff},
        {Type::SHOW_LINK_TRANSFER_QUESTION, link, "link-s", "link-s", linkBacksOff}};
    std::size_t count = 5;
    for (const auto& asker : askers) {
      SCOPED_TRACE(asker.asker);
      put(asker.type, asker.asker, asker.second);
      EXPECT_EQ(replied(++count).back().refusal, "") << "refused by the user";
      const std::size_t shown = screen.alerts().size();
      put(asker.type, asker.asker, asker.third);
      const Reply third = replied(++count).back();
      EXPECT_EQ(third.result, "no");
      EXPECT_EQ(third.refusal, asker.backsOff);
      EXPECT_EQ(screen.alerts().size(), shown) << "not shown";
    }
    // Another link of the same push service is asked all the same.
    put(Type::SHOW_LINK_TRANSFER_QUESTION, link, "link-u");
    EXPECT_EQ(replied(++count).back().refusal, "") << "asked, refused by the user";
  }));
  EXPECT_EQ(screen.alerts().size(), 5u) << "three of the links', two of the page's";
}

TEST_F(PageRequests, BrowserLinksShowTheirAddressAndOpenOnlyHttpOrHttps) {
  screen.alertAnswer = ui::AlertResponse::first;
  const char* links[] = {"https://portal.example/x", "http://portal.example/y",
                         "javascript:alert(1)", "file:///etc/passwd", "-e https://x"};
  ASSERT_TRUE(play(screen, [&] {
    for (const char* link : links) {
      UserCommandMessage message(Type::BROWSER_EVENT);
      message.setPayload(link);
      bus->notify(message);
    }
    ASSERT_TRUE(wait_until([&] { return screen.alerts().size() == std::size(links); }));
  }));
  EXPECT_EQ(screen.alerts()[0].message, "Activate App");
  EXPECT_EQ(screen.alerts()[0].informativeText, "https://portal.example/x");
  EXPECT_EQ(opener->opened(),
            (std::vector<std::string>{"https://portal.example/x", "http://portal.example/y"}));
}

TEST_F(PageRequests, AutoDeliveryFoldersAreCheckedForWhatTheirDirectionNeeds) {
  auto autoDelivery = ui::AppAutoDeliveryUIHandler::create(responder, bus, *control, screen);
  const std::filesystem::path readable = dir.path() / "readable-only";
  const std::filesystem::path writable = dir.path() / "writable-only";
  std::filesystem::create_directories(readable);
  std::filesystem::create_directories(writable);
  ::chmod(readable.c_str(), 0500);
  ::chmod(writable.c_str(), 0300);
  const struct {
    const char* direction;
    std::filesystem::path folder;
    const char* resultCode;
  } rows[] = {
      // clang-format off
      {"UPLOAD", readable, "ok"},
      {"UPLOAD", writable, "fail"},
      {"DOWNLOAD", writable, "ok"},
      {"DOWNLOAD", readable, "fail"},
      // clang-format on
  };
  MessageFormatter formatter;
  ASSERT_TRUE(play(screen, [&] {
    std::size_t expected = 0;
    for (const auto& row : rows) {
      ui::SessionMessage page = request("autodeliveryfolderselect",
                                        std::string("{\"direction\":\"") + row.direction + "\"}");
      UserCommandMessage command(Type::AUTO_DELIVERY_FOLDER_SELECT);
      command.setPayload(formatter.toJsonString(page));
      bus->notify(command);
      ASSERT_TRUE(screen.waitForPanels(++expected));
      screen.answerPanel(chosen({row.folder.string()}));
      ASSERT_TRUE(responder->waitFor(2 * expected));
    }
  }));
  ::chmod(readable.c_str(), 0700);
  ::chmod(writable.c_str(), 0700);
  const auto responses = responder->responses();
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(summary({responses[2 * i]})[0], "autodeliveryfolderselect success");
    const Json::Value answer = json(responses[2 * i + 1].content);
    EXPECT_EQ(responses[2 * i + 1].context, "autodeliveryfolder");
    EXPECT_EQ(answer["resultCode"].asString(), rows[i].resultCode)
        << rows[i].direction << " " << rows[i].folder;
    if (std::string(rows[i].resultCode) == "fail") {
      EXPECT_EQ(answer["error"]["code"].asString(), "invalidpermission");
    }
  }
  EXPECT_FALSE(screen.panels().at(0).chooseFiles) << "a folder panel";
}

}  // namespace

namespace {

// Auto-delivery that decides what starts and what is held, without the
// generators a start would run.
class DecidingAdapter : public AutoDeliveryAdapter {
 protected:
  std::shared_ptr<AutoDeliveryTransferGenerator> makeGenerator(
      const std::shared_ptr<DVUserSubscription>&) override {
    return nullptr;
  }
};

// The portal's subscription `id` (its direction and folder) proves valid.
void validate(AutoDeliveryAdapter& adapter, const std::string& id, const std::string& direction,
              const std::string& folder) {
  DVUserSubscription subscription;
  subscription.setAutoDeliveryId(id);
  subscription.getPortalSubscription()->setPortalUrl("demo");
  subscription.getPortalSubscription()->setTransferDirection(direction);
  subscription.getPortalSubscription()->setFolder(folder);
  adapter.handleSubscriptionValid(subscription.toCommandMessage(Type::SUBSCRIPTION_VALID));
}

// What confirming a held subscription's folder from the menu takes: a
// configuration, the deciding adapter, the menu's auto-delivery lines and
// the interface's auto-delivery handler, on the test's bus.
struct HeldMenu {
  HeldMenu(const std::shared_ptr<EventNotifier>& bus,
           const std::shared_ptr<RecordingResponder>& responder, ui::BrevantoUIControl& control,
           RecordingScreen& screen, std::shared_ptr<ui::ConsentGate> gate = nullptr)
      : configured(registerJsonConfig(configDir, "{}")), menuLines([bus] { return bus; }) {
    ioc::Container::add<IEventNotifier>(bus);
    ioc::Container::add<AutoDeliveryAdapter>(adapter);
    menuLines.subscribe();
    handler = ui::AppAutoDeliveryUIHandler::create(responder, bus, control, screen, gate);
  }
  ~HeldMenu() {
    handler.reset();
    menuLines.unsubscribe();
    ioc::Container::clear();
  }

  TempHome home;
  TempDir configDir;
  bool configured;
  std::shared_ptr<DecidingAdapter> adapter = std::make_shared<DecidingAdapter>();
  ui::AutoDeliveryGuiAdapter menuLines;
  std::shared_ptr<ui::AppAutoDeliveryUIHandler> handler;
};

}  // namespace

// A subscription held for a folder not chosen here (as one made before
// picks named their subscription is), upload or download, shows "Confirm
// its folder..." in the menu; the click opens the folder chooser at its
// folder, and the folder the user picks there is kept for it and lets it
// start. Nothing but that pick starts it.
TEST_F(PageRequests, AHeldSubscriptionIsConfirmedFromItsMenuLine) {
  HeldMenu held(bus, responder, *control, screen);
  ASSERT_TRUE(held.configured);
  const auto& adapter = held.adapter;
  const struct {
    const char* direction;
    const char* id;
    std::filesystem::path folder;  // outside Downloads and the whitelist
  } rows[] = {
      {"UPLOAD", "ad-upload", dir.path() / "outbox"},
      {"DOWNLOAD", "ad-download", dir.path() / "inbox"},
  };
  for (const auto& row : rows) std::filesystem::create_directories(row.folder);

  const auto menu = control->getMenuBarController()->menu();
  std::size_t panelsShown = 0;
  // One run of the main loop: the user meets both in turn.
  ASSERT_TRUE(play(screen, [&] {
    for (const auto& row : rows) {
      SCOPED_TRACE(row.direction);
      validate(*adapter, row.id, row.direction, row.folder.string());
      EXPECT_EQ(adapter->heldReason(row.id), AutoDeliveryAdapter::kFolderNotChosen);

      const std::optional<std::size_t> line = awaitConfirmLine(row.folder.string());
      ASSERT_TRUE(line.has_value());
      onMain(screen, [&] {
        EXPECT_TRUE(menu->at(*line).enabled());
        EXPECT_FALSE(menu->at(*line - 2).enabled()) << "the status line only says why";
      });
      // Cancelled: still held.
      onMain(screen, [&] { menu->activate(*line); });
      ASSERT_TRUE(screen.waitForPanels(++panelsShown));
      SelectionResult cancelled;
      cancelled.result = SelectionResult::kCancelled;
      screen.answerPanel(cancelled);
      // Picked: its folder.
      onMain(screen, [&] { menu->activate(*line); });
      ASSERT_TRUE(screen.waitForPanels(++panelsShown));
      screen.answerPanel(chosen({row.folder.string()}));
      ASSERT_TRUE(wait_until([&] { return adapter->heldReason(row.id).empty(); }));
    }
  }));
  const std::vector<ui::OpenPanelSpec> panels = screen.panels();
  ASSERT_EQ(panels.size(), 2 * std::size(rows));
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    EXPECT_EQ(panels[2 * i].directory, rows[i].folder.string()) << "opens at its folder";
    EXPECT_TRUE(panels[2 * i].chooseFolders);
    EXPECT_TRUE(ChosenFolders().isDeliveryFolder(rows[i].id, rows[i].folder.string()));
    EXPECT_FALSE(ChosenFolders().isDeliveryFolder("ad-other", rows[i].folder.string()));
  }
}

// A pick in the chooser of "Confirm its folder..." that cannot start the
// held subscription is not kept, and the user is told why in an alert (and
// the log): another folder than the one its portal names, one without what
// its direction needs, a choice that cannot be saved. The chooser's title
// names the subscription, its direction and what the pick allows.
TEST_F(PageRequests, APickThatCannotStartAHeldSubscriptionIsToldWhy) {
  HeldMenu held(bus, responder, *control, screen);
  ASSERT_TRUE(held.configured);
  const auto& adapter = held.adapter;
  const auto menu = control->getMenuBarController()->menu();
  const std::filesystem::path outbox = dir.path() / "outbox";
  const std::filesystem::path inbox = dir.path() / "inbox";
  const std::filesystem::path elsewhere = dir.path() / "elsewhere";
  for (const auto& folder : {outbox, inbox, elsewhere}) std::filesystem::create_directories(folder);
  const std::filesystem::path picks = ChosenFolders().file().toString();
  const struct {
    const char* shows;
    const char* id;
    const char* direction;
    std::filesystem::path portalFolder;
    std::filesystem::path picked;
    mode_t mode;      // of the pick while it is picked
    bool unsaveable;  // the picks' file cannot be read, so nothing can be added to it
    std::string why;  // in the alert and the log
  } rows[] = {
      {"another folder", "ad-upload", "UPLOAD", outbox, elsewhere, 0700, false,
       "its portal names the folder " + outbox.string() + ", not " + elsewhere.string()},
      {"an upload folder that cannot be read", "ad-upload", "UPLOAD", outbox, outbox, 0300, false,
       outbox.string() + " cannot be read, which an upload needs"},
      {"a download folder that cannot be written to", "ad-download", "DOWNLOAD", inbox, inbox, 0500,
       false, inbox.string() + " cannot be written to, which a download needs"},
      {"a choice that cannot be saved", "ad-download", "DOWNLOAD", inbox, inbox, 0700, true,
       "the choice could not be saved in " + picks.string()},
  };
  LogCapture capture;
  ScopedLoggerLevel level("AutoDeliveryUIHandler", logger::INFO);
  ASSERT_TRUE(play(screen, [&] {
    std::size_t shown = 0;
    for (const auto& row : rows) {
      SCOPED_TRACE(row.shows);
      validate(*adapter, row.id, row.direction, row.portalFolder.string());
      ASSERT_EQ(adapter->heldReason(row.id), AutoDeliveryAdapter::kFolderNotChosen);
      if (row.unsaveable) {
        std::filesystem::create_directories(picks.parent_path());
        std::ofstream(picks) << "{not the picks";
      }
      ::chmod(row.picked.c_str(), row.mode);
      const std::optional<std::size_t> line = awaitConfirmLine(row.portalFolder.string());
      ASSERT_TRUE(line.has_value());
      onMain(screen, [&] { menu->activate(*line); });
      ASSERT_TRUE(screen.waitForPanels(++shown));
      screen.answerPanel(chosen({row.picked.string()}));
      ASSERT_TRUE(wait_until([&] { return screen.alerts().size() == shown; }));
      ::chmod(row.picked.c_str(), 0700);
      if (row.unsaveable) std::filesystem::remove(picks);
      EXPECT_EQ(adapter->heldReason(row.id), AutoDeliveryAdapter::kFolderNotChosen) << "held";
      EXPECT_FALSE(ChosenFolders().isDeliveryFolder(row.id, row.picked.string())) << "not kept";
      const ui::AlertSpec alert = screen.alerts().back();
      EXPECT_EQ(alert.message, std::string("Automatic delivery ") + row.id + " stays held");
      EXPECT_EQ(alert.informativeText, "It did not start: " + row.why + ".");
      EXPECT_EQ(capture.count(logger::WARN,
                              std::string("Auto delivery ") + row.id + " stays held: " + row.why),
                1u);
    }
  }));
  const std::vector<ui::OpenPanelSpec> panels = screen.panels();
  ASSERT_EQ(panels.size(), std::size(rows));
  EXPECT_EQ(panels[0].title,
            "Upload subscription ad-upload: the folder picked here is read and its files are "
            "sent to the portal");
  EXPECT_EQ(panels[2].title,
            "Download subscription ad-download: the portal's files are written into the folder "
            "picked here");
  EXPECT_EQ(capture.count(logger::ERROR, "permissions"), 0u) << "a handled case";
}

// "Confirm its folder..." of a subscription whose folder was picked for the
// other direction, or by an earlier version that kept none, says so, and
// what a pick there allows now. The pick is kept for the direction the
// chooser named: a portal that turns the subscription round while the
// chooser is open gets no pick for its new direction; the subscription is
// held, and the user is told why.
TEST_F(PageRequests, AConfirmationSaysWhatItsFolderWasAgreedForAndKeepsThePickForWhatItNamed) {
  HeldMenu held(bus, responder, *control, screen);
  ASSERT_TRUE(held.configured);
  const auto& adapter = held.adapter;
  const auto menu = control->getMenuBarController()->menu();
  const struct {
    const char* shows;
    const char* id;
    const char* picked;     // the direction it was picked for; empty: an earlier version's pick
    const char* direction;  // the portal's now
    std::string title;
  } rows[] = {
      {"picked for downloads, now an upload", "ad-turned", "DOWNLOAD", "UPLOAD",
       "Upload subscription ad-turned: its folder was agreed for downloads, not uploads. The "
       "folder picked here is read and its files are sent to the portal"},
      {"picked for uploads, now a download", "ad-back", "UPLOAD", "DOWNLOAD",
       "Download subscription ad-back: its folder was agreed for uploads, not downloads. The "
       "portal's files are written into the folder picked here"},
      {"picked by an earlier version, now an upload", "ad-earlier", "", "UPLOAD",
       "Upload subscription ad-earlier: its folder was picked by an older version, which kept no "
       "direction. The folder picked here is read and its files are sent to the portal"},
  };
  const auto pick = [&](const char* id, const char* direction) {
    const std::filesystem::path folder = dir.path() / id;
    std::filesystem::create_directories(folder);
    if (*direction == '\0') {
      addEarlierPick(ChosenFolders().file().toString(), id, folder.string());
    } else {
      EXPECT_TRUE(ChosenFolders().addDeliveryFolder(id, folder.string(), direction));
    }
    return folder.string();
  };
  ASSERT_TRUE(play(screen, [&] {
    std::size_t shown = 0;
    for (const auto& row : rows) {
      SCOPED_TRACE(row.shows);
      const std::string folder = pick(row.id, row.picked);
      validate(*adapter, row.id, row.direction, folder);
      ASSERT_NE(adapter->heldReason(row.id), "");
      const std::optional<std::size_t> line = awaitConfirmLine(folder);
      ASSERT_TRUE(line.has_value());
      onMain(screen, [&] { menu->activate(*line); });
      ASSERT_TRUE(screen.waitForPanels(++shown));
      EXPECT_EQ(screen.panels().back().title, row.title);
      screen.answerPanel(chosen({folder}));
      ASSERT_TRUE(wait_until([&] { return adapter->heldReason(row.id).empty(); }));
      EXPECT_TRUE(ChosenFolders().isDeliveryFolder(row.id, folder, row.direction));
    }
    EXPECT_TRUE(screen.alerts().empty());

    // The chooser names uploads; the portal turns it back meanwhile.
    const std::string folder = pick("ad-moved", "DOWNLOAD");
    validate(*adapter, "ad-moved", "UPLOAD", folder);
    const std::optional<std::size_t> line = awaitConfirmLine(folder);
    ASSERT_TRUE(line.has_value());
    onMain(screen, [&] { menu->activate(*line); });
    ASSERT_TRUE(screen.waitForPanels(++shown));
    validate(*adapter, "ad-moved", "DOWNLOAD", folder);
    screen.answerPanel(chosen({folder}));
    ASSERT_TRUE(wait_until([&] { return screen.alerts().size() == 1; }));
    EXPECT_EQ(screen.alerts().back().message, "Automatic delivery ad-moved stays held");
    EXPECT_EQ(screen.alerts().back().informativeText,
              "It did not start: its portal made it a download while the folder was being "
              "chosen, and the folder is kept for its uploads.");
    EXPECT_EQ(adapter->heldReason("ad-moved"), AutoDeliveryAdapter::kDirectionChanged);
    EXPECT_TRUE(ChosenFolders().isDeliveryFolder("ad-moved", folder, "UPLOAD"));
    EXPECT_FALSE(ChosenFolders().isDeliveryFolder("ad-moved", folder, "DOWNLOAD"));
  }));
}

// "Confirm its folder..." lets files move: its chooser is a question of the
// same gate as a link's and a page's. While it is open a link's question is
// refused with its reason; while a link's question waits, it does not open.
// Enter cancels it, and it takes no input at first.
TEST_F(PageRequests, ConfirmingAFolderIsAQuestionOfTheGate) {
  HeldMenu held(bus, responder, *control, screen, gate);
  ASSERT_TRUE(held.configured);
  const std::filesystem::path inbox = dir.path() / "inbox";
  std::filesystem::create_directories(inbox);
  const auto menu = control->getMenuBarController()->menu();
  std::mutex mutex;
  std::vector<std::string> refusals;
  const auto linkAsks = [&] {
    UserCommandMessage question(Type::SHOW_LINK_TRANSFER_QUESTION);
    question.setParam("linkhost", "ps.dovrane.example");
    question.setParam("direction", "download");
    bus->request(question, [&](const UserCommandMessage& reply) {
      std::lock_guard<std::mutex> lock(mutex);
      refusals.push_back(reply.getParam("refusal"));
    });
  };
  const auto answers = [&](std::size_t count) {
    EXPECT_TRUE(wait_until([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return refusals.size() >= count;
    }));
    std::lock_guard<std::mutex> lock(mutex);
    return refusals;
  };
  LogCapture capture;
  ScopedLoggerLevel level("AppAutoDeliveryUIHandler", logger::WARN);
  ASSERT_TRUE(play(screen, [&] {
    validate(*held.adapter, "ad-download", "DOWNLOAD", inbox.string());
    const std::optional<std::size_t> line = awaitConfirmLine(inbox.string());
    ASSERT_TRUE(line.has_value());
    onMain(screen, [&] { menu->activate(*line); });
    ASSERT_TRUE(screen.waitForPanels(1));
    linkAsks();
    EXPECT_EQ(answers(1).back(), "The user is answering a question of Brevanto's own");
    SelectionResult cancelled;
    cancelled.result = SelectionResult::kCancelled;
    screen.answerPanel(cancelled);
    // A link's question is open: the confirmation does not open.
    const ui::ConsentGate::Asker link{ui::ConsentGate::Asker::Kind::link, "ps.dovrane.example",
                                      "link-s"};
    std::string refusal;
    ASSERT_TRUE(wait_until([&] { return gate->open(link, "", refusal); })) << refusal;
    onMain(screen, [&] { menu->activate(*line); });
    EXPECT_EQ(capture.count(logger::WARN,
                            "not confirming the folder of auto delivery ad-download: "
                            "Another link or page has a question open"),
              1u);
    gate->close(link, ui::ConsentGate::Answer::agreed);
    onMain(screen, [&] { menu->activate(*line); });
    ASSERT_TRUE(screen.waitForPanels(2));
    screen.answerPanel(chosen({inbox.string()}));
    ASSERT_TRUE(wait_until([&] { return held.adapter->heldReason("ad-download").empty(); }));
  }));
  const std::vector<ui::OpenPanelSpec> panels = screen.panels();
  ASSERT_EQ(panels.size(), 2u) << "none while the link's question was open";
  for (const ui::OpenPanelSpec& panel : panels) {
    EXPECT_TRUE(panel.refuseOnEnter);
    EXPECT_GT(panel.inputPause.count(), 0);
  }
}

// The bus delivers to the handler while it holds itself; when everyone else
// lets go of handler and bus meanwhile, both end on the bus's own thread
// after the delivery, and that thread ends instead of joining itself. Held
// here in the reply of a question the gate refuses at once, which the
// handler sends from inside the delivery.
TEST_F(PageRequests, AHandlerAndBusLetGoDuringADeliveryEndOnTheBusThreadAfterIt) {
  auto gate = std::make_shared<ui::ConsentGate>();
  const ui::ConsentGate::Asker page{ui::ConsentGate::Asker::Kind::page, "https://a.dovrane.example",
                                    "page-s"};
  std::string refusal;
  ASSERT_TRUE(gate->open(page, "", refusal)) << refusal;
  // A bus of its own: the interface holds the fixture's.
  auto ownBus = std::make_shared<EventNotifier>();
  auto own = ui::AppApiEventHandler::create(responder, ownBus, *control, screen, opener,
                                            pageFolders, gate);
  std::weak_ptr<ui::AppApiEventHandler> watched = own;
  Latch inReply, letGo;
  auto busThreadEnded = std::make_shared<Latch>();
  std::string result;
  UserCommandMessage question(Type::SHOW_LINK_TRANSFER_QUESTION);
  question.setParam("linkhost", "ps.dovrane.example");
  ownBus->request(question, [&, busThreadEnded](const UserCommandMessage& reply) {
    open_at_thread_end(busThreadEnded);
    result = reply.getParam("dialogresult");
    inReply.open();
    letGo.wait();
  });
  ASSERT_TRUE(inReply.wait());
  own.reset();
  ownBus.reset();
  letGo.open();
  ASSERT_TRUE(busThreadEnded->wait()) << "the bus's thread did not end";
  EXPECT_TRUE(watched.expired());
  EXPECT_EQ(result, "no");
}
