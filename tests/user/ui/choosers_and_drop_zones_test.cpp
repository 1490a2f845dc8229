// The choosers and drop zones below the screen, on the recording screen:
// the main loop runs on the test's thread while a second thread plays the
// callers (the page's handlers) and the user. Each request must be answered
// exactly once, off the main thread. Runs under ThreadSanitizer too.

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "tests/support/recording_screen.h"
#include "tests/support/wait.h"
#include "tests/user/ui/ui_parts.h"
#include "user/ui/background_queue.h"
#include "user/ui/drag_and_drop_presenter.h"
#include "user/ui/file_system_chooser_manager.h"

using namespace brevanto::test;
using ui::DropPaths;

namespace {

using Paths = std::vector<std::string>;

// What requesters were answered, with the thread each answer ran on.
template <typename Answer>
class Answers {
 public:
  // Answers arrive on other threads while the test waits, so both lists grow under one lock and
  // the same index in each belongs to the same answer.
  void add(Answer answer) {
    std::lock_guard<std::mutex> lock(mutex_);
    answers_.push_back(std::move(answer));
    threads_.push_back(std::this_thread::get_id());
  }
  // Returns a copy made under the lock, so a test can go through it while further answers come in.
  std::vector<Answer> all() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return answers_;
  }
  // Satisfied by more answers than asked for, so a surplus answer does not make the wait time out;
  // the tests compare the exact number afterwards.
  bool waitFor(std::size_t count) const {
    return wait_until([&] { return all().size() >= count; });
  }
  // Also true when nothing has been answered yet, so it says something only after waitFor().
  bool noneOn(std::thread::id thread) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& id : threads_) {
      if (id == thread) return false;
    }
    return true;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Answer> answers_;
  std::vector<std::thread::id> threads_;
};

SelectionResult chosen(Paths paths) {
  SelectionResult result;
  result.paths = std::move(paths);
  result.result = SelectionResult::kChosen;
  return result;
}

// The screen and the background queue are declared before the manager because its constructor
// takes both.
class Choosers : public ::testing::Test {
 protected:
  RecordingScreen screen;
  ui::BackgroundQueue background{2};
  std::shared_ptr<ui::FileSystemChooserManager> manager =
      std::make_shared<ui::FileSystemChooserManager>(screen, background.executor(),
                                                     std::make_shared<RecordingOpener>());
  Answers<SelectionResult> answers;
  // One completion serves several requests, so the order in the list is what tells their answers
  // apart.
  ui::FileChooserCompletion record = [this](const SelectionResult& r) { answers.add(r); };
};

TEST_F(Choosers, EachPanelAnswersItsOwnRequesterOnceOffTheMainThread) {
  // play() runs the main loop on the test's own thread, so this id is the one no answer may have
  // run on.
  const auto main = std::this_thread::get_id();
  ASSERT_TRUE(play(screen, [&] {
    manager->showFileChooser(record);
    ASSERT_TRUE(screen.waitForPanels(1));
    EXPECT_EQ(manager->currentFileSystemChooserCount(), 1u);
    screen.answerPanel(chosen({"/home/u/a.txt", "/home/u/dir"}));
    ASSERT_TRUE(answers.waitFor(1));
    manager->showFolderChooser(record);
    ASSERT_TRUE(screen.waitForPanels(2));
    SelectionResult cancelled;
    cancelled.result = SelectionResult::kCancelled;
    // A cancelled panel is given a path on purpose, to show that the manager drops it rather than
    // passing it on.
    cancelled.paths = {"/ignored"};
    screen.answerPanel(cancelled);
    ASSERT_TRUE(answers.waitFor(2));
  }));
  const auto all = answers.all();
  ASSERT_EQ(all.size(), 2u);
  // Compared with plain numbers, not the named constants, so a change of the values that
  // requesters receive would be noticed.
  EXPECT_EQ(all[0].result, 1u);
  EXPECT_EQ(all[0].paths, (Paths{"/home/u/a.txt", "/home/u/dir"}));
  EXPECT_EQ(all[1].result, 2u);
  EXPECT_TRUE(all[1].paths.empty()) << "only a confirmed panel gives paths";
  EXPECT_TRUE(answers.noneOn(main));
  const auto panels = screen.panels();
  // The file chooser takes several items, files and folders alike; the folder chooser takes a
  // single folder.
  EXPECT_TRUE(panels[0].multiple && panels[0].chooseFiles && panels[0].chooseFolders);
  EXPECT_TRUE(!panels[1].multiple && !panels[1].chooseFiles && panels[1].chooseFolders);
  EXPECT_EQ(manager->currentFileSystemChooserCount(), 0u);
}

