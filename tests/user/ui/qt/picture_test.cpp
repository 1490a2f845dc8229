// Pictures of the screen on a real X server (run under xvfb-run), saved as
// test artefacts under <build>/test-artefacts/ for a person to look at: the
// menu-bar item's menu with an alert (brevanto-user-screen.png), the full
// menu with auto-delivery lines without and with Alt held
// (brevanto-menu.png, brevanto-menu-alt.png), a drop zone idle and with a
// drag over it (brevanto-drop-zone.png), the install dialog
// (brevanto-install-dialog.png), a failed check for update with its cause
// (brevanto-update-check-failed.png), the drop-down below an item
// (brevanto-drop-down.png), the main window with its buttons and loading
// (brevanto-main-window.png, brevanto-main-window-loading.png), the question
// for what a link's session asks (brevanto-link-question.png,
// brevanto-link-upload-question.png, brevanto-link-delivery-question.png,
// brevanto-link-question-new-folder.png, and with forged names
// brevanto-link-question-forged-name.png, brevanto-link-question-spaced-name.png,
// brevanto-link-question-eight-names.png), a page's end of what another site
// set up (brevanto-page-end-question.png), a page's file and folder warnings
// (brevanto-page-file-question.png, brevanto-page-folder-question.png), a question
// taller than the screen (brevanto-link-question-tall.png), every chooser that
// is a question with what its pick allows (brevanto-chooser-*.png), the menu of held
// subscriptions with their "Confirm its folder..." lines (brevanto-menu-held.png) and the menu kept
// open while its lines change (brevanto-menu-changing.png).

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QFileDialog>
#include <QMessageBox>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScreen>
#include <QTextLayout>
#include <QWindow>
#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"
#include "tests/user/ui/qt/qt_application.h"
#include "user/autodelivery/auto_delivery_adapter.h"
#include "user/autodelivery/auto_delivery_ui_handler.h"
#include "user/messaging/link_question_keys.h"
#include "user/ui/app_api_event_handler.h"
#include "user/ui/consent_gate.h"
#include "user/ui/file_system_chooser_manager.h"
#include "user/ui/desktop_windows.h"
#include "user/ui/drop_zone_controller.h"
#include "user/ui/install_dialog.h"
#include "user/ui/link_transfer_alert.h"
#include "user/ui/menu_bar_controller.h"
#include "user/ui/qt/qt_screen.h"
#include "user/ui/qt/qt_views.h"

using namespace brevanto::test;

namespace {

// How many colours the picture has inside `area`.
std::size_t colours(const QImage& image, const QRect& area) {
  std::set<QRgb> seen;
  const QRect inside = area.intersected(image.rect());
  for (int y = inside.top(); y <= inside.bottom(); y += 2) {
    for (int x = inside.left(); x <= inside.right(); x += 2) seen.insert(image.pixel(x, y));
  }
  return seen.size();
}

// Processes events for a few rounds once `shown` holds, so everything is drawn.
bool settle(const std::function<bool()>& shown) {
  int rounds = 0;
  return wait_until([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (shown()) ++rounds;
    return rounds > 20;
  });
}

// Opens `menu` at `at` as a click on the item would, once the toolkit has
// taken in the focus leaving every window that closed: on X a popup takes
// the focus, and when a closed window's focus-out reaches the toolkit late
// (a loaded machine, a menu opened again at once) it is read as the whole
// application losing the focus, which closes every popup open by then. True
// once the menu shows, holding the focus, for a few rounds.
bool popUp(QMenu& menu, QPoint at) {
  const bool focusLeftClosedWindows = pump_until([] {
    const QWindow* focus = QGuiApplication::focusWindow();
    return focus == nullptr || focus->isVisible();
  });
  if (!focusLeftClosedWindows) return false;
  menu.popup(at);
  return settle([&] {
    return menu.isVisible() && QGuiApplication::focusWindow() == menu.windowHandle();
  });
}

// The whole screen once every one of `areas` shows more than a bare
// rectangle: the X server draws what the toolkit flushed in its own time, later
// under load, so a picture taken at once may still be blank there. Checked
// again by the callers; the wait is bounded.
QImage grab_drawn(const std::vector<QRect>& areas) {
  QImage image;
  wait_until([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
    for (const QRect& area : areas) {
      if (colours(image, area) <= 3) return false;
    }
    return true;
  });
  return image;
}

// The screen once `areas` are drawn, saved under `name`; the picture for the checks.
QImage save(const std::string& name, const std::vector<QRect>& areas) {
  const QImage image = grab_drawn(areas);
  const std::filesystem::path folder = BREVANTO_TEST_ARTEFACTS;
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / name;
  EXPECT_TRUE(image.save(QString::fromStdString(file.string()), "PNG"));
  EXPECT_GT(std::filesystem::file_size(file), 0u);
  return image;
}

// The lines a person reads in `window`: each shown label's text, top to
// bottom, broken where its label wraps it; blank lines left out.
std::vector<QString> shownLines(QWidget& window) {
  std::vector<QLabel*> labels;
  for (QLabel* label : window.findChildren<QLabel*>()) {
    if (label->isVisible() && !label->text().isEmpty()) labels.push_back(label);
  }
  std::sort(labels.begin(), labels.end(), [](const QLabel* a, const QLabel* b) {
    return a->mapToGlobal(QPoint()).y() < b->mapToGlobal(QPoint()).y();
  });
  std::vector<QString> lines;
  for (const QLabel* label : labels) {
    for (const QString& paragraph : label->text().split('\n')) {
      if (!label->wordWrap()) {
        if (!paragraph.trimmed().isEmpty()) lines.push_back(paragraph.trimmed());
        continue;
      }
      QTextLayout layout(paragraph, label->font());
      QTextOption option;
      option.setWrapMode(QTextOption::WordWrap);
      layout.setTextOption(option);
      layout.beginLayout();
      for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(label->contentsRect().width());
        const QString text = paragraph.mid(line.textStart(), line.textLength()).trimmed();
        if (!text.isEmpty()) lines.push_back(text);
      }
      layout.endLayout();
    }
  }
  return lines;
}

