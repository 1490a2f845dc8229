// The receive side against a scripted source on a real data channel: the
// source's manifest built with the real encoder, the answers decoded with the
// real decoder, files received into real folders, resumed from their
// checkpoints, and what a hostile or broken source cannot do.

#include "engine/session/element_processing.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/session/checkpoint_file.h"
#include "engine/session/data_channel_incoming.h"
#include "engine/session/file_list.h"
#include "engine/session/manifest_decisions.h"
#include "engine/session/manifest_stream.h"
#include "engine/session/peer_messages.h"
#include "engine/session/received_store.h"
#include "engine/session/send_stream.h"
#include "engine/session/session_control.h"
#include "tests/engine/session/data_channel_fixture.h"
#include "tests/engine/wire/manifest_codec.h"
#include "tests/support/descriptor_limit.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/scoped_umask.h"

namespace channel_test {
namespace {

using manifest_test::Bytes;
using manifest_test::Collector;
using manifest_test::Decoded;

std::string element(int type, int stream, const std::string& payload) {
  return std::string{(char)type, (char)stream, (char)(payload.size() >> 8), (char)payload.size()} +
         payload;
}
// A text payload as the agents send it: its NUL counted.
std::string text_element(int type, int stream, const std::string& text) {
  return element(type, stream, text + std::string(1, '\0'));
}

std::string pattern(size_t size, int seed) {
  std::string bytes(size, '\0');
  for (size_t i = 0; i < size; ++i) bytes[i] = (char)((i * 131 + (size_t)seed * 7 + i / 977) & 0xff);
  return bytes;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// One file or folder of the source.
struct Source {
  std::string name;
  std::string content;
  bool dir = false;
  int64_t modification_time = 1700000100;
  uint32_t sequence = 0;
  unsigned permissions = 0;  // the source's; 0 for 0755 or 0644

  file_item* item() const {
    xvq_stat status{};
    const unsigned bits = permissions ? permissions : dir ? 0755 : 0644;
    status.mode = (uint16_t)((dir ? 040000 : 0100000) | bits);
    status.links = 1;
    status.size = (double)content.size();
    status.inode = 4242 + sequence;
    status.device = 9;
    status.access_time = 1700000000;
    status.modification_time = modification_time;
    file_item* item = file_item_new(name.c_str(), sequence, &status);
    item->descriptor->checkpoint_allowed = !dir;
    return item;
  }
};

std::string sha1_of(const std::string& bytes) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1((const unsigned char*)bytes.data(), bytes.size(), digest);
  return std::string((char*)digest, sizeof digest);
}

class ReceiveSideTest : public DataChannelFixture {
 protected:
  // A downloading session whose data channel has started: its processing
  // thread runs and reads what the source sends.
  session* downloading() {
    session* s = connected("receive");
    if (!s) return nullptr;
    session_control_lock(s);
    s->data_channel_state = DATA_STATE_WAITING_STARTED;
    s->control_channel_state = CONTROL_STATE_AGENT_ACTIVE;
    session_control_unlock(s);
    channel_enable_incoming(s->data_channel, data_channel_incoming_callback, s);
    if (!send("#data_channel_started\n")) return nullptr;
    if (!wait_until([&] { return data_state(s) == DATA_STATE_ACTIVE; })) return nullptr;
    return s;
  }
  std::optional<WireElement> next() {
    std::optional<WireElement> out;
    driver_.call([&](PeerConnection& c) {
      out = read_element(c);
      return true;
    });
    return out;
  }

  // Sends the manifest of files and returns the answers, decoded, in order.
  std::vector<manifest_response> exchange_manifest(session* s, std::vector<Source>& files) {
    std::vector<manifest_response> answers;
    if (!send(element(ELEMENT_ACTIVATE_MANIFEST, 0, ""))) return answers;
    manifest_context* encoder = manifest_context_create(nullptr, 0, s->manifest_flush_limit,
                                                        MANIFEST_FORCE_ELEMENTS);
    Collector out;
    uint32_t sequence = 1;
    for (Source& f : files) {
      f.sequence = sequence++;
      file_item* item = f.item();
      EXPECT_EQ(manifest_encode_descriptor(encoder, item, Collector::provide, &out), 0);
      file_item_free(item);
    }
    EXPECT_EQ(manifest_encode_descriptor(encoder, nullptr, Collector::provide, &out), 0);
    manifest_context_free(encoder);
    for (const Bytes& payload : out.elements)
      send(element(ELEMENT_MANIFEST_INFORMATION, 0, std::string(payload.begin(), payload.end())));
    send(element(ELEMENT_MANIFEST_TERMINATOR, 0, ""));

    manifest_context* decoder = manifest_context_create(nullptr, 0, 0, 0);
    Decoded decoded;
    data_element_pool* pool = data_element_pool_create(2, 2, nullptr);
    for (;;) {
      std::optional<WireElement> e = next();
      if (!e) {
        ADD_FAILURE() << "the manifest was not answered\n" << sinks_.all();
        break;
      }
      if (e->type == ELEMENT_MANIFEST_TERMINATOR) break;
      EXPECT_EQ(e->type, ELEMENT_MANIFEST_RESPONSE);
      data_element* in = manifest_test::element_of(pool, Bytes(e->payload.begin(), e->payload.end()));
      EXPECT_EQ(manifest_decode_responses(decoder, in, Decoded::on_response, &decoded), 0);
      data_element_release(pool, in);
    }
    EXPECT_EQ(manifest_decode_responses(decoder, nullptr, Decoded::on_response, &decoded), 0);
    data_element_pool_free(pool);
    manifest_context_free(decoder);
    return decoded.responses;
  }

  // Sends the file from offset on (a set location first when offset is
  // given) and ends it with the byte count sent, or with claimed.
  void send_file(const Source& f, long long offset = -1, long long claimed = -1) {
    send(text_element(ELEMENT_ACTIVATE_STREAM, 1, std::to_string(f.sequence) + " fast"));
    size_t from = 0;
    if (offset >= 0) {
      send(text_element(ELEMENT_SET_LOCATION, 1, std::to_string(offset)));
      from = (size_t)offset;
    }
    for (size_t at = from; at < f.content.size(); at += STREAM_FILE_DATA_MAX)
      send(element(ELEMENT_DATA, 1, f.content.substr(at, STREAM_FILE_DATA_MAX)));
    long long count = claimed >= 0 ? claimed : (long long)(f.content.size() - from);
    send(text_element(ELEMENT_DATA_TERMINATOR, 1, std::to_string(count)));
  }

