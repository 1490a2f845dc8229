/*
 * Checks the file-system layer against real files in temporary folders: the thin wrappers, opening
 * folders strictly below a root, listing, digests over part of a file, and the directory walk.
 * Calls with many outcomes are driven by tables. Where errno is part of the result, several tests
 * set it to 0 first, so that an old value cannot pass for the expected one. Many walk tests share
 * the Walk recorder, whose static callbacks get it back through the void pointer given to
 * dir_walk. Tests about missing permissions start with RUN_AS_UNPRIVILEGED_USER, since root passes
 * such permission checks.
 */
#include "engine/runtime/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <stdarg.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/scoped_umask.h"
#include "tests/support/temp_dir.h"
#include "tests/support/unprivileged.h"

namespace {

namespace fsys = std::filesystem;
using brevanto::test::TempDir;

// Follows links and includes the set-id and sticky bits. A path that stat cannot read gives -1,
// which equals no mode.
int mode_bits(const fsys::path& p) {
  struct stat st;
  if (stat(p.c_str(), &st) != 0) return -1;
  return st.st_mode & 07777;
}

// For a descriptor that is not open fcntl gives -1, in which every bit is set, so the sign has to
// be tested before the flag.
bool is_cloexec(int fd) {
  int flags = fcntl(fd, F_GETFD);
  return flags >= 0 && (flags & FD_CLOEXEC) != 0;
}

// ---- Wrappers ----

TEST(FsOpen, EveryDescriptorIsCloseOnExec) {
  TempDir dir;
  auto file = dir.write("f", "x");
  // Opened without the flag too, because fs_open has to add close-on-exec by itself; otherwise a
  // program started by exec would inherit the file.
  int plain = fs_open(file.c_str(), O_RDONLY, 0);
  int flagged = fs_open(file.c_str(), O_RDONLY | FS_O_CLOEXEC, 0);
  ASSERT_GE(plain, 0);
  ASSERT_GE(flagged, 0);
  EXPECT_TRUE(is_cloexec(plain));
  EXPECT_TRUE(is_cloexec(flagged));
  fs_close(plain);
  fs_close(flagged);

  FILE* stream = fs_fopen(file.c_str(), "r");
  ASSERT_NE(stream, nullptr);
  EXPECT_TRUE(is_cloexec(fileno(stream)));
  fclose(stream);
}

TEST(FsOpen, CreatesWithTheGivenModeAndReportsErrno) {
  TempDir dir;
  auto file = dir / "new";
  // 0600 has no bits for group or others, so a usual umask such as 022 takes nothing away and the
  // mode can be compared exactly.
  int fd = fs_open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fs_write(fd, "hello", 5), 5);
  fs_close(fd);
  EXPECT_EQ(mode_bits(file), 0600);

