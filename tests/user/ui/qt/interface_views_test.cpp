// The interface's windows on Qt's offscreen platform, driven as a user would:
// the open panel answered OK, Cancel or aborted by a later request, a drop
// zone that gets files dragged onto it (a real drag's uri-list), and the
// install dialog's buttons, link and window close.

#include <gtest/gtest.h>

#include <QApplication>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileDialog>
#include <QLabel>
#include <QMimeData>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QUrl>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "foundation/module/i_event_notifier.h"
#include "framework/process/event_notifier.h"
#include "tests/support/bus_recorders.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/user/ui/qt/qt_application.h"
#include "tests/user/ui/ui_parts.h"
#include "user/ui/drag_and_drop_presenter.h"
#include "user/ui/file_system_chooser_manager.h"
#include "user/ui/install_dialog.h"
#include "user/ui/qt/qt_screen.h"
#include "user/ui/qt/qt_views.h"

using namespace brevanto::test;

namespace {

// Holds no state of its own: a test makes its own screen or dialog and shares just the application
// object, which Qt needs before any widget can be built.
class InterfaceViews : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qt_application(true); }

  static bool pumpUntil(const std::function<bool()>& done) { return pump_until(done); }

  // The open panel on screen, once it is.
  static QFileDialog* panel() {
    // Null both when no modal widget is up and when the active one is not a file dialog, since
    // qobject_cast passes null through; callers need a single null check.
    return qobject_cast<QFileDialog*>(QApplication::activeModalWidget());
  }
};

TEST_F(InterfaceViews, ChoosersAnswerOkCancelOrAbortedEachOnceOffTheMainThread) {
  TempDir dir;
  const std::string file = dir.write("report one.txt", "x").string();
  auto owned = qt_screen();
  ui::QtScreen& screen = *owned;
  ui::BackgroundQueue background(2);
  auto manager = std::make_shared<ui::FileSystemChooserManager>(
      screen, background.executor(), std::make_shared<RecordingOpener>());

  // Guards results: the manager is given a background executor, so record may run on another
  // thread while this one polls count().
  std::mutex mutex;
  std::vector<SelectionResult> results;
  const auto record = [&](const SelectionResult& result) {
    std::lock_guard<std::mutex> lock(mutex);
    results.push_back(result);
  };
  // Locks just for the length of one poll, so record can get in between two polls.
  const auto count = [&] {
    std::lock_guard<std::mutex> lock(mutex);
    return results.size();
  };

  // A panel runs its own loop inside the one pumping here: the user's part
  // is played by a timer that acts on each new panel, in turn.
  std::vector<std::function<void(QFileDialog*)>> steps = {
      [&](QFileDialog* shown) {  // OK with a chosen file
        EXPECT_EQ(shown->fileMode(), QFileDialog::ExistingFiles);
        shown->setDirectory(QString::fromStdString(dir.path().string()));
        shown->selectFile(QString::fromStdString(file));
        // QFileDialog makes done() protected, so the call goes through QDialog, where it is
        // public; being virtual, it still runs the file dialog's own version.
        static_cast<QDialog*>(shown)->done(QDialog::Accepted);
      },
      [&](QFileDialog* shown) {  // Cancel, on the folder panel
        EXPECT_EQ(shown->fileMode(), QFileDialog::Directory);
        static_cast<QDialog*>(shown)->reject();
      },
      [&](QFileDialog*) {  // a later request closes it as aborted and opens its own
        // Runs while the third request's panel is still open. The cancel must come first: it gives
        // that request its aborted answer, and the new request then opens the panel that the last
        // step rejects.
        manager->cancelCurrentFileSystemChoosers();
        manager->showFileChooser(record);
      },
      [&](QFileDialog* shown) { static_cast<QDialog*>(shown)->reject(); },
  };
  std::size_t next = 0;
  // Declared after steps and next, so it is destroyed before them; its handler refers to both and
  // stays connected for as long as the timer lives.
  QTimer user;
  QObject::connect(&user, &QTimer::timeout, [&] {
    // Marked, not remembered by address: the next panel may take its place.
    QFileDialog* shown = panel();
    // An unset property reads as false, so a fresh panel passes. The bound on next leaves a panel
    // beyond the script untouched instead of indexing past the end.
    if (shown == nullptr || shown->property("handled").toBool() || next >= steps.size()) return;
    shown->setProperty("handled", true);
    // The panel is marked and next moved on before the step runs, so a tick arriving during a step
    // cannot play that step again.
    steps[next++](shown);
  });
  user.start(10);

  manager->showFileChooser(record);
  ASSERT_TRUE(pumpUntil([&] { return count() == 1; }));
  manager->showFolderChooser(record);
  ASSERT_TRUE(pumpUntil([&] { return count() == 2; }));
  manager->showFileChooser(record);
  // Two more answers from one call here: the aborted request and the one its step makes in its
  // place, taking the count from 2 to 4.
  ASSERT_TRUE(pumpUntil([&] { return count() == 4; }));
  user.stop();

  // Held to the end of the test, so count() must not be called below: the mutex is not recursive.
  std::lock_guard<std::mutex> lock(mutex);
  // The codes follow the steps: 1 for OK, 2 for Cancel, 0 for aborted. Paths come with the first
  // and are empty for the cancelled folder panel.
  EXPECT_EQ(results[0].result, 1u);
  EXPECT_EQ(results[0].paths, std::vector<std::string>{file});
  EXPECT_EQ(results[1].result, 2u);
  EXPECT_TRUE(results[1].paths.empty());
  EXPECT_EQ(results[2].result, 0u) << "aborted";
  EXPECT_EQ(results[3].result, 2u);
  EXPECT_EQ(manager->currentFileSystemChooserCount(), 0u);
}

