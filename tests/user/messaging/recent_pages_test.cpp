// What is kept per page past the pages' bound: the page used longest ago
// goes, never the one in use, whatever its name sorts as.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "user/messaging/recent_pages.h"

namespace {

// Every key kept (each found is used once more).
std::vector<std::string> kept(messaging::RecentPages<std::string, int>& pages,
                              const std::vector<std::string>& candidates) {
  std::vector<std::string> out;
  for (const std::string& key : candidates)
    if (pages.find(key) != nullptr) out.push_back(key);
  return out;
}

}  // namespace

TEST(RecentPages, PastTheBoundThePageUsedLongestAgoGoes) {
  struct Case {
    std::vector<std::string> steps;  // "+k": made or changed; "?k": looked up
    std::vector<std::string> kept;
    const char* shows;
  };
  const Case cases[] = {
      {{"+s-m", "+s-z", "+s-a", "+s-b"},
       {"s-a", "s-b", "s-z"},
       "the oldest goes, not the smallest"},
      {{"+s-a", "+s-b", "+s-c", "?s-a", "+s-d"}, {"s-a", "s-c", "s-d"}, "a lookup keeps it"},
      {{"+s-a", "+s-b", "+s-c", "+s-a", "+s-d"}, {"s-a", "s-c", "s-d"}, "a change keeps it"},
      {{"+s-a", "+s-b", "+s-c", "?s-x", "+s-d"}, {"s-b", "s-c", "s-d"}, "a miss keeps nothing"},
  };
  for (const Case& c : cases) {
    messaging::RecentPages<std::string, int> pages(3);
    for (const std::string& step : c.steps) {
      if (step[0] == '+') {
        ++pages.use(step.substr(1));
      } else {
        pages.find(step.substr(1));
      }
    }
    EXPECT_EQ(pages.size(), 3u) << c.shows;
    EXPECT_EQ(kept(pages, {"s-a", "s-b", "s-c", "s-d", "s-m", "s-x", "s-z"}), c.kept) << c.shows;
  }
}

TEST(RecentPages, AHundredNewPagesNeverPushOutThePageInUse) {
  messaging::RecentPages<std::string, std::vector<std::string>> pages(100);
  pages.use("a-in-use").push_back("first pick");
  for (int i = 0; i < 1000; ++i) {
    pages.use("z-" + std::to_string(i)).push_back("pick");
    if (i % 50 == 0) ASSERT_NE(pages.find("a-in-use"), nullptr) << i;
  }
  ASSERT_NE(pages.find("a-in-use"), nullptr);
  EXPECT_EQ(*pages.find("a-in-use"), std::vector<std::string>{"first pick"});
  EXPECT_EQ(pages.size(), 100u);
  EXPECT_EQ(pages.take("a-in-use"), std::vector<std::string>{"first pick"});
  EXPECT_EQ(pages.take("a-in-use"), std::nullopt);
  EXPECT_EQ(pages.size(), 99u);
}
