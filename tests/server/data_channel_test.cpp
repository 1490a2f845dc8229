// The agent's data channel of brevanto-transfer-server, driven by a scripted
// engine through the engine's own element and manifest codecs: uploads stored
// byte for byte, downloads served, resumes, hostile names, and data channels
// that name no port of theirs.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "engine/wire/data_element.h"
#include "engine/wire/manifest_element.h"
#include "server/transfer_profile.h"
#include "server/user_storage.h"
#include "tests/server/agent_peer.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/scoped_umask.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_server_fixture.h"
#include "tests/support/wait.h"

namespace brevanto::test {
namespace {

namespace fs = std::filesystem;

// Missing parent folders are made first, so a test can write below a user folder that does not
// exist yet. The stream is a temporary: it closes at the end of the statement, so the content has
// left the test's buffers before the server looks. A file already there is truncated and written
// in place, not replaced by a new one.
void write_file(const fs::path& file, const std::string& content) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << content;
}

// Two accounts, so that a test can have one user try for what belongs to the other. A test that
// names no modes gets a server that offers only "high".
TransferServerOptions two_users(std::vector<std::string> modes = {"high"}) {
  TransferServerOptions options;
  options.users = {{"alice", "alice-password"}, {"bob", "bob-password"}};
  options.encryption_modes = std::move(modes);
  return options;
}

// What is left in a folder tree besides the expected files: side files, strays.
std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> names;
  // The iterator does not follow folder links, so a link is listed but nothing behind it. Folders
  // are listed along with files, and a root that does not exist throws.
  for (const auto& entry : fs::recursive_directory_iterator(root))
    names.push_back(fs::relative(entry.path(), root).string());
  // Directory order is unspecified; sorted, the result can be compared with a literal list.
  std::sort(names.begin(), names.end());
  return names;
}

TEST(DataChannel, UploadedTreeIsStoredByteForByteInEveryMode) {
  // The expected permissions are worked out from the test's own umask, so the test holds under
  // whatever umask it is run with: 022 expects 0644, 027 expects 0640.
  const mode_t mask = current_umask();
  for (const char* mode : {"high", "none", "off"}) {
    SCOPED_TRACE(mode);
    // A new server for each mode: with the tree of the round before still stored, the folders
    // would be answered as skipped and the count of sent files would say nothing.
    TransferServerFixture server(two_users({"high", "none", "off"}));
    // The sizes sit on the edges of a 64000-byte element: nothing, exactly one, and one byte into
    // a second. The last is 5242880 + 192000 + 17 = 5434897 bytes, which ends in the middle of an
    // element. One name holds UTF-8 bytes, which have to come back unchanged.
    const std::map<std::string, std::string> files = {
        {"tree/empty", ""},
        {"tree/one element", pattern(64000, 'a')},
        {"tree/sub/two elements", pattern(64001, 'b')},
        {"tree/sub/\xc3\xa9t\xc3\xa9.txt", "summer\n"},
        {"tree/sub/past the write buffers", pattern(5 * 1048576 + 3 * 64000 + 17, 'd')},
    };
    auto [agent, data] = start(server, true, upload_profile("in/box"), mode);
    ASSERT_TRUE(data);

    Manifest manifest;
    // A size of -1 describes a folder. The two folders take sequences 0 and 1, and "tree/." stands
    // for the folder "tree" itself. The files follow from 2 in the order of the map, and
    // by_sequence keeps which number went to which name.
    manifest.describe("tree/.", 0, -1);
    manifest.describe("tree/sub", 1, -1);
    uint32_t sequence = 2;
    std::map<uint32_t, std::string> by_sequence;
    for (const auto& [name, content] : files) {
      manifest.describe(name, sequence, static_cast<int64_t>(content.size()));
      by_sequence[sequence++] = name;
    }
    send_manifest(*data, manifest);
    auto responses = take_responses(*data);
    // Seven answers: five files and two folders, one for each descriptor.
    ASSERT_EQ(responses.size(), files.size() + 2);
    for (const auto& [seq, r] : responses) {
      EXPECT_EQ(r.code, MANIFEST_SENDFILE) << seq;
      // Nothing of these files is on the server yet, so there is no point to resume from.
      EXPECT_EQ(r.checkpoint_offset, 0);
    }
    // A folder goes through the same steps as a file: it is activated, ended with a count of 0 and
    // reported complete with 0 bytes. The folders go before the files, in the order of their
    // sequences.
    for (uint32_t dir : {0u, 1u}) {
      send_text(*data, ELEMENT_ACTIVATE_STREAM, 1, std::to_string(dir) + " fast");
      send_text(*data, ELEMENT_DATA_TERMINATOR, 1, "0");
      expect_complete(*data, dir, 0);
    }
    for (const auto& [seq, name] : by_sequence) {
      send_file(*data, seq, files.at(name));
      expect_complete(*data, seq, files.at(name).size());
    }
    agent.control->send("command: postpackage normal\n");
    EXPECT_EQ(next_line(*agent.control), "command: complete 0\n");

    fs::path box = server.storage_root() / "alice" / "in" / "box";
    for (const auto& [name, content] : files) {
      // Comparing inside EXPECT_TRUE keeps megabytes of content out of the message when it fails;
      // the name is enough to find the file.
      EXPECT_TRUE(TempDir::read(box / name) == content) << name;
      // The source's 0644, as the umask allows.
      EXPECT_EQ(fs::status(box / name).permissions() & fs::perms::all,
                static_cast<fs::perms>(0644 & ~mask));
    }
    // The whole tree is compared, so a work file or checkpoint left behind fails the test too. The
    // accented name comes last because strings compare as unsigned bytes and 0xc3 is greater than
    // any ASCII letter.
    EXPECT_EQ(tree(box),
              (std::vector<std::string>{"tree", "tree/empty", "tree/one element", "tree/sub",
                                        "tree/sub/past the write buffers", "tree/sub/two elements",
                                        "tree/sub/\xc3\xa9t\xc3\xa9.txt"}));
  }
}

