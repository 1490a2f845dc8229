// The one gate every question that lets files move passes: one question at
// a time whoever asks, each refusal with its reason; no request put twice;
// an asker the user keeps refusing backs off for a while that grows; every
// question refuses on Enter and takes no input at first. On a clock of the
// test's own.

#include "user/ui/consent_gate.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using Asker = ui::ConsentGate::Asker;
using Answer = ui::ConsentGate::Answer;
using Kind = Asker::Kind;

const Asker kLink{Kind::link, "ps.dovrane.example", "link-s"};
const Asker kSameLinkService{Kind::link, "ps.dovrane.example", "link-t"};
const Asker kPage{Kind::page, "https://demo.dovrane.example", "page-s"};
const Asker kOtherSite{Kind::page, "https://other.dovrane.example", "page-t"};
const Asker kUser{Kind::user, "", "ad-7"};

class ConsentGateTest : public ::testing::Test {
 protected:
  // The reason `asker` is refused now; "" when its question opens (and is
  // then open).
  std::string ask(const Asker& asker, const std::string& request = "") {
    std::string refusal;
    return gate_.open(asker, request, refusal) ? std::string() : refusal;
  }

  std::chrono::steady_clock::time_point now_{};
  ui::ConsentGate gate_{ui::ConsentGate::Timing{}, [this] { return now_; }};
};

