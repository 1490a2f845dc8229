// The update check and the verified download against the stand-in's update
// server: what each answer of the server leads to, that nothing unverified
// is offered or left behind, and that the offered file is the verified one.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/module/ioc_container.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/user/lifecycle/update_fixture.h"
#include "user/ui/gui_texts.h"

using namespace brevanto::test;

namespace {

const std::string kConnectText = gui_texts::kCouldNotConnect;
const std::string kVerifyText =
    std::string(gui_texts::kCouldNotDownload) + " The update could not be verified.";

// The downloader's two callbacks, recorded.
class Outcomes {
 public:
  // Both callbacks hold the address of this object, so it has to stay where it is; the mutex
  // member already rules out copying and moving it.
  explicit Outcomes(UpdateFileDownloader& downloader) {
    downloader.setUpdateReadyCallback([this] {
      std::lock_guard<std::mutex> lock(mutex_);
      ++ready_;
    });
    downloader.setErrorCallback([this](const std::string& text) {
      std::lock_guard<std::mutex> lock(mutex_);
      errors_.push_back(text);
    });
  }
  // The callbacks can come from another thread while the test reads, so the reader takes the lock
  // as well and gets a copy.
  int ready() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return ready_;
  }
  std::vector<std::string> errors() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return errors_;
  }
  // True once either callback has come, false if the wait runs out first. The two reads take the
  // lock one after the other, which is enough because both values only grow.
  bool awaitAny() const {
    return wait_until([&] { return ready() > 0 || !errors().empty(); });
  }

 private:
  mutable std::mutex mutex_;
  int ready_ = 0;
  std::vector<std::string> errors_;
};

// Member order matters: the downloader's options are built from server_ and reporter_, and
// outcomes_ registers with downloader_, so each is declared after what it uses.
class UpdateDownload : public ::testing::Test {
 protected:
  std::shared_ptr<RecordingReporter> reporter_ = std::make_shared<RecordingReporter>();
  UpdateServer server_;
  UpdateFileDownloader downloader_{server_.downloaderOptions(reporter_)};
  Outcomes outcomes_{downloader_};
};

}  // namespace

TEST_F(UpdateDownload, TheLatestVersionIsNotDownloaded) {
  // The document offers 1.0 to a downloader that runs as 1.0.0, so the shorter form must not count
  // as newer. The digest has a valid length, which leaves the version as the reason for the
  // answer.
  server_.setDocument(
      UpdateServer::document("1.0", "Brevanto_App_1.0.tar.gz", std::string(64, 'a')));
  // Empty beforehand, so that the value found afterwards must have been written by this check.
  EXPECT_EQ(ioc::Container::get<IJsonConfig>()->getUpdateChecked(), "");
  EXPECT_EQ(downloader_.checkForUpdate(10), "latest");
  EXPECT_NE(ioc::Container::get<IJsonConfig>()->getUpdateChecked(), "")
      << "a successful check is recorded";
  EXPECT_TRUE(server_.standin().requests("updates.file").empty());
  EXPECT_EQ(downloader_.getReleaseNotes(), "https://notes.example/1.0");
}