// A file is private while it is written; stored under its name it takes the
// source's mode as the umask allows (the usual 0666 when the source carries
// none), a folder the same with its owner keeping what it needs to write.
TEST(DataChannel, StoredFilesTakeTheSourcesModeAsTheUmaskAllows) {
  // This has to stand before the server, which is then started under the mask the expected modes
  // are computed with.
  ScopedUmask scope(027);
  TransferServerFixture server(two_users());
  auto [agent, data] = start(server, true, upload_profile("modes"));
  ASSERT_TRUE(data);
  struct Case {
    const char* name;
    int64_t size;  // < 0: a folder
    unsigned source;
    unsigned stored;  // under umask 027
  };
  // Umask 027 takes write from the group and everything from others: 0755 becomes 0750 and 0666
  // becomes 0640. "locked" would stay 0500, but its owner gets write back, so 0700. "bare" has no
  // permission bits among its 07000 and counts as carrying none: 0666 less 027 is 0640. "set-id"
  // loses its 06000 and ends as 0750. The position in this table is also the sequence in the
  // manifest, and "shared" stands before the files in it.
  const Case cases[] = {
      {"tool", 300, 0755, 0750},          {"shared", -1, 0775, 0750},
      {"shared/notes", 200, 0640, 0640},  {"locked", -1, 0500, 0700},
      {"shared/open", 100, 0666, 0640},   {"bare", 50, 07000, 0640},
      {"read-only", 10, 0444, 0440},      {"set-id", 10, 06755, 0750},
      {"shared/big", 200000, 0600, 0600},
  };
  Manifest manifest;
  uint32_t sequence = 0;
  for (const Case& c : cases)
    manifest.describe(c.name, sequence++, c.size, 1700000000, true, c.source);
  send_manifest(*data, manifest);
  ASSERT_EQ(take_responses(*data).size(), std::size(cases));
  fs::path box = server.storage_root() / "alice" / "modes";
  for (uint32_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    // A folder's size of -1 is raised to 0 first; cast to size_t as it is, it would ask for an
    // enormous pattern.
    const std::string content = pattern(static_cast<size_t>(std::max<int64_t>(c.size, 0)), 'm');
    // Only "shared/big" is longer than one element. After the first 64000 bytes the test stops to
    // look at the work file, then sends the remaining 136000 as 64000, 64000 and 8000.
    if (c.size > 64000) {
      // Half of it: its work file is private meanwhile.
      send_text(*data, ELEMENT_ACTIVATE_STREAM, 1, std::to_string(i) + " fast");
      send_element(*data, ELEMENT_DATA, 1, content.substr(0, 64000));
      const fs::path work = box / "shared" / "#work_file#big";
      // The server writes in its own time, so the test polls. While the file does not exist,
      // file_size with an error code returns the largest value instead of throwing, which is
      // simply not 64000 yet.
      ASSERT_TRUE(wait_until([&] {
        std::error_code error;
        return fs::file_size(work, error) == 64000;
      }));
      // Exactly 0600, although the mask 027 alone would also let the group read.
      EXPECT_EQ(fs::status(work).permissions() & fs::perms::all,
                fs::perms::owner_read | fs::perms::owner_write);
      for (size_t at = 64000; at < content.size(); at += 64000)
        send_element(*data, ELEMENT_DATA, 1, content.substr(at, 64000));
      send_text(*data, ELEMENT_DATA_TERMINATOR, 1, std::to_string(content.size()));
    } else if (c.size < 0) {
      send_text(*data, ELEMENT_ACTIVATE_STREAM, 1, std::to_string(i) + " fast");
      send_text(*data, ELEMENT_DATA_TERMINATOR, 1, "0");
    } else {
      send_file(*data, i, content);
    }
    expect_complete(*data, i, content.size());
  }
  // Modes are looked at only after the last file, so a folder's mode has to survive the files
  // stored in it later. The mask here is 07777, not 0777, so that set-id bits left on a stored
  // file would show.
  for (const Case& c : cases)
    EXPECT_EQ(fs::status(box / c.name).permissions() & fs::perms::mask,
              static_cast<fs::perms>(c.stored))
        << c.name;
}

TEST(DataChannel, UploadSkipsStoredFilesOfTheSameSizeAndTime) {
  TransferServerFixture server(two_users());
  fs::path box = server.storage_root() / "alice" / "box";
  fs::create_directories(box / "dir");
  write_file(box / "same", "12345");
  // The time is set after the content is written, because writing would move it again. Both size
  // and time of "same" now agree with its descriptor.
  timespec times[2] = {{1700000000, 0}, {1700000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (box / "same").c_str(), times, 0), 0);
  // Same size as described, but this file keeps the moment it was written as its time, so the time
  // alone decides.
  write_file(box / "changed", "12345");

  auto [agent, data] = start(server, true, upload_profile("/box/"));
  ASSERT_TRUE(data);
  Manifest manifest;
  manifest.describe("dir", 0, -1);
  manifest.describe("same", 1, 5, 1700000000);
  manifest.describe("changed", 2, 5, 1700000000);
  send_manifest(*data, manifest);
  auto responses = take_responses(*data);
  EXPECT_EQ(responses[0].code, MANIFEST_SKIPFILE) << "an existing folder";
  EXPECT_EQ(responses[1].code, MANIFEST_SKIPFILE) << "size and time match";
  EXPECT_EQ(responses[2].code, MANIFEST_SENDFILE) << "the time differs";
}

TEST(DataChannel, HostileUploadNamesAreRefusedAndNothingIsWrittenOutside) {
  TransferServerFixture server(two_users());
  fs::path alice = server.storage_root() / "alice";
  fs::create_directories(alice);
  TempDir outside;
  // The name "link/escape" has nothing suspicious in its text. Only the link on the disk shows
  // that it leads out of the user's folder, so a check of the name alone would let it through.
  fs::create_directory_symlink(outside.path(), alice / "link");
  struct Case {
    const char* name;
    const char* shows;
  } const cases[] = {
      {"../escape", "a parent step"},
      {"a/../../escape", "a parent step inside"},
      {"link/escape", "a folder link leading out"},
      {"ok/\x01name", "a control character"},
      {"#work_file#x", "the work-file marker"},
      {"sub/#chkpt_file#x", "the checkpoint marker"},
      {"", "an empty name"},
  };
  auto [agent, data] = start(server, true, upload_profile(""));
  ASSERT_TRUE(data);
  Manifest manifest;
  uint32_t sequence = 0;
  for (const Case& c : cases) manifest.describe(c.name, sequence++, 3);
  // An ordinary name at the end of the same manifest: the refusals before it must not cost it its
  // place. Its sequence is the number of refused cases, as the loop has counted past them.
  manifest.describe("fine", sequence, 3);
  send_manifest(*data, manifest);
  auto responses = take_responses(*data);
  for (uint32_t i = 0; i < sequence; i++)
    EXPECT_EQ(responses[i].code, MANIFEST_SKIPFILE_ERROR) << cases[i].shows;
  EXPECT_EQ(responses[sequence].code, MANIFEST_SENDFILE);
  // A refused name can still not be activated.
  send_file(*data, 0, "abc");
  EXPECT_EQ(read_element(*data).type, -1) << "the data channel ends";
  EXPECT_TRUE(fs::is_empty(outside.path()));
  EXPECT_FALSE(fs::exists(server.storage_root() / "escape"));
  EXPECT_FALSE(fs::exists(server.dir() / "escape"));

  // The control channel outlives the data channel, so the result of the transfer can still be
  // asked for here.
  agent.control->send("command: postpackage normal\n");
  EXPECT_EQ(next_line(*agent.control), "command: complete 26\n")
      << "refused files fail the transfer";
}

