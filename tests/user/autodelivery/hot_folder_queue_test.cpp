// The hot folder's queue between its finds and the upload subscription: a
// batch the subscription refuses stays queued, and an attempt made while a
// batch is with the subscription (the next pass starting as the last one
// ends) is not lost behind that batch's refusal.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "user/autodelivery/hot_folder_queue.h"

namespace {

std::vector<std::string> names(const std::vector<fileops::FilePath>& files) {
  std::vector<std::string> out;
  for (const auto& file : files) out.push_back(file.toString());
  return out;
}

TEST(HotFolderQueueTest, AnAttemptMadeWhileABatchIsRefusedIsMadeAgain) {
  const struct Case {
    const char* shows;
    bool attemptMeanwhile;  // the next pass's attempt while the first refusal is decided
    bool deferred;          // the queue waits for a forced attempt
    int calls;              // the callback's calls
    std::vector<std::string> left;
  } cases[] = {
      {"an attempt meanwhile: the refused batch is offered again", true, false, 2, {}},
      {"no attempt meanwhile: the refused batch waits", false, false, 1, {"/up/a.txt"}},
      {"a deferred queue: the unforced attempt stays waiting", true, true, 1, {"/up/a.txt"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    HotFolderQueue queue;
    queue.setTransferDeferred(c.deferred);
    std::vector<std::vector<std::string>> offered;
    queue.setTransferCallback([&](const std::vector<fileops::FilePath>& batch, bool) {
      offered.push_back(names(batch));
      if (offered.size() > 1) return true;
      // Refused, the previous transfer not over yet; the pass ends now and
      // the next one makes its attempt.
      if (c.attemptMeanwhile) queue.transferFiles(false);
      return false;
    });
    queue.offer({fileops::FilePath("/up/a.txt")});
    EXPECT_EQ(static_cast<int>(offered.size()), c.calls);
    for (const auto& batch : offered) EXPECT_EQ(batch, std::vector<std::string>{"/up/a.txt"});
    EXPECT_EQ(names(queue.queued()), c.left);
  }
}

}  // namespace