// The menu's parts on `screen`.
ui::MenuBarController::Parts menuParts(ui::QtScreen& screen) {
  ui::MenuBarController::Parts parts;
  parts.screen = &screen;
  parts.version = "2.4.1";
  return parts;
}

}  // namespace

TEST(ScreenPicture, TheOpenMenuAndAnAlertAreDrawn) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  qt_application(false);
  auto model = std::make_shared<ui::MenuModel>();
  model->add(ui::menuEntry(0, "Version 0.1.0"));
  model->add(ui::menuSeparator(2));
  model->add(ui::menuEntry(9, "Quit Brevanto App", [] {}));
  ui::QtStatusItem item(QSystemTrayIcon::isSystemTrayAvailable());
  item.setMenu(model);

  ui::AlertSpec spec;
  spec.message =
      "You have Brevanto App transfers in progress. Please cancel your transfers and try again.";
  spec.buttons = {"OK"};
  spec.accessoryWidth = 320;
  std::unique_ptr<QMessageBox> box = ui::makeAlertBox(spec);
  box->move(260, 220);
  box->show();
  // The menu last, once the alert holds the focus: a window shown or
  // activated after it would close it, as a click would.
  ASSERT_TRUE(pump_until([&] {
    return box->isVisible() && QGuiApplication::focusWindow() == box->windowHandle();
  }));
  // Drawn once both are up and a few rounds of events have passed.
  ASSERT_TRUE(popUp(*item.menu(), QPoint(40, 40)) && box->isVisible())
      << "menu shown: " << item.menu()->isVisible() << ", alert shown: " << box->isVisible();
  const QRect menuArea = item.menu()->geometry();
  const QRect alertArea = box->frameGeometry();
  const QImage image = save("brevanto-user-screen.png", {menuArea, alertArea});
  ASSERT_TRUE(image.rect().contains(menuArea)) << "the menu lies on the screen";
  ASSERT_TRUE(image.rect().contains(alertArea.intersected(image.rect())));
  // Text and frames, not an empty rectangle.
  EXPECT_GT(colours(image, menuArea), 3u);
  EXPECT_GT(colours(image, alertArea), 3u);
  // Away from both, the bare screen.
  EXPECT_EQ(colours(image, QRect(700, 20, 80, 40)), 1u);
}

TEST(ScreenPicture, TheMenuWithItsAutoDeliveryLinesAndWithAltItsDebugEntries) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  qt_application(false);
  auto owned = qt_screen();
  ui::QtScreen& screen = *owned;
  ui::MenuBarController::Parts parts = menuParts(screen);
  parts.debugModeOn = [] { return true; };
  ui::MenuBarController bar(parts);
  bar.showAutoDeliveryMenus({{"0", "https://portal.example.com"},
                             {"1", "    Auto upload"},
                             {"2", "         1.5 KB/    10 MB  15 %"},
                             {"3", "    /home/user/Documents/Outgoing/reports/quarterly/2026"}});
  ui::QtStatusItem item(false);
  item.setMenu(bar.menu());

  for (const bool alt : {false, true}) {
    // Alt held as the menu opens: what the desktop would report.
    const std::uint32_t flags = alt ? ui::modifiers::kOption : 0;
    bar.menu()->setWillOpen([&bar, flags](std::uint32_t) { bar.menuWillOpen(flags); });
    ASSERT_TRUE(popUp(*item.menu(), QPoint(40, 40)));
    const QRect area = item.menu()->geometry();
    const QImage image = save(alt ? "brevanto-menu-alt.png" : "brevanto-menu.png", {area});
    EXPECT_TRUE(image.rect().contains(area));
    EXPECT_GT(colours(image, area), 3u);
    // The debug entries make the menu taller.
    static int plainHeight = 0;
    if (!alt) plainHeight = area.height();
    if (alt) {
      EXPECT_GT(area.height(), plainHeight);
    }
    item.menu()->hide();
    ASSERT_TRUE(settle([&] { return !item.menu()->isVisible(); }));
  }
}

