#pragma once
// The screen layer of the user program: what its interface shows, as the
// rest of the program asks for it. The menu-bar item with its menu, modal
// alerts, the custom dialog (the install prompt's window), the open panel
// (file and folder choosers), drop zones, the drop-down and main windows of
// the desktop mode, and the main loop that all of them belong to. Everything
// decided about them (texts, lines, which answer goes where) lies above this
// layer; the toolkit views behind it only render and report clicks. Every call but mainLoop belongs
// to the main thread.
//
// Without a display the headless screen stands in: nothing is shown and a
// question gets the answer of a closed window.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "user/messaging/selection_result.h"
#include "user/ui/controls.h"
#include "user/ui/main_loop.h"
#include "user/ui/menu_model.h"
#include "user/ui/view_controls.h"

namespace ui {

// The program's item in the desktop's tray (the menu bar of the design).
class StatusItem {
 public:
  virtual ~StatusItem() = default;
  // An image of the program's by name ("active_01", "paused", "error"); a
  // template image takes the desktop's colours.
  virtual void setImage(const std::string& name, bool isTemplate) = 0;
  virtual void setToolTip(const std::string& text) = 0;
  // The menu a click opens; none: the click runs the click action.
  virtual void setMenu(std::shared_ptr<MenuModel> menu) = 0;
  virtual void setClickAction(std::function<void()> action) = 0;
  // Whether the desktop shows it (it has a tray).
  virtual bool isShown() const = 0;
  // Where it lies on the screen, to hang drop zones below it; empty when
  // the desktop does not tell.
  struct Place {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
  };
  virtual Place place() const { return {}; }
};

// A rectangle on the screen: top left origin, y downward, as the toolkit
// places windows. Empty (no width and height) when not known.
using ScreenRect = StatusItem::Place;

struct AlertSpec {
  enum class Icon { information, caution };

  std::string message;
  std::string informativeText;
  // The lines of informativeText (from 0) that show names from outside:
  // each stays on one line of its own, never wrapped, cut in the middle
  // when wider than the alert, so no name can draw lines that look like the
  // alert's own.
  std::vector<std::size_t> nameLines;
  // None: one "OK". The first answers AlertResponse::first, and so on.
  std::vector<std::string> buttons;
  // The one Enter presses; a question whose "yes" moves files makes it
  // the refusal.
  std::size_t defaultButton = 0;
  // For this long after it shows, the alert takes no key and no click:
  // what the user meant for another window cannot answer it.
  std::chrono::milliseconds inputPause{0};
  // An empty area of this size under the texts (it sets the width).
  int accessoryWidth = 0;
  int accessoryHeight = 0;
  Icon icon = Icon::information;
};

// Which button ended an alert; `closed` when none did (the window was closed,
// or nobody can see it).
enum class AlertResponse : int { first = 1000, second = 1001, third = 1002, closed = -1 };

// A window with a message, a submit and an optional cancel button, and an
// optional link line under the message. Not modal: the buttons answer through
// callbacks, on the main thread; closing the window any other way answers
// as its cancel button does.
struct CustomDialogSpec {
  std::string title;
  std::string message;
  std::string submitText;
  std::optional<std::string> cancelText;  // absent: no cancel button
  std::string linkText;                   // both set: the link line is shown
  std::string linkUrl;
  bool cautionIcon = false;
};

class CustomDialog {
 public:
  struct Callbacks {
    std::function<void()> submit;
    std::function<void()> cancel;
    std::function<void()> link;  // the link was clicked; the owner opens it
  };

  virtual ~CustomDialog() = default;
  // Shows the window, or refills it when it is open.
  virtual void show(const CustomDialogSpec& spec, Callbacks callbacks) = 0;
  virtual void bringToFront() = 0;
  virtual void close() = 0;
  virtual bool isOpen() const = 0;
};

struct OpenPanelSpec {
  bool chooseFiles = true;
  bool chooseFolders = false;
  bool multiple = false;
  std::string title;
  // What a pick allows, shown in the panel itself above its files (a
  // desktop may show no window titles); empty: nothing.
  std::string message;
  std::string prompt;     // the confirm button's text; empty: the toolkit's
  std::string directory;  // where it opens; empty: the toolkit's choice
  // Cancel is its default and Enter never picks: Enter cancels, or with a
  // name typed goes into that folder, if it is one; and it takes no key and
  // no click until the keyboard and the pointer have been still for this
  // long (AlertSpec::inputPause).
  bool refuseOnEnter = false;
  std::chrono::milliseconds inputPause{0};
};

// A small window below the menu-bar item that takes files and folders
// dragged onto it. The view only reports what happens over it; the drop-zone
// controller above decides its look and when it closes. Main thread.
class DropZone {
 public:
  enum class Kind { large, prompt };

