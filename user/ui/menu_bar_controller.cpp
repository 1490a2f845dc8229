/*
 * Builds the tray menu as a MenuModel, sets the tray item's image and tooltip to match the
 * program's state, and turns menu clicks into bus messages. The auto-delivery lines sit between
 * fixed entries: numTop_ is the position of the first line, and numTotal_ counts the entries that
 * are not such lines. Finding, adding and removing lines rests on these two numbers, so a change
 * to the fixed entries must keep them right. Image changes after the first go through the main
 * loop, while menu and tooltip changes take effect at once.
 */
#include "user/ui/menu_bar_controller.h"

#include <cctype>
#include <cstring>
#include <exception>
#include <utility>
#include <vector>

#include "user/ui/auto_delivery_gui_adapter.h"
#include "user/ui/user_application_control.h"

namespace ui {

namespace {

// The text's characters (code points of UTF-8), so a cut never splits one.
std::vector<std::string> characters(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length = 1;
    const auto lead = static_cast<unsigned char>(text[i]);
    // The first byte tells the length: 0xC3 starts two bytes, 0xE2 three, 0xF0 four. A stray
    // continuation byte counts as one character, and substr shortens a sequence that the end of
    // the text cuts off.
    if (lead >= 0xF0)
      length = 4;
    else if (lead >= 0xE0)
      length = 3;
    else if (lead >= 0xC0)
      length = 2;
    out.push_back(text.substr(i, length));
    i += length;
  }
  return out;
}

std::string quoted(const std::string& text) { return "\"" + text + "\""; }

// A decimal number as a number formatter reads it: a sign, digits, and a
// fraction that is dropped.
std::optional<std::int64_t> decimal(const std::string& text) {
  std::size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  const std::size_t digitsStart = i;
  std::int64_t value = 0;
  while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) {
    // Tested before the multiplication, so value ends at 1000000000009 at most and cannot
    // overflow.
    if (value > 100000000000LL) return std::nullopt;
    value = value * 10 + (text[i++] - '0');
  }
  // An empty text, a lone sign and ".5" have no leading digits and are refused.
  if (i == digitsStart) return std::nullopt;
  if (i < text.size() && text[i] == '.') {
    ++i;
    while (i < text.size() && std::isdigit(static_cast<unsigned char>(text[i]))) ++i;
  }
  // Anything left over refuses the whole key: "2.7" and "2." give 2, "2a" gives nothing.
  if (i != text.size()) return std::nullopt;
  return negative ? -value : value;
}

}  // namespace

// With a lineCount of 3, "2" is valid, "3" is not in the menu, "-1" is too low and "x" cannot be
// parsed. With no lines, no key is valid.
MenuKey parseMenuKey(const std::string& key, const std::string& value, std::int64_t lineCount) {
  MenuKey out;
  const std::optional<std::int64_t> index = decimal(key);
  const std::string middle = quoted(key) + " and value: " + quoted(value);
  if (!index) {
    out.error = "failed to update App menu entry with key: " + middle +
                " because key cannot be parsed. Menu will be missing items";
  } else if (*index < 0) {
    out.error = "failed to add App menu entry with key: " + middle +
                " because index is too low. Menu will be missing items";
  } else if (*index >= lineCount) {
    out.error = "failed to update App menu entry with key: " + middle +
                " because the menu does not contain this key. Menu will be out of date";
  } else {
    out.valid = true;
    out.index = *index;
  }
  return out;
}

// Searching backwards from position 0 tests only the start of the key.
bool isConfirmKey(const std::string& key) { return key.rfind(kConfirmFolderKey, 0) == 0; }

std::pair<std::string, std::optional<std::string>> menuLineTitle(const std::string& value) {
  const std::vector<std::string> chars = characters(value);
  // Counted in characters, not bytes. The limit is the length of a cut title, 10 + 3 + 30 = 43, so
  // cutting never makes a line longer.
  if (chars.size() <= kMaxMenuLineLength) return {value, std::nullopt};
  std::string title;
  for (std::size_t i = 0; i < 10; ++i) title += chars[i];
  title += "...";
  // The size is above 43 here, so the subtraction cannot wrap. Of 44 characters, those at 0 to 9
  // and 14 to 43 are kept.
  for (std::size_t i = chars.size() - 30; i < chars.size(); ++i) title += chars[i];
  return {title, value};
}

