/*
 * Checks which log lines pass the level, in what order the sinks receive them, and that sinks can
 * be replaced while another thread logs. Handlers are plain callbacks and listeners are objects;
 * transfer lines and channel lines have a separate pair of each. Both kinds write to one shared
 * list with a prefix, so comparing that list checks content and order together.
 */
#include "transferlib/kavl_logger.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace Brevanto::Dvt {
namespace {

// Keeps a reference to the caller's list, so the list has to outlive any logging through this
// listener.
class Recorder : public ITransferLogListener {
 public:
  explicit Recorder(std::vector<std::string>& out) : out_(out) {}
  void onLog(const std::string& transferId, std::string line) override {
    out_.push_back("listener " + transferId + " " + line);
  }

 private:
  std::vector<std::string>& out_;
};

struct LoggerFixture : ::testing::Test {
  KavlLogger logger{"t-1"};
  std::vector<std::string> lines;

  // Fills all four sinks, which means that a line sent to the wrong pair would show up as an extra
  // entry.
  void attachAll() {
    logger.setLogHandler(
        [this](const std::string& id, const std::string& line) { lines.push_back("handler " + id + " " + line); });
    logger.setChannelLogHandler(
        [this](const std::string& id, const std::string& line) { lines.push_back("handler " + id + " " + line); });
    logger.setLogListener(std::make_shared<Recorder>(lines));
    logger.setChannelLogListener(std::make_shared<Recorder>(lines));
  }
};

// The level starts at zero, so "hidden" is dropped while writeLog passes. After setLevel(3) log
// passes too. For these lines the listener comes before the handler.
TEST_F(LoggerFixture, OptionalLinesNeedANonZeroLevelWhileWrittenLinesAlwaysPass) {
  attachAll();
  logger.log("hidden");
  logger.writeLog("trace");
  logger.setLevel(3);
  logger.log("shown");
  EXPECT_EQ(lines, (std::vector<std::string>{"listener t-1 trace", "handler t-1 trace",
                                             "listener t-1 shown", "handler t-1 shown"}));
}

// The order is the reverse of the one for transfer lines.
TEST_F(LoggerFixture, ChannelLinesReachTheHandlerBeforeTheListener) {
  attachAll();
  logger.writeChannelLog("ch");
  EXPECT_EQ(lines, (std::vector<std::string>{"handler t-1 ch", "listener t-1 ch"}));
}

// A null listener removes the sink, and a new handler takes the place of the old one instead of
// joining it, so a single entry is left.
TEST_F(LoggerFixture, ASinkSetLaterReplacesTheEarlierOne) {
  attachAll();
  logger.setLogListener(nullptr);
  logger.setLogHandler([this](const std::string&, const std::string& line) { lines.push_back("second " + line); });
  logger.writeLog("x");
  EXPECT_EQ(lines, (std::vector<std::string>{"second x"}));
}

// There is no result to compare: the test passes if it runs to the end, and a data race would show
// as a crash or in a thread sanitizer's report.
TEST(KavlLoggerThreads, SinksChangeWhileAnotherThreadLogs) {
  KavlLogger logger("t-2");
  std::thread writer([&] {
    for (int i = 0; i < 2000; ++i) logger.writeLog("line");
  });
  for (int i = 0; i < 2000; ++i) {
    logger.setLogHandler([](const std::string&, const std::string&) {});
    // The level flips between 0 and 1 to exercise its own access as well; writeLog does not depend
    // on it.
    logger.setLevel(i % 2);
  }
  writer.join();
  SUCCEED();
}

}  // namespace
}  // namespace Brevanto::Dvt