// An upload of "kept", stored already with "old content", described with
// `size` bytes and answered "sendfile".
Transfer upload_over_kept(const TransferServerFixture& server, int64_t size) {
  write_file(server.storage_root() / "alice" / "kept", "old content");
  Transfer transfer = start(server, true, upload_profile(""));
  if (!transfer.data) return transfer;
  Manifest manifest;
  manifest.describe("kept", 0, size);
  send_manifest(*transfer.data, manifest);
  EXPECT_EQ(take_responses(*transfer.data)[0].code, MANIFEST_SENDFILE);
  return transfer;
}

TEST(DataChannel, ByteCountMismatchKeepsTheOldFileAndTheFileMayBeSentAgain) {
  TransferServerFixture server(two_users());
  fs::path box = server.storage_root() / "alice";
  auto [agent, data] = upload_over_kept(server, 3);
  ASSERT_TRUE(data);
  send_text(*data, ELEMENT_ACTIVATE_STREAM, 1, "0 fast");
  send_element(*data, ELEMENT_DATA, 1, "new");
  // The manifest and the data agree on 3 bytes; only the terminator claims 4. So it is the count
  // of the stream that fails here, not the comparison with the described size.
  send_text(*data, ELEMENT_DATA_TERMINATOR, 1, "4");
  Element abort = read_element(*data);
  EXPECT_EQ(abort.type, ELEMENT_ABORT);
  // rfind with position 0 is a test for a prefix: the text starts with the sequence and the
  // reason, and what follows is left open.
  EXPECT_EQ(abort.text().rfind("0 Byte count mismatch", 0), 0u) << abort.text();
  send_text(*data, ELEMENT_ABORT_ACK, 1, "0");
  // Until a file is complete its bytes go to the work file next to it. That is why the stored file
  // still has its old content while the new bytes can already be read beside it.
  EXPECT_EQ(TempDir::read(box / "kept"), "old content");
  EXPECT_EQ(TempDir::read(box / "#work_file#kept"), "new");

  // The engine sends the file again after the acknowledgement.
  send_file(*data, 0, "new");
  expect_complete(*data, 0, 3);
  EXPECT_EQ(TempDir::read(box / "kept"), "new");
  agent.control->send("command: postpackage normal\n");
  EXPECT_EQ(next_line(*agent.control), "command: complete 0\n") << "the file was stored in the end";
}

// A full disk: the server aborts the file itself while the engine is still
// sending it. What the engine sent before it heard of the abort, and its
// acknowledgement in whatever place among those elements, are taken without
// a protocol error; the transfer goes on with the next file.
TEST(DataChannel, ElementsStillOnTheirWayAfterTheServersOwnAbortAreDropped) {
  constexpr size_t kElements = 12;  // 768 kB: more than the disk takes
  struct Case {
    const char* order;
    bool ack_first;  // the acknowledgement overtakes the file's last elements
  } cases[] = {
      {"the acknowledgement before the file's last data and terminator", true},
      {"the acknowledgement after the next file's activation", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.order);
    // The limit is in force only while the server starts. The test itself leaves the block without
    // it, and the pointer lets the server live on beyond the block.
    std::unique_ptr<TransferServerFixture> server;
    {
      // No file of the server grows past 300 kB (the server keeps the limit).
      ScopedFileSizeLimit full_disk(300 * 1000);
      server = std::make_unique<TransferServerFixture>(two_users());
    }
    fs::path box = server->storage_root() / "alice";
    auto [agent, data] = start(*server, true, upload_profile(""));
    ASSERT_TRUE(data);
    Manifest manifest;
    manifest.describe("large", 0, kElements * 64000);
    manifest.describe("small", 1, 5);
    send_manifest(*data, manifest);
    ASSERT_EQ(take_responses(*data).size(), 2u);
    const std::string block = pattern(64000, 'L');
    send_text(*data, ELEMENT_ACTIVATE_STREAM, 1, "0 fast");
    // Half the file is 384000 bytes. Four elements (256000) fit under the limit of 300000 and the
    // fifth goes past it, so the abort is certain to come without the second half being sent.
    for (size_t i = 0; i < kElements / 2; ++i) send_element(*data, ELEMENT_DATA, 1, block);
    Element abort = read_element(*data);
    ASSERT_EQ(abort.type, ELEMENT_ABORT) << abort.text() << server->log();
    EXPECT_EQ(abort.text().rfind("0 Error writing work file for 'large'", 0), 0u) << abort.text();

    // In one order the acknowledgement comes first and the rest of file 0 trails behind it. In the
    // other the rest, and even the activation of file 1, come before it. Both times file 1 has to
    // be received whole, so the server cannot simply drop everything up to the acknowledgement.
    if (c.ack_first) send_text(*data, ELEMENT_ABORT_ACK, 1, "0");
    for (size_t i = kElements / 2; i < kElements; ++i) send_element(*data, ELEMENT_DATA, 1, block);
    send_text(*data, ELEMENT_DATA_TERMINATOR, 1, std::to_string(kElements * 64000));
    send_text(*data, ELEMENT_ACTIVATE_STREAM, 1, "1 fast");
    if (!c.ack_first) send_text(*data, ELEMENT_ABORT_ACK, 1, "0");
    send_element(*data, ELEMENT_DATA, 1, "small");
    send_text(*data, ELEMENT_DATA_TERMINATOR, 1, "5");
    expect_complete(*data, 1, 5);
    EXPECT_EQ(TempDir::read(box / "small"), "small");
    EXPECT_FALSE(fs::exists(box / "large"));

    // An acknowledgement nobody asked for still ends the data channel.
    send_text(*data, ELEMENT_ABORT_ACK, 1, "0");
    EXPECT_EQ(read_element(*data).type, -1);
    EXPECT_TRUE(server->wait_for_log("an unrequested abort acknowledgement"));
    // The log is searched only now that the channel has ended: by then the server has gone through
    // each of the late elements, so a complaint about them would be there.
    EXPECT_EQ(server->log().find("file data outside a file"), std::string::npos) << server->log();
    agent.control->send("command: postpackage error\n");
    EXPECT_EQ(next_line(*agent.control), "command: complete 26\n") << "the large file failed";
  }
}

// Whether one of the agent's next statistics lines (they come once a second)
// reports `bytes` received.
bool reports(LogonClient& control, int64_t bytes) {
  const std::string wanted = "stats_update: tgtflbytes=" + std::to_string(bytes) +
                             " tgtrecvflbytes=" + std::to_string(bytes) + "\n";
  for (int lines = 0; lines < 10; lines++) {
    std::string line = control.read_line();
    if (line == wanted) return true;
    if (line.rfind("stats_update:", 0) != 0) return false;
  }
  return false;
}

