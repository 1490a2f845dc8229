#pragma once
// The menu of the menu-bar item as plain data: entries found by position or
// by tag, each with a title, a tooltip, a check mark, a hidden flag and an
// action (an entry without one shows disabled), and separators. The view
// renders it and reports clicks back through activate; it re-renders after
// every change. Belongs to the main thread, like the view.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace ui {

struct MenuItem {
  int tag = 0;
  std::string title;
  std::string toolTip;
  bool separator = false;
  bool hidden = false;
  bool checked = false;
  std::function<void()> action;

  bool enabled() const { return !separator && static_cast<bool>(action); }
};

// An entry with a title (and an action: without one it shows disabled).
MenuItem menuEntry(int tag, std::string title, std::function<void()> action = {});
MenuItem menuSeparator(int tag);

// The keyboard modifiers held when the menu opens, in the bits of the design's
// event flags (compare after masking with kDeviceIndependentMask).
namespace modifiers {
// clang-format off
inline constexpr std::uint32_t kCapsLock = 0x10000;
inline constexpr std::uint32_t kShift    = 0x20000;
inline constexpr std::uint32_t kControl  = 0x40000;
inline constexpr std::uint32_t kOption   = 0x80000;
inline constexpr std::uint32_t kCommand  = 0x100000;
inline constexpr std::uint32_t kDeviceIndependentMask = 0xFFFF0000;
// clang-format on
}  // namespace modifiers

class MenuModel {
 public:
  std::size_t count() const { return items_.size(); }
  const MenuItem& at(std::size_t index) const { return items_.at(index); }
  const std::vector<MenuItem>& items() const { return items_; }
  // The first entry with the tag.
  std::optional<std::size_t> indexOfTag(int tag) const;

  void add(MenuItem item);
  // At `index` (at most count()).
  void insert(std::size_t index, MenuItem item);
  void removeAt(std::size_t index);
  void clear();
  // Changes one entry in place; a missing tag changes nothing. False then.
  bool modifyTag(int tag, const std::function<void(MenuItem&)>& change);
  void modifyAt(std::size_t index, const std::function<void(MenuItem&)>& change);

  // Runs the entry's action, as a click does; hidden, disabled or missing
  // entries do nothing.
  void activate(std::size_t index);
  // Just before the menu shows, with the modifiers held.
  void setWillOpen(std::function<void(std::uint32_t modifiers)> willOpen) {
    willOpen_ = std::move(willOpen);
  }
  void willOpen(std::uint32_t modifierFlags);

  // The view's: called after every change.
  void setChangeListener(std::function<void()> listener) { listener_ = std::move(listener); }

 private:
  void changed();

  std::vector<MenuItem> items_;
  std::function<void(std::uint32_t)> willOpen_;
  std::function<void()> listener_;
};

}  // namespace ui
