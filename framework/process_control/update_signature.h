#pragma once
// The signature of an update. The release key signs, with Ed25519, a short
// statement that names the update file and its SHA-256 digest:
//
//   "Brevanto update\n" + file name + "\n" + digest (64 lower-case hex) + "\n"
//
// Signing the statement rather than the archive itself keeps the check's
// memory independent of the archive's size (the digest is taken while the
// file streams to disk), and the name in it keeps an older signed archive
// from being passed off under a newer version's name. The signature file
// holds the 64 raw signature bytes.
//
// The release key's public half is built into the program
// (framework/process_control/update_key/release_public_key.pem); tests pass
// their own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace update_signature {

using Sha256 = std::array<std::uint8_t, 32>;

// The release key's public half (PEM) as built in.
const std::string& builtInPublicKey();

std::string statement(const std::string& fileName, const std::string& digestHex);
std::string toHex(const Sha256& digest);
// True for exactly 64 hexadecimal characters, of either case.
bool isDigestText(const std::string& text);

// True when `signature` is a valid Ed25519 signature of the statement for
// `fileName` and `digest` under the PEM public key. A key that is not an
// Ed25519 public key, or a signature of another length, gives false.
bool verify(const std::string& publicKeyPem, const std::string& fileName, const Sha256& digest,
            const std::string& signature);

// Streams SHA-256 over an open file from its current offset to its end.
// False when a read fails.
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void update(const void* data, std::size_t size);
  Sha256 finish();

 private:
  void* context_;
};
bool digestOfFile(int fd, Sha256& digest);

// The detached signature lies beside the update as its name + ".sig".
inline constexpr char kSignatureSuffix[] = ".sig";
inline constexpr std::size_t kSignatureSize = 64;
// Reads at most `limit` bytes of the file `name` in the open folder, never
// through a link; false when it is missing, no regular file, or longer.
bool readSmallFile(int folder, const std::string& name, std::size_t limit, std::string& out);
// The digest as bytes from its text (either case); false when it is not one.
bool parseDigest(const std::string& text, Sha256& digest);

}  // namespace update_signature
