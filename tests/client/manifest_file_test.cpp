// The manifest file BrevantoClient leaves in the manifest folder's "temp"
// subfolder for BrevantoUser to complete and post.

#include "client/manifest_file.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "requests/statistics_parser.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"
#include "transferlib/transfer_stats.h"

namespace {

using brevanto::test::LogCapture;
using brevanto::test::TempDir;
using brevanto::test::TempHome;
namespace fs = std::filesystem;

TEST(ManifestFile, LiesInTheTempFolderOfTheUsersManifestFolder) {
  // Created before the folder is asked for, so that the path is derived from the temporary home
  // and not from the real one.
  TempHome home;
  EXPECT_EQ(ManifestFile::folder().toString(),
            (home.path() / ".local/share/Brevanto/Manifest/temp").string());
}

// Letters, digits, dot, underscore and hyphen stay, and each other byte becomes one underscore. In
// "a b\n\x01\xc3\xa9" the space gives one and the last four bytes give four, hence "a_b____"; the
// two bytes of one UTF-8 character count separately.
TEST(ManifestFile, NamesFromOutsideIdsKeepOnlySafeCharacters) {
  struct Case {
    const char* id;
    const char* name;
    const char* shows;
  } cases[] = {
      {"5f0c2a9e-8d41-4c36-9b8e-2f1d7a6c3e10", "5f0c2a9e-8d41-4c36-9b8e-2f1d7a6c3e10.json",
       "a library id is kept as it is"},
      {"../../etc/passwd", ".._.._etc_passwd.json", "separators cannot lead out of the folder"},
      {"..", "...json", "a dot name still names a file"},
      {"", ".json", "an empty id"},
      {"a b\n\x01\xc3\xa9", "a_b____.json", "spaces, controls and non-ASCII bytes"},
      {"A.z_9-", "A.z_9-.json", "every allowed character"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ManifestFile::fileName(c.id), c.name) << c.shows;
  }
}

// One finished upload with two files, as the library reports it.
Brevanto::Dvt::TransferStats finishedUpload() {
  // Fields not set here show up in the document with their defaults, such as "restarts" and
  // "exitCode" as "0". Direction 0 is written as "UPLOAD" and state 12 as "COMPLETED", so changing
  // these numbers changes the expected text below.
  Brevanto::Dvt::TransferStats stats;
  stats.transferId = "5f0c2a9e";
  stats.direction = 0;
  stats.state = 12;
  stats.averageRate = 1250000;
  stats.protocol = "UDP";
  stats.connectedServer = "127.0.0.1";
  stats.filesToTransfer = 2;
  stats.filesTransferred = 2;
  stats.totalBytes = 300;
  stats.totalTransferredBytes = 300;
  stats.elapsedMs = 1500;
  stats.hostName = "host";
  stats.ipAddress = "10.0.0.1";
  stats.version = "1.1";
  stats.fileStatusList = {{"/a.txt", "SUCCESS", 100, 100, "F", 1700000000},
                          {"/d/b.bin", "SUCCESS", 200, 200, "F", 1700000001}};
  return stats;
}

TEST(ManifestFile, HoldsTheStatisticsDocumentAsOneLineWrittenPrivately) {
  TempDir dir;
  const fs::path folder = dir / "data/Manifest/temp";  // parents missing too
  StatisticsParser parser;
  const std::string text = parser.toJsonString(finishedUpload());

  // write stores the text as it is: the replacement test below reads back just "second\n". The
  // newline that ends the expected document therefore comes from the parser.
  const std::string path = ManifestFile::write(folder.string(), "5f0c2a9e", text);

  // The returned path is the folder plus the file name made from the id. The content is then
  // compared byte for byte, so the order of the keys and the quoting of numbers as strings are
  // part of the check.
  EXPECT_EQ(path, (folder / "5f0c2a9e.json").string());
  // clang-format off
  EXPECT_EQ(TempDir::read(path),
            R"({"direction":"UPLOAD","duration":"1500","exitCode":"0","fileInError":"0",)"
            R"("files":[{"bytesTransferred":"100","modifyTime":"1700000000","name":"/a.txt",)"
            R"("size":"100","status":"SUCCESS","type":"F"},{"bytesTransferred":"200",)"
            R"("modifyTime":"1700000001","name":"/d/b.bin","size":"200","status":"SUCCESS",)"
            R"("type":"F"}],"filesSkipped":"0","filesToTransfer":"2","filesTransferred":"2",)"
            R"("hostIP":"10.0.0.1","hostName":"host","protocol":"yzqwan","restarts":"0",)"
            R"("server":"127.0.0.1","status":"COMPLETED","totalBytesToTransfer":"300",)"
            R"("totalBytesTransferred":"300","transferId":"5f0c2a9e","transferRate":"1250000",)"
            R"("version":"1.1"})" "\n");
  // clang-format on
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type but keeps the setuid, setgid and sticky bits, so the mode must be
  // exactly read and write for the owner.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

TEST(ManifestFile, ALaterManifestReplacesTheFileAndALinkIsNeverFollowed) {
  TempDir dir;
  const fs::path outside = dir.write("outside.txt", "keep");
  fs::create_directories(dir / "temp");
  // The link sits exactly where the manifest for "t1" goes. The first write has to replace the
  // link itself, and the second then replaces an ordinary file.
  fs::create_symlink(outside, dir / "temp/t1.json");

  ManifestFile::write((dir / "temp").string(), "t1", "first\n");
  const std::string path = ManifestFile::write((dir / "temp").string(), "t1", "second\n");

  EXPECT_EQ(TempDir::read(path), "second\n");
  EXPECT_FALSE(fs::is_symlink(path));
  EXPECT_EQ(TempDir::read(outside), "keep");
}

TEST(ManifestFile, AnUnwritableFolderIsLoggedAndThePathStillReturned) {
  RUN_AS_UNPRIVILEGED_USER();
  TempDir dir;
  fs::create_directories(dir / "temp");
  // Read and search without write: a file cannot be created, yet the existence check below can
  // still look into the folder.
  fs::permissions(dir / "temp", fs::perms::owner_read | fs::perms::owner_exec);
  LogCapture capture;

  const std::string path = ManifestFile::write((dir / "temp").string(), "t2", "x\n");

  // The path is returned even though nothing was written, so a caller cannot tell a failure from
  // the return value; only the log shows it.
  EXPECT_EQ(path, (dir / "temp/t2.json").string());
  EXPECT_FALSE(fs::exists(path));
  EXPECT_EQ(capture.count(logger::ERROR, "Cannot write to file: " + path), 1u);
}

}  // namespace