TEST_F(UpdateDownload, ANewerVersionIsDownloadedVerifiedAndOffered) {
  // The 300003 bytes end in a different text, so a file that lost its tail does not compare equal.
  const Published update = server_.publish("2.1.0", std::string(300000, 'u') + "end");
  // The return value tells what the info document led to; the download itself goes on in the
  // background and reports through outcomes_.
  EXPECT_EQ(downloader_.checkForUpdate(9), "updateavailable");
  ASSERT_TRUE(outcomes_.awaitAny());
  EXPECT_EQ(outcomes_.ready(), 1);
  EXPECT_TRUE(outcomes_.errors().empty());
  const auto file = server_.updatesFolder() / update.fileName;
  EXPECT_EQ(TempDir::read(file), update.content);
  // updatesContent() sorts, so the archive stands before its signature. Both are kept, as a later
  // check verifies the file on disk again.
  EXPECT_EQ(server_.updatesContent(),
            (std::vector<std::string>{update.fileName, update.fileName + ".sig"}))
      << "no temporary file stays";
  struct stat status {};
  ASSERT_EQ(stat(file.c_str(), &status), 0);
  // The mask drops the file type bits; what remains is read and write for the owner and nothing
  // for others.
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  // The ready callback does not by itself say that the download has ended, so the test waits for
  // that before it reads the events and checks again.
  ASSERT_TRUE(wait_until([&] { return !downloader_.downloading(); }));
  EXPECT_EQ(reporter_->events(), (std::vector<std::string>{"update/9/2.1.0"}));

  // Checked again: the verified file on disk is offered without a download.
  const auto downloads = server_.standin().requests("updates.file").size();
  EXPECT_EQ(downloader_.checkForUpdate(10), "updateavailable");
  EXPECT_EQ(outcomes_.ready(), 2) << "offered before the check returns";
  EXPECT_EQ(server_.standin().requests("updates.file").size(), downloads);

  // A file changed on disk is not the verified one: it is fetched again.
  std::filesystem::remove(file);
  // The temporary stream is destroyed at the end of this statement, so the text is on disk before
  // the next check reads it.
  std::ofstream(file) << "tampered";
  EXPECT_EQ(downloader_.checkForUpdate(10), "updateavailable");
  // awaitAny() would return at once here, as two offers are already counted; the third one comes
  // from the new download.
  ASSERT_TRUE(wait_until([&] { return outcomes_.ready() == 3; }));
  EXPECT_EQ(TempDir::read(file), update.content);
}

TEST_F(UpdateDownload, AnUpperCaseDigestIsTheSameDigest) {
  const std::string content = "archive";
  std::string upper = UpdateSigner::sha256Hex(content);
  // The cast to unsigned char is needed because toupper is undefined for negative char values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const std::string name = "Brevanto_App_2.0.0.tar.gz";
  // Published by hand, since publish() would write the digest into the document in the case that
  // sha256Hex gives.
  server_.setDocument(UpdateServer::document("2.0.0", name, upper));
  server_.putFile(name, content);
  // The signature is made over the digest as sha256Hex gives it, so the document's upper-case form
  // has to be normalized before it is verified.
  server_.putSignature(name, server_.key().sign(name, UpdateSigner::sha256Hex(content)));
  EXPECT_EQ(downloader_.checkForUpdate(9), "updateavailable");
  ASSERT_TRUE(outcomes_.awaitAny());
  EXPECT_EQ(outcomes_.ready(), 1) << (outcomes_.errors().empty() ? "" : outcomes_.errors()[0]);
}

TEST_F(UpdateDownload, AFailedInfoRequestIsAFailedCheckThatSaysWhy) {
  const std::string server = ioc::Container::get<IJsonConfig>()->getUpdateUrl();
  const struct {
    StandinAnswer answer;
    // Text that the failure must contain. The 500 row leaves the number out, because one answer is
    // scripted and the message tells of the last attempt.
    std::string why;
  } rows[] = {
      // Tried again, as a server error may pass; the last answer counts.
      {standin_status(500), "it answered with status "},
      {standin_status(404), "it answered with status 404"},
      // No answer: the client's own words, whatever they are.
      {standin_close(), ""},
  };
  for (const auto& row : rows) {
    server_.standin().script("updates.info", {row.answer});
    EXPECT_EQ(downloader_.checkForUpdate(10), "fail");
    const std::string failure = downloader_.lastFailure();
    // rfind with position 0 matches at the start alone, so this checks a prefix.
    EXPECT_EQ(failure.rfind("The update server " + server + ": ", 0), 0u) << failure;
    // Something must follow the prefix; for the closed connection, whose expected text is empty,
    // this is the check that a reason is given.
    EXPECT_GT(failure.size(), ("The update server " + server + ": ").size()) << failure;
    if (!row.why.empty()) EXPECT_NE(failure.find(row.why), std::string::npos) << failure;
  }
  EXPECT_EQ(ioc::Container::get<IJsonConfig>()->getUpdateChecked(), "")
      << "a failed check is not recorded";
  EXPECT_TRUE(server_.standin().requests("updates.file").empty());
}

