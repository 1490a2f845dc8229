#include "server/user_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/config_error.h"
#include "tests/support/temp_dir.h"

namespace brevanto::server {
namespace {

using test::TempDir;

TEST(UserStore, ChecksPasswordsAgainstTheSaltedHashes) {
  TempDir dir;
  auto file = dir / "users";
  UserStore::add_user(file, "alice", "correct horse", 1000);
  UserStore::add_user(file, "bob", "correct horse", 1000);
  UserStore store(file);
  EXPECT_NO_THROW(store.check());
  EXPECT_EQ(store.verify("alice", "correct horse"), UserStore::Verdict::accepted);
  EXPECT_EQ(store.verify("alice", "correct horse "), UserStore::Verdict::wrong_password);
  EXPECT_EQ(store.verify("alice", ""), UserStore::Verdict::wrong_password);
  EXPECT_EQ(store.verify("Alice", "correct horse"), UserStore::Verdict::unknown_user);
  EXPECT_EQ(store.verify("carol", "correct horse"), UserStore::Verdict::unknown_user);

  // Same password, own salts: the stored hashes differ.
  std::string text = TempDir::read(file);
  auto hash_of = [&](const std::string& name) {
    size_t line = text.find(name + ":");
    size_t end = text.find('\n', line);
    return text.substr(text.rfind(':', end) + 1, end - text.rfind(':', end) - 1);
  };
  EXPECT_NE(hash_of("alice"), hash_of("bob"));
}

TEST(UserStore, UsersAddedWhileRunningCountAtOnceAndAMissingFileIsUnavailable) {
  TempDir dir;
  auto file = dir / "users";
  UserStore store(file);
  EXPECT_EQ(store.verify("alice", "pw"), UserStore::Verdict::unavailable);
  UserStore::add_user(file, "alice", "pw", 1000);
  EXPECT_EQ(store.verify("alice", "pw"), UserStore::Verdict::accepted);
}

TEST(UserStore, CheckNamesTheFaultyLine) {
  TempDir dir;
  UserStore::add_user(dir / "good", "alice", "pw", 1000);
  const std::string good = TempDir::read(dir / "good");
  const std::string alice = good.substr(good.find("alice:"));
  struct Case {
    const char* name;
    std::string line;
    const char* message;
  } cases[] = {
      {"too few fields", "alice:pbkdf2-sha256:1000:c2FsdHNhbHQ=\n", "expected name:"},
      {"unknown scheme", "alice:md5:1000:c2FsdHNhbHQ=:aGFzaA==\n", "unknown hash scheme 'md5'"},
      {"iterations below the floor", "alice:pbkdf2-sha256:999:c2FsdHNhbHQ=:aGFzaA==\n",
       "iteration count"},
      {"iterations not a number", "alice:pbkdf2-sha256:1e3:c2FsdHNhbHQ=:aGFzaA==\n",
       "iteration count"},
      {"salt not base64", "alice:pbkdf2-sha256:1000:%%%%:aGFzaA==\n", "salt"},
      {"hash of the wrong size", "alice:pbkdf2-sha256:1000:c2FsdHNhbHQ=:aGFzaA==\n", "hash"},
      {"name that is a path", "../x" + alice.substr(5), "invalid user name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto file = dir.write("users", "# users\n\n" + alice + c.line);
    chmod(file.c_str(), 0600);
    try {
      UserStore(file).check();
      ADD_FAILURE() << "accepted";
    } catch (const ConfigError& e) {
      std::string message = e.what();
      EXPECT_NE(message.find("line 4"), std::string::npos) << message;
      EXPECT_NE(message.find(c.message), std::string::npos) << message;
    }
  }
}

TEST(UserStore, CheckRefusesAFileOthersCanReadOrOneWithoutUsers) {
  TempDir dir;
  auto file = dir / "users";
  UserStore::add_user(file, "alice", "pw", 1000);
  chmod(file.c_str(), 0644);
  EXPECT_THROW(UserStore(file).check(), ConfigError);
  dir.write("users", "# nobody\n");
  chmod(file.c_str(), 0600);
  EXPECT_THROW(UserStore(file).check(), ConfigError);
}

TEST(UserStore, NamesAreThoseThatCanBeFolders) {
  for (const char* name : {"alice", "a.b-c_d@example.org", "A1"})
    EXPECT_TRUE(UserStore::is_valid_name(name)) << name;
  for (const char* name : {"", ".", "..", ".hidden", "a/b", "a:b", "a b", "a\"b"}) {
    EXPECT_FALSE(UserStore::is_valid_name(name)) << name;
  }
  EXPECT_TRUE(UserStore::is_valid_name(std::string(64, 'a')));
  EXPECT_FALSE(UserStore::is_valid_name(std::string(65, 'a')));
}

}  // namespace
}  // namespace brevanto::server