  errno = 0;
  EXPECT_EQ(fs_open((dir / "missing").c_str(), O_RDONLY, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

TEST(FsRename, ReplacesTheTargetAndKeepsPermissions) {
  TempDir dir;
  auto from = dir.write("from", "new content");
  auto to = dir.write("to", "old content");
  // The modes differ, 0600 and 0440, so the check after the rename shows that the mode comes along
  // with the source and is not taken from the file it replaces.
  fsys::permissions(from, fsys::perms::owner_read | fsys::perms::owner_write);
  fsys::permissions(to, fsys::perms::owner_read | fsys::perms::group_read);

  ASSERT_EQ(fs_rename(from.c_str(), to.c_str()), 0);
  EXPECT_EQ(TempDir::read(to), "new content");
  EXPECT_EQ(mode_bits(to), 0600);
  EXPECT_FALSE(fsys::exists(from));
}

TEST(FsRename, RenameNeverLosesTheOldFileWhenItFails) {
  TempDir dir;
  auto to = dir.write("to", "old content");
  fsys::permissions(to, fsys::perms::owner_read | fsys::perms::group_read);

  errno = 0;
  EXPECT_EQ(fs_rename((dir / "missing").c_str(), to.c_str()), -1);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_EQ(TempDir::read(to), "old content");
  EXPECT_EQ(mode_bits(to), 0440);  // not opened up on the way
}

// Read without being changed: umask(2) would change it for every thread
// meanwhile.
TEST(FsUmask, ReadsTheProcessMaskAndLeavesIt) {
  for (mode_t mask : {0u, 022u, 027u, 0277u}) {
    brevanto::test::ScopedUmask scope(mask);
    EXPECT_EQ(fs_umask(), mask);
    // Asked again after fs_umask has run, to show that the call left the mask alone.
    EXPECT_EQ(brevanto::test::current_umask(), mask);
  }
}

TEST(FsStat, FillsTheEngineRecordFollowingLinksOrNot) {
  TempDir dir;
  auto file = dir.write("file", "12345");
  fsys::create_symlink(file, dir / "link");
  fsys::create_directory(dir / "sub");

  xvq_stat followed{};
  ASSERT_EQ(fs_stat_info((dir / "link").c_str(), &followed), 0);
  // 0x8000 is the type of a regular file, so the link was followed; 0xA000 further down is the
  // type of a symbolic link.
  EXPECT_EQ(followed.mode & XVQ_S_IFMT, 0x8000);
  EXPECT_EQ(followed.size, 5.0);
  EXPECT_EQ(followed.links, 1);
  EXPECT_EQ(followed.user_id, getuid());
  EXPECT_EQ(followed.reserved, 0);

  xvq_stat link{};
  ASSERT_EQ(fs_lstat_info((dir / "link").c_str(), &link), 0);
  EXPECT_EQ(link.mode & XVQ_S_IFMT, 0xA000);
  EXPECT_NE(link.inode, followed.inode);

  xvq_stat sub{};
  ASSERT_EQ(fs_stat_info((dir / "sub").c_str(), &sub), 0);
  EXPECT_TRUE(XVQ_S_ISDIR(sub.mode));

  // A failed call must not write to the record, so a marker put there beforehand has to survive.
  xvq_stat untouched{};
  untouched.size = 42;
  EXPECT_EQ(fs_stat_info((dir / "missing").c_str(), &untouched), -1);
  EXPECT_EQ(untouched.size, 42.0);
}

TEST(FsLstat, SeesADanglingLinkButNotAMissingPath) {
  TempDir dir;
  // fs_lstat looks at the link itself and succeeds, while fs_stat_info follows it to a target that
  // is not there and fails.
  fsys::create_symlink(dir / "nowhere", dir / "dangling");
  EXPECT_EQ(fs_lstat((dir / "dangling").c_str()), 0);
  EXPECT_EQ(fs_lstat((dir / "missing").c_str()), -1);
  xvq_stat st{};
  EXPECT_EQ(fs_stat_info((dir / "dangling").c_str(), &st), -1);
}

TEST(FsWrappers, TruncateUtimeMkdirUnlinkAndRead) {
  TempDir dir;
  auto file = dir.write("f", "0123456789");
  int fd = fs_open(file.c_str(), O_RDWR, 0);
  ASSERT_GE(fd, 0);
  // A fraction in the length is dropped: 4.9 cuts the ten bytes to 4, so the next call asks for
  // the length the file already has.
  EXPECT_EQ(fs_ftruncate(fd, 4.9), 0);
  EXPECT_EQ(fs_ftruncate(fd, 4.0), 0);  // the length it has: nothing changes
  errno = 0;
  EXPECT_EQ(fs_ftruncate(fd, -1.0), -1);
  EXPECT_EQ(errno, EINVAL);
  char buffer[16] = {};
  // Truncating does not move the file position, so this reads from the start and gets the four
  // bytes that are left.
  EXPECT_EQ(fs_read(fd, buffer, sizeof(buffer)), 4);
  EXPECT_EQ(std::string(buffer), "0123");
  fs_close(fd);
  // Not open for writing: refused even when the length would not change.
  fd = fs_open(file.c_str(), O_RDONLY, 0);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fs_ftruncate(fd, 4.0), -1);
  fs_close(fd);

  // Access time comes first and modification time second; two different values would show a swap.
  const int64_t times[2] = {1000000000, 1234567890};
  ASSERT_EQ(fs_utime(file.c_str(), times), 0);
  xvq_stat st{};
  ASSERT_EQ(fs_stat_info(file.c_str(), &st), 0);
  EXPECT_EQ(st.access_time, 1000000000);
  EXPECT_EQ(st.modification_time, 1234567890);

  EXPECT_EQ(fs_mkdir((dir / "d").c_str(), 0700), 0);
  EXPECT_EQ(mode_bits(dir / "d"), 0700);
  EXPECT_EQ(fs_mkdir((dir / "d").c_str(), 0700), -1);
  EXPECT_EQ(errno, EEXIST);
  EXPECT_EQ(fs_unlink(file.c_str()), 0);
  EXPECT_FALSE(fsys::exists(file));
}

// ---- Folders beneath a root ----

struct BeneathCase {
  // An empty path opens the root itself.
  const char* relative;
  // Otherwise the mode for folders that are missing on the way.
  int make;        // -1: open only
  int error;       // 0: opened
  // Slashes count: "a//b/" gives 5, and "a/link/x" stops at the link with 2, the length of "a/". A
  // missing part gives 0 and not the 2 that its place would suggest.
  size_t reached;  // bytes opened before the part that failed
};
// clang-format off
const BeneathCase kBeneathCases[] = {
    {"",               -1,   0,       0},
    {"a/b",            -1,   0,       3},
    {"a//b/",          -1,   0,       5},
    {"a/link",         -1,   ELOOP,   2},
    {"a/link/x",       0700, ELOOP,   2},
    {"a/near",         -1,   ELOOP,   2},
    {"a/file/x",       0700, ENOTDIR, 2},
    {"a/missing",      -1,   ENOENT,  0},  // only that it is missing
    {"a/made/deeper",  0700, 0,       13},
    {"a/../a",         -1,   EXDEV,   2},
    {"a/./b",          -1,   EXDEV,   2},
    {"/etc",           -1,   EXDEV,   0},
};
// clang-format on

struct BeneathOutcome {
  int opened;  // 1: a close-on-exec descriptor came
  int error;
  size_t reached;
};

// A tree with a folder, a file, a link out of it and one that stays inside.
void make_beneath_tree(const TempDir& dir, const TempDir& outside) {
  fsys::create_directories(dir / "a/b");
  dir.write("a/file", "x");
  ASSERT_EQ(symlink(outside.str().c_str(), (dir / "a/link").c_str()), 0);
  // This link leads to a folder inside the root and is refused all the same: being a link is what
  // counts, not where it leads.
  ASSERT_EQ(symlink("b", (dir / "a/near").c_str()), 0);
}

BeneathOutcome open_beneath(int root, const BeneathCase& c) {
  // 99 is a count that no row expects, so a call that leaves it unset is noticed.
  BeneathOutcome out{0, 0, 99};
  errno = 0;
  int fd = fs_open_beneath(root, c.relative, strlen(c.relative), c.make, &out.reached);
  // errno means something only after a failure; a call that succeeds may leave any value there.
  out.error = fd < 0 ? errno : 0;
  // A descriptor without close-on-exec counts as not opened, so it fails the same check.
  out.opened = fd >= 0 && is_cloexec(fd);
  if (fd >= 0) close(fd);
  return out;
}

void expect_beneath(const BeneathCase& c, const BeneathOutcome& out) {
  SCOPED_TRACE(c.relative);
  EXPECT_EQ(out.opened, c.error == 0);
  EXPECT_EQ(out.error, c.error) << strerror(out.error);
  EXPECT_EQ(out.reached, c.reached);
}

// Folders below an open root: a link at any part, a way back up or an
// absolute name stops it, saying where; missing folders are made only when
// asked, and never through a link.
TEST(FsOpenBeneath, OpensOrMakesFoldersBelowTheRootAndNeverPassesALink) {
  TempDir dir;
  TempDir outside;
  make_beneath_tree(dir, outside);
  int root = open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  for (const BeneathCase& c : kBeneathCases) expect_beneath(c, open_beneath(root, c));
  EXPECT_TRUE(fsys::is_directory(dir / "a/made/deeper"));
  // "a/link/x" is asked for with leave to make folders, so a call that followed the link would
  // have made x in here.
  EXPECT_TRUE(fsys::is_empty(outside.path())) << "made through a link";
  close(root);
}

// The same where the kernel has no openat2, as behind a container's
// system-call filter: a child whose filter answers it ENOSYS takes the way
// part by part, with the same outcomes.
TEST(FsOpenBeneath, WithoutOpenat2TheWayPartByPartGivesTheSameOutcomes) {
  TempDir dir;
  TempDir outside;
  make_beneath_tree(dir, outside);
  int root = open(dir.str().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(root, 0);
  int results[2];
  ASSERT_EQ(pipe(results), 0);
  // A seccomp filter cannot be taken off again, so it goes into a child and the test process keeps
  // openat2. Failures recorded in the child would be lost, so it sends its outcomes through the
  // pipe and the parent checks them.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Loads the system-call number and compares it with openat2's. A match goes on to the next
    // statement, which answers ENOSYS; anything else skips that one and is allowed.
    struct sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    struct sock_fprog program = {(unsigned short)(sizeof filter / sizeof filter[0]), filter};
    // An unprivileged process may install a filter only after it has given up gaining privileges.
    // Exit code 2 tells the parent to skip the test rather than fail it.
    if (prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
      _exit(2);
    // Proves that the filter answers before the rows run; without this they could pass by way of
    // openat2 and show nothing about the other way.
    if (syscall(SYS_openat2, root, ".", nullptr, 0) != -1 || errno != ENOSYS) _exit(4);
    for (const BeneathCase& c : kBeneathCases) {
      BeneathOutcome out = open_beneath(root, c);
      // The parent reads only after the child has ended. That works because twelve small records
      // fit into the pipe's buffer; a table too large for it would block both sides.
      if (write(results[1], &out, sizeof out) != (ssize_t)sizeof out) _exit(3);
    }
    // Leaves without destructors or exit handlers, so the child neither cleans up the folders the
    // parent still looks at nor runs on into other tests.
    _exit(0);
  }
  // With this end still open in the parent, a read for a missing record would block forever
  // instead of reporting the end.
  close(results[1]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 2) {
    close(results[0]);
    close(root);
    GTEST_SKIP() << "no system-call filter can be installed here";
  }
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  for (const BeneathCase& c : kBeneathCases) {
    BeneathOutcome out{};
    // The child wrote its outcomes in table order, so each record read belongs to the row at hand.
    ASSERT_EQ(read(results[0], &out, sizeof out), (ssize_t)sizeof out);
    expect_beneath(c, out);
  }
  close(results[0]);
  close(root);
  EXPECT_TRUE(fsys::is_directory(dir / "a/made/deeper"));
  EXPECT_TRUE(fsys::is_empty(outside.path())) << "made through a link";
}

TEST(FsReaddir, HandsOutEveryEntryAndFreesTheRecordAtTheEnd) {
  TempDir dir;
  dir.write("a", "");
  dir.write("b", "");
  DIR* stream = opendir(dir.str().c_str());
  ASSERT_NE(stream, nullptr);
  fs_dir_entry* entry = nullptr;
  std::vector<std::string> names;
  // The same pointer goes into every call. It comes back null at the end, so the loop leaves
  // nothing for the caller to free.
  while (fs_readdir(stream, &entry)) {
    EXPECT_EQ(entry->offset, -1.0);
    EXPECT_GT(entry->record_length, 0);
    names.push_back(entry->name);
  }
  EXPECT_EQ(entry, nullptr);
  // Null arguments give 0, the same value as the end of the listing.
  EXPECT_EQ(fs_readdir(stream, nullptr), 0);
  EXPECT_EQ(fs_readdir(nullptr, &entry), 0);
  closedir(stream);
  // readdir promises no order.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "a", "b"}));
}

// ---- Reading up to an offset into a digest ----

std::string sha1_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < len; i++) {
    snprintf(byte, sizeof(byte), "%02x", md[i]);
    hex += byte;
  }
  return hex;
}

// Finishes the digest, so the context has to be set up again before it can take more data.
std::string final_hex(EVP_MD_CTX* ctx) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx, md, &len);
  std::string hex;
  char byte[3];
  for (unsigned int i = 0; i < len; i++) {
    snprintf(byte, sizeof(byte), "%02x", md[i]);
    hex += byte;
  }
  return hex;
}

