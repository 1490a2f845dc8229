// The interface's small decisions as tables: the form validator, duration
// and last-transfer texts, colours, the alert window's layout numbers, the
// auto-delivery lines' keys and cuts, and the paths of a dragged uri-list.

#include <gtest/gtest.h>

#include <string>

#include "user/ui/alert_layout.h"
#include "user/ui/controls.h"
#include "user/ui/drop_down_geometry.h"
#include "user/ui/drop_zone_controller.h"
#include "user/ui/menu_bar_controller.h"

namespace {

TEST(Validator, FieldsPassWithAnyCharacterAndTheErrorNamesWhatIsMissing) {
  EXPECT_EQ(ui::Validator::validateFeildIsEmpty(" ", "empty"), "") << "a blank passes";
  EXPECT_EQ(ui::Validator::validateFeildIsEmpty("", "empty"), "empty");
  const struct {
    const char* f1;
    const char* f2;
    const char* e1;
    const char* e2;
    const char* expected;
  } rows[] = {
      // clang-format off
      {"a", "b", "e1", "e2", ""},
      {"a", "", "e1", "e2", "e2"},
      {"", "b", "e1", "e2", "e1"},
      {"", "", "e1", "e2", "both"},
      {"", "", "", "e2", "e2"},  // an empty error text counts as passed
      {"", "", "", "", ""},
      // clang-format on
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ui::Validator::validateFeildsAreEmpty(row.f1, row.f2, row.e1, row.e2, "both"),
              row.expected)
        << "'" << row.f1 << "' '" << row.f2 << "'";
  }
}

TEST(Validator, AnAddressNeedsSomethingBeforeItsFirstAtAndADotAfterIt) {
  const struct {
    const char* address;
    bool passes;
  } rows[] = {
      // clang-format off
      {"a@b.c", true},
      {"first.last@example.org", true},
      {"a@b@c.d", true},   // the dot may follow a second @
      {"@b.c", false},     // nothing before the @
      {"a.b@c", false},    // its only dot before the @
      {"abc", false},
      {"", false},
      {"a@.", true},
      // clang-format on
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ui::Validator::validateIsEmailAddress(row.address, "bad").empty(), row.passes)
        << row.address;
  }
}

TEST(TimeFormatter, OneUnitIsShownAndNeverCombined) {
  const struct {
    std::int64_t seconds;
    const char* text;
  } rows[] = {
      // clang-format off
      {0, "0s"},       {59, "59s"},     {60, "1m"},     {119, "1m"},   {3599, "59m"},
      {3600, "1h"},    {5400, "1h"},    {86399, "23h"}, {86400, "1d"}, {2 * 86400 - 1, "1d"},
      {-75, "-15s"},
      // clang-format on
  };
  for (const auto& row : rows)
    EXPECT_EQ(ui::TimeFormatter::formatTime(row.seconds), row.text) << row.seconds;
}

TEST(TimeFormatter, TheLastTransferIsToldInItsLargestWholeUnit) {
  const std::int64_t now = 1'700'000'000;
  const struct {
    std::int64_t ago;
    const char* text;
  } rows[] = {
      // clang-format off
      {90, "Last transfer 1m ago"},
      {25 * 3600, "Last transfer 1d ago"},
      {3 * 3600 + 5, "Last transfer 3h ago"},
      {59, "Last transfer less than 1m ago"},
      {-500, "Last transfer less than 1m ago"},  // after now
      // clang-format on
  };
  for (const auto& row : rows) {
    EXPECT_EQ(ui::TimeFormatter::calculateTimeinterval(now, now - row.ago), row.text) << row.ago;
  }
}

TEST(Colours, HexTextsGiveTheirColourAndAnythingElseBlack) {
  EXPECT_EQ(ui::colorFromHexString("#78d3ff"), (ui::Rgb{120, 211, 255}));
  EXPECT_EQ(ui::colorFromHexString("#8a8a8a"), (ui::Rgb{138, 138, 138}));
  EXPECT_EQ(ui::colorFromHexString("#zzzzzz"), ui::Rgb{});
  EXPECT_EQ(ui::colorFromHexString(""), ui::Rgb{});
}

