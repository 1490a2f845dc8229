// The system's own name from os-release(5), as the portal is told it.

#include "platform/os_release.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace brevanto::test {
namespace {

// NAME and VERSION_ID are joined by one space, as in Debian GNU/Linux 12. PRETTY_NAME is used when
// NAME is absent; the first case has both and NAME wins.
TEST(OsRelease, NameAndVersionAreReadAsAShellWouldReadThem) {
  struct Case {
    const char* shows;
    std::string file;
    std::string name;
  };
  // In the escaped case the file holds a backslash before each inner quote and before the n. The
  // quotes lose theirs, while the n keeps its own and does not become a line break.
  const Case cases[] = {
      {"quoted name and version",
       "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nPRETTY_NAME=\"Debian 12 (x)\"\n",
       "Debian GNU/Linux 12"},
      {"unquoted and single-quoted values", "NAME=Fedora\nVERSION_ID='39'\n", "Fedora 39"},
      {"no version", "NAME=\"Arch Linux\"\nID=arch\n", "Arch Linux"},
      {"only a pretty name, its parentheses dropped", "PRETTY_NAME=\"Some OS 1 (Blue)\"\n",
       "Some OS 1 Blue"},
      {"comments and lines without a value", "# a comment\n\nNAME=\"X\"\nnonsense\n", "X"},
      {"escaped quotes; other backslashes stay", "NAME=\"A \\\"B\\\"\\nC\"\n", "A \"B\"\\nC"},
      {"control characters cannot reach a header", std::string("NAME=\"A\rB\tC\"\n"), "ABC"},
      {"nothing named", "ID=x\n", ""},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    EXPECT_EQ(platform::osReleaseName(dir.write("os-release", c.file).string()), c.name);
  }
  // A missing file gives the same empty answer as one that names nothing.
  EXPECT_EQ(platform::osReleaseName((dir / "missing").string()), "");
}

}  // namespace
}  // namespace brevanto::test
