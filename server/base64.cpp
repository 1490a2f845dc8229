/*
 * Converts bytes to padded, single-line base64 text and back through OpenSSL's block functions,
 * with decoding strict about length and alphabet.
 */
#include "server/base64.h"

#include <openssl/evp.h>

namespace brevanto::server {
namespace {

bool in_alphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

}  // namespace

std::string encode_base64(std::string_view bytes) {
  // One byte more than the text, for the NUL EVP_EncodeBlock appends: 1 input byte takes 4 + 1,
  // and the resize drops the NUL.
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  text.resize(static_cast<size_t>(n));
  return text;
}

std::optional<std::string> decode_base64(std::string_view text) {
  if (text.empty() || text.size() % 4 != 0) return std::nullopt;
  size_t padding = 0;
  if (text.back() == '=') ++padding;
  if (text.size() >= 2 && text[text.size() - 2] == '=') ++padding;
  // Also refuses '=' anywhere but the end, and whitespace, which EVP_DecodeBlock would trim.
  for (size_t i = 0; i < text.size() - padding; ++i) {
    if (!in_alphabet(text[i])) return std::nullopt;
  }
  std::string bytes(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(bytes.data()),
                          reinterpret_cast<const unsigned char*>(text.data()),
                          static_cast<int>(text.size()));
  if (n < 0 || static_cast<size_t>(n) < padding) return std::nullopt;
  // EVP_DecodeBlock counts padding as zero bytes: "TQ==" gives 3, less 2 leaves 1.
  bytes.resize(static_cast<size_t>(n) - padding);
  return bytes;
}

}  // namespace brevanto::server