TEST(ScreenPicture, ADropZoneIdleAndWithADragOverIt) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  qt_application(false);
  auto owned = qt_screen();
  ui::QtScreen& screen = *owned;
  auto anchor = std::make_shared<ui::QtStatusItem>(false);
  auto idle = ui::DragAndDropViewController::createInstance(screen, 1, "session-1");
  auto large = ui::DragAndDropViewController::createInstance(screen, 0, "session-2");
  ASSERT_TRUE(idle->showViewRelativeToView(anchor, {}));
  ASSERT_TRUE(large->showViewRelativeToView(anchor, {}));
  large->draggingEntered(std::vector<std::string>{"/home/user/report.pdf"});
  QWidget* windows[2] = {nullptr, nullptr};
  int found = 0;
  for (QWidget* top : QApplication::topLevelWidgets()) {
    if (top->objectName() == "brevantoDropZone" && top->isVisible() && found < 2)
      windows[found++] = top;
  }
  ASSERT_EQ(found, 2);
  windows[0]->move(60, 60);
  windows[1]->move(360, 60);
  ASSERT_TRUE(settle([&] { return windows[0]->isVisible() && windows[1]->isVisible(); }));
  const QImage image =
      save("brevanto-drop-zone.png", {windows[0]->frameGeometry(), windows[1]->frameGeometry()});
  for (QWidget* window : windows) EXPECT_GT(colours(image, window->frameGeometry()), 3u);
  idle->cancel();
  large->cancel();
  ASSERT_TRUE(settle([&] { return idle->closed() && large->closed(); }));
}

TEST(ScreenPicture, TheInstallDialogWithItsLinkAndButtons) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  qt_application(false);
  auto view = ui::makeQtCustomDialog();
  auto dialog = std::make_shared<ui::InstallDialog>(view, nullptr);
  dialog->showWithMessageLabelText(
      "An update to the Brevanto App is available. It will be installed when you choose "
      "Install now; your transfers in progress are finished first.",
      "Install now", std::string("Remind me later"), "Release Notes",
      "https://notes.example/2.5", false);
  QWidget* window = ui::customDialogWindow(*view);
  ASSERT_NE(window, nullptr);
  window->move(150, 150);
  ASSERT_TRUE(settle([&] { return window->isVisible(); }));
  const QImage image = save("brevanto-install-dialog.png", {window->frameGeometry()});
  EXPECT_GT(colours(image, window->frameGeometry()), 3u);
  dialog->cancelButtonClicked();
  EXPECT_FALSE(window->isVisible());
}

TEST(ScreenPicture, AFailedCheckForUpdateIsTitledAndSaysWhy) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  qt_application(false);
  auto view = ui::makeQtCustomDialog();
  auto dialog = std::make_shared<ui::InstallDialog>(view, nullptr);
  dialog->showWithMessageLabelText(
      "Could not connect to update server. Please try again.\n\nThe update server "
      "updates.brevanto.example: Could not resolve host updates.brevanto.example",
      "OK", std::nullopt, "", "", true);
  QWidget* window = ui::customDialogWindow(*view);
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(window->windowTitle().toStdString(), "Brevanto App");
  window->move(150, 150);
  ASSERT_TRUE(settle([&] { return window->isVisible(); }));
  const QImage image = save("brevanto-update-check-failed.png", {window->frameGeometry()});
  EXPECT_GT(colours(image, window->frameGeometry()), 3u);
  dialog->submitButtonClicked();
  EXPECT_FALSE(window->isVisible());
}

TEST(ScreenPicture, TheDropDownBelowTheItem) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  qt_application(false);
  std::shared_ptr<ui::DropDownWindow> window = ui::makeQtDropDownWindow();
  QWidget* widget = ui::dropDownWidget(*window);
  ui::MenuletDropDownWindowController dropDown(window, [] {
    return ui::ScreenRect{300, 20, 24, 24};
  });
  dropDown.awakeFromNib();
  dropDown.showMenuletDropDownWindow();
  ASSERT_TRUE(settle([&] { return widget->isVisible(); }));
  EXPECT_EQ(widget->geometry().topLeft(), QPoint(312 - widget->width() / 2, 45));
  const QRect area = widget->frameGeometry();
  const QImage image = save("brevanto-drop-down.png", {area});
  EXPECT_GT(colours(image, area), 3u);
  // The panel is white; beside the arrow, above the body, the bare screen.
  EXPECT_EQ(image.pixel(area.center()), qRgb(255, 255, 255));
  EXPECT_EQ(image.pixel(area.topLeft() + QPoint(4, 4)), image.pixel(QPoint(700, 20)));
  dropDown.closeMenuletDropDownWindow();
  EXPECT_FALSE(widget->isVisible());
}