TEST_F(InterfaceViews, FilesDraggedOntoTheDropZoneReachItsRequesterWithTheirPaths) {
  auto owned = qt_screen();
  ui::QtScreen& screen = *owned;
  auto item = std::make_shared<ui::QtStatusItem>(false);
  std::mutex mutex;
  std::vector<std::pair<ui::DropPaths, std::int64_t>> answers;
  // The executor given here runs work at once on the calling thread instead of queueing it.
  auto presenter = std::make_shared<ui::DragAndDropPresenter>(
      screen, [](std::function<void()> work) { work(); });
  presenter->setPositioningView(item);
  presenter->presentPromptViewForRequestSession(
      "session-1", [&](const ui::DropPaths& paths, std::int64_t action) {
        std::lock_guard<std::mutex> lock(mutex);
        answers.emplace_back(paths, action);
      });
  std::shared_ptr<ui::DragAndDropViewController> zone;
  ASSERT_TRUE(pumpUntil([&] {
    zone = presenter->dragAndDropViewController();
    return zone && zone->shown();
  }));
  QWidget* window = nullptr;
  // The test has no pointer to the widget, so it looks among the top-level windows by object name,
  // skipping hidden ones.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->objectName() == "brevantoDropZone" && top->isVisible()) window = top;
  }
  ASSERT_NE(window, nullptr);
  QLabel* label = window->findChild<QLabel*>("label");
  EXPECT_EQ(label->text(), "Drag files here");
  EXPECT_TRUE(window->findChild<QPushButton*>("selectFiles")->isVisible());

  QMimeData data;
  // Entries are percent-encoded and end in CRLF, so this one string must come out as two local
  // paths, with %20 turned back into a space.
  data.setData("text/uri-list", "file:///tmp/a%20b.txt\r\nfile:///tmp/dir\r\n");
  const QPoint centre = window->rect().center();
  QDragEnterEvent enter(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  // sendEvent delivers before it returns, so the checks below see the window's new state without
  // pumping. It takes no ownership, which lets the event and its data live on the stack.
  QCoreApplication::sendEvent(window, &enter);
  EXPECT_TRUE(enter.isAccepted());
  EXPECT_EQ(label->text(), "Drop files");
  EXPECT_EQ(label->palette().color(QPalette::WindowText), QColor(0x78, 0xd3, 0xff));
  EXPECT_FALSE(window->findChild<QPushButton*>("selectFiles")->isVisible());
  QDropEvent drop(centre, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
  QCoreApplication::sendEvent(window, &drop);

  ASSERT_TRUE(pumpUntil([&] {
    std::lock_guard<std::mutex> lock(mutex);
    return !answers.empty();
  }));
  EXPECT_FALSE(window->isVisible());
  std::lock_guard<std::mutex> lock(mutex);
  // Checked before answers[0] is read, and also proves that one drop gives one answer.
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].first, (std::vector<std::string>{"/tmp/a b.txt", "/tmp/dir"}));
  EXPECT_EQ(answers[0].second, 0);
  EXPECT_EQ(presenter->zonesNotAnswered(), 0u);
}

TEST_F(InterfaceViews, TheInstallDialogAnswersItsButtonsOnceAndAClosedWindowIsCancel) {
  auto bus = std::make_shared<EventNotifier>();
  CommandRecorder clicks(bus, {UserCommandType::GUI_LEARN_MORE_CLICK_EVENT});
  auto opener = std::make_shared<RecordingOpener>();
  auto dialog = std::make_shared<ui::InstallDialog>(ui::makeQtCustomDialog(), opener);
  dialog->setEventNotifier(bus);
  QWidget* window = nullptr;
  std::vector<std::string> answers;
  // Sets both callbacks anew before each show, so every round starts with its own pair.
  const auto show = [&](const std::string& url) {
    dialog->setButtonCallbacks([&] { answers.push_back("yes"); },
                               [&] { answers.push_back("cancel"); });
    dialog->showWithMessageLabelText("An update to the Brevanto App is available.", "Install now",
                                     std::string("Remind me later"), "Release Notes", url, false);
  };

  show("https://notes.example/1");
  // Looked up just once: the later rounds click through this same pointer, so the dialog has to
  // reuse its window, even after a close.
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->objectName() == "brevantoAlertWindow" && top->isVisible()) window = top;
  }
  ASSERT_NE(window, nullptr);
  window->findChild<QPushButton*>("link")->click();
  window->findChild<QPushButton*>("submit")->click();
  EXPECT_EQ(answers, std::vector<std::string>{"yes"});
  EXPECT_FALSE(dialog->isOpen());
  EXPECT_FALSE(window->isVisible());

  // The link click here must open nothing, yet still counts as a click; it does not answer the
  // dialog, so the cancel button still can.
  show("javascript:alert(1)");
  window->findChild<QPushButton*>("link")->click();
  window->findChild<QPushButton*>("cancel")->click();
  show("https://notes.example/2");
  ASSERT_TRUE(window->close());
  show("https://notes.example/3");
  show("https://notes.example/4");  // replaced while open: the first hears "cancel"
  window->findChild<QPushButton*>("submit")->click();
  // In order: submit, the cancel button, the window close, the replaced third address, then submit
  // on the fourth.
  EXPECT_EQ(answers, (std::vector<std::string>{"yes", "cancel", "cancel", "cancel", "yes"}));
  EXPECT_EQ(opener->opened(), std::vector<std::string>{"https://notes.example/1"})
      << "only https addresses open";
  // Two link clicks were made, one on the https address and one on the refused one, so the refusal
  // does not silence the event.
  EXPECT_TRUE(clicks.waitFor(2)) << "every click is announced";
}

}  // namespace
