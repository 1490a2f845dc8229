// The refusal log in the test process: a burst of lines a period, the rest
// summed up by reason once the period ends.

#include "server/refusal_log.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/wait.h"

namespace brevanto::test {
namespace {

using server::RefusalLog;

// Long enough that a loop of thousands of refusals on a loaded machine ends
// within one period.
constexpr std::chrono::seconds kPeriod{2};

TEST(RefusalLog, ASweepWritesABurstAndThenOneSummaryAPeriod) {
  LogCapture capture;
  {
    RefusalLog refusals(kPeriod);
    for (int i = 0; i < 5000; ++i) {
      std::string address = "10.0." + std::to_string(i % 7) + ".1";
      refusals.refused("UdpListener", address, "UDP connect for a port nothing listens on",
                       address + ":4000: UDP connect for port " + std::to_string(i) + " refused");
    }
    refusals.refused("TransferServer", "10.9.9.9", "too many connections", "10.9.9.9:1: refused");
    EXPECT_EQ(capture.count(logger::WARN), static_cast<size_t>(RefusalLog::kBurst))
        << "only the burst is written while the period lasts";
    EXPECT_TRUE(capture.lines(" refused")
                    .front()
                    .ends_with("[UdpListener-WARN] 10.0.0.1:4000: UDP connect for port 0 refused"))
        << capture.lines(" refused").front();
    // The period ends: the next tick sums up what was left out.
    EXPECT_TRUE(wait_until([&] {
      refusals.tick();
      return !capture.lines("not logged one by one").empty();
    }));
    auto summary = capture.lines("not logged one by one");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_NE(summary[0].find("refused 4991 more peers in the last "), std::string::npos)
        << summary[0];
    EXPECT_NE(summary[0].find(" s from 8 addresses (not logged one by one): "), std::string::npos)
        << summary[0];
    EXPECT_NE(summary[0].find("4990 x UDP connect for a port nothing listens on"),
              std::string::npos)
        << summary[0];
    EXPECT_NE(summary[0].find("1 x too many connections"), std::string::npos) << summary[0];

    // A new period writes its burst again.
    refusals.refused("UdpListener", "10.0.0.1", "reason", "10.0.0.1:1: again");
    EXPECT_EQ(capture.lines("again").size(), 1u);
  }
  EXPECT_EQ(capture.lines("not logged one by one").size(), 1u)
      << "nothing was left out of the last period: no second summary";
}

TEST(RefusalLog, WhatTheLastPeriodLeftOutIsSummedUpWhenTheLogEnds) {
  LogCapture capture;
  {
    RefusalLog refusals;
    for (int i = 0; i < RefusalLog::kBurst + 3; ++i)
      refusals.refused("UdpListener", "10.0.0.1", "reason", "10.0.0.1: line");
  }
  auto summary = capture.lines("not logged one by one");
  ASSERT_EQ(summary.size(), 1u);
  EXPECT_NE(summary[0].find("refused 3 more peers"), std::string::npos) << summary[0];
  EXPECT_NE(summary[0].find("from 1 address "), std::string::npos) << summary[0];
}

// The info lines about connections that have not logged on (accepted,
// closed before their logon) have an allowance of their own a period; the
// rest are counted and summed up in one line, and refusals keep theirs.
TEST(RefusalLog, LinesAboutConnectionsBeforeTheirLogonAreBoundedApartFromTheRefusals) {
  LogCapture capture;
  {
    RefusalLog refusals(kPeriod);
    refusals.set_known([](const std::string& key) { return key == "10.5.5.5"; });
    for (int i = 0; i < 3000; ++i) {
      std::string address = "10.1." + std::to_string(i % 7) + ".1";
      refusals.noted("TransferServer", address, address + ":4000: closed");
    }
    EXPECT_EQ(capture.count(logger::INFO), static_cast<size_t>(RefusalLog::kNoteBurst));
    // An address that logged on lately is not held to the allowance.
    refusals.noted("TransferServer", "10.5.5.5", "10.5.5.5:4000: connect localhost pqz high");
    EXPECT_EQ(capture.lines("10.5.5.5:4000: connect").size(), 1u);
    refusals.refused("TransferServer", "10.9.9.9", "reason", "10.9.9.9:1: refused");
    EXPECT_EQ(capture.lines("10.9.9.9:1: refused").size(), 1u) << "refusals keep their own burst";
    EXPECT_TRUE(wait_until([&] {
      refusals.tick();
      return !capture.lines("left out").empty();
    }));
    auto summary = capture.lines("left out");
    ASSERT_EQ(summary.size(), 1u);
    EXPECT_NE(summary[0].find("[RefusalLog-INFO] left out 2950 more lines about connections "
                              "before their logon in the last "),
              std::string::npos)
        << summary[0];
    EXPECT_TRUE(summary[0].ends_with(" s from 7 addresses")) << summary[0];
    EXPECT_TRUE(capture.lines("not logged one by one").empty()) << "no refusal was left out";
  }
  EXPECT_EQ(capture.lines("left out").size(), 1u);
}

}  // namespace
}  // namespace brevanto::test