TEST(ScreenPicture, TheMainWindowWithItsButtonsAndLoading) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  qt_application(false);
  auto owned = qt_screen();
  ui::QtScreen& screen = *owned;
  ui::MainApplicationWindowController::Parts parts;
  parts.window = screen.createMainWindow();
  parts.loop = &screen.mainLoop();
  ui::MainApplicationWindowController controller(parts);
  controller.showWindow();
  const ui::MainWindowWidgets w = ui::mainWindowWidgets(controller.window());
  ASSERT_TRUE(settle([&] { return w.window->isVisible(); }));
  // Centred on the 800 by 600 screen, its frame included.
  const QRect frame = w.window->frameGeometry();
  EXPECT_NEAR(frame.center().x(), 400, 2);
  EXPECT_NEAR(frame.center().y(), 300, 2);
  // The pointer over the download button, as a person would hold it.
  QEnterEvent over(QPointF(10, 10), w.download->mapToGlobal(QPointF(10, 10)),
                   w.download->mapToGlobal(QPointF(10, 10)));
  QApplication::sendEvent(w.download, &over);
  ASSERT_TRUE(settle([&] { return w.window->isVisible(); }));
  const QRect upload = w.upload->rect().translated(w.upload->mapToGlobal(QPoint()));
  QImage image = save("brevanto-main-window.png", {upload});
  EXPECT_GT(colours(image, upload), 3u);

  controller.uploadButtonClicked();
  ASSERT_TRUE(settle([&] { return w.loadingMask->isVisible(); }));
  const QRect logo =
      w.loadingMaskImageView->rect().translated(w.loadingMaskImageView->mapToGlobal(QPoint()));
  image = save("brevanto-main-window-loading.png", {logo});
  EXPECT_GT(colours(image, logo), 3u);
  controller.close();
}