// Gives each test an open file of 100000 bytes, with a digest context already started for SHA-1.
class FsDigestToOffset : public ::testing::Test {
 protected:
  void SetUp() override {
    // The letters repeat every 26 bytes, which divides no power of two, so a block of such a size
    // left out or read twice would shift the letters and change the digest.
    for (int i = 0; i < 100000; i++) content_ += static_cast<char>('a' + i % 26);
    auto file = dir_.write("data", content_);
    fd_ = fs_open(file.c_str(), O_RDONLY, 0);
    ASSERT_GE(fd_, 0);
    ctx_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr);
  }
  void TearDown() override {
    EVP_MD_CTX_free(ctx_);
    fs_close(fd_);
  }
  // Moving by 0 from the current position reads the position without changing it.
  off_t position() { return lseek(fd_, 0, SEEK_CUR); }

  TempDir dir_;
  std::string content_;
  int fd_ = -1;
  EVP_MD_CTX* ctx_ = nullptr;
};

struct DigestCase {
  const char* what;
  off_t start;         // file position before the call
  // A position counted from the start of the file, not a number of bytes: from 1000 to 40000 the
  // digest covers 39000 bytes.
  double offset;
  bool with_digest;
  double result;
  // Equal ends mean that nothing is hashed, and the digest must then be that of empty input.
  off_t hashed_from;   // digest covers content_[hashed_from, hashed_to)
  off_t hashed_to;
};

