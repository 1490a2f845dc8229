// The manifest document as the user program reads, completes and writes it
// back: golden texts in and out, and what a broken or incomplete file gives.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/temp_dir.h"
#include "user/portal/manifest_object.h"

using namespace brevanto::test;

namespace {

// A manifest as BrevantoClient writes it: the statistics and their files,
// one line of compact JSON.
const std::string kWritten =
    "{\"bytesTransferred\":\"70001\",\"destinationFolder\":\"/up\",\"files\":[{\"name\":\"tree/a.bin\",\"size\":"
    "\"70000\",\"status\":\"COMPLETED\"},{\"name\":\"tree/c.bin\",\"size\":\"0\",\"status\":\"COMPLETED\"}],"
    "\"protocol\":\"TCP\",\"status\":\"COMPLETED\",\"transferId\":\"0c6f0d4e-2b7a-4c39-9f55-6a1d2f3e4b5c\"}\n";

// The permission bits of a file, without the file type that st_mode also holds. The struct starts
// zeroed, so a failed stat is reported by the EXPECT and gives 0 rather than a random mode. stat
// follows links, so for a link this would be the target's mode.
mode_t modeOf(const std::filesystem::path& path) {
  struct stat status {};
  EXPECT_EQ(::stat(path.c_str(), &status), 0) << path;
  return status.st_mode & 07777;
}

// Gives each test an empty directory of its own and a capture of the log, so files and log lines
// of one test cannot count in another.
class ManifestObjectTest : public ::testing::Test {
 protected:
  std::filesystem::path write(const std::string& text) { return dir_.write("m.json", text); }

  TempDir dir_;
  LogCapture capture_;
};

}  // namespace

// Follows one manifest through load, change, save and a second load. Members the class has no
// setter call for here, such as "files", must survive the round trip unchanged.
TEST_F(ManifestObjectTest, CompletedMembersAreWrittenBackAndTheRestStaysAsItWas) {
  const auto path = write(kWritten);
  ::chmod(path.c_str(), 0644);
  ManifestObject manifest(path.string());
  ASSERT_TRUE(manifest.load());
  EXPECT_TRUE(manifest.isCompleted());
  EXPECT_FALSE(manifest.hasManifestEndpoint());
  // The byte-for-byte comparison works because kWritten is already in the output's form: compact,
  // keys sorted, one line break at the end.
  EXPECT_EQ(manifest.toString(), kWritten) << "unchanged, it writes what it read";

  // The setters change only the document in memory. Two of them replace members that exist, the
  // other two add new ones, which the sorted output puts between "files" and "protocol".
  manifest.setTransferId("7");
  manifest.setDestinationFolder("/home/u/Downloads");
  manifest.setManifestEndpoint("https://demo.dovrane.example/REST/v4.0/portal/demo/manifest");
  manifest.setManifestToken("t-1");
  ASSERT_TRUE(manifest.save());
  EXPECT_EQ(
      TempDir::read(path),
      "{\"bytesTransferred\":\"70001\",\"destinationFolder\":\"/home/u/Downloads\",\"files\":[{\"name\":"
      "\"tree/a.bin\",\"size\":\"70000\",\"status\":\"COMPLETED\"},{\"name\":\"tree/c.bin\",\"size\":\"0\","
      "\"status\":\"COMPLETED\"}],\"manifestEndpoint\":\"https://demo.dovrane.example/REST/v4.0/portal/demo/"
      "manifest\",\"manifestToken\":\"t-1\",\"protocol\":\"TCP\",\"status\":\"COMPLETED\",\"transferId\":"
      "\"7\"}\n");
  // The file was set to 0644 before loading, so 0600 can only come from save(), which must not
  // carry the old mode over.
  EXPECT_EQ(modeOf(path), 0600u) << "it carries the endpoint's token";
  // Counts the directory's entries: just the manifest itself may remain after the save.
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir_.path()), {}), 1)
      << "no temporary file left";

  // A second object reads the file afresh, so these values come from the disk and not from the
  // first object's memory.
  ManifestObject again(path.string());
  ASSERT_TRUE(again.load());
  EXPECT_EQ(again.getManifestEndpoint(),
            "https://demo.dovrane.example/REST/v4.0/portal/demo/manifest");
  EXPECT_EQ(again.getManifestToken(), "t-1");
  EXPECT_TRUE(again.hasManifestEndpoint());
}