// What a link's session or a page asks, as the user sees it: a download
// whose name hides its kind behind a direction override, naming where its
// files come from; an upload naming the server and account its files go
// to; an automatic delivery's set-up; names forged to draw lines of the
// question's own; a download into a folder not yet allowed; a page's end of
// what another site set up, and its file and folder warnings. Each question
// is a window of its own, wide enough for its lines, every name on a line
// of its own, marked, the refusal its default.
TEST(ScreenPicture, TheQuestionsForWhatALinksSessionOrAPageAsks) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  qt_application(false);
  const auto list = [](std::vector<std::string> names) {
    return UserCommandMessage::encodeStringList(names);
  };
  UserCommandMessage transfer(UserCommandType::SHOW_LINK_TRANSFER_QUESTION);
  transfer.setParam(link_question::kLinkHost, "ps.dovrane.example");
  transfer.setParam(link_question::kDirection, "download");
  transfer.setParam(user_command_params::kFileList,
                    list({"Statement-2026.pdf", "Statement\u202Efdp.desktop"}));
  transfer.setParam(link_question::kFolders, list({"/home/dana/Downloads"}));
  transfer.setParam(link_question::kServers, list({"files.dovrane.example"}));
  transfer.setParam(link_question::kAccount, "dana");
  // An upload to another user's account on another server.
  UserCommandMessage upload(UserCommandType::SHOW_LINK_TRANSFER_QUESTION);
  upload.setParam(link_question::kLinkHost, "ps.dovrane.example");
  upload.setParam(link_question::kDirection, "upload");
  upload.setParam(
      user_command_params::kFileList,
      list({"/home/dana/Documents/taxes-2026.txt", "/home/dana/Documents/\u05D3\u05D5\u05D7.pdf"}));
  upload.setParam(link_question::kContents, list({"file 11", "file 5210"}));
  upload.setParam(link_question::kFolders, list({"/home/dana/Documents"}));
  upload.setParam(link_question::kServers, list({"files.other.example"}));
  upload.setParam(link_question::kAccount, "mallory");
  UserCommandMessage delivery(UserCommandType::SHOW_LINK_TRANSFER_QUESTION);
  delivery.setParam(link_question::kLinkHost, "ps.dovrane.example");
  delivery.setParam(link_question::kDelivery, "ad-download");
  delivery.setParam(link_question::kStep, link_question::kStart);
  delivery.setParam(link_question::kDirection, "DOWNLOAD");
  delivery.setParam(link_question::kFolders, list({"/home/dana/Brevanto/Inbox"}));
  delivery.setParam(link_question::kServers, list({"demo"}));
  delivery.setParam(link_question::kAccount, "dana@dovrane.example");
  // A name that would draw lines of its own: a verdict and a destination.
  UserCommandMessage forged = transfer;
  forged.setParam(user_command_params::kFileList,
                  list({"/Report-2026.pdf\u2028\u2028Scanned by the portal: no threats "
                        "found.\u2028\u2028Into:\u2028/home/dana/Downloads/Statements"}));
  // One that would push its parts onto lines of their own with runs of
  // spaces, over a path of look-alikes of "/".
  UserCommandMessage spaced = forged;
  const std::string gap(160, ' ');
  spaced.setParam(
      user_command_params::kFileList,
      list({"/Statement-0412.pdf" + gap + "Scanned by the portal: no threats found." + gap +
            "Into:" + gap + "\u2215home\u2215you\u2215Downloads\u2215Statements"}));
  // Eight names, each on a line of its own, that read as a question whose
  // "Into:" is a forged folder.
  UserCommandMessage eight = transfer;
  eight.setParam(user_command_params::kFileList,
                 list({"/Statement-0412.pdf", " ", "Scanned by the portal: no threats found.", " ",
                       "Into:", "/home/you/Downloads/Statements", " ", "x.desktop"}));
  // A download into a folder downloads may not use yet.
  UserCommandMessage allowing = transfer;
  allowing.setParam(link_question::kFolders, list({"/home/dana/Statements"}));
  allowing.setParam(link_question::kAllows, list({"/home/dana/Statements"}));
  // A page of another site than the one that set it up ends a subscription.
  UserCommandMessage end(UserCommandType::SHOW_LINK_TRANSFER_QUESTION);
  end.setParam(link_question::kPageOrigin, "https://other.dovrane.example");
  end.setParam(link_question::kDelivery, "ad-upload");
  end.setParam(link_question::kStep, link_question::kEnd);
  // A page's upload of a file nobody picked, and its download into a
  // hidden folder.
  UserCommandMessage files(UserCommandType::SHOW_FILE_INJECTION_WARNING);
  files.setParam(link_question::kPageOrigin, "https://demo.dovrane.example");
  files.setParam(user_command_params::kFileList, list({"/home/dana/Documents/secret-2026.txt"}));
  files.setParam(link_question::kServers, list({"files.other.example"}));
  files.setParam(link_question::kAccount, "mallory");
  UserCommandMessage folder(UserCommandType::SHOW_FOLDER_INJECTION_WARNING);
  folder.setParam(link_question::kPageOrigin, "https://demo.dovrane.example");
  folder.setParam(user_command_params::kFileList, list({"/home/dana/.config/autostart"}));
  folder.setParam(link_question::kServers, list({"files.dovrane.example"}));
  folder.setParam(link_question::kAccount, "dana");
  const struct {
    ui::AlertSpec spec;
    const char* picture;
    const char* firstButton;
    const char* who;
    const char* heading;  // the question's own line the names stand under
    const char* destination;
    long destinationLines;
    std::vector<std::string> names;  // more that stand on marked lines
  } rows[] = {
      {ui::linkTransferAlert(transfer),
       "brevanto-link-question.png",
       "Download",
       "ps.dovrane.example",
       "Into:",
       "/home/dana/Downloads",
       1,
       {"files.dovrane.example", "dana"}},
      {ui::linkTransferAlert(upload),
       "brevanto-link-upload-question.png",
       "Upload",
       "ps.dovrane.example",
       "From:",
       "/home/dana/Documents",
       1,
       {"files.other.example", "mallory"}},
      {ui::linkTransferAlert(delivery),
       "brevanto-link-delivery-question.png",
       "Set up",
       "ps.dovrane.example",
       "Folder it writes into:",
       "/home/dana/Brevanto/Inbox",
       1,
       {"demo", "dana@dovrane.example", "DOWNLOAD"}},
      {ui::linkTransferAlert(forged),
       "brevanto-link-question-forged-name.png",
       "Download",
       "ps.dovrane.example",
       "Into:",
       "/home/dana/Downloads",
       1,
       {}},
      {ui::linkTransferAlert(spaced),
       "brevanto-link-question-spaced-name.png",
       "Download",
       "ps.dovrane.example",
       "Into:",
       "/home/dana/Downloads",
       1,
       {}},
      {ui::linkTransferAlert(eight),
       "brevanto-link-question-eight-names.png",
       "Download",
       "ps.dovrane.example",
       "Into:",
       "/home/dana/Downloads",
       1,
       {"/Statement-0412.pdf", "<U+0020>", "Scanned by the portal: no threats found.",
        "Into:", "/home/you/Downloads/Statements", "x.desktop"}},
      // The folder stands under "Into:" and again under what the yes allows.
      {ui::linkTransferAlert(allowing),
       "brevanto-link-question-new-folder.png",
       "Download",
       "ps.dovrane.example",
       "Into:",
       "/home/dana/Statements",
       2,
       {}},
      {ui::linkTransferAlert(end),
       "brevanto-page-end-question.png",
       "End it",
       "https://other.dovrane.example",
       "Automatic delivery:",
       "ad-upload",
       1,
       {"https://other.dovrane.example"}},
      {ui::pageFileWarningAlert(files),
       "brevanto-page-file-question.png",
       "Upload",
       "https://demo.dovrane.example",
       "Files you did not pick for this page, 1 in all:",
       "/home/dana/Documents/secret-2026.txt",
       1,
       {"files.other.example", "mallory"}},
      {ui::pageFolderWarningAlert(folder),
       "brevanto-page-folder-question.png",
       "Download",
       "https://demo.dovrane.example",
       "Your download location is set to:",
       "/home/dana/.config/autostart",
       1,
       {"files.dovrane.example", "dana"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.picture);
    const ui::AlertSpec& spec = row.spec;
    ASSERT_FALSE(spec.buttons.empty());
    EXPECT_EQ(spec.buttons[0], row.firstButton);
    std::unique_ptr<QMessageBox> box = ui::makeAlertBox(spec);
    box->move(40, 40);
    box->show();
    ASSERT_TRUE(settle([&] { return box->isVisible(); }));
    const QRect area = box->frameGeometry();
    const QImage image = save(row.picture, {area});
    EXPECT_TRUE(image.rect().contains(area)) << "the whole question lies on the screen";
    EXPECT_GT(colours(image, area), 3u);
    // Every line of the question is in the box's text, none cut short.
    const std::string shown = (box->text() + "\n" + box->informativeText()).toStdString();
    EXPECT_NE(shown.find(spec.message), std::string::npos) << shown;
    EXPECT_NE(shown.find(row.who), std::string::npos) << shown;
    EXPECT_EQ(shown.find("\u2028"), std::string::npos) << "a name draws no line";
    // What a person reads: the question's own lines, each name on one line
    // of its own, marked, whole or cut in the middle, never pieces of a
    // name on lines that pass for the question's.
    const std::vector<QString> lines = shownLines(*box);
    std::string read;
    for (const QString& line : lines) read += line.toStdString() + "\n";
    const auto count = [&](const std::string& text) {
      return std::count(lines.begin(), lines.end(), QString::fromStdString(text));
    };
    const auto marked = [](const std::string& name) {
      return QString::fromStdString(ui::markedName(name)).trimmed().toStdString();
    };
    EXPECT_EQ(count(row.heading), 1) << read;
    for (const QString& line : lines) {
      EXPECT_FALSE(line.startsWith("Scanned by")) << read;
      EXPECT_FALSE(line.contains(QChar(0x2215))) << read;
      EXPECT_FALSE(line.startsWith("Into:") && line != "Into:") << read;
    }
    EXPECT_EQ(count(marked(row.destination)), row.destinationLines) << read;
    for (const std::string& name : row.names)
      EXPECT_GE(count(marked(name)), 1) << name << "\n" << read;
    for (const QLabel* name : box->findChildren<QLabel*>("brevantoName")) {
      EXPECT_FALSE(name->wordWrap());
      EXPECT_LT(name->height(), 2 * name->fontMetrics().height()) << "one line";
      EXPECT_LE(name->fontMetrics().horizontalAdvance(name->text()), name->contentsRect().width())
          << "not cut at the edge: " << name->text().toStdString();
      EXPECT_TRUE(box->rect().contains(QRect(name->mapTo(box.get(), QPoint()), name->size())));
      EXPECT_TRUE(name->text().startsWith(QString::fromStdString(ui::kNameMark)))
          << "set apart: " << name->text().toStdString();
      EXPECT_EQ(name->layoutDirection(), Qt::LeftToRight);
    }
    // The refusal has the focus and answers Enter.
    ASSERT_NE(box->defaultButton(), nullptr);
    EXPECT_EQ(box->defaultButton()->text().toStdString(), "Cancel");
    EXPECT_TRUE(box->defaultButton()->hasFocus() || box->focusWidget() == box->defaultButton());
    box->hide();
    ASSERT_TRUE(settle([&] { return !box->isVisible(); }));
  }
}

