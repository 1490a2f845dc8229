#pragma once
// Which named values are secrets, so that no log line shows them in the clear.
// Every class that logs a value by its key (configuration members, headers)
// asks here, so the family of secret-like names is kept in one place.

#include <string>
#include <string_view>

namespace secrets {

// What a secret is written as in logs and traces.
inline constexpr char kMask[] = "******";

// True for key names that hold passwords, pass phrases, secrets, tokens,
// credentials, cookies, authorization data, session ids and keys (a private,
// API, secret or access key, or a name whose last word is "key"), in any
// letter case and word style ("privateKey", "private_key", "PRIVATEKEY").
// Names that only look alike ("keyboard", "publicKey", "author", "passive",
// "sessionTimeout") are not secrets.
bool isSecretName(std::string_view name);

// `text` itself, or kMask when `name` is a secret's name.
std::string shown(std::string_view name, std::string text);

// A URL as a log line may show it: the password of its user part and the
// values of query parameters with secrets' names become kMask
// ("https://u:******@h/p?access_token=******&page=2").
std::string shownUrl(std::string_view url);

}  // namespace secrets
