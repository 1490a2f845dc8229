// The update signature: only the key's own signature over the statement of
// exactly this file name and digest verifies.

#include <gtest/gtest.h>

#include <string>

#include "framework/process_control/update_signature.h"
#include "tests/support/update_signer.h"

using brevanto::test::UpdateSigner;

// The first check accepts the complete set; each refused row then changes a single part of it, so
// the part named in `why` is the one that caused the refusal.
TEST(UpdateSignature, OnlyTheStatementOfThisNameAndDigestVerifies) {
  const UpdateSigner key;
  const UpdateSigner otherKey;
  const std::string name = "Brevanto_App_2.1.0.tar.gz";
  const auto digest = UpdateSigner::sha256("archive bytes");
  // The statement is signed over the digest's hex text, while verify() takes the digest as bytes.
  const std::string signature = key.sign(name, update_signature::toHex(digest));
  EXPECT_TRUE(update_signature::verify(key.publicPem(), name, digest, signature));

  std::string flipped = signature;
  // XOR with 1 always changes the byte and keeps the length, so this row cannot be refused for its
  // size.
  flipped[10] = static_cast<char>(flipped[10] ^ 1);
  auto otherDigest = digest;
  otherDigest[0] ^= 1;
  const struct {
    const char* why;
    std::string pem, name;
    update_signature::Sha256 digest;
    std::string signature;
  } refused[] = {
      {"another key", otherKey.publicPem(), name, digest, signature},
      {"another name", key.publicPem(), "Brevanto_App_2.0.0.tar.gz", digest, signature},
      {"another digest", key.publicPem(), name, otherDigest, signature},
      {"a changed signature", key.publicPem(), name, digest, flipped},
      {"a short signature", key.publicPem(), name, digest, signature.substr(0, 63)},
      {"no signature", key.publicPem(), name, digest, ""},
      {"a key that is no PEM", "not a key", name, digest, signature},
  };
  for (const auto& row : refused) {
    EXPECT_FALSE(update_signature::verify(row.pem, row.name, row.digest, row.signature)) << row.why;
  }
}

// Parsing takes upper case, but toHex() writes lower case, so the round trip ends at `lower`.
TEST(UpdateSignature, DigestTextsAreSixtyFourHexCharactersOfEitherCase) {
  const std::string lower = UpdateSigner::sha256Hex("x");
  std::string upper = lower;
  // The cast to unsigned char is needed because toupper is undefined for negative values.
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  update_signature::Sha256 parsed{};
  EXPECT_TRUE(update_signature::parseDigest(upper, parsed));
  EXPECT_EQ(update_signature::toHex(parsed), lower);
  // In turn 63 characters, 65, the right 64 with a "g" that is no hex digit, and none.
  for (const std::string& bad :
       {lower.substr(1), lower + "0", lower.substr(1) + "g", std::string()}) {
    EXPECT_FALSE(update_signature::isDigestText(bad)) << bad;
  }
}

TEST(UpdateSignature, TheBuiltInKeyIsAnEd25519PublicKey) {
  const std::string& pem = update_signature::builtInPublicKey();
  EXPECT_NE(pem.find("-----BEGIN PUBLIC KEY-----"), std::string::npos);
  // It verifies nothing a test key signed.
  const UpdateSigner key;
  // Name and digest match what is signed below, so only the key differs.
  const auto digest = UpdateSigner::sha256("a");
  EXPECT_FALSE(
      update_signature::verify(pem, "Brevanto_App_1.tar.gz", digest,
                               key.sign("Brevanto_App_1.tar.gz", update_signature::toHex(digest))));
}