  // Sends the files of `files` whose content is `content`, each answered
  // complete, and waits until that many are counted transferred.
  void send_those_holding(const std::vector<Source>& files, const std::string& content,
                          session* s) {
    int sent = 0;
    for (const Source& f : files) {
      if (f.content != content) continue;
      send_file(f);
      std::optional<WireElement> done = answer();
      ASSERT_TRUE(done);
      EXPECT_EQ(done->type, ELEMENT_FILE_COMPLETE) << f.name << "\n" << sinks_.all();
      ++sent;
    }
    ASSERT_TRUE(transferred(s, sent)) << sinks_.all();
  }

  // The element the engine answers a file with.
  std::optional<WireElement> answer() {
    std::optional<WireElement> e = next();
    if (!e) ADD_FAILURE() << "no answer\n" << sinks_.all();
    return e;
  }

  std::string dest(const std::string& name) { return dir_.str() + "/" + name; }

  // The file-complete answer goes out before the file's clean-up ends:
  // waits until that many files are counted as transferred.
  bool transferred(session* s, int count) {
    return wait_until([&] {
      session_stats stats;
      session_get_stats(s, &stats);
      return stats.files_transferred == count;
    });
  }
};

const Source* find(const std::vector<Source>& files, uint32_t sequence) {
  for (const Source& f : files)
    if (f.sequence == sequence) return &f;
  return nullptr;
}

TEST_F(ReceiveSideTest, DownloadPlacesEveryFileAndReplacesTheOldTarget) {
  const mode_t mask = brevanto::test::current_umask();
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  write_file(dest("a.txt"), "the old content");
  std::vector<Source> files = {
      {"a.txt", pattern(64000, 1)},          {"sub", "", true},
      {"sub/deeper/b.bin", pattern(64001, 2)}, {"empty", ""},
      {"big.bin", pattern(1200000, 3)},      {"name with spaces é.txt", pattern(10, 4)},
  };
  std::vector<manifest_response> answers = exchange_manifest(s, files);
  ASSERT_EQ(answers.size(), files.size()) << sinks_.all();
  for (const manifest_response& a : answers) {
    const Source* f = find(files, a.sequence);
    ASSERT_NE(f, nullptr);
    // The folder is made while the manifest is answered.
    EXPECT_EQ(a.code, f->dir ? MANIFEST_DONEFILE : MANIFEST_SENDFILE) << f->name;
    EXPECT_EQ(a.checkpoint_offset, 0) << f->name;
  }
  for (const Source& f : files) {
    if (f.dir) continue;
    send_file(f);
    std::optional<WireElement> done = answer();
    ASSERT_TRUE(done);
    EXPECT_EQ(done->type, ELEMENT_FILE_COMPLETE) << f.name << "\n" << sinks_.all();
    EXPECT_EQ(done->text(), std::to_string(f.content.size()) + " " + std::to_string(f.sequence));
  }
  ASSERT_TRUE(transferred(s, 5)) << sinks_.all();
  for (const Source& f : files) {
    struct stat st;
    ASSERT_EQ(lstat(dest(f.name).c_str(), &st), 0) << f.name;
    if (f.dir) {
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      continue;
    }
    EXPECT_EQ(read_file(dest(f.name)), f.content) << f.name;
    EXPECT_EQ(st.st_mtime, f.modification_time) << f.name;
    EXPECT_EQ(st.st_mode & 0777, 0644u & ~mask) << f.name;  // the source's, as the umask allows
  }
  for (const char* leftover : {"#work_file#big.bin", "#chkpt_file#big.bin", "#work_file#a.txt"})
    EXPECT_FALSE(exists(dest(leftover))) << leftover;
  session_stats stats;
  session_get_stats(s, &stats);
  EXPECT_EQ(stats.files_to_transfer, 5);
  EXPECT_EQ(stats.files_transferred, 5);
  EXPECT_EQ(stats.bytes_to_transfer, 64000 + 64001 + 1200000 + 10);
  EXPECT_EQ(completion_code(s), 0);
}

// A file header as a hostile source writes it: a regular file "name" of the
// 64-bit size given, whatever its sign.
Bytes raw_descriptor(const std::string& name, uint32_t sequence, uint64_t size) {
  size_t length = (68 + name.size() + 1 + 7) & ~(size_t)7;
  Bytes e(length, 0);
  for (int i = 0; i < 4; ++i) e[i] = (unsigned char)(length >> (24 - 8 * i));
  e[4] = 1;
  for (int i = 0; i < 4; ++i) e[8 + i] = (unsigned char)(sequence >> (24 - 8 * i));
  for (int i = 0; i < 8; ++i) e[24 + i] = (unsigned char)(size >> (56 - 8 * i));
  e[40] = 0x81;  // a regular file, 0644
  e[41] = 0xa4;
  memcpy(e.data() + 68, name.data(), name.size());
  return e;
}

// A source whose manifest gives sizes no file can have, or sizes whose sum
// no count holds: the download ends with the manifest error, naming the
// cause, and nothing of it is written.
struct ImpossibleSizes {
  const char* shows;
  int files;
  uint64_t size;
  unsigned message;
};

class ImpossibleSizesTest : public ReceiveSideTest,
                            public ::testing::WithParamInterface<ImpossibleSizes> {};

TEST_P(ImpossibleSizesTest, EndTheDownloadNamingTheCause) {
  const ImpossibleSizes& c = GetParam();
  SCOPED_TRACE(c.shows);
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  Bytes stream;
  for (int i = 0; i < c.files; ++i) {
    Bytes e = raw_descriptor("f" + std::to_string(i), (uint32_t)i + 1, c.size);
    stream.insert(stream.end(), e.begin(), e.end());
  }
  Bytes packed(compressBound((uLong)stream.size()));
  uLongf packed_size = packed.size();
  ASSERT_EQ(compress(packed.data(), &packed_size, stream.data(), (uLong)stream.size()), Z_OK);
  ASSERT_LE(packed_size, (uLongf)DATA_ELEMENT_PAYLOAD_MAX);
  ASSERT_TRUE(send(element(ELEMENT_ACTIVATE_MANIFEST, 0, "")));
  ASSERT_TRUE(send(element(ELEMENT_MANIFEST_INFORMATION, 0,
                           std::string(packed.begin(), packed.begin() + (long)packed_size))));
  ASSERT_TRUE(send(element(ELEMENT_MANIFEST_TERMINATOR, 0, "")));
  EXPECT_TRUE(wait_until([&] { return completion_code(s) == SESSION_EXIT_MANIFEST; }))
      << completion_code(s) << "\n" << sinks_.all();
  EXPECT_TRUE(sinks_.raised(c.message)) << sinks_.all();
  EXPECT_FALSE(sinks_.raised(ELEMENT_MSG_NONE_FOUND)) << "not \"nothing found\"";
  for (int i = 0; i < c.files; ++i) EXPECT_FALSE(exists(dest("f" + std::to_string(i))));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, ImpossibleSizesTest,
    ::testing::Values(ImpossibleSizes{"minus one", 1, ~(uint64_t)0, MANIFEST_MSG_BAD_SIZE},
                      ImpossibleSizes{"past 2^53", 1, (uint64_t)1 << 62, MANIFEST_MSG_BAD_SIZE},
                      ImpossibleSizes{"1024 files of 2^53 bytes, past a signed count", 1024,
                                      (uint64_t)MANIFEST_SIZE_MAX, DECISION_MSG_TOTAL_TOO_LARGE}));

TEST_F(ReceiveSideTest, AByteCountMismatchLeavesTheTargetAndKeepsTheWorkFile) {
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  write_file(dest("keep.txt"), "the old content");
  std::vector<Source> files = {{"keep.txt", pattern(70000, 5)}};
  ASSERT_EQ(exchange_manifest(s, files).size(), 1u);
  send_file(files[0], -1, 69999);
  std::optional<WireElement> abort = answer();
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->type, ELEMENT_ABORT);
  EXPECT_EQ(abort->text(), "1 Byte count mismatch for file '" + dest("keep.txt") +
                               "', received 70000 instead of 69999.");
  EXPECT_TRUE(sinks_.raised(ELEMENT_MSG_BYTE_COUNT));
  EXPECT_EQ(read_file(dest("keep.txt")), "the old content");
  EXPECT_EQ(read_file(dest("#work_file#keep.txt")), files[0].content);

