// The Qt views behind the screen layer, driven as widgets on the offscreen
// platform: the menu rendered from its model, the alert's buttons, the
// custom dialog, and the main loop's hops around a modal window.

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QAction>
#include <QCoreApplication>
#include <QDialogButtonBox>
#include <QDir>
#include <QElapsedTimer>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QWidget>
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/user/ui/qt/qt_application.h"
#include "user/ui/file_system_chooser_manager.h"
#include "user/ui/link_transfer_alert.h"
#include "user/ui/qt/qt_screen.h"
#include "user/ui/qt/qt_views.h"

using namespace brevanto::test;

namespace {

class QtViews : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { qt_application(true); }

  static bool pumpUntil(const std::function<bool()>& done) { return pump_until(done); }
};

// Each visible entry of a rendered menu as "tag:text[:disabled][:hidden]".
std::vector<std::string> lines(QMenu& menu) {
  std::vector<std::string> result;
  for (QAction* action : menu.actions()) {
    std::string line = std::to_string(action->data().toInt()) + ":" +
                       (action->isSeparator() ? std::string("---") : action->text().toStdString());
    // Qt also counts hidden actions as disabled.
    if (!action->isSeparator() && action->isVisible() && !action->isEnabled()) line += ":disabled";
    if (!action->isVisible()) line += ":hidden";
    if (action->isChecked()) line += ":checked";
    result.push_back(line);
  }
  return result;
}

}  // namespace

TEST_F(QtViews, TheMenuShowsTheModelsLinesWithTheirTagsAndFollowsItsChanges) {
  auto model = std::make_shared<ui::MenuModel>();
  std::vector<std::string> clicked;
  model->add(ui::menuEntry(0, "Version 0.1.0"));
  model->add(ui::menuSeparator(2));
  model->add(ui::menuEntry(4, "Debug mode", [&] { clicked.push_back("debug"); }));
  model->add(ui::menuEntry(9, "Quit Brevanto App", [&] { clicked.push_back("quit"); }));
  model->modifyTag(4, [](ui::MenuItem& item) {
    item.hidden = true;
    item.checked = true;
  });
  ui::QtStatusItem item(false);
  item.setMenu(model);
  EXPECT_EQ(lines(*item.menu()),
            (std::vector<std::string>{"0:Version 0.1.0:disabled", "2:---",
                                      "4:Debug mode:hidden:checked", "9:Quit Brevanto App"}));
  model->modifyTag(4, [](ui::MenuItem& entry) { entry.hidden = false; });
  model->insert(2, ui::menuEntry(3, "portal.example"));
  EXPECT_EQ(
      lines(*item.menu()),
      (std::vector<std::string>{"0:Version 0.1.0:disabled", "2:---", "3:portal.example:disabled",
                                "4:Debug mode:checked", "9:Quit Brevanto App"}));

  item.menu()->actions().back()->trigger();
  EXPECT_TRUE(clicked.empty()) << "the action runs after the click's own event";
  ASSERT_TRUE(pumpUntil([&] { return clicked.size() == 1; }));
  EXPECT_EQ(clicked, std::vector<std::string>{"quit"});
  EXPECT_FALSE(item.isShown()) << "no tray on the offscreen platform";
}

TEST_F(QtViews, AMenuActionMayRebuildTheMenuItWasClickedIn) {
  auto model = std::make_shared<ui::MenuModel>();
  model->add(ui::menuEntry(1, "Check for update", [&] {
    model->modifyTag(1, [](ui::MenuItem& entry) {
      entry.title = "Checking for update...";
      entry.action = nullptr;
    });
  }));
  ui::QtStatusItem item(false);
  item.setMenu(model);
  item.menu()->actions().front()->trigger();
  ASSERT_TRUE(pumpUntil(
      [&] { return lines(*item.menu()).front() == "1:Checking for update...:disabled"; }));
}

TEST_F(QtViews, OpeningTheMenuTellsTheModelWhichModifiersAreHeld) {
  auto model = std::make_shared<ui::MenuModel>();
  model->add(ui::menuEntry(0, "Version 0.1.0"));
  std::vector<std::uint32_t> opened;
  model->setWillOpen([&](std::uint32_t flags) { opened.push_back(flags); });
  ui::QtStatusItem item(false);
  item.setMenu(model);
  item.menu()->popup(QPoint(10, 10));
  ASSERT_TRUE(pumpUntil([&] { return opened.size() == 1; }));
  EXPECT_EQ(opened[0] & ui::modifiers::kDeviceIndependentMask, 0u);
  item.menu()->hide();
}

