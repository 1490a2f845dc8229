// A tree goes up to the server and comes back down in every encryption mode,
// equal by SHA-256 to the byte.

#include <gtest/gtest.h>

#include "engine/session/session_control.h"
#include "tests/e2e/e2e_fixture.h"

namespace brevanto::test {
namespace {

// Nested folders (one of them empty), an empty file, the sizes around one
// data element (64,000 bytes), a file of a few MB above the checkpoint size,
// names with spaces and UTF-8.
void make_sample_tree(const std::filesystem::path& root) {
  write_file(root / "empty.txt", "");
  write_file(root / "a" / "b" / "c" / "one element.bin", seeded_bytes(64000, 1));
  write_file(root / "a" / "b" / "one over.bin", seeded_bytes(64001, 2));
  write_file(root / "a" / "large.bin", seeded_bytes(3 * 1000 * 1000 + 17, 3));
  write_file(root / "Grüße aus Zürich" / "naïve – résumé.txt", "Grüße\n");
  write_file(root / "Grüße aus Zürich" / "日本語 ファイル.txt", seeded_bytes(999, 4));
  std::filesystem::create_directories(root / "empty folder");
}

class RoundTrip : public E2eTest, public ::testing::WithParamInterface<EncryptionMode> {};

TEST_P(RoundTrip, TreeComesBackIdenticalAfterUploadAndDownload) {
  // The server allows this mode alone, so no other can stand in for it.
  start_server({GetParam().server});
  const std::filesystem::path source = work_ / "src" / "tree";
  make_sample_tree(source);
  const auto sent = tree_digest(source);

  EngineRun upload(job("upload", "/up", {source.string()}, GetParam().engine));
  EngineAttempt up = upload.attempt();
  ASSERT_EQ(up.completion, SESSION_EXIT_SUCCESS) << up.messages << server_->log();
  EXPECT_EQ(tree_digest(stored("up/tree")), sent);

  const std::filesystem::path destination = work_ / "down";
  std::filesystem::create_directories(destination);
  EngineRun download(job("download", destination.string(), {"up/tree"}, GetParam().engine));
  EngineAttempt down = download.attempt();
  ASSERT_EQ(down.completion, SESSION_EXIT_SUCCESS) << down.messages << server_->log();
  EXPECT_EQ(tree_digest(destination / "up" / "tree"), sent);
  EXPECT_EQ(down.files_left, 0) << down.messages;
}

INSTANTIATE_TEST_SUITE_P(EveryEncryptionMode, RoundTrip, ::testing::ValuesIn(kModes),
                         [](const auto& info) { return std::string(info.param.engine); });

}  // namespace
}  // namespace brevanto::test
