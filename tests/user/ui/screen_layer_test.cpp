// The screen layer below the toolkit: the two hops to the main thread, the
// menu model, and the headless screen's answers.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/wait.h"
#include "user/ui/headless_screen.h"
#include "user/ui/main_queue.h"
#include "user/ui/menu_model.h"

using namespace brevanto::test;

// Posts work of both kinds, with a modal window opened in the middle, and reads the rules of the
// queue from the order in which the pieces ran.
TEST(MainQueue, PlainWorkRunsDuringAModalWindowAndDefaultModeWorkWaitsForItsEnd) {
  int wakes = 0;
  ui::MainQueue queue([&] { ++wakes; });
  std::vector<std::string> ran;
  queue.postDefaultMode([&] {
    ran.push_back("default 1");
    // A modal window opened by a piece of default-mode work: its own loop
    // runs what may run inside it.
    auto modal = queue.beginModal();
    queue.post([&] { ran.push_back("plain inside"); });
    queue.postDefaultMode([&] { ran.push_back("default inside"); });
    // A nested run, as a modal window's own loop would make. It takes only the plain work and
    // leaves all default-mode work queued.
    queue.runPending();
    ran.push_back("modal closes");
  });
  queue.post([&] { ran.push_back("plain 1"); });
  queue.postDefaultMode([&] { ran.push_back("default 2"); });
  // Each post wakes the loop once, even before anything has run.
  EXPECT_EQ(wakes, 3);
  queue.runPending();
  // Plain work goes first although it was posted second. "default 2" was already queued when
  // "default inside" was posted, so it runs before it once the modal window is gone.
  EXPECT_EQ(ran, (std::vector<std::string>{"plain 1", "default 1", "plain inside", "modal closes",
                                           "default 2", "default inside"}));
}

TEST(MainQueue, TheEndOfAModalWindowWakesTheLoopForWaitingWork) {
  int wakes = 0;
  ui::MainQueue queue([&] { ++wakes; });
  {
    auto modal = queue.beginModal();
    EXPECT_TRUE(queue.inModal());
    queue.postDefaultMode([] {});
    queue.runPending();  // nothing may run
    // The one wake is from the post. Running the queue inside the modal window neither ran the
    // work nor woke the loop again.
    EXPECT_EQ(wakes, 1);
  }
  EXPECT_FALSE(queue.inModal());
  // The second wake comes from the guard's end. Without it the loop could sleep on with work in
  // the queue.
  EXPECT_EQ(wakes, 2);
  // Empties the queue, so that the next modal window ends with nothing waiting and must not wake
  // the loop.
  queue.runPending();
  {
    auto empty = queue.beginModal();
    queue.runPending();
  }
  EXPECT_EQ(wakes, 2) << "nothing waited";
}

TEST(MainQueueThreads, WorkPostedFromManyThreadsRunsOnceEachInEachThreadsOrder) {
  ui::HeadlessMainLoop loop;
  constexpr int kThreads = 4;
  constexpr int kEach = 300;
  // One list for each poster, written only by work on the loop's thread, so no lock is needed.
  std::vector<std::vector<int>> seen(kThreads);
  std::atomic<int> done{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        auto work = [&, t, i] {
          seen[t].push_back(i);
          // The last of the 4 * 300 = 1200 pieces ends the loop, whichever kind of work it is.
          if (++done == kThreads * kEach) loop.terminate();
        };
        // Even numbers go as plain work and odd ones as default-mode work, so the number alone
        // tells later which way it went.
        if (i % 2 == 0) {
          loop.post(work);
        } else {
          loop.postDefaultMode(work);
        }
      }
    });
  }
  // A time limit: if work is lost, this thread ends the loop, so the test fails at the count below
  // instead of hanging.
  std::thread bound([&] {
    if (!wait_until([&] { return done.load() == kThreads * kEach; })) loop.terminate();
  });
  loop.run();
  // Joined before the assertion, because a failed ASSERT returns at once and destroying a running
  // std::thread ends the process.
  for (auto& poster : posters) poster.join();
  bound.join();
  ASSERT_EQ(done.load(), kThreads * kEach);
  for (int t = 0; t < kThreads; ++t) {
    // Each hop keeps its own order.
    std::vector<int> plain, deferred;
    // No order is promised between the two kinds, so 0, 2, 4 and 1, 3, 5 are separated and checked
    // on their own.
    for (int i : seen[t]) (i % 2 == 0 ? plain : deferred).push_back(i);
    EXPECT_TRUE(std::is_sorted(plain.begin(), plain.end()));
    EXPECT_TRUE(std::is_sorted(deferred.begin(), deferred.end()));
    EXPECT_EQ(seen[t].size(), static_cast<std::size_t>(kEach));
  }
}