MenuBarController::MenuBarController(Parts parts)
    : parts_(std::move(parts)),
      logger_(logger::getLogger("MenuBarController")),
      menubarItemAnimator_(parts_.screen != nullptr ? &parts_.screen->mainLoop() : nullptr) {
  if (parts_.center != nullptr) {
    // A weak pointer, so that the observer does not keep the flag alive after the controller.
    std::weak_ptr<bool> alive = alive_;
    errorObserver_ = parts_.center->addObserver(menu_texts::kErrorEventNotification,
                                                [this, alive](const Notification&) {
                                                  if (alive.lock()) handleError();
                                                });
  }
  initAllMenuItems();
}

MenuBarController::~MenuBarController() {
  // Comes first because it waits for an error call running on another thread; after it no new
  // handleError starts from the center.
  if (parts_.center != nullptr) parts_.center->removeObserver(errorObserver_);
  *alive_ = false;
  // The menu is shared and can outlive the controller, and its open hook holds a bare `this`.
  if (menu_) menu_->setWillOpen({});
}

void MenuBarController::setUserApplicationControl(std::shared_ptr<UserApplicationControl> control) {
  // Only a control that is really set blocks later ones; a null one leaves the place open.
  if (userApplicationControl_) return;
  userApplicationControl_ = std::move(control);
}

// Replaces the whole menu. Auto-delivery lines and a changed update text are lost, the notice is
// put back, and both counts are taken anew. The order of the add calls is the order on screen.
void MenuBarController::initAllMenuItems() {
  if (menu_) menu_->setWillOpen({});
  menu_ = std::make_shared<MenuModel>();
  menu_->add(menuEntry(menu_tags::kVersion, menu_texts::kVersionPrefix + parts_.version));
  menu_->add(menuEntry(menu_tags::kCheckForUpdate, menu_texts::kCheckForUpdate, [this] {
    if (logger_->isEnabled(logger::DEBUG))
      logger_->debug("-[MenuBarController _checkForUpdateMenuAction:]", " CALLED.");
    publish(UserCommandType::CHECK_FOR_UPDATE_REQUEST);
  }));
  if (notice_) menu_->add(*notice_);
  menu_->add(menuSeparator(menu_tags::kTopSeparator));
  // Taken right after the top separator, where the first auto-delivery line will go: 3 without a
  // notice, 4 with one.
  numTop_ = static_cast<std::int64_t>(menu_->count());
  MenuItem bottom = menuSeparator(menu_tags::kAdBottomSeparator);
  // Hidden until there are lines to close off, or two separators would follow each other.
  bottom.hidden = true;
  menu_->add(bottom);
  const std::vector<std::pair<int, std::pair<const char*, std::function<void()>>>> debug = {
      {menu_tags::kDebugMode,
       {menu_texts::kDebugMode, [this] { publish(UserCommandType::DEBUG_MODE); }}},
      {menu_tags::kClearLogs,
       {menu_texts::kClearLogs, [this] { publish(UserCommandType::CLEAR_LOGS); }}},
      {menu_tags::kSaveLogs,
       {menu_texts::kSaveLogs,
        [this] {
          // publish catches standard exceptions, so the folder also opens when the bus cannot be
          // had.
          publish(UserCommandType::SAVE_LOGS);
          openLogFolder();
        }}},
      {menu_tags::kViewLogs, {menu_texts::kViewLogs, [this] { openLogFolder(); }}},
  };
  for (const auto& [tag, entry] : debug) {
    MenuItem item = menuEntry(tag, entry.first, entry.second);
    item.hidden = true;
    menu_->add(item);
  }
  MenuItem debugSeparator = menuSeparator(menu_tags::kDebugSeparator);
  debugSeparator.hidden = true;
  menu_->add(debugSeparator);
  menu_->add(menuEntry(menu_tags::kQuit, menu_texts::kQuit, [this] { quit(); }));
  // Taken once every fixed entry is in, hidden ones too: 10, or 11 with a notice.
  numTotal_ = static_cast<std::int64_t>(menu_->count());
  menu_->setWillOpen([this](std::uint32_t flags) { menuWillOpen(flags); });
}