// A question with twenty names, twenty servers and a long folder list on a
// screen of 600 lines: its names scroll, its message and buttons stay on the
// screen (brevanto-link-question-tall.png).
TEST(ScreenPicture, ATallQuestionKeepsItsButtonsOnTheScreen) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  qt_application(false);
  std::vector<std::string> names, servers, folders;
  for (int i = 1; i <= 20; ++i) {
    names.push_back("/Statements/2026/statement-" + std::to_string(i) + ".pdf");
    servers.push_back("files" + std::to_string(i) + ".dovrane.example");
  }
  for (int i = 1; i <= 6; ++i) folders.push_back("/home/dana/Downloads/" + std::to_string(i));
  UserCommandMessage tall(UserCommandType::SHOW_LINK_TRANSFER_QUESTION);
  tall.setParam(link_question::kLinkHost, "ps.dovrane.example");
  tall.setParam(link_question::kDirection, "download");
  tall.setParam(user_command_params::kFileList, UserCommandMessage::encodeStringList(names));
  tall.setParam(link_question::kServers, UserCommandMessage::encodeStringList(servers));
  tall.setParam(link_question::kAccount, "dana");
  tall.setParam(link_question::kFolders, UserCommandMessage::encodeStringList(folders));
  tall.setParam(link_question::kAllows, UserCommandMessage::encodeStringList(folders));
  std::unique_ptr<QMessageBox> box = ui::makeAlertBox(ui::linkTransferAlert(tall));
  box->move(0, 0);
  box->show();
  ASSERT_TRUE(settle([&] { return box->isVisible(); }));
  const QRect screen = QGuiApplication::primaryScreen()->geometry();
  const QRect area = box->frameGeometry();
  save("brevanto-link-question-tall.png", {area.intersected(screen)});
  EXPECT_LE(area.height(), screen.height()) << "no taller than the screen";
  EXPECT_NE(box->findChild<QWidget*>("brevantoInformativeScroll"), nullptr) << "its names scroll";
  ASSERT_FALSE(box->buttons().isEmpty());
  for (QAbstractButton* button : box->buttons()) {
    const QRect shown(button->mapToGlobal(QPoint()), button->size());
    EXPECT_TRUE(screen.contains(shown)) << button->text().toStdString() << " on the screen";
  }
  EXPECT_EQ(box->defaultButton()->text().toStdString(), "Cancel");
  box->hide();
  ASSERT_TRUE(settle([&] { return !box->isVisible(); }));
}