TEST_F(FsDigestToOffset, DigestsTheBytesOnTheWayToTheOffset) {
  const DigestCase cases[] = {
      {"several blocks from the start", 0, 70000, true, 70000, 0, 70000},
      {"from the current position", 1000, 40000, true, 40000, 1000, 40000},
      {"beyond the end: the whole rest, ends at the end", 5, 250000, true, 100000, 5, 100000},
      {"offset 0 only positions", 500, 0, true, 0, 0, 0},
      {"already beyond the offset: seeks back", 90000, 10, true, 10, 0, 0},
      {"no digest only positions, even beyond the end", 0, 250000, false, 250000, 0, 0},
  };
  for (const auto& c : cases) {
    // The round before has finished the context, so each row starts a fresh one.
    EVP_DigestInit_ex(ctx_, EVP_sha1(), nullptr);
    ASSERT_EQ(lseek(fd_, c.start, SEEK_SET), c.start);
    // With a digest the call has to read, so asking for 250000 ends at 100000, the end of the
    // file. Without one it only seeks, and a position past the end is allowed, so 250000 comes
    // back.
    EXPECT_EQ(fs_digest_to_offset(fd_, c.with_digest ? ctx_ : nullptr, c.offset), c.result) << c.what;
    EXPECT_EQ(position(), static_cast<off_t>(c.result)) << c.what;
    std::string hashed = content_.substr(c.hashed_from, c.hashed_to - c.hashed_from);
    EXPECT_EQ(final_hex(ctx_), sha1_hex(hashed)) << c.what;
  }
}

