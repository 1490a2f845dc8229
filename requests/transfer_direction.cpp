/*
 * Maps a direction to its request word and its engine mode, and back again by exact,
 * case-sensitive comparison.
 */
#include "requests/transfer_direction.h"

namespace transfer_direction {

namespace {

constexpr char kUploadWord[] = "upload";
constexpr char kDownloadWord[] = "download";
constexpr char kSend[] = "SEND";
constexpr char kReceive[] = "RECEIVE";

}  // namespace

const char* word(TransferDirection direction) {
  return direction == TransferDirection::upload ? kUploadWord : kDownloadWord;
}

const char* mode(TransferDirection direction) {
  return direction == TransferDirection::upload ? kSend : kReceive;
}

// Unlike ofMode, which falls back to download, this gives nothing for an unknown word, so a caller
// can tell "Upload" or "" from a real direction.
std::optional<TransferDirection> fromWord(const std::string& text) {
  if (text == kUploadWord) return TransferDirection::upload;
  if (text == kDownloadWord) return TransferDirection::download;
  return std::nullopt;
}

TransferDirection ofMode(const std::string& text) {
  return text == kSend ? TransferDirection::upload : TransferDirection::download;
}

}  // namespace transfer_direction
