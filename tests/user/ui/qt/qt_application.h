#pragma once
// The one Qt application of a view test program, made on first use. The
// view tests run on Qt's offscreen platform (no display needed); the picture
// test on the display xvfb-run gives it.

#include <QApplication>
#include <cstdlib>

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

}  // namespace brevanto::test
