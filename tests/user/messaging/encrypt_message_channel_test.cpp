// The encrypted channel: AES-256-CBC content in the page's form, checked
// against the openssl command line in both directions.

#include "user/messaging/encrypt_message_channel.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <fstream>
#include <iomanip>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "foundation/crypto/base64.h"
#include "tests/support/log_capture.h"
#include "tests/support/run_command.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"
#include "tests/user/messaging/loopback_channel.h"
#include "user/messaging/split_message_channel.h"

namespace messaging {
namespace {

using brevanto::test::LogCapture;
using brevanto::test::run_command;
using brevanto::test::TempDir;
using brevanto::test::wait_until;
using test::loopback_channel;

// Publishes content through an encrypted channel and pushes content in at the transport below it,
// then checks the text the transport recorded and the contents or errors that come back out. A
// split channel sits between the two ends, so incoming content is wrapped in a multipart envelope
// before it enters. Arrivals are gathered under a mutex, and tests wait for the expected number
// with settle before they take the results, which also stops the transport. The openssl command
// line serves as the second implementation, both to read what the channel wrote and to make what
// it must read.
std::string keyBytes() {
  std::string key;
  // The bytes run from 0xA0 to 0xBF, all outside ASCII, so the key has to travel as base64 (to the
  // channel) or hex (to openssl).
  for (int i = 0; i < 32; ++i) key += static_cast<char>(0xA0 + i);
  return key;
}

std::string base64(const std::string& bytes) { return SSLhelper::base64().encode(bytes); }

std::string unbase64(const std::string& text) { return SSLhelper::base64().decode(text); }

std::string hex(const std::string& bytes) {
  std::ostringstream out;
  // The loop variable is unsigned so that 0xA0 prints as "a0"; a signed char would widen to a
  // negative int and print "ffffffa0". setw holds for one output only, so it is set again for each
  // byte.
  for (unsigned char c : bytes) out << std::hex << std::setw(2) << std::setfill('0') << int(c);
  return out.str();
}

Json::Value parsed(const std::string& text) {
  Json::Value root;
  Json::CharReaderBuilder builder;
  std::string errors;
  std::istringstream in(text);
  // EXPECT rather than ASSERT, because a fatal assertion cannot be used in a function that returns
  // a value. After a failure the caller goes on with whatever root holds.
  EXPECT_TRUE(Json::parseFromStream(builder, in, &root, &errors)) << text;
  return root;
}

// Contents the transport saw, and what reached the subscriber and the error
// handler through the encrypted channel. As in a session, a split channel
// lies between them (here with parts large enough for any message), so the
// content travels as a string, exactly as the encrypted channel wrote it.
struct Stack {
  explicit Stack(const std::string& mode = kModeAes256Cbc,
                 const std::string& key = base64(keyBytes()))
      : inner(std::make_shared<loopback_channel>("t")),
        channel(std::make_shared<encrypt_message_channel>(
            std::make_shared<split_message_channel>(inner, 4294967295u), mode, key)) {
    // The lock is shared with settle and the two Now methods, so a delivery on another thread
    // cannot change a vector while the test reads it.
    channel->subscribe("t", [this](const message& m) {
      std::lock_guard<std::mutex> lock(mutex);
      received.push_back(m.content);
    });
    channel->setErrorHandler([this](const messaging_error& e) {
      std::lock_guard<std::mutex> lock(mutex);
      // Type and text are joined into one string, such as "2 cannot decrypt message content", so
      // that a single comparison covers both.
      errors.push_back(std::to_string(e.type) + " " + e.message);
    });
  }
  // mutex and the vectors are declared after the channels and so are destroyed before them. The
  // transport is stopped while the callbacks, which use them through this, still have something
  // valid to write to.
  ~Stack() { inner->stop(); }

