// The auto-delivery block of the menu on a real command bus: the menu
// adapter turns the auto-delivery module's messages (37 configured, 34
// progress, 36 transfer finished, 38 no longer configured) into the lines to
// show (40, 39, 41), and the interface's handler puts them into the menu.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "framework/process/event_notifier.h"
#include "tests/support/bus_recorders.h"
#include "tests/support/log_capture.h"
#include "tests/support/recording_screen.h"
#include "tests/user/ui/ui_parts.h"
#include "user/ui/app_auto_delivery_ui_handler.h"
#include "user/ui/auto_delivery_gui_adapter.h"

using namespace brevanto::test;
using Type = UserCommandType;
using Lines = std::map<std::string, std::string>;

namespace {

// Portal and id together name a subscription, so a later message with the same pair concerns the
// same entry. The defaults describe an upload, and a download passes both direction and folder.
// Extras such as "held" are set by the tests on the returned message.
UserCommandMessage subscription(Type type, const std::string& portal, const std::string& id,
                                const std::string& direction = "UPLOAD",
                                const std::string& folder = "/home/u/out") {
  UserCommandMessage message(type);
  message.setParam("portalUrl", portal);
  message.setParam("autoDeliveryId", id);
  message.setParam("transferDirection", direction);
  message.setParam("folder", folder);
  return message;
}

// Built on subscription(), so it carries the portal and id by which the adapter finds the entry to
// update. The sizes and the percentage stay strings, which lets a test send them exactly as the
// bus would carry them.
UserCommandMessage progress(const std::string& portal, const std::string& id,
                            const std::string& done, const std::string& total,
                            const std::string& percent) {
  UserCommandMessage message = subscription(Type::AUTO_DELIVERY_PROGRESS_EVENT, portal, id);
  message.setParam("bytesTransferred", done);
  message.setParam("totalBytes", total);
  message.setParam("percentComplete", percent);
  return message;
}

// Members are built in the order they are declared: the bus comes first because the recorder takes
// it in its constructor. The adapter subscribes in the constructor's body, when all members exist,
// and unsubscribes in the destructor's body, while the bus and the recorder are still alive.
class AutoDeliveryMenu : public ::testing::Test {
 protected:
  AutoDeliveryMenu() : adapter([this] { return bus; }) { adapter.subscribe(); }
  ~AutoDeliveryMenu() override { adapter.unsubscribe(); }

  // Publishes `message` and returns what the adapter sent for it.
  std::vector<UserCommandMessage> send(const UserCommandMessage& message) {
    // The recorder keeps what earlier calls produced, so the count taken before publishing marks
    // where the answers to this message begin.
    const std::size_t before = out.seen().size();
    bus->notify(message);
    // The adapter answers by publishing on the same bus. The first drain hands it the message, and
    // the second hands its answer to the recorder; with one drain the answer could be missed.
    EXPECT_TRUE(drain_bus(*bus));
    EXPECT_TRUE(drain_bus(*bus)) << "what the adapter sent is delivered too";
    // One copy supplies both iterators; taken from two separate calls of seen() they might belong
    // to different vectors.
    const auto all = out.seen();
    return {all.begin() + static_cast<std::ptrdiff_t>(before), all.end()};
  }