  // Acknowledged, the file waits for its retry, which ends correct.
  send(text_element(ELEMENT_ABORT_ACK, 1, "1"));
  send_file(files[0]);
  std::optional<WireElement> done = answer();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->type, ELEMENT_FILE_COMPLETE) << sinks_.all();
  EXPECT_EQ(read_file(dest("keep.txt")), files[0].content);
}

// A file cut off by the session's end leaves its target and keeps in its work
// file every byte received, with a valid checkpoint: a small file's written by
// the receiving thread, a large one's still with the writer thread.
struct Interrupted {
  const char* name;
  size_t size;
  size_t received;
};

class InterruptedFileTest : public ReceiveSideTest,
                            public ::testing::WithParamInterface<Interrupted> {};

TEST_P(InterruptedFileTest, LeavesTheTargetAndAValidCheckpoint) {
  const Interrupted c = GetParam();
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  write_file(dest("big.bin"), "the old content");
  std::vector<Source> files = {{"big.bin", pattern(c.size, 6)}};
  ASSERT_EQ(exchange_manifest(s, files).size(), 1u);
  send(text_element(ELEMENT_ACTIVATE_STREAM, 1, "1 fast"));
  for (size_t at = 0; at < c.received; at += STREAM_FILE_DATA_MAX)
    send(element(
        ELEMENT_DATA, 1,
        files[0].content.substr(at, std::min<size_t>(STREAM_FILE_DATA_MAX, c.received - at))));
  ASSERT_TRUE(wait_until([&] {
    session_stats stats;
    session_get_stats(s, &stats);
    return stats.target_file_bytes == (int64_t)c.received;
  })) << sinks_.all();
  terminate();

  EXPECT_EQ(read_file(dest("big.bin")), "the old content");
  // Compared by size and digest: a diff of megabytes says nothing.
  const std::string kept = read_file(dest("#work_file#big.bin"));
  EXPECT_EQ(kept.size(), c.received);
  EXPECT_EQ(sha1_of(kept), sha1_of(files[0].content.substr(0, c.received)));
  file_item* item = files[0].item();
  char work[SESSION_PATH_MAX + 1];
  EXPECT_EQ(checkpoint_file_matches(AT_FDCWD, dest("#chkpt_file#big.bin").c_str(), item->descriptor, work,
                                    sizeof work),
            1);
  EXPECT_EQ(std::string(work), dest("#work_file#big.bin"));
  file_item_free(item);
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, InterruptedFileTest,
    ::testing::Values(Interrupted{"SmallWrittenByTheReceiver", 1040000, 128000},
                      Interrupted{"PartOfTheWritersFirstChunk", 1500000, 128000},
                      Interrupted{"ChunksWithTheWriter", 6000000, 4200000}),
    [](const auto& info) { return std::string(info.param.name); });

// A work file that cannot grow (a full disk) fails its file with the cause,
// as the receiving thread's own write does for a small file and the writer
// thread's for a large one: nothing is counted done, the target stays, and
// the file taken again once there is room ends stored.
struct FullDisk {
  const char* name;
  size_t size;
  rlim_t room;
};

class FullDiskTest : public ReceiveSideTest, public ::testing::WithParamInterface<FullDisk> {};

TEST_P(FullDiskTest, FailsTheFileWithTheCauseAndCountsNothingDone) {
  const FullDisk c = GetParam();
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  write_file(dest("full.bin"), "the old content");
  std::vector<Source> files = {{"full.bin", pattern(c.size, 8)}};
  ASSERT_EQ(exchange_manifest(s, files).size(), 1u);
  std::optional<WireElement> abort;
  {
    brevanto::test::ScopedFileSizeLimit full(c.room);
    send_file(files[0]);
    abort = answer();
  }
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->type, ELEMENT_ABORT) << sinks_.all();
  EXPECT_EQ(abort->text(),
            "1 Error writing work file '" + dest("#work_file#full.bin") + "': File too large");
  EXPECT_TRUE(sinks_.raised(ELEMENT_MSG_WRITE_FAILED));
  session_stats stats;
  session_get_stats(s, &stats);
  EXPECT_EQ(stats.files_transferred, 0);
  EXPECT_EQ(read_file(dest("full.bin")), "the old content");

  send(text_element(ELEMENT_ABORT_ACK, 1, "1"));
  send_file(files[0]);
  std::optional<WireElement> done = answer();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->type, ELEMENT_FILE_COMPLETE) << sinks_.all();
  ASSERT_TRUE(transferred(s, 1)) << sinks_.all();
  EXPECT_TRUE(read_file(dest("full.bin")) == files[0].content);
}

INSTANTIATE_TEST_SUITE_P(Files, FullDiskTest,
                         ::testing::Values(FullDisk{"Small", 300000, 100000},
                                           FullDisk{"LargeFirstChunk", 3500000, 500000},
                                           FullDisk{"LargeLaterChunk", 5500000, 2600000}),
                         [](const auto& info) { return std::string(info.param.name); });