// The cancel and the next request follow each other without waiting for the first answer, so the
// manager has to finish one panel and open another by itself.
TEST_F(Choosers, ALaterRequestAbortsTheOpenPanelWhichStillAnswersThenOpensItsOwn) {
  ASSERT_TRUE(play(screen, [&] {
    manager->cancelCurrentFileSystemChoosers();  // none open: nothing to end
    manager->showFileChooser(record);
    ASSERT_TRUE(screen.waitForPanels(1));
    manager->cancelCurrentFileSystemChoosers();
    manager->showFileChooser(record);
    // The user has not answered yet, so this first answer can come only from the abort. Waiting
    // for it here fixes the order checked below: aborted first, then chosen.
    ASSERT_TRUE(answers.waitFor(1));
    ASSERT_TRUE(screen.waitForPanels(2));
    screen.answerPanel(chosen({"/home/u/b"}));
    ASSERT_TRUE(answers.waitFor(2));
  }));
  const auto all = answers.all();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].result, 0u) << "aborted";
  EXPECT_TRUE(all[0].paths.empty());
  EXPECT_EQ(all[1].paths, Paths{"/home/u/b"});
}

// Both requests and the cancel are made before play() starts the main loop, so no panel has had a
// chance to open.
TEST_F(Choosers, AChooserClosedBeforeItsPanelOpenedNeverOpensOneAndAnswersAborted) {
  manager->showFolderChooser(record);
  manager->showFileChooser(nullptr);  // no completion: its result is dropped
  manager->cancelCurrentFileSystemChoosers();
  // Two choosers were closed but one answer is expected, as the second request gave no completion
  // to call.
  ASSERT_TRUE(play(screen, [&] { ASSERT_TRUE(answers.waitFor(1)); }));
  EXPECT_TRUE(screen.panels().empty());
  ASSERT_EQ(answers.all().size(), 1u);
  EXPECT_EQ(answers.all()[0].result, 0u);
}

// The presenter and its zones.
class DropZones : public ::testing::Test {
 protected:
  // A zone hangs from this view; without one, requests are refused at once, as a later test shows.
  DropZones() { presenter->setPositioningView(screen.createStatusItem()); }

  using Answer = std::pair<DropPaths, std::int64_t>;
  // The tag travels with the answer, so a test can tell which request was answered and in which
  // order.
  ui::DropZoneCompletion record(const std::string& tag) {
    return [this, tag](const DropPaths& paths, std::int64_t action) {
      answers.add({tag, {paths, action}});
    };
  }
  // The zone the screen made n-th (1-based), once it exists.
  std::shared_ptr<RecordingScreen::Zone> zone(std::size_t n) {
    EXPECT_TRUE(wait_until([&] { return screen.zones().size() >= n; }));
    // EXPECT_TRUE does not stop the function when the wait fails, so the size is checked again
    // before the index is used. The count starts at 1, hence n - 1.
    return screen.zones().size() >= n ? screen.zones()[n - 1] : nullptr;
  }
  // Plays the view's part on the main thread.
  void view(std::size_t n, const std::function<void(ui::DropZone::Events&)>& act) {
    auto shown = zone(n);
    ASSERT_NE(shown, nullptr);
    // The user can act only on a zone that is on show, so the events wait for its first showing. A
    // failed ASSERT here leaves this helper alone, not the test that called it.
    ASSERT_TRUE(wait_until([&] { return shown->shows > 0; }));
    onMain(screen, [&] { act(shown->events); });
  }

