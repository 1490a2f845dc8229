/*
 * Keeps the menu's entries in a vector and calls the view's listener after each change made
 * through its methods. Clicks come back through activate, and willOpen passes the held modifiers
 * to the controller's hook before the menu shows. All of it runs synchronously on the caller's
 * thread, without locks.
 */
#include "user/ui/menu_model.h"

namespace ui {

MenuItem menuEntry(int tag, std::string title, std::function<void()> action) {
  MenuItem item;
  item.tag = tag;
  item.title = std::move(title);
  item.action = std::move(action);
  return item;
}

MenuItem menuSeparator(int tag) {
  MenuItem item;
  item.tag = tag;
  item.separator = true;
  return item;
}

std::optional<std::size_t> MenuModel::indexOfTag(int tag) const {
  for (std::size_t i = 0; i < items_.size(); ++i) {
    if (items_[i].tag == tag) return i;
  }
  return std::nullopt;
}

void MenuModel::add(MenuItem item) {
  items_.push_back(std::move(item));
  changed();
}

void MenuModel::insert(std::size_t index, MenuItem item) {
  // A position past the end appends instead of failing.
  if (index > items_.size()) index = items_.size();
  items_.insert(items_.begin() + static_cast<std::ptrdiff_t>(index), std::move(item));
  changed();
}

void MenuModel::removeAt(std::size_t index) {
  if (index >= items_.size()) return;
  items_.erase(items_.begin() + static_cast<std::ptrdiff_t>(index));
  changed();
}

void MenuModel::clear() {
  items_.clear();
  changed();
}

bool MenuModel::modifyTag(int tag, const std::function<void(MenuItem&)>& change) {
  const auto index = indexOfTag(tag);
  if (!index) return false;
  // modifyAt calls the listener, so a tag change is reported once.
  modifyAt(*index, change);
  return true;
}

void MenuModel::modifyAt(std::size_t index, const std::function<void(MenuItem&)>& change) {
  if (index >= items_.size()) return;
  // The callback gets a reference into items_, so it must not add or remove entries.
  change(items_[index]);
  changed();
}

void MenuModel::activate(std::size_t index) {
  if (index >= items_.size()) return;
  const MenuItem& item = items_[index];
  // Checked at the click, since the entry may have changed after it was drawn.
  if (item.hidden || !item.enabled()) return;
  // A copy: the action may change the menu.
  std::function<void()> action = item.action;
  action();
}

void MenuModel::willOpen(std::uint32_t modifierFlags) {
  if (willOpen_) willOpen_(modifierFlags);
}

void MenuModel::changed() {
  // Called when the change is complete, so the listener may read the menu.
  if (listener_) listener_();
}

}  // namespace ui