// A file is private while it is written; stored under its name it takes the
// source's mode as the umask allows (the usual 0666 when the source carries
// none), a folder the same with its owner keeping what it needs to write.
TEST_F(ReceiveSideTest, StoredFilesTakeTheSourcesModeAsTheUmaskAllows) {
  brevanto::test::ScopedUmask scope(027);
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  std::vector<Source> files = {
      {"tool", pattern(300, 1)},          {"shared", "", true},
      {"shared/notes", pattern(200, 2)},  {"locked", "", true},
      {"shared/open", pattern(100, 3)},   {"bare", pattern(50, 4)},
      {"shared/big", pattern(200000, 5)}, {"read-only", pattern(10, 6)},
      {"set-id", pattern(10, 7)},
  };
  const std::map<std::string, std::pair<unsigned, unsigned>> modes = {
      // name: the source's permissions, the stored ones under umask 027
      {"tool", {0755, 0750}},       {"shared", {0775, 0750}},      {"shared/notes", {0640, 0640}},
      {"locked", {0500, 0700}},     {"shared/open", {0666, 0640}}, {"bare", {07000, 0640}},
      {"shared/big", {0600, 0600}}, {"read-only", {0444, 0440}},   {"set-id", {06755, 0750}},
  };
  for (Source& f : files) f.permissions = modes.at(f.name).first;
  ASSERT_EQ(exchange_manifest(s, files).size(), files.size()) << sinks_.all();

  // Half of the big file: its work file is private meanwhile.
  const Source& big = files[6];
  send(text_element(ELEMENT_ACTIVATE_STREAM, 1, std::to_string(big.sequence) + " fast"));
  send(element(ELEMENT_DATA, 1, big.content.substr(0, 64000)));
  ASSERT_TRUE(wait_until([&] {
    session_stats stats;
    session_get_stats(s, &stats);
    return stats.target_file_bytes == 64000;
  })) << sinks_.all();
  struct stat work;
  ASSERT_EQ(stat(dest("shared/#work_file#big").c_str(), &work), 0);
  EXPECT_EQ(work.st_mode & 0777, 0600u);
  for (size_t at = 64000; at < big.content.size(); at += STREAM_FILE_DATA_MAX)
    send(element(ELEMENT_DATA, 1, big.content.substr(at, STREAM_FILE_DATA_MAX)));
  send(text_element(ELEMENT_DATA_TERMINATOR, 1, std::to_string(big.content.size())));
  for (const Source& f : files)
    if (!f.dir && &f != &big) send_file(f);
  ASSERT_TRUE(transferred(s, 7)) << sinks_.all();

  for (const Source& f : files) {
    struct stat st;
    ASSERT_EQ(lstat(dest(f.name).c_str(), &st), 0) << f.name;
    EXPECT_EQ(st.st_mode & 07777, modes.at(f.name).second) << f.name;
  }
  EXPECT_EQ(completion_code(s), 0);
}

// Files sent back to back: each is answered once it is stored, whole under
// its own name, with no side file left; the answers of a group come packed.
TEST_F(ReceiveSideTest, FilesSentBackToBackAreAnsweredOnceEachStoredWhole) {
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  constexpr int kFiles = 40;
  std::vector<Source> files;
  for (int i = 0; i < kFiles; ++i)
    files.push_back({"many/f" + std::to_string(i) + ".dat", pattern(1 + (size_t)i * 997, i)});
  ASSERT_EQ(exchange_manifest(s, files).size(), files.size()) << sinks_.all();
  for (const Source& f : files) send_file(f);
  std::map<uint32_t, int> answered;
  for (int i = 0; i < kFiles; ++i) {
    std::optional<WireElement> done = answer();
    ASSERT_TRUE(done);
    ASSERT_EQ(done->type, ELEMENT_FILE_COMPLETE) << sinks_.all();
    std::istringstream text(done->text());
    long long bytes = -1;
    uint32_t sequence = 0;
    text >> bytes >> sequence;
    const Source* f = find(files, sequence);
    ASSERT_NE(f, nullptr) << done->text();
    EXPECT_EQ(bytes, (long long)f->content.size()) << f->name;
    // Counted once its answer can go out: by then it is under its own name.
    EXPECT_EQ(read_file(dest(f->name)), f->content) << f->name;
    ++answered[sequence];
  }
  EXPECT_EQ(answered.size(), (size_t)kFiles);
  for (const auto& [sequence, times] : answered) EXPECT_EQ(times, 1) << sequence;
  ASSERT_TRUE(transferred(s, kFiles)) << sinks_.all();
  for (const auto& entry : std::filesystem::directory_iterator(dest("many")))
    EXPECT_EQ(entry.path().filename().string().find('#'), std::string::npos) << entry.path();
  EXPECT_EQ(completion_code(s), 0);
}

// Files each in a folder of their own, sent back to back, are stored in
// groups of what came while the group before was flushed, each group
// flushing every folder it renamed into. A group holds no more than a
// descriptor or two open at once, so even with a few descriptors to spare
// every file is stored, none given up for want of one.
TEST_F(ReceiveSideTest, FilesEachInAFolderOfTheirOwnAreStoredWithAFewDescriptorsToSpare) {
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  constexpr int kFiles = 200;
  std::vector<Source> files;
  for (int i = 0; i < kFiles; ++i)
    files.push_back({"d" + std::to_string(i) + "/f.dat", pattern(100 + (size_t)i, i)});
  ASSERT_EQ(exchange_manifest(s, files).size(), files.size()) << sinks_.all();
  {
    // The stream's work file, the group's one folder or file, and room.
    brevanto::test::ScopedDescriptorLimit few(4);
    for (const Source& f : files) send_file(f);
    for (int i = 0; i < kFiles; ++i) {
      std::optional<WireElement> done = answer();
      ASSERT_TRUE(done);
      ASSERT_EQ(done->type, ELEMENT_FILE_COMPLETE) << done->text() << "\n" << sinks_.all();
    }
  }
  ASSERT_TRUE(transferred(s, kFiles)) << sinks_.all();
  EXPECT_FALSE(sinks_.raised(RECEIVED_MSG_FLUSH_FAILED)) << sinks_.all();
  for (const Source& f : files) EXPECT_EQ(read_file(dest(f.name)), f.content) << f.name;
}