TEST_F(UpdateDownload, NothingUnverifiedIsOfferedOrLeftBehind) {
  // A valid key pair, but not the one whose public half the downloader's options carry.
  const UpdateSigner otherKey;
  const struct {
    const char* why;
    std::function<void(UpdateServer&, const Published&)> spoil;
    // The one error expected. Files that do not arrive whole give kConnectText; files that arrive
    // but do not match give kVerifyText.
    std::string text;
  } rows[] = {
      {"file 404",
       [](UpdateServer& s, const Published&) {
         // The signature is requested before the archive. The first answer lets it through, and
         // the last argument answers the requests after it, repeated attempts included.
         s.standin().script("updates.file", {StandinAnswer()}, standin_status(404));
       },
       kConnectText},
      {"file 500",
       [](UpdateServer& s, const Published&) {
         s.standin().script("updates.file", {StandinAnswer()}, standin_status(500));
       },
       kConnectText},
      {"signature missing",
       [](UpdateServer& s, const Published&) {
         // Here the first request, the one for the signature, is already refused.
         s.standin().script("updates.file", {standin_status(404)});
       },
       kConnectText},
      {"connection closed",
       [](UpdateServer& s, const Published&) {
         s.standin().script("updates.file", {standin_status(200, std::string(64, 's'))},
                            standin_close());
       },
       kConnectText},
      {"body cut short",
       [](UpdateServer& s, const Published& u) { s.putFile(u.fileName, u.content, 1000); },
       kConnectText},
      {"wrong signature",
       [&](UpdateServer& s, const Published& u) {
         // Name and digest are right, so the key is the sole difference.
         s.putSignature(u.fileName, otherKey.sign(u.fileName, u.digestHex));
       },
       kVerifyText},
      {"signature of another name",
       [](UpdateServer& s, const Published& u) {
         // The right key and digest under another file name: the signature binds the name too, so
         // an older archive's signature cannot be reused.
         s.putSignature(u.fileName, s.key().sign("Brevanto_App_1.9.tar.gz", u.digestHex));
       },
       kVerifyText},
      {"short signature",
       [](UpdateServer& s, const Published& u) { s.putSignature(u.fileName, "short"); },
       kVerifyText},
      {"wrong digest",
       [](UpdateServer& s, const Published& u) {
         // The archive and its signature still agree with each other; the document alone now names
         // the digest of another content.
         s.setDocument(
             UpdateServer::document(u.version, u.fileName, UpdateSigner::sha256Hex("other")));
       },
       kVerifyText},
      {"content changed",
       [](UpdateServer& s, const Published& u) { s.putFile(u.fileName, u.content + "x"); },
       kVerifyText},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    // Each row starts from a complete, valid publication, and spoil then replaces one part of it.
    // Spoiling before publish() would be overwritten.
    server_.standin().reset();
    const Published update = server_.publish("2.0.0", std::string(200000, 'p'));
    row.spoil(server_, update);
    // A new downloader and recorder for each row, so the counts start at zero and one row's error
    // cannot satisfy the next row's wait.
    UpdateFileDownloader downloader(server_.downloaderOptions(reporter_));
    Outcomes outcomes(downloader);
    // The check succeeds even in the spoiled rows, because the info document is usable in each;
    // the failure shows later, in the callback.
    EXPECT_EQ(downloader.checkForUpdate(9), "updateavailable");
    ASSERT_TRUE(outcomes.awaitAny());
    // The folder is read after the download has ended, so that its clean-up cannot race with the
    // listing.
    ASSERT_TRUE(wait_until([&] { return !downloader.downloading(); }));
    EXPECT_EQ(outcomes.ready(), 0);
    EXPECT_EQ(outcomes.errors(), (std::vector<std::string>{row.text}));
    EXPECT_EQ(server_.updatesContent(), std::vector<std::string>{}) << "nothing left behind";
  }
}

