#pragma once
// Runs a program once per case to its end and checks its exit status and
// output, for the tests of what programs answer on their command line
// (--help, --version, unknown arguments). Header only.
//
//   expect_command_line_answers(program, {{{"--version"}, 0, "^prog [0-9.]+\n$"}});

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/transfer_server_fixture.h"

namespace brevanto::test {

struct CommandLineAnswer {
  std::vector<std::string> arguments;
  int status;
  const char* output;  // a regular expression standard output and error match
};

inline void expect_command_line_answers(const std::filesystem::path& program,
                                        const std::vector<CommandLineAnswer>& cases) {
  for (const CommandLineAnswer& c : cases) {
    SCOPED_TRACE(c.arguments.empty() ? "no arguments" : c.arguments.back());
    const ProgramRun run = run_to_end(program, c.arguments);
    EXPECT_EQ(run.exit_code, c.status) << run.output;
    EXPECT_TRUE(std::regex_search(run.output, std::regex(c.output))) << run.output;
  }
}

}  // namespace brevanto::test