  std::shared_ptr<EventNotifier> bus = std::make_shared<EventNotifier>();
  // The recorder is given just the three types meant for the menu, so the messages a test
  // publishes itself do not show up in what send() returns.
  CommandRecorder out{bus,
                      {Type::GUI_UPDATE_AUTO_DELIVERY_PROGRESS, Type::GUI_UPDATE_AUTO_DELIVERY,
                       Type::GUI_HIDE_AUTO_DELIVERY_MENU}};
  ui::AutoDeliveryGuiAdapter adapter;
};

// Sets a subscription's lines apart from the portal's address, which has no indent.
const std::string kPad = "    ";

// A held subscription, upload or download, says why and offers the user
// the confirmation of its folder, on a line of its own that names it.
TEST_F(AutoDeliveryMenu, AHeldSubscriptionSaysWhyAndOffersToConfirmItsFolder) {
  // What makes a subscription held is the "held" parameter, whose text is shown as the status line
  // in place of the usual waiting text.
  UserCommandMessage held = subscription(Type::AUTO_DELIVERY_CONFIGURED, "https://a.example", "U");
  held.setParam("held", "Held: folder not chosen on this machine");
  auto sent = send(held);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].getParams(), (Lines{{"0", "https://a.example"},
                                        {"1", kPad + "Auto upload"},
                                        {"2", kPad + "Held: folder not chosen on this machine"},
                                        {"3", kPad + "/home/u/out"},
                                        {"4", kPad + "Confirm its folder..."},
                                        {"confirm-folder.4", "U"}}));
  // The lines after it move down by one.
  sent = send(subscription(Type::AUTO_DELIVERY_CONFIGURED, "https://a.example", "V"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].getParams().at("5"), kPad + "Auto upload");
  // One portal line, four for U and three for V make 8 lines; the "confirm-folder.4" entry is the
  // ninth.
  EXPECT_EQ(sent[0].getParams().size(), 9u);
  // Once it runs, it waits like any other, with nothing to confirm.
  sent = send(subscription(Type::AUTO_DELIVERY_CONFIGURED, "https://a.example", "U"));
  ASSERT_EQ(sent.size(), 1u);
  // Configuring U again without "held" replaces its entry instead of adding a second one.
  EXPECT_EQ(sent[0].getParams().at("2"), kPad + "Waiting for folder changes");
  EXPECT_EQ(sent[0].getParams().count("confirm-folder.4"), 0u);
  // 1 portal line + 3 for U + 3 for V; the confirm line and its extra key are both gone.
  EXPECT_EQ(sent[0].getParams().size(), 7u);

  // A held download offers the same.
  UserCommandMessage download = subscription(Type::AUTO_DELIVERY_CONFIGURED, "https://b.example",
                                             "W", "DOWNLOAD", "/home/u/in");
  download.setParam("held", "Held: folder not chosen on this machine");
  sent = send(download);
  ASSERT_EQ(sent.size(), 1u);
  const Lines lines = sent[0].getParams();
  EXPECT_EQ(lines.at("7"), "https://b.example");
  EXPECT_EQ(lines.at("8"), kPad + "Auto download");
  EXPECT_EQ(lines.at("9"), kPad + "Held: folder not chosen on this machine");
  EXPECT_EQ(lines.at("10"), kPad + "/home/u/in");
  EXPECT_EQ(lines.at("11"), kPad + "Confirm its folder...");
  EXPECT_EQ(lines.at("confirm-folder.11"), "W");
}

// The subscriptions arrive as Z, Y, X, the reverse of the order expected, so lines kept in order
// of arrival would fail here.
TEST_F(AutoDeliveryMenu, ConfiguredSubscriptionsAreNumberedPerPortalInAddressAndIdOrder) {
  auto sent = send(subscription(Type::AUTO_DELIVERY_CONFIGURED, "https://b.example", "Z",
                                "DOWNLOAD", "/home/u/in"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].getType(), Type::GUI_UPDATE_AUTO_DELIVERY);
  EXPECT_EQ(sent[0].getParams(), (Lines{{"0", "https://b.example"},
                                        {"1", kPad + "Auto download"},
                                        {"2", kPad + "Waiting for portal updates"},
                                        {"3", kPad + "/home/u/in"}}));
  send(subscription(Type::AUTO_DELIVERY_CONFIGURED, "https://a.example", "Y"));
  sent = send(subscription(Type::AUTO_DELIVERY_CONFIGURED, "https://a.example", "X"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].getParams(), (Lines{{"0", "https://a.example"},
                                        {"1", kPad + "Auto upload"},
                                        {"2", kPad + "Waiting for folder changes"},
                                        {"3", kPad + "/home/u/out"},
                                        {"4", kPad + "Auto upload"},
                                        {"5", kPad + "Waiting for folder changes"},
                                        {"6", kPad + "/home/u/out"},
                                        {"7", "https://b.example"},
                                        {"8", kPad + "Auto download"},
                                        {"9", kPad + "Waiting for portal updates"},
                                        {"10", kPad + "/home/u/in"}}));

  // Progress changes only its own status line: Y's is line 5 now.
  sent = send(progress("https://a.example", "Y", "1536", "10485760", "15"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].getType(), Type::GUI_UPDATE_AUTO_DELIVERY_PROGRESS);
  // 1536 / 1024 = 1.5 KB and 10485760 / (1024 * 1024) = 10 MB, each padded on the left to nine
  // characters. A single key is sent, so the other lines of the menu keep their text.
  EXPECT_EQ(sent[0].getParams(), (Lines{{"5", kPad + "   1.5 KB/    10 MB  15 %"}}));
  // The end of a transfer brings back the waiting text on the same line, again without sending the
  // whole block.
  sent = send(subscription(Type::AUTO_DELIVERY_POST_TRANSFER_EVENT, "https://a.example", "Y"));
  EXPECT_EQ(sent.at(0).getParams(), (Lines{{"5", kPad + "Waiting for folder changes"}}));
}