TEST_F(UpdateDownload, UnusableInfoFetchesNothing) {
  // A well-formed digest, so that the other rows fail for the reason they name; substr(1) then
  // makes the 63-character one.
  const std::string digest = UpdateSigner::sha256Hex("x");
  const struct {
    const char* why;
    std::string document;
  } rows[] = {
      {"a name with ../", UpdateServer::document("2.0", "../Brevanto_App_2.0.tar.gz", digest)},
      {"a name of another version",
       UpdateServer::document("2.0", "Brevanto_App_1.9.tar.gz", digest)},
      {"a name of another pattern", UpdateServer::document("2.0", "setup.sh", digest)},
      {"a location with ..",
       "<version>2.0</version><file>Brevanto_App_2.0.tar.gz</file><location>a/../../b</location>"
       "<sha256>" +
           digest + "</sha256>"},
      {"a digest of 63 characters",
       UpdateServer::document("2.0", "Brevanto_App_2.0.tar.gz", digest.substr(1))},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    server_.setDocument(row.document);
    EXPECT_EQ(downloader_.checkForUpdate(10), "fail");
  }
  EXPECT_TRUE(server_.standin().requests("updates.file").empty());
  EXPECT_EQ(server_.standin().requests("unmatched").size(), 0u);
  EXPECT_EQ(outcomes_.ready(), 0);
  EXPECT_TRUE(outcomes_.errors().empty());
  // This is where "../Brevanto_App_2.0.tar.gz" would land if it were joined to the Updates folder
  // unchecked.
  EXPECT_FALSE(
      std::filesystem::exists(server_.updatesFolder().parent_path() / "Brevanto_App_2.0.tar.gz"));
}

TEST_F(UpdateDownload, ADownloadWithoutAnAnswerEndsOnItsTimeOut) {
  server_.publish("2.0.0", "content");
  // The signature is let through and the archive's answer is held back for 30 seconds, far beyond
  // the 3 seconds that downloaderOptions() sets.
  server_.standin().script("updates.file", {StandinAnswer(), standin_delay(30)});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(downloader_.checkForUpdate(9), "updateavailable");
  ASSERT_TRUE(outcomes_.awaitAny());
  // The bound lies between the 3 second limit and the 30 second answer, so passing shows that the
  // time-out ended the download.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_EQ(outcomes_.errors(), (std::vector<std::string>{kConnectText}));
  EXPECT_EQ(server_.updatesContent(), std::vector<std::string>{});
}

TEST_F(UpdateDownload, ACancelledDownloadEndsAtOnceWithoutACallback) {
  server_.publish("2.0.0", "content");
  server_.standin().script("updates.file", {StandinAnswer(), standin_delay(30)});
  EXPECT_EQ(downloader_.checkForUpdate(9), "updateavailable");
  // The second request is the archive's, so the cancel meets a transfer that is waiting for its
  // answer and not one yet to start.
  server_.standin().wait_for_requests(2, "updates.file");
  const auto start = std::chrono::steady_clock::now();
  downloader_.cancelDownload();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10)) << "well before the 30 s answer";
  // Read without waiting: once cancelDownload() returns, the download has ended, and its files are
  // gone as well.
  EXPECT_FALSE(downloader_.downloading());
  EXPECT_EQ(outcomes_.ready(), 0);
  EXPECT_TRUE(outcomes_.errors().empty());
  EXPECT_EQ(server_.updatesContent(), std::vector<std::string>{});
}