TEST_F(QtViews, AnAlertAnswersWithTheButtonPressedOrClosed) {
  ui::AlertSpec spec;
  spec.message =
      "You have Brevanto App transfers in progress. Please cancel your transfers and try again.";
  spec.buttons = {"Install now", "Remind me later"};
  spec.accessoryWidth = 320;
  for (int pressed : {0, 1, -1}) {
    std::unique_ptr<QMessageBox> box = ui::makeAlertBox(spec);
    ASSERT_EQ(box->buttons().size(), 2);
    EXPECT_EQ(box->text().toStdString(), spec.message);
    QTimer::singleShot(0, box.get(), [&box, pressed] {
      if (pressed < 0) {
        box->reject();  // closed without a button
        return;
      }
      for (QAbstractButton* button : box->buttons()) {
        if (button->text() == (pressed == 0 ? "Install now" : "Remind me later")) button->click();
      }
    });
    box->exec();
    const ui::AlertResponse expected = pressed == 0   ? ui::AlertResponse::first
                                       : pressed == 1 ? ui::AlertResponse::second
                                                      : ui::AlertResponse::closed;
    EXPECT_EQ(ui::alertResponseOf(*box), expected) << pressed;
  }
  ui::AlertSpec plain;
  plain.message = "OK only";
  EXPECT_EQ(ui::makeAlertBox(plain)->buttons().size(), 1) << "no buttons given: one OK";
  EXPECT_GE(ui::makeAlertBox(spec)->sizeHint().width(), 320) << "the accessory area widens it";
}

// Enter and Escape give the button the spec names as default and the
// refusal; only a deliberate move to the other button agrees. Names from
// outside are never read as markup.
TEST_F(QtViews, AnAlertsDefaultButtonIsTheOneItsSpecNames) {
  ui::AlertSpec spec;
  spec.message = "A link asks Brevanto to download 1 file or folder";
  spec.informativeText = "<b>Scanned</b> by the portal<br>/home/dana/Downloads";
  spec.buttons = {"Download", "Cancel"};
  spec.icon = ui::AlertSpec::Icon::caution;
  struct Case {
    std::size_t defaultButton;
    std::vector<Qt::Key> keys;
    ui::AlertResponse expected;
  };
  const Case cases[] = {
      {1, {Qt::Key_Return}, ui::AlertResponse::second},
      {1, {Qt::Key_Enter}, ui::AlertResponse::second},
      {1, {Qt::Key_Space}, ui::AlertResponse::second},
      {1, {Qt::Key_Escape}, ui::AlertResponse::second},
      {1, {Qt::Key_Tab, Qt::Key_Return}, ui::AlertResponse::first},
      {0, {Qt::Key_Return}, ui::AlertResponse::first},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.defaultButton) + " " + std::to_string(c.keys.size()));
    spec.defaultButton = c.defaultButton;
    std::unique_ptr<QMessageBox> box = ui::makeAlertBox(spec);
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
      auto* label = box->findChild<QLabel*>(name);
      ASSERT_NE(label, nullptr) << name;
      EXPECT_EQ(label->textFormat(), Qt::PlainText) << name;
    }
    QTimer::singleShot(0, box.get(), [&box, &c] {
      for (const Qt::Key key : c.keys) {
        QWidget* target = box->focusWidget() != nullptr ? box->focusWidget() : box.get();
        QTest::keyClick(target, key);
        if (!box->isVisible()) return;
      }
    });
    // Ends the box should the keys not: the answer is then that of a close.
    QTimer::singleShot(5000, box.get(), [&box] { box->reject(); });
    box->exec();
    EXPECT_EQ(ui::alertResponseOf(*box), c.expected);
  }
}