  struct Look {
    std::string label;
    Rgb labelColour;
    std::string image;         // "files_large", "files", "files_dragged"
    int shiftDown = 0;         // image and label moved down by this much
    bool optionsShown = true;  // the prompt's "or" line and select-files button
  };

  struct Events {
    // A drag came over the zone with these paths; none when its items are
    // not files.
    std::function<void(std::optional<std::vector<std::string>> paths)> entered;
    std::function<void()> exited;
    // The drag session ended over the zone (the drop).
    std::function<void()> ended;
    // The prompt's buttons: 1 select files, 2 close.
    std::function<void(int action)> pressed;
    // The user went elsewhere (focus left the zone) before any drag came.
    std::function<void()> outside;
    // The window is gone; once, after close or the window's own close.
    std::function<void()> closed;
  };

  virtual ~DropZone() = default;
  // Below `anchor` (empty: the screen's top right corner).
  virtual void show(Kind kind, const StatusItem::Place& anchor, Events events) = 0;
  virtual void render(const Look& look) = 0;
  virtual void close() = 0;
};

// The drop-down of the desktop mode: a frameless window that draws the
// white panel with its arrow below the menu-bar item. Where it goes and when
// it closes is its controller's. Main thread.
class DropDownWindow {
 public:
  virtual ~DropDownWindow() = default;
  virtual ScreenRect frame() const = 0;
  // The part of its screen windows may take.
  virtual ScreenRect availableArea() const = 0;
  virtual void setTopLeft(int x, int y) = 0;
  // The x of the arrow's tip, from the window's left edge.
  virtual void setArrowX(std::int64_t x) = 0;
  virtual std::int64_t arrowX() const = 0;
  // In front of other windows; `key`: also taking the keyboard.
  virtual void orderFront(bool key) = 0;
  virtual void activateApplication() = 0;
  virtual void close() = 0;
  virtual bool isVisible() const = 0;
  // What stands for a click or key in another application: `left` runs each
  // time the keyboard focus leaves the window, with whether it went to a
  // window of the drop-down's own (a popup of it). One watch at a time.
  virtual void watchFocus(std::function<void(bool toOwnWindow)> left) = 0;
  virtual void unwatchFocus() = 0;
};

// The main window of the desktop mode: an upload and a download button, and
// the loading mask with its logo animation that replaces them. Main thread.
class MainWindow {
 public:
  struct Events {
    std::function<void()> uploadClicked;
    std::function<void()> downloadClicked;
    // The user closes the window (its close box, the desktop); the answer
    // lets it close. A close asked by the program does not come here.
    std::function<bool()> shouldClose;
  };

  virtual ~MainWindow() = default;
  // Builds the window, hidden, with its buttons.
  virtual void load(Events events) = 0;
  virtual bool isLoaded() const = 0;
  virtual ScreenRect frame() const = 0;
  // The frame of the screen the window is on.
  virtual ScreenRect screenFrame() const = 0;
  virtual void setTopLeft(int x, int y) = 0;
  // Both buttons.
  virtual void setButtonImages(const std::string& hover, const std::string& idle) = 0;
  // The loading mask becomes the window's content.
  virtual void showLoadingMask() = 0;
  virtual bool showsLoadingMask() const = 0;
  // On the loading mask's image view; a second start replaces the first.
  virtual void startAnimation(const FrameAnimation& animation) = 0;
  virtual void stopAnimation() = 0;
  virtual bool isAnimating() const = 0;
  virtual void makeKeyAndOrderFront() = 0;
  // Hides it (and stops the animation); no shouldClose.
  virtual void close() = 0;
  virtual bool isVisible() const = 0;
};

class Screen {
 public:
  virtual ~Screen() = default;

  // Any thread.
  virtual MainLoop& mainLoop() = 0;
  // True when nobody can see or answer what it shows.
  virtual bool isHeadless() const = 0;

  virtual std::shared_ptr<StatusItem> createStatusItem() = 0;
  // Modal: returns when a button (or the window's close) ends it.
  virtual AlertResponse runAlert(const AlertSpec& spec) = 0;
  virtual std::shared_ptr<CustomDialog> createCustomDialog() = 0;
  // Modal; the chosen paths in the panel's order. Cancelled: kCancelled;
  // ended by abortOpenPanel (or the system): 0.
  virtual SelectionResult runOpenPanel(const OpenPanelSpec& spec) = 0;
  // Any thread: ends the open panel that runs now, if any, as aborted.
  // Only a panel: an alert or dialog open at the time is not touched.
  virtual void abortOpenPanel() = 0;
  virtual std::shared_ptr<DropZone> createDropZone() = 0;
  virtual std::shared_ptr<DropDownWindow> createDropDownWindow() = 0;
  virtual std::shared_ptr<MainWindow> createMainWindow() = 0;
  // A folder or web address in the desktop's default application; false
  // when it cannot be handed on.
  virtual bool openLocation(const std::string& location) = 0;
};

}  // namespace ui
