// The server's log on standard error, in the test process with a real file:
// the journal's priority starts every line only when JOURNAL_STREAM names
// that file, as systemd names a service's standard error.

#include "server/log_output.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/temp_dir.h"

namespace brevanto::test {
namespace {

using server::LogOutput;

// JOURNAL_STREAM as a test sets it, restored afterwards.
class JournalStream {
 public:
  // A null value removes the variable for the object's lifetime. The old value is copied before
  // the change, because setenv and unsetenv may invalidate the pointer getenv returned.
  explicit JournalStream(const char* value) {
    if (const char* old = ::getenv("JOURNAL_STREAM")) old_ = old;
    if (value)
      ::setenv("JOURNAL_STREAM", value, 1);
    else
      ::unsetenv("JOURNAL_STREAM");
  }
  ~JournalStream() {
    if (old_.empty())
      ::unsetenv("JOURNAL_STREAM");
    else
      ::setenv("JOURNAL_STREAM", old_.c_str(), 1);
  }

 private:
  // Empty stands for a variable that was not set, and the destructor then removes it.
  std::string old_;
};

TEST(LogOutput, LinesCarryTheJournalPriorityOnlyWhenStandardErrorIsTheJournalsStream) {
  TempDir dir;
  const std::string path = (dir.path() / "log").string();
  std::FILE* file = std::fopen(path.c_str(), "w");
  ASSERT_NE(file, nullptr);
  struct stat status {};
  ASSERT_EQ(::fstat(::fileno(file), &status), 0);
  // systemd writes JOURNAL_STREAM as device and inode number in decimal, joined by a colon. The
  // other value keeps the device and changes just the inode, so a comparison of devices alone
  // would fail the second row.
  const std::string own = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino);
  const std::string other = std::to_string(status.st_dev) + ":" + std::to_string(status.st_ino + 1);
  struct Case {
    const char* what;
    const char* stream;  // JOURNAL_STREAM, or none
    bool journal;
  } cases[] = {
      {"the file is the journal's stream", own.c_str(), true},
      {"another file is", other.c_str(), false},
      {"not under systemd", nullptr, false},
      {"a value that names nothing", "journal", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The variable has to be in place before the LogOutput below is built, and it is restored at
    // the end of each pass.
    JournalStream stream(c.stream);
    // Truncating does not move the write position, so without the rewind the next row's text would
    // start after a gap of zero bytes. The inode stays the same, which keeps the first row's value
    // valid.
    ASSERT_EQ(std::fseek(file, 0, SEEK_SET), 0);
    ASSERT_EQ(::ftruncate(::fileno(file), 0), 0);
    LogOutput output(file, logger::INFO);
    EXPECT_EQ(output.to_journal(), c.journal);
    output.write(logger::ERROR, "e");
    output.write(logger::WARN, "refused");
    output.write(logger::INFO, "accepted");
    output.write(logger::DEBUG, "left out: after the level");
    // The file is read through a second handle while the first is still open, so the lines must
    // already have left the stdio buffer.
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    EXPECT_EQ(text.str(), c.journal ? "<3>e\n<4>refused\n<6>accepted\n" : "e\nrefused\naccepted\n");
  }
  std::fclose(file);
  // Syslog has no priority below debug, so TRACE shares its 7.
  EXPECT_STREQ(LogOutput::priority(logger::DEBUG), "<7>");
  EXPECT_STREQ(LogOutput::priority(logger::TRACE), "<7>");
}

}  // namespace
}  // namespace brevanto::test
