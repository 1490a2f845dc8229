#include "foundation/qsk/qsk_singleton.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include "tests/support/wait.h"

namespace {

using brevanto::test::Latch;

// Each test uses its own type: the instance lives until the program ends.
constexpr int kThreads = 16;

// Holds its construction open until every thread has asked for the instance,
// so all of them meet the first use at once.
struct Counted {
  static inline std::atomic<int> asked{0};
  static inline std::atomic<int> constructed{0};
  Counted() {
    ++constructed;
    EXPECT_TRUE(brevanto::test::wait_until([] { return asked.load() == kThreads; }));
  }
};

TEST(Singleton, ThreadsArrivingTogetherGetOneObjectConstructedOnce) {
  Latch go;
  std::vector<std::shared_ptr<Counted>> got(kThreads);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      go.wait();
      ++Counted::asked;
      got[i] = bv::singleton<Counted>::instance();
    });
  }
  go.open();
  for (auto& t : threads) t.join();

  EXPECT_EQ(Counted::constructed.load(), 1);
  ASSERT_NE(got[0], nullptr);
  for (const auto& p : got) EXPECT_EQ(p.get(), got[0].get());
  EXPECT_EQ(bv::singleton<Counted>::instance().get(), got[0].get());
}

struct FailsFirst {
  static inline int attempts = 0;
  FailsFirst() {
    if (++attempts == 1) throw std::runtime_error("not ready yet");
  }
};

TEST(Singleton, ConstructorThatThrowsLeavesNoInstanceAndTheNextCallRetries) {
  if (FailsFirst::attempts != 0) GTEST_SKIP() << "the instance already exists in this process";
  EXPECT_THROW(bv::singleton<FailsFirst>::instance(), std::runtime_error);
  auto first = bv::singleton<FailsFirst>::instance();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(bv::singleton<FailsFirst>::instance(), first);
  EXPECT_EQ(FailsFirst::attempts, 2);
}

}  // namespace
