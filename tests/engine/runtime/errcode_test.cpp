/*
 * Checks the 32-bit error code, which holds a kind in its top four bits and a value in the low 28,
 * and the texts made from it. Kinds 1 and 2 carry errno values, kind 2 also the resolver values
 * 1001 to 1004, and kind 4 an OpenSSL library number and reason. Further tests send codes through
 * errno and back, show that two threads do not share a text, and look up exit code names.
 */
#include "engine/runtime/errcode.h"

#include <errno.h>
#include <string.h>

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <string>

#include "engine/runtime/thread.h"
#include "tests/support/wait.h"

namespace {

struct MakeCase {
  const char* what;
  unsigned long value;
  int kind;
  uint32_t code;
};

// 1001 is 0x3E9, hence 0x200003E9. The top four bits of 0xF0000005 would run into the kind, so
// they are dropped. The TLS rows build their input with ERR_PACK, whose bit layout is OpenSSL's
// own, and spell out the expected layout by hand.
const MakeCase kMakeCases[] = {
    {"errno under the run-time kind", EACCES, 1, 0x10000000u | EACCES},
    {"errno under the socket kind", ECONNRESET, 2, 0x20000000u | ECONNRESET},
    {"resolver value under the socket kind", 1001, 2, 0x200003E9u},
    {"only the low 28 bits of the value are kept", 0xF0000005u, 1, 0x10000005u},
    {"TLS: library number in bits 16-23, reason in bits 0-11",
     ERR_PACK(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE), 4,
     0x40000000u | (ERR_LIB_PEM << 16) | PEM_R_NO_START_LINE},
    {"TLS: a library number above 15 is kept whole",
     ERR_PACK(ERR_LIB_X509V3, 0, X509V3_R_INVALID_NULL_VALUE), 4,
     0x40000000u | (ERR_LIB_X509V3 << 16) | X509V3_R_INVALID_NULL_VALUE},
    {"unknown kind 3", 5, 3, 0xFFFFFFFFu},
    {"unknown kind 0", 5, 0, 0xFFFFFFFFu},
    {"unknown kind 8", 5, 8, 0xFFFFFFFFu},
};

TEST(Errcode, MakePutsTheKindAboveTheValue) {
  for (const MakeCase& c : kMakeCases)
    EXPECT_EQ(errcode_make(c.value, c.kind), c.code) << c.what;
}

struct TextCase {
  const char* what;
  uint32_t code;
  // Held as a copy, because a later strerror call may overwrite the text an earlier one returned.
  std::string text;
};

TEST(Errcode, TextNamesEveryKind) {
  const TextCase cases[] = {
      {"socket errno", errcode_make(ECONNREFUSED, 2), strerror(ECONNREFUSED)},
      {"run-time errno", errcode_make(ENOENT, 1), strerror(ENOENT)},
      {"resolver 1001", errcode_make(1001, 2), "Host not found"},
      {"resolver 1002", errcode_make(1002, 2), "Non-authoritative: host not found"},
      {"resolver 1003", errcode_make(1003, 2), "Non-recoverable error"},
      {"resolver 1004", errcode_make(1004, 2), "Valid name; no data record of requested type"},
      {"resolver values are socket-kind only", errcode_make(1001, 1), strerror(1001)},
      {"unsupported kind", (3u << 28) | 42, "Unsupported error number type 3 with error number 42"},
      {"TLS error without detail", 0x4FFFFFFFu, "SSL error"},
      {"TLS reason text", errcode_make(ERR_PACK(ERR_LIB_PEM, 0, PEM_R_NO_START_LINE), 4),
       "SSL error - no start line"},
      {"TLS reason of a library numbered above 15",
       errcode_make(ERR_PACK(ERR_LIB_X509V3, 0, X509V3_R_INVALID_NULL_VALUE), 4),
       "SSL error - invalid null value"},
      {"TLS reason unknown to the library", 0x40EE0FFEu, "SSL error - (null)"},
  };
  for (const TextCase& c : cases) EXPECT_EQ(std::string(errcode_text(c.code)), c.text) << c.what;
}

TEST(Errcode, SetErrnoLetsTheResolverCodeComeBack) {
  errcode_set_errno(errcode_make(1003, 2), 2);
  uint32_t code = errcode_from_errno(2);
  EXPECT_EQ(ERRCODE_KIND(code), 2u);
  EXPECT_EQ(ERRCODE_VALUE(code), 1003u);
  EXPECT_STREQ(errcode_text(code), "Non-recoverable error");

  // A bare errno without kind bits is stored as it is. The kind in the code read back is the one
  // passed to errcode_from_errno, here 1, not the one it was set under.
  errcode_set_errno(EPIPE, 2);
  EXPECT_EQ(errno, EPIPE);
  EXPECT_EQ(errcode_from_errno(1), 0x10000000u | EPIPE);

  // The kind bits (3) do not match the kind argument (1), yet they are stripped and just the value
  // reaches errno.
  errcode_set_errno(0x30000000u | EAFNOSUPPORT, 1);
  EXPECT_EQ(errno, EAFNOSUPPORT);
}

// Each engine thread has its own text: one thread's call does not overwrite
// the text another thread still holds.
struct TextPair {
  // The latches force the order: first text made, second text made, first text read again.
  brevanto::test::Latch first_done, second_done;
  const char* first_text = nullptr;
  // Copied by the first thread itself after the second has made its text. The main thread does no
  // more with the two raw pointers than compare them.
  std::string first_after;
  const char* second_text = nullptr;
};

int first_thread(void* arg) {
  auto* pair = static_cast<TextPair*>(arg);
  pair->first_text = errcode_text(errcode_make(1001, 2));
  pair->first_done.open();
  // A failed wait ends the thread with 1, which the test sees in ra or rb.
  if (!pair->second_done.wait()) return 1;
  pair->first_after = pair->first_text;
  return 0;
}

int second_thread(void* arg) {
  auto* pair = static_cast<TextPair*>(arg);
  if (!pair->first_done.wait()) return 1;
  pair->second_text = errcode_text((3u << 28) | 7);
  pair->second_done.open();
  return 0;
}

TEST(Errcode, TextBelongsToTheCallingThread) {
  TextPair pair;
  int a = thread_create(first_thread, &pair);
  int b = thread_create(second_thread, &pair);
  ASSERT_GE(a, 0);
  ASSERT_GE(b, 0);
  // Starting at -1 keeps a result that was never filled in from passing for success.
  int ra = -1, rb = -1;
  ASSERT_EQ(thread_join(a, &ra, 20000), THREAD_WAIT_DONE);
  ASSERT_EQ(thread_join(b, &rb, 20000), THREAD_WAIT_DONE);
  EXPECT_EQ(ra, 0);
  EXPECT_EQ(rb, 0);
  EXPECT_EQ(pair.first_after, "Host not found");
  EXPECT_NE(pair.first_text, pair.second_text);
}

TEST(ExitCode, NamesComeFromTheTable) {
  // Codes 1 and 9 have an empty name, while 66, -1 and 1000000 lie outside the table and get a
  // fixed text.
  const struct {
    int code;
    const char* name;
  } cases[] = {
      {0, "Success"},
      {1, ""},
      {2, "Connection timeout"},
      {9, ""},
      {10, "PARAMETER_ERROR"},
      {17, "MISSING_FILE_ERROR or FILE_NOT_FOUND_ERROR"},
      {32, "TRANSFER_ERRORS_OCCURED"},
      {43, "HOST_UNAVAILABLE_ERROR"},
      {59, "TRANSFER_CANCELLED"},
      {61, "Failed to connect control channel"},
      {63, "Load balancer probe failed"},
      {65, "Pre transfer validation error"},
      {66, "Unknown exit code"},
      {-1, "Unknown exit code"},
      {1000000, "Unknown exit code"},
  };
  for (const auto& c : cases) EXPECT_STREQ(exit_code_name(c.code), c.name) << c.code;
}

}  // namespace