// A question takes no key and no click for its first moment, whatever they
// are (a key meant for the question just closed, or for another window):
// its buttons are held meanwhile. Then it answers as ever: the refusal has
// the focus, and a deliberate move to the first button agrees.
TEST_F(QtViews, AQuestionTakesNoKeyOrClickForItsFirstMoment) {
  ui::AlertSpec spec;
  spec.message = "A link asks Brevanto to download 1 file or folder";
  spec.buttons = {"Download", "Cancel"};
  spec.defaultButton = 1;
  const auto first = [](QMessageBox& box) {
    for (QAbstractButton* button : box.buttons())
      if (button->text() == "Download") return button;
    return static_cast<QAbstractButton*>(nullptr);
  };
  const auto keys = [](QMessageBox& box, std::vector<Qt::Key> pressed) {
    for (const Qt::Key key : pressed) {
      QTest::keyClick(box.focusWidget() != nullptr ? box.focusWidget() : &box, key);
      if (!box.isVisible()) return;
    }
  };
  struct Case {
    const char* shows;
    std::function<void(QMessageBox&)> during;
  };
  const Case cases[] = {
      {"Return", [&](QMessageBox& box) { keys(box, {Qt::Key_Return}); }},
      {"Escape", [&](QMessageBox& box) { keys(box, {Qt::Key_Escape}); }},
      {"Space", [&](QMessageBox& box) { keys(box, {Qt::Key_Space}); }},
      {"Tab and Return",
       [&](QMessageBox& box) {
         keys(box, {Qt::Key_Tab, Qt::Key_Return});
       }},
      {"a click on the first button",
       [&](QMessageBox& box) { QTest::mouseClick(first(box), Qt::LeftButton); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    std::unique_ptr<QMessageBox> box = ui::makeAlertBox(spec);
    bool held = false;
    // Timers run in the order they expire: the early input comes first.
    new ui::InputPause(*box, std::chrono::milliseconds(300), [&] {
      EXPECT_TRUE(first(*box)->isEnabled()) << "its buttons answer again";
      EXPECT_EQ(box->focusWidget(), box->defaultButton()) << "the refusal has the focus";
      keys(*box, {Qt::Key_Tab, Qt::Key_Return});
    });
    QTimer::singleShot(0, box.get(), [&] {
      c.during(*box);
      held = box->isVisible() && !first(*box)->isEnabled();
    });
    QTimer::singleShot(10000, box.get(), [&box] { box->reject(); });
    box->exec();
    EXPECT_TRUE(held) << "still open, its buttons held";
    EXPECT_EQ(ui::alertResponseOf(*box), ui::AlertResponse::first) << "answered after the pause";
  }
}

// Typing meant for another window that goes on as a question appears (a
// key every 100 ms, a Tab and spaces among them), and clicks that go on,
// cannot answer it: every key or click, to the question or to another
// window of the program, starts its pause again, so it takes input only
// once they have stopped for the whole pause; then the question is still
// open, nothing pressed.
TEST_F(QtViews, TypingThatGoesOnAsAQuestionAppearsCannotAnswerIt) {
  ui::AlertSpec spec;
  spec.message = "A link asks Brevanto to download 1 file or folder";
  spec.buttons = {"Download", "Cancel"};
  spec.defaultButton = 1;
  constexpr auto kPause = std::chrono::milliseconds(300);
  constexpr int kGap = 100;  // ms between two keys or clicks
  constexpr int kInputs = 12;
  const std::vector<Qt::Key> line = {Qt::Key_A, Qt::Key_Space, Qt::Key_Tab, Qt::Key_Space,
                                     Qt::Key_B, Qt::Key_Tab,   Qt::Key_Space, Qt::Key_Return};
  enum class Target { question, otherWindow, clicks };
  const struct {
    const char* shows;
    Target target;
  } cases[] = {{"typing that reaches the question", Target::question},
               {"typing into another window of the program", Target::otherWindow},
               {"clicks on its first button", Target::clicks}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shows);
    std::unique_ptr<QMessageBox> box = ui::makeAlertBox(spec);
    QLineEdit other;
    other.show();
    QAbstractButton* download = nullptr;
    for (QAbstractButton* button : box->buttons())
      if (button->text() == "Download") download = button;
    ASSERT_NE(download, nullptr);
    QElapsedTimer clock;
    qint64 lastInput = -1, taken = -1;
    bool openWhenTaken = false;
    new ui::InputPause(*box, kPause, [&] {
      taken = clock.elapsed();
      openWhenTaken = box->isVisible();
    });
    int sent = 0;
    QTimer typing;
    QObject::connect(&typing, &QTimer::timeout, [&] {
      if (sent == kInputs || !box->isVisible()) {
        typing.stop();
        return;
      }
      const Qt::Key key = line[static_cast<std::size_t>(sent) % line.size()];
      switch (c.target) {
        case Target::question:
          QTest::keyClick(box->focusWidget() != nullptr ? box->focusWidget() : box.get(), key);
          break;
        case Target::otherWindow: QTest::keyClick(&other, key); break;
        case Target::clicks: QTest::mouseClick(download, Qt::LeftButton); break;
      }
      ++sent;
      lastInput = clock.elapsed();
    });
    QTimer::singleShot(0, box.get(), [&] {
      clock.start();
      typing.start(kGap);
    });
    // Long after the input stopped: a user who reads, then refuses.
    QTimer::singleShot(kGap * kInputs + 4 * static_cast<int>(kPause.count()), box.get(), [&] {
      if (box->isVisible()) QTest::keyClick(box->focusWidget(), Qt::Key_Escape);
    });
    QTimer::singleShot(10000, box.get(), [&box] { box->reject(); });
    box->exec();
    EXPECT_EQ(sent, kInputs) << "the input went on to its end";
    EXPECT_NE(ui::alertResponseOf(*box), ui::AlertResponse::first) << "nothing agreed";
    EXPECT_TRUE(openWhenTaken) << "still open once it took input";
    EXPECT_GE(taken, lastInput + kPause.count() - 20)
        << "it took input only once the input had stopped for its pause";
  }
}

// A folder chooser that is a question (OpenPanelSpec::refuseOnEnter): Enter
// never picks. With nothing typed it cancels, where the toolkit would choose
// the folder it opened at; a folder's name typed is gone into, and only the
// button picks it; another name typed does nothing. Cancel is its default.
TEST_F(QtViews, AChooserThatIsAQuestionNeverPicksOnEnter) {
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "Inbox");
  struct Case {
    const char* shows;
    bool refuseOnEnter;
    QString typed;
    std::string inside;  // where it stands after Enter; empty: closed by it
    int result;          // QDialog's
    std::string chosen;
  };
  const Case cases[] = {
      {"a question, nothing typed", true, "", "", QDialog::Rejected, ""},
      {"a question, a folder typed", true, "Inbox", (dir.path() / "Inbox").string(),
       QDialog::Accepted, (dir.path() / "Inbox").string()},
      {"a question, a path typed", true, QString::fromStdString((dir.path() / "Inbox").string()),
       (dir.path() / "Inbox").string(), QDialog::Accepted, (dir.path() / "Inbox").string()},
      {"a question, no folder's name typed", true, "Outbox", dir.path().string(),
       QDialog::Accepted, dir.path().string()},
      {"no question, nothing typed", false, "", "", QDialog::Accepted, dir.path().string()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    ui::OpenPanelSpec spec = ui::FileSystemChooserManager::folderChooserSpec();
    spec.directory = dir.path().string();
    spec.refuseOnEnter = c.refuseOnEnter;
    QFileDialog panel(nullptr, "Confirm", QString::fromStdString(spec.directory));
    ui::configureOpenPanel(panel, spec);
    auto* buttons = panel.findChild<QDialogButtonBox*>();
    ASSERT_NE(buttons, nullptr);
    QPushButton* accept = nullptr;
    QPushButton* cancel = nullptr;
    for (QAbstractButton* button : buttons->buttons()) {
      auto* push = qobject_cast<QPushButton*>(button);
      if (buttons->buttonRole(button) == QDialogButtonBox::AcceptRole) accept = push;
      if (buttons->buttonRole(button) == QDialogButtonBox::RejectRole) cancel = push;
    }
    ASSERT_NE(accept, nullptr);
    ASSERT_NE(cancel, nullptr);
    if (c.refuseOnEnter) {
      EXPECT_TRUE(cancel->isDefault()) << "Cancel is the default";
      EXPECT_FALSE(accept->isDefault());
      // A completion list's popup would take Return past the panel.
      auto* name = panel.findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(name, nullptr);
      EXPECT_EQ(name->completer(), nullptr);
    }
    bool openAfterEnter = false;
    std::string inside;
    QTimer::singleShot(0, &panel, [&] {
      auto* name = panel.findChild<QLineEdit*>("fileNameEdit");
      ASSERT_NE(name, nullptr);
      name->setFocus();
      name->setText(c.typed);
      QTest::keyClick(name, Qt::Key_Return);
      openAfterEnter = panel.isVisible();
      inside = QDir(panel.directory()).absolutePath().toStdString();
      // The user picks with the button.
      if (panel.isVisible()) {
        name->clear();
        accept->click();
      }
    });
    QTimer::singleShot(10000, &panel,
                       [&panel] { static_cast<QDialog&>(panel).done(ui::kOpenPanelAborted); });
    const int result = panel.exec();
    EXPECT_EQ(openAfterEnter, c.refuseOnEnter && !c.inside.empty()) << "Enter picked nothing";
    if (openAfterEnter) EXPECT_EQ(inside, c.inside);
    EXPECT_EQ(result, c.result);
    if (!c.chosen.empty()) {
      ASSERT_EQ(panel.selectedFiles().size(), 1);
      EXPECT_EQ(panel.selectedFiles()[0].toStdString(), c.chosen);
    }
  }
}

// One code point as UTF-8 (Qt's own conversion takes a leading U+FEFF for a
// byte order mark and drops it).
std::string utf8(char32_t c) {
  std::string out;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
  return out;
}

// The question's rule against what Qt knows of every code point: each
// control, format character, line or paragraph separator and blank other
// than the space is shown by its code, as are the symbols drawn blank, like
// "/" or like the mark; letters, digits, marks of punctuation and other
// symbols as they are.
TEST_F(QtViews, EveryControlFormatOrSeparatorCharacterIsShownByItsCode) {
  const char32_t fillers[] = {0x115F, 0x1160, 0x3164, 0xFFA0};  // letters that draw nothing
  // A blank braille pattern, characters drawn like "/", and like the mark
  // that sets a name apart ("•").
  const char32_t lookalikes[] = {0x2800, 0x1735, 0x2044, 0x2215, 0x2571, 0x27CB, 0x29F6, 0x29F8,
                                 0x2AFD, 0x2E4A, 0x2F03, 0x3033, 0x31D3, 0x4E3F, 0xFF0F, 0x1D23A,
                                 0x00B7, 0x0387, 0x2022, 0x2023, 0x2024, 0x2027, 0x2043, 0x2219,
                                 0x25AA, 0x25C9, 0x25CF, 0x25E6, 0x26AB, 0x2981, 0x30FB, 0xFF65};
  std::size_t checked = 0;
  for (char32_t c = 1; c <= 0x10FFFF; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    const std::string text = utf8(c);
    const QChar::Category category = QChar::category(c);
    char code[16];
    std::snprintf(code, sizeof code, "<U+%04X>", static_cast<unsigned>(c));
    switch (category) {
      case QChar::Separator_Space:
        if (c == ' ') {
          // Between letters as it is; a name of it alone by its code.
          EXPECT_EQ(ui::shownByCode("a b"), "a b");
          EXPECT_EQ(ui::shownByCode(text), code);
          break;
        }
        [[fallthrough]];
      case QChar::Other_Control:
      case QChar::Other_Format:
      case QChar::Separator_Line:
      case QChar::Separator_Paragraph:
        ++checked;
        EXPECT_EQ(ui::shownByCode(text), code) << std::hex << static_cast<unsigned>(c);
        break;
      case QChar::Other_NotAssigned:
      case QChar::Other_PrivateUse:
      case QChar::Mark_NonSpacing: break;
      default:
        if (std::find(std::begin(fillers), std::end(fillers), c) != std::end(fillers)) break;
        if (std::find(std::begin(lookalikes), std::end(lookalikes), c) != std::end(lookalikes)) {
          EXPECT_EQ(ui::shownByCode(text), code) << std::hex << static_cast<unsigned>(c);
          break;
        }
        EXPECT_EQ(ui::shownByCode(text), text) << std::hex << static_cast<unsigned>(c);
    }
  }
  EXPECT_GT(checked, 200u);
}

// Clicks the button titled `title` of the modal window once one is open.
void clickWhenOpen(const QString& title, std::vector<std::string>& log) {
  QTimer::singleShot(10, [title, &log] {
    QWidget* modal = QApplication::activeModalWidget();
    if (modal == nullptr) {
      clickWhenOpen(title, log);
      return;
    }
    log.push_back("click " + title.toStdString());
    for (QAbstractButton* button : modal->findChildren<QAbstractButton*>()) {
      if (button->text() == title) button->click();
    }
  });
}

TEST_F(QtViews, AnAlertOnTheScreenHoldsDefaultModeWorkButNotPlainWork) {
  static int argc = 1;
  static char name[] = "brevanto-view-test";
  static char* argv[] = {name, nullptr};
  ui::QtScreen screen(argc, argv);
  ui::MainLoop& loop = screen.mainLoop();
  std::vector<std::string> ran;
  ui::AlertResponse answer = ui::AlertResponse::closed;
  loop.postDefaultMode([&] {
    ui::AlertSpec spec;
    spec.message = "Show install prompt";
    spec.buttons = {"Install now", "Remind me later"};
    loop.post([&] { ran.push_back("plain during the alert"); });
    loop.postDefaultMode([&] { ran.push_back("default after the alert"); });
    clickWhenOpen("Remind me later", ran);
    answer = screen.runAlert(spec);
    ran.push_back("alert answered");
  });
  ASSERT_TRUE(pumpUntil([&] { return ran.size() == 4; }));
  EXPECT_EQ(ran, (std::vector<std::string>{"plain during the alert", "click Remind me later",
                                           "alert answered", "default after the alert"}));
  EXPECT_EQ(answer, ui::AlertResponse::second);
}

TEST_F(QtViews, TheCustomDialogAnswersThroughItsButtonsAndShowsItsLinkOnlyWithBoth) {
  static int argc = 1;
  static char name[] = "brevanto-view-test";
  static char* argv[] = {name, nullptr};
  ui::QtScreen screen(argc, argv);
  auto dialog = screen.createCustomDialog();
  const struct {
    std::optional<std::string> cancelText;
    std::string linkText, linkUrl;
    QString press;
    const char* answer;
  } rows[] = {
      {"Remind me later", "Learn more", "https://notes.example/", "Install now", "submit"},
      {"Remind me later", "Learn more", "", "Remind me later", "cancel"},
      {std::nullopt, "", "https://notes.example/", "OK", "submit"},
  };
  for (const auto& row : rows) {
    ui::CustomDialogSpec spec;
    spec.message = "An update to the Brevanto App is available.";
    spec.submitText = row.cancelText ? "Install now" : "OK";
    spec.cancelText = row.cancelText;
    spec.linkText = row.linkText;
    spec.linkUrl = row.linkUrl;
    std::vector<std::string> answers;
    dialog->show(spec, {[&] { answers.push_back("submit"); }, [&] { answers.push_back("cancel"); },
                        [&] { answers.push_back("link"); }});
    EXPECT_TRUE(dialog->isOpen());
    QWidget* window = ui::customDialogWindow(*dialog);
    ASSERT_NE(window, nullptr);
    int visibleButtons = 0;
    QPushButton* target = nullptr;
    QPushButton* link = window->findChild<QPushButton*>("link");
    ASSERT_NE(link, nullptr);
    for (QPushButton* button : window->findChildren<QPushButton*>()) {
      if (!button->isVisible() || button == link) continue;
      ++visibleButtons;
      if (button->text() == row.press) target = button;
    }
    EXPECT_EQ(visibleButtons, row.cancelText ? 2 : 1);
    const bool linked = !row.linkText.empty() && !row.linkUrl.empty();
    EXPECT_EQ(link->isVisible(), linked);
    if (linked) {
      // The link sits under the message, the buttons under both.
      const QWidget* message = window->findChild<QLabel*>("message");
      EXPECT_EQ(link->geometry().top() - message->geometry().bottom() - 1, 7);
      EXPECT_LT(link->geometry().bottom(), target != nullptr ? target->geometry().top() : 0);
      link->click();
      EXPECT_EQ(answers, std::vector<std::string>{"link"}) << "the owner opens it";
      answers.clear();
      EXPECT_TRUE(dialog->isOpen());
    }
    ASSERT_NE(target, nullptr);
    target->click();
    EXPECT_EQ(answers, std::vector<std::string>{row.answer});
    EXPECT_FALSE(dialog->isOpen());
    EXPECT_FALSE(window->isVisible());
  }

  // Closed any other way than its buttons: it answers as its cancel.
  std::vector<std::string> answers;
  ui::CustomDialogSpec spec;
  spec.message = "An update to the Brevanto App is available.";
  spec.submitText = "Install now";
  spec.cancelText = "Remind me later";
  dialog->show(spec, {[&] { answers.push_back("submit"); }, [&] { answers.push_back("cancel"); }, {}});
  QWidget* window = ui::customDialogWindow(*dialog);
  ASSERT_TRUE(window->close());
  EXPECT_EQ(answers, std::vector<std::string>{"cancel"});
  EXPECT_FALSE(dialog->isOpen());
  dialog->show(spec, {[&] { answers.push_back("submit"); }, [&] { answers.push_back("cancel"); }, {}});
  QTest::keyClick(window, Qt::Key_Escape);
  EXPECT_EQ(answers, (std::vector<std::string>{"cancel", "cancel"})) << "Escape too";
}