void MenuBarController::runMenuBarItem() {
  if (statusItem_) return;
  statusItem_ = parts_.screen->createStatusItem();
  statusItem_->setToolTip("");
  statusItem_->setImage("active_01", true);
  // Without a configuration the item gets its menu, as outside desktop mode.
  const bool desktopMode =
      executionConfiguration_ != nullptr &&
      executionConfiguration_->isInExecutionMode(ExecutionConfiguration::DesktopAutoDelivery);
  if (!desktopMode) {
    // The first show takes the menu as it is, with the lines that came
    // before the item showed (start-up publishes before it ends); a show
    // after a hide starts afresh.
    if (menuShown_) initAllMenuItems();
    menuShown_ = true;
    statusItem_->setMenu(menu_);
  } else {
    // What a click should show in this mode is not settled: nothing.
    statusItem_->setClickAction([] {});
  }
  // A presenter made before the item learns of it here; one made later takes it in
  // dragAndDropPresenter.
  if (presenter_) presenter_->setPositioningView(statusItem_);
}

void MenuBarController::hideMenuBarItem() {
  // Others may still hold the item through getStatusItemView, so the menu is taken off it before
  // this reference goes.
  if (statusItem_) statusItem_->setMenu(nullptr);
  statusItem_.reset();
  if (presenter_) presenter_->setPositioningView(nullptr);
}

std::shared_ptr<DragAndDropPresenter> MenuBarController::dragAndDropPresenter() {
  if (!presenter_) {
    presenter_ = std::make_shared<DragAndDropPresenter>(*parts_.screen, parts_.background);
    presenter_->setPositioningView(statusItem_);
  }
  return presenter_;
}

void MenuBarController::setMenuBarImage(const std::string& name, bool isTemplate) {
  // As the design: an image change always waits for the work running now.
  std::weak_ptr<bool> alive = alive_;
  parts_.screen->mainLoop().post([this, alive, name, isTemplate] {
    auto held = alive.lock();
    // The item is looked up when the work runs, not when it was queued: a change queued before a
    // hide does nothing while no item is shown.
    if (held && *held && statusItem_) statusItem_->setImage(name, isTemplate);
  });
}

void MenuBarController::displayIdleState() {
  // A state reported while the item is hidden is not kept; runMenuBarItem starts again with the
  // idle image and an empty tooltip.
  if (!statusItem_) return;
  setMenuBarImage("active_01", true);
  statusItem_->setToolTip("");
}

void MenuBarController::displayPausedState() {
  if (!statusItem_) return;
  setMenuBarImage("paused", true);
  statusItem_->setToolTip(menu_texts::kPaused);
}

void MenuBarController::displayConnectingState() {
  if (!statusItem_) return;
  setMenuBarImage("active_01", true);
  statusItem_->setToolTip(menu_texts::kConnecting);
}

// The center calls observers on the posting thread, so statusItem_ is left to the queued work. The
// tooltip stays, and the error image lasts until another state sets its own.
void MenuBarController::handleError() { setMenuBarImage("error", false); }

void MenuBarController::disableCheckForUpdateMenu() {
  menu_->modifyTag(menu_tags::kCheckForUpdate, [](MenuItem& item) {
    item.title = menu_texts::kCheckingForUpdate;
    // Without an action the entry counts as disabled. This may happen during the entry's own
    // click, since activate runs a copy.
    item.action = nullptr;
  });
}