TEST_F(FsDigestToOffset, RefusesANegativeOffset) {
  errno = 0;
  EXPECT_EQ(fs_digest_to_offset(fd_, ctx_, -1), -1);
  EXPECT_EQ(errno, EINVAL);
}

TEST_F(FsDigestToOffset, ReportsAReadError) {
  int writer = fs_open((dir_ / "w").c_str(), O_WRONLY | O_CREAT, 0600);
  ASSERT_GE(writer, 0);
  errno = 0;
  EXPECT_EQ(fs_digest_to_offset(writer, ctx_, 100), -1);  // not open for reading
  EXPECT_EQ(errno, EBADF);
  fs_close(writer);
}

// ---- Directory walk ----

struct Walk {
  std::vector<std::string> reported;  // paths relative to the walk root
  std::vector<std::string> traces;
  std::string root;
  // Number of reports after which the walk is told to stop; a negative value lets it run to its
  // end.
  int stop_after = -1;

  static int on_entry(void* self, const char* path, const xvq_stat* status) {
    auto* w = static_cast<Walk*>(self);
    std::string p = path;
    // Searching from position 0 backwards can match only at the very start. With root /t/d the
    // path /t/d/s/g becomes s/g; a path from elsewhere stays whole and shows up in the comparison.
    w->reported.push_back(p.rfind(w->root + "/", 0) == 0 ? p.substr(w->root.size() + 1) : p);
    // The entry is recorded before the count is tested, so stop_after = 1 records one entry and
    // returns 0, which ends the walk.
    return w->stop_after < 0 || static_cast<int>(w->reported.size()) < w->stop_after;
  }
  // Unreadable entries as "path errno d" (d: reported with a directory's status).
  std::vector<std::string> unreadable;
  bool report_unreadable = false;
  static int on_unreadable(void* self, const char* path, const xvq_stat* status, int error) {
    auto* w = static_cast<Walk*>(self);
    std::string p = path;
    // The status can be null, so it is tested before its mode is read.
    w->unreadable.push_back((p.rfind(w->root + "/", 0) == 0 ? p.substr(w->root.size() + 1) : p) +
                            " " + std::to_string(error) +
                            (status != nullptr && XVQ_S_ISDIR(status->mode) ? " d" : ""));
    // A nonzero answer lets the walk go on past the entry.
    return 1;
  }
  static int trace(void* self, const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    // Formatted at once, because the arguments are gone when the call returns. A line longer than
    // the buffer is cut.
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    static_cast<Walk*>(self)->traces.push_back(line);
    return 0;
  }
  int run(const std::string& directory, const char* pattern, int recursive) {
    // Set before the walk starts, since the callbacks strip it from each path.
    root = directory;
    return dir_walk(directory.c_str(), pattern, recursive, &Walk::on_entry,
                    report_unreadable ? &Walk::on_unreadable : nullptr, this, &Walk::trace, this);
  }
};

