/*
 * Checks that a log folder and its transfer logs are packed into DebugLogs.zip inside that same
 * folder. The tests plant files and links, run the service and read the archive back with Poco to
 * compare names and contents. Links must be neither followed nor packed, and a new run replaces
 * the archive without including the old one. When a run fails, the error is logged and the
 * previous archive stays untouched.
 */
#include "foundation/logfiles/compress_log_service.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <Poco/StreamCopier.h>
#include <Poco/Zip/ZipArchive.h>
#include <Poco/Zip/ZipStream.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace {

namespace fs = std::filesystem;
using namespace brevanto::test;

// Entry name -> content, read back with Poco; every entry must be deflated
// at maximum compression.
std::map<std::string, std::string> readArchive(const fs::path& archive) {
  std::map<std::string, std::string> entries;
  std::ifstream in(archive, std::ios::binary);
  Poco::Zip::ZipArchive zip(in);
  for (auto it = zip.headerBegin(); it != zip.headerEnd(); ++it) {
    EXPECT_EQ(it->second.getCompressionMethod(), Poco::Zip::ZipCommon::CM_DEFLATE) << it->first;
    EXPECT_EQ(it->second.getCompressionLevel(), Poco::Zip::ZipCommon::CL_MAXIMUM) << it->first;
    // Each entry is read through a stream of its own, so its position does not depend on what was
    // read before.
    std::ifstream data(archive, std::ios::binary);
    Poco::Zip::ZipInputStream entry(data, it->second);
    std::ostringstream content;
    Poco::StreamCopier::copyStream(entry, content);
    entries[it->first] = content.str();
  }
  return entries;
}

// The service under test works on "logs" in a temporary home and on "Transfers" below it. Neither
// folder is made here, so a test can leave the transfer folder out.
class CompressLogServiceTest : public ::testing::Test {
 protected:
  fs::path logs() const { return home_.path() / "logs"; }
  CompressLogService service() const {
    return CompressLogService(fileops::FilePath(logs().string()),
                              fileops::FilePath((logs() / "Transfers").string()));
  }

  TempHome home_;
};

TEST_F(CompressLogServiceTest, TheArchiveHoldsTheLogsAndEveryTransferLogUnderBareUniqueNames) {
  for (const char* name :
       {"BrevantoUser.log", "BrevantoUser.log.0", "BrevantoClient.log", ".delete.BrevantoApp.log",
        "notes.txt", "other/Other.log", "Transfers/readme.txt"}) {
    // Each file holds its own relative name, so the content found in the archive tells which file
    // it came from.
    home_.dir().write(std::string("logs/") + name, name);
  }
  home_.dir().write("logs/Transfers/one/transfer.log", "first transfer");
  home_.dir().write("logs/Transfers/two/transfer.log", "second transfer");
  home_.dir().write("logs/Transfers/three/deep/x.log", "deep");
  // Links planted in the log folders, and in the archive's place.
  TempDir outside;
  const fs::path secret = outside.write("secret.log", "not for the archive");
  outside.write("folder/y.log", "not for the archive");
  // Three kinds of link are planted: one to a log file, one to a folder with a log, and one under
  // the archive's own name to a target that does not exist.
  fs::create_symlink(secret, logs() / "linked.log");
  fs::create_directory_symlink(outside / "folder", logs() / "Transfers/linked");
  fs::create_symlink(outside / "target.zip", logs() / "DebugLogs.zip");

  service().compressLogs();

  const fs::path archive = logs() / "DebugLogs.zip";
  // symlink_status does not follow links, so a link left in the archive's place would fail here
  // even if it led to a regular file.
  ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(archive)));
  EXPECT_FALSE(fs::exists(outside / "target.zip")) << "written through the link";
  EXPECT_EQ(fs::status(archive).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // Transfer logs lose their folders, so the second transfer.log becomes "transfer (2).log". The
  // text files, the log in the folder "other" and the links are absent, while a numbered log and a
  // flag file count as logs.
  const std::map<std::string, std::string> expected = {
      {"BrevantoUser.log", "BrevantoUser.log"},
      {"BrevantoUser.log.0", "BrevantoUser.log.0"},
      {"BrevantoClient.log", "BrevantoClient.log"},
      {".delete.BrevantoApp.log", ".delete.BrevantoApp.log"},
      {"transfer.log", "first transfer"},
      {"transfer (2).log", "second transfer"},
      {"x.log", "deep"},
  };
  auto entries = readArchive(archive);
  // Which of two same-named transfer logs comes first follows the listing.
  if (entries["transfer.log"] == "second transfer")
    std::swap(entries["transfer.log"], entries["transfer (2).log"]);
  EXPECT_EQ(entries, expected);

  // The next command replaces the archive and does not pack the old one.
  home_.dir().write("logs/BrevantoApp.log", "later");
  service().compressLogs();
  EXPECT_EQ(readArchive(archive).count("BrevantoApp.log"), 1u);
  EXPECT_EQ(readArchive(archive).count("DebugLogs.zip"), 0u);
}

TEST_F(CompressLogServiceTest, WithoutATransferFolderOnlyTheLogFolderIsPacked) {
  home_.dir().write("logs/BrevantoUser.log", "user");
  LogCapture log;
  ScopedLoggerLevel level("CompressLogService", logger::DEBUG);
  service().compressLogs();
  EXPECT_EQ(readArchive(logs() / "DebugLogs.zip"),
            (std::map<std::string, std::string>{{"BrevantoUser.log", "user"}}));
  // A missing transfer folder is no error: it is noted at debug level and the run still reports
  // success.
  EXPECT_EQ(log.count(logger::DEBUG, "Nothing to compress, Transfer directory does not exist"), 1u);
  EXPECT_EQ(log.count(logger::INFO, "Successfully compressed log files"), 1u);
}

TEST_F(CompressLogServiceTest, AFailedCommandIsLoggedAndKeepsThePreviousArchive) {
  // The unreadable file below depends on this, since root can open a file whatever its permission
  // bits say.
  RUN_AS_UNPRIVILEGED_USER();
  home_.dir().write("logs/BrevantoUser.log", "user");
  service().compressLogs();
  const std::string previous = TempDir::read(logs() / "DebugLogs.zip");
  ASSERT_FALSE(previous.empty());
  // With no permission bits left the file cannot be opened, which makes the second run fail after
  // a good archive already exists.
  fs::permissions(home_.dir().write("logs/BrevantoClient.log", "unreadable"), fs::perms::none);

  LogCapture log;
  service().compressLogs();

  EXPECT_EQ(log.count(logger::ERROR, "Error compressing log files: "), 1u);
  EXPECT_EQ(TempDir::read(logs() / "DebugLogs.zip"), previous);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(logs()))
    left.push_back(entry.path().filename().string());
  // A directory listing has no fixed order, so the names are sorted before they are compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left,
            (std::vector<std::string>{"BrevantoClient.log", "BrevantoUser.log", "DebugLogs.zip"}))
      << "no draft is left behind";

  // Unlike the transfer folder, the log folder has to exist. The same capture is still counting,
  // so this second failure brings the total to 2.
  CompressLogService(fileops::FilePath((home_.path() / "missing").string()), fileops::FilePath(""))
      .compressLogs();
  EXPECT_EQ(log.count(logger::ERROR, "Error compressing log files: "), 2u);
}

}  // namespace
