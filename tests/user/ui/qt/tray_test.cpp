// The menu-bar item in a real tray (trayer on the X server xvfb-run gives),
// clicked through the X server as a person clicks it: a left click opens
// its menu as a right click does, and without a menu a left click runs the
// click action. The open menu's picture is kept as a test artefact:
// <build>/test-artefacts/brevanto-tray-left-click.png.

#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QGuiApplication>
#include <QImage>
#include <QScreen>
#include <QSystemTrayIcon>
#include <filesystem>
#include <functional>
#include <string>

#include "tests/support/stub_processes.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"
#include "tests/user/ui/qt/qt_application.h"
#include "user/ui/menu_model.h"
#include "user/ui/qt/qt_views.h"

using namespace brevanto::test;

namespace {

// The tray host, started before the application so the item finds it.
class Tray {
 public:
  Tray()
      : pid_(start_stub(BREVANTO_TRAYER, {.arguments = {"--edge", "top", "--align", "right",
                                                        "--widthtype", "request", "--height", "32"},
                                          .own_session = false})) {}
  ~Tray() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      wait_ended(pid_);
    }
  }

 private:
  pid_t pid_;
};

// Clicks `button` at the middle of the item, through the X server, until
// `done` holds: a tray host embeds and places a new item in its own time,
// so a click may come before the item takes clicks. False when it never
// holds after a few clicks.
bool clickUntil(const ui::QtStatusItem& item, int button, const std::function<bool()>& done) {
  for (int attempt = 0; attempt < 5; ++attempt) {
    const ui::StatusItem::Place place = item.place();
    const ProgramRun run =
        run_to_end(BREVANTO_XDOTOOL,
                   {"mousemove", std::to_string(place.x + place.width / 2),
                    std::to_string(place.y + place.height / 2), "click", std::to_string(button)});
    EXPECT_EQ(run.exit_code, 0) << run.output;
    const bool held = wait_until(
        [&] {
          QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
          return done();
        },
        std::chrono::seconds(2));
    if (held) return true;
  }
  return false;
}

// Whether the item lies in the tray, placed and drawn.
bool placed(const ui::QtStatusItem& item) {
  return pump_until([&] {
    const ui::StatusItem::Place place = item.place();
    return item.isShown() && place.width > 0 && place.height > 0;
  });
}

}  // namespace

TEST(TrayItem, AClickOpensTheMenuWithEitherButtonOrRunsTheClickActionWithoutOne) {
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  Tray tray;
  qt_application(false);
  ASSERT_TRUE(pump_until([] { return QSystemTrayIcon::isSystemTrayAvailable(); }))
      << "the tray host did not come up";

  auto model = std::make_shared<ui::MenuModel>();
  model->add(ui::menuEntry(0, "Version 2.4.1"));
  model->add(ui::menuEntry(1, "Check for update", [] {}));
  model->add(ui::menuSeparator(2));
  model->add(ui::menuEntry(9, "Quit Brevanto App", [] {}));

  struct Case {
    const char* what;
    int button;
    bool withMenu;
  };
  const Case cases[] = {
      {"left click, with a menu", 1, true},
      {"right click, with a menu", 3, true},
      {"left click, without a menu", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ui::QtStatusItem item(true);
    int clicks = 0;
    if (c.withMenu) {
      item.setMenu(model);
    } else {
      item.setClickAction([&clicks] { ++clicks; });
    }
    ASSERT_TRUE(placed(item));
    if (!c.withMenu) {
      EXPECT_TRUE(clickUntil(item, c.button, [&] { return clicks > 0; }));
      EXPECT_FALSE(item.menu()->isVisible());
      continue;
    }
    ASSERT_TRUE(clickUntil(item, c.button, [&] { return item.menu()->isVisible(); }))
        << "the menu did not open on button " << c.button;
    const QRect area = item.menu()->geometry();
    if (c.button == 1) {
      // Drawn: a few rounds of events once it shows, then the whole screen.
      int rounds = 0;
      pump_until([&] { return ++rounds > 20; });
      const QImage image = QGuiApplication::primaryScreen()->grabWindow(0).toImage();
      const std::filesystem::path folder = BREVANTO_TEST_ARTEFACTS;
      std::filesystem::create_directories(folder);
      EXPECT_TRUE(image.save(
          QString::fromStdString((folder / "brevanto-tray-left-click.png").string()), "PNG"));
      EXPECT_TRUE(image.rect().contains(area)) << "the menu lies on the screen";
    }
    item.menu()->hide();
    ASSERT_TRUE(pump_until([&] { return !item.menu()->isVisible(); }));
  }
}