TEST(DirWalk, RecursiveWalkReportsFilesThenEachSubdirectoryAfterItsContents) {
  TempDir dir;
  dir.write("d/f", "");
  dir.write("d/s/g", "");
  Walk w;
  EXPECT_EQ(w.run((dir / "d").string(), "*", 1), 1);
  // Compared unsorted: with one file and one folder on the level, the order does not depend on how
  // the directory is listed.
  EXPECT_EQ(w.reported, (std::vector<std::string>{"f", "s/g", "s"}));
}

TEST(DirWalk, FlatWalkReportsFilesAndDirectoriesOfOneLevel) {
  TempDir dir;
  dir.write("d/f", "");
  dir.write("d/s/g", "");
  Walk w;
  EXPECT_EQ(w.run((dir / "d").string(), "*", 0), 1);
  std::sort(w.reported.begin(), w.reported.end());
  EXPECT_EQ(w.reported, (std::vector<std::string>{"f", "s"}));
}

TEST(DirWalk, PatternSelectsNamesButEverySubdirectoryIsEntered) {
  TempDir dir;
  dir.write("d/a.txt", "");
  dir.write("d/b.log", "");
  dir.write("d/sub/c.txt", "");
  dir.write("d/x.txt/inner.txt", "");
  Walk w;
  // The folder x.txt matches the pattern, so it is reported as well as entered; sub does not match
  // and is only entered.
  EXPECT_EQ(w.run((dir / "d").string(), "*.txt", 1), 1);
  std::sort(w.reported.begin(), w.reported.end());
  EXPECT_EQ(w.reported, (std::vector<std::string>{"a.txt", "sub/c.txt", "x.txt", "x.txt/inner.txt"}));
}

TEST(DirWalk, CallbackStopsTheWholeWalk) {
  TempDir dir;
  dir.write("d/s/t/one", "");
  dir.write("d/s/t/two", "");
  dir.write("d/s/three", "");
  Walk w;
  // The first report comes from below d, so the stop has to pass up through the outer levels as
  // well.
  w.stop_after = 1;
  EXPECT_EQ(w.run((dir / "d").string(), "*", 1), 0);
  EXPECT_EQ(w.reported.size(), 1u);
}

TEST(DirWalk, FollowsLinksToFilesAndSkipsDanglingOnes) {
  TempDir dir;
  auto target = dir.write("outside/target", "abc");
  fsys::create_directories(dir / "d");
  fsys::create_symlink(target, dir / "d/link");
  fsys::create_symlink(dir / "nowhere", dir / "d/dangling");
  // A size of 3 is that of the target's "abc"; the link's own size would be the length of the path
  // it holds.
  std::vector<double> sizes;
  // A lambda without captures turns into the plain function pointer that dir_walk takes, so the
  // vector has to travel as the user pointer.
  auto on_entry = [](void* self, const char* path, const xvq_stat* status) {
    static_cast<std::vector<double>*>(self)->push_back(status->size);
    return 1;
  };
  EXPECT_EQ(dir_walk((dir / "d").c_str(), "*", 1, on_entry, nullptr, &sizes, nullptr, nullptr), 1);
  EXPECT_EQ(sizes, (std::vector<double>{3.0}));
}