// Puts back both the title and the action, undoing disableCheckForUpdateMenu and any text set in
// between.
void MenuBarController::enableCheckForUpdateMenu() {
  menu_->modifyTag(menu_tags::kCheckForUpdate, [this](MenuItem& item) {
    item.title = menu_texts::kCheckForUpdate;
    item.action = [this] {
      if (logger_->isEnabled(logger::DEBUG))
        logger_->debug("-[MenuBarController _checkForUpdateMenuAction:]", " CALLED.");
      publish(UserCommandType::CHECK_FOR_UPDATE_REQUEST);
    };
  });
}

void MenuBarController::modifyCheckForUpdateMenuText(const std::string& text) {
  // Changes the title only, so the entry stays enabled or disabled as it was.
  menu_->modifyTag(menu_tags::kCheckForUpdate, [&](MenuItem& item) { item.title = text; });
}

void MenuBarController::showNotice(const std::string& line, const std::string& detail) {
  // Kept in a member so that initAllMenuItems can put it into a fresh menu.
  notice_ = menuEntry(menu_tags::kNotice, line);
  notice_->toolTip = detail;
  // A notice already in the menu is overwritten in place, and the counts must not grow again.
  if (menu_->modifyTag(menu_tags::kNotice, [&](MenuItem& item) { item = *notice_; })) return;
  // Above the top separator: the auto-delivery lines keep their place below it.
  menu_->insert(static_cast<std::size_t>(numTop_ - 1), *notice_);
  // The notice counts as a fixed entry: 3 and 10 become 4 and 11, so the number of auto-delivery
  // lines stays the same.
  ++numTop_;
  ++numTotal_;
}

std::int64_t MenuBarController::autoDeliveryLineCount() const {
  // A menu of 13 entries with 10 fixed ones has 3 lines.
  return static_cast<std::int64_t>(menu_->count()) - numTotal_;
}

void MenuBarController::showAutoDeliveryMenus(const std::map<std::string, std::string>& lines,
                                              ConfirmFolder confirmFolder) {
  // An empty map leaves the present lines alone; removeAutoDeliveryMenus is the way to clear them.
  if (lines.empty()) return;
  removeAutoDeliveryMenus();
  menu_->modifyTag(menu_tags::kAdBottomSeparator, [](MenuItem& item) { item.hidden = false; });
  for (const auto& entry : lines) {
    if (isConfirmKey(entry.first)) continue;
    // Blank rows, one per title key, filled by the update below. Being alike, they can all go in
    // at the same position. Tag -1 belongs to no fixed entry, so tag lookups pass over them.
    menu_->insert(static_cast<std::size_t>(numTop_), menuEntry(-1, ""));
  }
  updateAutoDeliveryMenus(lines, std::move(confirmFolder));
}

void MenuBarController::updateAutoDeliveryMenus(const std::map<std::string, std::string>& lines,
                                                ConfirmFolder confirmFolder) {
  if (lines.empty()) return;
  menu_->modifyTag(menu_tags::kAdBottomSeparator, [](MenuItem& item) { item.hidden = false; });
  // One count serves the whole loop, because the changes below never add or remove an entry.
  const std::int64_t count = autoDeliveryLineCount();
  for (const auto& [key, value] : lines) {
    if (isConfirmKey(key)) {
      // What follows the prefix is the line number, and the value is the subscription's id. The
      // map sorts keys as text, so "10" comes before "2", but the position comes from the number
      // alone.
      const std::string line = key.substr(std::strlen(kConfirmFolderKey));
      const MenuKey parsed = parseMenuKey(line, value, count);
      // A refused confirm key is skipped without a log line. Without a callback the line keeps the
      // action it had.
      if (!parsed.valid || !confirmFolder) continue;
      menu_->modifyAt(static_cast<std::size_t>(numTop_ + parsed.index),
                      [&, id = value](MenuItem& item) {
                        // The action outlives this call, so it holds its own copies of the
                        // callback and the id.
                        item.action = [confirmFolder, id] { confirmFolder(id); };
                      });
      continue;
    }
    if (logger_->isEnabled(logger::TRACE))
      logger_->trace("updating menu item #", key, " with value  ", quoted(value));
    const MenuKey parsed = parseMenuKey(key, value, count);
    if (!parsed.valid) {
      if (logger_->isEnabled(logger::ERROR)) logger_->error(parsed.error);
      continue;
    }
    const auto line = menuLineTitle(value);
    // With numTop_ at 3, key "2" changes the entry at position 5. Only title and tooltip are set,
    // so it does not matter whether the line's confirm key came before.
    menu_->modifyAt(static_cast<std::size_t>(numTop_ + parsed.index), [&](MenuItem& item) {
      item.title = line.first;
      if (line.second) item.toolTip = *line.second;
    });
  }
}