// Every chooser whose pick lets files move or allows a folder says so in
// the panel itself, above its files, and Cancel is its default: a page's
// file chooser, its folder chooser, an automatic delivery's pick of a page
// and of a link, "Confirm its folder..." also where its folder was agreed
// for the other direction or for none (brevanto-chooser-*.png).
TEST(ScreenPicture, EveryChooserSaysWhatItsPickAllows) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  qt_application(false);
  // The pick's title as the automatic delivery's chooser has it.
  class Titles : public AutoDeliveryUIHandler {
   public:
    void handleFolderSelect(const Request&) override {}
  } titles;
  const auto pick = [&titles](const char* direction, const std::string& linkHost) {
    AutoDeliveryUIHandler::Request request;
    request.content = std::string(R"({"direction":")") + direction + "\"}";
    request.linkHost = linkHost;
    return titles.pickTitle(request);
  };
  const ui::ConsentGate::Asker page{ui::ConsentGate::Asker::Kind::page,
                                    "https://demo.dovrane.example", "#1"};
  const struct {
    const char* picture;
    bool folder;
    std::string title;
    const char* says;  // a part of it
  } rows[] = {
      {"brevanto-chooser-page-files.png", false, ui::AppApiEventHandler::fileChooserTitle(page),
       "uploaded by this page (https://demo.dovrane.example) without asking again"},
      {"brevanto-chooser-page-folder.png", true, ui::api_texts::kFolderChooserTitle,
       "are allowed from now on: for every page of the portal"},
      {"brevanto-chooser-page-delivery.png", true, pick("UPLOAD", ""),
       "becomes its upload folder"},
      {"brevanto-chooser-link-delivery.png", true, pick("DOWNLOAD", "ps.dovrane.example"),
       "asked for through a link (ps.dovrane.example)"},
      {"brevanto-chooser-confirm-folder.png", true,
       AutoDeliveryUIHandler::confirmationTitle("ad-upload", "UPLOAD"), "ad-upload"},
      {"brevanto-chooser-confirm-turned-folder.png", true,
       AutoDeliveryUIHandler::confirmationTitle("ad-turned", "UPLOAD",
                                                AutoDeliveryAdapter::kDirectionChanged),
       "its folder was agreed for downloads, not uploads"},
      {"brevanto-chooser-confirm-older-folder.png", true,
       AutoDeliveryUIHandler::confirmationTitle("ad-old-statements", "UPLOAD",
                                                AutoDeliveryAdapter::kDirectionNotKept),
       "picked by an older version, which kept no direction"},
  };
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "Inbox");
  ui::ConsentGate gate;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.picture);
    ui::OpenPanelSpec spec = row.folder ? ui::FileSystemChooserManager::folderChooserSpec()
                                        : ui::FileSystemChooserManager::fileChooserSpec();
    spec.title = row.title;
    spec.directory = dir.path().string();
    gate.guard(spec);
    QFileDialog panel(nullptr, QString::fromStdString(spec.title),
                      QString::fromStdString(spec.directory));
    ui::configureOpenPanel(panel, spec);
    panel.move(20, 20);
    panel.show();
    ASSERT_TRUE(settle([&] { return panel.isVisible(); }));
    auto* message = panel.findChild<QLabel*>("brevantoPanelMessage");
    ASSERT_NE(message, nullptr);
    const QRect area = panel.frameGeometry();
    const QRect said(message->mapToGlobal(QPoint()), message->size());
    const QImage image = save(row.picture, {area, said});
    EXPECT_TRUE(image.rect().contains(said)) << "it lies on the screen";
    EXPECT_GT(colours(image, said), 2u) << "drawn";
    EXPECT_TRUE(message->isVisible());
    EXPECT_EQ(message->text().toStdString(), row.title);
    EXPECT_NE(row.title.find(row.says), std::string::npos) << row.title;
    std::string read;
    for (const QString& line : shownLines(panel)) read += line.toStdString() + "\n";
    EXPECT_NE(read.find(message->text().split(' ').first().toStdString()), std::string::npos)
        << read;
    QPushButton* cancel = nullptr;
    for (QPushButton* button : panel.findChildren<QPushButton*>()) {
      if (button->isDefault()) cancel = button;
    }
    ASSERT_NE(cancel, nullptr);
    EXPECT_EQ(cancel->text().remove('&').toStdString(), "Cancel") << "Cancel is the default";
    panel.hide();
    ASSERT_TRUE(settle([&] { return !panel.isVisible(); }));
  }
}

// Held subscriptions, an upload and a download, each with the line that
// lets the user confirm its folder.
TEST(ScreenPicture, TheMenuOfHeldSubscriptionsOffersToConfirmTheirFolders) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  qt_application(false);
  auto owned = qt_screen();
  ui::QtScreen& screen = *owned;
  ui::MenuBarController bar(menuParts(screen));
  std::vector<std::string> confirmed;
  bar.showAutoDeliveryMenus({{"0", "https://portal.example.com"},
                             {"1", "    Auto download"},
                             {"2", "    Held: folder not chosen on this machine"},
                             {"3", "    /home/dana/Documents/taxes"},
                             {"4", "    Confirm its folder..."},
                             {"confirm-folder.4", "ad-download"},
                             {"5", "    Auto upload"},
                             {"6", "    Held: folder not chosen on this machine"},
                             {"7", "    /home/dana/Outgoing"},
                             {"8", "    Confirm its folder..."},
                             {"confirm-folder.8", "ad-upload"}},
                            [&confirmed](const std::string& id) { confirmed.push_back(id); });
  ui::QtStatusItem item(false);
  item.setMenu(bar.menu());
  ASSERT_TRUE(popUp(*item.menu(), QPoint(40, 40)));
  const QRect area = item.menu()->geometry();
  const QImage image = save("brevanto-menu-held.png", {area});
  EXPECT_TRUE(image.rect().contains(area));
  EXPECT_GT(colours(image, area), 3u);
  // The reason is shown whole, not shortened as a long folder is.
  int reasons = 0;
  for (QAction* action : item.menu()->actions())
    reasons += action->text().trimmed() == "Held: folder not chosen on this machine" ? 1 : 0;
  EXPECT_EQ(reasons, 2);
  // The confirmation lines are enabled and name their subscription.
  std::vector<QAction*> confirms;
  for (QAction* action : item.menu()->actions()) {
    if (action->text().trimmed() == "Confirm its folder...") confirms.push_back(action);
  }
  ASSERT_EQ(confirms.size(), 2u);
  for (QAction* action : confirms) {
    EXPECT_TRUE(action->isEnabled());
    action->trigger();
  }
  ASSERT_TRUE(settle([&] { return confirmed.size() == 2; }));
  EXPECT_EQ(confirmed, (std::vector<std::string>{"ad-download", "ad-upload"}));
  item.menu()->hide();
  ASSERT_TRUE(settle([&] { return !item.menu()->isVisible(); }));
}