// Followed, the linked folder's contents are reported and then the link under its target's status.
// Unfollowed, just the link is reported, under its own status, and nothing behind it.
TEST(DirWalk, LinkedFoldersAreWalkedIntoOrReportedAsLinks) {
  TempDir dir;
  dir.write("outside/secret", "");
  dir.write("d/f", "");
  fsys::create_directory_symlink(dir / "outside", dir / "d/linked");
  struct Case {
    int flags;
    std::vector<std::string> reported;
    bool link_status;  // "linked" comes with the link's own status
  } const cases[] = {
      {DIR_WALK_RECURSIVE, {"f", "linked/secret", "linked"}, false},
      {DIR_WALK_RECURSIVE | DIR_WALK_LINKS_UNFOLLOWED, {"f", "linked"}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.flags);
    std::vector<std::pair<std::string, bool>> seen;
    auto on_entry = [](void* self, const char* path, const xvq_stat* status) {
      // Only the file behind the link is called secret, so its bare name is enough to tell where
      // it was found.
      static_cast<std::vector<std::pair<std::string, bool>>*>(self)->emplace_back(
          fsys::path(path).filename().string() == "secret" ? "linked/secret"
                                                           : fsys::path(path).filename().string(),
          S_ISLNK(status->mode));
      return 1;
    };
    EXPECT_EQ(
        dir_walk((dir / "d").c_str(), "*", c.flags, on_entry, nullptr, &seen, nullptr, nullptr), 1);
    std::vector<std::string> names;
    for (const auto& [name, link] : seen) {
      names.push_back(name);
      if (name == "linked") {
        EXPECT_EQ(link, c.link_status);
      }
    }
    EXPECT_EQ(names, c.reported);
  }
}

TEST(DirWalk, SkipsASymbolicLinkLoopWithATraceLine) {
  TempDir dir;
  dir.write("d/f", "");
  dir.write("d/s/g", "");
  fsys::create_directory_symlink(dir / "d", dir / "d/s/back");  // leads to an ancestor
  fsys::create_directory_symlink(".", dir / "d/self");          // leads to itself
  Walk w;
  EXPECT_EQ(w.run((dir / "d").string(), "*", 1), 1);
  std::sort(w.reported.begin(), w.reported.end());
  // Neither looping link is reported as an entry; each leaves one trace line instead.
  EXPECT_EQ(w.reported, (std::vector<std::string>{"f", "s", "s/g"}));
  ASSERT_EQ(w.traces.size(), 2u);
  // Listing order is not fixed. After sorting, d/s/back comes before d/self, because a slash sorts
  // before the letter e.
  std::sort(w.traces.begin(), w.traces.end());
  EXPECT_NE(w.traces[0].find((dir / "d/s/back").string()), std::string::npos) << w.traces[0];
  EXPECT_NE(w.traces[1].find((dir / "d/self").string()), std::string::npos) << w.traces[1];
}

TEST(DirWalk, ALinkToADirectoryOutsideTheWalkIsEntered) {
  TempDir dir;
  dir.write("elsewhere/e", "");
  dir.write("d/f", "");
  // This target is not an ancestor of the link, so entering it cannot loop and no trace line is
  // expected.
  fsys::create_directory_symlink(dir / "elsewhere", dir / "d/ext");
  Walk w;
  EXPECT_EQ(w.run((dir / "d").string(), "*", 1), 1);
  std::sort(w.reported.begin(), w.reported.end());
  EXPECT_EQ(w.reported, (std::vector<std::string>{"ext", "ext/e", "f"}));
  EXPECT_TRUE(w.traces.empty());
}

TEST(DirWalk, FailsForADirectoryThatCannotBeOpened) {
  TempDir dir;
  auto file = dir.write("plain", "");
  Walk w;
  EXPECT_EQ(w.run((dir / "missing").string(), "*", 1), 0);
  EXPECT_EQ(w.run(file.string(), "*", 1), 0);
  std::string too_long(FS_NAME_MAX, 'x');
  EXPECT_EQ(w.run(too_long, "*", 0), 0);
  EXPECT_TRUE(w.reported.empty());
}

