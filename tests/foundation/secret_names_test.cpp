#include "foundation/logging/secret_names.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct NameCase {
  const char* name;
  bool secret;
  const char* shows;
};

TEST(SecretNames, SecretLikeNamesAreMaskedAndLookAlikesAreNot) {
  const NameCase cases[] = {
      {"password", true, "the plain word"},
      {"PASSWORD", true, "any letter case"},
      {"proxyPassword", true, "inside a camel-case name"},
      {"user_passwd", true, "the short form"},
      {"passphrase", true, "a pass phrase"},
      {"pass_phrase", true, "a pass phrase in two words"},
      {"passPhrase", true, "a pass phrase in camel case"},
      {"proxy-pass", true, "pass as a word of its own"},
      {"dbPwd", true, "pwd as a word of its own"},
      {"clientSecret", true, "secret"},
      {"token", true, "token"},
      {"tokens", true, "the token store"},
      {"refresh_token", true, "a kind of token"},
      {"accesstoken", true, "token ending a run-together name"},
      {"credentials", true, "credentials"},
      {"userCredential", true, "one credential"},
      {"creds", true, "credentials, short"},
      {"auth", true, "auth alone"},
      {"proxyAuth", true, "auth as the last word"},
      {"oauth", true, "auth ending a word"},
      {"X-Auth-Token", true, "a header name"},
      {"Authorization", true, "the authorization header"},
      {"Set-Cookie", true, "a cookie header"},
      {"sessionId", true, "a session id"},
      {"SESSIONID", true, "a session id in capitals"},
      {"session_id", true, "a session id in two words"},
      {"privateKey", true, "a private key"},
      {"private_key", true, "a private key in two words"},
      {"privatekey", true, "a private key run together"},
      {"APIKey", true, "an API key after a run of capitals"},
      {"x-api-key", true, "an API key header"},
      {"secret_key", true, "a secret key"},
      {"accessKeys", true, "access keys"},
      {"aes256Key", true, "key as the last word after digits"},
      {"key", true, "key alone"},
      {"encryption-key", true, "a named key"},
      {"keyboard", false, "key only begins the word"},
      {"keyboardLayout", false, "key only begins the first word"},
      {"keyword", false, "key only begins the word"},
      {"monkey", false, "key only ends the word"},
      {"keyId", false, "names a key, does not hold it"},
      {"keyPath", false, "where a key is, not the key"},
      {"publicKey", false, "a public key is no secret"},
      {"public_key", false, "a public key in two words"},
      {"author", false, "auth only begins the word"},
      {"authority", false, "auth only begins the word"},
      {"passive", false, "pass only begins the word"},
      {"bypass", false, "pass only ends the word"},
      {"compass", false, "pass only ends the word"},
      {"tokenizer", false, "token only begins the word"},
      {"sessionTimeout", false, "a session setting, not its id"},
      {"api-port", false, "api without key"},
      {"log-level", false, "a configuration key"},
      {"unique-id", false, "a configuration key"},
      {"rest-server", false, "a configuration key"},
      {"", false, "the empty name"},
  };
  for (const NameCase& c : cases) {
    EXPECT_EQ(secrets::isSecretName(c.name), c.secret) << c.name << ": " << c.shows;
  }
}

TEST(SecretNames, ShownMasksOnlyTheValuesOfSecrets) {
  EXPECT_EQ(secrets::shown("apiKey", "abc123"), "******");
  EXPECT_EQ(secrets::shown("keyboard", "us"), "us");
}

TEST(SecretNames, UrlsShowNeitherPasswordsNorSecretQueryValues) {
  struct Case {
    const char* url;
    const char* shown;
  };
  const Case cases[] = {
      {"https://h/p?page=2", "https://h/p?page=2"},
      {"https://h/p?access_token=abc&page=2", "https://h/p?access_token=******&page=2"},
      {"https://h/p?page=2&apiKey=k#top", "https://h/p?page=2&apiKey=******#top"},
      {"http://alice:pw@proxy:3128/x", "http://alice:******@proxy:3128/x"},
      {"http://alice@proxy:3128/x", "http://alice@proxy:3128/x"},
      {"https://h/mail?to=a@b:c", "https://h/mail?to=a@b:c"},
      {"https://h/p?token", "https://h/p?token"},
      {"https://h/p?&&token=x&", "https://h/p?&&token=******&"},
      {"no url at all", "no url at all"},
  };
  for (const Case& c : cases) EXPECT_EQ(secrets::shownUrl(c.url), c.shown) << c.url;
}

}  // namespace
