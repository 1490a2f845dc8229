#pragma once
// The key and certificate the browser listener presents, one pair per
// install, made at the first start (and again when the stored pair is
// missing, broken or expired): RSA 2048, self-signed, for "localhost",
// 127.0.0.1 and ::1. Nothing is built in. The key file is sealed under the
// local credential key like the local link's; both files are private (0600)
// in the credentials folder (0700). A browser comes to trust the pair by its
// SPKI hash, which the listener logs.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace browser_certificate {

inline constexpr char kCertificateFile[] = "browser-cert.pem";
inline constexpr char kPrivateKeyFile[] = "browser-key.pem";
// Days a new certificate is valid.
inline constexpr int kLifetimeDays = 365;

struct Pair {
  std::string certificatePem;
  std::string keyPem;
};

// The stored pair when it is sound, else a new one written in its place;
// nothing, with the reason in `error`, when neither works.
std::optional<Pair> loadOrMake(const std::filesystem::path& folder,
                               const std::vector<unsigned char>& key, std::string& error);

// Base64 of the SHA-256 of the certificate's SubjectPublicKeyInfo, the form
// browsers take a pin in; empty when the PEM does not parse.
std::string spkiHash(const std::string& certificatePem);

}  // namespace browser_certificate