TEST_F(AutoDeliveryMenu, ANoLongerConfiguredSubscriptionStaysUntilItsTransferEnds) {
  send(subscription(Type::AUTO_DELIVERY_CONFIGURED, "https://a.example", "X"));
  // Progress marks the subscription as transferring even when it reports 0 of 0 bytes; the removal
  // that follows is put off because of it.
  send(progress("https://a.example", "X", "0", "0", "0"));
  EXPECT_TRUE(
      send(subscription(Type::AUTO_DELIVERY_NOT_CONFIGURED, "https://a.example", "X")).empty())
      << "nothing while it transfers";
  // The end of the transfer carries out the removal that was put off. With no entry left, the
  // adapter asks for the block to be hidden instead of sending an empty list of lines.
  auto sent = send(subscription(Type::AUTO_DELIVERY_POST_TRANSFER_EVENT, "https://a.example", "X"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].getType(), Type::GUI_HIDE_AUTO_DELIVERY_MENU) << "it was the last";
  EXPECT_TRUE(sent[0].getParams().empty());

  // Idle: it goes at once; what is not listed is ignored silently.
  send(subscription(Type::AUTO_DELIVERY_CONFIGURED, "https://a.example", "X"));
  send(subscription(Type::AUTO_DELIVERY_CONFIGURED, "https://a.example", "Y"));
  // Q was not configured, so its removal changes nothing and no lines are sent, though X and Y are
  // listed.
  EXPECT_TRUE(
      send(subscription(Type::AUTO_DELIVERY_NOT_CONFIGURED, "https://a.example", "Q")).empty());
  sent = send(subscription(Type::AUTO_DELIVERY_NOT_CONFIGURED, "https://a.example", "X"));
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].getParams().size(), 4u) << "the portal and Y's three lines";
  sent = send(subscription(Type::AUTO_DELIVERY_NOT_CONFIGURED, "https://a.example", "Y"));
  EXPECT_EQ(sent.at(0).getType(), Type::GUI_HIDE_AUTO_DELIVERY_MENU);
}

TEST_F(AutoDeliveryMenu, EventsForUnlistedSubscriptionsAreLoggedAndDropped) {
  // Made before the first message, so it sees the errors logged for the rows below.
  LogCapture capture;
  // With X on this portal listed, each row is wrong in one part: a known id at an unknown portal,
  // or an unknown id at the known portal. The logged line must name the part that failed.
  send(subscription(Type::AUTO_DELIVERY_CONFIGURED, "https://a.example", "X"));
  const struct {
    UserCommandMessage message;
    const char* line;
  } rows[] = {
      // clang-format off
      {progress("https://other.example", "X", "1", "2", "50"),
       "Cannot handle progress event because portal \"https://other.example\" was not found in list of menu items"},
      {progress("https://a.example", "Q", "1", "2", "50"),
       "Cannot handle progress event because Auto Delivery ID \"Q\" was not found in list of menu items"},
      {subscription(Type::AUTO_DELIVERY_POST_TRANSFER_EVENT, "https://other.example", "X"),
       "Cannot handle post-transfer event because portal \"https://other.example\""},
      {subscription(Type::AUTO_DELIVERY_POST_TRANSFER_EVENT, "https://a.example", "Q"),
       "Cannot handle post-transfer event because Auto Delivery ID \"Q\""},
      // clang-format on
  };
  // A dropped event must leave the menu alone and log its error once. The texts of the rows
  // differ, so a count of 1 is not disturbed by the rows before.
  for (const auto& row : rows) {
    EXPECT_TRUE(send(row.message).empty()) << row.line;
    EXPECT_EQ(capture.count(logger::ERROR, row.line), 1u) << row.line;
  }
  // A number the bus carries badly is ignored where the subscription is read,
  // so the line still shows.
  UserCommandMessage oddFrequency =
      subscription(Type::AUTO_DELIVERY_CONFIGURED, "https://a.example", "Y");
  oddFrequency.setParam("transferFrequency", "often");
  EXPECT_FALSE(send(oddFrequency).empty());
}

