// The server's work file writer: received bytes reach the file in order at
// their offsets, whether the caller writes them itself or its thread does;
// a failed write is reported with its cause and costs only its own file;
// a dropped file never leaks bytes into the next one.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "server/user_storage.h"
#include "server/work_file_writer.h"
#include "tests/server/agent_peer.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/temp_dir.h"

namespace brevanto::test {
namespace {

using server::UniqueFd;
using server::WorkFileWriter;

UniqueFd open_work(const TempDir& dir, const std::string& name) {
  return UniqueFd(::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
}

// Adds `content` in pieces of `piece` bytes, handing them over every
// `flush_every` pieces as the data channel does when the network is idle.
bool add_all(WorkFileWriter& writer, const std::string& content, size_t piece, size_t flush_every) {
  size_t pieces = 0;
  for (size_t at = 0; at < content.size(); at += piece) {
    size_t size = std::min(piece, content.size() - at);
    char* room = writer.room(size);
    if (room == nullptr) return false;
    std::memcpy(room, content.data() + at, size);
    writer.add(size);
    if (flush_every != 0 && ++pieces % flush_every == 0) writer.flush();
  }
  return true;
}

TEST(WorkFileWriter, FilesAreWrittenWholeAtTheirOffsets) {
  constexpr size_t kChunk = WorkFileWriter::kChunkSize;
  struct Case {
    const char* what;
    size_t size;
    size_t offset;  // bytes already in the work file (a resume)
    size_t piece;
    size_t flush_every;
  } cases[] = {
      {"a small file, written by the caller", 4096, 0, 4096, 0},
      {"past every chunk, elements as they come", 5 * kChunk + 3 * 64000 + 17, 0, 64000, 0},
      {"a resume from the middle of a chunk", 2 * kChunk + 5, 700001, 64000, 0},
      {"uneven pieces handed over while idle", 3 * kChunk + 1, 0, 40961, 3},
      {"one byte after a handed-over chunk", kChunk + 1, 0, kChunk, 1},
      {"empty", 0, 0, 64000, 0},
  };
  TempDir dir;
  // One writer for all: its chunks go from file to file, as on a channel.
  WorkFileWriter writer(-1);
  char seed = 'a';
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = std::string("work ") + seed;
    const std::string before(c.offset, 'p');
    const std::string content = pattern(c.size, seed++);
    if (!before.empty()) dir.write(name, before);
    UniqueFd fd = open_work(dir, name);
    ASSERT_TRUE(fd);
    writer.start(fd.get(), static_cast<int64_t>(c.offset));
    ASSERT_TRUE(add_all(writer, content, c.piece, c.flush_every));
    EXPECT_EQ(writer.finish(), 0);
    EXPECT_TRUE(TempDir::read(dir / name) == before + content) << "contents differ";
  }
}

TEST(WorkFileWriter, FailedWriteIsReportedAndTheNextFileIsWritten) {
  TempDir dir;
  WorkFileWriter writer(-1);
  {
    ScopedFileSizeLimit full_disk(300 * 1000);
    for (size_t size : {size_t{400 * 1000}, 3 * WorkFileWriter::kChunkSize}) {
      SCOPED_TRACE(size);
      UniqueFd fd = open_work(dir, "full " + std::to_string(size));
      writer.start(fd.get(), 0);
      ASSERT_TRUE(add_all(writer, pattern(size, 'f'), 64000, 0));
      EXPECT_EQ(writer.finish(), EFBIG);
      EXPECT_EQ(writer.error(), EFBIG);
      writer.close();
    }
  }
  UniqueFd fd = open_work(dir, "next");
  writer.start(fd.get(), 0);
  EXPECT_EQ(writer.error(), 0) << "a new file starts without the old failure";
  ASSERT_TRUE(add_all(writer, pattern(2 * WorkFileWriter::kChunkSize, 'n'), 64000, 0));
  EXPECT_EQ(writer.finish(), 0);
  EXPECT_EQ(TempDir::read(dir / "next"), pattern(2 * WorkFileWriter::kChunkSize, 'n'));
}

TEST(WorkFileWriter, ClosingKeepsWhatWasReceivedAndDroppingLeaksNothingIntoTheNextFile) {
  TempDir dir;
  WorkFileWriter writer(-1);
  const std::string received = pattern(2 * WorkFileWriter::kChunkSize + 100, 'k');
  {
    UniqueFd fd = open_work(dir, "kept");
    writer.start(fd.get(), 0);
    ASSERT_TRUE(add_all(writer, received, 64000, 0));
    writer.close();  // the channel ended: the work file stays for a resume
  }
  EXPECT_TRUE(TempDir::read(dir / "kept") == received) << "every byte received is kept";

  const std::string dropped = pattern(4 * WorkFileWriter::kChunkSize, 'd');
  {
    UniqueFd fd = open_work(dir, "dropped");
    writer.start(fd.get(), 0);
    ASSERT_TRUE(add_all(writer, dropped, 64000, 0));
    writer.drop();
  }  // closed: its descriptor's number is free for the next file
  UniqueFd fd = open_work(dir, "next");
  writer.start(fd.get(), 0);
  ASSERT_TRUE(add_all(writer, "next file", 64000, 0));
  EXPECT_EQ(writer.finish(), 0);
  EXPECT_EQ(TempDir::read(dir / "next"), "next file");
  std::string left = TempDir::read(dir / "dropped");
  EXPECT_TRUE(dropped.compare(0, left.size(), left) == 0) << "what was written is a prefix";
}

}  // namespace
}  // namespace brevanto::test