// Separates three questions that have separate answers: does the text load, does it name an
// endpoint, is it completed. A member of the wrong type counts as missing and does not fail the
// load: with an endpoint of 5, load() is true, the endpoint is "" and the token "t" is still read.
TEST_F(ManifestObjectTest, WhatEachFileGives) {
  struct Case {
    const char* what;
    const char* text;  // nullptr: no file at all
    bool loads;
    bool hasEndpoint;
    const char* endpoint;
    const char* token;
    // True only for the exact string "COMPLETED"; "SUCCESS" and the number 12 are not enough.
    bool completed;
  };
  const Case cases[] = {
      {"no file", nullptr, false, false, "", "", false},
      {"an empty file", "", false, false, "", "", false},
      {"an empty object loads, without an endpoint", "{}", true, false, "", "", false},
      {"a half-written file", "{\"status\":\"COMPLETED\",\"files\":[{\"name\":\"a", false, false,
       "", "", false},
      {"an array is no manifest", "[1,2]", false, false, "", "", false},
      {"a number is no manifest", "42", false, false, "", "", false},
      {"text", "manifest", false, false, "", "", false},
      {"an endpoint given as a number", "{\"manifestEndpoint\":5,\"manifestToken\":\"t\"}", true,
       false, "", "t", false},
      {"an empty endpoint", "{\"manifestEndpoint\":\"\"}", true, false, "", "", false},
      {"the token missing", "{\"manifestEndpoint\":\"https://e/m\"}", true, true, "https://e/m", "",
       false},
      {"the token as an object", "{\"manifestEndpoint\":\"https://e/m\",\"manifestToken\":{}}",
       true, true, "https://e/m", "", false},
      {"status missing", "{\"manifestEndpoint\":\"https://e/m\"}", true, true, "https://e/m", "",
       false},
      {"status SUCCESS is not completed", "{\"status\":\"SUCCESS\"}", true, false, "", "", false},
      {"status as a number", "{\"status\":12}", true, false, "", "", false},
      {"status COMPLETED", "{\"status\":\"COMPLETED\"}", true, false, "", "", true},
      {"comments are allowed", "// written by hand\n{\"status\":\"COMPLETED\"}", true, false, "",
       "", true},
  };
  for (const Case& c : cases) {
    const auto path = dir_.path() / "case.json";
    // All cases share one path, so the previous file has to go first, or the nullptr case would
    // read it. Removing a file that is not there is no error.
    std::filesystem::remove(path);
    // Tests the pointer, not the text: "" still creates a file of zero bytes, which is a case of
    // its own.
    if (c.text) dir_.write("case.json", c.text);
    ManifestObject manifest(path.string());
    EXPECT_EQ(manifest.load(), c.loads) << c.what;
    // The getters are asked after a failed load too, and then have to give false and empty
    // strings.
    EXPECT_EQ(manifest.hasManifestEndpoint(), c.hasEndpoint) << c.what;
    EXPECT_EQ(manifest.getManifestEndpoint(), c.endpoint) << c.what;
    EXPECT_EQ(manifest.getManifestToken(), c.token) << c.what;
    EXPECT_EQ(manifest.isCompleted(), c.completed) << c.what;
    if (c.text) {
      EXPECT_EQ(TempDir::read(path), c.text) << c.what << ": reading changes nothing";
    }
  }
}

// Calls parse() directly, without a file on disk; here the path only serves to name the manifest
// in the log line.
TEST_F(ManifestObjectTest, TextThatIsNoObjectIsLoggedWithItsSecretsMasked) {
  ManifestObject manifest((dir_.path() / "m.json").string());
  EXPECT_FALSE(manifest.parse("[1,2]"));
  EXPECT_EQ(capture_.count(logger::ERROR, "manifest: \"" + (dir_.path() / "m.json").string() +
                                              "\", invalid json: [1,2]"),
            1u);
  // A token inside text that breaks off halfway must be masked as well, though such text cannot be
  // parsed to find its members.
  EXPECT_FALSE(manifest.parse("{\"manifestToken\":\"s3cret-token\",\"files\":["));
  EXPECT_FALSE(capture_.contains("s3cret-token"));
  EXPECT_TRUE(manifest.getManifest().isNull()) << "a failed parse keeps the document";

  ASSERT_TRUE(manifest.parse("{\"status\":\"COMPLETED\"}"));
  // The first failure left a null document because nothing had been parsed before; this one comes
  // after a good parse and must leave that result in place.
  EXPECT_FALSE(manifest.parse("{broken"));
  EXPECT_TRUE(manifest.isCompleted()) << "a failed parse keeps the document";
}

// Loading follows the link but saving does not: the link's name ends up as a regular file, and the
// target keeps its old content.
TEST_F(ManifestObjectTest, AFileBehindALinkIsReplacedNotWrittenThrough) {
  const auto outside = dir_.write("outside/target.json", "{\"keep\":\"me\"}");
  const auto link = dir_.path() / "m.json";
  std::filesystem::create_symlink(outside, link);
  ManifestObject manifest(link.string());
  ASSERT_TRUE(manifest.load());
  manifest.setTransferId("7");
  ASSERT_TRUE(manifest.save());
  EXPECT_EQ(TempDir::read(outside), "{\"keep\":\"me\"}");
  EXPECT_FALSE(std::filesystem::is_symlink(link));
  // "keep" came from the target through the link, "transferId" from the setter, so this is the
  // complete document and not just the change.
  EXPECT_EQ(TempDir::read(link), "{\"keep\":\"me\",\"transferId\":\"7\"}\n");
}