TEST(AlertLayout, TheWindowFitsItsMessageAndTheButtonsSitBottomRight) {
  ui::AlertMeasures m;
  m.labelX = 104;
  m.logoX = 20;
  m.logoHeight = 64;
  m.submit = {90, 32};
  m.cancel = {120, 32};

  // A one-line message shorter than the wrapping width, no cancel button.
  m.message = {200, 17};
  ui::AlertLayout l = ui::layoutAlert(m);
  EXPECT_EQ(l.window, (ui::LayoutSize{104 + 200 + 25, 17 + 32 + 78}));
  EXPECT_EQ(l.label, (ui::LayoutPoint{104, 32 + 38}));
  EXPECT_EQ(l.logo, (ui::LayoutPoint{20, 32 + 38 + 17 - 64})) << "tops level";
  EXPECT_EQ(l.submit, (ui::LayoutPoint{329 - 30 - 90, 19}));

  // A long message wraps at 416; a cancel button shifts submit left of it.
  m.message = {900, 51};
  m.cancelShown = true;
  l = ui::layoutAlert(m);
  EXPECT_EQ(l.labelSize, (ui::LayoutSize{416, 51}));
  const double width = 104 + 416 + 25;
  EXPECT_EQ(l.window.width, width);
  EXPECT_EQ(l.cancel, (ui::LayoutPoint{width - 25 - 120, 19}));
  EXPECT_EQ(l.submit, (ui::LayoutPoint{width - 25 - 5 - 120 - 90, 19}));

  // A link line: the window grows by its height and 7, the message rises
  // above it and the link takes the message's old place.
  m.linkHeight = 20;
  const ui::AlertLayout linked = ui::layoutAlert(m);
  EXPECT_EQ(linked.window.height, l.window.height + 27);
  EXPECT_EQ(linked.link, (ui::LayoutPoint{104, 32 + 38}));
  EXPECT_EQ(linked.label.y, linked.link.y + 20 + 7);
}

TEST(AutoDeliveryLines, KeysOutsideTheLinesAreRefusedWithTheirReason) {
  const struct {
    const char* key;
    std::int64_t lines;
    bool valid;
    const char* reason;
  } rows[] = {
      // clang-format off
      {"0", 3, true, ""},
      {"2", 3, true, ""},
      {"3", 3, false, "because the menu does not contain this key. Menu will be out of date"},
      {"-1", 3, false, "failed to add App menu entry with key: \"-1\" and value: \"v\" because index is too low"},
      {"abc", 3, false, "because key cannot be parsed. Menu will be missing items"},
      {"", 3, false, "cannot be parsed"},
      {"0", 0, false, "does not contain this key"},  // no lines shown
      // clang-format on
  };
  for (const auto& row : rows) {
    const ui::MenuKey key = ui::parseMenuKey(row.key, "v", row.lines);
    EXPECT_EQ(key.valid, row.valid) << row.key;
    EXPECT_NE(key.error.find(row.reason), std::string::npos) << key.error;
  }
}

TEST(AutoDeliveryLines, TitlesPastFortyThreeCharactersKeepTheirEndsAndMoveToTheTooltip) {
  const std::string fits(43, 'x');
  EXPECT_EQ(ui::menuLineTitle(fits).first, fits);
  EXPECT_FALSE(ui::menuLineTitle(fits).second.has_value());
  const std::string longer = "0123456789" + std::string(4, '-') + std::string(30, 'e');
  ASSERT_EQ(longer.size(), 44u);
  const auto [title, tip] = ui::menuLineTitle(longer);
  EXPECT_EQ(title, "0123456789..." + std::string(30, 'e'));
  EXPECT_EQ(title.size(), 43u);
  EXPECT_EQ(tip, longer);
  // Characters, not bytes: a cut never splits one.
  std::string wide;
  for (int i = 0; i < 44; ++i) wide += "\xc3\xa9";
  EXPECT_EQ(ui::menuLineTitle(wide).first.size(), (10 + 30) * 2 + 3);
}