TEST_F(ConsentGateTest, OneQuestionAtATimeWhoeverAsksEachRefusedWithItsReason) {
  const std::string thisLink = "Another question of this link is open";
  const std::string thisPage = "Another question of this page is open";
  const std::string another = "Another link or page has a question open";
  const std::string own = "The user is answering a question of Brevanto's own";
  struct Case {
    Asker open;
    Asker asking;
    std::string refusal;
    const char* shows;
  };
  const Case cases[] = {
      {kLink, kLink, thisLink, "the same link's session"},
      {kLink, kSameLinkService, another, "another link of the same service"},
      {kLink, kPage, another, "a page while a link asks"},
      {kPage, kPage, thisPage, "the same page: of this page, not of this link"},
      {kPage, kOtherSite, another, "another page"},
      {kPage, kLink, another, "a link while a page asks"},
      {kPage, kUser, another, "the user's own confirmation while a page asks"},
      {kUser, kLink, own, "a link while the user confirms a folder"},
      {kUser, kPage, own, "a page while the user confirms a folder"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    ASSERT_EQ(ask(c.open), "");
    EXPECT_EQ(ask(c.asking), c.refusal);
    EXPECT_EQ(ask(c.asking), c.refusal) << "and again";
    gate_.close(c.open, Answer::agreed);
    EXPECT_EQ(ask(c.asking), "") << "free once answered";
    gate_.close(c.asking, Answer::agreed);
  }
  // A request put to the user is not put again, by the same asker.
  ASSERT_EQ(ask(kLink, "m-1"), "");
  gate_.close(kLink, Answer::agreed);
  EXPECT_EQ(ask(kLink, "m-1"), "This request was put to the user already");
  EXPECT_EQ(ask(kPage, "m-1"), "") << "another asker's request of the same id";
  gate_.close(kPage, Answer::agreed);
}

// The first refusal costs nothing; from the second in a row the asker (a
// link's session, a page's site) waits, twice as long after each further
// refusal, up to the longest pause; its requests meanwhile are refused
// saying so, while other askers are asked: another link of the same push
// service (which every link shares) above all. A "yes" or a long quiet
// wipes the slate; nobody's answer (no screen) counts for nothing.
TEST_F(ConsentGateTest, AnAskerTheUserKeepsRefusingBacksOff) {
  const std::string backsOff =
      "The user refused the questions of this link: it is not asked again for a while";
  const std::string siteBacksOff =
      "The user refused the questions of this site: it is not asked again for a while";
  using std::chrono::seconds;
  struct Step {
    const char* shows;
    seconds later;  // the clock moves on first
    Asker asker;
    std::string refusal;  // "" when asked
    Answer answer;        // when asked
  };
  // clang-format off
  const Step steps[] = {
      {"asked",                                seconds(0),   kLink,            "",       Answer::refused},
      {"asked again at once: one refusal is free", seconds(0), kLink,          "",       Answer::refused},
      {"then not: twice in a row",             seconds(0),   kLink,            backsOff, Answer::refused},
      {"another link of its service is asked", seconds(5),   kSameLinkService, "",       Answer::agreed},
      {"while it still waits",                 seconds(0),   kLink,            backsOff, Answer::refused},
      {"another site is asked",                seconds(0),   kPage,            "",       Answer::refused},
      {"the first pause over",                 seconds(5),   kLink,            "",       Answer::refused},
      {"the next twice as long",               seconds(10),  kLink,            backsOff, Answer::refused},
      {"over",                                 seconds(10),  kLink,            "",       Answer::agreed},
      {"a yes wipes the slate",                seconds(0),   kLink,            "",       Answer::refused},
      {"one refusal, free again",              seconds(0),   kLink,            "",       Answer::unanswered},
      {"nobody's answer counts for nothing",   seconds(0),   kLink,            "",       Answer::refused},
      {"twice in a row",                       seconds(0),   kLink,            backsOff, Answer::refused},
      {"a page's site backs off alike",        seconds(0),   kPage,            "",       Answer::refused},
      {"...",                                  seconds(0),   kPage,            siteBacksOff, Answer::refused},
      {"the user's own question never waits", seconds(0),   kUser,            "",       Answer::refused},
      {"...",                                  seconds(0),   kUser,            "",       Answer::refused},
      {"...",                                  seconds(0),   kUser,            "",       Answer::refused},
      {"a long quiet wipes the slate",         seconds(900), kLink,            "",       Answer::refused},
      {"one refusal, free",                    seconds(1),   kLink,            "",       Answer::refused},
  };
  // clang-format on
  int n = 0;
  for (const Step& step : steps) {
    SCOPED_TRACE(std::to_string(++n) + " " + step.shows);
    now_ += step.later;
    const std::string refusal = ask(step.asker);
    EXPECT_EQ(refusal, step.refusal);
    if (refusal.empty()) gate_.close(step.asker, step.answer);
  }
  // Refusal after refusal, the pause grows to the longest and stays there.
  for (int i = 0; i < 12; ++i) {
    now_ += seconds(300);
    ASSERT_EQ(ask(kOtherSite), "") << i;
    gate_.close(kOtherSite, Answer::refused);
  }
  now_ += seconds(299);
  EXPECT_EQ(ask(kOtherSite), siteBacksOff);
  now_ += seconds(1);
  EXPECT_EQ(ask(kOtherSite), "");
  gate_.close(kOtherSite, Answer::agreed);
}

// A site spelled another way is the same site: its refusals count together,
// and a page of it is "this page" while its question is open. Another
// scheme or port is another site.
TEST_F(ConsentGateTest, APagesSiteIsComparedInItsNormalForm) {
  const struct {
    const char* origin;
    const char* normal;
  } forms[] = {
      {"https://demo.dovrane.example", "https://demo.dovrane.example"},
      {"HTTPS://Demo.Dovrane.Example", "https://demo.dovrane.example"},
      {"https://demo.dovrane.example:443", "https://demo.dovrane.example"},
      {"https://demo.dovrane.example:0443", "https://demo.dovrane.example"},
      {"https://demo.dovrane.example.:443/", "https://demo.dovrane.example"},
      {"https://demo.dovrane.example:8443", "https://demo.dovrane.example:8443"},
      {"http://demo.dovrane.example:80", "http://demo.dovrane.example"},
      {"http://demo.dovrane.example:443", "http://demo.dovrane.example:443"},
      {"https://[::1]:443", "https://[::1]"},
      {"https://[::1]", "https://[::1]"},
  };
  for (const auto& form : forms) {
    EXPECT_EQ(ui::ConsentGate::normalOrigin(form.origin), form.normal) << form.origin;
  }
  const std::string siteBacksOff =
      "The user refused the questions of this site: it is not asked again for a while";
  const Asker spelled[] = {{Kind::page, "https://demo.dovrane.example", "page-a"},
                           {Kind::page, "https://DEMO.dovrane.example:443", "page-b"}};
  for (const Asker& asker : spelled) {
    ASSERT_EQ(ask(asker), "");
    gate_.close(asker, Answer::refused);
  }
  EXPECT_EQ(ask({Kind::page, "https://demo.dovrane.example.", "page-c"}), siteBacksOff);
  EXPECT_EQ(ask({Kind::page, "https://demo.dovrane.example:8443", "page-c"}), "")
      << "another port, another site";
  gate_.close({Kind::page, "https://demo.dovrane.example:8443", "page-c"}, Answer::agreed);
  now_ += std::chrono::seconds(10);
  ASSERT_EQ(ask(spelled[0]), "");
  EXPECT_EQ(ask({Kind::page, "https://Demo.dovrane.example", "page-a"}),
            "Another question of this page is open");
  gate_.close(spelled[0], Answer::agreed);
}

// The question's window refuses on Enter and takes no input at first, an
// alert and a chooser alike.
TEST_F(ConsentGateTest, EveryQuestionRefusesOnEnterAndTakesNoInputAtFirst) {
  ui::AlertSpec alert;
  alert.buttons = {"Download", "Cancel"};
  alert.defaultButton = 0;
  gate_.guard(alert);
  EXPECT_EQ(alert.defaultButton, 1u);
  EXPECT_EQ(alert.inputPause, ui::ConsentGate::Timing{}.inputPause);
  EXPECT_GE(alert.inputPause, std::chrono::milliseconds(1000)) << "longer than a second key's gap";
  ui::OpenPanelSpec panel;
  gate_.guard(panel);
  EXPECT_TRUE(panel.refuseOnEnter);
  EXPECT_EQ(panel.inputPause, alert.inputPause);
}

}  // namespace