// A file whose name cannot be given to it is not counted done: the source
// hears why, the work file stays, and the file taken again ends stored.
TEST_F(ReceiveSideTest, AFileThatCannotTakeItsNameIsNotCountedDoneAndIsTakenAgain) {
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  std::vector<Source> files = {{"blocked.txt", pattern(5000, 7)}};
  ASSERT_EQ(exchange_manifest(s, files).size(), 1u);
  // A folder that is not empty takes the name after the manifest was answered.
  std::filesystem::create_directory(dest("blocked.txt"));
  write_file(dest("blocked.txt/inside"), "x");
  send_file(files[0]);
  std::optional<WireElement> abort = answer();
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->type, ELEMENT_ABORT) << sinks_.all();
  EXPECT_EQ(abort->text().rfind("1 Error renaming work file '" + dest("#work_file#blocked.txt") +
                                    "' to '" + dest("blocked.txt") + "': ",
                                0),
            0u)
      << abort->text();
  EXPECT_TRUE(sinks_.raised(RECEIVED_MSG_RENAME_FAILED));
  session_stats stats;
  session_get_stats(s, &stats);
  EXPECT_EQ(stats.files_transferred, 0);
  EXPECT_EQ(read_file(dest("#work_file#blocked.txt")), files[0].content);

  std::filesystem::remove_all(dest("blocked.txt"));
  send(text_element(ELEMENT_ABORT_ACK, 1, "1"));
  send_file(files[0]);
  std::optional<WireElement> done = answer();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->type, ELEMENT_FILE_COMPLETE) << sinks_.all();
  ASSERT_TRUE(transferred(s, 1)) << sinks_.all();
  EXPECT_EQ(read_file(dest("blocked.txt")), files[0].content);
  EXPECT_FALSE(exists(dest("#work_file#blocked.txt")));
}

// A download left by an earlier attempt: its work file and checkpoint.
class ResumeTest : public ReceiveSideTest {
 protected:
  void leave_partial(const Source& f, const std::string& work_bytes) {
    write_file(dest("#work_file#" + f.name), work_bytes);
    file_item* item = f.item();
    ASSERT_EQ(checkpoint_file_write(AT_FDCWD, dest("#chkpt_file#" + f.name).c_str(), item->descriptor,
                                    dest("#work_file#" + f.name).c_str()),
              0);
    file_item_free(item);
  }
};

TEST_F(ResumeTest, AMatchingEndBlockResumesAtTheWorkFilesEnd) {
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  std::vector<Source> files = {{"big.bin", pattern(6000000, 7)}};
  files[0].sequence = 1;
  leave_partial(files[0], files[0].content.substr(0, 5000000));
  std::vector<manifest_response> answers = exchange_manifest(s, files);
  ASSERT_EQ(answers.size(), 1u) << sinks_.all();
  const manifest_response& a = answers[0];
  EXPECT_EQ(a.code, MANIFEST_SENDFILE);
  EXPECT_EQ(a.checkpoint_offset, 5000000);
  ASSERT_EQ(a.version, 2);
  EXPECT_EQ(a.end_block.start, 4000000u);
  EXPECT_EQ(a.end_block.length, 1000000u);
  EXPECT_EQ(a.end_block.digest_id, 1u);
  EXPECT_EQ(std::string((const char*)a.end_block.digest, 20),
            sha1_of(files[0].content.substr(4000000, 1000000)));

  send_file(files[0], 5000000);
  std::optional<WireElement> done = answer();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->type, ELEMENT_FILE_COMPLETE) << sinks_.all();
  EXPECT_EQ(done->text(), "1000000 1");
  EXPECT_EQ(read_file(dest("big.bin")), files[0].content);
  ASSERT_TRUE(transferred(s, 1));
  EXPECT_FALSE(exists(dest("#chkpt_file#big.bin")));
}

// A file I/O that stores every byte inverted, as an encrypting one stores
// cipher text: the end block must cover the bytes as it stores them.
double inverting_set_file_pointer(void*, int fd, double offset, evp_md_ctx_st* digest) {
  off_t at = lseek(fd, 0, SEEK_CUR);
  if (digest == nullptr || offset <= (double)at) return (double)lseek(fd, (off_t)offset, SEEK_SET);
  std::string bytes((size_t)(offset - (double)at), '\0');
  ssize_t n = read(fd, bytes.data(), bytes.size());
  if (n < 0) return -1;
  for (ssize_t i = 0; i < n; ++i) bytes[(size_t)i] = (char)~bytes[(size_t)i];
  EVP_DigestUpdate(digest, bytes.data(), (size_t)n);
  return (double)(at + n);
}

TEST_F(ResumeTest, TheEndBlockCoversTheBytesAsTheFileIoStoresThem) {
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  // The processing thread decides under the data lock.
  session_data_lock(s);
  s->io.xvq_set_file_pointer = inverting_set_file_pointer;
  session_data_unlock(s);
  std::vector<Source> files = {{"big.bin", pattern(1500000, 13)}};
  files[0].sequence = 1;
  const std::string held = files[0].content.substr(0, 1200000);
  leave_partial(files[0], held);
  std::vector<manifest_response> answers = exchange_manifest(s, files);
  ASSERT_EQ(answers.size(), 1u) << sinks_.all();
  ASSERT_EQ(answers[0].version, 2);
  EXPECT_EQ(answers[0].end_block.start, 200000u);
  std::string stored = held.substr(200000);
  for (char& c : stored) c = (char)~c;
  EXPECT_EQ(std::string((const char*)answers[0].end_block.digest, 20), sha1_of(stored));
}

TEST_F(ResumeTest, AnAlteredEndBlockRestartsTheFileAndStillEndsCorrect) {
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  std::vector<Source> files = {{"big.bin", pattern(1200000, 8)}};
  files[0].sequence = 1;
  std::string altered = files[0].content.substr(0, 300000);
  altered[299999] ^= 1;
  leave_partial(files[0], altered + std::string(1000, 'x'));
  std::vector<manifest_response> answers = exchange_manifest(s, files);
  ASSERT_EQ(answers.size(), 1u) << sinks_.all();
  ASSERT_EQ(answers[0].version, 2);
  EXPECT_EQ(answers[0].end_block.start, 0u);
  EXPECT_EQ(answers[0].end_block.length, 301000u);
  // The source's block differs: it starts the file again from 0.
  EXPECT_NE(std::string((const char*)answers[0].end_block.digest, 20),
            sha1_of(files[0].content.substr(0, 301000)));
  send_file(files[0], 0);
  std::optional<WireElement> done = answer();
  ASSERT_TRUE(done);
  EXPECT_EQ(done->type, ELEMENT_FILE_COMPLETE) << sinks_.all();
  EXPECT_EQ(read_file(dest("big.bin")), files[0].content);
  // What was offered and not taken is no longer counted as skipped.
  ASSERT_TRUE(transferred(s, 1));
  session_stats stats;
  session_get_stats(s, &stats);
  EXPECT_EQ(stats.file_bytes_skipped, 0);
  EXPECT_EQ(stats.target_file_bytes, 1200000);
}