// The agent's statistics lines report the file bytes stored so far, so the
// engine's upload progress moves before the end; a failed file takes its bytes out.
TEST(DataChannel, StatisticsLinesReportTheBytesStoredInThisAttempt) {
  TransferServerFixture server(two_users());
  auto [agent, data] = start(server, true, upload_profile(""));
  ASSERT_TRUE(data);
  // A lambda cannot capture a structured binding such as `agent` directly before C++20, so the
  // control channel is captured through a reference of its own.
  auto reported = [&control = *agent.control](int64_t bytes) { return reports(control, bytes); };
  Manifest manifest;
  manifest.describe("kept", 0, 5);
  send_manifest(*data, manifest);
  ASSERT_EQ(take_responses(*data)[0].code, MANIFEST_SENDFILE);
  send_text(*data, ELEMENT_ACTIVATE_STREAM, 1, "0 fast");
  send_element(*data, ELEMENT_DATA, 1, "abc");
  EXPECT_TRUE(reported(3)) << "bytes of a file still being received";
  // Five bytes are claimed and three came, which makes the server abort the file.
  send_text(*data, ELEMENT_DATA_TERMINATOR, 1, "5");
  EXPECT_EQ(read_element(*data).type, ELEMENT_ABORT);
  send_text(*data, ELEMENT_ABORT_ACK, 1, "0");
  EXPECT_TRUE(reported(0)) << "the failed file's bytes are taken out";
  send_file(*data, 0, "fresh");
  expect_complete(*data, 0, 5);
  // Five, not eight: the three bytes of the failed attempt are gone from the count and the second
  // attempt starts from 0.
  EXPECT_TRUE(reported(5));
}

// An upload of `content` into "big/file" broken off after `part` bytes,
// once they are stored in the work file.
void interrupted_upload(const TransferServerFixture& server, const std::string& content,
                        size_t part) {
  fs::path work = server.storage_root() / "alice" / "big" / "#work_file#file";
  // The connections belong to these local variables. Returning from the function destroys them,
  // and that is what breaks the upload off.
  auto [agent, data] = start(server, true, upload_profile("big"));
  ASSERT_TRUE(data);
  ASSERT_TRUE(send_file_start(*data, content, part));
  // Without this wait the connections could close while data is still on its way, and the next
  // attempt would find a work file of some other length than the tests calculate with.
  ASSERT_TRUE(wait_until([&] {
    std::error_code error;
    return fs::file_size(work, error) == part;
  }));
}

TEST(DataChannel, InterruptedUploadOfAChangedSourceStartsAgain) {
  TransferServerFixture server(two_users());
  const std::string content = pattern(2500000, 'c');
  interrupted_upload(server, content, 640000);
  auto [agent, data] = start(server, true, upload_profile("big"));
  ASSERT_TRUE(data);
  Manifest manifest;
  // The size is the same as before and only the time is another. That is enough to give up the
  // 640000 bytes already on the server.
  manifest.describe("file", 0, static_cast<int64_t>(content.size()), 1700000999);
  send_manifest(*data, manifest);
  manifest_response r = take_responses(*data)[0];
  EXPECT_EQ(r.code, MANIFEST_SENDFILE);
  EXPECT_EQ(r.version, 1) << "no end block";
  EXPECT_EQ(r.checkpoint_offset, 0);
  // The old part is removed as early as the answer to the manifest, before a byte of the new
  // content is sent.
  EXPECT_FALSE(fs::exists(server.storage_root() / "alice" / "big" / "#work_file#file"));
}