// formatProgress() is called on a message alone, with no adapter or bus. The expected text starts
// with the four-space indent, then come the two sizes in nine columns each.
TEST(AutoDeliveryProgressText, SizesAreRightAlignedInNineColumns) {
  // In the last row "12abc" counts as 12 bytes and the empty total as 0, while the percentage is
  // shown as it was sent, "7.5", without rounding. "12 B" has four characters, so five spaces pad
  // it after the indent.
  const struct {
    const char* done;
    const char* total;
    const char* percent;
    const char* text;
  } rows[] = {
      // clang-format off
      {"0", "0", "0", "          0 B/      0 B  0 %"},
      {"1536", "10485760", "15", "       1.5 KB/    10 MB  15 %"},
      {"12abc", "", "7.5", "         12 B/      0 B  7.5 %"},  // leading digits only
      // clang-format on
  };
  for (const auto& row : rows) {
    UserCommandMessage message(Type::AUTO_DELIVERY_PROGRESS_EVENT);
    message.setParam("bytesTransferred", row.done);
    message.setParam("totalBytes", row.total);
    message.setParam("percentComplete", row.percent);
    EXPECT_EQ(ui::AutoDeliveryGuiAdapter::formatProgress(message), row.text);
  }
}

// From the module's messages to the menu's lines, through both parts.
TEST(AutoDeliveryMenuLines, TheHandlerPutsTheAdaptersLinesIntoTheMenu) {
  auto bus = std::make_shared<EventNotifier>();
  RecordingScreen screen;
  ui::BrevantoUIControl::Parts parts;
  parts.menuBar.screen = &screen;
  parts.menuBar.bus = [bus] { return bus; };
  // Background work runs at once on the calling thread, so the menu bar needs no queue of its own
  // here.
  parts.menuBar.background = [](std::function<void()> work) { work(); };
  ui::BrevantoUIControl control(parts);
  control.configure();
  auto handler = ui::AppAutoDeliveryUIHandler::create(std::make_shared<RecordingResponder>(), bus,
                                                      control, screen);
  ui::AutoDeliveryGuiAdapter adapter([bus] { return bus; });
  // Both the handler and the adapter must be in place before the first message is published, or
  // there would be nobody to turn it into lines or to show them.
  adapter.subscribe();

  bus->notify(subscription(Type::AUTO_DELIVERY_CONFIGURED, "https://a.example", "X"));
  bus->notify(progress("https://a.example", "X", "2048", "4096", "50"));
  const ui::MenuBarController& bar = *control.getMenuBarController();
  std::vector<std::string> titles;
  ASSERT_TRUE(play(screen, [&] {
    // Read on the main thread, which changes the menu.
    ASSERT_TRUE(wait_until([&] {
      onMain(screen, [&] {
        // The condition is tried again until it holds, so the titles of the last try must go first
        // or the count would keep growing.
        titles.clear();
        for (const ui::MenuItem& item : bar.menu()->items()) titles.push_back(item.title);
      });
      // The size is checked before titles[5] is read, which keeps the index in range. Waiting for
      // "50 %" as well makes sure the progress has arrived, not just the configured lines.
      return titles.size() == 14 && titles[5].find("50 %") != std::string::npos;
    }));
  }));
  EXPECT_EQ(titles[3], "https://a.example");
  EXPECT_EQ(titles[4], kPad + "Auto upload");
  EXPECT_EQ(titles[5], kPad + "     2 KB/     4 KB  50 %");
  EXPECT_EQ(titles[6], kPad + "/home/u/out");
  adapter.unsubscribe();
}

}  // namespace