TEST_F(ResumeTest, AResumedFileThatFailsTakesBackOnlyTheBytesItMoved) {
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  std::vector<Source> files = {{"big.bin", pattern(1200000, 12)}};
  files[0].sequence = 1;
  leave_partial(files[0], files[0].content.substr(0, 1100000));
  std::vector<manifest_response> answers = exchange_manifest(s, files);
  ASSERT_EQ(answers.size(), 1u) << sinks_.all();
  ASSERT_EQ(answers[0].checkpoint_offset, 1100000);
  auto stats = [&] {
    session_stats record;
    session_get_stats(s, &record);
    return record;
  };
  // The source gives up on the file after one element each time (a full
  // disk on its side), until the engine's retries run out.
  for (int attempt = 0; attempt <= SESSION_RETRIES_DEFAULT; ++attempt) {
    SCOPED_TRACE(attempt);
    send(text_element(ELEMENT_ACTIVATE_STREAM, 1, "1 fast"));
    send(text_element(ELEMENT_SET_LOCATION, 1, "1100000"));
    send(element(ELEMENT_DATA, 1, files[0].content.substr(1100000, 64000)));
    ASSERT_TRUE(wait_until([&] { return stats().target_file_bytes == 64000; })) << sinks_.all();
    send(text_element(ELEMENT_ABORT, 1, "1 No space left on device"));
    std::optional<WireElement> ack = answer();
    ASSERT_TRUE(ack);
    EXPECT_EQ(ack->type, ELEMENT_ABORT_ACK);
    ASSERT_TRUE(wait_until([&] { return stats().target_file_bytes <= 0; }));
    EXPECT_EQ(stats().target_file_bytes, 0) << "only the bytes of this try are taken back";
  }
  ASSERT_TRUE(wait_until([&] { return stats().files_failed == 1; })) << sinks_.all();
  EXPECT_EQ(stats().target_file_bytes, 0);
  EXPECT_EQ(stats().file_bytes_skipped, 1100000) << "the resumed part counts once";
}

TEST_F(ResumeTest, ACheckpointIsTrustedOnlyForTheWorkFileThisSessionDerives) {
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  brevanto::test::TempDir elsewhere;
  std::string outside = elsewhere.str() + "/secret";
  write_file(outside, pattern(2000000, 9));
  std::vector<Source> files = {{"big.bin", pattern(1200000, 9)}};
  files[0].sequence = 1;
  file_item* item = files[0].item();
  ASSERT_EQ(checkpoint_file_write(AT_FDCWD, dest("#chkpt_file#big.bin").c_str(), item->descriptor,
                                  outside.c_str()),
            0);
  file_item_free(item);
  std::vector<manifest_response> answers = exchange_manifest(s, files);
  ASSERT_EQ(answers.size(), 1u) << sinks_.all();
  EXPECT_EQ(answers[0].checkpoint_offset, 0);
  EXPECT_EQ(answers[0].version, 1);
  EXPECT_EQ(read_file(outside), pattern(2000000, 9));
}

TEST_F(ResumeTest, AWorkFileThatIsALinkIsNeverWrittenThrough) {
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  brevanto::test::TempDir elsewhere;
  std::string outside = elsewhere.str() + "/victim";
  write_file(outside, "untouched");
  std::vector<Source> files = {{"small.txt", pattern(5000, 10)}};
  ASSERT_EQ(exchange_manifest(s, files).size(), 1u);
  // Planted after the manifest was answered, before the file is opened.
  ASSERT_EQ(symlink(outside.c_str(), dest("#work_file#small.txt").c_str()), 0);
  send(text_element(ELEMENT_ACTIVATE_STREAM, 1, "1 fast"));
  std::optional<WireElement> abort = answer();
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->type, ELEMENT_ABORT);
  EXPECT_NE(sinks_.text_of(SESSION_MSG_THROUGH_LINK).find("link=#work_file#small.txt"),
            std::string::npos)
      << sinks_.all();
  EXPECT_EQ(read_file(outside), "untouched");
}

TEST_F(ResumeTest, AResumeLocationBeyondTheBytesHeldIsRefused) {
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  std::vector<Source> files = {{"small.txt", pattern(5000, 11)}};
  ASSERT_EQ(exchange_manifest(s, files).size(), 1u);
  send(text_element(ELEMENT_ACTIVATE_STREAM, 1, "1 fast"));
  send(text_element(ELEMENT_SET_LOCATION, 1, "4000"));
  std::optional<WireElement> abort = answer();
  ASSERT_TRUE(abort);
  EXPECT_EQ(abort->type, ELEMENT_ABORT);
  EXPECT_TRUE(sinks_.raised(ELEMENT_MSG_SEEK_FAILED));
  EXPECT_FALSE(exists(dest("small.txt")));
}

TEST_F(ReceiveSideTest, NamesThatLeaveTheDestinationAreRefusedAndCountedAsFailed) {
  // The destination inside a folder of the test's own, so nothing can be
  // missed beside it.
  std::string inner = dir_.str() + "/dest";
  ASSERT_EQ(mkdir(inner.c_str(), 0700), 0);
  set("destination_dir", inner);
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  struct Case {
    const char* name;
    const char* shows;
  } cases[] = {
      {"../x", "a parent step"},
      {"a/../../x", "a parent step further in"},
      {"..\\x", "a parent step written with a backslash"},
      {".", "the destination itself"},
      {"./", "the destination itself, with a slash"},
      {"a/./x", "a current-folder step"},
      {".\\x", "a current-folder step written with a backslash"},
      {"a\x01" "b", "a control character"},
      {"line\nbreak", "a line feed"},
      {"del\x7f", "DEL"},
  };
  std::vector<Source> files;
  for (const Case& c : cases) files.push_back({c.name, "evil"});
  files.push_back({"fine.txt", "good"});
  std::vector<manifest_response> answers = exchange_manifest(s, files);
  ASSERT_EQ(answers.size(), files.size()) << sinks_.all();
  for (const manifest_response& a : answers) {
    const Source* f = find(files, a.sequence);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(a.code, f->name == "fine.txt" ? MANIFEST_SENDFILE : MANIFEST_SKIPFILE_ERROR)
        << f->name;
  }
  EXPECT_TRUE(sinks_.raised(DECISION_MSG_UNSAFE_NAME));
  send_file(files.back());
  ASSERT_TRUE(answer());
  EXPECT_EQ(read_file(inner + "/fine.txt"), "good");
  std::vector<std::string> beside;
  for (const auto& entry : std::filesystem::directory_iterator(dir_.str()))
    beside.push_back(entry.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"dest"});
  ASSERT_TRUE(transferred(s, 1));
  session_stats stats;
  session_get_stats(s, &stats);
  EXPECT_EQ(stats.files_failed, (int)std::size(cases));
  EXPECT_EQ(stats.files_transferred, 1);
}

