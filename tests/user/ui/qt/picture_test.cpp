// One picture of the screen on a real X server (run under xvfb-run): the
// menu-bar item's menu opened and an alert shown, saved as a test artefact
// (<build>/test-artefacts/brevanto-user-screen.png) for a person to look at.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <filesystem>
#include <set>

#include "tests/support/wait.h"
#include "tests/user/ui/qt/qt_application.h"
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
  // The menu last: a window shown after it would close it, as a click would.
  ASSERT_TRUE(wait_until([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    return box->isVisible();
  }));
  item.menu()->popup(QPoint(40, 40));

  // Drawn once both are up and a few rounds of events have passed.
  int rounds = 0;
  ASSERT_TRUE(wait_until([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    if (item.menu()->isVisible() && box->isVisible()) ++rounds;
    return rounds > 20;
  })) << "menu shown: "
      << item.menu()->isVisible() << ", alert shown: " << box->isVisible();
  const QPixmap picture = QGuiApplication::primaryScreen()->grabWindow(0);
  const std::filesystem::path folder = BREVANTO_TEST_ARTEFACTS;
  std::filesystem::create_directories(folder);
  const std::filesystem::path file = folder / "brevanto-user-screen.png";
  ASSERT_TRUE(picture.save(QString::fromStdString(file.string()), "PNG"));
  ASSERT_GT(std::filesystem::file_size(file), 0u);

  const QImage image = picture.toImage();
  const QRect menuArea = item.menu()->geometry();
  const QRect alertArea = box->frameGeometry();
  ASSERT_TRUE(image.rect().contains(menuArea)) << "the menu lies on the screen";
  ASSERT_TRUE(image.rect().contains(alertArea.intersected(image.rect())));
  // Text and frames, not an empty rectangle.
  EXPECT_GT(colours(image, menuArea), 3u);
  EXPECT_GT(colours(image, alertArea), 3u);
  // Away from both, the bare screen.
  EXPECT_EQ(colours(image, QRect(700, 20, 80, 40)), 1u);
}