// The engine aborts a file it activated: one whose source it could not read
// sent nothing, and its work file and checkpoint (a file this large keeps
// one) hold nothing to resume from; a file broken off part of the way keeps
// both for the next attempt, unless it is too small to keep a checkpoint.
TEST(DataChannel, AnAbortedFileKeepsItsWorkFileOnlyWhenSomethingOfItCame) {
  struct Case {
    size_t size;
    size_t sent;
    std::vector<std::string> left;
    const char* shows;
  } const cases[] = {
      {2500000, 0, {}, "a source that could not be read leaves nothing"},
      {2500000, 640000, {"#chkpt_file#file", "#work_file#file"}, "a part received is kept"},
      {1000000, 640000, {}, "a part of a file without a checkpoint is of no use"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    const std::string content = pattern(c.size, 'u');
    TransferServerFixture server(two_users());
    fs::path box = server.storage_root() / "alice" / "big";
    auto [agent, data] = start(server, true, upload_profile("big"));
    ASSERT_TRUE(data);
    ASSERT_TRUE(send_file_start(*data, content, c.sent));
    // Here the abort comes from the engine: sequence first, then the reason. The server's
    // acknowledgement carries the sequence alone.
    send_text(*data, ELEMENT_ABORT, 1, "0 Unable to open source file /src/file: Permission denied");
    Element ack = read_element(*data);
    ASSERT_EQ(ack.type, ELEMENT_ABORT_ACK) << server.log();
    EXPECT_EQ(ack.text(), "0");
    // There is no wait before this look, so the server has to be done with its tidying when it
    // sends the acknowledgement.
    EXPECT_EQ(tree(box), c.left);
  }
}

TEST(DataChannel, InterruptedUploadResumesAtItsWorkFileWithTheEndBlock) {
  TransferServerFixture server(two_users());
  const std::string content = pattern(2500000, 'r');
  const size_t first_part = 64000 * 25;  // 1600000: the end block is a full 1000000 bytes
  fs::path box = server.storage_root() / "alice" / "big";
  interrupted_upload(server, content, first_part);
  auto [agent, data] = start(server, true, upload_profile("big"));
  ASSERT_TRUE(data);
  Manifest manifest;
  manifest.describe("file", 0, static_cast<int64_t>(content.size()));
  send_manifest(*data, manifest);
  manifest_response r = take_responses(*data)[0];
  ASSERT_EQ(r.code, MANIFEST_SENDFILE);
  // Version 2 of the answer carries an end block. The engine compares it with its own source at
  // the same place before it trusts the offset.
  ASSERT_EQ(r.version, 2);
  EXPECT_EQ(r.checkpoint_offset, static_cast<int64_t>(first_part));
  file_end_block expected = end_block(content, first_part);
  EXPECT_EQ(r.end_block.start, expected.start);
  EXPECT_EQ(r.end_block.length, expected.length);
  EXPECT_EQ(r.end_block.digest_id, 1u);
  // The digest is raw bytes and may contain zeros, so both are compared as strings of a given
  // length.
  EXPECT_EQ(std::string(reinterpret_cast<char*>(r.end_block.digest), 20),
            std::string(reinterpret_cast<char*>(expected.digest), 20));
  send_file(*data, 0, content, static_cast<int64_t>(first_part));
  // Only the bytes of this attempt are counted: 2500000 - 1600000 = 900000.
  expect_complete(*data, 0, content.size() - first_part);
  EXPECT_EQ(TempDir::read(box / "file"), content);
  EXPECT_EQ(tree(box), std::vector<std::string>{"file"}) << "side files are gone";
}

// An engine that goes away without a word (killed; over UDP the server hears
// of it only seconds later) leaves its transfer on the server waiting for the
// rest of an element, with the last elements it received not written yet.
// The next attempt meanwhile stores the file, resumed from its work file or
// sent anew; when the first transfer then ends it writes nothing into the
// stored file, whose bytes and time stay those of the source.
TEST(DataChannel, ATransferLeftHangingWritesNothingIntoTheFileTheNextAttemptStored) {
  struct Case {
    const char* shows;
    size_t size;
    size_t resumed_at;  // what the work file held before, 0: none
  } const cases[] = {
      {"a large file resumed", 2500000, 640000},
      {"a small file sent anew with new content", 300000, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    TransferServerFixture server(two_users());
    const fs::path stored = server.storage_root() / "alice" / "big" / "file";
    const std::string old_content = pattern(c.size, 'o');
    // A resumed file has to keep its content, or its first part would not fit the rest. The small
    // file gets different content, so that bytes of the first transfer would stand out in it.
    const std::string content = c.resumed_at > 0 ? old_content : pattern(c.size, 'n');
    constexpr int64_t kTime = 1700000000;  // what the manifests describe
    if (c.resumed_at > 0) interrupted_upload(server, content, c.resumed_at);

    auto [hanging_agent, hanging] = start(server, true, upload_profile("big"));
    ASSERT_TRUE(hanging);
    Manifest first;
    first.describe("file", 0, static_cast<int64_t>(c.size));
    send_manifest(*hanging, first);
    ASSERT_EQ(take_responses(*hanging)[0].checkpoint_offset, static_cast<int64_t>(c.resumed_at));
    send_text(*hanging, ELEMENT_ACTIVATE_STREAM, 1, "0 fast");
    if (c.resumed_at > 0)
      send_text(*hanging, ELEMENT_SET_LOCATION, 1, std::to_string(c.resumed_at));
    // One element whole and two bytes of the next, in one piece: the server
    // takes the element and waits for the rest of the next one.
    const std::string part = old_content.substr(c.resumed_at, 1000);
    // Type, stream, then the length with the high byte first: 1000 is 3 * 256 + 232. The cast is
    // needed where char is signed, because 232 does not fit and the braces do not allow narrowing.
    const char header[] = {ELEMENT_DATA, 1, 1000 >> 8, static_cast<char>(1000 & 0xff)};
    hanging->send(std::string(header, 4) + part + std::string(header, 2));
    // The statistics line proves that the server has taken the whole element. It says 1000 in the
    // resumed case too, because the 640000 bytes from before do not belong to this attempt.
    ASSERT_TRUE(reports(*hanging_agent.control, 1000)) << server.log();

    {
      // A second transfer of the same file runs from start to completion while the first still
      // hangs. Its connections close with the block, so afterwards only the first can touch the
      // file.
      auto [agent, data] = start(server, true, upload_profile("big"));
      ASSERT_TRUE(data);
      Manifest next;
      next.describe("file", 0, static_cast<int64_t>(c.size), kTime);
      send_manifest(*data, next);
      ASSERT_EQ(take_responses(*data)[0].checkpoint_offset, static_cast<int64_t>(c.resumed_at));
      send_file(*data, 0, content, c.resumed_at > 0 ? static_cast<int64_t>(c.resumed_at) : -1);
      expect_complete(*data, 0, c.size - c.resumed_at);
    }
    ASSERT_EQ(TempDir::read(stored), content);

    // Closing this connection is what finally tells the server that the first engine is gone, and
    // ends the transfer that hung.
    hanging.reset();
    // A late write could come as part of that ending. The file is therefore compared only once the
    // server no longer holds it open; compared earlier, the test could pass by being too quick.
    ASSERT_TRUE(wait_until([&] { return !server.holds_open(stored); }))
        << "the first transfer still holds the file open";
    EXPECT_TRUE(TempDir::read(stored) == content) << "bytes of the first transfer written into it";
    struct stat st {};
    ASSERT_EQ(stat(stored.c_str(), &st), 0);
    // In the resumed case the first transfer holds the same bytes for the same place, so writing
    // them would leave the content equal. The time gives it away: any write would move it from the
    // source's time to now.
    EXPECT_EQ(st.st_mtim.tv_sec, kTime);
    EXPECT_EQ(st.st_mtim.tv_nsec, 0);
  }
}

TEST(DataChannel, DownloadSendsTheStoredFilesAsElements) {
  TransferServerFixture server(two_users());
  fs::path alice = server.storage_root() / "alice";
  // 130001 bytes are two full elements and 2001 more; the longest file is 2097152 + 192000 + 5 =
  // 2289157 bytes. The keys are the paths below the source folder and serve later as the expected
  // names.
  const std::map<std::string, std::string> stored = {
      {"out/a", pattern(64000, 'x')},
      {"out/b/c", pattern(130001, 'y')},
      {"out/b/past several reads", pattern(2 * 1048576 + 64000 * 3 + 5, 'z')},
      {"out/empty", ""},
      {"lone", "lone file"}};
  for (const auto& [name, content] : stored) write_file(alice / "share" / name, content);
  // The link lies inside a folder that is asked for as a whole, and "out/link/passwd" also asks
  // for a file through it. Neither way may lead into the manifest.
  fs::create_directory_symlink("/etc", alice / "share" / "out" / "link");

  auto [agent, data] =
      start(server, false,
            download_profile("/share", {"out", "/lone", "missing", "../bob", "out/link/passwd"}));
  ASSERT_TRUE(data);

  Element first = read_element(*data);
  EXPECT_EQ(first.type, ELEMENT_ACTIVATE_MANIFEST);
  Manifest manifest;
  for (;;) {
    Element e = read_element(*data);
    if (e.type != ELEMENT_MANIFEST_INFORMATION) {
      ASSERT_EQ(e.type, ELEMENT_MANIFEST_TERMINATOR);
      break;
    }
    ASSERT_TRUE(manifest.decode_descriptors(e.payload));
  }
  ASSERT_TRUE(manifest.end_descriptors());
  std::map<std::string, Manifest::Descriptor> described;
  for (const auto& d : manifest.descriptors) described[d.path] = d;
  // Only "out" with its content and "/lone" are described, the latter below the source folder in
  // spite of its slash. The other three names leave no descriptor at all.
  EXPECT_EQ(described.size(), 7u) << "out, out/a, out/b, its two files, out/empty, lone: no link";
  for (const auto& d : manifest.descriptors) manifest.respond(d.sequence, MANIFEST_SENDFILE);
  for (const std::string& payload : manifest.finish())
    send_element(*data, ELEMENT_MANIFEST_RESPONSE, 0, payload);
  send_text(*data, ELEMENT_MANIFEST_TERMINATOR, 0, "");

  std::map<std::string, std::string> received;
  // The loop counts descriptors, not files, because folders are activated and ended like files.
  // They bring no data and are left out of `received`.
  for (size_t files = 0; files < manifest.descriptors.size(); files++) {
    Element activate = read_element(*data);
    ASSERT_EQ(activate.type, ELEMENT_ACTIVATE_STREAM);
    EXPECT_EQ(activate.stream, 1);
    // stoi stops at the space, so it takes the sequence out of a text such as "3 fast".
    int sequence = std::stoi(activate.text());
    EXPECT_EQ(activate.text(), std::to_string(sequence) + " fast");
    std::string content;
    Element e = read_element(*data);
    for (; e.type == ELEMENT_DATA; e = read_element(*data)) {
      EXPECT_LE(e.payload.size(), 64000u);
      content += e.payload;
    }
    ASSERT_EQ(e.type, ELEMENT_DATA_TERMINATOR);
    EXPECT_EQ(e.text(), std::to_string(content.size()));
    // The sequence serves as an index here, which holds as long as the server numbers its
    // descriptors from 0 in the order it sends them. A number out of range throws.
    const Manifest::Descriptor& d = manifest.descriptors.at(static_cast<size_t>(sequence));
    if (!d.directory) received[d.path] = content;
    send_text(*data, ELEMENT_FILE_COMPLETE, 1,
              std::to_string(content.size()) + " " + std::to_string(sequence));
  }
  const std::map<std::string, std::string>& expected = stored;
  std::vector<std::string> names;
  for (const auto& [name, content] : received) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"lone", "out/a", "out/b/c", "out/b/past several reads",
                                             "out/empty"}));
  EXPECT_TRUE(received == expected) << "contents differ";
  EXPECT_EQ(next_line(*agent.control), "slave_done: 0\n");
  agent.control->send("command: postpackage normal\n");
  EXPECT_EQ(next_line(*agent.control), "command: complete 26\n")
      << "the refused name counts as failed";
}

