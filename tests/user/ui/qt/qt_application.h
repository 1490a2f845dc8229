#pragma once
// The one Qt application of a view test program, made on first use. The
// view tests run on Qt's offscreen platform (no display needed); the picture
// test on the display xvfb-run gives it.

#include <QApplication>
#include <QCoreApplication>
#include <cstdlib>
#include <functional>
#include <memory>

#include "tests/support/wait.h"
#include "user/ui/qt/qt_screen.h"

namespace brevanto::test {

inline QApplication& qt_application(bool offscreen) {
  static int argc = 1;
  static char name[] = "brevanto-view-test";
  static char* argv[] = {name, nullptr};
  if (offscreen) setenv("QT_QPA_PLATFORM", "offscreen", 1);
  // Never destroyed: at exit Qt's own globals may already be gone.
  static QApplication* application = new QApplication(argc, argv);
  return *application;
}

// Processes Qt's events until `done` holds or the bound passes.
inline bool pump_until(const std::function<bool()>& done) {
  return wait_until([&] {
    QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
  });
}

// A screen on the test program's one application.
inline std::unique_ptr<ui::QtScreen> qt_screen() {
  static int argc = 1;
  static char name[] = "brevanto-view-test";
  static char* argv[] = {name, nullptr};
  return std::make_unique<ui::QtScreen>(argc, argv);
}

}  // namespace brevanto::test
