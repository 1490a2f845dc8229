#pragma once
// What the end-to-end tests share: a transfer server allowing every
// encryption mode, a work folder, files of known content and engine jobs
// aimed at the server.

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "engine/session/session_control.h"
#include "tests/support/engine_attempt.h"
#include "tests/support/temp_dir.h"
#include "tests/support/transfer_server_fixture.h"

namespace brevanto::test {

// Engine mode and the server's name for it.
struct EncryptionMode {
  const char* engine;
  const char* server;
};
inline void PrintTo(const EncryptionMode& mode, std::ostream* out) { *out << mode.engine; }
inline constexpr EncryptionMode kModes[] = {{"strong", "high"}, {"none", "none"}, {"unsigned", "off"}};

// `size` bytes drawn from `seed`: the same seed gives the same content.
inline std::string seeded_bytes(size_t size, uint32_t seed) {
  std::mt19937 generator(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) c = static_cast<char>(generator() & 0xff);
  return bytes;
}

// Size of `file`, -1 when it is not there.
inline int64_t size_of(const std::filesystem::path& file) {
  std::error_code error;
  auto size = std::filesystem::file_size(file, error);
  return error ? -1 : static_cast<int64_t>(size);
}

// How often `part` occurs in `text`.
inline size_t count(const std::string& text, const std::string& part) {
  size_t found = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) found++;
  return found;
}

inline void write_file(const std::filesystem::path& file, const std::string& content) {
  std::filesystem::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
}

// The storage folder belongs to the test, not to the server, so that a
// stopped server can be followed by a new one (new port, new certificate)
// over the same files.
class E2eTest : public ::testing::Test {
 protected:
  E2eTest() {
    std::filesystem::create_directories(storage_);
    start_server();
  }

  // A new server over the same storage, allowing `modes` (server names),
  // with further `settings` on its command line.
  void start_server(std::vector<std::string> modes = {"high", "none", "off"},
                    const std::vector<std::string>& settings = {}) {
    server_.reset();
    TransferServerOptions options;
    options.encryption_modes = std::move(modes);
    options.log_level = "info";
    options.extra_arguments = {"--storage-root", storage_.string()};
    options.extra_arguments.insert(options.extra_arguments.end(), settings.begin(), settings.end());
    server_ = std::make_unique<TransferServerFixture>(options);
  }

  EngineJob job(const std::string& direction, const std::string& destination,
                std::vector<std::string> files, const std::string& encrypt = "strong") const {
    EngineJob job;
    job.direction = direction;
    job.destination = destination;
    job.files = std::move(files);
    job.encrypt = encrypt;
    aim(job);
    return job;
  }
  // Points a job at the server now running.
  void aim(EngineJob& job) const {
    job.port = server_->port();
    job.ca_file = server_->ca_file();
  }
  // The first attempt of a download whose writes stop at `gate` while the
  // server stops, so that it ends with its file left for the next attempt.
  EngineAttempt download_cut_by_the_server(EngineRun& run, WriteGate& gate) {
    EngineAttempt cut = run.attempt([&](session*) {
      ASSERT_TRUE(gate.reached.wait());
      server_->stop();
      gate.release.open();
    });
    EXPECT_NE(cut.completion, SESSION_EXIT_SUCCESS);
    EXPECT_EQ(cut.files_left, 1) << cut.messages;
    return cut;
  }
  // Where an upload to "/<name>" lands.
  std::filesystem::path stored(const std::string& name) const { return storage_ / "alice" / name; }

  TempDir work_;
  std::filesystem::path storage_ = work_ / "storage";
  std::unique_ptr<TransferServerFixture> server_;
};

}  // namespace brevanto::test