// The engine's side of a download: the server's manifest up to its
// terminator, and the answer to every descriptor with `code`.
bool receive_manifest(LogonClient& data, Manifest& manifest) {
  // Elements without descriptors, such as the activation that opens the manifest, are passed over.
  // Descriptors may be spread over several elements, so whether they are complete can be judged
  // only after the terminator.
  for (Element e = read_element(data); e.type != ELEMENT_MANIFEST_TERMINATOR;
       e = read_element(data)) {
    if (e.type == ELEMENT_MANIFEST_INFORMATION && !manifest.decode_descriptors(e.payload))
      return false;
  }
  return manifest.end_descriptors();
}

// The manifest and its answers travel on stream 0, the files on stream 1. The terminator has to
// follow even a short answer, as it tells the server that the answer is whole.
void answer(LogonClient& data, Manifest& manifest, int code) {
  for (const auto& d : manifest.descriptors) manifest.respond(d.sequence, code);
  for (const std::string& payload : manifest.finish())
    send_element(data, ELEMENT_MANIFEST_RESPONSE, 0, payload);
  send_text(data, ELEMENT_MANIFEST_TERMINATOR, 0, "");
}

// An engine that does not check its source itself: what came is not what
// the manifest described, so it is not stored under the name.
TEST(DataChannel, SourceThatChangedWhileItWasSentNeverReplacesTheStoredFile) {
  TransferServerFixture server(two_users());
  fs::path box = server.storage_root() / "alice";
  auto [agent, data] = upload_over_kept(server, 5);
  ASSERT_TRUE(data);
  send_file(*data, 0, "abc");  // consistent in itself, two bytes short of the manifest
  Element abort = read_element(*data);
  EXPECT_EQ(abort.type, ELEMENT_ABORT);
  EXPECT_EQ(abort.text(), "0 Source file 'kept' changed while it was sent: 3 bytes instead of 5");
  send_text(*data, ELEMENT_ABORT_ACK, 1, "0");
  EXPECT_EQ(TempDir::read(box / "kept"), "old content");
  // The file is not sent again after the abort, so the failure stands in the result. A second
  // sending that succeeds would have cleared it.
  agent.control->send("command: postpackage normal\n");
  EXPECT_EQ(next_line(*agent.control), "command: complete 26\n");
}

TEST(DataChannel, ANameNotStoredFailsTheDownload) {
  TransferServerFixture server(two_users());
  write_file(server.storage_root() / "alice" / "share" / "here", "here");
  auto [agent, data] = start(server, false, download_profile("/share", {"here", "nowhere"}));
  ASSERT_TRUE(data);
  Manifest manifest;
  ASSERT_TRUE(receive_manifest(*data, manifest));
  ASSERT_EQ(manifest.descriptors.size(), 1u);
  // Skipping the only file leaves nothing to send, so "slave_done" follows at once. It still says
  // 0: the missing name shows only in the result after "postpackage".
  answer(*data, manifest, MANIFEST_SKIPFILE);
  EXPECT_EQ(next_line(*agent.control), "slave_done: 0\n");
  agent.control->send("command: postpackage normal\n");
  EXPECT_EQ(next_line(*agent.control), "command: complete 26\n") << "the missing name failed";
}

// The engine's bandwidth reaches the data it downloads: the profile's first,
// then what a "setbwlimits" command sets. Only lower bounds are checked: the
// pace holds the data back, a slow machine only makes it slower.
TEST(DataChannel, DownloadKeepsToTheEnginesBandwidth) {
  TransferServerFixture server(two_users());
  const std::string content = pattern(640000, 'b');
  write_file(server.storage_root() / "alice" / "share" / "paced", content);
  std::vector<std::string> profile = download_profile("/share", {"paced"});
  profile.push_back("bandwidth_limit 400000");
  auto [agent, data] = start(server, false, profile);
  ASSERT_TRUE(data);
  Manifest manifest;
  ASSERT_TRUE(receive_manifest(*data, manifest));
  answer(*data, manifest, MANIFEST_SENDFILE);
  const auto started = std::chrono::steady_clock::now();
  ASSERT_EQ(read_element(*data).type, ELEMENT_ACTIVATE_STREAM);
  size_t received = 0;
  bool lowered = false;
  for (Element e = read_element(*data); e.type == ELEMENT_DATA; e = read_element(*data)) {
    received += e.payload.size();
    // Half-way the engine lowers the bandwidth to 200000 bytes a second.
    if (!lowered && received >= content.size() / 2) {
      // Half of 640000 is reached after five full elements. The flag lets the command go out just
      // once, although the later elements meet the condition too.
      agent.control->send("command: 1setbwlimits 200000::\n");
      lowered = true;
    }
  }
  EXPECT_EQ(received, content.size());
  // 320000 bytes at 400000 a second, then 320000 at 200000: 2.4 s; at the
  // first bandwidth alone it would have been 1.6 s.
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
}

