#pragma once
// Which way a transfer goes. It is decided once, where a request enters
// (the page's request context, the kind of portal call), and from then on
// travels with the request as its root "direction" beside the engine "mode"
// it stands for. BrevantoClient runs a request whose two disagree in no
// direction at all. How the two programs use it: property_policy.md.

#include <optional>
#include <string>

enum class TransferDirection { upload, download };

namespace transfer_direction {

// The request's root member that names its direction.
inline constexpr char kMember[] = "direction";

// "upload" or "download": the root member's words, which are also the page's
// request contexts of a transfer.
const char* word(TransferDirection direction);
// "SEND" or "RECEIVE": the engine mode of the direction.
const char* mode(TransferDirection direction);

// The direction a word names; none for any other text.
std::optional<TransferDirection> fromWord(const std::string& word);
// The direction BrevantoClient runs an engine "mode" in: exactly "SEND" is
// an upload, anything else (no mode included) a download.
TransferDirection ofMode(const std::string& mode);

}  // namespace transfer_direction
