#pragma once
// The words the user program shares with the portal page that have no other
// home: each is sent exactly as written here.

namespace brevanto_constants {

// The page context that asks for the auto-delivery state.
inline constexpr char kGetAutoDeliveryInfo[] = "getautodeliveryinfo";

}  // namespace brevanto_constants