  void encrypt() { channel->configure(parsed(R"({"encrypt": true})")); }
  std::string sentContent(std::size_t i) const {
    // at() throws if fewer than i + 1 messages went out, so a missing message fails the test
    // instead of reading past the end.
    return message(parsed(inner->published().at(i))).content;
  }
  void receive(const std::string& content) {
    message m;
    m.messageid = "in";
    m.content = content;
    // The content is escaped into a well-formed envelope, so even broken content gets past the
    // transport's own parsing and its fault is left for the encrypted channel to find.
    inner->receive(serializeMessage(multipart_message(m)));
  }
  // Waits until `count` deliveries and errors have arrived in all.
  bool settle(std::size_t count) {
    // Deliveries and errors count together, so a message that ends up on the unexpected side still
    // ends the wait, and the assertion that follows shows where it went. The result is false if
    // the count is not reached in time.
    return wait_until([&] {
      std::lock_guard<std::mutex> lock(mutex);
      return received.size() + errors.size() >= count;
    });
  }
  std::vector<std::string> receivedNow() {
    // Stopped before the lock is taken: the callbacks need the same mutex, so waiting for one
    // while holding it would deadlock. A test may call both Now methods and the destructor stops
    // again, so stop has to bear repeated calls.
    inner->stop();
    std::lock_guard<std::mutex> lock(mutex);
    return received;
  }
  std::vector<std::string> errorsNow() {
    inner->stop();
    std::lock_guard<std::mutex> lock(mutex);
    return errors;
  }