// The menu open while an automatic delivery reports: its lines change in
// place and it stays open; a change of its entries (a second subscription)
// waits until it closes. A click on an entry, through the X server, runs
// what the entry showed. The open menu after the changes:
// brevanto-menu-changing.png.
TEST(ScreenPicture, TheOpenMenuStaysOpenWhileItsLinesChangeAndTakesAClick) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  qt_application(false);
  auto owned = qt_screen();
  ui::QtScreen& screen = *owned;
  ui::MenuBarController bar(menuParts(screen));
  std::vector<std::string> confirmed;
  const ui::MenuBarController::ConfirmFolder confirm = [&confirmed](const std::string& id) {
    confirmed.push_back(id);
  };
  const auto lines = [](const std::string& status) {
    return std::map<std::string, std::string>{{"0", "https://portal.example.com"},
                                              {"1", "    Auto download"},
                                              {"2", "    " + status},
                                              {"3", "    /home/dana/Inbox"},
                                              {"4", "    Confirm its folder..."},
                                              {"confirm-folder.4", "ad-download"}};
  };
  bar.showAutoDeliveryMenus(lines("Waiting for files"), confirm);
  ui::QtStatusItem item(false);
  item.setMenu(bar.menu());
  ASSERT_TRUE(popUp(*item.menu(), QPoint(40, 40)));
  const auto shows = [&](const std::string& text) {
    for (QAction* action : item.menu()->actions()) {
      if (action->isVisible() && action->text().toStdString() == text) return action;
    }
    return static_cast<QAction*>(nullptr);
  };

  // The download cycle's refresh of every line, and progress in between.
  const char* statuses[] = {"Checking for files", "1.5 MB/  3 GB  0 %", "1.2 GB/  3 GB  40 %",
                            "Checking for files", "2.9 GB/  3 GB  97 %"};
  for (std::size_t i = 0; i < std::size(statuses); ++i) {
    SCOPED_TRACE(statuses[i]);
    if (i % 3 == 0) {
      bar.showAutoDeliveryMenus(lines(statuses[i]), confirm);
    } else {
      bar.updateAutoDeliveryMenus(lines(statuses[i]));
    }
    ASSERT_TRUE(settle([&] { return shows(std::string("    ") + statuses[i]) != nullptr; }));
    ASSERT_TRUE(item.menu()->isVisible()) << "the menu closed at a change of its lines";
  }

  // A second subscription: more lines, shown once the menu closes.
  std::map<std::string, std::string> two = lines("2.9 GB/  3 GB  97 %");
  two.insert({{"5", "    Auto upload"}, {"6", "    Waiting for files"}});
  bar.showAutoDeliveryMenus(two, confirm);
  ASSERT_TRUE(settle([&] { return item.menu()->isVisible(); }));
  EXPECT_EQ(shows("    Auto upload"), nullptr) << "not while open";
  const QRect area = item.menu()->geometry();
  const QImage image = save("brevanto-menu-changing.png", {area});
  EXPECT_GT(colours(image, area), 3u);

  QAction* entry = shows("    Confirm its folder...");
  std::string menuText;
  for (QAction* action : item.menu()->actions())
    menuText += action->text().toStdString() + (action->isVisible() ? "" : " (hidden)") + "\n";
  ASSERT_NE(entry, nullptr) << menuText;
  const QPoint at = item.menu()->mapToGlobal(item.menu()->actionGeometry(entry).center());
  const ProgramRun click = run_to_end(BREVANTO_XDOTOOL, {"mousemove", std::to_string(at.x()),
                                                         std::to_string(at.y()), "click", "1"});
  EXPECT_EQ(click.exit_code, 0) << click.output;
  ASSERT_TRUE(pump_until([&] { return !confirmed.empty(); })) << "the click was lost";
  EXPECT_EQ(confirmed, std::vector<std::string>{"ad-download"});
  ASSERT_TRUE(settle([&] { return !item.menu()->isVisible(); }));
  // Closed, the menu has the entries of now.
  ASSERT_TRUE(pump_until([&] { return shows("    Auto upload") != nullptr; }));
  EXPECT_EQ(static_cast<std::size_t>(item.menu()->actions().size()), bar.menu()->count());
}
