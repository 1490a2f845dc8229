/*
 * Checks that the running version is one to three dotted numbers without leading zeros, and that
 * the project version begins with it.
 */
#include "platform/version_checker_linux.h"

#include <gtest/gtest.h>

#include <regex>

namespace {

TEST(VersionCheckerLinuxTest, TheRunningVersionIsTheProjectVersionInDottedNumbers) {
  const std::string version = VersionCheckerLinux().getCurrentVersion();
  EXPECT_TRUE(std::regex_match(version, std::regex("(0|[1-9][0-9]*)(\\.(0|[1-9][0-9]*)){0,2}")))
      << version;
  EXPECT_TRUE(std::string(BREVANTO_PROJECT_VERSION).starts_with(version))
      << BREVANTO_PROJECT_VERSION;
}

}  // namespace
