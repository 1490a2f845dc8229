// What a page of another site can take by naming what another page named:
// its session id and its request's originator are the page's own words, the
// connection it came on is not. On the real programs, the user picking on a
// virtual screen.

#include <gtest/gtest.h>

#include "tests/user/browser/page_trust_fixture.h"

namespace page_trust {
namespace {

const std::string kAnotherSite = std::string("https://other.") + kDomain;

class PageIdentity : public PageTrust {};

// The user picks a file for her page's upload; that page goes (a reload, a
// closed tab). A page of another site then connects naming the departed
// page's session id, and asks to upload the picked file under the same
// originator: the user is asked, as for any file not picked for it, and
// nothing is sent unasked: a pick is kept for the connection it was made
// on, not for the session id the page names.
TEST_F(PageIdentity, APageNamingADepartedPagesSessionIdUploadsNoneOfItsPicks) {
  RUN_IN_PRIVATE_NETNS(namespaceOptions());
  start(true);
  const fs::path picked = work_.write("payslip.pdf", "salary\n");
  auto own = browserPage("s-user");
  choose(*own, "up-1", picked.string());
  own.reset();

  // The departed page's session ends once its connection does.
  std::unique_ptr<BrowserPage> other;
  ASSERT_TRUE(wait_sparingly([&] {
    other = browserPage("s-user", kAnotherSite);
    return other->error().empty();
  })) << other->error();
  awaitInterface(*other);
  const std::vector<std::string> before = screen_->windowsOf(user_->pid());
  const std::string id = other->nextId();
  other->send("upload", transfer("SEND", picked.string(), "/taken", "up-1"), "up-1", id);
  const std::string question = screen_->awaitWindow(user_->pid(), before);
  EXPECT_FALSE(question.empty()) << "the other page was not asked";
  if (!question.empty()) {
    savePicture(question, "brevanto-other-page-departed-session-question-on-screen.png");
    EXPECT_TRUE(answer(question, "Escape"));
  }
  EXPECT_EQ(other->answer(id, "upload")["content"]["status"].asString(), "fail");
  EXPECT_FALSE(fs::exists(stored("taken/payslip.pdf"))) << "sent unasked";
}

}  // namespace
}  // namespace page_trust