void MenuBarController::removeAutoDeliveryMenus() {
  if (static_cast<std::int64_t>(menu_->count()) > numTotal_) {
    std::int64_t position =
        static_cast<std::int64_t>(menu_->indexOfTag(menu_tags::kAdBottomSeparator).value_or(0));
    // Removes from the bottom up. With numTop_ at 3 and three lines the separator is at 6, so 5, 4
    // and 3 go and it ends at 3.
    while (position > numTop_) {
      --position;
      menu_->removeAt(static_cast<std::size_t>(position));
    }
  }
  menu_->modifyTag(menu_tags::kAdBottomSeparator, [](MenuItem& item) { item.hidden = true; });
}

void MenuBarController::menuWillOpen(std::uint32_t modifierFlags) {
  const std::uint32_t held = modifierFlags & modifiers::kDeviceIndependentMask;
  // An exact match, so a further modifier such as Shift or Caps Lock (0x80000 + 0x10000) counts as
  // a plain open. The mask has dropped the low 16 bits.
  if (held == modifiers::kOption) {
    // Asked at each such open, so the check mark follows changes made elsewhere.
    const bool on = parts_.debugModeOn && parts_.debugModeOn();
    menu_->modifyTag(menu_tags::kDebugMode, [on](MenuItem& item) { item.checked = on; });
    setDebugItemsHidden(false);
    // An open with Option alone posts no icon-click notification.
    return;
  }
  setDebugItemsHidden(true);
  if (parts_.center != nullptr) {
    Notification notice;
    notice.name = menu_texts::kIconClickNotification;
    notice.object = this;
    // The observers have run by the time this returns, so changes they make to the menu at once
    // are in before it shows.
    parts_.center->post(notice);
  }
}

void MenuBarController::setDebugItemsHidden(bool hidden) {
  for (const int tag : {menu_tags::kDebugMode, menu_tags::kClearLogs, menu_tags::kSaveLogs,
                        menu_tags::kViewLogs, menu_tags::kDebugSeparator}) {
    // Each entry is a change of its own, so the view's listener is called five times.
    menu_->modifyTag(tag, [hidden](MenuItem& item) { item.hidden = hidden; });
  }
}

void MenuBarController::publish(UserCommandType type) {
  // The bus is fetched anew for each message. A failure to get it, or one from notify, is logged
  // and does not reach the menu click; a null bus drops the message.
  try {
    std::shared_ptr<IEventNotifier> bus = parts_.bus ? parts_.bus() : nullptr;
    if (bus) bus->notify(UserCommandMessage(type));
  } catch (const std::exception& e) {
    if (logger_->isEnabled(logger::ERROR))
      logger_->error("no command bus for ", UserCommandMessage::typeName(type), ": ", e.what());
  }
}

void MenuBarController::openLogFolder() {
  if (logger_->isEnabled(logger::INFO))
    logger_->info("opening log folder path at ", parts_.logFolder);
  if (parts_.opener) parts_.opener->open(parts_.logFolder);
}

void MenuBarController::quit() {
  if (logger_->isEnabled(logger::INFO))
    logger_->info("Quit menu clicked. Attempting to quit the Brevanto App");
  // Only asks for the quit; without a control the click is just logged.
  if (userApplicationControl_) userApplicationControl_->requestApplicationQuit();
}

}  // namespace ui