TEST(DataChannel, DownloadResumesOnlyWhenTheEndBlockMatches) {
  TransferServerFixture server(two_users());
  const std::string content = pattern(1700000, 'd');
  write_file(server.storage_root() / "alice" / "big", content);
  const uint64_t offset = 1200000;
  file_end_block good = end_block(content, offset);
  file_end_block bad = good;
  // One flipped bit in the digest, with start and length still right, so only a comparison of the
  // digest can tell the two blocks apart.
  bad.digest[3] ^= 1;
  struct Case {
    const char* what;
    const file_end_block* block;
    std::string location;
    size_t from;
  } const cases[] = {
      {"matching end block", &good, std::to_string(offset), offset},
      {"altered end block", &bad, "0", 0},
  };
  // Both cases use the same server and file, since a download changes nothing that is stored.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto [agent, data] = start(server, false, download_profile("", {"big"}));
    ASSERT_TRUE(data);
    Manifest manifest;
    for (Element e = read_element(*data); e.type != ELEMENT_MANIFEST_TERMINATOR;
         e = read_element(*data)) {
      // An ended channel goes on reading as -1 and never as a terminator, so the loop has to stop
      // here.
      ASSERT_NE(e.type, -1);
      if (e.type == ELEMENT_MANIFEST_INFORMATION) {
        ASSERT_TRUE(manifest.decode_descriptors(e.payload));
      }
    }
    manifest.respond(0, MANIFEST_SENDFILE, static_cast<int64_t>(offset), c.block);
    for (const std::string& payload : manifest.finish())
      send_element(*data, ELEMENT_MANIFEST_RESPONSE, 0, payload);
    send_text(*data, ELEMENT_MANIFEST_TERMINATOR, 0, "");
    EXPECT_EQ(read_element(*data).text(), "0 fast");
    // A location follows the activation in both cases. With the altered block it is an explicit 0:
    // the server does not refuse the file, it sends all of it.
    Element location = read_element(*data);
    EXPECT_EQ(location.type, ELEMENT_SET_LOCATION);
    EXPECT_EQ(location.text(), c.location);
    std::string rest;
    Element e = read_element(*data);
    for (; e.type == ELEMENT_DATA; e = read_element(*data)) rest += e.payload;
    // The terminator counts what was sent, not the size of the file: 500000 bytes when resumed,
    // 1700000 from the start.
    EXPECT_EQ(e.text(), std::to_string(content.size() - c.from));
    EXPECT_TRUE(rest == content.substr(c.from));
  }
}