// Whether a delivered message's text has the field `name` with exactly `value`.
bool has_field(const std::string& text, const std::string& name, const std::string& value) {
  const std::string field = name + "=" + value;
  for (size_t at = text.find(field); at != std::string::npos; at = text.find(field, at + 1)) {
    size_t next = at + field.size();
    if (next == text.size() || !isprint((unsigned char)text[next])) return true;
  }
  return false;
}

// A download that refuses hidden names: a name with a part beginning with
// "." below the destination is answered as an error at any depth and nothing
// is made for it; one message names each hidden part (what lies inside it
// comes without another), and the rest of the download arrives.
TEST_F(ReceiveSideTest, HiddenNamesAreRefusedAndTheRestOfTheDownloadArrives) {
  set("hidden_names", "refuse");
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  std::vector<Source> files = {
      {".config/autostart/evil.desktop", "evil"},
      {".config/autostart", "", true},
      {".config", "", true},
      {".profile", "evil"},
      {"docs/.git/config", "evil"},
      {"docs/a/b/.hidden", "evil"},
      {"..x", "evil"},
      {"docs/a/b/seen.txt", "good"},
      {"docs/name.with.dots", "good"},
  };
  std::vector<manifest_response> answers = exchange_manifest(s, files);
  ASSERT_EQ(answers.size(), files.size()) << sinks_.all();
  for (const manifest_response& a : answers) {
    const Source* f = find(files, a.sequence);
    ASSERT_NE(f, nullptr);
    const bool hidden = received_name_hidden(f->name.c_str()) != 0;
    EXPECT_EQ(a.code, hidden ? MANIFEST_SKIPFILE_ERROR
                      : f->dir ? MANIFEST_DONEFILE
                               : MANIFEST_SENDFILE)
        << f->name;
  }
  send_those_holding(files, "good", s);
  for (const Source& f : files)
    if (f.content == "good") EXPECT_EQ(read_file(dest(f.name)), "good");
  for (const auto& entry : std::filesystem::recursive_directory_iterator(dir_.path())) {
    const std::string below = entry.path().lexically_relative(dir_.path()).string();
    EXPECT_EQ(received_name_hidden(below.c_str()), 0u) << below << " was made";
  }
  const std::vector<std::string> named = sinks_.messages_with(DECISION_MSG_HIDDEN_NAME);
  EXPECT_EQ(named.size(), 5u) << sinks_.all();
  for (const char* part : {".config", ".profile", "docs/.git", "docs/a/b/.hidden", "..x"}) {
    EXPECT_TRUE(std::any_of(named.begin(), named.end(), [&](const std::string& text) {
      return has_field(text, "part", part);
    })) << part << "\n" << sinks_.all();
  }
  session_stats stats;
  session_get_stats(s, &stats);
  EXPECT_EQ(stats.names_refused, 7);
  EXPECT_EQ(stats.files_failed, 5);
}

