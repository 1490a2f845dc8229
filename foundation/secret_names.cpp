#include "foundation/logging/secret_names.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <utility>
#include <vector>

namespace secrets {

namespace {

// Matched anywhere inside a word: "userPassword", "clientsecret", "setcookie".
constexpr std::array<std::string_view, 9> kStems = {
    "password", "passwd",     "passphrase",    "passcode",     "secret",
    "credential", "cookie", "authorization", "authorisation"};

// Whole words only: each is also the start or end of harmless words
// ("passive", "bypass", "tokenizer", "author").
constexpr std::array<std::string_view, 5> kWords = {"pass", "pwd", "creds", "jwt", "auth"};

// Word endings: "accesstoken", "oauth", "basicauth".
constexpr std::array<std::string_view, 3> kEndings = {"token", "tokens", "auth"};

// Keys named as one word, or as two words run together.
constexpr std::array<std::string_view, 12> kKeyWords = {
    "privatekey", "apikey",     "accesskey", "signingkey", "encryptionkey", "sessionkey",
    "sessionid",  "masterkey",  "authkey",   "licensekey", "sshkey",        "aeskey"};

// Secret when they are the last word ("aesKey", "userSession"), but not as
// qualifiers ("keyId", "sessionTimeout").
constexpr std::array<std::string_view, 3> kLastWords = {"key", "keys", "session"};

template <std::size_t N>
bool isIn(const std::array<std::string_view, N>& list, std::string_view word) {
  return std::find(list.begin(), list.end(), word) != list.end();
}

// Lower-case words of a name: split at anything but letters and digits, at a
// lower-case letter followed by a capital, at the end of a run of capitals
// ("APIKey": api, key) and between letters and digits.
std::vector<std::string> wordsOf(std::string_view name) {
  std::vector<std::string> words;
  std::string current;
  auto endWord = [&] {
    if (!current.empty()) words.push_back(std::move(current));
    current.clear();
  };
  for (std::size_t i = 0; i < name.size(); ++i) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c)) {
      endWord();
      continue;
    }
    if (i > 0 && !current.empty()) {
      const auto previous = static_cast<unsigned char>(name[i - 1]);
      const bool nextIsLower =
          i + 1 < name.size() && std::islower(static_cast<unsigned char>(name[i + 1]));
      if ((std::islower(previous) && std::isupper(c)) ||
          (std::isupper(previous) && std::isupper(c) && nextIsLower) ||
          (std::isdigit(previous) != 0) != (std::isdigit(c) != 0)) {
        endWord();
      }
    }
    current += static_cast<char>(std::tolower(c));
  }
  endWord();
  return words;
}

bool isSecretWord(std::string_view word) {
  if (isIn(kWords, word) || isIn(kKeyWords, word)) return true;
  if (word.size() > 1 && word.back() == 's' && isIn(kKeyWords, word.substr(0, word.size() - 1))) {
    return true;
  }
  for (std::string_view stem : kStems) {
    if (word.find(stem) != std::string_view::npos) return true;
  }
  for (std::string_view ending : kEndings) {
    if (word.ends_with(ending)) return true;
  }
  return false;
}

}  // namespace

bool isSecretName(std::string_view name) {
  const std::vector<std::string> words = wordsOf(name);
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (isSecretWord(words[i])) return true;
    // "pass_phrase", "privateKey", "session-id".
    if (i + 1 < words.size() && isSecretWord(words[i] + words[i + 1])) return true;
  }
  if (words.empty() || !isIn(kLastWords, words.back())) return false;
  return words.size() < 2 || words[words.size() - 2] != "public";
}

std::string shown(std::string_view name, std::string text) {
  return isSecretName(name) ? std::string(kMask) : std::move(text);
}

std::string shownUrl(std::string_view url) {
  std::string out(url);
  // The user part: between "//" and the first "@" of the authority.
  const std::size_t start = out.find("://");
  if (start != std::string::npos) {
    const std::size_t authorityEnd = out.find_first_of("/?#", start + 3);
    const std::size_t at = out.rfind('@', authorityEnd == std::string::npos ? out.size() : authorityEnd);
    if (at != std::string::npos && at > start) {
      const std::size_t colon = out.find(':', start + 3);
      if (colon < at) out.replace(colon + 1, at - colon - 1, kMask);
    }
  }
  const std::size_t question = out.find('?');
  if (question == std::string::npos) return out;
  const std::size_t fragment = out.find('#', question);
  std::string query = out.substr(question + 1, fragment == std::string::npos ? std::string::npos : fragment - question - 1);
  std::string masked;
  std::size_t position = 0;
  while (position <= query.size()) {
    std::size_t end = query.find('&', position);
    if (end == std::string::npos) end = query.size();
    std::string pair = query.substr(position, end - position);
    const std::size_t equals = pair.find('=');
    if (equals != std::string::npos && isSecretName(pair.substr(0, equals))) pair = pair.substr(0, equals + 1) + kMask;
    masked += pair;
    if (end < query.size()) masked += '&';
    position = end + 1;
  }
  return out.substr(0, question + 1) + masked + (fragment == std::string::npos ? "" : out.substr(fragment));
}

}  // namespace secrets