  // Must stay declared before channel: members are initialized in declaration order, and channel's
  // initializer wraps inner.
  std::shared_ptr<loopback_channel> inner;
  std::shared_ptr<encrypt_message_channel> channel;
  std::mutex mutex;
  std::vector<std::string> received;
  std::vector<std::string> errors;
};

message withContent(const std::string& content) {
  message m;
  m.messageid = "out";
  m.content = content;
  return m;
}

// The cipher text openssl makes of `plain` (fixed key and IV: the same bytes
// every run).
std::string opensslEncrypt(const std::string& key, const std::string& iv,
                           const std::string& plain) {
  TempDir dir;
  const auto plainFile = dir.write("plain.txt", plain);
  const auto cipherFile = dir / "cipher.bin";
  // With -K and -iv openssl derives nothing from a password and writes no salt header, so the file
  // holds the bare cipher blocks. Standard error is merged in to give the assertion below a text
  // to show.
  const auto [status, output] =
      run_command("openssl enc -e -aes-256-cbc -K " + hex(key) + " -iv " + hex(iv) + " -in " +
                  plainFile.string() + " -out " + cipherFile.string() + " 2>&1");
  EXPECT_EQ(status, 0) << output;
  return TempDir::read(cipherFile);
}

// Whether openssl, with our key, refuses the cipher text (a bad padding).
bool opensslRefuses(const std::string& iv, const std::string& cipher) {
  TempDir dir;
  const auto cipherFile = dir.write("cipher.bin", cipher);
  const auto [status, output] =
      run_command("openssl enc -d -aes-256-cbc -K " + hex(keyBytes()) + " -iv " + hex(iv) +
                  " -in " + cipherFile.string() + " 2>&1");
  return status != 0;
}

// Uses the member order and spacing that kEncryptedForm expects of the channel's own output, but
// takes an IV and cipher text of any length, so faulty ones can be built too.
std::string envelope(const std::string& iv, const std::string& cipher) {
  return "{\"iv\" : \"" + base64(iv) + "\", \"cipherText\": \"" + base64(cipher) + "\" }";
}

// An IV of 16 bytes is 128 bits, which base64 writes as 22 characters and "==". Group 1 is the IV
// and group 2 the cipher text. The raw string needs its own delimiter because the pattern itself
// contains a parenthesis followed by a quote.
const std::regex kEncryptedForm(
    R"re(^\{"iv" : "([A-Za-z0-9+/]{22}==)", "cipherText": "([A-Za-z0-9+/=]+)" \}$)re");

TEST(EncryptedChannel, PassesContentUnchangedUntilConfigured) {
  Stack s;
  s.channel->publish(withContent("{\"a\":1}\n"));
  EXPECT_EQ(s.sentContent(0), "{\"a\":1}\n");
  s.receive("plain");
  ASSERT_TRUE(s.settle(1));
  EXPECT_EQ(s.receivedNow(), std::vector<std::string>{"plain"});
}

TEST(EncryptedChannel, OtherOptionsKeepPassThrough) {
  // Only a JSON true switches encryption on: the string "true" does not count, and an array, which
  // has no members to look up, must be ignored without an exception.
  for (const char* options :
       {R"({"encrypt": false})", R"({})", R"({"encrypt": "true"})", R"([true])"}) {
    Stack s;
    s.channel->configure(parsed(options));
    s.channel->publish(withContent("same"));
    EXPECT_EQ(s.sentContent(0), "same") << options;
  }
}

TEST(EncryptedChannel, AModeOtherThanAesStaysPassThroughOnceConfigured) {
  LogCapture capture;
  // The level is lowered to TRACE so that the message looked for below is logged at all. It
  // appears even though this mode leaves the content as it was.
  brevanto::test::ScopedLoggerLevel level("encrypt_message_channel", logger::TRACE);
  Stack s(kModeNone);
  s.encrypt();
  EXPECT_TRUE(capture.contains("message encryption enabled"));
  s.channel->publish(withContent("same"));
  EXPECT_EQ(s.sentContent(0), "same");
}

TEST(EncryptedChannel, EncryptsInThePagesFormWithAFreshIvEachTime) {
  Stack s;
  s.encrypt();
  s.channel->publish(withContent("{\"a\":1}\n"));
  s.channel->publish(withContent("{\"a\":1}\n"));
  const std::string first = s.sentContent(0);
  const std::string second = s.sentContent(1);
  EXPECT_TRUE(std::regex_match(first, kEncryptedForm)) << first;
  EXPECT_TRUE(std::regex_match(second, kEncryptedForm)) << second;
  // Key and content are the same in both, so the texts can differ only through the IV.
  EXPECT_NE(first, second);
  // Both come back as the same plain content.
  s.receive(first);
  s.receive(second);
  ASSERT_TRUE(s.settle(2));
  EXPECT_EQ(s.receivedNow(), (std::vector<std::string>{"{\"a\":1}\n", "{\"a\":1}\n"}));
}

TEST(EncryptedChannel, OnlyTheContentIsEncrypted) {
  Stack s;
  s.encrypt();
  message m = withContent("x");
  m.originator = "brevanto-app";
  m.context = "fileselect";
  m.type = kResponse;
  s.channel->publish(m);
  // Read from the recorded envelope rather than from m, so the fields are checked as they went
  // over the wire.
  const message sent(parsed(s.inner->published().at(0)));
  EXPECT_EQ(sent.originator, "brevanto-app");
  EXPECT_EQ(sent.context, "fileselect");
  EXPECT_EQ(sent.type, kResponse);
  EXPECT_EQ(sent.messageid, "out");
}

TEST(EncryptedChannel, EmptyContentPassesInBothDirections) {
  Stack s;
  s.encrypt();
  s.channel->publish(withContent(""));
  // Empty content is not turned into an envelope, although CBC padding would make a full block of
  // it. An envelope whose cipher text is empty is a different case and counts as an error on
  // receipt.
  EXPECT_EQ(s.sentContent(0), "");
  s.receive("");
  ASSERT_TRUE(s.settle(1));
  EXPECT_EQ(s.receivedNow(), std::vector<std::string>{""});
}

TEST(EncryptedChannel, OpensslDecryptsWhatItSends) {
  TempDir dir;
  Stack s;
  s.encrypt();
  // Holds what parsing and rewriting the content could alter: UTF-8 letters, a number above the
  // signed 64-bit range and a final newline.
  const std::string content =
      "{\"filelist\":[\"/tmp/\xC3\xA9t\xC3\xA9.txt\"],\"n\":12345678901234567890}\n";
  s.channel->publish(withContent(content));
  std::smatch parts;
  const std::string sent = s.sentContent(0);
  ASSERT_TRUE(std::regex_match(sent, parts, kEncryptedForm)) << sent;
  const auto cipherFile = dir.write("cipher.bin", unbase64(parts[2].str()));
  // Standard error is not merged here, since the output is compared with the content byte for
  // byte.
  const auto [status, plain] =
      run_command("openssl enc -d -aes-256-cbc -K " + hex(keyBytes()) + " -iv " +
                  hex(unbase64(parts[1].str())) + " -in " + cipherFile.string());
  EXPECT_EQ(status, 0);
  EXPECT_EQ(plain, content);
}

TEST(EncryptedChannel, ReadsWhatOpensslEncrypts) {
  const std::string content = "{\"context\":\"upload\",\"text\":\"" + std::string(100, 'z') + "\"}";
  const std::string iv = "0123456789abcdef";
  // The content is 130 bytes, which padding brings to 144, so the channel has to chain through
  // nine blocks.
  const std::string cipher = opensslEncrypt(keyBytes(), iv, content);
  Stack s;
  s.encrypt();
  // Members by name, in any order and spacing.
  s.receive("{\"cipherText\":\"" + base64(cipher) + "\",\n  \"iv\":\"" + base64(iv) + "\"}");
  ASSERT_TRUE(s.settle(1));
  EXPECT_EQ(s.receivedNow(), std::vector<std::string>{content});
}

// Every message that does not decrypt is reported once, all with one text:
// a bad padding reads like any other fault.
TEST(EncryptedChannel, UndecryptableMessagesAreDroppedAndReportedAlike) {
  const std::string iv = "fedcba9876543210";
  // Another key: the padding check fails.
  const std::string foreign =
      opensslEncrypt(std::string(32, 'k'), iv, "{\"for\":\"someone else\"}");
  // A wrong key can by chance leave bytes that look like valid padding. All inputs are fixed, so
  // this check settles for every run that this one does not.
  ASSERT_TRUE(opensslRefuses(iv, foreign));
  // 21 bytes: the second block ends in eleven padding bytes of 0x0b;
  // flipping the top bit of the first block's last byte makes the last 0x8b.
  std::string damaged = opensslEncrypt(keyBytes(), iv, "{\"a\":\"0123456789abc\"}");
  ASSERT_EQ(damaged.size(), 32u);
  // In CBC a decrypted block is XORed with the cipher block before it, so a bit flipped in byte 15
  // flips the same bit in plain byte 31, the last padding byte.
  damaged[15] = static_cast<char>(damaged[15] ^ 0x80);
  ASSERT_TRUE(opensslRefuses(iv, damaged));
  const std::vector<std::string> contents = {
      "{\"a\":1}",                                       // plain JSON, no "iv"
      "not json at all",                                 // not JSON
      "[1,2]",                                           // JSON, no object
      "{\"iv\" : \"AAAA\", \"cipherText\": \"AAAA\" }",  // IV of 3 bytes
      envelope(iv, ""),                                  // no cipher text
      envelope(iv, "short"),                             // not whole blocks
      envelope(iv, foreign),
      envelope(iv, damaged),
  };
  Stack s;
  s.encrypt();
  for (const auto& content : contents) s.receive(content);
  ASSERT_TRUE(s.settle(contents.size()));
  EXPECT_TRUE(s.receivedNow().empty());
  EXPECT_EQ(s.errorsNow(),
            std::vector<std::string>(contents.size(), "2 cannot decrypt message content"));
}

TEST(EncryptedChannel, LogsTheCauseWithSecretsMasked) {
  LogCapture capture;
  Stack s;
  s.encrypt();
  // The closing brace is missing, so masking cannot rely on parsed members and has to work on the
  // raw text.
  s.receive("{\"symmetricKey\":\"s3cr3t-key\", \"token\":\"t0ken\"");  // cut short: not JSON
  ASSERT_TRUE(s.settle(1));
  // Called for its stop; the errors themselves are not needed.
  s.errorsNow();
  const auto lines =
      capture.lines("decrypting message failed: cannot parse message content for decryption: ");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].find("s3cr3t"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[0].find("t0ken"), std::string::npos) << lines[0];
}

TEST(EncryptedChannel, AKeyThatIsNot32BytesFailsEveryMessageOnceEncrypting) {
  // An empty key, one byte too few, one too many, and text that is not base64. None of them makes
  // the constructor or configure throw; the fault shows when a message is to be encrypted.
  for (const std::string& key : {std::string(), base64(std::string(31, 'k')),
                                 base64(std::string(33, 'k')), std::string("not base64!")}) {
    Stack s(kModeAes256Cbc, key);
    s.channel->publish(withContent("before"));
    EXPECT_EQ(s.sentContent(0), "before");
    s.encrypt();
    s.channel->publish(withContent("after"));
    ASSERT_TRUE(s.settle(1));
    EXPECT_EQ(s.inner->published().size(), 1u) << "a message went out unencrypted";
    const auto errors = s.errorsNow();
    ASSERT_EQ(errors.size(), 1u);
    // rfind from position 0 gives 0 only if the text starts with these words; what follows them is
    // left open.
    EXPECT_EQ(errors[0].rfind("2 Invalid key size", 0), 0u) << errors[0];
  }
}

}  // namespace
}  // namespace messaging