TEST(DataChannel, DataChannelNamingNoPortOfItsUserIsRefused) {
  TransferServerFixture server(two_users());
  Agent alice = launch(server, "high", true, upload_profile(""));
  ASSERT_NE(alice.port, 0);
  struct Case {
    const char* what;
    std::string user;
    std::string port;
  } const cases[] = {
      {"a port nobody announced", "alice", std::to_string(alice.port == 1 ? 2 : alice.port - 1)},
      {"another user's port", "bob", std::to_string(alice.port)},
      {"not a number", "alice", "12x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A new channel for each case, because the server closes the one on which it refused.
    auto channel = logged_on(server, "high", c.user);
    channel->send("agent_portconnect " + c.port + "\n");
    std::string answer = channel->read_line();
    EXPECT_EQ(answer.rfind("xvq_pc: ", 0), 0u) << answer;
    EXPECT_TRUE(channel->closed_by_server());
  }
  // The refusals did not use up alice's port.
  EXPECT_TRUE(data_channel(server, "high", alice.port));
  std::string answer;
  EXPECT_FALSE(data_channel(server, "high", alice.port, "alice", &answer)) << "only once";
  EXPECT_EQ(answer.rfind("xvq_pc: ", 0), 0u) << answer;

  // Without a profile the agent still starts and announces a port. It is the data channel that is
  // refused, with a message of its own and not the one for an unknown port.
  Agent idle = launch(server, "high", true, {});
  ASSERT_NE(idle.port, 0) << "an empty profile starts the agent";
  EXPECT_FALSE(data_channel(server, "high", idle.port, "alice", &answer));
  EXPECT_EQ(answer, "xvq_pc: the transfer profile names no transfer\n");
}

TEST(DataChannel, ServerStopEndsATransferPromptly) {
  TransferServerFixture server(two_users());
  auto [agent, data] = start(server, true, upload_profile(""));
  ASSERT_TRUE(data);
  Manifest manifest;
  manifest.describe("file", 0, 10000000);
  send_manifest(*data, manifest);
  take_responses(*data);
  send_text(*data, ELEMENT_ACTIVATE_STREAM, 1, "0 fast");
  // 64000 of 10000000 bytes are sent and then nothing more, so the server is stopped while it
  // waits for an engine that stays silent.
  send_element(*data, ELEMENT_DATA, 1, pattern(64000, 's'));
  auto before = std::chrono::steady_clock::now();
  EXPECT_EQ(server.stop(), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(10));
  EXPECT_EQ(read_element(*data).type, -1);
  // A part of a file must not appear under its name, not even when the server stops in the middle.
  EXPECT_FALSE(fs::exists(server.storage_root() / "alice" / "file"));
}

TEST(DataChannel, EndingTheAgentEndsItsDataChannel) {
  TransferServerFixture server(two_users());
  auto [agent, data] = start(server, false, download_profile("", {"nothing"}));
  ASSERT_TRUE(data);
  // Only the writing side of the control channel is closed. The agent is still waiting for the
  // answer to its manifest at that point, and has to notice the end all the same.
  agent.control->shutdown_write();
  // Elements sent before the end, such as the manifest, may still arrive and are read away until
  // the channel reports its end.
  for (Element e = read_element(*data); e.type != -1; e = read_element(*data)) {
  }
  EXPECT_TRUE(data->closed_by_server());
}

TEST(DataChannel, ElementLongerThanABufferEndsTheDataChannel) {
  TransferServerFixture server(two_users());
  auto [agent, data] = start(server, true, upload_profile(""));
  ASSERT_TRUE(data);
  // One byte over the limit. A keep-alive belongs to no file and needs no manifest, so nothing but
  // its length can be the reason for the end.
  send_element(*data, ELEMENT_KEEP_ALIVE, 0, std::string(DATA_ELEMENT_PAYLOAD_MAX + 1, 'k'));
  EXPECT_EQ(read_element(*data).type, -1);
  EXPECT_TRUE(server.wait_for_log("an element longer than"));
}

TEST(TransferProfile, ProfilesAreCheckedLineByLine) {
  using server::TransferProfileReader;
  using Result = TransferProfileReader::Result;
  // `agent_is_source` tells which side the agent is on: an upload makes it the target, a download
  // the source. `last` is the result of the line that settled the profile, and `fault` a word its
  // message has to contain.
  struct Case {
    const char* what;
    bool agent_is_source;
    std::vector<std::string> lines;
    Result last;
    const char* fault;
  } const cases[] = {
      {"an upload to a target agent", false, upload_profile("x"), Result::complete, ""},
      {"a download from a source agent", true, download_profile("", {"a"}), Result::complete, ""},
      {"a push to a source agent", true, upload_profile("x"), Result::fault, "push"},
      {"a pull from a target agent", false, download_profile("", {"a"}), Result::fault, "pull"},
      {"no transfer type", false, {"tgt_directory \"x\""}, Result::fault, "file_transfer_type"},
      {"an empty profile: no transfer", false, {}, Result::complete, ""},
      {"an upload folder leading out", false, upload_profile("../bob"), Result::fault, "folder"},
      {"a download folder leading out", true, download_profile("a/../..", {"x"}), Result::fault,
       "folder"},
      {"an unknown transfer type",
       false,
       {"file_transfer_type sideways"},
       Result::fault,
       "sideways"},
      {"an open quote",
       false,
       {"file_transfer_type push", "tgt_directory \"x"},
       Result::fault,
       "quotes"},
      {"a stray quote",
       false,
       {"file_transfer_type push", "tgt_directory \"x\"y\""},
       Result::fault,
       "quotes"},
      {"a control character",
       false,
       {"file_transfer_type push", "tgt_user \"a\tb\""},
       Result::fault,
       "control"},
      {"a download naming nothing", true, download_profile("", {}), Result::fault, "no file"},
      {"a name too long", true, download_profile("", {std::string(1100, 'n')}), Result::fault,
       "too long"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TransferProfileReader reader(c.agent_is_source);
    Result result = Result::more;
    // Reading stops at the first line that settles the matter, so a fault is not covered up by the
    // result of a later line.
    for (const std::string& line : c.lines)
      if ((result = reader.add(line)) != Result::more) break;
    // The end line is added only when all lines were accepted and the reader wants more. Faults
    // that need the whole profile, such as a missing transfer type, can come up only here.
    if (result == Result::more) result = reader.add("End_Of_Transaction");
    EXPECT_EQ(result, c.last);
    EXPECT_NE(reader.fault().find(c.fault), std::string::npos) << reader.fault();
  }
  TransferProfileReader download(true);
  for (const std::string& line : download_profile("/from", {"a b", "/c/d", "e"}))
    download.add(line);
  ASSERT_EQ(download.add("End_Of_Transaction"), Result::complete);
  // Names keep their order, their spaces and their leading slash; the reader only takes the
  // quoting off.
  EXPECT_EQ(download.profile().files, (std::vector<std::string>{"a b", "/c/d", "e"}));
  EXPECT_EQ(download.profile().source_directory, "/from");
}

TEST(TransferProfile, OversizedProfileIsRefused) {
  server::TransferProfileReader reader(false);
  reader.add("file_transfer_type push");
  auto result = server::TransferProfileReader::Result::more;
  std::string line = "varvalue filler \"" + std::string(60000, 'f') + "\"";
  // Each line is a little over 60000 bytes, so 40 of them are about 2.4 million. The limit has to
  // be reached before that, and the loop stops at the line that reaches it.
  for (int i = 0; i < 40 && result == server::TransferProfileReader::Result::more; i++)
    result = reader.add(line);
  EXPECT_EQ(result, server::TransferProfileReader::Result::fault);
  EXPECT_NE(reader.fault().find("larger than"), std::string::npos);
}

TEST(UserStorage, NamesAreSplitOrRefused) {
  struct Case {
    const char* name;
    std::vector<std::string> parts;
    bool refused;
  } const cases[] = {
      {"a/b c/d", {"a", "b c", "d"}, false},
      {"/abs/x", {"abs", "x"}, false},
      {"dir/", {"dir"}, false},
      {"/", {}, false},
      {"", {}, false},
      {"a//b", {}, true},
      {"./a", {}, true},
      {"a/..", {}, true},
      {"a/\x7f", {}, true},
      {"#work_file#a", {}, true},
      {"x/#chkpt_file#a", {}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string fault;
    auto parts = server::split_name(c.name, &fault);
    EXPECT_EQ(!parts, c.refused) << fault;
    // A refused name gives no list, so there is nothing to compare.
    if (parts) {
      EXPECT_EQ(*parts, c.parts);
    }
  }
  // The length is given because the text would otherwise end at the zero byte and leave "a", a
  // perfectly good name. Both calls also show that a caller who does not want the reason may pass
  // nullptr.
  EXPECT_FALSE(server::split_name(std::string("a\0b", 3), nullptr));
  EXPECT_FALSE(server::split_name(std::string(1024, 'n'), nullptr));
}

// A channel that ends removes its work file only when the name still holds
// it: another transfer of the file may have made its own under the name, and
// may do so at any moment, also between a check of the name and a removal
// by name, which then removed the other's work file (the third case forces
// that order).
TEST(UserStorage, AChannelRemovesItsOwnSideFileNeverOneMadeUnderTheNameMeanwhile) {
  using server::SideFileRemoval;
  struct Case {
    const char* shows;
    bool ours_there;       // the name holds our file at the start
    bool other_at_start;   // another's file under the name at the start
    bool other_meanwhile;  // another's file made under the name once ours is taken aside
    SideFileRemoval result;
    std::vector<std::string> left;
  } const cases[] = {
      {"our file: removed", true, false, false, SideFileRemoval::removed, {}},
      {"another's file: it stays", false, true, false, SideFileRemoval::not_own, {"#work_file#f"}},
      {"another's file made under the name meanwhile: ours goes, it stays",
       true,
       false,
       true,
       SideFileRemoval::removed,
       {"#work_file#f"}},
      {"nothing under the name", false, false, false, SideFileRemoval::absent, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shows);
    TempDir dir;
    const fs::path name = dir / "#work_file#f";
    write_file(name, "ours");
    // Opened before the name is taken away below: the open descriptor keeps our file alive without
    // a name, and its inode number cannot pass to the other file meanwhile.
    server::UniqueFd own(::open(name.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(own);
    // Our file goes before the other is written. write_file opens an existing file in place, so in
    // the reverse order "another's" would land in our own file and there would be no second one.
    if (!c.ours_there) fs::remove(name);
    if (c.other_at_start) write_file(name, "another's");
    server::UniqueFd folder(::open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // Called from inside the removal, when our file no longer has the name. The write therefore
    // creates a new file, as another transfer would at that moment.
    auto meanwhile = [&] {
      if (c.other_meanwhile) write_file(name, "another's");
    };
    EXPECT_EQ(server::remove_own_side_file(folder.get(), "#work_file#f", own.get(), meanwhile),
              c.result);
    // The whole folder is compared, so our file must not stay behind under the name it was taken
    // aside to either.
    EXPECT_EQ(tree(dir.path()), c.left);
    if (!c.left.empty()) {
      EXPECT_EQ(TempDir::read(name), "another's");
    }
  }
}

}  // namespace
}  // namespace brevanto::test