TEST(MainLoop, TerminateFromAnotherThreadEndsRunAndDropsQueuedWork) {
  ui::HeadlessMainLoop loop;
  std::atomic<int> ran{0};
  loop.post([&] {
    ++ran;
    loop.terminate();
    // Posted after terminate, so it must be dropped, and the count stays at 1.
    loop.post([&] { ++ran; });
  });
  loop.run();
  EXPECT_EQ(ran, 1);
  EXPECT_TRUE(loop.isMainThread());
  std::thread other([&] { EXPECT_FALSE(loop.isMainThread()); });
  other.join();
}

TEST(MenuModel, EntriesAreFoundByTagAndOnlyVisibleEnabledOnesAct) {
  ui::MenuModel menu;
  int changes = 0;
  std::vector<std::string> clicked;
  menu.setChangeListener([&] { ++changes; });
  menu.add(ui::menuEntry(0, "Version 1.2.3"));
  menu.add(ui::menuSeparator(2));
  menu.add(ui::menuEntry(9, "Quit", [&] { clicked.push_back("quit"); }));
  // Inserted before Quit, which moves from index 2 to 3.
  menu.insert(2, ui::menuEntry(5, "Hidden", [&] { clicked.push_back("hidden"); }));
  menu.modifyTag(5, [](ui::MenuItem& item) { item.hidden = true; });
  EXPECT_FALSE(menu.modifyTag(42, [](ui::MenuItem&) {}));
  // Three adds, one insert and one successful change make five. The change for the unknown tag 42
  // returns false and is not announced.
  EXPECT_EQ(changes, 5);
  EXPECT_EQ(menu.indexOfTag(9), 3u);
  EXPECT_FALSE(menu.indexOfTag(42).has_value());
  EXPECT_FALSE(menu.at(0).enabled()) << "no action: disabled";
  EXPECT_FALSE(menu.at(1).enabled()) << "a separator";
  // Tries every entry in turn: no action, a separator, hidden, then Quit. Only index 3 acts, and
  // the indexes past the end are ignored.
  for (std::size_t i = 0; i < 6; ++i) menu.activate(i);  // 4 and 5 are past the end
  EXPECT_EQ(clicked, std::vector<std::string>{"quit"});
}

TEST(MenuModel, AnActionMayRebuildTheMenu) {
  ui::MenuModel menu;
  // The action removes the very entry it belongs to, so activate must not depend on that entry
  // once the action has started.
  menu.add(ui::menuEntry(1, "Rebuild", [&] {
    menu.clear();
    menu.add(ui::menuEntry(2, "Fresh"));
  }));
  menu.activate(0);
  ASSERT_EQ(menu.count(), 1u);
  EXPECT_EQ(menu.at(0).title, "Fresh");
}

TEST(HeadlessScreen, QuestionsGetTheAnswerOfAClosedWindow) {
  LogCapture capture;
  // The answer is logged at INFO, so that level has to be on for the last check to find it.
  ScopedLoggerLevel level("HeadlessScreen", logger::INFO);
  ui::HeadlessScreen screen;
  EXPECT_TRUE(screen.isHeadless());
  ui::AlertSpec alert;
  alert.message = "Install now?";
  alert.buttons = {"Install", "Later"};
  EXPECT_EQ(screen.runAlert(alert), ui::AlertResponse::closed);
  ui::OpenPanelSpec panel;
  const SelectionResult chosen = screen.runOpenPanel(panel);
  EXPECT_EQ(chosen.result, SelectionResult::kCancelled);
  EXPECT_TRUE(chosen.paths.empty());
  EXPECT_FALSE(screen.openLocation("/tmp"));
  EXPECT_FALSE(screen.createStatusItem()->isShown());

  std::vector<std::string> answers;
  auto dialog = screen.createCustomDialog();
  ui::CustomDialogSpec spec;
  spec.message = "An update to the Brevanto App is available.";
  // Only submit and cancel are given a callback, and the third stays empty. A closed window counts
  // as cancel.
  dialog->show(spec,
               {[&] { answers.push_back("submit"); }, [&] { answers.push_back("cancel"); }, {}});
  auto zone = screen.createDropZone();
  ui::DropZone::Events events;
  events.closed = [&] { answers.push_back("zone closed"); };
  zone->show(ui::DropZone::Kind::prompt, {}, events);
  EXPECT_TRUE(answers.empty()) << "answered as a click would, from the main loop";
  // Posted after the dialog and the zone have queued their answers, so the loop ends only when
  // both have been given.
  screen.mainLoop().post([&] { screen.mainLoop().terminate(); });
  screen.mainLoop().run();
  EXPECT_EQ(answers, (std::vector<std::string>{"cancel", "zone closed"}));
  EXPECT_EQ(capture.count(logger::INFO, "no screen: alert \"Install now?\" answered as closed"),
            1u);
}
