/*
 * Exercises the users file from both ends: add_user writes it, while verify and check judge what
 * it holds and is_valid_name what may name a user. Tests that need a file make it in a temporary
 * directory of their own, so none sees another's users. A store is made from a path and follows
 * later changes of the file, which is why some tests rewrite it under a live store and expect the
 * next verdict to differ.
 */
#include "server/user_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "server/config_error.h"
#include "tests/support/temp_dir.h"

namespace brevanto::server {
namespace {

using test::TempDir;

// A users file in `dir` with alice and bob, each with a cheap derivation.
std::filesystem::path alice_and_bob(const TempDir& dir, const char* alices, const char* bobs) {
  auto file = dir / "users";
  // 1000 is the lowest iteration count that check accepts (999 is refused below), which keeps the
  // tests fast.
  UserStore::add_user(file, "alice", alices, 1000);
  UserStore::add_user(file, "bob", bobs, 1000);
  return file;
}

TEST(UserStore, ChecksPasswordsAgainstTheSaltedHashes) {
  TempDir dir;
  auto file = alice_and_bob(dir, "correct horse", "correct horse");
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
    // The hash is the last field, from after the line's last colon up to the line break: with the
    // colon at 40 and the break at 85, it starts at 41 and is 44 characters long.
    return text.substr(text.rfind(':', end) + 1, end - text.rfind(':', end) - 1);
  };
  EXPECT_NE(hash_of("alice"), hash_of("bob"));
}

// A data channel logs on right after its control channel: a password just
// accepted is accepted again without a derivation, but only while the
// user's line is unchanged; a wrong password and an unknown user always cost
// one.
TEST(UserStore, APasswordJustAcceptedIsNotDerivedAgain) {
  TempDir dir;
  auto file = alice_and_bob(dir, "first", "bobs");
  UserStore store(file);
  // The steps build on each other in one store, so their order matters. A wrong password doesn't
  // drop the remembered one: after firsT costs a derivation, first is still free.
  struct Step {
    const char* what;
    const char* user;
    const char* password;
    UserStore::Verdict verdict;
    uint64_t derived;                    // derivations the step costs
    const char* new_password = nullptr;  // alice's password changes first
  } steps[] = {
      {"first logon", "alice", "first", UserStore::Verdict::accepted, 1},
      {"the data channel's logon", "alice", "first", UserStore::Verdict::accepted, 0},
      {"a wrong password after it", "alice", "firsT", UserStore::Verdict::wrong_password, 1},
      {"the right one again", "alice", "first", UserStore::Verdict::accepted, 0},
      {"another user's password", "bob", "first", UserStore::Verdict::wrong_password, 1},
      {"an unknown user", "carol", "first", UserStore::Verdict::unknown_user, 1},
      {"the old password after a change", "alice", "first", UserStore::Verdict::wrong_password, 1,
       "second"},
      {"the new one", "alice", "second", UserStore::Verdict::accepted, 1},
      {"the new one again", "alice", "second", UserStore::Verdict::accepted, 0},
      {"the same password given anew (new salt)", "alice", "second", UserStore::Verdict::accepted,
       1, "second"},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.what);
    // add_user is not called on the store, which has to notice the changed line by itself. In the
    // last step the password stays the same and only the salt is new, yet a derivation is due
    // again.
    if (step.new_password) UserStore::add_user(file, "alice", step.new_password, 1000);
    uint64_t before = store.derivations();
    EXPECT_EQ(store.verify(step.user, step.password), step.verdict);
    EXPECT_EQ(store.derivations() - before, step.derived);
  }
  // Another server process (here: another store) remembers nothing.
  UserStore other(file);
  EXPECT_EQ(other.verify("alice", "second"), UserStore::Verdict::accepted);
  EXPECT_EQ(other.derivations(), 1u);
}

TEST(UserStore, UsersAddedWhileRunningCountAtOnceAndAMissingFileIsUnavailable) {
  TempDir dir;
  auto file = dir / "users";
  // The file doesn't exist yet: making the store must not fail, and verify must tell a missing
  // file from an unknown user.
  UserStore store(file);
  EXPECT_EQ(store.verify("alice", "pw"), UserStore::Verdict::unavailable);
  UserStore::add_user(file, "alice", "pw", 1000);
  EXPECT_EQ(store.verify("alice", "pw"), UserStore::Verdict::accepted);
}

TEST(UserStore, CheckNamesTheFaultyLine) {
  TempDir dir;
  UserStore::add_user(dir / "good", "alice", "pw", 1000);
  const std::string good = TempDir::read(dir / "good");
  // Drops anything written ahead of the user's line, so that the line count below holds.
  const std::string alice = good.substr(good.find("alice:"));
  struct Case {
    const char* name;
    // The last case swaps the five letters of alice for ../x and keeps the rest of a good line, so
    // the name is its only fault.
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
    // check refuses a file that others can read, which would hide the fault meant here.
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
  // With a valid user in the file, its mode is the only reason to refuse it. Below, the mode is
  // right and the missing users are the reason.
  chmod(file.c_str(), 0644);
  EXPECT_THROW(UserStore(file).check(), ConfigError);
  dir.write("users", "# nobody\n");
  chmod(file.c_str(), 0600);
  EXPECT_THROW(UserStore(file).check(), ConfigError);
}

TEST(UserStore, NamesAreThoseThatCanBeFolders) {
  for (const char* name : {"alice", "a.b-c_d@example.org", "A1"})
    EXPECT_TRUE(UserStore::is_valid_name(name)) << name;
  // A slash or a name of dots would lead to another folder, and a colon separates the fields of
  // the users file.
  for (const char* name : {"", ".", "..", ".hidden", "a/b", "a:b", "a b", "a\"b"}) {
    EXPECT_FALSE(UserStore::is_valid_name(name)) << name;
  }
  // The longest name taken has 64 characters; one more is refused.
  EXPECT_TRUE(UserStore::is_valid_name(std::string(64, 'a')));
  EXPECT_FALSE(UserStore::is_valid_name(std::string(65, 'a')));
}

}  // namespace
}  // namespace brevanto::server