  RecordingScreen screen;
  ui::BackgroundQueue background{2};
  std::shared_ptr<ui::DragAndDropPresenter> presenter =
      std::make_shared<ui::DragAndDropPresenter>(screen, background.executor());
  Answers<std::pair<std::string, Answer>> answers;
};

TEST_F(DropZones, DroppedFilesReachTheRequesterAndTheZoneIsGone) {
  const auto main = std::this_thread::get_id();
  ASSERT_TRUE(play(screen, [&] {
    presenter->presentDropViewForRequestSession("S", record("large"));
    // Entering offers the paths, and the later ended() is what delivers them; between the two
    // calls the zone shows the label for a drag over it.
    view(1, [](auto& events) { events.entered(Paths{"/home/u/a", "/home/u/b"}); });
    EXPECT_EQ(zone(1)->looksSeen().back().label, "Drop files");
    view(1, [](auto& events) { events.ended(); });
    ASSERT_TRUE(answers.waitFor(1));
  }));
  const auto all = answers.all();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].second.first, (Paths{"/home/u/a", "/home/u/b"}));
  // A drop reports action 0, the number a refused request gets too, so it is the paths that tell
  // the two apart.
  EXPECT_EQ(all[0].second.second, 0);
  EXPECT_TRUE(answers.noneOn(main));
  EXPECT_EQ(presenter->dragAndDropViewController(), nullptr);
  EXPECT_EQ(presenter->zonesNotAnswered(), 0u);
  EXPECT_EQ(zone(1)->shownKind, ui::DropZone::Kind::large);
  EXPECT_EQ(zone(1)->shownAnchor.x, 700) << "below the menu-bar item";
}

// Each step waits for its answer before the next begins, which makes the order of the list at the
// end predictable.
TEST_F(DropZones, EveryRequestIsAnsweredOnceWhateverReplacesOrRefusesIt) {
  ASSERT_TRUE(play(screen, [&] {
    presenter->presentDropViewForRequestSession("S", record("first"));
    ASSERT_TRUE(wait_until([&] { return zone(1)->shows == 1; }));
    // The same session and kind: the zone stays, the repeat is refused.
    presenter->presentDropViewForRequestSession("S", record("repeat"));
    // The refused repeat is answered while the first request still waits, which is why "repeat"
    // comes before "first" in the expected order.
    ASSERT_TRUE(answers.waitFor(1));
    EXPECT_TRUE(zone(1)->open);
    // The prompt for S replaces the large zone.
    presenter->presentPromptViewForRequestSession("S", record("prompt"));
    ASSERT_TRUE(answers.waitFor(2));
    // The close button answers with action 2 and no paths.
    view(2, [](auto& events) { events.pressed(ui::DropViewButtonActionClose); });
    ASSERT_TRUE(answers.waitFor(3));
    // Two requests of one page before either shows: the first never shows.
    onMain(screen, [&] {
      // Both calls run in one piece of work on the main thread, so the loop cannot show the first
      // zone before the second request replaces it.
      presenter->presentPromptViewForRequestSession("T", record("superseded"));
      presenter->presentDropViewForRequestSession("T", record("latest"));
    });
    ASSERT_TRUE(answers.waitFor(4));
    // Another page, while that zone stands: refused, the zone stays.
    const auto standing = zone(3);
    ASSERT_NE(standing, nullptr);
    ASSERT_TRUE(wait_until([&] { return standing->shows == 1; }));
    presenter->presentPromptViewForRequestSession("U", record("another page"));
    ASSERT_TRUE(answers.waitFor(5));
    EXPECT_TRUE(standing->open);
    // The drag carries something other than files, so the drop that follows ends the zone with an
    // answer but without paths.
    view(3, [](auto& events) { events.entered(std::nullopt); });  // not files
    view(3, [](auto& events) { events.ended(); });
    ASSERT_TRUE(answers.waitFor(6));
  }));
  const auto all = answers.all();
  ASSERT_EQ(all.size(), 6u);
  const std::vector<std::pair<std::string, std::int64_t>> expected = {
      {"repeat", 0},     {"first", 0},        {"prompt", 2},
      {"superseded", 0}, {"another page", 0}, {"latest", 0}};
  for (std::size_t i = 0; i < all.size(); ++i) {
    EXPECT_EQ(all[i].first, expected[i].first);
    EXPECT_EQ(all[i].second.second, expected[i].second) << all[i].first;
    EXPECT_FALSE(all[i].second.first.has_value()) << all[i].first << ": nothing dropped";
  }
  EXPECT_EQ(screen.zones().size(), 3u) << "the superseded zone never showed";
  EXPECT_EQ(presenter->zonesNotAnswered(), 0u);
}