TEST(DraggedUriLists, LocalFilesArePercentDecodedAndAnythingElseOffersNoPaths) {
  const struct {
    const char* list;
    std::optional<std::vector<std::string>> paths;
  } rows[] = {
      // clang-format off
      {"file:///tmp/a%20b.txt\r\nfile:///home/u/dir\r\n",
       std::vector<std::string>{"/tmp/a b.txt", "/home/u/dir"}},
      {"# a comment\r\nfile://localhost/tmp/x\r\n", std::vector<std::string>{"/tmp/x"}},
      {"file:///tmp/%C3%A9t%C3%A9", std::vector<std::string>{"/tmp/\xc3\xa9t\xc3\xa9"}},
      {"https://example.com/a\r\n", std::nullopt},                  // not a file
      {"file:///tmp/a\r\nhttps://example.com/b\r\n", std::nullopt}, // one that is not
      {"file://otherhost/tmp/a", std::nullopt},
      {"file:///tmp/bad%zz", std::nullopt},
      {"file:///tmp/nul%00byte", std::nullopt},
      {"", std::nullopt},
      // clang-format on
  };
  for (const auto& row : rows) EXPECT_EQ(ui::pathsFromUriList(row.list), row.paths) << row.list;
}

}  // namespace

namespace {

TEST(DropDown, ItHangsCentredOnePointBelowWhatOpenedIt) {
  // clang-format off
  const struct { ui::PanelRect item; double width; ui::PanelPoint corner; } rows[] = {
      {{700, 876, 24, 22}, 300, {700 + 12 - 150, 875}},
      {{0, 0, 0, 0}, 300, {-150, -1}},  // an event without a window
  };
  // clang-format on
  for (const auto& row : rows) {
    EXPECT_EQ(ui::dropDownAnchorFromItem(row.item, row.width), row.corner);
  }
  EXPECT_EQ(ui::dropDownAnchorFromPoint({400, 900}, 200), (ui::PanelPoint{300, 899}));
}

TEST(DropDown, ThePanelOutlineRunsFromTheArrowTipRoundItsCorners) {
  using Op = ui::PathStep::Op;
  const auto path = ui::dropDownPanelPath({0, 0, 200, 100}, 100);
  ASSERT_EQ(path.size(), 12u);
  EXPECT_EQ(path[0], (ui::PathStep{Op::move, {100, 99}, {}})) << "the tip, at the top";
  EXPECT_EQ(path[1].to, (ui::PanelPoint{107, 89}));
  EXPECT_EQ(path[3], (ui::PathStep{Op::curve, {199, 83}, {199, 89}}));
  EXPECT_EQ(path[7], (ui::PathStep{Op::curve, {1, 7}, {1, 1}}));
  EXPECT_EQ(path[10].to, (ui::PanelPoint{93, 89}));
  EXPECT_EQ(path[11].op, Op::close);
  // With the arrow at 0 its left base lies left of the view.
  EXPECT_LT(ui::dropDownPanelPath({0, 0, 200, 100}, 0)[10].to.x, 0);
}

}  // namespace

namespace {

TEST(MenubarItemAnimator, FramesCycleWithTwoDigitNamesUpToNine) {
  ui::MenubarItemAnimator animator;
  EXPECT_EQ(animator.nextImageName(), "") << "no prefix: no image";
  animator.imagePrefix = "active_";
  animator.numberOfFrames = 11;
  animator.currentFrame = 0;
  std::vector<std::string> names;
  for (int i = 0; i < 12; ++i) names.push_back(animator.nextImageName());
  EXPECT_EQ(names.front(), "active_01") << "the status item's own image is frame 1";
  EXPECT_EQ(names[8], "active_09");
  EXPECT_EQ(names[9], "active_10");
  EXPECT_EQ(names[10], "active_11");
  EXPECT_EQ(names[11], "active_01") << "and wraps";
  EXPECT_FLOAT_EQ(animator.interval, 0.15f);
}

}  // namespace