// A symbolic link inside the destination, at any depth, that leads out of
// it: nothing is written through it, each name on its way is refused naming
// the link, and the others arrive.
TEST_F(ReceiveSideTest, NoFileIsWrittenThroughALinkInsideTheDestination) {
  brevanto::test::TempDir outside;
  ASSERT_EQ(mkdir(dest("real").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dest("real/deeper").c_str(), 0700), 0);
  for (const char* at : {"out", "real/out", "real/deeper/out"})
    ASSERT_EQ(symlink(outside.str().c_str(), dest(at).c_str()), 0);
  const std::string escape = outside.str() + "/escape.txt";
  ASSERT_EQ(symlink(escape.c_str(), dest("escape.txt").c_str()), 0);
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  std::vector<Source> files = {
      {"out/evil.desktop", "evil"},
      {"out/sub", "", true},
      // A folder named where the link stands would take its place.
      {"out", "", true},
      {"real/out/evil.desktop", "evil"},
      {"real/deeper/out/new/evil.desktop", "evil"},
      {"real/deeper/fine.txt", "good"},
      // A link standing where the file goes is replaced, never followed.
      {"escape.txt", "good"},
  };
  std::vector<manifest_response> answers = exchange_manifest(s, files);
  ASSERT_EQ(answers.size(), files.size()) << sinks_.all();
  for (const manifest_response& a : answers) {
    const Source* f = find(files, a.sequence);
    ASSERT_NE(f, nullptr);
    const bool arrives = f->content == "good";
    EXPECT_EQ(a.code, arrives ? MANIFEST_SENDFILE : MANIFEST_SKIPFILE_ERROR) << f->name;
  }
  send_those_holding(files, "good", s);
  EXPECT_EQ(read_file(dest("real/deeper/fine.txt")), "good");
  struct stat st;
  ASSERT_EQ(lstat(dest("escape.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link itself was replaced";
  EXPECT_TRUE(std::filesystem::is_empty(outside.path())) << "written through a link";
  EXPECT_TRUE(std::filesystem::is_symlink(dest("out"))) << "the link was replaced";
  const std::vector<std::string> named = sinks_.messages_with(SESSION_MSG_THROUGH_LINK);
  EXPECT_EQ(named.size(), 5u) << sinks_.all();
  for (const char* link : {"out", "real/out", "real/deeper/out"}) {
    EXPECT_TRUE(std::any_of(named.begin(), named.end(), [&](const std::string& text) {
      return has_field(text, "link", link);
    })) << link << "\n" << sinks_.all();
  }
  session_stats stats;
  session_get_stats(s, &stats);
  EXPECT_EQ(stats.names_refused, 5);
}

// A folder on a file's way becomes a link to elsewhere while the file comes.
class LinkOnTheWayTest : public ReceiveSideTest {
 protected:
  // Receives "a/b/f.txt", the folder "a/b" swapped for a link before its
  // data or after it, when only the end and the store's rename are left.
  // Nothing lands outside, and the file is refused as it would have been had
  // the link been there first.
  void receive_with_swap(bool before_data) {
    brevanto::test::TempDir outside;
    session* s = downloading();
    ASSERT_NE(s, nullptr) << sinks_.all();
    std::vector<Source> files = {{"a/b/f.txt", pattern(5000, 12)}};
    ASSERT_EQ(exchange_manifest(s, files).size(), 1u);
    ASSERT_TRUE(std::filesystem::is_directory(dest("a/b"))) << "made while answered";
    const auto swap = [&] {
      std::filesystem::rename(dest("a/b"), dest("a/was-b"));
      ASSERT_EQ(symlink(outside.str().c_str(), dest("a/b").c_str()), 0);
    };
    if (before_data) swap();
    const Source& f = files[0];
    send(text_element(ELEMENT_ACTIVATE_STREAM, 1, std::to_string(f.sequence) + " fast"));
    send(element(ELEMENT_DATA, 1, f.content));
    if (!before_data) {
      const std::string work = dest("a/b/#work_file#f.txt");
      ASSERT_TRUE(wait_until([&] {
        struct stat st;
        return lstat(work.c_str(), &st) == 0 && (size_t)st.st_size == f.content.size();
      })) << sinks_.all();
      swap();
    }
    send(text_element(ELEMENT_DATA_TERMINATOR, 1, std::to_string(f.content.size())));
    std::optional<WireElement> abort = answer();
    ASSERT_TRUE(abort);
    EXPECT_EQ(abort->type, ELEMENT_ABORT) << sinks_.all();
    EXPECT_NE(abort->text().find("would be written through a symbolic link"), std::string::npos)
        << abort->text();
    EXPECT_TRUE(has_field(sinks_.text_of(SESSION_MSG_THROUGH_LINK), "link", "a/b"))
        << sinks_.all();
    EXPECT_TRUE(std::filesystem::is_empty(outside.path())) << "written through a link";
    EXPECT_FALSE(exists(dest("a/was-b/f.txt")));
    EXPECT_TRUE(wait_until([&] {
      session_stats stats;
      session_get_stats(s, &stats);
      return stats.names_refused == 1;
    })) << sinks_.all();
  }
};

TEST_F(LinkOnTheWayTest, BeforeTheFilesDataNothingIsWrittenThroughIt) {
  receive_with_swap(true);
}

TEST_F(LinkOnTheWayTest, BeforeTheFileTakesItsNameNothingIsWrittenThroughIt) {
  receive_with_swap(false);
}

TEST_F(ReceiveSideTest, RequestedFilesTheSourceDoesNotNameAreReported) {
  set("files", "here.txt\\\\nmissing.txt");
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  std::vector<Source> files = {{"here.txt", "x"}};
  ASSERT_EQ(exchange_manifest(s, files).size(), 1u);
  EXPECT_TRUE(wait_until([&] { return session_manifest_complete(s) == 1; })) << sinks_.all();
  std::vector<std::string> missing = sinks_.messages_with(MANIFEST_STREAM_MSG_MISSING_FILE);
  ASSERT_EQ(missing.size(), 1u) << sinks_.all();
  EXPECT_NE(missing[0].find("missing.txt"), std::string::npos) << missing[0];
  EXPECT_EQ(completion_code(s), 0);
}

TEST_F(ReceiveSideTest, TheSourcesCompletionAfterTheManifestSeesEveryMissingName) {
  set("files", "here.txt\\\\nmissing.txt");
  // A source with nothing to send ends the transfer as soon as it has the
  // manifest's end: by then every missing name counts, or the end would read
  // as an error another attempt could mend.
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  std::vector<Source> files = {{"here.txt", "x"}};
  ASSERT_EQ(exchange_manifest(s, files).size(), 1u);
  session_set_state(s, SESSION_STATE_WAITING_SLAVE_COMPLETION);
  session_on_agent_command(s, "complete 26");
  EXPECT_EQ(completion_code(s), SESSION_EXIT_MISSING_FILE) << sinks_.all();
  EXPECT_EQ(sinks_.messages_with(MANIFEST_STREAM_MSG_MISSING_FILE).size(), 1u) << sinks_.all();
}

TEST_F(ReceiveSideTest, TheManifestEndIsSeenFromAnotherThreadWithoutARace) {
  set("files", "here.txt");
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  // The transfer library asks from its own thread while the processing
  // thread marks the end: ThreadSanitizer sees every read that lacks the lock.
  std::atomic<bool> seen{false};
  std::thread watcher([&] {
    const auto deadline = std::chrono::steady_clock::now() + brevanto::test::kWaitBound;
    while (session_manifest_complete(s) != 1 && std::chrono::steady_clock::now() < deadline) {
    }
    seen = session_manifest_complete(s) == 1;
  });
  std::vector<Source> files = {{"here.txt", "x"}};
  EXPECT_EQ(exchange_manifest(s, files).size(), 1u);
  watcher.join();
  EXPECT_TRUE(seen) << sinks_.all();
}

TEST_F(ReceiveSideTest, AManifestNamingNoRequestedFileEndsTheTransfer) {
  set("files", "missing.txt");
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  send(element(ELEMENT_ACTIVATE_MANIFEST, 0, ""));
  send(element(ELEMENT_MANIFEST_TERMINATOR, 0, ""));
  EXPECT_TRUE(wait_until([&] { return completion_code(s) == SESSION_EXIT_MANIFEST; }))
      << sinks_.all();
  EXPECT_TRUE(sinks_.raised(ELEMENT_MSG_NONE_FOUND));
}

// Elements a source may not send; each ends the transfer as a protocol error.
struct Violation {
  std::string bytes;
  int message;
  const char* shows;
};
void PrintTo(const Violation& v, std::ostream* out) { *out << v.shows; }

class ProtocolViolationTest : public ReceiveSideTest,
                              public ::testing::WithParamInterface<Violation> {};

TEST_P(ProtocolViolationTest, EndsTheTransferWithTheProtocolErrorCode) {
  session* s = downloading();
  ASSERT_NE(s, nullptr) << sinks_.all();
  ASSERT_TRUE(send(GetParam().bytes));
  EXPECT_TRUE(wait_until([&] { return completion_code(s) == SESSION_EXIT_COMMUNICATION; }))
      << sinks_.all();
  EXPECT_TRUE(sinks_.raised(GetParam().message));
}

INSTANTIATE_TEST_SUITE_P(
    Elements, ProtocolViolationTest,
    ::testing::Values(
        Violation{element(ELEMENT_DATA, 2, "x"), ELEMENT_MSG_MALFORMED, "stream byte 2"},
        Violation{text_element(ELEMENT_ACTIVATE_STREAM, 1, "99 fast"), ELEMENT_MSG_BAD_ACTIVATE,
                  "an activate_stream for no announced file"},
        Violation{element(ELEMENT_DATA, 1, "x"), ELEMENT_MSG_UNEXPECTED, "data on an idle stream"},
        Violation{text_element(ELEMENT_FILE_COMPLETE, 1, "1 1"), ELEMENT_MSG_UNEXPECTED,
                  "a file-complete on a download"},
        Violation{element(ELEMENT_MANIFEST_INFORMATION, 0, "zz"), ELEMENT_MSG_UNEXPECTED,
                  "manifest entries before the manifest was activated"}),
    [](const ::testing::TestParamInfo<Violation>& info) {
      std::string name;
      for (const char* c = info.param.shows; *c; ++c)
        if (isalnum((unsigned char)*c)) name += *c;
      return name;
    });

}  // namespace
}  // namespace channel_test