TEST_F(DropZones, WithNowhereToHangAZoneIsRefusedAtOnce) {
  // Takes back the view set by the fixture's constructor, leaving no place to show a zone.
  presenter->setPositioningView(nullptr);
  ASSERT_TRUE(play(screen, [&] {
    presenter->presentPromptViewForRequestSession("S", record("unanchored"));
    ASSERT_TRUE(answers.waitFor(1));
  }));
  EXPECT_TRUE(screen.zones().empty());
  EXPECT_EQ(presenter->zonesNotAnswered(), 0u);
}

TEST_F(DropZones, TheLargeZoneClosesWhenTheUserGoesElsewhereButNotOnceADragCame) {
  ASSERT_TRUE(play(screen, [&] {
    presenter->presentDropViewForRequestSession("S", record("elsewhere"));
    // No drag has come over this zone, so a click or move elsewhere ends it, and its requester is
    // answered without paths.
    view(1, [](auto& events) { events.outside(); });
    ASSERT_TRUE(answers.waitFor(1));
    presenter->presentDropViewForRequestSession("S", record("dragged"));
    view(2, [](auto& events) {
      events.entered(Paths{"/home/u/a"});
      events.outside();  // the drag goes on: the zone stays
    });
    EXPECT_TRUE(zone(2)->open);
    // Withdrawn while a drag is over it: no paths, though some were offered.
    presenter->cancelAnyPresentedView();
    // Withdrawing the zone still answers its requester. The path offered by entered() must not
    // reach it, as the user did not let go of the files.
    ASSERT_TRUE(answers.waitFor(2));
  }));
  const auto all = answers.all();
  EXPECT_FALSE(all.at(0).second.first.has_value());
  EXPECT_FALSE(all.at(1).second.first.has_value());
}

TEST_F(DropZones, ThePromptShiftsWhileADragIsOverItAndComesBackEachTime) {
  ASSERT_TRUE(play(screen, [&] {
    presenter->presentPromptViewForRequestSession("S", record("prompt"));
    // Three rounds show that the shift is set, not added up: a shift added to the last one would
    // read 98 instead of 49 if leaving did not undo it.
    for (int i = 0; i < 3; ++i) {
      view(1, [](auto& events) { events.entered(Paths{"/home/u/a"}); });
      const auto over = zone(1)->looksSeen().back();
      EXPECT_EQ(over.shiftDown, 49);
      EXPECT_FALSE(over.optionsShown);
      EXPECT_EQ(over.image, "files_dragged");
      EXPECT_EQ(over.labelColour, (ui::Rgb{0x78, 0xd3, 0xff}));
      view(1, [](auto& events) { events.exited(); });
    }
    // Read after the last round's exited(), so these are the values the prompt returns to, not
    // those it started with.
    const auto idle = zone(1)->looksSeen().back();
    EXPECT_EQ(idle.shiftDown, 0);
    EXPECT_TRUE(idle.optionsShown);
    EXPECT_EQ(idle.image, "files");
    EXPECT_EQ(idle.label, "Drag files here");
    EXPECT_EQ(idle.labelColour, (ui::Rgb{0x8a, 0x8a, 0x8a}));
    view(1, [](auto& events) { events.pressed(ui::DropViewButtonActionSelectFiles); });
    ASSERT_TRUE(answers.waitFor(1));
  }));
  // The button's number is passed on as the action. The three drags before it offered a path each
  // time, and leaving the zone took it back.
  EXPECT_EQ(answers.all()[0].second.second, 1) << "select files";
  EXPECT_FALSE(answers.all()[0].second.first.has_value()) << "the drag left: no paths";
}

}  // namespace
