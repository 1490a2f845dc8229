/*
 * Checks how a retry policy decides whether a request is sent again and how long it waits before
 * that. After an answer should_retry judges the status and the body; after a failed attempt
 * retry_after_error is called instead, and both use up attempts. Waiting goes through the virtual
 * sleep, which the tests override to record the delays and run without pausing. The policy that
 * allows a single attempt is checked for keeping to it after a reset.
 */
#include "net/rest/retry/retry_policy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Records the back-off waits instead of sleeping them.
class RecordingPolicy : public rest::retry_policy {
 public:
  void sleep(std::uint32_t milliseconds) override { waits.push_back(milliseconds); }
  std::vector<std::uint32_t> waits;
};

std::function<std::string()> body(const std::string& text) {
  return [text] { return text; };
}

// Statuses below 400 are final, and so are 401 and 404; the other errors are worth another
// attempt.
TEST(RetryPolicy, FinalStatusesEndTheAttempts) {
  struct Case {
    std::uint32_t status;
    bool final;
  };
  const Case cases[] = {{100, true}, {200, true}, {302, true}, {399, true}, {401, true}, {404, true},
                        {400, false}, {403, false}, {500, false}, {503, false}, {4294967295u, false}};
  for (const Case& c : cases) {
    RecordingPolicy policy;
    EXPECT_EQ(policy.is_final_status(c.status), c.final) << c.status;
    EXPECT_EQ(policy.should_retry(c.status, body("")), !c.final) << c.status;
    // A fresh policy has three attempts. A non-final status uses one and leaves 2, while a final
    // one drops the count straight to 0.
    EXPECT_EQ(policy.retries_left(), c.final ? 0u : 2u) << c.status;
  }
}

TEST(RetryPolicy, FailedAttemptsWaitAnExponentialBackOff) {
  RecordingPolicy policy;
  std::vector<std::uint32_t> left;
  while (policy.retries_left() > 0) {
    policy.retry_after_error();
    left.push_back(policy.retries_left());
  }
  EXPECT_EQ(left, (std::vector<std::uint32_t>{2, 1, 0}));
  // The three calls have delays of 0, 100 and 200 ms. A delay of 0 never reaches sleep, and the
  // last call still waits although it leaves no attempt.
  EXPECT_EQ(policy.waits, (std::vector<std::uint32_t>{100, 200})) << "the first back-off is 0 ms";

  RecordingPolicy five;
  five.set_retries(5);
  while (five.retries_left() > 0) five.retry_after_error();
  EXPECT_EQ(five.waits, (std::vector<std::uint32_t>{100, 200, 400, 800}));
  five.retry_after_error();
  EXPECT_EQ(five.retries_left(), 0u);
  EXPECT_EQ(five.waits.size(), 4u) << "nothing is waited once no attempt is left";
}

TEST(RetryPolicy, NonFinalAnswersCountDownAfterTheirBackOff) {
  RecordingPolicy policy;
  EXPECT_TRUE(policy.should_retry(503, body("busy")));
  EXPECT_EQ(policy.retries_left(), 2u);
  EXPECT_TRUE(policy.waits.empty());
  EXPECT_TRUE(policy.should_retry(503, body("busy")));
  EXPECT_EQ(policy.retries_left(), 1u);
  EXPECT_EQ(policy.waits, std::vector<std::uint32_t>{100});
}

TEST(RetryPolicy, AFinalAnswerAlsoEndsTheBackOffForLaterSends) {
  RecordingPolicy policy;
  EXPECT_FALSE(policy.should_retry(200, body("")));
  policy.reset();
  // reset brings back the three attempts but not the delays; a fresh policy would record 100 and
  // 200 in the loop below.
  EXPECT_EQ(policy.retries_left(), 3u);
  while (policy.retries_left() > 0) policy.retry_after_error();
  EXPECT_TRUE(policy.waits.empty()) << "the first delay is 0, so every back-off is 0";
}

TEST(RetryPolicy, BodyHookCanEndTheAttempts) {
  struct StopOnWord : RecordingPolicy {
    bool is_final_response(const std::string& text) const override { return text == "stop"; }
  };
  StopOnWord policy;
  EXPECT_TRUE(policy.should_retry(503, body("again")));
  // 503 alone would allow another attempt; the body makes the answer final and takes the count
  // from 2 to 0.
  EXPECT_FALSE(policy.should_retry(503, body("stop")));
  EXPECT_EQ(policy.retries_left(), 0u);
}

TEST(RetryPolicy, CopiesCountFromTheSourceButWaitOnTheirOwnTimer) {
  rest::retry_policy source;
  source.set_retries(5);
  source.set_initial_delay(7);
  source.count_down();
  rest::retry_policy copy(source);
  EXPECT_EQ(copy.retries_left(), 4u);
  // One of the five attempts is used, so the next delay is the initial one of 7 and not the 0 that
  // precedes it.
  EXPECT_EQ(copy.next_delay(), 7u);
  copy.set_retries(0);
  EXPECT_EQ(source.retries_left(), 4u);
}

TEST(RetryPolicy, CountDownStopsAtZeroAndHugeBackOffsDoNotOverflow) {
  rest::retry_policy policy;
  policy.set_retries(1);
  EXPECT_EQ(policy.count_down(), 0u);
  // The count is unsigned, so going below 0 would wrap round to a huge number of attempts.
  EXPECT_EQ(policy.count_down(), 0u);
  policy.set_retries(100);
  for (int i = 0; i < 99; ++i) policy.count_down();
  // Doubling from 100 ms leaves 32 bits long before the 99th step: 100 * 2^26 is already
  // 6710886400. The delay stays at the largest value instead of wrapping to a short one.
  EXPECT_EQ(policy.next_delay(), 4294967295u);
}

TEST(NoRetryPolicy, MakesOneAttemptWithoutBackOffAndStaysCancelled) {
  struct Recording : rest::no_retry_policy {
    void sleep(std::uint32_t milliseconds) override { waits.push_back(milliseconds); }
    std::vector<std::uint32_t> waits;
  };
  Recording policy;
  EXPECT_EQ(policy.retries_left(), 1u);
  // True only says that the answer is not final. No attempt is left afterwards, so a caller has to
  // look at retries_left as well.
  EXPECT_TRUE(policy.should_retry(503, body("")));
  EXPECT_EQ(policy.retries_left(), 0u);
  EXPECT_TRUE(policy.waits.empty());
  policy.reset();
  EXPECT_EQ(policy.retries_left(), 1u) << "a reset must not turn it into three attempts";
  // A higher count is held to one attempt, but 0 is taken over and survives the reset below, so a
  // cancelled request cannot come back to life.
  policy.set_retries(5);
  EXPECT_EQ(policy.retries_left(), 1u);
  policy.set_retries(0);  // a cancel
  policy.reset();
  EXPECT_EQ(policy.retries_left(), 0u);
}

}  // namespace