TEST(DirWalk, SkipsEntriesWhosePathWouldNotFitWithATraceLine) {
  TempDir dir;
  // A directory path just short of the limit, holding a name that pushes past it.
  std::string deep = dir.str();
  // Each part has at most 200 characters, as one name is usually limited to 255 bytes. The path
  // ends about 60 short of FS_NAME_MAX, so a slash and 100 letters go over the limit while
  // "/short" still fits.
  while (deep.size() < FS_NAME_MAX - 60) {
    deep += "/" + std::string(std::min<size_t>(200, FS_NAME_MAX - 60 - deep.size()), 'p');
  }
  fsys::create_directories(deep);
  std::string long_name(100, 'n');
  for (const std::string& name : {long_name, std::string("short")}) {
    FILE* f = fopen((deep + "/" + name).c_str(), "w");
    ASSERT_NE(f, nullptr);
    fclose(f);
  }
  Walk w;
  EXPECT_EQ(w.run(deep, "*", 0), 1);
  EXPECT_EQ(w.reported, (std::vector<std::string>{"short"}));
  ASSERT_EQ(w.traces.size(), 1u);
  EXPECT_NE(w.traces[0].find(long_name), std::string::npos);
}

TEST(DirWalk, AnUnreadableSubdirectoryStopsTheWalk) {
  RUN_AS_UNPRIVILEGED_USER();
  TempDir dir;
  dir.write("d/locked/x", "");
  fsys::permissions(dir / "d/locked", fsys::perms::none);
  Walk w;
  // Without a callback for unreadable entries, a folder that cannot be opened ends the walk with
  // 0.
  EXPECT_EQ(w.run((dir / "d").string(), "*", 1), 0);
  fsys::permissions(dir / "d/locked", fsys::perms::owner_all);
}

// Given somewhere to report them, what cannot be read is named by its own
// path and the walk goes on past it: a folder that cannot be opened (not
// reported as a folder), and the entries of a folder that can be listed but
// not searched.
TEST(DirWalk, WhatCannotBeReadIsNamedAndTheWalkGoesOn) {
  RUN_AS_UNPRIVILEGED_USER();
  TempDir dir;
  dir.write("d/a/f", "");
  dir.write("d/b/hidden", "");
  dir.write("d/c/g", "");
  dir.write("d/n/y", "");
  fsys::permissions(dir / "d/b", fsys::perms::none);
  // Without the execute bit the names in the folder can be listed, but asking for the status of y
  // is refused.
  fsys::permissions(dir / "d/n", fsys::perms::owner_read | fsys::perms::owner_write);
  Walk w;
  w.report_unreadable = true;
  const int walked = w.run((dir / "d").string(), "*", 1);
  // Restored before any check, so that the tree can be removed whatever the outcome.
  fsys::permissions(dir / "d/b", fsys::perms::owner_all);
  fsys::permissions(dir / "d/n", fsys::perms::owner_all);
  EXPECT_EQ(walked, 1);
  std::sort(w.reported.begin(), w.reported.end());
  EXPECT_EQ(w.reported, (std::vector<std::string>{"a", "a/f", "c", "c/g", "n"}));
  std::sort(w.unreadable.begin(), w.unreadable.end());
  const std::string denied = std::to_string(EACCES);
  // b comes with a folder's status, which its parent still lets the walk read; y has none, since
  // asking for it is what failed.
  EXPECT_EQ(w.unreadable, (std::vector<std::string>{"b " + denied + " d", "n/y " + denied}));
}

TEST(FsRangeDigest, DigestsTheRequestedRangeOnly) {
  TempDir dir;
  std::string content(2000000, '\0');
  // These bytes repeat every 1792 positions. 1000000 is no multiple of that, so reading from the
  // start of the file would give another digest.
  for (size_t i = 0; i < content.size(); ++i) content[i] = (char)(i * 31 / 7);
  std::string path = dir.write("big", content).string();
  unsigned char out[64];
  ASSERT_EQ(fs_range_digest(path.c_str(), "SHA1", 1000000, out, 1000000), 20);
  unsigned char expected[20];
  SHA1(reinterpret_cast<const unsigned char*>(content.data()) + 1000000, 1000000, expected);
  EXPECT_EQ(memcmp(out, expected, 20), 0);
  // The array was not set before the call, so the call itself has to write a zero behind the 20
  // digest bytes.
  EXPECT_EQ(out[20], 0);

  errno = 0;
  EXPECT_EQ(fs_range_digest(path.c_str(), "NO-SUCH-DIGEST", 10, out, 0), -1);
  // An unknown digest name gives ENOMEM, so errno alone does not tell it from a lack of memory.
  EXPECT_EQ(errno, ENOMEM);
  EXPECT_EQ(fs_range_digest((dir / "missing").c_str(), "SHA1", 10, out, 0), -1);
  EXPECT_EQ(errno, ENOENT);
}

}  // namespace
