#include "foundation/crypto/base64.h"

#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

namespace SSLhelper {

namespace {

// OpenSSL counts in int: long inputs are encoded in pieces of whole
// three-byte groups, so no padding lands in the middle.
constexpr std::size_t kEncodePiece = 3 << 20;

using EncodeContext = std::unique_ptr<EVP_ENCODE_CTX, decltype(&EVP_ENCODE_CTX_free)>;

bool inAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string base64::encodeBytes(const unsigned char* bytes, std::size_t length) const {
  std::string text((length + 2) / 3 * 4 + 1, '\0');  // and the NUL EVP_EncodeBlock writes
  std::size_t written = 0;
  for (std::size_t at = 0; at < length; at += kEncodePiece) {
    const int piece = static_cast<int>(std::min(kEncodePiece, length - at));
    written += static_cast<std::size_t>(EVP_EncodeBlock(
        reinterpret_cast<unsigned char*>(text.data()) + written, bytes + at, piece));
  }
  text.resize(written);
  return text;
}

std::string base64::encode(const std::string& text) const {
  return encodeBytes(reinterpret_cast<const unsigned char*>(text.data()), text.size());
}

void base64::decodeBytes(const std::string& text, std::vector<unsigned char>& bytes) const {
  if (text.empty()) return;
  bytes.clear();
  // One decoding call sees the whole text, so text behind the padding is
  // always noticed; no base64 value of the programs comes near 2 GiB.
  if (text.size() > INT_MAX) return;
  // OpenSSL's decoder takes "-" for the end of the data (a MIME boundary) and
  // would hand back what stands before it.
  if (text.find('-') != std::string::npos) return;
  EncodeContext context(EVP_ENCODE_CTX_new(), EVP_ENCODE_CTX_free);
  if (!context) return;
  EVP_DecodeInit(context.get());
  // At most three bytes for every four characters, blanks included.
  std::vector<unsigned char> decoded(text.size() / 4 * 3 + 3);
  int updated = 0;
  int finished = 0;
  if (EVP_DecodeUpdate(context.get(), decoded.data(), &updated,
                       reinterpret_cast<const unsigned char*>(text.data()),
                       static_cast<int>(text.size())) < 0 ||
      EVP_DecodeFinal(context.get(), decoded.data() + updated, &finished) != 1) {
    return;
  }
  decoded.resize(static_cast<std::size_t>(updated) + static_cast<std::size_t>(finished));
  bytes = std::move(decoded);
}

std::string base64::decode(const std::string& text) const {
  std::vector<unsigned char> bytes;
  decodeBytes(text, bytes);
  return std::string(bytes.begin(), bytes.end());
}

std::optional<std::string> base64::decodeStrict(std::string_view text) const {
  if (text.empty() || text.size() % 4 != 0 || text.size() > INT_MAX) return std::nullopt;
  std::size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text[text.size() - 2] == '=') ++padding;
  for (std::size_t i = 0; i < text.size() - padding; ++i) {
    if (!inAlphabet(text[i])) return std::nullopt;
  }
  std::string bytes(text.size() / 4 * 3, '\0');
  // A whole text of groups: one block call, which counts the padding as bytes.
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<std::size_t>(n) < padding) return std::nullopt;
  bytes.resize(static_cast<std::size_t>(n) - padding);
  return bytes;
}

}  // namespace SSLhelper
