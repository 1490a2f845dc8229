/*
 * Checks two ways of asking who has a file open for writing. findWriters takes paths and gives one
 * state per path, in the order asked; filesOpenForWriting takes file ids and gives back those that
 * are open for writing. The tests make real files in a temporary folder and hold descriptors on
 * them through Open objects, which must still be alive when the question is asked.
 */
#include "platform/file_writers.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using brevanto::test::TempDir;
using platform::WriterState;

// A descriptor closed with the object.
class Open {
 public:
  // A failed open fails the test but not the constructor: fd_ is then -1 and the destructor has
  // nothing to close.
  Open(const fs::path& file, int flags) : fd_(::open(file.c_str(), flags | O_CLOEXEC)) {
    EXPECT_GE(fd_, 0) << file;
  }
  ~Open() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after its number had been given
  // to another file.
  Open(const Open&) = delete;
  Open& operator=(const Open&) = delete;

 private:
  int fd_;
};

// Device and inode together identify a file whatever path leads to it. If stat fails, the test
// fails and the id is made of zeros.
platform::FileId idOf(const fs::path& file) {
  struct stat status {};
  EXPECT_EQ(::stat(file.c_str(), &status), 0) << file;
  return {status.st_dev, status.st_ino};
}

TEST(FileWriters, AFileIsBeingWrittenWhileAnyoneHoldsItOpenForWriting) {
  TempDir dir;
  const auto closed = dir.write("closed.txt", "done");
  const auto reading = dir.write("reading.txt", "read by someone");
  const auto writing = dir.write("writing.txt", "still coming");
  const auto both = dir.write("both.txt", "read and written");
  const auto appending = dir.write("appending.txt", "log");
  fs::create_directory(dir / "folder");
  // The link leads to a regular file nobody writes, so notAFile below shows that the link itself
  // is judged, not its target.
  fs::create_symlink(closed, dir / "link.txt");
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  Open reader(reading, O_RDONLY);
  Open writer(writing, O_WRONLY);
  Open readWriter(both, O_RDWR);
  Open appender(appending, O_WRONLY | O_APPEND);

  const std::vector<std::string> paths{closed,
                                       reading,
                                       writing,
                                       both,
                                       appending,
                                       (dir / "gone.txt").string(),
                                       (dir / "folder").string(),
                                       (dir / "link.txt").string(),
                                       (dir / "pipe").string()};
  // Matched to paths by position: the read-only descriptor counts as closed, while read-write and
  // append count as writing.
  const std::vector<WriterState> expected{
      WriterState::closed,   WriterState::closed,   WriterState::writing,
      WriterState::writing,  WriterState::writing,  WriterState::missing,
      WriterState::notAFile, WriterState::notAFile, WriterState::notAFile};
  EXPECT_EQ(platform::findWriters(paths), expected);
}

TEST(FileWriters, TheProcessScanFindsFilesOpenForWritingOnly) {
  TempDir dir;
  const auto written = dir.write("written.bin", "w");
  const auto read = dir.write("read.bin", "r");
  const auto untouched = dir.write("untouched.bin", "u");
  Open writer(written, O_WRONLY);
  Open reader(read, O_RDONLY);

  const auto found = platform::filesOpenForWriting({idOf(written), idOf(read), idOf(untouched)});
  EXPECT_EQ(found, (std::set<platform::FileId>{idOf(written)}));
  EXPECT_TRUE(platform::filesOpenForWriting({}).empty());
}

}  // namespace
